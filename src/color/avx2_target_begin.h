// Sets the AVX2 target for the code that follows, until
// avx2_target_end.h. Included after every other header of the file:
// inline functions of shared headers keep their baseline code, so that the
// copy the linker keeps for the whole program runs on any processor. No
// include guard: each file that targets AVX2 includes it once.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
