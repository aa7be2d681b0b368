/*
 * Turns environment variables into process-wide settings: a directory prefix for absolute paths,
 * and three reverse-DNS names with built-in defaults. The first call of an accessor reads its
 * variable and keeps the result in a function-local static, so changing the environment afterwards
 * has no effect, and concurrent first calls are settled by the language. A value that fails its
 * check is reported on standard error and replaced, so callers get a usable string and have no
 * error to handle.
 */
#include "platform/Settings.h"

#include <cstdio>
#include <cstdlib>

namespace qv {
namespace {

bool IsAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// `instead` says what is used in place of the value.
void ReportIgnored(const char* variable, std::string_view value, std::string_view why,
                   std::string_view instead) {
  // One fprintf, so the line stays whole if another thread writes to stderr too.
  std::fprintf(stderr, "%s: ignoring \"%.*s\" (%.*s); using %.*s\n", variable,
               static_cast<int>(value.size()), value.data(), static_cast<int>(why.size()),
               why.data(), static_cast<int>(instead.size()), instead.data());
}

// The identifier named by `variable`, or `fallback` when it is unset, empty or implausible.
std::string IdentifierSetting(const char* variable, std::string_view fallback,
                              std::string_view requiredSuffix = {}) {
  const char* value = std::getenv(variable);
  // An empty variable counts as unset, so it selects the default without a message.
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
  const char* value = std::getenv("QV_ROOT");
  // The empty result stands for the real root: RootedPath then returns its argument unchanged.
  if (value == nullptr || *value == '\0') return {};
  std::string_view root(value);
  if (root.front() != '/') {
    ReportIgnored("QV_ROOT", root, "not an absolute path", "the real root");
    return {};
  }
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // "/srv/qv//" becomes "/srv/qv", so a path appended with its own "/" gets a single separator.
  // "/" alone becomes empty, which again means the real root.
  return std::string(root);
}

}  // namespace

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
  // A trailing dot leaves atLabelStart set, so "org.example." fails here, as does "example" with
  // its one label; "org.example" passes with two.
  return !atLabelStart && labels >= 2;
}

const std::string& QvRoot() {
  static const std::string root = ReadQvRoot();
  return root;
}

std::string RootedPath(std::string_view absolutePath) {
  // Works on a copy of the shared root. No separator is added, so the argument has to begin with
  // "/": "/srv" and "etc" would join to "/srvetc".
  std::string path = QvRoot();
  path += absolutePath;
  return path;
}

const std::string& ManagementClientDomain() {
  static const std::string domain =
      IdentifierSetting("QV_MANAGEMENT_CLIENT_DOMAIN", "org.vorlix.varnoc");
  return domain;
}

const std::string& ManagementStatusNotification() {
  static const std::string name =
      IdentifierSetting("QV_MANAGEMENT_STATUS_NOTIFICATION",
                        "org.vorlix.management._managementStatusChangedForDomains",
                        "._managementStatusChangedForDomains");
  return name;
}

const std::string& ErrorMessageNotification() {
  static const std::string name =
      IdentifierSetting("QV_ERROR_MESSAGE_NOTIFICATION", "org.vorlix.qv.logger", ".logger");
  return name;
}

}  // namespace qv
