#ifndef OXEL_CODEC_DAV1D_CODEC_H
#define OXEL_CODEC_DAV1D_CODEC_H

#include <dav1d/dav1d.h>

#include "codec/codec.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"

namespace oxel {

// The dav1d adapter's state behind oxelCodec::internal, allocated
// zero-filled by dav1dCodecInit. dav1d only decodes.
struct oxelDav1dCodecState {
  // Opened by the first getNextImage; null again after releaseContext.
  Dav1dContext* context;
  // A copy of the last sample's bytes that dav1d has not taken yet (it
  // takes them only once earlier pictures are out); empty otherwise.
  Dav1dData pending;
  // The last picture handed out, one reference of ours (ref null: none).
  // dav1d counts references to pictures, so it outlives the context.
  Dav1dPicture picture;
};

// Allocates the zero-filled state and sets the adapter's operations;
// OUT_OF_MEMORY leaves codec as it was.
oxelResult dav1dCodecInit(oxelCodec* codec);

// dav1d's version text.
const char* dav1dCodecVersion();

}  // namespace oxel

#endif
