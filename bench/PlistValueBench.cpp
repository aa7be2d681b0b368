// What sharing a value costs: a reference copy against one atomic increment and decrement (the
// anchor), and a key look-up in a small dictionary, which allocates nothing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bench/RatioReporter.h"
#include "platform/values/PlistValue.h"

namespace {

using qv::PlistValue;

// Measures the cost of copying and dropping a PlistValue beside a bare atomic add and subtract on
// this counter, and of finding a key in dictionaries of 3 and 1,000 entries. Each anchor pass
// returns the counter to 1, so it never reaches zero.
std::atomic<std::uint32_t> gCount{1};

void BM_AnchorAtomicIncrementAndDecrement(benchmark::State& state) {
  for (auto _ : state) {
    gCount.fetch_add(1, std::memory_order_relaxed);
    // A compiler barrier that keeps the add and the subtract from being merged into nothing.
    benchmark::ClobberMemory();
    gCount.fetch_sub(1, std::memory_order_acq_rel);
  }
}
BENCHMARK(BM_AnchorAtomicIncrementAndDecrement);

void BM_ReferenceCopy(benchmark::State& state) {
  const PlistValue value = PlistValue::String("QVR_Profiles");
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so the time covers taking and releasing it.
    PlistValue copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ReferenceCopy);

void BM_SmallDictionaryLookUp(benchmark::State& state) {
  const PlistValue request =
      PlistValue::Dictionary({{"Command", PlistValue::String("VorlixReport_Profiles")},
                              {"LocBundlePath", PlistValue::String("/opt/qv/Profiles.bundle")},
                              {"_XPCUtilInternal", PlistValue::False()}});
  // Taken once outside the loop, so only Find is timed.
  const qv::DictionaryObject* dict = request.AsDictionary();
  for (auto _ : state) benchmark::DoNotOptimize(dict->Find("LocBundlePath"));
}
BENCHMARK(BM_SmallDictionaryLookUp);

void BM_LargeDictionaryLookUp(benchmark::State& state) {
  PlistValue big = PlistValue::MutableDictionary();
  // The keys run from key0 to key999, so the look-up of key777 finds an entry.
  for (int i = 0; i < 1000; ++i)
    big.AsMutableDictionary()->Set("key" + std::to_string(i), PlistValue::Int32(i));
  const qv::DictionaryObject* dict = big.AsDictionary();
  for (auto _ : state) benchmark::DoNotOptimize(dict->Find("key777"));
}
BENCHMARK(BM_LargeDictionaryLookUp);

}  // namespace

int main(int argc, char** argv) {
  // Only the copy has an anchor; the look-ups appear in the table alone.
  return qv::bench::RunWithRatios(argc, argv,
                                  {{"BM_ReferenceCopy", "BM_AnchorAtomicIncrementAndDecrement"}});
}
