#ifndef OXEL_APPS_OXEL_PNM_IO_H
#define OXEL_APPS_OXEL_PNM_IO_H

// Netpbm files: PGM (P5), PPM (P6) and PAM (P7), 8- or 16-bit samples
// (16-bit ones big-endian, as netpbm stores every sample above MAXVAL 255).

#include <string>

#include "raster.h"

namespace oxeltool {

enum class PnmKind { kPam, kPpm, kPgm };

// A P5, P6 or P7 file as 8- or 16-bit RGB(A) (gray expanded, with gray
// set). A MAXVAL other than 255 or 65535 is scaled to the next of them; a
// file holding more than one image gives the first and a warning.
bool readPnm(const std::string& path, InputPicture* picture, std::string* error);

// Writes a raster of 1 to 4 channels. PAM takes any of them (TUPLTYPE
// GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA); PPM takes RGB and PGM gray
// only, the caller converting first.
bool writePnm(const std::string& path, const Raster& raster, PnmKind kind, std::string* error);

}  // namespace oxeltool

#endif
