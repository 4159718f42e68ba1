#include "parse/exif.h"

#include "core/diag.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

constexpr uint16_t kExifTypeShort = 3;

// A TIFF header: the byte order mark and 42 in that order.
bool isTiffHeaderAt(const uint8_t* p) {
  return (p[0] == 0x4D && p[1] == 0x4D && p[2] == 0x00 && p[3] == 0x2A) ||
         (p[0] == 0x49 && p[1] == 0x49 && p[2] == 0x2A && p[3] == 0x00);
}

struct OrientationTransform {
  oxelTransformFlags flags;
  uint8_t angle;  // irot, units of 90 degrees anticlockwise
  uint8_t axis;   // imir
};

// Indexed by the Exif orientation value; 0 stands for every value without a
// transform (1, absent, or out of range).
constexpr OrientationTransform kOrientationTransforms[9] = {
    {0, 0, 0},
    {0, 0, 0},
    {OXEL_TRANSFORM_IMIR, 0, 1},
    {OXEL_TRANSFORM_IROT, 2, 0},
    {OXEL_TRANSFORM_IMIR, 0, 0},
    {OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR, 1, 0},
    {OXEL_TRANSFORM_IROT, 3, 0},
    {OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR, 3, 0},
    {OXEL_TRANSFORM_IROT, 1, 0},
};

// Offset, within the stream's span, of the byte holding the orientation value
// of IFD0, or the span size when IFD0 has no valid orientation entry. False
// when the TIFF structure runs past the end.
bool findOrientationInTiff(oxelROStream* s, bool littleEndian, size_t* offset) {
  uint32_t ifd0Offset;
  if (!oxelROStreamSkip(s, 4) || !oxelROStreamReadU32Ordered(s, &ifd0Offset, littleEndian)) {
    return false;
  }
  oxelROStreamSetOffset(s, ifd0Offset);
  uint16_t entryCount;
  if (!oxelROStreamReadU16Ordered(s, &entryCount, littleEndian)) return false;
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint16_t tag, type, value;
    uint32_t count;
    if (!oxelROStreamReadU16Ordered(s, &tag, littleEndian) ||
        !oxelROStreamReadU16Ordered(s, &type, littleEndian) ||
        !oxelROStreamReadU32Ordered(s, &count, littleEndian) ||
        !oxelROStreamReadU16Ordered(s, &value, littleEndian) || !oxelROStreamSkip(s, 2)) {
      return false;
    }
    if (tag == OXEL_EXIF_ORIENTATION_TAG && type == kExifTypeShort && count == 1 && value >= 1 &&
        value <= 8) {
      // The value is the first 16 bits of the 4-byte value field; its low
      // byte comes first in little-endian data and second in big-endian.
      *offset = oxelROStreamOffset(s) - (littleEndian ? 4 : 3);
      return true;
    }
  }
  *offset = s->span->size;
  return true;
}

}  // namespace

oxelResult oxelParseExifItemPayload(oxelImage* image, const uint8_t* payload, size_t payloadSize,
                                    oxelDiagnostics* diag) {
  const oxelROData span = {payload, payloadSize};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Exif header");
  uint32_t declaredOffset;
  if (!oxelROStreamReadU32(&s, &declaredOffset)) return OXEL_RESULT_INVALID_EXIF_PAYLOAD;
  const uint8_t* exif = oxelROStreamCurrent(&s);
  const size_t exifSize = oxelROStreamRemainingBytes(&s);
  size_t foundOffset;
  if (oxelGetExifTiffHeaderOffset(exif, exifSize, &foundOffset) != OXEL_RESULT_OK) {
    return fail(diag, OXEL_RESULT_INVALID_EXIF_PAYLOAD, "Exif payload of %zu bytes has no TIFF header", exifSize);
  }
  if (foundOffset != declaredOffset) {
    return fail(diag, OXEL_RESULT_INVALID_EXIF_PAYLOAD,
                "Exif payload declares its TIFF header at offset %u, it is at %zu", declaredOffset, foundOffset);
  }
  if (oxelRWDataSet(&image->exif, exif, exifSize) != OXEL_RESULT_OK) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for %zu bytes of Exif", exifSize);
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel

extern "C" {

OXEL_API oxelResult oxelGetExifTiffHeaderOffset(const uint8_t* exif, size_t exifSize,
                                                size_t* offset) {
  *offset = 0;
  if (exifSize < 5) return OXEL_RESULT_INVALID_EXIF_PAYLOAD;
  // At least one byte must follow the header, so the last 4 bytes are not
  // searched.
  for (size_t i = 0; i <= exifSize - 5; ++i) {
    if (oxel::isTiffHeaderAt(exif + i)) {
      *offset = i;
      return OXEL_RESULT_OK;
    }
  }
  return OXEL_RESULT_INVALID_EXIF_PAYLOAD;
}

OXEL_API oxelResult oxelGetExifOrientationOffset(const uint8_t* exif, size_t exifSize,
                                                 size_t* offset) {
  using namespace oxel;
  size_t headerOffset;
  const oxelResult result = oxelGetExifTiffHeaderOffset(exif, exifSize, &headerOffset);
  if (result != OXEL_RESULT_OK) return result;
  const bool littleEndian = exif[headerOffset] == 'I';
  const oxelROData tiff = {exif + headerOffset, exifSize - headerOffset};
  oxelROStream s;
  oxelROStreamStart(&s, &tiff, nullptr, "Exif data");
  size_t tiffOffset;
  if (!findOrientationInTiff(&s, littleEndian, &tiffOffset)) {
    return OXEL_RESULT_INVALID_EXIF_PAYLOAD;
  }
  *offset = headerOffset + tiffOffset;
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelImageSetMetadataExif(oxelImage* image, const uint8_t* exif,
                                             size_t exifSize) {
  using namespace oxel;
  // Copied into a fresh buffer before the old one is released, so that the
  // caller may pass bytes of image->exif itself.
  oxelRWData copy = {nullptr, 0};
  const oxelResult result = oxelRWDataSet(&copy, exif, exifSize);
  if (result != OXEL_RESULT_OK) return result;
  oxelRWDataFree(&image->exif);
  image->exif = copy;

  size_t orientationOffset;
  if (oxelGetExifOrientationOffset(copy.data, copy.size, &orientationOffset) != OXEL_RESULT_OK) {
    return OXEL_RESULT_OK;
  }
  const uint8_t orientation = orientationOffset < copy.size ? copy.data[orientationOffset] : 1;
  const OrientationTransform& transform =
      kOrientationTransforms[orientation <= 8 ? orientation : 0];
  image->transformFlags &=
      ~static_cast<oxelTransformFlags>(OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR);
  image->transformFlags |= transform.flags;
  image->irot.angle = transform.angle;
  image->imir.axis = transform.axis;
  return OXEL_RESULT_OK;
}

}  // extern "C"
