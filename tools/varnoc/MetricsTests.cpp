#include "tools/varnoc/Metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Common/TestFakes.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "platform/values/OwnedFd.h"
#include "tests/FileSizeLimit.h"
#include "tests/OrdinaryUser.h"
#include "tests/TestRoot.h"
#include "tools/varnoc/StoreCommands.h"

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A store file as an install leaves it, with the state it recorded.
void PutProfile(const std::string& path, const std::string& identifier,
                const char* state = "Unsigned") {
  const PlistValue profile = PlistValue::Dictionary(
      {{"Identifier", PlistValue::String(identifier)},
       {"DisplayName", PlistValue::String("A profile")},
       {"VerificationState", PlistValue::String(state)},
       {"Payloads", PlistValue::Array({PlistValue::Dictionary(
                        {{"Type", PlistValue::String("com.example.wifi")},
                         {"Identifier", PlistValue::String(identifier + ".payload")}})})}});
  std::string xml;
  ASSERT_TRUE(WritePlistXml(profile, xml));
  Put(path, xml);
}

// The value of each sample line of `text` that begins with `series`.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// Runs promtool's check of the text format on `text`; -1 when promtool is not installed.
int PromtoolCheck(const std::string& text, std::string* output) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return -1;
  const std::string file = RootedPath("/metrics-check.prom");
  Put(file, text);
  FILE* pipe = ::popen(("promtool check metrics <" + file + " 2>&1").c_str(), "r");
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output->append(buffer, got);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class MetricsTest : public testing::FakePlatform {
 protected:
  MetricsTest() {
    fs::remove_all(RootedPath("/var/lib/varnoc"));
    fs::remove_all(TrustFolder());
  }
};

TEST(MetricsLabelValue, EscapesWhatTheFormatRequiresAndWritesControlsAsText) {
  const struct {
    std::string text, label;
  } cases[] = {
      {"com.example.wifi", "com.example.wifi"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\profiles", "C:\\\\profiles"},
      {"two\nlines", "two\\nlines"},
      {std::string("nul\0end", 7), "nul\\\\x00end"},
      {"esc\x1b[2J tab\t del\x7f", "esc\\\\x1B[2J tab\\\\x09 del\\\\x7F"},
      {"c1 \xc2\x85 nbsp \xc2\xa0", "c1 \\\\u0085 nbsp \xc2\xa0"},
      {"bad \xff \xc3 cut \xe2\x82", "bad \\\\xFF \\\\xC3 cut \\\\xE2\\\\x82"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80",
       "overlong \\\\xC0\\\\xAF surrogate \\\\xED\\\\xA0\\\\x80"},
      {"\xe2\x9c\x93 \xf0\x9f\x93\xb6", "\xe2\x9c\x93 \xf0\x9f\x93\xb6"},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelValue(c.text), c.label) << c.text;
}

TEST_F(MetricsTest, EveryProfileFileCountsOnceAndThoseListingLeavesOutAsInvalid) {
  const std::string device = DeviceStoreFolder();
  PutProfile(device + "/wifi.plist", "com.example.wifi");
  PutProfile(device + "/mail.plist", "com.example.mail", "Verified");
  PutProfile(device + "/old.plist", "com.example.old",
             "Trusted");  // a state the store never records
  Put(device + "/broken.plist", "<plist><dict><key>Identifier</key></dict></plist>");
  PutProfile(RootedPath("/elsewhere/vpn.plist"), "com.example.vpn");
  fs::create_symlink(RootedPath("/elsewhere/vpn.plist"), device + "/link.plist");
  Put(device + "/notes.txt", "not a profile file");
  PutProfile(device + "/.hidden.plist", "com.example.hidden");
  PutProfile(UserStoreFolder(1000) + "/calendar.plist", "com.example.calendar");
  Put(UserStoreFolder(1000) + "/truncated.plist", "<?xml version=\"1.0\"?><plist><dict>");
  PutProfile(UserStoreFolder(1001) + "/forged.plist", "com.example.forged", "Verified");
  // Served to no one, so counted for no one.
  PutProfile(RootedPath("/var/lib/varnoc/profiles/users/007/stray.plist"), "com.example.stray");

  const StoreFacts facts = GatherStoreFacts();
  const auto samples = Samples(MetricsText(facts, "1.2.3"));
  const std::map<std::string, std::string> expected{
      {R"(varnoc_profiles{scope="device",verification="Verified"})", "1"},
      {R"(varnoc_profiles{scope="device",verification="Unverified"})", "0"},
      {R"(varnoc_profiles{scope="device",verification="Unsigned"})", "1"},
      {R"(varnoc_profiles{scope="device",verification="Invalid"})", "3"},
      {R"(varnoc_profiles{scope="user",verification="Verified"})", "1"},
      {R"(varnoc_profiles{scope="user",verification="Unverified"})", "0"},
      {R"(varnoc_profiles{scope="user",verification="Unsigned"})", "1"},
      {R"(varnoc_profiles{scope="user",verification="Invalid"})", "1"},
      {R"(varnoc_profile_info{identifier="com.example.mail",scope="device",verification="Verified"})",
       "1"},
      {R"(varnoc_profile_info{identifier="com.example.wifi",scope="device",verification="Unsigned"})",
       "1"},
      {R"(varnoc_build_info{version="1.2.3"})", "1"},
  };
  for (const auto& [series, value] : expected) {
    ASSERT_TRUE(samples.contains(series)) << series;
    EXPECT_EQ(samples.at(series), value) << series;
  }
  // Nothing of a user's profile but its count: no identifier, no uid.
  for (const auto& [series, value] : samples) {
    EXPECT_EQ(series.find("calendar"), std::string::npos) << series;
    EXPECT_EQ(series.find("1000"), std::string::npos) << series;
  }
  EXPECT_GT(facts.lastChange, 0);
}

TEST_F(MetricsTest, HostileAndRepeatedIdentifiersGiveOneSeriesEachThatTheRealParserTakes) {
  const std::string device = DeviceStoreFolder();
  const std::string identifiers[] = {"com.example.\"quoted\"", "com.example.back\\slash",
                                     "com.example.line\nbreak", "com.example.\xc2\x85next-line",
                                     "com.example.\xf0\x9f\x93\xb6"};
  int n = 0;
  for (const std::string& identifier : identifiers)
    PutProfile(device + "/p" + std::to_string(n++) + ".plist", identifier);
  // A copy placed by hand beside the file an install made: one identifier, two files.
  PutProfile(device + "/copy-a.plist", "com.example.twice");
  PutProfile(device + "/copy-b.plist", "com.example.twice");

  StoreFacts facts = GatherStoreFacts();
  // Signed twice, with different signers: the earlier expiry is the one shown.
  bool first = true;
  for (ProfileFact& fact : facts.profiles) {
    if (fact.identifier != "com.example.twice") continue;
    fact.signerExpiry = first ? 2000000000 : 1900000000;
    first = false;
  }
  const std::string text = MetricsText(facts, "1.2.3");
  const auto samples = Samples(text);
  for (const std::string& identifier : identifiers)
    EXPECT_TRUE(samples.contains("varnoc_profile_info{identifier=\"" + LabelValue(identifier) +
                                 "\",scope=\"device\",verification=\"Unsigned\"}"))
        << text;
  EXPECT_EQ(
      samples.at(
          R"(varnoc_profile_info{identifier="com.example.twice",scope="device",verification="Unsigned"})"),
      "2");
  EXPECT_EQ(
      samples.at(
          R"(varnoc_profile_signer_expiry_timestamp_seconds{identifier="com.example.twice"})"),
      "1900000000");
  EXPECT_EQ(samples.at(R"(varnoc_profiles{scope="device",verification="Unsigned"})"), "7");

  std::string output;
  const int status = PromtoolCheck(text, &output);
  if (status == -1) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  EXPECT_EQ(status, 0) << output << text;
}

// What a write of the metrics file came to: "written", "no directory", or why it failed.
std::string Outcome(const Expected<MetricsWrite>& write) {
  if (!write) return write.error();
  return *write == MetricsWrite::Written ? "written" : "no directory";
}

TEST_F(MetricsTest, TheFileIsReplacedWholeReadableByAllAndNothingIsMadeWithoutItsDirectory) {
  const std::string directory = RootedPath("/var/lib/prometheus/node-exporter");
  fs::remove_all(directory);
  EXPECT_EQ(Outcome(WriteMetricsFile(directory, "a 1\n")), "no directory");
  EXPECT_FALSE(fs::exists(directory));

  fs::create_directories(directory);
  const std::string path = directory + "/" + kMetricsFileName;
  // What a killed write left, as a link: replaced, never followed.
  const std::string victim = RootedPath("/victim");
  Put(victim, "untouched");
  fs::create_symlink(victim, directory + "/." + kMetricsFileName + ".tmp");
  const mode_t umask = ::umask(077);
  const std::string written = Outcome(WriteMetricsFile(directory, "a 1\n"));
  ::umask(umask);
  ASSERT_EQ(written, "written");
  EXPECT_EQ(Slurp(path), "a 1\n");
  EXPECT_EQ(Slurp(victim), "untouched");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);

  ASSERT_EQ(Outcome(WriteMetricsFile(directory, "a 2\n")), "written");
  EXPECT_EQ(Slurp(path), "a 2\n");
}

TEST_F(MetricsTest, AWriteThatFailsPartWaySaysWhyAndKeepsTheOldFile) {
  const std::string directory = RootedPath("/var/lib/prometheus/node-exporter");
  fs::create_directories(directory);
  const std::string path = directory + "/" + kMetricsFileName;
  Put(path, "old 1\n");
  EXPECT_EQ(Outcome(testing::WithFileSizeLimit(
                16, [&] { return WriteMetricsFile(directory, "a long line of metrics 1\n"); })),
            "cannot write " + path + ": " + ErrnoText(EFBIG));
  EXPECT_EQ(Slurp(path), "old 1\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
}

TEST_F(MetricsTest, ADirectoryThatCannotBeWrittenFailsWithTheReasonAndKeepsTheOldFile) {
  const std::string directory = RootedPath("/read-only");
  fs::create_directories(directory);
  Put(directory + "/" + kMetricsFileName, "old 1\n");
  ::chmod(directory.c_str(), 0555);
  ::chmod(RootedPath("/").c_str(), 0755);
  // Root writes anywhere, so the write is made by a child that is not root.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::getuid() == 0 && !testing::BecomeUser(testing::kNobodyUid, testing::kNobodyGid))
      ::_exit(10);
    const std::string why = Outcome(WriteMetricsFile(directory, "new 1\n"));
    ::_exit(why.find("Permission denied") != std::string::npos &&
                    why.find(directory) != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Slurp(directory + "/" + kMetricsFileName), "old 1\n");
}

}  // namespace
}  // namespace qv::varnoc
