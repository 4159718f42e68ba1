// Applying a gain map to a 3840 x 2160 picture (a quarter-size gain map, as
// files usually carry) and computing one from two renditions: megapixels
// per second.
#include <benchmark/benchmark.h>
#include <string.h>

#include "oxel/oxel.h"

namespace {

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;

// The samples depend only on position, depth and seed, so every run works on identical data. The
// caller owns the picture.
oxelImage* makePicture(uint32_t width, uint32_t height, uint32_t depth, uint16_t cp, uint16_t tc, uint32_t seed) {
  oxelImage* image = oxelImageCreate(width, height, depth, OXEL_PIXEL_FORMAT_YUV420);
  image->colorPrimaries = cp;
  image->transferCharacteristics = tc;
  image->matrixCoefficients = cp == 9 ? 9 : 1;
  oxelImageAllocatePlanes(image, OXEL_PLANES_YUV);
  const uint32_t maxValue = (1u << depth) - 1;
  for (int c = 0; c < 3; ++c) {
    for (uint32_t y = 0; y < oxelImagePlaneHeight(image, c); ++y) {
      uint8_t* row = image->yuvPlanes[c] + size_t{y} * image->yuvRowBytes[c];
      for (uint32_t x = 0; x < oxelImagePlaneWidth(image, c); ++x) {
        // Luma is a ramp that wraps at the top of the range: 8 bits, x 100, y 10 and seed 1 give
        // 731 % 256 = 219. Chroma stays just above the middle, 128 to 143 at 8 bits and 512 to 527
        // at 10.
        const uint32_t v = c == 0 ? (x * 7 + y * 3 + seed) % (maxValue + 1) : (maxValue + 1) / 2 + (x + y) % 16;
        if (depth > 8) {
          // Deeper samples take two bytes in native order. Copying them avoids writing through a
          // cast uint8_t pointer.
          const uint16_t s = static_cast<uint16_t>(v);
          memcpy(row + 2 * x, &s, 2);
        } else {
          row[x] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  return image;
}

oxelGainMap* makeGainMap() {
  oxelGainMap* gainMap = oxelGainMapCreate();
  for (int c = 0; c < 3; ++c) {
    // Values are numerator and denominator pairs, so the offsets of {1, 64} are 0.015625.
    gainMap->gainMapMin[c] = {0, 1};
    gainMap->gainMapMax[c] = {2, 1};
    gainMap->gainMapGamma[c] = {1, 1};
    gainMap->baseOffset[c] = {1, 64};
    gainMap->alternateOffset[c] = {1, 64};
  }
  gainMap->baseHdrHeadroom = {0, 1};
  gainMap->alternateHdrHeadroom = {2, 1};
  gainMap->useBaseColorSpace = 1;
  // Half the width and half the height, a quarter of the pixels. The gain map holds the picture
  // from here on, and applyGainMap destroys only the gain map.
  gainMap->image = makePicture(kWidth / 2, kHeight / 2, 8, 2, 2, 5);
  return gainMap;
}

void applyGainMap(benchmark::State& state) {
  oxelImage* base = makePicture(kWidth, kHeight, 8, 1, 13, 1);
  oxelGainMap* gainMap = makeGainMap();
  oxelRGBImage out = {};
  out.format = OXEL_RGB_FORMAT_RGBA;
  out.depth = 16;
  for (auto _ : state) {
    // The headroom of 1.0 lies halfway between the base's 0 and the alternate's 2, so the map is
    // applied in part and not skipped or used at full strength.
    if (oxelImageApplyGainMap(base, gainMap, 1.0f, 9, 16, &out, nullptr, nullptr) != OXEL_RESULT_OK) {
      state.SkipWithError("applying the gain map failed");
      break;
    }
  }
  // Each iteration counts as 8.2944 megapixels, and kIsRate divides the total by the elapsed time.
  state.counters["MP/s"] = benchmark::Counter(state.iterations() * double(kWidth) * kHeight / 1e6,
                                              benchmark::Counter::kIsRate);
  oxelRGBImageFreePixels(&out);
  oxelGainMapDestroy(gainMap);
  oxelImageDestroy(base);
}

void computeGainMap(benchmark::State& state) {
  oxelImage* base = makePicture(kWidth, kHeight, 8, 1, 13, 1);
  oxelImage* alt = makePicture(kWidth, kHeight, 10, 9, 16, 2);
  for (auto _ : state) {
    // A new gain map per iteration keeps one result from feeding into the next; its creation and
    // destruction are timed too.
    oxelGainMap* gainMap = oxelGainMapCreate();
    // Only the size and format are set up here, with no planes allocated by this function.
    gainMap->image = oxelImageCreate(kWidth / 2, kHeight / 2, 8, OXEL_PIXEL_FORMAT_YUV420);
    gainMap->image->colorPrimaries = 2;
    gainMap->image->transferCharacteristics = 2;
    const oxelResult result = oxelImageComputeGainMap(base, alt, gainMap, nullptr);
    // Destroyed before the result is checked, so the error path needs no cleanup of its own.
    oxelGainMapDestroy(gainMap);
    if (result != OXEL_RESULT_OK) {
      state.SkipWithError("computing the gain map failed");
      break;
    }
  }
  state.counters["MP/s"] = benchmark::Counter(state.iterations() * double(kWidth) * kHeight / 1e6,
                                              benchmark::Counter::kIsRate);
  oxelImageDestroy(alt);
  oxelImageDestroy(base);
}

}  // namespace

BENCHMARK(applyGainMap)->Name("GainMap2160p/apply")->Unit(benchmark::kMillisecond);
BENCHMARK(computeGainMap)->Name("GainMap2160p/compute")->Unit(benchmark::kMillisecond);
