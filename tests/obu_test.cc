// OBU headers read through the read stream: what the layer checks of
// layered items stand on.
#include "parse/obu.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

namespace oxel {
namespace {

// Each row is one header and what it must give. 0x36 means type 6 with an extension and a size
// field; 0x10 then gives spatial ID 2 and 0x01 a payload of one byte, which starts at offset 3.
// The 32-bit row puts 0x10 at bit 28, which makes 2^32, one more than fits.
TEST(ObuHeader, ReadsSizesAndRefusesWhatDoesNotFit) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    uint8_t type, spatialID;
    size_t payloadSize, payloadOffset;
  } cases[] = {
      {"temporal delimiter", {0x12, 0x00}, true, 2, 0, 0, 2},
      {"frame with extension", {0x36, 0x10, 0x01, 0xAA}, true, 6, 2, 1, 3},
      {"two-byte leb128", {0x12, 0x81, 0x00, 0xAA}, true, 2, 0, 1, 3},
      {"no size field takes the rest", {0x30, 1, 2, 3}, true, 6, 0, 3, 1},
      {"payload one byte past the end", {0x12, 0x02, 0x00}, false, 0, 0, 0, 0},
      {"forbidden bit", {0x92, 0x00}, false, 0, 0, 0, 0},
      {"extension missing", {0x16}, false, 0, 0, 0, 0},
      {"leb128 without an end", {0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0, 0, 0, 0},
      {"leb128 beyond 32 bits", {0x12, 0x80, 0x80, 0x80, 0x80, 0x10}, false, 0, 0, 0, 0},
      {"leb128 cut short", {0x12, 0x80}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const oxelROData span = {c.bytes.data(), c.bytes.size()};
    oxelROStream stream;
    oxelROStreamStart(&stream, &span, nullptr, nullptr);
    // Filled with values that no accepted row expects, so a field the reader forgets to set shows
    // up, as does a type written for a refused header.
    oxelObuHeader header = {0xEE, 0xEE, 0xEEEE, 0xEE};
    ASSERT_EQ(oxelObuReadHeader(&stream, &header), c.ok);
    if (!c.ok) {
      EXPECT_EQ(oxelROStreamOffset(&stream), 0u) << "the stream stays where it was";
      EXPECT_EQ(header.type, 0xEE) << "the header stays untouched";
      continue;
    }
    EXPECT_EQ(header.type, c.type);
    EXPECT_EQ(header.spatialID, c.spatialID);
    EXPECT_EQ(header.payloadSize, c.payloadSize);
    // After success the stream stands on the first payload byte, past the header, extension and
    // size.
    EXPECT_EQ(oxelROStreamOffset(&stream), c.payloadOffset);
  }
}

}  // namespace
}  // namespace oxel
