#pragma once
// What varnoc answers: one reply dictionary per request dictionary (the reply travels under
// "XPCUtilReply" in the reply message; docs/profile-store.md lists the commands).
//
//   "VorlixReport_Profiles"   "_items": the profiles report for the asking user (device profiles,
//                             then the user's own), and "__Error__": a success record (domain
//                             NSCocoaErrorDomain, code 0), which clients do not report; or, when
//                             a folder of the store could not be read, domain
//                             ManagementClientDomain(), code 3, and a description naming what
//                             failed, beside the items that could be read
//   anything else             "__Error__": domain ManagementClientDomain(), code 1 (unknown
//                             command) or 2 (a request with no command), and a user info whose
//                             NSLocalizedDescription says what was wrong
//
// The asking user is the connection's peer, never a field of the request. "LocBundlePath" names
// the requesting reporter's bundle; its labels (Contents/Resources/<language>.lproj/
// ProfileLabels.plist) are used only when the bundle lies directly inside the installed plug-ins
// folder (written plainly, no control characters: a NUL would end the path early), so no caller
// can make varnoc open a file of the caller's choosing.

#include <cstdint>
#include <string>

#include "platform/messaging/Message.h"
#include "platform/values/PlistValue.h"
#include "tools/varnoc/ProfilesReport.h"

namespace qv::varnoc {

inline constexpr std::int64_t kUnknownCommand = 1;
inline constexpr std::int64_t kBadRequest = 2;
inline constexpr std::int64_t kStoreUnreadable = 3;
inline constexpr std::int64_t kReplyNotSent = 3;

// A reply dictionary holding only an error record: domain ManagementClientDomain(), `code`, and a
// user info whose NSLocalizedDescription is `description`. Every error reply varnoc sends is made
// here.
PlistValue ErrorReply(std::int64_t code, const std::string& description);

// The installed plug-ins folder, under QV_ROOT.
std::string InstalledPluginsFolder();

// The labels of the bundle a request names, or none (English) when the path is not a bundle
// directly inside the installed plug-ins folder, or the bundle has no labels for the language of
// this process's locale (LC_ALL, LC_MESSAGES, LANG; English otherwise).
Labels LabelsForBundlePath(const PlistValue& locBundlePath);

// The reply dictionary to `request`, from the peer with user id `peerUid`. Never fails: a bad
// request gets an error reply.
PlistValue ReplyToRequest(const PlistValue& request, std::uint32_t peerUid);

// The same reply, ready to send: a report's encoded (`encoded` ready, its frame's body the bytes
// ReplyEnvelope(ReplyToRequest(...)) encodes to), anything else as `reply`.
struct PreparedReply {
  PlistValue reply;
  EncodedReply encoded;
};
PreparedReply PrepareReply(const PlistValue& request, std::uint32_t peerUid);

// The message a reply dictionary travels in.
platform::Message ReplyEnvelope(const PlistValue& reply);

}  // namespace qv::varnoc
