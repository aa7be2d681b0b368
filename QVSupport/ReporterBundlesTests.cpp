#include "QVSupport/ReporterBundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/TempFolder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class ReporterBundlesTest : public ::testing::Test {
 protected:
  // A bundle `name`.bundle with the Info.plist entries given as XML; the test plug-in is copied
  // in as Contents/Linux/<object> unless object is empty.
  std::string MakeBundle(const std::string& name, const std::string& entries,
                         const std::string& object = "plugin.so") {
    const fs::path bundle = folder_ / (name + ".bundle");
    fs::create_directories(bundle / "Contents" / "Linux");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries
        << "</dict></plist>\n";
    if (!object.empty()) fs::copy_file(QV_TEST_PLUGIN, bundle / "Contents" / "Linux" / object);
    return bundle.string();
  }

  static std::string Entries(const std::string& factory,
                             const std::string& executable = "plugin.so") {
    return "<key>CFBundleExecutable</key><string>" + executable +
           "</string><key>QVReporterFactory</key><string>" + factory + "</string>";
  }

  const qv::testing::TempFolder temp_{"qv-bundles"};
  const fs::path folder_ = temp_.Path();
};

TEST_F(ReporterBundlesTest, LoadsTheBundlesReporterAndTellsItItsBundle) {
  const std::string path = MakeBundle(
      "Test", Entries("TestReporterCreate") + "<key>QVSectionName</key><string>Tests</string>");
  Expected<ReporterBundle> loaded = LoadReporterBundle(path + "/");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->name, "Test");
  EXPECT_EQ(loaded->sectionName, "Tests");
  EXPECT_TRUE(loaded->reporter->bundlePath().Equals(PlistValue::String(path)));
  const PlistValue section = loaded->reporter->updateDictionary(PlistValue::MutableDictionary());
  const PlistValue items = section.AsDictionary()->Get("_items");
  ASSERT_EQ(items.AsArray()->Count(), 1u);
  EXPECT_EQ(items.AsArray()->At(0).Description(), "{ _name = \"from the test plug-in\"; }");
}

TEST_F(ReporterBundlesTest, SectionNameDefaultsToTheBundlesName) {
  Expected<ReporterBundle> loaded =
      LoadReporterBundle(MakeBundle("Plain", Entries("TestReporterCreate")));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->sectionName, "Plain");
}

TEST_F(ReporterBundlesTest, EachFailureSaysWhy) {
  struct Case {
    const char* name;
    std::string entries;
    std::string object;
    std::string why;  // the start of the reason
  };
  const Case cases[] = {
      {"NoExecutable", "<key>QVReporterFactory</key><string>TestReporterCreate</string>",
       "plugin.so", "Contents/Info.plist has no CFBundleExecutable string"},
      {"NoFactory", "<key>CFBundleExecutable</key><string>plugin.so</string>", "plugin.so",
       "Contents/Info.plist has no QVReporterFactory string"},
      {"Escapes", Entries("TestReporterCreate", "../../x.so"), "plugin.so",
       "Contents/Info.plist names an executable outside Contents/Linux/"},
      {"Missing", Entries("TestReporterCreate"), "", "/"},
      {"WrongFactory", Entries("NoSuchFactory"), "plugin.so",
       "Contents/Linux/plugin.so exports no factory NoSuchFactory"},
      {"Nothing", Entries("TestReporterCreateNothing"), "plugin.so",
       "the factory TestReporterCreateNothing made no reporter"},
      {"Raising", Entries("TestReporterCreateRaising"), "plugin.so",
       "the factory TestReporterCreateRaising raised: no reporter today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<ReporterBundle> loaded =
        LoadReporterBundle(MakeBundle(c.name, c.entries, c.object));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().substr(0, c.why.size()), c.why) << loaded.error();
  }

  const auto failure = [](const std::string& path) {
    const Expected<ReporterBundle> loaded = LoadReporterBundle(path);
    return loaded ? std::string("(loaded)") : loaded.error();
  };
  std::string why = failure((folder_ / "Absent.bundle").string());
  EXPECT_EQ(why.rfind("Contents/Info.plist: ", 0), 0u) << why;
  const fs::path notElf = folder_ / "NotElf.bundle";
  MakeBundle("NotElf", Entries("TestReporterCreate"), "");
  std::ofstream(notElf / "Contents" / "Linux" / "plugin.so") << "not a shared object";
  why = failure(notElf.string());
  EXPECT_NE(why.find("plugin.so"), std::string::npos) << why;
}

TEST_F(ReporterBundlesTest, FindsBundleFoldersOnlySortedByName) {
  MakeBundle("B", Entries("TestReporterCreate"));
  MakeBundle("A", Entries("TestReporterCreate"));
  fs::create_directories(folder_ / "NotABundle");
  std::ofstream(folder_ / "File.bundle") << "a file, not a folder";
  const auto found = FindReporterBundles(folder_.string());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (folder_ / "A.bundle").string());
  EXPECT_EQ((*found)[1], (folder_ / "B.bundle").string());

  const auto absent = FindReporterBundles((folder_ / "absent").string());
  ASSERT_FALSE(absent);
  EXPECT_FALSE(absent.error().empty());
}

}  // namespace
}  // namespace qv
