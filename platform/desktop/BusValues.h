#pragma once
// Property-list values in D-Bus messages, both ways, as docs/notifications.md lays them out: each
// value travels as a variant whose type says how it was made (a number by its size and sign, a
// boolean, a string, data, a dictionary a{sv}, an array av, and the kinds D-Bus has no type for
// as a tagged pair (sv)).
//
// The writer never makes a message that the bus would refuse: text is sent as valid UTF-8 (each
// byte that is not part of a valid character, and each NUL, becomes U+FFFD), and containers nested
// deeper than kMaxBusNesting are sent as their description text. The reader takes what any peer
// may send, and leaves out what has no property-list form (file descriptors, dictionaries whose
// keys are not text).

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/values/PlistValue.h"

struct sd_bus_message;

namespace qv::platform {

// How many dictionaries and arrays may be nested in a sent value; below that D-Bus's own limit
// (64 levels of containers in a message, each of ours taking three) is never reached.
inline constexpr std::size_t kMaxBusNesting = 16;

// `text` as valid UTF-8 without NUL, for a D-Bus string.
std::string BusSafeText(std::string_view text);

// Appends `value` to `message` as one variant ("v"); nothing is sent as an empty string. Gives
// sd-bus's result: 0 or more on success, a negative errno value on failure (the message is then
// unusable).
int AppendBusVariant(sd_bus_message* message, const PlistValue& value);

// Appends `dictionary` (a dictionary, or nothing for an empty one) as "a{sv}". Result as above.
int AppendBusDictionary(sd_bus_message* message, const PlistValue& dictionary);

// Reads one complete value of any D-Bus type at the message's read position and moves past it.
// Gives nothing when the value has no property-list form, and also when the message cannot be
// read; `ok` (when given) tells the two apart: false means the message is unreadable from here.
PlistValue ReadBusValue(sd_bus_message* message, bool* ok = nullptr);

}  // namespace qv::platform
