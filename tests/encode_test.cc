#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <aom/aom_codec.h>

#include "encode/encoder_data.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/images.h"

namespace oxel {
namespace {

using test::decodeFile;
using test::EncoderOwner;
using test::ImagePtr;
using test::makeTestImage;
using test::OutputOwner;

std::vector<uint8_t> encodeStill(const oxelImage* image, int quality, int speed = 9) {
  EncoderOwner encoder;
  encoder->quality = quality;
  encoder->speed = speed;
  OutputOwner output;
  const oxelResult result = oxelEncoderWrite(encoder.encoder, image, &output.data);
  EXPECT_EQ(result, OXEL_RESULT_OK) << oxelResultToString(result) << " " << encoder->diag.error;
  return output.bytes();
}

// --- Settings -------------------------------------------------------------

TEST(EncoderSettings, CreateSetsTheDefaults) {
  EncoderOwner encoder;
  ASSERT_NE(encoder.encoder, nullptr);
  EXPECT_EQ(encoder->codecChoice, OXEL_CODEC_CHOICE_AUTO);
  EXPECT_EQ(encoder->maxThreads, 1);
  EXPECT_EQ(encoder->speed, OXEL_SPEED_DEFAULT);
  EXPECT_EQ(encoder->timescale, 1u);
  EXPECT_EQ(encoder->repetitionCount, OXEL_REPETITION_COUNT_INFINITE);
  EXPECT_EQ(encoder->quality, OXEL_QUALITY_DEFAULT);
  EXPECT_EQ(encoder->qualityAlpha, OXEL_QUALITY_DEFAULT);
  EXPECT_EQ(encoder->qualityGainMap, OXEL_QUALITY_DEFAULT);
  EXPECT_EQ(encoder->minQuantizer, 0);
  EXPECT_EQ(encoder->maxQuantizer, 63);
  EXPECT_EQ(encoder->maxQuantizerAlpha, 63);
  EXPECT_EQ(encoder->scalingMode.horizontal.n, 1);
  EXPECT_EQ(encoder->scalingMode.vertical.d, 1);
  EXPECT_EQ(oxelEncoderGetGainMapSizeBytes(encoder.encoder), 0u);
}

TEST(EncoderSettings, QualityMapsToQuantizer) {
  const struct {
    int32_t quality;
    int32_t quantizer;
  } cases[] = {{100, 0}, {101, 0}, {1000, 0}, {90, 6}, {75, 16}, {60, 25}, {50, 32}, {0, 63}, {-5, 63}};
  for (const auto& c : cases) EXPECT_EQ(oxelQualityToQuantizer(c.quality), c.quantizer) << c.quality;
}

TEST(EncoderSettings, AutomaticTilingFollowsTheImageShape) {
  const struct {
    uint32_t width, height;
    int32_t rows, cols;
  } cases[] = {{4000, 3000, 1, 2}, {1920, 1080, 1, 2}, {512, 512, 0, 0}, {64, 64, 0, 0},
               {1080, 1920, 2, 1}, {8000, 500, 0, 3}, {500, 8000, 3, 0}, {100000, 100000, 1, 2}};
  for (const auto& c : cases) {
    int32_t rows = -1, cols = -1;
    oxelSetTileConfiguration(8, c.width, c.height, &rows, &cols);
    EXPECT_EQ(rows, c.rows) << c.width << "x" << c.height;
    EXPECT_EQ(cols, c.cols) << c.width << "x" << c.height;
  }
  int32_t rows = -1, cols = -1;
  oxelSetTileConfiguration(1, 4000, 3000, &rows, &cols);
  EXPECT_EQ(rows + cols, 0) << "a budget below 2 leaves one tile";
}

// What a fresh encoder resolves to: the bounds' average 31 for every
// category, one thread, the codec's own speed and key frame distance.
oxelEncodeSettings createdSettings() {
  oxelEncodeSettings s;
  memset(&s, 0, sizeof(s));
  s.codecChoice = OXEL_CODEC_CHOICE_AUTO;
  s.threads = 1;
  s.speed = OXEL_SPEED_DEFAULT;
  s.maxQuantizer = 63;
  s.maxQuantizerAlpha = 63;
  for (int32_t& q : s.quantizer) q = 31;
  s.scalingMode = {{1, 1}, {1, 1}};
  return s;
}

void expectSameSettings(const oxelEncodeSettings& actual, const oxelEncodeSettings& expected) {
  EXPECT_EQ(actual.codecChoice, expected.codecChoice);
  EXPECT_EQ(actual.threads, expected.threads);
  EXPECT_EQ(actual.speed, expected.speed);
  EXPECT_EQ(actual.keyframeInterval, expected.keyframeInterval);
  EXPECT_EQ(actual.extraLayerCount, expected.extraLayerCount);
  EXPECT_EQ(actual.minQuantizer, expected.minQuantizer);
  EXPECT_EQ(actual.maxQuantizer, expected.maxQuantizer);
  EXPECT_EQ(actual.minQuantizerAlpha, expected.minQuantizerAlpha);
  EXPECT_EQ(actual.maxQuantizerAlpha, expected.maxQuantizerAlpha);
  EXPECT_EQ(actual.quantizer[OXEL_ITEM_CATEGORY_COLOR], expected.quantizer[OXEL_ITEM_CATEGORY_COLOR]);
  EXPECT_EQ(actual.quantizer[OXEL_ITEM_CATEGORY_ALPHA], expected.quantizer[OXEL_ITEM_CATEGORY_ALPHA]);
  EXPECT_EQ(actual.quantizer[OXEL_ITEM_CATEGORY_GAIN_MAP], expected.quantizer[OXEL_ITEM_CATEGORY_GAIN_MAP]);
  EXPECT_EQ(actual.tileRowsLog2, expected.tileRowsLog2);
  EXPECT_EQ(actual.tileColsLog2, expected.tileColsLog2);
  EXPECT_EQ(memcmp(&actual.scalingMode, &expected.scalingMode, sizeof(oxelScalingMode)), 0);
  EXPECT_EQ(actual.changes, expected.changes);
}

// Clamps keep the documented defaults; the average of the bounds is taken
// before they are clamped; a quality, where set, beats the bounds.
TEST(EncoderSettings, ResolveClampsAndDerives) {
  using Setup = std::function<void(oxelEncoder*)>;
  using Expect = std::function<void(oxelEncodeSettings*)>;
  const struct {
    const char* name;
    Setup setup;
    Expect expect;
    uint32_t width = 64, height = 64;
  } cases[] = {
      {"as created", [](oxelEncoder*) {}, [](oxelEncodeSettings*) {}},
      {"speed above 9", [](oxelEncoder* e) { e->speed = 12; }, [](oxelEncodeSettings* s) { s->speed = 9; }},
      {"speed below the default", [](oxelEncoder* e) { e->speed = -2; }, [](oxelEncodeSettings* s) { s->speed = 0; }},
      {"no threads", [](oxelEncoder* e) { e->maxThreads = 0; }, [](oxelEncodeSettings* s) { s->threads = 1; }},
      {"too many threads", [](oxelEncoder* e) { e->maxThreads = 65; }, [](oxelEncodeSettings* s) { s->threads = 64; }},
      {"negative key frame interval", [](oxelEncoder* e) { e->keyframeInterval = -3; },
       [](oxelEncodeSettings* s) { s->keyframeInterval = 0; }},
      {"layers and codec", [](oxelEncoder* e) { e->extraLayerCount = 3; e->codecChoice = OXEL_CODEC_CHOICE_AOM; },
       [](oxelEncodeSettings* s) { s->extraLayerCount = 3; s->codecChoice = OXEL_CODEC_CHOICE_AOM; }},
      {"negative lower bound", [](oxelEncoder* e) { e->minQuantizer = -5; },
       [](oxelEncodeSettings* s) { for (int32_t& q : s->quantizer) q = 29; }},
      {"upper bound past 63", [](oxelEncoder* e) { e->maxQuantizer = 70; },
       [](oxelEncodeSettings* s) { for (int32_t& q : s->quantizer) q = 35; }},
      {"alpha bounds of their own",
       [](oxelEncoder* e) {
         e->minQuantizerAlpha = 10;
         e->maxQuantizerAlpha = 41;
       },
       [](oxelEncodeSettings* s) {
         s->minQuantizerAlpha = 10;
         s->maxQuantizerAlpha = 41;
         s->quantizer[OXEL_ITEM_CATEGORY_ALPHA] = 25;
       }},
      {"alpha upper bound moved by one", [](oxelEncoder* e) { e->maxQuantizerAlpha = 61; },
       [](oxelEncodeSettings* s) {
         s->maxQuantizerAlpha = 61;
         s->quantizer[OXEL_ITEM_CATEGORY_ALPHA] = 30;
       }},
      {"colour bounds, alpha follows",
       [](oxelEncoder* e) {
         e->minQuantizer = 10;
         e->maxQuantizer = 41;
       },
       [](oxelEncodeSettings* s) {
         s->minQuantizer = 10;
         s->maxQuantizer = 41;
         for (int32_t& q : s->quantizer) q = 25;
       }},
      {"quality", [](oxelEncoder* e) { e->quality = 60; },
       [](oxelEncodeSettings* s) { for (int32_t& q : s->quantizer) q = 25; }},
      {"quality past 100", [](oxelEncoder* e) { e->quality = 101; },
       [](oxelEncodeSettings* s) { for (int32_t& q : s->quantizer) q = 0; }},
      {"negative quality other than the default", [](oxelEncoder* e) { e->quality = -5; },
       [](oxelEncodeSettings* s) { for (int32_t& q : s->quantizer) q = 63; }},
      {"alpha quality beats the alpha bounds",
       [](oxelEncoder* e) {
         e->qualityAlpha = 90;
         e->minQuantizerAlpha = 10;
       },
       [](oxelEncodeSettings* s) {
         s->minQuantizerAlpha = 10;
         s->quantizer[OXEL_ITEM_CATEGORY_ALPHA] = 6;
       }},
      {"gain map quality", [](oxelEncoder* e) { e->qualityGainMap = 0; },
       [](oxelEncodeSettings* s) { s->quantizer[OXEL_ITEM_CATEGORY_GAIN_MAP] = 63; }},
      {"tiling out of range",
       [](oxelEncoder* e) {
         e->tileRowsLog2 = 7;
         e->tileColsLog2 = -1;
       },
       [](oxelEncodeSettings* s) { s->tileRowsLog2 = 6; }},
      {"automatic tiling beats the set one",
       [](oxelEncoder* e) {
         e->autoTiling = 1;
         e->tileRowsLog2 = 5;
       },
       [](oxelEncodeSettings* s) {
         s->tileRowsLog2 = 1;
         s->tileColsLog2 = 2;
       },
       1920, 1080},
      {"scaling as set, not reduced", [](oxelEncoder* e) { e->scalingMode = {{2, 4}, {3, 5}}; },
       [](oxelEncodeSettings* s) { s->scalingMode = {{2, 4}, {3, 5}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOwner encoder;
    c.setup(encoder.encoder);
    oxelEncodeSettings expected = createdSettings();
    c.expect(&expected);
    expectSameSettings(oxelEncoderResolveSettings(encoder.encoder, c.width, c.height), expected);
  }
}

// After one frame: each setting that may change reports its bit, or the
// bits of the values derived from it. Values are compared as set, so a
// change that clamps to the same value still counts.
TEST(EncoderSettings, ChangesBetweenFramesReachTheCodecAsBits) {
  const struct {
    const char* name;
    std::function<void(oxelEncoder*)> change;
    oxelEncoderChanges expected;
  } cases[] = {
      {"nothing", [](oxelEncoder*) {}, 0},
      {"quality", [](oxelEncoder* e) { e->quality = 30; },
       OXEL_ENCODER_CHANGE_QUANTIZER | OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA},
      {"alpha quality", [](oxelEncoder* e) { e->qualityAlpha = 50; }, OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA},
      {"gain map quality", [](oxelEncoder* e) { e->qualityGainMap = 10; }, 0},
      {"lower bound", [](oxelEncoder* e) { e->minQuantizer = 5; },
       OXEL_ENCODER_CHANGE_MIN_QUANTIZER | OXEL_ENCODER_CHANGE_QUANTIZER | OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA},
      {"lower bound clamped to the same", [](oxelEncoder* e) { e->minQuantizer = -1; },
       OXEL_ENCODER_CHANGE_MIN_QUANTIZER},
      {"upper bound", [](oxelEncoder* e) { e->maxQuantizer = 62; }, OXEL_ENCODER_CHANGE_MAX_QUANTIZER},
      {"alpha lower bound", [](oxelEncoder* e) { e->minQuantizerAlpha = 1; },
       OXEL_ENCODER_CHANGE_MIN_QUANTIZER_ALPHA | OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA},
      {"alpha upper bound", [](oxelEncoder* e) { e->maxQuantizerAlpha = 41; },
       OXEL_ENCODER_CHANGE_MAX_QUANTIZER_ALPHA | OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA},
      {"tile rows", [](oxelEncoder* e) { e->tileRowsLog2 = 9; }, OXEL_ENCODER_CHANGE_TILE_ROWS_LOG2},
      {"tile columns", [](oxelEncoder* e) { e->tileColsLog2 = 1; }, OXEL_ENCODER_CHANGE_TILE_COLS_LOG2},
      {"automatic tiling of a small picture", [](oxelEncoder* e) { e->autoTiling = 1; }, 0},
      {"scaling", [](oxelEncoder* e) { e->scalingMode.horizontal = {1, 2}; }, OXEL_ENCODER_CHANGE_SCALING_MODE},
      {"scaling by an equal fraction", [](oxelEncoder* e) { e->scalingMode.vertical = {2, 2}; },
       OXEL_ENCODER_CHANGE_SCALING_MODE},
      {"codec-specific option",
       [](oxelEncoder* e) { ASSERT_EQ(oxelEncoderSetCodecSpecificOption(e, "sharpness", "1"), OXEL_RESULT_OK); },
       OXEL_ENCODER_CHANGE_CODEC_SPECIFIC},
  };
  ImagePtr frame(makeTestImage(16, 16, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOwner encoder;
    encoder->speed = 9;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
    c.change(encoder.encoder);
    oxelEncodeSettings settings = oxelEncoderResolveSettings(encoder.encoder, 16, 16);
    ASSERT_EQ(oxelEncoderDetectChanges(encoder.encoder, &settings), OXEL_RESULT_OK) << encoder->diag.error;
    EXPECT_EQ(settings.changes, c.expected);
  }
}

// Values are compared as set: 10 and 0 resolve like 9 and 1, but are
// changes all the same. A refused frame leaves the encoder as it was.
TEST(EncoderSettings, FixedSettingsCannotChangeAfterTheFirstImage) {
  const struct {
    const char* name;
    std::function<void(oxelEncoder*)> change;
  } cases[] = {
      {"codecChoice", [](oxelEncoder* e) { e->codecChoice = OXEL_CODEC_CHOICE_AOM; }},
      {"maxThreads", [](oxelEncoder* e) { e->maxThreads = 0; }},
      {"speed", [](oxelEncoder* e) { e->speed = 10; }},
      {"keyframeInterval", [](oxelEncoder* e) { e->keyframeInterval = -1; }},
      {"timescale", [](oxelEncoder* e) { e->timescale = 30; }},
      {"repetitionCount", [](oxelEncoder* e) { e->repetitionCount = 0; }},
      {"extraLayerCount", [](oxelEncoder* e) { e->extraLayerCount = 1; }},
  };
  ImagePtr frame(makeTestImage(16, 16, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOwner encoder;
    encoder->speed = 9;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
    const oxelEncoder before = *encoder.encoder;
    c.change(encoder.encoder);
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), 1, 0), OXEL_RESULT_CANNOT_CHANGE_SETTING);
    EXPECT_EQ(std::string(encoder->diag.error), std::string(c.name) + " cannot change after the first image");
    *encoder.encoder = before;
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
  }
}

// --- Round trips ----------------------------------------------------------

struct LosslessCase {
  uint32_t depth;
  bool alpha;
};

class EncodeLossless : public ::testing::TestWithParam<LosslessCase> {};

// Identity matrix, 4:4:4 and quantizer 0 reproduce every sample.
TEST_P(EncodeLossless, RoundTripIsBitExact) {
  const LosslessCase c = GetParam();
  ImagePtr image(makeTestImage(67, 45, c.depth, OXEL_PIXEL_FORMAT_YUV444, c.alpha, c.depth));
  ASSERT_NE(image.get(), nullptr);
  image->matrixCoefficients = 0;
  const std::vector<uint8_t> file = encodeStill(image.get(), 100);
  ASSERT_FALSE(file.empty());
  ImagePtr back(decodeFile(file));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_TRUE(test::samePlanes(image.get(), back.get()));
  EXPECT_EQ(back->matrixCoefficients, 0);
  EXPECT_EQ(back->yuvRange, OXEL_RANGE_FULL);
  test::HeifExpectation expected;
  expected.width = 67;
  expected.height = 45;
  expected.alpha = c.alpha;
  expected.deep = c.depth > 8;
  test::expectHeifAgrees(file, expected);
}

INSTANTIATE_TEST_SUITE_P(Depths, EncodeLossless,
                         ::testing::Values(LosslessCase{8, false}, LosslessCase{8, true}, LosslessCase{10, true},
                                           LosslessCase{12, false}, LosslessCase{12, true}),
                         [](const ::testing::TestParamInfo<LosslessCase>& p) {
                           return std::to_string(p.param.depth) + (p.param.alpha ? "BitAlpha" : "Bit");
                         });

struct LossyCase {
  int quality;
  double minLumaPsnr;
};

class EncodeLossy : public ::testing::TestWithParam<LossyCase> {};

// A real photograph at speed 6: the floors are what the encoder reaches
// (38.9, 46.3 and 52.1 dB on luma), less half a decibel.
TEST_P(EncodeLossy, QualityReachesItsPSNR) {
  const LossyCase c = GetParam();
  ImagePtr source(oxelImageCreateEmpty());
  {
    test::DecoderOwner decoder;
    const std::vector<uint8_t> file = test::readFile(test::corpusPath("link-u/fox.profile0.8bpc.yuv420.avif"));
    ASSERT_EQ(oxelDecoderReadMemory(decoder.decoder, source.get(), file.data(), file.size()), OXEL_RESULT_OK);
  }
  const std::vector<uint8_t> file = encodeStill(source.get(), c.quality, 6);
  ASSERT_FALSE(file.empty());
  ImagePtr back(decodeFile(file));
  ASSERT_NE(back.get(), nullptr);
  const double psnrY = test::planePsnr(source.get(), back.get(), OXEL_CHANNEL_Y);
  RecordProperty("psnrY", std::to_string(psnrY));
  RecordProperty("bytes", std::to_string(file.size()));
  EXPECT_GE(psnrY, c.minLumaPsnr) << "quality " << c.quality << ", " << file.size() << " bytes";
  EXPECT_GE(test::planePsnr(source.get(), back.get(), OXEL_CHANNEL_U), c.minLumaPsnr);
  test::HeifExpectation expected;
  expected.width = source->width;
  expected.height = source->height;
  // The two decoders upsample 4:2:0 chroma differently: 47.4 to 49.0 dB.
  expected.minRgbPsnr = 46.5;
  test::expectHeifAgrees(file, expected);
}

INSTANTIATE_TEST_SUITE_P(Qualities, EncodeLossy,
                         ::testing::Values(LossyCase{50, 38.4}, LossyCase{80, 45.8}, LossyCase{95, 51.6}),
                         [](const ::testing::TestParamInfo<LossyCase>& p) {
                           return "Quality" + std::to_string(p.param.quality);
                         });


// A big-endian Exif block whose IFD0 holds only an orientation entry.
std::vector<uint8_t> exifWithOrientation(uint16_t orientation) {
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
          0, static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
}

// Everything the writer stores as a property or metadata item comes back.
TEST(EncodeStill, PropertiesAndMetadataRoundTrip) {
  ImagePtr image(makeTestImage(64, 48, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  ASSERT_NE(image.get(), nullptr);
  image->yuvRange = OXEL_RANGE_LIMITED;
  image->colorPrimaries = 9;
  image->transferCharacteristics = 16;
  image->matrixCoefficients = 9;
  // A real profile, as PNG writers check the ones they embed.
  std::vector<uint8_t> icc;
  {
    test::DecoderOwner decoder;
    ImagePtr profiled(oxelImageCreateEmpty());
    const std::vector<uint8_t> file = test::readFile(test::corpusPath("link-u/red-at-12-oclock-with-color-profile-8bpc.avif"));
    ASSERT_EQ(oxelDecoderReadMemory(decoder.decoder, profiled.get(), file.data(), file.size()), OXEL_RESULT_OK);
    ASSERT_GT(profiled->icc.size, 0u);
    icc.assign(profiled->icc.data, profiled->icc.data + profiled->icc.size);
  }
  ASSERT_EQ(oxelImageSetProfileICC(image.get(), icc.data(), icc.size()), OXEL_RESULT_OK);
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
  ASSERT_EQ(oxelImageSetMetadataXMP(image.get(), reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()),
            OXEL_RESULT_OK);
  const std::vector<uint8_t> exif = exifWithOrientation(6);
  ASSERT_EQ(oxelImageSetMetadataExif(image.get(), exif.data(), exif.size()), OXEL_RESULT_OK);
  image->clli = {1000, 400};
  image->transformFlags |= OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_CLAP;
  image->pasp = {4, 3};
  // A centred 32 x 24 crop.
  image->clap = {32, 1, 24, 1, 0, 1, 0, 1};
  const uint8_t opaqueType[4] = {'x', 't', 's', 't'};
  const uint8_t opaquePayload[3] = {1, 2, 3};
  ASSERT_EQ(oxelImageAddOpaqueProperty(image.get(), opaqueType, opaquePayload, 3), OXEL_RESULT_OK);

  const std::vector<uint8_t> file = encodeStill(image.get(), 80);
  ASSERT_FALSE(file.empty());
  ImagePtr back(decodeFile(file));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(back->icc.data, back->icc.data + back->icc.size), icc);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->xmp.data), back->xmp.size), xmp);
  EXPECT_EQ(std::vector<uint8_t>(back->exif.data, back->exif.data + back->exif.size), exif);
  EXPECT_EQ(back->colorPrimaries, 9);
  EXPECT_EQ(back->transferCharacteristics, 16);
  EXPECT_EQ(back->matrixCoefficients, 9);
  EXPECT_EQ(back->yuvRange, OXEL_RANGE_LIMITED);
  EXPECT_EQ(back->clli.maxCLL, 1000);
  EXPECT_EQ(back->clli.maxPALL, 400);
  EXPECT_EQ(back->transformFlags, image->transformFlags);
  EXPECT_EQ(back->pasp.hSpacing, 4u);
  EXPECT_EQ(back->pasp.vSpacing, 3u);
  EXPECT_EQ(memcmp(&back->clap, &image->clap, sizeof(image->clap)), 0);
  // Orientation 6 (rotate 90 degrees clockwise) is irot 3 without mirror.
  EXPECT_EQ(back->irot.angle, image->irot.angle);
  EXPECT_EQ(back->irot.angle, 3);
  EXPECT_EQ(back->imir.axis, image->imir.axis);
  ASSERT_EQ(back->numProperties, 1u);
  EXPECT_EQ(memcmp(back->properties[0].boxtype, opaqueType, 4), 0);
  EXPECT_EQ(back->properties[0].boxPayload.size, 3u);

  test::HeifExpectation expected;
  expected.width = 24;  // cropped to 32 x 24, then turned a quarter
  expected.height = 32;
  expected.minRgbPsnr = 46.5;
  // libpng refuses to embed this profile in heif-convert's PNG (its
  // illuminant is not D50), so the independent check stops at the structure.
  expected.pixels = false;
  expected.profile = true;
  test::expectHeifAgrees(file, expected);
}

TEST(EncodeStill, MirrorComesBack) {
  for (uint8_t axis = 0; axis < 2; ++axis) {
    // heif-convert mirrors 8-bit pictures only.
    ImagePtr image(makeTestImage(40, 30, 8, OXEL_PIXEL_FORMAT_YUV444, false));
    image->transformFlags = OXEL_TRANSFORM_IMIR;
    image->imir.axis = axis;
    const std::vector<uint8_t> file = encodeStill(image.get(), 90);
    ImagePtr back(decodeFile(file));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(back->transformFlags, OXEL_TRANSFORM_IMIR);
    EXPECT_EQ(back->imir.axis, axis);
    test::HeifExpectation expected;
    expected.width = 40;
    expected.height = 30;
    test::expectHeifAgrees(file, expected);
  }
}

struct LayoutCase {
  oxelPixelFormat format;
  uint32_t depth;
  double minRgbPsnr;  // against heif-convert's rendering
};

// Every chroma layout and depth the encoder takes reads back the same in
// the independent decoder. 4:2:0 and 4:2:2 differ by the two decoders'
// chroma upsampling (measured 43.4 dB for 4:2:0 and 46.6 to 47.4 dB for
// 4:2:2 on this synthetic content).
TEST(EncodeStill, EveryLayoutReadsBackInTheIndependentDecoder) {
  const LayoutCase cases[] = {
      {OXEL_PIXEL_FORMAT_YUV444, 8, 50.0},  {OXEL_PIXEL_FORMAT_YUV422, 8, 46.0},
      {OXEL_PIXEL_FORMAT_YUV420, 8, 42.8},  {OXEL_PIXEL_FORMAT_YUV400, 8, 50.0},
      {OXEL_PIXEL_FORMAT_YUV422, 10, 46.0}, {OXEL_PIXEL_FORMAT_YUV400, 12, 50.0},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::string(oxelPixelFormatToString(c.format)) + " " + std::to_string(c.depth) + "-bit");
    ImagePtr image(makeTestImage(90, 60, c.depth, c.format, false));
    const std::vector<uint8_t> file = encodeStill(image.get(), 90);
    ImagePtr back(decodeFile(file));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(back->yuvFormat, c.format);
    EXPECT_EQ(back->depth, c.depth);
    test::HeifExpectation expected;
    expected.width = 90;
    expected.height = 60;
    expected.deep = c.depth > 8;
    expected.minRgbPsnr = c.minRgbPsnr;
    test::expectHeifAgrees(file, expected);
  }
}

struct GridCase {
  uint32_t cols, rows;
  uint32_t cellW, cellH;  // of every cell but the last column / row
  uint32_t lastW, lastH;
  oxelPixelFormat format;
  bool alpha;
};

class EncodeGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(EncodeGrid, CanvasIsAssembledFromTheCells) {
  const GridCase c = GetParam();
  // The cells are cut from one picture, as an application would tile it:
  // the two decoders upsample chroma across cell edges differently, which
  // only shows where the content jumps.
  const uint32_t width = c.cellW * (c.cols - 1) + c.lastW;
  const uint32_t height = c.cellH * (c.rows - 1) + c.lastH;
  ImagePtr whole(makeTestImage(width, height, 8, c.format, c.alpha));
  ASSERT_NE(whole.get(), nullptr);
  const test::GridCells grid = test::cutGridCells(whole.get(), c.cols, c.rows, c.cellW, c.cellH, c.lastW, c.lastH);
  ASSERT_FALSE(HasFailure());
  const std::vector<const oxelImage*>& cellPointers = grid.pointers;
  EncoderOwner encoder;
  encoder->quality = 100;
  encoder->speed = 9;
  OutputOwner output;
  ASSERT_EQ(oxelEncoderAddImageGrid(encoder.encoder, c.cols, c.rows, cellPointers.data(), OXEL_ADD_IMAGE_FLAG_NONE),
            OXEL_RESULT_OK)
      << encoder->diag.error;
  ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  const std::vector<uint8_t> file = output.bytes();
  ImagePtr back(decodeFile(file));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(back->width, width);
  EXPECT_EQ(back->height, height);
  EXPECT_EQ(back->alphaPlane != nullptr, c.alpha);
  // Quality 100 keeps luma exact, so every cell must land at its place on
  // the canvas.
  {
    for (uint32_t i = 0; i < cellPointers.size(); ++i) {
      const uint32_t x0 = (i % c.cols) * c.cellW;
      const uint32_t y0 = (i / c.cols) * c.cellH;
      const oxelImage* cell = cellPointers[i];
      for (uint32_t y = 0; y < cell->height; y += 7)
        for (uint32_t x = 0; x < cell->width; x += 5)
          ASSERT_EQ(test::sampleAt(back.get(), OXEL_CHANNEL_Y, x0 + x, y0 + y),
                    test::sampleAt(cell, OXEL_CHANNEL_Y, x, y))
              << "cell " << i << " at " << x << "," << y;
    }
  }
  test::HeifExpectation expected;
  expected.width = width;
  expected.height = height;
  expected.alpha = c.alpha;
  // Chroma upsampling differs between the decoders; on this noisy synthetic
  // chroma 4:2:0 grids measure 43.6 dB.
  expected.minRgbPsnr = c.format == OXEL_PIXEL_FORMAT_YUV444 ? 50.0 : 43.0;
  test::expectHeifAgrees(file, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EncodeGrid,
                         ::testing::Values(GridCase{2, 2, 64, 64, 37, 21, OXEL_PIXEL_FORMAT_YUV444, false},
                                           GridCase{3, 1, 64, 66, 34, 66, OXEL_PIXEL_FORMAT_YUV420, true},
                                           GridCase{2, 2, 128, 64, 100, 62, OXEL_PIXEL_FORMAT_YUV420, false},
                                           GridCase{3, 1, 64, 65, 3, 65, OXEL_PIXEL_FORMAT_YUV444, true}));

// --- File layout -----------------------------------------------------------

// The independent reader's view of a file of the given shape.
void expectHeifReads(const std::vector<uint8_t>& file, uint32_t width, uint32_t height, bool alpha, bool deep,
                     double minRgbPsnr) {
  test::HeifExpectation expected;
  expected.width = width;
  expected.height = height;
  expected.alpha = alpha;
  expected.deep = deep;
  expected.minRgbPsnr = minRgbPsnr;
  test::expectHeifAgrees(file, expected);
}

std::vector<std::string> childTypes(const std::vector<uint8_t>& file, const std::string& path, bool full) {
  std::vector<std::string> types;
  for (const auto& [type, box] : test::childBoxes(file, test::findBox(file, path), full)) types.push_back(type);
  return types;
}

std::string fourCCs(const std::vector<uint8_t>& file, size_t offset, size_t size) {
  std::string out;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    if (!out.empty()) out += ",";
    out.append(reinterpret_cast<const char*>(&file[offset + i]), 4);
  }
  return out;
}

TEST(EncodeLayout, SingleOpaqueImage) {
  ImagePtr image(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, true));
  // An opaque alpha plane is dropped from a still image.
  for (uint32_t y = 0; y < 64; ++y) memset(image->alphaPlane + y * image->alphaRowBytes, 255, 64);
  const std::vector<uint8_t> file = encodeStill(image.get(), 60);
  EXPECT_EQ(childTypes(file, "", false), (std::vector<std::string>{"ftyp", "meta", "mdat"}));
  const test::BoxView ftyp = test::findBox(file, "ftyp");
  EXPECT_EQ(fourCCs(file, ftyp.payloadOffset, 4), "avif");
  EXPECT_EQ(fourCCs(file, ftyp.payloadOffset + 8, ftyp.payloadSize - 8), "avif,mif1,miaf,MA1B");
  EXPECT_EQ(childTypes(file, "meta", true),
            (std::vector<std::string>{"hdlr", "pitm", "iloc", "iinf", "iprp"}));
  EXPECT_EQ(childTypes(file, "meta/iprp/ipco", false),
            (std::vector<std::string>{"ispe", "pixi", "av1C", "colr"}));
  const test::BoxView ipma = test::findBox(file, "meta/iprp/ipma");
  ASSERT_TRUE(ipma.found);
  // entry_count 1; item 1 with four associations, only av1C essential.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 4, 0x01, 0x02, 0x83, 0x04};
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + ipma.payloadOffset, file.begin() + ipma.payloadOffset + ipma.payloadSize),
            expected);
  ImagePtr back(decodeFile(file));
  EXPECT_EQ(back->alphaPlane, nullptr);
  expectHeifReads(file, 64, 64, false, false, 43.0);
}

TEST(EncodeLayout, AlphaPrecedesColourAndSharesTheSizeProperty) {
  ImagePtr image(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, true));
  EncoderOwner encoder;
  encoder->speed = 9;
  OutputOwner output;
  ASSERT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_OK);
  const std::vector<uint8_t> file = output.bytes();
  EXPECT_EQ(childTypes(file, "meta/iref", true), (std::vector<std::string>{"auxl"}));
  EXPECT_EQ(childTypes(file, "meta/iprp/ipco", false),
            (std::vector<std::string>{"ispe", "pixi", "av1C", "colr", "pixi", "av1C", "auxC"}));
  // The alpha sample comes first in the media data, the colour one last.
  const test::BoxView mdat = test::findBox(file, "mdat");
  EXPECT_EQ(mdat.payloadSize, encoder->ioStats.colorOBUSize + encoder->ioStats.alphaOBUSize);
  const test::BoxView iloc = test::findBox(file, "meta/iloc");
  auto extentOffset = [&](int item) {
    const size_t o = iloc.payloadOffset + 4 + 4 + item * 14 + 6;
    return (uint32_t{file[o]} << 24) | (uint32_t{file[o + 1]} << 16) | (uint32_t{file[o + 2]} << 8) | file[o + 3];
  };
  EXPECT_EQ(extentOffset(1), mdat.payloadOffset);
  EXPECT_EQ(extentOffset(0), mdat.payloadOffset + encoder->ioStats.alphaOBUSize);
  expectHeifReads(file, 64, 64, true, false, 43.0);
}

TEST(EncodeLayout, IdenticalGridCellsAreStoredOnce) {
  ImagePtr cell(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  const oxelImage* cells[4] = {cell.get(), cell.get(), cell.get(), cell.get()};
  EncoderOwner encoder;
  encoder->speed = 9;
  OutputOwner output;
  ASSERT_EQ(oxelEncoderAddImageGrid(encoder.encoder, 2, 2, cells, OXEL_ADD_IMAGE_FLAG_NONE), OXEL_RESULT_OK);
  ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK);
  const std::vector<uint8_t> file = output.bytes();
  const test::BoxView dimg = test::findBox(file, "meta/iref/dimg");
  ASSERT_TRUE(dimg.found);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + dimg.payloadOffset, file.begin() + dimg.payloadOffset + dimg.payloadSize),
            (std::vector<uint8_t>{0, 1, 0, 4, 0, 2, 0, 3, 0, 4, 0, 5}));
  const test::BoxView mdat = test::findBox(file, "mdat");
  // One cell payload and the 8-byte grid descriptor.
  EXPECT_EQ(mdat.payloadSize, encoder->ioStats.colorOBUSize / 1 + 8 - 0) << "cells were not shared";
  EXPECT_LT(encoder->ioStats.colorOBUSize * 2, file.size());
  expectHeifReads(file, 128, 128, false, false, 30.0);  // four unrelated edges meet in the middle
}

TEST(EncodeLayout, ExifComesFirstAndDeepImagesHaveNoProfileBrand) {
  ImagePtr image(makeTestImage(64, 64, 12, OXEL_PIXEL_FORMAT_YUV444, false));
  const std::vector<uint8_t> exif = exifWithOrientation(1);
  ASSERT_EQ(oxelImageSetMetadataExif(image.get(), exif.data(), exif.size()), OXEL_RESULT_OK);
  const std::vector<uint8_t> file = encodeStill(image.get(), 70);
  const test::BoxView ftyp = test::findBox(file, "ftyp");
  EXPECT_EQ(fourCCs(file, ftyp.payloadOffset + 8, ftyp.payloadSize - 8), "avif,mif1,miaf");
  const test::BoxView mdat = test::findBox(file, "mdat");
  ASSERT_GE(mdat.payloadSize, 4 + exif.size());
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + mdat.payloadOffset, file.begin() + mdat.payloadOffset + 4),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + mdat.payloadOffset + 4, file.begin() + mdat.payloadOffset + 4 + exif.size()),
            exif);
  EXPECT_EQ(childTypes(file, "meta/iref", true), (std::vector<std::string>{"cdsc"}));
  expectHeifReads(file, 64, 64, false, true, 50.0);
}

TEST(EncodeLayout, SameInputGivesTheSameBytes) {
  ImagePtr image(makeTestImage(80, 48, 10, OXEL_PIXEL_FORMAT_YUV420, true));
  const std::vector<uint8_t> first = encodeStill(image.get(), 75, 8);
  const std::vector<uint8_t> second = encodeStill(image.get(), 75, 8);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  expectHeifReads(first, 80, 48, true, true, 43.0);
}

// --- Refusals ---------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<void(oxelEncoder*, std::vector<oxelImage*>&)> setup;  // cells of a 2 x 2 grid
  oxelResult result;
  const char* message;
};

TEST(EncoderValidation, GridAndImageRefusals) {
  const RefusalCase cases[] = {
      {"last column wider", [](oxelEncoder*, std::vector<oxelImage*>& c) { c[1]->width = 310; c[3]->width = 310; },
       OXEL_RESULT_INVALID_IMAGE_GRID,
       "the last image cell can be smaller but not larger than the other cells which are 300x200, found 310x200"},
      {"cell 1 too narrow", [](oxelEncoder*, std::vector<oxelImage*>& c) { c[1]->width = 299; },
       OXEL_RESULT_INVALID_IMAGE_GRID, "image cell 1 has invalid dimensions: expected 300x200 found 299x200"},
      {"cell depth differs", [](oxelEncoder*, std::vector<oxelImage*>& c) { c[2]->yuvRange = OXEL_RANGE_LIMITED; },
       OXEL_RESULT_INVALID_IMAGE_GRID,
       "all grid cells should have the same value for: depth, yuvFormat, yuvRange, colorPrimaries, "
       "transferCharacteristics, matrixCoefficients, alphaPlane presence, alphaPremultiplied"},
      {"identity with 4:2:0", [](oxelEncoder*, std::vector<oxelImage*>& c) { for (auto* i : c) i->matrixCoefficients = 0; },
       OXEL_RESULT_INVALID_ARGUMENT, "subsampling must be 0 (4:4:4) with identity matrix coefficients"},
      {"too many layers", [](oxelEncoder* e, std::vector<oxelImage*>&) { e->extraLayerCount = 4; },
       OXEL_RESULT_INVALID_ARGUMENT, "extraLayerCount [4] must be less than 4"},
      {"depth 16", [](oxelEncoder*, std::vector<oxelImage*>& c) { c[0]->depth = 16; }, OXEL_RESULT_UNSUPPORTED_DEPTH,
       "image depth 16 is not supported: it must be 8, 10 or 12"},
      {"no format", [](oxelEncoder*, std::vector<oxelImage*>& c) { c[0]->yuvFormat = OXEL_PIXEL_FORMAT_NONE; },
       OXEL_RESULT_NO_YUV_FORMAT_SELECTED, "image has no yuvFormat"},
      {"empty last cell", [](oxelEncoder*, std::vector<oxelImage*>& c) { c[3]->height = 0; }, OXEL_RESULT_NO_CONTENT,
       "image cells must not be empty, found 300x200 and 300x0"},
      {"gain map mix",
       [](oxelEncoder*, std::vector<oxelImage*>& c) {
         c[0]->gainMap = oxelGainMapCreate();
         c[0]->gainMap->image = makeTestImage(300, 200, 8, OXEL_PIXEL_FORMAT_YUV420, false);
       },
       OXEL_RESULT_INVALID_IMAGE_GRID, "cells should either all have a gain map image, or none of them should, found a mix"},
      {"unknown codec", [](oxelEncoder* e, std::vector<oxelImage*>&) { e->codecChoice = static_cast<oxelCodecChoice>(7); },
       OXEL_RESULT_NO_CODEC_AVAILABLE, "no encoder is available for codecChoice 7"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<oxelImage*> cells;
    for (int i = 0; i < 4; ++i) cells.push_back(makeTestImage(300, 200, 8, OXEL_PIXEL_FORMAT_YUV420, false, i));
    EncoderOwner encoder;
    c.setup(encoder.encoder, cells);
    const oxelImage* pointers[4] = {cells[0], cells[1], cells[2], cells[3]};
    EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, 2, 2, pointers, OXEL_ADD_IMAGE_FLAG_NONE), c.result);
    EXPECT_STREQ(encoder->diag.error, c.message);
    for (oxelImage* image : cells) {
      // Planes of a format-less image are not the image's to free.
      image->yuvFormat = OXEL_PIXEL_FORMAT_YUV420;
      oxelImageDestroy(image);
    }
  }
}

TEST(EncoderValidation, GridShapeIsCheckedFirst) {
  EncoderOwner encoder;
  EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, 0, 1, nullptr, 0), OXEL_RESULT_INVALID_IMAGE_GRID);
  EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, 257, 1, nullptr, 0), OXEL_RESULT_INVALID_IMAGE_GRID);
  EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, 1, 257, nullptr, 0), OXEL_RESULT_INVALID_IMAGE_GRID);
  OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_NO_CONTENT);
}

// A 256 x 256 grid needs 65537 items, two more than 16-bit item IDs name:
// the writer's limit, not a shortage of memory, and the encoder stays usable.
TEST(EncoderValidation, ItemIDsRunOut) {
  ImagePtr cell(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  ASSERT_NE(cell.get(), nullptr);
  const std::vector<const oxelImage*> cells(256 * 256, cell.get());
  EncoderOwner encoder;
  encoder->speed = 9;
  EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, 256, 256, cells.data(), OXEL_ADD_IMAGE_FLAG_SINGLE),
            OXEL_RESULT_NOT_IMPLEMENTED);
  EXPECT_STREQ(encoder->diag.error, "A file holds at most 65535 items");
  OutputOwner output;
  EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, 2, 1, cells.data(), OXEL_ADD_IMAGE_FLAG_SINGLE), OXEL_RESULT_OK)
      << encoder->diag.error;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
}

TEST(EncoderValidation, IdentityMatrixNeedsFullChromaEvenWithoutAGrid) {
  ImagePtr image(makeTestImage(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  image->matrixCoefficients = 0;
  EncoderOwner encoder;
  OutputOwner output;
  EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_STREQ(encoder->diag.error, "subsampling must be 0 (4:4:4) with identity matrix coefficients");
}

TEST(EncoderValidation, LaterImagesMustMatchTheFirst) {
  ImagePtr first(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  ImagePtr otherRange(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  otherRange->yuvRange = OXEL_RANGE_LIMITED;
  {
    EncoderOwner encoder;
    encoder->speed = 9;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, first.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, otherRange.get(), 1, 0), OXEL_RESULT_INCOMPATIBLE_IMAGE);
    encoder->speed = 8;
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, first.get(), 1, 0), OXEL_RESULT_CANNOT_CHANGE_SETTING);
    encoder->speed = 9;
    encoder->quality = 30;  // may change between frames
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, first.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
    ImagePtr bigger(makeTestImage(96, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, bigger.get(), 1, 0), OXEL_RESULT_NOT_IMPLEMENTED);
  }
  {
    EncoderOwner encoder;
    encoder->speed = 9;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, first.get(), 1, OXEL_ADD_IMAGE_FLAG_SINGLE), OXEL_RESULT_OK);
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, first.get(), 1, 0), OXEL_RESULT_ENCODE_COLOR_FAILED);
  }
  {
    EncoderOwner encoder;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, first.get(), 1, 0), OXEL_RESULT_OK);
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, first.get(), 1, OXEL_ADD_IMAGE_FLAG_SINGLE),
              OXEL_RESULT_INVALID_ARGUMENT);
  }
}

struct OptionCase {
  const char* key;
  const char* value;
  oxelResult result;
  const char* message;
};

TEST(EncoderValidation, CodecSpecificOptions) {
  const OptionCase cases[] = {
      {"c:end-usage", "cq", OXEL_RESULT_OK, ""},
      {"end-usage", "2", OXEL_RESULT_OK, ""},
      {"a:end-usage", "nonsense", OXEL_RESULT_OK, ""},  // no alpha in the image
      {"end-usage", "7", OXEL_RESULT_INVALID_CODEC_SPECIFIC_OPTION, "Invalid value for end-usage: 7"},
      {"color:end-usage", "VBR", OXEL_RESULT_INVALID_CODEC_SPECIFIC_OPTION, "Invalid value for end-usage: VBR"},
      {"alpha:no-such-option", "1", OXEL_RESULT_OK, ""},
      {"color:sharpness", "2", OXEL_RESULT_OK, ""},
      {"tune", "psnr", OXEL_RESULT_OK, ""},
      {"no-such-option", "1", OXEL_RESULT_INVALID_CODEC_SPECIFIC_OPTION,
       "aom_codec_set_option(\"no-such-option\", \"1\") failed"},
  };
  ImagePtr image(makeTestImage(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EncoderOwner encoder;
    encoder->speed = 9;
    ASSERT_EQ(oxelEncoderSetCodecSpecificOption(encoder.encoder, c.key, c.value), OXEL_RESULT_OK);
    OutputOwner output;
    EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), c.result) << encoder->diag.error;
    EXPECT_EQ(std::string(encoder->diag.error).rfind(c.message, 0), 0u) << encoder->diag.error;
    if (c.result == OXEL_RESULT_OK) expectHeifReads(output.bytes(), 32, 32, false, false, 43.0);
  }
}

// Scaled frames cannot be described by a still picture's reduced header
// (libaom asserts on them), so a single image takes 1/1 only.
TEST(EncoderValidation, ScalingModesOutsideTheCodecsTableAreRefused) {
  ImagePtr image(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  const struct {
    oxelFraction horizontal;
    oxelResult result;
  } cases[] = {{{2, 2}, OXEL_RESULT_OK}, {{2, 4}, OXEL_RESULT_NOT_IMPLEMENTED}, {{2, 3}, OXEL_RESULT_NOT_IMPLEMENTED},
               {{1, 0}, OXEL_RESULT_NOT_IMPLEMENTED}, {{-1, 2}, OXEL_RESULT_NOT_IMPLEMENTED}};
  for (const auto& c : cases) {
    EncoderOwner encoder;
    encoder->speed = 9;
    encoder->scalingMode.horizontal = c.horizontal;
    OutputOwner output;
    EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), c.result)
        << c.horizontal.n << "/" << c.horizontal.d;
    if (c.result == OXEL_RESULT_OK) expectHeifReads(output.bytes(), 64, 64, false, false, 43.0);
  }
}

// libaom 3.6.0 miscodes pictures beyond 16384 x 8704; the encoder refuses
// them before coding. Rows of stride 0 keep the test's planes small (they
// would only be read if the refusal failed).
TEST(EncoderValidation, KnownLibaomBugIsRefused) {
  if (aom_codec_version() != 0x30600) GTEST_SKIP() << "only libaom 3.6.0 has the bug";
  std::vector<uint8_t> row(20000, 128);
  ImagePtr image(oxelImageCreate(20000, 10000, 8, OXEL_PIXEL_FORMAT_YUV400));
  image->yuvPlanes[OXEL_CHANNEL_Y] = row.data();
  image->yuvRowBytes[OXEL_CHANNEL_Y] = 0;
  EncoderOwner encoder;
  OutputOwner output;
  EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_ENCODE_COLOR_FAILED);
  EXPECT_STREQ(encoder->diag.error,
               "Detected libaom v3.6.0 bug with large images. Upgrade to libaom v3.6.1 or later, or encode it as "
               "a grid of smaller cells (oxelEncoderAddImageGrid).");
  image->yuvPlanes[OXEL_CHANNEL_Y] = nullptr;
}

// --- Memory ------------------------------------------------------------------

TEST(EncoderAllocationFailure, StillGridAndAlphaReportOutOfMemory) {
  ImagePtr still(makeTestImage(16, 16, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  ImagePtr alpha(makeTestImage(16, 16, 10, OXEL_PIXEL_FORMAT_YUV444, true));
  std::vector<std::unique_ptr<ImagePtr>> cells;
  for (int i = 0; i < 4; ++i) cells.push_back(std::make_unique<ImagePtr>(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false, i)));
  const std::vector<uint8_t> exif = exifWithOrientation(1);
  ASSERT_EQ(oxelImageSetMetadataExif(still.get(), exif.data(), exif.size()), OXEL_RESULT_OK);
  auto encode = [](const std::function<oxelResult(oxelEncoder*, oxelRWData*)>& add) {
    oxelEncoder* encoder = oxelEncoderCreate();
    if (!encoder) return OXEL_RESULT_OUT_OF_MEMORY;
    encoder->speed = 9;
    oxelRWData output = {nullptr, 0};
    const oxelResult result = add(encoder, &output);
    // Every failure says why, running out of memory too.
    if (result != OXEL_RESULT_OK) {
      EXPECT_STRNE(encoder->diag.error, "") << oxelResultToString(result);
    }
    oxelRWDataFree(&output);
    oxelEncoderDestroy(encoder);
    return result;
  };
  test::expectCleanAllocationFailures([&] {
    return encode([&](oxelEncoder* e, oxelRWData* out) { return oxelEncoderWrite(e, still.get(), out); });
  });
  test::expectCleanAllocationFailures([&] {
    return encode([&](oxelEncoder* e, oxelRWData* out) { return oxelEncoderWrite(e, alpha.get(), out); });
  });
  test::expectCleanAllocationFailures([&] {
    return encode([&](oxelEncoder* e, oxelRWData* out) {
      const oxelImage* pointers[4] = {cells[0]->get(), cells[1]->get(), cells[2]->get(), cells[3]->get()};
      const oxelResult result = oxelEncoderAddImageGrid(e, 2, 2, pointers, 0);
      return result != OXEL_RESULT_OK ? result : oxelEncoderFinish(e, out);
    });
  });
}

// --- Gain maps ---------------------------------------------------------------

// A base image carrying a half-size gain map with per-channel metadata.
oxelImage* imageWithGainMap() { return test::makeTestImageWithGainMap(64, 48); }

TEST(EncodeGainMap, ItemsGroupAndMetadataComeBack) {
  ImagePtr image(imageWithGainMap());
  EncoderOwner encoder;
  encoder->speed = 9;
  encoder->qualityGainMap = 90;
  OutputOwner output;
  ASSERT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  EXPECT_GT(oxelEncoderGetGainMapSizeBytes(encoder.encoder), 0u);
  const std::vector<uint8_t> file = output.bytes();

  const test::BoxView ftyp = test::findBox(file, "ftyp");
  EXPECT_EQ(fourCCs(file, ftyp.payloadOffset + 8, ftyp.payloadSize - 8), "avif,mif1,miaf,MA1B,tmap");
  const test::BoxView dimg = test::findBox(file, "meta/iref/dimg");
  ASSERT_TRUE(dimg.found);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + dimg.payloadOffset, file.begin() + dimg.payloadOffset + dimg.payloadSize),
            (std::vector<uint8_t>{0, 2, 0, 2, 0, 1, 0, 3}));
  const test::BoxView altr = test::findBox(file, "meta/grpl/altr");
  ASSERT_TRUE(altr.found);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + altr.payloadOffset, file.begin() + altr.payloadOffset + altr.payloadSize),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1}));

  test::DecoderOwner decoder;
  decoder.decoder->imageContentToDecode = OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA | OXEL_IMAGE_CONTENT_GAIN_MAP;
  ImagePtr back(oxelImageCreateEmpty());
  ASSERT_EQ(oxelDecoderReadMemory(decoder.decoder, back.get(), file.data(), file.size()), OXEL_RESULT_OK)
      << decoder.decoder->diag.error;
  ASSERT_NE(back->gainMap, nullptr);
  const oxelGainMap* got = back->gainMap;
  const oxelGainMap* sent = image->gainMap;
  ASSERT_NE(got->image, nullptr);
  EXPECT_EQ(got->image->width, 32u);
  EXPECT_EQ(got->image->height, 24u);
  EXPECT_EQ(got->image->yuvFormat, OXEL_PIXEL_FORMAT_YUV400);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(got->gainMapMin[c].n, sent->gainMapMin[c].n);
    EXPECT_EQ(got->gainMapMin[c].d, sent->gainMapMin[c].d);
    EXPECT_EQ(got->gainMapMax[c].n, sent->gainMapMax[c].n);
    EXPECT_EQ(got->alternateOffset[c].d, sent->alternateOffset[c].d);
  }
  EXPECT_EQ(got->alternateHdrHeadroom.n, 6u);
  EXPECT_EQ(got->alternateHdrHeadroom.d, 2u);
  EXPECT_EQ(got->altColorPrimaries, 9);
  EXPECT_EQ(got->altTransferCharacteristics, 16);
  EXPECT_EQ(got->altDepth, 10u);
  EXPECT_EQ(got->altPlaneCount, 3u);
  EXPECT_EQ(got->altCLLI.maxCLL, 800);

  // A reader that knows nothing of gain maps still shows the base image.
  test::HeifExpectation expected;
  expected.width = 64;
  expected.height = 48;
  expected.minRgbPsnr = 43.0;
  test::expectHeifAgrees(file, expected);
}

TEST(EncodeGainMap, RefusesWhatTheFileCannotCarry) {
  {
    ImagePtr image(imageWithGainMap());
    image->gainMap->image->colorPrimaries = 1;
    EncoderOwner encoder;
    OutputOwner output;
    EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(encoder->diag.error, "the gain map image must have colorPrimaries = 2 and transferCharacteristics = 2");
  }
  {
    ImagePtr image(imageWithGainMap());
    image->gainMap->gainMapGamma[1] = {0, 1};
    EncoderOwner encoder;
    OutputOwner output;
    EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(encoder->diag.error, "Per-channel gamma is 0 in gain map metadata");
  }
  {
    ImagePtr plain(makeTestImage(64, 48, 8, OXEL_PIXEL_FORMAT_YUV420, false));
    ImagePtr image(imageWithGainMap());
    EncoderOwner encoder;
    encoder->speed = 9;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, plain.get(), 1, 0), OXEL_RESULT_OK);
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_NOT_IMPLEMENTED);
    EXPECT_STREQ(encoder->diag.error, "gain maps are not supported for image sequences or layered images");
  }
}

}  // namespace
}  // namespace oxel
