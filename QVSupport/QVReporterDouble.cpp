#include "QVSupport/QVReporterDouble.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace qv {
namespace {

struct DoubleState {
  std::mutex mutex;
  testing::ReporterBaseBehaviour behaviour;
  int calls = 0;
};

// Allocated once and never deleted, so a reporter that still runs during static destruction finds
// a live mutex.
DoubleState& State() {
  static auto* const state = new DoubleState;
  return *state;
}

}  // namespace

namespace testing {

// Replaces the whole behaviour, so an earlier raise or prefill does not linger; the call count is
// left alone.
void SetReporterBaseBehaviour(ReporterBaseBehaviour behaviour) {
  std::lock_guard lock(State().mutex);
  State().behaviour = std::move(behaviour);
}

void ResetReporterBase() {
  std::lock_guard lock(State().mutex);
  State().behaviour = ReporterBaseBehaviour();
  State().calls = 0;
}

int ReporterBaseCalls() {
  std::lock_guard lock(State().mutex);
  return State().calls;
}

}  // namespace testing

QVReporter::QVReporter(platform::BundleRef bundle) noexcept : bundle_(std::move(bundle)) {}

QVReporter::~QVReporter() = default;

PlistValue QVReporter::updateDictionary(const PlistValue& section) {
  testing::ReporterBaseBehaviour behaviour;
  {
    std::lock_guard lock(State().mutex);
    ++State().calls;
    behaviour = State().behaviour;
  }
  if (behaviour.raise) throw std::runtime_error(*behaviour.raise);
  if (behaviour.raiseNonException) throw 42;
  DictionaryObject* dictionary = section.AsMutableDictionary();
  if (dictionary == nullptr) throw std::invalid_argument("the section is not a mutable dictionary");
  if (behaviour.removeItems) {
    dictionary->Remove("_items");
  } else if (behaviour.prefillItems) {
    dictionary->Set("_items", behaviour.prefillItems.MutableCopy());
  } else if (!dictionary->Get("_items").AsMutableArray()) {
    dictionary->Set("_items", PlistValue::MutableArray());
  }
  return section;
}

PlistValue QVReporter::bundlePath() const {
  return bundle_ != nullptr ? PlistValue::String(bundle_->Path()) : PlistValue();
}

}  // namespace qv
