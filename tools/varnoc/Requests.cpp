#include "tools/varnoc/Requests.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "Common/CFUtil.h"
#include "Common/LogWriter.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "platform/values/ErrorValue.h"

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

PlistValue ErrorRecord(std::int64_t code, const std::string& description) {
  return PlistValue::Dictionary(
      {{"domain", PlistValue::String(ManagementClientDomain())},
       {"code", PlistValue::Int64(code)},
       {"userInfo",
        PlistValue::Dictionary({{NSLocalizedDescriptionKey, PlistValue::String(description)}})}});
}

PlistValue ErrorReply(std::int64_t code, const std::string& description) {
  return PlistValue::Dictionary({{"__Error__", ErrorRecord(code, description)}});
}

// The language of this process's messages, as a folder name: "de" for "de_DE.UTF-8"; "en" when
// none is set or it is not a plain language code.
std::string Language() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string language;
    for (const char* p = value; *p >= 'a' && *p <= 'z'; ++p) language += *p;
    if (language.size() >= 2 && language.size() <= 3) return language;
    break;
  }
  return "en";
}

}  // namespace

std::string InstalledPluginsFolder() { return RootedPath(QV_INSTALLED_PLUGINS_DIR); }

Labels LabelsForBundlePath(const PlistValue& locBundlePath) {
  const StringObject* text = locBundlePath.AsString();
  if (text == nullptr) return {};
  const std::string path = text->ToUtf8();
  // Judged by the text alone, before anything is opened: an absolute path in normal form (no
  // ".", "..", empty or trailing components), naming a *.bundle directly in the folder.
  const fs::path given(path);
  const bool plain = given.is_absolute() && given.lexically_normal() == given &&
                     given.has_filename() && given.extension() == ".bundle" &&
                     given.parent_path() == fs::path(InstalledPluginsFolder()) &&
                     std::none_of(path.begin(), path.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                     });
  if (!plain) {
    LogDebug("Not reading labels from %@: not a bundle in %@", path, InstalledPluginsFolder());
    return {};
  }
  const std::string labelsFile = (given / "Contents" / "Resources" / (Language() + ".lproj") /
                                  "ProfileLabels.plist").string();
  bool regular = false;
  std::string why;
  const std::optional<FileIdentity> identity = IdentityOf(labelsFile, true, &regular, &why);
  if (!identity || !regular) return {};
  // The same table object while the file is unchanged, so the items made with it can be kept.
  struct KnownLabels {
    FileIdentity identity;
    PlistValue table;
  };
  static auto* const mutex = new std::mutex;
  static auto* const known = new std::map<std::string, KnownLabels>;
  {
    std::lock_guard lock(*mutex);
    const auto found = known->find(labelsFile);
    if (found != known->end() && found->second.identity == *identity) return Labels(found->second.table);
  }
  PlistValue table = ReadPlistFile(labelsFile, &why);
  if (!table.IsExactly(PlistKind::Dictionary)) {
    LogError("Ignoring the labels file %@: %@", labelsFile,
             why.empty() ? std::string("does not hold a dictionary") : why);
    return {};
  }
  std::lock_guard lock(*mutex);
  (*known)[labelsFile] = KnownLabels{*identity, table};
  return Labels(std::move(table));
}

namespace {

// The report request's labels, or the error reply to a request that is none.
PlistValue ErrorOrLabels(const PlistValue& request, Labels* labels) {
  const DictionaryObject* dict = request.AsDictionary();
  if (dict == nullptr) return ErrorReply(kBadRequest, "The request is not a dictionary");
  // An internal request carries its command under a key of the message layer's own.
  const bool internal = CoerceBool(dict->Get("_XPCUtilInternal"));
  const PlistValue command = dict->Get(internal ? "_XPCUtilCommand" : "Command");
  const StringObject* name = command.AsString();
  if (name == nullptr || name->IsEmpty()) return ErrorReply(kBadRequest, "The request has no command");
  if (name->ToUtf8() != "VorlixReport_Profiles") {
    return ErrorReply(kUnknownCommand, "Unknown command: " + command.Description());
  }
  *labels = LabelsForBundlePath(dict->Get("LocBundlePath"));
  return {};
}

PlistValue ReportReply(const ProfilesReport& report) {
  return PlistValue::Dictionary({{"_items", report.items}, {"__Error__", ReplyErrorRecord(report.failures)}});
}

}  // namespace

PlistValue ReplyErrorRecord(const std::vector<std::string>& failures) {
  std::string failed;
  for (const std::string& failure : failures) failed += (failed.empty() ? "" : "; ") + failure;
  if (failed.empty())
    return PlistValue::Dictionary({{"domain", PlistValue::String(NSCocoaErrorDomain)},
                                   {"code", PlistValue::Int32(0)}});
  return ErrorRecord(kStoreUnreadable, failed);
}

PlistValue ReplyToRequest(const PlistValue& request, std::uint32_t peerUid) {
  Labels labels;
  if (PlistValue error = ErrorOrLabels(request, &labels)) return error;
  return ReportReply(ReadProfilesReport(peerUid, labels));
}

PreparedReply PrepareReply(const PlistValue& request, std::uint32_t peerUid) {
  PreparedReply prepared;
  Labels labels;
  prepared.reply = ErrorOrLabels(request, &labels);
  if (prepared.reply) return prepared;
  prepared.encoded = EncodedProfilesReply(peerUid, labels);
  if (!prepared.encoded.Ready()) prepared.reply = ReportReply(ReadProfilesReport(peerUid, labels));
  return prepared;
}

platform::Message ReplyEnvelope(const PlistValue& reply) {
  platform::Message envelope = platform::Message::Dictionary();
  envelope.Set(kReplyEnvelopeKey, platform::MessageFromPlist(reply));
  return envelope;
}

}  // namespace qv::varnoc
