#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <string.h>

#include <type_traits>

#include "codec/aom_codec.h"
#include "codec/codec.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// libaom copies the bitstream's colour codes into enum fields without
// checking them, so a field may hold a value its enumeration lacks; reading
// it as the enumeration would be undefined, its bytes are read instead.
template <typename Enum>
uint32_t rawEnum(const Enum& field) {
  typename std::underlying_type<Enum>::type value;
  static_assert(sizeof(value) == sizeof(field), "an enumeration is stored as its underlying type");
  memcpy(&value, &field, sizeof(value));
  return static_cast<uint32_t>(value);
}

// libaom takes the thread count unsigned and fails to decode when it is huge
// (a negative setting would become huge too), so it is bounded like the
// encoder's: at least one, at most 64.
constexpr int32_t kMaxDecoderThreads = 64;

unsigned int decoderThreads(int32_t maxThreads) {
  if (maxThreads < 1) return 1;
  if (maxThreads > kMaxDecoderThreads) return kMaxDecoderThreads;
  return static_cast<unsigned int>(maxThreads);
}

// A context whose controls failed is destroyed again, so that every later
// call fails the same way instead of decoding with the wrong operating point
// or layer output.
bool initializeDecoder(const oxelCodec* codec, oxelAomCodecState* state) {
  aom_codec_dec_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.threads = decoderThreads(codec->maxThreads);
  cfg.w = 0;
  cfg.h = 0;
  // 8-bit streams then come in 8-bit buffers and deeper ones in 16-bit
  // buffers, which is how oxelImage stores samples.
  cfg.allow_lowbitdepth = 1;
  if (aom_codec_dec_init(&state->decoder, aom_codec_av1_dx(), &cfg, 0) != AOM_CODEC_OK) return false;
  state->decoderInitialized = 1;
  const int allLayers = codec->allLayers ? 1 : 0;
  const int operatingPoint = codec->operatingPoint;
  if (aom_codec_control(&state->decoder, AV1D_SET_OUTPUT_ALL_LAYERS, allLayers) != AOM_CODEC_OK ||
      aom_codec_control(&state->decoder, AV1D_SET_OPERATING_POINT, operatingPoint) != AOM_CODEC_OK) {
    aom_codec_destroy(&state->decoder);
    state->decoderInitialized = 0;
    return false;
  }
  state->iter = nullptr;
  state->image = nullptr;
  return true;
}

// Pending frames of an earlier sample are taken as they come; only the
// frames of the sample fed here are filtered by its spatial layer. False
// when libaom rejects the sample; *frame is null when no frame is left.
bool nextFrame(oxelAomCodecState* state, const oxelDecodeSample* sample, aom_image_t** frame) {
  uint8_t wantedLayer = OXEL_SPATIAL_ID_UNSET;
  for (;;) {
    aom_image_t* candidate = aom_codec_get_frame(&state->decoder, &state->iter);
    if (candidate) {
      if (wantedLayer != OXEL_SPATIAL_ID_UNSET && candidate->spatial_id != wantedLayer) continue;
      state->image = candidate;
      *frame = candidate;
      return true;
    }
    if (!sample) {
      *frame = nullptr;
      return true;
    }
    // Decoding releases the buffers of the frames handed out before.
    state->iter = nullptr;
    state->image = nullptr;
    if (aom_codec_decode(&state->decoder, sample->data.data, sample->data.size, nullptr) != AOM_CODEC_OK) return false;
    wantedLayer = sample->spatialID;
    sample = nullptr;
  }
}

bool mapFormat(aom_img_fmt_t format, oxelPixelFormat* yuvFormat) {
  switch (format) {
    case AOM_IMG_FMT_I420:
    case AOM_IMG_FMT_AOMI420:
    case AOM_IMG_FMT_I42016:
      *yuvFormat = OXEL_PIXEL_FORMAT_YUV420;
      return true;
    case AOM_IMG_FMT_I422:
    case AOM_IMG_FMT_I42216:
      *yuvFormat = OXEL_PIXEL_FORMAT_YUV422;
      return true;
    case AOM_IMG_FMT_I444:
    case AOM_IMG_FMT_I44416:
      *yuvFormat = OXEL_PIXEL_FORMAT_YUV444;
      return true;
    default:
      return false;
  }
}

// The image record reads one byte per sample up to depth 8 and two beyond,
// so a frame whose buffer width disagrees with its depth would be read past
// its rows; such a frame, or one without usable planes, is refused.
bool frameLayoutUsable(const aom_image_t* frame, int planeCount) {
  if (frame->d_w == 0 || frame->d_h == 0 || frame->bit_depth == 0 || frame->bit_depth > 16) return false;
  const bool wideSamples = (frame->fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0;
  if (wideSamples != (frame->bit_depth > 8)) return false;
  for (int i = 0; i < planeCount; ++i)
    if (!frame->planes[i] || frame->stride[i] <= 0) return false;
  return true;
}

oxelBool describeColor(const aom_image_t* frame, oxelImage* image) {
  oxelPixelFormat yuvFormat;
  if (!mapFormat(frame->fmt, &yuvFormat)) return 0;
  const bool monochrome = frame->monochrome != 0;
  if (monochrome) yuvFormat = OXEL_PIXEL_FORMAT_YUV400;
  const int planeCount = monochrome ? 1 : 3;
  if (!frameLayoutUsable(frame, planeCount)) return 0;

  // A record being reshaped loses every plane, alpha included: none of them
  // fits the new picture.
  if (image->width != 0 && image->height != 0 &&
      (image->width != frame->d_w || image->height != frame->d_h || image->depth != frame->bit_depth ||
       image->yuvFormat != yuvFormat)) {
    oxelImageFreePlanes(image, OXEL_PLANES_ALL);
  }
  image->width = frame->d_w;
  image->height = frame->d_h;
  image->depth = frame->bit_depth;
  image->yuvFormat = yuvFormat;
  image->yuvRange = rawEnum(frame->range) != AOM_CR_STUDIO_RANGE ? OXEL_RANGE_FULL : OXEL_RANGE_LIMITED;
  image->yuvChromaSamplePosition = static_cast<oxelChromaSamplePosition>(rawEnum(frame->csp));
  image->colorPrimaries = static_cast<uint16_t>(rawEnum(frame->cp));
  image->transferCharacteristics = static_cast<uint16_t>(rawEnum(frame->tc));
  image->matrixCoefficients = static_cast<uint16_t>(rawEnum(frame->mc));

  oxelImageFreePlanes(image, OXEL_PLANES_YUV);
  for (int i = 0; i < planeCount; ++i) {
    image->yuvPlanes[i] = frame->planes[i];
    image->yuvRowBytes[i] = static_cast<uint32_t>(frame->stride[i]);
  }
  image->imageOwnsYUVPlanes = 0;
  return 1;
}

// Alpha joins whatever the record already holds, so it must match it; the
// colour description is left alone.
oxelBool describeAlpha(const aom_image_t* frame, oxelBool* isLimitedRangeAlpha, oxelImage* image) {
  if (!frameLayoutUsable(frame, 1)) return 0;
  if (image->width != 0 && image->height != 0 &&
      (image->width != frame->d_w || image->height != frame->d_h || image->depth != frame->bit_depth)) {
    return 0;
  }
  image->width = frame->d_w;
  image->height = frame->d_h;
  image->depth = frame->bit_depth;
  oxelImageFreePlanes(image, OXEL_PLANES_A);
  image->alphaPlane = frame->planes[0];
  image->alphaRowBytes = static_cast<uint32_t>(frame->stride[0]);
  image->imageOwnsAlphaPlane = 0;
  if (isLimitedRangeAlpha) *isLimitedRangeAlpha = rawEnum(frame->range) == AOM_CR_STUDIO_RANGE ? 1 : 0;
  return 1;
}

}  // namespace

oxelBool aomCodecGetNextImage(oxelCodec* codec, const oxelDecodeSample* sample, oxelBool alpha,
                              oxelBool* isLimitedRangeAlpha, oxelImage* image) {
  oxelAomCodecState* state = static_cast<oxelAomCodecState*>(codec->internal);
  if (!state->decoderInitialized && !initializeDecoder(codec, state)) return 0;
  aom_image_t* frame;
  if (!nextFrame(state, sample, &frame)) return 0;
  if (!frame) {
    // Alpha may have fewer frames than colour (one layer under progressive
    // colour layers): the last alpha frame is handed out again, as long as
    // no decode call has released it since.
    if (!alpha || !state->image) return 0;
    frame = state->image;
  }
  return alpha ? describeAlpha(frame, isLimitedRangeAlpha, image) : describeColor(frame, image);
}

void aomCodecDestroyInternal(oxelCodec* codec) {
  oxelAomCodecState* state = static_cast<oxelAomCodecState*>(codec->internal);
  if (!state) return;
  if (state->decoderInitialized) aom_codec_destroy(&state->decoder);
  if (state->encoderInitialized) aom_codec_destroy(&state->encoder);
  oxelFree(state);
  codec->internal = nullptr;
}

}  // namespace oxel
