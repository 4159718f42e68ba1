/*
 * Formats failure text into a caller's fixed-size record. An empty string stands for no error, so
 * the first byte is what both writers test and what the clear function resets.
 */
#include "core/diag.h"

#include <stdarg.h>
#include <stdio.h>

namespace oxel {

void oxelDiagnosticsPrintf(oxelDiagnostics* diag, const char* format, ...) {
  if (!diag || diag->error[0] != '\0') return;
  va_list args;
  va_start(args, format);
  vsnprintf(diag->error, sizeof(diag->error), format, args);
  va_end(args);
  diag->error[sizeof(diag->error) - 1] = '\0';
}

oxelResult fail(oxelDiagnostics* diag, oxelResult code, const char* format, ...) {
  if (diag && diag->error[0] == '\0') {
    va_list args;
    va_start(args, format);
    vsnprintf(diag->error, sizeof(diag->error), format, args);
    va_end(args);
    diag->error[sizeof(diag->error) - 1] = '\0';
  }
  return code;
}

void oxelFormatBoxLabel(char label[kBoxLabelSize], const char* boxType) {
  // The precision stops reading after four characters, so boxType needs no terminator.
  snprintf(label, kBoxLabelSize, "Box[%.4s]", boxType);
}

}  // namespace oxel

// Unlike clearDiag, this requires a non-null diag.
extern "C" OXEL_API void oxelDiagnosticsClearError(oxelDiagnostics* diag) { diag->error[0] = '\0'; }
