// Checks the fuzz targets make on every public call they drive.
#ifndef OXEL_FUZZ_FUZZ_CHECKS_H
#define OXEL_FUZZ_FUZZ_CHECKS_H

#include <stdio.h>
#include <stdlib.h>

#include "oxel/oxel.h"

// A failure must say why in diag. Waiting for data and running out of
// frames are states, not faults, and carry no message.
inline void oxelFuzzRequireMessage(oxelResult result, const oxelDiagnostics* diag, const char* call) {
  if (result == OXEL_RESULT_OK || result == OXEL_RESULT_WAITING_ON_IO ||
      result == OXEL_RESULT_NO_IMAGES_REMAINING) {
    return;
  }
  if (diag->error[0] == '\0') {
    fprintf(stderr, "%s failed with %s and no message\n", call, oxelResultToString(result));
    abort();
  }
}

#endif  // OXEL_FUZZ_FUZZ_CHECKS_H
