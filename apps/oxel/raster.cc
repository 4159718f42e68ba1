/*
 * Crops, rotates and mirrors packed rasters, giving a new raster each time and leaving the input
 * as it was; depth and channel count carry over. Rotation and mirroring go through remap, which
 * asks a small function where each source pixel lands, while cropping copies whole row pieces.
 */
#include "raster.h"

#include <string.h>

#include "shown_crop.h"

namespace oxeltool {

namespace {

Raster emptyLike(const Raster& raster, uint32_t width, uint32_t height) {
  Raster out;
  out.width = width;
  out.height = height;
  out.depth = raster.depth;
  out.channels = raster.channels;
  out.pixels.resize(out.rowBytes() * height);
  return out;
}

// Moves every pixel to where place(x, y, &outX, &outY) says.
template <typename Place>
Raster remap(const Raster& raster, uint32_t outWidth, uint32_t outHeight, Place place) {
  Raster out = emptyLike(raster, outWidth, outHeight);
  const size_t pixel = raster.pixelBytes();
  for (uint32_t y = 0; y < raster.height; ++y) {
    const uint8_t* row = raster.pixels.data() + y * raster.rowBytes();
    for (uint32_t x = 0; x < raster.width; ++x) {
      uint32_t outX, outY;
      // place must stay within the output size and give each source pixel its own spot; a spot
      // that is never named keeps the zeros from resize.
      place(x, y, &outX, &outY);
      memcpy(out.pixels.data() + outY * out.rowBytes() + outX * pixel, row + x * pixel, pixel);
    }
  }
  return out;
}

}  // namespace

Raster cropRaster(const Raster& raster, const oxelCropRect& rect) {
  Raster out = emptyLike(raster, rect.width, rect.height);
  const size_t pixel = raster.pixelBytes();
  for (uint32_t y = 0; y < rect.height; ++y) {
    // Nothing is clipped here, so a rectangle reaching past the raster would read outside its
    // pixels.
    memcpy(out.pixels.data() + y * out.rowBytes(),
           raster.pixels.data() + (size_t{rect.y} + y) * raster.rowBytes() + rect.x * pixel, out.rowBytes());
  }
  return out;
}

Raster rotateRaster(const Raster& raster, uint32_t angle) {
  const uint32_t w = raster.width;
  const uint32_t h = raster.height;
  // Only the low two bits count, so 4 acts as 0. For a 3x2 raster and angle 1 the result is 2x3,
  // and the top right pixel (2, 0) lands at (0, 3 - 1 - 2) = (0, 0).
  switch (angle & 3) {
    case 1:  // the top row becomes the left column, read upwards
      return remap(raster, h, w, [w](uint32_t x, uint32_t y, uint32_t* ox, uint32_t* oy) {
        *ox = y;
        *oy = w - 1 - x;
      });
    case 2:
      return remap(raster, w, h, [w, h](uint32_t x, uint32_t y, uint32_t* ox, uint32_t* oy) {
        *ox = w - 1 - x;
        *oy = h - 1 - y;
      });
    case 3:
      return remap(raster, h, w, [h](uint32_t x, uint32_t y, uint32_t* ox, uint32_t* oy) {
        *ox = h - 1 - y;
        *oy = x;
      });
    default:
      return raster;
  }
}

Raster mirrorRaster(const Raster& raster, uint32_t axis) {
  const uint32_t w = raster.width;
  const uint32_t h = raster.height;
  if (axis == 0) {
    return remap(raster, w, h, [h](uint32_t x, uint32_t y, uint32_t* ox, uint32_t* oy) {
      *ox = x;
      *oy = h - 1 - y;
    });
  }
  // Any axis other than 0 ends up here.
  return remap(raster, w, h, [w](uint32_t x, uint32_t y, uint32_t* ox, uint32_t* oy) {
    *ox = w - 1 - x;
    *oy = y;
  });
}

bool cleanApertureToRect(const oxelCleanApertureBox& clap, uint32_t width, uint32_t height, oxelCropRect* rect,
                         bool* roundedEdge, std::string* error) {
  oxelDiagnostics diag;
  int rounded = 0;
  const bool found = oxelShownCrop(&clap, width, height, rect, &rounded, &diag) != 0;
  // error is written only on failure, while roundedEdge is set either way.
  if (!found) *error = diag.error;
  *roundedEdge = rounded != 0;
  return found;
}

bool hostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first;
  memcpy(&first, &one, 1);
  return first == 1;
}

}  // namespace oxeltool
