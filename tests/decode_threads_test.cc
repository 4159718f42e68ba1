// Decoding with more than one thread: grid tiles decoded at once on a pool of
// codecs give the planes, results and messages of a one-thread decode, also
// with incremental input and failing allocations; a still decodes the same
// again after its codecs let go of their contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "decode/decoder_data.h"
#include "oxel/oxel.h"
#include "parse/obu.h"
#include "support/alloc_failure.h"
#include "support/avif_builder.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/images.h"
#include "support/payloads.h"
#include "support/readers.h"

namespace oxel {
namespace {

using test::AvifBuilder;
using test::DecoderOwner;
using test::ImagePtr;

const int kThreadCounts[] = {1, 2, 3, 8};

struct TaskLog {
  std::atomic<uint32_t> runs[100];
  std::atomic<uint32_t> badWorker{0};
  uint32_t threads;
  uint32_t stopAt;
};

bool logTask(void* context, uint32_t worker, uint32_t index) {
  auto* log = static_cast<TaskLog*>(context);
  ++log->runs[index];
  if (worker >= log->threads) ++log->badWorker;
  return index != log->stopAt;
}

TEST(RunParallel, RunsEveryTaskOnceOnItsWorkers) {
  for (uint32_t threads : {1u, 2u, 7u, 200u}) {
    SCOPED_TRACE(threads);
    TaskLog log;
    for (auto& r : log.runs) r = 0;
    log.threads = std::min(threads, kMaxParallelThreads);
    log.stopAt = UINT32_MAX;
    runParallel(100, threads, logTask, &log);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(log.runs[i], 1u) << i;
    EXPECT_EQ(log.badWorker, 0u);
  }
}

TEST(RunParallel, AFalseTaskStopsTheHandingOut) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    TaskLog log;
    for (auto& r : log.runs) r = 0;
    log.threads = threads;
    log.stopAt = 10;
    runParallel(100, threads, logTask, &log);
    // Indices go out in order, so everything up to the stop ran, once; on
    // one thread nothing after it.
    uint32_t after = 0;
    for (uint32_t i = 0; i < 100; ++i) {
      if (i <= 10) {
        EXPECT_EQ(log.runs[i], 1u) << i;
      }
      EXPECT_LE(log.runs[i], 1u) << i;
      if (i > 10) after += log.runs[i];
    }
    if (threads == 1) {
      EXPECT_EQ(after, 0u);
    }
  }
}

// A grid of rows x columns cells cut from one synthetic picture, written by
// our encoder (with an alpha grid when asked).
std::vector<uint8_t> encodeGrid(uint32_t columns, uint32_t rows, uint32_t cell, bool alpha, oxelPixelFormat format) {
  ImagePtr whole(test::makeTestImage(columns * cell, rows * cell, 8, format, alpha));
  const test::GridCells grid = test::cutGridCells(whole.get(), columns, rows, cell, cell, cell, cell);
  test::EncoderOwner encoder;
  encoder->speed = 9;
  encoder->quality = 60;
  encoder->qualityAlpha = 60;
  test::OutputOwner output;
  EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, columns, rows, grid.pointers.data(), OXEL_ADD_IMAGE_FLAG_SINGLE),
            OXEL_RESULT_OK)
      << encoder->diag.error;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

// A grid whose cells hold the given coded pictures, each declared tileSize
// square.
std::vector<uint8_t> gridOf(const std::vector<std::vector<uint8_t>>& payloads, uint32_t columns, uint32_t tileSize,
                            uint32_t outputWidth, uint32_t outputHeight) {
  AvifBuilder file;
  const uint32_t rows = static_cast<uint32_t>(payloads.size()) / columns;
  file.item(1, "grid", test::gridPayload(rows, columns, outputWidth, outputHeight))
      .property(1, test::ispeBox(outputWidth, outputHeight))
      .property(1, test::pixiBox(8, 3));
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < payloads.size(); ++i) {
    file.item(2 + i, "av01", payloads[i]).imageProperties(2 + i, tileSize, tileSize);
    ids.push_back(2 + i);
  }
  file.reference("dimg", 1, ids);
  return file.build();
}

std::vector<uint8_t> plumPayload() {
  return test::codedSample(
      test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif")));
}

struct Decoded {
  oxelResult result = OXEL_RESULT_UNKNOWN_ERROR;
  std::string message;
  uint32_t decodedTiles = 0;
  ImagePtr image{oxelImageCreateEmpty()};
};

// Parses and decodes the first frame at the given thread count.
void decodeAt(const std::vector<uint8_t>& bytes, int threads, Decoded* out) {
  DecoderOwner owner;
  owner.decoder->maxThreads = threads;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  out->result = oxelDecoderParse(owner.decoder);
  if (out->result == OXEL_RESULT_OK) out->result = oxelDecoderNextImage(owner.decoder);
  out->message = owner.decoder->diag.error;
  if (owner.decoder->data) out->decodedTiles = owner.decoder->data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].decodedTileCount;
  if (out->result == OXEL_RESULT_OK) {
    ASSERT_EQ(oxelImageCopy(out->image.get(), owner.decoder->image, OXEL_PLANES_ALL), OXEL_RESULT_OK);
  }
}

TEST(DecodeThreads, GridsGiveThePlanesOfOneThread) {
  const auto plum = plumPayload();
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"3 x 2 corpus tiles cut by the canvas", gridOf({plum, plum, plum, plum, plum, plum}, 3, 128, 380, 250)},
      {"5 x 4 encoded 4:2:0 with alpha", encodeGrid(5, 4, 64, true, OXEL_PIXEL_FORMAT_YUV420)},
      {"2 x 3 encoded 4:4:4", encodeGrid(2, 3, 64, false, OXEL_PIXEL_FORMAT_YUV444)},
      {"3 x 3 encoded 4:0:0 with alpha", encodeGrid(3, 3, 64, true, OXEL_PIXEL_FORMAT_YUV400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded reference;
    decodeAt(c.bytes, 1, &reference);
    ASSERT_EQ(reference.result, OXEL_RESULT_OK) << reference.message;
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      Decoded decoded;
      decodeAt(c.bytes, threads, &decoded);
      ASSERT_EQ(decoded.result, OXEL_RESULT_OK) << decoded.message;
      EXPECT_EQ(decoded.image->alphaPlane != nullptr, reference.image->alphaPlane != nullptr);
      EXPECT_TRUE(test::samePlanes(decoded.image.get(), reference.image.get()));
    }
  }
}

// A broken tile stops the frame with the result and message a one-thread
// decode gives, also when tiles after it fail too or were decoded first;
// the tiles before it count as decoded.
TEST(DecodeThreads, TheFirstBrokenTileIsTheOneReported) {
  const auto plum = plumPayload();
  const auto plum10 = test::codedSample(
      test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.10bpc.yuv420.alpha-full.avif")));
  std::vector<uint8_t> corrupt = plum;
  for (size_t i = 20; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
  using Tiles = std::vector<std::vector<uint8_t>>;
  const struct {
    const char* name;
    Tiles tiles;
    oxelResult expected;
    const char* message;
    uint32_t decodedTiles;
  } cases[] = {
      {"corrupt tile in the middle", {plum, plum, plum, plum, corrupt, plum, plum, plum, plum},
       OXEL_RESULT_DECODE_COLOR_FAILED, "tile->codec->getNextImage() failed", 4},
      {"corrupt first tile", {corrupt, plum, plum, plum, plum, plum, plum, plum, plum}, OXEL_RESULT_DECODE_COLOR_FAILED,
       "tile->codec->getNextImage() failed", 0},
      {"mismatched tile before a corrupt one", {plum, plum, plum10, plum, plum, plum, corrupt, plum, plum},
       OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image contains mismatched tiles", 3},
      {"corrupt tile before a mismatched one", {plum, corrupt, plum, plum, plum, plum, plum10, plum, plum},
       OXEL_RESULT_DECODE_COLOR_FAILED, "tile->codec->getNextImage() failed", 1},
      {"mismatched last tile", {plum, plum, plum, plum, plum, plum, plum, plum, plum10},
       OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image contains mismatched tiles", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = gridOf(c.tiles, 3, 128, 384, 384);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      Decoded decoded;
      decodeAt(bytes, threads, &decoded);
      EXPECT_EQ(decoded.result, c.expected);
      EXPECT_EQ(decoded.message, c.message);
      EXPECT_EQ(decoded.decodedTiles, c.decodedTiles);
    }
  }
}

// Tiles arrive a few hundred bytes at a time: the rows shown only grow, in
// whole rows of tiles, and the frame matches a one-thread decode.
TEST(DecodeThreads, IncrementalGridsMatchOneThread) {
  const auto plum = plumPayload();
  const std::vector<std::vector<uint8_t>> files = {
      gridOf({plum, plum, plum, plum, plum, plum, plum, plum, plum}, 3, 128, 384, 384),
      encodeGrid(4, 3, 64, true, OXEL_PIXEL_FORMAT_YUV420),
  };
  for (const auto& bytes : files) {
    Decoded reference;
    decodeAt(bytes, 1, &reference);
    ASSERT_EQ(reference.result, OXEL_RESULT_OK) << reference.message;
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      test::DripReader* reader = test::createDripReader(bytes, 0, false, false, nullptr);
      DecoderOwner owner;
      owner.decoder->allowIncremental = 1;
      owner.decoder->maxThreads = threads;
      oxelDecoderSetIO(owner.decoder, &reader->io);
      oxelResult result;
      while ((result = oxelDecoderParse(owner.decoder)) == OXEL_RESULT_WAITING_ON_IO) {
        reader->available = std::min(bytes.size(), reader->available + 300);
      }
      ASSERT_EQ(result, OXEL_RESULT_OK) << owner.decoder->diag.error;
      const uint32_t tileHeight = oxelDecoderDataTile(owner.decoder->data, 0)->height;
      uint32_t rows = 0;
      bool sawPartialRows = false;
      while ((result = oxelDecoderNextImage(owner.decoder)) == OXEL_RESULT_WAITING_ON_IO) {
        const uint32_t now = oxelDecoderDecodedRowCount(owner.decoder);
        EXPECT_GE(now, rows) << "rows went back";
        EXPECT_EQ(now % tileHeight, 0u);
        sawPartialRows = sawPartialRows || (now > 0 && now < owner.decoder->image->height);
        rows = now;
        ASSERT_LT(reader->available, bytes.size());
        reader->available = std::min(bytes.size(), reader->available + 300);
      }
      ASSERT_EQ(result, OXEL_RESULT_OK) << owner.decoder->diag.error;
      EXPECT_TRUE(sawPartialRows);
      EXPECT_EQ(oxelDecoderDecodedRowCount(owner.decoder), owner.decoder->image->height);
      EXPECT_TRUE(test::samePlanes(owner.decoder->image, reference.image.get()));
    }
  }
}

// After its frame a still's codecs have let go of what they held; decoding
// it again (after a reset, or a new parse) gives the same planes, and asking
// for the frame already there keeps it.
TEST(DecodeThreads, AStillDecodesTheSameAgain) {
  const std::vector<std::vector<uint8_t>> files = {
      test::readFile(test::corpusPath("link-u/plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif")),
      encodeGrid(3, 2, 64, true, OXEL_PIXEL_FORMAT_YUV420),
  };
  for (const auto& bytes : files) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      DecoderOwner owner;
      oxelDecoder* decoder = owner.decoder;
      decoder->maxThreads = threads;
      ASSERT_EQ(oxelDecoderSetIOMemory(decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
      ASSERT_EQ(oxelDecoderParse(decoder), OXEL_RESULT_OK) << decoder->diag.error;
      ASSERT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
      ImagePtr first(oxelImageCreateEmpty());
      ASSERT_EQ(oxelImageCopy(first.get(), decoder->image, OXEL_PLANES_ALL), OXEL_RESULT_OK);
      ASSERT_NE(first->alphaPlane, nullptr);
      for (const oxelTileInfo& info : decoder->data->tileInfos) EXPECT_EQ(info.pool, nullptr);

      EXPECT_EQ(oxelDecoderNthImage(decoder, 0), OXEL_RESULT_OK) << decoder->diag.error;
      EXPECT_TRUE(test::samePlanes(decoder->image, first.get())) << "the frame already there";
      EXPECT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_NO_IMAGES_REMAINING);
      ASSERT_EQ(oxelDecoderReset(decoder), OXEL_RESULT_OK) << decoder->diag.error;
      ASSERT_EQ(oxelDecoderNthImage(decoder, 0), OXEL_RESULT_OK) << decoder->diag.error;
      EXPECT_TRUE(test::samePlanes(decoder->image, first.get())) << "after a reset";
      ASSERT_EQ(oxelDecoderParse(decoder), OXEL_RESULT_OK) << decoder->diag.error;
      ASSERT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
      EXPECT_TRUE(test::samePlanes(decoder->image, first.get())) << "after a new parse";
    }
  }
}

// A layered grid of columns x rows cells: each call adds one layer, a frame
// of the decode, of every cell.
std::vector<uint8_t> encodeLayeredGrid(uint32_t columns, uint32_t rows, uint32_t cell, uint32_t layers) {
  test::EncoderOwner encoder;
  encoder->speed = 9;
  encoder->extraLayerCount = layers - 1;
  for (uint32_t layer = 0; layer < layers; ++layer) {
    std::vector<std::unique_ptr<ImagePtr>> cells;
    std::vector<const oxelImage*> pointers;
    for (uint32_t i = 0; i < columns * rows; ++i) {
      cells.push_back(std::make_unique<ImagePtr>(
          test::makeTestImage(cell, cell, 8, OXEL_PIXEL_FORMAT_YUV420, false, layer * 100 + i + 1)));
      pointers.push_back(cells.back()->get());
    }
    EXPECT_EQ(oxelEncoderAddImageGrid(encoder.encoder, columns, rows, pointers.data(), OXEL_ADD_IMAGE_FLAG_NONE),
              OXEL_RESULT_OK)
        << encoder->diag.error;
  }
  test::OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

struct DecodedFrames {
  std::vector<std::unique_ptr<ImagePtr>> frames;
  oxelResult result = OXEL_RESULT_UNKNOWN_ERROR;  // of the call that ended the decode
  std::string message;
  uint32_t decodedTiles = 0;
};

// Decodes frame after frame at the given thread count, until a call fails.
void decodeFramesAt(const std::vector<uint8_t>& bytes, int threads, DecodedFrames* out) {
  DecoderOwner owner;
  owner.decoder->maxThreads = threads;
  owner.decoder->allowProgressive = 1;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  while ((out->result = oxelDecoderNextImage(owner.decoder)) == OXEL_RESULT_OK) {
    out->frames.push_back(std::make_unique<ImagePtr>(oxelImageCreateEmpty()));
    ASSERT_EQ(oxelImageCopy(out->frames.back()->get(), owner.decoder->image, OXEL_PLANES_ALL), OXEL_RESULT_OK);
  }
  out->message = owner.decoder->diag.error;
  out->decodedTiles = owner.decoder->data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].decodedTileCount;
}

// The tiles of every frame of a layered grid decode at once on codecs that
// keep their context from frame to frame: each frame has the planes of a
// one-thread decode.
TEST(DecodeThreads, LayeredGridFramesGiveThePlanesOfOneThread) {
  const std::vector<uint8_t> bytes = encodeLayeredGrid(3, 2, 64, 3);
  DecodedFrames reference;
  decodeFramesAt(bytes, 1, &reference);
  ASSERT_EQ(reference.result, OXEL_RESULT_NO_IMAGES_REMAINING) << reference.message;
  ASSERT_EQ(reference.frames.size(), 3u);
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    DecodedFrames decoded;
    decodeFramesAt(bytes, threads, &decoded);
    EXPECT_EQ(decoded.result, OXEL_RESULT_NO_IMAGES_REMAINING) << decoded.message;
    ASSERT_EQ(decoded.frames.size(), reference.frames.size());
    for (size_t f = 0; f < decoded.frames.size(); ++f) {
      EXPECT_TRUE(test::samePlanes(decoded.frames[f]->get(), reference.frames[f]->get())) << "frame " << f;
    }
  }
}

// A tile broken in the second frame stops that frame as at one thread: the
// first frame is out, the tiles before the broken one count as decoded.
TEST(DecodeThreads, ABrokenTileInALaterFrameIsReportedAsAtOneThread) {
  std::vector<uint8_t> bytes = encodeLayeredGrid(3, 2, 64, 3);
  {
    DecoderOwner owner;
    owner.decoder->allowProgressive = 1;
    ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    const oxelDecodeSample* layer =
        oxelArrayAt<oxelDecodeSample>(&oxelDecoderDataTile(owner.decoder->data, 4)->input->samples, 1);
    const oxelDecoderItem* item = oxelMetaItem(owner.decoder->data->meta, layer->itemID);
    ASSERT_NE(item, nullptr);
    // The layer's place in the file, through the item's extents (our
    // encoder writes one per layer).
    size_t start = 0;
    uint64_t skipped = 0;
    for (uint32_t e = 0; e < item->extents.count; ++e) {
      const oxelExtent* extent = oxelArrayAt<oxelExtent>(&item->extents, e);
      if (layer->offset < skipped + extent->size) {
        start = static_cast<size_t>(extent->offset + (layer->offset - skipped));
        break;
      }
      skipped += extent->size;
    }
    ASSERT_GT(start, 0u);
    // Inside the payload of the layer's last OBU, so that the layer still
    // splits into the same OBUs.
    const oxelROData span = {bytes.data() + start, layer->size};
    oxelROStream stream;
    oxelROStreamStart(&stream, &span, nullptr, nullptr);
    oxelObuHeader obu;
    size_t payload = 0;
    while (oxelROStreamRemainingBytes(&stream) > 0) {
      ASSERT_TRUE(oxelObuReadHeader(&stream, &obu));
      payload = oxelROStreamOffset(&stream);
      ASSERT_TRUE(oxelROStreamSkip(&stream, obu.payloadSize));
    }
    for (size_t i = start + payload; i < start + layer->size; ++i) bytes[i] ^= 0xA5;
  }
  DecodedFrames reference;
  decodeFramesAt(bytes, 1, &reference);
  ASSERT_EQ(reference.frames.size(), 1u) << reference.result << " " << reference.message;
  EXPECT_EQ(reference.result, OXEL_RESULT_DECODE_COLOR_FAILED);
  EXPECT_EQ(reference.message, "tile->codec->getNextImage() failed");
  EXPECT_EQ(reference.decodedTiles, 4u);
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    DecodedFrames decoded;
    decodeFramesAt(bytes, threads, &decoded);
    ASSERT_EQ(decoded.frames.size(), 1u);
    EXPECT_TRUE(test::samePlanes(decoded.frames[0]->get(), reference.frames[0]->get()));
    EXPECT_EQ(decoded.result, reference.result);
    EXPECT_EQ(decoded.message, reference.message);
    EXPECT_EQ(decoded.decodedTiles, reference.decodedTiles);
  }
}

// With tiles decoded at once, every failing allocation still ends the decode
// with OXEL_RESULT_OUT_OF_MEMORY and leaks nothing.
TEST(DecodeThreads, AllocationFailuresLeakNothing) {
  const auto plum = plumPayload();
  const std::vector<std::vector<uint8_t>> files = {
      gridOf({plum, plum, plum, plum, plum, plum}, 3, 128, 384, 256),
      encodeGrid(3, 2, 64, true, OXEL_PIXEL_FORMAT_YUV420),
  };
  for (const auto& bytes : files) {
    for (int threads : {2, 4}) {
      SCOPED_TRACE(threads);
      test::expectCleanAllocationFailures([&] {
        oxelDecoder* decoder = oxelDecoderCreate();
        if (!decoder) return OXEL_RESULT_OUT_OF_MEMORY;
        decoder->maxThreads = threads;
        oxelImage* image = oxelImageCreateEmpty();
        const oxelResult result = image ? oxelDecoderReadMemory(decoder, image, bytes.data(), bytes.size())
                                        : OXEL_RESULT_OUT_OF_MEMORY;
        if (image) oxelImageDestroy(image);
        oxelDecoderDestroy(decoder);
        return result;
      });
    }
  }
}

}  // namespace
}  // namespace oxel
