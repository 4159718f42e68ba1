/*
 * Exercises the image structure and its gain map from creation to destruction, checking field
 * values, plane ownership flags and result codes. Samples are written with a position-dependent
 * pattern and later recomputed and compared, so a wrong stride, offset or channel shows up without
 * keeping a second copy. A fully populated image built by one helper is the source for the copy
 * tests, and field-by-field comparison helpers check the result. Tests that lend stack or vector
 * memory to an image leave its ownership flags at 0, and mostly detach that memory before the
 * image is destroyed. Allocation failure tests run create, use and destroy inside a callback that
 * reports running out of memory as a result code.
 */
#include "image/image.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/alloc_failure.h"
#include "image/image_properties.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/images.h"

namespace {

using oxel::test::expectCleanAllocationFailures;

using oxel::test::ImagePtr;
using oxel::test::sampleAt;
using oxel::test::setSample;

// A value that differs per channel and position, within the depth.
uint32_t pattern(const oxelImage* image, int channel, uint32_t x, uint32_t y) {
  // The mask keeps the low depth bits, so depth must stay below 32 for the shift to be defined.
  // For 8 bits, channel 3 at x 4, y 2 gives 291 + 62 + 28 + 3 = 384, which the mask turns into
  // 128.
  const uint32_t mask = (1u << image->depth) - 1;
  return (channel * 97 + y * 31 + x * 7 + 3) & mask;
}

// Visits Y, U, V and A in turn, relying on those channel constants being consecutive. Plane sizes
// come from the accessors, so chroma planes are filled at their own reduced size.
void fillPattern(oxelImage* image) {
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    // Absent planes are skipped, which lets the same helper serve 4:0:0 images and images without
    // alpha.
    if (!oxelImagePlane(image, c)) continue;
    for (uint32_t y = 0; y < oxelImagePlaneHeight(image, c); ++y)
      for (uint32_t x = 0; x < oxelImagePlaneWidth(image, c); ++x)
        setSample(image, c, x, y, pattern(image, c, x, y));
  }
}

// Checks a plane against the values fillPattern would have written at an offset of (x0, y0). The
// reference supplies only its depth for the mask; its samples are never read, so a source that was
// not filled makes a correct copy fail. A plane reported as zero-sized passes without comparing
// anything. The first mismatch leaves this helper, but the calling test continues.
void expectPattern(const oxelImage* image, const oxelImage* reference, int channel, uint32_t x0,
                   uint32_t y0) {
  for (uint32_t y = 0; y < oxelImagePlaneHeight(image, channel); ++y)
    for (uint32_t x = 0; x < oxelImagePlaneWidth(image, channel); ++x)
      ASSERT_EQ(sampleAt(image, channel, x, y), pattern(reference, channel, x + x0, y + y0))
          << "channel " << channel << " at " << x << "," << y;
}

// Copies the bytes into a vector so that payloads compare by content and length, not by address. A
// null pointer with size 0 gives an empty vector.
std::vector<uint8_t> bytesOf(const oxelRWData& data) {
  return std::vector<uint8_t>(data.data, data.data + data.size);
}

// Byte 6 is 0x4D, with high nibble 4, and byte 8 is 0x8F, with top bits 10. Both must stay within
// the ranges oxelIsValidUserUUID accepts, because oxelImageAddUUIDProperty is called with this
// value and expected to succeed.
const uint8_t kUsertype[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x4D, 0xEF,
                               0x8F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
// The two payloads differ in length as well as content, so properties that get swapped or share a
// size are noticed.
const uint8_t kPayloadA[] = {1, 2, 3};
const uint8_t kPayloadB[] = {9, 8, 7, 6, 5};

// A 4:2:0 10-bit 5x3 image with alpha, every payload kind, two properties and
// a gain map with a 4:0:0 8-bit image: everything oxelImageCopy carries.
oxelImage* createRichImage() {
  // Odd dimensions make 4:2:0 chroma round up to 3x2, and 10 bits force two-byte samples, so
  // copies of this image meet both cases.
  oxelImage* image = oxelImageCreate(5, 3, 10, OXEL_PIXEL_FORMAT_YUV420);
  if (!image) return nullptr;
  image->yuvRange = OXEL_RANGE_LIMITED;
  image->yuvChromaSamplePosition = OXEL_CHROMA_SAMPLE_POSITION_COLOCATED;
  image->alphaPremultiplied = 1;
  image->colorPrimaries = 9;
  image->transferCharacteristics = 16;
  image->matrixCoefficients = 1;
  image->clli = {1000, 400};
  image->transformFlags =
      OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_CLAP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR;
  image->pasp = {4, 3};
  image->clap = {4, 1, 2, 1, 1, 2, 3, 4};
  image->irot.angle = 3;
  image->imir.axis = 1;
  const uint8_t box[4] = {'a', 'b', 'c', 'd'};
  const uint8_t uuid[4] = {'u', 'u', 'i', 'd'};
  const uint8_t icc[] = {'i', 'c', 'c'};
  const uint8_t exif[] = {'e', 'x', 'i', 'f', 0};
  const uint8_t xmp[] = {'<', 'x', '/', '>'};
  // Properties other than uuid carry a user type of sixteen zero bytes.
  const uint8_t zero[16] = {};
  const uint8_t altIcc[] = {'a', 'l', 't'};
  // The chain short-circuits, so the first failing step goes straight to the single cleanup below.
  // The gain map and its image are stored in their owners as soon as they are created, so
  // destroying the outer image can reach whatever was built so far.
  if (oxelImageAllocatePlanes(image, OXEL_PLANES_ALL) != OXEL_RESULT_OK ||
      oxelImageSetProfileICC(image, icc, sizeof(icc)) != OXEL_RESULT_OK ||
      oxelRWDataSet(&image->exif, exif, sizeof(exif)) != OXEL_RESULT_OK ||
      oxelImageSetMetadataXMP(image, xmp, sizeof(xmp)) != OXEL_RESULT_OK ||
      oxelImagePushProperty(image, box, zero, kPayloadA, sizeof(kPayloadA)) != OXEL_RESULT_OK ||
      oxelImagePushProperty(image, uuid, kUsertype, kPayloadB, sizeof(kPayloadB)) !=
          OXEL_RESULT_OK ||
      !(image->gainMap = oxelGainMapCreate()) ||
      !(image->gainMap->image = oxelImageCreate(3, 2, 8, OXEL_PIXEL_FORMAT_YUV400)) ||
      oxelImageAllocatePlanes(image->gainMap->image, OXEL_PLANES_YUV) != OXEL_RESULT_OK ||
      oxelRWDataSet(&image->gainMap->altICC, altIcc, sizeof(altIcc)) != OXEL_RESULT_OK) {
    oxelImageDestroy(image);
    return nullptr;
  }
  // Filling has to follow allocation, since fillPattern silently skips planes that do not exist
  // yet.
  fillPattern(image);
  fillPattern(image->gainMap->image);
  oxelGainMap* gm = image->gainMap;
  // Numerators vary with the channel and denominators with the field, so a mixed-up channel or
  // field is detected. Channel 0 gets minimum -1/2 and maximum 4/3, channel 2 gets -3/2 and 6/3.
  // The cast for gamma is needed because braces reject narrowing a non-constant int to unsigned.
  for (int c = 0; c < 3; ++c) {
    gm->gainMapMin[c] = {-c - 1, 2};
    gm->gainMapMax[c] = {c + 4, 3};
    gm->gainMapGamma[c] = {static_cast<uint32_t>(c) + 2, 5};
    gm->baseOffset[c] = {c + 1, 64};
    gm->alternateOffset[c] = {-c, 32};
  }
  // From here on each field differs from what oxelGainMapCreate sets, if only in a denominator
  // (0/7 against 0/1). A field that a copy forgets keeps its default and fails the comparison.
  gm->baseHdrHeadroom = {0, 7};
  gm->alternateHdrHeadroom = {13, 5};
  gm->useBaseColorSpace = 0;
  gm->altColorPrimaries = 9;
  gm->altTransferCharacteristics = 16;
  gm->altMatrixCoefficients = 0;
  gm->altYUVRange = OXEL_RANGE_LIMITED;
  gm->altDepth = 10;
  gm->altPlaneCount = 3;
  gm->altCLLI = {800, 200};
  return image;
}

// Compares the fields that describe the picture and leaves out planes, row sizes, ownership flags,
// payloads, properties and the gain map. That makes it usable after copies that carry no planes;
// callers check the rest themselves.
void expectSameDescription(const oxelImage* a, const oxelImage* b) {
  EXPECT_EQ(a->width, b->width);
  EXPECT_EQ(a->height, b->height);
  EXPECT_EQ(a->depth, b->depth);
  EXPECT_EQ(a->yuvFormat, b->yuvFormat);
  EXPECT_EQ(a->yuvRange, b->yuvRange);
  EXPECT_EQ(a->yuvChromaSamplePosition, b->yuvChromaSamplePosition);
  EXPECT_EQ(a->alphaPremultiplied, b->alphaPremultiplied);
  EXPECT_EQ(a->colorPrimaries, b->colorPrimaries);
  EXPECT_EQ(a->transferCharacteristics, b->transferCharacteristics);
  EXPECT_EQ(a->matrixCoefficients, b->matrixCoefficients);
  // Comparing the raw bytes covers the whole structure, so a field added to it later is included
  // without a change here.
  EXPECT_EQ(memcmp(&a->clli, &b->clli, sizeof(a->clli)), 0);
  EXPECT_EQ(a->transformFlags, b->transformFlags);
  EXPECT_EQ(memcmp(&a->pasp, &b->pasp, sizeof(a->pasp)), 0);
  EXPECT_EQ(memcmp(&a->clap, &b->clap, sizeof(a->clap)), 0);
  EXPECT_EQ(a->irot.angle, b->irot.angle);
  EXPECT_EQ(a->imir.axis, b->imir.axis);
}

// Fractions are compared by numerator and denominator, not by value, so 1/2 and 2/4 count as
// different. The gain map's image is not looked at; callers compare it separately.
void expectSameGainMapMetadata(const oxelGainMap* a, const oxelGainMap* b) {
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(a->gainMapMin[c].n, b->gainMapMin[c].n);
    EXPECT_EQ(a->gainMapMin[c].d, b->gainMapMin[c].d);
    EXPECT_EQ(a->gainMapMax[c].n, b->gainMapMax[c].n);
    EXPECT_EQ(a->gainMapMax[c].d, b->gainMapMax[c].d);
    EXPECT_EQ(a->gainMapGamma[c].n, b->gainMapGamma[c].n);
    EXPECT_EQ(a->gainMapGamma[c].d, b->gainMapGamma[c].d);
    EXPECT_EQ(a->baseOffset[c].n, b->baseOffset[c].n);
    EXPECT_EQ(a->baseOffset[c].d, b->baseOffset[c].d);
    EXPECT_EQ(a->alternateOffset[c].n, b->alternateOffset[c].n);
    EXPECT_EQ(a->alternateOffset[c].d, b->alternateOffset[c].d);
  }
  EXPECT_EQ(a->baseHdrHeadroom.n, b->baseHdrHeadroom.n);
  EXPECT_EQ(a->baseHdrHeadroom.d, b->baseHdrHeadroom.d);
  EXPECT_EQ(a->alternateHdrHeadroom.n, b->alternateHdrHeadroom.n);
  EXPECT_EQ(a->alternateHdrHeadroom.d, b->alternateHdrHeadroom.d);
  EXPECT_EQ(a->useBaseColorSpace, b->useBaseColorSpace);
  // Contents are compared here because a deep copy holds the same bytes at another address.
  EXPECT_EQ(bytesOf(a->altICC), bytesOf(b->altICC));
  EXPECT_EQ(a->altColorPrimaries, b->altColorPrimaries);
  EXPECT_EQ(a->altTransferCharacteristics, b->altTransferCharacteristics);
  EXPECT_EQ(a->altMatrixCoefficients, b->altMatrixCoefficients);
  EXPECT_EQ(a->altYUVRange, b->altYUVRange);
  EXPECT_EQ(a->altDepth, b->altDepth);
  EXPECT_EQ(a->altPlaneCount, b->altPlaneCount);
  EXPECT_EQ(a->altCLLI.maxCLL, b->altCLLI.maxCLL);
  EXPECT_EQ(a->altCLLI.maxPALL, b->altCLLI.maxPALL);
}

// ---------------------------------------------------------------------------
// Creation and defaults

TEST(ImageCreate, AcceptsDepthUpTo16AndFormatsUpTo4) {
  // Both loops run one step past the accepted range, so depth 17 and format 5 are tried with every
  // value of the other parameter. Depth 0 is accepted at creation, as is format 0.
  for (uint32_t depth = 0; depth <= 17; ++depth) {
    for (int format = 0; format <= 5; ++format) {
      SCOPED_TRACE("depth " + std::to_string(depth) + " format " + std::to_string(format));
      ImagePtr image(oxelImageCreate(7, 9, depth, static_cast<oxelPixelFormat>(format)));
      // One bad parameter is enough for a null result, and the remaining checks would dereference
      // that pointer.
      if (depth > 16 || format > 4) {
        EXPECT_EQ(image.get(), nullptr);
        continue;
      }
      ASSERT_NE(image.get(), nullptr);
      EXPECT_EQ(image->width, 7u);
      EXPECT_EQ(image->height, 9u);
      EXPECT_EQ(image->depth, depth);
      EXPECT_EQ(static_cast<int>(image->yuvFormat), format);
    }
  }
}

TEST(ImageCreate, SetsDocumentedDefaults) {
  // A 0x0 image can be created; empty dimensions are refused only when planes are allocated.
  ImagePtr image(oxelImageCreate(0, 0, 8, OXEL_PIXEL_FORMAT_YUV444));
  ASSERT_NE(image.get(), nullptr);
  EXPECT_EQ(image->yuvRange, OXEL_RANGE_FULL);
  EXPECT_EQ(image->colorPrimaries, 2);
  EXPECT_EQ(image->transferCharacteristics, 2);
  EXPECT_EQ(image->matrixCoefficients, 2);
  EXPECT_EQ(image->yuvChromaSamplePosition, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN);
  // Creation allocates no planes, and the ownership flags start at 0, so planes assigned by hand
  // count as borrowed.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(image->yuvPlanes[c], nullptr);
    EXPECT_EQ(image->yuvRowBytes[c], 0u);
  }
  EXPECT_EQ(image->alphaPlane, nullptr);
  EXPECT_EQ(image->imageOwnsYUVPlanes, 0);
  EXPECT_EQ(image->imageOwnsAlphaPlane, 0);
  EXPECT_EQ(image->icc.data, nullptr);
  EXPECT_EQ(image->exif.data, nullptr);
  EXPECT_EQ(image->xmp.data, nullptr);
  EXPECT_EQ(image->properties, nullptr);
  EXPECT_EQ(image->numProperties, 0u);
  EXPECT_EQ(image->gainMap, nullptr);
  EXPECT_EQ(image->transformFlags, 0u);

  // The empty variant has zero size and depth and no format, yet its range is still full, so it is
  // not simply an all-zero record.
  ImagePtr empty(oxelImageCreateEmpty());
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(empty->width, 0u);
  EXPECT_EQ(empty->height, 0u);
  EXPECT_EQ(empty->depth, 0u);
  EXPECT_EQ(empty->yuvFormat, OXEL_PIXEL_FORMAT_NONE);
  EXPECT_EQ(empty->yuvRange, OXEL_RANGE_FULL);
}

TEST(ImageCreate, InitDefaultsOverwritesEveryField) {
  // The image is a plain stack object whose garbage bytes would show through in any field the
  // initialiser missed. It never owns memory, so it needs no destroy call.
  oxelImage image;
  memset(&image, 0xA5, sizeof(image));
  oxel::oxelImageInitDefaults(&image);
  // The expected record is all zero apart from four fields. Since memcmp also sees padding, the
  // initialiser has to clear the whole structure; assigning the fields one by one could fail here.
  oxelImage expected;
  memset(&expected, 0, sizeof(expected));
  expected.yuvRange = OXEL_RANGE_FULL;
  expected.colorPrimaries = 2;
  expected.transferCharacteristics = 2;
  expected.matrixCoefficients = 2;
  EXPECT_EQ(memcmp(&image, &expected, sizeof(image)), 0);
}

TEST(ImageCreate, AllocationFailuresAreClean) {
  // Creation reports failure only through a null pointer, so the callback translates that into the
  // result code itself. It must also free what it obtained before returning.
  expectCleanAllocationFailures([] {
    oxelImage* image = oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV420);
    if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
    oxelImageDestroy(image);
    return OXEL_RESULT_OK;
  });
  expectCleanAllocationFailures([] {
    oxelImage* image = oxelImageCreateEmpty();
    if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
    oxelImageDestroy(image);
    return OXEL_RESULT_OK;
  });
}

// ---------------------------------------------------------------------------
// Plane allocation, release and transfer

TEST(ImagePlanes, AllocatesPackedPlanesOfTheFormatsGeometry) {
  // Luma rows take width times bytes per sample, and subsampled chroma dimensions round up. For
  // 5x3 4:2:0 at 10 bits that is 5 * 2 = 10 luma bytes, chroma (5 + 1) / 2 = 3 by (3 + 1) / 2 = 2,
  // and 3 * 2 = 6 chroma bytes per row.
  const struct {
    const char* name;
    uint32_t width, height, depth;
    oxelPixelFormat format;
    uint32_t yRowBytes, uvWidth, uvHeight, uvRowBytes;
  } cases[] = {
      {"420 odd 8-bit", 5, 3, 8, OXEL_PIXEL_FORMAT_YUV420, 5, 3, 2, 3},
      {"420 odd 10-bit", 5, 3, 10, OXEL_PIXEL_FORMAT_YUV420, 10, 3, 2, 6},
      {"422 odd 12-bit", 5, 3, 12, OXEL_PIXEL_FORMAT_YUV422, 10, 3, 3, 6},
      {"444 16-bit", 5, 3, 16, OXEL_PIXEL_FORMAT_YUV444, 10, 5, 3, 10},
      {"400 has no chroma", 5, 3, 8, OXEL_PIXEL_FORMAT_YUV400, 5, 0, 0, 0},
      {"1x1 420 9-bit", 1, 1, 9, OXEL_PIXEL_FORMAT_YUV420, 2, 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(oxelImageCreate(c.width, c.height, c.depth, c.format));
    ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
    EXPECT_EQ(image->imageOwnsYUVPlanes, 1);
    EXPECT_NE(image->yuvPlanes[0], nullptr);
    EXPECT_EQ(image->yuvRowBytes[0], c.yRowBytes);
    for (int ch = OXEL_CHANNEL_U; ch <= OXEL_CHANNEL_V; ++ch) {
      EXPECT_EQ(oxelImagePlaneWidth(image.get(), ch), c.uvWidth);
      EXPECT_EQ(oxelImagePlaneHeight(image.get(), ch), c.uvHeight);
      EXPECT_EQ(image->yuvRowBytes[ch], c.uvRowBytes);
      // A chroma pointer must exist exactly when the format has chroma, so 4:0:0 expects null
      // here.
      EXPECT_EQ(image->yuvPlanes[ch] != nullptr, c.uvWidth != 0);
    }
    // The selection covered YUV only, so alpha stays absent and its separate ownership flag stays
    // 0.
    EXPECT_EQ(image->alphaPlane, nullptr);
    EXPECT_EQ(image->imageOwnsAlphaPlane, 0);
    // Every sample of every plane is writable (ASan sees an undersized block).
    fillPattern(image.get());
  }
}

TEST(ImagePlanes, AllocatesAlphaAtLumaSize) {
  // The 4:2:0 format shows that alpha is not subsampled: its rows are 5 samples * 2 bytes = 10
  // bytes and there are 3 of them.
  ImagePtr image(oxelImageCreate(5, 3, 10, OXEL_PIXEL_FORMAT_YUV420));
  ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_A), OXEL_RESULT_OK);
  EXPECT_EQ(image->yuvPlanes[0], nullptr);
  EXPECT_EQ(image->imageOwnsYUVPlanes, 0);
  EXPECT_NE(image->alphaPlane, nullptr);
  EXPECT_EQ(image->alphaRowBytes, 10u);
  EXPECT_EQ(image->imageOwnsAlphaPlane, 1);
  EXPECT_EQ(oxelImagePlaneWidth(image.get(), OXEL_CHANNEL_A), 5u);
  EXPECT_EQ(oxelImagePlaneHeight(image.get(), OXEL_CHANNEL_A), 3u);
}

TEST(ImagePlanes, FormatNoneAllocatesNoYUV) {
  ImagePtr image(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_NONE));
  // Having nothing to allocate counts as success, but the ownership flag must stay 0 because no
  // plane was obtained.
  ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(image->yuvPlanes[c], nullptr);
  EXPECT_EQ(image->imageOwnsYUVPlanes, 0);
}

TEST(ImagePlanes, RefusesEmptyAndOversizedImages) {
  // The large cases sit at or beyond the point where 32-bit sizes fail. A width of 2^31 with
  // two-byte samples needs 2^32 bytes per row, which wraps to 0. 65536 * 32768 and 32768 * 2 *
  // 32768 are both exactly 2^31, and that is already refused.
  const struct {
    const char* name;
    uint32_t width, height, depth;
  } cases[] = {
      {"zero width", 0, 4, 8},
      {"zero height", 4, 0, 8},
      {"16-bit width 2^31", 0x80000000u, 1, 10},
      {"8-bit plane of exactly 2^31 bytes", 65536, 32768, 8},
      {"16-bit plane of exactly 2^31 bytes", 32768, 32768, 16},
      {"8-bit rows of 2^32-1 bytes", 0xFFFFFFFFu, 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creation accepts these dimensions because it allocates no planes; the size check belongs to
    // oxelImageAllocatePlanes.
    ImagePtr image(oxelImageCreate(c.width, c.height, c.depth, OXEL_PIXEL_FORMAT_YUV420));
    EXPECT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_ALL), OXEL_RESULT_INVALID_ARGUMENT);
    // A refusal must leave neither planes nor ownership flags behind, even though all planes were
    // requested.
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(image->yuvPlanes[ch], nullptr);
    EXPECT_EQ(image->alphaPlane, nullptr);
    EXPECT_EQ(image->imageOwnsYUVPlanes, 0);
    EXPECT_EQ(image->imageOwnsAlphaPlane, 0);
  }
}

TEST(ImagePlanes, KeepsAPlaneThatAlreadyExists) {
  // The luma plane is supplied with 64-byte rows where packed rows would take 4, so both a
  // replaced pointer and a recomputed stride can be recognised.
  ImagePtr image(oxelImageCreate(4, 2, 8, OXEL_PIXEL_FORMAT_YUV444));
  // Allocated with oxelAlloc: once the image owns its YUV planes it frees it.
  auto* y = static_cast<uint8_t*>(oxelAlloc(64 * 2));
  memset(y, 0x5A, 64 * 2);
  image->yuvPlanes[0] = y;
  image->yuvRowBytes[0] = 64;
  ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  EXPECT_EQ(image->yuvPlanes[0], y);
  EXPECT_EQ(image->yuvRowBytes[0], 64u);
  EXPECT_EQ(y[64 * 2 - 1], 0x5A) << "an existing plane is not cleared";
  // Only the missing chroma planes are created, with packed rows of 4 bytes.
  EXPECT_EQ(image->yuvRowBytes[1], 4u);
  // One flag covers all three YUV planes. Once a plane has been allocated, the supplied luma plane
  // passes into the image's ownership too, so a stack array could not be used here.
  EXPECT_EQ(image->imageOwnsYUVPlanes, 1);
}

TEST(ImagePlanes, AllocationFailuresAreClean) {
  // The two depths cover one-byte and two-byte samples, and the odd 33x17 size makes the chroma
  // planes round up.
  for (uint32_t depth : {8u, 12u}) {
    SCOPED_TRACE(depth);
    expectCleanAllocationFailures([depth] {
      oxelImage* image = oxelImageCreate(33, 17, depth, OXEL_PIXEL_FORMAT_YUV420);
      if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
      // The result is kept in a variable because the image must be destroyed on success and on
      // failure alike, including when only some planes were allocated.
      const oxelResult result = oxelImageAllocatePlanes(image, OXEL_PLANES_ALL);
      oxelImageDestroy(image);
      return result;
    });
  }
}

TEST(ImagePlanes, FreeReleasesOnlyOwnedPlanes) {
  // One 16-byte array stands in for all three 4x4 planes. This works because the YUV ownership
  // flag is still 0 from creation.
  uint8_t borrowed[16] = {};
  ImagePtr image(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV444));
  for (int c = 0; c < 3; ++c) {
    image->yuvPlanes[c] = borrowed;
    image->yuvRowBytes[c] = 4;
  }
  // Allocating alpha gives the image one owned plane beside the borrowed ones, so the two
  // ownership flags are seen to act independently.
  ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_A), OXEL_RESULT_OK);
  oxelImageFreePlanes(image.get(), OXEL_PLANES_YUV);  // a free of the stack array would crash
  // Borrowed pointers are forgotten rather than freed, and the row sizes are reset with them.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(image->yuvPlanes[c], nullptr);
    EXPECT_EQ(image->yuvRowBytes[c], 0u);
  }
  EXPECT_NE(image->alphaPlane, nullptr) << "alpha was not selected";
  oxelImageFreePlanes(image.get(), OXEL_PLANES_A);
  EXPECT_EQ(image->alphaPlane, nullptr);
  EXPECT_EQ(image->alphaRowBytes, 0u);
  EXPECT_EQ(image->imageOwnsAlphaPlane, 0);
}

TEST(ImagePlanes, FreeWithFormatNoneLeavesYUVFields) {
  uint8_t borrowed[4] = {};
  ImagePtr image(oxelImageCreate(2, 2, 8, OXEL_PIXEL_FORMAT_NONE));
  image->yuvPlanes[0] = borrowed;
  image->yuvRowBytes[0] = 2;
  // With no pixel format the YUV part is passed over even when selected, so a pointer stored by
  // hand survives the call.
  oxelImageFreePlanes(image.get(), OXEL_PLANES_ALL);
  EXPECT_EQ(image->yuvPlanes[0], borrowed);
  EXPECT_EQ(image->yuvRowBytes[0], 2u);
  // The pointer is removed by hand because freeing planes does not clear it for this format.
  image->yuvPlanes[0] = nullptr;
}

TEST(ImagePlanes, StealMovesPlanesWithTheirOwnership) {
  // The formats differ so that the format moving along with the planes becomes visible.
  ImagePtr src(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV422));
  ImagePtr dst(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV444));
  ASSERT_EQ(oxelImageAllocatePlanes(src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  ASSERT_EQ(oxelImageAllocatePlanes(dst.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  // The addresses are saved first, because stealing sets the source pointers to null.
  uint8_t* planes[3] = {src->yuvPlanes[0], src->yuvPlanes[1], src->yuvPlanes[2]};
  uint8_t* alpha = src->alphaPlane;

  // dst's own planes are freed first (a leak would show under ASan).
  oxelImageStealPlanes(dst.get(), src.get(), OXEL_PLANES_YUV);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(dst->yuvPlanes[c], planes[c]);
    EXPECT_EQ(src->yuvPlanes[c], nullptr);
    EXPECT_EQ(src->yuvRowBytes[c], 0u);
  }
  // Rows of 2 bytes belong to 4:2:2 chroma of a 4-wide image; the destination's own 4:4:4 rows had
  // 4. A stale row size or format would describe the stolen planes wrongly.
  EXPECT_EQ(dst->yuvRowBytes[1], 2u);
  EXPECT_EQ(dst->yuvFormat, OXEL_PIXEL_FORMAT_YUV422);
  EXPECT_EQ(src->yuvFormat, OXEL_PIXEL_FORMAT_YUV422);
  // Ownership has to leave the source when it reaches the destination, otherwise both images would
  // free the same planes.
  EXPECT_EQ(dst->imageOwnsYUVPlanes, 1);
  EXPECT_EQ(src->imageOwnsYUVPlanes, 0);
  EXPECT_EQ(src->alphaPlane, alpha) << "alpha was not selected";
  EXPECT_NE(dst->alphaPlane, alpha);

  // Alpha moves independently and replaces the plane the destination still held from its own
  // allocation.
  oxelImageStealPlanes(dst.get(), src.get(), OXEL_PLANES_A);
  EXPECT_EQ(dst->alphaPlane, alpha);
  EXPECT_EQ(dst->alphaRowBytes, 4u);
  EXPECT_EQ(dst->imageOwnsAlphaPlane, 1);
  EXPECT_EQ(src->alphaPlane, nullptr);
  EXPECT_EQ(src->alphaRowBytes, 0u);
  EXPECT_EQ(src->imageOwnsAlphaPlane, 0);
}

TEST(ImagePlanes, StealKeepsBorrowedPlanesBorrowed) {
  uint8_t borrowed[16] = {};
  ImagePtr src(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV400));
  ImagePtr dst(oxelImageCreateEmpty());
  // The ownership flag is left at 0, and stealing must carry that 0 over instead of claiming the
  // array.
  src->yuvPlanes[0] = borrowed;
  src->yuvRowBytes[0] = 4;
  oxelImageStealPlanes(dst.get(), src.get(), OXEL_PLANES_ALL);
  EXPECT_EQ(dst->yuvPlanes[0], borrowed);
  EXPECT_EQ(dst->imageOwnsYUVPlanes, 0);
  // Destroying dst must not free the stack array.
}

// ---------------------------------------------------------------------------
// Plane accessors

TEST(ImagePlaneAccess, ReportsZeroForPlanesTheImageCannotHave) {
  ImagePtr mono(oxelImageCreate(5, 3, 8, OXEL_PIXEL_FORMAT_YUV400));
  ASSERT_EQ(oxelImageAllocatePlanes(mono.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  EXPECT_EQ(oxelImagePlaneWidth(mono.get(), OXEL_CHANNEL_Y), 5u);
  EXPECT_EQ(oxelImagePlaneHeight(mono.get(), OXEL_CHANNEL_Y), 3u);
  // 4:0:0 never has chroma, while alpha is possible but not allocated yet. The accessors report
  // zero size for both, so loops over a missing plane run no iterations.
  for (int c : {OXEL_CHANNEL_U, OXEL_CHANNEL_V, OXEL_CHANNEL_A}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(oxelImagePlaneWidth(mono.get(), c), 0u);
    EXPECT_EQ(oxelImagePlaneHeight(mono.get(), c), 0u);
    EXPECT_EQ(oxelImagePlane(mono.get(), c), nullptr);
    EXPECT_EQ(oxelImagePlaneRowBytes(mono.get(), c), 0u);
  }
  // Once the plane exists, the same alpha queries report luma dimensions.
  ASSERT_EQ(oxelImageAllocatePlanes(mono.get(), OXEL_PLANES_A), OXEL_RESULT_OK);
  EXPECT_EQ(oxelImagePlane(mono.get(), OXEL_CHANNEL_A), mono->alphaPlane);
  EXPECT_EQ(oxelImagePlaneRowBytes(mono.get(), OXEL_CHANNEL_A), 5u);
  EXPECT_EQ(oxelImagePlaneWidth(mono.get(), OXEL_CHANNEL_A), 5u);
  // Channel numbers outside Y to A, including a negative one, give zero or null, so callers need
  // no range check of their own.
  for (int c : {4, -1, 255}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(oxelImagePlaneWidth(mono.get(), c), 0u);
    EXPECT_EQ(oxelImagePlaneHeight(mono.get(), c), 0u);
    EXPECT_EQ(oxelImagePlane(mono.get(), c), nullptr);
    EXPECT_EQ(oxelImagePlaneRowBytes(mono.get(), c), 0u);
  }
}

TEST(ImagePlaneAccess, ChromaSizeRoundsUpWithoutWrapping) {
  // No planes are allocated, so chroma sizes follow from dimensions and format alone. Rounding up
  // as (width + 1) / 2 in 32 bits would wrap 2^32 - 1 to 0 and yield 0 instead of 2^31.
  ImagePtr image(oxelImageCreate(0xFFFFFFFFu, 0xFFFFFFFFu, 8, OXEL_PIXEL_FORMAT_YUV420));
  EXPECT_EQ(oxelImagePlaneWidth(image.get(), OXEL_CHANNEL_U), 0x80000000u);
  EXPECT_EQ(oxelImagePlaneHeight(image.get(), OXEL_CHANNEL_V), 0x80000000u);
}

TEST(ImagePlaneAccess, UsesU16AboveEightBits) {
  ImagePtr image(oxelImageCreate(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444));
  EXPECT_EQ(oxelImageUsesU16(image.get()), 0);
  // Changing depth on the same image changes the answer at once, so the sample size is derived
  // from depth and not stored at creation.
  image->depth = 9;
  EXPECT_EQ(oxelImageUsesU16(image.get()), 1);
}

// ---------------------------------------------------------------------------
// Opacity

TEST(ImageOpaque, ComparesEveryAlphaSampleWithTheDepthsMaximum) {
  // Each lower value is one less than the maximum for its depth, for example 1022 against 1023 at
  // 10 bits, so a comparison with a wrong maximum or a tolerance fails.
  const struct {
    uint32_t depth;
    uint32_t lower;  // a value just below the maximum
  } cases[] = {{8, 254}, {10, 1022}, {12, 4094}, {16, 65534}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    ImagePtr image(oxelImageCreate(3, 2, c.depth, OXEL_PIXEL_FORMAT_YUV444));
    const uint32_t maxValue = (1u << c.depth) - 1;
    // Rows padded with zero bytes: padding is not part of the picture.
    const uint32_t rowBytes = 3 * (c.depth > 8 ? 2 : 1) + 4;
    // With 4 bytes of padding, rows take 3 + 4 = 7 bytes at 8 bits and 6 + 4 = 10 above. If the
    // padding were read as samples, its zeros would make an opaque image look transparent.
    std::vector<uint8_t> alpha(rowBytes * 2, 0);
    image->alphaPlane = alpha.data();
    image->alphaRowBytes = rowBytes;
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 3; ++x) setSample(image.get(), OXEL_CHANNEL_A, x, y, maxValue);
    EXPECT_EQ(oxelImageIsOpaque(image.get()), 1);
    // Position 5 maps to x 2, y 1 in the 3x2 image. Each sample is set back to the maximum
    // afterwards, so one changed sample at a time decides the result.
    for (uint32_t pos : {0u, 5u}) {  // first and last sample
      SCOPED_TRACE(pos);
      setSample(image.get(), OXEL_CHANNEL_A, pos % 3, pos / 3, c.lower);
      EXPECT_EQ(oxelImageIsOpaque(image.get()), 0);
      setSample(image.get(), OXEL_CHANNEL_A, pos % 3, pos / 3, maxValue);
    }
    // The vector is declared after the image and so is destroyed first; detaching it keeps the
    // image from holding a dangling pointer.
    image->alphaPlane = nullptr;
  }
}

TEST(ImageOpaque, TrueWithoutAlphaOrRows) {
  // Three states are tried on one image: no alpha counts as opaque, all-zero alpha does not, and
  // zero height counts as opaque again because there is no sample to contradict it.
  ImagePtr image(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV444));
  EXPECT_EQ(oxelImageIsOpaque(image.get()), 1);
  uint8_t alpha[16] = {};
  image->alphaPlane = alpha;
  image->alphaRowBytes = 4;
  EXPECT_EQ(oxelImageIsOpaque(image.get()), 0);
  image->height = 0;
  EXPECT_EQ(oxelImageIsOpaque(image.get()), 1);
  image->alphaPlane = nullptr;
}

// ---------------------------------------------------------------------------
// View rectangles

TEST(ImageViewRect, ChecksBoundsAndChromaAlignment) {
  // Rectangles are {x, y, width, height} against an 8x6 source. Only the origin must match chroma
  // subsampling; {2, 2, 3, 3} has odd sizes and is valid for 4:2:0. In the wrapping cases
  // 0xFFFFFFFF + 2 becomes 1 and 0xFFFFFFFE + 4 becomes 2, which a plain 32-bit sum check would
  // accept.
  const struct {
    const char* name;
    oxelPixelFormat format;
    oxelCropRect rect;
    oxelResult expected;
  } cases[] = {
      {"whole image", OXEL_PIXEL_FORMAT_YUV420, {0, 0, 8, 6}, OXEL_RESULT_OK},
      {"420 odd x", OXEL_PIXEL_FORMAT_YUV420, {1, 0, 2, 2}, OXEL_RESULT_INVALID_ARGUMENT},
      {"420 odd y", OXEL_PIXEL_FORMAT_YUV420, {0, 1, 2, 2}, OXEL_RESULT_INVALID_ARGUMENT},
      {"420 even", OXEL_PIXEL_FORMAT_YUV420, {2, 2, 3, 3}, OXEL_RESULT_OK},
      {"444 odd", OXEL_PIXEL_FORMAT_YUV444, {1, 1, 2, 2}, OXEL_RESULT_OK},
      {"422 odd y", OXEL_PIXEL_FORMAT_YUV422, {0, 1, 2, 2}, OXEL_RESULT_OK},
      {"422 odd x", OXEL_PIXEL_FORMAT_YUV422, {1, 0, 2, 2}, OXEL_RESULT_INVALID_ARGUMENT},
      {"400 odd", OXEL_PIXEL_FORMAT_YUV400, {1, 1, 2, 2}, OXEL_RESULT_OK},
      {"too wide", OXEL_PIXEL_FORMAT_YUV444, {0, 0, 9, 1}, OXEL_RESULT_INVALID_ARGUMENT},
      {"too tall", OXEL_PIXEL_FORMAT_YUV444, {0, 0, 1, 7}, OXEL_RESULT_INVALID_ARGUMENT},
      {"x past right edge", OXEL_PIXEL_FORMAT_YUV444, {7, 0, 2, 1}, OXEL_RESULT_INVALID_ARGUMENT},
      {"y past bottom edge", OXEL_PIXEL_FORMAT_YUV444, {0, 5, 1, 2}, OXEL_RESULT_INVALID_ARGUMENT},
      {"touching both edges", OXEL_PIXEL_FORMAT_YUV444, {7, 5, 1, 1}, OXEL_RESULT_OK},
      {"x + width wraps",
       OXEL_PIXEL_FORMAT_YUV444,
       {0xFFFFFFFFu, 0, 2, 1},
       OXEL_RESULT_INVALID_ARGUMENT},
      {"y + height wraps",
       OXEL_PIXEL_FORMAT_YUV444,
       {0, 0xFFFFFFFEu, 1, 4},
       OXEL_RESULT_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr src(oxelImageCreate(8, 6, 8, c.format));
    ASSERT_EQ(oxelImageAllocatePlanes(src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
    ImagePtr dst(oxelImageCreateEmpty());
    // A marker width that no rectangle in the table uses, so a refused call that already wrote to
    // the destination is noticed.
    dst->width = 77;
    EXPECT_EQ(oxelImageSetViewRect(dst.get(), src.get(), &c.rect), c.expected);
    if (c.expected == OXEL_RESULT_OK) {
      EXPECT_EQ(dst->width, c.rect.width);
      EXPECT_EQ(dst->height, c.rect.height);
      EXPECT_EQ(dst->yuvFormat, c.format);
    } else {
      EXPECT_EQ(dst->width, 77u) << "a refused view leaves dst untouched";
      EXPECT_EQ(dst->yuvPlanes[0], nullptr);
    }
  }
}

TEST(ImageViewRect, WindowReadsThroughTheSourceStrides) {
  // The origins are even wherever that axis is subsampled and odd where it is not, so the window
  // offset is tested with and without chroma shifts.
  const struct {
    const char* name;
    uint32_t depth;
    oxelPixelFormat format;
    oxelCropRect rect;
  } cases[] = {
      {"420 8-bit", 8, OXEL_PIXEL_FORMAT_YUV420, {2, 4, 5, 3}},
      {"420 10-bit", 10, OXEL_PIXEL_FORMAT_YUV420, {4, 2, 3, 4}},
      {"422 12-bit odd y", 12, OXEL_PIXEL_FORMAT_YUV422, {2, 3, 4, 2}},
      {"444 16-bit odd x and y", 16, OXEL_PIXEL_FORMAT_YUV444, {3, 1, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr src(oxelImageCreate(9, 7, c.depth, c.format));
    ASSERT_EQ(oxelImageAllocatePlanes(src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
    fillPattern(src.get());
    // The count is taken once the source is complete, so only the view's own allocations can
    // change it inside the inner scope.
    const int64_t liveBefore = oxel::testing::liveAllocations();
    {
      ImagePtr view(oxelImageCreateEmpty());
      const uint8_t icc[] = {1, 2};
      // The profile is attached before the view is set, to show that making a view replaces planes
      // and description but keeps existing payloads.
      ASSERT_EQ(oxelImageSetProfileICC(view.get(), icc, sizeof(icc)), OXEL_RESULT_OK);
      ASSERT_EQ(oxelImageSetViewRect(view.get(), src.get(), &c.rect), OXEL_RESULT_OK);
      EXPECT_EQ(view->imageOwnsYUVPlanes, 0);
      EXPECT_EQ(view->imageOwnsAlphaPlane, 0);
      EXPECT_EQ(view->depth, c.depth);
      EXPECT_EQ(view->icc.size, 2u) << "payloads are not touched";
      oxelPixelFormatInfo info;
      oxelGetPixelFormatInfo(c.format, &info);
      for (int ch = OXEL_CHANNEL_Y; ch <= OXEL_CHANNEL_A; ++ch) {
        SCOPED_TRACE(ch);
        // A view keeps the source's row size rather than one for its own narrower width, since its
        // next row still lies a full source row further on.
        EXPECT_EQ(oxelImagePlaneRowBytes(view.get(), ch), oxelImagePlaneRowBytes(src.get(), ch));
        const bool chroma = ch == OXEL_CHANNEL_U || ch == OXEL_CHANNEL_V;
        // Chroma origins are the rectangle's origin shifted by the format's subsampling. For 4:2:0
        // at {4, 2} the view's first chroma sample must be source sample (2, 1); for 4:2:2 at {2,
        // 3} it is (1, 3), because only x is shifted.
        expectPattern(view.get(), src.get(), ch, chroma ? c.rect.x >> info.chromaShiftX : c.rect.x,
                      chroma ? c.rect.y >> info.chromaShiftY : c.rect.y);
      }
    }
    EXPECT_EQ(oxel::testing::liveAllocations(), liveBefore)
        << "destroying the view frees its own record and icc, not the source's planes";
    // The source's planes are still usable after the view is gone.
    expectPattern(src.get(), src.get(), OXEL_CHANNEL_Y, 0, 0);
  }
}

TEST(ImageViewRect, ReplacesTheViewsOwnPlanes) {
  ImagePtr src(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV444));
  ASSERT_EQ(oxelImageAllocatePlanes(src.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  ImagePtr view(oxelImageCreate(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444));
  // The view starts out owning planes, alpha included. Setting the rectangle has to release them
  // and clear the ownership flags before borrowed pointers take their place.
  ASSERT_EQ(oxelImageAllocatePlanes(view.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  const oxelCropRect rect = {1, 1, 2, 2};
  ASSERT_EQ(oxelImageSetViewRect(view.get(), src.get(), &rect), OXEL_RESULT_OK);
  // The window starts at row 1, column 1 of 4-byte rows, so its first sample lies 4 + 1 = 5 bytes
  // into the source plane.
  EXPECT_EQ(view->yuvPlanes[0], src->yuvPlanes[0] + 4 + 1);
  EXPECT_EQ(view->alphaPlane, nullptr) << "the source has no alpha";
  EXPECT_EQ(view->imageOwnsYUVPlanes, 0);
}

// ---------------------------------------------------------------------------
// Deep copy

TEST(ImageCopy, CopiesEverything) {
  ImagePtr src(createRichImage());
  ASSERT_NE(src.get(), nullptr);
  ImagePtr dst(oxelImageCreateEmpty());
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);

  expectSameDescription(dst.get(), src.get());
  EXPECT_EQ(bytesOf(dst->icc), bytesOf(src->icc));
  // Equal contents at different addresses show a deep copy; shared memory would be freed twice
  // when both images are destroyed.
  EXPECT_NE(dst->icc.data, src->icc.data);
  EXPECT_EQ(bytesOf(dst->exif), bytesOf(src->exif));
  EXPECT_EQ(bytesOf(dst->xmp), bytesOf(src->xmp));
  ASSERT_EQ(dst->numProperties, 2u);
  // A shared property array would make the per-entry checks below compare the array with itself.
  ASSERT_NE(dst->properties, src->properties);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(memcmp(dst->properties[i].boxtype, src->properties[i].boxtype, 4), 0);
    EXPECT_EQ(memcmp(dst->properties[i].usertype, src->properties[i].usertype, 16), 0);
    EXPECT_EQ(bytesOf(dst->properties[i].boxPayload), bytesOf(src->properties[i].boxPayload));
    EXPECT_NE(dst->properties[i].boxPayload.data, src->properties[i].boxPayload.data);
  }

  EXPECT_EQ(dst->imageOwnsYUVPlanes, 1);
  EXPECT_EQ(dst->imageOwnsAlphaPlane, 1);
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    SCOPED_TRACE(c);
    // The planes must be separate before their samples are compared, otherwise the pattern check
    // would only read the source again.
    ASSERT_NE(oxelImagePlane(dst.get(), c), oxelImagePlane(src.get(), c));
    expectPattern(dst.get(), src.get(), c, 0, 0);
  }

  ASSERT_NE(dst->gainMap, nullptr);
  ASSERT_NE(dst->gainMap, src->gainMap);
  expectSameGainMapMetadata(dst->gainMap, src->gainMap);
  EXPECT_NE(dst->gainMap->altICC.data, src->gainMap->altICC.data);
  ASSERT_NE(dst->gainMap->image, nullptr);
  expectSameDescription(dst->gainMap->image, src->gainMap->image);
  EXPECT_EQ(dst->gainMap->image->imageOwnsYUVPlanes, 1);
  // Luma is the only plane of the 4:0:0 gain map image.
  expectPattern(dst->gainMap->image, src->gainMap->image, OXEL_CHANNEL_Y, 0, 0);
}

TEST(ImageCopy, CopiesRowsThroughEachImagesStride) {
  ImagePtr src(oxelImageCreate(3, 2, 12, OXEL_PIXEL_FORMAT_YUV400));
  // Rows hold 3 samples * 2 bytes = 6 used bytes and 14 bytes of padding. The 0xEE filler would
  // show up in the second row if the copy treated the source as packed.
  std::vector<uint8_t> y(2 * 20, 0xEE);
  src->yuvPlanes[0] = y.data();
  src->yuvRowBytes[0] = 20;  // padded rows
  fillPattern(src.get());
  ImagePtr dst(oxelImageCreateEmpty());
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  EXPECT_EQ(dst->yuvRowBytes[0], 6u) << "the copy is packed";
  expectPattern(dst.get(), src.get(), OXEL_CHANNEL_Y, 0, 0);
  EXPECT_EQ(dst->yuvPlanes[1], nullptr);
  // The vector goes out of scope before the source image does, so the borrowed pointer is removed
  // first.
  src->yuvPlanes[0] = nullptr;
}

TEST(ImageCopy, CopiesOnlyTheSelectedPlanes) {
  ImagePtr src(createRichImage());
  ASSERT_NE(src.get(), nullptr);
  // The destination already has planes of another size, depth and format, so the copy cannot reuse
  // them as they are.
  ImagePtr dst(oxelImageCreate(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444));
  ASSERT_EQ(oxelImageAllocatePlanes(dst.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);

  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_A), OXEL_RESULT_OK);
  // Planes that were not selected are removed, not kept: the old 2x2 planes would no longer fit
  // the copied description.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(dst->yuvPlanes[c], nullptr);
  EXPECT_EQ(dst->imageOwnsYUVPlanes, 0);
  ASSERT_NE(dst->alphaPlane, nullptr);
  expectPattern(dst.get(), src.get(), OXEL_CHANNEL_A, 0, 0);
  // The plane selection also applies to the gain map's image, which has only luma to offer.
  EXPECT_EQ(dst->gainMap->image->yuvPlanes[0], nullptr) << "the gain map image has no alpha";

  // Copying again into the same destination with the opposite selection drops the alpha plane from
  // the first copy and fills the gain map's luma.
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  EXPECT_EQ(dst->alphaPlane, nullptr);
  expectPattern(dst.get(), src.get(), OXEL_CHANNEL_V, 0, 0);
  expectPattern(dst->gainMap->image, src->gainMap->image, OXEL_CHANNEL_Y, 0, 0);
}

TEST(ImageCopy, WithoutPlanesCarriesTheWholeDescription) {
  ImagePtr src(createRichImage());
  ASSERT_NE(src.get(), nullptr);
  ImagePtr dst(oxelImageCreateEmpty());
  // A selection of 0 still creates the gain map and its image record, but neither image receives
  // any planes.
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), 0), OXEL_RESULT_OK);
  expectSameDescription(dst.get(), src.get());
  EXPECT_EQ(bytesOf(dst->xmp), bytesOf(src->xmp));
  EXPECT_EQ(dst->numProperties, 2u);
  EXPECT_EQ(dst->yuvPlanes[0], nullptr);
  EXPECT_EQ(dst->alphaPlane, nullptr);
  ASSERT_NE(dst->gainMap, nullptr);
  expectSameGainMapMetadata(dst->gainMap, src->gainMap);
  ASSERT_NE(dst->gainMap->image, nullptr);
  expectSameDescription(dst->gainMap->image, src->gainMap->image);
  EXPECT_EQ(dst->gainMap->image->yuvPlanes[0], nullptr);
}

TEST(ImageCopy, ReplacesDestinationPayloadsAndProperties) {
  // The source carries one property and nothing else, while the destination starts out full, so
  // whatever the destination keeps must have come from the source.
  ImagePtr src(oxelImageCreate(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444));
  const uint8_t box[4] = {'f', 'r', 'e', 'e'};
  const uint8_t zero[16] = {};
  ASSERT_EQ(oxelImagePushProperty(src.get(), box, zero, kPayloadB, sizeof(kPayloadB)),
            OXEL_RESULT_OK);
  ImagePtr dst(createRichImage());
  ASSERT_NE(dst.get(), nullptr);
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  // An absent payload in the source clears the destination's payload, so no profile or metadata
  // from the earlier picture remains.
  EXPECT_EQ(dst->icc.data, nullptr);
  EXPECT_EQ(dst->exif.data, nullptr);
  EXPECT_EQ(dst->xmp.data, nullptr);
  ASSERT_EQ(dst->numProperties, 1u);
  EXPECT_EQ(memcmp(dst->properties[0].boxtype, "free", 4), 0);
  EXPECT_EQ(bytesOf(dst->properties[0].boxPayload),
            std::vector<uint8_t>(kPayloadB, kPayloadB + sizeof(kPayloadB)));
  EXPECT_EQ(dst->gainMap, nullptr) << "src has no gain map";
  EXPECT_EQ(dst->yuvPlanes[0], nullptr) << "src has no planes";
  EXPECT_EQ(dst->alphaPlane, nullptr);

  // The last step goes from one property to none, which must release the array itself and not just
  // reset the count.
  ImagePtr bare(oxelImageCreate(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444));
  ASSERT_EQ(oxelImageCopy(dst.get(), bare.get(), 0), OXEL_RESULT_OK);
  EXPECT_EQ(dst->properties, nullptr);
  EXPECT_EQ(dst->numProperties, 0u);
}

TEST(ImageCopy, GainMapWithoutImageRemovesTheDestinationsImage) {
  ImagePtr src(oxelImageCreate(2, 2, 8, OXEL_PIXEL_FORMAT_YUV444));
  src->gainMap = oxelGainMapCreate();
  ASSERT_NE(src->gainMap, nullptr);
  // A value other than the default 0 shows that metadata is copied even when the source gain map
  // has no image.
  src->gainMap->altDepth = 12;
  ImagePtr dst(createRichImage());
  ASSERT_NE(dst.get(), nullptr);
  // The pointer is remembered so that reuse of the record can be told apart from freeing it and
  // creating another.
  oxelGainMap* dstGainMap = dst->gainMap;
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  EXPECT_EQ(dst->gainMap, dstGainMap) << "an existing gain map record is reused";
  EXPECT_EQ(dst->gainMap->image, nullptr);
  expectSameGainMapMetadata(dst->gainMap, src->gainMap);
}

TEST(ImageCopy, RefusesColourPlanesWithoutChroma) {
  ImagePtr src(oxelImageCreate(4, 4, 8, OXEL_PIXEL_FORMAT_YUV420));
  ASSERT_EQ(oxelImageAllocatePlanes(src.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  const uint8_t icc[] = {7};
  ASSERT_EQ(oxelImageSetProfileICC(src.get(), icc, sizeof(icc)), OXEL_RESULT_OK);
  // The chroma pointer is set aside and put back later: the source still owns that plane and can
  // free it only through its field.
  uint8_t* u = src->yuvPlanes[1];
  src->yuvPlanes[1] = nullptr;
  ImagePtr dst(oxelImageCreateEmpty());
  EXPECT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_ALL), OXEL_RESULT_INVALID_ARGUMENT);
  // The steps before the plane check have run: dst is partly updated.
  EXPECT_EQ(dst->width, 4u);
  EXPECT_EQ(dst->icc.size, 1u);
  EXPECT_EQ(dst->yuvPlanes[0], nullptr);
  src->yuvPlanes[1] = u;

  // Without the YUV selection the missing chroma plane does not matter.
  EXPECT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_A), OXEL_RESULT_OK);
}

TEST(ImageCopy, CopySamplesLeavesUnselectedPlanes) {
  ImagePtr src(oxelImageCreate(3, 3, 8, OXEL_PIXEL_FORMAT_YUV420));
  ImagePtr dst(oxelImageCreate(3, 3, 8, OXEL_PIXEL_FORMAT_YUV420));
  ASSERT_EQ(oxelImageAllocatePlanes(src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  ASSERT_EQ(oxelImageAllocatePlanes(dst.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  fillPattern(src.get());
  // Each 3x3 plane at 8 bits is 9 packed bytes. The filler marks the planes that the next call
  // must not write to.
  memset(dst->yuvPlanes[0], 0xCC, 9);
  memset(dst->alphaPlane, 0xCC, 9);
  // Unlike oxelImageCopy, this call works on planes that already exist in both images and leaves
  // unselected ones alone instead of removing them.
  oxel::oxelImageCopySamples(dst.get(), src.get(), OXEL_PLANES_A);
  expectPattern(dst.get(), src.get(), OXEL_CHANNEL_A, 0, 0);
  EXPECT_EQ(dst->yuvPlanes[0][8], 0xCC);
  memset(dst->alphaPlane, 0xCC, 9);
  oxel::oxelImageCopySamples(dst.get(), src.get(), OXEL_PLANES_YUV);
  expectPattern(dst.get(), src.get(), OXEL_CHANNEL_U, 0, 0);
  EXPECT_EQ(dst->alphaPlane[0], 0xCC);
}

TEST(ImageCopy, MonochromeNeedsOnlyLuma) {
  ImagePtr src(oxelImageCreate(3, 3, 10, OXEL_PIXEL_FORMAT_YUV400));
  // The chroma pointers stay null here. The copy must accept that for 4:0:0, although it refuses a
  // missing chroma plane for 4:2:0.
  ASSERT_EQ(oxelImageAllocatePlanes(src.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
  fillPattern(src.get());
  ImagePtr dst(oxelImageCreateEmpty());
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  expectPattern(dst.get(), src.get(), OXEL_CHANNEL_Y, 0, 0);
  EXPECT_EQ(dst->yuvPlanes[1], nullptr);
  EXPECT_EQ(dst->alphaPlane, nullptr);
}

TEST(ImageCopy, AllocationFailuresAreClean) {
  ImagePtr src(createRichImage());
  ASSERT_NE(src.get(), nullptr);
  // The two selections separate failures while copying planes from failures while copying only
  // payloads, properties and the gain map. One source serves all runs because copying does not
  // modify it.
  for (oxelPlanesFlags planes : {oxelPlanesFlags{OXEL_PLANES_ALL}, oxelPlanesFlags{0}}) {
    SCOPED_TRACE(planes);
    expectCleanAllocationFailures([&] {
      oxelImage* dst = oxelImageCreateEmpty();
      if (!dst) return OXEL_RESULT_OUT_OF_MEMORY;
      const oxelResult result = oxelImageCopy(dst, src.get(), planes);
      oxelImageDestroy(dst);
      return result;
    });
  }
  // Into a destination that already holds everything (replacing, not adding).
  expectCleanAllocationFailures([&] {
    // The destination is built inside the callback, so its own allocations are also subject to
    // failure. Its inputs are fixed and valid, which is why null is reported as out of memory.
    oxelImage* dst = createRichImage();
    if (!dst) return OXEL_RESULT_OUT_OF_MEMORY;
    const oxelResult result = oxelImageCopy(dst, src.get(), OXEL_PLANES_ALL);
    oxelImageDestroy(dst);
    return result;
  });
}

// ---------------------------------------------------------------------------
// Properties

TEST(ImageProperty, OpaquePropertyRefusesKnownTypes) {
  ImagePtr image(oxelImageCreateEmpty());
  // Types that the library handles itself are refused, and uuid is among them because such
  // properties go through oxelImageAddUUIDProperty. A refusal must leave the list empty with no
  // array allocated.
  for (const char* type : {"ftyp", "uuid", "colr", "av1C", "ispe", "mdat"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(oxelImageAddOpaqueProperty(image.get(), reinterpret_cast<const uint8_t*>(type),
                                         kPayloadA, sizeof(kPayloadA)),
              OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(image->numProperties, 0u);
    EXPECT_EQ(image->properties, nullptr);
  }
}

TEST(ImageProperty, OpaquePropertyAppendsWithZeroUsertype) {
  ImagePtr image(oxelImageCreateEmpty());
  // Comparison is byte-wise: a case variant of a known type is not known.
  const uint8_t type[4] = {'c', 'o', 'l', 'R'};
  ASSERT_EQ(oxelImageAddOpaqueProperty(image.get(), type, kPayloadA, sizeof(kPayloadA)),
            OXEL_RESULT_OK);
  ASSERT_EQ(image->numProperties, 1u);
  // This reference points into the property array and is valid only until another property is
  // added, since the array may move when it grows.
  const oxelImageItemProperty& p = image->properties[0];
  EXPECT_EQ(memcmp(p.boxtype, type, 4), 0);
  const uint8_t zero[16] = {};
  EXPECT_EQ(memcmp(p.usertype, zero, 16), 0);
  EXPECT_EQ(bytesOf(p.boxPayload), std::vector<uint8_t>(kPayloadA, kPayloadA + sizeof(kPayloadA)));
}

TEST(ImageProperty, KnownBoxTypeTable) {
  // The first, fourteenth and last entries are pinned, so inserting or reordering types in the
  // table fails here even if lookups still work.
  EXPECT_EQ(memcmp(oxel::oxelKnownBoxTypes[0], "ftyp", 4), 0);
  EXPECT_EQ(memcmp(oxel::oxelKnownBoxTypes[13], "av1C", 4), 0);
  EXPECT_EQ(memcmp(oxel::oxelKnownBoxTypes[oxel::kKnownBoxTypeCount - 1], "mdat", 4), 0);
  for (uint32_t i = 0; i < oxel::kKnownBoxTypeCount; ++i) {
    EXPECT_TRUE(oxel::oxelIsKnownPropertyType(
        reinterpret_cast<const uint8_t*>(oxel::oxelKnownBoxTypes[i])));
  }
  // None of these is in the table, including the upper-case variant of a listed type.
  for (const char* type : {"free", "skip", "moov", "tmap", "abcd", "FTYP"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(oxel::oxelIsKnownPropertyType(reinterpret_cast<const uint8_t*>(type)));
  }
}

// The high nibble of byte 6 must be 1 to 8, and the top two bits of byte 8 must be 10, meaning
// 0x80 to 0xBF. The table tries both ends of each range and the values just outside: nibbles 0 and
// 9, and bytes 0x7F and 0xC0.
TEST(ImageProperty, UUIDPropertyNeedsVariant10AndVersion1To8) {
  const struct {
    uint8_t byte6, byte8;
    bool valid;
  } cases[] = {
      {0x4F, 0x9A, true},  {0x10, 0x80, true},  {0x8F, 0xBF, true},  {0x0F, 0x9A, false},
      {0x9F, 0x9A, false}, {0x4F, 0x7F, false}, {0x4F, 0xC0, false}, {0x00, 0x00, false},
  };
  for (const auto& c : cases) {
    // The conversion to int makes the bytes print as hexadecimal numbers; a uint8_t would be
    // streamed as a character.
    SCOPED_TRACE(testing::Message()
                 << std::hex << "byte6 " << int{c.byte6} << " byte8 " << int{c.byte8});
    uint8_t uuid[16];
    // The other fourteen bytes come from a valid value, so only the two overwritten bytes decide
    // the outcome.
    memcpy(uuid, kUsertype, 16);
    uuid[6] = c.byte6;
    uuid[8] = c.byte8;
    EXPECT_EQ(oxel::oxelIsValidUserUUID(uuid), c.valid);
    ImagePtr image(oxelImageCreateEmpty());
    EXPECT_EQ(oxelImageAddUUIDProperty(image.get(), uuid, kPayloadB, sizeof(kPayloadB)),
              c.valid ? OXEL_RESULT_OK : OXEL_RESULT_INVALID_ARGUMENT);
    ASSERT_EQ(image->numProperties, c.valid ? 1u : 0u);
    if (c.valid) {
      EXPECT_EQ(memcmp(image->properties[0].boxtype, "uuid", 4), 0);
      EXPECT_EQ(memcmp(image->properties[0].usertype, uuid, 16), 0);
      EXPECT_EQ(image->properties[0].boxPayload.size, sizeof(kPayloadB));
    }
  }
}

TEST(ImageProperty, UUIDPropertyRefusesISOReservedUUIDs) {
  // A 4CC followed by ISO's fixed twelve bytes: version nibble 0.
  const uint8_t reserved[16] = {'a',  'b',  'c',  'd',  0x00, 0x11, 0x00, 0x10,
                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  ImagePtr image(oxelImageCreateEmpty());
  // Byte 8 is 0x80 and would pass the variant test, so the zero high nibble of byte 6 is what gets
  // this value refused.
  EXPECT_EQ(oxelImageAddUUIDProperty(image.get(), reserved, nullptr, 0),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(image->numProperties, 0u);
}

TEST(ImageProperty, PushKeepsEarlierEntriesAsTheListGrows) {
  ImagePtr image(oxelImageCreateEmpty());
  const uint8_t zero[16] = {};
  // Four pushes make the array grow repeatedly, and all entries are checked only at the end, so an
  // entry lost or damaged by a later growth is found.
  const char* types[] = {"colr", "abcd", "uuid", "xyz1"};
  for (uint32_t i = 0; i < 4; ++i) {
    // Push takes any type, known ones included (the decoder relies on it).
    const uint8_t payload[2] = {static_cast<uint8_t>(i), 0xFF};
    // The third entry gets the non-zero user type. The last passes a valid pointer with size 0,
    // which must be stored as a null payload.
    ASSERT_EQ(oxelImagePushProperty(image.get(), reinterpret_cast<const uint8_t*>(types[i]),
                                    i == 2 ? kUsertype : zero, payload, i == 3 ? 0 : 2),
              OXEL_RESULT_OK);
  }
  ASSERT_EQ(image->numProperties, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const oxelImageItemProperty& p = image->properties[i];
    EXPECT_EQ(memcmp(p.boxtype, types[i], 4), 0);
    EXPECT_EQ(memcmp(p.usertype, i == 2 ? kUsertype : zero, 16), 0);
    if (i == 3) {
      EXPECT_EQ(p.boxPayload.data, nullptr);
      EXPECT_EQ(p.boxPayload.size, 0u);
    } else {
      EXPECT_EQ(bytesOf(p.boxPayload), (std::vector<uint8_t>{static_cast<uint8_t>(i), 0xFF}));
    }
  }
}

TEST(ImageProperty, PushRefusesACountWhoseArrayWouldNotFit32Bits) {
  ImagePtr image(oxelImageCreateEmpty());
  const uint8_t type[4] = {'a', 'b', 'c', 'd'};
  const uint8_t zero[16] = {};
  // This is the largest count whose array size still fits in 32 bits, so adding one more entry
  // would exceed it. The count is set without an array, so the check has to come before any
  // existing entry is read.
  image->numProperties = static_cast<uint32_t>(4294967295u / sizeof(oxelImageItemProperty));
  EXPECT_EQ(oxelImagePushProperty(image.get(), type, zero, nullptr, 0),
            OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(image->properties, nullptr);
  // The invented count must be gone before the image is destroyed, or cleanup would walk entries
  // that do not exist.
  image->numProperties = 0;
}

TEST(ImageProperty, AllocationFailuresAreClean) {
  expectCleanAllocationFailures([] {
    oxelImage* image = oxelImageCreateEmpty();
    if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
    const uint8_t type[4] = {'a', 'b', 'c', 'd'};
    oxelResult result = OXEL_RESULT_OK;
    // Three opaque properties and one uuid property give several array growths and payload copies
    // at which an allocation can fail. The loop stops at the first failure, so its result is the
    // one returned.
    for (int i = 0; i < 3 && result == OXEL_RESULT_OK; ++i)
      result = oxelImageAddOpaqueProperty(image, type, kPayloadB, sizeof(kPayloadB));
    if (result == OXEL_RESULT_OK)
      result = oxelImageAddUUIDProperty(image, kUsertype, kPayloadA, sizeof(kPayloadA));
    oxelImageDestroy(image);
    return result;
  });
}

TEST(ImageProperty, PushFailingOnThePayloadKeepsAnEmptyEntry) {
  // Without failure injection the push would simply succeed and the expectations below could not
  // hold, so the test is skipped.
  if (!oxel::testing::allocFailureInjectionAvailable())
    GTEST_SKIP() << "built without OXEL_ALLOC_FAILURE_INJECTION";
  ImagePtr image(oxelImageCreateEmpty());
  const uint8_t type[4] = {'a', 'b', 'c', 'd'};
  const uint8_t zero[16] = {};
  oxel::testing::failNthAllocation(2);  // 1: the grown array, 2: the payload
  const oxelResult result = oxelImagePushProperty(image.get(), type, zero, kPayloadA, 3);
  // Injection is switched off before any assertion, so that a failing check cannot leave it active
  // for later code.
  oxel::testing::failNthAllocation(0);
  EXPECT_EQ(result, OXEL_RESULT_OUT_OF_MEMORY);
  // The entry is counted before its payload is copied. After a failure the list therefore ends
  // with a typed entry that has no data, and code walking the list must accept that.
  ASSERT_EQ(image->numProperties, 1u);
  EXPECT_EQ(memcmp(image->properties[0].boxtype, type, 4), 0);
  EXPECT_EQ(image->properties[0].boxPayload.data, nullptr);
  EXPECT_EQ(image->properties[0].boxPayload.size, 0u);
}

// ---------------------------------------------------------------------------
// Size limits

TEST(ImageDimensions, TooLarge) {
  // The limits themselves are allowed. 16384 * 16384 = 268435456 fits exactly, while 16385 * 16384
  // = 268451840 does not, and 2 * 134217729 = 268435458 exceeds it by 2. A dimension limit of 0
  // turns the per-side check off but leaves the area check active.
  const struct {
    uint32_t width, height, sizeLimit, dimensionLimit;
    bool expected;
  } cases[] = {
      {16385, 16384, 268435456, 32768, true},
      {16384, 16384, 268435456, 32768, false},
      {32769, 1, 268435456, 32768, true},
      {1, 32769, 268435456, 32768, true},
      {32768, 32768, 0xFFFFFFFFu, 32768, false},
      {100000, 1, 268435456, 0, false},  // no dimension limit
      {1, 268435456, 268435456, 0, false},
      {1, 268435457, 268435456, 0, true},
      {2, 134217729, 268435456, 0, true},
      {0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " limits " << c.sizeLimit
                                    << "/" << c.dimensionLimit);
    EXPECT_EQ(oxel::oxelDimensionsTooLarge(c.width, c.height, c.sizeLimit, c.dimensionLimit),
              c.expected);
  }
}

// ---------------------------------------------------------------------------
// Gain maps

TEST(GainMap, CreateSetsNeutralMetadata) {
  // The gain map is held by a plain pointer here. The field checks use EXPECT, which continues
  // after a mismatch, so the destroy call at the end is still reached.
  oxelGainMap* gm = oxelGainMapCreate();
  ASSERT_NE(gm, nullptr);
  EXPECT_EQ(gm->image, nullptr);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(gm->gainMapMin[c].n, 0);
    EXPECT_EQ(gm->gainMapMin[c].d, 1u);
    EXPECT_EQ(gm->gainMapMax[c].n, 0);
    EXPECT_EQ(gm->gainMapMax[c].d, 1u);
    // Gamma starts at 1/1 while the other fractions start at 0/1. No denominator starts at 0, so
    // the fractions can be evaluated right after creation.
    EXPECT_EQ(gm->gainMapGamma[c].n, 1u);
    EXPECT_EQ(gm->gainMapGamma[c].d, 1u);
    EXPECT_EQ(gm->baseOffset[c].n, 0);
    EXPECT_EQ(gm->baseOffset[c].d, 1u);
    EXPECT_EQ(gm->alternateOffset[c].n, 0);
    EXPECT_EQ(gm->alternateOffset[c].d, 1u);
  }
  EXPECT_EQ(gm->baseHdrHeadroom.n, 0u);
  EXPECT_EQ(gm->baseHdrHeadroom.d, 1u);
  EXPECT_EQ(gm->alternateHdrHeadroom.n, 0u);
  EXPECT_EQ(gm->alternateHdrHeadroom.d, 1u);
  EXPECT_EQ(gm->useBaseColorSpace, 1);
  EXPECT_EQ(gm->altICC.data, nullptr);
  EXPECT_EQ(gm->altICC.size, 0u);
  EXPECT_EQ(gm->altColorPrimaries, 2);
  EXPECT_EQ(gm->altTransferCharacteristics, 2);
  EXPECT_EQ(gm->altMatrixCoefficients, 2);
  EXPECT_EQ(gm->altYUVRange, OXEL_RANGE_FULL);
  EXPECT_EQ(gm->altDepth, 0u);
  EXPECT_EQ(gm->altPlaneCount, 0u);
  EXPECT_EQ(gm->altCLLI.maxCLL, 0);
  EXPECT_EQ(gm->altCLLI.maxPALL, 0);
  oxelGainMapDestroy(gm);
}

TEST(GainMap, DestroyReleasesImageAndAltICC) {
  // The count is taken before the gain map exists, so returning to it proves that the record, its
  // image with all planes and the profile were released together.
  const int64_t liveBefore = oxel::testing::liveAllocations();
  oxelGainMap* gm = oxelGainMapCreate();
  ASSERT_NE(gm, nullptr);
  gm->image = oxelImageCreate(2, 2, 8, OXEL_PIXEL_FORMAT_YUV420);
  ASSERT_NE(gm->image, nullptr);
  ASSERT_EQ(oxelImageAllocatePlanes(gm->image, OXEL_PLANES_ALL), OXEL_RESULT_OK);
  const uint8_t icc[] = {1, 2, 3};
  ASSERT_EQ(oxelRWDataSet(&gm->altICC, icc, sizeof(icc)), OXEL_RESULT_OK);
  oxelGainMapDestroy(gm);
  EXPECT_EQ(oxel::testing::liveAllocations(), liveBefore);
}

TEST(GainMap, CopyCreatesTheGainMapAndItsImage) {
  ImagePtr src(createRichImage());
  ASSERT_NE(src.get(), nullptr);
  ImagePtr dst(oxelImageCreate(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444));
  // Starting without a gain map makes the copy create the record, in contrast to the case where an
  // existing one is reused.
  ASSERT_EQ(dst->gainMap, nullptr);
  ASSERT_EQ(oxelImageCopy(dst.get(), src.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  ASSERT_NE(dst->gainMap, nullptr);
  ASSERT_NE(dst->gainMap->image, nullptr);
  EXPECT_NE(dst->gainMap->image, src->gainMap->image);
  EXPECT_EQ(dst->gainMap->image->yuvFormat, OXEL_PIXEL_FORMAT_YUV400);

  // And a source without a gain map removes it again.
  ImagePtr plain(oxelImageCreate(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444));
  ASSERT_EQ(oxelImageCopy(dst.get(), plain.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
  EXPECT_EQ(dst->gainMap, nullptr);
}

TEST(GainMap, CreateAllocationFailuresAreClean) {
  // A new gain map has no image or profile, so destroying it right after creation is the complete
  // life cycle under test.
  expectCleanAllocationFailures([] {
    oxelGainMap* gm = oxelGainMapCreate();
    if (!gm) return OXEL_RESULT_OUT_OF_MEMORY;
    oxelGainMapDestroy(gm);
    return OXEL_RESULT_OK;
  });
}

}  // namespace
