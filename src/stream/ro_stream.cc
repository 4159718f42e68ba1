/*
 * Implements a bounds-checked read cursor over a borrowed byte span and builds integer, bit-field,
 * string and box-header reads on top of it. Byte-level reads share one pattern: check that enough
 * bytes remain, read at offset, then advance, which also ends a partial bit read. Readers of box
 * headers and versions take several steps, so they save the position first and put it back on
 * failure. A stream must be started before other calls, and its span must stay alive while the
 * stream is in use.
 */
#include "stream/ro_stream.h"

#include <stdint.h>
#include <string.h>

#include "core/diag.h"

namespace oxel {
namespace {

// Messages use the context name as their "%s"; a stream started without one
// still needs a printable name.
const char* contextOf(const oxelROStream* stream) {
  return stream->contextName ? stream->contextName : "Read stream";
}

// Where a failed multi-step read puts the stream back to.
struct Position {
  size_t offset;
  size_t bitsUsedInCurrentByte;
};

Position positionOf(const oxelROStream* stream) { return {stream->offset, stream->bitsUsedInCurrentByte}; }

// Sets both fields directly, because oxelROStreamSetOffset would clear the bit count and lose a
// partial byte that was open when the position was saved.
void restore(oxelROStream* stream, Position position) {
  stream->offset = position.offset;
  stream->bitsUsedInCurrentByte = position.bitsUsedInCurrentByte;
}

// The first byte ends up most significant: 01 02 gives 0x0102. With at most 8 bytes nothing is
// shifted out of v.
uint64_t readBigEndian(const uint8_t* p, size_t byteCount) {
  uint64_t v = 0;
  for (size_t i = 0; i < byteCount; ++i) v = (v << 8) | p[i];
  return v;
}

// Walks from the last byte down, so the first byte ends up least significant: 01 02 gives 0x0201.
uint64_t readLittleEndian(const uint8_t* p, size_t byteCount) {
  uint64_t v = 0;
  for (size_t i = byteCount; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

// Bounds check shared by every byte-level read: nothing moves on failure.
bool checkRead(oxelROStream* stream, size_t byteCount) {
  if (oxelROStreamHasBytesLeft(stream, byteCount)) return true;
  oxelDiagnosticsPrintf(stream->diag, "%s: Failed to read %zu bytes, truncated data?", contextOf(stream),
                        byteCount);
  return false;
}

// Byte-level reads continue at a byte boundary; forgetting the partial byte
// keeps a later bit read from going back into bytes already consumed.
void advance(oxelROStream* stream, size_t byteCount) {
  stream->offset += byteCount;
  stream->bitsUsedInCurrentByte = 0;
}

// Writes v only on success. The bounds check has to come before the pointer is dereferenced, and
// advance comes last because it changes what oxelROStreamCurrent returns.
bool readInteger(oxelROStream* stream, uint64_t* v, size_t byteCount, bool littleEndian) {
  if (!checkRead(stream, byteCount)) return false;
  const uint8_t* p = oxelROStreamCurrent(stream);
  *v = littleEndian ? readLittleEndian(p, byteCount) : readBigEndian(p, byteCount);
  advance(stream, byteCount);
  return true;
}

}  // namespace

void oxelROStreamStart(oxelROStream* stream, const oxelROData* span, oxelDiagnostics* diag,
                       const char* contextName) {
  stream->span = span;
  stream->offset = 0;
  stream->bitsUsedInCurrentByte = 0;
  stream->diag = diag;
  stream->contextName = contextName;
}

// Points one past the end when nothing remains, so callers check the remaining bytes before
// dereferencing it.
const uint8_t* oxelROStreamCurrent(const oxelROStream* stream) { return stream->span->data + stream->offset; }

// Comparing with the remaining count, not with offset + byteCount, keeps a huge byteCount taken
// from file data from wrapping around and passing.
bool oxelROStreamHasBytesLeft(const oxelROStream* stream, size_t byteCount) {
  return byteCount <= oxelROStreamRemainingBytes(stream);
}

// The subtraction cannot wrap because offset never exceeds the span size: jumps are clamped and
// advances happen only after a bounds check.
size_t oxelROStreamRemainingBytes(const oxelROStream* stream) { return stream->span->size - stream->offset; }

size_t oxelROStreamOffset(const oxelROStream* stream) { return stream->offset; }

void oxelROStreamSetOffset(oxelROStream* stream, size_t offset) {
  // An offset past the end is clamped to the end without a message; the next read of a byte then
  // fails its own check.
  stream->offset = offset < stream->span->size ? offset : stream->span->size;
  // The partial byte of a bit read is the byte before offset; after a jump
  // that byte is another one (or, at offset 0, none at all).
  stream->bitsUsedInCurrentByte = 0;
}

bool oxelROStreamSkip(oxelROStream* stream, size_t byteCount) {
  if (!oxelROStreamHasBytesLeft(stream, byteCount)) {
    oxelDiagnosticsPrintf(stream->diag, "%s: Failed to skip %zu bytes, truncated data?", contextOf(stream),
                          byteCount);
    return false;
  }
  advance(stream, byteCount);
  return true;
}

bool oxelROStreamRead(oxelROStream* stream, uint8_t* data, size_t size) {
  if (!checkRead(stream, size)) return false;
  // A zero-size read may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) memcpy(data, oxelROStreamCurrent(stream), size);
  advance(stream, size);
  return true;
}

bool oxelROStreamReadU16(oxelROStream* stream, uint16_t* v) { return oxelROStreamReadU16Ordered(stream, v, false); }

bool oxelROStreamReadU32(oxelROStream* stream, uint32_t* v) { return oxelROStreamReadU32Ordered(stream, v, false); }

bool oxelROStreamReadU64(oxelROStream* stream, uint64_t* v) { return readInteger(stream, v, 8, false); }

bool oxelROStreamReadU16Ordered(oxelROStream* stream, uint16_t* v, bool littleEndian) {
  uint64_t wide;
  if (!readInteger(stream, &wide, 2, littleEndian)) return false;
  *v = static_cast<uint16_t>(wide);
  return true;
}

bool oxelROStreamReadU32Ordered(oxelROStream* stream, uint32_t* v, bool littleEndian) {
  uint64_t wide;
  if (!readInteger(stream, &wide, 4, littleEndian)) return false;
  *v = static_cast<uint32_t>(wide);
  return true;
}

bool oxelROStreamReadUX8(oxelROStream* stream, uint64_t* v, uint64_t factor) {
  // The factor is the field width in bytes. Rejecting other widths here also keeps readInteger
  // within the 8 bytes that fit a uint64_t.
  if (factor != 0 && factor != 1 && factor != 2 && factor != 4 && factor != 8) {
    oxelDiagnosticsPrintf(stream->diag, "%s: Failed to read UX8 value; Unsupported UX8 factor [%llu]",
                          contextOf(stream), static_cast<unsigned long long>(factor));
    return false;
  }
  // A field of width 0 is absent from the data, so this succeeds without touching the stream, even
  // at its end.
  if (factor == 0) {
    *v = 0;
    return true;
  }
  return readInteger(stream, v, static_cast<size_t>(factor), false);
}

bool oxelROStreamReadBits8(oxelROStream* stream, uint8_t* v, size_t bitCount) {
  uint32_t wide;
  // The width is tested before the read, so a request for more than 8 bits fails without consuming
  // anything, and the cast below cannot drop set bits.
  if (bitCount > 8 || !oxelROStreamReadBits32(stream, &wide, bitCount)) return false;
  *v = static_cast<uint8_t>(wide);
  return true;
}

bool oxelROStreamReadBits16(oxelROStream* stream, uint16_t* v, size_t bitCount) {
  uint32_t wide;
  if (bitCount > 16 || !oxelROStreamReadBits32(stream, &wide, bitCount)) return false;
  *v = static_cast<uint16_t>(wide);
  return true;
}

// Collects the value in pieces, each taken from a single byte. Reading 12 bits from AB CD at a
// byte boundary takes 8 bits (0xAB, placed at 0xAB0), then the top 4 bits of CD (0xC), giving
// 0xABC with 4 bits of the second byte used.
bool oxelROStreamReadBits32(oxelROStream* stream, uint32_t* v, size_t bitCount) {
  if (bitCount > 32) return false;
  uint32_t result = 0;
  size_t remaining = bitCount;
  while (remaining) {
    // A count of 0 means no byte is open, so the next one is claimed by skipping over it. From
    // then on the current byte is the one before offset.
    if (stream->bitsUsedInCurrentByte == 0 && !oxelROStreamSkip(stream, 1)) return false;
    const size_t used = stream->bitsUsedInCurrentByte;
    const uint32_t byte = stream->span->data[stream->offset - 1];
    const size_t taken = remaining < 8 - used ? remaining : 8 - used;
    // Moves the wanted bits down to the bottom of the byte and masks off those already used. With
    // used 4 and taken 3, the byte shifts right by 1 and the mask is 7.
    const uint32_t bits = (byte >> (8 - used - taken)) & ((1u << taken) - 1);
    result |= bits << (remaining - taken);
    // Wraps to 0 when the byte is used up, which makes the next round or the next call claim a new
    // byte.
    stream->bitsUsedInCurrentByte = (used + taken) % 8;
    remaining -= taken;
  }
  *v = result;
  return true;
}

bool oxelROStreamReadString(oxelROStream* stream, char* output, size_t outputCapacity) {
  const size_t remaining = oxelROStreamRemainingBytes(stream);
  const uint8_t* start = oxelROStreamCurrent(stream);
  // The search is limited to the remaining bytes, so text without a terminator is rejected instead
  // of being read past the span.
  const void* nul = remaining ? memchr(start, 0, remaining) : nullptr;
  if (!nul) {
    oxelDiagnosticsPrintf(stream->diag, "%s: Failed to find a NULL terminator when reading a string",
                          contextOf(stream));
    return false;
  }
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - start);
  if (output && outputCapacity) {
    // One byte of the capacity is kept for the terminator: "hello" with capacity 4 is stored as
    // "hel".
    const size_t copied = length < outputCapacity - 1 ? length : outputCapacity - 1;
    memcpy(output, start, copied);
    output[copied] = '\0';
  }
  // Moves past the whole text and its NUL even when the copy was cut or skipped, so the next field
  // is read from the right place.
  advance(stream, length + 1);
  return true;
}

bool oxelROStreamReadAnyBoxHeader(oxelROStream* stream, oxelBoxHeader* header, bool topLevel) {
  // Any failure puts the stream back, so the header read is all or nothing.
  const Position start = positionOf(stream);
  oxelBoxHeader h;
  memset(&h, 0, sizeof(h));
  uint32_t smallSize;
  uint64_t size = 0;
  bool ok = oxelROStreamReadU32(stream, &smallSize) && oxelROStreamRead(stream, h.type, 4);
  if (ok) {
    size = smallSize;
    // A 32-bit size of 1 announces a 64-bit size, which follows the type.
    if (smallSize == 1) ok = oxelROStreamReadU64(stream, &size);
  }
  if (ok && oxelBoxTypeIs(h.type, "uuid")) ok = oxelROStreamRead(stream, h.usertype, 16);
  if (!ok) {
    restore(stream, start);
    return false;
  }
  // Measured from what was actually read: 8 bytes, plus 8 for a 64-bit size and 16 for a 'uuid'
  // type. A declared size of 24 with a plain header leaves a payload of 16.
  const uint64_t headerBytes = stream->offset - start.offset;
  // Size 0 means the box has no stated end, which is accepted only at the top level. It has to be
  // handled before the subtraction below, where 0 would count as smaller than the header.
  if (size == 0) {
    if (!topLevel) {
      oxelDiagnosticsPrintf(stream->diag, "%s: Non-top-level box with size 0", contextOf(stream));
      restore(stream, start);
      return false;
    }
    h.extendsToEnd = 1;
    *header = h;
    return true;
  }
  const uint64_t payload = size - headerBytes;
  // The first test catches a size smaller than its own header, for which the unsigned subtraction
  // above has wrapped. The second catches a payload that does not fit size_t on platforms where
  // that is 32 bits wide.
  if (size < headerBytes || static_cast<uint64_t>(static_cast<size_t>(payload)) != payload) {
    oxelDiagnosticsPrintf(stream->diag, "%s: Header size overflow check failure", contextOf(stream));
    restore(stream, start);
    return false;
  }
  h.size = static_cast<size_t>(payload);
  *header = h;
  return true;
}

bool oxelROStreamReadChildBoxHeader(oxelROStream* stream, oxelBoxHeader* header) {
  const Position start = positionOf(stream);
  oxelBoxHeader h;
  if (!oxelROStreamReadAnyBoxHeader(stream, &h, false)) return false;
  // The header read has already moved the stream, so the payload is compared with what follows the
  // header. On failure the stream goes back to the start of the box.
  if (!oxelROStreamHasBytesLeft(stream, h.size)) {
    oxelDiagnosticsPrintf(stream->diag, "%s: Child box too large, possibly truncated data", contextOf(stream));
    restore(stream, start);
    return false;
  }
  *header = h;
  return true;
}

bool oxelROStreamReadVersionAndFlags(oxelROStream* stream, uint8_t* version, uint32_t* flags) {
  uint8_t prefix[4];
  if (!oxelROStreamRead(stream, prefix, 4)) return false;
  if (version) *version = prefix[0];
  // One version byte is followed by 24 bits of flags: 01 00 00 03 gives version 1 and flags 3.
  if (flags) *flags = static_cast<uint32_t>(readBigEndian(prefix + 1, 3));
  return true;
}

bool oxelROStreamExpectVersion(oxelROStream* stream, uint8_t expectedVersion, uint32_t* flags) {
  const Position start = positionOf(stream);
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(stream, &version, flags)) return false;
  if (version != expectedVersion) {
    oxelDiagnosticsPrintf(stream->diag, "%s: Expecting box version %u, got version %u", contextOf(stream),
                          static_cast<unsigned>(expectedVersion), static_cast<unsigned>(version));
    // A version mismatch is found only after the four bytes were consumed, so they are handed back
    // here.
    restore(stream, start);
    return false;
  }
  return true;
}

}  // namespace oxel
