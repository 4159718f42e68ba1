/*
 * Scales images in place and checks the new size, the samples, the ownership of the planes and the
 * diagnostics text. The target size is checked first and leaves the image alone when refused, as
 * do planes that do not match the format or size. Past that point the old planes are detached, so
 * a source too large for libyuv or a failed allocation leaves the new size on an image that has
 * lost planes. The tests tell these stages apart by comparing plane addresses and strides taken
 * before and after the call, and by counting live allocations where the build supports it.
 */
#include "color/scale.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/alloc_failure.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/images.h"

namespace {

using oxel::test::expectCleanAllocationFailures;
namespace inject = oxel::testing;

using oxel::test::ImagePtr;
using oxel::test::sampleAt;
using oxel::test::setSample;

// Takes its bounds from the plane, not the image, so subsampled chroma is filled exactly and a
// channel the format lacks, with width 0, is skipped.
void fillPlane(oxelImage* image, int channel, uint32_t value) {
  for (uint32_t y = 0; y < oxelImagePlaneHeight(image, channel); ++y) {
    for (uint32_t x = 0; x < oxelImagePlaneWidth(image, channel); ++x)
      setSample(image, channel, x, y, value);
  }
}

// An image with every plane of its format allocated (and alpha if asked).
oxelImage* makeImage(uint32_t width, uint32_t height, uint32_t depth, oxelPixelFormat format,
                     bool alpha) {
  oxelImage* image = oxelImageCreate(width, height, depth, format);
  if (!image) return nullptr;
  const oxelPlanesFlags planes = alpha ? OXEL_PLANES_ALL : OXEL_PLANES_YUV;
  // The record already exists when its planes fail, so it is destroyed here: a null return leaves
  // the caller nothing to release. On success the caller owns the image.
  if (oxelImageAllocatePlanes(image, planes) != OXEL_RESULT_OK) {
    oxelImageDestroy(image);
    return nullptr;
  }
  return image;
}

// Holds addresses and strides, not samples: equal states mean the planes were not replaced, but
// say nothing about their contents. A value-initialized PlaneState{} stands for an image with no
// planes at all.
struct PlaneState {
  uint8_t* planes[4];
  uint32_t rowBytes[4];
};

PlaneState planeState(const oxelImage* image) {
  PlaneState s;
  for (int c = 0; c < 4; ++c) {
    s.planes[c] = oxelImagePlane(image, c);
    s.rowBytes[c] = oxelImagePlaneRowBytes(image, c);
  }
  return s;
}

void expectPlaneState(const oxelImage* image, const PlaneState& expected) {
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    EXPECT_EQ(oxelImagePlane(image, c), expected.planes[c]);
    EXPECT_EQ(oxelImagePlaneRowBytes(image, c), expected.rowBytes[c]);
  }
}

// oxelAlloc blocks alive now compared with a count taken earlier; only
// builds with allocation-failure injection keep the count.
void expectLiveBlocks(int64_t before, int64_t delta) {
  // Without the counter this check passes silently and the rest of the test still runs.
  if (!inject::allocFailureInjectionAvailable()) return;
  EXPECT_EQ(inject::liveAllocations() - before, delta);
}

// Starts with leftover text so that a test can see the call replace it, or clear it on success.
oxelDiagnostics staleDiag() {
  oxelDiagnostics diag;
  strcpy(diag.error, "stale message");
  return diag;
}

TEST(ImageScale, RefusesSizesBeforeTouchingTheImage) {
  const struct {
    uint32_t width, height;
    // A zero side is an invalid argument, while a size that is merely too large counts as not
    // implemented.
    oxelResult result;
    const char* message;
  } cases[] = {
      {0, 10, OXEL_RESULT_INVALID_ARGUMENT,
       "oxelImageScaleWithLimit requested invalid dst dimensions [0x10]"},
      {10, 0, OXEL_RESULT_INVALID_ARGUMENT,
       "oxelImageScaleWithLimit requested invalid dst dimensions [10x0]"},
      {40000, 1, OXEL_RESULT_NOT_IMPLEMENTED,
       "oxelImageScaleWithLimit requested dst dimensions that are too large [40000x1]"},
      {1, 32769, OXEL_RESULT_NOT_IMPLEMENTED,
       "oxelImageScaleWithLimit requested dst dimensions that are too large [1x32769]"},
      {20000, 20000, OXEL_RESULT_NOT_IMPLEMENTED,
       "oxelImageScaleWithLimit requested dst dimensions that are too large [20000x20000]"},
  };
  // One image serves all rows, which works only because a refused call leaves it as it was; the
  // checks in the loop confirm this before the next row uses it.
  ImagePtr image(makeImage(8, 6, 8, OXEL_PIXEL_FORMAT_YUV420, true));
  ASSERT_TRUE(image.get());
  const PlaneState before = planeState(image.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    oxelDiagnostics diag = staleDiag();
    EXPECT_EQ(oxelImageScale(image.get(), c.width, c.height, &diag), c.result);
    EXPECT_STREQ(diag.error, c.message);
    EXPECT_EQ(image->width, 8u);
    EXPECT_EQ(image->height, 6u);
    expectPlaneState(image.get(), before);
  }
}

TEST(ImageScale, KeepsPlanesWhenTheSizeDoesNotChange) {
  ImagePtr image(makeImage(8, 6, 10, OXEL_PIXEL_FORMAT_YUV444, true));
  ASSERT_TRUE(image.get());
  const PlaneState before = planeState(image.get());
  oxelDiagnostics diag = staleDiag();
  EXPECT_EQ(oxelImageScale(image.get(), 8, 6, &diag), OXEL_RESULT_OK);
  // Even a call with nothing to do clears the old message.
  EXPECT_STREQ(diag.error, "");
  expectPlaneState(image.get(), before);
}

TEST(ImageScale, ChangesOnlyTheSizeOfAnImageWithoutPlanes) {
  ImagePtr image(oxelImageCreate(8, 6, 8, OXEL_PIXEL_FORMAT_YUV420));
  ASSERT_TRUE(image.get());
  const int64_t live = inject::liveAllocations();
  oxelDiagnostics diag = {};
  // No planes were allocated after creation, so there is nothing to resample: the new size is
  // stored, and the unchanged block count shows that no planes were made for it.
  EXPECT_EQ(oxelImageScale(image.get(), 30, 20, &diag), OXEL_RESULT_OK);
  EXPECT_EQ(image->width, 30u);
  EXPECT_EQ(image->height, 20u);
  expectPlaneState(image.get(), PlaneState{});
  expectLiveBlocks(live, 0);
}

// Refused records: libyuv would be pointed at a plane that is not there.
TEST(ImageScale, RefusesInconsistentPlanesUntouched) {
  // All planes of a row share this buffer. At 4 bytes a row and 4 rows they span 16 bytes, well
  // inside it.
  uint8_t buffer[64] = {};
  const struct {
    const char* name;
    oxelPixelFormat format;
    uint32_t width, height;
    // False leaves the U plane null while Y and V are set.
    bool withU;
  } cases[] = {
      {"Y plane without a format", OXEL_PIXEL_FORMAT_NONE, 4, 4, false},
      {"4:2:0 without U", OXEL_PIXEL_FORMAT_YUV420, 4, 4, false},
      {"planes of a 0 x 4 image", OXEL_PIXEL_FORMAT_YUV444, 0, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(oxelImageCreate(c.width, c.height, 8, c.format));
    ASSERT_TRUE(image.get());
    for (int ch = OXEL_CHANNEL_Y; ch <= OXEL_CHANNEL_V; ++ch) {
      if (ch == OXEL_CHANNEL_U && !c.withU) continue;
      image->yuvPlanes[ch] = buffer;
      image->yuvRowBytes[ch] = 4;
    }
    const PlaneState before = planeState(image.get());
    oxelDiagnostics diag = {};
    // The target 2 x 2 is acceptable in itself, so the refusal comes from the planes.
    EXPECT_EQ(oxelImageScale(image.get(), 2, 2, &diag), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(diag.error, "oxelImageScaleWithLimit requested scaling of inconsistent planes");
    EXPECT_EQ(image->width, c.width);
    expectPlaneState(image.get(), before);
    // Borrowed: the record must not free the stack buffer.
    for (uint8_t*& plane : image->yuvPlanes) plane = nullptr;
  }
}

TEST(ImageScale, RefusesSourcesBeyondTheLibYUVLimit) {
  const struct {
    uint32_t width, height, dstWidth, dstHeight;
    oxelResult result;
    const char* message;
  } cases[] = {
      {16385, 1, 8, 1, OXEL_RESULT_NOT_IMPLEMENTED,
       "oxelImageScaleWithLimit requested invalid width scale for libyuv [16385 -> 8]"},
      {1, 16385, 1, 9, OXEL_RESULT_NOT_IMPLEMENTED,
       "oxelImageScaleWithLimit requested invalid height scale for libyuv [16385 -> 9]"},
      {16384, 1, 8, 1, OXEL_RESULT_OK, ""},
      {1, 16384, 1, 8, OXEL_RESULT_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // A format without chroma, plus alpha, makes exactly two plane allocations, which is where the
    // -2 below comes from.
    ImagePtr image(makeImage(c.width, c.height, 8, OXEL_PIXEL_FORMAT_YUV400, true));
    ASSERT_TRUE(image.get());
    fillPlane(image.get(), OXEL_CHANNEL_Y, 90);
    fillPlane(image.get(), OXEL_CHANNEL_A, 200);
    const int64_t live = inject::liveAllocations();
    oxelDiagnostics diag = {};
    EXPECT_EQ(oxelImageScale(image.get(), c.dstWidth, c.dstHeight, &diag), c.result);
    EXPECT_STREQ(diag.error, c.message);
    // Holds for the refused rows too: the source limit is checked after the new size has been
    // stored, unlike the limits on the target size.
    EXPECT_EQ(image->width, c.dstWidth);
    EXPECT_EQ(image->height, c.dstHeight);
    if (c.result == OXEL_RESULT_OK) {
      // The far corner is read, so a row that was scaled only in part would show.
      EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, c.dstWidth - 1, c.dstHeight - 1), 90u);
      EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_A, 0, 0), 200u);
      // Two new planes have taken the place of the two old ones, so the count is level again.
      expectLiveBlocks(live, 0);
    } else {
      // The old planes were detached and released with nothing in their place.
      expectPlaneState(image.get(), PlaneState{});
      expectLiveBlocks(live, -2);
    }
  }
}

TEST(ImageScale, ConstantPlanesStayConstant) {
  const struct {
    uint32_t depth;
    oxelPixelFormat format;
    uint32_t width, height, dstWidth, dstHeight;
  } cases[] = {
      // libyuv's box filter truncates its means when a box's area is not a
      // power of two, so the reductions here use such areas or one axis.
      {8, OXEL_PIXEL_FORMAT_YUV420, 64, 64, 128, 128},
      {8, OXEL_PIXEL_FORMAT_YUV444, 64, 48, 16, 12},
      {8, OXEL_PIXEL_FORMAT_YUV422, 33, 17, 11, 17},
      {10, OXEL_PIXEL_FORMAT_YUV420, 5, 3, 10, 6},
      {12, OXEL_PIXEL_FORMAT_YUV444, 64, 64, 127, 127},
      {12, OXEL_PIXEL_FORMAT_YUV400, 40, 30, 40, 7},
      // Deeper than 12 bits: the 12-bit scaler's upsampling would wrap.
      {16, OXEL_PIXEL_FORMAT_YUV420, 64, 64, 128, 128},
      {16, OXEL_PIXEL_FORMAT_YUV444, 17, 9, 34, 18},
      {14, OXEL_PIXEL_FORMAT_YUV422, 64, 64, 128, 64},
      {16, OXEL_PIXEL_FORMAT_YUV444, 64, 64, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " " + oxelPixelFormatToString(c.format) +
                 " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " +
                 std::to_string(c.dstWidth) + "x" + std::to_string(c.dstHeight));
    ImagePtr image(makeImage(c.width, c.height, c.depth, c.format, true));
    ASSERT_TRUE(image.get());
    const uint32_t max = (1u << c.depth) - 1;
    // For depth 10 these are 1023, 511, 1 and 1022. Values at the top reveal arithmetic that
    // wraps, and a 1 turns into 0 if a mean is rounded down too far. Different values per channel
    // also expose planes that were mixed up.
    const uint32_t values[4] = {max, max / 2, 1, max - 1};
    for (int ch = 0; ch < 4; ++ch) fillPlane(image.get(), ch, values[ch]);

    oxelDiagnostics diag = {};
    // Asserted because the loops below read planes of the new size.
    ASSERT_EQ(oxelImageScale(image.get(), c.dstWidth, c.dstHeight, &diag), OXEL_RESULT_OK)
        << diag.error;
    EXPECT_TRUE(image->imageOwnsYUVPlanes);
    EXPECT_TRUE(image->imageOwnsAlphaPlane);
    for (int ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      const uint32_t w = oxelImagePlaneWidth(image.get(), ch);
      const uint32_t h = oxelImagePlaneHeight(image.get(), ch);
      // A channel must have a plane exactly when it has a width, so 4:0:0 has to come out without
      // U and V.
      ASSERT_EQ(oxelImagePlane(image.get(), ch) != nullptr, w != 0);
      // Mismatches are counted and reported once per plane; a check per sample could print 16384
      // failures for a single 128 x 128 plane.
      uint32_t wrong = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) wrong += sampleAt(image.get(), ch, x, y) != values[ch];
      }
      EXPECT_EQ(wrong, 0u) << "of " << w * h << " samples";
    }
  }
}

TEST(ImageScale, HalvingAveragesEachTwoByTwoBlock) {
  // Each output sample is the mean of one 2x2 block; the means are whole.
  const struct {
    uint32_t depth;
    uint32_t block[2][2][2];  // [output x][row][column]
    // At depth 8, 10 + 20 + 50 + 60 = 140 gives 35, and 0 + 255 + 255 + 2 = 512 gives 128. At
    // depth 16, 65535 + 65535 + 1 + 1 = 131072 gives 32768, a sum that no longer fits 16 bits.
    uint32_t means[2];
  } cases[] = {
      {8, {{{10, 20}, {50, 60}}, {{0, 255}, {255, 2}}}, {35, 128}},
      {10, {{{1000, 1020}, {0, 4}}, {{1023, 1023}, {1021, 1021}}}, {506, 1022}},
      {16, {{{60000, 60004}, {60008, 60012}}, {{65535, 65535}, {1, 1}}}, {60006, 32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    // With 4:4:4 the chroma planes are as large as luma, so all four channels can take the same
    // blocks and expect the same means.
    ImagePtr image(makeImage(4, 2, c.depth, OXEL_PIXEL_FORMAT_YUV444, true));
    ASSERT_TRUE(image.get());
    for (int ch = 0; ch < 4; ++ch) {
      // Block 0 covers columns 0 and 1, block 1 covers columns 2 and 3.
      for (uint32_t block = 0; block < 2; ++block) {
        for (uint32_t y = 0; y < 2; ++y) {
          for (uint32_t x = 0; x < 2; ++x)
            setSample(image.get(), ch, block * 2 + x, y, c.block[block][y][x]);
        }
      }
    }
    oxelDiagnostics diag = {};
    ASSERT_EQ(oxelImageScale(image.get(), 2, 1, &diag), OXEL_RESULT_OK) << diag.error;
    for (int ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      EXPECT_EQ(sampleAt(image.get(), ch, 0, 0), c.means[0]);
      EXPECT_EQ(sampleAt(image.get(), ch, 1, 0), c.means[1]);
    }
  }
}

TEST(ImageScale, OddSizedChromaFollowsTheNewLumaSize) {
  ImagePtr image(makeImage(5, 3, 10, OXEL_PIXEL_FORMAT_YUV420, false));
  ASSERT_TRUE(image.get());
  // Chroma sizes round up: 5 x 3 luma has 3 x 2 chroma.
  ASSERT_EQ(oxelImagePlaneWidth(image.get(), OXEL_CHANNEL_U), 3u);
  ASSERT_EQ(oxelImagePlaneHeight(image.get(), OXEL_CHANNEL_U), 2u);
  fillPlane(image.get(), OXEL_CHANNEL_Y, 940);
  fillPlane(image.get(), OXEL_CHANNEL_U, 64);
  fillPlane(image.get(), OXEL_CHANNEL_V, 960);

  oxelDiagnostics diag = {};
  ASSERT_EQ(oxelImageScale(image.get(), 10, 6, &diag), OXEL_RESULT_OK) << diag.error;
  // Samples deeper than 8 bits take two bytes, so 10 samples make 20 bytes, and 5 chroma samples
  // make 10.
  EXPECT_EQ(image->yuvRowBytes[OXEL_CHANNEL_Y], 20u);
  // The chroma size is derived from the new luma size: 10 x 6 gives 5 x 3, whereas doubling the
  // old 3 x 2 chroma would give 6 x 4.
  EXPECT_EQ(oxelImagePlaneWidth(image.get(), OXEL_CHANNEL_U), 5u);
  EXPECT_EQ(oxelImagePlaneHeight(image.get(), OXEL_CHANNEL_U), 3u);
  EXPECT_EQ(image->yuvRowBytes[OXEL_CHANNEL_U], 10u);
  EXPECT_EQ(image->yuvRowBytes[OXEL_CHANNEL_V], 10u);
  // Scaling must not add an alpha plane to an image that had none.
  EXPECT_EQ(image->alphaPlane, nullptr);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 5; ++x) {
      EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_U, x, y), 64u);
      EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_V, x, y), 960u);
    }
  }
  EXPECT_EQ(sampleAt(image.get(), OXEL_CHANNEL_Y, 9, 5), 940u);
}

TEST(ImageScale, ReleasesOwnedPlanesAndKeepsTheViewedImage) {
  // 8 x 4 source; the view is its 4 x 2 window at (2, 2), read through the
  // source's 8-sample stride.
  ImagePtr source(makeImage(8, 4, 8, OXEL_PIXEL_FORMAT_YUV444, true));
  ASSERT_TRUE(source.get());
  for (int ch = 0; ch < 4; ++ch) {
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t x = 0; x < 8; ++x)
        setSample(source.get(), ch, x, y, 10 * ch + (x >= 2 && y >= 2 ? 100 + 4 * (x / 4) : 0));
    }
  }
  // The contents are copied as well as the addresses, because a scaler writing into the source
  // would leave its pointers unchanged. One plane is 8 x 4 bytes, hence 32.
  std::vector<std::vector<uint8_t>> copies;
  for (int ch = 0; ch < 4; ++ch) {
    const uint8_t* p = oxelImagePlane(source.get(), ch);
    copies.emplace_back(p, p + 32);
  }
  const PlaneState sourcePlanes = planeState(source.get());

  ImagePtr view(oxelImageCreateEmpty());
  ASSERT_TRUE(view.get());
  // The window spans columns 2 to 5. Columns 2 and 3 hold 100 and columns 4 and 5 hold 104, plus
  // 10 per channel, so each output sample averages a uniform 2 x 2 block. Samples outside the
  // window's rows or left of it lack the 100, so a wrong start or stride pulls the result down.
  const oxelCropRect rect = {2, 2, 4, 2};
  ASSERT_EQ(oxelImageSetViewRect(view.get(), source.get(), &rect), OXEL_RESULT_OK);
  // Counted once the view exists, so the view's own record is part of the base and only planes
  // made by scaling show up as a difference.
  const int64_t live = inject::liveAllocations();
  oxelDiagnostics diag = {};
  ASSERT_EQ(oxelImageScale(view.get(), 2, 1, &diag), OXEL_RESULT_OK) << diag.error;
  // Four new planes; nothing of the source was freed.
  expectLiveBlocks(live, 4);
  // The view borrowed its planes until now. After scaling it has its own and must free them, which
  // the flags record.
  EXPECT_TRUE(view->imageOwnsYUVPlanes);
  EXPECT_TRUE(view->imageOwnsAlphaPlane);
  for (int ch = 0; ch < 4; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    EXPECT_EQ(sampleAt(view.get(), ch, 0, 0), 10u * ch + 100);
    EXPECT_EQ(sampleAt(view.get(), ch, 1, 0), 10u * ch + 104);
    EXPECT_EQ(memcmp(oxelImagePlane(source.get(), ch), copies[ch].data(), 32), 0);
  }
  expectPlaneState(source.get(), sourcePlanes);

  // Scaling the now owned planes again replaces them without a leak.
  ASSERT_EQ(oxelImageScale(view.get(), 3, 3, &diag), OXEL_RESULT_OK) << diag.error;
  // Measured from the same base as before: four blocks freed and four allocated keep the
  // difference at 4.
  expectLiveBlocks(live, 4);
}

TEST(ImageScaleWithLimit, AppliesTheGivenLimits) {
  // Made without planes, so a call that passes the limits changes only the size.
  ImagePtr image(oxelImageCreate(8, 8, 8, OXEL_PIXEL_FORMAT_YUV420));
  ASSERT_TRUE(image.get());
  oxelDiagnostics diag = {};
  // 11 x 10 is 110 pixels, over the limit of 100. The dimension limit of 0 means there is none.
  EXPECT_EQ(oxel::oxelImageScaleWithLimit(image.get(), 11, 10, 100, 0, &diag),
            OXEL_RESULT_NOT_IMPLEMENTED);
  EXPECT_STREQ(diag.error,
               "oxelImageScaleWithLimit requested dst dimensions that are too large [11x10]");
  // Empties the text so that the next comparison can only see what the next call wrote.
  oxelDiagnosticsClearError(&diag);
  // 100 pixels are exactly allowed, so this refusal comes from the side limit of 9.
  EXPECT_EQ(oxel::oxelImageScaleWithLimit(image.get(), 10, 10, 100, 9, &diag),
            OXEL_RESULT_NOT_IMPLEMENTED);
  EXPECT_STREQ(diag.error,
               "oxelImageScaleWithLimit requested dst dimensions that are too large [10x10]");
  oxelDiagnosticsClearError(&diag);
  // Without a dimension limit only the pixel count counts.
  EXPECT_EQ(oxel::oxelImageScaleWithLimit(image.get(), 100, 1, 100, 0, &diag), OXEL_RESULT_OK);
  EXPECT_STREQ(diag.error, "");
}

TEST(ImageScale, OutOfMemoryReleasesEveryPlane) {
  expectCleanAllocationFailures([]() -> oxelResult {
    oxelImage* image = makeImage(6, 4, 10, OXEL_PIXEL_FORMAT_YUV420, true);
    // The setup allocates too, so it can be the part that fails; makeImage has then released what
    // it had.
    if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
    fillPlane(image, OXEL_CHANNEL_Y, 500);
    // Read after the setup so that the difference covers the scale call alone.
    const uint64_t callsBefore = inject::allocationCalls();
    oxelDiagnostics diag = {};
    const oxelResult result = oxelImageScale(image, 3, 2, &diag);
    if (result == OXEL_RESULT_OUT_OF_MEMORY) {
      // Y, U and V are the first three allocations of the scale, alpha the fourth.
      const bool inYUV = inject::allocationCalls() - callsBefore <= 3;
      EXPECT_STREQ(diag.error, inYUV ? "Allocation of YUV planes failed: Out of memory"
                                     : "Allocation of alpha plane failed: Out of memory");
      // The new size stays in place after a failure, and alpha is gone whichever allocation
      // failed, since the old planes were detached first.
      EXPECT_EQ(image->width, 3u);
      EXPECT_EQ(image->alphaPlane, nullptr);
    } else {
      EXPECT_EQ(sampleAt(image, OXEL_CHANNEL_Y, 2, 1), 500u);
    }
    // Reached after success and failure alike, because a failed scale still leaves the record with
    // the caller.
    oxelImageDestroy(image);
    return result;
  });
}

}  // namespace
