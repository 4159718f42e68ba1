// Fuzz target over the decoder: the top-level walk, every box of the meta
// and moov boxes, the selection and description of the image, and the
// decoding of its first frames with seeks and frame queries, from memory and
// from a reader whose bytes arrive late.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_checks.h"
#include "oxel/oxel.h"

namespace {

// Hands out only the first `available` bytes; asks the caller to wait for
// the rest. Not persistent: every read copies into one scratch block.
struct LateReader {
  oxelIO io;
  const uint8_t* data;
  size_t size;
  size_t available;
  uint8_t* scratch;
  size_t scratchSize;
};

oxelResult lateRead(oxelIO* io, uint32_t flags, uint64_t offset, size_t size, oxelROData* out) {
  auto* reader = reinterpret_cast<LateReader*>(io);
  if (flags != 0 || offset > reader->size) return OXEL_RESULT_IO_ERROR;
  const size_t n = size < reader->size - offset ? size : static_cast<size_t>(reader->size - offset);
  if (offset + n > reader->available) return OXEL_RESULT_WAITING_ON_IO;
  if (n > reader->scratchSize) {
    oxelFree(reader->scratch);
    reader->scratch = static_cast<uint8_t*>(oxelAlloc(n));
    reader->scratchSize = reader->scratch ? n : 0;
    if (!reader->scratch) return OXEL_RESULT_OUT_OF_MEMORY;
  }
  if (n) memcpy(reader->scratch, reader->data + offset, n);
  out->data = reader->scratch;
  out->size = n;
  return OXEL_RESULT_OK;
}

void lateDestroy(oxelIO* io) {
  auto* reader = reinterpret_cast<LateReader*>(io);
  oxelFree(reader->scratch);
  oxelFree(reader);
}

// Decodes every frame (the count is bounded by the small limits set below),
// seeks back, and asks the frame queries.
void decodeFrames(oxelDecoder* decoder) {
  oxelResult result;
  while ((result = oxelDecoderNextImage(decoder)) == OXEL_RESULT_OK) {
  }
  oxelFuzzRequireMessage(result, &decoder->diag, "oxelDecoderNextImage");
  oxelFuzzRequireMessage(oxelDecoderNthImage(decoder, 0), &decoder->diag, "oxelDecoderNthImage");
  (void)oxelDecoderDecodedRowCount(decoder);
  oxelImageTiming timing;
  oxelExtent extent;
  (void)oxelDecoderNthImageTiming(decoder, decoder->imageCount - 1, &timing);
  (void)oxelDecoderNthImageMaxExtent(decoder, static_cast<uint32_t>(decoder->imageCount - 1), &extent);
  (void)oxelDecoderNearestKeyframe(decoder, 4294967295u);
}

void exercise(oxelDecoder* decoder) {
  decodeFrames(decoder);
  oxelFuzzRequireMessage(oxelDecoderReset(decoder), &decoder->diag, "oxelDecoderReset");
  oxelFuzzRequireMessage(oxelDecoderSetSource(decoder, OXEL_DECODER_SOURCE_TRACKS), &decoder->diag,
                         "oxelDecoderSetSource");
  decodeFrames(decoder);
  oxelFuzzRequireMessage(oxelDecoderSetSource(decoder, OXEL_DECODER_SOURCE_PRIMARY_ITEM), &decoder->diag,
                         "oxelDecoderSetSource");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = size ? data[0] : 0;
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) return 0;
  // Vary the settings that change which paths run.
  decoder->strictFlags = selector & 7;
  decoder->allowProgressive = (selector >> 3) & 1;
  decoder->imageContentToDecode = (selector & 0x10) ? OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA | OXEL_IMAGE_CONTENT_GAIN_MAP
                                                    : OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA;
  decoder->imageCountLimit = (selector & 0x20) ? 16 : 64;
  decoder->allowIncremental = (selector >> 7) & 1;
  // Small pictures only, so that every input decodes in little time.
  decoder->imageSizeLimit = 512 * 512;
  decoder->imageDimensionLimit = 1024;
  oxelResult result = oxelDecoderSetIOMemory(decoder, data, size);
  oxelFuzzRequireMessage(result, &decoder->diag, "oxelDecoderSetIOMemory");
  if (result == OXEL_RESULT_OK) {
    result = oxelDecoderParse(decoder);
    oxelFuzzRequireMessage(result, &decoder->diag, "oxelDecoderParse");
    if (result == OXEL_RESULT_OK) exercise(decoder);
  }

  auto* reader = static_cast<LateReader*>(oxelAlloc(sizeof(LateReader)));
  if (reader) {
    memset(reader, 0, sizeof(*reader));
    reader->io.destroy = lateDestroy;
    reader->io.read = lateRead;
    reader->io.sizeHint = (selector & 0x40) ? size : 0;
    reader->data = data;
    reader->size = size;
    oxelDecoderSetIO(decoder, &reader->io);
    const size_t step = 1 + (size / 16);
    while ((result = oxelDecoderParse(decoder)) == OXEL_RESULT_WAITING_ON_IO && reader->available < size) {
      reader->available = reader->available + step < size ? reader->available + step : size;
    }
    oxelFuzzRequireMessage(result, &decoder->diag, "oxelDecoderParse");
    if (result == OXEL_RESULT_OK) exercise(decoder);
  }
  oxelDecoderDestroy(decoder);
  return 0;
}
