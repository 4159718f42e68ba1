// Gain map application and computation, and the whole HDR path: compute a
// gain map from an SDR and an HDR rendition, write it with the base image,
// read it back and render it for several displays.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "color/color_tables.h"
#include "core/alloc_failure.h"
#include "gainmap/gain_map.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/images.h"

namespace oxel {
namespace {

using test::ImagePtr;

// Owns an RGB buffer's pixels.
struct RGBBuffer {
  // Zeroed, so a default-built buffer has null pixels. The tests use such a buffer as output: the
  // apply call sets its size and allocates, and the destructor frees.
  oxelRGBImage rgb = {};
  RGBBuffer() = default;
  // Allocates at once, for buffers the test fills itself. A constructor cannot use ASSERT, so a
  // failed allocation is only recorded.
  RGBBuffer(uint32_t width, uint32_t height, uint32_t depth, oxelRGBFormat format = OXEL_RGB_FORMAT_RGBA) {
    rgb.width = width;
    rgb.height = height;
    rgb.depth = depth;
    rgb.format = format;
    rgb.maxThreads = 1;
    EXPECT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OK);
  }
  ~RGBBuffer() { oxelRGBImageFreePixels(&rgb); }
  // A copy would share the pixel pointer, and both destructors would free it.
  RGBBuffer(const RGBBuffer&) = delete;
  RGBBuffer& operator=(const RGBBuffer&) = delete;

  // Returns the stored sample, unscaled: 0 to 255 at depth 8, and a 16-bit value at greater
  // depths. c is the position in the pixel, so in RGBA 3 is alpha. The memcpy reads two bytes
  // without needing an aligned uint16_t.
  uint32_t channel(uint32_t x, uint32_t y, int c) const {
    const uint8_t* p = rgb.pixels + size_t{y} * rgb.rowBytes + size_t{x} * oxelRGBImagePixelSize(&rgb);
    if (rgb.depth == 8) return p[c];
    uint16_t v;
    memcpy(&v, p + 2 * c, 2);
    return v;
  }
  // The counterpart of channel(). The value is cut to 8 or 16 bits, not clamped, so the caller has
  // to scale it into range.
  void set(uint32_t x, uint32_t y, int c, uint32_t v) {
    uint8_t* p = rgb.pixels + size_t{y} * rgb.rowBytes + size_t{x} * oxelRGBImagePixelSize(&rgb);
    if (rgb.depth == 8) {
      p[c] = static_cast<uint8_t>(v);
    } else {
      const uint16_t s = static_cast<uint16_t>(v);
      memcpy(p + 2 * c, &s, 2);
    }
  }
};

// Peak signal-to-noise ratio over the three colour channels; alpha is left out. Both buffers need
// the same size and depth, since the loops and the peak come from a alone. At 8 bits, an error of
// 1 in each sample gives 10 * log10(255 * 255), about 48.1 dB.
double rgbPsnr(const RGBBuffer& a, const RGBBuffer& b) {
  double sum = 0;
  for (uint32_t y = 0; y < a.rgb.height; ++y)
    for (uint32_t x = 0; x < a.rgb.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.channel(x, y, c)) - double(b.channel(x, y, c));
        sum += d * d;
      }
  // Equal images would divide by zero. Infinity passes any lower bound a test sets.
  if (sum == 0) return INFINITY;
  const double peak = double((1u << a.rgb.depth) - 1);
  return 10 * log10(peak * peak * 3.0 * a.rgb.width * a.rgb.height / sum);
}

// A gain map whose metadata passes validation: SDR base (headroom 0),
// alternate two stops brighter.
oxelGainMap* validGainMap(uint32_t width = 4, uint32_t height = 4, uint32_t sample = 255) {
  // The caller owns the result. Gains are log2 values, so the range 0 to 1 with gamma 1 makes
  // sample 255 a doubling and sample 0 no change. Zero offsets keep the arithmetic a plain
  // product.
  oxelGainMap* gainMap = oxelGainMapCreate();
  for (int c = 0; c < 3; ++c) {
    gainMap->gainMapMin[c] = {0, 1};
    gainMap->gainMapMax[c] = {1, 1};
    gainMap->gainMapGamma[c] = {1, 1};
    gainMap->baseOffset[c] = {0, 1};
    gainMap->alternateOffset[c] = {0, 1};
  }
  // Headrooms are in stops: 0 is SDR white and 2 is four times that. A display headroom of 1
  // therefore lies halfway and gets weight 0.5.
  gainMap->baseHdrHeadroom = {0, 1};
  gainMap->alternateHdrHeadroom = {2, 1};
  gainMap->useBaseColorSpace = 1;
  gainMap->image = oxelImageCreate(width, height, 8, OXEL_PIXEL_FORMAT_YUV400);
  oxelImageAllocatePlanes(gainMap->image, OXEL_PLANES_YUV);
  // Filled row by row, because rowBytes may be larger than the width.
  for (uint32_t y = 0; y < height; ++y) memset(gainMap->image->yuvPlanes[0] + y * gainMap->image->yuvRowBytes[0], static_cast<int>(sample), width);
  return gainMap;
}

// Destroys the gain map, and with it the picture attached at that time. A test that detaches the
// picture or lends the map to an image has to undo that before the scope ends.
struct GainMapOwner {
  oxelGainMap* gainMap;
  explicit GainMapOwner(oxelGainMap* g) : gainMap(g) {}
  ~GainMapOwner() {
    if (gainMap) oxelGainMapDestroy(gainMap);
  }
  oxelGainMap* operator->() const { return gainMap; }
};

// --- Weight and refusals --------------------------------------------------

TEST(GainMapApply, WeightFollowsTheHeadrooms) {
  GainMapOwner g(validGainMap());
  // The weight is (headroom - base) / (alternate - base), clamped to 0..1 and negated when the
  // base is the brighter side. For base 2, alternate 0 and headroom 1.5 that is -0.5 / -2 = 0.25,
  // so -0.25. Equal headrooms give 0, where the formula would divide by zero.
  const struct {
    uint32_t base, alternate;
    float headroom, weight;
  } cases[] = {{0, 2, 0.0f, 0.0f}, {0, 2, 1.0f, 0.5f}, {0, 2, 3.0f, 1.0f},
               {2, 0, 0.0f, -1.0f}, {2, 0, 2.0f, 0.0f}, {2, 0, 1.5f, -0.25f}, {1, 1, 5.0f, 0.0f}};
  for (const auto& c : cases) {
    g->baseHdrHeadroom = {c.base, 1};
    g->alternateHdrHeadroom = {c.alternate, 1};
    EXPECT_FLOAT_EQ(oxelGainMapWeight(c.headroom, g.gainMap), c.weight) << c.base << "->" << c.alternate;
  }
}

TEST(GainMapApply, RefusalsTouchNothing) {
  RGBBuffer base(4, 4, 8);
  GainMapOwner g(validGainMap());
  oxelDiagnostics diag;
  // Left without pixels on purpose: a pointer that is still null after the refusals shows that no
  // output was allocated.
  RGBBuffer out;
  out.rgb.format = OXEL_RGB_FORMAT_RGBA;
  out.rgb.depth = 8;
  EXPECT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 13, g.gainMap, -0.5f, 1, 13, &out.rgb, nullptr, &diag),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_STREQ(diag.error, "hdrHeadroom should be >= 0, got -0.500000");
  // NaN compares false with everything, so a check written as headroom < 0 would let it through.
  EXPECT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 13, g.gainMap, NAN, 1, 13, &out.rgb, nullptr, &diag),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 13, nullptr, 1.0f, 1, 13, &out.rgb, nullptr, &diag),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_STREQ(diag.error, "NULL input image");
  EXPECT_EQ(out.rgb.pixels, nullptr);

  // A gain map decoded without its picture, and no gain map at all, for
  // the planar entry point too (which must not read the missing record).
  ImagePtr image(test::makeTestImage(4, 4, 8, OXEL_PIXEL_FORMAT_YUV444, false));
  // The picture is put aside and reattached below, so that the owner still frees it.
  oxelImage* picture = g->image;
  g->image = nullptr;
  EXPECT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 13, g.gainMap, 1.0f, 1, 13, &out.rgb, nullptr, &diag),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_NE(diag.error[0], '\0');
  EXPECT_EQ(oxelImageApplyGainMap(image.get(), g.gainMap, 1.0f, 1, 13, &out.rgb, nullptr, &diag),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(oxelImageApplyGainMap(image.get(), nullptr, 1.0f, 1, 13, &out.rgb, nullptr, &diag),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_STREQ(diag.error, "NULL input image");
  g->image = picture;
  EXPECT_EQ(out.rgb.pixels, nullptr);

  // Four arbitrary bytes will do, as it is the presence of a profile that is refused. The picture
  // is attached again by now, otherwise the missing picture would be reported with a different
  // result code.
  const uint8_t icc[4] = {1, 2, 3, 4};
  ASSERT_EQ(oxelImageSetProfileICC(image.get(), icc, sizeof(icc)), OXEL_RESULT_OK);
  EXPECT_EQ(oxelImageApplyGainMap(image.get(), g.gainMap, 1.0f, 1, 13, &out.rgb, nullptr, &diag),
            OXEL_RESULT_NOT_IMPLEMENTED);
  EXPECT_STREQ(diag.error, "Tone mapping for images with ICC profiles is not supported");
}

// One way to spoil a valid gain map, and the message it must produce. The lambdas capture nothing,
// so they convert to plain function pointers.
struct BadMetadataCase {
  const char* name;
  void (*spoil)(oxelGainMap*);
  const char* message;
};

// The same checks guard reading, writing and applying.
TEST(GainMapApply, BadMetadataIsRefusedEverywhere) {
  const BadMetadataCase cases[] = {
      {"zero denominator", [](oxelGainMap* g) { g->gainMapMax[1].d = 0; },
       "Per-channel denominator is 0 in gain map metadata"},
      {"gamma 0", [](oxelGainMap* g) { g->gainMapGamma[2] = {0, 1}; }, "Per-channel gamma is 0 in gain map metadata"},
      {"max below min", [](oxelGainMap* g) { g->gainMapMin[0] = {-1, 1}; g->gainMapMax[0] = {-2, 1}; },
       "Per-channel max is less than per-channel min in gain map metadata"},
      {"headroom denominator", [](oxelGainMap* g) { g->alternateHdrHeadroom.d = 0; },
       "Headroom denominator is 0 in gain map metadata"},
      {"useBaseColorSpace 2", [](oxelGainMap* g) { g->useBaseColorSpace = 2; },
       "useBaseColorSpace is 2 in gain map metadata"},
  };
  for (const BadMetadataCase& c : cases) {
    SCOPED_TRACE(c.name);
    RGBBuffer base(4, 4, 8);
    // A fresh map for each case, so that only one field is wrong and the message can be traced to
    // it.
    GainMapOwner g(validGainMap());
    c.spoil(g.gainMap);
    oxelDiagnostics diag;
    RGBBuffer out;
    out.rgb.depth = 8;
    EXPECT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 13, g.gainMap, 1.0f, 1, 13, &out.rgb, nullptr, &diag),
              OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(diag.error, c.message);

    // Writing: the encoder validates before it writes the 'tmap' payload.
    ImagePtr image(test::makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
    // Only lent: g and the image now both point to this gain map until the pointer is cleared
    // below.
    image->gainMap = g.gainMap;
    // 2 is the code for "unspecified". It is set so that the metadata, rather than the picture's
    // colour description, is what the encoder objects to.
    g.gainMap->image->colorPrimaries = 2;
    g.gainMap->image->transferCharacteristics = 2;
    test::EncoderOwner encoder;
    test::OutputOwner output;
    EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(encoder->diag.error, c.message);
    // Without this, the image and g would both destroy the gain map. The checks above are EXPECTs,
    // so this line is reached even when one of them fails.
    image->gainMap = nullptr;
  }
  // min 1/3 and max 2/6 are equal, which passes.
  RGBBuffer base(4, 4, 8);
  GainMapOwner g(validGainMap());
  // As fractions they are the same, since 1 * 6 = 2 * 3, although both numerators and denominators
  // differ.
  g->gainMapMin[0] = {1, 3};
  g->gainMapMax[0] = {2, 6};
  RGBBuffer out;
  out.rgb.depth = 8;
  EXPECT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 13, g.gainMap, 1.0f, 1, 13, &out.rgb, nullptr, nullptr),
            OXEL_RESULT_OK);
}

// --- Arithmetic ---------------------------------------------------------------

// Full weight, gamma 1, gains 0..1 and a full-scale gain sample double
// every linear channel; a 2 x 2 gain map serves a 4 x 4 base.
TEST(GainMapApply, FullGainDoublesLinearLight) {
  // 16 bits keep rounding small enough for a tolerance of 2.
  RGBBuffer base(4, 4, 16);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      // The division is done in integers: 65535 / 4 = 16383, so the channels are 16383, 32766 and
      // 49149. Doubled they are 32766, 65532 and 98298, the last one beyond 65535.
      for (int c = 0; c < 3; ++c) base.set(x, y, c, 65535 / 4 * (1 + c));  // 0.25, 0.5, 0.75
      base.set(x, y, 3, 65535);
    }
  // All gain samples are equal, so scaling the map from 2 x 2 to 4 x 4 cannot change a value.
  GainMapOwner g(validGainMap(2, 2, 255));
  // With the alternate at one stop, the headroom of 1 passed below gives the full weight. The
  // default of 2 would give only half.
  g->alternateHdrHeadroom = {1, 1};
  RGBBuffer out;
  out.rgb.format = OXEL_RGB_FORMAT_RGBA;
  out.rgb.depth = 16;
  oxelContentLightLevelInformationBox clli = {7, 7};
  // Transfer 8 is linear, so the doubling shows in the samples.
  ASSERT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 8, g.gainMap, 1.0f, 1, 8, &out.rgb, &clli, nullptr),
            OXEL_RESULT_OK);
  // The output had no size; it is taken from the base image.
  EXPECT_EQ(out.rgb.width, 4u);
  EXPECT_NEAR(out.channel(3, 3, 0), 32767, 2);
  EXPECT_NEAR(out.channel(3, 3, 1), 65533, 2);
  EXPECT_EQ(out.channel(3, 3, 2), 65535u);  // 1.5, clamped
  // Alpha is not light and comes through without the gain.
  EXPECT_EQ(out.channel(0, 0, 3), 65535u);
  // The brightest channel, 1.5, is 304.5 cd/m2.
  EXPECT_NEAR(clli.maxCLL, 305, 1);
  // maxPALL is an average over the picture. It equals maxCLL here because all pixels are alike,
  // and because a pixel counts with its brightest channel: the mean of 0.5, 1 and 1.5 would give
  // only 203.
  EXPECT_NEAR(clli.maxPALL, 305, 1);

  // No weight: the light level record stays as it was.
  clli = {7, 7};
  RGBBuffer same;
  same.rgb.depth = 16;
  // Headroom 0 equals the base headroom, so the weight is 0 and the gain map has no effect.
  ASSERT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 8, g.gainMap, 0.0f, 1, 13, &same.rgb, &clli, nullptr),
            OXEL_RESULT_OK);
  EXPECT_EQ(clli.maxCLL, 7);
}

// Metadata at the edges of what validation lets through: every store
// stays defined (UBSan watches) and the output stays within range.
TEST(GainMapApply, ExtremeMetadataStaysDefined) {
  RGBBuffer base(3, 3, 8);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 3; ++x)
      for (int c = 0; c < 4; ++c) base.set(x, y, c, (x * 100 + y * 50 + c * 30) % 256);
  // In order: gains over the whole int32 range, whose powers of two overflow a float; a huge
  // negative offset with a gamma near 0; an offset of -1 with a huge gamma; and a minimum equal to
  // the maximum, so the gain range is empty.
  const struct {
    oxelSignedFraction min, max, offset;
    oxelUnsignedFraction gamma;
  } cases[] = {
      {{INT32_MIN, 1}, {INT32_MAX, 1}, {0, 1}, {1, 1}},
      {{0, 1}, {INT32_MAX, 1}, {INT32_MIN, 1}, {1, UINT32_MAX}},
      {{0, 1}, {1, 1}, {-1, 1}, {UINT32_MAX, 1}},
      {{INT32_MAX, 1}, {INT32_MAX, 1}, {INT32_MAX, 1}, {1, 1}},
  };
  for (const auto& c : cases) {
    GainMapOwner g(validGainMap(3, 3, 200));
    for (int ch = 0; ch < 3; ++ch) {
      g->gainMapMin[ch] = c.min;
      g->gainMapMax[ch] = c.max;
      g->baseOffset[ch] = c.offset;
      g->alternateOffset[ch] = c.offset;
      g->gainMapGamma[ch] = c.gamma;
    }
    // The headroom of 1e30 passed below lies far above even this alternate, so the weight is
    // clamped to 1 and the extreme gains act in full.
    g->alternateHdrHeadroom = {UINT32_MAX, 1};
    // 8 and 16 bits store their samples through different integer types, so both conversions from
    // float are tried.
    for (uint32_t depth : {8u, 16u}) {
      RGBBuffer out;
      out.rgb.depth = depth;
      oxelContentLightLevelInformationBox clli = {};
      // Going from BT.709 to BT.2020 primaries (9) and PQ (16) also sends the extreme values
      // through the gamut matrix and the transfer curve.
      ASSERT_EQ(oxelRGBImageApplyGainMap(&base.rgb, 1, 13, g.gainMap, 1e30f, 9, 16, &out.rgb, &clli, nullptr),
                OXEL_RESULT_OK);
    }
  }
}

// --- Computation --------------------------------------------------------------

TEST(GainMapCompute, RobustRangeDropsOnlySeparatedOutliers) {
  std::vector<float> values(10000);
  // 100 levels with 100 values each, so no level stands apart and nothing may be dropped.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 100) / 100.0f;  // 0 .. 0.99
  float lo, hi;
  ASSERT_EQ(oxelRobustRange(values.data(), uint32_t(values.size()), &lo, &hi), OXEL_RESULT_OK);
  EXPECT_FLOAT_EQ(lo, 0.0f);
  EXPECT_FLOAT_EQ(hi, 0.99f);
  // Five far values (the most that count as outliers) are cut off; six are kept.
  for (int i = 0; i < 5; ++i) values[i] = 5.0f;
  ASSERT_EQ(oxelRobustRange(values.data(), uint32_t(values.size()), &lo, &hi), OXEL_RESULT_OK);
  // The bound is looser than 0.99 because a cut made on histogram bins need not fall on a value.
  EXPECT_LT(hi, 1.1f);
  values[5] = 5.0f;
  ASSERT_EQ(oxelRobustRange(values.data(), uint32_t(values.size()), &lo, &hi), OXEL_RESULT_OK);
  EXPECT_FLOAT_EQ(hi, 5.0f);
  // A spread of exactly 0.02 is not histogrammed.
  std::vector<float> narrow = {0.0f, 0.02f, 0.01f};
  ASSERT_EQ(oxelRobustRange(narrow.data(), 3, &lo, &hi), OXEL_RESULT_OK);
  // The plain maximum comes back, with no trimming.
  EXPECT_FLOAT_EQ(hi, 0.02f);
}

// The codes are 1 for BT.709, 9 for BT.2020 and 12 for Display P3. Swapping the arguments must not
// matter, and two equal inputs give that same code.
TEST(GainMapCompute, WiderGamutIsTheWorkingSpace) {
  uint16_t primaries = 0;
  ASSERT_EQ(oxelChooseGainMapPrimaries(1, 9, &primaries), OXEL_RESULT_OK);
  EXPECT_EQ(primaries, 9);
  ASSERT_EQ(oxelChooseGainMapPrimaries(9, 1, &primaries), OXEL_RESULT_OK);
  EXPECT_EQ(primaries, 9);
  ASSERT_EQ(oxelChooseGainMapPrimaries(12, 12, &primaries), OXEL_RESULT_OK);
  EXPECT_EQ(primaries, 12);
}

// Describes the wanted picture without allocating planes; oxelImageComputeGainMap fills it in.
// Primaries and transfer are 2, unspecified. The matrix is 6 (BT.601) for colour and 2 for
// monochrome, which has no chroma to convert. Null means the allocation failed, which the
// out-of-memory test relies on.
oxelImage* gainMapTarget(uint32_t width, uint32_t height, oxelPixelFormat format) {
  oxelImage* image = oxelImageCreate(width, height, 8, format);
  if (!image) return nullptr;
  image->colorPrimaries = 2;
  image->transferCharacteristics = 2;
  image->matrixCoefficients = format == OXEL_PIXEL_FORMAT_YUV400 ? 2 : 6;
  return image;
}

TEST(GainMapCompute, IdenticalImagesGiveNoGain) {
  ImagePtr base(test::makeTestImage(40, 30, 8, OXEL_PIXEL_FORMAT_YUV444, false));
  GainMapOwner g(oxelGainMapCreate());
  g->image = gainMapTarget(20, 15, OXEL_PIXEL_FORMAT_YUV400);
  oxelDiagnostics diag;
  // The same image on both sides gives a ratio of 1 for all pixels, and log2(1) = 0, so gains and
  // headrooms must vanish.
  ASSERT_EQ(oxelImageComputeGainMap(base.get(), base.get(), g.gainMap, &diag), OXEL_RESULT_OK) << diag.error;
  for (int c = 0; c < 3; ++c) {
    // Only the numerator is checked: zero over any valid denominator is zero.
    EXPECT_EQ(g->gainMapMin[c].n, 0);
    EXPECT_EQ(g->gainMapMax[c].n, 0);
  }
  EXPECT_EQ(g->baseHdrHeadroom.n, 0u);
  EXPECT_EQ(g->alternateHdrHeadroom.n, 0u);
  EXPECT_EQ(g->image->width, 20u);  // computed at 40 x 30, scaled down
  // With an empty gain range there is nothing to scale the samples by, and they must come out as
  // 0. The ASSERT stops at the first wrong one rather than reporting up to 300.
  for (uint32_t y = 0; y < 15; ++y)
    for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(test::sampleAt(g->image, OXEL_CHANNEL_Y, x, y), 0u);
  // These two fields describe the alternate image, here the 8-bit 4:4:4 base itself.
  EXPECT_EQ(g->altPlaneCount, 3u);
  EXPECT_EQ(g->altDepth, 8u);
}

TEST(GainMapCompute, RefusesMismatchedInputs) {
  ImagePtr base(test::makeTestImage(40, 30, 8, OXEL_PIXEL_FORMAT_YUV444, false));
  // One row taller than base, which is enough to be refused.
  ImagePtr other(test::makeTestImage(40, 31, 8, OXEL_PIXEL_FORMAT_YUV444, false));
  GainMapOwner g(oxelGainMapCreate());
  oxelDiagnostics diag;
  // A gain map without a picture, or none at all: refused with a message
  // before the renditions are converted (nothing allocated).
  EXPECT_EQ(oxelImageComputeGainMap(base.get(), base.get(), nullptr, &diag), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_STREQ(diag.error, "NULL input image or gain map");
  oxel::testing::failNthAllocation(0);
  EXPECT_EQ(oxelImageComputeGainMap(base.get(), base.get(), g.gainMap, &diag), OXEL_RESULT_INVALID_ARGUMENT);
  // Only a build with the injection counts allocations.
  if (oxel::testing::allocFailureInjectionAvailable()) {
    EXPECT_EQ(oxel::testing::allocationCalls(), 0u);
  }
  EXPECT_STREQ(diag.error, "gainMap->image should be non null with desired width, height, depth and yuvFormat set");
  // Supplies the picture, so that the next call gets past that check and fails on the image sizes
  // instead.
  g->image = gainMapTarget(20, 15, OXEL_PIXEL_FORMAT_YUV400);
  EXPECT_EQ(oxelImageComputeGainMap(base.get(), other.get(), g.gainMap, &diag), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_STREQ(diag.error, "Image dimensions don't match, got 40x30 and 40x31");
  // A picture with depth 0 does not say what to produce and counts as no picture: the message is
  // the same.
  g->image->depth = 0;
  EXPECT_EQ(oxelImageComputeGainMap(base.get(), base.get(), g.gainMap, &diag), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_STREQ(diag.error, "gainMap->image should be non null with desired width, height, depth and yuvFormat set");
  g->image->depth = 8;
  const uint8_t icc[4] = {1, 2, 3, 4};
  // The image is still 40 x 31, yet the profile is what gets reported, so the profile check has to
  // come before the size check.
  ASSERT_EQ(oxelImageSetProfileICC(other.get(), icc, 4), OXEL_RESULT_OK);
  EXPECT_EQ(oxelImageComputeGainMap(base.get(), other.get(), g.gainMap, &diag), OXEL_RESULT_NOT_IMPLEMENTED);
  EXPECT_STREQ(diag.error, "Computing gain maps for images with ICC profiles is not supported");
}

// --- The whole path ---------------------------------------------------------

constexpr uint32_t kW = 96;
// The scene size. Both sides are even, so the half-size gain map in the SDR base test is exactly
// 48 x 32.
constexpr uint32_t kH = 64;
// Light is relative to SDR white: log2(4) is the headroom of 2 expected below, and 4 * 203 = 812
// cd/m2 the expected maxCLL.
constexpr float kPeak = 4.0f;  // the scene's brightest light, two stops over SDR white

// Linear BT.709 light of a synthetic scene: a ramp from black to kPeak
// with colour and some detail.
void sceneLight(uint32_t x, uint32_t y, float rgb[3]) {
  // The ramp reaches 4 at x = 95. There the top row is (2.4, 3.2, 4.0) and the bottom row (4.0,
  // 3.2, 1.8), so both blue and red touch kPeak. The last factor darkens blue by a tenth on
  // alternate 8 x 8 squares.
  const float ramp = kPeak * float(x) / float(kW - 1);
  rgb[0] = ramp * (0.6f + 0.4f * float(y) / float(kH - 1));
  rgb[1] = ramp * 0.8f;
  rgb[2] = ramp * (1.0f - 0.5f * float(y) / float(kH - 1)) * ((x / 8 + y / 8) % 2 ? 1.0f : 0.9f);
}

// The SDR rendition (sRGB, BT.709, clipped at white) and the HDR one (PQ,
// BT.2020), as RGB buffers and as 4:4:4 images.
struct Renditions {
  // The buffers keep the renditions as they were before YUV conversion and coding, so PSNR against
  // them includes both losses. The images hold the same content and are what gets encoded.
  RGBBuffer sdr{kW, kH, 8};
  RGBBuffer hdr{kW, kH, 16};
  ImagePtr sdrImage{oxelImageCreate(kW, kH, 8, OXEL_PIXEL_FORMAT_YUV444)};
  ImagePtr hdrImage{oxelImageCreate(kW, kH, 10, OXEL_PIXEL_FORMAT_YUV444)};

  Renditions() {
    oxelMatrix3x3 toBT2020;
    EXPECT_TRUE(oxelPrimariesConversionMatrix(1, 9, &toBT2020));
    const oxelTransferFunction srgb = oxelTransferFromLinearFunction(13);
    const oxelTransferFunction pq = oxelTransferFromLinearFunction(16);
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        float light[3];
        sceneLight(x, y, light);
        // The matrix works in place, and the SDR part of the loop below still needs the BT.709
        // values.
        float wide[3] = {light[0], light[1], light[2]};
        oxelMatrix3x3ApplyRGB(wide, &toBT2020);
        for (int c = 0; c < 3; ++c) {
          // Light above 1 is lost in the SDR rendition; the gain map has to bring it back.
          const float clipped = light[c] < 1.0f ? light[c] : 1.0f;
          // Adding 0.5 rounds to the nearest step, and clipped light of 1 gives 255.5, which
          // truncates to 255.
          sdr.set(x, y, c, uint32_t(srgb(clipped) * 255.0f + 0.5f));
          // Rounding in the matrix could leave a value just below 0, and converting a negative
          // float to uint32_t is undefined.
          const float w = wide[c] > 0 ? wide[c] : 0;
          hdr.set(x, y, c, uint32_t(pq(w) * 65535.0f + 0.5f));
        }
        sdr.set(x, y, 3, 255);
        hdr.set(x, y, 3, 65535);
      }
    }
    // Has to come before the conversions, which take matrix and range from the image. The codes
    // are BT.709 primaries, sRGB transfer and BT.709 matrix, then BT.2020, PQ and the BT.2020
    // matrix.
    describe(sdrImage.get(), 1, 13, 1);
    describe(hdrImage.get(), 9, 16, 9);
    EXPECT_EQ(oxelImageRGBToYUV(sdrImage.get(), &sdr.rgb), OXEL_RESULT_OK);
    EXPECT_EQ(oxelImageRGBToYUV(hdrImage.get(), &hdr.rgb), OXEL_RESULT_OK);
  }
  static void describe(oxelImage* image, uint16_t cp, uint16_t tc, uint16_t mc) {
    image->colorPrimaries = cp;
    image->transferCharacteristics = tc;
    image->matrixCoefficients = mc;
    image->yuvRange = OXEL_RANGE_FULL;
  }
};

// Writes base + gain map, reads it back with the gain map.
oxelImage* roundTrip(oxelImage* base) {
  // The returned image belongs to the caller; the tests wrap it in an ImagePtr. If a step fails,
  // the image still comes back, possibly without a gain map, so callers test for it before use.
  test::EncoderOwner encoder;
  encoder->speed = 9;
  encoder->quality = 95;
  // The gain map has a quality setting of its own. Both are high because the PSNR bars depend on
  // the base and on the gains.
  encoder->qualityGainMap = 95;
  test::OutputOwner output;
  EXPECT_EQ(oxelEncoderWrite(encoder.encoder, base, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  test::DecoderOwner decoder;
  // The gain map has to be asked for; the tests would otherwise find no picture to apply.
  decoder.decoder->imageContentToDecode = OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA | OXEL_IMAGE_CONTENT_GAIN_MAP;
  oxelImage* back = oxelImageCreateEmpty();
  EXPECT_EQ(oxelDecoderReadMemory(decoder.decoder, back, output.data.data, output.data.size), OXEL_RESULT_OK)
      << decoder.decoder->diag.error;
  return back;
}

// Mean linear light of a PQ BT.2020 rendering.
double meanLight(const RGBBuffer& pqImage) {
  // Expects a kW x kH buffer of 16-bit samples, as render() gives at depth 16. The samples are
  // made linear before averaging, since a mean of PQ codes would not be a mean of light.
  const oxelTransferFunction toLinear = oxelTransferToLinearFunction(16);
  double sum = 0;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) sum += toLinear(float(pqImage.channel(x, y, c)) / 65535.0f);
  return sum / (kW * kH * 3);
}

// Holds an RGBBuffer, which cannot be copied, so render() fills one through a pointer.
struct Rendered {
  RGBBuffer rgb;
  oxelContentLightLevelInformationBox clli = {};
};

// Applies the decoded gain map for one display headroom. ASSERT needs a void function, and it ends
// only this function: the calling test goes on with an output that may be empty. Pass a fresh
// Rendered each time.
void render(const oxelImage* decoded, float headroom, uint16_t cp, uint16_t tc, uint32_t depth, Rendered* out) {
  out->rgb.rgb.format = OXEL_RGB_FORMAT_RGBA;
  out->rgb.rgb.depth = depth;
  oxelDiagnostics diag;
  ASSERT_EQ(oxelImageApplyGainMap(decoded, decoded->gainMap, headroom, cp, tc, &out->rgb.rgb, &out->clli, &diag),
            OXEL_RESULT_OK)
      << diag.error;
}

// SDR base, HDR alternate: the usual way to ship HDR that SDR displays show
// as before. Figures measured: 53.0 dB for the base, 46.3 dB for the
// alternate (quality 95 both; the bars are half a decibel lower).
TEST(GainMapEndToEnd, SdrBaseRendersBothWays) {
  Renditions r;
  r.sdrImage->gainMap = oxelGainMapCreate();
  // Half the size in both directions, so the map is scaled down when computed and up again when
  // applied.
  r.sdrImage->gainMap->image = gainMapTarget(kW / 2, kH / 2, OXEL_PIXEL_FORMAT_YUV444);
  oxelDiagnostics diag;
  ASSERT_EQ(oxelImageComputeGainMap(r.sdrImage.get(), r.hdrImage.get(), r.sdrImage->gainMap, &diag), OXEL_RESULT_OK)
      << diag.error;
  EXPECT_EQ(r.sdrImage->gainMap->useBaseColorSpace, 0) << "BT.2020 is the wider gamut";
  // The scene peaks at 4 times SDR white, and log2(4) = 2.
  EXPECT_NEAR(oxelUnsignedFractionToFloat(r.sdrImage->gainMap->alternateHdrHeadroom), 2.0f, 0.05f);
  ImagePtr decoded(roundTrip(r.sdrImage.get()));
  // Fatal, because render() reads through this pointer.
  ASSERT_NE(decoded->gainMap, nullptr);
  ASSERT_NE(decoded->gainMap->image, nullptr);

  Rendered atBase;
  // At headroom 0 the weight is 0, so this measures the decoded base alone, without any gain.
  render(decoded.get(), 0.0f, 1, 13, 8, &atBase);
  const double basePsnr = rgbPsnr(atBase.rgb, r.sdr);
  RecordProperty("basePsnr", std::to_string(basePsnr));
  EXPECT_GE(basePsnr, 52.5);

  Rendered atAlternate;
  // Taken from the decoded file rather than written as 2, so the weight is exactly 1 even if the
  // computed headroom is slightly off.
  const float altHeadroom = oxelUnsignedFractionToFloat(decoded->gainMap->alternateHdrHeadroom);
  render(decoded.get(), altHeadroom, 9, 16, 16, &atAlternate);
  const double altPsnr = rgbPsnr(atAlternate.rgb, r.hdr);
  RecordProperty("alternatePsnr", std::to_string(altPsnr));
  EXPECT_GE(altPsnr, 45.8);
  // 812 cd/m2 give or take a tenth, about 731 to 893, because coding errors move a single
  // brightest pixel.
  EXPECT_NEAR(atAlternate.clli.maxCLL, kPeak * 203, kPeak * 203 * 0.1);

  // Starting from 0, the first step has to show some light, and each later one must be strictly
  // brighter. This relies on altHeadroom, about 2, being above 1.5.
  double previous = 0;
  for (float headroom : {0.0f, 0.5f, 1.0f, 1.5f, altHeadroom}) {
    Rendered step;
    render(decoded.get(), headroom, 9, 16, 16, &step);
    const double light = meanLight(step.rgb);
    EXPECT_GT(light, previous) << "headroom " << headroom;
    previous = light;
  }
}

// HDR base, SDR alternate: the gains are negated and a weight of -1 brings
// an SDR display back to the SDR rendition. Measured: 44.6 dB (SDR
// rendering), 56.2 dB (HDR base).
TEST(GainMapEndToEnd, HdrBaseRendersBothWays) {
  Renditions r;
  r.hdrImage->gainMap = oxelGainMapCreate();
  r.hdrImage->gainMap->image = gainMapTarget(kW, kH, OXEL_PIXEL_FORMAT_YUV444);
  oxelDiagnostics diag;
  // The first argument is the base, so the two renditions trade places compared with the test
  // above.
  ASSERT_EQ(oxelImageComputeGainMap(r.hdrImage.get(), r.sdrImage.get(), r.hdrImage->gainMap, &diag), OXEL_RESULT_OK)
      << diag.error;
  const oxelGainMap* g = r.hdrImage->gainMap;
  EXPECT_GT(oxelUnsignedFractionToFloat(g->baseHdrHeadroom), oxelUnsignedFractionToFloat(g->alternateHdrHeadroom));
  // Stored negated: positive gains that a negative weight applies downwards.
  EXPECT_NEAR(oxelSignedFractionToFloat(g->gainMapMax[0]), 2.0f, 0.3f);
  ImagePtr decoded(roundTrip(r.hdrImage.get()));
  ASSERT_NE(decoded->gainMap, nullptr);

  Rendered sdr;
  // Base headroom about 2 and alternate about 0 put a display at 0 fully on the alternate side,
  // with weight -1.
  render(decoded.get(), 0.0f, 1, 13, 8, &sdr);
  const double sdrPsnr = rgbPsnr(sdr.rgb, r.sdr);
  RecordProperty("sdrPsnr", std::to_string(sdrPsnr));
  EXPECT_GE(sdrPsnr, 44.0);

  Rendered hdr;
  // A display with the headroom of the base gets weight 0, so the HDR picture is shown as decoded.
  render(decoded.get(), oxelUnsignedFractionToFloat(decoded->gainMap->baseHdrHeadroom), 9, 16, 16, &hdr);
  const double hdrPsnr = rgbPsnr(hdr.rgb, r.hdr);
  RecordProperty("hdrPsnr", std::to_string(hdrPsnr));
  EXPECT_GE(hdrPsnr, 55.7);
}

TEST(GainMapAllocationFailure, ApplyAndComputeReportOutOfMemory) {
  ImagePtr base(test::makeTestImage(16, 12, 8, OXEL_PIXEL_FORMAT_YUV444, false));
  // Differs from the base in depth, primaries and transfer, so the run covers the conversions too,
  // and not just the case of equal images.
  ImagePtr alt(test::makeTestImage(16, 12, 10, OXEL_PIXEL_FORMAT_YUV444, false, 3));
  alt->colorPrimaries = 9;
  alt->transferCharacteristics = 16;
  // The helper runs this body with allocations failing, so each run builds its own gain map and
  // frees it on all paths. The result has to be returned for the helper to judge.
  test::expectCleanAllocationFailures([&] {
    oxelGainMap* g = oxelGainMapCreate();
    if (!g) return OXEL_RESULT_OUT_OF_MEMORY;
    g->image = gainMapTarget(8, 6, OXEL_PIXEL_FORMAT_YUV420);
    oxelDiagnostics diag = {};
    // gainMapTarget() returns null when out of memory. That is reported as such here, since
    // computing without a picture would give INVALID_ARGUMENT instead.
    oxelResult result = g->image ? oxelImageComputeGainMap(base.get(), alt.get(), g, &diag) : OXEL_RESULT_OUT_OF_MEMORY;
    if (result == OXEL_RESULT_OK) {
      oxelRGBImage out = {};
      out.format = OXEL_RGB_FORMAT_RGBA;
      out.depth = 16;
      result = oxelImageApplyGainMap(base.get(), g, 1.0f, 9, 16, &out, nullptr, &diag);
      // Done whatever the result, so pixels allocated before a later failure are not leaked.
      oxelRGBImageFreePixels(&out);
    }
    // Every failed run says what ran out.
    if (result != OXEL_RESULT_OK && g->image) {
      EXPECT_NE(strstr(diag.error, "Out of memory"), nullptr) << diag.error;
    }
    oxelGainMapDestroy(g);
    return result;
  });
}

}  // namespace
}  // namespace oxel
