#include "tools/qvreport/ReportText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/plist/PlistFile.h"
#include "platform/values/Utf8.h"
#include "tools/qvreport/ReportForms.h"

namespace qv {
namespace {

void Indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// Whether a string runs over more than one line (a newline before its last character: one that
// merely ends the text makes no line of its own).
bool IsMultiline(const PlistValue& value) {
  const StringObject* s = value.AsString();
  if (s == nullptr) return false;
  const std::string utf8 = s->ToUtf8();
  const std::size_t newline = utf8.find('\n');
  return newline != std::string::npos && newline + 1 < utf8.size();
}

// A value shown under its key rather than after it: a dictionary, or an array holding a
// container or text of several lines.
bool IsBlock(const PlistValue& value) {
  if (value.IsExactly(PlistKind::Dictionary)) return true;
  const ArrayObject* array = value.AsArray();
  if (array == nullptr || array->IsEmpty()) return false;
  for (const PlistValue& element : *array)
    if (element.IsExactly(PlistKind::Dictionary) || element.IsExactly(PlistKind::Array) ||
        IsMultiline(element))
      return true;
  return false;
}

// Text of several lines: its first line where it stands, each further one on a line of its own,
// indented to `depth`; each line escaped by itself. A carriage return before a newline goes with
// it, and a newline that ends the text makes no empty line.
void AppendLines(std::string& out, std::string_view text, std::size_t depth) {
  if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
  bool first = true;
  for (;;) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) {
      out += '\n';
      Indent(out, depth);
    }
    first = false;
    AppendEscapedText(out, line);
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

// A date in the local time zone with its offset ("2026-03-02 10:15:00 +0100"); in UTC where the
// zone's offset is not whole minutes (local mean time before standard zones), which the form
// cannot show.
std::string FormatDateLocal(double secondsSince2001) {
  const auto unixSeconds =
      static_cast<std::time_t>(std::floor(secondsSince2001 + kSecondsFrom1970To2001));
  std::tm local{};
  if (::localtime_r(&unixSeconds, &local) == nullptr || local.tm_gmtoff % 60 != 0)
    return FormatDateUtc(secondsSince2001);
  const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d %c%02ld%02ld",
                static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, local.tm_gmtoff < 0 ? '-' : '+',
                offset / 3600, offset / 60 % 60);
  return text;
}

// A value on one line, but for text of several lines, whose further lines go at `depth`.
void AppendScalar(std::string& out, const PlistValue& value, std::size_t depth) {
  if (const StringObject* s = value.AsString()) {
    std::string utf8;
    s->AppendUtf8To(utf8);
    AppendLines(out, utf8, depth);
  } else if (const std::optional<bool> b = value.BoolValue()) {
    out += *b ? "Yes" : "No";
  } else if (const DateObject* date = value.AsDate()) {
    const double seconds = date->SecondsSince2001();
    out += IsWritablePlistDate(seconds) ? FormatDateLocal(seconds) : InvalidDateText(seconds);
  } else if (value.IsExactly(PlistKind::Null)) {
    // Null reads as no text, as it is an empty string in XML.
  } else if (const DataObject* data = value.AsData()) {
    // A certificate's thousands of hex digits help no reader: its size and its first bytes do.
    constexpr std::size_t kShown = 16;
    const std::span<const std::uint8_t> bytes = data->Bytes();
    out += std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (!bytes.empty()) out += ": ";
    for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      out += hex;
    }
    if (bytes.size() > kShown) out += "...";
  } else if (const ArrayObject* array = value.AsArray()) {
    bool first = true;
    for (const PlistValue& element : *array) {
      if (!first) out += ", ";
      first = false;
      AppendScalar(out, element, depth);
    }
  } else {
    AppendEscapedText(out, value.Description());
  }
}

std::string NameOf(const PlistValue& item) {
  std::string name;
  // A missing or non-string name leaves the result empty, so the heading is a bare colon. The item
  // must be a dictionary.
  if (const StringObject* s = item.AsDictionary()->Get("_name").AsString()) s->AppendUtf8To(name);
  return name;
}

void AppendNode(std::string& out, const PlistValue& node, std::size_t depth);

// Ends what is written so far with a blank line, once.
void BlankLine(std::string& out) {
  if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
}

void AppendEntries(std::string& out, const DictionaryObject& dict, std::size_t depth);

// One entry: "label: value" on a line, or the label over a block one step in. The elements of an
// array block are numbered from 1, a dictionary's number followed by its name when it has one.
void AppendEntry(std::string& out, std::string_view label, const PlistValue& value,
                 std::size_t depth) {
  if (!IsBlock(value)) {
    Indent(out, depth);
    AppendEscapedText(out, label);
    out += ": ";
    AppendScalar(out, value, depth + 1);
    out += '\n';
    return;
  }
  BlankLine(out);
  Indent(out, depth);
  AppendEscapedText(out, label);
  out += ":\n\n";
  if (const DictionaryObject* dict = value.AsDictionary()) {
    AppendEntries(out, *dict, depth + 1);
    return;
  }
  std::size_t number = 0;
  for (const PlistValue& element : *value.AsArray()) {
    std::string numbered = std::to_string(++number);
    if (element.IsExactly(PlistKind::Dictionary) && !NameOf(element).empty())
      numbered += ". " + NameOf(element);
    AppendEntry(out, numbered, element, depth + 1);
  }
  BlankLine(out);
}

// The entries of a dictionary (not "_" ones) and then its items, one level deeper.
void AppendEntries(std::string& out, const DictionaryObject& dict, std::size_t depth) {
  for (const DictionaryObject::Item& entry : dict.Items()) {
    if (!entry.key.starts_with("_")) AppendEntry(out, entry.key, entry.value, depth);
  }
  const ArrayObject* items = dict.Get("_items").AsArray();
  if (items == nullptr) return;
  BlankLine(out);
  for (const PlistValue& item : *items) AppendNode(out, item, depth + 1);
}

void AppendNode(std::string& out, const PlistValue& node, std::size_t depth) {
  if (!node.IsExactly(PlistKind::Dictionary)) {
    Indent(out, depth);
    AppendScalar(out, node, depth + 1);
    out += '\n';
    return;
  }
  Indent(out, depth);
  AppendEscapedText(out, NameOf(node));
  out += ":\n\n";
  AppendEntries(out, *node.AsDictionary(), depth + 1);
  BlankLine(out);
}

}  // namespace

void AppendReportText(std::string& out, const PlistValue& sections) {
  const ArrayObject* array = sections.AsArray();
  // Anything but an array leaves out unchanged.
  if (array == nullptr) return;
  for (const PlistValue& section : *array) AppendNode(out, section, 0);
}

}  // namespace qv
