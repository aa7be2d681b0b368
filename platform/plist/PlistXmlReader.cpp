// The XML property-list reader, on expat: a real XML parser (encodings, comments, CDATA, character
// references, well-formedness) that streams events, so nesting is our own explicit stack rather
// than recursion. What each element means, and every check of its text, is ours.

#include <expat.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistFileDetail.h"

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
    default: break;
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

// For messages: the text as written, escaped and cut short when long.
std::string Quoted(std::string_view s) { return QuotedForMessage(s); }

// An element or entity name for a message: XML names hold no controls, but may be of any length.
std::string Named(std::string_view name) { return EscapedForMessage(name); }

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
  // from_chars also takes "nan(chars)", a form of C's strtod that no writer uses.
  if (const std::string_view magnitude = s.substr(!s.empty() && s[0] == '-');
      !magnitude.empty() && (magnitude[0] == 'n' || magnitude[0] == 'N') && magnitude.size() != 3) {
    return {};
  }
  double value = 0;
  const char* end = s.data() + s.size();
  const auto [stop, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || stop != end) return {};
  if (ec == std::errc::result_out_of_range) *outOfRange = true;
  if (ec != std::errc()) return {};
  return PlistValue::Real(value);
}

// "YYYY-MM-DDThh:mm:ssZ", UTC, years 0001 to 9999: the years the writer can write.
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
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return {};
  }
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
      return Fail("element <" + Named(name) + "> inside a value");
    }
    const Element element = ElementNamed(name);
    ++elements_;
    if (element == Element::Plist) {
      if (elements_ != 1) return Fail("<plist> is allowed only as the root element");
      return;
    }
    if (element == Element::Unknown) return Fail("unknown element <" + Named(name) + ">");

    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    if (element == Element::Key) {
      if (parent == nullptr || !parent->isDict) return Fail("<key> outside a <dict>");
      if (parent->keyPending) return Fail("key " + Quoted(keys_.back()) + " has no value");
      parent->keyPending = true;
    } else if (parent == nullptr) {
      if (haveResult_) return Fail("<plist> holds more than one value");
    } else if (parent->isDict) {
      if (!parent->keyPending) {
        return Fail("<" + Named(name) + "> in a <dict> without a <key>");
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
    if (values_.size() == frame.valueBase) {
      if (frame.keyPending) return Fail("key " + Quoted(keys_.back()) + " has no value");
      return Place(frame.isDict ? EmptyDictionary() : EmptyArray());
    }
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
    if (!MakeDictionary(keyViews_, std::span(values_).subspan(frame.valueBase), dict, &duplicate)) {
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
      case Element::String: return text_.empty() ? EmptyString() : PlistValue::String(text_);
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
      default: return {};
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
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ExpatReader::OnStart, &ExpatReader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &ExpatReader::OnText);
    XML_SetEntityDeclHandler(parser_, &ExpatReader::OnEntityDecl);
    XML_SetSkippedEntityHandler(parser_, &ExpatReader::OnSkippedEntity);
  }
  ~ExpatReader() { XML_ParserFree(parser_); }
  ExpatReader(const ExpatReader&) = delete;
  ExpatReader& operator=(const ExpatReader&) = delete;

  Expected<PlistValue> Read(std::span<const std::uint8_t> bytes) {
    if (parser_ == nullptr) return Unexpected("out of memory");
    const auto status = XML_Parse(parser_, reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<int>(bytes.size()), XML_TRUE);
    if (builder_.failed()) {
      return Unexpected(builder_.why() == "out of memory"
                            ? builder_.why()
                            : "line " + std::to_string(failedLine_) + ": " + builder_.why());
    }
    if (status != XML_STATUS_OK && XML_GetErrorCode(parser_) == XML_ERROR_NO_MEMORY) {
      return Unexpected("out of memory");
    }
    if (status != XML_STATUS_OK) {
      return Unexpected("line " + std::to_string(XML_GetErrorLineNumber(parser_)) + ": " +
                        XML_ErrorString(XML_GetErrorCode(parser_)));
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
      b.Fail("entity declarations are not supported (" + Quoted(name) + ")");
    });
  }
  // Reached only for entities the document refers to but never declares, which expat lets pass
  // when a DOCTYPE names an external subset it does not read.
  static void OnSkippedEntity(void* data, const XML_Char* name, int /*isParameter*/) {
    Self(data).Checked([&](PlistBuilder& b) { b.Fail("undefined entity &" + Named(name) + ";"); });
  }

  // Runs one event, unless a failure came before; stops the parse at the first one. Expat may
  // still deliver an event or two after being stopped.
  // Memory running out in an event fails the read like any other reason: no exception may cross
  // expat's C frames.
  template <class Event>
  void Checked(Event&& event) {
    if (builder_.failed()) return;
    try {
      event(builder_);
    } catch (const std::bad_alloc&) {
      builder_.Fail("out of memory");
    }
    if (builder_.failed()) {
      failedLine_ = XML_GetCurrentLineNumber(parser_);
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  XML_Parser parser_;
  PlistBuilder builder_;
  XML_Size failedLine_ = 0;
};

// A parser for the XML that property-list writers produce, for speed: expat's own per-event cost
// is about half of what reading costs through it. It takes UTF-8 documents with an optional XML
// declaration, an optional DOCTYPE without internal subset, comments, CDATA sections, the
// predefined entities and character references, and at most one attribute per element; for those
// it checks well-formedness as XML requires. Everything else (other encodings, internal subsets,
// processing instructions, named entities) and every error, of XML or of the property list, it
// declines, and the document goes to expat, which gives the value or the reason with its line.
class FastXmlReader {
 public:
  bool Read(std::span<const std::uint8_t> bytes, PlistValue& out) {
    p_ = bytes.data();
    end_ = p_ + bytes.size();
    if (Starts("\xEF\xBB\xBF")) p_ += 3;
    if (Starts("<?xml") && end_ - p_ > 5 && IsXmlSpace(static_cast<char>(p_[5])) &&
        !XmlDeclaration()) {
      return false;
    }
    bool sawDoctype = false;
    for (;;) {  // the prolog
      SkipSpace();
      if (Starts("<!--")) {
        if (!Comment()) return false;
      } else if (Starts("<!DOCTYPE")) {
        if (sawDoctype || !Doctype()) return false;
        sawDoctype = true;
      } else if (Starts("<") && end_ - p_ > 1 && IsNameStart(p_[1])) {
        break;
      } else {
        return false;
      }
    }
    do {  // the root element
      if (p_ == end_) return false;
      bool ok;
      if (*p_ == '<') {
        if (Starts("</")) {
          ok = EndTag();
        } else if (Starts("<!--")) {
          ok = Comment();
        } else if (Starts("<![CDATA[")) {
          ok = CData();
        } else {
          ok = StartTag();
        }
      } else if (*p_ == '&') {
        ok = Reference();
      } else {
        ok = Text();
      }
      if (!ok || builder_.failed()) return false;
    } while (!open_.empty());
    for (;;) {  // what may follow the root
      SkipSpace();
      if (p_ == end_) break;
      if (!Starts("<!--") || !Comment()) return false;
    }
    out = builder_.TakeResult();
    return static_cast<bool>(out);
  }

 private:
  static bool IsNameStart(std::uint8_t c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  }
  static bool IsNameChar(std::uint8_t c) noexcept {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }

  bool Starts(std::string_view s) const noexcept {
    return static_cast<std::size_t>(end_ - p_) >= s.size() &&
           std::memcmp(p_, s.data(), s.size()) == 0;
  }
  void SkipSpace() noexcept {
    while (p_ < end_ && IsXmlSpace(static_cast<char>(*p_))) ++p_;
  }
  // Skips required white space; false when there is none.
  bool Space() noexcept {
    const std::uint8_t* before = p_;
    SkipSpace();
    return p_ != before;
  }

  // An ASCII name; empty when there is none or it goes on in characters beyond ASCII.
  std::string_view Name() noexcept {
    const std::uint8_t* start = p_;
    if (p_ == end_ || !IsNameStart(*p_)) return {};
    while (p_ < end_ && IsNameChar(*p_)) ++p_;
    if (p_ < end_ && *p_ >= 0x80) return {};
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)};
  }

  // Steps over one character XML allows (other than those the caller looks for itself); false
  // for the others and for bytes that are not UTF-8. Sets sawCr at a carriage return, which XML
  // reads as a line end.
  bool Char(bool& sawCr) noexcept {
    const std::uint8_t c = *p_;
    if (c >= 0x20 && c < 0x80) {
      ++p_;
      return true;
    }
    if (c < 0x80) {
      if (c != '\t' && c != '\n' && c != '\r') return false;
      sawCr |= c == '\r';
      ++p_;
      return true;
    }
    const std::size_t n = Utf8SequenceLength(p_, end_);
    if (n == 0 || (n == 3 && p_[0] == 0xEF && p_[1] == 0xBF && p_[2] >= 0xBE)) return false;
    p_ += n;
    return true;
  }

  // Hands [start, p_) to the builder as text, line ends read as XML reads them.
  void Emit(const std::uint8_t* start, const std::uint8_t* stop, bool sawCr) {
    std::string_view text(reinterpret_cast<const char*>(start),
                          static_cast<std::size_t>(stop - start));
    if (sawCr) {
      scratch_.clear();
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
          scratch_ += text[i];
        } else if (i + 1 == text.size() || text[i + 1] != '\n') {
          scratch_ += '\n';
        }
      }
      text = scratch_;
    }
    builder_.Text(text);
  }

  bool Text() {
    const std::uint8_t* start = p_;
    bool sawCr = false;
    while (p_ < end_ && *p_ != '<' && *p_ != '&') {
      if (*p_ == ']' && Starts("]]>")) return false;
      if (!Char(sawCr)) return false;
    }
    Emit(start, p_, sawCr);
    return true;
  }

  bool CData() {
    p_ += 9;
    const std::uint8_t* start = p_;
    bool sawCr = false;
    while (!Starts("]]>")) {
      if (p_ == end_ || !Char(sawCr)) return false;
    }
    Emit(start, p_, sawCr);
    p_ += 3;
    return true;
  }

  bool Comment() {
    p_ += 4;
    bool sawCr = false;
    while (!Starts("--")) {
      if (p_ == end_ || !Char(sawCr)) return false;
    }
    if (!Starts("-->")) return false;  // "--" may only end a comment
    p_ += 3;
    return true;
  }

  bool Reference() {
    static constexpr std::pair<std::string_view, std::string_view> kPredefined[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
    for (const auto& [entity, text] : kPredefined) {
      if (Starts(entity)) {
        p_ += entity.size();
        builder_.Text(text);
        return true;
      }
    }
    if (!Starts("&#")) return false;
    p_ += 2;
    const bool hex = p_ < end_ && *p_ == 'x';
    if (hex) ++p_;
    std::uint32_t code = 0;
    const auto [stop, ec] =
        std::from_chars(reinterpret_cast<const char*>(p_), reinterpret_cast<const char*>(end_),
                        code, hex ? 16 : 10);
    const auto* after = reinterpret_cast<const std::uint8_t*>(stop);
    if (ec != std::errc() || after == p_ || after == end_ || *after != ';') return false;
    p_ = after + 1;
    const bool isChar = code == 0x9 || code == 0xA || code == 0xD ||
                        (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                        (code >= 0x10000 && code <= 0x10FFFF);
    if (!isChar) return false;
    char utf8[4];
    std::size_t n;
    if (code < 0x80) {
      utf8[0] = static_cast<char>(code);
      n = 1;
    } else if (code < 0x800) {
      utf8[0] = static_cast<char>(0xC0 | code >> 6);
      utf8[1] = static_cast<char>(0x80 | (code & 0x3F));
      n = 2;
    } else if (code < 0x10000) {
      utf8[0] = static_cast<char>(0xE0 | code >> 12);
      utf8[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
      utf8[2] = static_cast<char>(0x80 | (code & 0x3F));
      n = 3;
    } else {
      utf8[0] = static_cast<char>(0xF0 | code >> 18);
      utf8[1] = static_cast<char>(0x80 | (code >> 12 & 0x3F));
      utf8[2] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
      utf8[3] = static_cast<char>(0x80 | (code & 0x3F));
      n = 4;
    }
    builder_.Text(std::string_view(utf8, n));
    return true;
  }

  bool StartTag() {
    ++p_;
    const std::string_view name = Name();
    if (name.empty()) return false;
    bool sawAttribute = false;
    for (;;) {
      const bool spaced = Space();
      if (p_ == end_) return false;
      if (*p_ == '>') {
        ++p_;
        builder_.Start(name);
        open_.push_back(name);
        return true;
      }
      if (Starts("/>")) {
        p_ += 2;
        builder_.Start(name);
        builder_.End();
        return true;
      }
      // One attribute at most: with two, XML would also have us check they differ.
      if (!spaced || sawAttribute || !Attribute()) return false;
      sawAttribute = true;
    }
  }

  // name = "value", the value skipped: no element here has attributes that mean anything.
  bool Attribute() {
    if (Name().empty()) return false;
    SkipSpace();
    if (!Starts("=")) return false;
    ++p_;
    SkipSpace();
    return Quoted("<&");
  }

  // A quoted literal whose characters are not among `refused` (nor beyond ASCII, when ascii);
  // the quotes are ' or ".
  bool Quoted(std::string_view refused, bool ascii = false) {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    const std::uint8_t quote = *p_++;
    bool sawCr = false;
    while (p_ < end_ && *p_ != quote) {
      if (refused.find(static_cast<char>(*p_)) != std::string_view::npos ||
          (ascii && *p_ >= 0x80) || !Char(sawCr)) {
        return false;
      }
    }
    if (p_ == end_) return false;
    ++p_;
    return true;
  }

  bool EndTag() {
    p_ += 2;
    const std::string_view name = Name();
    if (name.empty() || name != open_.back()) return false;
    SkipSpace();
    if (!Starts(">")) return false;
    ++p_;
    open_.pop_back();
    builder_.End();
    return true;
  }

  // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>, encoding and standalone optional.
  bool XmlDeclaration() {
    p_ += 5;
    constexpr std::string_view kNames[] = {"version", "encoding", "standalone"};
    constexpr std::size_t kCount = std::size(kNames);
    std::size_t next = 0;  // the names must come in this order, version first
    while (Space() && !Starts("?>")) {
      const std::string_view name = Name();
      std::size_t at = next;
      while (at < kCount && kNames[at] != name) ++at;
      if (at == kCount || (next == 0 && at != 0)) return false;
      SkipSpace();
      if (!Starts("=")) return false;
      ++p_;
      SkipSpace();
      const std::uint8_t* value = p_ + 1;
      if (!Quoted("<&")) return false;
      const std::string_view text(reinterpret_cast<const char*>(value),
                                  static_cast<std::size_t>(p_ - 1 - value));
      const bool known = at == 0   ? text == "1.0"
                         : at == 1 ? text == "UTF-8" || text == "utf-8"
                                   : text == "yes" || text == "no";
      if (!known) return false;
      next = at + 1;
    }
    if (next == 0 || !Starts("?>")) return false;
    p_ += 2;
    return true;
  }

  // <!DOCTYPE name>, <!DOCTYPE name SYSTEM "uri"> or <!DOCTYPE name PUBLIC "id" "uri">.
  bool Doctype() {
    p_ += 9;
    if (!Space() || Name().empty()) return false;
    const bool spaced = Space();
    if (Starts("SYSTEM") || Starts("PUBLIC")) {
      const bool isPublic = *p_ == 'P';
      p_ += 6;
      if (!spaced || !Space()) return false;
      if (isPublic) {
        if (!Quoted(kNotPublicIdChars, true) || !Space()) return false;
      }
      if (!Quoted("")) return false;
      SkipSpace();
    }
    if (!Starts(">")) return false;
    ++p_;
    return true;
  }

  // The ASCII characters a public identifier may not hold, besides the C0 controls that are not
  // white space, which Char refuses; DEL is one of them.
  static constexpr std::string_view kNotPublicIdChars = "\t\"&<>[\\]^`{|}~\x7F";

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  PlistBuilder builder_;
  std::vector<std::string_view> open_;  // names of the open elements, innermost last
  std::string scratch_;
};

}  // namespace

bool ReadXmlFast(std::span<const std::uint8_t> bytes, PlistValue& out) {
  return FastXmlReader().Read(bytes, out);
}

Expected<PlistValue> ReadXmlExpat(std::span<const std::uint8_t> bytes) {
  return ExpatReader().Read(bytes);
}

Expected<PlistValue> ReadXml(std::span<const std::uint8_t> bytes) {
  PlistValue value;
  if (ReadXmlFast(bytes, value)) return value;
  return ReadXmlExpat(bytes);
}

}  // namespace qv::plistfile
