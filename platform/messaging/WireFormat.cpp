#include "platform/messaging/WireFormat.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace qv::platform::wire {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::Reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::uint32_t Load32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Load64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(Load32(p)) | static_cast<std::uint64_t>(Load32(p + 4)) << 32;
}

// --- Decoding --------------------------------------------------------------------------------------

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> body, std::vector<OwnedFd>& descriptors)
      : p_(body.data()), end_(body.data() + body.size()), descriptors_(descriptors) {}

  Message Run(std::string& error) {
    Message root = Value(1);
    if (root && p_ != end_) Fail("trailing bytes after the message");
    if (root) {
      for (const OwnedFd& fd : descriptors_) {
        if (fd) {
          Fail("a descriptor sent with the frame is not used by it");
          break;
        }
      }
    }
    if (!error_.empty()) {
      error = error_;
      return Message();
    }
    return root;
  }

 private:
  std::size_t Left() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  Message Fail(std::string_view why) {
    if (error_.empty()) error_ = why;
    return Message();
  }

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
    if (count > Left() / minBytes) {
      Fail("a count larger than the body can hold");
      return false;
    }
    if (count > kMaxValues - values_) {
      Fail("more values than a frame may hold");
      return false;
    }
    values_ += static_cast<std::size_t>(count);
    return true;
  }

  Message DescriptorAt(std::uint32_t index, bool shared, std::uint64_t size) {
    if (index >= descriptors_.size()) return Fail("a descriptor index out of range");
    OwnedFd& fd = descriptors_[index];
    if (!fd) return Fail("a descriptor used twice");
    const int raw = fd.release();
    return shared ? Message::AdoptSharedMemory(raw, size) : Message::AdoptFileDescriptor(raw);
  }

  Message Value(std::size_t depth) {
    const std::uint8_t* at;
    if (!Admit(1, 1) || !Take(1, at)) return Message();
    switch (static_cast<Tag>(*at)) {
      case Tag::Dictionary: return DictionaryValue(depth);
      case Tag::Array: return ArrayValue(depth);
      case Tag::String: {
        std::string_view text;
        return Text(text) ? Message::String(text) : Message();
      }
      case Tag::Url: {
        std::string_view text;
        return Text(text) ? Message::Url(text) : Message();
      }
      case Tag::Int32: {
        std::uint32_t v;
        return U32(v) ? Message::Int64(static_cast<std::int32_t>(v), true) : Message();
      }
      case Tag::UInt32: {
        std::uint32_t v;
        return U32(v) ? Message::UInt64(v, true) : Message();
      }
      case Tag::Int64: {
        std::uint64_t v;
        return U64(v) ? Message::Int64(static_cast<std::int64_t>(v)) : Message();
      }
      case Tag::UInt64: {
        std::uint64_t v;
        return U64(v) ? Message::UInt64(v) : Message();
      }
      case Tag::Double: {
        std::uint64_t v;
        return U64(v) ? Message::Double(std::bit_cast<double>(v)) : Message();
      }
      case Tag::Date: {
        std::uint64_t v;
        return U64(v) ? Message::Date(std::bit_cast<double>(v)) : Message();
      }
      case Tag::False: return Message::Bool(false);
      case Tag::True: return Message::Bool(true);
      case Tag::Null: return Message::Null();
      case Tag::Data: {
        std::uint32_t length;
        const std::uint8_t* bytes;
        if (!U32(length) || !Take(length, bytes)) return Message();
        return Message::Data({bytes, length});
      }
      case Tag::Uuid: {
        const std::uint8_t* bytes;
        if (!Take(16, bytes)) return Message();
        std::array<std::uint8_t, 16> uuid;
        std::copy(bytes, bytes + 16, uuid.begin());
        return Message::Uuid(uuid);
      }
      case Tag::Descriptor: {
        std::uint32_t index;
        return U32(index) ? DescriptorAt(index, false, 0) : Message();
      }
      case Tag::SharedMemory: {
        std::uint32_t index;
        std::uint64_t size;
        if (!U32(index) || !U64(size)) return Message();
        return DescriptorAt(index, true, size);
      }
    }
    return Fail("an unknown value tag");
  }

  Message DictionaryValue(std::size_t depth) {
    if (depth > kMaxDepth) return Fail("containers nested too deep");
    std::uint32_t count;
    // An entry is at least a key length and a tag.
    if (!U32(count) || !Admit(count, 5)) return Message();
    Message out = Message::Dictionary();
    MessageBuilder::Reserve(out, count);
    // Small dictionaries look for a repeated key among the ones before; large ones keep a set.
    constexpr std::uint32_t kLinear = 16;
    std::vector<std::string_view> keys;
    std::unordered_set<std::string_view> seen;
    if (count <= kLinear) keys.reserve(count); else seen.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view key;
      if (!Text(key)) return Message();
      const bool repeated = count <= kLinear
                                ? std::find(keys.begin(), keys.end(), key) != keys.end()
                                : !seen.insert(key).second;
      if (repeated) return Fail("a key given twice in one dictionary");
      if (count <= kLinear) keys.push_back(key);
      // The value is counted by Value itself; the entry's own count was for its key.
      --values_;
      Message value = Value(depth + 1);
      if (!value) return Message();
      MessageBuilder::AppendEntry(out, std::string(key), std::move(value));
    }
    return out;
  }

  Message ArrayValue(std::size_t depth) {
    if (depth > kMaxDepth) return Fail("containers nested too deep");
    std::uint32_t count;
    if (!U32(count) || !Admit(count, 1)) return Message();
    Message out = Message::Array();
    MessageBuilder::Reserve(out, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      --values_;  // counted again by Value
      Message value = Value(depth + 1);
      if (!value) return Message();
      out.Append(std::move(value));
    }
    return out;
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::vector<OwnedFd>& descriptors_;
  std::size_t values_ = 0;
  std::string error_;
};

// --- Encoding --------------------------------------------------------------------------------------

class Encoder {
 public:
  Encoder(std::vector<std::uint8_t>& out, std::vector<int>& descriptors)
      : out_(out), descriptors_(descriptors) {}

  bool Value(const Message& m, std::size_t depth) {
    if (!m) return Fail("an absent value");
    if (++values_ > kMaxValues) return Fail("more values than a frame may hold");
    switch (m.kind()) {
      case MessageKind::Dictionary: {
        if (depth > kMaxDepth) return Fail("containers nested too deep");
        PutTag(Tag::Dictionary);
        if (!Count(m.Entries().size())) return false;
        for (const MessageEntry& entry : m.Entries()) {
          if (!PutText(entry.key) || !Value(entry.value, depth + 1)) return false;
        }
        return true;
      }
      case MessageKind::Array: {
        if (depth > kMaxDepth) return Fail("containers nested too deep");
        PutTag(Tag::Array);
        if (!Count(m.Elements().size())) return false;
        for (const Message& element : m.Elements())
          if (!Value(element, depth + 1)) return false;
        return true;
      }
      case MessageKind::String: PutTag(Tag::String); return PutText(m.Text());
      case MessageKind::URL: PutTag(Tag::Url); return PutText(m.Text());
      case MessageKind::Int64:
        if (m.MadeFrom32Bits() && m.Int64Value() >= INT32_MIN && m.Int64Value() <= INT32_MAX) {
          PutTag(Tag::Int32);
          Put32(static_cast<std::uint32_t>(m.Int64Value()));
        } else {
          PutTag(Tag::Int64);
          Put64(static_cast<std::uint64_t>(m.Int64Value()));
        }
        return true;
      case MessageKind::UInt64:
        if (m.MadeFrom32Bits() && m.UInt64Value() <= UINT32_MAX) {
          PutTag(Tag::UInt32);
          Put32(static_cast<std::uint32_t>(m.UInt64Value()));
        } else {
          PutTag(Tag::UInt64);
          Put64(m.UInt64Value());
        }
        return true;
      case MessageKind::Double:
        PutTag(Tag::Double);
        Put64(std::bit_cast<std::uint64_t>(m.DoubleValue()));
        return true;
      case MessageKind::Date:
        PutTag(Tag::Date);
        Put64(std::bit_cast<std::uint64_t>(m.DoubleValue()));
        return true;
      case MessageKind::Bool: PutTag(m.BoolValue() ? Tag::True : Tag::False); return true;
      case MessageKind::Null: PutTag(Tag::Null); return true;
      case MessageKind::Data: {
        PutTag(Tag::Data);
        if (!Count(m.Bytes().size())) return false;
        out_.insert(out_.end(), m.Bytes().begin(), m.Bytes().end());
        return true;
      }
      case MessageKind::UUID:
        if (m.Bytes().size() != 16) return Fail("a UUID that is not 16 bytes");
        PutTag(Tag::Uuid);
        out_.insert(out_.end(), m.Bytes().begin(), m.Bytes().end());
        return true;
      case MessageKind::FileDescriptor:
      case MessageKind::SharedMemory: {
        if (descriptors_.size() - firstDescriptor_ >= kMaxDescriptors)
          return Fail("more descriptors than a frame may carry");
        const bool shared = m.kind() == MessageKind::SharedMemory;
        PutTag(shared ? Tag::SharedMemory : Tag::Descriptor);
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

  std::size_t firstDescriptor_ = 0;
  std::string error_;

 private:
  void PutTag(Tag tag) { out_.push_back(static_cast<std::uint8_t>(tag)); }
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
  bool Count(std::size_t n) {
    if (n > kMaxBodySize) return Fail("a body larger than a frame may hold");
    Put32(static_cast<std::uint32_t>(n));
    return true;
  }
  bool PutText(std::string_view text) {
    if (!IsValidUtf8(text)) return Fail("text that is not UTF-8");
    if (!Count(text.size())) return false;
    out_.insert(out_.end(), text.begin(), text.end());
    return true;
  }

  std::vector<std::uint8_t>& out_;
  std::vector<int>& descriptors_;
  std::size_t values_ = 0;
};

void Store32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Store64(std::uint8_t* p, std::uint64_t v) noexcept {
  Store32(p, static_cast<std::uint32_t>(v));
  Store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

std::string ParseFrameHeader(std::span<const std::uint8_t> bytes, FrameHeader& header) {
  if (bytes.size() < kHeaderSize) return "truncated header";
  if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) return "bad magic";
  if (bytes[4] != kVersion) return "unsupported version";
  if (bytes[6] != 0 || bytes[7] != 0) return "reserved header bytes set";
  header.descriptorCount = bytes[5];
  header.bodyLength = Load32(&bytes[8]);
  header.messageId = Load64(&bytes[12]);
  header.replyTo = Load64(&bytes[20]);
  if (header.descriptorCount > kMaxDescriptors) return "more descriptors than a frame may carry";
  if (header.bodyLength > kMaxBodySize) return "a body larger than a frame may hold";
  if (header.messageId == 0) return "message id 0";
  return std::string();
}

Message DecodeBody(std::span<const std::uint8_t> body, std::vector<OwnedFd>& descriptors,
                   std::string& error) {
  Message message = Decoder(body, descriptors).Run(error);
  descriptors.clear();  // whatever the message did not take is closed here
  return message;
}

Message DecodeFrame(std::span<const std::uint8_t> frame, std::vector<OwnedFd>& descriptors,
                    FrameHeader& header, std::string& error) {
  error = ParseFrameHeader(frame, header);
  if (error.empty() && frame.size() - kHeaderSize != header.bodyLength)
    error = frame.size() - kHeaderSize < header.bodyLength ? "truncated body"
                                                            : "bytes after the frame";
  if (error.empty() && descriptors.size() != header.descriptorCount)
    error = "the descriptors received do not match the header";
  if (!error.empty()) {
    descriptors.clear();
    return Message();
  }
  return DecodeBody(frame.subspan(kHeaderSize), descriptors, error);
}

bool EncodeFrame(const Message& message, std::uint64_t messageId, std::uint64_t replyTo,
                 std::vector<std::uint8_t>& frame, std::vector<int>& descriptors,
                 std::string& error) {
  const std::size_t start = frame.size();
  const std::size_t firstDescriptor = descriptors.size();
  frame.resize(start + kHeaderSize);
  Encoder encoder(frame, descriptors);
  encoder.firstDescriptor_ = firstDescriptor;
  bool ok = messageId != 0 ? encoder.Value(message, 1) : encoder.Fail("message id 0");
  const std::size_t bodyLength = frame.size() - start - kHeaderSize;
  if (ok && bodyLength > kMaxBodySize) ok = encoder.Fail("a body larger than a frame may hold");
  if (!ok) {
    error = encoder.error_;
    frame.resize(start);
    descriptors.resize(firstDescriptor);
    return false;
  }
  std::uint8_t* header = frame.data() + start;
  std::copy(std::begin(kMagic), std::end(kMagic), header);
  header[4] = kVersion;
  header[5] = static_cast<std::uint8_t>(descriptors.size() - firstDescriptor);
  header[6] = header[7] = 0;
  Store32(header + 8, static_cast<std::uint32_t>(bodyLength));
  Store64(header + 12, messageId);
  Store64(header + 20, replyTo);
  return true;
}

}  // namespace qv::platform::wire
