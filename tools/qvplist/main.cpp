// qvplist FILE...: prints each property-list file, binary or XML, as an XML property list on
// standard output. A file that cannot be read, or holds a value with no XML form, is named on
// standard error with the reason, and the exit status is 1; the other files are still printed.
// With no file, a usage line and status 2. --help and --version print the usage and the version;
// after "--" every argument is a file, so a file named like an option can still be printed.
//
// The XML is written as it is made, in bounded chunks: a small binary file of shared objects can
// stand for gigabytes of text, which must not have to fit in memory. Memory running out, in
// reading or writing, is reported like any other reason.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/plist/PlistFile.h"

namespace {

// Whether the program must stop: standard output failed, and nothing more can be printed.
bool PrintFile(const char* path, int& status) {
  // Neither the reader nor the writer throws: memory running out comes back as a reason.
  const qv::Expected<qv::PlistValue> value = qv::ReadPlistFile(path);
  const char* prefix = "";
  std::string why;
  if (value) {
    qv::Expected<void, qv::PlistWriteError> written =
        qv::WritePlistXmlTo(*value, qv::FileDescriptorSink(STDOUT_FILENO));
    if (written) return false;
    qv::PlistWriteError error = std::move(written).error();
    switch (error.failure) {
      case qv::PlistWriteFailure::kNoForm: prefix = "cannot be written as XML: "; break;
      case qv::PlistWriteFailure::kOutOfMemory: break;
      case qv::PlistWriteFailure::kSinkFailed:
        std::fprintf(stderr, "qvplist: standard output: %s\n", error.why.c_str());
        status = 1;
        return true;
    }
    why = std::move(error.why);
  } else {
    why = value.error();
  }
  std::fprintf(stderr, "qvplist: %s: %s%s\n", path, prefix, why.c_str());
  status = 1;
  return false;
}

}  // namespace

constexpr const char* kUsage =
    "usage: qvplist [--] FILE...\n"
    "Prints each property-list file, binary or XML, as an XML property list.\n"
    "Exit statuses: 0 every file printed, 1 a file could not be read or written as XML, 2 bad\n"
    "usage.\n";

int main(int argc, char** argv) {
  int first = 1;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("qvplist " QV_VERSION "\n", stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--") == 0) {
    first = 2;
  } else if (argc >= 2 && argv[1][0] == '-' && argv[1][1] != '\0') {
    std::fprintf(stderr, "qvplist: unknown option '%s'\nsee `qvplist --help`\n", argv[1]);
    return 2;
  }
  if (first >= argc) {
    std::fputs("qvplist: no file given\nsee `qvplist --help`\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    if (PrintFile(argv[i], status)) break;
  }
  return status;
}
