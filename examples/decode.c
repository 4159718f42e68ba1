/* Decodes the first frame of an AVIF file and writes it as a PNG (8 bits per
 * channel, or 16 for deeper files; RGBA when the file has alpha), using the
 * library's public API and libpng.
 * Usage: oxel_decode_example IN.avif OUT.png */
#include <png.h>
#include <setjmp.h>
#include <stdio.h>

#include "oxel/oxel.h"

/* libpng wants 16-bit samples big-endian; the converter writes them in the
 * machine's order, so the writer swaps them on little-endian machines. */
static int writePng(const char* path, const oxelRGBImage* rgb) {
  FILE* out = fopen(path, "wb");
  if (!out) return 0;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  volatile int ok = 0; /* read after a longjmp */
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, out);
    png_set_IHDR(png, info, rgb->width, rgb->height, rgb->depth > 8 ? 16 : 8,
                 rgb->format == OXEL_RGB_FORMAT_RGBA ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const uint16_t one = 1;
    if (rgb->depth > 8 && *(const uint8_t*)&one == 1) png_set_swap(png);
    for (uint32_t y = 0; y < rgb->height; ++y) png_write_row(png, rgb->pixels + (size_t)y * rgb->rowBytes);
    png_write_end(png, NULL);
    ok = 1;
  }
  png_destroy_write_struct(&png, &info);
  return fclose(out) == 0 && ok;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s IN.avif OUT.png\n", argv[0]);
    return 2;
  }
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) return 1;
  int status = 1;
  oxelRGBImage rgb = {0};
  oxelResult result = oxelDecoderSetIOFile(decoder, argv[1]);
  if (result == OXEL_RESULT_OK) result = oxelDecoderParse(decoder);
  if (result == OXEL_RESULT_OK) result = oxelDecoderNextImage(decoder);
  if (result != OXEL_RESULT_OK) {
    fprintf(stderr, "%s: %s %s\n", argv[1], oxelResultToString(result), decoder->diag.error);
    goto done;
  }

  /* decoder->image holds planar YUV; its planes stay valid until the next
   * decode call. */
  const oxelImage* image = decoder->image;
  printf("%ux%u, %u-bit %s, %s range, %d frame(s)%s\n", image->width, image->height, image->depth,
         oxelPixelFormatToString(image->yuvFormat), image->yuvRange == OXEL_RANGE_FULL ? "full" : "limited",
         decoder->imageCount, image->alphaPlane ? ", alpha" : "");
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    if (oxelImagePlane(image, c))
      printf("  plane %d: %ux%u samples, %u bytes per row\n", c, oxelImagePlaneWidth(image, c),
             oxelImagePlaneHeight(image, c), oxelImagePlaneRowBytes(image, c));
  }

  /* Interleaved RGB(A) at 8 or 16 bits. The clean aperture, rotation and
   * mirror of image->transformFlags are left out here: the PNG shows the
   * picture as coded. */
  oxelRGBImageSetDefaults(&rgb, image);
  rgb.format = image->alphaPlane ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  rgb.depth = image->depth > 8 ? 16 : 8;
  result = oxelRGBImageAllocatePixels(&rgb);
  if (result == OXEL_RESULT_OK) result = oxelImageYUVToRGB(image, &rgb);
  if (result != OXEL_RESULT_OK) {
    fprintf(stderr, "conversion failed: %s\n", oxelResultToString(result));
    goto done;
  }
  if (!writePng(argv[2], &rgb)) {
    fprintf(stderr, "cannot write %s\n", argv[2]);
    goto done;
  }
  printf("wrote %s\n", argv[2]);
  status = 0;
done:
  oxelRGBImageFreePixels(&rgb);
  oxelDecoderDestroy(decoder);
  return status;
}
