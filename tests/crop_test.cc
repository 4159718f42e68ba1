/*
 * Checks conversion between pixel crop rects and clean aperture boxes in both directions, the
 * chroma offset rule laid on top of it, and the 32-bit fraction arithmetic with its conversions
 * from double. Most tests walk a table of rows: outputs are preloaded with a recognisable value,
 * the function under test runs, and the result is compared with the row. A refused conversion is
 * expected to leave its output as it was, while a successful one overwrites it. The crop tests
 * also start from a diagnostics object that already holds a message, which shows whether a call
 * cleared, replaced or kept it.
 */
#include "image/crop.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <string>

#include "image/fraction.h"
#include "oxel/oxel.h"

namespace {

// Clean aperture fields hold signed values in unsigned storage.
constexpr uint32_t signedField(int32_t v) { return static_cast<uint32_t>(v); }

// Arguments are four numerator and denominator pairs: width, height, horizontal offset, vertical
// offset. The braces fill the struct by position, so this order has to match its field order.
oxelCleanApertureBox clap(uint32_t wN, uint32_t wD, uint32_t hN, uint32_t hD, uint32_t xN,
                          uint32_t xD, uint32_t yN, uint32_t yD) {
  return {wN, wD, hN, hD, xN, xD, yN, yD};
}

oxelCropRect rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return {x, y, width, height};
}

// Filled with a pattern no conversion produces, to see untouched outputs.
oxelCleanApertureBox sentinelClap() { return clap(7, 7, 7, 7, 7, 7, 7, 7); }
constexpr oxelCropRect kSentinelRect = {7, 7, 7, 7};

// Compares stored bytes, not the values of the fractions, so -1/2 and -2/4 count as different.
// Expected boxes must therefore be written in the exact terms the conversion produces. The offsets
// are cast back to signed for the failure text, as -15 would otherwise print as 4294967281.
void expectClapEq(const oxelCleanApertureBox& actual, const oxelCleanApertureBox& expected) {
  EXPECT_EQ(memcmp(&actual, &expected, sizeof(actual)), 0)
      << "width " << actual.widthN << "/" << actual.widthD << " height " << actual.heightN << "/"
      << actual.heightD << " horizOff " << static_cast<int32_t>(actual.horizOffN) << "/"
      << actual.horizOffD << " vertOff " << static_cast<int32_t>(actual.vertOffN) << "/"
      << actual.vertOffD;
}

void expectRectEq(const oxelCropRect& actual, const oxelCropRect& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.width, expected.width);
  EXPECT_EQ(actual.height, expected.height);
}

// Gives a test a nonempty error to start from. Success is then visible as an empty string, refusal
// as the new message, and a call that never touches the diagnostics as this same text.
oxelDiagnostics staleDiag() {
  oxelDiagnostics diag;
  strcpy(diag.error, "stale message");
  return diag;
}

// One rect and the aperture that describes the same pixels. The aperture offset is the distance
// from the image centre to the crop centre: offset = x + width/2 - imageW/2. For the inner rect
// that is 10 + 25 - 50 = -15 across and 20 + 20 - 50 = -10 down. When crop and image sizes differ
// in parity the offset is a half: x 0, width 99 in an image 100 wide gives 99/2 - 50 = -1/2.
struct RectAndClap {
  const char* name;
  uint32_t imageW, imageH;
  oxelCropRect rect;
  oxelCleanApertureBox clap;
};

// Pairs that convert into each other in both directions.
const RectAndClap kEquivalentPairs[] = {
    {"inner rect", 100, 100, rect(10, 20, 50, 40),
     clap(50, 1, 40, 1, signedField(-15), 1, signedField(-10), 1)},
    {"odd image width, full width", 101, 10, rect(0, 0, 101, 10), clap(101, 1, 10, 1, 0, 1, 0, 1)},
    {"odd crop width", 100, 100, rect(0, 0, 99, 99),
     clap(99, 1, 99, 1, signedField(-1), 2, signedField(-1), 2)},
    {"odd image, even crop", 7, 5, rect(2, 2, 4, 2), clap(4, 1, 2, 1, 1, 2, 1, 2)},
    {"bottom right pixel", 100, 50, rect(99, 49, 1, 1), clap(1, 1, 1, 1, 99, 2, 49, 2)},
    {"whole image", 64, 48, rect(0, 0, 64, 48), clap(64, 1, 48, 1, 0, 1, 0, 1)},
    {"largest image", INT32_MAX, INT32_MAX, rect(0, 0, INT32_MAX, 1),
     clap(INT32_MAX, 1, 1, 1, 0, 1, signedField(-(INT32_MAX - 1) / 2), 1)},
};

// Both directions use the same row, so a row belongs in the table only if its aperture is in
// lowest terms. Equivalent apertures in other terms convert one way only and are covered in
// ConvertsCentreOffsetsInAnyTerms.
TEST(CleanApertureFromCropRect, ConvertsRectsBothWays) {
  for (const auto& c : kEquivalentPairs) {
    SCOPED_TRACE(c.name);
    oxelDiagnostics diag = staleDiag();
    oxelCleanApertureBox actualClap = sentinelClap();
    // ASSERT returns from the whole test function, so a refusal here also skips the remaining
    // rows. Going on would only compare the sentinel with the expected box.
    ASSERT_TRUE(oxelCleanApertureBoxFromCropRect(&actualClap, &c.rect, c.imageW, c.imageH, &diag))
        << diag.error;
    EXPECT_STREQ(diag.error, "");
    expectClapEq(actualClap, c.clap);

    // The diagnostics are made stale again because the first conversion has just emptied them.
    // Without this the second empty-string check would prove nothing.
    diag = staleDiag();
    oxelCropRect actualRect = kSentinelRect;
    ASSERT_TRUE(oxelCropRectFromCleanApertureBox(&actualRect, &c.clap, c.imageW, c.imageH, &diag))
        << diag.error;
    EXPECT_STREQ(diag.error, "");
    expectRectEq(actualRect, c.rect);
  }
}

TEST(CleanApertureFromCropRect, RefusesRectsWithMessage) {
  // 2^30, used to build a rect that is inside the image but whose centre does not fit. With x =
  // 2^30 and width = 2^30 - 1 the right edge is exactly INT32_MAX, so the bounds check passes. The
  // centre is (2x + width)/2, whose numerator 3 * 2^30 - 1 is above INT32_MAX.
  const uint32_t kHalf = 1u << 30;
  // The two wrapping rows guard the bounds check itself: UINT32_MAX + 2 is 1 in 32-bit arithmetic,
  // which would look as if it were inside a 100 pixel image. The edge rows overshoot by little,
  // such as y 91 + height 10 = 101 against 100.
  const struct {
    const char* name;
    uint32_t imageW, imageH;
    oxelCropRect rect;
    const char* message;
  } cases[] = {
      {"zero width", 100, 100, rect(0, 0, 0, 10),
       "[Strict] crop rect width and height must be nonzero"},
      {"zero height", 100, 100, rect(0, 0, 10, 0),
       "[Strict] crop rect width and height must be nonzero"},
      {"past the right edge", 100, 100, rect(60, 0, 50, 10),
       "[Strict] crop rect is out of the image's bounds"},
      {"past the bottom edge", 100, 100, rect(0, 91, 10, 10),
       "[Strict] crop rect is out of the image's bounds"},
      {"x + width wraps", 100, 100, rect(UINT32_MAX, 0, 2, 1),
       "[Strict] crop rect is out of the image's bounds"},
      {"y + height wraps", 100, 100, rect(0, UINT32_MAX, 1, 2),
       "[Strict] crop rect is out of the image's bounds"},
      {"image too wide", 1u << 31, 10, rect(0, 0, 10, 10),
       "[Strict] image width 2147483648 or height 10 is greater than INT32_MAX"},
      {"image too high", 10, UINT32_MAX, rect(0, 0, 10, 10),
       "[Strict] image width 10 or height 4294967295 is greater than INT32_MAX"},
      {"centre x beyond int32", INT32_MAX, 10, rect(kHalf, 0, kHalf - 1, 10),
       "[Strict] croppedCenterX overflowed"},
      {"centre y beyond int32", 10, INT32_MAX, rect(0, kHalf, 10, kHalf - 1),
       "[Strict] croppedCenterY overflowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelDiagnostics diag = staleDiag();
    oxelCleanApertureBox actual = sentinelClap();
    EXPECT_FALSE(oxelCleanApertureBoxFromCropRect(&actual, &c.rect, c.imageW, c.imageH, &diag));
    EXPECT_STREQ(diag.error, c.message);
    // A refusal must not leave a half-written box, whichever step it came from.
    expectClapEq(actual, sentinelClap());
  }
}

// Going from aperture to rect, x = imageW/2 + offset - width/2. The row with a common denominator
// has 101/2 + 1/2 = 51, then 51 - 25 = 26 across, and 101/2 - 3/6 = 50, then 50 - 25 = 25 down.
// The INT32_MIN row is -2^31 / 2^30 = -2, so 5 - 2 - 1 = 2. The left edge row shows that an offset
// of exactly 0 is accepted.
TEST(CropRectFromCleanAperture, ConvertsCentreOffsetsInAnyTerms) {
  const struct {
    const char* name;
    uint32_t imageW, imageH;
    oxelCleanApertureBox clap;
    oxelCropRect rect;
  } cases[] = {
      {"offsets in halves", 100, 100, clap(50, 1, 40, 1, signedField(-30), 2, signedField(-20), 2),
       rect(10, 20, 50, 40)},
      {"sizes as fractions", 100, 100,
       clap(100, 2, 120, 3, signedField(-15), 1, signedField(-10), 1), rect(10, 20, 50, 40)},
      {"crop at the left edge", 100, 100, clap(50, 1, 50, 1, signedField(-25), 1, 0, 1),
       rect(0, 25, 50, 50)},
      {"offsets that need a common denominator", 101, 101,
       clap(50, 1, 50, 1, 1, 2, signedField(-3), 6), rect(26, 25, 50, 50)},
      {"INT32_MIN offset", 10, 10, clap(2, 1, 2, 1, signedField(INT32_MIN), 1u << 30, 0, 1),
       rect(2, 4, 2, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelDiagnostics diag = staleDiag();
    oxelCropRect actual = kSentinelRect;
    ASSERT_TRUE(oxelCropRectFromCleanApertureBox(&actual, &c.clap, c.imageW, c.imageH, &diag))
        << diag.error;
    EXPECT_STREQ(diag.error, "");
    expectRectEq(actual, c.rect);
  }
}

// Rows run roughly from malformed fields, through fraction overflow, to positions that are not
// whole or are negative, and end with rects that come out whole but do not fit the image. Those
// last rows expect the same messages as a bad rect given directly. For example, width 60 with
// offset 30 gives x = 50 + 30 - 30 = 50, and 50 + 60 = 110 passes the right edge at 100.
TEST(CropRectFromCleanAperture, RefusesAperturesWithMessage) {
  // The bit pattern 0x80000000, read as a negative number in any field. As an offset over 3 in an
  // image 101 wide it has to be doubled to share a denominator with 101/2, which overflows. In an
  // image 2 wide the centre 1 - 2^31 still fits, but taking off half of width 4 goes one below
  // INT32_MIN.
  const uint32_t kMin = signedField(INT32_MIN);
  const struct {
    const char* name;
    uint32_t imageW, imageH;
    oxelCleanApertureBox clap;
    const char* message;
  } cases[] = {
      {"zero width denominator", 100, 100, clap(50, 0, 50, 1, 0, 1, 0, 1),
       "[Strict] clap contains a denominator that is not strictly positive"},
      {"zero vertical offset denominator", 100, 100, clap(50, 1, 50, 1, 0, 1, 0, 0),
       "[Strict] clap contains a denominator that is not strictly positive"},
      {"negative horizontal offset denominator", 100, 100, clap(50, 1, 50, 1, 0, kMin, 0, 1),
       "[Strict] clap contains a denominator that is not strictly positive"},
      {"negative width", 100, 100, clap(signedField(-50), 1, 50, 1, 0, 1, 0, 1),
       "[Strict] clap width or height is negative"},
      {"negative height", 100, 100, clap(50, 1, kMin, 1, 0, 1, 0, 1),
       "[Strict] clap width or height is negative"},
      {"fractional width", 100, 100, clap(3, 2, 50, 1, 0, 1, 0, 1),
       "[Strict] clap width 3/2 is not an integer"},
      {"fractional height", 100, 100, clap(50, 1, 5, 2, 0, 1, 0, 1),
       "[Strict] clap height 5/2 is not an integer"},
      {"image too wide", 1u << 31, 100, clap(50, 1, 50, 1, 0, 1, 0, 1),
       "[Strict] image width 2147483648 or height 100 is greater than INT32_MAX"},
      {"centre x beyond int32", INT32_MAX - 1, 100, clap(50, 1, 50, 1, INT32_MAX, 1, 0, 1),
       "[Strict] croppedCenterX overflowed"},
      {"centre x common denominator beyond int32", 101, 100, clap(50, 1, 50, 1, kMin, 3, 0, 1),
       "[Strict] croppedCenterX overflowed"},
      {"centre y beyond int32", 100, INT32_MAX - 1, clap(50, 1, 50, 1, 0, 1, INT32_MAX, 1),
       "[Strict] croppedCenterY overflowed"},
      {"crop x below int32", 2, 100, clap(4, 1, 50, 1, kMin, 1, 0, 1), "[Strict] cropX overflowed"},
      {"crop y below int32", 100, 2, clap(50, 1, 4, 1, 0, 1, kMin, 1), "[Strict] cropY overflowed"},
      {"crop x between pixels", 100, 100, clap(51, 1, 50, 1, 0, 1, 0, 1),
       "[Strict] calculated crop X offset 49/2 is not an integer"},
      {"crop y between pixels", 100, 100, clap(50, 1, 50, 1, 0, 1, 1, 2),
       "[Strict] calculated crop Y offset 51/2 is not an integer"},
      {"crop x at -1", 100, 100, clap(50, 1, 50, 1, signedField(-26), 1, 0, 1),
       "[Strict] at least one crop offset is not positive"},
      {"crop y at -1", 100, 100, clap(50, 1, 50, 1, 0, 1, signedField(-26), 1),
       "[Strict] at least one crop offset is not positive"},
      {"zero width", 100, 100, clap(0, 1, 50, 1, 0, 1, 0, 1),
       "[Strict] crop rect width and height must be nonzero"},
      {"past the right edge", 100, 100, clap(60, 1, 50, 1, 30, 1, 0, 1),
       "[Strict] crop rect is out of the image's bounds"},
      {"taller than the image", 100, 100, clap(50, 1, 102, 1, 0, 1, 1, 1),
       "[Strict] crop rect is out of the image's bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelDiagnostics diag = staleDiag();
    oxelCropRect actual = kSentinelRect;
    EXPECT_FALSE(oxelCropRectFromCleanApertureBox(&actual, &c.clap, c.imageW, c.imageH, &diag));
    // The whole text is compared, including the fraction it quotes. Width 51 centred in 100 gives
    // 50 - 51/2, reported as 49/2.
    EXPECT_STREQ(diag.error, c.message);
    expectRectEq(actual, kSentinelRect);
  }
}

// An odd offset matters only along an axis where chroma is halved: both for 4:2:0, x alone for
// 4:2:2, neither for 4:4:4. Monochrome and the NONE format have no subsampled chroma to misalign,
// so odd offsets are accepted there too.
TEST(CropRectRequiresUpsampling, FollowsChromaSubsampling) {
  const struct {
    oxelPixelFormat format;
    uint32_t x, y;
    bool expected;
  } cases[] = {
      {OXEL_PIXEL_FORMAT_YUV420, 0, 0, false}, {OXEL_PIXEL_FORMAT_YUV420, 1, 0, true},
      {OXEL_PIXEL_FORMAT_YUV420, 0, 1, true},  {OXEL_PIXEL_FORMAT_YUV420, 2, 4, false},
      {OXEL_PIXEL_FORMAT_YUV422, 1, 0, true},  {OXEL_PIXEL_FORMAT_YUV422, 0, 1, false},
      {OXEL_PIXEL_FORMAT_YUV444, 1, 1, false}, {OXEL_PIXEL_FORMAT_YUV400, 1, 1, false},
      {OXEL_PIXEL_FORMAT_NONE, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(oxelPixelFormatToString(c.format)) + " at " + std::to_string(c.x) +
                 "," + std::to_string(c.y));
    const oxelCropRect rect = {c.x, c.y, 2, 2};
    // The result is compared with exactly 1 or 0, so returning another nonzero value for true
    // would fail.
    EXPECT_EQ(oxelCropRectRequiresUpsampling(&rect, c.format), c.expected ? 1 : 0);
  }
}

constexpr char kSubsamplingMessage[] =
    "[Strict] crop rect X and Y offsets must be even due to this image's YUV subsampling";

// Covers the step after the aperture has been turned into a rect: the same box is refused for
// 4:2:0 and accepted for 4:4:4.
TEST(CropRectConvertCleanAperture, RefusesOffsetsTheChromaCannotFollow) {
  // Crop (1, 0, 50, 50) of a 100 x 100 image.
  const oxelCleanApertureBox oddX = clap(50, 1, 50, 1, signedField(-24), 1, signedField(-25), 1);
  oxelDiagnostics diag = staleDiag();
  oxelCropRect rect = kSentinelRect;
  EXPECT_FALSE(
      oxelCropRectConvertCleanApertureBox(&rect, &oddX, 100, 100, OXEL_PIXEL_FORMAT_YUV420, &diag));
  EXPECT_STREQ(diag.error, kSubsamplingMessage);
  // The aperture converts without trouble here and only the odd x is refused, yet the caller's
  // rect must still be unchanged.
  expectRectEq(rect, kSentinelRect);

  diag = staleDiag();
  ASSERT_TRUE(
      oxelCropRectConvertCleanApertureBox(&rect, &oddX, 100, 100, OXEL_PIXEL_FORMAT_YUV444, &diag));
  EXPECT_STREQ(diag.error, "");
  // Follows from 50 - 24 - 25 = 1 and 50 - 25 - 25 = 0. The braces are needed because the local
  // variable hides the rect() helper.
  expectRectEq(rect, {1, 0, 50, 50});

  // A failure of the aperture itself keeps its own message.
  const oxelCleanApertureBox badDenominator = clap(50, 0, 50, 1, 0, 1, 0, 1);
  diag = staleDiag();
  EXPECT_FALSE(oxelCropRectConvertCleanApertureBox(&rect, &badDenominator, 100, 100,
                                                   OXEL_PIXEL_FORMAT_YUV420, &diag));
  EXPECT_STREQ(diag.error, "[Strict] clap contains a denominator that is not strictly positive");
}

TEST(CleanApertureConvertCropRect, RefusesOffsetsTheChromaCannotFollow) {
  const oxelCropRect oddY = {0, 1, 50, 50};
  // Starts empty, unlike in the other crop tests, because the offset refusal does not replace a
  // message that is already held. With a stale message the expected text would not appear.
  oxelDiagnostics diag = {};
  oxelCleanApertureBox actual = sentinelClap();
  EXPECT_FALSE(oxelCleanApertureBoxConvertCropRect(&actual, &oddY, 100, 100,
                                                   OXEL_PIXEL_FORMAT_YUV420, &diag));
  EXPECT_STREQ(diag.error, kSubsamplingMessage);
  expectClapEq(actual, sentinelClap());

  // The offsets are refused before diag is cleared, so a held message stays.
  diag = staleDiag();
  EXPECT_FALSE(oxelCleanApertureBoxConvertCropRect(&actual, &oddY, 100, 100,
                                                   OXEL_PIXEL_FORMAT_YUV420, &diag));
  EXPECT_STREQ(diag.error, "stale message");

  diag = staleDiag();
  ASSERT_TRUE(oxelCleanApertureBoxConvertCropRect(&actual, &oddY, 100, 100,
                                                  OXEL_PIXEL_FORMAT_YUV422, &diag));
  EXPECT_STREQ(diag.error, "");
  // Only x is halved in 4:2:2, so y = 1 is allowed. The offsets are 0 + 25 - 50 = -25 and 1 + 25 -
  // 50 = -24.
  expectClapEq(actual, clap(50, 1, 50, 1, signedField(-25), 1, signedField(-24), 1));

  // Both offsets are even, so the chroma check passes and the refusal comes from the conversion
  // behind it. That step does clear the diagnostics first, which is why the stale message is
  // replaced this time.
  const oxelCropRect empty = {0, 0, 0, 2};
  diag = staleDiag();
  EXPECT_FALSE(oxelCleanApertureBoxConvertCropRect(&actual, &empty, 100, 100,
                                                   OXEL_PIXEL_FORMAT_YUV420, &diag));
  EXPECT_STREQ(diag.error, "[Strict] crop rect width and height must be nonzero");
}

// The validity check on its own does not clear an old message when it succeeds, and on that path
// it accepts null diagnostics. Callers that want an empty error on success have to clear it
// themselves.
TEST(CropRectIsValid, LeavesDiagnosticsAloneOnSuccess) {
  const oxelCropRect rect = {0, 0, 100, 100};
  oxelDiagnostics diag = staleDiag();
  EXPECT_TRUE(oxel::oxelCropRectIsValid(&rect, 100, 100, &diag));
  EXPECT_TRUE(oxel::oxelCropRectIsValid(&rect, 100, 100, nullptr));
  EXPECT_STREQ(diag.error, "stale message");
}

// The INT32_MIN rows matter because its magnitude does not fit in int32_t, so a divisor search
// that simply negates the numerator would overflow. Zero reduces to 0/1 whatever its denominator,
// and the sign stays on the numerator.
TEST(FractionSimplify, ReducesToLowestTerms) {
  const struct {
    oxelFraction in, out;
  } cases[] = {
      {{6, 4}, {3, 2}},
      {{-4, 6}, {-2, 3}},
      {{0, 5}, {0, 1}},
      {{7, 1}, {7, 1}},
      {{INT32_MIN, 2}, {-(1 << 30), 1}},
      {{INT32_MIN, 1}, {INT32_MIN, 1}},
      {{INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}},
      {{INT32_MAX, INT32_MAX}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.n) + "/" + std::to_string(c.in.d));
    oxelFraction f = c.in;
    oxel::oxelFractionSimplify(&f);
    EXPECT_EQ(f.n, c.out.n);
    EXPECT_EQ(f.d, c.out.d);
  }
}

// Inputs are simplified first and then scaled by each other's denominators, so 1/2 and 2/3 become
// 3/6 and 4/6. On refusal neither fraction may change, even when only the second one overflows.
TEST(FractionCommonDenominator, ScalesBothOrNeither) {
  oxelFraction a = {1, 2};
  oxelFraction b = {2, 3};
  ASSERT_TRUE(oxel::oxelFractionCommonDenominator(&a, &b));
  EXPECT_EQ(a.n, 3);
  EXPECT_EQ(a.d, 6);
  EXPECT_EQ(b.n, 4);
  EXPECT_EQ(b.d, 6);

  // Equal once simplified: no scaling needed.
  a = {2, 4};
  b = {3, 6};
  ASSERT_TRUE(oxel::oxelFractionCommonDenominator(&a, &b));
  EXPECT_EQ(a.n, 1);
  EXPECT_EQ(a.d, 2);
  EXPECT_EQ(b.n, 1);
  EXPECT_EQ(b.d, 2);

  // 65536 * 65537 is just above 2^32, too large for the shared denominator. In the numerator rows
  // the denominators are fine, but INT32_MAX or INT32_MIN has to be doubled to go over 2.
  const struct {
    const char* name;
    oxelFraction a, b;
  } overflowing[] = {
      {"denominator product", {1, 65536}, {1, 65537}},
      {"first numerator", {INT32_MAX, 1}, {1, 2}},
      {"second numerator", {1, 2}, {INT32_MIN, 1}},
      {"zero denominator", {1, 0}, {1, 2}},
  };
  for (const auto& c : overflowing) {
    SCOPED_TRACE(c.name);
    a = c.a;
    b = c.b;
    EXPECT_FALSE(oxel::oxelFractionCommonDenominator(&a, &b));
    EXPECT_EQ(a.n, c.a.n);
    EXPECT_EQ(a.d, c.a.d);
    EXPECT_EQ(b.n, c.b.n);
    EXPECT_EQ(b.d, c.b.d);
  }
}

// A result is either exact and in lowest terms or refused, never rounded. INT32_MIN - INT32_MIN
// has to give 0, so subtraction cannot rely on negating the second operand in 32 bits. INT32_MAX/2
// + INT32_MAX/2 is refused although its value, INT32_MAX, would fit: the numerators are added over
// the shared denominator before simplifying, and that sum overflows.
TEST(FractionAddSub, ExactOrRefused) {
  const struct {
    const char* name;
    bool subtract;
    oxelFraction a, b;
    bool ok;
    oxelFraction expected;
  } cases[] = {
      {"1/2 + 1/3", false, {1, 2}, {1, 3}, true, {5, 6}},
      {"1/2 - 1/3", true, {1, 2}, {1, 3}, true, {1, 6}},
      {"result simplified", false, {1, 4}, {1, 4}, true, {1, 2}},
      {"zero", true, {3, 4}, {6, 8}, true, {0, 1}},
      {"negative result", true, {1, 3}, {1, 2}, true, {-1, 6}},
      {"INT32_MIN reached", true, {-INT32_MAX, 1}, {1, 1}, true, {INT32_MIN, 1}},
      {"INT32_MIN - INT32_MIN", true, {INT32_MIN, 1}, {INT32_MIN, 1}, true, {0, 1}},
      {"sum above INT32_MAX", false, {INT32_MAX, 1}, {1, 1}, false, {}},
      {"difference below INT32_MIN", true, {INT32_MIN, 1}, {1, 1}, false, {}},
      {"0 - INT32_MIN", true, {0, 1}, {INT32_MIN, 1}, false, {}},
      {"sum of halves above INT32_MAX", false, {INT32_MAX, 2}, {INT32_MAX, 2}, false, {}},
      {"denominators too large", false, {1, 65536}, {1, 65537}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelFraction result = {99, 99};
    const bool ok = c.subtract ? oxel::oxelFractionSub(c.a, c.b, &result)
                               : oxel::oxelFractionAdd(c.a, c.b, &result);
    ASSERT_EQ(ok, c.ok);
    // On refusal the preset 99/99 must still be there.
    const oxelFraction expected = c.ok ? c.expected : oxelFraction{99, 99};
    EXPECT_EQ(result.n, expected.n);
    EXPECT_EQ(result.d, expected.d);
  }
}

// The numerator limit also bounds the denominator, since n is about v * d. For 1e9 + 0.5 a
// denominator of 2 still fits, giving 2000000001/2, while 4294967294.6 leaves room only for 1 and
// rounds to 4294967295. Tiny positive values become 0/1, but a tiny negative one is refused
// because its sign is checked before any rounding. Negative zero counts as zero.
TEST(FractionFromDouble, UnsignedValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double v;
    bool ok;
    uint32_t n, d;
  } cases[] = {
      {"0.5", 0.5, true, 1, 2},
      {"1/3", 1.0 / 3.0, true, 1, 3},
      {"0.1", 0.1, true, 1, 10},
      {"2.25", 2.25, true, 9, 4},
      {"zero", 0.0, true, 0, 1},
      {"negative zero", -0.0, true, 0, 1},
      {"too small for any denominator", 1e-300, true, 0, 1},
      {"subnormal", 5e-324, true, 0, 1},
      {"largest numerator", 4294967295.0, true, 4294967295u, 1},
      {"bound denominator above 1", 1e9 + 0.5, true, 2000000001u, 2},
      {"just below the largest numerator", 4294967294.6, true, 4294967295u, 1},
      {"negative", -1.0, false, 0, 0},
      {"tiny negative", -1e-300, false, 0, 0},
      {"above the numerator range", 4294967296.0, false, 0, 0},
      {"huge", 1e300, false, 0, 0},
      {"infinity", inf, false, 0, 0},
      {"negative infinity", -inf, false, 0, 0},
      {"NaN", nan, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelUnsignedFraction f = {77, 77};
    ASSERT_EQ(oxelDoubleToUnsignedFraction(c.v, &f), c.ok ? 1 : 0);
    EXPECT_EQ(f.n, c.ok ? c.n : 77u);
    EXPECT_EQ(f.d, c.ok ? c.d : 77u);
  }
}

// The range is symmetric: the magnitude must be at most INT32_MAX, so INT32_MIN is refused even
// though int32_t can hold it. Unlike in the unsigned case, -1e-300 is accepted and becomes 0/1.
TEST(FractionFromDouble, SignedValues) {
  const struct {
    const char* name;
    double v;
    bool ok;
    int32_t n;
    uint32_t d;
  } cases[] = {
      {"-2.25", -2.25, true, -9, 4},
      {"2.25", 2.25, true, 9, 4},
      {"-1/3", -1.0 / 3.0, true, -1, 3},
      {"negative zero", -0.0, true, 0, 1},
      {"tiny negative", -1e-300, true, 0, 1},
      {"largest magnitude", 2147483647.0, true, INT32_MAX, 1},
      {"largest negative magnitude", -2147483647.0, true, -INT32_MAX, 1},
      {"above the range", 2147483648.0, false, 0, 0},
      {"INT32_MIN", -2147483648.0, false, 0, 0},
      {"huge negative", -1e300, false, 0, 0},
      {"negative infinity", -std::numeric_limits<double>::infinity(), false, 0, 0},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelSignedFraction f = {77, 77};
    ASSERT_EQ(oxelDoubleToSignedFraction(c.v, &f), c.ok ? 1 : 0);
    EXPECT_EQ(f.n, c.ok ? c.n : 77);
    EXPECT_EQ(f.d, c.ok ? c.d : 77u);
  }
}

TEST(FractionFromDouble, RecoversSmallRatios) {
  // The double nearest k/m is expanded back to k/m in lowest terms.
  for (uint32_t m = 1; m <= 300; ++m) {
    for (uint32_t k = 0; k <= 3 * m; ++k) {
      // Euclid's algorithm leaves the greatest common divisor in g. For k = 6, m = 4 the pair goes
      // (6, 4), (4, 2), (2, 0), so g = 2 and 3/2 is expected. For k = 0 it ends with g = m, which
      // makes the expected fraction 0/1.
      uint32_t g = k, r = m;
      while (r) {
        const uint32_t t = g % r;
        g = r;
        r = t;
      }
      oxelUnsignedFraction f;
      ASSERT_TRUE(oxelDoubleToUnsignedFraction(static_cast<double>(k) / m, &f));
      // ASSERT stops at the first mismatch, as this loop tries over a hundred thousand ratios and
      // a broken expansion could flood the output.
      ASSERT_EQ(f.n, k / g) << k << "/" << m;
      ASSERT_EQ(f.d, m / g) << k << "/" << m;
    }
  }
}

TEST(FractionFromDouble, StaysCloseToIrrationalValues) {
  // A convergent p/q of a continued fraction is within 1/q^2 of the value.
  const double values[] = {M_PI, M_E, M_SQRT2, 1.0 / M_PI, 12345.678901, 0.000123456789};
  for (double v : values) {
    SCOPED_TRACE(v);
    oxelUnsignedFraction f;
    ASSERT_TRUE(oxelDoubleToUnsignedFraction(v, &f));
    // Guards the divisions by q below.
    ASSERT_GT(f.d, 0u);
    const double q = f.d;
    // The extra 1e-15 allows for rounding in double. With q near 10^9 the bound 1/q^2 is about
    // 1e-18, far below the spacing of doubles around pi, roughly 4e-16.
    EXPECT_LE(fabs(static_cast<double>(f.n) / q - v), 1.0 / (q * q) + 1e-15);
    // The error bound alone is loose for small q: 3/1 is within 1 of pi and would pass. Requiring
    // a large denominator makes sure the expansion went on far enough to be accurate.
    EXPECT_GT(q, 1000.0) << "the expansion stopped early";
  }
}

}  // namespace
