/*
 * Picks a codec from a fixed table and manages the objects shared by codecs: the codec itself, the
 * list of codec-specific options and the list of coded samples. findCodec is the one place where a
 * choice and the needed abilities are matched, and creation, type and name lookups all go through
 * it. oxelCodecCreate then lets the row's init function fill in the operations. The option and
 * sample lists own their contents, and each has its own create and destroy functions that must be
 * paired.
 */
#include "codec/codec.h"

#include <string.h>

#include "codec/aom_codec.h"
#if OXEL_HAVE_DAV1D
#include "codec/dav1d_codec.h"
#endif
#include "core/array.h"
#include "oxel/oxel.h"

namespace oxel {

#if OXEL_HAVE_DAV1D
const bool kCodecHasDav1d = true;
#else
const bool kCodecHasDav1d = false;
#endif

namespace {

constexpr uint32_t kDecode = OXEL_CODEC_FLAG_CAN_DECODE;
constexpr uint32_t kEncode = OXEL_CODEC_FLAG_CAN_ENCODE;

// One row per codec of this build. The order is the preference: an
// automatic choice takes the first row with the abilities asked for, so
// dav1d decodes and libaom encodes.
struct CodecRow {
  const char* name;
  oxelCodecChoice choice;
  uint32_t abilities;
  const char* versionPrefix;
  // Called each time the version list is written, so the text comes from the library in use at run
  // time.
  const char* (*version)();
  oxelResult (*init)(oxelCodec* codec);  // state and operations
};

const CodecRow kCodecs[] = {
#if OXEL_HAVE_DAV1D
    {"dav1d", OXEL_CODEC_CHOICE_DAV1D, kDecode, "dav1d [dec]:", dav1dCodecVersion, dav1dCodecInit},
#endif
    {"aom", OXEL_CODEC_CHOICE_AOM, kDecode | kEncode, "aom [enc/dec]:", aomCodecVersion, aomCodecInit},
};
constexpr size_t kCodecCount = sizeof(kCodecs) / sizeof(kCodecs[0]);

// Null when no codec of the build is the choice with every ability asked
// for; a choice outside the enumeration matches no row.
const CodecRow* findCodec(oxelCodecChoice choice, uint32_t requiredFlags) {
  for (const CodecRow& row : kCodecs) {
    // The automatic choice passes every row on to the ability test; a named one passes only its
    // own.
    if (choice != OXEL_CODEC_CHOICE_AUTO && choice != row.choice) continue;
    // Every requested bit must be among the row's abilities; extra ones do no harm. Asking for
    // encoding skips a decode-only row, and asking for nothing accepts the first row that fits the
    // choice.
    if ((requiredFlags & ~row.abilities) == 0) return &row;
  }
  return nullptr;
}

// Copies the terminator too. Returns null when memory runs out; the caller owns the result and
// releases it with oxelFree.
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

// Every codec of the build reads AV1.
oxelCodecType oxelCodecTypeFromChoice(oxelCodecChoice choice, uint32_t requiredFlags) {
  return findCodec(choice, requiredFlags) ? OXEL_CODEC_TYPE_AV1 : OXEL_CODEC_TYPE_UNKNOWN;
}

oxelResult oxelCodecCreate(oxelCodecChoice choice, uint32_t requiredFlags, oxelCodec** codec) {
  *codec = nullptr;
  const CodecRow* row = findCodec(choice, requiredFlags);
  if (!row) return OXEL_RESULT_NO_CODEC_AVAILABLE;
  oxelCodec* created = static_cast<oxelCodec*>(oxelAlloc(sizeof(oxelCodec)));
  if (!created) return OXEL_RESULT_OUT_OF_MEMORY;
  // Zeroed before init runs, so operations and state that init leaves alone read as null, which
  // the destroyInternal test in oxelCodecDestroy relies on.
  memset(created, 0, sizeof(*created));
  const oxelResult result = row->init(created);
  if (result != OXEL_RESULT_OK) {
    // Only the outer structure is freed here and destroyInternal is not called, so an init that
    // fails must have released its own state.
    oxelFree(created);
    return result;
  }
  *codec = created;
  return OXEL_RESULT_OK;
}

void oxelCodecDestroy(oxelCodec* codec) {
  if (!codec) return;
  // The codec's own state goes first, while the structure that points to it still exists.
  if (codec->destroyInternal) codec->destroyInternal(codec);
  oxelFree(codec);
}

// Joins prefix and version for each entry, with ", " between entries. Text past 255 characters is
// cut, which leaves room for the terminator; with no entries the result is an empty string.
void writeCodecVersions(char outBuffer[256], const oxelCodecVersion* entries, size_t count) {
  constexpr size_t kMaxLength = 255;
  size_t length = 0;
  // Appends text, or what of it still fits.
  const auto append = [&](const char* text) {
    if (!text) return;
    while (length < kMaxLength && *text != '\0') outBuffer[length++] = *text++;
  };
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) append(", ");
    append(entries[i].prefix);
    append(entries[i].version);
  }
  outBuffer[length] = '\0';
}

oxelCodecSpecificOptions* oxelCodecSpecificOptionsCreate() {
  oxelCodecSpecificOptions* options =
      static_cast<oxelCodecSpecificOptions*>(oxelAlloc(sizeof(oxelCodecSpecificOptions)));
  if (!options) return nullptr;
  // A failed array creation frees the structure as well, so the caller gets either a complete list
  // or null.
  if (!oxelArrayCreate(&options->entries, sizeof(oxelCodecSpecificOption), 4)) {
    oxelFree(options);
    return nullptr;
  }
  return options;
}

// Empties the list but keeps its storage for reuse. The list must not be null here, unlike in
// oxelCodecSpecificOptionsDestroy.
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

// Adds, replaces or, with a null value, removes the entry for a key. Keys are compared in full,
// prefix included, so "tune" and "a:tune" are separate entries. A replaced entry keeps its place
// in the list, and the order matters to code that walks it.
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
    // Closes the gap and keeps the order: removing index 1 of 5 moves the 3 entries after it down
    // by one. The strings are freed first, since the move overwrites their pointers.
    memmove(entry, entry + 1, size_t{entries.count - i - 1} * sizeof(oxelCodecSpecificOption));
    oxelArrayPop(&entries);
    return OXEL_RESULT_OK;
  }
  // Removing a key that is not there counts as success.
  if (!value) return OXEL_RESULT_OK;

  char* keyCopy = copyText(key);
  char* valueCopy = keyCopy ? copyText(value) : nullptr;
  // The array grows only once both copies exist, so a failure at any step leaves the list as it
  // was. The unused copies are then freed, either of which may be null.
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
  // Each sample owns its bytes, so these are freed before the array that holds the samples.
  for (uint32_t i = 0; i < output->samples.count; ++i)
    oxelRWDataFree(&oxelArrayAt<oxelEncodeSample>(&output->samples, i)->data);
  oxelArrayDestroy(&output->samples);
  oxelFree(output);
}

// The sample is pushed first and filled in place; if storing the bytes fails it is popped again,
// so the list never shows a sample without its data.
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

// The name is a string constant from the table and must not be freed. It is null when no codec
// fits, and for the automatic choice it names the codec that would be used.
OXEL_API const char* oxelCodecName(oxelCodecChoice choice, oxelCodecFlags requiredFlags) {
  const oxel::CodecRow* row = oxel::findCodec(choice, requiredFlags);
  return row ? row->name : nullptr;
}

// A null or unknown name gives the automatic choice, so a caller cannot tell a misspelt name from
// no preference. The match is exact, including case.
OXEL_API oxelCodecChoice oxelCodecChoiceFromName(const char* name) {
  if (!name) return OXEL_CODEC_CHOICE_AUTO;
  for (const oxel::CodecRow& row : oxel::kCodecs)
    if (strcmp(name, row.name) == 0) return row.choice;
  return OXEL_CODEC_CHOICE_AUTO;
}

// The caller's buffer must hold 256 bytes; a null one is ignored.
OXEL_API void oxelCodecVersions(char outBuffer[256]) {
  if (!outBuffer) return;
  oxel::oxelCodecVersion entries[oxel::kCodecCount];
  for (size_t i = 0; i < oxel::kCodecCount; ++i) entries[i] = {oxel::kCodecs[i].versionPrefix, oxel::kCodecs[i].version()};
  oxel::writeCodecVersions(outBuffer, entries, oxel::kCodecCount);
}

}  // extern "C"
