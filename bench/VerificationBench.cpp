// What verifying signed profiles when they are shown costs, in the process that shows them:
//   BM_WarmReportSigned     a report's reading of a folder of 100 signed profiles (the example
//                           signed profile under 100 identifiers), every outcome already kept,
//                           against BM_AnchorWarmReportRecorded: the same folder as earlier
//                           versions stored it, each file's recorded state believed.
//   BM_ColdVerify           one signed store file never seen before (a new identity each time),
//                           the trust store unchanged, against BM_AnchorCmsVerifyInProcess:
//                           what `openssl cms -verify -CAfile` does with that file, in-process
//                           (the authority loaded, the structure read, CMS_verify), and against
//                           BM_AnchorOpensslCmsVerify, the command itself.
//   BM_ColdVerifyNewTrust   the same with the trust store changed before each (reloaded too).
//   BM_WholeReportSigned    `qvreport --format json` against a daemon serving those 100 signed
//                           profiles, against BM_AnchorWholeReportRecorded: the same against a
//                           daemon serving the 100 recorded ones.
// Everything runs in private QV_ROOTs.

#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/Processes.h"
#include "bench/RatioReporter.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "tools/varnoc/StoreCommands.h"
#include "tools/varnoc/Signature.h"
#include "tools/varnoc/Verification.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::varnoc;

constexpr int kProfiles = 100;

const std::string kSigned = QV_EXAMPLES "/signed/company-mail.p7m";
const std::string kAuthority = QV_EXAMPLES "/trust/example-authority.pem";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string SignedFolder() { return RootedPath("/bench/signed"); }
std::string RecordedFolder() { return RootedPath("/bench/recorded"); }

// The example signed profile installed once, its store file copied under 100 names; and the same
// profile 100 times as an earlier version stored it (its content, the state recorded).
bool MakeStores() {
  if (!InstallProfile(kSigned, {ProfileScope::Device, 0}, 0, true)) return false;
  fs::create_directories(SignedFolder());
  fs::create_directories(RecordedFolder());
  const std::string stored = Slurp(DeviceStoreFolder() + "/com.example.profiles.mail.plist");
  const ResolvedProfile resolved =
      ResolveStoredProfile(ReadPlistFile(DeviceStoreFolder() + "/com.example.profiles.mail.plist")
                               .value_or(PlistValue()),
                           FileIdentity{}, true);
  if (resolved.verification.state != "Verified") return false;
  const PlistValue recorded = resolved.profile.MutableCopy();
  recorded.AsMutableDictionary()->Set("VerificationState", PlistValue::String("Verified"));
  recorded.AsMutableDictionary()->Set("SignerSubject",
                                      PlistValue::String(resolved.verification.signerSubject));
  recorded.AsMutableDictionary()->Set("SignerExpiry", resolved.verification.signerExpiry);
  std::string xml;
  if (!WritePlistXml(recorded, xml)) return false;
  for (int i = 0; i < kProfiles; ++i) {
    const std::string name = "/p" + std::to_string(i) + ".plist";
    std::ofstream(SignedFolder() + name) << stored;
    std::ofstream(RecordedFolder() + name) << xml;
  }
  return true;
}

void ReadFolder(benchmark::State& state, const std::string& folder) {
  const Labels labels;
  if (ReadProfileFolder(folder, ProfileScope::Device, labels).size() != kProfiles) {
    state.SkipWithError("the folder's profiles are not all shown");
    return;
  }
  for (auto _ : state) {
    // As a report reads it (ProfilesReportItems): the trust store looked at once.
    const TrustStoreLookedAtOnce trust;
    benchmark::DoNotOptimize(ReadProfileFolder(folder, ProfileScope::Device, labels));
  }
  state.SetItemsProcessed(state.iterations() * kProfiles);
}

void BM_AnchorWarmReportRecorded(benchmark::State& state) { ReadFolder(state, RecordedFolder()); }
void BM_WarmReportSigned(benchmark::State& state) { ReadFolder(state, SignedFolder()); }

void ColdVerify(benchmark::State& state, bool newTrust) {
  const std::string path = DeviceStoreFolder() + "/com.example.profiles.mail.plist";
  const PlistValue stored = ReadPlistFile(path).value_or(PlistValue());
  struct stat status {};
  ::stat(path.c_str(), &status);
  FileIdentity identity = IdentityOfStatus(status);
  const std::string trusted = TrustFolder() + "/example-authority.pem";
  for (auto _ : state) {
    ++identity.changed;  // a file not seen before
    if (newTrust) {
      state.PauseTiming();
      // Another state of the trust store: its file's times changed.
      ::utimensat(AT_FDCWD, trusted.c_str(), nullptr, 0);
      state.ResumeTiming();
    }
    const ResolvedProfile resolved = ResolveStoredProfile(stored, identity, true);
    if (resolved.verification.state != "Verified") {
      state.SkipWithError("not verified");
      return;
    }
  }
}

void BM_ColdVerify(benchmark::State& state) { ColdVerify(state, false); }
void BM_ColdVerifyNewTrust(benchmark::State& state) { ColdVerify(state, true); }

void BM_AnchorCmsVerifyInProcess(benchmark::State& state) {
  const std::string bytes = Slurp(kSigned);
  for (auto _ : state) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, kAuthority.c_str());
    BIO* in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    CMS_ContentInfo* cms = PEM_read_bio_CMS(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    const int verified = CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    X509_STORE_free(store);
    if (verified != 1) {
      state.SkipWithError("CMS_verify failed");
      return;
    }
  }
}

void BM_AnchorOpensslCmsVerify(benchmark::State& state) {
  for (auto _ : state) {
    const int status =
        bench::RunToExit({"openssl", "cms", "-verify", "-binary", "-inform", "PEM", "-in", kSigned,
                          "-CAfile", kAuthority, "-out", "/dev/null"});
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl cms -verify failed");
      return;
    }
  }
}

// A daemon of its own for each store, and qvreport against it.
struct Served {
  std::string root;
  pid_t daemon = -1;
};

Served& SignedServed() {
  static auto* const served = new Served;
  return *served;
}
Served& RecordedServed() {
  static auto* const served = new Served;
  return *served;
}

bool Serve(Served* served, const std::string& root, const std::string& folder) {
  served->root = root;
  const std::string device = root + "/var/lib/varnoc/profiles/device";
  fs::create_directories(device);
  fs::create_directories(root + "/run");
  fs::create_directories(root + "/etc/qv/trust");
  fs::copy_file(kAuthority, root + "/etc/qv/trust/example-authority.pem");
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    fs::copy_file(entry.path(), device + "/" + entry.path().filename().string());
  ::setenv("QV_ROOT", root.c_str(), 1);
  served->daemon = bench::SpawnQuiet({QV_VARNOC, "daemon"});
  const fs::path socket = bench::DaemonSocket(root);
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return served->daemon > 0 && fs::exists(socket);
}

void WholeReport(benchmark::State& state, const Served& served) {
  ::setenv("QV_ROOT", served.root.c_str(), 1);
  for (auto _ : state) {
    const int status = bench::RunToExit({QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"});
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("qvreport failed");
      return;
    }
  }
}

void BM_AnchorWholeReportRecorded(benchmark::State& state) { WholeReport(state, RecordedServed()); }
void BM_WholeReportSigned(benchmark::State& state) { WholeReport(state, SignedServed()); }

BENCHMARK(BM_AnchorWarmReportRecorded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarmReportSigned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorCmsVerifyInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdVerifyNewTrust)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorOpensslCmsVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorWholeReportRecorded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeReportSigned)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string top = (fs::temp_directory_path() / "qv-verification-bench-XXXXXX").string();
  if (::mkdtemp(top.data()) == nullptr) return 1;
  ::setenv("QV_ROOT", top.c_str(), 1);
  fs::permissions(top, fs::perms(0755));
  fs::create_directories(TrustFolder());
  fs::copy_file(kAuthority, TrustFolder() + "/example-authority.pem");
  bench::MakeRuntimeFolder(top + "/runtime");
  if (!MakeStores() || !Serve(&SignedServed(), top + "/served-signed", SignedFolder()) ||
      !Serve(&RecordedServed(), top + "/served-recorded", RecordedFolder())) {
    std::fprintf(stderr, "cannot set up the stores in %s\n", top.c_str());
    for (Served* served : {&SignedServed(), &RecordedServed()})
      if (served->daemon > 0) ::kill(served->daemon, SIGTERM);
    fs::remove_all(top);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio({"BM_WarmReportSigned", "BM_AnchorWarmReportRecorded"});
  reporter.PrintRatio({"BM_ColdVerify", "BM_AnchorCmsVerifyInProcess"});
  reporter.PrintRatio({"BM_ColdVerifyNewTrust", "BM_AnchorCmsVerifyInProcess"});
  reporter.PrintRatio({"BM_ColdVerify", "BM_AnchorOpensslCmsVerify"});
  reporter.PrintRatio({"BM_WholeReportSigned", "BM_AnchorWholeReportRecorded"});
  benchmark::Shutdown();
  for (Served* served : {&SignedServed(), &RecordedServed()}) {
    if (served->daemon > 0) {
      ::kill(served->daemon, SIGTERM);
      ::waitpid(served->daemon, nullptr, 0);
    }
  }
  fs::remove_all(top);
  return 0;
}
