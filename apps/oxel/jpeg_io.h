#ifndef OXEL_APPS_OXEL_JPEG_IO_H
#define OXEL_APPS_OXEL_JPEG_IO_H

// JPEG files through libjpeg(-turbo).

#include <string>

#include "raster.h"

namespace oxeltool {

// A baseline or progressive JPEG (gray, YCbCr or RGB; not CMYK) as 8-bit
// RGB, with its Exif (APP1), XMP (APP1) and ICC profile (APP2 chunks).
bool readJpeg(const std::string& path, InputPicture* picture, std::string* error);

// libjpeg's version as a number (62, 80, ...).
int jpegLibraryVersion();

}  // namespace oxeltool

#endif
