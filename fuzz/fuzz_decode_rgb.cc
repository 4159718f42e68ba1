// Fuzz target over the pixels: decodes the first frames of the input and
// converts each to RGB and back to YUV, scales it and renders its gain map,
// with the conversion settings taken from the input's last four bytes. The
// generated seeds end in a 'free' box that holds them, so the fuzzer can vary
// the settings without breaking the file; in other files they are the last
// bytes of the coded data.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_checks.h"
#include "oxel/oxel.h"

namespace {

constexpr oxelRGBFormat kFormats[] = {
    OXEL_RGB_FORMAT_RGB,  OXEL_RGB_FORMAT_RGBA,    OXEL_RGB_FORMAT_ARGB, OXEL_RGB_FORMAT_BGR,
    OXEL_RGB_FORMAT_BGRA, OXEL_RGB_FORMAT_ABGR,    OXEL_RGB_FORMAT_RGB_565, OXEL_RGB_FORMAT_GRAY,
    OXEL_RGB_FORMAT_GRAYA, OXEL_RGB_FORMAT_AGRAY};
constexpr uint32_t kDepths[] = {8, 10, 12, 16};

// The settings of one run, from the last four bytes of the input.
struct Settings {
  oxelRGBFormat format;
  uint32_t depth;
  bool isFloat;
  oxelChromaUpsampling upsampling;
  oxelChromaDownsampling downsampling;
  bool avoidLibYUV;
  bool ignoreAlpha;
  bool premultiplied;
  int32_t threads;
  bool backToYUV;
  bool scale;
  uint8_t scaleNumerator;  // the scaled size in sixteenths, 1..16
  bool gainMap;
};

Settings readSettings(const uint8_t* data, size_t size) {
  uint8_t b[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && i < size; ++i) b[i] = data[size - 1 - i];
  Settings s;
  s.format = kFormats[b[0] % (sizeof(kFormats) / sizeof(kFormats[0]))];
  s.isFloat = (b[0] >> 4) % 5 == 4;
  s.depth = s.isFloat ? 16 : kDepths[(b[0] >> 4) % 4];
  s.upsampling = static_cast<oxelChromaUpsampling>(b[1] % 5);
  s.downsampling = static_cast<oxelChromaDownsampling>((b[1] >> 3) % 5);
  s.avoidLibYUV = (b[1] >> 6) & 1;
  s.ignoreAlpha = (b[1] >> 7) & 1;
  s.premultiplied = b[2] & 1;
  s.threads = ((b[2] >> 1) & 3) == 3 ? 4 : 1;
  s.backToYUV = (b[2] >> 3) & 1;
  s.scale = (b[2] >> 4) & 1;
  s.gainMap = (b[2] >> 5) & 1;
  s.scaleNumerator = static_cast<uint8_t>(1 + b[3] % 16);
  return s;
}

void describe(oxelRGBImage* rgb, const oxelImage* image, const Settings& s) {
  oxelRGBImageSetDefaults(rgb, image);
  rgb->format = s.format;
  rgb->depth = s.depth;
  rgb->isFloat = s.isFloat;
  rgb->chromaUpsampling = s.upsampling;
  rgb->chromaDownsampling = s.downsampling;
  rgb->avoidLibYUV = s.avoidLibYUV;
  rgb->ignoreAlpha = s.ignoreAlpha;
  rgb->alphaPremultiplied = s.premultiplied;
  rgb->maxThreads = s.threads;
}

// YUV to RGB, and back into a fresh image of the same description.
void convert(const oxelImage* image, const Settings& s) {
  oxelRGBImage rgb;
  describe(&rgb, image, s);
  if (oxelRGBImageAllocatePixels(&rgb) != OXEL_RESULT_OK) return;
  if (oxelImageYUVToRGB(image, &rgb) == OXEL_RESULT_OK && s.backToYUV) {
    oxelImage* back = oxelImageCreate(image->width, image->height, image->depth, image->yuvFormat);
    if (back) {
      back->yuvRange = image->yuvRange;
      back->colorPrimaries = image->colorPrimaries;
      back->transferCharacteristics = image->transferCharacteristics;
      back->matrixCoefficients = image->matrixCoefficients;
      (void)oxelImageRGBToYUV(back, &rgb);
      oxelImageDestroy(back);
    }
  }
  if (s.premultiplied && oxelRGBFormatHasAlpha(rgb.format)) {
    (void)oxelRGBImageUnpremultiplyAlpha(&rgb);
  }
  oxelRGBImageFreePixels(&rgb);
}

void scaleCopy(const oxelImage* image, const Settings& s) {
  oxelImage* copy = oxelImageCreateEmpty();
  if (!copy) return;
  if (oxelImageCopy(copy, image, OXEL_PLANES_ALL) == OXEL_RESULT_OK) {
    const uint32_t w = image->width * s.scaleNumerator / 16;
    const uint32_t h = image->height * s.scaleNumerator / 16;
    oxelDiagnostics diag;
    diag.error[0] = '\0';
    const oxelResult result = oxelImageScale(copy, w ? w : 1, h ? h : 1, &diag);
    oxelFuzzRequireMessage(result, &diag, "oxelImageScale");
    if (result == OXEL_RESULT_OK) convert(copy, s);
  }
  oxelImageDestroy(copy);
}

void renderGainMap(const oxelImage* image, const Settings& s) {
  if (!image->gainMap || !image->gainMap->image) return;
  oxelRGBImage out;
  memset(&out, 0, sizeof(out));
  out.format = oxelRGBFormatHasAlpha(s.format) && !oxelRGBFormatIsGray(s.format) ? OXEL_RGB_FORMAT_RGBA
                                                                                 : OXEL_RGB_FORMAT_RGB;
  out.depth = s.isFloat ? 16 : (s.depth == 8 ? 8 : 16);
  out.isFloat = s.isFloat;
  oxelDiagnostics diag;
  diag.error[0] = '\0';
  // 0.25 to 4 stops of headroom: the gain is blended on some runs and
  // applied whole on others. The output is PQ (16) or linear (8).
  const float headroom = s.scaleNumerator / 4.0f;
  const uint16_t transfer = s.premultiplied ? 16 : 8;
  const oxelResult result = oxelImageApplyGainMap(image, image->gainMap, headroom, image->colorPrimaries,
                                                  transfer, &out, nullptr, &diag);
  oxelFuzzRequireMessage(result, &diag, "oxelImageApplyGainMap");
  oxelRGBImageFreePixels(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Settings s = readSettings(data, size);
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) return 0;
  // Small pictures only, so that every input decodes and converts quickly.
  decoder->imageSizeLimit = 256 * 256;
  decoder->imageDimensionLimit = 512;
  decoder->imageCountLimit = 16;
  decoder->maxThreads = s.threads;
  decoder->strictFlags = 0;
  decoder->allowProgressive = 1;
  if (s.gainMap) {
    decoder->imageContentToDecode = OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA | OXEL_IMAGE_CONTENT_GAIN_MAP;
  }
  oxelResult result = oxelDecoderSetIOMemory(decoder, data, size);
  oxelFuzzRequireMessage(result, &decoder->diag, "oxelDecoderSetIOMemory");
  if (result == OXEL_RESULT_OK) {
    result = oxelDecoderParse(decoder);
    oxelFuzzRequireMessage(result, &decoder->diag, "oxelDecoderParse");
  }
  for (int frame = 0; result == OXEL_RESULT_OK && frame < 2; ++frame) {
    result = oxelDecoderNextImage(decoder);
    oxelFuzzRequireMessage(result, &decoder->diag, "oxelDecoderNextImage");
    if (result != OXEL_RESULT_OK) break;
    convert(decoder->image, s);
    if (s.scale) scaleCopy(decoder->image, s);
    if (s.gainMap) renderGainMap(decoder->image, s);
  }
  oxelDecoderDestroy(decoder);
  return 0;
}
