// The binary property-list reader: our own code, because it has to read signed and 128-bit
// integers, 64-bit dates and deep nesting exactly, and to check every offset and reference.
//
// Layout: "bplist00", the objects, a table of object offsets, and a 32-byte trailer giving the
// offset and reference widths, the object count, the top object and where the table starts.
// Objects reference each other by index into the table. Each object is read at most once and kept,
// found again by its offset (or by its reference, when the table rises and so names each object
// once), so an object shared by many containers (or named by many entries of the table) is one
// shared value, and reading a chain of shared containers takes time in its objects, not in what
// they expand to; an object met again while it is still being read is a cycle. The limits,
// though, are on the value, not on the walk: a kept object carries its height and expanded size,
// so a second reference to it counts as fully as the first. What is kept per object is set aside
// as objects are reached, never for the count the trailer claims; the one exception, a slot
// number per entry of a rising table, is bounded by the bytes of the table itself.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistFileDetail.h"

namespace qv::plistfile {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

std::uint64_t ReadBigEndian(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

std::string Num(std::uint64_t n) { return std::to_string(n); }

// An object read, or being read, and what its value expands to.
struct Slot {
  PlistValue value;          // nothing while a container is being read
  std::uint32_t values = 1;  // values it holds, itself included, at most kPlistMaxValues
  std::uint16_t height = 0;  // containers on its deepest path: 0 for a scalar
  bool inProgress = false;   // a container being read, to tell a cycle
};
static_assert(kPlistMaxValues <= std::numeric_limits<std::uint32_t>::max() / 2);
static_assert(kPlistMaxNesting < std::numeric_limits<std::uint16_t>::max());
static_assert(kPlistMaxFileSize < std::numeric_limits<std::uint32_t>::max());

// The objects reached so far: slots in the order reached, found again by a key. The key is the
// object's offset in the file, through an open-addressing index kept at most half full, so a file
// whose table names one object millions of times costs one slot. When the offset table rises
// strictly, as every writer makes it, no two references share an object and the key is the
// reference itself, through a table of one slot number per reference: at most four bytes for
// each entry of the file's offset table, which takes at least two bytes of the file (an offset
// and the object's marker), and no hashing.
class ReachedObjects {
 public:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  // Keys are references, all below count, from now on; before any Add.
  void KeyByReference(std::size_t count) { byReference_.assign(count, kAbsent); }

  // The slot of the object with that key, or kAbsent.
  std::uint32_t Find(std::uint32_t key) const noexcept {
    if (!byReference_.empty()) return byReference_[key];
    if (index_.empty()) return kAbsent;
    for (std::size_t i = Home(key);; i = (i + 1) & (index_.size() - 1)) {
      const std::uint64_t entry = index_[i];
      if (entry == 0) return kAbsent;
      if (entry >> 32 == std::uint64_t{key} + 1) return static_cast<std::uint32_t>(entry);
    }
  }

  // A new slot for the object with that key, which Find did not find. Earlier slots may move:
  // hold indices, not references, across a call.
  std::uint32_t Add(std::uint32_t key) {
    const auto slot = static_cast<std::uint32_t>(slots_.size());
    if (!byReference_.empty()) {
      slots_.emplace_back();
      byReference_[key] = slot;
      return slot;
    }
    if ((slots_.size() + 1) * 2 > index_.size()) Grow();
    slots_.emplace_back();
    Insert(key, slot);
    return slot;
  }

  Slot& operator[](std::uint32_t slot) noexcept { return slots_[slot]; }

 private:
  std::size_t Home(std::uint32_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Insert(std::uint32_t key, std::uint32_t slot) noexcept {
    std::size_t i = Home(key);
    while (index_[i] != 0) i = (i + 1) & (index_.size() - 1);
    index_[i] = (std::uint64_t{key} + 1) << 32 | slot;
  }
  void Grow() {
    std::vector<std::uint64_t> old(index_.empty() ? 64 : index_.size() * 2, 0);
    old.swap(index_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(index_.size()));
    for (const std::uint64_t entry : old) {
      if (entry != 0) {
        Insert(static_cast<std::uint32_t>((entry >> 32) - 1), static_cast<std::uint32_t>(entry));
      }
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> byReference_;  // slot per reference, kAbsent when not reached
  std::vector<std::uint64_t> index_;        // (key + 1) << 32 | slot; 0 is free
  unsigned shift_ = 64;
};

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes)
      : data_(bytes.data()), size_(bytes.size()) {}

  // Why Read gave nothing.
  std::string TakeWhyNot() { return std::move(whyNot_); }

  PlistValue Read() {
    if (size_ < kHeaderSize + 1 + 1 + kTrailerSize) {
      return Fail("truncated: " + Num(size_) + " bytes is too short for a binary property list");
    }
    // The trailer is the file's last 32 bytes: when the file was cut short, they are whatever
    // came before the cut, which is what a trailer that does not fit the file most likely means.
    const auto badTrailer = [this](std::string why) {
      return Fail("truncated or damaged: trailer: " + why);
    };
    const std::uint8_t* trailer = data_ + size_ - kTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = ReadBigEndian(trailer + 8, 8);
    const std::uint64_t top = ReadBigEndian(trailer + 16, 8);
    const std::uint64_t tableOffset = ReadBigEndian(trailer + 24, 8);

    if (offsetSize_ < 1 || offsetSize_ > 8) {
      return badTrailer("offset size " + Num(offsetSize_) + " is not 1 to 8");
    }
    if (refSize_ < 1 || refSize_ > 8) {
      return badTrailer("object reference size " + Num(refSize_) + " is not 1 to 8");
    }
    if (count_ == 0) return badTrailer("the file has no objects");
    if (top >= count_) {
      return badTrailer("top object " + Num(top) + " is not one of the " + Num(count_) +
                        " objects");
    }
    const std::size_t tableEnd = size_ - kTrailerSize;
    if (tableOffset <= kHeaderSize || tableOffset >= tableEnd) {
      return badTrailer("offset table at " + Num(tableOffset) + " is outside the file");
    }
    if (count_ > (tableEnd - tableOffset) / offsetSize_) {
      return badTrailer(Num(count_) + " object offsets do not fit in the offset table");
    }
    // Every object takes at least its marker byte: a larger count cannot be true.
    if (count_ > tableOffset - kHeaderSize) {
      return badTrailer(Num(count_) + " objects cannot fit in " + Num(tableOffset - kHeaderSize) +
                        " bytes");
    }
    objectsEnd_ = static_cast<std::size_t>(tableOffset);
    offsetTable_ = data_ + objectsEnd_;
    if (OffsetsRise()) {
      byReference_ = true;
      reached_.KeyByReference(static_cast<std::size_t>(count_));
    }
    std::uint32_t slot = 0;
    return Object(top, 0, slot);
  }

 private:
  // A failure ends the whole read: the first reason is the only one.
  PlistValue Fail(std::string why) {
    whyNot_ = std::move(why);
    return {};
  }
  PlistValue TooDeep(std::uint64_t ref) {
    return FailObject(ref, "containers nest more than " + Num(kPlistMaxNesting) + " deep");
  }
  PlistValue FailObject(std::uint64_t ref, std::string_view why) {
    return Fail("object " + Num(ref) + ": " + std::string(why));
  }

  // The object's bytes after its marker hold `count` units of `unit` bytes; the count is the
  // marker's low nibble or, when that is 0xF, an integer object that follows the marker.
  // Sets body to the first unit. False when the count is malformed or the units run past the
  // objects.
  bool Counted(const std::uint8_t* p, std::size_t avail, std::size_t unit, std::uint64_t& count,
               const std::uint8_t*& body) const noexcept {
    std::size_t header = 1;
    count = p[0] & 0x0F;
    if (count == 0x0F) {
      if (avail < 2 || (p[1] & 0xF0) != 0x10 || (p[1] & 0x0F) > 3) return false;
      const std::size_t width = std::size_t{1} << (p[1] & 0x0F);
      if (avail < 2 + width) return false;
      count = ReadBigEndian(p + 2, width);
      header = 2 + width;
    }
    if (count > (avail - header) / unit) return false;
    body = p + header;
    return true;
  }

  std::uint64_t Ref(const std::uint8_t* p) const noexcept { return ReadBigEndian(p, refSize_); }

  std::uint64_t OffsetOf(std::uint64_t ref) const noexcept {
    return ReadBigEndian(offsetTable_ + ref * offsetSize_, offsetSize_);
  }

  // Whether each entry of the offset table is above the one before, so that no two references
  // name one object. Offsets outside the objects are left for the read of their object to report.
  bool OffsetsRise() const noexcept {
    std::uint64_t previous = OffsetOf(0);
    for (std::uint64_t ref = 1; ref < count_; ++ref) {
      const std::uint64_t offset = OffsetOf(ref);
      if (offset <= previous) return false;
      previous = offset;
    }
    return true;
  }

  // Reads (or finds again) the object that ref names; slot is set to where it is kept.
  PlistValue Object(std::uint64_t ref, std::size_t depth, std::uint32_t& slot) {
    if (ref >= count_) {
      return Fail("object reference " + Num(ref) + " is not one of the " + Num(count_) +
                  " objects");
    }
    const std::uint64_t offset = OffsetOf(ref);
    if (offset < kHeaderSize || offset >= objectsEnd_) {
      return FailObject(ref, "offset " + Num(offset) + " is outside the object area");
    }
    const auto key = static_cast<std::uint32_t>(byReference_ ? ref : offset);
    slot = reached_.Find(key);
    if (slot != ReachedObjects::kAbsent) {
      const Slot& known = reached_[slot];
      if (known.inProgress) return FailObject(ref, "object references form a cycle");
      if (depth + known.height > kPlistMaxNesting) return TooDeep(ref);
      return known.value;
    }
    slot = reached_.Add(key);

    const std::uint8_t* p = data_ + offset;
    const std::size_t avail = objectsEnd_ - static_cast<std::size_t>(offset);
    const std::uint8_t marker = p[0];
    const unsigned low = marker & 0x0F;
    PlistValue value;
    std::uint64_t n = 0;  // the element count of counted kinds, and where their elements start
    const std::uint8_t* body = nullptr;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x00) {
          value = PlistValue::Null();
        } else if (marker == 0x08 || marker == 0x09) {
          value = PlistValue::Bool(marker == 0x09);
        } else {
          return FailObject(ref, "unknown object type");
        }
        break;
      case 0x1: {
        if (low > 4) return FailObject(ref, "integer of " + Num(1u << low) + " bytes");
        const std::size_t width = std::size_t{1} << low;
        if (avail < 1 + width) return FailObject(ref, "integer runs past the object area");
        if (width < 16) {
          // 1, 2 and 4 bytes are unsigned, 8 bytes signed; all fit a signed 64-bit number.
          value = PlistValue::Int64(static_cast<std::int64_t>(ReadBigEndian(p + 1, width)));
          break;
        }
        const std::uint64_t high = ReadBigEndian(p + 1, 8);
        const std::uint64_t lowHalf = ReadBigEndian(p + 9, 8);
        const bool negative = lowHalf >> 63 != 0;
        if (high == 0 && !negative) {
          value = PlistValue::Int64(static_cast<std::int64_t>(lowHalf));
        } else if (high == 0) {
          value = PlistValue::UInt64(lowHalf);
        } else if (high == ~std::uint64_t{0} && negative) {  // a sign-extended negative
          value = PlistValue::Int64(static_cast<std::int64_t>(lowHalf));
        } else {
          return FailObject(ref, "128-bit integer does not fit in 64 bits");
        }
        break;
      }
      case 0x2:
        if (low == 2 && avail >= 5) {
          const auto bits = static_cast<std::uint32_t>(ReadBigEndian(p + 1, 4));
          float f;
          std::memcpy(&f, &bits, sizeof f);
          value = PlistValue::Real(f);
        } else if (low == 3 && avail >= 9) {
          value = PlistValue::Real(Double(p + 1));
        } else {
          return FailObject(ref, low == 2 || low == 3 ? "real runs past the object area"
                                                      : "real of " + Num(1u << low) + " bytes");
        }
        break;
      case 0x3:
        if (marker != 0x33) return FailObject(ref, "unknown object type");
        if (avail < 9) return FailObject(ref, "date runs past the object area");
        if (const double seconds = Double(p + 1); DateInYears1To9999(seconds)) {
          value = PlistValue::Date(seconds);
        } else {
          return FailObject(ref, "date is not in years 1 to 9999");
        }
        break;
      case 0x4:
        if (!Counted(p, avail, 1, n, body))
          return FailObject(ref, "data runs past the object area");
        value = PlistValue::Data(std::span<const std::uint8_t>(body, n));
        break;
      case 0x5: {
        std::string_view text;
        if (!AsciiText(ref, p, avail, text)) return {};
        value = text.empty() ? EmptyString() : PlistValue::String(text);
        break;
      }
      case 0x6:
        if (!Counted(p, avail, 2, n, body))
          return FailObject(ref, "string runs past the object area");
        if (!Utf16ToUtf8(body, n))
          return FailObject(ref, "UTF-16 string has an unpaired surrogate");
        value = n == 0 ? EmptyString() : PlistValue::String(text_);
        break;
      case 0x8: return FailObject(ref, "UID (keyed-archive reference) objects are not supported");
      case 0xA:
      case 0xD: {
        if (depth >= kPlistMaxNesting) return TooDeep(ref);
        const bool isDict = marker >> 4 == 0xD;
        if (!Counted(p, avail, isDict ? 2 * refSize_ : refSize_, n, body)) {
          return FailObject(ref, "container runs past the object area");
        }
        reached_[slot].inProgress = true;
        reached_[slot].height = 1;
        value = isDict ? Dictionary(ref, slot, body, n, depth) : Array(ref, slot, body, n, depth);
        reached_[slot].inProgress = false;
        if (!value) return {};
        break;
      }
      case 0xC: return FailObject(ref, "set objects are not supported");
      default: return FailObject(ref, "unknown object type");
    }
    reached_[slot].value = value;
    return value;
  }

  // Reads the object that container ref, kept in slot, references at refs, and adds its extent
  // to the container's.
  // The text of the ASCII string object ref at p, avail bytes before the end of the objects, as
  // it lies in the file. False, with the read failed, when it is malformed.
  bool AsciiText(std::uint64_t ref, const std::uint8_t* p, std::size_t avail,
                 std::string_view& text) {
    std::uint64_t n = 0;
    const std::uint8_t* body = nullptr;
    if (!Counted(p, avail, 1, n, body)) {
      FailObject(ref, "string runs past the object area");
      return false;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      if (body[i] >= 0x80) {
        FailObject(ref, "ASCII string holds a byte above 0x7F");
        return false;
      }
    }
    text = std::string_view(reinterpret_cast<const char*>(body), n);
    return true;
  }

  // Adds what an element expands to to its container, kept in slot; false, with the read
  // failed, past the limit.
  bool AddToContainer(std::uint64_t ref, std::uint32_t slot, std::uint32_t values,
                      std::uint16_t height) {
    Slot& container = reached_[slot];
    container.height = std::max(container.height, static_cast<std::uint16_t>(height + 1));
    container.values += values;
    if (container.values <= kPlistMaxValues) return true;
    FailObject(ref, "shared objects expand it to more than " + Num(kPlistMaxValues) + " values");
    return false;
  }

  PlistValue Element(std::uint64_t ref, std::uint32_t slot, const std::uint8_t* refs,
                     std::size_t depth) {
    std::uint32_t elementSlot = 0;
    PlistValue element = Object(Ref(refs), depth + 1, elementSlot);
    if (!element) return {};
    const Slot& added = reached_[elementSlot];
    if (!AddToContainer(ref, slot, added.values, added.height)) return {};
    return element;
  }

  enum class KeyText { kRead, kNotAscii, kFailed };

  // A dictionary key that is an ASCII string is taken as its text in the file, with no object
  // made or kept for it: a file of millions of distinct keys would otherwise keep a string
  // object for each beside the dictionary's own copy. kNotAscii leaves every other reference,
  // good or bad, to Element, which reads or reports it.
  KeyText AsciiKey(std::uint64_t ref, std::uint32_t slot, const std::uint8_t* refs,
                   std::string_view& key) {
    const std::uint64_t keyRef = Ref(refs);
    if (keyRef >= count_) return KeyText::kNotAscii;
    const std::uint64_t offset = OffsetOf(keyRef);
    if (offset < kHeaderSize || offset >= objectsEnd_ || data_[offset] >> 4 != 0x5) {
      return KeyText::kNotAscii;
    }
    const std::size_t avail = objectsEnd_ - static_cast<std::size_t>(offset);
    if (!AsciiText(keyRef, data_ + offset, avail, key) || !AddToContainer(ref, slot, 1, 0)) {
      return KeyText::kFailed;
    }
    return KeyText::kRead;
  }

  PlistValue Array(std::uint64_t ref, std::uint32_t slot, const std::uint8_t* refs, std::uint64_t n,
                   std::size_t depth) {
    if (n == 0) return EmptyArray();
    std::vector<PlistValue> elements;
    elements.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      PlistValue element = Element(ref, slot, refs + i * refSize_, depth);
      if (!element) return {};
      elements.push_back(std::move(element));
    }
    return PlistValue::Array(std::move(elements));
  }

  PlistValue Dictionary(std::uint64_t ref, std::uint32_t slot, const std::uint8_t* refs,
                        std::uint64_t n, std::size_t depth) {
    if (n == 0) return EmptyDictionary();
    // Keys and values go on stacks shared by all levels: a nested dictionary pushes above ours
    // and pops before we go on, so one pair of buffers serves the whole file. A failure ends the
    // whole read, so its paths leave the stacks as they are.
    const std::size_t keyBase = keys_.size();
    const std::size_t valueBase = values_.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view text;
      const KeyText read = AsciiKey(ref, slot, refs + i * refSize_, text);
      if (read == KeyText::kFailed) return {};
      if (read == KeyText::kRead) {
        keys_.push_back(text);  // the file's bytes, which outlive the read
        continue;
      }
      PlistValue key = Element(ref, slot, refs + i * refSize_, depth);
      if (!key) return {};
      if (!key.IsExactly(PlistKind::String)) {
        return FailObject(ref,
                          "dictionary key is a " + std::string(key.KindName()) + ", not a string");
      }
      // Views stay valid: every key is a read object, kept until the read ends.
      keys_.push_back(key.AsString()->Utf8View());
    }
    const std::uint8_t* valueRefs = refs + n * refSize_;
    for (std::uint64_t i = 0; i < n; ++i) {
      PlistValue value = Element(ref, slot, valueRefs + i * refSize_, depth);
      if (!value) return {};
      values_.push_back(std::move(value));
    }
    PlistValue dict;
    std::size_t duplicate = 0;
    if (!MakeDictionary(std::span(keys_).subspan(keyBase), std::span(values_).subspan(valueBase),
                        dict, &duplicate)) {
      return FailObject(
          ref, "dictionary has the key " + QuotedForMessage(keys_[keyBase + duplicate]) + " twice");
    }
    keys_.resize(keyBase);
    values_.resize(valueBase);
    return dict;
  }

  static double Double(const std::uint8_t* p) noexcept {
    const std::uint64_t bits = ReadBigEndian(p, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // Big-endian UTF-16 to UTF-8 in text_. False on an unpaired surrogate.
  bool Utf16ToUtf8(const std::uint8_t* p, std::uint64_t n) {
    text_.resize(n * 3);
    char* out = text_.data();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t c = static_cast<std::uint32_t>(p[2 * i] << 8 | p[2 * i + 1]);
      if (c >= 0xD800 && c <= 0xDFFF) {
        if (c > 0xDBFF || i + 1 == n) return false;
        const auto next = static_cast<std::uint32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]);
        if (next < 0xDC00 || next > 0xDFFF) return false;
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
      if (c < 0x80) {
        *out++ = static_cast<char>(c);
      } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | c >> 6);
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | c >> 12);
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *out++ = static_cast<char>(0xF0 | c >> 18);
        *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    text_.resize(static_cast<std::size_t>(out - text_.data()));
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::string whyNot_;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::uint64_t count_ = 0;
  std::size_t objectsEnd_ = 0;
  const std::uint8_t* offsetTable_ = nullptr;
  bool byReference_ = false;  // objects are found again by reference, not by offset
  ReachedObjects reached_;
  std::vector<std::string_view> keys_;
  std::vector<PlistValue> values_;
  std::string text_;
};

}  // namespace

Expected<PlistValue> ReadBinary(std::span<const std::uint8_t> bytes) {
  BinaryReader reader(bytes);
  PlistValue value = reader.Read();
  if (!value) return Unexpected(reader.TakeWhyNot());
  return value;
}

}  // namespace qv::plistfile
