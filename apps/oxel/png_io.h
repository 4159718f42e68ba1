#ifndef OXEL_APPS_OXEL_PNG_IO_H
#define OXEL_APPS_OXEL_PNG_IO_H

// PNG files through libpng.

#include <stdint.h>

#include <string>
#include <vector>

#include "raster.h"

namespace oxeltool {

// Any PNG (palette, gray, RGB, with or without alpha or tRNS, 1 to 16 bits,
// interlaced or not) as 8- or 16-bit RGB(A), with its iCCP, eXIf, XMP
// (iTXt "XML:com.adobe.xmp") and cICP chunks.
bool readPng(const std::string& path, InputPicture* picture, std::string* error);

// What goes into a PNG besides the pixels; empty vectors write no chunk.
struct PngMetadata {
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;
  std::vector<uint8_t> xmp;
  bool writeCicp = false;  // a cICP chunk with cicp[0..1], identity matrix, full range
  uint16_t cicp[2] = {2, 2};
};

// Writes a raster of 1 to 4 channels of 8 or 16 bits.
bool writePng(const std::string& path, const Raster& raster, const PngMetadata& metadata, std::string* error);

// libpng's version text.
const char* pngLibraryVersion();

}  // namespace oxeltool

#endif
