/* Describes AVIF files and decodes their frames, then encodes every still
 * again and decodes the result, using the public API only.
 * Usage: oxel_peek FILE... */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "oxel/oxel.h"

/* Wall-clock time in seconds; callers use only the difference between two readings. */
static double seconds(void) {
  struct timespec now;
  timespec_get(&now, TIME_UTC);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int reencode(const char* path);

/* Returns 0 on success and 1 on failure. For a still, the outcome of reencode becomes the outcome
   for the file. */
static int describe(const char* path) {
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  /* Report clean apertures as stored instead of refusing half-pixel ones. */
  decoder->strictFlags &= ~(oxelStrictFlags)OXEL_STRICT_CLAP_VALID;
  decoder->maxThreads = 4;
  /* The clock starts before the file is opened, so the reported time covers reading and parsing as
     well as decoding. */
  const double start = seconds();
  oxelResult result = oxelDecoderSetIOFile(decoder, path);
  if (result == OXEL_RESULT_OK) result = oxelDecoderParse(decoder);
  if (result != OXEL_RESULT_OK) {
    printf("%s: not readable as AVIF: %s %s\n", path, oxelResultToString(result), decoder->diag.error);
    oxelDecoderDestroy(decoder);
    return 1;
  }
  /* The decoder owns this image, so the pointer must not be used once the decoder is destroyed. */
  const oxelImage* image = decoder->image;
  printf("%s: %ux%u, %u-bit %s, %s range, CICP %u/%u/%u%s%s, %d frame(s)\n", path, image->width, image->height,
         image->depth, oxelPixelFormatToString(image->yuvFormat), image->yuvRange == OXEL_RANGE_FULL ? "full" : "limited",
         image->colorPrimaries, image->transferCharacteristics, image->matrixCoefficients,
         decoder->alphaPresent ? ", alpha" : "", image->icc.size ? ", ICC profile" : "", decoder->imageCount);
  int frames = 0;
  while ((result = oxelDecoderNextImage(decoder)) == OXEL_RESULT_OK) ++frames;
  const double elapsed = seconds() - start;
  /* The loop above ends on the first result that is not OK. Only this one means the end of the
     sequence; others are decoding errors, even after some good frames. */
  if (result != OXEL_RESULT_NO_IMAGES_REMAINING) {
    printf("  decoding failed: %s %s\n", oxelResultToString(result), decoder->diag.error);
    oxelDecoderDestroy(decoder);
    return 1;
  }
  printf("  decoded %d frame(s) of %ux%u in %.1f ms\n", frames, decoder->image->width, decoder->image->height,
         elapsed * 1000.0);
  /* Counts the frames that were decoded, not the number the file announced. The decoder can then
     go, because reencode opens the path again with its own. */
  const int still = frames == 1;
  oxelDecoderDestroy(decoder);
  return still ? reencode(path) : 0;
}

/* Luma PSNR between two images of one size and depth. */
static double lumaPsnr(const oxelImage* a, const oxelImage* b) {
  double sum = 0;
  /* Wide samples take two bytes each, so sample x starts at byte 2 * x. memcpy reads them without
     relying on the alignment of the row pointer. */
  const int wide = oxelImageUsesU16(a);
  for (uint32_t y = 0; y < a->height; ++y) {
    const uint8_t* ra = a->yuvPlanes[OXEL_CHANNEL_Y] + (size_t)y * a->yuvRowBytes[OXEL_CHANNEL_Y];
    const uint8_t* rb = b->yuvPlanes[OXEL_CHANNEL_Y] + (size_t)y * b->yuvRowBytes[OXEL_CHANNEL_Y];
    for (uint32_t x = 0; x < a->width; ++x) {
      double d;
      if (wide) {
        uint16_t va, vb;
        memcpy(&va, ra + 2 * x, 2);
        memcpy(&vb, rb + 2 * x, 2);
        d = (double)va - (double)vb;
      } else {
        d = (double)ra[x] - (double)rb[x];
      }
      sum += d * d;
    }
  }
  /* The largest sample value: 255 at 8 bits, 1023 at 10. */
  const double peak = (double)((1u << a->depth) - 1);
  /* Identical planes would divide by zero, so they give infinity. If every 8-bit sample is off by
     one, sum equals the pixel count and the result is 10 * log10(65025), about 48.1 dB. Starting
     the product with peak keeps it in double, out of reach of 32-bit overflow. */
  return sum == 0 ? INFINITY : 10.0 * log10(peak * peak * a->width * a->height / sum);
}

/* Encodes the file's first frame at quality 80 and decodes the result. */
static int reencode(const char* path) {
  int status = 1;
  oxelDecoder* decoder = oxelDecoderCreate();
  oxelDecoder* check = oxelDecoderCreate();
  oxelEncoder* encoder = oxelEncoderCreate();
  oxelImage* source = oxelImageCreateEmpty();
  oxelImage* back = oxelImageCreateEmpty();
  /* Empty from the start, because the jumps to done can reach oxelRWDataFree before anything was
     encoded. */
  oxelRWData file = {NULL, 0};
  if (!decoder || !check || !encoder || !source || !back) {
    fprintf(stderr, "out of memory\n");
    goto done;
  }
  /* The picture is read into source, separate from the decoder's own image, and must live until
     the PSNR comparison at the end. */
  oxelResult result = oxelDecoderReadFile(decoder, source, path);
  if (result != OXEL_RESULT_OK) goto done;
  encoder->quality = 80;
  encoder->speed = 6;
  encoder->maxThreads = 4;
  const double start = seconds();
  result = oxelEncoderWrite(encoder, source, &file);
  const double encoded = seconds();
  if (result == OXEL_RESULT_OK) result = oxelDecoderReadMemory(check, back, file.data, file.size);
  const double decoded = seconds();
  if (result != OXEL_RESULT_OK) {
    /* Either the encoder or the second decoder may have failed, so the texts of both are printed. */
    printf("  re-encoding failed: %s %s%s\n", oxelResultToString(result), encoder->diag.error, check->diag.error);
    goto done;
  }
  printf("  encoded again at quality 80: %zu bytes in %.1f ms, decoded back in %.1f ms, luma PSNR %.2f dB%s\n",
         file.size, (encoded - start) * 1000.0, (decoded - encoded) * 1000.0, lumaPsnr(source, back),
         back->alphaPlane ? ", alpha kept" : "");
  status = 0;
/* Success and failure both end here. Creation may have failed for some of the objects, hence the
   checks, and status is still 1 unless the last step was reached. */
done:
  oxelRWDataFree(&file);
  if (back) oxelImageDestroy(back);
  if (source) oxelImageDestroy(source);
  if (encoder) oxelEncoderDestroy(encoder);
  if (check) oxelDecoderDestroy(check);
  if (decoder) oxelDecoderDestroy(decoder);
  return status;
}

int main(int argc, char** argv) {
  char codecs[256];
  oxelCodecVersions(codecs);
  printf("oxel %s (%s)\n", oxelVersion(), codecs);
  int status = 0;
  /* A failing file does not stop the later ones; the OR keeps its 1 for the exit status. Without
     arguments only the version line is printed and the status is 0. */
  for (int i = 1; i < argc; ++i) status |= describe(argv[i]);
  return status;
}
