/*
 * Turns the public API's enum values into text and pixel formats into chroma geometry. The text
 * functions use the enum value as an index into constant tables and fall back to a fixed string
 * when it is out of range. What they return is static storage, valid for the life of the program
 * and not to be freed. The format query instead fills a record supplied by the caller.
 */
#include "oxel/oxel.h"

namespace {

// The position of a text is the numeric value of its result, so the order must follow the enum.
const char* const kResultTexts[] = {
    "OK",
    "Unknown Error",
    "Invalid ftyp",
    "No content",
    "No YUV format selected",
    "Reformat failed",
    "Unsupported depth",
    "Encoding of color planes failed",
    "Encoding of alpha plane failed",
    "BMFF parsing failed",
    "Missing or empty image item",
    "Decoding of color planes failed",
    "Decoding of alpha plane failed",
    "Color and alpha planes size mismatch",
    "Plane sizes don't match ispe values",
    "No codec available",
    "No images remaining",
    "Invalid Exif payload",
    "Invalid image grid",
    "Invalid codec-specific option",
    "Truncated data",
    "IO not set",
    "IO Error",
    "Waiting on IO",
    "Invalid argument",
    "Not implemented",
    "Out of memory",
    "Cannot change some setting during encoding",
    "The image is incompatible with already encoded images",
    "Internal error",
    "Encoding of gain map planes failed",
    "Decoding of gain map planes failed",
    "Invalid tone mapped image item",
};
constexpr unsigned kResultCount = sizeof(kResultTexts) / sizeof(kResultTexts[0]);
// Catches a missing or surplus text but not two swapped ones. It names the last enumerator, so it
// has to be updated when a result is appended.
static_assert(kResultCount == OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE + 1, "one text per result");

// These two tables are also indexed by enum value. The bounds 5 and 3 in the functions below are
// their lengths and must change with them.
const char* const kPixelFormatTexts[] = {"Unknown", "YUV444", "YUV422", "YUV420", "YUV400"};
const char* const kProgressiveStateTexts[] = {"Unavailable", "Available", "Active"};

}  // namespace

extern "C" {

OXEL_API const char* oxelVersion(void) { return "1.3.0"; }

OXEL_API const char* oxelResultToString(oxelResult result) {
  // Compared unsigned so that negative values fall outside the table too.
  const unsigned index = static_cast<unsigned>(result);
  return index < kResultCount ? kResultTexts[index] : "Unknown Error";
}

OXEL_API const char* oxelPixelFormatToString(oxelPixelFormat format) {
  const unsigned index = static_cast<unsigned>(format);
  return index < 5 ? kPixelFormatTexts[index] : "Unknown";
}

OXEL_API const char* oxelProgressiveStateToString(oxelProgressiveState progressiveState) {
  const unsigned index = static_cast<unsigned>(progressiveState);
  return index < 3 ? kProgressiveStateTexts[index] : "Unknown";
}

// A shift of 1 halves the chroma planes in that direction: 4:2:2 halves the width only, 4:2:0 both
// width and height. info must not be null.
OXEL_API void oxelGetPixelFormatInfo(oxelPixelFormat format, oxelPixelFormatInfo* info) {
  info->monochrome = 0;
  info->chromaShiftX = 0;
  info->chromaShiftY = 0;
  switch (format) {
    case OXEL_PIXEL_FORMAT_YUV422:
      info->chromaShiftX = 1;
      break;
    case OXEL_PIXEL_FORMAT_YUV420:
      info->chromaShiftX = 1;
      info->chromaShiftY = 1;
      break;
    case OXEL_PIXEL_FORMAT_YUV400:
      // Reported with both shifts so that code sizing chroma from a
      // monochrome format still gets the 4:2:0 geometry.
      info->monochrome = 1;
      info->chromaShiftX = 1;
      info->chromaShiftY = 1;
      break;
    // 4:4:4 and unknown formats keep the zeros set above, meaning chroma at full size.
    default:
      break;
  }
}

}  // extern "C"
