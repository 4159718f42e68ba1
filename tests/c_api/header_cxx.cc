// The public header as a C++17 client sees it (built with every warning an
// error): declarations must be usable from C++ and carry C linkage.
#include "oxel/oxel.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

static_assert(std::is_standard_layout<oxelImage>::value, "plain C record");
static_assert(sizeof(oxelBool) == 4, "32-bit boolean");
static_assert(sizeof(oxelResult) == 4, "32-bit result");
static_assert(OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE == 256, "diagnostics size");

int main() {
  const char* (*toString)(oxelResult) = &oxelResultToString;
  if (std::strcmp(toString(OXEL_RESULT_OK), "OK") != 0) return 1;
  oxelImage* image = oxelImageCreateEmpty();
  if (!image) return 1;
  oxelImageDestroy(image);
  std::puts("C++ header test passed");
  return 0;
}
