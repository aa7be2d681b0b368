#include "platform/desktop/BusValues.h"

#include <systemd/sd-bus.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/values/Utf8.h"

namespace qv::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The tags of the pairs (sv) that carry what D-Bus has no type for.
constexpr const char* kTagDate = "date";
constexpr const char* kTagUuid = "uuid";
constexpr const char* kTagUrl = "url";
constexpr const char* kTagNull = "null";
// This tag and the next go one way: reading gives back the description as a plain string, not the
// original kind.
constexpr const char* kTagError = "error";
constexpr const char* kTagOpaque = "opaque";

// The length of the valid UTF-8 character that starts `text` at `at`, or 0; a NUL, which a D-Bus
// string cannot hold, is not one.
std::size_t ValidCharacterLength(std::string_view text, std::size_t at) {
  return text[at] == '\0' ? 0 : Utf8SequenceLength(text.substr(at));
}

bool IsBusSafe(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = ValidCharacterLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// `nulTerminated` is the text of `text` followed by a NUL, as std::string and string objects keep
// it; valid text, the usual case, goes out without a copy.
int AppendText(sd_bus_message* m, char type, std::string_view text, const char* nulTerminated) {
  if (IsBusSafe(text)) return sd_bus_message_append_basic(m, type, nulTerminated);
  const std::string safe = BusSafeText(text);
  return sd_bus_message_append_basic(m, type, safe.c_str());
}

// Writes a variant holding the struct (sv): the tag, then a second variant with the payload. As
// sd-bus expects, payload is the character pointer itself for 's' but the address of the value for
// 'd'. The three closes match the inner variant, the struct and the outer variant.
int AppendTagged(sd_bus_message* m, const char* tag, char type, const void* payload) {
  const char contents[] = {type, '\0'};
  int r = sd_bus_message_open_container(m, 'v', "(sv)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', tag);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', contents);
  if (r >= 0) r = sd_bus_message_append_basic(m, type, payload);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int AppendTaggedText(sd_bus_message* m, const char* tag, std::string_view text) {
  const std::string safe = BusSafeText(text);
  return AppendTagged(m, tag, 's', safe.c_str());
}

int AppendBasicVariant(sd_bus_message* m, char type, const void* value) {
  const char contents[] = {type, '\0'};
  int r = sd_bus_message_open_container(m, 'v', contents);
  if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int AppendVariant(sd_bus_message* m, const PlistValue& value, std::size_t depth);

// Writes a bare a{sv} with no variant around it. A null dictionary gives an empty one, so the
// message still has the signature its receiver expects.
int AppendDictionaryBody(sd_bus_message* m, const DictionaryObject* dictionary, std::size_t depth) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (dictionary != nullptr) {
    for (const auto& item : dictionary->Items()) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = AppendText(m, 's', item.key, item.key.c_str());
      // Each level of dictionary or array adds one to depth, which AppendVariant checks before it
      // opens another.
      if (r >= 0) r = AppendVariant(m, item.value, depth + 1);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int AppendVariant(sd_bus_message* m, const PlistValue& value, std::size_t depth) {
  if (value.IsNothing()) return AppendBasicVariant(m, 's', "");
  const PlistKind kind = value.kind();
  if ((kind == PlistKind::Dictionary || kind == PlistKind::Array) && depth >= kMaxBusNesting) {
    // Deeper than any peer would read, and near where the bus would drop the whole connection.
    const std::string text = BusSafeText(value.Description());
    return AppendBasicVariant(m, 's', text.c_str());
  }
  switch (kind) {
    case PlistKind::Dictionary: {
      int r = sd_bus_message_open_container(m, 'v', "a{sv}");
      if (r >= 0) r = AppendDictionaryBody(m, value.AsDictionary(), depth);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
    case PlistKind::Array: {
      int r = sd_bus_message_open_container(m, 'v', "av");
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
      for (const PlistValue& element : value.AsArray()->Elements())
        if (r >= 0) r = AppendVariant(m, element, depth + 1);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
    case PlistKind::String: {
      const StringObject* string = value.AsString();
      int r = sd_bus_message_open_container(m, 'v', "s");
      if (r < 0) return r;
      if (const char* stored = string->Utf8Storage()) {
        r = AppendText(m, 's', string->Utf8View(), stored);
      } else {
        const std::string text = string->ToUtf8();
        r = AppendText(m, 's', text, text.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
    case PlistKind::Number: {
      const NumberObject* n = value.AsNumber();
      switch (n->type()) {
        case NumberType::SInt32: {
          const auto v = static_cast<std::int32_t>(n->SignedValue());
          return AppendBasicVariant(m, 'i', &v);
        }
        case NumberType::SInt64: {
          const std::int64_t v = n->SignedValue();
          return AppendBasicVariant(m, 'x', &v);
        }
        case NumberType::UInt32: {
          const auto v = static_cast<std::uint32_t>(n->UnsignedValue());
          return AppendBasicVariant(m, 'u', &v);
        }
        case NumberType::UInt64: {
          const std::uint64_t v = n->UnsignedValue();
          return AppendBasicVariant(m, 't', &v);
        }
        case NumberType::Float64: {
          const double v = n->FloatValue();
          return AppendBasicVariant(m, 'd', &v);
        }
      }
      return -EINVAL;
    }
    case PlistKind::Boolean: {
      const int v = value.BoolValue().value_or(false) ? 1 : 0;
      return AppendBasicVariant(m, 'b', &v);
    }
    case PlistKind::Data: {
      const auto bytes = value.AsData()->Bytes();
      int r = sd_bus_message_open_container(m, 'v', "ay");
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
    case PlistKind::Date: {
      const double unix = value.AsDate()->SecondsSince2001() + kSecondsFrom1970To2001;
      return AppendTagged(m, kTagDate, 'd', &unix);
    }
    case PlistKind::UUID: return AppendTaggedText(m, kTagUuid, value.Description());
    case PlistKind::URL: return AppendTaggedText(m, kTagUrl, value.AsUrl()->Text());
    case PlistKind::Null: return AppendTaggedText(m, kTagNull, "");
    case PlistKind::Error: return AppendTaggedText(m, kTagError, value.Description());
    case PlistKind::Opaque: return AppendTaggedText(m, kTagOpaque, value.Description());
  }
  return -EINVAL;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PlistValue UuidFromText(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t count = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '-') continue;
    if (count == 32) return PlistValue();
    const int digit = HexDigit(text[k]);
    if (digit < 0) return PlistValue();
    bytes[count / 2] =
        static_cast<std::uint8_t>(bytes[count / 2] | (count % 2 == 0 ? digit << 4 : digit));
    ++count;
  }
  return count == 32 ? PlistValue::Uuid(bytes) : PlistValue();
}

// Reads a pair (sv) whose first member is a known tag as that kind; anything else as an array of
// its two members. The read position is inside the struct.
PlistValue ReadTaggedBody(sd_bus_message* m, bool* ok, std::size_t depth);

PlistValue ReadValue(sd_bus_message* m, bool* ok, std::size_t depth);

// Reads the members of the container entered last, up to its end.
std::vector<PlistValue> ReadMembers(sd_bus_message* m, bool* ok, std::size_t depth) {
  std::vector<PlistValue> members;
  for (;;) {
    // The 0 asks about the end of the current container, not of the whole message.
    const int end = sd_bus_message_at_end(m, 0);
    if (end < 0) {
      *ok = false;
      return members;
    }
    if (end > 0) return members;
    PlistValue member = ReadValue(m, ok, depth);
    if (!*ok) return members;
    // A member with no property-list form, such as a file descriptor, has been consumed but is
    // left out, so the result may be shorter than the array on the bus.
    if (member) members.push_back(std::move(member));
  }
}

PlistValue ReadTaggedBody(sd_bus_message* m, bool* ok, std::size_t depth) {
  const char* tag = nullptr;
  if (sd_bus_message_read_basic(m, 's', &tag) < 0) {
    *ok = false;
    return PlistValue();
  }
  // The payload is read whatever the tag turns out to be: sd-bus refuses to leave a container with
  // members still unread.
  PlistValue payload = ReadValue(m, ok, depth);
  if (!*ok) return PlistValue();
  const std::string_view name = tag != nullptr ? tag : "";
  const StringObject* text = payload.AsString();
  // Other programs may send (sv) pairs of their own, so the payload's kind must fit the tag too.
  // The pair ("date", "x") falls through to the end and becomes an array of two strings.
  if (name == kTagDate && payload.AsNumber() != nullptr)
    return PlistValue::Date(payload.DoubleValue().value_or(0) - kSecondsFrom1970To2001);
  if (name == kTagUuid && text != nullptr) {
    // Text that is no UUID is kept as a string instead of being lost.
    if (PlistValue uuid = UuidFromText(text->ToUtf8())) return uuid;
    return payload;
  }
  if (name == kTagUrl && text != nullptr) return PlistValue::Url(text->ToUtf8());
  if (name == kTagNull) return PlistValue::Null();
  if (name == kTagError || name == kTagOpaque) return payload;  // their description text
  std::vector<PlistValue> members{PlistValue::String(name)};
  if (payload) members.push_back(std::move(payload));
  return PlistValue::Array(std::move(members));
}

PlistValue ReadBasic(sd_bus_message* m, char type, bool* ok) {
  // sd-bus writes as many bytes as the type needs, so one zeroed union serves every basic type;
  // the switch below reads the member that matches.
  union {
    std::uint8_t y;
    int b;
    std::int16_t n;
    std::uint16_t q;
    std::int32_t i;
    std::uint32_t u;
    std::int64_t x;
    std::uint64_t t;
    double d;
    const char* s;
  } v{};
  if (sd_bus_message_read_basic(m, type, &v) < 0) {
    *ok = false;
    return PlistValue();
  }
  switch (type) {
    // Integers of 8 and 16 bits widen to 32 with the value unchanged, so they would be sent back
    // as 'i' or 'u'.
    case 'y': return PlistValue::UInt32(v.y);
    case 'b': return PlistValue::Bool(v.b != 0);
    case 'n': return PlistValue::Int32(v.n);
    case 'q': return PlistValue::UInt32(v.q);
    case 'i': return PlistValue::Int32(v.i);
    case 'u': return PlistValue::UInt32(v.u);
    case 'x': return PlistValue::Int64(v.x);
    case 't': return PlistValue::UInt64(v.t);
    case 'd': return PlistValue::Real(v.d);
    case 's':
    case 'o':
    // Object paths and signatures become ordinary strings and lose their D-Bus type.
    case 'g': return PlistValue::String(v.s != nullptr ? v.s : "");
    default: return PlistValue();  // 'h': a file descriptor has no property-list form
  }
}

PlistValue ReadArray(sd_bus_message* m, const char* contents, bool* ok, std::size_t depth) {
  if (std::strcmp(contents, "y") == 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(m, 'y', &bytes, &size) < 0) {
      *ok = false;
      return PlistValue();
    }
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    return PlistValue::Data(std::span<const std::uint8_t>(begin, size));
  }
  if (sd_bus_message_enter_container(m, 'a', contents) < 0) {
    *ok = false;
    return PlistValue();
  }
  PlistValue result;
  if (contents[0] == '{') {
    const std::string entry(contents + 1, std::strlen(contents) - 2);
    const bool textKeys = entry[0] == 's' || entry[0] == 'o' || entry[0] == 'g';
    result = PlistValue::MutableDictionary();
    while (*ok) {
      const int r = sd_bus_message_enter_container(m, 'e', entry.c_str());
      if (r < 0) *ok = false;
      if (r <= 0) break;
      if (textKeys) {
        const char* key = nullptr;
        if (sd_bus_message_read_basic(m, entry[0], &key) < 0) {
          *ok = false;
          break;
        }
        PlistValue value = ReadValue(m, ok, depth + 1);
        if (*ok && value)
          result.AsMutableDictionary()->Set(key != nullptr ? key : "", std::move(value));
      } else if (sd_bus_message_skip(m, entry.c_str()) < 0) {
        *ok = false;  // keys that are not text have no place in a dictionary of ours
      }
      if (*ok && sd_bus_message_exit_container(m) < 0) *ok = false;
    }
    if (*ok) result = result.FrozenCopy();
  } else {
    result = PlistValue::Array(ReadMembers(m, ok, depth + 1));
  }
  if (*ok && sd_bus_message_exit_container(m) < 0) *ok = false;
  return *ok ? result : PlistValue();
}

PlistValue ReadValue(sd_bus_message* m, bool* ok, std::size_t depth) {
  char type = 0;
  const char* contents = nullptr;
  const int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0 || depth > 64) {  // sd-bus itself stops far sooner; the bound keeps the stack small
    *ok = false;
    return PlistValue();
  }
  switch (type) {
    case 'a': return ReadArray(m, contents, ok, depth);
    case 'v': {
      if (sd_bus_message_enter_container(m, 'v', contents) < 0) {
        *ok = false;
        return PlistValue();
      }
      PlistValue inner = ReadValue(m, ok, depth + 1);
      if (*ok && sd_bus_message_exit_container(m) < 0) *ok = false;
      return *ok ? inner : PlistValue();
    }
    case 'r': {
      if (sd_bus_message_enter_container(m, 'r', contents) < 0) {
        *ok = false;
        return PlistValue();
      }
      PlistValue result = std::strcmp(contents, "sv") == 0
                              ? ReadTaggedBody(m, ok, depth + 1)
                              : PlistValue::Array(ReadMembers(m, ok, depth + 1));
      if (*ok && sd_bus_message_exit_container(m) < 0) *ok = false;
      return *ok ? result : PlistValue();
    }
    default: return ReadBasic(m, type, ok);
  }
}

}  // namespace

// Replaces one byte at a time, so each bad byte gets its own U+FFFD: 61 FF 62 becomes 61 EF BF BD
// 62, and a cut-off E2 82 at the end becomes two replacements. The result may therefore be longer
// than the input.
std::string BusSafeText(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = ValidCharacterLength(text, at);
    if (length == 0) {
      safe.append(kReplacement);
      ++at;
    } else {
      safe.append(text.substr(at, length));
      at += length;
    }
  }
  return safe;
}

int AppendBusVariant(sd_bus_message* message, const PlistValue& value) {
  return AppendVariant(message, value, 0);
}

// A value for which AsDictionary() is null is written as an empty dictionary and does not fail.
int AppendBusDictionary(sd_bus_message* message, const PlistValue& dictionary) {
  return AppendDictionaryBody(message, dictionary.AsDictionary(), 0);
}

// The caller may pass null for ok, but then cannot tell an unreadable message from a value with no
// property-list form: both return the absent value, and only the first sets ok to false.
PlistValue ReadBusValue(sd_bus_message* message, bool* ok) {
  bool readable = true;
  PlistValue value = ReadValue(message, &readable, 0);
  if (ok != nullptr) *ok = readable;
  return value;
}

}  // namespace qv::platform
