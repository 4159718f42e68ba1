/* A C11 client of the public header: built with every warning an error and
 * linked against the shared library only. */
#include <stdio.h>
#include <string.h>

#include "oxel/oxel.h"

/* Failed checks add to this counter instead of ending the run, so one run can report several
   broken expectations; main turns the total into the exit status. */
static int failures = 0;

static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  check(strcmp(oxelVersion(), "1.3.0") == 0, "version text");
  check(strcmp(oxelResultToString(OXEL_RESULT_TRUNCATED_DATA), "Truncated data") == 0, "result text");

  {
    /* The size field says 20: 4 bytes of size, 4 of type, 4 of major brand, 4 of minor version and
       one compatible brand. */
    static const uint8_t ftyp[] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f',
                                   0, 0, 0, 0,  'm', 'i', 'f', '1'};
    oxelROData input;
    input.data = ftyp;
    input.size = sizeof(ftyp);
    check(oxelPeekCompatibleFileType(&input) == 1, "peek on an avif ftyp");
    /* Twelve bytes end right after the major brand, while the box still declares 20. */
    input.size = 12;
    check(oxelPeekCompatibleFileType(&input) == 0, "peek on a cut ftyp");
  }

  {
    oxelImage* image = oxelImageCreate(5, 3, 10, OXEL_PIXEL_FORMAT_YUV420);
    check(image != NULL, "image create");
    if (image) {
      check(oxelImageAllocatePlanes(image, OXEL_PLANES_ALL) == OXEL_RESULT_OK, "allocate planes");
      /* Halving 5 columns for 4:2:0 rounds up to 3, and 10-bit samples take two bytes each, hence
         6 bytes per row. */
      check(oxelImagePlaneWidth(image, OXEL_CHANNEL_U) == 3, "chroma width");
      check(oxelImagePlaneRowBytes(image, OXEL_CHANNEL_U) == 6, "chroma stride");
      check(oxelImageUsesU16(image) == 1, "16-bit samples");
      oxelImageDestroy(image);
    }
  }

  {
    static const uint8_t bytes[4] = {1, 2, 3, 4};
    oxelIO* io = oxelIOCreateMemoryReader(bytes, sizeof(bytes));
    oxelROData out;
    check(io != NULL, "memory reader");
    if (io) {
      /* Ten bytes are asked for at offset 2 of 4. A read crossing the end succeeds with the 2
         bytes left, starting with value 3. */
      check(io->read(io, 0, 2, 10, &out) == OXEL_RESULT_OK && out.size == 2 && out.data[0] == 3,
            "memory read");
      oxelIODestroy(io);
    }
  }

  {
    oxelRWData raw;
    memset(&raw, 0, sizeof(raw));
    check(oxelRWDataSet(&raw, (const uint8_t*)"abc", 3) == OXEL_RESULT_OK && raw.size == 3, "rwdata set");
    oxelRWDataFree(&raw);
  }

  if (failures == 0) printf("C API smoke test passed\n");
  return failures == 0 ? 0 : 1;
}
