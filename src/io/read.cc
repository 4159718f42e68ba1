#include "io/read.h"

#include <inttypes.h>

#include "core/diag.h"

namespace oxel {

oxelResult oxelIORead(oxelIO* io, uint64_t offset, size_t size, oxelROData* out, oxelDiagnostics* diag) {
  // Start from an empty span, so a reader that answers OK without writing
  // *out delivers nothing rather than stack garbage.
  oxelROData span = {nullptr, 0};
  const oxelResult result = io->read(io, 0, offset, size, &span);
  // Waiting for bytes is a state, not a failure; everything else says why.
  if (result == OXEL_RESULT_WAITING_ON_IO) return result;
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Reading %zu bytes at offset %" PRIu64 " failed: %s", size, offset,
                oxelResultToString(result));
  }
  if (!span.data && span.size != 0) {
    return fail(diag, OXEL_RESULT_IO_ERROR, "oxelIO read of %zu bytes at offset %" PRIu64 " answered %zu bytes without data",
                size, offset, span.size);
  }
  // Bytes past the ones asked for are not ours to look at.
  if (span.size > size) span.size = size;
  // Callers copy from the span even when it is empty; memcpy wants a real
  // pointer then too.
  static const uint8_t kNoBytes[1] = {0};
  if (span.size == 0) span.data = kNoBytes;
  *out = span;
  return OXEL_RESULT_OK;
}

}  // namespace oxel
