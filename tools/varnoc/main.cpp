// varnoc daemon | varnoc agent: the device-management client service.
// varnoc install | remove | list: the administrator's commands on its profile store.
//
// The daemon serves the whole device under ManagementClientDomain() + ".daemon" in the system
// namespace; the agent serves the user it runs as under ManagementClientDomain() + ".agent" in
// that user's namespace. Either takes the socket it was started with (socket activation) or
// listens itself. It runs until SIGTERM or SIGINT, then removes the socket it made.
//
// The listener's thread only receives: each request is answered on a thread of its own, so a
// slow store or a client that does not read its reply holds up no one else.

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/LogWriter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/messaging/Message.h"
#include "platform/messaging/ServiceListener.h"
#include "platform/process/Settings.h"
#include "platform/plist/PlistFile.h"
#include "tools/varnoc/Installer.h"
#include "tools/varnoc/Requests.h"

namespace {

using qv::platform::Message;
using qv::platform::ReceivedMessage;

// The bounds on what clients may hold (docs/profile-store.md, "Serving"); the listener lowers
// them to fit the descriptor limit. Requests carry no descriptors, so none is ever taken in.
qv::platform::ServiceLimits Limits() {
  qv::platform::ServiceLimits limits;
  limits.descriptors = false;
  return limits;
}

// The code of the error reply sent in place of a reply that has no frame form.
constexpr std::int64_t kReplyNotSent = 3;

constexpr const char* kUsage =
    "usage: varnoc daemon | varnoc agent | varnoc --version\n"
    "       varnoc install [--user UID] [--replace] FILE\n"
    "       varnoc remove [--user UID] IDENTIFIER\n"
    "       varnoc list [--user UID] [--format text|json]\n"
    "  daemon   serve the device's profiles and each user's own, in the system namespace\n"
    "  agent    serve the calling user's profiles, in the user's namespace\n"
    "  install  install a profile file (a property list, or one signed as CMS SignedData in DER\n"
    "           or PEM, verified against $QV_ROOT/etc/qv/trust/) for the device, or for a user\n"
    "  remove   remove the installed profile with that identifier\n"
    "  list     list the installed profiles\n"
    "Device profiles are changed by root only; a user's by root or that user.\n"
    "Exit statuses: 0 done, 1 the store failed, 2 bad usage, 3 not allowed, 4 not a profile,\n"
    "5 already installed (without --replace), 6 not installed, 7 bad signature.\n"
    "Profiles are read from the store under $QV_ROOT/var/lib/varnoc/profiles "
    "(docs/profile-store.md).\n";

qv::platform::Message Envelope(const qv::PlistValue& reply) {
  Message envelope = Message::Dictionary();
  envelope.Set("XPCUtilReply", qv::platform::MessageFromPlist(reply));
  return envelope;
}

// Answers on the calling thread. The client always learns the outcome: the reply, an error reply
// when the reply cannot be sent, or, when not even that can be written, a closed connection.
void Answer(const ReceivedMessage& message) {
  using qv::platform::ReplyStatus;
  const qv::PlistValue request = qv::platform::PlistFromMessage(message.Body());
  const qv::PlistValue reply = qv::varnoc::ReplyToRequest(request, message.Peer().uid);
  qv::platform::ReplyResult sent = message.Reply(Envelope(reply));
  if (sent) return;
  const unsigned pid = message.Peer().pid, uid = message.Peer().uid;
  if (sent.status == ReplyStatus::Unsendable) {
    const std::string why = sent.why;
    const qv::PlistValue record = qv::PlistValue::Dictionary(
        {{"__Error__",
          qv::PlistValue::Dictionary(
              {{"domain", qv::PlistValue::String(qv::ManagementClientDomain())},
               {"code", qv::PlistValue::Int64(kReplyNotSent)},
               {"userInfo", qv::PlistValue::Dictionary(
                                {{"NSLocalizedDescription",
                                  qv::PlistValue::String("The reply could not be sent: " + why)}})}})}});
    sent = message.Reply(Envelope(record));
    if (sent) {
      qv::LogError("Could not answer process %u (user %u) (%@): sent an error reply instead", pid,
                   uid, why);
      return;
    }
    if (sent.status == ReplyStatus::Unsendable) message.Disconnect();
  }
  qv::LogError("Could not answer process %u (user %u) (%@): closed the connection", pid, uid,
               sent.why);
}

// Parses a user given by number or by name.
bool ParseUser(const std::string& text, std::uint32_t* uid) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 11) {
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFEull) return false;
    *uid = static_cast<std::uint32_t>(value);
    return true;
  }
  const passwd* user = ::getpwnam(text.c_str());
  if (user == nullptr) return false;
  *uid = user->pw_uid;
  return true;
}

int Report(const char* command, const qv::varnoc::StoreResult& result) {
  if (!result.message.empty()) std::fprintf(stderr, "varnoc %s: %s\n", command, result.message.c_str());
  return static_cast<int>(result.status);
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
    if (arg == "--user" && i + 1 < argc) {
      if (!ParseUser(argv[++i], &target.uid)) {
        std::fprintf(stderr, "varnoc %s: no such user: %s\n", command.c_str(), argv[i]);
        return static_cast<int>(StoreStatus::Usage);
      }
      target.scope = qv::varnoc::ProfileScope::User;
    } else if (arg == "--replace" && command == "install") {
      replace = true;
    } else if (arg == "--format" && i + 1 < argc && command == "list") {
      format = argv[++i];
      if (format != "text" && format != "json") {
        std::fprintf(stderr, "varnoc list: unknown format %s (text or json)\n", format.c_str());
        return static_cast<int>(StoreStatus::Usage);
      }
    } else if (arg == "--") {
      for (++i; i < argc; ++i) operands.emplace_back(argv[i]);
    } else if (arg.starts_with("-") && arg != "-") {
      std::fprintf(stderr, "varnoc %s: unknown option %s\n%s", command.c_str(), arg.c_str(), kUsage);
      return static_cast<int>(StoreStatus::Usage);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() != (command == "list" ? 0u : 1u)) {
    std::fputs(kUsage, stderr);
    return static_cast<int>(StoreStatus::Usage);
  }
  const std::uint32_t caller = ::getuid();
  if (command == "install")
    return Report("install", qv::varnoc::InstallProfile(operands[0], target, caller, replace));
  if (command == "remove")
    return Report("remove", qv::varnoc::RemoveProfile(operands[0], target, caller));

  std::vector<qv::PlistValue> profiles;
  const qv::varnoc::StoreResult result = qv::varnoc::ListProfiles(target, caller, &profiles);
  if (result.status != StoreStatus::Done) return Report("list", result);
  std::string out;
  if (format == "json") {
    std::string why;
    if (!qv::WritePlistJson(qv::PlistValue::Array(std::move(profiles)), out, &why))
      return Report("list", {StoreStatus::Failed, why});
  } else {
    // One line per profile: identifier, verification state, display name, tab-separated. A name
    // is the profile author's text: a tab or newline in it must not make lines of its own.
    const auto field = [](const qv::PlistValue& value) {
      const qv::StringObject* text = value.AsString();
      std::string shown = text != nullptr ? text->ToUtf8() : std::string();
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
      return shown;
    };
    for (const qv::PlistValue& profile : profiles) {
      const qv::DictionaryObject* dict = profile.AsDictionary();
      out += field(dict->Get("Identifier")) + "\t" + field(dict->Get("Verification")) + "\t" +
             field(dict->Get("DisplayName")) + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "install") == 0 || std::strcmp(argv[1], "remove") == 0 ||
                    std::strcmp(argv[1], "list") == 0)) {
    qv::SetLogComponent(qv::PlistValue::String("varnoc"));
    return StoreCommand(argc, argv);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("varnoc " QV_VERSION "\n", stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || (std::strcmp(argv[1], "daemon") != 0 && std::strcmp(argv[1], "agent") != 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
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
  std::string error;
  std::unique_ptr<qv::platform::ServiceListener> listener =
      activated
          ? qv::platform::ServiceListener::FromActivation(name, error)
          : qv::platform::ServiceListener::Listen(
                name,
                agent ? qv::platform::ServiceNamespace::User : qv::platform::ServiceNamespace::System,
                error);
  if (!listener) {
    qv::LogError("Cannot serve %@: %@", name, error);
    return 1;
  }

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

  const std::uint32_t self = ::geteuid();
  listener->SetLimits(Limits());
  listener->Run([agent, self](ReceivedMessage message) {
    // The agent is its user's alone: a request from anyone else is not read.
    if (agent && message.Peer().uid != self) {
      qv::LogError("Refusing a request from user %u: this agent serves user %u only",
                   message.Peer().uid, self);
      message.Disconnect();
      return;
    }
    // The listener has counted the request in; it is counted out when its reply is written or
    // the message goes, so the queue's thread holds it for as long as it answers.
    const std::shared_ptr<qv::platform::SerialQueue> queue =
        qv::platform::SerialQueue::Create("varnoc.request");
    if (!queue) {
      Answer(message);
      return;
    }
    queue->Async([message = std::move(message)] { Answer(message); });
  });
  finished.store(true);
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}
