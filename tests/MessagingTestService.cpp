// A service for the integration tests and benchmarks that answers every request in one fixed
// way, well-formed or not:
//
//   qv_test_service NAME system|user MODE [quiet]
//
// It listens at NAME's socket path in that namespace (or on the socket handed over at start,
// when LISTEN_FDS is set), writes "ready" and a newline to standard output, and serves until it
// is killed. For each request it writes "received" and a newline. MODE:
//   items        reply {"XPCUtilReply": {"_items": [{"_name": "Profile A"}]}}
//   items-error  the same, with "__Error__" {"domain": "org.example.Error", "code": 3,
//                "userInfo": {"NSLocalizedDescription": "The report failed"}}
//   echo         reply {"XPCUtilReply": {"request": <the request>, "uid": <the sender's uid>}}
//   mirror       reply with the request itself
//   items-N      reply {"XPCUtilReply": {"_items": [N dictionaries of 8 entries]}}
//   odd-values   reply {"XPCUtilReply": {"_items": [one item holding every value that some
//                report format has no plain form for], "__Error__": success}}
//   array        reply {"XPCUtilReply": [1, 2]}
//   no-envelope  reply {"Other": "x"}
//   bool         reply true (not a dictionary)
//   close        close the connection without replying
//   hang         never reply
//   garbage      reply with a frame of an unknown version
//   half-frame   send the first half of a reply frame, then close
// Exits 2 on bad arguments, 1 when it cannot listen.

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/messaging/FrameIO.h"
#include "platform/messaging/Message.h"
#include "platform/messaging/ServiceListener.h"
#include "platform/messaging/WireFormat.h"
#include "tests/ProfileItems.h"

using namespace qv::platform;

namespace {

Message Dict(std::initializer_list<std::pair<const char*, Message>> entries) {
  Message d = Message::Dictionary();
  for (const auto& [key, value] : entries) d.Set(key, value);
  return d;
}

// The items as a service that keeps its answers as property lists sends them.
Message Items(std::size_t count) { return MessageFromPlist(qv::testing::ProfileItems(count)); }

Message Envelope(Message nested) { return Dict({{"XPCUtilReply", std::move(nested)}}); }

// Replies with raw bytes on the message's connection: a frame no peer should accept.
void ReplyRaw(const ReceivedMessage& message, bool half) {
  std::vector<std::uint8_t> frame;
  std::vector<int> fds;
  static_cast<void>(wire::EncodeFrame(
      Envelope(Dict({{"a", Message::String("a reply long enough to cut")}})), 1, 1, frame, fds));
  if (half) {
    frame.resize(frame.size() / 2);
  } else {
    frame[4] = 99;
  }
  message.ReplyRawForTesting(frame);
  message.Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "quiet") == 0)) {
    std::fprintf(stderr, "usage: qv_test_service NAME system|user MODE [quiet]\n");
    return 2;
  }
  const bool quiet = argc == 5;
  const std::string name = argv[1];
  const std::string mode = argv[3];
  const ServiceNamespace where =
      std::strcmp(argv[2], "user") == 0 ? ServiceNamespace::User : ServiceNamespace::System;

  Message fixed;
  if (mode == "items") {
    fixed = Envelope(Dict({{"_items", Items(1)}}));
  } else if (mode == "items-error") {
    Message record = Dict(
        {{"domain", Message::String("org.example.Error")},
         {"code", Message::Int64(3)},
         {"userInfo", Dict({{"NSLocalizedDescription", Message::String("The report failed")}})}});
    fixed = Envelope(Dict({{"_items", Items(1)}, {"__Error__", record}}));
  } else if (mode.rfind("items-", 0) == 0) {
    fixed = Envelope(Dict({{"_items", Items(std::strtoul(mode.c_str() + 6, nullptr, 10))}}));
  } else if (mode == "odd-values") {
    const std::array<std::uint8_t, 16> id{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    Message success =
        Dict({{"domain", Message::String("NSCocoaErrorDomain")}, {"code", Message::Int64(0)}});
    Message item = Dict({{"_name", Message::String("Odd values")},
                         {"NaN date", Message::Date(std::nan(""))},
                         {"Infinite date", Message::Date(-HUGE_VAL)},
                         {"Far date", Message::Date(1e15)},
                         {"Id", Message::Uuid(id)},
                         {"Link", Message::Url("https://example.com/a?b=1")},
                         {"Nothing", Message::Null()},
                         {"Not a number", Message::Double(std::nan(""))},
                         {"Infinity", Message::Double(HUGE_VAL)},
                         {"Bell", Message::String("a\x07"
                                                  "b\xef\xbf\xbf")},
                         {"Key\x01", Message::String("x")}});
    Message items = Message::Array();
    items.Append(std::move(item));
    fixed = Envelope(Dict({{"_items", items}, {"__Error__", success}}));
  } else if (mode == "array") {
    Message list = Message::Array();
    list.Append(Message::Int64(1));
    list.Append(Message::Int64(2));
    fixed = Envelope(list);
  } else if (mode == "no-envelope") {
    fixed = Dict({{"Other", Message::String("x")}});
  } else if (mode == "bool") {
    fixed = Message::Bool(true);
  } else if (mode != "echo" && mode != "mirror" && mode != "close" && mode != "hang" &&
             mode != "garbage" && mode != "half-frame") {
    std::fprintf(stderr, "qv_test_service: unknown mode %s\n", mode.c_str());
    return 2;
  }

  qv::Expected<std::unique_ptr<ServiceListener>> serving =
      std::getenv("LISTEN_FDS") != nullptr ? ServiceListener::FromActivation(name)
                                           : ServiceListener::Listen(name, where);
  if (!serving) {
    std::fprintf(stderr, "qv_test_service: %s\n", serving.error().c_str());
    return 1;
  }
  std::unique_ptr<ServiceListener> listener = *std::move(serving);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<ReceivedMessage> unanswered;  // "hang" keeps them, so the connections stay open
  listener->Run([&](ReceivedMessage message) {
    if (!quiet) {
      std::printf("received\n");
      std::fflush(stdout);
    }
    if (fixed) {
      (void)message.Reply(fixed);
    } else if (mode == "echo") {
      (void)message.Reply(Envelope(
          Dict({{"request", message.Body()}, {"uid", Message::UInt64(message.Peer().uid)}})));
    } else if (mode == "mirror") {
      (void)message.Reply(message.Body());
    } else if (mode == "close") {
      message.Disconnect();
    } else if (mode == "hang") {
      unanswered.push_back(std::move(message));
    } else {
      ReplyRaw(message, mode == "half-frame");
    }
  });
  return 0;
}
