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

}  // namespace oxel::test

#endif
