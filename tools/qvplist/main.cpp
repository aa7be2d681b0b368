// qvplist FILE...: prints each property-list file, binary or XML, as an XML property list on
// standard output. A file that cannot be read, or holds a value with no XML form, is named on
// standard error with the reason, and the exit status is 1; the other files are still printed.
// With no file, a usage line and status 2.

#include <cstdio>
#include <string>

#include "platform/plist/PlistFile.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: qvplist FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  std::string xml;
  for (int i = 1; i < argc; ++i) {
    std::string why;
    xml.clear();
    const qv::PlistValue value = qv::ReadPlistFile(argv[i], &why);
    if (value && !qv::WritePlistXml(value, xml, &why)) why = "cannot be written as XML: " + why;
    if (!why.empty()) {
      std::fflush(stdout);  // keep the order of the two streams when they share a terminal
      std::fprintf(stderr, "qvplist: %s: %s\n", argv[i], why.c_str());
      status = 1;
      continue;
    }
    std::fwrite(xml.data(), 1, xml.size(), stdout);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("qvplist: standard output");
    status = 1;
  }
  return status;
}
