#ifndef OXEL_TESTS_SUPPORT_PAYLOADS_H
#define OXEL_TESTS_SUPPORT_PAYLOADS_H

#include <stdint.h>

#include <vector>

#include "oxel/oxel.h"

namespace oxel::test {

// The coded bytes of sample `sample` of tile `tile` of a file, found by our
// container parser (which its own tests check against the files): real AV1
// data for building test files.
std::vector<uint8_t> codedSample(const std::vector<uint8_t>& file, uint32_t tile = 0, uint32_t sample = 0);

// FNV-1a over the visible samples of every plane of an image, row by row
// (strides and padding do not count).
// FNV-1a over the visible samples of the planes firstChannel..lastChannel
// (all by default), row by row (strides and padding do not count).
uint64_t planeChecksum(const oxelImage* image, int firstChannel = OXEL_CHANNEL_Y, int lastChannel = OXEL_CHANNEL_A);

}  // namespace oxel::test

#endif
