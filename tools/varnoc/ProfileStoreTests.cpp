#include "tools/varnoc/ProfileStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Common/TestFakes.h"
#include "platform/plist/PlistFile.h"
#include "tests/TestRoot.h"
#include "tools/varnoc/Verification.h"

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

PlistValue S(const char* text) { return PlistValue::String(text); }

// A valid profile with a secret directly in the settings and another one level down, so both
// depths of masking are covered. Description and the signer entries are left out to show that
// missing optional fields add nothing to the item.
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
             {"Settings",
              PlistValue::Dictionary(
                  {{"SSID", S("Example-Office")},
                   {"Password", S("hunter2")},
                   {"EAP", PlistValue::Dictionary({{"UserPassphrase", S("s3cret")},
                                                   {"Method", S("PEAP")}})}})}})})}});
}

class ProfileStoreTest : public testing::FakePlatform {
 protected:
  // Runs before each test, so files left by an earlier one do not appear in its report. It also
  // leaves both folders missing until Write creates them, which the missing-store test needs.
  ProfileStoreTest() {
    fs::remove_all(DeviceStoreFolder());
    fs::remove_all(UserStoreFolder(1000));
  }
  static void Write(const std::string& folder, const std::string& name, const PlistValue& value) {
    fs::create_directories(folder);
    std::string xml;
    // ASSERT_TRUE returns from the function it stands in, so a failure here ends Write and marks
    // the test failed, but the test's body carries on.
    ASSERT_TRUE(WritePlistXml(value, xml));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the caller goes on. Opening an existing file truncates it in place and keeps its inode.
    std::ofstream(fs::path(folder) / name) << xml;
  }
};

TEST_F(ProfileStoreTest, ItemShowsTheProfileAndItsPayloadsWithSecretsHidden) {
  std::string why;
  Verification verified;
  verified.state = "Verified";
  const PlistValue item = ProfileItem(WifiProfile(), verified, ProfileScope::Device, Labels(), &why);
  ASSERT_TRUE(item) << why;
  EXPECT_EQ(item.Description(),
            "{ _name = \"Office Wi-Fi\"; Identifier = com.example.wifi; Organization = \"Example "
            "Ltd\"; Installed = 2026-05-09 06:13:20 +0000; Verification = Verified; Scope = "
            "Device; _items = ( { _name = Wi-Fi; Type = Wi-Fi; Identifier = "
            "com.example.wifi.payload; SSID = Example-Office; Password = \"(hidden)\"; EAP = { "
            "UserPassphrase = \"(hidden)\"; Method = PEAP; }; } ); }");
}

TEST_F(ProfileStoreTest, LabelsReplaceFieldNamesAndFixedValues) {
  const Labels labels(PlistValue::Dictionary(
      {{"Identifier", S("Kennung")}, {"User", S("Benutzer")}, {"Unsigned", S("Unsigniert")}}));
  const PlistValue profile = PlistValue::Dictionary(
      {{"Identifier", S("com.example.p")}, {"DisplayName", S("P")}, {"Payloads", PlistValue::Array({})}});
  std::string why;
  const PlistValue item = ProfileItem(profile, Verification{}, ProfileScope::User, labels, &why);
  ASSERT_TRUE(item) << why;
  EXPECT_EQ(item.Description(),
            "{ _name = P; Kennung = com.example.p; Verification = Unsigniert; Scope = Benutzer; "
            "_items = (); }");
}

TEST_F(ProfileStoreTest, ProfilesThatBreakTheFormatSayWhere) {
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
    std::string why;
    EXPECT_FALSE(ProfileItem(c.profile, Verification{}, ProfileScope::Device, Labels(), &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(ProfileStoreTest, ReportHoldsDeviceThenUserProfilesInNameOrderAndSkipsBadFiles) {
  const auto named = [](const char* id, const char* name) {
    return PlistValue::Dictionary(
        {{"Identifier", S(id)}, {"DisplayName", S(name)}, {"Payloads", PlistValue::Array({})}});
  };
  // Written in the order b, a, so that a report in order of creation would fail.
  Write(DeviceStoreFolder(), "b.plist", named("com.example.b", "B"));
  Write(DeviceStoreFolder(), "a.plist", named("com.example.a", "A"));
  // This file and notes.txt hold valid profiles, so only their names can keep them out. They are
  // passed over silently, which the count of three log lines confirms.
  Write(DeviceStoreFolder(), ".hidden.plist", named("com.example.h", "Hidden"));
  Write(DeviceStoreFolder(), "notes.txt", named("com.example.t", "Text"));
  Write(DeviceStoreFolder(), "c.plist", PlistValue::Array({}));
  // Cut off in the middle, so it fails while being read, whereas c.plist above parses and fails
  // the format check.
  std::ofstream(fs::path(DeviceStoreFolder()) / "d.plist") << "<plist><dict>";
  // The link leads to a valid profile; if links were followed, "A" would appear twice.
  fs::create_symlink(fs::path(DeviceStoreFolder()) / "a.plist",
                     fs::path(DeviceStoreFolder()) / "e.plist");
  Write(UserStoreFolder(1000), "u.plist", named("com.example.u", "U"));
  // Another user's profile, which must not appear in the report for 1000.
  Write(UserStoreFolder(1001), "other.plist", named("com.example.o", "Other"));

  const PlistValue items = ProfilesReportItems(1000, Labels());
  std::string names;
  for (const PlistValue& item : *items.AsArray())
    names += item.AsDictionary()->Get("_name").Description() + " ";
  EXPECT_EQ(names, "A B U ");

  const std::string folder = DeviceStoreFolder();
  const std::vector<std::string> lines = Lines();
  // An ASSERT, because the lines are indexed below and a shorter list would be read past its end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "*** ERROR *** Skipping the profile file " + folder +
                          "/c.plist: does not hold a dictionary");
  // rfind with position 0 tests only whether the line starts with this text. The rest is the
  // property-list reader's own wording, which the test leaves open.
  EXPECT_EQ(lines[1].rfind("*** ERROR *** Skipping the profile file " + folder + "/d.plist: ", 0), 0u);
  EXPECT_EQ(lines[2], "*** ERROR *** Skipping the profile file " + folder +
                          "/e.plist: not a regular file");
}

// Each call of names() builds a full report, so the first fills the cache and the later ones must
// notice what changed on disk.
TEST_F(ProfileStoreTest, AFileChangedOrRemovedShowsInTheNextReport) {
  const auto named = [](const char* name) {
    return PlistValue::Dictionary(
        {{"Identifier", S("com.example.p")}, {"DisplayName", S(name)}, {"Payloads", PlistValue::Array({})}});
  };
  const auto names = [] {
    std::string text;
    const PlistValue items = ProfilesReportItems(1000, Labels());
    for (const PlistValue& item : *items.AsArray())
      text += item.AsDictionary()->Get("_name").Description() + " ";
    return text;
  };
  const fs::path file = fs::path(DeviceStoreFolder()) / "p.plist";
  Write(DeviceStoreFolder(), "p.plist", named("First"));
  Write(DeviceStoreFolder(), "q.plist", named("Other"));
  EXPECT_EQ(names(), "First Other ");
  // The same size, and the modification time put back: the change time still tells.
  const fs::file_time_type modified = fs::last_write_time(file);
  // "First" and "Again" both have five letters, so the size stays the same, and writing in place
  // keeps the inode. With the modification time restored below, the change time is the one part of
  // the identity left to differ.
  Write(DeviceStoreFolder(), "p.plist", named("Again"));
  fs::last_write_time(file, modified);
  EXPECT_EQ(names(), "Again Other ");
  fs::remove(file);
  EXPECT_EQ(names(), "Other ");
  // A removed file is no error, so nothing may have been logged.
  EXPECT_TRUE(Lines().empty());
}

// The file is written once and not touched again, so differences between the results can come only
// from the labels or the scope.
TEST_F(ProfileStoreTest, ItemsKeptForAFileAreMadeAgainForOtherLabelsOrScope) {
  Write(DeviceStoreFolder(), "p.plist", WifiProfile());
  const Labels german(PlistValue::Dictionary({{"Identifier", S("Kennung")}, {"User", S("Benutzer")}}));
  // Gives a readable text for an empty result, so a failing read shows up as a failed comparison
  // and not as an access outside the vector.
  const auto first = [](const std::vector<PlistValue>& items) {
    return items.empty() ? std::string("(none)") : items[0].Description();
  };
  const std::string english = first(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, Labels()));
  EXPECT_NE(english.find("Identifier = com.example.wifi;"), std::string::npos) << english;
  const std::string translated = first(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, german));
  EXPECT_NE(translated.find("Kennung = com.example.wifi;"), std::string::npos) << translated;
  // Uses the same labels object as the call before, so the scope alone has to cause the new item.
  const std::string user = first(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::User, german));
  EXPECT_NE(user.find("Scope = Benutzer;"), std::string::npos) << user;
  // Kept items are shared between requests, so they are fixed.
  EXPECT_FALSE(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::User, german)[0].IsMutable());
}

// The fixture has removed both folders and nothing is written here. The result must still be an
// array, with no items, and not an empty value.
TEST_F(ProfileStoreTest, AMissingStoreHasNoProfilesAndIsNoError) {
  EXPECT_EQ(ProfilesReportItems(1000, Labels()).AsArray()->Count(), 0u);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace qv::varnoc
