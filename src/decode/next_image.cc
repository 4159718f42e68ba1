#include <pthread.h>
#include <string.h>

#include "codec/codec.h"
#include "color/range_rows.h"
#include "color/scale.h"
#include "core/diag.h"
#include "core/owners.h"
#include "core/parallel.h"
#include "decode/decoder_data.h"
#include "image/image.h"
#include "parse/frame_header.h"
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

// A still has one frame: once it is out, no further sample is fed unless
// decoding starts over.
bool isStill(const oxelDecoder* decoder) {
  return decoder->data->source != OXEL_DECODER_SOURCE_TRACKS && decoder->imageCount == 1;
}

// The tiles of a still's grid share a pool when they all ask the same of
// their codec; other tiles get a codec each, which keeps their state from
// layer to layer or frame to frame.
bool canPool(const oxelDecoder* decoder, const oxelTileInfo& info) {
  if (!isStill(decoder) || info.tileCount < 2 || info.grid.rows == 0 || info.grid.columns == 0) return false;
  const oxelTile* first = oxelDecoderDataTile(decoder->data, info.firstTileIndex);
  for (uint32_t j = 1; j < info.tileCount; ++j) {
    const oxelTile* tile = oxelDecoderDataTile(decoder->data, info.firstTileIndex + j);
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
  } else if (data->tiles.count == 1) {
    oxelTile* tile = oxelDecoderDataTile(data, 0);
    result = createCodec(decoder, tile, &data->codec);
    if (result != OXEL_RESULT_OK) return result;
    tile->codec = data->codec;
  } else {
    for (oxelTileInfo& info : data->tileInfos) {
      info.pooled = canPool(decoder, info);
      if (info.pooled) continue;
      for (uint32_t j = 0; j < info.tileCount; ++j) {
        oxelTile* tile = oxelDecoderDataTile(data, info.firstTileIndex + j);
        result = createCodec(decoder, tile, &tile->codec);
        if (result != OXEL_RESULT_OK) return result;
      }
    }
  }
  data->codecsCreated = true;
  return OXEL_RESULT_OK;
}

// Measured with libaom on a 4K still with alpha: threads cost a codec that
// cannot drop its context more in start-up than they gain on a picture of
// one plane, so the categories after such a colour codec get this fraction.
constexpr int32_t kHeldContextThreadDivisor = 4;

// The threads the codecs of a category may use together, at least one.
int32_t categoryThreads(const oxelDecoderData* data, oxelItemCategory category) {
  int32_t threads = data->settings.maxThreads < 1 ? 1 : data->settings.maxThreads;
  if (category != OXEL_ITEM_CATEGORY_COLOR && data->colorCodecCannotRelease) threads /= kHeldContextThreadDivisor;
  return threads < 1 ? 1 : threads;
}

// Makes the pool of a category, one codec per tile decoded at once.
oxelResult ensurePool(oxelDecoder* decoder, oxelItemCategory category) {
  oxelTileInfo& info = decoder->data->tileInfos[category];
  if (info.pool) return OXEL_RESULT_OK;
  uint32_t size = static_cast<uint32_t>(categoryThreads(decoder->data, category));
  if (size > info.tileCount) size = info.tileCount;
  if (size > kMaxParallelThreads) size = kMaxParallelThreads;
  auto** pool = static_cast<oxelCodec**>(oxelAlloc(sizeof(oxelCodec*) * size));
  if (!pool) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a pool of %u codecs", size);
  memset(pool, 0, sizeof(oxelCodec*) * size);
  info.pool = pool;
  info.poolSize = size;
  const oxelTile* first = oxelDecoderDataTile(decoder->data, info.firstTileIndex);
  for (uint32_t i = 0; i < size; ++i) {
    const oxelResult result = createCodec(decoder, first, &pool[i]);
    if (result != OXEL_RESULT_OK) {
      oxelTileInfoDropPool(&info);
      return result;
    }
  }
  return OXEL_RESULT_OK;
}

// Makes the planes of image that point into a codec copies the image owns,
// so that the codec can go.
oxelResult ownBorrowedPlanes(oxelImage* image, oxelPlanesFlags planes, oxelDiagnostics* diag) {
  oxelPlanesFlags borrowed = 0;
  if ((planes & OXEL_PLANES_YUV) && image->yuvPlanes[OXEL_CHANNEL_Y] && !image->imageOwnsYUVPlanes) {
    borrowed |= OXEL_PLANES_YUV;
  }
  if ((planes & OXEL_PLANES_A) && image->alphaPlane && !image->imageOwnsAlphaPlane) borrowed |= OXEL_PLANES_A;
  if (!borrowed) return OXEL_RESULT_OK;
  // A shallow copy, read for its planes only.
  const oxelImage source = *image;
  if (borrowed & OXEL_PLANES_YUV) {
    for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
      image->yuvPlanes[c] = nullptr;
      image->yuvRowBytes[c] = 0;
    }
  }
  if (borrowed & OXEL_PLANES_A) {
    image->alphaPlane = nullptr;
    image->alphaRowBytes = 0;
  }
  if (oxelImageAllocatePlanes(image, borrowed) != OXEL_RESULT_OK) {
    oxelImageFreePlanes(image, borrowed);
    if (borrowed & OXEL_PLANES_YUV) {
      memcpy(image->yuvPlanes, source.yuvPlanes, sizeof(image->yuvPlanes));
      memcpy(image->yuvRowBytes, source.yuvRowBytes, sizeof(image->yuvRowBytes));
      image->imageOwnsYUVPlanes = 0;
    }
    if (borrowed & OXEL_PLANES_A) {
      image->alphaPlane = source.alphaPlane;
      image->alphaRowBytes = source.alphaRowBytes;
      image->imageOwnsAlphaPlane = 0;
    }
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a copy of the decoded planes");
  }
  oxelImageCopySamples(image, &source, borrowed);
  return OXEL_RESULT_OK;
}

// The picture a category's tiles are placed on.
oxelImage* categoryTarget(const oxelDecoder* decoder, oxelItemCategory category) {
  if (category != OXEL_ITEM_CATEGORY_GAIN_MAP) return decoder->image;
  return decoder->image->gainMap ? decoder->image->gainMap->image : nullptr;
}

const oxelPlanesFlags kCategoryPlanes[OXEL_ITEM_CATEGORY_COUNT] = {OXEL_PLANES_YUV, OXEL_PLANES_A, OXEL_PLANES_YUV};

// Once a still's category is whole, what decoded it goes: a pool entirely
// (the canvas holds copies of its planes), a codec's context where the codec
// can let it go and keep its planes, and otherwise the codec itself, once
// the planes that point into it are copies. A later decode of the tiles
// makes new codecs.
oxelResult releaseCategoryCodecs(oxelDecoder* decoder, oxelItemCategory category) {
  oxelDecoderData* data = decoder->data;
  if (!isStill(decoder)) return OXEL_RESULT_OK;
  oxelTileInfo& info = data->tileInfos[category];
  if (info.pooled) {
    oxelTileInfoDropPool(&info);
    for (uint32_t j = 0; j < info.tileCount; ++j) {
      oxelImageFreePlanes(oxelDecoderDataTile(data, info.firstTileIndex + j)->image, OXEL_PLANES_ALL);
    }
    return OXEL_RESULT_OK;
  }
  for (uint32_t j = 0; j < info.tileCount; ++j) {
    oxelTile* tile = oxelDecoderDataTile(data, info.firstTileIndex + j);
    oxelCodec* codec = tile->codec;
    if (!codec || (codec->releaseContext && codec->releaseContext(codec))) continue;
    if (category == OXEL_ITEM_CATEGORY_COLOR) data->colorCodecCannotRelease = true;
    if (info.tileCount == 1) {
      oxelImage* target = categoryTarget(decoder, category);
      if (target) {
        const oxelResult result = ownBorrowedPlanes(target, kCategoryPlanes[category], &decoder->diag);
        if (result != OXEL_RESULT_OK) return result;
      }
    }
    oxelImageFreePlanes(tile->image, OXEL_PLANES_ALL);
    if (codec == data->codec) data->codec = nullptr;
    oxelCodecDestroy(codec);
    tile->codec = nullptr;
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
oxelResult expandLimitedRangeAlpha(oxelImage* image, oxelDiagnostics* diag) {
  if (image->imageOwnsAlphaPlane) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "oxelImageLimitedToFullAlpha failed");
  }
  const uint8_t* source = image->alphaPlane;
  const uint32_t sourceRowBytes = image->alphaRowBytes;
  image->alphaPlane = nullptr;
  image->alphaRowBytes = 0;
  const oxelResult result = oxelImageAllocatePlanes(image, OXEL_PLANES_A);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "oxelImageLimitedToFullAlpha failed");
  }
  if (!limitedToFullPlane(source, sourceRowBytes, image->alphaPlane, image->alphaRowBytes, image->width,
                          image->height, image->depth)) {
    // oxelLimitedToFullY leaves other depths as they are.
    copyAlphaRows(source, sourceRowBytes, image);
  }
  return OXEL_RESULT_OK;
}

oxelResult placeSingleTile(oxelDecoder* decoder, oxelItemCategory category, oxelImage* tileImage,
                           oxelDiagnostics* diag) {
  oxelImage* image = decoder->image;
  if (category == OXEL_ITEM_CATEGORY_GAIN_MAP) {
    if (!image->gainMap || !image->gainMap->image) {
      return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "A gain map tile was decoded without a gain map image");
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
      return fail(diag, OXEL_RESULT_DECODE_ALPHA_FAILED,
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
                             const oxelImage* tileImage, oxelImage* target, oxelDiagnostics* diag) {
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

// Tiles cover disjoint parts of the canvas, so tiles after the first may be
// placed at the same time once the first has prepared it.
oxelResult placeGridTile(oxelDecoder* decoder, oxelItemCategory category, uint32_t j, oxelImage* tileImage,
                         oxelDiagnostics* diag) {
  oxelDecoderData* data = decoder->data;
  const oxelTileInfo& info = data->tileInfos[category];
  const oxelImageGrid& grid = info.grid;
  oxelImage* target = decoder->image;
  if (category == OXEL_ITEM_CATEGORY_GAIN_MAP) {
    if (!target->gainMap || !target->gainMap->image) {
      return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "A gain map tile was decoded without a gain map image");
    }
    target = target->gainMap->image;
  }
  const oxelImage* firstTileImage = oxelDecoderDataTile(data, info.firstTileIndex)->image;
  if (j == 0) {
    const oxelResult result = prepareGridCanvas(decoder, category, grid, tileImage, target, diag);
    if (result != OXEL_RESULT_OK) return result;
  } else if (!sameTileDescription(tileImage, firstTileImage)) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image contains mismatched tiles");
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
    return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Grid tile %u cannot be placed on the canvas", j);
  }
  oxelImageCopySamples(&dstView, &srcView,
                       category == OXEL_ITEM_CATEGORY_ALPHA ? OXEL_PLANES_A : OXEL_PLANES_YUV);
  return OXEL_RESULT_OK;
}

// What decoding a run of one category's tiles shares.
struct TileRun {
  oxelDecoder* decoder;
  oxelItemCategory category;
  uint32_t nextIndex;  // the frame's sample index
  uint32_t first;      // the first tile of the run, by its place in the category
  int32_t codecThreads;
};

// The codec of tile j, by the worker that decodes it.
oxelCodec* tileCodec(const TileRun& run, uint32_t worker, uint32_t j) {
  const oxelTileInfo& info = run.decoder->data->tileInfos[run.category];
  if (info.pooled) return info.pool[worker];
  return oxelDecoderDataTile(run.decoder->data, info.firstTileIndex + j)->codec;
}

// The threads a codec opening on sample gets: its share, bounded by the
// tiles of the input's first frame (measured with dav1d and libaom alike:
// on a frame of one tile, 8 threads decode slower than 1). A codec keeps
// the count it opened with, so a sequence is bounded by its first frame.
int32_t boundedCodecThreads(int32_t share, oxelCodecDecodeInput* input, const oxelDecodeSample* sample) {
  if (!input->codedTileCountRead) {
    oxelTileLayout layout;
    const oxelROData bytes = {sample->data.data, sample->data.size};
    input->codedTileCount = oxelFirstFrameTileLayout(&bytes, &layout) ? layout.columns * layout.rows : 0;
    input->codedTileCountRead = true;
  }
  const uint32_t tiles = input->codedTileCount;
  if (tiles != 0 && share > 0 && static_cast<uint32_t>(share) > tiles) return static_cast<int32_t>(tiles);
  return share;
}

// Decodes tile j of the run's category into its image, at the size the
// tile must have. Writes only to diag, the tile's image, its input's tile
// count and the codec.
oxelResult decodeTile(const TileRun& run, oxelCodec* codec, uint32_t j, oxelDiagnostics* diag) {
  const oxelDecoderData* data = run.decoder->data;
  const DecoderSettings& settings = data->settings;
  const oxelTileInfo& info = data->tileInfos[run.category];
  oxelTile* tile = oxelDecoderDataTile(data, info.firstTileIndex + j);
  const oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, run.nextIndex);
  codec->maxThreads = boundedCodecThreads(run.codecThreads, tile->input, sample);
  codec->imageSizeLimit = settings.imageSizeLimit;
  codec->diag = diag;
  const bool isAlpha = run.category == OXEL_ITEM_CATEGORY_ALPHA;
  oxelBool limitedRangeAlpha = 0;
  if (!codec->getNextImage(codec, sample, isAlpha, &limitedRangeAlpha, tile->image)) {
    return fail(diag, kCategoryFailure[run.category], "tile->codec->getNextImage() failed");
  }
  if (isAlpha && limitedRangeAlpha) {
    const oxelResult result = expandLimitedRangeAlpha(tile->image, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (tile->image->width != tile->width || tile->image->height != tile->height) {
    const oxelResult result = oxelImageScaleWithLimit(tile->image, tile->width, tile->height, settings.imageSizeLimit,
                                                      settings.imageDimensionLimit, diag);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, kCategoryFailure[run.category], "A decoded tile of %ux%u cannot be scaled to %ux%u",
                  tile->image->width, tile->image->height, tile->width, tile->height);
    }
  }
  return OXEL_RESULT_OK;
}

oxelResult placeTile(const TileRun& run, uint32_t j, oxelDiagnostics* diag) {
  const oxelTileInfo& info = run.decoder->data->tileInfos[run.category];
  oxelImage* tileImage = oxelDecoderDataTile(run.decoder->data, info.firstTileIndex + j)->image;
  if (info.grid.rows > 0 && info.grid.columns > 0) return placeGridTile(run.decoder, run.category, j, tileImage, diag);
  if (info.tileCount != 1) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Several tiles without a grid");
  return placeSingleTile(run.decoder, run.category, tileImage, diag);
}

// What a worker found for one tile; the calling thread reads them in tile
// order, so that the first failing tile is the one reported.
struct TileOutcome {
  oxelResult result;
  bool done;
  bool decoded;  // counts as decoded even when placing it failed
  oxelDiagnostics diag;
};

enum class CanvasState { kPending, kReady, kFailed };

struct ParallelTileRun {
  TileRun run;
  TileOutcome* outcomes;  // one per tile of the run
  // Set by the tile that prepares the canvas, awaited by those to be
  // placed on it.
  pthread_mutex_t mutex;
  pthread_cond_t canvasChanged;
  CanvasState canvas;
};

void setCanvasState(ParallelTileRun* p, CanvasState state) {
  pthread_mutex_lock(&p->mutex);
  p->canvas = state;
  pthread_cond_broadcast(&p->canvasChanged);
  pthread_mutex_unlock(&p->mutex);
}

bool waitForCanvas(ParallelTileRun* p) {
  pthread_mutex_lock(&p->mutex);
  while (p->canvas == CanvasState::kPending) pthread_cond_wait(&p->canvasChanged, &p->mutex);
  const bool ready = p->canvas == CanvasState::kReady;
  pthread_mutex_unlock(&p->mutex);
  return ready;
}

// Tile 0 of a grid prepares the canvas: it is handed out first, so the
// others never wait for a tile that no worker holds.
bool decodeTileTask(void* context, uint32_t worker, uint32_t index) {
  auto* p = static_cast<ParallelTileRun*>(context);
  const uint32_t j = p->run.first + index;
  TileOutcome& outcome = p->outcomes[index];
  const bool preparesCanvas = j == 0;
  outcome.result = decodeTile(p->run, tileCodec(p->run, worker, j), j, &outcome.diag);
  if (outcome.result == OXEL_RESULT_OK) {
    outcome.decoded = true;
    if (preparesCanvas || waitForCanvas(p)) {
      outcome.result = placeTile(p->run, j, &outcome.diag);
    } else {
      // An earlier tile failed and is the one reported.
      outcome.result = OXEL_RESULT_UNKNOWN_ERROR;
    }
  }
  if (preparesCanvas) setCanvasState(p, outcome.result == OXEL_RESULT_OK ? CanvasState::kReady : CanvasState::kFailed);
  outcome.done = true;
  return outcome.result == OXEL_RESULT_OK;
}

// Decodes tiles first .. end-1 of a category on threads workers and places
// them, then counts them as the serial loop would have.
oxelResult decodeTilesInParallel(const TileRun& run, uint32_t end, uint32_t threads) {
  oxelDecoder* decoder = run.decoder;
  const uint32_t count = end - run.first;
  BlockOwner<TileOutcome> outcomes(static_cast<TileOutcome*>(oxelAlloc(sizeof(TileOutcome) * count)));
  if (!outcomes.get()) {
    return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the results of %u tiles", count);
  }
  memset(outcomes.get(), 0, sizeof(TileOutcome) * count);
  ParallelTileRun p;
  p.run = run;
  p.outcomes = outcomes.get();
  pthread_mutex_init(&p.mutex, nullptr);
  pthread_cond_init(&p.canvasChanged, nullptr);
  p.canvas = run.first == 0 ? CanvasState::kPending : CanvasState::kReady;
  runParallel(count, threads, decodeTileTask, &p);
  pthread_cond_destroy(&p.canvasChanged);
  pthread_mutex_destroy(&p.mutex);

  // The codecs wrote into the outcomes, which go now.
  oxelTileInfo& info = decoder->data->tileInfos[run.category];
  for (uint32_t i = 0; i < info.poolSize; ++i) info.pool[i]->diag = &decoder->diag;
  if (!info.pooled) {
    for (uint32_t j = run.first; j < end; ++j) tileCodec(run, 0, j)->diag = &decoder->diag;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const TileOutcome& outcome = outcomes.get()[i];
    if (!outcome.done) {
      return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Grid tile %u was not decoded", run.first + i);
    }
    if (outcome.decoded) ++info.decodedTileCount;
    if (outcome.result != OXEL_RESULT_OK) {
      if (outcome.diag.error[0] != '\0') oxelDiagnosticsPrintf(&decoder->diag, "%s", outcome.diag.error);
      return outcome.result;
    }
  }
  return OXEL_RESULT_OK;
}

// Decodes and places the tiles of a category from its first undecoded one
// up to end, several at once when the threads allow.
oxelResult decodeTiles(oxelDecoder* decoder, oxelItemCategory category, uint32_t nextIndex, uint32_t end) {
  oxelDecoderData* data = decoder->data;
  oxelTileInfo& info = data->tileInfos[category];
  const uint32_t first = info.decodedTileCount;
  // A track's codec decodes every frame with all the threads.
  int32_t codecThreads = data->settings.maxThreads;
  uint32_t threads = 1;
  if (data->source != OXEL_DECODER_SOURCE_TRACKS) {
    if (info.pooled) {
      const oxelResult result = ensurePool(decoder, category);
      if (result != OXEL_RESULT_OK) return result;
    } else {
      for (uint32_t j = first; j < end; ++j) {
        oxelTile* tile = oxelDecoderDataTile(data, info.firstTileIndex + j);
        if (tile->codec) continue;
        const oxelResult result = createCodec(decoder, tile, &tile->codec);
        if (result != OXEL_RESULT_OK) return result;
      }
    }
    // Each codec at work gets its share, so that together they stay within
    // the category's threads.
    const int32_t budget = categoryThreads(data, category);
    uint32_t workers = info.pooled ? info.poolSize : static_cast<uint32_t>(budget);
    if (workers > info.tileCount) workers = info.tileCount;
    if (workers > kMaxParallelThreads) workers = kMaxParallelThreads;
    codecThreads = budget / static_cast<int32_t>(workers);
    if (codecThreads < 1) codecThreads = 1;
    threads = workers < end - first ? workers : end - first;
  }
  const TileRun run = {decoder, category, nextIndex, first, codecThreads};
  if (threads > 1) return decodeTilesInParallel(run, end, threads);
  for (uint32_t j = first; j < end; ++j) {
    oxelResult result = decodeTile(run, tileCodec(run, 0, j), j, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    ++info.decodedTileCount;
    result = placeTile(run, j, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
  }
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
  if (!data->codecsCreated) {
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
    const oxelTileInfo& info = data->tileInfos[c];
    if (info.decodedTileCount == info.tileCount) continue;
    // The tiles whose samples are whole, up to the first that is not.
    uint32_t end = info.decodedTileCount;
    for (; end < info.tileCount; ++end) {
      const oxelTile* tile = oxelDecoderDataTile(data, info.firstTileIndex + end);
      if (nextIndex >= tile->input->samples.count) return OXEL_RESULT_NO_IMAGES_REMAINING;
      const oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, nextIndex);
      if (sample->data.size < sample->size) break;
    }
    if (end > info.decodedTileCount) {
      const oxelResult result = decodeTiles(decoder, category, nextIndex, end);
      if (result != OXEL_RESULT_OK) return result;
    }
    if (end < info.tileCount) {
      if (settings.allowIncremental) continue;
      return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Sample %u of tile %u was not read whole", nextIndex,
                  end);
    }
    const oxelResult result = releaseCategoryCodecs(decoder, category);
    if (result != OXEL_RESULT_OK) return result;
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
