// The oxel command-line tool, run as a program on corpus files and on its
// own outputs: pixels against the library's own decode, metadata carried
// both ways, info --json against the decoder's record, and broken inputs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tool_support.h"

namespace oxel {
namespace {

using namespace tooltest;
using test::Picture;
using test::TempFile;

// Code 2 stands for a command line that makes no sense, 0 for help that was asked for; work that
// fails ends with 1 in the tests further down. The inputs named here are not created by the test,
// so the tool has to reject the options before it tries to open a file.
TEST(ToolCommands, HelpVersionAndUsageErrors) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* expected;
  } cases[] = {
      {{"--help"}, 0, "Usage: oxel COMMAND"},
      {{"encode", "--help"}, 0, "Usage: oxel encode"},
      {{"decode", "--help"}, 0, "Usage: oxel decode"},
      {{"info", "--help"}, 0, "Usage: oxel info"},
      {{}, 2, "Usage: oxel COMMAND"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"encode", "-o", "x.avif"}, 2, "no input files"},
      {{"encode", "in.png"}, 2, "no output file"},
      {{"encode", "in.png", "-o", "x.avif", "-q", "101"}, 2, "--quality must be between 0 and 100"},
      {{"encode", "in.png", "-o", "x.avif", "--grid", "3"}, 2, "--grid expects COLUMNSxROWS"},
      {{"encode", "in.png", "-o", "x.avif", "--yuv", "411"}, 2, "--yuv must be"},
      {{"encode", "in.png", "-o", "x.avif", "-l", "--yuv", "420"}, 2, "--lossless needs 4:4:4"},
      {{"encode", "in.png", "-o", "x.avif", "--bogus"}, 2, "unknown option --bogus"},
      {{"encode", "in.png", "-o"}, 2, "option -o needs a value"},
      {{"decode", "in.avif", "-o", "out.bmp"}, 2,
       "cannot tell the output format of out.bmp: name it .png, .jpg, .jpeg, .pam, .ppm, .pgm or .y4m"},
      {{"decode", "in.avif", "-o", "out.y4m", "--headroom", "1"}, 2, "--headroom writes PNG output only"},
      {{"decode", "in.avif", "-o", "out.png", "--depth", "10"}, 2, "--depth must be 8 or 16"},
      {{"decode", "in.avif", "-o", "out.png", "--codec", "libaom"}, 2,
       oxelCodecName(OXEL_CODEC_CHOICE_DAV1D, OXEL_CODEC_FLAG_CAN_DECODE)
           ? "--codec must be aom or dav1d, got \"libaom\""
           : "--codec must be aom (this build has no dav1d), got \"libaom\""},
      {{"decode", "in.avif", "-o", "out.png", "--codec", "AOM"}, 2, "--codec must be"},
      {{"info"}, 2, "expected one input file"},
      {{"info", "a.avif", "--size-limit", "0"}, 2, "--size-limit must be between"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined arguments label a failure, as the cases have no names of their own.
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    // Only a fragment is compared, so the rest of a message can be reworded without breaking the
    // test.
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
}

// The expected text comes from the library linked into the test, so a tool built against another
// library or codec version fails here.
TEST(ToolCommands, VersionNamesLibraryAndCodec) {
  const ToolRun run = runTool({"--version"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  char codecs[256];
  oxelCodecVersions(codecs);
  EXPECT_NE(run.output.find(std::string("oxel ") + oxelVersion()), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(codecs), std::string::npos) << run.output;
}

// ---------------------------------------------------------------------------------

TEST(ToolDecode, PngMatchesTheLibrarysConversion) {
  // Without --depth, an 8-bit file is expected as an 8-bit PNG, while 10 and 12 bits go to 16.
  // Monochrome files should give the gray colour types, and files with alpha the types that carry
  // it. The second kimono case also runs four jobs, which must not change a pixel.
  const struct {
    const char* file;
    std::vector<std::string> extra;
    uint32_t pngDepth;
    uint8_t colorType;  // PNG colour type the tool should choose
  } cases[] = {
      {"kimono.avif", {}, 8, PNG_COLOR_TYPE_RGB},
      {"kimono.avif", {"--depth", "16", "-j", "4"}, 16, PNG_COLOR_TYPE_RGB},
      {"plum-blossom-small.profile1.10bpc.yuv444.alpha-full.avif", {}, 16, PNG_COLOR_TYPE_RGB_ALPHA},
      {"plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif", {}, 8, PNG_COLOR_TYPE_RGB_ALPHA},
      {"plum-blossom-small.profile2.12bpc.yuv422.alpha-full.avif", {"--depth", "8"}, 8, PNG_COLOR_TYPE_RGB_ALPHA},
      {"plum-blossom-small.profile2.12bpc.yuv420.alpha-full.monochrome.avif", {}, 16, PNG_COLOR_TYPE_GRAY_ALPHA},
      {"fox.profile0.8bpc.yuv420.monochrome.avif", {}, 8, PNG_COLOR_TYPE_GRAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempFile png(".png");
    std::vector<std::string> args = {"decode", corpus(c.file), "-o", png.path()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The depth and colour type are read from the chunk itself, since a PNG reader may convert
    // while it loads and hide the tool's choice.
    const PngChunks chunks = readPngChunks(png.path());
    EXPECT_EQ(chunks.bitDepth, c.pngDepth);
    EXPECT_EQ(chunks.colorType, c.colorType);
    Picture expected;
    // Converted at the depth of the PNG, so the two pictures compare sample by sample with no
    // rescaling between them.
    ASSERT_TRUE(libraryPicture(corpus(c.file), c.pngDepth, 0, &expected));
    const Picture decoded = readPicture(png.path());
    // The same conversion with the same settings: identical, alpha included.
    EXPECT_EQ(test::psnr(decoded, expected, test::kChannelsRGB | test::kChannelA),
              std::numeric_limits<double>::infinity());
  }
}

// Either decoder gives the same file, byte for byte.
TEST(ToolDecode, CodecChoiceGivesTheSameOutput) {
  // With only one decoder there is nothing to compare.
  if (!oxelCodecName(OXEL_CODEC_CHOICE_DAV1D, OXEL_CODEC_FLAG_CAN_DECODE)) GTEST_SKIP() << "built without dav1d";
  for (const char* file : {"plum-blossom-small.profile2.12bpc.yuv422.alpha-limited.avif", "star-10bpc-with-alpha.avifs"}) {
    SCOPED_TRACE(file);
    // The tool takes its output format from the file name: sequences go to Y4M, which holds all
    // their frames, stills to PNG.
    const std::string extension = std::string(file).find(".avifs") != std::string::npos ? ".y4m" : ".png";
    TempFile aom(extension), dav1d(extension);
    const ToolRun viaAom = runTool({"decode", corpus(file), "--codec", "aom", "-o", aom.path(), "--quiet"});
    ASSERT_EQ(viaAom.exitCode, 0) << viaAom.output;
    // The second run also uses four jobs, so the comparison covers the thread count along with the
    // decoder.
    const ToolRun viaDav1d = runTool({"decode", corpus(file), "--codec", "dav1d", "-j", "4", "-o", dav1d.path(), "--quiet"});
    ASSERT_EQ(viaDav1d.exitCode, 0) << viaDav1d.output;
    const std::vector<uint8_t> expected = test::readFile(aom.path());
    // Two empty files would count as equal in the next check.
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(test::readFile(dav1d.path()) == expected);
  }
}

TEST(ToolDecode, PngShowsTheTransformsOfTheFile) {
  // Each kimono file codes the photo as its own PNG shows it; its
  // properties turn it back into kimono.png (or kimono.crop.png).
  const struct {
    const char* file;
    const char* coded;      // the picture as coded; empty: not checked
    const char* displayed;  // how the file must look
  } cases[] = {
      {"kimono.rotate90.avif", "kimono.rotate90.png", "kimono.png"},
      {"kimono.mirror-horizontal.avif", "", "kimono.png"},
      {"kimono.mirror-vertical.avif", "kimono.mirror-vertical.png", "kimono.png"},
      {"kimono.mirror-vertical.rotate270.avif", "", "kimono.png"},
      {"kimono.crop.avif", "", "kimono.crop.png"},
  };
  // Lossy coding of the corpus files keeps them near 36 dB against their
  // sources; a missing or wrong transform is below 20 dB.
  constexpr double kBar = 33.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempFile png(".png");
    // The crop file puts an edge on a half pixel, which strict reading refuses.
    const ToolRun run = runTool({"decode", "--no-strict", corpus(c.file), "-o", png.path()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Compares with the picture as it should be seen. A PNG of another size or orientation cannot
    // reach the bar.
    EXPECT_GE(test::psnr(readPicture(png.path()), readPicture(corpus(c.displayed)), test::kChannelsRGB), kBar);
    if (!c.coded[0]) continue;
    // The same file again with its properties ignored. Together the two checks show that the turn
    // comes from the properties and not from the coded pixels. The output overwrites the first
    // PNG, which is no longer needed.
    const ToolRun plain = runTool({"decode", "--no-transform", corpus(c.file), "-o", png.path()});
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_GE(test::psnr(readPicture(png.path()), readPicture(corpus(c.coded)), test::kChannelsRGB), kBar);
  }
}

TEST(ToolDecode, Y4MHoldsEveryFrameAsDecoded) {
  const struct {
    const char* file;
    // The layout tells readY4M how long a frame is; the header supplies only width and height.
    Y4MLayout layout;
    const char* colorSpace;
  } cases[] = {
      {"star-8bpc-with-alpha.avifs", {"420jpeg", 8, 1, 1, true, false}, "C420jpeg"},
      {"star-12bpc.avifs", {"444p12", 12, 0, 0, true, false}, "C444p12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = corpus(c.file);
    TempFile y4m(".y4m");
    const ToolRun run = runTool({"decode", path, "-o", y4m.path()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // ok is true only if the stream splits into whole frames with nothing left over, so stray
    // bytes at the end fail here.
    const Y4MFile file = readY4M(y4m.path(), c.layout);
    ASSERT_TRUE(file.ok) << file.header;
    EXPECT_NE(file.header.find(c.colorSpace), std::string::npos) << file.header;
    test::DecoderOwner owner;
    ASSERT_EQ(oxelDecoderSetIOFile(owner.decoder, path.c_str()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
    // Must hold before the loop, which steps the decoder once for each frame found in the file.
    ASSERT_EQ(file.frames.size(), static_cast<size_t>(owner.decoder->imageCount));
    // Every plane of every frame, row by row, little-endian as Y4M says.
    for (size_t f = 0; f < file.frames.size(); ++f) {
      // Frames are taken in order, so the decoder and the stream advance together; skipping one
      // would shift every comparison after it.
      ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK);
      const oxelImage* image = owner.decoder->image;
      std::vector<uint8_t> expected;
      // Planes follow each other as Y, U, V without padding, each with its own width and height.
      // Sampling through the image leaves out whatever bytes lie between the rows in memory.
      for (int channel = OXEL_CHANNEL_Y; channel <= OXEL_CHANNEL_V; ++channel) {
        for (uint32_t y = 0; y < oxelImagePlaneHeight(image, channel); ++y) {
          for (uint32_t x = 0; x < oxelImagePlaneWidth(image, channel); ++x) {
            const uint32_t v = test::sampleAt(image, channel, x, y);
            expected.push_back(static_cast<uint8_t>(v));
            if (image->depth > 8) expected.push_back(static_cast<uint8_t>(v >> 8));
          }
        }
      }
      EXPECT_TRUE(file.frames[f] == expected) << "frame " << f;
    }
    // Runs only where the build names an ffprobe program. It counts frames with a reader that
    // shares no code with the test, so a mistake made alike in writing and reading would still
    // show.
    if (OXEL_FFPROBE[0]) {
      std::string output;
      int exitCode;
      ASSERT_TRUE(test::runProgram({OXEL_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", y4m.path()},
                                   &output, &exitCode))
          << output;
      EXPECT_EQ(std::stoi(output), owner.decoder->imageCount);
    }
    // One frame alone is the same bytes as that frame of the whole stream.
    const ToolRun one = runTool({"decode", path, "--index", "2", "-o", y4m.path()});
    ASSERT_EQ(one.exitCode, 0) << one.output;
    const Y4MFile single = readY4M(y4m.path(), c.layout);
    // Checked before the element is used: a failed read would leave the vector empty.
    ASSERT_EQ(single.frames.size(), 1u);
    EXPECT_TRUE(single.frames[0] == file.frames[2]);
  }
}

// ---------------------------------------------------------------------------------

TEST(ToolInfo, JsonAgreesWithTheDecoder) {
  const char* files[] = {
      "kimono.avif",
      "kimono.mirror-vertical.rotate270.avif",
      "fox.profile1.10bpc.yuv444.avif",
      "plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif",
      "red-at-12-oclock-with-color-profile-10bpc.avif",
      "star-12bpc-with-alpha.avifs",
  };
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string path = corpus(name);
    // The tool's answer and a separate parse of the same file are compared field by field. Nothing
    // is decoded, as info describes only what the boxes hold.
    const Json info = infoJson(path);
    test::DecoderOwner owner;
    oxelDecoder* decoder = owner.decoder;
    ASSERT_EQ(oxelDecoderSetIOFile(decoder, path.c_str()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(decoder), OXEL_RESULT_OK);
    const oxelImage* image = decoder->image;
    EXPECT_EQ(info["file"].text, path);
    // JSON numbers are read as doubles, so sizes are converted to match; they are far below 2^53
    // and lose nothing.
    EXPECT_EQ(info["fileSize"].number, static_cast<double>(test::readFile(path).size()));
    // The extension stands in for the kind of file: sequences are expected under the avis brand,
    // stills under avif.
    EXPECT_EQ(info["majorBrand"].text, std::string(name).find(".avifs") != std::string::npos ? "avis" : "avif");
    EXPECT_EQ(info["width"].number, image->width);
    EXPECT_EQ(info["height"].number, image->height);
    EXPECT_EQ(info["depth"].number, image->depth);
    EXPECT_EQ(info["yuvFormat"].text, oxelPixelFormatToString(image->yuvFormat));
    EXPECT_EQ(info["yuvRange"].text, image->yuvRange == OXEL_RANGE_FULL ? "full" : "limited");
    EXPECT_EQ(info["colorPrimaries"].number, image->colorPrimaries);
    EXPECT_EQ(info["transferCharacteristics"].number, image->transferCharacteristics);
    EXPECT_EQ(info["matrixCoefficients"].number, image->matrixCoefficients);
    EXPECT_EQ(info["iccSize"].number, static_cast<double>(image->icc.size));
    EXPECT_EQ(info["exifSize"].number, static_cast<double>(image->exif.size));
    EXPECT_EQ(info["alpha"].boolean, decoder->alphaPresent != 0);
    EXPECT_EQ(info["alphaPremultiplied"].boolean, image->alphaPremultiplied != 0);
    // The flag says whether the property exists. An angle of 0 with the property present must be
    // printed as a number, not as null, so the two cases are tested apart.
    if (image->transformFlags & OXEL_TRANSFORM_IROT) {
      EXPECT_EQ(info["rotation"].number, image->irot.angle);
    } else {
      EXPECT_TRUE(info["rotation"].isNull());
    }
    if (image->transformFlags & OXEL_TRANSFORM_IMIR) {
      EXPECT_EQ(info["mirror"].number, image->imir.axis);
    } else {
      EXPECT_TRUE(info["mirror"].isNull());
    }
    // None of the listed files has a grid or a gain map. isNull() is also true for a key that is
    // not there at all.
    EXPECT_TRUE(info["grid"].isNull());
    EXPECT_TRUE(info["gainMap"].isNull());
    EXPECT_EQ(info["layerCount"].number, 1);
    EXPECT_EQ(info["sequence"].boolean, decoder->imageSequenceTrackPresent != 0);
    EXPECT_EQ(info["imageCount"].number, decoder->imageCount);
    EXPECT_EQ(info["timescale"].number, static_cast<double>(decoder->timescale));
    EXPECT_EQ(info["repetitionCount"].number, decoder->repetitionCount);
    EXPECT_EQ(info["colorOBUSize"].number, static_cast<double>(decoder->ioStats.colorOBUSize));
    EXPECT_EQ(info["alphaOBUSize"].number, static_cast<double>(decoder->ioStats.alphaOBUSize));
    const Json& frames = info["frames"];
    // The loop below runs over the printed list, so a list that is too short has to end the test
    // first.
    ASSERT_EQ(frames.items.size(), static_cast<size_t>(decoder->imageCount));
    for (size_t i = 0; i < frames.items.size(); ++i) {
      oxelImageTiming timing;
      ASSERT_EQ(oxelDecoderNthImageTiming(decoder, static_cast<int32_t>(i), &timing), OXEL_RESULT_OK);
      EXPECT_EQ(frames.items[i]["ptsInTimescales"].number, static_cast<double>(timing.ptsInTimescales)) << i;
      EXPECT_EQ(frames.items[i]["durationInTimescales"].number, static_cast<double>(timing.durationInTimescales));
      // A time in seconds can be a fraction and passes through decimal text, so it may differ in
      // the last bits. The counts in timescale units are whole and are compared exactly.
      EXPECT_DOUBLE_EQ(frames.items[i]["pts"].number, timing.pts);
      EXPECT_EQ(frames.items[i]["keyframe"].boolean, oxelDecoderIsKeyframe(decoder, static_cast<uint32_t>(i)) != 0);
    }
  }
}

// Compares every field whatever the type: fields that a type does not use keep their defaults on
// both sides. Numbers must be exactly equal, which suits two texts printed by the same tool.
bool sameJson(const Json& a, const Json& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.number != b.number || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!sameJson(a.items[i], b.items[i])) return false;
  // Looking up only the keys of a is enough, because the sizes were found equal. has() is needed
  // as well: without it a missing key would compare equal to a null.
  for (const auto& [key, value] : a.members)
    if (!b.has(key) || !sameJson(value, b[key])) return false;
  return true;
}

// A file of more than 4 GiB (a hole before its media data) is described and
// decoded as the original: no 32-bit file position anywhere on the way.
TEST(ToolLargeFile, MediaPastFourGigabytes) {
  const std::string original = corpus("plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif");
  TempFile large(".avif");
  // Just past the 32-bit limit. A position cut to 32 bits would come out as 4096 and point to the
  // wrong bytes instead of failing by luck.
  const uint64_t mdatOffset = (uint64_t{1} << 32) + 4096;
  std::string why;
  const test::HoleFile written = test::writeWithMediaAfterHole(test::readFile(original), mdatOffset, large.path(), &why);
  // A lack of disk space says nothing about the tool, so the test is skipped. Other failures to
  // write still count.
  if (written == test::HoleFile::kNoRoom) GTEST_SKIP() << why;
  ASSERT_EQ(written, test::HoleFile::kWritten) << why;
  struct stat status;
  // The size is asked of the file system; reading the file to count its bytes would take more than
  // 4 GiB of memory.
  ASSERT_EQ(stat(large.path().c_str(), &status), 0);
  const uint64_t largeSize = static_cast<uint64_t>(status.st_size);

  Json expected = infoJson(original);
  Json got = infoJson(large.path());
  EXPECT_EQ(got["fileSize"].number, static_cast<double>(largeSize));
  // The name and the size are the two entries that have to differ, so they are taken out of both
  // before everything else is compared.
  for (Json* info : {&expected, &got}) {
    info->members.erase("file");
    info->members.erase("fileSize");
  }
  EXPECT_TRUE(sameJson(got, expected));
  // The plain text report prints the size on its own path, so it is checked besides the JSON.
  const ToolRun text = runTool({"info", large.path()});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_NE(text.output.find("(" + std::to_string(largeSize) + " bytes)"), std::string::npos) << text.output;

  TempFile expectedPng(".png"), gotPng(".png");
  ASSERT_EQ(runTool({"decode", original, "-o", expectedPng.path()}).exitCode, 0);
  const ToolRun decoded = runTool({"decode", large.path(), "-o", gotPng.path()});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
  // An infinite PSNR means that no sample differs.
  EXPECT_EQ(test::psnr(readPicture(gotPng.path()), readPicture(expectedPng.path()), test::kChannelsRGB | test::kChannelA),
            std::numeric_limits<double>::infinity());
}

TEST(ToolInfo, CleanApertureNeedsNoStrictAndShowsTheCrop) {
  // The refusal has to say which rule was broken and how to get round it. Its code is 1, since the
  // command line itself is fine.
  const ToolRun strict = runTool({"info", corpus("kimono.crop.avif")});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_NE(strict.output.find("[Strict]"), std::string::npos) << strict.output;
  EXPECT_NE(strict.output.find("--no-strict"), std::string::npos) << strict.output;
  const Json info = infoJson(corpus("kimono.crop.avif"), {"--no-strict"});
  const Json& crop = info["cleanAperture"]["cropRect"];
  // The same rectangle as the link-u rendering, kimono.crop.png.
  const Picture shown = readPicture(corpus("kimono.crop.png"));
  EXPECT_EQ(crop["width"].number, shown.width);
  EXPECT_EQ(crop["height"].number, shown.height);
  // The crop has an edge on a half pixel, so a rectangle in whole pixels can only be reached by
  // rounding, and the tool has to say that it did so.
  EXPECT_TRUE(crop["rounded"].boolean);
}

// ---------------------------------------------------------------------------------

TEST(ToolEncode, PngRoundTripsPixelsAndLayouts) {
  // Lossless RGB is coded with matrix 0, which keeps the three channels as they are; other
  // matrices mix them and round. Lossless gray needs no such care and stays at 6, since it has no
  // chroma. The lower bars belong to the cases that also lose chroma resolution.
  const struct {
    const char* name;
    uint32_t depth;
    uint32_t channels;
    std::vector<std::string> args;
    const char* yuvFormat;
    uint32_t codedDepth;
    const char* range;
    uint16_t matrix;
    double minPsnr;  // RGB and alpha against the source; infinity: lossless
  } cases[] = {
      {"8-bit RGB lossless", 8, 3, {"-l"}, "YUV444", 8, "full", 0, std::numeric_limits<double>::infinity()},
      {"8-bit RGBA lossless", 8, 4, {"-l"}, "YUV444", 8, "full", 0, std::numeric_limits<double>::infinity()},
      {"16-bit RGBA", 16, 4, {"-q", "90", "--yuv", "444", "-d", "12"}, "YUV444", 12, "full", 6, 40.0},
      {"8-bit gray", 8, 1, {"-q", "90"}, "YUV400", 8, "full", 6, 38.0},
      {"8-bit gray-alpha lossless", 8, 2, {"-l"}, "YUV400", 8, "full", 6, std::numeric_limits<double>::infinity()},
      {"10-bit 4:2:0 limited", 8, 3, {"--yuv", "420", "-d", "10", "-r", "limited", "-q", "90"}, "YUV420", 10,
       "limited", 6, 32.0},
      {"4:2:2 with CICP", 8, 3, {"--yuv", "422", "--cicp", "9/16/9", "-q", "90"}, "YUV422", 8, "full", 9, 32.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Layouts with two and four channels are the ones that carry alpha; for the others makePicture
    // fills in full opacity.
    const Picture source = makePicture(96, 64, c.depth, c.channels == 2 || c.channels == 4);
    TempFile png(".png"), avif(".avif"), back(".png");
    ASSERT_TRUE(writeTestPng(png.path(), source, c.channels));
    std::vector<std::string> args = {"encode", png.path(), "-o", avif.path(), "-s", "9", "--psnr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // --psnr compares the written file, decoded to RGB at the source's
    // depth, with the source's pixels: every channel of a lossless file is
    // exact.
    const size_t line = run.output.find("PSNR R ");
    ASSERT_NE(line, std::string::npos) << run.output;
    // Cut to this one line, so that digits elsewhere in the output cannot disturb the search
    // below.
    const std::string figures = run.output.substr(line, run.output.find('\n', line) - line);
    const size_t together = figures.find("together ");
    ASSERT_NE(together, std::string::npos) << figures;
    // An exact channel is printed as a word and not as a number, so one digit anywhere in the line
    // means that some channel is off.
    if (std::isinf(c.minPsnr)) {
      EXPECT_EQ(figures.find_first_of("0123456789"), std::string::npos) << figures;
    } else {
      // The 9 skips "together " with its space, and atof reads the figure that follows.
      EXPECT_GE(atof(figures.c_str() + together + 9), c.minPsnr) << figures;
    }
    const Json info = infoJson(avif.path());
    EXPECT_EQ(info["yuvFormat"].text, c.yuvFormat);
    EXPECT_EQ(info["depth"].number, c.codedDepth);
    EXPECT_EQ(info["yuvRange"].text, c.range);
    EXPECT_EQ(info["matrixCoefficients"].number, c.matrix);
    EXPECT_EQ(info["alpha"].boolean, source.hasAlpha);
    const ToolRun decode =
        runTool({"decode", avif.path(), "-o", back.path(), "--depth", c.depth > 8 ? "16" : "8"});
    ASSERT_EQ(decode.exitCode, 0) << decode.output;
    const PngChunks chunks = readPngChunks(back.path());
    // A 16-bit source is coded at 12 bits here and has to come back in a 16-bit file.
    EXPECT_EQ(chunks.bitDepth, c.depth);
    // Gray in, gray out.
    EXPECT_EQ((chunks.colorType & PNG_COLOR_MASK_COLOR) != 0, c.channels >= 3);
    Picture expected = source;
    if (c.channels <= 2) {
      // writeTestPng stored red alone for the gray layouts, so the other two channels of the
      // source were lost on purpose. A gray PNG reads back with all three equal.
      for (size_t i = 0; i < expected.rgba.size(); i += 4) expected.rgba[i + 1] = expected.rgba[i + 2] = expected.rgba[i];
    }
    const Picture decoded = readPicture(back.path());
    // With an infinite bar only an exact match passes, as no finite PSNR reaches it.
    EXPECT_GE(test::psnr(decoded, expected, test::kChannelsRGB), c.minPsnr);
    if (source.hasAlpha) {
      EXPECT_GE(test::psnr(decoded, expected, test::kChannelA), c.minPsnr);
    }
  }
}

TEST(ToolEncode, PngMetadataTravelsBothWays) {
  const Picture source = makePicture(64, 48, 8, false);
  PngExtras extras;
  extras.icc = corpusIccProfile();
  // Orientation 1 means upright: nothing has to be turned or patched, so the Exif bytes can be
  // compared unchanged at the end.
  extras.exif = exifWithOrientation(1);
  extras.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><test/></x:xmpmeta>";
  // corpusIccProfile returns nothing on failure. Going on would test a file without a profile and
  // give misleading errors.
  ASSERT_FALSE(extras.icc.empty());
  TempFile png(".png"), avif(".avif"), back(".png"), iccFile(".icc");
  ASSERT_TRUE(writeTestPng(png.path(), source, 3, extras));
  const ToolRun run = runTool({"encode", png.path(), "-o", avif.path(), "-s", "9"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Json info = infoJson(avif.path());
  // Sizes are a first check on the AVIF in the middle. The contents are compared after the way
  // back, where the chunks are read without libpng.
  EXPECT_EQ(info["iccSize"].number, extras.icc.size());
  EXPECT_EQ(info["exifSize"].number, extras.exif.size());
  EXPECT_EQ(info["xmpSize"].number, extras.xmp.size());
  // A profile describes the colours; CICP leaves primaries and transfer open.
  EXPECT_EQ(info["colorPrimaries"].number, 2);
  EXPECT_EQ(info["transferCharacteristics"].number, 2);
  const ToolRun decode = runTool({"decode", avif.path(), "-o", back.path()});
  ASSERT_EQ(decode.exitCode, 0) << decode.output;
  const PngChunks chunks = readPngChunks(back.path());
  ASSERT_TRUE(chunks.ok);
  EXPECT_TRUE(chunks.icc == extras.icc);
  EXPECT_TRUE(chunks.exif == extras.exif);
  EXPECT_EQ(chunks.xmp, extras.xmp);
  // The profile already describes the colours, so the PNG must not carry a second description
  // beside it.
  EXPECT_TRUE(chunks.cicp.empty());

  // Leaving metadata out, and replacing the profile from a file.
  const ToolRun ignored = runTool({"encode", png.path(), "-o", avif.path(), "-s", "9", "--ignore-exif", "--ignore-xmp",
                               "--ignore-icc"});
  ASSERT_EQ(ignored.exitCode, 0) << ignored.output;
  info = infoJson(avif.path());
  EXPECT_EQ(info["iccSize"].number, 0);
  EXPECT_EQ(info["exifSize"].number, 0);
  EXPECT_EQ(info["xmpSize"].number, 0);
  // With the profile ignored, the file has to state its colours by number: 1 and 13, the BT.709
  // primaries and the sRGB transfer.
  EXPECT_EQ(info["colorPrimaries"].number, 1);
  EXPECT_EQ(info["transferCharacteristics"].number, 13);
  // Another profile, told apart by its size.
  std::vector<uint8_t> otherIcc = extras.icc;
  otherIcc.resize(otherIcc.size() + 4);
  // A profile starts with its own length, high byte first, so the low byte is at index 3. It has
  // to follow the four added zeros, or the profile contradicts itself. Changing this byte alone is
  // enough only while the addition carries into no higher byte.
  otherIcc[3] = static_cast<uint8_t>(otherIcc.size());
  ASSERT_TRUE(test::writeFile(iccFile.path(), otherIcc));
  // The PNG still holds its first profile. --ignore-icc leaves that one out, so the size found
  // afterwards can come only from the file given with --icc.
  const ToolRun replaced = runTool({"encode", png.path(), "-o", avif.path(), "-s", "9", "--ignore-icc", "--icc",
                                iccFile.path()});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.output;
  EXPECT_EQ(infoJson(avif.path())["iccSize"].number, otherIcc.size());
}

TEST(ToolEncode, JpegExifOrientationBecomesRotation) {
  // Not square, so a missing quarter turn also shows in the width and height.
  const Picture source = makePicture(80, 48, 8, false);
  const std::vector<uint8_t> icc = corpusIccProfile();
  const std::vector<uint8_t> exif = exifWithOrientation(6);  // shown turned 90 degrees clockwise
  TempFile jpg(".jpg"), avif(".avif"), shown(".png"), coded(".png");
  ASSERT_TRUE(writeTestJpeg(jpg.path(), source, exif, icc));
  const ToolRun run = runTool({"encode", jpg.path(), "-o", avif.path(), "-s", "9", "-q", "90"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Json info = infoJson(avif.path());
  // The original orientation stays readable in the Exif, while the rotation property is what makes
  // readers turn the picture.
  EXPECT_EQ(info["exifOrientation"].number, 6);
  EXPECT_EQ(info["exifSize"].number, exif.size());
  // The property counts quarter turns anticlockwise, so one turn clockwise is three of them.
  EXPECT_EQ(info["rotation"].number, 3);  // 270 degrees anticlockwise
  EXPECT_TRUE(info["mirror"].isNull());
  EXPECT_EQ(info["iccSize"].number, icc.size());

  const ToolRun decodeShown = runTool({"decode", avif.path(), "-o", shown.path()});
  ASSERT_EQ(decodeShown.exitCode, 0) << decodeShown.output;
  // Without the transform the picture must match the source as it lies: the encoder records the
  // turn and does not move pixels.
  const ToolRun decodeCoded = runTool({"decode", "--no-transform", avif.path(), "-o", coded.path()});
  ASSERT_EQ(decodeCoded.exitCode, 0) << decodeCoded.output;
  // JPEG and AV1 losses together stay above this; a turn the wrong way
  // falls far below.
  constexpr double kBar = 30.0;
  EXPECT_GE(test::psnr(readPicture(coded.path()), source, test::kChannelsRGB), kBar);
  // rotatePicture is given the same count, 3, that info reported, so both use the same unit and
  // direction.
  EXPECT_GE(test::psnr(readPicture(shown.path()), test::rotatePicture(source, 3), test::kChannelsRGB), kBar);
  // The pixels are turned now: the written Exif must not turn them again.
  const PngChunks chunks = readPngChunks(shown.path());
  // Byte 18 is where exifWithOrientation puts its argument. Nothing else may change, so the whole
  // payload is compared with that one byte set to 1, upright.
  std::vector<uint8_t> upright = exif;
  upright[18] = 1;
  EXPECT_TRUE(chunks.exif == upright);
  EXPECT_TRUE(chunks.icc == icc);
  // An independent reader turns the picture the same way.
  if (test::heifToolsAvailable()) {
    Picture heif;
    std::string error;
    ASSERT_TRUE(test::heifConvert(avif.path(), &heif, &error)) << error;
    // A quarter turn swaps the sides: 80x48 is shown as 48x80.
    EXPECT_EQ(heif.width, source.height);
    EXPECT_EQ(heif.height, source.width);
  }
}

TEST(ToolEncode, Y4MLayoutsRoundTripLosslessly) {
  const struct {
    Y4MLayout layout;
    // Starts with a space because it is joined directly to the colour tag in the header line.
    std::string extraHeader;
    const char* yuvFormat;
  } cases[] = {
      {{"420jpeg", 8, 1, 1, true, false}, "", "YUV420"},
      {{"420mpeg2", 8, 1, 1, true, false}, " XYSCSS=420MPEG2 XCOLORRANGE=FULL", "YUV420"},
      {{"422p10", 10, 1, 0, true, false}, " XYSCSS=422P10", "YUV422"},
      {{"444p12", 12, 0, 0, true, false}, "", "YUV444"},
      {{"mono", 8, 0, 0, false, false}, "", "YUV400"},
      {{"mono12", 12, 0, 0, false, false}, "", "YUV400"},
      {{"444alpha", 8, 0, 0, true, true}, "", "YUV444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.tag);
    TempFile source(".y4m"), avif(".avifs"), back(".y4m");
    // Odd sizes: chroma planes round up.
    const auto frames = writeTestY4M(source.path(), 33, 17, c.layout, 3, c.extraHeader);
    ASSERT_EQ(frames.size(), 3u);
    // Y4M input is YUV already, so lossless coding keeps its samples in any layout. From RGB input
    // the same option refuses 4:2:0, which would drop chroma.
    const ToolRun run = runTool({"encode", source.path(), "-o", avif.path(), "-l", "-s", "9"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Json info = infoJson(avif.path());
    EXPECT_EQ(info["yuvFormat"].text, c.yuvFormat);
    EXPECT_EQ(info["depth"].number, c.layout.depth);
    EXPECT_EQ(info["alpha"].boolean, c.layout.alpha);
    EXPECT_EQ(info["imageCount"].number, 3);
    EXPECT_EQ(info["timescale"].number, 25);  // F25:1
    ASSERT_EQ(info["frames"].items.size(), 3u);
    // Timestamps count from 0 in units of 1/25 second, so the third frame starts at 2, or 0.08
    // seconds.
    EXPECT_EQ(info["frames"].items[2]["ptsInTimescales"].number, 2);
    const ToolRun decode = runTool({"decode", avif.path(), "-o", back.path()});
    ASSERT_EQ(decode.exitCode, 0) << decode.output;
    const Y4MFile file = readY4M(back.path(), c.layout);
    ASSERT_TRUE(file.ok) << file.header;
    // The spaces on both sides make this the whole tag: "mono" would otherwise be found in
    // "mono12" too.
    EXPECT_NE(file.header.find(std::string(" C") + c.layout.tag + " "), std::string::npos) << file.header;
    ASSERT_EQ(file.frames.size(), 3u);
    // A frame holds all its planes, so for 444alpha this covers the alpha samples as well.
    for (size_t f = 0; f < 3; ++f) EXPECT_TRUE(file.frames[f] == frames[f]) << "frame " << f;
  }
}

// An AVIF input is taken as decoded; a new depth rescales its samples.
TEST(ToolEncode, AvifInputIsCodedAgainAtAnotherDepth) {
  const std::string source = corpus("plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif");
  TempFile avif(".avif"), png(".png");
  // Quality 95 is close to lossless, so an error in rescaling from 8 to 10 bits is not hidden by
  // coding loss.
  const ToolRun run = runTool({"encode", source, "-o", avif.path(), "-s", "9", "-q", "95", "-d", "10"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Json info = infoJson(avif.path());
  const Json original = infoJson(source);
  EXPECT_EQ(info["depth"].number, 10);
  // Format and range are compared with the source's own report: the depth is the one property that
  // the command asked to change.
  EXPECT_EQ(info["yuvFormat"].text, original["yuvFormat"].text);
  EXPECT_EQ(info["yuvRange"].text, original["yuvRange"].text);
  EXPECT_TRUE(info["alpha"].boolean);
  const ToolRun decode = runTool({"decode", avif.path(), "--depth", "8", "-o", png.path()});
  ASSERT_EQ(decode.exitCode, 0) << decode.output;
  Picture expected;
  // The reference is the source decoded by the library at 8 bits, the depth asked of the tool, so
  // neither side needs scaling before the comparison.
  ASSERT_TRUE(libraryPicture(source, 8, 0, &expected));
  const Picture decoded = readPicture(png.path());
  // A rescale off by a factor or with the range mistaken is far below.
  EXPECT_GE(test::psnr(decoded, expected, test::kChannelsRGB), 35.0);
  EXPECT_GE(test::psnr(decoded, expected, test::kChannelA), 35.0);
}

TEST(ToolEncode, SeveralInputsMakeASequenceWithTiming) {
  TempFile a(".png"), b(".png"), c(".png"), avif(".avifs");
  // Different seeds give clearly different frames, so frames that were swapped or repeated would
  // miss the bars below.
  ASSERT_TRUE(writeTestPng(a.path(), makePicture(64, 32, 8, true, 1), 4));
  ASSERT_TRUE(writeTestPng(b.path(), makePicture(64, 32, 8, true, 2), 4));
  // Without alpha: the sequence keeps alpha, this frame opaque.
  ASSERT_TRUE(writeTestPng(c.path(), makePicture(64, 32, 8, false, 3), 3));
  // At 30000/1001 the timescale is 30000 and a frame lasts 1001 units, so three frames make 3003.
  const ToolRun run = runTool({"encode", a.path(), b.path(), c.path(), "-o", avif.path(), "-s", "9", "--fps",
                           "30000/1001", "--repetition", "2", "--keyframe", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // No progress display when stderr is not a terminal.
  EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
  const Json info = infoJson(avif.path());
  EXPECT_EQ(info["majorBrand"].text, "avis");
  EXPECT_TRUE(info["sequence"].boolean);
  EXPECT_TRUE(info["alpha"].boolean);
  EXPECT_EQ(info["imageCount"].number, 3);
  EXPECT_EQ(info["timescale"].number, 30000);
  EXPECT_EQ(info["durationInTimescales"].number, 3003);
  EXPECT_EQ(info["repetitionCount"].number, 2);
  ASSERT_EQ(info["frames"].items.size(), 3u);
  // The first frame must be a keyframe, as nothing comes before it to predict from.
  EXPECT_TRUE(info["frames"].items[0]["keyframe"].boolean);
  EXPECT_EQ(info["frames"].items[1]["durationInTimescales"].number, 1001);
  // The last frame's pixels, as the tool writes them, against its source.
  TempFile lastPng(".png");
  const ToolRun last = runTool({"decode", avif.path(), "--index", "2", "-o", lastPng.path()});
  ASSERT_EQ(last.exitCode, 0) << last.output;
  const Picture lastFrame = readPicture(lastPng.path());
  // Built again with the same size, depth and seed, which gives exactly the picture that was
  // written above.
  const Picture lastSource = makePicture(64, 32, 8, false, 3);
  EXPECT_GE(test::psnr(lastFrame, lastSource, test::kChannelsRGB), 30.0);
  // Filled opaque, not left as it was allocated.
  EXPECT_GE(test::psnr(lastFrame, lastSource, test::kChannelA), 45.0);

  // Frames of another size are refused by name.
  TempFile small(".png");
  ASSERT_TRUE(writeTestPng(small.path(), makePicture(32, 32, 8, true), 4));
  // The message has to name the input at fault and give both sizes, since a command line may list
  // many files.
  const ToolRun mixed = runTool({"encode", a.path(), small.path(), "-o", avif.path(), "-s", "9", "--sequence"});
  EXPECT_EQ(mixed.exitCode, 1);
  EXPECT_NE(mixed.output.find(small.path() + " is 32x32 but the first frame is 64x32"), std::string::npos)
      << mixed.output;

  // What libpng put up with in a later input is said too: here the CRC of
  // its Exif chunk, which it drops with a warning.
  TempFile damaged(".png");
  PngExtras extras;
  extras.exif = exifWithOrientation(1);
  ASSERT_TRUE(writeTestPng(damaged.path(), makePicture(64, 32, 8, true, 2), 4, extras));
  std::vector<uint8_t> bytes = test::readFile(damaged.path());
  const uint8_t type[] = {'e', 'X', 'I', 'f'};
  // The match is at the chunk's type. Its length lies in the four bytes before, its data starts
  // four bytes after, and the CRC follows the data: with 26 bytes of Exif that is 30 bytes past
  // the match.
  const auto chunk = std::search(bytes.begin(), bytes.end(), std::begin(type), std::end(type));
  ASSERT_NE(chunk, bytes.end());
  const size_t crcAt = static_cast<size_t>(chunk - bytes.begin()) + 4 + bigEndian32(&*chunk - 4);
  ASSERT_LT(crcAt, bytes.size());
  // One flipped bit is enough to make the CRC wrong while the length and data stay intact, so the
  // chunks after it can still be found.
  bytes[crcAt] ^= 1;
  ASSERT_TRUE(test::writeFile(damaged.path(), bytes));
  const ToolRun warned = runTool({"encode", a.path(), damaged.path(), "-o", avif.path(), "-s", "9", "--sequence"});
  // A damaged chunk beside the pixels is worth a warning and not a refusal, so the sequence is
  // still written.
  EXPECT_EQ(warned.exitCode, 0) << warned.output;
  EXPECT_NE(warned.output.find("oxel encode: warning: " + damaged.path() + ": libpng: "), std::string::npos)
      << warned.output;
}

TEST(ToolEncode, GridSplitsThePictureIntoCells) {
  const Picture source = makePicture(256, 192, 8, true);
  TempFile png(".png"), avif(".avif"), back(".png");
  ASSERT_TRUE(writeTestPng(png.path(), source, 4));
  // 256 does not divide by 3, so the cells together cannot simply be thirds of the picture. The
  // output size checked below must still be 256.
  const ToolRun run = runTool({"encode", png.path(), "-o", avif.path(), "-s", "9", "-q", "90", "--grid", "3x2",
                           "--yuv", "420"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Json info = infoJson(avif.path());
  // Reading the entries of a missing grid would give zeros, so the test stops here with a clearer
  // failure.
  ASSERT_FALSE(info["grid"].isNull());
  EXPECT_EQ(info["grid"]["columns"].number, 3);
  EXPECT_EQ(info["grid"]["rows"].number, 2);
  EXPECT_EQ(info["grid"]["outputWidth"].number, 256);
  EXPECT_EQ(info["grid"]["outputHeight"].number, 192);
  EXPECT_TRUE(info["alpha"].boolean);
  const ToolRun decode = runTool({"decode", avif.path(), "-o", back.path()});
  ASSERT_EQ(decode.exitCode, 0) << decode.output;
  const Picture decoded = readPicture(back.path());
  // Cells in the wrong place would fall far below.
  EXPECT_GE(test::psnr(decoded, source, test::kChannelsRGB), 30.0);
  EXPECT_GE(test::psnr(decoded, source, test::kChannelA), 30.0);
  if (test::heifToolsAvailable()) {
    Picture heif;
    std::string error;
    ASSERT_TRUE(test::heifConvert(avif.path(), &heif, &error)) << error;
    // A second reader puts the cells together from the file's own description, which shows that
    // the layout is right for others too.
    EXPECT_GE(test::psnr(heif, source, test::kChannelsRGB), 30.0);
  }
  // Odd sizes cannot be split for 4:2:0; the library says why.
  TempFile odd(".png");
  ASSERT_TRUE(writeTestPng(odd.path(), makePicture(255, 192, 8, false), 3));
  // A width of 255 is odd, and with halved chroma the cells cannot line up. The tool has to pass
  // on the library's reason, not hide it behind its own wording.
  const ToolRun refused = runTool({"encode", odd.path(), "-o", avif.path(), "-s", "9", "--grid", "2x2", "--yuv", "420"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find(oxelResultToString(OXEL_RESULT_INVALID_IMAGE_GRID)), std::string::npos)
      << refused.output;
}

TEST(ToolEncode, LayersRefineTheSamePicture) {
  const Picture source = makePicture(128, 96, 8, false);
  TempFile png(".png"), avif(".avif"), layer(".png");
  ASSERT_TRUE(writeTestPng(png.path(), source, 3));
  const ToolRun run = runTool({"encode", png.path(), "-o", avif.path(), "-s", "9", "-q", "90", "--layers", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Json info = infoJson(avif.path());
  // --layers counts the coarser layers that come before the final one, so 2 gives three in the
  // file, all belonging to one image.
  EXPECT_EQ(info["layerCount"].number, 3);
  EXPECT_EQ(info["progressiveState"].text, "Available");
  EXPECT_EQ(info["imageCount"].number, 1);
  double previous = 0;
  for (const char* index : {"0", "1", "2"}) {
    SCOPED_TRACE(index);
    // --progressive makes the index choose a layer; the file holds a single image, so no other
    // frame could be meant.
    const ToolRun decode = runTool({"decode", "--progressive", "--index", index, avif.path(), "-o", layer.path()});
    ASSERT_EQ(decode.exitCode, 0) << decode.output;
    const double psnr = test::psnr(readPicture(layer.path()), source, test::kChannelsRGB);
    // Strictly greater: a layer that only repeats the one before it would fail. Starting from 0
    // lets the first layer pass with any positive figure.
    EXPECT_GT(psnr, previous);
    previous = psnr;
  }
  // With three layers the valid indexes are 0 to 2, so 3 is the first one past the end.
  const ToolRun past = runTool({"decode", "--progressive", "--index", "3", avif.path(), "-o", layer.path()});
  EXPECT_EQ(past.exitCode, 1);
  EXPECT_NE(past.output.find("past the last frame"), std::string::npos) << past.output;
  // At the default speed too, and never ending in a layer that would not
  // be lossless.
  EXPECT_EQ(runTool({"encode", png.path(), "-o", avif.path(), "--layers", "1"}).exitCode, 0);
  const ToolRun lossless = runTool({"encode", png.path(), "-o", avif.path(), "--layers", "1", "--lossless"});
  EXPECT_EQ(lossless.exitCode, 1);
  // The whole output is compared, not a part of it, so an extra line or a changed wording fails as
  // well.
  EXPECT_EQ(lossless.output,
            "oxel encode: error: encoding layer 1 failed: Not implemented (quality 100 (lossless) cannot follow "
            "lossy layers: libaom codes layers in real-time mode)\n");
}

TEST(ToolEncode, GainMapFromAnHdrRendition) {
  const Picture sdr = makePicture(64, 48, 8, false, 1);
  // The same picture, brighter, as 16-bit PQ.
  Picture hdr = makePicture(64, 48, 16, false, 1);
  for (size_t i = 0; i < hdr.rgba.size(); ++i)
    if (i % 4 != 3) hdr.rgba[i] = static_cast<uint16_t>(hdr.rgba[i] * 0.75);
  TempFile sdrPng(".png"), hdrPng(".png"), avif(".avif"), base(".png"), plain(".png"), bright(".png");
  ASSERT_TRUE(writeTestPng(sdrPng.path(), sdr, 3));
  ASSERT_TRUE(writeTestPng(hdrPng.path(), hdr, 3));
  // The numbers after --hdr-cicp describe the second input, as the PNG written here says nothing
  // about its colours.
  const ToolRun run = runTool({"encode", sdrPng.path(), "--hdr", hdrPng.path(), "--hdr-cicp", "9/16/9", "-o",
                           avif.path(), "-s", "9", "-q", "90"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Json info = infoJson(avif.path());
  const Json& gainMap = info["gainMap"];
  // Without a gain map every lookup below would give 0, so the test ends here.
  ASSERT_FALSE(gainMap.isNull());
  EXPECT_EQ(gainMap["width"].number, 64);
  EXPECT_EQ(gainMap["yuvFormat"].text, "YUV444");
  EXPECT_EQ(gainMap["altColorPrimaries"].number, 9);
  EXPECT_EQ(gainMap["altTransferCharacteristics"].number, 16);
  // The alternate rendition is the brighter one, so it must need more headroom than the base.
  // Mixing up the two inputs would reverse this.
  EXPECT_GT(gainMap["alternateHdrHeadroom"].number, gainMap["baseHdrHeadroom"].number);

  // At the base's headroom the rendition is the base itself.
  ASSERT_EQ(runTool({"decode", avif.path(), "-o", plain.path()}).exitCode, 0);
  const ToolRun atBase = runTool({"decode", avif.path(), "--headroom", "0", "-o", base.path()});
  ASSERT_EQ(atBase.exitCode, 0) << atBase.output;
  // Not asked to be identical: applying the map takes a path of its own with its own rounding,
  // even where it should change nothing.
  EXPECT_GE(test::psnr(readPicture(base.path()), readPicture(plain.path()), test::kChannelsRGB), 50.0);
  // Above it: 16-bit PQ, said so in a cICP chunk.
  const ToolRun above = runTool({"decode", avif.path(), "--headroom", "4", "-o", bright.path()});
  ASSERT_EQ(above.exitCode, 0) << above.output;
  const PngChunks chunks = readPngChunks(bright.path());
  EXPECT_EQ(chunks.bitDepth, 16);
  // The four bytes are primaries, transfer, matrix and full-range flag. The transfer is 16 for PQ,
  // and the matrix is 0 because PNG stores RGB. The primaries are 1, those of the base, and not
  // the 9 of the HDR input.
  EXPECT_TRUE(chunks.cicp == std::vector<uint8_t>({1, 16, 0, 1}));

  const ToolRun single = runTool({"encode", sdrPng.path(), "--hdr", hdrPng.path(), "--gain-map-yuv", "400", "-o",
                              avif.path(), "-s", "9"});
  ASSERT_EQ(single.exitCode, 0) << single.output;
  // A map of one channel has no chroma, which shows as YUV400; the map made without the option had
  // all three.
  EXPECT_EQ(infoJson(avif.path())["gainMap"]["yuvFormat"].text, "YUV400");
}

// ---------------------------------------------------------------------------------

TEST(ToolErrors, BrokenAvifInputsFailWithTheLibrarysMessage) {
  const std::vector<uint8_t> kimono = test::readFile(corpus("kimono.avif"));
  TempFile truncated(".avif"), empty(".avif"), notAvif(".avif");
  // The first 2000 bytes keep the start of the file, so it is still known as AVIF and fails later,
  // while its boxes are parsed. The empty file fails earlier, at the missing file type box, and
  // the two messages must differ.
  ASSERT_TRUE(test::writeFile(truncated.path(), kimono.data(), 2000));
  ASSERT_TRUE(test::writeFile(empty.path(), std::string()));
  ASSERT_TRUE(writeTestPng(notAvif.path(), makePicture(8, 8, 8, false), 3));
  const struct {
    const char* name;
    std::string path;
    // For the PNG only the tool's own words are compared; for the truncated and empty files the
    // library's reason has to follow them.
    std::string message;
  } cases[] = {
      {"truncated", truncated.path(), "not a readable AVIF file: " + std::string(oxelResultToString(
                                                                          OXEL_RESULT_BMFF_PARSE_FAILED))},
      {"empty", empty.path(), "not a readable AVIF file: " + std::string(oxelResultToString(OXEL_RESULT_INVALID_FTYP))},
      {"a PNG", notAvif.path(), "not a readable AVIF file: "},
      {"missing", truncated.path() + ".missing", "cannot open " + truncated.path() + ".missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile out(".png");
    // decode and info each open the file for themselves, so both must give the same message for
    // the same fault.
    const ToolRun decode = runTool({"decode", c.path, "-o", out.path()});
    EXPECT_EQ(decode.exitCode, 1) << decode.output;
    EXPECT_NE(decode.output.find(c.message), std::string::npos) << decode.output;
    // A refused input must not leave an empty or partial picture that could be taken for a result.
    EXPECT_FALSE(fileExists(out.path()));
    const ToolRun info = runTool({"info", c.path});
    EXPECT_EQ(info.exitCode, 1) << info.output;
    EXPECT_NE(info.output.find(c.message), std::string::npos) << info.output;
  }
}

TEST(ToolErrors, SequenceCutAfterItsBoxesFailsAtTheFirstMissingFrame) {
  const std::vector<uint8_t> star = test::readFile(corpus("star-8bpc.avifs"));
  TempFile cut(".avifs"), out(".y4m");
  // Three quarters keep the boxes at the start and lose sample data at the end, so the file opens
  // well and the trouble appears only while frames are decoded.
  ASSERT_TRUE(test::writeFile(cut.path(), star.data(), star.size() * 3 / 4));
  const ToolRun run = runTool({"decode", cut.path(), "-o", out.path()});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("oxel decode: error:"), std::string::npos) << run.output;
  // Earlier frames may already have been written by then. A stream that stops halfway would still
  // play, so it has to be gone after the error.
  EXPECT_FALSE(fileExists(out.path()));
}

// A stream that fails at its first frame has written nothing, so a file of
// the output's name that was there before is left alone.
TEST(ToolErrors, FailingAtTheFirstFrameKeepsAnOlderOutputFile) {
  std::vector<uint8_t> payload =
      test::codedSample(test::readFile(corpus("plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif")));
  // The first 20 bytes are kept, and from there on every third byte is changed. The boxes around
  // the payload are built correctly, so parsing succeeds and the failure comes from decoding the
  // frame.
  for (size_t i = 20; i < payload.size(); i += 3) payload[i] ^= 0x5A;
  test::AvifBuilder file;
  file.item(1, "av01", payload).imageProperties(1, 128, 128);
  TempFile broken(".avif"), out(".y4m");
  ASSERT_TRUE(test::writeFile(broken.path(), file.build()));
  // Stands for a file that the user already had under the output's name. Its text is easy to
  // recognise afterwards.
  ASSERT_TRUE(test::writeFile(out.path(), std::string("an older file")));
  const ToolRun run = runTool({"decode", broken.path(), "-o", out.path()});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  // Confirms that the run got as far as decoding: a refusal at opening would also leave the older
  // file alone, but would prove nothing here.
  EXPECT_NE(run.output.find(": frame 0: "), std::string::npos) << run.output;
  const std::vector<uint8_t> kept = test::readFile(out.path());
  EXPECT_TRUE(std::string(kept.begin(), kept.end()) == "an older file");
}

// info reads the grid layout with a box walk of its own: every cut and a
// run of byte changes in the boxes must give a clean answer or a clean
// refusal (the sanitizer build turns any over-read into a failure here).
TEST(ToolErrors, InfoSurvivesCutAndChangedGridFiles) {
  TempFile png(".png"), grid(".avif"), broken(".avif");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(128, 128, 8, false), 3));
  const ToolRun made = runTool({"encode", png.path(), "-o", grid.path(), "-s", "9", "-q", "10", "--grid", "2x2"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::vector<uint8_t> file = test::readFile(grid.path());
  std::vector<std::vector<uint8_t>> variants;
  // Cuts at 0, 40, 80 and so on up to 440, twelve in all when the file is that long. The empty
  // file is one of them.
  for (size_t cut = 0; cut < 480 && cut < file.size(); cut += 40) variants.emplace_back(file.begin(), file.begin() + cut);
  // A fixed start makes the changed bytes the same in every run, so a failing variant can be found
  // again by its traced number.
  uint32_t state = 99;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> changed = file;
    state = state * 1664525u + 1013904223u;
    // The place and the new value come from different bits of the state. The place stays within
    // the first 400 bytes, where the boxes are, or within the file if that is shorter.
    changed[(state >> 8) % std::min<size_t>(file.size(), 400)] = static_cast<uint8_t>(state >> 24);
    variants.push_back(changed);
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(test::writeFile(broken.path(), variants[i]));
    // runTool is used directly because infoJson would fail the test on exit code 1, which is a
    // valid answer here.
    const ToolRun run = runTool({"info", "--json", broken.path()});
    // A crash or an unexpected code ends the test at once; the output is printed with it, since
    // the variant is overwritten on the next round.
    ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n" << run.output;
    Json json;
    if (run.exitCode == 0) {
      // If the tool accepts a changed file, what it prints must still be one whole JSON value,
      // whatever the changed bytes put into it.
      EXPECT_TRUE(JsonReader(run.output).read(&json)) << run.output;
    }
  }
}

TEST(ToolErrors, BrokenPictureInputsNameTheProblem) {
  TempFile garbage(".png"), cutPng(".png"), cutY4m(".y4m"), badY4m(".y4m"), out(".avif");
  ASSERT_TRUE(test::writeFile(garbage.path(), std::string("hello, not a picture")));
  TempFile whole(".png");
  ASSERT_TRUE(writeTestPng(whole.path(), makePicture(64, 64, 8, false), 3));
  const std::vector<uint8_t> png = test::readFile(whole.path());
  // Half the file still has the PNG signature, so the format is recognised and the error comes
  // from reading the picture.
  ASSERT_TRUE(test::writeFile(cutPng.path(), png.data(), png.size() / 2));
  const Y4MLayout layout = {"420jpeg", 8, 1, 1, true, false};
  writeTestY4M(cutY4m.path(), 16, 16, layout, 2);
  // The header line takes 41 bytes. With the 6 of the marker and 384 samples (256 luma, twice 64
  // chroma), frame 0 ends at 431. Cutting at 530 therefore keeps it whole and leaves 99 bytes of
  // the next frame, so the message has to name frame 1.
  ASSERT_EQ(truncate(cutY4m.path().c_str(), 40 + 6 + 384 + 100), 0);
  ASSERT_TRUE(test::writeFile(badY4m.path(), std::string("YUV4MPEG2 W16 H16 F25:1 C411\nFRAME\n")));
  TempFile empty(".icc");
  ASSERT_TRUE(test::writeFile(empty.path(), std::string()));
  const struct {
    const char* name;
    std::string path;
    std::string message;
    // Extra arguments for the cases where the picture is good and a metadata file is at fault. The
    // message must then name that file and not the input.
    std::vector<std::string> options;
  } cases[] = {
      {"missing", garbage.path() + ".missing", "cannot open " + garbage.path() + ".missing", {}},
      {"not a picture", garbage.path(), "not a PNG, JPEG, PAM/PPM/PGM, Y4M or AVIF file", {}},
      {"truncated PNG", cutPng.path(), "not a readable PNG file", {}},
      {"truncated Y4M", cutY4m.path(), "frame 1 is truncated", {}},
      {"unknown Y4M layout", badY4m.path(), "unsupported Y4M colour space C411", {}},
      // Metadata files given on the command line.
      {"Exif file without a TIFF header", whole.path(), garbage.path() + " is not an Exif payload",
       {"--exif", garbage.path()}},
      {"empty ICC file", whole.path(), empty.path() + " is empty", {"--icc", empty.path()}},
      {"missing XMP file", whole.path(), "cannot open " + garbage.path() + ".xmp", {"--xmp", garbage.path() + ".xmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"encode", c.path, "-o", out.path(), "-s", "9"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // All cases share one output name, so a file left by any of them would also fail the ones
    // after it.
    EXPECT_FALSE(fileExists(out.path()));
  }
}

}  // namespace
}  // namespace oxel
