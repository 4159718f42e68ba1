#ifndef OXEL_STREAM_RO_STREAM_H
#define OXEL_STREAM_RO_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Bounds-checked big-endian cursor over a borrowed span. Every read checks
// what remains before it moves; a failed read leaves offset unchanged and
// records "<contextName>: ..." in diag (first message wins, null diag: none).
struct oxelROStream {
  const oxelROData* span;
  size_t offset;
  size_t bitsUsedInCurrentByte;  // 0..7 bits of the byte before offset taken by bit reads
  oxelDiagnostics* diag;
  const char* contextName;
};

// An ISOBMFF box header. size counts the payload only (not the header).
struct oxelBoxHeader {
  oxelBool extendsToEnd;  // declared size 0: the box runs to the end of the file, size is 0
  size_t size;
  uint8_t type[4];
  uint8_t usertype[16];  // zero unless type is 'uuid'
};

void oxelROStreamStart(oxelROStream* stream, const oxelROData* span, oxelDiagnostics* diag,
                       const char* contextName);
const uint8_t* oxelROStreamCurrent(const oxelROStream* stream);
bool oxelROStreamHasBytesLeft(const oxelROStream* stream, size_t byteCount);
size_t oxelROStreamRemainingBytes(const oxelROStream* stream);
size_t oxelROStreamOffset(const oxelROStream* stream);
void oxelROStreamSetOffset(oxelROStream* stream, size_t offset);

bool oxelROStreamSkip(oxelROStream* stream, size_t byteCount);
bool oxelROStreamRead(oxelROStream* stream, uint8_t* data, size_t size);
bool oxelROStreamReadU16(oxelROStream* stream, uint16_t* v);
bool oxelROStreamReadU32(oxelROStream* stream, uint32_t* v);
bool oxelROStreamReadU64(oxelROStream* stream, uint64_t* v);
bool oxelROStreamReadU16Ordered(oxelROStream* stream, uint16_t* v, bool littleEndian);
bool oxelROStreamReadU32Ordered(oxelROStream* stream, uint32_t* v, bool littleEndian);
// factor 0 gives 0 and reads nothing; 1, 2, 4, 8 read that many bytes.
bool oxelROStreamReadUX8(oxelROStream* stream, uint64_t* v, uint64_t factor);

// Bit fields, most significant bit first across byte boundaries. Callers read
// bit groups adding up to whole bytes before reading bytes again; a byte read,
// skip or jump drops whatever is left of a partial byte.
bool oxelROStreamReadBits8(oxelROStream* stream, uint8_t* v, size_t bitCount);
bool oxelROStreamReadBits16(oxelROStream* stream, uint16_t* v, size_t bitCount);
bool oxelROStreamReadBits32(oxelROStream* stream, uint32_t* v, size_t bitCount);

// Reads NUL-terminated text. output may be null (or capacity 0) to skip it;
// longer text is cut to capacity - 1 characters.
bool oxelROStreamReadString(oxelROStream* stream, char* output, size_t outputCapacity);

bool oxelROStreamReadAnyBoxHeader(oxelROStream* stream, oxelBoxHeader* header, bool topLevel);
// A non-top-level header whose payload must fit in what remains.
bool oxelROStreamReadChildBoxHeader(oxelROStream* stream, oxelBoxHeader* header);
// The full-box prefix; version and flags may be null.
bool oxelROStreamReadVersionAndFlags(oxelROStream* stream, uint8_t* version, uint32_t* flags);
bool oxelROStreamExpectVersion(oxelROStream* stream, uint8_t expectedVersion, uint32_t* flags);

// Compares a box type with a four-character code.
inline bool oxelBoxTypeIs(const uint8_t type[4], const char* fourcc) {
  return type[0] == static_cast<uint8_t>(fourcc[0]) && type[1] == static_cast<uint8_t>(fourcc[1]) &&
         type[2] == static_cast<uint8_t>(fourcc[2]) && type[3] == static_cast<uint8_t>(fourcc[3]);
}

}  // namespace oxel

#endif
