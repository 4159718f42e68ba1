/*
 * Keeps fixed-size elements in one oxelAlloc block that doubles when full. Create or init sets up
 * the record, push hands out the slot at count, pop clears the slot it gives back and destroy
 * frees the block. Because spare slots are zeroed when a block is made and again on pop, push
 * returns its slot without clearing it.
 */
#include "core/array.h"

#include <string.h>

#include "oxel/oxel.h"

namespace oxel {

bool oxelArrayCreate(oxelArray* array, uint32_t elementSize, uint32_t initialCapacity) {
  if (elementSize == 0) elementSize = 1;
  array->elementSize = elementSize;
  array->count = 0;
  array->capacity = initialCapacity;
  const uint64_t bytes = uint64_t{elementSize} * initialCapacity;
  // Two 32-bit factors cannot overflow 64 bits, but the product can exceed a 32-bit size_t: 65536
  // * 65536 would be cut to 0 there without this test.
  array->data = bytes <= SIZE_MAX ? oxelAlloc(static_cast<size_t>(bytes)) : nullptr;
  if (!array->data) {
    array->capacity = 0;
    return false;
  }
  memset(array->data, 0, static_cast<size_t>(bytes));
  return true;
}

void oxelArrayInit(oxelArray* array, uint32_t elementSize) {
  array->data = nullptr;
  array->elementSize = elementSize ? elementSize : 1;
  array->count = 0;
  array->capacity = 0;
}

void* oxelArrayPush(oxelArray* array) {
  if (array->count == array->capacity) {
    // Doubling from an empty array would stay at zero; start at one element.
    const uint64_t newCapacity = array->capacity ? uint64_t{array->capacity} * 2 : 1;
    if (newCapacity > UINT32_MAX) return nullptr;
    const uint64_t usedBytes = uint64_t{array->elementSize} * array->capacity;
    const uint64_t newBytes = uint64_t{array->elementSize} * newCapacity;
    if (newBytes > SIZE_MAX) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(oxelAlloc(static_cast<size_t>(newBytes)));
    if (!block) return nullptr;
    // After oxelArrayInit, data is still null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (usedBytes) memcpy(block, array->data, static_cast<size_t>(usedBytes));
    memset(block + usedBytes, 0, static_cast<size_t>(newBytes - usedBytes));
    oxelFree(array->data);
    array->data = block;
    array->capacity = static_cast<uint32_t>(newCapacity);
  }
  uint8_t* element = static_cast<uint8_t*>(array->data) + size_t{array->count} * array->elementSize;
  ++array->count;
  return element;
}

void oxelArrayPop(oxelArray* array) {
  --array->count;
  memset(static_cast<uint8_t*>(array->data) + size_t{array->count} * array->elementSize, 0,
         array->elementSize);
}

// elementSize becomes 0 as well, so the record needs a new create or init before the next push.
void oxelArrayDestroy(oxelArray* array) {
  oxelFree(array->data);
  array->data = nullptr;
  array->elementSize = 0;
  array->count = 0;
  array->capacity = 0;
}

}  // namespace oxel
