#include "platform/files/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/Backend.h"
#include "platform/files/FileSystemFake.h"
#include "platform/process/Settings.h"
#include "tests/PlistFixtures.h"
#include "tests/TestRoot.h"

namespace qv::platform {
namespace {

using testing::BinaryPlist;
using testing::SetModificationTime;
using testing::WriteFileAtomically;
using testing::XmlPlist;

// Each test works in a directory of its own under the private root.
class FileSystemTest : public ::testing::Test {
 protected:
  // The directory is named after the running test and emptied before it is made, not afterwards.
  // Entries left by an earlier run would otherwise make symlink or mkfifo fail because the name is
  // taken.
  FileSystemTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = RootedPath("/files/") + info->name();
    testing::RemoveEntry(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The target is stored in the link as given, so a relative one is resolved from the link's own
  // directory, not from the working directory. A failed ASSERT returns from this helper only; the
  // calling test carries on.
  void Link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0);
  }

 private:
  std::string dir_;
};

// The three times differ in both seconds and nanoseconds, so an answer taken from the wrong entry,
// or one that drops the nanoseconds, cannot match. The dangling link has a time only because lstat
// does not follow it; stat would fail there.
TEST_F(FileSystemTest, ModificationTimeIsTheEntrysOwnToTheNanosecond) {
  WriteFileAtomically(Path("file"), "x");
  SetModificationTime(Path("file"), 1700000000, 123456789);
  Link(Path("file"), "link");
  SetModificationTime(Path("link"), 1600000000, 987654321);
  Link(Path("nowhere"), "dangling");
  SetModificationTime(Path("dangling"), 1500000000, 1);

  EXPECT_EQ(FileSystem::Real().ModificationTime(Path("file")), (FileTime{1700000000, 123456789}));
  EXPECT_EQ(FileSystem::Real().ModificationTime(Path("link")), (FileTime{1600000000, 987654321}))
      << "a link's own time, not its target's";
  EXPECT_EQ(FileSystem::Real().ModificationTime(Path("dangling")), (FileTime{1500000000, 1}));
  EXPECT_EQ(FileSystem::Real().ModificationTime(Path("missing")), std::nullopt);
  EXPECT_EQ(FileSystem::Real().ModificationTime(Path("file") + std::string(1, '\0') + "x"),
            std::nullopt)
      << "a zero byte would otherwise name the file before it";
}

TEST_F(FileSystemTest, AttributesHoldTheModificationDate) {
  WriteFileAtomically(Path("file"), "x");
  // Ten seconds past the date epoch plus half a second, so the date expected below is 10.5.
  SetModificationTime(Path("file"), 978307200 + 10, 500000000);  // 2001-01-01 00:00:10.5 UTC
  const PlistValue attributes = FileAttributes(Path("file"));
  ASSERT_TRUE(attributes.IsExactly(PlistKind::Dictionary));
  EXPECT_TRUE(attributes.Equals(
      PlistValue::Dictionary({{NSFileModificationDate, PlistValue::Date(10.5)}})));
  EXPECT_TRUE(FileAttributes(Path("missing")).IsNothing());
}

TEST(FileTimes, DatesKeepTimesWithinOneSecondApart) {
  const FileTime times[] = {{1766000000, 0},
                            {1766000000, 1000},
                            {1766000000, 500000000},
                            {1766000000, 999999000},
                            {1766000001, 0}};
  for (std::size_t i = 0; i + 1 < std::size(times); ++i) {
    const PlistValue earlier = DateFromFileTime(times[i]);
    const PlistValue later = DateFromFileTime(times[i + 1]);
    EXPECT_LT(earlier.AsDate()->SecondsSince2001(), later.AsDate()->SecondsSince2001())
        << times[i].nanoseconds << " ns";
    EXPECT_TRUE(earlier.Equals(DateFromFileTime(times[i]))) << "the same time, the same date";
  }
  EXPECT_EQ(DateFromFileTime({978307200, 0}).AsDate()->SecondsSince2001(), 0.0);
  EXPECT_EQ(DateFromFileTime({978307199, 750000000}).AsDate()->SecondsSince2001(), -0.25);
}

TEST_F(FileSystemTest, ExistenceFollowsLinks) {
  WriteFileAtomically(Path("file"), "");
  std::filesystem::create_directory(Path("directory"));
  Link(Path("file"), "link");
  Link(Path("directory"), "directory-link");
  Link(Path("nowhere"), "dangling");
  Link("dangling", "link-to-dangling");
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"file", true},           {"directory", true}, {"link", true},
               {"directory-link", true}, {"dangling", false}, {"link-to-dangling", false},
               {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(FileExistsAtPath(Path(c.name)), c.exists) << c.name;
  EXPECT_FALSE(FileExistsAtPath(Path("file") + std::string(1, '\0')));
  EXPECT_FALSE(FileExistsAtPath(""));
}

TEST_F(FileSystemTest, ReadsDictionariesInEitherFormat) {
  const PlistValue dict = PlistValue::Dictionary(
      {{"EnableDebug", PlistValue::True()}, {"Name", PlistValue::String("x")}});
  WriteFileAtomically(Path("xml.plist"), XmlPlist(dict));
  WriteFileAtomically(Path("binary.plist"), BinaryPlist(dict));
  Link(Path("xml.plist"), "link.plist");
  for (const char* name : {"xml.plist", "binary.plist", "link.plist"}) {
    const Expected<PlistValue> read = ReadDictionaryFile(Path(name));
    ASSERT_TRUE(read) << name << ": " << read.error();
    EXPECT_TRUE(read->Equals(dict)) << name;
    EXPECT_FALSE(read->IsMutable()) << name;
  }
}

TEST_F(FileSystemTest, AnythingButADictionaryFileIsAFailure) {
  WriteFileAtomically(Path("array.plist"), XmlPlist(PlistValue::Array({PlistValue::True()})));
  WriteFileAtomically(Path("string.plist"), BinaryPlist(PlistValue::String("EnableDebug")));
  WriteFileAtomically(Path("malformed.plist"), "<plist><dict><key>A</key></dict></plist>");
  WriteFileAtomically(Path("empty.plist"), "");
  std::filesystem::create_directory(Path("directory.plist"));
  Link(Path("nowhere"), "dangling.plist");
  const struct {
    const char* name;
    const char* why;  // empty: any reason will do
  } cases[] = {{"array.plist", "the top level is Array, not Dictionary"},
               {"string.plist", "the top level is String, not Dictionary"},
               {"malformed.plist", ""},
               {"empty.plist", ""},
               {"directory.plist", "Is a directory"},
               {"dangling.plist", "No such file or directory"},
               {"missing.plist", "No such file or directory"}};
  for (const auto& c : cases) {
    const Expected<PlistValue> read = ReadDictionaryFile(Path(c.name));
    ASSERT_FALSE(read) << c.name;
    EXPECT_FALSE(read.error().empty()) << c.name;
    if (*c.why != '\0') {
      EXPECT_EQ(read.error(), c.why) << c.name;
    }
  }
}

TEST_F(FileSystemTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(Path("fifo.plist").c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [this] {
    const Expected<PlistValue> got = ReadDictionaryFile(Path("fifo.plist"));
    return std::make_pair(!got, got ? std::string() : got.error());
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblock the reader so the test can end, then fail.
    const int fd = ::open(Path("fifo.plist").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "reading a FIFO waited for a writer";
  }
  const auto [failed, why] = read.get();
  EXPECT_TRUE(failed);
  EXPECT_EQ(why, "not a regular file");
}

TEST(FakeFileSystem, StandsInThroughTheBackend) {
  FakeFileSystem fake;
  ScopedBackend<FileSystem> scoped(fake);
  const PlistValue dict = PlistValue::Dictionary({{"A", PlistValue::True()}});
  fake.Set("/p", {FileTime{978307201, 0}, true, dict});
  fake.Set("/unreadable", {std::nullopt, false, PlistValue()});
  EXPECT_TRUE(FileAttributes("/p").Equals(
      PlistValue::Dictionary({{NSFileModificationDate, PlistValue::Date(1)}})));
  EXPECT_TRUE(FileAttributes("/unreadable").IsNothing());
  EXPECT_TRUE(FileExistsAtPath("/p"));
  EXPECT_FALSE(FileExistsAtPath("/unreadable"));
  EXPECT_TRUE(ReadDictionaryFile("/p")->Equals(dict));
  EXPECT_FALSE(ReadDictionaryFile("/unreadable"));
  EXPECT_EQ(fake.Reads("/p"), 1u);
  fake.Remove("/p");
  EXPECT_FALSE(FileExistsAtPath("/p"));
}

}  // namespace
}  // namespace qv::platform
