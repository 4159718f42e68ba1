// Small files of every kind the library writes, made with its own encoder:
// seeds from which the pixel fuzz target reaches every conversion quickly,
// and inputs of the replay tests.
#ifndef OXEL_FUZZ_SEEDS_H
#define OXEL_FUZZ_SEEDS_H

#include <stddef.h>

#include "oxel/oxel.h"

// The number of seeds.
size_t oxelFuzzSeedCount(void);

// Encodes seed `index` into *out (freed with oxelRWDataFree) and names it
// in *name (a static string). OXEL_RESULT_INVALID_ARGUMENT past the count.
oxelResult oxelFuzzMakeSeed(size_t index, oxelRWData* out, const char** name);

#endif  // OXEL_FUZZ_SEEDS_H
