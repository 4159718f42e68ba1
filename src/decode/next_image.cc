#include <string.h>

#include "codec/codec.h"
#include "color/range_rows.h"
#include "color/scale.h"
#include "core/diag.h"
#include "decode/decoder_data.h"
#include "image/image.h"
#include "parse/grid.h"

namespace oxel {
namespace {

const oxelResult kCategoryFailure[OXEL_ITEM_CATEGORY_COUNT] = {
    OXEL_RESULT_DECODE_COLOR_FAILED, OXEL_RESULT_DECODE_ALPHA_FAILED, OXEL_RESULT_DECODE_GAIN_MAP_FAILED};

oxelResult createCodec(oxelDecoder* decoder, const oxelTile* tile, oxelCodec** codec) {
  *codec = nullptr;
  const oxelCodecChoice choice = decoder->data->settings.codecChoice;
  const oxelCodecType available = oxelCodecTypeFromChoice(choice, OXEL_CODEC_FLAG_CAN_DECODE);
  if (available == OXEL_CODEC_TYPE_UNKNOWN) {
    return fail(&decoder->diag, OXEL_RESULT_NO_CODEC_AVAILABLE,
                "Tile type is %s but there is no compatible codec available to decode it", "av1C");
  }
  if (choice != OXEL_CODEC_CHOICE_AUTO && available != tile->codecType) {
    return fail(&decoder->diag, OXEL_RESULT_DECODE_COLOR_FAILED,
                "Tile type is %s but incompatible %s codec was explicitly set as decoding implementation", "av1C",
                oxelCodecName(choice, 0));
  }
  const oxelResult result = oxelCodecCreate(choice, OXEL_CODEC_FLAG_CAN_DECODE, codec);
  if (result != OXEL_RESULT_OK) return result;
  (*codec)->diag = &decoder->diag;
  (*codec)->operatingPoint = tile->operatingPoint;
  (*codec)->allLayers = tile->input->allLayers;
  return OXEL_RESULT_OK;
}

// One codec for all tiles of a still image when they can share one, so a
// grid of many tiles does not open many decoders.
bool canShareCodec(const oxelDecoder* decoder) {
  const oxelDecoderData* data = decoder->data;
  if (data->tiles.count == 1) return true;
  if (decoder->imageCount != 1) return false;
  uint32_t categoriesWithTiles = 0;
  bool singleTileCategory = false;
  for (const oxelTileInfo& info : data->tileInfos) {
    if (info.tileCount > 0) ++categoriesWithTiles;
    if (info.tileCount == 1) singleTileCategory = true;
  }
  if (singleTileCategory && categoriesWithTiles >= 2) return false;
  const oxelTile* first = oxelDecoderDataTile(data, 0);
  for (uint32_t i = 1; i < data->tiles.count; ++i) {
    const oxelTile* tile = oxelDecoderDataTile(data, i);
    if (tile->operatingPoint != first->operatingPoint || tile->input->allLayers != first->input->allLayers) {
      return false;
    }
  }
  return true;
}

oxelResult createCodecs(oxelDecoder* decoder) {
  oxelDecoderData* data = decoder->data;
  oxelDecoderDataFlush(data);
  oxelResult result;
  if (data->source == OXEL_DECODER_SOURCE_TRACKS) {
    oxelTile* color = oxelDecoderDataTile(data, 0);
    result = createCodec(decoder, color, &data->codec);
    if (result != OXEL_RESULT_OK) return result;
    color->codec = data->codec;
    if (data->tiles.count >= 2) {
      oxelTile* alpha = oxelDecoderDataTile(data, 1);
      result = createCodec(decoder, alpha, &data->codecAlpha);
      if (result != OXEL_RESULT_OK) return result;
      alpha->codec = data->codecAlpha;
    }
    return OXEL_RESULT_OK;
  }
  if (canShareCodec(decoder)) {
    result = createCodec(decoder, oxelDecoderDataTile(data, 0), &data->codec);
    if (result != OXEL_RESULT_OK) return result;
    for (uint32_t i = 0; i < data->tiles.count; ++i) oxelDecoderDataTile(data, i)->codec = data->codec;
    return OXEL_RESULT_OK;
  }
  for (uint32_t i = 0; i < data->tiles.count; ++i) {
    oxelTile* tile = oxelDecoderDataTile(data, i);
    result = createCodec(decoder, tile, &tile->codec);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

void copyAlphaRows(const uint8_t* src, uint32_t srcRowBytes, oxelImage* image) {
  const size_t rowBytes = size_t{image->width} * (image->depth > 8 ? 2 : 1);
  for (uint32_t y = 0; y < image->height; ++y)
    memcpy(image->alphaPlane + size_t{y} * image->alphaRowBytes, src + size_t{y} * srcRowBytes, rowBytes);
}

// Replaces a limited-range alpha plane that the codec owns with a full-range
// copy owned by the tile image.
oxelResult expandLimitedRangeAlpha(oxelDecoder* decoder, oxelImage* image) {
  if (image->imageOwnsAlphaPlane) {
    return fail(&decoder->diag, OXEL_RESULT_NOT_IMPLEMENTED, "oxelImageLimitedToFullAlpha failed");
  }
  const uint8_t* source = image->alphaPlane;
  const uint32_t sourceRowBytes = image->alphaRowBytes;
  image->alphaPlane = nullptr;
  image->alphaRowBytes = 0;
  const oxelResult result = oxelImageAllocatePlanes(image, OXEL_PLANES_A);
  if (result != OXEL_RESULT_OK) {
    return fail(&decoder->diag, result, "oxelImageLimitedToFullAlpha failed");
  }
  if (!limitedToFullPlane(source, sourceRowBytes, image->alphaPlane, image->alphaRowBytes, image->width,
                          image->height, image->depth)) {
    // oxelLimitedToFullY leaves other depths as they are.
    copyAlphaRows(source, sourceRowBytes, image);
  }
  return OXEL_RESULT_OK;
}

oxelResult placeSingleTile(oxelDecoder* decoder, oxelItemCategory category, oxelImage* tileImage) {
  oxelImage* image = decoder->image;
  if (category == OXEL_ITEM_CATEGORY_GAIN_MAP) {
    if (!image->gainMap || !image->gainMap->image) {
      return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A gain map tile was decoded without a gain map image");
    }
    oxelImage* gainMapImage = image->gainMap->image;
    gainMapImage->width = tileImage->width;
    gainMapImage->height = tileImage->height;
    gainMapImage->depth = tileImage->depth;
    oxelImageStealPlanes(gainMapImage, tileImage, OXEL_PLANES_YUV);
    return OXEL_RESULT_OK;
  }
  if (category == OXEL_ITEM_CATEGORY_ALPHA) {
    if (tileImage->width != image->width || tileImage->height != image->height || tileImage->depth != image->depth) {
      return fail(&decoder->diag, OXEL_RESULT_DECODE_ALPHA_FAILED,
                  "The color image item does not match the alpha image item in width, height, or bit depth");
    }
    oxelImageStealPlanes(image, tileImage, OXEL_PLANES_A);
    return OXEL_RESULT_OK;
  }
  if (tileImage->width != image->width || tileImage->height != image->height || tileImage->depth != image->depth) {
    oxelImageFreePlanes(image, OXEL_PLANES_ALL);
    image->width = tileImage->width;
    image->height = tileImage->height;
    image->depth = tileImage->depth;
  }
  oxelImageStealPlanes(image, tileImage, OXEL_PLANES_YUV);
  return OXEL_RESULT_OK;
}

bool sameTileDescription(const oxelImage* a, const oxelImage* b) {
  return a->width == b->width && a->height == b->height && a->depth == b->depth && a->yuvFormat == b->yuvFormat &&
         a->yuvRange == b->yuvRange && a->colorPrimaries == b->colorPrimaries &&
         a->transferCharacteristics == b->transferCharacteristics && a->matrixCoefficients == b->matrixCoefficients;
}

// Prepares the canvas for the first tile of a grid frame.
oxelResult prepareGridCanvas(oxelDecoder* decoder, oxelItemCategory category, const oxelImageGrid& grid,
                             const oxelImage* tileImage, oxelImage* target) {
  oxelDiagnostics* diag = &decoder->diag;
  const uint64_t w = tileImage->width;
  const uint64_t h = tileImage->height;
  if (w * grid.columns < grid.outputWidth || h * grid.rows < grid.outputHeight) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "Grid image tiles do not completely cover the image (HEIF (ISO/IEC 23008-12:2017), Section 6.6.2.3.1)");
  }
  if (w * (grid.columns - 1) >= grid.outputWidth || h * (grid.rows - 1) >= grid.outputHeight) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "Grid image tiles in the rightmost column and bottommost row do not overlap the reconstructed "
                "image grid canvas. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2, Figure 2");
  }
  if (!oxelGridDimensionsAreValid(tileImage->yuvFormat, grid.outputWidth, grid.outputHeight, tileImage->width,
                                  tileImage->height, diag)) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image tiles of %ux%u do not fit the %ux%u canvas",
                tileImage->width, tileImage->height, grid.outputWidth, grid.outputHeight);
  }
  const bool isAlpha = category == OXEL_ITEM_CATEGORY_ALPHA;
  if (isAlpha && tileImage->yuvFormat != OXEL_PIXEL_FORMAT_NONE) {
    return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "An alpha tile was decoded with colour planes");
  }
  const bool differs =
      target->width != grid.outputWidth || target->height != grid.outputHeight || target->depth != tileImage->depth;
  oxelResult result;
  if (isAlpha) {
    if (differs) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Alpha plane dimensions do not match color plane dimensions");
    }
    result = oxelImageAllocatePlanes(target, OXEL_PLANES_A);
  } else {
    bool reshaped = false;
    if (differs) {
      oxelImageFreePlanes(target, OXEL_PLANES_ALL);
      target->width = grid.outputWidth;
      target->height = grid.outputHeight;
      target->depth = tileImage->depth;
      reshaped = true;
    }
    if (target->yuvFormat != tileImage->yuvFormat) {
      oxelImageFreePlanes(target, OXEL_PLANES_YUV);
      target->yuvFormat = tileImage->yuvFormat;
      reshaped = true;
    }
    if (reshaped && !decoder->data->cicpSet) {
      target->colorPrimaries = tileImage->colorPrimaries;
      target->transferCharacteristics = tileImage->transferCharacteristics;
      target->matrixCoefficients = tileImage->matrixCoefficients;
      decoder->data->cicpSet = true;
    }
    result = oxelImageAllocatePlanes(target, OXEL_PLANES_YUV);
  }
  if (result != OXEL_RESULT_OK) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Image allocation failure");
  }
  return OXEL_RESULT_OK;
}

oxelResult placeGridTile(oxelDecoder* decoder, oxelItemCategory category, uint32_t j, oxelImage* tileImage) {
  oxelDecoderData* data = decoder->data;
  const oxelTileInfo& info = data->tileInfos[category];
  const oxelImageGrid& grid = info.grid;
  oxelImage* target = decoder->image;
  if (category == OXEL_ITEM_CATEGORY_GAIN_MAP) {
    if (!target->gainMap || !target->gainMap->image) {
      return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A gain map tile was decoded without a gain map image");
    }
    target = target->gainMap->image;
  }
  const oxelImage* firstTileImage = oxelDecoderDataTile(data, info.firstTileIndex)->image;
  if (j == 0) {
    const oxelResult result = prepareGridCanvas(decoder, category, grid, tileImage, target);
    if (result != OXEL_RESULT_OK) return result;
  } else if (!sameTileDescription(tileImage, firstTileImage)) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image contains mismatched tiles");
  }
  const uint32_t w = firstTileImage->width;
  const uint32_t h = firstTileImage->height;
  const uint32_t row = j / grid.columns;
  const uint32_t column = j % grid.columns;
  oxelCropRect dstRect = {column * w, row * h, w, h};
  if (dstRect.x + dstRect.width > grid.outputWidth) dstRect.width = grid.outputWidth - dstRect.x;
  if (dstRect.y + dstRect.height > grid.outputHeight) dstRect.height = grid.outputHeight - dstRect.y;
  const oxelCropRect srcRect = {0, 0, dstRect.width, dstRect.height};
  oxelImage dstView, srcView;
  oxelImageInitDefaults(&dstView);
  oxelImageInitDefaults(&srcView);
  if (oxelImageSetViewRect(&dstView, target, &dstRect) != OXEL_RESULT_OK ||
      oxelImageSetViewRect(&srcView, tileImage, &srcRect) != OXEL_RESULT_OK) {
    return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Grid tile %u cannot be placed on the canvas", j);
  }
  oxelImageCopySamples(&dstView, &srcView,
                       category == OXEL_ITEM_CATEGORY_ALPHA ? OXEL_PLANES_A : OXEL_PLANES_YUV);
  return OXEL_RESULT_OK;
}

// A frame decoded from layers found in the coded data succeeds, with a note
// in diag saying why the file's layer sizes were not used.
void noteLayersFromCodedData(oxelDecoder* decoder) {
  const oxelDecoderData* data = decoder->data;
  for (uint32_t i = 0; i < data->tiles.count; ++i) {
    const oxelCodecDecodeInput* input = oxelDecoderDataTile(data, i)->input;
    if (!input->layersFromCodedData) continue;
    const oxelDecodeSample* first = oxelArrayAt<oxelDecodeSample>(&input->samples, 0);
    oxelDiagnosticsPrintf(&decoder->diag,
                          "Item ID [%u] a1lx layer sizes do not match its coded layers; the layers were taken from the "
                          "coded data",
                          first->itemID);
    return;
  }
}

}  // namespace

}  // namespace oxel

using namespace oxel;

extern "C" OXEL_API oxelResult oxelDecoderNextImage(oxelDecoder* decoder) {
  oxelDiagnosticsClearError(&decoder->diag);
  oxelDecoderData* data = decoder->data;
  if (!data || data->tiles.count == 0) {
    return fail(&decoder->diag, OXEL_RESULT_NO_CONTENT, "No image to decode: parse (or reset) has not succeeded");
  }
  if (!decoder->io || !decoder->io->read) {
    return fail(&decoder->diag, OXEL_RESULT_IO_NOT_SET, "No reader is set: call oxelDecoderSetIO first");
  }
  resolveDecoderSettings(&data->settings, decoder, SettingsPoint::kFrame);
  const DecoderSettings& settings = data->settings;
  if (oxelDecoderDataFrameComplete(data)) {
    for (oxelTileInfo& info : data->tileInfos) info.decodedTileCount = 0;
  }
  const oxelTileInfo& gainMapInfo = data->tileInfos[OXEL_ITEM_CATEGORY_GAIN_MAP];
  if (data->tiles.count != gainMapInfo.firstTileIndex + gainMapInfo.tileCount) {
    return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "The tiles do not match their categories");
  }
  if (!oxelDecoderDataTile(data, 0)->codec) {
    const oxelResult result = createCodecs(decoder);
    if (result != OXEL_RESULT_OK) return result;
  }

  const uint32_t nextIndex = static_cast<uint32_t>(decoder->imageIndex + 1);
  oxelResult prepared[OXEL_ITEM_CATEGORY_COUNT];
  for (int c = 0; c < OXEL_ITEM_CATEGORY_COUNT; ++c) {
    const oxelTileInfo& info = data->tileInfos[c];
    prepared[c] = OXEL_RESULT_OK;
    for (uint32_t j = info.decodedTileCount; j < info.tileCount; ++j) {
      oxelTile* tile = oxelDecoderDataTile(data, info.firstTileIndex + j);
      if (nextIndex >= tile->input->samples.count) return OXEL_RESULT_NO_IMAGES_REMAINING;
      oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, nextIndex);
      oxelResult result = oxelDecodeSamplePrepare(decoder, sample, 0);
      if (result == OXEL_RESULT_OK) result = oxelDecodeInputCheckLayer(decoder, tile->input, nextIndex);
      if (result == OXEL_RESULT_OK) continue;
      prepared[c] = result;
      if (settings.allowIncremental && result == OXEL_RESULT_WAITING_ON_IO) break;
      return result;
    }
  }

  for (int c = 0; c < OXEL_ITEM_CATEGORY_COUNT; ++c) {
    const oxelItemCategory category = static_cast<oxelItemCategory>(c);
    oxelTileInfo& info = data->tileInfos[c];
    const bool isGrid = info.grid.rows > 0 && info.grid.columns > 0;
    for (uint32_t j = info.decodedTileCount; j < info.tileCount; ++j) {
      oxelTile* tile = oxelDecoderDataTile(data, info.firstTileIndex + j);
      const oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, nextIndex);
      if (sample->data.size < sample->size) {
        if (settings.allowIncremental) break;
        return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR,
                    "Sample %u of tile %u was not read whole", nextIndex, j);
      }
      tile->codec->maxThreads = settings.maxThreads;
      tile->codec->imageSizeLimit = settings.imageSizeLimit;
      oxelBool limitedRangeAlpha = 0;
      if (!tile->codec->getNextImage(tile->codec, sample, category == OXEL_ITEM_CATEGORY_ALPHA, &limitedRangeAlpha,
                                     tile->image)) {
        return fail(&decoder->diag, kCategoryFailure[c], "tile->codec->getNextImage() failed");
      }
      if (category == OXEL_ITEM_CATEGORY_ALPHA && limitedRangeAlpha) {
        const oxelResult result = expandLimitedRangeAlpha(decoder, tile->image);
        if (result != OXEL_RESULT_OK) return result;
      }
      if (tile->image->width != tile->width || tile->image->height != tile->height) {
        const oxelResult result = oxelImageScaleWithLimit(tile->image, tile->width, tile->height,
                                                          settings.imageSizeLimit, settings.imageDimensionLimit,
                                                          &decoder->diag);
        if (result != OXEL_RESULT_OK) {
          return fail(&decoder->diag, kCategoryFailure[c], "A decoded tile of %ux%u cannot be scaled to %ux%u",
                      tile->image->width, tile->image->height, tile->width, tile->height);
        }
      }
      ++info.decodedTileCount;
      oxelResult result;
      if (isGrid) {
        result = placeGridTile(decoder, category, j, tile->image);
      } else if (info.tileCount != 1) {
        result = fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Several tiles without a grid");
      } else {
        result = placeSingleTile(decoder, category, tile->image);
      }
      if (result != OXEL_RESULT_OK) return result;
    }
  }

  if (oxelDecoderDataFrameComplete(data)) {
    for (oxelResult result : prepared) {
      if (result != OXEL_RESULT_OK) {
        return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A frame completed with unread samples");
      }
    }
    noteLayersFromCodedData(decoder);
    decoder->imageIndex = static_cast<int32_t>(nextIndex);
    if (data->sourceSampleTable) {
      return oxelDecoderNthImageTiming(decoder, decoder->imageIndex, &decoder->imageTiming);
    }
    return OXEL_RESULT_OK;
  }
  if (!settings.allowIncremental) {
    return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A frame is incomplete without incremental decoding");
  }
  bool waiting = false;
  for (oxelResult result : prepared) {
    if (result == OXEL_RESULT_WAITING_ON_IO) {
      waiting = true;
    } else if (result != OXEL_RESULT_OK) {
      return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A sample failed to be read while waiting for others");
    }
  }
  if (waiting) return OXEL_RESULT_WAITING_ON_IO;
  return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A frame is incomplete with all its samples read");
}
