#include "tools/varnoc/ProfileItem.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "platform/messaging/WireFormat.h"
#include "platform/plist/PlistFile.h"
#include "tools/varnoc/StoreLimits.h"
#include "tools/varnoc/Verification.h"

namespace qv::varnoc {
namespace {

// A profile file's optional text entry: the string, or nothing when the entry is missing; why
// not when it is there but not a string.
Expected<PlistValue> OptionalText(const DictionaryObject& dict, std::string_view key) {
  PlistValue value = dict.Get(key);
  if (value && !value.IsExactly(PlistKind::String))
    return Unexpected(std::string(key) + " is not a string");
  return value;
}

Expected<PlistValue> RequiredText(const DictionaryObject& dict, std::string_view key) {
  const StringObject* text = dict.Get(key).AsString();
  if (text == nullptr || text->IsEmpty())
    return Unexpected(std::string(key) + " is missing or not a non-empty string");
  return dict.Get(key);
}

// The words of a setting's name, lower-cased: split at anything but a letter or digit, where a
// lower-case letter or digit meets an upper-case one ("preSharedKey"), and before the last
// capital of a run that goes on in lower case ("APIKey" is "api", "key").
std::vector<std::string> NameWords(std::string_view key) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!upper(c) && !lower(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    const bool next = i + 1 < key.size() && key[i + 1] >= 'a' && key[i + 1] <= 'z';
    if (!word.empty() && upper(c) && (lower(key[i - 1]) || (upper(key[i - 1]) && next))) {
      words.push_back(std::move(word));
      word.clear();
    }
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Whether bytes are a PKCS#12 file (DER or BER): a SEQUENCE holding the version 3 and a
// ContentInfo of PKCS#7 data or signed data. Such a file carries a private key, whatever the
// setting beside it says its format is.
bool IsPkcs12(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  const auto header = [&](std::uint8_t tag) {
    if (at + 2 > bytes.size() || bytes[at] != tag) return false;
    const std::uint8_t length = bytes[at + 1];
    at += 2;
    if (length > 0x80) at += length - 0x80u;  // long form; 0x80 itself is BER's indefinite length
    return at <= bytes.size();
  };
  static constexpr std::array<std::uint8_t, 3> kVersion3{0x02, 0x01, 0x03};
  static constexpr std::array<std::uint8_t, 10> kPkcs7{0x06, 0x09, 0x2A, 0x86, 0x48,
                                                       0x86, 0xF7, 0x0D, 0x01, 0x07};
  if (!header(0x30) || bytes.size() - at < kVersion3.size() ||
      !std::equal(kVersion3.begin(), kVersion3.end(), bytes.begin() + at))
    return false;
  at += kVersion3.size();
  if (!header(0x30) || bytes.size() - at < kPkcs7.size() + 1 ||
      !std::equal(kPkcs7.begin(), kPkcs7.end(), bytes.begin() + at))
    return false;
  const std::uint8_t kind = bytes[at + kPkcs7.size()];
  return kind == 0x01 || kind == 0x02;
}

// Whether a setting is a secret, to be shown as "(hidden)" (docs/profile-store.md has the table):
// its name holds one of kParts, has "pin" as a word or ends in the word "key"; or its value is a
// PKCS#12 file.
bool IsSecret(std::string_view key, const PlistValue& value) {
  if (const DataObject* data = value.AsData(); data != nullptr && IsPkcs12(data->Bytes()))
    return true;
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 10> kParts{
      "password",    "passphrase", "passwd", "secret", "privatekey",
      "private_key", "pkcs12",     "psk",    "token",  "credential"};
  if (std::any_of(kParts.begin(), kParts.end(),
                  [&](std::string_view part) { return lower.find(part) != std::string::npos; }))
    return true;
  const std::vector<std::string> words = NameWords(key);
  return (!words.empty() && words.back() == "key") ||
         std::find(words.begin(), words.end(), "pin") != words.end();
}

// The settings as shown: secrets hidden however deep they sit.
PlistValue Shown(const PlistValue& value, const Labels& labels) {
  if (const DictionaryObject* dict = value.AsDictionary()) {
    const PlistValue shown = PlistValue::MutableDictionary();
    for (const DictionaryObject::Item& entry : dict->Items()) {
      shown.AsMutableDictionary()->Set(entry.key, IsSecret(entry.key, entry.value)
                                                      ? PlistValue::String(labels("(hidden)"))
                                                      : Shown(entry.value, labels));
    }
    return shown;
  }
  if (const ArrayObject* array = value.AsArray()) {
    std::vector<PlistValue> elements;
    elements.reserve(array->Count());
    for (const PlistValue& element : *array) elements.push_back(Shown(element, labels));
    return PlistValue::MutableArray(std::move(elements));
  }
  return value;
}

std::string TooManyValues() {
  return "holds more than " + std::to_string(kProfileMaxValues) +
         " values, shared objects counted at every place";
}

constexpr std::size_t kMaxItemDepth = platform::wire::kMaxDepth - kReplyEntryDepth;
// Within an item (itself depth 1, its "_items" 2): a payload's item, and its settings' values.
constexpr std::size_t kPayloadDepth = 3;
// Room a reply keeps for all but its items: the envelope, the error record (a few lines naming
// folders) and the error item of files left out.
constexpr std::uint64_t kReplyReserveBytes = 64 << 10;
constexpr std::uint64_t kReplyReserveValues = 64;

void AddCost(const PlistValue& value, std::size_t depth, const PlistValue* hidden, ReplyCost& cost);

// What the entry `key` of a dictionary takes beside its value, and its value; with `hidden`, the
// value as Shown makes it (a secret as that text), not made.
void AddEntryCost(std::string_view key, const PlistValue& value, std::size_t depth,
                  const PlistValue* hidden, ReplyCost& cost) {
  cost.bytes += 4 + key.size();
  AddCost(hidden != nullptr && IsSecret(key, value) ? *hidden : value, depth, hidden, cost);
}

void AddCost(const PlistValue& value, std::size_t depth, const PlistValue* hidden,
             ReplyCost& cost) {
  ++cost.values;
  ++cost.bytes;  // the tag
  switch (value.kind()) {
    case PlistKind::Dictionary:
      cost.depth = std::max(cost.depth, depth);
      cost.bytes += 4;
      for (const DictionaryObject::Item& item : value.AsDictionary()->Items())
        AddEntryCost(item.key, item.value, depth + 1, hidden, cost);
      return;
    case PlistKind::Array:
      cost.depth = std::max(cost.depth, depth);
      cost.bytes += 4;
      for (const PlistValue& element : *value.AsArray()) AddCost(element, depth + 1, hidden, cost);
      return;
    case PlistKind::String:
      cost.bytes += 4 + (value.AsString()->IsUtf16Stored() ? value.AsString()->MaxUtf8Size()
                                                           : value.AsString()->Utf8View().size());
      return;
    case PlistKind::Data: cost.bytes += 4 + value.AsData()->Bytes().size(); return;
    case PlistKind::URL: cost.bytes += 4 + value.AsUrl()->Text().size(); return;
    default:
      cost.bytes += 16;  // numbers, dates, UUIDs; booleans and null take less
      return;
  }
}

// A profile's fields as the format has them, checked; nothing is made of them yet.
struct PayloadFields {
  PlistValue type, identifier, name, settings;
};
struct ProfileFields {
  PlistValue identifier, name, organization, description, installed;
  std::vector<PayloadFields> payloads;
};

Expected<PayloadFields> CheckPayload(const PlistValue& payload) {
  const DictionaryObject* dict = payload.AsDictionary();
  if (dict == nullptr) return Unexpected("is not a dictionary");
  PayloadFields fields;
  for (const auto& [key, out] :
       {std::pair{"Type", &fields.type}, {"Identifier", &fields.identifier}}) {
    Expected<PlistValue> text = RequiredText(*dict, key);
    if (!text) return Unexpected(std::move(text).error());
    *out = *text;
  }
  Expected<PlistValue> name = OptionalText(*dict, "DisplayName");
  if (!name) return Unexpected(std::move(name).error());
  fields.name = *name;
  fields.settings = dict->Get("Settings");
  if (fields.settings && !fields.settings.IsExactly(PlistKind::Dictionary))
    return Unexpected("Settings is not a dictionary");
  return fields;
}

// The file format (docs/profile-store.md), checked before anything is made of a profile.
Expected<ProfileFields> CheckFields(const PlistValue& profile, const Verification& verification) {
  const DictionaryObject* dict = profile.AsDictionary();
  if (dict == nullptr) {
    // A signed original that cannot be shown says why in its verification.
    return Unexpected(profile.IsNothing() && !verification.error.empty()
                          ? verification.error
                          : std::string("does not hold a dictionary"));
  }
  // Counted before anything is made: shared objects can make a small file stand for millions of
  // values, each of which the item would copy.
  if (CountPlistValues(profile, kProfileMaxValues) > kProfileMaxValues)
    return Unexpected(TooManyValues());
  ProfileFields fields;
  // The file's own signer entries are never shown, but their kinds are part of the format.
  PlistValue signer, verificationError;
  const std::pair<const char*, PlistValue*> texts[] = {{"Identifier", &fields.identifier},
                                                       {"DisplayName", &fields.name},
                                                       {"Organization", &fields.organization},
                                                       {"Description", &fields.description},
                                                       {"SignerSubject", &signer},
                                                       {"VerificationError", &verificationError}};
  for (const auto& [key, out] : texts) {
    const bool required = out == &fields.identifier || out == &fields.name;
    Expected<PlistValue> text = required ? RequiredText(*dict, key) : OptionalText(*dict, key);
    if (!text) return Unexpected(std::move(text).error());
    *out = *text;
  }
  fields.installed = dict->Get("InstallDate");
  if (fields.installed && !fields.installed.IsExactly(PlistKind::Date))
    return Unexpected("InstallDate is not a date");
  const PlistValue signerExpiry = dict->Get("SignerExpiry");
  if (signerExpiry && !signerExpiry.IsExactly(PlistKind::Date))
    return Unexpected("SignerExpiry is not a date");
  const PlistValue state = dict->Get("VerificationState");
  static constexpr std::array<std::string_view, 3> kStates{"Verified", "Unverified", "Unsigned"};
  const StringObject* stateText = state.AsString();
  if (state && (stateText == nullptr ||
                std::find(kStates.begin(), kStates.end(), stateText->ToUtf8()) == kStates.end()))
    return Unexpected("VerificationState is not one of Verified, Unverified, Unsigned");
  const ArrayObject* payloads = dict->Get("Payloads").AsArray();
  if (payloads == nullptr) return Unexpected("Payloads is missing or not an array");
  fields.payloads.reserve(payloads->Count());
  for (std::size_t i = 0; i < payloads->Count(); ++i) {
    Expected<PayloadFields> payload = CheckPayload(payloads->At(i));
    if (!payload) return Unexpected("Payloads/" + std::to_string(i) + ": " + payload.error());
    fields.payloads.push_back(std::move(*payload));
  }
  return fields;
}

// A payload's item before its settings go in: its name, type and identifier.
PlistValue PayloadHead(const PayloadFields& payload, const Labels& labels) {
  const PlistValue item = PlistValue::MutableDictionary();
  DictionaryObject* out = item.AsMutableDictionary();
  out->Set("_name", payload.name ? payload.name : payload.type);
  out->Set(labels("Type"), payload.type);
  out->Set(labels("Identifier"), payload.identifier);
  return item;
}

// The settings entries a payload's item shows: those whose names its head does not already use.
template <class Each>
void ForEachSetting(const PayloadFields& payload, const PlistValue& head, Each&& each) {
  if (!payload.settings) return;
  for (const DictionaryObject::Item& entry : payload.settings.AsDictionary()->Items())
    if (!head.AsDictionary()->Contains(entry.key)) each(entry);
}

// The profile's item with `items` as its payloads' items.
PlistValue ItemWith(const ProfileFields& fields, const Verification& verification,
                    ProfileScope scope, const Labels& labels, PlistValue items) {
  const PlistValue item = PlistValue::MutableDictionary();
  DictionaryObject* out = item.AsMutableDictionary();
  out->Set("_name", fields.name);
  out->Set(labels("Identifier"), fields.identifier);
  if (fields.organization) out->Set(labels("Organization"), fields.organization);
  if (fields.description) out->Set(labels("Description"), fields.description);
  if (fields.installed) out->Set(labels("Installed"), fields.installed);
  // The verification shown is the service's own, never what the file says of itself.
  out->Set(labels("Verification"), PlistValue::String(labels(verification.state)));
  if (!verification.signerSubject.empty())
    out->Set(labels("Signer"), PlistValue::String(verification.signerSubject));
  if (verification.signerExpiry) out->Set(labels("Signer Expires"), verification.signerExpiry);
  if (!verification.error.empty())
    out->Set(labels("Verification Error"), PlistValue::String(verification.error));
  out->Set(labels("Scope"),
           PlistValue::String(labels(scope == ProfileScope::Device ? "Device" : "User")));
  out->Set("_items", std::move(items));
  return item;
}

// Whether an item of that cost fits a reply, with the reason when not.
Expected<void> FitsAReply(const ReplyCost& cost) {
  if (cost.depth > kMaxItemDepth)
    return Unexpected("nests deeper than a reply can carry (" + std::to_string(kMaxItemDepth) +
                      " levels)");
  if (!ReplyBudget().Take(cost))
    return Unexpected("is larger than a reply can carry, its shared objects written out");
  return {};
}

}  // namespace

std::string Labels::operator()(std::string_view english) const {
  if (asked_ != nullptr) asked_->emplace(english);
  if (const DictionaryObject* table = table_.AsDictionary()) {
    if (const StringObject* shown = table->Get(english).AsString()) return shown->ToUtf8();
  }
  return std::string(english);
}

Expected<ReportItem> ProfileItem(const PlistValue& profile, const Verification& verification,
                                 ProfileScope scope, const Labels& labels) {
  Expected<ProfileFields> fields = CheckFields(profile, verification);
  if (!fields) return Unexpected(std::move(fields).error());
  const PlistValue items = PlistValue::MutableArray();
  for (const PayloadFields& payload : fields->payloads) {
    const PlistValue item = PayloadHead(payload, labels);
    ForEachSetting(payload, item, [&](const DictionaryObject::Item& entry) {
      item.AsMutableDictionary()->Set(entry.key, IsSecret(entry.key, entry.value)
                                                     ? PlistValue::String(labels("(hidden)"))
                                                     : Shown(entry.value, labels));
    });
    items.AsMutableArray()->Append(item);
  }
  const PlistValue item = ItemWith(*fields, verification, scope, labels, items);
  const ReplyCost cost = ReplyCostOf(item);
  if (Expected<void> fits = FitsAReply(cost); !fits) return Unexpected(std::move(fits).error());
  return ReportItem{item, cost};
}

Expected<ReplyCost> CheckProfileItem(const PlistValue& profile, const Verification& verification,
                                     ProfileScope scope, const Labels& labels) {
  Expected<ProfileFields> fields = CheckFields(profile, verification);
  if (!fields) return Unexpected(std::move(fields).error());
  // The item with its payloads' items left out, and each of those as the heads and settings that
  // make it, the settings not copied nor their secrets hidden.
  ReplyCost cost =
      ReplyCostOf(ItemWith(*fields, verification, scope, labels, PlistValue::Array({})));
  const PlistValue hidden = PlistValue::String(labels("(hidden)"));
  for (const PayloadFields& payload : fields->payloads) {
    const PlistValue head = PayloadHead(payload, labels);
    AddCost(head, kPayloadDepth, nullptr, cost);
    ForEachSetting(payload, head, [&](const DictionaryObject::Item& entry) {
      AddEntryCost(entry.key, entry.value, kPayloadDepth + 1, &hidden, cost);
    });
  }
  if (Expected<void> fits = FitsAReply(cost); !fits) return Unexpected(std::move(fits).error());
  return cost;
}

ReplyCost ReplyCostOf(const PlistValue& item) {
  ReplyCost cost;
  AddCost(item, 1, nullptr, cost);
  return cost;
}

ReplyBudget::ReplyBudget()
    : values_(platform::wire::kMaxValues - kReplyReserveValues),
      bytes_(platform::wire::kMaxBodySize - kReplyReserveBytes) {}

bool ReplyBudget::Take(const ReplyCost& cost) {
  if (leftOut_ == 0 && cost.values <= values_ && cost.bytes <= bytes_) {
    values_ -= cost.values;
    bytes_ -= cost.bytes;
    return true;
  }
  ++leftOut_;
  return false;
}

}  // namespace qv::varnoc
