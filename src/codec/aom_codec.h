#ifndef OXEL_CODEC_AOM_CODEC_H
#define OXEL_CODEC_AOM_CODEC_H

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <aom/aom_image.h>
#include <stdint.h>

#include "codec/codec.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"

namespace oxel {

// The libaom adapter's state behind oxelCodec::internal, allocated
// zero-filled by aomCodecInit. A codec instance decodes or encodes, never
// both, so only one of the two contexts is ever live.
struct oxelAomCodecState {
  // Decoding.
  oxelBool decoderInitialized;  // decoder must be destroyed
  aom_codec_ctx_t decoder;
  aom_codec_iter_t iter;  // over the frames of the last aom_codec_decode call
  // The last frame handed out (libaom's); valid only until the next
  // aom_codec_decode, so it is forgotten before each one.
  aom_image_t* image;

  // Encoding.
  oxelBool encoderInitialized;  // encoder must be destroyed
  aom_codec_ctx_t encoder;
  aom_codec_enc_cfg_t cfg;  // kept for re-configuration between frames
  oxelPixelFormatInfo formatInfo;
  aom_img_fmt_t aomFormat;
  oxelBool monochromeEnabled;  // libaom codes 4:0:0 natively
  oxelBool tuningSet;          // a "tune" option was applied
  oxelBool realtime;           // in libaom's real-time mode (speeds 7 to 9, and layers)
  uint32_t currentLayer;       // spatial layer the next encodeImage codes
};

// Allocates the zero-filled state and sets the adapter's operations;
// OUT_OF_MEMORY leaves codec as it was.
oxelResult aomCodecInit(oxelCodec* codec);

// libaom's version text.
const char* aomCodecVersion();

// The adapter's getNextImage: feeds sample (may be null) to libaom and
// describes the next frame in image with borrowed planes.
oxelBool aomCodecGetNextImage(oxelCodec* codec, const oxelDecodeSample* sample, oxelBool alpha,
                              oxelBool* isLimitedRangeAlpha, oxelImage* image);

// The adapter's encodeImage and encodeFinish.
oxelResult aomCodecEncodeImage(oxelCodec* codec, const oxelEncodeSettings* settings, const oxelImage* image,
                               oxelItemCategory category, oxelBool disableLaggedOutput,
                               uint32_t addImageFlags, oxelCodecEncodeOutput* output);
oxelBool aomCodecEncodeFinish(oxelCodec* codec, oxelCodecEncodeOutput* output);

// The adapter's destroyInternal: destroys whichever libaom context is live
// and frees the state.
void aomCodecDestroyInternal(oxelCodec* codec);

}  // namespace oxel

#endif
