#pragma once
// The report as readable text: each section's name, then its items as an indented tree.
//
//   Configuration Profiles:
//
//       Office Wi-Fi:
//
//         Identifier: com.example.wifi.office
//         Installed: 2026-03-02 09:15:00 +0000
//
//             Example-Office:
//
//               SSID: Example-Office
//
// An item is a dictionary: its "_name" heads it, its other entries follow as "Key: value" lines
// one step in (keys beginning with "_" are not shown), then its "_items", one step further in. A
// value that is a dictionary is shown as a nested block under its key; so is an array that holds
// a dictionary, an array or text of several lines, its elements numbered from 1 ("1: a, b", or
// "2:" over a dictionary's entries, "2. <its _name>" when it has one); any other array as a
// comma-separated list. Text of several lines goes on: each further line on a line of its own,
// one step in from its key. Booleans read "Yes" and "No", dates are in the local time zone with
// its offset ("2026-03-02 10:15:00 +0100"), data is its size and its first 16 bytes in hex
// ("450 bytes: 308201be...").
// Control characters in any text are shown escaped ("\xNN", "\t"; a newline only in names and
// keys), so a report cannot drive the terminal.

#include <string>

#include "platform/values/PlistValue.h"

namespace qv {

// Appends the text of `sections` (an array of section dictionaries) to out.
void AppendReportText(std::string& out, const PlistValue& sections);

}  // namespace qv
