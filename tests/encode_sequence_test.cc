// Image sequences and layered images: what the writer puts into the movie
// box and the layer extents, read back by our decoder and by ffmpeg.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/images.h"
#include "support/payloads.h"
#include "support/readers.h"
#include "support/reference.h"

namespace oxel {
namespace {

using test::BoxView;
using test::EncoderOwner;
using test::ImagePtr;
using test::makeTestImage;
using test::OutputOwner;

// One encode of a sequence, with defaults that give a plain animation of 64 by 48 pixels without
// alpha that loops forever. A test sets just the fields it is about and hands the struct to
// encodeSequence().
struct SequenceSettings {
  // One entry per frame, in timescale units, so the length of this list is also the number of
  // frames encoded. An empty list would reach oxelEncoderFinish() with no frame added.
  std::vector<uint64_t> durations;
  uint64_t timescale = 30;
  int32_t repetitionCount = OXEL_REPETITION_COUNT_INFINITE;
  int32_t keyframeInterval = 0;
  // Frame indices counted from 0. The 'stss' box counts samples from 1, so index 3 here appears
  // there as sample 4.
  std::vector<uint32_t> forcedKeyframes;
  bool alpha = false;
  bool premultiplied = false;
  uint32_t width = 64;
  uint32_t height = 48;
};

// Frames that move, so that inter coding has something to do.
std::vector<uint8_t> encodeSequence(const SequenceSettings& s) {
  // These settings are made once, before the first frame goes in, and hold for the whole sequence.
  // Only the image, its duration and the key frame flag change from call to call.
  EncoderOwner encoder;
  encoder->speed = 9;
  encoder->timescale = s.timescale;
  encoder->repetitionCount = s.repetitionCount;
  encoder->keyframeInterval = s.keyframeInterval;
  for (uint32_t i = 0; i < s.durations.size(); ++i) {
    // The last argument changes with i, which is what makes the frames differ from one another.
    ImagePtr frame(makeTestImage(s.width, s.height, 8, OXEL_PIXEL_FORMAT_YUV420, s.alpha, i + 1));
    frame->alphaPremultiplied = s.premultiplied;
    oxelAddImageFlags flags = OXEL_ADD_IMAGE_FLAG_NONE;
    // A linear search is enough for these short lists. An index at or beyond the number of frames
    // matches nothing and is silently ignored.
    for (uint32_t k : s.forcedKeyframes)
      if (k == i) flags |= OXEL_ADD_IMAGE_FLAG_FORCE_KEYFRAME;
    const oxelResult result = oxelEncoderAddImage(encoder.encoder, frame.get(), s.durations[i], flags);
    EXPECT_EQ(result, OXEL_RESULT_OK) << encoder->diag.error;
    // gtest's ASSERT macros need a function returning void, so a failure is recorded with EXPECT
    // above and the function leaves by hand. The caller then gets an empty vector, which it can
    // test before reading boxes out of it.
    if (result != OXEL_RESULT_OK) return {};
  }
  OutputOwner output;
  const oxelResult result = oxelEncoderFinish(encoder.encoder, &output.data);
  EXPECT_EQ(result, OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

// Collects the 'trak' boxes of 'moov' in file order. The tests rely on that order: index 0 is the
// colour track, and index 1, when there is one, the alpha track.
std::vector<BoxView> tracks(const std::vector<uint8_t>& file) {
  std::vector<BoxView> found;
  for (const auto& [type, box] : test::childBoxes(file, test::findBox(file, "moov"), false))
    if (type == "trak") found.push_back(box);
  return found;
}

// The path is relative to the track, for example "mdia/mdhd". That keeps two tracks with the same
// inner boxes apart, which a search from the top of the file by path alone would not do.
BoxView inTrack(const std::vector<uint8_t>& file, const BoxView& trak, const std::string& path) {
  return test::findBoxIn(file, trak, "trak", path);
}

// Reads the payload as big-endian 32-bit words after passing over skip bytes. A skip of 0 suits a
// plain box such as a track reference, 4 steps over version and flags but keeps the entry count as
// the first value, and 8 drops the count too. Fewer than 4 bytes left at the end are not read.
std::vector<uint32_t> u32s(const std::vector<uint8_t>& file, const BoxView& box, size_t skip) {
  std::vector<uint32_t> values;
  for (size_t o = box.payloadOffset + skip; o + 4 <= box.payloadOffset + box.payloadSize; o += 4)
    values.push_back(test::fileU32(file, o));
  return values;
}

// A full box opens with one byte of version and three of flags, so masking the first word with
// 0xFFFFFF leaves the flags alone. A word of 0x01000001 is version 1 with flags 1.
uint32_t fullBoxFlags(const std::vector<uint8_t>& file, const BoxView& box) {
  return test::fileU32(file, box.payloadOffset) & 0xFFFFFF;
}

// --- The movie box --------------------------------------------------------

TEST(EncodeSequence, DurationsRepetitionAndTracks) {
  SequenceSettings s;
  // These durations form three runs and add up to 9. In 'stts' form that is three entries: 2
  // samples of 1, 3 samples of 2, 1 sample of 1. The expectations below use both the runs and the
  // sum.
  s.durations = {1, 1, 2, 2, 2, 1};
  s.alpha = true;
  s.premultiplied = true;
  const std::vector<uint8_t> file = encodeSequence(s);
  ASSERT_FALSE(file.empty());
  const BoxView ftyp = test::findBox(file, "ftyp");
  // The major brand is the first four bytes of the 'ftyp' payload. For a sequence it has to be
  // "avis"; the layered files further down carry "avif".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[ftyp.payloadOffset]), 4), "avis");

  const BoxView mvhd = test::findBox(file, "moov/mvhd");
  ASSERT_TRUE(mvhd.found);
  // The offsets are those of a version 1 header: 4 bytes of version and flags, then two 64-bit
  // times, which puts the timescale at 20 and the 64-bit duration at 24. A version 0 header has
  // 32-bit times, and these reads would land on other fields.
  EXPECT_EQ(test::fileU32(file, mvhd.payloadOffset + 20), 30u);              // timescale
  EXPECT_EQ(test::fileU64(file, mvhd.payloadOffset + 24), UINT64_MAX);       // forever
  // This is the last word of the box whatever its version, so it is addressed from the end. Tracks
  // 1 and 2 are in use, hence 3.
  EXPECT_EQ(test::fileU32(file, mvhd.payloadOffset + mvhd.payloadSize - 4), 3u);  // next_track_ID

  const std::vector<BoxView> trak = tracks(file);
  ASSERT_EQ(trak.size(), 2u);
  for (const BoxView& t : trak) {
    // Colour and alpha must carry identical timing, because each alpha sample belongs to the
    // colour sample at the same position. Both tracks therefore go through the same checks.
    const BoxView stts = inTrack(file, t, "mdia/minf/stbl/stts");
    EXPECT_EQ(u32s(file, stts, 4), (std::vector<uint32_t>{3, 2, 1, 3, 2, 1, 1}));
    const BoxView elst = inTrack(file, t, "edts/elst");
    // Flag 1 in the edit list means that the edit repeats. How long it repeats is told by the
    // movie duration, while the entry itself keeps the length of a single pass.
    EXPECT_EQ(fullBoxFlags(file, elst), 1u);
    // Offset 8 is past version and flags and the entry count, at the 64-bit segment duration of
    // the first entry.
    EXPECT_EQ(test::fileU64(file, elst.payloadOffset + 8), 9u);  // one pass
    const BoxView mdhd = inTrack(file, t, "mdia/mdhd");
    // The media header also holds one pass, 9, even though the movie header says forever. Its
    // 64-bit duration sits at the same offset as in 'mvhd'.
    EXPECT_EQ(test::fileU64(file, mdhd.payloadOffset + 24), 9u);
  }
  // Colour track: "prem" to the alpha track; alpha track: "auxl" to colour,
  // an auxiliary handler and sample entry without colour boxes.
  EXPECT_EQ(u32s(file, inTrack(file, trak[0], "tref/prem"), 0), (std::vector<uint32_t>{2}));
  EXPECT_EQ(u32s(file, inTrack(file, trak[1], "tref/auxl"), 0), (std::vector<uint32_t>{1}));
  const BoxView hdlr = inTrack(file, trak[1], "mdia/hdlr");
  // The handler type follows version and flags and one reserved word, 8 bytes in.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[hdlr.payloadOffset + 8]), 4), "auxv");
  EXPECT_TRUE(inTrack(file, trak[1], "mdia/minf/stbl/stsd/av01/auxi").found);
  EXPECT_FALSE(inTrack(file, trak[1], "mdia/minf/stbl/stsd/av01/colr").found);
  EXPECT_TRUE(inTrack(file, trak[0], "mdia/minf/stbl/stsd/av01/colr").found);
  EXPECT_TRUE(inTrack(file, trak[0], "mdia/minf/stbl/stsd/av01/ccst").found);

  test::DecoderOwner decoder;
  ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK) << decoder.decoder->diag.error;
  EXPECT_EQ(decoder.decoder->imageCount, 6);
  EXPECT_EQ(decoder.decoder->repetitionCount, OXEL_REPETITION_COUNT_INFINITE);
  EXPECT_EQ(decoder.decoder->timescale, 30u);
  // The start time of a frame is the sum of the durations before it. For this list the decoder has
  // to report 0, 1, 2, 4, 6 and 8.
  uint64_t pts = 0;
  for (uint32_t i = 0; i < s.durations.size(); ++i) {
    ASSERT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_OK) << decoder.decoder->diag.error;
    EXPECT_EQ(decoder.decoder->imageTiming.ptsInTimescales, pts);
    EXPECT_EQ(decoder.decoder->imageTiming.durationInTimescales, s.durations[i]);
    EXPECT_NE(decoder.decoder->image->alphaPlane, nullptr) << "alpha frame " << i;
    EXPECT_TRUE(decoder.decoder->image->alphaPremultiplied);
    pts += s.durations[i];
  }
  // Endless repetition is only reported through repetitionCount. The decoder itself goes through
  // the frames once and then stops, so looping is up to the caller.
  EXPECT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_NO_IMAGES_REMAINING);
}

// repetitionCount counts the passes after the first one. One pass lasts 1 + 3 = 4, so a count of 0
// gives 4 * 1 = 4 and a count of 2 gives 4 * 3 = 12. With a single pass there is nothing to repeat
// and the edit list flag stays 0.
TEST(EncodeSequence, FiniteRepetitionScalesTheMovieDuration) {
  const struct {
    int32_t repetitionCount;
    uint64_t movieDuration;
    uint32_t elstFlags;
  } cases[] = {{0, 4, 0}, {2, 12, 1}};
  for (const auto& c : cases) {
    SequenceSettings s;
    s.durations = {1, 3};
    s.repetitionCount = c.repetitionCount;
    const std::vector<uint8_t> file = encodeSequence(s);
    const BoxView mvhd = test::findBox(file, "moov/mvhd");
    EXPECT_EQ(test::fileU64(file, mvhd.payloadOffset + 24), c.movieDuration);
    const std::vector<BoxView> trak = tracks(file);
    ASSERT_EQ(trak.size(), 1u);
    EXPECT_EQ(fullBoxFlags(file, inTrack(file, trak[0], "edts/elst")), c.elstFlags);
    // Without alpha there is one track, so the next free track ID is 2.
    EXPECT_EQ(test::fileU32(file, mvhd.payloadOffset + mvhd.payloadSize - 4), 2u);
    test::DecoderOwner decoder;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK);
    // The count must survive the round trip, although the boxes checked above hold it as durations
    // and a flag.
    EXPECT_EQ(decoder.decoder->repetitionCount, c.repetitionCount);
  }
}

// Checks key frame placement in the sample tables, then uses it: the frames are decoded once in
// order, and again by index in a scattered order, and both ways must give the same pixels.
TEST(EncodeSequence, KeyframesWhereAsked) {
  SequenceSettings s;
  s.durations.assign(12, 1);
  s.keyframeInterval = 5;
  // Frame 3 does not fall on a multiple of the interval of 5, so a key frame there is the work of
  // the force flag and not of the interval's own grid.
  s.forcedKeyframes = {3};
  s.alpha = true;
  const std::vector<uint8_t> file = encodeSequence(s);
  const std::vector<BoxView> trak = tracks(file);
  ASSERT_EQ(trak.size(), 2u);
  // Skipping 8 bytes passes version, flags and the entry count and leaves the sample numbers
  // alone, counted from 1.
  const std::vector<uint32_t> colourSync = u32s(file, inTrack(file, trak[0], "mdia/minf/stbl/stss"), 8);
  ASSERT_FALSE(colourSync.empty());
  EXPECT_EQ(colourSync.front(), 1u);
  EXPECT_NE(std::find(colourSync.begin(), colourSync.end(), 4u), colourSync.end()) << "forced key frame";
  // The interval is an upper bound on the distance between neighbouring key frames. The encoder
  // may place them closer together, and the forced one makes it do so, which is why this asks for
  // at most 5 and not exactly 5.
  for (size_t i = 1; i < colourSync.size(); ++i) EXPECT_LE(colourSync[i] - colourSync[i - 1], 5u);
  // The alpha track has its key frames at the same places.
  EXPECT_EQ(u32s(file, inTrack(file, trak[1], "mdia/minf/stbl/stss"), 8), colourSync);
  const BoxView ftyp = test::findBox(file, "ftyp");
  // The "avio" brand promises a sequence of intra frames only. This one contains inter frames, so
  // the brand must appear neither as major nor as compatible brand; searching the whole payload
  // covers both.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[ftyp.payloadOffset]), ftyp.payloadSize).find("avio"),
            std::string::npos);

  // Random access gives the frames sequential decoding gives.
  test::DecoderOwner decoder;
  ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK);
  std::vector<uint64_t> sums;
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_OK);
    // The decoder counts frames from 0 and 'stss' counts from 1, hence i + 1. Comparing for each
    // frame also catches a key frame that the decoder reports but the table lacks.
    EXPECT_EQ(oxelDecoderIsKeyframe(decoder.decoder, i) != 0,
              std::find(colourSync.begin(), colourSync.end(), uint32_t(i + 1)) != colourSync.end());
    sums.push_back(test::planeChecksum(decoder.decoder->image, OXEL_CHANNEL_Y, OXEL_CHANNEL_A));
  }
  // The order mixes long jumps in both directions with a single step. Going from 11 to 0 means
  // starting over, 3 is the forced key frame itself, and 4 follows directly on it. A decoder that
  // kept stale reference frames after a jump would produce other checksums.
  for (int i : {11, 0, 7, 3, 4, 10, 2}) {
    ASSERT_EQ(oxelDecoderNthImage(decoder.decoder, i), OXEL_RESULT_OK) << i;
    EXPECT_EQ(test::planeChecksum(decoder.decoder->image, OXEL_CHANNEL_Y, OXEL_CHANNEL_A), sums[i]) << i;
  }
}

// Limits of the movie box and of the decoder. Each block has its own encoder or decoder, so that a
// refusal in one cannot influence the next.
TEST(EncodeSequence, RefusesWhatTheMovieCannotHold) {
  ImagePtr frame(makeTestImage(64, 48, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  {
    EncoderOwner encoder;
    encoder->speed = 9;
    encoder->repetitionCount = -2;
    // Adding frames still succeeds with the bad repetition count. It is refused when the file is
    // finished, which is where the movie duration is worked out.
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), 1, 0), OXEL_RESULT_OK);
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), 1, 0), OXEL_RESULT_OK);
    OutputOwner output;
    EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_INVALID_ARGUMENT);
  }
  {
    // Durations whose repeated total overflows 64 bits.
    EncoderOwner encoder;
    encoder->speed = 9;
    encoder->repetitionCount = 1;
    // The durations add up to 2^63 + 1, which still fits in 64 bits. One repetition doubles that
    // to 2^64 + 2, which does not, so it is the multiplication by the number of passes that has to
    // be guarded.
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), UINT64_MAX / 2, 0), OXEL_RESULT_OK);
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, frame.get(), 2, 0), OXEL_RESULT_OK);
    OutputOwner output;
    EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_INVALID_ARGUMENT);
  }
  {
    // A duration of 0 counts as 1.
    SequenceSettings s;
    s.durations = {0, 0};
    const std::vector<uint8_t> file = encodeSequence(s);
    const std::vector<BoxView> trak = tracks(file);
    ASSERT_EQ(trak.size(), 1u);
    // One entry covering two samples of duration 1.
    EXPECT_EQ(u32s(file, inTrack(file, trak[0], "mdia/minf/stbl/stts"), 4), (std::vector<uint32_t>{1, 2, 1}));
  }
  {
    // The decoder's frame limit applies to files we write too.
    SequenceSettings s;
    s.durations.assign(4, 1);
    const std::vector<uint8_t> file = encodeSequence(s);
    test::DecoderOwner decoder;
    // Four frames against a limit of three: the refusal comes from parsing, before a frame is
    // decoded.
    decoder.decoder->imageCountLimit = 3;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
    EXPECT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_BMFF_PARSE_FAILED);
  }
}

// --- ffmpeg -------------------------------------------------------------------

bool ffmpegAvailable() { return OXEL_FFMPEG[0] != '\0' && OXEL_FFPROBE[0] != '\0'; }

TEST(EncodeSequence, FfmpegReadsWhatWeWrite) {
  // A missing tool fails the test instead of skipping it, so an incomplete setup cannot pass
  // unnoticed.
  ASSERT_TRUE(ffmpegAvailable()) << "ffmpeg and ffprobe are needed (Debian package ffmpeg)";
  SequenceSettings s;
  s.durations = {2, 1, 1, 3, 1, 1, 2, 1};
  s.alpha = true;
  const std::vector<uint8_t> file = encodeSequence(s);
  test::TempFile path(".avifs");
  {
    // The file has to be closed before the other program opens it; until then part of the data may
    // still sit in the stdio buffer.
    FILE* f = fopen(path.path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
  }
  std::string output;
  int exitCode = 0;
  ASSERT_TRUE(test::runProgram({OXEL_FFPROBE, "-v", "error", "-select_streams", "v:0", "-count_frames",
                                "-show_entries", "stream=nb_read_frames,time_base:packet=pts,duration", "-of",
                                "compact=p=0:nk=0", path.path()},
                               &output, &exitCode))
      << output;
  EXPECT_NE(output.find("nb_read_frames=8"), std::string::npos) << output;
  EXPECT_NE(output.find("time_base=1/30"), std::string::npos) << output;
  // The packet lines are joined into one block and searched for as a whole. That demands the right
  // times, the right order and nothing in between: starts at 0, 2, 3, 4, 7, 8, 9 and 11 for these
  // durations.
  std::string expected;
  uint64_t pts = 0;
  for (uint64_t d : s.durations) {
    expected += "pts=" + std::to_string(pts) + "|duration=" + std::to_string(d) + "\n";
    pts += d;
  }
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  // Mapping all of input 0 makes ffmpeg decode the alpha track as well as the colour track. The
  // null output throws the frames away, and at log level "error" a file it accepts leaves no text
  // behind.
  ASSERT_TRUE(test::runProgram({OXEL_FFMPEG, "-v", "error", "-xerror", "-i", path.path(), "-map", "0", "-f", "null", "-"},
                               &output, &exitCode))
      << output;
  EXPECT_TRUE(output.empty()) << output;
}

TEST(EncodeSequence, WeReadWhatFfmpegWrites) {
  ASSERT_TRUE(ffmpegAvailable()) << "ffmpeg and ffprobe are needed (Debian package ffmpeg)";
  test::TempFile path(".avif");
  std::string output;
  int exitCode = 0;
  // Nine frames at 12 per second from a generated test picture, so the expected count, size and
  // times are known without a stored file.
  ASSERT_TRUE(test::runProgram({OXEL_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=12",
                                "-frames:v", "9", "-c:v", "libaom-av1", "-cpu-used", "8", "-f", "avif", path.path()},
                               &output, &exitCode))
      << output;
  const std::vector<uint8_t> file = test::readFile(path.path());
  test::DecoderOwner decoder;
  ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK) << decoder.decoder->diag.error;
  EXPECT_EQ(decoder.decoder->imageCount, 9);
  int frames = 0;
  oxelResult result;
  // The result is kept outside the loop because the loop ends on any value other than OK. The
  // check afterwards tells a regular end of the sequence from a decoding error.
  while ((result = oxelDecoderNextImage(decoder.decoder)) == OXEL_RESULT_OK) {
    // Times are compared in seconds and with a tolerance, so the test does not depend on the
    // timescale ffmpeg chooses for the track.
    EXPECT_NEAR(decoder.decoder->imageTiming.duration, 1.0 / 12, 1e-6);
    EXPECT_NEAR(decoder.decoder->imageTiming.pts, frames / 12.0, 1e-6);
    EXPECT_EQ(decoder.decoder->image->width, 96u);
    ++frames;
  }
  EXPECT_EQ(result, OXEL_RESULT_NO_IMAGES_REMAINING) << decoder.decoder->diag.error;
  EXPECT_EQ(frames, 9);
}

TEST(EncodeSequence, CorpusSequencesDecodeCompletely) {
  for (const std::string& path : test::corpusFiles(".avifs")) {
    // The selection goes by file name, and so does the expectation about alpha further down. A new
    // corpus file with "star" in its path is picked up here and must have "alpha" in its path
    // exactly when it has an alpha plane.
    if (path.find("star") == std::string::npos) continue;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> file = test::readFile(path);
    test::DecoderOwner decoder;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK);
    const bool alpha = path.find("alpha") != std::string::npos;
    EXPECT_EQ(decoder.decoder->alphaPresent != 0, alpha);
    int frames = 0;
    while (oxelDecoderNextImage(decoder.decoder) == OXEL_RESULT_OK) {
      EXPECT_EQ(decoder.decoder->image->alphaPlane != nullptr, alpha);
      ++frames;
    }
    // The loop above ends on an error as well as at the end, so comparing with the announced count
    // is what shows that the sequence was decoded to its last frame.
    EXPECT_EQ(frames, decoder.decoder->imageCount);
  }
}

// Quality 100 keeps every frame exact at every speed, inter frames too: the
// corpus animation moves, so later frames are predicted from earlier ones.
TEST(EncodeSequence, LosslessAtEverySpeed) {
  for (const char* name : {"link-u/star-8bpc-with-alpha.avifs", "link-u/star-10bpc.avifs"}) {
    const std::vector<uint8_t> source = test::readFile(test::corpusPath(name));
    std::vector<std::unique_ptr<ImagePtr>> frames;
    test::DecoderOwner decoder;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, source.data(), source.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK);
    while (frames.size() < 4 && oxelDecoderNextImage(decoder.decoder) == OXEL_RESULT_OK) {
      frames.push_back(std::make_unique<ImagePtr>(oxelImageCreateEmpty()));
      // The decoder's image shows the current frame only. The planes are copied so that four
      // frames exist side by side and can be encoded once per speed.
      ASSERT_EQ(oxelImageCopy(frames.back()->get(), decoder.decoder->image, OXEL_PLANES_ALL), OXEL_RESULT_OK);
    }
    // The loop also stops when decoding fails. With fewer frames the comparison below would still
    // pass while checking less.
    ASSERT_EQ(frames.size(), 4u);
    // Speed 6 lies on one side of the switch to libaom's real-time mode for sequences, 7 and 9 on
    // the other. Lossless works in both here because the first frame is lossless already;
    // following lossy frames is the case that gets refused in
    // LosslessAfterRealTimeFramesIsRefused.
    for (int32_t speed : {6, 7, 9}) {
      SCOPED_TRACE(std::string(name) + " at speed " + std::to_string(speed));
      EncoderOwner encoder;
      encoder->speed = speed;
      encoder->quality = 100;
      // Alpha has a quality setting of its own, and the first source has an alpha plane that must
      // come back exactly too.
      encoder->qualityAlpha = 100;
      for (const auto& frame : frames)
        ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, frame->get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
      OutputOwner output;
      ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
      const std::vector<uint8_t> file = output.bytes();
      test::DecoderOwner back;
      ASSERT_EQ(oxelDecoderSetIOMemory(back.decoder, file.data(), file.size()), OXEL_RESULT_OK);
      ASSERT_EQ(oxelDecoderParse(back.decoder), OXEL_RESULT_OK);
      for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(oxelDecoderNextImage(back.decoder), OXEL_RESULT_OK) << back.decoder->diag.error;
        EXPECT_TRUE(test::samePlanes(frames[i]->get(), back.decoder->image)) << "frame " << i;
      }
    }
  }
}

// --- Layered images ---------------------------------------------------------

// One image per layer, each coded finer than the one before.
std::vector<uint8_t> encodeLayers(uint32_t extraLayers, bool alpha, uint32_t size = 64) {
  EncoderOwner encoder;
  encoder->speed = 9;
  encoder->extraLayerCount = extraLayers;
  ImagePtr image(makeTestImage(size, size, 8, OXEL_PIXEL_FORMAT_YUV420, alpha));
  for (uint32_t layer = 0; layer <= extraLayers; ++layer) {
    // Spreads the qualities evenly from 10 to 90 with integer division: 10 and 90 for one extra
    // layer, 10, 50, 90 for two, and 10, 36, 63, 90 for three. With no extra layer the divisor
    // becomes 1, which avoids dividing by zero and leaves quality 10.
    encoder->quality = 10 + static_cast<int32_t>(layer * 80 / (extraLayers ? extraLayers : 1));
    // The same picture goes in each time. Only the quality changes, so a later layer can do
    // nothing but refine the earlier ones.
    const oxelResult result = oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0);
    EXPECT_EQ(result, OXEL_RESULT_OK) << encoder->diag.error;
    if (result != OXEL_RESULT_OK) return {};
  }
  OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

// The parameter is the number of layers beyond the first, so a value of 2 means three layers.
class EncodeLayered : public ::testing::TestWithParam<uint32_t> {};

// Reads one file in three ways: layer by layer, as a single picture by a decoder that did not ask
// for progressive output, and through the HEIF comparison. The layers must not get in the way of a
// reader that ignores them.
TEST_P(EncodeLayered, DecodesLayerByLayer) {
  const uint32_t extraLayers = GetParam();
  const std::vector<uint8_t> file = encodeLayers(extraLayers, true);
  ASSERT_FALSE(file.empty());
  const BoxView ftyp = test::findBox(file, "ftyp");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[ftyp.payloadOffset]), 4), "avif");
  EXPECT_FALSE(test::findBox(file, "moov").found);
  const BoxView a1lx = test::findBox(file, "meta/iprp/ipco/a1lx");
  ASSERT_TRUE(a1lx.found);
  // One byte of flags and three 16-bit sizes. The size of the last layer is not stored, since it
  // is whatever remains of the item.
  EXPECT_EQ(a1lx.payloadSize, 7u) << "small layers use 16-bit sizes";

  {
    test::DecoderOwner decoder;
    decoder.decoder->allowProgressive = 1;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK) << decoder.decoder->diag.error;
    EXPECT_EQ(decoder.decoder->progressiveState, OXEL_PROGRESSIVE_STATE_ACTIVE);
    EXPECT_EQ(decoder.decoder->imageCount, static_cast<int32_t>(extraLayers + 1));
    ImagePtr source(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, true));
    // Starting at 0 lets the first layer pass with any positive PSNR. From then on each layer has
    // to be strictly closer to the source than its predecessor.
    double previous = 0;
    for (uint32_t layer = 0; layer <= extraLayers; ++layer) {
      ASSERT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_OK) << layer;
      ASSERT_NE(decoder.decoder->image->alphaPlane, nullptr);
      const double psnr = test::planePsnr(source.get(), decoder.decoder->image, OXEL_CHANNEL_Y);
      EXPECT_GT(psnr, previous) << "layer " << layer << " does not refine the one before";
      previous = psnr;
    }
    EXPECT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_NO_IMAGES_REMAINING);
  }
  {
    test::DecoderOwner decoder;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK);
    // Without allowProgressive the decoder still says that layers exist, but it counts a single
    // image and gives that one.
    EXPECT_EQ(decoder.decoder->progressiveState, OXEL_PROGRESSIVE_STATE_AVAILABLE);
    EXPECT_EQ(decoder.decoder->imageCount, 1);
    ASSERT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_OK);
  }
  test::HeifExpectation expected;
  expected.width = 64;
  expected.height = 64;
  expected.alpha = true;
  // Whatever the parameter, the last layer is coded at quality 90, so one bound can serve all
  // three instances.
  expected.minRgbPsnr = 43.0;
  test::expectHeifAgrees(file, expected);
}

// Three is the highest value 'a1lx' can describe: it has three size fields, and the fourth layer
// takes the rest of the item.
INSTANTIATE_TEST_SUITE_P(ExtraLayers, EncodeLayered, ::testing::Values(1u, 2u, 3u));

// Interleaving lets a reader show a complete first layer, transparency included, from the front
// part of the data. If each item were stored in one piece, one of them would hold back the first
// picture until nearly everything had arrived.
TEST(EncodeLayers, AlphaAndColourLayersInterleave) {
  const std::vector<uint8_t> file = encodeLayers(1, true);
  const BoxView iloc = test::findBox(file, "meta/iloc");
  ASSERT_TRUE(iloc.found);
  // Items 1 (colour) and 2 (alpha), two extents each: {offset, length}.
  size_t o = iloc.payloadOffset + 4 + 4;
  // One list per item, laid out as offset and length of layer 0, then offset and length of layer
  // 1. extents[1][2] is therefore where the second alpha layer starts.
  std::vector<std::vector<uint32_t>> extents;
  for (int item = 0; item < 2; ++item) {
    o += 4;  // item_ID, data_reference_index
    const uint32_t count = (uint32_t{file[o]} << 8) | file[o + 1];
    o += 2;
    ASSERT_EQ(count, 2u);
    std::vector<uint32_t> e;
    for (uint32_t k = 0; k < count; ++k, o += 8) {
      e.push_back(test::fileU32(file, o));
      e.push_back(test::fileU32(file, o + 4));
    }
    extents.push_back(e);
  }
  const BoxView mdat = test::findBox(file, "mdat");
  // alpha layer 0, colour layer 0, alpha layer 1, colour layer 1.
  EXPECT_EQ(extents[1][0], mdat.payloadOffset);
  // Each extent has to start exactly where the one before ends, and the last has to end with the
  // 'mdat' payload. Together these checks rule out gaps, overlaps and stray bytes.
  EXPECT_EQ(extents[0][0], extents[1][0] + extents[1][1]);
  EXPECT_EQ(extents[1][2], extents[0][0] + extents[0][1]);
  EXPECT_EQ(extents[0][2], extents[1][2] + extents[1][3]);
  EXPECT_EQ(extents[0][2] + extents[0][3], mdat.payloadOffset + mdat.payloadSize);
}

TEST(EncodeLayers, LargeFirstLayerUses32BitSizes) {
  // Noise-like content at a high quality makes a first layer above 64 KiB.
  EncoderOwner encoder;
  encoder->speed = 9;
  encoder->extraLayerCount = 1;
  ImagePtr image(makeTestImage(512, 512, 8, OXEL_PIXEL_FORMAT_YUV444, false));
  // Multiplying by large numbers and reducing modulo 251 makes neighbouring samples unrelated,
  // which compresses badly, and keeps the values from 0 to 250, within 8 bits.
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 512; ++x)
      for (int c = 0; c < 3; ++c) test::setSample(image.get(), c, x, y, (x * 7919 + y * 104729 + c * 31) % 251);
  // Both layers are lossless. This is allowed because no lossy layer comes before them.
  encoder->quality = 100;
  ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_OK);
  ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_OK);
  OutputOwner output;
  ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK);
  const std::vector<uint8_t> file = output.bytes();
  const BoxView a1lx = test::findBox(file, "meta/iprp/ipco/a1lx");
  ASSERT_TRUE(a1lx.found);
  // One byte of flags and three 32-bit sizes. The large form widens all three fields, even those
  // whose value would fit in 16 bits.
  ASSERT_EQ(a1lx.payloadSize, 13u);
  EXPECT_EQ(file[a1lx.payloadOffset], 1u);
  // 65536 is the first value that 16 bits cannot hold, so this also proves that the content was
  // big enough to test the large form at all.
  EXPECT_GE(test::fileU32(file, a1lx.payloadOffset + 1), 65536u);
}

// Layers of a photo on several threads: libaom 3.6.0 crashed on these in
// its good-quality mode, at speed 6 as much as at 0.
TEST(EncodeLayers, PhotoOnThreadsAtAnySpeed) {
  const std::vector<uint8_t> source = test::readFile(test::corpusPath("link-u/fox.profile0.8bpc.yuv420.avif"));
  ImagePtr picture(test::decodeFile(source));
  ASSERT_NE(picture.get(), nullptr);
  for (int32_t speed : {0, 6, 9}) {
    SCOPED_TRACE("speed " + std::to_string(speed));
    EncoderOwner encoder;
    encoder->speed = speed;
    encoder->maxThreads = 8;
    encoder->extraLayerCount = 2;
    // Three rising qualities for three layers, one more than extraLayerCount, which is the number
    // oxelEncoderFinish() insists on.
    for (int32_t quality : {20, 40, 60}) {
      encoder->quality = quality;
      ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, picture.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
    }
    OutputOwner output;
    ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
    ImagePtr back(test::decodeFile(output.bytes()));
    ASSERT_NE(back.get(), nullptr);
    // Decoding without asking for layers gives one picture, which has to be a fair likeness of the
    // photo. The bound is there to catch broken output, not to measure compression.
    EXPECT_GT(test::planePsnr(picture.get(), back.get(), OXEL_CHANNEL_Y), 30.0);
  }
}

// libaom's real-time mode does not keep a lossless frame after lossy ones
// exact; such a frame is refused rather than written lossy. Layers are
// always coded in that mode, sequences at speeds 7 to 9.
TEST(EncodeLayers, LosslessAfterRealTimeFramesIsRefused) {
  struct Case {
    uint32_t extraLayers;
    int32_t speed;
    // Compared in full, since it is what tells the user which setting to change.
    const char* message;
  };
  for (const Case& c : {
           Case{1, 6, "quality 100 (lossless) cannot follow lossy layers: libaom codes layers in real-time mode"},
           Case{0, 9, "quality 100 (lossless) cannot follow frames coded at speed 9; use speed 6 or slower"},
       }) {
    // The first case uses speed 6, which the second message recommends for sequences, and shows
    // that it does not help with layers. The second has no extra layers, so its two images are
    // frames of a sequence.
    EncoderOwner encoder;
    encoder->speed = c.speed;
    encoder->extraLayerCount = c.extraLayers;
    ImagePtr image(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV444, false));
    encoder->quality = 50;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_OK) << encoder->diag.error;
    encoder->quality = 100;
    // The refusal comes when the frame is added, so the caller learns of it at the offending frame
    // and not at the end of the encode.
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_NOT_IMPLEMENTED);
    EXPECT_STREQ(encoder->diag.error, c.message);
  }
}

// Too many layers can be refused as soon as one is added, but too few show only at the end, when
// no more can follow. The two errors therefore come from different calls.
TEST(EncodeLayers, LayerCountsAreEnforced) {
  ImagePtr image(makeTestImage(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false));
  {
    EncoderOwner encoder;
    encoder->speed = 9;
    encoder->extraLayerCount = 2;
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_OK);
    ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_OK);
    OutputOwner output;
    EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(encoder->diag.error,
                 "Expected 3 frames given to oxelEncoderAddImage() to encode this layered image according to "
                 "extraLayerCount, but got 2 frames.");
  }
  {
    EncoderOwner encoder;
    encoder->speed = 9;
    encoder->extraLayerCount = 3;
    // An extraLayerCount of 3 means four images in total. The fourth is accepted and the fifth
    // refused.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_OK);
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, 0), OXEL_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(encoder->diag.error, "Too many layers sent. Expected 4 layers, but got 5 layers.");
  }
  {
    EncoderOwner encoder;
    encoder->extraLayerCount = 1;
    OutputOwner output;
    // oxelEncoderWrite() takes one image and finishes the file, so it can never supply the two
    // layers this encoder expects.
    EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image.get(), &output.data), OXEL_RESULT_INVALID_ARGUMENT);
  }
}

// A viewer fed as the file arrives shows each layer as soon as its bytes
// are in, and never a row that is not final.
TEST(EncodeLayers, LayersAppearAsTheirBytesArrive) {
  const std::vector<uint8_t> file = encodeLayers(2, false);
  ASSERT_FALSE(file.empty());
  const BoxView iloc = test::findBox(file, "meta/iloc");
  // One item with three extents: where each layer ends.
  std::vector<uint64_t> layerEnds;
  // The first extent lies 14 bytes into the box: version and flags, field sizes and item count
  // make 8, item ID and data reference 4, and the extent count 2.
  size_t o = iloc.payloadOffset + 4 + 4 + 4 + 2;
  // Offset plus length gives the file position just past a layer, directly comparable with the
  // number of bytes that have arrived. The sum is made in 64 bits so that it cannot wrap.
  for (int k = 0; k < 3; ++k, o += 8) layerEnds.push_back(uint64_t{test::fileU32(file, o)} + test::fileU32(file, o + 4));

  test::DripReader* reader = test::createDripReader(file, 0, false, true, nullptr);
  test::DecoderOwner decoder;
  decoder.decoder->allowProgressive = 1;
  decoder.decoder->allowIncremental = 1;
  oxelDecoderSetIO(decoder.decoder, &reader->io);
  bool parsed = false;
  // Index of the last layer shown, with -1 for none yet, so that layerEnds[shown + 1] is always
  // the layer being waited for.
  int32_t shown = -1;
  for (size_t step = 0; shown < 2; ++step) {
    // The file grows by 37 bytes per step, so most steps end in the middle of some structure. The
    // last step is cut back to the file size.
    const size_t available = step * 37 < file.size() ? step * 37 : file.size();
    reader->available = available;
    if (!parsed) {
      const oxelResult result = oxelDecoderParse(decoder.decoder);
      // Parsing needs more bytes than are in. The same call is made again after the next step, on
      // the same decoder, and has to carry on from there.
      if (result == OXEL_RESULT_WAITING_ON_IO) continue;
      ASSERT_EQ(result, OXEL_RESULT_OK) << decoder.decoder->diag.error;
      ASSERT_EQ(decoder.decoder->imageCount, 3);
      parsed = true;
    }
    // Every layer whose bytes are in is shown now.
    while (shown < 2) {
      const oxelResult result = oxelDecoderNextImage(decoder.decoder);
      if (result == OXEL_RESULT_WAITING_ON_IO) {
        // Incremental decoding is switched on, yet no rows of an unfinished layer may be offered:
        // they would not be final.
        EXPECT_EQ(oxelDecoderDecodedRowCount(decoder.decoder), 0u);
        // Waiting is justified only while the layer's last byte is missing. With the opposite
        // check after a success, this pins each layer to the very step in which its bytes are
        // complete.
        EXPECT_LT(available, layerEnds[shown + 1]);
        break;
      }
      ASSERT_EQ(result, OXEL_RESULT_OK) << decoder.decoder->diag.error;
      ++shown;
      EXPECT_EQ(decoder.decoder->imageIndex, shown);
      EXPECT_GE(available, layerEnds[shown]) << "layer " << shown << " shown before it arrived";
      EXPECT_EQ(oxelDecoderDecodedRowCount(decoder.decoder), decoder.decoder->image->height);
    }
    ASSERT_LT(available, file.size() + 1);
    // Nothing more can arrive after this, so a layer still missing now will not come. Leaving the
    // loop turns that into a failed check below instead of an endless wait.
    if (available == file.size()) break;
  }
  EXPECT_EQ(shown, 2);
}

// --- Layer sizes that miss the coded layers --------------------------------

// Lengths of the extents of item 1, one per layer as the writer lays them out.
std::vector<uint32_t> layerLengths(const std::vector<uint8_t>& file) {
  // Walks the same 'iloc' layout as the tests above. It reads the first entry in the box, which is
  // item 1.
  const BoxView iloc = test::findBox(file, "meta/iloc");
  const size_t first = iloc.payloadOffset + 4 + 4;  // version and flags, field sizes, item count
  const uint32_t count = (uint32_t{file[first + 4]} << 8) | file[first + 5];
  std::vector<uint32_t> lengths;
  // Each extent takes 8 bytes, offset first, so the length is 4 bytes in. Unlike 'a1lx', this
  // yields the last layer's length too.
  for (uint32_t k = 0; k < count; ++k) lengths.push_back(test::fileU32(file, first + 6 + k * 8 + 4));
  return lengths;
}

// The same file with other 16-bit 'a1lx' sizes.
std::vector<uint8_t> withLayerSizes(std::vector<uint8_t> file, const std::vector<uint32_t>& sizes) {
  // The file is taken by value, so the caller's copy stays correct. Sizes are overwritten in place
  // and the length does not change, which keeps the offsets in 'iloc' valid.
  const BoxView a1lx = test::findBox(file, "meta/iprp/ipco/a1lx");
  // The bytes written below suit the 16-bit form only. In the 32-bit form they would cover halves
  // of other fields.
  EXPECT_EQ(file[a1lx.payloadOffset], 0u);
  for (size_t i = 0; i < 3; ++i) {
    // Sizes that are not given become 0, which marks unused fields. Two sizes thus describe three
    // layers.
    const uint32_t size = i < sizes.size() ? sizes[i] : 0;
    EXPECT_LT(size, 65536u);
    // Big-endian, after the flag byte: size 0 goes to bytes 1 and 2, size 2 to bytes 5 and 6.
    file[a1lx.payloadOffset + 1 + 2 * i] = static_cast<uint8_t>(size >> 8);
    file[a1lx.payloadOffset + 2 + 2 * i] = static_cast<uint8_t>(size);
  }
  return file;
}

// What one pass through a file gave. checksums and notes have one entry per decoded frame; frames
// decoded before a failure stay in the lists, and failure and message describe the one that ended
// the pass.
struct LayerDecode {
  std::vector<uint64_t> checksums;
  std::vector<std::string> notes;  // diag after each frame
  oxelResult failure = OXEL_RESULT_OK;
  std::string message;
};

LayerDecode decodeLayers(const std::vector<uint8_t>& file, bool progressive) {
  LayerDecode out;
  test::DecoderOwner decoder;
  decoder.decoder->allowProgressive = progressive;
  EXPECT_EQ(oxelDecoderSetIOMemory(decoder.decoder, file.data(), file.size()), OXEL_RESULT_OK);
  EXPECT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK) << decoder.decoder->diag.error;
  // The image count depends on progressive: one per layer when it is set, otherwise a single
  // image.
  for (int32_t i = 0; i < decoder.decoder->imageCount; ++i) {
    const oxelResult result = oxelDecoderNextImage(decoder.decoder);
    if (result != OXEL_RESULT_OK) {
      out.failure = result;
      out.message = decoder.decoder->diag.error;
      break;
    }
    out.checksums.push_back(test::planeChecksum(decoder.decoder->image));
    // The diagnostic text is read after a success as well, because the decoder uses it to say that
    // layers were found in the coded data. It is copied at once, before the next call can change
    // it.
    out.notes.push_back(decoder.decoder->diag.error);
  }
  return out;
}

// An early muxer wrote running totals into 'a1lx'. Such layers, and others
// whose sizes miss the coded layers, are found in the OBUs instead: every
// layer shows as the correct file shows it, and the frames decoded from
// found layers say so. Sizes that no cut of the coded data agrees with end
// progressive decoding cleanly; the whole item still decodes.
TEST(DecodeLayers, SizesThatMissTheCodedLayers) {
  const std::vector<uint8_t> three = encodeLayers(2, false);
  const std::vector<uint8_t> four = encodeLayers(3, false);
  ASSERT_FALSE(three.empty());
  ASSERT_FALSE(four.empty());
  const std::vector<uint32_t> t = layerLengths(three), f = layerLengths(four);
  ASSERT_EQ(t.size(), 3u);
  ASSERT_EQ(f.size(), 4u);
  // With running totals the first two sizes add up to 2 * t[0] + t[1]. That is below t[0] + t[1] +
  // t[2] exactly when t[0] is below t[2]. Otherwise this case would turn into one of sizes past
  // the item.
  ASSERT_LT(t[0], t[2]) << "running totals of this file must fit the item";
  const uint32_t itemSize = t[0] + t[1] + t[2];
  const char* note = "Item ID [1] a1lx layer sizes do not match its coded layers; the layers were taken from the coded data";
  // For layers of 100, 200 and 400 bytes, running totals say 100 and 300. Layer 0 is right and
  // gets no note; layer 1 claims 300 bytes instead of 200, so the note starts at frame 1. The last
  // two cases cannot be repaired: two described layers for three coded frames, and four for three.
  const struct {
    const char* name;
    const std::vector<uint8_t>* file;
    std::vector<uint32_t> sizes;
    int firstNoted;  // -1: progressive decoding fails
  } cases[] = {
      {"running totals", &three, {t[0], t[0] + t[1]}, 1},
      {"running totals of four layers", &four, {f[0], f[0] + f[1], f[0] + f[1] + f[2]}, 1},
      {"first layer ends inside an OBU", &three, {t[0] - 1, t[1] + 1}, 0},
      {"second layer ends inside an OBU", &three, {t[0], t[1] + 3}, 1},
      {"sizes past the item", &three, {itemSize, 1}, 0},
      {"a layer of two frames", &three, {t[0] + t[1]}, -1},
      {"a layer too many", &three, {t[0], t[1], t[2] / 2}, -1},
  };
  // Decodes of the unchanged files are the reference. Their own count of layers is checked first,
  // so the comparisons below cannot agree on too few.
  const LayerDecode expectedThree = decodeLayers(three, true), expectedFour = decodeLayers(four, true);
  ASSERT_EQ(expectedThree.checksums.size(), 3u);
  ASSERT_EQ(expectedFour.checksums.size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = withLayerSizes(*c.file, c.sizes);
    // Without progressive decoding the sizes play no part: the damaged file must give one picture
    // and no note, even where the layers cannot be found.
    const LayerDecode whole = decodeLayers(file, false);
    ASSERT_EQ(whole.checksums.size(), 1u) << whole.message;
    EXPECT_EQ(whole.notes[0], "");
    const LayerDecode layers = decodeLayers(file, true);
    if (c.firstNoted < 0) {
      EXPECT_EQ(layers.failure, OXEL_RESULT_BMFF_PARSE_FAILED);
      // The number in the message is one more than the sizes given, because the last layer has no
      // size of its own.
      EXPECT_EQ(layers.message, "Item ID [1] a1lx property describes " + std::to_string(c.sizes.size() + 1) +
                                    " layers, but its coded data does not split into them");
      continue;
    }
    // The address of the file tells which reference belongs to the case.
    const LayerDecode& expected = c.file == &four ? expectedFour : expectedThree;
    ASSERT_EQ(layers.failure, OXEL_RESULT_OK) << layers.message;
    EXPECT_EQ(layers.checksums, expected.checksums);
    // The last layer and the whole item must be the same picture, since both are the result of
    // decoding all the coded data.
    EXPECT_EQ(layers.checksums.back(), whole.checksums[0]);
    for (size_t i = 0; i < layers.notes.size(); ++i)
      EXPECT_EQ(layers.notes[i], static_cast<int>(i) >= c.firstNoted ? note : "") << "frame " << i;
  }
}

// Finding the layers reads the whole item; memory running out on the way
// is reported, and nothing is left behind.
TEST(DecodeLayers, FindingLayersReportsOutOfMemory) {
  const std::vector<uint8_t> correct = encodeLayers(2, false, 16);
  ASSERT_FALSE(correct.empty());
  const std::vector<uint32_t> t = layerLengths(correct);
  // The first size is correct, so layer 0 decodes the ordinary way and the search starts with the
  // second. All three layers are therefore asked for below.
  const std::vector<uint8_t> file = withLayerSizes(correct, {t[0], t[0] + t[1]});
  test::expectCleanAllocationFailures([&] {
    // The decoder is handled by hand because creating it is one of the allocations that may fail,
    // and that has to come back as a result. After creation there is a single way out, through
    // oxelDecoderDestroy(), whatever step failed.
    oxelDecoder* decoder = oxelDecoderCreate();
    if (!decoder) return OXEL_RESULT_OUT_OF_MEMORY;
    decoder->allowProgressive = 1;
    oxelResult result = oxelDecoderSetIOMemory(decoder, file.data(), file.size());
    if (result == OXEL_RESULT_OK) result = oxelDecoderParse(decoder);
    for (int i = 0; i < 3 && result == OXEL_RESULT_OK; ++i) result = oxelDecoderNextImage(decoder);
    oxelDecoderDestroy(decoder);
    return result;
  });
}

// Layers are found only in whole OBUs: a temporal delimiter, a one-byte
// sequence header OBU and a byte with the forbidden bit set are not.
TEST(DecodeLayers, CodedDataThatIsNotWholeFrames) {
  test::AvifBuilder file;
  file.item(1, "av01", {0x12, 0x00, 0x0A, 0x01, 0x00, 0xFF})
      .imageProperties(1, 64, 64)
      .property(1, test::BoxBuilder("a1lx").u8(0).u16(2).u16(0).u16(0).bytes());
  const std::vector<uint8_t> bytes = file.build();
  test::DecoderOwner decoder;
  decoder.decoder->allowProgressive = 1;
  ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK) << decoder.decoder->diag.error;
  ASSERT_EQ(decoder.decoder->imageCount, 2);
  EXPECT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_BMFF_PARSE_FAILED);
  EXPECT_STREQ(decoder.decoder->diag.error, "Item ID [1] coded data does not split into whole frames");
}

// Arriving bit by bit, running totals still give every layer: the layer
// found to be cut wrongly waits for the whole item instead of failing.
TEST(DecodeLayers, RunningTotalsArrivingIncrementally) {
  const std::vector<uint8_t> correct = encodeLayers(2, false);
  ASSERT_FALSE(correct.empty());
  const std::vector<uint32_t> t = layerLengths(correct);
  const std::vector<uint8_t> file = withLayerSizes(correct, {t[0], t[0] + t[1]});
  const LayerDecode expected = decodeLayers(correct, true);

  test::DripReader* reader = test::createDripReader(file, 0, false, true, nullptr);
  test::DecoderOwner decoder;
  decoder.decoder->allowProgressive = 1;
  decoder.decoder->allowIncremental = 1;
  oxelDecoderSetIO(decoder.decoder, &reader->io);
  std::vector<uint64_t> shown;
  bool parsed = false;
  // The limit lies 64 bytes past the end so that at least one step has the whole file, also when
  // its size is not a multiple of 64. It also ends the loop if the layers never all appear.
  for (size_t available = 0; shown.size() < 3 && available <= file.size() + 64; available += 64) {
    reader->available = std::min(available, file.size());
    if (!parsed) {
      const oxelResult result = oxelDecoderParse(decoder.decoder);
      if (result == OXEL_RESULT_WAITING_ON_IO) continue;
      ASSERT_EQ(result, OXEL_RESULT_OK) << decoder.decoder->diag.error;
      parsed = true;
    }
    // Takes as many layers as the present bytes allow. The count is tested before the call, so no
    // fourth image is requested, and any result other than OK or waiting fails the test inside the
    // loop.
    for (oxelResult result; shown.size() < 3 && (result = oxelDecoderNextImage(decoder.decoder)) != OXEL_RESULT_WAITING_ON_IO;) {
      ASSERT_EQ(result, OXEL_RESULT_OK) << decoder.decoder->diag.error;
      shown.push_back(test::planeChecksum(decoder.decoder->image));
      // The first layer has a correct size and may appear early. The later ones have to be
      // searched for in the whole item, so they may come only with the last step.
      if (shown.size() > 1) {
        EXPECT_EQ(reader->available, file.size()) << "a found layer shown before its item arrived";
      }
    }
  }
  EXPECT_EQ(shown, expected.checksums);
}

// --- Memory -----------------------------------------------------------------

TEST(EncodeSequenceAllocationFailure, SequencesAndLayersReportOutOfMemory) {
  // The source picture is made outside the tested function, so its allocations are not among those
  // made to fail. It has alpha, which brings the alpha coding into the test as well.
  ImagePtr frame(makeTestImage(16, 16, 8, OXEL_PIXEL_FORMAT_YUV420, true));
  auto encode = [&](uint32_t extraLayers, int frames) {
    oxelEncoder* encoder = oxelEncoderCreate();
    if (!encoder) return OXEL_RESULT_OUT_OF_MEMORY;
    encoder->speed = 9;
    encoder->extraLayerCount = extraLayers;
    oxelResult result = OXEL_RESULT_OK;
    for (int i = 0; i < frames && result == OXEL_RESULT_OK; ++i)
      result = oxelEncoderAddImage(encoder, frame.get(), 1, 0);
    // Starting out empty lets the buffer be freed below even when oxelEncoderFinish() was never
    // reached.
    oxelRWData output = {nullptr, 0};
    if (result == OXEL_RESULT_OK) result = oxelEncoderFinish(encoder, &output);
    oxelRWDataFree(&output);
    oxelEncoderDestroy(encoder);
    return result;
  };
  // First a sequence of three frames, then a picture of two layers. The second needs exactly
  // extraLayers + 1 images, or finishing would fail for a reason other than memory.
  test::expectCleanAllocationFailures([&] { return encode(0, 3); });
  test::expectCleanAllocationFailures([&] { return encode(1, 2); });
}

}  // namespace
}  // namespace oxel
