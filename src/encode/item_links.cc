#include "encode/item_links.h"

#include <stddef.h>

#include "encode/encoder_data.h"
#include "oxel/oxel.h"

namespace oxel {

oxelResult ItemLinks::init(const oxelEncoderData* data) {
  const uint32_t count = data->items.count;
  maxID_ = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (encoderItemAt(data, i)->id > maxID_) maxID_ = encoderItemAt(data, i)->id;
  // IDs are 16 bits and items at most 65535, so the entries fit easily.
  const size_t entries = (size_t{maxID_} + 1) + (size_t{count} + 1) + count;
  block_ = static_cast<uint32_t*>(oxelAlloc(entries * sizeof(uint32_t)));
  if (!block_) return OXEL_RESULT_OUT_OF_MEMORY;
  indexOfID_ = block_;
  inputStart_ = indexOfID_ + maxID_ + 1;
  inputs_ = inputStart_ + count + 1;
  for (uint32_t id = 0; id <= maxID_; ++id) indexOfID_[id] = kNone;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t& index = indexOfID_[encoderItemAt(data, i)->id];
    if (index == kNone) index = i;
  }

  // Counting sort of the inputs by derived item, stable in item order.
  for (uint32_t i = 0; i <= count; ++i) inputStart_[i] = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t derived = indexOf(encoderItemAt(data, i)->dimgFromID);
    if (derived != kNone) ++inputStart_[derived + 1];
  }
  for (uint32_t i = 0; i < count; ++i) inputStart_[i + 1] += inputStart_[i];
  // Each start serves as its item's fill cursor, ending at the next start;
  // shifting them by one entry afterwards restores the starts.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t derived = indexOf(encoderItemAt(data, i)->dimgFromID);
    if (derived != kNone) inputs_[inputStart_[derived]++] = i;
  }
  for (uint32_t i = count; i > 0; --i) inputStart_[i] = inputStart_[i - 1];
  inputStart_[0] = 0;
  return OXEL_RESULT_OK;
}

}  // namespace oxel
