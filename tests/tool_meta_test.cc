// The oxel tool's resizing (--resize, --max-size, --thumbnail) and metadata
// options, through the real program.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tool_support.h"

namespace oxel {
namespace tooltest {
namespace {

struct ResizeCase {
  uint32_t width, height;
  const char* yuv;
  std::vector<std::string> options;
  uint32_t expectedWidth, expectedHeight;
};

const ResizeCase kResizeCases[] = {
    {37, 23, "420", {"--resize", "10x10"}, 10, 10},
    {37, 23, "420", {"--resize", "20x0"}, 20, 12},    // 23 * 20 / 37 = 12.4
    {37, 23, "444", {"--resize", "0x7"}, 11, 7},      // 37 * 7 / 23 = 11.3
    {37, 23, "420", {"--resize", "75x47"}, 75, 47},   // enlarging on request, odd sizes
    {37, 23, "420", {"--max-size", "16"}, 16, 10},    // 23 * 16 / 37 = 9.9
    {37, 23, "420", {"--max-size", "64"}, 37, 23},    // never enlarged
    {23, 37, "422", {"--max-size", "9"}, 6, 9},       // 23 * 9 / 37 = 5.6
    {37, 23, "420", {"--thumbnail", "8"}, 8, 5},
    {300, 1, "420", {"--thumbnail", "5"}, 5, 1},      // at least one pixel
};

TEST(ToolResize, EncodeAndDecodeGiveTheRequestedSize) {
  TempFile png(".png"), avif(".avif"), plain(".avif"), out(".png"), y4m(".y4m");
  for (const ResizeCase& c : kResizeCases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1] + " of " + std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_TRUE(writeTestPng(png.path(), makePicture(c.width, c.height, 8, false), 3));
    std::vector<std::string> args = {"encode", "--quiet", "--yuv", c.yuv, png.path(), "-o", avif.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Json info = infoJson(avif.path());
    EXPECT_EQ(info["width"].number, c.expectedWidth);
    EXPECT_EQ(info["height"].number, c.expectedHeight);
    EXPECT_EQ(info["yuvFormat"].text, std::string("YUV") + c.yuv);

    // Decoding scales the decoded picture: PNG and Y4M alike.
    run = runTool({"encode", "--quiet", "-s", "9", "--yuv", c.yuv, png.path(), "-o", plain.path()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    args = {"decode", "--quiet", plain.path(), "-o", out.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Picture decoded = readPicture(out.path());
    EXPECT_EQ(decoded.width, c.expectedWidth);
    EXPECT_EQ(decoded.height, c.expectedHeight);
    args[4] = y4m.path();
    run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<uint8_t> stream = test::readFile(y4m.path());
    const std::string header(stream.begin(), std::find(stream.begin(), stream.end(), '\n'));
    EXPECT_NE(header.find(" W" + std::to_string(c.expectedWidth) + " H" + std::to_string(c.expectedHeight) + " "),
              std::string::npos)
        << header;
  }
}

TEST(ToolResize, SizesAreThoseOfThePictureAsShown) {
  // Orientation 6 turns the picture a quarter: the 40x24 JPEG shows as 24x40.
  TempFile jpeg(".jpg"), avif(".avif"), out(".png");
  ASSERT_TRUE(writeTestJpeg(jpeg.path(), makePicture(40, 24, 8, false), exifWithOrientation(6), {}));
  ToolRun run = runTool({"encode", "--quiet", "-s", "9", "--resize", "12x0", jpeg.path(), "-o", avif.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Json info = infoJson(avif.path());
  EXPECT_EQ(info["width"].number, 20);  // coded, before the turn
  EXPECT_EQ(info["height"].number, 12);
  EXPECT_EQ(info["rotation"].number, 3);
  run = runTool({"decode", "--quiet", "--max-size", "10", avif.path(), "-o", out.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Picture shown = readPicture(out.path());
  EXPECT_EQ(shown.width, 6u);
  EXPECT_EQ(shown.height, 10u);
}

TEST(ToolResize, ThumbnailEncodesFastAtModestQualityUnlessTold) {
  TempFile png(".png"), thumb(".avif"), better(".avif");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(64, 48, 8, false), 3));
  ToolRun run = runTool({"encode", "--quiet", "--thumbnail", "32", png.path(), "-o", thumb.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  run = runTool({"encode", "--quiet", "--thumbnail", "32", "-q", "95", png.path(), "-o", better.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(infoJson(thumb.path())["width"].number, 32);
  EXPECT_LT(infoJson(thumb.path())["colorOBUSize"].number, infoJson(better.path())["colorOBUSize"].number);
}

TEST(ToolResize, BadSizesAreRefused) {
  TempFile png(".png"), avif(".avif");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(16, 16, 8, false), 3));
  struct Refusal {
    std::vector<std::string> options;
    int exitCode;
    const char* message;
  };
  const Refusal refusals[] = {
      {{"--resize", "0x0"}, 2, "--resize needs a width or a height above 0, got \"0x0\""},
      {{"--resize", "12"}, 2, "--resize expects WIDTHxHEIGHT, got \"12\""},
      {{"--resize", "8xq"}, 2, "--resize expects a whole number, got \"q\""},
      {{"--resize", "40000x4"}, 2, "--resize must be between 0 and 32768, got 40000"},
      {{"--max-size", "0"}, 2, "--max-size must be between 1 and 32768, got 0"},
      {{"--thumbnail", "8", "--max-size", "4"}, 2, "--resize, --max-size and --thumbnail exclude each other"},
      {{"--resize", "32768x0"}, 1,
       "scaling 16x16 gives 32768x32768, beyond the library's limits (32768 a side, 268435456 pixels)"},
  };
  for (const char* command : {"encode", "decode"}) {
    if (std::string(command) == "decode") {
      const ToolRun made = runTool({"encode", "--quiet", "-s", "9", png.path(), "-o", avif.path()});
      ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    for (const Refusal& r : refusals) {
      TempFile out(std::string(command) == "encode" ? ".avif" : ".png");
      std::vector<std::string> args = {command, std::string(command) == "encode" ? png.path() : avif.path(), "-o",
                                       out.path()};
      args.insert(args.end(), r.options.begin(), r.options.end());
      const ToolRun run = runTool(args);
      EXPECT_EQ(run.exitCode, r.exitCode) << command << " " << r.options[1] << run.output;
      EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
      EXPECT_FALSE(fileExists(out.path()) && test::readFile(out.path()).size() > 0) << command;
    }
  }
}

}  // namespace
}  // namespace tooltest
}  // namespace oxel
