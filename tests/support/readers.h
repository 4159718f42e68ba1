#ifndef OXEL_TESTS_SUPPORT_READERS_H
#define OXEL_TESTS_SUPPORT_READERS_H

#include <stdint.h>

#include <vector>

#include "oxel/oxel.h"

namespace oxel::test {

// What a reader was asked for.
struct ReadLog {
  struct Read {
    uint64_t offset;
    size_t size;
  };
  std::vector<Read> reads;
  uint64_t bytesDelivered = 0;
};

// A caller-side reader over a copy of bytes, as an application would write
// one for data that arrives over a network: only the first `available`
// bytes have arrived, and a read that needs more answers
// OXEL_RESULT_WAITING_ON_IO. Every request is logged. persistent chooses
// whether spans stay valid (a copy per read otherwise, overwritten by the
// next read). The reader owns its copy; destroy it with oxelIODestroy (or
// hand it to a decoder).
struct DripReader {
  oxelIO io;  // first, so the record is its oxelIO
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> scratch;
  size_t available;
  bool knowsSize;  // report sizeHint
  ReadLog* log;
};

DripReader* createDripReader(const std::vector<uint8_t>& bytes, size_t available, bool persistent,
                             bool knowsSize, ReadLog* log);

// How a GuardedReader answers a read that has bytes to give.
enum class SpanFault {
  kNone,      // keeps the contract
  kNullData,  // OK with a null span that claims the bytes
  kLonger,    // the span claims `extra` bytes past those asked for
  kShorter,   // half the bytes asked for, even far from the end
};

// A caller-side reader whose every span lies in pages of its own, read-only,
// ending right against an inaccessible page, with another inaccessible page
// before its first page: reading outside a span, or writing into one, faults
// even in a build without sanitizers. Unless persistent, a span's pages
// become inaccessible at the next read, so a span kept past it faults too.
// Only the first `available` bytes have arrived; a read that needs more
// answers OXEL_RESULT_WAITING_ON_IO. Fields may change between reads.
// Destroy it with oxelIODestroy (or hand it to a decoder).
struct GuardedReader {
  oxelIO io;  // first, so the record is its oxelIO
  std::vector<uint8_t> bytes;
  size_t available;
  SpanFault fault = SpanFault::kNone;
  size_t extra = 0;  // for kLonger
  ReadLog::Read lastRead = {0, 0};
  struct Mapping {
    void* base;
    size_t size;
  };
  std::vector<Mapping> mappings;  // every span's pages, unmapped at destroy
};

GuardedReader* createGuardedReader(const std::vector<uint8_t>& bytes, size_t available, bool persistent,
                                   bool knowsSize);

}  // namespace oxel::test

#endif
