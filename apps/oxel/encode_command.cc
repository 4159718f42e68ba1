// oxel encode: PNG, JPEG, Y4M (or AVIF) pictures to an AVIF still, grid,
// layered image or sequence, optionally with a gain map computed from an
// HDR rendition.

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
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
#include "y4m.h"

namespace oxeltool {

namespace {

constexpr char kCommand[] = "encode";
// Metadata files given on the command line are read whole; nothing real
// comes close to this.
constexpr size_t kMaxMetadataBytes = 64u << 20;

// Each row holds the long name, the short name or nullptr, and whether the option takes a value.
// parseSettings compares long names, so a new option needs a row here and a branch there; the
// three resize options have their branch in applyResizeOption. The batch path in runEncode uses
// the same table to rebuild the arguments for its files.
const std::vector<OptionSpec> kOptions = {
    {"--help", "-h", false},
    {"--output", "-o", true},
    {"--quality", "-q", true},
    {"--quality-alpha", nullptr, true},
    {"--speed", "-s", true},
    {"--jobs", "-j", true},
    {"--lossless", "-l", false},
    {"--yuv", nullptr, true},
    {"--depth", "-d", true},
    {"--range", "-r", true},
    {"--grid", nullptr, true},
    {"--tilerowslog2", nullptr, true},
    {"--tilecolslog2", nullptr, true},
    {"--autotiling", nullptr, false},
    {"--keyframe", nullptr, true},
    {"--repetition", nullptr, true},
    {"--layers", nullptr, true},
    {"--fps", nullptr, true},
    {"--timescale", nullptr, true},
    {"--duration", nullptr, true},
    {"--exif", nullptr, true},
    {"--xmp", nullptr, true},
    {"--icc", nullptr, true},
    {"--ignore-exif", nullptr, false},
    {"--ignore-xmp", nullptr, false},
    {"--ignore-icc", nullptr, false},
    {"--metadata", nullptr, true},
    {"--cicp", nullptr, true},
    {"--hdr", nullptr, true},
    {"--hdr-cicp", nullptr, true},
    {"--quality-gain-map", nullptr, true},
    {"--gain-map-yuv", nullptr, true},
    {"--codec-option", "-a", true},
    {"--quiet", nullptr, false},
    {"--format", nullptr, true},
    {"--psnr", nullptr, false},
    {"--output-dir", "-O", true},
    {"--sequence", nullptr, false},
    {"--verbose", "-v", false},
    {"--resize", nullptr, true},
    {"--max-size", nullptr, true},
    {"--thumbnail", nullptr, true},
};

// The defaults quoted in this text are literals that repeat values set elsewhere: quality 60 and
// speed 6 in EncodeSettings, speed 9 and quality 50 for thumbnails in parseSettings, CICP 1/13/6
// in PixelSettings and decidePictureSettings, 9/16/9 in EncodeSettings. A changed default has to
// be changed here by hand as well.
void printHelp() {
  printf(
      "Usage: oxel encode [OPTIONS] IN... -o OUT.avif\n"
      "       oxel encode [OPTIONS] IN... [-O DIR]    (a batch: one AVIF file per input)\n"
      "\n"
      "Inputs are PNG (8/16-bit, alpha, iCCP, eXIf, XMP), JPEG (Exif, XMP, ICC), PAM/PPM/PGM\n"
      "(P7/P6/P5, 8/16-bit, any MAXVAL) or Y4M (8/10/12-bit 4:2:0, 4:2:2, 4:4:4, 4:4:4 with\n"
      "alpha, monochrome; every frame); an AVIF input gives its first frame as decoded.\n"
      "The first bytes tell the format; --format png|jpeg|pam|ppm|pgm|y4m|avif forces it.\n"
      "One picture makes a still image; several inputs with --fps or --sequence, or a Y4M\n"
      "with several frames, make a sequence; several inputs without them are a batch,\n"
      "converted in parallel, each to its own file (same name, .avif) in -O DIR or beside\n"
      "it. \"-\" reads standard input.\n"
      "\n"
      "Quality and speed:\n"
      "  -q, --quality Q          colour quality 0..100, 100 lossless (default 60)\n"
      "      --quality-alpha Q    alpha quality 0..100 (default: as --quality)\n"
      "  -l, --lossless           quality 100 everywhere, full range; RGB inputs are coded\n"
      "                           4:4:4 with the identity matrix\n"
      "  -s, --speed S            0 (slowest, most efficient coding) .. 9 (fastest); 6 by\n"
      "                           default (\"default\" is the same); 0 takes about 30\n"
      "                           times as long as 6\n"
      "  -j, --jobs N|all         threads for the codec (default all cores)\n"
      "  -a, --codec-option K=V   libaom option, optionally prefixed \"color:\" or \"alpha:\"\n"
      "\n"
      "Pixels (RGB inputs are converted; Y4M and AVIF inputs keep their layout):\n"
      "      --yuv 444|422|420|400  chroma layout (default 420; 444 with --lossless;\n"
      "                           400 for gray inputs)\n"
      "  -d, --depth 8|10|12      bits per sample (default 8; 10 for 16-bit PNG)\n"
      "  -r, --range full|limited sample range (default full; as the Y4M header says)\n"
      "      --cicp P/T/M         colour primaries, transfer characteristics, matrix\n"
      "                           (default 1/13/6, 2/2/6 with an ICC profile)\n"
      "\n"
      "Size (of the picture as shown, after the Exif rotation; every frame alike):\n"
      "      --resize WxH         scale to W x H; Wx0 or 0xH keeps the aspect ratio\n"
      "      --max-size N         scale down so that the longer side is at most N\n"
      "      --thumbnail N        as --max-size N, at speed 9 and quality 50 unless given\n"
      "\n"
      "Layout:\n"
      "      --grid CxR           split the picture into C columns and R rows of cells\n"
      "                           (some browsers do not show grids)\n"
      "      --tilerowslog2 N     --tilecolslog2 N   AV1 tiles (log2, 0..6)\n"
      "      --autotiling         choose AV1 tiles from the picture size\n"
      "      --layers N           layered image: the picture coded N+1 times (N 1..3) with\n"
      "                           increasing quality, shown progressively\n"
      "\n"
      "Sequences:\n"
      "      --fps R              frame rate, \"30\", \"30000/1001\" or \"29.97\" (default 30, or\n"
      "                           the Y4M rate)\n"
      "      --timescale T        units per second of frame durations\n"
      "      --duration D         duration of each frame in timescale units\n"
      "      --keyframe N         largest distance between key frames\n"
      "      --repetition N|infinite  plays after the first (default infinite)\n"
      "\n"
      "Metadata:\n"
      "      --exif FILE  --xmp FILE  --icc FILE          attach (replaces the input's)\n"
      "      --ignore-exif  --ignore-xmp  --ignore-icc    leave the input's out\n"
      "      --metadata all|none|LIST  the input's metadata to keep, LIST a comma list of\n"
      "                           exif, icc, xmp (default all; --ignore-... take one away)\n"
      "      The Exif orientation becomes the file's rotation and mirror.\n"
      "\n"
      "Gain map:\n"
      "      --hdr FILE           HDR rendition of the same picture (PNG, JPEG, Y4M or AVIF);\n"
      "                           the main input is the base rendition\n"
      "      --hdr-cicp P/T/M     colour description of a PNG/JPEG/Y4M HDR input\n"
      "                           (default: its cICP chunk, else 9/16/9, BT.2020 PQ)\n"
      "      --quality-gain-map Q gain map quality 0..100 (default: as --quality)\n"
      "      --gain-map-yuv 444|400  one gain per channel, or one for all (default 444)\n"
      "\n"
      "  -o, --output FILE        the AVIF file to write; \"-\" for standard output (messages\n"
      "                           then go to standard error)\n"
      "  -O, --output-dir DIR     the folder for the outputs of a batch\n"
      "      --sequence           several inputs make one sequence (as --fps does)\n"
      "      --format F           read the inputs as png|jpeg|pam|ppm|pgm|y4m|avif\n"
      "      --psnr               decode the written file and report its PSNR against the\n"
      "                           source: RGB at the source's depth for PNG and JPEG, the\n"
      "                           planes for Y4M and AVIF (the first frame of a sequence)\n"
      "      --quiet              no summary line\n"
      "  -v, --verbose            print the settings used (speed, quality, chroma, depth,\n"
      "                           threads, tiling, grid) before encoding\n"
      "  -h, --help               this text\n");
}

// The command line after parsing. Several fields keep a "not given" value (-1, 0, NONE, an empty
// string or a has... flag) because their default depends on the first input, which has not been
// read yet when this is filled. runEncode treats it as fixed, except that it derives an output
// name and planGrid may fill in a grid.
struct EncodeSettings {
  std::vector<std::string> inputs;
  std::string inputFormat;  // --format; empty: by the first bytes
  std::string output;
  int quality = 60;
  int qualityAlpha = -1;  // -1: as quality
  // Stays -1 when not given and is passed to the encoder like that, unlike qualityAlpha, which
  // alphaQuality() resolves first.
  int qualityGainMap = -1;
  int speed = 6;
  int jobs = onlineProcessorCount();
  bool lossless = false;
  oxelPixelFormat yuv = OXEL_PIXEL_FORMAT_NONE;  // NONE: by the input
  uint32_t depth = 0;                            // 0: by the input
  bool hasRange = false;
  oxelRange range = OXEL_RANGE_FULL;
  bool hasCicp = false;
  // Read only where hasCicp is set; without --cicp the values come from the picture, its ICC
  // profile or the built-in default.
  uint16_t cicp[3] = {2, 2, 2};
  uint32_t gridColumns = 0;
  uint32_t gridRows = 0;
  int tileRowsLog2 = 0;
  int tileColsLog2 = 0;
  bool autoTiling = false;
  int keyframeInterval = 0;
  int repetitionCount = OXEL_REPETITION_COUNT_INFINITE;
  // Extra layers, not the total: 0 is a plain image, and 3 makes encodeStill add the picture four
  // times.
  uint32_t layers = 0;
  bool hasFps = false;
  uint32_t fpsNumerator = 30;
  uint32_t fpsDenominator = 1;
  uint64_t timescale = 0;  // 0: from the frame rate
  uint64_t duration = 0;
  std::string exifPath, xmpPath, iccPath;
  bool ignoreExif = false, ignoreXmp = false, ignoreIcc = false;
  MetadataSet metadata;
  std::string hdrPath;
  bool hasHdrCicp = false;
  // BT.2020 primaries, PQ and the BT.2020 matrix. This default is used as it stands for an HDR
  // picture that has no cICP of its own when --hdr-cicp is absent, so unlike cicp it must hold
  // usable values.
  uint16_t hdrCicp[3] = {9, 16, 9};
  oxelPixelFormat gainMapFormat = OXEL_PIXEL_FORMAT_YUV444;
  std::vector<std::pair<std::string, std::string>> codecOptions;
  bool quiet = false;
  bool psnr = false;
  std::string outputDir;
  bool sequence = false;
  // Tells an explicit -j from the default held in jobs. A batch passes 0 to runBatch when the
  // option was absent, and the number otherwise.
  bool jobsGiven = false;
  bool verbose = false;
  ResizeRequest resize;
  bool qualityGiven = false, speedGiven = false;  // --thumbnail picks its own otherwise

  // Several inputs that are not one sequence each make their own file.
  bool batch() const { return inputs.size() > 1 && !hasFps && !sequence; }

  // The qualities the encoder gets, --lossless and the alpha default applied.
  int colorQuality() const { return lossless ? 100 : quality; }
  // --lossless wins over an explicit --quality-alpha. Otherwise -1 falls back to quality, so -q 80
  // alone gives alpha 80, and a thumbnail's quality of 50 reaches alpha too.
  int alphaQuality() const { return lossless ? 100 : (qualityAlpha >= 0 ? qualityAlpha : quality); }
};

// Shared by --yuv and --gain-map-yuv: the flag says whether the subsampled layouts are allowed,
// and it also picks the wording of the error. On failure *out keeps its former value.
bool parseFormat(const std::string& option, const std::string& text, bool allow422and420, oxelPixelFormat* out,
                 std::string* error) {
  if (text == "444") {
    *out = OXEL_PIXEL_FORMAT_YUV444;
  } else if (text == "422" && allow422and420) {
    *out = OXEL_PIXEL_FORMAT_YUV422;
  } else if (text == "420" && allow422and420) {
    *out = OXEL_PIXEL_FORMAT_YUV420;
  } else if (text == "400") {
    *out = OXEL_PIXEL_FORMAT_YUV400;
  } else {
    *error = option + (allow422and420 ? " must be 444, 422, 420 or 400" : " must be 444 or 400");
    return false;
  }
  return true;
}

// Fills settings from the command line; false with a reason.
bool parseSettings(int argc, char** argv, EncodeSettings* s, bool* help, std::string* error) {
  std::vector<ParsedOption> parsed;
  // Whatever is not an option or an option's value is collected in s->inputs, in command-line
  // order, which later becomes the frame order of a sequence.
  if (!parseArguments(argc, argv, kOptions, &parsed, &s->inputs, error)) return false;
  for (const ParsedOption& o : parsed) {
    int64_t v = 0;
    bool ok = true;
    const std::string& n = o.name;
    // Returns before the checks below the loop, so --help works without any input or output.
    // Options before it have already been parsed, so a bad value there is still reported instead
    // of the help.
    if (n == "--help") {
      *help = true;
      return true;
    } else if (n == "--output") {
      s->output = o.value;
    } else if (n == "--quality") {
      ok = parseInt(n, o.value, 0, 100, &v, error);
      s->quality = static_cast<int>(v);
      s->qualityGiven = true;
    } else if (n == "--quality-alpha") {
      ok = parseInt(n, o.value, 0, 100, &v, error);
      s->qualityAlpha = static_cast<int>(v);
    } else if (n == "--quality-gain-map") {
      ok = parseInt(n, o.value, 0, 100, &v, error);
      s->qualityGainMap = static_cast<int>(v);
    } else if (n == "--speed") {
      // The library's own default leaves libaom at its slowest speed,
      // which takes tens of seconds on a photograph: "default" is the tool's.
      s->speedGiven = true;
      if (o.value == "default") {
        s->speed = 6;
      } else {
        ok = parseInt(n, o.value, 0, 9, &v, error);
        s->speed = static_cast<int>(v);
      }
    } else if (n == "--jobs") {
      s->jobsGiven = true;
      if (o.value == "all") {
        s->jobs = onlineProcessorCount();
      } else {
        ok = parseInt(n, o.value, 1, 256, &v, error);
        s->jobs = static_cast<int>(v);
      }
    } else if (n == "--lossless") {
      s->lossless = true;
    } else if (n == "--yuv") {
      ok = parseFormat(n, o.value, true, &s->yuv, error);
    } else if (n == "--gain-map-yuv") {
      ok = parseFormat(n, o.value, false, &s->gainMapFormat, error);
    } else if (n == "--depth") {
      ok = parseInt(n, o.value, 8, 12, &v, error);
      // The range check above lets 9 and 11 through, so the three valid depths are tested again.
      // Testing ok first keeps the message parseInt gave for a value such as 16 from being
      // replaced.
      if (ok && v != 8 && v != 10 && v != 12) {
        *error = "--depth must be 8, 10 or 12";
        ok = false;
      }
      s->depth = static_cast<uint32_t>(v);
    } else if (n == "--range") {
      s->hasRange = true;
      if (o.value == "full") {
        s->range = OXEL_RANGE_FULL;
      } else if (o.value == "limited") {
        s->range = OXEL_RANGE_LIMITED;
      } else {
        *error = "--range must be full or limited";
        ok = false;
      }
    } else if (n == "--cicp") {
      ok = parseCicp(n, o.value, s->cicp, error);
      s->hasCicp = true;
    } else if (n == "--hdr-cicp") {
      ok = parseCicp(n, o.value, s->hdrCicp, error);
      s->hasHdrCicp = true;
    } else if (n == "--grid") {
      ok = parseGrid(o.value, &s->gridColumns, &s->gridRows, error);
    } else if (n == "--tilerowslog2") {
      ok = parseInt(n, o.value, 0, 6, &v, error);
      s->tileRowsLog2 = static_cast<int>(v);
    } else if (n == "--tilecolslog2") {
      ok = parseInt(n, o.value, 0, 6, &v, error);
      s->tileColsLog2 = static_cast<int>(v);
    } else if (n == "--autotiling") {
      s->autoTiling = true;
    } else if (n == "--keyframe") {
      ok = parseInt(n, o.value, 0, INT32_MAX, &v, error);
      s->keyframeInterval = static_cast<int>(v);
    } else if (n == "--repetition") {
      if (o.value == "infinite") {
        s->repetitionCount = OXEL_REPETITION_COUNT_INFINITE;
      } else {
        ok = parseInt(n, o.value, 0, INT32_MAX, &v, error);
        s->repetitionCount = static_cast<int>(v);
      }
    } else if (n == "--layers") {
      ok = parseInt(n, o.value, 1, 3, &v, error);
      s->layers = static_cast<uint32_t>(v);
    } else if (n == "--fps") {
      ok = parseRate(n, o.value, &s->fpsNumerator, &s->fpsDenominator, error);
      s->hasFps = true;
    } else if (n == "--timescale") {
      // The result goes through a signed 64-bit v because the upper bound, UINT32_MAX, does not
      // fit a 32-bit int.
      ok = parseInt(n, o.value, 1, UINT32_MAX, &v, error);
      s->timescale = static_cast<uint64_t>(v);
    } else if (n == "--duration") {
      ok = parseInt(n, o.value, 1, UINT32_MAX, &v, error);
      s->duration = static_cast<uint64_t>(v);
    } else if (n == "--exif") {
      s->exifPath = o.value;
    } else if (n == "--xmp") {
      s->xmpPath = o.value;
    } else if (n == "--icc") {
      s->iccPath = o.value;
    } else if (n == "--ignore-exif") {
      s->ignoreExif = true;
    } else if (n == "--ignore-xmp") {
      s->ignoreXmp = true;
    } else if (n == "--ignore-icc") {
      s->ignoreIcc = true;
    } else if (n == "--metadata") {
      ok = parseMetadataSet(o.value, &s->metadata, error);
    } else if (n == "--hdr") {
      s->hdrPath = o.value;
    } else if (n == "--codec-option") {
      // Splits at the first equals sign, so the value may contain more of them: "a=b=c" gives key
      // "a" and value "b=c". An empty value is accepted, an empty key is not.
      const size_t equals = o.value.find('=');
      if (equals == std::string::npos || equals == 0) {
        *error = "--codec-option expects KEY=VALUE, got \"" + o.value + "\"";
        ok = false;
      } else {
        s->codecOptions.push_back({o.value.substr(0, equals), o.value.substr(equals + 1)});
      }
    } else if (n == "--quiet") {
      s->quiet = true;
    } else if (n == "--format") {
      static const char* const kFormats[] = {"png", "jpeg", "jpg", "pam", "ppm", "pgm", "y4m", "avif"};
      // "jpg" is accepted as a second spelling of jpeg, and detectKind has to know both. A name
      // added here without a case in detectKind would be read as PNM, the last choice there.
      if (std::find(std::begin(kFormats), std::end(kFormats), o.value) == std::end(kFormats)) {
        *error = "--format must be png, jpeg, pam, ppm, pgm, y4m or avif, got \"" + o.value + "\"";
        ok = false;
      }
      s->inputFormat = o.value;
    } else if (n == "--psnr") {
      s->psnr = true;
    } else if (n == "--output-dir") {
      s->outputDir = o.value;
    } else if (n == "--sequence") {
      s->sequence = true;
    } else if (n == "--verbose") {
      s->verbose = true;
    } else if (applyResizeOption(o, &s->resize, error)) {
      // applyResizeOption returns true when the option is one of its own, whether or not the value
      // was good, so success is read from the error text. That works because *error is still empty
      // at this point: the loop ends at the first failure.
      ok = error->empty();
    }
    // The first bad option ends the parse, so the checks after the loop see values that have all
    // been accepted one by one.
    if (!ok) return false;
  }
  // From here on the options are checked against each other, which has to wait until all are
  // known. The chain reports the first conflict only. It does not return by itself: the error text
  // it leaves makes the last line return false.
  if (s->inputs.empty()) {
    *error = "no input files";
  } else if (s->batch() && !s->output.empty()) {
    *error = "-o names one file but the " + std::to_string(s->inputs.size()) +
             " inputs are a batch: -O DIR writes one file per input (--sequence or --fps makes them one sequence)";
  } else if (s->output.empty() && s->outputDir.empty() && !s->batch()) {
    *error = "no output file (-o OUT.avif)";
  } else if (s->lossless && s->hasRange && s->range == OXEL_RANGE_LIMITED) {
    *error = "--lossless codes full range; --range limited contradicts it";
  } else if (s->lossless && s->yuv != OXEL_PIXEL_FORMAT_NONE && s->yuv != OXEL_PIXEL_FORMAT_YUV444 &&
             s->yuv != OXEL_PIXEL_FORMAT_YUV400) {
    *error = "--lossless needs 4:4:4 (or 4:0:0 for gray pictures)";
  }
  // --metadata says what is kept, --ignore-... take away from it.
  s->ignoreExif = s->ignoreExif || !s->metadata.exif;
  s->ignoreXmp = s->ignoreXmp || !s->metadata.xmp;
  s->ignoreIcc = s->ignoreIcc || !s->metadata.icc;
  // Done after the loop so that the order of options does not matter: "--thumbnail 200 -q 80" and
  // "-q 80 --thumbnail 200" both keep quality 80. With --lossless the 50 has no effect, since
  // colorQuality() and alphaQuality() then return 100.
  if (s->resize.thumbnail()) {
    // A thumbnail is wanted fast, and small.
    if (!s->speedGiven) s->speed = 9;
    if (!s->qualityGiven) s->quality = 50;
  }
  // A 1x1 grid is a plain image.
  if (s->gridColumns * s->gridRows == 1) s->gridColumns = s->gridRows = 0;
  // The error text doubles as the result, so the caller must pass in an empty string.
  return error->empty();
}

// --- Inputs -----------------------------------------------------------------

enum class InputKind { kPng, kJpeg, kY4M, kAvif, kPnm };

// Finds the reader for an input, either from the forced name or from its first 16 bytes. The file
// is opened and closed again here; the reader that is chosen opens it anew. *kind is set only when
// this returns true.
bool detectKind(const std::string& path, InputKind* kind, std::string* error, const std::string& forced = "") {
  // Standard input can be read once only, so standardInput is asked for its bytes first; a failure
  // there is reported with its own reason and not as a file that cannot be opened.
  if (isStandardStream(path) && !standardInput(error)) return false;
  FILE* file = openInputFile(path);
  if (!file) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // Even a forced format comes after the open above, so a missing file gives the same "cannot
  // open" message with and without --format.
  if (!forced.empty()) {
    fclose(file);
    *kind = forced == "png"                    ? InputKind::kPng
            : forced == "jpeg" || forced == "jpg" ? InputKind::kJpeg
            : forced == "y4m"                  ? InputKind::kY4M
            : forced == "avif"                 ? InputKind::kAvif
                                               : InputKind::kPnm;
    return true;
  }
  // A file may be shorter than the buffer, so each test below first checks how many bytes were
  // really read. A two-byte file fails them all and ends in the "not a PNG..." error.
  uint8_t head[16] = {0};
  const size_t got = fread(head, 1, sizeof head, file);
  fclose(file);
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The tests are content only, so a wrong file extension does no harm. For AVIF just the "ftyp"
  // box type at offset 4 is looked at, not the brand: another file of the same container family
  // also passes and is left to the decoder to accept or refuse.
  if (got >= 8 && memcmp(head, kPngSignature, 8) == 0) {
    *kind = InputKind::kPng;
  } else if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    *kind = InputKind::kJpeg;
  } else if (got >= 10 && memcmp(head, "YUV4MPEG2 ", 10) == 0) {
    *kind = InputKind::kY4M;
  } else if (got >= 8 && memcmp(head + 4, "ftyp", 4) == 0) {
    *kind = InputKind::kAvif;
  } else if (got >= 3 && head[0] == 'P' && head[1] >= '5' && head[1] <= '7' && isspace(head[2])) {
    *kind = InputKind::kPnm;
  } else {
    *error = path + ": not a PNG, JPEG, PAM/PPM/PGM, Y4M or AVIF file";
    return false;
  }
  return true;
}

// One frame from an input: an RGB picture still to be converted, or planes
// that are coded as they are.
struct SourceFrame {
  // Says which of the two members counts: picture when true, image when false. The other may be
  // empty or left from an earlier frame, so test this before touching either.
  bool isPicture = false;
  InputPicture picture;
  // Not used up by the conversion: prepareFrame reads the raster and leaves it in place, which
  // lets runEncode convert the first picture a second time and compare it for --psnr.
  ImagePtr image;
  std::string origin;
  // For planes this reads through image, which prepareFrame moves out. Sizes must therefore be
  // asked for before the frame is prepared.
  uint32_t width() const { return isPicture ? picture.raster.width : image->width; }
  uint32_t height() const { return isPicture ? picture.raster.height : image->height; }
};

// Decodes the first frame into frame->image with the file's own layout, depth and colour
// description; nothing is converted to RGB. The caller sets isPicture to false.
bool readAvifFrame(const std::string& path, SourceFrame* frame, std::string* error) {
  DecoderPtr decoder(oxelDecoderCreate());
  frame->image.reset(oxelImageCreateEmpty());
  if (!decoder || !frame->image) {
    *error = "out of memory";
    return false;
  }
  // Standard input is already held in memory, so it is decoded from those bytes; a named file is
  // read by the library. A null pointer here means "use the path".
  const std::vector<uint8_t>* bytes = isStandardStream(path) ? standardInput(error) : nullptr;
  const oxelResult result =
      bytes ? oxelDecoderReadMemory(decoder.get(), frame->image.get(), bytes->data(), bytes->size())
            : oxelDecoderReadFile(decoder.get(), frame->image.get(), path.c_str());
  if (result != OXEL_RESULT_OK) {
    *error = path + ": not a readable AVIF file: " + describeResult(result, decoder->diag.error);
    return false;
  }
  return true;
}

// Frames of every input in command-line order; Y4M inputs are read one
// frame at a time.
class InputQueue {
 public:
  explicit InputQueue(const std::vector<std::string>& paths, const std::string& forcedFormat = "")
      : paths_(paths), forcedFormat_(forcedFormat) {}

  // The next frame; false at the end (*error empty) or for a bad input.
  bool next(SourceFrame* frame, std::string* error) {
    // Callers tell the end of the inputs from a failure by whether the text is empty, so anything
    // left from an earlier call has to go first.
    error->clear();
    // Opening a Y4M input does not yield a frame by itself: the switch breaks out, and the next
    // turn of the loop reads from the open stream. Still pictures and AVIF return straight from
    // the switch.
    for (;;) {
      if (y4m_) {
        ImagePtr image = y4m_->readFrame(error);
        if (image) {
          frame->isPicture = false;
          frame->image = std::move(image);
          // The counter is advanced in this expression, so frames are numbered from 0 within each
          // stream and messages can say which one failed.
          frame->origin = y4mPath_ + " frame " + std::to_string(y4mFrame_++);
          return true;
        }
        // No image and no error text means the stream has ended. It is closed and the loop goes on
        // to the next path, so a Y4M without frames is skipped and does not end the queue.
        if (!error->empty()) return false;
        y4m_.reset();
      }
      if (next_ >= paths_.size()) return false;
      const std::string& path = paths_[next_++];
      InputKind kind;
      if (!detectKind(path, &kind, error, forcedFormat_)) return false;
      frame->origin = path;
      switch (kind) {
        case InputKind::kPng:
        case InputKind::kJpeg:
        case InputKind::kPnm:
          frame->isPicture = true;
          frame->image.reset();
          // Starts from a fresh picture, since the same SourceFrame is reused through a sequence:
          // ICC, Exif, CICP or alpha of the previous file must not show up in this one.
          frame->picture = InputPicture();
          if (!(kind == InputKind::kPng    ? readPng(path, &frame->picture, error)
                : kind == InputKind::kJpeg ? readJpeg(path, &frame->picture, error)
                                           : readPnm(path, &frame->picture, error)))
            return false;
          // Every input's, the HDR rendition's included.
          for (const std::string& warning : frame->picture.warnings) printWarning(kCommand, warning);
          return true;
        case InputKind::kAvif:
          frame->isPicture = false;
          return readAvifFrame(path, frame, error);
        case InputKind::kY4M:
          y4m_.reset(new Y4MReader());
          if (!y4m_->open(path, error)) return false;
          // next_ has already been advanced, so 1 means the stream was the first input. A Y4M
          // later in the list does not set the rate, and then runEncode stays with its default
          // unless options say otherwise.
          if (firstRateNumerator_ == 0 && next_ == 1) {
            firstRateNumerator_ = y4m_->rateNumerator();
            firstRateDenominator_ = y4m_->rateDenominator();
          }
          y4mPath_ = path;
          y4mFrame_ = 0;
          break;
      }
    }
  }

  // Another frame follows (a Y4M stream that is not at its end, or another
  // input).
  bool hasMore() { return (y4m_ && !y4m_->atEnd()) || next_ < paths_.size(); }

  // Frames in all inputs, for the progress display.
  uint64_t estimatedTotal() const {
    uint64_t total = 0;
    for (const std::string& path : paths_) {
      InputKind kind;
      std::string ignored;
      Y4MReader reader;
      // Opens every path again with a reader of its own, so the queue's position is not disturbed.
      // An input that cannot be read counts as one frame; its error is reported when next() gets
      // there.
      if (detectKind(path, &kind, &ignored, forcedFormat_) && kind == InputKind::kY4M && reader.open(path, &ignored))
        total += reader.estimatedFrameCount();
      else
        ++total;
    }
    return total;
  }

  // The frame rate of a Y4M stream that came first, or 0.
  uint32_t firstRateNumerator() const { return firstRateNumerator_; }
  uint32_t firstRateDenominator() const { return firstRateDenominator_; }

 private:
  std::vector<std::string> paths_;
  std::string forcedFormat_;
  // Index of the next path to open, already past the one being read. With an open Y4M stream,
  // hasMore() therefore has to ask the stream as well as compare this.
  size_t next_ = 0;
  // Null unless a Y4M input is being read; it keeps the stream open between calls of next().
  std::unique_ptr<Y4MReader> y4m_;
  std::string y4mPath_;
  uint64_t y4mFrame_ = 0;
  // 0 means that no rate is known, which is why next() tests it and runEncode uses it as a
  // condition.
  uint32_t firstRateNumerator_ = 0;
  uint32_t firstRateDenominator_ = 1;
};

// Whether a PNG has alpha, from its header chunks alone: an alpha channel
// in its colour type, or a tRNS chunk before the pixels.
bool pngHeaderHasAlpha(const std::string& path) {
  // Walks the PNG chunks: 4 bytes of big-endian length, 4 of type, the data, 4 of CRC. Anything
  // unexpected ends the walk with what is known so far, and a file that cannot be opened counts as
  // having no alpha, since the real reader reports such problems.
  FILE* file = openInputFile(path);
  if (!file) return false;
  bool alpha = false;
  uint8_t head[8];
  if (fread(head, 1, 8, file) == 8) {
    // The bound keeps a file with endless small chunks from holding up the start; the chunks that
    // matter come before the pixels.
    for (int chunk = 0; chunk < 1000; ++chunk) {
      uint8_t header[8];
      if (fread(header, 1, 8, file) != 8) break;
      const uint32_t length = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
      if (memcmp(header + 4, "IHDR", 4) == 0) {
        uint8_t ihdr[13];
        if (length != 13 || fread(ihdr, 1, 13, file) != 13) break;
        // Byte 9 of IHDR is the colour type, and its bit of value 4 means an alpha channel: types
        // 4 (gray with alpha) and 6 (RGBA) have it, types 0, 2 and 3 do not.
        if (ihdr[9] & 4) alpha = true;
        // The 13 data bytes have been read, so just the CRC is left to skip. Other chunks skip
        // their data and CRC together at the end of the loop.
        if (fseeko(file, 4, SEEK_CUR) != 0) break;
        continue;
      }
      if (memcmp(header + 4, "tRNS", 4) == 0) alpha = true;
      // tRNS has to come before the first IDAT, so the search can stop there without touching
      // pixel data. Widening length to off_t before adding 4 keeps the sum from wrapping at 32
      // bits.
      if (alpha || memcmp(header + 4, "IDAT", 4) == 0 || fseeko(file, off_t{length} + 4, SEEK_CUR) != 0) break;
    }
  }
  fclose(file);
  return alpha;
}

// Whether any input of a sequence has alpha, from headers only: then every
// frame gets an alpha plane. An input that cannot be read counts as none
// here; reading its frames says what is wrong with it.
bool anyInputHasAlpha(const std::vector<std::string>& paths, const std::string& forcedFormat) {
  for (const std::string& path : paths) {
    InputKind kind;
    std::string ignored;
    // A failed detection is passed over with its message dropped, because the queue opens the same
    // path later and reports it then.
    if (!detectKind(path, &kind, &ignored, forcedFormat)) continue;
    switch (kind) {
      case InputKind::kPng:
        if (pngHeaderHasAlpha(path)) return true;
        break;
      case InputKind::kJpeg:
        break;
      case InputKind::kPnm: {
        // A netpbm header is a few lines; reading the picture is as cheap.
        InputPicture picture;
        if (readPnm(path, &picture, &ignored) && picture.raster.hasAlpha()) return true;
        break;
      }
      case InputKind::kY4M: {
        Y4MReader reader;
        if (reader.open(path, &ignored) && reader.hasAlpha()) return true;
        break;
      }
      case InputKind::kAvif: {
        DecoderPtr decoder(oxelDecoderCreate());
        if (decoder && oxelDecoderSetIOFile(decoder.get(), path.c_str()) == OXEL_RESULT_OK &&
            oxelDecoderParse(decoder.get()) == OXEL_RESULT_OK && decoder->alphaPresent)
          return true;
        break;
      }
    }
  }
  return false;
}

// --- Pixels -----------------------------------------------------------------

// How RGB pictures become planes; fixed by the first frame.
struct PixelSettings {
  oxelPixelFormat format = OXEL_PIXEL_FORMAT_YUV444;
  uint32_t depth = 8;
  oxelRange range = OXEL_RANGE_FULL;
  uint16_t cicp[3] = {1, 13, 6};
  bool alpha = false;
  // Resizing: frames of sourceWidth x sourceHeight are scaled to
  // scaledWidth x scaledHeight (as coded); 0 when not resizing.
  uint32_t sourceWidth = 0, sourceHeight = 0;
  // As coded, so before any quarter turn for display. scaledWidth also works as a switch:
  // prepareFrame scales when it is not 0. It must be 0 while the first frame is prepared, since
  // resizeFirstFrame does that one's scaling after the metadata is attached.
  uint32_t scaledWidth = 0, scaledHeight = 0;
};

// Options come first, then what the picture says, then the defaults. For example, a 16-bit colour
// PNG without cICP or ICC and without options gives 4:2:0, 10 bits, full range and 1/13/6; the
// same file with --lossless gives 4:4:4 and 1/13/0.
PixelSettings decidePictureSettings(const EncodeSettings& s, const InputPicture& picture, bool hasIcc) {
  PixelSettings p;
  // An explicit --yuv also overrides the gray test, so a gray picture can be coded with chroma
  // planes. Without it gray comes before --lossless: 4:0:0 loses nothing there.
  if (s.yuv != OXEL_PIXEL_FORMAT_NONE)
    p.format = s.yuv;
  else
    p.format = picture.gray ? OXEL_PIXEL_FORMAT_YUV400
               : s.lossless ? OXEL_PIXEL_FORMAT_YUV444
                            : OXEL_PIXEL_FORMAT_YUV420;
  // 10 bits: 12 needs AV1's Professional profile, which few decoders show.
  p.depth = s.depth ? s.depth : (picture.raster.depth > 8 ? 10 : 8);
  // Full range unless asked for (--lossless refuses limited range).
  p.range = s.range;
  // All three values are taken from the option, the matrix included, even with --lossless;
  // runEncode warns when that keeps the result from being lossless.
  if (s.hasCicp) {
    memcpy(p.cicp, s.cicp, sizeof p.cicp);
  } else {
    if (picture.hasCicp) {
      // The primaries and transfer describe the picture and are carried over. The matrix is left
      // out since it describes the planes made here, and it is chosen below.
      p.cicp[0] = picture.cicp[0];
      p.cicp[1] = picture.cicp[1];
    } else if (hasIcc) {
      // The profile describes the colours; CICP would only contradict it.
      p.cicp[0] = 2;
      p.cicp[1] = 2;
    }
    // 0 is the identity matrix, which stores the RGB channels as planes without arithmetic and so
    // needs 4:4:4. Every other case, lossless gray included, gets 6.
    p.cicp[2] = s.lossless && p.format == OXEL_PIXEL_FORMAT_YUV444 ? 0 : 6;
  }
  p.alpha = picture.raster.hasAlpha();
  return p;
}

// Converts an RGB raster to planes as the settings say. The depth, range and matrix must be on the
// image before the conversion, because it reads them from there. The picture is not changed and
// can be converted again with other settings.
ImagePtr imageFromPicture(InputPicture* picture, const PixelSettings& p, std::string* error) {
  Raster& raster = picture->raster;
  ImagePtr image(oxelImageCreate(raster.width, raster.height, p.depth, p.format));
  if (!image) {
    *error = "out of memory";
    return nullptr;
  }
  image->yuvRange = p.range;
  image->colorPrimaries = p.cicp[0];
  image->transferCharacteristics = p.cicp[1];
  image->matrixCoefficients = p.cicp[2];
  // A description that points at the raster's own memory, so nothing is copied and nothing needs
  // freeing; the raster has to stay alive until the conversion returns. Its depth is the source's,
  // while the image has the target depth, so the depth changes in the same step.
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, image.get());
  rgb.depth = raster.depth;
  rgb.format = raster.hasAlpha() ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  rgb.pixels = raster.pixels.data();
  rgb.rowBytes = static_cast<uint32_t>(raster.rowBytes());
  oxelResult result = OXEL_RESULT_OK;
  // The settings decide, not the picture. When the sequence has no alpha, the picture's is left
  // out; when it has, a picture without any gets a plane, so that all frames have the same set of
  // planes.
  if (!p.alpha) {
    rgb.ignoreAlpha = 1;
  } else if (!raster.hasAlpha()) {
    // A frame without alpha in a sequence with alpha: opaque.
    result = oxelImageAllocatePlanes(image.get(), OXEL_PLANES_ALL);
  }
  if (result == OXEL_RESULT_OK) result = oxelImageRGBToYUV(image.get(), &rgb);
  if (result != OXEL_RESULT_OK) {
    *error = "cannot convert to YUV: " + describeResult(result, nullptr);
    return nullptr;
  }
  return image;
}

// The same planes at another depth: limited range by shifting (as video
// does), full range by scaling to the new maximum.
ImagePtr convertDepth(const oxelImage& src, uint32_t depth, std::string* error) {
  ImagePtr dst(oxelImageCreateEmpty());
  // Plane flags of 0 copy the description without the samples. The depth is set before the planes
  // are allocated, because the size of a row depends on it.
  oxelResult result = dst ? oxelImageCopy(dst.get(), &src, 0) : OXEL_RESULT_OUT_OF_MEMORY;
  if (result == OXEL_RESULT_OK) {
    dst->depth = depth;
    result = oxelImageAllocatePlanes(dst.get(), src.alphaPlane ? OXEL_PLANES_ALL : OXEL_PLANES_YUV);
  }
  if (result != OXEL_RESULT_OK) {
    *error = "cannot change the depth: " + describeResult(result, nullptr);
    return nullptr;
  }
  const uint32_t srcMax = (1u << src.depth) - 1;
  // The products below stay within 32 bits: with 12 bits on both sides the largest is 4095 * 4095
  // = 16769025.
  const uint32_t dstMax = (1u << depth) - 1;
  // Samples above 8 bits take two bytes in native order. They are copied with memcpy since a byte
  // pointer need not be aligned for 16-bit access.
  auto sample = [](const uint8_t* row, uint32_t x, bool wide) -> uint32_t {
    if (!wide) return row[x];
    uint16_t v;
    memcpy(&v, row + 2 * x, 2);
    return v;
  };
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    const uint8_t* in = oxelImagePlane(&src, c);
    uint8_t* out = oxelImagePlane(dst.get(), c);
    // Monochrome images lack the two chroma planes and many images lack alpha; those channels are
    // passed over.
    if (!in || !out) continue;
    // Alpha is always full range.
    const bool shift = src.yuvRange == OXEL_RANGE_LIMITED && c != OXEL_CHANNEL_A;
    const uint32_t width = oxelImagePlaneWidth(&src, c);
    const uint32_t height = oxelImagePlaneHeight(&src, c);
    const uint32_t inRowBytes = oxelImagePlaneRowBytes(&src, c);
    const uint32_t outRowBytes = oxelImagePlaneRowBytes(dst.get(), c);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* inRow = in + size_t{y} * inRowBytes;
      uint8_t* outRow = out + size_t{y} * outRowBytes;
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t v = sample(inRow, x, src.depth > 8);
        uint32_t w;
        if (shift) {
          // 8 to 10 bits: 235 becomes 235 << 2 = 940. Back again: (940 + 2) >> 2 = 235, where the
          // added half step rounds to nearest. That branch runs only for a smaller target depth,
          // so its shift counts cannot go negative.
          w = depth >= src.depth ? v << (depth - src.depth)
                                 : (v + (1u << (src.depth - depth - 1))) >> (src.depth - depth);
        } else {
          // Adding half the divisor rounds to nearest. 8 to 10 bits: 255 becomes (255 * 1023 +
          // 127) / 255 = 1023, so the full scale maps exactly, where a shift would give 1020.
          w = (v * dstMax + srcMax / 2) / srcMax;
        }
        // Rounding up before the shift can pass the maximum: 1023 from 10 to 8 bits gives (1023 +
        // 2) >> 2 = 256, which would become 0 when stored in a byte.
        if (w > dstMax) w = dstMax;
        if (depth > 8) {
          const uint16_t v16 = static_cast<uint16_t>(w);
          memcpy(outRow + 2 * x, &v16, 2);
        } else {
          outRow[x] = static_cast<uint8_t>(w);
        }
      }
    }
  }
  return dst;
}

// An alpha plane of the image's depth, every sample opaque.
bool addOpaqueAlpha(oxelImage* image, std::string* error) {
  const oxelResult result = oxelImageAllocatePlanes(image, OXEL_PLANES_A);
  if (result != OXEL_RESULT_OK) {
    *error = "cannot add an alpha plane: " + describeResult(result, nullptr);
    return false;
  }
  // The largest value of the image's depth, such as 1023 at 10 bits. Filling wider samples with
  // 0xFF bytes would give 65535, outside the range of the depth, so memset serves 8 bits only.
  const uint16_t opaque = static_cast<uint16_t>((1u << image->depth) - 1);
  for (uint32_t y = 0; y < image->height; ++y) {
    uint8_t* row = image->alphaPlane + size_t{y} * image->alphaRowBytes;
    if (image->depth == 8) {
      memset(row, 0xFF, image->width);
    } else {
      for (uint32_t x = 0; x < image->width; ++x) memcpy(row + 2 * size_t{x}, &opaque, 2);
    }
  }
  return true;
}

// Turns a source frame into planes ready for the encoder.
ImagePtr prepareFrame(SourceFrame* frame, const EncodeSettings& s, const PixelSettings& p, std::string* error) {
  // An RGB picture takes its layout, depth, range and alpha from the pixel settings in one
  // conversion. The plane path below changes step by step just what the options name.
  if (frame->isPicture) {
    ImagePtr image = imageFromPicture(&frame->picture, p, error);
    if (image && p.scaledWidth && !scaleImage(image.get(), p.scaledWidth, p.scaledHeight, error)) image.reset();
    if (!image) *error = frame->origin + ": " + *error;
    return image;
  }
  // Takes the planes out of the frame, so a Y4M or AVIF frame can be prepared once only, and
  // frame->image is null afterwards.
  ImagePtr image = std::move(frame->image);
  if (s.yuv != OXEL_PIXEL_FORMAT_NONE && s.yuv != image->yuvFormat) {
    *error = frame->origin + ": is " + oxelPixelFormatToString(image->yuvFormat) +
             "; the chroma layout of Y4M and AVIF inputs is kept (--yuv applies to RGB inputs)";
    return nullptr;
  }
  // Comes before --range is applied: convertDepth shifts or scales by the range the samples really
  // have, and a new label set first would make it choose the wrong arithmetic.
  if (s.depth && s.depth != image->depth) {
    image = convertDepth(*image, s.depth, error);
    if (!image) {
      *error = frame->origin + ": " + *error;
      return nullptr;
    }
  }
  if (s.lossless) {
    image->yuvRange = OXEL_RANGE_FULL;
  } else if (s.hasRange) {
    image->yuvRange = s.range;  // a label: the samples are taken as they are
  }
  // Labels only, like the range: the samples stay as they are and are read differently by whoever
  // decodes them.
  if (s.hasCicp) {
    image->colorPrimaries = s.cicp[0];
    image->transferCharacteristics = s.cicp[1];
    image->matrixCoefficients = s.cicp[2];
  }
  if (p.scaledWidth && !scaleImage(image.get(), p.scaledWidth, p.scaledHeight, error)) {
    *error = frame->origin + ": " + *error;
    return nullptr;
  }
  // Last, so that the plane is made at the final size and depth: nothing opaque has to be scaled,
  // and its samples hold the maximum of the depth that is coded.
  if (p.alpha && !image->alphaPlane && !addOpaqueAlpha(image.get(), error)) {
    *error = frame->origin + ": " + *error;
    return nullptr;
  }
  return image;
}

bool readMetadataFile(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  if (!readWholeFile(path, kMaxMetadataBytes, data, error)) return false;
  // An empty file is refused, because an empty payload is what --ignore-... uses to leave the
  // metadata out: the option would silently drop what it was asked to attach.
  if (data->empty()) {
    *error = path + " is empty";
    return false;
  }
  return true;
}

// One kind of metadata as the options say: a file's bytes replace the
// input's, --ignore-... drops them, otherwise a picture input's own are kept.
// False with a reason; *set tells whether the image's payload is replaced.
bool chooseMetadata(const std::string& path, bool ignore, const SourceFrame& source,
                    const std::vector<uint8_t>& fromInput, std::vector<uint8_t>* out, bool* set,
                    std::string* error) {
  *set = true;
  // The file is read even when the matching --ignore-... option is given: ignoring concerns the
  // input's own metadata, so both together mean "replace".
  if (!path.empty()) return readMetadataFile(path, out, error);
  if (!ignore && source.isPicture) {
    *out = fromInput;
  } else if (!ignore) {
    *set = false;
  }
  // Three outcomes remain without a file. Ignored: *out stays empty and *set true, so the payload
  // is overwritten with nothing. A picture input: its own bytes are set. Planes: *set is false,
  // and the image keeps what the decoder put there.
  return true;
}

// Sets the ICC profile, Exif and XMP of the first frame as the options say.
bool attachMetadata(const EncodeSettings& s, const SourceFrame& source, oxelImage* image, std::string* error) {
  // Everything is chosen and checked before the image is touched, so a bad file leaves its
  // metadata as it was. The source picture's fields are passed even for plane inputs;
  // chooseMetadata reads them only for a picture.
  std::vector<uint8_t> icc, exif, xmp;
  bool setIcc, setExif, setXmp;
  if (!chooseMetadata(s.iccPath, s.ignoreIcc, source, source.picture.icc, &icc, &setIcc, error) ||
      !chooseMetadata(s.exifPath, s.ignoreExif, source, source.picture.exif, &exif, &setExif, error)) {
    return false;
  }
  std::string reason;
  // Files named on the command line are checked, while bytes that came with the input are passed
  // on without this test.
  if (!s.iccPath.empty() && !looksLikeIccProfile(icc, &reason)) {
    *error = s.iccPath + " is not an ICC profile (" + reason + ")";
    return false;
  }
  size_t offset;
  // Just the result of the search counts here; the offset itself is not used.
  if (!s.exifPath.empty() && oxelGetExifTiffHeaderOffset(exif.data(), exif.size(), &offset) != OXEL_RESULT_OK) {
    *error = s.exifPath + " is not an Exif payload (no TIFF header)";
    return false;
  }
  if (!chooseMetadata(s.xmpPath, s.ignoreXmp, source, source.picture.xmp, &xmp, &setXmp, error)) return false;
  oxelResult result = OXEL_RESULT_OK;
  if (setIcc) result = oxelImageSetProfileICC(image, icc.data(), icc.size());
  if (result == OXEL_RESULT_OK && setExif) {
    result = oxelImageSetMetadataExif(image, exif.data(), exif.size());
  }
  if (result == OXEL_RESULT_OK && setXmp) result = oxelImageSetMetadataXMP(image, xmp.data(), xmp.size());
  if (result != OXEL_RESULT_OK) {
    *error = "cannot attach metadata: " + describeResult(result, nullptr);
    return false;
  }
  return true;
}

// Scales the first frame as --resize, --max-size or --thumbnail say, the
// size taken as shown (after a quarter turn of irot, which the Exif
// orientation may have set), and records the sizes for the later frames.
bool resizeFirstFrame(const EncodeSettings& s, oxelImage* image, PixelSettings* pixels, std::string* error) {
  // The requested size is meant as the viewer sees it, the image is stored as coded. Example:
  // 4000x3000 with a quarter turn is shown as 3000x4000; --max-size 1000 gives 750x1000 as shown,
  // and swapping back gives 1000x750 to scale to.
  const bool turned = turnedByQuarter(*image);
  const uint32_t shownWidth = turned ? image->height : image->width;
  const uint32_t shownHeight = turned ? image->width : image->height;
  uint32_t width, height;
  if (!resizeTarget(s.resize, shownWidth, shownHeight, &width, &height, error)) return false;
  if (turned) std::swap(width, height);
  // Recorded before scaling: encodeSequence compares the later frames with the source size, and
  // prepareFrame scales them to the other pair. Later frames thus get the first frame's size
  // without working out the target again.
  pixels->sourceWidth = image->width;
  pixels->sourceHeight = image->height;
  pixels->scaledWidth = width;
  pixels->scaledHeight = height;
  if (image->transformFlags & OXEL_TRANSFORM_CLAP) {
    // The aperture was measured on the unscaled picture.
    printWarning(kCommand, "the clean aperture of the input is dropped by resizing");
    image->transformFlags &= ~static_cast<oxelTransformFlags>(OXEL_TRANSFORM_CLAP);
  }
  return scaleImage(image, width, height, error);
}

// The first frame as it is coded: converted, with its metadata, scaled.
ImagePtr makeFirstImage(SourceFrame* first, const EncodeSettings& s, PixelSettings* pixels, std::string* error) {
  // The order matters. Attaching Exif can set the rotation, and resizeFirstFrame needs it to know
  // which side is the width as shown. pixels->scaledWidth has to be 0 on entry, or prepareFrame
  // would already scale and the recorded source size would be wrong.
  ImagePtr image = prepareFrame(first, s, *pixels, error);
  if (!image || !attachMetadata(s, *first, image.get(), error) ||
      (s.resize.active() && !resizeFirstFrame(s, image.get(), pixels, error))) {
    return nullptr;
  }
  return image;
}

// --- Gain map -----------------------------------------------------------------

// The HDR rendition as planes in its own colour description.
ImagePtr loadAlternate(const EncodeSettings& s, uint32_t width, uint32_t height, std::string* error) {
  // A queue of one path gives the HDR file the same detection and readers as the main inputs.
  // --format is not passed on, so this file is told by its first bytes. Of a file with several
  // frames the first is taken.
  InputQueue queue({s.hdrPath});
  SourceFrame frame;
  if (!queue.next(&frame, error)) {
    if (error->empty()) *error = s.hdrPath + " holds no picture";
    return nullptr;
  }
  ImagePtr image;
  if (frame.isPicture) {
    PixelSettings p;
    p.format = OXEL_PIXEL_FORMAT_YUV444;
    // More depth than for a base picture, whose defaults are 10 and 8 bits. These planes are only
    // an input to the gain computation and are not coded themselves.
    p.depth = frame.picture.raster.depth > 8 ? 12 : 10;
    p.range = OXEL_RANGE_FULL;
    if (!s.hasHdrCicp && frame.picture.hasCicp) {
      p.cicp[0] = frame.picture.cicp[0];
      p.cicp[1] = frame.picture.cicp[1];
      // As for the base, the picture's primaries and transfer are kept and the matrix is the
      // tool's choice, here the BT.2020 one. --hdr-cicp replaces all three.
      p.cicp[2] = 9;
    } else {
      memcpy(p.cicp, s.hdrCicp, sizeof p.cicp);
    }
    if (!frame.picture.icc.empty())
      printWarning(kCommand, s.hdrPath + ": its ICC profile is ignored; the HDR rendition is taken as CICP " +
                                 std::to_string(p.cicp[0]) + "/" + std::to_string(p.cicp[1]) + "/" +
                                 std::to_string(p.cicp[2]));
    image = imageFromPicture(&frame.picture, p, error);
  } else {
    image = std::move(frame.image);
    // Without the option, planes keep the description they were read with; the 9/16/9 default is
    // not applied to them.
    if (s.hasHdrCicp) {
      image->colorPrimaries = s.hdrCicp[0];
      image->transferCharacteristics = s.hdrCicp[1];
      image->matrixCoefficients = s.hdrCicp[2];
    }
  }
  // The gains are computed pixel by pixel between two pictures of one size, so a difference is
  // refused and not scaled away. The null test lets a failed conversion pass through with its own
  // error.
  if (image && (image->width != width || image->height != height)) {
    *error = s.hdrPath + " is " + std::to_string(image->width) + "x" + std::to_string(image->height) +
             " but the base picture is " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  return image;
}

// Computes the gain map from base to the --hdr rendition and hands it to
// base.
bool attachGainMap(const EncodeSettings& s, oxelImage* base, std::string* error) {
  ImagePtr alternate = loadAlternate(s, base->width, base->height, error);
  if (!alternate) return false;
  GainMapPtr gainMap(oxelGainMapCreate());
  if (!gainMap) {
    *error = "out of memory";
    return false;
  }
  // The gain map is made at the full size of the base, which makeCells relies on when it cuts the
  // same rectangle out of both. The image belongs to the gain map from here on and is freed with
  // it on an early return.
  gainMap->image = oxelImageCreate(base->width, base->height, 8, s.gainMapFormat);
  if (!gainMap->image) {
    *error = "out of memory";
    return false;
  }
  // Gains are not colours: no primaries or transfer; three channels are
  // kept apart with the identity matrix.
  gainMap->image->colorPrimaries = 2;
  gainMap->image->transferCharacteristics = 2;
  gainMap->image->matrixCoefficients = s.gainMapFormat == OXEL_PIXEL_FORMAT_YUV444 ? 0 : 2;
  gainMap->image->yuvRange = OXEL_RANGE_FULL;
  oxelDiagnostics diag;
  oxelDiagnosticsClearError(&diag);
  // Computes with base and alternate as they were described above, so both must have their final
  // colour description by now. Whatever changes base's pixels later would leave the map out of
  // step with them.
  const oxelResult result = oxelImageComputeGainMap(base, alternate.get(), gainMap.get(), &diag);
  if (result != OXEL_RESULT_OK) {
    *error = "cannot compute the gain map: " + describeResult(result, diag.error);
    return false;
  }
  gainMap->altYUVRange = alternate->yuvRange;
  // An AVIF input can bring a gain map of its own. It is destroyed first, since overwriting the
  // pointer would leak it; release() then hands the new one to base, which owns it from then on.
  if (base->gainMap) oxelGainMapDestroy(base->gainMap);
  base->gainMap = gainMap.release();
  return true;
}

// --- Grids --------------------------------------------------------------------

// Cell views of one picture: equal cells, the last column and row taking
// what is left; subsampled directions keep even cell sizes so that every
// view starts on a chroma sample.
bool makeCells(const oxelImage& full, uint32_t columns, uint32_t rows, std::vector<ImagePtr>* cells,
               std::string* error) {
  oxelPixelFormatInfo info;
  oxelGetPixelFormatInfo(full.yuvFormat, &info);
  // Rounded up, so the last column is the smaller one. 1001 wide in 4 columns gives 251, 251, 251
  // and 248; with subsampled chroma 251 is raised to 252 and the last column gets 245.
  uint32_t cellWidth = (full.width + columns - 1) / columns;
  uint32_t cellHeight = (full.height + rows - 1) / rows;
  if (!info.monochrome && info.chromaShiftX) cellWidth += cellWidth & 1;
  if (!info.monochrome && info.chromaShiftY) cellHeight += cellHeight & 1;
  // The cells before the last must leave at least one pixel over. 9 wide in 4 columns gives cells
  // of 3, and three of them already take 9, so nothing is left for the fourth. The product is
  // 64-bit so that large cells cannot wrap it.
  if (uint64_t{cellWidth} * (columns - 1) >= full.width || uint64_t{cellHeight} * (rows - 1) >= full.height) {
    *error = "a " + std::to_string(columns) + "x" + std::to_string(rows) + " grid does not fit " +
             std::to_string(full.width) + "x" + std::to_string(full.height);
    return false;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      const oxelCropRect rect = {c * cellWidth, r * cellHeight,
                                 c + 1 == columns ? full.width - c * cellWidth : cellWidth,
                                 r + 1 == rows ? full.height - r * cellHeight : cellHeight};
      ImagePtr cell(oxelImageCreateEmpty());
      // The cells borrow the samples of the full picture, so it must outlive them and keep its
      // planes while they are in use.
      oxelResult result = cell ? oxelImageSetViewRect(cell.get(), &full, &rect) : OXEL_RESULT_OUT_OF_MEMORY;
      // A view carries the description only; the metadata travels with
      // every cell.
      if (result == OXEL_RESULT_OK) result = oxelImageSetProfileICC(cell.get(), full.icc.data, full.icc.size);
      if (result == OXEL_RESULT_OK) result = oxelRWDataSet(&cell->exif, full.exif.data, full.exif.size);
      if (result == OXEL_RESULT_OK) result = oxelImageSetMetadataXMP(cell.get(), full.xmp.data, full.xmp.size);
      if (result == OXEL_RESULT_OK && full.gainMap) {
        const oxelGainMap& source = *full.gainMap;
        cell->gainMap = oxelGainMapCreate();
        if (!cell->gainMap) {
          result = OXEL_RESULT_OUT_OF_MEMORY;
        } else {
          // Same metadata; the picture is the matching view of the gain map
          // (made at the base's size).
          *cell->gainMap = source;
          // The assignment above copied the pointers along with the plain fields. Both are cleared
          // at once, so that an early failure, or freeing the cells, does not free memory that
          // belongs to the full picture's gain map.
          cell->gainMap->image = nullptr;
          cell->gainMap->altICC = {nullptr, 0};
          result = oxelRWDataSet(&cell->gainMap->altICC, source.altICC.data, source.altICC.size);
          if (result == OXEL_RESULT_OK) {
            cell->gainMap->image = oxelImageCreateEmpty();
            result = cell->gainMap->image ? oxelImageSetViewRect(cell->gainMap->image, source.image, &rect)
                                          : OXEL_RESULT_OUT_OF_MEMORY;
          }
        }
      }
      if (result != OXEL_RESULT_OK) {
        *error = "cannot make grid cells: " + describeResult(result, nullptr);
        return false;
      }
      // Row by row, left to right: the order in which addStill passes them to the grid call.
      cells->push_back(std::move(cell));
    }
  }
  return true;
}

// Pictures libaom 3.6.0 codes in one piece: level 6's bounds. It miscodes
// larger ones, and the library refuses them.
constexpr uint32_t kOnePieceWidth = 16384;
constexpr uint32_t kOnePieceHeight = 8704;
// The area is usually the tighter bound: 16384 x 8704 meets both side limits but is four times too
// large, while 8192 x 4352 has exactly this many pixels and still fits.
constexpr uint64_t kOnePiecePixels = 35651584;

bool libaomRefusesLargePictures() {
  // The library's version list is text, so the answer comes from a search in it. No "aom" entry
  // means that this codec is absent and its limit does not apply.
  char versions[256];
  oxelCodecVersions(versions);
  const char* aom = strstr(versions, "aom ");
  if (!aom) return false;
  const char* version = strstr(aom, ":v3.6.0");
  // ":v3.6.0" is seven characters, so index 7 is the one after it. It must end the entry;
  // otherwise a longer version string that starts the same way would match too.
  return version && (version[7] == '\0' || version[7] == ',');
}

// 64-bit parameters keep the product from wrapping for large sizes, which could make an enormous
// picture seem to fit.
bool fitsOnePiece(uint64_t width, uint64_t height) {
  return width <= kOnePieceWidth && height <= kOnePieceHeight && width * height <= kOnePiecePixels;
}

// Cells of a grid that splits width x height as makeCells does (equal
// cells, the last column and row taking the rest), or false when the grid
// breaks the library's rules: cells of 64 pixels at least, and even sizes
// where chroma is subsampled.
bool gridCells(uint32_t width, uint32_t height, uint32_t columns, uint32_t rows, oxelPixelFormat format,
               uint32_t* cellWidth, uint32_t* cellHeight) {
  oxelPixelFormatInfo info;
  oxelGetPixelFormatInfo(format, &info);
  const bool evenX = !info.monochrome && info.chromaShiftX;
  const bool evenY = !info.monochrome && info.chromaShiftY;
  // A subsampled picture of odd size is refused whatever the counts are. This is what makes
  // planGrid try 4:4:4 for such pictures.
  if ((evenX && (width & 1)) || (evenY && (height & 1))) return false;
  // Must round the same way as makeCells, or the sizes announced and checked here would differ
  // from the cells that are cut.
  uint32_t w = (width + columns - 1) / columns;
  uint32_t h = (height + rows - 1) / rows;
  if (evenX) w += w & 1;
  if (evenY) h += h & 1;
  // Also guards the 32-bit arithmetic further down: once w * (columns - 1) is known to be less
  // than width, neither that product nor the subtraction can wrap.
  if (uint64_t{w} * (columns - 1) >= width || uint64_t{h} * (rows - 1) >= height) return false;
  // The regular cells are tested here and the last ones below. 190 wide in 3 columns gives cells
  // of 64 but leaves only 62 for the last, so it is refused although w passes.
  if (w < 64 || h < 64) return false;
  // The last cell is no larger than the others, and no smaller than 64 either.
  if (width - w * (columns - 1) < 64 && columns > 1) return false;
  if (height - h * (rows - 1) < 64 && rows > 1) return false;
  *cellWidth = w;
  *cellHeight = h;
  return true;
}

// The grid for a picture too large to code in one piece: cells of the
// picture's own shape (k x k) when such cells divide it exactly, else the
// fewest equal cells that divide it, else the fewest cells with a smaller
// last column and row. False when no grid fits.
bool chooseGrid(uint32_t width, uint32_t height, oxelPixelFormat format, uint32_t* columns, uint32_t* rows) {
  uint32_t w, h;
  for (uint32_t k = 2; k <= 16; ++k) {
    // Dividing evenly is not enough by itself: with subsampled chroma an odd quotient is raised by
    // one, and w * k then no longer equals the width. 12000x9000 takes k = 2, since cells of
    // 6000x4500 are 27 million pixels and fit.
    if (width % k == 0 && height % k == 0 && gridCells(width, height, k, k, format, &w, &h) && w * k == width &&
        h * k == height && fitsOnePiece(w, h)) {
      *columns = *rows = k;
      return true;
    }
  }
  // Two passes over all counts up to 256 each way: first grids whose cells are all equal, then any
  // that the rules allow. 10000x4001 in 4:4:4 has no common divisor to use, but the first pass
  // finds 2 columns and 1 row with cells of 5000x4001.
  for (int exact = 1; exact >= 0; --exact) {
    uint64_t best = 0;
    for (uint32_t c = 1; c <= 256; ++c) {
      for (uint32_t r = 1; r <= 256; ++r) {
        const uint64_t count = uint64_t{c} * r;
        // A single cell is no grid. A count must be smaller than the best so far to replace it, so
        // of two grids with equally many cells the one with fewer columns stays, as columns are
        // tried in rising order. The test also spares the costlier checks.
        if (count < 2 || (best && count >= best)) continue;
        if (!gridCells(width, height, c, r, format, &w, &h) || !fitsOnePiece(w, h)) continue;
        if (exact && (uint64_t{w} * c != width || uint64_t{h} * r != height)) continue;
        best = count;
        *columns = c;
        *rows = r;
      }
    }
    if (best) return true;
  }
  return false;
}

// The largest --max-size that scales width x height into one piece, the
// way round to a picture that browsers without grid support show; 0 when
// even one pixel does not fit (never, with libaom's bounds).
uint32_t largestOnePieceMaxSize(uint32_t width, uint32_t height) {
  // Asks resizeTarget with the same kind of request --max-size makes, so the number suggested to
  // the user goes through the same rounding when it is tried.
  ResizeRequest request;
  request.kind = ResizeRequest::kMaxSize;
  std::string unused;
  // Fitting shrinks as the longer side grows, so the largest fitting side
  // is found by halving the range.
  uint32_t low = 0, high = std::max(width, height);
  // Throughout the search every size up to low is known to fit (or low is 0) and every size above
  // high is known not to; the loop ends when they meet.
  while (low < high) {
    // The middle is rounded up. With low 4 and high 5 it is 5, so either low rises or high falls;
    // rounded down it would be 4, low would stay 4 and the loop would not end.
    request.longest = high - (high - low) / 2;
    uint32_t w, h;
    if (resizeTarget(request, width, height, &w, &h, &unused) && fitsOnePiece(w, h)) {
      low = request.longest;
    } else {
      high = request.longest - 1;
    }
  }
  return low;
}

// --- Encoding -------------------------------------------------------------------

bool setCodecOptions(oxelEncoder* encoder, const EncodeSettings& s, std::string* error) {
  // Called before each image is added, in encodeStill for every layer and in encodeSequence for
  // every frame. Options are set in command-line order.
  for (const auto& option : s.codecOptions) {
    const oxelResult result =
        oxelEncoderSetCodecSpecificOption(encoder, option.first.c_str(), option.second.c_str());
    if (result != OXEL_RESULT_OK) {
      *error = "codec option " + option.first + ": " + describeResult(result, encoder->diag.error);
      return false;
    }
  }
  return true;
}

// Builds the message from the encoder's diagnostic text, which belongs to its latest failure, so
// call this right after the failing call. "what" names the step in the user's terms.
std::string encodeFailure(const std::string& what, oxelResult result, const oxelEncoder& encoder) {
  // The library names its own call; the tool's user knows the option.
  std::string detail = encoder.diag.error;
  static const char kGridCall[] = "(oxelEncoderAddImageGrid)";
  const size_t call = detail.find(kGridCall);
  // sizeof counts the terminating zero, hence the minus one: otherwise one more character than the
  // call's name would be replaced.
  if (call != std::string::npos) detail.replace(call, sizeof kGridCall - 1, "(--grid CxR, for still images)");
  return what + ": " + describeResult(result, detail.c_str());
}

// One add-image call for a still picture, a grid or a layer.
oxelResult addStill(oxelEncoder* encoder, const oxelImage* image, const std::vector<ImagePtr>& cells,
                    const EncodeSettings& s, oxelAddImageFlags flags) {
  // Empty cells mean a plain picture. The duration of 1 has no role to play for a still.
  if (cells.empty()) return oxelEncoderAddImage(encoder, image, 1, flags);
  std::vector<const oxelImage*> pointers;
  // Borrowed pointers in the order makeCells produced; their number has to be gridColumns *
  // gridRows.
  for (const ImagePtr& cell : cells) pointers.push_back(cell.get());
  return oxelEncoderAddImageGrid(encoder, s.gridColumns, s.gridRows, pointers.data(), flags);
}

bool encodeStill(oxelEncoder* encoder, const oxelImage* image, const EncodeSettings& s, std::string* error) {
  std::vector<ImagePtr> cells;
  // The cells are views into image, so they are made once and reused for all layers. A grid that
  // cannot be cut fails here, before anything is encoded.
  if (s.gridColumns && !makeCells(*image, s.gridColumns, s.gridRows, &cells, error)) return false;
  Progress progress(cells.empty() ? "Encoding layer" : "Encoding grid layer", s.layers + 1);
  progress.update(0);
  const int finalQuality = s.colorQuality();
  const int finalAlpha = s.alphaQuality();
  // Runs once when no layers were asked for. With 3 extra layers and quality 60 the four passes
  // use 15, 30, 45 and 60; the last factor is always the whole, so the requested quality is met
  // exactly.
  for (uint32_t layer = 0; layer <= s.layers; ++layer) {
    // Layers refine the same picture: each one is coded better than the
    // one before, the last at the requested quality.
    encoder->quality = finalQuality * static_cast<int>(layer + 1) / static_cast<int>(s.layers + 1);
    encoder->qualityAlpha = finalAlpha * static_cast<int>(layer + 1) / static_cast<int>(s.layers + 1);
    if (!setCodecOptions(encoder, s, error)) return false;
    // The single-image flag says that nothing more follows, which is true only without layers;
    // with layers the encoder has to expect the next call.
    const oxelAddImageFlags flags = s.layers ? OXEL_ADD_IMAGE_FLAG_NONE : OXEL_ADD_IMAGE_FLAG_SINGLE;
    const oxelResult result = addStill(encoder, image, cells, s, flags);
    if (result != OXEL_RESULT_OK) {
      *error = encodeFailure(s.layers ? "encoding layer " + std::to_string(layer) + " failed" : "encoding failed",
                             result, *encoder);
      return false;
    }
    progress.update(layer + 1);
  }
  return true;
}

// Adds the first image, then reads, checks, prepares and adds one frame at a time, so memory does
// not grow with the number of source frames held here. Takes ownership of first. All frames get
// the same duration.
bool encodeSequence(oxelEncoder* encoder, ImagePtr first, InputQueue* queue, const EncodeSettings& s,
                    const PixelSettings& pixels, uint64_t duration, uint32_t* frameCount, std::string* error) {
  // Estimating opens every input again, so it is done only when a progress display is shown.
  Progress progress("Encoding frame", Progress::shows() ? queue->estimatedTotal() : 0);
  const uint32_t width = first->width;
  const uint32_t height = first->height;
  ImagePtr image = std::move(first);
  SourceFrame frame;
  // The first frame was read by the caller, and this gives an error about it a name. next() sets
  // the origin for the frames after it.
  frame.origin = s.inputs[0];
  for (uint32_t index = 0;; ++index) {
    if (!setCodecOptions(encoder, s, error)) return false;
    const oxelResult result = oxelEncoderAddImage(encoder, image.get(), duration, OXEL_ADD_IMAGE_FLAG_NONE);
    if (result != OXEL_RESULT_OK) {
      progress.finish();
      *error = encodeFailure("encoding " + frame.origin + " failed", result, *encoder);
      return false;
    }
    *frameCount = index + 1;
    progress.update(index + 1);
    // False stands for both the end and a failure; the empty error text marks the normal end. This
    // is the one way out of the loop that can report success.
    if (!queue->next(&frame, error)) {
      progress.finish();
      return error->empty();
    }
    // With resizing, the first image already has its scaled size, so new frames are compared with
    // the recorded source size. If 4000x3000 is scaled to 1000x750, later frames still have to be
    // 4000x3000.
    const uint32_t sourceWidth = pixels.sourceWidth ? pixels.sourceWidth : width;
    const uint32_t sourceHeight = pixels.sourceHeight ? pixels.sourceHeight : height;
    if (frame.width() != sourceWidth || frame.height() != sourceHeight) {
      progress.finish();
      *error = frame.origin + " is " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
               " but the first frame is " + std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight);
      return false;
    }
    // The inputs' headers decided alpha up front; a frame whose alpha they
    // did not show is refused rather than coded without it.
    const bool frameAlpha = frame.isPicture ? frame.picture.raster.hasAlpha() : frame.image->alphaPlane != nullptr;
    if (frameAlpha && !pixels.alpha) {
      progress.finish();
      *error = frame.origin + " has alpha but the frames before it have none, and its header did not say so: "
               "give it an alpha channel in its header, or remove the alpha";
      return false;
    }
    // Must come after the size and alpha checks: it moves the planes out of the frame, and both
    // checks read them. The assignment frees the image that was just added.
    image = prepareFrame(&frame, s, pixels, error);
    if (!image) {
      progress.finish();
      return false;
    }
  }
}

// Sample i of a row: a byte, or a native 16-bit word when wide.
uint32_t sampleAt(const uint8_t* row, size_t i, bool wide) {
  if (!wide) return row[i];
  uint16_t v;
  memcpy(&v, row + 2 * i, 2);
  return v;
}

// Squared error of one plane of two images of the same layout and depth;
// false when the plane is missing from either.
bool planeSquaredError(const oxelImage* a, const oxelImage* b, int channel, double* sum, uint64_t* samples) {
  const uint8_t* pa = oxelImagePlane(a, channel);
  const uint8_t* pb = oxelImagePlane(b, channel);
  if (!pa || !pb) return false;
  // Sizes come from a alone, and so does the sample width below. The caller must have checked that
  // both images agree, as reportPsnr does, or rows of b would be read past their end.
  const uint32_t width = oxelImagePlaneWidth(a, channel);
  const uint32_t height = oxelImagePlaneHeight(a, channel);
  const uint32_t rowBytesA = oxelImagePlaneRowBytes(a, channel);
  const uint32_t rowBytesB = oxelImagePlaneRowBytes(b, channel);
  const bool wide = a->depth > 8;
  double total = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* ra = pa + size_t{y} * rowBytesA;
    const uint8_t* rb = pb + size_t{y} * rowBytesB;
    for (uint32_t x = 0; x < width; ++x) {
      // One side is made a double before subtracting; both are unsigned, and 3 - 5 would otherwise
      // wrap to a huge number.
      const double d = double(sampleAt(ra, x, wide)) - sampleAt(rb, x, wide);
      total += d * d;
    }
  }
  *sum = total;
  *samples = uint64_t{width} * height;
  return true;
}

// PSNR in dB is 10 * log10(peak² / mean squared error). At 8 bits a squared error of 100 over 100
// samples is a mean of 1, so 10 * log10(65025) = 48.13.
std::string psnrText(double squaredError, uint64_t samples, uint32_t depth) {
  if (samples == 0) return "-";
  // Identical pictures have no finite figure; returning here also keeps the division below from
  // having a zero divisor.
  if (squaredError == 0) return "inf";
  const double peak = static_cast<double>((1u << depth) - 1);
  char text[32];
  snprintf(text, sizeof(text), "%.2f", 10.0 * log10(peak * peak * static_cast<double>(samples) / squaredError));
  return text;
}

// Decodes the written file and compares its first frame with what was
// coded, plane by plane: the figure encoders report as their PSNR.
bool reportPsnr(const OwnedData& output, const oxelImage* coded, std::string* error) {
  DecoderPtr decoder(oxelDecoderCreate());
  ImagePtr decoded(oxelImageCreateEmpty());
  if (!decoder || !decoded) {
    *error = "out of memory";
    return false;
  }
  const oxelResult result = oxelDecoderReadMemory(decoder.get(), decoded.get(), (*output).data, (*output).size);
  if (result != OXEL_RESULT_OK) {
    *error = "decoding the written file failed: " + describeResult(result, decoder->diag.error);
    return false;
  }
  // planeSquaredError walks both images by the size and depth of one, so any difference has to be
  // refused before it is called.
  if (decoded->width != coded->width || decoded->height != coded->height || decoded->depth != coded->depth ||
      decoded->yuvFormat != coded->yuvFormat) {
    *error = "the written file decodes to another picture layout";
    return false;
  }
  // Indexed by the channel number, so the names must stay in the order Y, U, V, A and the first
  // channel must be 0.
  static const char* const kNames[] = {"Y", "U", "V", "alpha"};
  std::string text = "PSNR";
  double allError = 0;
  uint64_t allSamples = 0;
  for (int channel = OXEL_CHANNEL_Y; channel <= OXEL_CHANNEL_A; ++channel) {
    double squaredError;
    uint64_t samples;
    // A plane missing on either side is left out of the line: a 4:0:0 picture reports Y, plus
    // alpha if it has one.
    if (!planeSquaredError(coded, decoded.get(), channel, &squaredError, &samples)) continue;
    text += std::string(channel == OXEL_CHANNEL_Y ? " " : ", ") + kNames[channel] + " " +
            psnrText(squaredError, samples, coded->depth);
    if (channel != OXEL_CHANNEL_A) {
      // The combined figure pools squared errors and sample counts instead of averaging decibels,
      // so planes weigh by size: in 4:2:0 the two chroma planes together count half as much as Y.
      // Alpha stays out.
      allError += squaredError;
      allSamples += samples;
    }
  }
  printf("%s dB (colour planes together %s dB)\n", text.c_str(),
         psnrText(allError, allSamples, coded->depth).c_str());
  return true;
}

const char* chromaName(oxelPixelFormat format) {
  switch (format) {
    case OXEL_PIXEL_FORMAT_YUV444:
      return "4:4:4";
    case OXEL_PIXEL_FORMAT_YUV422:
      return "4:2:2";
    case OXEL_PIXEL_FORMAT_YUV420:
      return "4:2:0";
    case OXEL_PIXEL_FORMAT_YUV400:
      return "4:0:0";
    default:
      return "none";
  }
}

// -v: the settings the encoder gets, after every default is applied.
void printSettings(const EncodeSettings& s, const oxelImage& image, bool sequence) {
  // Tile options are logarithms: columns 2 and rows 1 print as "4x2", columns first as in the grid
  // text.
  std::string tiling = s.autoTiling ? "automatic"
                                    : std::to_string(1 << s.tileColsLog2) + "x" + std::to_string(1 << s.tileRowsLog2);
  std::string grid = s.gridColumns ? std::to_string(s.gridColumns) + "x" + std::to_string(s.gridRows) : "none";
  // To standard error, so that the line cannot end up inside an AVIF file that is being written to
  // standard output.
  fprintf(stderr,
          "oxel %s: settings: speed %d, quality %d (alpha %d), %s, %u-bit, %s range, matrix %u, threads %d, "
          "tiles %s, grid %s, layers %u%s\n",
          kCommand, s.speed, s.colorQuality(), s.alphaQuality(), chromaName(image.yuvFormat), image.depth,
          image.yuvRange == OXEL_RANGE_FULL ? "full" : "limited", image.matrixCoefficients, s.jobs, tiling.c_str(),
          grid.c_str(), s.layers, sequence ? ", sequence" : "");
}

// Splits a still too large for libaom into a grid, and gives a grid of a
// picture of odd size 4:4:4 where the chroma layout was left to the tool
// (subsampled grids need even sizes). Planned on the first frame as it will
// be coded, after any scaling. Either way the tool says that a grid is
// written, since some browsers show none. False with a reason.
bool planGrid(EncodeSettings* s, const SourceFrame& first, const oxelImage& image, PixelSettings* pixels,
              std::string* error) {
  const uint32_t width = image.width;
  const uint32_t height = image.height;
  // True when the layout is not the tool's to change: planes keep theirs, --yuv named one, and
  // --lossless settles it. Only when false may pixels->format change below, and that is what tells
  // runEncode to convert the picture again.
  const bool chromaChosen = !first.isPicture || s->yuv != OXEL_PIXEL_FORMAT_NONE || s->lossless;
  oxelPixelFormat format = image.yuvFormat;
  uint32_t cellWidth, cellHeight;
  if (s->gridColumns) {
    // Tries the planned layout first and turns to 4:4:4 only if that makes the requested grid
    // work. 1001x800 in 2x2 cannot be split in 4:2:0, but in 4:4:4 it has cells of 501x400 with a
    // last column of 500.
    if (!chromaChosen && !gridCells(width, height, s->gridColumns, s->gridRows, format, &cellWidth, &cellHeight) &&
        gridCells(width, height, s->gridColumns, s->gridRows, OXEL_PIXEL_FORMAT_YUV444, &cellWidth, &cellHeight)) {
      format = OXEL_PIXEL_FORMAT_YUV444;
      pixels->format = format;
      fprintf(stderr, "oxel %s: %ux%u has an odd size, which a 4:2:0 grid cannot split; coding it 4:4:4\n", kCommand,
              width, height);
    }
    // A grid that breaks the rules is refused with its reason when the
    // cells are made.
    if (gridCells(width, height, s->gridColumns, s->gridRows, format, &cellWidth, &cellHeight)) {
      fprintf(stderr, "oxel %s: writing a %ux%u grid of %ux%u cells (some browsers do not show grid images)\n",
              kCommand, s->gridColumns, s->gridRows, cellWidth, cellHeight);
    }
    return true;
  }
  // No grid is planned for a picture within the one-piece bounds, or when the library does not
  // report that libaom version; large pictures then go to the encoder whole.
  if (fitsOnePiece(width, height) || !libaomRefusesLargePictures()) return true;
  uint32_t columns, rows;
  bool fellBack = false;
  if (!chooseGrid(width, height, format, &columns, &rows)) {
    // The second search is reached only if the first failed. A size with an odd side has no
    // subsampled grid at all, while in 4:4:4 it may have one.
    if (chromaChosen || !chooseGrid(width, height, OXEL_PIXEL_FORMAT_YUV444, &columns, &rows)) {
      *error = std::to_string(width) + "x" + std::to_string(height) +
               " is larger than this libaom encodes in one piece, and no grid of cells fits it" +
               (format == OXEL_PIXEL_FORMAT_YUV444 || format == OXEL_PIXEL_FORMAT_YUV400
                    ? ""
                    : " in " + std::string(oxelPixelFormatToString(format)) + " (which needs even sizes)");
      return false;
    }
    format = OXEL_PIXEL_FORMAT_YUV444;
    pixels->format = format;
    fellBack = true;
  }
  // chooseGrid hands back just the counts. Asking again with the same values cannot fail and gives
  // the cell size for the message.
  gridCells(width, height, columns, rows, format, &cellWidth, &cellHeight);
  // Written into the settings, so that encodeStill cuts the cells and the summary names the grid
  // just as if --grid had been given.
  s->gridColumns = columns;
  s->gridRows = rows;
  fprintf(stderr,
          "oxel %s: %ux%u is larger than this libaom encodes in one piece; writing a %ux%u grid of %ux%u cells%s "
          "(some browsers do not show grid images; --max-size %u avoids the grid)\n",
          kCommand, width, height, columns, rows, cellWidth, cellHeight,
          fellBack ? ", 4:4:4 since its size is odd" : "", largestOnePieceMaxSize(width, height));
  return true;
}

// --psnr for a PNG or JPEG input: the written file's first frame decoded
// to RGB at the source's depth, against the source's pixels, so that the
// figure covers the colour conversion and any loss of depth too.
bool reportRgbPsnr(const OwnedData& output, const Raster& source, int threads, std::string* error) {
  DecoderPtr decoder(oxelDecoderCreate());
  ImagePtr decoded(oxelImageCreateEmpty());
  if (!decoder || !decoded) {
    *error = "out of memory";
    return false;
  }
  decoder->maxThreads = threads;
  oxelResult result = oxelDecoderReadMemory(decoder.get(), decoded.get(), (*output).data, (*output).size);
  if (result != OXEL_RESULT_OK) {
    *error = "decoding the written file failed: " + describeResult(result, decoder->diag.error);
    return false;
  }
  if (decoded->width != source.width || decoded->height != source.height || source.channels < 3) {
    *error = "the written file decodes to another picture size";
    return false;
  }
  // The decoded planes give the defaults, then depth and channel layout are set to the source's,
  // so that both buffers can be compared sample by sample. The pixels are allocated only after
  // these fields are set, since they decide the size.
  LibraryRGB rgb;
  oxelRGBImageSetDefaults(rgb.get(), decoded.get());
  rgb->depth = source.depth;
  rgb->format = source.hasAlpha() ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  rgb->maxThreads = threads;
  result = oxelRGBImageAllocatePixels(rgb.get());
  if (result == OXEL_RESULT_OK) result = oxelImageYUVToRGB(decoded.get(), rgb.get());
  if (result != OXEL_RESULT_OK) {
    *error = "cannot convert the written file to RGB: " + describeResult(result, nullptr);
    return false;
  }
  const uint32_t channels = source.channels;
  const bool wide = source.depth > 8;
  // One sum per channel, in the interleaved order of the pixels: R, G, B and, with four channels,
  // alpha.
  double squared[4] = {0, 0, 0, 0};
  for (uint32_t y = 0; y < source.height; ++y) {
    // Each row start is computed from that buffer's own row size, as the two may be padded
    // differently.
    const uint8_t* a = source.pixels.data() + y * source.rowBytes();
    const uint8_t* b = rgb->pixels + size_t{y} * rgb->rowBytes;
    for (uint32_t i = 0; i < source.width * channels; ++i) {
      const double d = double(sampleAt(a, i, wide)) - sampleAt(b, i, wide);
      // The remainder gives the channel: with four channels, sample 6 is the B of the second pixel
      // (6 % 4 = 2).
      squared[i % channels] += d * d;
    }
  }
  const uint64_t samples = uint64_t{source.width} * source.height;
  std::string text = "PSNR R " + psnrText(squared[0], samples, source.depth) + ", G " +
                     psnrText(squared[1], samples, source.depth) + ", B " +
                     psnrText(squared[2], samples, source.depth);
  if (channels == 4) text += ", alpha " + psnrText(squared[3], samples, source.depth);
  // The combined figure is over three times the samples, because it pools three channels; alpha is
  // reported by itself only.
  printf("%s dB (RGB together %s dB)\n", text.c_str(),
         psnrText(squared[0] + squared[1] + squared[2], 3 * samples, source.depth).c_str());
  return true;
}

}  // namespace

// Runs the whole command: parse, branch off for a batch, check the output, read the first frame
// and settle the pixel format on it, encode a still or a sequence, write the file, report. The
// first frame fixes size, layout and alpha for all others. Bad options return kExitUsage, and
// failures during the work return kExitFailure, with the message already printed.
int runEncode(int argc, char** argv) {
  EncodeSettings s;
  bool help = false;
  std::string error;
  if (!parseSettings(argc, argv, &s, &help, &error)) {
    printError(kCommand, error + " (see oxel encode --help)");
    return kExitUsage;
  }
  if (help) {
    printHelp();
    return kExitOk;
  }
  if (s.batch()) {
    // parseSettings keeps only the resulting settings, so the arguments are parsed again to get
    // the options as given. They are passed on without the two output options, since each file has
    // its own output.
    std::vector<ParsedOption> parsed;
    std::vector<std::string> ignored;
    parseArguments(argc, argv, kOptions, &parsed, &ignored, &error);
    std::vector<BatchFile> files;
    const int refused = planBatch(s.inputs, s.outputDir, ".avif", &files, &error);
    if (refused != kExitOk) {
      printError(kCommand, error);
      return refused;
    }
    // Hands over this function itself to run per file. A call with one input is not a batch by
    // batch()'s rule, so it goes on to the code below and does not come back here.
    return runBatch(kCommand, optionArguments(parsed, kOptions, {"--output", "--output-dir"}), files,
                    s.jobsGiven ? s.jobs : 0, s.quiet, runEncode);
  }
  // Reached with -O and a single input or a sequence: parseSettings lets an empty output through
  // only if a folder was given. The name comes from the first input.
  if (s.output.empty()) {
    if (isStandardStream(s.inputs[0])) {
      printError(kCommand, "standard input (-) has no name to make an output from: -o OUT.avif");
      return kExitUsage;
    }
    s.output = batchOutputPath(s.inputs[0], s.outputDir, ".avif");
    if (!checkOutputFolder(s.outputDir, &error)) {
      printError(kCommand, error);
      return kExitFailure;
    }
  }
  {
    std::vector<std::string> inputs = s.inputs;
    // The side files are read as inputs too, so they take part in the check against the output.
    // Options that were not given add empty strings to the list.
    inputs.insert(inputs.end(), {s.hdrPath, s.exifPath, s.xmpPath, s.iccPath});
    const int refused = checkOutputs(inputs, {s.output}, &error);
    if (refused != kExitOk) {
      printError(kCommand, error);
      return refused;
    }
    if (std::count(s.inputs.begin(), s.inputs.end(), "-") > 1) {
      printError(kCommand, "standard input (-) can be read once only");
      return kExitUsage;
    }
  }
  // Has to come before anything is printed or decoded: from here on messages must stay out of the
  // stream that carries the file.
  if (isStandardStream(s.output)) keepStandardOutputForData();

  // The time in the summary runs from here, before the first input is read, until after the file
  // is written; the --psnr decoding is not in it.
  const auto start = std::chrono::steady_clock::now();
  InputQueue queue(s.inputs, s.inputFormat);
  SourceFrame first;
  if (!queue.next(&first, &error)) {
    printError(kCommand, error.empty() ? "the inputs hold no picture" : error);
    return kExitFailure;
  }
  // Asked after the first frame has been taken, so it means "more than one". A Y4M with a single
  // frame is therefore coded as a still, and options that need a still can be checked only now.
  const bool sequence = queue.hasMore();
  if (sequence && (s.gridColumns || s.layers || !s.hdrPath.empty())) {
    printError(kCommand, "--grid, --layers and --hdr make still images; the inputs hold several frames");
    return kExitUsage;
  }
  if (s.layers && !s.hdrPath.empty()) {
    printError(kCommand, "--hdr cannot be combined with --layers");
    return kExitUsage;
  }
  if (s.resize.active() && !s.hdrPath.empty()) {
    printError(kCommand, "--hdr cannot be combined with --resize, --max-size or --thumbnail");
    return kExitUsage;
  }

  PixelSettings pixels;
  if (first.isPicture) {
    // Whether the coded file will carry a profile: one from --icc, or the input's own unless
    // ignored. The colour description depends on it and is chosen before the profile is attached.
    const bool hasIcc = !s.iccPath.empty() || (!s.ignoreIcc && !first.picture.icc.empty());
    pixels = decidePictureSettings(s, first.picture, hasIcc);
  }
  // Every frame of a sequence has alpha when any input has it.
  if (sequence && anyInputHasAlpha(s.inputs, s.inputFormat)) pixels.alpha = true;
  if (first.isPicture) {
    if (s.lossless && first.picture.raster.depth > pixels.depth)
      printWarning(kCommand, "16-bit samples are coded at " + std::to_string(pixels.depth) + " bits: not lossless" +
                                 (pixels.depth < 12 ? " (--depth 12 keeps more)" : ""));
    if (s.lossless && s.hasCicp && pixels.cicp[2] != 0 && pixels.format == OXEL_PIXEL_FORMAT_YUV444)
      printWarning(kCommand, "--lossless with matrix coefficients other than 0 (identity) is not lossless");
  }
  ImagePtr image = makeFirstImage(&first, s, &pixels, &error);
  if (image && !sequence) {
    // Kept for comparison after planGrid, which reports a change of layout by altering
    // pixels.format.
    const oxelPixelFormat planned = pixels.format;
    if (!planGrid(&s, first, *image, &pixels, &error)) {
      image.reset();
    } else if (pixels.format != planned) {
      // Only a picture input's chroma layout changes: convert it again.
      pixels.scaledWidth = pixels.scaledHeight = 0;
      // Starts over from the source picture, which the first conversion left untouched. The scaled
      // size was cleared above so that resizeFirstFrame sees the unscaled image again and records
      // the right source size.
      image = makeFirstImage(&first, s, &pixels, &error);
    }
  }
  if (!image) {
    printError(kCommand, error);
    return kExitFailure;
  }
  // For planes the settings follow the first image, with the options applied, instead of the other
  // way round. An RGB picture later in the same sequence is then converted to that layout, depth
  // and colour description.
  if (!first.isPicture) {
    pixels.format = image->yuvFormat;
    pixels.depth = image->depth;
    pixels.range = image->yuvRange;
    pixels.cicp[0] = image->colorPrimaries;
    pixels.cicp[1] = image->transferCharacteristics;
    pixels.cicp[2] = image->matrixCoefficients;
    pixels.alpha = pixels.alpha || image->alphaPlane != nullptr;
  }
  // Comes after the grid was planned and the picture possibly converted again, because the gain
  // map belongs to this very image object and is computed from its planes.
  if (!s.hdrPath.empty() && !attachGainMap(s, image.get(), &error)) {
    printError(kCommand, error);
    return kExitFailure;
  }

  EncoderPtr encoder(oxelEncoderCreate());
  if (!encoder) {
    printError(kCommand, "out of memory");
    return kExitFailure;
  }
  encoder->maxThreads = s.jobs;
  encoder->speed = s.speed;
  encoder->quality = s.colorQuality();
  encoder->qualityAlpha = s.alphaQuality();
  encoder->qualityGainMap = s.qualityGainMap;
  encoder->tileRowsLog2 = s.tileRowsLog2;
  encoder->tileColsLog2 = s.tileColsLog2;
  encoder->autoTiling = s.autoTiling;
  encoder->keyframeInterval = s.keyframeInterval;
  encoder->repetitionCount = s.repetitionCount;
  encoder->extraLayerCount = s.layers;
  // Frame timing: the Y4M rate or 30 per second, unless given.
  uint64_t timescale = 30;
  uint64_t duration = 1;
  if (queue.firstRateNumerator()) {
    timescale = queue.firstRateNumerator();
    duration = queue.firstRateDenominator();
  }
  // Precedence rises downwards: 30 per second, the first Y4M's rate, --fps, then --timescale and
  // --duration one by one. 30000/1001 gives a timescale of 30000 with 1001 units per frame. --fps
  // 25 --duration 2 shows each frame for 2/25 of a second.
  if (s.hasFps) {
    timescale = s.fpsNumerator;
    duration = s.fpsDenominator;
  }
  if (s.timescale) timescale = s.timescale;
  if (s.duration) duration = s.duration;
  encoder->timescale = timescale;

  if (s.verbose) printSettings(s, *image, sequence);
  // Read out now because a sequence takes the image over below, and the summary still needs these
  // values afterwards.
  const uint32_t width = image->width;
  const uint32_t height = image->height;
  const uint32_t depth = image->depth;
  const oxelPixelFormat format = image->yuvFormat;
  const bool alpha = image->alphaPlane != nullptr;
  const bool gainMap = image->gainMap != nullptr;
  // What the first frame was coded from, for --psnr: a picture's pixels,
  // or the planes of a Y4M or AVIF input.
  ImagePtr coded;
  Raster sourcePixels;
  if (s.psnr && first.isPicture) {
    sourcePixels = first.picture.raster;
  } else if (s.psnr) {
    coded.reset(oxelImageCreateEmpty());
    // A full copy of the planes, made before encoding for the same reason: the image is gone once
    // a sequence has been coded.
    if (!coded || oxelImageCopy(coded.get(), image.get(), OXEL_PLANES_ALL) != OXEL_RESULT_OK) {
      printError(kCommand, "out of memory");
      return kExitFailure;
    }
  }
  uint32_t frameCount = 1;
  // Only a sequence consumes the image and reads on from the queue; a still keeps it alive here,
  // which its grid cells depend on.
  const bool encoded = sequence
                           ? encodeSequence(encoder.get(), std::move(image), &queue, s, pixels, duration,
                                            &frameCount, &error)
                           : encodeStill(encoder.get(), image.get(), s, &error);
  if (!encoded) {
    printError(kCommand, error);
    return kExitFailure;
  }
  OwnedData output;
  // The file is built in memory and written in one call once it is complete, so an encoder failure
  // never gets as far as writeWholeFile.
  const oxelResult result = oxelEncoderFinish(encoder.get(), output.get());
  if (result != OXEL_RESULT_OK) {
    printError(kCommand, encodeFailure("writing the file failed", result, *encoder));
    return kExitFailure;
  }
  if (!writeWholeFile(s.output, (*output).data, (*output).size, &error)) {
    printError(kCommand, error);
    return kExitFailure;
  }
  if (!s.quiet) {
    std::string details;
    if (s.gridColumns) details += ", " + std::to_string(s.gridColumns) + "x" + std::to_string(s.gridRows) + " grid";
    if (s.layers) details += ", " + std::to_string(s.layers + 1) + " layers";
    // Goes by the bytes the encoder spent on alpha, not just by the plane it was given.
    if (alpha && encoder->ioStats.alphaOBUSize > 0) details += ", alpha";
    if (gainMap)
      details += ", gain map " + std::to_string(oxelEncoderGetGainMapSizeBytes(encoder.get())) + " bytes";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s: %zu bytes, %ux%u, %u-bit %s, %u frame(s)%s (colour %zu bytes, alpha %zu bytes) in %.2f s\n",
           s.output.c_str(), (*output).size, width, height, depth, oxelPixelFormatToString(format), frameCount,
           details.c_str(), encoder->ioStats.colorOBUSize, encoder->ioStats.alphaOBUSize, seconds);
  }
  // Runs on the bytes in memory, after the file has been written. A failure here gives a failing
  // exit code although the output file exists.
  if (s.psnr && first.isPicture && !reportRgbPsnr(output, sourcePixels, s.jobs, &error)) {
    printError(kCommand, error);
    return kExitFailure;
  }
  // coded is set only for plane inputs with --psnr, so at most one of the two reports is printed.
  if (coded && !reportPsnr(output, coded.get(), &error)) {
    printError(kCommand, error);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace oxeltool
