#pragma once
// A double of libQVSupport's QVReporter for reporter tests: linked in place of the real library,
// it gives the same class whose base updateDictionary a test steers. Process-wide settings, any
// thread; Reset() before each test.
//
// By default the base behaves as the real one (makes sure "_items" holds a mutable array). A test
// can make it raise instead, give the section a copy of prepared items, or leave the section
// without "_items".

#include <optional>
#include <string>

#include "QVSupport/QVReporter.h"
#include "platform/values/PlistValue.h"

namespace qv::testing {

struct ReporterBaseBehaviour {
  // When set, the base call raises std::runtime_error with this description (which may be empty)
  // and changes nothing.
  std::optional<std::string> raise;
  // When true, the base call raises a value of no exception class (an int) and changes nothing.
  bool raiseNonException = false;
  // When set, "_items" becomes a new mutable array with these elements (an array).
  PlistValue prefillItems;
  // When true, the base removes "_items" from the section.
  bool removeItems = false;
};

void SetReporterBaseBehaviour(ReporterBaseBehaviour behaviour);
// Shorthands for the three ways.
inline void SetReporterBaseRaises(std::string description) {
  ReporterBaseBehaviour behaviour;
  behaviour.raise = std::move(description);
  SetReporterBaseBehaviour(std::move(behaviour));
}
inline void SetReporterBasePrefills(PlistValue items) {
  ReporterBaseBehaviour behaviour;
  behaviour.prefillItems = std::move(items);
  SetReporterBaseBehaviour(std::move(behaviour));
}
inline void SetReporterBaseRemovesItems() {
  ReporterBaseBehaviour behaviour;
  behaviour.removeItems = true;
  SetReporterBaseBehaviour(std::move(behaviour));
}
// The default behaviour, and the call count back to 0.
void ResetReporterBase();
// How many times the base updateDictionary was called since the last reset.
int ReporterBaseCalls();

}  // namespace qv::testing
