// A plug-in for the bundle-loading tests: three factories, one that works, one that makes no
// reporter, one that raises.

#include <stdexcept>

#include "QVSupport/QVReporter.h"

namespace {

class TestReporter final : public qv::QVReporter {
 public:
  using QVReporter::QVReporter;
  qv::PlistValue updateDictionary(const qv::PlistValue& section) override {
    const qv::PlistValue filled = QVReporter::updateDictionary(section);
    filled.AsDictionary()->Get("_items").AsMutableArray()->Append(
        qv::PlistValue::Dictionary({{"_name", qv::PlistValue::String("from the test plug-in")}}));
    return filled;
  }
};

}  // namespace

extern "C" qv::QVReporter* TestReporterCreate(qv::platform::BundleRef bundle) {
  return new TestReporter(std::move(bundle));
}

extern "C" qv::QVReporter* TestReporterCreateNothing(qv::platform::BundleRef) { return nullptr; }

extern "C" qv::QVReporter* TestReporterCreateRaising(qv::platform::BundleRef) {
  throw std::runtime_error("no reporter today");
}
