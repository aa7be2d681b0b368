// Object formats against the C library's snprintf into a string, the anchor, on the lines the log
// writer builds. Prints, after the table, each case's time as a ratio of its anchor's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "bench/RatioReporter.h"
#include "platform/values/ObjectFormat.h"

namespace {

// Times four kinds of log line (plain text, string arguments, integers and padded fields), each
// built once by qv::FormatObject and once by the Snprintf helper. The helper passes its arguments
// as a va_list to qv::FormatCharsList and returns the result as a std::string. Both cases of a
// pair produce the same text, so main can have RunWithRatios divide one time by the other.
std::string Snprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Snprintf(const char* format, ...) {
  char buffer[256];
  std::va_list args;
  va_start(args, format);
  const int length = qv::FormatCharsList(buffer, sizeof buffer, format, args);
  va_end(args);
  // The length is used as returned, so a line formatted here must fit the 256-byte buffer; those
  // below stay under 100 characters.
  return std::string(buffer, static_cast<std::size_t>(length));
}

constexpr const char* kPath = "/Library/Managed Preferences/org.vorlix.varnoc.plist";

void ObjectFormat_Literal(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qv::FormatObject("Sending request to varnoc for system profile report"));
  }
}
void Snprintf_Literal(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Snprintf("Sending request to varnoc for system profile report"));
  }
}

void ObjectFormat_Texts(benchmark::State& state) {
  // Made before the loop, so the timing covers formatting and not the creation of the two values.
  const qv::PlistValue count = qv::PlistValue::String("12");
  const qv::PlistValue path = qv::PlistValue::String(kPath);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::FormatObject("Loaded %@ admin prefs from: %@", count, path));
  }
}
void Snprintf_Texts(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Snprintf("Loaded %s admin prefs from: %s", "12", kPath));
  }
}

void ObjectFormat_Integers(benchmark::State& state) {
  const int code = -78906;
  // 1099511627776 does not fit in 32 bits, so %ld has to read a full 64-bit long.
  const long wide = 1L << 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qv::FormatObject("Returning 64-bit error code: %ld as %d <%x>", wide, code, 0x3f1cU));
  }
}
void Snprintf_Integers(benchmark::State& state) {
  const int code = -78906;
  const long wide = 1L << 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Snprintf("Returning 64-bit error code: %ld as %d <%x>", wide, code, 0x3f1cU));
  }
}

void ObjectFormat_Padded(benchmark::State& state) {
  for (auto _ : state) {
    // Left-aligns the name in 12 columns, turns 3.14159 into 0003.142 and right-aligns 0xff in 10.
    benchmark::DoNotOptimize(qv::FormatObject("|%-12s|%08.3f|%#10x|", "name", 3.14159, 255U));
  }
}
void Snprintf_Padded(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Snprintf("|%-12s|%08.3f|%#10x|", "name", 3.14159, 255U));
  }
}

BENCHMARK(ObjectFormat_Literal);
BENCHMARK(Snprintf_Literal);
BENCHMARK(ObjectFormat_Texts);
BENCHMARK(Snprintf_Texts);
BENCHMARK(ObjectFormat_Integers);
BENCHMARK(Snprintf_Integers);
BENCHMARK(ObjectFormat_Padded);
BENCHMARK(Snprintf_Padded);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the registered functions exactly: a pair with a name that did not run
  // prints no ratio.
  return qv::bench::RunWithRatios(argc, argv,
                                  {{"ObjectFormat_Literal", "Snprintf_Literal"},
                                   {"ObjectFormat_Texts", "Snprintf_Texts"},
                                   {"ObjectFormat_Integers", "Snprintf_Integers"},
                                   {"ObjectFormat_Padded", "Snprintf_Padded"}});
}
