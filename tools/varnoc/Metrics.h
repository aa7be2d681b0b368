#pragma once
// The profile store's state as metrics in the Prometheus text format, for a fleet's monitoring:
// node-exporter's textfile collector reads the file the daemon keeps, and `varnoc metrics` prints
// the same text (docs/fleet.md has the metrics and queries over them).
//
// Users' profiles are counted per verification state only: no user name or id, no identifier of
// a user's profile and no time a user chose leaves the machine.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/varnoc/ProfilesReport.h"

namespace qv::varnoc {

// One store file as the metrics count it.
struct ProfileFact {
  ProfileScope scope = ProfileScope::Device;
  std::string identifier;    // a device profile's; empty for a user's and for an Invalid file
  std::string verification;  // "Verified", "Unverified", "Unsigned" or "Invalid"
  double signerExpiry = 0;   // a signed device profile's signer expiry, Unix seconds; else 0
};

struct StoreFacts {
  std::vector<ProfileFact> profiles;
  // The latest modification time (Unix seconds) of the device folder, its files, the users
  // folder and the trust store: folders and files only root can change.
  double lastChange = 0;
};

// The facts of the whole store as root sees it: the profiles ListProfiles gives for the device
// folder and for every users/<uid> folder, and as "Invalid" every "*.plist" file of those folders
// that it leaves out (one that cannot be read or breaks the format). A folder that cannot be
// listed counts each of its "*.plist" files as Invalid. Call as root.
StoreFacts GatherStoreFacts();

// The metrics text of `facts`; `version` is the build's. Every scope and state is counted, zero
// included; device profiles with one identifier and state are one series (the count of files as
// its value); the text is the same for the same facts.
std::string MetricsText(const StoreFacts& facts, std::string_view version);

// `text` as the text format carries a label value, without the quotes: `\`, `"` and newline
// escaped as the format requires; control characters, DEL, C1 controls and bytes that are not
// UTF-8 written as the text \xHH (C1 as \u0080 to \u009F), so that nothing is dropped and the
// file stays valid UTF-8 a terminal shows as it is.
std::string LabelValue(std::string_view text);

// The directory of the metrics file: QV_METRICS_DIRECTORY (an absolute path) or
// /var/lib/prometheus/node-exporter, under QV_ROOT either way. Read once.
const std::string& MetricsDirectory();

// The file's name in that directory.
inline constexpr const char* kMetricsFileName = "varnoc.prom";

enum class MetricsWrite { Written, NoDirectory };

// Writes `text` as kMetricsFileName in `directory`: a temporary file in the directory (whose
// name does not end in ".prom", so the collector never reads it half-written), synced, renamed
// over the file, and the directory synced. A missing directory writes nothing (NoDirectory). On
// failure, why, and the old file, if any, is left as it was.
Expected<MetricsWrite> WriteMetricsFile(const std::string& directory, std::string_view text);

// `varnoc metrics`: prints the text to standard output; root only (status 3 otherwise).
int MetricsCommand(std::string_view version);

// The daemon's metrics file, kept on a thread of its own: written at start, after every change
// of the store's or the trust store's folders (seen through inotify, changes in quick
// succession written once), and at least hourly, so that the file's age tells whether a daemon
// keeps it. A write that fails logs one line for each new text or reason, never more.
class MetricsKeeper {
 public:
  // Starts the thread; nothing (and one log line) when it cannot start.
  static std::unique_ptr<MetricsKeeper> Start(std::string version);
  // Stops the thread and waits for it.
  ~MetricsKeeper();
  MetricsKeeper(const MetricsKeeper&) = delete;
  MetricsKeeper& operator=(const MetricsKeeper&) = delete;

  struct State;

 private:
  explicit MetricsKeeper(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qv::varnoc
