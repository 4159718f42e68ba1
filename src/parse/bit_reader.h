#ifndef OXEL_PARSE_BIT_READER_H
#define OXEL_PARSE_BIT_READER_H

#include <stddef.h>
#include <stdint.h>

namespace oxel {
namespace detail {

// MSB-first bit reader over a bounded byte range, for the AV1 headers.
// Past the end it supplies zero bits and sets error, so a parser may read a
// whole group of fields and check error once afterwards.
struct oxelBitReader {
  const uint8_t* data;
  size_t size;
  size_t position;  // bytes fetched from data
  uint64_t cache;   // the low bitsCached bits are the next ones to deliver
  uint32_t bitsCached;
  bool endOfData;  // the last byte has been fetched
  bool error;      // a fetch went past the end
};

inline void bitReaderStart(oxelBitReader* r, const uint8_t* data, size_t size) {
  r->data = data;
  r->size = size;
  r->position = 0;
  r->cache = 0;
  r->bitsCached = 0;
  r->endOfData = size == 0;
  r->error = false;
}

inline void fetchByte(oxelBitReader* r) {
  uint8_t byte = 0;
  if (r->endOfData) {
    r->error = true;
  } else {
    byte = r->data[r->position++];
    r->endOfData = r->position == r->size;
  }
  r->cache = (r->cache << 8) | byte;
  r->bitsCached += 8;
}

// bitCount is 0..32.
inline uint32_t readBits(oxelBitReader* r, uint32_t bitCount) {
  if (bitCount == 0) return 0;
  // At most 31 bits are left over before a fetch, so 39 fit the cache.
  while (r->bitsCached < bitCount) fetchByte(r);
  r->bitsCached -= bitCount;
  return static_cast<uint32_t>((r->cache >> r->bitsCached) & ((uint64_t{1} << bitCount) - 1));
}

// Whole bytes delivered so far; a partly read byte is not counted.
inline size_t bytesConsumed(const oxelBitReader* r) { return r->position - (r->bitsCached + 7) / 8; }

// Variable-length unsigned code of AV1: leading zeros give the width of the
// value that follows.
inline bool readUvlc(oxelBitReader* r, uint32_t* value) {
  uint32_t leadingZeros = 0;
  while (readBits(r, 1) == 0) {
    // Also ends the loop on truncated data, where every bit reads as zero.
    if (++leadingZeros == 32) return false;
  }
  const uint64_t total = uint64_t{readBits(r, leadingZeros)} + (uint64_t{1} << leadingZeros) - 1;
  if (total >= UINT32_MAX) return false;
  *value = static_cast<uint32_t>(total);
  return true;
}

// Little-endian base-128 value of at most 8 bytes that must fit 32 bits.
inline bool readLeb128(oxelBitReader* r, uint32_t* value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t byte = readBits(r, 8);
    v |= uint64_t{byte & 0x7F} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (v > UINT32_MAX) return false;
      *value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace oxel

#endif
