// Decoding a 100-frame 640 x 360 sequence (written by the library, a key
// frame every 25 frames) from start to end, and seeking to random frames:
// frames per second, and a seek's cost against one frame's decode.
#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <vector>

#include "oxel/oxel.h"

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kFrames = 100;

// Moving gradients: every frame differs from the one before.
const std::vector<uint8_t>& sequenceFile() {
  // The static keeps the encoded bytes for later calls, so both benchmarks decode the same file
  // and the encoding runs before their timed loops. If encoding fails the vector stays empty and
  // the next call encodes again.
  static std::vector<uint8_t> file;
  if (!file.empty()) return file;
  oxelEncoder* encoder = oxelEncoderCreate();
  encoder->speed = 9;
  encoder->quality = 60;
  encoder->timescale = 25;
  encoder->keyframeInterval = 25;
  oxelImage* image = oxelImageCreate(kWidth, kHeight, 8, OXEL_PIXEL_FORMAT_YUV420);
  oxelImageAllocatePlanes(image, OXEL_PLANES_YUV);
  for (int f = 0; f < kFrames; ++f) {
    // The third argument's 4:2:0 layout makes the two chroma planes 320 x 180 beside the 640 x 360
    // luma, hence sizes asked per plane. Samples are 128 plus or minus at most 100, so they stay
    // within 28..228 and the cast cannot wrap.
    for (int c = 0; c < 3; ++c) {
      for (uint32_t y = 0; y < oxelImagePlaneHeight(image, c); ++y) {
        uint8_t* row = image->yuvPlanes[c] + size_t{y} * image->yuvRowBytes[c];
        for (uint32_t x = 0; x < oxelImagePlaneWidth(image, c); ++x)
          row[x] = static_cast<uint8_t>(128 + 100 * sin((x + 3 * f) * 0.03 + c) * cos((y + f) * 0.02));
      }
    }
    oxelEncoderAddImage(encoder, image, 1, OXEL_ADD_IMAGE_FLAG_NONE);
  }
  oxelRWData output = {nullptr, 0};
  if (oxelEncoderFinish(encoder, &output) == OXEL_RESULT_OK) file.assign(output.data, output.data + output.size);
  oxelRWDataFree(&output);
  oxelImageDestroy(image);
  oxelEncoderDestroy(encoder);
  return file;
}

void decodeAllFrames(benchmark::State& state) {
  const std::vector<uint8_t>& file = sequenceFile();
  for (auto _ : state) {
    // A new decoder per iteration keeps setup and parsing inside the measured time.
    oxelDecoder* decoder = oxelDecoderCreate();
    oxelDecoderSetIOMemory(decoder, file.data(), file.size());
    // The rates below multiply iterations by kFrames, so a file with another frame count would
    // give false figures. An empty file from a failed encode has to stop here too.
    if (oxelDecoderParse(decoder) != OXEL_RESULT_OK || decoder->imageCount != kFrames) {
      state.SkipWithError("the sequence does not parse");
      oxelDecoderDestroy(decoder);
      break;
    }
    while (oxelDecoderNextImage(decoder) == OXEL_RESULT_OK) benchmark::DoNotOptimize(decoder->image->yuvPlanes[0]);
    oxelDecoderDestroy(decoder);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                             benchmark::Counter::kIsRate);
}

// One seek per iteration to a random frame, decoding from its key frame.
void seekRandomFrames(benchmark::State& state) {
  const std::vector<uint8_t>& file = sequenceFile();
  // One decoder serves the whole run, which leaves creation and parsing out of the seek time.
  oxelDecoder* decoder = oxelDecoderCreate();
  oxelDecoderSetIOMemory(decoder, file.data(), file.size());
  if (oxelDecoderParse(decoder) != OXEL_RESULT_OK) {
    state.SkipWithError("the sequence does not parse");
    oxelDecoderDestroy(decoder);
    return;
  }
  // The fixed seed repeats the same series of frames in each run, so results can be compared.
  std::mt19937 rng(7);
  for (auto _ : state) {
    // With key frames at 0, 25, 50 and 75, frame 37 decoded from its key frame takes 13 frames (25
    // to 37), which is also the mean over the sequence.
    const int32_t frame = static_cast<int32_t>(rng() % kFrames);
    if (oxelDecoderNthImage(decoder, frame) != OXEL_RESULT_OK) {
      state.SkipWithError(decoder->diag.error);
      break;
    }
    benchmark::DoNotOptimize(decoder->image->yuvPlanes[0]);
  }
  oxelDecoderDestroy(decoder);
}

}  // namespace

BENCHMARK(decodeAllFrames)->Name("Sequence640x360/decode100")->Unit(benchmark::kMillisecond);
// A seek costs between 1 and 25 decodes from the key frame, so the longer minimum time averages
// over more of them.
BENCHMARK(seekRandomFrames)->Name("Sequence640x360/seekRandom")->MinTime(2.0)->Unit(benchmark::kMillisecond);
