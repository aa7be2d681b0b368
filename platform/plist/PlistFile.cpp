// Reading a property list: telling the format, the size limit and reading the file. The formats
// themselves are in PlistBinaryReader.cpp, PlistXmlReader.cpp and PlistXmlWriter.cpp.

#include "platform/plist/PlistFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <system_error>
#include <vector>

#include "platform/plist/PlistFileDetail.h"
#include "platform/values/OwnedFd.h"

namespace qv {
namespace {

std::string TooLarge(std::size_t limit = kPlistMaxFileSize) {
  if (limit % (std::size_t{1} << 20) == 0)
    return "larger than " + std::to_string(limit >> 20) + " MiB";
  return "larger than " + std::to_string(limit) + " bytes";
}

bool LooksLikeXml(std::span<const std::uint8_t> bytes) noexcept {
  for (std::uint8_t b : bytes) {
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
    // '<', a byte-order mark (UTF-8 EF, UTF-16 FE/FF) or the zero half of a UTF-16 '<'.
    return b == '<' || b == 0xEF || b == 0xFE || b == 0xFF || b == 0x00;
  }
  return false;
}

}  // namespace

Expected<PlistValue> ReadPlist(std::span<const std::uint8_t> bytes) {
  // A file can make the reader build far more than the file holds (a binary file of shared
  // objects stands for millions of values): memory running out is one more reason to fail, and
  // what was built so far goes as the exception unwinds.
  try {
    return plistfile::ReadAny(bytes);
  } catch (const std::bad_alloc&) {
    return Unexpected("out of memory");
  }
}

Expected<PlistValue> ReadPlist(std::span<const std::uint8_t> bytes, const PlistReadLimits& limits) {
  if (bytes.size() > limits.maxFileSize) return Unexpected(TooLarge(limits.maxFileSize));
  Expected<PlistValue> value = ReadPlist(bytes);
  // The reader's own limit has bounded the count, so counting against a smaller one costs at
  // most that one.
  if (value && limits.maxValues < kPlistMaxValues &&
      CountPlistValues(*value, limits.maxValues) > limits.maxValues) {
    return Unexpected("holds more than " + std::to_string(limits.maxValues) +
                      " values, shared objects counted at every place");
  }
  return value;
}

std::size_t CountPlistValues(const PlistValue& value, std::size_t stopPast) {
  // A container's elements (and keys) are counted when it is met, and only containers wait on the
  // stack, so the count stops before the stack holds more than stopPast of them.
  std::size_t count = 1;
  std::vector<const PlistValue*> pending;
  const auto wait = [&pending](const PlistValue& v) {
    if (v.AsDictionary() != nullptr || v.AsArray() != nullptr) pending.push_back(&v);
  };
  wait(value);
  while (!pending.empty() && count <= stopPast) {
    const PlistValue& v = *pending.back();
    pending.pop_back();
    if (const DictionaryObject* dict = v.AsDictionary()) {
      count += 2 * dict->Count();
      if (count > stopPast) break;
      for (const DictionaryObject::Item& item : dict->Items()) wait(item.value);
    } else if (const ArrayObject* array = v.AsArray()) {
      count += array->Count();
      if (count > stopPast) break;
      for (const PlistValue& element : *array) wait(element);
    }
  }
  return count;
}

namespace plistfile {

Expected<PlistValue> ReadAny(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kBinaryMagic = "bplist";
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                              std::min<std::size_t>(bytes.size(), 8));
  if (bytes.size() > kPlistMaxFileSize) return Unexpected(TooLarge());
  if (bytes.empty()) return Unexpected("empty");
  if (head.starts_with(kBinaryMagic)) {
    if (head == "bplist00") return plistfile::ReadBinary(bytes);
    return Unexpected("binary property-list version " + QuotedForMessage(head) +
                      " is not supported");
  }
  if (LooksLikeXml(bytes)) return plistfile::ReadXml(bytes);
  return Unexpected("neither a binary nor an XML property list");
}

}  // namespace plistfile

Expected<PlistValue> ReadPlistFile(const std::string& path) {
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(ErrnoText());
  return ReadPlistFromFile(fd.get());
}

Expected<PlistValue> ReadPlistFromFile(int fd) { return ReadPlistFromFile(fd, PlistReadLimits{}); }

Expected<std::vector<std::uint8_t>> ReadFileBytes(int fd, std::size_t maxSize) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Unexpected(ErrnoText(errno));
  if (S_ISDIR(info.st_mode)) return Unexpected(ErrnoText(EISDIR));
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > maxSize)
    return Unexpected(TooLarge(maxSize));
  // Read to the end rather than trusting the size: the file may change under us, and pipes have
  // none. One byte past the limit is enough to know it is too large.
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  try {
    bytes.resize(S_ISREG(info.st_mode) ? std::min<std::size_t>(info.st_size, maxSize) + 1
                                       : std::min<std::size_t>(64 << 10, maxSize + 1));
    for (;;) {
      if (used == bytes.size()) {
        if (used > maxSize) return Unexpected(TooLarge(maxSize));
        bytes.resize(std::min(bytes.size() * 2, maxSize + 1));
      }
      const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(ErrnoText(errno));
      }
      used += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return Unexpected("out of memory");
  }
  bytes.resize(used);
  return bytes;
}

Expected<PlistValue> ReadPlistFromFile(int fd, const PlistReadLimits& given) {
  Expected<std::vector<std::uint8_t>> bytes =
      ReadFileBytes(fd, std::min(given.maxFileSize, kPlistMaxFileSize));
  if (!bytes) return Unexpected(std::move(bytes).error());
  return ReadPlist(std::span<const std::uint8_t>(*bytes), given);
}

bool IsWritablePlistDate(double secondsSince2001) noexcept {
  return plistfile::DateInYears1To9999(secondsSince2001);
}

PlistTextSink FileDescriptorSink(int fd) {
  return [fd](std::string_view chunk) -> Expected<void> {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(ErrnoText());
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

namespace plistfile {

const PlistValue& EmptyString() {
  static const PlistValue* const empty = new PlistValue(PlistValue::String(""));
  return *empty;
}

const PlistValue& EmptyArray() {
  static const PlistValue* const empty = new PlistValue(PlistValue::Array({}));
  return *empty;
}

const PlistValue& EmptyDictionary() {
  static const PlistValue* const empty = new PlistValue(PlistValue::Dictionary({}));
  return *empty;
}

namespace {

// Appends the escaped character at p (before end) to out and returns its length in bytes: text
// escaped as everywhere else (platform/values/Utf8.h), with `\` and `"` escaped too so that a
// quotation is read back unchanged.
std::size_t AppendEscaped(const std::uint8_t* p, const std::uint8_t* end, std::string& out) {
  if (*p == '\\' || *p == '"') {
    out += '\\';
    out += static_cast<char>(*p);
    return 1;
  }
  const std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  return AppendEscapedCharacter(out, text, 0);
}

}  // namespace

std::string EscapedForMessage(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  const auto* shownEnd = p + std::min(bytes.size(), kQuotedBytes);
  std::string out;
  while (p < end) {
    // A character that does not end within the bytes shown is left out whole.
    const std::size_t n = *p >= 0x80 ? std::max<std::size_t>(Utf8SequenceLength(p, end), 1) : 1;
    if (p + n > shownEnd) break;
    p += AppendEscaped(p, end, out);
  }
  if (p < end) out += "...";
  return out;
}

std::string QuotedForMessage(std::string_view bytes) {
  return "\"" + EscapedForMessage(bytes) + "\"";
}

bool MakeDictionary(std::span<const std::string_view> keys, std::span<PlistValue> values,
                    PlistValue& out, std::size_t* duplicate) {
  PlistValue dict = PlistValue::Dictionary(keys, values);
  if (dict.AsDictionary()->Count() == keys.size()) {
    out = std::move(dict);
    return true;
  }
  // Rare, but a file can make it so with any number of keys: sort the places by key (and place),
  // then the duplicate is the earliest place that follows one of the same key. Sorting rather than
  // hashing keeps this n log n whatever keys the file chose.
  std::vector<std::size_t> places(keys.size());
  std::iota(places.begin(), places.end(), std::size_t{0});
  std::sort(places.begin(), places.end(), [keys](std::size_t a, std::size_t b) {
    const int order = keys[a].compare(keys[b]);
    return order != 0 ? order < 0 : a < b;
  });
  std::size_t first = keys.size();
  for (std::size_t i = 1; i < places.size(); ++i) {
    if (keys[places[i]] == keys[places[i - 1]]) first = std::min(first, places[i]);
  }
  *duplicate = first;
  return false;
}

}  // namespace plistfile
}  // namespace qv
