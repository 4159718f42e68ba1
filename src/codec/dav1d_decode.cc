#include <dav1d/dav1d.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "codec/codec.h"
#include "codec/dav1d_codec.h"
#include "codec/decoded_frame.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Bounded like the libaom adapter's, so that both take the same settings.
constexpr int32_t kMaxDecoderThreads = 64;

int decoderThreads(int32_t maxThreads) {
  if (maxThreads < 1) return 1;
  if (maxThreads > kMaxDecoderThreads) return kMaxDecoderThreads;
  return maxThreads;
}

// dav1d's messages would go to stderr; the decoder reports failures itself.
void ignoreMessage(void*, const char*, va_list) {}

bool openContext(const oxelCodec* codec, oxelDav1dCodecState* state) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = decoderThreads(codec->maxThreads);
  // One frame in flight: every sample fed comes out before the call
  // returns, which the decoder expects of getNextImage.
  settings.max_frame_delay = 1;
  settings.apply_grain = 1;
  settings.operating_point = codec->operatingPoint;
  settings.all_layers = codec->allLayers ? 1 : 0;
  settings.frame_size_limit = codec->imageSizeLimit;
  settings.logger.cookie = nullptr;
  settings.logger.callback = ignoreMessage;
  return dav1d_open(&state->context, &settings) == 0;
}

void dropPicture(oxelDav1dCodecState* state) {
  if (state->picture.ref) dav1d_picture_unref(&state->picture);
  memset(&state->picture, 0, sizeof(state->picture));
}

// Copied, as the decoder may free or reuse the sample's buffer once the
// call returns while dav1d still holds bytes it has not parsed yet (the
// later layers of a temporal unit that outputs every layer).
bool copySample(const oxelDecodeSample* sample, Dav1dData* data) {
  if (sample->data.size == 0) return false;
  uint8_t* bytes = dav1d_data_create(data, sample->data.size);
  if (!bytes) return false;
  memcpy(bytes, sample->data.data, sample->data.size);
  return true;
}

// As the libaom adapter does: pictures still pending from an earlier sample
// (further layers) come first and as they are, and only the pictures of the
// sample fed here are filtered by its spatial layer. False when dav1d
// rejects the data; *found is false when no picture is left.
bool nextPicture(oxelDav1dCodecState* state, const oxelDecodeSample* sample, bool* found) {
  uint8_t wantedLayer = OXEL_SPATIAL_ID_UNSET;
  // dav1d refuses data only while it holds unparsed data of its own, which
  // the next dav1d_get_picture parses; a context that keeps refusing is
  // broken rather than busy.
  int refusals = 0;
  for (;;) {
    if (state->pending.sz) {
      const int sent = dav1d_send_data(state->context, &state->pending);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
        dav1d_data_unref(&state->pending);
        return false;
      }
    }
    Dav1dPicture picture;
    memset(&picture, 0, sizeof(picture));
    const int got = dav1d_get_picture(state->context, &picture);
    if (got == 0) {
      if (wantedLayer != OXEL_SPATIAL_ID_UNSET && picture.frame_hdr &&
          picture.frame_hdr->spatial_id != wantedLayer) {
        dav1d_picture_unref(&picture);
        continue;
      }
      dropPicture(state);
      state->picture = picture;
      *found = true;
      return true;
    }
    if (got != DAV1D_ERR(EAGAIN)) {
      dav1d_data_unref(&state->pending);
      return false;
    }
    // dav1d waits for input: the pending bytes, else the sample.
    if (state->pending.sz) {
      if (++refusals > 2) {
        dav1d_data_unref(&state->pending);
        return false;
      }
      continue;
    }
    if (!sample) {
      *found = false;
      return true;
    }
    // Like a libaom decode call, feeding a sample lets go of the frame
    // handed out before, also when the sample yields none.
    dropPicture(state);
    if (!copySample(sample, &state->pending)) return false;
    wantedLayer = sample->spatialID;
    sample = nullptr;
  }
}

void describeFrame(const Dav1dPicture* picture, oxelDecodedFrame* frame) {
  static const oxelPixelFormat kFormats[] = {OXEL_PIXEL_FORMAT_YUV400, OXEL_PIXEL_FORMAT_YUV420,
                                             OXEL_PIXEL_FORMAT_YUV422, OXEL_PIXEL_FORMAT_YUV444};
  static_assert(DAV1D_PIXEL_LAYOUT_I400 == 0 && DAV1D_PIXEL_LAYOUT_I444 == 3, "the table follows dav1d's layouts");
  memset(frame, 0, sizeof(*frame));
  const uint32_t layout = rawEnum(picture->p.layout);
  frame->yuvFormat = layout < 4 ? kFormats[layout] : OXEL_PIXEL_FORMAT_NONE;
  frame->width = picture->p.w > 0 ? static_cast<uint32_t>(picture->p.w) : 0;
  frame->height = picture->p.h > 0 ? static_cast<uint32_t>(picture->p.h) : 0;
  frame->depth = picture->p.bpc > 0 ? static_cast<uint32_t>(picture->p.bpc) : 0;
  // dav1d stores 8-bit samples in bytes and deeper ones in 16-bit words.
  frame->wideSamples = picture->p.bpc > 8;
  for (int i = 0; i < 3; ++i) {
    frame->planes[i] = static_cast<uint8_t*>(picture->data[i]);
    frame->rowBytes[i] = picture->stride[i == 0 ? 0 : 1];
  }
  const Dav1dSequenceHeader* sequence = picture->seq_hdr;
  if (!sequence) {
    frame->width = 0;  // unusable
    return;
  }
  frame->limitedRange = sequence->color_range == 0;
  frame->chromaSamplePosition = rawEnum(sequence->chr);
  frame->colorPrimaries = rawEnum(sequence->pri);
  frame->transferCharacteristics = rawEnum(sequence->trc);
  frame->matrixCoefficients = rawEnum(sequence->mtrx);
}

oxelBool dav1dCodecGetNextImage(oxelCodec* codec, const oxelDecodeSample* sample, oxelBool alpha,
                                oxelBool* isLimitedRangeAlpha, oxelImage* image) {
  oxelDav1dCodecState* state = static_cast<oxelDav1dCodecState*>(codec->internal);
  if (!state->context && !openContext(codec, state)) return 0;
  bool found;
  if (!nextPicture(state, sample, &found)) return 0;
  // Alpha may have fewer frames than colour (one layer under progressive
  // colour layers): the last alpha frame is handed out again, as long as no
  // sample has released it since.
  if (!found && (!alpha || !state->picture.ref)) return 0;
  oxelDecodedFrame frame;
  describeFrame(&state->picture, &frame);
  return alpha ? oxelDecodedFrameDescribeAlpha(&frame, isLimitedRangeAlpha, image)
               : oxelDecodedFrameDescribeColor(&frame, image);
}

// The picture keeps its own references to its planes and headers, so it
// stays readable after the context (threads, reference frames) is gone.
oxelBool dav1dCodecReleaseContext(oxelCodec* codec) {
  oxelDav1dCodecState* state = static_cast<oxelDav1dCodecState*>(codec->internal);
  dav1d_data_unref(&state->pending);
  if (state->context) dav1d_close(&state->context);
  return 1;
}

void dav1dCodecDestroyInternal(oxelCodec* codec) {
  oxelDav1dCodecState* state = static_cast<oxelDav1dCodecState*>(codec->internal);
  if (!state) return;
  dropPicture(state);
  dav1d_data_unref(&state->pending);
  if (state->context) dav1d_close(&state->context);
  oxelFree(state);
  codec->internal = nullptr;
}

}  // namespace

oxelResult dav1dCodecInit(oxelCodec* codec) {
  oxelDav1dCodecState* state = static_cast<oxelDav1dCodecState*>(oxelAlloc(sizeof(oxelDav1dCodecState)));
  if (!state) return OXEL_RESULT_OUT_OF_MEMORY;
  memset(state, 0, sizeof(*state));
  codec->internal = state;
  codec->getNextImage = dav1dCodecGetNextImage;
  codec->destroyInternal = dav1dCodecDestroyInternal;
  codec->releaseContext = dav1dCodecReleaseContext;
  return OXEL_RESULT_OK;
}

const char* dav1dCodecVersion() { return dav1d_version(); }

}  // namespace oxel
