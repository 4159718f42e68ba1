#ifndef OXEL_CORE_CHECKED_H
#define OXEL_CORE_CHECKED_H

#include <stddef.h>
#include <stdint.h>

namespace oxel {

// Overflow-checked arithmetic: false (and *out untouched) when the exact
// result does not fit the output type.
template <typename T>
bool checkedAdd(T a, T b, T* out) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

template <typename T>
bool checkedMul(T a, T b, T* out) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

}  // namespace oxel

#endif
