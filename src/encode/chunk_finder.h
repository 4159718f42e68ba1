#ifndef OXEL_ENCODE_CHUNK_FINDER_H
#define OXEL_ENCODE_CHUNK_FINDER_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"
#include "stream/rw_stream.h"

namespace oxel {

// The first position at or after `from` and before the stream's offset
// where size bytes equal to `bytes` start, or 0: a plain scan, which the
// finder below answers like without scanning.
size_t oxelScanForChunk(const oxelRWStream* s, size_t from, const uint8_t* bytes, size_t size);

// Finds payloads already written to the media data, so that items with
// equal payloads share one extent. The answer is the scan's: the first
// position since the media data began where the bytes occur in what was
// written so far, wherever that is (inside or across earlier payloads).
//
// Every payload that will be looked up is announced before the media data
// is written. As the media data grows, the 4-byte window at every 4th
// position is looked up among the payloads' tails (their last four windows,
// one of which falls on such a position wherever the payload lies), and the
// first position of each tail is kept. So no occurrence of a payload starts
// before what its tails' first positions imply: a lookup checks the earliest
// such candidate, and scans on from there only when the candidate differs
// (payloads ending alike). Payloads shorter than 7 bytes or never announced
// are scanned for from the start. Linear in the media data for payloads with
// distinct tails, and never slower than the scan otherwise.
class ChunkFinder {
 public:
  ChunkFinder() = default;
  ~ChunkFinder();
  ChunkFinder(const ChunkFinder&) = delete;
  ChunkFinder& operator=(const ChunkFinder&) = delete;

  // Makes room for the tails of up to payloadCount payloads.
  oxelResult init(uint32_t payloadCount);
  // Announces a payload that find() will be asked about; at most
  // payloadCount of them, all before the media data begins.
  void expect(const uint8_t* bytes, size_t size);
  // Where the media data begins: its first byte is the next one written.
  void start(const oxelRWStream* s);
  // The scan's answer for the stream as written so far (0: not found).
  size_t find(const oxelRWStream* s, const uint8_t* bytes, size_t size);

 private:
  struct Tail {
    uint32_t bytes;
    size_t first;  // kNotSeen until the tail occurs in the media data
    bool used;
  };
  Tail* slot(uint32_t bytes) const;
  void indexWritten(const oxelRWStream* s);

  Tail* tails_ = nullptr;      // open addressing, tailCapacity_ a power of two
  uint64_t* filter_ = nullptr;  // one bit per hash prefix: tails that may be there
  uint32_t tailCapacity_ = 0;
  uint32_t tailShift_ = 0;    // 64 - log2(tailCapacity_)
  uint32_t filterShift_ = 0;  // 64 - log2(bits of filter_)
  uint32_t expected_ = 0;
  uint32_t payloadCount_ = 0;
  size_t mdatStart_ = 0;
  size_t next_ = 0;  // first window not yet indexed
};

}  // namespace oxel

#endif
