#include "tools/qvreport/ReportText.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "platform/values/Utf8.h"
#include "tools/qvreport/ReportForms.h"

namespace qv {
namespace {

void Indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

bool IsBlock(const PlistValue& value) {
  if (value.IsExactly(PlistKind::Dictionary)) return true;
  const ArrayObject* array = value.AsArray();
  if (array == nullptr || array->IsEmpty()) return false;
  for (const PlistValue& element : *array)
    if (element.IsExactly(PlistKind::Dictionary) || element.IsExactly(PlistKind::Array)) return true;
  return false;
}

void AppendScalar(std::string& out, const PlistValue& value) {
  if (const StringObject* s = value.AsString()) {
    std::string utf8;
    s->AppendUtf8To(utf8);
    AppendEscapedText(out, utf8);
  } else if (const std::optional<bool> b = value.BoolValue()) {
    out += *b ? "Yes" : "No";
  } else if (const DateObject* date = value.AsDate()) {
    const double seconds = date->SecondsSince2001();
    out += IsWritableDate(seconds) ? FormatDateUtc(seconds) : InvalidDateText(seconds);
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
      AppendScalar(out, element);
    }
  } else {
    AppendEscapedText(out, value.Description());
  }
}

std::string NameOf(const PlistValue& item) {
  std::string name;
  if (const StringObject* s = item.AsDictionary()->Get("_name").AsString()) s->AppendUtf8To(name);
  return name;
}

void AppendNode(std::string& out, const PlistValue& node, std::size_t depth);

// Ends what is written so far with a blank line, once.
void BlankLine(std::string& out) {
  if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
}

// The entries of a dictionary (not "_" ones) and then its items, one level deeper.
void AppendEntries(std::string& out, const DictionaryObject& dict, std::size_t depth) {
  for (const DictionaryObject::Item& entry : dict.Items()) {
    if (entry.key.starts_with("_")) continue;
    if (!IsBlock(entry.value)) {
      Indent(out, depth);
      AppendEscapedText(out, entry.key);
      out += ": ";
      AppendScalar(out, entry.value);
      out += '\n';
      continue;
    }
    BlankLine(out);
    Indent(out, depth);
    AppendEscapedText(out, entry.key);
    out += ":\n\n";
    if (const ArrayObject* array = entry.value.AsArray()) {
      for (const PlistValue& element : *array) AppendNode(out, element, depth + 1);
    } else {
      AppendEntries(out, *entry.value.AsDictionary(), depth + 1);
    }
  }
  const ArrayObject* items = dict.Get("_items").AsArray();
  if (items == nullptr) return;
  BlankLine(out);
  for (const PlistValue& item : *items) AppendNode(out, item, depth + 1);
}

void AppendNode(std::string& out, const PlistValue& node, std::size_t depth) {
  if (!node.IsExactly(PlistKind::Dictionary)) {
    Indent(out, depth);
    AppendScalar(out, node);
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
  if (array == nullptr) return;
  for (const PlistValue& section : *array) AppendNode(out, section, 0);
}

}  // namespace qv
