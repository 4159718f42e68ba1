// dav1d and libaom must hand the decoder the same pictures: every frame of
// every corpus file, and coded features the corpus lacks (film grain,
// layers, grids), decoded once with each codec and compared sample by
// sample, together with everything that describes the samples.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "oxel/oxel.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/images.h"

namespace oxel {
namespace {

using test::ImagePtr;

// Enough to cover sequences past their first key frame; the rest of a
// sequence repeats the same coding tools.
constexpr int32_t kMaxFrames = 10;

// One decoded picture, its planes packed row by row (no padding).
struct Picture {
  uint32_t width, height, depth;
  oxelPixelFormat format;
  oxelRange range;
  oxelChromaSamplePosition chromaSamplePosition;
  uint16_t colorPrimaries, transferCharacteristics, matrixCoefficients;
  std::vector<uint8_t> planes[4];  // Y, U, V, A; empty when absent
  std::vector<uint8_t> gainMap;    // its Y plane, when decoded
};

std::vector<uint8_t> packedPlane(const oxelImage* image, int channel) {
  const uint8_t* plane = channel == OXEL_CHANNEL_A ? image->alphaPlane : image->yuvPlanes[channel];
  if (!plane) return {};
  const uint32_t rowBytes = channel == OXEL_CHANNEL_A ? image->alphaRowBytes : image->yuvRowBytes[channel];
  const size_t width = size_t{oxelImagePlaneWidth(image, channel)} * (image->depth > 8 ? 2 : 1);
  std::vector<uint8_t> packed;
  for (uint32_t y = 0; y < oxelImagePlaneHeight(image, channel); ++y)
    packed.insert(packed.end(), plane + size_t{y} * rowBytes, plane + size_t{y} * rowBytes + width);
  return packed;
}

Picture pictureOf(const oxelImage* image) {
  Picture p = {image->width, image->height, image->depth, image->yuvFormat, image->yuvRange,
               image->yuvChromaSamplePosition, image->colorPrimaries, image->transferCharacteristics,
               image->matrixCoefficients, {}, {}};
  for (int c = 0; c < 4; ++c) p.planes[c] = packedPlane(image, c);
  if (image->gainMap && image->gainMap->image) p.gainMap = packedPlane(image->gainMap->image, OXEL_CHANNEL_Y);
  return p;
}

// Applied to the decoder before parsing.
using Setup = std::function<void(oxelDecoder*)>;

// The first frames of a file as one codec decodes them, or a failure.
std::vector<Picture> decodeWith(const std::vector<uint8_t>& file, oxelCodecChoice choice, int32_t maxThreads,
                                const Setup& setup = nullptr) {
  test::DecoderOwner owner;
  oxelDecoder* decoder = owner.decoder;
  decoder->codecChoice = choice;
  decoder->maxThreads = maxThreads;
  decoder->strictFlags = OXEL_STRICT_DISABLED;
  decoder->imageContentToDecode = OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA | OXEL_IMAGE_CONTENT_GAIN_MAP;
  if (setup) setup(decoder);
  std::vector<Picture> pictures;
  EXPECT_EQ(oxelDecoderSetIOMemory(decoder, file.data(), file.size()), OXEL_RESULT_OK);
  const oxelResult parsed = oxelDecoderParse(decoder);
  EXPECT_EQ(parsed, OXEL_RESULT_OK) << decoder->diag.error;
  if (parsed != OXEL_RESULT_OK) return pictures;
  for (int32_t i = 0; i < std::min(decoder->imageCount, kMaxFrames); ++i) {
    const oxelResult result = oxelDecoderNextImage(decoder);
    EXPECT_EQ(result, OXEL_RESULT_OK) << "frame " << i << ": " << decoder->diag.error;
    if (result != OXEL_RESULT_OK) break;
    pictures.push_back(pictureOf(decoder->image));
  }
  return pictures;
}

void expectSamePictures(const std::vector<Picture>& expected, const std::vector<Picture>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  static const char* const kPlaneNames[] = {"Y", "U", "V", "A"};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Picture& e = expected[i];
    const Picture& a = actual[i];
    EXPECT_EQ(a.width, e.width);
    EXPECT_EQ(a.height, e.height);
    EXPECT_EQ(a.depth, e.depth);
    EXPECT_EQ(a.format, e.format);
    EXPECT_EQ(a.range, e.range);
    EXPECT_EQ(a.chromaSamplePosition, e.chromaSamplePosition);
    EXPECT_EQ(a.colorPrimaries, e.colorPrimaries);
    EXPECT_EQ(a.transferCharacteristics, e.transferCharacteristics);
    EXPECT_EQ(a.matrixCoefficients, e.matrixCoefficients);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(a.planes[c].size(), e.planes[c].size()) << kPlaneNames[c];
      // One verdict per plane: a report of every differing sample helps nobody.
      EXPECT_TRUE(a.planes[c] == e.planes[c]) << "plane " << kPlaneNames[c] << " differs";
    }
    EXPECT_TRUE(a.gainMap == e.gainMap) << "gain map differs";
  }
}

// libaom on one thread is the reference; dav1d must match it on one thread
// and on several.
void expectCodecsAgree(const std::vector<uint8_t>& file, const Setup& setup = nullptr,
                       size_t expectedFrames = 0) {
  const std::vector<Picture> reference = decodeWith(file, OXEL_CODEC_CHOICE_AOM, 1, setup);
  ASSERT_FALSE(reference.empty());
  if (expectedFrames) {
    EXPECT_EQ(reference.size(), expectedFrames);
  }
  for (int32_t threads : {1, 8}) {
    SCOPED_TRACE("dav1d on " + std::to_string(threads) + " thread(s)");
    expectSamePictures(reference, decodeWith(file, OXEL_CODEC_CHOICE_DAV1D, threads, setup));
  }
}

class CodecIdentity : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!kCodecHasDav1d) GTEST_SKIP() << "built without dav1d";
  }
};

TEST_P(CodecIdentity, Dav1dDecodesAsLibaomDoes) { expectCodecsAgree(test::readFile(GetParam())); }

std::string testName(const ::testing::TestParamInfo<std::string>& info) { return test::corpusTestName(info.param); }

INSTANTIATE_TEST_SUITE_P(Corpus, CodecIdentity, ::testing::ValuesIn(test::corpusPictures()), testName);

// --- Coded features the corpus lacks, made by our encoder -------------------

class CodecIdentityEncoded : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCodecHasDav1d) GTEST_SKIP() << "built without dav1d";
  }
};

struct Encoded {
  std::vector<uint8_t> file;
  std::string error;
};

// Encodes `images` (one frame, or one layer each with layers > 0) with the
// given libaom options.
Encoded encode(const std::vector<const oxelImage*>& images, uint32_t extraLayers,
               const std::vector<std::pair<const char*, const char*>>& options) {
  test::EncoderOwner encoder;
  encoder->speed = 9;
  encoder->extraLayerCount = extraLayers;
  for (const auto& option : options) {
    if (oxelEncoderSetCodecSpecificOption(encoder.encoder, option.first, option.second) != OXEL_RESULT_OK)
      return {{}, encoder->diag.error};
  }
  for (size_t i = 0; i < images.size(); ++i) {
    encoder->quality = extraLayers ? static_cast<int32_t>(20 + 60 * i / extraLayers) : 60;
    const uint32_t flags = extraLayers ? OXEL_ADD_IMAGE_FLAG_NONE : OXEL_ADD_IMAGE_FLAG_SINGLE;
    if (oxelEncoderAddImage(encoder.encoder, images[i], 1, flags) != OXEL_RESULT_OK) return {{}, encoder->diag.error};
  }
  test::OutputOwner output;
  if (oxelEncoderFinish(encoder.encoder, &output.data) != OXEL_RESULT_OK) return {{}, encoder->diag.error};
  return {output.bytes(), ""};
}

// libaom's film grain test vectors add synthesised grain that both decoders
// must draw alike (it is part of the decoding process, with its own random
// generator), at every depth and layout.
TEST_F(CodecIdentityEncoded, FilmGrainIsAppliedAlike) {
  const struct {
    uint32_t depth;
    oxelPixelFormat format;
    const char* testVector;
  } cases[] = {
      {8, OXEL_PIXEL_FORMAT_YUV420, "1"},  {10, OXEL_PIXEL_FORMAT_YUV420, "2"},
      {12, OXEL_PIXEL_FORMAT_YUV444, "3"}, {8, OXEL_PIXEL_FORMAT_YUV422, "10"},
      {10, OXEL_PIXEL_FORMAT_YUV400, "16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + "-bit " + oxelPixelFormatToString(c.format) + ", test vector " +
                 c.testVector);
    ImagePtr image(test::makeTestImage(96, 64, c.depth, c.format, true));
    const Encoded grain = encode({image.get()}, 0, {{"film-grain-test", c.testVector}});
    ASSERT_TRUE(grain.error.empty()) << grain.error;
    const Encoded plain = encode({image.get()}, 0, {});
    ASSERT_TRUE(plain.error.empty()) << plain.error;
    // The grain shows: the same picture coded without it decodes otherwise.
    const std::vector<Picture> withGrain = decodeWith(grain.file, OXEL_CODEC_CHOICE_AOM, 1);
    const std::vector<Picture> without = decodeWith(plain.file, OXEL_CODEC_CHOICE_AOM, 1);
    ASSERT_EQ(withGrain.size(), 1u);
    ASSERT_EQ(without.size(), 1u);
    EXPECT_FALSE(withGrain[0].planes[OXEL_CHANNEL_Y] == without[0].planes[OXEL_CHANNEL_Y]);
    expectCodecsAgree(grain.file);
  }
}

// A layered image: every layer in turn (progressive), or the item whole,
// where only the last layer is shown.
TEST_F(CodecIdentityEncoded, LayeredImagesDecodeAlike) {
  ImagePtr image(test::makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, true));
  for (uint32_t extraLayers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(extraLayers + 1) + " layers");
    const std::vector<const oxelImage*> layers(extraLayers + 1, image.get());
    const Encoded layered = encode(layers, extraLayers, {});
    ASSERT_TRUE(layered.error.empty()) << layered.error;
    {
      SCOPED_TRACE("every layer");
      expectCodecsAgree(layered.file, [](oxelDecoder* d) { d->allowProgressive = 1; }, extraLayers + 1);
    }
    {
      SCOPED_TRACE("whole item");
      expectCodecsAgree(layered.file, nullptr, 1);
    }
    {
      // Layer sizes that do not fit the item: each sample is then the whole
      // item, whose later layers the codec hands out on later calls.
      SCOPED_TRACE("layer sizes that do not fit");
      std::vector<uint8_t> misfit = layered.file;
      const test::BoxView a1lx = test::findBox(misfit, "meta/iprp/ipco/a1lx");
      ASSERT_TRUE(a1lx.found);
      ASSERT_EQ(misfit[a1lx.payloadOffset], 0u) << "16-bit sizes";
      for (uint32_t i = 0; i < extraLayers; ++i) {
        misfit[a1lx.payloadOffset + 1 + 2 * i] = 0xFF;
        misfit[a1lx.payloadOffset + 2 + 2 * i] = 0xFF;
      }
      expectCodecsAgree(misfit, [](oxelDecoder* d) { d->allowProgressive = 1; });
    }
  }
}

TEST_F(CodecIdentityEncoded, GridCellsDecodeAlike) {
  const struct {
    uint32_t columns, rows, cellWidth, cellHeight, depth;
    oxelPixelFormat format;
  } cases[] = {
      {2, 2, 64, 64, 8, OXEL_PIXEL_FORMAT_YUV420},
      {3, 1, 64, 64, 10, OXEL_PIXEL_FORMAT_YUV444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    std::deque<ImagePtr> cells;  // never moved
    std::vector<const oxelImage*> pointers;
    for (uint32_t i = 0; i < c.columns * c.rows; ++i) {
      cells.emplace_back(test::makeTestImage(c.cellWidth, c.cellHeight, c.depth, c.format, true, i + 1));
      pointers.push_back(cells.back().get());
    }
    test::EncoderOwner encoder;
    encoder->speed = 9;
    ASSERT_EQ(oxelEncoderAddImageGrid(encoder.encoder, c.columns, c.rows, pointers.data(), OXEL_ADD_IMAGE_FLAG_SINGLE),
              OXEL_RESULT_OK)
        << encoder->diag.error;
    test::OutputOwner output;
    ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
    expectCodecsAgree(output.bytes(), nullptr, 1);
  }
}

}  // namespace
}  // namespace oxel
