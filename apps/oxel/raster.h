#ifndef OXEL_APPS_OXEL_RASTER_H
#define OXEL_APPS_OXEL_RASTER_H

// Interleaved pictures as PNG and JPEG hold them, and the geometric
// transforms a file's clap, irot and imir ask for.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "oxel/oxel.h"

namespace oxeltool {

// Packed rows of 1 to 4 channels (gray, gray + alpha, RGB, RGBA) of 8 or 16
// bits; 16-bit samples in machine byte order.
struct Raster {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 8;
  uint32_t channels = 3;
  std::vector<uint8_t> pixels;

  size_t pixelBytes() const { return size_t{channels} * (depth > 8 ? 2 : 1); }
  size_t rowBytes() const { return pixelBytes() * width; }
  bool hasAlpha() const { return channels == 2 || channels == 4; }
};

// A picture read from PNG or JPEG, expanded to RGB or RGBA, with what the
// file said about it.
struct InputPicture {
  Raster raster;
  bool gray = false;  // the file stored gray samples
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;  // starts at the TIFF header
  std::vector<uint8_t> xmp;
  bool hasCicp = false;  // a PNG cICP chunk
  uint16_t cicp[3] = {2, 2, 2};
  bool cicpFullRange = true;
  std::vector<std::string> warnings;  // what the reader put up with
};

// Largest picture any reader accepts, in pixels: the decoder's own limit.
constexpr uint64_t kMaxPixels = 16384ull * 16384ull;

// A rectangle of a raster; the rectangle must lie inside it.
Raster cropRaster(const Raster& raster, const oxelCropRect& rect);
// Rotated anticlockwise by angle x 90 degrees.
Raster rotateRaster(const Raster& raster, uint32_t angle);
// axis 0 exchanges top and bottom, axis 1 left and right.
Raster mirrorRaster(const Raster& raster, uint32_t axis);

// The clean aperture of a width x height picture as a whole-pixel
// rectangle. An edge that falls between two pixels goes to the next pixel
// (rounded *roundedEdge is set then); a fractional size or an aperture
// outside the picture fails.
bool cleanApertureToRect(const oxelCleanApertureBox& clap, uint32_t width, uint32_t height, oxelCropRect* rect,
                         bool* roundedEdge, std::string* error);

// 1 when the machine stores the low byte of a uint16_t first.
bool hostIsLittleEndian();

}  // namespace oxeltool

#endif
