// What the Python package's decode and encode cost when written straight
// against the C API, as an application would: file bytes to interleaved
// 8-bit RGB(A), and back with the package's defaults (quality 60, speed 6,
// 4:2:0). bench/bench_python.py times the package on the same files and
// compares the two.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "oxel/oxel.h"

namespace {

using namespace oxel;

// The files both sides are timed on; bench_python.py reads the same list
// from the benchmark names.
const char* const kFiles[] = {
    "fox.profile0.8bpc.yuv420.avif",
    "hato.profile2.10bpc.yuv422.avif",
    "plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif",
};

// Decodes the first frame into a fresh RGB(A) buffer; false when it fails.
bool decodeToRGB(const std::vector<uint8_t>& bytes, int32_t threads, oxelRGBImage* rgb, std::string* error) {
  oxelDecoder* decoder = oxelDecoderCreate();
  decoder->maxThreads = threads;
  oxelResult r = oxelDecoderSetIOMemory(decoder, bytes.data(), bytes.size());
  if (r == OXEL_RESULT_OK) r = oxelDecoderParse(decoder);
  if (r == OXEL_RESULT_OK) r = oxelDecoderNextImage(decoder);
  if (r == OXEL_RESULT_OK) {
    oxelRGBImageSetDefaults(rgb, decoder->image);
    rgb->depth = 8;
    rgb->format = decoder->image->alphaPlane ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
    rgb->maxThreads = threads;
    r = oxelRGBImageAllocatePixels(rgb);
    if (r == OXEL_RESULT_OK) r = oxelImageYUVToRGB(decoder->image, rgb);
  }
  if (r != OXEL_RESULT_OK) *error = decoder->diag.error[0] ? decoder->diag.error : oxelResultToString(r);
  oxelDecoderDestroy(decoder);
  return r == OXEL_RESULT_OK;
}

void decodeRGB(benchmark::State& state, const char* name) {
  const auto bytes = bench::readFile(bench::corpusPath(name));
  const auto threads = static_cast<int32_t>(state.range(0));
  std::string error;
  for (auto _ : state) {
    oxelRGBImage rgb;
    if (!decodeToRGB(bytes, threads, &rgb, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    oxelRGBImageFreePixels(&rgb);
  }
}

void encodeRGB(benchmark::State& state, const char* name) {
  const auto bytes = bench::readFile(bench::corpusPath(name));
  const auto threads = static_cast<int32_t>(state.range(0));
  std::string error;
  oxelRGBImage source;
  if (!decodeToRGB(bytes, threads, &source, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    oxelImage* image = oxelImageCreate(source.width, source.height, 8, OXEL_PIXEL_FORMAT_YUV420);
    oxelEncoder* encoder = oxelEncoderCreate();
    encoder->maxThreads = threads;
    encoder->speed = 6;
    encoder->quality = 60;
    encoder->qualityAlpha = 60;
    oxelRWData output = {nullptr, 0};
    oxelResult r = oxelImageRGBToYUV(image, &source);
    if (r == OXEL_RESULT_OK) r = oxelEncoderAddImage(encoder, image, 1, OXEL_ADD_IMAGE_FLAG_SINGLE);
    if (r == OXEL_RESULT_OK) r = oxelEncoderFinish(encoder, &output);
    if (r != OXEL_RESULT_OK) state.SkipWithError(encoder->diag.error);
    oxelRWDataFree(&output);
    oxelEncoderDestroy(encoder);
    oxelImageDestroy(image);
    if (r != OXEL_RESULT_OK) break;
  }
  oxelRGBImageFreePixels(&source);
}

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
