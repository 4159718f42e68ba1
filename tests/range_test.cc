// Range conversion of single samples between limited and full range.
#include <gtest/gtest.h>

#include <vector>

#include "color/range_rows.h"
#include <limits.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "oxel/oxel.h"

namespace {

// The four conversions share this signature, which lets the tests below run over them from tables.
typedef int (*RangeFunc)(int depth, int v);

struct Named {
  const char* name;
  RangeFunc func;
};
// The order matters: referenceValue takes the index into this table as which, so 0 must stay
// LimitedToFullY and 3 FullToLimitedUV.
const Named kFunctions[] = {
    {"LimitedToFullY", oxelLimitedToFullY},
    {"LimitedToFullUV", oxelLimitedToFullUV},
    {"FullToLimitedY", oxelFullToLimitedY},
    {"FullToLimitedUV", oxelFullToLimitedUV},
};

// The expected values come from integer division with about half the divisor added first, then a
// clamp. Limited chroma 128 at depth 8 gives ((128 - 16) * 255 + 112) / 224 = 128 exactly. Values
// outside the nominal range are clamped, not refused.
TEST(RangeConversion, EdgeCases) {
  const struct {
    RangeFunc func;
    int depth, v, expected;
  } cases[] = {
      {oxelLimitedToFullY, 8, 16, 0},
      {oxelLimitedToFullY, 8, 235, 255},
      {oxelLimitedToFullY, 8, 240, 255},  // above white: clamped
      {oxelLimitedToFullY, 8, 0, 0},
      {oxelLimitedToFullY, 8, 15, 0},  // negative numerator
      {oxelLimitedToFullY, 8, 17, 1},
      {oxelLimitedToFullY, 8, 126, 128},  // ((110 * 255) + 109) / 219 = 128.58
      {oxelFullToLimitedY, 8, 255, 235},
      {oxelFullToLimitedY, 8, 0, 16},
      {oxelFullToLimitedY, 8, 1, 17},  // (219 + 127) / 255 = 1.36
      {oxelFullToLimitedY, 8, 300, 235},  // quotient capped at the range length
      {oxelFullToLimitedY, 8, -1, 16},
      {oxelFullToLimitedY, 8, -2, 16},  // below -1: the offset alone
      {oxelFullToLimitedUV, 10, 1023, 960},
      {oxelFullToLimitedUV, 8, 128, 128},  // neutral chroma stays neutral
      {oxelLimitedToFullUV, 8, 128, 128},
      {oxelLimitedToFullUV, 8, 240, 255},
      {oxelLimitedToFullUV, 8, 241, 255},
      {oxelLimitedToFullUV, 10, 512, 512},
      {oxelLimitedToFullUV, 12, 2048, 2048},
      {oxelLimitedToFullY, 9, 100, 100},  // unsupported depth: unchanged
      {oxelLimitedToFullY, 10, 940, 1023},
      {oxelLimitedToFullY, 12, 3760, 4095},
      {oxelLimitedToFullY, 12, 257, 1},  // (4095 + 1752) / 3504 = 1.67
      {oxelFullToLimitedY, 12, 4095, 3760},
      {oxelFullToLimitedUV, 12, 4095, 3840},
      {oxelFullToLimitedUV, 12, 1, 257},  // (3584 + 2047) / 4095 = 1.38
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", v " + std::to_string(c.v));
    EXPECT_EQ(c.func(c.depth, c.v), c.expected);
  }
}

// Black, white and the chroma ends at every supported depth.
TEST(RangeConversion, EndsOfTheRangesAtEveryDepth) {
  // The limited ends grow by a factor of 4 from depth 8 to 10 and again to 12: 16, 64, 256. The
  // full maximum does not: it is 2^depth - 1, so 1023 and not 1020.
  const struct {
    int depth, offset, yWhite, uvMax, fullMax;
  } depths[] = {{8, 16, 235, 240, 255}, {10, 64, 940, 960, 1023}, {12, 256, 3760, 3840, 4095}};
  for (const auto& d : depths) {
    SCOPED_TRACE("depth " + std::to_string(d.depth));
    EXPECT_EQ(oxelLimitedToFullY(d.depth, d.offset), 0);
    EXPECT_EQ(oxelLimitedToFullY(d.depth, d.yWhite), d.fullMax);
    EXPECT_EQ(oxelLimitedToFullY(d.depth, d.yWhite + 1), d.fullMax);
    EXPECT_EQ(oxelLimitedToFullY(d.depth, d.offset - 1), 0);
    EXPECT_EQ(oxelLimitedToFullUV(d.depth, d.offset), 0);
    EXPECT_EQ(oxelLimitedToFullUV(d.depth, d.uvMax), d.fullMax);
    // The full maximum lies above the chroma end, as 255 does above 240, so it must clamp and not
    // scale past the range.
    EXPECT_EQ(oxelLimitedToFullUV(d.depth, d.fullMax), d.fullMax);
    EXPECT_EQ(oxelFullToLimitedY(d.depth, 0), d.offset);
    EXPECT_EQ(oxelFullToLimitedY(d.depth, d.fullMax), d.yWhite);
    EXPECT_EQ(oxelFullToLimitedY(d.depth, d.fullMax + 1), d.yWhite);
    EXPECT_EQ(oxelFullToLimitedUV(d.depth, 0), d.offset);
    EXPECT_EQ(oxelFullToLimitedUV(d.depth, d.fullMax), d.uvMax);
    // Half of the code range: 128, 512 and 2048. It must map to itself in both directions, or grey
    // would pick up a colour cast.
    const int neutral = 1 << (d.depth - 1);
    EXPECT_EQ(oxelFullToLimitedUV(d.depth, neutral), neutral);
    EXPECT_EQ(oxelLimitedToFullUV(d.depth, neutral), neutral);
  }
}

// Any int is accepted: results stay in range and nothing overflows (the
// sanitizer build checks the arithmetic).
TEST(RangeConversion, ExtremeInputsClamp) {
  const struct {
    int depth, offset, yWhite, uvMax, fullMax;
  } depths[] = {{8, 16, 235, 240, 255}, {10, 64, 940, 960, 1023}, {12, 256, 3760, 3840, 4095}};
  for (const auto& d : depths) {
    SCOPED_TRACE("depth " + std::to_string(d.depth));
    // INT_MAX / 4095 + 1 is 524417 with a 32-bit int, the first value whose product with 4095 no
    // longer fits. INT_MAX / 255 is the last that still fits with 255.
    for (int v : {INT_MAX, INT_MAX / 255, INT_MAX / 4095 + 1, 1 << 20}) {
      SCOPED_TRACE("v " + std::to_string(v));
      EXPECT_EQ(oxelLimitedToFullY(d.depth, v), d.fullMax);
      EXPECT_EQ(oxelLimitedToFullUV(d.depth, v), d.fullMax);
      EXPECT_EQ(oxelFullToLimitedY(d.depth, v), d.yWhite);
      EXPECT_EQ(oxelFullToLimitedUV(d.depth, v), d.uvMax);
    }
    // INT_MIN would already overflow a 32-bit int when the offset is subtracted, before any
    // multiplication. The -3 at the end shows that small negative inputs clamp in the same way.
    for (int v : {INT_MIN, INT_MIN + 1, -(INT_MAX / 4095) - 1, -(1 << 20), -3}) {
      SCOPED_TRACE("v " + std::to_string(v));
      EXPECT_EQ(oxelLimitedToFullY(d.depth, v), 0);
      EXPECT_EQ(oxelLimitedToFullUV(d.depth, v), 0);
      EXPECT_EQ(oxelFullToLimitedY(d.depth, v), d.offset);
      EXPECT_EQ(oxelFullToLimitedUV(d.depth, v), d.offset);
    }
  }
}

// Depths next to the supported ones are tried along with extreme ones. The value comes back as it
// is, without even a clamp, so callers must not expect a result in range for such depths.
TEST(RangeConversion, UnsupportedDepthsReturnTheValue) {
  for (const Named& f : kFunctions) {
    SCOPED_TRACE(f.name);
    for (int depth : {INT_MIN, -8, 0, 1, 7, 9, 11, 13, 16, 24, INT_MAX}) {
      for (int v : {INT_MIN, -1, 0, 100, 300, 5000, INT_MAX}) EXPECT_EQ(f.func(depth, v), v) << depth << " " << v;
    }
  }
}

// The conversion tables written out with their own constants, so that a
// wrong rounding term or range length at any depth shows up.
int64_t clampTo(int64_t v, int64_t low, int64_t high) { return v < low ? low : (v > high ? high : v); }

int referenceValue(int which, int depth, int v) {
  // Widened to 64 bits so that the products in the table cannot overflow, whatever int comes in.
  const int64_t x = v;
  // The key joins both arguments: 101 is depth 10 with function 1, LimitedToFullUV. Towards full
  // range the offset is taken off before scaling; towards limited range it is added after the
  // clamp, so the clamp bounds the length of the range and not its ends.
  switch (depth * 10 + which) {
    case 80: return static_cast<int>(clampTo(((x - 16) * 255 + 109) / 219, 0, 255));
    case 81: return static_cast<int>(clampTo(((x - 16) * 255 + 112) / 224, 0, 255));
    case 82: return static_cast<int>(16 + clampTo((x * 219 + 127) / 255, 0, 219));
    case 83: return static_cast<int>(16 + clampTo((x * 224 + 127) / 255, 0, 224));
    case 100: return static_cast<int>(clampTo(((x - 64) * 1023 + 438) / 876, 0, 1023));
    case 101: return static_cast<int>(clampTo(((x - 64) * 1023 + 448) / 896, 0, 1023));
    case 102: return static_cast<int>(64 + clampTo((x * 876 + 511) / 1023, 0, 876));
    case 103: return static_cast<int>(64 + clampTo((x * 896 + 511) / 1023, 0, 896));
    case 120: return static_cast<int>(clampTo(((x - 256) * 4095 + 1752) / 3504, 0, 4095));
    case 121: return static_cast<int>(clampTo(((x - 256) * 4095 + 1792) / 3584, 0, 4095));
    case 122: return static_cast<int>(256 + clampTo((x * 3504 + 2047) / 4095, 0, 3504));
    case 123: return static_cast<int>(256 + clampTo((x * 3584 + 2047) / 4095, 0, 3584));
    default: return v;
  }
}

TEST(RangeConversion, EveryValueMatchesTheTable) {
  for (int depth : {8, 10, 12}) {
    const int fullMax = (1 << depth) - 1;
    for (int which = 0; which < 4; ++which) {
      SCOPED_TRACE(std::string(kFunctions[which].name) + " at depth " + std::to_string(depth));
      int mismatches = 0;
      // The lowest int, so the first value cannot fail the check for monotonic results.
      int previous = INT_MIN;
      // Goes one full range below zero and further above the maximum, at depth 8 from -510 to 510,
      // so both clamps are covered.
      for (int v = -2 * fullMax; v <= 2 * fullMax; ++v) {
        const int got = kFunctions[which].func(depth, v);
        // The counter goes up for each mismatch, but only the first five are reported, so a wrong
        // constant does not flood the log. The check for order below shares the counter.
        if (got != referenceValue(which, depth, v) && ++mismatches <= 5) ADD_FAILURE() << "v " << v << " gives " << got;
        if (got < previous && ++mismatches <= 5) ADD_FAILURE() << "not monotonic at v " << v;
        previous = got;
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// Limited range has fewer codes, 220 for 256 luma values at depth 8, so some inputs must share
// one. Full 4 gives (4 * 219 + 127) / 255 = 3, stored as 19, and 19 comes back as (3 * 255 + 109)
// / 219 = 3: off by one, the most allowed.
TEST(RangeConversion, FullToLimitedToFullRoundTripsWithinOne) {
  for (int depth : {8, 10, 12}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const int fullMax = (1 << depth) - 1;
    int worstY = 0, worstUV = 0;
    for (int v = 0; v <= fullMax; ++v) {
      worstY = std::max(worstY, std::abs(oxelLimitedToFullY(depth, oxelFullToLimitedY(depth, v)) - v));
      worstUV = std::max(worstUV, std::abs(oxelLimitedToFullUV(depth, oxelFullToLimitedUV(depth, v)) - v));
    }
    EXPECT_LE(worstY, 1);
    EXPECT_LE(worstUV, 1);
  }
}


// The row expansion the decoder uses for alpha gives what the function
// gives, for every 16-bit input at every depth it handles.
TEST(RangeConversion, RowExpansionMatchesTheFunction) {
  for (uint32_t depth : {8u, 10u, 12u}) {
    SCOPED_TRACE(depth);
    // Samples at depth 8 are single bytes, so 256 inputs cover them. The deeper ones sit in 16
    // bits, and values above the depth's maximum are tried too.
    const uint32_t count = depth == 8 ? 256 : 65536;
    std::vector<uint16_t> in(count), out(count);
    for (uint32_t v = 0; v < count; ++v) in[v] = static_cast<uint16_t>(v);
    if (depth == 8) {
      std::vector<uint8_t> in8(in.begin(), in.end()), out8(count);
      ASSERT_TRUE(oxel::limitedToFullPlane(in8.data(), count, out8.data(), count, count, 1, depth));
      for (uint32_t v = 0; v < count; ++v) ASSERT_EQ(out8[v], oxelLimitedToFullY(8, static_cast<int>(v))) << v;
    } else {
      // The samples are passed as bytes, so the two row pitches are count * 2, while the width
      // stays in samples.
      ASSERT_TRUE(oxel::limitedToFullPlane(reinterpret_cast<const uint8_t*>(in.data()), count * 2,
                                           reinterpret_cast<uint8_t*>(out.data()), count * 2, count, 1, depth));
      for (uint32_t v = 0; v < count; ++v)
        ASSERT_EQ(out[v], oxelLimitedToFullY(static_cast<int>(depth), static_cast<int>(v))) << v;
    }
  }
  // At depth 9 the two differ: the single-sample function hands the value back, while the row
  // version returns false and leaves it to the caller to act.
  uint8_t sample = 7;
  EXPECT_FALSE(oxel::limitedToFullPlane(&sample, 1, &sample, 1, 1, 1, 9)) << "depths the function leaves alone";
}

}  // namespace
