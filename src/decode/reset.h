#ifndef OXEL_DECODE_RESET_H
#define OXEL_DECODE_RESET_H

#include "parse/meta.h"

namespace oxel {

// True for items that can never be chosen as colour or alpha image: empty,
// with an unsupported essential property, not a coded or grid image, or a
// thumbnail.
bool oxelDecoderItemShouldBeSkipped(const oxelDecoderItem* item);

}  // namespace oxel

#endif
