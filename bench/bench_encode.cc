// Encoding a 1920 x 1080 8-bit 4:2:0 still through the library against
// coding the same planes with libaom directly at the same settings: what the
// library adds on top of the codec (validation, item creation, container
// writing).
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <benchmark/benchmark.h>
#include <math.h>

#include <chrono>
#include <vector>

#include "oxel/oxel.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
// The quantizer the library derives from its default bounds 0..63.
constexpr unsigned kQuantizer = 31;

// An 8-bit 4:2:0 picture whose samples are value(x, y, plane, random), the
// random numbers drawn in sample order from `seed`: identical on every run.
template <typename Value>
oxelImage* makeImage(uint32_t width, uint32_t height, uint32_t seed, Value value) {
  oxelImage* image = oxelImageCreate(width, height, 8, OXEL_PIXEL_FORMAT_YUV420);
  oxelImageAllocatePlanes(image, OXEL_PLANES_YUV);
  uint32_t random = seed;
  for (int c = 0; c < 3; ++c) {
    const uint32_t w = oxelImagePlaneWidth(image, c);
    const uint32_t h = oxelImagePlaneHeight(image, c);
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = image->yuvPlanes[c] + size_t{y} * image->yuvRowBytes[c];
      for (uint32_t x = 0; x < w; ++x) {
        random = random * 1664525u + 1013904223u;
        row[x] = value(x, y, c, random);
      }
    }
  }
  return image;
}

// A picture with gradients, texture and edges: representative work for the
// codec.
oxelImage* makePicture() {
  return makeImage(kWidth, kHeight, 12345, [](uint32_t x, uint32_t y, int c, uint32_t random) {
    const double v = 128 + 80 * sin(x * 0.013 + c) * cos(y * 0.021) + ((x / 40 + y / 40) % 2 ? 20 : -20) +
                     double((random >> 24) % 9) - 4;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  });
}

void encodeWithLibrary(benchmark::State& state) {
  oxelImage* image = makePicture();
  size_t bytes = 0;
  for (auto _ : state) {
    oxelEncoder* encoder = oxelEncoderCreate();
    encoder->speed = static_cast<int32_t>(state.range(0));
    oxelRWData output = {nullptr, 0};
    if (oxelEncoderWrite(encoder, image, &output) != OXEL_RESULT_OK) {
      state.SkipWithError(encoder->diag.error);
      oxelEncoderDestroy(encoder);
      break;
    }
    bytes = output.size;
    oxelRWDataFree(&output);
    oxelEncoderDestroy(encoder);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  oxelImageDestroy(image);
}

// The settings the library gives libaom for a single image.
void encodeWithLibaom(benchmark::State& state) {
  oxelImage* image = makePicture();
  size_t bytes = 0;
  for (auto _ : state) {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_ALL_INTRA);
    cfg.rc_end_usage = AOM_Q;
    cfg.g_profile = 0;
    cfg.g_bit_depth = AOM_BITS_8;
    cfg.g_input_bit_depth = 8;
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    cfg.kf_mode = AOM_KF_DISABLED;
    cfg.g_lag_in_frames = 0;
    cfg.g_limit = 1;
    cfg.kf_max_dist = 0;
    cfg.rc_min_quantizer = 0;
    cfg.rc_max_quantizer = 63;
    aom_codec_ctx_t ctx;
    if (aom_codec_enc_init(&ctx, iface, &cfg, 0) != AOM_CODEC_OK) {
      state.SkipWithError("aom_codec_enc_init failed");
      break;
    }
    aom_codec_control(&ctx, AOME_SET_CQ_LEVEL, kQuantizer);
    aom_codec_control(&ctx, AOME_SET_CPUUSED, static_cast<int>(state.range(0)));
    aom_codec_control(&ctx, AV1E_SET_SKIP_POSTPROC_FILTERING, 1u);
    aom_codec_control(&ctx, AOME_SET_TUNING, static_cast<int>(AOM_TUNE_SSIM));
    aom_image_t img;
    aom_img_wrap(&img, AOM_IMG_FMT_I420, kWidth, kHeight, 1, image->yuvPlanes[0]);
    for (int c = 0; c < 3; ++c) {
      img.planes[c] = image->yuvPlanes[c];
      img.stride[c] = static_cast<int>(image->yuvRowBytes[c]);
    }
    img.range = AOM_CR_FULL_RANGE;
    aom_codec_encode(&ctx, &img, 0, 1, 0);
    bytes = 0;
    for (aom_image_t* flush = &img;; flush = nullptr) {
      if (!flush) aom_codec_encode(&ctx, nullptr, 0, 1, 0);
      aom_codec_iter_t iter = nullptr;
      bool got = false;
      while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx, &iter)) {
        if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
        bytes += pkt->data.frame.sz;
        got = true;
      }
      if (!flush && !got) break;
    }
    aom_codec_destroy(&ctx);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  oxelImageDestroy(image);
}

}  // namespace

BENCHMARK(encodeWithLibrary)->Name("EncodeStill1080p/library")->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeWithLibaom)->Name("EncodeStill1080p/libaom")->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// Writing grids of 2 x 2, 8 x 8 and 16 x 16 small cells: oxelEncoderFinish
// alone is timed (the cells are coded by the untimed add-image call before
// it), so the figures are what the container writing costs per cell. Cells
// are either all distinct (nothing to share) or drawn from four pictures
// (most cells repeat an earlier one and share its data).
namespace {

constexpr uint32_t kCellSize = 64;
constexpr uint32_t kDistinctCellsOfDuplicateGrid = 4;

oxelImage* makeNoisyCell(uint32_t seed) {
  return makeImage(kCellSize, kCellSize, 2654435761u * (seed + 1), [seed](uint32_t x, uint32_t y, int, uint32_t random) {
    return static_cast<uint8_t>((x * 3 + y * 5 + seed * 17) + (random >> 26));
  });
}

void writeGrid(benchmark::State& state) {
  const uint32_t side = static_cast<uint32_t>(state.range(0));
  const bool duplicates = state.range(1) != 0;
  const uint32_t cellCount = side * side;
  const uint32_t distinct = duplicates ? kDistinctCellsOfDuplicateGrid : cellCount;
  std::vector<oxelImage*> pictures;
  for (uint32_t i = 0; i < distinct; ++i) pictures.push_back(makeNoisyCell(i));
  std::vector<const oxelImage*> cells;
  for (uint32_t i = 0; i < cellCount; ++i) cells.push_back(pictures[i % distinct]);
  size_t bytes = 0;
  double finishSeconds = 0;
  for (auto _ : state) {
    oxelEncoder* encoder = oxelEncoderCreate();
    encoder->speed = 9;
    oxelRWData output = {nullptr, 0};
    oxelResult result = oxelEncoderAddImageGrid(encoder, side, side, cells.data(), OXEL_ADD_IMAGE_FLAG_SINGLE);
    const auto start = std::chrono::steady_clock::now();
    if (result == OXEL_RESULT_OK) result = oxelEncoderFinish(encoder, &output);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != OXEL_RESULT_OK) {
      state.SkipWithError(encoder->diag.error);
      oxelEncoderDestroy(encoder);
      break;
    }
    state.SetIterationTime(seconds);
    finishSeconds += seconds;
    bytes = output.size;
    oxelRWDataFree(&output);
    oxelEncoderDestroy(encoder);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  if (state.iterations() > 0)
    state.counters["us_per_cell"] = finishSeconds * 1e6 / (static_cast<double>(state.iterations()) * cellCount);
  for (oxelImage* picture : pictures) oxelImageDestroy(picture);
}

}  // namespace

// About a thousand cells are coded per repetition whatever the grid size.
BENCHMARK(writeGrid)->Name("WriteGrid/distinct")->Args({2, 0})->Iterations(256)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(writeGrid)->Name("WriteGrid/distinct")->Args({8, 0})->Iterations(16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(writeGrid)->Name("WriteGrid/distinct")->Args({16, 0})->Iterations(4)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(writeGrid)->Name("WriteGrid/duplicates")->Args({2, 1})->Iterations(256)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(writeGrid)->Name("WriteGrid/duplicates")->Args({8, 1})->Iterations(16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(writeGrid)->Name("WriteGrid/duplicates")->Args({16, 1})->Iterations(4)->UseManualTime()->Unit(benchmark::kMicrosecond);
