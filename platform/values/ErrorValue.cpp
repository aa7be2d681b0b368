#include "platform/values/ErrorValue.h"

namespace qv {

ErrorValue ErrorValue::Make(std::string_view domain, std::int64_t code,
                            const PlistValue& userInfo) {
  // The error keeps a frozen copy, so a caller that goes on changing its mutable dictionary (or a
  // mutable one inside it) cannot change an error that other threads may already be reading.
  PlistValue info;
  if (const DictionaryObject* dict = userInfo.AsDictionary(); dict != nullptr && !dict->IsEmpty())
    info = userInfo.FrozenCopy();
  return ErrorValue(PlistValue(new ErrorObject(domain, code, std::move(info))));
}

ErrorValue ErrorValue::FromValue(const PlistValue& value) noexcept {
  if (!value.IsExactly(PlistKind::Error)) return ErrorValue();
  return ErrorValue(value);
}

}  // namespace qv
