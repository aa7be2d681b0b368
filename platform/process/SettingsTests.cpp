#include "platform/process/Settings.h"

#include <stdlib.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SettingsTest, ReverseDnsIdentifiers) {
  for (const char* name : {"org.vorlix.varnoc", "a.b", "_x.y-z", "com.ex4mple.Client_2",
                           "org.vorlix.management._managementStatusChangedForDomains"}) {
    EXPECT_TRUE(IsReverseDnsIdentifier(name)) << name;
  }
  const std::string longest = "a." + std::string(253, 'b');
  EXPECT_TRUE(IsReverseDnsIdentifier(longest));
  for (const std::string& name :
       {std::string(), std::string("org"), std::string(".org.x"), std::string("org..x"),
        std::string("org.x."), std::string("org.4x"), std::string("org.-x"), std::string("org/x.y"),
        std::string("../etc.x"), std::string("org.x y"), std::string("org.x\n"),
        std::string("org.caf\xc3\xa9"), longest + "b"}) {
    EXPECT_FALSE(IsReverseDnsIdentifier(name)) << name;
  }
}

// Settings are read once per process, so each case runs in a fresh child (the threadsafe death
// test style starts the test binary anew), sets its variable, and prints what it got after
// whatever the setting wrote to standard error.
struct Case {
  const char* variable;
  const char* value;  // null: unset
  // Returns by value, so the getters that return references need the small wrappers below to fit
  // this pointer type.
  std::string (*read)();
  std::string standardError;
};

std::string Domain() { return ManagementClientDomain(); }
std::string Status() { return ManagementStatusNotification(); }
std::string Logger() { return ErrorMessageNotification(); }
// Read through RootedPath so the joint is visible: "/tmp/sandbox//" loses both slashes, then gains
// "/dev/log".
std::string LogPath() { return RootedPath("/dev/log"); }

[[noreturn]] void PrintSetting(const Case& c) {
  // The child inherits the parent's environment, so a null value must remove the variable to reach
  // the default.
  if (c.value == nullptr) {
    ::unsetenv(c.variable);
  } else {
    ::setenv(c.variable, c.value, 1);
  }
  // The getter runs before the line is printed, so a complaint about the value comes first and "="
  // marks where the result starts.
  std::fprintf(stderr, "=%s\n", c.read().c_str());
  std::_Exit(0);
}

TEST(SettingsTest, EnvironmentOverridesAndTheirFallbacks) {
  // A plain fork would inherit settings already read by other tests in the same binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string kStatus = "org.vorlix.management._managementStatusChangedForDomains";
  // Near misses matter here: "com.example.blogger" ends in "logger" but not ".logger", and
  // "/tmp/..hidden/./" fails for its "." component, not for "..hidden".
  const Case cases[] = {
      {"QV_MANAGEMENT_CLIENT_DOMAIN", nullptr, Domain, "=org.vorlix.varnoc\n"},
      {"QV_MANAGEMENT_CLIENT_DOMAIN", "", Domain, "=org.vorlix.varnoc\n"},
      {"QV_MANAGEMENT_CLIENT_DOMAIN", "com.example.client", Domain, "=com.example.client\n"},
      {"QV_MANAGEMENT_CLIENT_DOMAIN", "../../etc/passwd", Domain,
       "QV_MANAGEMENT_CLIENT_DOMAIN: ignoring \"../../etc/passwd\" (not a reverse-DNS "
       "identifier); using the default org.vorlix.varnoc\n=org.vorlix.varnoc\n"},
      {"QV_MANAGEMENT_STATUS_NOTIFICATION", nullptr, Status, "=" + kStatus + "\n"},
      {"QV_MANAGEMENT_STATUS_NOTIFICATION", "com.example._managementStatusChangedForDomains",
       Status, "=com.example._managementStatusChangedForDomains\n"},
      {"QV_MANAGEMENT_STATUS_NOTIFICATION", "com.example.status", Status,
       "QV_MANAGEMENT_STATUS_NOTIFICATION: ignoring \"com.example.status\" (does not end in "
       "\"._managementStatusChangedForDomains\"); using the default " +
           kStatus + "\n=" + kStatus + "\n"},
      {"QV_ERROR_MESSAGE_NOTIFICATION", nullptr, Logger, "=org.vorlix.qv.logger\n"},
      {"QV_ERROR_MESSAGE_NOTIFICATION", "com.example.logger", Logger, "=com.example.logger\n"},
      {"QV_ERROR_MESSAGE_NOTIFICATION", "logger", Logger,
       "QV_ERROR_MESSAGE_NOTIFICATION: ignoring \"logger\" (not a reverse-DNS identifier); "
       "using the default org.vorlix.qv.logger\n=org.vorlix.qv.logger\n"},
      {"QV_ERROR_MESSAGE_NOTIFICATION", "com.example.blogger", Logger,
       "QV_ERROR_MESSAGE_NOTIFICATION: ignoring \"com.example.blogger\" (does not end in "
       "\".logger\"); using the default org.vorlix.qv.logger\n=org.vorlix.qv.logger\n"},
      {"QV_ROOT", nullptr, LogPath, "=/dev/log\n"},
      {"QV_ROOT", "/", LogPath, "=/dev/log\n"},
      {"QV_ROOT", "/tmp/sandbox//", LogPath, "=/tmp/sandbox/dev/log\n"},
      {"QV_ROOT", "sandbox", LogPath,
       "QV_ROOT: ignoring \"sandbox\" (not an absolute path); using the real root\n=/dev/log\n"},
      {"QV_ROOT", "/tmp/sandbox/../../etc", LogPath,
       "QV_ROOT: ignoring \"/tmp/sandbox/../../etc\" (a \".\" or \"..\" component or a control "
       "character); using the real root\n=/dev/log\n"},
      {"QV_ROOT", "/tmp/\x1b[2Jx", LogPath,
       "QV_ROOT: ignoring \"/tmp/\\x1b[2Jx\" (a \".\" or \"..\" component or a control "
       "character); using the real root\n=/dev/log\n"},
      {"QV_ROOT", "/tmp/..hidden/./", LogPath,
       "QV_ROOT: ignoring \"/tmp/..hidden/./\" (a \".\" or \"..\" component or a control "
       "character); using the real root\n=/dev/log\n"},
      {"QV_ROOT", "/tmp/..hidden", LogPath, "=/tmp/..hidden/dev/log\n"},
  };
  for (const Case& c : cases) {
    // The null check is needed because appending a null pointer to a string is undefined.
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value == nullptr ? "(unset)" : c.value));
    // Eq compares the whole output, so a missing or an extra warning fails the case too.
    EXPECT_EXIT(PrintSetting(c), ::testing::ExitedWithCode(0), ::testing::Eq(c.standardError));
  }
}

}  // namespace
}  // namespace qv
