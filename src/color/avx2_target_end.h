// Ends the AVX2 target that avx2_target_begin.h set. No include guard.
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
