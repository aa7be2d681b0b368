#include "platform/files/PreferencesStore.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Backend.h"
#include "platform/files/PreferencesStoreFake.h"
#include "platform/process/Settings.h"
#include "tests/PlistFixtures.h"
#include "tests/TestRoot.h"

namespace qv::platform {
namespace {

using testing::BinaryPlist;
using testing::WriteFileAtomically;
using testing::XmlPlist;

// Has to be a reverse-DNS identifier: for anything else PreferencesFilePath gives an empty path,
// and the fixture would have no file to write.
constexpr const char* kDomain = "org.example.store";

class PreferencesStoreTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so path_ is already set. Removing the file here
  // gives the test that expects no file a clean start, whatever an earlier run left.
  PreferencesStoreTest() { testing::RemoveEntry(path_); }
  ~PreferencesStoreTest() override { testing::RemoveEntry(path_); }
  void Write(const std::string& bytes) { WriteFileAtomically(path_, bytes); }

 private:
  const std::string path_ = PreferencesFilePath(kDomain);
};

TEST_F(PreferencesStoreTest, TheDomainsFileLivesUnderTheRoot) {
  EXPECT_EQ(PreferencesFilePath(kDomain), QvRoot() + "/etc/qv/preferences/org.example.store.plist");
  for (const char* domain :
       {"", "plain", "../org.example", "org.example/x", "org..example", ".org.example"})
    EXPECT_EQ(PreferencesFilePath(domain), "") << domain;
}

TEST_F(PreferencesStoreTest, ValuesComeFromTheFileInEitherFormatAtEveryCall) {
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", kDomain).IsNothing()) << "no file yet";
  Write(XmlPlist(PlistValue::Dictionary({{"EnableDebug", PlistValue::String("YES")}})));
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", kDomain).Equals(PlistValue::String("YES")));
  EXPECT_TRUE(CopyPreferenceValue("BeepOnError", kDomain).IsNothing());
  Write(BinaryPlist(PlistValue::Dictionary(
      {{"EnableDebug", PlistValue::False()}, {"BeepOnError", PlistValue::Null()}})));
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", kDomain).IsSameObject(PlistValue::False()))
      << "the change is seen at the next call";
  // Missing and null are kept apart: the same key gave nothing while the first file lacked it.
  EXPECT_TRUE(CopyPreferenceValue("BeepOnError", kDomain).IsSameObject(PlistValue::Null()))
      << "a stored null is a value; what it means is the caller's";
}

TEST_F(PreferencesStoreTest, ABadFileOrDomainIsNoValue) {
  // In turn: a well-formed list whose top level is an array, XML cut off before its closing tags,
  // and a binary header with nothing after it.
  for (const std::string& bytes :
       {XmlPlist(PlistValue::Array({PlistValue::String("EnableDebug")})),
        std::string("<plist><dict><key>EnableDebug</key><true/>"), std::string("bplist00")}) {
    Write(bytes);
    EXPECT_TRUE(CopyPreferenceValue("EnableDebug", kDomain).IsNothing()) << bytes;
  }
  // A domain that is not an identifier never names a file, even one that is there.
  WriteFileAtomically(RootedPath("/etc/qv/preferences/../leak.plist"),
                      XmlPlist(PlistValue::Dictionary({{"EnableDebug", PlistValue::True()}})));
  // The file written above sits exactly where this domain would lead if joined unchecked, so the
  // empty answer comes from the identifier check and not from a missing file.
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", "../leak").IsNothing());
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", "").IsNothing());
}

TEST(FakePreferencesStore, StandsInThroughTheBackend) {
  FakePreferencesStore fake;
  ScopedBackend<PreferencesStore> scoped(fake);
  fake.Set(kDomain, "EnableDebug", PlistValue::True());
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", kDomain).IsSameObject(PlistValue::True()));
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", "org.example.other").IsNothing());
  // Storing nothing erases the key but leaves the domain, so the next call misses at the key; the
  // call for org.example.other missed at the domain.
  fake.Set(kDomain, "EnableDebug", PlistValue());
  EXPECT_TRUE(CopyPreferenceValue("EnableDebug", kDomain).IsNothing());
  // Misses count too, since the fake counts before it looks up; Set does not.
  EXPECT_EQ(fake.Calls(), 3u);
}

}  // namespace
}  // namespace qv::platform
