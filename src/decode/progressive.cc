// How much of a frame that is still arriving holds final pixels, for a
// caller that shows it row by row while incremental decoding goes on.
#include <math.h>
#include <stdint.h>

#include "decode/decoder_data.h"

namespace oxel {
namespace {

// Rows of the category's picture that hold final pixels.
uint32_t categoryRows(const oxelDecoderData* data, oxelItemCategory category, uint32_t height) {
  const oxelTileInfo& info = data->tileInfos[category];
  if (info.decodedTileCount == info.tileCount) return height;
  if (info.decodedTileCount == 0) return 0;
  if (info.grid.rows == 0 || info.grid.columns == 0) return height;
  const uint64_t rows =
      uint64_t{info.decodedTileCount / info.grid.columns} * oxelDecoderDataTile(data, info.firstTileIndex)->height;
  return rows < height ? static_cast<uint32_t>(rows) : height;
}

// Rows of image final in every category; the gain map's rows, when they
// count, are scaled to the image's height.
uint32_t decodedRowCount(const oxelDecoderData* data, const oxelImage* image, bool countGainMap) {
  uint32_t rows = image->height;
  const uint32_t colorRows = categoryRows(data, OXEL_ITEM_CATEGORY_COLOR, image->height);
  const uint32_t alphaRows = categoryRows(data, OXEL_ITEM_CATEGORY_ALPHA, image->height);
  if (colorRows < rows) rows = colorRows;
  if (alphaRows < rows) rows = alphaRows;
  const oxelGainMap* gainMap = image->gainMap;
  if (gainMap && gainMap->image && countGainMap && gainMap->image->height != 0 && image->height != 0) {
    const uint32_t gainMapHeight = gainMap->image->height;
    const uint32_t gainMapRows = categoryRows(data, OXEL_ITEM_CATEGORY_GAIN_MAP, gainMapHeight);
    uint32_t allowed = gainMapRows;
    if (gainMapHeight != image->height) {
      const float scaled = static_cast<float>(gainMapRows) / static_cast<float>(gainMapHeight) *
                           static_cast<float>(image->height);
      allowed = scaled > 0.0f ? (scaled < 4294967295.0f ? static_cast<uint32_t>(scaled) : UINT32_MAX) : 0;
      if (round(static_cast<double>(allowed) / image->height * gainMapHeight) > gainMapRows) allowed = 0;
    }
    if (allowed < rows) rows = allowed;
  }
  return rows;
}

}  // namespace
}  // namespace oxel

extern "C" OXEL_API uint32_t oxelDecoderDecodedRowCount(const oxelDecoder* decoder) {
  // Before a successful parse there is nothing to count.
  if (!decoder->data || !decoder->image) return 0;
  // A query leaves the decoder as it is, so it reads the caller's content
  // setting itself rather than a copy made by the last reset.
  const bool countGainMap = (decoder->imageContentToDecode & OXEL_IMAGE_CONTENT_GAIN_MAP) != 0;
  return oxel::decodedRowCount(decoder->data, decoder->image, countGainMap);
}
