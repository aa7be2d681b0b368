#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistFileDetail.h"
#include "platform/values/ErrorValue.h"
#include "platform/values/OwnedFd.h"
#include "tests/TempFolder.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A view only: the text must outlive the span. It lets the two XML readers be called directly,
// where ReadText goes through ReadPlist.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The value read, or nothing.
PlistValue ReadText(std::string_view text) {
  return ReadPlist(AsBytes(text)).value_or(PlistValue());
}

std::string Plist(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// The reason a read fails, or "(read)" when it does not.
std::string WhyNot(std::string_view text) {
  const Expected<PlistValue> read = ReadPlist(AsBytes(text));
  return read ? "(read)" : read.error();
}

// Joins the keys in the order Items() yields them, with a comma after each one, so {a, b} gives
// "a,b,". The value must be a dictionary, since the result of AsDictionary() is dereferenced
// unchecked.
std::string Keys(const PlistValue& dict) {
  std::string keys;
  for (const auto& item : dict.AsDictionary()->Items()) keys += item.key + ",";
  return keys;
}

// A binary property list laid out from raw objects, so tests can write files no writer would.
struct BinaryPlist {
  // Encoded objects, marker byte first, copied into the file verbatim. An object's index here is
  // the number by which other objects refer to it.
  std::vector<Bytes> objects;
  // Width in bytes of each offset-table entry. One byte reaches only offset 255, so a test whose
  // objects extend past that must raise it, because Put drops the bits that do not fit.
  unsigned offsetSize = 1;
  // Goes into the trailer only. Build does not rewrite the objects, so references inside them must
  // already be written at this width.
  unsigned refSize = 1;
  // Number of the root object; at 0, the first object added is the root.
  std::uint64_t top = 0;

  // Returns the new object's reference number: the first Add gives 0, the second 1. Many tests
  // write references by hand instead, so the order of their Add calls must match those numbers.
  std::uint64_t Add(Bytes object) {
    objects.push_back(std::move(object));
    return objects.size() - 1;
  }

  // Appends the low `width` bytes of the value, most significant first, as the format requires.
  // With value 299 (0x012B) and width 2, i runs 1 then 0 and the bytes 01 2B come out. Higher bits
  // are dropped silently.
  static void Put(Bytes& out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  // Lays the file out as an 8-byte header, the objects back to back, the offset table and a
  // 32-byte trailer. The first object is therefore always at offset 8. Nothing is validated, which
  // is what lets tests build broken files.
  Bytes Build() const {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& object : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), object.begin(), object.end());
    }
    // Taken before the table is appended, so it is both the end of the object area and the table's
    // own offset.
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) Put(out, offset, offsetSize);
    // The trailer opens with six bytes that stay zero here. With the two size bytes and three
    // 8-byte numbers that follow, it adds up to 6 + 2 + 24 = 32 bytes.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offsetSize));
    out.push_back(static_cast<std::uint8_t>(refSize));
    Put(out, objects.size(), 8);
    Put(out, top, 8);
    Put(out, table, 8);
    return out;
  }
};

// Trailer fields, counted from the end of the file.
enum TrailerField : std::size_t {
  // The trailer is 32 bytes and its first six are filler, so the first real field lies 26 bytes
  // before the end. Each later value follows from the widths: 1, 1, 8, 8 and 8 bytes.
  kOffsetSize = 26,
  kRefSize = 25,
  kObjectCount = 24,
  kTopObject = 16,
  kTableOffset = 8,
};

// Overwrites one trailer field in place, big-endian like the rest of the file. The file must be at
// least as long as the field's distance from the end, or the subtraction wraps.
void Patch(Bytes& file, TrailerField field, std::uint64_t value) {
  const std::size_t at = file.size() - field;
  // The two size fields are single bytes and the other three are 8 bytes wide. A wrong width here
  // would spill into the neighbouring field.
  const unsigned width = field == kOffsetSize || field == kRefSize ? 1 : 8;
  for (unsigned i = 0; i < width; ++i) {
    file[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

PlistValue ReadBytes(const Bytes& bytes) { return ReadPlist(bytes).value_or(PlistValue()); }

std::string WhyNot(const Bytes& bytes) {
  const Expected<PlistValue> read = ReadPlist(bytes);
  return read ? "(read)" : read.error();
}

// A file whose only object is the given one.
Bytes OneObject(Bytes object) {
  // The object becomes number 0 and the root, at offset 8, so every failure inside it is reported
  // as "object 0".
  BinaryPlist plist;
  plist.Add(std::move(object));
  return plist.Build();
}

// An integer of the given type: its signed value for SInt64, its unsigned one for UInt64.
void ExpectInteger(const PlistValue& v, NumberType type, std::int64_t s, std::uint64_t u) {
  // A fatal assertion leaves only this helper, not the calling test. That is enough to keep the
  // lines below from dereferencing a null number.
  ASSERT_TRUE(v.AsNumber());
  EXPECT_EQ(v.AsNumber()->type(), type);
  // Only the accessor that matches the type is compared. The other expected value is ignored,
  // which is why the tables fill it with 0.
  if (type == NumberType::UInt64) {
    EXPECT_EQ(v.AsNumber()->UnsignedValue(), u);
  } else {
    EXPECT_EQ(v.AsNumber()->SignedValue(), s);
  }
}

// --- XML -----------------------------------------------------------------------------------

TEST(PlistXmlRead, ReadsEveryKind) {
  const std::string xml = Plist(R"(<dict>
  <key>s</key><string>a &amp; b &lt;&#x263A;&gt;</string>
  <key>i</key><integer>-42</integer>
  <key>r</key><real>2.5</real>
  <key>t</key><true/>
  <key>f</key><false/>
  <key>d</key><date>2001-01-02T00:00:01Z</date>
  <key>b</key><data>
    AAEC
    /w==
  </data>
  <key>a</key><array><string/><array/><dict/></array>
</dict>)");
  const Expected<PlistValue> read = ReadPlist(AsBytes(xml));
  ASSERT_TRUE(read) << read.error();
  const PlistValue& v = *read;
  const PlistValue expected = PlistValue::Dictionary({
      {"s", PlistValue::String("a & b <\u263A>")},
      {"i", PlistValue::Int64(-42)},
      {"r", PlistValue::Real(2.5)},
      {"t", PlistValue::True()},
      {"f", PlistValue::False()},
      {"d", PlistValue::Date(86401)},
      {"b", PlistValue::Data(Bytes{0, 1, 2, 0xFF})},
      {"a", PlistValue::Array(
                {PlistValue::String(""), PlistValue::Array({}), PlistValue::Dictionary({})})},
  });
  EXPECT_TRUE(v.Equals(expected)) << v.Description();
  EXPECT_EQ(Keys(v), "s,i,r,t,f,d,b,a,");
  EXPECT_FALSE(v.IsMutable());
  EXPECT_TRUE(v.AsDictionary()->Get("t").IsSameObject(PlistValue::True()));
}

TEST(PlistXmlRead, ToleratesWhatXmlAllows) {
  const std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/p.dtd\">\n"
      "<!-- a comment -->\n<?processing instruction?>\n"
      "<plist version=\"1.0\"><array>\n"
      "  <string><![CDATA[<not markup>]]></string> <!-- between -->\n"
      "  <integer> 7\n</integer>\n"
      "</array></plist>\n";
  const Expected<PlistValue> read = ReadPlist(AsBytes(xml));
  ASSERT_TRUE(read) << read.error();
  const PlistValue& v = *read;
  EXPECT_TRUE(
      v.Equals(PlistValue::Array({PlistValue::String("<not markup>"), PlistValue::Int64(7)})));
  // The <plist> root is optional.
  EXPECT_TRUE(ReadText("<string>x</string>").Equals(PlistValue::String("x")));
  // A carriage return written as a reference survives; a literal one is a newline to XML.
  EXPECT_TRUE(ReadText("<string>a&#13;b\r\nc</string>").Equals(PlistValue::String("a\rb\nc")));
}

TEST(PlistXmlRead, Numbers) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Signed 64-bit is preferred and unsigned is used only where signed cannot hold the value: 2^63
  // - 1 is still SInt64, and 2^63 is the first UInt64. Hexadecimal follows the same rule, so
  // sixteen F digits give UInt64.
  const struct {
    const char* text;
    NumberType type;
    std::int64_t s;
    std::uint64_t u;
  } integers[] = {
      {"0", NumberType::SInt64, 0, 0},
      {"-0", NumberType::SInt64, 0, 0},
      {"+17", NumberType::SInt64, 17, 0},
      {"-9223372036854775808", NumberType::SInt64, kMin, 0},
      {"9223372036854775807", NumberType::SInt64, kMax, 0},
      {"9223372036854775808", NumberType::UInt64, 0, std::uint64_t{1} << 63},
      {"18446744073709551615", NumberType::UInt64, 0, ~std::uint64_t{0}},
      {"0x1F", NumberType::SInt64, 31, 0},
      {"0XfFfFfFfFfFfFfFfF", NumberType::UInt64, 0, ~std::uint64_t{0}},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(c.text);
    ExpectInteger(ReadText("<integer>" + std::string(c.text) + "</integer>"), c.type, c.s, c.u);
  }
  // Results are compared exactly, so parsing must round correctly down to the smallest subnormal
  // double. A plus sign and both spellings of infinity are accepted, in either case for the longer
  // one.
  const struct {
    const char* text;
    double value;
  } reals[] = {
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"+3", 3},
      {"1e+100", 1e100},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"inf", INFINITY},
      {"-inf", -INFINITY},
      {"+infinity", INFINITY},
      {"-Infinity", -INFINITY},
  };
  for (const auto& c : reals) {
    SCOPED_TRACE(c.text);
    const PlistValue v = ReadText("<real>" + std::string(c.text) + "</real>");
    ASSERT_TRUE(v.AsNumber());
    EXPECT_TRUE(v.AsNumber()->IsFloat());
    EXPECT_EQ(v.AsNumber()->FloatValue(), c.value);
  }
  // NaN is unequal to itself, so these inputs cannot go in the table above and are tested with
  // isnan.
  EXPECT_TRUE(std::isnan(ReadText("<real>nan</real>").AsNumber()->FloatValue()));
  for (const char* nan : {"NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(nan);
    const PlistValue v = ReadText("<real>" + std::string(nan) + "</real>");
    ASSERT_TRUE(v.AsNumber());
    EXPECT_TRUE(std::isnan(v.AsNumber()->FloatValue()));
  }
}

TEST(PlistXmlRead, Dates) {
  // Works in the Gregorian calendar, extended backwards. From 1900 to 2001 there are 101 years
  // with 25 leap days, as 1900 has none: 36890 days, or 3187296000 seconds before the epoch. Year
  // 1 is 2000 years back, 730485 days, which gives -63113904000.
  const struct {
    const char* text;
    double seconds;
  } dates[] = {
      {"2001-01-01T00:00:00Z", 0},
      {"2000-12-31T23:59:59Z", -1},
      {"1900-01-01T00:00:00Z", -3187296000.0},
      {"2000-02-29T12:00:00Z", -26481600.0},
      {"2100-12-31T23:59:59Z", 3155673599.0},
      {"0001-01-01T00:00:00Z", -63113904000.0},
  };
  for (const auto& c : dates) {
    SCOPED_TRACE(c.text);
    const PlistValue v = ReadText("<date>" + std::string(c.text) + "</date>");
    ASSERT_TRUE(v.AsDate());
    EXPECT_EQ(v.AsDate()->SecondsSince2001(), c.seconds);
  }
}

// text (ASCII markup, any characters) as UTF-16 in the given byte order, with or without a BOM.
std::string Utf16(std::u16string_view text, bool bigEndian, bool bom) {
  std::string out;
  // Emits one 16-bit unit as two bytes. U+263A becomes 26 3A in big-endian order and 3A 26 in
  // little-endian. Characters beyond U+FFFF arrive as two units and need no special handling.
  const auto put = [&](char16_t unit) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  };
  // The mark goes through the same lambda, so its own bytes are in the chosen order, which is how
  // a parser recognises that order.
  if (bom) put(u'\uFEFF');
  for (char16_t unit : text) put(unit);
  return out;
}

TEST(PlistXmlRead, EncodingsOtherThanUtf8) {
  constexpr std::u16string_view kUtf16 =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist version=\"1.0\">"
      u"<dict><key>k\u00E9</key><string>\u263A \U0001F600</string></dict></plist>\n";
  const PlistValue utf16 =
      PlistValue::Dictionary({{"k\u00E9", PlistValue::String("\u263A \U0001F600")}});
  const struct {
    const char* name;
    std::string xml;
    PlistValue expected;
  } cases[] = {
      {"UTF-16LE with BOM", Utf16(kUtf16, false, true), utf16},
      {"UTF-16BE with BOM", Utf16(kUtf16, true, true), utf16},
      {"UTF-16BE without BOM", Utf16(kUtf16, true, false), utf16},
      {"ISO-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
       "<dict><key>caf\xE9</key><string>\xA0\xFF&#x263A;</string></dict>",
       PlistValue::Dictionary({{"caf\u00E9", PlistValue::String("\u00A0\u00FF\u263A")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<PlistValue> read = ReadPlist(AsBytes(c.xml));
    ASSERT_TRUE(read) << read.error();
    const PlistValue& v = *read;
    EXPECT_TRUE(v.Equals(c.expected)) << v.Description();
  }
}

TEST(PlistXmlRead, MalformedInputFailsWithAReason) {
  // The texts are compared whole, so rewording a message means changing it here too. Some
  // neighbouring rows mark a boundary: 2^64 is one past the largest integer, 1e400 overflows
  // although "inf" is accepted, and 2001-02-29 fails because 2001 is not a leap year. The bytes ED
  // A0 80 would encode a surrogate, which UTF-8 forbids. An undeclared entity gets a different
  // message once a DOCTYPE names an external DTD. The last three rows fail on the leading bytes,
  // before any parsing as XML.
  const struct {
    std::string xml;
    const char* why;
  } cases[] = {
      {"<integer>12abc</integer>", "line 1: integer \"12abc\" is not a number"},
      {"<integer></integer>", "line 1: integer \"\" is not a number"},
      {"<integer>-0x5</integer>", "line 1: integer \"-0x5\" is not a number"},
      {"<integer>1 2</integer>", "line 1: integer \"1 2\" is not a number"},
      {"<integer>18446744073709551616</integer>",
       "line 1: integer \"18446744073709551616\" does not fit in 64 bits"},
      {"<integer>-9223372036854775809</integer>",
       "line 1: integer \"-9223372036854775809\" does not fit in 64 bits"},
      {"<real>1.5x</real>", "line 1: real \"1.5x\" is not a number"},
      {"<real>+-1</real>", "line 1: real \"+-1\" is not a number"},
      {"<real>0x10</real>", "line 1: real \"0x10\" is not a number"},
      {"<real>1e400</real>", "line 1: real \"1e400\" is out of range"},
      {"<real>-1e400</real>", "line 1: real \"-1e400\" is out of range"},
      {"<real>nan(1)</real>", "line 1: real \"nan(1)\" is not a number"},
      {"<real>nan()</real>", "line 1: real \"nan()\" is not a number"},
      {"<real>-nan(ind)</real>", "line 1: real \"-nan(ind)\" is not a number"},
      {"<real>+NaN(0x1)</real>", "line 1: real \"+NaN(0x1)\" is not a number"},
      {"<real>nanx</real>", "line 1: real \"nanx\" is not a number"},
      {"<real>infinit</real>", "line 1: real \"infinit\" is not a number"},
      {"<date>2001-02-29T00:00:00Z</date>",
       "line 1: date \"2001-02-29T00:00:00Z\" is not YYYY-MM-DDThh:mm:ssZ"},
      {"<date>2001-01-01 00:00:00Z</date>",
       "line 1: date \"2001-01-01 00:00:00Z\" is not YYYY-MM-DDThh:mm:ssZ"},
      {"<date>0000-12-31T00:00:00Z</date>",
       "line 1: date \"0000-12-31T00:00:00Z\" is not YYYY-MM-DDThh:mm:ssZ"},
      {"<date>2001-01-01T24:00:00Z</date>",
       "line 1: date \"2001-01-01T24:00:00Z\" is not YYYY-MM-DDThh:mm:ssZ"},
      {"<data>AB$C</data>", "line 1: data \"AB$C\" is not base64"},
      {"<data>ABC</data>", "line 1: data \"ABC\" is not base64"},
      {"<data>AB=C</data>", "line 1: data \"AB=C\" is not base64"},
      {"<data>A===</data>", "line 1: data \"A===\" is not base64"},
      {"<plist>\n<foo/>\n</plist>", "line 2: unknown element <foo>"},
      {"<dict><string>a</string></dict>", "line 1: <string> in a <dict> without a <key>"},
      {"<dict><key>a</key></dict>", "line 1: key \"a\" has no value"},
      {"<dict><key>a</key><key>b</key><true/></dict>", "line 1: key \"a\" has no value"},
      {"<dict><key>a</key><true/><key>a</key><false/></dict>",
       "line 1: <dict> has the key \"a\" twice"},
      {"<array><key>a</key></array>", "line 1: <key> outside a <dict>"},
      {"<array>junk</array>", "line 1: text \"junk\" outside a value"},
      {"<string><b/></string>", "line 1: element <b> inside a value"},
      {"<true>yes</true>", "line 1: <true/> holds text"},
      {"<plist><true/><false/></plist>", "line 1: <plist> holds more than one value"},
      {"<plist></plist>", "line 1: <plist> holds no value"},
      {"<array><plist/></array>", "line 1: <plist> is allowed only as the root element"},
      {"<array>\n<string>a</string>", "line 2: no element found"},
      {"<string>\xFF</string>", "line 1: not well-formed (invalid token)"},
      {"<string>\xED\xA0\x80</string>", "line 1: not well-formed (invalid token)"},
      {"<string>&foo;</string>", "line 1: undefined entity"},
      {"<!DOCTYPE plist SYSTEM \"p.dtd\"><string>&foo;</string>", "line 1: undefined entity &foo;"},
      {"<!DOCTYPE plist [<!ENTITY a \"b\">]><string>&a;</string>",
       "line 1: entity declarations are not supported (\"a\")"},
      {"", "empty"},
      {"{ a = b; }", "neither a binary nor an XML property list"},
      {"bplist01", "binary property-list version \"bplist01\" is not supported"},
  };
  // The input is streamed after the check so that a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(WhyNot(c.xml), c.why) << c.xml;
  }
}

// The fast reader takes what writers produce, and gives what expat gives.
TEST(PlistXmlRead, FastReaderAgreesWithExpat) {
  const std::string taken[] = {
      Plist("<dict>\n\t<key>a</key>\n\t<integer>1</integer>\n</dict>"),
      "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\r\n<plist version=\"1.0\">\r\n"
      "<array>\r\n\t<string>line\r\nend\rx</string>\r\n</array>\r\n</plist>\r\n",
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/p.dtd\">"
      "<plist><string>&amp;&lt;&gt;&quot;&apos;&#65;&#x263a;&#x1F600;&#13;</string></plist>",
      "\xEF\xBB\xBF<!-- before --><plist><array><!-- inside -->"
      "<string><![CDATA[<&>]]]]><![CDATA[>\r\n]]></string><data>AA==</data></array></plist>"
      "<!-- after -->\n",
      "<!DOCTYPE plist SYSTEM 'p.dtd' ><true/>",
      "<plist version=\"1.0\" ><dict ><key >\u00e9\u263a\U0001F600</key ><false /></dict ></plist "
      ">",
  };
  for (const std::string& xml : taken) {
    SCOPED_TRACE(xml);
    PlistValue fast;
    ASSERT_TRUE(plistfile::ReadXmlFast(AsBytes(xml), fast));
    const Expected<PlistValue> expat = plistfile::ReadXmlExpat(AsBytes(xml));
    ASSERT_TRUE(expat) << expat.error();
    EXPECT_TRUE(fast.Equals(*expat)) << fast.Description() << " vs " << expat->Description();
  }
  // Valid documents it leaves to expat.
  const std::string declined[] = {
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><string>\xE9</string>",
      "<!DOCTYPE plist [<!ELEMENT plist ANY>]><plist><true/></plist>",
      "<?pi data?><true/>",
      "<plist a=\"1\" b=\"2\"><true/></plist>",
  };
  for (const std::string& xml : declined) {
    SCOPED_TRACE(xml);
    PlistValue fast;
    EXPECT_FALSE(plistfile::ReadXmlFast(AsBytes(xml), fast));
    EXPECT_EQ(WhyNot(xml), "(read)");
  }
}

// Malformed XML in the forms a hand-written file may take; the fast reader must not take any.
TEST(PlistXmlRead, NotWellFormedFails) {
  // The rows cover forbidden characters, references, comments, attributes, tags, the declaration
  // and the DOCTYPE. EF BF BE is U+FFFE, which XML excludes, and &#X41; fails because the x of a
  // hexadecimal reference must be lower case.
  const std::string cases[] = {
      "<string>a]]>b</string>",
      "<string>a\x01</string>",
      "<string>\xEF\xBF\xBE</string>",
      "<string>&#0;</string>",
      "<string>&#xD800;</string>",
      "<string>&#x110000;</string>",
      "<string>&#65</string>",
      "<string>&#X41;</string>",
      "<string>&amp</string>",
      "<string>a & b</string>",
      "<string>a < b</string>",
      "<!-- a -- b --><true/>",
      "<!-- a ---><true/>",
      "<!-- open <true/>",
      "<string><![CDATA[open</string>",
      "<plist version=1.0><true/></plist>",
      "<plist version=\"1.0\"version=\"1.0\"><true/></plist>",
      "<plist v=\"1\" v=\"1\"><true/></plist>",
      "<plist version=\"<\"><true/></plist>",
      "< plist><true/></plist>",
      "<plist><true/></ plist>",
      "<plist><true/></plistx>",
      "<true/><true/>",
      "<true/>junk",
      " <?xml version=\"1.0\"?><true/>",
      "<?xml encoding=\"UTF-8\"?><true/>",
      "<?xml version=\"1.0\" version=\"1.0\"?><true/>",
      "<!DOCTYPE plist PUBLIC \"{bad}\" \"p.dtd\"><true/>",
      "<!DOCTYPE plist PUBLIC \"-//E\x7F//EN\" \"p.dtd\"><true/>",
      "<!DOCTYPE plist PUBLIC \"id\"><true/>",
      "<!DOCTYPE plist SYSTEM\"p.dtd\"><true/>",
      "<true/><!DOCTYPE plist>",
      "<!DOCTYPE a><!DOCTYPE a><true/>",
  };
  for (const std::string& xml : cases) {
    // Only the failure is checked, not its text, so the wording for these inputs may change
    // freely.
    EXPECT_NE(WhyNot(xml), "(read)") << xml;
  }
}

std::string Nested(std::size_t depth) {
  std::string xml;
  for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
  for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
  return xml;
}

TEST(PlistXmlRead, NestingIsLimited) {
  // The limit is inclusive: exactly kPlistMaxNesting containers are read and one more fails. Far
  // deeper input must give the same reason, not exhaust the stack.
  EXPECT_EQ(WhyNot(Nested(kPlistMaxNesting)), "(read)");
  EXPECT_EQ(WhyNot(Nested(kPlistMaxNesting + 1)), "line 1: containers nest more than 512 deep");
  EXPECT_EQ(WhyNot(Nested(100'000)), "line 1: containers nest more than 512 deep");
}

// --- Binary --------------------------------------------------------------------------------

TEST(PlistBinaryRead, ReadsEveryKind) {
  BinaryPlist plist;
  plist.Add({0xDA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  for (char key = 'a'; key <= 'j'; ++key) plist.Add({0x51, static_cast<std::uint8_t>(key)});
  plist.Add({0x00});                                                  // null
  plist.Add({0x09});                                                  // true
  plist.Add({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});  // -2
  plist.Add({0x22, 0x3F, 0xC0, 0x00, 0x00});                          // float 1.5
  plist.Add({0x33, 0xC1, 0xE7, 0xBF, 0x48, 0xDF, 0xF0, 0x00, 0x00});  // 1900-01-01 + 0.5 s
  plist.Add({0x4F, 0x10, 0x03, 0xDE, 0xAD, 0x00});                    // data, counted length
  plist.Add({0x63, 0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00});              // "A" U+1F600
  plist.Add({0xA2, 11, 12});                                          // [null, true]
  plist.Add({0xD0});                                                  // {}
  plist.Add({0x50});                                                  // ""
  const Expected<PlistValue> read = ReadPlist(plist.Build());
  ASSERT_TRUE(read) << read.error();
  const PlistValue& v = *read;
  const PlistValue expected = PlistValue::Dictionary({
      {"a", PlistValue::Null()},
      {"b", PlistValue::True()},
      {"c", PlistValue::Int64(-2)},
      {"d", PlistValue::Real(1.5)},
      {"e", PlistValue::Date(-3187296000.0 + 0.5)},
      {"f", PlistValue::Data(Bytes{0xDE, 0xAD, 0x00})},
      {"g", PlistValue::String("A\xF0\x9F\x98\x80")},
      {"h", PlistValue::Array({PlistValue::Null(), PlistValue::True()})},
      {"i", PlistValue::Dictionary({})},
      {"j", PlistValue::String("")},
  });
  EXPECT_TRUE(v.Equals(expected)) << v.Description();
  EXPECT_EQ(Keys(v), "a,b,c,d,e,f,g,h,i,j,");
  EXPECT_FALSE(v.IsMutable());
  EXPECT_FALSE(v.AsDictionary()->Get("h").IsMutable());
}

TEST(PlistBinaryRead, IntegersOfEveryWidth) {
  // One, two and four bytes are unsigned, so 10 FF is 255 and not -1, while eight bytes are
  // signed. Sixteen bytes give SInt64 where the value fits, as for 5 and -1, and UInt64 above
  // that, as long as the upper eight bytes are zero.
  const struct {
    Bytes object;
    NumberType type;
    std::int64_t s;
    std::uint64_t u;
  } cases[] = {
      {{0x10, 0xFF}, NumberType::SInt64, 255, 0},
      {{0x11, 0xFF, 0xFF}, NumberType::SInt64, 65535, 0},
      {{0x12, 0xFF, 0xFF, 0xFF, 0xFF}, NumberType::SInt64, 4294967295, 0},
      {{0x13, 0x80, 0, 0, 0, 0, 0, 0, 0},
       NumberType::SInt64,
       std::numeric_limits<std::int64_t>::min(),
       0},
      {{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       NumberType::UInt64,
       0,
       ~std::uint64_t{0}},
      {{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, NumberType::SInt64, 5, 0},
      {{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF},
       NumberType::SInt64,
       -1,
       0},
  };
  for (const auto& c : cases) {
    // The marker byte names the row in a failure. The three 16-byte rows share marker 14 and so
    // share a trace.
    SCOPED_TRACE(static_cast<int>(c.object[0]));
    ExpectInteger(ReadBytes(OneObject(c.object)), c.type, c.s, c.u);
  }
}

TEST(PlistBinaryRead, SharedObjectsAreOneValue) {
  BinaryPlist plist;
  plist.Add({0xA3, 1, 1, 2});
  plist.Add({0xA0});
  plist.Add({0xA2, 1, 1});
  const PlistValue v = ReadBytes(plist.Build());
  ASSERT_TRUE(v);
  const ArrayObject& a = *v.AsArray();
  EXPECT_TRUE(a.At(0).IsSameObject(a.At(1)));
  EXPECT_TRUE(a.At(2).AsArray()->At(0).IsSameObject(a.At(0)));
}

// A chain of containers that each reference the next twice: levels objects standing for
// 2^levels leaves.
Bytes DoublingChain(std::uint8_t levels) {
  BinaryPlist chain;
  // Each level takes three bytes, so 200 levels put the last object at 8 + 600 = 608, beyond what
  // one-byte offsets can hold.
  chain.offsetSize = 2;
  for (std::uint8_t i = 0; i < levels; ++i) {
    // Object i holds object i + 1 twice. With two levels the objects are [1,1], [2,2] and true,
    // which expand to four leaves. References are one byte wide, so i + 1 must stay within 255.
    chain.Add({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  }
  chain.Add({0x09});
  return chain.Build();
}

// Entries of the offset table that name one object give one value, read once: an array of 1000
// references, each through its own entry, every entry the offset of one [true].
TEST(PlistBinaryRead, TableEntriesNamingOneObjectAreOneValue) {
  constexpr std::uint16_t kRefs = 1000;
  Bytes file = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xAF, 0x11};
  BinaryPlist::Put(file, kRefs, 2);
  for (std::uint16_t i = 1; i <= kRefs; ++i) BinaryPlist::Put(file, i, 2);
  const std::size_t inner = file.size();
  file.push_back(0xA1);
  BinaryPlist::Put(file, kRefs + 1, 2);
  file.push_back(0x09);
  const std::size_t table = file.size();
  BinaryPlist::Put(file, 8, 2);
  for (std::uint16_t i = 1; i <= kRefs; ++i) BinaryPlist::Put(file, inner, 2);
  BinaryPlist::Put(file, inner + 3, 2);
  file.insert(file.end(), 6, 0);
  file.push_back(2);
  file.push_back(2);
  BinaryPlist::Put(file, kRefs + 2, 8);
  BinaryPlist::Put(file, 0, 8);
  BinaryPlist::Put(file, table, 8);
  const Expected<PlistValue> read = ReadPlist(file);
  ASSERT_TRUE(read) << read.error();
  const PlistValue& v = *read;
  ASSERT_EQ(v.AsArray()->Count(), kRefs);
  EXPECT_TRUE(v.AsArray()->At(0).IsSameObject(v.AsArray()->At(kRefs - 1)));
  EXPECT_TRUE(v.AsArray()->At(0).AsArray()->At(0).IsSameObject(PlistValue::True()));
  // Reached through two entries, an object that holds itself is still a cycle.
  file[inner + 1] = 0;  // the inner array's element: entry 2, the inner array again
  file[inner + 2] = 2;
  EXPECT_EQ(WhyNot(file), "object 2: object references form a cycle");
}

TEST(PlistBinaryRead, SharingIsLimitedByWhatItExpandsTo) {
  // 2^20 leaves, 2^21 - 1 values: read, and still one object per level.
  const Expected<PlistValue> read = ReadPlist(DoublingChain(20));
  ASSERT_TRUE(read) << read.error();
  const PlistValue& v = *read;
  EXPECT_TRUE(v.AsArray()->At(0).IsSameObject(v.AsArray()->At(1)));
  // 24 levels make 2^25 - 1 values: object 1 holds just under kPlistMaxValues, object 0 is over.
  // 200 levels fail as early, where the count first passes the limit.
  EXPECT_EQ(WhyNot(DoublingChain(24)),
            "object 0: shared objects expand it to more than 16777216 values");
  EXPECT_EQ(WhyNot(DoublingChain(200)),
            "object 176: shared objects expand it to more than 16777216 values");
  // Keys count too: dictionaries each holding the next under two keys hold 2^(n+2) - 3 values,
  // under the limit at 22 levels and over it at 23 (2^24 - 1 were keys not counted).
  const auto dictionaries = [](std::uint8_t levels) {
    BinaryPlist chain;
    for (std::uint8_t i = 0; i < levels; ++i) {
      chain.Add({0xD2, static_cast<std::uint8_t>(levels + 1), static_cast<std::uint8_t>(levels + 2),
                 static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    }
    chain.Add({0x09});
    chain.Add({0x51, 'a'});
    chain.Add({0x51, 'b'});
    return chain.Build();
  };
  EXPECT_EQ(WhyNot(dictionaries(22)), "(read)");
  EXPECT_EQ(WhyNot(dictionaries(23)),
            "object 0: shared objects expand it to more than 16777216 values");
}

TEST(PlistRead, ACallersLimitsBoundSizeAndValuesInBothFormats) {
  // DoublingChain(n) holds 2^(n+1) - 1 values; the XML arrays hold 1 + 3 (keys counted too).
  const PlistReadLimits limits{64, 15};
  const std::string xml = "<plist><dict><key>a</key><array><true/></array></dict></plist>";
  const auto read = [&](std::span<const std::uint8_t> bytes, const PlistReadLimits& with) {
    const Expected<PlistValue> result = ReadPlist(bytes, with);
    return result ? std::string("(read)") : result.error();
  };
  const auto span = [](const auto& bytes) {
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  const Bytes three = DoublingChain(3), four = DoublingChain(4);
  const std::string over = "holds more than 15 values, shared objects counted at every place";
  EXPECT_EQ(read(span(three), limits), "(read)");  // 15 values
  EXPECT_EQ(read(span(four), limits), over);       // 31
  EXPECT_EQ(read(span(four), PlistReadLimits{}), "(read)");
  EXPECT_EQ(read(span(xml), PlistReadLimits{64, 4}), "(read)");
  EXPECT_EQ(read(span(xml), PlistReadLimits{64, 3}),
            "holds more than 3 values, shared objects counted at every place");
  EXPECT_EQ(read(span(xml), PlistReadLimits{static_cast<std::size_t>(xml.size()) - 1, 100}),
            "larger than " + std::to_string(xml.size() - 1) + " bytes");
  // Two million values, counted two at a time until past 1,000.
  EXPECT_EQ(CountPlistValues(ReadBytes(DoublingChain(20)), 1000), 1001u);
}

TEST(PlistBinaryRead, WideOffsetsAndReferences) {
  // 300 objects need two-byte references; offsets written eight bytes wide.
  BinaryPlist plist;
  plist.refSize = 2;
  plist.offsetSize = 8;
  Bytes top = {0xAF, 0x11, 0x01, 0x2B};  // 299 elements
  for (std::uint16_t i = 1; i < 300; ++i) {
    top.push_back(static_cast<std::uint8_t>(i >> 8));
    top.push_back(static_cast<std::uint8_t>(i));
  }
  plist.Add(top);
  for (int i = 1; i < 300; ++i) plist.Add({0x10, static_cast<std::uint8_t>(i)});
  const Expected<PlistValue> read = ReadPlist(plist.Build());
  ASSERT_TRUE(read) << read.error();
  const PlistValue& v = *read;
  ASSERT_EQ(v.AsArray()->Count(), 299u);
  EXPECT_EQ(v.AsArray()->At(298).IntegerValue(), 299 & 0xFF);
}

TEST(PlistBinaryRead, NestingIsLimited) {
  const auto chain = [](std::size_t depth) {
    BinaryPlist plist;
    // Four bytes each, because the longest chain has 100,000 objects and about 500,000 bytes, more
    // than two bytes can number.
    plist.refSize = 4;
    plist.offsetSize = 4;
    // Makes depth - 1 arrays that each hold the next; the empty array after the loop is the last
    // level, so the file has exactly `depth` containers.
    for (std::size_t i = 1; i < depth; ++i) {
      Bytes array = {0xA1};
      BinaryPlist::Put(array, i, 4);
      plist.Add(array);
    }
    plist.Add({0xA0});
    return plist.Build();
  };
  EXPECT_EQ(WhyNot(chain(kPlistMaxNesting)), "(read)");
  // Objects are numbered from 0, so object 512 is the 513th container, the first one past the
  // limit.
  EXPECT_EQ(WhyNot(chain(kPlistMaxNesting + 1)), "object 512: containers nest more than 512 deep");
  EXPECT_EQ(WhyNot(chain(100'000)), "object 512: containers nest more than 512 deep");

  // The same depth reached through shared objects: object 0 is [X1 ... Xn], X1 = [] and
  // Xi = [X(i-1)], so no path read is more than 3 deep but Xn nests n deep inside object 0.
  const auto shared = [](std::uint32_t n) {
    BinaryPlist plist;
    plist.refSize = 4;
    plist.offsetSize = 4;
    Bytes top = {0xAF, 0x12};
    BinaryPlist::Put(top, n, 4);
    for (std::uint32_t i = 1; i <= n; ++i) BinaryPlist::Put(top, i, 4);
    plist.Add(top);
    // This is X1, so Xi has object number i, and the loop below can refer to X(i-1) simply as i -
    // 1.
    plist.Add({0xA0});
    for (std::uint32_t i = 2; i <= n; ++i) {
      Bytes array = {0xA1};
      BinaryPlist::Put(array, i - 1, 4);
      plist.Add(array);
    }
    return plist.Build();
  };
  EXPECT_EQ(WhyNot(shared(kPlistMaxNesting - 1)), "(read)");
  // X512 sits at depth 2, and its element X511 is itself 511 deep, which makes 1 + 1 + 511 = 513
  // levels. The message names that element. Larger n fails at the same place, since the elements
  // before it still fit.
  EXPECT_EQ(WhyNot(shared(kPlistMaxNesting)), "object 511: containers nest more than 512 deep");
  EXPECT_EQ(WhyNot(shared(1000)), "object 511: containers nest more than 512 deep");
}

TEST(PlistBinaryRead, MalformedObjectsFailWithAReason) {
  // A one-entry dictionary whose key is the given object, so that keys of other types can be
  // tried. The value is always true.
  const auto dict = [](Bytes key) {
    BinaryPlist plist;
    plist.Add({0xD1, 1, 2});
    plist.Add(std::move(key));
    plist.Add({0x09});
    return plist.Build();
  };
  BinaryPlist cycle;
  // Object 0 is [1], and object 1 is a dictionary that maps "k" back to object 0, so the cycle
  // passes through both kinds of container.
  cycle.Add({0xA1, 1});
  cycle.Add({0xD1, 2, 0});
  cycle.Add({0x51, 'k'});
  BinaryPlist duplicate;
  // Both keys are reference 1 and both values reference 2, so the same key object appears twice in
  // one dictionary.
  duplicate.Add({0xD2, 1, 1, 2, 2});
  duplicate.Add({0x51, 'k'});
  duplicate.Add({0x08});
  BinaryPlist badRef;
  badRef.Add({0xA1, 7});

  // The marker's low digit sets the size: 15 asks for 2^5 = 32 bytes and 21 for two. The surrogate
  // rows are a low half alone, a high half followed by "A", and a high half at the end of the
  // string. The first two date rows are NaN and negative infinity, which no range of years
  // contains.
  const struct {
    Bytes file;
    const char* why;
  } cases[] = {
      {OneObject({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
       "object 0: 128-bit integer does not fit in 64 bits"},
      {OneObject({0x15, 0}), "object 0: integer of 32 bytes"},
      {OneObject({0x13, 0, 0}), "object 0: integer runs past the object area"},
      {OneObject({0x21, 0, 0}), "object 0: real of 2 bytes"},
      {OneObject({0x32, 0, 0, 0, 0}), "object 0: unknown object type"},
      {OneObject({0x0F}), "object 0: unknown object type"},
      {OneObject({0x70}), "object 0: unknown object type"},
      {OneObject({0x80, 1}), "object 0: UID (keyed-archive reference) objects are not supported"},
      {OneObject({0xC0}), "object 0: set objects are not supported"},
      {OneObject({0x45, 1, 2}), "object 0: data runs past the object area"},
      {OneObject({0x4F, 0x14, 1}), "object 0: data runs past the object area"},
      {OneObject({0x52, 'a', 0x80}), "object 0: ASCII string holds a byte above 0x7F"},
      {OneObject({0x61, 0xDC, 0x00}), "object 0: UTF-16 string has an unpaired surrogate"},
      {OneObject({0x62, 0xD8, 0x00, 0x00, 0x41}),
       "object 0: UTF-16 string has an unpaired surrogate"},
      {OneObject({0x61, 0xD8, 0x00}), "object 0: UTF-16 string has an unpaired surrogate"},
      {OneObject({0xA3, 0, 0}), "object 0: container runs past the object area"},
      {OneObject({0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}), "object 0: date is not in years 1 to 9999"},
      {OneObject({0x33, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}), "object 0: date is not in years 1 to 9999"},
      {OneObject({0x33, 0x42, 0x4D, 0x62, 0xD2, 0x3C, 0x80, 0, 0}),  // 10000-01-01
       "object 0: date is not in years 1 to 9999"},
      {dict({0x10, 1}), "object 0: dictionary key is a Number, not a string"},
      {dict({0xA0}), "object 0: dictionary key is a Array, not a string"},
      {cycle.Build(), "object 0: object references form a cycle"},
      {duplicate.Build(), "object 0: dictionary has the key \"k\" twice"},
      {badRef.Build(), "object reference 7 is not one of the 1 objects"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhyNot(c.file), c.why);
  }
}

TEST(PlistBinaryRead, TrailerThatLiesFails) {
  BinaryPlist plist;
  plist.Add({0xA1, 1});
  plist.Add({0x09});
  const Bytes good = plist.Build();  // objects at 8 and 10, table at 11
  ASSERT_TRUE(ReadBytes(good));
  const struct {
    TrailerField field;
    std::uint64_t value;
    const char* why;
  } cases[] = {
      {kOffsetSize, 0, "truncated or damaged: trailer: offset size 0 is not 1 to 8"},
      {kOffsetSize, 9, "truncated or damaged: trailer: offset size 9 is not 1 to 8"},
      {kRefSize, 0, "truncated or damaged: trailer: object reference size 0 is not 1 to 8"},
      {kObjectCount, 0, "truncated or damaged: trailer: the file has no objects"},
      {kObjectCount, 3,
       "truncated or damaged: trailer: 3 object offsets do not fit in the offset table"},
      {kObjectCount, ~std::uint64_t{0},
       "truncated or damaged: trailer: 18446744073709551615 object offsets do not fit in the "
       "offset table"},
      {kTopObject, 2, "truncated or damaged: trailer: top object 2 is not one of the 2 objects"},
      {kTableOffset, 8, "truncated or damaged: trailer: offset table at 8 is outside the file"},
      {kTableOffset, 14, "truncated or damaged: trailer: offset table at 14 is outside the file"},
      {kTableOffset, ~std::uint64_t{0},
       "truncated or damaged: trailer: offset table at 18446744073709551615 is outside the file"},
      {kTableOffset, 9, "truncated or damaged: trailer: 2 objects cannot fit in 1 bytes"},
  };
  for (const auto& c : cases) {
    Bytes file = good;
    Patch(file, c.field, c.value);
    EXPECT_EQ(WhyNot(file), c.why);
  }
  // Offsets that point into the table or the trailer.
  Bytes file = good;
  file[12] = 11;
  EXPECT_EQ(WhyNot(file), "object 1: offset 11 is outside the object area");
  file[11] = 7;
  EXPECT_EQ(WhyNot(file), "object 0: offset 7 is outside the object area");
  // Truncated anywhere, the file fails.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(ReadBytes(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size))))
        << size;
  }
}

// --- Writer --------------------------------------------------------------------------------

TEST(PlistXmlWrite, WritesTheFormatsOwnForms) {
  const PlistValue v = PlistValue::Dictionary({
      {"Name", PlistValue::String("a<b>&c\rd\te")},
      {"Count", PlistValue::Int32(-3)},
      {"Big", PlistValue::UInt64(~std::uint64_t{0})},
      {"Ratio", PlistValue::Real(0.1)},
      {"On", PlistValue::True()},
      {"When", PlistValue::Date(-0.5)},
      {"Blob", PlistValue::Data(Bytes{0, 1, 2, 3, 4})},
      {"Empty", PlistValue::Array({})},
      {"List", PlistValue::Array({PlistValue::False(), PlistValue::Dictionary({})})},
  });
  // Text already in the string must stay in front: the writer appends and does not replace.
  std::string out = "kept:";
  ASSERT_TRUE(WritePlistXml(v, out));
  // A carriage return is written as &#13;, since a literal one would read back as a newline, while
  // a tab stays literal. The date at -0.5 seconds becomes 23:59:59 of the day before, so fractions
  // round down and not towards zero. Empty containers use the short tag.
  EXPECT_EQ(out, R"(kept:<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Name</key>
	<string>a&lt;b&gt;&amp;c&#13;d	e</string>
	<key>Count</key>
	<integer>-3</integer>
	<key>Big</key>
	<integer>18446744073709551615</integer>
	<key>Ratio</key>
	<real>0.1</real>
	<key>On</key>
	<true/>
	<key>When</key>
	<date>2000-12-31T23:59:59Z</date>
	<key>Blob</key>
	<data>
	AAECAwQ=
	</data>
	<key>Empty</key>
	<array/>
	<key>List</key>
	<array>
		<false/>
		<dict/>
	</array>
</dict>
</plist>
)");
}

TEST(PlistXmlWrite, WhatItWritesReadsBackEqual) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const PlistValue v = PlistValue::Array({
      PlistValue::Dictionary({{"\u00E9t\u00E9 \U0001F600", PlistValue::String("\u263A\r\n")}}),
      PlistValue::Int64(std::numeric_limits<std::int64_t>::min()),
      PlistValue::UInt64(~std::uint64_t{0}),
      PlistValue::Real(-0.0),
      PlistValue::Real(5e-324),
      PlistValue::Real(1.7976931348623157e308),
      PlistValue::Real(-INFINITY),
      PlistValue::Date(-3187296000.0),
      PlistValue::Date(3155673599.0),
      PlistValue::Data(all),
      PlistValue::Data(Bytes{}),
      PlistValue::StringFromUtf16(u"utf-16 \u00FC \uFFFD"),
      PlistValue::MutableDictionary({{"m", PlistValue::MutableArray({PlistValue::True()})}}),
  });
  std::string xml;
  ASSERT_TRUE(WritePlistXml(v, xml));
  const Expected<PlistValue> read = ReadPlist(AsBytes(xml));
  ASSERT_TRUE(read) << read.error() << "\n" << xml;
  const PlistValue& back = *read;
  EXPECT_TRUE(back.Equals(v)) << back.Description();
  // Dates keep their whole seconds.
  std::string dateXml;
  ASSERT_TRUE(WritePlistXml(PlistValue::Date(12.999), dateXml));
  EXPECT_EQ(ReadText(dateXml).AsDate()->SecondsSince2001(), 12);
}

TEST(PlistXmlWrite, ValuesWithNoXmlFormFail) {
  PlistValue selfHolding = PlistValue::MutableArray();
  selfHolding.AsMutableArray()->Append(selfHolding);
  const struct {
    PlistValue value;
    const char* why;
  } cases[] = {
      {PlistValue::Opaque("Thing", "x"), "Opaque values have no property-list form"},
      {PlistValue::Dictionary(
           {{"a", PlistValue::Array({PlistValue::Int32(1), PlistValue::Null()})}}),
       "/a/1: Null values have no property-list form"},
      {PlistValue::Dictionary({{"u", PlistValue::Uuid({})}}),
       "/u: UUID values have no property-list form"},
      {PlistValue::Array({PlistValue::Url("file:///")}),
       "/0: URL values have no property-list form"},
      {PlistValue::Array({ErrorValue::Make("D", 1).AsValue()}),
       "/0: Error values have no property-list form"},
      {PlistValue::String("bell\a"),
       "string holds the control character U+0007, which XML cannot carry"},
      {PlistValue::Dictionary({{"k\x01", PlistValue::True()}}),
       "/k\\x01: string holds the control character U+0001, which XML cannot carry"},
      {PlistValue::String("\xEF\xBF\xBF"), "string holds U+FFFE or U+FFFF, which XML cannot carry"},
      {PlistValue::Dictionary({{"\xFF", PlistValue::True()}}), "/\\xFF: string is not valid UTF-8"},
      {PlistValue::StringFromUtf16(u"\xD800"),
       "string holds an unpaired UTF-16 surrogate, which has no UTF-8 form"},
      {PlistValue::StringFromUtf16(u"\uFFFD\xDC00"),
       "string holds an unpaired UTF-16 surrogate, which has no UTF-8 form"},
      {PlistValue::StringFromUtf16(std::u16string_view(u"a\0b", 3)),
       "string holds the control character U+0000, which XML cannot carry"},
      {PlistValue::Date(NAN), "date is outside years 1 to 9999"},
      {PlistValue::Date(-63113904001.0), "date is outside years 1 to 9999"},
      {PlistValue::Date(252423993600.0), "date is outside years 1 to 9999"},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    const Expected<void> written = WritePlistXml(c.value, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.why);
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  const Expected<void> written = WritePlistXml(selfHolding, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "/0/0/0/0/.../0/0/0/0: containers nest more than 512 deep");
  selfHolding.AsMutableArray()->Clear();  // break the cycle so the array is freed
}

// A sink that keeps what it is given, refusing the chunk after `accepted` chunks.
struct KeptChunks {
  // All accepted chunks joined together, for comparison with the text of the string writer.
  std::string text;
  std::size_t chunks = 0;
  std::size_t longest = 0;
  // The default is the largest size_t, which in practice means that no chunk is refused.
  std::size_t accepted = ~std::size_t{0};

  PlistTextSink Sink() {
    return [this](std::string_view chunk) -> Expected<void> {
      if (chunks == accepted) return Unexpected("refused");
      ++chunks;
      longest = std::max(longest, chunk.size());
      text.append(chunk);
      return {};
    };
  }
};

// The streaming writers give the very text of the string ones, in bounded chunks, whatever the
// value expands to: here a chain of shared arrays, a long string and a long data value.
TEST(PlistStreamingWrite, GivesTheSameTextInBoundedChunks) {
  const PlistValue chain = ReadBytes(DoublingChain(14));
  ASSERT_TRUE(chain);
  const PlistValue v = PlistValue::Dictionary({
      {"chain", chain},
      {"long", PlistValue::String(std::string(3 * kPlistWriteChunkSize, 's') + "<&>")},
      {"data", PlistValue::Data(Bytes(2 * kPlistWriteChunkSize, 0xA5))},
  });
  using Write = Expected<void> (*)(const PlistValue&, std::string&);
  using Stream = Expected<void, PlistWriteError> (*)(const PlistValue&, const PlistTextSink&);
  const struct {
    const char* name;
    Write write;
    Stream stream;
  } writers[] = {{"XML", &WritePlistXml, &WritePlistXmlTo},
                 {"JSON", &WritePlistJson, &WritePlistJsonTo}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    std::string whole;
    const Expected<void> written = w.write(v, whole);
    ASSERT_TRUE(written) << written.error();
    KeptChunks kept;
    EXPECT_TRUE(w.stream(v, kept.Sink()));
    EXPECT_TRUE(kept.text == whole);
    EXPECT_LE(kept.longest, kPlistWriteChunkSize);
    EXPECT_GT(kept.chunks, whole.size() / kPlistWriteChunkSize);

    // A text one byte past a whole number of chunks ends with a chunk of that byte.
    const auto text = [](std::size_t n) { return PlistValue::String(std::string(n, 't')); };
    std::string sized;
    ASSERT_TRUE(w.write(text(kPlistWriteChunkSize), sized));
    const std::size_t n =
        kPlistWriteChunkSize +
        (kPlistWriteChunkSize + 1 - sized.size() % kPlistWriteChunkSize) % kPlistWriteChunkSize;
    sized.clear();
    ASSERT_TRUE(w.write(text(n), sized));
    ASSERT_EQ(sized.size() % kPlistWriteChunkSize, 1u);
    KeptChunks last;
    EXPECT_TRUE(w.stream(text(n), last.Sink()));
    EXPECT_TRUE(last.text == sized);
    EXPECT_EQ(last.chunks, sized.size() / kPlistWriteChunkSize + 1);

    // A sink that fails stops the writer at once.
    KeptChunks refusing;
    refusing.accepted = 2;
    const Expected<void, PlistWriteError> refused = w.stream(v, refusing.Sink());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure, PlistWriteFailure::kSinkFailed);
    EXPECT_EQ(refused.error().why, "refused");
    EXPECT_EQ(refusing.chunks, 2u);

    // A value with no form, however deep in the text, sends nothing: a kind no format holds, or
    // a key that is not UTF-8.
    const struct {
      PlistValue inner;
      const char* why;
    } noForms[] = {
        {PlistValue::Dictionary({{"x", PlistValue::Opaque("T", "o")}}),
         "/1/x: Opaque values have no "},
        {PlistValue::Dictionary({{"y", PlistValue::True()}, {"x\xFF", PlistValue::True()}}),
         "/1/x\\xFF: string is not valid UTF-8"},
    };
    for (const auto& c : noForms) {
      const PlistValue bad = PlistValue::Array({v, c.inner});
      KeptChunks none;
      const Expected<void, PlistWriteError> noForm = w.stream(bad, none.Sink());
      ASSERT_FALSE(noForm);
      EXPECT_EQ(noForm.error().failure, PlistWriteFailure::kNoForm);
      EXPECT_EQ(none.chunks, 0u);
      EXPECT_TRUE(noForm.error().why.starts_with(c.why)) << noForm.error().why;
    }
  }
}

TEST(PlistStreamingWrite, DescriptorSinkWritesEverythingOrSaysWhy) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const PlistTextSink sink = FileDescriptorSink(fds[1]);
  EXPECT_TRUE(sink("abc"));
  ::close(fds[1]);
  char got[4] = {};
  EXPECT_EQ(::read(fds[0], got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  ::close(fds[0]);
  const PlistTextSink closed = FileDescriptorSink(fds[1]);
  const Expected<void> written = closed("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), ErrnoText(EBADF));
}

// The duplicate a dictionary reports is the earliest second place of any key.
TEST(PlistMakeDictionary, NamesTheFirstRepeatedPlace) {
  // In b, a, c, a, b the key "a" repeats at index 3 and "b" only at index 4, so the answer is 3,
  // even though "b" appeared first. The empty string is a key like any other.
  const struct {
    std::vector<std::string_view> keys;
    std::size_t duplicate;  // keys.size() when there is none
  } cases[] = {
      {{}, 0},
      {{"a", "b", "c"}, 3},
      {{"a", "a"}, 1},
      {{"b", "a", "c", "a", "b"}, 3},
      {{"x", "y", "z", "y", "x", "y"}, 3},
      {{"", "b", "", "b"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<PlistValue> values(c.keys.size(), PlistValue::True());
    PlistValue dict;
    // Starts at the value that stands for no duplicate, so a successful call passes whether it
    // leaves the index alone or sets it to the count.
    std::size_t duplicate = c.keys.size();
    const bool made = plistfile::MakeDictionary(c.keys, values, dict, &duplicate);
    EXPECT_EQ(made, c.duplicate == c.keys.size());
    EXPECT_EQ(duplicate, c.duplicate);
    // After a failure the output must still be nothing, not a partly filled dictionary.
    EXPECT_EQ(dict.IsNothing(), !made);
  }
}

// --- Messages ------------------------------------------------------------------------------

// A binary file whose top dictionary holds the key twice.
Bytes DuplicateKey(const std::string& key) {
  BinaryPlist plist;
  // The longest key used is 100,000 bytes, so the object after it starts beyond the reach of
  // two-byte offsets.
  plist.offsetSize = 4;
  plist.Add({0xD2, 1, 1, 2, 2});
  // 5F is an ASCII string with a counted length, and 12 says that the length is a four-byte
  // integer.
  Bytes string = {0x5F, 0x12};
  BinaryPlist::Put(string, key.size(), 4);
  string.insert(string.end(), key.begin(), key.end());
  plist.Add(string);
  plist.Add({0x09});
  return plist.Build();
}

// Whatever a file holds, its reason is one line that a terminal shows as it is: bytes quoted from
// the file escaped, and cut at 40 bytes, never inside a character.
TEST(PlistMessages, QuotedBytesAreEscapedAndCut) {
  const std::string forged = "a\nqvplist: /etc/passwd: forged";
  const std::string forgedKeys =
      "<dict><key>" + forged + "</key><true/><key>" + forged + "</key><false/></dict>";
  const std::string bytes(std::string(39, 'x') + "\u00E9tait");
  const struct {
    std::string file;
    std::string why;
  } cases[] = {
      {"<integer>1\nx</integer>", "line 2: integer \"1\\nx\" is not a number"},
      {Plist("<data>\n\tAAAA\n\tAB$C\n\t</data>"), "line 6: data \"AAAA\\n\\tAB$C\" is not base64"},
      {"<integer>\x7F\u009B\\\"</integer>",
       "line 1: integer \"\\x7F\\u009B\\\\\\\"\" is not a number"},
      {forgedKeys, "line 3: <dict> has the key \"a\\nqvplist: /etc/passwd: forged\" twice"},
      {"<integer>" + bytes + "</integer>",
       "line 1: integer \"" + std::string(39, 'x') + "...\" is not a number"},
      {"<integer>" + std::string(40, 'y') + "</integer>",
       "line 1: integer \"" + std::string(40, 'y') + "\" is not a number"},
      {"<integer>" + std::string(41, 'y') + "</integer>",
       "line 1: integer \"" + std::string(40, 'y') + "...\" is not a number"},
      {"<" + std::string(100'000, 'e') + "/>",
       "line 1: unknown element <" + std::string(40, 'e') + "...>"},
      {"bplist\xFF\n", "binary property-list version \"bplist\\xFF\\n\" is not supported"},
      {"bplist0\xC3", "binary property-list version \"bplist0\\xC3\" is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 60));
    EXPECT_EQ(WhyNot(c.file), c.why);
  }
  EXPECT_EQ(WhyNot(DuplicateKey("k\x1B")), "object 0: dictionary has the key \"k\\x1B\" twice");
  EXPECT_EQ(WhyNot(DuplicateKey(std::string(100'000, 'k'))),
            "object 0: dictionary has the key \"" + std::string(40, 'k') + "...\" twice");
}

TEST(PlistMessages, KeyPathsOfValuesWithNoXmlFormAreEscaped) {
  const PlistValue v = PlistValue::Dictionary(
      {{"a\nqvplist: x", PlistValue::Dictionary({{std::string(50, 'k'), PlistValue::Null()}})}});
  std::string out;
  const Expected<void> xml = WritePlistXml(v, out);
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error(), "/a\\nqvplist: x/" + std::string(40, 'k') +
                             "...: Null values have no property-list form");
  const Expected<void> json =
      WritePlistJson(PlistValue::Dictionary({{"\x1B", PlistValue::Opaque("T", "x")}}), out);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), "/\\x1B: Opaque values have no JSON form");
}

// A binary file cut anywhere says that it is truncated, whatever its last bytes happen to be.
TEST(PlistMessages, CutBinaryFileIsTruncated) {
  BinaryPlist plist;
  plist.offsetSize = 2;
  // An array holding a string, a real and a dictionary that uses those two as key and value, so
  // cuts fall inside objects of several kinds, inside the table and inside the trailer.
  plist.Add({0xA3, 1, 2, 3});
  plist.Add({0x5A, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
  plist.Add({0x23, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18});
  plist.Add({0xD1, 1, 2});
  const Bytes good = plist.Build();
  ASSERT_TRUE(ReadBytes(good));
  // Starts at 8, where the header is complete. Shorter pieces lack the full signature and are not
  // tried here.
  for (std::size_t size = 8; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    const std::string why =
        WhyNot(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_TRUE(why.starts_with("truncated")) << why;
  }
}

// --- Files ---------------------------------------------------------------------------------

class PlistFileRead : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Creates or replaces a file in the test's directory and returns its full path, ready to pass to
  // ReadPlistFile. The checks are EXPECT and not ASSERT because a fatal assertion cannot be used
  // in a function that returns a value.
  std::string Write(const std::string& name, std::string_view content) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }

  const qv::testing::TempFolder folder_{"PlistFileTests"};
  const std::string dir_ = folder_.Path().string();
};

TEST_F(PlistFileRead, ReadsAFileOrSaysWhyNot) {
  const auto failure = [](const std::string& path) {
    const Expected<PlistValue> read = ReadPlistFile(path);
    return read ? std::string("(read)") : read.error();
  };
  EXPECT_TRUE(
      ReadPlistFile(Write("good.plist", Plist("<true/>")))->IsSameObject(PlistValue::True()));
  EXPECT_EQ(failure(dir_ + "/missing.plist"), "No such file or directory");
  EXPECT_EQ(failure(dir_), "Is a directory");
  EXPECT_EQ(failure(Write("bad.plist", "<integer>x</integer>")),
            "line 1: integer \"x\" is not a number");
}

TEST_F(PlistFileRead, SizeIsLimited) {
  const std::string path = Write("big.plist", "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kPlistMaxFileSize + 1)), 0);
  const Expected<PlistValue> read = ReadPlistFile(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "larger than 64 MiB");
}

}  // namespace
}  // namespace qv
