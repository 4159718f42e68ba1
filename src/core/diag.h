#ifndef OXEL_CORE_DIAG_H
#define OXEL_CORE_DIAG_H

#include "oxel/oxel.h"

namespace oxel {

// Records a message unless diag is null or already holds one: the first
// failure after a clear is the one callers see. Cut to 255 characters.
void oxelDiagnosticsPrintf(oxelDiagnostics* diag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A failure as one act: records the message as oxelDiagnosticsPrintf does
// (an earlier message is kept) and returns code.
oxelResult fail(oxelDiagnostics* diag, oxelResult code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Clears a caller's optional diagnostics record, as entry points taking
// one do first.
inline void clearDiag(oxelDiagnostics* diag) {
  if (diag) oxelDiagnosticsClearError(diag);
}

// Size of a box label buffer: "Box[" + 4 characters + "]" + NUL.
constexpr size_t kBoxLabelSize = 10;

// Writes "Box[xxxx]" for a four-character box type into label.
void oxelFormatBoxLabel(char label[kBoxLabelSize], const char* boxType);

}  // namespace oxel

#endif
