/*
 * Runs hand-built box children through the item property parser and checks the list, result code
 * and message that come back. The usual path is that BoxBuilder or FullBox makes the bytes,
 * parseInto hands the parser a copy of them, and a ParsedList holds the list, the diagnostics and
 * the result until its destructor frees the list. Tests of accepted input read the union member
 * that belongs to the entry's type, after checking whether the entry is opaque. Tests of refused
 * input compare the message and often the number of entries left behind, since a failed parse does
 * not empty the list. The last test looks properties up by type in a parsed list.
 */
#include "parse/property.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"

namespace oxel {
namespace {

using test::BoxBuilder;
using test::concat;
using test::FullBox;

// The parse result with its list, freed on every path.
struct ParsedList {
  // The element size is set before anything else can touch the list, so the destructor has a valid
  // list to free even when a test ends before it parses.
  ParsedList() { oxelArrayInit(&list, sizeof(oxelProperty)); }
  ~ParsedList() { oxelPropertyListDestroy(&list); }
  // A copy would hold the same data pointer, and both destructors would then free it.
  ParsedList(const ParsedList&) = delete;
  ParsedList& operator=(const ParsedList&) = delete;

  uint32_t count() const { return list.count; }
  const oxelProperty& at(uint32_t i) const { return *oxelArrayAt<oxelProperty>(&list, i); }
  // The length of 4 is given outright because the type is treated as four raw characters, not as a
  // string with a terminator.
  std::string type(uint32_t i) const { return std::string(reinterpret_cast<const char*>(at(i).type), 4); }

  oxelArray list;
  oxelDiagnostics diag = {};
  // Starts as an error, so a test that forgets to parse cannot pass its check for OXEL_RESULT_OK.
  oxelResult result = OXEL_RESULT_UNKNOWN_ERROR;
};

// Parses children (the payload of an 'ipco') copied into a buffer of exactly
// their size, so that a sanitizer sees any over-read.
void parseInto(ParsedList* parsed, const std::vector<uint8_t>& children, uint64_t payloadOffset = 0,
               bool sampleEntryMode = false) {
  // This buffer is gone when the function returns. Tests that read an opaque payload afterwards
  // therefore also show that the list owns its bytes and does not point into the input.
  std::vector<uint8_t> exact(children);
  parsed->result = oxelParseItemPropertyContainerBox(&parsed->list, payloadOffset, exact.data(), exact.size(),
                                                     sampleEntryMode, &parsed->diag);
}

// The sixteen bytes all differ and one of them is zero, so a copy that is shifted, reordered or
// stopped at a zero byte does not compare equal.
std::array<uint8_t, 16> sampleUUID() {
  return {0x6B, 0x67, 0x4C, 0x9F, 0x10, 0x20, 0x40, 0x11, 0x8A, 0x33, 0x00, 0x44, 0x55, 0x66, 0x77, 0x88};
}

// A four-byte 'av1C' body: marker and version, then profile 1, level 13,
// tier 1, high bit depth, no twelve bit, not monochrome, no subsampling,
// chroma position 2, and the skipped fourth byte.
BoxBuilder av1CBox() {
  // The bits are packed from the top of each byte: 001 01101 makes 0x2D and 1 1 0 0 0 0 10 makes
  // 0xC2, so the body is 0x81, 0x2D, 0xC2, 0xFF. The three fields of nonzero width above one bit
  // hold different values, so a wrong shift shows.
  return BoxBuilder("av1C")
      .u8(0x81)
      .bits(1, 3)
      .bits(13, 5)
      .bits(1, 1)
      .bits(1, 1)
      .bits(0, 1)
      .bits(0, 1)
      .bits(0, 1)
      .bits(0, 1)
      .bits(2, 2)
      .u8(0xFF);
}

// A null pointer with size 0 is a valid empty container: it gives OK, adds no entry and leaves the
// message empty.
TEST(PropertyContainer, EmptyPayloadGivesAnEmptyList) {
  ParsedList parsed;
  EXPECT_EQ(oxelParseItemPropertyContainerBox(&parsed.list, 0, nullptr, 0, false, &parsed.diag), OXEL_RESULT_OK);
  EXPECT_EQ(parsed.count(), 0u);
  EXPECT_STREQ(parsed.diag.error, "");
}

TEST(PropertyContainer, ParsesEveryInterpretedTypeInFileOrder) {
  // Neighbouring fields mostly get different values so that swapped reads show: the 'clap' fields
  // count from 1 to 8 except for the fifth. The 'auxC' child has an extra byte 7 after its
  // terminator, which must neither end up in the text nor upset the child that follows.
  const std::vector<uint8_t> children = concat({
      FullBox("ispe", 0, 0).u32(1204).u32(800).bytes(),
      FullBox("auxC", 0, 0).string("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha").u8(7).bytes(),
      av1CBox().bytes(),
      BoxBuilder("colr").fourcc("nclx").u16(9).u16(16).u16(9).bits(1, 1).bits(0, 7).bytes(),
      FullBox("pixi", 0, 0).u8(3).u8(10).u8(10).u8(10).bytes(),
      BoxBuilder("pasp").u32(4).u32(3).bytes(),
      BoxBuilder("clap").u32(1).u32(2).u32(3).u32(4).u32(0xFFFFFFFF).u32(6).u32(7).u32(8).bytes(),
      BoxBuilder("irot").bits(0, 6).bits(3, 2).bytes(),
      BoxBuilder("imir").bits(0, 7).bits(1, 1).bytes(),
      BoxBuilder("clli").u16(0xFEDC).u16(400).bytes(),
      BoxBuilder("a1op").u8(31).bytes(),
      BoxBuilder("lsel").u16(0xFFFF).bytes(),
      BoxBuilder("a1lx").u8(0).u16(100).u16(0xFFFF).u16(0).bytes(),
  });
  ParsedList parsed;
  parseInto(&parsed, children);
  ASSERT_EQ(parsed.result, OXEL_RESULT_OK) << parsed.diag.error;
  const char* const expectedTypes[] = {"ispe", "auxC", "av1C", "colr", "pixi", "pasp", "clap",
                                       "irot", "imir", "clli", "a1op", "lsel", "a1lx"};
  // Asserted before the loop, because both expectedTypes[i] and the fixed indexes further down
  // rely on the two lists being equally long.
  ASSERT_EQ(parsed.count(), std::size(expectedTypes));
  for (uint32_t i = 0; i < parsed.count(); ++i) {
    EXPECT_EQ(parsed.type(i), expectedTypes[i]);
    // The flag tells which part of the union is filled. Only when it is false may the typed
    // members below be read; an opaque entry holds a payload copy there instead.
    EXPECT_FALSE(parsed.at(i).isOpaque) << expectedTypes[i];
  }

  EXPECT_EQ(parsed.at(0).u.ispe.width, 1204u);
  EXPECT_EQ(parsed.at(0).u.ispe.height, 800u);
  EXPECT_STREQ(parsed.at(1).u.auxC.auxType, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");

  // These values are the bit fields from av1CBox. The fourth body byte, 0xFF, has no field here;
  // if it leaked into one, the zero flags or the chroma position would change.
  const oxelCodecConfiguration& av1C = parsed.at(2).u.av1C;
  EXPECT_EQ(av1C.seqProfile, 1);
  EXPECT_EQ(av1C.seqLevelIdx0, 13);
  EXPECT_EQ(av1C.seqTier0, 1);
  EXPECT_EQ(av1C.highBitdepth, 1);
  EXPECT_EQ(av1C.twelveBit, 0);
  EXPECT_EQ(av1C.monochrome, 0);
  EXPECT_EQ(av1C.chromaSubsamplingX, 0);
  EXPECT_EQ(av1C.chromaSubsamplingY, 0);
  EXPECT_EQ(av1C.chromaSamplePosition, 2);

  const oxelColorInformation& colr = parsed.at(3).u.colr;
  EXPECT_TRUE(colr.hasNCLX);
  EXPECT_FALSE(colr.hasICC);
  EXPECT_EQ(colr.colorPrimaries, 9);
  EXPECT_EQ(colr.transferCharacteristics, 16);
  EXPECT_EQ(colr.matrixCoefficients, 9);
  // The range is the top bit of the last 'nclx' byte. Here the byte is 0x80: bit 1 for full range,
  // then seven reserved bits that have to be zero.
  EXPECT_EQ(colr.range, OXEL_RANGE_FULL);

  const oxelPixelInformation& pixi = parsed.at(4).u.pixi;
  EXPECT_EQ(pixi.planeCount, 3);
  EXPECT_EQ(pixi.planeDepths[0], 10);
  EXPECT_EQ(pixi.planeDepths[2], 10);

  EXPECT_EQ(parsed.at(5).u.pasp.hSpacing, 4u);
  EXPECT_EQ(parsed.at(5).u.pasp.vSpacing, 3u);
  const oxelCleanApertureBox& clap = parsed.at(6).u.clap;
  EXPECT_EQ(clap.widthN, 1u);
  EXPECT_EQ(clap.widthD, 2u);
  EXPECT_EQ(clap.heightN, 3u);
  EXPECT_EQ(clap.heightD, 4u);
  // The offset numerator is handed over as the raw 32 bits. A reader that takes it as signed gets
  // -1, but the parser does not interpret it.
  EXPECT_EQ(clap.horizOffN, 0xFFFFFFFFu);
  EXPECT_EQ(clap.horizOffD, 6u);
  EXPECT_EQ(clap.vertOffN, 7u);
  EXPECT_EQ(clap.vertOffD, 8u);
  EXPECT_EQ(parsed.at(7).u.irot.angle, 3);
  EXPECT_EQ(parsed.at(8).u.imir.axis, 1);
  // 0xFEDC is above 0x7FFF, so it would turn negative if the light level went through a signed
  // 16-bit type.
  EXPECT_EQ(parsed.at(9).u.clli.maxCLL, 0xFEDC);
  EXPECT_EQ(parsed.at(9).u.clli.maxPALL, 400);
  EXPECT_EQ(parsed.at(10).u.a1op.opIndex, 31);
  // 0xFFFF is accepted although it lies far outside the layers 0 to 3. It is a special case: 4 and
  // 0xFFFE are refused in RefusesMalformedChildren.
  EXPECT_EQ(parsed.at(11).u.lsel.layerID, 0xFFFF);
  // A leading byte of 0 selects 16-bit sizes, which are widened into the same layerSize fields
  // that 32-bit sizes use. A size of 0 is not an error, and 0xFFFF must not be sign-extended.
  EXPECT_EQ(parsed.at(12).u.a1lx.layerSize[0], 100u);
  EXPECT_EQ(parsed.at(12).u.a1lx.layerSize[1], 0xFFFFu);
  EXPECT_EQ(parsed.at(12).u.a1lx.layerSize[2], 0u);
}

// The rows sit on the edges of what is accepted, with partners just outside in
// RefusesMalformedChildren. Data left over at the end of a child is ignored, not refused. Text in
// 'auxC' is kept up to 63 characters: 63 come through whole, and 70 lose their last 7.
TEST(PropertyContainer, AcceptsBoundaryValuesAndIgnoresUnreadBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> child;
    // Each row brings its own check, since the union member that may be read depends on the box
    // type in that row.
    std::function<void(const oxelProperty&)> check;
  };
  const Case cases[] = {
      {"av1C followed by configuration OBUs", av1CBox().raw({0x0A, 0x0B, 0x00, 0x00}).bytes(),
       [](const oxelProperty& p) { EXPECT_EQ(p.u.av1C.seqLevelIdx0, 13); }},
      {"ispe with trailing bytes", FullBox("ispe", 0, 0).u32(1).u32(2).u32(99).bytes(),
       [](const oxelProperty& p) { EXPECT_EQ(p.u.ispe.height, 2u); }},
      {"auxC text of 63 characters", FullBox("auxC", 0, 0).string(std::string(63, 'x')).bytes(),
       [](const oxelProperty& p) { EXPECT_EQ(std::string(p.u.auxC.auxType), std::string(63, 'x')); }},
      {"auxC text of 70 characters is cut to 63", FullBox("auxC", 0, 0).string(std::string(70, 'y')).bytes(),
       [](const oxelProperty& p) { EXPECT_EQ(std::string(p.u.auxC.auxType), std::string(63, 'y')); }},
      {"nclx limited range", BoxBuilder("colr").fourcc("nclx").u16(1).u16(13).u16(0).u8(0).bytes(),
       [](const oxelProperty& p) {
         // A last byte of 0 has the top bit clear, which means limited range. hasNCLX is checked
         // as well because the colour fields mean something only when it is set.
         EXPECT_TRUE(p.u.colr.hasNCLX);
         EXPECT_EQ(p.u.colr.range, OXEL_RANGE_LIMITED);
       }},
      {"colr of an unknown colour type", BoxBuilder("colr").fourcc("abcd").u32(5).bytes(),
       [](const oxelProperty& p) {
         // An unknown colour type is still a parsed 'colr' and not an opaque entry; both flags
         // simply stay false. Callers have to test the flags and cannot take the presence of a
         // 'colr' as proof of colour data.
         EXPECT_FALSE(p.u.colr.hasNCLX);
         EXPECT_FALSE(p.u.colr.hasICC);
       }},
      {"pixi with one plane", FullBox("pixi", 0, 0).u8(1).u8(8).bytes(),
       [](const oxelProperty& p) {
         // One plane and, in the next row, four are the two ends of the accepted plane counts.
         // Zero and five are refused with OXEL_RESULT_NOT_IMPLEMENTED.
         EXPECT_EQ(p.u.pixi.planeCount, 1);
         EXPECT_EQ(p.u.pixi.planeDepths[0], 8);
       }},
      {"pixi with four planes", FullBox("pixi", 0, 0).u8(4).u8(12).u8(12).u8(12).u8(12).bytes(),
       [](const oxelProperty& p) {
         EXPECT_EQ(p.u.pixi.planeCount, 4);
         EXPECT_EQ(p.u.pixi.planeDepths[3], 12);
       }},
      {"irot angle 1", BoxBuilder("irot").u8(1).bytes(), [](const oxelProperty& p) { EXPECT_EQ(p.u.irot.angle, 1); }},
      {"imir axis 0", BoxBuilder("imir").u8(0).bytes(), [](const oxelProperty& p) { EXPECT_EQ(p.u.imir.axis, 0); }},
      {"a1op 0", BoxBuilder("a1op").u8(0).bytes(), [](const oxelProperty& p) { EXPECT_EQ(p.u.a1op.opIndex, 0); }},
      {"lsel 0", BoxBuilder("lsel").u16(0).bytes(), [](const oxelProperty& p) { EXPECT_EQ(p.u.lsel.layerID, 0); }},
      {"lsel 3", BoxBuilder("lsel").u16(3).bytes(), [](const oxelProperty& p) { EXPECT_EQ(p.u.lsel.layerID, 3); }},
      {"a1lx with 32-bit sizes", BoxBuilder("a1lx").u8(1).u32(0x12345678).u32(0xFFFFFFFF).u32(7).bytes(),
       [](const oxelProperty& p) {
         // A leading byte of 1 selects 32-bit sizes. The four bytes of 0x12345678 all differ, so a
         // wrong byte order shows, and 0xFFFFFFFF shows that the full width is kept.
         EXPECT_EQ(p.u.a1lx.layerSize[0], 0x12345678u);
         EXPECT_EQ(p.u.a1lx.layerSize[1], 0xFFFFFFFFu);
         EXPECT_EQ(p.u.a1lx.layerSize[2], 7u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second child proves the walk resumed at the right place.
    ParsedList parsed;
    parseInto(&parsed, concat({c.child, BoxBuilder("pasp").u32(5).u32(6).bytes()}));
    ASSERT_EQ(parsed.result, OXEL_RESULT_OK) << parsed.diag.error;
    // Has to stop the test when it fails, because the checks below index entries 0 and 1 without a
    // test of their own.
    ASSERT_EQ(parsed.count(), 2u);
    EXPECT_FALSE(parsed.at(0).isOpaque);
    c.check(parsed.at(0));
    EXPECT_EQ(parsed.type(1), "pasp");
    EXPECT_EQ(parsed.at(1).u.pasp.vSpacing, 6u);
  }
}

// A profile is not copied into the property. The parser records where it lies in the file, so the
// offset must add up the container's own position, the children in front and the headers. The
// 'ispe' is there to make the second of these nonzero.
TEST(PropertyContainer, LocatesICCProfilesInTheFile) {
  const std::vector<uint8_t> profile(100, 0x5A);
  const std::vector<uint8_t> ispe = FullBox("ispe", 0, 0).u32(1).u32(1).bytes();
  for (const char* colourType : {"prof", "rICC"}) {
    SCOPED_TRACE(colourType);
    ParsedList parsed;
    parseInto(&parsed, concat({ispe, BoxBuilder("colr").fourcc(colourType).raw(profile).bytes()}), 1000);
    ASSERT_EQ(parsed.result, OXEL_RESULT_OK) << parsed.diag.error;
    ASSERT_EQ(parsed.count(), 2u);
    const oxelColorInformation& colr = parsed.at(1).u.colr;
    EXPECT_TRUE(colr.hasICC);
    EXPECT_FALSE(colr.hasNCLX);
    // Container payload at 1000, then the 20-byte 'ispe', the 8-byte 'colr'
    // header and the colour type.
    EXPECT_EQ(colr.iccOffset, 1000u + 20 + 8 + 4);
    // The 'colr' payload has 104 bytes, of which the first 4 are the colour type; the remaining
    // 100 are the profile.
    EXPECT_EQ(colr.iccSize, 100u);
  }
}

// A type the parser does not interpret is no error. The entry is marked opaque and keeps the
// payload bytes, so a caller can still pass the box on or read it. 'av2C' is close in name to
// 'av1C' and guards against a loose type comparison.
TEST(PropertyContainer, KeepsOtherBoxesAsOpaqueCopies) {
  const std::vector<uint8_t> mdcvBody = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> children = concat({
      BoxBuilder("mdcv").raw(mdcvBody).bytes(),
      BoxBuilder("uuid").usertype(sampleUUID()).u8(0x42).bytes(),
      BoxBuilder("av2C").bytes(),
      // 'auxi' belongs to sample entries; in an item container it is not read.
      FullBox("auxi", 0, 0).string("alpha").bytes(),
  });
  ParsedList parsed;
  parseInto(&parsed, children);
  ASSERT_EQ(parsed.result, OXEL_RESULT_OK) << parsed.diag.error;
  ASSERT_EQ(parsed.count(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(parsed.at(i).isOpaque) << i;

  const oxelOpaqueProperty& mdcv = parsed.at(0).u.opaque;
  EXPECT_EQ(parsed.type(0), "mdcv");
  // Compared by content and length: the six bytes must be there and nothing of the header in front
  // of them.
  EXPECT_EQ(std::vector<uint8_t>(mdcv.boxPayload.data, mdcv.boxPayload.data + mdcv.boxPayload.size), mdcvBody);
  // A box that is not a 'uuid' has no user type, and the field must then be zero and not left
  // uninitialised.
  EXPECT_EQ(std::vector<uint8_t>(std::begin(mdcv.usertype), std::end(mdcv.usertype)), std::vector<uint8_t>(16, 0));

  const oxelOpaqueProperty& uuid = parsed.at(1).u.opaque;
  EXPECT_EQ(parsed.type(1), "uuid");
  const std::array<uint8_t, 16> expectedUUID = sampleUUID();
  EXPECT_EQ(memcmp(uuid.usertype, expectedUUID.data(), 16), 0);
  // The user type counts as part of the header. Of the 17 bytes that follow the size and type, 16
  // go into usertype and 1 is left as payload.
  ASSERT_EQ(uuid.boxPayload.size, 1u);
  EXPECT_EQ(uuid.boxPayload.data[0], 0x42);

  EXPECT_EQ(parsed.type(2), "av2C");
  // An empty payload is stored as a null pointer with size 0, so users of an opaque property must
  // go by the size before they read the data.
  EXPECT_EQ(parsed.at(2).u.opaque.boxPayload.data, nullptr);
  EXPECT_EQ(parsed.at(2).u.opaque.boxPayload.size, 0u);
  EXPECT_EQ(parsed.type(3), "auxi");
  // An opaque copy starts right after the box header, so the 4 bytes of version and flags are part
  // of it, followed by "alpha" and its terminator: 10 bytes in all.
  EXPECT_EQ(parsed.at(3).u.opaque.boxPayload.size, 4u + 6u);
}

// The last argument of parseInto swaps the roles of the two boxes. In sample entry mode 'auxi' is
// parsed and 'auxC' is kept as an opaque copy; with the flag off it is the other way round, as the
// tests above show.
TEST(PropertyContainer, SampleEntryModeReadsAuxiInsteadOfAuxC) {
  const std::vector<uint8_t> children = concat({
      FullBox("auxi", 0, 0).string("urn:mpeg:hevc:2015:auxid:1").bytes(),
      FullBox("auxC", 0, 0).string("ignored").bytes(),
  });
  ParsedList parsed;
  parseInto(&parsed, children, 0, true);
  ASSERT_EQ(parsed.result, OXEL_RESULT_OK) << parsed.diag.error;
  ASSERT_EQ(parsed.count(), 2u);
  EXPECT_EQ(parsed.type(0), "auxi");
  EXPECT_FALSE(parsed.at(0).isOpaque);
  // The text of an 'auxi' lands in the union member auxC. The entry's type is the only thing that
  // tells the two apart.
  EXPECT_STREQ(parsed.at(0).u.auxC.auxType, "urn:mpeg:hevc:2015:auxid:1");
  EXPECT_EQ(parsed.type(1), "auxC");
  EXPECT_TRUE(parsed.at(1).isOpaque);

  // The auxiliary type keeps its message context in both modes.
  ParsedList bad;
  // Version 1 is refused for 'auxi' just as for 'auxC'. The message says auxC although the box is
  // an 'auxi', so the name in a message is not a reliable sign of which box failed.
  parseInto(&bad, FullBox("auxi", 1, 0).string("x").bytes(), 0, true);
  EXPECT_EQ(bad.result, OXEL_RESULT_BMFF_PARSE_FAILED);
  EXPECT_STREQ(bad.diag.error, "Box[auxC]: Expecting box version 0, got version 1");
}

// Result codes split in two: broken data gives OXEL_RESULT_BMFF_PARSE_FAILED, while a 'pixi' with
// a plane count or mixed depths that are not supported gives OXEL_RESULT_NOT_IMPLEMENTED. Messages
// are compared whole, so a change of wording in the parser has to be made here too. Reserved bits
// are reported as the value of their field: 'irot' byte 0x04 is 000001 00, which gives [1], and
// 'imir' byte 0xFE is 1111111 0, which gives [127].
TEST(PropertyContainer, RefusesMalformedChildren) {
  struct Case {
    const char* name;
    std::vector<uint8_t> child;
    oxelResult expected;
    const char* message;
  };
  // A 'colr' that is complete but for its last byte, the one with range and reserved bits. Rows
  // copy it before they add to it, so no row sees the bytes of another.
  const BoxBuilder nclxPrefix = BoxBuilder("colr").fourcc("nclx").u16(1).u16(1).u16(1);
  const Case cases[] = {
      {"ispe version 1", FullBox("ispe", 1, 0).u32(1).u32(1).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[ispe]: Expecting box version 0, got version 1"},
      {"ispe without height", FullBox("ispe", 0, 0).u32(1).u16(1).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[ispe]: Failed to read 4 bytes, truncated data?"},
      {"auxC without NUL", FullBox("auxC", 0, 0).raw({'a', 'b'}).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[auxC]: Failed to find a NULL terminator when reading a string"},
      {"auxC version 2", FullBox("auxC", 2, 0).string("a").bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[auxC]: Expecting box version 0, got version 2"},
      {"av1C marker 0", BoxBuilder("av1C").u8(0x01).u8(0).u8(0).u8(0).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "av1C contains illegal marker: [0]"},
      {"av1C version 2", BoxBuilder("av1C").u8(0x82).u8(0).u8(0).u8(0).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "av1C contains illegal version: [2]"},
      {"av1C version 127", BoxBuilder("av1C").u8(0xFF).u8(0).u8(0).u8(0).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "av1C contains illegal version: [127]"},
      {"av1C of 3 bytes", BoxBuilder("av1C").u8(0x81).u8(0).u8(0).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[av1C]: Failed to skip 1 bytes, truncated data?"},
      {"empty av1C", BoxBuilder("av1C").bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[av1C]: Failed to skip 1 bytes, truncated data?"},
      {"empty colr", BoxBuilder("colr").bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[colr]: Failed to read 4 bytes, truncated data?"},
      {"nclx without matrix", BoxBuilder("colr").fourcc("nclx").u16(1).u16(1).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[colr]: Failed to read 2 bytes, truncated data?"},
      {"nclx without range byte", BoxBuilder(nclxPrefix).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[colr]: Failed to skip 1 bytes, truncated data?"},
      {"nclx reserved bits", BoxBuilder(nclxPrefix).bits(0, 1).bits(127, 7).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[colr] contains nonzero reserved bits [127]"},
      {"nclx lowest reserved bit", BoxBuilder(nclxPrefix).u8(0x81).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[colr] contains nonzero reserved bits [1]"},
      {"pixi version 1", FullBox("pixi", 1, 0).u8(1).u8(8).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[pixi]: Expecting box version 0, got version 1"},
      {"pixi without planes", FullBox("pixi", 0, 0).u8(0).bytes(), OXEL_RESULT_NOT_IMPLEMENTED,
       "Box[pixi] contains unsupported plane count [0]"},
      {"pixi with 5 planes", FullBox("pixi", 0, 0).u8(5).u8(8).u8(8).u8(8).u8(8).u8(8).bytes(),
       OXEL_RESULT_NOT_IMPLEMENTED, "Box[pixi] contains unsupported plane count [5]"},
      {"pixi depths 8, 8, 10", FullBox("pixi", 0, 0).u8(3).u8(8).u8(8).u8(10).bytes(), OXEL_RESULT_NOT_IMPLEMENTED,
       "Box[pixi] contains unsupported mismatched plane depths [10 != 8]"},
      {"pixi missing a depth", FullBox("pixi", 0, 0).u8(3).u8(8).u8(8).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[pixi]: Failed to read 1 bytes, truncated data?"},
      {"pixi without count", FullBox("pixi", 0, 0).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[pixi]: Failed to read 1 bytes, truncated data?"},
      {"pasp without vSpacing", BoxBuilder("pasp").u32(1).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[pasp]: Failed to read 4 bytes, truncated data?"},
      {"clap of 7 fields", BoxBuilder("clap").zeros(28).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[clap]: Failed to read 4 bytes, truncated data?"},
      {"irot reserved bits", BoxBuilder("irot").u8(0x04).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[irot] contains nonzero reserved bits [1]"},
      {"empty irot", BoxBuilder("irot").bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[irot]: Failed to skip 1 bytes, truncated data?"},
      {"imir reserved bits", BoxBuilder("imir").u8(0xFE).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[imir] contains nonzero reserved bits [127]"},
      {"clli of 3 bytes", BoxBuilder("clli").u16(1).u8(1).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[clli]: Failed to skip 1 bytes, truncated data?"},
      {"a1op 32", BoxBuilder("a1op").u8(32).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[a1op] contains an unsupported operating point [32]"},
      {"a1op 255", BoxBuilder("a1op").u8(255).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[a1op] contains an unsupported operating point [255]"},
      {"empty a1op", BoxBuilder("a1op").bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[a1op]: Failed to read 1 bytes, truncated data?"},
      {"lsel 4", BoxBuilder("lsel").u16(4).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[lsel] contains an unsupported layer [4]"},
      {"lsel 0xFFFE", BoxBuilder("lsel").u16(0xFFFE).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[lsel] contains an unsupported layer [65534]"},
      {"a1lx reserved bits", BoxBuilder("a1lx").u8(2).u16(1).u16(1).u16(1).bytes(), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[a1lx] has bits set in the reserved section [2]"},
      {"a1lx with 16-bit sizes where 32-bit are due", BoxBuilder("a1lx").u8(1).u16(1).u16(1).u16(1).bytes(),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[a1lx]: Failed to read 4 bytes, truncated data?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child that fails stays in the list after the ones before it.
    ParsedList parsed;
    parseInto(&parsed, concat({BoxBuilder("mdcv").u32(9).bytes(), c.child, BoxBuilder("pasp").u32(1).u32(1).bytes()}));
    EXPECT_EQ(parsed.result, c.expected);
    EXPECT_STREQ(parsed.diag.error, c.message);
    // Two entries, not three: the walk stops at the first child that fails and does not reach the
    // 'pasp' behind it. The failed entry may be only partly filled, so after an error the list is
    // good for freeing, not for use.
    ASSERT_EQ(parsed.count(), 2u);
    EXPECT_EQ(parsed.type(0), "mdcv");
    // A box begins with a 4-byte size, so bytes 4 to 7 are its type. The type is set on the entry
    // before the body is parsed, which is why it is known even for a child that failed.
    EXPECT_EQ(parsed.type(1), std::string(c.child.begin() + 4, c.child.begin() + 8));
  }
}

// Here the child's header is at fault, not its body. The messages therefore name the container,
// 'ipco', as the box being read. The whole 'pasp' takes 16 bytes, so a declared size of 17 reaches
// one byte past the container, and a size of 7 cannot even hold the 8-byte header.
TEST(PropertyContainer, RefusesBrokenChildHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> children;
    const char* message;
  };
  const std::vector<uint8_t> pasp = BoxBuilder("pasp").u32(1).u32(1).bytes();
  const Case cases[] = {
      {"three trailing bytes", concat({pasp, {0, 0, 0}}), "Box[ipco]: Failed to read 4 bytes, truncated data?"},
      {"child one byte longer than the container",
       concat({pasp, BoxBuilder("pasp").u32(1).u32(1).declaredSize(17).bytes()}),
       "Box[ipco]: Child box too large, possibly truncated data"},
      {"child of size 0", concat({pasp, BoxBuilder("pasp").u32(1).u32(1).extendsToEnd().bytes()}),
       "Box[ipco]: Non-top-level box with size 0"},
      {"child size below its header", concat({pasp, BoxBuilder("free").declaredSize(7).bytes()}),
       "Box[ipco]: Header size overflow check failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedList parsed;
    parseInto(&parsed, c.children);
    EXPECT_EQ(parsed.result, OXEL_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(parsed.diag.error, c.message);
    // Only the intact 'pasp' is listed. A child gets its entry after its header has been accepted,
    // unlike the children with a bad body above, which stay in the list.
    EXPECT_EQ(parsed.count(), 1u);
  }
}

// Every cut of a valid container either ends on a child boundary (and
// parses) or fails cleanly; the copy of exactly the prefix's size lets the
// sanitizer catch any read past it.
TEST(PropertyContainer, EveryPrefixParsesOrFails) {
  const std::vector<std::vector<uint8_t>> children = {
      FullBox("ispe", 0, 0).u32(64).u32(64).bytes(),
      BoxBuilder("colr").fourcc("prof").zeros(10).bytes(),
      BoxBuilder("uuid").usertype(sampleUUID()).u16(7).bytes(),
      av1CBox().bytes(),
      BoxBuilder("a1lx").u8(1).u32(1).u32(2).u32(3).bytes(),
  };
  const std::vector<uint8_t> all = concat(children);
  // Holds the running ends of the children, starting with 0 for the empty prefix, which is valid.
  // The sizes 20, 22, 26, 12 and 21 give 0, 20, 42, 68, 80 and 101.
  std::vector<size_t> boundaries = {0};
  for (const auto& child : children) boundaries.push_back(boundaries.back() + child.size());
  // The bound is inclusive so that the uncut container is tried as well.
  for (size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE(n);
    ParsedList parsed;
    parseInto(&parsed, std::vector<uint8_t>(all.begin(), all.begin() + n));
    const auto boundary = std::find(boundaries.begin(), boundaries.end(), n);
    if (boundary != boundaries.end()) {
      EXPECT_EQ(parsed.result, OXEL_RESULT_OK) << parsed.diag.error;
      // The index of a boundary is the number of whole children before it: a cut at 42 is at index
      // 2 and leaves the 'ispe' and the 'colr'.
      EXPECT_EQ(parsed.count(), static_cast<uint32_t>(boundary - boundaries.begin()));
    } else {
      // A cut inside a child fails on the header or on a declared size larger than what is left,
      // before the body is read. That is why the message must start with the container's name;
      // rfind with position 0 tests for just that prefix.
      EXPECT_EQ(parsed.result, OXEL_RESULT_BMFF_PARSE_FAILED);
      EXPECT_EQ(std::string(parsed.diag.error).rfind("Box[ipco]: ", 0), 0u) << parsed.diag.error;
    }
  }
}

TEST(PropertyContainer, RefusesFileOffsetsThatWrap) {
  const std::vector<uint8_t> colr = BoxBuilder("colr").fourcc("prof").u8(1).bytes();
  {
    ParsedList parsed;
    // The 8-byte child header added to UINT64_MAX - 7 gives 2^64, which wraps to 0. The parser
    // must notice this before it adds an entry, hence the count of 0.
    parseInto(&parsed, colr, UINT64_MAX - 7);
    EXPECT_EQ(parsed.result, OXEL_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(parsed.diag.error, "Box[ipco] payload offset overflows");
    EXPECT_EQ(parsed.count(), 0u);
  }
  {
    // The child's payload starts two bytes below the top of the offset
    // range, so the profile after the 4-byte colour type would lie past it.
    ParsedList parsed;
    parseInto(&parsed, colr, UINT64_MAX - 9);
    EXPECT_EQ(parsed.result, OXEL_RESULT_BMFF_PARSE_FAILED);
    // The message names the 'colr', which shows that the container's own offset check passed and
    // the one for the profile did the refusing.
    EXPECT_STREQ(parsed.diag.error, "Box[colr] ICC profile offset overflows");
  }
}

// The parser adds to the list and never clears it first, so a caller that reuses a list for a new
// container must empty it. The first entry is opaque, so its payload copy must also survive the
// second call.
TEST(PropertyContainer, AppendsToAListThatAlreadyHoldsProperties) {
  ParsedList parsed;
  parseInto(&parsed, BoxBuilder("mdcv").u8(1).bytes());
  ASSERT_EQ(parsed.result, OXEL_RESULT_OK);
  parseInto(&parsed, BoxBuilder("pasp").u32(1).u32(2).bytes());
  ASSERT_EQ(parsed.result, OXEL_RESULT_OK);
  ASSERT_EQ(parsed.count(), 2u);
  EXPECT_EQ(parsed.type(0), "mdcv");
  EXPECT_EQ(parsed.type(1), "pasp");
}

TEST(PropertyContainer, AcceptsAZeroFilledList) {
  // A list that was only zeroed has an element size of 0. The parser must set the size itself
  // before it appends, so callers whose structures start out zeroed need not call oxelArrayInit.
  oxelArray list;
  memset(&list, 0, sizeof(list));
  const std::vector<uint8_t> children = BoxBuilder("mdcv").u8(1).bytes();
  // The diagnostics pointer is null here, which is allowed.
  EXPECT_EQ(oxelParseItemPropertyContainerBox(&list, 0, children.data(), children.size(), false, nullptr),
            OXEL_RESULT_OK);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.elementSize, sizeof(oxelProperty));
  oxelPropertyListDestroy(&list);
  // Destroying resets the pointer as well as freeing the memory, so no dangling address is left in
  // the list.
  EXPECT_EQ(list.data, nullptr);
}

TEST(PropertyContainer, FailedAllocationsLeaveAFreeableList) {
  // Opaque boxes with payloads alternate with parsed ones. An allocation can thus fail while a
  // payload is copied or while the list grows, with entries of both kinds already in place.
  const std::vector<uint8_t> children = concat({
      BoxBuilder("mdcv").zeros(24).bytes(),
      FullBox("ispe", 0, 0).u32(8).u32(8).bytes(),
      BoxBuilder("uuid").usertype(sampleUUID()).u32(1).bytes(),
      BoxBuilder("cclv").u8(0).u8(1).bytes(),
      BoxBuilder("pasp").u32(1).u32(1).bytes(),
      BoxBuilder("ndwt").u32(3).bytes(),
  });
  // List and diagnostics are made and freed inside the lambda, so a run starts from nothing and
  // does not depend on how an earlier one ended.
  test::expectCleanAllocationFailures([&]() {
    oxelArray list;
    oxelArrayInit(&list, sizeof(oxelProperty));
    oxelDiagnostics diag = {};
    const oxelResult result =
        oxelParseItemPropertyContainerBox(&list, 0, children.data(), children.size(), false, &diag);
    if (result == OXEL_RESULT_OK) {
      EXPECT_EQ(list.count, 6u);
    } else {
      // A failed run must be due to memory and say so; any other message would mean the lost
      // allocation had been mistaken for bad data.
      EXPECT_EQ(std::string(diag.error).rfind("Out of memory for ", 0), 0u) << diag.error;
    }
    // Runs after failure as well as success. Entries made before the failure still own their
    // payloads, and the one in progress must be in a state that can be freed.
    oxelPropertyListDestroy(&list);
    return result;
  });
}

TEST(PropertyFind, ReturnsTheFirstPropertyOfAType) {
  ParsedList parsed;
  parseInto(&parsed, concat({
                         BoxBuilder("pasp").u32(1).u32(1).bytes(),
                         FullBox("ispe", 0, 0).u32(10).u32(20).bytes(),
                         FullBox("ispe", 0, 0).u32(30).u32(40).bytes(),
                         BoxBuilder("mdcv").u8(1).bytes(),
                     }));
  ASSERT_EQ(parsed.result, OXEL_RESULT_OK);
  const oxelProperty* ispe = oxelPropertyFind(&parsed.list, "ispe");
  ASSERT_NE(ispe, nullptr);
  // Of the two 'ispe' entries the earlier one is returned, as the address of the element in the
  // list and not a copy. The pointer is therefore of no use once the list has been destroyed.
  EXPECT_EQ(ispe, &parsed.at(1));
  // Opaque entries are found by type too, so a caller has to look at isOpaque before it reads a
  // typed member.
  EXPECT_EQ(oxelPropertyFind(&parsed.list, "mdcv"), &parsed.at(3));
  // A type that is absent gives null, and so does the search in an empty list below.
  EXPECT_EQ(oxelPropertyFind(&parsed.list, "colr"), nullptr);

  oxelArray empty;
  oxelArrayInit(&empty, sizeof(oxelProperty));
  EXPECT_EQ(oxelPropertyFind(&empty, "ispe"), nullptr);
}

}  // namespace
}  // namespace oxel
