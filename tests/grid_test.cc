/*
 * Feeds hand-built byte arrays to the 'grid' and 'tmap' payload parsers, and plain values to the
 * grid dimension and gain map metadata checks, then compares result codes, message texts and
 * output fields. The larger tests walk a table whose rows pair an input with its expected outcome,
 * and SCOPED_TRACE labels a failure with the row. Output records hold sentinel values before a
 * parse, so they show both what a success wrote and that a refusal wrote nothing. The tables match
 * messages in full, so rewording one in the library means changing its row here.
 */
#include "parse/grid.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "image/gain_map.h"
#include "oxel/oxel.h"
#include "parse/tone_map.h"
#include "support/box_builder.h"

namespace oxel {
namespace {

using test::BoxBuilder;

// Caps the area at 268435456 pixels, a product that still fits an int. The cap is inclusive: 32768
// x 8192 reaches it exactly and passes, while 16385 x 16384 is 16384 pixels over and is refused.
constexpr uint32_t kSizeLimit = 16384 * 16384;
// Caps a single side, also inclusive: a width of 32768 is accepted below.
constexpr uint32_t kDimensionLimit = 32768;

// What one parse left behind. The message is an owned string because the diagnostics it comes from
// are local to parseGrid.
struct GridParse {
  oxelResult result;
  oxelImageGrid grid;
  std::string message;
};

// The payload is copied into a buffer of exactly its size so that a
// sanitizer sees any over-read. The grid starts as a sentinel so that a
// failure can be shown to leave it alone.
GridParse parseGrid(const std::vector<uint8_t>& payload, uint32_t sizeLimit = kSizeLimit,
                    uint32_t dimensionLimit = kDimensionLimit) {
  std::vector<uint8_t> exact(payload);
  GridParse parse;
  parse.grid = {111, 222, 333, 444};
  // Zeroed so that a parse that reports nothing yields an empty message, which the success cases
  // compare against.
  oxelDiagnostics diag = {};
  parse.result = oxelParseImageGridPayload(&parse.grid, exact.data(), exact.size(), sizeLimit, dimensionLimit, &diag);
  parse.message = diag.error;
  return parse;
}

// Uses EXPECT rather than ASSERT, so one failing case reports each field that differs instead of
// stopping at the first.
void expectGrid(const oxelImageGrid& grid, uint32_t rows, uint32_t columns, uint32_t width, uint32_t height) {
  EXPECT_EQ(grid.rows, rows);
  EXPECT_EQ(grid.columns, columns);
  EXPECT_EQ(grid.outputWidth, width);
  EXPECT_EQ(grid.outputHeight, height);
}

TEST(GridPayload, ParsesBothFieldWidths) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    oxelImageGrid expected;
  };
  // Rows and columns are stored minus one: bytes 0x01, 0x02 give 2 rows and 3 columns, and 0xFF
  // gives 256. Sizes are big-endian, so 0x00, 0x80 is 128. Bit 0 of the second byte selects 32-bit
  // sizes; 0xFE leaves it clear, so that row is read with 16-bit sizes despite its other flags.
  const Case cases[] = {
      {"16-bit sizes", {0x00, 0x00, 0x01, 0x02, 0x00, 0x80, 0x00, 0x60}, {2, 3, 128, 96}},
      {"32-bit sizes", {0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x60}, {2, 3, 128, 96}},
      {"flag bits other than bit 0 are ignored", {0x00, 0xFE, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01}, {1, 1, 0x1234, 1}},
      {"256 rows and columns", {0x00, 0x00, 0xFF, 0xFF, 0x40, 0x00, 0x40, 0x00}, {256, 256, 16384, 16384}},
      {"32-bit sizes at both limits",
       BoxBuilder("grid").u8(0).u8(1).u8(0).u8(0).u32(32768).u32(8192).payload(),
       {1, 1, 32768, 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GridParse parse = parseGrid(c.payload);
    // ASSERT ends the whole test here, since after a refusal the grid would hold the sentinel and
    // the field comparisons would add noise.
    ASSERT_EQ(parse.result, OXEL_RESULT_OK) << parse.message;
    EXPECT_EQ(parse.message, "");
    expectGrid(parse.grid, c.expected.rows, c.expected.columns, c.expected.outputWidth, c.expected.outputHeight);
  }
}

TEST(GridPayload, RefusesMalformedPayloads) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* message;
    // Set per case so that one row can lower it to 256 and have a 257 x 1 grid refused for its
    // side alone, far below the area limit.
    uint32_t dimensionLimit;
  };
  // Truncation messages name the size of the read that failed, which tells where parsing stopped.
  // With the 32-bit flag and 8 bytes, the width takes the last four (0x00800060) and the height
  // then fails to read 4. With 16-bit sizes the same layout plus four more bytes parses to its end
  // and is refused for the 4 left over.
  const Case cases[] = {
      {"version 1", {0x01, 0x00, 0x01, 0x02, 0x00, 0x80, 0x00, 0x60}, "Box[grid] has unsupported version [1]",
       kDimensionLimit},
      {"empty", {}, "Box[grid]: Failed to read 1 bytes, truncated data?", kDimensionLimit},
      {"no columns", {0x00, 0x00, 0x01}, "Box[grid]: Failed to read 1 bytes, truncated data?", kDimensionLimit},
      {"16-bit height cut", {0x00, 0x00, 0x01, 0x02, 0x00, 0x80, 0x00},
       "Box[grid]: Failed to read 2 bytes, truncated data?", kDimensionLimit},
      {"32-bit fields in 8 bytes", {0x00, 0x01, 0x01, 0x02, 0x00, 0x80, 0x00, 0x60},
       "Box[grid]: Failed to read 4 bytes, truncated data?", kDimensionLimit},
      {"width 0", {0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x60}, "Grid box contains illegal dimensions: [0 x 96]",
       kDimensionLimit},
      {"height 0", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00},
       "Grid box contains illegal dimensions: [5 x 0]", kDimensionLimit},
      {"more pixels than the size limit",
       BoxBuilder("grid").u8(0).u8(1).u8(0).u8(0).u32(16385).u32(16384).payload(),
       "Grid box dimensions are too large: [16385 x 16384]", kDimensionLimit},
      {"side above the dimension limit", {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01},
       "Grid box dimensions are too large: [257 x 1]", 256},
      {"12 bytes with 16-bit fields", {0x00, 0x00, 0x01, 0x02, 0x00, 0x80, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00},
       "Box[grid] has trailing bytes after its output size [4]", kDimensionLimit},
      {"one trailing byte", {0x00, 0x00, 0x01, 0x02, 0x00, 0x80, 0x00, 0x60, 0x00},
       "Box[grid] has trailing bytes after its output size [1]", kDimensionLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GridParse parse = parseGrid(c.payload, kSizeLimit, c.dimensionLimit);
    EXPECT_EQ(parse.result, OXEL_RESULT_INVALID_IMAGE_GRID);
    EXPECT_EQ(parse.message, c.message);
    // The sentinel must survive even when the failure comes late, as with a trailing byte, where
    // rows, columns and sizes have already been read. The parser must therefore not leave partial
    // results in the caller's grid.
    expectGrid(parse.grid, 111, 222, 333, 444);
  }
}

TEST(GridDimensions, AppliesTheMiafTileRules) {
  // The message prints both tile sides even if one alone is too small: here 63 is at fault and 200
  // is fine.
  const std::string tooSmall =
      "Grid image tile width (63) or height (200) cannot be smaller than 64. See MIAF (ISO/IEC 23000-22:2019), "
      "Section 7.3.11.4.2";
  struct Case {
    oxelPixelFormat format;
    // The grid pair is the size of the whole output image, the tile pair that of one tile.
    uint32_t gridW, gridH, tileW, tileH;
    bool expected;
    std::string message;
  };
  // Builds the expected parity message from the case's own four numbers. One text covers all four
  // sides and does not say which was odd.
  const auto parity = [](uint32_t gw, uint32_t gh, uint32_t tw, uint32_t th) {
    return "Grid image width (" + std::to_string(gw) + ") or height (" + std::to_string(gh) + ") or tile width (" +
           std::to_string(tw) + ") or height (" + std::to_string(th) +
           ") shall be even if chroma is subsampled in that dimension. See MIAF (ISO/IEC 23000-22:2019), Section "
           "7.3.11.4.2";
  };
  // The 4:2:0 parity rows make one side odd at a time, so each of the four checks is needed to
  // pass. 4:2:2 halves chroma horizontally, so odd heights 129 and 65 are accepted but odd widths
  // are not. 4:4:4 has full-size chroma and 4:0:0 has none, so odd sides pass in both. The minimum
  // of 64 applies to 4:4:4 as well.
  const Case cases[] = {
      {OXEL_PIXEL_FORMAT_YUV420, 128, 128, 64, 64, true, ""},
      {OXEL_PIXEL_FORMAT_YUV420, 129, 128, 64, 64, false, parity(129, 128, 64, 64)},
      {OXEL_PIXEL_FORMAT_YUV420, 128, 129, 64, 64, false, parity(128, 129, 64, 64)},
      {OXEL_PIXEL_FORMAT_YUV420, 128, 128, 65, 64, false, parity(128, 128, 65, 64)},
      {OXEL_PIXEL_FORMAT_YUV420, 128, 128, 64, 65, false, parity(128, 128, 64, 65)},
      {OXEL_PIXEL_FORMAT_YUV422, 128, 129, 64, 65, true, ""},
      {OXEL_PIXEL_FORMAT_YUV422, 129, 128, 64, 64, false, parity(129, 128, 64, 64)},
      {OXEL_PIXEL_FORMAT_YUV422, 128, 128, 65, 64, false, parity(128, 128, 65, 64)},
      {OXEL_PIXEL_FORMAT_YUV444, 129, 129, 65, 65, true, ""},
      {OXEL_PIXEL_FORMAT_YUV400, 129, 129, 65, 65, true, ""},
      {OXEL_PIXEL_FORMAT_YUV420, 200, 200, 63, 200, false, tooSmall},
      {OXEL_PIXEL_FORMAT_YUV444, 200, 200, 64, 63, false,
       "Grid image tile width (64) or height (63) cannot be smaller than 64. See MIAF (ISO/IEC 23000-22:2019), "
       "Section 7.3.11.4.2"},
      // The minimum size is checked before parity.
      {OXEL_PIXEL_FORMAT_YUV420, 127, 127, 63, 200, false, tooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + ": " + std::to_string(c.gridW) + "x" + std::to_string(c.gridH) +
                 " tiles " + std::to_string(c.tileW) + "x" + std::to_string(c.tileH));
    oxelDiagnostics diag = {};
    EXPECT_EQ(oxelGridDimensionsAreValid(c.format, c.gridW, c.gridH, c.tileW, c.tileH, &diag), c.expected);
    EXPECT_EQ(std::string(diag.error), c.message);
  }
}

// A 'tmap' payload: BoxBuilder only assembles the bytes, the box header is
// never used.
class ToneMapWriter {
 public:
  // Writes the 6 header bytes: version (1), minimum version (2), writer version (2) and one flag
  // byte. Multichannel is the top bit of that byte and useBaseColorSpace the next. The low six
  // bits are deliberately non-zero, so a successful parse also shows that they do not affect the
  // result.
  ToneMapWriter(uint8_t version, uint16_t minimumVersion, uint16_t writerVersion, bool multichannel,
                bool useBaseColorSpace)
      : box_("tmap") {
    box_.u8(version).u16(minimumVersion).u16(writerVersion);
    box_.bits(multichannel, 1).bits(useBaseColorSpace, 1).bits(0x2A, 6);
  }
  // Used for headrooms and gamma, whose numerators are unsigned. Returning the writer lets calls
  // be chained, and the call order is the field order in the payload.
  ToneMapWriter& unsignedFraction(uint32_t n, uint32_t d) {
    box_.u32(n).u32(d);
    return *this;
  }
  // Used for min, max and the two offsets. The numerator alone is signed; the denominator keeps
  // the full unsigned 32-bit range.
  ToneMapWriter& signedFraction(int32_t n, uint32_t d) {
    box_.i32(n).u32(d);
    return *this;
  }
  // Appends bytes as they are, to put extra data after the last fraction.
  ToneMapWriter& raw(const std::vector<uint8_t>& bytes) {
    box_.raw(bytes);
    return *this;
  }
  std::vector<uint8_t> payload() const { return box_.payload(); }

 private:
  BoxBuilder box_;
};

// Headrooms 1/2 and 3/4, then channel c's five fractions made from c so that
// channels can be told apart.
ToneMapWriter validToneMap(bool multichannel, uint16_t writerVersion = 0) {
  // A channel takes 5 fractions of 8 bytes, so the payload is 6 + 16 + 40 = 62 bytes with one
  // channel and 6 + 16 + 120 = 142 with three. Tests below rely on this layout for byte offsets
  // and cuts.
  ToneMapWriter w(0, 0, writerVersion, multichannel, true);
  w.unsignedFraction(1, 2).unsignedFraction(3, 4);
  for (int32_t c = 0; c < (multichannel ? 3 : 1); ++c) {
    // Channel 2, for example, gets -12/3, 22/7, 7/4, -3/64 and (INT32_MIN + 2)/0xFFFFFFFF.
    // Different denominators per field expose swapped fields, and the last fraction exposes a
    // numerator or denominator read with the wrong signedness.
    w.signedFraction(-10 - c, 3)                        // min
        .signedFraction(20 + c, 7)                      // max
        .unsignedFraction(5 + static_cast<uint32_t>(c), 4)  // gamma
        .signedFraction(-1 - c, 64)                     // base offset
        .signedFraction(INT32_MIN + c, 0xFFFFFFFFu);    // alternate offset
  }
  return w;
}

// Checks channel c of the record against the values validToneMap writes for channel source. The
// two are equal for a three-channel payload, while a single-channel one has source 0 for each c.
void expectChannel(const oxelGainMap& g, int c, int32_t source) {
  SCOPED_TRACE("channel " + std::to_string(c));
  EXPECT_EQ(g.gainMapMin[c].n, -10 - source);
  EXPECT_EQ(g.gainMapMin[c].d, 3u);
  EXPECT_EQ(g.gainMapMax[c].n, 20 + source);
  EXPECT_EQ(g.gainMapMax[c].d, 7u);
  EXPECT_EQ(g.gainMapGamma[c].n, 5u + static_cast<uint32_t>(source));
  EXPECT_EQ(g.gainMapGamma[c].d, 4u);
  EXPECT_EQ(g.baseOffset[c].n, -1 - source);
  EXPECT_EQ(g.baseOffset[c].d, 64u);
  EXPECT_EQ(g.alternateOffset[c].n, INT32_MIN + source);
  EXPECT_EQ(g.alternateOffset[c].d, 0xFFFFFFFFu);
}

// A gain map record whose every field is set to something a parse would not
// produce, to see what a parse changed.
oxelGainMap sentinelGainMap() {
  oxelGainMap g;
  // The fill is the same on each call, so a fresh sentinel can serve as the reference for what an
  // earlier one held before a parse. The pointers are then nulled so that the record holds no
  // garbage addresses.
  memset(&g, 0x5C, sizeof(g));
  g.image = nullptr;
  g.altICC = {nullptr, 0};
  return g;
}

// Every field a 'tmap' payload carries, and two it does not.
void expectSameMetadata(const oxelGainMap& a, const oxelGainMap& b) {
  // Compares raw bytes, so 1/2 and 2/4 count as different. For the per-channel arrays, sizeof
  // covers all three channels.
  EXPECT_EQ(memcmp(a.gainMapMin, b.gainMapMin, sizeof(a.gainMapMin)), 0);
  EXPECT_EQ(memcmp(a.gainMapMax, b.gainMapMax, sizeof(a.gainMapMax)), 0);
  EXPECT_EQ(memcmp(a.gainMapGamma, b.gainMapGamma, sizeof(a.gainMapGamma)), 0);
  EXPECT_EQ(memcmp(a.baseOffset, b.baseOffset, sizeof(a.baseOffset)), 0);
  EXPECT_EQ(memcmp(a.alternateOffset, b.alternateOffset, sizeof(a.alternateOffset)), 0);
  EXPECT_EQ(memcmp(&a.baseHdrHeadroom, &b.baseHdrHeadroom, sizeof(a.baseHdrHeadroom)), 0);
  EXPECT_EQ(memcmp(&a.alternateHdrHeadroom, &b.alternateHdrHeadroom, sizeof(a.alternateHdrHeadroom)), 0);
  EXPECT_EQ(a.useBaseColorSpace, b.useBaseColorSpace);
  EXPECT_EQ(a.altColorPrimaries, b.altColorPrimaries);
  EXPECT_EQ(a.altDepth, b.altDepth);
}

oxelResult parseToneMap(const std::vector<uint8_t>& payload, oxelGainMap* gainMap, std::string* message) {
  // Copied to a buffer of exactly the payload's size for the same reason as in parseGrid.
  std::vector<uint8_t> exact(payload);
  oxelDiagnostics diag = {};
  const oxelResult result = oxelParseToneMapBox(gainMap, exact.data(), exact.size(), &diag);
  *message = diag.error;
  return result;
}

TEST(ToneMap, ParsesThreeChannels) {
  oxelGainMap g = sentinelGainMap();
  std::string message;
  // The streamed message is evaluated after the comparison has run and failed, so it already holds
  // the text this parse produced.
  ASSERT_EQ(parseToneMap(validToneMap(true).payload(), &g, &message), OXEL_RESULT_OK) << message;
  EXPECT_EQ(g.baseHdrHeadroom.n, 1u);
  EXPECT_EQ(g.baseHdrHeadroom.d, 2u);
  EXPECT_EQ(g.alternateHdrHeadroom.n, 3u);
  EXPECT_EQ(g.alternateHdrHeadroom.d, 4u);
  EXPECT_EQ(g.useBaseColorSpace, 1);
  for (int c = 0; c < 3; ++c) expectChannel(g, c, c);
  // Fields outside the payload are left alone.
  const oxelGainMap untouched = sentinelGainMap();
  EXPECT_EQ(g.altColorPrimaries, untouched.altColorPrimaries);
  EXPECT_EQ(g.altDepth, untouched.altDepth);
  EXPECT_EQ(g.image, nullptr);
}

TEST(ToneMap, CopiesASingleChannelToAllThree) {
  oxelGainMap g = sentinelGainMap();
  std::string message;
  ToneMapWriter w(0, 0, 0, false, false);
  w.unsignedFraction(1, 2).unsignedFraction(3, 4);
  // The same values validToneMap gives channel 0, written out because this test needs
  // useBaseColorSpace to be 0, which that helper fixes at 1.
  w.signedFraction(-10, 3).signedFraction(20, 7).unsignedFraction(5, 4).signedFraction(-1, 64).signedFraction(
      INT32_MIN, 0xFFFFFFFFu);
  ASSERT_EQ(parseToneMap(w.payload(), &g, &message), OXEL_RESULT_OK) << message;
  EXPECT_EQ(g.useBaseColorSpace, 0);
  for (int c = 0; c < 3; ++c) expectChannel(g, c, 0);
}

TEST(ToneMap, LaterWriterVersionsMayAppendBytes) {
  oxelGainMap g = sentinelGainMap();
  std::string message;
  // Three extra bytes are accepted because the writer version is 1. With writer version 0, a
  // single extra byte is refused in the next test.
  EXPECT_EQ(parseToneMap(validToneMap(false, 1).raw({1, 2, 3}).payload(), &g, &message), OXEL_RESULT_OK) << message;
  expectChannel(g, 2, 0);
}

TEST(ToneMap, RefusesPayloadsAndLeavesTheGainMapAlone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    oxelResult expected;
    const char* message;
  };
  const std::vector<uint8_t> valid = validToneMap(false).payload();
  std::vector<uint8_t> zeroGammaDenominator = valid;
  // Single channel: 6 header bytes, 2 headrooms, min, max, then gamma n, d.
  const size_t gammaDenominator = 6 + 16 + 16 + 4;
  memset(zeroGammaDenominator.data() + gammaDenominator, 0, 4);
  std::vector<uint8_t> zeroGamma = valid;
  memset(zeroGamma.data() + gammaDenominator - 4, 0, 4);

  ToneMapWriter maxBelowMin(0, 0, 0, false, true);
  maxBelowMin.unsignedFraction(1, 1).unsignedFraction(1, 1);
  // Min is 1/3 and max 0.333333333. Cross-multiplied, max gives 333333333 * 3 = 999999999 and min
  // gives 1000000000, so max is lower by the smallest possible step.
  maxBelowMin.signedFraction(1, 3).signedFraction(333333333, 1000000000).unsignedFraction(1, 1).signedFraction(
      0, 1).signedFraction(0, 1);
  ToneMapWriter zeroHeadroom(0, 0, 0, false, true);
  // The alternate headroom is 1/0. The channel fractions that follow are valid, with max equal to
  // min, so the headroom is the one thing to refuse.
  zeroHeadroom.unsignedFraction(1, 1).unsignedFraction(1, 0);
  zeroHeadroom.signedFraction(0, 1).signedFraction(0, 1).unsignedFraction(1, 1).signedFraction(0, 1).signedFraction(
      0, 1);

  // The two version rows carry just the 6 header bytes. They expect NOT_IMPLEMENTED rather than a
  // truncation error, so versions must be checked before the headrooms are read.
  const Case cases[] = {
      {"version 1", ToneMapWriter(1, 0, 0, false, true).payload(), OXEL_RESULT_NOT_IMPLEMENTED,
       "Box[tmap] has unsupported version [1]"},
      {"minimum version 2", ToneMapWriter(0, 2, 2, false, true).payload(), OXEL_RESULT_NOT_IMPLEMENTED,
       "Box[tmap] has unsupported minimum version [2]"},
      {"writer version 0 with one extra byte", validToneMap(false).raw({0}).payload(),
       OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE, "Box[tmap] of writer version 0 has trailing bytes [1]"},
      {"empty", {}, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE, "Box[tmap]: Failed to read 1 bytes, truncated data?"},
      {"last fraction cut", std::vector<uint8_t>(valid.begin(), valid.end() - 1), OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
       "Box[tmap]: Failed to read 4 bytes, truncated data?"},
      {"single-channel payload marked multichannel",
       [&] {
         std::vector<uint8_t> v = valid;
         // Sets the multichannel bit in the flag byte. The 62 bytes then end after channel 0, and
         // reading channel 1's min fails.
         v[5] |= 0x80;
         return v;
       }(),
       OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE, "Box[tmap]: Failed to read 4 bytes, truncated data?"},
      {"gamma denominator 0", zeroGammaDenominator, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
       "Per-channel denominator is 0 in gain map metadata"},
      {"gamma 0", zeroGamma, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE, "Per-channel gamma is 0 in gain map metadata"},
      {"max just below min", maxBelowMin.payload(), OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
       "Per-channel max is less than per-channel min in gain map metadata"},
      {"headroom denominator 0", zeroHeadroom.payload(), OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
       "Headroom denominator is 0 in gain map metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxelGainMap g = sentinelGainMap();
    std::string message;
    EXPECT_EQ(parseToneMap(c.payload, &g, &message), c.expected);
    EXPECT_EQ(message, c.message);
    expectSameMetadata(g, sentinelGainMap());
  }
}

TEST(ToneMap, EveryPrefixFails) {
  const std::vector<uint8_t> valid = validToneMap(true).payload();
  // Covers lengths 0 to 141. At 62 bytes channel 0 is complete, yet the multichannel flag still
  // requires the other two.
  for (size_t n = 0; n < valid.size(); ++n) {
    SCOPED_TRACE(n);
    oxelGainMap g = sentinelGainMap();
    std::string message;
    EXPECT_EQ(parseToneMap(std::vector<uint8_t>(valid.begin(), valid.begin() + n), &g, &message),
              OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE);
    // rfind with position 0 tests for a prefix. The rest of the message varies with the field that
    // was cut.
    EXPECT_EQ(message.rfind("Box[tmap]: Failed to ", 0), 0u) << message;
  }
}

// Metadata every check accepts: what oxelGainMapCreate leaves, with a range.
oxelGainMap validMetadata() {
  oxelGainMap g;
  memset(&g, 0, sizeof(g));
  for (int c = 0; c < 3; ++c) {
    // The range is -1/2 to 3/2, so each case below starts from accepted metadata and its change
    // alone decides the outcome.
    g.gainMapMin[c] = {-1, 2};
    g.gainMapMax[c] = {3, 2};
    g.gainMapGamma[c] = {1, 1};
    g.baseOffset[c] = {1, 64};
    g.alternateOffset[c] = {1, 64};
  }
  g.baseHdrHeadroom = {0, 1};
  g.alternateHdrHeadroom = {2, 1};
  g.useBaseColorSpace = 1;
  return g;
}

TEST(GainMapMetadata, ValidatesInOrder) {
  struct Case {
    const char* name;
    std::function<void(oxelGainMap*)> change;
    const char* message;  // empty: accepted
  };
  const char* const denominator = "Per-channel denominator is 0 in gain map metadata";
  const char* const maxBelowMin = "Per-channel max is less than per-channel min in gain map metadata";
  const Case cases[] = {
      {"unchanged", [](oxelGainMap*) {}, ""},
      {"min denominator of channel 2", [](oxelGainMap* g) { g->gainMapMin[2].d = 0; }, denominator},
      {"max denominator of channel 1", [](oxelGainMap* g) { g->gainMapMax[1].d = 0; }, denominator},
      {"gamma denominator", [](oxelGainMap* g) { g->gainMapGamma[0].d = 0; }, denominator},
      {"base offset denominator", [](oxelGainMap* g) { g->baseOffset[2].d = 0; }, denominator},
      {"alternate offset denominator", [](oxelGainMap* g) { g->alternateOffset[1].d = 0; }, denominator},
      {"max equal to min as different fractions",
       [](oxelGainMap* g) {
         // Cross products are 1 * 4 and 2 * 2, so the fractions are equal, and equality is
         // accepted.
         g->gainMapMin[1] = {2, 4};
         g->gainMapMax[1] = {1, 2};
       },
       ""},
      {"max below min by less than a float can tell",
       [](oxelGainMap* g) {
         // Both values round to 1.0 as floats. The exact products are 10^18 - 1 for max and 10^18
         // for min, so integer arithmetic still tells them apart.
         g->gainMapMin[2] = {1000000000, 999999999};
         g->gainMapMax[2] = {1000000001, 1000000000};
       },
       maxBelowMin},
      // Products near 2^63 would wrap in 32 bits or in unsigned arithmetic.
      {"extreme min below extreme max",
       [](oxelGainMap* g) {
         g->gainMapMin[0] = {INT32_MIN, 1};
         g->gainMapMax[0] = {INT32_MAX, 1};
       },
       ""},
      {"extreme max below extreme min",
       [](oxelGainMap* g) {
         // The products are -2^31 for max and (2^31 - 1) * (2^32 - 1) for min, which is just below
         // 2^63 and fits a signed 64-bit integer.
         g->gainMapMin[0] = {INT32_MAX, 1};
         g->gainMapMax[0] = {INT32_MIN, UINT32_MAX};
       },
       maxBelowMin},
      {"max below min with a denominator of 2^31",
       [](oxelGainMap* g) {
         // Compares 3 with 2^31. A denominator converted to a signed 32-bit value would become
         // -2^31 and make max look larger.
         g->gainMapMin[1] = {1, 1};
         g->gainMapMax[1] = {3, 0x80000000u};
       },
       maxBelowMin},
      {"negative max over the largest denominator",
       [](oxelGainMap* g) {
         // Min is about -0.5 and max just below 0. If the denominators were read as signed they
         // would be -1, and the order would reverse.
         g->gainMapMin[0] = {INT32_MIN, UINT32_MAX};
         g->gainMapMax[0] = {-1, UINT32_MAX};
       },
       ""},
      {"gamma 0", [](oxelGainMap* g) { g->gainMapGamma[1].n = 0; }, "Per-channel gamma is 0 in gain map metadata"},
      {"channel 0 gamma before channel 1 denominator",
       [](oxelGainMap* g) {
         // Both faults are present, and the gamma message shows that channel 0 is checked
         // completely before channel 1 is looked at.
         g->gainMapGamma[0].n = 0;
         g->gainMapMin[1].d = 0;
       },
       "Per-channel gamma is 0 in gain map metadata"},
      {"per-channel checks before headroom",
       [](oxelGainMap* g) {
         // Even a fault in the last channel is reported ahead of a headroom fault.
         g->baseHdrHeadroom.d = 0;
         g->gainMapGamma[2].n = 0;
       },
       "Per-channel gamma is 0 in gain map metadata"},
      {"base headroom denominator", [](oxelGainMap* g) { g->baseHdrHeadroom.d = 0; },
       "Headroom denominator is 0 in gain map metadata"},
      {"alternate headroom denominator", [](oxelGainMap* g) { g->alternateHdrHeadroom.d = 0; },
       "Headroom denominator is 0 in gain map metadata"},
      {"useBaseColorSpace 0", [](oxelGainMap* g) { g->useBaseColorSpace = 0; }, ""},
      {"useBaseColorSpace 2", [](oxelGainMap* g) { g->useBaseColorSpace = 2; },
       "useBaseColorSpace is 2 in gain map metadata"},
      {"useBaseColorSpace -1", [](oxelGainMap* g) { g->useBaseColorSpace = -1; },
       "useBaseColorSpace is -1 in gain map metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxelGainMap g = validMetadata();
    c.change(&g);
    oxelDiagnostics diag = {};
    // The validator reports INVALID_ARGUMENT, while oxelParseToneMapBox reports the same message
    // texts with INVALID_TONE_MAPPED_IMAGE.
    EXPECT_EQ(oxelGainMapValidateMetadata(&g, &diag),
              c.message[0] ? OXEL_RESULT_INVALID_ARGUMENT : OXEL_RESULT_OK);
    EXPECT_STREQ(diag.error, c.message);
  }
}

TEST(GainMapMetadata, AcceptsTheDefaultsOfANewGainMap) {
  oxelGainMap* g = oxelGainMapCreate();
  ASSERT_NE(g, nullptr);
  // Passes null diagnostics, so the validator must accept a caller that wants no message, at least
  // when the metadata is valid.
  EXPECT_EQ(oxelGainMapValidateMetadata(g, nullptr), OXEL_RESULT_OK);
  oxelGainMapDestroy(g);
}

}  // namespace
}  // namespace oxel
