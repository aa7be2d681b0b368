// The synchronous exchange against a real service process over real sockets, for every reply
// shape the test service can give.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Common/ErrorValues.h"
#include "Common/TestFakes.h"
#include "Common/XPCUtil.h"
#include "platform/messaging/FrameIO.h"
#include "platform/messaging/Messaging.h"
#include "platform/process/Settings.h"
#include "tests/OrdinaryUser.h"
#include "tests/ServiceProcess.h"
#include "tests/TestRoot.h"

namespace qv {
namespace {

using testing::kNobodyUid;
using testing::ServiceProcess;

class MessagingIntegration : public testing::FakePlatform {
 protected:
  static std::unique_ptr<ServiceProcess> Start(
      const std::string& name, const std::string& mode,
      ServiceProcess::Options options = ServiceProcess::Options()) {
    auto service = std::make_unique<ServiceProcess>(
        QV_TEST_SERVICE, std::vector<std::string>{name, "system", mode}, options);
    EXPECT_TRUE(service->WaitFor("ready")) << "the test service did not start";
    return service;
  }

  static PlistValue Request() {
    return PlistValue::Dictionary({{"Command", PlistValue::String("VorlixReport_Profiles")},
                                   {"LocBundlePath", PlistValue::String("/tmp/QV.bundle")}});
  }

  // Prefers the InternalErrorMsg entry and falls back to the error's whole description. An empty
  // slot gets its own text, so a missing error shows up as a readable mismatch.
  static std::string ErrorText(const ErrorValue& error) {
    if (!error) return "(no error)";
    const PlistValue message = error.UserInfo().AsDictionary()->Get("InternalErrorMsg");
    return message ? message.Description() : error.Description();
  }

  bool Logged(std::string_view text) const {
    for (const std::string& line : Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(MessagingIntegration, EveryReplyShapeOverRealSockets) {
  const struct {
    const char* mode;
    bool returnsReply;
    std::string error;
    const char* line;
  } cases[] = {
      {"items", true, "No error information in XPC reply", nullptr},
      {"array", false, "No error information in XPC reply",
       "Expected CFDictionary from XPC object but got: Array"},
      {"no-envelope", false, "No nested XPC reply object found", nullptr},
      {"bool", false, "Unexpected type for XPC reply: Bool", nullptr},
      {"close", false, "XPC message interrupted",
       "XPC_SendMessageSync: Connection was interrupted"},
      {"half-frame", false, "XPC message interrupted", nullptr},
      {"garbage", false,
       "<XPC Error: Malformed frame from org.example.shapes.garbage: unsupported version>",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string name = std::string("org.example.shapes.") + c.mode;
    auto service = Start(name, c.mode);
    ErrorValue slot;
    const PlistValue reply = XPC_SendMessageSync(ServiceScope::System, name, Request(), &slot);
    EXPECT_EQ(static_cast<bool>(reply), c.returnsReply);
    if (c.returnsReply) {
      const PlistValue items = reply.AsDictionary()->Get("_items");
      ASSERT_TRUE(items.AsArray());
      EXPECT_EQ(items.AsArray()->At(0).AsDictionary()->Get("_name").Description(), "Profile 0");
    }
    EXPECT_EQ(ErrorText(slot), c.error);
    if (c.line != nullptr) {
      // The handler runs on the exchange's queue; give its line a moment to arrive.
      for (int i = 0; i < 100 && !Logged(c.line); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
  }
}

TEST_F(MessagingIntegration, ErrorRecordAndItemsComeBackTogether) {
  auto service = Start("org.example.record", "items-error");
  ErrorValue slot;
  const PlistValue reply =
      XPC_SendMessageSync(ServiceScope::System, "org.example.record", Request(), &slot);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.AsDictionary()->Get("_items").AsArray()->Count(), 1u);
  EXPECT_EQ(slot.Domain(), "org.example.Error");
  EXPECT_EQ(slot.Code(), 3);
  EXPECT_EQ(DescribeErrorFully(slot).value_or(""),
            "Error Domain=org.example.Error Code=3 \"The report failed\" "
            "UserInfo={NSLocalizedDescription=The report failed}");
}

TEST_F(MessagingIntegration, TheRequestArrivesAsSent) {
  auto service = Start("org.example.echo", "echo");
  const PlistValue request =
      PlistValue::Dictionary({{"Command", PlistValue::String("Echo")},
                              {"Count", PlistValue::Int32(-3)},
                              {"Big", PlistValue::UInt64(~0ull)},
                              {"When", PlistValue::Date(1.5)},
                              {"Blob", PlistValue::Data(std::vector<std::uint8_t>{0, 1, 2})}});
  ErrorValue slot;
  const PlistValue reply =
      XPC_SendMessageSync(ServiceScope::System, "org.example.echo", request, &slot);
  ASSERT_TRUE(reply);
  const PlistValue echoed = reply.AsDictionary()->Get("request");
  EXPECT_TRUE(echoed.Equals(request)) << echoed.Description();
  EXPECT_EQ(echoed.AsDictionary()->Get("Count").AsNumber()->type(), NumberType::SInt32);
  EXPECT_EQ(reply.AsDictionary()->Get("uid").IntegerValue(),
            static_cast<std::int64_t>(::geteuid()));
}

// Nothing was started under this name, and the error differs from the "interrupted" one given when
// a service goes away during the exchange.
TEST_F(MessagingIntegration, NoServiceIsInvalid) {
  ErrorValue slot;
  EXPECT_FALSE(XPC_SendMessageSync(ServiceScope::User, "org.example.absent", Request(), &slot));
  EXPECT_EQ(ErrorText(slot), "XPC message went invalid");
}

TEST_F(MessagingIntegration, ServiceKilledWhileTheCallerWaitsInterruptsAtOnce) {
  auto service = Start("org.example.hang", "hang");
  std::thread killer([&service] {
    if (service->WaitFor("received")) service->Kill();
  });
  const auto start = std::chrono::steady_clock::now();
  ErrorValue slot;
  EXPECT_FALSE(XPC_SendMessageSync(ServiceScope::System, "org.example.hang", Request(), &slot));
  killer.join();
  EXPECT_EQ(ErrorText(slot), "XPC message interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The connection's handler says so on the exchange's queue, which may run after the call has
  // returned: the test's log stays in place until it has.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Logged("XPC_SendMessageSync: Connection was interrupted") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(Logged("XPC_SendMessageSync: Connection was interrupted"));
}

TEST_F(MessagingIntegration, KilledServiceLeavesAStaleSocketThatIsNotRegistered) {
  auto service = Start("org.example.stale", "items");
  EXPECT_TRUE(
      platform::IsServiceRegistered("org.example.stale", platform::ServiceNamespace::System));
  service->Kill();
  EXPECT_TRUE(std::filesystem::exists(RootedPath("/run/org.example.stale.sock")));
  EXPECT_FALSE(
      platform::IsServiceRegistered("org.example.stale", platform::ServiceNamespace::System));
}

TEST_F(MessagingIntegration, SocketHandedOverAtStartIsServed) {
  const std::string path = RootedPath("/run/org.example.activated.sock");
  // The bind below cannot create missing directories.
  std::filesystem::create_directories(RootedPath("/run"));
  sockaddr_un address;
  socklen_t size;
  ASSERT_TRUE(platform::wire::FillSocketAddress(path, address, size));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), size), 0);
  // From here on connections can queue, even before the service accepts them. The service uses
  // this socket instead of binding its own when it sees LISTEN_FDS.
  ASSERT_EQ(::listen(fd, 8), 0);
  ServiceProcess::Options options;
  options.activationFd = fd;
  auto service = Start("org.example.activated", "items", options);
  ::close(fd);
  ErrorValue slot;
  EXPECT_TRUE(XPC_SendMessageSync(ServiceScope::System, "org.example.activated", Request(), &slot));
  EXPECT_EQ(ErrorText(slot), "No error information in XPC reply");
}

TEST_F(MessagingIntegration, ServiceOfAnotherUserIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run the service as another user (uid " << kNobodyUid << ")";
  // The other user must be able to reach the private root and make its socket there.
  ::chmod(QvRoot().c_str(), 0755);
  std::filesystem::create_directories(RootedPath("/run"));
  ::chmod(RootedPath("/run").c_str(), 01777);
  ServiceProcess::Options options;
  options.runAsUid = static_cast<int>(kNobodyUid);
  auto service = Start("org.example.foreign", "items", options);
  ErrorValue slot;
  EXPECT_FALSE(XPC_SendMessageSync(ServiceScope::System, "org.example.foreign", Request(), &slot));
  EXPECT_EQ(ErrorText(slot), "XPC message went invalid");
  EXPECT_TRUE(Logged("the listener runs as uid 65534, neither root nor uid 0"));
  EXPECT_FALSE(service->WaitFor("received", std::chrono::milliseconds(200)))
      << "nothing was sent to the refused service";
}

}  // namespace
}  // namespace qv
