/*
 * Checks how an image takes in Exif bytes: finding the TIFF header, finding the orientation value
 * behind it, and turning that value into rotation and mirror settings. ExifWriter builds the input
 * in either byte order, and exifWithEntries and itemPayload wrap it into complete blocks. Most
 * image tests start from transforms that no orientation yields, and many also preload a three-byte
 * payload, so a result shows whether a call replaced, cleared or kept each part. The two
 * allocation tests run the same calls while memory requests fail and check the state after a
 * failed run.
 */
#include "parse/exif.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/owners.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"

namespace oxel {
namespace {

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kOrientationTag = OXEL_EXIF_ORIENTATION_TAG;
constexpr size_t kExifPrefixSize = 6;  // "Exif" and two zero bytes
// Preloaded into output parameters to show whether a call wrote them. It lies past the end of the
// test inputs, so it can't pass for a real result.
constexpr size_t kUntouchedOffset = 12345;

// One directory entry, 12 bytes once written: tag 2, type 2, count 4, value field 4. The 16-bit
// value fills the first half of its field in both byte orders.
struct IfdEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint16_t value;  // first 16 bits of the value field; the other two are zero
};

// Filler that is no orientation entry. Placed first, it makes the search step over an entry before
// it can succeed.
constexpr IfdEntry kMakeEntry = {0x010F, 2, 4, 0x4142};

// Writes Exif bytes in one TIFF byte order.
class ExifWriter {
 public:
  explicit ExifWriter(bool littleEndian) : littleEndian_(littleEndian) {}

  // The other writing methods end up here. Returning the writer lets calls be chained, even on a
  // temporary, as long as take() copies the result out within the same expression.
  ExifWriter& bytes(std::initializer_list<uint8_t> values) {
    out_.insert(out_.end(), values);
    return *this;
  }
  ExifWriter& exifPrefix() { return bytes({'E', 'x', 'i', 'f', 0, 0}); }
  // For 0x0106 this writes 06 01 in little-endian order and 01 06 in big-endian order.
  ExifWriter& u16(uint16_t v) {
    const uint8_t lo = v & 0xFF, hi = v >> 8;
    return littleEndian_ ? bytes({lo, hi}) : bytes({hi, lo});
  }
  // The order of the two halves must follow the byte order too: 0x1000 becomes 00 10 00 00 in
  // little-endian and 00 00 10 00 in big-endian.
  ExifWriter& u32(uint32_t v) {
    return littleEndian_ ? u16(v & 0xFFFF).u16(v >> 16) : u16(v >> 16).u16(v & 0xFFFF);
  }
  // IFD0 right after the header unless told otherwise.
  ExifWriter& tiffHeader(uint32_t ifd0Offset = 8) {
    if (littleEndian_) {
      bytes({'I', 'I'});
    } else {
      bytes({'M', 'M'});
    }
    // Mark, 42 and offset take 2 + 2 + 4 = 8 bytes, hence the default of 8. The offset counts from
    // the byte order mark, so a prefix in front of it does not change it.
    return u16(42).u32(ifd0Offset);
  }
  // The zero half always comes after the value. Writing the value as one u32 would instead move it
  // to the last two bytes in big-endian data.
  ExifWriter& entry(const IfdEntry& e) {
    return u16(e.tag).u16(e.type).u32(e.count).u16(e.value).u16(0);
  }
  // n must not exceed the bytes written so far, because the unsigned subtraction would wrap.
  ExifWriter& dropLast(size_t n) {
    out_.resize(out_.size() - n);
    return *this;
  }
  std::vector<uint8_t> take() const { return out_; }

 private:
  bool littleEndian_;
  std::vector<uint8_t> out_;
};

// A complete IFD0 holding entries, after an optional "Exif\0\0" prefix.
std::vector<uint8_t> exifWithEntries(bool littleEndian, bool withPrefix,
                                     std::initializer_list<IfdEntry> entries) {
  ExifWriter w(littleEndian);
  if (withPrefix) w.exifPrefix();
  w.tiffHeader().u16(static_cast<uint16_t>(entries.size()));
  for (const IfdEntry& e : entries) w.entry(e);
  // The four zero bytes are the offset of the next directory; zero means that none follows.
  return w.u32(0).take();
}

// Position of the orientation value's low byte when it is entry `index` of
// an IFD0 written by exifWithEntries.
size_t orientationByteOffset(bool littleEndian, bool withPrefix, size_t index) {
  // Adds the prefix, 8 header bytes, 2 count bytes, 12 per earlier entry and 8 for tag, type and
  // count. Big-endian data has the low byte second, hence the last 1. Entry 1 after a prefix in
  // big-endian order: 6 + 8 + 2 + 12 + 8 + 1 = 37.
  return (withPrefix ? kExifPrefixSize : 0) + 8 + 2 + 12 * index + 8 + (littleEndian ? 0 : 1);
}

const char* orderName(bool littleEndian) { return littleEndian ? "II" : "MM"; }

// Copies the payload so that tests can compare it by value; an empty payload gives an empty
// vector.
std::vector<uint8_t> exifBytes(const oxelImage* image) {
  return std::vector<uint8_t>(image->exif.data, image->exif.data + image->exif.size);
}

// An image whose transforms hold values that no orientation produces, so
// that both an untouched and a rewritten state can be told apart.
oxelImage* imageWithStaleTransforms() {
  // Angle 2 together with axis 1 matches no row of the orientation table. The PASP flag has
  // nothing to do with orientation and must survive every call. The result is null if creation
  // fails, so callers check it before use.
  oxelImage* image = oxelImageCreate(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444);
  if (image) {
    image->transformFlags = OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR;
    image->irot.angle = 2;
    image->imir.axis = 1;
  }
  return image;
}

void expectStaleTransforms(const oxelImage* image) {
  EXPECT_EQ(image->transformFlags,
            uint32_t{OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR});
  EXPECT_EQ(image->irot.angle, 2);
  EXPECT_EQ(image->imir.axis, 1);
}

// The size is passed in because the literals contain zero bytes, at which a string length would
// stop.
std::vector<uint8_t> bytesOf(const char* text, size_t size) {
  return std::vector<uint8_t>(text, text + size);
}

// A header counts only if at least one byte follows it: in 9 bytes, one at 4 is accepted and one
// at 5 is not. The mark and the byte order of 42 must agree. A failed search sets the offset to 0
// instead of leaving the preloaded value.
TEST(ExifTiffHeaderOffset, FindsTheFirstHeaderWithAByteAfterIt) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    oxelResult expected;
    size_t expectedOffset;
  } cases[] = {
      {"after an Exif prefix", bytesOf("Exif\0\0MM\0*\0\0\0\x08", 14), OXEL_RESULT_OK, 6},
      {"little-endian at 0 with one byte after", bytesOf("II*\0x", 5), OXEL_RESULT_OK, 0},
      {"first of two", bytesOf("abII*\0MM\0*\0", 11), OXEL_RESULT_OK, 2},
      {"header only", bytesOf("II*\0", 4), OXEL_RESULT_INVALID_EXIF_PAYLOAD, 0},
      {"header in the last four bytes", bytesOf("abcdeMM\0*", 9), OXEL_RESULT_INVALID_EXIF_PAYLOAD,
       0},
      {"header just before the last byte", bytesOf("abcdMM\0*x", 9), OXEL_RESULT_OK, 4},
      {"mixed byte order marks", bytesOf("MM*\0II\0*xx", 10), OXEL_RESULT_INVALID_EXIF_PAYLOAD, 0},
      {"no header", bytesOf("Exif\0\0abcdefgh", 14), OXEL_RESULT_INVALID_EXIF_PAYLOAD, 0},
      {"empty", {}, OXEL_RESULT_INVALID_EXIF_PAYLOAD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t offset = kUntouchedOffset;
    EXPECT_EQ(oxelGetExifTiffHeaderOffset(c.bytes.data(), c.bytes.size(), &offset), c.expected);
    EXPECT_EQ(offset, c.expectedOffset);
  }
}

// Runs all eight orientations in both byte orders, with and without the prefix. Values 5 and 7 set
// both transforms and differ only in the angle, 1 against 3.
TEST(ExifOrientation, EveryValueInBothByteOrders) {
  const struct {
    uint8_t orientation;
    oxelTransformFlags flags;
    uint8_t angle;
    uint8_t axis;
  } cases[] = {
      {1, 0, 0, 0},
      {2, OXEL_TRANSFORM_IMIR, 0, 1},
      {3, OXEL_TRANSFORM_IROT, 2, 0},
      {4, OXEL_TRANSFORM_IMIR, 0, 0},
      {5, OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR, 1, 0},
      {6, OXEL_TRANSFORM_IROT, 3, 0},
      {7, OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR, 3, 0},
      {8, OXEL_TRANSFORM_IROT, 1, 0},
  };
  for (bool littleEndian : {true, false}) {
    for (bool withPrefix : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(orderName(littleEndian)) + (withPrefix ? " after a prefix" : "") +
                     ", orientation " + std::to_string(c.orientation));
        const std::vector<uint8_t> exif = exifWithEntries(
            littleEndian, withPrefix, {kMakeEntry, {kOrientationTag, kShort, 1, c.orientation}});

        size_t offset = kUntouchedOffset;
        ASSERT_EQ(oxelGetExifOrientationOffset(exif.data(), exif.size(), &offset), OXEL_RESULT_OK);
        // The offset counts from the start of the data passed in, prefix included, not from the
        // TIFF header.
        EXPECT_EQ(offset, orientationByteOffset(littleEndian, withPrefix, 1));

        ImageOwner image(imageWithStaleTransforms());
        ASSERT_NE(image.get(), nullptr);
        ASSERT_EQ(oxelImageSetMetadataExif(image.get(), exif.data(), exif.size()), OXEL_RESULT_OK);
        EXPECT_EQ(exifBytes(image.get()), exif);
        // Rotation and mirror flags are replaced, not added to: orientation 1 must drop both stale
        // flags and reset angle and axis to 0, while PASP stays.
        EXPECT_EQ(image.get()->transformFlags, OXEL_TRANSFORM_PASP | c.flags);
        EXPECT_EQ(image.get()->irot.angle, c.angle);
        EXPECT_EQ(image.get()->imir.axis, c.axis);
      }
    }
  }
}

// Such entries count as no orientation: transforms are cleared.
TEST(ExifOrientation, IgnoresEntriesThatAreNoValidOrientation) {
  // Each entry breaks one condition of a valid orientation. The value 0x0106 has 6 as its low
  // byte, so a reader that looks at that byte alone would wrongly accept it.
  const struct {
    const char* name;
    IfdEntry entry;
  } cases[] = {
      {"type LONG", {kOrientationTag, kLong, 1, 6}},
      {"count 2", {kOrientationTag, kShort, 2, 6}},
      {"value 0", {kOrientationTag, kShort, 1, 0}},
      {"value 9", {kOrientationTag, kShort, 1, 9}},
      {"value 0x0106", {kOrientationTag, kShort, 1, 0x0106}},
      {"neighbouring tag", {kOrientationTag + 1, kShort, 1, 6}},
  };
  for (bool littleEndian : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(orderName(littleEndian)) + ", " + c.name);
      const std::vector<uint8_t> exif = exifWithEntries(littleEndian, true, {c.entry});
      size_t offset = kUntouchedOffset;
      ASSERT_EQ(oxelGetExifOrientationOffset(exif.data(), exif.size(), &offset), OXEL_RESULT_OK);
      // A well-formed directory without a usable orientation is no error. The offset then equals
      // the data size, so a caller must compare the two before using it as an index.
      EXPECT_EQ(offset, exif.size());

      ImageOwner image(imageWithStaleTransforms());
      ASSERT_NE(image.get(), nullptr);
      ASSERT_EQ(oxelImageSetMetadataExif(image.get(), exif.data(), exif.size()), OXEL_RESULT_OK);
      EXPECT_EQ(exifBytes(image.get()), exif);
      EXPECT_EQ(image.get()->transformFlags, uint32_t{OXEL_TRANSFORM_PASP});
      EXPECT_EQ(image.get()->irot.angle, 0);
      EXPECT_EQ(image.get()->imir.axis, 0);
    }
  }
}

// The first acceptable entry wins, and entries past it are never read, even
// when the count promises more than the data holds.
TEST(ExifOrientation, StopsAtTheFirstValidEntry) {
  for (bool littleEndian : {true, false}) {
    SCOPED_TRACE(orderName(littleEndian));
    // The count says 5 but three entries exist. The LONG entry is skipped, the value 3 at index 1
    // ends the search, and neither the 8 after it nor the missing entries matter.
    const std::vector<uint8_t> exif = ExifWriter(littleEndian)
                                          .tiffHeader()
                                          .u16(5)
                                          .entry({kOrientationTag, kLong, 1, 6})
                                          .entry({kOrientationTag, kShort, 1, 3})
                                          .entry({kOrientationTag, kShort, 1, 8})
                                          .take();
    size_t offset = kUntouchedOffset;
    ASSERT_EQ(oxelGetExifOrientationOffset(exif.data(), exif.size(), &offset), OXEL_RESULT_OK);
    EXPECT_EQ(offset, orientationByteOffset(littleEndian, false, 1));
    EXPECT_EQ(exif[offset], 3);
  }
}

// The copy is kept and the transforms stay as they were.
TEST(ExifOrientation, RefusesMalformedTiffData) {
  for (bool littleEndian : {true, false}) {
    // Gives each case a fresh writer, so no bytes carry over from one case to the next.
    const auto w = [littleEndian]() { return ExifWriter(littleEndian); };
    // Covers cuts at each stage of the walk. Offset 0xFFFFFFFF would land at 5 if added to the 6
    // prefix bytes in 32 bits, so the bounds check must not wrap. An entry must be present in all
    // its 12 bytes: losing just the two unused ones after the value is already an error.
    const struct {
      const char* name;
      std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"no TIFF header", w().exifPrefix().bytes({1, 2, 3, 4, 5, 6, 7, 8}).take()},
        {"IFD0 offset cut short", w().exifPrefix().tiffHeader().dropLast(1).take()},
        {"IFD0 past the end", w().exifPrefix().tiffHeader(0x1000).u16(0).u32(0).take()},
        {"IFD0 at 0xFFFFFFFF", w().exifPrefix().tiffHeader(0xFFFFFFFF).u16(0).u32(0).take()},
        {"IFD0 at the last byte", w().tiffHeader(8).bytes({0}).take()},
        {"no IFD0 after the header", w().tiffHeader(8).take()},
        {"entry count without entries", w().tiffHeader().u16(1).take()},
        {"second entry missing", w().tiffHeader().u16(2).entry(kMakeEntry).take()},
        {"orientation entry without its last two bytes",
         w().tiffHeader().u16(1).entry({kOrientationTag, kShort, 1, 6}).dropLast(2).take()},
        {"orientation entry without its value",
         w().tiffHeader().u16(1).entry({kOrientationTag, kShort, 1, 6}).dropLast(4).take()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(orderName(littleEndian)) + ", " + c.name);
      size_t offset = kUntouchedOffset;
      EXPECT_EQ(oxelGetExifOrientationOffset(c.bytes.data(), c.bytes.size(), &offset),
                OXEL_RESULT_INVALID_EXIF_PAYLOAD);
      // Unlike the header search, this lookup leaves the output alone when it fails.
      EXPECT_EQ(offset, kUntouchedOffset);

      ImageOwner image(imageWithStaleTransforms());
      ASSERT_NE(image.get(), nullptr);
      const uint8_t previous[] = {9, 9, 9};
      // Preloads a different payload, so that the comparison below proves it was replaced, even by
      // empty data.
      ASSERT_EQ(oxelRWDataSet(&image.get()->exif, previous, sizeof(previous)), OXEL_RESULT_OK);
      // Setting the metadata succeeds although the lookup above refuses the same bytes: unreadable
      // Exif is stored, it just has no say over the transforms.
      ASSERT_EQ(oxelImageSetMetadataExif(image.get(), c.bytes.data(), c.bytes.size()),
                OXEL_RESULT_OK);
      EXPECT_EQ(exifBytes(image.get()), c.bytes);
      expectStaleTransforms(image.get());
    }
  }
}

// A caller may hand back the image's own payload, or a part of it, e.g. to
// re-derive the transforms.
TEST(ExifSetMetadata, AcceptsBytesOfTheImagesOwnPayload) {
  const std::vector<uint8_t> exif = exifWithEntries(false, true, {{kOrientationTag, kShort, 1, 6}});
  ImageOwner image(imageWithStaleTransforms());
  ASSERT_NE(image.get(), nullptr);
  // Stores the payload without deriving anything from it, so the transforms are still stale when
  // the next call reads it.
  ASSERT_EQ(oxelRWDataSet(&image.get()->exif, exif.data(), exif.size()), OXEL_RESULT_OK);

  oxelImage* im = image.get();
  // The source lies in the very buffer being replaced. Releasing or overwriting that buffer before
  // the bytes are copied would corrupt the result.
  ASSERT_EQ(oxelImageSetMetadataExif(im, im->exif.data, im->exif.size), OXEL_RESULT_OK);
  EXPECT_EQ(exifBytes(im), exif);
  EXPECT_EQ(im->transformFlags, uint32_t{OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT});
  EXPECT_EQ(im->irot.angle, 3);

  // Now the source starts 6 bytes into the buffer, so the kept payload shrinks by the prefix and
  // its header moves to 0. The orientation must still be found there.
  ASSERT_EQ(oxelImageSetMetadataExif(im, im->exif.data + kExifPrefixSize,
                                     im->exif.size - kExifPrefixSize),
            OXEL_RESULT_OK);
  EXPECT_EQ(exifBytes(im), std::vector<uint8_t>(exif.begin() + kExifPrefixSize, exif.end()));
  EXPECT_EQ(im->irot.angle, 3);
}

TEST(ExifSetMetadata, AllocationFailureLeavesTheImageUntouched) {
  const std::vector<uint8_t> exif = exifWithEntries(true, true, {{kOrientationTag, kShort, 1, 8}});
  ImageOwner image(imageWithStaleTransforms());
  ASSERT_NE(image.get(), nullptr);
  const uint8_t previous[] = {9, 9, 9};
  ASSERT_EQ(oxelRWDataSet(&image.get()->exif, previous, sizeof(previous)), OXEL_RESULT_OK);
  // A failed run must change neither payload nor transforms, so the image can be reused without a
  // reset. The checks after this call need a run that succeeded.
  test::expectCleanAllocationFailures([&]() {
    const oxelResult result = oxelImageSetMetadataExif(image.get(), exif.data(), exif.size());
    if (result != OXEL_RESULT_OK) {
      EXPECT_EQ(exifBytes(image.get()), std::vector<uint8_t>(previous, previous + 3));
      expectStaleTransforms(image.get());
    }
    return result;
  });
  EXPECT_EQ(exifBytes(image.get()), exif);
  EXPECT_EQ(image.get()->transformFlags, uint32_t{OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT});
  EXPECT_EQ(image.get()->irot.angle, 1);
}

// Builds an item payload: a 4-byte offset, then the Exif data. The offset is big-endian whatever
// the byte order of the data, so 6 becomes 00 00 00 06, and it counts from the byte after the
// field.
std::vector<uint8_t> itemPayload(uint32_t declaredOffset, const std::vector<uint8_t>& exif) {
  std::vector<uint8_t> payload(4 + exif.size());
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<uint8_t>(declaredOffset >> (24 - 8 * i));
  std::copy(exif.begin(), exif.end(), payload.begin() + 4);
  return payload;
}

// On decoding the Exif bytes are kept as they are; the transforms come from
// the item's properties, not from the orientation tag.
TEST(ExifItemPayload, KeepsTheDataAfterAMatchingHeaderOffset) {
  const std::vector<uint8_t> withPrefix =
      exifWithEntries(false, true, {{kOrientationTag, kShort, 1, 6}});
  const std::vector<uint8_t> bare = exifWithEntries(true, false, {{kOrientationTag, kShort, 1, 6}});
  // The declared offset must equal the one found by searching. Sizes in the messages leave out the
  // 4-byte field: the 14-byte payload without a header is reported as 10 bytes.
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"header after the Exif prefix", itemPayload(6, withPrefix), OXEL_RESULT_OK, ""},
      {"header first", itemPayload(0, bare), OXEL_RESULT_OK, ""},
      {"declared 0, found at 6", itemPayload(0, withPrefix), OXEL_RESULT_INVALID_EXIF_PAYLOAD,
       "Exif payload declares its TIFF header at offset 0, it is at 6"},
      {"declared 6, found at 0", itemPayload(6, bare), OXEL_RESULT_INVALID_EXIF_PAYLOAD,
       "Exif payload declares its TIFF header at offset 6, it is at 0"},
      {"no TIFF header", itemPayload(0, bytesOf("Exif\0\0abcd", 10)),
       OXEL_RESULT_INVALID_EXIF_PAYLOAD, "Exif payload of 10 bytes has no TIFF header"},
      {"offset field only", itemPayload(0, {}), OXEL_RESULT_INVALID_EXIF_PAYLOAD,
       "Exif payload of 0 bytes has no TIFF header"},
      {"offset field cut short",
       {0, 0, 0},
       OXEL_RESULT_INVALID_EXIF_PAYLOAD,
       "Exif header: Failed to read 4 bytes, truncated data?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageOwner image(imageWithStaleTransforms());
    ASSERT_NE(image.get(), nullptr);
    const uint8_t previous[] = {9, 9, 9};
    ASSERT_EQ(oxelRWDataSet(&image.get()->exif, previous, sizeof(previous)), OXEL_RESULT_OK);
    oxelDiagnostics diag;
    // Cleared before each call because the successful cases expect an empty message.
    oxelDiagnosticsClearError(&diag);
    EXPECT_EQ(oxelParseExifItemPayload(image.get(), c.payload.data(), c.payload.size(), &diag),
              c.expected);
    EXPECT_STREQ(diag.error, c.message);
    if (c.expected == OXEL_RESULT_OK) {
      // Only the offset field is stripped; an Exif prefix stays part of the stored payload.
      EXPECT_EQ(exifBytes(image.get()),
                std::vector<uint8_t>(c.payload.begin() + 4, c.payload.end()));
    } else {
      EXPECT_EQ(exifBytes(image.get()), std::vector<uint8_t>(previous, previous + 3));
    }
    // Holds for successful cases too, although their data carries orientation 6.
    expectStaleTransforms(image.get());
  }
}

TEST(ExifItemPayload, AllocationFailureIsPassedOn) {
  const std::vector<uint8_t> payload =
      itemPayload(6, exifWithEntries(true, true, {{kOrientationTag, kShort, 1, 6}}));
  ImageOwner image(oxelImageCreate(1, 1, 8, OXEL_PIXEL_FORMAT_YUV444));
  ASSERT_NE(image.get(), nullptr);
  test::expectCleanAllocationFailures([&]() {
    const oxelResult result =
        oxelParseExifItemPayload(image.get(), payload.data(), payload.size(), nullptr);
    if (result != OXEL_RESULT_OK) {
      // The image starts without a payload, so a failed run must leave none behind.
      EXPECT_EQ(image.get()->exif.data, nullptr);
    }
    // Frees what a successful run stored, so that the null check above holds for any later run
    // that fails.
    oxelRWDataFree(&image.get()->exif);
    return result;
  });
}

}  // namespace
}  // namespace oxel
