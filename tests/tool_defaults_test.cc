// The oxel tool's defaults, run as a program: what a plain command line
// gives (speed, chroma, depth, threads), pictures too large for libaom in
// one piece, alpha across the frames of a sequence, and what the tool
// reports about its work.

#include <gtest/gtest.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tool_support.h"

namespace oxel {
namespace {

using namespace tooltest;
using test::Picture;
using test::TempFile;

// The line of the tool's output that starts with prefix, or "".
std::string lineStartingWith(const std::string& output, const std::string& prefix) {
  size_t at = 0;
  while (at < output.size()) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST(ToolDefaults, PlainCommandLineGivesCommonLayouts) {
  const struct {
    const char* name;
    uint32_t depth;
    uint32_t channels;
    std::vector<std::string> args;
    const char* yuvFormat;
    uint32_t codedDepth;
    uint16_t matrix;
  } cases[] = {
      {"8-bit RGB", 8, 3, {}, "YUV420", 8, 6},
      {"8-bit RGBA", 8, 4, {}, "YUV420", 8, 6},
      {"16-bit RGB", 16, 3, {}, "YUV420", 10, 6},
      {"16-bit RGB asking for 12 bits", 16, 3, {"--depth", "12"}, "YUV420", 12, 6},
      {"asking for 4:4:4", 8, 3, {"--yuv", "444"}, "YUV444", 8, 6},
      {"lossless", 8, 3, {"-l"}, "YUV444", 8, 0},
      {"gray", 8, 1, {}, "YUV400", 8, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile png(".png"), avif(".avif");
    ASSERT_TRUE(writeTestPng(png.path(), makePicture(64, 48, c.depth, c.channels == 4), c.channels));
    std::vector<std::string> args = {"encode", png.path(), "-o", avif.path(), "-s", "9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Json info = infoJson(avif.path());
    EXPECT_EQ(info["yuvFormat"].text, c.yuvFormat);
    EXPECT_EQ(info["depth"].number, c.codedDepth);
    EXPECT_EQ(info["matrixCoefficients"].number, c.matrix);
  }
}

// Speed 6 unless asked, "default" included; every core unless asked.
TEST(ToolDefaults, SpeedSixAndEveryCore) {
  TempFile png(".png"), plain(".avif"), named(".avif"), six(".avif");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(96, 64, 8, false), 3));
  const ToolRun run = runTool({"encode", png.path(), "-o", plain.path(), "-v"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const long cores = std::min<long>(std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1), 64);
  const std::string settings = lineStartingWith(run.output, "oxel encode: settings: ");
  EXPECT_NE(settings.find("speed 6, "), std::string::npos) << run.output;
  EXPECT_NE(settings.find(", threads " + std::to_string(cores) + ","), std::string::npos) << run.output;
  EXPECT_NE(settings.find("quality 60"), std::string::npos) << run.output;
  EXPECT_NE(settings.find("4:2:0"), std::string::npos) << run.output;
  // The same file, byte for byte, from "-s default" and "-s 6".
  ASSERT_EQ(runTool({"encode", png.path(), "-o", named.path(), "-s", "default", "-j", "1"}).exitCode, 0);
  ASSERT_EQ(runTool({"encode", png.path(), "-o", six.path(), "-s", "6", "-j", "1"}).exitCode, 0);
  EXPECT_TRUE(test::readFile(named.path()) == test::readFile(six.path()));
  // -j still chooses.
  const ToolRun two = runTool({"encode", png.path(), "-o", six.path(), "-s", "9", "-j", "2", "-v"});
  ASSERT_EQ(two.exitCode, 0) << two.output;
  EXPECT_NE(lineStartingWith(two.output, "oxel encode: settings: ").find(", threads 2,"), std::string::npos)
      << two.output;
  const ToolRun decode = runTool({"decode", plain.path(), "-o", png.path(), "-v"});
  ASSERT_EQ(decode.exitCode, 0) << decode.output;
  EXPECT_NE(lineStartingWith(decode.output, "oxel decode: settings: ").find("threads " + std::to_string(cores)),
            std::string::npos)
      << decode.output;
}

// An RGB PNG of any size written a row at a time, so that a picture of
// 48 million pixels costs one row of memory. False when libpng fails.
bool writeLargeRgbPng(const char* path, uint32_t width, uint32_t height) {
  FILE* file = fopen(path, "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_bytep row = static_cast<png_bytep>(malloc(size_t{width} * 3));
  if (!row || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    free(row);
    fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = static_cast<png_byte>(x * 255 / width);
      row[3 * x + 1] = static_cast<png_byte>(y * 255 / height);
      row[3 * x + 2] = static_cast<png_byte>(((x / 500 + y / 500) & 1) ? 200 : 40);
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  free(row);
  return fclose(file) == 0;
}

bool libaomRefusesLargePictures() {
  char versions[256];
  oxelCodecVersions(versions);
  return strstr(versions, "aom [enc/dec]:v3.6.0") != nullptr;
}

// libaom 3.6.0 cannot code more than 35,651,584 pixels in one piece: the
// tool writes a grid instead, says so, and names the largest --max-size
// that avoids it.
TEST(ToolBigPictures, TooLargeForLibaomBecomesAGrid) {
  if (!libaomRefusesLargePictures()) GTEST_SKIP() << "this libaom codes large pictures in one piece";
  TempFile png(".png"), avif(".avif");
  ASSERT_TRUE(writeLargeRgbPng(png.path().c_str(), 8000, 6000));
  const ToolRun run = runTool({"encode", png.path(), "-o", avif.path(), "-s", "9", "-q", "5", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output,
            "oxel encode: 8000x6000 is larger than this libaom encodes in one piece; writing a 2x2 grid of 4000x3000 "
            "cells (some browsers do not show grid images; --max-size 6894 avoids the grid)\n");
  const Json info = infoJson(avif.path());
  ASSERT_FALSE(info["grid"].isNull());
  EXPECT_EQ(info["grid"]["columns"].number, 2);
  EXPECT_EQ(info["grid"]["rows"].number, 2);
  EXPECT_EQ(info["grid"]["outputWidth"].number, 8000);
  EXPECT_EQ(info["grid"]["outputHeight"].number, 6000);
  EXPECT_EQ(info["yuvFormat"].text, "YUV420");
  // The grid is planned on the picture as scaled: 6894x5171 is one piece.
  TempFile scaled(".avif");
  const ToolRun small =
      runTool({"encode", png.path(), "-o", scaled.path(), "-s", "9", "-q", "5", "--max-size", "6894", "--quiet"});
  ASSERT_EQ(small.exitCode, 0) << small.output;
  EXPECT_EQ(small.output, "");
  const Json one = infoJson(scaled.path());
  EXPECT_TRUE(one["grid"].isNull());
  EXPECT_EQ(one["width"].number, 6894);
  EXPECT_EQ(one["height"].number, 5171);
  // Frames of a sequence cannot be grids: libaom's refusal, in the tool's
  // terms.
  TempFile sequence(".avifs");
  const ToolRun refused = runTool({"encode", "--sequence", png.path(), png.path(), "-o", sequence.path(), "-s", "9", "-q", "5"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("Upgrade to libaom v3.6.1 or later, or encode it as a grid of smaller cells (--grid "
                                "CxR, for still images)"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("oxelEncoder"), std::string::npos) << refused.output;
  EXPECT_FALSE(fileExists(sequence.path()));
}

// Every grid the tool writes says that some browsers show none. 4:2:0
// grids need even sizes: where the chroma layout is the tool's choice, a
// grid of an odd-sized picture (as given or as scaled) is coded 4:4:4.
TEST(ToolBigPictures, GridsSaySomeBrowsersDoNotShowThem) {
  const char* const kNote = " (some browsers do not show grid images)\n";
  const struct {
    const char* name;
    uint32_t width, height;
    std::vector<std::string> options;
    std::string output;
    const char* yuvFormat;
    uint32_t outputWidth;  // 0: no grid
  } cases[] = {
      {"even", 192, 128, {"--grid", "2x2"}, std::string("oxel encode: writing a 2x2 grid of 96x64 cells") + kNote,
       "YUV420", 192},
      {"odd", 255, 192, {"--grid", "2x2"},
       std::string("oxel encode: 255x192 has an odd size, which a 4:2:0 grid cannot split; coding it 4:4:4\n"
                   "oxel encode: writing a 2x2 grid of 128x96 cells") + kNote,
       "YUV444", 255},
      {"odd once scaled", 256, 128, {"--grid", "2x1", "--resize", "255x128"},
       std::string("oxel encode: 255x128 has an odd size, which a 4:2:0 grid cannot split; coding it 4:4:4\n"
                   "oxel encode: writing a 2x1 grid of 128x128 cells") + kNote,
       "YUV444", 255},
      {"1x1 is no grid", 192, 128, {"--grid", "1x1"}, "", "YUV420", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile png(".png"), avif(".avif");
    ASSERT_TRUE(writeTestPng(png.path(), makePicture(c.width, c.height, 8, false), 3));
    std::vector<std::string> args = {"encode", png.path(), "-o", avif.path(), "-s", "9", "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, c.output);
    const Json info = infoJson(avif.path());
    EXPECT_EQ(info["yuvFormat"].text, c.yuvFormat);
    if (c.outputWidth) {
      EXPECT_EQ(info["grid"]["outputWidth"].number, c.outputWidth);
    } else {
      EXPECT_TRUE(info["grid"].isNull());
    }
  }
  // A grid refused for its cells' size is not announced as written.
  TempFile png(".png"), avif(".avif");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(192, 128, 8, false), 3));
  const ToolRun refused = runTool({"encode", png.path(), "-o", avif.path(), "-s", "9", "--grid", "4x4"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_EQ(refused.output.find("writing a"), std::string::npos) << refused.output;
}

// The library's refusal, for callers that make no grid themselves, names
// the way out.
TEST(ToolBigPictures, LibraryRefusalNamesTheGrid) {
  if (!libaomRefusesLargePictures()) GTEST_SKIP() << "this libaom codes large pictures in one piece";
  std::vector<uint8_t> row(8000, 128);
  oxelImage* image = oxelImageCreate(8000, 6000, 8, OXEL_PIXEL_FORMAT_YUV400);
  ASSERT_NE(image, nullptr);
  image->yuvPlanes[OXEL_CHANNEL_Y] = row.data();
  image->yuvRowBytes[OXEL_CHANNEL_Y] = 0;
  oxelEncoder* encoder = oxelEncoderCreate();
  encoder->speed = 9;
  oxelRWData output = {nullptr, 0};
  EXPECT_NE(oxelEncoderWrite(encoder, image, &output), OXEL_RESULT_OK);
  EXPECT_NE(strstr(encoder->diag.error, "or encode it as a grid of smaller cells (oxelEncoderAddImageGrid)"), nullptr)
      << encoder->diag.error;
  oxelRWDataFree(&output);
  oxelEncoderDestroy(encoder);
  image->yuvPlanes[OXEL_CHANNEL_Y] = nullptr;
  oxelImageDestroy(image);
}

// A sequence whose inputs have alpha anywhere gives every frame alpha,
// opaque where its input has none, whichever frame comes first.
TEST(ToolSequenceAlpha, AnyInputWithAlphaGivesEveryFrameAlpha) {
  TempFile opaquePng(".png"), alphaPng(".png"), opaqueY4m(".y4m");
  const Picture opaque = makePicture(64, 32, 8, false, 1);
  const Picture withAlpha = makePicture(64, 32, 8, true, 2);
  ASSERT_TRUE(writeTestPng(opaquePng.path(), opaque, 3));
  ASSERT_TRUE(writeTestPng(alphaPng.path(), withAlpha, 4));
  writeTestY4M(opaqueY4m.path(), 64, 32, {"420jpeg", 8, 1, 1, true, false}, 1);
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    int alphaFrame;  // the frame whose input has alpha
  } cases[] = {
      {"alpha first", {alphaPng.path(), opaquePng.path()}, 0},
      {"alpha later", {opaquePng.path(), alphaPng.path()}, 1},
      {"alpha after a Y4M frame", {opaqueY4m.path(), alphaPng.path()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile avif(".avifs"), frame(".png");
    std::vector<std::string> args = {"encode", "--sequence", "-s", "9", "-q", "90", "-o", avif.path()};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Json info = infoJson(avif.path());
    EXPECT_TRUE(info["alpha"].boolean);
    EXPECT_EQ(info["imageCount"].number, 2);
    for (int index = 0; index < 2; ++index) {
      SCOPED_TRACE(index);
      const ToolRun decode = runTool({"decode", avif.path(), "--index", std::to_string(index), "-o", frame.path()});
      ASSERT_EQ(decode.exitCode, 0) << decode.output;
      const Picture decoded = readPicture(frame.path());
      ASSERT_TRUE(decoded.hasAlpha);
      // The source's alpha, or opaque: an opaque source picture's alpha is 1.
      EXPECT_GE(test::psnr(decoded, index == c.alphaFrame ? withAlpha : opaque, test::kChannelA), 35.0);
    }
  }
}

// --psnr measures against the source picture in its own form, RGB at its
// depth: a lossless file of 8-bit pixels is exact, one of 16-bit pixels
// (coded at 12 bits at most) is not, and says so.
TEST(ToolReports, PsnrAgainstTheSourcePixels) {
  const struct {
    const char* name;
    uint32_t depth;
    uint32_t channels;
    std::vector<std::string> args;
    bool exact;
  } cases[] = {
      {"8-bit RGBA lossless", 8, 4, {"-l"}, true},
      {"16-bit RGB lossless", 16, 3, {"-l"}, false},
      {"16-bit RGB lossless at 12 bits", 16, 3, {"-l", "-d", "12"}, false},
      {"8-bit RGB lossy", 8, 3, {"-q", "80"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile png(".png"), avif(".avif");
    const Picture source = makePicture(64, 48, c.depth, c.channels == 4);
    ASSERT_TRUE(writeTestPng(png.path(), source, c.channels));
    std::vector<std::string> args = {"encode", png.path(), "-o", avif.path(), "-s", "9", "--psnr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string line = lineStartingWith(run.output, "PSNR R ");
    ASSERT_FALSE(line.empty()) << run.output;
    if (c.depth == 16 && !c.exact && c.args[0] == "-l") {
      EXPECT_NE(run.output.find("warning: 16-bit samples are coded at"), std::string::npos) << run.output;
    }
    EXPECT_EQ(line.find(", alpha ") != std::string::npos, c.channels == 4) << line;
    if (c.exact) {
      EXPECT_EQ(line, "PSNR R inf, G inf, B inf, alpha inf dB (RGB together inf dB)");
    } else {
      EXPECT_EQ(line.find("inf"), std::string::npos) << line;
      const size_t together = line.find("together ");
      ASSERT_NE(together, std::string::npos) << line;
      // The tool's figure is the test's own, from the file decoded as the
      // tool's decode command writes it.
      TempFile back(".png");
      ASSERT_EQ(runTool({"decode", avif.path(), "-o", back.path(), "--depth", c.depth > 8 ? "16" : "8"}).exitCode, 0);
      EXPECT_NEAR(atof(line.c_str() + together + 9), test::psnr(readPicture(back.path()), source, test::kChannelsRGB),
                  0.02)
          << line;
    }
  }
}

// A file that cannot be opened or written is named with the system's
// reason, and the decoder's limits by the options that set them.
TEST(ToolReports, MessagesSayWhyInTheToolsTerms) {
  TempFile png(".png"), avif(".avif"), dir(".d"), fullAvif(".avif"), fullPng(".png"), fullY4m(".y4m");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(64, 48, 8, false), 3));
  ASSERT_EQ(runTool({"encode", png.path(), "-o", avif.path(), "-s", "9"}).exitCode, 0);
  unlink(dir.path().c_str());
  ASSERT_EQ(mkdir(dir.path().c_str(), 0700), 0);
  const bool full = access("/dev/full", W_OK) == 0;
  for (const TempFile* link : {&fullAvif, &fullPng, &fullY4m}) {
    unlink(link->path().c_str());
    if (full) {
      ASSERT_EQ(symlink("/dev/full", link->path().c_str()), 0);
    }
  }
  const std::string missing = png.path() + ".missing";
  const std::string sequence = corpus("star-8bpc-with-alpha.avifs");
  const struct {
    std::vector<std::string> args;
    std::string message;
    bool needsFull;
  } cases[] = {
      {{"encode", missing, "-o", avif.path()}, "cannot open " + missing + ": No such file or directory", false},
      {{"decode", missing, "-o", fullPng.path()}, "cannot open " + missing + ": No such file or directory", false},
      {{"info", dir.path()}, "cannot open " + dir.path() + ": it is a directory", false},
      {{"encode", png.path(), "--xmp", dir.path(), "-o", avif.path()}, "cannot read " + dir.path() + ": Is a directory",
       false},
      {{"encode", png.path(), "-o", dir.path() + "/none/x.avif"},
       "cannot write " + dir.path() + "/none/x.avif: the folder " + dir.path() + "/none: No such file or directory",
       false},
      {{"encode", png.path(), "-s", "9", "-o", fullAvif.path()},
       "cannot write " + fullAvif.path() + ": No space left on device", true},
      {{"decode", avif.path(), "-o", fullPng.path()}, "cannot write " + fullPng.path() + ": Write Error: No space left on device",
       true},
      {{"decode", avif.path(), "-o", fullY4m.path()}, "cannot write " + fullY4m.path() + ": No space left on device", true},
      {{"info", "--frame-limit", "2", sequence},
       "(more than --frame-limit 2 frames); --frame-limit 0 reads any number", false},
      {{"decode", "--size-limit", "100", avif.path(), "-o", fullPng.path()},
       "; the limits are --size-limit 100 pixels and --dimension-limit 32768", false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    if (c.needsFull && !full) continue;
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Limit"), std::string::npos) << run.output;
  }
  rmdir(dir.path().c_str());
}

}  // namespace
}  // namespace oxel
