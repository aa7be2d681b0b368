#pragma once
// What the property-list readers and the writer share, and the halves of the XML reader that
// its tests and fuzz target check against each other. Callers use PlistFile.h.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/PlistFile.h"
#include "platform/values/PlistValue.h"
#include "platform/values/Utf8.h"

namespace qv::plistfile {

// What ReadPlist does, with memory running out left to it: tells the format and reads.
Expected<PlistValue> ReadAny(std::span<const std::uint8_t> bytes);

// One fixed empty string, array and dictionary for every read: a file of millions of empty values
// costs one each (they are fixed, so sharing them is not seen but by identity).
const PlistValue& EmptyString();
const PlistValue& EmptyArray();
const PlistValue& EmptyDictionary();

// Each reader takes the whole input, already known to be of its format and within the size limit,
// and gives its value or why not.
Expected<PlistValue> ReadBinary(std::span<const std::uint8_t> bytes);
Expected<PlistValue> ReadXml(std::span<const std::uint8_t> bytes);

// The two halves of ReadXml, apart for tests. The fast reader takes the XML that property-list
// writers produce and declines (false) everything else, leaving it to the expat reader; when it
// takes a document it gives the value the expat reader would give.
bool ReadXmlFast(std::span<const std::uint8_t> bytes, PlistValue& out);
Expected<PlistValue> ReadXmlExpat(std::span<const std::uint8_t> bytes);

// Sets out to a fixed dictionary of keys[i] -> values[i], in that order, taking the values. False,
// with out untouched, when a key is given twice; *duplicate is then the index of its second place.
bool MakeDictionary(std::span<const std::string_view> keys, std::span<PlistValue> values,
                    PlistValue& out, std::size_t* duplicate);

// The length of the well-formed UTF-8 sequence that starts at p (before end) with a byte of 0x80
// or more, or 0 when there is none: the system's one reading of UTF-8 (platform/values/Utf8.h).
inline std::size_t Utf8SequenceLength(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  return qv::Utf8SequenceLength(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate CivilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Days from 1970-01-01 to 2001-01-01.
inline constexpr std::int64_t kDaysFrom1970To2001 = DaysFromCivil(2001, 1, 1);
static_assert(kDaysFrom1970To2001 == 11323);

// Whether a date (seconds since 2001-01-01) lies in years 1 to 9999, the years both formats can
// hold; false for NaN and the infinities.
constexpr bool DateInYears1To9999(double secondsSince2001) noexcept {
  constexpr double kFirst = (DaysFromCivil(1, 1, 1) - kDaysFrom1970To2001) * 86400.0;
  constexpr double kEnd = (DaysFromCivil(10000, 1, 1) - kDaysFrom1970To2001) * 86400.0;
  static_assert(kFirst == -63113904000.0 && kEnd == 252423993600.0);
  return secondsSince2001 >= kFirst && secondsSince2001 < kEnd;
}

// The text of a string as UTF-8, U+0000 included; false when it holds an unpaired UTF-16
// surrogate, which has no UTF-8 form.
bool Utf16StoredToUtf8(const StringObject& s, std::string& out);

// Bytes from a file as a message quotes them: in double quotes, at most kQuotedBytes of them and
// "..." after when there were more, cut before a character rather than inside it. Printable
// ASCII and well-formed UTF-8 are kept; a backslash and a double quote are escaped with a
// backslash; \n, \r and \t are written so; other control characters (C0, DEL) and bytes that
// are not UTF-8 are written \xHH, C1 controls \u0080 to \u009F. The result is one line of
// UTF-8 that a terminal shows as it is.
// EscapedForMessage is the same without the quotes (a key in a key path).
inline constexpr std::size_t kQuotedBytes = 40;
std::string QuotedForMessage(std::string_view bytes);
std::string EscapedForMessage(std::string_view bytes);

// A writer's destination: the whole text in one string, chunks to a sink, or nowhere (a check of
// the value before anything is written). Once the sink refuses a chunk nothing more is sent.
class TextOutput {
 public:
  static TextOutput Into(std::string& whole) { return TextOutput(&whole, nullptr); }
  static TextOutput To(const PlistTextSink& sink) { return TextOutput(nullptr, &sink); }
  static TextOutput Nowhere() { return TextOutput(nullptr, nullptr); }

  // Whether the text goes nowhere, so what only makes text can be skipped.
  bool discarding() const noexcept { return whole_ == nullptr && sink_ == nullptr; }
  // False once the sink refused a chunk.
  bool ok() const noexcept { return ok_; }
  // Why the sink refused it; once, after ok() turned false.
  std::string TakeSinkWhyNot() { return std::move(sinkWhyNot_); }

  TextOutput& operator+=(std::string_view s) {
    if (whole_ != nullptr) {
      whole_->append(s);
    } else if (sink_ != nullptr && s.size() < kPlistWriteChunkSize - used_) {
      // Most pieces leave the chunk short of full: nothing to send yet.
      std::copy(s.begin(), s.end(), buffer_.get() + used_);
      used_ += s.size();
    } else if (sink_ != nullptr) {
      AppendAcrossChunks(s);
    }
    return *this;
  }
  TextOutput& operator+=(char c) { return *this += std::string_view(&c, 1); }
  void Repeat(std::size_t n, char c) {
    static constexpr std::string_view kRun = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    static constexpr std::string_view kSpaces = "                ";
    const std::string_view run = c == '\t' ? kRun : kSpaces;
    if (c != '\t' && c != ' ') {
      for (; n > 0; --n) *this += c;
      return;
    }
    for (; n > run.size(); n -= run.size()) *this += run;
    *this += run.substr(0, n);
  }
  // Sends what is held; the result is ok().
  bool Finish() {
    if (sink_ != nullptr && used_ != 0 && ok_) Send();
    return ok_;
  }

 private:
  // The chunk is plain bytes, copied into without the checks of a growing string, and left
  // unfilled until written.
  TextOutput(std::string* whole, const PlistTextSink* sink) : whole_(whole), sink_(sink) {
    if (sink_ != nullptr) buffer_.reset(new char[kPlistWriteChunkSize]);
  }
  void Send() {
    Expected<void> sent = (*sink_)(std::string_view(buffer_.get(), used_));
    used_ = 0;
    if (!sent) {
      ok_ = false;
      sinkWhyNot_ = std::move(sent).error();
    }
  }
  [[gnu::noinline]] void AppendAcrossChunks(std::string_view s) {
    while (!s.empty() && ok_) {
      const std::size_t n = std::min(s.size(), kPlistWriteChunkSize - used_);
      std::copy_n(s.begin(), n, buffer_.get() + used_);
      used_ += n;
      s.remove_prefix(n);
      if (used_ == kPlistWriteChunkSize) Send();
    }
  }

  std::string* whole_;
  const PlistTextSink* sink_;
  std::unique_ptr<char[]> buffer_;  // the chunk being filled, kPlistWriteChunkSize bytes
  std::size_t used_ = 0;            // of which this many are filled
  bool ok_ = true;
  std::string sinkWhyNot_;
};

// What the XML and JSON writers share: the failure with its key path, the nesting limit, and a
// string's UTF-8 text. A writer derives from it and gives Write(value, depth) and WhyNot().
class TreeWriter {
 protected:
  explicit TreeWriter(TextOutput& out) : out_(out) {}

  bool Fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  // Also what stops a mutable container that holds itself.
  bool Nested(std::size_t depth) {
    if (depth < kPlistMaxNesting) return true;
    return Fail("containers nest more than " + std::to_string(kPlistMaxNesting) + " deep");
  }

  // Sets text to the string's UTF-8 (its own storage, or scratch for one stored as UTF-16);
  // false, with the reason, when it has none.
  bool Utf8Of(const StringObject& s, std::string& scratch, std::string_view& text) {
    if (!s.IsUtf16Stored()) {
      text = s.Utf8View();
      return true;
    }
    if (!Utf16StoredToUtf8(s, scratch)) {
      return Fail("string holds an unpaired UTF-16 surrogate, which has no UTF-8 form");
    }
    text = scratch;
    return true;
  }

  TextOutput& out_;
  std::string why_;
  std::vector<std::string> path_;  // innermost first, filled as a failure unwinds
};

// The whole document to out: head, the value through Writer, then tail. Why not when a value has
// no form, or the sink's reason when the output stopped.
template <class Writer>
Expected<void> WriteDocument(const PlistValue& value, std::string_view head, std::string_view tail,
                             TextOutput& out) {
  out += head;
  Writer writer(out);
  if (!writer.Write(value, 0)) {
    return Unexpected(out.ok() ? writer.WhyNot() : out.TakeSinkWhyNot());
  }
  out += tail;
  if (!out.Finish()) return Unexpected(out.TakeSinkWhyNot());
  return {};
}

// The whole document appended to out, or out left as it was.
template <class Writer>
Expected<void> WriteWhole(const PlistValue& value, std::string_view head, std::string_view tail,
                          std::string& out) {
  const std::size_t start = out.size();
  try {
    TextOutput output = TextOutput::Into(out);
    Expected<void> written = WriteDocument<Writer>(value, head, tail, output);
    if (!written) out.resize(start);
    return written;
  } catch (const std::bad_alloc&) {
    out.resize(start);
    return Unexpected("out of memory");
  }
}

// A streaming write of the whole document. It runs once to check the value, writing nowhere,
// and once to the sink.
template <class Writer>
Expected<void, PlistWriteError> WriteStreaming(const PlistValue& value, std::string_view head,
                                               std::string_view tail, const PlistTextSink& sink) {
  try {
    TextOutput check = TextOutput::Nowhere();
    Expected<void> written = WriteDocument<Writer>(value, head, tail, check);
    PlistWriteFailure failure = PlistWriteFailure::kNoForm;
    if (written) {
      TextOutput out = TextOutput::To(sink);
      written = WriteDocument<Writer>(value, head, tail, out);
      if (written) return {};
      if (!out.ok()) failure = PlistWriteFailure::kSinkFailed;
    }
    return Unexpected(PlistWriteError{failure, std::move(written).error()});
  } catch (const std::bad_alloc&) {
    return Unexpected(PlistWriteError{PlistWriteFailure::kOutOfMemory, "out of memory"});
  }
}

// Appends the bytes in base64 (standard alphabet, "=" padding, no line breaks).
inline void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                (left > 1 ? static_cast<std::uint32_t>(bytes[i + 1]) << 8 : 0) |
                                (left > 2 ? bytes[i + 2] : 0u);
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 0x3F];
    out += left > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
    out += left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
}

// The same through a writer's output, a bounded piece at a time; nothing when it discards.
inline void AppendBase64(TextOutput& out, std::span<const std::uint8_t> bytes) {
  if (out.discarding()) return;
  constexpr std::size_t kPiece = 3 * 1024;
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && out.ok(); i += kPiece) {
    text.clear();
    AppendBase64(text, bytes.subspan(i, std::min(kPiece, bytes.size() - i)));
    out += text;
  }
}

// A date of years 1 to 9999 (DateInYears1To9999) as "YYYY-MM-DDThh:mm:ssZ", in UTC, the
// fraction of a second dropped toward the past, as a clock reads; the text is in `buffer`.
using Iso8601DateBuffer = char[20];
std::string_view Iso8601Date(double secondsSince2001, Iso8601DateBuffer& buffer);

}  // namespace qv::plistfile
