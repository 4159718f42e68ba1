// Colour conversion throughput on a 3840 x 2160 picture, against libyuv's
// row-vectorised converters on the same planes: YUV to RGB through the
// specialised loops (nearest and bilinear chroma), 10-bit 4:4:4 to 16-bit
// RGBA, and RGBA back to 4:2:0; and these through each kernel level the
// processor runs. Wall-clock rates, so that sliced conversions
// count their worker threads.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "color/kernel_level.h"
#include "color/rgb_to_yuv_kernels.h"
#include "color/yuv_to_rgb_kernels.h"
#include "oxel/oxel.h"

namespace {

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;
// Pixels in one picture, 8,294,400, kept in 64 bits because it is multiplied by the iteration
// count.
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;

// Smooth gradients with a little noise, as in a photograph: every sample
// value occurs, but neighbours stay close. Limited range, BT.601, the matrix
// libyuv's I420 functions assume.
oxelImage* makePicture(uint32_t depth, oxelPixelFormat format) {
  // The caller owns the image and destroys it; null means that the image or its planes could not
  // be allocated.
  oxelImage* image = oxelImageCreate(kWidth, kHeight, depth, format);
  if (!image || oxelImageAllocatePlanes(image, OXEL_PLANES_YUV) != OXEL_RESULT_OK) {
    if (image) oxelImageDestroy(image);
    return nullptr;
  }
  image->yuvRange = OXEL_RANGE_LIMITED;
  image->matrixCoefficients = 6;
  // The fixed seed gives the same picture in every run, so that timings can be compared.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(-6, 6);
  // The formulas below work in 8-bit units and this scales them to the depth: at 10 bits the
  // factor is 4, so black at 16 becomes 64.
  const double scale = static_cast<double>(1u << (depth - 8));
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
    const uint32_t w = oxelImagePlaneWidth(image, c);
    const uint32_t h = oxelImagePlaneHeight(image, c);
    uint8_t* plane = oxelImagePlane(image, c);
    const uint32_t rowBytes = oxelImagePlaneRowBytes(image, c);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const double fx = static_cast<double>(x) / w;
        const double fy = static_cast<double>(y) / h;
        double v;
        if (c == OXEL_CHANNEL_Y) {
          // The wave stays within 0.05 to 0.95 of the limited range, about 27 to 224, and with the
          // noise within about 21 to 230.
          v = 16 + 219 * (0.5 + 0.45 * sin(6.0 * fx + 2.0 * fy) * cos(3.0 * fy));
        } else {
          // Swings between 28 and 228 around the neutral 128. U and V differ in frequency and
          // phase, so the two planes are not alike.
          v = 128 + 100 * sin((c == OXEL_CHANNEL_U ? 4.0 : 5.0) * fx + 3.0 * fy + c);
        }
        const int code = static_cast<int>((v + noise(rng)) * scale);
        const int maxCode = static_cast<int>((1u << depth) - 1);
        // The formulas stay inside the range by themselves; the clamp keeps a changed one from
        // wrapping in the cast to unsigned.
        const uint32_t sample =
            static_cast<uint32_t>(code < 0 ? 0 : (code > maxCode ? maxCode : code));
        if (depth > 8) {
          const uint16_t s = static_cast<uint16_t>(sample);
          memcpy(plane + size_t{y} * rowBytes + size_t{x} * 2, &s, 2);
        } else {
          plane[size_t{y} * rowBytes + x] = static_cast<uint8_t>(sample);
        }
      }
    }
  }
  return image;
}

// Ties an image to a scope, so that the early returns of the benchmarks release it. image is null
// after a failed allocation, which users must check before use. Copying is deleted because two
// copies would destroy the same image.
struct Picture {
  Picture(uint32_t depth, oxelPixelFormat format) : image(makePicture(depth, format)) {}
  ~Picture() {
    if (image) oxelImageDestroy(image);
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  oxelImage* image;
};

// An RGB buffer of the picture's size, owned here.
struct RGBBuffer {
  // Format and depth are set before rowBytes, since the pixel size depends on them: 8-bit RGBA
  // takes 4 bytes a pixel, 15,360 a row and 33,177,600 in all, and 16-bit twice that. rgb.pixels
  // points into bytes, so bytes must not be resized afterwards, and a copy of the struct would
  // still point at the first one's storage.
  RGBBuffer(const oxelImage* image, oxelRGBFormat format, uint32_t depth) {
    oxelRGBImageSetDefaults(&rgb, image);
    rgb.format = format;
    rgb.depth = depth;
    rgb.rowBytes = rgb.width * oxelRGBImagePixelSize(&rgb);
    bytes.assign(size_t{rgb.rowBytes} * rgb.height, 0);
    rgb.pixels = bytes.data();
  }
  oxelRGBImage rgb;
  std::vector<uint8_t> bytes;
};

// kernels: a level's table, or null for the one oxelImageYUVToRGB uses.
void yuvToRGB(benchmark::State& state, uint32_t depth, oxelPixelFormat format, uint32_t rgbDepth,
              oxelChromaUpsampling upsampling, int32_t threads,
              const oxel::YUVToRGBKernels* kernels = nullptr) {
  Picture picture(depth, format);
  if (!picture.image) {
    state.SkipWithError("allocation failed");
    return;
  }
  // Allocated and zeroed once before the loop, so that neither is part of the timing.
  RGBBuffer out(picture.image, OXEL_RGB_FORMAT_RGBA, rgbDepth);
  out.rgb.chromaUpsampling = upsampling;
  out.rgb.maxThreads = threads;
  for (auto _ : state) {
    // Both paths get the same picture and settings, so a difference between them comes from the
    // kernels and how they are called.
    const oxelResult result =
        kernels ? oxel::oxelYUVToRGBWithKernels(picture.image, &out.rgb, kernels, nullptr)
                : oxelImageYUVToRGB(picture.image, &out.rgb);
    if (result != OXEL_RESULT_OK) {
      state.SkipWithError("conversion failed");
      break;
    }
    // Together these make the compiler treat the output as read, so that it cannot drop the
    // stores.
    benchmark::DoNotOptimize(out.bytes.data());
    benchmark::ClobberMemory();
  }
  // Items are pixels and bytes are those of the RGB output, so 16-bit runs show twice the bytes
  // per pixel of 8-bit ones.
  state.SetItemsProcessed(state.iterations() * kPixels);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.bytes.size()));
}

// The thread counts of the sliced conversions, timed by the wall clock.
void threadCounts(benchmark::internal::Benchmark* b) {
  // Each value becomes state.range(0), which threadsArg reads back and yuvToRGB passes on as
  // maxThreads.
  for (int threads : {1, 2, 4, 8}) b->Arg(threads);
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

int32_t threadsArg(const benchmark::State& state) { return static_cast<int32_t>(state.range(0)); }

void BM_YUV420ToRGBA8Nearest(benchmark::State& state) {
  yuvToRGB(state, 8, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_UPSAMPLING_NEAREST,
           threadsArg(state));
}
BENCHMARK(BM_YUV420ToRGBA8Nearest)->Apply(threadCounts);

// Bilinear 4:2:0 (the default upsampling) slices also weigh the chroma
// rows next to them.
void BM_YUV420ToRGBA8Bilinear(benchmark::State& state) {
  yuvToRGB(state, 8, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_UPSAMPLING_AUTO, threadsArg(state));
}
BENCHMARK(BM_YUV420ToRGBA8Bilinear)->Apply(threadCounts);

// 4:2:2 chroma rows belong to one luma row each, so bilinear 4:2:2 is sliced.
void BM_YUV422ToRGBA8Bilinear(benchmark::State& state) {
  yuvToRGB(state, 8, OXEL_PIXEL_FORMAT_YUV422, 8, OXEL_CHROMA_UPSAMPLING_AUTO, threadsArg(state));
}
BENCHMARK(BM_YUV422ToRGBA8Bilinear)->Apply(threadCounts);

void BM_YUV444_10ToRGBA16(benchmark::State& state) {
  // 4:4:4 has a chroma sample for each pixel, so there is nothing to upsample and the run measures
  // the matrix and the change of depth.
  yuvToRGB(state, 10, OXEL_PIXEL_FORMAT_YUV444, 16, OXEL_CHROMA_UPSAMPLING_AUTO, threadsArg(state));
}
BENCHMARK(BM_YUV444_10ToRGBA16)->Apply(threadCounts);

// The same conversions on one thread through each kernel level's table, by
// level (0 portable, 1 AVX2); levels the processor lacks are skipped.
void byLevel(benchmark::State& state, uint32_t depth, oxelPixelFormat format, uint32_t rgbDepth,
             oxelChromaUpsampling upsampling) {
  // The argument comes from kernelLevels and is used directly as the enum value, so the levels
  // have to be numbered from 0 without gaps.
  const oxel::KernelLevel level = static_cast<oxel::KernelLevel>(state.range(0));
  const oxel::YUVToRGBKernels* kernels = oxel::yuvToRGBKernelsAt(level);
  if (!kernels) {
    state.SkipWithError("the processor does not run this level");
    return;
  }
  state.SetLabel(oxel::kernelLevelName(level));
  // One thread keeps the number of workers out of the comparison between levels.
  yuvToRGB(state, depth, format, rgbDepth, upsampling, 1, kernels);
}

void kernelLevels(benchmark::internal::Benchmark* b) {
  // DenseRange includes its upper end, hence the - 1; a new level counted in kKernelLevelCount is
  // picked up without a change here.
  b->DenseRange(0, oxel::kKernelLevelCount - 1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_YUV420ToRGBA8NearestByLevel(benchmark::State& state) {
  byLevel(state, 8, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_UPSAMPLING_NEAREST);
}
BENCHMARK(BM_YUV420ToRGBA8NearestByLevel)->Apply(kernelLevels);

void BM_YUV420ToRGBA8BilinearByLevel(benchmark::State& state) {
  byLevel(state, 8, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_UPSAMPLING_AUTO);
}
BENCHMARK(BM_YUV420ToRGBA8BilinearByLevel)->Apply(kernelLevels);

void BM_YUV444_10ToRGBA16ByLevel(benchmark::State& state) {
  byLevel(state, 10, OXEL_PIXEL_FORMAT_YUV444, 16, OXEL_CHROMA_UPSAMPLING_AUTO);
}
BENCHMARK(BM_YUV444_10ToRGBA16ByLevel)->Apply(kernelLevels);

// libyuv's ARGB is B, G, R, A in memory; the work is the same as RGBA.
void BM_LibYUV_I420ToARGB(benchmark::State& state) {
  Picture picture(8, OXEL_PIXEL_FORMAT_YUV420);
  if (!picture.image) {
    state.SkipWithError("allocation failed");
    return;
  }
  const oxelImage* image = picture.image;
  // The size_t widening comes first, so that the product is computed in the type the vector takes.
  std::vector<uint8_t> argb(size_t{kWidth} * 4 * kHeight);
  for (auto _ : state) {
    // The call takes no thread count and runs on the calling thread, so its fair counterpart is
    // the one-thread run of the library's conversions.
    libyuv::I420ToARGB(image->yuvPlanes[0], static_cast<int>(image->yuvRowBytes[0]),
                       image->yuvPlanes[1], static_cast<int>(image->yuvRowBytes[1]),
                       image->yuvPlanes[2], static_cast<int>(image->yuvRowBytes[2]), argb.data(),
                       static_cast<int>(kWidth * 4), static_cast<int>(kWidth),
                       static_cast<int>(kHeight));
    benchmark::DoNotOptimize(argb.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(argb.size()));
}
BENCHMARK(BM_LibYUV_I420ToARGB)->UseRealTime()->Unit(benchmark::kMillisecond);

// RGBA made from the 4:2:0 picture, so that it has the same content.
std::vector<uint8_t> rgbaOfPicture(const oxelImage* image) {
  RGBBuffer rgba(image, OXEL_RGB_FORMAT_RGBA, 8);
  // A failed conversion gives an empty vector, which rgbaToYUV420 tests before it starts timing.
  if (oxelImageYUVToRGB(image, &rgba.rgb) != OXEL_RESULT_OK) return {};
  return rgba.bytes;
}

// kernels: a level's table, or null for the one oxelImageRGBToYUV uses.
void rgbaToYUV420(benchmark::State& state, const oxel::RGBToYUVKernels* kernels) {
  Picture picture(8, OXEL_PIXEL_FORMAT_YUV420);
  if (!picture.image) {
    state.SkipWithError("allocation failed");
    return;
  }
  std::vector<uint8_t> rgba = rgbaOfPicture(picture.image);
  // The result goes to a second image, so the source picture keeps its samples. target is a plain
  // pointer, so each way out from here has to destroy it.
  oxelImage* target = oxelImageCreate(kWidth, kHeight, 8, OXEL_PIXEL_FORMAT_YUV420);
  if (rgba.empty() || !target) {
    state.SkipWithError("set-up failed");
    if (target) oxelImageDestroy(target);
    return;
  }
  // Set before the conversion, which takes range and matrix from the target; they match those of
  // makePicture, so that the colours go back the way they came.
  target->yuvRange = OXEL_RANGE_LIMITED;
  target->matrixCoefficients = 6;
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, target);
  rgb.format = OXEL_RGB_FORMAT_RGBA;
  rgb.ignoreAlpha = 1;  // no alpha plane, as ARGBToI420 writes none
  rgb.pixels = rgba.data();
  // The rows of rgba are packed without padding, as RGBBuffer laid them out.
  rgb.rowBytes = kWidth * 4;
  for (auto _ : state) {
    const oxelResult result = kernels ? oxel::oxelRGBToYUVWithKernels(target, &rgb, *kernels)
                                      : oxelImageRGBToYUV(target, &rgb);
    if (result != OXEL_RESULT_OK) {
      state.SkipWithError("conversion failed");
      // Leaving the loop instead of returning lets the code below destroy target.
      break;
    }
    benchmark::DoNotOptimize(target->yuvPlanes[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
  // Counts the RGBA input, not the smaller 4:2:0 output, so that byte rates can be compared with
  // those of the opposite direction.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgba.size()));
  oxelImageDestroy(target);
}

void BM_RGBA8ToYUV420(benchmark::State& state) { rgbaToYUV420(state, nullptr); }
BENCHMARK(BM_RGBA8ToYUV420)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RGBA8ToYUV420ByLevel(benchmark::State& state) {
  const oxel::KernelLevel level = static_cast<oxel::KernelLevel>(state.range(0));
  const oxel::RGBToYUVKernels* kernels = oxel::rgbToYUVKernelsAt(level);
  if (!kernels) {
    state.SkipWithError("the processor does not run this level");
    return;
  }
  state.SetLabel(oxel::kernelLevelName(level));
  // SetLabel puts the level's name beside the number in the report, and the shared function then
  // runs with that level's table instead of null.
  rgbaToYUV420(state, kernels);
}
BENCHMARK(BM_RGBA8ToYUV420ByLevel)->Apply(kernelLevels);

void BM_LibYUV_ARGBToI420(benchmark::State& state) {
  Picture picture(8, OXEL_PIXEL_FORMAT_YUV420);
  if (!picture.image) {
    state.SkipWithError("allocation failed");
    return;
  }
  const std::vector<uint8_t> rgba = rgbaOfPicture(picture.image);
  oxelImage* image = picture.image;
  for (auto _ : state) {
    // The planes of the picture itself serve as output, which is possible because rgba was made
    // from them beforehand. libyuv takes these bytes as B, G, R, A, so red and blue change places;
    // the colours come out different but the amount of work does not.
    libyuv::ARGBToI420(rgba.data(), static_cast<int>(kWidth * 4), image->yuvPlanes[0],
                       static_cast<int>(image->yuvRowBytes[0]), image->yuvPlanes[1],
                       static_cast<int>(image->yuvRowBytes[1]), image->yuvPlanes[2],
                       static_cast<int>(image->yuvRowBytes[2]), static_cast<int>(kWidth),
                       static_cast<int>(kHeight));
    benchmark::DoNotOptimize(image->yuvPlanes[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgba.size()));
}
BENCHMARK(BM_LibYUV_ARGBToI420)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
