// The reader of D-Bus values (what any peer on a bus can send an observer), over every message
// sd-bus lets a peer build. The input is a D-Bus signature (its first byte gives the length) and
// then the bytes the values are drawn from: array lengths, numbers, text, the signatures of
// variants. The value the signature describes is built with sd-bus, read back with ReadBusValue,
// and written again with AppendBusVariant.
//
// Checked: reading never fails on a message sd-bus built, reads exactly the one value, and what it
// gives is always something the writer sends.

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/desktop/BusValues.h"
#include "tests/BusMessageFactory.h"

namespace {

using qv::testing::MessageFactory;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string Text(std::size_t max) {
    std::string text;
    for (std::size_t n = Byte() % (max + 1); n > 0 && size > 0; --n)
      text.push_back(static_cast<char>(Byte()));
    return text;
  }
};

// The length of the one complete type at the start of `signature`, or 0.
std::size_t CompleteTypeLength(const char* signature) {
  switch (signature[0]) {
    case '\0': return 0;
    case 'a': {
      const std::size_t element = CompleteTypeLength(signature + 1);
      return element == 0 ? 0 : 1 + element;
    }
    case '(':
    case '{': {
      const char close = signature[0] == '(' ? ')' : '}';
      std::size_t k = 1;
      while (signature[k] != close) {
        const std::size_t member = CompleteTypeLength(signature + k);
        if (member == 0) return 0;
        k += member;
      }
      return k + 1;
    }
    default: return 1;
  }
}

bool IsBasic(char c) { return c != '\0' && std::strchr("ybnqiuxtdsogh", c) != nullptr; }

// Whether `type` (one complete type) is one the bus carries: structs have members, and a dict
// entry, only as an array's element, has a basic key and one value. sd-bus builds some that the
// bus would refuse; no peer can send them.
bool BusCarries(const std::string& type) {
  if (type.empty()) return false;
  switch (type[0]) {
    case 'a':
      if (type[1] == '{') {
        const std::string members = type.substr(2, type.size() - 3);
        const std::size_t key = CompleteTypeLength(members.c_str());
        return key == 1 && IsBasic(members[0]) && members.size() > 1 &&
               CompleteTypeLength(members.c_str() + 1) == members.size() - 1 &&
               BusCarries(members.substr(1));
      }
      return BusCarries(type.substr(1));
    case '(': {
      const std::string members = type.substr(1, type.size() - 2);
      if (members.empty()) return false;
      for (std::size_t k = 0; k < members.size();) {
        const std::size_t length = CompleteTypeLength(members.c_str() + k);
        if (length == 0 || !BusCarries(members.substr(k, length))) return false;
        k += length;
      }
      return true;
    }
    case '{': return false;  // outside an array
    default: return type.size() == 1 && (IsBasic(type[0]) || type[0] == 'v');
  }
}

// Appends one value of the complete type `type` drawn from `in`; false when sd-bus refuses.
bool AppendDrawn(sd_bus_message* m, const std::string& type, Input& in, int depth) {
  if (depth > 40) return false;
  const char t = type[0];
  switch (t) {
    case 'a': {
      const std::string element = type.substr(1);
      if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
      for (int n = in.Byte() % 4; n > 0; --n)
        if (!AppendDrawn(m, element, in, depth + 1)) return false;
      return sd_bus_message_close_container(m) >= 0;
    }
    case '(':
    case '{': {
      const std::string members = type.substr(1, type.size() - 2);
      if (sd_bus_message_open_container(m, t == '(' ? 'r' : 'e', members.c_str()) < 0) return false;
      for (std::size_t k = 0; k < members.size();) {
        const std::size_t length = CompleteTypeLength(members.c_str() + k);
        if (length == 0 || !AppendDrawn(m, members.substr(k, length), in, depth + 1)) return false;
        k += length;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case 'v': {
      const std::string inner = in.Text(8);
      const std::size_t length = CompleteTypeLength(inner.c_str());
      if (length == 0 || length != inner.size() || !BusCarries(inner)) return false;
      if (sd_bus_message_open_container(m, 'v', inner.c_str()) < 0) return false;
      if (!AppendDrawn(m, inner, in, depth + 1)) return false;
      return sd_bus_message_close_container(m) >= 0;
    }
    case 's':
    case 'o':
    case 'g': {
      std::string text = in.Text(16);
      if (t == 'o') text = "/" + std::string(text.size() % 3, 'p');
      if (t == 'g') text = text.size() % 2 == 0 ? "s" : "a{sv}";
      return sd_bus_message_append_basic(m, t, text.c_str()) >= 0;
    }
    case 'h': return false;  // no descriptors to pass here
    default: {
      std::uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits = bits << 8 | in.Byte();
      return sd_bus_message_append_basic(m, t, &bits) >= 0;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::string signature = in.Text(24);
  if (CompleteTypeLength(signature.c_str()) != signature.size() || !BusCarries(signature)) return 0;

  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(MessageFactory(), &m, "/a", "org.example.Fuzz", "Posted") < 0)
    return 0;
  const bool built = AppendDrawn(m, signature, in, 0) && sd_bus_message_seal(m, 1, 0) >= 0 &&
                     sd_bus_message_rewind(m, 1) >= 0;
  if (built) {
    bool ok = false;
    const qv::PlistValue value = qv::platform::ReadBusValue(m, &ok);
    if (!ok || sd_bus_message_at_end(m, 1) <= 0) std::abort();

    sd_bus_message* again = nullptr;
    if (sd_bus_message_new_signal(MessageFactory(), &again, "/a", "org.example.Fuzz", "Posted") >=
        0) {
      if (qv::platform::AppendBusVariant(again, value) < 0 || sd_bus_message_seal(again, 2, 0) < 0)
        std::abort();
      sd_bus_message_unref(again);
    }
  }
  sd_bus_message_unref(m);
  return 0;
}
