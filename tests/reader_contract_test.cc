// Whole decodes through a caller's reader whose spans sit against
// inaccessible pages: the decoder must use only the bytes it asked for, must
// not keep a span of a non-persistent reader past the next read, and must
// refuse a reader that breaks its contract with a result and a message.
#include <gtest/gtest.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decode/decoder_data.h"
#include "oxel/oxel.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/images.h"
#include "support/payloads.h"
#include "support/readers.h"

namespace oxel {
namespace {

using test::DecoderOwner;
using test::GuardedReader;
using test::SpanFault;

struct Input {
  const char* name;
  std::vector<uint8_t> bytes;
  bool progressive = false;
};

// A 2 x 2 grid of one real coded picture, each tile in two extents, so
// that tiles are gathered from pieces.
std::vector<uint8_t> gridFile() {
  const auto plum = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
  const auto payload = test::codedSample(plum);
  test::AvifBuilder file;
  file.item(1, "grid", test::gridPayload(2, 2, 250, 240))
      .property(1, test::ispeBox(250, 240))
      .property(1, test::pixiBox(8, 3));
  for (uint32_t id = 2; id <= 5; ++id) {
    file.item(id, "av01", payload, {payload.size() / 3, payload.size() - payload.size() / 3})
        .imageProperties(id, 128, 128);
  }
  file.reference("dimg", 1, {2, 3, 4, 5});
  return file.build();
}

// Two layers with alpha: each item's layers lie in extents of their own.
std::vector<uint8_t> layeredFile() {
  test::EncoderOwner encoder;
  encoder->speed = 9;
  encoder->extraLayerCount = 1;
  test::ImagePtr image(test::makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, true));
  for (int32_t quality : {20, 90}) {
    encoder->quality = quality;
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
  }
  test::OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    std::vector<Input> list;
    list.push_back({"still with ICC profile",
                    test::readFile(test::corpusPath("link-u/red-at-12-oclock-with-color-profile-8bpc.avif"))});
    list.push_back({"still with alpha",
                    test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"))});
    list.push_back({"grid of split tiles", gridFile()});
    list.push_back({"sequence with alpha", test::readFile(test::corpusPath("link-u/star-8bpc-with-alpha.avifs"))});
    list.push_back({"layered with alpha", layeredFile(), true});
    return list;
  }();
  return all;
}

struct Decoded {
  oxelResult result = OXEL_RESULT_OK;
  std::string error;
  std::vector<uint64_t> frames;  // checksum of every frame in order
  uint64_t firstAgain = 0;       // frame 0 once more, after all the others
};

// Parses and decodes every frame, then frame 0 again. With a reader, every
// OXEL_RESULT_WAITING_ON_IO lets `step` more bytes arrive.
Decoded decodeAll(oxelDecoder* decoder, const Input& input, GuardedReader* reader, size_t step) {
  decoder->allowProgressive = input.progressive;
  Decoded out;
  const auto run = [&](const auto& call) {
    oxelResult result;
    while ((result = call()) == OXEL_RESULT_WAITING_ON_IO && reader && reader->available < reader->bytes.size()) {
      reader->available = std::min(reader->bytes.size(), reader->available + step);
    }
    if (result != OXEL_RESULT_OK) {
      out.result = result;
      out.error = decoder->diag.error;
    }
    return result == OXEL_RESULT_OK;
  };
  if (!run([&] { return oxelDecoderParse(decoder); })) return out;
  for (int32_t i = 0; i < decoder->imageCount; ++i) {
    if (!run([&] { return oxelDecoderNextImage(decoder); })) return out;
    out.frames.push_back(test::planeChecksum(decoder->image));
  }
  if (!run([&] { return oxelDecoderNthImage(decoder, 0); })) return out;
  out.firstAgain = test::planeChecksum(decoder->image);
  return out;
}

Decoded decodeFromMemory(const Input& input) {
  DecoderOwner owner;
  EXPECT_EQ(oxelDecoderSetIOMemory(owner.decoder, input.bytes.data(), input.bytes.size()), OXEL_RESULT_OK);
  return decodeAll(owner.decoder, input, nullptr, 0);
}

TEST(ReaderContract, GuardedSpansDecodeAsMemoryDoes) {
  const struct {
    const char* name;
    SpanFault fault;
    size_t extra;
  } spans[] = {
      {"exact spans", SpanFault::kNone, 0},
      {"one byte too many", SpanFault::kLonger, 1},
      {"claims far too many", SpanFault::kLonger, SIZE_MAX / 2},
  };
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.name);
    const Decoded expected = decodeFromMemory(input);
    ASSERT_EQ(expected.result, OXEL_RESULT_OK) << expected.error;
    ASSERT_FALSE(expected.frames.empty());
    EXPECT_EQ(expected.firstAgain, expected.frames[0]);
    for (const auto& span : spans) {
      SCOPED_TRACE(span.name);
      for (bool persistent : {true, false}) {
        SCOPED_TRACE(persistent ? "persistent" : "not persistent");
        for (bool incremental : {false, true}) {
          SCOPED_TRACE(incremental ? "bytes arrive in steps" : "all bytes there");
          const size_t size = input.bytes.size();
          GuardedReader* reader = test::createGuardedReader(input.bytes, incremental ? 0 : size, persistent, !incremental);
          reader->fault = span.fault;
          reader->extra = span.extra;
          DecoderOwner owner;
          owner.decoder->allowIncremental = incremental;
          oxelDecoderSetIO(owner.decoder, &reader->io);
          const Decoded got = decodeAll(owner.decoder, input, reader, size / 9 + 1);
          ASSERT_EQ(got.result, OXEL_RESULT_OK) << got.error;
          EXPECT_EQ(got.frames, expected.frames);
          EXPECT_EQ(got.firstAgain, expected.frames[0]);
        }
      }
    }
  }
}

// The layers of one item are gathered into one buffer that grows as later
// layers arrive, so a sample of an earlier layer must not keep pointing into
// the buffer as it was. libaom reads the sample and is not instrumented, so
// a sanitizer misses that; hence the look at the pointers themselves.
TEST(ReaderContract, EarlierLayerReadAgainPointsIntoTheGrownItem) {
  const Input& layered = inputs()[4];
  ASSERT_TRUE(layered.progressive);
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "persistent" : "not persistent");
    DecoderOwner owner;
    oxelDecoder* decoder = owner.decoder;
    oxelDecoderSetIO(decoder, &test::createGuardedReader(layered.bytes, layered.bytes.size(), persistent, true)->io);
    const Decoded got = decodeAll(decoder, layered, nullptr, 0);
    ASSERT_EQ(got.result, OXEL_RESULT_OK) << got.error;
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.firstAgain, got.frames[0]);
    const oxelDecoderData* data = decoder->data;
    ASSERT_EQ(data->tiles.count, 2u) << "colour and alpha";
    for (uint32_t t = 0; t < data->tiles.count; ++t) {
      const oxelDecodeSample* first = oxelArrayAt<oxelDecodeSample>(&oxelDecoderDataTile(data, t)->input->samples, 0);
      const oxelDecoderItem* item = oxelMetaItem(data->meta, first->itemID);
      ASSERT_NE(item, nullptr);
      const ItemPayload& payload = itemStateOf(data, item)->payload;
      EXPECT_EQ(payload.filled, item->size);
      EXPECT_GE(first->data.data, payload.bytes.data);
      EXPECT_LE(first->data.data + first->data.size, payload.bytes.data + payload.filled);
    }
  }
}

// A 'meta' box of declared size 0 runs to the end of the file; when the
// file's size is not known the decoder asks for everything and gets the
// rest, a span shorter than asked, as the contract allows at the end.
TEST(ReaderContract, ShortSpanAtTheEndOfTheFile) {
  const auto plum = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
  test::AvifBuilder file;
  file.item(1, "av01", test::codedSample(plum), {}, true).imageProperties(1, 128, 128);
  std::vector<uint8_t> meta = file.metaBox();
  meta[0] = meta[1] = meta[2] = meta[3] = 0;
  const Input input = {"meta to the end", test::concat({test::ftypBox("avif", 0, {"avif", "mif1"}), meta})};
  const Decoded expected = decodeFromMemory(input);
  ASSERT_EQ(expected.result, OXEL_RESULT_OK) << expected.error;
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "persistent" : "not persistent");
    GuardedReader* reader = test::createGuardedReader(input.bytes, input.bytes.size(), persistent, false);
    DecoderOwner owner;
    oxelDecoderSetIO(owner.decoder, &reader->io);
    const Decoded got = decodeAll(owner.decoder, input, reader, 0);
    ASSERT_EQ(got.result, OXEL_RESULT_OK) << got.error;
    EXPECT_EQ(got.frames, expected.frames);
  }
}

// A reader that answers OK with a null span, or with fewer bytes than asked
// far from the end, breaks its contract: the read that did so fails.
TEST(ReaderContract, BrokenSpansAreRefused) {
  const Input& still = inputs()[1];
  const Input& sequence = inputs()[3];
  for (const Input* input : {&still, &sequence}) {
    SCOPED_TRACE(input->name);
    for (bool persistent : {true, false}) {
      SCOPED_TRACE(persistent ? "persistent" : "not persistent");
      for (bool afterParse : {false, true}) {
        SCOPED_TRACE(afterParse ? "reading a frame" : "parsing");
        for (SpanFault fault : {SpanFault::kNullData, SpanFault::kShorter}) {
          GuardedReader* reader = test::createGuardedReader(input->bytes, input->bytes.size(), persistent, true);
          DecoderOwner owner;
          oxelDecoderSetIO(owner.decoder, &reader->io);
          oxelDecoder* decoder = owner.decoder;
          decoder->allowProgressive = input->progressive;
          if (afterParse) {
            ASSERT_EQ(oxelDecoderParse(decoder), OXEL_RESULT_OK) << decoder->diag.error;
          }
          reader->fault = fault;
          const oxelResult result = afterParse ? oxelDecoderNextImage(decoder) : oxelDecoderParse(decoder);
          const uint64_t offset = reader->lastRead.offset;
          const size_t size = reader->lastRead.size;
          char expected[256];
          if (fault == SpanFault::kNullData) {
            EXPECT_EQ(result, OXEL_RESULT_IO_ERROR);
            snprintf(expected, sizeof(expected), "oxelIO read of %zu bytes at offset %" PRIu64
                     " answered %zu bytes without data", size, offset, size);
          } else if (!afterParse) {
            // The first box, 'ftyp', is read whole after its header.
            EXPECT_EQ(result, OXEL_RESULT_TRUNCATED_DATA);
            snprintf(expected, sizeof(expected), "Box[ftyp] payload of %zu bytes, but only %zu bytes could be read",
                     size, size / 2);
          } else if (input == &still) {
            EXPECT_EQ(result, OXEL_RESULT_TRUNCATED_DATA);
            snprintf(expected, sizeof(expected), "Item ID 1 tried to read %zu bytes, but only received %zu bytes",
                     size, size / 2);
          } else {
            EXPECT_EQ(result, OXEL_RESULT_TRUNCATED_DATA);
            snprintf(expected, sizeof(expected),
                     "Sample at offset %" PRIu64 " tried to read %zu bytes, but only received %zu bytes", offset, size,
                     size / 2);
          }
          EXPECT_STREQ(decoder->diag.error, expected);
          // The failure is not sticky: a reader that behaves again is read.
          reader->fault = SpanFault::kNone;
          if (!afterParse) {
            EXPECT_EQ(oxelDecoderParse(decoder), OXEL_RESULT_OK) << decoder->diag.error;
          }
          EXPECT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
        }
      }
    }
  }
}

}  // namespace
}  // namespace oxel
