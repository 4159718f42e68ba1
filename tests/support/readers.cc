/*
 * Serves a private copy of some bytes through oxelIO callbacks, with partial arrival, short-lived
 * spans and deliberately broken answers. Both create functions go through newReader, which fills
 * in the oxelIO at the head of the record; the callbacks cast that pointer back to the record. A
 * read clamps its size to the bytes left before comparing the range with `available`. One reader
 * then points into its copy or a scratch buffer, the other maps guarded pages for the span.
 */
#include "support/readers.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace oxel::test {
namespace {

oxelResult dripRead(oxelIO* io, uint32_t readFlags, uint64_t offset, size_t size, oxelROData* out) {
  auto* reader = reinterpret_cast<DripReader*>(io);
  // Logged before the checks, so refused and waiting requests appear too.
  if (reader->log) reader->log->reads.push_back({offset, size});
  // An offset equal to the size passes and gives an empty span.
  if (readFlags != 0 || offset > reader->bytes.size()) return OXEL_RESULT_IO_ERROR;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, reader->bytes.size() - offset));
  // With 100 bytes of which 40 have arrived, 50 bytes at offset 80 clamp to 20 and wait, while 30
  // at offset 10 end at 40 and are served.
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

// Copies n bytes into fresh pages so that they end where an inaccessible
// page starts; null when the pages cannot be had.
const uint8_t* guardedCopy(GuardedReader* reader, const uint8_t* bytes, size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t dataPages = n == 0 ? 1 : (n + page - 1) / page;
  const size_t size = (dataPages + 2) * page;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  // Recorded before the steps that can fail, so guardedDestroy unmaps the pages even when this
  // returns null.
  reader->mappings.push_back({mapped, size});
  auto* base = static_cast<uint8_t*>(mapped);
  // With 4096-byte pages and n = 5000 there are two data pages; the span starts at 3 * 4096 - 5000
  // = 7288 and ends at 12288, where the last guard page begins.
  uint8_t* data = base + (1 + dataPages) * page - n;
  if (n) memcpy(data, bytes, n);
  // Protection follows the copy, which needs the pages writable.
  if (mprotect(base, page, PROT_NONE) != 0 || mprotect(base + page, dataPages * page, PROT_READ) != 0 ||
      mprotect(base + (1 + dataPages) * page, page, PROT_NONE) != 0) {
    return nullptr;
  }
  return data;
}

oxelResult guardedRead(oxelIO* io, uint32_t readFlags, uint64_t offset, size_t size, oxelROData* out) {
  auto* reader = reinterpret_cast<GuardedReader*>(io);
  reader->lastRead = {offset, size};
  if (readFlags != 0 || offset > reader->bytes.size()) return OXEL_RESULT_IO_ERROR;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, reader->bytes.size() - offset));
  if (offset + n > reader->available) return OXEL_RESULT_WAITING_ON_IO;
  // Returns before the revocation below, so the previous span stays readable and nothing is
  // mapped.
  if (n > 0 && reader->fault == SpanFault::kNullData) {
    out->data = nullptr;
    out->size = n;
    return OXEL_RESULT_OK;
  }
  // Rounds down: a one-byte read becomes an empty span.
  if (reader->fault == SpanFault::kShorter) n /= 2;
  // The previous span is no longer the caller's to read.
  if (!io->persistent && !reader->mappings.empty()) {
    const GuardedReader::Mapping& last = reader->mappings.back();
    // The range stays mapped without access until destroy, so no later mapping can reuse the
    // address and make a stale pointer readable again; the madvise gives back only the memory.
    if (mprotect(last.base, last.size, PROT_NONE) != 0) return OXEL_RESULT_IO_ERROR;
    madvise(last.base, last.size, MADV_DONTNEED);
  }
  const uint8_t* data = guardedCopy(reader, reader->bytes.data() + offset, n);
  if (!data) return OXEL_RESULT_IO_ERROR;
  out->data = data;
  out->size = n;
  if (n > 0 && reader->fault == SpanFault::kLonger) {
    // Only the claim grows: the byte after the n real ones is already in the guard page. The sum
    // saturates instead of wrapping to a small size.
    out->size = reader->extra > SIZE_MAX - n ? SIZE_MAX : n + reader->extra;
  }
  return OXEL_RESULT_OK;
}

void guardedDestroy(oxelIO* io) {
  auto* reader = reinterpret_cast<GuardedReader*>(io);
  // The list lives in the reader, so unmapping comes before the delete.
  for (const GuardedReader::Mapping& mapping : reader->mappings) munmap(mapping.base, mapping.size);
  delete reader;
}

}  // namespace

namespace {

// A reader record with its oxelIO filled in and its own copy of bytes.
template <typename Reader>
Reader* newReader(const std::vector<uint8_t>& bytes, size_t available, bool persistent, bool knowsSize,
                  oxelResult (*read)(oxelIO*, uint32_t, uint64_t, size_t, oxelROData*), void (*destroy)(oxelIO*)) {
  auto* reader = new Reader();
  memset(&reader->io, 0, sizeof(reader->io));
  reader->io.destroy = destroy;
  reader->io.read = read;
  reader->io.persistent = persistent ? 1 : 0;
  // The full size, even when fewer bytes are available.
  reader->io.sizeHint = knowsSize ? bytes.size() : 0;
  reader->bytes = bytes;
  reader->available = available;
  return reader;
}

}  // namespace

DripReader* createDripReader(const std::vector<uint8_t>& bytes, size_t available, bool persistent,
                             bool knowsSize, ReadLog* log) {
  DripReader* reader = newReader<DripReader>(bytes, available, persistent, knowsSize, dripRead, dripDestroy);
  reader->knowsSize = knowsSize;
  reader->log = log;
  return reader;
}

GuardedReader* createGuardedReader(const std::vector<uint8_t>& bytes, size_t available, bool persistent,
                                   bool knowsSize) {
  return newReader<GuardedReader>(bytes, available, persistent, knowsSize, guardedRead, guardedDestroy);
}

}  // namespace oxel::test
