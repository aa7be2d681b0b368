// Service messaging against its anchors, each measured in the same run:
//   - a small exchange on an open connection against a raw Unix-socket echo of the same bytes
//     between two processes on an open socket pair; and a whole XPC_SendMessageSync (queue,
//     connection, connect, exchange, teardown) against what it must do at least: connect to a
//     listening socket, send the request's bytes, receive the reply's bytes, close (a forked
//     server answering each connection with the very reply frame the test service sends);
//   - the small exchange and one whose reply holds 1,000 items, against a D-Bus method call
//     through a private dbus-daemon carrying the same data as a{sv} (sd-bus on both ends, the
//     reply read into property-list values as ours is); and the raw echo against the small call,
//     which is as far as any exchange over a socket can get ahead of D-Bus on this machine;
//   - encode plus decode of a reply of 10,000 items against libplist's binary property list of
//     the same tree, and against the flat-buffer floor: a memcpy of the frame's bytes out and one
//     back in, what any codec of those bytes must at least touch; and the whole 10,000-item
//     exchange against its own encode plus decode;
//   - 100,000 exchanges: open descriptors and resident memory after the first 1,000 and at the
//     end (counters of BM_HundredThousandExchanges).
// The services run as separate processes: tests/MessagingTestService.cpp, a forked echo and a
// forked sd-bus server.

#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <systemd/sd-bus.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/ErrorValues.h"
#include "Common/XPCUtil.h"
#include "bench/RatioReporter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/messaging/Messaging.h"
#include "platform/messaging/WireFormat.h"
#include "tests/ProcessCounters.h"
#include "tests/ProfileItems.h"
#include "tests/ServiceProcess.h"
#include "tests/TestRoot.h"

namespace {

using namespace qv;
using platform::Message;

// --- Data
// ------------------------------------------------------------------------------------------

PlistValue SmallRequest() {
  return PlistValue::Dictionary(
      {{"Command", PlistValue::String("Ping")}, {"Seq", PlistValue::Int32(1)}});
}

// The items the test service sends, under the key it sends them.
PlistValue Items(std::size_t count) {
  return PlistValue::Dictionary({{"_items", qv::testing::ProfileItems(count)}});
}

// --- Services
// --------------------------------------------------------------------------------------

struct Service {
  explicit Service(const std::string& mode)
      : name("org.example.bench." + mode),
        process(QV_TEST_SERVICE, {name, "system", mode, "quiet"}) {
    ready = process.WaitFor("ready");
  }
  std::string name;
  qv::testing::ServiceProcess process;
  bool ready = false;
};

// The services started so far; stopped by main before it returns.
std::map<std::string, std::unique_ptr<Service>>& Services() {
  static auto* const services = new std::map<std::string, std::unique_ptr<Service>>;
  return *services;
}

Service& Started(const std::string& mode) {
  auto& slot = Services()[mode];
  if (!slot) slot = std::make_unique<Service>(mode);
  return *slot;
}

// An open connection to a started service; each exchange on it is one frame each way.
struct OpenConnection {
  explicit OpenConnection(const std::string& mode) {
    Service& service = Started(mode);
    queue = platform::SerialQueue::Create("MessagingBench");
    connection = platform::CreateServiceConnection(service.name, queue);
    connection->SetEventHandler([](const Message&) {});
    connection->Resume();
  }
  ~OpenConnection() { connection->Cancel(); }
  std::shared_ptr<platform::SerialQueue> queue;
  std::shared_ptr<platform::MessageConnection> connection;
};

// --- Raw echo between two processes
// ----------------------------------------------------------------

void BM_RawEcho(benchmark::State& state) {
  std::vector<std::uint8_t> frame;
  std::vector<int> fds;
  static_cast<void>(
      platform::wire::EncodeFrame(platform::MessageFromPlist(SmallRequest()), 1, 0, frame, fds));
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    std::vector<std::uint8_t> buffer(frame.size());
    for (;;) {
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t n = ::read(pair[1], buffer.data() + got, buffer.size() - got);
        if (n <= 0) ::_exit(0);
        got += static_cast<std::size_t>(n);
      }
      if (::write(pair[1], buffer.data(), buffer.size()) < 0) ::_exit(0);
    }
  }
  ::close(pair[1]);
  std::vector<std::uint8_t> back(frame.size());
  for (auto _ : state) {
    if (::write(pair[0], frame.data(), frame.size()) < 0) break;
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t n = ::read(pair[0], back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  state.counters["bytes"] = static_cast<double>(frame.size());
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawEcho)->UseRealTime();

void BM_Exchange(benchmark::State& state) {
  OpenConnection open("mirror");
  const Message request = platform::MessageFromPlist(SmallRequest());
  for (auto _ : state) {
    Message reply = open.connection->SendWithReplySync(request);
    if (!reply.Is(platform::MessageKind::Dictionary)) {
      state.SkipWithError("the exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_Exchange)->UseRealTime();

// Connect, send, receive and close on a listening socket: the floor of a whole exchange that
// opens its own connection. The forked server answers each connection's request with the reply
// frame the "items" test service sends, then waits for the client to close.
void BM_ConnectSendReceiveClose(benchmark::State& state) {
  std::vector<std::uint8_t> request, reply;
  std::vector<int> fds;
  static_cast<void>(
      platform::wire::EncodeFrame(platform::MessageFromPlist(SmallRequest()), 1, 0, request, fds));
  const PlistValue envelope = PlistValue::Dictionary({{"XPCUtilReply", Items(1)}});
  static_cast<void>(
      platform::wire::EncodeFrame(platform::MessageFromPlist(envelope), 1, 1, reply, fds));
  const std::string path = std::string(::getenv("QV_ROOT")) + "/bench-connect.sock";
  ::unlink(path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::uint8_t> buffer(request.size());
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == buffer.size()) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
  }
  ::close(listener);
  std::vector<std::uint8_t> back(reply.size());
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("connect or send failed");
      ::close(fd);
      break;
    }
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t n = ::read(fd, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(path.c_str());
}
BENCHMARK(BM_ConnectSendReceiveClose)->UseRealTime();

// Everything one request costs the reporter: queue, connection, connect, exchange, teardown.
void BM_XPCSendMessageSync(benchmark::State& state) {
  Service& service = Started("items");
  const PlistValue request = SmallRequest();
  for (auto _ : state) {
    ErrorValue error;
    PlistValue reply = XPC_SendMessageSync(ServiceScope::System, service.name, request, &error);
    if (!reply) {
      state.SkipWithError("the exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_XPCSendMessageSync)->UseRealTime();

// An exchange whose reply holds state.range(0) items, read into property-list values.
void BM_ExchangeItems(benchmark::State& state) {
  OpenConnection open("items-" + std::to_string(state.range(0)));
  const Message request = platform::MessageFromPlist(SmallRequest());
  for (auto _ : state) {
    const PlistValue reply =
        platform::PlistFromMessage(open.connection->SendWithReplySync(request));
    if (!reply) {
      state.SkipWithError("the exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ExchangeItems)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeItems)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- D-Bus
// -----------------------------------------------------------------------------------------

constexpr const char* kBusName = "org.example.Bench";
constexpr const char* kObjectPath = "/org/example/Bench";

// Appends a property-list value as the D-Bus value a developer would choose for it.
int AppendVariant(sd_bus_message* m, const PlistValue& v);

int AppendDictionary(sd_bus_message* m, const PlistValue& dictionary) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const DictionaryObject::Item& item : dictionary.AsDictionary()->Items()) {
    if (r < 0) return r;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", item.key.c_str());
    if (r >= 0) r = AppendVariant(m, item.value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

int AppendVariant(sd_bus_message* m, const PlistValue& v) {
  if (const StringObject* s = v.AsString())
    return sd_bus_message_append(m, "v", "s", s->Utf8Storage());
  if (v.IsExactly(PlistKind::Boolean))
    return sd_bus_message_append(m, "v", "b", *v.BoolValue() ? 1 : 0);
  if (v.AsNumber())
    return sd_bus_message_append(m, "v", "i", static_cast<std::int32_t>(*v.IntegerValue()));
  if (const DateObject* d = v.AsDate())
    return sd_bus_message_append(m, "v", "d", d->SecondsSince2001());
  if (const ArrayObject* a = v.AsArray()) {
    const bool ofStrings = !a->IsEmpty() && a->At(0).AsString() != nullptr;
    int r = sd_bus_message_open_container(m, 'v', ofStrings ? "as" : "aa{sv}");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', ofStrings ? "s" : "a{sv}");
    for (const PlistValue& e : *a) {
      if (r < 0) return r;
      r = ofStrings ? sd_bus_message_append(m, "s", e.AsString()->Utf8Storage())
                    : AppendDictionary(m, e);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r < 0 ? r : sd_bus_message_close_container(m);
  }
  if (v.AsDictionary()) {
    int r = sd_bus_message_open_container(m, 'v', "a{sv}");
    if (r >= 0) r = AppendDictionary(m, v);
    return r < 0 ? r : sd_bus_message_close_container(m);
  }
  return -EINVAL;
}

PlistValue ReadValue(sd_bus_message* m, char type, const char* contents);

// Reads an a{sv} (already peeked) into a dictionary.
PlistValue ReadDictionary(sd_bus_message* m) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return PlistValue();
  PlistValue out = PlistValue::MutableDictionary();
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    sd_bus_message_peek_type(m, nullptr, &contents);
    sd_bus_message_enter_container(m, 'v', contents);
    PlistValue value = ReadValue(m, contents[0], contents);
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    if (value) out.AsMutableDictionary()->Set(key, std::move(value));
  }
  sd_bus_message_exit_container(m);
  return out;
}

PlistValue ReadValue(sd_bus_message* m, char type, const char* contents) {
  switch (type) {
    case 's': {
      const char* s = nullptr;
      sd_bus_message_read(m, "s", &s);
      return PlistValue::String(s);
    }
    case 'b': {
      int b = 0;
      sd_bus_message_read(m, "b", &b);
      return PlistValue::Bool(b != 0);
    }
    case 'i': {
      std::int32_t i = 0;
      sd_bus_message_read(m, "i", &i);
      return PlistValue::Int32(i);
    }
    case 'd': {
      double d = 0;
      sd_bus_message_read(m, "d", &d);
      return PlistValue::Date(d);
    }
    case 'a': {
      if (std::strcmp(contents, "a{sv}") == 0) return ReadDictionary(m);
      // "as" or "aa{sv}"
      const char* element = contents + 1;
      std::vector<PlistValue> elements;
      if (sd_bus_message_enter_container(m, 'a', element) < 0) return PlistValue();
      while (sd_bus_message_at_end(m, false) == 0) {
        if (element[0] == 's') {
          const char* text = nullptr;
          if (sd_bus_message_read(m, "s", &text) <= 0) break;
          elements.push_back(PlistValue::String(text));
        } else {
          PlistValue e = ReadDictionary(m);
          if (!e) break;
          elements.push_back(std::move(e));
        }
      }
      sd_bus_message_exit_container(m);
      return PlistValue::Array(std::move(elements));
    }
    default: return PlistValue();
  }
}

int OnSmall(sd_bus_message* call, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(call, &reply);
  const PlistValue request = ReadDictionary(call);
  AppendDictionary(reply, request);
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int OnItems(sd_bus_message* call, void*, sd_bus_error*) {
  static const PlistValue* const items = new PlistValue(Items(1000));
  ReadDictionary(call);
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(call, &reply);
  AppendDictionary(reply, *items);
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Small", "a{sv}", "a{sv}", OnSmall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Items", "a{sv}", "a{sv}", OnItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

sd_bus* ConnectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// A private bus daemon and a server process on it, for the life of the benchmark process.
struct PrivateBus {
  PrivateBus() {
    std::FILE* out =
        ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr)
      address = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out) != nullptr) daemon = static_cast<pid_t>(std::atoi(line));
    ::pclose(out);
    if (address.empty()) return;
    server = ::fork();
    if (server == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      sd_bus* bus = ConnectTo(address);
      if (bus == nullptr ||
          sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kBusName, kVtable, nullptr) < 0 ||
          sd_bus_request_name(bus, kBusName, 0) < 0)
        ::_exit(1);
      for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) ::_exit(0);
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) ::_exit(0);
      }
    }
    client = ConnectTo(address);
    // Wait for the server's name to appear.
    for (int i = 0; client != nullptr && i < 500; ++i) {
      if (sd_bus_get_name_creds(client, kBusName, 0, nullptr) >= 0) break;
      ::usleep(10000);
    }
  }
  void Stop() {
    if (client != nullptr) sd_bus_flush_close_unref(client);
    client = nullptr;
    if (server > 0) {
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
    }
    if (daemon > 0) ::kill(daemon, SIGTERM);
    server = daemon = -1;
  }
  std::string address;
  pid_t daemon = -1;
  pid_t server = -1;
  sd_bus* client = nullptr;
};

PrivateBus& Bus() {
  static PrivateBus* const bus = new PrivateBus;
  return *bus;
}

void DBusCall(benchmark::State& state, const char* method) {
  PrivateBus& bus = Bus();
  if (bus.client == nullptr) {
    state.SkipWithError("no private dbus-daemon");
    return;
  }
  const PlistValue request = SmallRequest();
  for (auto _ : state) {
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus.client, &call, kBusName, kObjectPath, kBusName, method);
    AppendDictionary(call, request);
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus.client, call, 0, &error, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
      state.SkipWithError(error.message != nullptr ? error.message : "the call failed");
      sd_bus_error_free(&error);
      break;
    }
    PlistValue value = ReadDictionary(reply);
    benchmark::DoNotOptimize(value);
    sd_bus_message_unref(reply);
  }
}

void BM_DBusCall(benchmark::State& state) { DBusCall(state, "Small"); }
BENCHMARK(BM_DBusCall)->UseRealTime();

void BM_DBusCall1000Items(benchmark::State& state) { DBusCall(state, "Items"); }
BENCHMARK(BM_DBusCall1000Items)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- Codec
// -----------------------------------------------------------------------------------------

const PlistValue& TenThousandItems() {
  static const PlistValue* const items = new PlistValue(Items(10000));
  return *items;
}

void BM_EncodeDecode10000Items(benchmark::State& state) {
  const PlistValue& reply = TenThousandItems();
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    frame.clear();
    std::vector<int> fds;
    static_cast<void>(
        platform::wire::EncodeFrame(platform::MessageFromPlist(reply), 1, 0, frame, fds));
    std::vector<OwnedFd> none;
    platform::wire::FrameHeader header;
    Expected<Message> decoded = platform::wire::DecodeFrame(frame, none, header);
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      break;
    }
    PlistValue back = platform::PlistFromMessage(*std::move(decoded));
    benchmark::DoNotOptimize(back);
  }
  state.counters["bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_EncodeDecode10000Items)->UseRealTime()->Unit(benchmark::kMillisecond);

// The flat-buffer floor of the codec: the frame's bytes copied out and copied back in.
void BM_FlatCopy10000Items(benchmark::State& state) {
  std::vector<std::uint8_t> frame;
  std::vector<int> fds;
  static_cast<void>(platform::wire::EncodeFrame(platform::MessageFromPlist(TenThousandItems()), 1,
                                                0, frame, fds));
  std::vector<std::uint8_t> out(frame.size()), back(frame.size());
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
    std::memcpy(back.data(), out.data(), out.size());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_FlatCopy10000Items)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same items built message node by message node, as a service that does not keep its
// answers as property lists builds them.
Message NodeCopy(const PlistValue& v) {
  if (const DictionaryObject* d = v.AsDictionary()) {
    Message out = Message::Dictionary();
    for (const DictionaryObject::Item& item : d->Items()) out.Set(item.key, NodeCopy(item.value));
    return out;
  }
  if (const ArrayObject* a = v.AsArray()) {
    Message out = Message::Array();
    for (const PlistValue& e : *a) out.Append(NodeCopy(e));
    return out;
  }
  return platform::MessageFromPlist(v);  // a leaf
}

// The wire codec alone: message nodes to bytes, and the bytes back into the tree a reader gets,
// as libplist's tree is below.
void BM_WireEncodeDecode10000Items(benchmark::State& state) {
  const Message reply = NodeCopy(TenThousandItems());
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    frame.clear();
    std::vector<int> fds;
    static_cast<void>(platform::wire::EncodeFrame(reply, 1, 0, frame, fds));
    std::vector<OwnedFd> none;
    platform::wire::FrameHeader header;
    Expected<Message> back = platform::wire::DecodeFrame(frame, none, header);
    if (!back) {
      state.SkipWithError(back.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_WireEncodeDecode10000Items)->UseRealTime()->Unit(benchmark::kMillisecond);

plist_t ToLibplist(const PlistValue& v) {
  if (const StringObject* s = v.AsString()) return plist_new_string(s->Utf8Storage());
  if (v.IsExactly(PlistKind::Boolean)) return plist_new_bool(*v.BoolValue() ? 1 : 0);
  if (v.AsNumber()) return plist_new_uint(static_cast<std::uint64_t>(*v.IntegerValue()));
  if (const DateObject* d = v.AsDate()) {
    const double seconds = d->SecondsSince2001();
    return plist_new_date(static_cast<std::int32_t>(seconds), 0);
  }
  if (const ArrayObject* a = v.AsArray()) {
    plist_t out = plist_new_array();
    for (const PlistValue& e : *a) plist_array_append_item(out, ToLibplist(e));
    return out;
  }
  plist_t out = plist_new_dict();
  for (const DictionaryObject::Item& item : v.AsDictionary()->Items())
    plist_dict_set_item(out, item.key.c_str(), ToLibplist(item.value));
  return out;
}

void BM_LibplistBinary10000Items(benchmark::State& state) {
  plist_t tree = ToLibplist(TenThousandItems());
  std::uint32_t size = 0;
  for (auto _ : state) {
    char* bin = nullptr;
    plist_to_bin(tree, &bin, &size);
    plist_t back = nullptr;
    plist_from_bin(bin, size, &back);
    benchmark::DoNotOptimize(back);
    plist_free(back);
    std::free(bin);
  }
  state.counters["bytes"] = size;
  plist_free(tree);
}
BENCHMARK(BM_LibplistBinary10000Items)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Resources
// -------------------------------------------------------------------------------------

void BM_HundredThousandExchanges(benchmark::State& state) {
  Service& service = Started("items");
  const PlistValue request = SmallRequest();
  const auto exchange = [&] {
    ErrorValue error;
    return static_cast<bool>(
        XPC_SendMessageSync(ServiceScope::System, service.name, request, &error));
  };
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) exchange();
    ::usleep(100000);  // the service closes its sockets once it sees each hang-up
    state.counters["fds_after_1000"] = qv::testing::OpenDescriptors();
    state.counters["rss_kib_after_1000"] = qv::testing::ResidentKiB();
    int failed = 0;
    for (int i = 0; i < 99000; ++i) failed += exchange() ? 0 : 1;
    ::usleep(100000);
    state.counters["fds_after_100000"] = qv::testing::OpenDescriptors();
    state.counters["rss_kib_after_100000"] = qv::testing::ResidentKiB();
    state.counters["failed"] = failed;
  }
}
BENCHMARK(BM_HundredThousandExchanges)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The D-Bus server is forked before any other thread runs.
  Bus();
  const int status = qv::bench::RunWithRatios(
      argc, argv,
      {{"BM_Exchange/real_time", "BM_RawEcho/real_time"},
       {"BM_XPCSendMessageSync/real_time", "BM_ConnectSendReceiveClose/real_time"},
       {"BM_Exchange/real_time", "BM_DBusCall/real_time"},
       // The floor of the line above: no exchange over a socket between two processes beats the
       // raw echo of its bytes, so the exchange can be no more times faster than the call than
       // the echo is.
       {"BM_RawEcho/real_time", "BM_DBusCall/real_time"},
       {"BM_ExchangeItems/1000/real_time", "BM_DBusCall1000Items/real_time"},
       {"BM_EncodeDecode10000Items/real_time", "BM_LibplistBinary10000Items/real_time"},
       {"BM_WireEncodeDecode10000Items/real_time", "BM_LibplistBinary10000Items/real_time"},
       {"BM_EncodeDecode10000Items/real_time", "BM_FlatCopy10000Items/real_time"},
       {"BM_WireEncodeDecode10000Items/real_time", "BM_FlatCopy10000Items/real_time"},
       {"BM_ExchangeItems/10000/real_time", "BM_EncodeDecode10000Items/real_time"}});
  Bus().Stop();
  Services().clear();
  return status;
}
