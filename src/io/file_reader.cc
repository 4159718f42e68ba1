#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "io/readers.h"

// A long sequence easily passes 2 GiB, so positions must be 64-bit even
// where long is 32-bit: the build sets _FILE_OFFSET_BITS=64 for that.
static_assert(sizeof(off_t) >= 8, "file positions need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

namespace oxel {
namespace {

// The largest position fseeko can take.
constexpr uint64_t kMaxFilePosition = INT64_MAX;

constexpr size_t kInitialScratchBytes = 1024;

oxelResult fileReaderRead(oxelIO* io, uint32_t readFlags, uint64_t offset, size_t size,
                          oxelROData* out) {
  if (readFlags != 0) return OXEL_RESULT_IO_ERROR;
  auto* reader = reinterpret_cast<oxelIOFileReader*>(io);
  if (offset > io->sizeHint) return OXEL_RESULT_IO_ERROR;
  const uint64_t available = io->sizeHint - offset;
  size_t n = uint64_t{size} < available ? size : static_cast<size_t>(available);
  if (n == 0) {
    out->data = reader->buffer.data;
    out->size = 0;
    return OXEL_RESULT_OK;
  }
  // sizeHint is a public field, so it may claim more than the file could
  // hold; the offset is checked on its own.
  if (offset > kMaxFilePosition) return OXEL_RESULT_IO_ERROR;
  if (reader->buffer.size < n) {
    const oxelResult result = oxelRWDataRealloc(&reader->buffer, n);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (fseeko(reader->f, static_cast<off_t>(offset), SEEK_SET) != 0) return OXEL_RESULT_IO_ERROR;
  // A stale error flag from an earlier read would turn a short read (the file
  // shrank) into an error.
  clearerr(reader->f);
  const size_t got = fread(reader->buffer.data, 1, n, reader->f);
  if (got < n) {
    if (ferror(reader->f)) return OXEL_RESULT_IO_ERROR;
    n = got;
  }
  out->data = reader->buffer.data;
  out->size = n;
  return OXEL_RESULT_OK;
}

void fileReaderDestroy(oxelIO* io) {
  auto* reader = reinterpret_cast<oxelIOFileReader*>(io);
  fclose(reader->f);
  oxelRWDataFree(&reader->buffer);
  oxelFree(reader);
}

// The size of an open file, or -1 when it cannot be taken.
int64_t fileSize(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(f);
  if (end < 0) return -1;
  if (fseeko(f, 0, SEEK_SET) != 0) return -1;
  return static_cast<int64_t>(end);
}

}  // namespace
}  // namespace oxel

extern "C" {

OXEL_API oxelIO* oxelIOCreateFileReader(const char* filename) {
  using namespace oxel;
  if (!filename) return nullptr;
  FILE* f = fopen(filename, "rb");
  if (!f) return nullptr;
  const int64_t size = fileSize(f);
  if (size < 0) {
    fclose(f);
    return nullptr;
  }
  auto* reader = static_cast<oxelIOFileReader*>(oxelAlloc(sizeof(oxelIOFileReader)));
  if (!reader) {
    fclose(f);
    return nullptr;
  }
  *reader = {};
  reader->io.destroy = fileReaderDestroy;
  reader->io.read = fileReaderRead;
  reader->io.sizeHint = static_cast<uint64_t>(size);
  reader->f = f;
  if (oxelRWDataRealloc(&reader->buffer, kInitialScratchBytes) != OXEL_RESULT_OK) {
    fileReaderDestroy(&reader->io);
    return nullptr;
  }
  return &reader->io;
}

}  // extern "C"
