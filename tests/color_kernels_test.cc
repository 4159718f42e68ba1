// Every colour kernel of every level this machine runs, against the
// portable table's kernel for the same entry, bit for bit. YUV to RGB row
// kernels on random rows with the extremes mixed in: samples at 0, at the
// maximum and (16-bit) above it, chroma terms at their bounds and NaN,
// rounding boundaries, every width up to a chunk's with the vector loops'
// tails; fused kernels, which the portable level has none of, are held to
// the portable kernels they stand for, one after the other. RGB to YUV
// conversions on random pictures of every pairing of depths, format,
// layout, matrix and premultiplication.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "color/rgb_format.h"
#include "color/rgb_to_yuv_kernels.h"
#include "color/yuv_to_rgb_kernels.h"
#include "support/color_paths.h"
#include "support/images.h"

namespace oxel {
namespace {

// Most lengths sit around multiples of 8, 16 and 32, where a vector loop hands over to its tail: 7
// is all tail, 8 a whole block of eight, 9 a block and one more. Length 0 must write nothing.
const uint32_t kWidths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 100, 255, 256};

// The levels compared with the portable one; none where it is the only one.
std::vector<const YUVToRGBKernels*> otherLevels() {
  std::vector<const YUVToRGBKernels*> levels = test::kernelLevels();
  // Dropping the first entry relies on test::kernelLevels() listing the portable table first and
  // never being empty, since erasing begin() of an empty vector is undefined.
  levels.erase(levels.begin());
  return levels;
}

// Dereferences without a check. The portable table has to exist on every machine, which
// ConversionsUseTheHighestLevelThatRuns asserts.
const YUVToRGBKernels& portable() { return *yuvToRGBKernelsAt(KernelLevel::kPortable); }

// One way samples normalise: a sample size and depth with a range, through
// the exact products where they exist, or always by the division.
struct SampleKind {
  // Either 1 or 2; less one, it is the index into the samples[] tables of a level.
  uint32_t sampleBytes;
  // Must be at least 8, because luma() and chroma() shift by depth - 8.
  uint32_t depth;
  bool full;
  bool divide = false;

  uint32_t maxChannel() const { return (1u << depth) - 1; }
  // Limited range scales the 8-bit bounds by the extra bits. At 10 bits the shift is 2, so the
  // bias is 64 and the range 876, and code 940 becomes (940 - 64) / 876 = 1. Full range has no
  // bias and divides by the maximum, 1023.
  Unorm luma() const {
    const uint32_t shift = depth - 8;
    return unorm(full ? 0.0f : static_cast<float>(16u << shift),
                 full ? static_cast<float>(maxChannel()) : static_cast<float>(219u << shift));
  }
  // Chroma is centred on half the code space in both ranges. At 10 bits the bias is 512; limited
  // range divides by 896, so code 960 gives 0.5, while full range divides by 1023.
  Unorm chroma() const {
    const uint32_t shift = depth - 8;
    return unorm(static_cast<float>(1u << (depth - 1)),
                 full ? static_cast<float>(maxChannel()) : static_cast<float>(224u << shift));
  }
  Unorm unorm(float bias, float range) const {
    Unorm u = makeUnorm(bias, range, maxChannel());
    // A pair whose hi is 0 means that no exact product exists, so clearing it sends the kernels
    // down the division even at depths that have one.
    if (divide) u.reciprocal = {0.0f, 0.0f};
    return u;
  }
  std::string name() const {
    return std::to_string(depth) + "-bit " + (full ? "full" : "limited") +
           (divide ? ", divided" : "");
  }
};

// The last two kinds repeat earlier ones with the reciprocal cleared. Without them one-byte
// samples would go through the products alone, and the division on bytes would never be compared.
const SampleKind kSampleKinds[] = {
    {1, 8, false},       {1, 8, true},        {2, 10, false}, {2, 10, true},
    {2, 12, false},      {2, 12, true},       {2, 16, false}, {2, 16, true},
    {1, 8, false, true}, {2, 10, true, true},
};

// The normalisations of every depth up to 12 bits have exact products, and
// they are the quotients: checked here on every sample, so that neither a
// lost pair (slow kernels) nor a wrong one goes unseen.
TEST(ExactReciprocal, ReplacesTheDivisionOfEverySample) {
  for (const SampleKind& kind : kSampleKinds) {
    // The kinds that divide have had their pair cleared, and 16-bit samples have none, so neither
    // has a product to check.
    if (kind.divide || kind.depth > 12) continue;
    for (const Unorm& u : {kind.luma(), kind.chroma()}) {
      SCOPED_TRACE(kind.name() + " bias " + std::to_string(u.bias));
      // Without this a lost pair would show up as a confusing mismatch on some sample, since both
      // products would be 0.
      ASSERT_NE(u.reciprocal.hi, 0.0f);
      for (uint32_t s = 0; s <= kind.maxChannel(); ++s) {
        const float a = static_cast<float>(s) - u.bias;
        // Storing into a volatile float rounds the first product to single precision before the
        // second is added, so the compiler can neither fuse that multiplication into the addition
        // nor carry extra digits. The result then stands for what the two-step product gives in a
        // kernel.
        const volatile float product = a * u.reciprocal.hi;
        const volatile float sum = product + a * u.reciprocal.lo;
        // The comparison is exact, with no tolerance: the pair is a replacement for the division
        // only if each of the 256, 1024 or 4096 codes yields the same float.
        ASSERT_EQ(sum, unormTableEntry(static_cast<int32_t>(s), u.bias, u.range)) << s;
      }
    }
  }
  // Samples too deep to check, and divisors that are no number, keep the
  // division.
  EXPECT_EQ(exactReciprocal(0.0f, 65535.0f, 65535).hi, 0.0f);
  EXPECT_EQ(exactReciprocal(0.0f, 0.0f, 255).hi, 0.0f);
  EXPECT_EQ(exactReciprocal(0.0f, INFINITY, 255).hi, 0.0f);
  EXPECT_EQ(exactReciprocal(0.0f, NAN, 255).hi, 0.0f);
}

struct Factors {
  const char* name;
  MatrixFactors f;
  // Picks the first slot of bilinearTerms the tests try. When true, both slot 0 (no bounding) and
  // slot 1 (bounding) must give the bounded result; when false, only slot 1 is called, as the
  // terms may leave the bounds.
  bool withinBounds;  // whether unbounded blends are allowed (real matrices)
};

// The order follows the members of MatrixFactors. For BT.709 it gives about 1.5748, 1.8556,
// 0.0670, 0.1674 and 0.7152. The last value, kg, is 0 or 1e-30 in the three invalid sets of
// kFactors; kr = 1 with the others 0 yields {0, 2, 0, 0, 0}.
MatrixFactors factorsOf(float kr, float kg, float kb) {
  return {2.0f * (1.0f - kr), 2.0f * (1.0f - kb), kb * (1.0f - kb), kr * (1.0f - kr), kg};
}

// Real matrices, and coefficients no CICP code yields whose terms are
// infinite or NaN before they are bounded.
const Factors kFactors[] = {
    {"BT.601", factorsOf(0.299f, 1.0f - 0.299f - 0.114f, 0.114f), true},
    {"BT.709", factorsOf(0.2126f, 1.0f - 0.2126f - 0.0722f, 0.0722f), true},
    {"BT.2020", factorsOf(0.2627f, 1.0f - 0.2627f - 0.0593f, 0.0593f), true},
    {"kg zero", factorsOf(0.5f, 0.0f, 0.5f), false},
    {"kg tiny", factorsOf(0.3f, 1e-30f, 0.7f), false},
    {"kr one", factorsOf(1.0f, 0.0f, 0.0f), false},
};

// Bytes with room before the first element, so that 16-bit rows start on
// odd addresses, and after the last, so that writes past the row show.
class Row {
 public:
  // The guards on both sides get the same fill as the row itself. Two rows meant to be compared
  // through all() must therefore be built with the same fill.
  Row(size_t bytes, uint8_t fill) : bytes_(bytes + 2 * kGuard, fill) {}
  // For two-byte samples this address is odd, so elements are to be read and written with memcpy
  // and not through a uint16_t pointer.
  uint8_t* data() { return bytes_.data() + kGuard; }
  // Includes the guards, so comparing two rows through it also catches a kernel that writes up to
  // 35 bytes before or after its row.
  const std::vector<uint8_t>& all() const { return bytes_; }

 private:
  // Has to stay odd: the vector's storage is aligned, so an odd offset is what misaligns the
  // 16-bit rows. Being larger than 32, it also holds a stray write of a full 32-byte vector just
  // past the end.
  static constexpr size_t kGuard = 35;
  std::vector<uint8_t> bytes_;
};

// n random samples of the kind: mostly uniform, with runs of 0, of the
// maximum and (16-bit) of values above it, which must be clamped.
void randomSamples(std::mt19937& rng, const SampleKind& kind, uint32_t n, uint8_t* out) {
  const uint32_t maxValue = kind.maxChannel();
  // Patterns 0 and 1 repeat an extreme, 2 draws from the whole storage type, and 3 to 5 draw
  // uniformly within the depth, so half of the draws pick the uniform one.
  uint32_t pattern = rng() % 6;
  for (uint32_t j = 0; j < n; ++j) {
    // A new pattern is drawn with a chance of one in 16 per sample, so a run lasts about 16
    // samples. That is long enough to fill whole vectors with one extreme and still change within
    // a row.
    if (rng() % 16 == 0) pattern = rng() % 6;
    uint32_t v;
    switch (pattern) {
      case 0:
        v = 0;
        break;
      case 1:
        v = maxValue;
        break;
      case 2:
        // For 10-bit samples this reaches 65535 where the maximum is 1023. A byte cannot exceed
        // the 8-bit maximum, so there the case is a plain uniform draw.
        v = kind.sampleBytes == 2 ? rng() % 65536 : rng() % 256;
        break;
      default:
        v = rng() % (maxValue + 1);
    }
    if (kind.sampleBytes == 1) {
      out[j] = static_cast<uint8_t>(v);
    } else {
      // Copied bytewise because out may be an odd address, as it is for a Row.
      const uint16_t v16 = static_cast<uint16_t>(v);
      memcpy(out + 2 * j, &v16, 2);
    }
  }
}

// Chroma terms as the kernels receive them: bounded to +-4, NaN passing.
float randomTerm(std::mt19937& rng) {
  // Each special value comes up once in ten draws. NaN belongs among them because it passes
  // through the bounding of the terms, so the matrix kernels have to clamp it in the same way at
  // each level.
  switch (rng() % 10) {
    case 0:
      return 4.0f;
    case 1:
      return -4.0f;
    case 2:
      return 0.0f;
    case 3:
      return NAN;
    default:
      return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
  }
}

// Colour in [0, 1] as the store kernels receive it, rounding boundaries of
// the maximum mixed in.
float randomColour(std::mt19937& rng, float maxChannel) {
  switch (rng() % 6) {
    case 0:
      return 0.0f;
    case 1:
      return 1.0f;
    case 2: {
      // The midpoint between two neighbouring codes. With a maximum of 255 and a draw of 127 it is
      // 127.5 / 255 = 0.5, where rounding to nearest turns from 127 to 128.
      const float edge =
          (static_cast<float>(rng() % static_cast<uint32_t>(maxChannel)) + 0.5f) / maxChannel;
      // Moves one representable float up or down from the midpoint; the targets 2 and -1 only give
      // the direction. A level that scales or rounds a little differently is most likely to differ
      // here.
      const float v = rng() % 2 ? nextafterf(edge, 2.0f) : nextafterf(edge, -1.0f);
      return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }
    default:
      return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
  }
}

// Equal floats, NaN counting as equal to NaN: the kernels' NaNs all end as
// 0 in the clamps, whatever their payload. The first difference is named.
::testing::AssertionResult sameFloats(const float* expected, const float* actual, uint32_t n,
                                      const char* what) {
  for (uint32_t j = 0; j < n; ++j) {
    if (isnan(expected[j]) && isnan(actual[j])) continue;
    // Comparing the bits is stricter than ==, since 0.0 and -0.0 count as different. memcpy reads
    // the bits without breaking the aliasing rules.
    uint32_t e, a;
    memcpy(&e, &expected[j], 4);
    memcpy(&a, &actual[j], 4);
    if (e != a) {
      return ::testing::AssertionFailure()
             << what << " " << j << ": " << expected[j] << " vs " << actual[j];
    }
  }
  return ::testing::AssertionSuccess();
}

// The weighted rows of one plane as WeightedChroma holds them: cw chroma
// columns with the edge copies at -1 and cw.
struct WeightedRows {
  // Runs the weighted kernel of k on fresh random samples. The tests pass the portable table for
  // k, so whatever level is under test starts from identical rows.
  WeightedRows(const YUVToRGBKernels& k, std::mt19937& rng, const SampleKind& kind, uint32_t cw)
      : w(3, std::vector<float>(size_t{cw} + 2)) {
    // The spare byte keeps the buffer from being empty when cw is 0.
    std::vector<uint8_t> samples(size_t{cw} * kind.sampleBytes + 1);
    randomSamples(rng, kind, cw, samples.data());
    // Output starts at element 1, leaving element 0 for the copy of the left edge.
    k.samples[kind.sampleBytes - 1].weighted(samples.data(), cw, kind.chroma(), &w[0][1], &w[1][1],
                                             &w[2][1]);
    for (std::vector<float>& v : w) {
      if (cw == 0) continue;
      // Bilinear kernels look at the neighbours of each chroma column, and the outermost columns
      // have none on one side. With cw = 3 the samples lie in elements 1 to 3, element 0 repeats
      // element 1 and element 4 repeats element 3.
      v[0] = v[1];
      v[cw + 1] = v[cw];
    }
  }
  // The pointers lead into w, so this object must outlive each BilinearRows built from them. Index
  // -1 and index cw are valid through them.
  WeightedRow row() const { return {&w[0][1], &w[1][1], &w[2][1]}; }
  std::vector<std::vector<float>> w;
};

// The conversions take the highest level the processor runs: a choice that
// fell back to the portable level would be correct, only slow.
TEST(ColorKernelLevels, ConversionsUseTheHighestLevelThatRuns) {
  // The other tests dereference the portable tables without looking, so their absence is fatal
  // here.
  ASSERT_TRUE(kernelLevelRuns(KernelLevel::kPortable));
  ASSERT_NE(yuvToRGBKernelsAt(KernelLevel::kPortable), nullptr);
  ASSERT_NE(rgbToYUVKernelsAt(KernelLevel::kPortable), nullptr);
  KernelLevel highest = KernelLevel::kPortable;
  for (uint32_t l = 0; l < kKernelLevelCount; ++l) {
    const KernelLevel level = static_cast<KernelLevel>(l);
    SCOPED_TRACE(kernelLevelName(level));
    const bool runs = kernelLevelRuns(level);
    // A level is offered exactly where the processor runs it (and the build has it).
    if (!runs) {
      EXPECT_EQ(yuvToRGBKernelsAt(level), nullptr);
      EXPECT_EQ(rgbToYUVKernelsAt(level), nullptr);
    }
    // Null is accepted even where the processor runs the level, because the build may not contain
    // it; what matters is that a table, once offered, carries its own level.
    if (const YUVToRGBKernels* k = yuvToRGBKernelsAt(level)) {
      EXPECT_EQ(k->level, level);
      // The loop goes up in enum order, so the last table found is the highest.
      highest = level;
    }
    if (const RGBToYUVKernels* k = rgbToYUVKernelsAt(level)) {
      EXPECT_EQ(k->level, level);
    }
  }
  EXPECT_EQ(yuvToRGBKernels().level, highest);
  // Measured against the highest YUV to RGB level, so the two directions have to be built in
  // pairs: a level with a table for one direction alone at the top would fail here.
  EXPECT_EQ(rgbToYUVKernels().level, highest);
}

// Checks pointers, not results. The comparisons below call the slots of each level without a null
// check of their own, so a gap in a table should fail here with a clear message and not as a crash
// there.
TEST(YUVToRGBKernels, EveryLevelFillsWhatThePortableOneFills) {
  const YUVToRGBKernels& p = portable();
  for (const YUVToRGBKernels* level : test::kernelLevels()) {
    SCOPED_TRACE(kernelLevelName(level->level));
    // The index is the sample size less one, and shift is the base-two logarithm of the luma
    // columns that share a chroma sample.
    for (uint32_t s = 0; s < 2; ++s) {
      for (uint32_t shift = 0; shift < 2; ++shift) {
        EXPECT_NE(level->samples[s].chromaTerms[shift], nullptr);
      }
      EXPECT_NE(level->samples[s].matrix, nullptr);
      EXPECT_NE(level->samples[s].unorm, nullptr);
      EXPECT_NE(level->samples[s].weighted, nullptr);
    }
    for (uint32_t b = 0; b < 2; ++b) EXPECT_NE(level->bilinearTerms[b], nullptr);
    for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
      for (uint32_t w = 0; w < 2; ++w) {
        // Null has to match null. StoreAndCopyMatchPortable tests the portable pointer alone
        // before calling the same slot of the level.
        EXPECT_EQ(level->copy[f][w] != nullptr, p.copy[f][w] != nullptr) << f;
        for (uint32_t c = 0; c < 2; ++c) {
          // Index c is the channel size less one, f the format and w whether the alpha channel is
          // written.
          EXPECT_EQ(level->store[c][f][w] != nullptr, p.store[c][f][w] != nullptr) << f;
        }
      }
    }
  }
  // The portable store and copy loops cover every colour format.
  for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
    const RGBFormatLayout& l = kRGBFormatLayouts[f];
    // One-byte channels include RGB 565, whose packed pixel is made from 8-bit colour; the
    // two-byte tables in the next check leave it out.
    EXPECT_EQ(p.store[0][f][1] != nullptr, !l.isGray) << f;
    EXPECT_EQ(p.store[1][f][1] != nullptr, !l.isGray && !l.is565) << f;
    EXPECT_EQ(p.copy[f][1] != nullptr, !l.isGray) << f;
  }
}

TEST(YUVToRGBKernels, SampleKernelsMatchPortable) {
  if (otherLevels().empty()) GTEST_SKIP() << "only the portable level runs here";
  const YUVToRGBKernels& p = portable();
  // A fixed seed makes a failure repeat. Both kernels read the same buffers and the generator is
  // not touched between the two calls, so a difference can only come from the kernels.
  std::mt19937 rng(1);
  for (const YUVToRGBKernels* level : otherLevels()) {
    SCOPED_TRACE(kernelLevelName(level->level));
    for (const SampleKind& kind : kSampleKinds) {
      const YUVToRGBSampleKernels& want = p.samples[kind.sampleBytes - 1];
      const YUVToRGBSampleKernels& got = level->samples[kind.sampleBytes - 1];
      for (uint32_t n : kWidths) {
        SCOPED_TRACE(kind.name() + ", " + std::to_string(n) + " samples");
        // The u row serves as chroma and later as luma, the v row as chroma and later as
        // alpha-like input for unorm; the kernels see nothing but samples, so any row will do.
        Row u(size_t{n} * kind.sampleBytes, 0), v(size_t{n} * kind.sampleBytes, 0);
        randomSamples(rng, kind, n, u.data());
        randomSamples(rng, kind, n, v.data());

        // Chroma terms, one luma column per chroma sample or two.
        for (const Factors& factors : kFactors) {
          for (uint32_t shift = 0; shift < 2; ++shift) {
            SCOPED_TRACE(std::string(factors.name) + " shift " + std::to_string(shift));
            // With shift 1 each chroma sample yields two columns, so 33 samples make 66 terms per
            // output.
            const uint32_t count = n << shift;
            // The three outputs lie end to end in one array, so an index reported by sameFloats
            // divided by count gives the output and the remainder the column. The spare element
            // keeps the array from being empty at width 0.
            std::vector<float> expected(3 * size_t{count} + 1), actual(3 * size_t{count} + 1);
            want.chromaTerms[shift](u.data(), v.data(), n, kind.chroma(), factors.f,
                                    expected.data(), expected.data() + count,
                                    expected.data() + 2 * count);
            got.chromaTerms[shift](u.data(), v.data(), n, kind.chroma(), factors.f, actual.data(),
                                   actual.data() + count, actual.data() + 2 * count);
            ASSERT_TRUE(sameFloats(expected.data(), actual.data(), 3 * count, "term"));
          }
        }

        // Luma with chroma terms into clamped colour.
        std::vector<float> terms(3 * size_t{n} + 1);
        // Drawn directly instead of computed from chroma, so that the bounds of 4 and -4 and NaN
        // occur at each width, whatever the samples are.
        for (float& t : terms) t = randomTerm(rng);
        std::vector<float> expected(3 * size_t{n} + 1), actual(3 * size_t{n} + 1);
        want.matrix(u.data(), terms.data(), terms.data() + n, terms.data() + 2 * n, n, kind.luma(),
                    expected.data(), expected.data() + n, expected.data() + 2 * n);
        got.matrix(u.data(), terms.data(), terms.data() + n, terms.data() + 2 * n, n, kind.luma(),
                   actual.data(), actual.data() + n, actual.data() + 2 * n);
        ASSERT_TRUE(sameFloats(expected.data(), actual.data(), 3 * n, "colour"));

        want.unorm(v.data(), n, kind.luma(), expected.data());
        got.unorm(v.data(), n, kind.luma(), actual.data());
        // Only n floats are compared because unorm has a single output; the rest of both arrays
        // still holds the colour from the matrix step.
        ASSERT_TRUE(sameFloats(expected.data(), actual.data(), n, "unorm"));

        want.weighted(v.data(), n, kind.chroma(), expected.data(), expected.data() + n,
                      expected.data() + 2 * n);
        got.weighted(v.data(), n, kind.chroma(), actual.data(), actual.data() + n,
                     actual.data() + 2 * n);
        ASSERT_TRUE(sameFloats(expected.data(), actual.data(), 3 * n, "weighted"));
      }
    }
  }
}

TEST(YUVToRGBKernels, BilinearTermsMatchPortable) {
  if (otherLevels().empty()) GTEST_SKIP() << "only the portable level runs here";
  const YUVToRGBKernels& p = portable();
  std::mt19937 rng(2);
  for (const YUVToRGBKernels* level : otherLevels()) {
    SCOPED_TRACE(kernelLevelName(level->level));
    for (const SampleKind& kind : kSampleKinds) {
      for (uint32_t pairs : kWidths) {
        // Each pair makes two columns, so 128 pairs already fill 256 columns; the widths 255 and
        // 256 are passed over.
        if (pairs > 128) continue;  // a chunk's columns
        SCOPED_TRACE(kind.name() + ", " + std::to_string(pairs) + " pairs");
        // Nearest and vertical rows of both planes.
        const WeightedRows rows[4] = {{p, rng, kind, pairs},
                                      {p, rng, kind, pairs},
                                      {p, rng, kind, pairs},
                                      {p, rng, kind, pairs}};
        // Each plane takes two independent rows, nearest first and vertical second, in the member
        // order of BilinearRows. Random rows, unrelated to each other, make a mix-up of the two
        // visible.
        const BilinearRows u = {rows[0].row(), rows[1].row()};
        const BilinearRows v = {rows[2].row(), rows[3].row()};
        const uint32_t count = 2 * pairs;
        for (const Factors& factors : kFactors) {
          SCOPED_TRACE(factors.name);
          std::vector<float> expected(3 * size_t{count} + 1);
          // The bounded portable kernel is the reference for both slots. With a real matrix the
          // terms stay within the bounds by themselves, so bounding changes nothing and the
          // unbounded kernel has to give the same bits.
          p.bilinearTerms[1](u, v, pairs, factors.f, expected.data(), expected.data() + count,
                             expected.data() + 2 * count);
          for (uint32_t bound = factors.withinBounds ? 0 : 1; bound < 2; ++bound) {
            std::vector<float> actual(3 * size_t{count} + 1);
            level->bilinearTerms[bound](u, v, pairs, factors.f, actual.data(),
                                        actual.data() + count, actual.data() + 2 * count);
            ASSERT_TRUE(sameFloats(expected.data(), actual.data(), 3 * count,
                                   bound ? "bounded term" : "term"));
          }
        }
      }
    }
  }
}

// Channel values of an RGB depth: its maximum, and its channel size.
struct ChannelKind {
  uint32_t depth;
  // Depths 10, 12 and 16 all take two bytes; the value less one indexes the store tables and
  // pixelBytes.
  uint32_t bytes() const { return depth > 8 ? 2 : 1; }
  float maxChannel() const { return static_cast<float>((1u << depth) - 1); }
};

const ChannelKind kChannelKinds[] = {{8}, {10}, {12}, {16}};

// n alpha channel values of the channel kind, at most its maximum.
void randomAlpha(std::mt19937& rng, const ChannelKind& channel, uint32_t n, uint8_t* out) {
  // Reuses the sample patterns with full range, which brings runs of fully transparent and fully
  // opaque pixels.
  const SampleKind kind = {channel.bytes(), channel.depth, true};
  randomSamples(rng, kind, n, out);
  if (channel.bytes() == 1) return;
  for (uint32_t j = 0; j < n; ++j) {
    uint16_t v;
    memcpy(&v, out + 2 * j, 2);
    // The two-byte patterns can exceed the depth, for example 40000 at 10 bits, which becomes 1023
    // here. The channel values handed to a store must already be within the depth.
    if (v > kind.maxChannel()) v = static_cast<uint16_t>(kind.maxChannel());
    memcpy(out + 2 * j, &v, 2);
  }
}

TEST(YUVToRGBKernels, StoreAndCopyMatchPortable) {
  if (otherLevels().empty()) GTEST_SKIP() << "only the portable level runs here";
  const YUVToRGBKernels& p = portable();
  std::mt19937 rng(3);
  for (const YUVToRGBKernels* level : otherLevels()) {
    SCOPED_TRACE(kernelLevelName(level->level));
    for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
      const RGBFormatLayout& layout = kRGBFormatLayouts[f];
      for (uint32_t writeAlpha = 0; writeAlpha < 2; ++writeAlpha) {
        for (uint32_t n : kWidths) {
          SCOPED_TRACE("format " + std::to_string(f) + (writeAlpha ? " with" : " without") +
                       " alpha, " + std::to_string(n) + " pixels");
          for (const ChannelKind& channel : kChannelKinds) {
            // Empty slots are skipped here, such as the gray formats, or RGB 565 with two-byte
            // channels.
            const StoreFn want = p.store[channel.bytes() - 1][f][writeAlpha];
            if (!want) continue;
            SCOPED_TRACE("depth " + std::to_string(channel.depth));
            std::vector<float> colour(3 * size_t{n} + 1);
            for (float& c : colour) c = randomColour(rng, channel.maxChannel());
            Row alpha(size_t{n} * channel.bytes(), 0);
            randomAlpha(rng, channel, n, alpha.data());
            const size_t bytes = size_t{n} * layout.pixelBytes[channel.bytes() - 1];
            // One random fill for the guards of both rows, so that they start equal and a stray
            // write of a common value such as 0 or 255 is likely to show.
            const uint8_t fill = static_cast<uint8_t>(rng());
            Row expected(bytes, fill), actual(bytes, fill);
            // Both rows start from the same random pixels. Where alpha is not written, the bytes a
            // kernel has to leave alone are then compared as well.
            for (size_t k = 0; k < bytes; ++k)
              expected.data()[k] = actual.data()[k] = static_cast<uint8_t>(rng());
            const float* c = colour.data();
            want(expected.data(), c, c + n, c + 2 * n, alpha.data(), n, channel.maxChannel());
            level->store[channel.bytes() - 1][f][writeAlpha](actual.data(), c, c + n, c + 2 * n,
                                                             alpha.data(), n, channel.maxChannel());
            ASSERT_TRUE(expected.all() == actual.all());
          }

          // Outside the loop over channel depths because a copy kernel moves 8-bit samples into
          // 8-bit channels and has no other depth.
          const CopyFn want = p.copy[f][writeAlpha];
          if (!want) continue;
          const SampleKind bytes = {1, 8, true};
          Row r(n, 0), g(n, 0), b(n, 0), alpha(n, 0);
          for (Row* row : {&r, &g, &b, &alpha}) randomSamples(rng, bytes, n, row->data());
          const size_t size = size_t{n} * layout.pixelBytes[0];
          Row expected(size, 0), actual(size, 0);
          for (size_t k = 0; k < size; ++k)
            expected.data()[k] = actual.data()[k] = static_cast<uint8_t>(rng());
          want(expected.data(), r.data(), g.data(), b.data(), alpha.data(), n);
          level->copy[f][writeAlpha](actual.data(), r.data(), g.data(), b.data(), alpha.data(), n);
          ASSERT_TRUE(expected.all() == actual.all());
        }
      }
    }
  }
}

// The RGB depths of each fused output kind.
const uint32_t kFusedDepths[kFusedOutputCount][2] = {{8, 8}, {16, 16}, {10, 12}};

// What a fused kernel's alpha source means for the portable store: the
// alpha row, or a row of the opaque value, or the channel left alone.
struct AlphaInput {
  // One channel value per pixel in the channel's own size, plus a spare byte so that the vector is
  // not empty at width 0.
  std::vector<uint8_t> values;
  // The channel's maximum, handed to the fused kernels as a number because they have no need of a
  // row for it.
  uint32_t opaque;
  bool written;
};

AlphaInput alphaInput(std::mt19937& rng, AlphaSource source, const ChannelKind& channel,
                      uint32_t n) {
  // A source of kKeep selects the store slot that does not write alpha, so the row made for it
  // here has no effect on the expected pixels.
  AlphaInput a = {std::vector<uint8_t>(size_t{n} * channel.bytes() + 1), 0,
                  source != AlphaSource::kKeep};
  a.opaque = static_cast<uint32_t>(channel.maxChannel());
  if (source == AlphaSource::kRow) {
    randomAlpha(rng, channel, n, a.values.data());
  } else {
    // The portable store takes its alpha from a row only, so an opaque channel is expressed as a
    // row filled with the maximum: at 10 bits each value is 1023.
    for (uint32_t j = 0; j < n; ++j) {
      if (channel.bytes() == 1) {
        a.values[j] = static_cast<uint8_t>(a.opaque);
      } else {
        const uint16_t v = static_cast<uint16_t>(a.opaque);
        memcpy(&a.values[2 * size_t{j}], &v, 2);
      }
    }
  }
  return a;
}

// Calls visit(level, kind, output, source, format) for every slot of the
// fused kernel tables of every level but the portable one, as long as no
// fatal failure has happened.
template <typename Visit>
void forEachFusedSlot(Visit visit) {
  for (const YUVToRGBKernels* level : otherLevels()) {
    SCOPED_TRACE(kernelLevelName(level->level));
    for (const SampleKind& kind : kSampleKinds) {
      for (uint32_t output = 0; output < kFusedOutputCount; ++output) {
        for (uint32_t source = 0; source < kAlphaSourceCount; ++source) {
          for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
            // Empty slots are passed on too, because the visitor alone knows which of the fused
            // tables it reads; it has to test the pointer.
            visit(*level, kind, output, source, f);
            // An ASSERT inside the visitor returns from the visitor alone. Without this check the
            // loops would go on and bury the first failure under many others.
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST(YUVToRGBKernels, FusedKernelsMatchThePortableKernelsInTurn) {
  if (otherLevels().empty()) GTEST_SKIP() << "only the portable level runs here";
  const YUVToRGBKernels& p = portable();
  std::mt19937 rng(4);
  // Counts real comparisons, so that a run in which all the slots were empty fails at the end
  // instead of passing with nothing tested.
  uint32_t compared = 0;
  forEachFusedSlot([&](const YUVToRGBKernels& level, const SampleKind& kind, uint32_t output,
                       uint32_t source, uint32_t f) {
    const uint32_t s = kind.sampleBytes - 1;
    const FusedFn fused = level.samples[s].fused[output][source][f];
    const BilinearFusedFn bilinear = level.samples[s].bilinearFused[output][source][f];
    // A level need not offer a fused kernel for each combination, so an empty slot is not a
    // failure.
    if (!fused && !bilinear) return;
    for (uint32_t depth : kFusedDepths[output]) {
      const ChannelKind channel = {depth};
      // Ties kFusedDepths to the library's own choice of output kind; were they to drift apart, a
      // kernel would be fed a depth it is not meant for.
      ASSERT_EQ(fusedOutput(depth), output);
      const StoreFn store = p.store[channel.bytes() - 1][f]
                                   [source != static_cast<uint32_t>(AlphaSource::kKeep)];
      for (uint32_t n : kWidths) {
        SCOPED_TRACE(kind.name() + " into format " + std::to_string(f) + " depth " +
                     std::to_string(depth) + ", alpha source " + std::to_string(source) +
                     ", " + std::to_string(n) + " pixels");
        Row luma(size_t{n} * kind.sampleBytes, 0);
        randomSamples(rng, kind, n, luma.data());
        const AlphaInput alpha =
            alphaInput(rng, static_cast<AlphaSource>(source), channel, n);
        const size_t bytes =
            size_t{n} * kRGBFormatLayouts[f].pixelBytes[channel.bytes() - 1];
        // Kept apart from the results, because each kernel call below needs a fresh copy of the
        // same starting pixels.
        Row initial(bytes, 0);
        for (size_t k = 0; k < bytes; ++k) initial.data()[k] = static_cast<uint8_t>(rng());
        std::vector<float> colour(3 * size_t{n} + 1);
        float* c = colour.data();

        if (fused) {
          std::vector<float> terms(3 * size_t{n} + 1);
          for (float& t : terms) t = randomTerm(rng);
          const float* t = terms.data();
          Row expected = initial, actual = initial;
          // The reference runs in two steps: matrix leaves clamped colour in the scratch array c,
          // then store packs it. The fused kernel gets the same luma and terms and has to reach
          // the same bytes in one pass.
          p.samples[s].matrix(luma.data(), t, t + n, t + 2 * n, n, kind.luma(), c, c + n,
                              c + 2 * n);
          store(expected.data(), c, c + n, c + 2 * n, alpha.values.data(), n,
                channel.maxChannel());
          fused(luma.data(), t, t + n, t + 2 * n, n, kind.luma(), channel.maxChannel(),
                actual.data(), alpha.values.data(), alpha.opaque);
          ASSERT_TRUE(expected.all() == actual.all()) << "fused";
          ++compared;
        }

        if (bilinear) {
          // Chroma has half the columns, rounded up: 33 pixels need 17 chroma samples.
          const uint32_t cw = (n + 1) / 2;
          const WeightedRows rows[4] = {{p, rng, kind, cw},
                                        {p, rng, kind, cw},
                                        {p, rng, kind, cw},
                                        {p, rng, kind, cw}};
          const BilinearRows u = {rows[0].row(), rows[1].row()};
          const BilinearRows v = {rows[2].row(), rows[3].row()};
          for (const Factors& factors : kFactors) {
            SCOPED_TRACE(factors.name);
            // One term past the columns when n is odd.
            std::vector<float> terms(6 * size_t{cw} + 1);
            // The terms are spaced 2 * cw apart and the colour n apart. For 33 pixels the terms
            // take 34 columns each, and matrix reads the first 33 of them.
            float* t = terms.data();
            p.bilinearTerms[1](u, v, cw, factors.f, t, t + 2 * cw, t + 4 * cw);
            p.samples[s].matrix(luma.data(), t, t + 2 * cw, t + 4 * cw, n, kind.luma(), c,
                                c + n, c + 2 * n);
            Row expected = initial;
            store(expected.data(), c, c + n, c + 2 * n, alpha.values.data(), n,
                  channel.maxChannel());
            // The expected pixels come from bounded terms. Real matrices must match them with
            // bounding off as well, while the invalid sets are tried with bounding on alone.
            for (uint32_t bound = factors.withinBounds ? 0 : 1; bound < 2; ++bound) {
              Row actual = initial;
              bilinear(luma.data(), u, v, factors.f, bound != 0, n, kind.luma(),
                       channel.maxChannel(), actual.data(), alpha.values.data(),
                       alpha.opaque);
              ASSERT_TRUE(expected.all() == actual.all())
                  << (bound ? "bounded" : "unbounded") << " bilinear";
              ++compared;
            }
          }
        }
      }
    }
  });
  EXPECT_GT(compared, 0u);
}

// The nearest-chroma fused kernels against the portable chroma terms,
// matrix and store, for one luma row and for two sharing the chroma row.
TEST(YUVToRGBKernels, NearestFusedKernelsMatchThePortableKernelsInTurn) {
  if (otherLevels().empty()) GTEST_SKIP() << "only the portable level runs here";
  const YUVToRGBKernels& p = portable();
  std::mt19937 rng(5);
  uint32_t compared = 0;
  forEachFusedSlot([&](const YUVToRGBKernels& level, const SampleKind& kind, uint32_t output,
                       uint32_t source, uint32_t f) {
    const uint32_t s = kind.sampleBytes - 1;
    const NearestFusedFn nearest = level.samples[s].nearestFused[output][source][f];
    if (!nearest) return;
    const uint32_t depth = kFusedDepths[output][compared % 2];
    const ChannelKind channel = {depth};
    const StoreFn store = p.store[channel.bytes() - 1][f]
                                 [source != static_cast<uint32_t>(AlphaSource::kKeep)];
    const Factors& factors = kFactors[compared % (sizeof(kFactors) / sizeof(kFactors[0]))];
    for (uint32_t n : kWidths) {
      SCOPED_TRACE(kind.name() + " into format " + std::to_string(f) + " depth " +
                   std::to_string(depth) + ", alpha source " + std::to_string(source) +
                   ", " + factors.name + ", " + std::to_string(n) + " pixels");
      // Rounded up so that the last pixel of an odd width still has a chroma sample.
      const uint32_t cw = (n + 1) / 2;
      Row u(size_t{cw} * kind.sampleBytes, 0), v(size_t{cw} * kind.sampleBytes, 0);
      randomSamples(rng, kind, cw, u.data());
      randomSamples(rng, kind, cw, v.data());
      std::vector<float> terms(6 * size_t{cw} + 1);
      float* t = terms.data();
      // Slot 1 repeats each chroma sample over two columns, which is the nearest upsampling the
      // fused kernel does internally. The terms are computed once, since both luma rows share
      // them.
      p.samples[s].chromaTerms[1](u.data(), v.data(), cw, kind.chroma(), factors.f, t,
                                  t + 2 * cw, t + 4 * cw);
      const size_t bytes = size_t{n} * kRGBFormatLayouts[f].pixelBytes[channel.bytes() - 1];
      // A count of 1 stands for a last luma row without a partner, a count of 2 for a full pair.
      for (uint32_t count = 1; count <= 2; ++count) {
        Row luma[2] = {Row(size_t{n} * kind.sampleBytes, 0),
                       Row(size_t{n} * kind.sampleBytes, 0)};
        AlphaInput alpha[2] = {
            alphaInput(rng, static_cast<AlphaSource>(source), channel, n),
            alphaInput(rng, static_cast<AlphaSource>(source), channel, n)};
        Row expected[2] = {Row(bytes, 0), Row(bytes, 0)};
        for (Row& r : expected) {
          for (size_t k = 0; k < bytes; ++k) r.data()[k] = static_cast<uint8_t>(rng());
        }
        // Has to be copied before the loop below stores into expected, so that both sides start
        // from the same random pixels.
        Row actual[2] = {expected[0], expected[1]};
        std::vector<float> colour(3 * size_t{n} + 1);
        float* c = colour.data();
        for (uint32_t r = 0; r < count; ++r) {
          randomSamples(rng, kind, n, luma[r].data());
          p.samples[s].matrix(luma[r].data(), t, t + 2 * cw, t + 4 * cw, n, kind.luma(),
                              c, c + n, c + 2 * n);
          store(expected[r].data(), c, c + n, c + 2 * n, alpha[r].values.data(), n,
                channel.maxChannel());
        }
        // The pointers of the second row are filled in even when count is 1, so a kernel that
        // ignores count writes into memory that is compared.
        const NearestRows rows = {count,
                                  {luma[0].data(), luma[1].data()},
                                  {actual[0].data(), actual[1].data()},
                                  {alpha[0].values.data(), alpha[1].values.data()}};
        // One opaque value serves both rows, because it depends on the channel depth alone.
        nearest(rows, u.data(), v.data(), n, kind.luma(), kind.chroma(), factors.f,
                channel.maxChannel(), alpha[0].opaque);
        // Goes over both rows whatever count is. With a count of 1 the second row must still hold
        // its initial pixels.
        for (uint32_t r = 0; r < 2; ++r) {
          ASSERT_TRUE(expected[r].all() == actual[r].all()) << "row " << r << " of "
                                                            << count;
        }
        ++compared;
      }
    }
  });
  EXPECT_GT(compared, 0u);
}

TEST(RGBToYUVKernels, EveryLevelMatchesPortable) {
  std::vector<const RGBToYUVKernels*> levels;
  // Starts at 1 to leave out the portable level, which is the reference.
  for (uint32_t l = 1; l < kKernelLevelCount; ++l) {
    if (const RGBToYUVKernels* k = rgbToYUVKernelsAt(static_cast<KernelLevel>(l))) {
      levels.push_back(k);
    }
  }
  if (levels.empty()) GTEST_SKIP() << "only the portable level runs here";
  const RGBToYUVKernels& p = *rgbToYUVKernelsAt(KernelLevel::kPortable);
  const oxelPixelFormat layouts[] = {OXEL_PIXEL_FORMAT_YUV444, OXEL_PIXEL_FORMAT_YUV422,
                                     OXEL_PIXEL_FORMAT_YUV420, OXEL_PIXEL_FORMAT_YUV400};
  // Coefficients, identity, YCgCo, the reversible YCgCo variants and
  // constant luminance; preparation refuses the pairs they do not allow.
  const uint16_t matrices[] = {1, 6, 0, 8, 16, 17, 10};
  const oxelAlphaMultiplyMode adjustments[] = {OXEL_ALPHA_MULTIPLY_MODE_NO_OP,
                                               OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY,
                                               OXEL_ALPHA_MULTIPLY_MODE_UNMULTIPLY};
  // Each combination takes the next size: chunk seams, odd last blocks.
  const struct { uint32_t width, height; } sizes[] = {{517, 3}, {260, 2}, {33, 5}, {1, 1}};
  std::mt19937 rng(5);
  uint32_t turn = 0;
  uint32_t compared = 0;
  for (const RGBToYUVKernels* level : levels) {
    SCOPED_TRACE(kernelLevelName(level->level));
    for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
      const RGBFormatLayout& layout = kRGBFormatLayouts[f];
      if (layout.isGray || layout.is565) continue;
      for (uint32_t rgbDepth : {8u, 10u, 12u, 16u}) {
        for (uint32_t depth : {8u, 10u, 12u, 16u}) {
          for (oxelPixelFormat yuvFormat : layouts) {
            for (uint16_t mc : matrices) {
              for (oxelRange range : {OXEL_RANGE_LIMITED, OXEL_RANGE_FULL}) {
                // Advances before preparation can refuse a combination, so the size depends on the
                // position in the loops and not on how many were accepted.
                const auto& size = sizes[turn++ % 4];
                test::ImagePtr want(oxelImageCreate(size.width, size.height, depth, yuvFormat));
                test::ImagePtr got(oxelImageCreate(size.width, size.height, depth, yuvFormat));
                ASSERT_NE(want.get(), nullptr);
                ASSERT_NE(got.get(), nullptr);
                for (oxelImage* image : {want.get(), got.get()}) {
                  image->yuvRange = range;
                  image->matrixCoefficients = mc;
                }
                const ChannelKind channel = {rgbDepth};
                std::vector<uint8_t> pixels(size_t{size.width} * size.height *
                                            layout.pixelBytes[channel.bytes() - 1]);
                // Values above the depth's maximum too: they are not clamped.
                const SampleKind kind = {channel.bytes(), rgbDepth, true};
                // Counts channel values, not pixels: the buffer's bytes divided by the size of one
                // channel. Rows are packed without padding, so the whole buffer is pixels.
                randomSamples(rng, kind, static_cast<uint32_t>(pixels.size() / channel.bytes()),
                              pixels.data());
                oxelRGBImage rgb;
                // The defaults come first and the format, depth and pixels after them, since the
                // call would overwrite fields set earlier.
                oxelRGBImageSetDefaults(&rgb, want.get());
                rgb.format = static_cast<oxelRGBFormat>(f);
                rgb.depth = rgbDepth;
                rgb.pixels = pixels.data();
                rgb.rowBytes = size.width * layout.pixelBytes[channel.bytes() - 1];
                oxelReformatState state;
                // The state prepared from one image is used for both, which holds because they
                // agree in size, depth, format, range and matrix. Planes are allocated after this
                // point so that refused pairs cost little.
                if (!oxelPrepareReformat(want.get(), &rgb, &state)) continue;
                ASSERT_EQ(oxelImageAllocatePlanes(want.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
                ASSERT_EQ(oxelImageAllocatePlanes(got.get(), OXEL_PLANES_YUV), OXEL_RESULT_OK);
                // Samples a conversion fails to write would differ or stay.
                for (oxelImage* image : {want.get(), got.get()}) {
                  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
                    // Monochrome images have no chroma planes, so those channels are skipped.
                    if (!oxelImagePlane(image, c)) continue;
                    memset(
                        oxelImagePlane(image, c), 0x5A,
                        size_t{oxelImagePlaneRowBytes(image, c)} * oxelImagePlaneHeight(image, c));
                  }
                }
                // Selected by channel size, by whether YUV samples take two bytes, and by format.
                // A table must fill this slot for each colour format other than RGB 565.
                const RGBToYUVRowsFn rows = level->rows[channel.bytes() - 1][depth > 8][f];
                ASSERT_NE(rows, nullptr);
                // Sizes step with a period of 4 and adjustments with a period of 3, so any twelve
                // turns in a row pair each size with each adjustment.
                const oxelAlphaMultiplyMode adjust = adjustments[turn % 3];
                SCOPED_TRACE("format " + std::to_string(f) + " depth " + std::to_string(rgbDepth) +
                             " -> " + oxelPixelFormatToString(yuvFormat) + " depth " +
                             std::to_string(depth) + " mc " + std::to_string(mc) +
                             (range == OXEL_RANGE_FULL ? " full" : " limited") + " adjust " +
                             std::to_string(adjust) + ", " + std::to_string(size.width) + "x" +
                             std::to_string(size.height));
                p.rows[channel.bytes() - 1][depth > 8][f](want.get(), &rgb, state, adjust);
                rows(got.get(), &rgb, state, adjust);
                for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
                  if (!oxelImagePlane(want.get(), c)) continue;
                  for (uint32_t y = 0; y < oxelImagePlaneHeight(want.get(), c); ++y) {
                    for (uint32_t x = 0; x < oxelImagePlaneWidth(want.get(), c); ++x) {
                      // Compares samples within the plane's width only, so the padding at the end
                      // of rows plays no part here.
                      ASSERT_EQ(test::sampleAt(got.get(), c, x, y),
                                test::sampleAt(want.get(), c, x, y))
                          << "plane " << c << " at " << x << ", " << y;
                    }
                  }
                }
                ++compared;
              }
            }
          }
        }
      }
    }
  }
  // A floor well above zero guards against preparation refusing nearly all of the combinations,
  // which would otherwise leave the test passing on a handful.
  EXPECT_GT(compared, 1000u);
}

// The vector loop of 8-bit four-channel pixels to 8-bit 4:2:0: every width
// residue of its eight columns (and of the pairs within them), odd and even
// heights, each four-channel layout, both ranges and the matrices it
// serves; random pixels with runs of 0 and 255.
TEST(RGBToYUVKernels, Bytes420MatchPortableAtEveryWidth) {
  const RGBToYUVKernels& p = *rgbToYUVKernelsAt(KernelLevel::kPortable);
  std::mt19937 rng(6);
  uint32_t compared = 0;
  for (uint32_t l = 1; l < kKernelLevelCount; ++l) {
    const RGBToYUVKernels* level = rgbToYUVKernelsAt(static_cast<KernelLevel>(l));
    if (!level) continue;
    SCOPED_TRACE(kernelLevelName(level->level));
    for (uint32_t f = 0; f < kRGBFormatCount; ++f) {
      const RGBFormatLayout& layout = kRGBFormatLayouts[f];
      if (layout.isGray || layout.is565 || layout.channels != 4) continue;
      for (uint16_t mc : {1, 5, 6, 9}) {
        for (oxelRange range : {OXEL_RANGE_LIMITED, OXEL_RANGE_FULL}) {
          // Takes each width from 1 to 17, then 25, 33 and 41. The first part covers each residue
          // of 8 with zero, one or two whole blocks; the rest repeat residue 1 after three, four
          // and five blocks.
          for (uint32_t width = 1; width <= 41; width += (width < 17 ? 1 : 8)) {
            // Cycles through heights 1 to 4 as the width grows, and the matrix shifts the cycle:
            // width 3 has one row with matrix 1 and four with matrix 6 at width 5.
            const uint32_t height = 1 + (width + mc) % 4;
            SCOPED_TRACE("format " + std::to_string(f) + " mc " + std::to_string(mc) +
                         (range == OXEL_RANGE_FULL ? " full " : " limited ") +
                         std::to_string(width) + "x" + std::to_string(height));
            test::ImagePtr want(oxelImageCreate(width, height, 8, OXEL_PIXEL_FORMAT_YUV420));
            test::ImagePtr got(oxelImageCreate(width, height, 8, OXEL_PIXEL_FORMAT_YUV420));
            ASSERT_NE(want.get(), nullptr);
            ASSERT_NE(got.get(), nullptr);
            std::vector<uint8_t> pixels(size_t{width} * height * 4);
            const SampleKind kind = {1, 8, true};
            randomSamples(rng, kind, static_cast<uint32_t>(pixels.size()), pixels.data());
            oxelRGBImage rgb;
            oxelRGBImageSetDefaults(&rgb, want.get());
            rgb.format = static_cast<oxelRGBFormat>(f);
            rgb.pixels = pixels.data();
            rgb.rowBytes = width * 4;
            // Range and matrix must be set before preparation, which derives the conversion from
            // them.
            for (oxelImage* image : {want.get(), got.get()}) {
              image->yuvRange = range;
              image->matrixCoefficients = mc;
              ASSERT_EQ(oxelImageAllocatePlanes(image, OXEL_PLANES_YUV), OXEL_RESULT_OK);
              for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
                memset(oxelImagePlane(image, c), 0x5A,
                       size_t{oxelImagePlaneRowBytes(image, c)} * oxelImagePlaneHeight(image, c));
              }
            }
            oxelReformatState state;
            // Unlike in the test above, a refusal is a failure here, as each of these combinations
            // has to be convertible.
            ASSERT_TRUE(oxelPrepareReformat(want.get(), &rgb, &state));
            // The two zeros select one-byte channels and one-byte samples.
            p.rows[0][0][f](want.get(), &rgb, state, OXEL_ALPHA_MULTIPLY_MODE_NO_OP);
            level->rows[0][0][f](got.get(), &rgb, state, OXEL_ALPHA_MULTIPLY_MODE_NO_OP);
            for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
              const size_t bytes =
                  size_t{oxelImagePlaneRowBytes(want.get(), c)} * oxelImagePlaneHeight(want.get(), c);
              // Compares whole planes, row padding included. The padding held 0x5A in both images,
              // so a vector store that runs past the end of a row at one level alone shows up
              // here.
              ASSERT_EQ(memcmp(oxelImagePlane(want.get(), c), oxelImagePlane(got.get(), c), bytes),
                        0)
                  << "plane " << c;
            }
            ++compared;
          }
        }
      }
    }
  }
  // Nothing compared means that no level beyond the portable one is available, so the test reports
  // a skip instead of a pass.
  if (compared == 0) GTEST_SKIP() << "only the portable level runs here";
}

}  // namespace
}  // namespace oxel
