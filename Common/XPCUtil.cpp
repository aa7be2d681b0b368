#include "Common/XPCUtil.h"

#include <atomic>
#include <memory>
#include <string>

#include "Common/AssertionAlerts.h"
#include "Common/CFUtil.h"
#include "Common/ErrorValues.h"
#include "Common/LogWriter.h"
#include "Common/ValueHelpers.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/messaging/Messaging.h"
#include "platform/process/Settings.h"

namespace qv {

using platform::Message;
using platform::MessageError;
using platform::MessageKind;

PlistValue SendRequestToDestination(RequestDestination destination, const PlistValue& request,
                                    ErrorValue* errorSlot, ExchangeFailure* failure) {
  ServiceScope scope;
  std::string serviceName = ManagementClientDomain();
  switch (destination) {
    case RequestDestination::User:
      scope = ServiceScope::User;
      serviceName.append(".agent");
      break;
    case RequestDestination::Device:
      scope = ServiceScope::System;
      serviceName.append(".daemon");
      break;
    default:
      // No caller passes anything else; a stray value must not pick a service by accident.
      AssertionFailed("Common/XPCUtil", __LINE__);
      return PlistValue();
  }
  ErrorValue localError;
  PlistValue reply = XPC_SendMessageSync(scope, serviceName, request, &localError, failure);
  PassOutError(localError, errorSlot);
  return reply;
}

// A missing or empty record means no error. Otherwise gaps are filled in: a record holding just a
// code of 5 becomes domain "Unknown", code 5, with no user info.
ErrorValue ErrorFromReply(const PlistValue& reply) {
  const PlistValue record = DictionaryForKey(reply, kReplyErrorKey);
  if (!record || record.AsDictionary()->IsEmpty()) return ErrorValue();

  std::string domain;
  // The pointer stays valid because the record still holds the string. A domain of another kind is
  // passed over silently, whereas a wrong kind under "code" or "userInfo" is reported by its
  // getter.
  if (const StringObject* given = record.AsDictionary()->Get("domain").AsString())
    domain = given->ToUtf8();
  if (domain.empty()) domain = "Unknown";
  const std::int64_t code = IntegerForKey(record, "code");
  const PlistValue userInfo = DictionaryForKey(record, "userInfo");
  return ErrorValue::Make(domain, code, userInfo);
}

PlistValue RequestCommand(const PlistValue& request, bool* internal) {
  const bool isInternal = BoolForKey(request, kXPCUtilInternalKey);
  if (internal != nullptr) *internal = isInternal;
  const DictionaryObject* entries = request.AsDictionary();
  if (entries == nullptr) return PlistValue();
  return entries->Get(isInternal ? kXPCUtilCommandKey : kCommandKey);
}

std::string DescribeExchangeError(const ErrorValue& error) {
  const DictionaryObject* info = error.UserInfo().AsDictionary();
  const auto text = [info](std::string_view key) {
    const StringObject* given = info != nullptr ? info->Get(key).AsString() : nullptr;
    return given != nullptr ? given->ToUtf8() : std::string();
  };
  if (error.Domain() == kInternalErrorDomain && error.Code() == 1 &&
      BoolForKey(error.UserInfo(), kIsInternalErrorKey))
    return text(kInternalErrorMsgKey);
  std::string description = text(NSLocalizedDescriptionKey);
  if (description.empty()) description = error.Description();
  return description;
}

// The names are literals, so the returned view never dangles. An empty Message differs from one
// that carries a null object, and dictionaries and errors, which ClassifyReply handles before
// asking for a name, would read as "<Unknown>".
std::string_view ReplyTypeName(const Message& reply) {
  if (!reply) return "<NULL>";
  switch (reply.kind()) {
    case MessageKind::Connection: return "Connection";
    case MessageKind::Null: return "Null object";
    case MessageKind::Bool: return "Bool";
    case MessageKind::Int64: return "Int64";
    case MessageKind::UInt64: return "UInt64";
    case MessageKind::Double: return "Double";
    case MessageKind::Date: return "Date";
    case MessageKind::Data: return "Data";
    case MessageKind::String: return "String";
    case MessageKind::UUID: return "UUID";
    case MessageKind::FileDescriptor: return "FD";
    case MessageKind::SharedMemory: return "SHMEM";
    case MessageKind::Array: return "Array";
    default: return "<Unknown>";
  }
}

namespace {

void LogCommandBeingSent(ServiceScope scope, std::string_view serviceName,
                         const PlistValue& request) {
  bool internal = false;
  const PlistValue command = RequestCommand(request, &internal);
  LogDebug("Sending XPC command %@'%@' to: %s (%@)", internal ? "(internal) " : "", command,
           serviceName, scope == ServiceScope::System ? "system" : "user");
}

// Runs on the exchange's queue, possibly after the call has returned; it holds its own share of
// the finished flag, so the flag lives as long as the handler does.
platform::MessageEventHandler MakeEventHandler(std::shared_ptr<const std::atomic<bool>> finished) {
  return [finished = std::move(finished)](const Message& event) {
    if (!event.Is(MessageKind::Error)) return;
    switch (event.ErrorCode()) {
      case MessageError::Invalid:
        // The call's own cancel comes after the flag is set and stays silent.
        if (!finished->load(std::memory_order_acquire))
          LogError("XPC_SendMessageSync: Connection is invalid");
        break;
      case MessageError::Interrupted:
        LogError("XPC_SendMessageSync: Connection was interrupted");
        break;
      default: LogError("XPC_SendMessageSync: Unexpected connection event"); break;
    }
  };
}

// Steps 9 and 10 of the exchange: what the reply object amounts to, and what kind of failure.
ErrorValue ClassifyReply(const Message& reply, PlistValue& replyDictionary,
                         ExchangeFailure& failure) {
  failure = ExchangeFailure::UnreadableReply;
  if (!reply) return MakeInternalError("No XPC reply object received");
  switch (reply.kind()) {
    case MessageKind::Dictionary: {
      const Message nested = reply.Get(kXPCUtilReplyKey);
      if (!nested) return MakeInternalError("No nested XPC reply object found");
      PlistValue converted = platform::PlistFromMessage(nested);
      if (!converted) {
        LogError("Unable to create CF object from XPC object");
      } else if (!IsDictionary(converted)) {
        LogError("Expected CFDictionary from XPC object but got: %@", converted.KindName());
      } else {
        replyDictionary = std::move(converted);
      }
      ErrorValue recorded = ErrorFromReply(replyDictionary);
      if (recorded) {
        failure = ExchangeFailure::ServiceError;
        return recorded;
      }
      failure = ExchangeFailure::NoErrorRecord;
      return MakeInternalError("No error information in XPC reply");
    }
    case MessageKind::Error:
      switch (reply.ErrorCode()) {
        case MessageError::Interrupted:
          failure = ExchangeFailure::NoAnswer;
          return MakeInternalError("XPC message interrupted");
        case MessageError::Invalid:
          failure = ExchangeFailure::NotReachable;
          return MakeInternalError("XPC message went invalid");
        default: {
          const Message description = reply.Get(platform::kMessageErrorDescriptionKey);
          const std::string text = FormatObject(
              "<XPC Error: %s>", description.Is(MessageKind::String) ? description.Text()
                                                                     : std::string_view("<NULL>"));
          return MakeInternalError(text);
        }
      }
    default:
      return MakeInternalErrorFormat("Unexpected type for XPC reply: %@", ReplyTypeName(reply));
  }
}

}  // namespace

PlistValue XPC_SendMessageSync(ServiceScope scope, std::string_view serviceName,
                               const PlistValue& request, ErrorValue* errorSlot,
                               ExchangeFailure* failure) {
  // The command is looked up and described only when the line will be written.
  if (IsDebugEnabled()) LogCommandBeingSent(scope, serviceName, request);

  auto finished = std::make_shared<std::atomic<bool>>(false);

  const DictionaryObject* entries = request.AsDictionary();
  if (entries == nullptr || entries->IsEmpty()) {
    AssertionFailed("Common/XPCUtil", __LINE__);
    return PlistValue();
  }

  ErrorValue error;
  ExchangeFailure kind = ExchangeFailure::NotSent;
  PlistValue replyDictionary;
  Message message;
  Message reply;
  std::shared_ptr<platform::MessageConnection> connection;
  std::shared_ptr<platform::SerialQueue> queue =
      platform::SerialQueue::Create("XPC_SendMessageSync");
  if (!queue) {
    error = MakeInternalError("XPC_SendMessageSync: Unable to create message queue");
  } else if (connection = platform::CreateServiceConnection(serviceName, queue, 0); !connection) {
    error = MakeInternalErrorFormat("XPC_SendMessageSync: Unable to create connection to: %s",
                                    serviceName);
  } else {
    connection->SetEventHandler(MakeEventHandler(finished));
    connection->Resume();
    message = platform::MessageFromPlist(request);
    if (!message) {
      CheckSerializable(request, PlistValue::String("root"));
      error = MakeInternalError("XPC_SendMessageSync: Unable to create XPC message");
    } else {
      reply = connection->SendWithReplySync(message);
      error = ClassifyReply(reply, replyDictionary, kind);
    }
  }

  finished->store(true, std::memory_order_release);
  if (error) {
    PassOutError(error, errorSlot);
    if (failure != nullptr) *failure = kind;
  }

  reply = Message();
  message = Message();
  if (connection) {
    connection->Cancel();
    connection.reset();
  }
  queue.reset();
  finished.reset();
  return replyDictionary;
}

// Walks the value depth first and logs each leaf that cannot be sent, without stopping at the
// first. The path grows on the way down: from "root", a bad first element of the array under
// "Items" is logged as "root:Items:[0]".
void CheckSerializable(const PlistValue& value, const PlistValue& keyPath) {
  if (const DictionaryObject* dictionary = value.AsDictionary()) {
    for (const DictionaryObject::Item& item : dictionary->Items())
      CheckSerializable(item.value, PlistValue::String(FormatObject("%@:%@", keyPath, item.key)));
    return;
  }
  if (const ArrayObject* array = value.AsArray()) {
    for (std::size_t i = 0; i < array->Count(); ++i) {
      const std::string index = LocalizedInteger(static_cast<std::int64_t>(i));
      CheckSerializable(array->At(i), PlistValue::String(FormatObject("%@:[%@]", keyPath, index)));
    }
    return;
  }
  for (const PlistKind leaf : {PlistKind::String, PlistKind::Number, PlistKind::Data,
                               PlistKind::Date, PlistKind::Null, PlistKind::URL}) {
    // The kind-of test also lets through related forms, such as a boolean as a number; UUID below
    // is matched by its exact kind instead.
    if (value.IsKindOf(leaf)) return;
  }
  if (value.IsExactly(PlistKind::UUID)) return;
  // An opaque object names its own class; every other kind goes by its kind's name.
  const OpaqueObject* opaque = value.AsOpaque();
  const std::string_view className = opaque != nullptr ? opaque->ClassName() : value.KindName();
  LogError("Object of class '%@' cannot be serialized to XPC. KeyPath: %@", className, keyPath);
}

}  // namespace qv
