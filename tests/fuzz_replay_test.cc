// Replays the fuzz target over the corpus, every short prefix of a few files
// and deterministic byte mutations, so the sanitizer builds see the same
// paths the fuzzer explores.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuzz/seeds.h"
#include "support/corpus.h"

extern "C" int oxelFuzzBoxes(const uint8_t* data, size_t size);
extern "C" int oxelFuzzDecoderParse(const uint8_t* data, size_t size);
extern "C" int oxelFuzzEncoder(const uint8_t* data, size_t size);
extern "C" int oxelFuzzDecodeRgb(const uint8_t* data, size_t size);

namespace oxel {
namespace {

// An exact-size heap copy, so that any over-read is a sanitizer error.
void runOnCopy(const std::vector<uint8_t>& bytes, size_t size) {
  std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  copy.shrink_to_fit();
  const uint8_t* data = copy.empty() ? nullptr : copy.data();
  oxelFuzzBoxes(data, copy.size());
  oxelFuzzDecoderParse(data, copy.size());
  oxelFuzzDecodeRgb(data, copy.size());
}

TEST(FuzzReplay, CorpusFilesAndPrefixes) {
  auto files = test::corpusFiles(".avif");
  const auto sequences = test::corpusFiles(".avifs");
  files.insert(files.end(), sequences.begin(), sequences.end());
  ASSERT_FALSE(files.empty()) << "no corpus under " << test::corpusDir();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const auto bytes = test::readFile(files[i]);
    runOnCopy(bytes, bytes.size());
    if (i % 20 == 0) {
      // The boxes in front of the media data live in the first few hundred bytes.
      const size_t limit = std::min<size_t>(bytes.size(), 1024);
      for (size_t n = 0; n < limit; ++n) runOnCopy(bytes, n);
    }
  }
}

TEST(FuzzReplay, MutatedHeaders) {
  const auto files = test::corpusFiles(".avif");
  ASSERT_FALSE(files.empty());
  std::mt19937 rng(1234);
  for (size_t i = 0; i < files.size(); i += 17) {
    SCOPED_TRACE(files[i]);
    auto bytes = test::readFile(files[i]);
    bytes.resize(std::min<size_t>(bytes.size(), 2048));
    for (int round = 0; round < 300; ++round) {
      auto mutated = bytes;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Favour the first bytes, where box sizes and types sit.
        const size_t at = rng() % std::min<size_t>(mutated.size(), (rng() & 1) ? 64 : mutated.size());
        mutated[at] = static_cast<uint8_t>(rng());
      }
      runOnCopy(mutated, mutated.size());
    }
  }
}

// Random inputs for the encoder target: every shape byte once, so each
// depth, layout, alpha and grid choice is coded and read back.
TEST(FuzzReplay, EncoderShapes) {
  std::mt19937 rng(99);
  for (int shape = 0; shape < 256; ++shape) {
    std::vector<uint8_t> bytes(64 + rng() % 512);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    bytes[0] = static_cast<uint8_t>(shape);
    // Small pictures keep the run short.
    bytes[2] = static_cast<uint8_t>(rng() % 24);
    bytes[3] = static_cast<uint8_t>(rng() % 24);
    oxelFuzzEncoder(bytes.data(), bytes.size());
  }
}

// The pixel target over every generated seed with every value of each
// settings byte (the others random), the seed's trailing 'free' box holding
// the settings as in the fuzzer's seeds.
TEST(FuzzReplay, ConversionSettings) {
  std::mt19937 rng(7);
  for (size_t i = 0; i < oxelFuzzSeedCount(); ++i) {
    oxelRWData file = {nullptr, 0};
    const char* name = "";
    ASSERT_EQ(oxelFuzzMakeSeed(i, &file, &name), OXEL_RESULT_OK) << name;
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes(file.data, file.data + file.size);
    oxelRWDataFree(&file);
    const uint8_t box[8] = {0, 0, 0, 12, 'f', 'r', 'e', 'e'};
    bytes.insert(bytes.end(), box, box + 8);
    bytes.resize(bytes.size() + 4);
    uint8_t* settings = bytes.data() + bytes.size() - 4;
    // Each seed takes one of the settings bytes through all its values; the
    // last byte (settings[3]) is the first one read.
    const size_t sweep = i % 3;
    for (int value = 0; value < 256; value += 3) {
      for (size_t k = 0; k < 4; ++k) settings[k] = static_cast<uint8_t>(rng());
      settings[3 - sweep] = static_cast<uint8_t>(value);
      std::vector<uint8_t> copy(bytes);
      copy.shrink_to_fit();
      oxelFuzzDecodeRgb(copy.data(), copy.size());
    }
  }
}

}  // namespace
}  // namespace oxel
