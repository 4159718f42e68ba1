/*
 * Checks the conversion of interleaved RGB and gray buffers into planar YUV images against an
 * independent double-precision model, hand-worked integers and round trips back to RGB. A test
 * describes an image that has no planes yet, fills an RGBSource, runs oxelImageRGBToYUV and reads
 * single samples back from the planes that the conversion allocated. Options such as the
 * downsampling mode and the premultiplication flags have to be set on the source or image between
 * construction and the conversion call. Refusal tests also look at the plane pointers, since a
 * rejected conversion must leave the image without planes. Tests share no mutable state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/images.h"

namespace {

using oxel::test::expectCleanAllocationFailures;
using oxel::test::ImagePtr;
using oxel::test::sampleAt;

// An image description without planes, as a caller sets it up for
// conversion; the caller owns the image.
oxelImage* describeImage(uint32_t width, uint32_t height, uint32_t depth, oxelPixelFormat format,
                         oxelRange range, uint16_t matrixCoefficients) {
  // Range and matrix are plain fields filled in after creation, and no check is made here, so the
  // refusal tests can pass unsupported values through. A failed creation comes back as null, which
  // callers test through their ImagePtr before converting.
  oxelImage* image = oxelImageCreate(width, height, depth, format);
  if (!image) return nullptr;
  image->yuvRange = range;
  image->matrixCoefficients = matrixCoefficients;
  return image;
}

// A caller-owned interleaved buffer of the given size.
struct RGBSource {
  // Zeroing the whole description first gives every option a known start: alpha is not ignored,
  // samples are not float, colour is not premultiplied and the downsampling mode is the zero
  // value. Tests then change just the field they are about.
  RGBSource(uint32_t width, uint32_t height, oxelRGBFormat format, uint32_t depth) {
    memset(&rgb, 0, sizeof(rgb));
    rgb.width = width;
    rgb.height = height;
    rgb.format = format;
    rgb.depth = depth;
    rgb.avoidLibYUV = 0;
    // The pixel size is computed from the description itself, so format and depth must be set
    // before this. Rows carry no padding; 4 RGBA pixels at depth 8 give 16 bytes.
    rgb.rowBytes = width * oxelRGBImagePixelSize(&rgb);
    // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic.
    bytes.assign(size_t{rgb.rowBytes} * height, 0);
    // The description borrows the vector's storage. Resizing bytes, or copying this struct and
    // dropping the original, would leave pixels pointing at freed memory.
    rgb.pixels = bytes.data();
  }
  // Channel k (in the format's memory order) of pixel (x, y).
  void set(uint32_t x, uint32_t y, uint32_t k, uint32_t value) {
    // Samples deeper than 8 bits take two bytes in native byte order, whatever the exact depth.
    // There is no bounds or range check: x, y and k must lie inside the buffer, and a value above
    // 255 is cut to its low byte at depth 8.
    const uint32_t channelBytes = rgb.depth > 8 ? 2 : 1;
    uint8_t* p = rgb.pixels + size_t{y} * rgb.rowBytes + size_t{x} * oxelRGBImagePixelSize(&rgb) +
                 k * channelBytes;
    if (channelBytes == 2) {
      const uint16_t v = static_cast<uint16_t>(value);
      // memcpy stores the two bytes without requiring p to be aligned or the byte buffer to be
      // accessed as uint16_t.
      memcpy(p, &v, 2);
    } else {
      *p = static_cast<uint8_t>(value);
    }
  }
  // Writes memory channels 0, 1 and 2 in that order, so r really is red only in formats that begin
  // with R, G, B. Alpha is left alone; other layouts go through set with explicit channel indices.
  void setPixel(uint32_t x, uint32_t y, uint32_t r, uint32_t g, uint32_t b) {
    set(x, y, 0, r);
    set(x, y, 1, g);
    set(x, y, 2, b);
  }
  // Gives every pixel the same colour and leaves an alpha channel at its initial 0.
  void fill(uint32_t r, uint32_t g, uint32_t b) {
    for (uint32_t y = 0; y < rgb.height; ++y) {
      for (uint32_t x = 0; x < rgb.width; ++x) setPixel(x, y, r, g, b);
    }
  }
  // Tests edit this description after construction; the buffer keeps its original size, which is
  // how the too-small-buffer cases are made.
  oxelRGBImage rgb;
  std::vector<uint8_t> bytes;
};

// ---------------------------------------------------------------------------
// Reference colours

struct Matrix {
  // Only used to label failures in the trace output.
  const char* name;
  // Value handed to the image's matrixCoefficients; it must belong to the same standard as kr and
  // kb, or the reference and the conversion would use different matrices.
  uint16_t code;
  double kr, kb;  // ITU-R BT.601 / BT.709 luma coefficients
};

const Matrix kBT601 = {"BT.601", 6, 0.299, 0.114};
const Matrix kBT709 = {"BT.709", 1, 0.2126, 0.0722};

// Components run from 0 to 1, unlike the integer codes stored in an RGBSource.
struct Colour {
  double r, g, b;
};

// Forward transform of ITU-R BT.601/709 in double precision: Y, Cb, Cr
// normalised (Y in 0 ... 1, chroma in -0.5 ... 0.5).
void referenceYCbCr(const Matrix& m, const Colour& c, double out[3]) {
  // The three luma weights must add up to 1, so green takes the remainder. That makes white give Y
  // = 1 and every gray give zero chroma.
  const double kg = 1.0 - m.kr - m.kb;
  out[0] = m.kr * c.r + kg * c.g + m.kb * c.b;
  // The divisors stretch each difference to exactly -0.5 ... 0.5. For pure red in BT.601, Y =
  // 0.299, Cb = -0.299 / 1.772 = -0.1687 and Cr = 0.701 / 1.402 = 0.5.
  out[1] = (c.b - out[0]) / (2.0 * (1.0 - m.kb));
  out[2] = (c.r - out[0]) / (2.0 * (1.0 - m.kr));
}

// Quantised as the recommendations do: full range spans 0 ... 2^d - 1 with
// chroma offset 2^(d-1); limited range is 16-235 / 16-240 scaled by 2^(d-8).
uint32_t quantizeReference(double v, bool luma, oxelRange range, uint32_t depth) {
  // Depth must be at least 8, because the limited-range scale shifts by depth - 8. At depth 10 the
  // scale is 4, so limited white is (16 + 219) * 4 = 940.
  const double maxValue = (1u << depth) - 1;
  const double scale = 1u << (depth - 8);
  double q;
  if (range == OXEL_RANGE_FULL) {
    // Pure red in BT.601 at depth 8 gives Y = 76.2, stored as 76, and Cb = -43.0 + 128, stored as
    // 85. Cr reaches 127.5 + 128 = 255.5, which rounds to 256 and relies on the clamp below to
    // become 255.
    q = luma ? v * maxValue : v * maxValue + (1u << (depth - 1));
  } else {
    // The same red in limited range gives Y = 16 + 65.5, stored as 81, Cb = 128 - 37.8, stored as
    // 90, and Cr = 128 + 112 = 240, the top of the chroma range.
    q = luma ? (16.0 + 219.0 * v) * scale : (128.0 + 224.0 * v) * scale;
  }
  // Clamping has to come before the cast, since converting a negative or too large double to
  // uint32_t is undefined.
  return static_cast<uint32_t>(fmin(fmax(round(q), 0.0), maxValue));
}

// Fills yuv in plane order, Y then Cb then Cr; only index 0 is quantised as luma, the other two
// get the chroma offset.
void referenceYUV(const Matrix& m, const Colour& c, oxelRange range, uint32_t depth,
                  uint32_t yuv[3]) {
  double v[3];
  referenceYCbCr(m, c, v);
  for (int k = 0; k < 3; ++k) yuv[k] = quantizeReference(v[k], k == 0, range, depth);
}

// Subtracts the smaller from the larger because unsigned subtraction wraps: 3 - 4 would otherwise
// read as a huge error instead of 1.
uint32_t absDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// One depth serves both the RGB input and the YUV output, which keeps depth rescaling out of this
// comparison.
struct KnownColourCase {
  Matrix matrix;
  oxelRange range;
  uint32_t depth;
};

// Uses a single 4:4:4 pixel, so neither chroma averaging nor neighbouring pixels can influence the
// result.
TEST(RGBToYUV, PublishedMatricesGiveKnownColours) {
  const KnownColourCase cases[] = {
      {kBT601, OXEL_RANGE_FULL, 8},     {kBT601, OXEL_RANGE_LIMITED, 8},
      {kBT709, OXEL_RANGE_FULL, 8},     {kBT709, OXEL_RANGE_LIMITED, 8},
      {kBT601, OXEL_RANGE_FULL, 10},    {kBT709, OXEL_RANGE_LIMITED, 10},
      {kBT709, OXEL_RANGE_FULL, 12},    {kBT601, OXEL_RANGE_LIMITED, 12},
  };
  const Colour colours[] = {{1, 1, 1}, {0, 0, 0}, {0.5, 0.5, 0.5},
                            {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const KnownColourCase& c : cases) {
    SCOPED_TRACE(std::string(c.matrix.name) + " depth " + std::to_string(c.depth) +
                 (c.range == OXEL_RANGE_FULL ? " full" : " limited"));
    const uint32_t maxValue = (1u << c.depth) - 1;
    for (const Colour& colour : colours) {
      SCOPED_TRACE(testing::Message() << "rgb " << colour.r << " " << colour.g << " " << colour.b);
      // RGB and YUV at the same depth, so the reference sees exactly the
      // quantised input.
      const uint32_t r = static_cast<uint32_t>(round(colour.r * maxValue));
      const uint32_t g = static_cast<uint32_t>(round(colour.g * maxValue));
      const uint32_t b = static_cast<uint32_t>(round(colour.b * maxValue));
      // The reference gets the colour that was really stored, not the ideal one. At depth 8, 0.5 *
      // 255 = 127.5 is stored as 128, so the model must start from 128 / 255 = 0.502.
      const Colour exact = {r / double(maxValue), g / double(maxValue), b / double(maxValue)};
      ImagePtr image(
          describeImage(1, 1, c.depth, OXEL_PIXEL_FORMAT_YUV444, c.range, c.matrix.code));
      ASSERT_NE(image.get(), nullptr);
      RGBSource src(1, 1, OXEL_RGB_FORMAT_RGB, c.depth);
      src.setPixel(0, 0, r, g, b);
      ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
      uint32_t expected[3];
      referenceYUV(c.matrix, exact, c.range, c.depth, expected);
      for (int k = 0; k < 3; ++k) {
        // One code of difference is accepted, which leaves room for the converter to round
        // differently from the double-precision model.
        EXPECT_LE(absDiff(sampleAt(image.get(), k, 0, 0), expected[k]), 1u) << "plane " << k;
      }
    }
  }
}

// Demands exact codes where the reference comparisons allow one step of error: black and white
// must land on the ends of the range, without drifting inside or beyond them.
TEST(RGBToYUV, WhiteAndBlackHitTheRangeEnds) {
  for (oxelRange range : {OXEL_RANGE_FULL, OXEL_RANGE_LIMITED}) {
    ImagePtr image(describeImage(2, 1, 8, OXEL_PIXEL_FORMAT_YUV444, range, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(2, 1, OXEL_RGB_FORMAT_RGB, 8);
    src.setPixel(0, 0, 255, 255, 255);
    src.setPixel(1, 0, 0, 0, 0);
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    const bool full = range == OXEL_RANGE_FULL;
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, 0, 0), full ? 255u : 235u);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, 1, 0), full ? 0u : 16u);
    for (uint32_t x = 0; x < 2; ++x) {
      // Black and white are both neutral, so chroma sits on the 8-bit midpoint 128 in full and
      // limited range alike.
      EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_U, x, 0), 128u);
      EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_V, x, 0), 128u);
    }
  }
}

TEST(RGBToYUV, ChannelOrderFollowsTheFormat) {
  // Pure red in every colour format must give the same YUV.
  const oxelRGBFormat formats[] = {OXEL_RGB_FORMAT_RGB,  OXEL_RGB_FORMAT_RGBA,
                                   OXEL_RGB_FORMAT_ARGB, OXEL_RGB_FORMAT_BGR,
                                   OXEL_RGB_FORMAT_BGRA, OXEL_RGB_FORMAT_ABGR};
  // Memory position of red, matched by index with formats; ABGR, for example, stores A, B, G, R
  // and so has red at 3. The two arrays must be extended together, along with the loop bound of 6.
  const uint32_t redChannel[] = {0, 0, 1, 2, 2, 3};
  uint32_t expected[3];
  // BT.709 red gives about Y 54, U 99 and V 255. Taking blue for red would swap the chroma
  // picture, so a wrong channel order misses by far more than the tolerance.
  referenceYUV(kBT709, {1, 0, 0}, OXEL_RANGE_FULL, 8, expected);
  for (size_t f = 0; f < 6; ++f) {
    SCOPED_TRACE(testing::Message() << "format " << formats[f]);
    ImagePtr image(describeImage(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 1));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(1, 1, formats[f], 8);
    src.set(0, 0, redChannel[f], 255);
    // Alpha is the first byte in ARGB and ABGR and the fourth in RGBA and BGRA. Setting it to 255
    // makes the pixel opaque; green and blue stay at 0.
    if (oxelRGBFormatHasAlpha(formats[f])) {
      const bool alphaFirst =
          formats[f] == OXEL_RGB_FORMAT_ARGB || formats[f] == OXEL_RGB_FORMAT_ABGR;
      src.set(0, 0, alphaFirst ? 0 : 3, 255);
    }
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(absDiff(sampleAt(image.get(), k, 0, 0), expected[k]), 1u) << "plane " << k;
    }
  }
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
  // Goes straight into the image description; 0 is the identity matrix, which only reorders
  // channels and therefore gets a tolerance of 0.
  uint16_t matrixCoefficients;
  uint32_t depth;
  uint32_t tolerance;  // one 8-bit step, scaled to the depth
};

// At 4:4:4 every pixel keeps its own chroma, so the remaining error comes from rounding on the way
// to YUV and back.
TEST(RGBToYUV, RoundTripThroughYUVToRGBAt444) {
  const RoundTripCase cases[] = {{6, 8, 1},  {1, 8, 1},  {0, 8, 0},  {8, 8, 1},
                                 {6, 10, 4}, {1, 10, 4}, {6, 12, 16}, {1, 12, 16}};
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "matrix " << c.matrixCoefficients << " depth " << c.depth);
    const uint32_t maxValue = (1u << c.depth) - 1;
    const uint32_t steps = 16;  // levels per channel: 16^3 colours
    // One image holds all 4096 colours: red changes by row, green every 16 columns and blue with
    // each column.
    const uint32_t width = steps * steps;
    ImagePtr image(describeImage(width, steps, c.depth, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL,
                                 c.matrixCoefficients));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(width, steps, OXEL_RGB_FORMAT_RGB, c.depth);
    // Spreads the 16 levels from 0 to maxValue inclusive. At depth 8 they are multiples of 17; at
    // depth 10 the division truncates, so level 1 is 68, but level 15 is still exactly 1023.
    auto level = [&](uint32_t i) { return i * maxValue / (steps - 1); };
    for (uint32_t y = 0; y < steps; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // At depth 8, column 37 has green level 37 / 16 = 2, code 34, and blue level 37 % 16 = 5,
        // code 85.
        src.setPixel(x, y, level(y), level(x / steps), level(x % steps));
      }
    }
    // Set on both the forward and the backward buffer, so both directions run with the same
    // choice; the other tests leave it at 0.
    src.rgb.avoidLibYUV = 1;
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    RGBSource back(width, steps, OXEL_RGB_FORMAT_RGB, c.depth);
    back.rgb.avoidLibYUV = 1;
    ASSERT_EQ(oxelImageYUVToRGB(image.get(), &back.rgb), OXEL_RESULT_OK);
    uint32_t worst = 0;
    // Walks sample by sample across the whole buffer. This works because both buffers have the
    // same layout and no row padding, so every position is a colour sample.
    for (size_t i = 0; i < src.bytes.size(); i += (c.depth > 8 ? 2 : 1)) {
      uint32_t a, b;
      if (c.depth > 8) {
        uint16_t va, vb;
        memcpy(&va, &src.bytes[i], 2);
        memcpy(&vb, &back.bytes[i], 2);
        a = va;
        b = vb;
      } else {
        a = src.bytes[i];
        b = back.bytes[i];
      }
      if (absDiff(a, b) > worst) worst = absDiff(a, b);
    }
    // Checking the largest error once gives one failure per case instead of thousands of
    // single-sample messages.
    EXPECT_LE(worst, c.tolerance);
  }
}

// At full range and equal depth a gray buffer's codes are the luma codes, so
// it comes back unchanged.
TEST(RGBToYUV, GrayRoundTripsThroughYUVToRGB) {
  // 256 pixels in one row cover every 8-bit code. The 4:2:0 format does not disturb the result,
  // because gray input has neutral chroma everywhere.
  ImagePtr image(describeImage(256, 1, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 6));
  ASSERT_NE(image.get(), nullptr);
  RGBSource src(256, 1, OXEL_RGB_FORMAT_GRAY, 8);
  for (uint32_t x = 0; x < 256; ++x) src.set(x, 0, 0, x);
  ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
  RGBSource back(256, 1, OXEL_RGB_FORMAT_GRAY, 8);
  ASSERT_EQ(oxelImageYUVToRGB(image.get(), &back.rgb), OXEL_RESULT_OK);
  // A gray pixel at depth 8 is one byte, so the byte index is also the pixel index.
  for (uint32_t x = 0; x < 256; ++x) EXPECT_EQ(back.bytes[x], x) << "gray " << x;
}

// ---------------------------------------------------------------------------
// Chroma downsampling

struct DownsamplingCase {
  oxelPixelFormat format;
  oxelChromaDownsampling mode;
  uint32_t width, height;
};

// Averaging equal values returns the same value, so every mode must give the same chroma. The odd
// sizes make edge blocks that cover fewer pixels, where dividing by a full block's count would
// darken or shift the result. Sharp mode appears only with 4:2:2, since 4:2:0 colour refuses it.
TEST(RGBToYUV, DownsamplingKeepsConstantChroma) {
  const DownsamplingCase cases[] = {
      {OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_DOWNSAMPLING_AUTO, 4, 4},
      {OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_DOWNSAMPLING_FAST, 3, 3},
      {OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_DOWNSAMPLING_QUALITY, 5, 2},
      {OXEL_PIXEL_FORMAT_YUV420, OXEL_CHROMA_DOWNSAMPLING_AVERAGE, 1, 1},
      {OXEL_PIXEL_FORMAT_YUV422, OXEL_CHROMA_DOWNSAMPLING_AUTO, 3, 3},
      {OXEL_PIXEL_FORMAT_YUV422, OXEL_CHROMA_DOWNSAMPLING_FAST, 4, 1},
      {OXEL_PIXEL_FORMAT_YUV422, OXEL_CHROMA_DOWNSAMPLING_QUALITY, 2, 5},
      {OXEL_PIXEL_FORMAT_YUV422, OXEL_CHROMA_DOWNSAMPLING_AVERAGE, 5, 3},
      {OXEL_PIXEL_FORMAT_YUV422, OXEL_CHROMA_DOWNSAMPLING_SHARP, 3, 2},
  };
  uint32_t expected[3];
  // The source is 8-bit and the image 10-bit limited range, so depth scaling is covered as well.
  // Luma is 98.44 / 255 = 0.386, and (16 + 219 * 0.386) * 4 gives 402; the chroma codes are 376
  // and 767.
  referenceYUV(kBT601, {200 / 255.0, 60 / 255.0, 30 / 255.0}, OXEL_RANGE_LIMITED, 10, expected);
  for (const DownsamplingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " mode " << c.mode << " "
                                    << c.width << "x" << c.height);
    ImagePtr image(describeImage(c.width, c.height, 10, c.format, OXEL_RANGE_LIMITED, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(c.width, c.height, OXEL_RGB_FORMAT_RGB, 8);
    src.fill(200, 60, 30);
    src.rgb.chromaDownsampling = c.mode;
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    for (int k = 0; k < 3; ++k) {
      // Chroma planes are smaller than the image and round up: a 3 x 3 image in 4:2:0 has 2 x 2
      // chroma samples. Asking for the size per plane covers the partial edge blocks too.
      const uint32_t w = oxelImagePlaneWidth(image.get(), k);
      const uint32_t h = oxelImagePlaneHeight(image.get(), k);
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          EXPECT_LE(absDiff(sampleAt(image.get(), k, x, y), expected[k]), 1u)
              << "plane " << k << " at " << x << "," << y;
        }
      }
    }
  }
}

// Averaged chroma of pixels of a small varied image, from the reference.
uint32_t averagedChroma(const Colour* pixels, const int* indices, int count, int k) {
  // Averages the unrounded chroma and quantises once at the end, so the reference carries a single
  // rounding. It is fixed to BT.709, full range and depth 8, so images compared with it must use
  // matrix code 1. count must not be 0, and k must be 1 or 2 because the result is quantised as
  // chroma.
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    double v[3];
    referenceYCbCr(kBT709, pixels[indices[i]], v);
    sum += v[k];
  }
  return quantizeReference(sum / count, false, OXEL_RANGE_FULL, 8);
}

TEST(RGBToYUV, Subsampled420AveragesTheCoveredPixels) {
  // 3 x 3 pixels, all different: chroma (0,0) covers 2 x 2, (1,0) the two
  // pixels of the last column, (0,1) two of the last row, (1,1) one.
  const uint32_t values[9][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                 {10, 200, 30}, {90, 20, 240}, {250, 250, 0},
                                 {0, 120, 120}, {33, 66, 99},  {200, 10, 150}};
  Colour pixels[9];
  ImagePtr image(describeImage(3, 3, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 1));
  ASSERT_NE(image.get(), nullptr);
  RGBSource src(3, 3, OXEL_RGB_FORMAT_RGB, 8);
  // Pixels are numbered row by row, x = i % 3 and y = i / 3; the index lists below use the same
  // numbering.
  for (uint32_t i = 0; i < 9; ++i) {
    src.setPixel(i % 3, i / 3, values[i][0], values[i][1], values[i][2]);
    pixels[i] = {values[i][0] / 255.0, values[i][1] / 255.0, values[i][2] / 255.0};
  }
  ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
  const int topLeft[] = {0, 1, 3, 4};
  // Only two pixels lie under this block. For Cb, blue gives 0.5 and (250, 250, 0) gives -125 /
  // 255 = -0.490; the mean 0.0049 becomes 1.25 + 128, stored as 129. Counting missing pixels as
  // further samples would move it.
  const int topRight[] = {2, 5};
  const int bottomLeft[] = {6, 7};
  const int bottomRight[] = {8};
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(testing::Message() << "plane " << k);
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 0, 0), averagedChroma(pixels, topLeft, 4, k)), 1u);
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 1, 0), averagedChroma(pixels, topRight, 2, k)), 1u);
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 0, 1), averagedChroma(pixels, bottomLeft, 2, k)),
              1u);
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 1, 1), averagedChroma(pixels, bottomRight, 1, k)),
              1u);
  }
  // Luma stays per pixel.
  for (uint32_t i = 0; i < 9; ++i) {
    double v[3];
    referenceYCbCr(kBT709, pixels[i], v);
    EXPECT_LE(absDiff(sampleAt(image.get(), OXEL_CHANNEL_Y, i % 3, i / 3),
                      quantizeReference(v[0], true, OXEL_RANGE_FULL, 8)),
              1u)
        << "pixel " << i;
  }
}

// 4:2:2 halves the width only, so a 3 x 2 image has 2 x 2 chroma samples and the two rows must
// never mix.
TEST(RGBToYUV, Subsampled422AveragesEachRowPair) {
  ImagePtr image(describeImage(3, 2, 8, OXEL_PIXEL_FORMAT_YUV422, OXEL_RANGE_FULL, 1));
  ASSERT_NE(image.get(), nullptr);
  RGBSource src(3, 2, OXEL_RGB_FORMAT_RGB, 8);
  const Colour pixels[6] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 0}, {1, 1, 1}, {1, 0, 1}};
  for (uint32_t i = 0; i < 6; ++i) {
    // Every component is exactly 0 or 1, so the truncating cast loses nothing and the reference
    // colours equal the stored ones.
    src.setPixel(i % 3, i / 3, static_cast<uint32_t>(pixels[i].r * 255),
                 static_cast<uint32_t>(pixels[i].g * 255), static_cast<uint32_t>(pixels[i].b * 255));
  }
  ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
  // Columns 0 and 1 share a sample and column 2 stands alone. The second row starts with black and
  // white, whose average is neutral, so chroma leaking in from the coloured first row would show
  // at once.
  const int row0[] = {0, 1};
  const int row0Last[] = {2};
  const int row1[] = {3, 4};
  const int row1Last[] = {5};
  for (int k = 1; k <= 2; ++k) {
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 0, 0), averagedChroma(pixels, row0, 2, k)), 1u);
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 1, 0), averagedChroma(pixels, row0Last, 1, k)), 1u);
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 0, 1), averagedChroma(pixels, row1, 2, k)), 1u);
    EXPECT_LE(absDiff(sampleAt(image.get(), k, 1, 1), averagedChroma(pixels, row1Last, 1, k)), 1u);
  }
}

// Covers one refused and two accepted uses: 4:4:4 has nothing to downsample, and gray input has no
// chroma to filter, so the sharp setting does not matter there. The 4:2:2 case is covered by the
// constant-chroma test.
TEST(RGBToYUV, SharpDownsamplingIsOnlyRefusedFor420Colour) {
  {
    ImagePtr image(describeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(2, 2, OXEL_RGB_FORMAT_RGB, 8);
    src.rgb.chromaDownsampling = OXEL_CHROMA_DOWNSAMPLING_SHARP;
    EXPECT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_NOT_IMPLEMENTED);
  }
  {
    ImagePtr image(describeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(2, 2, OXEL_RGB_FORMAT_RGB, 8);
    src.fill(255, 255, 255);
    src.rgb.chromaDownsampling = OXEL_CHROMA_DOWNSAMPLING_SHARP;
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, 1, 1), 255u);
  }
  {
    ImagePtr image(describeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(2, 2, OXEL_RGB_FORMAT_GRAY, 8);
    src.rgb.chromaDownsampling = OXEL_CHROMA_DOWNSAMPLING_SHARP;
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_U, 0, 0), 128u);
  }
}

// ---------------------------------------------------------------------------
// Other matrices and gray input

TEST(RGBToYUV, ReversibleYCgCoUsesIntegerLifting) {
  // co = 150, t = 125, cg = -25, Y = 112 (H.273 YCgCo-R lifting).
  ImagePtr image(describeImage(1, 1, 10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 16));
  ASSERT_NE(image.get(), nullptr);
  RGBSource src(1, 1, OXEL_RGB_FORMAT_RGB, 8);
  src.setPixel(0, 0, 200, 100, 50);
  ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
  // The steps are co = 200 - 50 = 150, t = 50 + (150 >> 1) = 125, cg = 100 - 125 = -25 and Y = 125
  // + (-25 >> 1) = 125 - 13 = 112. The halving rounds down; truncating towards zero would give
  // 113.
  EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, 0, 0), 112u);
  // Signed cg and co are stored around 512, the midpoint of 10 bits: cg in U, co in V. The two
  // extra bits over the 8-bit source hold their wider range.
  EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_U, 0, 0), 512u - 25u);
  EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_V, 0, 0), 512u + 150u);

  RGBSource back(1, 1, OXEL_RGB_FORMAT_RGB, 8);
  ASSERT_EQ(oxelImageYUVToRGB(image.get(), &back.rgb), OXEL_RESULT_OK);
  // Lifting with integers is undone exactly by the reverse steps, so no tolerance is needed.
  EXPECT_EQ(back.bytes, src.bytes);
}

TEST(RGBToYUV, IdentityMatrixStoresGBR) {
  ImagePtr image(describeImage(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 0));
  ASSERT_NE(image.get(), nullptr);
  RGBSource src(1, 1, OXEL_RGB_FORMAT_RGB, 8);
  src.setPixel(0, 0, 10, 20, 30);
  ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
  // Green goes to Y, blue to U and red to V, unscaled. The premultiplication test relies on this
  // mapping to read colours directly.
  EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, 0, 0), 20u);
  EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_U, 0, 0), 30u);
  EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_V, 0, 0), 10u);
}

// Source and image depths are separate because the point is that the value is not rescaled between
// them.
struct GrayCase {
  oxelRGBFormat format;
  uint32_t rgbDepth;
  uint32_t gray;
  uint32_t yuvDepth;
  oxelRange range;
  uint32_t expectedY;
};

// Gray values are luma codes: they go into Y as they are, whatever the
// range and depth (clamped to the depth), and chroma is neutral.
TEST(RGBToYUV, GrayValuesAreLumaCodes) {
  // An 8-bit 200 stays 200 in a 10-bit plane rather than growing to about 800, and 255 stays above
  // the limited-range white of 235. Codes that do not fit are clamped, not scaled: 32768 from 16
  // bits becomes 4095 at depth 12, where scaling would give about half of that.
  const GrayCase cases[] = {
      {OXEL_RGB_FORMAT_GRAY, 8, 200, 8, OXEL_RANGE_FULL, 200},
      {OXEL_RGB_FORMAT_GRAY, 8, 255, 8, OXEL_RANGE_LIMITED, 255},
      {OXEL_RGB_FORMAT_GRAY, 8, 0, 10, OXEL_RANGE_LIMITED, 0},
      {OXEL_RGB_FORMAT_GRAY, 8, 200, 10, OXEL_RANGE_LIMITED, 200},
      {OXEL_RGB_FORMAT_GRAY, 16, 65535, 8, OXEL_RANGE_FULL, 255},
      {OXEL_RGB_FORMAT_GRAY, 16, 32768, 12, OXEL_RANGE_FULL, 4095},
      {OXEL_RGB_FORMAT_GRAYA, 12, 4095, 12, OXEL_RANGE_FULL, 4095},
      {OXEL_RGB_FORMAT_AGRAY, 10, 512, 10, OXEL_RANGE_FULL, 512},
  };
  for (const GrayCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " gray " << c.gray << " depth "
                                    << c.rgbDepth << " -> " << c.yuvDepth);
    ImagePtr image(describeImage(3, 3, c.yuvDepth, OXEL_PIXEL_FORMAT_YUV420, c.range, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(3, 3, c.format, c.rgbDepth);
    // AGRAY stores alpha first, so gray is channel 1 there. With two channels, 1 - grayChannel is
    // always the alpha position.
    const uint32_t grayChannel = c.format == OXEL_RGB_FORMAT_AGRAY ? 1 : 0;
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        src.set(x, y, grayChannel, c.gray);
        if (c.format != OXEL_RGB_FORMAT_GRAY) {
          src.set(x, y, 1 - grayChannel, (1u << c.rgbDepth) - 1);
        }
      }
    }
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    // Neutral chroma is half the code range: 128 at depth 8, 512 at 10 and 2048 at 12.
    const uint32_t mid = 1u << (c.yuvDepth - 1);
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, x, y), c.expectedY);
      }
    }
    // 3 x 3 pixels in 4:2:0 have 2 x 2 chroma samples, including the partly covered last column
    // and row.
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 2; ++x) {
        EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_U, x, y), mid);
        EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_V, x, y), mid);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Alpha

struct AlphaCase {
  uint32_t rgbDepth;
  uint32_t yuvDepth;
  uint32_t alpha;
  uint32_t expected;
};

// No alpha plane is allocated beforehand; an RGBA source alone must make the conversion create one
// at full resolution, even though chroma is subsampled.
TEST(RGBToYUV, AlphaIsRescaledIntoTheAlphaPlane) {
  // Alpha scales by the ratio of the maximum values and rounds to nearest: 51 * 1023 / 255 = 204.6
  // becomes 205, and 512 * 255 / 1023 = 127.6 becomes 128. Shifting bits would give 204 for the
  // first and fail to map 255 to 1023.
  const AlphaCase cases[] = {
      {8, 8, 0, 0},       {8, 8, 77, 77},         {8, 10, 255, 1023},
      {8, 10, 51, 205},   {10, 8, 1023, 255},     {10, 8, 512, 128},
      {12, 12, 100, 100}, {16, 12, 65535, 4095},
  };
  for (const AlphaCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "alpha " << c.alpha << " depth " << c.rgbDepth << " -> "
                                    << c.yuvDepth);
    ImagePtr image(describeImage(2, 2, c.yuvDepth, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(2, 2, OXEL_RGB_FORMAT_RGBA, c.rgbDepth);
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 2; ++x) src.set(x, y, 3, c.alpha);
    }
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    ASSERT_NE(image->alphaPlane, nullptr);
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 2; ++x) {
        EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_A, x, y), c.expected);
      }
    }
  }
}

TEST(RGBToYUV, AlphaPlaneWithoutRGBAlphaIsFilledOpaque) {
  for (bool ignoreAlpha : {false, true}) {
    ImagePtr image(describeImage(2, 1, 10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6));
    ASSERT_NE(image.get(), nullptr);
    // The plane exists before the conversion, so the converter has to give it a value even though
    // the source supplies none; 1023 is opaque at depth 10.
    ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_A), OXEL_RESULT_OK);
    RGBSource src(2, 1, ignoreAlpha ? OXEL_RGB_FORMAT_BGRA : OXEL_RGB_FORMAT_RGB, 8);
    // Because those bytes are 0, reading them despite the flag would give a transparent plane and
    // fail the checks below.
    src.rgb.ignoreAlpha = ignoreAlpha;  // the alpha bytes stay 0
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_A, 0, 0), 1023u);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_A, 1, 0), 1023u);
  }
}

TEST(RGBToYUV, NoAlphaPlaneIsAddedWithoutRGBAlpha) {
  for (oxelRGBFormat format : {OXEL_RGB_FORMAT_RGB, OXEL_RGB_FORMAT_RGBA}) {
    ImagePtr image(describeImage(2, 2, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(2, 2, format, 8);
    // With the flag set, RGBA must behave like RGB, which has no alpha at all.
    src.rgb.ignoreAlpha = format == OXEL_RGB_FORMAT_RGBA;
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    EXPECT_EQ(image->alphaPlane, nullptr);
    // Shows that the colour planes were allocated, so the missing alpha plane is not just the
    // result of a conversion that did nothing.
    EXPECT_NE(image->yuvPlanes[OXEL_CHANNEL_V], nullptr);
  }
}

// The two flags decide the adjustment: 0 to 1 multiplies colour by alpha, 1 to 0 divides by it,
// and equal flags leave it unchanged.
struct PremultiplyCase {
  oxelBool rgbPremultiplied;
  oxelBool imagePremultiplied;
  uint32_t r, g, b, a;
  uint32_t expectedR, expectedG, expectedB;  // after the adjustment
};

TEST(RGBToYUV, ColourFollowsTheImagesPremultiplication) {
  // Alpha 51 is 51 / 255 = 0.2, so 200 becomes 40 when multiplying and 40 becomes 200 when
  // dividing. Dividing (200, 100, 50) would give 1000, 500 and 250, and the first two clamp to
  // 255. Alpha 0 gives black in both directions, which also keeps the division from running on
  // zero.
  const PremultiplyCase cases[] = {
      {0, 1, 200, 100, 50, 0, 0, 0, 0},         {0, 1, 200, 100, 50, 255, 200, 100, 50},
      {0, 1, 200, 100, 50, 51, 40, 20, 10},     {1, 0, 40, 20, 10, 51, 200, 100, 50},
      {1, 0, 200, 100, 50, 51, 255, 255, 250},  {1, 0, 200, 100, 50, 0, 0, 0, 0},
      {0, 0, 200, 100, 50, 51, 200, 100, 50},   {1, 1, 200, 100, 50, 51, 200, 100, 50},
  };
  for (const PremultiplyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rgb premultiplied " << c.rgbPremultiplied << " image "
                                    << c.imagePremultiplied << " alpha " << c.a);
    // The identity matrix makes the adjusted colour visible as it is.
    ImagePtr image(describeImage(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 0));
    ASSERT_NE(image.get(), nullptr);
    image->alphaPremultiplied = c.imagePremultiplied;
    RGBSource src(1, 1, OXEL_RGB_FORMAT_RGBA, 8);
    src.rgb.alphaPremultiplied = c.rgbPremultiplied;
    src.setPixel(0, 0, c.r, c.g, c.b);
    src.set(0, 0, 3, c.a);
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_OK);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_V, 0, 0), c.expectedR);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, 0, 0), c.expectedG);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_U, 0, 0), c.expectedB);
    EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_A, 0, 0), c.a);
    // The image's flag states the wanted form and is an input; the conversion must not overwrite
    // it with the source's flag.
    EXPECT_EQ(image->alphaPremultiplied, c.imagePremultiplied);
  }
}

// ---------------------------------------------------------------------------
// Refused inputs

struct RefusedCase {
  const char* name;
  uint32_t yuvDepth;
  oxelPixelFormat yuvFormat;
  // Kept as an integer so that a case can hold 2, which is neither of the two range constants; it
  // is cast when the image is described.
  int32_t range;
  uint16_t matrixCoefficients;
  oxelRGBFormat rgbFormat;
  uint32_t rgbDepth;
  oxelBool isFloat;
  oxelResult expected;
};

TEST(RGBToYUV, UnsupportedCombinationsWriteNothing) {
  // The two reversible YCgCo rows fail on the depth difference alone: code 16 is refused at equal
  // depths but works with two extra bits in the lifting test, while code 17 is refused with two.
  const RefusedCase cases[] = {
      {"RGB 565", 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, OXEL_RGB_FORMAT_RGB_565, 8, 0,
       OXEL_RESULT_REFORMAT_FAILED},
      {"half float", 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, OXEL_RGB_FORMAT_RGBA, 16, 1,
       OXEL_RESULT_NOT_IMPLEMENTED},
      {"float at depth 8", 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, OXEL_RGB_FORMAT_RGBA,
       8, 1, OXEL_RESULT_REFORMAT_FAILED},
      {"RGB depth 9", 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, OXEL_RGB_FORMAT_RGB, 9, 0,
       OXEL_RESULT_REFORMAT_FAILED},
      {"image depth 11", 11, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6, OXEL_RGB_FORMAT_RGB, 8,
       0, OXEL_RESULT_REFORMAT_FAILED},
      {"no pixel format", 8, OXEL_PIXEL_FORMAT_NONE, OXEL_RANGE_FULL, 6, OXEL_RGB_FORMAT_RGB, 8, 0,
       OXEL_RESULT_REFORMAT_FAILED},
      {"range 2", 8, OXEL_PIXEL_FORMAT_YUV444, 2, 6, OXEL_RGB_FORMAT_RGB, 8, 0,
       OXEL_RESULT_REFORMAT_FAILED},
      {"identity 420", 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 0, OXEL_RGB_FORMAT_RGB, 8, 0,
       OXEL_RESULT_REFORMAT_FAILED},
      {"YCgCo limited", 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_LIMITED, 8, OXEL_RGB_FORMAT_RGB, 8,
       0, OXEL_RESULT_REFORMAT_FAILED},
      {"YCgCo-Re same depth", 10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 16,
       OXEL_RGB_FORMAT_RGB, 10, 0, OXEL_RESULT_REFORMAT_FAILED},
      {"YCgCo-Ro two more bits", 10, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 17,
       OXEL_RGB_FORMAT_RGB, 8, 0, OXEL_RESULT_REFORMAT_FAILED},
      {"matrix 3", 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 3, OXEL_RGB_FORMAT_RGB, 8, 0,
       OXEL_RESULT_REFORMAT_FAILED},
      {"matrix 18", 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 18, OXEL_RGB_FORMAT_RGB, 8, 0,
       OXEL_RESULT_REFORMAT_FAILED},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(describeImage(2, 2, c.yuvDepth, c.yuvFormat, static_cast<oxelRange>(c.range),
                                 c.matrixCoefficients));
    // Creation has to succeed even for depth 11 or a missing pixel format, so the refusal is
    // proven to come from the conversion.
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(2, 2, c.rgbFormat, c.rgbDepth);
    src.rgb.isFloat = c.isFloat;
    EXPECT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), c.expected);
    // The planes were null before the call, so any non-null pointer means memory was allocated
    // before the parameters had been checked.
    for (int k = OXEL_CHANNEL_Y; k <= OXEL_CHANNEL_V; ++k) EXPECT_EQ(image->yuvPlanes[k], nullptr);
    EXPECT_EQ(image->alphaPlane, nullptr);
  }
}

// Each round starts from a valid 4 x 4 RGBA source and spoils one field, so the refusal can be
// traced to that field.
TEST(RGBToYUV, MissingOrTooSmallBuffersWriteNothing) {
  enum Fault { kNullPixels, kNarrow, kShort, kShortRows, kRowsBeyond32Bits, kWidthBeyond32Bits };
  for (Fault fault :
       {kNullPixels, kNarrow, kShort, kShortRows, kRowsBeyond32Bits, kWidthBeyond32Bits}) {
    SCOPED_TRACE(testing::Message() << "fault " << fault);
    ImagePtr image(describeImage(4, 4, 8, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 6));
    ASSERT_NE(image.get(), nullptr);
    RGBSource src(4, 4, OXEL_RGB_FORMAT_RGBA, 8);
    switch (fault) {
      case kNullPixels:
        src.rgb.pixels = nullptr;
        break;
      case kNarrow:
        src.rgb.width = 3;
        break;
      case kShort:
        src.rgb.height = 3;
        break;
      case kShortRows:
        // One byte short of the 16 that four 4-byte pixels need.
        src.rgb.rowBytes = 15;
        break;
      case kRowsBeyond32Bits:  // 4 rows of 1 GiB: 2^32 bytes
        // In 32-bit arithmetic 4 * 2^30 wraps to 0 and would look like a tiny buffer. The real
        // allocation is 64 bytes, so accepting this stride would read far outside it.
        src.rgb.rowBytes = 1u << 30;
        break;
      case kWidthBeyond32Bits:  // 2^30 pixels of 4 bytes
        // The row size 2^30 * 4 also wraps to 0 in 32 bits, and a check against the 16-byte stride
        // would then pass.
        src.rgb.width = 1u << 30;
        break;
    }
    EXPECT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_REFORMAT_FAILED);
    EXPECT_EQ(image->yuvPlanes[OXEL_CHANNEL_Y], nullptr);
    EXPECT_EQ(image->alphaPlane, nullptr);
  }
}

TEST(RGBToYUV, NullArgumentsAreRejected) {
  ImagePtr image(describeImage(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6));
  ASSERT_NE(image.get(), nullptr);
  RGBSource src(1, 1, OXEL_RGB_FORMAT_RGB, 8);
  // Each pointer is tested with the other one valid, so both checks are exercised separately.
  EXPECT_EQ(oxelImageRGBToYUV(nullptr, &src.rgb), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(oxelImageRGBToYUV(image.get(), nullptr), OXEL_RESULT_INVALID_ARGUMENT);
}

TEST(RGBToYUV, PlaneAllocationFailuresAreReturned) {
  // A 0 x 0 image is covered by any source, so the buffer-size check has nothing to object to, and
  // the error is INVALID_ARGUMENT rather than REFORMAT_FAILED.
  ImagePtr image(describeImage(0, 0, 8, OXEL_PIXEL_FORMAT_YUV444, OXEL_RANGE_FULL, 6));
  ASSERT_NE(image.get(), nullptr);
  RGBSource src(1, 1, OXEL_RGB_FORMAT_RGB, 8);
  EXPECT_EQ(oxelImageRGBToYUV(image.get(), &src.rgb), OXEL_RESULT_INVALID_ARGUMENT);

  for (oxelRGBFormat format : {OXEL_RGB_FORMAT_RGB, OXEL_RGB_FORMAT_RGBA}) {
    SCOPED_TRACE(testing::Message() << "format " << format);
    // Built outside the callback so that the source's own vector allocation is not part of what
    // the callback runs.
    RGBSource pixels(3, 3, format, 8);
    expectCleanAllocationFailures([&] {
      // The target is created inside the callback, so every run starts from an image without
      // planes and releases it at the end. The RGBA pass also needs an alpha plane.
      ImagePtr target(describeImage(3, 3, 10, OXEL_PIXEL_FORMAT_YUV420, OXEL_RANGE_FULL, 6));
      // describeImage reports failure only as null, so it is turned into the result code for a
      // failed allocation here.
      if (!target.get()) return OXEL_RESULT_OUT_OF_MEMORY;
      return oxelImageRGBToYUV(target.get(), &pixels.rgb);
    });
  }
}

}  // namespace
