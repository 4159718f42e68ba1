/*
 * Releases a reader through its own destroy hook, ignoring null.
 */
#include "oxel/oxel.h"

extern "C" {

OXEL_API void oxelIODestroy(oxelIO* io) {
  if (io && io->destroy) io->destroy(io);
}

}  // extern "C"
