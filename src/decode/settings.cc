#include "decode/settings.h"

#include <type_traits>

namespace oxel {
namespace {

enum : uint8_t {
  kAtReset = 1 << 0,
  kAtFrame = 1 << 1,
};

template <auto kPublic, auto kResolved>
void copySetting(const oxelDecoder& decoder, DecoderSettings* settings) {
  using Resolved = std::remove_reference_t<decltype(settings->*kResolved)>;
  settings->*kResolved = static_cast<Resolved>(decoder.*kPublic);
}

struct SettingRow {
  void (*copy)(const oxelDecoder&, DecoderSettings*);
  uint8_t readAgain;  // kAtReset, kAtFrame: read again there after the parse
};

#define OXEL_SETTING(field, readAgain) {copySetting<&oxelDecoder::field, &DecoderSettings::field>, readAgain}

// One row per setting: where the decoder reads it after the parse. A change
// between frames reaches the codecs; a change before a reset (or
// oxelDecoderSetSource) reaches the choice of images and their checks.
const SettingRow kSettings[] = {
    OXEL_SETTING(codecChoice, kAtFrame),  // the codecs are made by the first decode call after a reset or seek
    OXEL_SETTING(maxThreads, kAtFrame),
    OXEL_SETTING(requestedSource, kAtReset),
    OXEL_SETTING(allowProgressive, kAtReset),
    OXEL_SETTING(allowIncremental, kAtFrame),
    OXEL_SETTING(ignoreExif, kAtReset),
    OXEL_SETTING(ignoreXMP, kAtReset),
    // Parsing checks item and track sizes, a reset grid canvases, each
    // decode call the codec's picture and the scaled tiles.
    OXEL_SETTING(imageSizeLimit, kAtReset | kAtFrame),
    OXEL_SETTING(imageDimensionLimit, kAtReset | kAtFrame),
    OXEL_SETTING(imageCountLimit, kAtReset),
    OXEL_SETTING(strictFlags, kAtReset),
    OXEL_SETTING(imageContentToDecode, kAtReset),
};

#undef OXEL_SETTING

}  // namespace

void resolveDecoderSettings(DecoderSettings* settings, const oxelDecoder* decoder, SettingsPoint point) {
  const uint8_t readAgain = point == SettingsPoint::kReset ? kAtReset : point == SettingsPoint::kFrame ? kAtFrame : 0;
  for (const SettingRow& row : kSettings)
    if (point == SettingsPoint::kParse || (row.readAgain & readAgain)) row.copy(*decoder, settings);
}

}  // namespace oxel
