/* The work the Python package's decode and encode do, written straight
 * against the C API as an application would: file bytes to 8-bit RGB(A),
 * and back with the package's defaults (quality 60, speed 6, 4:2:0). Built
 * into oxel_bench (the Binding benchmarks) and into the module
 * oxel_bench_capi, which bench_python.py calls between the package's calls. */
#ifndef OXEL_BENCH_CAPI_WORK_H
#define OXEL_BENCH_CAPI_WORK_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the first frame into rgb (pixels allocated by the library;
 * free with oxelRGBImageFreePixels). The result, with the library's text in
 * error (at least OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE bytes) on failure. */
oxelResult oxelBenchDecodeToRGB(const uint8_t* data, size_t size, int32_t threads, oxelRGBImage* rgb, char* error);

/* Encodes rgb's pixels (its size, depth, format, pixels and rowBytes) as a
 * still; *encodedSize is the file's size. */
oxelResult oxelBenchEncodeRGB(const oxelRGBImage* rgb, int32_t threads, size_t* encodedSize, char* error);

/* What bench_python.py calls: one decode (converted, then freed), or one
 * encode of interleaved pixels; 0 on success. */
__attribute__((visibility("default"))) int oxelBenchDecode(const uint8_t* data, size_t size, int32_t threads);
__attribute__((visibility("default"))) int oxelBenchEncode(const uint8_t* pixels, uint32_t width, uint32_t height,
                                                           uint32_t channels, int32_t threads);

#ifdef __cplusplus
}
#endif

#endif
