#pragma once
// Property-list values.
//
// A PlistValue is a reference to a shared, reference-counted value, like the property-list objects
// of the platform it stands in for: copying a PlistValue shares the value (one atomic increment),
// and an empty PlistValue is "nothing". Identity is observable through IsSameObject: the two
// booleans and the null value are process-wide singletons, and a value stored in a dictionary and
// fetched back is the very object that was stored.
//
// Kinds: dictionary (string keys, insertion order kept), array, string, number, boolean, date,
// data, null, UUID, URL, and two kinds that a dictionary can hold but no message or file can carry:
// an error value and an opaque object. Dictionaries and arrays come fixed or mutable; only a
// mutable one can be changed, through AsMutableDictionary / AsMutableArray. Fixed values are never
// changed after they are made, so they may be read from any number of threads at once. A mutable
// value shared between threads is serialised by its owner.
//
// A number remembers how it was made (signed or unsigned, 32 or 64 bits, or floating), because
// notifications and messages carry it typed. Comparison of numbers is numeric across all forms.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/values/Utf8.h"  // IsValidUtf8 and the rest of the reading of UTF-8

namespace qv {

enum class PlistKind : std::uint8_t {
  Dictionary,
  Array,
  String,
  Number,
  Boolean,
  Date,
  Data,
  Null,
  UUID,
  URL,
  Error,
  Opaque,
};

// How a number was made.
enum class NumberType : std::uint8_t { SInt32, SInt64, UInt32, UInt64, Float64 };

class PlistValue;
class DictionaryObject;
class ArrayObject;
class StringObject;
class NumberObject;
class DateObject;
class DataObject;
class UuidObject;
class UrlObject;
class ErrorObject;
class OpaqueObject;

namespace detail {

// The shared part of every value. Objects are made only by PlistValue's factories and freed when
// the last reference goes.
class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  PlistKind kind() const noexcept { return kind_; }
  bool isMutable() const noexcept { return mutable_; }

 protected:
  Object(PlistKind kind, bool isMutable) noexcept : kind_(kind), mutable_(isMutable) {}
  virtual ~Object() = default;

 private:
  friend class qv::PlistValue;
  mutable std::atomic<std::uint32_t> refs_{1};
  PlistKind kind_;
  bool mutable_;
};

}  // namespace detail

class PlistValue {
 public:
  using Kind = PlistKind;
  using Entry = std::pair<std::string_view, PlistValue>;

  PlistValue() noexcept = default;
  PlistValue(std::nullptr_t) noexcept {}  // NOLINT: "nothing" reads naturally as nullptr
  PlistValue(const PlistValue& other) noexcept : obj_(other.obj_) { Retain(); }
  PlistValue(PlistValue&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PlistValue& operator=(const PlistValue& other) noexcept;
  PlistValue& operator=(PlistValue&& other) noexcept;
  ~PlistValue() { Release(); }

  // --- Factories ---------------------------------------------------------------------------
  static PlistValue String(std::string_view utf8);
  // A string whose own storage is UTF-16, as the binary property-list format stores it. It may
  // hold code units that have no UTF-8 form (an unpaired surrogate); such a string still
  // compares, counts and describes itself, but cannot be converted to UTF-8.
  static PlistValue StringFromUtf16(std::u16string_view utf16);
  static PlistValue Int32(std::int32_t value);
  static PlistValue Int64(std::int64_t value);
  static PlistValue UInt32(std::uint32_t value);
  static PlistValue UInt64(std::uint64_t value);
  static PlistValue Real(double value);
  static PlistValue Bool(bool value) noexcept;  // one of the two shared booleans
  static PlistValue True() noexcept;
  static PlistValue False() noexcept;
  static PlistValue Null() noexcept;  // the shared null value
  // A date as seconds since 2001-01-01 00:00:00 UTC, the property-list formats' own epoch.
  static PlistValue Date(double secondsSince2001);
  static PlistValue Data(std::span<const std::uint8_t> bytes);
  static PlistValue Data(std::vector<std::uint8_t>&& bytes);
  static PlistValue Uuid(const std::array<std::uint8_t, 16>& bytes);
  static PlistValue Url(std::string_view text);
  // A value with no message or file form, described as "<className: description>".
  static PlistValue Opaque(std::string_view className, std::string_view description);

  // Dictionary and array literals. A literal given an absent value (or an absent key, for the
  // value form) throws std::invalid_argument: a request built from a value that is not there is
  // a fault of its builder, and the reporter's boundary turns it into an error item.
  static PlistValue Dictionary(std::initializer_list<Entry> entries);
  static PlistValue MutableDictionary(std::initializer_list<Entry> entries = {});
  // A fixed dictionary of keys[i] -> values[i] (the spans are of equal size), taking the values:
  // they are left moved from. A key given twice keeps its first place and its last value, so a
  // Count() below keys.size() tells that it happened. An absent value throws
  // std::invalid_argument. For readers that build many dictionaries from parsed entries.
  static PlistValue Dictionary(std::span<const std::string_view> keys,
                               std::span<PlistValue> values);
  // The same for keys the caller has found distinct (a reader that refuses a repeated key):
  // nothing is looked up while the dictionary is filled. Keys given twice break its lookups.
  static PlistValue DictionaryOfDistinctKeys(std::span<const std::string_view> keys,
                                             std::span<PlistValue> values);
  static PlistValue Array(std::initializer_list<PlistValue> elements);
  static PlistValue Array(std::vector<PlistValue>&& elements);
  static PlistValue MutableArray(std::initializer_list<PlistValue> elements = {});
  static PlistValue MutableArray(std::vector<PlistValue>&& elements);

  // --- Identity and kind -------------------------------------------------------------------
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  bool IsNothing() const noexcept { return obj_ == nullptr; }
  void Swap(PlistValue& other) noexcept { std::swap(obj_, other.obj_); }
  bool IsSameObject(const PlistValue& other) const noexcept { return obj_ == other.obj_; }
  // The kind of a present value. Must not be called on nothing.
  Kind kind() const noexcept { return obj_->kind(); }
  bool IsMutable() const noexcept { return obj_ != nullptr && obj_->isMutable(); }
  // Kind-of test: mutable forms count as their fixed kind, and a boolean counts as a number.
  // False for nothing.
  bool IsKindOf(Kind wanted) const noexcept;
  // Exact kind test: a boolean is not a number; mutable and fixed forms are the same kind.
  bool IsExactly(Kind wanted) const noexcept { return obj_ != nullptr && obj_->kind() == wanted; }

  // Fixed, distinct names: "Dictionary", "Array", "String", "Number", "Boolean", "Date", "Data",
  // "Null", "UUID", "URL", "Error", "Opaque". KindName() of nothing is "(null)".
  static std::string_view KindName(Kind kind) noexcept;
  std::string_view KindName() const noexcept;

  // Value equality: the same kind and the same content. Numbers compare numerically across
  // integer and floating forms; dictionaries compare regardless of order; mutable and fixed forms
  // of the same content are equal; opaque values are equal only to themselves. Nothing equals
  // only nothing.
  bool Equals(const PlistValue& other) const;

  // The description text that "%@" inserts: a string is its own text; numbers in decimal;
  // booleans "true"/"false"; dates "2001-01-01 00:00:00 +0000"; data "{length = 2, bytes =
  // 0x0a0b}"; null "<null>"; UUIDs in upper-case 8-4-4-4-12 form; URLs as their text;
  // dictionaries "{ key = value; }"; arrays "( a, b )"; an error its standard description.
  // Strings inside dictionaries and arrays are quoted when they hold anything but letters,
  // digits and "_.-/:$". Nothing describes as "(null)".
  std::string Description() const;
  void AppendDescription(std::string& out) const;

  // --- Typed access (null when the value is not of that exact kind) -------------------------
  const DictionaryObject* AsDictionary() const noexcept;
  DictionaryObject* AsMutableDictionary() const noexcept;  // null unless a mutable dictionary
  const ArrayObject* AsArray() const noexcept;
  ArrayObject* AsMutableArray() const noexcept;  // null unless a mutable array
  const StringObject* AsString() const noexcept;
  const NumberObject* AsNumber() const noexcept;  // numbers only, not booleans
  const DateObject* AsDate() const noexcept;
  const DataObject* AsData() const noexcept;
  const UuidObject* AsUuid() const noexcept;
  const UrlObject* AsUrl() const noexcept;
  const ErrorObject* AsError() const noexcept;
  const OpaqueObject* AsOpaque() const noexcept;
  // The truth value of a boolean; nullopt for anything else.
  std::optional<bool> BoolValue() const noexcept;

  // Numbers and booleans (true as 1, false as 0): the integer value, a fraction dropped toward
  // zero and values out of range clamped; nullopt for any other kind.
  std::optional<std::int64_t> IntegerValue() const noexcept;
  std::optional<double> DoubleValue() const noexcept;
  // Numeric three-way comparison of two numbers or booleans (-1, 0, 1), exact across signed,
  // unsigned and floating forms; nullopt when either is not a number or a boolean, or a NaN is
  // involved.
  static std::optional<int> CompareNumbers(const PlistValue& a, const PlistValue& b) noexcept;

  // A fixed copy: for a dictionary or an array a new fixed container sharing the same elements;
  // any other value is already fixed and comes back as itself.
  PlistValue Copy() const;
  // A copy that no later change can reach: every mutable container inside is copied into a fixed
  // one; fixed parts are shared, not copied.
  PlistValue FrozenCopy() const;
  // A new mutable dictionary or array sharing the same elements; nothing for other kinds.
  PlistValue MutableCopy() const;

 private:
  friend class ErrorValue;
  template <class T, class... Args>
  friend PlistValue MakeValue(Args&&... args);

  explicit PlistValue(detail::Object* adopted) noexcept : obj_(adopted) {}
  void Retain() const noexcept {
    if (obj_ != nullptr) obj_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() noexcept;

  detail::Object* obj_ = nullptr;
};

// --- The objects behind the kinds ------------------------------------------------------------

class DictionaryObject final : public detail::Object {
 public:
  struct Item {
    std::string key;
    PlistValue value;
  };

  std::size_t Count() const noexcept { return items_.size(); }
  bool IsEmpty() const noexcept { return items_.empty(); }
  // The value under the key, or null. Allocates nothing. The pointer is valid until the
  // dictionary is next changed.
  const PlistValue* Find(std::string_view key) const noexcept;
  // The value under the key, or nothing.
  PlistValue Get(std::string_view key) const noexcept;
  bool Contains(std::string_view key) const noexcept { return Find(key) != nullptr; }
  // Entries in insertion order.
  std::span<const Item> Items() const noexcept { return items_; }

  // Stores the value under the key: a key already there keeps its place and takes the new value,
  // a new key goes to the end. An absent value throws std::invalid_argument.
  void Set(std::string_view key, PlistValue value);
  // Removes the entry; false when there was none.
  bool Remove(std::string_view key);
  void Clear() noexcept;
  void Reserve(std::size_t count) { items_.reserve(count); }

  DictionaryObject(bool isMutable) noexcept : Object(PlistKind::Dictionary, isMutable) {}

 private:
  friend class PlistValue;
  std::size_t Slot(std::string_view key) const noexcept;
  void Rehash();
  // Fills an empty dictionary with keys known to be distinct.
  void TakeDistinct(std::span<const std::string_view> keys, std::span<PlistValue> values);

  std::vector<Item> items_;
  // Open-addressing index over items_, built once the dictionary outgrows a linear scan.
  std::vector<std::uint32_t> index_;
};

class ArrayObject final : public detail::Object {
 public:
  std::size_t Count() const noexcept { return elements_.size(); }
  bool IsEmpty() const noexcept { return elements_.empty(); }
  const PlistValue& At(std::size_t index) const noexcept { return elements_[index]; }
  std::span<const PlistValue> Elements() const noexcept { return elements_; }
  auto begin() const noexcept { return elements_.begin(); }
  auto end() const noexcept { return elements_.end(); }

  // An absent value throws std::invalid_argument.
  void Append(PlistValue value);
  void Clear() noexcept { elements_.clear(); }
  void Reserve(std::size_t count) { elements_.reserve(count); }

  ArrayObject(bool isMutable, std::vector<PlistValue>&& elements) noexcept
      : Object(PlistKind::Array, isMutable), elements_(std::move(elements)) {}

 private:
  std::vector<PlistValue> elements_;
};

class StringObject final : public detail::Object {
 public:
  // The string's own storage as zero-terminated UTF-8, or null when it is stored as UTF-16.
  const char* Utf8Storage() const noexcept { return utf16_ ? nullptr : Bytes(); }
  // The UTF-8 text of a UTF-8-stored string; empty for a UTF-16-stored one (use ToUtf8).
  std::string_view Utf8View() const noexcept {
    return utf16_ ? std::string_view() : std::string_view(Bytes(), size_);
  }
  bool IsUtf16Stored() const noexcept { return utf16_; }
  // Length in UTF-16 code units, as the platform counts it.
  std::size_t Length() const noexcept { return length_; }
  bool IsEmpty() const noexcept { return length_ == 0; }
  // The most UTF-8 bytes this string can need (without the terminating zero).
  std::size_t MaxUtf8Size() const noexcept { return length_ * 3; }
  // Writes the text as zero-terminated UTF-8 into buffer (size bytes including the zero).
  // False, with the buffer's contents unspecified, when it does not fit or the string holds a
  // code unit with no UTF-8 form.
  bool CopyUtf8(char* buffer, std::size_t size) const noexcept;
  // The text as UTF-8; code units with no UTF-8 form become U+FFFD.
  std::string ToUtf8() const;
  // Appends the text as ToUtf8 gives it, without a copy for UTF-8 storage.
  void AppendUtf8To(std::string& out) const;
  // Exact equality, code point by code point, whatever the storage.
  bool Equals(const StringObject& other) const noexcept;
  // Equality ignoring the case of ASCII letters.
  bool EqualsIgnoringCase(std::string_view utf8) const noexcept;

  // A string of valid UTF-8 of `length` UTF-16 units, or of UTF-16 code units; each in one heap
  // block with its storage.
  static StringObject* MakeUtf8(std::string_view utf8, std::size_t length);
  static StringObject* MakeUtf16(std::u16string_view utf16);
  // The block is the object and its storage together, as the factories allocate it.
  static void operator delete(void* block) noexcept { ::operator delete(block); }

 private:
  StringObject(bool utf16, std::size_t size, std::size_t length) noexcept
      : Object(PlistKind::String, false), utf16_(utf16), size_(size), length_(length) {}
  static StringObject* Make(const void* bytes, std::size_t size, std::size_t length, bool utf16);

  // The storage follows the object in its block, zero-terminated.
  const char* Bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  // Code unit i of a UTF-16-stored string, out of the storage's bytes.
  char16_t UnitAt(std::size_t i) const noexcept;

  // Reports hold a string for nearly every value, so the object is kept small: the flag sits in
  // the base's padding, and its text in the same block.
  bool utf16_;
  std::size_t size_;  // bytes of storage: UTF-8, or when utf16_ the UTF-16 code units' bytes
  std::size_t length_;
};

class NumberObject final : public detail::Object {
 public:
  NumberType type() const noexcept { return type_; }
  bool IsFloat() const noexcept { return type_ == NumberType::Float64; }
  bool IsUnsigned() const noexcept {
    return type_ == NumberType::UInt32 || type_ == NumberType::UInt64;
  }
  std::int64_t SignedValue() const noexcept { return s_; }     // for SInt32 / SInt64
  std::uint64_t UnsignedValue() const noexcept { return u_; }  // for UInt32 / UInt64
  double FloatValue() const noexcept { return d_; }            // for Float64

  NumberObject(NumberType type, std::int64_t s, std::uint64_t u, double d) noexcept
      : Object(PlistKind::Number, false), type_(type), s_(s), u_(u), d_(d) {}

 private:
  NumberType type_;
  std::int64_t s_;
  std::uint64_t u_;
  double d_;
};

class DateObject final : public detail::Object {
 public:
  double SecondsSince2001() const noexcept { return seconds_; }
  explicit DateObject(double seconds) noexcept
      : Object(PlistKind::Date, false), seconds_(seconds) {}

 private:
  double seconds_;
};

class DataObject final : public detail::Object {
 public:
  std::span<const std::uint8_t> Bytes() const noexcept { return bytes_; }
  explicit DataObject(std::vector<std::uint8_t>&& bytes) noexcept
      : Object(PlistKind::Data, false), bytes_(std::move(bytes)) {}

 private:
  std::vector<std::uint8_t> bytes_;
};

class UuidObject final : public detail::Object {
 public:
  const std::array<std::uint8_t, 16>& Bytes() const noexcept { return bytes_; }
  explicit UuidObject(const std::array<std::uint8_t, 16>& bytes) noexcept
      : Object(PlistKind::UUID, false), bytes_(bytes) {}

 private:
  std::array<std::uint8_t, 16> bytes_;
};

class UrlObject final : public detail::Object {
 public:
  std::string_view Text() const noexcept { return text_; }
  explicit UrlObject(std::string_view text) : Object(PlistKind::URL, false), text_(text) {}

 private:
  std::string text_;
};

// The content of an ErrorValue (see ErrorValue.h): immutable once made.
class ErrorObject final : public detail::Object {
 public:
  std::string_view Domain() const noexcept { return domain_; }
  std::int64_t Code() const noexcept { return code_; }
  // A fixed dictionary, or nothing when the error has no user info.
  const PlistValue& UserInfo() const noexcept { return userInfo_; }

  ErrorObject(std::string_view domain, std::int64_t code, PlistValue userInfo)
      : Object(PlistKind::Error, false),
        domain_(domain),
        code_(code),
        userInfo_(std::move(userInfo)) {}

 private:
  std::string domain_;
  std::int64_t code_;
  PlistValue userInfo_;
};

class OpaqueObject final : public detail::Object {
 public:
  std::string_view ClassName() const noexcept { return className_; }
  std::string_view Text() const noexcept { return text_; }
  OpaqueObject(std::string_view className, std::string_view text)
      : Object(PlistKind::Opaque, false), className_(className), text_(text) {}

 private:
  std::string className_;
  std::string text_;
};

// --- Date helpers ------------------------------------------------------------------------------

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

// "YYYY-MM-DD hh:mm:ss +0000" in UTC, the fraction of a second dropped (toward the past).
std::string FormatDateUtc(double secondsSince2001);

// --- Inline definitions ----------------------------------------------------------------------

// The new value is taken before the old one is let go: the source may live inside the object
// that the old value keeps alive (v = v.AsDictionary()->Get("k")).
inline PlistValue& PlistValue::operator=(const PlistValue& other) noexcept {
  PlistValue(other).Swap(*this);
  return *this;
}

inline PlistValue& PlistValue::operator=(PlistValue&& other) noexcept {
  PlistValue(std::move(other)).Swap(*this);
  return *this;
}

inline void PlistValue::Release() noexcept {
  if (obj_ != nullptr && obj_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete obj_;
  obj_ = nullptr;
}

}  // namespace qv
