#pragma once
// Requests to the device-management client service: where a request goes, the one synchronous
// exchange that carries it, the decoding of the reply's error record, and the diagnostics for a
// request that cannot be sent.
//
// A request is a non-empty dictionary of PlistValues, sent as the message itself: "Command" names
// the command (or, when "_XPCUtilInternal" is true, "_XPCUtilCommand" does), every other entry is
// an argument. The reply message is a dictionary whose "XPCUtilReply" entry holds the reply
// dictionary; its "__Error__" entry, when present, is the error record ("domain", "code",
// "userInfo").

#include <string>
#include <string_view>

#include "platform/messaging/Message.h"
#include "platform/values/ErrorValue.h"
#include "platform/values/PlistValue.h"

namespace qv {

// Where a request goes: the calling user's agent, or the device's daemon.
enum class RequestDestination : int { User = 1, Device = 2 };

// Which half of the service an exchange talks to; it only labels the debug line.
enum class ServiceScope : int { System = 0, User = 1 };

// The keys of requests and replies; every reader and writer of them names them here.
inline constexpr std::string_view kCommandKey = "Command";
inline constexpr std::string_view kLocBundlePathKey = "LocBundlePath";
inline constexpr std::string_view kXPCUtilInternalKey = "_XPCUtilInternal";
inline constexpr std::string_view kXPCUtilCommandKey = "_XPCUtilCommand";
inline constexpr std::string_view kXPCUtilReplyKey = "XPCUtilReply";
inline constexpr std::string_view kReplyErrorKey = "__Error__";

// The command a request names, as it stands (not converted, no kind test): its "_XPCUtilCommand"
// when BoolForKey(request, "_XPCUtilInternal") is true, else its "Command"; nothing when the
// request is not a dictionary or has no such entry. `internal` (when given) tells which was read.
PlistValue RequestCommand(const PlistValue& request, bool* internal = nullptr);

// What went wrong in an exchange (XPC_SendMessageSync), for a caller that tells a person; set by
// the exchange where it made or took its error.
enum class ExchangeFailure {
  NotReachable,     // "XPC message went invalid": no live listener, refused, or not trusted
  NoAnswer,         // "XPC message interrupted": the service went away before replying
  UnreadableReply,  // no reply object or no nested reply, an unexpected kind, "<XPC Error: ...>"
  NoErrorRecord,    // "No error information in XPC reply"
  NotSent,          // no queue, no connection, or a request with no message form
  ServiceError,     // the error record of the service's reply
};

// Sends `request` to the agent (`User`, scope User, ManagementClientDomain() + ".agent") or the
// daemon (`Device`, scope System, ManagementClientDomain() + ".daemon") through one
// XPC_SendMessageSync, and passes its error on to `errorSlot` first-error-wins (PassOutError),
// and its kind to `failure` as XPC_SendMessageSync does. Returns the reply dictionary, or nothing;
// both a reply and an error can come back.
PlistValue SendRequestToDestination(RequestDestination destination, const PlistValue& request,
                                    ErrorValue* errorSlot, ExchangeFailure* failure = nullptr);

// The error record of a reply dictionary (nothing is taken as a reply without one): an error
// with the record's "domain" ("Unknown" when missing or empty), "code" (0 when not a number) and
// "userInfo" (none when not a dictionary). No error when the reply has no record, or the record
// is not a dictionary or has no entries. A record or code of the wrong kind is reported as a
// failed assertion by the typed getters.
ErrorValue ErrorFromReply(const PlistValue& reply);

// One request-and-reply exchange with the service `serviceName`, on a private queue and
// connection made for the call and torn down before it returns. Blocks the calling thread until
// the outcome is known; no time-out of its own. Returns the reply dictionary (the reply message's
// "XPCUtilReply" entry, when that is a dictionary), or nothing; the exchange's error, if any, is
// passed to `errorSlot` with PassOutError, and what kind of failure it is to `failure` (when
// given; untouched when the exchange had no error, whatever the slot held). An empty or absent
// request reports a failed assertion and returns nothing, with no error and no connection made.
// Errors (all "InternalError", code 1, unless taken from the reply's error record):
//   "XPC_SendMessageSync: Unable to create message queue"
//   "XPC_SendMessageSync: Unable to create connection to: <service>"
//   "XPC_SendMessageSync: Unable to create XPC message" (after CheckSerializable's lines)
//   "No XPC reply object received", "No nested XPC reply object found",
//   "No error information in XPC reply" (a reply dictionary without an error record, or an
//   "XPCUtilReply" that is not a dictionary or has no property-list form),
//   "XPC message interrupted", "XPC message went invalid", "<XPC Error: <description>>",
//   "Unexpected type for XPC reply: <ReplyTypeName>".
// With debug on, first writes "Sending XPC command [(internal) ]'<command>' to: <service>
// (system|user)". Connection trouble that the call did not cause itself is logged by the
// connection's event handler.
PlistValue XPC_SendMessageSync(ServiceScope scope, std::string_view serviceName,
                               const PlistValue& request, ErrorValue* errorSlot,
                               ExchangeFailure* failure = nullptr);

// What an error that XPC_SendMessageSync passed out says, for a caller that tells a person: the
// message of an internal error (the exchange's own, or one the service sent in its reply's
// record), else the error's NSLocalizedDescription, else its standard description. Must not be
// called on no error.
std::string DescribeExchangeError(const ErrorValue& error);

// The name of a reply object's kind in "Unexpected type for XPC reply: %@": "<NULL>" for
// nothing, "Connection", "Null object", "Bool", "Int64", "UInt64", "Double", "Date", "Data",
// "String", "UUID", "FD", "SHMEM", "Array", and "<Unknown>" for any other kind.
std::string_view ReplyTypeName(const platform::Message& reply);

// Writes one error line "Object of class '<kind name>' cannot be serialized to XPC. KeyPath:
// <path>" for every value under `value` that no message can carry, in walk order (dictionaries
// in their order, arrays by index); `keyPath` names `value` itself ("root" for a request).
// Entries get "<path>:<key>", elements "<path>:[<index>]". Changes nothing.
void CheckSerializable(const PlistValue& value, const PlistValue& keyPath);

}  // namespace qv
