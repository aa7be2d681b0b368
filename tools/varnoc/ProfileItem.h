#pragma once
// The report item of one profile: what the host shows of it, in the host's report format, with
// its secrets hidden, and what that item takes of a reply.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/values/Expected.h"
#include "platform/values/PlistValue.h"

namespace qv::varnoc {

// Shown texts: the report's field names and fixed values, by their English text. A label that is
// not in the dictionary (or nothing given) reads as its English text.
class Labels {
 public:
  Labels() = default;
  // `table` maps English texts to shown ones; entries that are not strings are ignored.
  explicit Labels(PlistValue table) : table_(std::move(table)) {}
  // The same, noting in *asked every English text looked up (for tests of the label files).
  Labels(PlistValue table, std::set<std::string>* asked)
      : table_(std::move(table)), asked_(asked) {}
  std::string operator()(std::string_view english) const;
  // The table itself: two Labels built from the same object give the same texts.
  const PlistValue& Table() const noexcept { return table_; }

 private:
  PlistValue table_;
  std::set<std::string>* asked_ = nullptr;
};

enum class ProfileScope { Device, User };

struct Verification;  // Verification.h

// Where report items sit in a reply: the envelope is depth 1, the reply dictionary 2, its entries
// ("_items" and the error record) 3, and the items 4.
inline constexpr std::size_t kReplyEntryDepth = 3;
inline constexpr std::size_t kItemDepth = kReplyEntryDepth + 1;

// What an item takes of a reply frame (platform/messaging/WireFormat.h): its values, the bytes
// that encode it, and how deep its containers nest, the item itself being 1.
struct ReplyCost {
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
  std::size_t depth = 0;
};
ReplyCost ReplyCostOf(const PlistValue& item);

// The report item of one profile file's dictionary:
//   "_name"         the profile's DisplayName
//   "Identifier", "Organization", "Description", "Installed", "Verification", "Signer",
//   "Signer Expires", "Verification Error", "Scope" (each optional one only when in the file)
//   "_items"        one item per payload: "_name" (its DisplayName, else its Type), "Type",
//                   "Identifier", then its settings
// Settings that are secrets (by name: password, token, a pin, a name ending in the word key, ...;
// or a PKCS#12 file as value; docs/profile-store.md has the table) are shown as "(hidden)", at
// any depth: device profiles are served to every user. A profile that breaks the file format
// has none, and why not (e.g. "Payloads/1: Type is missing or not a non-empty string"); so also
// one of more than kProfileMaxValues values (StoreLimits.h), before anything is made of it, and
// one whose item no reply could carry (too deep, or too large once shared objects are written
// out in full). The verification fields come from `verification`, never from the file's own
// entries (whose kinds are still checked as part of the format).
struct ReportItem {
  PlistValue item;
  ReplyCost cost;  // what it takes of a reply
};
Expected<ReportItem> ProfileItem(const PlistValue& profile, const Verification& verification,
                                 ProfileScope scope, const Labels& labels);

// Checks a profile as ProfileItem does, refusing what it refuses with the same reasons, without
// making the item: the file format, the value limit, and whether the item would fit a reply
// (worked out from the profile's fields and settings as they are, none copied). Gives what the
// item would take of a reply.
Expected<ReplyCost> CheckProfileItem(const PlistValue& profile, const Verification& verification,
                                     ProfileScope scope, const Labels& labels);

// What is left of one reply for report items, and how many profile files did not fit. Once an
// item does not fit, nothing more is taken: the report is the profiles in order up to there.
class ReplyBudget {
 public:
  // A whole reply frame, less room for the envelope, the error record and one error item.
  ReplyBudget();
  // Takes the cost when it fits; otherwise counts one file left out.
  bool Take(const ReplyCost& cost);
  void LeaveOut() { ++leftOut_; }
  bool Exhausted() const noexcept { return leftOut_ > 0; }
  std::size_t LeftOut() const noexcept { return leftOut_; }
  bool operator==(const ReplyBudget&) const = default;

 private:
  std::uint64_t values_;
  std::uint64_t bytes_;
  std::size_t leftOut_ = 0;
};

}  // namespace qv::varnoc
