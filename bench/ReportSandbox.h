#pragma once
// The report benchmarks' private machine: a process sandbox (bench/Processes.h) and an
// XDG_RUNTIME_DIR of its own (no agent registered, so a report's request goes to the daemon), a
// device store of N generated profiles, a `varnoc daemon` serving it, and the floor it is measured
// against: the reply the daemon gave, captured as bytes, served by bench/ready_server.c and fetched
// by bench/wire_client.c. Needs QV_VARNOC, QV_PLUGINS and the QV_BENCH_TOOLS folder defined by
// bench/CMakeLists.txt.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/Processes.h"
#include "bench/WireClient.h"
#include "platform/values/Expected.h"
#include "tests/ServiceProcess.h"
#include "tools/varnoc/ProfilesReport.h"

namespace qv::bench {

namespace fs = std::filesystem;

inline const std::string kBundle = QV_PLUGINS "/QVConfigProfileReporter.bundle";
inline const std::string kWireClient = QV_BENCH_TOOLS "/qv_wire_client";
inline const std::string kReadyServer = QV_BENCH_TOOLS "/qv_ready_server";
inline const std::string kEmptyProgram = QV_BENCH_TOOLS "/qv_empty";

// One device profile as an administrator's tool writes it: a Wi-Fi payload, signed as verified;
// named as `varnoc install` names it in the store (after its identifier) when `storeName`.
inline void WriteProfile(const fs::path& folder, std::size_t i, bool storeName = false) {
  const std::string n = std::to_string(i);
  std::ofstream(folder / ((storeName ? "com.example.bench.profile" : "profile-") + n + ".plist"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Identifier</key>\n\t<string>com.example.bench.profile"
      << n
      << "</string>\n"
         "\t<key>DisplayName</key>\n\t<string>Bench profile "
      << n
      << "</string>\n"
         "\t<key>Organization</key>\n\t<string>Example Ltd</string>\n"
         "\t<key>InstallDate</key>\n\t<date>2026-03-02T09:15:00Z</date>\n"
         "\t<key>VerificationState</key>\n\t<string>Verified</string>\n"
         "\t<key>Payloads</key>\n\t<array>\n\t\t<dict>\n"
         "\t\t\t<key>Type</key>\n\t\t\t<string>Wi-Fi</string>\n"
         "\t\t\t<key>Identifier</key>\n\t\t\t<string>com.example.bench.wifi"
      << n
      << "</string>\n"
         "\t\t\t<key>Settings</key>\n\t\t\t<dict>\n"
         "\t\t\t\t<key>SSID</key>\n\t\t\t\t<string>Example-"
      << n
      << "</string>\n"
         "\t\t\t\t<key>AutoJoin</key>\n\t\t\t\t<true/>\n"
         "\t\t\t\t<key>Password</key>\n\t\t\t\t<string>secret</string>\n"
         "\t\t\t</dict>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n";
}

class ReportSandbox {
 public:
  ReportSandbox() {
    made_ = MakeProcessSandbox("qv-report-bench", &box_);
    if (!made_) return;
    fs::create_directories(ReadyRoot() / "run");
    MakeRuntimeFolder(Top() / "runtime");
  }
  ~ReportSandbox() {
    StopReadyServer();
    StopDaemon();
    if (!box_.top.empty()) fs::remove_all(box_.top);
  }
  ReportSandbox(const ReportSandbox&) = delete;
  ReportSandbox& operator=(const ReportSandbox&) = delete;

  bool Made() const { return made_; }
  fs::path Top() const { return box_.top; }
  fs::path Root() const { return box_.root; }
  fs::path ReadyRoot() const { return Top() / "ready-root"; }
  fs::path NoPlugins() const { return box_.empty; }
  fs::path DeviceStore() const { return Root() / "var/lib/varnoc/profiles/device"; }
  std::string DaemonSocket() const { return bench::DaemonSocket(Root()).string(); }
  std::string ReadySocket() const { return bench::DaemonSocket(ReadyRoot()).string(); }
  std::size_t Profiles() const { return profiles_; }

  // A store of exactly `count` device profiles and a running daemon serving it (started afresh
  // when the store changed). False when the daemon did not come up.
  //
  // The store is left to settle first: a machine's store has mostly not changed for a while, and
  // the daemon keeps a folder's listing from one reading to the next only once the folder is
  // older than its listing margin (kListingMargin), so a store measured at once would be listed
  // anew at every request, as a store that has just changed is.
  bool Serve(std::size_t count) {
    if (daemon_ > 0 && profiles_ == count) return true;
    StopDaemon();
    fs::remove_all(DeviceStore());
    fs::create_directories(DeviceStore());
    for (std::size_t i = 0; i < count; ++i) WriteProfile(DeviceStore(), i);
    profiles_ = count;
    std::this_thread::sleep_for(kSettle);
    return StartDaemon();
  }

  // A daemon of its own over the store as it is; false when its socket did not appear.
  bool StartDaemon() {
    StopDaemon();
    daemon_ = SpawnQuiet({QV_VARNOC, "daemon"});
    for (int i = 0; i < 1000 && !fs::exists(DaemonSocket()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return daemon_ > 0 && fs::exists(DaemonSocket());
  }

  void StopDaemon() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }

  // The daemon's reply to a report request, captured as a whole frame and served from then on
  // by the ready-made server. Its size in bytes, or 0 when either failed.
  std::size_t ServeCapturedReply() {
    ready_.reset();
    const fs::path frame = Top() / "reply.frame";
    RunToExit({kWireClient, "-q", "-f", frame.string(), DaemonSocket(), kBundle});
    if (!fs::exists(frame)) return 0;
    ready_ = std::make_unique<qv::testing::ServiceProcess>(
        kReadyServer, std::vector<std::string>{ReadySocket(), frame.string()});
    if (!ready_->WaitFor("ready")) return 0;
    return static_cast<std::size_t>(fs::file_size(frame));
  }

  void StopReadyServer() {
    ready_.reset();
    capturedFor_ = kNone;
  }

  // Serve(count), and the ready-made server serving the daemon's reply to it; or why either did
  // not start.
  Expected<void> ServeWithFloor(std::size_t count) {
    if (!Serve(count)) return Unexpected("varnoc did not start");
    if (capturedFor_ != count) {
      replyBytes_ = ServeCapturedReply();
      if (replyBytes_ == 0)
        return Unexpected("no reply to capture, or the ready-made server did not start");
      capturedFor_ = count;
    }
    return {};
  }

  // The size of the reply frame the ready-made server serves.
  std::size_t ReplyBytes() const { return replyBytes_; }

 private:
  ProcessSandbox box_;
  bool made_ = false;
  pid_t daemon_ = -1;
  std::size_t profiles_ = 0;
  std::unique_ptr<qv::testing::ServiceProcess> ready_;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Past the daemon's listing margin.
  static constexpr auto kSettle = qv::varnoc::kListingMargin + std::chrono::milliseconds(200);
  std::size_t capturedFor_ = kNone;
  std::size_t replyBytes_ = 0;
};

// An open connection to a service socket, and one report request on it after another.
class WireConnection {
 public:
  explicit WireConnection(const std::string& socket) : fd_(qvw_connect(socket.c_str())) {}
  ~WireConnection() {
    if (fd_ >= 0) ::close(fd_);
    qvw_frame_free(&request_);
    qvw_frame_free(&reply_);
  }
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;

  bool Open() const { return fd_ >= 0; }
  // One report request and its reply; false when either failed.
  bool Request() {
    return fd_ >= 0 && qvw_report_request(kBundle.c_str(), ++id_, &request_) == 0 &&
           qvw_exchange(fd_, &request_, &reply_) == 0;
  }
  std::size_t ReplySize() const { return reply_.size; }

 private:
  int fd_;
  std::uint64_t id_ = 0;
  qvw_frame request_{};
  qvw_frame reply_{};
};

}  // namespace qv::bench
