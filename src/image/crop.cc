/*
 * Converts between a crop rectangle, given by its top-left corner and size in pixels, and a clean
 * aperture, which gives the size and the offset of the crop's centre from the image's centre as
 * fractions. The extern "C" entry points check for null and hand over to one internal conversion
 * per direction; both directions work in exact fractions and share oxelCropRectIsValid as the
 * bounds check. Results are written only after every check has passed, so a refused call leaves
 * the output as it was. The two Convert variants also refuse offsets that do not fit the pixel
 * format's chroma subsampling.
 */
#include "image/crop.h"

#include <stdint.h>

#include "core/diag.h"
#include "image/fraction.h"

namespace oxel {
namespace {

// Half of a size that is at most INT32_MAX, kept exact.
oxelFraction half(uint32_t size) {
  // Both forms are in lowest terms: 100 gives 50/1 and 101 gives 101/2. The casts rely on callers
  // having bounded size first.
  if (size % 2 == 0) return {static_cast<int32_t>(size / 2), 1};
  return {static_cast<int32_t>(size), 2};
}

// A clean aperture stores its signed values in unsigned fields.
int32_t asSigned(uint32_t v) { return static_cast<int32_t>(v); }

// Only the offsets count; an odd width or height does not matter here. 4:2:0 halves chroma in both
// directions, so x and y must both be even, while 4:2:2 halves it horizontally only and leaves y
// free. Other formats accept any offset.
bool requiresUpsampling(const oxelCropRect* rect, oxelPixelFormat yuvFormat) {
  const bool oddX = (rect->x % 2) != 0;
  const bool oddY = (rect->y % 2) != 0;
  if (yuvFormat == OXEL_PIXEL_FORMAT_YUV420) return oddX || oddY;
  if (yuvFormat == OXEL_PIXEL_FORMAT_YUV422) return oddX;
  return false;
}

// The refusal of a null rectangle or aperture, which the conversions cannot
// read or write.
oxelBool failWithNull(oxelDiagnostics* diag) {
  oxelDiagnosticsPrintf(diag, "NULL crop rect or clean aperture");
  return 0;
}

const char kSubsamplingMessage[] =
    "[Strict] crop rect X and Y offsets must be even due to this image's YUV subsampling";

// Adds the aperture's offset to the image's centre to find the crop's centre, then subtracts half
// the crop's size to reach its top-left corner. For a 100 pixel wide image with width 60/1 and
// offset -10/1, the centre is 50 - 10 = 40 and x is 40 - 30 = 10.
bool cropRectFromCleanAperture(oxelCropRect* cropRect, const oxelCleanApertureBox* clap,
                               uint32_t imageW, uint32_t imageH, oxelDiagnostics* diag) {
  const int32_t widthN = asSigned(clap->widthN);
  const int32_t widthD = asSigned(clap->widthD);
  const int32_t heightN = asSigned(clap->heightN);
  const int32_t heightD = asSigned(clap->heightD);
  const int32_t horizOffN = asSigned(clap->horizOffN);
  const int32_t horizOffD = asSigned(clap->horizOffD);
  const int32_t vertOffN = asSigned(clap->vertOffN);
  const int32_t vertOffD = asSigned(clap->vertOffD);

  // Must come before the remainders and divisions below, which a zero denominator would make
  // undefined. It also keeps a bad denominator from being reported as an overflow by the fraction
  // helpers.
  if (widthD < 1 || heightD < 1 || horizOffD < 1 || vertOffD < 1) {
    oxelDiagnosticsPrintf(diag,
                          "[Strict] clap contains a denominator that is not strictly positive");
    return false;
  }
  // A field of 0x80000000 or more reads as negative here. Zero passes and is refused later by
  // oxelCropRectIsValid.
  if (widthN < 0 || heightN < 0) {
    oxelDiagnosticsPrintf(diag, "[Strict] clap width or height is negative");
    return false;
  }
  if (widthN % widthD != 0) {
    oxelDiagnosticsPrintf(diag, "[Strict] clap width %d/%d is not an integer", widthN, widthD);
    return false;
  }
  if (heightN % heightD != 0) {
    oxelDiagnosticsPrintf(diag, "[Strict] clap height %d/%d is not an integer", heightN, heightD);
    return false;
  }
  const uint32_t clapWidth = static_cast<uint32_t>(widthN / widthD);
  const uint32_t clapHeight = static_cast<uint32_t>(heightN / heightD);

  // half() needs sizes that fit int32. The aperture's own size needs no such test, being the
  // quotient of two non-negative int32 values.
  if (imageW > INT32_MAX || imageH > INT32_MAX) {
    oxelDiagnosticsPrintf(diag, "[Strict] image width %u or height %u is greater than INT32_MAX",
                          imageW, imageH);
    return false;
  }

  oxelFraction croppedCenterX;
  // The sum comes back reduced: an image width of 101 with offset 1/2 gives 101/2 + 1/2 = 51/1.
  if (!oxelFractionAdd(half(imageW), {horizOffN, horizOffD}, &croppedCenterX)) {
    oxelDiagnosticsPrintf(diag, "[Strict] croppedCenterX overflowed");
    return false;
  }
  oxelFraction croppedCenterY;
  if (!oxelFractionAdd(half(imageH), {vertOffN, vertOffD}, &croppedCenterY)) {
    oxelDiagnosticsPrintf(diag, "[Strict] croppedCenterY overflowed");
    return false;
  }

  oxelFraction cropX;
  if (!oxelFractionSub(croppedCenterX, half(clapWidth), &cropX)) {
    oxelDiagnosticsPrintf(diag, "[Strict] cropX overflowed");
    return false;
  }
  // Since the difference is in lowest terms, a denominator other than 1 means a fractional pixel
  // position. A width of 60 centred in 101 pixels gives 101/2 - 30 = 41/2 and is refused.
  if (cropX.d != 1) {
    oxelDiagnosticsPrintf(diag, "[Strict] calculated crop X offset %d/%d is not an integer",
                          cropX.n, cropX.d);
    return false;
  }
  oxelFraction cropY;
  if (!oxelFractionSub(croppedCenterY, half(clapHeight), &cropY)) {
    oxelDiagnosticsPrintf(diag, "[Strict] cropY overflowed");
    return false;
  }
  if (cropY.d != 1) {
    oxelDiagnosticsPrintf(diag, "[Strict] calculated crop Y offset %d/%d is not an integer",
                          cropY.n, cropY.d);
    return false;
  }
  // Has to precede the casts to uint32_t, which would turn -1 into 4294967295. Zero is accepted.
  if (cropX.n < 0 || cropY.n < 0) {
    oxelDiagnosticsPrintf(diag, "[Strict] at least one crop offset is not positive");
    return false;
  }

  const oxelCropRect rect = {static_cast<uint32_t>(cropX.n), static_cast<uint32_t>(cropY.n),
                             clapWidth, clapHeight};
  if (!oxelCropRectIsValid(&rect, imageW, imageH, diag)) return false;
  *cropRect = rect;
  return true;
}

// Centre of a span starting at offset, as a fraction whose numerator must
// stay within 0..INT32_MAX.
bool spanCenter(uint32_t offset, uint32_t size, oxelFraction* center) {
  const oxelFraction halfSize = half(size);
  // An odd size puts the offset over 2 as well: offset 10 and size 5 give (10 * 2 + 5) / 2 = 25/2.
  // The 64-bit sum cannot wrap for any uint32_t offset, so the range test sees the true value.
  const int64_t n = int64_t{offset} * halfSize.d + halfSize.n;
  if (n > INT32_MAX) return false;
  *center = {static_cast<int32_t>(n), halfSize.d};
  return true;
}

// The reverse path: the offset is the crop's centre minus the image's centre. With x 10 and width
// 60 in a 100 pixel wide image, that is 40 - 50 = -10/1.
bool cleanApertureFromCropRect(oxelCleanApertureBox* clap, const oxelCropRect* cropRect,
                               uint32_t imageW, uint32_t imageH, oxelDiagnostics* diag) {
  if (!oxelCropRectIsValid(cropRect, imageW, imageH, diag)) return false;
  if (imageW > INT32_MAX || imageH > INT32_MAX) {
    oxelDiagnosticsPrintf(diag, "[Strict] image width %u or height %u is greater than INT32_MAX",
                          imageW, imageH);
    return false;
  }
  if (cropRect->width > INT32_MAX || cropRect->height > INT32_MAX) {
    oxelDiagnosticsPrintf(diag,
                          "[Strict] crop rect width %u or height %u is greater than INT32_MAX",
                          cropRect->width, cropRect->height);
    return false;
  }

  oxelFraction croppedCenterX;
  if (!spanCenter(cropRect->x, cropRect->width, &croppedCenterX)) {
    oxelDiagnosticsPrintf(diag, "[Strict] croppedCenterX overflowed");
    return false;
  }
  oxelFraction croppedCenterY;
  if (!spanCenter(cropRect->y, cropRect->height, &croppedCenterY)) {
    oxelDiagnosticsPrintf(diag, "[Strict] croppedCenterY overflowed");
    return false;
  }
  oxelFraction horizOff;
  if (!oxelFractionSub(croppedCenterX, half(imageW), &horizOff)) {
    oxelDiagnosticsPrintf(diag, "[Strict] horizOff overflowed");
    return false;
  }
  oxelFraction vertOff;
  if (!oxelFractionSub(croppedCenterY, half(imageH), &vertOff)) {
    oxelDiagnosticsPrintf(diag, "[Strict] vertOff overflowed");
    return false;
  }

  clap->widthN = cropRect->width;
  clap->widthD = 1;
  clap->heightN = cropRect->height;
  clap->heightD = 1;
  // A negative numerator is stored as its two's complement bit pattern, so -10 becomes 4294967286;
  // asSigned undoes this when the box is read back.
  clap->horizOffN = static_cast<uint32_t>(horizOff.n);
  clap->horizOffD = static_cast<uint32_t>(horizOff.d);
  clap->vertOffN = static_cast<uint32_t>(vertOff.n);
  clap->vertOffD = static_cast<uint32_t>(vertOff.d);
  return true;
}

}  // namespace

bool oxelCropRectIsValid(const oxelCropRect* rect, uint32_t imageW, uint32_t imageH,
                         oxelDiagnostics* diag) {
  if (rect->width == 0 || rect->height == 0) {
    oxelDiagnosticsPrintf(diag, "[Strict] crop rect width and height must be nonzero");
    return false;
  }
  // Summed in 64 bits because x = 4294967295 with width 2 would wrap to 1 and appear to fit. A
  // rectangle ending exactly at the image's edge is valid.
  if (uint64_t{rect->x} + rect->width > imageW || uint64_t{rect->y} + rect->height > imageH) {
    oxelDiagnosticsPrintf(diag, "[Strict] crop rect is out of the image's bounds");
    return false;
  }
  return true;
}

}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelBool oxelCropRectFromCleanApertureBox(oxelCropRect* cropRect,
                                                   const oxelCleanApertureBox* clap,
                                                   uint32_t imageW, uint32_t imageH,
                                                   oxelDiagnostics* diag) {
  clearDiag(diag);
  if (!cropRect || !clap) return failWithNull(diag);
  return cropRectFromCleanAperture(cropRect, clap, imageW, imageH, diag) ? 1 : 0;
}

OXEL_API oxelBool oxelCleanApertureBoxFromCropRect(oxelCleanApertureBox* clap,
                                                   const oxelCropRect* cropRect, uint32_t imageW,
                                                   uint32_t imageH, oxelDiagnostics* diag) {
  clearDiag(diag);
  if (!clap || !cropRect) return failWithNull(diag);
  return cleanApertureFromCropRect(clap, cropRect, imageW, imageH, diag) ? 1 : 0;
}

// A null rectangle gives 0, the same answer as one that needs no upsampling. The rectangle is not
// checked against any image size.
OXEL_API oxelBool oxelCropRectRequiresUpsampling(const oxelCropRect* cropRect,
                                                 oxelPixelFormat yuvFormat) {
  if (!cropRect) return 0;
  return requiresUpsampling(cropRect, yuvFormat) ? 1 : 0;
}

OXEL_API oxelBool oxelCropRectConvertCleanApertureBox(oxelCropRect* cropRect,
                                                      const oxelCleanApertureBox* clap,
                                                      uint32_t imageW, uint32_t imageH,
                                                      oxelPixelFormat yuvFormat,
                                                      oxelDiagnostics* diag) {
  clearDiag(diag);
  if (!cropRect || !clap) return failWithNull(diag);
  // A local result keeps the caller's rectangle unchanged when the subsampling check refuses a
  // conversion that otherwise succeeded.
  oxelCropRect rect;
  if (!cropRectFromCleanAperture(&rect, clap, imageW, imageH, diag)) return 0;
  if (requiresUpsampling(&rect, yuvFormat)) {
    oxelDiagnosticsPrintf(diag, "%s", kSubsamplingMessage);
    return 0;
  }
  *cropRect = rect;
  return 1;
}

OXEL_API oxelBool oxelCleanApertureBoxConvertCropRect(oxelCleanApertureBox* clap,
                                                      const oxelCropRect* cropRect, uint32_t imageW,
                                                      uint32_t imageH, oxelPixelFormat yuvFormat,
                                                      oxelDiagnostics* diag) {
  // This refusal, too, leaves diag uncleared, unlike those of the other conversions.
  if (!clap || !cropRect) return failWithNull(diag);
  // Refused before the conversion below clears diag: a message the caller
  // already holds is kept in front of this one.
  if (requiresUpsampling(cropRect, yuvFormat)) {
    oxelDiagnosticsPrintf(diag, "%s", kSubsamplingMessage);
    return 0;
  }
  // Bounds are checked only in this call, so a rectangle that is both misaligned and outside the
  // image is reported as misaligned.
  return oxelCleanApertureBoxFromCropRect(clap, cropRect, imageW, imageH, diag);
}

}  // extern "C"
