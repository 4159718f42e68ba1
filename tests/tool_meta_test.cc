// The oxel tool's resizing (--resize, --max-size, --thumbnail) and metadata
// options, through the real program.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tool_support.h"

namespace oxel {
namespace tooltest {
namespace {

// One row drives both commands: the source is encoded with the options, then an unscaled file is
// decoded with the same options, and both must give the expected size. Options must hold at least
// a flag and its value, because the trace message reads the first two entries.
struct ResizeCase {
  uint32_t width, height;
  const char* yuv;
  std::vector<std::string> options;
  uint32_t expectedWidth, expectedHeight;
};

// A side given as 0 is derived from the other one and rounded to the nearest pixel, with a floor
// of one. For --thumbnail 8, 23 * 8 / 37 = 4.97 gives 5; for the 300x1 picture, 1 * 5 / 300 would
// round to 0 and is held at 1.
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

// Scaling is checked on both sides of the file: first in the size that info reports after a scaled
// encode, then in the PNG and the Y4M decoded from an encode without resize options.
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
    // Index 4 is the value after -o in the list built above, so the resize options appended behind
    // it stay in place. Adding or removing an argument before it means changing this index.
    args[4] = y4m.path();
    run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<uint8_t> stream = test::readFile(y4m.path());
    // A Y4M header is one text line, so the search stops at the first newline and leaves the
    // binary frame data out of the string.
    const std::string header(stream.begin(), std::find(stream.begin(), stream.end(), '\n'));
    // The spaces around the two fields make the match exact: an expected H10 is not found in a
    // header that says H100.
    EXPECT_NE(header.find(" W" + std::to_string(c.expectedWidth) + " H" + std::to_string(c.expectedHeight) + " "),
              std::string::npos)
        << header;
  }
}

TEST(ToolResize, SizesAreThoseOfThePictureAsShown) {
  // Orientation 6 turns the picture a quarter: the 40x24 JPEG shows as 24x40.
  TempFile jpeg(".jpg"), avif(".avif"), out(".png");
  ASSERT_TRUE(writeTestJpeg(jpeg.path(), makePicture(40, 24, 8, false), exifWithOrientation(6), {}));
  // The width of 12 is that of the picture as shown, 24x40, so it shows as 12x20. Before the turn
  // that is 20x12, the size info must report.
  ToolRun run = runTool({"encode", "--quiet", "-s", "9", "--resize", "12x0", jpeg.path(), "-o", avif.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Json info = infoJson(avif.path());
  EXPECT_EQ(info["width"].number, 20);  // coded, before the turn
  EXPECT_EQ(info["height"].number, 12);
  // AVIF counts rotation in anticlockwise quarter turns, so the clockwise quarter turn of Exif
  // orientation 6 becomes 3.
  EXPECT_EQ(info["rotation"].number, 3);
  // Decoding applies the turn and limits the longer side of the shown picture: 12x20 becomes 10
  // high and 12 * 10 / 20 = 6 wide.
  run = runTool({"decode", "--quiet", "--max-size", "10", avif.path(), "-o", out.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Picture shown = readPicture(out.path());
  EXPECT_EQ(shown.width, 6u);
  EXPECT_EQ(shown.height, 10u);
}

// Both files come from the same PNG with the same thumbnail size, so -q 95 is the one difference
// between the runs. A larger colour payload in the second shows that an explicit quality overrides
// the one --thumbnail picks.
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
  // The options are tried with both commands, and the message needs to be just a part of the
  // output, since the rest differs by command.
  struct Refusal {
    std::vector<std::string> options;
    int exitCode;
    const char* message;
  };
  // Exit code 2 goes with options that are wrong in themselves, 1 with a request that fails once
  // the picture's size is known. In the last row the width 32768 is in range, but a square 16x16
  // source makes the height 32768 too, and 1073741824 pixels exceed the limit.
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
    // Decode needs an AVIF to read, so one is made from the same 16x16 PNG before its refusals
    // run. The last message therefore names the same source size for both commands.
    if (std::string(command) == "decode") {
      const ToolRun made = runTool({"encode", "--quiet", "-s", "9", png.path(), "-o", avif.path()});
      ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    for (const Refusal& r : refusals) {
      // The output is a new temporary file for each refusal, with the extension its command
      // writes, so nothing from an earlier row can affect the check at the end.
      TempFile out(std::string(command) == "encode" ? ".avif" : ".png");
      std::vector<std::string> args = {command, std::string(command) == "encode" ? png.path() : avif.path(), "-o",
                                       out.path()};
      args.insert(args.end(), r.options.begin(), r.options.end());
      const ToolRun run = runTool(args);
      EXPECT_EQ(run.exitCode, r.exitCode) << command << " " << r.options[1] << run.output;
      EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
      // A refused run may leave the output missing or empty; what fails the test is a file with
      // content.
      EXPECT_FALSE(fileExists(out.path()) && test::readFile(out.path()).size() > 0) << command;
    }
  }
}

TEST(ToolResize, DecodeScalesTheCropAndTurnOfTheFile) {
  // The cropped (and turned) picture scaled must match the unscaled one
  // sampled at the same places: the clean aperture moved with the scaling.
  for (const char* name : {"kimono.crop.avif", "kimono.mirror-vertical.rotate270.crop.avif"}) {
    SCOPED_TRACE(name);
    TempFile full(".png"), small(".png");
    ToolRun run = runTool({"decode", "--quiet", "--no-strict", corpus(name), "-o", full.path()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = runTool({"decode", "--quiet", "--no-strict", "--resize", "100x0", corpus(name), "-o", small.path()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Picture a = readPicture(full.path());
    const Picture b = readPicture(small.path());
    ASSERT_EQ(b.width, 100u);
    // The expected height comes from the cropped and turned picture that the full decode gave, not
    // from the coded size, so scaling before the crop without adjusting it would show up here.
    ASSERT_EQ(b.height, static_cast<uint32_t>(std::lround(a.height * 100.0 / a.width)));
    // Each scaled pixel is compared with the full-size pixel under its centre, (2x + 1) * a.width
    // / (2 * b.width). For a full width of 300, x = 0 reads column 1 and x = 99 reads column 298.
    // As 2x + 1 stays below 2 * b.width, the index cannot leave the picture.
    double difference = 0;
    for (uint32_t y = 0; y < b.height; ++y)
      for (uint32_t x = 0; x < b.width; ++x)
        for (int c = 0; c < 3; ++c)
          difference += std::abs(int(b.at(x, y, c)) - int(a.at((2 * x + 1) * a.width / (2 * b.width),
                                                                  (2 * y + 1) * a.height / (2 * b.height), c)));
    // The limit is on the mean difference over all pixels and three channels. Single pixels may
    // differ more, since a scaled pixel need not equal the one source pixel it is compared with.
    EXPECT_LT(difference / (3.0 * b.width * b.height), 12.0);
  }
}

// Two frames with alpha go through both scaling paths. Encoding 21x14 to width 11 gives 14 * 11 /
// 21 = 7.3, so 7 rows; the odd size also meets 4:2:0 chroma, which is halved in both directions.
TEST(ToolResize, SequenceFramesAndAlphaAreScaledAlike) {
  TempFile first(".png"), second(".png"), avif(".avif"), y4m(".y4m");
  ASSERT_TRUE(writeTestPng(first.path(), makePicture(21, 14, 8, true, 1), 4));
  ASSERT_TRUE(writeTestPng(second.path(), makePicture(21, 14, 8, true, 2), 4));
  ToolRun run = runTool({"encode", "--sequence", "--quiet", "-s", "9", "--yuv", "420", "--resize", "11x0", first.path(),
                         second.path(), "-o", avif.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Json info = infoJson(avif.path());
  EXPECT_EQ(info["width"].number, 11);
  EXPECT_EQ(info["height"].number, 7);
  EXPECT_EQ(info["imageCount"].number, 2);
  EXPECT_TRUE(info["alpha"].boolean);
  run = runTool({"decode", "--quiet", "--max-size", "5", avif.path(), "-o", y4m.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<uint8_t> stream = test::readFile(y4m.path());
  const std::string text(stream.begin(), stream.end());
  // The 14 characters compared end at the H, so the width is pinned to 5 and the height is left
  // open.
  EXPECT_EQ(text.compare(0, 14, "YUV4MPEG2 W5 H"), 0) << text.substr(0, 40);
  size_t frames = 0;
  // Y4M puts the word FRAME before each picture. The search goes on five characters later, just
  // past the word, so no marker is counted twice.
  for (size_t at = text.find("FRAME"); at != std::string::npos; at = text.find("FRAME", at + 5)) ++frames;
  EXPECT_EQ(frames, 2u);
}

// --- Metadata ---------------------------------------------------------------------

std::vector<uint8_t> pngChunk(const char* type, const std::vector<uint8_t>& data) {
  // A PNG chunk is a four-byte length, a four-byte type, the data and a four-byte CRC, with
  // numbers in big-endian order. The type must have at least four characters, as four are read
  // from it.
  std::vector<uint8_t> chunk;
  chunk.reserve(data.size() + 12);
  // The length counts the data alone, not the type or the CRC: a gAMA chunk with one 32-bit value
  // says 4 and takes 16 bytes in the file.
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(data.size() >> shift));
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<uint8_t>(type[i]));
  for (uint8_t byte : data) chunk.push_back(byte);
  // The CRC covers the type and the data but not the length, hence the four bytes skipped at the
  // start. It has to be computed before its own bytes are appended.
  const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(crc >> shift));
  return chunk;
}

// Each value takes four bytes, highest first: 45455, or 0xB18F, becomes 00 00 B1 8F.
std::vector<uint8_t> bigEndianValues(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}

// A small PNG (with the extras writeTestPng knows) and more chunks right
// after IHDR.
void writePngWithChunks(const std::string& path, const std::vector<std::vector<uint8_t>>& chunks,
                        const PngExtras& extras = {}) {
  ASSERT_TRUE(writeTestPng(path, makePicture(12, 10, 8, false), 3, extras));
  std::vector<uint8_t> file = test::readFile(path);
  // The PNG signature takes 8 bytes, and IHDR takes 12 bytes of framing plus 13 of data, so the
  // next chunk starts at offset 33. Colour chunks placed there come before the image data, as PNG
  // requires.
  const size_t afterIhdr = 8 + 12 + 13;
  // Each insertion at the fixed offset pushes the earlier ones back, so going through the list in
  // reverse leaves the chunks in the file in the order given.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it)
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(afterIhdr), it->begin(), it->end());
  ASSERT_TRUE(test::writeFile(path, file));
}

// PNG stores the encoding gamma times 100000, so 45455 stands for 1 / 2.2 and 100000 for linear
// samples.
std::vector<uint8_t> gamaChunk(uint32_t gamma) { return pngChunk("gAMA", bigEndianValues({gamma})); }
// The eight values are x and y of the white point, red, green and blue, times 100000: 31270 is a
// white point x of 0.3127.
const std::vector<uint8_t> kSrgbChrm = pngChunk("cHRM", bigEndianValues({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}));
const std::vector<uint8_t> kBt2020Chrm =
    pngChunk("cHRM", bigEndianValues({31270, 32900, 70800, 29200, 17000, 79700, 13100, 4600}));

// Each case writes a PNG with the given colour chunks, encodes it and reads the CICP numbers back
// through info. Cases that lose colour information must also say so in a warning.
TEST(ToolMetadata, PngGammaAndChromaticitiesBecomeCicp) {
  const std::vector<uint8_t> profile = corpusIccProfile();
  ASSERT_FALSE(profile.empty());
  PngExtras withIcc;
  withIcc.icc = profile;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> chunks;
    bool icc;
    int primaries, transfer;
    const char* warning;  // "" for none
  };
  // The order of precedence shows in the last two rows: an sRGB chunk overrides gAMA and cHRM, and
  // an ICC profile overrides gAMA, leaving both numbers at 2, unspecified, instead of transfer 8
  // for linear. Without colour chunks the result is BT.709 primaries with the sRGB transfer, 1 and
  // 13.
  const Case cases[] = {
      {"no colour chunk", {}, false, 1, 13, ""},
      {"gamma 2.2", {gamaChunk(45455)}, false, 1, 4, ""},
      {"gamma 2.8", {gamaChunk(35714)}, false, 1, 5, ""},
      {"linear", {gamaChunk(100000)}, false, 1, 8, ""},
      {"gamma 2.2, BT.709 primaries", {gamaChunk(45455), kSrgbChrm}, false, 1, 4, ""},
      {"gamma 2.0",
       {gamaChunk(50000)},
       false,
       1,
       2,
       "gAMA 0.50000 (gamma 2.000) cannot be described by CICP; transfer characteristics left unspecified"},
      {"BT.2020 primaries",
       {kBt2020Chrm},
       false,
       2,
       13,
       "cHRM primaries other than BT.709's cannot be described here; colour primaries left unspecified"},
      {"sRGB chunk wins", {pngChunk("sRGB", {0}), gamaChunk(45455), kSrgbChrm}, false, 1, 13, ""},
      {"ICC profile wins", {gamaChunk(100000)}, true, 2, 2, ""},
  };
  TempFile png(".png"), avif(".avif");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePngWithChunks(png.path(), c.chunks, c.icc ? withIcc : PngExtras());
    const ToolRun run = runTool({"encode", "--quiet", "-s", "9", png.path(), "-o", avif.path()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // A case without a warning text demands that the word does not occur in the output at all, so
    // an unexpected warning of another kind fails too.
    if (c.warning[0])
      EXPECT_NE(run.output.find("oxel encode: warning: " + png.path() + ": " + c.warning), std::string::npos)
          << run.output;
    else
      EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    const Json info = infoJson(avif.path());
    EXPECT_EQ(info["colorPrimaries"].number, c.primaries);
    EXPECT_EQ(info["transferCharacteristics"].number, c.transfer);
  }
}

// ImageMagick's way of keeping Exif in a PNG text chunk.
std::string rawExifProfileText(const std::vector<uint8_t>& payload) {
  // The text is a newline, the word exif, the payload's byte count in decimal and the bytes as
  // lowercase hex digits, high half first: 0x4A becomes 4a. The count is of bytes, not of digits.
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\nexif\n" + std::to_string(payload.size()) + "\n";
  for (size_t i = 0; i < payload.size(); ++i) {
    text += kHex[payload[i] >> 4];
    text += kHex[payload[i] & 15];
    // A line ends after every 36th byte, that is after 72 digits, so a reader has to skip newlines
    // inside the data.
    if (i % 36 == 35) text += '\n';
  }
  return text + "\n";
}

std::vector<uint8_t> textChunk(bool compressed, const std::string& keyword, const std::string& text) {
  // Both chunk types start with the keyword and a zero byte. tEXt follows it with the plain text,
  // zTXt with a compression method byte and a zlib stream.
  std::vector<uint8_t> data(keyword.begin(), keyword.end());
  data.push_back(0);
  if (!compressed) {
    data.insert(data.end(), text.begin(), text.end());
    return pngChunk("tEXt", data);
  }
  data.push_back(0);  // deflate
  // compressBound gives the worst-case size for the buffer; compress then sets size to the bytes
  // really used, and just those are copied into the chunk.
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(text.size())));
  uLongf size = packed.size();
  // This is an EXPECT because the fatal ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_EQ(compress(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
  data.insert(data.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
  return pngChunk("zTXt", data);
}

TEST(ToolMetadata, ImageMagickExifTextIsReadLikeAnExifChunk) {
  const std::vector<uint8_t> tiff = exifWithOrientation(1);
  // The payload is tried with and without the six-byte Exif marker. Both forms must end as the
  // same bytes, starting at the TIFF header.
  std::vector<uint8_t> prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), tiff.begin(), tiff.end());
  TempFile png(".png"), avif(".avif"), out(".png"), sidecar(".exif");
  for (bool compressed : {true, false}) {
    // The cast gives both pointers the same const type; the list's element type could not be
    // deduced from a mix of const and non-const pointers.
    for (const std::vector<uint8_t>* payload : {static_cast<const std::vector<uint8_t>*>(&prefixed), &tiff}) {
      SCOPED_TRACE(std::string(compressed ? "zTXt" : "tEXt") + (payload == &prefixed ? " with Exif\\0\\0" : ""));
      writePngWithChunks(png.path(), {textChunk(compressed, "Raw profile type exif", rawExifProfileText(*payload))});
      ToolRun run = runTool({"encode", "--quiet", "-s", "9", png.path(), "-o", avif.path()});
      ASSERT_EQ(run.exitCode, 0) << run.output;
      // Comparing with the bare TIFF size proves that the marker is stripped on the way in, not
      // merely when the sidecar or the PNG is written.
      EXPECT_EQ(infoJson(avif.path())["exifSize"].number, tiff.size());
      run = runTool({"decode", "--quiet", avif.path(), "-o", out.path(), "--exif", sidecar.path()});
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(test::readFile(sidecar.path()), tiff);
      EXPECT_EQ(readPngChunks(out.path()).exif, tiff);
    }
  }
  // A broken profile is left out with a warning; the picture still encodes.
  writePngWithChunks(png.path(), {textChunk(true, "Raw profile type exif", "\nexif\n30\n4949zz\n")});
  // The profile just written announces 30 bytes but holds two, followed by zz, which are not hex
  // digits.
  const ToolRun run = runTool({"encode", "--quiet", "-s", "9", png.path(), "-o", avif.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("warning: " + png.path() + ": the \"Raw profile type exif\" text is not an Exif profile; left out"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(infoJson(avif.path())["exifSize"].number, 0);
}

TEST(ToolMetadata, MetadataOptionChoosesWhatTravels) {
  PngExtras extras;
  extras.icc = corpusIccProfile();
  extras.exif = exifWithOrientation(1);
  extras.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  TempFile png(".png"), all(".avif"), avif(".avif"), out(".png");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(12, 10, 8, false), 3, extras));
  // This file carries all three kinds of metadata and feeds the decode half of the cases, so what
  // is missing there was dropped by decode and not by encode.
  ToolRun run = runTool({"encode", "--quiet", "-s", "9", png.path(), "-o", all.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  struct Case {
    std::vector<std::string> options;
    bool icc, exif, xmp;
  };
  // The --ignore options take away from what --metadata selects, whichever comes first: in the
  // last row Exif is left out although the later list names it.
  const Case cases[] = {
      {{}, true, true, true},
      {{"--metadata", "all"}, true, true, true},
      {{"--metadata", "none"}, false, false, false},
      {{"--metadata", "icc"}, true, false, false},
      {{"--metadata", "exif,xmp"}, false, true, true},
      {{"--metadata", "all", "--ignore-xmp"}, true, true, false},
      {{"--ignore-exif", "--metadata", "exif,icc"}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0] + " " + c.options[1]);
    std::vector<std::string> args = {"encode", "--quiet", "-s", "9", png.path(), "-o", avif.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Json info = infoJson(avif.path());
    // Metadata that is left out must report size 0; what is kept must have its full original
    // length.
    EXPECT_EQ(info["iccSize"].number, c.icc ? extras.icc.size() : 0);
    EXPECT_EQ(info["exifSize"].number, c.exif ? extras.exif.size() : 0);
    EXPECT_EQ(info["xmpSize"].number, c.xmp ? extras.xmp.size() : 0);

    args = {"decode", "--quiet", all.path(), "-o", out.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    run = runTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const PngChunks chunks = readPngChunks(out.path());
    ASSERT_TRUE(chunks.ok);
    EXPECT_EQ(chunks.icc, c.icc ? extras.icc : std::vector<uint8_t>());
    EXPECT_EQ(chunks.exif, c.exif ? extras.exif : std::vector<uint8_t>());
    EXPECT_EQ(chunks.xmp, c.xmp ? extras.xmp : std::string());
  }
  // One unknown name in the list refuses the whole option, even though exif before it is valid.
  for (const char* command : {"encode", "decode"}) {
    run = runTool({command, std::string(command) == "encode" ? png.path() : all.path(), "-o", out.path(),
                   "--metadata", "exif,gps"});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("--metadata expects all, none or a comma list of exif, icc and xmp, got \"exif,gps\""),
              std::string::npos)
        << run.output;
  }
}

TEST(ToolMetadata, DecodeWritesSidecarsAsTheLibraryHoldsThem) {
  PngExtras extras;
  extras.icc = corpusIccProfile();
  extras.exif = exifWithOrientation(1);
  extras.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  TempFile png(".png"), avif(".avif"), out(".y4m"), exif(".exif"), xmp(".xmp"), icc(".icc");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(12, 10, 8, false), 3, extras));
  ToolRun run = runTool({"encode", "--quiet", "-s", "9", png.path(), "-o", avif.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // With Y4M as the output, the sidecar files are checked without any PNG chunks being involved.
  run = runTool({"decode", "--quiet", avif.path(), "-o", out.path(), "--exif", exif.path(), "--xmp", xmp.path(),
                 "--icc", icc.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The same file is parsed directly through the library to get the reference bytes. The image is
  // reached through this decoder, so the owner has to stay in scope until the comparisons are
  // done.
  test::DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOFile(owner.decoder, avif.path().c_str()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  const oxelImage& image = *owner.decoder->image;
  EXPECT_EQ(test::readFile(exif.path()), std::vector<uint8_t>(image.exif.data, image.exif.data + image.exif.size));
  EXPECT_EQ(test::readFile(xmp.path()), std::vector<uint8_t>(image.xmp.data, image.xmp.data + image.xmp.size));
  EXPECT_EQ(test::readFile(icc.path()), std::vector<uint8_t>(image.icc.data, image.icc.data + image.icc.size));
  EXPECT_EQ(test::readFile(exif.path()), extras.exif);  // from the TIFF header on
  EXPECT_EQ(test::readFile(icc.path()), extras.icc);

  // Nothing to write: a warning each, no file.
  TempFile bare(".avif"), noExif(".exif"), noXmp(".xmp"), noIcc(".icc");
  run = runTool({"encode", "--quiet", "-s", "9", "--metadata", "none", png.path(), "-o", bare.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  run = runTool({"decode", "--quiet", bare.path(), "-o", out.path(), "--exif", noExif.path(), "--xmp", noXmp.path(),
                 "--icc", noIcc.path()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Each pair joins the reason in the warning with the sidecar it concerns; the path is part of
  // the expected text, so a warning that names the wrong file fails.
  for (const auto& expected : {std::make_pair("no Exif metadata", &noExif), std::make_pair("no XMP metadata", &noXmp),
                               std::make_pair("no ICC profile", &noIcc)}) {
    EXPECT_NE(run.output.find("oxel decode: warning: " + bare.path() + " has " + expected.first + "; " +
                              expected.second->path() + " not written"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fileExists(expected.second->path()));
  }
  // Here the file does hold Exif, but --metadata xmp deselects it, so the warning blames the
  // options and not the file. The explicit --exif path does not bring it back.
  run = runTool({"decode", "--quiet", avif.path(), "-o", out.path(), "--metadata", "xmp", "--exif", noExif.path()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("oxel decode: warning: the Exif metadata is left out (--metadata or --ignore-...); " +
                            noExif.path() + " not written"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fileExists(noExif.path()));
}

TEST(ToolMetadata, IccFileMustBeAProfile) {
  const std::vector<uint8_t> profile = corpusIccProfile();
  // The edits below write to bytes 0 and 36 to 39, which need a full header to exist.
  ASSERT_GE(profile.size(), 128u);
  std::vector<uint8_t> unsigned_ = profile;
  // Bytes 36 to 39 of an ICC header hold the signature acsp; the rest of the profile stays as it
  // was, so this alone must cause the refusal.
  memcpy(&unsigned_[36], "xxxx", 4);
  std::vector<uint8_t> oversized = profile;
  // The header starts with the profile size in big-endian order. A first byte of 0x7F claims at
  // least 2130706432 bytes, far more than the file has.
  oversized[0] = 0x7F;
  struct Case {
    std::vector<uint8_t> data;
    const char* reason;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(100, 'a'), "shorter than the 128-byte profile header"},
      {unsigned_, "no 'acsp' signature in its header"},
      {oversized, "its header gives a size of"},
  };
  TempFile png(".png"), file(".icc"), avif(".avif");
  ASSERT_TRUE(writeTestPng(png.path(), makePicture(8, 8, 8, false), 3));
  for (const Case& c : cases) {
    ASSERT_TRUE(test::writeFile(file.path(), c.data));
    const ToolRun run = runTool({"encode", "--quiet", png.path(), "--icc", file.path(), "-o", avif.path()});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("oxel encode: error: " + file.path() + " is not an ICC profile (" + c.reason),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fileExists(avif.path()));
  }
  // The unedited profile goes through the same path and is accepted at its full size, which ties
  // the refusals above to the edits.
  ASSERT_TRUE(test::writeFile(file.path(), profile));
  const ToolRun run = runTool({"encode", "--quiet", "-s", "9", png.path(), "--icc", file.path(), "-o", avif.path()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(infoJson(avif.path())["iccSize"].number, profile.size());
}

}  // namespace
}  // namespace tooltest
}  // namespace oxel
