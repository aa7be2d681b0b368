#include "platform/process/Settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv {
namespace {

bool IsAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The environment is outside input: a process started with raised privileges reads none of it
// (secure_getenv), so it cannot be pointed at another root or other services.
const char* Environment(const char* variable) noexcept { return ::secure_getenv(variable); }

// `instead` says what is used in place of the value. Bytes that are not printable ASCII are
// shown escaped, so a value cannot write control sequences to the terminal.
void ReportIgnored(const char* variable, std::string_view value, std::string_view why,
                   std::string_view instead) {
  std::string shown;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      shown.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown.append(escaped);
    }
  }
  // One fprintf, so the line stays whole if another thread writes to stderr too.
  std::fprintf(stderr, "%s: ignoring \"%s\" (%.*s); using %.*s\n", variable, shown.c_str(),
               static_cast<int>(why.size()), why.data(), static_cast<int>(instead.size()),
               instead.data());
}

// Whether an absolute path names its directory plainly: no "." or ".." component and no
// control character, so that every path placed under it stays under it.
bool IsPlainAbsolutePath(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// The identifier named by `variable`, or `fallback` when it is unset, empty or implausible.
std::string IdentifierSetting(const char* variable, std::string_view fallback,
                              std::string_view requiredSuffix = {}) {
  const char* value = Environment(variable);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  const std::string_view name(value);
  std::string why;
  if (!IsReverseDnsIdentifier(name)) {
    why = "not a reverse-DNS identifier";
  } else if (!name.ends_with(requiredSuffix)) {
    // An identifier cannot begin with ".", so the suffix always follows a label of its own.
    why = "does not end in \"" + std::string(requiredSuffix) + "\"";
  } else {
    return std::string(name);
  }
  ReportIgnored(variable, name, why, "the default " + std::string(fallback));
  return std::string(fallback);
}

std::string ReadQvRoot() {
  const char* value = Environment("QV_ROOT");
  if (value == nullptr || *value == '\0') return {};
  std::string_view root(value);
  if (root.front() != '/') {
    ReportIgnored("QV_ROOT", root, "not an absolute path", "the real root");
    return {};
  }
  if (!IsPlainAbsolutePath(root)) {
    ReportIgnored("QV_ROOT", root, "a \".\" or \"..\" component or a control character",
                  "the real root");
    return {};
  }
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

}  // namespace

// Settings are made once and never destroyed: threads may still log while the process exits.

bool IsReverseDnsIdentifier(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255) return false;
  int labels = 0;
  bool atLabelStart = true;
  for (char c : name) {
    if (c == '.') {
      if (atLabelStart) return false;  // empty label
      atLabelStart = true;
      continue;
    }
    if (atLabelStart) {
      if (!IsAsciiLetter(c) && c != '_') return false;
      atLabelStart = false;
      ++labels;
    } else if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '-') {
      return false;
    }
  }
  return !atLabelStart && labels >= 2;
}

const std::string& QvRoot() {
  static const std::string& root = *new std::string(ReadQvRoot());
  return root;
}

std::string RootedPath(std::string_view absolutePath) {
  std::string path = QvRoot();
  path += absolutePath;
  return path;
}

const std::string& ManagementClientDomain() {
  static const std::string& domain =
      *new std::string(IdentifierSetting("QV_MANAGEMENT_CLIENT_DOMAIN", "org.vorlix.varnoc"));
  return domain;
}

const std::string& ManagementStatusNotification() {
  static const std::string& name =
      *new std::string(IdentifierSetting("QV_MANAGEMENT_STATUS_NOTIFICATION",
                                         "org.vorlix.management._managementStatusChangedForDomains",
                                         "._managementStatusChangedForDomains"));
  return name;
}

const std::string& ErrorMessageNotification() {
  static const std::string& name = *new std::string(
      IdentifierSetting("QV_ERROR_MESSAGE_NOTIFICATION", "org.vorlix.qv.logger", ".logger"));
  return name;
}

}  // namespace qv
