// Signed profiles as the store keeps and shows them: the structures taken as signed, signers
// found in the trust store, several signers, verification at every report, files that claim a
// state of their own, and a trust store that someone other than root could change.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/TestFakes.h"
#include "platform/plist/PlistFile.h"
#include "tests/TestRoot.h"
#include "tools/varnoc/StoreCommands.h"
#include "tools/varnoc/Signature.h"
#include "tools/varnoc/TestPki.h"
#include "tools/varnoc/TestStore.h"
#include "tools/varnoc/Verification.h"

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;
using pki::PkiDir;
using pki::Slurp;

constexpr StoreTarget kDevice{ProfileScope::Device, 0};
constexpr StoreTarget kUser{ProfileScope::User, 1000};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Text(const PlistValue& value) {
  const StringObject* text = value.AsString();
  return text != nullptr ? text->ToUtf8() : std::string("(none)");
}

class SignatureTest : public testing::FakePlatform {
 protected:
  static void SetUpTestSuite() {
    pki::MakeTestPki();
    const auto sign = [](const std::string& options, const std::string& out) {
      pki::Sign(options, out);
    };
    sign("-signer good.pem -inkey good.key", "good.der");
    pki::Sign("-signer good.pem -inkey good.key", "good.pem.cms", "PEM");
    sign("-signer stranger.pem -inkey stranger.key", "stranger.der");
    sign("-signer good.pem -inkey good.key -nocerts", "nocerts.der");
    sign("-signer good.pem -inkey good.key -signer stranger.pem -inkey stranger.key", "two.der");
    sign("-signer good.pem -inkey good.key -signer good2.pem -inkey good2.key", "both.der");
    std::string tampered = Slurp(PkiDir() + "/nocerts.der");
    tampered[tampered.find("Signed Wi-Fi")] = 's';
    WriteBytes(PkiDir() + "/nocerts-tampered.der", tampered);
  }

  SignatureTest() {
    fs::remove_all(DeviceStoreFolder());
    fs::remove_all(UserStoreFolder(1000));
    fs::remove_all(TrustFolder());
    fs::create_directories(TrustFolder());
    fs::permissions(TrustFolder(), fs::perms(0755));
  }

  static void Trust(const char* authority) {
    const std::string to = TrustFolder() + "/" + authority;
    fs::copy_file(PkiDir() + "/" + authority, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0644));
  }

  static std::string Pki(const std::string& name) { return PkiDir() + "/" + name; }

  // The only item of the store's report.
  static PlistValue ReportItem(const StoreTarget& target = kDevice) {
    const std::vector<PlistValue> items =
        ReadProfileFolder(FolderOf(target), target.scope, Labels());
    EXPECT_EQ(items.size(), 1u);
    return items.size() == 1 ? items[0] : PlistValue();
  }
  static std::string ReportState(const StoreTarget& target = kDevice) {
    const PlistValue item = ReportItem(target);
    return item ? Text(item.AsDictionary()->Get("Verification")) : "(no item)";
  }
  // The only entry of `varnoc list`.
  static PlistValue Listed(const StoreTarget& target = kDevice) {
    std::vector<PlistValue> listed;
    EXPECT_EQ(ListInto(target, 0, &listed), StoreStatus::Done);
    EXPECT_EQ(listed.size(), 1u);
    return listed.size() == 1 ? listed[0] : PlistValue::Dictionary({});
  }
  static std::string ListedState(const StoreTarget& target = kDevice) {
    return Text(Listed(target).AsDictionary()->Get("Verification"));
  }

  size_t LinesWith(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
};

TEST_F(SignatureTest, ExactlyOneStructureIsASignedProfileWhateverTextComesBeforeIt) {
  Trust("ca.pem");
  const std::string der = Slurp(Pki("good.der"));
  const std::string pem = Slurp(Pki("good.pem.cms"));
  std::string xml;
  // A property list may hold PEM text of its own: it stays a property list.
  const PlistValue holdsPem =
      PlistValue::Dictionary({{"Identifier", PlistValue::String("com.example.signed")},
                              {"DisplayName", PlistValue::String("Holds PEM")},
                              {"Note", PlistValue::String("\n" + pem)},
                              {"Payloads", PlistValue::Array({})}});
  ASSERT_TRUE(WritePlistXml(holdsPem, xml));
  const std::string twoStructures = "more than one CMS structure, or other bytes after it";
  const struct {
    const char* name;
    std::string bytes;
    StoreStatus status;
    std::string state;  // or the start of the refusal after the file name
  } cases[] = {
      {"der", der, StoreStatus::Done, "Verified"},
      {"der then a byte", der + "x", StoreStatus::NotAProfile, twoStructures},
      {"der twice", der + der, StoreStatus::NotAProfile, twoStructures},
      {"pem", pem, StoreStatus::Done, "Verified"},
      {"pem after blank lines and text", "\n\nSigned by the example office\r\n\n" + pem,
       StoreStatus::Done, "Verified"},
      {"pem then blank space", pem + "\n \n\t\n", StoreStatus::Done, "Verified"},
      {"pem twice", pem + pem, StoreStatus::NotAProfile, twoStructures},
      {"pem then text", pem + "trailer\n", StoreStatus::NotAProfile, twoStructures},
      {"a property list holding pem", xml, StoreStatus::Done, "Unsigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Pki("case.bin");
    WriteBytes(file, c.bytes);
    const StoreError result = ErrorOf(InstallProfile(file, kDevice, 0, true));
    EXPECT_EQ(result.status, c.status) << result.message;
    if (c.status == StoreStatus::Done) {
      EXPECT_EQ(ReportState(), c.state);
    } else {
      EXPECT_TRUE(result.message.starts_with(file + ": " + c.state)) << result.message;
    }
  }
}

TEST_F(SignatureTest, ASignatureWithoutCertificatesIsCheckedWithTheSignerFromTheTrustStore) {
  // Its signer's own certificate trusted: verified, though no chain reaches an authority.
  Trust("good.pem");
  ASSERT_EQ(ErrorOf(InstallProfile(Pki("nocerts.der"), kDevice, 0, false)).message, "");
  EXPECT_EQ(ReportState(), "Verified");
  EXPECT_EQ(Text(ReportItem().AsDictionary()->Get("Signer")), "O=Example,CN=good");

  // Changed content is still found out, by that certificate.
  const StoreError tampered =
      ErrorOf(InstallProfile(Pki("nocerts-tampered.der"), kDevice, 0, true));
  EXPECT_EQ(tampered.status, StoreStatus::BadSignature) << tampered.message;

  // With only the authority trusted the signer is found nowhere: not verified, but no mismatch.
  fs::remove(TrustFolder() + "/good.pem");
  Trust("ca.pem");
  EXPECT_EQ(ReportState(), "Unverified");
  ASSERT_EQ(ErrorOf(InstallProfile(Pki("nocerts.der"), kDevice, 0, true)).message, "");
  EXPECT_EQ(Text(ReportItem().AsDictionary()->Get("Verification Error")),
            "the signer's certificate is in neither the profile nor the trust store");
}

TEST_F(SignatureTest, EverySignerIsCheckedAndRecordedInTheStructuresOrder) {
  Trust("ca.pem");
  // The order the structure holds its signers in (a SET, sorted by its encoding), as openssl
  // prints it: each signer named by its issuer.
  ASSERT_TRUE(pki::RunInPki("openssl cms -cmsout -print -inform DER -in two.der -out two.txt"));
  const std::string printed = Slurp(Pki("two.txt"));
  const std::size_t infos = printed.find("signerInfos:");
  ASSERT_NE(infos, std::string::npos);
  const bool goodFirst = printed.find("Example Test Authority", infos) <
                         printed.find("Example Other Authority", infos);
  const std::vector<std::string> subjects =
      goodFirst ? std::vector<std::string>{"O=Example,CN=good", "O=Example,CN=stranger"}
                : std::vector<std::string>{"O=Example,CN=stranger", "O=Example,CN=good"};

  ASSERT_EQ(ErrorOf(InstallProfile(Pki("two.der"), kDevice, 0, false)).message, "");
  const PlistValue item = ReportItem();
  EXPECT_EQ(Text(item.AsDictionary()->Get("Verification")), "Unverified");
  EXPECT_EQ(Text(item.AsDictionary()->Get("Signer")), subjects[0] + "; " + subjects[1]);
  EXPECT_EQ(Text(item.AsDictionary()->Get("Verification Error")),
            "O=Example,CN=stranger: unable to get local issuer certificate");

  const PlistValue listed = Listed();
  const ArrayObject* signers = listed.AsDictionary()->Get("Signers").AsArray();
  ASSERT_NE(signers, nullptr);
  ASSERT_EQ(signers->Count(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const DictionaryObject* signer = signers->At(i).AsDictionary();
    const bool good = subjects[i] == "O=Example,CN=good";
    EXPECT_EQ(Text(signer->Get("Subject")), subjects[i]);
    EXPECT_EQ(Text(signer->Get("Verification")), good ? "Verified" : "Unverified");
    EXPECT_EQ(signer->Contains("SignerExpiry"), good);
    EXPECT_EQ(signer->Contains("VerificationError"), !good);
  }

  // Both authorities trusted: both signers verified, the earliest end of validity shown.
  Trust("other.pem");
  EXPECT_EQ(ReportState(), "Verified");
  ASSERT_EQ(ErrorOf(InstallProfile(Pki("both.der"), kDevice, 0, true)).message, "");
  const PlistValue both = ReportItem();
  EXPECT_EQ(Text(both.AsDictionary()->Get("Verification")), "Verified");
  const double now = static_cast<double>(::time(nullptr)) - kSecondsFrom1970To2001;
  const DateObject* expiry = both.AsDictionary()->Get("Signer Expires").AsDate();
  ASSERT_NE(expiry, nullptr);
  EXPECT_NEAR(expiry->SecondsSince2001() - now, 10 * 86400.0, 3600);
}

TEST_F(SignatureTest, ATrustStoreChangeShowsInTheNextReportWithNothingReinstalled) {
  Trust("ca.pem");
  ASSERT_EQ(ErrorOf(InstallProfile(Pki("stranger.der"), kDevice, 0, false)).message, "");
  const std::string stored = DeviceStoreFolder() + "/com.example.signed.plist";
  const std::string before = Slurp(stored);
  EXPECT_EQ(ReportState(), "Unverified");
  EXPECT_EQ(ListedState(), "Unverified");

  Trust("other.pem");
  EXPECT_EQ(ReportState(), "Verified");
  EXPECT_EQ(ListedState(), "Verified");
  EXPECT_EQ(Text(Listed().AsDictionary()->Get("Signer")), "O=Example,CN=stranger");

  fs::remove(TrustFolder() + "/other.pem");
  EXPECT_EQ(ReportState(), "Unverified");
  EXPECT_EQ(ListedState(), "Unverified");
  // A file of the store rewritten in place counts as a change as well.
  Trust("other.pem");
  WriteBytes(TrustFolder() + "/ca.pem", Slurp(Pki("ca.pem")) + Slurp(Pki("other.pem")));
  fs::remove(TrustFolder() + "/other.pem");
  EXPECT_EQ(ReportState(), "Verified");
  EXPECT_EQ(Slurp(stored), before);
}

TEST_F(SignatureTest, AStateAFileClaimsIsBelievedOnlyWhereRootAloneCouldHaveWrittenIt) {
  // Files as an earlier version of the store wrote them, or as anyone could.
  const PlistValue claims =
      PlistValue::Dictionary({{"Identifier", PlistValue::String("com.example.claims")},
                              {"DisplayName", PlistValue::String("Claims")},
                              {"VerificationState", PlistValue::String("Verified")},
                              {"SignerSubject", PlistValue::String("CN=Example Root")},
                              {"Payloads", PlistValue::Array({})}});
  std::string xml;
  ASSERT_TRUE(WritePlistXml(claims, xml));
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    StoreTarget target;
    unsigned folderMode, fileMode;
    uid_t owner;
    bool believed;
  } cases[] = {
      {"root's file in root's folder", kDevice, 0755, 0644, 0, root},
      {"a file others may write", kDevice, 0755, 0666, 0, false},
      {"a folder others may write", kDevice, 0777, 0644, 0, false},
      {"a user's own folder", kUser, 0700, 0600, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = FolderOf(c.target);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string file = folder + "/claims.plist";
    WriteBytes(file, xml);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    if (root) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
      ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    }
    if (c.target.scope == ProfileScope::Device && (c.folderMode & 022) != 0) {
      // A device folder others may write is not served at all.
      EXPECT_TRUE(ReadProfileFolder(folder, ProfileScope::Device, Labels()).empty());
    } else {
      const PlistValue item = ReportItem(c.target);
      ASSERT_TRUE(item);
      EXPECT_EQ(Text(item.AsDictionary()->Get("Verification")),
                c.believed ? "Verified" : "Unsigned");
      EXPECT_EQ(item.AsDictionary()->Contains("Signer"), c.believed);
    }
    const PlistValue listed = Listed(c.target);
    EXPECT_EQ(Text(listed.AsDictionary()->Get("Verification")),
              c.believed ? "Verified" : "Unsigned");
    EXPECT_EQ(listed.AsDictionary()->Contains("Signer"), c.believed);
  }
}

TEST_F(SignatureTest, AStoreFileWhoseSignedOriginalCannotBeShownIsSkippedSayingWhy) {
  Trust("ca.pem");
  fs::create_directories(DeviceStoreFolder());
  const auto store = [](const char* name, const PlistValue& original) {
    std::string xml;
    ASSERT_TRUE(WritePlistXml(
        PlistValue::Dictionary({{"Identifier", PlistValue::String("com.example.signed")},
                                {std::string(kSignedOriginalKey), original}}),
        xml));
    WriteBytes(DeviceStoreFolder() + "/" + name, xml);
  };
  std::string tampered = Slurp(Pki("good.der"));
  tampered[tampered.find("Signed Wi-Fi")] = 's';
  const auto data = [](const std::string& bytes) {
    return PlistValue::Data(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  store("a.plist", data(tampered));
  store("b.plist", PlistValue::String("not data"));
  store("c.plist", data("\x30\x03\x02\x01\x01"));
  EXPECT_TRUE(ReadProfileFolder(DeviceStoreFolder(), ProfileScope::Device, Labels()).empty());
  const std::string folder = DeviceStoreFolder();
  EXPECT_EQ(
      LinesWith(folder + "/a.plist: SignedProfile: the signature does not match the content ("),
      1u);
  EXPECT_EQ(LinesWith(folder + "/b.plist: SignedProfile is not data"), 1u);
  EXPECT_EQ(
      LinesWith(folder + "/c.plist: SignedProfile: neither a property list nor a CMS structure"),
      1u);
  // varnoc list shows each as Invalid, with the same reason.
  std::vector<PlistValue> listed;
  ASSERT_EQ(ListInto(kDevice, 0, &listed), StoreStatus::Done);
  ASSERT_EQ(listed.size(), 3u);
  for (const PlistValue& entry : listed) {
    EXPECT_EQ(entry.AsDictionary()->Get("Verification").Description(), "Invalid");
    EXPECT_EQ(entry.AsDictionary()->Get("Identifier").Description(), "com.example.signed");
  }
  EXPECT_TRUE(listed[1].AsDictionary()->Get("Reason").Description().starts_with(
      "SignedProfile is not data"));
}

TEST_F(SignatureTest, ATrustStoreOthersCouldChangeTrustsNothingAndSaysSoOnce) {
  ASSERT_EQ(ErrorOf(InstallProfile(Pki("good.der"), kDevice, 0, false)).message, "");
  const std::string trust = TrustFolder();
  const std::string file = trust + "/ca.pem";
  const std::string outside = Pki("ca-link-target.pem");
  fs::copy_file(Pki("ca.pem"), outside, fs::copy_options::overwrite_existing);
  const struct {
    const char* name;
    void (*spoil)(const std::string& trust, const std::string& file, const std::string& outside);
    std::string line;
  } cases[] = {
      {"a folder others may write",
       [](const std::string& t, const std::string&, const std::string&) {
         ::chmod(t.c_str(), 0777);
       },
       "Not trusting the certificates in " + trust +
           ": it must belong to root and be writable by "
           "no one else (chown root " +
           trust + " && chmod go-w " + trust + ")"},
      {"a file others may write",
       [](const std::string&, const std::string& f, const std::string&) {
         ::chmod(f.c_str(), 0666);
       },
       "Not trusting " + file +
           ": it must belong to root and be writable by no one else (chown root " + file +
           " && chmod go-w " + file + ")"},
      {"a link",
       [](const std::string&, const std::string& f, const std::string& o) {
         fs::remove(f);
         fs::create_symlink(o, f);
       },
       "Not trusting " + file + ": it is a symbolic link (copy the certificate into " + trust +
           ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    Trust("ca.pem");
    ::chmod(trust.c_str(), 0755);
    EXPECT_EQ(ReportState(), "Verified");
    c.spoil(trust, file, outside);
    const std::size_t before = LinesWith(c.line);
    EXPECT_EQ(ReportState(), "Unverified");
    EXPECT_EQ(ListedState(), "Unverified");
    EXPECT_EQ(ReportState(), "Unverified");
    EXPECT_EQ(LinesWith(c.line), before + 1);
  }
  // Put right, it is trusted again at the next report.
  fs::remove(file);
  Trust("ca.pem");
  EXPECT_EQ(ReportState(), "Verified");
  if (::geteuid() == 0) {
    // Owned by someone else, however its mode reads.
    ASSERT_EQ(::chown(file.c_str(), 1000, 0), 0);
    EXPECT_EQ(ReportState(), "Unverified");
    EXPECT_EQ(LinesWith("Not trusting " + file + ": it must belong to root"), 2u);
  }
}

TEST_F(SignatureTest, RemovingAProfileClearsTheTemporaryFilesOfAKilledChange) {
  ASSERT_EQ(ErrorOf(InstallProfile(Pki("good.der"), kDevice, 0, false)).message, "");
  WriteBytes(DeviceStoreFolder() + "/.tmp-1-2", "half a profile");
  ASSERT_EQ(ErrorOf(RemoveProfile("com.example.signed", kDevice, 0)).message, "");
  EXPECT_TRUE(fs::is_empty(DeviceStoreFolder()));
  // A removal that finds nothing still tidies up.
  fs::create_directories(UserStoreFolder(1000));
  WriteBytes(UserStoreFolder(1000) + "/.tmp-3-4", "");
  EXPECT_EQ(ErrorOf(RemoveProfile("com.example.none", kUser, 0)).status, StoreStatus::NotInstalled);
  EXPECT_TRUE(fs::is_empty(UserStoreFolder(1000)));
}

}  // namespace
}  // namespace qv::varnoc
