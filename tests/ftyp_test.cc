/*
 * Checks how a file's 'ftyp' box is parsed, matched against brands and peeked at from raw bytes.
 * The parser tests feed it a bare payload from ftypPayload(), while the peek tests pass whole
 * boxes or files, header included, through peekExact(). Brand tests parse first and then query the
 * result, which points into the payload, so the payload has to stay alive meanwhile. The peek
 * tests use corpus files, their prefixes and hand-built boxes to pin down which inputs are
 * refused.
 */
#include "parse/ftyp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "support/box_builder.h"
#include "support/corpus.h"

namespace oxel {
namespace {

using test::BoxBuilder;
using test::concat;
using test::ftypBox;
using test::FullBox;

// Gives the box content without its header: four bytes of major brand, four of minor version, then
// four per compatible brand. Three brands make 8 + 3 * 4 = 20 bytes.
std::vector<uint8_t> ftypPayload(const std::string& major, const std::vector<std::string>& brands) {
  BoxBuilder box("ftyp");
  // Four different bytes in the minor version, so a swapped byte order would show.
  box.fourcc(major).u32(0x01020304);
  for (const std::string& brand : brands) box.fourcc(brand);
  return box.payload();
}

// Peek on a heap copy of exactly the input's size, so that a sanitizer sees
// any read past input->size.
bool peekExact(const std::vector<uint8_t>& bytes, size_t size) {
  // Size may be smaller than the vector, which is how the prefix tests cut a file, but must not be
  // larger.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  // The data pointer of an empty vector may be null, and memcpy must not be given null even for
  // zero bytes.
  if (size) memcpy(copy.get(), bytes.data(), size);
  const oxelROData input = {copy.get(), size};
  return oxelPeekCompatibleFileType(&input) != 0;
}

bool peekExact(const std::vector<uint8_t>& bytes) { return peekExact(bytes, bytes.size()); }

TEST(FileType, ParsesBrandsInPlace) {
  const std::vector<uint8_t> payload = ftypPayload("mif1", {"miaf", "avif", "MA1B"});
  oxelFileType ftyp;
  ASSERT_TRUE(oxelParseFileTypeBox(&ftyp, payload.data(), payload.size(), nullptr));
  EXPECT_EQ(memcmp(ftyp.majorBrand, "mif1", 4), 0);
  EXPECT_EQ(memcmp(ftyp.minorVersion, "\x01\x02\x03\x04", 4), 0);
  // The brand list is not copied: it starts 8 bytes into the caller's payload, after major brand
  // and minor version.
  EXPECT_EQ(ftyp.compatibleBrands, payload.data() + 8);
  // 20 payload bytes less the first 8 leave 12, or three brands.
  EXPECT_EQ(ftyp.compatibleBrandCount, 3u);
}

TEST(FileType, Compatibility) {
  // A file is compatible when avif or avis, in exactly this case, is the major brand or anywhere
  // in the list.
  const struct {
    const char* name;
    const char* major;
    std::vector<std::string> brands;
    bool compatible;
  } cases[] = {
      {"avif major, no compatible brands", "avif", {}, true},
      {"mif1 with avif", "mif1", {"mif1", "avif"}, true},
      {"mif1 alone", "mif1", {"mif1"}, false},
      {"avis major", "avis", {}, true},
      {"avis among compatible brands", "msf1", {"msf1", "iso8", "avis"}, true},
      {"avif last of many", "mif1", {"miaf", "MA1B", "mif1", "avio", "avif"}, true},
      {"case matters", "AVIF", {"AVIS", "Avif"}, false},
      {"near misses", "avi1", {"xvif", "avi ", "aviS"}, false},
      {"tmap alone", "tmap", {"mif1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload = ftypPayload(c.major, c.brands);
    oxelFileType ftyp;
    ASSERT_TRUE(oxelParseFileTypeBox(&ftyp, payload.data(), payload.size(), nullptr));
    // Only the list is counted; the major brand is not part of it, so a file with a major brand
    // alone has count 0.
    EXPECT_EQ(ftyp.compatibleBrandCount, c.brands.size());
    EXPECT_EQ(oxelFileTypeIsCompatible(&ftyp), c.compatible);
  }
}

TEST(FileType, HasBrandLooksAtMajorAndEveryCompatibleBrand) {
  const struct {
    const char* name;
    const char* major;
    std::vector<std::string> brands;
    bool hasTmap;
  } cases[] = {
      {"major", "tmap", {}, true},
      {"first compatible", "avif", {"tmap", "mif1"}, true},
      {"last compatible", "avif", {"mif1", "miaf", "tmap"}, true},
      {"absent", "avif", {"mif1", "miaf"}, false},
      {"case matters", "TMAP", {"Tmap"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload = ftypPayload(c.major, c.brands);
    oxelFileType ftyp;
    ASSERT_TRUE(oxelParseFileTypeBox(&ftyp, payload.data(), payload.size(), nullptr));
    EXPECT_EQ(oxelFileTypeHasBrand(&ftyp, "tmap"), c.hasTmap);
  }
}

// Sizes below 8 end inside the major brand or the minor version. From 8 on, the rest must be a
// multiple of 4, and the message gives the bytes of the brands section: 14 - 8 = 6.
TEST(FileType, RefusesMalformedPayloads) {
  const struct {
    size_t size;
    const char* message;
  } cases[] = {
      {0, "Box[ftyp]: Failed to read 4 bytes, truncated data?"},
      {3, "Box[ftyp]: Failed to read 4 bytes, truncated data?"},
      {4, "Box[ftyp]: Failed to read 4 bytes, truncated data?"},
      {7, "Box[ftyp]: Failed to read 4 bytes, truncated data?"},
      {9, "Box[ftyp] contains a compatible brands section that isn't divisible by 4 [1]"},
      {14, "Box[ftyp] contains a compatible brands section that isn't divisible by 4 [6]"},
      {19, "Box[ftyp] contains a compatible brands section that isn't divisible by 4 [11]"},
  };
  // 20 bytes in all, so 19 is the longest prefix that fails.
  const std::vector<uint8_t> full = ftypPayload("avif", {"avif", "mif1", "miaf"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_LE(c.size, full.size());
    const std::vector<uint8_t> payload(full.begin(), full.begin() + static_cast<ptrdiff_t>(c.size));
    oxelDiagnostics diag;
    // Starts as an empty string, so a parser that reports nothing fails the comparison instead of
    // comparing leftover bytes.
    diag.error[0] = '\0';
    oxelFileType ftyp;
    // A known pattern over the entire struct, padding included, lets the memcmp below notice a
    // write to any byte of it.
    memset(&ftyp, 0xEE, sizeof(ftyp));
    oxelFileType untouched;
    memcpy(&untouched, &ftyp, sizeof(ftyp));
    EXPECT_FALSE(oxelParseFileTypeBox(&ftyp, payload.data(), payload.size(), &diag));
    EXPECT_STREQ(diag.error, c.message);
    EXPECT_EQ(memcmp(&ftyp, &untouched, sizeof(ftyp)), 0) << "output written on failure";
  }
}

TEST(PeekCompatibleFileType, AcceptsEveryCorpusFile) {
  for (const char* suffix : {".avif", ".avifs"}) {
    const std::vector<std::string> files = test::corpusFiles(suffix);
    // An empty list would make the loop pass without testing anything.
    EXPECT_FALSE(files.empty()) << "no " << suffix << " files in " << test::corpusDir();
    for (const std::string& path : files) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(peekExact(test::readFile(path)));
    }
  }
}

// Every prefix shorter than the 'ftyp' box is refused, every longer one is
// accepted: the box must be complete, and nothing after it matters.
TEST(PeekCompatibleFileType, PrefixesAreRefusedExactlyWhileTheFtypBoxIsIncomplete) {
  const std::vector<std::string> stills = test::corpusFiles(".avif");
  const std::vector<std::string> sequences = test::corpusFiles(".avifs");
  ASSERT_FALSE(stills.empty());
  ASSERT_FALSE(sequences.empty());
  for (const std::string& path : {stills.front(), stills.back(), sequences.front()}) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> file = test::readFile(path);
    ASSERT_GE(file.size(), 8u);
    // The box size is the first four bytes, highest first: 00 00 00 20 means the box ends at byte
    // 32.
    const size_t ftypEnd = size_t{file[0]} << 24 | size_t{file[1]} << 16 | size_t{file[2]} << 8 | file[3];
    // 16 is the smallest usable box: 8 bytes of header, 4 of major brand and 4 of minor version.
    // The 64-bit form puts 1 in this field and would stop here.
    ASSERT_GE(ftypEnd, 16u) << "expected a 32-bit 'ftyp' size";
    // Leaves eight bytes after the box, so the loop also tries prefixes that reach beyond it.
    ASSERT_LE(ftypEnd + 8, file.size());
    for (size_t size = 0; size <= ftypEnd + 8; ++size) {
      SCOPED_TRACE(size);
      EXPECT_EQ(peekExact(file, size), size >= ftypEnd);
    }
  }
}

TEST(PeekCompatibleFileType, BuiltInputs) {
  const std::vector<uint8_t> ftyp24 = ftypBox("avif", 0, {"avif", "mif1"});
  // Some rows turn on one byte. "Declared size past the input" holds 8 + 8 + 4 = 20 bytes but
  // claims 21, and "declared size below the header" claims 7 where the header alone takes 8. A
  // size of 0, meaning up to the end of the file, is refused even though the brand would match.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool compatible;
  } cases[] = {
      {"payload of exactly 8 bytes", ftypBox("avif", 0, {}), true},
      {"followed by other boxes", concat({ftypBox("mif1", 0, {"mif1", "avif"}), FullBox("meta", 0, 0).bytes()}),
       true},
      {"sequence brand", ftypBox("avis", 0, {"msf1"}), true},
      {"64-bit size form", BoxBuilder("ftyp").largeSize().fourcc("mif1").u32(0).fourcc("avif").bytes(), true},
      {"no compatible brand", ftypBox("mif1", 0, {"mif1", "miaf"}), false},
      {"brand case", ftypBox("AVIF", 0, {"AVIS"}), false},
      {"another box first", concat({BoxBuilder("free").bytes(), ftypBox("avif", 0, {})}), false},
      {"size 0", BoxBuilder("ftyp").extendsToEnd().fourcc("avif").u32(0).bytes(), false},
      {"16 of 24 bytes", std::vector<uint8_t>(ftyp24.begin(), ftyp24.begin() + 16), false},
      {"declared size past the input", BoxBuilder("ftyp").declaredSize(21).fourcc("avif").u32(0).zeros(4).bytes(),
       false},
      {"declared size below the header", BoxBuilder("ftyp").declaredSize(7).fourcc("avif").u32(0).bytes(), false},
      {"payload too short for the brands", BoxBuilder("ftyp").fourcc("avif").u16(0).bytes(), false},
      {"brands section of 6 bytes", BoxBuilder("ftyp").fourcc("avif").u32(0).fourcc("avif").u16(0).bytes(), false},
      {"header cut", std::vector<uint8_t>(ftyp24.begin(), ftyp24.begin() + 7), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peekExact(c.bytes), c.compatible);
  }
}

// Both a missing record and a record with null data must give 0 without being read.
TEST(PeekCompatibleFileType, NullInputs) {
  EXPECT_EQ(oxelPeekCompatibleFileType(nullptr), 0);
  const oxelROData empty = {nullptr, 0};
  EXPECT_EQ(oxelPeekCompatibleFileType(&empty), 0);
}

}  // namespace
}  // namespace oxel
