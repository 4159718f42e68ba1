/*
 * Checks a track parser on box payloads built in memory and on real sequence files, from raw bytes
 * through to the finished list of decode samples. Small builder functions compose the boxes,
 * parseTrak and parseMoov hand their payloads to the parser, and the result comes back as an
 * Outcome that pairs the result code with the error text. TrackList and SampleList own the arrays
 * being filled and release them even after a failed call. The sample table tests skip parsing: a
 * TableLayout is turned into a Table, and createSamples runs the conversion on it. Many failures
 * are compared by their exact message, so rewording an error in the parser means changing the
 * expectation here too.
 */
#include "parse/track.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/alloc_failure.h"
#include "parse/meta.h"
#include "parse/property.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"
#include "support/corpus.h"

namespace oxel {
namespace {

using test::BoxBuilder;
using test::FullBox;

// The decoder's default limits.
constexpr uint32_t kSizeLimit = 16384 * 16384;
// Limits each side of a picture on its own, while kSizeLimit bounds the product of width and
// height. A 40000x1 track passes the product check and can be refused by this one alone.
constexpr uint32_t kDimensionLimit = 32768;
// Comes to 2,592,000 samples. The tests that declare ten million samples depend on this being
// smaller than that.
constexpr uint32_t kCountLimit = 12 * 3600 * 60;

// Where the 'moov' and 'trak' payloads are said to start in the file.
constexpr uint64_t kPayloadOffset = 1000;

// ---------------------------------------------------------------------------
// Box fixtures

BoxBuilder tkhdBox(uint32_t id, uint32_t width, uint32_t height, uint32_t duration = 100) {
  // Flags are 1 here, but the parser also takes a track header with flags 0 far enough to report
  // truncation, as the malformed cases show.
  BoxBuilder box = FullBox("tkhd", 0, 1);
  // After two 32-bit times come the id, a reserved word and the duration. The 52 zero bytes are
  // the fields between duration and width, which the parser skips in one step.
  box.u32(0).u32(0).u32(id).u32(0).u32(duration).zeros(52);
  // Width and height are 16.16 fixed point, so 64 is stored as 0x00400000. A value above 65535
  // would lose its upper bits in the shift.
  return box.u32(width << 16).u32(height << 16);
}

// Version 1 widens the two times and the duration to 64 bits, while the id and the reserved word
// after it stay at 32. A duration such as 0x123456789AB can be expressed only in this form.
BoxBuilder tkhdBoxV1(uint32_t id, uint32_t width, uint32_t height, uint64_t duration) {
  BoxBuilder box = FullBox("tkhd", 1, 1);
  box.u64(0).u64(0).u32(id).u32(0).u64(duration).zeros(52);
  return box.u32(width << 16).u32(height << 16);
}

// The handler type sits after one 32-bit field and is followed by three more and a terminated
// name. The type decides whether a track's size is checked, so tests pick it to switch that check
// on or off.
BoxBuilder hdlrBox(const std::string& handlerType) {
  return FullBox("hdlr", 0, 0).u32(0).fourcc(handlerType).u32(0).u32(0).u32(0).string("handler");
}

// Children are written in the order given. Several tests rely on this, for example to place 'edts'
// ahead of 'tkhd' or to repeat a box that may occur once.
BoxBuilder boxWith(const std::string& type, const std::vector<BoxBuilder>& children) {
  BoxBuilder box(type);
  for (const BoxBuilder& child : children) box.child(child);
  return box;
}

// 'mdia' / 'minf' / 'stbl' around the sample table boxes.
BoxBuilder mdiaWithStbl(const std::vector<BoxBuilder>& stblChildren) {
  // No 'hdlr' is added, so a track built this way has no handler type and its width and height are
  // not checked.
  return boxWith("mdia", {boxWith("minf", {boxWith("stbl", stblChildren)})});
}

// The entry count is written as given, but one entry body follows whatever it says. A count of 2
// therefore declares more than the box holds, which the edit list tests use on purpose.
BoxBuilder elstBox(uint8_t version, uint32_t flags, uint32_t entryCount, uint64_t segmentDuration) {
  BoxBuilder box = FullBox("elst", version, flags);
  box.u32(entryCount);
  // Any version other than 1 gets the 32-bit layout, including unknown ones such as 2 and 7, which
  // the parser must reject or ignore by version number before the fields matter.
  if (version == 1) {
    box.u64(segmentDuration).u64(0);
  } else {
    // The cast keeps the low 32 bits, so 0x100000007 would be written as 7. Longer segments have
    // to be built with version 1.
    box.u32(static_cast<uint32_t>(segmentDuration)).u32(0);
  }
  // The media rate: a 16-bit integer part of 1 followed by a 16-bit fraction of 0, which is normal
  // speed.
  return box.u32(0x00010000);
}

// The count is taken from the vector, so it agrees with the entries. Cases that need a wrong count
// write the box by hand with FullBox instead.
BoxBuilder stcoBox(const std::vector<uint32_t>& offsets) {
  BoxBuilder box = FullBox("stco", 0, 0);
  box.u32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t offset : offsets) box.u32(offset);
  return box;
}

// Same layout as 'stco' but with 64-bit offsets. The parser appends both kinds to one list of
// chunks.
BoxBuilder co64Box(const std::vector<uint64_t>& offsets) {
  BoxBuilder box = FullBox("co64", 0, 0);
  box.u32(static_cast<uint32_t>(offsets.size()));
  for (uint64_t offset : offsets) box.u64(offset);
  return box;
}

// Each entry says that from firstChunk onward, counted from 1, a chunk holds samplesPerChunk
// samples, until a later entry takes over. With {1, 3, 1} and {4, 2, 2}, chunks 1 to 3 hold three
// samples and chunk 4 onward two.
BoxBuilder stscBox(const std::vector<oxelSampleToChunk>& entries) {
  BoxBuilder box = FullBox("stsc", 0, 0);
  box.u32(static_cast<uint32_t>(entries.size()));
  for (const oxelSampleToChunk& e : entries)
    box.u32(e.firstChunk).u32(e.samplesPerChunk).u32(e.sampleDescriptionIndex);
  return box;
}

// The sample count is separate from the list of sizes so that a test can make them disagree:
// stszBox(0, {1, 2}, 3) promises a third size that is absent, and stszBox(40, {}, 1000) gives one
// common size and no list.
BoxBuilder stszBox(uint32_t sampleSize, const std::vector<uint32_t>& sizes, uint32_t sampleCount) {
  BoxBuilder box = FullBox("stsz", 0, 0);
  box.u32(sampleSize).u32(sampleCount);
  for (uint32_t size : sizes) box.u32(size);
  return box;
}

// A common size of 0 tells the reader that a size for each sample follows, so this overload
// describes a consistent table.
BoxBuilder stszBox(const std::vector<uint32_t>& sizes) {
  return stszBox(0, sizes, static_cast<uint32_t>(sizes.size()));
}

// Sample numbers count from 1, so {1, 3} marks the first and third samples as sync samples.
BoxBuilder stssBox(const std::vector<uint32_t>& sampleNumbers) {
  BoxBuilder box = FullBox("stss", 0, 0);
  box.u32(static_cast<uint32_t>(sampleNumbers.size()));
  for (uint32_t n : sampleNumbers) box.u32(n);
  return box;
}

// Entries are runs: {3, 100} means three samples of 100 time units each. Adding up the sampleCount
// values gives the number of samples in the track.
BoxBuilder sttsBox(const std::vector<oxelTimeToSample>& entries) {
  BoxBuilder box = FullBox("stts", 0, 0);
  box.u32(static_cast<uint32_t>(entries.size()));
  for (const oxelTimeToSample& e : entries) box.u32(e.sampleCount).u32(e.sampleDelta);
  return box;
}

// A sample entry: 78 bytes of SampleEntry/VisualSampleEntry fields, then children.
BoxBuilder sampleEntry(const std::string& format, const std::vector<BoxBuilder>& children = {}) {
  BoxBuilder box(format);
  // An 'av01' entry one byte shorter than this is refused, as the 77-byte case among the malformed
  // sample tables checks.
  box.zeros(OXEL_VISUAL_SAMPLE_ENTRY_SIZE);
  for (const BoxBuilder& child : children) box.child(child);
  return box;
}

// Versions 0 and 1 are both accepted by the parser and version 2 is refused, which is why the
// version can be chosen here.
BoxBuilder stsdBox(const std::vector<BoxBuilder>& entries, uint8_t version = 0) {
  BoxBuilder box = FullBox("stsd", version, 0);
  box.u32(static_cast<uint32_t>(entries.size()));
  for (const BoxBuilder& entry : entries) box.child(entry);
  return box;
}

// The low five bits of the second byte, 0x08, hold the sequence level index, so parsing this box
// must give seqLevelIdx0 == 8. ReadsAv01SampleEntryProperties depends on that byte.
BoxBuilder av1CBox() { return BoxBuilder("av1C").u8(0x81).u8(0x08).u8(0x0C).u8(0x00); }

// ---------------------------------------------------------------------------
// Parsing helpers

// A track list as the decoder data holds it: a zeroed record, freed at the end.
class TrackList {
 public:
  // The zeroed elementSize marks the array as not yet initialised. parseMoov passes it on in that
  // state, while parseTrak looks at the field and initialises the array first.
  TrackList() { memset(&tracks_, 0, sizeof(tracks_)); }
  // Releases the tracks along with whatever they hold, including a track whose parsing failed
  // halfway and which is still in the list. It also has to cope with a record that was never
  // filled, as in the empty payload case.
  ~TrackList() { oxelTrackListDestroy(&tracks_); }
  // A copy would hold the same pointers, and both destructors would then free the same storage.
  TrackList(const TrackList&) = delete;
  TrackList& operator=(const TrackList&) = delete;
  oxelArray* get() { return &tracks_; }
  uint32_t count() const { return tracks_.count; }
  const oxelTrack& operator[](uint32_t i) const { return *oxelArrayAt<oxelTrack>(&tracks_, i); }

 private:
  oxelArray tracks_;
};

// The message is copied into a string because the diagnostics record it comes from is local to the
// helper and gone once the helper returns.
struct Outcome {
  oxelResult result;
  std::string message;
};

Outcome parseTrak(TrackList* tracks, const BoxBuilder& trak, uint32_t sizeLimit = kSizeLimit,
                  uint32_t dimensionLimit = kDimensionLimit) {
  // A single track is appended to an existing array, so the element size must be set first. An
  // array that already has one is left alone, and a second call would add to it.
  if (tracks->get()->elementSize == 0) oxelArrayInit(tracks->get(), sizeof(oxelTrack));
  oxelDiagnostics diag;
  // The record is otherwise uninitialised, and its text is copied out below even after success,
  // when the parser need not have written anything.
  oxelDiagnosticsClearError(&diag);
  // The payload is the content after the 8-byte box header, which is what the parser expects,
  // since its caller has already read the header.
  const std::vector<uint8_t>& payload = trak.payload();
  const oxelResult result = oxelParseTrackBox(tracks->get(), kPayloadOffset, payload.data(), payload.size(),
                                              sizeLimit, dimensionLimit, &diag);
  return {result, diag.error};
}

// Takes raw bytes rather than a builder, so tests can pass payloads that are no valid sequence of
// boxes, such as a track followed by three stray bytes. The file offset can be set for tests that
// check absolute positions.
Outcome parseMoov(TrackList* tracks, const std::vector<uint8_t>& payload,
                  uint64_t payloadOffset = kPayloadOffset) {
  oxelDiagnostics diag;
  oxelDiagnosticsClearError(&diag);
  const oxelResult result = oxelParseMoovBox(tracks->get(), payloadOffset, payload.data(), payload.size(),
                                             kSizeLimit, kDimensionLimit, &diag);
  return {result, diag.error};
}

// A track without a handler, so the size checks of visual tracks do not apply.
BoxBuilder trakWithStbl(const std::vector<BoxBuilder>& stblChildren) {
  // The track header comes first and is valid, so in a failing test the fault lies in the sample
  // table boxes passed in.
  return boxWith("trak", {tkhdBox(1, 64, 48), mdiaWithStbl(stblChildren)});
}

// Owns an array of decode samples. Unlike TrackList it sets the element size at once, because
// samples are appended to it directly, both by tests and by the conversion. Destroying the array
// is enough, since samples made from a table own no data, which expectSamples verifies.
class SampleList {
 public:
  SampleList() { oxelArrayInit(&samples_, sizeof(oxelDecodeSample)); }
  ~SampleList() { oxelArrayDestroy(&samples_); }
  SampleList(const SampleList&) = delete;
  SampleList& operator=(const SampleList&) = delete;
  oxelArray* get() { return &samples_; }
  uint32_t count() const { return samples_.count; }
  const oxelDecodeSample& operator[](uint32_t i) const {
    return *oxelArrayAt<oxelDecodeSample>(&samples_, i);
  }

 private:
  oxelArray samples_;
};

// Copies the elements out so they can be compared with a literal vector. T must be the type the
// array was filled with, because the cast is unchecked and a wrong size would read past the end. A
// count of 0 gives an empty vector.
template <typename T>
std::vector<T> arrayContents(const oxelArray& array) {
  const T* first = static_cast<const T*>(array.data);
  return std::vector<T>(first, first + array.count);
}

// The entries as plain triples and pairs, to compare whole tables at once.
std::vector<std::vector<uint32_t>> stscEntries(const oxelArray& array) {
  std::vector<std::vector<uint32_t>> entries;
  for (const oxelSampleToChunk& e : arrayContents<oxelSampleToChunk>(array)) {
    // The order of the three numbers is the one used in the expected tables: first chunk, samples
    // per chunk, description index.
    entries.push_back({e.firstChunk, e.samplesPerChunk, e.sampleDescriptionIndex});
  }
  return entries;
}

std::vector<std::vector<uint32_t>> sttsEntries(const oxelArray& array) {
  std::vector<std::vector<uint32_t>> entries;
  for (const oxelTimeToSample& e : arrayContents<oxelTimeToSample>(array)) {
    // Sample count first, then the duration of each sample in the run, as in sttsBox.
    entries.push_back({e.sampleCount, e.sampleDelta});
  }
  return entries;
}

// Reads four bytes, which the caller must know to be present. Each byte is widened to unsigned
// before its shift, since a first byte of 0x80 or more shifted by 24 as a signed int would
// overflow. The bytes 00 00 01 08 give 264.
uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// ---------------------------------------------------------------------------
// Moov

TEST(Moov, ParsesEveryTrakInOrderAndSkipsOtherChildren) {
  // Other boxes stand before and between the two tracks, so finding both shows that unknown
  // children are stepped over by their size. Track 9 refers to track 7 to tell the two apart by
  // more than their ids.
  const BoxBuilder moov = boxWith(
      "moov",
      {FullBox("mvhd", 0, 0).zeros(96), boxWith("trak", {tkhdBox(7, 320, 240)}), BoxBuilder("udta").u32(5),
       boxWith("trak", {tkhdBox(9, 320, 240), boxWith("tref", {BoxBuilder("auxl").u32(7)})})});
  TrackList tracks;
  const Outcome outcome = parseMoov(&tracks, moov.payload());
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  ASSERT_EQ(tracks.count(), 2u);
  EXPECT_EQ(tracks[0].id, 7u);
  // A value of 0 means the track is auxiliary to no other.
  EXPECT_EQ(tracks[0].auxiliaryOf, 0u);
  EXPECT_EQ(tracks[1].id, 9u);
  EXPECT_EQ(tracks[1].auxiliaryOf, 7u);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Every track gets its own empty meta, with or without a 'meta' box.
    ASSERT_NE(tracks[i].meta, nullptr);
    EXPECT_EQ(tracks[i].meta->items.count, 0u);
    // These tracks have no 'mdia', so no sample table is created and the pointer stays null. Code
    // that uses a track must allow for that.
    EXPECT_EQ(tracks[i].sampleTable, nullptr);
    EXPECT_EQ(tracks[i].repetitionCount, OXEL_REPETITION_COUNT_UNKNOWN);
  }
  EXPECT_NE(tracks[0].meta, tracks[1].meta);
}

TEST(Moov, RefusesPayloadsWithoutUsableTracks) {
  // This is the whole box with its header, because it is joined with other bytes below to form a
  // 'moov' payload.
  const std::vector<uint8_t> goodTrak = boxWith("trak", {tkhdBox(1, 8, 8)}).bytes();
  // The header claims nine bytes but is itself the whole eight, so the box reaches one byte past
  // the end of the payload.
  const std::vector<uint8_t> tooLarge = BoxBuilder("trak").declaredSize(9).bytes();
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    const char* message;
    uint32_t tracksLeft;  // a failed track stays in the list
  } cases[] = {
      {"empty payload", {}, "moov box does not contain any tracks", 0},
      {"only other boxes", FullBox("mvhd", 0, 0).zeros(96).bytes(), "moov box does not contain any tracks",
       0},
      {"trailing bytes after a track", test::concat({goodTrak, {0, 0, 0}}),
       "Box[moov]: Failed to read 4 bytes, truncated data?", 1},
      {"child larger than the payload", test::concat({goodTrak, tooLarge}),
       "Box[moov]: Child box too large, possibly truncated data", 1},
      {"first track fails, the second is not read", test::concat({BoxBuilder("trak").bytes(), goodTrak}),
       "Box[trak] does not contain a mandatory [tkhd] box", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackList tracks;
    const Outcome outcome = parseMoov(&tracks, c.payload);
    EXPECT_EQ(outcome.result, OXEL_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(outcome.message, c.message);
    // In the two cases that fail after a good track, the one left is that good track, as the
    // faulty bytes never become a track. In the last case it is the failed track itself, and
    // parsing stops there without reading the second.
    EXPECT_EQ(tracks.count(), c.tracksLeft);
  }
}

// Two complete tracks with every box the parser keeps something of.
std::vector<uint8_t> twoTrackMoovPayload() {
  // The tables agree with each other: 'stco' and 'co64' give two chunks, holding two samples and
  // one, which matches the three sizes and the run of three durations. The track lasts 300 units
  // and its segment 100.
  const auto track = [](uint32_t id, const std::string& handler) {
    return boxWith(
        "trak",
        {tkhdBox(id, 64, 48, 300), boxWith("edts", {elstBox(0, 1, 1, 100)}),
         boxWith("tref", {BoxBuilder("auxl").u32(1), BoxBuilder("prem").u32(1)}),
         boxWith("mdia",
                 {hdlrBox(handler), FullBox("mdhd", 0, 0).u32(0).u32(0).u32(1000).u32(300).u32(0),
                  boxWith("minf",
                          {boxWith("stbl",
                                   {stsdBox({sampleEntry("av01", {av1CBox(), BoxBuilder("mdcv").zeros(24)}),
                                             sampleEntry("avc1")}),
                                    sttsBox({{3, 100}}), stssBox({1, 3}), stscBox({{1, 2, 1}, {2, 1, 1}}),
                                    stszBox({10, 20, 30}), stcoBox({5000}), co64Box({6000})})})}),
         FullBox("meta", 0, 0).child(hdlrBox("pict")).child(FullBox("pitm", 0, 0).u16(1))});
  };
  // The payload begins directly with the first 'trak' box, which EveryPrefixFailsCleanly uses to
  // find where that track ends.
  return boxWith("moov", {track(1, "vide"), track(2, "auxv")}).payload();
}

TEST(Moov, AllocationFailuresLeakNothing) {
  const std::vector<uint8_t> payload = twoTrackMoovPayload();
  {
    // One undisturbed run first proves the payload valid, so a failure in the runs below can be
    // put down to a refused allocation.
    TrackList tracks;
    const Outcome outcome = parseMoov(&tracks, payload);
    ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
    ASSERT_EQ(tracks.count(), 2u);
  }
  // Every run starts from a fresh list and releases it before returning, so nothing carries over
  // from one run to the next.
  test::expectCleanAllocationFailures([&] {
    TrackList tracks;
    const Outcome outcome = parseMoov(&tracks, payload);
    if (outcome.result != OXEL_RESULT_OK) {
      // Searching backwards from position 0 can match only at the start, so this is a test for the
      // prefix. The rest of the message varies with what was being allocated.
      EXPECT_EQ(outcome.message.rfind("Out of memory for ", 0), 0u) << outcome.message;
    }
    return outcome.result;
  });
}

// Every cut of a valid payload fails with a message (or parses the tracks it
// still holds whole) and leaves nothing behind. Each prefix is copied into a
// block of exactly its size, so a sanitizer sees any read past it.
TEST(Moov, EveryPrefixFailsCleanly) {
  const std::vector<uint8_t> payload = twoTrackMoovPayload();
  // The first four bytes are the size of the first 'trak' box. A cut exactly there leaves one
  // whole track, which is valid on its own, so it is the one shorter prefix that must succeed.
  const size_t firstTrakEnd = bigEndian32(payload.data());
  for (size_t length = 0; length <= payload.size(); ++length) {
    SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
    // An empty prefix still gets a block of one byte, so the pointer passed on refers to real
    // storage. Its length is passed as 0 all the same.
    std::unique_ptr<uint8_t[]> prefix(new uint8_t[length ? length : 1]);
    memcpy(prefix.get(), payload.data(), length);
    // Taken after the prefix has been copied and before the track list exists, so the difference
    // at the end comes from parsing alone.
    const int64_t liveBefore = testing::liveAllocations();
    {
      // The inner block ends before the second count is taken, so the list's destructor has
      // already run. Without it, the tracks still held would look like a leak.
      TrackList tracks;
      oxelDiagnostics diag;
      oxelDiagnosticsClearError(&diag);
      const oxelResult result =
          oxelParseMoovBox(tracks.get(), 0, prefix.get(), length, kSizeLimit, kDimensionLimit, &diag);
      if (length == payload.size() || length == firstTrakEnd) {
        EXPECT_EQ(result, OXEL_RESULT_OK) << diag.error;
      } else {
        EXPECT_EQ(result, OXEL_RESULT_BMFF_PARSE_FAILED);
        // A refusal without any text would leave the caller with no reason, so the message must
        // not be empty. The length 0 prefix also lands here, since a payload without tracks is
        // refused.
        EXPECT_STRNE(diag.error, "");
      }
    }
    EXPECT_EQ(testing::liveAllocations(), liveBefore);
    // Stops at the first bad prefix. A single fault tends to break many lengths, and thousands of
    // repeated reports would hide the first.
    if (::testing::Test::HasFailure()) return;
  }
}

// Offsets inside the payloads are reported as absolute file offsets: an ICC
// profile in a sample entry is found where it lies in the file.
TEST(Moov, SampleEntryPropertiesCarryFileOffsets) {
  const std::vector<uint8_t> profile = {'P', 'R', 'O', 'F', 'I', 'L', 'E', '!'};
  // The 'mvhd' box in front moves the track away from the start of the payload, so an offset
  // counted from the enclosing box instead of from the file would come out wrong.
  const BoxBuilder moov = boxWith(
      "moov", {FullBox("mvhd", 0, 0).zeros(96),
               trakWithStbl({stsdBox(
                   {sampleEntry("av01", {av1CBox(), BoxBuilder("colr").fourcc("prof").raw(profile)})})})});
  TrackList tracks;
  const Outcome outcome = parseMoov(&tracks, moov.payload(), 5000);
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  const oxelArray* properties = oxelSampleTableGetProperties(tracks[0].sampleTable, "av01");
  ASSERT_NE(properties, nullptr);
  // Both children of the sample entry, 'av1C' and 'colr', are kept as properties.
  ASSERT_EQ(properties->count, 2u);
  const oxelProperty* colr = oxelPropertyFind(properties, "colr");
  ASSERT_NE(colr, nullptr);
  EXPECT_TRUE(colr->u.colr.hasICC);
  const std::vector<uint8_t>& bytes = moov.payload();
  const auto at = std::search(bytes.begin(), bytes.end(), profile.begin(), profile.end());
  ASSERT_NE(at, bytes.end());
  // The payload is said to start at 5000 and the search position counts from the payload's first
  // byte, so their sum is the absolute offset. If the profile were found at position 300,
  // iccOffset would have to be 5300.
  EXPECT_EQ(colr->u.colr.iccOffset, 5000 + static_cast<uint64_t>(at - bytes.begin()));
  EXPECT_EQ(colr->u.colr.iccSize, profile.size());
}

// The 'moov' payload of a real file, found by a plain top-level walk.
struct MoovInFile {
  std::vector<uint8_t> file;
  // Offsets point past the box header and sizes leave it out. A size of 0 means the box was not
  // found, which the caller checks for.
  size_t moovPayload = 0, moovSize = 0;
  size_t mdatPayload = 0, mdatSize = 0;
};

// Walks the top-level boxes without using the parser under test, so the two can be checked against
// each other. If a type occurs more than once, the last one is kept.
MoovInFile locateMoov(const std::string& path) {
  MoovInFile found;
  found.file = test::readFile(path);
  size_t offset = 0;
  // A box header takes eight bytes, four of size and four of type, and fewer remaining bytes end
  // the walk.
  while (offset + 8 <= found.file.size()) {
    const uint32_t size = bigEndian32(&found.file[offset]);
    const std::string type(reinterpret_cast<const char*>(&found.file[offset + 4]), 4);
    // A size below 8 could not cover its own header, and 0 would keep the loop at the same offset
    // for good. A size beyond the remaining bytes would point outside the file.
    if (size < 8 || size > found.file.size() - offset) break;  // the sequences use plain 32-bit sizes
    if (type == "moov") {
      // For a box of 108 bytes at offset 32, the payload starts at 40 and is 100 bytes long.
      found.moovPayload = offset + 8;
      found.moovSize = size - 8;
    } else if (type == "mdat") {
      found.mdatPayload = offset + 8;
      found.mdatSize = size - 8;
    }
    offset += size;
  }
  return found;
}

// The number of 'trak' children of a 'moov' payload.
uint32_t countTraks(const uint8_t* payload, size_t size) {
  // Looks at direct children and does not descend into them. It is called after the parser has
  // accepted the same bytes, and gives an independent number to compare with the parser's track
  // count.
  uint32_t count = 0;
  for (size_t offset = 0; offset + 8 <= size;) {
    const uint32_t boxSize = bigEndian32(payload + offset);
    // Without this a size of 0 would never advance the offset.
    if (boxSize < 8) break;
    if (memcmp(payload + offset + 4, "trak", 4) == 0) ++count;
    offset += boxSize;
  }
  return count;
}

TEST(Moov, ReadsTheCorpusSequences) {
  const std::vector<std::string> files = test::corpusFiles(".avifs");
  // An empty list of files would let the loop below pass without checking anything.
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const MoovInFile in = locateMoov(path);
    ASSERT_NE(in.moovSize, 0u);
    ASSERT_NE(in.mdatSize, 0u);
    TrackList tracks;
    // The payload is copied out of the file, but its real position is passed with it, so offsets
    // that the parser reports refer to the whole file.
    const Outcome outcome = parseMoov(&tracks,
                                      std::vector<uint8_t>(in.file.begin() + in.moovPayload,
                                                           in.file.begin() + in.moovPayload + in.moovSize),
                                      in.moovPayload);
    ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
    ASSERT_EQ(tracks.count(), countTraks(in.file.data() + in.moovPayload, in.moovSize));
    for (uint32_t t = 0; t < tracks.count(); ++t) {
      SCOPED_TRACE("track " + std::to_string(t));
      const oxelTrack& track = tracks[t];
      EXPECT_NE(track.id, 0u);
      EXPECT_NE(track.mediaTimescale, 0u);
      ASSERT_NE(track.sampleTable, nullptr);
      ASSERT_TRUE(oxelSampleTableHasFormat(track.sampleTable, "av01"));
      EXPECT_NE(oxelPropertyFind(oxelSampleTableGetProperties(track.sampleTable, "av01"), "av1C"), nullptr);
      // A value of 0 means no reference and is left out of the check. An actual reference must
      // name a different track.
      if (track.auxiliaryOf) {
        EXPECT_NE(track.auxiliaryOf, track.id);
      }

      SampleList samples;
      oxelDiagnostics diag;
      oxelDiagnosticsClearError(&diag);
      // The file size serves as the size hint, so a sample reaching past the end of the file makes
      // the call fail.
      ASSERT_EQ(
          oxelSampleTableCreateSamples(samples.get(), track.sampleTable, kCountLimit, in.file.size(), &diag),
          OXEL_RESULT_OK)
          << diag.error;
      // 'stts' counts the same samples independently of the chunk tables.
      uint64_t timedSamples = 0;
      // The sum is kept in 64 bits because the 32-bit run lengths could overflow when added up.
      for (const oxelTimeToSample& e : arrayContents<oxelTimeToSample>(track.sampleTable->timeToSamples)) {
        timedSamples += e.sampleCount;
      }
      EXPECT_EQ(samples.count(), timedSamples);
      ASSERT_GT(samples.count(), 0u);
      // The first sample of a track counts as a sync sample even if the sync table does not list
      // it.
      EXPECT_TRUE(samples[0].sync);
      for (uint32_t i = 0; i < samples.count(); ++i) {
        // Sample data must lie inside the media data box. locateMoov remembers one 'mdat', so a
        // corpus file that spreads its samples over several would fail here.
        EXPECT_GE(samples[i].offset, in.mdatPayload);
        EXPECT_LE(samples[i].offset + samples[i].size, in.mdatPayload + in.mdatSize);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Track

TEST(Track, ReadsHeadersOfBothVersions) {
  // An all-ones duration means indefinite in a version 0 track header and is widened to
  // UINT64_MAX, whereas the same value in a media header is kept as it is. Some rows end 'mdhd'
  // straight after the duration, which shows that the parser reads no further.
  const struct {
    const char* name;
    BoxBuilder tkhd;
    BoxBuilder mdhd;
    uint32_t id, width, height, timescale;
    uint64_t trackDuration, mediaDuration;
  } cases[] = {
      {"version 0", tkhdBox(3, 1204, 800, 5000),
       FullBox("mdhd", 0, 0).u32(1).u32(2).u32(90000).u32(4500).u16(0).u16(0), 3, 1204, 800, 90000, 5000,
       4500},
      {"version 0, indefinite duration", tkhdBox(4, 1, 2, 0xFFFFFFFF),
       FullBox("mdhd", 0, 0).u32(0).u32(0).u32(10).u32(0xFFFFFFFF), 4, 1, 2, 10, UINT64_MAX, 0xFFFFFFFF},
      {"version 1", tkhdBoxV1(5, 7, 9, 0x123456789AB),
       FullBox("mdhd", 1, 0).u64(1).u64(2).u32(30).u64(0x987654321), 5, 7, 9, 30, 0x123456789AB, 0x987654321},
      // A 32-bit all-ones duration in a version 1 box is an ordinary value.
      {"version 1, 32-bit all ones", tkhdBoxV1(6, 7, 9, 0xFFFFFFFF),
       FullBox("mdhd", 1, 0).u64(0).u64(0).u32(1).u64(1), 6, 7, 9, 1, 0xFFFFFFFF, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackList tracks;
    // There is no 'hdlr', so tiny sizes such as 1x2 pass without regard to the limits.
    const Outcome outcome = parseTrak(&tracks, boxWith("trak", {c.tkhd, boxWith("mdia", {c.mdhd})}));
    ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
    ASSERT_EQ(tracks.count(), 1u);
    const oxelTrack& track = tracks[0];
    EXPECT_EQ(track.id, c.id);
    EXPECT_EQ(track.width, c.width);
    EXPECT_EQ(track.height, c.height);
    EXPECT_EQ(track.trackDuration, c.trackDuration);
    EXPECT_EQ(track.mediaTimescale, c.timescale);
    EXPECT_EQ(track.mediaDuration, c.mediaDuration);
  }
}

TEST(Track, WidthAndHeightKeepTheIntegerPart) {
  BoxBuilder tkhd = FullBox("tkhd", 0, 1);
  // 0x0140FFFF is 320 and almost one more, and 0x0000FFFF is just below 1. Rounding would give 321
  // and 1, while dropping the fraction gives 320 and 0.
  tkhd.u32(0).u32(0).u32(1).u32(0).u32(1).zeros(52).u32(0x0140FFFF).u32(0x0000FFFF);
  TrackList tracks;
  ASSERT_EQ(parseTrak(&tracks, boxWith("trak", {tkhd})).result, OXEL_RESULT_OK);
  EXPECT_EQ(tracks[0].width, 0x140u);
  EXPECT_EQ(tracks[0].height, 0u);
}

TEST(Track, RepetitionCount) {
  // The expected value is the track duration divided by the segment duration, rounded up, minus
  // one for the first play. 10 over 3 rounds up to 4 and gives 3, 9 over 3 gives 2, and 2 over 3
  // rounds up to 1 and gives 0. Without the repeat flag the count is 0 and the rest of the edit
  // list is not read, so odd versions and counts do no harm there.
  const struct {
    const char* name;
    BoxBuilder tkhd;
    std::vector<BoxBuilder> edts;  // empty: no 'edts' box
    // An indefinite track repeats without end, and so does one whose count would not fit:
    // 0x80000000 over 1 gives exactly INT32_MAX, and one more unit turns the result into infinite.
    // The row with UINT64_MAX - 1 for both durations guards the rounding, because adding the
    // segment before dividing would wrap around in 64 bits.
    int32_t expected;
  } cases[] = {
      {"no edts", tkhdBox(1, 8, 8, 10), {}, OXEL_REPETITION_COUNT_UNKNOWN},
      {"not repeating", tkhdBox(1, 8, 8, 10), {elstBox(0, 0, 1, 3)}, 0},
      {"not repeating, two entries are not read", tkhdBox(1, 8, 8, 10), {elstBox(0, 0, 2, 3)}, 0},
      {"not repeating, unknown version is not read", tkhdBox(1, 8, 8, 10), {elstBox(7, 0, 1, 3)}, 0},
      {"indefinite track",
       tkhdBox(1, 8, 8, 0xFFFFFFFF),
       {elstBox(0, 1, 1, 3)},
       OXEL_REPETITION_COUNT_INFINITE},
      {"indefinite version 1 track",
       tkhdBoxV1(1, 8, 8, UINT64_MAX),
       {elstBox(1, 1, 1, 3)},
       OXEL_REPETITION_COUNT_INFINITE},
      {"10 over 3", tkhdBox(1, 8, 8, 10), {elstBox(0, 1, 1, 3)}, 3},
      {"9 over 3", tkhdBox(1, 8, 8, 9), {elstBox(0, 1, 1, 3)}, 2},
      {"one segment", tkhdBox(1, 8, 8, 3), {elstBox(0, 1, 1, 3)}, 0},
      {"segment longer than the track", tkhdBox(1, 8, 8, 2), {elstBox(0, 1, 1, 3)}, 0},
      {"version 1 segment", tkhdBoxV1(1, 8, 8, 0x300000000), {elstBox(1, 1, 1, 0x100000000)}, 2},
      {"largest int32", tkhdBoxV1(1, 8, 8, 0x80000000), {elstBox(0, 1, 1, 1)}, INT32_MAX},
      {"beyond int32", tkhdBoxV1(1, 8, 8, 0x80000001), {elstBox(0, 1, 1, 1)}, OXEL_REPETITION_COUNT_INFINITE},
      {"largest finite duration", tkhdBoxV1(1, 8, 8, UINT64_MAX - 1), {elstBox(1, 1, 1, UINT64_MAX - 1)}, 0},
      {"other edts children are skipped", tkhdBox(1, 8, 8, 10), {BoxBuilder("free"), elstBox(0, 1, 1, 5)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BoxBuilder> children = {c.tkhd};
    // The box is left out entirely when there are no children, because an 'edts' without an 'elst'
    // is an error and not the same as having no edit list.
    if (!c.edts.empty()) children.push_back(boxWith("edts", c.edts));
    TrackList tracks;
    const Outcome outcome = parseTrak(&tracks, boxWith("trak", children));
    ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
    EXPECT_EQ(tracks[0].repetitionCount, c.expected);
  }
}

TEST(Track, EditListFields) {
  TrackList tracks;
  // The edit list comes before the track header here, so the repetition count cannot be worked out
  // when 'edts' is read. It has to wait until both durations are known.
  ASSERT_EQ(parseTrak(&tracks, boxWith("trak", {boxWith("edts", {elstBox(1, 1, 1, 0x100000007)}),
                                                tkhdBoxV1(1, 8, 8, 0x100000007)}))
                .result,
            OXEL_RESULT_OK);
  EXPECT_TRUE(tracks[0].isRepeating);
  // The value needs more than 32 bits, so a reader that cut it short would report 7.
  EXPECT_EQ(tracks[0].segmentDuration, 0x100000007u);
  EXPECT_EQ(tracks[0].repetitionCount, 0);
}

TEST(Track, TrackReferences) {
  TrackList tracks;
  const Outcome outcome = parseTrak(
      &tracks, boxWith("trak", {tkhdBox(3, 8, 8),
                                boxWith("tref", {BoxBuilder("cdsc").u32(9), BoxBuilder("auxl").u32(1).u32(2),
                                                 BoxBuilder("prem").u32(5)})}));
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  // The 'auxl' box lists two ids, 1 and 2, and the first is the one kept. The unknown 'cdsc'
  // reference before it must not be taken for it.
  EXPECT_EQ(tracks[0].auxiliaryOf, 1u);
  EXPECT_EQ(tracks[0].premultipliedBy, 5u);
}

TEST(Track, RefusesMalformedTrackBoxes) {
  // Each row has one fault and names the message that must report it. The two 'stbl' boxes stand
  // in separate 'minf' boxes, so the duplicate has to be noticed for the track as a whole and not
  // within one parent.
  const struct {
    const char* name;
    // Some faults are written as raw fields, since the builder sizes its children correctly. In
    // the 'mdia' row, u32(9) and the type form a header that claims nine bytes where eight are
    // present.
    BoxBuilder trak;
    const char* message;
  } cases[] = {
      {"no tkhd", boxWith("trak", {boxWith("mdia", {})}),
       "Box[trak] does not contain a mandatory [tkhd] box"},
      {"two tkhd", boxWith("trak", {tkhdBox(1, 8, 8), tkhdBox(1, 8, 8)}),
       "Box[trak] contains a duplicate unique box of type 'tkhd'"},
      {"tkhd version 2", boxWith("trak", {FullBox("tkhd", 2, 0).zeros(100)}),
       "Box[tkhd] has an unsupported version [2]"},
      {"tkhd without height",
       boxWith("trak", {FullBox("tkhd", 0, 0).u32(0).u32(0).u32(1).u32(0).u32(1).zeros(52).u32(0x10000)}),
       "Box[tkhd]: Failed to read 4 bytes, truncated data?"},
      {"tkhd cut in the skipped fields",
       boxWith("trak", {FullBox("tkhd", 0, 0).u32(0).u32(0).u32(1).u32(0).u32(1).zeros(51)}),
       "Box[tkhd]: Failed to skip 52 bytes, truncated data?"},
      {"mdhd version 2",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("mdia", {FullBox("mdhd", 2, 0).zeros(40)})}),
       "Box[mdhd] has an unsupported version [2]"},
      {"mdhd version 1 cut short",
       boxWith("trak",
               {tkhdBox(1, 8, 8), boxWith("mdia", {FullBox("mdhd", 1, 0).u64(0).u64(0).u32(1).u32(0)})}),
       "Box[mdhd]: Failed to read 8 bytes, truncated data?"},
      {"mdia child too large", boxWith("trak", {tkhdBox(1, 8, 8), BoxBuilder("mdia").u32(9).fourcc("minf")}),
       "Box[mdia]: Child box too large, possibly truncated data"},
      {"two stbl",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("mdia", {boxWith("minf", {BoxBuilder("stbl")}),
                                                           boxWith("minf", {BoxBuilder("stbl")})})}),
       "Duplicate Box[stbl] for a single track detected"},
      {"two edts",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("edts", {elstBox(0, 0, 1, 1)}),
                        boxWith("edts", {elstBox(0, 0, 1, 1)})}),
       "Box[trak] contains a duplicate unique box of type 'edts'"},
      {"edts without elst", boxWith("trak", {tkhdBox(1, 8, 8), boxWith("edts", {BoxBuilder("free")})}),
       "Box[edts] contains no [elst] Box."},
      {"two elst",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("edts", {elstBox(0, 0, 1, 1), elstBox(0, 0, 1, 1)})}),
       "More than one [elst] Box was found."},
      {"repeating elst with two entries",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("edts", {elstBox(0, 1, 2, 1)})}),
       "Box[elst] contains an entry_count != 1 [2]"},
      {"repeating elst version 2",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("edts", {elstBox(2, 1, 1, 1)})}),
       "Box[elst] has an unsupported version [2]"},
      {"repeating elst without segment",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("edts", {elstBox(0, 1, 1, 0)})}),
       "Box[elst] Invalid value for segment_duration (0)."},
      {"repeating elst cut short",
       boxWith("trak", {tkhdBox(1, 8, 8), boxWith("edts", {FullBox("elst", 1, 1).u32(1).u32(5)})}),
       "Box[elst]: Failed to read 8 bytes, truncated data?"},
      {"repeating track of duration 0",
       boxWith("trak", {tkhdBox(1, 8, 8, 0), boxWith("edts", {elstBox(0, 1, 1, 1)})}),
       "Invalid track duration 0."},
      // The reference must come from the child itself, not from its sibling.
      {"short auxl reference",
       boxWith("trak",
               {tkhdBox(1, 8, 8), boxWith("tref", {BoxBuilder("auxl").u16(1), BoxBuilder("free").u32(0)})}),
       "Box[tref]: Failed to read 4 bytes, truncated data?"},
      {"short prem reference", boxWith("trak", {tkhdBox(1, 8, 8), boxWith("tref", {BoxBuilder("prem")})}),
       "Box[tref]: Failed to read 4 bytes, truncated data?"},
      {"trailing bytes in trak", boxWith("trak", {tkhdBox(1, 8, 8)}).u16(0),
       "Box[trak]: Failed to read 4 bytes, truncated data?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackList tracks;
    const Outcome outcome = parseTrak(&tracks, c.trak);
    EXPECT_EQ(outcome.result, OXEL_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(outcome.message, c.message);
    // The failed track stays in the list, to be freed with it.
    EXPECT_EQ(tracks.count(), 1u);
  }
}

TEST(Track, VisualTracksNeedAPlausibleSize) {
  // The size is checked for 'vide', 'pict' and 'auxv' handlers and not for sound or metadata.
  // 16384x16384 equals kSizeLimit and passes, and one more column exceeds it. A dimension limit of
  // 0 turns that check off, which lets 40000x1 through.
  const struct {
    const char* name;
    const char* handler;
    uint32_t width, height;
    uint32_t sizeLimit, dimensionLimit;
    const char* message;  // null: accepted
  } cases[] = {
      {"video without width", "vide", 0, 240, kSizeLimit, kDimensionLimit,
       "Track ID [1] has an invalid size [0x240]"},
      {"picture without height", "pict", 320, 0, kSizeLimit, kDimensionLimit,
       "Track ID [1] has an invalid size [320x0]"},
      {"auxiliary video without size", "auxv", 0, 0, kSizeLimit, kDimensionLimit,
       "Track ID [1] has an invalid size [0x0]"},
      {"sound without size", "soun", 0, 0, kSizeLimit, kDimensionLimit, nullptr},
      {"metadata without size", "meta", 0, 0, kSizeLimit, kDimensionLimit, nullptr},
      {"at the size limit", "vide", 16384, 16384, kSizeLimit, kDimensionLimit, nullptr},
      {"above the size limit", "vide", 16385, 16384, kSizeLimit, kDimensionLimit,
       "Track ID [1] dimensions are too large [16385x16384]"},
      {"above the dimension limit", "pict", 101, 1, kSizeLimit, 100,
       "Track ID [1] dimensions are too large [101x1]"},
      {"no dimension limit", "pict", 40000, 1, kSizeLimit, 0, nullptr},
      {"wide and low, within both limits", "auxv", 32768, 2, kSizeLimit, kDimensionLimit, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackList tracks;
    const Outcome outcome = parseTrak(
        &tracks, boxWith("trak", {tkhdBox(1, c.width, c.height), boxWith("mdia", {hdlrBox(c.handler)})}),
        c.sizeLimit, c.dimensionLimit);
    if (c.message) {
      EXPECT_EQ(outcome.result, OXEL_RESULT_BMFF_PARSE_FAILED);
      EXPECT_EQ(outcome.message, c.message);
    } else {
      EXPECT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
      // Compared as four bytes, because the stored type is a code and not a terminated string.
      EXPECT_TRUE(memcmp(tracks[0].handlerType, c.handler, 4) == 0);
    }
  }
}

TEST(Track, ParsesItsOwnMetaBox) {
  TrackList tracks;
  const Outcome outcome = parseTrak(
      &tracks,
      boxWith("trak", {tkhdBox(1, 8, 8),
                       FullBox("meta", 0, 0).child(hdlrBox("pict")).child(FullBox("pitm", 0, 0).u16(42))}));
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  // The item id comes from the 'meta' box inside the track, so it must end up in the track's own
  // meta.
  EXPECT_EQ(tracks[0].meta->primaryItemID, 42u);

  // A second list keeps the failing track apart from the one parsed above. A track's meta must
  // have the 'pict' handler, whatever handler the track itself may have.
  TrackList refused;
  const Outcome notPict =
      parseTrak(&refused, boxWith("trak", {tkhdBox(1, 8, 8), FullBox("meta", 0, 0).child(hdlrBox("vide"))}));
  EXPECT_EQ(notPict.result, OXEL_RESULT_BMFF_PARSE_FAILED);
  EXPECT_EQ(notPict.message, "Box[hdlr] handler_type is not 'pict'");
}

// ---------------------------------------------------------------------------
// Sample table boxes, as the track parser stores them

TEST(Track, ReadsSampleTableBoxes) {
  // Puts one box of each kind into a single table, with the two chunk offset boxes side by side,
  // and compares what is stored entry by entry.
  TrackList tracks;
  const Outcome outcome = parseTrak(
      &tracks,
      trakWithStbl({stcoBox({100, 0xFFFFFFFF}), co64Box({0x123456789A}), stscBox({{1, 3, 1}, {4, 2, 2}}),
                    stszBox({5, 6, 7}), stssBox({1, 9}), sttsBox({{2, 10}, {1, 20}}),
                    stsdBox({sampleEntry("avc1"), BoxBuilder("mp4a").zeros(3)}, 1), BoxBuilder("free")}));
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  const oxelSampleTable* table = tracks[0].sampleTable;
  ASSERT_NE(table, nullptr);
  // Offsets from 'stco' are widened to 64 bits, and 0xFFFFFFFF must stay 4294967295 without sign
  // extension. The 'co64' entry follows because its box comes second.
  EXPECT_EQ(arrayContents<uint64_t>(table->chunks), (std::vector<uint64_t>{100, 0xFFFFFFFF, 0x123456789A}));
  EXPECT_EQ(stscEntries(table->sampleToChunks), (std::vector<std::vector<uint32_t>>{{1, 3, 1}, {4, 2, 2}}));
  EXPECT_EQ(arrayContents<uint32_t>(table->sampleSizes), (std::vector<uint32_t>{5, 6, 7}));
  // A value of 0 means there is no common size and the list of sizes applies.
  EXPECT_EQ(table->allSamplesSize, 0u);
  EXPECT_EQ(arrayContents<uint32_t>(table->syncSamples), (std::vector<uint32_t>{1, 9}));
  EXPECT_EQ(sttsEntries(table->timeToSamples), (std::vector<std::vector<uint32_t>>{{2, 10}, {1, 20}}));
  // The 'mp4a' entry has just three bytes of content and is still accepted, since the minimum
  // length is demanded of 'av01' entries.
  ASSERT_EQ(table->sampleDescriptions.count, 2u);
  EXPECT_EQ(memcmp(oxelArrayAt<oxelSampleDescription>(&table->sampleDescriptions, 0)->format, "avc1", 4), 0);
  EXPECT_EQ(memcmp(oxelArrayAt<oxelSampleDescription>(&table->sampleDescriptions, 1)->format, "mp4a", 4), 0);
  // Only 'av01' entries have their children read.
  EXPECT_EQ(oxelArrayAt<oxelSampleDescription>(&table->sampleDescriptions, 0)->properties.count, 0u);
  EXPECT_FALSE(oxelSampleTableHasFormat(table, "av01"));
  EXPECT_TRUE(oxelSampleTableHasFormat(table, "mp4a"));
  // A format that is absent gives null and not an empty array, so callers can tell the two apart.
  EXPECT_EQ(oxelSampleTableGetProperties(table, "av01"), nullptr);
}

TEST(Track, SampleTableBoxesAccumulate) {
  TrackList tracks;
  // Here 'co64' comes before 'stco', the reverse of the previous test, so the expected chunk order
  // shows that boxes are appended as they come and not grouped by type.
  const Outcome outcome = parseTrak(
      &tracks, trakWithStbl({co64Box({7}), stcoBox({8}), stscBox({{1, 1, 1}, {2, 2, 1}}),
                             stscBox({{1, 5, 1}}), stszBox({1, 2}), stszBox({3}), stszBox(40, {}, 1000)}));
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  const oxelSampleTable* table = tracks[0].sampleTable;
  EXPECT_EQ(arrayContents<uint64_t>(table->chunks), (std::vector<uint64_t>{7, 8}));
  // Each 'stsc' box is checked on its own; the entries are appended as read.
  EXPECT_EQ(stscEntries(table->sampleToChunks),
            (std::vector<std::vector<uint32_t>>{{1, 1, 1}, {2, 2, 1}, {1, 5, 1}}));
  // A nonzero sample_size reads no sizes, whatever sample_count says.
  EXPECT_EQ(arrayContents<uint32_t>(table->sampleSizes), (std::vector<uint32_t>{1, 2, 3}));
  // The last 'stsz' box sets the common size and leaves the three sizes already read in place.
  EXPECT_EQ(table->allSamplesSize, 40u);
}

TEST(Track, ReadsAv01SampleEntryProperties) {
  TrackList tracks;
  // The 'avc1' entry also carries an 'av1C' box, and there are two 'av01' entries with different
  // 'pasp' values, so taking the properties from the wrong entry would show in the checks below.
  const Outcome outcome = parseTrak(
      &tracks, trakWithStbl({stsdBox({sampleEntry("avc1", {av1CBox()}),
                                      sampleEntry("av01", {av1CBox(), BoxBuilder("pasp").u32(4).u32(3),
                                                           BoxBuilder("mdcv").u32(0xABCD)}),
                                      sampleEntry("av01", {BoxBuilder("pasp").u32(1).u32(1)})})}));
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  const oxelSampleTable* table = tracks[0].sampleTable;
  ASSERT_EQ(table->sampleDescriptions.count, 3u);
  EXPECT_TRUE(oxelSampleTableHasFormat(table, "av01"));
  // The first 'av01' description is the one that counts.
  const oxelArray* properties = oxelSampleTableGetProperties(table, "av01");
  // Compares addresses: the result must be the property array inside description 1, neither a copy
  // nor the one of description 2.
  ASSERT_EQ(properties, &oxelArrayAt<oxelSampleDescription>(&table->sampleDescriptions, 1)->properties);
  ASSERT_EQ(properties->count, 3u);
  const oxelProperty* av1C = oxelPropertyFind(properties, "av1C");
  ASSERT_NE(av1C, nullptr);
  EXPECT_EQ(av1C->u.av1C.seqLevelIdx0, 8u);
  const oxelProperty* pasp = oxelPropertyFind(properties, "pasp");
  ASSERT_NE(pasp, nullptr);
  // The first 'av01' entry says 4 and the second says 1.
  EXPECT_EQ(pasp->u.pasp.hSpacing, 4u);
  const oxelProperty* mdcv = oxelPropertyFind(properties, "mdcv");
  ASSERT_NE(mdcv, nullptr);
  // A property the parser does not interpret is kept as raw bytes and flagged, here with the four
  // bytes written above.
  EXPECT_TRUE(mdcv->isOpaque);
  EXPECT_EQ(mdcv->u.opaque.boxPayload.size, 4u);
}

TEST(Track, RefusesMalformedSampleTableBoxes) {
  // Rows with a count beyond the box declare more entries than follow, so the failing read is that
  // of the first missing entry. For 'stco' with a count of 3 and two offsets, it is the third.
  const struct {
    const char* name;
    std::vector<BoxBuilder> stbl;
    const char* message;
  } cases[] = {
      {"stco version 1", {FullBox("stco", 1, 0).u32(0)}, "Box[stco]: Expecting box version 0, got version 1"},
      {"stco count beyond the box",
       {FullBox("stco", 0, 0).u32(3).u32(1).u32(2)},
       "Box[stco]: Failed to read 4 bytes, truncated data?"},
      {"stco count of 2^32 - 1",
       {FullBox("stco", 0, 0).u32(0xFFFFFFFF).u32(1)},
       "Box[stco]: Failed to read 4 bytes, truncated data?"},
      {"co64 count beyond the box",
       {FullBox("co64", 0, 0).u32(2).u64(1).u32(2)},
       "Box[co64]: Failed to read 8 bytes, truncated data?"},
      {"co64 without count",
       {FullBox("co64", 0, 0).u16(0)},
       "Box[co64]: Failed to read 4 bytes, truncated data?"},
      {"stsc not from chunk 1", {stscBox({{2, 1, 1}})}, "Box[stsc] does not begin with chunk 1 [2]"},
      {"stsc from chunk 0", {stscBox({{0, 1, 1}, {1, 1, 1}})}, "Box[stsc] does not begin with chunk 1 [0]"},
      {"stsc repeating a chunk",
       {stscBox({{1, 1, 1}, {1, 2, 1}})},
       "Box[stsc] chunks are not strictly increasing"},
      {"stsc going back",
       {stscBox({{1, 1, 1}, {5, 2, 1}, {3, 1, 1}})},
       "Box[stsc] chunks are not strictly increasing"},
      {"stsc count beyond the box",
       {FullBox("stsc", 0, 0).u32(2).u32(1).u32(1).u32(1).u32(2).u32(1)},
       "Box[stsc]: Failed to read 4 bytes, truncated data?"},
      // The entries present are checked before the missing ones are noticed.
      {"stsc going back, then cut short",
       {FullBox("stsc", 0, 0).u32(3).u32(1).u32(1).u32(1).u32(1).u32(1).u32(1)},
       "Box[stsc] chunks are not strictly increasing"},
      {"stsc version 1", {FullBox("stsc", 1, 0).u32(0)}, "Box[stsc]: Expecting box version 0, got version 1"},
      {"stsz sizes beyond the box",
       {stszBox(0, {1, 2}, 3)},
       "Box[stsz]: Failed to read 4 bytes, truncated data?"},
      {"stsz of 10 million samples without sizes",
       {stszBox(0, {}, 10000000)},
       "Box[stsz]: Failed to read 4 bytes, truncated data?"},
      {"stsz without count",
       {FullBox("stsz", 0, 0).u32(0)},
       "Box[stsz]: Failed to read 4 bytes, truncated data?"},
      {"stss count beyond the box",
       {FullBox("stss", 0, 0).u32(2).u32(1)},
       "Box[stss]: Failed to read 4 bytes, truncated data?"},
      {"stts count beyond the box",
       {FullBox("stts", 0, 0).u32(1).u32(1).u16(1)},
       "Box[stts]: Failed to read 4 bytes, truncated data?"},
      {"stts version 1", {FullBox("stts", 1, 0).u32(0)}, "Box[stts]: Expecting box version 0, got version 1"},
      {"stsd version 2", {stsdBox({}, 2)}, "Box[stsd]: Expecting box version 0 or 1, got version 2"},
      {"stsd entries beyond the box",
       {FullBox("stsd", 0, 0).u32(2).child(sampleEntry("avc1"))},
       "Box[stsd]: Failed to read 4 bytes, truncated data?"},
      {"stsd entry too large",
       {FullBox("stsd", 0, 0).u32(1).u32(100).fourcc("avc1")},
       "Box[stsd]: Child box too large, possibly truncated data"},
      {"av01 entry of 77 bytes",
       {stsdBox({BoxBuilder("av01").zeros(77)})},
       "Not enough bytes to parse VisualSampleEntry"},
      {"stbl child too large",
       {BoxBuilder("stco").declaredSize(100)},
       "Box[stbl]: Child box too large, possibly truncated data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackList tracks;
    // The boxes are wrapped in an otherwise valid track, so the message can come only from the
    // row's own fault.
    const Outcome outcome = parseTrak(&tracks, trakWithStbl(c.stbl));
    EXPECT_EQ(outcome.result, OXEL_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(outcome.message, c.message);
  }
}

// A count the box cannot hold is refused before any storage is bought for it.
TEST(Track, RefusesHugeCountsWithoutAllocatingForThem) {
  if (!testing::allocFailureInjectionAvailable())
    GTEST_SKIP() << "built without OXEL_ALLOC_FAILURE_INJECTION";
  // The same track with an empty sample table shows how many allocations parsing takes when there
  // is nothing to store.
  const std::vector<uint8_t> empty = trakWithStbl({}).payload();
  // The box claims 2^32 - 1 sizes and holds three. Reserving for the claimed count would ask for
  // about 16 GB.
  const std::vector<uint8_t> huge =
      trakWithStbl({FullBox("stsz", 0, 0).u32(0).u32(0xFFFFFFFF).u32(1).u32(2).u32(3)}).payload();
  const auto allocations = [](const std::vector<uint8_t>& payload, oxelResult expected) {
    oxelArray tracks;
    oxelArrayInit(&tracks, sizeof(oxelTrack));
    // With 0 no allocation is made to fail. It is called directly before the parser so that the
    // number of calls read afterwards belongs to this parse.
    testing::failNthAllocation(0);
    const oxelResult result =
        oxelParseTrackBox(&tracks, 0, payload.data(), payload.size(), kSizeLimit, kDimensionLimit, nullptr);
    // Read before the list is destroyed and before any expectation runs, so that neither can
    // influence the number.
    const uint64_t calls = testing::allocationCalls();
    oxelTrackListDestroy(&tracks);
    EXPECT_EQ(result, expected);
    return calls;
  };
  const uint64_t baseline = allocations(empty, OXEL_RESULT_OK);
  // Equality means the oversized table caused no allocation at all, not even for the three sizes
  // that are present.
  EXPECT_EQ(allocations(huge, OXEL_RESULT_BMFF_PARSE_FAILED), baseline);
}

// ---------------------------------------------------------------------------
// SampleTable: turning the tables into decode samples

// A sample table built directly, without parsing.
struct TableLayout {
  // Tests fill this struct by position, so the member order matters. {{1000, 5000, 9000}, {{1, 2,
  // 1}}, {}, 100, {}} means three chunks of two samples each, no list of sizes, a common size of
  // 100 bytes and no sync numbers.
  std::vector<uint64_t> chunks;
  std::vector<oxelSampleToChunk> sampleToChunks;
  std::vector<uint32_t> sampleSizes;
  // The list of sizes is used when this is 0.
  uint32_t allSamplesSize = 0;
  std::vector<uint32_t> syncSamples;
};

// The element size is that of T, so T must match what the table expects in that place: 64-bit
// chunk offsets but 32-bit sizes and sync numbers. Each value is written straight into the slot
// that the push returns, so this has to run while allocations succeed.
template <typename T>
void fill(oxelArray* array, const std::vector<T>& values) {
  oxelArrayInit(array, sizeof(T));
  for (const T& v : values) *static_cast<T*>(oxelArrayPush(array)) = v;
}

// Builds an oxelSampleTable from a layout without any box parsing, so that tests can set up tables
// the parser would refuse, such as one whose first entry starts at chunk 2.
class Table {
 public:
  explicit Table(const TableLayout& layout) {
    memset(&table_, 0, sizeof(table_));
    fill(&table_.chunks, layout.chunks);
    fill(&table_.sampleToChunks, layout.sampleToChunks);
    fill(&table_.sampleSizes, layout.sampleSizes);
    fill(&table_.syncSamples, layout.syncSamples);
    // These two stay empty but still get their element size, so the table is complete for any code
    // that looks at them.
    oxelArrayInit(&table_.sampleDescriptions, sizeof(oxelSampleDescription));
    oxelArrayInit(&table_.timeToSamples, sizeof(oxelTimeToSample));
    table_.allSamplesSize = layout.allSamplesSize;
  }
  // The table is a member and not a separate allocation, so its arrays are destroyed one by one.
  // The descriptions array is empty and has no nested properties to free.
  ~Table() {
    oxelArrayDestroy(&table_.chunks);
    oxelArrayDestroy(&table_.sampleToChunks);
    oxelArrayDestroy(&table_.sampleSizes);
    oxelArrayDestroy(&table_.syncSamples);
    oxelArrayDestroy(&table_.sampleDescriptions);
    oxelArrayDestroy(&table_.timeToSamples);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  const oxelSampleTable* get() const { return &table_; }

 private:
  oxelSampleTable table_;
};

// A count limit of 0 and a size hint of 0 each switch the matching check off. By default the count
// is limited and the file size is taken as unknown.
Outcome createSamples(SampleList* samples, const TableLayout& layout, uint32_t countLimit = kCountLimit,
                      uint64_t sizeHint = 0) {
  // The table is gone when this function returns, so the samples are examined after their source
  // has been freed and must not point into it.
  Table table(layout);
  oxelDiagnostics diag;
  oxelDiagnosticsClearError(&diag);
  const oxelResult result =
      oxelSampleTableCreateSamples(samples->get(), table.get(), countLimit, sizeHint, &diag);
  return {result, diag.error};
}

struct Expected {
  uint64_t offset;
  size_t size;
  bool sync;
};

void expectSamples(const SampleList& samples, const std::vector<Expected>& expected) {
  // The assertion leaves this helper on a mismatch, which keeps the loop from indexing past the
  // end of the expected list. The calling test carries on.
  ASSERT_EQ(samples.count(), expected.size());
  for (uint32_t i = 0; i < samples.count(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_EQ(samples[i].offset, expected[i].offset);
    EXPECT_EQ(samples[i].size, expected[i].size);
    // The stored flag is an integer, so it is turned into a bool before the comparison.
    EXPECT_EQ(samples[i].sync != 0, expected[i].sync);
    // A sample made from a track belongs to no item and has no data loaded yet, so these fields
    // must be at their unset values.
    EXPECT_EQ(samples[i].itemID, 0u);
    EXPECT_EQ(samples[i].spatialID, OXEL_SPATIAL_ID_UNSET);
    EXPECT_EQ(samples[i].data.data, nullptr);
    EXPECT_EQ(samples[i].ownsData, 0);
    EXPECT_EQ(samples[i].partialData, 0);
  }
}

TEST(SampleTable, LaysOutSamplesChunkByChunk) {
  // The second row runs through the whole rule: chunk 1 at 10 with sizes 1, 2 and 3 gives offsets
  // 10, 11 and 13, chunk 2 starts afresh at 500 with sizes 4, 5 and 6, and chunk 3 falls to the
  // second entry with one sample of size 7.
  const struct {
    const char* name;
    TableLayout layout;
    // With no sync numbers the first sample is still marked. In the sync row, 3 and 4 mark the
    // last two of four samples, while 0, 5 and 0xFFFFFFFF match none. The last row ends at exactly
    // 2^64 - 1, the highest end that does not overflow.
    std::vector<Expected> expected;
  } cases[] = {
      {"one size for all, 3 chunks of 2",
       {{1000, 5000, 9000}, {{1, 2, 1}}, {}, 100, {}},
       {{1000, 100, true},
        {1100, 100, false},
        {5000, 100, false},
        {5100, 100, false},
        {9000, 100, false},
        {9100, 100, false}}},
      {"sizes run on across chunks, entries change the count",
       {{10, 500, 900}, {{1, 3, 1}, {3, 1, 1}}, {1, 2, 3, 4, 5, 6, 7}, 0, {}},
       {{10, 1, true},
        {11, 2, false},
        {13, 3, false},
        {500, 4, false},
        {504, 5, false},
        {509, 6, false},
        {900, 7, false}}},
      // Unused sizes are not an error.
      {"more sizes than samples", {{0}, {{1, 1, 1}}, {4, 5}, 0, {}}, {{0, 4, true}}},
      {"sync samples, out-of-range numbers ignored",
       {{0}, {{1, 4, 1}}, {}, 1, {0, 3, 4, 5, 0xFFFFFFFF}},
       {{0, 1, true}, {1, 1, false}, {2, 1, true}, {3, 1, true}}},
      {"no chunks", {{}, {{1, 1, 1}}, {1}, 0, {1}}, {}},
      {"zero-sized samples", {{77}, {{1, 2, 1}}, {0, 0}, 0, {}}, {{77, 0, true}, {77, 0, false}}},
      {"sample ending at 2^64 - 1", {{UINT64_MAX - 3}, {{1, 1, 1}}, {3}, 0, {}}, {{UINT64_MAX - 3, 3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleList samples;
    const Outcome outcome = createSamples(&samples, c.layout);
    ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
    expectSamples(samples, c.expected);
  }
}

TEST(SampleTable, AppendsAfterExistingSamples) {
  SampleList samples;
  // Just the offset is set. The later check that this sample is not a sync sample relies on the
  // push handing out a zeroed element.
  static_cast<oxelDecodeSample*>(oxelArrayPush(samples.get()))->offset = 12345;
  // One chunk at 50 with three samples of two bytes gives offsets 50, 52 and 54. Sync number 2
  // means the second of these, which is samples[2] in the whole list.
  const Outcome outcome = createSamples(&samples, {{50}, {{1, 3, 1}}, {}, 2, {2}});
  ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
  ASSERT_EQ(samples.count(), 4u);
  EXPECT_EQ(samples[0].offset, 12345u);
  EXPECT_FALSE(samples[0].sync);
  // Sync numbers and the first-sample rule count from the first new sample.
  EXPECT_TRUE(samples[1].sync);
  EXPECT_TRUE(samples[2].sync);
  EXPECT_FALSE(samples[3].sync);
  EXPECT_EQ(samples[3].offset, 54u);
}

// Samples per chunk as the format defines them: the last entry whose first
// chunk is at most the chunk number, searched from the end.
std::vector<Expected> referenceSamples(const TableLayout& layout) {
  // A plain, slow version of the lookup to compare against. It uses the common size alone, so it
  // fits layouts without a list of sizes or sync numbers. For entries starting at chunks 1, 5 and
  // 1 again, chunk 6 gets the third, because the search runs from the end.
  std::vector<Expected> expected;
  for (size_t c = 0; c < layout.chunks.size(); ++c) {
    uint32_t perChunk = 0;
    for (size_t e = layout.sampleToChunks.size(); e > 0; --e) {
      // Chunk numbers count from 1 and c from 0, hence the added one.
      if (layout.sampleToChunks[e - 1].firstChunk <= c + 1) {
        perChunk = layout.sampleToChunks[e - 1].samplesPerChunk;
        break;
      }
    }
    for (uint32_t i = 0; i < perChunk; ++i) {
      // The last member is true while the list is still empty, which marks the first sample
      // overall as the sync sample.
      expected.push_back(
          {layout.chunks[c] + uint64_t{i} * layout.allSamplesSize, layout.allSamplesSize, expected.empty()});
    }
  }
  return expected;
}

// Entries appended from several 'stsc' boxes need not increase overall; the
// answer must still be the last matching entry of the whole list.
TEST(SampleTable, FindsTheLastMatchingEntryOfEachChunk) {
  // The fixed seed makes the rounds the same on every run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TableLayout layout;
    layout.allSamplesSize = 10;
    const uint32_t chunkCount = 1 + rng() % 30;
    // Chunks lie 1000 bytes apart and hold at most four samples of ten bytes, so an offset taken
    // from the wrong chunk cannot coincide with a right one.
    for (uint32_t c = 0; c < chunkCount; ++c) layout.chunks.push_back(uint64_t{c} * 1000);
    const int boxes = 1 + rng() % 4;
    for (int b = 0; b < boxes; ++b) {
      // Each box on its own starts at chunk 1 and increases.
      uint32_t firstChunk = 1;
      const int entries = 1 + rng() % 6;
      for (int e = 0; e < entries; ++e) {
        // Between one and four samples, never 0, since an empty chunk is an error. As every box
        // starts at chunk 1, each chunk has a matching entry too.
        layout.sampleToChunks.push_back({firstChunk, 1 + static_cast<uint32_t>(rng() % 4), 1});
        // Steps of one to eight leave gaps, in which the previous entry has to carry on.
        firstChunk += 1 + rng() % 8;
      }
    }
    SampleList samples;
    const Outcome outcome = createSamples(&samples, layout, 0);
    ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
    expectSamples(samples, referenceSamples(layout));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SampleTable, RefusesInconsistentTables) {
  // In the overflow rows, UINT64_MAX - 3 plus 4 goes one past the range, and for UINT64_MAX - 10
  // with size 6 the first sample still fits, but the second, starting at 18446744073709551611,
  // does not. With a hint of 109, a sample of 10 bytes at offset 100 ends one byte too late.
  const struct {
    const char* name;
    TableLayout layout;
    // A few rows are repeated with a limit of 0, so that a chunk without samples is refused
    // whether or not the samples are being counted.
    uint32_t countLimit;
    uint64_t sizeHint;
    const char* message;
  } cases[] = {
      {"no stsc entries",
       {{0}, {}, {}, 1, {}},
       kCountLimit,
       0,
       "Sample table contains a chunk with 0 samples"},
      {"no stsc entries, no limit",
       {{0}, {}, {}, 1, {}},
       0,
       0,
       "Sample table contains a chunk with 0 samples"},
      {"chunk before the first entry",
       {{0, 1}, {{2, 1, 1}}, {}, 1, {}},
       kCountLimit,
       0,
       "Sample table contains a chunk with 0 samples"},
      {"entry of 0 samples",
       {{0, 1}, {{1, 1, 1}, {2, 0, 1}}, {}, 1, {}},
       kCountLimit,
       0,
       "Sample table contains a chunk with 0 samples"},
      {"entry of 0 samples, no limit",
       {{0, 1}, {{1, 1, 1}, {2, 0, 1}}, {}, 1, {}},
       0,
       0,
       "Sample table contains a chunk with 0 samples"},
      {"sizes run out", {{0, 100}, {{1, 2, 1}}, {1, 2, 3}, 0, {}}, kCountLimit, 0, "Truncated sample table"},
      {"no sizes at all", {{0}, {{1, 1, 1}}, {}, 0, {}}, 0, 0, "Truncated sample table"},
      {"offset and size overflow",
       {{UINT64_MAX - 3}, {{1, 1, 1}}, {4}, 0, {}},
       kCountLimit,
       0,
       "Sample table contains an offset/size pair which overflows: [18446744073709551612 / 4]"},
      {"second sample overflows",
       {{UINT64_MAX - 10}, {{1, 2, 1}}, {}, 6, {}},
       kCountLimit,
       0,
       "Sample table contains an offset/size pair which overflows: [18446744073709551611 / 6]"},
      {"sample past the size hint",
       {{0, 100}, {{1, 1, 1}}, {}, 10, {}},
       kCountLimit,
       109,
       "Exceeded oxelIO's sizeHint, possibly truncated data"},
      {"limit below the samples",
       {{0, 100}, {{1, 3, 1}}, {}, 1, {}},
       5,
       0,
       "Exceeded oxelDecoder's imageCountLimit"},
      // The count runs before any sample is made, so it wins over later faults.
      {"limit before truncation",
       {{0, 100}, {{1, 3, 1}}, {1}, 0, {}},
       5,
       0,
       "Exceeded oxelDecoder's imageCountLimit"},
      {"limit before overflow",
       {{UINT64_MAX, 0}, {{1, 3, 1}}, {}, 1, {}},
       5,
       0,
       "Exceeded oxelDecoder's imageCountLimit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleList samples;
    // The pointer is good until the call below, which may grow the array and move its elements.
    // The checks afterwards go through samples[0] for that reason.
    oxelDecodeSample* existing = static_cast<oxelDecodeSample*>(oxelArrayPush(samples.get()));
    existing->offset = 42;
    existing->size = 7;
    const Outcome outcome = createSamples(&samples, c.layout, c.countLimit, c.sizeHint);
    EXPECT_EQ(outcome.result, OXEL_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(outcome.message, c.message);
    // A failed call takes back what it appended.
    ASSERT_EQ(samples.count(), 1u);
    EXPECT_EQ(samples[0].offset, 42u);
    EXPECT_EQ(samples[0].size, 7u);
    // The rule that the first sample is a sync sample must not touch one that was there before the
    // call.
    EXPECT_FALSE(samples[0].sync);
  }
}

TEST(SampleTable, ImageCountLimitCountsEverySample) {
  // Two chunks of three samples make six, each of 8 bytes, and the last one ends at 1000 + 24 =
  // 1024.
  const TableLayout twoChunksOfThree = {{0, 1000}, {{1, 3, 1}}, {}, 8, {}};
  const struct {
    uint32_t limit;
    oxelResult expected;
  } cases[] = {
      {5, OXEL_RESULT_BMFF_PARSE_FAILED}, {6, OXEL_RESULT_OK}, {7, OXEL_RESULT_OK}, {0, OXEL_RESULT_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    SampleList samples;
    EXPECT_EQ(createSamples(&samples, twoChunksOfThree, c.limit).result, c.expected);
    // Six samples are fine under a limit of 6 and refused under 5, and 0 means no limit. A refused
    // call leaves nothing in the list.
    EXPECT_EQ(samples.count(), c.expected == OXEL_RESULT_OK ? 6u : 0u);
  }
  // A sample exactly at the size hint is still in the file.
  SampleList samples;
  EXPECT_EQ(createSamples(&samples, twoChunksOfThree, 0, 1024).result, OXEL_RESULT_OK);
}

// Ten million declared samples cost nothing before the limit refuses them.
TEST(SampleTable, RefusesTooManySamplesBeforeMakingAny) {
  if (!testing::allocFailureInjectionAvailable())
    GTEST_SKIP() << "built without OXEL_ALLOC_FAILURE_INJECTION";
  // The first row breaks the limit with a single chunk. In the second, no chunk alone exceeds
  // 2,592,000, but five times 2,000,000 does, so the limit must apply to the sum. In the third,
  // both chunks fall to the last entry and make ten million together.
  const TableLayout cases[] = {
      {{0}, {{1, 10000000, 1}}, {}, 1, {}},
      {{0, 0, 0, 0, 0}, {{1, 2000000, 1}}, {}, 1, {}},
      // Several boxes' worth of entries: the lookup may need storage, but not per sample.
      {{0, 0}, {{1, 1, 1}, {2, 1, 1}, {1, 5000000, 1}}, {}, 1, {}},
  };
  for (const TableLayout& layout : cases) {
    SampleList samples;
    Table table(layout);
    oxelDiagnostics diag;
    oxelDiagnosticsClearError(&diag);
    // Comes after the table has been built, so the allocations made for the test's own arrays are
    // not counted.
    testing::failNthAllocation(0);
    EXPECT_EQ(oxelSampleTableCreateSamples(samples.get(), table.get(), kCountLimit, 0, &diag),
              OXEL_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(diag.error, "Exceeded oxelDecoder's imageCountLimit");
    EXPECT_LE(testing::allocationCalls(), 1u);
    // A capacity of 0 shows that no room was reserved for samples before the count was refused.
    EXPECT_EQ(samples.get()->capacity, 0u);
  }
}

// Many chunks each with its own entry: a lookup that searched the entries
// for every chunk would take about n^2 / 2 steps here.
TEST(SampleTable, ManyChunksAndEntriesInOnePass) {
  constexpr uint32_t kChunks = 300000;
  TableLayout oneBox;
  oneBox.allSamplesSize = 1;
  for (uint32_t c = 0; c < kChunks; ++c) {
    oneBox.chunks.push_back(c);
    // Every chunk has its own entry, and the chunk with index c lies at offset c, so the offset of
    // a sample tells which chunk it came from.
    oneBox.sampleToChunks.push_back({c + 1, 1, 1});
  }
  // The same entries again from a second box, with two samples per chunk:
  // the second box's entries win everywhere.
  TableLayout twoBoxes = oneBox;
  for (uint32_t c = 0; c < kChunks; ++c) twoBoxes.sampleToChunks.push_back({c + 1, 2, 1});
  twoBoxes.allSamplesSize = 0;
  // All sizes are 0 and come from the list, which puts both samples of a chunk at the chunk's own
  // offset. The last sample therefore starts at kChunks - 1 in both layouts.
  twoBoxes.sampleSizes.assign(2 * kChunks, 0);

  const struct {
    const char* name;
    // Held by reference so that the large layouts are not copied into the table of cases.
    const TableLayout& layout;
    uint32_t expected;
  } cases[] = {{"one box", oneBox, kChunks}, {"two boxes", twoBoxes, 2 * kChunks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleList samples;
    // The limit is switched off, because the subject here is how the lookup copes with size.
    const Outcome outcome = createSamples(&samples, c.layout, 0);
    ASSERT_EQ(outcome.result, OXEL_RESULT_OK) << outcome.message;
    ASSERT_EQ(samples.count(), c.expected);
    EXPECT_EQ(samples[c.expected - 1].offset, kChunks - 1);
  }
}

TEST(SampleTable, AllocationFailuresLeakNothing) {
  // Both layouts give nine samples. The entries of the first increase throughout, while those of
  // the second start again at chunk 1, as if appended from another box, so both forms of the
  // lookup meet failing allocations.
  const TableLayout specs[] = {
      {{0, 100, 200}, {{1, 2, 1}, {3, 5, 1}}, {}, 4, {2, 7}},
      {{0, 100, 200}, {{1, 2, 1}, {2, 1, 1}, {1, 3, 1}}, {}, 4, {2}},
  };
  for (const TableLayout& layout : specs) {
    // Built outside the lambda, so its own allocations are not among those made to fail.
    Table table(layout);
    test::expectCleanAllocationFailures([&] {
      oxelArray samples;
      oxelArrayInit(&samples, sizeof(oxelDecodeSample));
      oxelDiagnostics diag = {};
      const oxelResult result = oxelSampleTableCreateSamples(&samples, table.get(), kCountLimit, 0, &diag);
      if (result != OXEL_RESULT_OK) {
        // When memory runs out partway, the samples already appended must be taken back.
        EXPECT_EQ(samples.count, 0u);
        EXPECT_EQ(std::string(diag.error).rfind("Out of memory for ", 0), 0u) << diag.error;
      }
      // Released before returning, so that memory still in use after a run can only be something
      // the conversion lost track of.
      oxelArrayDestroy(&samples);
      return result;
    });
  }
}

}  // namespace
}  // namespace oxel
