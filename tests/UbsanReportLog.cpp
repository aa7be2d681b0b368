// Linked into every program of a build with both AddressSanitizer and UndefinedBehaviorSanitizer.
// There UndefinedBehaviorSanitizer's runtime writes its reports to standard error whatever
// UBSAN_OPTIONS's log_path says (it sets the path in AddressSanitizer's copy of the runtime
// common to both, and writes with its own), where a program whose output no one reads hides
// them. This hook, which the runtime calls for each report, also writes it to
// "<log_path>.<pid>", as the other sanitizers do, so that scripts/test finds it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void __ubsan_get_current_report_data(const char** kind, const char** message,
                                                const char** file, unsigned* line, unsigned* column,
                                                char** address);

extern "C" void __ubsan_on_report() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  const char* path = options != nullptr ? std::strstr(options, "log_path=") : nullptr;
  if (path == nullptr) return;
  path += std::strlen("log_path=");
  const char *kind = "", *message = "", *file = "";
  unsigned line = 0, column = 0;
  char* address = nullptr;
  __ubsan_get_current_report_data(&kind, &message, &file, &line, &column, &address);
  char name[4096];
  std::snprintf(name, sizeof name, "%.*s.%d", static_cast<int>(std::strcspn(path, ":")), path,
                static_cast<int>(::getpid()));
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[4096];
  const int n = std::snprintf(text, sizeof text, "%s:%u:%u: runtime error: %s (%s)\n", file, line,
                              column, message, kind);
  if (n > 0) {
    [[maybe_unused]] const ssize_t written =
        ::write(fd, text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
  }
  ::close(fd);
}
