// The XML property-list reader, on expat: a real XML parser (encodings, comments, CDATA, character
// references, well-formedness) that streams events, so nesting is our own explicit stack rather
// than recursion. What each element means, and every check of its text, is ours.

#include <expat.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/PlistFile.h"
#include "platform/PlistFileDetail.h"

namespace qv::plistfile {
namespace {

enum class Element : std::uint8_t {
  Unknown,
  Plist,
  Dict,
  Array,
  Key,
  String,
  Integer,
  Real,
  Date,
  Data,
  True,
  False,
};

Element ElementNamed(std::string_view name) noexcept {
  switch (name.size()) {
    case 3:
      if (name == "key") return Element::Key;
      break;
    case 4:
      if (name == "dict") return Element::Dict;
      if (name == "real") return Element::Real;
      if (name == "date") return Element::Date;
      if (name == "data") return Element::Data;
      if (name == "true") return Element::True;
      break;
    case 5:
      if (name == "plist") return Element::Plist;
      if (name == "array") return Element::Array;
      if (name == "false") return Element::False;
      break;
    case 6:
      if (name == "string") return Element::String;
      break;
    case 7:
      if (name == "integer") return Element::Integer;
      break;
    default:
      break;
  }
  return Element::Unknown;
}

constexpr bool IsXmlSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsAllSpace(std::string_view s) noexcept {
  for (char c : s) {
    if (!IsXmlSpace(c)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// For messages: the text as written, cut short when long.
std::string Quoted(std::string_view s) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  out.append(s.substr(0, kShown));
  if (s.size() > kShown) out += "...";
  out += '"';
  return out;
}

// Optional sign, then decimal digits or (unsigned only) 0x and hexadecimal digits; the same
// integers plistlib-style writers produce and read. Negative values and those up to INT64_MAX are
// Int64, larger ones UInt64. Nothing when malformed; *outOfRange tells a well-formed number that
// does not fit in 64 bits.
PlistValue ParseInteger(std::string_view s, bool* outOfRange) {
  *outOfRange = false;
  bool negative = false;
  int base = 10;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const char* end = s.data() + s.size();
  const auto [stop, ec] = std::from_chars(s.data(), end, magnitude, base);
  if (s.empty() || stop != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return {};
  }
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || (negative && magnitude > kMaxSigned + 1)) {
    *outOfRange = true;
    return {};
  }
  if (negative) return PlistValue::Int64(static_cast<std::int64_t>(0 - magnitude));
  if (magnitude <= kMaxSigned) return PlistValue::Int64(static_cast<std::int64_t>(magnitude));
  return PlistValue::UInt64(magnitude);
}

// Decimal or exponent notation with an optional sign, and nan, inf, infinity in any case (the
// forms Python's repr and C's printf write).
PlistValue ParseReal(std::string_view s, bool* outOfRange) {
  *outOfRange = false;
  // from_chars takes a leading '-' but not '+'.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double value = 0;
  const char* end = s.data() + s.size();
  const auto [stop, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || stop != end) return {};
  if (ec == std::errc::result_out_of_range) *outOfRange = true;
  if (ec != std::errc()) return {};
  return PlistValue::Real(value);
}

// "YYYY-MM-DDThh:mm:ssZ", UTC.
PlistValue ParseDate(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != kShape.size()) return {};
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return {};
  }
  const auto field = [&](std::size_t at, std::size_t width) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + width; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    return v;
  };
  const unsigned year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const unsigned hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return {};
  // The day must exist: a day past the month's end comes back as a day of the next month.
  const std::int64_t days = DaysFromCivil(year, month, day);
  if (CivilFromDays(days).day != day) return {};
  const std::int64_t seconds =
      (days - kDaysFrom1970To2001) * 86400 + hour * 3600 + minute * 60 + second;
  return PlistValue::Date(static_cast<double>(seconds));
}

// Base64 with whitespace anywhere; every other character outside the alphabet, and padding
// anywhere but at the end, is malformed.
bool DecodeBase64(std::string_view s, std::vector<std::uint8_t>& out) {
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
  }();
  out.reserve(s.size() / 4 * 3);
  std::uint32_t group = 0;
  unsigned inGroup = 0, padding = 0;
  for (char c : s) {
    if (IsXmlSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0 || padding != 0) return false;
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (++inGroup == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      inGroup = 0;
    }
  }
  if (inGroup == 0 && padding == 0) return true;
  if (inGroup == 2 && padding == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
    return true;
  }
  if (inGroup == 3 && padding == 1) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
    return true;
  }
  return false;
}

// What the elements mean, whichever parser reports them: Start, Text and End in document order.
// The first failure is kept in why(), without a place; the parser adds its line.
class PlistBuilder {
 public:
  bool failed() const noexcept { return failed_; }
  const std::string& why() const noexcept { return why_; }
  // The value, once the root element has ended.
  PlistValue TakeResult() { return std::move(result_); }

  void Fail(std::string why) {
    if (failed_) return;
    failed_ = true;
    why_ = std::move(why);
  }

  void Start(std::string_view name) {
    if (failed_) return;
    if (leaf_ != Element::Unknown) {
      return Fail("element <" + std::string(name) + "> inside a value");
    }
    const Element element = ElementNamed(name);
    ++elements_;
    if (element == Element::Plist) {
      if (elements_ != 1) return Fail("<plist> is allowed only as the root element");
      return;
    }
    if (element == Element::Unknown) return Fail("unknown element <" + std::string(name) + ">");

    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    if (element == Element::Key) {
      if (parent == nullptr || !parent->isDict) return Fail("<key> outside a <dict>");
      if (parent->keyPending) return Fail("key " + Quoted(keys_.back()) + " has no value");
      parent->keyPending = true;
    } else if (parent == nullptr) {
      if (haveResult_) return Fail("<plist> holds more than one value");
    } else if (parent->isDict) {
      if (!parent->keyPending) {
        return Fail("<" + std::string(name) + "> in a <dict> without a <key>");
      }
      parent->keyPending = false;
    }

    if (element == Element::Dict || element == Element::Array) {
      if (frames_.size() >= kPlistMaxNesting) {
        return Fail("containers nest more than " + std::to_string(kPlistMaxNesting) + " deep");
      }
      frames_.push_back({element == Element::Dict, false, values_.size(), keys_.size()});
      return;
    }
    leaf_ = element;
    text_.clear();
  }

  void Text(std::string_view s) {
    if (failed_) return;
    if (leaf_ != Element::Unknown) {
      text_.append(s);
    } else if (!IsAllSpace(s)) {
      Fail("text " + Quoted(Trim(s)) + " outside a value");
    }
  }

  void End() {
    if (failed_) return;
    if (leaf_ != Element::Unknown) {
      const Element leaf = std::exchange(leaf_, Element::Unknown);
      if (leaf == Element::Key) {
        keys_.push_back(text_);  // a copy keeps text_'s buffer for the next leaf
        return;
      }
      PlistValue value = LeafValue(leaf);
      if (value) Place(std::move(value));
      return;
    }
    if (frames_.empty()) {  // </plist>
      if (!haveResult_) Fail("<plist> holds no value");
      return;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.valueBase);
    if (!frame.isDict) {
      PlistValue array = PlistValue::Array(std::vector<PlistValue>(
          std::make_move_iterator(first), std::make_move_iterator(values_.end())));
      values_.resize(frame.valueBase);
      return Place(std::move(array));
    }
    if (frame.keyPending) return Fail("key " + Quoted(keys_.back()) + " has no value");
    keyViews_.assign(keys_.begin() + static_cast<std::ptrdiff_t>(frame.keyBase), keys_.end());
    PlistValue dict;
    std::size_t duplicate = 0;
    if (!MakeDictionary(keyViews_, std::span(values_).subspan(frame.valueBase), dict,
                        &duplicate)) {
      return Fail("<dict> has the key " + Quoted(keyViews_[duplicate]) + " twice");
    }
    keys_.resize(frame.keyBase);
    values_.resize(frame.valueBase);
    Place(std::move(dict));
  }

 private:
  struct Frame {
    bool isDict;
    bool keyPending;  // a dictionary's key read, its value not yet
    std::size_t valueBase;
    std::size_t keyBase;
  };

  PlistValue LeafValue(Element leaf) {
    PlistValue value;
    bool outOfRange = false;
    switch (leaf) {
      case Element::String:
        return PlistValue::String(text_);
      case Element::Integer:
        value = ParseInteger(Trim(text_), &outOfRange);
        if (!value) {
          Fail("integer " + Quoted(Trim(text_)) +
               (outOfRange ? " does not fit in 64 bits" : " is not a number"));
        }
        return value;
      case Element::Real:
        value = ParseReal(Trim(text_), &outOfRange);
        if (!value) {
          Fail("real " + Quoted(Trim(text_)) +
               (outOfRange ? " is out of range" : " is not a number"));
        }
        return value;
      case Element::Date:
        value = ParseDate(Trim(text_));
        if (!value) Fail("date " + Quoted(Trim(text_)) + " is not YYYY-MM-DDThh:mm:ssZ");
        return value;
      case Element::Data: {
        std::vector<std::uint8_t> bytes;
        if (!DecodeBase64(text_, bytes)) {
          Fail("data " + Quoted(Trim(text_)) + " is not base64");
          return {};
        }
        return PlistValue::Data(std::move(bytes));
      }
      case Element::True:
      case Element::False:
        if (!IsAllSpace(text_)) {
          Fail(std::string(leaf == Element::True ? "<true/>" : "<false/>") + " holds text");
          return {};
        }
        return PlistValue::Bool(leaf == Element::True);
      default:
        return {};
    }
  }

  void Place(PlistValue value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      haveResult_ = true;
    } else {
      values_.push_back(std::move(value));
    }
  }

  bool failed_ = false;
  std::string why_;
  bool haveResult_ = false;
  std::size_t elements_ = 0;
  Element leaf_ = Element::Unknown;  // the open element holding text, if any
  std::string text_;
  std::vector<Frame> frames_;
  std::vector<PlistValue> values_;  // elements of the open containers, innermost last
  std::vector<std::string> keys_;   // keys of the open dictionaries, innermost last
  std::vector<std::string_view> keyViews_;
  PlistValue result_;
};


// The parser for any XML document: every encoding, DTD internal subsets, all of well-formedness.
class ExpatReader {
 public:
  ExpatReader() : parser_(XML_ParserCreate(nullptr)) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ExpatReader::OnStart, &ExpatReader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &ExpatReader::OnText);
    XML_SetEntityDeclHandler(parser_, &ExpatReader::OnEntityDecl);
    XML_SetSkippedEntityHandler(parser_, &ExpatReader::OnSkippedEntity);
  }
  ~ExpatReader() { XML_ParserFree(parser_); }
  ExpatReader(const ExpatReader&) = delete;
  ExpatReader& operator=(const ExpatReader&) = delete;

  PlistValue Read(std::span<const std::uint8_t> bytes, std::string* whyNot) {
    const auto status = XML_Parse(parser_, reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<int>(bytes.size()), XML_TRUE);
    if (builder_.failed()) {
      *whyNot = "line " + std::to_string(failedLine_) + ": " + builder_.why();
      return {};
    }
    if (status != XML_STATUS_OK) {
      *whyNot = "line " + std::to_string(XML_GetErrorLineNumber(parser_)) + ": " +
                XML_ErrorString(XML_GetErrorCode(parser_));
      return {};
    }
    return builder_.TakeResult();
  }

 private:
  static ExpatReader& Self(void* data) { return *static_cast<ExpatReader*>(data); }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    Self(data).Checked([&](PlistBuilder& b) { b.Start(name); });
  }
  static void OnEnd(void* data, const XML_Char* /*name*/) {
    Self(data).Checked([](PlistBuilder& b) { b.End(); });
  }
  static void OnText(void* data, const XML_Char* s, int len) {
    Self(data).Checked(
        [&](PlistBuilder& b) { b.Text(std::string_view(s, static_cast<std::size_t>(len))); });
  }
  static void OnEntityDecl(void* data, const XML_Char* name, int /*isParameter*/,
                           const XML_Char* /*value*/, int /*length*/, const XML_Char* /*base*/,
                           const XML_Char* /*systemId*/, const XML_Char* /*publicId*/,
                           const XML_Char* /*notation*/) {
    Self(data).Checked([&](PlistBuilder& b) {
      b.Fail("entity declarations are not supported (\"" + std::string(name) + "\")");
    });
  }
  // Reached only for entities the document refers to but never declares, which expat lets pass
  // when a DOCTYPE names an external subset it does not read.
  static void OnSkippedEntity(void* data, const XML_Char* name, int /*isParameter*/) {
    Self(data).Checked(
        [&](PlistBuilder& b) { b.Fail("undefined entity &" + std::string(name) + ";"); });
  }

  // Runs one event, unless a failure came before; stops the parse at the first one. Expat may
  // still deliver an event or two after being stopped.
  template <class Event>
  void Checked(Event&& event) {
    if (builder_.failed()) return;
    event(builder_);
    if (builder_.failed()) {
      failedLine_ = XML_GetCurrentLineNumber(parser_);
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  XML_Parser parser_;
  PlistBuilder builder_;
  XML_Size failedLine_ = 0;
};

}  // namespace

PlistValue ReadXml(std::span<const std::uint8_t> bytes, std::string* whyNot) {
  return ExpatReader().Read(bytes, whyNot);
}

}  // namespace qv::plistfile
