#ifndef OXEL_ENCODE_WRITE_H
#define OXEL_ENCODE_WRITE_H

#include <stddef.h>
#include <stdint.h>

#include "codec/codec.h"
#include "core/array.h"
#include "encode/encoder_data.h"
#include "oxel/oxel.h"
#include "parse/property.h"
#include "stream/rw_stream.h"

// Returns from the enclosing function with the result of expr unless it is
// OK; the writers chain their box writes with it.
#define OXEL_CHECK(expr)                                     \
  do {                                                       \
    const oxelResult checkResult_ = (expr);                  \
    if (checkResult_ != OXEL_RESULT_OK) return checkResult_; \
  } while (0)

namespace oxel {

// The encoded samples of an item, in coding order.
inline uint32_t sampleCount(const oxelEncoderItem* item) { return item->encodeOutput->samples.count; }

inline const oxelEncodeSample* sampleAt(const oxelEncoderItem* item, uint32_t i) {
  return oxelArrayAt<oxelEncodeSample>(&item->encodeOutput->samples, i);
}

// Validates the gain map's metadata and writes it as a 'tmap' payload.
oxelResult oxelEncoderWriteToneMapPayload(const oxelGainMap* gainMap, oxelRWData* payload,
                                          oxelDiagnostics* diag);

// Boxes the item properties and the sequence sample entries share, written
// in place: the codec configuration (4 bytes, no configuration OBUs), the
// colour boxes and the transforms of image, and an item's layer sizes.
oxelResult oxelWriteCodecConfigurationBox(oxelRWStream* s, const char type[4], const oxelCodecConfiguration& c);
oxelResult oxelWriteNclxBox(oxelRWStream* s, const oxelImage* image);
oxelResult oxelWriteProfBox(oxelRWStream* s, const oxelImage* image);
oxelResult oxelWritePaspBox(oxelRWStream* s, const oxelImage* image);
oxelResult oxelWriteClliBox(oxelRWStream* s, const oxelImage* image);
oxelResult oxelWriteClapBox(oxelRWStream* s, const oxelImage* image);
oxelResult oxelWriteIrotBox(oxelRWStream* s, const oxelImage* image);
oxelResult oxelWriteImirBox(oxelRWStream* s, const oxelImage* image);
oxelResult oxelWriteLayerSizesBox(oxelRWStream* s, const oxelEncoderItem* item);

// The movie box of a sequence: one track per item with samples.
oxelResult oxelEncoderWriteMovie(oxelEncoder* encoder, oxelRWStream* s, uint64_t now);

// Appends a data offset field position to an item's fix-ups.
oxelResult oxelEncoderAddFixup(oxelEncoderItem* item, size_t offset);

// Writes the collected items as a complete file into output.
oxelResult oxelEncoderFinishInternal(oxelEncoder* encoder, oxelRWData* output);

}  // namespace oxel

#endif
