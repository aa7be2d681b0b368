// The XML property-list writer. It writes only what the reader reads back to an equal value: text
// XML cannot carry and kinds with no property-list element fail, rather than being written in a
// form some other reader might take differently.

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistFileDetail.h"

namespace qv {
namespace {

class XmlWriter : plistfile::TreeWriter {
 public:
  explicit XmlWriter(plistfile::TextOutput& out) : TreeWriter(out) {}

  bool Write(const PlistValue& value, std::size_t depth) {
    if (!out_.ok()) return false;
    if (value.IsNothing()) return Fail("a value is missing (nothing)");
    Indent(depth);
    switch (value.kind()) {
      case PlistKind::Dictionary: return WriteDictionary(*value.AsDictionary(), depth);
      case PlistKind::Array: return WriteArray(*value.AsArray(), depth);
      case PlistKind::String:
        out_ += "<string>";
        if (!Escaped(*value.AsString())) return false;
        out_ += "</string>\n";
        return true;
      case PlistKind::Number: return WriteNumber(*value.AsNumber());
      case PlistKind::Boolean: out_ += *value.BoolValue() ? "<true/>\n" : "<false/>\n"; return true;
      case PlistKind::Date: return WriteDate(value.AsDate()->SecondsSince2001());
      case PlistKind::Data: WriteData(value.AsData()->Bytes(), depth); return true;
      default: return Fail(std::string(value.KindName()) + " values have no property-list form");
    }
  }

  // "/key/index" of the failed value, and why. A long path (a value nested hundreds deep) keeps
  // only its ends, which are what a reader can find the value by.
  std::string WhyNot() const {
    constexpr std::size_t kEnds = 4;
    std::string path;
    for (std::size_t i = path_.size(); i-- > 0;) {
      const std::size_t fromTop = path_.size() - 1 - i;
      if (path_.size() > 2 * kEnds && fromTop >= kEnds && i >= kEnds) {
        if (fromTop == kEnds) path += "/...";
        continue;
      }
      path += "/" + plistfile::EscapedForMessage(path_[i]);
    }
    return path.empty() ? why_ : path + ": " + why_;
  }

 private:
  void Indent(std::size_t depth) { out_.Repeat(depth, '\t'); }

  bool WriteDictionary(const DictionaryObject& dict, std::size_t depth) {
    if (!Nested(depth)) return false;
    if (dict.IsEmpty()) {
      out_ += "<dict/>\n";
      return true;
    }
    out_ += "<dict>\n";
    for (const DictionaryObject::Item& item : dict.Items()) {
      Indent(depth + 1);
      out_ += "<key>";
      if (!EscapedUtf8(item.key) || (out_ += "</key>\n", !Write(item.value, depth + 1))) {
        path_.push_back(item.key);
        return false;
      }
    }
    Indent(depth);
    out_ += "</dict>\n";
    return true;
  }

  bool WriteArray(const ArrayObject& array, std::size_t depth) {
    if (!Nested(depth)) return false;
    if (array.IsEmpty()) {
      out_ += "<array/>\n";
      return true;
    }
    out_ += "<array>\n";
    for (std::size_t i = 0; i < array.Count(); ++i) {
      if (!Write(array.At(i), depth + 1)) {
        path_.push_back(std::to_string(i));
        return false;
      }
    }
    Indent(depth);
    out_ += "</array>\n";
    return true;
  }

  bool WriteNumber(const NumberObject& number) {
    char buffer[32];
    std::to_chars_result r{};
    if (number.IsFloat()) {
      const double d = number.FloatValue();
      out_ += "<real>";
      // Shortest text that reads back to the same double; one spelling for every NaN.
      if (std::isnan(d)) {
        out_ += "nan";
      } else {
        r = std::to_chars(buffer, buffer + sizeof buffer, d);
        out_ += std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
      }
      out_ += "</real>\n";
      return true;
    }
    r = number.IsUnsigned() ? std::to_chars(buffer, buffer + sizeof buffer, number.UnsignedValue())
                            : std::to_chars(buffer, buffer + sizeof buffer, number.SignedValue());
    out_ += "<integer>";
    out_ += std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
    out_ += "</integer>\n";
    return true;
  }

  bool WriteDate(double secondsSince2001) {
    if (!plistfile::DateInYears1To9999(secondsSince2001)) {
      return Fail("date is outside years 1 to 9999");
    }
    plistfile::Iso8601DateBuffer text;
    out_ += "<date>";
    out_ += plistfile::Iso8601Date(secondsSince2001, text);
    out_ += "</date>\n";
    return true;
  }

  void WriteData(std::span<const std::uint8_t> bytes, std::size_t depth) {
    constexpr std::size_t kBytesPerLine = 57;  // 76 characters
    out_ += "<data>\n";
    std::string line;
    for (std::size_t i = 0; i < bytes.size() && !out_.discarding() && out_.ok();
         i += kBytesPerLine) {
      Indent(depth);
      line.clear();
      plistfile::AppendBase64(line, bytes.subspan(i, std::min(kBytesPerLine, bytes.size() - i)));
      line += '\n';
      out_ += line;
    }
    Indent(depth);
    out_ += "</data>\n";
  }

  bool Escaped(const StringObject& s) {
    std::string scratch;
    std::string_view text;
    return Utf8Of(s, scratch, text) && EscapedUtf8(text);
  }

  // Appends the text with markup characters escaped. Fails on what XML 1.0 cannot carry at all
  // (control characters other than tab, newline and carriage return; U+FFFE and U+FFFF) and on
  // text that is not UTF-8. A carriage return is written as a reference, because a parser turns
  // a literal one into a newline.
  bool EscapedUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;  // start of the bytes not yet appended
    const auto flush = [&](const std::uint8_t* upTo) {
      out_ += std::string_view(reinterpret_cast<const char*>(run),
                               static_cast<std::size_t>(upTo - run));
    };
    while (p < end) {
      const std::uint8_t c = *p;
      if (c >= 0x80) {
        const std::size_t n = plistfile::Utf8SequenceLength(p, end);
        if (n == 0) return Fail("string is not valid UTF-8");
        if (n == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) {
          return Fail("string holds U+FFFE or U+FFFF, which XML cannot carry");
        }
        p += n;
        continue;
      }
      const char* escape = Reference(c);
      if (escape == nullptr) {
        char code[8];
        std::snprintf(code, sizeof code, "U+%04X", c);
        return Fail(std::string("string holds the control character ") + code +
                    ", which XML cannot carry");
      }
      if (*escape != '\0') {
        flush(p);
        out_ += escape;
        run = p + 1;
      }
      ++p;
    }
    flush(end);
    return true;
  }

  // What an ASCII character is written as: a reference for markup and carriage return, "" for a
  // character written as itself, null for a control character XML cannot carry.
  static const char* Reference(std::uint8_t c) noexcept {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '\r': return "&#13;";
      case '\t':
      case '\n': return "";
      default: return c < 0x20 ? nullptr : "";
    }
  }
};

}  // namespace

namespace plistfile {

bool Utf16StoredToUtf8(const StringObject& s, std::string& out) {
  // ToUtf8 keeps every character, U+0000 included, but stands U+FFFD in for an unpaired
  // surrogate; only when a U+FFFD appears is the string asked whether it came from one.
  out = s.ToUtf8();
  if (out.find("\xEF\xBF\xBD") == std::string::npos) return true;
  std::string copy(s.MaxUtf8Size() + 1, '\0');
  return s.CopyUtf8(copy.data(), copy.size());
}

std::string_view Iso8601Date(double secondsSince2001, Iso8601DateBuffer& text) {
  const double whole = std::floor(secondsSince2001);
  const auto seconds = static_cast<std::int64_t>(whole);
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const CivilDate date = CivilFromDays(days + kDaysFrom1970To2001);
  assert(date.year >= 1 && date.year <= 9999);
  // Digit by digit: a report writes one date or more per item.
  text[4] = text[7] = '-';
  text[10] = 'T';
  text[13] = text[16] = ':';
  text[19] = 'Z';
  const auto put = [&text](std::size_t at, std::size_t digits, std::int64_t value) {
    for (std::size_t i = digits; i-- > 0; value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, date.year);
  put(5, 2, date.month);
  put(8, 2, date.day);
  put(11, 2, rest / 3600);
  put(14, 2, rest / 60 % 60);
  put(17, 2, rest % 60);
  return std::string_view(text, sizeof text);
}

}  // namespace plistfile

constexpr std::string_view kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
constexpr std::string_view kXmlTail = "</plist>\n";

Expected<void> WritePlistXml(const PlistValue& value, std::string& out) {
  return plistfile::WriteWhole<XmlWriter>(value, kXmlHead, kXmlTail, out);
}

Expected<void, PlistWriteError> WritePlistXmlTo(const PlistValue& value,
                                                const PlistTextSink& sink) {
  return plistfile::WriteStreaming<XmlWriter>(value, kXmlHead, kXmlTail, sink);
}

}  // namespace qv
