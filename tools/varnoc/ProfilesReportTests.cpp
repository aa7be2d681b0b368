#include "tools/varnoc/ProfilesReport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "Common/TestFakes.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "tests/SharedObjectProfile.h"
#include "tests/TestRoot.h"
#include "tools/varnoc/StoreLimits.h"
#include "tools/varnoc/Verification.h"

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

PlistValue S(const char* text) { return PlistValue::String(text); }

PlistValue WifiProfile() {
  return PlistValue::Dictionary(
      {{"Identifier", S("com.example.wifi")},
       {"DisplayName", S("Office Wi-Fi")},
       {"Organization", S("Example Ltd")},
       {"InstallDate", PlistValue::Date(800000000)},
       {"VerificationState", S("Verified")},
       {"Payloads",
        PlistValue::Array({PlistValue::Dictionary(
            {{"Type", S("Wi-Fi")},
             {"Identifier", S("com.example.wifi.payload")},
             {"Settings", PlistValue::Dictionary(
                              {{"SSID", S("Example-Office")},
                               {"Password", S("hunter2")},
                               {"EAP", PlistValue::Dictionary({{"UserPassphrase", S("s3cret")},
                                                               {"Method", S("PEAP")}})}})}})})}});
}

class ProfilesReportTest : public testing::FakePlatform {
 protected:
  ProfilesReportTest() {
    fs::remove_all(DeviceStoreFolder());
    fs::remove_all(UserStoreFolder(1000));
  }
  static void Write(const std::string& folder, const std::string& name, const PlistValue& value) {
    fs::create_directories(folder);
    std::string xml;
    ASSERT_TRUE(WritePlistXml(value, xml));
    std::ofstream(fs::path(folder) / name) << xml;
  }
  // A profile of no payloads that shows as `name`.
  static PlistValue Named(const char* name) {
    return PlistValue::Dictionary({{"Identifier", S("com.example.p")},
                                   {"DisplayName", S(name)},
                                   {"Payloads", PlistValue::Array({})}});
  }
};

TEST_F(ProfilesReportTest, ItemShowsTheProfileAndItsPayloadsWithSecretsHidden) {
  Verification verified;
  verified.state = "Verified";
  const Expected<ReportItem> made =
      ProfileItem(WifiProfile(), verified, ProfileScope::Device, Labels());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->item.Description(),
            "{ _name = \"Office Wi-Fi\"; Identifier = com.example.wifi; Organization = \"Example "
            "Ltd\"; Installed = 2026-05-09 06:13:20 +0000; Verification = Verified; Scope = "
            "Device; _items = ( { _name = Wi-Fi; Type = Wi-Fi; Identifier = "
            "com.example.wifi.payload; SSID = Example-Office; Password = \"(hidden)\"; EAP = { "
            "UserPassphrase = \"(hidden)\"; Method = PEAP; }; } ); }");
}

TEST_F(ProfilesReportTest, LabelsReplaceFieldNamesAndFixedValues) {
  const Labels labels(PlistValue::Dictionary(
      {{"Identifier", S("Kennung")}, {"User", S("Benutzer")}, {"Unsigned", S("Unsigniert")}}));
  const PlistValue profile = PlistValue::Dictionary({{"Identifier", S("com.example.p")},
                                                     {"DisplayName", S("P")},
                                                     {"Payloads", PlistValue::Array({})}});
  const Expected<ReportItem> made =
      ProfileItem(profile, Verification{}, ProfileScope::User, labels);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->item.Description(),
            "{ _name = P; Kennung = com.example.p; Verification = Unsigniert; Scope = Benutzer; "
            "_items = (); }");
}

// Every text the report can show in English, asked for by items of every state and scope with
// every optional field, has its entry in every label file the reporter ships.
TEST_F(ProfilesReportTest, EveryLabelTheReportCanShowIsInEveryShippedLabelFile) {
  std::set<std::string> asked;
  const Labels recording(PlistValue(), &asked);
  PlistValue profile = WifiProfile().MutableCopy();
  profile.AsMutableDictionary()->Set("Description", S("Office network"));
  Verification verified, unverified, unsigned_;
  verified.state = "Verified";
  verified.signerSubject = "CN=Example Signer";
  verified.signerExpiry = PlistValue::Date(900000000);
  unverified.state = "Unverified";
  unverified.signerSubject = "CN=Example Signer";
  unverified.error = "certificate has expired";
  for (const Verification* verification : {&verified, &unverified, &unsigned_}) {
    for (const ProfileScope scope : {ProfileScope::Device, ProfileScope::User}) {
      const Expected<ReportItem> made = ProfileItem(profile, *verification, scope, recording);
      ASSERT_TRUE(made) << made.error();
    }
  }
  for (const char* expected : {"Identifier", "Verified", "Unverified", "Unsigned", "Device", "User",
                               "Signer Expires", "Verification Error", "(hidden)", "Type"})
    EXPECT_TRUE(asked.contains(expected)) << expected;

  std::size_t files = 0;
  for (const fs::directory_entry& folder : fs::directory_iterator(QV_LABEL_FILES_DIR)) {
    const fs::path file = folder.path() / "ProfileLabels.plist";
    if (folder.path().extension() != ".lproj" || !fs::exists(file)) continue;
    ++files;
    const Expected<PlistValue> read = ReadPlistFile(file.string());
    ASSERT_TRUE(read) << file << ": " << read.error();
    const PlistValue& table = *read;
    ASSERT_TRUE(table.AsDictionary()) << file;
    for (const std::string& english : asked)
      EXPECT_TRUE(table.AsDictionary()->Get(english).AsString())
          << file << " has no entry for \"" << english << "\"";
  }
  EXPECT_GT(files, 0u);
}

TEST_F(ProfilesReportTest, ProfilesThatBreakTheFormatSayWhere) {
  const auto with = [](const char* key, const PlistValue& value) {
    PlistValue p = WifiProfile().MutableCopy();
    if (value) {
      p.AsMutableDictionary()->Set(key, value);
    } else {
      p.AsMutableDictionary()->Remove(key);
    }
    return p;
  };
  struct Case {
    PlistValue profile;
    const char* why;
  };
  const Case cases[] = {
      {PlistValue::Array({}), "does not hold a dictionary"},
      {with("Identifier", PlistValue()), "Identifier is missing or not a non-empty string"},
      {with("DisplayName", S("")), "DisplayName is missing or not a non-empty string"},
      {with("Organization", PlistValue::Int32(3)), "Organization is not a string"},
      {with("InstallDate", S("yesterday")), "InstallDate is not a date"},
      {with("VerificationState", S("Trusted")),
       "VerificationState is not one of Verified, Unverified, Unsigned"},
      {with("Payloads", PlistValue()), "Payloads is missing or not an array"},
      {with("Payloads", PlistValue::Array({S("a string")})), "Payloads/0: is not a dictionary"},
      {with("Payloads", PlistValue::Array({PlistValue::Dictionary({{"Identifier", S("x")}})})),
       "Payloads/0: Type is missing or not a non-empty string"},
      {with("Payloads", PlistValue::Array({PlistValue::Dictionary(
                            {{"Type", S("VPN")}, {"Identifier", S("x")}, {"Settings", S("s")}})})),
       "Payloads/0: Settings is not a dictionary"},
  };
  for (const Case& c : cases) {
    const Expected<ReportItem> made =
        ProfileItem(c.profile, Verification{}, ProfileScope::Device, Labels());
    ASSERT_FALSE(made) << c.why;
    EXPECT_EQ(made.error(), c.why);
  }
}

TEST_F(ProfilesReportTest, ReportHoldsDeviceThenUserProfilesInNameOrderAndSkipsBadFiles) {
  const auto named = [](const char* id, const char* name) {
    return PlistValue::Dictionary(
        {{"Identifier", S(id)}, {"DisplayName", S(name)}, {"Payloads", PlistValue::Array({})}});
  };
  Write(DeviceStoreFolder(), "b.plist", named("com.example.b", "B"));
  Write(DeviceStoreFolder(), "a.plist", named("com.example.a", "A"));
  Write(DeviceStoreFolder(), ".hidden.plist", named("com.example.h", "Hidden"));
  Write(DeviceStoreFolder(), "notes.txt", named("com.example.t", "Text"));
  Write(DeviceStoreFolder(), "c.plist", PlistValue::Array({}));
  std::ofstream(fs::path(DeviceStoreFolder()) / "d.plist") << "<plist><dict>";
  fs::create_symlink(fs::path(DeviceStoreFolder()) / "a.plist",
                     fs::path(DeviceStoreFolder()) / "e.plist");
  Write(UserStoreFolder(1000), "u.plist", named("com.example.u", "U"));
  Write(UserStoreFolder(1001), "other.plist", named("com.example.o", "Other"));

  const PlistValue items = ReadProfilesReport(1000, Labels()).items;
  std::string names;
  for (const PlistValue& item : *items.AsArray())
    names += item.AsDictionary()->Get("_name").Description() + " ";
  EXPECT_EQ(names, "A B U ");

  const std::string folder = DeviceStoreFolder();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "*** ERROR *** Skipping the profile file " + folder +
                          "/c.plist: does not hold a dictionary");
  EXPECT_EQ(lines[1].rfind("*** ERROR *** Skipping the profile file " + folder + "/d.plist: ", 0),
            0u);
  EXPECT_EQ(lines[2],
            "*** ERROR *** Skipping the profile file " + folder + "/e.plist: not a regular file");
}

TEST_F(ProfilesReportTest, AFileChangedOrRemovedShowsInTheNextReport) {
  const auto names = [] {
    std::string text;
    const PlistValue items = ReadProfilesReport(1000, Labels()).items;
    for (const PlistValue& item : *items.AsArray())
      text += item.AsDictionary()->Get("_name").Description() + " ";
    return text;
  };
  const fs::path file = fs::path(DeviceStoreFolder()) / "p.plist";
  Write(DeviceStoreFolder(), "p.plist", Named("First"));
  Write(DeviceStoreFolder(), "q.plist", Named("Other"));
  EXPECT_EQ(names(), "First Other ");
  // The same size, and the modification time put back: the change time still tells.
  const fs::file_time_type modified = fs::last_write_time(file);
  Write(DeviceStoreFolder(), "p.plist", Named("Again"));
  fs::last_write_time(file, modified);
  EXPECT_EQ(names(), "Again Other ");
  fs::remove(file);
  EXPECT_EQ(names(), "Other ");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ProfilesReportTest, AChangeAfterAKeptListingShowsInTheNextReport) {
  const auto names = [] {
    std::string text;
    for (const PlistValue& item :
         ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, Labels()))
      text += item.AsDictionary()->Get("_name").Description() + " ";
    return text;
  };
  const fs::path folder = DeviceStoreFolder();
  Write(folder, "a.plist", Named("A"));
  Write(folder, "b.plist", Named("B"));
  // Long enough after the folder last changed for its listing to be kept, then listed and
  // looked at from the kept listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(names(), "A B ");
  EXPECT_EQ(names(), "A B ");
  // Written in place: the folder stays as it was, the file's look tells.
  Write(folder, "a.plist", Named("Z"));
  EXPECT_EQ(names(), "Z B ");
  Write(folder, "a.plist", Named("A"));
  Write(folder, "c.plist", Named("C"));
  EXPECT_EQ(names(), "A B C ");
  fs::remove(folder / "a.plist");
  EXPECT_EQ(names(), "B C ");
  Write(folder, "new.tmp", Named("D"));
  fs::rename(folder / "new.tmp", folder / "b.plist");
  EXPECT_EQ(names(), "D C ");  // in file-name order
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ProfilesReportTest, ItemsKeptForAFileAreMadeAgainForOtherLabelsOrScope) {
  Write(DeviceStoreFolder(), "p.plist", WifiProfile());
  const Labels german(
      PlistValue::Dictionary({{"Identifier", S("Kennung")}, {"User", S("Benutzer")}}));
  const auto first = [](const std::vector<PlistValue>& items) {
    return items.empty() ? std::string("(none)") : items[0].Description();
  };
  const std::string english =
      first(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, Labels()));
  EXPECT_NE(english.find("Identifier = com.example.wifi;"), std::string::npos) << english;
  const std::string translated =
      first(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, german));
  EXPECT_NE(translated.find("Kennung = com.example.wifi;"), std::string::npos) << translated;
  const std::string user =
      first(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::User, german));
  EXPECT_NE(user.find("Scope = Benutzer;"), std::string::npos) << user;
  // Kept items are shared between requests, so they are fixed.
  EXPECT_FALSE(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::User, german)[0].IsMutable());
}

TEST_F(ProfilesReportTest, AMissingStoreHasNoProfilesAndIsNoError) {
  EXPECT_EQ(ReadProfilesReport(1000, Labels()).items.AsArray()->Count(), 0u);
  EXPECT_TRUE(Lines().empty());
}

// A profile whose one payload's settings hold `setting`.
PlistValue WithSetting(const PlistValue& setting) {
  return PlistValue::Dictionary(
      {{"Identifier", S("com.example.big")},
       {"DisplayName", S("Big")},
       {"Payloads", PlistValue::Array({PlistValue::Dictionary(
                        {{"Type", S("Wi-Fi")},
                         {"Identifier", S("com.example.big.payload")},
                         {"Settings", PlistValue::Dictionary({{"Value", setting}})}})})}});
}

// A profile of exactly `values` values, an array of booleans making up the rest.
PlistValue ProfileOfValues(std::size_t values) {
  const std::size_t base = CountPlistValues(WithSetting(PlistValue::Array({})), 1u << 20);
  return WithSetting(PlistValue::Array(std::vector<PlistValue>(values - base, PlistValue::True())));
}

TEST_F(ProfilesReportTest, FilesOverALimitOrNotPlainAreSkippedWithTheirReason) {
  const std::string folder = DeviceStoreFolder();
  Write(folder, "a-at-limit.plist", ProfileOfValues(kProfileMaxValues));
  Write(folder, "b-over-limit.plist", ProfileOfValues(kProfileMaxValues + 1));
  std::ofstream(fs::path(folder) / "c-shared.plist", std::ios::binary)
      << testing::SharedObjectProfile();
  {
    // Well formed, and one byte too large.
    std::string xml;
    ASSERT_TRUE(WritePlistXml(WithSetting(S("x")), xml));
    xml.insert(0, kProfileMaxFileSize + 1 - xml.size(), ' ');
    std::ofstream(fs::path(folder) / "d-large.plist", std::ios::binary) << xml;
  }
  ASSERT_EQ(::mkfifo((fs::path(folder) / "e-fifo.plist").c_str(), 0644), 0);
  ASSERT_EQ(testing::SharedObjectProfile().size(), 285u);

  const std::vector<PlistValue> items = ReadProfileFolder(folder, ProfileScope::Device, Labels());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].AsDictionary()->Get("_name").Description(), "Big");
  const std::string tooMany =
      ": holds more than 65536 values, shared objects counted at every place";
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          "*** ERROR *** Skipping the profile file " + folder + "/b-over-limit.plist" + tooMany,
          "*** ERROR *** Skipping the profile file " + folder + "/c-shared.plist" + tooMany,
          "*** ERROR *** Skipping the profile file " + folder + "/d-large.plist: larger than 1 MiB",
          "*** ERROR *** Skipping the profile file " + folder + "/e-fifo.plist: not a regular file",
      }));
}

TEST_F(ProfilesReportTest, ProfilesNoReplyCouldCarryAreRefusedBeforeOrAfterTheirItemIsMade) {
  std::string why;
  // Read within the reader's own limits, the shared chain stands for millions of values.
  const std::string shared = testing::SharedObjectProfile();
  const Expected<PlistValue> read =
      ReadPlist(std::span(reinterpret_cast<const std::uint8_t*>(shared.data()), shared.size()));
  ASSERT_TRUE(read) << read.error();
  const PlistValue& chain = *read;
  // Nested deeper than a reply frame allows.
  PlistValue deep = S("bottom");
  for (int i = 0; i < 130; ++i) deep = PlistValue::Array({deep});
  // A few values, but one long string in every place: tens of megabytes written out.
  const PlistValue longText = S(std::string(600 << 10, 'x').c_str());
  const PlistValue wide = PlistValue::Array(std::vector<PlistValue>(30, longText));
  struct Case {
    PlistValue profile;
    const char* why;
  };
  const Case cases[] = {
      {chain, "holds more than 65536 values, shared objects counted at every place"},
      {WithSetting(deep), "nests deeper than a reply can carry (125 levels)"},
      {WithSetting(wide), "is larger than a reply can carry, its shared objects written out"},
  };
  for (const Case& c : cases) {
    const Expected<ReportItem> made =
        ProfileItem(c.profile, Verification{}, ProfileScope::Device, Labels());
    ASSERT_FALSE(made) << c.why;
    EXPECT_EQ(made.error(), c.why);
    const Expected<ReplyCost> checked =
        CheckProfileItem(c.profile, Verification{}, ProfileScope::Device, Labels());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.why);
  }
}

// The check works out the item's cost without making it: it must come to what the item made
// costs, whatever the settings, labels and verification.
TEST_F(ProfilesReportTest, TheCheckedCostOfAnItemIsTheCostOfTheItemMade) {
  const PlistValue utf16 = PlistValue::StringFromUtf16(u"caf\u00e9 \U0001F600");
  const PlistValue nested = PlistValue::Dictionary(
      {{"Servers", PlistValue::Array({PlistValue::Dictionary({{"Token", S("t")}, {"Host", S("h")}}),
                                      S("plain")})},
       {"APIKey", PlistValue::Array({S("hidden"), S("whole")})},
       {"Name", utf16},
       {"Port", PlistValue::Int64(443)}});
  // Settings named as the payload item's own entries are left out of it.
  const PlistValue clashing = PlistValue::Dictionary(
      {{"_name", S("not shown")}, {"Type", S("not shown")}, {"Typ", S("shown in English")}});
  Verification signedOne;
  signedOne.state = "Verified";
  signedOne.signerSubject = "CN=Example Signer";
  signedOne.signerExpiry = PlistValue::Date(900000000);
  signedOne.error = "certificate has expired";
  const Labels german(PlistValue::Dictionary(
      {{"Type", S("Typ")}, {"(hidden)", S("(verborgen, weil geheim)")}, {"Scope", S("_name")}}));
  const struct {
    PlistValue profile;
    Verification verification;
    ProfileScope scope;
    const Labels* labels;
  } cases[] = {
      {WifiProfile(), Verification{}, ProfileScope::Device, nullptr},
      {WifiProfile(), signedOne, ProfileScope::User, &german},
      {WithSetting(nested), Verification{}, ProfileScope::User, nullptr},
      {WithSetting(nested), signedOne, ProfileScope::Device, &german},
      {WithSetting(clashing), Verification{}, ProfileScope::Device, nullptr},
      {WithSetting(clashing), Verification{}, ProfileScope::Device, &german},
      {Named("none"), Verification{}, ProfileScope::Device, &german},
  };
  for (const auto& c : cases) {
    const Labels& labels = c.labels != nullptr ? *c.labels : Labels();
    const Expected<ReportItem> made = ProfileItem(c.profile, c.verification, c.scope, labels);
    ASSERT_TRUE(made) << made.error();
    const Expected<ReplyCost> checked =
        CheckProfileItem(c.profile, c.verification, c.scope, labels);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->values, made->cost.values);
    EXPECT_EQ(checked->bytes, made->cost.bytes);
    EXPECT_EQ(checked->depth, made->cost.depth);
  }
}

// Root plays a user whose folder holds a hard link to a file only root may read (as a user can
// make where the kernel does not protect hard links): the user's report must not hold it, and
// the thread is root again afterwards.
TEST_F(ProfilesReportTest, AUsersFolderIsReadWithThatUsersIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read a folder as another user";
  const fs::path secret = fs::path(QvRoot()) / "secret.plist";
  Write(QvRoot(), "secret.plist",
        PlistValue::Dictionary({{"Identifier", S("com.example.secret")},
                                {"DisplayName", S("Root's")},
                                {"Payloads", PlistValue::Array({})}}));
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string user = UserStoreFolder(1000);
  Write(user, "own.plist",
        PlistValue::Dictionary({{"Identifier", S("com.example.own")},
                                {"DisplayName", S("Own")},
                                {"Payloads", PlistValue::Array({})}}));
  ASSERT_EQ(::chown(user.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chown((fs::path(user) / "own.plist").c_str(), 1000, 1000), 0);
  fs::create_hard_link(secret, fs::path(user) / "linked.plist");

  const ProfilesReport report = ReadProfilesReport(1000, Labels());
  ASSERT_EQ(report.items.AsArray()->Count(), 1u);
  EXPECT_EQ(report.items.AsArray()->At(0).AsDictionary()->Get("_name").Description(), "Own");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"*** ERROR *** Skipping the profile file " + user +
                                               "/linked.plist: Permission denied"}));
  EXPECT_TRUE(report.failures.empty());
  const int fd = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "the thread did not get root's identity back";
  if (fd >= 0) ::close(fd);
}

TEST_F(ProfilesReportTest, ADeviceFolderOthersMayWriteServesNothing) {
  Write(DeviceStoreFolder(), "a.plist", WifiProfile());
  fs::permissions(DeviceStoreFolder(), fs::perms::all);
  const ProfilesReport report = ReadProfilesReport(1000, Labels());
  EXPECT_EQ(report.items.AsArray()->Count(), 0u);
  const std::string owner = ::geteuid() == 0 ? "root" : std::to_string(::geteuid());
  const std::string line = "Not serving the device profiles in " + DeviceStoreFolder() +
                           ": the folder must belong to " + (::geteuid() == 0 ? "" : "user ") +
                           owner + " and be writable by no one else (chown " + owner + " " +
                           DeviceStoreFolder() + " && chmod go-w " + DeviceStoreFolder() + ")";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"*** ERROR *** " + line}));
  EXPECT_EQ(report.failures, (std::vector<std::string>{line}));
}

}  // namespace
}  // namespace qv::varnoc
