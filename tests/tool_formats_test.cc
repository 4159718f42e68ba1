// The oxel tool's other picture formats: decode to JPEG and netpbm (PAM,
// PPM, PGM), encode from netpbm, the format by extension or --format, and
// files that only the lenient checks read.

#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_support.h"

namespace oxel {
namespace {

using namespace tooltest;
using test::Picture;
using test::TempFile;

// --- Netpbm files, read and written here without the tool's code ---------------

struct Pnm {
  // Set only after the header has parsed and the sample bytes fit it exactly, so every early
  // return leaves it false beside half-filled fields. Tests must check it before they use the
  // rest.
  bool ok = false;
  std::string magic;  // "P5", "P6", "P7"
  std::string tupleType;
  uint32_t channels = 0;
  // Also decides the sample width: up to 255 a sample is one byte, above that two.
  uint32_t maxval = 0;
  Picture picture;  // gray repeated into RGB; opaque alpha when there is none
};

// Parses the header a line at a time with the cursor p, then takes all that is left as samples. A
// malformed file comes back with ok false, while a number that std::stoul cannot parse throws and
// fails the test that way.
Pnm readPnm(const std::string& path) {
  Pnm out;
  const std::vector<uint8_t> d = test::readFile(path);
  const std::string text(d.begin(), d.end());
  size_t p = 0;
  // Returns the text up to the next newline and moves p past it. With no newline left it returns
  // "" and leaves p alone, so repeated calls at the end of the file keep giving "".
  const auto line = [&]() {
    const size_t end = text.find('\n', p);
    if (end == std::string::npos) return std::string();
    const std::string l = text.substr(p, end - p);
    p = end + 1;
    return l;
  };
  out.magic = line();
  uint32_t width = 0, height = 0;
  if (out.magic == "P7") {
    for (std::string l = line(); l != "ENDHDR"; l = line()) {
      // Ends the loop on a header without ENDHDR: at the end of the data line() returns "" each
      // time, which never equals "ENDHDR", and the loop would spin forever.
      if (l.empty()) return out;
      const std::string key = l.substr(0, l.find(' '));
      const std::string value = l.substr(l.find(' ') + 1);
      if (key == "WIDTH") width = std::stoul(value);
      if (key == "HEIGHT") height = std::stoul(value);
      if (key == "DEPTH") out.channels = std::stoul(value);
      if (key == "MAXVAL") out.maxval = std::stoul(value);
      if (key == "TUPLTYPE") out.tupleType = value;
    }
  } else if (out.magic == "P5" || out.magic == "P6") {
    // The tool writes "W H\nMAXVAL\n".
    if (sscanf(line().c_str(), "%u %u", &width, &height) != 2) return out;
    // This call leaves p on the first sample byte, because exactly one newline separates MAXVAL
    // from the samples.
    out.maxval = std::stoul(line());
    out.channels = out.magic == "P5" ? 1 : 3;
  } else {
    return out;
  }
  const size_t sample = out.maxval > 255 ? 2 : 1;
  // The remaining bytes must match the header exactly, so extra bytes after the samples fail as
  // surely as missing ones. A 40x24 RGB file at MAXVAL 255 has to leave 40 * 24 * 3 = 2880 bytes,
  // and twice that at 65535.
  if (width == 0 || height == 0 || d.size() - p != size_t{width} * height * out.channels * sample) return out;
  Picture& pic = out.picture;
  pic.width = width;
  pic.height = height;
  pic.depth = out.maxval > 255 ? 16 : 8;
  pic.hasAlpha = out.channels == 2 || out.channels == 4;
  // Filling everything with MAXVAL makes alpha opaque in advance. The loop below overwrites the
  // colours, and alpha only where the file has it.
  pic.rgba.assign(size_t{width} * height * 4, static_cast<uint16_t>(out.maxval));
  const uint8_t* s = d.data() + p;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    uint16_t v[4];
    // The pointer s moves on by one sample per channel and is never reset, so the pixels are read
    // as one run without row padding. Two-byte samples have the high byte first: 0x03 0xE8 gives
    // 1000.
    for (uint32_t c = 0; c < out.channels; ++c, s += sample) v[c] = sample == 2 ? uint16_t(s[0] << 8 | s[1]) : s[0];
    const bool gray = out.channels <= 2;
    for (int c = 0; c < 3; ++c) pic.rgba[i * 4 + c] = gray ? v[0] : v[c];
    // Alpha is the last channel in both layouts that have it: v[1] of two, v[3] of four.
    if (pic.hasAlpha) pic.rgba[i * 4 + 3] = v[out.channels - 1];
  }
  out.ok = true;
  return out;
}

// A picture's channels 1 (gray: red), 2 (gray + alpha), 3 or 4 under a
// header as given; samples big-endian above MAXVAL 255.
std::vector<uint8_t> pnmBytes(const std::string& header, const Picture& picture, uint32_t channels, uint32_t maxval) {
  // Row channels - 1 lists which of the picture's R, G, B, A entries go into the file, in order.
  // Two channels use {0, 3}, red as the gray and then alpha.
  static const int kPick[4][4] = {{0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
  // The header is copied as it stands and not checked against channels or maxval. The caller has
  // to keep them in agreement, or the samples will not fit the header.
  std::vector<uint8_t> d(header.begin(), header.end());
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint16_t v = picture.at(x, y, kPick[channels - 1][c]);
        // The high byte goes first, so 1000 becomes 0x03 0xE8. Nothing is scaled here: with maxval
        // up to 255 only the low byte is written, so the picture's samples must already lie within
        // maxval.
        if (maxval > 255) d.push_back(static_cast<uint8_t>(v >> 8));
        d.push_back(static_cast<uint8_t>(v));
      }
    }
  }
  return d;
}

// --- JPEG, read with libjpeg ------------------------------------------------------

struct Jpeg {
  // True only when the whole image was decoded. Otherwise the other fields keep their defaults,
  // even if some markers had been read.
  bool ok = false;
  // The count stored in the JPEG itself, 1 for gray, which the picture no longer shows because
  // gray is repeated into RGB.
  int components = 0;
  Picture picture;
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;  // after "Exif\0\0"
  std::string xmp;
};

// The manager has to stay the first member: libjpeg holds only a pointer to it, and jumpOnError
// casts that pointer back to the whole struct to reach jump.
struct JpegErrorJump {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// An error_exit handler must not return to libjpeg, and the library's default one ends the
// process. The jump lands in decodeJpeg's setjmp, which then returns false, so a bad JPEG fails
// one test and not the whole run.
void jumpOnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegErrorJump*>(cinfo->err)->jump, 1); }

// Plain data across setjmp; copied into the Jpeg afterwards.
struct JpegRaw {
  jpeg_decompress_struct cinfo;
  JpegErrorJump error;
  // This buffer and the three below are allocated with malloc during decoding and stay null until
  // then. readJpegFile owns them and frees them whether decoding succeeded or not.
  uint8_t* pixels;
  JOCTET* icc;
  unsigned int iccSize;
  uint8_t* exif;
  size_t exifSize;
  char* xmp;
  size_t xmpSize;
};

// Expects *r zeroed and the file open. It releases nothing itself: on success and on failure alike
// the caller destroys cinfo, frees the buffers and closes the file. No object with a destructor
// lives in this function, since longjmp would skip it.
bool decodeJpeg(FILE* file, JpegRaw* r) {
  r->cinfo.err = jpeg_std_error(&r->error.manager);
  r->error.manager.error_exit = jumpOnError;
  // Has to come before jpeg_create_decompress, which can already report an error; a jump through
  // an unset buffer is undefined. What was stored through r before the error survives the jump,
  // because it lives in the caller's frame.
  if (setjmp(r->error.jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  jpeg_stdio_src(&r->cinfo, file);
  // libjpeg drops application markers unless asked to keep them before the header is read. APP1
  // carries Exif and XMP, APP2 the ICC profile. The limit 0xFFFF is above any marker's payload, so
  // none is cut short.
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&r->cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = r->cinfo.marker_list; m; m = m->next) {
    // Exif and XMP share the APP1 marker, so only the prefix tells them apart. The first match
    // wins, and a marker holding the prefix alone is passed over, which keeps the copied size
    // above zero.
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && memcmp(m->data, "Exif\0\0", 6) == 0 && !r->exif) {
      r->exifSize = m->data_length - 6;
      r->exif = static_cast<uint8_t*>(malloc(r->exifSize));
      memcpy(r->exif, m->data + 6, r->exifSize);
    }
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL
    // sizeof kXmp is 29, the 28 characters and the NUL, so the comparison covers the terminator
    // and the copy starts at the first byte of the XMP packet.
    if (m->marker == JPEG_APP0 + 1 && m->data_length > sizeof kXmp && memcmp(m->data, kXmp, sizeof kXmp) == 0 &&
        !r->xmp) {
      r->xmpSize = m->data_length - sizeof kXmp;
      r->xmp = static_cast<char*>(malloc(r->xmpSize));
      memcpy(r->xmp, m->data + sizeof kXmp, r->xmpSize);
    }
  }
  // Joins the profile's APP2 pieces into one malloc'ed block, which works only on markers saved
  // above. Without a profile icc stays null; that is no failure here, so the result is not
  // checked.
  jpeg_read_icc_profile(&r->cinfo, &r->icc, &r->iccSize);
  // Must be set after the header is read, which fills in a default, and before decompression
  // starts, which fixes the output layout. It makes output_components 1 for gray and 3 for
  // everything else.
  r->cinfo.out_color_space = r->cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&r->cinfo);
  const size_t rowBytes = size_t{r->cinfo.output_width} * r->cinfo.output_components;
  r->pixels = static_cast<uint8_t*>(malloc(rowBytes * r->cinfo.output_height));
  // jpeg_read_scanlines advances output_scanline itself, and this both ends the loop and moves the
  // row pointer.
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row = r->pixels + r->cinfo.output_scanline * rowBytes;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  return true;
}

// Copies the plain results of decodeJpeg into C++ containers, which are kept out of that function
// because of its longjmp. A file that cannot be opened returns early with ok false and nothing to
// release.
Jpeg readJpegFile(const std::string& path) {
  Jpeg out;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return out;
  JpegRaw r;
  // The zeroes matter on failure: free accepts the null pointers, and jpeg_destroy_decompress does
  // nothing harmful to a cinfo that was never created. They also make the first-match tests on
  // exif and xmp work.
  memset(&r, 0, sizeof r);
  out.ok = decodeJpeg(file, &r);
  if (out.ok) {
    out.components = r.cinfo.num_components;
    Picture& pic = out.picture;
    pic.width = r.cinfo.output_width;
    pic.height = r.cinfo.output_height;
    pic.depth = 8;
    // 255 is opaque at 8 bits. The loop below writes the three colours only, so alpha keeps it.
    pic.rgba.assign(size_t{pic.width} * pic.height * 4, 255);
    const int n = r.cinfo.output_components;
    for (size_t i = 0; i < size_t{pic.width} * pic.height; ++i)
      for (int c = 0; c < 3; ++c) pic.rgba[i * 4 + c] = r.pixels[i * n + (n == 1 ? 0 : c)];
    if (r.icc) out.icc.assign(r.icc, r.icc + r.iccSize);
    if (r.exif) out.exif.assign(r.exif, r.exif + r.exifSize);
    if (r.xmp) out.xmp.assign(r.xmp, r.xmpSize);
  }
  // Runs for both outcomes, and only after the sizes and component counts have been read out of
  // cinfo.
  jpeg_destroy_decompress(&r.cinfo);
  free(r.pixels);
  free(r.icc);
  free(r.exif);
  free(r.xmp);
  fclose(file);
  return out;
}

// --- Making AVIF files -----------------------------------------------------------

// A picture of channels 1..4 as an AVIF, through a PNG; false fails the test.
bool makeAvif(const Picture& picture, uint32_t channels, const std::string& avif,
              const std::vector<std::string>& args = {"-l"}, const PngExtras& extras = {}) {
  TempFile png(".png");
  if (!writeTestPng(png.path(), picture, channels, extras)) return false;
  std::vector<std::string> command = {"encode", png.path(), "-o", avif, "-s", "9"};
  // The caller's options go after the fixed ones. Passing args replaces the default "-l", so a
  // call with only {"-q", "90"} makes a lossy file.
  command.insert(command.end(), args.begin(), args.end());
  const ToolRun run = runTool(command);
  // ASSERT_ cannot be used in a function that returns a value. EXPECT_ records the failure with
  // the tool's output, and the returned false lets the caller's ASSERT_TRUE stop the test.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return run.exitCode == 0;
}

// The picture with its gray (red) channel in green and blue, as a gray
// file reads back.
Picture grayOf(const Picture& p) {
  Picture g = p;
  // The step of 4 goes from pixel to pixel, and alpha at i + 3 is left alone.
  for (size_t i = 0; i < g.rgba.size(); i += 4) g.rgba[i + 1] = g.rgba[i + 2] = g.rgba[i];
  return g;
}

// Sets alpha to the highest value of the depth, 255 at 8 bits and 65535 at 16. readPnm fills in
// the same values for a file without alpha, so the two can be compared alpha included.
Picture opaque(const Picture& p) {
  Picture o = p;
  o.hasAlpha = false;
  const uint16_t max = static_cast<uint16_t>((1u << p.depth) - 1);
  for (size_t i = 3; i < o.rgba.size(); i += 4) o.rgba[i] = max;
  return o;
}

// Counts occurrences, not lines: two matches on one line give 2. Tests that expect 1 therefore
// also catch a message that repeats the word.
int countLines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// =================================================================================

TEST(ToolFormats, NetpbmOutputHoldsTheLibrarysPixels) {
  // Each case encodes a source, decodes it with the tool and reads the result with readPnm. The
  // pixels are compared with what the library decodes from the same AVIF, not with the source, so
  // even lossy files can be held to exact equality.
  const struct {
    const char* name;
    uint32_t depth;
    uint32_t channels;  // of the source PNG
    std::vector<std::string> decodeArgs;
    const char* extension;
    const char* magic;
    const char* tupleType;
    uint32_t fileChannels;
    uint32_t maxval;
    const char* warning;  // on stderr, or null
  } cases[] = {
      {"RGBA to PAM", 8, 4, {}, ".pam", "P7", "RGB_ALPHA", 4, 255, nullptr},
      {"RGB to PAM", 8, 3, {}, ".pam", "P7", "RGB", 3, 255, nullptr},
      {"gray+alpha to PAM", 8, 2, {}, ".pam", "P7", "GRAYSCALE_ALPHA", 2, 255, nullptr},
      {"gray to PAM", 8, 1, {}, ".pam", "P7", "GRAYSCALE", 1, 255, nullptr},
      {"RGB to PPM", 8, 3, {}, ".ppm", "P6", "", 3, 255, nullptr},
      {"RGBA to PPM drops alpha", 8, 4, {}, ".ppm", "P6", "", 3, 255, "PPM has no alpha channel; alpha left out"},
      {"gray to PPM", 8, 1, {}, ".ppm", "P6", "", 3, 255, nullptr},
      {"gray to PGM", 8, 1, {}, ".pgm", "P5", "", 1, 255, nullptr},
      {"gray+alpha to PGM drops alpha", 8, 2, {}, ".pgm", "P5", "", 1, 255, "PGM has no alpha channel"},
      {"12-bit RGB to PPM at 16 bits", 16, 3, {}, ".ppm", "P6", "", 3, 65535, nullptr},
      {"12-bit RGBA to PAM at 16 bits", 16, 4, {}, ".pam", "P7", "RGB_ALPHA", 4, 65535, nullptr},
      {"8-bit to PGM at 16 bits", 8, 1, {"-d", "16"}, ".pgm", "P5", "", 1, 65535, nullptr},
      {"12-bit to PAM at 8 bits", 16, 3, {"-d", "8"}, ".pam", "P7", "RGB", 3, 255, nullptr},
      {"--format over the extension", 8, 3, {"--format", "ppm"}, ".out", "P6", "", 3, 255, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture source = makePicture(40, 24, c.depth, c.channels == 2 || c.channels == 4);
    TempFile avif(".avif"), out(c.extension);
    // Sources of 16 bits are coded lossily, those of 8 bits losslessly. That loss does not reach
    // the comparison, because both sides start from this AVIF.
    ASSERT_TRUE(makeAvif(source, c.channels, avif.path(), c.depth > 8 ? std::vector<std::string>{"-q", "90"}
                                                                    : std::vector<std::string>{"-l"}));
    std::vector<std::string> command = {"decode", avif.path(), "-o", out.path()};
    command.insert(command.end(), c.decodeArgs.begin(), c.decodeArgs.end());
    const ToolRun run = runTool(command);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    if (c.warning) {
      EXPECT_NE(run.output.find("oxel decode: warning: " + avif.path() + ": " + c.warning), std::string::npos)
          << run.output;
    } else {
      // Cases without an expected warning must print none at all, so a new warning on an ordinary
      // decode fails here.
      EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    }
    const Pnm pnm = readPnm(out.path());
    ASSERT_TRUE(pnm.ok) << c.name;
    EXPECT_EQ(pnm.magic, c.magic);
    EXPECT_EQ(pnm.tupleType, c.tupleType);
    EXPECT_EQ(pnm.channels, c.fileChannels);
    EXPECT_EQ(pnm.maxval, c.maxval);
    Picture expected;
    // The library is asked for the depth the file was written at: 16 bits for MAXVAL 65535, 8 bits
    // for 255. At another depth the samples would not be comparable.
    ASSERT_TRUE(libraryPicture(avif.path(), c.maxval > 255 ? 16 : 8, 0, &expected));
    // PGM, PPM and PAM with 1 or 3 channels carry no alpha and readPnm reports them opaque, so the
    // expected picture loses its alpha too.
    if (c.fileChannels == 1 || c.fileChannels == 3) expected = opaque(expected);
    // An infinite PSNR means no error at all: every colour and alpha sample is equal.
    EXPECT_EQ(test::psnr(pnm.picture, expected, test::kChannelsRGB | test::kChannelA),
              std::numeric_limits<double>::infinity());
  }
}

// JPEG is lossy, so the pixels are held to a floor of 30 dB and not to equality. The metadata that
// travels with them must come through unchanged.
TEST(ToolFormats, JpegOutputIsCloseAndKeepsIccAndExif) {
  const struct {
    const char* name;
    uint32_t depth;
    uint32_t channels;
    std::vector<std::string> decodeArgs;
    int components;
    bool warnsAlpha;
  } cases[] = {
      {"RGB", 8, 3, {}, 3, false},
      {"RGBA drops alpha", 8, 4, {}, 3, true},
      {"gray stays gray", 8, 1, {}, 1, false},
      {"12-bit to 8", 16, 3, {}, 3, false},
      {"--format jpeg, quality 95", 8, 3, {"--format", "jpeg", "-q", "95"}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture source = makePicture(64, 48, c.depth, c.channels == 2 || c.channels == 4);
    // Cases with options write to a .bin name, which says nothing about the format, so --format
    // alone has to select JPEG.
    TempFile avif(".avif"), png(".png"), jpg(c.decodeArgs.empty() ? ".jpg" : ".bin");
    ASSERT_TRUE(makeAvif(source, c.channels, avif.path(), {"-q", "90"}));
    std::vector<std::string> command = {"decode", avif.path(), "-o", jpg.path()};
    command.insert(command.end(), c.decodeArgs.begin(), c.decodeArgs.end());
    const ToolRun run = runTool(command);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Exactly one warning where alpha is dropped and none elsewhere, so a second note on the same
    // decode would fail too.
    EXPECT_EQ(countLines(run.output, "warning"), c.warnsAlpha ? 1 : 0) << run.output;
    if (c.warnsAlpha) {
      EXPECT_NE(run.output.find("JPEG has no alpha channel; alpha left out"), std::string::npos) << run.output;
    }
    // The reference is a PNG decoded from the same AVIF, which keeps the AVIF's own loss out of
    // the figure. The depth is forced to 8 to match the JPEG, since the 16-bit source would
    // otherwise decode deeper.
    ASSERT_EQ(runTool({"decode", avif.path(), "-o", png.path(), "-d", "8"}).exitCode, 0);
    const Jpeg jpeg = readJpegFile(jpg.path());
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.components, c.components);
    EXPECT_GE(test::psnr(jpeg.picture, opaque(readPicture(png.path())), test::kChannelsRGB), 30.0);
  }

  // The profile, Exif and XMP carried over, unless left out; -q sets the size.
  const Picture source = makePicture(64, 48, 8, false);
  PngExtras extras;
  extras.icc = corpusIccProfile();
  extras.exif = exifWithOrientation(1);
  extras.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><test/></x:xmpmeta>";
  TempFile avif(".avif"), jpg(".jpeg"), small(".jpg");
  ASSERT_TRUE(makeAvif(source, 3, avif.path(), {"-q", "90"}, extras));
  ASSERT_EQ(runTool({"decode", avif.path(), "-o", jpg.path()}).exitCode, 0);
  Jpeg jpeg = readJpegFile(jpg.path());
  ASSERT_TRUE(jpeg.ok);
  EXPECT_TRUE(jpeg.icc == extras.icc);
  EXPECT_TRUE(jpeg.exif == extras.exif);
  EXPECT_EQ(jpeg.xmp, extras.xmp);
  // Decodes the same AVIF again, now at low quality and with all three kinds of metadata refused,
  // so the checks below show the options at work and not a source without metadata.
  ASSERT_EQ(runTool({"decode", avif.path(), "-o", small.path(), "-q", "20", "--ignore-icc", "--ignore-exif",
                     "--ignore-xmp"})
                .exitCode,
            0);
  jpeg = readJpegFile(small.path());
  ASSERT_TRUE(jpeg.ok);
  EXPECT_TRUE(jpeg.icc.empty());
  EXPECT_TRUE(jpeg.exif.empty());
  EXPECT_TRUE(jpeg.xmp.empty());
  // Both the lower quality and the missing metadata shrink the second file. It must come out below
  // half the first one's size.
  EXPECT_LT(test::readFile(small.path()).size(), test::readFile(jpg.path()).size() / 2);

  // Neither JPEG nor netpbm can name other colours than sRGB: said once.
  TempFile pq(".avif"), pqJpeg(".jpg");
  // The file is tagged with primaries 9, transfer 16 and matrix 9. The warning names only the
  // first two: the matrix is used up in converting to RGB.
  ASSERT_TRUE(makeAvif(source, 3, pq.path(), {"-q", "90", "--cicp", "9/16/9"}));
  const ToolRun run = runTool({"decode", pq.path(), "-o", pqJpeg.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(countLines(run.output, "warning"), 1) << run.output;
  EXPECT_NE(run.output.find("oxel decode: warning: JPEG cannot say the colours are in primaries 9 with transfer 16; "
                            "the samples are written as they are"),
            std::string::npos)
      << run.output;
}

// Runs the tool four times per channel count, so an error in either the PAM writer or the PAM
// reader shows up in the final pixels.
TEST(ToolFormats, NetpbmRoundTripsLosslessly) {
  // PNG -> AVIF -> PAM -> AVIF -> PNG, all lossless: the pixels stay.
  for (const uint32_t channels : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(channels);
    const Picture source = makePicture(32, 20, 8, channels == 2 || channels == 4, channels);
    TempFile avif(".avif"), pam(".pam"), again(".avif"), png(".png");
    ASSERT_TRUE(makeAvif(source, channels, avif.path()));
    ASSERT_EQ(runTool({"decode", avif.path(), "-o", pam.path()}).exitCode, 0);
    const ToolRun encode = runTool({"encode", pam.path(), "-o", again.path(), "-l", "-s", "9"});
    ASSERT_EQ(encode.exitCode, 0) << encode.output;
    ASSERT_EQ(runTool({"decode", again.path(), "-o", png.path()}).exitCode, 0);
    // A gray file keeps only the red channel of the source, so the expected picture needs red
    // repeated into green and blue.
    Picture expected = channels <= 2 ? grayOf(source) : source;
    EXPECT_EQ(test::psnr(readPicture(png.path()), expected, test::kChannelsRGB | test::kChannelA),
              std::numeric_limits<double>::infinity());
    // The layout shows that the PAM's channel count was understood: gray input must be coded
    // without chroma planes, not as colour with three equal channels.
    EXPECT_EQ(infoJson(again.path())["yuvFormat"].text, channels <= 2 ? "YUV400" : "YUV444");
  }
}

TEST(ToolFormats, EncodeReadsNetpbmAsItReadsTheSamePng) {
  // Each file and a PNG of the pixels it means, coded the same way, decode
  // to the same pixels.
  const struct {
    const char* name;
    std::string header;
    uint32_t channels;
    uint32_t maxval;
  } cases[] = {
      {"P6 8-bit", "P6\n40 24\n255\n", 3, 255},
      {"P5 8-bit with comments", "P5 # gray\n# a comment line\n40\t24 #size\n255\n", 1, 255},
      {"P6 16-bit", "P6\n40 24\n65535\n", 3, 65535},
      {"P7 RGBA", "P7\nWIDTH 40\nHEIGHT 24\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 4, 255},
      {"P7 gray+alpha 16-bit, comments, no TUPLTYPE", "P7\n# made here\nHEIGHT 24\nWIDTH 40\nDEPTH 2\nMAXVAL 65535\nENDHDR\n",
       2, 65535},
      {"P6 MAXVAL 15, scaled to 8 bits", "P6\n40 24\n15\n", 3, 15},
      {"P5 MAXVAL 1000, scaled to 16 bits", "P5\n40 24\n1000\n", 1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool alpha = c.channels == 2 || c.channels == 4;
    // Samples within MAXVAL: a picture of as many levels.
    Picture levels = makePicture(40, 24, 16, alpha);
    // The range the samples are expected to be scaled to: 8 bits for a MAXVAL up to 255, 16 bits
    // above it.
    const uint32_t outMax = c.maxval > 255 ? 65535 : 255;
    Picture meant = levels;
    meant.depth = outMax > 255 ? 16 : 8;
    for (size_t i = 0; i < levels.rgba.size(); ++i) {
      // Scales 0..65535 down to 0..MAXVAL, rounding down. With MAXVAL 15, 32768 gives 7. The
      // largest product, 65535 * 65535, still fits in 32 bits.
      levels.rgba[i] = static_cast<uint16_t>(uint32_t{levels.rgba[i]} * c.maxval / 65535);
      // The value the sample stands for at full range, rounded to nearest by adding half of
      // MAXVAL. With MAXVAL 15, 7 becomes (7 * 255 + 7) / 15 = 119; with MAXVAL 1000, 500 becomes
      // 32768. Where MAXVAL is already 255 or 65535 the value does not change. Alpha is scaled the
      // same way.
      meant.rgba[i] = static_cast<uint16_t>((uint32_t{levels.rgba[i]} * outMax + c.maxval / 2) / c.maxval);
    }
    TempFile pnm(".pnm"), png(".png"), fromPnm(".avif"), fromPng(".avif");
    ASSERT_TRUE(test::writeFile(pnm.path(), pnmBytes(c.header, levels, c.channels, c.maxval)));
    ASSERT_TRUE(writeTestPng(png.path(), meant, c.channels));
    const ToolRun run = runTool({"encode", pnm.path(), "-o", fromPnm.path(), "-l", "-s", "9"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const ToolRun fromPngRun = runTool({"encode", png.path(), "-o", fromPng.path(), "-l", "-s", "9"});
    ASSERT_EQ(fromPngRun.exitCode, 0) << fromPngRun.output;
    // No note of its own (16-bit pictures are not lossless either way).
    EXPECT_EQ(countLines(run.output, "warning"), countLines(fromPngRun.output, "warning")) << run.output;
    Picture a, b;
    ASSERT_TRUE(libraryPicture(fromPnm.path(), meant.depth, 0, &a));
    ASSERT_TRUE(libraryPicture(fromPng.path(), meant.depth, 0, &b));
    EXPECT_EQ(test::psnr(a, b, test::kChannelsRGB | test::kChannelA), std::numeric_limits<double>::infinity());
    // For the P7 case without a TUPLTYPE line, DEPTH 2 alone has to be enough for the second
    // channel to be taken as alpha.
    EXPECT_EQ(infoJson(fromPnm.path())["alpha"].boolean, alpha);
  }

  // Two images in one file: the first, with a note.
  const Picture picture = makePicture(8, 8, 8, false);
  // The second image is a gray P5 on purpose: it differs in chroma layout from the first, so the
  // YUV format of the result tells which one was used.
  std::vector<uint8_t> two = pnmBytes("P6\n8 8\n255\n", picture, 3, 255);
  const std::vector<uint8_t> second = pnmBytes("P5\n8 8\n255\n", picture, 1, 255);
  two.insert(two.end(), second.begin(), second.end());
  TempFile multi(".ppm"), avif(".avif");
  ASSERT_TRUE(test::writeFile(multi.path(), two));
  const ToolRun run = runTool({"encode", multi.path(), "-o", avif.path(), "-s", "9"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("oxel encode: warning: " + multi.path() + ": holds more than one image; the first is used"),
            std::string::npos)
      << run.output;
  // The colour picture, not the gray one after it (which would be YUV400).
  EXPECT_EQ(infoJson(avif.path())["yuvFormat"].text, "YUV420");

  // Other bytes after the image: read, with a note.
  std::vector<uint8_t> trailing = pnmBytes("P5\n8 8\n255\n", picture, 1, 255);
  // Four bytes are added but the warning is expected to count 3: the newline directly after the
  // samples is not reported.
  trailing.insert(trailing.end(), {'\n', 'x', 'y', 'z'});
  TempFile tail(".pgm");
  ASSERT_TRUE(test::writeFile(tail.path(), trailing));
  const ToolRun tailRun = runTool({"encode", tail.path(), "-o", avif.path(), "-s", "9"});
  ASSERT_EQ(tailRun.exitCode, 0) << tailRun.output;
  EXPECT_NE(tailRun.output.find("oxel encode: warning: " + tail.path() + ": 3 bytes after the image are ignored"),
            std::string::npos)
      << tailRun.output;
}

TEST(ToolFormats, BrokenNetpbmHeadersNameTheProblem) {
  // Exactly the samples of a 2x2 RGB picture at one byte each, 2 * 2 * 3 = 12. In the cases that
  // append it whole, the header is the only thing wrong.
  const std::string rgb12(12, '\x10');
  // Most cases break one header rule; the others have a valid header with too few samples, or a
  // sample above MAXVAL. In the latter, the byte 0xc8 is 200 against a MAXVAL of 100.
  const struct {
    std::string bytes;
    std::string reason;  // inside "not a readable PAM/PPM/PGM file (...)"
  } cases[] = {
      {"P6\n", "the width is missing (1..268435456)"},
      {"P6\n0 4\n255\n", "the width is out of range (1..268435456)"},
      {"P6\n2 x\n255\n", "the height is missing (1..268435456)"},
      {"P6\n2 2\n70000\n" + rgb12, "the MAXVAL is out of range (1..65535)"},
      {"P6\n2 2\n0\n" + rgb12, "the MAXVAL is out of range (1..65535)"},
      {"P6\n2 2\n255", "no white space after MAXVAL"},
      {"P6\n2 2\n255\n" + rgb12.substr(0, 5), "truncated: 12 bytes of samples expected, 5 found"},
      {"P5\n1 1\n100\n\xc8", "a sample (200) is above MAXVAL 100"},
      {"P5\n100000 100000\n255\n", "100000x100000 is too large"},
      {"P6\n99999999999 2\n255\n", "the width is out of range (1..268435456)"},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n", "the header has no ENDHDR line"},
      {"P7\nWIDTH 2\nHEIGHT 2\nMAXVAL 255\nENDHDR\n", "the header has no DEPTH"},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n", "DEPTH \"5\" is not a number in 1..4"},
      {"P7\nWIDTH 2\nWIDTH 2\nENDHDR\n", "WIDTH appears twice"},
      {"P7\nWIDTH two\nENDHDR\n", "WIDTH \"two\" is not a number in 1..268435456"},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
       "TUPLTYPE CMYK is not GRAYSCALE, GRAYSCALE_ALPHA, RGB or RGB_ALPHA"},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", "TUPLTYPE RGB needs DEPTH 3, not 4"},
      {"P7\nWIDTH 2\nHEIGHT 2\nCOLOURS 3\nENDHDR\n", "unknown header line \"COLOURS\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempFile pnm(".ppm"), avif(".avif");
    ASSERT_TRUE(test::writeFile(pnm.path(), std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())));
    const ToolRun run = runTool({"encode", pnm.path(), "-o", avif.path(), "-s", "9"});
    EXPECT_EQ(run.exitCode, 1);
    // The closing parenthesis is part of the match, so the reason must be complete and nothing may
    // follow it inside the brackets.
    EXPECT_NE(run.output.find("oxel encode: error: " + pnm.path() + ": not a readable PAM/PPM/PGM file (" + c.reason +
                              ")"),
              std::string::npos)
        << run.output;
    // A refused input must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(fileExists(avif.path()));
  }

  // --format forces the reader: a PBM is no PAM, a PPM is no PNG.
  TempFile pbm(".pbm"), ppm(".ppm"), avif(".avif");
  // A bitmap of 8x1 pixels, whose one row packs into a single byte. Its header is well formed, so
  // it is refused for its kind and not for damage.
  ASSERT_TRUE(test::writeFile(pbm.path(), std::vector<uint8_t>{'P', '4', '\n', '8', ' ', '1', '\n', 0}));
  ToolRun run = runTool({"encode", pbm.path(), "-o", avif.path()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find(pbm.path() + ": not a PNG, JPEG, PAM/PPM/PGM, Y4M or AVIF file"), std::string::npos)
      << run.output;
  // The same file as above, but with the reader chosen by the option the complaint comes from the
  // netpbm reader and not from format detection.
  run = runTool({"encode", "--format", "pam", pbm.path(), "-o", avif.path()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("not a readable PAM/PPM/PGM file (it does not start with P5, P6 or P7)"), std::string::npos)
      << run.output;
  ASSERT_TRUE(test::writeFile(ppm.path(), pnmBytes("P6\n8 8\n255\n", makePicture(8, 8, 8, false), 3, 255)));
  run = runTool({"encode", "--format", "png", ppm.path(), "-o", avif.path()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find(ppm.path()), std::string::npos) << run.output;
  // The file refused as PNG just above encodes once the option names its real format, which shows
  // that the refusal came from the option.
  EXPECT_EQ(runTool({"encode", "--format", "ppm", ppm.path(), "-o", avif.path(), "-s", "9"}).exitCode, 0);
}

TEST(ToolFormats, OutputFormatUsageErrors) {
  const Picture source = makePicture(16, 16, 8, false);
  TempFile avif(".avif"), gray(".avif");
  ASSERT_TRUE(makeAvif(source, 3, avif.path()));
  const std::string in = avif.path();
  // Every case here expects exit code 2, which the tool gives for a command line that is wrong in
  // itself. Since each command is refused, the fixed /tmp names are not expected to be written.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"decode", in, "-o", "/tmp/out.webp"}, 2,
       "cannot tell the output format of /tmp/out.webp: name it .png, .jpg, .jpeg, .pam, .ppm, .pgm or .y4m, or give "
       "--format png|y4m|pam|ppm|pgm|jpeg"},
      {{"decode", in, "-o", "/tmp/out"}, 2, "cannot tell the output format of /tmp/out"},
      {{"decode", in, "-o", "/tmp/out.png", "--format", "gif"},
       2,
       "--format must be png, y4m, pam, ppm, pgm or jpeg, got \"gif\""},
      {{"decode", in, "-o", "/tmp/out.png", "-q", "80"}, 2, "--quality applies to JPEG output only"},
      {{"decode", in, "-o", "/tmp/out.jpg", "-q", "101"}, 2, "--quality"},
      {{"decode", in, "-o", "/tmp/out.jpg", "-d", "16"}, 2, "--depth 16: JPEG output is 8-bit"},
      {{"decode", in, "-o", "/tmp/out.y4m", "-d", "16"}, 2, "--depth applies to PNG, PAM, PPM and PGM output only"},
      {{"decode", in, "-o", "/tmp/out.ppm", "--headroom", "1"}, 2, "--headroom writes PNG output only"},
      {{"decode", in, "-o", "/tmp/out.png", "--strict", "--no-strict"}, 2,
       "--strict and --no-strict contradict each other"},
      {{"encode", in, "-o", "/tmp/out.avif", "--format", "gif"},
       2,
       "--format must be png, jpeg, pam, ppm, pgm, y4m or avif, got \"gif\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  // A colour picture is no PGM; nothing is left behind.
  TempFile pgm(".pgm");
  // The command line is valid this time, and the conflict only appears once the picture is known
  // to be in colour. Hence exit code 1 and not 2.
  const ToolRun run = runTool({"decode", in, "-o", pgm.path()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find(in + " is in colour; PGM holds gray pictures (write .ppm or .pam)"), std::string::npos)
      << run.output;
  EXPECT_FALSE(fileExists(pgm.path()));
}

// One file that breaks a strict rule is decoded by default, with --no-strict and with --strict.
// The first two must agree on the pixels and differ in the warning; the third must refuse with the
// same rule named.
TEST(ToolFormats, FilesThatBendTheRulesDecodeLenientlyUnlessStrict) {
  const std::string file = corpus("kimono.crop.avif");
  TempFile lenient(".png"), relaxed(".png"), strict(".png");
  const ToolRun run = runTool({"decode", file, "-o", lenient.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // One line that names the rule.
  EXPECT_EQ(countLines(run.output, "warning"), 1) << run.output;
  EXPECT_NE(run.output.find("oxel decode: warning: " + file +
                            ": [Strict] calculated crop X offset 543/2 is not an integer; decoded leniently (use "
                            "--strict to refuse)\n"),
            std::string::npos)
      << run.output;
  // What --no-strict gives, silently.
  const ToolRun noStrict = runTool({"decode", file, "-o", relaxed.path(), "--no-strict"});
  ASSERT_EQ(noStrict.exitCode, 0) << noStrict.output;
  EXPECT_EQ(noStrict.output.find("decoded leniently"), std::string::npos) << noStrict.output;
  // Compares the written PNGs byte for byte, so the default must end in the very result that
  // --no-strict gives, not merely a similar one.
  EXPECT_TRUE(test::readFile(lenient.path()) == test::readFile(relaxed.path()));
  const Picture shown = readPicture(lenient.path());
  const Picture reference = readPicture(corpus("kimono.crop.png"));
  // Only the size is compared with the reference picture. It shows that the crop was still applied
  // although its offset, 543/2 = 271.5, is not a whole pixel.
  EXPECT_EQ(shown.width, reference.width);
  EXPECT_EQ(shown.height, reference.height);

  const ToolRun refused = runTool({"decode", file, "-o", strict.path(), "--strict"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("oxel decode: error: " + file + ": not a readable AVIF file: BMFF parsing failed "
                                                                "([Strict] calculated crop X offset 543/2 is not an "
                                                                "integer)"),
            std::string::npos)
      << refused.output;
  EXPECT_FALSE(fileExists(strict.path()));

  // Y4M output too: the frames as coded, after the same warning.
  TempFile y4m(".y4m");
  const ToolRun frames = runTool({"decode", file, "-o", y4m.path()});
  ASSERT_EQ(frames.exitCode, 0) << frames.output;
  EXPECT_NE(frames.output.find("[Strict] calculated crop X offset 543/2 is not an integer; decoded leniently"),
            std::string::npos)
      << frames.output;
  const std::vector<uint8_t> stream = test::readFile(y4m.path());
  // The ten characters are the Y4M signature with the space after it. The std::min keeps the range
  // inside the vector when the output is shorter, so an empty file fails the comparison and does
  // not read past the end.
  EXPECT_EQ(std::string(stream.begin(), stream.begin() + std::min<size_t>(10, stream.size())), "YUV4MPEG2 ");

  // A file broken beyond the strict rules still fails once, with its own message.
  TempFile broken(".avif"), out(".png");
  std::vector<uint8_t> bytes = test::readFile(file);
  // Keeps only the first 40 bytes, a loss that relaxing the strict rules cannot make up for.
  bytes.resize(40);
  ASSERT_TRUE(test::writeFile(broken.path(), bytes));
  const ToolRun cut = runTool({"decode", broken.path(), "-o", out.path()});
  EXPECT_EQ(cut.exitCode, 1);
  // One error line only: trying the file under both strict and lenient checks must not make the
  // tool report the failure twice.
  EXPECT_EQ(countLines(cut.output, "oxel decode: error:"), 1) << cut.output;
  EXPECT_EQ(cut.output.find("decoded leniently"), std::string::npos) << cut.output;
}

}  // namespace
}  // namespace oxel
