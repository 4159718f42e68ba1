#ifndef OXEL_ENCODE_ITEM_LINKS_H
#define OXEL_ENCODE_ITEM_LINKS_H

#include <stdint.h>

#include "encode/encoder_data.h"
#include "oxel/oxel.h"

namespace oxel {

// The derivation links among the items of a file being written, gathered
// in one pass so that the writers never search the item list per item:
// the index of each item ID, and for each item the items that name it as
// their derived item (dimgFromID), in item order.
class ItemLinks {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  ItemLinks() = default;
  ~ItemLinks() { oxelFree(block_); }
  ItemLinks(const ItemLinks&) = delete;
  ItemLinks& operator=(const ItemLinks&) = delete;

  oxelResult init(const oxelEncoderData* data);
  // The index of the item with that ID, or kNone.
  uint32_t indexOf(uint16_t id) const { return id <= maxID_ ? indexOfID_[id] : kNone; }
  // The indexes of the inputs of item `index`, ascending.
  uint32_t inputCount(uint32_t index) const { return inputStart_[index + 1] - inputStart_[index]; }
  const uint32_t* inputs(uint32_t index) const { return inputs_ + inputStart_[index]; }

 private:
  uint32_t* block_ = nullptr;
  uint32_t* indexOfID_ = nullptr;   // maxID_ + 1 entries
  uint32_t* inputStart_ = nullptr;  // item count + 1 entries
  uint32_t* inputs_ = nullptr;
  uint16_t maxID_ = 0;
};

}  // namespace oxel

#endif
