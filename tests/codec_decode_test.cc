// The decoding adapters (libaom's, and dav1d's when built) driven directly
// with real coded data from the corpus: frame description, borrowed planes,
// alpha, layer selection, reshaping of the target record and bad coded
// data. Every case runs on each adapter, which must behave alike.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec/codec.h"
#include "core/alloc_failure.h"
#include "core/decode_sample.h"
#include "decode/decoder_data.h"
#include "oxel/oxel.h"
#include "support/corpus.h"
#include "support/images.h"
#include "support/payloads.h"

namespace oxel {
namespace {

using test::ImagePtr;
using test::sampleAt;
namespace inject = oxel::testing;

// The coded bytes of the first sample of tile `tile` of a corpus file, as
// our container parser finds them (tile 0: colour, tile 1: alpha).
std::vector<uint8_t> codedTile(const std::string& name, uint32_t tile = 0) {
  return test::codedSample(test::readFile(test::corpusPath("link-u/" + name)), tile);
}

// A decode sample borrowing bytes that the caller keeps alive.
oxelDecodeSample sampleOf(const std::vector<uint8_t>& bytes, uint8_t spatialID = OXEL_SPATIAL_ID_UNSET) {
  oxelDecodeSample sample;
  memset(&sample, 0, sizeof(sample));
  // The record's pointer is not const, hence the cast. No bytes are copied, so a caller must keep
  // the vector in a variable that outlives every use of the sample, not pass a temporary.
  sample.data.data = const_cast<uint8_t*>(bytes.data());
  sample.data.size = bytes.size();
  sample.size = bytes.size();
  sample.spatialID = spatialID;
  sample.sync = 1;
  return sample;
}

// Holds one codec for the length of a scope, along with the diagnostics record the codec points
// to. Copying is deleted because a copy would destroy the same codec twice and leave codec->diag
// pointing into the other object. The destructor's body runs before the members go away, so diag
// still exists while the codec is being destroyed.
struct CodecOwner {
  explicit CodecOwner(oxelCodecChoice choice, int32_t maxThreads = 1, uint8_t operatingPoint = 0,
                      oxelBool allLayers = 0) {
    // A constructor cannot use the ASSERT macros, which return a value-less result from the
    // calling function, so a failed creation is recorded here and the next line skips the
    // settings.
    EXPECT_EQ(oxelCodecCreate(choice, OXEL_CODEC_FLAG_CAN_DECODE, &codec), OXEL_RESULT_OK);
    if (!codec) return;
    codec->diag = &diag;
    codec->maxThreads = maxThreads;
    codec->operatingPoint = operatingPoint;
    codec->allLayers = allLayers;
    // Starts as an empty string so that tests can compare it with "" after a decode and notice any
    // message the adapter wrote.
    diag.error[0] = '\0';
  }
  ~CodecOwner() { oxelCodecDestroy(codec); }
  CodecOwner(const CodecOwner&) = delete;
  CodecOwner& operator=(const CodecOwner&) = delete;

  // Passes straight through to the adapter and returns its verdict. A null sample feeds no new
  // data and asks for whatever frame the codec can still hand out. Callers that don't care about
  // the alpha range leave out the last argument, and the adapter then writes to a local instead of
  // through a null pointer.
  oxelBool decode(const oxelDecodeSample* sample, oxelImage* image, oxelBool alpha = 0,
                  oxelBool* limitedRangeAlpha = nullptr) {
    oxelBool unused = 0;
    return codec->getNextImage(codec, sample, alpha, limitedRangeAlpha ? limitedRangeAlpha : &unused, image);
  }

  oxelCodec* codec = nullptr;
  oxelDiagnostics diag;
};

uint32_t sampleBytes(const oxelImage* image) { return image->depth > 8 ? 2 : 1; }

// Walks only the visible width and height of the plane, never the padding at the end of a row. The
// maximum starts at 0, so a plane without rows or columns yields 0.
uint32_t maxSample(const oxelImage* image, int channel) {
  uint32_t maximum = 0;
  for (uint32_t y = 0; y < oxelImagePlaneHeight(image, channel); ++y) {
    for (uint32_t x = 0; x < oxelImagePlaneWidth(image, channel); ++x) {
      const uint32_t v = sampleAt(image, channel, x, y);
      if (v > maximum) maximum = v;
    }
  }
  return maximum;
}

// Every field the adapter may write, to tell that a failed call left the
// record alone.
struct ImageSnapshot {
  // This is a shallow copy: plane addresses are saved, not pixels. It therefore shows whether a
  // call replaced a plane, not whether it changed the samples inside, and it frees nothing when it
  // goes out of scope. Tests may edit saved before comparing, to allow for the fields a call is
  // meant to change.
  explicit ImageSnapshot(const oxelImage* image) : saved(*image) {}
  void expectUnchanged(const oxelImage* image) const {
    EXPECT_EQ(image->width, saved.width);
    EXPECT_EQ(image->height, saved.height);
    EXPECT_EQ(image->depth, saved.depth);
    EXPECT_EQ(image->yuvFormat, saved.yuvFormat);
    EXPECT_EQ(image->yuvRange, saved.yuvRange);
    EXPECT_EQ(image->yuvChromaSamplePosition, saved.yuvChromaSamplePosition);
    EXPECT_EQ(image->colorPrimaries, saved.colorPrimaries);
    EXPECT_EQ(image->transferCharacteristics, saved.transferCharacteristics);
    EXPECT_EQ(image->matrixCoefficients, saved.matrixCoefficients);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(image->yuvPlanes[c], saved.yuvPlanes[c]);
      EXPECT_EQ(image->yuvRowBytes[c], saved.yuvRowBytes[c]);
    }
    EXPECT_EQ(image->imageOwnsYUVPlanes, saved.imageOwnsYUVPlanes);
    EXPECT_EQ(image->alphaPlane, saved.alphaPlane);
    EXPECT_EQ(image->alphaRowBytes, saved.alphaRowBytes);
    EXPECT_EQ(image->imageOwnsAlphaPlane, saved.imageOwnsAlphaPlane);
  }
  oxelImage saved;
};

// What the container says about the picture, read by our parser from the
// sequence header and 'colr': the codec must agree after decoding.
struct ParsedDescription {
  oxelRange range;
  uint16_t colorPrimaries, transferCharacteristics, matrixCoefficients;
};

// Parses the file without decoding any frame, so the result is independent of the adapter under
// test. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value. If parsing leaves no image, the description stays all zero.
ParsedDescription parsedDescription(const std::string& name) {
  const std::vector<uint8_t> file = test::readFile(test::corpusPath("link-u/" + name));
  ParsedDescription d = {};
  oxelDecoder* decoder = oxelDecoderCreate();
  EXPECT_EQ(oxelDecoderSetIOMemory(decoder, file.data(), file.size()), OXEL_RESULT_OK);
  EXPECT_EQ(oxelDecoderParse(decoder), OXEL_RESULT_OK);
  if (decoder->image) {
    // Copied out by value, since the image goes away with the decoder below.
    d = {decoder->image->yuvRange, decoder->image->colorPrimaries, decoder->image->transferCharacteristics,
         decoder->image->matrixCoefficients};
  }
  oxelDecoderDestroy(decoder);
  return d;
}

// The parameter is the adapter under test.
class AdapterDecode : public ::testing::TestWithParam<oxelCodecChoice> {};

// Decodes one file per combination of interest into an empty record and compares the result with
// the table and with the container's own description. Files marked monochrome are expected as
// YUV400 whatever subsampling their name mentions, and odd sizes such as 1203x799 must come
// through without being rounded to even ones.
TEST_P(AdapterDecode, DescribesCorpusFramesWithBorrowedPlanes) {
  const struct {
    const char* file;
    uint32_t width, height, depth;
    oxelPixelFormat format;
  } cases[] = {
      {"fox.profile0.8bpc.yuv420.avif", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV420},
      {"fox.profile0.10bpc.yuv420.odd-width.odd-height.avif", 1203, 799, 10, OXEL_PIXEL_FORMAT_YUV420},
      {"fox.profile2.12bpc.yuv420.odd-height.avif", 1204, 799, 12, OXEL_PIXEL_FORMAT_YUV420},
      {"fox.profile2.8bpc.yuv422.odd-width.avif", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV422},
      {"fox.profile2.12bpc.yuv422.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV422},
      {"fox.profile1.8bpc.yuv444.odd-height.avif", 1204, 799, 8, OXEL_PIXEL_FORMAT_YUV444},
      {"fox.profile1.10bpc.yuv444.odd-width.odd-height.avif", 1203, 799, 10, OXEL_PIXEL_FORMAT_YUV444},
      {"fox.profile2.12bpc.yuv444.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV444},
      {"fox.profile0.8bpc.yuv420.monochrome.odd-width.avif", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV400},
      {"fox.profile2.10bpc.yuv422.monochrome.avif", 1204, 800, 10, OXEL_PIXEL_FORMAT_YUV400},
      {"fox.profile2.12bpc.yuv420.monochrome.odd-width.odd-height.avif", 1203, 799, 12, OXEL_PIXEL_FORMAT_YUV400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> bytes = codedTile(c.file);
    const oxelDecodeSample sample = sampleOf(bytes);
    CodecOwner codec(GetParam());
    ImagePtr image(oxelImageCreateEmpty());
    // Neither 0 nor 1, so any write by the adapter would show.
    oxelBool limitedRangeAlpha = 7;
    ASSERT_TRUE(codec.decode(&sample, image.get(), 0, &limitedRangeAlpha));
    EXPECT_EQ(limitedRangeAlpha, 7) << "the colour path leaves the alpha flag alone";
    EXPECT_STREQ(codec.diag.error, "");

    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->depth, c.depth);
    EXPECT_EQ(image->yuvFormat, c.format);
    const ParsedDescription parsed = parsedDescription(c.file);
    EXPECT_EQ(image->yuvRange, parsed.range);
    EXPECT_EQ(image->colorPrimaries, parsed.colorPrimaries);
    EXPECT_EQ(image->transferCharacteristics, parsed.transferCharacteristics);
    EXPECT_EQ(image->matrixCoefficients, parsed.matrixCoefficients);

    EXPECT_EQ(image->imageOwnsYUVPlanes, 0);
    EXPECT_EQ(image->alphaPlane, nullptr);
    // A YUV400 picture has luma only, so planes 1 and 2 must be null with zero row bytes rather
    // than left pointing at something.
    const int planeCount = c.format == OXEL_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE("plane " + std::to_string(p));
      if (p >= planeCount) {
        EXPECT_EQ(image->yuvPlanes[p], nullptr);
        EXPECT_EQ(image->yuvRowBytes[p], 0u);
        continue;
      }
      ASSERT_NE(image->yuvPlanes[p], nullptr);
      // Only a lower bound, because the planes belong to the codec and its rows may be padded. For
      // a 1203-pixel row at 10 bits, luma needs at least 1203 * 2 = 2406 bytes.
      EXPECT_GE(image->yuvRowBytes[p], oxelImagePlaneWidth(image.get(), p) * sampleBytes(image.get()));
      // Samples read with the record's own sample size stay within the
      // depth: a 16-bit buffer read as 8 bits or the reverse would not.
      const uint32_t maximum = maxSample(image.get(), p);
      EXPECT_LT(maximum, 1u << c.depth);
      // The floor is a quarter of the range: 64 at 8 bits, 256 at 10 and 1024 at 12. Deep samples
      // that had been cut down to 8 bits would peak at 255 and fail it.
      EXPECT_GE(maximum, 1u << (c.depth - 2)) << "a photo has bright samples in every plane";
    }
  }
}

// The same picture coded at 8, 10 and 12 bits: scaled to 8 bits the luma
// planes differ only by coding noise.
TEST_P(AdapterDecode, DeeperSamplesAreTheSamePicture) {
  const std::vector<uint8_t> bytes8 = codedTile("fox.profile0.8bpc.yuv420.avif");
  const oxelDecodeSample sample8 = sampleOf(bytes8);
  CodecOwner codec8(GetParam());
  ImagePtr image8(oxelImageCreateEmpty());
  ASSERT_TRUE(codec8.decode(&sample8, image8.get()));
  // The shift drops the extra low bits: 1023 >> 2 and 4095 >> 4 both give 255, which puts 10-bit
  // and 12-bit samples on the 8-bit scale.
  for (const auto& [file, shift] :
       {std::pair<const char*, int>{"fox.profile0.10bpc.yuv420.avif", 2}, {"fox.profile2.12bpc.yuv420.avif", 4}}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = codedTile(file);
    const oxelDecodeSample sample = sampleOf(bytes);
    CodecOwner codec(GetParam());
    ImagePtr image(oxelImageCreateEmpty());
    ASSERT_TRUE(codec.decode(&sample, image.get()));
    ASSERT_EQ(image->width, image8->width);
    ASSERT_EQ(image->height, image8->height);
    double totalDifference = 0;
    for (uint32_t y = 0; y < image->height; ++y) {
      for (uint32_t x = 0; x < image->width; ++x) {
        // Both operands are cast to int so that a darker deep sample gives a negative difference
        // for abs, not a wrapped unsigned number.
        const int deep = static_cast<int>(sampleAt(image.get(), OXEL_CHANNEL_Y, x, y) >> shift);
        totalDifference += abs(deep - static_cast<int>(sampleAt(image8.get(), OXEL_CHANNEL_Y, x, y)));
      }
    }
    // The mean per pixel is tested, not the peak, since separately coded files may differ strongly
    // at single pixels. For 1204x800, or 963200 pixels, the sum must stay below 1926400.
    // Multiplying as double keeps the pixel count out of 32-bit arithmetic.
    EXPECT_LT(totalDifference / (static_cast<double>(image->width) * image->height), 2.0);
  }
}

TEST_P(AdapterDecode, ThreadCountDoesNotChangePixels) {
  for (const char* file : {"fox.profile0.8bpc.yuv420.odd-width.odd-height.avif", "fox.profile2.12bpc.yuv444.avif"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = codedTile(file);
    const oxelDecodeSample sample = sampleOf(bytes);
    uint64_t reference = 0;
    // Zero, negative and huge counts are bounded rather than handed to
    // the codec as enormous unsigned numbers.
    for (int32_t threads : {1, 8, 0, -3, 1 << 30}) {
      SCOPED_TRACE("maxThreads " + std::to_string(threads));
      // A new codec for each count, because maxThreads is set once, before the first sample.
      CodecOwner codec(GetParam(), threads);
      ImagePtr image(oxelImageCreateEmpty());
      ASSERT_TRUE(codec.decode(&sample, image.get()));
      const uint64_t sum = test::planeChecksum(image.get(), OXEL_CHANNEL_Y, OXEL_CHANNEL_V);
      // The list must start with 1: that pass stores the reference, and the later ones are
      // compared with it. One checksum spans all three planes, Y to V.
      if (threads == 1) reference = sum;
      EXPECT_EQ(sum, reference);
    }
  }
}

// A frame is delivered once; the colour path has nothing to hand out again.
TEST_P(AdapterDecode, ColourFramesAreDeliveredOnce) {
  const std::vector<uint8_t> bytes = codedTile("fox.profile0.8bpc.yuv420.monochrome.avif");
  const oxelDecodeSample sample = sampleOf(bytes);
  CodecOwner codec(GetParam());
  ImagePtr image(oxelImageCreateEmpty());
  EXPECT_FALSE(codec.decode(nullptr, image.get())) << "nothing decoded yet";
  ASSERT_TRUE(codec.decode(&sample, image.get()));
  // Taken after the successful decode, so the empty-handed call that follows must leave even the
  // borrowed plane pointers in place.
  const ImageSnapshot snapshot(image.get());
  EXPECT_FALSE(codec.decode(nullptr, image.get()));
  snapshot.expectUnchanged(image.get());
  // The codec keeps decoding new samples after that.
  ASSERT_TRUE(codec.decode(&sample, image.get()));
  EXPECT_EQ(image->width, 1204u);
}

// Decodes into records that already own planes. The colour planes are replaced by borrowed ones in
// every case, so the owned ones must be freed. The owned alpha plane survives only when size,
// depth and format all match the new frame; a change in any one of them, tried one at a time, must
// drop it and clear its fields.
TEST_P(AdapterDecode, ReshapedRecordFreesItsPlanes) {
  const std::vector<uint8_t> bytes = codedTile("fox.profile0.8bpc.yuv420.avif");  // 1204x800 8-bit 4:2:0
  const oxelDecodeSample sample = sampleOf(bytes);
  const struct {
    const char* name;
    uint32_t width, height, depth;
    oxelPixelFormat format;
    bool alphaKept;
  } cases[] = {
      {"same shape", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV420, true},
      {"other width", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV420, false},
      {"other height", 1204, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false},
      {"other depth", 1204, 800, 10, OXEL_PIXEL_FORMAT_YUV420, false},
      {"other format", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV444, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecOwner codec(GetParam());
    ImagePtr image(oxelImageCreate(c.width, c.height, c.depth, c.format));
    // Counted once the codec and the record exist, so what is added after this point is the
    // planes. The number of plane blocks is kept only for the failure message.
    const int64_t liveBefore = inject::liveAllocations();
    ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
    const int64_t planeBlocks = inject::liveAllocations() - liveBefore;
    // Remembered so that the matching case can prove the very same block is still there, not a new
    // one of equal size.
    uint8_t* ownedAlpha = image->alphaPlane;
    ASSERT_TRUE(codec.decode(&sample, image.get()));
    EXPECT_EQ(image->width, 1204u);
    EXPECT_EQ(image->depth, 8u);
    EXPECT_EQ(image->yuvFormat, OXEL_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(image->imageOwnsYUVPlanes, 0);
    if (c.alphaKept) {
      EXPECT_EQ(image->alphaPlane, ownedAlpha);
      EXPECT_EQ(image->imageOwnsAlphaPlane, 1);
      EXPECT_EQ(image->alphaRowBytes, 1204u);
    } else {
      EXPECT_EQ(image->alphaPlane, nullptr);
      EXPECT_EQ(image->imageOwnsAlphaPlane, 0);
      EXPECT_EQ(image->alphaRowBytes, 0u);
    }
    // Only builds with allocation counting can tell that the owned planes
    // went back (elsewhere the sanitizer's leak check does).
    if (inject::allocFailureInjectionAvailable()) {
      // After the decode one block may remain, the kept alpha plane, or none at all. A larger
      // number means that owned colour planes leaked when the borrowed ones took their place.
      EXPECT_EQ(inject::liveAllocations() - liveBefore, c.alphaKept ? 1 : 0) << planeBlocks << " plane blocks";
    }
  }
}

// Alpha is decoded into three kinds of record: an empty one, one that borrows its colour planes
// from another codec, and one that owns its planes. The first result serves as the reference for
// the other two, whose alpha checksums must equal it.
TEST_P(AdapterDecode, AlphaJoinsTheColourRecord) {
  const struct {
    const char* file;
    uint32_t depth;
    oxelBool limited;
  } cases[] = {
      {"plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif", 8, 0},
      {"plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif", 8, 1},
      {"plum-blossom-small.profile0.10bpc.yuv420.alpha-limited.monochrome.avif", 10, 1},
      {"plum-blossom-small.profile1.10bpc.yuv444.alpha-full.avif", 10, 0},
      {"plum-blossom-small.profile2.12bpc.yuv422.alpha-limited.avif", 12, 1},
      {"plum-blossom-small.profile2.12bpc.yuv444.alpha-full.monochrome.avif", 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> colorBytes = codedTile(c.file, 0);
    const std::vector<uint8_t> alphaBytes = codedTile(c.file, 1);
    const oxelDecodeSample colorSample = sampleOf(colorBytes);
    const oxelDecodeSample alphaSample = sampleOf(alphaBytes);

    // Into a fresh record: size and depth come from the frame, the colour
    // description stays empty.
    CodecOwner alone(GetParam());
    ImagePtr alphaOnly(oxelImageCreateEmpty());
    oxelBool limited = 7;
    ASSERT_TRUE(alone.decode(&alphaSample, alphaOnly.get(), 1, &limited));
    EXPECT_EQ(limited, c.limited);
    EXPECT_EQ(alphaOnly->width, 128u);
    EXPECT_EQ(alphaOnly->height, 128u);
    EXPECT_EQ(alphaOnly->depth, c.depth);
    EXPECT_EQ(alphaOnly->yuvFormat, OXEL_PIXEL_FORMAT_NONE);
    EXPECT_EQ(alphaOnly->yuvPlanes[0], nullptr);
    ASSERT_NE(alphaOnly->alphaPlane, nullptr);
    EXPECT_EQ(alphaOnly->imageOwnsAlphaPlane, 0);
    EXPECT_GE(alphaOnly->alphaRowBytes, 128u * sampleBytes(alphaOnly.get()));
    EXPECT_LT(maxSample(alphaOnly.get(), OXEL_CHANNEL_A), 1u << c.depth);
    // The picture has transparent and opaque parts.
    EXPECT_GT(maxSample(alphaOnly.get(), OXEL_CHANNEL_A), (1u << c.depth) / 2);

    // Into the record that holds the colour frame: its planes and colour
    // description stay as they are.
    CodecOwner colorCodec(GetParam()), alphaCodec(GetParam());
    ImagePtr image(oxelImageCreateEmpty());
    ASSERT_TRUE(colorCodec.decode(&colorSample, image.get()));
    ImageSnapshot colour(image.get());
    // A second codec does the alpha, so the colour planes borrowed from colorCodec stay valid next
    // to it.
    ASSERT_TRUE(alphaCodec.decode(&alphaSample, image.get(), 1));
    ASSERT_NE(image->alphaPlane, nullptr);
    // The alpha address and row size are the only expected changes, so they are copied into the
    // snapshot before comparing. The ownership flag needs no such edit: it is 0 both without an
    // alpha plane and with a borrowed one.
    colour.saved.alphaPlane = image->alphaPlane;
    colour.saved.alphaRowBytes = image->alphaRowBytes;
    colour.expectUnchanged(image.get());
    EXPECT_EQ(test::planeChecksum(image.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A),
              test::planeChecksum(alphaOnly.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A));

    // Into a record with planes of its own: only its alpha plane goes.
    CodecOwner ownedCodec(GetParam());
    ImagePtr owned(oxelImageCreate(128, 128, c.depth, OXEL_PIXEL_FORMAT_YUV444));
    ASSERT_EQ(oxelImageAllocatePlanes(owned.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
    ImageSnapshot ownedColour(owned.get());
    // The planes are already allocated here, so freeing the owned alpha plane brings the count
    // down by one. The owned colour planes must stay, and the snapshot checks that their addresses
    // do.
    const int64_t liveBefore = inject::liveAllocations();
    ASSERT_TRUE(ownedCodec.decode(&alphaSample, owned.get(), 1));
    EXPECT_EQ(owned->imageOwnsAlphaPlane, 0);
    EXPECT_EQ(test::planeChecksum(owned.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A),
              test::planeChecksum(alphaOnly.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A));
    ownedColour.saved.alphaPlane = owned->alphaPlane;
    ownedColour.saved.alphaRowBytes = owned->alphaRowBytes;
    // The flag must go from 1 to 0; otherwise destroying the record would free a plane that
    // belongs to the codec.
    ownedColour.saved.imageOwnsAlphaPlane = 0;
    ownedColour.expectUnchanged(owned.get());
    if (inject::allocFailureInjectionAvailable()) {
      EXPECT_EQ(liveBefore - inject::liveAllocations(), 1) << "the owned alpha plane is freed";
    }
  }
}

// Unlike a colour frame, which reshapes its target, an alpha frame must fit the record it joins,
// since reshaping would throw away the colour planes. Each case differs in one property only: 129
// against 128 columns, 127 against 128 rows, or 10 against 8 bits. The refused call leaves both
// the record and the range flag as they were.
TEST_P(AdapterDecode, AlphaOfAnotherSizeOrDepthIsRefused) {
  const std::vector<uint8_t> alphaBytes =
      codedTile("plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif", 1);  // 128x128 8-bit
  const oxelDecodeSample alphaSample = sampleOf(alphaBytes);
  const struct {
    const char* name;
    uint32_t width, height, depth;
  } cases[] = {
      {"wider", 129, 128, 8},
      {"taller", 128, 127, 8},
      {"deeper", 128, 128, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(oxelImageCreate(c.width, c.height, c.depth, OXEL_PIXEL_FORMAT_YUV420));
    ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
    const ImageSnapshot snapshot(image.get());
    CodecOwner codec(GetParam());
    oxelBool limited = 7;
    EXPECT_FALSE(codec.decode(&alphaSample, image.get(), 1, &limited));
    snapshot.expectUnchanged(image.get());
    EXPECT_EQ(limited, 7);
  }
}

// Alpha may run out of frames before colour does (one alpha layer under
// several colour layers); the last alpha frame is handed out again, but only
// while the codec still holds it.
TEST_P(AdapterDecode, PreviousAlphaFrameIsReusedUntilTheNextDecode) {
  const std::vector<uint8_t> alphaBytes = codedTile("plum-blossom-small.profile0.10bpc.yuv420.alpha-limited.avif", 1);
  const oxelDecodeSample alphaSample = sampleOf(alphaBytes);
  CodecOwner codec(GetParam());
  ImagePtr image(oxelImageCreateEmpty());
  // The alpha path differs from the colour path only once a frame exists; before that a null
  // sample fails here too.
  EXPECT_FALSE(codec.decode(nullptr, image.get(), 1)) << "no earlier frame";
  ASSERT_TRUE(codec.decode(&alphaSample, image.get(), 1));
  const uint8_t* plane = image->alphaPlane;
  const uint64_t sum = test::planeChecksum(image.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A);

  ImagePtr again(oxelImageCreateEmpty());
  oxelBool limited = 0;
  // Two rounds show that handing the frame out does not use it up.
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(codec.decode(nullptr, again.get(), 1, &limited));
    EXPECT_EQ(limited, 1);
    // The same address means that the frame is lent again, not copied. The range flag has to be
    // reported anew on each call, because the caller starts from 0.
    EXPECT_EQ(again->alphaPlane, plane);
    EXPECT_EQ(again->width, 128u);
    EXPECT_EQ(again->depth, 10u);
    EXPECT_EQ(test::planeChecksum(again.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A), sum);
  }

  // A decode that yields no frame releases the old one: asking for layer 1
  // of a single-layer stream drops its only frame.
  const oxelDecodeSample layerOne = sampleOf(alphaBytes, 1);
  ImagePtr none(oxelImageCreateEmpty());
  // Releasing the frame also ends the life of the plane that image and again still point to, so
  // neither may be read afterwards until a new decode fills it.
  EXPECT_FALSE(codec.decode(&layerOne, none.get(), 1));
  EXPECT_FALSE(codec.decode(nullptr, none.get(), 1));
  EXPECT_EQ(none->alphaPlane, nullptr);
  EXPECT_EQ(none->width, 0u);

  // Likewise after a sample the codec rejects.
  ASSERT_TRUE(codec.decode(&alphaSample, image.get(), 1));
  // Half of a stream that was just accepted, so the failure comes from the cut alone. The
  // preceding decode put a frame back into the codec, which gives the rejected sample something to
  // release.
  const std::vector<uint8_t> truncated(alphaBytes.begin(), alphaBytes.begin() + alphaBytes.size() / 2);
  const oxelDecodeSample bad = sampleOf(truncated);
  EXPECT_FALSE(codec.decode(&bad, none.get(), 1));
  EXPECT_FALSE(codec.decode(nullptr, none.get(), 1));
  EXPECT_EQ(none->alphaPlane, nullptr);
}

// The stream has one frame, in layer 0. Leaving the layer unset or naming 0 delivers it, while
// naming 1 or 3 must yield nothing instead of falling back to the frame that exists. The allLayers
// setting must not change this.
TEST_P(AdapterDecode, LayerSelectionKeepsOnlyTheNamedLayer) {
  const std::vector<uint8_t> bytes = codedTile("fox.profile0.8bpc.yuv420.odd-width.avif");
  for (oxelBool allLayers : {0, 1}) {
    SCOPED_TRACE("allLayers " + std::to_string(allLayers));
    const struct {
      uint8_t spatialID;
      bool delivered;
    } cases[] = {{OXEL_SPATIAL_ID_UNSET, true}, {0, true}, {1, false}, {3, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE("spatialID " + std::to_string(c.spatialID));
      const oxelDecodeSample sample = sampleOf(bytes, c.spatialID);
      CodecOwner codec(GetParam(), 1, 0, allLayers);
      ImagePtr image(oxelImageCreateEmpty());
      EXPECT_EQ(codec.decode(&sample, image.get()), c.delivered ? 1 : 0);
      // A width of 0 is that of the empty record, which shows that the dropped frame's size was
      // not written either.
      EXPECT_EQ(image->width, c.delivered ? 1203u : 0u);
    }
  }
}

// Every damaged input must be refused on both the colour and the alpha path, with the target
// record, the range flag and the message buffer untouched. The damage ranges from no bytes at all,
// through cuts at several points, to inverted bytes.
TEST_P(AdapterDecode, BadCodedDataFailsAndLeavesTheRecordAlone) {
  const std::vector<uint8_t> good = codedTile("fox.profile1.10bpc.yuv444.odd-height.avif");
  // Makes sure that the cut at 20 bytes and the flip of the first 16 stay inside the data.
  ASSERT_GT(good.size(), 64u);
  // Inverts the bytes from from up to but not including to, in a copy, so the other cases still
  // start from good data. For example, flipped(0, 16) changes bytes 0 to 15.
  const auto flipped = [&](size_t from, size_t to) {
    std::vector<uint8_t> bytes = good;
    for (size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] ^= 0xFF;
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"first byte only", {good.begin(), good.begin() + 1}},
      {"cut after the sequence header", {good.begin(), good.begin() + 20}},
      {"cut in half", {good.begin(), good.begin() + good.size() / 2}},
      {"last byte missing", {good.begin(), good.end() - 1}},
      {"headers flipped", flipped(0, 16)},
      {"every byte flipped", flipped(0, good.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so that the sanitizer sees any read past the end.
    uint8_t* copy = static_cast<uint8_t*>(malloc(c.bytes.size() ? c.bytes.size() : 1));
    // The empty case skips the copy because memcpy must not be given a null pointer, which an
    // empty vector may return. For the same reason the allocation above asks for at least one
    // byte.
    if (!c.bytes.empty()) memcpy(copy, c.bytes.data(), c.bytes.size());
    oxelDecodeSample sample = sampleOf(c.bytes);
    // Swaps in the exact-size block; the sizes set by sampleOf already match it. The empty case
    // passes a null pointer with size 0.
    sample.data.data = c.bytes.empty() ? nullptr : copy;
    for (oxelBool alpha : {0, 1}) {
      CodecOwner codec(GetParam());
      // A small 8-bit record, unlike the 10-bit 1204x799 stream, so a size, depth or plane written
      // too early cannot go unnoticed.
      ImagePtr image(oxelImageCreate(16, 16, 8, OXEL_PIXEL_FORMAT_YUV444));
      image->yuvRange = OXEL_RANGE_LIMITED;
      ASSERT_EQ(oxelImageAllocatePlanes(image.get(), OXEL_PLANES_ALL), OXEL_RESULT_OK);
      const ImageSnapshot snapshot(image.get());
      oxelBool limited = 7;
      EXPECT_FALSE(codec.decode(&sample, image.get(), alpha, &limited)) << "alpha " << alpha;
      snapshot.expectUnchanged(image.get());
      EXPECT_EQ(limited, 7);
      EXPECT_STREQ(codec.diag.error, "") << "the decoder writes the message";
    }
    // Each codec lives inside the loop above and is destroyed by now, so none can still refer to
    // these bytes.
    free(copy);
  }
}

TEST_P(AdapterDecode, CodecsAreIndependent) {
  const std::vector<uint8_t> first = codedTile("fox.profile0.8bpc.yuv420.avif");
  const std::vector<uint8_t> second = codedTile("fox.profile2.10bpc.yuv422.odd-width.avif");
  const oxelDecodeSample a = sampleOf(first);
  const oxelDecodeSample b = sampleOf(second);
  // Both codecs stay alive to the end of the test, since imageA and imageB borrow planes from
  // them. The two streams differ in depth and subsampling, so any state shared between the codecs
  // would show.
  CodecOwner codecA(GetParam()), codecB(GetParam());
  ImagePtr imageA(oxelImageCreateEmpty()), imageB(oxelImageCreateEmpty());
  ASSERT_TRUE(codecA.decode(&a, imageA.get()));
  const uint64_t sumA = test::planeChecksum(imageA.get(), OXEL_CHANNEL_Y, OXEL_CHANNEL_V);
  ASSERT_TRUE(codecB.decode(&b, imageB.get()));
  // Decoding on the second codec leaves the planes borrowed from the first.
  EXPECT_EQ(test::planeChecksum(imageA.get(), OXEL_CHANNEL_Y, OXEL_CHANNEL_V), sumA);
  EXPECT_EQ(imageB->yuvFormat, OXEL_PIXEL_FORMAT_YUV422);
  EXPECT_EQ(imageB->depth, 10u);
}

// A released context keeps the last frame's planes readable (the sanitizer
// build sees any read of freed planes), hands the last alpha frame out
// again, and the next sample opens a fresh context.
TEST_P(AdapterDecode, ReleasedContextKeepsTheLastFrame) {
  const std::vector<uint8_t> bytes = codedTile("plum-blossom-small.profile2.12bpc.yuv422.alpha-limited.avif", 1);
  const oxelDecodeSample sample = sampleOf(bytes);
  CodecOwner codec(GetParam(), 4);
  // The callback is optional: an adapter that leaves it null is skipped, not failed.
  if (!codec.codec->releaseContext) GTEST_SKIP() << "the adapter keeps its context";
  EXPECT_EQ(codec.codec->releaseContext(codec.codec), 1) << "nothing decoded yet";
  ImagePtr image(oxelImageCreateEmpty());
  ASSERT_TRUE(codec.decode(&sample, image.get(), 1));
  const uint64_t sum = test::planeChecksum(image.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A);
  const uint8_t* plane = image->alphaPlane;
  ASSERT_EQ(codec.codec->releaseContext(codec.codec), 1);
  EXPECT_EQ(codec.codec->releaseContext(codec.codec), 1) << "twice is harmless";
  // The address must not change, because records filled earlier keep pointing at it and are not
  // updated by the release.
  EXPECT_EQ(image->alphaPlane, plane);
  EXPECT_EQ(test::planeChecksum(image.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A), sum);

  ImagePtr again(oxelImageCreateEmpty());
  oxelBool limited = 0;
  // With the context gone, the adapter must answer from the frame it kept, including the range
  // flag.
  ASSERT_TRUE(codec.decode(nullptr, again.get(), 1, &limited));
  EXPECT_EQ(limited, 1);
  EXPECT_EQ(again->alphaPlane, plane);
  ImagePtr colour(oxelImageCreateEmpty());
  EXPECT_FALSE(codec.decode(nullptr, colour.get())) << "the colour path hands nothing out again";

  ImagePtr fresh(oxelImageCreateEmpty());
  // Decoding works again without any call to reopen the codec, and the equal checksum shows that
  // the fresh context gives the same pixels.
  ASSERT_TRUE(codec.decode(&sample, fresh.get(), 1));
  EXPECT_EQ(test::planeChecksum(fresh.get(), OXEL_CHANNEL_A, OXEL_CHANNEL_A), sum);
}

// The libaom adapter is in the list for every build; dav1d joins it only when compiled in, so the
// suite never asks for an adapter that is not there.
std::vector<oxelCodecChoice> builtDecoders() {
  std::vector<oxelCodecChoice> choices = {OXEL_CODEC_CHOICE_AOM};
  if (kCodecHasDav1d) choices.push_back(OXEL_CODEC_CHOICE_DAV1D);
  return choices;
}

INSTANTIATE_TEST_SUITE_P(Codecs, AdapterDecode, ::testing::ValuesIn(builtDecoders()),
                         [](const ::testing::TestParamInfo<oxelCodecChoice>& param) {
                           // Names each instance after its codec, so a failure tells which adapter
                           // broke. gtest needs these names to be unique and made of letters,
                           // digits and underscores.
                           return std::string(oxelCodecName(param.param, OXEL_CODEC_FLAG_CAN_DECODE));
                         });

}  // namespace
}  // namespace oxel
