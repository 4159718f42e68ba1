// The Python package's decode and encode written straight against the C
// API (capi_work.c), on the corpus files bench_python.py times the package
// on.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "capi_work.h"
#include "oxel/oxel.h"

namespace {

using namespace oxel;

const char* const kFiles[] = {
    "fox.profile0.8bpc.yuv420.avif",
    "hato.profile2.10bpc.yuv422.avif",
    "plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif",
};

// Each pass decodes into a fresh rgb and frees its pixels inside the loop, so the timing includes
// allocation and release, and memory does not grow with the number of iterations.
void decodeRGB(benchmark::State& state, const char* name) {
  const auto bytes = bench::readFile(bench::corpusPath(name));
  const auto threads = static_cast<int32_t>(state.range(0));
  char error[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  for (auto _ : state) {
    oxelRGBImage rgb;
    if (oxelBenchDecodeToRGB(bytes.data(), bytes.size(), threads, &rgb, error) != OXEL_RESULT_OK) {
      state.SkipWithError(error);
      break;
    }
    oxelRGBImageFreePixels(&rgb);
  }
}

void encodeRGB(benchmark::State& state, const char* name) {
  const auto bytes = bench::readFile(bench::corpusPath(name));
  const auto threads = static_cast<int32_t>(state.range(0));
  char error[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  oxelRGBImage source;
  // Decoded once before the loop, so that the timing covers the encoder alone.
  if (oxelBenchDecodeToRGB(bytes.data(), bytes.size(), threads, &source, error) != OXEL_RESULT_OK) {
    state.SkipWithError(error);
    return;
  }
  for (auto _ : state) {
    size_t size;
    if (oxelBenchEncodeRGB(&source, threads, &size, error) != OXEL_RESULT_OK) {
      state.SkipWithError(error);
      // Leaves the loop rather than the function, so that source is still freed below.
      break;
    }
  }
  oxelRGBImageFreePixels(&source);
}

// The initialiser runs before main, which is when the benchmarks must be registered; the value
// itself is of no use. Three files, two directions and two thread counts make 12 runs, timed by
// wall clock because worker threads do not show in the main thread's CPU time.
const int registered = [] {
  for (const char* name : kFiles) {
    benchmark::RegisterBenchmark((std::string("Binding/decode/") + name).c_str(), decodeRGB, name)
        ->Arg(1)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Binding/encode/") + name).c_str(), encodeRGB, name)
        ->Arg(1)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
