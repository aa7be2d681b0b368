// Reading property lists: an array of 10,000 dictionaries of 8 entries, in the binary and the
// XML form, by our reader and by libplist (the anchor) in the same run. The files are written by
// libplist, so both readers read the very same bytes. Prints our time over libplist's per format.

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "platform/plist/PlistFile.h"

namespace {

// Builds one property list in memory, serialises it to both formats and times how fast each reader
// turns those bytes back into a value tree. TheFiles makes the bytes once and keeps them for the
// whole process; the four BM_ functions pass one of its buffers to Ours or Libplist. Each loop
// parses, checks the item count and releases the tree, so both readers are timed over the same
// work.
constexpr int kItems = 10'000;

struct Files {
  std::vector<std::uint8_t> binary;
  std::vector<std::uint8_t> xml;
};

const Files& TheFiles() {
  // Built on the first call, which main makes before the benchmarks start, so no timed loop pays
  // for it.
  static const Files files = [] {
    plist_t array = plist_new_array();
    for (int i = 0; i < kItems; ++i) {
      plist_t item = plist_new_dict();
      const std::string id = "org.example.item." + std::to_string(i);
      const std::string name = "Item number " + std::to_string(i);
      std::uint8_t payload[16];
      // The cast keeps the low byte: for i = 9 and b = 0, 279 becomes 23.
      for (int b = 0; b < 16; ++b) payload[b] = static_cast<std::uint8_t>(i * 31 + b);
      // The dictionary takes ownership of each node set in it, and the array of each dictionary,
      // so freeing the array later releases the whole tree.
      plist_dict_set_item(item, "Identifier", plist_new_string(id.c_str()));
      plist_dict_set_item(item, "Name", plist_new_string(name.c_str()));
      plist_dict_set_item(item, "Index", plist_new_uint(static_cast<std::uint64_t>(i)));
      // Widened before multiplying, because the last item's product, 9999 * 1000003 = 9999029997,
      // overflows 32 bits.
      plist_dict_set_item(item, "Size", plist_new_uint(static_cast<std::uint64_t>(i) * 1000003));
      plist_dict_set_item(item, "Ratio", plist_new_real(i / 7.0));
      plist_dict_set_item(item, "Enabled", plist_new_bool(i % 2 == 1));
      plist_dict_set_item(item, "Modified", plist_new_date(700'000'000 + i, 0));
      plist_dict_set_item(item, "Payload",
                          plist_new_data(reinterpret_cast<const char*>(payload), sizeof payload));
      plist_array_append_item(array, item);
    }
    Files out;
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(array, &bytes, &length);
    out.binary.assign(bytes, bytes + length);
    // The bytes were copied into the vector, so libplist's buffer can go before the pointer is
    // reused for the XML.
    plist_to_bin_free(bytes);
    plist_to_xml(array, &bytes, &length);
    out.xml.assign(bytes, bytes + length);
    plist_to_xml_free(bytes);
    plist_free(array);
    return out;
  }();
  return files;
}

void Ours(benchmark::State& state, const std::vector<std::uint8_t>& file) {
  for (auto _ : state) {
    qv::Expected<qv::PlistValue> value = qv::ReadPlist(file);
    if (!value || value->AsArray()->Count() != kItems) {
      state.SkipWithError(
          ("our reader failed: " + (value ? std::string() : value.error())).c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void Libplist(benchmark::State& state, const std::vector<std::uint8_t>& file, bool binary) {
  for (auto _ : state) {
    // Reset on each pass, so a failed parse shows as null and not as the previous, already freed
    // tree.
    plist_t value = nullptr;
    const auto* bytes = reinterpret_cast<const char*>(file.data());
    const auto size = static_cast<std::uint32_t>(file.size());
    binary ? plist_from_bin(bytes, size, &value) : plist_from_xml(bytes, size, &value);
    if (value == nullptr || plist_array_get_size(value) != kItems) {
      state.SkipWithError("libplist failed");
      break;
    }
    benchmark::DoNotOptimize(value);
    // Freed inside the timed loop, as Ours also destroys its value at the end of each pass.
    plist_free(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_Binary_Ours(benchmark::State& state) { Ours(state, TheFiles().binary); }
void BM_Binary_Libplist(benchmark::State& state) { Libplist(state, TheFiles().binary, true); }
void BM_Xml_Ours(benchmark::State& state) { Ours(state, TheFiles().xml); }
void BM_Xml_Libplist(benchmark::State& state) { Libplist(state, TheFiles().xml, false); }

BENCHMARK(BM_Binary_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Binary_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Libplist)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("input: binary %zu bytes, XML %zu bytes\n", TheFiles().binary.size(),
              TheFiles().xml.size());
  return qv::bench::RunWithRatios(
      argc, argv, {{"BM_Binary_Ours", "BM_Binary_Libplist"}, {"BM_Xml_Ours", "BM_Xml_Libplist"}});
}
