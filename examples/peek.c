/* Tells whether files start like AVIF files, using the public API only.
 * Usage: oxel_peek FILE... */
#include <stdio.h>
#include <stdlib.h>

#include "oxel/oxel.h"

int main(int argc, char** argv) {
  int status = 0;
  printf("oxel %s\n", oxelVersion());
  for (int i = 1; i < argc; ++i) {
    oxelIO* io = oxelIOCreateFileReader(argv[i]);
    if (!io) {
      fprintf(stderr, "%s: cannot open\n", argv[i]);
      status = 1;
      continue;
    }
    /* The file type box sits at the start; 256 bytes hold any real one. */
    oxelROData head;
    const oxelResult result = io->read(io, 0, 0, 256, &head);
    if (result != OXEL_RESULT_OK) {
      fprintf(stderr, "%s: %s\n", argv[i], oxelResultToString(result));
      status = 1;
    } else {
      printf("%s: %llu bytes, %s\n", argv[i], (unsigned long long)io->sizeHint,
             oxelPeekCompatibleFileType(&head) ? "AVIF" : "not AVIF");
    }
    oxelIODestroy(io);
  }
  return status;
}
