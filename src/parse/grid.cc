/*
 * Reads the tile layout and canvas size of a grid image, and checks sizes against the MIAF rules.
 * oxelParseImageGridPayload takes the fields in their coded order through a stream and fills *grid
 * only after every check passes, so a failure leaves it as it was. The payload does not carry the
 * tile size, so oxelGridDimensionsAreValid is a separate step for a caller that has it.
 */
#include "parse/grid.h"

#include "core/diag.h"
#include "image/image.h"
#include "stream/ro_stream.h"

namespace oxel {

oxelResult oxelParseImageGridPayload(oxelImageGrid* grid, const uint8_t* raw, size_t rawLen,
                                     uint32_t imageSizeLimit, uint32_t imageDimensionLimit,
                                     oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[grid]");

  uint8_t version;
  if (!oxelROStreamRead(&s, &version, 1)) return OXEL_RESULT_INVALID_IMAGE_GRID;
  if (version != 0) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Box[grid] has unsupported version [%u]", unsigned{version});
  }
  uint8_t flags, rowsMinusOne, columnsMinusOne;
  if (!oxelROStreamRead(&s, &flags, 1) || !oxelROStreamRead(&s, &rowsMinusOne, 1) ||
      !oxelROStreamRead(&s, &columnsMinusOne, 1)) {
    return OXEL_RESULT_INVALID_IMAGE_GRID;
  }
  uint32_t outputWidth, outputHeight;
  // Bit 0 of flags picks 32-bit output sizes over 16-bit ones, so after the 4 fixed bytes the
  // whole payload is 12 or 8 bytes long.
  if (flags & 1) {
    if (!oxelROStreamReadU32(&s, &outputWidth) || !oxelROStreamReadU32(&s, &outputHeight)) {
      return OXEL_RESULT_INVALID_IMAGE_GRID;
    }
  } else {
    uint16_t width16, height16;
    if (!oxelROStreamReadU16(&s, &width16) || !oxelROStreamReadU16(&s, &height16)) {
      return OXEL_RESULT_INVALID_IMAGE_GRID;
    }
    outputWidth = width16;
    outputHeight = height16;
  }
  if (outputWidth == 0 || outputHeight == 0) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid box contains illegal dimensions: [%u x %u]", outputWidth,
                outputHeight);
  }
  if (oxelDimensionsTooLarge(outputWidth, outputHeight, imageSizeLimit, imageDimensionLimit)) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid box dimensions are too large: [%u x %u]", outputWidth,
                outputHeight);
  }
  if (oxelROStreamHasBytesLeft(&s, 1)) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Box[grid] has trailing bytes after its output size [%zu]",
                oxelROStreamRemainingBytes(&s));
  }

  // Counts are stored minus one: 0 means one row and 255 means 256, so a parsed grid never has
  // rows 0.
  grid->rows = uint32_t{rowsMinusOne} + 1;
  grid->columns = uint32_t{columnsMinusOne} + 1;
  grid->outputWidth = outputWidth;
  grid->outputHeight = outputHeight;
  return OXEL_RESULT_OK;
}

bool oxelGridDimensionsAreValid(oxelPixelFormat yuvFormat, uint32_t imageW, uint32_t imageH, uint32_t tileW,
                                uint32_t tileH, oxelDiagnostics* diag) {
  if (tileW < OXEL_MIN_GRID_TILE_SIZE || tileH < OXEL_MIN_GRID_TILE_SIZE) {
    oxelDiagnosticsPrintf(diag,
                          "Grid image tile width (%u) or height (%u) cannot be smaller than 64. See MIAF "
                          "(ISO/IEC 23000-22:2019), Section 7.3.11.4.2",
                          tileW, tileH);
    return false;
  }
  // 4:2:2 halves chroma across only and 4:2:0 both ways; other formats skip the parity test.
  const bool subsampledX = yuvFormat == OXEL_PIXEL_FORMAT_YUV422 || yuvFormat == OXEL_PIXEL_FORMAT_YUV420;
  const bool subsampledY = yuvFormat == OXEL_PIXEL_FORMAT_YUV420;
  // The OR is odd when either size is: 1000 | 65 has its low bit set, so 4:2:0 with that tile
  // width fails. 4:2:2 still accepts odd heights.
  if ((subsampledX && ((imageW | tileW) & 1)) || (subsampledY && ((imageH | tileH) & 1))) {
    oxelDiagnosticsPrintf(diag,
                          "Grid image width (%u) or height (%u) or tile width (%u) or height (%u) shall be even "
                          "if chroma is subsampled in that dimension. See MIAF (ISO/IEC 23000-22:2019), Section "
                          "7.3.11.4.2",
                          imageW, imageH, tileW, tileH);
    return false;
  }
  return true;
}

}  // namespace oxel
