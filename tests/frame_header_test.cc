// The tile layout of a frame, read from its headers to bound a codec's
// threads: stills and sequences of our encoder with known tilings, corpus
// files, and bytes that must give "unknown".
#include "parse/frame_header.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/corpus.h"
#include "support/encoding.h"
#include "support/payloads.h"

namespace oxel {
namespace {

using test::ImagePtr;

// One row of encoder settings, filled positionally by the tests. The tiling fields are log2
// requests: 1 asks for two columns or rows, 3 for eight. The real count can be lower when the
// frame has too few superblocks.
struct Encoding {
  uint32_t width, height;
  uint32_t frames;  // 1: a still (reduced header); more: a sequence
  int32_t tileColsLog2, tileRowsLog2;
  bool autoTiling;
  const char* sbSize;  // libaom's "sb-size", or null
};

// Runs the whole encoder and returns the finished file. The checks are EXPECTs because a function
// that returns a value cannot use ASSERT, so after a failure it goes on and the caller gets
// whatever was written.
std::vector<uint8_t> encode(const Encoding& e) {
  test::EncoderOwner encoder;
  encoder->speed = 9;
  encoder->quality = 40;
  encoder->codecChoice = OXEL_CODEC_CHOICE_AOM;
  encoder->tileColsLog2 = e.tileColsLog2;
  encoder->tileRowsLog2 = e.tileRowsLog2;
  encoder->autoTiling = e.autoTiling;
  if (e.sbSize) {
    EXPECT_EQ(oxelEncoderSetCodecSpecificOption(encoder.encoder, "sb-size", e.sbSize), OXEL_RESULT_OK);
  }
  for (uint32_t i = 0; i < e.frames; ++i) {
    ImagePtr image(test::makeTestImage(e.width, e.height, 8, OXEL_PIXEL_FORMAT_YUV420, false, i + 1));
    // A single frame must carry the SINGLE flag to come out as a still. With NONE it would be
    // coded as a sequence, and the reduced header would go untested.
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1,
                                  e.frames == 1 ? OXEL_ADD_IMAGE_FLAG_SINGLE : OXEL_ADD_IMAGE_FLAG_NONE),
              OXEL_RESULT_OK)
        << encoder->diag.error;
  }
  test::OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

// The span only points into the sample, so the vector has to outlive the call. A false return
// means "unknown"; the tests below also check that the layout is then left alone.
bool layoutOf(const std::vector<uint8_t>& sample, oxelTileLayout* layout) {
  const oxelROData span = {sample.data(), sample.size()};
  return oxelFirstFrameTileLayout(&span, layout);
}

TEST(FrameHeader, ReadsTheTileLayout) {
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t columns, rows;
  } cases[] = {
      {"still, one tile", encode({320, 240, 1, 0, 0, false, nullptr}), 1, 1},
      {"still, 2 x 2", encode({640, 480, 1, 1, 1, false, nullptr}), 2, 2},
      // 640 wide is 10 superblocks of 64: log2 2 asks for 4 columns of 3.
      {"still, 4 x 1", encode({640, 480, 1, 2, 0, false, nullptr}), 4, 1},
      // ... and 5 of 128: columns of 2 make 3 of them.
      {"still, 128x128 superblocks", encode({640, 480, 1, 2, 0, false, "128"}), 3, 1},
      {"still, 1 x 8 rows", encode({256, 1024, 1, 0, 3, false, nullptr}), 1, 8},
      // One tile per 512 x 512 pixels, wider than tall.
      {"still, automatic tiling", encode({2048, 1024, 1, 0, 0, true, nullptr}), 4, 2},
      {"sequence, 2 x 2", encode({640, 480, 3, 1, 1, false, nullptr}), 2, 2},
      {"sequence, one tile", encode({200, 100, 2, 0, 0, false, nullptr}), 1, 1},
      {"corpus hato", test::readFile(test::corpusPath("link-u/hato.profile0.8bpc.yuv420.avif")), 1, 1},
      {"corpus fox 4:4:4", test::readFile(test::corpusPath("link-u/fox.profile1.10bpc.yuv444.avif")), 1, 1},
      {"corpus sequence", test::readFile(test::corpusPath("link-u/star-8bpc.avifs")), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser takes coded AV1 data, not a file, so the sample is first pulled out of its
    // container.
    const std::vector<uint8_t> sample = test::codedSample(c.file);
    // Zero is no valid count, so a success that forgot to fill in the layout would fail the
    // comparisons.
    oxelTileLayout layout = {0, 0};
    ASSERT_TRUE(layoutOf(sample, &layout));
    EXPECT_EQ(layout.columns, c.columns);
    EXPECT_EQ(layout.rows, c.rows);
  }
}

// Builds one OBU with a size field. The type sits in bits 3 to 6 and 0x02 says a size follows, so
// type 1 starts with 0x0A and type 6 with 0x32. The size is written seven bits at a time, lowest
// first, with 0x80 on all but the last byte: 200 becomes 0xC8 0x01.
std::vector<uint8_t> obu(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = {static_cast<uint8_t>((type << 3) | 0x02)};
  size_t size = payload.size();
  // The body runs at least once, so an empty payload still gets its size byte of 0. The cut at 0
  // bytes below depends on that.
  do {
    out.push_back(static_cast<uint8_t>((size & 0x7F) | (size > 0x7F ? 0x80 : 0)));
    size >>= 7;
  } while (size != 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The OBUs of a sample: type and payload, in order.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> splitObus(const std::vector<uint8_t>& sample) {
  // The reverse of obu(). It expects complete OBUs that carry a size field, as the encoder's
  // samples do, and is not meant for damaged input.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> obus;
  size_t at = 0;
  while (at < sample.size()) {
    const uint8_t type = (sample[at] >> 3) & 0x0F;
    // Bit 0x04 announces an extension byte between the header byte and the size.
    size_t header = (sample[at] & 0x04) ? 2 : 1;
    size_t size = 0;
    for (uint32_t i = 0;; ++i) {
      const uint8_t byte = sample[at + header++];
      // Byte i supplies bits 7i and up: 0xC8 0x01 gives 72 + (1 << 7) = 200.
      size |= size_t{byte & 0x7Fu} << (7 * i);
      if (!(byte & 0x80)) break;
    }
    // By now header also counts the size bytes, so at + header is the first payload byte.
    obus.push_back({type, std::vector<uint8_t>(sample.begin() + at + header, sample.begin() + at + header + size)});
    at += header + size;
  }
  return obus;
}

// Every frame header cut short inside its OBU is either read whole enough or
// "unknown", never another layout; bytes that are no key or intra-only frame
// are "unknown".
TEST(FrameHeader, CutOrForeignHeadersAreUnknown) {
  const std::vector<uint8_t> tiled = test::codedSample(encode({640, 480, 3, 1, 1, false, nullptr}));
  const std::vector<uint8_t> reduced = test::codedSample(encode({640, 480, 1, 1, 1, false, nullptr}));
  for (const auto* sample : {&tiled, &reduced}) {
    const auto obus = splitObus(*sample);
    std::vector<uint8_t> sequence, frame;
    for (const auto& o : obus) {
      // Type 1 is the sequence header and type 6 a frame OBU, header and tiles together. If a type
      // occurs twice, the last one stays.
      if (o.first == 1) sequence = o.second;
      if (o.first == 6) frame = o.second;
    }
    ASSERT_FALSE(sequence.empty());
    ASSERT_FALSE(frame.empty());
    uint32_t firstKnown = 0;
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
      std::vector<uint8_t> bytes = obu(1, sequence);
      // obu() writes a size that matches the cut, so the OBU itself is well formed and only the
      // frame header inside it ends early.
      const auto frameObu = obu(6, std::vector<uint8_t>(frame.begin(), frame.begin() + cut));
      bytes.insert(bytes.end(), frameObu.begin(), frameObu.end());
      oxelTileLayout layout = {77, 77};
      if (!layoutOf(bytes, &layout)) {
        EXPECT_EQ(layout.columns, 77u) << "untouched";
        // Once one cut is readable, longer ones must be too; an unknown result after that is an
        // error.
        EXPECT_EQ(firstKnown, 0u) << "a longer cut was unknown again at " << cut;
        continue;
      }
      if (firstKnown == 0) firstKnown = static_cast<uint32_t>(cut);
      EXPECT_EQ(layout.columns, 2u) << cut;
      EXPECT_EQ(layout.rows, 2u) << cut;
    }
    // Without this, a parser that answers "unknown" to everything would pass the loop.
    EXPECT_GT(firstKnown, 0u);
  }

  const std::vector<uint8_t> sequenceFile = encode({200, 100, 3, 0, 0, false, nullptr});
  // Repacks the tiled sample without its sequence header, keeping the other OBUs in order.
  const auto frameOnly = [&] {
    std::vector<uint8_t> bytes;
    for (const auto& o : splitObus(tiled))
      if (o.first != 1) {
        const auto one = obu(o.first, o.second);
        bytes.insert(bytes.end(), one.begin(), one.end());
      }
    return bytes;
  }();
  std::vector<uint8_t> forbidden = tiled;
  // The top bit of an OBU header byte must be 0 in AV1.
  forbidden[0] |= 0x80;
  // In the raw rows, 0x12 0x00 is an empty temporal delimiter, and the garbage row frames its 0xFF
  // bytes as a sequence header of 5 bytes and a frame of 2, so the OBU sizes hold and the contents
  // do not. The inter frame is the second sample of a sequence.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } unknown[] = {
      {"empty", {}},
      {"temporal delimiter only", {0x12, 0x00}},
      {"no sequence header before the frame", frameOnly},
      {"inter frame", test::codedSample(sequenceFile, 0, 1)},
      {"forbidden bit", forbidden},
      {"sequence header cut short", std::vector<uint8_t>(tiled.begin(), tiled.begin() + 6)},
      {"garbage", {0x0A, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x32, 0x02, 0xFF, 0xFF}},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.name);
    oxelTileLayout layout = {77, 77};
    EXPECT_FALSE(layoutOf(c.bytes, &layout));
    EXPECT_EQ(layout.columns, 77u);
  }
}

}  // namespace
}  // namespace oxel
