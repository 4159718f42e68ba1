/*
 * oxel: reading and writing AVIF images.
 *
 * The one public header of the library. Plain C (C11), usable from C++.
 * Every function returns an oxelResult unless stated otherwise; records are
 * plain structs whose fields callers read and write directly.
 */
#ifndef OXEL_OXEL_H
#define OXEL_OXEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define OXEL_API
#elif defined(__GNUC__) || defined(__clang__)
#define OXEL_API __attribute__((visibility("default")))
#else
#define OXEL_API
#endif

/* Enumerations are 32-bit signed in both languages; C++ sees a fixed
 * underlying type, so any value a C caller stores is a valid value there. */
#if defined(__cplusplus)
#define OXEL_ENUM(name) enum name : int32_t
#else
#define OXEL_ENUM(name) enum name
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Results, texts, diagnostics and memory                                    */
/* ------------------------------------------------------------------------ */

/* Boolean of every public record and result: 0 is false, any other value true
 * (the library itself stores 1). */
typedef int32_t oxelBool;

typedef OXEL_ENUM(oxelResult) {
  OXEL_RESULT_OK = 0,
  OXEL_RESULT_UNKNOWN_ERROR = 1,
  OXEL_RESULT_INVALID_FTYP = 2,
  OXEL_RESULT_NO_CONTENT = 3,
  OXEL_RESULT_NO_YUV_FORMAT_SELECTED = 4,
  OXEL_RESULT_REFORMAT_FAILED = 5,
  OXEL_RESULT_UNSUPPORTED_DEPTH = 6,
  OXEL_RESULT_ENCODE_COLOR_FAILED = 7,
  OXEL_RESULT_ENCODE_ALPHA_FAILED = 8,
  OXEL_RESULT_BMFF_PARSE_FAILED = 9,
  OXEL_RESULT_MISSING_IMAGE_ITEM = 10,
  OXEL_RESULT_DECODE_COLOR_FAILED = 11,
  OXEL_RESULT_DECODE_ALPHA_FAILED = 12,
  OXEL_RESULT_COLOR_ALPHA_SIZE_MISMATCH = 13,
  OXEL_RESULT_ISPE_SIZE_MISMATCH = 14,
  OXEL_RESULT_NO_CODEC_AVAILABLE = 15,
  OXEL_RESULT_NO_IMAGES_REMAINING = 16,
  OXEL_RESULT_INVALID_EXIF_PAYLOAD = 17,
  OXEL_RESULT_INVALID_IMAGE_GRID = 18,
  OXEL_RESULT_INVALID_CODEC_SPECIFIC_OPTION = 19,
  OXEL_RESULT_TRUNCATED_DATA = 20,
  OXEL_RESULT_IO_NOT_SET = 21,
  OXEL_RESULT_IO_ERROR = 22,
  OXEL_RESULT_WAITING_ON_IO = 23,
  OXEL_RESULT_INVALID_ARGUMENT = 24,
  OXEL_RESULT_NOT_IMPLEMENTED = 25,
  OXEL_RESULT_OUT_OF_MEMORY = 26,
  OXEL_RESULT_CANNOT_CHANGE_SETTING = 27,
  OXEL_RESULT_INCOMPATIBLE_IMAGE = 28,
  OXEL_RESULT_INTERNAL_ERROR = 29,
  OXEL_RESULT_ENCODE_GAIN_MAP_FAILED = 30,
  OXEL_RESULT_DECODE_GAIN_MAP_FAILED = 31,
  OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE = 32
} oxelResult;

/* How a decoded file can be shown progressively. */
typedef OXEL_ENUM(oxelProgressiveState) {
  OXEL_PROGRESSIVE_STATE_UNAVAILABLE = 0,
  OXEL_PROGRESSIVE_STATE_AVAILABLE = 1,
  OXEL_PROGRESSIVE_STATE_ACTIVE = 2
} oxelProgressiveState;

/* Chroma layout of an image. */
typedef OXEL_ENUM(oxelPixelFormat) {
  OXEL_PIXEL_FORMAT_NONE = 0,
  OXEL_PIXEL_FORMAT_YUV444 = 1,
  OXEL_PIXEL_FORMAT_YUV422 = 2,
  OXEL_PIXEL_FORMAT_YUV420 = 3,
  OXEL_PIXEL_FORMAT_YUV400 = 4
} oxelPixelFormat;

/* Chroma plane geometry of a pixel format: chroma width is
 * (width + chromaShiftX) >> chromaShiftX, and likewise for heights. */
typedef struct oxelPixelFormatInfo {
  oxelBool monochrome;
  int32_t chromaShiftX;
  int32_t chromaShiftY;
} oxelPixelFormatInfo;

#define OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE 256

/* Text of the first failure since the record was last cleared; an empty
 * string means no failure is recorded. */
typedef struct oxelDiagnostics {
  char error[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
} oxelDiagnostics;

/* Owned bytes: data comes from oxelAlloc and is released with
 * oxelRWDataFree. Zero the record to initialise it. */
typedef struct oxelRWData {
  uint8_t* data;
  size_t size;
} oxelRWData;

/* Borrowed bytes: never freed through this record. */
typedef struct oxelROData {
  const uint8_t* data;
  size_t size;
} oxelROData;

/* Returns the library's version, "1.3.0". Static storage. */
OXEL_API const char* oxelVersion(void);

/* Returns the constant text of a result; "Unknown Error" for values outside
 * 0..32. Static storage, never freed by the caller. */
OXEL_API const char* oxelResultToString(oxelResult result);

/* Returns "YUV444", "YUV422", "YUV420" or "YUV400", or "Unknown". */
OXEL_API const char* oxelPixelFormatToString(oxelPixelFormat format);

/* Returns "Unavailable", "Available", "Active" or "Unknown". */
OXEL_API const char* oxelProgressiveStateToString(oxelProgressiveState progressiveState);

/* Fills *info for the format; unknown formats give all zeros. */
OXEL_API void oxelGetPixelFormatInfo(oxelPixelFormat format, oxelPixelFormatInfo* info);

/* Empties the diagnostics text. diag must not be null. */
OXEL_API void oxelDiagnosticsClearError(oxelDiagnostics* diag);

/* Allocates size bytes with the system allocator; returns null when memory
 * runs out (never aborts). Release with oxelFree. */
OXEL_API void* oxelAlloc(size_t size);

/* Releases a block from oxelAlloc; null is ignored. */
OXEL_API void oxelFree(void* p);

/* Resizes raw to newSize bytes, keeping the common prefix. Same size: no-op.
 * Returns OXEL_RESULT_OUT_OF_MEMORY and leaves raw untouched on failure. */
OXEL_API oxelResult oxelRWDataRealloc(oxelRWData* raw, size_t newSize);

/* Replaces raw's contents with a copy of len bytes of data (len 0 empties
 * raw). data must not point into raw's own block. */
OXEL_API oxelResult oxelRWDataSet(oxelRWData* raw, const uint8_t* data, size_t len);

/* Frees raw's block and sets it to {NULL, 0}. */
OXEL_API void oxelRWDataFree(oxelRWData* raw);

/* ------------------------------------------------------------------------ */
/* Image record                                                              */
/* ------------------------------------------------------------------------ */

typedef OXEL_ENUM(oxelRange) {
  OXEL_RANGE_LIMITED = 0,
  OXEL_RANGE_FULL = 1
} oxelRange;

typedef OXEL_ENUM(oxelChromaSamplePosition) {
  OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN = 0,
  OXEL_CHROMA_SAMPLE_POSITION_VERTICAL = 1,
  OXEL_CHROMA_SAMPLE_POSITION_COLOCATED = 2
} oxelChromaSamplePosition;

/* Plane indices. */
typedef OXEL_ENUM(oxelChannelIndex) {
  OXEL_CHANNEL_Y = 0,
  OXEL_CHANNEL_U = 1,
  OXEL_CHANNEL_V = 2,
  OXEL_CHANNEL_A = 3
} oxelChannelIndex;

/* Plane selection, a bit set. */
typedef OXEL_ENUM(oxelPlanesFlag) {
  OXEL_PLANES_YUV = 1 << 0,
  OXEL_PLANES_A = 1 << 1,
  OXEL_PLANES_ALL = 0xFF
} oxelPlanesFlag;
typedef uint32_t oxelPlanesFlags;

/* Bits of oxelImage.transformFlags: which geometry properties are present. */
typedef OXEL_ENUM(oxelTransformFlag) {
  OXEL_TRANSFORM_NONE = 0,
  OXEL_TRANSFORM_PASP = 1 << 0,
  OXEL_TRANSFORM_CLAP = 1 << 1,
  OXEL_TRANSFORM_IROT = 1 << 2,
  OXEL_TRANSFORM_IMIR = 1 << 3
} oxelTransformFlag;
typedef uint32_t oxelTransformFlags;

/* Tag number of the Exif orientation entry. */
#define OXEL_EXIF_ORIENTATION_TAG 274

typedef struct oxelContentLightLevelInformationBox {
  uint16_t maxCLL;
  uint16_t maxPALL;
} oxelContentLightLevelInformationBox;

typedef struct oxelPixelAspectRatioBox {
  uint32_t hSpacing;
  uint32_t vSpacing;
} oxelPixelAspectRatioBox;

/* Clean aperture as stored in a 'clap' box: centred width and height and a
 * centre offset, each as numerator/denominator. */
typedef struct oxelCleanApertureBox {
  uint32_t widthN;
  uint32_t widthD;
  uint32_t heightN;
  uint32_t heightD;
  uint32_t horizOffN;
  uint32_t horizOffD;
  uint32_t vertOffN;
  uint32_t vertOffD;
} oxelCleanApertureBox;

/* Rotation anticlockwise in units of 90 degrees (0..3). */
typedef struct oxelImageRotation {
  uint8_t angle;
} oxelImageRotation;

/* Mirror axis (0 or 1) as stored in an 'imir' box. */
typedef struct oxelImageMirror {
  uint8_t axis;
} oxelImageMirror;

typedef struct oxelCropRect {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
} oxelCropRect;

typedef struct oxelSignedFraction {
  int32_t n;
  uint32_t d;
} oxelSignedFraction;

/* A plain fraction n / d, as in oxelScalingMode. */
typedef struct oxelFraction {
  int32_t n;
  int32_t d;
} oxelFraction;

typedef struct oxelUnsignedFraction {
  uint32_t n;
  uint32_t d;
} oxelUnsignedFraction;

/* An item property kept as it was stored: boxtype and, for 'uuid' boxes,
 * usertype; boxPayload is the box body after its header and is owned. */
typedef struct oxelImageItemProperty {
  uint8_t boxtype[4];
  uint8_t usertype[16];
  oxelRWData boxPayload;
} oxelImageItemProperty;

struct oxelImage;

/* Gain map: a second picture with the metadata that maps the base rendition
 * to the alternate one. Arrays are indexed by channel (red, green, blue). */
typedef struct oxelGainMap {
  struct oxelImage* image; /* owned */
  oxelSignedFraction gainMapMin[3];
  oxelSignedFraction gainMapMax[3];
  oxelUnsignedFraction gainMapGamma[3];
  oxelSignedFraction baseOffset[3];
  oxelSignedFraction alternateOffset[3];
  oxelUnsignedFraction baseHdrHeadroom;
  oxelUnsignedFraction alternateHdrHeadroom;
  oxelBool useBaseColorSpace;
  oxelRWData altICC;
  uint16_t altColorPrimaries;
  uint16_t altTransferCharacteristics;
  uint16_t altMatrixCoefficients;
  oxelRange altYUVRange;
  uint32_t altDepth;
  uint32_t altPlaneCount;
  oxelContentLightLevelInformationBox altCLLI;
} oxelGainMap;

/* A planar YUV picture with optional alpha. Samples are one byte when
 * depth <= 8, otherwise one uint16_t in machine byte order. Rows are
 * yuvRowBytes[i] (alphaRowBytes) bytes apart. Planes are owned only while
 * imageOwnsYUVPlanes / imageOwnsAlphaPlane is set. */
typedef struct oxelImage {
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  oxelPixelFormat yuvFormat;
  oxelRange yuvRange;
  oxelChromaSamplePosition yuvChromaSamplePosition;
  uint8_t* yuvPlanes[3];
  uint32_t yuvRowBytes[3];
  oxelBool imageOwnsYUVPlanes;
  uint8_t* alphaPlane;
  uint32_t alphaRowBytes;
  oxelBool imageOwnsAlphaPlane;
  oxelBool alphaPremultiplied;
  oxelRWData icc;
  uint16_t colorPrimaries;
  uint16_t transferCharacteristics;
  uint16_t matrixCoefficients;
  oxelContentLightLevelInformationBox clli;
  oxelTransformFlags transformFlags;
  oxelPixelAspectRatioBox pasp;
  oxelCleanApertureBox clap;
  oxelImageRotation irot;
  oxelImageMirror imir;
  oxelRWData exif;
  oxelRWData xmp;
  oxelImageItemProperty* properties; /* owned, numProperties entries */
  uint32_t numProperties;
  oxelGainMap* gainMap; /* owned, may be null */
} oxelImage;

/* Creates an image with the given description and no planes; full range,
 * CICP 2/2/2. Returns null when depth > 16, yuvFormat > 4 or memory runs
 * out. Destroy with oxelImageDestroy. */
OXEL_API oxelImage* oxelImageCreate(uint32_t width, uint32_t height, uint32_t depth,
                                    oxelPixelFormat yuvFormat);

/* oxelImageCreate(0, 0, 0, OXEL_PIXEL_FORMAT_NONE). */
OXEL_API oxelImage* oxelImageCreateEmpty(void);

/* Deep copy of src into dst: description, ICC/Exif/XMP, properties, gain map
 * and the samples of the selected planes. On failure dst may be partly
 * updated but stays valid to destroy. */
OXEL_API oxelResult oxelImageCopy(oxelImage* dstImage, const oxelImage* srcImage,
                                  oxelPlanesFlags planes);

/* Frees the image, its owned planes, payloads, properties and gain map. */
OXEL_API void oxelImageDestroy(oxelImage* image);

/* Allocates the selected planes that are still null (packed rows, contents
 * uninitialised) and marks them owned. OXEL_RESULT_INVALID_ARGUMENT for an
 * empty or oversized image; OXEL_RESULT_OUT_OF_MEMORY. */
OXEL_API oxelResult oxelImageAllocatePlanes(oxelImage* image, oxelPlanesFlags planes);

/* Releases the selected planes (freeing them only if owned). */
OXEL_API void oxelImageFreePlanes(oxelImage* image, oxelPlanesFlags planes);

/* Moves the selected planes with their ownership from srcImage to dstImage,
 * releasing dstImage's planes first. */
OXEL_API void oxelImageStealPlanes(oxelImage* dstImage, oxelImage* srcImage,
                                   oxelPlanesFlags planes);

/* Makes dstImage a borrowed window of srcImage: its planes point into
 * srcImage's, which must outlive the view. Chroma-subsampled directions need
 * even offsets. OXEL_RESULT_INVALID_ARGUMENT for a rectangle that does not
 * fit. */
OXEL_API oxelResult oxelImageSetViewRect(oxelImage* dstImage, const oxelImage* srcImage,
                                         const oxelCropRect* rect);

/* Width and height in samples of a plane; 0 for a plane the image cannot
 * have. */
OXEL_API uint32_t oxelImagePlaneWidth(const oxelImage* image, int channel);
OXEL_API uint32_t oxelImagePlaneHeight(const oxelImage* image, int channel);

/* The plane of a channel (null when absent) and its row stride. */
OXEL_API uint8_t* oxelImagePlane(const oxelImage* image, int channel);
OXEL_API uint32_t oxelImagePlaneRowBytes(const oxelImage* image, int channel);

/* 1 when samples take two bytes (depth > 8). */
OXEL_API oxelBool oxelImageUsesU16(const oxelImage* image);

/* 1 when the image has no alpha plane or every alpha sample is the maximum. */
OXEL_API oxelBool oxelImageIsOpaque(const oxelImage* image);

/* Replace the ICC profile / XMP packet with a copy of size bytes (0
 * empties it). */
OXEL_API oxelResult oxelImageSetProfileICC(oxelImage* image, const uint8_t* icc, size_t iccSize);
OXEL_API oxelResult oxelImageSetMetadataXMP(oxelImage* image, const uint8_t* xmp, size_t xmpSize);

/* Replaces the Exif payload with a copy and sets irot/imir from its
 * orientation tag. A payload whose orientation cannot be found is still
 * stored and OXEL_RESULT_OK returned. */
OXEL_API oxelResult oxelImageSetMetadataExif(oxelImage* image, const uint8_t* exif,
                                             size_t exifSize);

/* Appends a property with any box type; the payload is copied. */
OXEL_API oxelResult oxelImagePushProperty(oxelImage* image, const uint8_t boxtype[4],
                                          const uint8_t usertype[16], const uint8_t* boxPayload,
                                          size_t boxPayloadSize);

/* Appends an opaque property; OXEL_RESULT_INVALID_ARGUMENT for box types the
 * library writes itself. */
OXEL_API oxelResult oxelImageAddOpaqueProperty(oxelImage* image, const uint8_t boxtype[4],
                                               const uint8_t* data, size_t dataSize);

/* Appends a 'uuid' property; OXEL_RESULT_INVALID_ARGUMENT unless uuid is a
 * valid user UUID (variant 10, version 1..8). */
OXEL_API oxelResult oxelImageAddUUIDProperty(oxelImage* image, const uint8_t uuid[16],
                                             const uint8_t* data, size_t dataSize);

/* Creates a gain map record with neutral metadata and no image; null when
 * memory runs out. */
OXEL_API oxelGainMap* oxelGainMapCreate(void);

/* Frees the gain map, its image and altICC. */
OXEL_API void oxelGainMapDestroy(oxelGainMap* gainMap);

/* Finds the TIFF header ("II*\0" or "MM\0*") in an Exif payload; *offset is
 * its position. OXEL_RESULT_INVALID_EXIF_PAYLOAD when there is none. */
OXEL_API oxelResult oxelGetExifTiffHeaderOffset(const uint8_t* exif, size_t exifSize,
                                                size_t* offset);

/* Finds the byte holding the orientation value (1..8) of IFD0; *offset is
 * exifSize when there is no orientation entry.
 * OXEL_RESULT_INVALID_EXIF_PAYLOAD for a malformed payload. */
OXEL_API oxelResult oxelGetExifOrientationOffset(const uint8_t* exif, size_t exifSize,
                                                 size_t* offset);

/* ------------------------------------------------------------------------ */
/* Interleaved RGB(A) buffers                                                */
/* ------------------------------------------------------------------------ */

/* Channel layouts of an oxelRGBImage. */
typedef OXEL_ENUM(oxelRGBFormat) {
  OXEL_RGB_FORMAT_RGB = 0,
  OXEL_RGB_FORMAT_RGBA = 1,
  OXEL_RGB_FORMAT_ARGB = 2,
  OXEL_RGB_FORMAT_BGR = 3,
  OXEL_RGB_FORMAT_BGRA = 4,
  OXEL_RGB_FORMAT_ABGR = 5,
  OXEL_RGB_FORMAT_RGB_565 = 6, /* 8-bit only: ((R & 0xF8) << 8) | ((G & 0xFC) << 3) | (B >> 3) */
  OXEL_RGB_FORMAT_GRAY = 7,
  OXEL_RGB_FORMAT_GRAYA = 8,
  OXEL_RGB_FORMAT_AGRAY = 9
} oxelRGBFormat;

/* How chroma is reconstructed when converting YUV to RGB. */
typedef OXEL_ENUM(oxelChromaUpsampling) {
  OXEL_CHROMA_UPSAMPLING_AUTO = 0,
  OXEL_CHROMA_UPSAMPLING_FAST = 1,
  OXEL_CHROMA_UPSAMPLING_QUALITY = 2,
  OXEL_CHROMA_UPSAMPLING_NEAREST = 3,
  OXEL_CHROMA_UPSAMPLING_BILINEAR = 4
} oxelChromaUpsampling;

/* How chroma is reduced when converting RGB to YUV. */
typedef OXEL_ENUM(oxelChromaDownsampling) {
  OXEL_CHROMA_DOWNSAMPLING_AUTO = 0,
  OXEL_CHROMA_DOWNSAMPLING_FAST = 1,
  OXEL_CHROMA_DOWNSAMPLING_QUALITY = 2,
  OXEL_CHROMA_DOWNSAMPLING_AVERAGE = 3,
  OXEL_CHROMA_DOWNSAMPLING_SHARP = 4
} oxelChromaDownsampling;

/* An interleaved pixel buffer: channels are one byte when depth is 8, one
 * uint16_t (machine byte order) otherwise; half floats in [0, 1] with
 * isFloat (depth 16). pixels is owned by whoever allocated it:
 * oxelRGBImageAllocatePixels' block is released with oxelRGBImageFreePixels.
 * avoidLibYUV has no effect: no accelerated conversion library is built in
 * (see oxelLibYUVVersion). */
typedef struct oxelRGBImage {
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  oxelRGBFormat format;
  oxelChromaUpsampling chromaUpsampling;
  oxelChromaDownsampling chromaDownsampling;
  oxelBool avoidLibYUV;
  oxelBool ignoreAlpha;
  oxelBool alphaPremultiplied;
  oxelBool isFloat;
  int32_t maxThreads;
  uint8_t* pixels;
  uint32_t rowBytes;
} oxelRGBImage;

/* 1 for the gray formats (GRAY, GRAYA, AGRAY). */
OXEL_API oxelBool oxelRGBFormatIsGray(oxelRGBFormat format);
/* 1 for the formats with an alpha channel. */
OXEL_API oxelBool oxelRGBFormatHasAlpha(oxelRGBFormat format);
/* Channels per pixel. */
OXEL_API uint32_t oxelRGBFormatChannelCount(oxelRGBFormat format);
/* Bytes per pixel. */
OXEL_API uint32_t oxelRGBImagePixelSize(const oxelRGBImage* rgb);

/* Describes an RGBA buffer of image's size and depth, no pixels (a previous
 * pixels pointer is dropped, not freed). */
OXEL_API void oxelRGBImageSetDefaults(oxelRGBImage* rgb, const oxelImage* image);

/* Allocates packed pixels for the described size (contents uninitialised),
 * freeing earlier ones. OXEL_RESULT_INVALID_ARGUMENT when the buffer would
 * not fit 31 bits; OXEL_RESULT_OUT_OF_MEMORY. */
OXEL_API oxelResult oxelRGBImageAllocatePixels(oxelRGBImage* rgb);

/* Frees pixels from oxelRGBImageAllocatePixels. */
OXEL_API oxelResult oxelRGBImageFreePixels(oxelRGBImage* rgb);

/* Multiplies (divides) the colour channels by alpha in place.
 * alphaPremultiplied is left for the caller to keep in step. */
OXEL_API oxelResult oxelRGBImagePremultiplyAlpha(oxelRGBImage* rgb);
OXEL_API oxelResult oxelRGBImageUnpremultiplyAlpha(oxelRGBImage* rgb);

/* ------------------------------------------------------------------------ */
/* Crop rectangles, clean apertures and fractions                            */
/* ------------------------------------------------------------------------ */

/* Converts a clean aperture of an imageW x imageH image into a pixel
 * rectangle. Returns 0 with a "[Strict] ..." message in diag (cleared first)
 * when the aperture does not describe a whole-pixel crop inside the image. */
OXEL_API oxelBool oxelCropRectFromCleanApertureBox(oxelCropRect* cropRect,
                                                   const oxelCleanApertureBox* clap,
                                                   uint32_t imageW, uint32_t imageH,
                                                   oxelDiagnostics* diag);

/* Converts a pixel rectangle into a clean aperture; 0 with a message in diag
 * (cleared first) when the rectangle is empty or outside the image. */
OXEL_API oxelBool oxelCleanApertureBoxFromCropRect(oxelCleanApertureBox* clap,
                                                   const oxelCropRect* cropRect,
                                                   uint32_t imageW, uint32_t imageH,
                                                   oxelDiagnostics* diag);

/* 1 when the rectangle starts at an offset that the format's chroma
 * subsampling cannot express without resampling chroma. */
OXEL_API oxelBool oxelCropRectRequiresUpsampling(const oxelCropRect* cropRect,
                                                 oxelPixelFormat yuvFormat);

/* As oxelCropRectFromCleanApertureBox, and the rectangle must also suit the
 * chroma subsampling of yuvFormat. */
OXEL_API oxelBool oxelCropRectConvertCleanApertureBox(oxelCropRect* cropRect,
                                                      const oxelCleanApertureBox* clap,
                                                      uint32_t imageW, uint32_t imageH,
                                                      oxelPixelFormat yuvFormat,
                                                      oxelDiagnostics* diag);

/* As oxelCleanApertureBoxFromCropRect, and the rectangle must also suit the
 * chroma subsampling of yuvFormat. */
OXEL_API oxelBool oxelCleanApertureBoxConvertCropRect(oxelCleanApertureBox* clap,
                                                      const oxelCropRect* cropRect,
                                                      uint32_t imageW, uint32_t imageH,
                                                      oxelPixelFormat yuvFormat,
                                                      oxelDiagnostics* diag);

/* Closest fraction to v by continued fractions; 0 for NaN or values whose
 * magnitude does not fit the numerator. */
OXEL_API oxelBool oxelDoubleToSignedFraction(double v, oxelSignedFraction* fraction);
OXEL_API oxelBool oxelDoubleToUnsignedFraction(double v, oxelUnsignedFraction* fraction);

/* ------------------------------------------------------------------------ */
/* Scaling                                                                   */
/* ------------------------------------------------------------------------ */

/* Resamples every plane of image to dstWidth x dstHeight (box filter) and
 * updates its size; the new planes are owned by the image, old owned planes
 * are freed. Clears diag first. OXEL_RESULT_INVALID_ARGUMENT for a zero size,
 * OXEL_RESULT_NOT_IMPLEMENTED for sizes beyond the limits. After a failure
 * the image has the new size and may have lost its planes. */
OXEL_API oxelResult oxelImageScale(oxelImage* image, uint32_t dstWidth, uint32_t dstHeight,
                                   oxelDiagnostics* diag);

/* ------------------------------------------------------------------------ */
/* Colour primaries and transfer characteristics                            */
/* ------------------------------------------------------------------------ */

/* Copies the chromaticities of CICP colour primaries colorPrimaries into
 * outPrimaries: red x, red y, green x, green y, blue x, blue y, white x,
 * white y. An unknown code gives BT.709's. */
OXEL_API void oxelColorPrimariesGetValues(uint16_t colorPrimaries, float outPrimaries[8]);

/* The CICP code of the first known set of primaries whose eight values (in
 * oxelColorPrimariesGetValues' order) each lie within 0.001 of inPrimaries,
 * or 0 when none does. Unless outName is null, *outName receives the set's
 * name (a static string), or null when nothing matched. */
OXEL_API uint16_t oxelColorPrimariesFind(const float inPrimaries[8], const char** outName);

/* The exponent of a pure power-law transfer characteristics code: 4 gives
 * 2.2, 5 gives 2.8, 8 (linear) gives 1.0. Any other code, or a null gamma:
 * OXEL_RESULT_INVALID_ARGUMENT, *gamma untouched. */
OXEL_API oxelResult oxelTransferCharacteristicsGetGamma(uint16_t transferCharacteristics,
                                                        float* gamma);

/* The transfer characteristics code of a power law whose exponent lies
 * within 0.001 of 2.2 (4), 1.0 (8) or 2.8 (5); 0 for any other value. */
OXEL_API uint16_t oxelTransferCharacteristicsFindByGamma(float gamma);

/* ------------------------------------------------------------------------ */
/* YUV to RGB conversion                                                     */
/* ------------------------------------------------------------------------ */

/* Converts image into the caller's buffer rgb->pixels: rgb must describe
 * the image's width and height, with rows of at least width pixels of
 * rgb->format rgb->rowBytes apart. The matrix follows the image's
 * matrixCoefficients; for constant luminance (10 and 13) the transfer
 * function is the image's transferCharacteristics (BT.709's, the BT.2020
 * curve, for unspecified and unknown codes; HLG on scene light, without
 * its system gamma); chroma is reconstructed as rgb->chromaUpsampling says;
 * alpha is copied (rescaled) or filled opaque, and colour is premultiplied
 * or unpremultiplied to match rgb->alphaPremultiplied (colour written
 * without alpha is premultiplied). Up to min(rgb->maxThreads, 8) threads are
 * started and joined within the call. Neither pointer is kept.
 * OXEL_RESULT_INVALID_ARGUMENT for a null pointer; OXEL_RESULT_REFORMAT_FAILED
 * for a missing Y plane or pixel buffer, a negative maxThreads, a size
 * mismatch or an unsupported depth, format, range or matrix combination
 * (nothing is written then), or when a thread cannot be started;
 * OXEL_RESULT_OUT_OF_MEMORY (rows already converted stay converted). */
OXEL_API oxelResult oxelImageYUVToRGB(const oxelImage* image, oxelRGBImage* rgb);

/* 0: no accelerated conversion library is built in. */
OXEL_API unsigned oxelLibYUVVersion(void);

/* ------------------------------------------------------------------------ */
/* RGB to YUV conversion                                                     */
/* ------------------------------------------------------------------------ */

/* Fills image's planes from the caller's buffer rgb->pixels, on the calling
 * thread. The image's width, height, depth, yuvFormat, yuvRange and CICP
 * codes must be set; missing planes are allocated (the alpha plane too when
 * rgb->format has alpha and rgb->ignoreAlpha is 0). rgb must describe at
 * least the image's width and height, with rows of at least width pixels of
 * rgb->format rgb->rowBytes apart. The matrix follows the image's
 * matrixCoefficients, with constant luminance (10 and 13) formed through
 * its transferCharacteristics as oxelImageYUVToRGB describes; subsampled
 * chroma is the average of the pixels it covers; gray values are taken as
 * luma codes, as they are (no range or depth conversion), with neutral
 * chroma. Colour is
 * premultiplied or unpremultiplied when rgb->alphaPremultiplied differs
 * from image->alphaPremultiplied (which is left unchanged); an existing
 * alpha plane is copied from rgb's alpha (rescaled) or filled opaque.
 * Neither pointer is kept. OXEL_RESULT_INVALID_ARGUMENT for a null pointer;
 * OXEL_RESULT_REFORMAT_FAILED for a missing or too small pixel buffer,
 * RGB 565 or an unsupported depth, format, range or matrix combination;
 * OXEL_RESULT_NOT_IMPLEMENTED for half floats (nothing is written in these
 * cases) and for OXEL_CHROMA_DOWNSAMPLING_SHARP into YUV420 from a colour
 * format (planes are allocated then, but not written); failures of
 * oxelImageAllocatePlanes unchanged. */
OXEL_API oxelResult oxelImageRGBToYUV(oxelImage* image, const oxelRGBImage* rgb);

/* ------------------------------------------------------------------------ */
/* Range conversion of single samples (depths 8, 10 and 12; other depths    */
/* return the value unchanged)                                               */
/* ------------------------------------------------------------------------ */

/* One sample from limited to full range or back, luma (Y) or chroma (UV)
 * codes of the given depth; the result is rounded and kept to the depth's
 * range. */
OXEL_API int oxelLimitedToFullY(int depth, int v);
OXEL_API int oxelLimitedToFullUV(int depth, int v);
OXEL_API int oxelFullToLimitedY(int depth, int v);
OXEL_API int oxelFullToLimitedUV(int depth, int v);

/* ------------------------------------------------------------------------ */
/* Input                                                                     */
/* ------------------------------------------------------------------------ */

struct oxelIO;

/* Releases the reader and the record itself. */
typedef void (*oxelIODestroyFunc)(struct oxelIO* io);

/* Reads size bytes at offset into *out. On OXEL_RESULT_OK *out holds the
 * bytes, shorter only when the source ends first (empty at the end). A reader
 * that does not have the bytes yet returns OXEL_RESULT_WAITING_ON_IO.
 * readFlags is 0. Unless the reader is persistent, *out stays valid only until
 * the next read or destroy. The decoder uses no byte of *out past size, and
 * fails with OXEL_RESULT_IO_ERROR when *out has a null data pointer but a
 * non-zero size. */
typedef oxelResult (*oxelIOReadFunc)(struct oxelIO* io, uint32_t readFlags, uint64_t offset,
                                     size_t size, oxelROData* out);

/* Reserved; never called by the library. */
typedef oxelResult (*oxelIOWriteFunc)(struct oxelIO* io, uint32_t writeFlags, uint64_t offset,
                                      const uint8_t* data, size_t size);

/* A source of bytes. Callers may implement their own; a decoder takes
 * ownership of the reader it is given. */
typedef struct oxelIO {
  oxelIODestroyFunc destroy;
  oxelIOReadFunc read;
  oxelIOWriteFunc write;
  uint64_t sizeHint;   /* total size in bytes, 0 if unknown */
  oxelBool persistent; /* spans stay valid until destroy */
  void* userData;
} oxelIO;

/* A persistent reader over the caller's block, which must stay alive and
 * unchanged until the reader is destroyed. Null when memory runs out. */
OXEL_API oxelIO* oxelIOCreateMemoryReader(const uint8_t* data, size_t size);

/* A non-persistent reader over a file, kept open until destroyed. Null when
 * the file cannot be opened or sized, or memory runs out. */
OXEL_API oxelIO* oxelIOCreateFileReader(const char* filename);

/* Calls io->destroy; null io or null destroy does nothing. */
OXEL_API void oxelIODestroy(oxelIO* io);

/* ------------------------------------------------------------------------ */
/* File type                                                                 */
/* ------------------------------------------------------------------------ */

/* 1 when input starts with a complete 'ftyp' box naming the brand "avif" or
 * "avis". Reads nothing beyond input->size. */
OXEL_API oxelBool oxelPeekCompatibleFileType(const oxelROData* input);

/* ------------------------------------------------------------------------ */
/* Codecs                                                                    */
/* ------------------------------------------------------------------------ */

typedef OXEL_ENUM(oxelCodecChoice) {
  OXEL_CODEC_CHOICE_AUTO = 0,
  OXEL_CODEC_CHOICE_AOM = 1,  /* libaom: decodes and encodes */
  OXEL_CODEC_CHOICE_DAV1D = 2 /* dav1d: decodes only; absent from builds without it */
} oxelCodecChoice;

/* Abilities asked of a codec. */
typedef OXEL_ENUM(oxelCodecFlag) {
  OXEL_CODEC_FLAG_CAN_DECODE = 1 << 0,
  OXEL_CODEC_FLAG_CAN_ENCODE = 1 << 1
} oxelCodecFlag;
typedef uint32_t oxelCodecFlags;

/* Name of the codec a choice selects when it has the required abilities
 * ("dav1d" or "aom"), or null. OXEL_CODEC_CHOICE_AUTO selects the first
 * codec of the build, in the order dav1d then libaom, that has them: dav1d
 * decodes when the build has it, libaom encodes. Static storage. */
OXEL_API const char* oxelCodecName(oxelCodecChoice choice, oxelCodecFlags requiredFlags);

/* The choice named exactly "aom" or "dav1d" (case-sensitive; "dav1d" only in
 * builds that have it), else OXEL_CODEC_CHOICE_AUTO. */
OXEL_API oxelCodecChoice oxelCodecChoiceFromName(const char* name);

/* Writes one entry per codec of the build, in the order of
 * oxelCodecName's preference and separated by ", ": "dav1d [dec]:" with
 * dav1d's version text, then "aom [enc/dec]:" with libaom's, into
 * outBuffer, a caller-owned array of 256 characters (cut to fit, always
 * NUL-terminated). */
OXEL_API void oxelCodecVersions(char outBuffer[256]);

/* ------------------------------------------------------------------------ */
/* Decoder                                                                   */
/* ------------------------------------------------------------------------ */

/* A byte range of the file. */
typedef struct oxelExtent {
  uint64_t offset;
  size_t size;
} oxelExtent;

/* Where the frames come from. */
typedef OXEL_ENUM(oxelDecoderSource) {
  OXEL_DECODER_SOURCE_AUTO = 0,
  OXEL_DECODER_SOURCE_PRIMARY_ITEM = 1,
  OXEL_DECODER_SOURCE_TRACKS = 2
} oxelDecoderSource;

/* Optional conformance checks that make a file fail (oxelDecoder.strictFlags). */
typedef OXEL_ENUM(oxelStrictFlag) {
  OXEL_STRICT_DISABLED = 0,
  OXEL_STRICT_PIXI_REQUIRED = 1 << 0,
  OXEL_STRICT_CLAP_VALID = 1 << 1,
  OXEL_STRICT_ALPHA_ISPE_REQUIRED = 1 << 2,
  OXEL_STRICT_ENABLED = OXEL_STRICT_PIXI_REQUIRED | OXEL_STRICT_CLAP_VALID |
                        OXEL_STRICT_ALPHA_ISPE_REQUIRED
} oxelStrictFlag;
typedef uint32_t oxelStrictFlags;

/* What to decode of a primary item (oxelDecoder.imageContentToDecode). */
typedef OXEL_ENUM(oxelImageContentTypeFlag) {
  OXEL_IMAGE_CONTENT_NONE = 0,
  OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA = 1 << 0 | 1 << 1,
  OXEL_IMAGE_CONTENT_GAIN_MAP = 1 << 2
} oxelImageContentTypeFlag;
typedef uint32_t oxelImageContentTypeFlags;

/* oxelDecoder.repetitionCount of a sequence repeated forever, and of one
 * whose file does not say. */
#define OXEL_REPETITION_COUNT_INFINITE (-1)
#define OXEL_REPETITION_COUNT_UNKNOWN (-2)

/* Timing of one frame. */
typedef struct oxelImageTiming {
  uint64_t timescale;        /* units per second */
  double pts;                /* presentation time in seconds */
  uint64_t ptsInTimescales;
  double duration;           /* seconds */
  uint64_t durationInTimescales;
} oxelImageTiming;

/* Sizes of the coded data of the selected image or track. */
typedef struct oxelIOStats {
  size_t colorOBUSize;
  size_t alphaOBUSize;
} oxelIOStats;

struct oxelDecoderData;

/* A decoder. Settings are plain fields written between oxelDecoderCreate and
 * oxelDecoderParse; outputs are plain fields read after each call. */
typedef struct oxelDecoder {
  oxelCodecChoice codecChoice;
  int32_t maxThreads;
  oxelDecoderSource requestedSource;
  oxelBool allowProgressive;
  oxelBool allowIncremental;
  oxelBool ignoreExif;
  oxelBool ignoreXMP;
  uint32_t imageSizeLimit;      /* largest width x height in pixels, 1..268435456 */
  uint32_t imageDimensionLimit; /* largest width or height; 0: no limit */
  uint32_t imageCountLimit;     /* largest frame count; 0: no limit */
  oxelStrictFlags strictFlags;

  oxelImage* image; /* current frame, owned; replaced by every parse and reset */
  int32_t imageIndex;
  int32_t imageCount;
  oxelProgressiveState progressiveState;
  oxelImageTiming imageTiming;
  uint64_t timescale;
  double duration;
  uint64_t durationInTimescales;
  int32_t repetitionCount;
  oxelBool alphaPresent;
  oxelIOStats ioStats;
  oxelDiagnostics diag;
  oxelIO* io;                   /* owned */
  struct oxelDecoderData* data; /* internal parse state */
  oxelBool imageSequenceTrackPresent;
  oxelImageContentTypeFlags imageContentToDecode;
} oxelDecoder;

/* Creates a decoder with default settings; null when memory runs out. */
OXEL_API oxelDecoder* oxelDecoderCreate(void);

/* Frees the decoder, its parse state, image and reader. */
OXEL_API void oxelDecoderDestroy(oxelDecoder* decoder);

/* Replaces the decoder's reader (the old one is destroyed) and drops the
 * parse state: parse again before decoding. The decoder owns io from now. */
OXEL_API void oxelDecoderSetIO(oxelDecoder* decoder, oxelIO* io);

/* As oxelDecoderSetIO with a memory reader over data, which must stay alive
 * and unchanged while the decoder uses it. OXEL_RESULT_OUT_OF_MEMORY keeps
 * the old reader. */
OXEL_API oxelResult oxelDecoderSetIOMemory(oxelDecoder* decoder, const uint8_t* data, size_t size);

/* As oxelDecoderSetIO with a file reader. OXEL_RESULT_IO_ERROR when the file
 * cannot be opened (the old reader stays). */
OXEL_API oxelResult oxelDecoderSetIOFile(oxelDecoder* decoder, const char* filename);

/* Sets requestedSource and resets the decoder. */
OXEL_API oxelResult oxelDecoderSetSource(oxelDecoder* decoder, oxelDecoderSource source);

/* Parses the file, chooses what to decode and describes decoder->image
 * without decoding pixels. OXEL_RESULT_WAITING_ON_IO from the reader is
 * passed through: call again when more data has arrived. */
OXEL_API oxelResult oxelDecoderParse(oxelDecoder* decoder);

/* Chooses the source, images and tiles again and rewinds to before the first
 * frame. OK without a parse state. */
OXEL_API oxelResult oxelDecoderReset(oxelDecoder* decoder);

/* Decodes the next frame into decoder->image. Its planes may belong to the
 * codec and stay valid until the next decode call, seek or reset.
 * OXEL_RESULT_NO_IMAGES_REMAINING after the last frame. With allowIncremental
 * a frame whose data has partly arrived returns OXEL_RESULT_WAITING_ON_IO
 * with the tiles decoded so far in place; call again to continue.
 * With allowProgressive, a layered image whose 'a1lx' layer sizes do not
 * fall on its coded layers is shown from the layers found in the coded data
 * (waiting for the whole item); such frames return OXEL_RESULT_OK with a note
 * in diag. Coded data that does not split into that many layers gives
 * OXEL_RESULT_BMFF_PARSE_FAILED; decoded whole, the image still shows. */
OXEL_API oxelResult oxelDecoderNextImage(oxelDecoder* decoder);

/* Makes frame frameIndex the current frame, decoding from the nearest
 * keyframe when needed. */
OXEL_API oxelResult oxelDecoderNthImage(oxelDecoder* decoder, int32_t frameIndex);

/* Timing of frame frameIndex, without decoding it. */
OXEL_API oxelResult oxelDecoderNthImageTiming(const oxelDecoder* decoder, int32_t frameIndex,
                                              oxelImageTiming* outTiming);

/* The closest keyframe at or before frameIndex (0 when there is none). */
OXEL_API uint32_t oxelDecoderNearestKeyframe(const oxelDecoder* decoder, uint32_t frameIndex);

/* 1 when frame frameIndex decodes without earlier frames. */
OXEL_API oxelBool oxelDecoderIsKeyframe(const oxelDecoder* decoder, uint32_t frameIndex);

/* The smallest byte range of the file that holds every sample needed to
 * decode frame frameIndex from its nearest keyframe. */
OXEL_API oxelResult oxelDecoderNthImageMaxExtent(const oxelDecoder* decoder, uint32_t frameIndex,
                                                 oxelExtent* outExtent);

/* Rows of decoder->image, from the top, that hold final pixels of the
 * current frame (while an incremental frame is still arriving); 0 before a
 * successful parse. */
OXEL_API uint32_t oxelDecoderDecodedRowCount(const oxelDecoder* decoder);

/* Parses (when needed) and decodes the first frame into image, a caller-owned
 * record that receives a deep copy. */
OXEL_API oxelResult oxelDecoderRead(oxelDecoder* decoder, oxelImage* image);

/* oxelDecoderRead from a memory block (alive until the decoder is done with
 * it) or a file. */
OXEL_API oxelResult oxelDecoderReadMemory(oxelDecoder* decoder, oxelImage* image, const uint8_t* data,
                                          size_t size);
OXEL_API oxelResult oxelDecoderReadFile(oxelDecoder* decoder, oxelImage* image, const char* filename);

/* ------------------------------------------------------------------------ */
/* Gain maps                                                                 */
/* ------------------------------------------------------------------------ */

/* Renders a base image through its gain map for a display of hdrHeadroom
 * (log2 of its peak over SDR white; 0 is SDR): at the base's headroom the
 * base itself, at the alternate's the alternate rendition, in between a
 * blend. The result is written in the output primaries and transfer
 * characteristics into toneMappedImage, whose format, depth and isFloat
 * the caller sets; its pixels are allocated here, replacing any earlier
 * block of oxelRGBImageAllocatePixels (so pixels must be null or such a
 * block; free the result with oxelRGBImageFreePixels). Gray formats are
 * refused (OXEL_RESULT_NOT_IMPLEMENTED). clli (may be null) receives the estimated light
 * levels of the result when a gain is applied. The failure's message is in
 * diag (may be null). OXEL_RESULT_INVALID_ARGUMENT for a negative or NaN
 * headroom, a missing image or bad metadata; OXEL_RESULT_NOT_IMPLEMENTED
 * for colour spaces that cannot be converted. */
OXEL_API oxelResult oxelRGBImageApplyGainMap(const oxelRGBImage* baseImage, uint16_t baseColorPrimaries,
                                             uint16_t baseTransferCharacteristics,
                                             const oxelGainMap* gainMap, float hdrHeadroom,
                                             uint16_t outputColorPrimaries,
                                             uint16_t outputTransferCharacteristics,
                                             oxelRGBImage* toneMappedImage,
                                             oxelContentLightLevelInformationBox* clli,
                                             oxelDiagnostics* diag);

/* oxelRGBImageApplyGainMap for a planar base image (converted to RGB with
 * default settings first). Images with ICC profiles are refused
 * (OXEL_RESULT_NOT_IMPLEMENTED). */
OXEL_API oxelResult oxelImageApplyGainMap(const oxelImage* baseImage, const oxelGainMap* gainMap,
                                          float hdrHeadroom, uint16_t outputColorPrimaries,
                                          uint16_t outputTransferCharacteristics,
                                          oxelRGBImage* toneMappedImage,
                                          oxelContentLightLevelInformationBox* clli,
                                          oxelDiagnostics* diag);

/* Computes the gain map that turns baseImage into altImage (same size):
 * fills gainMap's metadata and the planes of gainMap->image, which the
 * caller creates with the width, height, depth, yuvFormat and colour
 * fields it wants (YUV400 gives one gain for all channels). The failure's
 * message is in diag (may be null). */
OXEL_API oxelResult oxelRGBImageComputeGainMap(const oxelRGBImage* baseImage, uint16_t baseColorPrimaries,
                                               uint16_t baseTransferCharacteristics,
                                               const oxelRGBImage* altImage, uint16_t altColorPrimaries,
                                               uint16_t altTransferCharacteristics, oxelGainMap* gainMap,
                                               oxelDiagnostics* diag);

/* oxelRGBImageComputeGainMap for two planar images; also records the
 * alternate image's description (CICP, depth, planes, light levels) in the
 * gain map. Images with ICC profiles are refused (NOT_IMPLEMENTED). */
OXEL_API oxelResult oxelImageComputeGainMap(const oxelImage* baseImage, const oxelImage* altImage,
                                            oxelGainMap* gainMap, oxelDiagnostics* diag);

/* ------------------------------------------------------------------------ */
/* Encoder                                                                   */
/* ------------------------------------------------------------------------ */

/* oxelEncoder.speed and .quality values that leave the choice to the codec
 * (speed) or to the quantizer bounds (quality). */
#define OXEL_SPEED_DEFAULT (-1)
#define OXEL_QUALITY_DEFAULT (-1)

/* How an added image is coded, a bit set. */
typedef OXEL_ENUM(oxelAddImageFlag) {
  OXEL_ADD_IMAGE_FLAG_NONE = 0,
  OXEL_ADD_IMAGE_FLAG_FORCE_KEYFRAME = 1 << 0, /* code this frame as a key frame */
  OXEL_ADD_IMAGE_FLAG_SINGLE = 1 << 1          /* the only image of the file */
} oxelAddImageFlag;
typedef uint32_t oxelAddImageFlags;

/* Scale factors the codec applies before coding, per axis. Only 1/1, 1/2,
 * 1/4, 1/8, 3/4, 3/5 and 4/5 (in lowest terms) are accepted. */
typedef struct oxelScalingMode {
  oxelFraction horizontal;
  oxelFraction vertical;
} oxelScalingMode;

struct oxelEncoderData;
struct oxelCodecSpecificOptions;

/* An encoder. Settings are plain fields written between oxelEncoderCreate
 * and the first add-image call; quality, quantizers, tiling and scaling may
 * change between frames, the others may not. */
typedef struct oxelEncoder {
  oxelCodecChoice codecChoice;
  int32_t maxThreads;
  int32_t speed;            /* 0 (slowest) .. 9 (fastest), or OXEL_SPEED_DEFAULT */
  int32_t keyframeInterval; /* largest key frame distance of a sequence; <= 0: codec's */
  uint64_t timescale;       /* units per second of frame durations */
  int32_t repetitionCount;  /* plays after the first; OXEL_REPETITION_COUNT_INFINITE */
  uint32_t extraLayerCount; /* layers beyond the first of a layered image, 0..3 */
  int32_t quality;          /* 0..100 (100 lossless), or OXEL_QUALITY_DEFAULT */
  int32_t qualityAlpha;     /* 0..100, or OXEL_QUALITY_DEFAULT */
  int32_t minQuantizer;     /* 0..63 */
  int32_t maxQuantizer;
  int32_t minQuantizerAlpha;
  int32_t maxQuantizerAlpha;
  int32_t tileRowsLog2; /* clamped to 0..6 */
  int32_t tileColsLog2;
  oxelBool autoTiling; /* choose tiling from the image size instead */
  oxelScalingMode scalingMode;
  oxelIOStats ioStats; /* sample bytes written by the last oxelEncoderFinish */
  oxelDiagnostics diag;
  struct oxelEncoderData* data;                /* internal, owned */
  struct oxelCodecSpecificOptions* csOptions; /* owned */
  int32_t qualityGainMap; /* 0..100, or OXEL_QUALITY_DEFAULT: the colour quantizer */
} oxelEncoder;

/* Creates an encoder with default settings; null when memory runs out.
 * Destroy with oxelEncoderDestroy. */
OXEL_API oxelEncoder* oxelEncoderCreate(void);

/* Frees the encoder and everything it made; encoder must not be null. */
OXEL_API void oxelEncoderDestroy(oxelEncoder* encoder);

/* Adds a codec option ("key" as libaom spells it, optionally prefixed with
 * "color:"/"c:" or "alpha:"/"a:" to reach one plane kind only); a null value
 * removes the key. Options apply to the next add-image call only.
 * OXEL_RESULT_OUT_OF_MEMORY. Both texts are copied. */
OXEL_API oxelResult oxelEncoderSetCodecSpecificOption(oxelEncoder* encoder, const char* key,
                                                      const char* value);

/* Adds one image (a frame of a sequence, a layer, or with
 * OXEL_ADD_IMAGE_FLAG_SINGLE the only image). The image is read during the
 * call only. durationInTimescales is in units of timescale (0 counts as 1).
 * The failure's message is in encoder->diag. A call refused for its
 * arguments (the image, its size or grid layout against the first image,
 * the flags, a setting that may not change) leaves the encoder as it was,
 * so a correct call may follow; so does any failure of the first image.
 * After a codec failure on a later image the encoder is only fit for
 * oxelEncoderDestroy. */
OXEL_API oxelResult oxelEncoderAddImage(oxelEncoder* encoder, const oxelImage* image,
                                        uint64_t durationInTimescales,
                                        oxelAddImageFlags addImageFlags);

/* Adds a grid of gridCols x gridRows cells (1..256 each), cellImages in
 * row-major order; all cells share the size of the first except that the
 * last column and row may be smaller. OXEL_RESULT_INVALID_IMAGE_GRID for a
 * bad layout. Refusals change nothing, as for oxelEncoderAddImage. */
OXEL_API oxelResult oxelEncoderAddImageGrid(oxelEncoder* encoder, uint32_t gridCols,
                                            uint32_t gridRows, const oxelImage* const* cellImages,
                                            oxelAddImageFlags addImageFlags);

/* Writes the file of everything added into output (caller-owned; its old
 * content is replaced; free it with oxelRWDataFree, also after a failure). */
OXEL_API oxelResult oxelEncoderFinish(oxelEncoder* encoder, oxelRWData* output);

/* oxelEncoderAddImage of a single image, then oxelEncoderFinish. */
OXEL_API oxelResult oxelEncoderWrite(oxelEncoder* encoder, const oxelImage* image,
                                     oxelRWData* output);

/* Bytes of gain map samples placed in the file by the last finish. */
OXEL_API size_t oxelEncoderGetGainMapSizeBytes(const oxelEncoder* encoder);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OXEL_OXEL_H */
