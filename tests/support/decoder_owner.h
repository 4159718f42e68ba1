#ifndef OXEL_TESTS_SUPPORT_DECODER_OWNER_H
#define OXEL_TESTS_SUPPORT_DECODER_OWNER_H

#include "oxel/oxel.h"

namespace oxel::test {

// A decoder that a failed assertion cannot leak.
struct DecoderOwner {
  oxelDecoder* decoder = oxelDecoderCreate();
  DecoderOwner() = default;
  DecoderOwner(const DecoderOwner&) = delete;
  DecoderOwner& operator=(const DecoderOwner&) = delete;
  ~DecoderOwner() {
    if (decoder) oxelDecoderDestroy(decoder);
  }
};

}  // namespace oxel::test

#endif
