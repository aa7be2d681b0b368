// varnoc daemon | varnoc agent: the device-management client service.
// varnoc install | remove | list: the administrator's commands on its profile store.
//
// The daemon serves the whole device under ManagementClientDomain() + ".daemon" in the system
// namespace; the agent serves the user it runs as under ManagementClientDomain() + ".agent" in
// that user's namespace. Either takes the socket it was started with (socket activation) or
// listens itself. It runs until SIGTERM or SIGINT, then removes the socket it made.
//
// Each connection with a request is answered on a thread of its own, which then reads that
// connection's next request itself while they come one after another; so a slow store or a
// client that does not read its reply holds up no one else, and clients that ask again and again
// cost no hand-off between threads.

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Common/LogWriter.h"
#include "platform/messaging/Message.h"
#include "platform/messaging/ServiceListener.h"
#include "platform/process/Settings.h"
#include "platform/plist/PlistFile.h"
#include "platform/values/Utf8.h"
#include "tools/varnoc/StoreCommands.h"
#include "tools/varnoc/Metrics.h"
#include "tools/varnoc/Requests.h"

namespace {

using qv::platform::Message;
using qv::platform::ReceivedMessage;

// The bounds on what clients may hold (docs/profile-store.md, "Serving"); the listener lowers
// them to fit the descriptor limit. Requests carry no descriptors, so none is ever taken in.
// One user may have as many requests in flight as 64 clients of theirs with one request each:
// a fleet's tools ask from many processes of one service user. Answering a request holds at
// most three descriptors at once (a store folder, a file in it or the trust store's folder and
// one certificate), which fits 128 requests in flight under a limit of 1024; the few threads that
// look at a large folder's files hold one descriptor of it each, within the reserve.
qv::platform::ServiceLimits Limits() {
  qv::platform::ServiceLimits limits;
  limits.descriptors = false;
  limits.requests = 128;
  limits.requestsPerUser = 64;
  limits.descriptorsPerRequest = 3;
  return limits;
}

constexpr const char* kUsage =
    "usage: varnoc daemon | varnoc agent | varnoc --help | varnoc --version\n"
    "       varnoc install [--user USER] [--replace] FILE\n"
    "       varnoc remove [--user USER] IDENTIFIER\n"
    "       varnoc list [--user USER] [--format text|json]\n"
    "       varnoc metrics\n"
    "  daemon   serve the device's profiles and each user's own, in the system namespace (as "
    "root)\n"
    "  agent    serve the calling user's profiles, in the user's namespace ($XDG_RUNTIME_DIR)\n"
    "  install  install a profile file (a property list, or one signed as CMS SignedData in DER\n"
    "           or PEM, verified against $QV_ROOT/etc/qv/trust/) for the device, or for a user\n"
    "  remove   remove the installed profile with that identifier\n"
    "  list     list the installed profiles, and the store's files that are no profile (Invalid)\n"
    "  metrics  print the store's state as Prometheus metrics (root only; docs/fleet.md)\n"
    "USER is a user name or number. Device profiles are changed by root only; a user's by root or\n"
    "that user, whose first profile root installs.\n"
    "Exit statuses: 0 done, 1 the store failed, 2 bad usage, 3 not allowed, 4 not a profile,\n"
    "5 already installed (without --replace), 6 not installed, 7 bad signature.\n"
    "Profiles are read from the store under $QV_ROOT/var/lib/varnoc/profiles.\n"
    "Documentation: " QV_DOC_DIR
    "/admin-guide.md (start here), profile-store.md; examples\n"
    "to install in " QV_DOC_DIR "/examples/profile-store; man varnoc.\n";

// A mistake on the command line: one line saying what is wrong, and where help is.
int UsageError(std::string_view command, const std::string& what) {
  std::fprintf(stderr, "varnoc%s%.*s: %s\nsee `varnoc --help`\n", command.empty() ? "" : " ",
               static_cast<int>(command.size()), command.data(), what.c_str());
  return static_cast<int>(qv::varnoc::StoreStatus::Usage);
}

using qv::varnoc::Quoted;

// Answers on the calling thread. The client always learns the outcome: the reply, an error reply
// when the reply cannot be sent, or, when not even that can be written, a closed connection.
void Answer(const ReceivedMessage& message) {
  using qv::platform::ReplyFailure;
  const qv::PlistValue request = qv::platform::PlistFromMessage(message.Body());
  const qv::varnoc::PreparedReply reply = qv::varnoc::PrepareReply(request, message.Peer().uid);
  qv::Expected<void, qv::platform::ReplyError> sent;
  if (reply.encoded.Ready()) {
    const qv::varnoc::EncodedReply& encoded = reply.encoded;
    const std::span<const std::uint8_t> parts[] = {encoded.head, *encoded.device, *encoded.user,
                                                   encoded.tail};
    sent = message.ReplyEncoded(parts);
  } else {
    sent = message.Reply(qv::varnoc::ReplyEnvelope(reply.reply));
  }
  if (sent) return;
  const unsigned pid = message.Peer().pid, uid = message.Peer().uid;
  if (sent.error().failure == ReplyFailure::Unsendable) {
    const std::string why = sent.error().why;
    sent = message.Reply(qv::varnoc::ReplyEnvelope(
        qv::varnoc::ErrorReply(qv::varnoc::kReplyNotSent, "The reply could not be sent: " + why)));
    if (sent) {
      qv::LogError("Could not answer process %u (user %u) (%@): sent an error reply instead", pid,
                   uid, why);
      return;
    }
    if (sent.error().failure == ReplyFailure::Unsendable) message.Disconnect();
  }
  qv::LogError("Could not answer process %u (user %u) (%@): closed the connection", pid, uid,
               sent.error().why);
}

// Parses a user given by name or by number; a number names a user that need not exist unless
// `mustExist` (a user removed from the system may still have profiles to list and remove).
bool ParseUser(const std::string& text, bool mustExist, std::uint32_t* uid) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 11) {
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFEull) return false;
    *uid = static_cast<std::uint32_t>(value);
    return !mustExist || ::getpwuid(*uid) != nullptr;
  }
  const passwd* user = ::getpwnam(text.c_str());
  if (user == nullptr) return false;
  *uid = user->pw_uid;
  return true;
}

// Says why a command failed, and gives its exit status.
int Report(const char* command, const qv::varnoc::StoreError& error) {
  if (!error.message.empty())
    std::fprintf(stderr, "varnoc %s: %s\n", command, error.message.c_str());
  return static_cast<int>(error.status);
}

int StoreCommand(int argc, char** argv) {
  using qv::varnoc::StoreStatus;
  const std::string command = argv[1];
  qv::varnoc::StoreTarget target;
  bool replace = false;
  std::string format = "text";
  std::vector<std::string> operands;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesValue = arg == "--user" || (arg == "--format" && command == "list");
    if (takesValue && i + 1 == argc) return UsageError(command, arg + " needs a value");
    if (arg == "--user") {
      const std::string user = argv[++i];
      if (!ParseUser(user, command == "install", &target.uid))
        return UsageError(command, "--user " + Quoted(user) + ": no such user");
      target.scope = qv::varnoc::ProfileScope::User;
    } else if (arg == "--replace" && command == "install") {
      replace = true;
    } else if (arg == "--format" && command == "list") {
      format = argv[++i];
      if (format != "text" && format != "json")
        return UsageError(command,
                          "--format " + Quoted(format) + ": unknown format (text or json)");
    } else if (arg == "--") {
      for (++i; i < argc; ++i) operands.emplace_back(argv[i]);
    } else if (arg.starts_with("-") && arg != "-") {
      return UsageError(command, "unknown option " + Quoted(arg));
    } else {
      operands.push_back(arg);
    }
  }
  if (command == "list" && !operands.empty())
    return UsageError(command, "unexpected argument " + Quoted(operands[0]));
  if (command != "list" && operands.empty())
    return UsageError(command,
                      command == "install" ? "no profile file given" : "no identifier given");
  if (operands.size() > 1)
    return UsageError(command, "one " + std::string(command == "install" ? "file" : "identifier") +
                                   " at a time: " + Quoted(operands[1]) + " is one too many");
  const std::uint32_t caller = ::getuid();
  if (command == "install") {
    const auto installed = qv::varnoc::InstallProfile(operands[0], target, caller, replace);
    if (!installed) return Report("install", installed.error());
    if (!installed->empty()) std::fprintf(stdout, "%s\n", installed->c_str());
    return 0;
  }
  if (command == "remove") {
    const auto removed = qv::varnoc::RemoveProfile(operands[0], target, caller);
    return removed ? 0 : Report("remove", removed.error());
  }

  auto listed = qv::varnoc::ListProfiles(target, caller);
  if (!listed) return Report("list", listed.error());
  std::vector<qv::PlistValue> profiles = std::move(*listed);
  std::string out;
  if (format == "json") {
    const qv::Expected<void> written =
        qv::WritePlistJson(qv::PlistValue::Array(std::move(profiles)), out);
    if (!written) return Report("list", {StoreStatus::Failed, written.error()});
  } else {
    // One line per profile: identifier, verification state, display name, tab-separated; for a
    // file that is no profile, its identifier (or "-"), Invalid, and the file and why; for each
    // further file holding a listed identifier, that identifier, Duplicate, and the file. Text
    // from the store is shown escaped: a tab or newline in it must not make fields or lines of
    // its own, nor a control character reach the terminal.
    const auto field = [](const qv::PlistValue& value) {
      const qv::StringObject* text = value.AsString();
      return text != nullptr ? qv::EscapedText(text->ToUtf8()) : std::string();
    };
    const auto line = [&out](const std::string& a, std::string_view b, const std::string& c) {
      out.append(a.empty() ? "-" : a).append("\t").append(b).append("\t").append(c).append("\n");
    };
    for (const qv::PlistValue& profile : profiles) {
      const qv::DictionaryObject* dict = profile.AsDictionary();
      const std::string identifier = field(dict->Get("Identifier"));
      if (field(dict->Get("Verification")) == "Invalid") {
        line(identifier, "Invalid", field(dict->Get("File")) + ": " + field(dict->Get("Reason")));
        continue;
      }
      line(identifier, field(dict->Get("Verification")), field(dict->Get("DisplayName")));
      if (const qv::ArrayObject* others = dict->Get("AlsoIn").AsArray()) {
        for (const qv::PlistValue& other : *others)
          line(identifier, "Duplicate",
               field(other) +
                   " holds this identifier too (the report "
                   "shows both; remove and install --replace change " +
                   field(dict->Get("File")) + ")");
      }
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

// What is wrong with a command line that names no store command, nor stands alone as one of
// the others.
int CommandLineError(int argc, char** argv) {
  if (argc < 2) return UsageError("", "no command given");
  const std::string first = argv[1];
  for (const char* command : {"daemon", "agent", "metrics", "--help", "-h", "--version"}) {
    if (first == command) return UsageError(first, "unexpected argument " + Quoted(argv[2]));
  }
  if (first == "--user" || first == "--replace" || first == "--format") {
    return UsageError("", Quoted(first) + " goes after the command (varnoc install --user USER " +
                              "FILE, varnoc list --format json)");
  }
  if (first.starts_with("-")) return UsageError("", "unknown option " + Quoted(first));
  return UsageError("", "unknown command " + Quoted(first));
}

// Why this process cannot serve as the daemon or the agent, from what it can tell before it
// tries; empty when nothing is wrong that it can see.
std::string CannotServe(bool agent) {
  if (!agent) {
    if (::geteuid() == 0 || !qv::QvRoot().empty()) return {};
    return "runs as root, which reads every user's profiles (or, for a test root, with QV_ROOT "
           "set to a folder of the caller's)";
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat status {};
  std::string problem;
  if (runtime == nullptr || runtime[0] == '\0') {
    problem = "XDG_RUNTIME_DIR is not set";
  } else if (runtime[0] != '/' || ::stat(runtime, &status) != 0 || !S_ISDIR(status.st_mode)) {
    problem =
        "XDG_RUNTIME_DIR (" + qv::EscapedText(runtime) + ") is not an absolute path of a folder";
  } else if (status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700) {
    problem = "XDG_RUNTIME_DIR (" + qv::EscapedText(runtime) +
              ") is not this user's own folder with "
              "mode 0700";
  } else {
    return {};
  }
  return problem +
         ": the agent listens in the user's runtime folder; start it in the user's "
         "session (systemctl --user start varnoc-agent.socket, or varnoc agent in a "
         "login shell), where that is set";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "install") == 0 || std::strcmp(argv[1], "remove") == 0 ||
                    std::strcmp(argv[1], "list") == 0)) {
    qv::SetLogComponent(qv::PlistValue::String("varnoc"));
    return StoreCommand(argc, argv);
  }
  if (argc == 2 && std::strcmp(argv[1], "metrics") == 0) {
    qv::SetLogComponent(qv::PlistValue::String("varnoc"));
    return qv::varnoc::MetricsCommand(QV_VERSION);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("varnoc " QV_VERSION "\n", stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || (std::strcmp(argv[1], "daemon") != 0 && std::strcmp(argv[1], "agent") != 0))
    return CommandLineError(argc, argv);
  const bool agent = std::strcmp(argv[1], "agent") == 0;
  qv::SetLogComponent(qv::PlistValue::String(agent ? "varnoc-agent" : "varnoc-daemon"));
  const std::string name = qv::ManagementClientDomain() + (agent ? ".agent" : ".daemon");

  // The stop signals are taken by a thread of their own, so they arrive at a known place.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-reply must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  // Started by a service manager with its socket (LISTEN_FDS set for this very process), the
  // service uses that one or fails; otherwise, also when the variables were meant for another
  // process and merely inherited, it listens itself.
  const char* listenPid = std::getenv("LISTEN_PID");
  const bool activated = std::getenv("LISTEN_FDS") != nullptr && listenPid != nullptr &&
                         std::to_string(::getpid()) == listenPid;
  if (!activated) {
    if (const std::string problem = CannotServe(agent); !problem.empty()) {
      std::fprintf(stderr, "varnoc %s: %s\n", argv[1], problem.c_str());
      return 1;
    }
  }
  qv::Expected<std::unique_ptr<qv::platform::ServiceListener>> serving =
      activated ? qv::platform::ServiceListener::FromActivation(name)
                : qv::platform::ServiceListener::Listen(
                      name, agent ? qv::platform::ServiceNamespace::User
                                  : qv::platform::ServiceNamespace::System);
  if (!serving) {
    qv::LogError("Cannot serve %@: %@", name, serving.error());
    return 1;
  }
  std::unique_ptr<qv::platform::ServiceListener> listener = *std::move(serving);

  // Each stop signal stops the listener. The thread stays until told the service is done, so
  // that it is never inside Stop while the listener goes away.
  std::atomic<bool> finished{false};
  std::thread signals([&stopSignals, &finished, listener = listener.get()] {
    for (;;) {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      listener->Stop();
      if (finished.load()) return;
    }
  });

  // The daemon keeps the machine's metrics file while it serves.
  const std::unique_ptr<qv::varnoc::MetricsKeeper> metrics =
      agent ? nullptr : qv::varnoc::MetricsKeeper::Start(QV_VERSION);

  const std::uint32_t self = ::geteuid();
  listener->SetLimits(Limits());
  listener->SetAnswering(qv::platform::Answering::OnConnectionThreads);
  listener->Run([agent, self](ReceivedMessage message) {
    // The agent is its user's alone: a request from anyone else is not read.
    if (agent && message.Peer().uid != self) {
      qv::LogError("Refusing a request from user %u: this agent serves user %u only",
                   message.Peer().uid, self);
      message.Disconnect();
      return;
    }
    // The listener has counted the request in; it is counted out when its reply is written or
    // the message goes.
    Answer(message);
  });
  finished.store(true);
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}
