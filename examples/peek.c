/* Describes AVIF files and decodes their frames, using the public API only.
 * Usage: oxel_peek FILE... */
#include <stdio.h>
#include <time.h>

#include "oxel/oxel.h"

static double seconds(void) {
  struct timespec now;
  timespec_get(&now, TIME_UTC);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int describe(const char* path) {
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  /* Report clean apertures as stored instead of refusing half-pixel ones. */
  decoder->strictFlags &= ~(oxelStrictFlags)OXEL_STRICT_CLAP_VALID;
  decoder->maxThreads = 4;
  const double start = seconds();
  oxelResult result = oxelDecoderSetIOFile(decoder, path);
  if (result == OXEL_RESULT_OK) result = oxelDecoderParse(decoder);
  if (result != OXEL_RESULT_OK) {
    printf("%s: not readable as AVIF: %s %s\n", path, oxelResultToString(result), decoder->diag.error);
    oxelDecoderDestroy(decoder);
    return 1;
  }
  const oxelImage* image = decoder->image;
  printf("%s: %ux%u, %u-bit %s, %s range, CICP %u/%u/%u%s%s, %d frame(s)\n", path, image->width, image->height,
         image->depth, oxelPixelFormatToString(image->yuvFormat), image->yuvRange == OXEL_RANGE_FULL ? "full" : "limited",
         image->colorPrimaries, image->transferCharacteristics, image->matrixCoefficients,
         decoder->alphaPresent ? ", alpha" : "", image->icc.size ? ", ICC profile" : "", decoder->imageCount);
  int frames = 0;
  while ((result = oxelDecoderNextImage(decoder)) == OXEL_RESULT_OK) ++frames;
  const double elapsed = seconds() - start;
  if (result != OXEL_RESULT_NO_IMAGES_REMAINING) {
    printf("  decoding failed: %s %s\n", oxelResultToString(result), decoder->diag.error);
    oxelDecoderDestroy(decoder);
    return 1;
  }
  printf("  decoded %d frame(s) of %ux%u in %.1f ms\n", frames, decoder->image->width, decoder->image->height,
         elapsed * 1000.0);
  oxelDecoderDestroy(decoder);
  return 0;
}

int main(int argc, char** argv) {
  char codecs[256];
  oxelCodecVersions(codecs);
  printf("oxel %s (%s)\n", oxelVersion(), codecs);
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= describe(argv[i]);
  return status;
}
