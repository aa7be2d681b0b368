#include "Common/CFUtil.h"

#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "Common/AssertionAlerts.h"

namespace qv {

namespace {
constexpr const char* kSourceFile = "Common/CFUtil";

// The seven words that read as true, in the order they are tried.
constexpr std::string_view kTrueWords[] = {"YES", "Y", "ON", "ENABLED", "ENABLE", "1", "TRUE"};

// Made on first use, kept for the life of the process (never destroyed, so a thread that coerces
// while the process exits still finds it).
const PlistValue& SharedZero() {
  static const PlistValue& zero = *new PlistValue(MakeInt32Number(0));
  return zero;
}
}  // namespace

bool IsString(const PlistValue& value) noexcept { return value.IsExactly(PlistKind::String); }
bool IsNumber(const PlistValue& value) noexcept { return value.IsExactly(PlistKind::Number); }
bool IsDictionary(const PlistValue& value) noexcept {
  return value.IsExactly(PlistKind::Dictionary);
}

PlistValue CheckedTypeRef(const PlistValue& value, PlistKind wanted) {
  if (!value) return {};
  if (value.IsExactly(wanted)) return value;
  const PlistValue wantedName = PlistValue::String(PlistValue::KindName(wanted));
  const PlistValue gotName = PlistValue::String(value.KindName());
  Utf8View wantedText(wantedName);
  Utf8View gotText(gotName);
  AssertionFailedFormat("Data is of unexpected type.  Wanted: %s  Got: %s", wantedText.Text(),
                        gotText.Text());
  return {};
}

bool CoerceBool(const PlistValue& value) {
  if (!value) return false;
  // The two shared booleans are the only values of their kind; asking the kind spares the
  // reference counting of fetching them, on a path every preference look-up takes.
  if (const std::optional<bool> boolean = value.BoolValue()) return *boolean;
  if (IsString(value)) {
    const StringObject* s = value.AsString();
    for (std::string_view word : kTrueWords)
      if (s->EqualsIgnoringCase(word)) return true;
    return false;
  }
  if (IsNumber(value)) return PlistValue::CompareNumbers(value, SharedZero()) != 0;
  const PlistValue boolean = CheckedTypeRef(value, PlistKind::Boolean);
  return boolean && *boolean.BoolValue();
}

PlistValue MakeInt32Number(std::int32_t n) {
  try {
    return PlistValue::Int32(n);
  } catch (const std::bad_alloc&) {
    AssertionFailed(kSourceFile, __LINE__);
    return {};
  }
}

const char* Utf8View::Text() {
  if (utf8Text_ != nullptr) return utf8Text_;
  ownsText_ = false;
  const StringObject* string = sourceString_.AsString();
  if (string != nullptr) {
    if (const char* own = string->Utf8Storage()) {
      utf8Text_ = const_cast<char*>(own);
      return utf8Text_;
    }
    const std::size_t size = string->MaxUtf8Size() + 1;
    utf8Text_ = static_cast<char*>(std::malloc(size));
    ownsText_ = utf8Text_ != nullptr;
    if (utf8Text_ != nullptr && string->CopyUtf8(utf8Text_, size)) return utf8Text_;
    AssertionFailed(kSourceFile, __LINE__);  // the conversion did not succeed
    std::free(utf8Text_);
    utf8Text_ = nullptr;
    ownsText_ = false;
  }
  AssertionFailed(kSourceFile, __LINE__);  // the view has no text
  return nullptr;
}

Utf8View::~Utf8View() {
  if (ownsText_ && utf8Text_ != nullptr) std::free(utf8Text_);
}

}  // namespace qv
