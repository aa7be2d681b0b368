// varnoc daemon | varnoc agent: the device-management client service.
//
// The daemon serves the whole device under ManagementClientDomain() + ".daemon" in the system
// namespace; the agent serves the user it runs as under ManagementClientDomain() + ".agent" in
// that user's namespace. Either takes the socket it was started with (socket activation) or
// listens itself. It runs until SIGTERM or SIGINT, then removes the socket it made.
//
// The listener's thread only receives: each request is answered on a thread of its own, so a
// slow store or a client that does not read its reply holds up no one else.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Common/LogWriter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/messaging/Message.h"
#include "platform/messaging/ServiceListener.h"
#include "platform/process/Settings.h"
#include "tools/varnoc/Requests.h"

namespace {

using qv::platform::Message;
using qv::platform::ReceivedMessage;

// Requests being answered at once, beyond which a connection's request is refused: a client that
// sends without reading its replies cannot make the service start threads without end.
constexpr int kMaxInFlight = 64;

constexpr const char* kUsage =
    "usage: varnoc daemon | varnoc agent | varnoc --version\n"
    "  daemon  serve the device's profiles and each user's own, in the system namespace\n"
    "  agent   serve the calling user's profiles, in the user's namespace\n"
    "Profiles are read from the store under $QV_ROOT/var/lib/varnoc/profiles "
    "(docs/profile-store.md).\n";

std::atomic<int> gInFlight{0};

void Answer(const ReceivedMessage& message) {
  const qv::PlistValue request = qv::platform::PlistFromMessage(message.Body());
  const qv::PlistValue reply = qv::varnoc::ReplyToRequest(request, message.Peer().uid);
  Message envelope = Message::Dictionary();
  envelope.Set("XPCUtilReply", qv::platform::MessageFromPlist(reply));
  if (!message.Reply(envelope)) {
    qv::LogError("Could not answer process %u (user %u): it is gone or reads nothing",
                 message.Peer().pid, message.Peer().uid);
  }
}

}  // namespace

int main(int argc, char** argv) {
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
  listener->Run([agent, self](ReceivedMessage message) {
    // The agent is its user's alone: a request from anyone else is not read.
    if (agent && message.Peer().uid != self) {
      qv::LogError("Refusing a request from user %u: this agent serves user %u only",
                   message.Peer().uid, self);
      message.Disconnect();
      return;
    }
    if (gInFlight.fetch_add(1) >= kMaxInFlight) {
      gInFlight.fetch_sub(1);
      qv::LogError("Too many requests at once; dropping the connection of process %u",
                   message.Peer().pid);
      message.Disconnect();
      return;
    }
    const std::shared_ptr<qv::platform::SerialQueue> queue =
        qv::platform::SerialQueue::Create("varnoc.request");
    if (!queue) {
      Answer(message);
      gInFlight.fetch_sub(1);
      return;
    }
    queue->Async([message] {
      Answer(message);
      gInFlight.fetch_sub(1);
    });
  });
  finished.store(true);
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}
