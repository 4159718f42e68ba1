/*
 * Tests conversion of YUV images to packed RGB through the library's C API, along with the two
 * internal steps behind it: preparing the conversion state and planning row slices for threads. A
 * typical case builds a small image with makeImage, fills its planes with constant or seeded
 * random samples, wraps a sentinel-filled RGBBuffer around an output description, converts, and
 * reads channels back. Expected values come from a double-precision reference encoder, from
 * hand-computed tables, or from a second conversion with other settings. Output fields such as
 * maxThreads or chromaUpsampling are changed after the buffer is built and before the conversion
 * call. The later tests check the prepared state directly and convert a decoded picture.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "color/reformat.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/corpus.h"
#include "support/images.h"

namespace {

using oxel::test::expectCleanAllocationFailures;
using oxel::test::ImagePtr;
using oxel::test::setSample;

// RGBBuffer fills its storage with this value. A converted sample may happen to equal it, so a
// single matching byte proves little unless the test knows that nothing should be written there.
constexpr uint8_t kSentinel = 0xA5;

// Planes allocated, contents uninitialised; the caller owns the image.
oxelImage* makeImage(uint32_t width, uint32_t height, uint32_t depth, oxelPixelFormat format,
                     oxelRange range, uint16_t matrixCoefficients, bool alpha) {
  oxelImage* image = oxelImageCreate(width, height, depth, format);
  if (!image) return nullptr;
  // Range and matrix are plain fields set after creation. Callers that need premultiplied alpha
  // set that flag themselves on the returned image.
  image->yuvRange = range;
  image->matrixCoefficients = matrixCoefficients;
  // A failed plane allocation destroys the half-built image here, so callers have just a null
  // check to make and nothing to free.
  if (oxelImageAllocatePlanes(image, alpha ? OXEL_PLANES_ALL : OXEL_PLANES_YUV) != OXEL_RESULT_OK) {
    oxelImageDestroy(image);
    return nullptr;
  }
  return image;
}

// Sets one plane to a constant. The loop bounds are the plane's own size, so subsampled chroma
// planes are covered without any shift arithmetic in the tests. The value is in units of the image
// depth, for example 0 to 1023 at 10 bits.
void fillPlane(oxelImage* image, int channel, uint32_t value) {
  const uint32_t w = oxelImagePlaneWidth(image, channel);
  const uint32_t h = oxelImagePlaneHeight(image, channel);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) setSample(image, channel, x, y, value);
  }
}

// A fixed seed makes the samples the same on each run, so a failure can be repeated. It overwrites
// alpha as well, which is why tests that need a constant plane call fillPlane after this and not
// before.
void fillRandom(oxelImage* image, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t maxValue = (1u << image->depth) - 1;
  // Walks the channel constants as consecutive integers from Y to A. Planes that were not
  // allocated are skipped.
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    if (!oxelImagePlane(image, c)) continue;
    const uint32_t w = oxelImagePlaneWidth(image, c);
    const uint32_t h = oxelImagePlaneHeight(image, c);
    for (uint32_t y = 0; y < h; ++y) {
      // maxValue + 1 is a power of two, so the remainder just keeps the low bits of the
      // generator's output and each sample value is equally likely.
      for (uint32_t x = 0; x < w; ++x) setSample(image, c, x, y, rng() % (maxValue + 1));
    }
  }
}

// A caller-owned buffer pre-filled with a sentinel, so that untouched bytes
// show.
struct RGBBuffer {
  RGBBuffer(const oxelImage* image, oxelRGBFormat format, uint32_t depth) {
    // The defaults must come first, because width and height are read below, and a later call
    // could overwrite the chosen format and depth.
    oxelRGBImageSetDefaults(&rgb, image);
    rgb.format = format;
    rgb.depth = depth;
    // Pixel size depends on the format and depth just set, so this has to follow them. Rows are
    // packed without padding: 3 RGB pixels at 8 bits give 9 bytes.
    rgb.rowBytes = rgb.width * oxelRGBImagePixelSize(&rgb);
    // The extra byte after the last row is a guard. A write that runs past the end changes it, and
    // tests read it through bytes.back(). The size_t product keeps the multiplication out of
    // 32-bit arithmetic.
    bytes.assign(size_t{rgb.rowBytes} * rgb.height + 1, kSentinel);
    // The description points into this object's own vector, so bytes must not be resized
    // afterwards, and a copied RGBBuffer would still point at the storage of the original.
    rgb.pixels = bytes.data();
  }
  // Reads one channel at a byte offset inside the pixel, the form in which oxelReformatState gives
  // its offsets. The address is built from rowBytes, so it follows the layout given to the
  // converter.
  uint32_t channel(uint32_t x, uint32_t y, uint32_t offsetBytes) const {
    const uint8_t* p = rgb.pixels + size_t{y} * rgb.rowBytes +
                       size_t{x} * oxelRGBImagePixelSize(&rgb) + offsetBytes;
    // Depths above 8 occupy two bytes in native byte order. Copying them out avoids an aliased or
    // misaligned 16-bit read from a byte buffer.
    if (rgb.depth > 8) {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    return *p;
  }
  // Channel k (in the format's memory order) of pixel (x, y).
  uint32_t nth(uint32_t x, uint32_t y, uint32_t k) const {
    // Turns a channel index into a byte offset: channel 2 lies at byte 2 for 8-bit output and at
    // byte 4 for 10-bit output.
    return channel(x, y, k * (rgb.depth > 8 ? 2 : 1));
  }
  // Scans the vector itself, guard byte included, and not rgb.pixels, so it still works after a
  // test has set that pointer to null.
  bool untouched() const {
    for (uint8_t b : bytes) {
      if (b != kSentinel) return false;
    }
    return true;
  }
  oxelRGBImage rgb;
  std::vector<uint8_t> bytes;
};

// ---------------------------------------------------------------------------
// Reference colours

struct Matrix {
  const char* name;
  // Stored in the image's matrixCoefficients field to select the same matrix in the converter that
  // the kr and kb beside it describe.
  uint16_t code;
  double kr, kb;  // ITU-R BT.601 / BT.709 luma coefficients
};

struct Color {
  const char* name;
  // Components run from 0 to 1; encodeReference scales them to the requested depth.
  double r, g, b;
};

// Forward transform of ITU-R BT.601/709 in double precision, quantised the
// way those recommendations quantise: full range spans 0 ... 2^d - 1 with
// chroma offset 2^(d-1); limited range is 16-235 / 16-240 scaled by 2^(d-8).
void encodeReference(const Matrix& m, const Color& c, oxelRange range, uint32_t depth,
                     uint32_t yuv[3]) {
  // The three luma weights sum to 1, so white gives y = 1 and grey input gives y equal to the grey
  // level.
  const double kg = 1.0 - m.kr - m.kb;
  const double y = m.kr * c.r + kg * c.g + m.kb * c.b;
  // Blue minus luma spans plus or minus (1 - kb), so dividing by twice that brings cb into -0.5 to
  // 0.5. The same holds for cr with kr.
  const double cb = (c.b - y) / (2.0 * (1.0 - m.kb));
  const double cr = (c.r - y) / (2.0 * (1.0 - m.kr));
  const double maxValue = (1u << depth) - 1;
  // Requires a depth of at least 8, since the shift count is unsigned. At 10 bits the scale is 4,
  // so limited white becomes 235 * 4 = 940.
  const double scale = 1u << (depth - 8);
  double v[3];
  if (range == OXEL_RANGE_FULL) {
    v[0] = y * maxValue;
    v[1] = cb * maxValue + (1u << (depth - 1));
    v[2] = cr * maxValue + (1u << (depth - 1));
  } else {
    v[0] = (16.0 + 219.0 * y) * scale;
    v[1] = (128.0 + 224.0 * cb) * scale;
    v[2] = (128.0 + 224.0 * cr) * scale;
  }
  // Rounding can pass the top code: pure red in full range at 8 bits has cr = 0.5, giving 0.5 *
  // 255 + 128 = 255.5, which rounds to 256 and has to be clamped to 255.
  for (int k = 0; k < 3; ++k)
    yuv[k] = static_cast<uint32_t>(fmin(fmax(round(v[k]), 0.0), maxValue));
}

// Encodes each colour with the reference, converts the constant image back and compares with the
// starting colour. Matrix, range, depth and colour are crossed, so an error in any one of them is
// named by the trace.
TEST(YUVToRGB, PublishedMatricesReproduceKnownColors) {
  const Matrix matrices[] = {{"BT.601", 6, 0.299, 0.114}, {"BT.709", 1, 0.2126, 0.0722}};
  const Color colors[] = {{"white", 1, 1, 1},
                          {"black", 0, 0, 0},
                          {"mid grey", 128 / 255.0, 128 / 255.0, 128 / 255.0},
                          {"red", 1, 0, 0},
                          {"green", 0, 1, 0},
                          {"blue", 0, 0, 1},
                          {"orange", 1, 0.5, 0.2}};
  for (const Matrix& m : matrices) {
    for (oxelRange range : {OXEL_RANGE_FULL, OXEL_RANGE_LIMITED}) {
      for (uint32_t depth : {8u, 10u, 12u}) {
        for (const Color& c : colors) {
          // The range label relies on the full-range constant being nonzero and the limited one
          // being zero.
          SCOPED_TRACE(std::string(m.name) + " " + c.name + (range ? " full " : " limited ") +
                       std::to_string(depth));
          uint32_t yuv[3];
          encodeReference(m, c, range, depth, yuv);
          ImagePtr image(makeImage(3, 2, depth, OXEL_PIXEL_FORMAT_YUV444, range, m.code, false));
          ASSERT_NE(image.get(), nullptr);
          fillPlane(image.get(), OXEL_CHANNEL_Y, yuv[0]);
          fillPlane(image.get(), OXEL_CHANNEL_U, yuv[1]);
          fillPlane(image.get(), OXEL_CHANNEL_V, yuv[2]);
          RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB, 8);
          ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
          // Expected values use the 8-bit output scale whatever the image depth, so the 10-bit and
          // 12-bit rounds also check the reduction in depth.
          const double expected[3] = {c.r * 255, c.g * 255, c.b * 255};
          for (uint32_t k = 0; k < 3; ++k) {
            // Pixel (2, 1) is the last of the 3 x 2 image, so both the row step and the pixel step
            // take part. The tolerance of 1 allows for rounding of the YUV codes; orange's green,
            // 127.5, is itself rounded to 128.
            EXPECT_NEAR(static_cast<double>(out.nth(2, 1, k)), round(expected[k]), 1.0) << k;
          }
        }
      }
    }
  }
}

// With neutral chroma the three colour channels equal the scaled luma, so exact results can be
// demanded. Limited 250 would be (250 - 16) / 219 = 1.07 of full scale and must clamp to 255;
// limited 3 falls below zero and must clamp to 0.
TEST(YUVToRGB, RangeEndpointsAreExact) {
  const struct {
    const char* name;
    oxelRange range;
    uint32_t y;
    uint32_t expected;
  } cases[] = {
      {"full mid grey", OXEL_RANGE_FULL, 128, 128},
      {"limited black", OXEL_RANGE_LIMITED, 16, 0},
      {"limited white", OXEL_RANGE_LIMITED, 235, 255},
      {"limited below black", OXEL_RANGE_LIMITED, 3, 0},
      {"limited above white", OXEL_RANGE_LIMITED, 250, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(makeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444, c.range, 6, false));
    ASSERT_NE(image.get(), nullptr);
    fillPlane(image.get(), OXEL_CHANNEL_Y, c.y);
    // 128 is the zero point of 8-bit chroma in both ranges, so U and V add nothing to the colour.
    fillPlane(image.get(), OXEL_CHANNEL_U, 128);
    fillPlane(image.get(), OXEL_CHANNEL_V, 128);
    RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGBA, 8);
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(out.nth(1, 1, k), c.expected);
    EXPECT_EQ(out.nth(1, 1, 3), 255u);  // no alpha plane: opaque
  }
}

// ---------------------------------------------------------------------------
// Chroma upsampling

TEST(YUVToRGB, ConstantChromaIsTheSameForEveryUpsampling) {
  for (oxelPixelFormat format : {OXEL_PIXEL_FORMAT_YUV420, OXEL_PIXEL_FORMAT_YUV422}) {
    // Both dimensions are odd, so the last column, and in YUV420 the last row, has no partner to
    // share its chroma sample with. Edge handling is therefore part of the comparison.
    ImagePtr image(makeImage(7, 5, 10, format, OXEL_RANGE_LIMITED, 1, false));
    ASSERT_NE(image.get(), nullptr);
    // Luma stays random while the next two calls replace the random chroma with constants. Any
    // weighted mean of equal samples is that same sample, so the choice of filter must not show.
    fillRandom(image.get(), 7);
    fillPlane(image.get(), OXEL_CHANNEL_U, 300);
    fillPlane(image.get(), OXEL_CHANNEL_V, 700);
    RGBBuffer nearest(image.get(), OXEL_RGB_FORMAT_RGB, 10);
    nearest.rgb.chromaUpsampling = OXEL_CHROMA_UPSAMPLING_NEAREST;
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &nearest.rgb), OXEL_RESULT_OK);
    for (oxelChromaUpsampling up :
         {OXEL_CHROMA_UPSAMPLING_AUTO, OXEL_CHROMA_UPSAMPLING_FAST, OXEL_CHROMA_UPSAMPLING_QUALITY,
          OXEL_CHROMA_UPSAMPLING_BILINEAR}) {
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(up));
      RGBBuffer other(image.get(), OXEL_RGB_FORMAT_RGB, 10);
      other.rgb.chromaUpsampling = up;
      ASSERT_EQ(oxelImageYUVToRGB(image.get(), &other.rgb), OXEL_RESULT_OK);
      // Compares whole buffers exactly, guard byte included, so even a difference of one code at
      // 10 bits fails.
      EXPECT_EQ(other.bytes, nearest.bytes);
    }
  }
}

// A 4 x 2 YUV420 image has one chroma row of two samples a and b. Bilinear
// gives columns a, 3/4 a + 1/4 b, 1/4 a + 3/4 b, b; nearest gives a, a, b, b.
// Blue carries Cb alone when Cr is neutral: B = Y + 2 (1 - kb) Cb.
TEST(YUVToRGB, BilinearWeightsNeighbouringChroma) {
  // These values keep the four expected blues inside 0 to 255: about 9.2, 68.6, 187.4 and 246.8
  // for the bilinear columns. Clamping therefore cannot hide a wrong weight.
  const uint32_t a = 64, b = 192;
  ImagePtr image(makeImage(4, 2, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 1, false));
  ASSERT_NE(image.get(), nullptr);
  fillPlane(image.get(), OXEL_CHANNEL_Y, 128);
  fillPlane(image.get(), OXEL_CHANNEL_V, 128);
  setSample(image.get(), OXEL_CHANNEL_U, 0, 0, a);
  setSample(image.get(), OXEL_CHANNEL_U, 1, 0, b);
  // The first index matches modes below: row 0 holds the bilinear weights of sample a, row 1 the
  // nearest ones. The weight of b is the remainder.
  const double weightsA[2][4] = {{1, 0.75, 0.25, 0}, {1, 1, 0, 0}};
  const oxelChromaUpsampling modes[2] = {OXEL_CHROMA_UPSAMPLING_BILINEAR,
                                         OXEL_CHROMA_UPSAMPLING_NEAREST};
  for (int m = 0; m < 2; ++m) {
    RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB, 8);
    out.rgb.chromaUpsampling = modes[m];
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
    for (uint32_t x = 0; x < 4; ++x) {
      const double u = weightsA[m][x] * a + (1 - weightsA[m][x]) * b;
      // For x = 1 in bilinear mode, u = 0.75 * 64 + 0.25 * 192 = 96, so blue is 128 + 1.8556 * (96
      // - 128) = 68.6. Luma and chroma share the full-range scale, so no further factor is needed.
      const double blue = 128 + 2 * (1 - 0.0722) * (u - 128);
      // Both luma rows take their chroma from the single chroma row, so they share one expected
      // value.
      for (uint32_t y = 0; y < 2; ++y) {
        EXPECT_NEAR(static_cast<double>(out.nth(x, y, 2)), blue, 1.0) << m << " " << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Threads

TEST(YUVToRGB, ThreadCountDoesNotChangeOutput) {
  // The cases mix subsampling, output depth, channel order and alpha, so that the threaded path is
  // compared for each of these kinds of row work.
  const struct {
    const char* name;
    oxelPixelFormat format;
    uint32_t depth;
    oxelChromaUpsampling upsampling;
    oxelRGBFormat rgbFormat;
    uint32_t rgbDepth;
    bool alpha;
  } cases[] = {
      {"420 10-bit nearest", OXEL_PIXEL_FORMAT_YUV420, 10, OXEL_CHROMA_UPSAMPLING_NEAREST,
       OXEL_RGB_FORMAT_RGBA, 8, true},
      {"420 10-bit bilinear", OXEL_PIXEL_FORMAT_YUV420, 10, OXEL_CHROMA_UPSAMPLING_BILINEAR,
       OXEL_RGB_FORMAT_BGR, 10, false},
      {"422 12-bit bilinear", OXEL_PIXEL_FORMAT_YUV422, 12, OXEL_CHROMA_UPSAMPLING_BILINEAR,
       OXEL_RGB_FORMAT_ARGB, 16, true},
      {"444 8-bit premultiplied", OXEL_PIXEL_FORMAT_YUV444, 8, OXEL_CHROMA_UPSAMPLING_AUTO,
       OXEL_RGB_FORMAT_RGB, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 37 x 29 divides evenly by none of the larger thread counts, which leaves a last slice of a
    // different length from the others.
    ImagePtr image(makeImage(37, 29, c.depth, c.format, OXEL_RANGE_LIMITED, 9, c.alpha));
    ASSERT_NE(image.get(), nullptr);
    fillRandom(image.get(), 29);
    std::vector<uint8_t> reference;
    // One thread comes first because its output becomes the reference. The largest request is
    // above the cap of 8 that the slicing test below expects.
    for (int32_t threads : {1, 2, 3, 8, 64}) {
      SCOPED_TRACE(threads);
      // A new buffer for each thread count puts sentinels back, so a row skipped by some slice
      // cannot be masked by pixels from an earlier run.
      RGBBuffer out(image.get(), c.rgbFormat, c.rgbDepth);
      out.rgb.chromaUpsampling = c.upsampling;
      out.rgb.maxThreads = threads;
      ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
      // The vector is empty just on the first pass; later passes compare with it.
      if (reference.empty()) {
        reference = out.bytes;
      } else {
        EXPECT_EQ(out.bytes, reference);
      }
    }
    // The comparisons above include the guard byte, so checking it in the reference covers the
    // other thread counts too.
    EXPECT_EQ(reference.back(), kSentinel);  // nothing past the last row
  }
}

// Checks the plan without converting anything. The expected thread count is the smallest of the
// request, 8 and half the height rounded down, but at least 1: 7 rows with 4 requested give 3. For
// several threads the slice length is height / threads rounded up, then down to an even number:
// 100 rows over 8 give 13, then 12. A single thread takes the whole height.
TEST(YUVToRGB, SlicesStartOnEvenRows) {
  const struct {
    const char* name;
    uint32_t height;
    int32_t maxThreads;
    oxelPixelFormat format;
    oxelChromaUpsampling upsampling;
    uint32_t threads;
    uint32_t sliceRows;
  } cases[] = {
      {"one row", 1, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_CHROMA_UPSAMPLING_AUTO, 1, 1},
      {"three rows", 3, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_CHROMA_UPSAMPLING_AUTO, 1, 3},
      {"17 rows, 8 threads", 17, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_CHROMA_UPSAMPLING_AUTO, 8, 2},
      {"10 rows, 4 threads", 10, 4, OXEL_PIXEL_FORMAT_YUV444, OXEL_CHROMA_UPSAMPLING_AUTO, 4, 2},
      {"10 rows, 3 threads", 10, 3, OXEL_PIXEL_FORMAT_YUV444, OXEL_CHROMA_UPSAMPLING_AUTO, 3, 4},
      {"capped at 8", 100, 50, OXEL_PIXEL_FORMAT_YUV422, OXEL_CHROMA_UPSAMPLING_BILINEAR, 8, 12},
      {"420 nearest", 100, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_NEAREST, 8, 12},
      {"420 fast", 30, 4, OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_FAST, 4, 8},
      {"420 auto", 100, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_AUTO, 8, 12},
      {"420 quality", 100, 6, OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_QUALITY, 6, 16},
      {"420 bilinear", 31, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_BILINEAR, 8, 4},
      {"one thread", 100, 1, OXEL_PIXEL_FORMAT_YUV444, OXEL_CHROMA_UPSAMPLING_AUTO, 1, 100},
      // Fewer threads than asked where rows run short, never fewer than
      // a smaller request would get.
      {"too few rows per thread", 7, 4, OXEL_PIXEL_FORMAT_YUV444, OXEL_CHROMA_UPSAMPLING_AUTO, 3,
       2},
      {"two rows per thread", 9, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_AUTO, 4, 2},
      {"one row", 1, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_UPSAMPLING_AUTO, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records have no planes and no pixels; the plan is checked from dimensions, format,
    // upsampling and thread request alone.
    oxelImage image = {};
    image.width = 4;
    image.height = c.height;
    image.yuvFormat = c.format;
    oxelRGBImage rgb = {};
    rgb.maxThreads = c.maxThreads;
    rgb.chromaUpsampling = c.upsampling;
    const oxel::YUVToRGBSlicing slicing = oxel::oxelPlanYUVToRGBSlices(&image, &rgb);
    EXPECT_EQ(slicing.threads, c.threads);
    EXPECT_EQ(slicing.sliceRows, c.sliceRows);
    // A single slice may have an odd length, since no other slice starts after it. With several,
    // an even length makes each start even, which in YUV420 keeps the two luma rows that share a
    // chroma row together.
    if (slicing.threads > 1) {
      EXPECT_EQ(slicing.sliceRows % 2, 0u);
      // The last slice takes whatever remains, so it must not be empty.
      EXPECT_GT(c.height, (slicing.threads - 1) * slicing.sliceRows);
      // It must not grow beyond two normal slices either. For 17 rows in 8 slices of 2, the first
      // seven take 14 rows and the last takes 3, within the limit of 4.
      EXPECT_LE(c.height - (slicing.threads - 1) * slicing.sliceRows, 2 * slicing.sliceRows);
    }
  }
}

// ---------------------------------------------------------------------------
// Refused combinations

TEST(YUVToRGB, RefusesUnsupportedCombinationsWithoutWriting) {
  // Properties given to makeImage when a case's image is built. The defaults form a combination
  // that converts, so a case with an empty setup is refused because of its change alone.
  struct Setup {
    uint32_t depth = 8;
    oxelPixelFormat format = OXEL_PIXEL_FORMAT_YUV444;
    oxelRange range = OXEL_RANGE_FULL;
    uint16_t mc = 1;
  };
  // A case departs from the default through setup, through change, or through both. Depth pairs
  // matter for matrix 16: 10 to 10 bits is refused here, while ModeFollowsMatrixCoefficients
  // accepts 10 to 8 and 12 to 10.
  const struct {
    const char* name;
    Setup setup;
    // Null when the setup alone makes the combination unsupported.
    std::function<void(oxelImage*, oxelRGBImage*)> change;
    oxelResult expected;
  } cases[] = {
      {"no Y plane",
       {},
       [](oxelImage* i, oxelRGBImage*) { i->yuvPlanes[0] = nullptr; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"negative maxThreads",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->maxThreads = -1; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"RGB depth 9",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->depth = 9; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"RGB depth 32",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->depth = 32; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"float at depth 8",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->isFloat = 1; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"float RGB 565",
       {},
       [](oxelImage*, oxelRGBImage* r) {
         r->isFloat = 1;
         // Half-float output works at depth 16, so choosing it leaves the packed format as the
         // sole reason for refusal.
         r->depth = 16;
         r->format = OXEL_RGB_FORMAT_RGB_565;
       },
       OXEL_RESULT_REFORMAT_FAILED},
      {"RGB 565 at depth 10",
       {},
       [](oxelImage*, oxelRGBImage* r) {
         // RGB 565 is accepted at depth 8, so the raised depth is what this case tests.
         r->depth = 10;
         r->format = OXEL_RGB_FORMAT_RGB_565;
       },
       OXEL_RESULT_REFORMAT_FAILED},
      {"format 10",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->format = static_cast<oxelRGBFormat>(10); },
       OXEL_RESULT_REFORMAT_FAILED},
      {"image depth 9",
       {},
       [](oxelImage* i, oxelRGBImage*) { i->depth = 9; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"image depth 17",
       {},
       [](oxelImage* i, oxelRGBImage*) { i->depth = 17; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"no pixel format",
       {},
       [](oxelImage* i, oxelRGBImage*) { i->yuvFormat = OXEL_PIXEL_FORMAT_NONE; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"range 2",
       {},
       [](oxelImage* i, oxelRGBImage*) { i->yuvRange = static_cast<oxelRange>(2); },
       OXEL_RESULT_REFORMAT_FAILED},
      {"matrix 3",
       {8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 3},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"matrix 11",
       {8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 11},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"matrix 14",
       {8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 14},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"matrix 18",
       {8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 18},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"identity 420",
       {8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 0},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"identity 422",
       {8, OXEL_PIXEL_FORMAT_YUV422, OXEL_RANGE_FULL, 0},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"YCgCo limited",
       {8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_LIMITED, 8},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"YCgCo-Re limited",
       {10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_LIMITED, 16},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"YCgCo-Re same depths",
       {10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 16},
       [](oxelImage*, oxelRGBImage* r) { r->depth = 10; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"YCgCo-Ro 8 to 8",
       {8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 17},
       nullptr,
       OXEL_RESULT_REFORMAT_FAILED},
      {"no pixels",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->pixels = nullptr; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"rows overlap",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->rowBytes -= 1; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"buffer narrower than image",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->width -= 1; },
       OXEL_RESULT_REFORMAT_FAILED},
      {"buffer taller than image",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->height += 1; },
       OXEL_RESULT_REFORMAT_FAILED},
      // 4 rows of 1 GiB: 2^32 bytes, one more than 32-bit sizes hold.
      {"rows beyond 32-bit sizes",
       {},
       [](oxelImage*, oxelRGBImage* r) { r->rowBytes = 1u << 30; },
       OXEL_RESULT_REFORMAT_FAILED},
      // A row's pixels (2^32 bytes) wider than the largest rowBytes.
      {"row of pixels wider than 32-bit row sizes",
       {},
       [](oxelImage* i, oxelRGBImage* r) {
         // Both widths change together, because a buffer narrower than the image is refused by
         // itself and would hide the size check meant here.
         i->width = r->width = 1u << 30;  // 4 bytes each
         r->rowBytes = UINT32_MAX;
       },
       OXEL_RESULT_REFORMAT_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(makeImage(6, 4, c.setup.depth, c.setup.format, c.setup.range, c.setup.mc, true));
    ASSERT_NE(image.get(), nullptr);
    fillRandom(image.get(), 3);
    RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGBA, 8);
    // The changes apply to a copy of the record, so that the image still
    // frees the planes it allocated.
    oxelImage changed = *image.get();
    // Calling an empty std::function throws, so cases without a change have to be skipped.
    if (c.change) c.change(&changed, &out.rgb);
    EXPECT_EQ(oxelImageYUVToRGB(&changed, &out.rgb), c.expected);
    // Refusal has to come before the first write. A converter that failed halfway would return the
    // right code and still be caught here.
    EXPECT_TRUE(out.untouched());
  }
}

// A null record is a misuse of the call and has its own result code, distinct from the one for
// combinations that cannot be converted.
TEST(YUVToRGB, NullArgumentsAreRefused) {
  ImagePtr image(makeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 1, false));
  ASSERT_NE(image.get(), nullptr);
  RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGBA, 8);
  EXPECT_EQ(oxelImageYUVToRGB(nullptr, &out.rgb), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(oxelImageYUVToRGB(image.get(), nullptr), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_TRUE(out.untouched());
}

TEST(YUVToRGB, LibYUVIsAbsent) { EXPECT_EQ(oxelLibYUVVersion(), 0u); }

// ---------------------------------------------------------------------------
// Channel layouts. Identity (matrix 0, GBR) maps samples to channels without
// arithmetic: R = V, G = Y, B = U.

TEST(YUVToRGB, ChannelOrderOfEveryFormat) {
  // Four different values, so that swapping any two channels changes the result.
  const uint32_t r = 40, g = 20, b = 30, a = 50;
  const struct {
    oxelRGBFormat format;
    std::vector<uint32_t> channels;
  } cases[] = {
      {OXEL_RGB_FORMAT_RGB, {r, g, b}},     {OXEL_RGB_FORMAT_RGBA, {r, g, b, a}},
      {OXEL_RGB_FORMAT_ARGB, {a, r, g, b}}, {OXEL_RGB_FORMAT_BGR, {b, g, r}},
      {OXEL_RGB_FORMAT_BGRA, {b, g, r, a}}, {OXEL_RGB_FORMAT_ABGR, {a, b, g, r}},
      {OXEL_RGB_FORMAT_GRAY, {g}},          {OXEL_RGB_FORMAT_GRAYA, {g, a}},
      {OXEL_RGB_FORMAT_AGRAY, {a, g}},
  };
  ImagePtr image(makeImage(3, 3, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 0, true));
  ASSERT_NE(image.get(), nullptr);
  fillPlane(image.get(), OXEL_CHANNEL_Y, g);
  fillPlane(image.get(), OXEL_CHANNEL_U, b);
  fillPlane(image.get(), OXEL_CHANNEL_V, r);
  fillPlane(image.get(), OXEL_CHANNEL_A, a);
  // Premultiplied on both sides, so that no format changes the colour.
  image->alphaPremultiplied = 1;
  for (const auto& c : cases) {
    for (uint32_t depth : {8u, 16u}) {
      SCOPED_TRACE(std::to_string(c.format) + " depth " + std::to_string(depth));
      RGBBuffer out(image.get(), c.format, depth);
      out.rgb.alphaPremultiplied = 1;
      ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
      // The channel list doubles as the expected pixel size: four channels at depth 16 make 8
      // bytes. Stopping on a mismatch keeps the reads below at the offsets they assume.
      ASSERT_EQ(oxelRGBImagePixelSize(&out.rgb), c.channels.size() * (depth / 8));
      // 8 to 16 bits multiplies by 65535 / 255 = 257 exactly.
      const uint32_t scale = depth == 16 ? 257 : 1;
      for (uint32_t k = 0; k < c.channels.size(); ++k) {
        // At depth 16 the value 40 becomes 40 * 257 = 10280. Alpha follows the same scale, so it
        // needs no separate check.
        EXPECT_EQ(out.nth(2, 2, k), c.channels[k] * scale) << k;
      }
      EXPECT_EQ(out.bytes.back(), kSentinel);
    }
  }
}

// Red takes the top five bits, green the middle six and blue the low five. In the last case 0x47
// keeps 0x40, 0x23 keeps 0x20 and 0x1F becomes 3, so the word is 0x4000 + 0x0100 + 0x0003 =
// 0x4103: bits are dropped, not rounded.
TEST(YUVToRGB, RGB565PacksFiveSixFiveBits) {
  const struct {
    const char* name;
    uint32_t r, g, b;
    uint16_t expected;
  } cases[] = {
      {"pure red", 255, 0, 0, 0xF800},
      {"pure green", 0, 255, 0, 0x07E0},
      {"pure blue", 0, 0, 255, 0x001F},
      {"low bits dropped", 0x47, 0x23, 0x1F, (0x40 << 8) | (0x20 << 3) | (0x1F >> 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(makeImage(2, 1, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 0, false));
    ASSERT_NE(image.get(), nullptr);
    fillPlane(image.get(), OXEL_CHANNEL_Y, c.g);
    fillPlane(image.get(), OXEL_CHANNEL_U, c.b);
    fillPlane(image.get(), OXEL_CHANNEL_V, c.r);
    RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB_565, 8);
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
    uint16_t v;
    // Reads the second pixel, two bytes in, as a native 16-bit word. nth would return one byte
    // here, since the depth is 8.
    memcpy(&v, out.rgb.pixels + 2, 2);
    EXPECT_EQ(v, c.expected);
    // Two pixels of two bytes fill bytes 0 to 3, so index 4 is the guard.
    EXPECT_EQ(out.bytes[4], kSentinel);
  }
}

// ---------------------------------------------------------------------------
// Reversible YCgCo: the forward lifting of ITU-T H.273 (Co = R - B,
// t = B + (Co >> 1), Cg = G - t, Y = t + (Cg >> 1)) must come back exactly.

int floorHalf(int v) { return static_cast<int>(floor(v / 2.0)); }

TEST(YUVToRGB, YCgCoReInvertsTheLiftingExactly) {
  const struct {
    uint32_t r, g, b;
  } colors[] = {{200, 100, 50}, {0, 255, 0},   {255, 255, 255},
                {0, 0, 0},      {255, 0, 255}, {3, 250, 7}};
  // The image has two more bits than the 8-bit output: the lifted chroma differences span -255 to
  // 255 and would not fit in 8 bits.
  ImagePtr image(makeImage(6, 1, 10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 16, false));
  ASSERT_NE(image.get(), nullptr);
  for (uint32_t x = 0; x < 6; ++x) {
    const int r = colors[x].r, g = colors[x].g, b = colors[x].b;
    const int co = r - b;
    // Halving must round towards minus infinity, as the converter's inverse does. For (200, 100,
    // 50), co = 150, t = 125 and cg = -25, so y = 125 - 13 = 112. Plain integer division would
    // give -12 and y = 113, and the colour would not come back.
    const int t = b + floorHalf(co);
    const int cg = g - t;
    const int y = t + floorHalf(cg);
    setSample(image.get(), OXEL_CHANNEL_Y, x, 0, y);
    // 512 is the chroma zero point at 10 bits and keeps negative differences in unsigned samples.
    // U carries cg and V carries co.
    setSample(image.get(), OXEL_CHANNEL_U, x, 0, cg + 512);
    setSample(image.get(), OXEL_CHANNEL_V, x, 0, co + 512);
  }
  RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB, 8);
  ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
  for (uint32_t x = 0; x < 6; ++x) {
    SCOPED_TRACE(x);
    // Lifting loses nothing, so equality is required with no tolerance.
    EXPECT_EQ(out.nth(x, 0, 0), colors[x].r);
    EXPECT_EQ(out.nth(x, 0, 1), colors[x].g);
    EXPECT_EQ(out.nth(x, 0, 2), colors[x].b);
  }
}

// YCgCo (matrix 8): R = Y - Cg + Co, G = Y + Cg, B = Y - Cg - Co.
TEST(YUVToRGB, YCgCoMatrix) {
  ImagePtr image(makeImage(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 8, false));
  ASSERT_NE(image.get(), nullptr);
  fillPlane(image.get(), OXEL_CHANNEL_Y, 128);
  // The chroma offsets are Cg = 20 and Co = -30. Their different signs and sizes make a swap of
  // the two planes visible. The results 78, 148 and 138 stay in range, so nothing is clamped.
  fillPlane(image.get(), OXEL_CHANNEL_U, 128 + 20);
  fillPlane(image.get(), OXEL_CHANNEL_V, 128 - 30);
  RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB, 8);
  ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
  EXPECT_EQ(out.nth(0, 0, 0), 128u - 20 - 30);
  EXPECT_EQ(out.nth(0, 0, 1), 128u + 20);
  EXPECT_EQ(out.nth(0, 0, 2), 128u - 20 + 30);
}

// ---------------------------------------------------------------------------
// Alpha

TEST(YUVToRGB, AlphaFollowsBothPremultiplicationFlags) {
  const struct {
    const char* name;
    bool imagePremultiplied;
    uint32_t y;
    oxelRGBFormat format;
    bool rgbPremultiplied;
    bool ignoreAlpha;
    uint32_t expectedColor;
    uint32_t expectedAlpha;  // 0: the format has none
  } cases[] = {
      // 200 * 128 / 255 + 0.5 = 100.9 -> 100
      {"straight into RGB multiplies", false, 200, OXEL_RGB_FORMAT_RGB, false, false, 100, 0},
      {"straight into straight RGBA copies", false, 200, OXEL_RGB_FORMAT_RGBA, false, false, 200,
       128},
      {"straight into premultiplied RGBA", false, 200, OXEL_RGB_FORMAT_BGRA, true, false, 100, 128},
      {"straight with alpha ignored", false, 200, OXEL_RGB_FORMAT_RGBA, false, true, 100, 128},
      // 100 / 128 * 255 + 0.5 = 199.7 -> 199
      {"premultiplied into straight RGBA", true, 100, OXEL_RGB_FORMAT_ARGB, false, false, 199, 128},
      {"premultiplied into premultiplied", true, 100, OXEL_RGB_FORMAT_RGBA, true, false, 100, 128},
      {"premultiplied into RGB", true, 100, OXEL_RGB_FORMAT_BGR, false, false, 100, 0},
      {"straight into GRAY", false, 200, OXEL_RGB_FORMAT_GRAY, false, false, 100, 0},
      {"premultiplied into GRAYA", true, 100, OXEL_RGB_FORMAT_GRAYA, false, false, 199, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(makeImage(3, 2, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, true));
    ASSERT_NE(image.get(), nullptr);
    image->alphaPremultiplied = c.imagePremultiplied;
    fillPlane(image.get(), OXEL_CHANNEL_Y, c.y);
    // Neutral chroma makes red, green and blue equal to y, so one expected colour serves the three
    // channels as well as grey.
    fillPlane(image.get(), OXEL_CHANNEL_U, 128);
    fillPlane(image.get(), OXEL_CHANNEL_V, 128);
    fillPlane(image.get(), OXEL_CHANNEL_A, 128);
    RGBBuffer out(image.get(), c.format, 8);
    out.rgb.alphaPremultiplied = c.rgbPremultiplied;
    out.rgb.ignoreAlpha = c.ignoreAlpha;
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
    // The prepared state supplies the byte offset of each channel, so one set of checks works for
    // the different channel orders in the table.
    oxel::oxelReformatState state;
    ASSERT_TRUE(oxel::oxelPrepareReformat(image.get(), &out.rgb, &state));
    if (oxelRGBFormatIsGray(c.format)) {
      EXPECT_EQ(out.channel(2, 1, state.rgbOffsetBytesGray), c.expectedColor);
    } else {
      EXPECT_EQ(out.channel(2, 1, state.rgbOffsetBytesR), c.expectedColor);
      EXPECT_EQ(out.channel(2, 1, state.rgbOffsetBytesG), c.expectedColor);
      EXPECT_EQ(out.channel(2, 1, state.rgbOffsetBytesB), c.expectedColor);
    }
    // Zero can serve as the marker because the alpha plane holds 128, so no format with alpha
    // expects 0.
    if (c.expectedAlpha) {
      EXPECT_EQ(out.channel(2, 1, state.rgbOffsetBytesA), c.expectedAlpha);
    }
  }
}

// An alpha plane is rescaled from image depth to output depth. Without one, alpha is filled with
// the output's maximum, so a 10-bit image written at 12 bits gets 4095, and the alpha column of
// the table is unused.
TEST(YUVToRGB, AlphaIsRescaledOrFilled) {
  const struct {
    const char* name;
    bool alphaPlane;
    uint32_t imageDepth;
    uint32_t alpha;
    uint32_t rgbDepth;
    uint32_t expected;
  } cases[] = {
      {"8 to 10 bits", true, 8, 128, 10, 514},  // 128 / 255 * 1023 + 0.5 = 514.0
      {"10 to 8 bits", true, 10, 1023, 8, 255},  {"12 to 16 bits", true, 12, 4095, 16, 65535},
      {"no plane, 8 bits", false, 8, 0, 8, 255}, {"no plane, 12 bits", false, 10, 0, 12, 4095},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(
        makeImage(3, 2, c.imageDepth, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, c.alphaPlane));
    ASSERT_NE(image.get(), nullptr);
    fillRandom(image.get(), 5);
    // Must follow fillRandom, which also randomises alpha. The colour samples stay random, so an
    // alpha value disturbed by neighbouring channels would show.
    if (c.alphaPlane) fillPlane(image.get(), OXEL_CHANNEL_A, c.alpha);
    RGBBuffer out(image.get(), OXEL_RGB_FORMAT_ABGR, c.rgbDepth);
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
    for (uint32_t y = 0; y < 2; ++y) {
      // In ABGR alpha is channel 0 of the pixel.
      for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(out.nth(x, y, 0), c.expected);
    }
  }
}

TEST(YUVToRGB, ZeroAlphaClearsColour) {
  ImagePtr image(makeImage(2, 2, 10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 1, true));
  ASSERT_NE(image.get(), nullptr);
  // Random colours make sure that a zero result comes from the alpha and not from black input.
  fillRandom(image.get(), 11);
  fillPlane(image.get(), OXEL_CHANNEL_A, 0);
  RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB, 10);
  ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(out.nth(1, 1, k), 0u);
}

// ---------------------------------------------------------------------------
// Half floats: IEEE 754 binary16 of v / 65535, mantissa truncated.

TEST(YUVToRGB, HalfFloatOutput) {
  // Luma is first widened to 16 bits and then divided by 65535. For 128 that is 128 * 257 = 32896,
  // or 2^-1 x 1.0039: the exponent gives 0x3800 and the truncated mantissa adds 4. Full scale is
  // 1.0, which is 0x3C00.
  const struct {
    const char* name;
    uint32_t y;
    uint16_t expected;
  } cases[] = {
      {"full scale", 255, 0x3C00},
      {"zero", 0, 0x0000},
      {"mid grey", 128, 0x3804},  // 32896 / 65535 = 2^-1 x 1.0039; 0.0039 x 1024 = 4.02
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(makeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, false));
    ASSERT_NE(image.get(), nullptr);
    fillPlane(image.get(), OXEL_CHANNEL_Y, c.y);
    fillPlane(image.get(), OXEL_CHANNEL_U, 128);
    fillPlane(image.get(), OXEL_CHANNEL_V, 128);
    RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGBA, 16);
    // Float output needs depth 16, given to the buffer above; its channels are still two bytes, so
    // the buffer size and nth stay valid.
    out.rgb.isFloat = 1;
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &out.rgb), OXEL_RESULT_OK);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(out.nth(1, 1, k), c.expected);
    EXPECT_EQ(out.nth(1, 1, 3), 0x3C00u);  // opaque alpha is 1.0
  }
}

TEST(YUVToRGB, AllocationFailureIsReported) {
  // Identity shares one table between luma and chroma; four threads each
  // allocate their own tables and the call allocates the tasks.
  const struct {
    const char* name;
    oxelPixelFormat format;
    uint16_t mc;
    oxelRGBFormat rgbFormat;
    int32_t maxThreads;
  } cases[] = {
      {"420 RGBA", OXEL_PIXEL_FORMAT_YUV420, 1, OXEL_RGB_FORMAT_RGBA, 1},
      {"420 GRAY", OXEL_PIXEL_FORMAT_YUV420, 1, OXEL_RGB_FORMAT_GRAY, 1},
      {"identity", OXEL_PIXEL_FORMAT_YUV444, 0, OXEL_RGB_FORMAT_RGB, 1},
      {"four threads", OXEL_PIXEL_FORMAT_YUV444, 9, OXEL_RGB_FORMAT_BGRA, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight rows are the fewest for which the slicing test's rule grants four threads, at two rows
    // each. With seven, the last case would run on three.
    ImagePtr image(makeImage(5, 8, 10, c.format, OXEL_RANGE_FULL, c.mc, true));
    ASSERT_NE(image.get(), nullptr);
    fillRandom(image.get(), 13);
    // The image is made outside the callback, so its own allocations are not part of what is
    // exercised. The output buffer is made inside, so each run starts from fresh sentinels.
    expectCleanAllocationFailures([&] {
      RGBBuffer out(image.get(), c.rgbFormat, 8);
      out.rgb.maxThreads = c.maxThreads;
      return oxelImageYUVToRGB(image.get(), &out.rgb);
    });
  }
}

// ---------------------------------------------------------------------------
// Preparation

TEST(Reformat, PrepareDescribesBothSides) {
  // Depth, range, subsampling and output format all differ from the common 8-bit full-range case,
  // so a field left at a simple default would show up.
  ImagePtr image(makeImage(2, 2, 10, OXEL_PIXEL_FORMAT_YUV422, OXEL_RANGE_LIMITED, 1, false));
  ASSERT_NE(image.get(), nullptr);
  RGBBuffer out(image.get(), OXEL_RGB_FORMAT_ARGB, 12);
  oxel::oxelReformatState s;
  ASSERT_TRUE(oxel::oxelPrepareReformat(image.get(), &out.rgb, &s));
  EXPECT_EQ(s.rgbChannelBytes, 2u);
  EXPECT_EQ(s.rgbPixelBytes, 8u);
  // ARGB order at two bytes per channel gives offsets 0, 2, 4 and 6.
  EXPECT_EQ(s.rgbOffsetBytesA, 0u);
  EXPECT_EQ(s.rgbOffsetBytesR, 2u);
  EXPECT_EQ(s.rgbOffsetBytesG, 4u);
  EXPECT_EQ(s.rgbOffsetBytesB, 6u);
  EXPECT_EQ(s.rgbMaxChannel, 4095);
  EXPECT_EQ(s.rgbMaxChannelF, 4095.0f);
  EXPECT_FLOAT_EQ(s.kr, 0.2126f);
  EXPECT_FLOAT_EQ(s.kb, 0.0722f);
  EXPECT_FLOAT_EQ(s.kg, 1.0f - 0.2126f - 0.0722f);
  EXPECT_EQ(s.yuvChannelBytes, 2u);
  EXPECT_EQ(s.yuvDepth, 10u);
  EXPECT_EQ(s.yuvRange, OXEL_RANGE_LIMITED);
  EXPECT_EQ(s.yuvMaxChannel, 1023);
  // At 10 bits the 8-bit limited-range numbers are multiplied by 4: 16 becomes 64, 219 becomes
  // 876, 128 becomes 512 and 224 becomes 896.
  EXPECT_EQ(s.biasY, 64.0f);
  EXPECT_EQ(s.rangeY, 876.0f);
  EXPECT_EQ(s.biasUV, 512.0f);
  EXPECT_EQ(s.rangeUV, 896.0f);
  // YUV422 halves chroma horizontally and keeps its full height.
  EXPECT_EQ(s.formatInfo.chromaShiftX, 1);
  EXPECT_EQ(s.formatInfo.chromaShiftY, 0);
  EXPECT_EQ(s.mode, oxel::OXEL_REFORMAT_MODE_YUV_COEFFICIENTS);
}

TEST(Reformat, ModeFollowsMatrixCoefficients) {
  const struct {
    uint16_t mc;
    uint32_t depth;
    uint32_t rgbDepth;
    oxel::oxelReformatMode mode;
  } cases[] = {
      {0, 8, 8, oxel::OXEL_REFORMAT_MODE_IDENTITY},
      {8, 8, 8, oxel::OXEL_REFORMAT_MODE_YCGCO},
      {16, 10, 8, oxel::OXEL_REFORMAT_MODE_YCGCO_RE},
      {16, 12, 10, oxel::OXEL_REFORMAT_MODE_YCGCO_RE},
      {2, 8, 8, oxel::OXEL_REFORMAT_MODE_YUV_COEFFICIENTS},
      {12, 8, 8, oxel::OXEL_REFORMAT_MODE_YUV_COEFFICIENTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mc);
    ImagePtr image(
        makeImage(2, 2, c.depth, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, c.mc, false));
    ASSERT_NE(image.get(), nullptr);
    RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB, c.rgbDepth);
    oxel::oxelReformatState s;
    ASSERT_TRUE(oxel::oxelPrepareReformat(image.get(), &out.rgb, &s));
    EXPECT_EQ(s.mode, c.mode);
    // The other modes do not use luma weights and must leave them at zero. For weighted modes the
    // values depend on the matrix and are not checked here.
    if (c.mode != oxel::OXEL_REFORMAT_MODE_YUV_COEFFICIENTS) {
      EXPECT_EQ(s.kr, 0.0f);
      EXPECT_EQ(s.kg, 0.0f);
      EXPECT_EQ(s.kb, 0.0f);
    }
    // Full range starts at zero and spans the whole code range, so a depth of 10 gives 1023.
    EXPECT_EQ(s.biasY, 0.0f);
    EXPECT_EQ(s.rangeY, static_cast<float>((1 << c.depth) - 1));
  }
}

TEST(Reformat, RefusalLeavesStateUntouched) {
  // Identity needs a chroma sample for each pixel, so matrix 0 with YUV420 is a combination that
  // preparation refuses.
  ImagePtr image(makeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 0, false));
  ASSERT_NE(image.get(), nullptr);
  RGBBuffer out(image.get(), OXEL_RGB_FORMAT_RGB, 8);
  oxel::oxelReformatState s;
  // Gives the whole record, padding included, known bytes, so that memcmp can compare it as raw
  // memory afterwards.
  memset(&s, 0x5A, sizeof(s));
  oxel::oxelReformatState before;
  memcpy(&before, &s, sizeof(s));
  EXPECT_FALSE(oxel::oxelPrepareReformat(image.get(), &out.rgb, &s));
  EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
}

// ---------------------------------------------------------------------------
// A real picture

TEST(YUVToRGB, ConvertsDecodedCorpusStill) {
  oxelDecoder* decoder = oxelDecoderCreate();
  ASSERT_NE(decoder, nullptr);
  ImagePtr image(oxelImageCreateEmpty());
  const std::string path = oxel::test::corpusPath("link-u/fox.profile1.8bpc.yuv444.avif");
  ASSERT_EQ(oxelDecoderReadFile(decoder, image.get(), path.c_str()), OXEL_RESULT_OK);
  // The decoder goes before the image is used, so the picture must not depend on it from here on.
  oxelDecoderDestroy(decoder);
  ASSERT_EQ(image->yuvFormat, OXEL_PIXEL_FORMAT_YUV444);

  RGBBuffer single(image.get(), OXEL_RGB_FORMAT_RGBA, 8);
  ASSERT_EQ(oxelImageYUVToRGB(image.get(), &single.rgb), OXEL_RESULT_OK);
  RGBBuffer threaded(image.get(), OXEL_RGB_FORMAT_RGBA, 8);
  threaded.rgb.maxThreads = 8;
  ASSERT_EQ(oxelImageYUVToRGB(image.get(), &threaded.rgb), OXEL_RESULT_OK);
  // Compares a real picture, not just synthetic samples, between the default thread setting and
  // eight threads.
  EXPECT_EQ(threaded.bytes, single.bytes);

  // Every pixel was written, opaque, and the picture is not flat.
  uint32_t minimum = 255, maximum = 0;
  for (uint32_t y = 0; y < single.rgb.height; ++y) {
    for (uint32_t x = 0; x < single.rgb.width; ++x) {
      // The source is opaque, so alpha must be 255. A pixel that was never written would still
      // hold the sentinel, 165, and fail here.
      ASSERT_EQ(single.nth(x, y, 3), 255u);
      const uint32_t g = single.nth(x, y, 1);
      minimum = g < minimum ? g : minimum;
      maximum = g > maximum ? g : maximum;
    }
  }
  // Green spans more than 100 codes, which a blank or nearly constant output could not reach.
  EXPECT_GT(maximum - minimum, 100u);
  EXPECT_EQ(single.bytes.back(), kSentinel);
}

}  // namespace
