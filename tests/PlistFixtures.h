#pragma once
// Writing property-list fixtures for tests: XML through the system's own writer, binary by a
// small encoder of this file (the system has no binary writer), and files with a chosen
// modification time, so that a test never depends on how finely the file system's clock ticks.
//
// Failures are reported as GoogleTest failures of the calling test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/plist/PlistFile.h"
#include "platform/values/PlistValue.h"

namespace qv::testing {

// The value as an XML property list.
inline std::string XmlPlist(const PlistValue& value) {
  std::string xml;
  const Expected<void> written = WritePlistXml(value, xml);
  EXPECT_TRUE(written) << written.error();
  return xml;
}

// The value as a binary property list ("bplist00"). Takes dictionaries, arrays, ASCII strings,
// integers, reals, booleans and the null value; anything else fails the test.
class BinaryPlistEncoder {
 public:
  static std::string Encode(const PlistValue& top) {
    BinaryPlistEncoder encoder;
    encoder.Add(top);
    return encoder.Finish();
  }

 private:
  // Object references and offsets are written two and four bytes wide, enough for any fixture.
  static constexpr unsigned kRefSize = 2;
  static constexpr unsigned kOffsetSize = 4;

  static void AppendBigEndian(std::string& out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  static void AppendMarker(std::string& out, unsigned kind, std::size_t count) {
    if (count < 15) {
      out.push_back(static_cast<char>(kind << 4 | count));
      return;
    }
    out.push_back(static_cast<char>(kind << 4 | 0xF));
    out.push_back(0x11);  // the count as a two-byte integer
    AppendBigEndian(out, count, 2);
  }

  std::size_t Add(const PlistValue& value) {
    const std::size_t index = objects_.size();
    objects_.emplace_back();
    std::string bytes;
    if (const DictionaryObject* dict = value.AsDictionary()) {
      std::vector<std::size_t> refs;
      for (const auto& item : dict->Items()) refs.push_back(Add(PlistValue::String(item.key)));
      for (const auto& item : dict->Items()) refs.push_back(Add(item.value));
      AppendMarker(bytes, 0xD, dict->Count());
      for (std::size_t ref : refs) AppendBigEndian(bytes, ref, kRefSize);
    } else if (const ArrayObject* array = value.AsArray()) {
      std::vector<std::size_t> refs;
      for (const PlistValue& element : *array) refs.push_back(Add(element));
      AppendMarker(bytes, 0xA, array->Count());
      for (std::size_t ref : refs) AppendBigEndian(bytes, ref, kRefSize);
    } else if (const StringObject* string = value.AsString()) {
      const std::string_view text = string->Utf8View();
      for (char c : text) EXPECT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << "ASCII only";
      AppendMarker(bytes, 0x5, text.size());
      bytes.append(text);
    } else if (const NumberObject* number = value.AsNumber()) {
      if (number->IsFloat()) {
        std::uint64_t bits;
        const double real = number->FloatValue();
        std::memcpy(&bits, &real, sizeof bits);
        bytes.push_back(0x23);
        AppendBigEndian(bytes, bits, 8);
      } else {
        bytes.push_back(0x13);
        AppendBigEndian(bytes, static_cast<std::uint64_t>(*value.IntegerValue()), 8);
      }
    } else if (value.IsExactly(PlistKind::Boolean)) {
      bytes.push_back(*value.BoolValue() ? 0x09 : 0x08);
    } else if (value.IsExactly(PlistKind::Null)) {
      bytes.push_back(0x00);
    } else {
      ADD_FAILURE() << "no binary fixture form for " << value.KindName();
    }
    objects_[index] = std::move(bytes);
    return index;
  }

  std::string Finish() const {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string& object : objects_) {
      offsets.push_back(out.size());
      out += object;
    }
    const std::size_t tableOffset = out.size();
    for (std::size_t offset : offsets) AppendBigEndian(out, offset, kOffsetSize);
    out.append(6, '\0');  // five unused bytes and the sort version
    out.push_back(static_cast<char>(kOffsetSize));
    out.push_back(static_cast<char>(kRefSize));
    AppendBigEndian(out, objects_.size(), 8);
    AppendBigEndian(out, 0, 8);  // the top object comes first
    AppendBigEndian(out, tableOffset, 8);
    return out;
  }

  std::vector<std::string> objects_;
};

inline std::string BinaryPlist(const PlistValue& value) {
  return BinaryPlistEncoder::Encode(value);
}

// Replaces the file at path with bytes, making the directories on the way. The new file takes
// the old one's place in one rename, as an administrator's tools do.
inline void WriteFileAtomically(const std::string& path, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  ASSERT_FALSE(error) << path << ": " << error.message();
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << temporary;
  }
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0)
      << path << ": " << std::strerror(errno);
}

// Sets the modification time of the entry at path itself (a symbolic link's own).
inline void SetModificationTime(const std::string& path, std::int64_t seconds,
                                std::int64_t nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

// Removes whatever is at path (a file, a link, a whole directory); nothing there is fine.
inline void RemoveEntry(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace qv::testing
