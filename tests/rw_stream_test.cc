/*
 * Writes through a growable stream, then compares the bytes before its offset, the size of the
 * buffer record or the returned result with what is expected. The record holds the bytes, while
 * the stream points at the record and adds a position and a count of bits used in the current
 * byte. A write that runs out of room enlarges the record in big steps, so its size runs ahead of
 * the offset until the finishing call trims it. Boxes follow an order: header first, which yields
 * a marker, then payload, then a size patch through that marker. Refused writes and failed
 * allocations are checked for leaving both objects as they were.
 */
#include "stream/rw_stream.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "support/alloc_failure.h"
#include "support/box_builder.h"

namespace oxel {
namespace {

using test::BoxBuilder;
using test::FullBox;

// Taken from the library's own growth step, so the sizes and boundary offsets below are expressed
// relative to the step the stream really uses.
constexpr size_t kMiB = OXEL_RW_STREAM_GROWTH;

// A write stream over a buffer the holder frees.
struct Writer {
  // The stream keeps a pointer to raw, so a Writer has to stay where it was built and must not be
  // copied: the copy's stream would still write into the first record, and both destructors would
  // free one block. The initializer of raw runs before this body, so the stream starts on an empty
  // record.
  Writer() { oxelRWStreamStart(&s, &raw); }
  ~Writer() { oxelRWDataFree(&raw); }
  // Stops at the offset, not at raw.size, because the block usually has unused room behind the
  // data. A test that jumps back must therefore return to the end before calling this. With
  // nothing written the range is empty, even over a null pointer.
  std::vector<uint8_t> written() const { return std::vector<uint8_t>(raw.data, raw.data + s.offset); }
  oxelRWData raw = {nullptr, 0};
  oxelRWStream s;
};

// Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, the bytes repeat only after 256 positions,
// so data shifted by a few bytes during growth would not compare equal.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(RWStream, FirstWriteAllocatesOneMebibyteAndFinishTrims) {
  Writer w;
  ASSERT_EQ(oxelRWStreamWriteU8(&w.s, 0x42), OXEL_RESULT_OK);
  EXPECT_EQ(w.raw.size, kMiB);
  EXPECT_EQ(oxelRWStreamOffset(&w.s), 1u);
  oxelRWStreamFinishWrite(&w.s);
  // Asserted, not just expected, since the next line reads byte 0.
  ASSERT_EQ(w.raw.size, 1u);
  EXPECT_EQ(w.raw.data[0], 0x42);
}

TEST(RWStream, GrowsOneMebibyteAtATimeKeepingContents) {
  Writer w;
  const std::vector<uint8_t> first = pattern(kMiB);
  ASSERT_EQ(oxelRWStreamWrite(&w.s, first.data(), first.size()), OXEL_RESULT_OK);
  EXPECT_EQ(w.raw.size, kMiB) << "an exact fit must not grow";
  // The offset now equals the size, so a single byte is enough to require a second step.
  ASSERT_EQ(oxelRWStreamWriteU8(&w.s, 0x99), OXEL_RESULT_OK);
  EXPECT_EQ(w.raw.size, 2 * kMiB);
  // A write larger than one step rounds up to the next multiple.
  const std::vector<uint8_t> big = pattern(kMiB + 5);
  // Starts at offset kMiB + 1 and ends at 2 * kMiB + 6, which needs a third step.
  ASSERT_EQ(oxelRWStreamWrite(&w.s, big.data(), big.size()), OXEL_RESULT_OK);
  EXPECT_EQ(w.raw.size, 3 * kMiB);
  oxelRWStreamFinishWrite(&w.s);
  ASSERT_EQ(w.raw.size, 2 * kMiB + 6);
  // These bytes were written before two growths, so they also prove that growing carries the old
  // contents over.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), w.raw.data));
  EXPECT_EQ(w.raw.data[kMiB], 0x99);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), w.raw.data + kMiB + 1));
}

TEST(RWStream, FinishWrite) {
  {
    SCOPED_TRACE("nothing written into an empty buffer");
    Writer w;
    oxelRWStreamFinishWrite(&w.s);
    EXPECT_EQ(w.raw.data, nullptr);
    EXPECT_EQ(w.raw.size, 0u);
  }
  {
    SCOPED_TRACE("nothing written over old bytes frees them");
    Writer w;
    const std::vector<uint8_t> old = pattern(10);
    // Filled after the stream was started on the record. That works because the stream reaches
    // data and size through its pointer, and the offset is still 0, so finishing cuts everything
    // off.
    ASSERT_EQ(oxelRWDataSet(&w.raw, old.data(), old.size()), OXEL_RESULT_OK);
    oxelRWStreamFinishWrite(&w.s);
    EXPECT_EQ(w.raw.data, nullptr);
    EXPECT_EQ(w.raw.size, 0u);
  }
  {
    SCOPED_TRACE("old bytes are overwritten in place, the rest cut off");
    Writer w;
    const std::vector<uint8_t> old = pattern(16);
    ASSERT_EQ(oxelRWDataSet(&w.raw, old.data(), old.size()), OXEL_RESULT_OK);
    // Kept to show that neither the overwrite nor the trimming moves the bytes to another block.
    const uint8_t* block = w.raw.data;
    ASSERT_EQ(oxelRWStreamWriteU32(&w.s, 0xA1B2C3D4), OXEL_RESULT_OK);
    EXPECT_EQ(w.raw.data, block);
    EXPECT_EQ(w.raw.size, 16u);
    oxelRWStreamFinishWrite(&w.s);
    EXPECT_EQ(w.raw.data, block);
    EXPECT_EQ(w.written(), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(w.raw.size, 4u);
  }
  {
    SCOPED_TRACE("a full buffer stays as it is");
    Writer w;
    const std::vector<uint8_t> old = pattern(4);
    ASSERT_EQ(oxelRWDataSet(&w.raw, old.data(), old.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelRWStreamWriteU32(&w.s, 0x01020304), OXEL_RESULT_OK);
    EXPECT_EQ(w.raw.size, 4u) << "an exact fit must not grow";
    oxelRWStreamFinishWrite(&w.s);
    EXPECT_EQ(w.written(), (std::vector<uint8_t>{1, 2, 3, 4}));
  }
}

// The integers take 1 + 2 + 4 + 8 bytes and spell 01 to 0F in order, so a swapped byte or a wrong
// width shows up at its own position.
TEST(RWStream, WritesBigEndianFields) {
  Writer w;
  ASSERT_EQ(oxelRWStreamWriteU8(&w.s, 0x01), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteU16(&w.s, 0x0203), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteU32(&w.s, 0x04050607), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteU64(&w.s, 0x08090A0B0C0D0E0Full), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteChars(&w.s, "ab", 2), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteChars(&w.s, "cd", 3), OXEL_RESULT_OK);  // the NUL counted
  // Together with the counted NUL this gives the four zeros in the expected bytes.
  ASSERT_EQ(oxelRWStreamWriteZeros(&w.s, 3), OXEL_RESULT_OK);
  // Empty writes succeed, even from a null pointer, and must not move the offset: the tail has to
  // follow the zeros directly.
  ASSERT_EQ(oxelRWStreamWrite(&w.s, nullptr, 0), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteZeros(&w.s, 0), OXEL_RESULT_OK);
  const uint8_t tail[] = {0xFE, 0xFF};
  ASSERT_EQ(oxelRWStreamWrite(&w.s, tail, sizeof(tail)), OXEL_RESULT_OK);
  EXPECT_EQ(w.written(), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                               0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 'a', 'b', 'c', 'd', 0, 0, 0, 0,
                                               0xFE, 0xFF}));
}

TEST(RWStream, WritesOverEarlierBytesWithoutGrowing) {
  Writer w;
  ASSERT_EQ(oxelRWStreamWriteU32(&w.s, 0x11111111), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteU32(&w.s, 0x22222222), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteU32(&w.s, 0x33333333), OXEL_RESULT_OK);
  // Remembered because an overwrite leaves the offset just behind the patched bytes, at 8 here
  // instead of 12.
  const size_t end = oxelRWStreamOffset(&w.s);
  const uint8_t* block = w.raw.data;
  oxelRWStreamSetOffset(&w.s, 4);
  ASSERT_EQ(oxelRWStreamWriteU32(&w.s, 0xAABBCCDD), OXEL_RESULT_OK);
  oxelRWStreamSetOffset(&w.s, end);
  EXPECT_EQ(w.raw.data, block);
  EXPECT_EQ(w.written(), (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0xAA, 0xBB, 0xCC, 0xDD, 0x33, 0x33,
                                               0x33, 0x33}));
  // The limit is the allocated size, one full growth step here, and not the 12 bytes written so
  // far.
  oxelRWStreamSetOffset(&w.s, SIZE_MAX);
  EXPECT_EQ(oxelRWStreamOffset(&w.s), w.raw.size) << "an offset past the buffer stops at its end";
}

TEST(RWStream, BitFieldsArePackedMostSignificantFirst) {
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> fields;  // value, bit count
    // The widths in a row add up to whole bytes. In "12 + 4", 0xA5C fills A5 and the upper half of
    // the next byte, and 3 fills the lower half, giving C3. In "across bytes", 101 0010111 000011
    // 1 0010110 regroups as 10100101 11000011 10010110, which is A5 C3 96.
    std::vector<uint8_t> expected;
  } cases[] = {
      {"7 + 1", {{0, 7}, {1, 1}}, {0x01}},
      {"1 + 7", {{1, 1}, {1, 7}}, {0x81}},
      {"4 + 4", {{4, 4}, {4, 4}}, {0x44}},
      {"32 bits", {{0xFFFFFFFF, 32}}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"12 + 4", {{0xA5C, 12}, {0x3, 4}}, {0xA5, 0xC3}},
      {"across bytes", {{0x5, 3}, {0x17, 7}, {0x3, 6}, {1, 1}, {0x16, 7}}, {0xA5, 0xC3, 0x96}},
      {"zero width writes nothing", {{0, 0}, {0xAB, 8}, {0, 0}}, {0xAB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    for (const auto& [value, bitCount] : c.fields)
      ASSERT_EQ(oxelRWStreamWriteBits(&w.s, value, bitCount), OXEL_RESULT_OK) << value << "/" << bitCount;
    EXPECT_EQ(w.written(), c.expected);
    // Zero means that the next bit write opens a new byte, as it must once the last one is full.
    EXPECT_EQ(w.s.bitsUsedInPartialByte, 0u);
  }
}

TEST(RWStream, BitFieldsThatDoNotFitAreRefused) {
  const struct {
    uint32_t value;
    // A value is refused when it has bits above its width: 2 needs two bits, 256 needs nine, and a
    // width of 0 admits only 0. Widths above 32 are refused whatever the value, even 0.
    size_t bitCount;
  } cases[] = {{2, 1}, {256, 8}, {1, 0}, {0x80000000u, 31}, {0, 33}, {1, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << "/" << c.bitCount);
    Writer w;
    // Leaves a started byte, 101 followed by five zero bits, or 0xA0. The offset already counts
    // that byte, so a refused write must keep offset 1, three used bits and the clear rest.
    ASSERT_EQ(oxelRWStreamWriteBits(&w.s, 0x5, 3), OXEL_RESULT_OK);
    EXPECT_EQ(oxelRWStreamWriteBits(&w.s, c.value, c.bitCount), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(oxelRWStreamOffset(&w.s), 1u);
    EXPECT_EQ(w.s.bitsUsedInPartialByte, 3u);
    EXPECT_EQ(w.raw.data[0], 0xA0);
  }
}

// Byte writes and jumps start a fresh byte; a bit write after them must not
// OR into bytes written since (or, at offset 0, into the byte before the
// buffer).
TEST(RWStream, BitWriteAfterByteWriteOrJumpStartsAFreshByte) {
  Writer w;
  ASSERT_EQ(oxelRWStreamWriteBits(&w.s, 0xF, 4), OXEL_RESULT_OK);
  ASSERT_EQ(oxelRWStreamWriteU8(&w.s, 0x00), OXEL_RESULT_OK);
  // The four unused bits of the first byte are given up by the byte write, so these two bits land
  // at the top of a third byte as 0xC0.
  ASSERT_EQ(oxelRWStreamWriteBits(&w.s, 0x3, 2), OXEL_RESULT_OK);
  EXPECT_EQ(w.written(), (std::vector<uint8_t>{0xF0, 0x00, 0xC0}));

  oxelRWStreamSetOffset(&w.s, 0);
  // The stream had two bits in use at offset 3 before the jump. Byte 0 held 0xF0 and becomes 0x80,
  // so a fresh byte is stored whole and not merged with its old contents.
  ASSERT_EQ(oxelRWStreamWriteBits(&w.s, 0x1, 1), OXEL_RESULT_OK);
  oxelRWStreamSetOffset(&w.s, 3);
  EXPECT_EQ(w.written(), (std::vector<uint8_t>{0x80, 0x00, 0xC0}));
}

TEST(RWStream, BoxHeaders) {
  {
    SCOPED_TRACE("full box with its size announced");
    Writer w;
    // A value no header here would return, so the later check for 0 proves the marker was set.
    oxelBoxMarker marker = 99;
    // The content size is known up front: 12 header bytes plus 2 give 14, or 0x0E, and the box
    // needs no finishing call.
    ASSERT_EQ(oxelRWStreamWriteFullBox(&w.s, "pitm", 2, 0, 0, &marker), OXEL_RESULT_OK);
    ASSERT_EQ(oxelRWStreamWriteU16(&w.s, 1), OXEL_RESULT_OK);
    EXPECT_EQ(marker, 0u);
    EXPECT_EQ(w.written(), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x0E, 'p', 'i', 't', 'm', 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x01}));
    // Checks the builder against bytes spelled out by hand, as the cases below rely on the builder
    // alone.
    EXPECT_EQ(w.written(), FullBox("pitm", 0, 0).u16(1).bytes());
  }
  {
    SCOPED_TRACE("plain box finished after its payload");
    Writer w;
    oxelBoxMarker marker;
    ASSERT_EQ(oxelRWStreamWriteBox(&w.s, "free", 0, &marker), OXEL_RESULT_OK);
    ASSERT_EQ(oxelRWStreamWriteZeros(&w.s, 20), OXEL_RESULT_OK);
    // Replaces the size announced for an empty box, 8, by the distance from marker to offset, 28.
    // The offset itself stays at the end.
    ASSERT_EQ(oxelRWStreamFinishBox(&w.s, marker), OXEL_RESULT_OK);
    EXPECT_EQ(oxelRWStreamOffset(&w.s), 28u);
    EXPECT_EQ(w.written(), BoxBuilder("free").zeros(20).bytes());
  }
  {
    SCOPED_TRACE("nested boxes finished innermost first, after other bytes");
    Writer w;
    // Moves the first box away from 0, so that a marker has to be a real stream offset: 3 for the
    // outer box and 3 + 12 = 15 for the inner one.
    ASSERT_EQ(oxelRWStreamWriteZeros(&w.s, 3), OXEL_RESULT_OK);
    oxelBoxMarker outer, inner;
    ASSERT_EQ(oxelRWStreamWriteFullBox(&w.s, "meta", 0, 1, 0x0A0B0C, &outer), OXEL_RESULT_OK);
    ASSERT_EQ(oxelRWStreamWriteBox(&w.s, "hdlr", 0, &inner), OXEL_RESULT_OK);
    ASSERT_EQ(oxelRWStreamWriteChars(&w.s, "pict", 4), OXEL_RESULT_OK);
    // Has to come before the next sibling is written, because the size runs up to the current
    // offset and would otherwise swallow the sibling.
    ASSERT_EQ(oxelRWStreamFinishBox(&w.s, inner), OXEL_RESULT_OK);
    // A box whose announced size is already right needs no marker, so null is accepted.
    ASSERT_EQ(oxelRWStreamWriteBox(&w.s, "free", 0, nullptr), OXEL_RESULT_OK);
    ASSERT_EQ(oxelRWStreamFinishBox(&w.s, outer), OXEL_RESULT_OK);
    EXPECT_EQ(outer, 3u);
    EXPECT_EQ(inner, 15u);
    const std::vector<uint8_t> expected = test::concat(
        {{0, 0, 0},
         FullBox("meta", 1, 0x0A0B0C).child(BoxBuilder("hdlr").fourcc("pict")).child(BoxBuilder("free")).bytes()});
    EXPECT_EQ(w.written(), expected);
  }
}

// Sizes are 32-bit and count the header: what does not fit is refused before
// anything is written, and so are versions and flags out of range.
TEST(RWStream, BoxHeadersThatCannotBeRepresentedAreRefused) {
  const struct {
    const char* name;
    size_t contentSize;
    // -1 selects a plain box with an 8-byte header; 0 to 255 select a full box, whose version and
    // flags make it 12 bytes.
    int version;
    uint32_t flags;
    oxelResult expected;
  } cases[] = {
      {"plain, largest", UINT32_MAX - 8, -1, 0, OXEL_RESULT_OK},
      {"plain, one more", size_t{UINT32_MAX} - 7, -1, 0, OXEL_RESULT_INVALID_ARGUMENT},
      {"full, largest", UINT32_MAX - 12, 0, 0, OXEL_RESULT_OK},
      {"full, one more", size_t{UINT32_MAX} - 11, 0, 0, OXEL_RESULT_INVALID_ARGUMENT},
      {"size_t maximum", SIZE_MAX, -1, 0, OXEL_RESULT_INVALID_ARGUMENT},
      {"version 255", 0, 255, 0, OXEL_RESULT_OK},
      {"version 256", 0, 256, 0, OXEL_RESULT_INVALID_ARGUMENT},
      {"version -2", 0, -2, 0, OXEL_RESULT_INVALID_ARGUMENT},
      {"flags wider than 24 bits", 0, 0, 0x1000000, OXEL_RESULT_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    oxelBoxMarker marker = 99;
    // Only the header is written, so announcing almost 4 GiB of content takes no such memory.
    EXPECT_EQ(oxelRWStreamWriteFullBox(&w.s, "mdat", c.contentSize, c.version, c.flags, &marker), c.expected);
    if (c.expected == OXEL_RESULT_OK) {
      EXPECT_EQ(marker, 0u);
      const uint64_t announced = (c.version == -1 ? 8 : 12) + uint64_t{c.contentSize};
      const std::vector<uint8_t> written = w.written();
      ASSERT_GE(written.size(), 4u);
      // The first byte is widened before the shift, because 0xFF << 24 does not fit a 32-bit int.
      // Shifts bind tighter than the ORs, so no parentheses are needed.
      EXPECT_EQ(uint64_t{written[0]} << 24 | written[1] << 16 | written[2] << 8 | written[3], announced);
    } else {
      // A refusal must leave the caller's marker alone and come before the first allocation.
      EXPECT_EQ(marker, 99u);
      EXPECT_EQ(oxelRWStreamOffset(&w.s), 0u);
      EXPECT_EQ(w.raw.data, nullptr);
    }
  }
}

TEST(RWStream, FinishBoxRefusesMarkersItCannotPatch) {
  Writer w;
  ASSERT_EQ(oxelRWStreamWriteZeros(&w.s, 16), OXEL_RESULT_OK);
  const std::vector<uint8_t> before = w.written();
  const struct {
    const char* name;
    // With the offset at 16, marker 9 leaves 7 bytes, one less than the smallest header. Marker 8
    // leaves exactly 8 and is accepted after the loop.
    oxelBoxMarker marker;
  } cases[] = {{"past offset", 17}, {"at offset", 16}, {"closer than a header", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oxelRWStreamFinishBox(&w.s, c.marker), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(w.written(), before);
  }
  EXPECT_EQ(oxelRWStreamFinishBox(&w.s, 8), OXEL_RESULT_OK);
  // The size is big-endian in bytes 8 to 11, so the value 8 sits in the last of them.
  EXPECT_EQ(w.raw.data[11], 8);
}

// A box of 4 GiB or more has no 32-bit size. The buffer record here claims 8
// GiB over a 16-byte block so the check runs without the memory; only the
// first 4 bytes, the size field at marker 0, are ever touched.
TEST(RWStream, FinishBoxRefusesBoxesOf4GiB) {
  if (sizeof(size_t) < 8) GTEST_SKIP() << "4 GiB offsets do not fit size_t here";
  uint8_t block[16] = {};
  // The block is on the stack, so this test uses no Writer, which would free it. The claimed size
  // keeps the jumps below from being cut back to 16.
  oxelRWData raw = {block, size_t{1} << 33};
  oxelRWStream s;
  oxelRWStreamStart(&s, &raw);
  oxelRWStreamSetOffset(&s, size_t{UINT32_MAX} + 1);
  EXPECT_EQ(oxelRWStreamFinishBox(&s, 0), OXEL_RESULT_INVALID_ARGUMENT);
  // The OR is 0 only if all four bytes are still 0; the AND further down is 0xFF only if all four
  // are 0xFF.
  EXPECT_EQ(block[0] | block[1] | block[2] | block[3], 0);
  EXPECT_EQ(oxelRWStreamOffset(&s), size_t{UINT32_MAX} + 1);

  oxelRWStreamSetOffset(&s, UINT32_MAX);
  EXPECT_EQ(oxelRWStreamFinishBox(&s, 0), OXEL_RESULT_OK);
  EXPECT_EQ(block[0] & block[1] & block[2] & block[3], 0xFF);
}

TEST(RWStream, SizesThatOverflowAreOutOfMemory) {
  Writer w;
  // The byte is needed for the wrap: from offset 0, adding SIZE_MAX would still fit, while from
  // offset 1 it comes out as 0.
  ASSERT_EQ(oxelRWStreamWriteU8(&w.s, 1), OXEL_RESULT_OK);
  const oxelRWData before = w.raw;
  // offset + size wraps.
  EXPECT_EQ(oxelRWStreamMakeRoom(&w.s, SIZE_MAX), OXEL_RESULT_OUT_OF_MEMORY);
  EXPECT_EQ(oxelRWStreamWriteZeros(&w.s, SIZE_MAX), OXEL_RESULT_OUT_OF_MEMORY);
  // offset + size fits, rounding it up to the growth step does not.
  EXPECT_EQ(oxelRWStreamMakeRoom(&w.s, SIZE_MAX - 10), OXEL_RESULT_OUT_OF_MEMORY);
  EXPECT_EQ(w.raw.data, before.data);
  EXPECT_EQ(w.raw.size, before.size);
  EXPECT_EQ(oxelRWStreamOffset(&w.s), 1u);
}

// Runs one write; when it fails, the stream and its buffer must be exactly
// as they were before it.
oxelResult expectUnchangedOnFailure(oxelRWStream* s, const std::function<oxelResult()>& write) {
  const oxelRWData raw = *s->raw;
  const oxelRWStream stream = *s;
  // Copies the whole allocated size, not just the part before the offset, so a stray change in the
  // unused room is noticed too.
  const std::vector<uint8_t> contents(raw.data, raw.data + raw.size);
  const oxelResult result = write();
  if (result != OXEL_RESULT_OK) {
    // The same address is required, so a failed growth may not have replaced the block, not even
    // by an equal copy.
    EXPECT_EQ(s->raw->data, raw.data);
    EXPECT_EQ(s->raw->size, raw.size);
    EXPECT_EQ(s->offset, stream.offset);
    EXPECT_EQ(s->bitsUsedInPartialByte, stream.bitsUsedInPartialByte);
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), s->raw->data));
  }
  return result;
}

// Every growth path: the first write into an empty buffer, then a byte
// write, a bit write over a partial byte and a box header, each crossing a
// 1 MiB boundary.
TEST(RWStream, GrowthFailuresLeaveStreamAndBufferAsTheyWere) {
  const std::vector<uint8_t> fill = pattern(kMiB);
  test::expectCleanAllocationFailures([&]() -> oxelResult {
    oxelRWData raw = {nullptr, 0};
    oxelRWStream s;
    oxelRWStreamStart(&s, &raw);
    // Frees the buffer on the early returns as well. It is declared after raw and so destroyed
    // before it.
    struct Free {
      oxelRWData* raw;
      ~Free() { oxelRWDataFree(raw); }
    } freeOnReturn{&raw};

    // The offsets run 10, kMiB - 2, kMiB - 1, kMiB + 1, the same again for the 4 bits that
    // complete the byte, then 2 * kMiB - 1, 2 * kMiB + 11, 3 * kMiB - 2 and 3 * kMiB + 6. A
    // changed length in one step moves all later boundaries and the indexes checked at the end.
    const std::function<oxelResult()> steps[] = {
        [&] { return oxelRWStreamWrite(&s, fill.data(), 10); },
        [&] { return oxelRWStreamWrite(&s, fill.data(), kMiB - 12); },
        // A half-full byte second to last in the first MiB, then 16 bits:
        // two new bytes, the second past the boundary.
        [&] { return oxelRWStreamWriteBits(&s, 0xA, 4); },
        [&] { return oxelRWStreamWriteBits(&s, 0xBCDE, 16); },
        [&] { return oxelRWStreamWriteBits(&s, 0xF, 4); },
        [&] { return oxelRWStreamWrite(&s, fill.data(), kMiB - 2); },
        [&] { return oxelRWStreamWriteFullBox(&s, "free", 0, 0, 0, nullptr); },
        [&] { return oxelRWStreamWrite(&s, fill.data(), kMiB - 13); },
        [&] { return oxelRWStreamWriteU64(&s, 0x0102030405060708ull); },
    };
    for (const auto& step : steps) {
      const oxelResult result = expectUnchangedOnFailure(&s, step);
      // Later steps build on the offset of the earlier ones, so the run ends at the first failure
      // and hands its result back.
      if (result != OXEL_RESULT_OK) return result;
    }
    EXPECT_EQ(raw.size, 4 * kMiB);
    oxelRWStreamFinishWrite(&s);
    EXPECT_EQ(raw.size, 3 * kMiB + 6);
    // The nibble A is joined by B from the 16-bit value; C and D fill the next byte, and E waits
    // beyond the boundary for F.
    EXPECT_EQ(raw.data[kMiB - 2], 0xAB);
    EXPECT_EQ(raw.data[kMiB - 1], 0xCD);
    EXPECT_EQ(raw.data[kMiB], 0xEF);
    // The header starts at 2 * kMiB - 1, so its size field has one byte before the boundary and
    // three after it, the last holding 12.
    EXPECT_EQ(raw.data[2 * kMiB + 2], 12) << "box size field across the boundary";
    EXPECT_EQ(raw.data[3 * kMiB - 2], 0x01);
    EXPECT_EQ(raw.data[3 * kMiB + 5], 0x08);
    return OXEL_RESULT_OK;
  });
}

}  // namespace
}  // namespace oxel
