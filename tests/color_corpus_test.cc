// Every corpus file's first frames through the colour conversions: each RGB
// layout and depth, every chroma upsampling, alpha kept or ignored, either
// side premultiplied, one thread or four, bit for bit against the generic
// path and every kernel level, then back to YUV against a per-pixel model.
// Real pictures bring what random samples rarely do: odd sizes, 4:2:2,
// monochrome, alpha planes of full and limited range, several frames.
#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "color/reformat.h"
#include "oxel/oxel.h"
#include "support/color_paths.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/images.h"

namespace oxel {
namespace {

using test::AlphaCase;
using test::Conversion;
using test::convertGeneric;
using test::convertWith;
using test::ImagePtr;
using test::kernelLevels;
using test::ReferenceYUV;
using test::RGBBuffer;
using test::RGBSide;
using test::sampleAt;

// The window of a frame that is converted: wide enough for two column
// chunks of the specialised loops (256 columns) with the sixteen-column
// loop and its tail in the second, tall enough for four slices. The files
// that take every combination take a narrower one, with the sixteen-column
// loop and its tail.
constexpr uint32_t kWindowWidth = 280;
constexpr uint32_t kNarrowWindowWidth = 38;
constexpr uint32_t kWindowHeight = 10;

// The settings that do not choose a kernel by themselves but change what the
// chosen one does.
struct Settings {
  oxelChromaUpsampling upsampling;
  oxelChromaDownsampling downsampling;
  bool ignoreAlpha;
  bool rgbPremultiplied;
  bool imagePremultiplied;
  int32_t maxThreads;
};

std::string describe(const RGBSide& side, const Settings& s) {
  return "format " + std::to_string(side.format) + " depth " + std::to_string(side.depth) +
         (side.isFloat ? " half float" : "") + " upsampling " + std::to_string(s.upsampling) +
         " downsampling " + std::to_string(s.downsampling) +
         (s.ignoreAlpha ? " alpha ignored" : "") +
         (s.rgbPremultiplied ? " rgb premultiplied" : "") +
         (s.imagePremultiplied ? " image premultiplied" : "") + " threads " +
         std::to_string(s.maxThreads);
}

// The bottom right corner of frame, of at most maxWidth x kWindowHeight
// samples, copied into planes of exactly its size, so that the sanitizers see
// a read past any edge. The window keeps the frame's parities (so that its
// offsets stay even), and so its last chroma column and row.
ImagePtr window(const oxelImage* frame, uint32_t maxWidth) {
  const auto span = [](uint32_t size, uint32_t most) {
    return size <= most ? size : most - ((most - size) & 1);
  };
  const uint32_t width = span(frame->width, maxWidth);
  const uint32_t height = span(frame->height, kWindowHeight);
  const oxelCropRect rect = {frame->width - width, frame->height - height, width, height};
  ImagePtr view(oxelImageCreateEmpty());
  ImagePtr copy(oxelImageCreateEmpty());
  EXPECT_EQ(oxelImageSetViewRect(view.get(), frame, &rect), OXEL_RESULT_OK);
  EXPECT_EQ(oxelImageCopy(copy.get(), view.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  oxelImage* image = copy.image;
  copy.image = nullptr;
  return ImagePtr(image);
}

// The RGB sides the library supports, RGB 565 only at depth 8 and never in
// half floats.
bool supported(const RGBSide& side) {
  return side.format != OXEL_RGB_FORMAT_RGB_565 || (side.depth == 8 && !side.isFloat);
}

// Converts back from rgb into an image described as source is and checks
// the planes against the per-pixel model: gray values are luma codes as
// they are, with neutral chroma.
void checkBackToYUV(const oxelImage* source, const oxelRGBImage& rgb, const Settings& settings) {
  ImagePtr back(oxelImageCreate(source->width, source->height, source->depth, source->yuvFormat));
  ASSERT_NE(back.get(), nullptr);
  back->yuvRange = source->yuvRange;
  back->colorPrimaries = source->colorPrimaries;
  back->transferCharacteristics = source->transferCharacteristics;
  back->matrixCoefficients = source->matrixCoefficients;
  back->alphaPremultiplied = settings.imagePremultiplied;
  oxelRGBImage src = rgb;
  src.chromaDownsampling = settings.downsampling;
  const bool gray = oxelRGBFormatIsGray(rgb.format);
  oxelResult expected = OXEL_RESULT_OK;
  if (rgb.format == OXEL_RGB_FORMAT_RGB_565) {
    expected = OXEL_RESULT_REFORMAT_FAILED;
  } else if (rgb.isFloat || (!gray && settings.downsampling == OXEL_CHROMA_DOWNSAMPLING_SHARP &&
                             source->yuvFormat == OXEL_PIXEL_FORMAT_YUV420)) {
    expected = OXEL_RESULT_NOT_IMPLEMENTED;
  }
  ASSERT_EQ(oxelImageRGBToYUV(back.get(), &src), expected);
  if (expected != OXEL_RESULT_OK) return;

  const ReferenceYUV reference(back.get(), &src);
  if (gray && reference.adjust != 0) return;  // the model knows colour only
  const uint32_t neutral = 1u << (source->depth - 1);
  for (int p = OXEL_CHANNEL_Y; p <= OXEL_CHANNEL_V; ++p) {
    if (!oxelImagePlane(back.get(), p)) continue;
    for (uint32_t y = 0; y < oxelImagePlaneHeight(back.get(), p); ++y) {
      for (uint32_t x = 0; x < oxelImagePlaneWidth(back.get(), p); ++x) {
        uint32_t want;
        if (!gray) {
          want = reference.sample(p, x, y, source->width, source->height);
        } else if (p == OXEL_CHANNEL_Y) {
          const uint32_t value = static_cast<uint32_t>(
              reference.channel(x, y, reference.s.rgbOffsetBytesGray) * reference.s.rgbMaxChannelF +
              0.5f);
          want = std::min<uint32_t>(value, static_cast<uint32_t>(reference.s.yuvMaxChannel));
        } else {
          want = neutral;
        }
        ASSERT_EQ(sampleAt(back.get(), p, x, y), want) << "plane " << p << " at " << x << ", " << y;
      }
    }
  }
}

// One conversion of the window through the kernels oxelImageYUVToRGB uses,
// the generic path and the other kernel levels, which must agree; then back
// to YUV.
// conversions counts the supported cases.
void checkCase(const oxelImage* image, const RGBSide& side, const Settings& settings,
               uint32_t* conversions) {
  oxelImage view = *image;  // borrows the planes, carries this case's flag
  view.alphaPremultiplied = settings.imagePremultiplied;
  const auto setUp = [&](RGBBuffer* out) {
    out->rgb.chromaUpsampling = settings.upsampling;
    out->rgb.ignoreAlpha = settings.ignoreAlpha;
    out->rgb.alphaPremultiplied = settings.rgbPremultiplied;
    out->rgb.maxThreads = settings.maxThreads;
  };
  RGBBuffer fast(&view, side.format, side.depth, side.isFloat);
  RGBBuffer generic(&view, side.format, side.depth, side.isFloat);
  setUp(&fast);
  setUp(&generic);
  // The table oxelImageYUVToRGB uses.
  const Conversion converted = convertWith(&yuvToRGBKernels(), &view, &fast.rgb);
  const oxelResult result = converted.result;
  const uint32_t runs = converted.specialisedSlices;
  if (!supported(side)) {
    ASSERT_EQ(result, OXEL_RESULT_REFORMAT_FAILED);
    ASSERT_TRUE(fast.bytes == fast.initial);
    return;
  }
  ASSERT_EQ(result, OXEL_RESULT_OK);
  ++*conversions;
  const AlphaCase alpha = {view.alphaPlane != nullptr, settings.imagePremultiplied,
                           settings.rgbPremultiplied, settings.ignoreAlpha};
  const bool fastExpected = test::fastPathExpected(view.yuvFormat, view.depth, view.yuvRange,
                                                   view.matrixCoefficients, side, alpha);
  const uint32_t slices = oxelPlanYUVToRGBSlices(&view, &fast.rgb).threads;
  ASSERT_EQ(runs, fastExpected ? slices : 0u);
  ASSERT_EQ(convertGeneric(&view, &generic.rgb).result, OXEL_RESULT_OK);
  ASSERT_TRUE(fast.bytes == generic.bytes);
  // The other levels, where a specialised path converts.
  for (const YUVToRGBKernels* level : kernelLevels()) {
    if (runs == 0 || level == &yuvToRGBKernels()) continue;
    SCOPED_TRACE(kernelLevelName(level->level));
    RGBBuffer out(&view, side.format, side.depth, side.isFloat);
    setUp(&out);
    const Conversion c = convertWith(level, &view, &out.rgb);
    ASSERT_EQ(c.result, OXEL_RESULT_OK);
    ASSERT_EQ(c.specialisedSlices, runs);
    ASSERT_TRUE(out.bytes == generic.bytes);
  }
  ASSERT_TRUE(fast.paddingUntouched());
  checkBackToYUV(&view, fast.rgb, settings);
}

const RGBSide* rgbSides(size_t* count) {
  static std::vector<RGBSide> sides = [] {
    std::vector<RGBSide> v;
    for (int f = OXEL_RGB_FORMAT_RGB; f <= OXEL_RGB_FORMAT_AGRAY; ++f) {
      for (uint32_t d : {8u, 10u, 12u, 16u}) v.push_back({static_cast<oxelRGBFormat>(f), d, false});
      v.push_back({static_cast<oxelRGBFormat>(f), 16, true});
    }
    return v;
  }();
  *count = sides.size();
  return sides.data();
}

// Every layout and depth once per frame, the other settings taking turns:
// consecutive cases step the upsampling and the flags, so each layout meets
// every upsampling across its depths and each setting meets every layout.
void convertEveryWay(const oxelImage* image, uint32_t frame, uint32_t* conversions) {
  size_t sideCount;
  const RGBSide* sides = rgbSides(&sideCount);
  for (size_t k = 0; k < sideCount; ++k) {
    const uint32_t depthTurn = static_cast<uint32_t>(k % 5);
    const uint32_t formatTurn = static_cast<uint32_t>(k / 5);
    const uint32_t c = static_cast<uint32_t>(k) + 3 * frame;
    const Settings settings = {
        static_cast<oxelChromaUpsampling>((formatTurn + depthTurn + frame) % 5),
        static_cast<oxelChromaDownsampling>((formatTurn + 2 * depthTurn + frame) % 5),
        (c & 1) != 0,
        (c & 2) != 0,
        (c & 4) != 0,
        (c & 8) != 0 ? 4 : 1};
    SCOPED_TRACE(describe(sides[k], settings));
    checkCase(image, sides[k], settings, conversions);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Every combination, for the small files that can afford it.
void convertEveryCombination(const oxelImage* image, uint32_t* conversions) {
  size_t sideCount;
  const RGBSide* sides = rgbSides(&sideCount);
  uint32_t turn = 0;
  for (size_t k = 0; k < sideCount; ++k) {
    for (int up = OXEL_CHROMA_UPSAMPLING_AUTO; up <= OXEL_CHROMA_UPSAMPLING_BILINEAR; ++up) {
      for (uint32_t flags = 0; flags < 16; ++flags) {
        const Settings settings = {static_cast<oxelChromaUpsampling>(up),
                                   static_cast<oxelChromaDownsampling>(turn++ % 5),
                                   (flags & 1) != 0,
                                   (flags & 2) != 0,
                                   (flags & 4) != 0,
                                   (flags & 8) != 0 ? 4 : 1};
        SCOPED_TRACE(describe(sides[k], settings));
        checkCase(image, sides[k], settings, conversions);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Small files with alpha, an odd width and 4:2:0 among them, that take
// every combination.
bool everyCombination(const std::string& path) {
  for (const char* name : {"plum-blossom-small.profile2.10bpc.yuv422.alpha-limited.avif",
                           "star-8bpc-with-alpha.avifs"}) {
    const size_t length = strlen(name);
    if (path.size() >= length && path.compare(path.size() - length, length, name) == 0) return true;
  }
  return false;
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) { return test::corpusTestName(info.param); }

class ColorCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(ColorCorpus, FirstFramesThroughEveryPath) {
  const std::string& path = GetParam();
  const auto bytes = test::readFile(path);
  test::DecoderOwner owner;
  owner.decoder->strictFlags &= ~OXEL_STRICT_CLAP_VALID;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  const uint32_t frames = std::min(owner.decoder->imageCount, 2);
  const bool all = everyCombination(path);
  uint32_t conversions = 0;
  for (uint32_t frame = 0; frame < (all ? 1u : frames); ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    const ImagePtr image =
        window(owner.decoder->image, all ? kNarrowWindowWidth : kWindowWidth);
    ASSERT_NE(image.get(), nullptr);
    if (all) {
      convertEveryCombination(image.get(), &conversions);
    } else {
      convertEveryWay(image.get(), frame, &conversions);
    }
    if (HasFatalFailure()) return;
  }
  // Every supported layout and depth converted: all but RGB 565 beyond 8 bits.
  EXPECT_GE(conversions, 46u);
}

INSTANTIATE_TEST_SUITE_P(Files, ColorCorpus, ::testing::ValuesIn(test::corpusPictures()), testName);

}  // namespace
}  // namespace oxel
