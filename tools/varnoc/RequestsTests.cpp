/*
 * Sends hand-made requests through ReplyToRequest and bundle paths through LabelsForBundlePath,
 * working on real files. The fixture gives each test a device store with one unsigned profile.
 * Replies are compared as printed text or field by field; labels are judged by what they make of
 * the key "Identifier", where a German word means the bundle's table was used and the key itself
 * means it was not.
 */
#include "tools/varnoc/Requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Common/TestFakes.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "tests/TestRoot.h"

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

PlistValue S(const std::string& text) { return PlistValue::String(text); }

class RequestsTest : public testing::FakePlatform {
 protected:
  RequestsTest() {
    // Profiles left by an earlier test would turn up in "_items", which is compared whole, so the
    // store is emptied first. Removing an absent folder is no error.
    fs::remove_all(DeviceStoreFolder());
    fs::create_directories(DeviceStoreFolder());
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test reads it.
    std::ofstream(fs::path(DeviceStoreFolder()) / "p.plist")
        << "<plist><dict><key>Identifier</key><string>com.example.p</string><key>DisplayName</key>"
           "<string>P</string><key>Payloads</key><array/></dict></plist>";
  }

  // A bundle with German labels at `bundle`.
  static void MakeLabelledBundle(const fs::path& bundle) {
    // Must be the folder that Language() derives from the locale the test sets: "de" from
    // "de_DE.UTF-8".
    const fs::path resources = bundle / "Contents" / "Resources" / "de.lproj";
    fs::create_directories(resources);
    std::ofstream(resources / "ProfileLabels.plist")
        << "<plist><dict><key>Identifier</key><string>Kennung</string></dict></plist>";
  }
};

TEST_F(RequestsTest, ProfilesCommandGetsItemsAndASuccessRecord) {
  for (const PlistValue& request :
       {PlistValue::Dictionary({{"Command", S("VorlixReport_Profiles")}}),
        PlistValue::Dictionary({{"_XPCUtilInternal", PlistValue::True()},
                                {"_XPCUtilCommand", S("VorlixReport_Profiles")}})}) {
    const PlistValue reply = ReplyToRequest(request, 1000);
    EXPECT_EQ(reply.Description(),
              "{ _items = ( { _name = P; Identifier = com.example.p; Verification = Unsigned; "
              "Scope = Device; _items = (); } ); __Error__ = { domain = NSCocoaErrorDomain; code "
              "= 0; }; }");
  }
}

TEST_F(RequestsTest, BadRequestsGetAnErrorRecordWithADescription) {
  struct Case {
    PlistValue request;
    std::int64_t code;
    const char* description;
  };
  // A number as command fails AsString(). With the internal flag set only "_XPCUtilCommand" is
  // looked up, so the "Command" beside it does not count.
  const Case cases[] = {
      {PlistValue::Array({}), kBadRequest, "The request is not a dictionary"},
      {PlistValue::Dictionary({}), kBadRequest, "The request has no command"},
      {PlistValue::Dictionary({{"Command", PlistValue::Int32(1)}}), kBadRequest,
       "The request has no command"},
      {PlistValue::Dictionary({{"_XPCUtilInternal", PlistValue::True()},
                               {"Command", S("VorlixReport_Profiles")}}),
       kBadRequest, "The request has no command"},
      {PlistValue::Dictionary({{"Command", S("Erase")}}), kUnknownCommand, "Unknown command: Erase"},
  };
  for (const Case& c : cases) {
    const PlistValue record = ReplyToRequest(c.request, 0).AsDictionary()->Get("__Error__");
    ASSERT_TRUE(record.IsExactly(PlistKind::Dictionary)) << c.description;
    EXPECT_EQ(record.AsDictionary()->Get("domain").Description(), "org.vorlix.varnoc");
    EXPECT_EQ(record.AsDictionary()->Get("code").IntegerValue(), c.code);
    EXPECT_EQ(record.AsDictionary()->Get("userInfo").AsDictionary()->Get("NSLocalizedDescription")
                  .Description(), c.description);
  }
}

TEST_F(RequestsTest, LabelsComeOnlyFromBundlesDirectlyInTheInstalledFolder) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  const fs::path installed = InstalledPluginsFolder();
  const fs::path outside = fs::path(QvRoot()) / "elsewhere";
  // Three bundles with equal labels, so that only their place can explain a different result.
  MakeLabelledBundle(installed / "R.bundle");
  MakeLabelledBundle(outside / "R.bundle");
  MakeLabelledBundle(installed / "sub" / "R.bundle");
  struct Case {
    std::string path;
    const char* label;
  };
  // The double slash passes because fs::path compares by components; "/./" and "sub/.." leave
  // components that lexically_normal() drops, and a trailing slash leaves no file name. The absent
  // bundle passes the text check, but its labels file is not there.
  const Case cases[] = {
      {(installed / "R.bundle").string(), "Kennung"},
      {(outside / "R.bundle").string(), "Identifier"},
      {(installed / "sub" / "R.bundle").string(), "Identifier"},
      {(installed / "sub" / ".." / "R.bundle").string(), "Identifier"},
      {(installed / "R.bundle").string() + "/", "Identifier"},
      {installed.string() + "//R.bundle", "Kennung"},  // the same path, written loosely
      {installed.string() + "/./R.bundle", "Identifier"},
      {"R.bundle", "Identifier"},
      {(installed / "Absent.bundle").string(), "Identifier"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LabelsForBundlePath(S(c.path))("Identifier"), c.label) << c.path;
  }
  EXPECT_EQ(LabelsForBundlePath(PlistValue())("Identifier"), "Identifier");
  // Unchanged, the labels are the very same table; changed, they are read again.
  const PlistValue path = S((installed / "R.bundle").string());
  EXPECT_TRUE(LabelsForBundlePath(path).Table().IsSameObject(LabelsForBundlePath(path).Table()));
  // The longer word changes the file's size along with its contents, and the table kept for the
  // old identity must not be returned.
  std::ofstream(installed / "R.bundle/Contents/Resources/de.lproj/ProfileLabels.plist")
      << "<plist><dict><key>Identifier</key><string>Kennzeichen</string></dict></plist>";
  EXPECT_EQ(LabelsForBundlePath(path)("Identifier"), "Kennzeichen");
  ::setenv("LC_ALL", "C", 1);
  // "C" begins with no lower-case letter, so Language() gives "en", for which the bundle has no
  // folder. The German table is kept under its own file path and does not answer.
  EXPECT_EQ(LabelsForBundlePath(S((installed / "R.bundle").string()))("Identifier"), "Identifier");
  ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace qv::varnoc
