#include "tools/varnoc/StoreCommands.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Common/TestFakes.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "platform/values/OwnedFd.h"
#include "tests/ChildTest.h"
#include "tests/FileSizeLimit.h"
#include "tests/TestRoot.h"
#include "tools/varnoc/TestPki.h"
#include "tools/varnoc/TestStore.h"

namespace qv::varnoc {

// While set, the next entry read from a folder listing on this thread fails as a failing disk
// makes it fail (EIO): readdir is this test program's own, and passes every other call on.
thread_local bool tFailNextEntry = false;

}  // namespace qv::varnoc

extern "C" dirent* readdir(DIR* listing) {
  using Readdir = dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (qv::varnoc::tFailNextEntry) {
    qv::varnoc::tFailNextEntry = false;
    errno = EIO;
    return nullptr;
  }
  return real(listing);
}

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

PlistValue S(const char* text) { return PlistValue::String(text); }

PlistValue Payload(const char* type, const char* identifier) {
  return PlistValue::Dictionary({{"Type", S(type)}, {"Identifier", S(identifier)}});
}

PlistValue Profile(const char* identifier, const char* name, PlistValue payloads) {
  return PlistValue::Dictionary(
      {{"Identifier", S(identifier)}, {"DisplayName", S(name)}, {"Payloads", std::move(payloads)}});
}

std::string Scratch() { return RootedPath("/scratch"); }

// Writes value as an XML property list to a scratch file and gives its path.
std::string WriteProfileFile(const std::string& name, const PlistValue& value) {
  fs::create_directories(Scratch());
  std::string xml;
  EXPECT_TRUE(WritePlistXml(value, xml));
  const std::string path = Scratch() + "/" + name;
  std::ofstream(path) << xml;
  return path;
}

using pki::Slurp;

constexpr StoreTarget kDevice{ProfileScope::Device, 0};
constexpr StoreTarget kUser{ProfileScope::User, 1000};

std::vector<std::string> ListedIdentifiers(const StoreTarget& target) {
  std::vector<PlistValue> listed;
  EXPECT_EQ(ListInto(target, 0, &listed), StoreStatus::Done);
  std::vector<std::string> identifiers;
  for (const PlistValue& entry : listed)
    identifiers.push_back(entry.AsDictionary()->Get("Identifier").AsString()->ToUtf8());
  return identifiers;
}

class StoreCommandsTest : public testing::FakePlatform {
 protected:
  StoreCommandsTest() {
    // A child works on the store its parent set up.
    if (testing::InChildTest()) return;
    fs::remove_all(DeviceStoreFolder());
    fs::remove_all(UserStoreFolder(1000));
    fs::remove_all(TrustFolder());
  }
};

TEST_F(StoreCommandsTest, FormatFailuresNameTheKeyPathAndTheReason) {
  const struct {
    PlistValue profile;
    const char* why;
  } cases[] = {
      {PlistValue::Array({}), "does not hold a dictionary"},
      {PlistValue::Dictionary({{"DisplayName", S("x")}, {"Payloads", PlistValue::Array({})}}),
       "Identifier is missing or not a non-empty string"},
      {PlistValue::Dictionary({{"Identifier", S("a")}, {"DisplayName", S("x")}}),
       "Payloads is missing or not an array"},
      {Profile("a", "x", PlistValue::Array({PlistValue::Dictionary({{"Type", S("VPN")}})})),
       "Payloads/0: Identifier is missing or not a non-empty string"},
      {Profile("a", "x", PlistValue::Array({Payload("VPN", "b"), Payload("Wi-Fi", "b")})),
       "Payloads/1/Identifier: b is given twice"},
      {Profile("a", "x", PlistValue::Array({Payload("VPN", "a")})),
       "Payloads/0/Identifier: a is given twice"},
      {Profile("../evil", "x", PlistValue::Array({})), "Identifier: ../evil holds more than"},
      {Profile(".hidden", "x", PlistValue::Array({})), "Identifier: .hidden holds more than"},
  };
  for (const auto& c : cases) {
    const Expected<void> checked = CheckProfileFormat(c.profile);
    ASSERT_FALSE(checked) << c.why;
    EXPECT_TRUE(checked.error().starts_with(c.why)) << checked.error();
  }
  const Expected<void> checked = CheckProfileFormat(
      Profile("com.example.a", "A", PlistValue::Array({Payload("VPN", "com.example.a.vpn")})));
  EXPECT_TRUE(checked) << checked.error();
}

TEST_F(StoreCommandsTest, InstallListRemoveRoundTripsWithTheStoresModesAndOwners) {
  const std::string file = WriteProfileFile(
      "a.plist", Profile("com.example.a", "A", PlistValue::Array({Payload("VPN", "v")})));
  for (const StoreTarget& target : {kDevice, kUser}) {
    ASSERT_EQ(ErrorOf(InstallProfile(file, target, 0, false)).message, "");
    EXPECT_EQ(ListedIdentifiers(target), std::vector<std::string>{"com.example.a"});
    const std::string stored = FolderOf(target) + "/com.example.a.plist";
    struct stat folder {
    }, status{};
    ASSERT_EQ(::stat(FolderOf(target).c_str(), &folder), 0);
    ASSERT_EQ(::stat(stored.c_str(), &status), 0);
    const bool device = target.scope == ProfileScope::Device;
    EXPECT_EQ(folder.st_mode & 07777, device ? 0755u : 0700u);
    EXPECT_EQ(status.st_mode & 07777, device ? 0644u : 0600u);
    if (::geteuid() == 0) {
      EXPECT_EQ(folder.st_uid, device ? 0u : 1000u);
      EXPECT_EQ(status.st_uid, device ? 0u : 1000u);
    }
    // The stored profile is what the report reads, stamped and marked unsigned.
    const std::vector<PlistValue> items =
        ReadProfileFolder(FolderOf(target), target.scope, Labels());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].AsDictionary()->Get("Verification").Description(), "Unsigned");
    EXPECT_TRUE(items[0].AsDictionary()->Get("Installed"));

    EXPECT_EQ(ErrorOf(RemoveProfile("com.example.a", target, 0)).message, "");
    EXPECT_TRUE(ListedIdentifiers(target).empty());
    EXPECT_FALSE(fs::exists(stored));
  }
}

// A user may hold a lock on their own folder for good; root's listing of it, and the metrics
// that are made from listings, must not wait for it.
TEST_F(StoreCommandsTest, ListingWaitsForNoLockOnTheFolder) {
  const std::string file =
      WriteProfileFile("a.plist", Profile("com.example.a", "A", PlistValue::Array({})));
  ASSERT_EQ(ErrorOf(InstallProfile(file, kUser, 0, false)).message, "");
  const int held = ::open(FolderOf(kUser).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // In a child, so that a listing that waits is ended by its alarm instead of hanging the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);
    std::vector<PlistValue> listed;
    const bool listedIt = ListInto(kUser, 0, &listed) == StoreStatus::Done;
    ::_exit(listedIt && listed.size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(held);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(StoreCommandsTest, RefusalsSayWhyWithTheirOwnStatus) {
  const std::string v1 =
      WriteProfileFile("v1.plist", Profile("com.example.a", "One", PlistValue::Array({})));
  const std::string v2 =
      WriteProfileFile("v2.plist", Profile("com.example.a", "Two", PlistValue::Array({})));
  const std::string notPlist = Scratch() + "/junk.plist";
  std::ofstream(notPlist) << "<plist><dict><key>";
  const std::string fifo = Scratch() + "/fifo.plist";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    StoreError result;
    StoreStatus status;
    std::string message;
  } cases[] = {
      {ErrorOf(InstallProfile(v1, kDevice, 1000, false)), StoreStatus::NotAllowed,
       v1 + ": only root may install device profiles"},
      {ErrorOf(InstallProfile(v1, kUser, 1001, false)), StoreStatus::NotAllowed,
       v1 + ": only root or user 1000 may install that user's profiles"},
      {ErrorOf(RemoveProfile("com.example.a", kDevice, 1000)), StoreStatus::NotAllowed,
       "'com.example.a': only root may remove device profiles"},
      {ErrorOf(InstallProfile(Scratch() + "/missing.plist", kDevice, 0, false)),
       StoreStatus::NotAProfile, Scratch() + "/missing.plist: No such file or directory"},
      {ErrorOf(InstallProfile(Scratch(), kDevice, 0, false)), StoreStatus::NotAProfile,
       Scratch() + ": not a regular file"},
      {ErrorOf(InstallProfile(fifo, kDevice, 0, false)), StoreStatus::NotAProfile,
       fifo + ": not a regular file"},
      {ErrorOf(InstallProfile(notPlist, kDevice, 0, false)), StoreStatus::NotAProfile,
       notPlist + ": not a property list: "},
      {ErrorOf(RemoveProfile("com.example.none", kDevice, 0)), StoreStatus::NotInstalled,
       "'com.example.none': no profile with this identifier is installed in " +
           DeviceStoreFolder()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.status, c.status) << c.result.message;
    EXPECT_TRUE(c.result.message.starts_with(c.message)) << c.result.message;
  }
  EXPECT_FALSE(fs::exists(DeviceStoreFolder() + "/com.example.a.plist"));

  // A user changes their own folder; the same identifier again needs --replace.
  ASSERT_EQ(ErrorOf(InstallProfile(v1, kUser, 1000, false)).message, "");
  const StoreError again = ErrorOf(InstallProfile(v2, kUser, 1000, false));
  EXPECT_EQ(again.status, StoreStatus::AlreadyThere);
  EXPECT_EQ(again.message, v2 + ": a profile with the identifier 'com.example.a' is installed (" +
                               UserStoreFolder(1000) +
                               "/com.example.a.plist); --replace replaces it");
  ASSERT_EQ(ErrorOf(InstallProfile(v2, kUser, 1000, true)).message, "");
  std::vector<PlistValue> listed;
  ASSERT_EQ(ListInto(kUser, 1000, &listed), StoreStatus::Done);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].AsDictionary()->Get("DisplayName").Description(), "Two");
  EXPECT_EQ(ListInto(kUser, 1001, &listed), StoreStatus::NotAllowed);
}

TEST_F(StoreCommandsTest, AWriteTheFileSystemRefusesSaysWhyAndLeavesNothing) {
  const std::string v1 =
      WriteProfileFile("v1.plist", Profile("com.example.a", "One", PlistValue::Array({})));
  // The store file's write fails part way.
  const StoreError result = testing::WithFileSizeLimit(
      16, [&] { return ErrorOf(InstallProfile(v1, kDevice, 0, false)); });
  EXPECT_EQ(result.status, StoreStatus::Failed);
  EXPECT_EQ(result.message,
            v1 + ": cannot write in " + DeviceStoreFolder() + ": " + ErrnoText(EFBIG));
  EXPECT_TRUE(fs::is_empty(DeviceStoreFolder()));
}

TEST_F(StoreCommandsTest, ReplacingAHandPlacedFileKeepsOneFileForTheIdentifier) {
  fs::create_directories(DeviceStoreFolder());
  fs::copy_file(
      WriteProfileFile("v1.plist", Profile("com.example.a", "One", PlistValue::Array({}))),
      DeviceStoreFolder() + "/placed-by-hand.plist");
  const std::string v2 =
      WriteProfileFile("v2.plist", Profile("com.example.a", "Two", PlistValue::Array({})));
  ASSERT_EQ(ErrorOf(InstallProfile(v2, kDevice, 0, true)).message, "");
  EXPECT_EQ(ListedIdentifiers(kDevice), std::vector<std::string>{"com.example.a"});
  EXPECT_NE(Slurp(DeviceStoreFolder() + "/placed-by-hand.plist").find("Two"), std::string::npos);
}

// A folder that cannot be listed may hold the profile a command looks for: the command fails
// and changes nothing (an install must not take the place of a file it could not see).
TEST_F(StoreCommandsTest, AFolderThatCannotBeListedFailsTheCommandAndChangesNothing) {
  const std::string v1 =
      WriteProfileFile("v1.plist", Profile("com.example.a", "One", PlistValue::Array({})));
  ASSERT_EQ(ErrorOf(InstallProfile(v1, kDevice, 0, false)).message, "");
  const std::string stored = DeviceStoreFolder() + "/com.example.a.plist";
  const std::string before = Slurp(stored);
  const std::string v2 =
      WriteProfileFile("v2.plist", Profile("com.example.a", "Two", PlistValue::Array({})));
  const std::string cannot = "cannot list " + DeviceStoreFolder() + ": " + ErrnoText(EIO);
  struct Case {
    const char* command;
    std::function<StoreError()> run;
    std::string message;
  };
  const Case cases[] = {
      {"list", [] { return ErrorOf(ListProfiles(kDevice, 0)); }, cannot},
      {"install", [&] { return ErrorOf(InstallProfile(v2, kDevice, 0, false)); },
       v2 + ": " + cannot},
      {"remove", [] { return ErrorOf(RemoveProfile("com.example.a", kDevice, 0)); },
       Quoted("com.example.a") + ": " + cannot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tFailNextEntry = true;
    const StoreError error = c.run();
    tFailNextEntry = false;
    EXPECT_EQ(error.status, StoreStatus::Failed);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(Slurp(stored), before);
  }
  EXPECT_EQ(ListedIdentifiers(kDevice), std::vector<std::string>{"com.example.a"});
}

// A user's folder is theirs to fill: a file the report skips for its cost is read by the commands
// within the same limits, so root's `varnoc list --user` neither pays for it nor shows it as a
// profile.
TEST_F(StoreCommandsTest, AFileOverTheReportsValueLimitIsListedAsNoProfile) {
  fs::create_directories(UserStoreFolder(1000));
  PlistValue payload = PlistValue::Dictionary(
      {{"Type", S("Wi-Fi")},
       {"Identifier", S("com.example.big.payload")},
       {"Settings", PlistValue::Dictionary({{"Value", PlistValue::Array(std::vector<PlistValue>(
                                                          70000, PlistValue::True()))}})}});
  fs::copy_file(WriteProfileFile("big.plist", Profile("com.example.big", "Big",
                                                      PlistValue::Array({std::move(payload)}))),
                UserStoreFolder(1000) + "/com.example.big.plist");
  std::vector<PlistValue> listed;
  ASSERT_EQ(ListInto(kUser, 0, &listed), StoreStatus::Done);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].AsDictionary()->Get("Reason").Description(),
            "not a property list: holds more than 65536 values, shared objects counted at every "
            "place");
  EXPECT_EQ(ErrorOf(RemoveProfile("com.example.big", kUser, 0)).status, StoreStatus::NotInstalled);
}

TEST_F(StoreCommandsTest, OfTwoFilesOfOneIdentifierTheOneNamedAfterItIsChangedAndListed) {
  fs::create_directories(DeviceStoreFolder());
  // "a-copy.plist" sorts before the file an install names "com.example.a.plist".
  const std::string v1 =
      WriteProfileFile("v1.plist", Profile("com.example.a", "One", PlistValue::Array({})));
  ASSERT_EQ(ErrorOf(InstallProfile(v1, kDevice, 0, false)).message, "");
  fs::copy_file(v1, DeviceStoreFolder() + "/a-copy.plist");
  const std::string v2 =
      WriteProfileFile("v2.plist", Profile("com.example.a", "Two", PlistValue::Array({})));
  ASSERT_EQ(ErrorOf(InstallProfile(v2, kDevice, 0, true)).message, "");
  EXPECT_NE(Slurp(DeviceStoreFolder() + "/com.example.a.plist").find("Two"), std::string::npos);
  EXPECT_EQ(Slurp(DeviceStoreFolder() + "/a-copy.plist").find("Two"), std::string::npos);
  std::vector<PlistValue> listed;
  ASSERT_EQ(ListInto(kDevice, 0, &listed), StoreStatus::Done);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].AsDictionary()->Get("File").Description(),
            DeviceStoreFolder() + "/com.example.a.plist");
  EXPECT_EQ(listed[0].AsDictionary()->Get("AlsoIn").Description(),
            "( " + DeviceStoreFolder() + "/a-copy.plist )");
  ASSERT_EQ(ErrorOf(RemoveProfile("com.example.a", kDevice, 0)).message, "");
  EXPECT_FALSE(fs::exists(DeviceStoreFolder() + "/com.example.a.plist"));
  EXPECT_TRUE(fs::exists(DeviceStoreFolder() + "/a-copy.plist"));
}

// With no file named after it, the first file in name order that holds an identifier is the
// one a command changes, whatever order the folder lists its files in.
TEST_F(StoreCommandsTest, WithoutAFileNamedAfterItTheFirstInNameOrderIsChanged) {
  fs::create_directories(DeviceStoreFolder());
  const std::string v1 =
      WriteProfileFile("v1.plist", Profile("com.example.a", "One", PlistValue::Array({})));
  for (const char* name : {"copy-5", "copy-3", "copy-1", "copy-4", "copy-2"})
    fs::copy_file(v1, DeviceStoreFolder() + "/" + name + ".plist");
  for (const char* name : {"copy-1", "copy-2", "copy-3"}) {
    ASSERT_EQ(ErrorOf(RemoveProfile("com.example.a", kDevice, 0)).message, "");
    EXPECT_FALSE(fs::exists(DeviceStoreFolder() + "/" + name + ".plist")) << name;
  }
  EXPECT_TRUE(fs::exists(DeviceStoreFolder() + "/copy-4.plist"));
  EXPECT_TRUE(fs::exists(DeviceStoreFolder() + "/copy-5.plist"));
}

TEST_F(StoreCommandsTest, AFileCannotVouchForItsOwnSignature) {
  const std::string file = WriteProfileFile(
      "claims.plist", PlistValue::Dictionary({{"Identifier", S("com.example.a")},
                                              {"DisplayName", S("A")},
                                              {"VerificationState", S("Verified")},
                                              {"SignerSubject", S("CN=Someone Trusted")},
                                              {"Payloads", PlistValue::Array({})}}));
  ASSERT_EQ(ErrorOf(InstallProfile(file, kDevice, 0, false)).message, "");
  const PlistValue stored =
      ReadPlistFile(DeviceStoreFolder() + "/com.example.a.plist").value_or(PlistValue());
  EXPECT_EQ(stored.AsDictionary()->Get("VerificationState").Description(), "Unsigned");
  EXPECT_FALSE(stored.AsDictionary()->Contains("SignerSubject"));
}

// A change killed after each of its steps leaves the old profile or the new one, readable, and
// one file for the identifier; the next change clears what the killed one left.
TEST_F(StoreCommandsTest, AChangeKilledAtAnyStepLeavesTheOldStateOrTheNew) {
  if (testing::InChildTest()) {
    const std::string stopAt = ::getenv("QV_STOP_AT");
    const StepHook hook = [&](std::string_view step) {
      if (step == stopAt) ::raise(SIGKILL);
    };
    if (::getenv("QV_REMOVE") != nullptr) {
      (void)RemoveProfile("com.example.a", kDevice, 0, hook);
    } else {
      (void)InstallProfile(Scratch() + "/v2.plist", kDevice, 0, true, hook);
    }
    std::_Exit(0);
  }
  const std::string v1 =
      WriteProfileFile("v1.plist", Profile("com.example.a", "One", PlistValue::Array({})));
  WriteProfileFile("v2.plist", Profile("com.example.a", "Two", PlistValue::Array({})));
  const struct {
    const char* step;
    bool remove;
    const char* before;  // the name shown before the kill
    const char* after;   // the name the finished change shows (nullptr: removed)
    bool newState;
  } cases[] = {
      {"locked", false, "One", "Two", false},
      {"temporary-written", false, "One", "Two", false},
      {"temporary-synced", false, "One", "Two", false},
      {"renamed", false, "One", "Two", true},
      {"folder-synced", false, "One", "Two", true},
      {"locked", true, "One", nullptr, false},
      {"removed", true, "One", nullptr, true},
      {"folder-synced", true, "One", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.remove ? " (remove)" : " (install)"));
    ASSERT_EQ(ErrorOf(InstallProfile(v1, kDevice, 0, true)).message, "");
    std::vector<std::string> environment{std::string("QV_STOP_AT=") + c.step};
    if (c.remove) environment.emplace_back("QV_REMOVE=1");
    const testing::ChildResult child = testing::RunCurrentTestInChild(environment, "/dev/null");
    EXPECT_EQ(child.exitStatus, -1) << "the child was not killed";
    const std::vector<PlistValue> items =
        ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, Labels());
    const char* shown = c.newState ? c.after : c.before;
    ASSERT_EQ(items.size(), shown != nullptr ? 1u : 0u);
    if (shown != nullptr) {
      EXPECT_EQ(items[0].AsDictionary()->Get("_name").Description(), shown);
    }
  }
  // What the killed installs left behind is gone after the next change.
  ASSERT_EQ(ErrorOf(InstallProfile(v1, kDevice, 0, true)).message, "");
  for (const fs::directory_entry& entry : fs::directory_iterator(DeviceStoreFolder()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
}

// Signatures: an authority, signers and signed files made here with the openssl command.
class SignedInstallTest : public StoreCommandsTest {
 protected:
  static std::string Dir() { return pki::PkiDir(); }
  static void SetUpTestSuite() {
    pki::MakeTestPki();
    for (const char* name : {"good", "expired", "stranger"})
      pki::Sign(std::string("-signer ") + name + ".pem -inkey " + name + ".key",
                std::string(name) + ".der");
    pki::Sign("-signer good.pem -inkey good.key", "good.pem.cms", "PEM");
    std::string tampered = Slurp(Dir() + "/good.der");
    tampered[tampered.find("Signed Wi-Fi")] = 's';
    std::ofstream(Dir() + "/tampered.der", std::ios::binary) << tampered;
  }
  void TrustTheAuthority() {
    fs::create_directories(TrustFolder());
    fs::copy_file(Dir() + "/ca.pem", TrustFolder() + "/example-ca.pem");
  }
  static PlistValue ReportItem() {
    const std::vector<PlistValue> items =
        ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, Labels());
    return items.size() == 1 ? items[0] : PlistValue();
  }
};

TEST_F(SignedInstallTest, ASignerChainedToTheTrustStoreIsVerifiedAndShown) {
  TrustTheAuthority();
  for (const char* file : {"good.der", "good.pem.cms"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(ErrorOf(InstallProfile(Dir() + "/" + file, kDevice, 0, true)).message, "");
    const PlistValue item = ReportItem();
    ASSERT_TRUE(item);
    const DictionaryObject* shown = item.AsDictionary();
    EXPECT_EQ(shown->Get("_name").AsString()->ToUtf8(), "Signed Wi-Fi");
    EXPECT_EQ(shown->Get("Verification").Description(), "Verified");
    EXPECT_EQ(shown->Get("Signer").AsString()->ToUtf8(), "O=Example,CN=good");
    // The chain ends with the signer's ten days, before the authority's thirty.
    const DateObject* expiry = shown->Get("Signer Expires").AsDate();
    ASSERT_NE(expiry, nullptr);
    const double now = static_cast<double>(std::time(nullptr)) - kSecondsFrom1970To2001;
    EXPECT_NEAR(expiry->SecondsSince2001() - now, 10 * 86400.0, 3600);
    EXPECT_FALSE(shown->Contains("Verification Error"));
  }
}

TEST_F(SignedInstallTest, UntrustedSignersAreInstalledUnverifiedWithOpenSslsReason) {
  TrustTheAuthority();
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"expired.der", "certificate has expired"},
      {"stranger.der", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(ErrorOf(InstallProfile(Dir() + "/" + c.file, kDevice, 0, true)).message, "");
    const PlistValue item = ReportItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item.AsDictionary()->Get("Verification").Description(), "Unverified");
    EXPECT_EQ(item.AsDictionary()->Get("Verification Error").AsString()->ToUtf8(), c.reason);
    EXPECT_FALSE(item.AsDictionary()->Contains("Signer Expires"));
  }
  // Without a trust store even the good signer is unverified.
  fs::remove_all(TrustFolder());
  ASSERT_EQ(ErrorOf(InstallProfile(Dir() + "/good.der", kDevice, 0, true)).message, "");
  EXPECT_EQ(ReportItem().AsDictionary()->Get("Verification").Description(), "Unverified");
}

TEST_F(SignedInstallTest, TamperedContentIsRefusedAndNothingIsStored) {
  TrustTheAuthority();
  const StoreError result = ErrorOf(InstallProfile(Dir() + "/tampered.der", kDevice, 0, false));
  EXPECT_EQ(result.status, StoreStatus::BadSignature);
  EXPECT_TRUE(
      result.message.starts_with(Dir() + "/tampered.der: the signature does not match the content"))
      << result.message;
  EXPECT_TRUE(ListedIdentifiers(kDevice).empty());
  // Bytes that look like DER and are not CMS are no profile.
  std::ofstream(Dir() + "/junk.der", std::ios::binary) << "\x30\x03\x02\x01\x01";
  EXPECT_EQ(ErrorOf(InstallProfile(Dir() + "/junk.der", kDevice, 0, false)).status,
            StoreStatus::NotAProfile);
}

}  // namespace
}  // namespace qv::varnoc
