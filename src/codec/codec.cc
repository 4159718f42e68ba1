#include "codec/codec.h"

#include <aom/aom_codec.h>
#include <string.h>

#include "codec/aom_codec.h"
#include "core/array.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// The one codec of this build: libaom, able to decode and encode.
constexpr char kAomName[] = "aom";
constexpr char kAomVersionPrefix[] = "aom [enc/dec]:";
constexpr uint32_t kAomAbilities = OXEL_CODEC_FLAG_CAN_DECODE | OXEL_CODEC_FLAG_CAN_ENCODE;

// Compared unsigned so that a negative enumeration value is no codec either.
bool aomServes(oxelCodecChoice choice, uint32_t requiredFlags) {
  return static_cast<uint32_t>(choice) <= OXEL_CODEC_CHOICE_AOM && (requiredFlags & ~kAomAbilities) == 0;
}

char* copyText(const char* text) {
  const size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(oxelAlloc(size));
  if (copy) memcpy(copy, text, size);
  return copy;
}

oxelCodecSpecificOption* optionAt(const oxelCodecSpecificOptions* options, uint32_t i) {
  return oxelArrayAt<oxelCodecSpecificOption>(&options->entries, i);
}

}  // namespace

oxelCodecType oxelCodecTypeFromChoice(oxelCodecChoice choice, uint32_t requiredFlags) {
  return aomServes(choice, requiredFlags) ? OXEL_CODEC_TYPE_AV1 : OXEL_CODEC_TYPE_UNKNOWN;
}

oxelResult oxelCodecCreate(oxelCodecChoice choice, uint32_t requiredFlags, oxelCodec** codec) {
  *codec = nullptr;
  if (!aomServes(choice, requiredFlags)) return OXEL_RESULT_NO_CODEC_AVAILABLE;
  oxelCodec* created = static_cast<oxelCodec*>(oxelAlloc(sizeof(oxelCodec)));
  if (!created) return OXEL_RESULT_OUT_OF_MEMORY;
  memset(created, 0, sizeof(*created));
  oxelAomCodecState* state = static_cast<oxelAomCodecState*>(oxelAlloc(sizeof(oxelAomCodecState)));
  if (!state) {
    oxelFree(created);
    return OXEL_RESULT_OUT_OF_MEMORY;
  }
  memset(state, 0, sizeof(*state));
  created->internal = state;
  created->getNextImage = aomCodecGetNextImage;
  created->encodeImage = aomCodecEncodeImage;
  created->encodeFinish = aomCodecEncodeFinish;
  created->destroyInternal = aomCodecDestroyInternal;
  *codec = created;
  return OXEL_RESULT_OK;
}

void oxelCodecDestroy(oxelCodec* codec) {
  if (!codec) return;
  if (codec->destroyInternal) codec->destroyInternal(codec);
  oxelFree(codec);
}

void writeCodecVersions(char outBuffer[256], const char* aomVersion) {
  constexpr size_t kPrefixLength = sizeof(kAomVersionPrefix) - 1;
  constexpr size_t kMaxVersionLength = 255 - kPrefixLength;
  memcpy(outBuffer, kAomVersionPrefix, kPrefixLength);
  size_t length = 0;
  if (aomVersion) {
    while (length < kMaxVersionLength && aomVersion[length] != '\0') ++length;
    memcpy(outBuffer + kPrefixLength, aomVersion, length);
  }
  outBuffer[kPrefixLength + length] = '\0';
}

oxelCodecSpecificOptions* oxelCodecSpecificOptionsCreate() {
  oxelCodecSpecificOptions* options =
      static_cast<oxelCodecSpecificOptions*>(oxelAlloc(sizeof(oxelCodecSpecificOptions)));
  if (!options) return nullptr;
  if (!oxelArrayCreate(&options->entries, sizeof(oxelCodecSpecificOption), 4)) {
    oxelFree(options);
    return nullptr;
  }
  return options;
}

void oxelCodecSpecificOptionsClear(oxelCodecSpecificOptions* options) {
  for (uint32_t i = 0; i < options->entries.count; ++i) {
    oxelCodecSpecificOption* entry = optionAt(options, i);
    oxelFree(entry->key);
    oxelFree(entry->value);
  }
  // The array keeps every element past its count zeroed.
  if (options->entries.count)
    memset(options->entries.data, 0, size_t{options->entries.count} * sizeof(oxelCodecSpecificOption));
  options->entries.count = 0;
}

void oxelCodecSpecificOptionsDestroy(oxelCodecSpecificOptions* options) {
  if (!options) return;
  oxelCodecSpecificOptionsClear(options);
  oxelArrayDestroy(&options->entries);
  oxelFree(options);
}

oxelResult oxelCodecSpecificOptionsSet(oxelCodecSpecificOptions* options, const char* key, const char* value) {
  if (!key) return OXEL_RESULT_INVALID_ARGUMENT;
  oxelArray& entries = options->entries;
  for (uint32_t i = 0; i < entries.count; ++i) {
    oxelCodecSpecificOption* entry = optionAt(options, i);
    if (strcmp(entry->key, key) != 0) continue;
    if (value) {
      // Copied before the old value goes, so that a failure keeps the entry whole.
      char* copy = copyText(value);
      if (!copy) return OXEL_RESULT_OUT_OF_MEMORY;
      oxelFree(entry->value);
      entry->value = copy;
      return OXEL_RESULT_OK;
    }
    oxelFree(entry->key);
    oxelFree(entry->value);
    memmove(entry, entry + 1, size_t{entries.count - i - 1} * sizeof(oxelCodecSpecificOption));
    oxelArrayPop(&entries);
    return OXEL_RESULT_OK;
  }
  if (!value) return OXEL_RESULT_OK;

  char* keyCopy = copyText(key);
  char* valueCopy = keyCopy ? copyText(value) : nullptr;
  oxelCodecSpecificOption* entry = valueCopy ? static_cast<oxelCodecSpecificOption*>(oxelArrayPush(&entries)) : nullptr;
  if (!entry) {
    oxelFree(keyCopy);
    oxelFree(valueCopy);
    return OXEL_RESULT_OUT_OF_MEMORY;
  }
  entry->key = keyCopy;
  entry->value = valueCopy;
  return OXEL_RESULT_OK;
}

oxelCodecEncodeOutput* oxelCodecEncodeOutputCreate() {
  oxelCodecEncodeOutput* output = static_cast<oxelCodecEncodeOutput*>(oxelAlloc(sizeof(oxelCodecEncodeOutput)));
  if (!output) return nullptr;
  if (!oxelArrayCreate(&output->samples, sizeof(oxelEncodeSample), 1)) {
    oxelFree(output);
    return nullptr;
  }
  return output;
}

void oxelCodecEncodeOutputDestroy(oxelCodecEncodeOutput* output) {
  if (!output) return;
  for (uint32_t i = 0; i < output->samples.count; ++i)
    oxelRWDataFree(&oxelArrayAt<oxelEncodeSample>(&output->samples, i)->data);
  oxelArrayDestroy(&output->samples);
  oxelFree(output);
}

oxelResult oxelCodecEncodeOutputAddSample(oxelCodecEncodeOutput* output, const uint8_t* data, size_t size,
                                          oxelBool sync) {
  oxelEncodeSample* sample = static_cast<oxelEncodeSample*>(oxelArrayPush(&output->samples));
  if (!sample) return OXEL_RESULT_OUT_OF_MEMORY;
  const oxelResult result = oxelRWDataSet(&sample->data, data, size);
  if (result != OXEL_RESULT_OK) {
    oxelArrayPop(&output->samples);
    return result;
  }
  sample->sync = sync;
  return OXEL_RESULT_OK;
}

}  // namespace oxel

extern "C" {

OXEL_API const char* oxelCodecName(oxelCodecChoice choice, oxelCodecFlags requiredFlags) {
  return oxel::aomServes(choice, requiredFlags) ? oxel::kAomName : nullptr;
}

OXEL_API oxelCodecChoice oxelCodecChoiceFromName(const char* name) {
  return name && strcmp(name, oxel::kAomName) == 0 ? OXEL_CODEC_CHOICE_AOM : OXEL_CODEC_CHOICE_AUTO;
}

OXEL_API void oxelCodecVersions(char outBuffer[256]) {
  if (!outBuffer) return;
  oxel::writeCodecVersions(outBuffer, aom_codec_version_str());
}

}  // extern "C"
