// Decoding pixels end to end through libaom: every corpus file, grids built
// from real coded data, alpha, sequences with random access, incremental
// input, and the failures of bad coded data.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/alloc_failure.h"
#include "decode/decoder_data.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/avif_builder.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/images.h"
#include "support/payloads.h"
#include "support/readers.h"
#include "support/sparse_file.h"

namespace oxel {
namespace {

using test::AvifBuilder;

using test::DecoderOwner;

// Decodes every frame from memory; returns each frame's checksum.
std::vector<uint64_t> decodeAll(const std::vector<uint8_t>& bytes, const std::function<void(oxelDecoder*)>& check = nullptr,
                                int maxThreads = 1) {
  // The checks here are EXPECT because ASSERT needs a void function and this one returns the sums.
  // A frame that fails ends the loop, so the result then holds the checksums of the frames before
  // it.
  DecoderOwner owner;
  // The strict clean aperture check is turned off so that a file whose 'clap' box would fail it
  // still gets its pixels decoded.
  owner.decoder->strictFlags &= ~OXEL_STRICT_CLAP_VALID;
  owner.decoder->maxThreads = maxThreads;
  EXPECT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  std::vector<uint64_t> sums;
  for (int i = 0; i < owner.decoder->imageCount; ++i) {
    const oxelResult result = oxelDecoderNextImage(owner.decoder);
    EXPECT_EQ(result, OXEL_RESULT_OK) << "frame " << i << ": " << owner.decoder->diag.error;
    if (result != OXEL_RESULT_OK) break;
    EXPECT_EQ(owner.decoder->imageIndex, i);
    // The callback runs while the decoder's image still holds frame i; the next call to
    // oxelDecoderNextImage replaces it.
    if (check) check(owner.decoder);
    sums.push_back(test::planeChecksum(owner.decoder->image));
  }
  // One call past the last frame must report the end instead of repeating a frame or failing in
  // another way.
  EXPECT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_NO_IMAGES_REMAINING);
  return sums;
}

// The planes a decoded frame must have, from the description parsing gave.
void expectPlanesMatchDescription(const oxelDecoder* decoder, uint32_t width, uint32_t height, uint32_t depth,
                                  oxelPixelFormat format) {
  // ASSERT leaves just this function, so a missing plane stops these checks before a null plane is
  // used, while the caller goes on to the next frame.
  const oxelImage* image = decoder->image;
  EXPECT_EQ(image->width, width);
  EXPECT_EQ(image->height, height);
  EXPECT_EQ(image->depth, depth);
  EXPECT_EQ(image->yuvFormat, format);
  ASSERT_NE(image->yuvPlanes[0], nullptr);
  // Samples above 8 bits take two bytes each. The row size is a lower bound, since rows may be
  // padded: a 10-bit row 100 samples wide needs at least 200 bytes.
  const uint32_t sampleBytes = depth > 8 ? 2 : 1;
  EXPECT_GE(image->yuvRowBytes[0], width * sampleBytes);
  // A monochrome frame must have no chroma planes at all, not planes filled with a neutral value.
  if (format == OXEL_PIXEL_FORMAT_YUV400) {
    EXPECT_EQ(image->yuvPlanes[1], nullptr);
    EXPECT_EQ(image->yuvPlanes[2], nullptr);
  } else {
    ASSERT_NE(image->yuvPlanes[1], nullptr);
    ASSERT_NE(image->yuvPlanes[2], nullptr);
    // The chroma width comes from the image's own layout, so the same line serves subsampled and
    // full-size chroma.
    EXPECT_GE(image->yuvRowBytes[1], oxelImagePlaneWidth(image, OXEL_CHANNEL_U) * sampleBytes);
  }
  // This holds both ways: an alpha plane without alphaPresent is as wrong as alphaPresent without
  // a plane.
  EXPECT_EQ(image->alphaPlane != nullptr, decoder->alphaPresent != 0);
}

// Each file is opened twice. The first decoder parses it to learn what to expect, and decodeAll
// then compares every decoded frame with that.
TEST(DecodeCorpus, EveryFileAndFrame) {
  auto files = test::corpusFiles(".avif");
  const auto sequences = test::corpusFiles(".avifs");
  files.insert(files.end(), sequences.begin(), sequences.end());
  // Without this an empty or misplaced corpus would pass, since the loop below would have nothing
  // to run on.
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const auto bytes = test::readFile(path);
    // Size from parsing; depth and layout from the file's name where it
    // says them. The 4:2:2 files of this set declare 4:4:4 in their 'av1C'
    // box: parsing reports the container's word, decoding the frames' own
    // layout.
    uint32_t width = 0, height = 0, depth = 0;
    oxelPixelFormat format = OXEL_PIXEL_FORMAT_NONE;
    {
      DecoderOwner owner;
      owner.decoder->strictFlags &= ~OXEL_STRICT_CLAP_VALID;
      ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
      ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
      // The values are copied out because the image goes away with its decoder at the end of this
      // block.
      width = owner.decoder->image->width;
      height = owner.decoder->image->height;
      depth = owner.decoder->image->depth;
      format = owner.decoder->image->yuvFormat;
    }
    // The search covers the whole path. A name such as fox.profile0.10bpc.yuv420.avif sets depth
    // 10 and 4:2:0; a path with none of these words keeps the values from parsing.
    const auto named = [&](const char* text) { return path.find(text) != std::string::npos; };
    if (named("8bpc")) depth = 8;
    if (named("10bpc")) depth = 10;
    if (named("12bpc")) depth = 12;
    if (named("yuv420")) format = OXEL_PIXEL_FORMAT_YUV420;
    if (named("yuv422")) format = OXEL_PIXEL_FORMAT_YUV422;
    if (named("yuv444")) format = OXEL_PIXEL_FORMAT_YUV444;
    // This comes last so that it wins when a monochrome file also names a chroma layout.
    if (named("monochrome")) format = OXEL_PIXEL_FORMAT_YUV400;
    const auto sums = decodeAll(bytes, [&](oxelDecoder* decoder) {
      expectPlanesMatchDescription(decoder, width, height, depth, format);
    });
    // With no frames the callback would not have run, and the file would pass without a plane
    // being looked at.
    EXPECT_FALSE(sums.empty());
  }
}

// The same bytes are decoded with one thread and with eight. Comparing the two vectors checks the
// number of frames as well as each checksum. The names cover 10-bit 4:2:0, 12-bit 4:2:2 and a
// sequence with alpha.
TEST(DecodeCorpus, ThreadCountDoesNotChangePixels) {
  for (const char* name : {"fox.profile0.10bpc.yuv420.avif", "hato.profile2.12bpc.yuv422.avif", "star-8bpc-with-alpha.avifs"}) {
    SCOPED_TRACE(name);
    const auto bytes = test::readFile(test::corpusPath(std::string("link-u/") + name));
    EXPECT_EQ(decodeAll(bytes, nullptr, 1), decodeAll(bytes, nullptr, 8));
  }
}

// A reset looks for the colour description in a prefix of the first sample;
// when the item is already in memory that prefix must not pass for the whole
// sample, or the next decode would find the sample cut short.
TEST(DecodeCorpus, DecodesAgainAfterAReset) {
  const auto bytes = test::readFile(test::corpusPath("link-u/kimono.avif"));
  DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  const uint64_t first = test::planeChecksum(owner.decoder->image);
  // The second round resets a decoder that has already been through a reset and a decode, so state
  // left behind by the first round would show as well.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(oxelDecoderReset(owner.decoder), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    EXPECT_EQ(test::planeChecksum(owner.decoder->image), first);
  }
}

// Three routes to the same picture must agree: reading from a file, reading from memory, and
// stepping through frames with decodeAll, which checksums the decoder's own image instead of a
// copy.
TEST(DecodeCorpus, ReadCopiesTheFrame) {
  const std::string path = test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif");
  const auto bytes = test::readFile(path);
  DecoderOwner owner;
  oxelImage* image = oxelImageCreateEmpty();
  ASSERT_EQ(oxelDecoderReadFile(owner.decoder, image, path.c_str()), OXEL_RESULT_OK) << owner.decoder->diag.error;
  EXPECT_EQ(image->imageOwnsYUVPlanes, 1) << "a deep copy the caller owns";
  EXPECT_EQ(image->imageOwnsAlphaPlane, 1);
  const uint64_t fromFile = test::planeChecksum(image);
  DecoderOwner fromMemory;
  // The image still holds the planes of the first read, so this also checks that a read replaces
  // what its target held before.
  ASSERT_EQ(oxelDecoderReadMemory(fromMemory.decoder, image, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  EXPECT_EQ(test::planeChecksum(image), fromFile);
  EXPECT_EQ(decodeAll(bytes).front(), fromFile);
  oxelImageDestroy(image);

  // Without a reader nothing is touched.
  DecoderOwner empty;
  // The image has a size but no planes yet. Both must still be so after the call, which shows that
  // the missing reader is noticed before the target is cleared or filled.
  oxelImage* untouched = oxelImageCreate(3, 3, 8, OXEL_PIXEL_FORMAT_YUV444);
  EXPECT_EQ(oxelDecoderRead(empty.decoder, untouched), OXEL_RESULT_IO_NOT_SET);
  EXPECT_EQ(untouched->width, 3u);
  EXPECT_EQ(untouched->yuvPlanes[0], nullptr);
  oxelImageDestroy(untouched);
}

// Full- and limited-range alpha of the same picture agree once the limited
// one has been expanded.
TEST(DecodeCorpus, LimitedRangeAlphaIsExpanded) {
  for (const char* depth : {"8bpc", "10bpc"}) {
    SCOPED_TRACE(depth);
    // Returns the alpha samples row by row without the padding, widened to int so that the 8-bit
    // and 10-bit files share the code below and differences can go negative.
    const auto decodeAlpha = [&](const char* range) {
      const auto bytes = test::readFile(
          test::corpusPath(std::string("link-u/plum-blossom-small.profile0.") + depth + ".yuv420.alpha-" + range + ".avif"));
      DecoderOwner owner;
      EXPECT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
      EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
      EXPECT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
      const oxelImage* image = owner.decoder->image;
      std::vector<int> samples;
      for (uint32_t y = 0; y < image->height; ++y) {
        // The row number is widened to size_t before the multiplication, so the byte offset is not
        // computed in 32 bits.
        const uint8_t* row = image->alphaPlane + size_t{y} * image->alphaRowBytes;
        for (uint32_t x = 0; x < image->width; ++x)
          samples.push_back(image->depth > 8 ? reinterpret_cast<const uint16_t*>(row)[x] : row[x]);
      }
      return samples;
    };
    const auto full = decodeAlpha("full");
    const auto limited = decodeAlpha("limited");
    ASSERT_EQ(full.size(), limited.size());
    // The largest sample value is 2^8 - 1 = 255 or 2^10 - 1 = 1023.
    const int maxValue = std::string(depth) == "8bpc" ? 255 : 1023;
    double totalDifference = 0;
    // The two extremes start at the opposite ends, so the samples themselves have to move them.
    // Limited range in 8 bits runs from 16 to 235, so alpha left unexpanded would miss both 0 and
    // 255.
    int maxLimited = 0, minLimited = maxValue;
    for (size_t i = 0; i < full.size(); ++i) {
      totalDifference += std::abs(full[i] - limited[i]);
      maxLimited = std::max(maxLimited, limited[i]);
      minLimited = std::min(minLimited, limited[i]);
    }
    // Expanded, the limited file spans the whole range like the full one; the
    // two encodings differ only by coding noise.
    EXPECT_EQ(maxLimited, maxValue);
    EXPECT_EQ(minLimited, 0);
    // The mean difference per sample must stay under one hundredth of the range: 2.55 for 8 bits
    // and 10.23 for 10 bits.
    EXPECT_LT(totalDifference / full.size(), maxValue / 100.0);
  }
}

// A grid made of one real coded picture in every cell decodes to copies of
// that picture's own decode, cut to the canvas.
TEST(DecodeGrid, CellsAreCopiesOfTheirPayload) {
  const auto source = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
  const auto payload = test::codedSample(source);
  // Two tiles of 128 make 256 each way, so the right column loses 6 samples and the bottom row
  // loses 16. Both canvas sizes are even, as 4:2:0 grids require.
  const uint32_t tile = 128, outputWidth = 250, outputHeight = 240;
  AvifBuilder file;
  file.item(1, "grid", test::gridPayload(2, 2, outputWidth, outputHeight))
      .property(1, test::ispeBox(outputWidth, outputHeight))
      .property(1, test::pixiBox(8, 3));
  // Items 2 to 5 carry the same coded bytes, so one decode of that payload can stand as the
  // expected content of each cell.
  for (uint32_t id = 2; id <= 5; ++id) file.item(id, "av01", payload).imageProperties(id, tile, tile);
  file.reference("dimg", 1, {2, 3, 4, 5});
  const auto bytes = file.build();

  AvifBuilder single;
  // The same payload as a plain single image gives the expected cell without using any of the grid
  // code.
  single.item(1, "av01", payload).imageProperties(1, tile, tile);
  const auto singleBytes = single.build();
  DecoderOwner reference;
  ASSERT_EQ(oxelDecoderSetIOMemory(reference.decoder, singleBytes.data(), singleBytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(reference.decoder), OXEL_RESULT_OK) << reference.decoder->diag.error;
  ASSERT_EQ(oxelDecoderNextImage(reference.decoder), OXEL_RESULT_OK) << reference.decoder->diag.error;
  // The pointer borrows the image of the reference decoder, which therefore has to stay alive
  // until the comparison is over.
  const oxelImage* cell = reference.decoder->image;

  DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  const oxelImage* canvas = owner.decoder->image;
  ASSERT_EQ(canvas->width, outputWidth);
  ASSERT_EQ(canvas->height, outputHeight);
  // The canvas is put together from four tiles, so its planes cannot be borrowed from the codec's
  // output of one of them.
  EXPECT_EQ(canvas->imageOwnsYUVPlanes, 1);
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
    SCOPED_TRACE(c);
    // In 4:2:0 chroma is halved both ways: a cell is 64 x 64 there and the canvas is 125 x 120.
    const uint32_t shift = c == OXEL_CHANNEL_Y ? 0 : 1;
    const uint32_t cellSize = tile >> shift;
    for (uint32_t y = 0; y < oxelImagePlaneHeight(canvas, c); ++y) {
      const uint8_t* out = oxelImagePlane(canvas, c) + size_t{y} * oxelImagePlaneRowBytes(canvas, c);
      // The remainder maps a canvas position back into the cell. Luma column 130 is column 2 of
      // the second cell, as 130 % 128 = 2, and chroma column 70 is column 6, as 70 % 64 = 6.
      const uint8_t* in = oxelImagePlane(cell, c) + size_t{y % cellSize} * oxelImagePlaneRowBytes(cell, c);
      for (uint32_t x = 0; x < oxelImagePlaneWidth(canvas, c); ++x) {
        // ASSERT stops at the first wrong sample; a misplaced tile would otherwise print thousands
        // of messages.
        ASSERT_EQ(out[x], in[x % cellSize]) << "at " << x << "," << y;
      }
    }
  }
}

// The base image and its gain map are drawn with the same transforms: one
// that only one of them carries, or that differs between them, is refused.
TEST(DecodeGainMap, TransformsMustMatchTheBase) {
  const auto source = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
  const auto coded = test::codedSample(source, 0);
  // A version 0 'tmap' payload with one channel and sound fractions.
  std::vector<uint8_t> toneMap = {0, 0, 0, 0, 0, 0};
  // Appends the number with its highest byte first, as box data stores it: 64 becomes 0, 0, 0, 64.
  const auto u32 = [&toneMap](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) toneMap.push_back(static_cast<uint8_t>(v >> shift));
  };
  // The fourteen numbers are seven fractions, numerator first: 0/1, 1/1, 0/1, 1/1, 1/1, 1/64 and
  // 1/64. No denominator is zero, so a refusal below comes from the transforms and not from this
  // payload.
  for (uint32_t v : {0u, 1u, 1u, 1u, 0u, 1u, 1u, 1u, 1u, 1u, 1u, 64u, 1u, 64u}) u32(v);
  using Boxes = std::vector<std::vector<uint8_t>>;
  // Each kind of transform has its own message, and the whole text is compared, so a case cannot
  // pass because some other property was refused. The mismatches cover a box on one side alone as
  // well as two boxes with different values.
  const struct {
    const char* name;
    Boxes base, gainMap;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"the same rotation", {test::irotBox(1)}, {test::irotBox(1)}, OXEL_RESULT_OK, ""},
      {"pasp on the base only", {test::paspBox(2, 1)}, {}, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
       "Pixel aspect ratio property mismatch between input items of tone-mapping derived image item"},
      {"clap that differs", {test::clapBox(64, 1, 64, 1, 0, 1, 0, 1)}, {test::clapBox(32, 1, 64, 1, 0, 1, 0, 1)},
       OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
       "Clean aperture property mismatch between input items of tone-mapping derived image item"},
      {"irot on the gain map only", {}, {test::irotBox(1)}, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
       "Rotation property mismatch between input items of tone-mapping derived image item"},
      {"imir that differs", {test::imirBox(0)}, {test::imirBox(1)}, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
       "Mirroring property mismatch between input items of tone-mapping derived image item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AvifBuilder file;
    file.brands("avif", {"avif", "mif1", "miaf", "tmap"});
    file.item(1, "av01", coded).imageProperties(1, 128, 128);
    for (const auto& box : c.base) file.property(1, box, true);
    file.item(2, "av01", coded).imageProperties(2, 128, 128);
    for (const auto& box : c.gainMap) file.property(2, box, true);
    // The order of the targets matters: the first input of the tone-mapped item is the base image
    // and the second is the gain map.
    file.item(3, "tmap", toneMap).property(3, test::ispeBox(128, 128)).reference("dimg", 3, {1, 2});
    // The group makes items 3 and 1 alternatives of one picture, with the tone-mapped item listed
    // first as the preferred one.
    file.group("altr", 10, {3, 1});
    const auto bytes = file.build();
    DecoderOwner owner;
    // The gain map is requested next to colour and alpha, so its item takes part in the parse.
    owner.decoder->imageContentToDecode = OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA | OXEL_IMAGE_CONTENT_GAIN_MAP;
    ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
    // The mismatch has to come out of parsing; this test decodes no pixels, and both items hold
    // sound coded data.
    EXPECT_EQ(oxelDecoderParse(owner.decoder), c.expected) << owner.decoder->diag.error;
    EXPECT_STREQ(owner.decoder->diag.error, c.message);
    if (c.expected == OXEL_RESULT_OK) {
      ASSERT_NE(owner.decoder->image->gainMap, nullptr);
      EXPECT_NE(owner.decoder->image->gainMap->image, nullptr);
    }
  }
}

// An 'iref' reference box may name several items; each of them counts, so
// metadata and alpha shared by the image and its thumbnail are found
// wherever the primary item stands in the list (only the last was kept).
TEST(DecodeReferences, EveryTargetOfAReferenceCounts) {
  const auto source = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
  const auto color = test::codedSample(source, 0);
  const auto alpha = test::codedSample(source, 1);
  const std::vector<uint8_t> xmp = {'<', 'x', '/', '>'};
  // Item 1 is the picture, 2 its thumbnail, 3 the alpha, 7 the Exif and 8 the XMP. There is no
  // item 9: it stands in the 'prem' lists as a target that leads nowhere, and such a target must
  // not make the parse fail.
  const struct {
    const char* name;
    std::vector<uint32_t> exifTargets, xmpTargets, alphaTargets, premTargets;
    bool primaryDescribed;
  } cases[] = {
      {"primary last", {2, 1}, {2, 1}, {2, 1}, {9, 3}, true},
      {"primary first", {1, 2}, {1, 2}, {1, 2}, {3, 9}, true},
      {"thumbnail only", {2}, {2}, {2}, {9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AvifBuilder file;
    file.item(1, "av01", color).imageProperties(1, 128, 128);
    file.item(2, "av01", color).imageProperties(2, 128, 128).reference("thmb", 2, {1});
    file.item(3, "av01", alpha).imageProperties(3, 128, 128, 8, true).property(3, test::alphaAuxCBox());
    // The two references run in opposite directions: 'auxl' goes from the alpha item to the
    // pictures it belongs to, 'prem' from the picture to the alpha it was multiplied with.
    file.reference("auxl", 3, c.alphaTargets).reference("prem", 1, c.premTargets);
    file.item(7, "Exif", test::exifPayload()).reference("cdsc", 7, c.exifTargets);
    file.mimeItem(8, "application/rdf+xml", xmp).reference("cdsc", 8, c.xmpTargets);
    const auto bytes = file.build();
    DecoderOwner owner;
    ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    const oxelImage* image = owner.decoder->image;
    EXPECT_EQ(image->width, 128u);
    // When the thumbnail alone is named, the file still parses and decodes, but the primary image
    // must not take over metadata or alpha meant for another item.
    EXPECT_EQ(owner.decoder->alphaPresent, c.primaryDescribed ? 1 : 0);
    EXPECT_EQ(image->alphaPlane != nullptr, c.primaryDescribed);
    EXPECT_EQ(image->alphaPremultiplied, c.primaryDescribed ? 1 : 0);
    const auto exif = test::exifPayload();
    // An Exif item starts with a four-byte offset field that is not part of the metadata handed
    // out, so the expected size is four less and the comparison below starts at byte 4.
    ASSERT_EQ(image->exif.size, c.primaryDescribed ? exif.size() - 4 : 0u);
    ASSERT_EQ(image->xmp.size, c.primaryDescribed ? xmp.size() : 0u);
    // With no metadata the sizes are zero and there is nothing to compare.
    if (!c.primaryDescribed) continue;
    EXPECT_EQ(memcmp(image->exif.data, exif.data() + 4, exif.size() - 4), 0);
    EXPECT_EQ(memcmp(image->xmp.data, xmp.data(), xmp.size()), 0);
  }
}

// Builds a grid as item 1 with its tiles as items 2 and up, in the order of the payloads. Nothing
// is checked against the canvas, so the error tests can also build grids that break the rules.
// Empty depths declare 8 bits throughout; otherwise there must be one depth for each payload, and
// the grid itself takes the first.
AvifBuilder gridOf(const std::vector<std::vector<uint8_t>>& payloads, uint32_t tileSize, uint32_t outputWidth,
                   uint32_t outputHeight, uint32_t columns, std::vector<uint32_t> depths = {}) {
  AvifBuilder file;
  // The payload count must be a multiple of columns, which must not be zero: four payloads in two
  // columns give two rows, and two payloads give one.
  const uint32_t rows = static_cast<uint32_t>(payloads.size()) / columns;
  file.item(1, "grid", test::gridPayload(rows, columns, outputWidth, outputHeight))
      .property(1, test::ispeBox(outputWidth, outputHeight))
      .property(1, test::pixiBox(depths.empty() ? 8 : depths[0], 3));
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < payloads.size(); ++i) {
    file.item(2 + i, "av01", payloads[i]).imageProperties(2 + i, tileSize, tileSize, depths.empty() ? 8 : depths[i]);
    // The list keeps the payload order, and the order of 'dimg' targets places the tiles row by
    // row.
    ids.push_back(2 + i);
  }
  file.reference("dimg", 1, ids);
  return file;
}

// Each case is a file whose boxes can be read but whose content does not fit together or does not
// decode. Both the result code and the full message are checked, so each failure is tied to its
// cause.
TEST(DecodeErrors, BadCodedDataAndMismatches) {
  const auto plum = test::codedSample(test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif")));
  const auto plum10 = test::codedSample(test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.10bpc.yuv420.alpha-full.avif")));
  const auto star = test::codedSample(test::readFile(test::corpusPath("link-u/star-8bpc.avifs")));
  std::vector<uint8_t> corrupt = plum;
  // The first 20 bytes stay intact and every third byte after them is changed; XOR with a nonzero
  // value cannot leave a byte as it was. The length is unchanged too.
  for (size_t i = 20; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
  // The builder gets just the first third of the coded data as the whole payload, so the cut is
  // met by the codec and not as a sample reaching past the end of the file.
  const std::vector<uint8_t> truncated(plum.begin(), plum.begin() + static_cast<std::ptrdiff_t>(plum.size() / 3));

  const auto still = [](const std::vector<uint8_t>& payload, uint32_t size) {
    AvifBuilder file;
    file.item(1, "av01", payload).imageProperties(1, size, size);
    return file;
  };
  // Adds a second picture as alpha to a sound 128 x 128 still. The declared alpha size is a
  // parameter of its own, so it can differ from the colour size and also from what the payload
  // decodes to.
  const auto withAlpha = [&](uint32_t alphaDeclared, const std::vector<uint8_t>& alphaPayload) {
    AvifBuilder file = still(plum, 128);
    file.item(2, "av01", alphaPayload)
        .property(2, test::ispeBox(alphaDeclared, alphaDeclared))
        .property(2, test::alphaAuxCBox())
        .property(2, test::av1CBox(8, false, true, true), true)
        .property(2, test::pixiBox(8, 3))
        .reference("auxl", 2, {1});
    return file;
  };
  // With depths 8 and 10 declared, parsing finds the difference in the tile properties and names
  // item 3, the second tile. Without depths both tiles claim 8 bits, so the 10-bit one shows up
  // after decoding. In the canvas cases two tiles of 128 reach 256: too little for a width of 300,
  // while a width of 120 ends before the second column begins.
  const struct {
    const char* name;
    AvifBuilder file;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"corrupt coded data", still(corrupt, 128), OXEL_RESULT_DECODE_COLOR_FAILED, "tile->codec->getNextImage() failed"},
      {"truncated coded data", still(truncated, 128), OXEL_RESULT_DECODE_COLOR_FAILED, "tile->codec->getNextImage() failed"},
      {"tiles of different depth", gridOf({plum, plum10}, 128, 256, 128, 2, {8, 10}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "The fields of the av1C property of tile item ID 3 of type 'av01' differs from other tiles"},
      {"tiles that decode differently", gridOf({plum, plum10}, 128, 256, 128, 2), OXEL_RESULT_INVALID_IMAGE_GRID,
       "Grid image contains mismatched tiles"},
      {"tiles not covering the canvas", gridOf({plum, plum, plum, plum}, 128, 300, 256, 2), OXEL_RESULT_INVALID_IMAGE_GRID,
       "Grid image tiles do not completely cover the image (HEIF (ISO/IEC 23008-12:2017), Section 6.6.2.3.1)"},
      {"tiles beyond the canvas", gridOf({plum, plum, plum, plum}, 128, 120, 256, 2), OXEL_RESULT_INVALID_IMAGE_GRID,
       "Grid image tiles in the rightmost column and bottommost row do not overlap the reconstructed image grid "
       "canvas. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2, Figure 2"},
      {"odd canvas for 4:2:0", gridOf({plum, plum, plum, plum}, 128, 255, 256, 2), OXEL_RESULT_INVALID_IMAGE_GRID,
       "Grid image width (255) or height (256) or tile width (128) or height (128) shall be even if chroma is "
       "subsampled in that dimension. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2"},
      {"alpha of another size", withAlpha(159, star), OXEL_RESULT_DECODE_ALPHA_FAILED,
       "The color image item does not match the alpha image item in width, height, or bit depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.file.build();
    DecoderOwner owner;
    ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
    oxelResult result = oxelDecoderParse(owner.decoder);
    // Some cases fail in parsing and others in decoding. Decoding runs after a successful parse
    // alone, so the first failure is the one compared.
    if (result == OXEL_RESULT_OK) result = oxelDecoderNextImage(owner.decoder);
    EXPECT_EQ(result, c.expected) << owner.decoder->diag.error;
    EXPECT_STREQ(owner.decoder->diag.error, c.message);
  }
}

TEST(DecodeErrors, AlphaDecodedSmallerIsScaledToItsDeclaredSize) {
  // The star picture (159 x 159) as alpha of a 128 x 128 picture, declared
  // 128 x 128: scaled to fit.
  const auto plum = test::codedSample(test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif")));
  const auto star = test::codedSample(test::readFile(test::corpusPath("link-u/star-8bpc.avifs")));
  AvifBuilder file;
  file.item(1, "av01", plum).imageProperties(1, 128, 128);
  // The declared size equals the colour size, unlike the alpha case of the previous test that
  // declares 159 and is refused. The difference from the decoded size appears in decoding and is
  // removed by scaling.
  file.item(2, "av01", star)
      .property(2, test::ispeBox(128, 128))
      .property(2, test::alphaAuxCBox())
      .property(2, test::av1CBox(8, false, true, true), true)
      .property(2, test::pixiBox(8, 3))
      .reference("auxl", 2, {1});
  const auto bytes = file.build();
  DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  ASSERT_NE(owner.decoder->image->alphaPlane, nullptr);
  // Scaling applies to the alpha; the picture keeps the size of its colour item.
  EXPECT_EQ(owner.decoder->image->width, 128u);
}

TEST(DecodeErrors, ColourCodesLibaomHasNoNameFor) {
  // One byte of the colour payload's sequence header changed so that its
  // colour description says transfer 161, a code no enumeration has; libaom
  // hands such codes over as they are, and so do we (UBSan watches the read).
  auto file = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile2.10bpc.yuv422.alpha-full.avif"));
  const auto payload = test::codedSample(file);
  // The payload is looked up inside the file so that it can be changed in place. The boxes, their
  // sizes and the offsets into the media data stay valid because no byte is added or removed.
  const auto at = std::search(file.begin(), file.end(), payload.begin(), payload.end());
  ASSERT_NE(at, file.end());
  const uint8_t sequenceHeader[] = {0x0A, 0x09, 0x58, 0x19, 0xBF, 0xFF, 0xE2, 0x40, 0x43};
  // The bytes are compared before the change, so another corpus file or another encoding fails
  // here instead of having an unrelated byte overwritten.
  ASSERT_TRUE(std::equal(std::begin(sequenceHeader), std::end(sequenceHeader), at));
  // The last of the nine bytes just checked goes from 0x43 to 0x68.
  at[8] = 0x68;

  DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, file.data(), file.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  // Parsing has to report the code before any frame is decoded; the checks after decoding make
  // sure that the frame brings the same value and does not replace it.
  EXPECT_EQ(owner.decoder->image->transferCharacteristics, 161);
  const oxelResult result = oxelDecoderNextImage(owner.decoder);
  ASSERT_EQ(result, OXEL_RESULT_OK) << oxelResultToString(result) << ": " << owner.decoder->diag.error;
  // The values on both sides of the transfer code are ordinary ones, which shows that the change
  // touched nothing else in the colour description.
  EXPECT_EQ(owner.decoder->image->colorPrimaries, 1);
  EXPECT_EQ(owner.decoder->image->transferCharacteristics, 161);
  EXPECT_EQ(owner.decoder->image->matrixCoefficients, 9);
}

// Sequential decoding gives the checksums and timings that random access is then held to, using a
// second decoder so that nothing decoded earlier can help.
TEST(DecodeSequence, RandomAccessMatchesSequentialDecoding) {
  for (const auto& path : test::corpusFiles(".avifs")) {
    SCOPED_TRACE(path);
    const auto bytes = test::readFile(path);
    std::vector<oxelImageTiming> timings;
    const auto sums = decodeAll(bytes, [&](oxelDecoder* decoder) { timings.push_back(decoder->imageTiming); });
    DecoderOwner owner;
    ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
    oxelDecoder* decoder = owner.decoder;
    // The size has to match before sums and timings are indexed by frame number below.
    ASSERT_EQ(static_cast<size_t>(decoder->imageCount), sums.size());
    // Every frame on its own, backwards and in a shuffled order.
    std::vector<int> order;
    // Going backwards, the wanted frame is not the one that follows the current one, so the
    // decoder has to find its own starting point. With five frames the order is 4, 3, 2, 1, 0 and
    // then a shuffled copy.
    for (int i = decoder->imageCount - 1; i >= 0; --i) order.push_back(i);
    std::vector<int> shuffled = order;
    // The fixed seed makes a failing order come back on the next run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    for (int i : order) {
      ASSERT_EQ(oxelDecoderNthImage(decoder, i), OXEL_RESULT_OK) << i << ": " << decoder->diag.error;
      EXPECT_EQ(decoder->imageIndex, i);
      EXPECT_EQ(test::planeChecksum(decoder->image), sums[i]) << "frame " << i;
      oxelImageTiming timing;
      ASSERT_EQ(oxelDecoderNthImageTiming(decoder, i, &timing), OXEL_RESULT_OK);
      EXPECT_EQ(timing.ptsInTimescales, timings[i].ptsInTimescales);
      EXPECT_EQ(timing.durationInTimescales, timings[i].durationInTimescales);
      EXPECT_DOUBLE_EQ(timing.pts, timings[i].pts);
    }
    // Frames count from 0, so imageCount is the first index past the end. A negative index gets
    // the same answer.
    EXPECT_EQ(oxelDecoderNthImage(decoder, decoder->imageCount), OXEL_RESULT_NO_IMAGES_REMAINING);
    EXPECT_EQ(oxelDecoderNthImage(decoder, -1), OXEL_RESULT_NO_IMAGES_REMAINING);

    // Keyframes are the frames whose samples are all sync samples of their
    // tracks' tables.
    const oxelSampleTable* table = decoder->data->sourceSampleTable;
    // A track without sync sample entries has no restriction, so each of its frames starts out as
    // a sync sample; with entries, each frame starts as false and has to be named.
    std::vector<bool> sync(decoder->imageCount, table->syncSamples.count == 0);
    for (uint32_t s = 0; s < table->syncSamples.count; ++s) {
      // The table counts samples from 1, so entry 1 is frame 0. Entries of 0 or beyond the last
      // frame are passed over, as they name no frame.
      const uint32_t n = *oxelArrayAt<uint32_t>(&table->syncSamples, s);
      if (n >= 1 && n <= sync.size()) sync[n - 1] = true;
    }
    // The first frame counts as a keyframe whatever the table says, since decoding has no earlier
    // place to start from.
    sync[0] = true;
    uint32_t lastKeyframe = 0;
    for (int i = 0; i < decoder->imageCount; ++i) {
      // With several tiles, such as colour and alpha, a frame must be a sync sample in each of
      // them. The table here is that of one track, so the comparison is made for single-tile files
      // alone.
      if (decoder->data->tiles.count == 1) {
        EXPECT_EQ(oxelDecoderIsKeyframe(decoder, i), sync[i] ? 1 : 0) << i;
      }
      if (oxelDecoderIsKeyframe(decoder, i)) lastKeyframe = i;
      // The nearest keyframe is the last one at or before the frame, not the closer of two. With
      // keyframes 0 and 4, frame 3 gives 0 and frame 5 gives 4.
      EXPECT_EQ(oxelDecoderNearestKeyframe(decoder, i), lastKeyframe);
    }
    // An index far past the end gives the last keyframe of the sequence instead of an error.
    EXPECT_EQ(oxelDecoderNearestKeyframe(decoder, 4294967295u), lastKeyframe) << "answered at once";
    oxelExtent extent;
    EXPECT_EQ(oxelDecoderNthImageMaxExtent(decoder, 4294967295u, &extent), OXEL_RESULT_NO_IMAGES_REMAINING);
  }
}

// A reader that refuses every byte outside the given ranges.
struct RangeReader {
  // This must stay the first member: rangeRead and the destroy callback receive a pointer to it
  // and cast it back to the whole reader.
  oxelIO io;
  const std::vector<uint8_t>* bytes;
  std::vector<std::pair<uint64_t, uint64_t>> allowed;  // [begin, end)
};

oxelResult rangeRead(oxelIO* io, uint32_t, uint64_t offset, size_t size, oxelROData* out) {
  auto* reader = reinterpret_cast<RangeReader*>(io);
  // The size is cut to what the file still holds. In a file of 100 bytes, 20 bytes at offset 90
  // become 10, and an offset of 120 gives 0 because it is clamped to 100 before the subtraction.
  const uint64_t n = std::min<uint64_t>(size, reader->bytes->size() - std::min<uint64_t>(offset, reader->bytes->size()));
  for (const auto& range : reader->allowed) {
    // The read must lie inside one range; two ranges that touch are not joined.
    if (offset >= range.first && offset + n <= range.second) {
      out->data = reader->bytes->data() + offset;
      out->size = static_cast<size_t>(n);
      return OXEL_RESULT_OK;
    }
  }
  return OXEL_RESULT_IO_ERROR;
}

// A first decoder records what parsing reads and asks for each frame's extent. A fresh decoder
// then gets a reader limited to those bytes, so an extent that is too small turns into a read
// error.
TEST(DecodeSequence, MaxExtentHoldsEverythingAFrameNeeds) {
  for (const char* name : {"star-8bpc.avifs", "star-10bpc-with-alpha.avifs"}) {
    SCOPED_TRACE(name);
    const auto bytes = test::readFile(test::corpusPath(std::string("link-u/") + name));
    const auto sums = decodeAll(bytes);
    DecoderOwner probe;
    // The log must outlive the parse, since the reader writes into it through this pointer.
    test::ReadLog log;
    oxelDecoderSetIO(probe.decoder, &test::createDripReader(bytes, bytes.size(), true, true, &log)->io);
    ASSERT_EQ(oxelDecoderParse(probe.decoder), OXEL_RESULT_OK);
    // What parsing itself reads, apart from the sequence header prefix of
    // the first sample.
    uint64_t parseEnd = 0;
    const oxelDecodeSample* first = oxelArrayAt<oxelDecodeSample>(&oxelDecoderDataTile(probe.decoder->data, 0)->input->samples, 0);
    // Keeps the furthest end of the other reads: one of 50 bytes at offset 100 raises it to 150.
    // The bytes from 0 up to it become one allowed range below.
    for (const auto& read : log.reads)
      if (read.offset != first->offset) parseEnd = std::max<uint64_t>(parseEnd, read.offset + read.size);
    for (int n = 0; n < probe.decoder->imageCount; ++n) {
      SCOPED_TRACE(n);
      oxelExtent extent;
      ASSERT_EQ(oxelDecoderNthImageMaxExtent(probe.decoder, n, &extent), OXEL_RESULT_OK);
      // A new reader and decoder for each frame keep data fetched for one frame from hiding a gap
      // in the extent of another. Extents are offset and size, while the ranges hold begin and
      // end, hence the addition.
      RangeReader* reader = new RangeReader{{}, &bytes, {{0, parseEnd}, {extent.offset, extent.offset + extent.size}}};
      reader->io.read = rangeRead;
      // The reader comes from new and is freed here, when its decoder gives it up, so the test
      // does not delete it itself.
      reader->io.destroy = [](oxelIO* io) { delete reinterpret_cast<RangeReader*>(io); };
      // The read hands out pointers straight into bytes, which stay in place for the life of the
      // decoder, so the data can be marked as lasting.
      reader->io.persistent = 1;
      DecoderOwner owner;
      oxelDecoderSetIO(owner.decoder, &reader->io);
      // The colour lookup of the parse reads the first sample's start.
      reader->allowed.push_back({first->offset, first->offset + std::min<uint64_t>(first->size, 4096)});
      ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
      // The extra range is withdrawn before decoding. From here on the sample data is reachable
      // through the reported extent, or through the bytes that parsing needed.
      reader->allowed.pop_back();
      // For a frame that is not a keyframe the decoder has to go through the earlier frames it
      // depends on, so the extent must hold their samples as well.
      ASSERT_EQ(oxelDecoderNthImage(owner.decoder, n), OXEL_RESULT_OK) << owner.decoder->diag.error;
      EXPECT_EQ(test::planeChecksum(owner.decoder->image), sums[n]);
    }
  }
}

// Timing every frame of a long sequence in order stays linear: summing the
// durations from frame 0 on every call would take billions of steps here.
TEST(DecodeSequence, TimingALongSequenceFrameByFrame) {
  // Starting over for each frame would add up n durations for frame n, about 100000 * 100000 / 2 =
  // 5 billion additions in total.
  const uint32_t frames = 100000;
  const auto bytes = test::sequenceFile(64, 64, 1, frames, 1, std::vector<uint8_t>(frames, 0));
  DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  ASSERT_EQ(owner.decoder->imageCount, static_cast<int32_t>(frames));
  for (uint32_t n = 0; n < frames; ++n) {
    oxelImageTiming timing;
    ASSERT_EQ(oxelDecoderNthImageTiming(owner.decoder, static_cast<int32_t>(n), &timing), OXEL_RESULT_OK);
    // Each frame lasts one unit, so frame n starts at n. ASSERT ends the loop at the first error
    // instead of reporting up to 100000 of them.
    ASSERT_EQ(timing.ptsInTimescales, n);
    ASSERT_EQ(timing.durationInTimescales, 1u);
  }
  // Going back starts the walk over and gives the same answers.
  oxelImageTiming timing;
  ASSERT_EQ(oxelDecoderNthImageTiming(owner.decoder, 7, &timing), OXEL_RESULT_OK);
  EXPECT_EQ(timing.ptsInTimescales, 7u);
  // This file has 30 units to the second, so frame 7 starts at 7 / 30 of a second.
  EXPECT_DOUBLE_EQ(timing.pts, 7.0 / 30);
  // An index past the end leads to the last keyframe, which here is frame 0.
  EXPECT_EQ(oxelDecoderNearestKeyframe(owner.decoder, 4294967295u), 0u);
}

// Frame timing from a time-to-sample table, against sums written out here.
TEST(DecodeSequence, TimingFromTheTimeToSampleTable) {
  // Frame 3 of {2, 5}, {3, 7} starts at 2 * 5 + 1 * 7 = 17. Past the five samples the last delta
  // goes on: frame 6 starts at 2 * 5 + 4 * 7 = 38. The entry with count 0 adds nothing, so frame 2
  // starts at 10 and lasts 7, not 9.
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // {count, delta}
    uint64_t timescale;
    int32_t frame;
    uint64_t pts, duration;
  } cases[] = {
      {"one entry", {{10, 4}}, 100, 3, 12, 4},
      {"second entry", {{2, 5}, {3, 7}}, 100, 3, 17, 7},
      {"past the table keeps the last delta", {{2, 5}, {3, 7}}, 100, 6, 38, 7},
      {"entries without samples are passed over", {{2, 5}, {0, 9}, {3, 7}}, 100, 2, 10, 7},
      {"no entries: one unit each", {}, 100, 5, 5, 1},
      {"timescale 0", {{10, 4}}, 0, 3, 12, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelSampleTable table = {};
    oxelArrayInit(&table.timeToSamples, sizeof(oxelTimeToSample));
    for (const auto& e : c.entries) *static_cast<oxelTimeToSample*>(oxelArrayPush(&table.timeToSamples)) = {e.first, e.second};
    DecoderOwner owner;
    oxelDecoder* decoder = owner.decoder;
    // No file is parsed. The test fills in the decoder state that timing reads: the data, the
    // sample table, the frame count and the timescale.
    decoder->data = oxelDecoderDataCreate(&decoder->diag);
    ASSERT_NE(decoder->data, nullptr);
    // The decoder data just points at this table. The test owns it and frees its array at the end
    // of each case.
    decoder->data->sourceSampleTable = &table;
    decoder->imageCount = 100;
    decoder->timescale = c.timescale;
    // Ask a later frame first so that the answer cannot depend on the order.
    oxelImageTiming timing;
    // Frame 50 lies behind the frames of the table, so the walk has gone past the wanted frame and
    // must start again for it.
    ASSERT_EQ(oxelDecoderNthImageTiming(decoder, 50, &timing), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderNthImageTiming(decoder, c.frame, &timing), OXEL_RESULT_OK);
    EXPECT_EQ(timing.timescale, c.timescale);
    EXPECT_EQ(timing.ptsInTimescales, c.pts);
    EXPECT_EQ(timing.durationInTimescales, c.duration);
    // A timescale of 0 gives times of 0 seconds instead of a division by zero, while the values in
    // units stay correct.
    EXPECT_DOUBLE_EQ(timing.pts, c.timescale ? static_cast<double>(c.pts) / c.timescale : 0.0);
    EXPECT_DOUBLE_EQ(timing.duration, c.timescale ? static_cast<double>(c.duration) / c.timescale : 0.0);
    EXPECT_EQ(oxelDecoderNthImageTiming(decoder, 100, &timing), OXEL_RESULT_NO_IMAGES_REMAINING);
    EXPECT_EQ(oxelDecoderNthImageTiming(decoder, -1, &timing), OXEL_RESULT_NO_IMAGES_REMAINING);
    oxelArrayDestroy(&table.timeToSamples);
  }
}

// A still has no time-to-sample table and gets a fixed timing: one frame that starts at 0 and
// lasts one unit at one unit per second.
TEST(DecodeSequence, SingleImageTiming) {
  const auto bytes = test::readFile(test::corpusPath("link-u/kimono.avif"));
  DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  oxelImageTiming timing;
  ASSERT_EQ(oxelDecoderNthImageTiming(owner.decoder, 0, &timing), OXEL_RESULT_OK);
  EXPECT_EQ(timing.timescale, 1u);
  EXPECT_DOUBLE_EQ(timing.pts, 0.0);
  EXPECT_DOUBLE_EQ(timing.duration, 1.0);
  EXPECT_EQ(timing.durationInTimescales, 1u);
  EXPECT_EQ(oxelDecoderNthImage(owner.decoder, 1), OXEL_RESULT_NO_IMAGES_REMAINING);
  EXPECT_EQ(oxelDecoderIsKeyframe(owner.decoder, 0), 1);
  EXPECT_EQ(oxelDecoderNthImage(owner.decoder, 0), OXEL_RESULT_OK);
  // Asking for the current frame again has to succeed, although no further frame is left to
  // decode.
  EXPECT_EQ(oxelDecoderNthImage(owner.decoder, 0), OXEL_RESULT_OK) << "already there";
}

// Calls that return a result say NO_CONTENT. Those that return a plain number have no way to
// report an error and give 0, so 0 from oxelDecoderIsKeyframe can also mean that nothing has been
// parsed.
TEST(DecodeNoContent, BeforeAnyParse) {
  DecoderOwner owner;
  oxelImageTiming timing;
  oxelExtent extent;
  EXPECT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_NO_CONTENT);
  EXPECT_EQ(oxelDecoderNthImage(owner.decoder, 0), OXEL_RESULT_NO_CONTENT);
  EXPECT_EQ(oxelDecoderNthImageTiming(owner.decoder, 0, &timing), OXEL_RESULT_NO_CONTENT);
  EXPECT_EQ(oxelDecoderNthImageMaxExtent(owner.decoder, 0, &extent), OXEL_RESULT_NO_CONTENT);
  EXPECT_EQ(oxelDecoderIsKeyframe(owner.decoder, 0), 0);
  EXPECT_EQ(oxelDecoderNearestKeyframe(owner.decoder, 10), 0u);
  EXPECT_EQ(oxelDecoderDecodedRowCount(owner.decoder), 0u);
  // After a parse that failed before its reset there is a parse state but
  // no image.
  const std::vector<uint8_t> junk = test::ftypBox("avif", 0, {"avif"});
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, junk.data(), junk.size()), OXEL_RESULT_OK);
  EXPECT_NE(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  EXPECT_EQ(oxelDecoderDecodedRowCount(owner.decoder), 0u);
  EXPECT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_NO_CONTENT);
}

TEST(DecodeIncremental, RowsOnlyGrowAndTheFrameMatches) {
  // A 2 x 2 grid of real tiles, then a corpus still.
  const auto plum = test::codedSample(test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif")));
  std::vector<std::vector<uint8_t>> inputs = {gridOf({plum, plum, plum, plum}, 128, 256, 256, 2).build(),
                                              test::readFile(test::corpusPath("link-u/fox.profile1.8bpc.yuv444.avif"))};
  for (const auto& bytes : inputs) {
    // The reference is the same file decoded with all of its bytes at hand, so arrival in pieces
    // must not change a sample.
    const uint64_t expected = decodeAll(bytes).front();
    for (bool incremental : {true, false}) {
      SCOPED_TRACE(incremental ? "incremental" : "whole frames");
      // Nothing is available at first. The test raises the available count by 300 bytes whenever
      // the decoder says that it is waiting.
      test::DripReader* reader = test::createDripReader(bytes, 0, false, false, nullptr);
      DecoderOwner owner;
      owner.decoder->allowIncremental = incremental;
      oxelDecoderSetIO(owner.decoder, &reader->io);
      oxelResult result;
      // Parsing is called again on the same decoder after each wait, so an unfinished attempt must
      // leave it able to try once more.
      while ((result = oxelDecoderParse(owner.decoder)) == OXEL_RESULT_WAITING_ON_IO) {
        reader->available = std::min(bytes.size(), reader->available + 300);
      }
      ASSERT_EQ(result, OXEL_RESULT_OK) << owner.decoder->diag.error;
      uint32_t rows = 0;
      bool sawPartialRows = false;
      while ((result = oxelDecoderNextImage(owner.decoder)) == OXEL_RESULT_WAITING_ON_IO) {
        const uint32_t now = oxelDecoderDecodedRowCount(owner.decoder);
        EXPECT_GE(now, rows) << "rows went back";
        // A count counts as partial when it lies strictly between 0 and the height; 0 rows and a
        // finished frame do not.
        sawPartialRows = sawPartialRows || (now > 0 && now < owner.decoder->image->height);
        rows = now;
        // A decoder that still waits with the whole file available would keep this loop running
        // for ever, so that ends the test.
        ASSERT_LT(reader->available, bytes.size());
        reader->available = std::min(bytes.size(), reader->available + 300);
      }
      ASSERT_EQ(result, OXEL_RESULT_OK) << owner.decoder->diag.error;
      EXPECT_EQ(oxelDecoderDecodedRowCount(owner.decoder), owner.decoder->image->height);
      EXPECT_EQ(test::planeChecksum(owner.decoder->image), expected);
      if (!incremental) {
        // Without incremental decoding, rows must not be announced before the frame is complete.
        EXPECT_FALSE(sawPartialRows);
      } else if (&bytes == &inputs[0]) {
        // Only the grid has to show partial rows: its two top tiles fill 128 of the 256 rows while
        // the lower ones are still arriving. The still is one tile, and nothing is demanded of it
        // here.
        EXPECT_TRUE(sawPartialRows) << "the top row of tiles showed early";
      }
    }
  }
}

// A file of more than 4 GiB whose media data lies past the hole: 64-bit
// offsets all the way from 'iloc' to the file position.
TEST(DecodeLargeFile, MediaPastFourGigabytesDecodesAsTheOriginal) {
  const auto original = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
  const std::vector<uint64_t> expected = decodeAll(original);
  ASSERT_EQ(expected.size(), 1u);
  const std::string path = test::tempPath("past-4-GiB.avif");
  // The offset is 4294971392. Cut to 32 bits it would be 4096, a valid place in the file, so a
  // lost upper half would read wrong bytes instead of running past the end.
  const uint64_t mdatOffset = (uint64_t{1} << 32) + 4096;
  std::string why;
  const test::HoleFile written = test::writeWithMediaAfterHole(original, mdatOffset, path, &why);
  // A disk without room for the file says nothing about the decoder, so the test is skipped; other
  // write problems fail below.
  if (written == test::HoleFile::kNoRoom) GTEST_SKIP() << why;
  ASSERT_EQ(written, test::HoleFile::kWritten) << why;
  // The destructor removes the file on each way out, including a failed ASSERT. It is declared
  // before the decoders and so runs after theirs, when they have let go of the file.
  struct Remover {
    const std::string& path;
    ~Remover() { remove(path.c_str()); }
  } remover{path};

  DecoderOwner owner;
  oxelDecoder* decoder = owner.decoder;
  ASSERT_EQ(oxelDecoderSetIOFile(decoder, path.c_str()), OXEL_RESULT_OK);
  // The size the reader found must itself go past 32 bits, or reads behind the hole could be
  // refused as lying outside the file.
  EXPECT_GT(decoder->io->sizeHint, mdatOffset);
  ASSERT_EQ(oxelDecoderParse(decoder), OXEL_RESULT_OK) << decoder->diag.error;
  EXPECT_TRUE(decoder->alphaPresent);
  ASSERT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
  EXPECT_EQ(test::planeChecksum(decoder->image), expected[0]);
  oxelExtent extent;
  ASSERT_EQ(oxelDecoderNthImageMaxExtent(decoder, 0, &extent), OXEL_RESULT_OK);
  // The extent has to carry the full 64-bit offset as well, since callers use it to decide which
  // bytes to fetch.
  EXPECT_GE(extent.offset, mdatOffset);

  test::ImagePtr image(oxelImageCreateEmpty());
  DecoderOwner whole;
  // The one-call route opens the file by itself, so it is checked apart from the steps above.
  ASSERT_EQ(oxelDecoderReadFile(whole.decoder, image.get(), path.c_str()), OXEL_RESULT_OK) << whole.decoder->diag.error;
  EXPECT_EQ(test::planeChecksum(image.get()), expected[0]);
}

// The inputs take different allocation paths: a plain still, a 10-bit still with limited-range
// alpha that has to be expanded, a grid that needs a canvas, and a sequence with alpha.
TEST(DecodeAllocation, FailuresLeakNothing) {
  const auto plum = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.10bpc.yuv420.alpha-limited.avif"));
  const auto payload = test::codedSample(plum);
  const std::vector<std::vector<uint8_t>> files = {
      test::readFile(test::corpusPath("link-u/kimono.avif")),
      plum,
      gridOf({payload, payload, payload, payload}, 128, 256, 256, 2, {10, 10, 10, 10}).build(),
      test::readFile(test::corpusPath("link-u/star-8bpc-with-alpha.avifs")),
  };
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(f);
    const auto& bytes = files[f];
    test::expectCleanAllocationFailures([&] {
      // Decoder and image are made by plain calls inside the lambda, so that a failure to create
      // either one comes out as an out-of-memory result and each run starts from nothing.
      oxelDecoder* decoder = oxelDecoderCreate();
      // Nothing else has been allocated at this point, so there is nothing to free.
      if (!decoder) return OXEL_RESULT_OUT_OF_MEMORY;
      oxelImage* image = oxelImageCreateEmpty();
      oxelResult result = image ? oxelDecoderReadMemory(decoder, image, bytes.data(), bytes.size())
                                : OXEL_RESULT_OUT_OF_MEMORY;
      // oxelDecoderReadMemory decodes the first frame and this goes on through the rest, so
      // allocations made for later frames of the sequence are reached too. A still has index 0 and
      // count 1 and does not enter the loop.
      while (result == OXEL_RESULT_OK && decoder->imageIndex + 1 < decoder->imageCount)
        result = oxelDecoderNextImage(decoder);
      // Scaling a tile reports its own allocation failure as the tile's
      // decoding failure, with the allocation named in the message.
      if ((result == OXEL_RESULT_DECODE_COLOR_FAILED || result == OXEL_RESULT_DECODE_ALPHA_FAILED) &&
          strncmp(decoder->diag.error, "Allocation of", 13) == 0) {
        // The 13 characters compared are the length of "Allocation of". Other decoding failures
        // keep their own code, so they are not taken for a lack of memory.
        result = OXEL_RESULT_OUT_OF_MEMORY;
      }
      // The image is null when its creation failed, while the decoder exists on each path that
      // gets here.
      if (image) oxelImageDestroy(image);
      oxelDecoderDestroy(decoder);
      return result;
    });
  }
}

}  // namespace
}  // namespace oxel
