/*
 * Checks the RGB pixel record and the alpha operations that work on it, comparing results with
 * hand-worked numbers, fixed tables or integer arithmetic. Small helpers build a record over a
 * vector and read or write single samples at either sample size, and tables of channel positions
 * let one test body serve several formats. The premultiply tests fill a buffer, run the conversion
 * in place and read the same buffer again, so whatever a later check needs has to be copied out
 * first. The alpha fill and reformat tests wrap their destination in a struct that fills it with a
 * known byte and can tell whether anything but alpha was written. The allocation tests also use
 * counters and injected failures from the allocation hooks, and these must be disarmed again after
 * use.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/alloc_failure.h"
#include "image/alpha.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/images.h"

namespace {

namespace inject = oxel::testing;
using oxel::test::expectCleanAllocationFailures;
using oxel::test::ImagePtr;

// Gives 255 for depth 8 and 1023 for depth 10. The depth must stay below 32, where the shift would
// be undefined.
uint32_t maxFor(uint32_t depth) { return (1u << depth) - 1; }

// Depths 9 to 16 all take two bytes, so a 10-bit sample occupies as much room as a 16-bit one.
uint32_t bytesPerChannel(uint32_t depth) { return depth > 8 ? 2 : 1; }

// Reads one sample in the machine's byte order, the counterpart of writeSample.
uint32_t readSample(const uint8_t* p, uint32_t depth) {
  if (depth > 8) {
    // Copied rather than read through a cast pointer: some tests pad rows by an odd number of
    // bytes, so a two-byte sample may start at an odd address.
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  return *p;
}

// Stores the value without limiting it to the depth's maximum, only to the width of the storage.
// The tests for out-of-range samples rely on this to put 4000 or 65535 into a 10-bit sample.
void writeSample(uint8_t* p, uint32_t depth, uint32_t value) {
  if (depth > 8) {
    const uint16_t v = static_cast<uint16_t>(value);
    memcpy(p, &v, 2);
  } else {
    *p = static_cast<uint8_t>(value);
  }
}

// A record over a caller-held buffer.
oxelRGBImage describe(uint32_t width, uint32_t height, uint32_t depth, oxelRGBFormat format,
                      std::vector<uint8_t>* buffer, uint32_t rowBytes) {
  // The record borrows the vector's storage, so the vector must outlive it and must not be
  // reallocated while the record is in use.
  oxelRGBImage rgb;
  // Zeroing first gives every field not set below, such as the alpha flags, a defined value.
  memset(&rgb, 0, sizeof(rgb));
  rgb.width = width;
  rgb.height = height;
  rgb.depth = depth;
  rgb.format = format;
  rgb.maxThreads = 1;
  // A null buffer serves the tests that let the library allocate, and those that need no pixels.
  rgb.pixels = buffer ? buffer->data() : nullptr;
  rgb.rowBytes = rowBytes;
  return rgb;
}

// Channel positions of the alpha formats, in channels from the pixel start.
struct ChannelOrder {
  const char* name;
  oxelRGBFormat format;
  uint32_t channels;
  // Unused entries of gray formats are -1 and must not reach channelAt, which would then compute a
  // place outside the pixel.
  int colour[3];  // R, G, B; gray formats use colour[0] only
  int alpha;
};

// Positions follow memory order, not significance within a word: in ARGB the alpha comes first, so
// R, G and B sit at 1, 2 and 3.
const ChannelOrder kFourChannelOrders[] = {
    {"RGBA", OXEL_RGB_FORMAT_RGBA, 4, {0, 1, 2}, 3},
    {"ARGB", OXEL_RGB_FORMAT_ARGB, 4, {1, 2, 3}, 0},
    {"BGRA", OXEL_RGB_FORMAT_BGRA, 4, {2, 1, 0}, 3},
    {"ABGR", OXEL_RGB_FORMAT_ABGR, 4, {3, 2, 1}, 0},
};

const ChannelOrder kGrayOrders[] = {
    {"GRAYA", OXEL_RGB_FORMAT_GRAYA, 2, {0, -1, -1}, 1},
    {"AGRAY", OXEL_RGB_FORMAT_AGRAY, 2, {1, -1, -1}, 0},
};

// One depth stored in single bytes and three stored in two, the last of which uses the full range
// of its storage.
const uint32_t kDepths[] = {8, 10, 12, 16};

// Finds a sample by bytes: the row stride is already in bytes, while pixel and channel are counted
// in samples and scaled by c. For ARGB at depth 16, R of pixel 2 lies (2 * 4 + 1) * 2 = 18 bytes
// into its row.
uint8_t* channelAt(const oxelRGBImage& rgb, const ChannelOrder& order, uint32_t x, uint32_t y,
                   int channel) {
  const uint32_t c = bytesPerChannel(rgb.depth);
  return rgb.pixels + size_t{y} * rgb.rowBytes + (size_t{x} * order.channels + channel) * c;
}

// ---------------------------------------------------------------------------
// Formats

TEST(RGBFormat, ClassifiesEveryFormat) {
  const struct {
    // Held as int so that the table can also list values that are not enumerators; the loop casts
    // them.
    int format;
    oxelBool gray, alpha;
    uint32_t channels;
  } cases[] = {
      {OXEL_RGB_FORMAT_RGB, 0, 0, 3},   {OXEL_RGB_FORMAT_RGBA, 0, 1, 4},
      {OXEL_RGB_FORMAT_ARGB, 0, 1, 4},  {OXEL_RGB_FORMAT_BGR, 0, 0, 3},
      {OXEL_RGB_FORMAT_BGRA, 0, 1, 4},  {OXEL_RGB_FORMAT_ABGR, 0, 1, 4},
      {OXEL_RGB_FORMAT_RGB_565, 0, 0, 3}, {OXEL_RGB_FORMAT_GRAY, 1, 0, 1},
      {OXEL_RGB_FORMAT_GRAYA, 1, 1, 2}, {OXEL_RGB_FORMAT_AGRAY, 1, 1, 2},
      // Unknown values, negative ones included, count as four channels with alpha.
      {10, 0, 1, 4},                    {-1, 0, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const oxelRGBFormat format = static_cast<oxelRGBFormat>(c.format);
    EXPECT_EQ(oxelRGBFormatIsGray(format), c.gray);
    EXPECT_EQ(oxelRGBFormatHasAlpha(format), c.alpha);
    EXPECT_EQ(oxelRGBFormatChannelCount(format), c.channels);
  }
}

// The size is channels times bytes per channel, so AGRAY at depth 9 takes 2 * 2 = 4 bytes. RGB 565
// is the exception, staying at 2 bytes whatever the depth, and the unknown format 42 counts as
// four channels.
TEST(RGBImage, PixelSizeFollowsFormatAndDepth) {
  const struct {
    oxelRGBFormat format;
    uint32_t depth, expected;
  } cases[] = {
      {OXEL_RGB_FORMAT_RGB_565, 8, 2}, {OXEL_RGB_FORMAT_RGB_565, 16, 2},
      {OXEL_RGB_FORMAT_RGBA, 8, 4},    {OXEL_RGB_FORMAT_RGBA, 10, 8},
      {OXEL_RGB_FORMAT_BGR, 8, 3},     {OXEL_RGB_FORMAT_RGB, 12, 6},
      {OXEL_RGB_FORMAT_GRAY, 8, 1},    {OXEL_RGB_FORMAT_GRAY, 16, 2},
      {OXEL_RGB_FORMAT_GRAYA, 8, 2},   {OXEL_RGB_FORMAT_GRAYA, 16, 4},
      {OXEL_RGB_FORMAT_AGRAY, 9, 4},   {OXEL_RGB_FORMAT_ABGR, 16, 8},
      {static_cast<oxelRGBFormat>(42), 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " at depth " + std::to_string(c.depth));
    // Neither pixels nor a stride are supplied, as the size has to follow from format and depth
    // alone.
    const oxelRGBImage rgb = describe(1, 1, c.depth, c.format, nullptr, 0);
    EXPECT_EQ(oxelRGBImagePixelSize(&rgb), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Record and pixels

TEST(RGBImage, SetDefaultsDescribesTheImageWithoutPixels) {
  // Width, height and depth all differ, so a mix-up between them would fail.
  ImagePtr image(oxelImageCreate(7, 5, 10, OXEL_PIXEL_FORMAT_YUV420));
  ASSERT_NE(image.get(), nullptr);
  uint8_t callerBuffer[16];
  oxelRGBImage rgb;
  // With every byte set to a non-zero pattern, a field that the call forgets to write cannot pass
  // for a default.
  memset(&rgb, 0xA5, sizeof(rgb));
  // Dropped, not freed: freeing this stack buffer would trip the sanitizer.
  rgb.pixels = callerBuffer;
  oxelRGBImageSetDefaults(&rgb, image.get());
  EXPECT_EQ(rgb.width, 7u);
  EXPECT_EQ(rgb.height, 5u);
  EXPECT_EQ(rgb.depth, 10u);
  EXPECT_EQ(rgb.format, OXEL_RGB_FORMAT_RGBA);
  EXPECT_EQ(rgb.chromaUpsampling, OXEL_CHROMA_UPSAMPLING_AUTO);
  EXPECT_EQ(rgb.chromaDownsampling, OXEL_CHROMA_DOWNSAMPLING_AUTO);
  EXPECT_EQ(rgb.avoidLibYUV, 0);
  EXPECT_EQ(rgb.ignoreAlpha, 0);
  EXPECT_EQ(rgb.alphaPremultiplied, 0);
  EXPECT_EQ(rgb.isFloat, 0);
  EXPECT_EQ(rgb.maxThreads, 1);
  EXPECT_EQ(rgb.pixels, nullptr);
  EXPECT_EQ(rgb.rowBytes, 0u);
}

// Rows are packed without padding, so the stride is width times pixel size: 100 RGBA pixels at
// depth 16 give 100 * 8 = 800, and 5 AGRAY pixels at depth 12 give 5 * 4 = 20.
TEST(RGBImage, AllocatesPackedRows) {
  const struct {
    uint32_t width, height, depth;
    oxelRGBFormat format;
    uint32_t rowBytes;
  } cases[] = {
      {100, 100, 16, OXEL_RGB_FORMAT_RGBA, 800},
      {3, 2, 8, OXEL_RGB_FORMAT_RGB_565, 6},
      {5, 1, 12, OXEL_RGB_FORMAT_AGRAY, 20},
      {1, 1, 8, OXEL_RGB_FORMAT_GRAY, 1},
      {7, 3, 8, OXEL_RGB_FORMAT_BGR, 21},
      // No rows: a valid, empty buffer.
      {4, 0, 8, OXEL_RGB_FORMAT_RGBA, 16},
      {0, 0, 8, OXEL_RGB_FORMAT_RGBA, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " format " +
                 std::to_string(c.format) + " depth " + std::to_string(c.depth));
    oxelRGBImage rgb = describe(c.width, c.height, c.depth, c.format, nullptr, 0);
    ASSERT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OK);
    // This holds for the cases without rows too: an empty image still gets a pointer, so null
    // remains the mark of a record without pixels.
    EXPECT_NE(rgb.pixels, nullptr);
    EXPECT_EQ(rgb.rowBytes, c.rowBytes);
    // Every byte is writable (the sanitizer build checks the block's end).
    memset(rgb.pixels, 0x3C, size_t{rgb.rowBytes} * rgb.height);
    // Freeing must also clear the pointer and the stride, leaving the record ready for another
    // allocation or another free.
    EXPECT_EQ(oxelRGBImageFreePixels(&rgb), OXEL_RESULT_OK);
    EXPECT_EQ(rgb.pixels, nullptr);
    EXPECT_EQ(rgb.rowBytes, 0u);
  }
}

TEST(RGBImage, AllocationReplacesEarlierPixels) {
  oxelRGBImage rgb = describe(2, 2, 8, OXEL_RGB_FORMAT_RGBA, nullptr, 0);
  ASSERT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OK);
  // Taken while the first block is held. If the second allocation kept the old block as well, the
  // count would be one higher afterwards.
  const int64_t live = inject::liveAllocations();
  rgb.width = 3;
  ASSERT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OK);
  EXPECT_EQ(rgb.rowBytes, 12u);
  EXPECT_EQ(inject::liveAllocations(), live);
  // Releases the real block, which leaves the record empty for the second call.
  oxelRGBImageFreePixels(&rgb);
  // Freeing an empty record is harmless.
  EXPECT_EQ(oxelRGBImageFreePixels(&rgb), OXEL_RESULT_OK);
  EXPECT_EQ(rgb.pixels, nullptr);
}

// Each size sits at or just past a limit. 2^30 RGBA pixels of 4 bytes and 2^29 of 8 bytes both
// make a row of 2^32 bytes, and 65536 * 4 * 8192 is exactly 2^31. Width 0 is refused only together
// with rows; 0 x 0 is accepted in AllocatesPackedRows.
TEST(RGBImage, RefusesOversizedBuffersBeforeAllocating) {
  const struct {
    const char* name;
    uint32_t width, height, depth;
    oxelRGBFormat format;
  } cases[] = {
      {"width 0 with rows", 0, 1, 8, OXEL_RGB_FORMAT_RGBA},
      {"row size past 32 bits", 0x40000000u, 1, 8, OXEL_RGB_FORMAT_RGBA},
      {"16-bit row size past 32 bits", 0x20000000u, 1, 16, OXEL_RGB_FORMAT_RGBA},
      {"one row past 2^31 - 1 bytes", 65536, 8192, 8, OXEL_RGB_FORMAT_RGBA},
      {"one gray row of 2^31 bytes", 0x80000000u, 1, 8, OXEL_RGB_FORMAT_GRAY},
      {"height 2^32 - 1", 1, 0xFFFFFFFFu, 8, OXEL_RGB_FORMAT_GRAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelRGBImage rgb = describe(1, 1, c.depth, c.format, nullptr, 0);
    // Starts from a record that owns a block, so the test also shows what a refused call does with
    // earlier pixels.
    ASSERT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OK);
    const int64_t live = inject::liveAllocations();
    rgb.width = c.width;
    rgb.height = c.height;
    // Done after the set-up allocation, so that the count checked below covers the refused call
    // alone.
    inject::failNthAllocation(0);
    // The result has to name the argument, not memory, as nothing has been requested from the
    // allocator yet.
    EXPECT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(inject::allocationCalls(), 0u);
    // The earlier block went first.
    EXPECT_EQ(inject::liveAllocations(), live == 0 ? 0 : live - 1);
    EXPECT_EQ(rgb.pixels, nullptr);
    EXPECT_EQ(rgb.rowBytes, 0u);
  }
}

// One row fewer than the 65536 x 8192 case that RefusesOversizedBuffersBeforeAllocating expects to
// be turned down, so the two tests pin the limit from both sides.
TEST(RGBImage, AcceptsTheLargestBufferThatFits) {
  if (!inject::allocFailureInjectionAvailable()) GTEST_SKIP() << "built without injection";
  // 65536 x 8191 RGBA bytes = 2^31 - 2^18: passes the size check, so the
  // failing allocation is reached instead of 2 GiB being taken.
  oxelRGBImage rgb = describe(65536, 8191, 8, OXEL_RGB_FORMAT_RGBA, nullptr, 0);
  // Arms the hook so that the first allocation from here on fails.
  inject::failNthAllocation(1);
  EXPECT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OUT_OF_MEMORY);
  // Confirms that the injected failure was reached, so the result above does not come from some
  // other refusal.
  EXPECT_TRUE(inject::allocationFailed());
  // Disarms the hook; left armed, it could disturb allocations in later tests.
  inject::failNthAllocation(0);
  EXPECT_EQ(rgb.pixels, nullptr);
  EXPECT_EQ(rgb.rowBytes, 0u);
}

TEST(RGBImage, AllocationFailureLeavesNoPixels) {
  // The body has to work whether or not its allocation succeeds: it frees on both paths, which is
  // harmless on an empty record, and returns the result for the helper to judge.
  expectCleanAllocationFailures([] {
    oxelRGBImage rgb = describe(9, 4, 10, OXEL_RGB_FORMAT_ARGB, nullptr, 0);
    const oxelResult result = oxelRGBImageAllocatePixels(&rgb);
    if (result != OXEL_RESULT_OK) {
      EXPECT_EQ(rgb.pixels, nullptr);
      EXPECT_EQ(rgb.rowBytes, 0u);
    }
    oxelRGBImageFreePixels(&rgb);
    return result;
  });
}

// ---------------------------------------------------------------------------
// Premultiplication

TEST(AlphaPremultiply, ReferencePixel) {
  // Premultiplying gives 200 * 128 / 255 = 100.4, 50.2 and 25.1, rounded to 100, 50 and 25. The
  // way back gives 100 * 255 / 128 = 199.2, 99.6 and 49.8, so the first channel returns as 199 and
  // not 200: the round trip loses what the first rounding dropped.
  std::vector<uint8_t> pixel = {200, 100, 50, 128};
  oxelRGBImage rgb = describe(1, 1, 8, OXEL_RGB_FORMAT_RGBA, &pixel, 4);
  ASSERT_EQ(oxelRGBImagePremultiplyAlpha(&rgb), OXEL_RESULT_OK);
  EXPECT_EQ(pixel, (std::vector<uint8_t>{100, 50, 25, 128}));
  ASSERT_EQ(oxelRGBImageUnpremultiplyAlpha(&rgb), OXEL_RESULT_OK);
  EXPECT_EQ(pixel, (std::vector<uint8_t>{199, 100, 50, 128}));
}

// Three pixels per format and depth: half alpha (colours max, 2^(d-1) and
// 2^(d-2) scale to exactly 2^(d-1), 2^(d-2), 2^(d-3) and back), opaque
// (unchanged) and transparent (colours 0). Distinct channel values show a
// swapped or misplaced channel.
TEST(AlphaPremultiply, ScalesColourInEveryChannelOrderAndDepth) {
  for (const ChannelOrder& order : kFourChannelOrders) {
    for (uint32_t depth : kDepths) {
      SCOPED_TRACE(std::string(order.name) + " depth " + std::to_string(depth));
      const uint32_t max = maxFor(depth);
      const uint32_t half = 1u << (depth - 1);
      // Indexed as R, G, B and placed through order.colour, so the same expected values serve all
      // four channel orders.
      const uint32_t colour[3] = {max, half, half / 2};
      const uint32_t alphas[3] = {half, max, 0};
      // One row per pixel, one column per colour. At depth 8 the half-alpha pixel goes from 255,
      // 128, 64 to 128, 64, 32.
      const uint32_t premultiplied[3][3] = {
          {half, half / 2, half / 4}, {max, half, half / 2}, {0, 0, 0}};
      // The transparent pixel stays 0, since premultiplying has already erased its colours.
      const uint32_t unpremultiplied[3][3] = {
          {max, half, half / 2}, {max, half, half / 2}, {0, 0, 0}};

      const uint32_t pixelBytes = 4 * bytesPerChannel(depth);
      std::vector<uint8_t> buffer(3 * pixelBytes);
      oxelRGBImage rgb = describe(3, 1, depth, order.format, &buffer, 3 * pixelBytes);
      for (uint32_t x = 0; x < 3; ++x) {
        for (int i = 0; i < 3; ++i) writeSample(channelAt(rgb, order, x, 0, order.colour[i]), depth, colour[i]);
        writeSample(channelAt(rgb, order, x, 0, order.alpha), depth, alphas[x]);
      }

      ASSERT_EQ(oxelRGBImagePremultiplyAlpha(&rgb), OXEL_RESULT_OK);
      for (uint32_t x = 0; x < 3; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x));
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.colour[i]), depth), premultiplied[x][i]);
        EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.alpha), depth), alphas[x]);
      }

      // Works in place on the output of the first pass, so the premultiplied values just checked
      // are its input.
      ASSERT_EQ(oxelRGBImageUnpremultiplyAlpha(&rgb), OXEL_RESULT_OK);
      for (uint32_t x = 0; x < 3; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x));
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.colour[i]), depth), unpremultiplied[x][i]);
        EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.alpha), depth), alphas[x]);
      }
    }
  }
}

// Gray with alpha: the gray channel is treated like each colour channel.
TEST(AlphaPremultiply, ScalesGrayWithAlpha) {
  for (const ChannelOrder& order : kGrayOrders) {
    for (uint32_t depth : kDepths) {
      SCOPED_TRACE(std::string(order.name) + " depth " + std::to_string(depth));
      const uint32_t max = maxFor(depth);
      const uint32_t half = 1u << (depth - 1);
      // The four pixels pair up with the alphas below: half alpha, opaque, transparent and almost
      // opaque. The last one takes the scaling path with a factor so near 1 that a small gray
      // value must survive it.
      const uint32_t grays[4] = {half, half, max, 7};
      const uint32_t alphas[4] = {half, max, 0, max - 1};
      // 7 * (max - 1) / max + 0.5 rounds back to 7 at every depth.
      const uint32_t premultiplied[4] = {half / 2, half, 0, 7};
      // Only the transparent pixel fails to return to its first value.
      const uint32_t unpremultiplied[4] = {half, half, 0, 7};

      const uint32_t pixelBytes = 2 * bytesPerChannel(depth);
      std::vector<uint8_t> buffer(4 * pixelBytes);
      oxelRGBImage rgb = describe(4, 1, depth, order.format, &buffer, 4 * pixelBytes);
      for (uint32_t x = 0; x < 4; ++x) {
        writeSample(channelAt(rgb, order, x, 0, order.colour[0]), depth, grays[x]);
        writeSample(channelAt(rgb, order, x, 0, order.alpha), depth, alphas[x]);
      }
      ASSERT_EQ(oxelRGBImagePremultiplyAlpha(&rgb), OXEL_RESULT_OK);
      for (uint32_t x = 0; x < 4; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x));
        EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.colour[0]), depth), premultiplied[x]);
        EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.alpha), depth), alphas[x]);
      }
      ASSERT_EQ(oxelRGBImageUnpremultiplyAlpha(&rgb), OXEL_RESULT_OK);
      for (uint32_t x = 0; x < 4; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x));
        EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.colour[0]), depth), unpremultiplied[x]);
        EXPECT_EQ(readSample(channelAt(rgb, order, x, 0, order.alpha), depth), alphas[x]);
      }
    }
  }
}

// 16-bit samples of a lower depth may hold alpha above the maximum; such a
// pixel is left alone rather than scaled up.
TEST(AlphaPremultiply, AlphaAboveMaximumCountsAsOpaque) {
  // 1024 is one above the 10-bit maximum of 1023, and 65535 is the largest value two bytes can
  // hold.
  for (uint32_t alpha : {1024u, 4000u, 65535u}) {
    SCOPED_TRACE(alpha);
    std::vector<uint8_t> buffer(8);
    oxelRGBImage rgb = describe(1, 1, 10, OXEL_RGB_FORMAT_RGBA, &buffer, 8);
    const uint32_t values[4] = {1000, 500, 3, alpha};
    for (int i = 0; i < 4; ++i) writeSample(buffer.data() + 2 * i, 10, values[i]);
    // The whole buffer is compared, alpha included, so the oversized alpha must be kept as it is
    // and not cut down to 1023.
    const std::vector<uint8_t> before = buffer;
    ASSERT_EQ(oxelRGBImagePremultiplyAlpha(&rgb), OXEL_RESULT_OK);
    EXPECT_EQ(buffer, before);
    ASSERT_EQ(oxelRGBImageUnpremultiplyAlpha(&rgb), OXEL_RESULT_OK);
    EXPECT_EQ(buffer, before);
  }
}

// A premultiplied colour above its alpha cannot come from premultiplication,
// but unpremultiplying it must still stay within range.
TEST(AlphaPremultiply, UnpremultiplyClampsToMaximum) {
  for (uint32_t depth : kDepths) {
    SCOPED_TRACE(depth);
    const uint32_t max = maxFor(depth);
    std::vector<uint8_t> buffer(4 * bytesPerChannel(depth));
    oxelRGBImage rgb = describe(1, 1, depth, OXEL_RGB_FORMAT_ARGB, &buffer, buffer.size());
    const uint32_t c = bytesPerChannel(depth);
    // With alpha 1 each colour is multiplied by max. R and G would reach max * max and 2 * max and
    // must be clamped, while B lands on max exactly.
    const uint32_t values[4] = {1, max, 2, 1};  // A, R, G, B
    for (int i = 0; i < 4; ++i) writeSample(buffer.data() + c * i, depth, values[i]);
    ASSERT_EQ(oxelRGBImageUnpremultiplyAlpha(&rgb), OXEL_RESULT_OK);
    EXPECT_EQ(readSample(buffer.data(), depth), 1u);
    EXPECT_EQ(readSample(buffer.data() + c, depth), max);
    EXPECT_EQ(readSample(buffer.data() + 2 * c, depth), max);
    EXPECT_EQ(readSample(buffer.data() + 3 * c, depth), max);
  }
}

// Every (colour, alpha) pair at 8 and 10 bits, a spread of them at 12 and 16:
// premultiplied colour never exceeds alpha, and unpremultiplying it comes
// back within the error the rounding allows (half a unit of the premultiplied
// value, scaled by max / alpha, plus the final rounding). At 8 and 10 bits
// single precision is exact enough to match integer rounding for every pair.
TEST(AlphaPremultiply, RoundTripStaysWithinRoundingError) {
  for (uint32_t depth : kDepths) {
    SCOPED_TRACE(depth);
    const uint32_t max = maxFor(depth);
    // This flag decides which alphas are tried, the next one how strictly results are judged. They
    // share a condition today but answer different questions.
    const bool exhaustive = depth <= 10;
    const bool exact = depth <= 10;
    std::vector<uint32_t> alphas, colours;
    // Above depth 10 the first 64 alphas are still taken one by one, because small alphas magnify
    // rounding errors the most; after that the steps are 37 or 997.
    for (uint32_t v = 0; v <= max; v += (exhaustive || v < 64 ? 1 : (depth == 12 ? 37 : 997)))
      alphas.push_back(v);
    // Covers the alpha just below opaque where the steps pass over it. At the exhaustive depths it
    // is a harmless repeat.
    alphas.push_back(max - 1);
    for (uint32_t v = 0; v <= max; v += (depth == 16 ? 3 : 1)) colours.push_back(v);
    // Both steps already end on max, as 65535 is a multiple of 3. The check keeps the largest
    // colour in the list if a step is changed.
    if (colours.back() != max) colours.push_back(max);

    const uint32_t c = bytesPerChannel(depth);
    // A single row holds one pixel per colour, so each call converts all colours for one alpha.
    const uint32_t width = static_cast<uint32_t>(colours.size());
    std::vector<uint8_t> buffer(size_t{width} * 4 * c);
    oxelRGBImage rgb = describe(width, 1, depth, OXEL_RGB_FORMAT_BGRA, &buffer, width * 4 * c);
    for (uint32_t alpha : alphas) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* pixel = buffer.data() + size_t{x} * 4 * c;
        // The pixel is BGRA. B and R carry the same colour and must come out equal, while G runs
        // the other way and, as max is odd, never starts out equal to them.
        writeSample(pixel, depth, colours[x]);
        writeSample(pixel + c, depth, max - colours[x]);
        writeSample(pixel + 2 * c, depth, colours[x]);
        writeSample(pixel + 3 * c, depth, alpha);
      }
      ASSERT_EQ(oxelRGBImagePremultiplyAlpha(&rgb), OXEL_RESULT_OK);
      std::vector<uint32_t> premultiplied(width);
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* pixel = buffer.data() + size_t{x} * 4 * c;
        const uint32_t p = readSample(pixel, depth);
        // Kept aside because unpremultiplying overwrites the buffer, and its expected value is
        // computed from this one.
        premultiplied[x] = p;
        ASSERT_EQ(readSample(pixel + 2 * c, depth), p) << "alpha " << alpha << " colour " << colours[x];
        ASSERT_EQ(readSample(pixel + 3 * c, depth), alpha);
        ASSERT_LE(p, alpha) << "colour " << colours[x];
        // Rounds alpha * colour / max to nearest in integers by doubling both sides and adding
        // max. For 128 and 200 at depth 8 that is (51200 + 255) / 510 = 100. At depth 16 the
        // doubled product passes 32 bits, hence the 64-bit type.
        const uint64_t twice = 2 * uint64_t{alpha} * colours[x];
        const uint32_t nearest = static_cast<uint32_t>((twice + max) / (2 * uint64_t{max}));
        if (exact) {
          ASSERT_EQ(p, nearest) << "alpha " << alpha << " colour " << colours[x];
        } else {
          // The smaller value is subtracted from the larger because an unsigned difference would
          // wrap.
          ASSERT_LE(p > nearest ? p - nearest : nearest - p, 1u)
              << "alpha " << alpha << " colour " << colours[x];
        }
      }
      ASSERT_EQ(oxelRGBImageUnpremultiplyAlpha(&rgb), OXEL_RESULT_OK);
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t u = readSample(buffer.data() + size_t{x} * 4 * c, depth);
        const uint32_t colour = colours[x];
        // Without alpha the colour is lost, so 0 is the only possible answer, and the formulas
        // below would divide by zero.
        if (alpha == 0) {
          ASSERT_EQ(u, 0u);
          continue;
        }
        // Opaque pixels must come back exactly; the general bound would let them be off by one.
        if (alpha == max) {
          ASSERT_EQ(u, colour);
          continue;
        }
        if (exact) {
          const uint64_t p = premultiplied[x];
          // The same rounding with alpha as divisor: p = 100 and alpha = 128 at depth 8 give
          // (51000 + 128) / 256 = 199.
          const uint64_t nearest = (2 * p * max + alpha) / (2 * uint64_t{alpha});
          ASSERT_EQ(u, nearest < max ? nearest : max) << "alpha " << alpha << " p " << p;
        }
        // The slack covers single-precision error near a rounding tie.
        const double bound = 0.5 * max / alpha + 0.5 + 0.02;
        // The allowance shrinks as alpha grows: at depth 8 it is 128.02 for alpha 1 but about 1.52
        // for alpha 128. Converting to double first keeps the difference signed.
        ASSERT_LE(fabs(double(u) - double(colour)), bound) << "alpha " << alpha << " colour " << colour;
      }
    }
  }
}

// Row padding and the bytes after the last pixel belong to the caller.
TEST(AlphaPremultiply, StaysInsideEachRow) {
  std::vector<ChannelOrder> orders(std::begin(kFourChannelOrders), std::end(kFourChannelOrders));
  orders.insert(orders.end(), std::begin(kGrayOrders), std::end(kGrayOrders));
  for (const ChannelOrder& order : orders) {
    for (uint32_t depth : {8u, 16u}) {
      SCOPED_TRACE(std::string(order.name) + " depth " + std::to_string(depth));
      const uint32_t c = bytesPerChannel(depth);
      const uint32_t rowPixelBytes = 3 * order.channels * c;
      // The odd padding also makes the second row start at an odd address, so two-byte samples are
      // met unaligned.
      const uint32_t rowBytes = rowPixelBytes + 5;
      std::vector<uint8_t> buffer(size_t{rowBytes} * 2, 0x5A);
      oxelRGBImage rgb = describe(3, 2, depth, order.format, &buffer, rowBytes);
      for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
          // Colour and alpha both become a third of max, which either pass must change: at depth
          // 8, 85 turns into 28 when premultiplied and into 255 when unpremultiplied.
          for (uint32_t ch = 0; ch < order.channels; ++ch)
            writeSample(channelAt(rgb, order, x, y, ch), depth, maxFor(depth) / 3);
        }
      }
      const std::vector<uint8_t> before = buffer;
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(pass == 0 ? oxelRGBImagePremultiplyAlpha(&rgb) : oxelRGBImageUnpremultiplyAlpha(&rgb),
                  OXEL_RESULT_OK);
        for (uint32_t y = 0; y < 2; ++y) {
          for (uint32_t i = rowPixelBytes; i < rowBytes; ++i)
            ASSERT_EQ(buffer[size_t{y} * rowBytes + i], 0x5A) << "row " << y << " byte " << i;
          // Every pixel was processed: the first colour channel changed.
          const int colourChannel = order.colour[0];
          for (uint32_t x = 0; x < 3; ++x) {
            // Turned into an index so that the same place can be read in the saved copy as well.
            const size_t at = channelAt(rgb, order, x, y, colourChannel) - buffer.data();
            ASSERT_NE(readSample(&buffer[at], depth), readSample(&before[at], depth))
                << "pass " << pass << " pixel " << x << "," << y;
          }
        }
        // The copy is as long as the buffer, so the vector reuses its storage and rgb.pixels still
        // points into it.
        if (pass == 0) {
          // Undo by hand so that the second pass has the same input.
          buffer = before;
        }
      }
    }
  }
}

TEST(AlphaPremultiply, RefusesUnusableBuffers) {
  const struct {
    const char* name;
    oxelRGBFormat format;
    uint32_t depth;
    bool pixels;
    uint32_t rowBytes;
    // Kept apart because the two calls answer differently for a format without alpha:
    // premultiplying reports an invalid argument, unpremultiplying a failed reformat.
    oxelResult premultiply, unpremultiply;
  } cases[] = {
      {"no pixels", OXEL_RGB_FORMAT_RGBA, 8, false, 8, OXEL_RESULT_REFORMAT_FAILED,
       OXEL_RESULT_REFORMAT_FAILED},
      {"row stride 0", OXEL_RGB_FORMAT_RGBA, 8, true, 0, OXEL_RESULT_REFORMAT_FAILED,
       OXEL_RESULT_REFORMAT_FAILED},
      {"RGB", OXEL_RGB_FORMAT_RGB, 8, true, 8, OXEL_RESULT_INVALID_ARGUMENT,
       OXEL_RESULT_REFORMAT_FAILED},
      {"BGR", OXEL_RGB_FORMAT_BGR, 16, true, 16, OXEL_RESULT_INVALID_ARGUMENT,
       OXEL_RESULT_REFORMAT_FAILED},
      {"RGB 565", OXEL_RGB_FORMAT_RGB_565, 8, true, 8, OXEL_RESULT_INVALID_ARGUMENT,
       OXEL_RESULT_REFORMAT_FAILED},
      {"GRAY", OXEL_RGB_FORMAT_GRAY, 8, true, 8, OXEL_RESULT_INVALID_ARGUMENT,
       OXEL_RESULT_REFORMAT_FAILED},
      // Depth 0 would divide by a maximum of 0; above 16 no sample holds the
      // maximum and from 32 on it cannot even be formed.
      {"depth 0", OXEL_RGB_FORMAT_RGBA, 0, true, 8, OXEL_RESULT_UNSUPPORTED_DEPTH,
       OXEL_RESULT_UNSUPPORTED_DEPTH},
      {"depth 17", OXEL_RGB_FORMAT_RGBA, 17, true, 16, OXEL_RESULT_UNSUPPORTED_DEPTH,
       OXEL_RESULT_UNSUPPORTED_DEPTH},
      {"depth 32", OXEL_RGB_FORMAT_ABGR, 32, true, 16, OXEL_RESULT_UNSUPPORTED_DEPTH,
       OXEL_RESULT_UNSUPPORTED_DEPTH},
      // Two RGBA pixels need 8 bytes a row: overlapping rows would be scaled
      // twice and the last row would run past the buffer.
      {"stride below one row", OXEL_RGB_FORMAT_RGBA, 8, true, 7, OXEL_RESULT_REFORMAT_FAILED,
       OXEL_RESULT_REFORMAT_FAILED},
      {"16-bit stride below one row", OXEL_RGB_FORMAT_ARGB, 16, true, 15,
       OXEL_RESULT_REFORMAT_FAILED, OXEL_RESULT_REFORMAT_FAILED},
      {"gray stride below one row", OXEL_RGB_FORMAT_GRAYA, 8, true, 3,
       OXEL_RESULT_REFORMAT_FAILED, OXEL_RESULT_REFORMAT_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than any case needs, so a call that wrongly went ahead would change bytes here and
    // fail the comparison instead of running off the end.
    std::vector<uint8_t> buffer(64);
    // Neighbouring bytes differ, so scaled or moved samples would show.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::vector<uint8_t> before = buffer;
    oxelRGBImage rgb = describe(2, 2, c.depth, c.format, c.pixels ? &buffer : nullptr, c.rowBytes);
    const oxelRGBImage record = rgb;
    EXPECT_EQ(oxelRGBImagePremultiplyAlpha(&rgb), c.premultiply);
    EXPECT_EQ(oxelRGBImageUnpremultiplyAlpha(&rgb), c.unpremultiply);
    EXPECT_EQ(buffer, before);
    // A refusal must leave the record alone too, including its pointer and stride.
    EXPECT_EQ(memcmp(&rgb, &record, sizeof(rgb)), 0);
  }
}

// Rows from oxelRGBImageAllocatePixels: the ordinary path from start to end.
TEST(AlphaPremultiply, WorksOnAllocatedPixels) {
  oxelRGBImage rgb = describe(5, 3, 12, OXEL_RGB_FORMAT_ABGR, nullptr, 0);
  ASSERT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OK);
  for (uint32_t y = 0; y < rgb.height; ++y) {
    // Steps by the stride the library chose, while the pixel size is fixed at 4 channels * 2 bytes
    // = 8.
    uint8_t* row = rgb.pixels + size_t{y} * rgb.rowBytes;
    for (uint32_t x = 0; x < rgb.width; ++x) {
      // A = 2048 (half of 4096), B = G = R = 4095.
      writeSample(row + x * 8, 12, 2048);
      for (int i = 1; i < 4; ++i) writeSample(row + x * 8 + 2 * i, 12, 4095);
    }
  }
  ASSERT_EQ(oxelRGBImagePremultiplyAlpha(&rgb), OXEL_RESULT_OK);
  for (uint32_t y = 0; y < rgb.height; ++y) {
    const uint8_t* row = rgb.pixels + size_t{y} * rgb.rowBytes;
    for (uint32_t x = 0; x < rgb.width; ++x) {
      EXPECT_EQ(readSample(row + x * 8, 12), 2048u);
      // A colour at its maximum premultiplies to the alpha itself: 4095 * 2048 / 4095 = 2048.
      for (int i = 1; i < 4; ++i) EXPECT_EQ(readSample(row + x * 8 + 2 * i, 12), 2048u);
    }
  }
  // The library allocated these pixels, so no vector releases them.
  oxelRGBImageFreePixels(&rgb);
}

// ---------------------------------------------------------------------------
// Alpha fill and reformat

// Destination alpha laid out as in an RGBA buffer of two padded rows.
struct InterleavedAlpha {
  // Points params at its own vector, so a copied object would still write into the original's
  // bytes. The source fields stay zero until a test sets them. Each row ends in 3 bytes of
  // padding.
  InterleavedAlpha(uint32_t width, uint32_t height, uint32_t depth, uint32_t alphaChannel)
      : c(bytesPerChannel(depth)), rowBytes(width * 4 * c + 3), bytes(size_t{rowBytes} * height, 0xC3) {
    params.width = width;
    params.height = height;
    params.dstDepth = depth;
    params.dstPlane = bytes.data();
    params.dstRowBytes = rowBytes;
    params.dstOffsetBytes = alphaChannel * c;
    params.dstPixelBytes = 4 * c;
  }
  // Goes through the same offset and stride that the code under test is given.
  uint32_t at(uint32_t x, uint32_t y) const {
    return readSample(&bytes[size_t{y} * rowBytes + params.dstOffsetBytes + size_t{x} * 4 * c],
                      params.dstDepth);
  }
  // Every byte that is not an alpha sample still holds the filler.
  void expectOnlyAlphaWritten() const {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const size_t inRow = i % rowBytes;
      // A byte is alpha if it lies before the padding and in the alpha channel's slot. With
      // two-byte samples and alpha in channel 3, byte 14 of a row gives (14 % 8) / 2 = 3 and
      // counts as alpha.
      const bool isAlpha = inRow < size_t{params.width} * 4 * c &&
                           (inRow % (4 * c)) / c == params.dstOffsetBytes / c;
      if (!isAlpha) {
        // A failure leaves this function only; the calling test carries on.
        ASSERT_EQ(bytes[i], 0xC3) << "byte " << i;
      }
    }
  }
  // The constructor derives rowBytes from c and the size of bytes from rowBytes. Members are
  // initialised in the order they are declared, so these three must keep theirs.
  uint32_t c;
  uint32_t rowBytes;
  std::vector<uint8_t> bytes;
  oxel::oxelAlphaParams params{};
};

TEST(AlphaReformat, FillWritesTheOpaqueValue) {
  const struct {
    // The expected value is the depth's maximum for two-byte samples, but depth 6 expects 255 and
    // not 63.
    uint32_t depth, alphaChannel, expected;
  } cases[] = {
      {8, 3, 255}, {10, 0, 1023}, {12, 3, 4095}, {16, 0, 65535},
      // Byte samples are filled with 255 whatever their depth.
      {6, 3, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    InterleavedAlpha dst(3, 2, c.depth, c.alphaChannel);
    // The source is not read.
    dst.params.srcPlane = nullptr;
    // Together with the null plane this makes any use of the source fail visibly.
    dst.params.srcDepth = 0;
    oxel::oxelFillAlpha(&dst.params);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(dst.at(x, y), c.expected) << x << "," << y;
    dst.expectOnlyAlphaWritten();
  }
}

// Expected values follow value / srcMax * dstMax + 0.5, cut to an integer. The pairs 128 and 129
// from 16 to 8 bits, and 2 and 3 from 12 to 10, stand on either side of the point where the result
// becomes 1.
TEST(AlphaReformat, RescalesBetweenDepths) {
  const struct {
    uint32_t srcDepth, dstDepth, value, expected;
  } cases[] = {
      {8, 10, 128, 514},  // 128 / 255 * 1023 + 0.5 = 514.006
      {10, 8, 1023, 255},
      {8, 16, 255, 65535},
      {8, 16, 1, 257},
      {8, 12, 37, 594},  // 594.68: truncated after adding 0.5
      {16, 8, 65535, 255},
      {16, 8, 128, 0},  // 0.998
      {16, 8, 129, 1},  // 1.002
      {16, 8, 0, 0},
      {10, 12, 512, 2050},
      {12, 10, 2, 0},  // 0.9996
      {12, 10, 3, 1},
      {10, 16, 1, 64},
      {16, 12, 40000, 2499},
      // A sample above its depth's maximum is clamped, not wrapped.
      {10, 8, 65535, 255},
      {12, 16, 65535, 65535},
      // Equal depths copy, out-of-range values included.
      {8, 8, 77, 77},
      {10, 10, 2000, 2000},
      {16, 16, 65535, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " from " + std::to_string(c.srcDepth) + " to " +
                 std::to_string(c.dstDepth));
    // Two bytes hold a sample of either size; a source of depth 8 uses just the first.
    uint8_t src[2] = {0, 0};
    // Values above the depth's maximum are stored as given, which the clamping and plain copy
    // cases need.
    writeSample(src, c.srcDepth, c.value);
    InterleavedAlpha dst(1, 1, c.dstDepth, 3);
    dst.params.srcDepth = c.srcDepth;
    dst.params.srcPlane = src;
    dst.params.srcRowBytes = 2;
    dst.params.srcPixelBytes = bytesPerChannel(c.srcDepth);
    oxel::oxelReformatAlpha(&dst.params);
    EXPECT_EQ(dst.at(0, 0), c.expected);
    dst.expectOnlyAlphaWritten();
  }
}

// A padded planar source into an interleaved destination: every sample lands
// at its own place, whether copied or rescaled.
TEST(AlphaReformat, WalksSourceAndDestinationLayouts) {
  const struct {
    uint32_t srcDepth, dstDepth, dstAlphaChannel;
    // 65535 / 255 is exactly 257, so going between 8 and 16 bits multiplies or divides by 257
    // without rounding, and the expected values stay exact.
    uint32_t srcScale, dstScale;  // value(x, y) * scale on each side
  } cases[] = {
      {8, 8, 3, 1, 1},     {10, 10, 0, 1, 1},   {16, 16, 3, 1, 1},
      {8, 16, 0, 1, 257},  {16, 8, 3, 257, 1},  {12, 12, 0, 1, 1},
  };
  const uint32_t width = 4, height = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.srcDepth) + " to " + std::to_string(c.dstDepth));
    const uint32_t srcC = bytesPerChannel(c.srcDepth);
    // Odd padding, different from the destination's 3 bytes, so using one side's stride for the
    // other would read or write the wrong place.
    const uint32_t srcRowBytes = width * srcC + 5;
    std::vector<uint8_t> src(size_t{srcRowBytes} * height, 0xEE);
    // Yields twelve different values from 9 to 148, so a sample landing at the wrong position is
    // noticed. All fit in a byte, and none equals the padding value 0xEE, which is 238.
    auto value = [&](uint32_t x, uint32_t y) { return y * 50 + x * 13 + 9; };
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        writeSample(&src[size_t{y} * srcRowBytes + x * srcC], c.srcDepth, value(x, y) * c.srcScale);
    InterleavedAlpha dst(width, height, c.dstDepth, c.dstAlphaChannel);
    dst.params.srcDepth = c.srcDepth;
    dst.params.srcPlane = src.data();
    dst.params.srcRowBytes = srcRowBytes;
    dst.params.srcOffsetBytes = 0;
    dst.params.srcPixelBytes = srcC;
    oxel::oxelReformatAlpha(&dst.params);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        EXPECT_EQ(dst.at(x, y), value(x, y) * c.dstScale) << x << "," << y;
    dst.expectOnlyAlphaWritten();
  }
}

// An interleaved source (alpha at an offset within each pixel) is read from
// the right channel.
TEST(AlphaReformat, ReadsSourceAtItsOffset) {
  // Alpha is the fourth byte of each pixel, and no other channel holds any of the four alpha
  // values.
  const uint8_t src[2][8] = {{1, 2, 3, 40, 5, 6, 7, 80}, {9, 10, 11, 120, 13, 14, 15, 160}};
  // The destination keeps alpha in channel 0 while the source has it in channel 3, so swapped
  // offsets cannot go unnoticed.
  InterleavedAlpha dst(2, 2, 8, 0);
  dst.params.srcDepth = 8;
  dst.params.srcPlane = &src[0][0];
  dst.params.srcRowBytes = 8;
  dst.params.srcOffsetBytes = 3;
  dst.params.srcPixelBytes = 4;
  oxel::oxelReformatAlpha(&dst.params);
  EXPECT_EQ(dst.at(0, 0), 40u);
  EXPECT_EQ(dst.at(1, 0), 80u);
  EXPECT_EQ(dst.at(0, 1), 120u);
  EXPECT_EQ(dst.at(1, 1), 160u);
  dst.expectOnlyAlphaWritten();
}

}  // namespace
