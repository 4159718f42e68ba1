#ifndef OXEL_STREAM_RW_STREAM_H
#define OXEL_STREAM_RW_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Growth step of the write stream's buffer.
constexpr size_t OXEL_RW_STREAM_GROWTH = 1048576;

// Big-endian writer appending to raw. While writing, raw->size is the
// buffer's capacity; oxelRWStreamFinishWrite cuts it to what was written.
struct oxelRWStream {
  oxelRWData* raw;
  size_t offset;
  uint32_t bitsUsedInPartialByte;  // 0..7 bits filled in the byte before offset
};

// Offset of a box header, handed back to oxelRWStreamFinishBox.
typedef size_t oxelBoxMarker;

void oxelRWStreamStart(oxelRWStream* stream, oxelRWData* raw);
size_t oxelRWStreamOffset(const oxelRWStream* stream);
void oxelRWStreamSetOffset(oxelRWStream* stream, size_t offset);
void oxelRWStreamFinishWrite(oxelRWStream* stream);

oxelResult oxelRWStreamMakeRoom(oxelRWStream* stream, size_t size);
oxelResult oxelRWStreamWrite(oxelRWStream* stream, const void* data, size_t size);
oxelResult oxelRWStreamWriteChars(oxelRWStream* stream, const char* chars, size_t size);
oxelResult oxelRWStreamWriteU8(oxelRWStream* stream, uint8_t v);
oxelResult oxelRWStreamWriteU16(oxelRWStream* stream, uint16_t v);
oxelResult oxelRWStreamWriteU32(oxelRWStream* stream, uint32_t v);
oxelResult oxelRWStreamWriteU64(oxelRWStream* stream, uint64_t v);
oxelResult oxelRWStreamWriteZeros(oxelRWStream* stream, size_t byteCount);
// Low bitCount bits of value, most significant first. INVALID_ARGUMENT when
// value does not fit or bitCount exceeds 32. A byte write or jump ends a
// partial byte: the next bit write starts a fresh one.
oxelResult oxelRWStreamWriteBits(oxelRWStream* stream, uint32_t value, size_t bitCount);

// version -1 writes a plain 8-byte header, 0..255 a 12-byte full-box header.
// contentSize 0 means "unknown": close the box with oxelRWStreamFinishBox.
// Box sizes are 32-bit: INVALID_ARGUMENT, with nothing written, when header
// plus contentSize exceeds UINT32_MAX, version is outside -1..255 or flags
// outside 24 bits.
oxelResult oxelRWStreamWriteFullBox(oxelRWStream* stream, const char* type, size_t contentSize,
                                    int version, uint32_t flags, oxelBoxMarker* marker);
oxelResult oxelRWStreamWriteBox(oxelRWStream* stream, const char* type, size_t contentSize,
                                oxelBoxMarker* marker);
// Patches the size field of the box at marker to span up to the current
// offset, which does not move. INVALID_ARGUMENT, with nothing patched, when
// that span exceeds UINT32_MAX or marker is not a box header before offset.
oxelResult oxelRWStreamFinishBox(oxelRWStream* stream, oxelBoxMarker marker);

}  // namespace oxel

#endif
