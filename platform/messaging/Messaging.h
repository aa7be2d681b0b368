#pragma once
// Connections to named local services, and the registration look-up.
//
// Names. A service name is a reverse-DNS identifier (see IsReverseDnsIdentifier). It lives in one
// of two namespaces, each a directory of Unix-domain stream sockets named "<name>.sock":
//   - the user namespace, $XDG_RUNTIME_DIR, used only when that variable names an absolute
//     directory that the process's effective user owns with mode 0700 (nobody else can have put
//     a socket there);
//   - the system namespace, RootedPath("/run").
// A connection resolves its name in the user namespace first, then in the system namespace: the
// first path at which a listener accepts is used.
//
// Peers. Whoever listens at a path is checked when the connection is made: it must run as root or
// as this process's effective user (SO_PEERCRED). Any other peer is refused: the connection goes
// invalid, and one line naming the service and the refused uid goes to the system log.
//
// Events. A connection delivers its events to its handler on the queue it was made with, one at a
// time and in order, once it has been resumed: messages that the service sends unasked, and
// error objects (Message::ConnectionInterrupted, Message::ConnectionInvalid). Invalid comes when
// the name has no live listener, the listener refuses, the peer fails the check, a frame from the
// peer is malformed, or the connection is cancelled; it comes once, is the last event, and after
// it the connection lets go of its handler. Interrupted comes when an established peer goes away;
// the next send connects again. The socket is read only while a send waits for its reply, so a
// peer that goes away between sends, or a message it sends unasked, is noticed at the next send.
//
// The free functions go through Backend<Messaging>, so tests can put a fake in place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Dispatch.h"
#include "platform/messaging/Message.h"

namespace qv::platform {

enum class ServiceNamespace : std::uint8_t { User, System };

// Runs on the connection's queue, for each event.
using MessageEventHandler = std::function<void(const Message& event)>;

class MessageConnection {
 public:
  virtual ~MessageConnection() = default;

  // Sets the handler; call before Resume. A handler set after the connection went invalid is
  // dropped at once, unused.
  virtual void SetEventHandler(MessageEventHandler handler) = 0;
  // Starts event delivery. Events that came before are delivered then.
  virtual void Resume() = 0;
  // Sends `message` and blocks the calling thread until its reply arrives, which is returned. On
  // failure an error object is returned instead: ConnectionInvalid when the connection is or goes
  // invalid (also when it is cancelled from another thread meanwhile), ConnectionInterrupted at
  // once when the peer goes away before replying, and an Other error with a description when
  // the message cannot be sent (it has no frame form) or the reply is malformed (the connection
  // then goes invalid). Any thread; concurrent sends on one connection take turns.
  virtual Message SendWithReplySync(const Message& message) = 0;
  // Ends the connection. The handler then receives ConnectionInvalid, unless it already has. A
  // send waiting on another thread returns ConnectionInvalid. Cancelling twice does nothing.
  virtual void Cancel() = 0;
  // Releasing the last reference (the shared_ptr) frees the connection; events already queued
  // are still delivered.
};

class Messaging {
 public:
  virtual ~Messaging() = default;

  // A new suspended connection to the service `name`, delivering events to `queue`. Nothing is
  // connected until the first send. Nothing (no connection) when `name` is not a valid service
  // name or `queue` is null. `flags` is reserved and must be 0 (nothing otherwise).
  virtual std::shared_ptr<MessageConnection> CreateConnection(std::string_view name,
                                                              std::shared_ptr<SerialQueue> queue,
                                                              std::uint64_t flags) = 0;
  // Whether a live listener accepts at the name's path in that namespace. A socket file that no
  // process listens on (left by one that died) is not registered; neither is anything in a user
  // namespace that is not usable. Costs one connect and close; never blocks.
  virtual bool IsServiceRegistered(std::string_view name, ServiceNamespace where) = 0;

  // The Linux backend, made once and never torn down.
  static Messaging& Real();
};

// Through the backend in place.
std::shared_ptr<MessageConnection> CreateServiceConnection(std::string_view name,
                                                           std::shared_ptr<SerialQueue> queue,
                                                           std::uint64_t flags = 0);
bool IsServiceRegistered(std::string_view name, ServiceNamespace where);

// The socket path of `name` in a namespace; nothing when the name is not a valid service name,
// the namespace is not usable, or the path does not fit a socket address. Read afresh on every
// call (the environment and the directory may change).
std::optional<std::string> ServiceSocketPath(std::string_view name, ServiceNamespace where);

}  // namespace qv::platform
