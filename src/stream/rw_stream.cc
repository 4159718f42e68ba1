/*
 * Implements a growing big-endian writer over a borrowed oxelRWData, with byte, bit-field and box
 * output. Byte-level writes pass through one helper that makes room, copies or zero-fills, and
 * advances offset. The buffer grows in padded steps, so raw->size can exceed the bytes written
 * until oxelRWStreamFinishWrite trims it. A box is opened with a header that yields a marker, its
 * content is written, and oxelRWStreamFinishBox then patches the real size at that marker.
 */
#include "stream/rw_stream.h"

#include <string.h>

#include "core/checked.h"

namespace oxel {
namespace {

// Fills from the last byte backwards and drops bits above byteCount bytes: 3 in three bytes is
// stored as 00 00 03.
void storeBigEndian(uint8_t* p, uint64_t v, size_t byteCount) {
  for (size_t i = byteCount; i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Byte-level writes start a fresh byte; forgetting the partial byte keeps a
// later bit write from OR-ing into bytes written since.
oxelResult writeBytes(oxelRWStream* stream, const void* data, size_t size) {
  // An empty write returns before the partial byte is closed, so bit writing can continue after
  // it.
  if (size == 0) return OXEL_RESULT_OK;
  const oxelResult result = oxelRWStreamMakeRoom(stream, size);
  if (result != OXEL_RESULT_OK) return result;
  // Null data asks for zeros; oxelRWStreamWriteZeros relies on this. The raw->data pointer is read
  // only after making room, since growing may move the block.
  if (data) {
    memcpy(stream->raw->data + stream->offset, data, size);
  } else {
    memset(stream->raw->data + stream->offset, 0, size);
  }
  stream->offset += size;
  stream->bitsUsedInPartialByte = 0;
  return OXEL_RESULT_OK;
}

oxelResult writeInteger(oxelRWStream* stream, uint64_t v, size_t byteCount) {
  uint8_t bytes[8];
  storeBigEndian(bytes, v, byteCount);
  return writeBytes(stream, bytes, byteCount);
}

// The size field of a box header is a uint32 and counts the header itself.
constexpr uint64_t kMaxBoxSize = UINT32_MAX;
// Four bytes of size and four of type; a full box adds one version byte and three flag bytes.
constexpr size_t kPlainBoxHeaderSize = 8;
constexpr size_t kFullBoxHeaderSize = 12;

}  // namespace

// Writing begins at offset 0, so bytes already in raw are overwritten, not appended to.
void oxelRWStreamStart(oxelRWStream* stream, oxelRWData* raw) {
  stream->raw = raw;
  stream->offset = 0;
  stream->bitsUsedInPartialByte = 0;
}

size_t oxelRWStreamOffset(const oxelRWStream* stream) { return stream->offset; }

void oxelRWStreamSetOffset(oxelRWStream* stream, size_t offset) {
  // The limit is raw->size, which includes growth padding, not the furthest byte written.
  stream->offset = offset < stream->raw->size ? offset : stream->raw->size;
  // The partial byte is the one before offset: after a jump it is another
  // byte, or none at all at offset 0.
  stream->bitsUsedInPartialByte = 0;
}

// Call this last, with offset at the end of the output: bytes after offset are cut off, including
// real ones if the stream was moved back.
void oxelRWStreamFinishWrite(oxelRWStream* stream) {
  if (stream->offset == stream->raw->size) return;
  if (stream->offset == 0) {
    oxelRWDataFree(stream->raw);
    return;
  }
  // The block stays as large as it is; only the bytes past offset are dropped.
  stream->raw->size = stream->offset;
}

// Ensures size bytes fit after offset without moving it. The needed total is rounded up to a
// multiple of the growth step, so a need of two steps plus one byte gets three steps. A sum that
// overflows size_t is reported as out of memory.
oxelResult oxelRWStreamMakeRoom(oxelRWStream* stream, size_t size) {
  size_t needed;
  if (!checkedAdd(stream->offset, size, &needed)) return OXEL_RESULT_OUT_OF_MEMORY;
  if (stream->raw->size >= needed) return OXEL_RESULT_OK;
  size_t padding = needed % OXEL_RW_STREAM_GROWTH;
  if (padding) padding = OXEL_RW_STREAM_GROWTH - padding;
  size_t newSize;
  if (!checkedAdd(needed, padding, &newSize)) return OXEL_RESULT_OUT_OF_MEMORY;
  return oxelRWDataRealloc(stream->raw, newSize);
}

oxelResult oxelRWStreamWrite(oxelRWStream* stream, const void* data, size_t size) {
  return writeBytes(stream, data, size);
}

oxelResult oxelRWStreamWriteChars(oxelRWStream* stream, const char* chars, size_t size) {
  return oxelRWStreamWrite(stream, chars, size);
}

oxelResult oxelRWStreamWriteU8(oxelRWStream* stream, uint8_t v) { return writeInteger(stream, v, 1); }
oxelResult oxelRWStreamWriteU16(oxelRWStream* stream, uint16_t v) { return writeInteger(stream, v, 2); }
oxelResult oxelRWStreamWriteU32(oxelRWStream* stream, uint32_t v) { return writeInteger(stream, v, 4); }
oxelResult oxelRWStreamWriteU64(oxelRWStream* stream, uint64_t v) { return writeInteger(stream, v, 8); }

oxelResult oxelRWStreamWriteZeros(oxelRWStream* stream, size_t byteCount) {
  return writeBytes(stream, nullptr, byteCount);
}

oxelResult oxelRWStreamWriteBits(oxelRWStream* stream, uint32_t value, size_t bitCount) {
  if (bitCount > 32) return OXEL_RESULT_INVALID_ARGUMENT;
  // The value must fit its field: 5 in 2 bits is refused. The width test comes first because
  // shifting a uint32_t by 32 is undefined.
  if (bitCount < 32 && (value >> bitCount) != 0) return OXEL_RESULT_INVALID_ARGUMENT;
  if (bitCount == 0) return OXEL_RESULT_OK;
  // Room for every new byte first, so a growth failure changes nothing.
  const size_t freeBits = stream->bitsUsedInPartialByte ? 8 - stream->bitsUsedInPartialByte : 0;
  // Rounds up the bits that do not fit the open byte. With 3 bits used, 5 are free, so writing 12
  // bits needs (12 - 5 + 7) / 8 = 1 new byte.
  const size_t newBytes = bitCount > freeBits ? (bitCount - freeBits + 7) / 8 : 0;
  const oxelResult result = oxelRWStreamMakeRoom(stream, newBytes);
  if (result != OXEL_RESULT_OK) return result;

  size_t remaining = bitCount;
  while (remaining) {
    // A new byte is cleared because the bits below are OR-ed in and the buffer may hold old
    // content after a jump back.
    if (stream->bitsUsedInPartialByte == 0) stream->raw->data[stream->offset++] = 0;
    const size_t used = stream->bitsUsedInPartialByte;
    const size_t taken = remaining < 8 - used ? remaining : 8 - used;
    // Takes the highest bits not yet written. Writing 0xABC in 12 bits with 4 used puts 0xA in the
    // low half of the open byte, then 0xBC in a new one.
    const uint32_t bits = (value >> (remaining - taken)) & ((1u << taken) - 1);
    stream->raw->data[stream->offset - 1] |= static_cast<uint8_t>(bits << (8 - used - taken));
    stream->bitsUsedInPartialByte = static_cast<uint32_t>((used + taken) % 8);
    remaining -= taken;
  }
  return OXEL_RESULT_OK;
}

// Version -1 selects a plain header without version and flags. The size field is filled from
// contentSize and stays as written unless oxelRWStreamFinishBox replaces it.
oxelResult oxelRWStreamWriteFullBox(oxelRWStream* stream, const char* type, size_t contentSize,
                                    int version, uint32_t flags, oxelBoxMarker* marker) {
  if (version < -1 || version > 255 || (flags >> 24) != 0) return OXEL_RESULT_INVALID_ARGUMENT;
  const size_t headerSize = version == -1 ? kPlainBoxHeaderSize : kFullBoxHeaderSize;
  // Subtracting the header from the limit avoids the overflow that adding it to a large
  // contentSize could cause.
  if (contentSize > kMaxBoxSize - headerSize) return OXEL_RESULT_INVALID_ARGUMENT;

  uint8_t header[kFullBoxHeaderSize];
  storeBigEndian(header, headerSize + contentSize, 4);
  memcpy(header + 4, type, 4);
  if (version != -1) {
    header[8] = static_cast<uint8_t>(version);
    storeBigEndian(header + 9, flags, 3);
  }
  // Saved before writeBytes advances the stream. The marker is an offset, not a pointer, so it
  // stays valid when the buffer grows.
  const size_t start = stream->offset;
  const oxelResult result = writeBytes(stream, header, headerSize);
  if (result != OXEL_RESULT_OK) return result;
  if (marker) *marker = start;
  return OXEL_RESULT_OK;
}

oxelResult oxelRWStreamWriteBox(oxelRWStream* stream, const char* type, size_t contentSize,
                                oxelBoxMarker* marker) {
  return oxelRWStreamWriteFullBox(stream, type, contentSize, -1, 0, marker);
}

oxelResult oxelRWStreamFinishBox(oxelRWStream* stream, oxelBoxMarker marker) {
  // A marker past offset or closer to it than a header would make the patch
  // land outside the written bytes.
  if (marker > stream->offset || stream->offset - marker < kPlainBoxHeaderSize) {
    return OXEL_RESULT_INVALID_ARGUMENT;
  }
  // Counts everything from the header to the current offset, so finish a box before writing what
  // follows it. Marker 100 and offset 140 give a size of 40.
  const size_t size = stream->offset - marker;
  if (static_cast<uint64_t>(size) > kMaxBoxSize) return OXEL_RESULT_INVALID_ARGUMENT;
  // Only the four size bytes are patched in place; offset does not move, so writing goes on after
  // the box.
  storeBigEndian(stream->raw->data + marker, size, 4);
  return OXEL_RESULT_OK;
}

}  // namespace oxel
