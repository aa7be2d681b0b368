// qvplist FILE...: prints each property-list file, binary or XML, as an XML property list on
// standard output. A file that cannot be read, or holds a value with no XML form, is named on
// standard error with the reason, and the exit status is 1; the other files are still printed.
// With no file, a usage line and status 2.
//
// The XML is written as it is made, in bounded chunks: a small binary file of shared objects can
// stand for gigabytes of text, which must not have to fit in memory. Memory running out, in
// reading or writing, is reported like any other reason.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/plist/PlistFile.h"

namespace {

// Whether the program must stop: standard output failed, and nothing more can be printed.
bool PrintFile(const char* path, int& status) {
  // Neither the reader nor the writer throws: memory running out comes back as a reason.
  std::string why;
  int writeError = 0;
  const qv::PlistValue value = qv::ReadPlistFile(path, &why);
  const char* prefix = "";
  if (value) {
    switch (qv::WritePlistXmlTo(value, qv::FileDescriptorSink(STDOUT_FILENO, &writeError), &why)) {
      case qv::PlistWriteResult::kWritten: return false;
      case qv::PlistWriteResult::kNoForm: prefix = "cannot be written as XML: "; break;
      case qv::PlistWriteResult::kOutOfMemory: break;
      case qv::PlistWriteResult::kSinkFailed:
        std::fprintf(stderr, "qvplist: standard output: %s\n", std::strerror(writeError));
        status = 1;
        return true;
    }
  }
  std::fprintf(stderr, "qvplist: %s: %s%s\n", path, prefix, why.c_str());
  status = 1;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: qvplist FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (PrintFile(argv[i], status)) break;
  }
  return status;
}
