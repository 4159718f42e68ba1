/*
 * Tests oxelSequenceHeaderParse with AV1 headers built bit by bit and with real AVIF files. For a
 * synthetic sample, writeSequenceHeader turns a SequenceHeaderFields value into bits,
 * exactSequenceHeader picks field widths that end on a byte, obu wraps the payload, and parse runs
 * the parser on it. parse first fills the output with a byte pattern, and untouched looks for that
 * pattern after a refused sample. The corpus test walks the file's boxes to the primary item's
 * first extent, then compares the parsed header with the file name and the 'ispe' property.
 */
#include "parse/sequence_header.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "core/codec_type.h"
#include "oxel/oxel.h"
#include "support/corpus.h"

namespace oxel {
namespace {

// OBU types as obu() shifts them into the header byte: a sequence header with a size field starts
// with 1 << 3 | 2 = 0x0A.
constexpr uint32_t kObuSequenceHeader = 1;
constexpr uint32_t kObuTemporalDelimiter = 2;
constexpr uint32_t kObuFrame = 6;
constexpr uint32_t kObuPadding = 15;

// Writes bit fields most significant bit first; bytes() pads the last byte
// with zero bits.
class BitWriter {
 public:
  // Writes the low count bits of v; a count of 0 writes nothing, which uvlc relies on for the
  // value 0. Returning the writer lets calls be chained in bitstream order.
  BitWriter& bits(uint64_t v, uint32_t count) {
    for (uint32_t i = count; i > 0; --i) {
      // A new zero byte is added only when the previous one is full, so just the one bits need
      // setting. On an empty writer, bits(5, 3) leaves the single byte 0xA0.
      if (bitCount_ % 8 == 0) bytes_.push_back(0);
      if ((v >> (i - 1)) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ % 8));
      ++bitCount_;
    }
    return *this;
  }
  BitWriter& flag(bool b) { return bits(b, 1); }
  // AV1 uvlc: leading zeros, a one, then the value's low bits.
  BitWriter& uvlc(uint32_t v) {
    // Widened to 64 bits because adding one to 0xFFFFFFFF would wrap to 0 in 32 bits, and the loop
    // below looks for the highest set bit.
    const uint64_t plusOne = uint64_t{v} + 1;
    uint32_t leadingZeros = 0;
    while ((plusOne >> (leadingZeros + 1)) != 0) ++leadingZeros;
    // For v = 4, plusOne is 5 (binary 101) and leadingZeros is 2, so the output is 00, 1, 01. For
    // v = 0 it is a lone 1.
    bits(0, leadingZeros);
    bits(1, 1);
    return bits(plusOne - (uint64_t{1} << leadingZeros), leadingZeros);
  }
  // Counts the bits written, not the zero padding in the last byte, so a remainder modulo 8 shows
  // that padding exists.
  size_t bitCount() const { return bitCount_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bitCount_ = 0;
};

struct OperatingPoint {
  uint32_t idc = 0;
  uint32_t level = 8;
  uint32_t tier = 0;  // coded only above level 7
  // Both flags reach the bitstream only if the header-wide switch of the same kind is on:
  // decoderModelInfo for this one, the header's initialDisplayDelay for the next.
  bool decoderModel = false;
  bool initialDisplayDelay = false;
};

// The syntax elements of a sequence header, with the defaults of a plain
// 8-bit 4:2:0 still picture.
struct SequenceHeaderFields {
  uint32_t profile = 0;
  bool stillPicture = true;
  // While this is true, the timing, operating point, frame id, order hint and screen content
  // fields below are not written, whatever they hold.
  bool reduced = true;
  // Written only for a reduced header; otherwise the level comes from each operating point.
  uint32_t reducedLevel = 13;
  bool timingInfo = false;
  bool equalPictureInterval = false;
  uint32_t numTicksPerPictureMinus1 = 0;
  // Set this only together with timingInfo: its own flag is written inside the timing block, while
  // the operating point loop tests it alone and would add bits that no flag announces.
  bool decoderModelInfo = false;
  uint32_t bufferDelayLengthMinus1 = 0;
  bool initialDisplayDelay = false;
  // Must hold 1 to 32 entries, since the count is coded minus one in five bits.
  std::vector<OperatingPoint> operatingPoints = {OperatingPoint{}};
  // Sizes are coded minus one in as few as 12 bits, so keep both between 1 and 4096; a larger
  // value would lose its top bits.
  uint32_t maxWidth = 300;
  uint32_t maxHeight = 200;
  bool frameIdNumbers = false;
  bool enableOrderHint = false;
  bool chooseScreenContentTools = false;
  bool forceScreenContentTools = false;
  bool chooseIntegerMv = false;
  bool highBitdepth = false;
  bool twelveBit = false;
  bool monochrome = false;
  bool colorDescription = false;
  // Written only with colorDescription, but the colour test compares the parsed values with these
  // either way. The default of 2 is therefore also what the parser must report when the header has
  // no description.
  uint32_t colorPrimaries = 2, transferCharacteristics = 2, matrixCoefficients = 2;
  bool fullRange = false;
  uint32_t subsamplingX = 1, subsamplingY = 1;  // coded only for 12-bit profile 2
  uint32_t chromaSamplePosition = 0;
};

// Writes the fields in AV1 syntax order, with each condition mirroring the one a parser must
// apply. A wrong condition here shifts the bits after it, so tests fail on fields far from the
// mistake. widthBits and heightBits are 1 to 16, as they are coded minus one in four bits.
void writeSequenceHeader(BitWriter* w, const SequenceHeaderFields& f, uint32_t widthBits, uint32_t heightBits) {
  w->bits(f.profile, 3).flag(f.stillPicture).flag(f.reduced);
  if (f.reduced) {
    w->bits(f.reducedLevel, 5);
  } else {
    w->flag(f.timingInfo);
    if (f.timingInfo) {
      // Display tick and time scale. Their values are not checked by the tests; they only have to
      // take up 64 bits.
      w->bits(1001, 32).bits(60000, 32).flag(f.equalPictureInterval);
      if (f.equalPictureInterval) w->uvlc(f.numTicksPerPictureMinus1);
      w->flag(f.decoderModelInfo);
      // The first field sets the bit length of the two delays written later for each operating
      // point; the last ten bits are two five-bit lengths that only need to be skipped.
      if (f.decoderModelInfo) w->bits(f.bufferDelayLengthMinus1, 5).bits(90000, 32).bits(0x3FF, 10);
    }
    w->flag(f.initialDisplayDelay).bits(f.operatingPoints.size() - 1, 5);
    for (const OperatingPoint& op : f.operatingPoints) {
      w->bits(op.idc, 12).bits(op.level, 5);
      // Levels 0 to 7 have no tier bit, so a tier set on such a point is dropped here.
      if (op.level > 7) w->bits(op.tier, 1);
      if (f.decoderModelInfo) {
        w->flag(op.decoderModel);
        if (op.decoderModel) {
          // The shift is done in 64 bits because the length can reach 32: bufferDelayLengthMinus1
          // = 31 gives 2^32 - 1, which is 32 one bits.
          const uint64_t allOnes = (uint64_t{1} << (f.bufferDelayLengthMinus1 + 1)) - 1;
          // Two delays of equal length, one all ones and one all zeros, then the low delay flag. A
          // parser using the wrong length lands on bits that differ.
          w->bits(allOnes, f.bufferDelayLengthMinus1 + 1).bits(0, f.bufferDelayLengthMinus1 + 1).flag(true);
        }
      }
      if (f.initialDisplayDelay) {
        w->flag(op.initialDisplayDelay);
        if (op.initialDisplayDelay) w->bits(9, 4);
      }
    }
  }
  // The two widths come before the two sizes. With widthBits 16 and maxWidth 300, the fields are
  // 15 in four bits and 299 in sixteen.
  w->bits(widthBits - 1, 4).bits(heightBits - 1, 4).bits(f.maxWidth - 1, widthBits).bits(f.maxHeight - 1, heightBits);
  if (!f.reduced) {
    w->flag(f.frameIdNumbers);
    if (f.frameIdNumbers) w->bits(0x7F, 7);
  }
  w->flag(true).bits(3, 2);  // 128x128 superblocks, filter intra, intra edge
  if (!f.reduced) {
    // Four inter tool flags, all on, followed by the order hint switch, which controls both the
    // two bits after it and the three-bit length further down.
    w->bits(0xF, 4).flag(f.enableOrderHint);
    if (f.enableOrderHint) w->bits(3, 2);
    w->flag(f.chooseScreenContentTools);
    // Letting each frame choose counts as enabled, so the integer motion vector flags follow in
    // that case as well as when the tools are forced on.
    bool screenContentTools = f.chooseScreenContentTools;
    if (!f.chooseScreenContentTools) {
      w->flag(f.forceScreenContentTools);
      screenContentTools = f.forceScreenContentTools;
    }
    if (screenContentTools) {
      w->flag(f.chooseIntegerMv);
      if (!f.chooseIntegerMv) w->flag(true);
    }
    // The order hint length comes after the screen content flags, not beside the order hint
    // switch, so it needs a second test of the same field.
    if (f.enableOrderHint) w->bits(6, 3);
  }
  w->bits(7, 3);  // superres, cdef, restoration

  w->flag(f.highBitdepth);
  // The 12-bit flag exists only in profile 2 with high bit depth. Setting twelveBit elsewhere
  // writes nothing, and the header still means 8 or 10 bits.
  if (f.profile == 2 && f.highBitdepth) w->flag(f.twelveBit);
  // Profile 1 has no monochrome flag, so leave monochrome false there; the branches below would
  // otherwise skip fields that the parser expects.
  if (f.profile != 1) w->flag(f.monochrome);
  w->flag(f.colorDescription);
  if (f.colorDescription) w->bits(f.colorPrimaries, 8).bits(f.transferCharacteristics, 8).bits(f.matrixCoefficients, 8);
  // This exact triple implies 4:4:4 and full range, so neither the range bit nor a chroma position
  // is written for it unless the header is monochrome.
  const bool srgb = f.colorDescription && f.colorPrimaries == 1 && f.transferCharacteristics == 13 &&
                    f.matrixCoefficients == 0;
  // Tracks the subsampling the header ends up with, coded or implied, because the chroma position
  // is present only for 4:2:0. Profile 1 matches no branch below and stays at 0, 0, which is
  // 4:4:4.
  uint32_t subsamplingX = 0, subsamplingY = 0;
  if (f.monochrome) {
    w->flag(f.fullRange);
  } else if (!srgb) {
    w->flag(f.fullRange);
    if (f.profile == 0) {
      subsamplingX = subsamplingY = 1;
    } else if (f.profile == 2 && f.highBitdepth && f.twelveBit) {
      subsamplingX = f.subsamplingX;
      w->bits(subsamplingX, 1);
      // The vertical bit follows only if the horizontal one is set. With subsamplingX = 0 the
      // format is 4:4:4, and f.subsamplingY is ignored even though it defaults to 1.
      if (subsamplingX) {
        subsamplingY = f.subsamplingY;
        w->bits(subsamplingY, 1);
      }
    } else if (f.profile == 2) {
      subsamplingX = 1;
    }
    if (subsamplingX && subsamplingY) w->bits(f.chromaSamplePosition, 2);
  }
  if (!f.monochrome) w->flag(false);  // separate_uv_delta_q
  w->flag(true);                      // film_grain_params_present
}

// The header's bits with no padding at all: the frame size field widths
// are chosen so that the last field ends a byte, so a parser that reads one
// bit more than it should runs out of data.
std::vector<uint8_t> exactSequenceHeader(const SequenceHeaderFields& f) {
  // The two widths add up to between 32 and 24, which covers every remainder modulo 8, so some
  // pair always fits. The default header has 32 other bits, so 16 and 16 match at once and give 64
  // bits, or 8 bytes. The lower limit of 12 is what caps the frame size at 4096.
  for (uint32_t widthBits = 16; widthBits >= 12; --widthBits) {
    for (uint32_t heightBits = 16; heightBits >= 12; --heightBits) {
      BitWriter w;
      writeSequenceHeader(&w, f, widthBits, heightBits);
      if (w.bitCount() % 8 == 0) return w.bytes();
    }
  }
  ADD_FAILURE() << "no field widths end the header on a byte";
  return {};
}

// Encodes seven bits per byte, lowest first: 300 becomes 0xAC 0x02. minimumBytes pads with zero
// groups, which keeps the value but makes the coding longer.
std::vector<uint8_t> leb128(uint64_t v, size_t minimumBytes = 1) {
  std::vector<uint8_t> out;
  // A do loop so that 0 still yields one byte, as an empty OBU needs a size of 0x00.
  do {
    out.push_back(static_cast<uint8_t>(v & 0x7F));
    v >>= 7;
  } while (v != 0 || out.size() < minimumBytes);
  // The continuation bit goes on every byte but the last, and only now, because the final length
  // is not known inside the loop.
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i] |= 0x80;
  return out;
}

struct ObuOptions {
  bool sizeField = true;
  bool extension = false;
};

// Builds one OBU: header byte, optional extension byte, optional size, payload. Without a size
// field the payload runs to the end of the sample, so such an OBU has to come last.
std::vector<uint8_t> obu(uint32_t type, const std::vector<uint8_t>& payload, ObuOptions options = {}) {
  std::vector<uint8_t> out = {
      static_cast<uint8_t>(type << 3 | uint32_t{options.extension} << 2 | uint32_t{options.sizeField} << 1)};
  if (options.extension) out.push_back(0x48);  // temporal_id 2, spatial_id 1
  if (options.sizeField) {
    // The size counts the payload alone, not the header or extension byte.
    const std::vector<uint8_t> size = leb128(payload.size());
    out.insert(out.end(), size.begin(), size.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Parses a copy of exactly the sample's size (so that a sanitizer sees any
// over-read) into a header prefilled with a sentinel.
bool parse(const std::vector<uint8_t>& sample, oxelSequenceHeader* header,
           oxelCodecType codecType = OXEL_CODEC_TYPE_AV1) {
  std::vector<uint8_t> exact(sample);
  // Done on every call, so a test can reuse one header variable without values from an earlier
  // parse hiding a missing write.
  memset(header, 0xA5, sizeof(*header));
  const oxelROData data = {exact.data(), exact.size()};
  return oxelSequenceHeaderParse(header, &data, codecType);
}

// Compares raw bytes, padding included. That works because both structs were filled as a whole
// with the same pattern, and it also catches a write to a field no test names.
bool untouched(const oxelSequenceHeader& header) {
  oxelSequenceHeader sentinel;
  memset(&sentinel, 0xA5, sizeof(sentinel));
  return memcmp(&header, &sentinel, sizeof(header)) == 0;
}

// Checks each output field for one fixed header. The values differ from the writer's defaults
// where possible, so a field that was skipped or swapped shows up.
TEST(SequenceHeader, ParsesAReducedStillPictureHeader) {
  SequenceHeaderFields f;
  f.profile = 0;
  f.reducedLevel = 13;
  f.maxWidth = 1204;
  f.maxHeight = 800;
  f.highBitdepth = true;
  f.colorDescription = true;
  f.colorPrimaries = 9;
  f.transferCharacteristics = 16;
  f.matrixCoefficients = 9;
  f.fullRange = false;
  f.chromaSamplePosition = 2;
  oxelSequenceHeader h;
  ASSERT_TRUE(parse(obu(kObuSequenceHeader, exactSequenceHeader(f)), &h));
  EXPECT_EQ(h.reducedStillPictureHeader, 1);
  EXPECT_EQ(h.maxWidth, 1204u);
  EXPECT_EQ(h.maxHeight, 800u);
  EXPECT_EQ(h.bitDepth, 10u);
  EXPECT_EQ(h.yuvFormat, OXEL_PIXEL_FORMAT_YUV420);
  EXPECT_EQ(h.chromaSamplePosition, OXEL_CHROMA_SAMPLE_POSITION_COLOCATED);
  EXPECT_EQ(h.colorPrimaries, 9);
  EXPECT_EQ(h.transferCharacteristics, 16);
  EXPECT_EQ(h.matrixCoefficients, 9);
  EXPECT_EQ(h.range, OXEL_RANGE_LIMITED);
  EXPECT_EQ(h.av1C.seqProfile, 0);
  EXPECT_EQ(h.av1C.seqLevelIdx0, 13);
  EXPECT_EQ(h.av1C.seqTier0, 0);
  EXPECT_EQ(h.av1C.highBitdepth, 1);
  EXPECT_EQ(h.av1C.twelveBit, 0);
  EXPECT_EQ(h.av1C.monochrome, 0);
  EXPECT_EQ(h.av1C.chromaSubsamplingX, 1);
  EXPECT_EQ(h.av1C.chromaSubsamplingY, 1);
  EXPECT_EQ(h.av1C.chromaSamplePosition, 2);
}

// Each case changes only what it needs from the 8-bit 4:2:0 defaults and lists the expected result
// by hand. Monochrome cases expect subsampling 1, 1 and position 0 although the header codes
// neither.
TEST(SequenceHeader, ColourConfigurationOfEveryProfile) {
  struct Expected {
    uint32_t bitDepth;
    oxelPixelFormat format;
    uint8_t subsamplingX, subsamplingY;
    uint8_t chromaSamplePosition;
    oxelRange range;
  };
  struct Case {
    const char* name;
    std::function<void(SequenceHeaderFields*)> set;
    Expected expected;
  };
  const Case cases[] = {
      {"profile 0, 8-bit 4:2:0",
       [](SequenceHeaderFields* f) { f->chromaSamplePosition = 1; },
       {8, OXEL_PIXEL_FORMAT_YUV420, 1, 1, 1, OXEL_RANGE_LIMITED}},
      {"profile 0, 10-bit 4:2:0, full range",
       [](SequenceHeaderFields* f) {
         f->highBitdepth = true;
         f->fullRange = true;
         f->chromaSamplePosition = 3;
       },
       {10, OXEL_PIXEL_FORMAT_YUV420, 1, 1, 3, OXEL_RANGE_FULL}},
      {"profile 0, monochrome",
       [](SequenceHeaderFields* f) {
         f->monochrome = true;
         f->fullRange = true;
       },
       {8, OXEL_PIXEL_FORMAT_YUV400, 1, 1, 0, OXEL_RANGE_FULL}},
      {"profile 1, 8-bit 4:4:4",
       [](SequenceHeaderFields* f) { f->profile = 1; },
       {8, OXEL_PIXEL_FORMAT_YUV444, 0, 0, 0, OXEL_RANGE_LIMITED}},
      {"profile 1, 10-bit 4:4:4",
       [](SequenceHeaderFields* f) {
         f->profile = 1;
         f->highBitdepth = true;
         f->fullRange = true;
       },
       {10, OXEL_PIXEL_FORMAT_YUV444, 0, 0, 0, OXEL_RANGE_FULL}},
      {"profile 2, 8-bit 4:2:2",
       [](SequenceHeaderFields* f) { f->profile = 2; },
       {8, OXEL_PIXEL_FORMAT_YUV422, 1, 0, 0, OXEL_RANGE_LIMITED}},
      {"profile 2, 10-bit 4:2:2",
       [](SequenceHeaderFields* f) {
         f->profile = 2;
         f->highBitdepth = true;
       },
       {10, OXEL_PIXEL_FORMAT_YUV422, 1, 0, 0, OXEL_RANGE_LIMITED}},
      {"profile 2, 10-bit monochrome",
       [](SequenceHeaderFields* f) {
         f->profile = 2;
         f->highBitdepth = true;
         f->monochrome = true;
       },
       {10, OXEL_PIXEL_FORMAT_YUV400, 1, 1, 0, OXEL_RANGE_LIMITED}},
      {"profile 2, 12-bit 4:4:4",
       [](SequenceHeaderFields* f) {
         f->profile = 2;
         f->highBitdepth = f->twelveBit = true;
         f->subsamplingX = 0;
         f->fullRange = true;
       },
       {12, OXEL_PIXEL_FORMAT_YUV444, 0, 0, 0, OXEL_RANGE_FULL}},
      {"profile 2, 12-bit 4:2:2",
       [](SequenceHeaderFields* f) {
         f->profile = 2;
         f->highBitdepth = f->twelveBit = true;
         f->subsamplingX = 1;
         // With twelve bits, both subsampling bits are read from the header: 1 then 0 here gives
         // 4:2:2, while the 4:4:4 case above codes a single 0.
         f->subsamplingY = 0;
       },
       {12, OXEL_PIXEL_FORMAT_YUV422, 1, 0, 0, OXEL_RANGE_LIMITED}},
      {"profile 2, 12-bit 4:2:0",
       [](SequenceHeaderFields* f) {
         f->profile = 2;
         f->highBitdepth = f->twelveBit = true;
         f->chromaSamplePosition = 2;
       },
       {12, OXEL_PIXEL_FORMAT_YUV420, 1, 1, 2, OXEL_RANGE_LIMITED}},
      {"profile 2, 12-bit monochrome",
       [](SequenceHeaderFields* f) {
         f->profile = 2;
         f->highBitdepth = f->twelveBit = true;
         f->monochrome = true;
         f->fullRange = true;
       },
       {12, OXEL_PIXEL_FORMAT_YUV400, 1, 1, 0, OXEL_RANGE_FULL}},
      {"sRGB description in profile 0 means 4:4:4 full range",
       [](SequenceHeaderFields* f) {
         f->colorDescription = true;
         f->colorPrimaries = 1;
         f->transferCharacteristics = 13;
         f->matrixCoefficients = 0;
       },
       {8, OXEL_PIXEL_FORMAT_YUV444, 0, 0, 0, OXEL_RANGE_FULL}},
      {"sRGB description in profile 2, 12-bit",
       [](SequenceHeaderFields* f) {
         f->profile = 2;
         f->highBitdepth = f->twelveBit = true;
         f->colorDescription = true;
         f->colorPrimaries = 1;
         f->transferCharacteristics = 13;
         f->matrixCoefficients = 0;
       },
       {12, OXEL_PIXEL_FORMAT_YUV444, 0, 0, 0, OXEL_RANGE_FULL}},
      {"sRGB does not override monochrome",
       [](SequenceHeaderFields* f) {
         // fullRange stays false and is coded, so limited range is expected. A parser that tested
         // the sRGB triple before monochrome would report full range and 4:4:4.
         f->monochrome = true;
         f->colorDescription = true;
         f->colorPrimaries = 1;
         f->transferCharacteristics = 13;
         f->matrixCoefficients = 0;
       },
       {8, OXEL_PIXEL_FORMAT_YUV400, 1, 1, 0, OXEL_RANGE_LIMITED}},
      {"identity matrix without sRGB transfer reads the range",
       [](SequenceHeaderFields* f) {
         // Only the transfer value differs from the sRGB triple. The range bit is therefore
         // present and 0; taking the sRGB shortcut would give full range and leave the later bits
         // out of step.
         f->profile = 1;
         f->colorDescription = true;
         f->colorPrimaries = 1;
         f->transferCharacteristics = 1;
         f->matrixCoefficients = 0;
       },
       {8, OXEL_PIXEL_FORMAT_YUV444, 0, 0, 0, OXEL_RANGE_LIMITED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceHeaderFields f;
    c.set(&f);
    oxelSequenceHeader h;
    ASSERT_TRUE(parse(obu(kObuSequenceHeader, exactSequenceHeader(f)), &h));
    EXPECT_EQ(h.bitDepth, c.expected.bitDepth);
    EXPECT_EQ(h.yuvFormat, c.expected.format);
    EXPECT_EQ(h.av1C.seqProfile, f.profile);
    EXPECT_EQ(h.av1C.highBitdepth, f.highBitdepth);
    EXPECT_EQ(h.av1C.twelveBit, f.twelveBit);
    EXPECT_EQ(h.av1C.monochrome, f.monochrome);
    EXPECT_EQ(h.av1C.chromaSubsamplingX, c.expected.subsamplingX);
    EXPECT_EQ(h.av1C.chromaSubsamplingY, c.expected.subsamplingY);
    EXPECT_EQ(h.av1C.chromaSamplePosition, c.expected.chromaSamplePosition);
    EXPECT_EQ(static_cast<uint32_t>(h.chromaSamplePosition), c.expected.chromaSamplePosition);
    EXPECT_EQ(h.range, c.expected.range);
    // For cases without a colour description this compares against the default of 2, which was
    // never written to the header.
    EXPECT_EQ(h.colorPrimaries, f.colorPrimaries);
    EXPECT_EQ(h.transferCharacteristics, f.transferCharacteristics);
    EXPECT_EQ(h.matrixCoefficients, f.matrixCoefficients);
    EXPECT_EQ(h.maxWidth, 300u);
    EXPECT_EQ(h.maxHeight, 200u);
  }
}

// Every optional part before the colour configuration shifts the fields
// after it; each variant must still land on the same colour values.
TEST(SequenceHeader, FullHeadersWithTimingDecoderModelAndOperatingPoints) {
  struct Case {
    const char* name;
    std::function<void(SequenceHeaderFields*)> set;
    uint8_t level0, tier0;
  };
  const Case cases[] = {
      {"no timing info", [](SequenceHeaderFields*) {}, 8, 0},
      {"still picture flag clear", [](SequenceHeaderFields* f) { f->stillPicture = false; }, 8, 0},
      {"timing info without equal interval", [](SequenceHeaderFields* f) { f->timingInfo = true; }, 8, 0},
      {"equal interval of one tick",
       [](SequenceHeaderFields* f) {
         f->timingInfo = f->equalPictureInterval = true;
         f->numTicksPerPictureMinus1 = 0;
       },
       8, 0},
      {"equal interval with a long uvlc",
       [](SequenceHeaderFields* f) {
         f->timingInfo = f->equalPictureInterval = true;
         // Adding one gives 0xFFFFFFFF, so the code is 31 zeros, a one and 31 more bits: 63 bits,
         // with the longest run of zeros that has to be accepted.
         f->numTicksPerPictureMinus1 = 0xFFFFFFFE;
       },
       8, 0},
      {"decoder model with 32-bit delays",
       [](SequenceHeaderFields* f) {
         f->timingInfo = f->decoderModelInfo = true;
         // The longest delays possible: two 32-bit fields, so a reader limited to fewer bits per
         // call fails here.
         f->bufferDelayLengthMinus1 = 31;
         f->operatingPoints[0].decoderModel = true;
       },
       8, 0},
      {"decoder model info but no model for the point",
       [](SequenceHeaderFields* f) {
         f->timingInfo = f->decoderModelInfo = true;
         f->bufferDelayLengthMinus1 = 4;
       },
       8, 0},
      {"initial display delay",
       [](SequenceHeaderFields* f) {
         f->initialDisplayDelay = true;
         f->operatingPoints[0].initialDisplayDelay = true;
       },
       8, 0},
      {"three operating points",
       [](SequenceHeaderFields* f) {
         f->timingInfo = f->decoderModelInfo = f->initialDisplayDelay = true;
         f->bufferDelayLengthMinus1 = 9;
         // The points mix tier, decoder model and display delay, so each has a different length.
         // Only the first one's level 9 and tier 1 may be reported, yet the other two must be
         // skipped exactly.
         f->operatingPoints = {{0x103, 9, 1, true, false}, {0x101, 4, 0, false, true}, {0xFFF, 31, 1, true, true}};
       },
       9, 1},
      {"level 7 codes no tier",
       [](SequenceHeaderFields* f) { f->operatingPoints = {{0, 7, 0, false, false}, {0, 12, 1, false, false}}; }, 7,
       0},
      {"32 operating points",
       [](SequenceHeaderFields* f) {
         // 32 points is the most that the five-bit count can express. The first has its level
         // lowered to 2, so its tier of 1 is not written and 0 is expected.
         f->operatingPoints.assign(32, OperatingPoint{1, 10, 1, false, false});
         f->operatingPoints[0].level = 2;
       },
       2, 0},
      {"frame id numbers", [](SequenceHeaderFields* f) { f->frameIdNumbers = true; }, 8, 0},
      {"order hint", [](SequenceHeaderFields* f) { f->enableOrderHint = true; }, 8, 0},
      {"screen content tools chosen, integer mv forced",
       [](SequenceHeaderFields* f) { f->chooseScreenContentTools = true; }, 8, 0},
      {"screen content tools chosen, integer mv chosen",
       [](SequenceHeaderFields* f) { f->chooseScreenContentTools = f->chooseIntegerMv = true; }, 8, 0},
      {"screen content tools forced",
       [](SequenceHeaderFields* f) {
         f->forceScreenContentTools = true;
         f->enableOrderHint = true;
       },
       8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceHeaderFields f;
    f.reduced = false;
    f.profile = 0;
    f.highBitdepth = true;
    f.colorDescription = true;
    f.colorPrimaries = 9;
    f.transferCharacteristics = 18;
    f.matrixCoefficients = 9;
    f.fullRange = true;
    f.chromaSamplePosition = 1;
    f.maxWidth = 4000;
    f.maxHeight = 3000;
    // Runs after the common values are set, so a case could override them. The cases leave size
    // and colour alone, since the checks below are the same for all of them.
    c.set(&f);
    oxelSequenceHeader h;
    ASSERT_TRUE(parse(obu(kObuSequenceHeader, exactSequenceHeader(f)), &h));
    EXPECT_EQ(h.reducedStillPictureHeader, 0);
    EXPECT_EQ(h.av1C.seqLevelIdx0, c.level0);
    EXPECT_EQ(h.av1C.seqTier0, c.tier0);
    EXPECT_EQ(h.maxWidth, 4000u);
    EXPECT_EQ(h.maxHeight, 3000u);
    EXPECT_EQ(h.bitDepth, 10u);
    EXPECT_EQ(h.yuvFormat, OXEL_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(h.chromaSamplePosition, OXEL_CHROMA_SAMPLE_POSITION_VERTICAL);
    EXPECT_EQ(h.colorPrimaries, 9);
    EXPECT_EQ(h.transferCharacteristics, 18);
    EXPECT_EQ(h.matrixCoefficients, 9);
    EXPECT_EQ(h.range, OXEL_RANGE_FULL);
  }
}

TEST(SequenceHeader, FindsTheHeaderAmongOtherObus) {
  SequenceHeaderFields f;
  // Profile 1 gives 4:4:4, unlike the default profile 0, so the checks show that this header was
  // the one read.
  f.profile = 1;
  const std::vector<uint8_t> header = exactSequenceHeader(f);
  struct Case {
    const char* name;
    std::vector<uint8_t> sample;
  };
  const Case cases[] = {
      {"temporal delimiter first", concat({obu(kObuTemporalDelimiter, {}), obu(kObuSequenceHeader, header)})},
      {"padding with content first",
       concat({obu(kObuPadding, {0xFF, 0xFF, 0xFF}), obu(kObuSequenceHeader, header), obu(kObuFrame, {1, 2})})},
      {"extension headers",
       concat({obu(kObuTemporalDelimiter, {}, {true, true}), obu(kObuSequenceHeader, header, {true, true})})},
      {"header without size field runs to the end",
       concat({obu(kObuTemporalDelimiter, {}), obu(kObuSequenceHeader, header, {false, false})})},
      {"no size field and an extension header", obu(kObuSequenceHeader, header, {false, true})},
      {"size coded in 8 bytes",
       [&] {
         // Assembled by hand because obu() writes the shortest size. The header is 7 bytes long,
         // so the padded size is 0x87, six times 0x80, then 0x00: the longest form that must still
         // be accepted.
         std::vector<uint8_t> s = {kObuSequenceHeader << 3 | 2};
         const std::vector<uint8_t> size = leb128(header.size(), 8);
         s.insert(s.end(), size.begin(), size.end());
         s.insert(s.end(), header.begin(), header.end());
         return s;
       }()},
      {"trailing bytes after the header's fields", obu(kObuSequenceHeader, concat({header, {0x80, 0, 0}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxelSequenceHeader h;
    ASSERT_TRUE(parse(c.sample, &h));
    EXPECT_EQ(h.av1C.seqProfile, 1);
    EXPECT_EQ(h.yuvFormat, OXEL_PIXEL_FORMAT_YUV444);
    EXPECT_EQ(h.maxWidth, 300u);
  }
}

TEST(SequenceHeader, RefusesBrokenSamplesAndLeavesTheOutputAlone) {
  // Eight bytes that parse successfully on their own, so each case built from it fails because of
  // the one thing that was changed around it.
  const std::vector<uint8_t> valid = exactSequenceHeader(SequenceHeaderFields{});
  const auto withFields = [](std::function<void(SequenceHeaderFields*)> set) {
    SequenceHeaderFields f;
    set(&f);
    return obu(kObuSequenceHeader, exactSequenceHeader(f));
  };
  // A one-byte OBU header, then an obu_size coded as LEB128 bytes.
  const auto withSizeBytes = [&](uint32_t type, const std::vector<uint8_t>& size, const std::vector<uint8_t>& rest) {
    // The size bytes are passed through as given, which allows sizes that leb128 and obu would not
    // produce, such as one larger than the payload.
    return concat({{static_cast<uint8_t>(type << 3 | 2)}, size, rest});
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> sample;
  };
  const Case cases[] = {
      {"empty sample", {}},
      {"forbidden bit", concat({{0x80 | (kObuSequenceHeader << 3) | 2, static_cast<uint8_t>(valid.size())}, valid})},
      {"only a temporal delimiter", obu(kObuTemporalDelimiter, {})},
      {"only frame OBUs", concat({obu(kObuFrame, {1, 2, 3}), obu(kObuFrame, {4})})},
      {"sequence header of size 0", concat({obu(kObuTemporalDelimiter, {}), obu(kObuSequenceHeader, {})})},
      {"OBU size past the sample", withSizeBytes(kObuSequenceHeader, {static_cast<uint8_t>(valid.size() + 1)}, valid)},
      {"OBU size cut", {kObuSequenceHeader << 3 | 2, 0x80}},
      {"extension byte missing", {kObuSequenceHeader << 3 | 4}},
      // Taken modulo 2^32 the size would be the header's own.
      {"OBU size above 32 bits", withSizeBytes(kObuSequenceHeader, leb128((uint64_t{1} << 32) + valid.size()), valid)},
      // A ninth byte would end this size at 0 and the header after it would parse.
      {"LEB128 longer than 8 bytes",
       concat({withSizeBytes(kObuTemporalDelimiter, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {}),
               obu(kObuSequenceHeader, valid)})},
      {"seq_profile 3", withFields([](SequenceHeaderFields* f) { f->profile = 3; })},
      {"reduced header without still picture", withFields([](SequenceHeaderFields* f) { f->stillPicture = false; })},
      {"uvlc of 32 leading zeros",
       [&] {
         BitWriter w;
         // A full header up to its uvlc: 3 + 1 + 1 + 1 + 32 + 32 + 1 = 71 bits, then 32 zeros and
         // the one, ending at bit 104.
         w.bits(0, 3).flag(false).flag(false).flag(true).bits(1, 32).bits(1, 32).flag(true).bits(0, 32).flag(true);
         // BitWriter::uvlc would put 32 low bits after the one; here just seven zero bits follow.
         w.bits(0, 7);
         return obu(kObuSequenceHeader, w.bytes());
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxelSequenceHeader h;
    EXPECT_FALSE(parse(c.sample, &h));
    EXPECT_TRUE(untouched(h));
  }

  oxelSequenceHeader h;
  // The same bytes are valid as AV1, so the codec type is the only reason for the refusal.
  EXPECT_FALSE(parse(obu(kObuSequenceHeader, valid), &h, OXEL_CODEC_TYPE_UNKNOWN));
  EXPECT_TRUE(untouched(h));
}

// The headers are written without padding, so every shorter payload cuts a
// field that is still to be read.
TEST(SequenceHeader, EveryTruncatedHeaderFails) {
  // Turns on nearly all the optional parts, so the cuts fall inside the timing, decoder model,
  // operating point and colour fields in turn. The monochrome and default headers cover the short
  // paths.
  SequenceHeaderFields full;
  full.reduced = false;
  full.timingInfo = full.equalPictureInterval = full.decoderModelInfo = full.initialDisplayDelay = true;
  // A uvlc of medium length: 1001 lies between 512 and 1024, so it takes nine zeros, a one and
  // nine bits.
  full.numTicksPerPictureMinus1 = 1000;
  full.bufferDelayLengthMinus1 = 20;
  full.operatingPoints = {{1, 9, 1, true, true}, {2, 3, 0, true, false}};
  full.frameIdNumbers = full.enableOrderHint = full.chooseScreenContentTools = true;
  full.profile = 2;
  full.highBitdepth = full.twelveBit = true;
  full.colorDescription = true;
  full.colorPrimaries = 9;
  full.transferCharacteristics = 16;
  full.matrixCoefficients = 9;
  full.chromaSamplePosition = 2;
  SequenceHeaderFields monochrome;
  monochrome.monochrome = true;
  for (const SequenceHeaderFields& f : {full, monochrome, SequenceHeaderFields{}}) {
    const std::vector<uint8_t> header = exactSequenceHeader(f);
    oxelSequenceHeader h;
    ASSERT_TRUE(parse(obu(kObuSequenceHeader, header), &h));
    // n stops one short of the full length. Even the last cut matters: in the default header the
    // eighth byte holds the fields from highBitdepth to the film grain flag.
    for (size_t n = 0; n < header.size(); ++n) {
      SCOPED_TRACE(n);
      // obu() writes the size of the cut payload, so the OBU itself is well formed and only the
      // header inside it ends early.
      const std::vector<uint8_t> cut(header.begin(), header.begin() + n);
      EXPECT_FALSE(parse(obu(kObuSequenceHeader, cut), &h));
      EXPECT_TRUE(untouched(h));
      // Without a size field the cut header is the end of the sample.
      EXPECT_FALSE(parse(obu(kObuSequenceHeader, cut, {false, false}), &h));
    }
  }
}

// ---------------------------------------------------------------------------
// Real files: the sequence header at the start of the primary item's data,
// located with a minimal box walk of the test's own.

uint64_t readBigEndian(const std::vector<uint8_t>& file, size_t offset, size_t byteCount) {
  // A byteCount of 0 returns 0 without reading, which 'iloc' parsing needs for absent fields. Up
  // to 8 bytes fit in the result. Reading past the file makes at() throw instead of returning
  // wrong data.
  uint64_t v = 0;
  for (size_t i = 0; i < byteCount; ++i) v = (v << 8) | file.at(offset + i);
  return v;
}

// Positions are absolute file offsets: payload is the first byte after the box header, and end is
// one past the last byte.
struct Box {
  std::string type;
  size_t payload;
  size_t end;
};

// Lists the boxes directly inside [start, end) without descending. Fewer than 8 leftover bytes end
// the walk, as no box header fits in them.
std::vector<Box> childBoxes(const std::vector<uint8_t>& file, size_t start, size_t end) {
  std::vector<Box> boxes;
  while (start + 8 <= end) {
    uint64_t size = readBigEndian(file, start, 4);
    size_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the header
    // 16 bytes; a size of 0 means that the box runs to the end of its parent.
    if (size == 1) {
      size = readBigEndian(file, start + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - start;
    }
    // The size includes the header, so anything smaller is malformed, and a size of 0 after the
    // 64-bit form would loop forever. Comparing with end - start avoids overflow from adding a
    // huge size to start.
    if (size < header || size > end - start) {
      ADD_FAILURE() << "bad box at " << start;
      break;
    }
    boxes.push_back({std::string(file.begin() + start + 4, file.begin() + start + 8), start + header,
                     static_cast<size_t>(start + size)});
    start += size;
  }
  return boxes;
}

// Returns the first match, or null. The pointer refers into the vector passed in, so callers keep
// that vector in a named local while they use the result.
const Box* findBox(const std::vector<Box>& boxes, const std::string& type) {
  for (const Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// The first extent of the primary item, as {file offset, length}.
bool primaryItemExtent(const std::vector<uint8_t>& file, size_t* offset, size_t* length) {
  const std::vector<Box> top = childBoxes(file, 0, file.size());
  const Box* meta = findBox(top, "meta");
  if (!meta) return false;
  // 'meta' starts with four bytes of version and flags before its child boxes, hence the + 4.
  const std::vector<Box> metaChildren = childBoxes(file, meta->payload + 4, meta->end);
  const Box* pitm = findBox(metaChildren, "pitm");
  const Box* iloc = findBox(metaChildren, "iloc");
  if (!pitm || !iloc) return false;
  // The version byte decides the width of the item ID: 16 bits for version 0, 32 bits otherwise.
  const uint64_t primaryID = file.at(pitm->payload) == 0 ? readBigEndian(file, pitm->payload + 4, 2)
                                                          : readBigEndian(file, pitm->payload + 4, 4);
  size_t p = iloc->payload;
  const uint8_t version = file.at(p);
  p += 4;
  // Each nibble is a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths. A width
  // of 0 means that the field is absent and reads as 0. The index width is used only from version
  // 1 on.
  const size_t offsetSize = file.at(p) >> 4, lengthSize = file.at(p) & 15;
  const size_t baseOffsetSize = file.at(p + 1) >> 4, indexSize = version >= 1 ? file.at(p + 1) & 15 : 0;
  p += 2;
  // Version 2 widens both the item count and the item IDs to 32 bits.
  const size_t idSize = version == 2 ? 4 : 2;
  const uint64_t itemCount = readBigEndian(file, p, idSize);
  p += idSize;
  for (uint64_t i = 0; i < itemCount; ++i) {
    const uint64_t id = readBigEndian(file, p, idSize);
    p += idSize;
    // The method is skipped and the offsets are used as positions in the file, which is the
    // meaning of construction method 0.
    if (version >= 1) p += 2;  // construction_method
    p += 2;                    // data_reference_index
    const uint64_t baseOffset = readBigEndian(file, p, baseOffsetSize);
    p += baseOffsetSize;
    const uint64_t extentCount = readBigEndian(file, p, 2);
    p += 2;
    // Extents of other items are read too, because their widths are the only way to find where the
    // next item starts.
    for (uint64_t e = 0; e < extentCount; ++e) {
      p += indexSize;
      const uint64_t extentOffset = readBigEndian(file, p, offsetSize);
      p += offsetSize;
      const uint64_t extentLength = readBigEndian(file, p, lengthSize);
      p += lengthSize;
      if (id == primaryID && e == 0) {
        *offset = static_cast<size_t>(baseOffset + extentOffset);
        *length = static_cast<size_t>(extentLength);
        // The subtraction form cannot overflow, and the first test keeps it from going below zero.
        // On true, the caller can slice the file without further checks; on false, the outputs may
        // already have been written.
        return *offset <= file.size() && *length <= file.size() - *offset;
      }
    }
  }
  return false;
}

// The first 'ispe' of the item properties: in these files every image item
// (colour and alpha) has the same size.
bool firstSpatialExtents(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height) {
  const std::vector<Box> top = childBoxes(file, 0, file.size());
  const Box* meta = findBox(top, "meta");
  if (!meta) return false;
  const std::vector<Box> metaChildren = childBoxes(file, meta->payload + 4, meta->end);
  const Box* iprp = findBox(metaChildren, "iprp");
  if (!iprp) return false;
  // Unlike 'meta', 'iprp' and 'ipco' have no version and flags, so their children start right at
  // the payload.
  const std::vector<Box> iprpChildren = childBoxes(file, iprp->payload, iprp->end);
  const Box* ipco = findBox(iprpChildren, "ipco");
  if (!ipco) return false;
  const std::vector<Box> properties = childBoxes(file, ipco->payload, ipco->end);
  const Box* ispe = findBox(properties, "ispe");
  if (!ispe) return false;
  *width = static_cast<uint32_t>(readBigEndian(file, ispe->payload + 4, 4));
  *height = static_cast<uint32_t>(readBigEndian(file, ispe->payload + 8, 4));
  return true;
}

// What a corpus file name promises: "fox.profile2.12bpc.yuv422.monochrome.avif"
// is profile 2, 12-bit, and YUV400 despite the yuv422 in it.
struct NamedExpectations {
  // The initial values mean that the name says nothing on the subject, and the corpus test then
  // skips that check.
  int profile = -1;
  uint32_t bitDepth = 0;
  oxelPixelFormat format = OXEL_PIXEL_FORMAT_NONE;
};

NamedExpectations expectationsFromName(const std::string& name) {
  NamedExpectations e;
  std::vector<std::string> tokens;
  std::string token;
  for (char ch : name) {
    // Splitting on both characters gives whole tokens, so "yuv420" has to match exactly and is not
    // found inside a longer word.
    if (ch == '.' || ch == '-') {
      tokens.push_back(token);
      token.clear();
    } else {
      token += ch;
    }
  }
  tokens.push_back(token);
  bool monochrome = false;
  for (const std::string& t : tokens) {
    // rfind with position 0 is a prefix test; the length of 8 allows exactly one character after
    // "profile".
    if (t.rfind("profile", 0) == 0 && t.size() == 8) e.profile = t[7] - '0';
    // stoul stops at the first non-digit, so "12bpc" gives 12. A token ending in "bpc" must start
    // with a number, or stoul throws.
    if (t.size() > 3 && t.compare(t.size() - 3, 3, "bpc") == 0) e.bitDepth = std::stoul(t);
    if (t == "yuv420") e.format = OXEL_PIXEL_FORMAT_YUV420;
    if (t == "yuv422") e.format = OXEL_PIXEL_FORMAT_YUV422;
    if (t == "yuv444") e.format = OXEL_PIXEL_FORMAT_YUV444;
    if (t == "monochrome") monochrome = true;
  }
  // Applied after the loop, so it wins over a yuv token wherever the two stand in the name.
  if (monochrome) e.format = OXEL_PIXEL_FORMAT_YUV400;
  return e;
}

TEST(SequenceHeader, ParsesEveryCorpusPrimaryItem) {
  const std::vector<std::string> files = test::corpusFiles(".avif");
  ASSERT_FALSE(files.empty());
  size_t withProfile = 0;
  for (const std::string& path : files) {
    // Without a slash, find_last_of returns npos, and adding one wraps to 0, which keeps the whole
    // path as the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = test::readFile(path);
    size_t offset = 0, length = 0;
    if (!primaryItemExtent(file, &offset, &length)) {
      // Records the failure and goes on, so one bad file does not hide the results of the rest.
      ADD_FAILURE() << "no primary item extent";
      continue;
    }
    const std::vector<uint8_t> sample(file.begin() + offset, file.begin() + offset + length);
    oxelSequenceHeader h;
    if (!parse(sample, &h)) {
      ADD_FAILURE() << "no sequence header parsed";
      continue;
    }
    // Files in the corpus are expected to use the reduced header; adding one with a full header
    // would fail here.
    EXPECT_EQ(h.reducedStillPictureHeader, 1);

    const NamedExpectations e = expectationsFromName(name);
    if (e.profile >= 0) {
      ++withProfile;
      EXPECT_EQ(h.av1C.seqProfile, e.profile);
    }
    if (e.bitDepth) {
      EXPECT_EQ(h.bitDepth, e.bitDepth);
    }
    if (e.format != OXEL_PIXEL_FORMAT_NONE) {
      EXPECT_EQ(h.yuvFormat, e.format);
      EXPECT_EQ(h.av1C.monochrome, e.format == OXEL_PIXEL_FORMAT_YUV400);
    }
    uint32_t width = 0, height = 0;
    if (firstSpatialExtents(file, &width, &height)) {
      // The header's maximum size has to equal the image size in the container, not merely be
      // large enough for it.
      EXPECT_EQ(h.maxWidth, width);
      EXPECT_EQ(h.maxHeight, height);
    } else {
      ADD_FAILURE() << "no 'ispe'";
    }
    // The 'av1C' twelve-bit and high-bit-depth flags agree with the depth.
    EXPECT_EQ(h.av1C.twelveBit, h.bitDepth == 12);
    EXPECT_EQ(h.av1C.highBitdepth, h.bitDepth > 8);
  }
  // The name checks are conditional, so they would pass without testing anything if the names
  // stopped matching. Requiring more than 100 profile matches guards against that.
  EXPECT_GT(withProfile, 100u);
}

}  // namespace
}  // namespace oxel
