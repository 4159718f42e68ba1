#ifndef OXEL_COLOR_REFORMAT_H
#define OXEL_COLOR_REFORMAT_H

#include <stdint.h>
#include <string.h>

#include "color/constant_luminance.h"
#include "color/rgb_format.h"
#include "oxel/oxel.h"

namespace oxel {

// How YUV samples map to RGB, chosen by the image's matrixCoefficients.
enum oxelReformatMode {
  OXEL_REFORMAT_MODE_YUV_COEFFICIENTS = 0,
  OXEL_REFORMAT_MODE_IDENTITY = 1,  // code 0: GBR
  OXEL_REFORMAT_MODE_YCGCO = 2,     // code 8
  OXEL_REFORMAT_MODE_YCGCO_RE = 3,  // code 16
  OXEL_REFORMAT_MODE_YCGCO_RO = 4,  // code 17
  // Codes 10 and 13; only the generic paths convert it.
  OXEL_REFORMAT_MODE_CONSTANT_LUMINANCE = 5
};

// What a conversion does to colour so that it matches the destination's
// alpha premultiplication.
enum oxelAlphaMultiplyMode {
  OXEL_ALPHA_MULTIPLY_MODE_NO_OP = 0,
  OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY = 1,
  OXEL_ALPHA_MULTIPLY_MODE_UNMULTIPLY = 2
};

// Everything one conversion between an image and an RGB buffer needs to
// know about both sides; read-only once prepared, so slices share it.
struct oxelReformatState {
  const RGBFormatLayout* rgbLayout;
  uint32_t rgbChannelBytes;  // 1 for RGB depth 8, else 2
  uint32_t rgbPixelBytes;
  // Byte offsets inside a pixel, from rgbLayout.
  uint32_t rgbOffsetBytesR;
  uint32_t rgbOffsetBytesG;
  uint32_t rgbOffsetBytesB;
  uint32_t rgbOffsetBytesA;
  uint32_t rgbOffsetBytesGray;
  int rgbMaxChannel;
  float rgbMaxChannelF;

  // Luma coefficients; 0 unless mode is OXEL_REFORMAT_MODE_YUV_COEFFICIENTS
  // or OXEL_REFORMAT_MODE_CONSTANT_LUMINANCE.
  float kr;
  float kg;
  float kb;
  // Set in constant-luminance mode only.
  ConstantLuminance constantLuminance;

  uint32_t yuvChannelBytes;  // 1 for image depth 8, else 2
  uint32_t yuvDepth;
  oxelRange yuvRange;
  int yuvMaxChannel;

  // A sample s normalises to (s - bias) / range: luma to 0 ... 1, chroma to
  // -0.5 ... 0.5.
  float biasY;
  float biasUV;
  float rangeY;
  float rangeUV;

  oxelPixelFormatInfo formatInfo;
  oxelReformatMode mode;
};

// Checks that the image and the RGB description form a supported pair and
// fills *state. False (state untouched) for any unsupported depth, format,
// range or matrix combination; callers report OXEL_RESULT_REFORMAT_FAILED.
bool oxelPrepareReformat(const oxelImage* image, const oxelRGBImage* rgb, oxelReformatState* state);

// Fills only the RGB half of *state (channel bytes, pixel bytes, offsets,
// maximum values) for a buffer of any supported format and depth; false
// for an unsupported one.
bool oxelPrepareRGBLayout(const oxelRGBImage* rgb, oxelReformatState* state);

// The chroma row that bilinear upsampling blends into luma row i (of height
// rows) besides its own, i >> shiftY: the one above for even rows, below for
// odd ones, the row itself at the edges and without vertical subsampling.
inline uint32_t bilinearVerticalNeighbour(uint32_t i, uint32_t height, uint32_t shiftY) {
  const uint32_t cy = i >> shiftY;
  if (i == 0 || shiftY == 0) return cy;
  if (i & 1) return i == height - 1 ? cy : cy + 1;
  return cy - 1;
}

// How oxelImageYUVToRGB splits an image into row slices: threads slices of
// sliceRows rows, the last one taking the remainder. threads is 1 (and
// sliceRows the height) when the work stays on the calling thread.
struct YUVToRGBSlicing {
  uint32_t threads;
  uint32_t sliceRows;
};
YUVToRGBSlicing oxelPlanYUVToRGBSlices(const oxelImage* image, const oxelRGBImage* rgb);

// Where the rows of a slice view lie in the picture: bilinear upsampling of
// subsampled chroma blends the chroma row above the slice's first row and
// below its last, clamped at the picture's edges, not the slice's. The
// default, pictureHeight 0, makes the view the whole picture.
struct SliceRows {
  uint32_t first;
  uint32_t pictureHeight;
};

// The chroma row bilinear upsampling blends into luma row i of a view
// (besides its own, i >> shiftY), counted from the view's first chroma row:
// -1 for the row above the view, the view's chroma height for the one below.
// A view of a subsampled picture starts on an even row.
inline int32_t bilinearNeighbourInView(uint32_t i, uint32_t viewHeight, SliceRows rows,
                                       uint32_t shiftY) {
  if (rows.pictureHeight == 0) rows = {0, viewHeight};
  const uint32_t neighbour = bilinearVerticalNeighbour(rows.first + i, rows.pictureHeight, shiftY);
  return static_cast<int32_t>(neighbour) - static_cast<int32_t>(rows.first >> shiftY);
}

// The portable conversion of image (a whole image or a slice view) into rgb
// (narrowed to the same rows): colour channels only, the alpha channel is
// written separately. Applies alphaMode to the colour using the image's
// alpha plane. OXEL_RESULT_OUT_OF_MEMORY when the lookup tables cannot be
// allocated. Specialised paths must produce exactly its output.
oxelResult oxelYUVToRGBGeneric(const oxelImage* image, oxelRGBImage* rgb,
                               const oxelReformatState* state, oxelAlphaMultiplyMode alphaMode,
                               SliceRows rows = {});

// Entry i (a sample, 0 ... 65535) of a unorm lookup table: the sample
// normalised by its bias and range. Every path uses this one expression, so
// that the specialised paths, which compute it in vector registers instead
// of reading a table, get exactly the generic path's values. The sample goes
// through int32_t because that conversion to float vectorises.
inline float unormTableEntry(int32_t i, float bias, float range) {
  return (static_cast<float>(i) - bias) / range;
}

// Samples and pixels go through memcpy: neither planes nor caller buffers
// need be aligned for uint16_t.
template <typename Sample>
inline uint32_t loadSample(const uint8_t* p) {
  Sample v;
  memcpy(&v, p, sizeof(v));
  return v;
}

template <typename Sample>
inline void storeSample(uint8_t* p, uint32_t value) {
  const Sample v = static_cast<Sample>(value);
  memcpy(p, &v, sizeof(v));
}

// Three 8-bit channel values as one RGB 565 pixel.
inline uint32_t packRGB565(uint32_t r, uint32_t g, uint32_t b) {
  return ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3);
}

// Whether a YUV to RGB conversion takes the nearest chroma sample for each
// pixel; otherwise subsampled chroma blends four (bilinear).
inline bool nearestChroma(const oxelImage* image, const oxelRGBImage* rgb) {
  return image->yuvFormat == OXEL_PIXEL_FORMAT_YUV444 ||
         rgb->chromaUpsampling == OXEL_CHROMA_UPSAMPLING_FAST ||
         rgb->chromaUpsampling == OXEL_CHROMA_UPSAMPLING_NEAREST;
}

// Floor division by two, the arithmetic shift the reversible YCgCo
// transforms are defined with, without relying on how >> treats negatives.
inline int halfFloor(int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

}  // namespace oxel

#endif
