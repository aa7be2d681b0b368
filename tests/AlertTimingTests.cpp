// The assertion alert of a whole qvreport run, against a private session bus and a notification
// server of the test's own, with no management service: a preference of the wrong kind asserts
// while the reporter reads it, and whether that shows an alert must not depend on which of the
// process's threads runs first. Many runs, each judged alone by its process id in the header.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/BusFixtures.h"
#include "tests/TestRoot.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 100;
constexpr int kAtOnce = 10;  // runs started together, to keep the whole test within seconds

// A managed-preferences file for the run's own root.
void WritePreferences(const fs::path& root, const std::string& entries) {
  const fs::path folder = root / "Library/Managed Preferences";
  fs::create_directories(folder);
  std::ofstream(folder / "org.vorlix.varnoc.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries
      << "</dict></plist>\n";
}

struct ReportRun {
  fs::path root;
  pid_t pid = -1;
  int status = -1;
  std::string standardError() const {
    std::ostringstream text;
    text << std::ifstream(root / "stderr").rdbuf();
    return text.str();
  }
};

// Starts qvreport over the build tree's plug-ins in a root of its own: no service listens there,
// and the user namespace is an empty runtime folder.
ReportRun Start(const fs::path& root) {
  ReportRun run{root};
  fs::create_directories(root / "run");
  fs::create_directory(root / "runtime");
  ::chmod((root / "runtime").c_str(), 0700);
  std::vector<std::string> environment = {
      "QV_ROOT=" + root.string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      std::string("DBUS_SESSION_BUS_ADDRESS=") + ::getenv("DBUS_SESSION_BUS_ADDRESS"),
      std::string("DBUS_SYSTEM_BUS_ADDRESS=") + ::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
      "PATH=/usr/bin:/bin",
  };
  if (const char* asan = ::getenv("ASAN_OPTIONS"))
    environment.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = ::getenv("UBSAN_OPTIONS"))
    environment.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  if (const char* tsan = ::getenv("TSAN_OPTIONS"))
    environment.push_back(std::string("TSAN_OPTIONS=") + tsan);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = QV_QVREPORT, pluginsOption = "--plugins", plugins = QV_PLUGINS_DIR;
  std::string formatOption = "--format", format = "json";
  char* argv[] = {program.data(),      pluginsOption.data(), plugins.data(),
                  formatOption.data(), format.data(),        nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string errors = (root / "stderr").string();
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
    run.pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Runs qvreport kRuns times with these preferences, kAtOnce at a time, and gives back the runs
// (all ended) and, by process id, how many alerts each opened (a Notify that replaces none).
std::map<pid_t, int> RunMany(const std::string& preferences,
                             testing::FakeNotificationServer& server,
                             std::vector<ReportRun>& runs) {
  const fs::path top = fs::path(::getenv("QV_ROOT")) / ("runs-" + std::to_string(::getpid()));
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<ReportRun> batch;
    for (int i = first; i < first + kAtOnce && i < kRuns; ++i) {
      const fs::path root = top / std::to_string(i);
      WritePreferences(root, preferences);
      batch.push_back(Start(root));
    }
    for (ReportRun& run : batch) {
      if (run.pid > 0) ::waitpid(run.pid, &run.status, 0);
      runs.push_back(run);
    }
  }
  std::map<pid_t, int> opened;
  for (const auto& notify : server.Notifies()) {
    const std::size_t open = notify.summary.rfind('[');
    if (notify.replacesId == 0 && open != std::string::npos)
      ++opened[static_cast<pid_t>(std::stol(notify.summary.substr(open + 1)))];
  }
  return opened;
}

constexpr const char* kWrongKindLine =
    "*** ERROR *** Data is of unexpected type.  Wanted: Boolean  Got: Date";

TEST(AssertionAlertOfARun, ABeepOnErrorOfTheWrongKindShowsExactlyOneAlertEveryTime) {
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.Ready());
  std::vector<ReportRun> runs;
  const std::map<pid_t, int> opened = RunMany(
      "<key>EnableDebug</key><true/><key>BeepOnError</key><date>2026-01-01T00:00:00Z</date>",
      server, runs);
  int withOne = 0;
  std::string firstOther;  // the standard error of the first run without exactly one alert
  for (const ReportRun& run : runs) {
    ASSERT_GT(run.pid, 0);
    const std::string errors = run.standardError();
    EXPECT_NE(errors.find(kWrongKindLine), std::string::npos) << errors;
    const auto found = opened.find(run.pid);
    const int alerts = found == opened.end() ? 0 : found->second;
    if (alerts == 1) {
      ++withOne;
    } else if (firstOther.empty()) {
      firstOther = std::to_string(alerts) + " alerts in the run that wrote:\n" + errors;
    }
  }
  EXPECT_EQ(withOne, kRuns) << firstOther;
}

TEST(AssertionAlertOfARun, WithDebugOffForGoodNoRunShowsAnAlert) {
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.Ready());
  // "EnableDebug" itself of the wrong kind: it asserts, and reads as false.
  std::vector<ReportRun> runs;
  const std::map<pid_t, int> opened =
      RunMany("<key>EnableDebug</key><date>2026-01-01T00:00:00Z</date>", server, runs);
  for (const ReportRun& run : runs) {
    ASSERT_GT(run.pid, 0);
    const std::string errors = run.standardError();
    EXPECT_NE(errors.find(kWrongKindLine), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[DEBUG]"), std::string::npos) << errors;
  }
  EXPECT_TRUE(opened.empty()) << opened.size() << " runs showed an alert";
}

}  // namespace
}  // namespace qv
