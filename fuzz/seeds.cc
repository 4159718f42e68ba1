/*
 * Builds small, valid image files by encoding synthetic pictures described in a fixed table. A
 * request by index picks a row, creates an encoder for it, draws one image or four grid cells with
 * a computed pattern, adds whatever the row's kind calls for, and encodes into the caller's
 * buffer. No state is kept between calls and nothing is random, so the pictures depend only on the
 * index. Row order defines the indices, and the names become file names in the seed writer.
 */
#include "seeds.h"

#include <stdint.h>
#include <string.h>

namespace {

// Selects the path through encodeSeed. Stills and alpha images share the plain single-write path
// and differ only in their planes.
enum class Kind { kStill, kAlpha, kPremultiplied, kGainMap, kGrid, kSequence, kLayered };

// One row of the table. Matrix and transfer are the standard CICP code points, for example
// transfer 16 for PQ and 18 for HLG; the primaries have no field because makeImage derives them
// from the matrix.
struct Seed {
  const char* name;
  Kind kind;
  oxelPixelFormat format;
  uint32_t depth;
  oxelRange range;
  uint16_t matrix;
  uint16_t transfer;
};

// Odd sizes, every layout and depth, both ranges, and the matrices with
// their own code paths (identity, YCgCo, BT.601, BT.2020, BT.709).
constexpr Seed kSeeds[] = {
    {"yuv444-8-full-identity", Kind::kStill, OXEL_PIXEL_FORMAT_YUV444, 8, OXEL_RANGE_FULL, 0, 13},
    {"yuv444-10-limited-bt709", Kind::kStill, OXEL_PIXEL_FORMAT_YUV444, 10, OXEL_RANGE_LIMITED, 1, 1},
    {"yuv444-12-full-ycgco", Kind::kStill, OXEL_PIXEL_FORMAT_YUV444, 12, OXEL_RANGE_FULL, 8, 13},
    {"yuv422-8-limited-bt601", Kind::kStill, OXEL_PIXEL_FORMAT_YUV422, 8, OXEL_RANGE_LIMITED, 6, 13},
    {"yuv422-10-full-bt2020", Kind::kStill, OXEL_PIXEL_FORMAT_YUV422, 10, OXEL_RANGE_FULL, 9, 16},
    {"yuv420-8-full-bt601", Kind::kStill, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_RANGE_FULL, 6, 13},
    {"yuv420-10-limited-bt2020-pq", Kind::kStill, OXEL_PIXEL_FORMAT_YUV420, 10, OXEL_RANGE_LIMITED, 9, 16},
    {"yuv420-12-limited-bt709-hlg", Kind::kStill, OXEL_PIXEL_FORMAT_YUV420, 12, OXEL_RANGE_LIMITED, 1, 18},
    {"yuv400-8-full", Kind::kStill, OXEL_PIXEL_FORMAT_YUV400, 8, OXEL_RANGE_FULL, 6, 13},
    {"yuv400-10-limited", Kind::kStill, OXEL_PIXEL_FORMAT_YUV400, 10, OXEL_RANGE_LIMITED, 1, 1},
    {"alpha-yuv420-8", Kind::kAlpha, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_RANGE_FULL, 6, 13},
    {"alpha-yuv444-10", Kind::kAlpha, OXEL_PIXEL_FORMAT_YUV444, 10, OXEL_RANGE_LIMITED, 1, 1},
    {"premultiplied-yuv422-8", Kind::kPremultiplied, OXEL_PIXEL_FORMAT_YUV422, 8, OXEL_RANGE_FULL, 6, 13},
    {"gain-map-yuv420-8", Kind::kGainMap, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_RANGE_FULL, 6, 13},
    {"gain-map-yuv444-10", Kind::kGainMap, OXEL_PIXEL_FORMAT_YUV444, 10, OXEL_RANGE_FULL, 9, 16},
    {"grid-yuv420-8", Kind::kGrid, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_RANGE_FULL, 6, 13},
    {"sequence-alpha-yuv420-8", Kind::kSequence, OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_RANGE_LIMITED, 1, 1},
    {"layered-yuv444-8", Kind::kLayered, OXEL_PIXEL_FORMAT_YUV444, 8, OXEL_RANGE_FULL, 6, 13},
};
// Derived from the table, so a new row needs no other change.
constexpr size_t kSeedCount = sizeof(kSeeds) / sizeof(kSeeds[0]);

// Gradients with a little pattern, so that the coded picture is not flat.
void fillPlane(oxelImage* image, int channel, uint32_t salt) {
  uint8_t* plane = oxelImagePlane(image, channel);
  // Lets makeImage try all four channels whatever the layout.
  if (!plane) return;
  const uint32_t rowBytes = oxelImagePlaneRowBytes(image, channel);
  const uint32_t width = oxelImagePlaneWidth(image, channel);
  const uint32_t height = oxelImagePlaneHeight(image, channel);
  const uint32_t maxValue = (1u << image->depth) - 1;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The pattern is computed on an 8-bit scale, stretched to the depth and wrapped into range.
      // At x = 1, y = 0, salt 0 it is 37 + 9 = 46, which stays 46 at 8 bits and becomes 46 * 1023
      // / 255 = 184 at 10. With sides of at most 64 pixels the product fits easily in 32 bits.
      const uint32_t v = ((x * 37 + y * 11 + salt * 53 + ((x ^ y) & 7) * 9) * maxValue / 255) % (maxValue + 1);
      if (image->depth > 8) {
        const uint16_t s = static_cast<uint16_t>(v);
        memcpy(plane + size_t{y} * rowBytes + x * 2, &s, 2);
      } else {
        plane[size_t{y} * rowBytes + x] = static_cast<uint8_t>(v);
      }
    }
  }
}

// Returns an image the caller must destroy, or null. Different salts give otherwise equal images
// different content.
oxelImage* makeImage(const Seed& seed, uint32_t width, uint32_t height, bool alpha, uint32_t salt) {
  oxelImage* image = oxelImageCreate(width, height, seed.depth, seed.format);
  if (!image) return nullptr;
  image->yuvRange = seed.range;
  // BT.2020 primaries go with the BT.2020 matrix; every other row gets BT.709.
  image->colorPrimaries = seed.matrix == 9 ? 9 : 1;
  image->transferCharacteristics = seed.transfer;
  image->matrixCoefficients = seed.matrix;
  if (oxelImageAllocatePlanes(image, alpha ? OXEL_PLANES_ALL : OXEL_PLANES_YUV) != OXEL_RESULT_OK) {
    oxelImageDestroy(image);
    return nullptr;
  }
  // Offsetting the salt by channel keeps the planes from being copies of each other.
  for (int c = 0; c < 4; ++c) fillPlane(image, c, salt + static_cast<uint32_t>(c));
  return image;
}

// Returns a complete gain map with its image attached, or null after releasing the partial one.
oxelGainMap* makeGainMap(uint32_t width, uint32_t height) {
  oxelGainMap* gainMap = oxelGainMapCreate();
  if (!gainMap) return nullptr;
  for (int c = 0; c < 3; ++c) {
    // The pairs are numerator and denominator. Minimum and maximum are log2 gains, so the map
    // spans a factor of 1 to 4, and the offsets are 1/64.
    gainMap->gainMapMin[c] = {0, 1};
    gainMap->gainMapMax[c] = {2, 1};
    gainMap->gainMapGamma[c] = {1, 1};
    gainMap->baseOffset[c] = {1, 64};
    gainMap->alternateOffset[c] = {1, 64};
  }
  gainMap->baseHdrHeadroom = {0, 1};
  // Two stops lies inside the 0.25 to 4 that the pixel target asks for, so its runs fall on both
  // sides of it.
  gainMap->alternateHdrHeadroom = {2, 1};
  gainMap->useBaseColorSpace = 1;
  Seed map = {"", Kind::kStill, OXEL_PIXEL_FORMAT_YUV400, 8, OXEL_RANGE_FULL, 6, 13};
  gainMap->image = makeImage(map, width, height, false, 7);
  if (!gainMap->image) {
    oxelGainMapDestroy(gainMap);
    return nullptr;
  }
  // A gain map has no colour of its own.
  gainMap->image->colorPrimaries = 2;
  // Code point 2 means unspecified. This must follow makeImage, which has already written concrete
  // values.
  gainMap->image->transferCharacteristics = 2;
  return gainMap;
}

// Borrows the encoder and destroys every image it makes, on failure as well.
oxelResult encodeSeed(const Seed& seed, oxelEncoder* encoder, oxelRWData* out) {
  encoder->speed = 9;
  encoder->quality = 60;
  // Grids are absent here because their branch asks for alpha itself.
  const bool alpha = seed.kind == Kind::kAlpha || seed.kind == Kind::kPremultiplied || seed.kind == Kind::kSequence;
  if (seed.kind == Kind::kGrid) {
    // Cells of 64 pixels, the smallest a grid allows; the last column and row
    // narrower, by an even count for the subsampled chroma.
    oxelImage* cells[4] = {};
    oxelResult result = OXEL_RESULT_OK;
    for (uint32_t i = 0; i < 4 && result == OXEL_RESULT_OK; ++i) {
      // The assembled picture is 64 + 22 = 86 by 64 + 16 = 80 pixels.
      cells[i] = makeImage(seed, i % 2 ? 22 : 64, i / 2 ? 16 : 64, true, i);
      if (!cells[i]) result = OXEL_RESULT_OUT_OF_MEMORY;
    }
    if (result == OXEL_RESULT_OK) {
      const oxelImage* pointers[4] = {cells[0], cells[1], cells[2], cells[3]};
      result = oxelEncoderAddImageGrid(encoder, 2, 2, pointers, OXEL_ADD_IMAGE_FLAG_SINGLE);
    }
    if (result == OXEL_RESULT_OK) result = oxelEncoderFinish(encoder, out);
    // Cells after a failed one are still null.
    for (oxelImage* cell : cells)
      if (cell) oxelImageDestroy(cell);
    return result;
  }
  oxelImage* image = makeImage(seed, 19, 13, alpha, 0);
  if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
  oxelResult result = OXEL_RESULT_OK;
  if (seed.kind == Kind::kPremultiplied) image->alphaPremultiplied = 1;
  if (seed.kind == Kind::kGainMap) {
    // Half of 19 by 13, rounded up.
    image->gainMap = makeGainMap(10, 7);
    if (!image->gainMap) result = OXEL_RESULT_OUT_OF_MEMORY;
  }
  if (result == OXEL_RESULT_OK && (seed.kind == Kind::kSequence || seed.kind == Kind::kLayered)) {
    // Set before the first frame is added; one extra layer matches the two passes of the loop.
    if (seed.kind == Kind::kLayered) encoder->extraLayerCount = 1;
    for (uint32_t frame = 0; frame < 2 && result == OXEL_RESULT_OK; ++frame) {
      // The first layer is coarse and the second refines it.
      if (seed.kind == Kind::kLayered) encoder->quality = frame ? 80 : 20;
      // Only the first plane is redrawn: salt 0 repeats what makeImage drew and salt 5 changes it,
      // so the second frame differs while chroma and alpha stay the same.
      fillPlane(image, 0, frame * 5);
      result = oxelEncoderAddImage(encoder, image, 1, OXEL_ADD_IMAGE_FLAG_NONE);
    }
    if (result == OXEL_RESULT_OK) result = oxelEncoderFinish(encoder, out);
  } else if (result == OXEL_RESULT_OK) {
    result = oxelEncoderWrite(encoder, image, out);
  }
  oxelImageDestroy(image);
  return result;
}

}  // namespace

size_t oxelFuzzSeedCount(void) { return kSeedCount; }

oxelResult oxelFuzzMakeSeed(size_t index, oxelRWData* out, const char** name) {
  // An index past the end returns before *name is written; later failures leave it set, and the
  // seed writer prints it.
  if (index >= kSeedCount) return OXEL_RESULT_INVALID_ARGUMENT;
  *name = kSeeds[index].name;
  oxelEncoder* encoder = oxelEncoderCreate();
  if (!encoder) return OXEL_RESULT_OUT_OF_MEMORY;
  // A fresh encoder per seed keeps one row's quality and layer count from leaking into the next.
  const oxelResult result = encodeSeed(kSeeds[index], encoder, out);
  oxelEncoderDestroy(encoder);
  return result;
}
