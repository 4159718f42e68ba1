// Fuzz target over the encoder: small images of every depth, layout and
// range, with or without alpha, as a single image, a grid, a short sequence
// or a layered image, under random quality, tiling and transform settings.
// Whatever the encoder accepts, the decoder must read back with the same
// description and frame count.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_checks.h"
#include "oxel/oxel.h"

namespace {

// Consumes the input byte by byte; zeros once it runs out.
struct Bytes {
  // Advances together with size, so it points at the next unread byte.
  const uint8_t* data;
  size_t size;
  uint8_t next() {
    // Testing size before the decrement keeps an empty input from wrapping it around. Each call
    // also shifts the meaning of all later bytes, so adding, removing or moving a call makes saved
    // inputs describe different images.
    if (!size) return 0;
    --size;
    return *data++;
  }
};

// The caller owns the returned image; on failure the result is null and nothing is left allocated.
oxelImage* makeImage(Bytes* in, uint32_t width, uint32_t height, uint32_t depth,
                     oxelPixelFormat format, bool alpha, oxelRange range, uint16_t matrix) {
  oxelImage* image = oxelImageCreate(width, height, depth, format);
  if (!image) return nullptr;
  image->yuvRange = range;
  image->matrixCoefficients = matrix;
  if (oxelImageAllocatePlanes(image, alpha ? OXEL_PLANES_ALL : OXEL_PLANES_YUV) != OXEL_RESULT_OK) {
    oxelImageDestroy(image);
    return nullptr;
  }
  // Masking with this keeps samples within the depth: 1023 for 10 bits, 65535 for 16.
  const uint32_t maxValue = (1u << depth) - 1;
  for (int c = 0; c < 4; ++c) {
    uint8_t* plane = oxelImagePlane(image, c);
    // A null plane uses up no input, so the same bytes spread differently over images with fewer
    // planes.
    if (!plane) continue;
    const uint32_t rowBytes = oxelImagePlaneRowBytes(image, c);
    for (uint32_t y = 0; y < oxelImagePlaneHeight(image, c); ++y) {
      for (uint32_t x = 0; x < oxelImagePlaneWidth(image, c); ++x) {
        // Two bytes are consumed at every depth, 8 bits included, which keeps the input's layout
        // independent of depth.
        const uint32_t v = ((uint32_t{in->next()} << 8) | in->next()) & maxValue;
        if (depth > 8) {
          const uint16_t s = static_cast<uint16_t>(v);
          // rowBytes counts bytes, hence x * 2; memcpy makes no demand on the plane's alignment.
          memcpy(plane + size_t{y} * rowBytes + x * 2, &s, 2);
        } else {
          plane[size_t{y} * rowBytes + x] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in = {data, size};
  const uint8_t shape = in.next();
  const uint8_t settings = in.next();
  const uint32_t width = 1 + in.next() % 48;
  const uint32_t height = 1 + in.next() % 48;
  static const uint32_t kDepths[] = {8, 10, 12, 16};
  const uint32_t depth = kDepths[shape & 3];
  // The shift is not masked, so the alpha, grid and range bits also influence the layout: shape
  // 0x25 gives depth 10, layout 9 % 5 = 4 and alpha.
  const oxelPixelFormat format = static_cast<oxelPixelFormat>((shape >> 2) % 5);
  const bool alpha = (shape & 0x20) != 0;
  const bool grid = (shape & 0x40) != 0;
  const oxelRange range = (shape & 0x80) ? OXEL_RANGE_FULL : OXEL_RANGE_LIMITED;
  const uint16_t matrix = (settings & 1) ? 0 : 6;
  // 0: one image; 1: a sequence of 2 or 3 frames; 2: 2 or 3 layers.
  const uint8_t mode = in.next();
  // A grid overrides mode. Otherwise mode 4 gives a sequence (4 % 3 = 1) of 2 + (4 / 3) % 2 = 3
  // frames, and mode 5 gives three layers.
  const uint32_t kind = grid ? 0 : mode % 3;
  const uint32_t frames = kind == 0 ? 1 : 2 + (mode / 3) % 2;

  oxelEncoder* encoder = oxelEncoderCreate();
  if (!encoder) return 0;
  encoder->speed = 9;  // keeps each run short
  // Runs from -20 to 235, so values outside 0 to 100 reach the encoder too. Sequences and layers
  // replace it before each frame.
  encoder->quality = static_cast<int32_t>(in.next()) - 20;
  encoder->qualityAlpha = (settings & 2) ? static_cast<int32_t>(in.next() % 101) : OXEL_QUALITY_DEFAULT;
  encoder->tileRowsLog2 = (settings >> 2) & 3;
  encoder->tileColsLog2 = (settings >> 4) & 3;
  encoder->autoTiling = (settings & 0x40) != 0;
  if (kind == 2) encoder->extraLayerCount = frames - 1;
  encoder->keyframeInterval = mode >> 6;

  const uint32_t cellCount = grid ? 4 : 1;
  // Null entries let the cleanup loop at the end run after a partial build.
  oxelImage* cells[4] = {};
  bool made = true;
  for (uint32_t i = 0; i < cellCount && made; ++i) {
    // Grid cells of at least 64 pixels, the last column and row smaller.
    const uint32_t w = grid ? (i % 2 ? 64 - width % 64 : 64) : width;
    // Cells 1 and 3 are the right column, 2 and 3 the bottom row. Width 20 and height 5 make the
    // column 44 wide and the row 59 tall.
    const uint32_t h = grid ? (i / 2 ? 64 - height % 64 : 64) : height;
    cells[i] = makeImage(&in, w, h, depth, format, alpha, range, matrix);
    made = cells[i] != nullptr;
  }
  if (made) {
    const uint8_t transform = in.next();
    cells[0]->transformFlags = transform & (OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR | OXEL_TRANSFORM_PASP);
    cells[0]->irot.angle = (transform >> 4) & 3;
    cells[0]->imir.axis = (transform >> 6) & 1;
    // Adding one keeps both spacings between 1 and 256, never zero.
    cells[0]->pasp = {1u + in.next(), 1u + in.next()};
    oxelRWData output = {nullptr, 0};
    oxelResult result;
    if (grid) {
      const oxelImage* pointers[4] = {cells[0], cells[1], cells[2], cells[3]};
      result = oxelEncoderAddImageGrid(encoder, 2, 2, pointers, OXEL_ADD_IMAGE_FLAG_NONE);
      oxelFuzzRequireMessage(result, &encoder->diag, "oxelEncoderAddImageGrid");
      if (result == OXEL_RESULT_OK) result = oxelEncoderFinish(encoder, &output);
    } else if (kind == 0) {
      result = oxelEncoderWrite(encoder, cells[0], &output);
      oxelFuzzRequireMessage(result, &encoder->diag, "oxelEncoderWrite");
    } else {
      result = OXEL_RESULT_OK;
      for (uint32_t f = 0; f < frames && result == OXEL_RESULT_OK; ++f) {
        encoder->quality = static_cast<int32_t>(in.next() % 101);
        result = oxelEncoderAddImage(encoder, cells[0], in.next() % 4,
                                     (in.next() & 1) ? OXEL_ADD_IMAGE_FLAG_FORCE_KEYFRAME : OXEL_ADD_IMAGE_FLAG_NONE);
        oxelFuzzRequireMessage(result, &encoder->diag, "oxelEncoderAddImage");
      }
      if (result == OXEL_RESULT_OK) result = oxelEncoderFinish(encoder, &output);
    }
    // Shared by all three paths. A failed add or write has already passed the same check, so an
    // abort naming this call means that finishing failed.
    oxelFuzzRequireMessage(result, &encoder->diag, "oxelEncoderFinish");
    // A refusal with a message is a valid outcome. Past this point the encoder has accepted the
    // image, so any mismatch traps.
    if (result == OXEL_RESULT_OK) {
      oxelDecoder* decoder = oxelDecoderCreate();
      oxelImage* decoded = oxelImageCreateEmpty();
      if (decoder && decoded) {
        decoder->strictFlags = OXEL_STRICT_DISABLED;
        decoder->allowProgressive = 1;
        if (oxelDecoderReadMemory(decoder, decoded, output.data, output.size) != OXEL_RESULT_OK) __builtin_trap();
        // With allowProgressive set, layers are counted as frames, so one comparison serves every
        // kind.
        if (decoder->imageCount != static_cast<int32_t>(frames)) __builtin_trap();
        const uint32_t expectedW = grid ? 64 + cells[1]->width : width;
        const uint32_t expectedH = grid ? 64 + cells[2]->height : height;
        // The size is compared untransformed: a quarter turn shows up in transformFlags and does
        // not swap width and height.
        if (decoded->width != expectedW || decoded->height != expectedH || decoded->depth != depth ||
            decoded->yuvFormat != format || decoded->transformFlags != cells[0]->transformFlags)
          __builtin_trap();
      }
      if (decoded) oxelImageDestroy(decoded);
      if (decoder) oxelDecoderDestroy(decoder);
    }
    oxelRWDataFree(&output);
  }
  for (oxelImage* cell : cells)
    if (cell) oxelImageDestroy(cell);
  oxelEncoderDestroy(encoder);
  return 0;
}
