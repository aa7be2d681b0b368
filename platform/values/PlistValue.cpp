#include "platform/values/PlistValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "platform/values/ErrorValue.h"
#include "platform/values/Utf8.h"

namespace qv {

namespace {

// --- UTF-16 --------------------------------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// Walks `count` UTF-16 code units, unit(i) the i-th, calling emit(code point, valid) for each
// character; an unpaired surrogate is reported as itself with valid = false.
template <class Unit, class Emit>
void WalkUtf16(std::size_t count, Unit&& unit, Emit&& emit) {
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char16_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        emit(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00), true);
        ++i;
        continue;
      }
    }
    emit(static_cast<char32_t>(u), !(u >= 0xD800 && u <= 0xDFFF));
  }
}

// --- Number comparison -----------------------------------------------------------------------

// A number or boolean reduced to one of three exact forms.
struct Numeric {
  // Tells which one of the three fields below holds the value; the others stay zero and must not
  // be read.
  enum Form { Signed, Unsigned, Floating } form;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
};

std::optional<Numeric> ToNumeric(const PlistValue& v) noexcept {
  if (auto b = v.BoolValue()) return Numeric{Numeric::Signed, *b ? 1 : 0};
  const NumberObject* n = v.AsNumber();
  if (n == nullptr) return std::nullopt;
  switch (n->type()) {
    case NumberType::SInt32:
    case NumberType::SInt64: return Numeric{Numeric::Signed, n->SignedValue()};
    case NumberType::UInt32:
    case NumberType::UInt64: return Numeric{Numeric::Unsigned, 0, n->UnsignedValue()};
    case NumberType::Float64: return Numeric{Numeric::Floating, 0, 0, n->FloatValue()};
  }
  return std::nullopt;
}

// Returns 0 when neither side is smaller, which would also be the answer for NaN, so callers must
// rule NaN out first.
template <class T>
int Cmp(T a, T b) noexcept {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Exact comparison of an integer with a finite-or-infinite double.
int CompareSignedWithDouble(std::int64_t i, double d) noexcept {
  // These limits are 2^63 and -2^63, both exact as doubles. Past them the answer is known without
  // a cast, and within them the cast below cannot overflow; -2^63 itself is allowed through
  // because it is a valid int64.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // The integer is not turned into a double, as that would round: 9007199254740993 would become
  // 9007199254740992 and seem equal to it. Whole parts are compared as integers instead.
  const double whole = std::trunc(d);
  const auto t = static_cast<std::int64_t>(whole);
  if (i != t) return Cmp(i, t);
  // With equal whole parts the fraction decides. For 3 against 3.5 it is 0.5, giving -1; for -3
  // against -3.5 it is -0.5, giving 1.
  return Cmp(0.0, d - whole);
}

// Works as the signed version does, but any negative real is smaller at once, so the cast below
// sees only values from 0 up to just under 2^64.
int CompareUnsignedWithDouble(std::uint64_t u, double d) noexcept {
  if (d < 0) return 1;
  if (d >= 18446744073709551616.0) return -1;
  const double whole = std::trunc(d);
  const auto t = static_cast<std::uint64_t>(whole);
  if (u != t) return Cmp(u, t);
  return Cmp(0.0, d - whole);
}

std::optional<int> CompareNumeric(const Numeric& a, const Numeric& b) noexcept {
  if ((a.form == Numeric::Floating && std::isnan(a.d)) ||
      (b.form == Numeric::Floating && std::isnan(b.d)))
    return std::nullopt;
  switch (a.form) {
    case Numeric::Signed:
      if (b.form == Numeric::Signed) return Cmp(a.s, b.s);
      if (b.form == Numeric::Unsigned)
        return a.s < 0 ? -1 : Cmp(static_cast<std::uint64_t>(a.s), b.u);
      return CompareSignedWithDouble(a.s, b.d);
    case Numeric::Unsigned:
      if (b.form == Numeric::Unsigned) return Cmp(a.u, b.u);
      if (b.form == Numeric::Signed) return b.s < 0 ? 1 : Cmp(a.u, static_cast<std::uint64_t>(b.s));
      return CompareUnsignedWithDouble(a.u, b.d);
    case Numeric::Floating:
      if (b.form == Numeric::Floating) return Cmp(a.d, b.d);
      if (b.form == Numeric::Signed) return -CompareSignedWithDouble(b.s, a.d);
      return -CompareUnsignedWithDouble(b.u, a.d);
  }
  return std::nullopt;
}

// --- Description -----------------------------------------------------------------------------

bool NeedsQuotes(std::string_view text) noexcept {
  if (text.empty()) return true;
  return !std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '/' || c == ':' || c == '$';
  });
}

void AppendQuotedIfNeeded(std::string& out, std::string_view text) {
  if (!NeedsQuotes(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and above would be negative there
        // and be escaped, breaking up UTF-8 characters. Those bytes pass through unchanged
        // instead.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out.append(buf);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class T>
void AppendInteger(std::string& out, T value) {
  // The longest 64-bit integer, signed or unsigned, takes 20 characters, so to_chars cannot run
  // out of room and its error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  // to_chars writes no terminator, so the end pointer marks the length.
  out.append(buf, end);
}

void AppendReal(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("nan");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  char buf[32];
  // Gives the shortest text that reads back as the same double: 0.1 prints as 0.1, and 1.0 prints
  // as 1, just like the integer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Writes two digits a byte, high half first, with no prefix or separator: 0x0F becomes 0F.
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

void AppendErrorDescription(std::string& out, const ErrorObject& e) {
  out.append("Error Domain=").append(e.Domain()).append(" Code=");
  AppendInteger(out, e.Code());
  out.append(" \"");
  // Null when the user info is absent or is not a dictionary; both uses of info below allow for
  // that.
  const DictionaryObject* info = e.UserInfo().AsDictionary();
  const StringObject* text = nullptr;
  // A missing key gives an empty value, whose AsString is null, so the general sentence is used
  // both for no description and for one that is not a string.
  if (info != nullptr) text = info->Get(NSLocalizedDescriptionKey).AsString();
  if (text != nullptr) {
    text->AppendUtf8To(out);
  } else {
    out.append("The operation couldn't be completed. (").append(e.Domain()).append(" error ");
    AppendInteger(out, e.Code());
    out.append(".)");
  }
  out.push_back('"');
  if (info != nullptr && !info->IsEmpty()) {
    out.append(" UserInfo={");
    bool first = true;
    for (const auto& item : info->Items()) {
      if (!first) out.append(", ");
      first = false;
      out.append(item.key).push_back('=');
      // Goes through the top-level form of description, so a string directly in the user info
      // appears without quotes or escapes.
      item.value.AppendDescription(out);
    }
    out.push_back('}');
  }
}

void AppendDescriptionOf(std::string& out, const PlistValue& v, bool nested) {
  if (!v) {
    out.append("(null)");
    return;
  }
  switch (v.kind()) {
    case PlistKind::Dictionary: {
      const auto items = v.AsDictionary()->Items();
      if (items.empty()) {
        out.append("{}");
        return;
      }
      out.append("{ ");
      for (const auto& item : items) {
        AppendQuotedIfNeeded(out, item.key);
        out.append(" = ");
        AppendDescriptionOf(out, item.value, true);
        out.append("; ");
      }
      out.push_back('}');
      return;
    }
    case PlistKind::Array: {
      const auto elements = v.AsArray()->Elements();
      if (elements.empty()) {
        out.append("()");
        return;
      }
      out.append("( ");
      bool first = true;
      for (const auto& element : elements) {
        if (!first) out.append(", ");
        first = false;
        AppendDescriptionOf(out, element, true);
      }
      out.append(" )");
      return;
    }
    case PlistKind::String: {
      const StringObject* s = v.AsString();
      if (!nested) {
        s->AppendUtf8To(out);
        return;
      }
      std::string converted;
      std::string_view text = s->Utf8View();
      if (s->IsUtf16Stored()) text = converted = s->ToUtf8();
      AppendQuotedIfNeeded(out, text);
      return;
    }
    case PlistKind::Number: {
      const NumberObject* n = v.AsNumber();
      if (n->IsFloat()) {
        AppendReal(out, n->FloatValue());
      } else if (n->IsUnsigned()) {
        AppendInteger(out, n->UnsignedValue());
      } else {
        AppendInteger(out, n->SignedValue());
      }
      return;
    }
    case PlistKind::Boolean: out.append(*v.BoolValue() ? "true" : "false"); return;
    case PlistKind::Date: out.append(FormatDateUtc(v.AsDate()->SecondsSince2001())); return;
    case PlistKind::Data: {
      const auto bytes = v.AsData()->Bytes();
      out.append("{length = ");
      AppendInteger(out, bytes.size());
      out.append(", bytes = 0x");
      AppendHex(out, bytes, false);
      out.push_back('}');
      return;
    }
    case PlistKind::Null: out.append("<null>"); return;
    case PlistKind::UUID: {
      const auto& b = v.AsUuid()->Bytes();
      const std::span<const std::uint8_t> all(b);
      AppendHex(out, all.subspan(0, 4), true);
      out.push_back('-');
      AppendHex(out, all.subspan(4, 2), true);
      out.push_back('-');
      AppendHex(out, all.subspan(6, 2), true);
      out.push_back('-');
      AppendHex(out, all.subspan(8, 2), true);
      out.push_back('-');
      AppendHex(out, all.subspan(10, 6), true);
      return;
    }
    case PlistKind::URL: out.append(v.AsUrl()->Text()); return;
    case PlistKind::Error: AppendErrorDescription(out, *v.AsError()); return;
    case PlistKind::Opaque: {
      const OpaqueObject* o = v.AsOpaque();
      out.push_back('<');
      out.append(o->ClassName());
      if (!o->Text().empty()) out.append(": ").append(o->Text());
      out.push_back('>');
      return;
    }
  }
}

// The tag is the only proof behind the cast, so a kind must be paired here with the one class that
// is built with it. Absent objects and other kinds give null.
template <class T>
const T* Downcast(const detail::Object* obj, PlistKind kind) noexcept {
  return obj != nullptr && obj->kind() == kind ? static_cast<const T*>(obj) : nullptr;
}

}  // namespace

// The value objects made by the factories, the copies and the shared singletons are all allocated
// here.
template <class T, class... Args>
PlistValue MakeValue(Args&&... args) {
  return PlistValue(new T(std::forward<Args>(args)...));
}

// --- Factories -----------------------------------------------------------------------------------

PlistValue PlistValue::String(std::string_view utf8) {
  // Count UTF-16 units while checking the text; the rare malformed text is rebuilt with U+FFFD
  // in place of each bad byte, so a string's storage is always valid UTF-8.
  std::size_t length = 0;
  bool valid = true;
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i, ++length;
      continue;
    }
    const char32_t cp = DecodeUtf8(utf8, i);
    if (cp == kInvalidCodePoint) valid = false;
    length += cp != kInvalidCodePoint && cp >= 0x10000 ? 2 : 1;
  }
  if (valid) return PlistValue(StringObject::MakeUtf8(utf8, length));
  std::string repaired;
  repaired.reserve(utf8.size() + 8);
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = DecodeUtf8(utf8, i);
    AppendUtf8(repaired, cp == kInvalidCodePoint ? kReplacement : cp);
  }
  return PlistValue(StringObject::MakeUtf8(repaired, length));
}

PlistValue PlistValue::StringFromUtf16(std::u16string_view utf16) {
  return PlistValue(StringObject::MakeUtf16(utf16));
}

// NumberObject takes a signed, an unsigned and a floating slot. Each factory fills the one that
// matches its type and zeroes the rest, and ToNumeric picks the slot by the same type.
PlistValue PlistValue::Int32(std::int32_t value) {
  return MakeValue<NumberObject>(NumberType::SInt32, value, 0, 0.0);
}
PlistValue PlistValue::Int64(std::int64_t value) {
  return MakeValue<NumberObject>(NumberType::SInt64, value, 0, 0.0);
}
PlistValue PlistValue::UInt32(std::uint32_t value) {
  return MakeValue<NumberObject>(NumberType::UInt32, 0, value, 0.0);
}
PlistValue PlistValue::UInt64(std::uint64_t value) {
  return MakeValue<NumberObject>(NumberType::UInt64, 0, value, 0.0);
}
PlistValue PlistValue::Real(double value) {
  return MakeValue<NumberObject>(NumberType::Float64, 0, 0, value);
}

namespace {
class BooleanObject final : public detail::Object {
 public:
  explicit BooleanObject(bool value) noexcept : Object(PlistKind::Boolean, false), value_(value) {}
  bool value() const noexcept { return value_; }

 private:
  bool value_;
};

class NullObject final : public detail::Object {
 public:
  NullObject() noexcept : Object(PlistKind::Null, false) {}
};

// The singletons hold one reference each that is never given up.
const PlistValue& SharedTrue() noexcept {
  // A local static is set up once even when several threads call first together. As it is a plain
  // pointer, nothing destroys the value at exit, so it can still be used by code that runs late in
  // shutdown.
  static const PlistValue* value = new PlistValue(MakeValue<BooleanObject>(true));
  return *value;
}
const PlistValue& SharedFalse() noexcept {
  static const PlistValue* value = new PlistValue(MakeValue<BooleanObject>(false));
  return *value;
}
}  // namespace

PlistValue PlistValue::Bool(bool value) noexcept { return value ? True() : False(); }
PlistValue PlistValue::True() noexcept { return SharedTrue(); }
PlistValue PlistValue::False() noexcept { return SharedFalse(); }
PlistValue PlistValue::Null() noexcept {
  static const PlistValue* value = new PlistValue(MakeValue<NullObject>());
  return *value;
}

PlistValue PlistValue::Date(double secondsSince2001) {
  return MakeValue<DateObject>(secondsSince2001);
}
PlistValue PlistValue::Data(std::span<const std::uint8_t> bytes) {
  // Copies the bytes, so the caller's buffer may go away afterwards; the overload below takes over
  // the vector instead.
  return MakeValue<DataObject>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}
PlistValue PlistValue::Data(std::vector<std::uint8_t>&& bytes) {
  return MakeValue<DataObject>(std::move(bytes));
}
PlistValue PlistValue::Uuid(const std::array<std::uint8_t, 16>& bytes) {
  return MakeValue<UuidObject>(bytes);
}
PlistValue PlistValue::Url(std::string_view text) { return MakeValue<UrlObject>(text); }
PlistValue PlistValue::Opaque(std::string_view className, std::string_view description) {
  return MakeValue<OpaqueObject>(className, description);
}

namespace {
// A container that has just been made is its maker's alone, fixed or not, so it may be filled
// before it is handed out.
DictionaryObject* Unshared(const PlistValue& fresh) noexcept {
  // AsMutableDictionary would give null for a fixed container, hence the cast. Use this only on a
  // dictionary made a moment ago in the same function: writing to one already handed out would
  // change a value its holders take as fixed.
  return const_cast<DictionaryObject*>(fresh.AsDictionary());
}

PlistValue DictionaryFrom(std::initializer_list<PlistValue::Entry> entries, bool isMutable) {
  PlistValue result = MakeValue<DictionaryObject>(isMutable);
  DictionaryObject* dict = Unshared(result);
  dict->Reserve(entries.size());
  for (const auto& [key, value] : entries) {
    if (key.data() == nullptr)
      throw std::invalid_argument("dictionary literal given an absent key");
    dict->Set(key, value);
  }
  return result;
}
}  // namespace

PlistValue PlistValue::Dictionary(std::initializer_list<Entry> entries) {
  return DictionaryFrom(entries, false);
}
PlistValue PlistValue::MutableDictionary(std::initializer_list<Entry> entries) {
  return DictionaryFrom(entries, true);
}
PlistValue PlistValue::Dictionary(std::span<const std::string_view> keys,
                                  std::span<PlistValue> values) {
  // Checked before anything is moved, so a mismatch leaves the caller's values as they were. After
  // that each value is moved out of the span.
  if (keys.size() != values.size())
    throw std::invalid_argument("dictionary given more keys than values, or fewer");
  PlistValue result = MakeValue<DictionaryObject>(false);
  DictionaryObject* dict = Unshared(result);
  dict->Reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) dict->Set(keys[i], std::move(values[i]));
  return result;
}

PlistValue PlistValue::DictionaryOfDistinctKeys(std::span<const std::string_view> keys,
                                                std::span<PlistValue> values) {
  if (keys.size() != values.size())
    throw std::invalid_argument("dictionary given more keys than values, or fewer");
  for (const PlistValue& value : values)
    if (!value) throw std::invalid_argument("dictionary given an absent value");
  PlistValue result = MakeValue<DictionaryObject>(false);
  Unshared(result)->TakeDistinct(keys, values);
  return result;
}

namespace {
PlistValue ArrayFrom(std::vector<PlistValue>&& elements, bool isMutable) {
  // All elements are checked before the vector is moved from, so on a throw a caller who passed a
  // vector still has it whole.
  for (const auto& element : elements)
    if (!element) throw std::invalid_argument("array literal given an absent value");
  return MakeValue<ArrayObject>(isMutable, std::move(elements));
}
}  // namespace

PlistValue PlistValue::Array(std::initializer_list<PlistValue> elements) {
  return ArrayFrom(std::vector<PlistValue>(elements), false);
}
PlistValue PlistValue::Array(std::vector<PlistValue>&& elements) {
  return ArrayFrom(std::move(elements), false);
}
PlistValue PlistValue::MutableArray(std::initializer_list<PlistValue> elements) {
  return ArrayFrom(std::vector<PlistValue>(elements), true);
}
PlistValue PlistValue::MutableArray(std::vector<PlistValue>&& elements) {
  return ArrayFrom(std::move(elements), true);
}

// --- Kind ----------------------------------------------------------------------------------------

bool PlistValue::IsKindOf(Kind wanted) const noexcept {
  if (obj_ == nullptr) return false;
  const Kind k = obj_->kind();
  // A boolean passes as a Number, but a number does not pass as a Boolean. AsNumber still returns
  // null for a boolean, so read the value with IntegerValue or DoubleValue after this test.
  return k == wanted || (wanted == Kind::Number && k == Kind::Boolean);
}

std::string_view PlistValue::KindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::Dictionary: return "Dictionary";
    case Kind::Array: return "Array";
    case Kind::String: return "String";
    case Kind::Number: return "Number";
    case Kind::Boolean: return "Boolean";
    case Kind::Date: return "Date";
    case Kind::Data: return "Data";
    case Kind::Null: return "Null";
    case Kind::UUID: return "UUID";
    case Kind::URL: return "URL";
    case Kind::Error: return "Error";
    case Kind::Opaque: return "Opaque";
  }
  return "Unknown";
}

std::string_view PlistValue::KindName() const noexcept {
  return obj_ == nullptr ? std::string_view("(null)") : KindName(obj_->kind());
}

// --- Equality ------------------------------------------------------------------------------------

bool PlistValue::Equals(const PlistValue& other) const {
  if (obj_ == other.obj_) return true;
  if (obj_ == nullptr || other.obj_ == nullptr) return false;
  const Kind k = kind();
  if (k != other.kind()) return false;
  switch (k) {
    case Kind::Dictionary: {
      const auto* a = AsDictionary();
      const auto* b = other.AsDictionary();
      if (a->Count() != b->Count()) return false;
      for (const auto& item : a->Items()) {
        const PlistValue* theirs = b->Find(item.key);
        if (theirs == nullptr || !item.value.Equals(*theirs)) return false;
      }
      return true;
    }
    case Kind::Array: {
      const auto a = AsArray()->Elements();
      const auto b = other.AsArray()->Elements();
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const PlistValue& x, const PlistValue& y) { return x.Equals(y); });
    }
    case Kind::String: return AsString()->Equals(*other.AsString());
    case Kind::Number: return CompareNumbers(*this, other) == 0;
    case Kind::Boolean: return *BoolValue() == *other.BoolValue();
    case Kind::Date: return AsDate()->SecondsSince2001() == other.AsDate()->SecondsSince2001();
    case Kind::Data: {
      const auto a = AsData()->Bytes();
      const auto b = other.AsData()->Bytes();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Kind::Null: return true;
    case Kind::UUID: return AsUuid()->Bytes() == other.AsUuid()->Bytes();
    case Kind::URL: return AsUrl()->Text() == other.AsUrl()->Text();
    case Kind::Error: {
      const auto* a = AsError();
      const auto* b = other.AsError();
      return a->Domain() == b->Domain() && a->Code() == b->Code() &&
             (a->UserInfo().Equals(b->UserInfo()));
    }
    case Kind::Opaque: return false;  // identity only, handled above
  }
  return false;
}

// --- Description ---------------------------------------------------------------------------------

std::string PlistValue::Description() const {
  std::string out;
  AppendDescription(out);
  return out;
}

void PlistValue::AppendDescription(std::string& out) const {
  AppendDescriptionOf(out, *this, false);
}

// --- Typed access --------------------------------------------------------------------------------

const DictionaryObject* PlistValue::AsDictionary() const noexcept {
  return Downcast<DictionaryObject>(obj_, Kind::Dictionary);
}
DictionaryObject* PlistValue::AsMutableDictionary() const noexcept {
  return IsMutable() ? const_cast<DictionaryObject*>(AsDictionary()) : nullptr;
}
const ArrayObject* PlistValue::AsArray() const noexcept {
  return Downcast<ArrayObject>(obj_, Kind::Array);
}
ArrayObject* PlistValue::AsMutableArray() const noexcept {
  return IsMutable() ? const_cast<ArrayObject*>(AsArray()) : nullptr;
}
const StringObject* PlistValue::AsString() const noexcept {
  return Downcast<StringObject>(obj_, Kind::String);
}
const NumberObject* PlistValue::AsNumber() const noexcept {
  return Downcast<NumberObject>(obj_, Kind::Number);
}
const DateObject* PlistValue::AsDate() const noexcept {
  return Downcast<DateObject>(obj_, Kind::Date);
}
const DataObject* PlistValue::AsData() const noexcept {
  return Downcast<DataObject>(obj_, Kind::Data);
}
const UuidObject* PlistValue::AsUuid() const noexcept {
  return Downcast<UuidObject>(obj_, Kind::UUID);
}
const UrlObject* PlistValue::AsUrl() const noexcept { return Downcast<UrlObject>(obj_, Kind::URL); }
const ErrorObject* PlistValue::AsError() const noexcept {
  return Downcast<ErrorObject>(obj_, Kind::Error);
}
const OpaqueObject* PlistValue::AsOpaque() const noexcept {
  return Downcast<OpaqueObject>(obj_, Kind::Opaque);
}

// Exact by kind: the numbers 0 and 1 are not taken as booleans and give nullopt.
std::optional<bool> PlistValue::BoolValue() const noexcept {
  const auto* b = Downcast<BooleanObject>(obj_, Kind::Boolean);
  if (b == nullptr) return std::nullopt;
  return b->value();
}

std::optional<std::int64_t> PlistValue::IntegerValue() const noexcept {
  const auto n = ToNumeric(*this);
  if (!n) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (n->form) {
    case Numeric::Signed: return n->s;
    case Numeric::Unsigned:
      return n->u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(n->u);
    case Numeric::Floating:
      if (std::isnan(n->d)) return 0;
      if (n->d >= 9223372036854775808.0) return kMax;
      if (n->d < -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(n->d);  // truncates toward zero
  }
  return std::nullopt;
}

std::optional<double> PlistValue::DoubleValue() const noexcept {
  const auto n = ToNumeric(*this);
  if (!n) return std::nullopt;
  switch (n->form) {
    // Integers beyond 2^53 may be rounded here; use CompareNumbers where exact order matters.
    case Numeric::Signed: return static_cast<double>(n->s);
    case Numeric::Unsigned: return static_cast<double>(n->u);
    case Numeric::Floating: return n->d;
  }
  return std::nullopt;
}

// Gives -1, 0 or 1, or nullopt when either side is not a number or boolean or is NaN. Callers must
// tell nullopt from 0.
std::optional<int> PlistValue::CompareNumbers(const PlistValue& a, const PlistValue& b) noexcept {
  const auto x = ToNumeric(a);
  const auto y = ToNumeric(b);
  if (!x || !y) return std::nullopt;
  return CompareNumeric(*x, *y);
}

// --- Copies --------------------------------------------------------------------------------------

namespace {
PlistValue CopyContainer(const PlistValue& v, bool isMutable) {
  if (const DictionaryObject* dict = v.AsDictionary()) {
    PlistValue result = MakeValue<DictionaryObject>(isMutable);
    DictionaryObject* out = Unshared(result);
    out->Reserve(dict->Count());
    for (const auto& item : dict->Items()) out->Set(item.key, item.value);
    return result;
  }
  if (const ArrayObject* array = v.AsArray()) {
    const auto elements = array->Elements();
    return MakeValue<ArrayObject>(isMutable,
                                  std::vector<PlistValue>(elements.begin(), elements.end()));
  }
  return {};
}
}  // namespace

PlistValue PlistValue::Copy() const {
  // Fixed values, scalars among them, are returned as they stand, since there is nothing to
  // protect against.
  if (IsMutable()) return CopyContainer(*this, false);
  return *this;
}

PlistValue PlistValue::MutableCopy() const { return CopyContainer(*this, true); }

namespace {
// Whether anything inside a fixed container is mutable (and so must be copied to freeze it).
bool HoldsMutable(const PlistValue& v) {
  // Tested before looking inside, so an empty mutable container counts too. The search stops at
  // the first mutable one it meets.
  if (v.IsMutable()) return true;
  if (const DictionaryObject* dict = v.AsDictionary()) {
    for (const auto& item : dict->Items())
      if (HoldsMutable(item.value)) return true;
  } else if (const ArrayObject* array = v.AsArray()) {
    for (const PlistValue& element : *array)
      if (HoldsMutable(element)) return true;
  }
  return false;
}
}  // namespace

PlistValue PlistValue::FrozenCopy() const {
  // Subtrees that are already fixed throughout are reused, so only the containers on a path to a
  // mutable one are rebuilt.
  if (!HoldsMutable(*this)) return *this;
  if (const DictionaryObject* dict = AsDictionary()) {
    PlistValue result = MakeValue<DictionaryObject>(false);
    DictionaryObject* out = Unshared(result);
    out->Reserve(dict->Count());
    for (const auto& item : dict->Items()) out->Set(item.key, item.value.FrozenCopy());
    return result;
  }
  // Reached only when something mutable was found and the value is no dictionary, so it has to be
  // an array; the code counts on no other kind being mutable.
  const ArrayObject* array = AsArray();
  std::vector<PlistValue> elements;
  elements.reserve(array->Count());
  for (const PlistValue& element : *array) elements.push_back(element.FrozenCopy());
  return MakeValue<ArrayObject>(false, std::move(elements));
}

// --- DictionaryObject ----------------------------------------------------------------------------

namespace {
constexpr std::size_t kLinearLimit = 8;  // up to this many entries a scan beats hashing
// Index slots hold positions in items_, so this largest value can mark a free slot only while no
// entry sits at that position.
constexpr std::uint32_t kEmptySlot = std::numeric_limits<std::uint32_t>::max();

// Keys come from files and messages, so the hash is seeded afresh in every process: keys chosen
// to collide under a fixed hash would make every insertion probe the whole table.
std::size_t HashSeed() noexcept {
  // Chosen on the first call and kept for the life of the process, because index slots computed
  // under one seed could not be found under another. Hashes differ between runs and must not be
  // stored.
  static const std::size_t seed = [] {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  }();
  return seed;
}

std::size_t HashKey(std::string_view key) noexcept {
  // An internal function of libstdc++, which ties this code to that library.
  return std::_Hash_bytes(key.data(), key.size(), HashSeed());
}
}  // namespace

std::size_t DictionaryObject::Slot(std::string_view key) const noexcept {
  // index_ is a power of two in size and never more than half full, so probing ends.
  const std::size_t mask = index_.size() - 1;
  // Linear probing that wraps at the end of the table. The result is either the slot of the key or
  // the free slot where it belongs, so lookup and insertion share it. index_ must not be empty
  // when this is called.
  for (std::size_t slot = HashKey(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = index_[slot];
    if (at == kEmptySlot || items_[at].key == key) return slot;
  }
}

const PlistValue* DictionaryObject::Find(std::string_view key) const noexcept {
  // An empty index means the dictionary is small enough to scan. The pointer returned leads into
  // items_, so do not keep it across a Set, Remove or Clear.
  if (index_.empty()) {
    for (const auto& item : items_)
      if (item.key == key) return &item.value;
    return nullptr;
  }
  const std::uint32_t at = index_[Slot(key)];
  return at == kEmptySlot ? nullptr : &items_[at].value;
}

// An absent value means the key is missing, which is clear because Set refuses to store absent
// values.
PlistValue DictionaryObject::Get(std::string_view key) const noexcept {
  const PlistValue* found = Find(key);
  return found != nullptr ? *found : PlistValue();
}

void DictionaryObject::Rehash() {
  index_.clear();
  // Leaving the index empty is what sends Find back to the plain scan.
  if (items_.size() <= kLinearLimit) return;
  // The table is at least twice the number of entries: for 9 entries, 16 is less than 18, so it
  // becomes 32.
  std::size_t size = 16;
  while (size < items_.size() * 2) size *= 2;
  index_.assign(size, kEmptySlot);
  // Keys are unique, so Slot finds a free slot for each entry.
  for (std::size_t i = 0; i < items_.size(); ++i)
    index_[Slot(items_[i].key)] = static_cast<std::uint32_t>(i);
}

void DictionaryObject::Set(std::string_view key, PlistValue value) {
  // Thrown before any change, so the dictionary stays as it was.
  if (!value) throw std::invalid_argument("dictionary given an absent value");
  // An existing key keeps its place in the order and its stored text; only the value is replaced.
  if (PlistValue* existing = const_cast<PlistValue*>(Find(key))) {
    *existing = std::move(value);
    return;
  }
  items_.push_back(Item{std::string(key), std::move(value)});
  // The entry is already added, so this is the new count. The ninth entry builds a table of 32
  // slots, which serves up to 16 entries; the seventeenth makes 34 > 32 and the table grows to 64.
  if (index_.empty() || items_.size() * 2 > index_.size()) {
    if (items_.size() > kLinearLimit) Rehash();
  } else {
    // Uses the stored key and the last position, and so must follow the push_back. The test above
    // has made sure that the table is no more than half full.
    index_[Slot(items_.back().key)] = static_cast<std::uint32_t>(items_.size() - 1);
  }
}

void DictionaryObject::TakeDistinct(std::span<const std::string_view> keys,
                                    std::span<PlistValue> values) {
  items_.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    items_.push_back(Item{std::string(keys[i]), std::move(values[i])});
  Rehash();
}

bool DictionaryObject::Remove(std::string_view key) {
  const auto it =
      std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.key == key; });
  if (it == items_.end()) return false;
  items_.erase(it);
  Rehash();
  return true;
}

void DictionaryObject::Clear() noexcept {
  items_.clear();
  // Has to go with the items, as leftover slots would point at entries that no longer exist.
  index_.clear();
}

// --- ArrayObject ---------------------------------------------------------------------------------

void ArrayObject::Append(PlistValue value) {
  if (!value) throw std::invalid_argument("array given an absent value");
  elements_.push_back(std::move(value));
}

// --- StringObject --------------------------------------------------------------------------------

// A report holds a string object for nearly every value: with a short text, one 64-byte block.
static_assert(sizeof(StringObject) <= 32);

StringObject* StringObject::Make(const void* bytes, std::size_t size, std::size_t length,
                                 bool utf16) {
  void* block = ::operator new(sizeof(StringObject) + size + 1);
  auto* made = new (block) StringObject(utf16, size, length);
  char* storage = reinterpret_cast<char*>(made + 1);
  if (size != 0) std::memcpy(storage, bytes, size);
  storage[size] = '\0';
  return made;
}

StringObject* StringObject::MakeUtf8(std::string_view utf8, std::size_t length) {
  return Make(utf8.data(), utf8.size(), length, false);
}

StringObject* StringObject::MakeUtf16(std::u16string_view utf16) {
  return Make(utf16.data(), utf16.size() * sizeof(char16_t), utf16.size(), true);
}

char16_t StringObject::UnitAt(std::size_t i) const noexcept {
  char16_t unit;
  std::memcpy(&unit, Bytes() + i * sizeof unit, sizeof unit);
  return unit;
}

bool StringObject::CopyUtf8(char* buffer, std::size_t size) const noexcept {
  if (size == 0) return false;
  if (!utf16_) {
    if (size_ + 1 > size) return false;
    std::copy(Bytes(), Bytes() + size_, buffer);
    buffer[size_] = '\0';
    return true;
  }
  std::size_t used = 0;
  bool ok = true;
  WalkUtf16(
      length_, [this](std::size_t i) { return UnitAt(i); },
      [&](char32_t cp, bool valid) {
        char encoded[4];
        const std::size_t n = valid ? EncodeUtf8(cp, encoded) : 0;
        if (!ok || !valid || used + n + 1 > size) {
          ok = false;
          return;
        }
        std::copy(encoded, encoded + n, buffer + used);
        used += n;
      });
  if (!ok) return false;
  buffer[used] = '\0';
  return true;
}

void StringObject::AppendUtf8To(std::string& out) const {
  if (!utf16_) {
    out.append(Bytes(), size_);
    return;
  }
  WalkUtf16(
      length_, [this](std::size_t i) { return UnitAt(i); },
      [&](char32_t cp, bool valid) { AppendUtf8(out, valid ? cp : kReplacement); });
}

std::string StringObject::ToUtf8() const {
  if (!utf16_) return std::string(Bytes(), size_);
  std::string out;
  out.reserve(length_);
  AppendUtf8To(out);
  return out;
}

bool StringObject::Equals(const StringObject& other) const noexcept {
  // The same storage: the same text, or the same units byte for byte.
  if (utf16_ == other.utf16_)
    return std::string_view(Bytes(), size_) == std::string_view(other.Bytes(), other.size_);
  // Mixed storage: compare as UTF-16 units, which keeps unpaired surrogates distinct.
  const StringObject& wide = utf16_ ? *this : other;
  const StringObject& narrow = utf16_ ? other : *this;
  if (wide.length_ != narrow.length_) return false;
  std::size_t at = 0;
  const std::string_view text(narrow.Bytes(), narrow.size_);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      if (wide.UnitAt(at++) != static_cast<char16_t>(0xD800 + (v >> 10))) return false;
      if (wide.UnitAt(at++) != static_cast<char16_t>(0xDC00 + (v & 0x3FF))) return false;
    } else if (wide.UnitAt(at++) != static_cast<char16_t>(cp)) {
      return false;
    }
  }
  return at == wide.length_;
}

bool StringObject::EqualsIgnoringCase(std::string_view utf8) const noexcept {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto same = [&](std::string_view mine) {
    return std::equal(mine.begin(), mine.end(), utf8.begin(), utf8.end(),
                      [&](char a, char b) { return fold(a) == fold(b); });
  };
  if (!utf16_) return same(std::string_view(Bytes(), size_));
  return same(ToUtf8());
}

// --- Dates ---------------------------------------------------------------------------------------

std::string FormatDateUtc(double secondsSince2001) {
  if (!std::isfinite(secondsSince2001)) return "(invalid date)";
  // Rounds down rather than toward zero, so a moment half a second before 1970 belongs to the
  // second before it.
  const double unixSeconds = std::floor(secondsSince2001 + kSecondsFrom1970To2001);
  // Keeps the cast below and the calendar arithmetic far from overflow.
  if (std::fabs(unixSeconds) > 1e15) return "(invalid date)";
  const auto total = static_cast<std::int64_t>(unixSeconds);
  std::int64_t days = total / 86400;
  std::int64_t rest = total % 86400;
  // Division rounds toward zero, so times before 1970 are adjusted: a total of -1 gives day 0 and
  // rest -1, which become day -1 and 86399, that is 1969-12-31 23:59:59.
  if (rest < 0) rest += 86400, --days;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  // z counts days from 1 March of year 0, and an era is 400 years, or 146097 days. The subtraction
  // for negative z makes the division round down. For 1970-01-01, z is 719468, era 4 and doe
  // 135080.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far and then divides by 365. For 1970-01-01 that is
  // (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, which puts the leap day at the end of the year; five months from
  // March span 153 days. With doy 306, mp is 1532 / 153 = 10, so the day is 306 - 306 + 1 = 1 and
  // the month 10 - 9 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added one: 369 + 1600 +
  // 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld +0000",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

}  // namespace qv
