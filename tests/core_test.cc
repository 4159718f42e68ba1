/*
 * Checks the small helpers the library builds on, called directly with no image involved: text for
 * result and enum values, chroma shifts per pixel format, the error record, the byte buffer and
 * the growable array. The buffer and array tests follow one object through growth, shrinking and
 * release, so their steps depend on their order. Two tests pass a callback to
 * test::expectCleanAllocationFailures; each callback starts from a fresh object, returns
 * OXEL_RESULT_OUT_OF_MEMORY when an allocation fails, and releases what it holds before returning.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/array.h"
#include "core/diag.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"

namespace oxel {
namespace {

// Code 32 is the last with a text of its own. Code 1 shares its text with the fallback, so the
// pair loop must stop at 32: adding 33 would compare equal to 1.
TEST(ResultText, EveryCodeAndOutOfRange) {
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {1, "Unknown Error"},
      {2, "Invalid ftyp"},
      {9, "BMFF parsing failed"},
      {14, "Plane sizes don't match ispe values"},
      {20, "Truncated data"},
      {23, "Waiting on IO"},
      {26, "Out of memory"},
      {27, "Cannot change some setting during encoding"},
      {28, "The image is incompatible with already encoded images"},
      {32, "Invalid tone mapped image item"},
      {33, "Unknown Error"},
      {-1, "Unknown Error"},
      {1 << 30, "Unknown Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(oxelResultToString(static_cast<oxelResult>(c.value)), c.text);
  }
  // Every code has its own text: a shifted table would repeat or skip one.
  for (int a = 0; a <= 32; ++a)
    for (int b = a + 1; b <= 32; ++b)
      EXPECT_STRNE(oxelResultToString(static_cast<oxelResult>(a)), oxelResultToString(static_cast<oxelResult>(b)));
}

TEST(EnumText, PixelFormatsAndProgressiveStates) {
  EXPECT_STREQ(oxelPixelFormatToString(OXEL_PIXEL_FORMAT_NONE), "Unknown");
  EXPECT_STREQ(oxelPixelFormatToString(OXEL_PIXEL_FORMAT_YUV444), "YUV444");
  EXPECT_STREQ(oxelPixelFormatToString(OXEL_PIXEL_FORMAT_YUV422), "YUV422");
  EXPECT_STREQ(oxelPixelFormatToString(OXEL_PIXEL_FORMAT_YUV420), "YUV420");
  EXPECT_STREQ(oxelPixelFormatToString(OXEL_PIXEL_FORMAT_YUV400), "YUV400");
  EXPECT_STREQ(oxelPixelFormatToString(static_cast<oxelPixelFormat>(5)), "Unknown");
  EXPECT_STREQ(oxelPixelFormatToString(static_cast<oxelPixelFormat>(-1)), "Unknown");
  EXPECT_STREQ(oxelProgressiveStateToString(OXEL_PROGRESSIVE_STATE_UNAVAILABLE), "Unavailable");
  EXPECT_STREQ(oxelProgressiveStateToString(OXEL_PROGRESSIVE_STATE_AVAILABLE), "Available");
  EXPECT_STREQ(oxelProgressiveStateToString(OXEL_PROGRESSIVE_STATE_ACTIVE), "Active");
  EXPECT_STREQ(oxelProgressiveStateToString(static_cast<oxelProgressiveState>(3)), "Unknown");
  EXPECT_STREQ(oxelProgressiveStateToString(static_cast<oxelProgressiveState>(-1)), "Unknown");
  EXPECT_STREQ(oxelVersion(), "1.3.0");
}

TEST(PixelFormatInfo, ShiftsPerFormat) {
  const struct {
    int format;
    oxelBool monochrome;
    // A shift of 1 halves the chroma size in that direction: 4:2:2 is halved across only, 4:2:0
    // both ways. Monochrome also expects 1 and 1, so only the monochrome flag tells it from 4:2:0.
    int32_t shiftX, shiftY;
  } cases[] = {
      {OXEL_PIXEL_FORMAT_NONE, 0, 0, 0}, {OXEL_PIXEL_FORMAT_YUV444, 0, 0, 0},
      {OXEL_PIXEL_FORMAT_YUV422, 0, 1, 0}, {OXEL_PIXEL_FORMAT_YUV420, 0, 1, 1},
      {OXEL_PIXEL_FORMAT_YUV400, 1, 1, 1}, {5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    oxelPixelFormatInfo info;
    memset(&info, 0x5A, sizeof(info));  // stale values must be overwritten
    oxelGetPixelFormatInfo(static_cast<oxelPixelFormat>(c.format), &info);
    EXPECT_EQ(info.monochrome, c.monochrome);
    EXPECT_EQ(info.chromaShiftX, c.shiftX);
    EXPECT_EQ(info.chromaShiftY, c.shiftY);
  }
}

TEST(Diagnostics, FirstMessageStaysUntilCleared) {
  oxelDiagnostics diag;
  // The record starts uninitialised, so it must be cleared before the first print; a print stores
  // its text only while the error is empty.
  oxelDiagnosticsClearError(&diag);
  EXPECT_STREQ(diag.error, "");
  oxelDiagnosticsPrintf(&diag, "Box[%s] has an invalid size", "iloc");
  oxelDiagnosticsPrintf(&diag, "second %d", 2);
  EXPECT_STREQ(diag.error, "Box[iloc] has an invalid size");
  oxelDiagnosticsClearError(&diag);
  oxelDiagnosticsPrintf(&diag, "second %d", 2);
  EXPECT_STREQ(diag.error, "second 2");
  oxelDiagnosticsPrintf(nullptr, "ignored");  // a null record is not an error
}

TEST(Diagnostics, LongMessagesAreCutAt255Characters) {
  oxelDiagnostics diag;
  memset(diag.error, 'x', sizeof(diag.error));
  oxelDiagnosticsClearError(&diag);
  const std::string longText(300, 'a');
  oxelDiagnosticsPrintf(&diag, "%s", longText.c_str());
  // A length of 255 also proves that the terminator was written: 300 characters go in and 255
  // stay.
  EXPECT_EQ(strlen(diag.error), 255u);
  EXPECT_EQ(std::string(diag.error), longText.substr(0, 255));
}

TEST(Diagnostics, BoxLabel) {
  char label[kBoxLabelSize];
  // Filling the label first shows that the formatter writes its own terminator: "Box[av1C]" is 9
  // characters and needs a tenth byte.
  memset(label, 'x', sizeof(label));
  oxelFormatBoxLabel(label, "av1C");
  EXPECT_STREQ(label, "Box[av1C]");
  // Only four characters are taken, even from a longer text.
  oxelFormatBoxLabel(label, "ipmaXYZ");
  EXPECT_STREQ(label, "Box[ipma]");
}

TEST(RWData, ReallocKeepsPrefix) {
  oxelRWData raw = {nullptr, 0};
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(oxelRWDataSet(&raw, bytes, sizeof(bytes)), OXEL_RESULT_OK);
  uint8_t* before = raw.data;
  ASSERT_EQ(oxelRWDataRealloc(&raw, 6), OXEL_RESULT_OK);
  EXPECT_EQ(raw.data, before) << "same size must not reallocate";
  ASSERT_EQ(oxelRWDataRealloc(&raw, 10), OXEL_RESULT_OK);
  EXPECT_EQ(raw.size, 10u);
  EXPECT_EQ(memcmp(raw.data, bytes, 6), 0);
  ASSERT_EQ(oxelRWDataRealloc(&raw, 3), OXEL_RESULT_OK);
  EXPECT_EQ(raw.size, 3u);
  EXPECT_EQ(memcmp(raw.data, bytes, 3), 0);
  // For a resize to 0 only the size is checked; the null pointer is demanded after oxelRWDataFree.
  ASSERT_EQ(oxelRWDataRealloc(&raw, 0), OXEL_RESULT_OK);
  EXPECT_EQ(raw.size, 0u);
  oxelRWDataFree(&raw);
  EXPECT_EQ(raw.data, nullptr);
  EXPECT_EQ(raw.size, 0u);
}

TEST(RWData, SetWithZeroLengthEmpties) {
  oxelRWData raw = {nullptr, 0};
  const uint8_t bytes[] = {9, 8, 7};
  ASSERT_EQ(oxelRWDataSet(&raw, bytes, 3), OXEL_RESULT_OK);
  EXPECT_EQ(memcmp(raw.data, bytes, 3), 0);
  // The source is not read for length 0, so any pointer is fine.
  EXPECT_EQ(oxelRWDataSet(&raw, reinterpret_cast<const uint8_t*>(1), 0), OXEL_RESULT_OK);
  EXPECT_EQ(raw.data, nullptr);
  EXPECT_EQ(raw.size, 0u);
  oxelFree(nullptr);
}

TEST(RWData, FailedAllocationLeavesBufferUntouched) {
  oxelRWData raw = {nullptr, 0};
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(oxelRWDataSet(&raw, bytes, 3), OXEL_RESULT_OK);
  test::expectCleanAllocationFailures([&] {
    oxelRWData copy = {nullptr, 0};
    // This return frees nothing, so a failed set has to leave copy without memory of its own.
    if (oxelRWDataSet(&copy, raw.data, raw.size) != OXEL_RESULT_OK) return OXEL_RESULT_OUT_OF_MEMORY;
    const oxelResult r = oxelRWDataRealloc(&copy, 64);
    if (r != OXEL_RESULT_OK) {
      // A failed growth must keep the old 3 bytes and their size. The copy still owns them, so the
      // free below runs on both outcomes.
      EXPECT_EQ(copy.size, 3u);
      EXPECT_EQ(memcmp(copy.data, bytes, 3), 0);
    }
    oxelRWDataFree(&copy);
    return r;
  });
  oxelRWDataFree(&raw);
}

TEST(Array, GrowsByDoublingAndKeepsUnusedElementsZero) {
  oxelArray array;
  ASSERT_TRUE(oxelArrayCreate(&array, sizeof(uint32_t), 1));
  for (int i = 0; i < 3; ++i) {
    uint32_t* element = static_cast<uint32_t*>(oxelArrayPush(&array));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(*element, 0u) << "pushed element " << i << " must start zero";
    *element = 0xA0 + i;
  }
  // From capacity 1 the second push doubles to 2 and the third to 4, so slot 3 is allocated but
  // not counted and can be read as zero below.
  EXPECT_EQ(array.count, 3u);
  EXPECT_EQ(array.capacity, 4u);
  EXPECT_EQ(*oxelArrayAt<uint32_t>(&array, 0), 0xA0u);
  EXPECT_EQ(*oxelArrayAt<uint32_t>(&array, 2), 0xA2u);
  EXPECT_EQ(*oxelArrayAt<uint32_t>(&array, 3), 0u);
  oxelArrayPop(&array);
  EXPECT_EQ(array.count, 2u);
  EXPECT_EQ(*oxelArrayAt<uint32_t>(&array, 2), 0u) << "a popped element is zeroed";
  // This push reuses slot 2 without growing. The slot held 0xA2 before the pop, so a stale value
  // would show here.
  uint32_t* again = static_cast<uint32_t*>(oxelArrayPush(&array));
  EXPECT_EQ(*again, 0u);
  oxelArrayDestroy(&array);
  EXPECT_EQ(array.data, nullptr);
  EXPECT_EQ(array.count, 0u);
  EXPECT_EQ(array.capacity, 0u);
  EXPECT_EQ(array.elementSize, 0u);
}

TEST(Array, ZeroElementSizeAndZeroCapacity) {
  oxelArray array;
  ASSERT_TRUE(oxelArrayCreate(&array, 0, 0));
  // An element size of 0 is raised to 1, so elements still take distinct bytes.
  EXPECT_EQ(array.elementSize, 1u);
  // An array created empty must still grow on its first push.
  uint8_t* first = static_cast<uint8_t*>(oxelArrayPush(&array));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(array.capacity, 1u);
  EXPECT_NE(oxelArrayPush(&array), nullptr);
  EXPECT_EQ(array.capacity, 2u);
  oxelArrayDestroy(&array);
}

TEST(Array, FailedGrowthLeavesArrayUnchanged) {
  test::expectCleanAllocationFailures([] {
    oxelArray array;
    if (!oxelArrayCreate(&array, 8, 2)) {
      // A failed create must leave nothing to destroy, as the callback returns here without
      // calling oxelArrayDestroy.
      EXPECT_EQ(array.capacity, 0u);
      return OXEL_RESULT_OUT_OF_MEMORY;
    }
    oxelResult result = OXEL_RESULT_OK;
    // Five pushes into capacity 2 grow at the third, to 4, and at the fifth, to 8, so growth can
    // fail with 2 or 4 elements already stored.
    for (uint64_t i = 0; i < 5; ++i) {
      const uint32_t countBefore = array.count, capacityBefore = array.capacity;
      uint64_t* element = static_cast<uint64_t*>(oxelArrayPush(&array));
      if (!element) {
        EXPECT_EQ(array.count, countBefore);
        EXPECT_EQ(array.capacity, capacityBefore);
        result = OXEL_RESULT_OUT_OF_MEMORY;
        break;
      }
      *element = i + 1;
    }
    // Elements stored before a failed push must survive it. As i + 1 is never 0, they differ from
    // zeroed slots.
    for (uint32_t i = 0; i < array.count; ++i) EXPECT_EQ(*oxelArrayAt<uint64_t>(&array, i), i + 1u);
    oxelArrayDestroy(&array);
    return result;
  });
}

}  // namespace
}  // namespace oxel
