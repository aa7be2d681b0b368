#pragma once
// Property-list files: one reader for both formats (XML and binary), an XML writer and a JSON
// writer.
//
// The reader takes a whole file or a whole buffer and gives back one value, or why not. It never
// guesses: anything the format does not allow is a failure, never a partial value. A reason is one
// line of UTF-8 that a terminal shows as it is: bytes quoted from the file have control characters
// and invalid UTF-8 escaped (\n, \x1B, \xFF) and are cut short at 40 bytes, never inside a
// character. Memory running out while reading is a failure too ("out of memory"); no exception
// leaves the reader or the writers. What comes back is made of fixed (immutable) containers; a
// caller that wants to change one takes MutableCopy(). The top-level kind is the caller's to check.
//
// What the reader gives:
//   XML <dict> / binary dictionary    Dictionary, entries in file order; a key given twice fails
//   <array>                           Array
//   <string>, ASCII and UTF-16        String, stored as UTF-8; invalid UTF-8 and unpaired UTF-16
//                                     surrogates fail
//   <integer>, binary integers        Int64 when the value fits, else UInt64 (up to 2^64-1);
//                                     XML takes an optional sign, decimal or 0x hexadecimal
//   <real>, binary reals              Real; XML also takes nan, inf and infinity with an
//                                     optional sign, in any case; a finite value beyond the
//                                     range of a double fails as out of range
//   <true/> <false/>                  the shared booleans
//   <date>                            Date, years 0001 to 9999; XML "YYYY-MM-DDThh:mm:ssZ",
//                                     binary keeps fractions of a second (and fails when not
//                                     a finite number within those years)
//   <data>                            Data; XML base64, whitespace allowed anywhere
//   binary null                       the shared null
// The binary format's UID (keyed-archive reference) and set kinds have no value here and fail.
// Objects that a binary file references from several places come back as one shared value, and
// so do all empty strings, arrays and dictionaries (fixed, so only their identity tells).
//
// Limits: containers nest at most kPlistMaxNesting deep, a file or buffer holds at most
// kPlistMaxFileSize bytes, and a value holds at most kPlistMaxValues values, a shared object
// counted once for every place that references it. Beyond any of them the read fails with a
// reason (never a stack overflow). The last bounds the work of anyone who walks the value (to
// describe, compare or write it): no file within the size limit holds that many values without
// sharing (each takes five bytes or more of a file that holds millions), so only a file that
// shares objects to multiply itself reaches it, as one of 600 bytes standing for 2^40 would.
// The XML reader takes documents in UTF-8, UTF-16, ISO-8859-1 and US-ASCII, and rejects
// entity declarations and references to undeclared entities.
//
// Memory: what the reader sets aside beyond the value it gives back follows what the file reaches
// (a binary object referenced from many places, or through many entries of the offset table, is
// read and kept once; empty strings and containers are shared), so most files take well under
// ten times their size. The most a file can make it take is about 17 times: a binary file of
// millions of distinct one-letter strings, each a value of its own from 8 bytes of the file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "platform/values/Expected.h"
#include "platform/values/PlistValue.h"

namespace qv {

inline constexpr std::size_t kPlistMaxNesting = 512;
inline constexpr std::size_t kPlistMaxFileSize = std::size_t{64} << 20;
inline constexpr std::size_t kPlistMaxValues = std::size_t{16} << 20;

// Limits of a caller's own, at most the reader's: for a caller that walks what it reads (the
// profile store, which turns every value into report items) and so wants its cost bounded more
// tightly than any property list's is. Values are counted as above: every value, a dictionary's
// keys too, a shared object once for every place that references it.
struct PlistReadLimits {
  std::size_t maxFileSize = kPlistMaxFileSize;
  std::size_t maxValues = kPlistMaxValues;
};

// Reads the property list in the file at path, in either format: its value, or one line saying
// why not, without the path (e.g. "line 3: integer \"12abc\" is not a number", "No such file or
// directory").
Expected<PlistValue> ReadPlistFile(const std::string& path);

// The same for a file the caller has opened, read from its current offset to its end. The
// caller keeps the descriptor and closes it.
Expected<PlistValue> ReadPlistFromFile(int fd);

// The same for a property list held in memory; the bytes are only read during the call.
Expected<PlistValue> ReadPlist(std::span<const std::uint8_t> bytes);

// The same as ReadPlist within `limits`: a buffer over maxFileSize bytes fails ("larger than
// 1 MiB"), and so does a value of more than maxValues values ("holds more than 65536 values,
// shared objects counted at every place").
Expected<PlistValue> ReadPlist(std::span<const std::uint8_t> bytes, const PlistReadLimits& limits);
Expected<PlistValue> ReadPlistFromFile(int fd, const PlistReadLimits& limits);

// The values that `value` holds, itself included, counted as the reader counts them; the count
// stops once it passes `stopPast`, so a value of shared objects standing for millions costs no
// more than that to count.
std::size_t CountPlistValues(const PlistValue& value, std::size_t stopPast);

// Appends value to out as an XML property list (UTF-8, tab-indented, ending in a newline): dates
// to the second, data in base64, text escaped. A value that has no XML property-list form (null,
// UUID, URL, error, opaque, a string XML cannot carry, a date outside years 1..9999) fails: out is
// left as it was and the reason names the value's place by key path
// (e.g. "/Payload/2: Opaque values have no property-list form"; a path of more than eight parts
// is shortened to its first and last four, "..." between; each key is quoted as the reader quotes
// file bytes, escaped and cut short, so the reason stays one line). Memory running out fails the
// same way, with "out of memory". The whole text is held in out: for a value of unknown size,
// WritePlistXmlTo below writes it in bounded memory.
Expected<void> WritePlistXml(const PlistValue& value, std::string& out);

// Whether both writers can write a date (seconds since 2001-01-01): one in years 1 to 9999.
bool IsWritablePlistDate(double secondsSince2001) noexcept;

// Appends value to out as JSON (UTF-8, two-space indents, ending in a newline): dictionaries as
// objects in their order, arrays, strings, numbers (NaN and the infinities as null), booleans,
// null; dates as ISO 8601 strings in UTC to the second ("2026-01-02T03:04:05Z"), data as base64
// strings, UUIDs and URLs as their text. Errors, opaque values, strings that are not Unicode and
// dates outside years 1..9999 fail as WritePlistXml does, with the value's key path.
Expected<void> WritePlistJson(const PlistValue& value, std::string& out);

// Where a streaming writer puts its text: each chunk in order, none longer than
// kPlistWriteChunkSize bytes, the bytes valid only during the call. A failure stops the write
// (its destination failed), and its reason is the write's.
using PlistTextSink = std::function<Expected<void>(std::string_view chunk)>;
inline constexpr std::size_t kPlistWriteChunkSize = std::size_t{64} << 10;

// How a streaming write failed, and why.
enum class PlistWriteFailure {
  kNoForm,       // nothing went to the sink: a value has no form in the format (why as above)
  kSinkFailed,   // the sink refused a chunk; the chunks before it were taken. why: the sink's
  kOutOfMemory,  // memory ran out; chunks before may have been taken. why: "out of memory"
};
struct PlistWriteError {
  PlistWriteFailure failure = PlistWriteFailure::kNoForm;
  std::string why;
};

// The same texts as WritePlistXml and WritePlistJson give, handed to sink as they are made, so a
// value that stands for gigabytes of text (a binary file of shared objects) is written in memory
// of one chunk plus the nesting path. The whole value is checked before the first chunk goes
// out, which walks it twice.
Expected<void, PlistWriteError> WritePlistXmlTo(const PlistValue& value, const PlistTextSink& sink);
Expected<void, PlistWriteError> WritePlistJsonTo(const PlistValue& value,
                                                 const PlistTextSink& sink);

// The bytes of the file open at fd (the caller's, left open), read to its end rather than trusting
// its size, or why not: the errno's text (a folder's is EISDIR's), "larger than <maxSize>" as soon
// as the file is known to hold more, or "out of memory".
Expected<std::vector<std::uint8_t>> ReadFileBytes(int fd, std::size_t maxSize);

// A sink that writes each chunk whole to fd (the caller's, left open), going on after short
// writes and signals. A failed write fails with the errno's text ("Bad file descriptor").
PlistTextSink FileDescriptorSink(int fd);

}  // namespace qv
