/*
 * Implements the image record: its creation and destruction, plane allocation, deep copies,
 * borrowed views and plane queries. Width, height, depth and yuvFormat determine how large each
 * plane is and how many bytes a sample takes, so they must be set before planes are allocated and
 * stay in step with them afterwards. One ownership flag covers the three YUV planes and another
 * the alpha plane; they decide whether dropping a plane also frees its memory. A full copy
 * releases the old planes, takes over the description, then copies metadata, samples and finally
 * the gain map, whose image goes through the same copy routine again.
 */
#include "image/image.h"

#include <string.h>

#include "core/checked.h"

namespace oxel {
namespace {

// Bytes per sample; every sample-processing operation decides by depth > 8.
uint32_t sampleBytesForDepth(uint32_t depth) { return depth > 8 ? 2 : 1; }

// Chroma extent of a luma extent: odd sizes round up. 64-bit so that a width
// of 2^32 - 1 does not wrap.
uint32_t chromaExtent(uint32_t luma, int32_t shift) {
  // Adding the shift itself is the right rounding term for shifts of 0 and 1 only: with shift 1 a
  // width of 5 gives (5 + 1) >> 1 = 3, with shift 0 it stays 5. A shift of 2 would need 3 added
  // instead.
  return static_cast<uint32_t>((uint64_t{luma} + static_cast<uint32_t>(shift)) >> shift);
}

// Width counts samples while both strides count bytes. Rows are copied one at a time because the
// strides may differ; padding after the last sample of a destination row is left untouched.
template <typename Sample>
void copyPlaneRows(const uint8_t* src, uint32_t srcRowBytes, uint8_t* dst, uint32_t dstRowBytes,
                   uint32_t width, uint32_t height) {
  const size_t rowBytes = size_t{width} * sizeof(Sample);
  for (uint32_t y = 0; y < height; ++y)
    memcpy(dst + size_t{y} * dstRowBytes, src + size_t{y} * srcRowBytes, rowBytes);
}

// Stops at the first sample that differs. A plane with no rows or no columns counts as matching.
template <typename Sample>
bool planeIsAllValue(const uint8_t* plane, uint32_t rowBytes, uint32_t width, uint32_t height,
                     uint32_t value) {
  for (uint32_t y = 0; y < height; ++y) {
    const Sample* row = reinterpret_cast<const Sample*>(plane + size_t{y} * rowBytes);
    for (uint32_t x = 0; x < width; ++x) {
      if (row[x] != value) return false;
    }
  }
  return true;
}

// Allocates a plane of rowBytes x height bytes if *plane is still null.
oxelResult allocatePlaneIfMissing(uint8_t** plane, uint32_t* planeRowBytes, uint32_t rowBytes,
                                  uint32_t height) {
  // An existing plane is kept with its own stride, and its size is not compared with the requested
  // one.
  if (*plane) return OXEL_RESULT_OK;
  // The caller has already limited a full plane to 2^31 - 1 bytes, and a chroma plane is never
  // larger than that, so the product fits even a 32-bit size_t.
  uint8_t* block = static_cast<uint8_t*>(oxelAlloc(size_t{rowBytes} * height));
  if (!block) return OXEL_RESULT_OUT_OF_MEMORY;
  *plane = block;
  *planeRowBytes = rowBytes;
  return OXEL_RESULT_OK;
}

// Each payload is a separate allocation and has to go before the array that holds its pointer.
// Resetting the pointer and the count leaves a valid empty list.
void freeProperties(oxelImage* image) {
  for (uint32_t i = 0; i < image->numProperties; ++i)
    oxelRWDataFree(&image->properties[i].boxPayload);
  oxelFree(image->properties);
  image->properties = nullptr;
  image->numProperties = 0;
}

// dst's property list becomes a deep copy of src's.
oxelResult copyProperties(oxelImage* dst, const oxelImage* src) {
  freeProperties(dst);
  if (src->numProperties == 0) return OXEL_RESULT_OK;
  size_t bytes;
  // The product can exceed size_t where that type is 32 bits wide.
  if (!checkedMul(size_t{src->numProperties}, sizeof(oxelImageItemProperty), &bytes))
    return OXEL_RESULT_OUT_OF_MEMORY;
  auto* properties = static_cast<oxelImageItemProperty*>(oxelAlloc(bytes));
  if (!properties) return OXEL_RESULT_OUT_OF_MEMORY;
  // Zeroed entries have empty payloads, so if a payload copy fails halfway, freeProperties can
  // still walk the full count without meeting uninitialised pointers.
  memset(properties, 0, bytes);
  // Attached before the payloads are filled: on a failure below, dst already owns the partial list
  // and releases it with everything else.
  dst->properties = properties;
  dst->numProperties = src->numProperties;
  for (uint32_t i = 0; i < src->numProperties; ++i) {
    const oxelImageItemProperty& from = src->properties[i];
    oxelImageItemProperty& to = properties[i];
    memcpy(to.boxtype, from.boxtype, sizeof(to.boxtype));
    memcpy(to.usertype, from.usertype, sizeof(to.usertype));
    const oxelResult result =
        oxelRWDataSet(&to.boxPayload, from.boxPayload.data, from.boxPayload.size);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Every gain map field but the image, which the caller handles.
oxelResult copyGainMapMetadata(oxelGainMap* dst, const oxelGainMap* src) {
  for (int c = 0; c < 3; ++c) {
    dst->gainMapMin[c] = src->gainMapMin[c];
    dst->gainMapMax[c] = src->gainMapMax[c];
    dst->gainMapGamma[c] = src->gainMapGamma[c];
    dst->baseOffset[c] = src->baseOffset[c];
    dst->alternateOffset[c] = src->alternateOffset[c];
  }
  dst->baseHdrHeadroom = src->baseHdrHeadroom;
  dst->alternateHdrHeadroom = src->alternateHdrHeadroom;
  dst->useBaseColorSpace = src->useBaseColorSpace;
  dst->altColorPrimaries = src->altColorPrimaries;
  dst->altTransferCharacteristics = src->altTransferCharacteristics;
  dst->altMatrixCoefficients = src->altMatrixCoefficients;
  dst->altYUVRange = src->altYUVRange;
  dst->altDepth = src->altDepth;
  dst->altPlaneCount = src->altPlaneCount;
  dst->altCLLI = src->altCLLI;
  // Copied last because it is the one step that can fail; the plain fields are already in place by
  // then.
  return oxelRWDataSet(&dst->altICC, src->altICC.data, src->altICC.size);
}

// The gain map follows src: created, copied or removed, with its image.
oxelResult copyGainMap(oxelImage* dst, const oxelImage* src, oxelPlanesFlags planes) {
  if (!src->gainMap) {
    if (dst->gainMap) {
      oxelGainMapDestroy(dst->gainMap);
      dst->gainMap = nullptr;
    }
    return OXEL_RESULT_OK;
  }
  if (!dst->gainMap) {
    // Attached to dst at once, so a later failure leaves nothing for this function to clean up;
    // destroying dst releases the map.
    dst->gainMap = oxelGainMapCreate();
    if (!dst->gainMap) return OXEL_RESULT_OUT_OF_MEMORY;
  }
  oxelGainMap* dstGainMap = dst->gainMap;
  const oxelGainMap* srcGainMap = src->gainMap;
  const oxelResult result = copyGainMapMetadata(dstGainMap, srcGainMap);
  if (result != OXEL_RESULT_OK) return result;
  if (srcGainMap->image) {
    if (!dstGainMap->image) {
      dstGainMap->image = oxelImageCreateEmpty();
      if (!dstGainMap->image) return OXEL_RESULT_OUT_OF_MEMORY;
    }
    // This recurses, since oxelImageCopy calls copyGainMap for the nested image in turn; it ends
    // at an image without a gain map. The caller's plane selection applies to the gain map image
    // too.
    return oxelImageCopy(dstGainMap->image, srcGainMap->image, planes);
  }
  if (dstGainMap->image) {
    oxelImageDestroy(dstGainMap->image);
    dstGainMap->image = nullptr;
  }
  return OXEL_RESULT_OK;
}

}  // namespace

// Whatever the record pointed to is forgotten, not freed, so it must not hold allocations when it
// is passed in.
void oxelImageInitDefaults(oxelImage* image) {
  memset(image, 0, sizeof(*image));
  image->yuvRange = OXEL_RANGE_FULL;
  // 2 is the CICP code for "unspecified".
  image->colorPrimaries = 2;
  image->transferCharacteristics = 2;
  image->matrixCoefficients = 2;
}

// Planes, strides, ownership flags, ICC, Exif, XMP, properties and the gain map stay as they are
// in dst. Because size, depth and format change under any planes dst still has, callers release
// those planes first.
void oxelImageCopyDescription(oxelImage* dst, const oxelImage* src) {
  dst->width = src->width;
  dst->height = src->height;
  dst->depth = src->depth;
  dst->yuvFormat = src->yuvFormat;
  dst->yuvRange = src->yuvRange;
  dst->yuvChromaSamplePosition = src->yuvChromaSamplePosition;
  dst->alphaPremultiplied = src->alphaPremultiplied;
  dst->colorPrimaries = src->colorPrimaries;
  dst->transferCharacteristics = src->transferCharacteristics;
  dst->matrixCoefficients = src->matrixCoefficients;
  dst->clli = src->clli;
  dst->transformFlags = src->transformFlags;
  dst->pasp = src->pasp;
  dst->clap = src->clap;
  dst->irot = src->irot;
  dst->imir = src->imir;
}

void oxelImageCopySamples(oxelImage* dst, const oxelImage* src, oxelPlanesFlags planes) {
  // The source alone decides sample size and extents. The destination must use the same sample
  // size and have planes at least as large, which is not checked here.
  const bool u16 = src->depth > 8;
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    const oxelPlanesFlags group = c == OXEL_CHANNEL_A ? OXEL_PLANES_A : OXEL_PLANES_YUV;
    if (!(planes & group)) continue;
    const uint8_t* srcPlane = oxelImagePlane(src, c);
    uint8_t* dstPlane = oxelImagePlane(dst, c);
    // This is 0 for the chroma of a monochrome format and for a missing alpha plane, so such
    // channels drop out below without a case of their own.
    const uint32_t height = oxelImagePlaneHeight(src, c);
    // A missing destination plane is skipped too, so that a caller's broken
    // precondition cannot turn into a write through null.
    if (!srcPlane || !dstPlane || height == 0) continue;
    const uint32_t width = oxelImagePlaneWidth(src, c);
    const uint32_t srcRowBytes = oxelImagePlaneRowBytes(src, c);
    const uint32_t dstRowBytes = oxelImagePlaneRowBytes(dst, c);
    if (u16) {
      copyPlaneRows<uint16_t>(srcPlane, srcRowBytes, dstPlane, dstRowBytes, width, height);
    } else {
      copyPlaneRows<uint8_t>(srcPlane, srcRowBytes, dstPlane, dstRowBytes, width, height);
    }
  }
}

bool oxelDimensionsTooLarge(uint32_t width, uint32_t height, uint32_t sizeLimit,
                            uint32_t dimensionLimit) {
  // Dividing avoids the overflow that width * height could cause, and gives the same answer: with
  // a limit of 100 and a height of 7 the quotient is 14, so width 14 (98 pixels) passes and width
  // 15 (105) does not.
  if (sizeLimit / height < width) return true;
  return dimensionLimit != 0 && (width > dimensionLimit || height > dimensionLimit);
}

}  // namespace oxel

using namespace oxel;

extern "C" {

// Only the record is allocated; planes come later from oxelImageAllocatePlanes or are set by the
// caller. Zero sizes and depth 0 are accepted here, which oxelImageCreateEmpty relies on.
OXEL_API oxelImage* oxelImageCreate(uint32_t width, uint32_t height, uint32_t depth,
                                    oxelPixelFormat yuvFormat) {
  // Compared unsigned so that a negative enumeration value is refused too.
  if (depth > 16 || static_cast<uint32_t>(yuvFormat) > OXEL_PIXEL_FORMAT_YUV400) return nullptr;
  auto* image = static_cast<oxelImage*>(oxelAlloc(sizeof(oxelImage)));
  if (!image) return nullptr;
  oxelImageInitDefaults(image);
  image->width = width;
  image->height = height;
  image->depth = depth;
  image->yuvFormat = yuvFormat;
  return image;
}

OXEL_API oxelImage* oxelImageCreateEmpty(void) {
  return oxelImageCreate(0, 0, 0, OXEL_PIXEL_FORMAT_NONE);
}

// Planes are freed only if the image owns them, so destroying a view leaves the memory of its
// source alone. The gain map is destroyed together with its own image. The image pointer must not
// be null.
OXEL_API void oxelImageDestroy(oxelImage* image) {
  if (image->gainMap) oxelGainMapDestroy(image->gainMap);
  oxelImageFreePlanes(image, OXEL_PLANES_ALL);
  oxelRWDataFree(&image->icc);
  oxelRWDataFree(&image->exif);
  oxelRWDataFree(&image->xmp);
  freeProperties(image);
  oxelFree(image);
}

// Planes that already exist are kept, so a second call only fills gaps. After a failure, the
// planes allocated so far stay attached to the image.
OXEL_API oxelResult oxelImageAllocatePlanes(oxelImage* image, oxelPlanesFlags planes) {
  if (image->width == 0 || image->height == 0) return OXEL_RESULT_INVALID_ARGUMENT;
  // Two bytes per sample at a width of 2^31 would wrap the 32-bit row size to 0, and the height
  // check below would then divide by zero.
  if (image->depth > 8 && image->width >= (1u << 31)) return OXEL_RESULT_INVALID_ARGUMENT;
  const uint32_t sampleBytes = sampleBytesForDepth(image->depth);
  // For example, width 1920 at depth 10 gives 3840 bytes per row, which allows at most 2147483647
  // / 3840 = 559240 rows.
  const uint32_t fullRowBytes = sampleBytes * image->width;
  // A full plane's byte size must fit a signed 32-bit integer.
  if (image->height > 2147483647u / fullRowBytes) return OXEL_RESULT_INVALID_ARGUMENT;

  // With no pixel format there is nothing to size the planes by, so a YUV request is skipped and
  // still reported as OK.
  if ((planes & OXEL_PLANES_YUV) && image->yuvFormat != OXEL_PIXEL_FORMAT_NONE) {
    // Set first: whatever gets allocated below is released by FreePlanes even
    // when a later allocation fails.
    image->imageOwnsYUVPlanes = 1;
    oxelResult result =
        allocatePlaneIfMissing(&image->yuvPlanes[OXEL_CHANNEL_Y],
                               &image->yuvRowBytes[OXEL_CHANNEL_Y], fullRowBytes, image->height);
    if (result != OXEL_RESULT_OK) return result;
    oxelPixelFormatInfo info;
    oxelGetPixelFormatInfo(image->yuvFormat, &info);
    if (!info.monochrome) {
      const uint32_t uvWidth = chromaExtent(image->width, info.chromaShiftX);
      const uint32_t uvHeight = chromaExtent(image->height, info.chromaShiftY);
      // A width of 5 at depth 10 with horizontal subsampling gives 3 chroma samples, so 6 bytes
      // per row.
      const uint32_t uvRowBytes = sampleBytes * uvWidth;
      for (int c = OXEL_CHANNEL_U; c <= OXEL_CHANNEL_V; ++c) {
        result = allocatePlaneIfMissing(&image->yuvPlanes[c], &image->yuvRowBytes[c], uvRowBytes,
                                        uvHeight);
        if (result != OXEL_RESULT_OK) return result;
      }
    }
  }
  // Alpha has the full image size whatever the pixel format, and works without one.
  if (planes & OXEL_PLANES_A) {
    image->imageOwnsAlphaPlane = 1;
    const oxelResult result = allocatePlaneIfMissing(&image->alphaPlane, &image->alphaRowBytes,
                                                     fullRowBytes, image->height);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Borrowed planes are only forgotten. The YUV group is left alone when yuvFormat is none, so the
// format must still describe the present planes when this runs; change it afterwards, not before.
OXEL_API void oxelImageFreePlanes(oxelImage* image, oxelPlanesFlags planes) {
  if ((planes & OXEL_PLANES_YUV) && image->yuvFormat != OXEL_PIXEL_FORMAT_NONE) {
    for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
      if (image->imageOwnsYUVPlanes) oxelFree(image->yuvPlanes[c]);
      image->yuvPlanes[c] = nullptr;
      image->yuvRowBytes[c] = 0;
    }
    image->imageOwnsYUVPlanes = 0;
  }
  if (planes & OXEL_PLANES_A) {
    if (image->imageOwnsAlphaPlane) oxelFree(image->alphaPlane);
    image->alphaPlane = nullptr;
    image->alphaRowBytes = 0;
    image->imageOwnsAlphaPlane = 0;
  }
}

// Moves pointers without copying samples. The two images must be different, since the first step
// drops the destination's planes. Width, height and depth are not transferred, so the caller has
// to make them match.
OXEL_API void oxelImageStealPlanes(oxelImage* dstImage, oxelImage* srcImage,
                                   oxelPlanesFlags planes) {
  oxelImageFreePlanes(dstImage, planes);
  if (planes & OXEL_PLANES_YUV) {
    for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
      dstImage->yuvPlanes[c] = srcImage->yuvPlanes[c];
      dstImage->yuvRowBytes[c] = srcImage->yuvRowBytes[c];
      srcImage->yuvPlanes[c] = nullptr;
      srcImage->yuvRowBytes[c] = 0;
    }
    // Ownership moves along with the pointers: borrowed planes stay borrowed, and owned ones are
    // freed once, by the destination.
    dstImage->imageOwnsYUVPlanes = srcImage->imageOwnsYUVPlanes;
    // The format has to follow the planes because the chroma extents and oxelImageFreePlanes
    // depend on it.
    dstImage->yuvFormat = srcImage->yuvFormat;
    srcImage->imageOwnsYUVPlanes = 0;
  }
  if (planes & OXEL_PLANES_A) {
    dstImage->alphaPlane = srcImage->alphaPlane;
    dstImage->alphaRowBytes = srcImage->alphaRowBytes;
    dstImage->imageOwnsAlphaPlane = srcImage->imageOwnsAlphaPlane;
    srcImage->alphaPlane = nullptr;
    srcImage->alphaRowBytes = 0;
    srcImage->imageOwnsAlphaPlane = 0;
  }
}

// The images must be different, because the destination's planes are released first. A failure
// returns at once and leaves dst partly filled; it can still be destroyed or copied into again.
OXEL_API oxelResult oxelImageCopy(oxelImage* dstImage, const oxelImage* srcImage,
                                  oxelPlanesFlags planes) {
  // Has to come before the description is copied: it reads dst's old yuvFormat to decide whether
  // there are YUV planes to release.
  oxelImageFreePlanes(dstImage, OXEL_PLANES_ALL);
  oxelImageCopyDescription(dstImage, srcImage);

  // The metadata blobs and properties are copied whatever planes selects.
  oxelResult result = oxelRWDataSet(&dstImage->icc, srcImage->icc.data, srcImage->icc.size);
  if (result != OXEL_RESULT_OK) return result;
  result = oxelRWDataSet(&dstImage->exif, srcImage->exif.data, srcImage->exif.size);
  if (result != OXEL_RESULT_OK) return result;
  result = oxelRWDataSet(&dstImage->xmp, srcImage->xmp.data, srcImage->xmp.size);
  if (result != OXEL_RESULT_OK) return result;

  result = copyProperties(dstImage, srcImage);
  if (result != OXEL_RESULT_OK) return result;

  if ((planes & OXEL_PLANES_YUV) && srcImage->yuvPlanes[OXEL_CHANNEL_Y]) {
    // Without this check the allocation below would create chroma planes that the sample copy then
    // skips for lack of a source, leaving their contents unset.
    const bool complete =
        srcImage->yuvFormat == OXEL_PIXEL_FORMAT_YUV400 ||
        (srcImage->yuvPlanes[OXEL_CHANNEL_U] && srcImage->yuvPlanes[OXEL_CHANNEL_V]);
    if (!complete) return OXEL_RESULT_INVALID_ARGUMENT;
    // The description copied above gives dst the source's size, depth and format, so the new
    // planes have matching extents. Their strides are tight even where the source rows are padded.
    result = oxelImageAllocatePlanes(dstImage, OXEL_PLANES_YUV);
    if (result != OXEL_RESULT_OK) return result;
  }
  if ((planes & OXEL_PLANES_A) && srcImage->alphaPlane) {
    result = oxelImageAllocatePlanes(dstImage, OXEL_PLANES_A);
    if (result != OXEL_RESULT_OK) return result;
  }
  oxelImageCopySamples(dstImage, srcImage, planes);

  return copyGainMap(dstImage, srcImage, planes);
}

// Makes dst a window into the source's planes without copying samples. The source's planes must
// outlive the view, and writes through either image show up in the other. ICC, Exif, XMP,
// properties and gain map of dst are left as they were.
OXEL_API oxelResult oxelImageSetViewRect(oxelImage* dstImage, const oxelImage* srcImage,
                                         const oxelCropRect* rect) {
  oxelPixelFormatInfo info;
  oxelGetPixelFormatInfo(srcImage->yuvFormat, &info);
  // Written as subtractions after the size checks so that nothing wraps.
  if (rect->width > srcImage->width || rect->height > srcImage->height ||
      rect->x > srcImage->width - rect->width || rect->y > srcImage->height - rect->height) {
    return OXEL_RESULT_INVALID_ARGUMENT;
  }
  // Where chroma is subsampled, two neighbouring luma positions share one chroma sample, so a view
  // can only start at an even position. Odd widths and heights are fine because chroma extents
  // round up.
  if (!info.monochrome) {
    if ((rect->x & 1) && info.chromaShiftX == 1) return OXEL_RESULT_INVALID_ARGUMENT;
    if ((rect->y & 1) && info.chromaShiftY == 1) return OXEL_RESULT_INVALID_ARGUMENT;
  }
  // Runs after all checks, so a refused rectangle leaves dst unchanged.
  oxelImageFreePlanes(dstImage, OXEL_PLANES_ALL);
  oxelImageCopyDescription(dstImage, srcImage);
  dstImage->width = rect->width;
  dstImage->height = rect->height;

  const size_t sampleBytes = sampleBytesForDepth(srcImage->depth);
  if (srcImage->yuvPlanes[OXEL_CHANNEL_Y]) {
    for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
      const uint32_t stride = srcImage->yuvRowBytes[c];
      // A null plane is skipped as well: offsetting a null pointer is undefined.
      if (stride == 0 || !srcImage->yuvPlanes[c]) continue;
      const bool chroma = c != OXEL_CHANNEL_Y;
      const size_t row = chroma ? rect->y >> info.chromaShiftY : rect->y;
      const size_t column = chroma ? rect->x >> info.chromaShiftX : rect->x;
      // The stride is in bytes but the column is in samples, hence the factor. At x = 10, y = 4,
      // depth 10 and subsampling in both directions, chroma starts at row 2, column 5, which is 2
      // * stride + 10 bytes in.
      dstImage->yuvPlanes[c] = srcImage->yuvPlanes[c] + row * stride + column * sampleBytes;
      dstImage->yuvRowBytes[c] = stride;
    }
  }
  if (srcImage->alphaPlane) {
    dstImage->alphaPlane = srcImage->alphaPlane + size_t{rect->y} * srcImage->alphaRowBytes +
                           size_t{rect->x} * sampleBytes;
    dstImage->alphaRowBytes = srcImage->alphaRowBytes;
  }
  return OXEL_RESULT_OK;
}

// The result is in samples, not bytes. For Y, U and V it follows from the description alone, even
// if no plane is allocated; alpha reports 0 until its plane exists. Unknown channels give 0.
OXEL_API uint32_t oxelImagePlaneWidth(const oxelImage* image, int channel) {
  switch (channel) {
    case OXEL_CHANNEL_Y:
      return image->width;
    case OXEL_CHANNEL_U:
    case OXEL_CHANNEL_V: {
      oxelPixelFormatInfo info;
      oxelGetPixelFormatInfo(image->yuvFormat, &info);
      return info.monochrome ? 0 : chromaExtent(image->width, info.chromaShiftX);
    }
    case OXEL_CHANNEL_A:
      return image->alphaPlane ? image->width : 0;
    default:
      return 0;
  }
}

OXEL_API uint32_t oxelImagePlaneHeight(const oxelImage* image, int channel) {
  switch (channel) {
    case OXEL_CHANNEL_Y:
      return image->height;
    case OXEL_CHANNEL_U:
    case OXEL_CHANNEL_V: {
      oxelPixelFormatInfo info;
      oxelGetPixelFormatInfo(image->yuvFormat, &info);
      return info.monochrome ? 0 : chromaExtent(image->height, info.chromaShiftY);
    }
    case OXEL_CHANNEL_A:
      return image->alphaPlane ? image->height : 0;
    default:
      return 0;
  }
}

// The plane returned is writable even though the image is const. Null means either a plane that is
// not there or an unknown channel.
OXEL_API uint8_t* oxelImagePlane(const oxelImage* image, int channel) {
  if (channel >= OXEL_CHANNEL_Y && channel <= OXEL_CHANNEL_V) return image->yuvPlanes[channel];
  if (channel == OXEL_CHANNEL_A) return image->alphaPlane;
  return nullptr;
}

// This is the distance between row starts and may exceed width times sample size, as it does in a
// view, which keeps the stride of its source.
OXEL_API uint32_t oxelImagePlaneRowBytes(const oxelImage* image, int channel) {
  if (channel >= OXEL_CHANNEL_Y && channel <= OXEL_CHANNEL_V) return image->yuvRowBytes[channel];
  if (channel == OXEL_CHANNEL_A) return image->alphaRowBytes;
  return 0;
}

OXEL_API oxelBool oxelImageUsesU16(const oxelImage* image) { return image->depth > 8 ? 1 : 0; }

OXEL_API oxelBool oxelImageIsOpaque(const oxelImage* image) {
  // An image without alpha, or without rows, counts as opaque.
  if (!image->alphaPlane || image->height == 0) return 1;
  // Depths above 31 cannot come from oxelImageCreate; they just never match.
  const uint32_t maxValue = image->depth >= 32 ? 0xFFFFFFFFu : (1u << image->depth) - 1;
  const bool opaque = image->depth > 8
                          ? planeIsAllValue<uint16_t>(image->alphaPlane, image->alphaRowBytes,
                                                      image->width, image->height, maxValue)
                          : planeIsAllValue<uint8_t>(image->alphaPlane, image->alphaRowBytes,
                                                     image->width, image->height, maxValue);
  return opaque ? 1 : 0;
}

// The content of the profile is not examined here. The image holds the stored bytes until they are
// replaced or oxelImageDestroy frees them.
OXEL_API oxelResult oxelImageSetProfileICC(oxelImage* image, const uint8_t* icc, size_t iccSize) {
  return oxelRWDataSet(&image->icc, icc, iccSize);
}

OXEL_API oxelResult oxelImageSetMetadataXMP(oxelImage* image, const uint8_t* xmp, size_t xmpSize) {
  return oxelRWDataSet(&image->xmp, xmp, xmpSize);
}

}  // extern "C"
