#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <string.h>

#include "codec/aom_codec.h"
#include "codec/codec.h"
#include "codec/decoded_frame.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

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

// libaom's record in the adapters' common terms; a layout the image record
// has no format for is OXEL_PIXEL_FORMAT_NONE, which only alpha accepts.
void describeFrame(const aom_image_t* image, oxelDecodedFrame* frame) {
  oxelPixelFormat yuvFormat;
  if (!mapFormat(image->fmt, &yuvFormat)) yuvFormat = OXEL_PIXEL_FORMAT_NONE;
  memset(frame, 0, sizeof(*frame));
  frame->width = image->d_w;
  frame->height = image->d_h;
  frame->depth = image->bit_depth;
  frame->wideSamples = (image->fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0;
  frame->yuvFormat = image->monochrome && yuvFormat != OXEL_PIXEL_FORMAT_NONE ? OXEL_PIXEL_FORMAT_YUV400 : yuvFormat;
  for (int i = 0; i < 3; ++i) {
    frame->planes[i] = image->planes[i];
    frame->rowBytes[i] = image->stride[i];
  }
  frame->limitedRange = rawEnum(image->range) == AOM_CR_STUDIO_RANGE;
  frame->chromaSamplePosition = rawEnum(image->csp);
  frame->colorPrimaries = rawEnum(image->cp);
  frame->transferCharacteristics = rawEnum(image->tc);
  frame->matrixCoefficients = rawEnum(image->mc);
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
  oxelDecodedFrame described;
  describeFrame(frame, &described);
  return alpha ? oxelDecodedFrameDescribeAlpha(&described, isLimitedRangeAlpha, image)
               : oxelDecodedFrameDescribeColor(&described, image);
}

oxelResult aomCodecInit(oxelCodec* codec) {
  oxelAomCodecState* state = static_cast<oxelAomCodecState*>(oxelAlloc(sizeof(oxelAomCodecState)));
  if (!state) return OXEL_RESULT_OUT_OF_MEMORY;
  memset(state, 0, sizeof(*state));
  codec->internal = state;
  codec->getNextImage = aomCodecGetNextImage;
  codec->encodeImage = aomCodecEncodeImage;
  codec->encodeFinish = aomCodecEncodeFinish;
  codec->destroyInternal = aomCodecDestroyInternal;
  return OXEL_RESULT_OK;
}

const char* aomCodecVersion() { return aom_codec_version_str(); }

void aomCodecDestroyInternal(oxelCodec* codec) {
  oxelAomCodecState* state = static_cast<oxelAomCodecState*>(codec->internal);
  if (!state) return;
  if (state->decoderInitialized) aom_codec_destroy(&state->decoder);
  if (state->encoderInitialized) aom_codec_destroy(&state->encoder);
  oxelFree(state);
  codec->internal = nullptr;
}

}  // namespace oxel
