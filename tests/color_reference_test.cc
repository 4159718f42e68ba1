// Colour judged from outside: our RGB output against an independent
// decoder's rendering (heif-convert) and against the pictures the corpus
// files were made from. Each bar sits a little below what correct code
// measures; the ColorReferenceBars cases show that plausible faults fall
// below it.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/images.h"
#include "support/reference.h"

namespace oxel {
namespace {

using test::ImagePtr;
using test::Picture;

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The first frame, with the clean aperture check off: the kimono crop files
// put a crop edge on a half pixel, which the default strict flags refuse.
bool decodeFile(const std::string& path, oxelImage* image, std::string* error) {
  test::DecoderOwner owner;
  owner.decoder->strictFlags &= ~OXEL_STRICT_CLAP_VALID;
  const oxelResult result = oxelDecoderReadFile(owner.decoder, image, path.c_str());
  if (result != OXEL_RESULT_OK) {
    *error = path + ": " + oxelResultToString(result) + ": " + owner.decoder->diag.error;
    return false;
  }
  return true;
}

// RGBA 8-bit with the default settings but for the chroma upsampling.
bool render(const oxelImage* image, oxelChromaUpsampling upsampling, Picture* picture, std::string* error) {
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, image);
  rgb.depth = 8;
  rgb.chromaUpsampling = upsampling;
  if (oxelRGBImageAllocatePixels(&rgb) != OXEL_RESULT_OK) {
    *error = "cannot allocate the RGB buffer";
    return false;
  }
  const oxelResult result = oxelImageYUVToRGB(image, &rgb);
  bool ok = result == OXEL_RESULT_OK;
  if (!ok) *error = std::string("oxelImageYUVToRGB: ") + oxelResultToString(result);
  ok = ok && test::pictureFromRGBImage(rgb, image->alphaPlane != nullptr, picture, error);
  oxelRGBImageFreePixels(&rgb);
  return ok;
}

// Faults a converter or a viewer could plausibly make.
enum class Fault {
  kNone,
  kSwapRB,
  kOtherRange,
  kBT709,
  kBT601,
  kChromaOneSampleLeft,
  kRotateOtherWay,
  kMirrorOtherAxis
};

const char* faultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kSwapRB:
      return "R and B swapped";
    case Fault::kOtherRange:
      return "the other range";
    case Fault::kBT709:
      return "BT.709 matrix";
    case Fault::kBT601:
      return "BT.601 matrix";
    case Fault::kChromaOneSampleLeft:
      return "chroma one sample off";
    case Fault::kRotateOtherWay:
      return "rotation the other way";
    case Fault::kMirrorOtherAxis:
      return "mirror about the other axis";
  }
  return "?";
}

// What the file should look like: decoded, converted, then cropped, rotated
// and mirrored; with fault, as a faulty decoder would show it.
bool displayed(const oxelImage* decoded, oxelChromaUpsampling upsampling, Fault fault, test::HalfPixel rounding,
               Picture* out, std::string* error) {
  ImagePtr copy(oxelImageCreateEmpty());
  if (oxelImageCopy(copy.get(), decoded, OXEL_PLANES_ALL) != OXEL_RESULT_OK) {
    *error = "cannot copy the image";
    return false;
  }
  oxelImage* image = copy.get();
  if (fault == Fault::kOtherRange)
    image->yuvRange = image->yuvRange == OXEL_RANGE_FULL ? OXEL_RANGE_LIMITED : OXEL_RANGE_FULL;
  if (fault == Fault::kBT709) image->matrixCoefficients = 1;
  if (fault == Fault::kBT601) image->matrixCoefficients = 6;
  if (fault == Fault::kChromaOneSampleLeft) {
    for (int c = OXEL_CHANNEL_U; c <= OXEL_CHANNEL_V; ++c) {
      const uint32_t w = oxelImagePlaneWidth(image, c), h = oxelImagePlaneHeight(image, c);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x + 1 < w; ++x) test::setSample(image, c, x, y, test::sampleAt(image, c, x + 1, y));
    }
  }
  if (fault == Fault::kRotateOtherWay) image->irot.angle = (4 - image->irot.angle) & 3;
  if (fault == Fault::kMirrorOtherAxis) image->imir.axis ^= 1;
  Picture picture;
  if (!render(image, upsampling, &picture, error)) return false;
  if (fault == Fault::kSwapRB) {
    for (uint32_t y = 0; y < picture.height; ++y)
      for (uint32_t x = 0; x < picture.width; ++x) std::swap(picture.at(x, y, 0), picture.at(x, y, 2));
  }
  return test::applyTransforms(picture, *image, out, error, rounding);
}

bool hasHalfPixelCrop(const oxelImage* image) {
  if (!(image->transformFlags & OXEL_TRANSFORM_CLAP)) return false;
  oxelCropRect up, down;
  std::string error;
  return test::cleanApertureRect(image->clap, image->width, image->height, test::HalfPixel::kUp, &up, &error) &&
         test::cleanApertureRect(image->clap, image->width, image->height, test::HalfPixel::kDown, &down, &error) &&
         (up.x != down.x || up.y != down.y);
}

// The largest difference of one channel value; the maximum for pictures
// of different sizes.
uint32_t maxDifference(const Picture& a, const Picture& b, uint32_t channels) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return UINT32_MAX;
  uint32_t worst = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    if (channels & (1u << (i % 4))) worst = std::max(worst, uint32_t(std::abs(int{a.rgba[i]} - int{b.rgba[i]})));
  }
  return worst;
}

std::string paramName(const std::string& path) {
  std::string name = baseName(path);
  name = name.substr(0, name.rfind('.'));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// ---------------------------------------------------------------------------
// Against heif-convert.

// Every 8-bit still: the fox, hato, kimono and plum-blossom files (colour
// and monochrome, every chroma layout, odd sizes, full- and limited-range
// alpha). The red-at-12-oclock files are left out: heif-convert cannot
// write their PNG (libpng refuses the embedded ICC profile, "PCS illuminant
// is not D50") and leaves an empty file.
std::vector<std::string> eightBitStills() {
  std::vector<std::string> files;
  for (const std::string& path : test::corpusFiles(".avif")) {
    const std::string name = baseName(path);
    if ((contains(name, ".8bpc.") || startsWith(name, "kimono")) && !startsWith(name, "red-at-12-oclock"))
      files.push_back(path);
  }
  return files;
}

// RGB bars in dB by picture and chroma layout. heif-convert reconstructs
// subsampled chroma from the nearest sample while ours interpolates, and it
// rounds with a bias of up to one code value, so even 4:4:4 stays finite.
// Monochrome files agree exactly once heif-convert's range is mended.
struct HeifBar {
  const char* picture;
  oxelPixelFormat format;
  double rgb;
};
constexpr HeifBar kHeifBars[] = {
    {"fox.", OXEL_PIXEL_FORMAT_YUV444, 54.4},
    {"fox.", OXEL_PIXEL_FORMAT_YUV422, 49.3},
    {"fox.", OXEL_PIXEL_FORMAT_YUV420, 47.2},
    {"fox.", OXEL_PIXEL_FORMAT_YUV400, 60},
    {"hato.", OXEL_PIXEL_FORMAT_YUV422, 51.0},
    {"hato.", OXEL_PIXEL_FORMAT_YUV420, 49.4},
    {"hato.", OXEL_PIXEL_FORMAT_YUV400, 60},
    {"kimono.crop.", OXEL_PIXEL_FORMAT_YUV420, 41.9},
    {"kimono.mirror-vertical.rotate270.crop.", OXEL_PIXEL_FORMAT_YUV420, 41.9},
    {"kimono", OXEL_PIXEL_FORMAT_YUV420, 43.5},
    {"plum-blossom-large", OXEL_PIXEL_FORMAT_YUV444, 50.7},
    {"plum-blossom-large", OXEL_PIXEL_FORMAT_YUV422, 50.1},
    {"plum-blossom-large", OXEL_PIXEL_FORMAT_YUV420, 49.6},
    {"plum-blossom-large", OXEL_PIXEL_FORMAT_YUV400, 60},
    {"plum-blossom-small", OXEL_PIXEL_FORMAT_YUV444, 50.8},
    {"plum-blossom-small", OXEL_PIXEL_FORMAT_YUV422, 45.3},
    {"plum-blossom-small", OXEL_PIXEL_FORMAT_YUV420, 43.2},
    {"plum-blossom-small", OXEL_PIXEL_FORMAT_YUV400, 60},
};
// Alpha is copied, so it must agree exactly but for the range expansion of
// limited-range alpha.
constexpr double kHeifAlphaBar = 60;
// With nearest chroma, as heif-convert does it, no channel may differ by more
// than its rounding.
constexpr uint32_t kHeifNearestMaxDifference = 1;

double heifBar(const std::string& name, oxelPixelFormat format) {
  for (const HeifBar& bar : kHeifBars) {
    if (startsWith(name, bar.picture) && bar.format == format) return bar.rgb;
  }
  ADD_FAILURE() << "no bar for " << name << " format " << format;
  return 99;
}

// heif-convert (libheif 1.15.1) writes limited-range monochrome luma and
// limited-range alpha as coded, not expanded to full range; the source
// pictures show that expanded values are right (AgainstSourcePicture). The
// expansion is done here so that the rest of its rendering can judge ours.
void expandLimitedRange(Picture* picture, uint32_t channels) {
  for (size_t i = 0; i < picture->rgba.size(); ++i) {
    if (!(channels & (1u << (i % 4)))) continue;
    const double v = std::lround((int{picture->rgba[i]} - 16) * 255.0 / 219.0);
    picture->rgba[i] = static_cast<uint16_t>(std::clamp(v, 0.0, 255.0));
  }
}

struct HeifReference {
  Picture picture;
  ImagePtr decoded{oxelImageCreateEmpty()};
};

// heif-convert's rendering of path, made comparable, and our decoded image.
bool loadHeifReference(const std::string& path, HeifReference* ref, std::string* error) {
  if (!test::heifConvert(path, &ref->picture, error) || !decodeFile(path, ref->decoded.get(), error)) return false;
  const oxelImage* image = ref->decoded.get();
  if (image->yuvFormat == OXEL_PIXEL_FORMAT_YUV400 && image->yuvRange == OXEL_RANGE_LIMITED)
    expandLimitedRange(&ref->picture, test::kChannelsRGB);
  if (contains(baseName(path), "alpha-limited")) expandLimitedRange(&ref->picture, test::kChannelA);
  return true;
}

// heif-convert places a half-pixel crop edge sometimes on one side and
// sometimes on the other (kimono.crop rounds down, the rotated crop file
// up); the source pictures pin the rounding (AgainstSourcePicture). Here
// either placement is taken, so that only colour is judged.
double heifPsnr(const HeifReference& ref, oxelChromaUpsampling upsampling, Fault fault, uint32_t channels,
                Picture* best, std::string* error) {
  double result = -1;
  for (test::HalfPixel rounding : {test::HalfPixel::kUp, test::HalfPixel::kDown}) {
    if (rounding == test::HalfPixel::kDown && !hasHalfPixelCrop(ref.decoded.get())) break;
    Picture ours;
    if (!displayed(ref.decoded.get(), upsampling, fault, rounding, &ours, error)) return -1;
    const double value = test::psnr(ours, ref.picture, channels);
    if (value > result) {
      result = value;
      *best = std::move(ours);
    }
  }
  return result;
}

class AgainstHeifConvert : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!test::heifToolsAvailable())
      GTEST_SKIP() << "heif-convert/heif-info not found at configure time; install libheif-examples "
                      "(scripts/setup.sh does) and reconfigure";
  }
};

TEST_P(AgainstHeifConvert, MatchesItsRendering) {
  const std::string& path = GetParam();
  const std::string name = baseName(path);
  HeifReference ref;
  std::string error;
  ASSERT_TRUE(loadHeifReference(path, &ref, &error)) << error;
  const oxelImage* image = ref.decoded.get();
  ASSERT_EQ(image->depth, 8u);

  Picture ours;
  const double rgb = heifPsnr(ref, OXEL_CHROMA_UPSAMPLING_AUTO, Fault::kNone, test::kChannelsRGB, &ours, &error);
  ASSERT_GE(rgb, 0) << error << " (ours " << ours.width << "x" << ours.height << ", heif-convert " << ref.picture.width
                    << "x" << ref.picture.height << ")";
  RecordProperty("psnr_rgb", std::to_string(rgb));
  EXPECT_GE(rgb, heifBar(name, image->yuvFormat));

  EXPECT_EQ(ref.picture.hasAlpha, image->alphaPlane != nullptr);
  if (ref.picture.hasAlpha) {
    const double alpha = test::psnr(ours, ref.picture, test::kChannelA);
    RecordProperty("psnr_alpha", std::to_string(alpha));
    EXPECT_GE(alpha, kHeifAlphaBar);
  }

  Picture nearest;
  heifPsnr(ref, OXEL_CHROMA_UPSAMPLING_NEAREST, Fault::kNone, test::kChannelsRGB, &nearest, &error);
  EXPECT_LE(maxDifference(nearest, ref.picture, test::kChannelsRGB), kHeifNearestMaxDifference);
}

INSTANTIATE_TEST_SUITE_P(ColorReference, AgainstHeifConvert, ::testing::ValuesIn(eightBitStills()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return paramName(p.param); });

// ---------------------------------------------------------------------------
// Against the source pictures.

// The fox files were made from fox.png (or its odd-sized crops); a
// monochrome file from the luma of that picture.
std::string foxSource(const std::string& name) {
  std::string png = "fox";
  if (contains(name, "odd-width")) png += ".odd-width";
  if (contains(name, "odd-height")) png += ".odd-height";
  return png + ".png";
}

// The picture's luma with the coefficients of the file's matrix, as gray.
Picture lumaOf(const Picture& source, const oxelImage* image) {
  float kr = 0.2627f, kb = 0.0593f;
  if (image->matrixCoefficients == 1) kr = 0.2126f, kb = 0.0722f;
  if (image->matrixCoefficients == 5 || image->matrixCoefficients == 6) kr = 0.299f, kb = 0.114f;
  Picture gray = source;
  for (uint32_t y = 0; y < gray.height; ++y) {
    for (uint32_t x = 0; x < gray.width; ++x) {
      const double l = kr * source.at(x, y, 0) + (1 - kr - kb) * source.at(x, y, 1) + kb * source.at(x, y, 2);
      for (int c = 0; c < 3; ++c) gray.at(x, y, c) = static_cast<uint16_t>(std::lround(l));
    }
  }
  return gray;
}

// PSNR (dB) that correct code measures against the source, per file; the
// bar is kSourceMargin below. The four sizes are the even one, odd height,
// odd width, and both odd. The coding loss dominates these figures and a
// wrong matrix costs only a few tenths of a dB, hence the small margin.
struct FoxSourceFigures {
  const char* layout;  // the name between "fox." and the size suffix
  double psnr[4];
};
constexpr FoxSourceFigures kFoxSource[] = {
    {"profile0.8bpc.yuv420", {38.63, 38.39, 38.36, 38.24}},
    {"profile0.8bpc.yuv420.monochrome", {42.07, 41.66, 41.64, 41.50}},
    {"profile0.10bpc.yuv420", {38.98, 38.69, 38.69, 38.53}},
    {"profile0.10bpc.yuv420.monochrome", {42.51, 42.05, 42.03, 41.88}},
    {"profile1.8bpc.yuv444", {40.20, 39.83, 39.82, 39.67}},
    {"profile1.10bpc.yuv444", {40.75, 40.33, 40.31, 40.15}},
    {"profile2.8bpc.yuv422", {39.35, 39.10, 39.01, 38.91}},
    {"profile2.8bpc.yuv422.monochrome", {42.07, 41.66, 41.64, 41.50}},
    {"profile2.10bpc.yuv422", {39.79, 39.51, 39.40, 39.29}},
    {"profile2.10bpc.yuv422.monochrome", {42.51, 42.05, 42.03, 41.88}},
    {"profile2.12bpc.yuv420", {39.06, 38.77, 38.77, 38.60}},
    {"profile2.12bpc.yuv420.monochrome", {42.63, 42.14, 42.13, 41.95}},
    {"profile2.12bpc.yuv422", {39.87, 39.58, 39.50, 39.36}},
    {"profile2.12bpc.yuv422.monochrome", {42.63, 42.14, 42.13, 41.95}},
    {"profile2.12bpc.yuv444", {40.86, 40.43, 40.41, 40.24}},
    {"profile2.12bpc.yuv444.monochrome", {42.63, 42.14, 42.13, 41.95}},
};
constexpr double kSourceMargin = 0.15;

// The kimono files code the photo as kimono.<variant>.png shows it, and
// their properties turn it back: every file displays as kimono.png, the
// crop files as kimono.crop.png.
struct KimonoFigures {
  const char* file;
  const char* coded;      // what the coded picture looks like
  const char* displayed;  // what the file displays
  double codedPsnr;
  double displayedPsnr;
};
constexpr KimonoFigures kKimono[] = {
    {"kimono.avif", "kimono.png", "kimono.png", 36.03, 36.03},
    {"kimono.crop.avif", "kimono.png", "kimono.crop.png", 36.03, 35.42},
    {"kimono.mirror-horizontal.avif", "kimono.mirror-horizontal.png", "kimono.png", 36.06, 36.06},
    {"kimono.mirror-vertical.avif", "kimono.mirror-vertical.png", "kimono.png", 36.06, 36.06},
    {"kimono.mirror-vertical.rotate270.avif", "kimono.mirror-vertical.rotate270.png", "kimono.png", 36.02, 36.02},
    {"kimono.mirror-vertical.rotate270.crop.avif", "kimono.mirror-vertical.rotate270.png", "kimono.crop.png", 36.02,
     35.36},
    {"kimono.rotate270.avif", "kimono.rotate270.png", "kimono.png", 36.07, 36.07},
    {"kimono.rotate90.avif", "kimono.rotate90.png", "kimono.png", 36.05, 36.05},
};

struct SourceCase {
  std::string file;    // under link-u/
  std::string source;  // what the file displays, under link-u/
  double bar;
};

std::vector<SourceCase> foxCases() {
  static const char* const kSizes[4] = {"", ".odd-height", ".odd-width", ".odd-width.odd-height"};
  std::vector<SourceCase> cases;
  for (const FoxSourceFigures& figures : kFoxSource) {
    for (int size = 0; size < 4; ++size) {
      const std::string file = std::string("fox.") + figures.layout + kSizes[size] + ".avif";
      cases.push_back({file, foxSource(file), figures.psnr[size] - kSourceMargin});
    }
  }
  return cases;
}

// Our display of a source case, and the picture it must look like (the
// source's luma for monochrome files).
struct SourceComparison {
  Picture expected;
  ImagePtr decoded{oxelImageCreateEmpty()};
};

bool loadSourceComparison(const SourceCase& c, SourceComparison* out, std::string* error) {
  if (!decodeFile(test::corpusPath("link-u/" + c.file), out->decoded.get(), error) ||
      !test::readPng(test::corpusPath("link-u/" + c.source), &out->expected, error))
    return false;
  if (out->decoded->yuvFormat == OXEL_PIXEL_FORMAT_YUV400) out->expected = lumaOf(out->expected, out->decoded.get());
  return true;
}

double sourcePsnr(const SourceComparison& cmp, Fault fault, std::string* error) {
  Picture ours;
  if (!displayed(cmp.decoded.get(), OXEL_CHROMA_UPSAMPLING_AUTO, fault, test::HalfPixel::kUp, &ours, error)) return -1;
  return test::psnr(ours, cmp.expected, test::kChannelsRGB);
}

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.file << " against " << c.source; }

class AgainstSourcePicture : public ::testing::TestWithParam<SourceCase> {};

TEST_P(AgainstSourcePicture, LooksLikeTheSource) {
  const SourceCase& c = GetParam();
  SourceComparison cmp;
  std::string error;
  ASSERT_TRUE(loadSourceComparison(c, &cmp, &error)) << error;
  const double value = sourcePsnr(cmp, Fault::kNone, &error);
  RecordProperty("psnr_rgb", std::to_string(value));
  EXPECT_GE(value, c.bar) << c.file << " against " << c.source << error;
}

INSTANTIATE_TEST_SUITE_P(Fox, AgainstSourcePicture, ::testing::ValuesIn(foxCases()),
                         [](const ::testing::TestParamInfo<SourceCase>& p) { return paramName(p.param.file); });

void PrintTo(const KimonoFigures& k, std::ostream* os) { *os << k.file; }

// Both ends of each kimono file: the coded picture before the properties
// are applied, and the display after them.
class KimonoSource : public ::testing::TestWithParam<KimonoFigures> {};

TEST_P(KimonoSource, CodedAndDisplayedPicturesMatch) {
  const KimonoFigures& k = GetParam();
  std::string error;
  ImagePtr image(oxelImageCreateEmpty());
  ASSERT_TRUE(decodeFile(test::corpusPath(std::string("link-u/") + k.file), image.get(), &error)) << error;
  Picture coded, shown, codedSource, shownSource;
  ASSERT_TRUE(render(image.get(), OXEL_CHROMA_UPSAMPLING_AUTO, &coded, &error)) << error;
  ASSERT_TRUE(test::applyTransforms(coded, *image.get(), &shown, &error)) << error;
  ASSERT_TRUE(test::readPng(test::corpusPath(std::string("link-u/") + k.coded), &codedSource, &error)) << error;
  ASSERT_TRUE(test::readPng(test::corpusPath(std::string("link-u/") + k.displayed), &shownSource, &error)) << error;
  EXPECT_GE(test::psnr(coded, codedSource, test::kChannelsRGB), k.codedPsnr - kSourceMargin) << k.coded;
  EXPECT_GE(test::psnr(shown, shownSource, test::kChannelsRGB), k.displayedPsnr - kSourceMargin) << k.displayed;
}

INSTANTIATE_TEST_SUITE_P(Kimono, KimonoSource, ::testing::ValuesIn(kKimono),
                         [](const ::testing::TestParamInfo<KimonoFigures>& p) { return paramName(p.param.file); });

// ---------------------------------------------------------------------------
// The bars bite: each fault falls below the bar on a representative file.

TEST(ColorReferenceBars, WrongConversionsFallBelowTheHeifBar) {
  if (!test::heifToolsAvailable()) GTEST_SKIP() << "heif-convert not found; install libheif-examples";
  const std::string path = test::corpusPath("link-u/fox.profile0.8bpc.yuv420.avif");
  HeifReference ref;
  std::string error;
  ASSERT_TRUE(loadHeifReference(path, &ref, &error)) << error;
  ASSERT_EQ(ref.decoded->matrixCoefficients, 9);  // BT.2020: both other matrices are wrong
  const double bar = heifBar(baseName(path), ref.decoded->yuvFormat);
  for (Fault fault : {Fault::kSwapRB, Fault::kOtherRange, Fault::kBT709, Fault::kBT601, Fault::kChromaOneSampleLeft}) {
    SCOPED_TRACE(faultName(fault));
    Picture ours;
    EXPECT_LT(heifPsnr(ref, OXEL_CHROMA_UPSAMPLING_AUTO, fault, test::kChannelsRGB, &ours, &error), bar);
    heifPsnr(ref, OXEL_CHROMA_UPSAMPLING_NEAREST, fault, test::kChannelsRGB, &ours, &error);
    EXPECT_GT(maxDifference(ours, ref.picture, test::kChannelsRGB), kHeifNearestMaxDifference);
  }
}

TEST(ColorReferenceBars, WrongConversionsFallBelowTheSourceBar) {
  const struct {
    SourceCase c;
    std::vector<Fault> faults;
  } cases[] = {
      {foxCases()[0], {Fault::kSwapRB, Fault::kOtherRange, Fault::kBT709, Fault::kBT601, Fault::kChromaOneSampleLeft}},
      {{"fox.profile0.8bpc.yuv420.monochrome.avif", "fox.png", kFoxSource[1].psnr[0] - kSourceMargin},
       {Fault::kOtherRange}},
      {{"kimono.rotate90.avif", "kimono.png", kKimono[7].displayedPsnr - kSourceMargin}, {Fault::kRotateOtherWay}},
      {{"kimono.mirror-vertical.avif", "kimono.png", kKimono[3].displayedPsnr - kSourceMargin},
       {Fault::kMirrorOtherAxis}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.file);
    SourceComparison cmp;
    std::string error;
    ASSERT_TRUE(loadSourceComparison(t.c, &cmp, &error)) << error;
    ASSERT_GE(sourcePsnr(cmp, Fault::kNone, &error), t.c.bar);
    for (Fault fault : t.faults) {
      SCOPED_TRACE(faultName(fault));
      EXPECT_LT(sourcePsnr(cmp, fault, &error), t.c.bar);
    }
  }
}

// A half-pixel crop edge goes to the pixel that the link-u reference shows;
// the other placement is a whole pixel off.
TEST(ColorReferenceBars, HalfPixelCropRoundsUp) {
  SourceComparison cmp;
  std::string error;
  ASSERT_TRUE(loadSourceComparison({"kimono.crop.avif", "kimono.crop.png", 0}, &cmp, &error)) << error;
  Picture up, down;
  ASSERT_TRUE(
      displayed(cmp.decoded.get(), OXEL_CHROMA_UPSAMPLING_AUTO, Fault::kNone, test::HalfPixel::kUp, &up, &error));
  ASSERT_TRUE(
      displayed(cmp.decoded.get(), OXEL_CHROMA_UPSAMPLING_AUTO, Fault::kNone, test::HalfPixel::kDown, &down, &error));
  const double bar = kKimono[1].displayedPsnr - kSourceMargin;
  EXPECT_GE(test::psnr(up, cmp.expected, test::kChannelsRGB), bar);
  EXPECT_LT(test::psnr(down, cmp.expected, test::kChannelsRGB), bar);
}

// ---------------------------------------------------------------------------
// The support code itself, where a slip would silently weaken the above.

// Writes a PNG of any layout from raw rows (big-endian 16-bit samples).
void writePng(const std::string& path, uint32_t width, uint32_t height, int bitDepth, int colorType,
              const std::vector<uint8_t>& pixels, const std::vector<png_color>& palette,
              const std::vector<uint8_t>& paletteAlpha) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(file);
    FAIL() << "libpng failed to write " << path;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!paletteAlpha.empty())
    png_set_tRNS(png, info, paletteAlpha.data(), static_cast<int>(paletteAlpha.size()), nullptr);
  png_write_info(png, info);
  const size_t rowBytes = pixels.size() / height;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels.data() + y * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(file);
}

TEST(ReferenceSupport, ReadsEveryPngLayoutAsRGBA) {
  const struct {
    const char* name;
    int bitDepth;
    int colorType;
    std::vector<uint8_t> pixels;  // 2 x 1 pixels
    std::vector<png_color> palette;
    std::vector<uint8_t> paletteAlpha;
    uint32_t depth;
    bool hasAlpha;
    std::vector<uint16_t> rgba;
  } cases[] = {
      {"gray 8", 8, PNG_COLOR_TYPE_GRAY, {10, 200}, {}, {}, 8, false, {10, 10, 10, 255, 200, 200, 200, 255}},
      {"gray 1", 1, PNG_COLOR_TYPE_GRAY, {0x40}, {}, {}, 8, false, {0, 0, 0, 255, 255, 255, 255, 255}},
      {"gray-alpha 8",
       8,
       PNG_COLOR_TYPE_GRAY_ALPHA,
       {10, 20, 30, 40},
       {},
       {},
       8,
       true,
       {10, 10, 10, 20, 30, 30, 30, 40}},
      {"gray 16",
       16,
       PNG_COLOR_TYPE_GRAY,
       {0x12, 0x34, 0xFF, 0xFE},
       {},
       {},
       16,
       false,
       {0x1234, 0x1234, 0x1234, 0xFFFF, 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFF}},
      {"rgb 8", 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6}, {}, {}, 8, false, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"rgba 16",
       16,
       PNG_COLOR_TYPE_RGB_ALPHA,
       {0, 1, 0, 2, 0, 3, 0, 4, 1, 0, 2, 0, 3, 0, 4, 0},
       {},
       {},
       16,
       true,
       {1, 2, 3, 4, 0x100, 0x200, 0x300, 0x400}},
      {"palette with alpha",
       8,
       PNG_COLOR_TYPE_PALETTE,
       {1, 0},
       {{9, 8, 7}, {6, 5, 4}},
       {100},
       8,
       true,
       {6, 5, 4, 255, 9, 8, 7, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFile file(".png");
    writePng(file.path(), 2, 1, c.bitDepth, c.colorType, c.pixels, c.palette, c.paletteAlpha);
    Picture picture;
    std::string error;
    ASSERT_TRUE(test::readPng(file.path(), &picture, &error)) << error;
    EXPECT_EQ(picture.width, 2u);
    EXPECT_EQ(picture.height, 1u);
    EXPECT_EQ(picture.depth, c.depth);
    EXPECT_EQ(picture.hasAlpha, c.hasAlpha);
    EXPECT_EQ(picture.rgba, c.rgba);
  }
  Picture picture;
  std::string error;
  EXPECT_FALSE(test::readPng(test::corpusPath("link-u/kimono.avif"), &picture, &error));
  EXPECT_FALSE(error.empty());
}

TEST(ReferenceSupport, RunsProgramsWithoutAShell) {
  std::string output;
  int exitCode;
  // Quotes, spaces and a semicolon reach the program as one argument.
  EXPECT_TRUE(test::runProgram({"/bin/echo", "a b;'c'", "$HOME"}, &output, &exitCode));
  EXPECT_EQ(output, "a b;'c' $HOME\n");
  EXPECT_FALSE(test::runProgram({"/bin/false"}, &output, &exitCode));
  EXPECT_EQ(exitCode, 1);
  EXPECT_FALSE(test::runProgram({"/nonexistent/tool"}, &output, &exitCode));
  EXPECT_FALSE(test::runProgram({"echo", "relative"}, &output, &exitCode));
  EXPECT_FALSE(test::runProgram({"/bin/sleep", "5"}, &output, &exitCode, 1));
}

TEST(ReferenceSupport, HeifInfoDescribesAFile) {
  if (!test::heifToolsAvailable()) GTEST_SKIP() << "heif-info not found; install libheif-examples";
  std::string report;
  const std::string path = test::corpusPath("link-u/kimono.rotate90.avif");
  ASSERT_TRUE(test::heifInfo(path, false, &report)) << report;
  EXPECT_TRUE(contains(report, "image: 1024x722")) << report;
  ASSERT_TRUE(test::heifInfo(path, true, &report)) << report;
  EXPECT_TRUE(contains(report, "Box: irot")) << report;
}

}  // namespace
}  // namespace oxel
