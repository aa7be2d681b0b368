#include "QVConfigProfileReporter/QVConfigProfileReporter.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "Common/AssertionAlerts.h"
#include "Common/LogWriter.h"
#include "Common/ValueHelpers.h"
#include "Common/XPCUtil.h"
#include "ConfigProfiles/CPCommon/ConfigProfileUtil.h"
#include "platform/messaging/ServiceRegistry.h"
#include "platform/process/Settings.h"
#include "platform/values/ErrorValue.h"

namespace qv {
namespace {

constexpr const char* kSourceFile = "QVConfigProfileReporter/QVConfigProfileReporter";

// The handler's half: one error item at the end of the dictionary's items. Whatever fails in here
// is not caught: the dictionary is beyond repair, and the host is told.
void AddErrorItem(const PlistValue& dictionary, const std::string& description) {
  if (description.empty()) return;
  DictionaryObject* section = dictionary.AsMutableDictionary();
  if (section == nullptr) throw std::logic_error("the section to hold the error item cannot be changed");
  PlistValue items = section->Get("_items");
  if (!items) {
    items = PlistValue::MutableArray();
    section->Set("_items", items);
  }
  ArrayObject* list = items.AsMutableArray();
  if (list == nullptr) throw std::logic_error("the section's \"_items\" cannot take the error item");
  const PlistValue item = PlistValue::MutableDictionary();
  item.AsMutableDictionary()->Set("_name", PlistValue::String(FormatObject("** Error ** %@", description)));
  list->Append(item);
}

}  // namespace

PlistValue QVConfigProfileReporter::updateDictionary(const PlistValue& dictionary) {
  // Reading the preferences can assert (a value of the wrong kind) before the switches below are
  // set, while the host's main queue may already show alerts: what this call raises is judged by
  // the switches it leaves.
  const AssertionAlertHold judgedAtTheEnd;
  if (AdminPrefBool("EnableDebug")) {
    const bool beepOnError = AdminPrefBool("BeepOnError");
    SetDebugOptions(true, beepOnError);
  }
  SetLogComponent(PlistValue::String("QVR_Profiles"));

  // What the handler works on: the host's dictionary until the base class has made the section.
  PlistValue section = dictionary;
  try {
    section = QVReporter::updateDictionary(dictionary);

    const PlistValue path = bundlePath();
    const StringObject* pathText = path.AsString();
    if (pathText == nullptr || pathText->IsEmpty()) AssertionFailed(kSourceFile, __LINE__);

    RequestDestination destination = RequestDestination::User;
    const platform::ServiceLookUp agent = platform::LookUpService(ManagementClientDomain() + ".agent");
    if (agent.status != platform::kServiceLookUpSuccess || agent.port == platform::kNullServicePort) {
      destination = RequestDestination::Device;
      LogDebug("varnoc agent not registered. Sending request to daemon.");
    }

    // A bundle with no path at all cannot go into the request: the literal raises.
    const PlistValue request = PlistValue::Dictionary(
        {{"Command", PlistValue::String("VorlixReport_Profiles")}, {"LocBundlePath", path}});

    ErrorValue error;
    const PlistValue reply = SendRequestToDestination(destination, request, &error);
    LogErrorWithError(&error, "Sending request to varnoc for system profile report");

    const PlistValue items = ArrayForKey(section, "_items");
    if (!items) AssertionFailed(kSourceFile, __LINE__);
    const PlistValue replyItems = ArrayForKey(reply, "_items");
    if (items && replyItems) {
      ArrayObject* list = items.AsMutableArray();
      if (list == nullptr) throw std::logic_error("the section's \"_items\" cannot be changed");
      for (const PlistValue& item : *replyItems.AsArray()) list->Append(item);
    }
  } catch (const std::exception& e) {
    AddErrorItem(section, e.what());
  } catch (...) {
    AddErrorItem(section, "an exception of unknown type");
  }
  return section;
}

}  // namespace qv

qv::QVReporter* QVConfigProfileReporterCreate(qv::platform::BundleRef bundle) {
  return new qv::QVConfigProfileReporter(std::move(bundle));
}
