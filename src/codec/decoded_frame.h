#ifndef OXEL_CODEC_DECODED_FRAME_H
#define OXEL_CODEC_DECODED_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "oxel/oxel.h"

namespace oxel {

// Codecs copy the bitstream's colour codes into enum fields without
// checking them, so a field may hold a value its enumeration lacks; reading
// it as the enumeration would be undefined, its bytes are read instead.
template <typename Enum>
uint32_t rawEnum(const Enum& field) {
  typename std::underlying_type<Enum>::type value;
  static_assert(sizeof(value) == sizeof(field), "an enumeration is stored as its underlying type");
  memcpy(&value, &field, sizeof(value));
  return static_cast<uint32_t>(value);
}

// A decoded frame as an adapter sees it in its codec's own record, so that
// every adapter hands frames to the image record alike. Planes stay the
// codec's.
struct oxelDecodedFrame {
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  bool wideSamples;  // two bytes per sample in the codec's buffers
  oxelPixelFormat yuvFormat;  // NONE: a layout the record has no format for (alpha only)
  uint8_t* planes[3];
  ptrdiff_t rowBytes[3];  // as the codec gives them, unchecked
  bool limitedRange;
  uint32_t chromaSamplePosition;
  uint32_t colorPrimaries;
  uint32_t transferCharacteristics;
  uint32_t matrixCoefficients;
};

// Hands the frame's planes (borrowed) and colour description to image. A
// record whose shape differs loses all its planes first. False, with image
// untouched, for a frame whose layout the record cannot read.
oxelBool oxelDecodedFrameDescribeColor(const oxelDecodedFrame* frame, oxelImage* image);

// Hands the frame's first plane to image as its alpha plane; the colour
// description stays. False, with everything untouched, for an unusable
// frame or one that does not match the record's size and depth.
oxelBool oxelDecodedFrameDescribeAlpha(const oxelDecodedFrame* frame, oxelBool* isLimitedRangeAlpha,
                                       oxelImage* image);

}  // namespace oxel

#endif
