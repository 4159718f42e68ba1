// oxel decode: AVIF to PNG (one frame, displayed as the file's transforms
// say) or to Y4M (every frame, or one, as coded).

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "metadata.h"
#include "oxel/oxel.h"
#include "png_io.h"
#include "progress.h"
#include "raster.h"
#include "resize.h"
#include "y4m.h"

namespace oxeltool {

namespace {

constexpr char kCommand[] = "decode";

// CICP transfer characteristics the tone-mapped output is written in.
constexpr uint16_t kTransferSrgb = 13;
constexpr uint16_t kTransferPq = 16;

const std::vector<OptionSpec> kOptions = {
    {"--help", "-h", false},          {"--output", "-o", true},           {"--depth", "-d", true},
    {"--index", nullptr, true},       {"--headroom", nullptr, true},      {"--no-transform", nullptr, false},
    {"--jobs", "-j", true},           {"--size-limit", nullptr, true},    {"--dimension-limit", nullptr, true},
    {"--frame-limit", nullptr, true}, {"--no-strict", nullptr, false},    {"--progressive", nullptr, false},
    {"--ignore-exif", nullptr, false}, {"--ignore-xmp", nullptr, false},  {"--ignore-icc", nullptr, false},
    {"--quiet", nullptr, false},      {"--codec", nullptr, true},
    {"--resize", nullptr, true},      {"--max-size", nullptr, true},      {"--thumbnail", nullptr, true},
    {"--metadata", nullptr, true},    {"--exif", nullptr, true},          {"--xmp", nullptr, true},
    {"--icc", nullptr, true},
};

void printHelp() {
  printf(
      "Usage: oxel decode [OPTIONS] IN.avif -o OUT.png|OUT.y4m\n"
      "\n"
      "PNG output holds one frame (the first, or --index N) as it is meant to be shown:\n"
      "cropped, rotated and mirrored as the file's clap, irot and imir say, with alpha, the\n"
      "ICC profile (iCCP), Exif (eXIf) and XMP carried over. Y4M output holds every frame\n"
      "(or --index N) as coded, without transforms.\n"
      "\n"
      "Options:\n"
      "  -o, --output FILE       output file; .png or .y4m\n"
      "  -d, --depth 8|16        PNG bits per channel (default: 8 for 8-bit files, else 16;\n"
      "                          16 with a --headroom above 0)\n"
      "      --index N           the frame (or, with --progressive, the layer) to decode\n"
      "      --headroom H        render through the gain map for a display of HDR headroom H\n"
      "                          (log2 of peak over SDR white; 0 is SDR); PNG only, written in\n"
      "                          the base image's primaries, sRGB transfer for 0, else PQ\n"
      "                          (signalled with a cICP chunk)\n"
      "      --no-transform      ignore clap, irot and imir\n"
      "      --progressive       decode the layers of a layered image as frames\n"
      "  -j, --jobs N|all        threads for the codec and colour conversion (default 1)\n"
      "      --codec aom|dav1d   the AV1 decoder (default: dav1d when built, else aom)\n"
      "%s"
      "%s"
      "                          (PNG: the size shown, after crop and rotation; Y4M: as coded)\n"
      "      --ignore-exif       --ignore-xmp  --ignore-icc   leave that metadata out\n"
      "      --metadata all|none|LIST  what goes into the PNG, LIST a comma list of exif,\n"
      "                          icc, xmp (default all; --ignore-... take one away)\n"
      "      --exif FILE  --xmp FILE  --icc FILE  also write that metadata to FILE (Exif\n"
      "                          from its TIFF header, XMP as stored, the ICC profile)\n"
      "      --quiet             no summary line\n"
      "  -h, --help              this text\n",
      kDecoderLimitHelp, kResizeHelp);
}

struct DecodeOptions {
  std::string input;
  std::string output;
  uint32_t depth = 0;  // 0: by the file
  int32_t index = -1;  // -1: all frames (Y4M) or the first (PNG)
  bool hasHeadroom = false;
  float headroom = 0.0f;
  bool transform = true;
  bool ignoreIcc = false;
  bool quiet = false;
  int jobs = 1;
  ResizeRequest resize;
  std::string exifPath, xmpPath, iccPath;  // sidecar files
  // For the summary line: from the command's start to the written file.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  double elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// The displayed picture as interleaved RGB(A): converted by the library,
// or rendered through the gain map. *primaries and *transfer start as the
// image's and become the rendering's.
bool renderRGB(const oxelImage& image, const DecodeOptions& options, uint32_t depth, Raster* raster,
               uint16_t* primaries, uint16_t* transfer, std::string* error) {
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
    if (*primaries == 2) *primaries = 1;
    *transfer = options.headroom > 0.0f ? kTransferPq : kTransferSrgb;
    oxelDiagnostics diag;
    oxelDiagnosticsClearError(&diag);
    result = oxelImageApplyGainMap(&image, image.gainMap, options.headroom, *primaries, *transfer, rgb.get(), nullptr,
                                   &diag);
    if (result != OXEL_RESULT_OK) {
      *error = "cannot apply the gain map: " + describeResult(result, diag.error);
      return false;
    }
  } else {
    result = oxelRGBImageAllocatePixels(rgb.get());
    if (result == OXEL_RESULT_OK) result = oxelImageYUVToRGB(&image, rgb.get());
    if (result != OXEL_RESULT_OK) {
      *error = "cannot convert to RGB: " + describeResult(result, nullptr);
      return false;
    }
  }
  raster->width = rgb->width;
  raster->height = rgb->height;
  raster->depth = depth;
  raster->channels = alpha ? 4 : 3;
  raster->pixels.resize(raster->rowBytes() * raster->height);
  for (uint32_t y = 0; y < raster->height; ++y)
    memcpy(raster->pixels.data() + y * raster->rowBytes(), rgb->pixels + size_t{y} * rgb->rowBytes,
           raster->rowBytes());
  return true;
}

// Keeps one of the equal colour channels of a monochrome picture.
Raster toGray(const Raster& rgb) {
  Raster gray;
  gray.width = rgb.width;
  gray.height = rgb.height;
  gray.depth = rgb.depth;
  gray.channels = rgb.hasAlpha() ? 2 : 1;
  gray.pixels.resize(gray.rowBytes() * gray.height);
  const size_t sample = rgb.depth > 8 ? 2 : 1;
  const size_t count = size_t{rgb.width} * rgb.height;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* src = rgb.pixels.data() + i * rgb.pixelBytes();
    uint8_t* dst = gray.pixels.data() + i * gray.pixelBytes();
    memcpy(dst, src, sample);
    if (rgb.hasAlpha()) memcpy(dst + sample, src + 3 * sample, sample);
  }
  return gray;
}

// An ICC profile for gray pictures says so in its header's colour space.
bool iccIsGray(const oxelRWData& icc) { return icc.size >= 20 && memcmp(icc.data + 16, "GRAY", 4) == 0; }

// Scales the decoded picture so that what the PNG shows (cropped by the
// clean aperture, turned by irot) gets the requested size; the aperture is
// carried to the scaled picture.
bool resizeShown(oxelImage* image, const DecodeOptions& options, std::string* error) {
  const bool cropped = options.transform && (image->transformFlags & OXEL_TRANSFORM_CLAP);
  oxelCropRect rect = {0, 0, image->width, image->height};
  bool rounded = false;
  std::string ignored;
  const bool hasRect = cropped && cleanApertureToRect(image->clap, image->width, image->height, &rect, &rounded, &ignored);
  if (!hasRect) rect = {0, 0, image->width, image->height};
  const bool turned = options.transform && turnedByQuarter(*image);
  uint32_t width, height;
  if (!resizeTarget(options.resize, turned ? rect.height : rect.width, turned ? rect.width : rect.height, &width,
                    &height, error))
    return false;
  if (turned) std::swap(width, height);
  // The whole picture scaled by the factors that take the crop to its size.
  const auto scaled = [](uint32_t v, uint32_t to, uint32_t from) {
    return static_cast<uint32_t>((uint64_t{v} * to + from / 2) / from);
  };
  uint32_t fullWidth = scaled(image->width, width, rect.width);
  uint32_t fullHeight = scaled(image->height, height, rect.height);
  oxelCropRect scaledRect = {scaled(rect.x, width, rect.width), scaled(rect.y, height, rect.height), width, height};
  if (scaledRect.x + width > fullWidth) fullWidth = scaledRect.x + width;
  if (scaledRect.y + height > fullHeight) fullHeight = scaledRect.y + height;
  if (!resizeTarget(ResizeRequest(), fullWidth, fullHeight, &fullWidth, &fullHeight, error) ||
      !scaleImage(image, fullWidth, fullHeight, error))
    return false;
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
    if (sidecar.path.empty()) continue;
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
    if (!writeWholeFile(sidecar.path, sidecar.data.data, sidecar.data.size, &error)) {
      printError(kCommand, error);
      return kExitFailure;
    }
  }
  return kExitOk;
}

int writePngFrame(const oxelDecoder& decoder, const DecodeOptions& options) {
  const oxelImage& image = *decoder.image;
  // Brighter than SDR white needs more than 8 bits to band less.
  const uint32_t depth =
      options.depth ? options.depth : (image.depth > 8 || (options.hasHeadroom && options.headroom > 0) ? 16 : 8);
  Raster raster;
  uint16_t primaries = image.colorPrimaries;
  uint16_t transfer = image.transferCharacteristics;
  std::string error;
  if (!renderRGB(image, options, depth, &raster, &primaries, &transfer, &error)) {
    printError(kCommand, options.input + ": " + error);
    return kExitFailure;
  }
  bool transformed = false;
  if (options.transform) {
    if (image.transformFlags & OXEL_TRANSFORM_CLAP) {
      oxelCropRect rect;
      bool rounded;
      if (cleanApertureToRect(image.clap, raster.width, raster.height, &rect, &rounded, &error)) {
        if (rounded) printWarning(kCommand, "a clean aperture edge falls between pixels; rounded to the next pixel");
        raster = cropRaster(raster, rect);
      } else {
        printWarning(kCommand, "the clean aperture is not a crop of the image; not applied (" + error + ")");
      }
    }
    if (image.transformFlags & OXEL_TRANSFORM_IROT) {
      raster = rotateRaster(raster, image.irot.angle);
      transformed = true;
    }
    if (image.transformFlags & OXEL_TRANSFORM_IMIR) {
      raster = mirrorRaster(raster, image.imir.axis);
      transformed = true;
    }
  }
  PngMetadata metadata;
  const bool keepIcc = !options.ignoreIcc && image.icc.size > 0 && !options.hasHeadroom;
  if (keepIcc) metadata.icc.assign(image.icc.data, image.icc.data + image.icc.size);
  if (image.yuvFormat == OXEL_PIXEL_FORMAT_YUV400 && !options.hasHeadroom && (!keepIcc || iccIsGray(image.icc)))
    raster = toGray(raster);
  size_t tiff;
  if (image.exif.size && oxelGetExifTiffHeaderOffset(image.exif.data, image.exif.size, &tiff) == OXEL_RESULT_OK) {
    metadata.exif.assign(image.exif.data + tiff, image.exif.data + image.exif.size);
    // The rotation and mirror are in the pixels now; a viewer must not
    // apply the Exif orientation on top.
    size_t orientation;
    if (transformed &&
        oxelGetExifOrientationOffset(metadata.exif.data(), metadata.exif.size(), &orientation) == OXEL_RESULT_OK &&
        orientation < metadata.exif.size()) {
      metadata.exif[orientation] = 1;
    }
  }
  if (image.xmp.size) metadata.xmp.assign(image.xmp.data, image.xmp.data + image.xmp.size);
  // sRGB is what a PNG without colour chunks means already.
  if (!keepIcc && primaries != 2 && transfer != 2 && !(primaries == 1 && transfer == kTransferSrgb)) {
    metadata.writeCicp = true;
    metadata.cicp[0] = primaries;
    metadata.cicp[1] = transfer;
  }
  if (!writePng(options.output, raster, metadata, &error)) {
    printError(kCommand, error);
    return kExitFailure;
  }
  if (!options.quiet) {
    printf("%s: %ux%u, %u-bit %s PNG (frame %d) in %.2f s\n", options.output.c_str(), raster.width,
           raster.height, raster.depth,
           raster.channels == 1 ? "gray" : raster.channels == 2 ? "gray+alpha" : raster.channels == 3 ? "RGB" : "RGBA",
           decoder.imageIndex, options.elapsedSeconds());
  }
  return kExitOk;
}

// Frame rate of the first frame as timescale:duration.
void frameRate(oxelDecoder* decoder, uint32_t* numerator, uint32_t* denominator) {
  oxelImageTiming timing;
  *numerator = 1;
  *denominator = 1;
  if (oxelDecoderNthImageTiming(decoder, 0, &timing) == OXEL_RESULT_OK && timing.timescale > 0 &&
      timing.timescale <= UINT32_MAX && timing.durationInTimescales > 0 && timing.durationInTimescales <= UINT32_MAX) {
    const uint32_t a = greatestCommonDivisor(static_cast<uint32_t>(timing.timescale),
                                             static_cast<uint32_t>(timing.durationInTimescales));
    *numerator = static_cast<uint32_t>(timing.timescale) / a;
    *denominator = static_cast<uint32_t>(timing.durationInTimescales) / a;
  }
}

int writeY4M(oxelDecoder* decoder, const DecodeOptions& options) {
  const bool all = options.index < 0;
  const int32_t first = all ? 0 : options.index;
  const int32_t last = all ? decoder->imageCount - 1 : options.index;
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
    if (i == first) {
      bool droppedAlpha;
      created = writer.open(options.output, *decoder->image, rateNumerator, rateDenominator, &droppedAlpha, &error);
      if (!created) return fail(error);
      if (droppedAlpha) printWarning(kCommand, "Y4M carries alpha only for 8-bit 4:4:4; alpha left out");
    }
    if (!writer.writeFrame(*decoder->image, &error)) return fail(error);
    progress.update(static_cast<uint64_t>(i - first + 1));
  }
  progress.finish();
  if (!writer.close(&error)) return fail(error);
  if (!options.quiet) {
    printf("%s: %ux%u, %u-bit %s, %d frame(s) in %.2f s\n", options.output.c_str(), decoder->image->width,
           decoder->image->height, decoder->image->depth, oxelPixelFormatToString(decoder->image->yuvFormat),
           last - first + 1, options.elapsedSeconds());
  }
  return kExitOk;
}

}  // namespace

int runDecode(int argc, char** argv) {
  std::vector<ParsedOption> parsed;
  std::vector<std::string> positionals;
  std::string error;
  if (!parseArguments(argc, argv, kOptions, &parsed, &positionals, &error)) {
    printError(kCommand, error + " (see oxel decode --help)");
    return kExitUsage;
  }
  DecoderPtr decoder(oxelDecoderCreate());
  if (!decoder) {
    printError(kCommand, "out of memory");
    return kExitFailure;
  }
  DecodeOptions options;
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
      if (o.value == "all") {
        v = onlineProcessorCount();
      } else if (!parseInt(o.name, o.value, 1, 256, &v, &error)) {
        break;
      }
      options.jobs = static_cast<int>(v);
    } else if (o.name == "--codec") {
      const oxelCodecChoice choice = oxelCodecChoiceFromName(o.value.c_str());
      if (choice == OXEL_CODEC_CHOICE_AUTO || !oxelCodecName(choice, OXEL_CODEC_FLAG_CAN_DECODE)) {
        const bool dav1d = oxelCodecName(OXEL_CODEC_CHOICE_DAV1D, OXEL_CODEC_FLAG_CAN_DECODE) != nullptr;
        error = std::string("--codec must be ") + (dav1d ? "aom or dav1d" : "aom (this build has no dav1d)") +
                ", got \"" + o.value + "\"";
        break;
      }
      decoder->codecChoice = choice;
    } else if (applyDecoderLimitOption(o, decoder.get(), &error)) {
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
    if (positionals.size() != 1)
      error = "expected one input file";
    else if (options.output.empty())
      error = "no output file (-o OUT.png or -o OUT.y4m)";
  }
  const std::string extension = fileExtension(options.output);
  const bool png = extension == ".png";
  if (error.empty() && !png && extension != ".y4m") error = "the output must end in .png or .y4m: " + options.output;
  if (error.empty() && options.hasHeadroom && !png) error = "--headroom writes PNG output only";
  if (error.empty() && options.depth && !png) error = "--depth applies to PNG output only";
  if (!error.empty()) {
    printError(kCommand, error + " (see oxel decode --help)");
    return kExitUsage;
  }
  options.input = positionals[0];
  decoder->maxThreads = options.jobs;
  if (options.hasHeadroom) decoder->imageContentToDecode |= OXEL_IMAGE_CONTENT_GAIN_MAP;

  if (!openAndParse(kCommand, options.input, decoder.get(), nullptr)) return kExitFailure;
  if (options.hasHeadroom && !decoder->image->gainMap) {
    printError(kCommand, options.input + " has no gain map to apply (--headroom)");
    return kExitFailure;
  }
  if (options.index >= decoder->imageCount) {
    printError(kCommand, "--index " + std::to_string(options.index) + " is past the last frame (the file has " +
                             std::to_string(decoder->imageCount) + ")");
    return kExitFailure;
  }
  if (!png) {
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
  if (options.resize.active() && !resizeShown(decoder->image, options, &error)) {
    printError(kCommand, options.input + ": " + error);
    return kExitFailure;
  }
  if (options.index < 0 && decoder->imageCount > 1 && !options.quiet) {
    printWarning(kCommand, "the file has " + std::to_string(decoder->imageCount) +
                               " frames; writing the first (--index N picks another, .y4m takes all)");
  }
  const int code = writePngFrame(*decoder, options);
  return code == kExitOk ? writeSidecars(*decoder, options) : code;
}

}  // namespace oxeltool
