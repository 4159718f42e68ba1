#ifndef OXEL_CODEC_CODEC_H
#define OXEL_CODEC_CODEC_H

#include <stdint.h>

#include "core/array.h"
#include "core/codec_type.h"
#include "oxel/oxel.h"
#include "parse/sample.h"

struct oxelEncoder;

namespace oxel {

// Key/value options an application attaches to an encoder; both texts are
// owned copies. Keys are unique.
struct oxelCodecSpecificOption {
  char* key;
  char* value;
};
struct oxelCodecSpecificOptions {
  oxelArray entries;  // oxelCodecSpecificOption
};

struct oxelEncodeSample {
  oxelRWData data;  // owned copy of the coded bytes
  oxelBool sync;
};

// The samples one codec instance produced, in output order.
struct oxelCodecEncodeOutput {
  oxelArray samples;  // oxelEncodeSample
};

struct oxelCodec;

// Decodes the next frame into image (planes borrowed from the codec, valid
// until the next call). sample may be null: then a pending frame is returned.
typedef oxelBool (*oxelCodecGetNextImageFunc)(oxelCodec* codec, const oxelDecodeSample* sample, oxelBool alpha,
                                              oxelBool* isLimitedRangeAlpha, oxelImage* image);
typedef oxelResult (*oxelCodecEncodeImageFunc)(oxelCodec* codec, ::oxelEncoder* encoder, const oxelImage* image,
                                               oxelBool alpha, int32_t tileRowsLog2, int32_t tileColsLog2,
                                               int32_t quantizer, uint32_t encoderChanges,
                                               oxelBool disableLaggedOutput, uint32_t addImageFlags,
                                               oxelCodecEncodeOutput* output);
typedef oxelBool (*oxelCodecEncodeFinishFunc)(oxelCodec* codec, oxelCodecEncodeOutput* output);
typedef void (*oxelCodecDestroyInternalFunc)(oxelCodec* codec);

// One codec instance; the libaom adapter lives behind these operations.
struct oxelCodec {
  oxelCodecSpecificOptions* csOptions;  // borrowed from the encoder; null for decoding
  void* internal;                       // the adapter's state, owned
  oxelDiagnostics* diag;                // borrowed
  int32_t maxThreads;
  uint32_t imageSizeLimit;
  uint8_t operatingPoint;
  oxelBool allLayers;
  oxelCodecGetNextImageFunc getNextImage;
  oxelCodecEncodeImageFunc encodeImage;
  oxelCodecEncodeFinishFunc encodeFinish;
  oxelCodecDestroyInternalFunc destroyInternal;
};

// The payload kind a codec choice can handle with the required abilities,
// or OXEL_CODEC_TYPE_UNKNOWN.
oxelCodecType oxelCodecTypeFromChoice(oxelCodecChoice choice, uint32_t requiredFlags);

// Creates a codec instance (the libaom adapter); *codec is null on failure.
// NO_CODEC_AVAILABLE for an unknown choice or unsupported flags.
oxelResult oxelCodecCreate(oxelCodecChoice choice, uint32_t requiredFlags, oxelCodec** codec);

// Releases a codec instance; null is accepted.
void oxelCodecDestroy(oxelCodec* codec);

oxelCodecSpecificOptions* oxelCodecSpecificOptionsCreate();
void oxelCodecSpecificOptionsClear(oxelCodecSpecificOptions* options);
void oxelCodecSpecificOptionsDestroy(oxelCodecSpecificOptions* options);
// Adds, replaces (value non-null) or removes (value null) a key. An entry
// keeps its position when replaced; removal keeps the order of the others.
// OUT_OF_MEMORY leaves the list as it was; INVALID_ARGUMENT for a null key.
oxelResult oxelCodecSpecificOptionsSet(oxelCodecSpecificOptions* options, const char* key, const char* value);

// Writes the codec version line "aom [enc/dec]:" + at most 241 characters of
// aomVersion (null counts as empty) into outBuffer, always NUL-terminated
// within its 256 characters. oxelCodecVersions passes libaom's own text.
void writeCodecVersions(char outBuffer[256], const char* aomVersion);

oxelCodecEncodeOutput* oxelCodecEncodeOutputCreate();
void oxelCodecEncodeOutputDestroy(oxelCodecEncodeOutput* output);
oxelResult oxelCodecEncodeOutputAddSample(oxelCodecEncodeOutput* output, const uint8_t* data, size_t size,
                                          oxelBool sync);

}  // namespace oxel

#endif
