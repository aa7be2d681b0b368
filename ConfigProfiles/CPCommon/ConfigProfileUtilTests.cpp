#include "ConfigProfiles/CPCommon/ConfigProfileUtil.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/TestFakes.h"
#include "ConfigProfiles/CPCommon/ConfigProfileUtilInternal.h"
#include "platform/Backend.h"
#include "platform/desktop/DistributedNotificationsFake.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FileSystemFake.h"
#include "platform/files/PreferencesStore.h"
#include "platform/process/Settings.h"
#include "tests/PlistFixtures.h"
#include "tests/TestRoot.h"

namespace qv {
namespace {

using platform::FileTime;
using ::testing::MatchesRegex;

enum class Format { Xml, Binary };

const char* FormatName(Format format) { return format == Format::Xml ? "XML" : "binary"; }

PlistValue Dict(std::initializer_list<PlistValue::Entry> entries) {
  return PlistValue::Dictionary(entries);
}

// The observer is registered once per process, with the backend in place at the first look-up;
// this fake is that backend for every test of the process, so each can deliver to it.
platform::FakeDistributedNotifications& ProcessNotifications() {
  // Not deleted, because the observer registered with it stays until the process ends.
  static auto* const fake = new platform::FakeDistributedNotifications;
  return *fake;
}

// Every test starts with no managed-preferences file, no store file and no marker, and with the
// cache checked against that; a file the test writes is seen after the test's own notification.
class AdminPrefs : public testing::FakePlatform {
 protected:
  // Removing the files would not be enough. An entry cached for a missing file has no date, a file
  // that is still missing has none either, and the two compare equal, so the entry would stay. The
  // file written here has a date that such an entry cannot match. Before the first look-up of the
  // process there is no observer, and the notifications do nothing.
  AdminPrefs() {
    Clear();
    // An entry left by an earlier test of the process is dropped once a file appears at its
    // path; then the file goes again and the cache is empty.
    WriteManaged(Dict({}));
    Notify();
    testing::RemoveEntry(Managed());
    Notify();
  }

  static const std::string& Managed() { return detail::ManagedPreferencesPath(); }
  static std::string Store() { return platform::PreferencesFilePath(ManagementClientDomain()); }
  static std::string Marker(std::string_view key) { return detail::AdminPrefMarkerPath(key); }

  // Takes away the whole marker directory, so that markers, links and link targets go together,
  // and makes it again for tests that write there. The cache is not touched: its entry stays until
  // the next Notify.
  static void Clear() {
    testing::RemoveEntry(Managed());
    testing::RemoveEntry(Store());
    testing::RemoveEntry(RootedPath("/var/db"));
    std::filesystem::create_directories(RootedPath("/var/db"));
  }

  // Plays the management-status notification from another process and lets the main loop run
  // the observer.
  void Notify(const PlistValue& userInfo = PlistValue()) {
    // The observer runs on the main loop, so without the drain a look-up right after the delivery
    // could still be answered from the old entry.
    ProcessNotifications().Deliver(ManagementStatusNotification(), userInfo);
    DrainMainQueue();
  }

  // Writes a property-list file with a modification time of its own: a later second than any
  // before it in this process, or `time` when given.
  static void WritePlist(const std::string& path, const PlistValue& value, Format format,
                         std::optional<FileTime> time = std::nullopt) {
    static std::atomic<std::int64_t> nextSecond{1700000000};
    testing::WriteFileAtomically(
        path, format == Format::Xml ? testing::XmlPlist(value) : testing::BinaryPlist(value));
    const FileTime t = time ? *time : FileTime{nextSecond++, 0};
    testing::SetModificationTime(path, t.seconds, t.nanoseconds);
  }
  static void WriteManaged(const PlistValue& value, Format format = Format::Xml,
                           std::optional<FileTime> time = std::nullopt) {
    WritePlist(Managed(), value, format, time);
  }

  // How many times the file was read, by its debug lines (debug must be on).
  std::size_t Loads() const {
    // Counts from the start of the test, so expected numbers only grow. A look-up answered from
    // the cache writes no such line and adds nothing.
    std::size_t loads = 0;
    for (const std::string& line : Lines()) loads += line.starts_with("[DEBUG] Loaded ") ? 1 : 0;
    return loads;
  }

 private:
  // In place before the constructor's body runs, so the look-up that registers the observer finds
  // the shared fake.
  platform::ScopedBackend<platform::DistributedNotifications> notificationsScope_{
      ProcessNotifications()};
};

// Equal contents are not enough: the kinds must agree too, so that a number cannot pass for the
// boolean it would be read as. An expected nothing is matched by nothing alone.
bool SameValue(const PlistValue& got, const PlistValue& expected) {
  return expected ? got.Equals(expected) && got.KindName() == expected.KindName() : got.IsNothing();
}

TEST_F(AdminPrefs, TheFirstSourceThatHasTheKeyWinsWhateverItsValue) {
  enum class MarkerKind { None, File, Directory, LinkToFile, DanglingLink };
  const PlistValue yes = PlistValue::String("YES");
  const struct {
    const char* name;
    PlistValue managed;  // the managed-preferences file's top level; nothing for no file
    PlistValue store;    // the store file's top level; nothing for no file
    MarkerKind marker;
    PlistValue expected;
    bool expectedBool;
    bool binaryOnly;  // XML has no null
  } cases[] = {
      {"nothing anywhere", {}, {}, MarkerKind::None, {}, false, false},
      {"false in the file beats the marker",
       Dict({{"EnableDebug", PlistValue::False()}}),
       {},
       MarkerKind::File,
       PlistValue::False(),
       false,
       false},
      {"false in the file beats true in the store", Dict({{"EnableDebug", PlistValue::False()}}),
       Dict({{"EnableDebug", PlistValue::True()}}), MarkerKind::None, PlistValue::False(), false,
       false},
      {"a string comes back unchanged",
       Dict({{"EnableDebug", yes}}),
       {},
       MarkerKind::None,
       yes,
       true,
       false},
      {"the store when the file lacks the key", Dict({{"Other", PlistValue::True()}}),
       Dict({{"EnableDebug", PlistValue::Int64(1)}}), MarkerKind::File, PlistValue::Int64(1), true,
       false},
      {"a file that is no dictionary holds nothing", PlistValue::Array({yes}),
       Dict({{"EnableDebug", PlistValue::True()}}), MarkerKind::None, PlistValue::True(), true,
       false},
      {"false in the store beats the marker",
       {},
       Dict({{"EnableDebug", PlistValue::False()}}),
       MarkerKind::File,
       PlistValue::False(),
       false,
       false},
      {"a marker file", {}, {}, MarkerKind::File, PlistValue::True(), true, false},
      {"a marker directory", Dict({}), Dict({}), MarkerKind::Directory, PlistValue::True(), true,
       false},
      {"a marker link to a file", {}, {}, MarkerKind::LinkToFile, PlistValue::True(), true, false},
      {"a dangling marker link", {}, {}, MarkerKind::DanglingLink, {}, false, false},
      {"null in the file ends the look-up",
       Dict({{"EnableDebug", PlistValue::Null()}}),
       Dict({{"EnableDebug", PlistValue::True()}}),
       MarkerKind::File,
       {},
       false,
       true},
      {"null in the store ends the look-up",
       {},
       Dict({{"EnableDebug", PlistValue::Null()}}),
       MarkerKind::File,
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    for (Format format : {Format::Xml, Format::Binary}) {
      if (c.binaryOnly && format == Format::Xml) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + FormatName(format));
      Clear();
      if (c.managed) WriteManaged(c.managed, format);
      if (c.store) WritePlist(Store(), c.store, format);
      const std::string marker = Marker("EnableDebug");
      switch (c.marker) {
        case MarkerKind::None: break;
        case MarkerKind::File: testing::WriteFileAtomically(marker, "any contents"); break;
        case MarkerKind::Directory: std::filesystem::create_directory(marker); break;
        case MarkerKind::LinkToFile:
          testing::WriteFileAtomically(RootedPath("/var/db/target"), "");
          std::filesystem::create_symlink(RootedPath("/var/db/target"), marker);
          break;
        case MarkerKind::DanglingLink:
          std::filesystem::create_symlink(RootedPath("/var/db/nowhere"), marker);
          break;
      }
      Notify();
      const PlistValue got = CopyAdminPref("EnableDebug");
      EXPECT_TRUE(SameValue(got, c.expected)) << got.Description();
      EXPECT_EQ(AdminPrefBool("EnableDebug"), c.expectedBool);
    }
  }
  EXPECT_TRUE(Lines().empty()) << "nothing is reported, debug being off";
}

TEST_F(AdminPrefs, EachKeyHasAMarkerOfItsOwn) {
  const struct {
    const char* marker;
    bool enableDebug, beepOnError;
  } cases[] = {
      {"EnableDebug", true, false},
      {"BeepOnError", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    Clear();
    testing::WriteFileAtomically(Marker(c.marker), "");
    EXPECT_EQ(AdminPrefBool("EnableDebug"), c.enableDebug);
    EXPECT_EQ(AdminPrefBool("BeepOnError"), c.beepOnError);
  }
  EXPECT_EQ(Marker("BeepOnError"), RootedPath("/var/db/MDM_BeepOnError"));
}

// A file system whose attribute reads of one path take a while, and tell when one has ended.
class SlowAttributes final : public platform::FileSystem {
 public:
  explicit SlowAttributes(std::string path) : path_(std::move(path)) {}
  std::atomic<int> ended{0};

  std::optional<FileTime> ModificationTime(const std::string& path) override {
    const std::optional<FileTime> time = Real().ModificationTime(path);
    if (path == path_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ++ended;
    }
    return time;
  }
  bool Exists(const std::string& path) override { return Real().Exists(path); }
  Expected<PlistValue> ReadDictionary(const std::string& path) override {
    return Real().ReadDictionary(path);
  }

 private:
  const std::string path_;
};

TEST_F(AdminPrefs, TheObserverWaitsOnTheMainThreadUntilTheCheckHasRun) {
  WriteManaged(Dict({{"EnableDebug", PlistValue::True()}}));
  Notify();
  EXPECT_TRUE(AdminPrefBool("EnableDebug"));
  SlowAttributes files(Managed());
  platform::ScopedBackend<platform::FileSystem> scoped(files);
  // Delivered and run on this, the main, thread: when the main loop has run the observer, the
  // check of the file's date on the access queue has ended, however long it took.
  ProcessNotifications().Deliver(ManagementStatusNotification());
  DrainMainQueue();
  EXPECT_EQ(files.ended.load(), 1);
}

TEST_F(AdminPrefs, AMissingFileIsCachedEmptyWithoutADateAndAPresentOneWithItsDate) {
  SetDebugOptions(true, false);
  EXPECT_TRUE(CopyAdminPref("EnableDebug").IsNothing());
  EXPECT_FALSE(AdminPrefBool("EnableDebug"));
  EXPECT_TRUE(
      detail::AdminPrefsCacheSnapshot().Equals(Dict({{Managed(), Dict({{"plist", Dict({})}})}})))
      << detail::AdminPrefsCacheSnapshot().Description();

  const PlistValue prefs =
      Dict({{"EnableDebug", PlistValue::True()}, {"BeepOnError", PlistValue::String("no")}});
  WriteManaged(prefs, Format::Binary, FileTime{1766000000, 250000000});
  Notify();
  EXPECT_TRUE(AdminPrefBool("EnableDebug"));
  EXPECT_FALSE(AdminPrefBool("BeepOnError"));
  EXPECT_TRUE(detail::AdminPrefsCacheSnapshot().Equals(
      Dict({{Managed(),
             Dict({{"plist", prefs},
                   {"modDate", platform::DateFromFileTime(FileTime{1766000000, 250000000})}})}})))
      << detail::AdminPrefsCacheSnapshot().Description();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[DEBUG] Loaded 0 admin prefs from: " + Managed(),
                                               "[DEBUG] Loaded 2 admin prefs from: " + Managed()}))
      << "one read per load, whatever the number of look-ups";
}

TEST_F(AdminPrefs, AnEmptyOrAbsentKeyReadsNothing) {
  SetDebugOptions(true, false);
  // Marker and store both hold something under the empty name, so a look-up that went on with an
  // empty key would come back with a value.
  testing::WriteFileAtomically(Marker(""), "");  // "/var/db/MDM_"
  WritePlist(Store(), Dict({{"", PlistValue::True()}}), Format::Xml);
  // Four ways to have no usable key: empty text, a null pointer, nothing, and a value that is no
  // string.
  for (const KeyRef& key : {KeyRef(""), KeyRef(static_cast<const char*>(nullptr)),
                            KeyRef(PlistValue()), KeyRef(PlistValue::Int32(1))}) {
    EXPECT_TRUE(CopyAdminPref(key).IsNothing());
    EXPECT_FALSE(AdminPrefBool(key));
  }
  // Debug is on, so a read of the managed file would have left its "Loaded" line here.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(AdminPrefs, AKeyHoldingDotDotIsAssertedBeforeAnyMarkerCheck) {
  // Each key's marker exists ("/var/db/MDM_.." as the directory of the second), so a check
  // would have found it.
  for (const char* key : {"../EnableDebug", "Enable..Debug"}) {
    const std::string marker = Marker(key);
    // For "../EnableDebug" the marker path is "/var/db/MDM_../EnableDebug", whose parent is an
    // ordinary directory named "MDM_.." that has to be made first. For "Enable..Debug" the parent
    // is "/var/db" itself.
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    testing::WriteFileAtomically(marker, "");
  }
  for (const char* key : {"..", "../EnableDebug", "Enable..Debug"}) {
    EXPECT_TRUE(CopyAdminPref(key).IsNothing()) << key;
  }
  const auto lines = Lines();
  // One line for each of the three keys; an ASSERT, so that the patterns below run over the
  // expected lines.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex("\\*\\*\\* ERROR \\*\\*\\* Assertion Failed\\.  File: "
                                   "ConfigProfiles/CPCommon/ConfigProfileUtil  Line: [0-9]+"));
  }

  // Found in the file or the store, such a key is answered and nothing is asserted.
  WriteManaged(Dict({{"Enable..Debug", PlistValue::True()}}));
  WritePlist(Store(), Dict({{"..", PlistValue::False()}}), Format::Binary);
  Notify();
  // Identity can be tested because both booleans are shared objects. The rule against ".." guards
  // the marker path alone, since in the file and the store the key is only a dictionary key and
  // not part of a file name.
  EXPECT_TRUE(CopyAdminPref("Enable..Debug").IsSameObject(PlistValue::True()));
  EXPECT_TRUE(CopyAdminPref("..").IsSameObject(PlistValue::False()));
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(AdminPrefs, TheFileIsReadAgainOnlyAfterANotificationFindsItChanged) {
  SetDebugOptions(true, false);
  const PlistValue payload = PlistValue::Array({PlistValue::String("kept")});
  WriteManaged(Dict({{"EnableDebug", PlistValue::True()}, {"Payload", payload}}));
  Notify();
  // Kept across the reload below, which takes away the entry it came from.
  const PlistValue held = CopyAdminPref("Payload");
  EXPECT_TRUE(AdminPrefBool("EnableDebug"));
  EXPECT_EQ(Loads(), 1u);

  WriteManaged(Dict({{"EnableDebug", PlistValue::False()}}), Format::Binary);
  EXPECT_TRUE(AdminPrefBool("EnableDebug")) << "no notification yet: the old value";
  EXPECT_EQ(Loads(), 1u);

  Notify();
  EXPECT_FALSE(AdminPrefBool("EnableDebug"));
  EXPECT_TRUE(CopyAdminPref("Payload").IsNothing());
  EXPECT_EQ(Loads(), 2u);
  EXPECT_TRUE(held.Equals(payload)) << "a value handed out outlives its entry";

  // The stored date and the file's date are still equal, so the check finds nothing to drop.
  Notify();
  EXPECT_FALSE(AdminPrefBool("EnableDebug"));
  EXPECT_EQ(Loads(), 2u) << "the file unchanged: the entry stays and the file is not read";

  // Only the date tells: new contents under the old date are not seen.
  const FileTime kept = *platform::FileSystem::Real().ModificationTime(Managed());
  // The contents change to True, but the date compares equal to the stored one, so the cached
  // False goes on answering. Whoever replaces this file has to let its date change.
  WriteManaged(Dict({{"EnableDebug", PlistValue::True()}}), Format::Xml, kept);
  Notify();
  EXPECT_FALSE(AdminPrefBool("EnableDebug"));
  EXPECT_EQ(Loads(), 2u);

  // Any notification of the name starts the check, whatever domains it names.
  WriteManaged(Dict({{"EnableDebug", PlistValue::True()}}));
  Notify(Dict({{"domains", PlistValue::Array({PlistValue::String("org.example.other")})}}));
  EXPECT_TRUE(AdminPrefBool("EnableDebug"));
  EXPECT_EQ(Loads(), 3u);

  // A notification of another name does not.
  WriteManaged(Dict({{"EnableDebug", PlistValue::False()}}));
  ProcessNotifications().Deliver("org.example.other._managementStatusChangedForDomains");
  // Drained as after a real notification, so an observer listening to the wrong name would have
  // had its chance to run.
  DrainMainQueue();
  EXPECT_TRUE(AdminPrefBool("EnableDebug"));
  EXPECT_EQ(Loads(), 3u);
}

TEST_F(AdminPrefs, AFileThatAppearsOrGoesIsSeenAfterTheNextNotification) {
  SetDebugOptions(true, false);
  EXPECT_FALSE(AdminPrefBool("EnableDebug"));
  // Neither the entry nor the file has a date, and nothing against nothing counts as unchanged.
  Notify();
  EXPECT_FALSE(AdminPrefBool("EnableDebug"));
  EXPECT_EQ(Loads(), 1u) << "still missing at the notification: the entry stays";

  WriteManaged(Dict({{"EnableDebug", PlistValue::True()}}));
  EXPECT_FALSE(AdminPrefBool("EnableDebug")) << "created, but no notification yet";
  Notify();
  EXPECT_TRUE(AdminPrefBool("EnableDebug"));
  EXPECT_EQ(Loads(), 2u);

  testing::RemoveEntry(Managed());
  testing::WriteFileAtomically(Marker("EnableDebug"), "");
  EXPECT_TRUE(CopyAdminPref("EnableDebug").IsSameObject(PlistValue::True()));
  Notify();
  // Written after the notification and seen at once, because the store's answers are not kept in
  // this cache. The marker made above is still there, so the result also shows the store coming
  // before it.
  WritePlist(Store(), Dict({{"EnableDebug", PlistValue::String("off")}}), Format::Binary);
  EXPECT_TRUE(CopyAdminPref("EnableDebug").Equals(PlistValue::String("off")))
      << "gone at the notification: dropped, and the store is asked at every look-up";
  // The third load is that of the missing file: the dropped entry is made again, empty and without
  // a date.
  EXPECT_EQ(Loads(), 3u);
}

// The dates differ by 1000 nanoseconds, 100000000 against 100001000, within second 1766100000. A
// comparison of whole seconds would call them equal and leave False in the cache.
TEST_F(AdminPrefs, AFileReplacedWithinTheSameSecondIsReadAgain) {
  WriteManaged(Dict({{"EnableDebug", PlistValue::False()}}), Format::Xml,
               FileTime{1766100000, 100000000});
  Notify();
  EXPECT_FALSE(AdminPrefBool("EnableDebug"));
  WriteManaged(Dict({{"EnableDebug", PlistValue::True()}}), Format::Binary,
               FileTime{1766100000, 100001000});
  Notify();
  EXPECT_TRUE(AdminPrefBool("EnableDebug"));
}

TEST_F(AdminPrefs, AFileChangedWhileItIsReadIsReadAgainAtTheNextNotification) {
  platform::FakeFileSystem files;
  platform::ScopedBackend<platform::FileSystem> scoped(files);
  files.Set(Managed(),
            {FileTime{1766200000, 0}, true, Dict({{"EnableDebug", PlistValue::False()}})});
  Notify();
  files.ChangeDuringNextRead(
      Managed(), {FileTime{1766200000, 500}, true, Dict({{"EnableDebug", PlistValue::True()}})});
  EXPECT_FALSE(AdminPrefBool("EnableDebug")) << "the contents as they were when read";
  Notify();
  EXPECT_TRUE(AdminPrefBool("EnableDebug")) << "the date was taken before the contents";
  EXPECT_EQ(files.Reads(Managed()), 2u);
}

// Eight threads look keys up while a ninth rewrites the file and sends a notification after each
// write. The main thread has to run its loop meanwhile, because that is where the observer drops
// entries.
TEST_F(AdminPrefs, LookUpsFromManyThreadsWhileNotificationsDropTheEntry) {
  WriteManaged(Dict({{"EnableDebug", PlistValue::True()},
                     {"Payload", PlistValue::Array({PlistValue::String("kept")})}}));
  Notify();
  constexpr int kLookUpThreads = 8;
  constexpr int kRewrites = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  std::atomic<long> lookUps{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLookUpThreads; ++i) {
    threads.emplace_back([&] {
      // Tested at the end, so each thread makes at least one round even if the rewriting is over
      // before it starts.
      do {
        const PlistValue value = CopyAdminPref("EnableDebug");
        // Whichever file a look-up saw, it holds a boolean under the key.
        if (!value.IsExactly(PlistKind::Boolean)) ++wrong;
        // Reads into the array after the look-up has returned, when its entry may already have
        // been dropped.
        if (CopyAdminPref("Payload").Description().find("kept") == std::string::npos) ++wrong;
        ++lookUps;
      } while (!stop.load());
      ++finished;
      // An empty work item, there to wake the main loop so that it looks at its condition again
      // after the count has gone up.
      platform::MainQueue()->Async([] {});
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRewrites; ++i) {
      // True for odd i, so the last round, i = 99, writes true; the final expectation rests on
      // that.
      WriteManaged(Dict({{"EnableDebug", PlistValue::Bool(i % 2 == 1)},
                         {"Payload", PlistValue::Array({PlistValue::String("kept")})}}),
                   i % 3 == 0 ? Format::Binary : Format::Xml);
      // Only delivers and does not drain, unlike Notify: the main queue is being run by the main
      // thread.
      ProcessNotifications().Deliver(ManagementStatusNotification());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    ++finished;
    platform::MainQueue()->Async([] {});
  });
  // Waits for the look-up threads and the writer, hence the + 1. The deadline of 120 seconds keeps
  // a stuck thread from holding the loop for good.
  platform::RunMainLoopUntil([&] { return finished.load() == kLookUpThreads + 1; },
                             std::chrono::steady_clock::now() + std::chrono::seconds(120));
  // Repeats the writer's own signal for the case that the deadline passed first; without it the
  // look-up threads would go on and the joins would not return.
  stop = true;
  for (auto& thread : threads) thread.join();
  // The entry may come from before the last write, so one more check is run with all other threads
  // gone.
  Notify();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(lookUps.load(), 0);
  EXPECT_TRUE(AdminPrefBool("EnableDebug")) << "the last file written says true";
}

// The facts of the first look-up of a process, each in a process of its own.

class RecordingQueueFactory final : public platform::SerialQueueFactory {
 public:
  explicit RecordingQueueFactory(bool fail) : fail_(fail) {}
  std::shared_ptr<platform::SerialQueue> CreateSerialQueue(std::string label) override {
    if (label == "AdminPrefsAccessQueue") {
      std::lock_guard lock(mutex_);
      ++made_;
      observersBefore_ += ProcessNotifications().ObserverCount(ManagementStatusNotification());
    }
    return fail_ ? nullptr : SerialQueueFactory::Real().CreateSerialQueue(std::move(label));
  }
  int Made() {
    std::lock_guard lock(mutex_);
    return made_;
  }
  std::size_t ObserversBefore() {
    std::lock_guard lock(mutex_);
    return observersBefore_;
  }

 private:
  const bool fail_;
  std::mutex mutex_;
  int made_ = 0;
  std::size_t observersBefore_ = 0;
};

// Reports each failed check on standard error and exits 1 when any failed.
class ChildChecks {
 public:
  // Carries on after a failure, so one run names every failed check. Plain output and an exit code
  // are used because a test expectation that fails in a child process does not reach the parent.
  void Check(bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      failed_ = true;
    }
  }
  // Ends the process at once, without static destructors or exit handlers running beside queues
  // and observers that are still alive.
  [[noreturn]] void Exit() { std::_Exit(failed_ ? 1 : 0); }

 private:
  bool failed_ = false;
};

TEST_F(AdminPrefs, TheFirstLookUpMakesCacheQueueAndObserverOnceInThatOrder) {
  // In this style the child is a new process that runs the test from its start, not a fork of the
  // current one. That makes its look-up the first, whatever tests ran before; the fixture's
  // constructor makes none.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    ChildChecks checks;
    RecordingQueueFactory factory(false);
    platform::ScopedBackend<platform::SerialQueueFactory> scoped(factory);
    const std::string& name = ManagementStatusNotification();
    // Must come before the first look-up with a real key, since only then can the absence of
    // queue, observer and cache be seen.
    checks.Check(CopyAdminPref("").IsNothing() && !AdminPrefBool(nullptr), "empty keys");
    checks.Check(factory.Made() == 0, "no queue for an empty key");
    checks.Check(ProcessNotifications().ObserverCount(name) == 0, "no observer for an empty key");
    checks.Check(detail::AdminPrefsCacheSnapshot().IsNothing(), "no cache for an empty key");

    WriteManaged(Dict({{"EnableDebug", PlistValue::True()}}));
    std::atomic<int> trues{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&trues] { trues += AdminPrefBool("EnableDebug") ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    // A caller that got past a half-finished set-up would miss the file's True and bring the sum
    // below 8.
    checks.Check(trues.load() == 8, "every first caller waits for the cache and sees the file");
    checks.Check(factory.Made() == 1, "one queue");
    checks.Check(factory.ObserversBefore() == 0, "the queue before the observer");
    checks.Check(ProcessNotifications().ObserverCount(name) == 1, "one observer");
    checks.Check(detail::AdminPrefsCacheSnapshot().AsDictionary()->Count() == 1, "one entry");
    // The result does not matter; a later look-up, with another key, has to use what is already
    // there.
    AdminPrefBool("BeepOnError");
    checks.Check(factory.Made() == 1 && ProcessNotifications().ObserverCount(name) == 1,
                 "made once");
    checks.Exit();
  };
  // The empty pattern accepts whatever the child writes to standard error; the exit code alone
  // decides.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AdminPrefs, WithoutAQueueTheStoreAndTheMarkerStillAnswer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    ChildChecks checks;
    RecordingQueueFactory factory(true);
    platform::ScopedBackend<platform::SerialQueueFactory> scoped(factory);
    // The file says False and the marker made below stands for true, so a true answer shows that
    // the managed file was passed over for lack of a queue.
    WriteManaged(Dict({{"EnableDebug", PlistValue::False()}}));
    WritePlist(Store(), Dict({{"BeepOnError", PlistValue::String("on")}}), Format::Xml);
    testing::WriteFileAtomically(Marker("EnableDebug"), "");
    checks.Check(AdminPrefBool("EnableDebug"), "the marker answers");
    checks.Check(AdminPrefBool("BeepOnError"), "the store answers");
    checks.Check(ProcessNotifications().ObserverCount(ManagementStatusNotification()) == 0,
                 "no observer without a cache to check");
    checks.Check(detail::AdminPrefsCacheSnapshot().IsNothing(), "no cache to show");
    const auto lines = Lines();
    // Two look-ups, one assertion: a set-up that failed is not tried again.
    checks.Check(lines.size() == 1 &&
                     lines[0].starts_with("*** ERROR *** Assertion Failed.  File: "
                                          "ConfigProfiles/CPCommon/ConfigProfileUtil  Line: "),
                 "one failed assertion");
    checks.Exit();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
