/* Encodes a picture made in memory (an RGBA gradient with a soft round
 * alpha mask) to an AVIF file, using the public API only.
 * Usage: oxel_encode_raw_example OUT.avif [WIDTH HEIGHT] */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "oxel/oxel.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: %s OUT.avif [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const uint32_t width = argc == 4 ? (uint32_t)strtoul(argv[2], NULL, 10) : 320;
  const uint32_t height = argc == 4 ? (uint32_t)strtoul(argv[3], NULL, 10) : 240;
  if (width == 0 || height == 0 || width > 4096 || height > 4096) {
    fprintf(stderr, "WIDTH and HEIGHT must be 1..4096\n");
    return 2;
  }

  /* The source: 8-bit RGBA, rows packed. */
  uint8_t* pixels = malloc((size_t)width * height * 4);
  if (!pixels) return 1;
  const double radius = 0.45 * (width < height ? width : height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = pixels + ((size_t)y * width + x) * 4;
      const double d = hypot(x - width / 2.0, y - height / 2.0);
      p[0] = (uint8_t)(255 * x / (width > 1 ? width - 1 : 1));
      p[1] = (uint8_t)(255 * y / (height > 1 ? height - 1 : 1));
      p[2] = 128;
      p[3] = d < radius ? 255 : (d < radius + 8 ? (uint8_t)(255 * (radius + 8 - d) / 8) : 0);
    }
  }

  int status = 1;
  oxelEncoder* encoder = NULL;
  oxelRWData file = {NULL, 0};
  /* The picture to code: 10-bit 4:2:0, full range, sRGB colours with BT.601
   * coefficients (CICP 1/13/6). */
  oxelImage* image = oxelImageCreate(width, height, 10, OXEL_PIXEL_FORMAT_YUV420);
  if (!image) goto done;
  image->yuvRange = OXEL_RANGE_FULL;
  image->colorPrimaries = 1;
  image->transferCharacteristics = 13;
  image->matrixCoefficients = 6;

  /* The RGB record describes the caller's buffer; RGBToYUV allocates the
   * image's planes (alpha too, since the format has alpha). */
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, image);
  rgb.depth = 8;
  rgb.format = OXEL_RGB_FORMAT_RGBA;
  rgb.pixels = pixels;
  rgb.rowBytes = width * 4;
  oxelResult result = oxelImageRGBToYUV(image, &rgb);
  if (result != OXEL_RESULT_OK) {
    fprintf(stderr, "conversion failed: %s\n", oxelResultToString(result));
    goto done;
  }

  encoder = oxelEncoderCreate();
  if (!encoder) goto done;
  encoder->quality = 70;
  encoder->qualityAlpha = 90;
  encoder->speed = 8;
  result = oxelEncoderWrite(encoder, image, &file);
  if (result != OXEL_RESULT_OK) {
    fprintf(stderr, "encoding failed: %s %s\n", oxelResultToString(result), encoder->diag.error);
    goto done;
  }
  FILE* out = fopen(argv[1], "wb");
  if (!out || fwrite(file.data, 1, file.size, out) != file.size) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    if (out) fclose(out);
    goto done;
  }
  if (fclose(out) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    goto done;
  }
  printf("wrote %s: %zu bytes (colour %zu, alpha %zu)\n", argv[1], file.size, encoder->ioStats.colorOBUSize,
         encoder->ioStats.alphaOBUSize);
  status = 0;
done:
  oxelRWDataFree(&file);
  if (encoder) oxelEncoderDestroy(encoder);
  if (image) oxelImageDestroy(image);
  free(pixels);
  return status;
}
