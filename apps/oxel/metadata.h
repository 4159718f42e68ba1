#ifndef OXEL_APPS_OXEL_METADATA_H
#define OXEL_APPS_OXEL_METADATA_H

// Which metadata travels (--metadata), and the checks and conversions of
// metadata that the readers share.

#include <stdint.h>

#include <string>
#include <vector>

namespace oxeltool {

// The kinds --metadata keeps; --ignore-... take one away afterwards.
struct MetadataSet {
  bool exif = true;
  bool icc = true;
  bool xmp = true;
};

// "all", "none" or a comma list of exif, icc and xmp; false with a reason.
bool parseMetadataSet(const std::string& text, MetadataSet* set, std::string* error);

// The profile header's own checks: at least 128 bytes, a declared size no
// larger than the data, and the "acsp" signature. False with a reason.
bool looksLikeIccProfile(const std::vector<uint8_t>& data, std::string* reason);

// The payload of an ImageMagick "Raw profile type exif" text
// ("\nexif\n<length>\n<hex digits>"), from its TIFF header on (a leading
// "Exif\0\0" is dropped). False when the text is not such a profile.
bool decodeRawExifProfile(const char* text, size_t length, std::vector<uint8_t>* exif);

// The CICP colour primaries and transfer characteristics of a PNG's gAMA
// (gamma x 100000, 0 when absent) and cHRM (white, red, green, blue x and y,
// as the chunk orders them; null when absent); what CICP cannot say is left unspecified (2), with a
// warning. Without gAMA the transfer stays sRGB's (13).
void cicpFromPngChunks(uint32_t gamma, const double* chromaticities, uint16_t* primaries, uint16_t* transfer,
                       std::vector<std::string>* warnings);

}  // namespace oxeltool

#endif
