#ifndef OXEL_APPS_OXEL_JPEG_IO_H
#define OXEL_APPS_OXEL_JPEG_IO_H

// JPEG files through libjpeg(-turbo).

#include <stdint.h>

#include <string>
#include <vector>

#include "raster.h"

namespace oxeltool {

// A baseline or progressive JPEG (gray, YCbCr or RGB; not CMYK) as 8-bit
// RGB, with its Exif (APP1), XMP (APP1) and ICC profile (APP2 chunks).
bool readJpeg(const std::string& path, InputPicture* picture, std::string* error);

// What goes into a JPEG besides the pixels; empty vectors write no marker.
struct JpegMetadata {
  std::vector<uint8_t> icc;   // APP2 ICC_PROFILE chunks
  std::vector<uint8_t> exif;  // starting at the TIFF header; APP1 "Exif"
  std::vector<uint8_t> xmp;   // APP1 of the XMP namespace
};

// Writes an 8-bit gray or RGB raster at quality 0..100 (4:2:0 below 90,
// 4:4:4 from 90 up). Payloads too large for one marker (Exif, XMP) are left
// out with a note in *warnings.
bool writeJpeg(const std::string& path, const Raster& raster, int quality, const JpegMetadata& metadata,
               std::vector<std::string>* warnings, std::string* error);

// libjpeg's version as a number (62, 80, ...).
int jpegLibraryVersion();

}  // namespace oxeltool

#endif
