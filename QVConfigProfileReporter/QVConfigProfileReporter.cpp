#include "QVConfigProfileReporter/QVConfigProfileReporter.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "Common/AssertionAlerts.h"
#include "Common/ErrorValues.h"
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
  // "_items" is looked up plainly: a fixed dictionary whose items can take the error item is
  // changed no more than that. It is stored only when it is missing.
  const DictionaryObject* section = dictionary.AsDictionary();
  PlistValue items = section != nullptr ? section->Get("_items") : PlistValue();
  if (!items) {
    DictionaryObject* changeable = dictionary.AsMutableDictionary();
    if (changeable == nullptr)
      throw std::logic_error("the section to hold the error item cannot be changed");
    items = PlistValue::MutableArray();
    changeable->Set("_items", items);
  }
  ArrayObject* list = items.AsMutableArray();
  if (list == nullptr)
    throw std::logic_error("the section's \"_items\" cannot take the error item");
  const PlistValue item = PlistValue::MutableDictionary();
  item.AsMutableDictionary()->Set("_name",
                                  PlistValue::String(FormatObject("** Error ** %@", description)));
  list->Append(item);
}

// What a person reads in the section when the exchange failed: what happened, and what to do.
// Nothing when the report is whole: no error worth reporting, or a reply that came without an
// error record (the line in the log tells of that). A reply whose record holds an error is a
// report that may lack profiles, and says so with the record's description.
std::optional<std::string> ExchangeFailureText(const ErrorValue& error, ExchangeFailure kind,
                                               const PlistValue& reply,
                                               RequestDestination destination) {
  if (!IsReportableError(error)) return std::nullopt;
  const std::string text = DescribeExchangeError(error);
  const bool agent = destination == RequestDestination::User;
  if (reply) {
    if (kind == ExchangeFailure::ServiceError) return text;
    if (kind == ExchangeFailure::NoErrorRecord) return std::nullopt;
  }
  switch (kind) {
    case ExchangeFailure::NotReachable:
      if (agent)
        return "varnoc is not running or not reachable: this user's varnoc agent refused the "
               "request. Restart it (systemctl --user restart varnoc-agent.socket), or stop it "
               "to report through the daemon";
      return "varnoc is not running or not reachable: no daemon answers at its socket. Start it "
             "(systemctl enable --now varnoc-daemon.socket), or without systemd run "
             "\"varnoc daemon\" as root (the README, \"Without systemd\")";
    case ExchangeFailure::NoAnswer:
      if (agent)
        return "varnoc did not answer: this user's varnoc agent closed the connection without a "
               "reply. See its log (journalctl --user -u varnoc-agent.service) and restart it "
               "(systemctl --user restart varnoc-agent.socket)";
      return "varnoc did not answer: the daemon closed the connection without a reply. See its "
             "log (journalctl -u varnoc-daemon.service, or the system log) and restart it "
             "(systemctl restart varnoc-daemon.socket, or without systemd start \"varnoc "
             "daemon\" again as root)";
    case ExchangeFailure::UnreadableReply:
    case ExchangeFailure::NoErrorRecord:
      return "varnoc's reply could not be read (" + text +
             "). Install varnoc and qvreport from the same package version, and see varnoc's "
             "log for what it sent";
    case ExchangeFailure::NotSent:
      return "the request could not be sent to varnoc (" + text +
             "). See the error lines of this run in the system log";
    case ExchangeFailure::ServiceError: break;
  }
  return "varnoc answered with an error and no report: " + text;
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
    const platform::ServiceLookUp agent =
        platform::LookUpService(ManagementClientDomain() + ".agent");
    if (agent.status != platform::kServiceLookUpSuccess ||
        agent.port == platform::kNullServicePort) {
      destination = RequestDestination::Device;
      LogDebug("varnoc agent not registered. Sending request to daemon.");
    }

    // A bundle with no path at all cannot go into the request: the literal raises.
    const PlistValue request = PlistValue::Dictionary(
        {{kCommandKey, PlistValue::String("VorlixReport_Profiles")}, {kLocBundlePathKey, path}});

    ErrorValue error;
    ExchangeFailure kind = ExchangeFailure::ServiceError;
    const PlistValue reply = SendRequestToDestination(destination, request, &error, &kind);
    // Taken before the log line empties the slot.
    const std::optional<std::string> failure = ExchangeFailureText(error, kind, reply, destination);
    LogErrorWithError(&error, "Sending request to varnoc for system profile report");

    const PlistValue items = ArrayForKey(section, "_items");
    if (!items) AssertionFailed(kSourceFile, __LINE__);
    // Unlike the section's, the reply's items are no fault of ours when they are not an array:
    // there is then nothing to append, and nothing to report.
    const DictionaryObject* replyEntries = reply.AsDictionary();
    const PlistValue replyItems =
        replyEntries != nullptr ? replyEntries->Get("_items") : PlistValue();
    if (items && replyItems.AsArray() != nullptr) {
      ArrayObject* list = items.AsMutableArray();
      if (list == nullptr) throw std::logic_error("the section's \"_items\" cannot be changed");
      for (const PlistValue& item : *replyItems.AsArray()) list->Append(item);
    }
    // A failure never reads as a store without profiles.
    if (items && failure) AddErrorItem(section, *failure);
  } catch (const std::exception& e) {
    AddErrorItem(section, e.what());
  } catch (...) {
    AddErrorItem(section, "an exception of unknown type");
  }
  return section;
}

}  // namespace qv

// Ownership passes to the caller: nothing here keeps or deletes the object.
qv::QVReporter* QVConfigProfileReporterCreate(qv::platform::BundleRef bundle) {
  return new qv::QVConfigProfileReporter(std::move(bundle));
}
