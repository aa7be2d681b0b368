#pragma once
// The host's reporter interface: the base class every reporter plug-in derives from.
//
// The host loads a plug-in bundle (ReporterBundles.h), asks the bundle's factory for a reporter
// and calls updateDictionary with a section dictionary, on a thread of its own choosing; a
// reporter is called from one thread at a time. The reporter returns the dictionary the host is
// to show for its section.
//
// The base class lives in libQVSupport.so, which the host and every plug-in link; the plug-in
// overrides updateDictionary and calls the base's first.

#include <memory>

#include "platform/process/Bundles.h"
#include "platform/values/PlistValue.h"

namespace qv {

class QVReporter {
 public:
  // `bundle` is the plug-in bundle the reporter was loaded from; null for a reporter that was not
  // loaded from one.
  explicit QVReporter(platform::BundleRef bundle) noexcept;
  virtual ~QVReporter();
  QVReporter(const QVReporter&) = delete;
  QVReporter& operator=(const QVReporter&) = delete;

  // Fills the section. The base makes sure the section's "_items" holds a mutable array (a new
  // empty one when the entry is missing or not an array, a mutable copy of a fixed one, the
  // entry itself when it already is one) and returns the section. The section is the host's
  // mutable dictionary; it is changed in place and comes back as itself. Anything else throws
  // std::invalid_argument.
  virtual PlistValue updateDictionary(const PlistValue& section);

  // The reporter's bundle, as given when it was made.
  const platform::BundleRef& bundle() const noexcept { return bundle_; }
  // The bundle folder's path as a string; nothing when the reporter has no bundle.
  PlistValue bundlePath() const;

 private:
  platform::BundleRef bundle_;
};

// What a plug-in exports under the name its Info.plist gives in "QVReporterFactory": makes a new
// reporter for the bundle, owned by the caller (deleted through the virtual destructor), or null.
// It may throw; the host reports that as the bundle failing to load.
using QVReporterFactory = QVReporter* (*)(platform::BundleRef bundle);

}  // namespace qv
