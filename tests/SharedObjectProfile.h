#pragma once
// A binary profile file that is small on disk and vast once read: its one payload's settings hold
// a chain of arrays, each holding the next twice, so `levels` arrays stand for 2^(levels+1) - 1
// values. With 22 levels the file is 285 bytes and stands for more than eight million values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

inline std::string SharedObjectProfile(unsigned levels = 22) {
  std::vector<std::string> objects;
  const auto text = [](std::string_view s) {
    std::string object;
    if (s.size() < 15) {
      object.push_back(static_cast<char>(0x50 | s.size()));
    } else {
      object += "\x5F\x10";
      object.push_back(static_cast<char>(s.size()));
    }
    return object += s;
  };
  const auto refs = [](char marker, std::vector<unsigned> to) {
    std::string object(1, marker);
    for (unsigned ref : to) object.push_back(static_cast<char>(ref));
    return object;
  };
  objects.push_back(refs('\xD3', {1, 2, 3, 4, 5, 6}));  // the profile
  objects.push_back(text("Identifier"));
  objects.push_back(text("DisplayName"));
  objects.push_back(text("Payloads"));
  objects.push_back(text("com.example.sharing"));
  objects.push_back(text("Shared objects"));
  objects.push_back(refs('\xA1', {7}));
  objects.push_back(refs('\xD3', {8, 1, 9, 10, 11, 12}));  // the payload
  objects.push_back(text("Type"));
  objects.push_back(text("Settings"));
  objects.push_back(text("Wi-Fi"));
  objects.push_back(text("com.example.shared.chain"));
  objects.push_back(refs('\xD1', {13, 14}));
  objects.push_back(text("Chain"));
  for (unsigned i = 0; i < levels; ++i) {
    const unsigned next = 15 + i;
    objects.push_back(refs('\xA2', {next, next}));
  }
  objects.push_back("\x09");  // true, at the end of the chain

  std::string file = "bplist00";
  std::vector<std::size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(file.size());
    file += object;
  }
  const std::size_t table = file.size();
  for (std::size_t offset : offsets) file.push_back(static_cast<char>(offset));  // all below 256
  file.append(6, '\0');
  file += "\x01\x01";  // offsets and references one byte wide
  const auto big64 = [&file](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  big64(objects.size());
  big64(0);
  big64(table);
  return file;
}

}  // namespace qv::testing
