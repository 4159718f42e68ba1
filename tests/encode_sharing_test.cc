// Equal payloads are stored once in the media data: the lookup that finds
// them against a plain scan of what was written, and grids whose cells
// repeat against the layout they must have, read back box by box.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encode/chunk_finder.h"
#include "oxel/oxel.h"
#include "stream/rw_stream.h"
#include "support/box_walker.h"
#include "support/encoding.h"
#include "support/images.h"

namespace oxel {
namespace {

using test::EncoderOwner;
using test::FieldReader;
using test::ImagePtr;
using test::OutputOwner;
using test::WalkedBox;

// --- The lookup --------------------------------------------------------------

struct Rng {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// Payloads drawn so that every way of meeting an earlier one occurs: exact
// repeats, pieces of one earlier payload, pieces across two, fresh bytes;
// a small alphabet makes tails repeat without the payloads repeating.
std::vector<std::vector<uint8_t>> payloads(Rng* rng, uint32_t alphabet, uint32_t count) {
  std::vector<std::vector<uint8_t>> made;
  std::vector<uint8_t> written;  // roughly what the media data will hold
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> p;
    const uint32_t kind = made.empty() ? 0 : rng->below(4);
    if (kind == 1) {
      p = made[rng->below(static_cast<uint32_t>(made.size()))];
    } else if ((kind == 2 || kind == 3) && written.size() > 2) {
      const size_t from = rng->below(static_cast<uint32_t>(written.size() - 1));
      const size_t size = 1 + rng->below(static_cast<uint32_t>(written.size() - from < 40 ? written.size() - from : 40));
      p.assign(written.begin() + from, written.begin() + from + size);
    } else {
      const uint32_t size = 1 + rng->below(48);
      for (uint32_t k = 0; k < size; ++k) p.push_back(static_cast<uint8_t>(rng->below(alphabet)));
    }
    written.insert(written.end(), p.begin(), p.end());
    made.push_back(p);
  }
  return made;
}

// Writes each payload unless the finder has it, checking every answer
// against the scan, as the media data writer does.
void expectFinderAgreesWithScan(const std::vector<std::vector<uint8_t>>& items, size_t announced) {
  oxelRWData raw = {nullptr, 0};
  oxelRWStream s;
  oxelRWStreamStart(&s, &raw);
  ChunkFinder finder;
  ASSERT_EQ(finder.init(static_cast<uint32_t>(announced)), OXEL_RESULT_OK);
  for (size_t i = 0; i < announced; ++i) finder.expect(items[i].data(), items[i].size());
  ASSERT_EQ(oxelRWStreamWriteZeros(&s, 8), OXEL_RESULT_OK);  // a box header before the media data
  finder.start(&s);
  size_t shared = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::vector<uint8_t>& p = items[i];
    const size_t expected = oxelScanForChunk(&s, 8, p.data(), p.size());
    ASSERT_EQ(finder.find(&s, p.data(), p.size()), expected) << "payload " << i << " of " << p.size() << " bytes";
    if (expected) {
      ++shared;
    } else {
      ASSERT_EQ(oxelRWStreamWrite(&s, p.data(), p.size()), OXEL_RESULT_OK);
    }
  }
  EXPECT_GT(shared, 0u);
  oxelRWDataFree(&raw);
}

TEST(ChunkFinder, AnswersAsTheScanOfWhatWasWritten) {
  const struct {
    const char* name;
    uint32_t alphabet;
    bool announceAll;
  } cases[] = {
      {"bytes, all announced", 256, true},
      {"two symbols: tails repeat", 2, true},
      {"four symbols", 4, true},
      {"half never announced", 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(seed);
      Rng rng{seed};
      const std::vector<std::vector<uint8_t>> items = payloads(&rng, c.alphabet, 60);
      expectFinderAgreesWithScan(items, c.announceAll ? items.size() : items.size() / 2);
    }
  }
}

TEST(ChunkFinder, FindsThePositionAPlainScanFinds) {
  // Each case: what is in the media data, one payload looked for, and where
  // the scan finds it (counted from the first media byte, -1 for nowhere).
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> written;
    std::vector<uint8_t> payload;
    long expected;
    size_t dropped = 0;  // last bytes written then taken back, as a patch does
  } cases[] = {
      {"whole earlier payload", {{1, 2, 3, 4, 5, 6, 7, 8, 9}}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"inside an earlier payload", {{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9}}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1},
      {"across two payloads", {{0, 0, 1, 2, 3, 4}, {5, 6, 7, 8, 0}}, {1, 2, 3, 4, 5, 6, 7, 8}, 2},
      {"an earlier piece before the whole one", {{7, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
       {1, 2, 3, 4, 5, 6, 7, 8}, 1},
      {"same tail, other start", {{5, 1, 2, 3, 4, 5, 6, 7, 8}}, {6, 1, 2, 3, 4, 5, 6, 7, 8}, -1},
      {"same tail first, the payload later", {{5, 1, 2, 3, 4, 5, 6, 7, 8}, {6, 1, 2, 3, 4, 5, 6, 7, 8}},
       {6, 1, 2, 3, 4, 5, 6, 7, 8}, 9},
      {"tail only at the very start", {{1, 2, 3, 4, 5, 6, 7, 8, 6}}, {6, 1, 2, 3, 4, 5, 6, 7, 8}, -1},
      {"zeros", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"shorter than a tail", {{4, 5, 6, 7}}, {5, 6, 7}, 1},
      {"longer than the media data", {{1, 2, 3, 4, 5, 6, 7, 8}}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
      {"would run past the end", {{1, 2, 3, 4, 0, 0, 0}}, {1, 2, 3, 4, 0, 0, 0}, -1, 3},
      {"nothing written", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelRWData raw = {nullptr, 0};
    oxelRWStream s;
    oxelRWStreamStart(&s, &raw);
    ChunkFinder finder;
    ASSERT_EQ(finder.init(1), OXEL_RESULT_OK);
    finder.expect(c.payload.data(), c.payload.size());
    // The same bytes before the media data must not count.
    ASSERT_EQ(oxelRWStreamWrite(&s, c.payload.data(), c.payload.size()), OXEL_RESULT_OK);
    const size_t mdatStart = oxelRWStreamOffset(&s);
    finder.start(&s);
    for (const std::vector<uint8_t>& w : c.written) {
      // A lookup between writes must not hide what comes later.
      finder.find(&s, c.payload.data(), c.payload.size());
      ASSERT_EQ(oxelRWStreamWrite(&s, w.data(), w.size()), OXEL_RESULT_OK);
    }
    oxelRWStreamSetOffset(&s, oxelRWStreamOffset(&s) - c.dropped);
    EXPECT_EQ(finder.find(&s, c.payload.data(), c.payload.size()),
              c.expected < 0 ? 0 : mdatStart + static_cast<size_t>(c.expected));
    oxelRWDataFree(&raw);
  }
}

// --- Grids whose cells repeat -------------------------------------------------

constexpr uint32_t kCell = 64;

// A cell made from colour picture `colour` and alpha picture `alpha`
// (alpha < 0: none); equal numbers give equal planes.
oxelImage* makeCell(int colour, int alpha) {
  oxelImage* image = test::makeTestImage(kCell, kCell, 8, OXEL_PIXEL_FORMAT_YUV420, alpha >= 0,
                                         static_cast<uint32_t>(colour) + 1);
  if (alpha >= 0) {
    for (uint32_t y = 0; y < kCell; ++y)
      for (uint32_t x = 0; x < kCell; ++x)
        test::setSample(image, OXEL_CHANNEL_A, x, y, (x * (alpha + 1) + y * 3 + alpha * 50) & 255);
  }
  return image;
}

struct Extent {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// What the written boxes say, read with the generic walker.
struct Layout {
  size_t mdatPayload = 0;
  size_t mdatEnd = 0;
  uint16_t primary = 0;
  std::map<uint16_t, Extent> extents;             // one extent per item
  std::map<uint16_t, std::vector<uint16_t>> dimg;  // derived item: inputs in order
  uint16_t alphaOf = 0;                            // item with an 'auxl' to the primary
};

Layout readLayout(const std::vector<uint8_t>& file) {
  Layout layout;
  std::string error;
  const WalkedBox root = test::walkBoxes(file, &error);
  EXPECT_EQ(error, "");
  const WalkedBox* meta = root.first("meta");
  const WalkedBox* mdat = root.first("mdat");
  if (!meta || !mdat) {
    ADD_FAILURE() << "no meta or mdat";
    return layout;
  }
  layout.mdatPayload = mdat->payload;
  layout.mdatEnd = mdat->payload + mdat->payloadSize;
  FieldReader pitm(file, *meta->first("pitm"));
  layout.primary = static_cast<uint16_t>(pitm.u(2));
  FieldReader iloc(file, *meta->first("iloc"));
  EXPECT_EQ(iloc.u(1), 0x44u);  // 32-bit offsets and lengths
  EXPECT_EQ(iloc.u(1), 0x00u);  // no base offset
  const uint64_t items = iloc.u(2);
  for (uint64_t i = 0; i < items; ++i) {
    const uint16_t id = static_cast<uint16_t>(iloc.u(2));
    iloc.skip(2);
    EXPECT_EQ(iloc.u(2), 1u) << "item " << id;
    Extent& e = layout.extents[id];
    e.offset = static_cast<uint32_t>(iloc.u(4));
    e.length = static_cast<uint32_t>(iloc.u(4));
  }
  EXPECT_FALSE(iloc.failed);
  if (const WalkedBox* iref = meta->first("iref")) {
    for (const WalkedBox& ref : iref->children) {
      FieldReader r(file, ref);
      const uint16_t from = static_cast<uint16_t>(r.u(2));
      const uint64_t count = r.u(2);
      std::vector<uint16_t> to;
      for (uint64_t k = 0; k < count; ++k) to.push_back(static_cast<uint16_t>(r.u(2)));
      if (ref.type == "dimg") layout.dimg[from] = to;
      if (ref.type == "auxl" && to.size() == 1 && to[0] == layout.primary) layout.alphaOf = from;
    }
  }
  return layout;
}

struct SharingCase {
  const char* name;
  uint32_t cols, rows;
  std::vector<int> colour;  // picture of each cell, in cell order
  std::vector<int> alpha;   // empty: no alpha
};

// The layout the writer promises, worked out from the pictures alone: the
// alpha grid's descriptor, then each alpha picture once in order of first
// use, then each colour picture once likewise; the colour grid's
// descriptor is the alpha grid's (the same 8 bytes), and repeated cells
// point at the first copy. Nothing else is in the media data.
void expectSharedLayout(const std::vector<uint8_t>& file, const SharingCase& c) {
  const Layout layout = readLayout(file);
  size_t at = layout.mdatPayload;
  auto expectNext = [&](uint16_t id) {
    ASSERT_TRUE(layout.extents.count(id)) << "item " << id;
    const Extent& e = layout.extents.at(id);
    EXPECT_EQ(e.offset, at) << "item " << id;
    at += e.length;
  };
  auto expectGridCells = [&](uint16_t grid, const std::vector<int>& pictures) {
    ASSERT_TRUE(layout.dimg.count(grid));
    const std::vector<uint16_t>& cells = layout.dimg.at(grid);
    ASSERT_EQ(cells.size(), pictures.size());
    std::map<int, uint16_t> firstUse;
    for (size_t i = 0; i < cells.size(); ++i) {
      SCOPED_TRACE("cell " + std::to_string(i));
      const auto seen = firstUse.find(pictures[i]);
      if (seen == firstUse.end()) {
        firstUse[pictures[i]] = cells[i];
        expectNext(cells[i]);
      } else {
        EXPECT_EQ(layout.extents.at(cells[i]).offset, layout.extents.at(seen->second).offset);
        EXPECT_EQ(layout.extents.at(cells[i]).length, layout.extents.at(seen->second).length);
      }
    }
    // Distinct pictures code differently.
    std::map<uint32_t, int> pictureAt;
    for (size_t i = 0; i < cells.size(); ++i) {
      const auto [it, fresh] = pictureAt.emplace(layout.extents.at(cells[i]).offset, pictures[i]);
      EXPECT_EQ(it->second, pictures[i]) << "cell " << i << " shares another picture's data";
    }
  };
  const uint16_t colourGrid = layout.primary;
  if (!c.alpha.empty()) {
    ASSERT_NE(layout.alphaOf, 0) << "no alpha grid";
    expectNext(layout.alphaOf);
    EXPECT_EQ(layout.extents.at(layout.alphaOf).length, 8u);
    expectGridCells(layout.alphaOf, c.alpha);
    EXPECT_EQ(layout.extents.at(colourGrid).offset, layout.extents.at(layout.alphaOf).offset);
  } else {
    expectNext(colourGrid);
  }
  EXPECT_EQ(layout.extents.at(colourGrid).length, 8u);
  expectGridCells(colourGrid, c.colour);
  EXPECT_EQ(at, layout.mdatEnd) << "bytes stored twice or left over";
}

TEST(EncodeSharing, RepeatedGridCellsPointAtOneCopy) {
  const SharingCase cases[] = {
      {"all equal", 4, 4, std::vector<int>(16, 0), {}},
      {"some repeat", 3, 3, {0, 1, 0, 2, 1, 3, 0, 2, 4}, {}},
      {"none repeat", 2, 2, {0, 1, 2, 3}, {}},
      {"all equal with alpha", 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"some repeat with alpha", 4, 2, {0, 1, 2, 0, 1, 2, 3, 0}, {0, 0, 1, 1, 0, 0, 1, 1}},
      {"distinct colour, one alpha", 3, 1, {0, 1, 2}, {5, 5, 5}},
  };
  for (const SharingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ImagePtr>> cells;
    std::vector<const oxelImage*> pointers;
    for (size_t i = 0; i < c.colour.size(); ++i) {
      cells.push_back(std::make_unique<ImagePtr>(makeCell(c.colour[i], c.alpha.empty() ? -1 : c.alpha[i])));
      pointers.push_back(cells.back()->get());
    }
    EncoderOwner encoder;
    encoder->speed = 9;
    encoder->quality = 100;  // lossless: the pixels come back exactly
    encoder->qualityAlpha = 100;
    ASSERT_EQ(oxelEncoderAddImageGrid(encoder.encoder, c.cols, c.rows, pointers.data(), OXEL_ADD_IMAGE_FLAG_NONE),
              OXEL_RESULT_OK)
        << encoder->diag.error;
    OutputOwner output;
    ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = output.bytes();
    expectSharedLayout(file, c);

    ImagePtr back(test::decodeFile(file));
    ASSERT_NE(back.get(), nullptr);
    ASSERT_EQ(back->width, kCell * c.cols);
    ASSERT_EQ(back->height, kCell * c.rows);
    ASSERT_EQ(back->alphaPlane != nullptr, !c.alpha.empty());
    for (size_t i = 0; i < pointers.size(); ++i) {
      const uint32_t x0 = static_cast<uint32_t>(i % c.cols) * kCell;
      const uint32_t y0 = static_cast<uint32_t>(i / c.cols) * kCell;
      for (int channel : {OXEL_CHANNEL_Y, OXEL_CHANNEL_A}) {
        if (channel == OXEL_CHANNEL_A && c.alpha.empty()) continue;
        for (uint32_t y = 0; y < kCell; ++y)
          for (uint32_t x = 0; x < kCell; ++x)
            ASSERT_EQ(test::sampleAt(back.get(), channel, x0 + x, y0 + y), test::sampleAt(pointers[i], channel, x, y))
                << "cell " << i << " channel " << channel << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace oxel
