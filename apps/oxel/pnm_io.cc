/*
 * Reads binary Netpbm files into 8- or 16-bit RGB or RGBA and writes rasters back out as such
 * files. Reading loads the whole file, checks the first bytes, then takes the header either as
 * bare numbers (P5, P6) or as keyword lines (P7); both ways yield width, height, channels, MAXVAL
 * and the position of the first sample. One shared path then checks the size, scales the samples
 * and expands gray. The inner steps report only a reason, and readPnm puts the path in front of
 * it. Writing sends a header and then row after row, and removes the output if that fails.
 */
#include "pnm_io.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "cli.h"

namespace oxeltool {

namespace {

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A header of P5/P6 form: numbers between white space and comments.
class HeaderReader {
 public:
  // Keeps a reference to data, so the vector must outlive the reader.
  HeaderReader(const std::vector<uint8_t>& data, size_t position) : data_(data), position_(position) {}

  // Stops at the first digit that takes v above max, so a digit string of any length cannot
  // overflow v. That digit is not counted, which is why the message looks at v as well as digits
  // before it calls the number missing.
  bool number(const char* what, uint32_t min, uint32_t max, uint32_t* out, std::string* error) {
    skipSpaceAndComments();
    uint64_t v = 0;
    size_t digits = 0;
    while (position_ < data_.size() && data_[position_] >= '0' && data_[position_] <= '9') {
      v = v * 10 + (data_[position_++] - '0');
      if (v > max) break;
      ++digits;
    }
    if (digits == 0 || v < min || v > max) {
      *error = std::string("the ") + what + " is " + (digits == 0 && v <= max ? "missing" : "out of range") +
               " (" + std::to_string(min) + ".." + std::to_string(max) + ")";
      return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
  }

  // Exactly one white space character ends the header.
  bool endOfHeader(std::string* error) {
    // Just one character is consumed, because the samples follow at once and a first sample of 10
    // or 32 would otherwise pass for white space.
    if (position_ >= data_.size() || !isSpace(data_[position_])) {
      *error = "no white space after MAXVAL";
      return false;
    }
    ++position_;
    return true;
  }

  size_t position() const { return position_; }

 private:
  void skipSpaceAndComments() {
    while (position_ < data_.size()) {
      if (isSpace(data_[position_])) {
        ++position_;
      } else if (data_[position_] == '#') {
        while (position_ < data_.size() && data_[position_] != '\n') ++position_;
      } else {
        break;
      }
    }
  }

  const std::vector<uint8_t>& data_;
  size_t position_;
};

// At most 10 characters, all digits: the largest such value, 9999999999, fits 64 bits, so stoull
// cannot throw. Leading zeros count towards the 10.
bool parseUnsigned(const std::string& text, uint32_t min, uint32_t max, uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const uint64_t v = std::stoull(text);
  if (v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The P7 header: "KEY value" lines up to ENDHDR.
bool parsePamHeader(const std::vector<uint8_t>& data, size_t* position, uint32_t* width, uint32_t* height,
                    uint32_t* depth, uint32_t* maxval, std::string* error) {
  bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxval = false;
  std::string tupleType;
  // Works on a copy; the caller's position moves only once the whole header has been accepted.
  size_t p = *position;
  for (;;) {
    const size_t start = p;
    while (p < data.size() && data[p] != '\n') ++p;
    if (p >= data.size()) {
      *error = "the header has no ENDHDR line";
      return false;
    }
    std::string line(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(p));
    ++p;
    // Lines ending in CR LF are taken too; a blank line or one starting with # is skipped below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    const size_t space = line.find_first_of(" \t");
    // Without a blank in the line, space is npos and substr gives the whole line as the key, with
    // value left empty.
    const std::string key = line.substr(0, space);
    std::string value;
    if (space != std::string::npos) {
      const size_t valueStart = line.find_first_not_of(" \t", space);
      if (valueStart != std::string::npos) value = line.substr(valueStart);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    if (key == "ENDHDR") break;
    uint32_t* target = nullptr;
    bool* seen = nullptr;
    // Bounds one side only, so that a 1-pixel-high picture may still be as wide as the pixel
    // limit. The product of both sides is checked in readPnmData.
    uint32_t max = 16384 * 16384u;
    uint32_t min = 1;
    if (key == "WIDTH") {
      target = width, seen = &haveWidth;
    } else if (key == "HEIGHT") {
      target = height, seen = &haveHeight;
    } else if (key == "DEPTH") {
      target = depth, seen = &haveDepth, max = 4;
    } else if (key == "MAXVAL") {
      target = maxval, seen = &haveMaxval, max = 65535;
    } else if (key == "TUPLTYPE") {
      // Several TUPLTYPE lines join with a space between them, and unlike the other keys this one
      // may repeat.
      tupleType += (tupleType.empty() ? "" : " ") + value;
      continue;
    } else {
      *error = "unknown header line \"" + key + "\"";
      return false;
    }
    if (*seen) {
      *error = key + " appears twice";
      return false;
    }
    if (!parseUnsigned(value, min, max, target)) {
      *error = key + " \"" + value + "\" is not a number in " + std::to_string(min) + ".." + std::to_string(max);
      return false;
    }
    *seen = true;
  }
  const char* missing = !haveWidth ? "WIDTH" : !haveHeight ? "HEIGHT" : !haveDepth ? "DEPTH" : !haveMaxval ? "MAXVAL" : nullptr;
  if (missing) {
    *error = std::string("the header has no ") + missing;
    return false;
  }
  // TUPLTYPE is optional. It is compared with DEPTH only here, after the loop, because the two
  // lines may come in either order.
  if (!tupleType.empty()) {
    static const struct {
      const char* name;
      uint32_t depth;
    } kTypes[] = {{"BLACKANDWHITE", 1},       {"GRAYSCALE", 1}, {"BLACKANDWHITE_ALPHA", 2},
                  {"GRAYSCALE_ALPHA", 2},     {"RGB", 3},       {"RGB_ALPHA", 4}};
    bool known = false;
    for (const auto& type : kTypes) {
      if (tupleType != type.name) continue;
      known = true;
      if (type.depth != *depth) {
        *error = "TUPLTYPE " + tupleType + " needs DEPTH " + std::to_string(type.depth) + ", not " +
                 std::to_string(*depth);
        return false;
      }
    }
    if (!known) {
      *error = "TUPLTYPE " + tupleType + " is not GRAYSCALE, GRAYSCALE_ALPHA, RGB or RGB_ALPHA";
      return false;
    }
  }
  *position = p;
  return true;
}

bool readPnmData(const std::string& path, const std::vector<uint8_t>& data, InputPicture* picture,
                 std::string* error) {
  // The size test comes first so that the three bytes can be indexed.
  if (data.size() < 3 || data[0] != 'P' || data[1] < '5' || data[1] > '7' || !isSpace(data[2])) {
    *error = "it does not start with P5, P6 or P7";
    return false;
  }
  uint32_t width = 0, height = 0, fileChannels = 0, maxval = 0;
  size_t position = 3;
  if (data[1] == '7') {
    if (!parsePamHeader(data, &position, &width, &height, &fileChannels, &maxval, error)) return false;
  } else {
    fileChannels = data[1] == '5' ? 1 : 3;
    // Starts at 2, on the white space after the magic number, which number() skips along with any
    // comments; the P7 header starts at 3, on its first line.
    HeaderReader header(data, 2);
    if (!header.number("width", 1, 16384 * 16384u, &width, error) ||
        !header.number("height", 1, 16384 * 16384u, &height, error) ||
        !header.number("MAXVAL", 1, 65535, &maxval, error) || !header.endOfHeader(error))
      return false;
    position = header.position();
  }
  // Each side is at most 2^28, so the 64-bit product cannot overflow. This must come before the
  // sample count and the pixel buffer are sized from these numbers.
  if (uint64_t{width} * height > kMaxPixels) {
    *error = std::to_string(width) + "x" + std::to_string(height) + " is too large";
    return false;
  }
  const size_t sampleBytes = maxval > 255 ? 2 : 1;
  const size_t samples = size_t{width} * height * fileChannels;
  // Checked before the buffer is allocated, so a short file with a huge header costs no memory.
  // Once it passes, the loop below can read through in without further bounds checks.
  if ((data.size() - position) / sampleBytes < samples) {
    *error = "truncated: " + std::to_string(samples * sampleBytes) + " bytes of samples expected, " +
             std::to_string(data.size() - position) + " found";
    return false;
  }
  Raster& raster = picture->raster;
  raster.width = width;
  raster.height = height;
  raster.depth = maxval > 255 ? 16 : 8;
  // Gray becomes RGB and gray with alpha becomes RGBA, so 1 and 3 file channels give 3, and 2 and
  // 4 give 4.
  raster.channels = fileChannels == 1 || fileChannels == 3 ? 3 : 4;
  raster.pixels.resize(raster.rowBytes() * height);
  const uint32_t outMax = raster.depth > 8 ? 65535 : 255;
  const uint8_t* in = data.data() + position;
  const size_t pixels = size_t{width} * height;
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t v[4] = {0, 0, 0, 0};
    for (uint32_t c = 0; c < fileChannels; ++c) {
      // Two-byte samples are put together high byte first, whatever the machine's byte order.
      v[c] = sampleBytes == 2 ? uint32_t{in[0]} << 8 | in[1] : in[0];
      in += sampleBytes;
      if (v[c] > maxval) {
        *error = "a sample (" + std::to_string(v[c]) + ") is above MAXVAL " + std::to_string(maxval);
        return false;
      }
      // Scales with rounding to nearest: with MAXVAL 15 a sample of 7 gives (7 * 255 + 7) / 15 =
      // 119, and with MAXVAL 1000 a sample of 500 gives 32768. The product fits 32 bits because
      // v[c] is at most maxval, itself at most 65535; the check above must therefore stay ahead of
      // this line.
      if (maxval != outMax) v[c] = (v[c] * outMax + maxval / 2) / maxval;
    }
    uint32_t out[4];
    if (fileChannels <= 2) {
      out[0] = out[1] = out[2] = v[0];
      // For plain gray v[1] is still 0, but raster.channels is 3 then and out[3] is not stored.
      out[3] = v[1];
    } else {
      memcpy(out, v, sizeof out);
    }
    for (uint32_t c = 0; c < raster.channels; ++c) {
      if (raster.depth > 8) {
        // memcpy stores the sample in machine byte order, as Raster wants it, without needing the
        // byte buffer to be aligned for uint16_t.
        const uint16_t s = static_cast<uint16_t>(out[c]);
        memcpy(&raster.pixels[(i * raster.channels + c) * 2], &s, 2);
      } else {
        raster.pixels[i * raster.channels + c] = static_cast<uint8_t>(out[c]);
      }
    }
  }
  picture->gray = fileChannels <= 2;
  size_t rest = position + samples * sampleBytes;
  while (rest < data.size() && isSpace(data[rest])) ++rest;
  // White space after the samples passes silently. Other bytes only cause a warning, worded as a
  // further image if they begin with P1 to P7.
  if (rest < data.size()) {
    const bool another = data.size() - rest >= 2 && data[rest] == 'P' && data[rest + 1] >= '1' && data[rest + 1] <= '7';
    picture->warnings.push_back(path + (another ? ": holds more than one image; the first is used"
                                                : ": " + std::to_string(data.size() - rest) +
                                                      " bytes after the image are ignored"));
  }
  return true;
}

}  // namespace

// On failure picture may already be partly filled, since a sample above MAXVAL is found only while
// converting.
bool readPnm(const std::string& path, InputPicture* picture, std::string* error) {
  std::vector<uint8_t> data;
  // The largest picture at 4 channels of 16 bits, and a generous header.
  if (!readWholeFile(path, kMaxPixels * 8 + (1u << 20), &data, error)) return false;
  std::string reason;
  if (!readPnmData(path, data, picture, &reason)) {
    *error = path + ": not a readable PAM/PPM/PGM file (" + reason + ")";
    return false;
  }
  return true;
}

bool writePnm(const std::string& path, const Raster& raster, PnmKind kind, std::string* error) {
  // PAM has no such check, so its channel count must already be 1 to 4: it indexes kTypes below.
  if ((kind == PnmKind::kPpm && raster.channels != 3) || (kind == PnmKind::kPgm && raster.channels != 1)) {
    *error = "internal: a " + std::to_string(raster.channels) + "-channel raster for " +
             (kind == PnmKind::kPpm ? "PPM" : "PGM");
    return false;
  }
  const bool wide = raster.depth > 8;
  const unsigned maxval = wide ? 65535 : 255;
  std::string header;
  if (kind == PnmKind::kPam) {
    static const char* const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    header = "P7\nWIDTH " + std::to_string(raster.width) + "\nHEIGHT " + std::to_string(raster.height) +
             "\nDEPTH " + std::to_string(raster.channels) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
             kTypes[raster.channels - 1] + "\nENDHDR\n";
  } else {
    header = std::string(kind == PnmKind::kPpm ? "P6\n" : "P5\n") + std::to_string(raster.width) + " " +
             std::to_string(raster.height) + "\n" + std::to_string(maxval) + "\n";
  }
  FILE* file = openOutputFile(path);
  if (!file) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  // written stays false after the first short write, which ends the row loop and leads to the
  // cleanup at the end.
  bool written = fwrite(header.data(), 1, header.size(), file) == header.size();
  std::vector<uint8_t> row(raster.rowBytes());
  // The file needs the high byte first, so 16-bit rows are swapped into row on a little-endian
  // machine; otherwise they are written straight from the raster.
  const bool swap = wide && hostIsLittleEndian();
  for (uint32_t y = 0; written && y < raster.height; ++y) {
    const uint8_t* src = raster.pixels.data() + y * raster.rowBytes();
    if (swap) {
      for (size_t i = 0; i < row.size(); i += 2) {
        row[i] = src[i + 1];
        row[i + 1] = src[i];
      }
      src = row.data();
    }
    written = fwrite(src, 1, raster.rowBytes(), file) == raster.rowBytes();
  }
  // fclose comes first in the condition so that the file is closed even after a failed write. Its
  // own result counts too, as buffered data may fail to reach the disk only then.
  if (fclose(file) != 0 || !written) {
    *error = "cannot write " + path;
    removeOutput(path);
    return false;
  }
  return true;
}

}  // namespace oxeltool
