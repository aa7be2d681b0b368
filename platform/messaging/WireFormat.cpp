#include "platform/messaging/WireFormat.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace qv::platform::wire {

namespace {

// Least significant byte first, whatever the host's byte order or the pointer's alignment: 04 03
// 02 01 gives 0x01020304. Each byte is widened before its shift, because a plain uint8_t would be
// promoted to a signed int, which 0x80 << 24 does not fit.
std::uint32_t Load32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The low half comes first. The upper half is widened to 64 bits before the shift, since shifting
// a 32-bit value by 32 is undefined.
std::uint64_t Load64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(Load32(p)) | static_cast<std::uint64_t>(Load32(p + 4)) << 32;
}

// --- Decoding
// --------------------------------------------------------------------------------------

// What the decoder builds. Messages can hold every kind a frame carries; property-list values
// serve frames without descriptors, and save the message nodes that a reader would only convert.
struct MessageOut {
  using Value = Message;
  static Message String(std::string_view text) { return Message::String(text); }
  static Message Url(std::string_view text) { return Message::Url(text); }
  // The value arrives widened to 64 bits; `narrow` keeps the fact that its tag was a 32-bit one.
  static Message Signed(std::int64_t v, bool narrow) { return Message::Int64(v, narrow); }
  static Message Unsigned(std::uint64_t v, bool narrow) { return Message::UInt64(v, narrow); }
  static Message Double(double v) { return Message::Double(v); }
  static Message Date(double v) { return Message::Date(v); }
  static Message Bool(bool v) { return Message::Bool(v); }
  static Message Null() { return Message::Null(); }
  static Message Data(std::span<const std::uint8_t> bytes) { return Message::Data(bytes); }
  static Message Uuid(const std::array<std::uint8_t, 16>& bytes) { return Message::Uuid(bytes); }
  // The number has already been released by its OwnedFd, so the message made here must take it
  // over or it leaks. `size` has a meaning only for shared memory; a plain descriptor comes with
  // 0.
  static Message Descriptor(int fd, bool shared, std::uint64_t size) {
    return shared ? Message::AdoptSharedMemory(fd, size) : Message::AdoptFileDescriptor(fd);
  }

  class Dictionary {
   public:
    // `count` is read from the frame, but Admit has checked it against the bytes left by now, so a
    // tiny frame cannot cause a huge reservation.
    explicit Dictionary(std::uint32_t count) { MessageBuilder::Reserve(out_, count); }
    // Walks the entries added so far; the decoder asks this only for dictionaries of at most 16
    // entries.
    bool Has(std::string_view key) const {
      const auto entries = out_.Entries();
      return std::any_of(entries.begin(), entries.end(),
                         [key](const MessageEntry& entry) { return entry.key == key; });
    }
    void Add(std::string_view key, Message value) {
      MessageBuilder::AppendEntry(out_, std::string(key), std::move(value));
    }
    Message Finish() { return std::move(out_); }

   private:
    Message out_ = Message::Dictionary();
  };

  class Array {
   public:
    explicit Array(std::uint32_t count) { MessageBuilder::Reserve(out_, count); }
    void Add(Message value) { out_.Append(std::move(value)); }
    Message Finish() { return std::move(out_); }

   private:
    Message out_ = Message::Array();
  };
};

struct PlistOut {
  using Value = PlistValue;
  // A short text seen again in the same message (a key's usual value, a state, a type) is one
  // shared string: a report repeats a few such texts in every item. The cache remembers the
  // last string of each slot and keeps it only while the message is decoded.
  PlistValue String(std::string_view text) {
    if (text.size() > kShortText) return PlistValue::String(text);
    PlistValue& slot = recent_[std::hash<std::string_view>{}(text) % recent_.size()];
    if (slot && slot.AsString()->Utf8View() == text) return slot;
    slot = PlistValue::String(text);
    return slot;
  }
  static PlistValue Url(std::string_view text) { return PlistValue::Url(text); }
  // The tags of 32-bit numbers always fit them.
  static PlistValue Signed(std::int64_t v, bool narrow) {
    return narrow ? PlistValue::Int32(static_cast<std::int32_t>(v)) : PlistValue::Int64(v);
  }
  static PlistValue Unsigned(std::uint64_t v, bool narrow) {
    return narrow ? PlistValue::UInt32(static_cast<std::uint32_t>(v)) : PlistValue::UInt64(v);
  }
  static PlistValue Double(double v) { return PlistValue::Real(v); }
  static PlistValue Date(double v) { return PlistValue::Date(v); }
  static PlistValue Bool(bool v) { return PlistValue::Bool(v); }
  static PlistValue Null() { return PlistValue::Null(); }
  static PlistValue Data(std::span<const std::uint8_t> bytes) { return PlistValue::Data(bytes); }
  static PlistValue Uuid(const std::array<std::uint8_t, 16>& bytes) {
    return PlistValue::Uuid(bytes);
  }
  // Only frames without descriptors are decoded into property-list values, so an index is always
  // out of range before this could be reached; the descriptor is closed all the same.
  static PlistValue Descriptor(int fd, bool, std::uint64_t) {
    OwnedFd closed(fd);
    return PlistValue();
  }

  // Most dictionaries that travel are small: theirs are gathered here without an allocation.
  class Dictionary {
   public:
    explicit Dictionary(std::uint32_t count) {
      if (count > kInline) {
        moreKeys_.reserve(count);
        moreValues_.reserve(count);
      }
    }
    bool Has(std::string_view key) const {
      const auto keys = Keys();
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    }
    // Keys are views into the body, which outlives the decoder.
    void Add(std::string_view key, PlistValue value) {
      if (size_ < kInline && moreKeys_.capacity() == 0) {
        keys_[size_] = key;
        values_[size_] = std::move(value);
      } else {
        moreKeys_.push_back(key);
        moreValues_.push_back(std::move(value));
      }
      ++size_;
    }
    // The decoder refused a repeated key, so the keys are distinct.
    PlistValue Finish() {
      if (moreKeys_.capacity() != 0)
        return PlistValue::DictionaryOfDistinctKeys(moreKeys_, moreValues_);
      return PlistValue::DictionaryOfDistinctKeys(Keys(),
                                                  std::span<PlistValue>(values_.data(), size_));
    }

   private:
    static constexpr std::size_t kInline = 8;
    std::span<const std::string_view> Keys() const {
      if (moreKeys_.capacity() != 0) return moreKeys_;
      return {keys_.data(), size_};
    }
    std::size_t size_ = 0;
    // Parallel arrays: the key at an index belongs to the value at the same index, as in the two
    // vectors below.
    std::array<std::string_view, kInline> keys_;
    std::array<PlistValue, kInline> values_;
    std::vector<std::string_view> moreKeys_;
    std::vector<PlistValue> moreValues_;
  };

  class Array {
   public:
    explicit Array(std::uint32_t count) { elements_.reserve(count); }
    void Add(PlistValue value) { elements_.push_back(std::move(value)); }
    PlistValue Finish() { return PlistValue::Array(std::move(elements_)); }

   private:
    std::vector<PlistValue> elements_;
  };

 private:
  static constexpr std::size_t kShortText = 24;
  std::array<PlistValue, 128> recent_;
};

template <class Out>
class Decoder {
  using Value = typename Out::Value;

 public:
  Decoder(std::span<const std::uint8_t> body, std::vector<OwnedFd>& descriptors)
      : p_(body.data()), end_(body.data() + body.size()), descriptors_(descriptors) {}

  Expected<Value> Run() {
    Value root = Any(1);
    if (root && p_ != end_) Fail("trailing bytes after the message");
    if (root) {
      for (const OwnedFd& fd : descriptors_) {
        if (fd) {
          Fail("a descriptor sent with the frame is not used by it");
          break;
        }
      }
    }
    if (!error_.empty()) return Unexpected(std::move(error_));
    return root;
  }

 private:
  std::size_t Left() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // Keeps the first reason, the one nearest the cause. Returning an empty Value lets callers write
  // `return Fail(...)`.
  Value Fail(std::string_view why) {
    if (error_.empty()) error_ = why;
    return Value();
  }

  // Hands out `n` bytes in place and moves past them. Comparing with the bytes left, instead of
  // computing `p_ + n` first, avoids forming a pointer beyond the body when a length is as large
  // as 4294967295.
  bool Take(std::size_t n, const std::uint8_t*& at) {
    if (Left() < n) {
      Fail("truncated body");
      return false;
    }
    at = p_;
    p_ += n;
    return true;
  }

  bool U32(std::uint32_t& out) {
    const std::uint8_t* at;
    if (!Take(4, at)) return false;
    out = Load32(at);
    return true;
  }

  bool U64(std::uint64_t& out) {
    const std::uint8_t* at;
    if (!Take(8, at)) return false;
    out = Load64(at);
    return true;
  }

  // A length-prefixed UTF-8 text, as a view into the body.
  bool Text(std::string_view& out) {
    std::uint32_t length;
    const std::uint8_t* at;
    // Take checks the length before a view is made from it. A length of 0 is fine and gives an
    // empty text.
    if (!U32(length) || !Take(length, at)) return false;
    out = std::string_view(reinterpret_cast<const char*>(at), length);
    if (!IsValidUtf8(out)) {
      Fail("text that is not UTF-8");
      return false;
    }
    return true;
  }

  // Counts the values about to be made, and checks a container's count against the bytes left,
  // before anything is reserved for it: each element takes at least `minBytes`.
  bool Admit(std::uint64_t count, std::size_t minBytes) {
    // Dividing the bytes left avoids an overflow that multiplying the count could cause. With 12
    // bytes left and 5 per entry, a count of 2 passes and 3 fails.
    if (count > Left() / minBytes) {
      Fail("a count larger than the body can hold");
      return false;
    }
    // `values_` stays at or below kMaxValues, so this subtraction cannot wrap.
    if (count > kMaxValues - values_) {
      Fail("more values than a frame may hold");
      return false;
    }
    values_ += static_cast<std::size_t>(count);
    return true;
  }

  Value DescriptorAt(std::uint32_t index, bool shared, std::uint64_t size) {
    if (descriptors_.empty()) return Fail(kDescriptorValueWithoutDescriptors);
    if (index >= descriptors_.size()) return Fail("a descriptor index out of range");
    OwnedFd& fd = descriptors_[index];
    if (!fd) return Fail("a descriptor used twice");
    return Out::Descriptor(fd.release(), shared, size);
  }

  Value Any(std::size_t depth) {
    const std::uint8_t* at;
    if (!Admit(1, 1) || !Take(1, at)) return Value();
    switch (static_cast<Tag>(*at)) {
      case Tag::Dictionary: return DictionaryValue(depth);
      case Tag::Array: return ArrayValue(depth);
      case Tag::String: {
        std::string_view text;
        return Text(text) ? out_.String(text) : Value();
      }
      case Tag::Url: {
        std::string_view text;
        return Text(text) ? Out::Url(text) : Value();
      }
      case Tag::Int32: {
        std::uint32_t v;
        return U32(v) ? Out::Signed(static_cast<std::int32_t>(v), true) : Value();
      }
      case Tag::UInt32: {
        std::uint32_t v;
        return U32(v) ? Out::Unsigned(v, true) : Value();
      }
      case Tag::Int64: {
        std::uint64_t v;
        return U64(v) ? Out::Signed(static_cast<std::int64_t>(v), false) : Value();
      }
      case Tag::UInt64: {
        std::uint64_t v;
        return U64(v) ? Out::Unsigned(v, false) : Value();
      }
      case Tag::Double: {
        std::uint64_t v;
        return U64(v) ? Out::Double(std::bit_cast<double>(v)) : Value();
      }
      case Tag::Date: {
        std::uint64_t v;
        return U64(v) ? Out::Date(std::bit_cast<double>(v)) : Value();
      }
      case Tag::False: return Out::Bool(false);
      case Tag::True: return Out::Bool(true);
      case Tag::Null: return Out::Null();
      case Tag::Data: {
        std::uint32_t length;
        const std::uint8_t* bytes;
        if (!U32(length) || !Take(length, bytes)) return Value();
        return Out::Data({bytes, length});
      }
      case Tag::Uuid: {
        const std::uint8_t* bytes;
        if (!Take(16, bytes)) return Value();
        std::array<std::uint8_t, 16> uuid;
        std::copy(bytes, bytes + 16, uuid.begin());
        return Out::Uuid(uuid);
      }
      case Tag::Descriptor: {
        std::uint32_t index;
        return U32(index) ? DescriptorAt(index, false, 0) : Value();
      }
      case Tag::SharedMemory: {
        std::uint32_t index;
        std::uint64_t size;
        if (!U32(index) || !U64(size)) return Value();
        return DescriptorAt(index, true, size);
      }
    }
    return Fail("an unknown value tag");
  }

  Value DictionaryValue(std::size_t depth) {
    // Checked before anything is read or reserved, which also bounds the recursion between this
    // method and Any.
    if (depth > kMaxDepth) return Fail("containers nested too deep");
    std::uint32_t count;
    // An entry is at least a key length and a tag.
    if (!U32(count) || !Admit(count, 5)) return Value();
    typename Out::Dictionary out(count);
    // Small dictionaries look for a repeated key among the ones before; large ones keep a set.
    constexpr std::uint32_t kLinear = 16;
    std::unordered_set<std::string_view> seen;
    // Up to 16 entries the set stays empty. The linear search then makes at most 0 + 1 + ... + 15
    // = 120 comparisons, without a node allocated for each key.
    if (count > kLinear) seen.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view key;
      if (!Text(key)) return Value();
      // Has must run before Add, or each key would be found as its own repeat. insert checks and
      // records in one step.
      const bool repeated = count <= kLinear ? out.Has(key) : !seen.insert(key).second;
      if (repeated) return Fail("a key given twice in one dictionary");
      // The value is counted by Any itself; the entry's own count was for its key.
      --values_;
      // For a dictionary of 3, Any has counted the dictionary and Admit the 3 entries, so the
      // total is 4. Each round goes down to 3 and back to 4 for a plain value, so every value is
      // counted once and a dictionary that just fits the limit is not refused.
      Value value = Any(depth + 1);
      // The reason is already in `error_`, so the empty result alone is enough.
      if (!value) return Value();
      out.Add(key, std::move(value));
    }
    return out.Finish();
  }

  Value ArrayValue(std::size_t depth) {
    if (depth > kMaxDepth) return Fail("containers nested too deep");
    std::uint32_t count;
    // An element may be a bare tag, as null and the booleans are, hence the minimum of 1 byte.
    if (!U32(count) || !Admit(count, 1)) return Value();
    typename Out::Array out(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Gives back this element's share of the count admitted above before Any takes it again;
      // nested values add to the total on top.
      --values_;  // counted again by Any
      Value value = Any(depth + 1);
      if (!value) return Value();
      out.Add(std::move(value));
    }
    return out.Finish();
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::vector<OwnedFd>& descriptors_;
  std::size_t values_ = 0;
  std::string error_;
  Out out_;
};

// --- Encoding
// --------------------------------------------------------------------------------------

class Encoder {
 public:
  Encoder(std::vector<std::uint8_t>& out, std::vector<int>& descriptors)
      : out_(out), descriptors_(descriptors) {}

  // Appends one value and everything below it. A failure can leave half a value in the buffers,
  // which EncodeFrame then cuts off.
  bool Value(const Message& m, std::size_t depth) {
    if (!m) return Fail("an absent value");
    // A container standing on a property-list tree is written from the tree: same bytes, no
    // message nodes.
    if (const PlistValue* tree = MessageBuilder::Tree(m)) return TreeValue(*tree, depth);
    // Counted only once the tree case has returned: TreeValue counts its own root, which would
    // otherwise count twice.
    if (++values_ > kMaxValues) return Fail("more values than a frame may hold");
    switch (m.kind()) {
      case MessageKind::Dictionary: {
        // Tag and count go out before the entries, as DictionaryValue reads them. Each entry is
        // then a key without a tag, followed by a tagged value.
        if (!Open(Tag::Dictionary, m.Entries().size(), depth)) return false;
        for (const MessageEntry& entry : m.Entries()) {
          if (!PutText(entry.key) || !Value(entry.value, depth + 1)) return false;
        }
        return true;
      }
      case MessageKind::Array: {
        if (!Open(Tag::Array, m.Elements().size(), depth)) return false;
        for (const Message& element : m.Elements())
          if (!Value(element, depth + 1)) return false;
        return true;
      }
      case MessageKind::String: PutTag(Tag::String); return PutText(m.Text());
      case MessageKind::URL: PutTag(Tag::Url); return PutText(m.Text());
      case MessageKind::Int64: PutSigned(m.Int64Value(), m.MadeFrom32Bits()); return true;
      case MessageKind::UInt64: PutUnsigned(m.UInt64Value(), m.MadeFrom32Bits()); return true;
      case MessageKind::Double: PutReal(Tag::Double, m.DoubleValue()); return true;
      case MessageKind::Date: PutReal(Tag::Date, m.DoubleValue()); return true;
      case MessageKind::Bool: PutTag(m.BoolValue() ? Tag::True : Tag::False); return true;
      case MessageKind::Null: PutTag(Tag::Null); return true;
      case MessageKind::Data: return PutData(m.Bytes());
      case MessageKind::UUID: return PutUuid(m.Bytes());
      case MessageKind::FileDescriptor:
      case MessageKind::SharedMemory: {
        // Only this frame's descriptors count towards the limit; the list may already hold some
        // from the caller.
        if (descriptors_.size() - firstDescriptor_ >= kMaxDescriptors)
          return Fail("more descriptors than a frame may carry");
        const bool shared = m.kind() == MessageKind::SharedMemory;
        PutTag(shared ? Tag::SharedMemory : Tag::Descriptor);
        // The index is relative to this frame and taken before the push. If the list came in with
        // 2 descriptors, the first one added here gets 2 - 2 = 0 and the next gets 1.
        Put32(static_cast<std::uint32_t>(descriptors_.size() - firstDescriptor_));
        descriptors_.push_back(m.Descriptor());
        if (shared) Put64(m.SharedMemorySize());
        return true;
      }
      case MessageKind::Error: return Fail("an error object cannot be sent");
      case MessageKind::Connection: return Fail("a connection cannot be sent");
    }
    return Fail("an unknown kind");
  }

  bool Fail(std::string_view why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  // Set by EncodeFrame before encoding starts: the length of the descriptor list at that time.
  // Indexes and the limit are measured from it.
  std::size_t firstDescriptor_ = 0;
  std::string error_;

 private:
  // A tree that MessageBuilder::FromTree took: fixed containers, UTF-8 strings, every kind with a
  // message form. Limits are checked as for message nodes.
  bool TreeValue(const PlistValue& v, std::size_t depth) {
    // Shares `values_` with Value, so trees nested inside message nodes count towards the same
    // limit.
    if (++values_ > kMaxValues) return Fail("more values than a frame may hold");
    switch (v.kind()) {
      case PlistKind::Dictionary: {
        const auto items = v.AsDictionary()->Items();
        if (!Open(Tag::Dictionary, items.size(), depth)) return false;
        for (const DictionaryObject::Item& item : items)
          if (!PutText(item.key) || !TreeValue(item.value, depth + 1)) return false;
        return true;
      }
      case PlistKind::Array: {
        if (!Open(Tag::Array, v.AsArray()->Count(), depth)) return false;
        for (const PlistValue& element : *v.AsArray())
          if (!TreeValue(element, depth + 1)) return false;
        return true;
      }
      case PlistKind::String: {
        const StringObject* s = v.AsString();
        // The wire carries UTF-8 only, and a string stored as UTF-16 is refused here, not
        // converted.
        if (s->IsUtf16Stored()) return Fail("text that is not UTF-8");
        // A string's UTF-8 storage is valid UTF-8 by construction.
        PutTag(Tag::String);
        return PutBytes(s->Utf8View());
      }
      // Unlike a string's storage, a URL's text is checked by PutText before it is written.
      case PlistKind::URL: PutTag(Tag::Url); return PutText(v.AsUrl()->Text());
      case PlistKind::Number: {
        const NumberObject* n = v.AsNumber();
        // The stored number type picks the tag width, so a small value held as SInt64 still goes
        // out in 8 bytes and reads back as a 64-bit number.
        switch (n->type()) {
          case NumberType::SInt32: PutSigned(n->SignedValue(), true); return true;
          case NumberType::SInt64: PutSigned(n->SignedValue(), false); return true;
          case NumberType::UInt32: PutUnsigned(n->UnsignedValue(), true); return true;
          case NumberType::UInt64: PutUnsigned(n->UnsignedValue(), false); return true;
          case NumberType::Float64: PutReal(Tag::Double, n->FloatValue()); return true;
        }
        return Fail("an unknown kind");
      }
      // The kind has just been matched as Boolean, so BoolValue has a value to dereference.
      case PlistKind::Boolean: PutTag(*v.BoolValue() ? Tag::True : Tag::False); return true;
      case PlistKind::Date: PutReal(Tag::Date, v.AsDate()->SecondsSince2001()); return true;
      case PlistKind::Null: PutTag(Tag::Null); return true;
      case PlistKind::Data: return PutData(v.AsData()->Bytes());
      case PlistKind::UUID: return PutUuid(v.AsUuid()->Bytes());
      case PlistKind::Error:
      case PlistKind::Opaque: return Fail("a value with no message form");
    }
    return Fail("an unknown kind");
  }

  void PutTag(Tag tag) { out_.push_back(static_cast<std::uint8_t>(tag)); }
  // Mirrors Load32: least significant byte first, so 0x01020304 goes out as 04 03 02 01.
  void Put32(std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 24)};
    out_.insert(out_.end(), bytes, bytes + 4);
  }
  void Put64(std::uint64_t v) {
    Put32(static_cast<std::uint32_t>(v));
    Put32(static_cast<std::uint32_t>(v >> 32));
  }
  // Writes a length or a count. The limit is tested before the cast, as a size of 4294967296 would
  // otherwise be written as 0.
  bool Count(std::size_t n) {
    if (n > kMaxBodySize) return Fail("a body larger than a frame may hold");
    Put32(static_cast<std::uint32_t>(n));
    return true;
  }
  // Starts a container. The depth rule is the decoder's own, so nesting that the reader would
  // refuse already fails at the sender.
  bool Open(Tag tag, std::size_t count, std::size_t depth) {
    if (depth > kMaxDepth) return Fail("containers nested too deep");
    PutTag(tag);
    return Count(count);
  }
  // `narrow` asks for the short form, but the range decides: a value outside 32 bits takes the
  // 64-bit tag instead of losing its upper half. A narrow -2 is written as FE FF FF FF, which the
  // decoder sign-extends back to -2.
  void PutSigned(std::int64_t v, bool narrow) {
    if (narrow && v >= INT32_MIN && v <= INT32_MAX) {
      PutTag(Tag::Int32);
      Put32(static_cast<std::uint32_t>(v));
    } else {
      PutTag(Tag::Int64);
      Put64(static_cast<std::uint64_t>(v));
    }
  }
  void PutUnsigned(std::uint64_t v, bool narrow) {
    if (narrow && v <= UINT32_MAX) {
      PutTag(Tag::UInt32);
      Put32(static_cast<std::uint32_t>(v));
    } else {
      PutTag(Tag::UInt64);
      Put64(v);
    }
  }
  // Doubles and dates share this form; the tag alone tells them apart.
  void PutReal(Tag tag, double v) {
    PutTag(tag);
    Put64(std::bit_cast<std::uint64_t>(v));
  }
  bool PutData(std::span<const std::uint8_t> bytes) {
    PutTag(Tag::Data);
    if (!Count(bytes.size())) return false;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }
  // No length is written, because the decoder takes exactly 16 bytes after the tag. Any other size
  // would shift everything that follows.
  bool PutUuid(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) return Fail("a UUID that is not 16 bytes");
    PutTag(Tag::Uuid);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }
  // Length and bytes of a text already known to be UTF-8.
  bool PutBytes(std::string_view text) {
    if (!Count(text.size())) return false;
    out_.insert(out_.end(), text.begin(), text.end());
    return true;
  }
  // The decoder rejects a whole frame over one bad text, so it is refused here, where the sender
  // still gets the reason.
  bool PutText(std::string_view text) {
    if (!IsValidUtf8(text)) return Fail("text that is not UTF-8");
    return PutBytes(text);
  }

  // The caller's buffers, which may already hold earlier content; the encoder only appends to
  // them.
  std::vector<std::uint8_t>& out_;
  std::vector<int>& descriptors_;
  std::size_t values_ = 0;
};

// Writes in place, for header fields whose space is already there, where Put32 appends.
void Store32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Store64(std::uint8_t* p, std::uint64_t v) noexcept {
  Store32(p, static_cast<std::uint32_t>(v));
  Store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

Expected<void> ParseFrameHeader(std::span<const std::uint8_t> bytes, FrameHeader& header) {
  if (bytes.size() < kHeaderSize) return Unexpected("truncated header");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    return Unexpected("bad magic");
  if (bytes[4] != kVersion) return Unexpected("unsupported version");
  if (bytes[6] != 0 || bytes[7] != 0) return Unexpected("reserved header bytes set");
  header.descriptorCount = bytes[5];
  header.bodyLength = Load32(&bytes[8]);
  header.messageId = Load64(&bytes[12]);
  header.replyTo = Load64(&bytes[20]);
  if (header.descriptorCount > kMaxDescriptors)
    return Unexpected("more descriptors than a frame may carry");
  if (header.bodyLength > kMaxBodySize) return Unexpected("a body larger than a frame may hold");
  if (header.messageId == 0) return Unexpected("message id 0");
  // Every value takes at least its tag's byte.
  if (header.bodyLength == 0) return Unexpected("a body length of 0");
  return {};
}

Expected<Message> DecodeBody(std::span<const std::uint8_t> body,
                             std::vector<OwnedFd>& descriptors) {
  // A container in a frame without descriptors holds nothing that lacks a property-list form, so
  // it is read into one: the message stands on it and the reader's conversion costs nothing.
  if (descriptors.empty() && !body.empty() &&
      (body[0] == static_cast<std::uint8_t>(Tag::Dictionary) ||
       body[0] == static_cast<std::uint8_t>(Tag::Array))) {
    Expected<PlistValue> tree = Decoder<PlistOut>(body, descriptors).Run();
    if (!tree) return Unexpected(std::move(tree).error());
    return MessageBuilder::FromTree(*std::move(tree));
  }
  Expected<Message> message = Decoder<MessageOut>(body, descriptors).Run();
  descriptors.clear();  // whatever the message did not take is closed here
  return message;
}

Expected<Message> DecodeFrame(std::span<const std::uint8_t> frame,
                              std::vector<OwnedFd>& descriptors, FrameHeader& header) {
  Expected<void> sound = ParseFrameHeader(frame, header);
  if (sound && frame.size() - kHeaderSize != header.bodyLength)
    sound = Unexpected(frame.size() - kHeaderSize < header.bodyLength ? "truncated body"
                                                                      : "bytes after the frame");
  if (sound && descriptors.size() != header.descriptorCount)
    sound = Unexpected("the descriptors received do not match the header");
  if (!sound) {
    descriptors.clear();
    return Unexpected(std::move(sound).error());
  }
  return DecodeBody(frame.subspan(kHeaderSize), descriptors);
}

Expected<void> EncodeFrame(const Message& message, std::uint64_t messageId, std::uint64_t replyTo,
                           std::vector<std::uint8_t>& frame, std::vector<int>& descriptors) {
  const std::size_t start = frame.size();
  const std::size_t firstDescriptor = descriptors.size();
  // Most requests and replies are small: one allocation instead of a few growing ones.
  constexpr std::size_t kTypicalFrame = 512;
  frame.reserve(start + kTypicalFrame);
  frame.resize(start + kHeaderSize);
  Encoder encoder(frame, descriptors);
  encoder.firstDescriptor_ = firstDescriptor;
  bool ok = messageId != 0 ? encoder.Value(message, 1) : encoder.Fail("message id 0");
  const std::size_t bodyLength = frame.size() - start - kHeaderSize;
  if (ok && bodyLength > kMaxBodySize) ok = encoder.Fail("a body larger than a frame may hold");
  if (!ok) {
    frame.resize(start);
    descriptors.resize(firstDescriptor);
    return Unexpected(std::move(encoder.error_));
  }
  EncodeFrameHeader(static_cast<std::uint32_t>(bodyLength), messageId, replyTo,
                    std::span<std::uint8_t, kHeaderSize>(frame.data() + start, kHeaderSize));
  frame[start + 5] = static_cast<std::uint8_t>(descriptors.size() - firstDescriptor);
  return {};
}

Expected<void> EncodeValue(const Message& message, std::size_t depth,
                           std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  std::vector<int> descriptors;
  Encoder encoder(out, descriptors);
  bool ok = encoder.Value(message, depth);
  if (ok && !descriptors.empty()) ok = encoder.Fail("a descriptor in a value encoded alone");
  if (ok && out.size() - start > kMaxBodySize)
    ok = encoder.Fail("a body larger than a frame may hold");
  if (!ok) {
    out.resize(start);
    return Unexpected(std::move(encoder.error_));
  }
  return {};
}

void EncodeFrameHeader(std::uint32_t bodyLength, std::uint64_t messageId, std::uint64_t replyTo,
                       std::span<std::uint8_t, kHeaderSize> header) {
  std::copy(std::begin(kMagic), std::end(kMagic), header.data());
  header[4] = kVersion;
  header[5] = 0;
  header[6] = header[7] = 0;
  Store32(header.data() + 8, bodyLength);
  Store64(header.data() + 12, messageId);
  Store64(header.data() + 20, replyTo);
}

}  // namespace qv::platform::wire
