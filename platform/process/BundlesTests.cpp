#include "platform/process/Bundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/TempFolder.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

std::string InfoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" "
         "\"http://example.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         entries + "</plist>\n";
}

// Names "Profiles", the file MakeBundle creates by default, so the two defaults together make a
// valid bundle.
const std::string kProfilesInfo = InfoPlist(
    "<dict>\n"
    "  <key>CFBundleExecutable</key><string>Profiles</string>\n"
    "  <key>CFBundleVisibleComponentName</key><string>Profiles Reporter</string>\n"
    "</dict>\n");

class BundleFolder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  // Makes <root>/<bundle>/Contents/Info.plist holding `info` (none when empty) and the empty
  // files `executables` under Contents/Linux/; gives the bundle's path.
  fs::path MakeBundle(const std::string& bundle, const std::string& info,
                      std::initializer_list<const char*> executables = {"Profiles"}) {
    const fs::path path = root_ / bundle;
    fs::create_directories(path / "Contents" / "Linux");
    // The stream is a temporary, closed at the end of the statement, so the contents are on disk
    // before a look-up reads them.
    if (!info.empty()) std::ofstream(path / "Contents" / "Info.plist") << info;
    for (const char* name : executables) std::ofstream(path / "Contents" / "Linux" / name);
    return path;
  }

  const qv::testing::TempFolder folder_{"bundles"};
  const fs::path root_ = folder_.Path();
};

TEST_F(BundleFolder, FindsTheBundleOfItsMainExecutable) {
  const fs::path bundle = MakeBundle("Profiles.bundle", kProfilesInfo);
  const BundleRef found =
      CreateBundleWithExecutableIfMightBeBundle((bundle / "Contents/Linux/Profiles").string());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Path(), bundle.string());
  EXPECT_TRUE(found->ValueForInfoDictionaryKey("CFBundleVisibleComponentName")
                  .Equals(PlistValue::String("Profiles Reporter")));
  // A key the property list lacks reads as a value that is nothing, not as an error.
  EXPECT_TRUE(found->ValueForInfoDictionaryKey("CFBundleIdentifier").IsNothing());
}

TEST_F(BundleFolder, ProgramBundlesAndUntidyPathsCount) {
  const fs::path app = MakeBundle("Host.app", kProfilesInfo);
  const BundleRef found = CreateBundleWithExecutableIfMightBeBundle(
      (app / "Contents/Linux/../Linux/./Profiles").string());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Path(), app.string());
}

TEST_F(BundleFolder, RelativePathsAreTakenFromTheCurrentDirectory) {
  MakeBundle("Profiles.bundle", kProfilesInfo);
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const BundleRef found =
      CreateBundleWithExecutableIfMightBeBundle("Profiles.bundle/Contents/Linux/Profiles");
  // The current directory belongs to the whole process. It is put back before the assertions,
  // since a failing ASSERT leaves the test at once and TearDown then removes the folder.
  fs::current_path(previous);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Path(), (root_ / "Profiles.bundle").string());
}

TEST_F(BundleFolder, AnythingElseIsNoBundle) {
  struct Case {
    const char* what;
    const char* bundle;
    std::string info;
    const char* executable;  // looked up, relative to the bundle folder
  };
  // Each case spoils one condition and keeps the others. For "Contents/Profiles" the file's parent
  // is "Contents" where "Linux" is needed; an empty `executable` appends just a slash, which
  // leaves the path without a file name.
  const Case cases[] = {
      {"a helper beside the main executable", "A.bundle", kProfilesInfo, "Contents/Linux/Helper"},
      {"a folder without the bundle extension", "A.plugin", kProfilesInfo,
       "Contents/Linux/Profiles"},
      {"an executable outside Contents/Linux", "A.bundle", kProfilesInfo, "Contents/Profiles"},
      {"the bundle folder itself", "A.bundle", kProfilesInfo, ""},
      {"no information dictionary", "A.bundle", "", "Contents/Linux/Profiles"},
      {"an information array", "A.bundle", InfoPlist("<array><string>Profiles</string></array>"),
       "Contents/Linux/Profiles"},
      {"an executable name that is no string", "A.bundle",
       InfoPlist("<dict><key>CFBundleExecutable</key><integer>1</integer></dict>"),
       "Contents/Linux/Profiles"},
      {"no executable name", "A.bundle", InfoPlist("<dict/>"), "Contents/Linux/Profiles"},
      {"a damaged information file", "A.bundle", "<plist><dict><key>", "Contents/Linux/Profiles"},
  };
  for (const Case& c : cases) {
    // Both files exist in every case, so "Helper" is refused because CFBundleExecutable says
    // "Profiles", not because the file is absent.
    const fs::path bundle = MakeBundle(c.bundle, c.info, {"Profiles", "Helper"});
    EXPECT_EQ(CreateBundleWithExecutableIfMightBeBundle((bundle / c.executable).string()), nullptr)
        << c.what;
    // Most cases reuse "A.bundle". Without this, the case that writes no Info.plist would find the
    // valid one left by an earlier case and get a bundle.
    fs::remove_all(bundle);
  }
  // Paths with no bundle folders above them: an empty one, the root, which has no file name, and a
  // bare name, which is taken from the current directory.
  EXPECT_EQ(CreateBundleWithExecutableIfMightBeBundle(""), nullptr);
  EXPECT_EQ(CreateBundleWithExecutableIfMightBeBundle("/"), nullptr);
  EXPECT_EQ(CreateBundleWithExecutableIfMightBeBundle("Profiles"), nullptr);
}

}  // namespace
}  // namespace qv::platform
