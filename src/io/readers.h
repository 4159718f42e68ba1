#ifndef OXEL_IO_READERS_H
#define OXEL_IO_READERS_H

#include <stdio.h>

#include "oxel/oxel.h"

namespace oxel {

// Layouts of the built-in readers: the oxelIO record comes first, so a
// reader pointer is its oxelIO pointer.
struct oxelIOMemoryReader {
  oxelIO io;
  oxelROData rodata;  // the caller's block, not owned
};

struct oxelIOFileReader {
  oxelIO io;
  oxelRWData buffer;  // scratch for the last read; grows, never shrinks
  FILE* f;
};

}  // namespace oxel

#endif
