// oxel decode: AVIF to PNG, JPEG or netpbm (one frame, displayed as the
// file's transforms say) or to Y4M (every frame, or one, as coded).

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "cli.h"
#include "commands.h"
#include "jpeg_io.h"
#include "metadata.h"
#include "oxel/oxel.h"
#include "png_io.h"
#include "pnm_io.h"
#include "progress.h"
#include "raster.h"
#include "resize.h"
#include "shown_crop.h"
#include "y4m.h"

namespace oxeltool {

namespace {

// Turns one AVIF input into a still picture (PNG, JPEG, PAM, PPM, PGM) or a Y4M stream, or hands
// several inputs to the batch runner, which calls back into the same entry point for each file.
// runDecode fills a DecodeOptions and a decoder from the command line, settles the output format,
// parses the input and then splits: writeY4M decodes and writes frame by frame, while the still
// path decodes one frame, optionally rescales it and passes it to writePngFrame. There the YUV
// image becomes a Raster, which is cropped, turned and reduced in channels before a format writer
// gets it. The decoder owns the current image and its metadata throughout, so the helpers borrow
// from it. Sidecar files come last, once the picture has been written.
constexpr char kCommand[] = "decode";

// CICP transfer characteristics the tone-mapped output is written in.
constexpr uint16_t kTransferSrgb = 13;
constexpr uint16_t kTransferPq = 16;

// Every name listed here needs a handler in runDecode's option loop, directly or through
// applyDecoderLimitOption or applyResizeOption: the loop has no final else, so a listed but
// unhandled option would be accepted and do nothing. The same table lets a batch turn the parsed
// options back into arguments for each file.
const std::vector<OptionSpec> kOptions = {
    {"--help", "-h", false},          {"--output", "-o", true},           {"--depth", "-d", true},
    {"--index", nullptr, true},       {"--headroom", nullptr, true},      {"--no-transform", nullptr, false},
    {"--jobs", "-j", true},           {"--size-limit", nullptr, true},    {"--dimension-limit", nullptr, true},
    {"--frame-limit", nullptr, true}, {"--no-strict", nullptr, false},    {"--progressive", nullptr, false},
    {"--ignore-exif", nullptr, false}, {"--ignore-xmp", nullptr, false},  {"--ignore-icc", nullptr, false},
    {"--quiet", nullptr, false},      {"--codec", nullptr, true},         {"--verbose", "-v", false},
    {"--output-dir", "-O", true},
    {"--format", nullptr, true},      {"--quality", "-q", true},          {"--strict", nullptr, false},
    {"--resize", nullptr, true},      {"--max-size", nullptr, true},      {"--thumbnail", nullptr, true},
    {"--metadata", nullptr, true},    {"--exif", nullptr, true},          {"--xmp", nullptr, true},
    {"--icc", nullptr, true},
};

// What the output is written as: by --format, else by the extension.
enum class OutputFormat { kNone, kPng, kY4M, kPam, kPpm, kPgm, kJpeg };

// Serves both --format values and file extensions with the dot removed. The comparison is exact,
// so "PNG" as a --format value is unknown, while an extension arrives already lower-cased. kNone
// tells the caller that the name is not known; it is never a format to write.
OutputFormat formatFromName(const std::string& name) {
  static const struct {
    const char* name;
    OutputFormat format;
  } kNames[] = {{"png", OutputFormat::kPng},  {"y4m", OutputFormat::kY4M},  {"pam", OutputFormat::kPam},
                {"ppm", OutputFormat::kPpm},  {"pgm", OutputFormat::kPgm},  {"jpeg", OutputFormat::kJpeg},
                {"jpg", OutputFormat::kJpeg}};
  for (const auto& n : kNames)
    if (name == n.name) return n.format;
  return OutputFormat::kNone;
}

// The extension of an output named after its input: --format's, else PNG's.
const char* outputExtension(OutputFormat format) {
  // PNG and kNone are left out on purpose and share the fallback below, since runDecode asks for
  // an extension before it knows whether --format was given.
  static const struct {
    OutputFormat format;
    const char* extension;
  } kExtensions[] = {{OutputFormat::kY4M, ".y4m"}, {OutputFormat::kPam, ".pam"}, {OutputFormat::kPpm, ".ppm"},
                     {OutputFormat::kPgm, ".pgm"}, {OutputFormat::kJpeg, ".jpg"}};
  for (const auto& e : kExtensions)
    if (e.format == format) return e.extension;
  return ".png";
}

// Used in messages only. The switch has no default, so a compiler that checks enum switches can
// point out a format added to the enum but not here.
const char* formatLabel(OutputFormat format) {
  switch (format) {
    case OutputFormat::kPng: return "PNG";
    case OutputFormat::kY4M: return "Y4M";
    case OutputFormat::kPam: return "PAM";
    case OutputFormat::kPpm: return "PPM";
    case OutputFormat::kPgm: return "PGM";
    case OutputFormat::kJpeg: return "JPEG";
    case OutputFormat::kNone: break;
  }
  return "";
}

// The text is a printf format string: a literal percent sign in it has to be doubled, and its two
// %s take the decoder limit lines and then the resize lines, in that order. The line after the
// second %s continues the last resize entry, so the two must stay together.
void printHelp() {
  printf(
      "Usage: oxel decode [OPTIONS] IN.avif -o OUT.png|.jpg|.pam|.ppm|.pgm|.y4m\n"
      "       oxel decode [OPTIONS] IN.avif... [-O DIR]   (a batch: one file per input)\n"
      "\n"
      "PNG output holds one frame (the first, or --index N) as it is meant to be shown:\n"
      "cropped, rotated and mirrored as the file's clap, irot and imir say, with alpha, the\n"
      "ICC profile (iCCP), Exif (eXIf) and XMP carried over. Y4M output holds every frame\n"
      "(or --index N) as coded, without transforms. JPEG (8-bit, no alpha; ICC and Exif\n"
      "kept), PAM (any channels, alpha too), PPM (RGB) and PGM (gray) hold one frame as PNG\n"
      "does; netpbm files are 16-bit big-endian (MAXVAL 65535) for deeper pictures.\n"
      "\n"
      "Options:\n"
      "  -o, --output FILE       output file; .png, .jpg/.jpeg, .pam, .ppm, .pgm or .y4m;\n"
      "                          \"-\" writes PNG (or --format) to standard output (messages\n"
      "                          then go to standard error); IN \"-\" reads stdin\n"
      "  -O, --output-dir DIR    the folder for the outputs of several inputs, each named\n"
      "                          as its input with .png or --format's extension (default:\n"
      "                          beside the input)\n"
      "      --format F          png|y4m|pam|ppm|pgm|jpeg, whatever the output's extension\n"
      "  -q, --quality Q         JPEG quality 0..100 (default 90)\n"
      "  -d, --depth 8|16        PNG/netpbm bits per channel (default: 8 for 8-bit files, else 16;\n"
      "                          16 with a --headroom above 0)\n"
      "      --index N           the frame (or, with --progressive, the layer) to decode\n"
      "      --headroom H        render through the gain map for a display of HDR headroom H\n"
      "                          (log2 of peak over SDR white; 0 is SDR); PNG only, written in\n"
      "                          the base image's primaries, sRGB transfer for 0, else PQ\n"
      "                          (signalled with a cICP chunk)\n"
      "      --no-transform      ignore clap, irot and imir\n"
      "      --progressive       decode the layers of a layered image as frames\n"
      "  -j, --jobs N|all        threads for the codec and colour conversion (default all\n"
      "                          cores)\n"
      "      --codec aom|dav1d   the AV1 decoder (default: dav1d when built, else aom)\n"
      "%s"
      "      --strict            refuse files that break optional conformance rules (without\n"
      "                          it they are decoded leniently, with a warning)\n"
      "%s"
      "                          (PNG: the size shown, after crop and rotation; Y4M: as coded)\n"
      "      --ignore-exif       --ignore-xmp  --ignore-icc   leave that metadata out\n"
      "      --metadata all|none|LIST  what goes into the PNG, LIST a comma list of exif,\n"
      "                          icc, xmp (default all; --ignore-... take one away)\n"
      "      --exif FILE  --xmp FILE  --icc FILE  also write that metadata to FILE (Exif\n"
      "                          from its TIFF header, XMP as stored, the ICC profile)\n"
      "      --quiet             no summary line\n"
      "  -v, --verbose           print the settings used (threads, decoder)\n"
      "  -h, --help              this text\n",
      kDecoderLimitHelp, kResizeHelp);
}

// Settings of one run over one input, with the defaults that hold when an option is absent. Some
// options are not here because they go straight into the decoder: the limits, the codec,
// --progressive and the Exif and XMP switches. In a batch each file gets a fresh object, and so
// its own start time.
struct DecodeOptions {
  std::string input;
  std::string output;
  uint32_t depth = 0;  // 0: by the file
  // Since --index accepts 0 and up, -1 cannot collide with a value the user gave.
  int32_t index = -1;  // -1: all frames (Y4M) or the first (PNG)
  bool hasHeadroom = false;
  float headroom = 0.0f;
  bool transform = true;
  bool ignoreIcc = false;
  bool quiet = false;
  // Goes to the decoder's maxThreads and again to the RGB conversion in renderRGB.
  int jobs = onlineProcessorCount();
  OutputFormat format = OutputFormat::kNone;
  int quality = 90;  // JPEG
  bool strict = false;
  bool decodedLeniently = false;  // already warned about the file's rule breaking
  ResizeRequest resize;
  std::string exifPath, xmpPath, iccPath;  // sidecar files
  // For the summary line: from the command's start to the written file.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // The steady clock never goes backwards, so a change of the system time during a long decode
  // cannot make the figure negative.
  double elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// The displayed picture as interleaved RGB(A): converted by the library,
// or rendered through the gain map. *primaries and *transfer start as the
// image's and become the rendering's.
bool renderRGB(const oxelImage& image, const DecodeOptions& options, uint32_t depth, Raster* raster,
               uint16_t* primaries, uint16_t* transfer, std::string* error) {
  // An alpha plane alone decides between three and four channels. Monochrome images come out as
  // RGB here too, with equal colour channels, and writePngFrame reduces them later.
  const bool alpha = image.alphaPlane != nullptr;
  LibraryRGB rgb;
  oxelRGBImageSetDefaults(rgb.get(), &image);
  rgb->depth = depth;
  rgb->format = alpha ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  rgb->maxThreads = options.jobs;
  // A thumbnail is wanted fast; its chroma hardly shows.
  if (options.resize.thumbnail()) rgb->chromaUpsampling = OXEL_CHROMA_UPSAMPLING_NEAREST;
  oxelResult result;
  if (options.hasHeadroom) {
    // CICP code 2 means unspecified. The rendering needs real primaries, so 1 (BT.709, shared by
    // sRGB) stands in, and because the value goes back through the pointer, the output is labelled
    // with the same primaries it was rendered in.
    if (*primaries == 2) *primaries = 1;
    *transfer = options.headroom > 0.0f ? kTransferPq : kTransferSrgb;
    oxelDiagnostics diag;
    oxelDiagnosticsClearError(&diag);
    // Unlike the plain conversion below, this path makes no allocation call of its own. Pixels
    // held by rgb are released by LibraryRGB's destructor on success and on the early returns
    // alike.
    result = oxelImageApplyGainMap(&image, image.gainMap, options.headroom, *primaries, *transfer, rgb.get(), nullptr,
                                   &diag);
    if (result != OXEL_RESULT_OK) {
      *error = "cannot apply the gain map: " + describeResult(result, diag.error);
      return false;
    }
  } else {
    // The conversion runs only if the allocation succeeded, and both report through the same
    // result, so one check covers the two steps.
    result = oxelRGBImageAllocatePixels(rgb.get());
    if (result == OXEL_RESULT_OK) result = oxelImageYUVToRGB(&image, rgb.get());
    if (result != OXEL_RESULT_OK) {
      *error = "cannot convert to RGB: " + describeResult(result, nullptr);
      return false;
    }
  }
  // The size is read back from the RGB buffer after the conversion. Width, height, depth and
  // channels have to be set before the resize below, because rowBytes() takes no arguments and
  // works from the raster itself.
  raster->width = rgb->width;
  raster->height = rgb->height;
  raster->depth = depth;
  raster->channels = alpha ? 4 : 3;
  raster->pixels.resize(raster->rowBytes() * raster->height);
  // Rows are copied one at a time because the library's row stride may be longer than the
  // raster's. Widening y to size_t keeps the offset of a row in a large picture from wrapping at
  // 32 bits.
  for (uint32_t y = 0; y < raster->height; ++y)
    memcpy(raster->pixels.data() + y * raster->rowBytes(), rgb->pixels + size_t{y} * rgb->rowBytes,
           raster->rowBytes());
  return true;
}

// A raster of channelCount channels, channel c taken from the source's
// channel pick[c], sample by sample.
Raster pickChannels(const Raster& source, uint32_t channelCount, const uint32_t* pick) {
  // Size and depth carry over and only the channel count changes. The pick array must hold at
  // least channelCount entries, each below the source's channel count, as nothing here checks
  // them.
  Raster out;
  out.width = source.width;
  out.height = source.height;
  out.depth = source.depth;
  out.channels = channelCount;
  out.pixels.resize(out.rowBytes() * out.height);
  // Samples deeper than 8 bits take two bytes, and both are moved together, so byte order is
  // untouched. For 16-bit RGBA, picking channel 3 reads from byte 3 * 2 = 6 of the pixel.
  const size_t sample = source.depth > 8 ? 2 : 1;
  const size_t count = size_t{source.width} * source.height;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* src = source.pixels.data() + i * source.pixelBytes();
    uint8_t* dst = out.pixels.data() + i * out.pixelBytes();
    for (uint32_t c = 0; c < channelCount; ++c) memcpy(dst + c * sample, src + pick[c] * sample, sample);
  }
  return out;
}

// Keeps one of the equal colour channels of a monochrome picture.
Raster toGray(const Raster& rgb) {
  // Channel 0 is red, which equals green and blue in a monochrome picture, and channel 3 is alpha.
  // Without alpha only the first entry is read. The input must be RGB or RGBA: on a gray raster,
  // index 3 would read outside the pixel.
  static const uint32_t kGray[] = {0, 3};
  return pickChannels(rgb, rgb.hasAlpha() ? 2 : 1, kGray);
}

// An ICC profile for gray pictures says so in its header's colour space.
bool iccIsGray(const oxelRWData& icc) { return icc.size >= 20 && memcmp(icc.data + 16, "GRAY", 4) == 0; }

// Leaves the last (alpha) channel out.
Raster dropAlpha(const Raster& raster) {
  // Works for RGBA (4 to 3 channels) and gray with alpha (2 to 1), as alpha is last in both.
  // Callers check hasAlpha() first; on plain RGB this would drop blue.
  static const uint32_t kFirst[] = {0, 1, 2};
  return pickChannels(raster, raster.channels - 1, kFirst);
}

// Gray samples repeated into red, green and blue.
Raster grayToRgb(const Raster& gray) {
  // Index 0 three times turns a gray sample of 77 into 77, 77, 77. The source must have no alpha
  // left, since it would be lost here without a warning.
  static const uint32_t kRepeated[] = {0, 0, 0};
  return pickChannels(gray, 3, kRepeated);
}

// PNG keeps everything; the other formats take what they can hold.
bool writePicture(const std::string& input, const DecodeOptions& options, Raster* raster, const PngMetadata& metadata,
                  std::string* error) {
  // Replaces the caller's raster instead of working on a copy, so the summary line that
  // writePngFrame prints afterwards names the channels that were really written.
  const auto withoutAlpha = [&](const char* format) {
    if (!raster->hasAlpha()) return;
    printWarning(kCommand, input + ": " + format + " has no alpha channel; alpha left out");
    *raster = dropAlpha(*raster);
  };
  switch (options.format) {
    case OutputFormat::kPam:
      return writePnm(options.output, *raster, PnmKind::kPam, error);
    case OutputFormat::kPpm:
      // Alpha has to go first: gray with alpha is then 2, 1 and finally 3 channels. Tested the
      // other way round, a two-channel raster would not match the gray check and would reach the
      // writer as gray.
      withoutAlpha("PPM");
      if (raster->channels == 1) *raster = grayToRgb(*raster);
      return writePnm(options.output, *raster, PnmKind::kPpm, error);
    case OutputFormat::kPgm:
      // Three or four channels mean real colour at this point, since writePngFrame has already
      // reduced monochrome images for PGM. The refusal comes before the output is opened.
      if (raster->channels >= 3) {
        *error = input + " is in colour; PGM holds gray pictures (write .ppm or .pam)";
        return false;
      }
      withoutAlpha("PGM");
      return writePnm(options.output, *raster, PnmKind::kPgm, error);
    case OutputFormat::kJpeg: {
      withoutAlpha("JPEG");
      JpegMetadata jpeg;
      jpeg.icc = metadata.icc;
      jpeg.exif = metadata.exif;
      jpeg.xmp = metadata.xmp;
      std::vector<std::string> warnings;
      const bool ok = writeJpeg(options.output, *raster, options.quality, jpeg, &warnings, error);
      // Warnings are shown even when the write failed, ahead of the error that the caller prints.
      for (const std::string& warning : warnings) printWarning(kCommand, warning);
      return ok;
    }
    // Only PNG gets here: runDecode refuses to go on without a format and sends Y4M to writeY4M.
    default:
      return writePng(options.output, *raster, metadata, error);
  }
}

// Scales the decoded picture so that what the PNG shows (cropped by the
// clean aperture, turned by irot) gets the requested size; the aperture is
// carried to the scaled picture.
bool resizeShown(oxelImage* image, const DecodeOptions& options, std::string* error) {
  // With --no-transform the crop and the rotation are not applied to the output, so they must not
  // influence the size calculation either.
  const bool cropped = options.transform && (image->transformFlags & OXEL_TRANSFORM_CLAP);
  oxelCropRect rect = {0, 0, image->width, image->height};
  bool rounded = false;
  std::string ignored;
  // A clean aperture that is no usable crop is treated as absent, which matches writePngFrame: it
  // leaves such a picture uncropped. The reason and the rounding flag are dropped here because
  // that function works them out again and prints the warnings.
  const bool hasRect = cropped && cleanApertureToRect(image->clap, image->width, image->height, &rect, &rounded, &ignored);
  if (!hasRect) rect = {0, 0, image->width, image->height};
  // The request speaks of the picture as shown, while scaling works on the picture as coded. With
  // a quarter turn, a 400x300 crop is offered to resizeTarget as 300x400; if the answer is
  // 150x200, the swap below makes it 200x150 for the coded picture.
  const bool turned = options.transform && turnedByQuarter(*image);
  uint32_t width, height;
  if (!resizeTarget(options.resize, turned ? rect.height : rect.width, turned ? rect.width : rect.height, &width,
                    &height, error))
    return false;
  if (turned) std::swap(width, height);
  uint32_t fullWidth, fullHeight;
  oxelCropRect scaledRect;
  // The pixels outside the crop are scaled as well, so the full size is derived from the size
  // wanted for the crop, along with where the crop lies in the scaled picture.
  oxelShownCropScale(image->width, image->height, &rect, width, height, &fullWidth, &fullHeight, &scaledRect);
  // The full picture can be larger than the size asked for the crop, so it passes through
  // resizeTarget too, with an empty request, and a refusal there stops the run before any scaling.
  if (!resizeTarget(ResizeRequest(), fullWidth, fullHeight, &fullWidth, &fullHeight, error) ||
      !scaleImage(image, fullWidth, fullHeight, error))
    return false;
  // The image still carries the aperture of the unscaled picture. writePngFrame reads image.clap
  // after this, so without the rewrite it would cut the wrong area or find that the crop no longer
  // fits.
  if (hasRect) {
    oxelDiagnostics diag;
    oxelDiagnosticsClearError(&diag);
    if (!oxelCleanApertureBoxFromCropRect(&image->clap, &scaledRect, fullWidth, fullHeight, &diag)) {
      *error = std::string("cannot carry the clean aperture to the scaled picture: ") + diag.error;
      return false;
    }
  }
  return true;
}

// --exif, --xmp and --icc: the payloads as the library holds them, written
// once the picture is; a payload the file lacks (or that was left out) is
// only warned about.
int writeSidecars(const oxelDecoder& decoder, const DecodeOptions& options) {
  // Lives only for this call: path refers to strings in options, and data copies the pointer and
  // size, not the bytes, which stay with the decoder's image.
  struct Sidecar {
    const std::string& path;
    const char* kind;
    bool leftOut;
    oxelRWData data;
  };
  const oxelImage& image = *decoder.image;
  const Sidecar sidecars[] = {{options.exifPath, "Exif metadata", decoder.ignoreExif != 0, image.exif},
                              {options.xmpPath, "XMP metadata", decoder.ignoreXMP != 0, image.xmp},
                              {options.iccPath, "ICC profile", options.ignoreIcc, image.icc}};
  for (const Sidecar& sidecar : sidecars) {
    // An empty path means that the option was not given.
    if (sidecar.path.empty()) continue;
    // Has to come before the size test. Otherwise a payload dropped on request could be reported
    // as missing from the file, and an ICC profile, which --ignore-icc marks only in the options,
    // would still be written.
    if (sidecar.leftOut) {
      printWarning(kCommand, std::string("the ") + sidecar.kind + " is left out (--metadata or --ignore-...); " +
                                 sidecar.path + " not written");
      continue;
    }
    if (sidecar.data.size == 0) {
      printWarning(kCommand, options.input + " has no " + sidecar.kind + "; " + sidecar.path + " not written");
      continue;
    }
    std::string error;
    // The first failed write ends the loop, so later sidecars are not attempted. The picture and
    // any sidecar already written stay in place, though the exit code reports failure.
    if (!writeWholeFile(sidecar.path, sidecar.data.data, sidecar.data.size, &error)) {
      printError(kCommand, error);
      return kExitFailure;
    }
  }
  return kExitOk;
}

// Handles every single-frame format, not only PNG. The order is fixed: convert to RGB, crop,
// rotate, mirror, reduce to gray, then attach metadata that fits the result. Without --depth, a
// 10-bit file gives 16 bits and an 8-bit file 8, but that 8-bit file with --headroom 2 gives 16.
// JPEG takes 8 whatever the file holds.
int writePngFrame(const oxelDecoder& decoder, const DecodeOptions& options) {
  const oxelImage& image = *decoder.image;
  // Brighter than SDR white needs more than 8 bits to band less; JPEG has 8.
  const uint32_t depth =
      options.format == OutputFormat::kJpeg
          ? 8
          : options.depth ? options.depth
                          : (image.depth > 8 || (options.hasHeadroom && options.headroom > 0) ? 16 : 8);
  Raster raster;
  // Copies, because renderRGB overwrites them when it renders through the gain map; the colour
  // signalling below must describe the samples produced, not the coded image.
  uint16_t primaries = image.colorPrimaries;
  uint16_t transfer = image.transferCharacteristics;
  std::string error;
  if (!renderRGB(image, options, depth, &raster, &primaries, &transfer, &error)) {
    printError(kCommand, options.input + ": " + error);
    return kExitFailure;
  }
  bool transformed = false;
  if (options.transform) {
    // Crop, then rotation, then mirror is the order in which these properties apply. The crop
    // rectangle is in coded coordinates, so after a quarter turn it would cut a different area,
    // and swapping rotation and mirror can give a different picture.
    if (image.transformFlags & OXEL_TRANSFORM_CLAP) {
      oxelCropRect rect;
      bool rounded;
      if (cleanApertureToRect(image.clap, raster.width, raster.height, &rect, &rounded, &error)) {
        // After a lenient parse the broken rule has been reported already, so the rounding is not
        // mentioned a second time.
        if (rounded && !options.decodedLeniently) printWarning(kCommand, "a clean aperture edge falls between pixels; rounded to the next pixel");
        raster = cropRaster(raster, rect);
      } else {
        // An unusable aperture is not fatal: the whole picture is written and the exit code stays
        // a success.
        printWarning(kCommand, "the clean aperture is not a crop of the image; not applied (" + error + ")");
      }
    }
    if (image.transformFlags & OXEL_TRANSFORM_IROT) {
      raster = rotateRaster(raster, image.irot.angle);
      // Set for rotation and mirror but not for the crop, since only those two change the
      // orientation that the Exif tag describes.
      transformed = true;
    }
    if (image.transformFlags & OXEL_TRANSFORM_IMIR) {
      raster = mirrorRaster(raster, image.imir.axis);
      transformed = true;
    }
  }
  PngMetadata metadata;
  // The profile describes the base image. A gain map rendering has its own primaries and transfer,
  // so keeping the profile would make viewers misread the samples.
  const bool keepIcc = !options.ignoreIcc && image.icc.size > 0 && !options.hasHeadroom;
  if (keepIcc) metadata.icc.assign(image.icc.data, image.icc.data + image.icc.size);
  // A colour profile does not fit gray samples, so a monochrome picture that keeps one stays RGB.
  // PGM is the exception: writePicture refuses three channels there. For example, monochrome with
  // an RGB profile gives a three-channel PNG but a one-channel PGM.
  if (image.yuvFormat == OXEL_PIXEL_FORMAT_YUV400 && !options.hasHeadroom &&
      (!keepIcc || iccIsGray(image.icc) || options.format == OutputFormat::kPgm))
    raster = toGray(raster);
  size_t tiff;
  // Bytes before the TIFF header are skipped: with an offset of 6 the copy starts at the seventh
  // byte. When no header is found, the Exif is left out and the picture is still written.
  if (image.exif.size && oxelGetExifTiffHeaderOffset(image.exif.data, image.exif.size, &tiff) == OXEL_RESULT_OK) {
    metadata.exif.assign(image.exif.data + tiff, image.exif.data + image.exif.size);
    // The rotation and mirror are in the pixels now; a viewer must not
    // apply the Exif orientation on top.
    size_t orientation;
    // The offset is looked up in the trimmed copy, not in image.exif, because that copy is what
    // gets changed. Orientation 1 means shown as stored. With --no-transform the flag stays false
    // and the original tag survives.
    if (transformed &&
        oxelGetExifOrientationOffset(metadata.exif.data(), metadata.exif.size(), &orientation) == OXEL_RESULT_OK &&
        orientation < metadata.exif.size()) {
      metadata.exif[orientation] = 1;
    }
  }
  if (image.xmp.size) metadata.xmp.assign(image.xmp.data, image.xmp.data + image.xmp.size);
  // sRGB is what a PNG without colour chunks means already.
  if (!keepIcc && primaries != 2 && transfer != 2 && !(primaries == 1 && transfer == kTransferSrgb)) {
    // Reached only when no ICC profile is kept and both codes are specified (2 is unspecified).
    // Primaries 9 with transfer 16, BT.2020 with PQ, are recorded; primaries 1 with transfer 13
    // are sRGB and need nothing. The other formats get the same values but also a warning.
    metadata.writeCicp = true;
    metadata.cicp[0] = primaries;
    metadata.cicp[1] = transfer;
    if (options.format != OutputFormat::kPng)
      printWarning(kCommand, std::string(formatLabel(options.format)) + " cannot say the colours are in primaries " +
                                 std::to_string(primaries) + " with transfer " + std::to_string(transfer) +
                                 "; the samples are written as they are");
  }
  if (!writePicture(options.input, options, &raster, metadata, &error)) {
    printError(kCommand, error);
    return kExitFailure;
  }
  // With -o - this line ends up on standard error, because runDecode has called
  // keepStandardOutputForData by then and the picture has standard output to itself.
  if (!options.quiet) {
    printf("%s: %ux%u, %u-bit %s %s (frame %d) in %.2f s\n", options.output.c_str(), raster.width,
           raster.height, raster.depth,
           raster.channels == 1 ? "gray" : raster.channels == 2 ? "gray+alpha" : raster.channels == 3 ? "RGB" : "RGBA",
           formatLabel(options.format), decoder.imageIndex, options.elapsedSeconds());
  }
  return kExitOk;
}

// Frame rate of the first frame as timescale:duration.
void frameRate(oxelDecoder* decoder, uint32_t* numerator, uint32_t* denominator) {
  oxelImageTiming timing;
  *numerator = 1;
  *denominator = 1;
  // Falls back to 1:1 when there is no timing, when a term is zero or when one does not fit 32
  // bits. The checks precede the casts and the divisions, so neither a cut-off value nor a zero
  // denominator can result.
  if (oxelDecoderNthImageTiming(decoder, 0, &timing) == OXEL_RESULT_OK && timing.timescale > 0 &&
      timing.timescale <= UINT32_MAX && timing.durationInTimescales > 0 && timing.durationInTimescales <= UINT32_MAX) {
    // Reduces the fraction: timescale 90000 with duration 3000 has divisor 3000 and gives 30:1,
    // while 30000 with 1001 has divisor 1 and stays as it is.
    const uint32_t a = greatestCommonDivisor(static_cast<uint32_t>(timing.timescale),
                                             static_cast<uint32_t>(timing.durationInTimescales));
    *numerator = static_cast<uint32_t>(timing.timescale) / a;
    *denominator = static_cast<uint32_t>(timing.durationInTimescales) / a;
  }
}

// Decodes, scales and writes one frame at a time, so the frames are not collected in memory. The
// decoder must be parsed, and a given index must be below imageCount, which runDecode checks. Only
// the first frame's duration sets the rate of the whole stream.
int writeY4M(oxelDecoder* decoder, const DecodeOptions& options) {
  const bool all = options.index < 0;
  const int32_t first = all ? 0 : options.index;
  const int32_t last = all ? decoder->imageCount - 1 : options.index;
  // A warning and not an error, printed once from the parsed image before any frame is decoded.
  // --no-transform silences it, since the user then asked for the picture as coded.
  if (options.transform && (decoder->image->transformFlags &
                            (OXEL_TRANSFORM_CLAP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR))) {
    printWarning(kCommand, "Y4M holds frames as coded: the clean aperture, rotation or mirror is not applied");
  }
  uint32_t rateNumerator, rateDenominator;
  frameRate(decoder, &rateNumerator, &rateDenominator);
  Y4MWriter writer;
  bool created = false;
  // A failed run leaves no partial stream behind, and never touches a file
  // of that name that it had not yet replaced.
  const auto fail = [&](const std::string& message) {
    // The message is printed first, so nothing in the cleanup can replace it, and the stream is
    // closed before its file is removed.
    printError(kCommand, message);
    if (created) {
      std::string ignored;
      writer.close(&ignored);
      removeOutput(options.output);
    }
    return kExitFailure;
  };
  Progress progress("Decoding frame", static_cast<uint64_t>(last - first + 1));
  std::string error;
  // Frames that follow each other are taken with oxelDecoderNextImage, and the by-number call
  // covers a jump, such as a first frame deep in a sequence chosen with --index.
  for (int32_t i = first; i <= last; ++i) {
    const oxelResult result =
        i == decoder->imageIndex + 1 ? oxelDecoderNextImage(decoder) : oxelDecoderNthImage(decoder, i);
    if (result != OXEL_RESULT_OK) {
      progress.finish();
      return fail(decoderFailure(options.input + ": frame " + std::to_string(i), result, *decoder));
    }
    if (options.resize.active()) {
      // Y4M holds frames as coded: the size is taken as coded too.
      uint32_t width, height;
      if (!resizeTarget(options.resize, decoder->image->width, decoder->image->height, &width, &height, &error) ||
          !scaleImage(decoder->image, width, height, &error))
        return fail(options.input + ": frame " + std::to_string(i) + ": " + error);
    }
    // The output is opened only after the first frame has been decoded and scaled. The header then
    // describes the scaled picture, and an input whose first frame fails leaves an existing file
    // of that name alone.
    if (i == first) {
      bool droppedAlpha;
      // created turns true only when the open succeeded; from then on fail may close and delete
      // the output.
      created = writer.open(options.output, *decoder->image, rateNumerator, rateDenominator, &droppedAlpha, &error);
      if (!created) return fail(error);
      if (droppedAlpha) printWarning(kCommand, "Y4M carries alpha only for 8-bit 4:4:4; alpha left out");
    }
    if (!writer.writeFrame(*decoder->image, &error)) return fail(error);
    progress.update(static_cast<uint64_t>(i - first + 1));
  }
  progress.finish();
  // An error at closing fails the run like a failed frame, so a stream that was not completely
  // written is not reported as a success.
  if (!writer.close(&error)) return fail(error);
  if (!options.quiet) {
    printf("%s: %ux%u, %u-bit %s, %d frame(s) in %.2f s\n", options.output.c_str(), decoder->image->width,
           decoder->image->height, decoder->image->depth, oxelPixelFormatToString(decoder->image->yuvFormat),
           last - first + 1, options.elapsedSeconds());
  }
  return kExitOk;
}

// Opens and parses like openAndParse, printing nothing: false leaves the
// library's message in decoder->diag.
bool parseQuietly(const std::string& path, oxelDecoder* decoder) {
  // The checks stop at the first failure. A path that stat refuses, or that is no regular file,
  // never reaches the library, so diag stays as it was and runDecode goes on to openAndParse for
  // the printed reason.
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         oxelDecoderSetIOFile(decoder, path.c_str()) == OXEL_RESULT_OK && oxelDecoderParse(decoder) == OXEL_RESULT_OK;
}

}  // namespace

// Runs in stages: read the options, check their combination, hand over a batch or fix the single
// output, parse the file, then decode and write. Faults in the command line return kExitUsage, and
// problems with files, folders or decoding kExitFailure. A batch calls this function again for
// each file, so it keeps its state in locals.
int runDecode(int argc, char** argv) {
  std::vector<ParsedOption> parsed;
  std::vector<std::string> positionals;
  std::string error;
  if (!parseArguments(argc, argv, kOptions, &parsed, &positionals, &error)) {
    printError(kCommand, error + " (see oxel decode --help)");
    return kExitUsage;
  }
  // Created before the options are read, since several of them are stored directly in it.
  DecoderPtr decoder(oxelDecoderCreate());
  if (!decoder) {
    printError(kCommand, "out of memory");
    return kExitFailure;
  }
  DecodeOptions options;
  std::string outputDir;
  bool jobsGiven = false;
  bool verbose = false;
  bool hasQuality = false;
  // Options are applied in command-line order, so a repeated one such as --quality takes its last
  // value. The first bad value leaves the loop with error set, and the checks below run only while
  // error is empty, so the first message is the one reported.
  for (const ParsedOption& o : parsed) {
    int64_t v = 0;
    double d = 0;
    if (o.name == "--help") {
      printHelp();
      return kExitOk;
    } else if (o.name == "--output") {
      options.output = o.value;
    } else if (o.name == "--depth") {
      if (!parseInt(o.name, o.value, 8, 16, &v, &error)) break;
      // parseInt has already refused anything outside 8 to 16; this catches the values between,
      // such as 12.
      if (v != 8 && v != 16) {
        error = "--depth must be 8 or 16";
        break;
      }
      options.depth = static_cast<uint32_t>(v);
    } else if (o.name == "--index") {
      if (!parseInt(o.name, o.value, 0, INT32_MAX, &v, &error)) break;
      options.index = static_cast<int32_t>(v);
    } else if (o.name == "--headroom") {
      if (!parseDouble(o.name, o.value, 0.0, 64.0, &d, &error)) break;
      options.hasHeadroom = true;
      options.headroom = static_cast<float>(d);
    } else if (o.name == "--no-transform") {
      options.transform = false;
    } else if (o.name == "--jobs") {
      // Remembered separately because options.jobs has a default: a batch needs to know whether
      // the number was chosen by the user.
      jobsGiven = true;
      if (o.value == "all") {
        v = onlineProcessorCount();
      } else if (!parseInt(o.name, o.value, 1, 256, &v, &error)) {
        break;
      }
      options.jobs = static_cast<int>(v);
    } else if (o.name == "--codec") {
      const oxelCodecChoice choice = oxelCodecChoiceFromName(o.value.c_str());
      // A name that the library maps to the automatic choice is refused, and so is a decoder that
      // this build lacks. The message then lists only what is available.
      if (choice == OXEL_CODEC_CHOICE_AUTO || !oxelCodecName(choice, OXEL_CODEC_FLAG_CAN_DECODE)) {
        const bool dav1d = oxelCodecName(OXEL_CODEC_CHOICE_DAV1D, OXEL_CODEC_FLAG_CAN_DECODE) != nullptr;
        error = std::string("--codec must be ") + (dav1d ? "aom or dav1d" : "aom (this build has no dav1d)") +
                ", got \"" + o.value + "\"";
        break;
      }
      decoder->codecChoice = choice;
    } else if (applyDecoderLimitOption(o, decoder.get(), &error)) {
      // The helper returns true for an option it recognises even when the value is bad, so error
      // has to be looked at as well. applyResizeOption below follows the same pattern.
      if (!error.empty()) break;
    } else if (o.name == "--progressive") {
      decoder->allowProgressive = 1;
    } else if (o.name == "--ignore-exif") {
      decoder->ignoreExif = 1;
    } else if (o.name == "--ignore-xmp") {
      decoder->ignoreXMP = 1;
    } else if (o.name == "--ignore-icc") {
      options.ignoreIcc = true;
    } else if (o.name == "--quiet") {
      options.quiet = true;
    } else if (o.name == "--output-dir") {
      outputDir = o.value;
    } else if (o.name == "--verbose") {
      verbose = true;
    } else if (o.name == "--format") {
      options.format = formatFromName(o.value);
      if (options.format == OutputFormat::kNone) {
        error = "--format must be png, y4m, pam, ppm, pgm or jpeg, got \"" + o.value + "\"";
        break;
      }
    } else if (o.name == "--quality") {
      if (!parseInt(o.name, o.value, 0, 100, &v, &error)) break;
      options.quality = static_cast<int>(v);
      hasQuality = true;
    } else if (o.name == "--strict") {
      options.strict = true;
    } else if (applyResizeOption(o, &options.resize, &error)) {
      if (!error.empty()) break;
    } else if (o.name == "--metadata") {
      MetadataSet set;
      if (!parseMetadataSet(o.value, &set, &error)) break;
      // Only ever takes away, as --ignore-... do, whatever their order.
      if (!set.exif) decoder->ignoreExif = 1;
      if (!set.xmp) decoder->ignoreXMP = 1;
      if (!set.icc) options.ignoreIcc = true;
    } else if (o.name == "--exif") {
      options.exifPath = o.value;
    } else if (o.name == "--xmp") {
      options.xmpPath = o.value;
    } else if (o.name == "--icc") {
      options.iccPath = o.value;
    }
  }
  if (error.empty()) {
    if (positionals.empty())
      error = "no input file";
    else if (positionals.size() > 1 && !options.output.empty())
      error = "-o names one file but there are " + std::to_string(positionals.size()) +
              " inputs: -O DIR writes one file per input";
    else if (positionals.size() == 1 && options.output.empty() && outputDir.empty())
      error = "no output file (-o OUT.png or -o OUT.y4m)";
  }
  // A batch, and an output made from the input's name, take the extension
  // of --format, else PNG's.
  const std::string madeExtension = outputExtension(options.format);
  // The output options are taken out of the repeated arguments because every file gets its own
  // planned output. A job count of 0 tells runBatch that --jobs was not given. Checks on the
  // format and its options happen in the run for each file.
  if (error.empty() && positionals.size() > 1) {
    std::vector<BatchFile> files;
    const int refused = planBatch(positionals, outputDir, madeExtension, &files, &error);
    if (refused != kExitOk) {
      printError(kCommand, error);
      return refused;
    }
    return runBatch(kCommand, optionArguments(parsed, kOptions, {"--output", "--output-dir"}), files,
                    jobsGiven ? options.jobs : 0, options.quiet, runDecode);
  }
  if (error.empty() && options.output.empty()) {
    if (isStandardStream(positionals[0])) {
      error = "standard input (-) has no name to make an output from: -o OUT.png";
    } else {
      // Reached with one input and no -o, so outputDir is set here: having neither was refused
      // above. A missing folder returns kExitFailure, not kExitUsage, as the command line itself
      // is well formed.
      options.output = batchOutputPath(positionals[0], outputDir, madeExtension);
      if (!checkOutputFolder(outputDir, &error)) {
        printError(kCommand, error);
        return kExitFailure;
      }
    }
  }
  // Standard output has no name to take a format from: PNG unless --format.
  if (error.empty() && options.format == OutputFormat::kNone && isStandardStream(options.output))
    options.format = OutputFormat::kPng;
  // The extension counts only when neither --format nor standard output has settled the format.
  // ".jpg" is looked up as "jpg". The empty case is handled apart because substr(1) on an empty
  // string throws.
  if (error.empty() && options.format == OutputFormat::kNone) {
    const std::string extension = fileExtension(options.output);
    options.format = extension.empty() ? OutputFormat::kNone : formatFromName(extension.substr(1));
    if (options.format == OutputFormat::kNone)
      error = "cannot tell the output format of " + options.output +
              ": name it .png, .jpg, .jpeg, .pam, .ppm, .pgm or .y4m, or give --format png|y4m|pam|ppm|pgm|jpeg";
  }
  // The checks from here on compare options with the format, so they must follow its final choice
  // above.
  const bool png = options.format == OutputFormat::kPng;
  const bool jpeg = options.format == OutputFormat::kJpeg;
  if (error.empty() && options.hasHeadroom && !png) error = "--headroom writes PNG output only";
  if (error.empty() && options.depth && options.format == OutputFormat::kY4M)
    error = "--depth applies to PNG, PAM, PPM and PGM output only";
  if (error.empty() && options.depth == 16 && jpeg) error = "--depth 16: JPEG output is 8-bit";
  if (error.empty() && hasQuality && !jpeg) error = "--quality applies to JPEG output only";
  if (error.empty() && options.strict && decoder->strictFlags == OXEL_STRICT_DISABLED)
    error = "--strict and --no-strict contradict each other";
  // Command-line mistakes collected since the option loop are reported here. Past this point there
  // is exactly one input and a known format, and error is empty for the calls that follow.
  if (!error.empty()) {
    printError(kCommand, error + " (see oxel decode --help)");
    return kExitUsage;
  }
  options.input = positionals[0];
  // Done before the input is opened, so an output that would overwrite the input is refused while
  // the file is still intact.
  const int refused = checkOutputs({options.input}, {options.output}, &error);
  if (refused != kExitOk) {
    printError(kCommand, error);
    return refused;
  }
  if (isStandardStream(options.output)) keepStandardOutputForData();
  decoder->maxThreads = options.jobs;
  // Has to be set before parsing so that the gain map is part of what the decoder loads. The flag
  // is added to the default contents, so the base image is still decoded.
  if (options.hasHeadroom) decoder->imageContentToDecode |= OXEL_IMAGE_CONTENT_GAIN_MAP;

  if (verbose) {
    const char* codec = decoder->codecChoice == OXEL_CODEC_CHOICE_AUTO ? nullptr
                                                                      : oxelCodecName(decoder->codecChoice, OXEL_CODEC_FLAG_CAN_DECODE);
    // The automatic choice is reported as dav1d when this build has it, else aom, the preference
    // that the help text gives.
    if (!codec) {
      codec = oxelCodecName(OXEL_CODEC_CHOICE_DAV1D, OXEL_CODEC_FLAG_CAN_DECODE) ? "dav1d" : "aom";
    }
    fprintf(stderr, "oxel %s: settings: threads %d, decoder %s\n", kCommand, options.jobs, codec);
  }
  bool opened = false;
  // The quiet first attempt is made only when strictness is neither demanded nor switched off. In
  // the other two cases openAndParse below is the first parse and prints its own errors.
  if (!options.strict && decoder->strictFlags != OXEL_STRICT_DISABLED) {
    opened = parseQuietly(options.input, decoder.get());
    // A file that only an optional conformance rule refuses is still
    // shown; the warning names the rule.
    if (!opened && strncmp(decoder->diag.error, "[Strict]", 8) == 0) {
      // Copied into a string before the second parse, which uses the same decoder and may
      // overwrite its message. Strictness is then switched off, so other failures still end the
      // run.
      const std::string rule = decoder->diag.error;
      decoder->strictFlags = OXEL_STRICT_DISABLED;
      if (!openAndParse(kCommand, options.input, decoder.get(), nullptr)) return kExitFailure;
      printWarning(kCommand, options.input + ": " + rule + "; decoded leniently (use --strict to refuse)");
      options.decodedLeniently = true;
      opened = true;
    }
  }
  // Anything else fails as it would have, with the reason printed.
  if (!opened && !openAndParse(kCommand, options.input, decoder.get(), nullptr)) return kExitFailure;
  // Known only after parsing. renderRGB hands image.gainMap to the library without a check of its
  // own, so this test has to come first.
  if (options.hasHeadroom && !decoder->image->gainMap) {
    printError(kCommand, options.input + " has no gain map to apply (--headroom)");
    return kExitFailure;
  }
  // Without --index the value is -1 and passes. The message gives the frame count, so with 10
  // frames the highest valid index is 9.
  if (options.index >= decoder->imageCount) {
    printError(kCommand, "--index " + std::to_string(options.index) + " is past the last frame (the file has " +
                             std::to_string(decoder->imageCount) + ")");
    return kExitFailure;
  }
  if (options.format == OutputFormat::kY4M) {
    // Sidecars are written only after the stream succeeded; a failed run returns its own code and
    // writes none.
    const int code = writeY4M(decoder.get(), options);
    return code == kExitOk ? writeSidecars(*decoder, options) : code;
  }

  const int32_t index = options.index < 0 ? 0 : options.index;
  // A big grid or a frame far into a sequence takes a while.
  Progress progress("Decoding frame", 1);
  progress.update(0);
  const oxelResult result = oxelDecoderNthImage(decoder.get(), index);
  progress.finish();
  if (result != OXEL_RESULT_OK) {
    printError(kCommand, decoderFailure(options.input + ": frame " + std::to_string(index), result, *decoder));
    return kExitFailure;
  }
  // Changes the decoder's image in place, including its clean aperture, so it must come after the
  // decode and before writePngFrame reads either.
  if (options.resize.active() && !resizeShown(decoder->image, options, &error)) {
    printError(kCommand, options.input + ": " + error);
    return kExitFailure;
  }
  // Only when the first frame was taken by default: an explicit --index 0 is a choice and gets no
  // warning. Unlike the other warnings of this command, --quiet silences it.
  if (options.index < 0 && decoder->imageCount > 1 && !options.quiet) {
    printWarning(kCommand, "the file has " + std::to_string(decoder->imageCount) +
                               " frames; writing the first (--index N picks another, .y4m takes all)");
  }
  const int code = writePngFrame(*decoder, options);
  return code == kExitOk ? writeSidecars(*decoder, options) : code;
}

}  // namespace oxeltool
