#include "support/readers.h"

#include <string.h>

#include <algorithm>

namespace oxel::test {
namespace {

oxelResult dripRead(oxelIO* io, uint32_t readFlags, uint64_t offset, size_t size, oxelROData* out) {
  auto* reader = reinterpret_cast<DripReader*>(io);
  if (reader->log) reader->log->reads.push_back({offset, size});
  if (readFlags != 0 || offset > reader->bytes.size()) return OXEL_RESULT_IO_ERROR;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, reader->bytes.size() - offset));
  if (offset + n > reader->available) return OXEL_RESULT_WAITING_ON_IO;
  if (reader->log) reader->log->bytesDelivered += n;
  if (io->persistent) {
    out->data = reader->bytes.data() + offset;
  } else {
    // Mimic a reader with one buffer that the next read overwrites.
    reader->scratch.assign(reader->bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                           reader->bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
    out->data = reader->scratch.data();
  }
  out->size = n;
  return OXEL_RESULT_OK;
}

void dripDestroy(oxelIO* io) { delete reinterpret_cast<DripReader*>(io); }

}  // namespace

DripReader* createDripReader(const std::vector<uint8_t>& bytes, size_t available, bool persistent,
                             bool knowsSize, ReadLog* log) {
  auto* reader = new DripReader();
  memset(&reader->io, 0, sizeof(reader->io));
  reader->io.destroy = dripDestroy;
  reader->io.read = dripRead;
  reader->io.persistent = persistent ? 1 : 0;
  reader->io.sizeHint = knowsSize ? bytes.size() : 0;
  reader->bytes = bytes;
  reader->available = available;
  reader->knowsSize = knowsSize;
  reader->log = log;
  return reader;
}

}  // namespace oxel::test
