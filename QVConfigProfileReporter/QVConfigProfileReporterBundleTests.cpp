// The built plug-in bundle as the host finds it: its layout, what it exports, and that loading it
// does no work of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "QVSupport/ReporterBundles.h"
#include "platform/plist/PlistFile.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kObject =
    std::string(QV_REPORTER_BUNDLE) + "/Contents/Linux/QVConfigProfileReporter.so";

std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return lines;
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(ReporterBundleTest, InfoPlistNamesTheSectionTheFactoryAndTheObjectBesideIt) {
  const PlistValue info = ReadPlistFile(std::string(QV_REPORTER_BUNDLE) + "/Contents/Info.plist")
                              .value_or(PlistValue());
  ASSERT_TRUE(info.IsExactly(PlistKind::Dictionary));
  EXPECT_EQ(info.AsDictionary()->Get("CFBundleExecutable").Description(),
            "QVConfigProfileReporter.so");
  EXPECT_EQ(info.AsDictionary()->Get("QVReporterFactory").Description(),
            "QVConfigProfileReporterCreate");
  EXPECT_EQ(info.AsDictionary()->Get("QVSectionName").Description(), "Configuration Profiles");
  EXPECT_TRUE(fs::is_regular_file(kObject));
}

TEST(ReporterBundleTest, ExportsItsFactoryAndNothingElse) {
  std::vector<std::string> names;
  for (const std::string& line : Lines("nm -D --defined-only '" + kObject + "'"))
    names.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(names, std::vector<std::string>{"QVConfigProfileReporterCreate"});
}

TEST(ReporterBundleTest, UsesTheHostsPlatformRatherThanACopyOfItsOwn) {
  // The main queue and the backends must be the host's: a copy inside the plug-in would never be
  // served by the host's main loop.
  bool importsMainQueue = false;
  for (const std::string& line : Lines("nm -D --undefined-only '" + kObject + "'"))
    importsMainQueue = importsMainQueue || line.ends_with("_ZN2qv8platform9MainQueueEv");
  EXPECT_TRUE(importsMainQueue);
  for (const std::string& line : Lines("nm --defined-only '" + kObject + "'"))
    EXPECT_FALSE(line.ends_with(" _ZN2qv8platform9MainQueueEv")) << line;
}

TEST(ReporterBundleTest, HasNoInitialisersOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers add initialisers of their own";
#else
  // What runs at load time is .init_array: one entry is the toolchain's own (frame_dummy);
  // any more would be a constructor of the plug-in's, doing work before anyone asked.
  std::string size;
  for (const std::string& line : Lines("readelf -W -S '" + kObject + "'")) {
    const std::size_t at = line.find(".init_array");
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at));
    std::string name, type, address, offset;
    fields >> name >> type >> address >> offset >> size;
  }
  EXPECT_EQ(size, "000008");
#endif
}

TEST(ReporterBundleTest, LoadingDoesNoWorkOfItsOwn) {
  const std::size_t before = ThreadCount();
  Expected<ReporterBundle> loaded = LoadReporterBundle(QV_REPORTER_BUNDLE);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->sectionName, "Configuration Profiles");
  EXPECT_TRUE(loaded->reporter->bundlePath().Equals(PlistValue::String(QV_REPORTER_BUNDLE)));
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace qv
