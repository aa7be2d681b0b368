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
// one step in (keys beginning with "_" are not shown), then its "_items", one step further in. A value
// that is a dictionary or an array of dictionaries is shown as a nested block under its key; an
// array of other values as a comma-separated list. Booleans read "Yes" and "No", dates are in UTC,
// data is its size and its first 16 bytes in hex ("450 bytes: 308201be...").
// Control characters in any text are shown as "\xNN", so a report cannot drive the terminal.

#include <string>

#include "platform/values/PlistValue.h"

namespace qv {

// Appends the text of `sections` (an array of section dictionaries) to out.
void AppendReportText(std::string& out, const PlistValue& sections);

}  // namespace qv
