#include "tools/varnoc/Requests.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "Common/CFUtil.h"
#include "Common/LogWriter.h"
#include "Common/XPCUtil.h"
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

PlistValue ErrorReply(std::int64_t code, const std::string& description) {
  return PlistValue::Dictionary({{kReplyErrorKey, ErrorRecord(code, description)}});
}

std::string InstalledPluginsFolder() { return RootedPath(QV_INSTALLED_PLUGINS_DIR); }

Labels LabelsForBundlePath(const PlistValue& locBundlePath) {
  const StringObject* text = locBundlePath.AsString();
  if (text == nullptr) return {};
  const std::string path = text->ToUtf8();
  // Judged by the text alone, before anything is opened: an absolute path in normal form (no
  // ".", "..", empty or trailing components), naming a *.bundle directly in the folder.
  const fs::path given(path);
  const bool plain =
      given.is_absolute() && given.lexically_normal() == given && given.has_filename() &&
      given.extension() == ".bundle" && given.parent_path() == fs::path(InstalledPluginsFolder()) &&
      std::none_of(path.begin(), path.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (!plain) {
    LogDebug("Not reading labels from %@: not a bundle in %@", path, InstalledPluginsFolder());
    return {};
  }
  const std::string labelsFile =
      (given / "Contents" / "Resources" / (Language() + ".lproj") / "ProfileLabels.plist").string();
  std::string why;
  const Expected<FileIdentity> identity = IdentityOfRegularFile(labelsFile);
  if (!identity) return {};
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
    if (found != known->end() && found->second.identity == *identity)
      return Labels(found->second.table);
  }
  Expected<PlistValue> read = ReadPlistFile(labelsFile);
  if (!read) why = read.error();
  PlistValue table = std::move(read).value_or(PlistValue());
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

PlistValue ReportReply(const ProfilesReport& report) {
  return PlistValue::Dictionary(
      {{"_items", report.items}, {kReplyErrorKey, ReplyErrorRecord(report.failures)}});
}

PlistValue ProfilesReply(const DictionaryObject& request, std::uint32_t peerUid) {
  return ReportReply(
      ReadProfilesReport(peerUid, LabelsForBundlePath(request.Get(kLocBundlePathKey))));
}

// The report from the kept encoded items where there are some, else made afresh.
PreparedReply PrepareProfilesReply(const DictionaryObject& request, std::uint32_t peerUid) {
  const Labels labels = LabelsForBundlePath(request.Get(kLocBundlePathKey));
  PreparedReply prepared;
  prepared.encoded = EncodedProfilesReply(peerUid, labels);
  if (!prepared.encoded.Ready()) prepared.reply = ReportReply(ReadProfilesReport(peerUid, labels));
  return prepared;
}

// The commands varnoc serves, by the name a request gives: the reply dictionary, and the same
// reply ready to send.
struct Command {
  std::string_view name;
  PlistValue (*reply)(const DictionaryObject& request, std::uint32_t peerUid);
  PreparedReply (*prepare)(const DictionaryObject& request, std::uint32_t peerUid);
};
constexpr Command kCommands[] = {
    {"VorlixReport_Profiles", ProfilesReply, PrepareProfilesReply},
};

// The command a request names, or nothing with *error set to the reply to a request that names
// none that varnoc serves.
const Command* FindCommand(const PlistValue& request, PlistValue* error) {
  if (request.AsDictionary() == nullptr) {
    *error = ErrorReply(kBadRequest, "The request is not a dictionary");
    return nullptr;
  }
  const PlistValue command = RequestCommand(request);
  const StringObject* name = command.AsString();
  if (name == nullptr || name->IsEmpty()) {
    *error = ErrorReply(kBadRequest, "The request has no command");
    return nullptr;
  }
  const std::string text = name->ToUtf8();
  for (const Command& known : kCommands)
    if (known.name == text) return &known;
  *error = ErrorReply(kUnknownCommand, "Unknown command: " + command.Description());
  return nullptr;
}

}  // namespace

PlistValue ReplyErrorRecord(const std::vector<std::string>& failures) {
  std::string failed;
  for (const std::string& failure : failures) failed += (failed.empty() ? "" : "; ") + failure;
  if (failed.empty())
    return PlistValue::Dictionary(
        {{"domain", PlistValue::String(NSCocoaErrorDomain)}, {"code", PlistValue::Int32(0)}});
  return ErrorRecord(kStoreUnreadable, failed);
}

PlistValue ReplyToRequest(const PlistValue& request, std::uint32_t peerUid) {
  PlistValue error;
  const Command* command = FindCommand(request, &error);
  return command != nullptr ? command->reply(*request.AsDictionary(), peerUid) : error;
}

PreparedReply PrepareReply(const PlistValue& request, std::uint32_t peerUid) {
  PlistValue error;
  const Command* command = FindCommand(request, &error);
  if (command == nullptr) return PreparedReply{error, {}};
  return command->prepare(*request.AsDictionary(), peerUid);
}

platform::Message ReplyEnvelope(const PlistValue& reply) {
  platform::Message envelope = platform::Message::Dictionary();
  envelope.Set(kXPCUtilReplyKey, platform::MessageFromPlist(reply));
  return envelope;
}

}  // namespace qv::varnoc
