// The specialised colour paths, bit for bit: the YUV to RGB ones at every
// kernel level the machine runs against the generic path, the RGB to YUV
// row loops against a per-pixel model.
#include <gtest/gtest.h>
#include <malloc.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "color/reformat.h"
#include "color/yuv_to_rgb_kernels.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/color_paths.h"
#include "support/images.h"

namespace {

using oxel::test::AlphaCase;
using oxel::test::Conversion;
using oxel::test::convertGeneric;
using oxel::test::convertWith;
using oxel::test::ImagePtr;
using oxel::test::kernelLevels;
using oxel::test::noise;
using oxel::test::ReferenceYUV;
using oxel::YUVToRGBKernels;
using oxel::test::RGBBuffer;
using oxel::test::RGBSide;
using oxel::test::sampleAt;
using oxel::test::setSample;

// Random samples with both ends of the depth's range mixed in; in 10- and
// 12-bit images about one in four lies above the maximum, drawn from the
// whole 16-bit range, and must be clamped.
void fillRandom(oxelImage* image, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t maxValue = (1u << image->depth) - 1;
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    if (!oxelImagePlane(image, c)) continue;
    for (uint32_t y = 0; y < oxelImagePlaneHeight(image, c); ++y) {
      for (uint32_t x = 0; x < oxelImagePlaneWidth(image, c); ++x) {
        uint32_t v;
        switch (rng() % 8) {
          case 0:
            v = 0;
            break;
          case 1:
            v = maxValue;
            break;
          case 2:
          case 3:
            v = image->depth > 8 ? rng() % 65536 : rng() % 256;
            break;
          default:
            v = rng() % (maxValue + 1);
        }
        setSample(image, c, x, y, v);
      }
    }
  }
}

std::string describe(oxelPixelFormat layout, uint32_t depth, oxelRange range, uint16_t mc,
                     oxelChromaUpsampling up, const RGBSide& side, const AlphaCase& a,
                     uint32_t width, uint32_t height) {
  return std::string(oxelPixelFormatToString(layout)) + " depth " + std::to_string(depth) +
         (range == OXEL_RANGE_FULL ? " full" : " limited") + " mc " + std::to_string(mc) +
         " upsampling " + std::to_string(up) + " -> format " + std::to_string(side.format) +
         " depth " + std::to_string(side.depth) + (side.isFloat ? " float" : "") + " alpha " +
         (a.plane ? "plane" : "none") + (a.imagePremultiplied ? " image-premul" : "") +
         (a.rgbPremultiplied ? " rgb-premul" : "") + (a.ignoreAlpha ? " ignored" : "") + " " +
         std::to_string(width) + "x" + std::to_string(height);
}

#if defined(__OPTIMIZE__)
constexpr uint32_t kDeepCaseStride = 1;
#else
// Unoptimised builds (the sanitizer build among them) take every eighth
// 16-bit case: there the portable path's two 65536-entry tables, built for
// each 16-bit conversion, would cost a minute.
constexpr uint32_t kDeepCaseStride = 8;
#endif

TEST(YUVToRGBFastPaths, MatchTheGenericPathBitForBit) {
  // The portable path allocates two 256 KiB tables per 16-bit conversion;
  // kept in the heap, the table's 16-bit cases do not spend their time
  // mapping and unmapping them.
  mallopt(M_MMAP_THRESHOLD, 1 << 21);
  mallopt(M_TRIM_THRESHOLD, 1 << 23);
  const oxelPixelFormat layouts[] = {OXEL_PIXEL_FORMAT_YUV444, OXEL_PIXEL_FORMAT_YUV422,
                                     OXEL_PIXEL_FORMAT_YUV420, OXEL_PIXEL_FORMAT_YUV400};
  const uint32_t depths[] = {8, 10, 12, 16};
  const oxelRange ranges[] = {OXEL_RANGE_LIMITED, OXEL_RANGE_FULL};
  // BT.709 and BT.601 coefficients, identity (GBR), YCgCo and the two
  // reversible YCgCo variants, which only some depth pairs allow.
  const uint16_t matrices[] = {1, 6, 0, 8, 16, 17};
  const oxelChromaUpsampling upsamplings[] = {
      OXEL_CHROMA_UPSAMPLING_AUTO, OXEL_CHROMA_UPSAMPLING_FAST, OXEL_CHROMA_UPSAMPLING_QUALITY,
      OXEL_CHROMA_UPSAMPLING_NEAREST, OXEL_CHROMA_UPSAMPLING_BILINEAR};
  std::vector<RGBSide> sides;
  for (int f = OXEL_RGB_FORMAT_RGB; f <= OXEL_RGB_FORMAT_AGRAY; ++f) {
    for (uint32_t d : {8u, 10u, 12u, 16u})
      sides.push_back({static_cast<oxelRGBFormat>(f), d, false});
    sides.push_back({static_cast<oxelRGBFormat>(f), 16, true});
  }
  std::vector<AlphaCase> alphaCases = {{false, false, false, false}};
  for (int bits = 0; bits < 8; ++bits)
    alphaCases.push_back({true, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0});
  // Odd widths, one wide enough for the eight-sample loops and their tails
  // in both luma and chroma; an even one, whose last column takes itself as
  // bilinear neighbour, inside the second pass of the sixteen-column loop;
  // odd and even heights.
  const struct { uint32_t width, height; } sizes[] = {{7, 5}, {17, 3}, {11, 2}, {32, 4}};

  const YUVToRGBKernels* chosen = &oxel::yuvToRGBKernels();
  const std::vector<const YUVToRGBKernels*> levels = kernelLevels();
  uint64_t combinations = 0;
  uint64_t fastRuns = 0;
  uint32_t seed = 1;
  uint32_t turn = 0;
  uint32_t deepTurn = 0;
  for (oxelPixelFormat layout : layouts) {
    for (uint32_t depth : depths) {
      // Each combination takes the next size in turn.
      std::vector<std::unique_ptr<ImagePtr>> images;
      for (const auto& size : sizes) {
        images.emplace_back(new ImagePtr(oxelImageCreate(size.width, size.height, depth, layout)));
        oxelImage* image = images.back()->get();
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(oxelImageAllocatePlanes(image, OXEL_PLANES_ALL), OXEL_RESULT_OK);
        fillRandom(image, ++seed);
      }
      {
        for (oxelRange range : ranges) {
          for (uint16_t mc : matrices) {
            for (oxelChromaUpsampling up : upsamplings) {
              // The upsampling mode only matters for subsampled chroma.
              const bool subsampled =
                  layout == OXEL_PIXEL_FORMAT_YUV420 || layout == OXEL_PIXEL_FORMAT_YUV422;
              if (!subsampled && up != OXEL_CHROMA_UPSAMPLING_AUTO &&
                  up != OXEL_CHROMA_UPSAMPLING_NEAREST) {
                continue;
              }
              for (const RGBSide& side : sides) {
                for (const AlphaCase& a : alphaCases) {
                  if (depth == 16 && deepTurn++ % kDeepCaseStride != 0) continue;
                  const oxelImage* image = images[turn++ % images.size()]->get();
                  // Built only when an assertion fails: the table is large.
                  const auto where = [&] {
                    return describe(layout, depth, range, mc, up, side, a, image->width,
                                    image->height);
                  };
                  // A shallow copy carries this case's description; the
                  // image keeps owning the planes.
                  oxelImage view = *image;
                  view.yuvRange = range;
                  view.matrixCoefficients = mc;
                  view.alphaPremultiplied = a.imagePremultiplied;
                  if (!a.plane) {
                    view.alphaPlane = nullptr;
                    view.alphaRowBytes = 0;
                  }
                  const auto setUp = [&](RGBBuffer* out) {
                    out->rgb.chromaUpsampling = up;
                    out->rgb.alphaPremultiplied = a.rgbPremultiplied;
                    out->rgb.ignoreAlpha = a.ignoreAlpha;
                  };
                  // First the table oxelImageYUVToRGB uses.
                  RGBBuffer fast(&view, side.format, side.depth, side.isFloat);
                  RGBBuffer generic(&view, side.format, side.depth, side.isFloat);
                  setUp(&fast);
                  setUp(&generic);
                  const Conversion converted = convertWith(chosen, &view, &fast.rgb);
                  const uint32_t runs = converted.specialisedSlices;
                  if (converted.result != OXEL_RESULT_OK) {
                    ASSERT_EQ(converted.result, OXEL_RESULT_REFORMAT_FAILED) << where();
                    ASSERT_TRUE(fast.bytes == fast.initial) << where();
                    ASSERT_EQ(runs, 0u) << where();
                    ASSERT_EQ(convertGeneric(&view, &generic.rgb).result, converted.result)
                        << where();
                    continue;
                  }
                  ++combinations;
                  const bool expected = oxel::test::fastPathExpected(layout, depth, range, mc, side, a);
                  ASSERT_EQ(runs, expected ? 1u : 0u) << where();
                  // Without a specialised path the generic one converted:
                  // nothing to compare.
                  if (runs == 0) continue;
                  fastRuns += runs;
                  ASSERT_EQ(convertGeneric(&view, &generic.rgb).result, OXEL_RESULT_OK) << where();
                  ASSERT_TRUE(fast.bytes == generic.bytes) << where();
                  ASSERT_TRUE(fast.paddingUntouched()) << where();
                  for (const YUVToRGBKernels* level : levels) {
                    if (level == chosen) continue;
                    RGBBuffer out(&view, side.format, side.depth, side.isFloat);
                    setUp(&out);
                    const Conversion c = convertWith(level, &view, &out.rgb);
                    ASSERT_EQ(c.result, OXEL_RESULT_OK) << where();
                    // This level's kernels, not the generic path, converted.
                    ASSERT_EQ(c.specialisedSlices, runs) << where();
                    ASSERT_TRUE(out.bytes == generic.bytes)
                        << oxel::kernelLevelName(level->level) << " " << where();
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // The table covers many supported combinations, a good share of them on
  // the specialised paths.
  EXPECT_GT(combinations, 90000u);
  EXPECT_GT(fastRuns, combinations / 5);
}

// Coefficients no CICP code yields: kg = 0 makes the green term infinite,
// or NaN where the chroma is neutral, and every path must clamp those alike
// (NaN to 0), with nearest and with bilinear chroma, at every kernel level.
// The paths are called directly with the same state.
TEST(YUVToRGBFastPaths, DegenerateCoefficientsClampAlike) {
  const struct {
    const char* name;
    float kr, kg, kb;
  } cases[] = {
      {"kg zero", 0.5f, 0.0f, 0.5f},
      {"kg negative zero", 0.5f, -0.0f, 0.5f},
      {"kg tiny", 0.3f, 1e-30f, 0.7f},
      {"kr one", 1.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    for (uint32_t depth : {8u, 12u}) {
      SCOPED_TRACE(std::string(c.name) + " depth " + std::to_string(depth));
      ImagePtr image(oxelImageCreate(21, 4, depth, OXEL_PIXEL_FORMAT_YUV420));
      ASSERT_NE(image.get(), nullptr);
      ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
      image->yuvRange = OXEL_RANGE_FULL;
      image->matrixCoefficients = 1;
      fillRandom(image.get(), 5);
      // Neutral chroma in part of the picture gives 0 / 0.
      setSample(image.get(), OXEL_CHANNEL_U, 0, 0, 1u << (depth - 1));
      setSample(image.get(), OXEL_CHANNEL_V, 0, 0, 1u << (depth - 1));
      setSample(image.get(), OXEL_CHANNEL_U, 9, 1, 1u << (depth - 1));
      setSample(image.get(), OXEL_CHANNEL_V, 9, 1, 1u << (depth - 1));
      for (oxelChromaUpsampling up :
           {OXEL_CHROMA_UPSAMPLING_NEAREST, OXEL_CHROMA_UPSAMPLING_BILINEAR}) {
        for (uint32_t rgbDepth : {8u, 16u}) {
          SCOPED_TRACE("upsampling " + std::to_string(up) + " RGB depth " +
                       std::to_string(rgbDepth));
          RGBBuffer fast(image.get(), OXEL_RGB_FORMAT_RGBA, rgbDepth, false);
          RGBBuffer generic(image.get(), OXEL_RGB_FORMAT_RGBA, rgbDepth, false);
          oxel::oxelReformatState state;
          ASSERT_TRUE(oxel::oxelPrepareReformat(image.get(), &fast.rgb, &state));
          state.kr = c.kr;
          state.kg = c.kg;
          state.kb = c.kb;
          for (RGBBuffer* out : {&fast, &generic}) out->rgb.chromaUpsampling = up;
          ASSERT_EQ(oxel::oxelYUVToRGBGeneric(image.get(), &generic.rgb, &state,
                                              oxel::OXEL_ALPHA_MULTIPLY_MODE_NO_OP),
                    OXEL_RESULT_OK);
          for (const YUVToRGBKernels* level : kernelLevels()) {
            SCOPED_TRACE(oxel::kernelLevelName(level->level));
            fast.bytes = fast.initial;
            ASSERT_EQ(oxel::oxelYUVToRGBFast(image.get(), &fast.rgb, &state,
                                             oxel::OXEL_ALPHA_MULTIPLY_MODE_NO_OP, false, *level),
                      OXEL_RESULT_OK);
            EXPECT_EQ(fast.bytes, generic.bytes);
          }
        }
      }
    }
  }
}

// Sliced conversions run the specialised path once per slice, each slice
// with its own row buffers; every allocation failure is reported and leaks
// nothing. Rows are odd and wider than two of the loops' column chunks, so
// the chunk seams, where bilinear chroma blends columns of the neighbouring
// chunk, are covered too, at every kernel level.
TEST(YUVToRGBFastPaths, SlicesAndAllocationFailures) {
  const struct {
    const char* name;
    oxelPixelFormat layout;
    oxelChromaUpsampling upsampling;
    uint32_t depth;
    oxelRGBFormat format;
    uint32_t rgbDepth;
    int32_t maxThreads;
    bool alpha;
    uint64_t slices;
  } cases[] = {
      {"8-bit RGBA, one slice", OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_FAST, 8,
       OXEL_RGB_FORMAT_RGBA, 8, 1, true, 1},
      {"10-bit ABGR 16, three slices", OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_FAST, 10,
       OXEL_RGB_FORMAT_ABGR, 16, 3, true, 3},
      {"16-bit RGB 565, four slices", OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_FAST, 16,
       OXEL_RGB_FORMAT_RGB_565, 8, 4, false, 4},
      // Bilinear 4:2:0 slices also read the chroma rows next to them.
      {"8-bit bilinear 4:2:0 RGBA, four slices", OXEL_PIXEL_FORMAT_YUV420,
       OXEL_CHROMA_UPSAMPLING_AUTO, 8, OXEL_RGB_FORMAT_RGBA, 8, 4, true, 4},
      {"12-bit bilinear 4:2:2 RGB 10, three slices", OXEL_PIXEL_FORMAT_YUV422,
       OXEL_CHROMA_UPSAMPLING_BILINEAR, 12, OXEL_RGB_FORMAT_RGB, 10, 3, false, 3},
      {"8-bit bilinear 4:2:2 BGRA, four slices", OXEL_PIXEL_FORMAT_YUV422,
       OXEL_CHROMA_UPSAMPLING_QUALITY, 8, OXEL_RGB_FORMAT_BGRA, 8, 4, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(oxelImageCreate(555, 16, c.depth, c.layout));
    ASSERT_NE(image.get(), nullptr);
    ASSERT_EQ(oxelImageAllocatePlanes(image.get(), c.alpha ? OXEL_PLANES_ALL : OXEL_PLANES_YUV),
              OXEL_RESULT_OK);
    image->matrixCoefficients = 6;
    fillRandom(image.get(), 11);
    RGBBuffer generic(image.get(), c.format, c.rgbDepth, false);
    generic.rgb.chromaUpsampling = c.upsampling;
    generic.rgb.maxThreads = c.maxThreads;
    const Conversion expected = convertGeneric(image.get(), &generic.rgb);
    ASSERT_EQ(expected.result, OXEL_RESULT_OK);
    EXPECT_EQ(expected.specialisedSlices, 0u);
    for (const YUVToRGBKernels* level : kernelLevels()) {
      SCOPED_TRACE(oxel::kernelLevelName(level->level));
      RGBBuffer out(image.get(), c.format, c.rgbDepth, false);
      out.rgb.chromaUpsampling = c.upsampling;
      out.rgb.maxThreads = c.maxThreads;
      const Conversion converted = convertWith(level, image.get(), &out.rgb);
      ASSERT_EQ(converted.result, OXEL_RESULT_OK);
      EXPECT_EQ(converted.specialisedSlices, c.slices);
      EXPECT_EQ(out.bytes, generic.bytes);
    }

    oxel::test::expectCleanAllocationFailures([&] {
      RGBBuffer out(image.get(), c.format, c.rgbDepth, false);
      out.rgb.chromaUpsampling = c.upsampling;
      out.rgb.maxThreads = c.maxThreads;
      return oxelImageYUVToRGB(image.get(), &out.rgb);
    });
  }
}

// Sliced bilinear conversions blend the chroma rows next to each slice as
// the whole picture does, clamped at the picture's edges only: slices of
// every row count (4:2:0 ones start on even rows, so their boundaries fall
// after odd rows; 4:2:2 and 4:4:4 ones also after even rows), odd heights,
// one-row last slices, 8 and 10 bits, at every level and on the generic path.
TEST(YUVToRGBFastPaths, BilinearSlicesMatchTheWholePicture) {
  const struct {
    const char* name;
    oxelPixelFormat layout;
    uint32_t depth;
    uint32_t height;
    oxelRGBFormat format;
    uint32_t rgbDepth;
    bool alpha;
  } cases[] = {
      {"4:2:0 8-bit RGBA, odd height", OXEL_PIXEL_FORMAT_YUV420, 8, 23, OXEL_RGB_FORMAT_RGBA, 8,
       false},
      {"4:2:0 8-bit BGRA with alpha, even height", OXEL_PIXEL_FORMAT_YUV420, 8, 18,
       OXEL_RGB_FORMAT_BGRA, 8, true},
      {"4:2:0 10-bit RGBA 16, odd height", OXEL_PIXEL_FORMAT_YUV420, 10, 21, OXEL_RGB_FORMAT_RGBA,
       16, false},
      {"4:2:0 10-bit RGB 10", OXEL_PIXEL_FORMAT_YUV420, 10, 14, OXEL_RGB_FORMAT_RGB, 10, true},
      {"4:2:2 8-bit ARGB, odd height", OXEL_PIXEL_FORMAT_YUV422, 8, 19, OXEL_RGB_FORMAT_ARGB, 8,
       false},
      {"4:4:4 10-bit RGBA", OXEL_PIXEL_FORMAT_YUV444, 10, 13, OXEL_RGB_FORMAT_RGBA, 8, false},
  };
  std::vector<const YUVToRGBKernels*> levels = kernelLevels();
  levels.push_back(nullptr);  // the generic path
  for (const auto& c : cases) {
    ImagePtr image(oxelImageCreate(37, c.height, c.depth, c.layout));
    ASSERT_NE(image.get(), nullptr);
    ASSERT_EQ(oxelImageAllocatePlanes(image.get(), c.alpha ? OXEL_PLANES_ALL : OXEL_PLANES_YUV),
              OXEL_RESULT_OK);
    image->matrixCoefficients = 1;
    fillRandom(image.get(), 17);
    const bool evenRows = c.layout == OXEL_PIXEL_FORMAT_YUV420;
    for (const YUVToRGBKernels* level : levels) {
      SCOPED_TRACE(std::string(c.name) + ", " +
                   (level ? oxel::kernelLevelName(level->level) : "generic"));
      RGBBuffer whole(image.get(), c.format, c.rgbDepth, false);
      whole.rgb.chromaUpsampling = OXEL_CHROMA_UPSAMPLING_BILINEAR;
      uint32_t wholeSpecialised = 0;
      ASSERT_EQ(oxel::oxelYUVToRGBWithKernels(image.get(), &whole.rgb, level, &wholeSpecialised),
                OXEL_RESULT_OK);
      for (uint32_t sliceRows = 1; sliceRows < c.height; ++sliceRows) {
        if (evenRows && sliceRows % 2 != 0) continue;
        const uint32_t threads = (c.height + sliceRows - 1) / sliceRows;
        if (threads < 2 || threads > 8) continue;
        SCOPED_TRACE(std::to_string(threads) + " slices of " + std::to_string(sliceRows));
        RGBBuffer sliced(image.get(), c.format, c.rgbDepth, false);
        sliced.rgb.chromaUpsampling = OXEL_CHROMA_UPSAMPLING_BILINEAR;
        const oxel::YUVToRGBSlicing slicing = {threads, sliceRows};
        uint32_t specialised = 0;
        ASSERT_EQ(
            oxel::oxelYUVToRGBWithKernels(image.get(), &sliced.rgb, level, &specialised, &slicing),
            OXEL_RESULT_OK);
        // Every slice takes the path the whole picture takes.
        EXPECT_EQ(specialised, wholeSpecialised * threads);
        ASSERT_EQ(sliced.bytes, whole.bytes);
      }
    }
  }
  // A 4:2:0 slice cannot start on an odd row, whose chroma row it shares.
  ImagePtr image(oxelImageCreate(8, 9, 8, OXEL_PIXEL_FORMAT_YUV420));
  ASSERT_NE(image.get(), nullptr);
  ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGBA, 8, false);
  const oxel::YUVToRGBSlicing odd = {3, 3};
  EXPECT_EQ(oxel::oxelYUVToRGBWithKernels(image.get(), &out.rgb, kernelLevels().back(), nullptr,
                                          &odd),
            OXEL_RESULT_REFORMAT_FAILED);
}

// The RGB to YUV row loops go over row pairs 256 columns at a time; images
// of one and two chunk seams, of odd and even sizes, put the seams and the
// last blocks under test. Converted back, the specialised YUV to RGB loops
// match the portable path on the same pictures.
TEST(RGBToYUVRowLoops, MatchAPerPixelModelAndConvertBack) {
  const struct {
    oxelRGBFormat format;
    uint32_t rgbDepth;
    oxelPixelFormat layout;
    uint32_t depth;
    oxelRange range;
    uint16_t mc;
    bool imagePremultiplied, rgbPremultiplied;
  } cases[] = {
      {OXEL_RGB_FORMAT_RGBA, 8, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_RANGE_LIMITED, 6, false, false},
      {OXEL_RGB_FORMAT_BGR, 8, OXEL_PIXEL_FORMAT_YUV422, 10, OXEL_RANGE_FULL, 1, false, false},
      {OXEL_RGB_FORMAT_ARGB, 16, OXEL_PIXEL_FORMAT_YUV420, 12, OXEL_RANGE_FULL, 8, false, true},
      {OXEL_RGB_FORMAT_ABGR, 10, OXEL_PIXEL_FORMAT_YUV444, 8, OXEL_RANGE_FULL, 0, true, false},
      {OXEL_RGB_FORMAT_BGRA, 12, OXEL_PIXEL_FORMAT_YUV400, 16, OXEL_RANGE_LIMITED, 1, false, false},
      {OXEL_RGB_FORMAT_RGB, 16, OXEL_PIXEL_FORMAT_YUV420, 16, OXEL_RANGE_LIMITED, 1, false, false},
      {OXEL_RGB_FORMAT_BGRA, 8, OXEL_PIXEL_FORMAT_YUV422, 8, OXEL_RANGE_LIMITED, 6, true, false},
  };
  const struct { uint32_t width, height; } sizes[] = {{517, 3}, {260, 2}};
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    for (const auto& size : sizes) {
      SCOPED_TRACE("format " + std::to_string(c.format) + " depth " + std::to_string(c.rgbDepth) +
                   " -> " + oxelPixelFormatToString(c.layout) + " depth " +
                   std::to_string(c.depth) + " mc " + std::to_string(c.mc) + " " +
                   std::to_string(size.width) + "x" + std::to_string(size.height));
      ImagePtr image(oxelImageCreate(size.width, size.height, c.depth, c.layout));
      ASSERT_NE(image.get(), nullptr);
      image->yuvRange = c.range;
      image->matrixCoefficients = c.mc;
      image->alphaPremultiplied = c.imagePremultiplied;
      // Random channel values, with both ends of the range and, beyond
      // 8 bits, values above the maximum mixed in.
      std::vector<uint8_t> fill(noise().size());
      const uint32_t maxValue = (1u << c.rgbDepth) - 1;
      for (size_t k = 0; k + 1 < fill.size(); k += 2) {
        const uint32_t pick = rng() % 8;
        const uint32_t v = pick == 0   ? 0
                           : pick == 1 ? maxValue
                           : pick == 2 ? rng()
                                       : rng() % (maxValue + 1);
        const uint16_t v16 = static_cast<uint16_t>(v);
        if (c.rgbDepth > 8) {
          memcpy(&fill[k], &v16, 2);
        } else {
          fill[k] = static_cast<uint8_t>(v);
          fill[k + 1] = static_cast<uint8_t>(rng());
        }
      }
      RGBBuffer source(image.get(), c.format, c.rgbDepth, false, fill);
      source.rgb.alphaPremultiplied = c.rgbPremultiplied;
      ASSERT_EQ(oxelImageRGBToYUV(image.get(), &source.rgb), OXEL_RESULT_OK);
      const ReferenceYUV reference(image.get(), &source.rgb);
      for (int p = OXEL_CHANNEL_Y; p <= OXEL_CHANNEL_V; ++p) {
        if (!oxelImagePlane(image.get(), p)) continue;
        for (uint32_t y = 0; y < oxelImagePlaneHeight(image.get(), p); ++y) {
          for (uint32_t x = 0; x < oxelImagePlaneWidth(image.get(), p); ++x) {
            ASSERT_EQ(sampleAt(image.get(), p, x, y),
                      reference.sample(p, x, y, size.width, size.height))
                << "plane " << p << " at " << x << ", " << y;
          }
        }
      }

      RGBBuffer fast(image.get(), c.format, c.rgbDepth, false);
      RGBBuffer generic(image.get(), c.format, c.rgbDepth, false);
      ASSERT_EQ(oxelImageYUVToRGB(image.get(), &fast.rgb), OXEL_RESULT_OK);
      ASSERT_EQ(convertGeneric(image.get(), &generic.rgb).result, OXEL_RESULT_OK);
      EXPECT_TRUE(fast.bytes == generic.bytes);
    }
  }
}

}  // namespace
