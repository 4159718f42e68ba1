/*
 * Interprets metadata that arrives as text or raw bytes: the --metadata option, ICC profile
 * headers, hex-coded Exif and the PNG colour chunks. The functions are independent and keep no
 * state; results go through pointers. The first three return false for input they refuse, while
 * the colour conversion has no failure and adds warnings instead. Lengths declared inside the data
 * are checked against the bytes really there before they are used.
 */
#include "metadata.h"

#include <stdio.h>
#include <string.h>

#include "oxel/oxel.h"

namespace oxeltool {

// Works on a local copy, so *set is untouched when a name is refused.
bool parseMetadataSet(const std::string& text, MetadataSet* set, std::string* error) {
  if (text == "all") {
    *set = MetadataSet();
    return true;
  }
  MetadataSet result;
  result.exif = result.icc = result.xmp = false;
  if (text != "none") {
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      // For "exif,xmp" the comma at 4 yields "exif", then start 5 yields "xmp" and the loop ends.
      // An empty item, as after the comma in "exif,", matches no name and is an error.
      const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (name == "exif") {
        result.exif = true;
      } else if (name == "icc") {
        result.icc = true;
      } else if (name == "xmp") {
        result.xmp = true;
      } else {
        *error = "--metadata expects all, none or a comma list of exif, icc and xmp, got \"" + text + "\"";
        return false;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  *set = result;
  return true;
}

bool looksLikeIccProfile(const std::vector<uint8_t>& data, std::string* reason) {
  if (data.size() < 128) {
    *reason = "shorter than the 128-byte profile header";
    return false;
  }
  // The size is big-endian: bytes 00 00 02 0C give 524. Widening to 32 bits before shifting keeps
  // a high first byte out of the sign bit.
  const uint32_t declared = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
  // Data longer than declared is accepted; a declared size past the end is not.
  if (declared < 128 || declared > data.size()) {
    *reason = "its header gives a size of " + std::to_string(declared) + " bytes for " + std::to_string(data.size());
    return false;
  }
  // Bytes 36 to 39 exist because of the 128-byte check above.
  if (memcmp(data.data() + 36, "acsp", 4) != 0) {
    *reason = "no 'acsp' signature in its header";
    return false;
  }
  return true;
}

bool decodeRawExifProfile(const char* text, size_t length, std::vector<uint8_t>* exif) {
  size_t i = 0;
  const auto skipSpace = [&] {
    while (i < length && (text[i] == '\n' || text[i] == '\r' || text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skipSpace();
  // The profile's name line.
  if (length - i < 4 || memcmp(text + i, "exif", 4) != 0) return false;
  i += 4;
  skipSpace();
  size_t declared = 0;
  bool digits = false;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    // Tested before each multiplication, so the value stays at or below 671088649 and cannot
    // overflow even a 32-bit size_t.
    if (declared > (1u << 26)) return false;  // far beyond any real Exif block
    declared = declared * 10 + static_cast<size_t>(text[i++] - '0');
    digits = true;
  }
  if (!digits || declared == 0) return false;
  std::vector<uint8_t> bytes;
  // Two digits a byte: the text bounds what can come, whatever it declares.
  if (declared > (length - i) / 2) return false;
  // The reservation is bounded by the text's own length, so a large declared number in a short
  // text allocates nothing.
  bytes.reserve(declared);
  // The first digit of a pair waiting for its second, or -1. '4' then '5' gives 4 << 4 | 5 = 0x45;
  // white space is skipped even between the two.
  int high = -1;
  for (; i < length && bytes.size() < declared; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      continue;
    } else {
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // White space counted as possible digits in the estimate above, so the text can still turn out
  // too short.
  if (bytes.size() != declared) return false;
  size_t start = 0;
  if (bytes.size() >= 6 && memcmp(bytes.data(), "Exif\0\0", 6) == 0) start = 6;
  exif->assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  // A block holding just the "Exif\0\0" prefix leaves nothing and counts as failure.
  return !exif->empty();
}

// Starts from BT.709 primaries and the sRGB transfer, and replaces each only if its chunk is
// present. Both outputs are therefore set on return.
void cicpFromPngChunks(uint32_t gamma, const double* chromaticities, uint16_t* primaries, uint16_t* transfer,
                       std::vector<std::string>* warnings) {
  *primaries = 1;
  *transfer = 13;
  if (gamma) {
    // gAMA stores the encoding exponent; CICP names the decoding one.
    const uint16_t code = oxelTransferCharacteristicsFindByGamma(static_cast<float>(100000.0 / gamma));
    if (code) {
      *transfer = code;
    } else {
      *transfer = 2;
      char text[160];
      snprintf(text, sizeof text,
               "gAMA %.5f (gamma %.3f) cannot be described by CICP; transfer characteristics left unspecified",
               gamma / 100000.0, 100000.0 / gamma);
      warnings->push_back(text);
    }
  }
  if (chromaticities) {
    // cHRM lists white first; the library's order puts it last.
    const float values[8] = {static_cast<float>(chromaticities[2]), static_cast<float>(chromaticities[3]),
                             static_cast<float>(chromaticities[4]), static_cast<float>(chromaticities[5]),
                             static_cast<float>(chromaticities[6]), static_cast<float>(chromaticities[7]),
                             static_cast<float>(chromaticities[0]), static_cast<float>(chromaticities[1])};
    // Only the answer 1 is kept, which is already the default; every other answer turns the
    // primaries into 2.
    if (oxelColorPrimariesFind(values, nullptr) != 1) {
      *primaries = 2;
      warnings->push_back("cHRM primaries other than BT.709's cannot be described here; colour primaries left unspecified");
    }
  }
}

}  // namespace oxeltool
