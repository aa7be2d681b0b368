// Reads every file that plistlib wrote (tests/plistlib_files.py) and compares what comes back
// with the dump written beside it; plistlib's XML is also what the fast XML reader must take, and
// agree on with expat. The directory comes in QV_PLISTLIB_FILES.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistFileDetail.h"

namespace qv {
namespace {

// Checks the property-list readers by turning each value into a line-based text dump and comparing
// texts. The test takes file names from a list in the fixture folder, reads each file, and
// compares its dump with the ".expected" file beside it; XML files also go through the fast reader
// and expat, whose dumps must agree. Strings and data are dumped as hex and doubles as bit
// patterns, so neither a newline in a string nor rounding can blur a difference.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Viewed as unsigned bytes, so that one above 0x7F does not become a negative index: "é" in UTF-8
// gives "c3a9".
std::string Hex(std::string_view text) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Bit patterns keep apart values that print or compare alike, such as 0.0 and -0.0; 1.5 gives
// "3ff8000000000000". NaNs have many patterns, so they share one word.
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
  // Containers write their count before their contents, so nesting needs no closing line: {"a":
  // true} gives "dict 1", "key 61", "bool 1". Entries follow the order of Items(), so a change of
  // order changes the dump.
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
        // Read through the accessor that fits its sign, so 18446744073709551615 is not printed as
        // -1.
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

// A file that cannot be opened yields an empty string, so a missing list trips the check for names
// and a missing ".expected" file shows as a difference.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PlistlibFiles, ReadAsPlistlibWroteThem) {
  const char* dir = std::getenv("QV_PLISTLIB_FILES");
  ASSERT_NE(dir, nullptr) << "QV_PLISTLIB_FILES names the folder plistlib_files.py wrote";
  std::vector<std::string> names;
  std::istringstream list(Contents(std::string(dir) + "/files"));
  for (std::string name; std::getline(list, name);) names.push_back(name);
  ASSERT_FALSE(names.empty()) << "plistlib_files.py lists the files it wrote in " << dir
                              << "/files";

  std::size_t read = 0;
  for (const std::string& name : names) {
    const std::string plist = std::string(dir) + "/" + name;
    SCOPED_TRACE(plist);
    const Expected<PlistValue> readFile = ReadPlistFile(plist);
    if (!readFile) {
      ADD_FAILURE() << readFile.error();
      continue;
    }
    const PlistValue& v = *readFile;
    ++read;
    std::string got;
    Dump(v, got);
    EXPECT_TRUE(got == Contents(plist + ".expected")) << "read differs from what plistlib wrote";
    if (name.ends_with(".xml")) {
      const std::string xml = Contents(plist);
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
      PlistValue fast;
      EXPECT_TRUE(plistfile::ReadXmlFast(bytes, fast)) << "the fast reader declines it";
      const Expected<PlistValue> expat = plistfile::ReadXmlExpat(bytes);
      ASSERT_TRUE(expat) << expat.error();
      // Compared as dumps, in which every NaN is alike.
      std::string fastDump, expatDump;
      if (fast) Dump(fast, fastDump);
      Dump(*expat, expatDump);
      EXPECT_TRUE(fastDump == expatDump) << "the fast reader and expat differ";
    }
  }
  EXPECT_EQ(read, names.size());
}

}  // namespace
}  // namespace qv
