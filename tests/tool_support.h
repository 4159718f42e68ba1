// Helpers of the tool tests: running the oxel program, reading its JSON,
// and writing and reading the picture files it takes and makes.

#ifndef OXEL_TESTS_TOOL_SUPPORT_H
#define OXEL_TESTS_TOOL_SUPPORT_H

#include <gtest/gtest.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/avif_builder.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/images.h"
#include "support/payloads.h"
#include "support/reference.h"
#include "support/sparse_file.h"

namespace oxel {
namespace tooltest {

using test::Picture;
using test::TempFile;

// --- Running the tool ---------------------------------------------------------

struct ToolRun {
  // Stays -1 unless the run stores a real code, so a program that could not be started is not
  // taken for one of the codes 0, 1 or 2 that the tests look for.
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// The program path goes first, then the arguments in the order given. A nonzero exit is not a
// failure here, since many tests want one: the caller checks exitCode. The two checks below do not
// end the test, so the caller still gets its ToolRun.
inline ToolRun runTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OXEL_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run;
  test::runProgram(argv, &run.output, &run.exitCode);
  // In the sanitizer build a memory error or leak also ends the tool with
  // exit code 1, which would pass for a clean refusal.
  EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
  // UndefinedBehaviorSanitizer reports with these words and by default lets the program go on, so
  // the exit code alone could still be 0.
  EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
  return run;
}

// False for whatever makes stat fail, not only for a missing file. The error tests use it to see
// that a refused command left no output behind.
inline bool fileExists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

inline std::string corpus(const std::string& name) { return test::corpusPath("link-u/" + name); }

// --- A small JSON reader, enough for info --json ------------------------------

struct Json {
  // The default matters: a JSON null and a value that was not filled in look the same, and read()
  // relies on it for the word null.
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A missing key gives a shared null value instead of an error, so lookups can be chained:
  // info["grid"]["columns"] is harmless when there is no grid. The missing value has number 0,
  // false and empty text, so a test that expects one of these cannot tell an absent key; has()
  // can. The reference lives as long as the object it came from.
  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    const auto it = members.find(key);
    return it == members.end() ? kMissing : it->second;
  }
  bool has(const std::string& key) const { return members.count(key) != 0; }
  bool isNull() const { return type == kNull; }
};

class JsonReader {
 public:
  // Keeps a reference, not a copy: the text must outlive the reader. The position is not reset, so
  // one reader serves one read().
  explicit JsonReader(const std::string& text) : s_(text) {}

  // Takes exactly one value with blanks around it. Since runTool joins stderr to stdout, a warning
  // printed next to the JSON makes this return false.
  bool read(Json* out) {
    if (!value(out)) return false;
    space();
    return pos_ == s_.size();
  }

 private:
  void space() {
    while (pos_ < s_.size() && strchr(" \t\r\n", s_[pos_])) ++pos_;
  }
  // Moves on only after a full match, so value() can try one word after another from the same
  // position. A text that ends inside the word does not match.
  bool literal(const char* word) {
    const size_t n = strlen(word);
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  // Appends to *out, so callers hand in an empty string. On success the position is just past the
  // closing quote; on failure it stays where reading stopped.
  bool string(std::string* out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        if (e == 'u') {
          if (pos_ + 4 > s_.size()) return false;
          c = static_cast<char>(std::stoi(s_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
        } else {
          // An escaped quote, backslash or slash stands for itself.
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
      }
      out->push_back(c);
    }
    // The loop ends at a closing quote or at the end of the text; the second is an unterminated
    // string.
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  // Recursive descent: the first character that is not blank picks the branch, which sets the type
  // and leaves the position just past the value. *out must be a fresh Json, as the branches add to
  // it without clearing it.
  bool value(Json* out) {
    space();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      out->type = Json::kObject;
      ++pos_;
      space();
      // The empty object is settled before the loop. Inside the loop a key is required, so
      // {"a":1,} is refused: after the comma string() finds a brace where a quote should be.
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        space();
        std::string key;
        if (!string(&key)) return false;
        space();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        // The count must come first, because members[key] creates the entry that it looks for. A
        // key given twice is refused, so a test cannot read one of two conflicting values
        // unawares.
        if (out->members.count(key) || !value(&out->members[key])) return false;
        space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        return pos_ < s_.size() && s_[pos_++] == '}';
      }
    }
    if (c == '[') {
      out->type = Json::kArray;
      ++pos_;
      space();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        // The element is added first and parsed in place. Nested calls touch only that element's
        // own containers, so the pointer to it stays valid until value() returns.
        out->items.emplace_back();
        if (!value(&out->items.back())) return false;
        space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        return pos_ < s_.size() && s_[pos_++] == ']';
      }
    }
    if (c == '"') {
      out->type = Json::kString;
      return string(&out->text);
    }
    if (literal("true") || literal("false")) {
      out->type = Json::kBool;
      // Both words end in e, so the letter before it decides: u in true, s in false.
      out->boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
      return true;
    }
    if (literal("null")) return true;
    char* end = nullptr;
    // What no branch above took must be a number. If strtod uses no characters, the text is not
    // JSON; this also catches the bracket after a trailing comma in an array. A double holds whole
    // numbers exactly up to 2^53, enough to compare file sizes beyond 4 GiB without loss.
    out->number = strtod(s_.c_str() + pos_, &end);
    if (end == s_.c_str() + pos_) return false;
    out->type = Json::kNumber;
    pos_ = static_cast<size_t>(end - s_.c_str());
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// oxel info --json of a file, parsed; fails the test when it does not parse.
inline Json infoJson(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"info", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The path goes last, after the options in extra.
  args.push_back(path);
  const ToolRun run = runTool(args);
  Json json;
  // Neither check ends the test. After a failure the caller gets whatever was parsed, and its
  // lookups yield nulls.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(JsonReader(run.output).read(&json)) << "not one JSON value:\n" << run.output;
  return json;
}

// --- Input pictures --------------------------------------------------------------

// Gradients, a checkerboard and some noise, so that coding has real work;
// alpha ramps across the picture.
inline Picture makePicture(uint32_t width, uint32_t height, uint32_t depth, bool alpha, uint32_t seed = 1) {
  Picture p;
  p.width = width;
  p.height = height;
  p.depth = depth;
  p.hasAlpha = alpha;
  // Widening one factor to size_t first keeps the product out of 32-bit arithmetic. There are four
  // samples per pixel even without alpha.
  p.rgba.resize(size_t{width} * height * 4);
  // 255 for depth 8, 65535 for depth 16. Samples are stored as uint16_t, so depth must not exceed
  // 16.
  const uint32_t maxValue = (1u << depth) - 1;
  uint32_t noise = seed * 2654435761u;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps by definition, so a seed gives the same picture on every
      // machine, and tests can build the same source twice. The noise is taken from high bits,
      // since the low bits of such a generator repeat after short periods.
      noise = noise * 1664525u + 1013904223u;
      const double n = ((noise >> 24) & 15) / 255.0;
      // Squares of 16 pixels. With seed 1 the square at the origin gets 0.15 and its right
      // neighbour nothing; an even seed swaps them, so frames made with seeds 1 and 2 clearly
      // differ.
      const double check = ((x / 16 + y / 16 + seed) & 1) ? 0.15 : 0.0;
      const double v[4] = {double(x) / width * 0.8 + check + n, double(y) / height * 0.8 + n,
                           0.5 + 0.4 * std::sin((x + y) * 0.05 + seed) + n,
                           alpha ? 0.2 + 0.8 * double(x) / width : 1.0};
      for (int c = 0; c < 4; ++c) {
        // Red can reach almost 0.8 + 0.15 + 15/255, just above 1. Without the clamp such a sample
        // would wrap to nearly black at depth 16.
        const double clamped = v[c] < 0 ? 0 : (v[c] > 1 ? 1 : v[c]);
        p.at(x, y, c) = static_cast<uint16_t>(std::lround(clamped * maxValue));
      }
    }
  }
  return p;
}

// An empty member means that its chunk is not written.
struct PngExtras {
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;
  std::string xmp;
};

// What libpng writes, in plain pointers: the function that calls setjmp
// holds no object with a destructor, which longjmp would skip.
struct PngWrite {
  const char* path;
  uint32_t width, height;
  int bitDepth, colorType;
  uint8_t* pixels;
  size_t rowBytes;
  uint8_t* icc;
  size_t iccSize;
  uint8_t* exif;
  size_t exifSize;
  char* xmp;  // NUL-terminated, or null
};

// Returns false when the file cannot be opened, libpng reports an error or the final flush fails.
// After a failure a partial file may remain at the path.
inline bool writePngFile(const PngWrite& w) {
  FILE* file = fopen(w.path, "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a nonzero value. Both structs and the file
  // are released on this path because the lines below are then not reached.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, w.width, w.height, w.bitDepth, w.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (w.iccSize) png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, w.icc, w.iccSize);
  if (w.exifSize) png_set_eXIf_1(png, info, static_cast<png_uint_32>(w.exifSize), w.exif);
  png_text text;
  if (w.xmp) {
    memset(&text, 0, sizeof text);
    // An uncompressed iTXt chunk, as readPngChunks takes the text bytes as they stand and does not
    // inflate them. Its keyword must also be spelled exactly as that reader compares it.
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("XML:com.adobe.xmp");
    text.text = w.xmp;
    text.lang = const_cast<char*>("");
    text.lang_key = const_cast<char*>("");
    png_set_text(png, info, &text, 1);
  }
  // The profile, Exif and text have to be set before this call, which writes the chunks that stand
  // ahead of the pixels.
  png_write_info(png, info);
  for (uint32_t y = 0; y < w.height; ++y) png_write_row(png, w.pixels + y * w.rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only now, so a full disk can first show up here.
  return fclose(file) == 0;
}

// Writes channels 1 (gray: red), 2 (gray + alpha), 3 or 4 of a picture.
inline bool writeTestPng(const std::string& path, const Picture& picture, uint32_t channels, const PngExtras& extras = {}) {
  static const int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGB_ALPHA};
  // Indexed by channels - 1, so channels must be 1 to 4. Two channels take samples 0 and 3: red as
  // gray, then alpha.
  static const int kPick[4][4] = {{0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
  // Samples are stored without scaling, so the picture's depth should be 8 or 16; a 10-bit picture
  // would come out nearly black in a 16-bit file.
  const size_t sample = picture.depth > 8 ? 2 : 1;
  std::vector<uint8_t> pixels(size_t{picture.width} * picture.height * channels * sample);
  size_t i = 0;
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint16_t v = picture.at(x, y, kPick[channels - 1][c]);
        // PNG stores the high byte first: 0x1234 becomes 0x12, 0x34.
        if (sample == 2) pixels[i++] = static_cast<uint8_t>(v >> 8);
        pixels[i++] = static_cast<uint8_t>(v);
      }
    }
  }
  // Writable copies, because PngWrite holds pointers to non-const data. They and the pixels live
  // here until writePngFile returns, which keeps their destructors out of the function that calls
  // setjmp.
  std::vector<uint8_t> icc = extras.icc;
  std::vector<uint8_t> exif = extras.exif;
  std::string xmp = extras.xmp;
  const PngWrite w = {path.c_str(),  picture.width, picture.height, static_cast<int>(sample * 8),
                      kColorTypes[channels - 1], pixels.data(), pixels.size() / picture.height, icc.data(),
                      icc.size(),    exif.data(),   exif.size(),    xmp.empty() ? nullptr : &xmp[0]};
  return writePngFile(w);
}

// The ancillary chunks of a PNG as stored (the profile inflated), read
// without libpng so that they are seen exactly as written.
struct PngChunks {
  // Set only after the whole file was walked. On an early return it stays false, while the fields
  // found up to then keep their values.
  bool ok = false;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  std::vector<uint8_t> icc, exif, cicp;
  std::string xmp;
};

// The first byte is widened before the shift: as a signed int, a value of 0x80 or more shifted by
// 24 would not fit.
inline uint32_t bigEndian32(const uint8_t* p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

inline PngChunks readPngChunks(const std::string& path) {
  PngChunks out;
  const std::vector<uint8_t> d = test::readFile(path);
  if (d.size() < 8 || memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return out;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes is the
  // smallest. The CRC is not checked.
  for (size_t i = 8; i + 12 <= d.size();) {
    const uint32_t n = bigEndian32(&d[i]);
    // Subtracting from what is left avoids a sum that could overflow; the loop condition
    // guarantees that the difference is not negative.
    if (n > d.size() - i - 12) return out;
    const std::string type(reinterpret_cast<const char*>(&d[i + 4]), 4);
    const uint8_t* p = &d[i + 8];
    if (type == "IHDR" && n >= 10) {
      out.bitDepth = p[8];
      out.colorType = p[9];
    } else if (type == "eXIf") {
      out.exif.assign(p, p + n);
    } else if (type == "cICP") {
      out.cicp.assign(p, p + n);
    } else if (type == "iCCP") {
      const size_t nameEnd = strnlen(reinterpret_cast<const char*>(p), n);
      // The data is a name, its NUL, a method byte and a zlib stream: for the name "test" the
      // stream starts at 6. Without a NUL nameEnd equals n, and this check catches that as well.
      if (nameEnd + 2 > n) return out;
      // An upper bound of 1 MiB; a larger profile makes uncompress fail and leaves ok false.
      std::vector<uint8_t> profile(1 << 20);
      uLongf size = profile.size();
      if (uncompress(profile.data(), &size, p + nameEnd + 2, n - nameEnd - 2) != Z_OK) return out;
      profile.resize(size);
      out.icc = profile;
    } else if (type == "iTXt" && n > 18 && memcmp(p, "XML:com.adobe.xmp\0", 18) == 0) {
      // keyword, compression flag and method, then language and translated
      // keyword, each NUL-terminated, then the text.
      size_t k = 18 + 2;
      // Each step passes one string and its NUL. With both empty, k goes from 20 to 22, where the
      // text starts. If a NUL is lacking, k ends at n + 1 and the check below drops the text.
      for (int field = 0; field < 2 && k < n; ++field) k += strnlen(reinterpret_cast<const char*>(p + k), n - k) + 1;
      if (k <= n) out.xmp.assign(reinterpret_cast<const char*>(p + k), n - k);
    }
    i += 12 + n;
  }
  out.ok = true;
  return out;
}

// An 8-bit RGB JPEG of the picture, with Exif (APP1) and an ICC profile
// (APP2) when given.
inline bool writeTestJpeg(const std::string& path, const Picture& picture, const std::vector<uint8_t>& exifTiff,
                   const std::vector<uint8_t>& icc) {
  // Samples are cut to eight bits, so the picture must have depth 8; alpha is left out.
  std::vector<uint8_t> rgb(size_t{picture.width} * picture.height * 3);
  for (size_t i = 0; i < size_t{picture.width} * picture.height; ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<uint8_t>(picture.rgba[i * 4 + c]);
  std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), exifTiff.begin(), exifTiff.end());
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);  // exits on failure, which only a broken test can cause
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Markers have to come after jpeg_start_compress and before the first scanline. The marker data
  // needs the six bytes "Exif", 0, 0 ahead of the TIFF header.
  if (!exifTiff.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which both picks the row and ends the loop.
    JSAMPROW row = rgb.data() + size_t{cinfo.next_scanline} * picture.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return fclose(file) == 0;
}

// A little-endian TIFF header with one IFD entry: the orientation.
inline std::vector<uint8_t> exifWithOrientation(uint8_t orientation) {
  // 26 bytes in all, with the orientation at byte 18: 8 of header, 2 of count, then 8 of the entry
  // before its value. The JPEG test patches that byte directly.
  return {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
          1, 0,                          // one entry
          0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0,  // tag 274, SHORT, count 1
          0, 0, 0, 0};                   // no next IFD
}

// A real ICC profile: the one of a corpus file, with the D50 white point
// rounded as libpng (ours and heif-convert's) insists on.
inline std::vector<uint8_t> corpusIccProfile() {
  // Parsing alone fills in the profile, so no frame is decoded. The result is empty after a
  // failure, and callers have to be ready for that.
  test::DecoderOwner owner;
  if (oxelDecoderSetIOFile(owner.decoder, corpus("red-at-12-oclock-with-color-profile-8bpc.avif").c_str()) !=
          OXEL_RESULT_OK ||
      oxelDecoderParse(owner.decoder) != OXEL_RESULT_OK || owner.decoder->image->icc.size < 132) {
    ADD_FAILURE() << "cannot read the corpus profile";
    return {};
  }
  const oxelRWData& icc = owner.decoder->image->icc;
  std::vector<uint8_t> profile(icc.data, icc.data + icc.size);
  const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  // The ICC header keeps its white point in bytes 68 to 79. The size check above asks for the
  // 128-byte header and the tag count behind it, so this write stays inside the profile.
  memcpy(&profile[68], d50, sizeof d50);
  return profile;
}

// --- Y4M -------------------------------------------------------------------------

struct Y4MLayout {
  const char* tag;  // after 'C'
  uint32_t depth;
  // Chroma subsampling as shifts: 1, 1 halves both directions (4:2:0), 1, 0 only the width
  // (4:2:2).
  uint32_t shiftX, shiftY;
  bool chroma, alpha;
};

inline size_t y4mFrameBytes(uint32_t w, uint32_t h, const Y4MLayout& l) {
  const size_t sample = l.depth > 8 ? 2 : 1;
  const size_t luma = size_t{w} * h * sample;
  // Rounds up for shifts of 0 and 1. A 33x17 picture in 8-bit 4:2:0 has chroma planes of 17x9, so
  // a frame is 561 + 2 * 153 = 867 bytes.
  const size_t chroma = l.chroma ? 2 * sample * ((w + l.shiftX) >> l.shiftX) * ((h + l.shiftY) >> l.shiftY) : 0;
  return luma + chroma + (l.alpha ? luma : 0);
}

// Frames of deterministic noise within the depth (limited to legal codes).
inline std::vector<std::vector<uint8_t>> writeTestY4M(const std::string& path, uint32_t w, uint32_t h, const Y4MLayout& l,
                                               int frames, const std::string& extraHeader = "") {
  // Returns the frames as written, for comparison after a round trip; empty when the file cannot
  // be opened.
  std::vector<std::vector<uint8_t>> data;
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return data;
  // extraHeader follows the tag directly, so a nonempty one must start with a space.
  fprintf(file, "YUV4MPEG2 W%u H%u F25:1 Ip A1:1 C%s%s\n", w, h, l.tag, extraHeader.c_str());
  uint32_t state = 12345;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> frame(y4mFrameBytes(w, h, l));
    const uint32_t maxValue = (1u << l.depth) - 1;
    for (size_t i = 0; i < frame.size(); i += l.depth > 8 ? 2 : 1) {
      state = state * 1664525u + 1013904223u;
      // Smooth-ish content: a ramp plus small noise.
      const uint32_t v = static_cast<uint32_t>((i / 7 + f * 9) % (maxValue + 1)) / 2 + ((state >> 20) & 15);
      const uint32_t clamped = v > maxValue ? maxValue : v;
      if (l.depth > 8) {
        frame[i] = static_cast<uint8_t>(clamped);
        frame[i + 1] = static_cast<uint8_t>(clamped >> 8);
      } else {
        frame[i] = static_cast<uint8_t>(clamped);
      }
    }
    fputs("FRAME\n", file);
    fwrite(frame.data(), 1, frame.size(), file);
    data.push_back(frame);
  }
  fclose(file);
  return data;
}

struct Y4MFile {
  bool ok = false;
  std::string header;
  std::vector<std::vector<uint8_t>> frames;
};

// Splits a stream into frames of the size its header implies.
inline Y4MFile readY4M(const std::string& path, const Y4MLayout& layout) {
  Y4MFile out;
  const std::vector<uint8_t> d = test::readFile(path);
  const auto newline = std::find(d.begin(), d.end(), '\n');
  if (newline == d.end()) return out;
  out.header.assign(d.begin(), newline);
  uint32_t w = 0, h = 0;
  // Relies on the width and height being the first two parameters, in this order.
  if (sscanf(out.header.c_str(), "YUV4MPEG2 W%u H%u", &w, &h) != 2) return out;
  const size_t frameBytes = y4mFrameBytes(w, h, layout);
  size_t i = static_cast<size_t>(newline - d.begin()) + 1;
  while (i < d.size()) {
    // The length is tested first, so the comparison cannot read past the end. A short last frame
    // leaves ok false but keeps the frames before it; a header with no frames at all is fine.
    if (d.size() - i < 6 + frameBytes || memcmp(&d[i], "FRAME\n", 6) != 0) return out;
    out.frames.emplace_back(d.begin() + i + 6, d.begin() + i + 6 + frameBytes);
    i += 6 + frameBytes;
  }
  out.ok = true;
  return out;
}

// --- The library's own view ------------------------------------------------------

// Frame `index` converted to RGBA at rgbDepth with default settings, as the
// tool converts it.
inline bool libraryPicture(const std::string& path, uint32_t rgbDepth, int index, Picture* picture, uint32_t strict = 7) {
  test::DecoderOwner owner;
  oxelDecoder* decoder = owner.decoder;
  // Has to be set before parsing, where strictness takes effect.
  decoder->strictFlags = strict;
  if (oxelDecoderSetIOFile(decoder, path.c_str()) != OXEL_RESULT_OK || oxelDecoderParse(decoder) != OXEL_RESULT_OK ||
      oxelDecoderNthImage(decoder, index) != OXEL_RESULT_OK) {
    ADD_FAILURE() << path << ": " << decoder->diag.error;
    return false;
  }
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, decoder->image);
  // The depth must be changed after the defaults are filled in, which would overwrite it, and
  // before the pixels are allocated, whose size depends on it.
  rgb.depth = rgbDepth;
  std::string error;
  // Each step runs only if the one before it succeeded. The result is kept in ok so that the
  // pixels are freed on both outcomes before the test reports.
  const bool ok = oxelRGBImageAllocatePixels(&rgb) == OXEL_RESULT_OK &&
                  oxelImageYUVToRGB(decoder->image, &rgb) == OXEL_RESULT_OK &&
                  test::pictureFromRGBImage(rgb, decoder->image->alphaPlane != nullptr, picture, &error);
  oxelRGBImageFreePixels(&rgb);
  EXPECT_TRUE(ok) << path << " " << error;
  return ok;
}

// A failed read is reported but does not end the test, and the caller then compares a picture that
// was not properly filled.
inline Picture readPicture(const std::string& path) {
  Picture picture;
  std::string error;
  EXPECT_TRUE(test::readPng(path, &picture, &error)) << error;
  return picture;
}

// =================================================================================

}  // namespace tooltest
}  // namespace oxel

#endif
