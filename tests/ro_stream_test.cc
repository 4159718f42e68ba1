/*
 * The tests drive a bounds-checked read cursor over a byte span, from plain integers through bit
 * fields and strings to box headers. They check return value, output, offset and diagnostic text
 * together, because callers depend on all four. Most build a Reader, which ties bytes, span,
 * diagnostics and stream together, and then issue calls in order on that one stream, so later
 * expectations depend on the offset and bit position left by earlier calls. Table-driven tests
 * make a fresh Reader per case to keep position and error text from leaking between cases. A
 * failed read normally leaves its output and the offset as they were; the tests for truncated bit
 * reads and version mismatches pin the exceptions.
 */
#include "stream/ro_stream.h"

#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "support/box_builder.h"

namespace oxel {
namespace {

using test::BoxBuilder;
using test::concat;

// A stream over bytes that the fixture keeps alive, with its own diagnostics.
struct Reader {
  // The span is taken from the member, not from the moved-from parameter, and the stream is
  // started last, when span and diag are filled in. Use a Reader in place: the stream in a copy
  // would still report into the diag of the original.
  explicit Reader(std::vector<uint8_t> data, const char* context = "Box[test]") : bytes(std::move(data)) {
    span = {bytes.data(), bytes.size()};
    // Emptied by hand so that comparing with "" after a successful read is meaningful.
    diag.error[0] = '\0';
    oxelROStreamStart(&s, &span, &diag, context);
  }
  std::vector<uint8_t> bytes;
  oxelROData span;
  oxelDiagnostics diag;
  oxelROStream s;
};

TEST(ROStream, ReadsBigAndLittleEndianIntegers) {
  // Each byte holds its own offset plus one, so a wrong value shows which bytes were taken. The
  // six reads use 2 + 4 + 8 + 2 + 2 + 4 = 22 bytes, the whole span.
  Reader r({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
            0x11, 0x12, 0x13, 0x14, 0x15, 0x16});
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  ASSERT_TRUE(oxelROStreamReadU16(&r.s, &u16));
  EXPECT_EQ(u16, 0x0102);
  ASSERT_TRUE(oxelROStreamReadU32(&r.s, &u32));
  EXPECT_EQ(u32, 0x03040506u);
  ASSERT_TRUE(oxelROStreamReadU64(&r.s, &u64));
  EXPECT_EQ(u64, 0x0708090A0B0C0D0Eull);
  // The last argument selects little-endian: bytes 0F 10 give 0x100F here, while false on the next
  // pair, 11 12, gives 0x1112.
  ASSERT_TRUE(oxelROStreamReadU16Ordered(&r.s, &u16, true));
  EXPECT_EQ(u16, 0x100F);
  ASSERT_TRUE(oxelROStreamReadU16Ordered(&r.s, &u16, false));
  EXPECT_EQ(u16, 0x1112);
  ASSERT_TRUE(oxelROStreamReadU32Ordered(&r.s, &u32, true));
  EXPECT_EQ(u32, 0x16151413u);
  EXPECT_EQ(oxelROStreamOffset(&r.s), r.bytes.size());
  // At the end, a request for one byte is refused and a request for none is granted. Asking is not
  // a failed read, so the error text checked below stays empty.
  EXPECT_FALSE(oxelROStreamHasBytesLeft(&r.s, 1));
  EXPECT_TRUE(oxelROStreamHasBytesLeft(&r.s, 0));
  EXPECT_STREQ(r.diag.error, "");
}

// Each read is tried with one byte fewer than it needs, one byte into the
// span so that a check against the span size instead of what remains shows.
// The reads pass their output through *out (which starts as a sentinel), so
// an output written on failure shows.
TEST(ROStream, ShortReadsFailWithoutMoving) {
  const struct {
    const char* name;
    size_t needed;
    // One signature for reads whose outputs differ in width and number, so a single loop can check
    // them all. Skip has no output and ignores the second argument.
    std::function<bool(oxelROStream*, uint64_t*)> read;
    const char* message;
  } cases[] = {
      {"Read", 5,
       [](oxelROStream* s, uint64_t* out) {
         // Only the first element carries the sentinel in and out; the other four start at zero
         // and are not compared.
         uint8_t bytes[5] = {static_cast<uint8_t>(*out)};
         const bool ok = oxelROStreamRead(s, bytes, 5);
         *out = bytes[0];
         return ok;
       },
       "Box[test]: Failed to read 5 bytes, truncated data?"},
      {"Skip", 3, [](oxelROStream* s, uint64_t*) { return oxelROStreamSkip(s, 3); },
       "Box[test]: Failed to skip 3 bytes, truncated data?"},
      {"U16", 2,
       [](oxelROStream* s, uint64_t* out) {
         uint16_t v = static_cast<uint16_t>(*out);
         const bool ok = oxelROStreamReadU16(s, &v);
         *out = v;
         return ok;
       },
       "Box[test]: Failed to read 2 bytes, truncated data?"},
      {"U32", 4,
       [](oxelROStream* s, uint64_t* out) {
         uint32_t v = static_cast<uint32_t>(*out);
         const bool ok = oxelROStreamReadU32(s, &v);
         *out = v;
         return ok;
       },
       "Box[test]: Failed to read 4 bytes, truncated data?"},
      {"U64", 8, [](oxelROStream* s, uint64_t* out) { return oxelROStreamReadU64(s, out); },
       "Box[test]: Failed to read 8 bytes, truncated data?"},
      {"U16 little-endian", 2,
       [](oxelROStream* s, uint64_t* out) {
         uint16_t v = static_cast<uint16_t>(*out);
         const bool ok = oxelROStreamReadU16Ordered(s, &v, true);
         *out = v;
         return ok;
       },
       "Box[test]: Failed to read 2 bytes, truncated data?"},
      {"U32 little-endian", 4,
       [](oxelROStream* s, uint64_t* out) {
         uint32_t v = static_cast<uint32_t>(*out);
         const bool ok = oxelROStreamReadU32Ordered(s, &v, true);
         *out = v;
         return ok;
       },
       "Box[test]: Failed to read 4 bytes, truncated data?"},
      {"UX8 factor 8", 8, [](oxelROStream* s, uint64_t* out) { return oxelROStreamReadUX8(s, out, 8); },
       "Box[test]: Failed to read 8 bytes, truncated data?"},
      {"UX8 factor 2", 2, [](oxelROStream* s, uint64_t* out) { return oxelROStreamReadUX8(s, out, 2); },
       "Box[test]: Failed to read 2 bytes, truncated data?"},
      {"version and flags", 4,
       [](oxelROStream* s, uint64_t* out) {
         uint8_t version = static_cast<uint8_t>(*out);
         uint32_t flags = static_cast<uint32_t>(*out);
         const bool ok = oxelROStreamReadVersionAndFlags(s, &version, &flags);
         // Two outputs have to be reported through one value. If either has changed, *out becomes
         // 0, which differs from the sentinel and fails the check in the loop.
         if (version != *out || flags != *out) *out = 0;
         return ok;
       },
       "Box[test]: Failed to read 4 bytes, truncated data?"},
  };
  // Fits in a uint8_t, so seeding the narrowest output loses nothing, and differs from the 0xAB
  // fill, so a stray write cannot go unnoticed.
  constexpr uint64_t kSentinel = 0x5A;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(std::vector<uint8_t>(c.needed, 0xAB));
    // For U32 this leaves 3 of 4 bytes: comparing the needed 4 with the span size would pass,
    // comparing it with what remains does not.
    ASSERT_TRUE(oxelROStreamSkip(&r.s, 1));
    uint64_t out = kSentinel;
    EXPECT_FALSE(c.read(&r.s, &out));
    EXPECT_EQ(out, kSentinel);
    EXPECT_EQ(oxelROStreamOffset(&r.s), 1u);
    EXPECT_STREQ(r.diag.error, c.message);

    // With exactly enough bytes the same read succeeds and lands on the end.
    Reader exact(std::vector<uint8_t>(c.needed, 0xAB));
    EXPECT_TRUE(c.read(&exact.s, &out));
    EXPECT_EQ(oxelROStreamRemainingBytes(&exact.s), 0u);
    EXPECT_STREQ(exact.diag.error, "");
  }
}

// Diagnostics and context are both optional. With null diagnostics a failure is reported by the
// return value alone, and the offset still stays put.
TEST(ROStream, FailuresWithoutDiagnosticsOrContext) {
  const std::vector<uint8_t> bytes = {1, 2};
  const oxelROData span = {bytes.data(), bytes.size()};
  oxelROStream s;
  oxelROStreamStart(&s, &span, nullptr, "Box[test]");
  uint32_t v;
  EXPECT_FALSE(oxelROStreamReadU32(&s, &v));
  EXPECT_EQ(oxelROStreamOffset(&s), 0u);

  // A stream started without a context name still gets a printable one.
  oxelDiagnostics diag;
  diag.error[0] = '\0';
  // Starting again reuses the same stream object, now with somewhere to report to.
  oxelROStreamStart(&s, &span, &diag, nullptr);
  EXPECT_FALSE(oxelROStreamReadU32(&s, &v));
  EXPECT_STREQ(diag.error, "Read stream: Failed to read 4 bytes, truncated data?");
}

// Requests for zero bytes succeed even when the data pointer is null, while whatever needs at
// least one byte or bit fails. Diagnostics are null as well, so these failures must not touch
// them.
TEST(ROStream, EmptySpanWithNullData) {
  const oxelROData span = {nullptr, 0};
  oxelROStream s;
  oxelROStreamStart(&s, &span, nullptr, "Box[test]");
  uint8_t byte;
  EXPECT_TRUE(oxelROStreamRead(&s, &byte, 0));
  EXPECT_TRUE(oxelROStreamSkip(&s, 0));
  EXPECT_FALSE(oxelROStreamRead(&s, &byte, 1));
  // Null output and zero capacity only ask to pass over the string, but its terminator must still
  // be found, so an empty span fails.
  EXPECT_FALSE(oxelROStreamReadString(&s, nullptr, 0));
  uint32_t bits;
  EXPECT_FALSE(oxelROStreamReadBits32(&s, &bits, 1));
  oxelBoxHeader header;
  EXPECT_FALSE(oxelROStreamReadAnyBoxHeader(&s, &header, true));
}

TEST(ROStream, SetOffsetStopsAtTheEnd) {
  Reader r({1, 2, 3});
  oxelROStreamSetOffset(&r.s, 2);
  EXPECT_EQ(oxelROStreamRemainingBytes(&r.s), 1u);
  EXPECT_EQ(*oxelROStreamCurrent(&r.s), 3);
  // One past the end of a 3-byte span is clamped to 3, and so is SIZE_MAX, which would wrap if it
  // were simply added to a pointer.
  oxelROStreamSetOffset(&r.s, 4);
  EXPECT_EQ(oxelROStreamOffset(&r.s), 3u);
  oxelROStreamSetOffset(&r.s, SIZE_MAX);
  EXPECT_EQ(oxelROStreamOffset(&r.s), 3u);
  // Clamping is silent. A caller that must detect a bad target has to compare the offset
  // afterwards.
  EXPECT_STREQ(r.diag.error, "");
}

TEST(ROStream, UX8Factors) {
  const struct {
    // The factor is the width in bytes of the stored value. Zero is valid: it consumes nothing and
    // yields 0, replacing whatever the output held.
    uint64_t factor;
    bool ok;
    uint64_t value;
    size_t consumed;
    const char* message;
  } cases[] = {
      {0, true, 0, 0, ""},
      {1, true, 0x81, 1, ""},
      {2, true, 0x8182, 2, ""},
      {4, true, 0x81828384, 4, ""},
      {8, true, 0x8182838485868788ull, 8, ""},
      {3, false, 0, 0, "Box[test]: Failed to read UX8 value; Unsupported UX8 factor [3]"},
      {16, false, 0, 0, "Box[test]: Failed to read UX8 value; Unsupported UX8 factor [16]"},
      // A factor narrowed to 32 bits would look like 1.
      {(1ull << 32) | 1, false, 0, 0, "Box[test]: Failed to read UX8 value; Unsupported UX8 factor [4294967297]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    // The leading byte has its top bit set, so a sign extension while widening, say of 0x81828384,
    // would show in the upper half of the 64-bit result.
    Reader r({0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89});
    uint64_t v = 0xDEAD;
    EXPECT_EQ(oxelROStreamReadUX8(&r.s, &v, c.factor), c.ok);
    // An unsupported factor must leave the earlier 0xDEAD in place, unlike factor 0, which stores
    // a real zero.
    EXPECT_EQ(v, c.ok ? c.value : 0xDEAD);
    EXPECT_EQ(oxelROStreamOffset(&r.s), c.consumed);
    EXPECT_STREQ(r.diag.error, c.message);
  }
}

TEST(ROStream, BitFieldsAreReadMostSignificantFirst) {
  const struct {
    const char* name;
    // Widths are read one after another from the same stream. For {3, 7, 6, 1, 7} the bits split
    // as 101, 0010111, 000011, 1, 0010110, giving 0x5, 0x17, 0x3, 1 and 0x16, with the second
    // field crossing from the first byte into the next.
    std::vector<size_t> widths;
    std::vector<uint32_t> values;
  } cases[] = {
      {"two nibbles", {4, 4}, {0xA, 0x5}},
      {"12 + 4 splits a 16-bit value", {12, 4, 8}, {0xA5C, 0x3, 0x96}},
      {"fields across bytes", {3, 7, 6, 1, 7}, {0x5, 0x17, 0x3, 1, 0x16}},
      {"one 32-bit field", {32}, {0xA5C39600u}},
      {"one bit at a time", {1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 0, 1, 0, 1}},
      {"zero width reads nothing", {0, 8, 0}, {0, 0xA5, 0}},
  };
  // 0xA5 0xC3 0x96 0x00 0x96 = 1010 0101 1100 0011 1001 0110 ...
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r({0xA5, 0xC3, 0x96, 0x00, 0x96});
    size_t totalBits = 0;
    for (size_t i = 0; i < c.widths.size(); ++i) {
      // Reset for each field, so a zero-width read has to store 0 itself to pass.
      uint32_t v = 0xDEAD;
      ASSERT_TRUE(oxelROStreamReadBits32(&r.s, &v, c.widths[i])) << i;
      EXPECT_EQ(v, c.values[i]) << i;
      totalBits += c.widths[i];
    }
    // The widths in each case add up to whole bytes: 12 + 4 + 8 = 24 bits must end at offset 3
    // with no bits used in the current byte.
    EXPECT_EQ(oxelROStreamOffset(&r.s), (totalBits + 7) / 8);
    EXPECT_EQ(r.s.bitsUsedInCurrentByte, totalBits % 8);
  }
}

TEST(ROStream, NarrowBitReadsAndBadCounts) {
  Reader r({0xA5, 0xC3, 0x96});
  uint8_t v8 = 0;
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  // 0xA5 is 10100101, so three bits give 101 = 5. The 13-bit read then joins the leftover 00101
  // with all of 0xC3 to give 0x05C3 and ends on a byte boundary.
  ASSERT_TRUE(oxelROStreamReadBits8(&r.s, &v8, 3));
  EXPECT_EQ(v8, 0x5);
  ASSERT_TRUE(oxelROStreamReadBits16(&r.s, &v16, 13));
  EXPECT_EQ(v16, 0x05C3);

  // Counts wider than the output are refused before anything is consumed.
  EXPECT_FALSE(oxelROStreamReadBits8(&r.s, &v8, 9));
  EXPECT_FALSE(oxelROStreamReadBits16(&r.s, &v16, 17));
  EXPECT_FALSE(oxelROStreamReadBits32(&r.s, &v32, 33));
  EXPECT_EQ(v8, 0x5);
  EXPECT_EQ(v16, 0x05C3);
  EXPECT_EQ(oxelROStreamOffset(&r.s), 2u);
  // A refused count leaves no message, so callers see only the false return; running out of data
  // does set one.
  EXPECT_STREQ(r.diag.error, "");
  // A count equal to the output width is still accepted, and getting 0x96 shows that the refused
  // reads took nothing.
  ASSERT_TRUE(oxelROStreamReadBits8(&r.s, &v8, 8));
  EXPECT_EQ(v8, 0x96);
}

// Twelve bits need two bytes. The first eight are taken before the second byte turns out to be
// missing, so the offset stays at 1 and the caller cannot simply retry from where it was. The
// output is still untouched, and the message is the one Skip gives.
TEST(ROStream, TruncatedBitReadKeepsTheBytesItConsumed) {
  Reader r({0xA5});
  uint32_t v = 0xDEAD;
  EXPECT_FALSE(oxelROStreamReadBits32(&r.s, &v, 12));
  EXPECT_EQ(v, 0xDEADu);
  EXPECT_EQ(oxelROStreamOffset(&r.s), 1u);
  EXPECT_STREQ(r.diag.error, "Box[test]: Failed to skip 1 bytes, truncated data?");
}

// Byte reads and jumps start on a byte boundary: a bit read after them must
// not go back into a byte already consumed (at offset 0 that byte would lie
// before the span).
TEST(ROStream, BitReadAfterByteReadOrJumpStartsAFreshByte) {
  Reader r({0xA5, 0xC3, 0x96});
  uint8_t nibble;
  // A partly read byte already counts as consumed. The low half of 0xA5 is dropped by the next
  // byte read, which therefore returns 0xC3.
  ASSERT_TRUE(oxelROStreamReadBits8(&r.s, &nibble, 4));
  uint8_t byte;
  ASSERT_TRUE(oxelROStreamRead(&r.s, &byte, 1));
  EXPECT_EQ(byte, 0xC3);
  ASSERT_TRUE(oxelROStreamReadBits8(&r.s, &nibble, 4));
  EXPECT_EQ(nibble, 0x9);

  // The jump is made four bits into the third byte. It must clear that bit position too, or the
  // next read would not start with the high half of 0xA5.
  oxelROStreamSetOffset(&r.s, 0);
  ASSERT_TRUE(oxelROStreamReadBits8(&r.s, &nibble, 4));
  EXPECT_EQ(nibble, 0xA);

  // After the nibble the offset is 1, so the skip passes 0xC3 and the next nibble is the high half
  // of 0x96.
  ASSERT_TRUE(oxelROStreamSkip(&r.s, 1));
  ASSERT_TRUE(oxelROStreamReadBits8(&r.s, &nibble, 4));
  EXPECT_EQ(nibble, 0x9);
}

TEST(ROStream, Strings) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    // Chooses a null destination, which means the string is passed over without being stored.
    bool nullOutput;
    size_t capacity;
    bool ok;
    // Expected buffer contents; null means the buffer is not compared.
    const char* text;
    // Includes the terminator, and counts the whole string even when the copy is cut: "abc" into
    // capacity 3 stores "ab" but moves by 4. Without a terminator nothing is consumed.
    size_t consumed;
  } cases[] = {
      {"fits", {'a', 'b', 'c', 0, 'z'}, false, 8, true, "abc", 4},
      {"cut to capacity - 1", {'a', 'b', 'c', 0}, false, 3, true, "ab", 4},
      {"capacity 1 leaves only the NUL", {'a', 'b', 'c', 0}, false, 1, true, "", 4},
      {"exactly capacity - 1", {'a', 'b', 'c', 0}, false, 4, true, "abc", 4},
      {"empty text", {0, 'x'}, false, 8, true, "", 1},
      {"null output skips", {'a', 'b', 0, 'z'}, true, 8, true, nullptr, 3},
      {"zero capacity skips", {'a', 'b', 0, 'z'}, false, 0, true, "xxxxxxx", 3},
      {"no NUL before the end", {'a', 'b', 'c'}, false, 8, false, "xxxxxxx", 0},
      {"no bytes at all", {}, false, 8, false, "xxxxxxx", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    char out[8];
    // Seven 'x' and a NUL form a valid string, so an untouched buffer can be compared as text with
    // "xxxxxxx".
    memset(out, 'x', sizeof(out) - 1);
    out[7] = '\0';
    EXPECT_EQ(oxelROStreamReadString(&r.s, c.nullOutput ? nullptr : out, c.capacity), c.ok);
    if (c.text) {
      EXPECT_STREQ(out, c.text);
    }
    EXPECT_EQ(oxelROStreamOffset(&r.s), c.consumed);
    EXPECT_STREQ(r.diag.error, c.ok ? "" : "Box[test]: Failed to find a NULL terminator when reading a string");
  }
}

TEST(ROStream, VersionAndFlags) {
  // One version byte is followed by 24 bits of big-endian flags: 02 | 12 34 56 reads as version 2
  // and flags 0x123456.
  Reader r({0x02, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00, 0x01});
  uint8_t version = 0;
  uint32_t flags = 0;
  ASSERT_TRUE(oxelROStreamReadVersionAndFlags(&r.s, &version, &flags));
  EXPECT_EQ(version, 2);
  EXPECT_EQ(flags, 0x123456u);
  // A matching version consumes all four bytes, and the flags may be declined with null.
  ASSERT_TRUE(oxelROStreamExpectVersion(&r.s, 0, nullptr));
  EXPECT_EQ(oxelROStreamOffset(&r.s), 8u);

  oxelROStreamSetOffset(&r.s, 0);
  // Both outputs are optional, but the field is still passed over.
  ASSERT_TRUE(oxelROStreamReadVersionAndFlags(&r.s, nullptr, nullptr));
  EXPECT_EQ(oxelROStreamOffset(&r.s), 4u);
}

TEST(ROStream, ExpectVersionMismatch) {
  Reader r({0x01, 0x00, 0x00, 0x05});
  uint32_t flags = 0;
  EXPECT_FALSE(oxelROStreamExpectVersion(&r.s, 0, &flags));
  EXPECT_STREQ(r.diag.error, "Box[test]: Expecting box version 0, got version 1");
  // The flags are delivered for the caller's message; the stream is put back.
  EXPECT_EQ(flags, 5u);
  EXPECT_EQ(oxelROStreamOffset(&r.s), 0u);
}

// ---------------------------------------------------------------------------

std::array<uint8_t, 16> sampleUsertype() {
  std::array<uint8_t, 16> u;
  // Gives 0xF0 to 0xFF, all different and none equal to the 0xEE fill, so a shifted or partial
  // copy is noticed.
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(0xF0 + i);
  return u;
}

TEST(BoxHeader, Forms) {
  // Expected for boxes other than uuid. As the header is filled with 0xEE first, the read has to
  // zero the usertype itself.
  const std::array<uint8_t, 16> noUsertype = {};
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool topLevel;
    const char* type;
    // Basic headers take 8 bytes; a 64-bit size adds 8 and a usertype adds 16, so a uuid box with
    // both has 32.
    size_t headerBytes;
    // Payload bytes only, with the header already subtracted. It is 0 for a box that extends to
    // the end, even with payload present, so callers must look at extendsToEnd before taking 0 as
    // empty.
    size_t size;
    bool extendsToEnd;
    std::array<uint8_t, 16> usertype;
  } cases[] = {
      {"empty payload", BoxBuilder("free").bytes(), false, "free", 8, 0, false, noUsertype},
      {"payload", BoxBuilder("free").zeros(5).bytes(), false, "free", 8, 5, false, noUsertype},
      {"64-bit size", BoxBuilder("mdat").largeSize().zeros(3).bytes(), false, "mdat", 16, 3, false, noUsertype},
      {"64-bit size, empty", BoxBuilder("mdat").largeSize().bytes(), false, "mdat", 16, 0, false, noUsertype},
      {"uuid", BoxBuilder("uuid").usertype(sampleUsertype()).zeros(2).bytes(), false, "uuid", 24, 2, false,
       sampleUsertype()},
      {"uuid with 64-bit size", BoxBuilder("uuid").usertype(sampleUsertype()).largeSize().zeros(1).bytes(), false,
       "uuid", 32, 1, false, sampleUsertype()},
      {"size 0 at top level", BoxBuilder("mdat").extendsToEnd().zeros(4).bytes(), true, "mdat", 8, 0, true,
       noUsertype},
      {"64-bit size 0 at top level", BoxBuilder("mdat").largeSize().extendsToEnd().zeros(4).bytes(), true, "mdat",
       16, 0, true, noUsertype},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    oxelBoxHeader header;
    memset(&header, 0xEE, sizeof(header));
    ASSERT_TRUE(oxelROStreamReadAnyBoxHeader(&r.s, &header, c.topLevel)) << r.diag.error;
    EXPECT_TRUE(oxelBoxTypeIs(header.type, c.type));
    EXPECT_EQ(header.size, c.size);
    // The field is compared with exactly 1 or 0, not just tested for being nonzero.
    EXPECT_EQ(header.extendsToEnd, c.extendsToEnd ? 1 : 0);
    EXPECT_EQ(memcmp(header.usertype, c.usertype.data(), 16), 0);
    EXPECT_EQ(oxelROStreamOffset(&r.s), c.headerBytes);
  }
}

TEST(BoxHeader, RefusesInvalidHeaders) {
  const struct {
    const char* name;
    // The declared size covers the header, so it may not be less than the header's own length. A
    // uuid box declaring 23 against a 24-byte header would otherwise give 23 - 24, which wraps to
    // a huge payload size.
    std::vector<uint8_t> bytes;
    bool topLevel;
    const char* message;
  } cases[] = {
      {"size below header", BoxBuilder("free").declaredSize(7).bytes(), false,
       "Box[test]: Header size overflow check failure"},
      {"size 1, then a 64-bit size of 8", BoxBuilder("free").declaredSize(1).u64(8).bytes(), false,
       "Box[test]: Header size overflow check failure"},
      {"64-bit size below header", BoxBuilder("free").largeSize().declaredSize(15).bytes(), false,
       "Box[test]: Header size overflow check failure"},
      {"64-bit size 16 with uuid needs 32", BoxBuilder("uuid").largeSize().declaredSize(16).bytes(), true,
       "Box[test]: Header size overflow check failure"},
      {"uuid size below 24", BoxBuilder("uuid").declaredSize(23).bytes(), true,
       "Box[test]: Header size overflow check failure"},
      {"size 0 inside a box", BoxBuilder("free").extendsToEnd().bytes(), false,
       "Box[test]: Non-top-level box with size 0"},
      {"64-bit size 0 inside a box", BoxBuilder("free").largeSize().extendsToEnd().bytes(), false,
       "Box[test]: Non-top-level box with size 0"},
      {"no type", {0, 0, 0, 8, 'f', 'r'}, true, "Box[test]: Failed to read 4 bytes, truncated data?"},
      {"three bytes", {0, 0, 0}, true, "Box[test]: Failed to read 4 bytes, truncated data?"},
      {"64-bit size cut", {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0}, true,
       "Box[test]: Failed to read 8 bytes, truncated data?"},
      {"usertype cut", {0, 0, 0, 24, 'u', 'u', 'i', 'd', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true,
       "Box[test]: Failed to read 16 bytes, truncated data?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading byte puts the header at offset 1, so a failure that returned to the start of the
    // span instead of the start of the header would show.
    Reader r(concat({{0x77}, c.bytes}));
    ASSERT_TRUE(oxelROStreamSkip(&r.s, 1));
    oxelBoxHeader header;
    memset(&header, 0xEE, sizeof(header));
    EXPECT_FALSE(oxelROStreamReadAnyBoxHeader(&r.s, &header, c.topLevel));
    EXPECT_STREQ(r.diag.error, c.message);
    // The whole header is undone, not just the last field: with the usertype cut, size and type
    // had already been read before the failure.
    EXPECT_EQ(oxelROStreamOffset(&r.s), 1u);
    EXPECT_EQ(header.type[0], 0xEE) << "header written on failure";
    // The cast trims the fill pattern to the width of size_t, so the comparison also holds where
    // that is 32 bits.
    EXPECT_EQ(header.size, static_cast<size_t>(0xEEEEEEEEEEEEEEEEull));
  }
}

TEST(BoxHeader, HugeDeclaredSizesAreNotTrusted) {
  if (sizeof(size_t) < 8) GTEST_SKIP() << "payload sizes above 4 GiB do not fit size_t here";
  // The header read checks only arithmetic; whether the payload is there is
  // the caller's check, so a 64-bit size near the top must not wrap.
  Reader r(BoxBuilder("mdat").largeSize().declaredSize(UINT64_MAX).bytes());
  oxelBoxHeader header;
  ASSERT_TRUE(oxelROStreamReadAnyBoxHeader(&r.s, &header, true));
  EXPECT_EQ(static_cast<uint64_t>(header.size), UINT64_MAX - 16);
  // The offset is 16 here, and adding this size to a data pointer would wrap, so the size has to
  // be compared with what remains.
  EXPECT_FALSE(oxelROStreamHasBytesLeft(&r.s, header.size));
}

// A child header gets the checks for a box that is not top-level, plus one that its payload is
// present. A declared 13 leaves 13 - 8 = 5 payload bytes where only 4 follow, so it is refused
// although the header itself is well formed.
TEST(BoxHeader, ChildMustFitWhatRemains) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    const char* message;
  } cases[] = {
      {"fits exactly", BoxBuilder("free").zeros(4).bytes(), true, ""},
      {"one byte missing", BoxBuilder("free").declaredSize(13).zeros(4).bytes(), false,
       "Box[test]: Child box too large, possibly truncated data"},
      {"64-bit size past the end", BoxBuilder("free").largeSize().declaredSize(UINT64_MAX).bytes(), false,
       "Box[test]: Child box too large, possibly truncated data"},
      {"size 0", BoxBuilder("free").extendsToEnd().zeros(4).bytes(), false,
       "Box[test]: Non-top-level box with size 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    oxelBoxHeader header;
    memset(&header, 0xEE, sizeof(header));
    EXPECT_EQ(oxelROStreamReadChildBoxHeader(&r.s, &header), c.ok);
    EXPECT_STREQ(r.diag.error, c.message);
    if (c.ok) {
      EXPECT_EQ(header.size, 4u);
      // On success the stream stands at the start of the payload, ready to be read or skipped.
      EXPECT_EQ(oxelROStreamRemainingBytes(&r.s), 4u);
    } else {
      // The fit check comes after the header bytes are read, yet its failure also rewinds and
      // leaves the output alone.
      EXPECT_EQ(oxelROStreamOffset(&r.s), 0u);
      EXPECT_EQ(header.type[0], 0xEE);
    }
  }
}

// The usual child walk: headers as long as a byte is left. Trailing bytes
// too short for a header make the walk fail instead of being ignored.
TEST(BoxHeader, ChildWalkOverTrailingBytes) {
  const struct {
    // With 1 or 3 extra bytes the size field is cut short; with 4 or 7 the size is read but the
    // type is not. Both need 4 bytes, hence the same message.
    size_t trailing;
    const char* message;
  } cases[] = {
      {0, ""},
      {1, "Box[test]: Failed to read 4 bytes, truncated data?"},
      {3, "Box[test]: Failed to read 4 bytes, truncated data?"},
      {4, "Box[test]: Failed to read 4 bytes, truncated data?"},
      {7, "Box[test]: Failed to read 4 bytes, truncated data?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trailing);
    Reader r(concat({BoxBuilder("hdlr").zeros(3).bytes(), BoxBuilder("free").bytes(),
                     std::vector<uint8_t>(c.trailing, 0x10)}));
    std::vector<std::string> seen;
    bool ok = true;
    // A failed header read puts the offset back, so without the test of ok the loop would retry
    // the same bytes forever.
    while (ok && oxelROStreamHasBytesLeft(&r.s, 1)) {
      oxelBoxHeader header;
      // The order matters: header.size is set only when the header read succeeds, and that read
      // has already made sure the skip fits.
      ok = oxelROStreamReadChildBoxHeader(&r.s, &header) && oxelROStreamSkip(&r.s, header.size);
      // The length is given explicitly because the type is four characters with no terminator to
      // rely on.
      if (ok) seen.emplace_back(reinterpret_cast<const char*>(header.type), 4);
    }
    EXPECT_EQ(ok, c.trailing == 0);
    // Children before the trailing bytes are still delivered, so a caller has acted on them by the
    // time the walk fails.
    EXPECT_EQ(seen, (std::vector<std::string>{"hdlr", "free"}));
    EXPECT_STREQ(r.diag.error, c.message);
  }
}

}  // namespace
}  // namespace oxel
