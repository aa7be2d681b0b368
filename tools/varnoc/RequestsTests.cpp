#include "tools/varnoc/Requests.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/TestFakes.h"
#include "platform/messaging/Message.h"
#include "platform/messaging/WireFormat.h"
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
    fs::remove_all(UserStoreFolder(1000));
    fs::remove_all(DeviceStoreFolder());
    fs::create_directories(DeviceStoreFolder());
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
  const Case cases[] = {
      {PlistValue::Array({}), kBadRequest, "The request is not a dictionary"},
      {PlistValue::Dictionary({}), kBadRequest, "The request has no command"},
      {PlistValue::Dictionary({{"Command", PlistValue::Int32(1)}}), kBadRequest,
       "The request has no command"},
      {PlistValue::Dictionary(
           {{"_XPCUtilInternal", PlistValue::True()}, {"Command", S("VorlixReport_Profiles")}}),
       kBadRequest, "The request has no command"},
      {PlistValue::Dictionary({{"Command", S("Erase")}}), kUnknownCommand,
       "Unknown command: Erase"},
  };
  for (const Case& c : cases) {
    const PlistValue record = ReplyToRequest(c.request, 0).AsDictionary()->Get("__Error__");
    ASSERT_TRUE(record.IsExactly(PlistKind::Dictionary)) << c.description;
    EXPECT_EQ(record.AsDictionary()->Get("domain").Description(), "org.vorlix.varnoc");
    EXPECT_EQ(record.AsDictionary()->Get("code").IntegerValue(), c.code);
    EXPECT_EQ(record.AsDictionary()
                  ->Get("userInfo")
                  .AsDictionary()
                  ->Get("NSLocalizedDescription")
                  .Description(),
              c.description);
  }
}

TEST_F(RequestsTest, LabelsComeOnlyFromBundlesDirectlyInTheInstalledFolder) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  const fs::path installed = InstalledPluginsFolder();
  const fs::path outside = fs::path(QvRoot()) / "elsewhere";
  MakeLabelledBundle(installed / "R.bundle");
  MakeLabelledBundle(outside / "R.bundle");
  MakeLabelledBundle(installed / "sub" / "R.bundle");
  struct Case {
    std::string path;
    const char* label;
  };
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
      // The path as the kernel would take it ends at the NUL: "<folder>/notabundle".
      {(installed / "notabundle").string() + std::string(1, '\0') + ".bundle", "Identifier"},
      {(installed / "R.bundle").string() + "\x1B", "Identifier"},
  };
  // Labels that would be read, were the path cut at its NUL.
  std::ofstream(installed / "notabundle")
      << "<plist><dict><key>Identifier</key><string>Kennung</string></dict></plist>";
  for (const Case& c : cases) {
    EXPECT_EQ(LabelsForBundlePath(S(c.path))("Identifier"), c.label) << c.path;
  }
  EXPECT_EQ(LabelsForBundlePath(PlistValue())("Identifier"), "Identifier");
  // Unchanged, the labels are the very same table; changed, they are read again.
  const PlistValue path = S((installed / "R.bundle").string());
  EXPECT_TRUE(LabelsForBundlePath(path).Table().IsSameObject(LabelsForBundlePath(path).Table()));
  std::ofstream(installed / "R.bundle/Contents/Resources/de.lproj/ProfileLabels.plist")
      << "<plist><dict><key>Identifier</key><string>Kennzeichen</string></dict></plist>";
  EXPECT_EQ(LabelsForBundlePath(path)("Identifier"), "Kennzeichen");
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(LabelsForBundlePath(S((installed / "R.bundle").string()))("Identifier"), "Identifier");
  ::unsetenv("LC_ALL");
}

PlistValue ProfilesRequest() {
  return PlistValue::Dictionary({{"Command", S("VorlixReport_Profiles")}});
}

std::string ErrorDescription(const PlistValue& reply) {
  const PlistValue record = reply.AsDictionary()->Get("__Error__");
  if (record.AsDictionary()->Get("domain").Description() != "org.vorlix.varnoc") return "(success)";
  EXPECT_EQ(record.AsDictionary()->Get("code").IntegerValue(), kStoreUnreadable);
  return record.AsDictionary()
      ->Get("userInfo")
      .AsDictionary()
      ->Get("NSLocalizedDescription")
      .Description();
}

std::vector<std::string> ItemNames(const PlistValue& reply) {
  std::vector<std::string> names;
  for (const PlistValue& item : *reply.AsDictionary()->Get("_items").AsArray())
    names.push_back(item.AsDictionary()->Get("_name").AsString()->ToUtf8());
  return names;
}

// The reply as the service sends it: false when no frame can carry it.
bool Encodes(const PlistValue& reply, std::string* why) {
  platform::Message envelope = platform::Message::Dictionary();
  envelope.Set("XPCUtilReply", platform::MessageFromPlist(reply));
  std::vector<std::uint8_t> frame;
  std::vector<int> descriptors;
  Expected<void> encoded = platform::wire::EncodeFrame(envelope, 1, 1, frame, descriptors);
  if (!encoded) *why = std::move(encoded).error();
  return encoded.has_value();
}

void WriteUserProfile(const char* name) {
  fs::create_directories(UserStoreFolder(1000));
  std::ofstream(fs::path(UserStoreFolder(1000)) / "u.plist")
      << "<plist><dict><key>Identifier</key><string>com.example.u</string><key>DisplayName</key>"
         "<string>"
      << name << "</string><key>Payloads</key><array/></dict></plist>";
}

// The reply the service sends from the bytes it keeps is, byte for byte, the reply message's
// frame body.
void ExpectTheEncodedReplyIsTheReply(std::uint32_t uid) {
  const PreparedReply prepared = PrepareReply(ProfilesRequest(), uid);
  ASSERT_TRUE(prepared.encoded.Ready());
  std::vector<std::uint8_t> joined = prepared.encoded.head;
  for (const auto* part :
       {prepared.encoded.device.get(), prepared.encoded.user.get(), &prepared.encoded.tail})
    joined.insert(joined.end(), part->begin(), part->end());
  std::vector<std::uint8_t> frame;
  std::vector<int> descriptors;
  const Expected<void> encoded = platform::wire::EncodeFrame(
      ReplyEnvelope(ReplyToRequest(ProfilesRequest(), uid)), 1, 1, frame, descriptors);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(joined,
            std::vector<std::uint8_t>(frame.begin() + platform::wire::kHeaderSize, frame.end()));
}

TEST_F(RequestsTest, TheKeptReplyBytesAreTheReplyWhateverTheStoreHolds) {
  ExpectTheEncodedReplyIsTheReply(1000);  // the device's profile alone
  WriteUserProfile("U");
  ExpectTheEncodedReplyIsTheReply(1000);
  WriteUserProfile("Renamed");
  ExpectTheEncodedReplyIsTheReply(1000);
  // A folder that cannot be read: its failure in the record, the other folder's items beside.
  fs::remove_all(DeviceStoreFolder());
  std::ofstream(DeviceStoreFolder()) << "not a folder";
  ExpectTheEncodedReplyIsTheReply(1000);
  EXPECT_EQ(ItemNames(ReplyToRequest(ProfilesRequest(), 1000)),
            std::vector<std::string>{"Renamed"});
}

TEST_F(RequestsTest, AFolderThatCannotBeReadIsAnErrorBesideTheItemsThatCould) {
  WriteUserProfile("U");
  // The device's folder is a file.
  fs::remove_all(DeviceStoreFolder());
  std::ofstream(DeviceStoreFolder()) << "not a folder";
  PlistValue reply = ReplyToRequest(ProfilesRequest(), 1000);
  EXPECT_EQ(ItemNames(reply), std::vector<std::string>{"U"});
  EXPECT_EQ(ErrorDescription(reply),
            "Cannot read the profile folder " + DeviceStoreFolder() + ": Not a directory");

  // Every descriptor taken: neither folder can be opened.
  fs::remove(DeviceStoreFolder());
  fs::create_directories(DeviceStoreFolder());
  // Every descriptor taken (spare: how many are left free): neither folder can be opened; with
  // one free, each folder opens but not a file in it.
  const auto replyWithDescriptorsLeft = [](int spare) {
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < spare; ++i, taken.pop_back()) ::close(taken.back());
    const PlistValue answer = ReplyToRequest(ProfilesRequest(), 1000);
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return answer;
  };
  reply = replyWithDescriptorsLeft(0);
  EXPECT_EQ(ItemNames(reply), std::vector<std::string>{});
  EXPECT_EQ(ErrorDescription(reply), "Cannot read the profile folder " + DeviceStoreFolder() +
                                         ": Too many open files; " +
                                         "Cannot read the profile folder " + UserStoreFolder(1000) +
                                         ": Too many open files");
  std::ofstream(fs::path(DeviceStoreFolder()) / "p.plist")
      << "<plist><dict><key>Identifier</key><string>com.example.p</string><key>DisplayName</key>"
         "<string>P</string><key>Payloads</key><array/></dict></plist>";
  // U, read before and unchanged, needs no descriptor of its own.
  reply = replyWithDescriptorsLeft(1);
  EXPECT_EQ(ItemNames(reply), std::vector<std::string>{"U"});
  EXPECT_EQ(ErrorDescription(reply), "Cannot read the profile file " + DeviceStoreFolder() +
                                         "/p.plist: Too many open files");

  // With descriptors again, the same store is whole and the reply a success: no failure was kept.
  reply = ReplyToRequest(ProfilesRequest(), 1000);
  EXPECT_EQ(ItemNames(reply), (std::vector<std::string>{"P", "U"}));
  EXPECT_EQ(ErrorDescription(reply), "(success)");
}

TEST_F(RequestsTest, AReplyEndsWithAnErrorItemWhereTheNextProfileWouldNotFitAndStillEncodes) {
  // 25 profiles of 700 KiB each: together more than one frame's 16 MiB.
  fs::remove_all(DeviceStoreFolder());
  fs::create_directories(DeviceStoreFolder());
  const std::string filler(700 << 10, 'x');
  for (int i = 10; i < 35; ++i) {
    std::ofstream(fs::path(DeviceStoreFolder()) / ("p" + std::to_string(i) + ".plist"))
        << "<plist><dict><key>Identifier</key><string>com.example.p" << i
        << "</string><key>DisplayName</key><string>P" << i
        << "</string><key>Description</key><string>" << filler
        << "</string><key>Payloads</key><array/></dict></plist>";
  }
  WriteUserProfile("U");
  const PlistValue reply = ReplyToRequest(ProfilesRequest(), 1000);
  const std::vector<std::string> names = ItemNames(reply);
  ASSERT_GE(names.size(), 2u);
  const std::size_t served = names.size() - 1;
  EXPECT_LT(served, 25u);
  EXPECT_EQ(names.back(), "** Error ** " + std::to_string(26 - served) +
                              " profile files were left out: the report would be larger than one "
                              "reply can carry");
  EXPECT_EQ(names[served - 1], "P" + std::to_string(10 + served - 1));
  std::string why;
  EXPECT_TRUE(Encodes(reply, &why)) << why;
  EXPECT_EQ(ErrorDescription(reply), "(success)");
  ExpectTheEncodedReplyIsTheReply(1000);
}

TEST_F(RequestsTest, TheDeepestProfileServedStillEncodes) {
  // Nested one level deeper at a time until the store refuses it: the one before still travels.
  fs::remove_all(DeviceStoreFolder());
  fs::create_directories(DeviceStoreFolder());
  std::string served;
  for (int depth = 100; depth < 140; ++depth) {
    std::string nested;
    for (int i = 0; i < depth; ++i) nested += "<array>";
    nested += "<true/>";
    for (int i = 0; i < depth; ++i) nested += "</array>";
    std::ofstream(fs::path(DeviceStoreFolder()) / "deep.plist")
        << "<plist><dict><key>Identifier</key><string>com.example.deep</string><key>DisplayName"
           "</key><string>Deep</string><key>Payloads</key><array><dict><key>Type</key><string>T"
           "</string><key>Identifier</key><string>com.example.deep.t</string><key>Settings</key>"
           "<dict><key>Nested</key>"
        << nested << "</dict></dict></array></dict></plist>";
    const PlistValue reply = ReplyToRequest(ProfilesRequest(), 1000);
    if (ItemNames(reply) != std::vector<std::string>{"Deep"}) {
      EXPECT_FALSE(served.empty()) << "refused at " << depth;
      break;
    }
    served.clear();
    if (!Encodes(reply, &served)) FAIL() << "served at " << depth << " and not sent: " << served;
    served = std::to_string(depth);
  }
  EXPECT_EQ(served, "122");
}

}  // namespace
}  // namespace qv::varnoc
