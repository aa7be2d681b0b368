// The JSON writer, for readers of reports that want JSON rather than a property list. It writes
// the same values the XML writer does, in JSON's own terms; a value JSON cannot say plainly fails
// rather than being written in a form a reader would take for something else.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistFileDetail.h"

namespace qv {
namespace {

class JsonWriter : plistfile::TreeWriter {
 public:
  explicit JsonWriter(plistfile::TextOutput& out) : TreeWriter(out) {}

  bool Write(const PlistValue& value, std::size_t depth) {
    if (!out_.ok()) return false;
    if (value.IsNothing()) return Fail("a value is missing (nothing)");
    switch (value.kind()) {
      case PlistKind::Dictionary: return WriteDictionary(*value.AsDictionary(), depth);
      case PlistKind::Array: return WriteArray(*value.AsArray(), depth);
      case PlistKind::String: return WriteString(*value.AsString());
      case PlistKind::Number:
        if (!out_.discarding()) WriteNumber(*value.AsNumber());
        return true;
      case PlistKind::Boolean: out_ += *value.BoolValue() ? "true" : "false"; return true;
      case PlistKind::Null: out_ += "null"; return true;
      case PlistKind::Date: {
        const double seconds = value.AsDate()->SecondsSince2001();
        if (!plistfile::DateInYears1To9999(seconds)) return Fail("date is outside years 1 to 9999");
        if (out_.discarding()) return true;
        plistfile::Iso8601DateBuffer text;
        out_ += "\"";
        out_ += plistfile::Iso8601Date(seconds, text);
        out_ += "\"";
        return true;
      }
      case PlistKind::Data:
        if (out_.discarding()) return true;
        out_ += '"';
        plistfile::AppendBase64(out_, value.AsData()->Bytes());
        out_ += '"';
        return true;
      case PlistKind::UUID:
      case PlistKind::URL: return WriteUtf8(value.Description());
      default: return Fail(std::string(value.KindName()) + " values have no JSON form");
    }
  }

  std::string WhyNot() const {
    std::string path;
    // path_ is filled from the innermost container outwards, so it is read backwards: "1" then "k"
    // becomes "/k/1". A failure in the root value leaves it empty, and the reason stands alone.
    for (std::size_t i = path_.size(); i-- > 0;) {
      path += "/" + plistfile::EscapedForMessage(path_[i]);
    }
    return path.empty() ? why_ : path + ": " + why_;
  }

 private:
  // A line break and the indent of `depth`, after a comma when `comma`: one piece for the
  // depths reports reach.
  void Break(std::size_t depth, bool comma = false) {
    static constexpr std::string_view kLine = ",\n                                ";
    const std::string_view line = kLine.substr(comma ? 0 : 1);
    const std::size_t head = comma ? 2 : 1;  // the comma and the line break
    if (head + depth * 2 <= line.size()) {
      out_ += line.substr(0, head + depth * 2);
      return;
    }
    out_ += line.substr(0, head);
    out_.Repeat(depth * 2, ' ');
  }

  bool WriteDictionary(const DictionaryObject& dict, std::size_t depth) {
    if (!Nested(depth)) return false;
    if (out_.discarding()) {
      // A check makes no text: all a key can fail at is being UTF-8.
      for (const DictionaryObject::Item& item : dict.Items()) {
        const bool checked = IsValidUtf8(item.key) ? Write(item.value, depth + 1)
                                                   : Fail("string is not valid UTF-8");
        if (!checked) {
          path_.push_back(item.key);
          return false;
        }
      }
      return true;
    }
    out_ += '{';
    bool first = true;
    for (const DictionaryObject::Item& item : dict.Items()) {
      Break(depth + 1, !first);
      first = false;
      if (!WriteUtf8(item.key) || (out_ += ": ", !Write(item.value, depth + 1))) {
        path_.push_back(item.key);
        return false;
      }
    }
    if (!dict.IsEmpty()) Break(depth);
    out_ += '}';
    return true;
  }

  bool WriteArray(const ArrayObject& array, std::size_t depth) {
    if (!Nested(depth)) return false;
    if (out_.discarding()) {
      for (std::size_t i = 0; i < array.Count(); ++i) {
        if (!Write(array.At(i), depth + 1)) {
          path_.push_back(std::to_string(i));
          return false;
        }
      }
      return true;
    }
    out_ += '[';
    for (std::size_t i = 0; i < array.Count(); ++i) {
      Break(depth + 1, i > 0);
      if (!Write(array.At(i), depth + 1)) {
        path_.push_back(std::to_string(i));
        return false;
      }
    }
    if (!array.IsEmpty()) Break(depth);
    out_ += ']';
    return true;
  }

  // JSON has no NaN or infinity; they are written as null, which every reader takes.
  void WriteNumber(const NumberObject& number) {
    // Enough for any result here: the shortest form of a double takes at most 24 characters and a
    // 64-bit integer at most 20, so r.ec needs no check.
    char buffer[32];
    std::to_chars_result r{};
    if (number.IsFloat()) {
      const double d = number.FloatValue();
      if (!std::isfinite(d)) {
        out_ += "null";
        return;
      }
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // so 0.1 stays 0.1, whatever the locale.
      r = std::to_chars(buffer, buffer + sizeof buffer, d);
    } else if (number.IsUnsigned()) {
      // Kept apart from the signed branch because values above the int64 maximum, such as
      // 18446744073709551615, fit only in the unsigned type.
      r = std::to_chars(buffer, buffer + sizeof buffer, number.UnsignedValue());
    } else {
      r = std::to_chars(buffer, buffer + sizeof buffer, number.SignedValue());
    }
    out_ += std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
  }

  // A string's text is UTF-8 whatever its storage, so only its quoting can be skipped when the
  // text goes nowhere.
  bool WriteString(const StringObject& s) {
    std::string scratch;
    std::string_view text;
    return Utf8Of(s, scratch, text) && (out_.discarding() || WriteUtf8(text));
  }

  // A quoted JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8,
  // appended in runs between the characters that need escaping.
  bool WriteUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;  // start of the bytes not yet appended
    const auto flush = [&] {
      out_ +=
          std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    };
    out_ += '"';
    while (p < end) {
      // Eight bytes at a time while none is a control character, a quote, a backslash or past
      // ASCII: most text is plain.
      if (end - p >= 8) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kHighs = 0x8080808080808080ull;
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const auto zeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        const std::uint64_t special = ((word - 0x20 * kOnes) & ~word) | word |
                                      zeroByte(word ^ ('"' * kOnes)) |
                                      zeroByte(word ^ ('\\' * kOnes));
        if ((special & kHighs) == 0) {
          p += 8;
          continue;
        }
      }
      const std::uint8_t c = *p;
      if (c >= 0x80) {
        const std::size_t n = plistfile::Utf8SequenceLength(p, end);
        if (n == 0) return Fail("string is not valid UTF-8");
        p += n;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++p;
        continue;
      }
      flush();
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\t': out_ += "\\t"; break;
        case '\r': out_ += "\\r"; break;
        default: {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out_ += code;
        }
      }
      run = ++p;
    }
    flush();
    out_ += '"';
    return true;
  }
};

}  // namespace

Expected<void> WritePlistJson(const PlistValue& value, std::string& out) {
  return plistfile::WriteWhole<JsonWriter>(value, "", "\n", out);
}

Expected<void, PlistWriteError> WritePlistJsonTo(const PlistValue& value,
                                                 const PlistTextSink& sink) {
  return plistfile::WriteStreaming<JsonWriter>(value, "", "\n", sink);
}

}  // namespace qv
