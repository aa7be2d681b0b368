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

// A profile file's optional text entry: true with *out set (or left empty when the entry is
// missing); false, with *whyNot set, when it is there but not a string.
bool OptionalText(const DictionaryObject& dict, std::string_view key, PlistValue* out,
                  std::string* whyNot) {
  const PlistValue value = dict.Get(key);
  if (value.IsNothing()) return true;
  if (!value.IsExactly(PlistKind::String)) {
    *whyNot = std::string(key) + " is not a string";
    return false;
  }
  *out = value;
  return true;
}

bool RequiredText(const DictionaryObject& dict, std::string_view key, PlistValue* out,
                  std::string* whyNot) {
  const StringObject* text = dict.Get(key).AsString();
  if (text == nullptr || text->IsEmpty()) {
    *whyNot = std::string(key) + " is missing or not a non-empty string";
    return false;
  }
  *out = dict.Get(key);
  return true;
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
// Room a reply keeps for all but its items: the envelope, the error record (a few lines naming
// folders) and the error item of files left out.
constexpr std::uint64_t kReplyReserveBytes = 64 << 10;
constexpr std::uint64_t kReplyReserveValues = 64;

void AddCost(const PlistValue& value, std::size_t depth, ReplyCost& cost) {
  ++cost.values;
  ++cost.bytes;  // the tag
  switch (value.kind()) {
    case PlistKind::Dictionary:
      cost.depth = std::max(cost.depth, depth);
      cost.bytes += 4;
      for (const DictionaryObject::Item& item : value.AsDictionary()->Items()) {
        cost.bytes += 4 + item.key.size();
        AddCost(item.value, depth + 1, cost);
      }
      return;
    case PlistKind::Array:
      cost.depth = std::max(cost.depth, depth);
      cost.bytes += 4;
      for (const PlistValue& element : *value.AsArray()) AddCost(element, depth + 1, cost);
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

PlistValue PayloadItem(const PlistValue& payload, const Labels& labels, std::string* whyNot) {
  const DictionaryObject* dict = payload.AsDictionary();
  if (dict == nullptr) {
    *whyNot = "is not a dictionary";
    return {};
  }
  PlistValue type, identifier, name;
  if (!RequiredText(*dict, "Type", &type, whyNot) ||
      !RequiredText(*dict, "Identifier", &identifier, whyNot) ||
      !OptionalText(*dict, "DisplayName", &name, whyNot)) {
    return {};
  }
  const PlistValue settings = dict->Get("Settings");
  if (settings && !settings.IsExactly(PlistKind::Dictionary)) {
    *whyNot = "Settings is not a dictionary";
    return {};
  }
  const PlistValue item = PlistValue::MutableDictionary();
  DictionaryObject* out = item.AsMutableDictionary();
  out->Set("_name", name ? name : type);
  out->Set(labels("Type"), type);
  out->Set(labels("Identifier"), identifier);
  if (settings) {
    const PlistValue shown = Shown(settings, labels);
    for (const DictionaryObject::Item& entry : shown.AsDictionary()->Items())
      if (!out->Contains(entry.key)) out->Set(entry.key, entry.value);
  }
  return item;
}

}  // namespace

std::string Labels::operator()(std::string_view english) const {
  if (asked_ != nullptr) asked_->emplace(english);
  if (const DictionaryObject* table = table_.AsDictionary()) {
    if (const StringObject* shown = table->Get(english).AsString()) return shown->ToUtf8();
  }
  return std::string(english);
}

PlistValue ProfileItem(const PlistValue& profile, const Verification& verification,
                       ProfileScope scope, const Labels& labels, std::string* whyNot,
                       ReplyCost* cost) {
  const DictionaryObject* dict = profile.AsDictionary();
  if (dict == nullptr) {
    // A signed original that cannot be shown says why in its verification.
    *whyNot = profile.IsNothing() && !verification.error.empty() ? verification.error
                                                                 : "does not hold a dictionary";
    return {};
  }
  // Counted before anything is made: shared objects can make a small file stand for millions of
  // values, each of which the item would copy.
  if (CountPlistValues(profile, kProfileMaxValues) > kProfileMaxValues) {
    *whyNot = TooManyValues();
    return {};
  }
  PlistValue identifier, name, organization, description, signer, verificationError;
  if (!RequiredText(*dict, "Identifier", &identifier, whyNot) ||
      !RequiredText(*dict, "DisplayName", &name, whyNot) ||
      !OptionalText(*dict, "Organization", &organization, whyNot) ||
      !OptionalText(*dict, "Description", &description, whyNot) ||
      !OptionalText(*dict, "SignerSubject", &signer, whyNot) ||
      !OptionalText(*dict, "VerificationError", &verificationError, whyNot)) {
    return {};
  }
  const PlistValue installed = dict->Get("InstallDate");
  if (installed && !installed.IsExactly(PlistKind::Date)) {
    *whyNot = "InstallDate is not a date";
    return {};
  }
  const PlistValue signerExpiry = dict->Get("SignerExpiry");
  if (signerExpiry && !signerExpiry.IsExactly(PlistKind::Date)) {
    *whyNot = "SignerExpiry is not a date";
    return {};
  }
  const PlistValue state = dict->Get("VerificationState");
  static constexpr std::array<std::string_view, 3> kStates{"Verified", "Unverified", "Unsigned"};
  const StringObject* stateText = state.AsString();
  if (state && (stateText == nullptr ||
                std::find(kStates.begin(), kStates.end(), stateText->ToUtf8()) == kStates.end())) {
    *whyNot = "VerificationState is not one of Verified, Unverified, Unsigned";
    return {};
  }
  const ArrayObject* payloads = dict->Get("Payloads").AsArray();
  if (payloads == nullptr) {
    *whyNot = "Payloads is missing or not an array";
    return {};
  }

  const PlistValue items = PlistValue::MutableArray();
  for (std::size_t i = 0; i < payloads->Count(); ++i) {
    std::string why;
    PlistValue payload = PayloadItem(payloads->At(i), labels, &why);
    if (!payload) {
      *whyNot = "Payloads/" + std::to_string(i) + ": " + why;
      return {};
    }
    items.AsMutableArray()->Append(std::move(payload));
  }

  const PlistValue item = PlistValue::MutableDictionary();
  DictionaryObject* out = item.AsMutableDictionary();
  out->Set("_name", name);
  out->Set(labels("Identifier"), identifier);
  if (organization) out->Set(labels("Organization"), organization);
  if (description) out->Set(labels("Description"), description);
  if (installed) out->Set(labels("Installed"), installed);
  // The verification shown is the service's own, never what the file says of itself.
  out->Set(labels("Verification"), PlistValue::String(labels(verification.state)));
  if (!verification.signerSubject.empty())
    out->Set(labels("Signer"), PlistValue::String(verification.signerSubject));
  if (verification.signerExpiry) out->Set(labels("Signer Expires"), verification.signerExpiry);
  if (!verification.error.empty())
    out->Set(labels("Verification Error"), PlistValue::String(verification.error));
  out->Set(labels("Scope"),
           PlistValue::String(labels(scope == ProfileScope::Device ? "Device" : "User")));
  out->Set("_items", items);
  const ReplyCost itemCost = ReplyCostOf(item);
  if (itemCost.depth > kMaxItemDepth) {
    *whyNot = "nests deeper than a reply can carry (" + std::to_string(kMaxItemDepth) + " levels)";
    return {};
  }
  if (!ReplyBudget().Take(itemCost)) {
    *whyNot = "is larger than a reply can carry, its shared objects written out";
    return {};
  }
  if (cost != nullptr) *cost = itemCost;
  return item;
}

ReplyCost ReplyCostOf(const PlistValue& item) {
  ReplyCost cost;
  AddCost(item, 1, cost);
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
