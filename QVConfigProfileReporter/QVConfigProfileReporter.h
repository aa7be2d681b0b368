#pragma once
// The profiles reporter: fills the host's section that lists the configuration profiles
// installed on the device and for the user.
//
// It reads no profiles itself. Each updateDictionary call asks the device-management client
// service for its ready-made profiles report (the calling user's agent when one is registered,
// else the device's daemon), blocking the calling thread until the service answers, and appends
// the report's items to the section's "_items". Every exception from the base class's call on is
// caught and shown as one error item in the section; the call itself then returns normally.
//
// The reporter keeps no state between calls; each call sets the process-wide debug switches
// (when the "EnableDebug" administrative preference is on) and the log component "QVR_Profiles".

#include "QVSupport/QVReporter.h"
#include "platform/values/PlistValue.h"

namespace qv {

class QVConfigProfileReporter final : public QVReporter {
 public:
  using QVReporter::QVReporter;

  // `dictionary` is the host's section dictionary. Returns the section the base class made, with
  // the service's items appended. When the exchange failed, one error item "** Error ** <what
  // happened and what to do>" follows them (and is the only item when no reply came), so that a
  // failure never reads as a store without profiles; a reply whose error record holds an error
  // adds an error item with the record's description after its items. After an exception from the
  // base class or later, returns the dictionary held then (the host's own when the base raised)
  // with an item "_name" = "** Error ** <description>" added, unless the description is empty.
  PlistValue updateDictionary(const PlistValue& dictionary) override;
};

}  // namespace qv

// The factory the bundle's Info.plist names, the plug-in's one exported symbol.
extern "C" qv::QVReporter* QVConfigProfileReporterCreate(qv::platform::BundleRef bundle);
