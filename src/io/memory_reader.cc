/*
 * Serves reads from a caller's memory block without copying it: the span handed out points into
 * the block, which must outlive the reader and the spans.
 */
#include "io/readers.h"

namespace oxel {
namespace {

oxelResult memoryReaderRead(oxelIO* io, uint32_t readFlags, uint64_t offset, size_t size,
                            oxelROData* out) {
  if (readFlags != 0) return OXEL_RESULT_IO_ERROR;
  const oxelROData& block = reinterpret_cast<oxelIOMemoryReader*>(io)->rodata;
  // 64-bit comparison: a large offset must not wrap into the block on a
  // 32-bit size_t.
  if (offset > uint64_t{block.size}) return OXEL_RESULT_IO_ERROR;
  const size_t available = block.size - static_cast<size_t>(offset);
  out->data = block.data + offset;
  // With a 10-byte block, asking for 5 at offset 8 gives 2 bytes; offset 10 gives OK and an empty
  // span.
  out->size = size < available ? size : available;
  return OXEL_RESULT_OK;
}

void memoryReaderDestroy(oxelIO* io) { oxelFree(io); }

}  // namespace
}  // namespace oxel

extern "C" {

OXEL_API oxelIO* oxelIOCreateMemoryReader(const uint8_t* data, size_t size) {
  using namespace oxel;
  auto* reader = static_cast<oxelIOMemoryReader*>(oxelAlloc(sizeof(oxelIOMemoryReader)));
  if (!reader) return nullptr;
  *reader = {};
  reader->io.destroy = memoryReaderDestroy;
  reader->io.read = memoryReaderRead;
  reader->io.sizeHint = size;
  reader->io.persistent = 1;
  reader->rodata.data = data;
  reader->rodata.size = size;
  // Must equal the allocated address, since memoryReaderDestroy frees this pointer.
  return &reader->io;
}

}  // extern "C"
