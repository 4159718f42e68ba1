/*
 * Resizes, fills and empties a heap byte buffer that owns its block, keeping its pointer and size
 * in step.
 */
#include <string.h>

#include "oxel/oxel.h"

extern "C" {

OXEL_API oxelResult oxelRWDataRealloc(oxelRWData* raw, size_t newSize) {
  if (raw->size == newSize) return OXEL_RESULT_OK;
  // The new block exists before the old one is freed, so a failed allocation leaves the buffer
  // untouched. Going from 10 bytes to 4 keeps the first 4.
  uint8_t* block = static_cast<uint8_t*>(oxelAlloc(newSize));
  if (!block) return OXEL_RESULT_OUT_OF_MEMORY;
  if (raw->size && newSize) memcpy(block, raw->data, raw->size < newSize ? raw->size : newSize);
  oxelFree(raw->data);
  raw->data = block;
  raw->size = newSize;
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelRWDataSet(oxelRWData* raw, const uint8_t* data, size_t len) {
  if (len == 0) {
    oxelRWDataFree(raw);
    return OXEL_RESULT_OK;
  }
  const oxelResult result = oxelRWDataRealloc(raw, len);
  if (result != OXEL_RESULT_OK) return result;
  memcpy(raw->data, data, len);
  return OXEL_RESULT_OK;
}

OXEL_API void oxelRWDataFree(oxelRWData* raw) {
  oxelFree(raw->data);
  raw->data = nullptr;
  raw->size = 0;
}

}  // extern "C"
