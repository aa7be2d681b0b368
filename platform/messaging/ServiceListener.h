#pragma once
// The service side of named-service messaging: a listener that accepts connections at a
// service's socket path (see Messaging.h for names and namespaces) and hands each message it
// receives to a handler, with the sender's credentials and a way to reply.
//
// One thread serves all of a listener's connections: the one that calls Run, or the listener's
// own after Start. Reads never block it: a client that sends half a frame and stalls, or
// vanishes mid-request, costs only its own connection. Messages are handed to the handler on
// that thread, or, with Answering::OnConnectionThreads, on threads of the listener's own, one
// for each connection being answered. A malformed frame drops that connection
// (its descriptors are closed) with one system-log line naming the peer's process, user and what
// was wrong; the others go on.
//
// What clients may hold is bounded (ServiceLimits): connections and requests in flight, for all
// users together and for each user, so that one user cannot starve another; a connection that
// is silent with nothing in flight is dropped after a while. The bounds are lowered at Run to
// fit the process's descriptor limit, so that the listener never fills the descriptor table and
// always has room to accept (and, over a bound, to close at once) the next connection.
//
// Typical use, a service in the system namespace:
//   auto listener = ServiceListener::FromActivation(name);               // started by the init
//   if (!listener) listener = ServiceListener::Listen(name, ServiceNamespace::System);
//   if (!listener) { /* log listener.error(), exit */ }
//   (*listener)->Run([](ReceivedMessage message) {
//     if (!Allowed(message.Peer())) return;                  // the service decides who it serves
//     message.Reply(Answer(message.Body()));
//   });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/values/Expected.h"
#include "platform/messaging/Message.h"
#include "platform/messaging/Messaging.h"

namespace qv::platform {

// The kernel's word on who is at the other end of a connection, taken when it was accepted.
struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

namespace detail {
class PeerLink;
class InFlight;
}  // namespace detail

// How much the clients of one listener may hold at once. A connection over a connection bound,
// and the connection of a request over a request bound, is closed at once, with one system-log
// line now and then (at most one every 10 seconds for each kind, with the count of those not
// logged since).
struct ServiceLimits {
  std::size_t connections = 1024;  // open connections, all users together
  std::size_t connectionsPerUser = 64;
  std::size_t requests = 64;  // requests in flight, all users together
  std::size_t requestsPerUser = 32;
  // A connection with no request in flight on which nothing arrives for this long is dropped.
  std::chrono::milliseconds idle{10000};
  // Whether requests may carry descriptors. Without, a frame that brings any is malformed, and
  // none ever enters this process's descriptor table.
  bool descriptors = true;
  // Room kept free for the descriptors that answering one request opens.
  std::size_t descriptorsPerRequest = 4;
};

// `wanted`, lowered to fit a process allowed `limit` descriptors of which `open` are in use:
// kReservedDescriptors stay free (for the log, the sanitizers' own pipes, a spare to accept
// with), a read's worth of descriptors when requests may carry them, and descriptorsPerRequest
// for each request in flight; requests get at most half of what is left after that, connections
// the rest, each user at most a quarter of the connections and half of the requests.
inline constexpr std::size_t kReservedDescriptors = 16;
ServiceLimits FitLimitsToDescriptors(ServiceLimits wanted, std::size_t limit, std::size_t open);

// Why a reply was not sent.
enum class ReplyFailure {
  Unsendable,  // it has no frame form (too large, a limit passed): nothing was written
  Failed,      // the client is gone or took nothing for 5 seconds: the connection was dropped
};
struct ReplyError {
  ReplyFailure failure = ReplyFailure::Failed;
  std::string why;
};

// One message as received. Copies share the same connection. It may be kept and replied to
// later, from any thread.
class ReceivedMessage {
 public:
  ReceivedMessage(Message body, PeerCredentials peer, std::shared_ptr<detail::PeerLink> link,
                  std::uint64_t messageId, std::shared_ptr<detail::InFlight> inFlight = nullptr)
      : body_(std::move(body)),
        peer_(peer),
        link_(std::move(link)),
        messageId_(messageId),
        inFlight_(std::move(inFlight)) {}

  const Message& Body() const noexcept { return body_; }
  const PeerCredentials& Peer() const noexcept { return peer_; }

  // Sends `reply` as the answer to this message. The request stops counting as in flight once
  // the reply is built and its turn to be written has come (before the write, so the client's
  // next request never meets its previous one on the books), or when the last copy of the
  // message goes. A reply that cannot be encoded leaves the connection open (another reply may
  // follow); one that cannot be written drops it. Replying twice sends two replies, of which the
  // client reads the first.
  Expected<void, ReplyError> Reply(const Message& reply) const;
  // The same with a reply already encoded: its frame's body is `parts` joined, a body without
  // descriptors (wire::EncodeValue makes its values). Unsendable when it passes the body's limit.
  Expected<void, ReplyError> ReplyEncoded(
      std::span<const std::span<const std::uint8_t>> parts) const;
  // Ends the connection this message came on, without a reply.
  void Disconnect() const;
  // Writes `bytes` to the connection as they are, framed or not: for tests of how clients take
  // a bad reply. False when the client is gone.
  bool ReplyRawForTesting(std::span<const std::uint8_t> bytes) const;

 private:
  Message body_;
  PeerCredentials peer_;
  std::shared_ptr<detail::PeerLink> link_;
  std::uint64_t messageId_;
  std::shared_ptr<detail::InFlight> inFlight_;
};

// Where the handler runs.
enum class Answering {
  // On the serving thread, for every message as it is read: the handler should hand slow work
  // elsewhere (every connection waits for it), and may keep messages to answer later, several of
  // one connection at once.
  OnServingThread,
  // On a thread of the listener's own for each connection with a message: the handler may take
  // as long as it needs, holding up only that connection, whose next message is not read until
  // it returns. The thread then waits a little for that next message and reads it itself, so a
  // client asking one question after another costs no hand-off between threads; a connection
  // quiet for longer goes back to the serving thread. One connection's messages are answered in
  // order, one at a time. The handler may run on several threads at once.
  OnConnectionThreads,
};

class ServiceListener {
 public:
  // Runs for each message (see Answering for on which thread); it must not throw.
  using Handler = std::function<void(ReceivedMessage message)>;

  // Listens at the socket path of `name` in `where`, making the system namespace's directory
  // when it is missing. A socket file that no one listens on is replaced; a live listener
  // there, a file that is not a socket, an invalid name or an unusable namespace fail. The
  // socket is open to every user in the system namespace and to its owner only in the user
  // namespace. Why not, on failure.
  static Expected<std::unique_ptr<ServiceListener>> Listen(std::string_view name,
                                                           ServiceNamespace where);

  // Takes the listening socket that the service was started with (socket activation):
  // LISTEN_PID must be this process and LISTEN_FDS at least 1; the socket is descriptor 3, or,
  // with several, the one that LISTEN_FDNAMES names `name`. It must be a listening Unix stream
  // socket. The three variables are removed from the environment. Why not when there is none.
  static Expected<std::unique_ptr<ServiceListener>> FromActivation(std::string_view name);

  ~ServiceListener();  // stops, closes every connection, removes the socket file Listen made
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // The bounds Run applies (before FitLimitsToDescriptors). Before Run or Start.
  void SetLimits(const ServiceLimits& limits) { limits_ = limits; }
  // Where the handler runs (OnServingThread unless set). Before Run or Start.
  void SetAnswering(Answering answering) { answering_ = answering; }

  // Serves on the calling thread until Stop. Call once.
  void Run(const Handler& handler);
  // Serves on a thread of the listener's own until Stop or destruction.
  void Start(Handler handler);
  // Makes Run return (after the message being handled on the serving thread), or ends the Start
  // thread and joins it; connections are closed, and a handler still answering on a connection's
  // thread finds its reply refused and is handed none of the requests that connection sent
  // after. Any thread other than the serving one; idempotent.
  void Stop();

  const std::string& Path() const noexcept { return path_; }

 private:
  ServiceListener(int listenFd, std::string path, bool ownsPath);

  int listenFd_;
  int wakeFd_;
  std::string path_;
  bool ownsPath_;
  std::uint64_t pathInode_ = 0;
  ServiceLimits limits_;
  Answering answering_ = Answering::OnServingThread;
  std::thread thread_;
};

}  // namespace qv::platform
