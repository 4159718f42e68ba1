// oxel info: what a file holds, from a parse only (no pixel is decoded).

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "box_scan.h"
#include "cli.h"
#include "commands.h"
#include "json.h"
#include "oxel/oxel.h"
#include "raster.h"

namespace oxeltool {

namespace {

// Prints what an AVIF file holds, as text or as JSON, from its headers alone. The command checks
// its arguments first, then handles the inputs one by one: each gets its own decoder, which parses
// the file, and the results are gathered into one plain record. One of two printers then reads
// that record, so both forms report the same facts. Text goes to stdout as it is made, while JSON
// collects in a single writer shared by all inputs and is printed once at the end. A failed input
// changes the exit code but does not stop the ones after it.
constexpr char kCommand[] = "info";

// runInfo handles --help and --json by name and hands every other option to
// applyDecoderLimitOption. A new option that is not a decoder limit therefore needs a branch of
// its own there.
const std::vector<OptionSpec> kOptions = {
    {"--help", "-h", false},          {"--json", nullptr, false},          {"--no-strict", nullptr, false},
    {"--size-limit", nullptr, true},  {"--dimension-limit", nullptr, true}, {"--frame-limit", nullptr, true},
};

// The %s takes the shared help for the decoder limits. Since the text is a printf format, a
// literal percent sign added to it must be doubled.
void printHelp() {
  printf(
      "Usage: oxel info [OPTIONS] IN.avif...\n"
      "\n"
      "Describes an AVIF file without decoding its pixels: size, depth, chroma layout, range,\n"
      "colour description, metadata, alpha, grid, transforms, gain map, layers and frames.\n"
      "\n"
      "Options:\n"
      "      --json              print one JSON object instead of text (for several files,\n"
      "                          an array of them; a file that fails gives its path and\n"
      "                          \"error\"); \"-\" reads standard input\n"
      "%s"
      "  -h, --help              this text\n",
      kDecoderLimitHelp);
}

// A zero denominator gives 0.0 instead of infinity or NaN. The cast comes before the division, so
// 1/2 is 0.5, and a negative numerator is not turned into a huge unsigned number by the unsigned
// denominator: -1/2 is -0.5. The numerator's type picks between the two overloads.
double fraction(int32_t n, uint32_t d) { return d ? static_cast<double>(n) / d : 0.0; }
double fraction(uint32_t n, uint32_t d) { return d ? static_cast<double>(n) / d : 0.0; }

// Any value other than full is reported as limited.
const char* rangeName(oxelRange range) { return range == OXEL_RANGE_FULL ? "full" : "limited"; }

const char* samplePositionName(oxelChromaSamplePosition position) {
  switch (position) {
    case OXEL_CHROMA_SAMPLE_POSITION_VERTICAL:
      return "vertical";
    case OXEL_CHROMA_SAMPLE_POSITION_COLOCATED:
      return "colocated";
    default:
      return "unknown";
  }
}

// Orientation value 1..8 from the Exif payload, or 0 when it has none.
int exifOrientation(const oxelRWData& exif) {
  size_t offset;
  // The order of the tests matters: offset is read only once the call has succeeded and set it. An
  // offset at or past the end of the payload counts as no orientation, which also keeps the read
  // below inside the buffer.
  if (exif.size == 0 || oxelGetExifOrientationOffset(exif.data, exif.size, &offset) != OXEL_RESULT_OK ||
      offset >= exif.size) {
    return 0;
  }
  return exif.data[offset];
}

// One frame's timing and keyframe flag, copied out of the decoder by index so that the printers
// need not query it.
struct FrameInfo {
  oxelImageTiming timing;
  bool keyframe;
};

// Everything printed, gathered once for both output forms.
struct Description {
  std::string path;
  uint64_t fileSize = 0;
  // Filled by scanContainer, apart from the decoder's own parse. The grid fields carry their own
  // gridKnown flag, which the printers test without looking at containerKnown.
  ContainerSummary container;
  bool containerKnown = false;
  // Borrowed, like image below: both belong to the decoder that describeFile holds, so a
  // Description must not outlive that call. The printers dereference them without a null check.
  const oxelDecoder* decoder = nullptr;
  const oxelImage* image = nullptr;
  int32_t frameCount = 0;
  int32_t layerCount = 1;
  // Can hold fewer entries than frameCount, because gathering stops at the first frame whose
  // timing cannot be had. Loop over its own size.
  std::vector<FrameInfo> frames;
  // False both when there is no clean aperture and when it does not convert to a rectangle. The
  // printers test the transform flag first to tell the two apart.
  bool cropKnown = false;
  bool cropRounded = false;
  oxelCropRect crop = {0, 0, 0, 0};
};

// The values of three per-channel fractions (signed or unsigned).
template <typename Fraction>
void channelValues(const Fraction* fractions, double out[3]) {
  // The type of n in Fraction selects the signed or unsigned overload of fraction, so one template
  // serves both kinds.
  for (int c = 0; c < 3; ++c) out[c] = fraction(fractions[c].n, fractions[c].d);
}

// Writes a key with an array of three numbers, one per channel. Fractions 1/2, 0/1 and -1/4 give
// the values 0.5, 0 and -0.25.
template <typename Fraction>
void writeFractions(JsonWriter* json, const char* name, const Fraction* fractions) {
  double v[3];
  channelValues(fractions, v);
  json->key(name).beginArray();
  for (int c = 0; c < 3; ++c) json->value(v[c]);
  json->endArray();
}

// Adds exactly one complete object to the writer and prints nothing itself, so it works alike for
// a lone file and for an array element. Most features that a file lacks keep their key with a null
// value, which gives readers a steady set of keys.
void printJson(const Description& d, JsonWriter& json) {
  const oxelImage& image = *d.image;
  const oxelDecoder& decoder = *d.decoder;
  json.beginObject();
  json.key("file").value(d.path);
  json.key("fileSize").value(d.fileSize);
  // When the container scan failed, the two brand keys are left out altogether, not written as
  // null.
  if (d.containerKnown) {
    json.key("majorBrand").value(d.container.majorBrand);
    json.key("compatibleBrands").beginArray();
    for (const std::string& brand : d.container.compatibleBrands) json.value(brand);
    json.endArray();
  }
  json.key("width").value(image.width);
  json.key("height").value(image.height);
  json.key("depth").value(image.depth);
  json.key("yuvFormat").value(oxelPixelFormatToString(image.yuvFormat));
  json.key("yuvRange").value(rangeName(image.yuvRange));
  json.key("chromaSamplePosition").value(samplePositionName(image.yuvChromaSamplePosition));
  // The braces compile only if the conversion can lose nothing, and they fix which overload of
  // value is called. The sizes below go out as uint64_t in the same way, whatever the width of
  // size_t.
  json.key("colorPrimaries").value(uint32_t{image.colorPrimaries});
  json.key("transferCharacteristics").value(uint32_t{image.transferCharacteristics});
  json.key("matrixCoefficients").value(uint32_t{image.matrixCoefficients});
  json.key("iccSize").value(uint64_t{image.icc.size});
  json.key("exifSize").value(uint64_t{image.exif.size});
  const int orientation = exifOrientation(image.exif);
  // The key is written first and then exactly one value on either branch. The optional entries
  // below follow the same pattern; a branch that wrote no value would leave a key without one.
  json.key("exifOrientation");
  if (orientation)
    json.value(orientation);
  else
    json.null();
  json.key("xmpSize").value(uint64_t{image.xmp.size});
  json.key("alpha").value(decoder.alphaPresent != 0);
  json.key("alphaPremultiplied").value(image.alphaPremultiplied != 0);
  json.key("contentLightLevel");
  // Both values at zero count as no light level information. One nonzero value is enough for the
  // object, which then shows the other as 0.
  if (image.clli.maxCLL || image.clli.maxPALL) {
    json.beginObject();
    json.key("maxCLL").value(uint32_t{image.clli.maxCLL});
    json.key("maxPALL").value(uint32_t{image.clli.maxPALL});
    json.endObject();
  } else {
    json.null();
  }
  json.key("pixelAspectRatio");
  if (image.transformFlags & OXEL_TRANSFORM_PASP) {
    json.beginObject();
    json.key("hSpacing").value(image.pasp.hSpacing);
    json.key("vSpacing").value(image.pasp.vSpacing);
    json.endObject();
  } else {
    json.null();
  }
  json.key("cleanAperture");
  if (image.transformFlags & OXEL_TRANSFORM_CLAP) {
    const oxelCleanApertureBox& c = image.clap;
    json.beginObject();
    json.key("width").value(fraction(c.widthN, c.widthD));
    json.key("height").value(fraction(c.heightN, c.heightD));
    // The cast selects the signed overload, since an offset may be negative. A numerator with bits
    // 0xFFFFFFFF over 2 gives -0.5, where the unsigned reading would give 2147483647.5.
    json.key("horizontalOffset").value(fraction(static_cast<int32_t>(c.horizOffN), c.horizOffD));
    json.key("verticalOffset").value(fraction(static_cast<int32_t>(c.vertOffN), c.vertOffD));
    json.key("cropRect");
    // The fractions above are written as stored even when they make no valid crop; in that case
    // only cropRect is null.
    if (d.cropKnown) {
      json.beginObject();
      json.key("x").value(d.crop.x);
      json.key("y").value(d.crop.y);
      json.key("width").value(d.crop.width);
      json.key("height").value(d.crop.height);
      json.key("rounded").value(d.cropRounded);
      json.endObject();
    } else {
      json.null();
    }
    json.endObject();
  } else {
    json.null();
  }
  json.key("rotation");
  // The raw angle goes out here, while the text form multiplies it by 90: an angle of 1 is 1 in
  // JSON and 90 degrees in text.
  if (image.transformFlags & OXEL_TRANSFORM_IROT)
    json.value(uint32_t{image.irot.angle});
  else
    json.null();
  json.key("mirror");
  if (image.transformFlags & OXEL_TRANSFORM_IMIR)
    json.value(uint32_t{image.imir.axis});
  else
    json.null();
  json.key("grid");
  // Null covers both an image without a grid and a grid whose layout could not be read. Only the
  // text form separates the two, through primaryIsGrid.
  if (d.container.gridKnown) {
    json.beginObject();
    json.key("columns").value(d.container.gridColumns);
    json.key("rows").value(d.container.gridRows);
    json.key("outputWidth").value(d.container.gridOutputWidth);
    json.key("outputHeight").value(d.container.gridOutputHeight);
    json.endObject();
  } else {
    json.null();
  }
  json.key("gainMap");
  if (image.gainMap) {
    const oxelGainMap& g = *image.gainMap;
    json.beginObject();
    // A gain map may come with metadata but no image, and these four keys are then absent.
    if (g.image) {
      json.key("width").value(g.image->width);
      json.key("height").value(g.image->height);
      json.key("depth").value(g.image->depth);
      json.key("yuvFormat").value(oxelPixelFormatToString(g.image->yuvFormat));
    }
    writeFractions(&json, "gainMapMin", g.gainMapMin);
    writeFractions(&json, "gainMapMax", g.gainMapMax);
    writeFractions(&json, "gainMapGamma", g.gainMapGamma);
    writeFractions(&json, "baseOffset", g.baseOffset);
    writeFractions(&json, "alternateOffset", g.alternateOffset);
    json.key("baseHdrHeadroom").value(fraction(g.baseHdrHeadroom.n, g.baseHdrHeadroom.d));
    json.key("alternateHdrHeadroom").value(fraction(g.alternateHdrHeadroom.n, g.alternateHdrHeadroom.d));
    json.key("useBaseColorSpace").value(g.useBaseColorSpace != 0);
    json.key("altColorPrimaries").value(uint32_t{g.altColorPrimaries});
    json.key("altTransferCharacteristics").value(uint32_t{g.altTransferCharacteristics});
    json.key("altMatrixCoefficients").value(uint32_t{g.altMatrixCoefficients});
    json.key("altYuvRange").value(rangeName(g.altYUVRange));
    json.key("altDepth").value(g.altDepth);
    json.key("altPlaneCount").value(g.altPlaneCount);
    json.key("altIccSize").value(uint64_t{g.altICC.size});
    json.endObject();
  } else {
    json.null();
  }
  // The active state is folded into available, because it arises from describeFile asking for
  // layers and would say more about this command than about the file.
  json.key("progressiveState")
      .value(oxelProgressiveStateToString(decoder.progressiveState == OXEL_PROGRESSIVE_STATE_UNAVAILABLE
                                              ? OXEL_PROGRESSIVE_STATE_UNAVAILABLE
                                              : OXEL_PROGRESSIVE_STATE_AVAILABLE));
  json.key("layerCount").value(d.layerCount);
  json.key("sequence").value(decoder.imageSequenceTrackPresent != 0);
  json.key("imageCount").value(d.frameCount);
  json.key("timescale").value(decoder.timescale);
  json.key("duration").value(decoder.duration);
  json.key("durationInTimescales").value(decoder.durationInTimescales);
  json.key("repetitionCount").value(decoder.repetitionCount);
  json.key("colorOBUSize").value(uint64_t{decoder.ioStats.colorOBUSize});
  json.key("alphaOBUSize").value(uint64_t{decoder.ioStats.alphaOBUSize});
  // Written for still images too, whereas the text form lists frames only for a sequence.
  json.key("frames").beginArray();
  for (const FrameInfo& f : d.frames) {
    json.beginObject();
    json.key("pts").value(f.timing.pts);
    json.key("ptsInTimescales").value(f.timing.ptsInTimescales);
    json.key("duration").value(f.timing.duration);
    json.key("durationInTimescales").value(f.timing.durationInTimescales);
    json.key("keyframe").value(f.keyframe);
    json.endObject();
  }
  json.endArray();
  json.endObject();
}

// The two special counts are tested first, as they would otherwise print as plain numbers. JSON
// writes the count unconverted.
std::string repetitionText(int32_t count) {
  if (count == OXEL_REPETITION_COUNT_INFINITE) return "infinite";
  if (count == OXEL_REPETITION_COUNT_UNKNOWN) return "unknown";
  return std::to_string(count);
}

// Two spaces, a 15-wide label and one space make 18 columns, the same as the 17-wide labels and
// one space of the main lines, so the values line up.
void printChannels(const char* label, const double values[3]) {
  printf("  %-15s %g, %g, %g\n", label, values[0], values[1], values[2]);
}

void printGainMapText(const oxelGainMap& g) {
  if (g.image)
    printf("%-17s %ux%u, %u-bit %s\n", "Gain map:", g.image->width, g.image->height, g.image->depth,
           oxelPixelFormatToString(g.image->yuvFormat));
  else
    printf("%-17s present\n", "Gain map:");
  printf("  %-15s base %g, alternate %g\n", "headroom:", fraction(g.baseHdrHeadroom.n, g.baseHdrHeadroom.d),
         fraction(g.alternateHdrHeadroom.n, g.alternateHdrHeadroom.d));
  // One buffer is reused for all five sets, so each channelValues call must stay directly before
  // the printChannels call that shows its result.
  double v[3];
  channelValues(g.gainMapMin, v);
  printChannels("min:", v);
  channelValues(g.gainMapMax, v);
  printChannels("max:", v);
  channelValues(g.gainMapGamma, v);
  printChannels("gamma:", v);
  channelValues(g.baseOffset, v);
  printChannels("base offset:", v);
  channelValues(g.alternateOffset, v);
  printChannels("alt. offset:", v);
  printf("  %-15s CICP %u/%u/%u, %s range, depth %u, %u plane(s), ICC %zu bytes, maths in %s colour space\n",
         "alternate:", g.altColorPrimaries, g.altTransferCharacteristics, g.altMatrixCoefficients,
         rangeName(g.altYUVRange), g.altDepth, g.altPlaneCount, g.altICC.size,
         g.useBaseColorSpace ? "the base" : "the alternate");
}

void printText(const Description& d) {
  const oxelImage& image = *d.image;
  const oxelDecoder& decoder = *d.decoder;
  printf("%-17s %s (%llu bytes)\n", "File:", d.path.c_str(), static_cast<unsigned long long>(d.fileSize));
  if (d.containerKnown) {
    std::string brands;
    // Each brand brings its own leading space, which is why the format has none after
    // "compatible". Brands avif and mif1 give "compatible avif mif1".
    for (const std::string& b : d.container.compatibleBrands) brands += " " + b;
    printf("%-17s major %s, compatible%s\n", "Brands:", d.container.majorBrand.c_str(), brands.c_str());
  }
  printf("%-17s %ux%u\n", "Size:", image.width, image.height);
  printf("%-17s %u bits\n", "Depth:", image.depth);
  printf("%-17s %s, chroma sample position %s\n", "Format:", oxelPixelFormatToString(image.yuvFormat),
         samplePositionName(image.yuvChromaSamplePosition));
  printf("%-17s %s\n", "Range:", rangeName(image.yuvRange));
  printf("%-17s %u/%u/%u (primaries/transfer/matrix)\n", "CICP:", image.colorPrimaries,
         image.transferCharacteristics, image.matrixCoefficients);
  if (image.icc.size)
    printf("%-17s %zu bytes\n", "ICC profile:", image.icc.size);
  else
    printf("%-17s none\n", "ICC profile:");
  const int orientation = exifOrientation(image.exif);
  // Three outcomes: a payload with an orientation, a payload without one, and no payload.
  if (image.exif.size && orientation)
    printf("%-17s %zu bytes, orientation %d\n", "Exif:", image.exif.size, orientation);
  else if (image.exif.size)
    printf("%-17s %zu bytes\n", "Exif:", image.exif.size);
  else
    printf("%-17s none\n", "Exif:");
  if (image.xmp.size)
    printf("%-17s %zu bytes\n", "XMP:", image.xmp.size);
  else
    printf("%-17s none\n", "XMP:");
  if (decoder.alphaPresent)
    printf("%-17s yes (%spremultiplied)\n", "Alpha:", image.alphaPremultiplied ? "" : "not ");
  else
    printf("%-17s no\n", "Alpha:");
  if (image.clli.maxCLL || image.clli.maxPALL)
    printf("%-17s maxCLL %u, maxPALL %u cd/m2\n", "Light levels:", image.clli.maxCLL, image.clli.maxPALL);
  if (image.transformFlags & OXEL_TRANSFORM_PASP)
    printf("%-17s %u:%u\n", "Pixel aspect:", image.pasp.hSpacing, image.pasp.vSpacing);
  if (image.transformFlags & OXEL_TRANSFORM_CLAP) {
    if (d.cropKnown)
      printf("%-17s %ux%u at %u,%u%s\n", "Clean aperture:", d.crop.width, d.crop.height, d.crop.x, d.crop.y,
             d.cropRounded ? " (an edge falls between pixels; rounded)" : "");
    else
      printf("%-17s not a valid crop of the image\n", "Clean aperture:");
  }
  // The angle counts quarter turns, so 3 prints as 270 degrees.
  if (image.transformFlags & OXEL_TRANSFORM_IROT)
    printf("%-17s %u degrees anticlockwise\n", "Rotation:", 90u * image.irot.angle);
  if (image.transformFlags & OXEL_TRANSFORM_IMIR)
    printf("%-17s %s\n", "Mirror:",
           image.imir.axis == 0 ? "axis 0 (top and bottom exchanged)" : "axis 1 (left and right exchanged)");
  if (d.container.gridKnown)
    printf("%-17s %ux%u cells (columns x rows), %ux%u output\n", "Grid:", d.container.gridColumns,
           d.container.gridRows, d.container.gridOutputWidth, d.container.gridOutputHeight);
  else
    printf("%-17s %s\n", "Grid:", d.container.primaryIsGrid ? "yes (layout unreadable)" : "no");
  if (image.gainMap)
    printGainMapText(*image.gainMap);
  else
    printf("%-17s none\n", "Gain map:");
  if (decoder.progressiveState == OXEL_PROGRESSIVE_STATE_UNAVAILABLE)
    printf("%-17s no\n", "Layers:");
  else
    printf("%-17s %d (progressive)\n", "Layers:", d.layerCount);
  if (decoder.imageSequenceTrackPresent) {
    printf("%-17s %d, timescale %llu, duration %g s (%llu), repetition %s\n", "Frames:", d.frameCount,
           static_cast<unsigned long long>(decoder.timescale), decoder.duration,
           static_cast<unsigned long long>(decoder.durationInTimescales),
           repetitionText(decoder.repetitionCount).c_str());
  } else {
    printf("%-17s %d\n", "Frames:", d.frameCount);
  }
  printf("%-17s colour %zu, alpha %zu\n", "Coded bytes:", decoder.ioStats.colorOBUSize,
         decoder.ioStats.alphaOBUSize);
  if (decoder.imageSequenceTrackPresent) {
    // Runs over the frames gathered, which may be fewer than the count printed above.
    for (size_t i = 0; i < d.frames.size(); ++i) {
      const oxelImageTiming& t = d.frames[i].timing;
      printf("  frame %zu: pts %g s (%llu), duration %g s (%llu)%s\n", i, t.pts,
             static_cast<unsigned long long>(t.ptsInTimescales), t.duration,
             static_cast<unsigned long long>(t.durationInTimescales), d.frames[i].keyframe ? ", keyframe" : "");
    }
  }
}

// Describes one file with the decoder options given: text on stdout, or
// an object added to json. False after printing why not.
bool describeFile(const std::vector<ParsedOption>& options, const std::string& path, JsonWriter* json) {
  // Each file gets a fresh decoder, so nothing parsed from one input carries over to the next. It
  // must live until the printing below is done, since the description points into it.
  DecoderPtr decoder(oxelDecoderCreate());
  if (!decoder) {
    printError(kCommand, "out of memory");
    return false;
  }
  std::string error;
  // The error is not looked at here because runInfo has already applied the same options to a
  // decoder of its own and refused bad values. The limits must be set before the parse that they
  // govern.
  for (const ParsedOption& o : options) applyDecoderLimitOption(o, decoder.get(), &error);
  Description d;
  d.path = path;
  // Layers show as frames of their own only when asked for; that is how
  // their number is learnt.
  decoder->allowProgressive = 1;
  decoder->imageContentToDecode = OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA | OXEL_IMAGE_CONTENT_GAIN_MAP;
  if (!openAndParse(kCommand, d.path, decoder.get(), &d.fileSize)) return false;
  d.decoder = decoder.get();
  d.image = decoder->image;
  // A failed scan is not an error: the file is still described, just without its brands.
  d.containerKnown = scanContainer(d.path, &d.container);
  d.frameCount = decoder->imageCount;
  // With layers active, the decoder's images are the layers of one picture. An imageCount of 3
  // then becomes 3 layers and 1 frame; otherwise it is the number of frames and layerCount stays
  // 1.
  if (decoder->progressiveState == OXEL_PROGRESSIVE_STATE_ACTIVE) {
    d.layerCount = decoder->imageCount;
    d.frameCount = 1;
  }
  // A clean aperture that does not convert leaves cropKnown false and the file is still described,
  // so the reason in cropError is dropped.
  if (d.image->transformFlags & OXEL_TRANSFORM_CLAP) {
    std::string cropError;
    d.cropKnown =
        cleanApertureToRect(d.image->clap, d.image->width, d.image->height, &d.crop, &d.cropRounded, &cropError);
  }
  for (int32_t i = 0; i < d.frameCount; ++i) {
    FrameInfo f;
    // Keeps the frames read so far and leaves frameCount as the decoder gave it.
    if (oxelDecoderNthImageTiming(decoder.get(), i, &f.timing) != OXEL_RESULT_OK) break;
    f.keyframe = oxelDecoderIsKeyframe(decoder.get(), static_cast<uint32_t>(i)) != 0;
    d.frames.push_back(f);
  }
  if (json)
    printJson(d, *json);
  else
    printText(d);
  return true;
}

}  // namespace

int runInfo(int argc, char** argv) {
  std::vector<ParsedOption> options;
  std::vector<std::string> positionals;
  std::string error;
  if (!parseArguments(argc, argv, kOptions, &options, &positionals, &error)) {
    printError(kCommand, error + " (see oxel info --help)");
    return kExitUsage;
  }
  // This decoder never opens a file. It exists to try the limit options once, so that a bad value
  // is a usage error before any input is touched.
  DecoderPtr decoder(oxelDecoderCreate());
  if (!decoder) {
    printError(kCommand, "out of memory");
    return kExitFailure;
  }
  bool json = false;
  for (const ParsedOption& o : options) {
    // Options are taken in command line order. A bad limit placed before --help ends the loop with
    // an error, while one placed after it is never reached.
    if (o.name == "--help") {
      printHelp();
      return kExitOk;
    } else if (o.name == "--json") {
      json = true;
    } else if (applyDecoderLimitOption(o, decoder.get(), &error)) {
      if (!error.empty()) break;
    }
  }
  // The check for a missing input runs only when no option failed, so the earlier message is kept.
  if (error.empty() && positionals.empty()) error = "expected one input file or more (see oxel info --help)";
  if (!error.empty()) {
    printError(kCommand, error);
    return kExitUsage;
  }
  // Standard input is a single stream, and a second "-" would find it already consumed.
  if (std::count(positionals.begin(), positionals.end(), "-") > 1) {
    printError(kCommand, "standard input (-) can be read once only");
    return kExitUsage;
  }
  // Several files make a JSON array, a failed one an object with its error.
  const bool array = json && positionals.size() > 1;
  JsonWriter writer;
  if (array) writer.beginArray();
  int exitCode = kExitOk;
  for (size_t i = 0; i < positionals.size(); ++i) {
    if (!json && i > 0) printf("\n");
    std::string failure;
    // Only in array mode are messages caught in failure, because there they must also go into the
    // JSON.
    if (array) setMessageSink(&failure);
    const bool described = describeFile(options, positionals[i], json ? &writer : nullptr);
    // Reset on every pass, whatever the outcome: failure dies at the end of the loop body, and a
    // sink still pointing at it would dangle.
    setMessageSink(nullptr);
    if (described) continue;
    exitCode = kExitFailure;
    // Outside an array the message has already gone out directly. describeFile touches the writer
    // only when it succeeds, so a lone failed file adds nothing to the JSON.
    if (!array) continue;
    fputs(failure.c_str(), stderr);
    const std::string prefix = std::string("oxel ") + kCommand + ": error: ";
    // Strips the command prefix for the JSON copy; stderr has already had the full text. "oxel
    // info: error: no such file" followed by a newline becomes "no such file". A message with any
    // other start is kept whole.
    if (failure.compare(0, prefix.size(), prefix) == 0) failure.erase(0, prefix.size());
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
    // Takes the array place of the failed file, so the elements stay in the order of the
    // arguments.
    writer.beginObject();
    writer.key("file").value(positionals[i]);
    writer.key("error").value(failure);
    writer.endObject();
  }
  if (array) writer.endArray();
  // Printed in one piece after the last file, so that the array is closed before any of it reaches
  // stdout.
  if (json) fputs(writer.text().c_str(), stdout);
  return exitCode;
}

}  // namespace oxeltool
