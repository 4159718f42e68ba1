// The codec registry, the codec-specific option list and the encode output.
#include "codec/codec.h"

#include <aom/aom_codec.h>
#if OXEL_HAVE_DAV1D
#include <dav1d/dav1d.h>
#endif
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "core/alloc_failure.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"

namespace oxel {
namespace {

using test::expectCleanAllocationFailures;
namespace inject = oxel::testing;

// Two ability bits, tested alone and combined. Combined they ask for one codec that can do both,
// not for either of them.
constexpr uint32_t kDecode = OXEL_CODEC_FLAG_CAN_DECODE;
constexpr uint32_t kEncode = OXEL_CODEC_FLAG_CAN_ENCODE;

// A C caller may pass any int as a choice; memcpy gets such values into the
// enumeration without a conversion that C++ leaves undefined.
oxelCodecChoice choiceOf(int value) {
  // The copy below reads sizeof(choice) bytes from an int, so a wider enumeration would read past
  // the value and a narrower one would take only part of it.
  static_assert(sizeof(oxelCodecChoice) == sizeof(int), "a 32-bit enumeration");
  oxelCodecChoice choice;
  memcpy(&choice, &value, sizeof(choice));
  return choice;
}

// What the registry must answer in this build: dav1d first for decoding
// when it is built, libaom for everything else.
const char* const kDecoderName = kCodecHasDav1d ? "dav1d" : "aom";

// The caller tests kCodecHasDav1d with an ordinary if, so this name must compile in both builds.
// The dav1d call itself needs the header, which is included only under the same macro.
const char* dav1dVersionText() {
#if OXEL_HAVE_DAV1D
  return dav1d_version();
#else
  return "";
#endif
}

// One table drives the name, type and create calls, because the three must agree on every pair of
// choice and flags: either all of them find a codec or all of them report none.
TEST(CodecRegistry, ChoicesAndAbilities) {
  // In a build without dav1d this is null, which turns the rows that ask for dav1d by choice into
  // rows that expect no codec.
  const char* const dav1d = kCodecHasDav1d ? "dav1d" : nullptr;
  const struct {
    int choice;
    uint32_t flags;
    const char* name;  // null: no codec
  } cases[] = {
      {OXEL_CODEC_CHOICE_AUTO, 0, kDecoderName},
      {OXEL_CODEC_CHOICE_AUTO, kDecode, kDecoderName},
      {OXEL_CODEC_CHOICE_AUTO, kEncode, "aom"},
      {OXEL_CODEC_CHOICE_AUTO, kDecode | kEncode, "aom"},
      {OXEL_CODEC_CHOICE_AOM, kDecode | kEncode, "aom"},
      {OXEL_CODEC_CHOICE_AOM, kDecode, "aom"},
      {OXEL_CODEC_CHOICE_AOM, 0, "aom"},
      {OXEL_CODEC_CHOICE_AOM, 4, nullptr},
      {OXEL_CODEC_CHOICE_DAV1D, kDecode, dav1d},
      {OXEL_CODEC_CHOICE_DAV1D, 0, dav1d},
      {OXEL_CODEC_CHOICE_DAV1D, kEncode, nullptr},
      {OXEL_CODEC_CHOICE_DAV1D, kDecode | kEncode, nullptr},
      {OXEL_CODEC_CHOICE_DAV1D, 4, nullptr},
      {OXEL_CODEC_CHOICE_AUTO, 5, nullptr},
      {OXEL_CODEC_CHOICE_AUTO, 0x80000000u, nullptr},
      {3, kDecode, nullptr},
      {3, 0, nullptr},
      {1000, kEncode, nullptr},
      {-1, kDecode, nullptr},
  };
  // Flags of 0 ask for no ability, so AUTO takes the first codec. Decode and encode together pass
  // over dav1d and reach aom. An explicit dav1d choice with the encode flag yields nothing instead
  // of falling back to aom. A bit no codec has, such as 4, rules out every codec, and 5 shows that
  // a valid bit beside it does not help.
  for (const auto& c : cases) {
    SCOPED_TRACE("choice " + std::to_string(c.choice) + ", flags " + std::to_string(c.flags));
    const oxelCodecChoice choice = choiceOf(c.choice);
    const char* name = oxelCodecName(choice, c.flags);
    EXPECT_EQ(oxelCodecTypeFromChoice(choice, c.flags), c.name ? OXEL_CODEC_TYPE_AV1 : OXEL_CODEC_TYPE_UNKNOWN);
    // Only the address of this variable matters. It gives the codec pointer a non-null start, so a
    // failing create that forgets to store null is noticed.
    int sentinel;
    oxelCodec* codec = reinterpret_cast<oxelCodec*>(&sentinel);  // overwritten either way
    const oxelResult result = oxelCodecCreate(choice, c.flags, &codec);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
      EXPECT_EQ(result, OXEL_RESULT_OK);
      ASSERT_NE(codec, nullptr);
      // Only libaom encodes: the codec made is the one named.
      EXPECT_EQ(codec->encodeImage != nullptr, strcmp(c.name, "aom") == 0);
    } else {
      // A refused pair must answer null in both places: no name, and no codec pointer left from
      // before the call.
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(result, OXEL_RESULT_NO_CODEC_AVAILABLE);
      EXPECT_EQ(codec, nullptr);
    }
    // Tied to the result and not to the expected name, so a codec created by a row that expected
    // none is still freed.
    if (result == OXEL_RESULT_OK) oxelCodecDestroy(codec);
  }
  // The name is static text, the same on every call.
  EXPECT_EQ(oxelCodecName(OXEL_CODEC_CHOICE_AUTO, kEncode), oxelCodecName(OXEL_CODEC_CHOICE_AOM, 0));
  // EXPECT_EQ on two char pointers compares addresses, not letters, so this holds only if both
  // calls return the same stored text.
  EXPECT_EQ(oxelCodecName(OXEL_CODEC_CHOICE_AUTO, 0), oxelCodecName(OXEL_CODEC_CHOICE_AUTO, kDecode));
}

// AUTO is also the answer for a name that is not known. Other letter case, added blanks, prefixes,
// longer names and null must all end there, with no partial match.
TEST(CodecRegistry, ChoiceFromNameIsExact) {
  // Without dav1d in the build its name is as unknown as any other, so the lookup gives AUTO.
  const oxelCodecChoice dav1d = kCodecHasDav1d ? OXEL_CODEC_CHOICE_DAV1D : OXEL_CODEC_CHOICE_AUTO;
  const struct {
    const char* name;
    oxelCodecChoice expected;
  } cases[] = {
      {"aom", OXEL_CODEC_CHOICE_AOM},     {"AOM", OXEL_CODEC_CHOICE_AUTO},    {"aom ", OXEL_CODEC_CHOICE_AUTO},
      {" aom", OXEL_CODEC_CHOICE_AUTO},   {"ao", OXEL_CODEC_CHOICE_AUTO},     {"aomx", OXEL_CODEC_CHOICE_AUTO},
      {"", OXEL_CODEC_CHOICE_AUTO},       {"libaom", OXEL_CODEC_CHOICE_AUTO}, {nullptr, OXEL_CODEC_CHOICE_AUTO},
      {"dav1d", dav1d},                   {"DAV1D", OXEL_CODEC_CHOICE_AUTO},  {"dav1", OXEL_CODEC_CHOICE_AUTO},
      {"dav1d ", OXEL_CODEC_CHOICE_AUTO}, {"davld", OXEL_CODEC_CHOICE_AUTO},  {"libdav1d", OXEL_CODEC_CHOICE_AUTO},
  };
  for (const auto& c : cases) {
    // A std::string cannot be built from a null pointer, so the null row needs its own trace text.
    SCOPED_TRACE(c.name ? std::string("\"") + c.name + "\"" : "null");
    EXPECT_EQ(oxelCodecChoiceFromName(c.name), c.expected);
  }
}

// Writes the entries into a buffer one longer than the 256 characters
// allowed, so that a write past them shows.
std::string writtenVersions(const std::vector<oxelCodecVersion>& entries) {
  // 256 characters for the line and its terminator, plus one guard byte at index 256.
  char buffer[257];
  // The fill is not zero, so an untouched byte can be told from a terminator or from zero padding.
  memset(buffer, 0x7F, sizeof(buffer));
  writeCodecVersions(buffer, entries.data(), entries.size());
  const std::string line(buffer);
  // Starts just after the terminator. A line of 20 characters ends at index 20, so 21 to 256 must
  // still hold the fill; a full line of 255 leaves only the guard byte to check. The writer
  // therefore may not pad the rest of the buffer either.
  for (size_t i = line.size() + 1; i < sizeof(buffer); ++i)
    EXPECT_EQ(buffer[i], 0x7F) << "written past the terminator at " << i;
  return line;
}

// The limit counts the prefix as well: 14 characters of prefix and 241 of version make 255, and
// the terminator takes the last of the 256. A version of 242 characters loses exactly one.
TEST(CodecRegistry, VersionLineIsCutToTheBuffer) {
  const std::string kPrefix = "aom [enc/dec]:";
  // The kept lengths in the table are worked out from this size, so a changed prefix must stop the
  // test here and not fail row by row.
  ASSERT_EQ(kPrefix.size(), 14u);
  const struct {
    const char* name;
    std::string version;
    size_t keptLength;
  } cases[] = {
      {"short", "v3.6.0", 6},
      {"empty", "", 0},
      {"exactly fits", std::string(241, 'x'), 241},
      {"one too long", std::string(242, 'y'), 241},
      {"300 characters", std::string(150, 'a') + std::string(150, 'b'), 241},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For "one too long" the right side is the prefix and the first 241 characters; for "short" it
    // is the whole 20 characters.
    EXPECT_EQ(writtenVersions({{kPrefix.c_str(), c.version.c_str()}}), kPrefix + c.version.substr(0, c.keptLength));
  }
  // A null version leaves the bare prefix, just as an empty one does.
  EXPECT_EQ(writtenVersions({{"aom [enc/dec]:", nullptr}}), "aom [enc/dec]:");
  // With no entries the buffer must still be terminated, or the helper could not read it as a
  // string.
  EXPECT_EQ(writtenVersions({}), "");
}

// The limit of 255 applies to the joined line, not to each entry, so a cut may fall in a version,
// in a prefix or inside the ", " between two entries.
TEST(CodecRegistry, VersionEntriesAreJoinedAndCutAsOneLine) {
  const std::string dav1d = "dav1d [dec]:";
  const std::string aom = "aom [enc/dec]:";
  // Two different halves show where the cut falls. After the 12 characters of the dav1d prefix 243
  // remain: 150 a's and 93 b's. As the second version it follows 33 characters, so 222 remain: 150
  // a's and 72 b's.
  const std::string long300 = std::string(150, 'a') + std::string(150, 'b');
  // 254 - 12 gives 242 characters, so prefix and version fill 254 places. One is left, which takes
  // the comma of the separator while its blank is dropped.
  const std::string upToTheComma(254 - dav1d.size(), 'z');
  const struct {
    const char* name;
    std::vector<oxelCodecVersion> entries;
    std::string expected;
  } cases[] = {
      {"two short", {{dav1d.c_str(), "1.0.0"}, {aom.c_str(), "3.6.0"}}, dav1d + "1.0.0, " + aom + "3.6.0"},
      {"first empty", {{dav1d.c_str(), ""}, {aom.c_str(), nullptr}}, dav1d + ", " + aom},
      // A long first version leaves no room for the second entry.
      {"first 300 characters",
       {{dav1d.c_str(), long300.c_str()}, {aom.c_str(), "3.6.0"}},
       (dav1d + long300).substr(0, 255)},
      // The second entry is cut, its prefix included, where the line ends.
      {"second 300 characters",
       {{dav1d.c_str(), "1.0.0"}, {aom.c_str(), long300.c_str()}},
       (dav1d + "1.0.0, " + aom + long300).substr(0, 255)},
      {"separator at the end",
       {{dav1d.c_str(), upToTheComma.c_str()}, {aom.c_str(), "3.6.0"}},
       dav1d + upToTheComma + ","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = writtenVersions(c.entries);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(line.size(), 255u);
  }
}

TEST(CodecRegistry, VersionsNameEveryCodecOfTheBuild) {
  // The exported call reports the codecs that are running, in registry order.
  std::string expected;
  // The separator belongs to the dav1d part because the aom entry always follows it; without dav1d
  // the line starts with aom.
  if (kCodecHasDav1d) expected = std::string("dav1d [dec]:") + dav1dVersionText() + ", ";
  expected += std::string("aom [enc/dec]:") + aom_codec_version_str();
  // Exactly the 256 characters the call may fill, so the expected line is cut to 255 to leave room
  // for the terminator.
  char buffer[256];
  memset(buffer, 0x7F, sizeof(buffer));
  oxelCodecVersions(buffer);
  EXPECT_EQ(std::string(buffer), expected.substr(0, 255));
  // A null buffer must be accepted. There is no result to compare: the check is that the call
  // returns.
  oxelCodecVersions(nullptr);
}

TEST(CodecRegistry, CreatedCodecHasEveryOperation) {
  oxelCodec* codec = nullptr;
  // Only decoding is asked for, yet the encode operations are expected below. The flags select a
  // codec; they do not strip operations from it.
  ASSERT_EQ(oxelCodecCreate(OXEL_CODEC_CHOICE_AOM, kDecode, &codec), OXEL_RESULT_OK);
  EXPECT_NE(codec->getNextImage, nullptr);
  EXPECT_NE(codec->destroyInternal, nullptr);
  EXPECT_NE(codec->encodeImage, nullptr);
  EXPECT_NE(codec->encodeFinish, nullptr);
  EXPECT_NE(codec->internal, nullptr);
  // A new codec starts with no options, no diagnostics and zero settings.
  EXPECT_EQ(codec->csOptions, nullptr);
  EXPECT_EQ(codec->diag, nullptr);
  EXPECT_EQ(codec->maxThreads, 0);
  EXPECT_EQ(codec->operatingPoint, 0);
  EXPECT_EQ(codec->allLayers, 0);
  // Never used: destroying it must not touch a libaom context that does not exist.
  oxelCodecDestroy(codec);
  // Destroying null must do nothing.
  oxelCodecDestroy(nullptr);
}

TEST(CodecRegistry, Dav1dCodecDecodesOnly) {
  if (!kCodecHasDav1d) GTEST_SKIP() << "built without dav1d";
  oxelCodec* codec = nullptr;
  ASSERT_EQ(oxelCodecCreate(OXEL_CODEC_CHOICE_DAV1D, kDecode, &codec), OXEL_RESULT_OK);
  EXPECT_NE(codec->getNextImage, nullptr);
  EXPECT_NE(codec->releaseContext, nullptr);
  EXPECT_NE(codec->destroyInternal, nullptr);
  // Null encode operations are how a codec shows that it cannot encode; the table test above
  // relies on the same sign to tell the two codecs apart.
  EXPECT_EQ(codec->encodeImage, nullptr);
  EXPECT_EQ(codec->encodeFinish, nullptr);
  EXPECT_NE(codec->internal, nullptr);
  // Never used: no context to close; releasing none is harmless too.
  EXPECT_EQ(codec->releaseContext(codec), 1);
  oxelCodecDestroy(codec);
}

TEST(CodecRegistry, CreateSurvivesAllocationFailures) {
  for (oxelCodecChoice choice : {OXEL_CODEC_CHOICE_AUTO, OXEL_CODEC_CHOICE_AOM, OXEL_CODEC_CHOICE_DAV1D}) {
    // A codec that is not in the build has no name. Creating it would fail for that reason and not
    // for lack of memory, so it is passed over.
    if (!oxelCodecName(choice, kDecode)) continue;
    SCOPED_TRACE(oxelCodecName(choice, kDecode));
    expectCleanAllocationFailures([choice] {
      // A dummy that is never dereferenced. It is not null, so the check on the failure path
      // proves that create itself stored null.
      oxelCodec* codec = reinterpret_cast<oxelCodec*>(1);
      const oxelResult result = oxelCodecCreate(choice, kDecode, &codec);
      if (result != OXEL_RESULT_OK) {
        EXPECT_EQ(codec, nullptr);
        return result;
      }
      // The codec is released inside the lambda, so a successful run leaves nothing allocated
      // behind.
      oxelCodecDestroy(codec);
      return result;
    });
  }
}

// The list as (key, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> entries(const oxelCodecSpecificOptions* options) {
  std::vector<std::pair<std::string, std::string>> out;
  // Stops at the count, not the capacity: slots beyond the count have null keys, from which no
  // string can be made.
  for (uint32_t i = 0; i < options->entries.count; ++i) {
    const oxelCodecSpecificOption* e = oxelArrayAt<oxelCodecSpecificOption>(&options->entries, i);
    // The texts are copied, so the returned pairs stay valid when the list is changed or destroyed
    // afterwards.
    out.emplace_back(e->key, e->value);
  }
  return out;
}

// Frees the list when the scope ends, also when a failed ASSERT leaves the test early.
struct OptionsOwner {
  oxelCodecSpecificOptions* options = oxelCodecSpecificOptionsCreate();
  ~OptionsOwner() { oxelCodecSpecificOptionsDestroy(options); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each row replays its calls on a fresh list and compares the whole list, order included. In
// "replacing keeps the position", b goes from 2 to 22 and stays between a and c; a key that was
// removed and set again goes to the end instead.
TEST(CodecOptions, SetReplacesRemovesAndKeepsOrder) {
  struct Op {
    const char* key;
    const char* value;  // null removes
  };
  const struct {
    const char* name;
    std::vector<Op> ops;
    Pairs expected;
  } cases[] = {
      {"appends in order", {{"b", "1"}, {"a", "2"}}, {{"b", "1"}, {"a", "2"}}},
      {"same key twice keeps one entry", {{"tune", "ssim"}, {"tune", "psnr"}}, {{"tune", "psnr"}}},
      {"replacing keeps the position",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"b", "22"}},
       {{"a", "1"}, {"b", "22"}, {"c", "3"}}},
      {"null value removes", {{"a", "1"}, {"a", nullptr}}, {}},
      {"removing an absent key changes nothing", {{"a", "1"}, {"b", nullptr}}, {{"a", "1"}}},
      {"removing from an empty list", {{"a", nullptr}}, {}},
      {"removing the middle of three", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"b", nullptr}}, {{"a", "1"}, {"c", "3"}}},
      {"removing the first and the last",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"a", nullptr}, {"c", nullptr}},
       {{"b", "2"}}},
      {"removed key comes back at the end",
       {{"a", "1"}, {"b", "2"}, {"a", nullptr}, {"a", "3"}},
       {{"b", "2"}, {"a", "3"}}},
      {"keys compare as exact bytes",
       {{"tune", "1"}, {"Tune", "2"}, {"c:tune", "3"}, {"tune ", "4"}, {"tun", "5"}},
       {{"tune", "1"}, {"Tune", "2"}, {"c:tune", "3"}, {"tune ", "4"}, {"tun", "5"}}},
      {"an empty value is a value", {{"a", ""}}, {{"a", ""}}},
      {"grows past its first storage",
       {{"k1", "1"}, {"k2", "2"}, {"k3", "3"}, {"k4", "4"}, {"k5", "5"}, {"k6", "6"}, {"k3", nullptr}},
       {{"k1", "1"}, {"k2", "2"}, {"k4", "4"}, {"k5", "5"}, {"k6", "6"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsOwner list;
    ASSERT_NE(list.options, nullptr);
    // Every call must report success, including the removal of a key that is not there.
    for (const Op& op : c.ops) EXPECT_EQ(oxelCodecSpecificOptionsSet(list.options, op.key, op.value), OXEL_RESULT_OK);
    EXPECT_EQ(entries(list.options), c.expected);
    // Storage past the count stays zeroed, as the array promises.
    for (uint32_t i = list.options->entries.count; i < list.options->entries.capacity; ++i) {
      // Reads past the count on purpose; the index stays below the capacity, so the slot exists.
      const oxelCodecSpecificOption* e = oxelArrayAt<oxelCodecSpecificOption>(&list.options->entries, i);
      EXPECT_EQ(e->key, nullptr);
      EXPECT_EQ(e->value, nullptr);
    }
  }
}

TEST(CodecOptions, KeepsCopiesOfTheTexts) {
  OptionsOwner list;
  char key[] = "end-usage";
  char value[] = "q";
  ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, key, value), OXEL_RESULT_OK);
  // The caller's buffers are changed after the call. A list that had kept the pointers would now
  // show "Xnd-usage" and "Y".
  key[0] = 'X';
  value[0] = 'Y';
  EXPECT_EQ(entries(list.options), (Pairs{{"end-usage", "q"}}));
  char replacement[] = "cq";
  // The key exists by now, so this takes the replacing path, which must copy its value just as the
  // appending path does.
  ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, "end-usage", replacement), OXEL_RESULT_OK);
  replacement[0] = 'Z';
  EXPECT_EQ(entries(list.options), (Pairs{{"end-usage", "cq"}}));
}

TEST(CodecOptions, ClearKeepsTheStorageForReuse) {
  OptionsOwner list;
  for (const char* key : {"a", "b", "c", "d", "e"})
    ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, key, "v"), OXEL_RESULT_OK);
  // Clearing must leave this figure alone: it empties the slots but does not give up the array.
  const uint32_t capacity = list.options->entries.capacity;
  const int64_t live = inject::liveAllocations();
  oxelCodecSpecificOptionsClear(list.options);
  EXPECT_EQ(list.options->entries.count, 0u);
  EXPECT_EQ(list.options->entries.capacity, capacity);
  if (inject::allocFailureInjectionAvailable()) {
    // Five entries with a key and a value each make 10 allocations. The array itself stays
    // allocated, so it must not appear in the difference.
    EXPECT_EQ(live - inject::liveAllocations(), 10) << "every key and value is freed";
  }
  for (uint32_t i = 0; i < capacity; ++i)
    EXPECT_EQ(oxelArrayAt<oxelCodecSpecificOption>(&list.options->entries, i)->key, nullptr);
  // A key used before the clear must come back as a new entry, alone in the list.
  ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, "b", "again"), OXEL_RESULT_OK);
  EXPECT_EQ(entries(list.options), (Pairs{{"b", "again"}}));
  // The second call meets a list that is already empty and must leave it so.
  oxelCodecSpecificOptionsClear(list.options);
  oxelCodecSpecificOptionsClear(list.options);
  EXPECT_EQ(list.options->entries.count, 0u);
  oxelCodecSpecificOptionsDestroy(nullptr);
}

TEST(CodecOptions, NullKeyIsRefused) {
  OptionsOwner list;
  ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, "a", "1"), OXEL_RESULT_OK);
  EXPECT_EQ(oxelCodecSpecificOptionsSet(list.options, nullptr, "1"), OXEL_RESULT_INVALID_ARGUMENT);
  // A null value normally means removal, but without a key there is nothing to look for, so the
  // key is judged first and the call is refused.
  EXPECT_EQ(oxelCodecSpecificOptionsSet(list.options, nullptr, nullptr), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(entries(list.options), (Pairs{{"a", "1"}}));
}

// A failed set leaves the list exactly as it was: no half-made entry, and a
// replaced value survives when its successor cannot be copied.
TEST(CodecOptions, FailedSetLeavesTheListAsItWas) {
  if (!inject::allocFailureInjectionAvailable()) GTEST_SKIP() << "built without allocation-failure injection";
  const Pairs full = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};  // fills the first storage
  // The numbers follow the order of allocations inside one set: a new entry copies its key, then
  // its value, then grows the array. A replacement copies only the value, so its first allocation
  // is the one to fail.
  const struct {
    const char* name;
    const char* key;
    const char* value;
    uint64_t failingAllocation;
  } cases[] = {
      {"replacement copy", "b", "22", 1},
      {"new key copy", "e", "5", 1},
      {"new value copy", "e", "5", 2},
      {"growing the storage", "e", "5", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsOwner list;
    for (const auto& [key, value] : full)
      ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, key.c_str(), value.c_str()), OXEL_RESULT_OK);
    // Counted after the list is filled, so only what the failing call leaves behind can change it.
    const int64_t live = inject::liveAllocations();
    inject::failNthAllocation(c.failingAllocation);
    const oxelResult result = oxelCodecSpecificOptionsSet(list.options, c.key, c.value);
    // Shows that the chosen allocation was really reached. Without it, a row whose number is too
    // high would test nothing.
    const bool failed = inject::allocationFailed();
    // Zero switches the injection off before the checks and the cleanup run.
    inject::failNthAllocation(0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(result, OXEL_RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(entries(list.options), full);
    // Copies made before the failure must be freed again: one in "new value copy", two in "growing
    // the storage".
    EXPECT_EQ(inject::liveAllocations(), live);
  }
}

TEST(CodecOptions, SurvivesAllocationFailures) {
  expectCleanAllocationFailures([] {
    oxelCodecSpecificOptions* options = oxelCodecSpecificOptionsCreate();
    // Creating the list allocates too, so it may be the step that fails; there is nothing to free
    // yet.
    if (!options) return OXEL_RESULT_OUT_OF_MEMORY;
    // The sequence passes through each path of a set: appending, replacing a, growing when e
    // arrives as the fifth entry, removing b, and appending after a removal.
    const std::pair<const char*, const char*> ops[] = {
        {"a", "1"}, {"b", "2"}, {"a", "11"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"b", nullptr}, {"f", "6"},
    };
    oxelResult result = OXEL_RESULT_OK;
    for (const auto& [key, value] : ops) {
      result = oxelCodecSpecificOptionsSet(options, key, value);
      if (result != OXEL_RESULT_OK) break;
    }
    // The final content is known only when every step succeeded; after a failure the list holds
    // just the steps before it.
    if (result == OXEL_RESULT_OK) {
      EXPECT_EQ(entries(options), (Pairs{{"a", "11"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}}));
    }
    // Reached after success and failure alike, so a half-filled list is freed as well.
    oxelCodecSpecificOptionsDestroy(options);
    return result;
  });
}

struct OutputOwner {
  oxelCodecEncodeOutput* output = oxelCodecEncodeOutputCreate();
  ~OutputOwner() { oxelCodecEncodeOutputDestroy(output); }
};

// Copies one sample out by its stored size, so a wrong size shows as well as wrong bytes. The
// index must be below the sample count.
std::vector<uint8_t> sampleBytes(const oxelCodecEncodeOutput* output, uint32_t i) {
  const oxelEncodeSample* s = oxelArrayAt<oxelEncodeSample>(&output->samples, i);
  return std::vector<uint8_t>(s->data.data, s->data.data + s->data.size);
}

TEST(CodecEncodeOutput, SamplesAreOwnedCopiesInOrder) {
  OutputOwner out;
  ASSERT_NE(out.output, nullptr);
  EXPECT_EQ(out.output->samples.count, 0u);
  std::vector<std::vector<uint8_t>> expected;
  for (uint8_t i = 0; i < 5; ++i) {
    // Sizes 1, 4, 7, 10 and 13 with fill bytes 0xA0 to 0xA4: no two samples share a length or a
    // value, so a swapped or mixed-up sample cannot pass.
    std::vector<uint8_t> bytes(size_t{i} * 3 + 1, static_cast<uint8_t>(0xA0 + i));
    ASSERT_EQ(oxelCodecEncodeOutputAddSample(out.output, bytes.data(), bytes.size(), i % 2), OXEL_RESULT_OK);
    expected.push_back(bytes);
    std::fill(bytes.begin(), bytes.end(), 0);  // the output holds its own copy
  }
  ASSERT_EQ(out.output->samples.count, 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_EQ(sampleBytes(out.output, i), expected[i]);
    EXPECT_EQ(oxelArrayAt<oxelEncodeSample>(&out.output->samples, i)->sync, static_cast<oxelBool>(i % 2));
  }
  // An empty sample is kept as one, without bytes.
  ASSERT_EQ(oxelCodecEncodeOutputAddSample(out.output, nullptr, 0, 1), OXEL_RESULT_OK);
  ASSERT_EQ(out.output->samples.count, 6u);
  // Fetched after the last add, since adding may grow the array and move its samples.
  const oxelEncodeSample* empty = oxelArrayAt<oxelEncodeSample>(&out.output->samples, 5);
  EXPECT_EQ(empty->data.data, nullptr);
  EXPECT_EQ(empty->data.size, 0u);
  EXPECT_EQ(empty->sync, 1);
  oxelCodecEncodeOutputDestroy(nullptr);
}

TEST(CodecEncodeOutput, FailedAddLeavesNoSlot) {
  if (!inject::allocFailureInjectionAvailable()) GTEST_SKIP() << "built without allocation-failure injection";
  const uint8_t bytes[] = {1, 2, 3, 4};
  const struct {
    const char* name;
    // Growing comes before copying the bytes here: with one sample present, allocation 1 enlarges
    // the array and allocation 2 copies the data. With none present the array has room, so the
    // copy is allocation 1.
    uint32_t samplesBefore;  // 1 fills the first storage, so the add must grow it
    uint64_t failingAllocation;
  } cases[] = {
      {"copy into free storage", 0, 1},
      {"growing the storage", 1, 1},
      {"copy after growing", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputOwner out;
    for (uint32_t i = 0; i < c.samplesBefore; ++i)
      ASSERT_EQ(oxelCodecEncodeOutputAddSample(out.output, bytes, 2, 1), OXEL_RESULT_OK);
    const int64_t live = inject::liveAllocations();
    inject::failNthAllocation(c.failingAllocation);
    const oxelResult result = oxelCodecEncodeOutputAddSample(out.output, bytes, sizeof(bytes), 1);
    const bool failed = inject::allocationFailed();
    inject::failNthAllocation(0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(result, OXEL_RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(out.output->samples.count, c.samplesBefore);
    // This also holds for "copy after growing": the larger array takes the place of the old one,
    // so the number of allocations is unchanged although the capacity is not.
    EXPECT_EQ(inject::liveAllocations(), live);
    // The slot a failed copy took is zero again, ready for the next add.
    const oxelEncodeSample* next = oxelArrayAt<oxelEncodeSample>(&out.output->samples, c.samplesBefore);
    // When growing failed the array still has room for one sample only, so slot 1 does not exist
    // and must not be read.
    if (c.samplesBefore < out.output->samples.capacity) {
      EXPECT_EQ(next->data.data, nullptr);
      EXPECT_EQ(next->sync, 0);
    }
    // The same add now succeeds in the place the failed one left, which shows that the output is
    // still usable.
    ASSERT_EQ(oxelCodecEncodeOutputAddSample(out.output, bytes, sizeof(bytes), 0), OXEL_RESULT_OK);
    EXPECT_EQ(sampleBytes(out.output, c.samplesBefore), std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
  }
}

TEST(CodecEncodeOutput, SurvivesAllocationFailures) {
  expectCleanAllocationFailures([] {
    oxelCodecEncodeOutput* output = oxelCodecEncodeOutputCreate();
    if (!output) return OXEL_RESULT_OUT_OF_MEMORY;
    const uint8_t bytes[] = {9, 8, 7, 6, 5};
    oxelResult result = OXEL_RESULT_OK;
    // Five samples of 1 to 5 bytes make the array grow on the way, so both the copies and the
    // growth get their turn to fail. The loop stops at the first failure and keeps its result.
    for (size_t size = 1; size <= 5 && result == OXEL_RESULT_OK; ++size)
      result = oxelCodecEncodeOutputAddSample(output, bytes, size, size == 1);
    if (result == OXEL_RESULT_OK) {
      EXPECT_EQ(output->samples.count, 5u);
    }
    // Destroying must also cope with an output that was filled only in part.
    oxelCodecEncodeOutputDestroy(output);
    return result;
  });
}

}  // namespace
}  // namespace oxel
