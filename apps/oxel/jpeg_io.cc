/*
 * Decodes JPEG files into 8-bit RGB rasters and encodes gray or RGB rasters, both through
 * libjpeg's C interface. Each direction has a core function, which holds the setjmp and the
 * libjpeg calls that can fail, and an outer function, which opens the file, zeroes a plain struct,
 * runs the core and cleans up. That struct is the channel between the two, so whatever the core
 * had created before a failure can still be found and released. Metadata is copied out of libjpeg
 * when reading, and gets its marker prefix in the outer function when writing.
 */
#include "jpeg_io.h"

#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include "cli.h"

namespace oxeltool {

namespace {

constexpr char kExifPrefix[] = "Exif\0";  // with the terminator: "Exif\0\0"
constexpr size_t kExifPrefixSize = 6;
constexpr char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";  // followed by a NUL
// sizeof counts the terminating NUL, so this is 28 characters plus 1, 29 bytes; comparing and
// writing the prefix therefore cover the separator too.
constexpr size_t kXmpPrefixSize = sizeof kXmpPrefix;

// libjpeg reports failures with longjmp; everything alive across the setjmp
// below is plain data, copied into C++ objects afterwards.
struct JpegError {
  // Must stay the first member: onJpegError casts libjpeg's pointer to the manager back to the
  // whole JpegError.
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would exit the process. The text is formatted before
// the jump, while the error's parameters are still at hand, and control resumes at the setjmp of
// the running core function.
void onJpegError(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  longjmp(error->jump, 1);
}

// libjpeg's default prints warnings to stderr; here they are dropped.
void onJpegMessage(j_common_ptr) {}

struct Bytes {
  uint8_t* data;
  size_t size;
};

// Zeroed by readJpeg, filled by readJpegCore. The buffers are malloc'd and belong to readJpeg,
// which frees them on success and failure alike.
struct JpegRead {
  jpeg_decompress_struct cinfo;
  JpegError error;
  FILE* file;
  bool created;
  bool gray;
  uint32_t width;
  uint32_t height;
  uint32_t components;
  uint8_t* pixels;
  Bytes exif;
  Bytes xmp;
  JOCTET* icc;  // from jpeg_read_icc_profile, malloc'd
  unsigned int iccSize;
};

// Saved markers live in libjpeg's image pool, which finishing the
// decompression frees; they are copied out right after the header.
bool copyMarkerPayload(const jpeg_saved_marker_ptr marker, const char* prefix, size_t prefixSize, Bytes* out) {
  // The first matching marker wins, since a filled *out is refused. The length test comes before
  // memcmp to keep the comparison inside the marker, and it also rejects one that is nothing but
  // prefix: 6 bytes of "Exif\0\0" carry no payload.
  if (out->data || marker->data_length <= prefixSize || memcmp(marker->data, prefix, prefixSize) != 0) return false;
  out->size = marker->data_length - prefixSize;
  out->data = static_cast<uint8_t*>(malloc(out->size));
  if (out->data) memcpy(out->data, marker->data + prefixSize, out->size);
  return true;
}

// Leaves the pixels and metadata in *r. Allocations are stored there at once rather than in
// locals, because a longjmp would lose a local pointer and with it the memory.
bool readJpegCore(JpegRead* r) {
  j_decompress_ptr cinfo = &r->cinfo;
  cinfo->err = jpeg_std_error(&r->error.manager);
  r->error.manager.error_exit = onJpegError;
  r->error.manager.output_message = onJpegMessage;
  // Has to be armed before the first call that can fail, including the creation of the
  // decompressor; a failure further down lands here and returns false.
  if (setjmp(r->error.jump)) return false;
  jpeg_create_decompress(cinfo);
  // Set only once creation has returned, so that readJpeg destroys nothing that was not made.
  r->created = true;
  jpeg_stdio_src(cinfo, r->file);
  // libjpeg skips APP markers unless told to keep them, so both requests must precede
  // jpeg_read_header. APP1 carries Exif and XMP, APP2 the ICC chunks that jpeg_read_icc_profile
  // joins.
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    // A second Exif marker is refused here because the first is already stored, then fails the XMP
    // prefix test and is ignored.
    if (!copyMarkerPayload(m, kExifPrefix, kExifPrefixSize, &r->exif))
      copyMarkerPayload(m, kXmpPrefix, kXmpPrefixSize, &r->xmp);
  }
  jpeg_read_icc_profile(cinfo, &r->icc, &r->iccSize);
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    snprintf(r->error.message, sizeof r->error.message, "CMYK JPEG files are not supported");
    return false;
  }
  r->gray = cinfo->num_components == 1;
  cinfo->out_color_space = r->gray ? JCS_GRAYSCALE : JCS_RGB;
  // Checked before jpeg_start_decompress and the pixel buffer, so an oversized header is turned
  // down before the large allocations.
  if (uint64_t{cinfo->image_width} * cinfo->image_height > kMaxPixels) {
    snprintf(r->error.message, sizeof r->error.message, "%ux%u is too large", cinfo->image_width,
             cinfo->image_height);
    return false;
  }
  jpeg_start_decompress(cinfo);
  r->width = cinfo->output_width;
  r->height = cinfo->output_height;
  r->components = static_cast<uint32_t>(cinfo->output_components);
  const size_t rowBytes = size_t{r->width} * r->components;
  r->pixels = static_cast<uint8_t*>(malloc(rowBytes * r->height));
  if (!r->pixels) {
    snprintf(r->error.message, sizeof r->error.message, "out of memory");
    return false;
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out anew
    // each time: in an RGB picture 100 wide, scanline 2 starts at byte 2 * 300 = 600.
    JSAMPROW row = r->pixels + size_t{cinfo->output_scanline} * rowBytes;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// Borrows everything it points to; the raster, the metadata and the prefixed vectors in writeJpeg
// must outlive writeJpegCore.
struct JpegWrite {
  jpeg_compress_struct cinfo;
  JpegError error;
  FILE* file;
  bool created;
  const Raster* raster;
  int quality;
  const uint8_t* icc;
  size_t iccSize;
  const uint8_t* exif;  // with the "Exif\0\0" prefix
  size_t exifSize;
  const uint8_t* xmp;  // with the namespace prefix
  size_t xmpSize;
};

bool writeJpegCore(JpegWrite* w) {
  j_compress_ptr cinfo = &w->cinfo;
  cinfo->err = jpeg_std_error(&w->error.manager);
  w->error.manager.error_exit = onJpegError;
  w->error.manager.output_message = onJpegMessage;
  if (setjmp(w->error.jump)) return false;
  jpeg_create_compress(cinfo);
  w->created = true;
  jpeg_stdio_dest(cinfo, w->file);
  const Raster& raster = *w->raster;
  cinfo->image_width = raster.width;
  cinfo->image_height = raster.height;
  cinfo->input_components = static_cast<int>(raster.channels);
  cinfo->in_color_space = raster.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Needs in_color_space and input_components already set, and overwrites the coding parameters,
  // so quality, sampling and Huffman settings have to follow it.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, w->quality, TRUE);
  if (raster.channels == 3 && w->quality >= 90) {
    // Full-resolution chroma where the quality asked for keeps fine colour.
    for (int c = 0; c < cinfo->num_components; ++c) {
      // The defaults give luma 2x2 sampling against 1x1 for chroma, which halves chroma both ways.
      // Equal factors of 1 switch that off: quality 89 keeps 4:2:0, quality 90 gets 4:4:4.
      cinfo->comp_info[c].h_samp_factor = 1;
      cinfo->comp_info[c].v_samp_factor = 1;
    }
  }
  // Builds Huffman tables fitted to the picture, which takes a second pass over the coefficients
  // and memory to hold them in return for a smaller file.
  cinfo->optimize_coding = TRUE;
  jpeg_start_compress(cinfo, TRUE);
  // Application markers are accepted only after jpeg_start_compress and before the first scanline.
  if (w->exif) jpeg_write_marker(cinfo, JPEG_APP0 + 1, w->exif, static_cast<unsigned int>(w->exifSize));
  if (w->xmp) jpeg_write_marker(cinfo, JPEG_APP0 + 1, w->xmp, static_cast<unsigned int>(w->xmpSize));
  if (w->icc) jpeg_write_icc_profile(cinfo, w->icc, static_cast<unsigned int>(w->iccSize));
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg's row type is not const, though the compressor only reads the samples.
    JSAMPROW row = const_cast<JSAMPROW>(raster.pixels.data() + size_t{cinfo->next_scanline} * raster.rowBytes());
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// The largest payload of one marker segment.
constexpr size_t kMaxMarkerBytes = 65533;

}  // namespace

bool writeJpeg(const std::string& path, const Raster& raster, int quality, const JpegMetadata& metadata,
               std::vector<std::string>* warnings, std::string* error) {
  // Tested before the file is opened, so a raster of the wrong shape leaves no output behind.
  if (raster.depth != 8 || (raster.channels != 1 && raster.channels != 3)) {
    *error = "internal: JPEG takes 8-bit gray or RGB";
    return false;
  }
  // Declared out here because they own memory: a longjmp inside the core never crosses their
  // destructors, and they live until the core has written them.
  std::vector<uint8_t> exif, xmp;
  if (!metadata.exif.empty()) {
    exif.assign(kExifPrefix, kExifPrefix + kExifPrefixSize);
    exif.insert(exif.end(), metadata.exif.begin(), metadata.exif.end());
    // The prefix counts towards the limit: 65527 bytes of Exif plus 6 make 65533 and fit, one more
    // byte does not. The cleared vector leaves w.exif null below, which is what suppresses the
    // marker.
    if (exif.size() > kMaxMarkerBytes) {
      warnings->push_back("the Exif data (" + std::to_string(metadata.exif.size()) +
                          " bytes) does not fit in a JPEG marker; left out");
      exif.clear();
    }
  }
  if (!metadata.xmp.empty()) {
    xmp.assign(kXmpPrefix, kXmpPrefix + kXmpPrefixSize);
    xmp.insert(xmp.end(), metadata.xmp.begin(), metadata.xmp.end());
    if (xmp.size() > kMaxMarkerBytes) {
      warnings->push_back("the XMP packet (" + std::to_string(metadata.xmp.size()) +
                          " bytes) does not fit in a JPEG marker; left out");
      xmp.clear();
    }
  }
  JpegWrite w;
  memset(&w, 0, sizeof w);
  w.raster = &raster;
  w.quality = quality;
  // No size test as for Exif and XMP, because jpeg_write_icc_profile spreads the profile over
  // several markers.
  if (!metadata.icc.empty()) w.icc = metadata.icc.data(), w.iccSize = metadata.icc.size();
  if (!exif.empty()) w.exif = exif.data(), w.exifSize = exif.size();
  if (!xmp.empty()) w.xmp = xmp.data(), w.xmpSize = xmp.size();
  w.file = openOutputFile(path);
  if (!w.file) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = writeJpegCore(&w);
  if (w.created) jpeg_destroy_compress(&w.cinfo);
  // Buffered data may reach the disk only now, so a full disk can first show up as a failing
  // fclose even though the core succeeded.
  const bool closed = fclose(w.file) == 0;
  if (!ok || !closed) {
    *error = "cannot write " + path + (w.error.message[0] ? std::string(" (") + w.error.message + ")" : "");
    ok = false;
    removeOutput(path);
  }
  return ok;
}

bool readJpeg(const std::string& path, InputPicture* picture, std::string* error) {
  JpegRead r;
  // The cleanup at the end relies on this: null pointers, created false and an empty message mean
  // "nothing happened yet".
  memset(&r, 0, sizeof r);
  r.file = openInputFile(path);
  if (!r.file) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  const bool ok = readJpegCore(&r) && (r.components == 1 || r.components == 3);
  if (ok) {
    Raster& raster = picture->raster;
    raster.width = r.width;
    raster.height = r.height;
    raster.depth = 8;
    // Gray files are widened to three channels as well; picture->gray keeps the fact that the
    // source had one.
    raster.channels = 3;
    raster.pixels.resize(raster.rowBytes() * raster.height);
    const size_t count = size_t{r.width} * r.height;
    if (r.components == 1) {
      // Writes the gray sample to all three channels, so 200 becomes 200, 200, 200.
      for (size_t i = 0; i < count; ++i) memset(&raster.pixels[i * 3], r.pixels[i], 3);
    } else {
      memcpy(raster.pixels.data(), r.pixels, count * 3);
    }
    picture->gray = r.gray;
    if (r.exif.data) picture->exif.assign(r.exif.data, r.exif.data + r.exif.size);
    if (r.xmp.data) picture->xmp.assign(r.xmp.data, r.xmp.data + r.xmp.size);
    if (r.icc) picture->icc.assign(r.icc, r.icc + r.iccSize);
  } else {
    *error = path + ": not a readable JPEG file" + (r.error.message[0] ? std::string(" (") + r.error.message + ")" : "");
  }
  // Runs on success and failure alike; the buffers that were never allocated are null, which free
  // ignores.
  if (r.created) jpeg_destroy_decompress(&r.cinfo);
  free(r.pixels);
  free(r.exif.data);
  free(r.xmp.data);
  free(r.icc);
  fclose(r.file);
  return ok;
}

// A constant from the header this was compiled with, not a question to the library loaded at run
// time.
int jpegLibraryVersion() { return JPEG_LIB_VERSION; }

}  // namespace oxeltool
