/*
 * Reads PNG files into 8 or 16-bit RGB or RGBA rasters and writes rasters with their metadata,
 * through libpng. As libpng leaves a failing call with longjmp, readPngCore and writePngCore hold
 * the setjmp and work on plain structs, while readPng and writePng own the file, the libpng
 * objects and the C++ containers. On reading, the core fetches pixels and chunks, then
 * readPngMetadata copies the metadata out before the libpng structs are destroyed. On writing,
 * metadata is attached first, then the header chunks, cICP, image and end follow in that order.
 */
#include "png_io.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "metadata.h"

namespace oxeltool {

namespace {

// libpng reports failures with longjmp, so everything that lives across a
// setjmp below is plain data without destructors; the C++ side copies the
// results out afterwards.
struct PngState {
  png_structp png;
  png_infop info;
  FILE* file;
  char message[256];
  char warning[256];  // the first one
  int errorNumber;    // errno when libpng failed
};

// errno is saved first, before formatting the message can change it. The handler must not return
// to libpng, hence the jump to the setjmp in the core function.
void onPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  state->errorNumber = errno;
  snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Returns normally, so libpng carries on; later warnings are dropped in favour of the first.
void onPngWarning(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (!state->warning[0]) snprintf(state->warning, sizeof state->warning, "%s", message);
}

struct PngRead {
  PngState state;
  png_uint_32 width;
  png_uint_32 height;
  int depth;
  int channels;
  bool gray;
  size_t rowBytes;
  // This and the row table are malloc'd by readPngCore and freed by readPng, also after a longjmp.
  uint8_t* pixels;
  png_bytep* rows;
};

bool readPngCore(PngRead* r) {
  png_structp png = r->state.png;
  png_infop info = r->state.info;
  // Must be reached while png and info exist, which readPng checks first. The jump target is valid
  // only until this function returns.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, r->state.file);
  // Turns the errors libpng deems harmless into warnings, so a flawed side chunk need not cost the
  // picture.
  png_set_benign_errors(png, 1);
  png_set_user_limits(png, 65536, 65536);
  static const png_byte kCicp[] = {'c', 'I', 'C', 'P', '\0'};
  // Chunks libpng does not know are thrown away by default; this keeps cICP for readPngMetadata
  // and has to precede png_read_info.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kCicp, 1);
  png_read_info(png, info);
  int bitDepth, colorType, interlace;
  png_get_IHDR(png, info, &r->width, &r->height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
  // Multiplied in 64 bits because 65536 x 65536, which the limits above admit, would wrap to 0 in
  // 32.
  if (uint64_t{r->width} * r->height > kMaxPixels) {
    snprintf(r->state.message, sizeof r->state.message, "%ux%u is too large", r->width, r->height);
    return false;
  }
  // Taken from the file's own colour type, before the conversions below make everything RGB.
  // Palette pictures have the colour bit set and so do not count as gray.
  r->gray = (colorType & PNG_COLOR_MASK_COLOR) == 0;
  // Palette entries become RGB, gray below 8 bits becomes 8, and tRNS transparency becomes an
  // alpha channel. Together with the next call this leaves 3 or 4 channels.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  // PNG stores 16-bit samples high byte first; the raster holds them in host order.
  if (bitDepth == 16 && hostIsLittleEndian()) png_set_swap(png);
  png_set_interlace_handling(png);
  // Applies the transformations to info; depth, channels and row size read before this call would
  // describe the file, not the output.
  png_read_update_info(png, info);
  r->depth = png_get_bit_depth(png, info);
  r->channels = png_get_channels(png, info);
  r->rowBytes = png_get_rowbytes(png, info);
  // Insists on tightly packed rows, since readPng copies the buffer in one piece: 100 RGBA pixels
  // at 16 bits must take 100 * 4 * 2 = 800 bytes.
  if ((r->depth != 8 && r->depth != 16) || (r->channels != 3 && r->channels != 4) ||
      r->rowBytes != size_t{r->width} * r->channels * (r->depth / 8)) {
    snprintf(r->state.message, sizeof r->state.message, "unexpected PNG layout");
    return false;
  }
  r->pixels = static_cast<uint8_t*>(malloc(r->rowBytes * r->height));
  r->rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * r->height));
  if (!r->pixels || !r->rows) {
    snprintf(r->state.message, sizeof r->state.message, "out of memory");
    return false;
  }
  for (png_uint_32 y = 0; y < r->height; ++y) r->rows[y] = r->pixels + y * r->rowBytes;
  // Takes the whole row table because an interlaced picture visits its rows in several passes.
  png_read_image(png, r->rows);
  // Exif and XMP may follow the image data.
  png_read_end(png, info);
  return true;
}

// Needs both png_read_info and png_read_end done, as text and Exif may come last. The pointers
// libpng returns belong to info, so the data is copied into the picture.
void readPngMetadata(png_structp png, png_infop info, InputPicture* picture) {
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 profileSize;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) && profileSize > 0)
    picture->icc.assign(profile, profile + profileSize);
  png_uint_32 exifSize = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exifSize, &exif) && exif && exifSize > 0)
    picture->exif.assign(exif, exif + exifSize);
  png_textp texts = nullptr;
  int textCount = 0;
  png_get_text(png, info, &texts, &textCount);
  for (int i = 0; i < textCount; ++i) {
    if (strcmp(texts[i].key, "XML:com.adobe.xmp") != 0 || !texts[i].text) continue;
    // libpng keeps the length of iTXt text in itxt_length and that of tEXt and zTXt in
    // text_length. With several XMP chunks the last one stays.
    const size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length
                                                                            : texts[i].text_length;
    picture->xmp.assign(texts[i].text, texts[i].text + length);
  }
  // ImageMagick keeps Exif as hex digits in a text chunk; a real eXIf
  // chunk wins.
  for (int i = 0; i < textCount && picture->exif.empty(); ++i) {
    if (strcmp(texts[i].key, "Raw profile type exif") != 0 || !texts[i].text) continue;
    std::vector<uint8_t> rawExif;
    if (decodeRawExifProfile(texts[i].text, texts[i].text_length, &rawExif))
      picture->exif = rawExif;
    else
      picture->warnings.push_back("the \"Raw profile type exif\" text is not an Exif profile; left out");
  }
  png_unknown_chunkp chunks = nullptr;
  const int chunkCount = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < chunkCount; ++i) {
    if (memcmp(chunks[i].name, "cICP", 4) != 0 || chunks[i].size != 4) continue;
    picture->hasCicp = true;
    picture->cicp[0] = chunks[i].data[0];
    picture->cicp[1] = chunks[i].data[1];
    picture->cicp[2] = chunks[i].data[2];
    picture->cicpFullRange = chunks[i].data[3] != 0;
  }
  // gAMA and cHRM describe the colours only without cICP, sRGB or iCCP,
  // which take precedence.
  if (picture->hasCicp || !picture->icc.empty() || png_get_valid(png, info, PNG_INFO_sRGB)) return;
  png_fixed_point gamma = 0;
  // A value of 0 or less is treated as absent, which also keeps the cast to unsigned from turning
  // a negative number into a huge one.
  const bool hasGamma = png_get_valid(png, info, PNG_INFO_gAMA) && png_get_gAMA_fixed(png, info, &gamma) && gamma > 0;
  double chrm[8];
  const bool hasChrm = png_get_valid(png, info, PNG_INFO_cHRM) &&
                       png_get_cHRM(png, info, &chrm[0], &chrm[1], &chrm[2], &chrm[3], &chrm[4], &chrm[5], &chrm[6],
                                    &chrm[7]);
  if (!hasGamma && !hasChrm) return;
  std::vector<std::string> warnings;
  // With one chunk missing, the other half keeps its default: gAMA alone still gives primaries 1,
  // cHRM alone transfer 13.
  cicpFromPngChunks(hasGamma ? static_cast<uint32_t>(gamma) : 0, hasChrm ? chrm : nullptr, &picture->cicp[0],
                    &picture->cicp[1], &warnings);
  picture->hasCicp = true;
  picture->cicp[2] = 6;
  for (const std::string& w : warnings) picture->warnings.push_back(w);
}

// Borrows its buffers from the containers in writePng, which must outlive writePngCore; null
// pointers mean the chunk is not written.
struct PngWrite {
  PngState state;
  const Raster* raster;
  png_bytep* rows;
  png_bytep icc;
  size_t iccSize;
  png_bytep exif;
  size_t exifSize;
  png_charp xmp;  // NUL-terminated: libpng takes the text's length with strlen
  png_byte cicp[4];
  bool writeCicp;
};

bool writePngCore(PngWrite* w) {
  png_structp png = w->state.png;
  png_infop info = w->state.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, w->state.file);
  png_set_benign_errors(png, 1);
  static const int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGB_ALPHA};
  const Raster& raster = *w->raster;
  // The table is indexed by channels - 1, so 4 channels select RGB with alpha; writePng has ruled
  // out other counts. A depth of 10 is declared as 16 bits, and nothing here rescales the samples.
  png_set_IHDR(png, info, raster.width, raster.height, raster.depth > 8 ? 16 : 8, kColorTypes[raster.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (w->icc) png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, w->icc, w->iccSize);
  if (w->exif) png_set_eXIf_1(png, info, static_cast<png_uint_32>(w->exifSize), w->exif);
  if (w->xmp) {
    png_text text;
    memset(&text, 0, sizeof text);
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = const_cast<png_charp>("XML:com.adobe.xmp");
    text.text = w->xmp;
    text.lang = const_cast<png_charp>("");
    text.lang_key = const_cast<png_charp>("");
    // libpng copies the strings, so the local struct may go out of scope before png_write_info
    // writes the chunk.
    png_set_text(png, info, &text, 1);
  }
  // Twice as fast as libpng's defaults for about 5% larger files.
  png_set_compression_level(png, 3);
  png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_PAETH);
  png_write_info(png, info);
  // Written by hand: this libpng predates the chunk. It must precede IDAT.
  if (w->writeCicp) {
    static const png_byte kCicp[] = {'c', 'I', 'C', 'P', '\0'};
    // png_write_chunk adds length and checksum. Placed here, the chunk follows the header chunks
    // and precedes the image data.
    png_write_chunk(png, kCicp, w->cicp, 4);
  }
  // Has to follow png_write_info: png_set_swap acts only if the bit depth, recorded when the
  // header is written, is 16.
  if (raster.depth > 8 && hostIsLittleEndian()) png_set_swap(png);
  png_write_image(png, w->rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool readPng(const std::string& path, InputPicture* picture, std::string* error) {
  PngRead r;
  // Null pointers and empty messages let the cleanup and the error text below work however early
  // the reading stops.
  memset(&r, 0, sizeof r);
  r.state.file = openInputFile(path);
  if (!r.state.file) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // &r.state reaches both handlers as the error pointer, so r must stay in place until the struct
  // is destroyed.
  r.state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.state, onPngError, onPngWarning);
  if (r.state.png) r.state.info = png_create_info_struct(r.state.png);
  bool ok = r.state.png && r.state.info && readPngCore(&r);
  if (ok) {
    Raster& raster = picture->raster;
    raster.width = r.width;
    raster.height = r.height;
    raster.depth = static_cast<uint32_t>(r.depth);
    raster.channels = static_cast<uint32_t>(r.channels);
    raster.pixels.assign(r.pixels, r.pixels + r.rowBytes * r.height);
    picture->gray = r.gray;
    // Only warnings added from here on get the path in front; those already in the picture are
    // left as they are.
    const size_t earlierWarnings = picture->warnings.size();
    readPngMetadata(r.state.png, r.state.info, picture);
    for (size_t i = earlierWarnings; i < picture->warnings.size(); ++i)
      picture->warnings[i] = path + ": " + picture->warnings[i];
    // libpng drops chunks it finds broken (an ICC profile it refuses, say)
    // with a warning only.
    if (r.state.warning[0]) picture->warnings.push_back(path + ": libpng: " + r.state.warning);
  } else {
    *error = path + ": not a readable PNG file" + (r.state.message[0] ? std::string(" (") + r.state.message + ")" : "");
  }
  // Comes after readPngMetadata, whose sources live in info. Either object may be missing if its
  // creation failed.
  png_destroy_read_struct(r.state.png ? &r.state.png : nullptr, r.state.info ? &r.state.info : nullptr, nullptr);
  free(r.rows);
  free(r.pixels);
  fclose(r.state.file);
  return ok;
}

bool writePng(const std::string& path, const Raster& raster, const PngMetadata& metadata, std::string* error) {
  // Zero sizes and channel counts outside 1 to 4 stop here, before a file is created and before
  // writePngCore indexes its colour type table.
  if (raster.channels < 1 || raster.channels > 4 || raster.width == 0 || raster.height == 0) {
    *error = "nothing to write to " + path;
    return false;
  }
  // Built here rather than in the core, where a longjmp would skip the vector's destructor.
  std::vector<png_bytep> rows(raster.height);
  for (uint32_t y = 0; y < raster.height; ++y)
    rows[y] = const_cast<png_bytep>(raster.pixels.data() + y * raster.rowBytes());
  // Copies, because the plain struct holds non-const pointers and the metadata is const.
  std::vector<uint8_t> icc = metadata.icc;
  std::vector<uint8_t> exif = metadata.exif;
  // A std::string supplies the terminating NUL that libpng's strlen needs.
  std::string xmp(metadata.xmp.begin(), metadata.xmp.end());

  PngWrite w;
  memset(&w, 0, sizeof w);
  w.raster = &raster;
  w.rows = rows.data();
  if (!icc.empty()) {
    w.icc = icc.data();
    w.iccSize = icc.size();
  }
  if (!exif.empty()) {
    w.exif = exif.data();
    w.exifSize = exif.size();
  }
  if (!xmp.empty()) w.xmp = &xmp[0];
  w.writeCicp = metadata.writeCicp;
  w.cicp[0] = static_cast<png_byte>(metadata.cicp[0]);
  w.cicp[1] = static_cast<png_byte>(metadata.cicp[1]);
  // PNG samples are RGB, so the matrix entry must be 0; the last byte marks full range.
  w.cicp[2] = 0;
  w.cicp[3] = 1;
  w.state.file = openOutputFile(path);
  if (!w.state.file) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  w.state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.state, onPngError, onPngWarning);
  if (w.state.png) w.state.info = png_create_info_struct(w.state.png);
  // Clears what earlier calls left behind, so that a failure inside libpng itself is not reported
  // with an unrelated system error.
  errno = 0;
  bool ok = w.state.png && w.state.info && writePngCore(&w);
  png_destroy_write_struct(w.state.png ? &w.state.png : nullptr, w.state.info ? &w.state.info : nullptr);
  // Closing flushes the last buffered bytes and can fail by itself. Its errno is recorded only if
  // writing had succeeded, which keeps the first cause in the message.
  if (fclose(w.state.file) != 0) {
    if (ok) w.state.errorNumber = errno;
    ok = false;
  }
  if (!ok) {
    *error = "cannot write " + path + (w.state.message[0] ? std::string(": ") + w.state.message : "") +
             (w.state.errorNumber ? std::string(": ") + strerror(w.state.errorNumber) : "");
    removeOutput(path);
  }
  return ok;
}

const char* pngLibraryVersion() { return png_get_libpng_ver(nullptr); }

}  // namespace oxeltool
