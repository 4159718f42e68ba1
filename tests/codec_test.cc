// The codec registry, the codec-specific option list and the encode output.
#include "codec/codec.h"

#include <aom/aom_codec.h>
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

constexpr uint32_t kDecode = OXEL_CODEC_FLAG_CAN_DECODE;
constexpr uint32_t kEncode = OXEL_CODEC_FLAG_CAN_ENCODE;

// A C caller may pass any int as a choice; memcpy gets such values into the
// enumeration without a conversion that C++ leaves undefined.
oxelCodecChoice choiceOf(int value) {
  static_assert(sizeof(oxelCodecChoice) == sizeof(int), "a 32-bit enumeration");
  oxelCodecChoice choice;
  memcpy(&choice, &value, sizeof(choice));
  return choice;
}

TEST(CodecRegistry, ChoicesAndAbilities) {
  const struct {
    int choice;
    uint32_t flags;
    bool available;
  } cases[] = {
      {OXEL_CODEC_CHOICE_AUTO, 0, true},
      {OXEL_CODEC_CHOICE_AUTO, kDecode, true},
      {OXEL_CODEC_CHOICE_AUTO, kEncode, true},
      {OXEL_CODEC_CHOICE_AOM, kDecode | kEncode, true},
      {OXEL_CODEC_CHOICE_AOM, 0, true},
      {OXEL_CODEC_CHOICE_AOM, 4, false},
      {OXEL_CODEC_CHOICE_AUTO, 5, false},
      {OXEL_CODEC_CHOICE_AUTO, 0x80000000u, false},
      {2, kDecode, false},
      {2, 0, false},
      {1000, kEncode, false},
      {-1, kDecode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("choice " + std::to_string(c.choice) + ", flags " + std::to_string(c.flags));
    const oxelCodecChoice choice = choiceOf(c.choice);
    const char* name = oxelCodecName(choice, c.flags);
    EXPECT_EQ(oxelCodecTypeFromChoice(choice, c.flags), c.available ? OXEL_CODEC_TYPE_AV1 : OXEL_CODEC_TYPE_UNKNOWN);
    int sentinel;
    oxelCodec* codec = reinterpret_cast<oxelCodec*>(&sentinel);  // overwritten either way
    const oxelResult result = oxelCodecCreate(choice, c.flags, &codec);
    if (c.available) {
      EXPECT_STREQ(name, "aom");
      EXPECT_EQ(result, OXEL_RESULT_OK);
      EXPECT_NE(codec, nullptr);
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(result, OXEL_RESULT_NO_CODEC_AVAILABLE);
      EXPECT_EQ(codec, nullptr);
    }
    if (result == OXEL_RESULT_OK) oxelCodecDestroy(codec);
  }
  // The name is static text, the same on every call.
  EXPECT_EQ(oxelCodecName(OXEL_CODEC_CHOICE_AUTO, 0), oxelCodecName(OXEL_CODEC_CHOICE_AOM, kEncode));
}

TEST(CodecRegistry, ChoiceFromNameIsExact) {
  const struct {
    const char* name;
    oxelCodecChoice expected;
  } cases[] = {
      {"aom", OXEL_CODEC_CHOICE_AOM},   {"AOM", OXEL_CODEC_CHOICE_AUTO},    {"aom ", OXEL_CODEC_CHOICE_AUTO},
      {" aom", OXEL_CODEC_CHOICE_AUTO}, {"ao", OXEL_CODEC_CHOICE_AUTO},     {"aomx", OXEL_CODEC_CHOICE_AUTO},
      {"", OXEL_CODEC_CHOICE_AUTO},     {"libaom", OXEL_CODEC_CHOICE_AUTO}, {nullptr, OXEL_CODEC_CHOICE_AUTO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? std::string("\"") + c.name + "\"" : "null");
    EXPECT_EQ(oxelCodecChoiceFromName(c.name), c.expected);
  }
}

TEST(CodecRegistry, VersionLineIsCutToTheBuffer) {
  const std::string kPrefix = "aom [enc/dec]:";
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
    char buffer[257];
    memset(buffer, 0x7F, sizeof(buffer));
    writeCodecVersions(buffer, c.version.c_str());
    EXPECT_EQ(std::string(buffer), kPrefix + c.version.substr(0, c.keptLength));
    for (size_t i = kPrefix.size() + c.keptLength + 1; i < sizeof(buffer); ++i)
      ASSERT_EQ(buffer[i], 0x7F) << "written past the terminator at " << i;
  }
  char buffer[256];
  memset(buffer, 0x7F, sizeof(buffer));
  writeCodecVersions(buffer, nullptr);
  EXPECT_STREQ(buffer, "aom [enc/dec]:");

  // The exported call reports the libaom that is running.
  memset(buffer, 0x7F, sizeof(buffer));
  oxelCodecVersions(buffer);
  EXPECT_EQ(std::string(buffer), (kPrefix + aom_codec_version_str()).substr(0, 255));
}

TEST(CodecRegistry, CreatedCodecHasEveryOperation) {
  oxelCodec* codec = nullptr;
  ASSERT_EQ(oxelCodecCreate(OXEL_CODEC_CHOICE_AOM, kDecode, &codec), OXEL_RESULT_OK);
  EXPECT_NE(codec->getNextImage, nullptr);
  EXPECT_NE(codec->destroyInternal, nullptr);
  EXPECT_NE(codec->encodeImage, nullptr);
  EXPECT_NE(codec->encodeFinish, nullptr);
  EXPECT_NE(codec->internal, nullptr);
  EXPECT_EQ(codec->csOptions, nullptr);
  EXPECT_EQ(codec->diag, nullptr);
  EXPECT_EQ(codec->maxThreads, 0);
  EXPECT_EQ(codec->operatingPoint, 0);
  EXPECT_EQ(codec->allLayers, 0);
  // Never used: destroying it must not touch a libaom context that does not exist.
  oxelCodecDestroy(codec);
  oxelCodecDestroy(nullptr);
}

TEST(CodecRegistry, CreateSurvivesAllocationFailures) {
  expectCleanAllocationFailures([] {
    oxelCodec* codec = reinterpret_cast<oxelCodec*>(1);
    const oxelResult result = oxelCodecCreate(OXEL_CODEC_CHOICE_AUTO, kDecode, &codec);
    if (result != OXEL_RESULT_OK) {
      EXPECT_EQ(codec, nullptr);
      return result;
    }
    oxelCodecDestroy(codec);
    return result;
  });
}

// The list as (key, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> entries(const oxelCodecSpecificOptions* options) {
  std::vector<std::pair<std::string, std::string>> out;
  for (uint32_t i = 0; i < options->entries.count; ++i) {
    const oxelCodecSpecificOption* e = oxelArrayAt<oxelCodecSpecificOption>(&options->entries, i);
    out.emplace_back(e->key, e->value);
  }
  return out;
}

struct OptionsOwner {
  oxelCodecSpecificOptions* options = oxelCodecSpecificOptionsCreate();
  ~OptionsOwner() { oxelCodecSpecificOptionsDestroy(options); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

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
    for (const Op& op : c.ops) EXPECT_EQ(oxelCodecSpecificOptionsSet(list.options, op.key, op.value), OXEL_RESULT_OK);
    EXPECT_EQ(entries(list.options), c.expected);
    // Storage past the count stays zeroed, as the array promises.
    for (uint32_t i = list.options->entries.count; i < list.options->entries.capacity; ++i) {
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
  key[0] = 'X';
  value[0] = 'Y';
  EXPECT_EQ(entries(list.options), (Pairs{{"end-usage", "q"}}));
  char replacement[] = "cq";
  ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, "end-usage", replacement), OXEL_RESULT_OK);
  replacement[0] = 'Z';
  EXPECT_EQ(entries(list.options), (Pairs{{"end-usage", "cq"}}));
}

TEST(CodecOptions, ClearKeepsTheStorageForReuse) {
  OptionsOwner list;
  for (const char* key : {"a", "b", "c", "d", "e"})
    ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, key, "v"), OXEL_RESULT_OK);
  const uint32_t capacity = list.options->entries.capacity;
  const int64_t live = inject::liveAllocations();
  oxelCodecSpecificOptionsClear(list.options);
  EXPECT_EQ(list.options->entries.count, 0u);
  EXPECT_EQ(list.options->entries.capacity, capacity);
  if (inject::allocFailureInjectionAvailable()) {
    EXPECT_EQ(live - inject::liveAllocations(), 10) << "every key and value is freed";
  }
  for (uint32_t i = 0; i < capacity; ++i)
    EXPECT_EQ(oxelArrayAt<oxelCodecSpecificOption>(&list.options->entries, i)->key, nullptr);
  ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, "b", "again"), OXEL_RESULT_OK);
  EXPECT_EQ(entries(list.options), (Pairs{{"b", "again"}}));
  oxelCodecSpecificOptionsClear(list.options);
  oxelCodecSpecificOptionsClear(list.options);
  EXPECT_EQ(list.options->entries.count, 0u);
  oxelCodecSpecificOptionsDestroy(nullptr);
}

TEST(CodecOptions, NullKeyIsRefused) {
  OptionsOwner list;
  ASSERT_EQ(oxelCodecSpecificOptionsSet(list.options, "a", "1"), OXEL_RESULT_OK);
  EXPECT_EQ(oxelCodecSpecificOptionsSet(list.options, nullptr, "1"), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(oxelCodecSpecificOptionsSet(list.options, nullptr, nullptr), OXEL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(entries(list.options), (Pairs{{"a", "1"}}));
}

// A failed set leaves the list exactly as it was: no half-made entry, and a
// replaced value survives when its successor cannot be copied.
TEST(CodecOptions, FailedSetLeavesTheListAsItWas) {
  if (!inject::allocFailureInjectionAvailable()) GTEST_SKIP() << "built without allocation-failure injection";
  const Pairs full = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};  // fills the first storage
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
    const int64_t live = inject::liveAllocations();
    inject::failNthAllocation(c.failingAllocation);
    const oxelResult result = oxelCodecSpecificOptionsSet(list.options, c.key, c.value);
    const bool failed = inject::allocationFailed();
    inject::failNthAllocation(0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(result, OXEL_RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(entries(list.options), full);
    EXPECT_EQ(inject::liveAllocations(), live);
  }
}

TEST(CodecOptions, SurvivesAllocationFailures) {
  expectCleanAllocationFailures([] {
    oxelCodecSpecificOptions* options = oxelCodecSpecificOptionsCreate();
    if (!options) return OXEL_RESULT_OUT_OF_MEMORY;
    const std::pair<const char*, const char*> ops[] = {
        {"a", "1"}, {"b", "2"}, {"a", "11"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"b", nullptr}, {"f", "6"},
    };
    oxelResult result = OXEL_RESULT_OK;
    for (const auto& [key, value] : ops) {
      result = oxelCodecSpecificOptionsSet(options, key, value);
      if (result != OXEL_RESULT_OK) break;
    }
    if (result == OXEL_RESULT_OK) {
      EXPECT_EQ(entries(options), (Pairs{{"a", "11"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}}));
    }
    oxelCodecSpecificOptionsDestroy(options);
    return result;
  });
}

struct OutputOwner {
  oxelCodecEncodeOutput* output = oxelCodecEncodeOutputCreate();
  ~OutputOwner() { oxelCodecEncodeOutputDestroy(output); }
};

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
    EXPECT_EQ(inject::liveAllocations(), live);
    // The slot a failed copy took is zero again, ready for the next add.
    const oxelEncodeSample* next = oxelArrayAt<oxelEncodeSample>(&out.output->samples, c.samplesBefore);
    if (c.samplesBefore < out.output->samples.capacity) {
      EXPECT_EQ(next->data.data, nullptr);
      EXPECT_EQ(next->sync, 0);
    }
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
    for (size_t size = 1; size <= 5 && result == OXEL_RESULT_OK; ++size)
      result = oxelCodecEncodeOutputAddSample(output, bytes, size, size == 1);
    if (result == OXEL_RESULT_OK) {
      EXPECT_EQ(output->samples.count, 5u);
    }
    oxelCodecEncodeOutputDestroy(output);
    return result;
  });
}

}  // namespace
}  // namespace oxel
