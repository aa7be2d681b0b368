#include "tools/qvreport/ReportForms.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/plist/PlistFile.h"

namespace qv {
namespace {

constexpr std::string_view kErrorPrefix = "** Error ** ";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The text with each character that XML cannot carry replaced by U+FFFD; nothing when it holds
// none. In UTF-8, EF BF BE and EF BF BF are U+FFFE and U+FFFF wherever they stand.
std::optional<std::string> XmlCarried(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // bytes of text already in out
  const auto replace = [&](std::size_t at, std::size_t length) {
    if (!out) out.emplace();
    out->append(text.substr(copied, at - copied)).append(kReplacement);
    copied = at + length;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      replace(i, 1);
    } else if (c == 0xEF && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
      replace(i, 3);
      i += 2;
    }
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// Values in the forms of one format. A value that needs no other form comes back as itself, so
// a report of ordinary values is not copied.
class Forms {
 public:
  explicit Forms(DocumentFormat format) : xml_(format == DocumentFormat::Xml) {}

  PlistValue Of(const PlistValue& value) const {
    PlistValue formed = Changed(value);
    return formed ? formed : value;
  }

  // Whether every value with another form is one the writer's check refuses as it stands, so
  // that a document the check passes needs no walk to form it: in JSON the one such value is a
  // date outside years 1 to 9999 (Changed below).
  bool OnlyWhatTheWriterRefuses() const { return !xml_; }

 private:
  // The value's other form, or nothing when it needs none: the walk over a report of ordinary
  // values takes no reference to any of them.
  PlistValue Changed(const PlistValue& value) const {
    if (value.IsNothing()) return PlistValue();
    switch (value.kind()) {
      case PlistKind::Dictionary: return OfDictionary(value);
      case PlistKind::Array: return OfArray(value);
      case PlistKind::Date: {
        const double seconds = value.AsDate()->SecondsSince2001();
        return IsWritablePlistDate(seconds) ? PlistValue()
                                            : PlistValue::String(InvalidDateText(seconds));
      }
      case PlistKind::String: {
        const StringObject* text = value.AsString();
        if (!xml_ || text->IsUtf16Stored()) return PlistValue();  // UTF-16: as the writer finds it
        std::optional<std::string> carried = XmlCarried(text->Utf8View());
        return carried ? PlistValue::String(*carried) : PlistValue();
      }
      case PlistKind::Null: return xml_ ? PlistValue::String("") : PlistValue();
      case PlistKind::UUID: return xml_ ? PlistValue::String(value.Description()) : PlistValue();
      case PlistKind::URL: {
        if (!xml_) return PlistValue();
        const std::string text = value.Description();
        return PlistValue::String(XmlCarried(text).value_or(text));
      }
      default: return PlistValue();  // no form in any format: the writer names it
    }
  }

  // Each entry's form; until the first that differs from the entry itself nothing is gathered,
  // so a dictionary of ordinary values costs no allocation.
  PlistValue OfDictionary(const PlistValue& value) const {
    const DictionaryObject& dict = *value.AsDictionary();
    const std::span<const DictionaryObject::Item> items = dict.Items();
    std::vector<std::pair<std::optional<std::string>, PlistValue>> formed;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::optional<std::string> key = xml_ ? XmlCarried(items[i].key) : std::nullopt;
      PlistValue entry = Changed(items[i].value);
      if (formed.empty()) {
        if (!key && !entry) continue;
        formed.reserve(items.size());
        for (std::size_t j = 0; j < i; ++j) formed.emplace_back(std::nullopt, items[j].value);
      }
      formed.emplace_back(std::move(key), entry ? std::move(entry) : items[i].value);
    }
    if (formed.empty()) return PlistValue();
    const PlistValue out = PlistValue::MutableDictionary();
    DictionaryObject& made = *out.AsMutableDictionary();
    made.Reserve(dict.Count());
    for (std::size_t i = 0; i < formed.size(); ++i) {
      const std::string& original = items[i].key;
      // A key that would read like another once replaced keeps its own text, which the writer
      // then refuses by its path: two entries must not become one.
      const std::string& key =
          formed[i].first && !made.Contains(*formed[i].first) && !dict.Contains(*formed[i].first)
              ? *formed[i].first
              : original;
      made.Set(key, std::move(formed[i].second));
    }
    return out;
  }

  PlistValue OfArray(const PlistValue& value) const {
    const ArrayObject& array = *value.AsArray();
    std::vector<PlistValue> formed;
    for (std::size_t i = 0; i < array.Count(); ++i) {
      PlistValue element = Changed(array.At(i));
      if (formed.empty()) {
        if (!element) continue;
        formed.reserve(array.Count());
        for (std::size_t j = 0; j < i; ++j) formed.push_back(array.At(j));
      }
      formed.push_back(element ? std::move(element) : array.At(i));
    }
    return formed.empty() ? PlistValue() : PlistValue::Array(std::move(formed));
  }

  bool xml_;
};

// Whether the value can be written; why not, with its key path below the value, when it cannot.
Expected<void> Writes(const PlistValue& value, DocumentFormat format) {
  std::string scratch;
  return format == DocumentFormat::Xml ? WritePlistXml(value, scratch)
                                       : WritePlistJson(value, scratch);
}

Expected<void, PlistWriteError> WriteTo(const PlistValue& value, DocumentFormat format,
                                        const PlistTextSink& sink) {
  return format == DocumentFormat::Xml ? WritePlistXmlTo(value, sink)
                                       : WritePlistJsonTo(value, sink);
}

// "<place>/<path below it>: <why>", from the writer's reason for a value at `place`.
std::string Placed(const std::string& place, const std::string& why) {
  return why.starts_with("/") ? place + why : place + ": " + why;
}

// The section with each item that cannot be written replaced by an error item; and when an entry
// of the section itself cannot be written, the section as its name, its items and one error item.
PlistValue RepairedSection(const PlistValue& section, std::size_t index, DocumentFormat format,
                           std::vector<std::string>& replaced) {
  const char* formatName = format == DocumentFormat::Xml ? "XML" : "JSON";
  const std::string place = "/" + std::to_string(index);
  const DictionaryObject* dict = section.AsDictionary();
  std::vector<PlistValue> items;
  if (const ArrayObject* given = dict != nullptr ? dict->Get("_items").AsArray() : nullptr) {
    for (std::size_t i = 0; i < given->Count(); ++i) {
      const PlistValue& item = given->At(i);
      const Expected<void> written = Writes(item, format);
      if (written) {
        items.push_back(item);
        continue;
      }
      const std::string itemPlace = place + "/_items/" + std::to_string(i);
      const std::string why = Placed(itemPlace, written.error());
      replaced.push_back("the item " + itemPlace + " cannot be written as " + formatName +
                         ", shown as an error item: " + why);
      items.push_back(
          ErrorItem(std::string("This item cannot be written as ") + formatName + ": " + why));
    }
  }
  const PlistValue repaired = PlistValue::MutableDictionary();
  if (dict != nullptr) {
    for (const DictionaryObject::Item& entry : dict->Items())
      if (entry.key != "_items") repaired.AsMutableDictionary()->Set(entry.key, entry.value);
  }
  repaired.AsMutableDictionary()->Set("_items", PlistValue::Array(std::vector<PlistValue>(items)));
  const Expected<void> written = Writes(repaired, format);
  if (written) return repaired;

  const PlistValue name = dict != nullptr ? dict->Get("_name") : PlistValue();
  const std::string why = Placed(place, written.error());
  replaced.push_back("the section " + place + " cannot be written as " + formatName +
                     ", shown by its items and an error item: " + why);
  items.push_back(
      ErrorItem(std::string("This section cannot be written as ") + formatName + ": " + why));
  const PlistValue bare = PlistValue::MutableDictionary();
  if (name && Writes(name, format)) bare.AsMutableDictionary()->Set("_name", name);
  bare.AsMutableDictionary()->Set("_items", PlistValue::Array(std::move(items)));
  return bare;
}

}  // namespace

std::string InvalidDateText(double secondsSince2001) {
  std::string text = "invalid date: ";
  if (std::isnan(secondsSince2001)) {
    text += "nan";  // one spelling, whatever the sign bit
  } else {
    char number[32];
    const auto written = std::to_chars(number, number + sizeof number, secondsSince2001);
    text.append(number, written.ptr);
  }
  return text + " seconds from 2001-01-01T00:00:00Z";
}

Expected<void, PlistWriteError> WriteReportDocument(const PlistValue& sections,
                                                    DocumentFormat format,
                                                    const PlistTextSink& sink,
                                                    std::vector<std::string>& replaced) {
  const Forms forms(format);
  if (forms.OnlyWhatTheWriterRefuses()) {
    Expected<void, PlistWriteError> result = WriteTo(sections, format, sink);
    if (result || result.error().failure != PlistWriteFailure::kNoForm) return result;
  }
  const PlistValue formed = forms.Of(sections);
  Expected<void, PlistWriteError> result = WriteTo(formed, format, sink);
  const ArrayObject* list = formed.AsArray();
  if (result || result.error().failure != PlistWriteFailure::kNoForm || list == nullptr) {
    return result;
  }
  std::vector<PlistValue> repaired;
  repaired.reserve(list->Count());
  for (std::size_t i = 0; i < list->Count(); ++i)
    repaired.push_back(RepairedSection(list->At(i), i, format, replaced));
  return WriteTo(PlistValue::Array(std::move(repaired)), format, sink);
}

PlistValue ErrorItem(const std::string& text) {
  return PlistValue::Dictionary({{"_name", PlistValue::String(std::string(kErrorPrefix) + text)}});
}

bool HoldsErrorItem(const PlistValue& section) {
  const DictionaryObject* dict = section.AsDictionary();
  const ArrayObject* items = dict != nullptr ? dict->Get("_items").AsArray() : nullptr;
  if (items == nullptr) return false;
  for (const PlistValue& item : *items) {
    const DictionaryObject* entries = item.AsDictionary();
    const StringObject* name = entries != nullptr ? entries->Get("_name").AsString() : nullptr;
    if (name != nullptr && name->ToUtf8().starts_with(kErrorPrefix)) return true;
  }
  return false;
}

}  // namespace qv
