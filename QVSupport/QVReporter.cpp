#include "QVSupport/QVReporter.h"

#include <stdexcept>
#include <utility>

namespace qv {

QVReporter::QVReporter(platform::BundleRef bundle) noexcept : bundle_(std::move(bundle)) {}

QVReporter::~QVReporter() = default;

PlistValue QVReporter::updateDictionary(const PlistValue& section) {
  DictionaryObject* dictionary = section.AsMutableDictionary();
  if (dictionary == nullptr) {
    throw std::invalid_argument("the section handed to the reporter is not a mutable dictionary");
  }
  const PlistValue items = dictionary->Get("_items");
  if (!items.IsMutable() || !items.IsExactly(PlistKind::Array)) {
    // A fixed array (a section read from a file) keeps its items; anything else gives way to an
    // empty list, so that every reporter can append without testing.
    dictionary->Set("_items", items.IsExactly(PlistKind::Array) ? items.MutableCopy()
                                                                : PlistValue::MutableArray());
  }
  return section;
}

PlistValue QVReporter::bundlePath() const {
  return bundle_ != nullptr ? PlistValue::String(bundle_->Path()) : PlistValue();
}

}  // namespace qv
