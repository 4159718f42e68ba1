/*
 * Extracts the coded bytes of one tile sample from a file in memory, and hashes the visible
 * samples of an image. The extraction takes a decoder only through parsing and sample preparation.
 * The hash visits planes in channel order and skips the bytes between rows.
 */
#include "support/payloads.h"

#include <gtest/gtest.h>

#include "decode/decoder_data.h"
#include "oxel/oxel.h"

namespace oxel::test {

std::vector<uint8_t> codedSample(const std::vector<uint8_t>& file, uint32_t tile, uint32_t sample) {
  std::vector<uint8_t> bytes;
  oxelDecoder* decoder = oxelDecoderCreate();
  decoder->strictFlags = OXEL_STRICT_DISABLED;
  if (oxelDecoderSetIOMemory(decoder, file.data(), file.size()) == OXEL_RESULT_OK &&
      oxelDecoderParse(decoder) == OXEL_RESULT_OK && tile < decoder->data->tiles.count) {
    oxelArray& samples = oxelDecoderDataTile(decoder->data, tile)->input->samples;
    if (sample < samples.count) {
      oxelDecodeSample* s = oxelArrayAt<oxelDecodeSample>(&samples, sample);
      // Copied out while the decoder that owns the sample record still exists.
      if (oxelDecodeSamplePrepare(decoder, s, 0) == OXEL_RESULT_OK) bytes.assign(s->data.data, s->data.data + s->data.size);
    }
  }
  oxelDecoderDestroy(decoder);
  // A non-fatal expectation: the caller still receives the empty vector.
  EXPECT_FALSE(bytes.empty()) << "no coded sample " << sample << " of tile " << tile;
  return bytes;
}

uint64_t planeChecksum(const oxelImage* image, int firstChannel, int lastChannel) {
  uint64_t hash = 1469598103934665603ull;
  const size_t sampleBytes = image->depth > 8 ? 2 : 1;
  for (int c = firstChannel; c <= lastChannel; ++c) {
    const uint8_t* plane = oxelImagePlane(image, c);
    // A missing plane adds nothing, so an image without alpha hashes as its other planes alone.
    if (!plane) continue;
    const uint32_t width = oxelImagePlaneWidth(image, c);
    const uint32_t height = oxelImagePlaneHeight(image, c);
    const uint32_t rowBytes = oxelImagePlaneRowBytes(image, c);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = plane + size_t{y} * rowBytes;
      for (size_t x = 0; x < width * sampleBytes; ++x) hash = (hash ^ row[x]) * 1099511628211ull;
    }
  }
  return hash;
}

}  // namespace oxel::test
