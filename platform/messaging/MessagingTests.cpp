// Connections and listeners over real sockets, within one process.

#include "platform/messaging/Messaging.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/messaging/FrameIO.h"
#include "platform/messaging/ServiceListener.h"
#include "platform/messaging/WireFormat.h"
#include "platform/process/Settings.h"
#include "tests/ProcessCounters.h"
#include "tests/TestRoot.h"

namespace qv::platform {
namespace {

// Events as the handler saw them, on the connection's queue.
struct Events {
  // Guards `seen`, which the handler fills on the connection's queue while the test thread reads
  // it through Codes().
  std::mutex mutex;
  std::vector<Message> seen;

  // The closure keeps a bare pointer to this object, so the Events must outlive the last delivery.
  // The fixture sees to that by draining the queue before its members go.
  MessageEventHandler Handler() {
    return [this](const Message& event) {
      std::lock_guard lock(mutex);
      seen.push_back(event);
    };
  }
  // Gives the codes in order of arrival. Tests call it after Drain() and compare the whole vector,
  // so an event too many fails them just as a missing one does.
  std::vector<MessageError> Codes() {
    std::lock_guard lock(mutex);
    std::vector<MessageError> codes;
    for (const Message& m : seen) codes.push_back(m.ErrorCode());
    return codes;
  }
};

class Messaging : public ::testing::Test {
 protected:
  Messaging() {
    userDir_ = QvRoot() + "/user-runtime";
    std::filesystem::create_directories(userDir_);
    ::chmod(userDir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", userDir_.c_str(), 1);
  }
  // Events still queued for a handler reach `events` before it goes.
  ~Messaging() override {
    // Members are destroyed in reverse order of declaration, `events` before `queue`, so a block
    // still waiting on the queue would otherwise write into a destroyed object.
    Drain();
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  std::unique_ptr<ServiceListener> Serve(std::string_view name, ServiceListener::Handler handler,
                                         ServiceNamespace where = ServiceNamespace::System) {
    Expected<std::unique_ptr<ServiceListener>> listener = ServiceListener::Listen(name, where);
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) return nullptr;
    (*listener)->SetAnswering(answering_);
    (*listener)->SetLimits(limits_);
    (*listener)->Start(std::move(handler));
    return *std::move(listener);
  }

  std::shared_ptr<MessageConnection> Connect(std::string_view name) {
    auto connection = CreateServiceConnection(name, queue);
    EXPECT_TRUE(connection);
    // The handler is set before Resume because delivery starts there.
    connection->SetEventHandler(events.Handler());
    connection->Resume();
    return connection;
  }

  void Drain() {
    queue->Sync([] {});
  }

  static Message Dict(std::string_view key, Message value) {
    Message d = Message::Dictionary();
    d.Set(key, std::move(value));
    return d;
  }

  std::shared_ptr<SerialQueue> queue = SerialQueue::Create("MessagingTests");
  Events events;
  std::string userDir_;
  Answering answering_ = Answering::OnServingThread;
  ServiceLimits limits_;
};

// The same, for each place a listener may answer.
class EitherAnswering : public Messaging, public ::testing::WithParamInterface<Answering> {
 protected:
  EitherAnswering() { answering_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Listeners, EitherAnswering,
                         ::testing::Values(Answering::OnServingThread,
                                           Answering::OnConnectionThreads),
                         [](const ::testing::TestParamInfo<Answering>& param) {
                           return param.param == Answering::OnServingThread
                                      ? std::string("OnServingThread")
                                      : std::string("OnConnectionThreads");
                         });

ServiceListener::Handler Echo() {
  return [](ReceivedMessage m) {
    Message reply = Message::Dictionary();
    reply.Set("echo", m.Body());
    reply.Set("uid", Message::UInt64(m.Peer().uid));
    (void)m.Reply(reply);
  };
}

// A listening socket of our own at a path, for servers that misbehave on purpose.
int RawListen(const std::string& path) {
  sockaddr_un address;
  socklen_t size;
  EXPECT_TRUE(wire::FillSocketAddress(path, address, size));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the socket file but not its directory, and it fails if the name already exists,
  // hence the two steps before it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  // The caller owns the descriptor. Closing it leaves the socket file behind, which is how the
  // registry test gets a stale one.
  return fd;
}

// A plain blocking client. connect succeeds as soon as the connection is in the listener's
// backlog, so returning does not mean it has been accepted. The caller closes the descriptor.
int RawConnect(const std::string& path) {
  sockaddr_un address;
  socklen_t size;
  EXPECT_TRUE(wire::FillSocketAddress(path, address, size));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), size), 0);
  return fd;
}

std::vector<std::uint8_t> FrameOf(const Message& m, std::uint64_t replyTo = 0) {
  std::vector<std::uint8_t> frame;
  std::vector<int> fds;
  const Expected<void> encoded = wire::EncodeFrame(m, 1, replyTo, frame, fds);
  EXPECT_TRUE(encoded) << encoded.error();
  return frame;
}

using qv::testing::OpenDescriptors;

TEST_P(EitherAnswering, RequestAndReplyThroughAListener) {
  auto listener = Serve("org.example.echo", Echo());
  auto connection = Connect("org.example.echo");
  for (int i = 0; i < 2; ++i) {
    const Message reply = connection->SendWithReplySync(Dict("n", Message::Int64(i)));
    ASSERT_TRUE(reply.Is(MessageKind::Dictionary)) << static_cast<int>(reply.ErrorCode());
    EXPECT_EQ(reply.Get("echo").Get("n").Int64Value(), i);
    EXPECT_EQ(reply.Get("uid").UInt64Value(), ::geteuid()) << "the service sees who sent it";
  }
  connection->Cancel();
  connection->Cancel();
  EXPECT_TRUE(connection->SendWithReplySync(Dict("n", Message::Null()))
                  .IsSameObject(Message::ConnectionInvalid()));
  Drain();
  EXPECT_EQ(events.Codes(), std::vector<MessageError>{MessageError::Invalid}) << "once";
}

TEST_P(EitherAnswering, DescriptorsTravelBothWays) {
  auto listener = Serve("org.example.fds", [](ReceivedMessage m) {
    const int fd = m.Body().Get("fd").Descriptor();
    [[maybe_unused]] const ssize_t n = ::write(fd, "z", 1);
    (void)m.Reply(Dict("back", Message::FileDescriptor(fd)));
  });
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  auto connection = Connect("org.example.fds");
  const Message reply = connection->SendWithReplySync(Dict("fd", Message::FileDescriptor(pipe[1])));
  const int back = reply.Get("back").Descriptor();
  ASSERT_GE(back, 0);
  EXPECT_EQ(::fcntl(back, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC)
      << "received descriptors are close-on-exec";
  ASSERT_EQ(::write(back, "!", 1), 1);
  char got[2] = {};
  ASSERT_EQ(::read(pipe[0], got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "z!");
  ::close(pipe[0]);
  ::close(pipe[1]);
  connection->Cancel();
}

TEST_F(Messaging, NoListenerIsInvalidOnce) {
  auto connection = Connect("org.example.nobody");
  EXPECT_TRUE(connection->SendWithReplySync(Dict("a", Message::Null()))
                  .IsSameObject(Message::ConnectionInvalid()));
  connection->Cancel();
  Drain();
  EXPECT_EQ(events.Codes(), std::vector<MessageError>{MessageError::Invalid});
}

TEST_F(Messaging, EventsWaitForResumeAndTheHandlerIsLetGoAfterInvalid) {
  auto token = std::make_shared<int>(0);
  auto connection = CreateServiceConnection("org.example.nobody", queue);
  std::vector<MessageError> seen;  // written on the queue, read after Drain
  // The closure holds its own copy of `token`, which makes the use count a measure of whether the
  // closure still exists.
  connection->SetEventHandler([token, &seen](const Message& e) { seen.push_back(e.ErrorCode()); });
  // Fails for want of a listener, which raises the Invalid event while the connection is not yet
  // resumed.
  connection->SendWithReplySync(Dict("a", Message::Null()));
  Drain();
  EXPECT_TRUE(seen.empty()) << "nothing is delivered before Resume";
  connection->Resume();
  Drain();
  EXPECT_EQ(seen, std::vector<MessageError>{MessageError::Invalid});
  EXPECT_EQ(token.use_count(), 1) << "the handler has been released";
}

TEST_F(Messaging, RegisteredExactlyWhileALiveListenerAccepts) {
  const std::string name = "org.example.registry";
  EXPECT_FALSE(IsServiceRegistered(name, ServiceNamespace::System));
  // A socket file left by a listener that died.
  const std::string path = *ServiceSocketPath(name, ServiceNamespace::System);
  ::close(RawListen(path));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(IsServiceRegistered(name, ServiceNamespace::System));
  {
    auto listener = Serve(name, Echo());  // replaces the stale file
    EXPECT_TRUE(IsServiceRegistered(name, ServiceNamespace::System));
    EXPECT_FALSE(IsServiceRegistered(name, ServiceNamespace::User));
    const auto second = ServiceListener::Listen(name, ServiceNamespace::System);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("another listener"), std::string::npos) << second.error();
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the listener removes its socket";
  EXPECT_FALSE(IsServiceRegistered(name, ServiceNamespace::System));

  // A file that is not a socket is never replaced.
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(ServiceListener::Listen(name, ServiceNamespace::System));
  EXPECT_TRUE(std::filesystem::exists(path));
  ::unlink(path.c_str());
}

// A client that finds the socket's name finds it accepting: the name never stands for a socket
// that is bound but not yet listening (a connection refused while a service starts).
TEST_F(Messaging, ANameAppearsOnlyOnceItsListenerAccepts) {
  const std::string name = "org.example.starting";
  const std::string path = *ServiceSocketPath(name, ServiceNamespace::System);
  sockaddr_un address;
  socklen_t size;
  ASSERT_TRUE(wire::FillSocketAddress(path, address, size));
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, accepted{0};
  // Probes never overlap a listener's end (a connection caught by the close is refused, rightly):
  // while `ending` is set no probe starts, and the listener goes once none is under way. They run
  // freely while the next one starts. Non-blocking, so a full backlog is no wait.
  std::atomic<bool> ending{false};
  std::atomic<int> probing{0};
  std::thread prober([&] {
    while (!done.load()) {
      if (ending.load()) {
        std::this_thread::yield();
        continue;
      }
      ++probing;
      if (!ending.load()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
          ++accepted;
        } else if (errno == ECONNREFUSED) {
          ++refused;
        }
        ::close(fd);
      }
      --probing;
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto listening = ServiceListener::Listen(name, ServiceNamespace::System);
    EXPECT_TRUE(listening) << listening.error();
    std::unique_ptr<ServiceListener> listener = std::move(listening).value_or(nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ending = true;
    while (probing.load() != 0) std::this_thread::yield();
    listener.reset();
    ending = false;
  }
  done = true;
  prober.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "connections refused by a socket not yet listening";
}

TEST_F(Messaging, UserNamespaceComesFirstWhenItCanBeTrusted) {
  const std::string name = "org.example.both";
  const auto answer = [](std::string who) {
    return [who](ReceivedMessage m) { (void)m.Reply(Message::String(who)); };
  };
  auto system = Serve(name, answer("system"), ServiceNamespace::System);
  auto user = Serve(name, answer("user"), ServiceNamespace::User);
  EXPECT_TRUE(IsServiceRegistered(name, ServiceNamespace::User));
  auto first = Connect(name);
  EXPECT_EQ(first->SendWithReplySync(Dict("q", Message::Null())).Text(), "user");
  first->Cancel();

  // A directory that others may write to is not a namespace at all.
  ::chmod(userDir_.c_str(), 0755);
  EXPECT_FALSE(ServiceSocketPath(name, ServiceNamespace::User));
  EXPECT_FALSE(IsServiceRegistered(name, ServiceNamespace::User));
  auto second = Connect(name);
  EXPECT_EQ(second->SendWithReplySync(Dict("q", Message::Null())).Text(), "system");
  second->Cancel();
  ::chmod(userDir_.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_FALSE(ServiceSocketPath(name, ServiceNamespace::User));
}

TEST_F(Messaging, NamesThatCannotBeSafePathsMakeNoConnection) {
  for (const char* name : {"../../etc/passwd", "org.example/evil", "single", ""})
    EXPECT_FALSE(CreateServiceConnection(name, queue)) << name;
  // This name is a valid one, as the path check below confirms, so here only the flags, and on the
  // next line only the null queue, can be the cause of failure.
  EXPECT_FALSE(CreateServiceConnection("org.example.fine", queue, 1)) << "unknown flags";
  EXPECT_FALSE(CreateServiceConnection("org.example.fine", nullptr));
  EXPECT_FALSE(ServiceSocketPath("a/b.c", ServiceNamespace::System));
  EXPECT_EQ(*ServiceSocketPath("org.example.fine", ServiceNamespace::System),
            RootedPath("/run/org.example.fine.sock"));
}

TEST_F(Messaging, PeerThatGoesAwayInterruptsAndTheNextSendReconnects) {
  std::atomic<int> calls{0};
  auto listener = Serve("org.example.flaky", [&calls](ReceivedMessage m) {
    if (calls.fetch_add(1) == 0) {
      m.Disconnect();
    } else {
      (void)m.Reply(Message::String("again"));
    }
  });
  auto connection = Connect("org.example.flaky");
  EXPECT_TRUE(connection->SendWithReplySync(Dict("q", Message::Null()))
                  .IsSameObject(Message::ConnectionInterrupted()));
  EXPECT_EQ(connection->SendWithReplySync(Dict("q", Message::Null())).Text(), "again");
  connection->Cancel();
  Drain();
  EXPECT_EQ(events.Codes(),
            (std::vector<MessageError>{MessageError::Interrupted, MessageError::Invalid}));
}

// A server that reads one request and then does `misbehave` with the connection.
template <class Misbehave>
std::thread RawServer(const std::string& path, Misbehave misbehave) {
  // The socket is listening before the thread starts, so a client may connect as soon as this
  // returns. The caller must join the thread.
  const int listenFd = RawListen(path);
  return std::thread([listenFd, misbehave] {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[256];
    // The request is taken off the socket first. On Linux, closing a Unix stream with unread data
    // gives the peer a connection reset instead of a plain end of stream.
    [[maybe_unused]] const ssize_t n = ::read(fd, buffer, sizeof buffer);
    misbehave(fd);
    ::close(fd);
    ::close(listenFd);
  });
}

void Send(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST_F(Messaging, MalformedReplyIsAnErrorAndTheConnectionGoesInvalid) {
  const std::string name = "org.example.garbage";
  std::thread server = RawServer(*ServiceSocketPath(name, ServiceNamespace::System), [](int fd) {
    std::vector<std::uint8_t> frame = FrameOf(Message::String("x"), 1);
    frame[4] = 99;  // a version no one speaks
    Send(fd, frame);
  });
  auto connection = Connect(name);
  const Message reply = connection->SendWithReplySync(Dict("q", Message::Null()));
  server.join();
  EXPECT_EQ(reply.ErrorCode(), MessageError::Other);
  EXPECT_EQ(reply.Get(kMessageErrorDescriptionKey).Text(),
            "Malformed frame from org.example.garbage: unsupported version");
  EXPECT_TRUE(connection->SendWithReplySync(Dict("q", Message::Null()))
                  .IsSameObject(Message::ConnectionInvalid()));
  connection->Cancel();
  Drain();
  EXPECT_EQ(events.Codes(), std::vector<MessageError>{MessageError::Invalid});
}

TEST_F(Messaging, ServiceThatClosesMidFrameInterruptsRatherThanHangs) {
  const std::string name = "org.example.halfway";
  std::thread server = RawServer(*ServiceSocketPath(name, ServiceNamespace::System), [](int fd) {
    std::vector<std::uint8_t> frame = FrameOf(Message::String("a longer reply than is sent"), 1);
    frame.resize(frame.size() / 2);
    Send(fd, frame);
  });
  auto connection = Connect(name);
  EXPECT_TRUE(connection->SendWithReplySync(Dict("q", Message::Null()))
                  .IsSameObject(Message::ConnectionInterrupted()));
  server.join();
  connection->Cancel();
}

TEST_F(Messaging, CancelFromAnotherThreadEndsAWaitingSend) {
  std::mutex mutex;
  std::vector<ReceivedMessage> unanswered;
  auto listener = Serve("org.example.silent", [&](ReceivedMessage m) {
    std::lock_guard lock(mutex);
    unanswered.push_back(std::move(m));
  });
  auto connection = Connect("org.example.silent");
  std::thread canceller([&] {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!unanswered.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    connection->Cancel();
  });
  EXPECT_TRUE(connection->SendWithReplySync(Dict("q", Message::Null()))
                  .IsSameObject(Message::ConnectionInvalid()));
  canceller.join();
  listener->Stop();
  Drain();
  EXPECT_EQ(events.Codes(), std::vector<MessageError>{MessageError::Invalid});
}

// Reads from `fd` until the reader has a frame, refuses what it read, or a read brings none.
wire::FrameReader::Result ReadFrame(wire::FrameReader& reader, int fd, wire::FrameHeader& header,
                                    Message& message) {
  for (;;) {
    wire::FrameReader::Result status = reader.Next(header, message);
    if (!status || *status != wire::FrameReader::Status::NeedMore) return status;
    status = reader.Fill(fd);
    if (!status || *status != wire::FrameReader::Status::Read) return status;
  }
}

TEST_P(EitherAnswering, ListenerKeepsServingWhileClientsMisbehave) {
  auto listener = Serve("org.example.sturdy", Echo());
  const std::string path = listener->Path();
  const std::vector<std::uint8_t> frame = FrameOf(Dict("q", Message::String("half")));
  const int stalled = RawConnect(path);  // half a request, then nothing
  Send(stalled, std::vector<std::uint8_t>(frame.begin(), frame.begin() + 10));
  const int vanished = RawConnect(path);  // half a request, then gone
  Send(vanished, std::vector<std::uint8_t>(frame.begin(), frame.begin() + 20));
  ::close(vanished);
  const int garbage = RawConnect(path);
  Send(garbage, std::vector<std::uint8_t>(40, 0xAB));

  auto connection = Connect("org.example.sturdy");
  const Message reply = connection->SendWithReplySync(Dict("q", Message::String("fine")));
  EXPECT_EQ(reply.Get("echo").Get("q").Text(), "fine");
  char byte;
  EXPECT_EQ(::read(garbage, &byte, 1), 0) << "the garbage sender was dropped";

  // The stalled client finishes its request late and is still served.
  Send(stalled, std::vector<std::uint8_t>(frame.begin() + 10, frame.end()));
  wire::FrameReader reader;
  wire::FrameHeader header;
  Message late;
  const wire::FrameReader::Result read = ReadFrame(reader, stalled, header, late);
  ASSERT_TRUE(read) << read.error().why;
  ASSERT_EQ(*read, wire::FrameReader::Status::Frame);
  EXPECT_EQ(late.Get("echo").Get("q").Text(), "half");
  EXPECT_EQ(header.replyTo, 1u);
  ::close(stalled);
  ::close(garbage);
  connection->Cancel();
}

// The reply to the next frame on a raw connection, as the echo handler makes it: what it echoed
// under "q", and which request it answers.
struct RawReply {
  std::string q;
  std::uint64_t replyTo = 0;
};
RawReply ReadEcho(wire::FrameReader& reader, int fd) {
  wire::FrameHeader header;
  Message reply;
  const wire::FrameReader::Result read = ReadFrame(reader, fd, header, reply);
  if (!read || *read != wire::FrameReader::Status::Frame) return {};
  return {std::string(reply.Get("echo").Get("q").Text()), header.replyTo};
}

std::vector<std::uint8_t> Request(std::string_view q, std::uint64_t id) {
  Message m = Message::Dictionary();
  m.Set("q", Message::String(q));
  std::vector<std::uint8_t> frame;
  std::vector<int> fds;
  EXPECT_TRUE(wire::EncodeFrame(m, id, 0, frame, fds));
  return frame;
}

// A handler answering on connection threads that holds a request asking for "wait" until let go.
struct HeldAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  bool letGo = false;
  int holding = 0;       // handlers in a "wait" now
  int atOnce = 0;        // handlers running now
  int mostAtOnce = 0;
  std::vector<Expected<void, ReplyError>> heldReplies;

  ServiceListener::Handler Handler() {
    return [this](ReceivedMessage m) {
      const std::string q(m.Body().Get("q").Text());
      std::unique_lock lock(mutex);
      mostAtOnce = std::max(mostAtOnce, ++atOnce);
      if (q == "wait") {
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
      }
      lock.unlock();
      Message reply = Message::Dictionary();
      reply.Set("echo", m.Body());
      Expected<void, ReplyError> sent = m.Reply(reply);
      lock.lock();
      if (q == "wait") heldReplies.push_back(std::move(sent));
      --atOnce;
      changed.notify_all();
    };
  }
  void AwaitHolding(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding == count; }));
  }
  void LetGo() {
    std::lock_guard lock(mutex);
    letGo = true;
    changed.notify_all();
  }
  void AwaitIdle() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return atOnce == 0; }));
  }
};

TEST_F(Messaging, OnConnectionThreadsOneConnectionIsAnsweredInOrderAndHoldsUpNoOther) {
  answering_ = Answering::OnConnectionThreads;
  HeldAnswers answers;
  auto listener = Serve("org.example.held", answers.Handler());
  const int held = RawConnect(listener->Path());
  std::vector<std::uint8_t> three = Request("wait", 1);
  for (const auto& more : {Request("second", 2), Request("third", 3)})
    three.insert(three.end(), more.begin(), more.end());
  Send(held, three);
  answers.AwaitHolding(1);

  // Another client is answered while the first connection's handler is held.
  auto other = Connect("org.example.held");
  std::future<std::string> asked = std::async(std::launch::async, [&] {
    return std::string(
        other->SendWithReplySync(Dict("q", Message::String("other"))).Get("echo").Get("q").Text());
  });
  const bool inTime = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  answers.LetGo();
  ASSERT_TRUE(inTime) << "the other client waited for the held handler";
  EXPECT_EQ(asked.get(), "other");
  wire::FrameReader reader;
  for (const auto& [q, id] : {std::pair<std::string, std::uint64_t>{"wait", 1}, {"second", 2},
                              {"third", 3}}) {
    const RawReply reply = ReadEcho(reader, held);
    EXPECT_EQ(reply.q, q);
    EXPECT_EQ(reply.replyTo, id);
  }
  answers.AwaitIdle();
  // The held connection's three were answered one at a time, besides the other client's.
  EXPECT_LE(answers.mostAtOnce, 2);
  ::close(held);
  other->Cancel();
}

TEST_F(Messaging, OnConnectionThreadsAQuietOrSlowConnectionIsServedAgainAndGarbageDropsIt) {
  answering_ = Answering::OnConnectionThreads;
  auto listener = Serve("org.example.linger", Echo());
  const int fd = RawConnect(listener->Path());
  wire::FrameReader reader;
  Send(fd, Request("first", 1));
  EXPECT_EQ(ReadEcho(reader, fd).q, "first");
  // Quiet for longer than its thread waits: the serving thread takes it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Send(fd, Request("after a pause", 2));
  EXPECT_EQ(ReadEcho(reader, fd).q, "after a pause");
  // Half a request right after a reply, the rest later.
  const std::vector<std::uint8_t> slow = Request("slow", 3);
  Send(fd, std::vector<std::uint8_t>(slow.begin(), slow.begin() + 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Send(fd, std::vector<std::uint8_t>(slow.begin() + 10, slow.end()));
  const RawReply late = ReadEcho(reader, fd);
  EXPECT_EQ(late.q, "slow");
  EXPECT_EQ(late.replyTo, 3u);
  // Garbage while the answering thread still waits on the connection ends it.
  Send(fd, Request("last", 4));
  EXPECT_EQ(ReadEcho(reader, fd).q, "last");
  Send(fd, std::vector<std::uint8_t>(40, 0xAB));
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0) << "the garbage sender was dropped";
  ::close(fd);
  // The listener goes on.
  auto connection = Connect("org.example.linger");
  EXPECT_EQ(connection->SendWithReplySync(Dict("q", Message::String("fine"))).Get("echo").Get("q")
                .Text(),
            "fine");
  connection->Cancel();
}

TEST_F(Messaging, OnConnectionThreadsStopEndsTheListenerWhileAHandlerIsHeld) {
  answering_ = Answering::OnConnectionThreads;
  HeldAnswers answers;
  auto listener = Serve("org.example.stopped", answers.Handler());
  const int fd = RawConnect(listener->Path());
  Send(fd, Request("wait", 1));
  answers.AwaitHolding(1);
  listener->Stop();  // returns with the handler still held
  listener.reset();
  answers.LetGo();
  answers.AwaitIdle();
  ASSERT_EQ(answers.heldReplies.size(), 1u);
  EXPECT_FALSE(answers.heldReplies[0]) << "the connection was closed at the stop";
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
}

TEST_F(Messaging, OnConnectionThreadsAUserPastTheRequestBoundLosesTheConnectionThatAsked) {
  answering_ = Answering::OnConnectionThreads;
  limits_.requestsPerUser = 2;
  HeldAnswers answers;
  auto listener = Serve("org.example.bound", answers.Handler());
  int held[2];
  for (int& fd : held) {
    fd = RawConnect(listener->Path());
    Send(fd, Request("wait", 1));
  }
  answers.AwaitHolding(2);
  // A third request of the same user while two are answered: its connection is closed.
  const int over = RawConnect(listener->Path());
  Send(over, Request("third", 1));
  char byte;
  EXPECT_EQ(::read(over, &byte, 1), 0);
  ::close(over);
  answers.LetGo();
  for (const int fd : held) {
    wire::FrameReader reader;
    EXPECT_EQ(ReadEcho(reader, fd).q, "wait");
    ::close(fd);
  }
  // Once they are answered the user may ask again.
  const int again = RawConnect(listener->Path());
  Send(again, Request("again", 2));
  wire::FrameReader reader;
  EXPECT_EQ(ReadEcho(reader, again).q, "again");
  ::close(again);
}

TEST_F(Messaging, OnConnectionThreadsAClosedConnectionTakesNoMoreRequests) {
  answering_ = Answering::OnConnectionThreads;
  // Requests sent together behind one whose answer ends the connection: with Disconnect, or by
  // a Stop while it is answered. Those behind it are not handed to the handler.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "disconnected");
    HeldAnswers answers;
    std::atomic<int> calls{0};
    auto listener = Serve("org.example.closed", [&, held = answers.Handler()](ReceivedMessage m) {
      ++calls;
      if (m.Body().Get("q").Text() == "bye") return m.Disconnect();
      held(std::move(m));
    });
    const int fd = RawConnect(listener->Path());
    std::vector<std::uint8_t> requests = Request(stop ? "wait" : "bye", 1);
    for (std::uint64_t id = 2; id <= 20; ++id) {
      const std::vector<std::uint8_t> more = Request("more", id);
      requests.insert(requests.end(), more.begin(), more.end());
    }
    Send(fd, requests);
    if (stop) {
      answers.AwaitHolding(1);
      listener->Stop();
      answers.LetGo();
    }
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answers.AwaitIdle();
    EXPECT_EQ(calls.load(), 1);
    listener.reset();
    ::close(fd);
  }
}

// Sends `bytes` in one sendmsg with `fds` as its descriptors.
void SendWithDescriptors(int fd, const std::vector<std::uint8_t>& bytes,
                         const std::vector<int>& fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)] = {};
  ASSERT_LE(fds.size(), 64u);
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::vector<std::uint8_t> FrameNaming(std::uint8_t descriptors, std::uint64_t id = 1) {
  Message m = Message::Array();
  for (std::uint8_t i = 0; i < descriptors; ++i) m.Append(Message::FileDescriptor(0));
  std::vector<std::uint8_t> frame;
  std::vector<int> fds;
  const Expected<void> encoded = wire::EncodeFrame(m, id, 0, frame, fds);
  EXPECT_TRUE(encoded) << encoded.error();
  return frame;
}

TEST(FrameReader, DescriptorsAFrameDoesNotNameAreMalformedAndClosed) {
  const std::vector<std::uint8_t> none = FrameNaming(0), one = FrameNaming(1);
  const std::vector<std::uint8_t> half(one.begin(), one.end() - 3);  // the header whole
  std::vector<std::uint8_t> namingUncounted = one;  // names a descriptor, its header counts none
  namingUncounted[5] = 0;
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t count;
    std::size_t readerTakes;
    const char* error;
  } cases[] = {
      {"a frame naming none, sent with one", none, 1, wire::kMaxDescriptors,
       "descriptors sent with a frame that does not name them"},
      {"a frame naming one, sent with two", one, 2, wire::kMaxDescriptors,
       "descriptors sent with a frame that does not name them"},
      {"half a frame naming one, sent with two", half, 2, wire::kMaxDescriptors,
       "descriptors sent with a frame that does not name them"},
      {"more than a frame may carry", none, wire::kMaxDescriptors + 8, wire::kMaxDescriptors,
       "more descriptors than a frame may carry"},
      {"one to a reader that takes none", one, 1, 0,
       "descriptors sent to a service that takes none"},
      {"a descriptor value to a reader that takes none", namingUncounted, 0, 0,
       "a descriptor value sent to a service that takes none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int before = OpenDescriptors();
    SendWithDescriptors(pair[0], c.bytes, std::vector<int>(c.count, pair[0]));
    {
      wire::FrameReader reader(c.readerTakes);
      wire::FrameHeader header;
      Message message;
      const wire::FrameReader::Result read = ReadFrame(reader, pair[1], header, message);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().failure, wire::FrameReader::Failure::Malformed);
      EXPECT_EQ(read.error().why, c.error);
    }
    EXPECT_EQ(OpenDescriptors(), before) << "every descriptor received was closed";
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(FrameReader, EachFrameGetsTheDescriptorsSentWithIt) {
  // A frame without descriptors, then one with, read together; then the same the other way round.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::vector<std::uint8_t> none = FrameNaming(0, 1), one = FrameNaming(1, 2);
  Send(pair[0], none);
  SendWithDescriptors(pair[0], one, {pair[0]});
  SendWithDescriptors(pair[0], FrameNaming(1, 3), {pair[0]});
  Send(pair[0], FrameNaming(0, 4));
  wire::FrameReader reader;
  for (const std::uint64_t id : {1, 2, 3, 4}) {
    SCOPED_TRACE(id);
    wire::FrameHeader header;
    Message message;
    const wire::FrameReader::Result read = ReadFrame(reader, pair[1], header, message);
    ASSERT_TRUE(read) << read.error().why;
    ASSERT_EQ(*read, wire::FrameReader::Status::Frame);
    EXPECT_EQ(header.messageId, id);
    EXPECT_EQ(message.Elements().size(), header.descriptorCount);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(ServiceLimits, FittedToTheDescriptorLimitLeaveRoomToSpare) {
  const ServiceLimits wanted;
  const struct {
    std::size_t limit, open;
    bool descriptors;
    std::size_t connections, connectionsPerUser, requests, requestsPerUser;
  } cases[] = {
      {1024, 8, false, 744, 64, 64, 32},
      {128, 8, false, 52, 13, 13, 6},
      {128, 8, true, 36, 9, 9, 4},
      {16, 8, false, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.descriptors ? " with descriptors" : ""));
    ServiceLimits asked = wanted;
    asked.descriptors = c.descriptors;
    const ServiceLimits fitted = FitLimitsToDescriptors(asked, c.limit, c.open);
    EXPECT_EQ(fitted.connections, c.connections);
    EXPECT_EQ(fitted.connectionsPerUser, c.connectionsPerUser);
    EXPECT_EQ(fitted.requests, c.requests);
    EXPECT_EQ(fitted.requestsPerUser, c.requestsPerUser);
    if (c.limit > 64) {
      EXPECT_LE(c.open + kReservedDescriptors + fitted.connections +
                    fitted.requests * wanted.descriptorsPerRequest +
                    (c.descriptors ? wire::kMaxDescriptors : 0),
                c.limit);
    }
  }
}

TEST_P(EitherAnswering, DescriptorsOfAnsweredRequestsNoLongerCountAgainstTheConnections) {
  // Room for 40 descriptors. One connection brings 32 with a request right after another (as a
  // client asking again does); once that is answered they are gone, so another connection may
  // hold 8 while it sends the rest of its frame.
  limits_.connections = 40;
  auto listener = Serve("org.example.room", [](ReceivedMessage m) {
    (void)m.Reply(Dict("n", Message::Int64(static_cast<std::int64_t>(m.Body().Elements().size()))));
  });
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const int first = RawConnect(listener->Path()), second = RawConnect(listener->Path());
  wire::FrameReader reader;
  const auto replied = [&](int fd) {
    wire::FrameHeader header;
    Message reply;
    const wire::FrameReader::Result read = ReadFrame(reader, fd, header, reply);
    return read && *read == wire::FrameReader::Status::Frame ? reply.Get("n").Int64Value() : -1;
  };
  Send(first, FrameNaming(0));
  EXPECT_EQ(replied(first), 0);
  SendWithDescriptors(first, FrameNaming(32), std::vector<int>(32, pipe[0]));
  EXPECT_EQ(replied(first), 32);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its answering is over
  const std::vector<std::uint8_t> eight = FrameNaming(8);
  SendWithDescriptors(second, std::vector<std::uint8_t>(eight.begin(), eight.end() - 4),
                      std::vector<int>(8, pipe[0]));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Send(second, std::vector<std::uint8_t>(eight.end() - 4, eight.end()));
  EXPECT_EQ(replied(second), 8) << "the second connection was dropped";
  for (const int fd : {first, second, pipe[0], pipe[1]}) ::close(fd);
}

TEST_P(EitherAnswering, ThousandsOfExchangesLeaveNoDescriptorBehind) {
  auto listener = Serve("org.example.many", Echo());
  const auto exchange = [this] {
    auto connection = Connect("org.example.many");
    const Message reply = connection->SendWithReplySync(Dict("q", Message::Int64(1)));
    connection->Cancel();
    connection.reset();
    Drain();
    return reply.Is(MessageKind::Dictionary);
  };
  // The listener closes a connection's socket when it notices the hang-up, a moment after the
  // client let go: counts are taken once they have settled.
  const auto settled = [] {
    int count = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int now = OpenDescriptors();
      if (now == count) break;
      count = now;
    }
    return count;
  };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(exchange());
  const int before = settled();
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(exchange());
  EXPECT_LE(settled(), before);
}

}  // namespace
}  // namespace qv::platform
