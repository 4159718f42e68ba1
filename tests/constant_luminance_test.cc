// Constant-luminance Y'CbCr (matrixCoefficients 10 and 13) against a
// double-precision reference written from the ITU-T H.273 equations, local
// and encoded round trips, and an independent reader's view of such a file.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "color/reformat.h"
#include "color/yuv_to_rgb_kernels.h"
#include "oxel/oxel.h"
#include "support/corpus.h"
#include "support/encoding.h"
#include "support/images.h"
#include "support/reference.h"

namespace oxel {
namespace {

using test::ImagePtr;

// --- Reference --------------------------------------------------------------

double clampUnit(double v) { return std::min(std::max(v, 0.0), 1.0); }

// The BT.2020 / BT.709 camera curve with the constants that join its two
// segments exactly.
const double kAlpha = 1.09929682680944;
const double kBeta = 0.018053968510807;
double bt709FromLinear(double l) {
  l = clampUnit(l);
  return l < kBeta ? 4.5 * l : kAlpha * pow(l, 0.45) - (kAlpha - 1.0);
}
double bt709ToLinear(double v) {
  v = clampUnit(v);
  return v < 4.5 * kBeta ? v / 4.5 : pow((v + kAlpha - 1.0) / kAlpha, 1.0 / 0.45);
}

// SMPTE ST 2084 on its own scale (1.0 = 10000 cd/m2): constant luminance
// does not depend on where linear 1.0 is.
const double kPQm1 = 2610.0 / 16384.0;
const double kPQm2 = 2523.0 / 4096.0 * 128.0;
const double kPQc1 = 3424.0 / 4096.0;
const double kPQc2 = 2413.0 / 4096.0 * 32.0;
const double kPQc3 = 2392.0 / 4096.0 * 32.0;
double pqFromLinear(double l) {
  const double p = pow(clampUnit(l), kPQm1);
  return pow((kPQc1 + kPQc2 * p) / (1.0 + kPQc3 * p), kPQm2);
}
double pqToLinear(double v) {
  const double p = pow(clampUnit(v), 1.0 / kPQm2);
  return pow(std::max(p - kPQc1, 0.0) / (kPQc2 - kPQc3 * p), 1.0 / kPQm1);
}

// The HLG OETF of ARIB STD-B67 on scene light, without a system gamma.
const double kHLGa = 0.17883277;
const double kHLGb = 1.0 - 4.0 * kHLGa;
const double kHLGc = 0.5 - kHLGa * log(4.0 * kHLGa);
double hlgFromLinear(double l) {
  l = clampUnit(l);
  return l <= 1.0 / 12.0 ? sqrt(3.0 * l) : kHLGa * log(12.0 * l - kHLGb) + kHLGc;
}
double hlgToLinear(double v) {
  v = clampUnit(v);
  return v <= 0.5 ? v * v / 3.0 : (exp((v - kHLGc) / kHLGa) + kHLGb) / 12.0;
}

struct Curve {
  double (*fromLinear)(double);
  double (*toLinear)(double);
  // The relative error of the library's single-precision curve to linear
  // light: PQ's subtractions near the top of the signal cost it about four
  // decimal digits.
  double linearError;
};
const Curve kBT709 = {bt709FromLinear, bt709ToLinear, 2e-6};
const Curve kPQ = {pqFromLinear, pqToLinear, 5e-5};
const Curve kHLG = {hlgFromLinear, hlgToLinear, 2e-6};

// kr and kb of a set of primaries (the chromaticity-derived equations).
void lumaFromPrimaries(uint16_t colorPrimaries, double* kr, double* kb) {
  float p[8];
  oxelColorPrimariesGetValues(colorPrimaries, p);
  const double rX = p[0], rY = p[1], gX = p[2], gY = p[3], bX = p[4], bY = p[5], wX = p[6], wY = p[7];
  const double rZ = 1 - rX - rY, gZ = 1 - gX - gY, bZ = 1 - bX - bY, wZ = 1 - wX - wY;
  const double den = wY * (rX * (gY * bZ - bY * gZ) + gX * (bY * rZ - rY * bZ) + bX * (rY * gZ - gY * rZ));
  *kr = rY * (wX * (gY * bZ - bY * gZ) + wY * (bX * gZ - gX * bZ) + wZ * (gX * bY - bX * gY)) / den;
  *kb = bY * (wX * (rY * gZ - gY * rZ) + wY * (gX * rZ - rX * gZ) + wZ * (rX * gY - gX * rY)) / den;
}

struct Reference {
  Curve curve;
  double kr, kg, kb;
  double nb, pb, nr, pr;  // the divisors' halves

  Reference(const Curve& c, double r, double b) : curve(c), kr(r), kg(1 - r - b), kb(b) {
    nb = c.fromLinear(1 - kb);
    pb = 1 - c.fromLinear(kb);
    nr = c.fromLinear(1 - kr);
    pr = 1 - c.fromLinear(kr);
  }

  // R', G', B' in 0 ... 1 to Y' in 0 ... 1 and Cb, Cr in -0.5 ... 0.5.
  void toYUV(const double rgb[3], double yuv[3]) const {
    const double y = curve.fromLinear(kr * curve.toLinear(rgb[0]) + kg * curve.toLinear(rgb[1]) +
                                      kb * curve.toLinear(rgb[2]));
    const double db = rgb[2] - y, dr = rgb[0] - y;
    yuv[0] = y;
    yuv[1] = db <= 0 ? db / (2 * nb) : db / (2 * pb);
    yuv[2] = dr <= 0 ? dr / (2 * nr) : dr / (2 * pr);
  }

  // The inverse, with values outside the signal range clamped to it. G
  // comes from a difference of linear values, so the error of the terms
  // grows relative to a small G, and curves steep near black (PQ) turn that
  // into whole codes. greenLow and greenHigh bound G' for linear G off by
  // the curve's error of the terms.
  void toRGB(const double yuv[3], double rgb[3], double* greenLow, double* greenHigh) const {
    const double y = clampUnit(yuv[0]);
    const double cb = yuv[1], cr = yuv[2];
    const double b = clampUnit(y + (cb <= 0 ? 2 * nb * cb : 2 * pb * cb));
    const double r = clampUnit(y + (cr <= 0 ? 2 * nr * cr : 2 * pr * cr));
    const double terms[3] = {curve.toLinear(y), kr * curve.toLinear(r), kb * curve.toLinear(b)};
    const double g = (terms[0] - terms[1] - terms[2]) / kg;
    const double error = curve.linearError * (terms[0] + terms[1] + terms[2]) / kg;
    rgb[0] = r;
    rgb[1] = curve.fromLinear(g);
    rgb[2] = b;
    *greenLow = curve.fromLinear(g - error);
    *greenHigh = curve.fromLinear(g + error);
  }
};

// --- Images and buffers -----------------------------------------------------

struct Coding {
  uint32_t depth;
  oxelRange range;
  double biasY() const { return range == OXEL_RANGE_FULL ? 0 : 16 << (depth - 8); }
  double rangeY() const { return range == OXEL_RANGE_FULL ? maxCode() : 219 << (depth - 8); }
  double biasUV() const { return 1 << (depth - 1); }
  double rangeUV() const { return range == OXEL_RANGE_FULL ? maxCode() : 224 << (depth - 8); }
  double maxCode() const { return (1 << depth) - 1; }
};

struct Signalling {
  const char* name;
  uint16_t matrixCoefficients;
  uint16_t colorPrimaries;
  uint16_t transferCharacteristics;
  Curve curve;
};

// Matrix 10 with BT.2020's curve named three ways (its own 10-bit code, and
// unspecified and unknown codes, which get it too), PQ and HLG; matrix 13
// with other primaries, so that derived and fixed coefficients differ.
const Signalling kSignallings[] = {
    {"10 BT.2020 curve", 10, 9, 14, kBT709},  {"10 unspecified curve", 10, 9, 2, kBT709},
    {"10 unknown curve", 10, 9, 200, kBT709}, {"10 PQ", 10, 9, 16, kPQ},
    {"10 HLG", 10, 9, 18, kHLG},              {"13 P3 BT.709 curve", 13, 12, 1, kBT709},
    {"13 BT.709 PQ", 13, 1, 16, kPQ},
};

Reference referenceFor(const Signalling& s) {
  double kr = 0.2627, kb = 0.0593;
  if (s.matrixCoefficients == 13) lumaFromPrimaries(s.colorPrimaries, &kr, &kb);
  return Reference(s.curve, kr, kb);
}

oxelImage* describeImage(uint32_t width, uint32_t height, const Coding& coding, oxelPixelFormat format,
                         const Signalling& s) {
  oxelImage* image = oxelImageCreate(width, height, coding.depth, format);
  if (!image) return nullptr;
  image->yuvRange = coding.range;
  image->matrixCoefficients = s.matrixCoefficients;
  image->colorPrimaries = s.colorPrimaries;
  image->transferCharacteristics = s.transferCharacteristics;
  return image;
}

// An interleaved buffer owned by the test.
struct RGBBuffer {
  RGBBuffer(uint32_t width, uint32_t height, oxelRGBFormat format, uint32_t depth) {
    memset(&rgb, 0, sizeof(rgb));
    rgb.width = width;
    rgb.height = height;
    rgb.format = format;
    rgb.depth = depth;
    rgb.rowBytes = width * oxelRGBImagePixelSize(&rgb);
    bytes.assign(size_t{rgb.rowBytes} * height, 0);
    rgb.pixels = bytes.data();
  }
  uint8_t* at(uint32_t x, uint32_t y, uint32_t channel) {
    const uint32_t channelBytes = rgb.depth > 8 ? 2 : 1;
    return bytes.data() + size_t{y} * rgb.rowBytes + size_t{x} * oxelRGBImagePixelSize(&rgb) + channel * channelBytes;
  }
  uint32_t get(uint32_t x, uint32_t y, uint32_t channel) {
    const uint8_t* p = at(x, y, channel);
    if (rgb.depth == 8) return *p;
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  void set(uint32_t x, uint32_t y, uint32_t channel, uint32_t value) {
    uint8_t* p = at(x, y, channel);
    if (rgb.depth == 8) {
      *p = static_cast<uint8_t>(value);
    } else {
      const uint16_t v = static_cast<uint16_t>(value);
      memcpy(p, &v, 2);
    }
  }
  std::vector<uint8_t> bytes;
  oxelRGBImage rgb;
};

// How far a rounded result may be from the exact value, in codes, beyond the
// half code of rounding: the library works in single precision.
const double kMargin = 0.03;

// --- Against the reference ----------------------------------------------------

const Coding kCodings[] = {{8, OXEL_RANGE_FULL},  {8, OXEL_RANGE_LIMITED},  {10, OXEL_RANGE_FULL},
                           {10, OXEL_RANGE_LIMITED}, {12, OXEL_RANGE_FULL}, {12, OXEL_RANGE_LIMITED}};

std::string describe(const Signalling& s, const Coding& c) {
  return std::string(s.name) + ", " + std::to_string(c.depth) + " bits " +
         (c.range == OXEL_RANGE_FULL ? "full" : "limited");
}

TEST(ConstantLuminance, YUVToRGBFollowsTheEquations) {
  // Normalised levels; below -0.5 and above 1 stand for the lowest and
  // highest code, beyond the nominal range of limited-range coding.
  const double lumaLevels[] = {-9, 0, 0.3, 0.7, 1, 9};
  const double chromaLevels[] = {-9, -0.5, -0.2, -0.01, 0, 0.01, 0.2, 0.5, 9};
  struct Sample {
    double y, u, v;
  };
  std::vector<Sample> samples;
  for (double y : lumaLevels)
    for (double u : chromaLevels)
      for (double v : chromaLevels) samples.push_back({y, u, v});
  const uint32_t width = static_cast<uint32_t>(samples.size());

  for (const Signalling& s : kSignallings) {
    const Reference ref = referenceFor(s);
    for (const Coding& c : kCodings) {
      SCOPED_TRACE(describe(s, c));
      ImagePtr image(describeImage(width, 1, c, OXEL_PIXEL_FORMAT_YUV444, s));
      ASSERT_NE(image.get(), nullptr);
      ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
      const auto code = [&](double level, double bias, double range) {
        if (level < -0.5) return 0.0;
        if (level > 1) return c.maxCode();
        return std::min(std::max(floor(bias + level * range + 0.5), 0.0), c.maxCode());
      };
      for (uint32_t x = 0; x < width; ++x) {
        test::setSample(image.get(), OXEL_CHANNEL_Y, x, 0,
                        static_cast<uint32_t>(code(samples[x].y, c.biasY(), c.rangeY())));
        test::setSample(image.get(), OXEL_CHANNEL_U, x, 0,
                        static_cast<uint32_t>(code(samples[x].u, c.biasUV(), c.rangeUV())));
        test::setSample(image.get(), OXEL_CHANNEL_V, x, 0,
                        static_cast<uint32_t>(code(samples[x].v, c.biasUV(), c.rangeUV())));
      }
      RGBBuffer out(width, 1, OXEL_RGB_FORMAT_RGB, c.depth);
      // The specialised paths know only the non-constant matrices.
      uint32_t specialised;
      ASSERT_EQ(oxelYUVToRGBWithKernels(image.get(), &out.rgb, &yuvToRGBKernels(), &specialised),
                OXEL_RESULT_OK);
      EXPECT_EQ(specialised, 0u);

      for (uint32_t x = 0; x < width; ++x) {
        const double yuv[3] = {
            (test::sampleAt(image.get(), OXEL_CHANNEL_Y, x, 0) - c.biasY()) / c.rangeY(),
            (test::sampleAt(image.get(), OXEL_CHANNEL_U, x, 0) - c.biasUV()) / c.rangeUV(),
            (test::sampleAt(image.get(), OXEL_CHANNEL_V, x, 0) - c.biasUV()) / c.rangeUV()};
        double rgb[3], greenLow, greenHigh;
        ref.toRGB(yuv, rgb, &greenLow, &greenHigh);
        const double low[3] = {rgb[0], greenLow, rgb[2]};
        const double high[3] = {rgb[0], greenHigh, rgb[2]};
        for (uint32_t k = 0; k < 3; ++k) {
          const uint32_t value = out.get(x, 0, k);
          ASSERT_GE(value, low[k] * c.maxCode() - 0.5 - kMargin)
              << "channel " << k << " of Y'CbCr " << yuv[0] << " " << yuv[1] << " " << yuv[2];
          ASSERT_LE(value, high[k] * c.maxCode() + 0.5 + kMargin)
              << "channel " << k << " of Y'CbCr " << yuv[0] << " " << yuv[1] << " " << yuv[2];
        }
      }
    }
  }
}

TEST(ConstantLuminance, RGBToYUVFollowsTheEquations) {
  // Black, white, the primaries and their complements, greys and mixtures:
  // both signs of both colour differences and their extremes.
  const double levels[] = {0, 0.02, 0.25, 0.5, 0.75, 0.98, 1};
  std::vector<double> pixels;
  for (double r : levels)
    for (double g : levels)
      for (double b : levels) pixels.insert(pixels.end(), {r, g, b});
  const uint32_t width = static_cast<uint32_t>(pixels.size() / 3);

  for (const Signalling& s : kSignallings) {
    const Reference ref = referenceFor(s);
    for (const Coding& c : kCodings) {
      SCOPED_TRACE(describe(s, c));
      RGBBuffer in(width, 1, OXEL_RGB_FORMAT_RGB, c.depth);
      for (uint32_t x = 0; x < width; ++x)
        for (uint32_t k = 0; k < 3; ++k)
          in.set(x, 0, k, static_cast<uint32_t>(floor(pixels[x * 3 + k] * c.maxCode() + 0.5)));
      ImagePtr image(describeImage(width, 1, c, OXEL_PIXEL_FORMAT_YUV444, s));
      ASSERT_NE(image.get(), nullptr);
      ASSERT_EQ(oxelImageRGBToYUV(image.get(), &in.rgb), OXEL_RESULT_OK);

      for (uint32_t x = 0; x < width; ++x) {
        const double rgb[3] = {in.get(x, 0, 0) / c.maxCode(), in.get(x, 0, 1) / c.maxCode(),
                               in.get(x, 0, 2) / c.maxCode()};
        double yuv[3];
        ref.toYUV(rgb, yuv);
        const double expected[3] = {c.biasY() + yuv[0] * c.rangeY(), c.biasUV() + yuv[1] * c.rangeUV(),
                                    c.biasUV() + yuv[2] * c.rangeUV()};
        for (int k = 0; k < 3; ++k) {
          ASSERT_NEAR(test::sampleAt(image.get(), OXEL_CHANNEL_Y + k, x, 0),
                      std::min(std::max(expected[k], 0.0), c.maxCode()), 0.5 + kMargin)
              << "plane " << k << " of R'G'B' " << rgb[0] << " " << rgb[1] << " " << rgb[2];
        }
      }
    }
  }
}

// --- Round trips -----------------------------------------------------------------

// An RGBA buffer allocated by the library; freed on every path.
struct RGBPixels {
  RGBPixels(const oxelImage* image, uint32_t depth) {
    oxelRGBImageSetDefaults(&rgb, image);
    rgb.depth = depth;
    result = oxelRGBImageAllocatePixels(&rgb);
  }
  ~RGBPixels() { oxelRGBImageFreePixels(&rgb); }
  RGBPixels(const RGBPixels&) = delete;
  RGBPixels& operator=(const RGBPixels&) = delete;
  test::Picture picture(bool hasAlpha) const {
    test::Picture p;
    std::string error;
    EXPECT_TRUE(test::pictureFromRGBImage(rgb, hasAlpha, &p, &error)) << error;
    return p;
  }
  oxelRGBImage rgb;
  oxelResult result;
};

// A photograph-like RGBA source: the synthetic test picture rendered
// through BT.601, with an alpha ramp.
struct Source {
  Source(uint32_t width, uint32_t height, uint32_t depth)
      : yuv(test::makeTestImage(width, height, depth, OXEL_PIXEL_FORMAT_YUV444, true)) {
    EXPECT_NE(yuv.get(), nullptr);
    if (!yuv.get()) return;
    pixels.reset(new RGBPixels(yuv.get(), depth));
    EXPECT_EQ(pixels->result, OXEL_RESULT_OK);
    EXPECT_EQ(oxelImageYUVToRGB(yuv.get(), &pixels->rgb), OXEL_RESULT_OK);
    picture = pixels->picture(true);
  }
  ImagePtr yuv;
  std::unique_ptr<RGBPixels> pixels;
  test::Picture picture;
};

// PQ with fixed coefficients and BT.709's curve with derived ones.
const Signalling kRoundTripSignallings[] = {kSignallings[3], kSignallings[5]};

TEST(ConstantLuminance, RoundTripsThroughEveryLayout) {
  // The floors sit a little below what the conversion reaches. Without
  // subsampling only quantisation is lost (about 6 dB a bit); subsampling
  // loses the source's fine chroma.
  const struct {
    oxelPixelFormat format;
    double minPsnr8, minPsnrPerExtraBit;
  } layouts[] = {{OXEL_PIXEL_FORMAT_YUV444, 50.0, 6.0},
                 {OXEL_PIXEL_FORMAT_YUV422, 39.5, 0.0},
                 {OXEL_PIXEL_FORMAT_YUV420, 38.0, 0.0},
                 {OXEL_PIXEL_FORMAT_YUV400, 0.0, 0.0}};
  for (uint32_t depth : {8u, 10u, 12u}) {
    const Source source(33, 17, depth);
    ASSERT_NE(source.pixels, nullptr);
    for (const auto& layout : layouts) {
      for (oxelRange range : {OXEL_RANGE_FULL, OXEL_RANGE_LIMITED}) {
        for (const Signalling& s : kRoundTripSignallings) {
          const Coding c = {depth, range};
          SCOPED_TRACE(describe(s, c) + ", pixel format " + std::to_string(layout.format));
          ImagePtr image(describeImage(source.picture.width, source.picture.height, c, layout.format, s));
          ASSERT_NE(image.get(), nullptr);
          ASSERT_EQ(oxelImageRGBToYUV(image.get(), &source.pixels->rgb), OXEL_RESULT_OK);
          RGBPixels back(image.get(), depth);
          ASSERT_EQ(back.result, OXEL_RESULT_OK);
          ASSERT_EQ(oxelImageYUVToRGB(image.get(), &back.rgb), OXEL_RESULT_OK);
          const test::Picture result = back.picture(true);
          EXPECT_EQ(test::psnr(result, source.picture, test::kChannelA), std::numeric_limits<double>::infinity());
          if (layout.format == OXEL_PIXEL_FORMAT_YUV400) {
            // Grey, whose luminance is its own: R' = G' = B' = Y'.
            for (uint32_t y = 0; y < result.height; ++y)
              for (uint32_t x = 0; x < result.width; ++x) {
                ASSERT_EQ(result.at(x, y, 0), result.at(x, y, 1));
                ASSERT_EQ(result.at(x, y, 2), result.at(x, y, 1));
              }
            continue;
          }
          EXPECT_GE(test::psnr(result, source.picture, test::kChannelsRGB),
                    layout.minPsnr8 + layout.minPsnrPerExtraBit * (depth - 8));
        }
      }
    }
  }
}

// Encoded and decoded, the picture keeps its signalling and its colour; an
// independent reader opens the file.
TEST(ConstantLuminance, EncodedFileRoundTrips) {
  // The floors sit a little below what the coding reaches at 10 bits 4:2:0
  // (the subsampling alone leaves 38.6 dB): 37.9 dB with BT.2020's curve,
  // as non-constant luminance does (38.1 dB); 36.1 dB with PQ, whose
  // steep linear light passes coding errors of Y' on to G.
  const struct {
    const Signalling& signalling;
    double minPsnr;
  } cases[] = {{kSignallings[0], 37.5}, {kSignallings[3], 35.5}};
  const Source source(96, 64, 10);
  ASSERT_NE(source.pixels, nullptr);
  for (const auto& t : cases) {
    const Signalling& s = t.signalling;
    SCOPED_TRACE(s.name);
    const Coding c = {10, OXEL_RANGE_LIMITED};
    ImagePtr image(describeImage(source.picture.width, source.picture.height, c, OXEL_PIXEL_FORMAT_YUV420, s));
    ASSERT_NE(image.get(), nullptr);
    ASSERT_EQ(oxelImageRGBToYUV(image.get(), &source.pixels->rgb), OXEL_RESULT_OK);
    test::EncoderOwner encoder;
    encoder->quality = 90;
    encoder->speed = 9;
    test::OutputOwner output;
    ASSERT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = output.bytes();

    ImagePtr decoded(test::decodeFile(file));
    ASSERT_NE(decoded.get(), nullptr);
    EXPECT_EQ(decoded->matrixCoefficients, s.matrixCoefficients);
    EXPECT_EQ(decoded->transferCharacteristics, s.transferCharacteristics);
    EXPECT_EQ(decoded->colorPrimaries, s.colorPrimaries);
    RGBPixels back(decoded.get(), 10);
    ASSERT_EQ(back.result, OXEL_RESULT_OK);
    ASSERT_EQ(oxelImageYUVToRGB(decoded.get(), &back.rgb), OXEL_RESULT_OK);
    const test::Picture result = back.picture(true);
    EXPECT_GE(test::psnr(result, source.picture, test::kChannelsRGB), t.minPsnr);
    EXPECT_GE(test::psnr(result, source.picture, test::kChannelA), 49.0);

    // libheif 1.15 reads code 10 as BT.2020 non-constant luminance, so its
    // pixels are not compared.
    if (!test::heifToolsAvailable()) continue;
    test::HeifExpectation expected;
    expected.width = source.picture.width;
    expected.height = source.picture.height;
    expected.alpha = true;
    expected.deep = true;
    expected.pixels = false;
    test::expectHeifAgrees(file, expected);
    test::TempFile avif(".avif");
    ASSERT_TRUE(test::writeFile(avif.path(), file));
    test::Picture theirs;
    std::string error;
    ASSERT_TRUE(test::heifConvert(avif.path(), &theirs, &error)) << error;
    EXPECT_EQ(theirs.width, source.picture.width);
    EXPECT_EQ(theirs.height, source.picture.height);
    EXPECT_EQ(theirs.depth, 16u);
    EXPECT_TRUE(theirs.hasAlpha);
  }
  if (!test::heifToolsAvailable()) GTEST_SKIP() << "heif-convert not found; install libheif-examples";
}

}  // namespace
}  // namespace oxel
