// The channel layout table every colour conversion reads, against the
// image model's own answers about each format.
#include <gtest/gtest.h>

#include <string>

#include "color/rgb_format.h"
#include "oxel/oxel.h"

namespace {

using oxel::kRGBFormatCount;
using oxel::RGBFormatLayout;
using oxel::rgbFormatLayout;

TEST(RGBFormatLayouts, AgreeWithTheFormatFunctions) {
  for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
    const oxelRGBFormat format = static_cast<oxelRGBFormat>(f);
    const RGBFormatLayout* layout = rgbFormatLayout(format);
    ASSERT_NE(layout, nullptr) << f;
    EXPECT_EQ(layout->channels, oxelRGBFormatChannelCount(format)) << f;
    EXPECT_EQ(layout->hasAlpha, oxelRGBFormatHasAlpha(format) != 0) << f;
    EXPECT_EQ(layout->isGray, oxelRGBFormatIsGray(format) != 0) << f;
    EXPECT_EQ(layout->is565, format == OXEL_RGB_FORMAT_RGB_565) << f;
    for (uint32_t depth : {8u, 10u, 12u, 16u}) {
      oxelRGBImage rgb = {};
      rgb.format = format;
      rgb.depth = depth;
      EXPECT_EQ(layout->pixelBytes[depth > 8 ? 1 : 0], oxelRGBImagePixelSize(&rgb))
          << f << " at depth " << depth;
    }
  }
  EXPECT_EQ(rgbFormatLayout(static_cast<oxelRGBFormat>(kRGBFormatCount)), nullptr);
  EXPECT_EQ(rgbFormatLayout(static_cast<oxelRGBFormat>(-1)), nullptr);
}

// Each channel a format has takes one slot of the pixel, and together they
// fill it: a duplicated or misplaced offset shows here before any pixel is
// converted.
TEST(RGBFormatLayouts, ChannelsFillThePixel) {
  for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
    SCOPED_TRACE(std::to_string(f));
    const RGBFormatLayout& l = oxel::kRGBFormatLayouts[f];
    if (l.is565) {
      EXPECT_EQ(l.r + l.g + l.b + l.a + l.gray, 0u);
      continue;
    }
    uint32_t slots[4] = {};
    if (l.isGray) {
      ++slots[l.gray];
    } else {
      ++slots[l.r];
      ++slots[l.g];
      ++slots[l.b];
    }
    if (l.hasAlpha) ++slots[l.a];
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(slots[k], k < l.channels ? 1u : 0u) << "slot " << k;
  }
}

}  // namespace
