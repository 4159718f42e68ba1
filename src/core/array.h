#ifndef OXEL_CORE_ARRAY_H
#define OXEL_CORE_ARRAY_H

#include <stdint.h>

namespace oxel {

// Growable array behind every internal list. Elements past count are always
// zero, so a pushed element starts zero-filled. Pointers into the array stay
// valid only until a push grows it.
struct oxelArray {
  void* data;
  uint32_t elementSize;
  uint32_t count;
  uint32_t capacity;
};

// Allocates initialCapacity zeroed elements (elementSize 0 counts as 1).
// False when memory runs out; the array is then empty with capacity 0.
bool oxelArrayCreate(oxelArray* array, uint32_t elementSize, uint32_t initialCapacity);

// Sets up an empty array without allocating; the first push allocates.
// Used where most arrays stay empty, so that a table of many records does
// not pay for storage up front.
void oxelArrayInit(oxelArray* array, uint32_t elementSize);

// Appends a zeroed element and returns it; null (array unchanged) when the
// array cannot grow.
void* oxelArrayPush(oxelArray* array);

// Removes the last element and zeroes it. The array must not be empty.
void oxelArrayPop(oxelArray* array);

// Frees the elements and zeroes the record.
void oxelArrayDestroy(oxelArray* array);

// Typed view of element i (no bounds check).
template <typename T>
T* oxelArrayAt(const oxelArray* array, uint32_t i) {
  return static_cast<T*>(array->data) + i;
}

}  // namespace oxel

#endif
