/*
 * Runs one complete decode to 8-bit RGB(A), or one complete encode, per call. The two inner
 * functions report an oxelResult and error text; the two outer ones wrap them for callers holding
 * plain buffers, and reduce the outcome to 0 or 1. A coder is created and destroyed within each
 * call, so no state carries over. Each step runs only while the result is still OK, and failures
 * fall through to the same cleanup as success.
 */
#include "capi_work.h"

#include <stdio.h>
#include <string.h>

/* Uses the result's name when the diagnostics hold no text. The error buffer must have the full
   diagnostics size, since that is the limit given to snprintf. */
static void keepError(char* error, const char* text, oxelResult result) {
  snprintf(error, OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE, "%s", text && text[0] ? text : oxelResultToString(result));
}

oxelResult oxelBenchDecodeToRGB(const uint8_t* data, size_t size, int32_t threads, oxelRGBImage* rgb, char* error) {
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) return OXEL_RESULT_OUT_OF_MEMORY;
  decoder->maxThreads = threads;
  oxelResult r = oxelDecoderSetIOMemory(decoder, data, size);
  if (r == OXEL_RESULT_OK) r = oxelDecoderParse(decoder);
  if (r == OXEL_RESULT_OK) r = oxelDecoderNextImage(decoder);
  if (r == OXEL_RESULT_OK) {
    /* Defaults come first because they would overwrite the depth and format set below, and
       allocation comes last because those two decide the size of a row. */
    oxelRGBImageSetDefaults(rgb, decoder->image);
    rgb->depth = 8;
    rgb->format = decoder->image->alphaPlane ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
    rgb->maxThreads = threads;
    r = oxelRGBImageAllocatePixels(rgb);
    if (r == OXEL_RESULT_OK) r = oxelImageYUVToRGB(decoder->image, rgb);
  }
  /* The text lives inside the decoder, so it must be copied before the decoder is destroyed. */
  if (r != OXEL_RESULT_OK) keepError(error, decoder->diag.error, r);
  oxelDecoderDestroy(decoder);
  return r;
}

oxelResult oxelBenchEncodeRGB(const oxelRGBImage* rgb, int32_t threads, size_t* encodedSize, char* error) {
  oxelImage* image = oxelImageCreate(rgb->width, rgb->height, 8, OXEL_PIXEL_FORMAT_YUV420);
  oxelEncoder* encoder = oxelEncoderCreate();
  oxelResult r = image && encoder ? OXEL_RESULT_OK : OXEL_RESULT_OUT_OF_MEMORY;
  oxelRWData output = {NULL, 0};
  if (r == OXEL_RESULT_OK) {
    encoder->maxThreads = threads;
    encoder->speed = 6;
    encoder->quality = 60;
    encoder->qualityAlpha = 60;
    /* The conversion's defaults for this image, as the package takes them. */
    oxelRGBImage source;
    oxelRGBImageSetDefaults(&source, image);
    source.depth = rgb->depth;
    source.format = rgb->format;
    source.pixels = rgb->pixels;
    source.rowBytes = rgb->rowBytes;
    r = oxelImageRGBToYUV(image, &source);
    if (r == OXEL_RESULT_OK) r = oxelEncoderAddImage(encoder, image, 1, OXEL_ADD_IMAGE_FLAG_SINGLE);
    if (r == OXEL_RESULT_OK) r = oxelEncoderFinish(encoder, &output);
    if (r != OXEL_RESULT_OK) keepError(error, encoder->diag.error, r);
  }
  *encodedSize = output.size;
  /* output starts as NULL and 0, so this also works when encoding stopped early. The size has to
     be read before the buffer is released. */
  oxelRWDataFree(&output);
  if (encoder) oxelEncoderDestroy(encoder);
  if (image) oxelImageDestroy(image);
  return r;
}

int oxelBenchDecode(const uint8_t* data, size_t size, int32_t threads) {
  char error[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  oxelRGBImage rgb;
  if (oxelBenchDecodeToRGB(data, size, threads, &rgb, error) != OXEL_RESULT_OK) return 1;
  oxelRGBImageFreePixels(&rgb);
  return 0;
}

int oxelBenchEncode(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, int32_t threads) {
  char error[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  oxelRGBImage rgb;
  memset(&rgb, 0, sizeof rgb);
  rgb.width = width;
  rgb.height = height;
  rgb.depth = 8;
  /* A channel count other than 4 is taken as RGB, so callers pass 3 or 4. Rows are packed: 640 RGB
     pixels give 1920 bytes per row. */
  rgb.format = channels == 4 ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  /* The record's pointer is not const, but here the pixels serve only as the source of the
     conversion. */
  rgb.pixels = (uint8_t*)pixels;
  rgb.rowBytes = width * channels;
  size_t size;
  return oxelBenchEncodeRGB(&rgb, threads, &size, error) == OXEL_RESULT_OK ? 0 : 1;
}
