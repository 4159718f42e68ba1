#ifndef OXEL_IO_READ_H
#define OXEL_IO_READ_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Reads up to size bytes at offset through io->read, holding a caller's
// reader to its contract: on OK *out points at real bytes (never null) and
// holds at most size of them, whatever longer span the reader gave. A span
// that claims bytes without data is OXEL_RESULT_IO_ERROR with a message; the
// reader's own failures, such as OXEL_RESULT_WAITING_ON_IO, pass through.
// Every read of file bytes goes through here. *out is written only on OK.
oxelResult oxelIORead(oxelIO* io, uint64_t offset, size_t size, oxelROData* out, oxelDiagnostics* diag);

}  // namespace oxel

#endif
