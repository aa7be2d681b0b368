// Reads every file that plistlib wrote (tests/plistlib_files.py) and compares what comes back
// with the dump written beside it. The directory comes in QV_PLISTLIB_FILES.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/PlistFile.h"

namespace qv {
namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string Hex(std::string_view text) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Bits(double d) {
  if (std::isnan(d)) return "nan";
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(bits));
  return out;
}

// The same dump as plistlib_files.py writes.
void Dump(const PlistValue& v, std::string& out) {
  switch (v.kind()) {
    case PlistKind::Dictionary:
      out += "dict " + std::to_string(v.AsDictionary()->Count()) + "\n";
      for (const auto& item : v.AsDictionary()->Items()) {
        out += "key " + Hex(item.key) + "\n";
        Dump(item.value, out);
      }
      return;
    case PlistKind::Array:
      out += "array " + std::to_string(v.AsArray()->Count()) + "\n";
      for (const PlistValue& element : *v.AsArray()) Dump(element, out);
      return;
    case PlistKind::String: out += "string " + Hex(v.AsString()->ToUtf8()) + "\n"; return;
    case PlistKind::Number: {
      const NumberObject& n = *v.AsNumber();
      if (n.IsFloat()) {
        out += "real " + Bits(n.FloatValue()) + "\n";
      } else {
        out +=
            "int " +
            (n.IsUnsigned() ? std::to_string(n.UnsignedValue()) : std::to_string(n.SignedValue())) +
            "\n";
      }
      return;
    }
    case PlistKind::Boolean: out += *v.BoolValue() ? "bool 1\n" : "bool 0\n"; return;
    case PlistKind::Date: out += "date " + Bits(v.AsDate()->SecondsSince2001()) + "\n"; return;
    case PlistKind::Data: out += "data " + Hex(v.AsData()->Bytes()) + "\n"; return;
    default: out += "unexpected " + std::string(v.KindName()) + "\n";
  }
}

TEST(PlistlibFiles, ReadAsPlistlibWroteThem) {
  const char* dir = std::getenv("QV_PLISTLIB_FILES");
  ASSERT_NE(dir, nullptr) << "QV_PLISTLIB_FILES names the folder plistlib_files.py wrote";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".expected")) continue;
    const std::string plist = path.substr(0, path.size() - std::strlen(".expected"));
    SCOPED_TRACE(plist);
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    std::string why;
    const PlistValue v = ReadPlistFile(plist, &why);
    ASSERT_TRUE(v) << why;
    std::string got;
    Dump(v, got);
    EXPECT_TRUE(got == expected.str()) << "read differs from what plistlib wrote";
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace qv
