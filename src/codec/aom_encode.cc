/*
 * Codes pictures to AV1 through libaom, one call per picture, and adds the resulting samples to an
 * output list. aomCodecEncodeImage checks its arguments, creates the libaom context on the first
 * call or adjusts it on later ones, wraps the planes in an InputImage, encodes and drains the
 * packets. A single picture or the last layer is flushed and its context destroyed within the
 * call; other sequences need aomCodecEncodeFinish to get delayed frames out. The context, its
 * configuration and the layer counter live in the oxelAomCodecState behind codec->internal and
 * carry over from call to call.
 */
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <stdlib.h>
#include <string.h>

#include "codec/aom_codec.h"
#include "codec/codec.h"
#include "core/diag.h"
#include "core/owners.h"
#include "image/fraction.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Rate-control modes by name, in libaom's numbering.
struct EndUsageName {
  const char* name;
  aom_rc_mode mode;
};
constexpr EndUsageName kEndUsages[] = {
    {"vbr", AOM_VBR}, {"cbr", AOM_CBR}, {"cq", AOM_CQ}, {"q", AOM_Q}};

// Versions are packed as major << 16 | minor << 8 | patch, the form aom_codec_version() returns,
// so they compare as plain integers: 3.6.0 is 0x30600.
constexpr uint32_t kVersion200 = 0x20000;
constexpr uint32_t kVersion360 = 0x30600;

bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The key without this plane kind's prefix, or null when the key is meant
// for the other kind.
const char* keyForKind(const char* key, bool alpha) {
  const char* ownLong = alpha ? "alpha:" : "color:";
  const char* ownShort = alpha ? "a:" : "c:";
  const char* otherLong = alpha ? "color:" : "alpha:";
  const char* otherShort = alpha ? "c:" : "a:";
  // The other kind's prefixes are tested first, so "color:tune" yields null for alpha, "a:tune"
  // yields "tune", and a bare "tune" reaches the last return and applies to both kinds.
  if (startsWith(key, otherLong) || startsWith(key, otherShort)) return nullptr;
  if (startsWith(key, ownLong)) return key + strlen(ownLong);
  if (startsWith(key, ownShort)) return key + strlen(ownShort);
  return key;
}

// "end-usage" is a configuration field, not an option libaom takes later.
bool isEndUsageKey(const char* key, bool alpha) {
  const char* stripped = keyForKind(key, alpha);
  return stripped && strcmp(stripped, "end-usage") == 0;
}

const char* errorDetail(aom_codec_ctx_t* ctx) {
  // libaom may have no detail for an error, and a null pointer must not reach a %s in the messages
  // built from this.
  const char* detail = aom_codec_error_detail(ctx);
  return detail ? detail : "";
}

// A control whose failure means the picture would not be coded as asked.
oxelResult controlFailure(oxelCodec* codec, oxelAomCodecState* state, const char* control) {
  return fail(codec->diag, OXEL_RESULT_UNKNOWN_ERROR, "aom_codec_control(%s) failed: %s: %s", control,
              aom_codec_error(&state->encoder), errorDetail(&state->encoder));
}

oxelCodecSpecificOption* optionAt(const oxelCodecSpecificOptions* options, uint32_t i) {
  return oxelArrayAt<oxelCodecSpecificOption>(&options->entries, i);
}

bool parseEndUsage(const char* value, aom_rc_mode* mode) {
  // A number is tried first, and only when the whole text is one: "3" gives the mode numbered 3,
  // "4" is refused outright, and "3x" stops at the x and falls through to the names, where it
  // matches nothing. An empty value skips the number test, since strtol would leave end on the
  // terminator and pass it off as 0.
  if (value[0] != '\0') {
    char* end = nullptr;
    const long number = strtol(value, &end, 10);
    if (*end == '\0') {
      if (number < 0 || number > 3) return false;
      *mode = static_cast<aom_rc_mode>(number);
      return true;
    }
  }
  for (const EndUsageName& entry : kEndUsages) {
    if (strcmp(value, entry.name) == 0) {
      *mode = entry.mode;
      return true;
    }
  }
  return false;
}

// Runs before aom_codec_enc_init because the rate mode is part of the configuration. The whole
// list is walked, so when both "end-usage" and a prefixed form apply to this plane kind, the later
// entry wins.
oxelResult applyEndUsage(oxelCodec* codec, bool alpha, aom_codec_enc_cfg_t* cfg) {
  if (!codec->csOptions) return OXEL_RESULT_OK;
  for (uint32_t i = 0; i < codec->csOptions->entries.count; ++i) {
    const oxelCodecSpecificOption* option = optionAt(codec->csOptions, i);
    if (!isEndUsageKey(option->key, alpha)) continue;
    aom_rc_mode mode;
    if (!parseEndUsage(option->value, &mode)) {
      return fail(codec->diag, OXEL_RESULT_INVALID_CODEC_SPECIFIC_OPTION, "Invalid value for end-usage: %s",
                  option->value);
    }
    cfg->rc_end_usage = mode;
  }
  return OXEL_RESULT_OK;
}

// Needs an initialized context. Options go to libaom in list order and the first refusal ends the
// walk, with the earlier ones already in effect.
oxelResult applyCodecSpecificOptions(oxelCodec* codec, oxelAomCodecState* state, bool alpha) {
  if (!codec->csOptions) return OXEL_RESULT_OK;
  for (uint32_t i = 0; i < codec->csOptions->entries.count; ++i) {
    const oxelCodecSpecificOption* option = optionAt(codec->csOptions, i);
    const char* key = keyForKind(option->key, alpha);
    // Skips options for the other plane kind, and end-usage, which applyEndUsage has already put
    // into the configuration.
    if (!key || isEndUsageKey(option->key, alpha)) continue;
    if (aom_codec_set_option(&state->encoder, key, option->value) != AOM_CODEC_OK) {
      return fail(codec->diag, OXEL_RESULT_INVALID_CODEC_SPECIFIC_OPTION,
                  "aom_codec_set_option(\"%s\", \"%s\") failed: %s: %s", key, option->value,
                  aom_codec_error(&state->encoder), errorDetail(&state->encoder));
    }
    // Remembered so that initializeEncoder does not replace the caller's tuning with its own SSIM
    // default.
    if (strcmp(key, "tune") == 0) state->tuningSet = 1;
  }
  return OXEL_RESULT_OK;
}

// The reduced fraction's libaom scale mode, or false when libaom has none.
bool scaleModeOf(oxelFraction fraction, AOM_SCALING_MODE* mode) {
  // Zero and negative terms are refused before the fraction is reduced, so the reduction and the
  // table lookup see positive numbers only.
  if (fraction.d <= 0 || fraction.n <= 0) return false;
  // The fraction is a by-value copy, so the caller can still print the terms as given. 2/4 reduces
  // to 1/2 and matches; 2/3 is already reduced and has no entry.
  oxelFractionSimplify(&fraction);
  struct Entry {
    int32_t n, d;
    AOM_SCALING_MODE mode;
  };
  static const Entry kModes[] = {{1, 1, AOME_NORMAL},   {4, 5, AOME_FOURFIVE}, {3, 5, AOME_THREEFIVE},
                                 {3, 4, AOME_THREEFOUR}, {1, 4, AOME_ONEFOUR},  {1, 8, AOME_ONEEIGHT},
                                 {1, 2, AOME_ONETWO}};
  for (const Entry& entry : kModes) {
    if (entry.n == fraction.n && entry.d == fraction.d) {
      *mode = entry.mode;
      return true;
    }
  }
  return false;
}

// Moves every finished frame from libaom to the output, noting for each whether it is a key frame.
// gotFrame may be null; it is only ever set to true, so the caller must clear it first.
oxelResult drainPackets(oxelAomCodecState* state, oxelCodecEncodeOutput* output, bool* gotFrame) {
  // A null iterator starts a new walk over the packets; libaom advances it until it returns null.
  aom_codec_iter_t iter = nullptr;
  for (;;) {
    const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&state->encoder, &iter);
    if (!packet) return OXEL_RESULT_OK;
    // libaom can also return packets that hold no coded frame, such as statistics, and these are
    // not samples.
    if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    if (gotFrame) *gotFrame = true;
    const oxelResult result = oxelCodecEncodeOutputAddSample(
        output, static_cast<const uint8_t*>(packet->data.frame.buf), packet->data.frame.sz,
        (packet->data.frame.flags & AOM_FRAME_IS_KEY) ? 1 : 0);
    if (result != OXEL_RESULT_OK) return result;
  }
}

// The settings of the plane kind being coded: alpha has bounds of its own,
// colour and gain map share the colour ones.
struct PlaneSettings {
  bool alpha;
  int32_t quantizer;
  int32_t minQuantizer;
  int32_t maxQuantizer;
  // Both bits are joined, so a change to either the minimum or the maximum makes
  // reconfigureEncoder write the pair again.
  oxelEncoderChanges boundsChanged;  // the change bits of these bounds
  oxelEncoderChanges quantizerChanged;
};

PlaneSettings planeSettings(const oxelEncodeSettings& settings, oxelItemCategory category) {
  PlaneSettings plane;
  plane.alpha = category == OXEL_ITEM_CATEGORY_ALPHA;
  // The quantizer is looked up by category, so a gain map has its own value even though it takes
  // the colour bounds below.
  plane.quantizer = settings.quantizer[category];
  if (plane.alpha) {
    plane.minQuantizer = settings.minQuantizerAlpha;
    plane.maxQuantizer = settings.maxQuantizerAlpha;
    plane.boundsChanged = OXEL_ENCODER_CHANGE_MIN_QUANTIZER_ALPHA | OXEL_ENCODER_CHANGE_MAX_QUANTIZER_ALPHA;
    plane.quantizerChanged = OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA;
  } else {
    plane.minQuantizer = settings.minQuantizer;
    plane.maxQuantizer = settings.maxQuantizer;
    plane.boundsChanged = OXEL_ENCODER_CHANGE_MIN_QUANTIZER | OXEL_ENCODER_CHANGE_MAX_QUANTIZER;
    plane.quantizerChanged = OXEL_ENCODER_CHANGE_QUANTIZER;
  }
  return plane;
}

// Narrows vbr/cbr bounds around the target quantizer; cq and q keep them.
void setQuantizerBounds(aom_codec_enc_cfg_t* cfg, const PlaneSettings& plane) {
  int32_t lo = plane.minQuantizer;
  int32_t hi = plane.maxQuantizer;
  const int32_t quantizer = plane.quantizer;
  // These two modes steer by the bounds, not by a quality level, so the target is expressed as a
  // window of 4 on each side, never wider than the caller's bounds. With bounds 0 to 63, a
  // quantizer of 30 gives 26 to 34, and a quantizer of 2 gives 0 to 6.
  if (cfg->rc_end_usage == AOM_VBR || cfg->rc_end_usage == AOM_CBR) {
    // Lossless needs the quantizer pinned at 0; a window would let the rate control move up to 4.
    if (quantizer == 0) {
      lo = hi = 0;
    } else {
      if (hi > quantizer + 4) hi = quantizer + 4;
      if (lo < quantizer - 4) lo = quantizer - 4;
    }
  }
  cfg->rc_min_quantizer = static_cast<unsigned int>(lo);
  cfg->rc_max_quantizer = static_cast<unsigned int>(hi);
}

// Tells the modes in which libaom reads the level set by AOME_SET_CQ_LEVEL. In the other two the
// quantizer acts only through setQuantizerBounds.
bool usesQ(const aom_codec_enc_cfg_t& cfg) {
  return cfg.rc_end_usage == AOM_CQ || cfg.rc_end_usage == AOM_Q;
}

// Works in a fixed order: choose usage and speed, fill the configuration, create the context, then
// send controls, which need a live context. Caller options follow most of the built-in controls so
// that they can override them. The choices later calls depend on, such as the image format and the
// real-time flag, are stored in state.
oxelResult initializeEncoder(oxelCodec* codec, oxelAomCodecState* state, const oxelEncodeSettings& settings,
                             const PlaneSettings& plane, const oxelImage* image, bool disableLaggedOutput,
                             uint32_t addImageFlags) {
  const bool alpha = plane.alpha;
  const bool single = (addImageFlags & OXEL_ADD_IMAGE_FLAG_SINGLE) != 0;
  // OXEL_SPEED_DEFAULT (-1) leaves libaom's own cpu-used.
  int cpuUsed = settings.speed;
  const bool layered = settings.extraLayerCount != 0;
  // libaom's real-time mode codes inter frames lossily even at quantizer 0
  // (and 3.6.0 crashes on some of them), so a lossless sequence stays in
  // good-quality mode at its fastest speed.
  if (!single && !layered && plane.quantizer == 0 && cpuUsed > 6) cpuUsed = 6;
  // Spatial layers are a real-time feature of libaom: 3.6.0 crashes on
  // layers of some pictures in good-quality mode, at any speed.
  const unsigned int usage = single                     ? AOM_USAGE_ALL_INTRA
                             : (cpuUsed > 6 || layered) ? AOM_USAGE_REALTIME
                                                        : AOM_USAGE_GOOD_QUALITY;
  // The usage has been chosen by now, so this clamp lowers the speed alone: a 10-bit sequence at
  // speed 8 on a libaom older than 2.0.0 stays in real-time mode but runs at 6.
  const uint32_t version = aom_codec_version();
  if (version < kVersion200 && image->depth > 8 && cpuUsed > 6) cpuUsed = 6;

  // Alpha is coded as the luma plane of a 4:2:0 picture, whatever the colour format of the image.
  // 4:0:0 colour takes the same layout below, and its chroma is either dropped as monochrome or
  // filled in by InputImage.
  if (alpha) {
    state->aomFormat = AOM_IMG_FMT_I420;
  } else {
    switch (image->yuvFormat) {
      case OXEL_PIXEL_FORMAT_YUV444:
        state->aomFormat = AOM_IMG_FMT_I444;
        break;
      case OXEL_PIXEL_FORMAT_YUV422:
        state->aomFormat = AOM_IMG_FMT_I422;
        break;
      case OXEL_PIXEL_FORMAT_YUV420:
      case OXEL_PIXEL_FORMAT_YUV400:
        state->aomFormat = AOM_IMG_FMT_I420;
        break;
      default:
        return fail(codec->diag, OXEL_RESULT_UNKNOWN_ERROR, "yuvFormat %d cannot be coded",
                    static_cast<int>(image->yuvFormat));
    }
  }
  // Above 8 bits the samples take two bytes each, which libaom marks with a flag on the same
  // layout.
  if (image->depth > 8) state->aomFormat = static_cast<aom_img_fmt_t>(state->aomFormat | AOM_IMG_FMT_HIGHBITDEPTH);
  // InputImage::build reads this on each call for the chroma shifts and to learn whether the
  // colour planes are luma only.
  oxelGetPixelFormatInfo(image->yuvFormat, &state->formatInfo);

  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t& cfg = state->cfg;
  // The defaults depend on the usage and overwrite the whole configuration, so every field of our
  // own is set after this call.
  const aom_codec_err_t err = aom_codec_enc_config_default(iface, &cfg, usage);
  if (err != AOM_CODEC_OK) {
    return fail(codec->diag, OXEL_RESULT_UNKNOWN_ERROR, "aom_codec_enc_config_default() failed: %s",
                aom_codec_err_to_string(err));
  }
  // These are starting values; an end-usage option may replace them further down. The real-time
  // flag is kept because reconfigureEncoder must know the usage, which cannot change once the
  // context exists.
  cfg.rc_end_usage = usage == AOM_USAGE_REALTIME ? AOM_CBR : AOM_Q;
  state->realtime = usage == AOM_USAGE_REALTIME;
  // AV1 ties the profile to format and depth: 12 bits needs profile 2 for any format, otherwise
  // 4:4:4 is 1, 4:2:2 is 2, and 4:2:0 or monochrome is 0. Alpha must not follow yuvFormat here, or
  // a 4:4:4 picture would get profile 1 for a plane coded as 4:2:0.
  if (image->depth == 12) {
    cfg.g_profile = 2;
  } else if (alpha) {
    cfg.g_profile = 0;
  } else {
    cfg.g_profile = image->yuvFormat == OXEL_PIXEL_FORMAT_YUV444   ? 1
                    : image->yuvFormat == OXEL_PIXEL_FORMAT_YUV422 ? 2
                                                                   : 0;
  }
  cfg.g_bit_depth = static_cast<aom_bit_depth_t>(image->depth);
  cfg.g_input_bit_depth = image->depth;
  cfg.g_w = image->width;
  cfg.g_h = image->height;

  if (version == kVersion360) {
    // libaom 3.6.0 miscodes pictures beyond level 6's limits.
    const uint64_t w = image->width;
    const uint64_t h = image->height;
    const bool small = w <= 16384 && h <= 8704 && w * h <= 35651584;
    const bool medium = w <= 32768 && h <= 17408 && w * h <= 142606336;
    const bool large = w <= 65536 && h <= 34816 && w * h <= 570425344;
    if (!small && (medium || large)) {
      return fail(codec->diag, OXEL_RESULT_UNKNOWN_ERROR,
                  "Detected libaom v3.6.0 bug with large images. Upgrade to libaom v3.6.1 or later, or encode it as "
                  "a grid of smaller cells (oxelEncoderAddImageGrid).");
    }
  }

  // One frame only, so there is nothing to look ahead to and no later key frame to place. Without
  // lag the frame comes out of the encode call itself or the flush right after it.
  if (single) {
    cfg.kf_mode = AOM_KF_DISABLED;
    cfg.g_lag_in_frames = 0;
    cfg.g_limit = 1;
    cfg.kf_max_dist = 0;
  } else if (settings.keyframeInterval > 0) {
    cfg.kf_max_dist = static_cast<unsigned int>(settings.keyframeInterval);
  }
  // Each layer is submitted as a frame of its own, so two extra layers make a limit of 3. Lag is
  // off so that layers are not held back for lookahead.
  if (settings.extraLayerCount != 0) {
    cfg.g_lag_in_frames = 0;
    cfg.g_limit = settings.extraLayerCount + 1;
  }
  if (disableLaggedOutput) cfg.g_lag_in_frames = 0;
  // With 0 or 1 requested, libaom's default thread setting stays.
  if (settings.threads >= 2) cfg.g_threads = static_cast<unsigned int>(settings.threads);
  state->monochromeEnabled = 0;
  // The comparison is strict: 2.0.0 itself does not get monochrome coding, and InputImage then
  // supplies grey chroma instead. The flag in state keeps the two places in agreement.
  if (version > kVersion200 && (alpha || image->yuvFormat == OXEL_PIXEL_FORMAT_YUV400)) {
    cfg.monochrome = 1;
    state->monochromeEnabled = 1;
  }
  // Must come before setQuantizerBounds, which narrows the bounds or leaves them alone depending
  // on the rate mode, and both must come before aom_codec_enc_init reads the configuration.
  oxelResult result = applyEndUsage(codec, alpha, &cfg);
  if (result != OXEL_RESULT_OK) return result;

  setQuantizerBounds(&cfg, plane);

  const aom_codec_flags_t flags = image->depth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0;
  if (aom_codec_enc_init(&state->encoder, iface, &cfg, flags) != AOM_CODEC_OK) {
    return fail(codec->diag, OXEL_RESULT_UNKNOWN_ERROR, "aom_codec_enc_init() failed: %s: %s",
                aom_codec_error(&state->encoder), errorDetail(&state->encoder));
  }
  // Set as soon as the context exists, ahead of the controls, so that an error return below still
  // leaves state telling that there is a context to destroy.
  state->encoderInitialized = 1;

  const unsigned int quantizer = static_cast<unsigned int>(plane.quantizer);
  // The results of this and several other controls are ignored; those that go through
  // controlFailure stop the encode.
  if (usesQ(cfg)) aom_codec_control(&state->encoder, AOME_SET_CQ_LEVEL, quantizer);
  if (quantizer == 0) aom_codec_control(&state->encoder, AV1E_SET_LOSSLESS, 1u);
  // A new context starts with a single tile row and column, so zero needs no call here.
  // reconfigureEncoder does send zero, because an earlier value may have to be undone.
  if (settings.tileRowsLog2 != 0)
    aom_codec_control(&state->encoder, AV1E_SET_TILE_ROWS, static_cast<unsigned int>(settings.tileRowsLog2));
  if (settings.tileColsLog2 != 0)
    aom_codec_control(&state->encoder, AV1E_SET_TILE_COLUMNS,
                      static_cast<unsigned int>(settings.tileColsLog2));
  if (settings.extraLayerCount != 0 &&
      aom_codec_control(&state->encoder, AOME_SET_NUMBER_SPATIAL_LAYERS,
                        static_cast<int>(settings.extraLayerCount + 1)) != AOM_CODEC_OK)
    return controlFailure(codec, state, "AOME_SET_NUMBER_SPATIAL_LAYERS");
  // The layer count is in place before the speed is set. The default speed is skipped, since -1
  // means libaom's own choice and is not a speed to pass on.
  if (cpuUsed != OXEL_SPEED_DEFAULT &&
      aom_codec_control(&state->encoder, AOME_SET_CPUUSED, cpuUsed) != AOM_CODEC_OK)
    return controlFailure(codec, state, "AOME_SET_CPUUSED");
  if (alpha) {
    // Alpha is marked full range whatever range the colour planes use, matching what
    // InputImage::build puts on the picture.
    aom_codec_control(&state->encoder, AV1E_SET_COLOR_RANGE, 1);
  } else {
    if (image->yuvChromaSamplePosition != OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN)
      aom_codec_control(&state->encoder, AV1E_SET_CHROMA_SAMPLE_POSITION,
                        static_cast<int>(image->yuvChromaSamplePosition));
    if (image->yuvRange != OXEL_RANGE_LIMITED)
      aom_codec_control(&state->encoder, AV1E_SET_COLOR_RANGE, static_cast<int>(image->yuvRange));
  }
  if (usage == AOM_USAGE_ALL_INTRA) aom_codec_control(&state->encoder, AV1E_SET_SKIP_POSTPROC_FILTERING, 1u);
  // Placed after the controls above so that a caller's option, for instance one for tiles or
  // speed, has the last word over them.
  result = applyCodecSpecificOptions(codec, state, alpha);
  if (result != OXEL_RESULT_OK) return result;
  // Has to follow the options, because applyCodecSpecificOptions is what sets tuningSet.
  if (!state->tuningSet &&
      aom_codec_control(&state->encoder, AOME_SET_TUNING, static_cast<int>(AOM_TUNE_SSIM)) != AOM_CODEC_OK)
    return controlFailure(codec, state, "AOME_SET_TUNING");
  // Sent after the caller's options, so 12-bit pictures are coded without loop restoration even
  // when an option asked for it.
  if (image->depth == 12 && aom_codec_control(&state->encoder, AV1E_SET_ENABLE_RESTORATION, 0u) != AOM_CODEC_OK)
    return controlFailure(codec, state, "AV1E_SET_ENABLE_RESTORATION");
  return OXEL_RESULT_OK;
}

// Applies only what settings.changes marks, on top of the configuration kept from creation. The
// refusals come first, before cfg or the context is touched, so a refused call leaves both
// unchanged.
oxelResult reconfigureEncoder(oxelCodec* codec, oxelAomCodecState* state, const oxelEncodeSettings& settings,
                              const PlaneSettings& plane, const oxelImage* image) {
  aom_codec_enc_cfg_t& cfg = state->cfg;
  if (cfg.g_w != image->width || cfg.g_h != image->height) {
    return fail(codec->diag, OXEL_RESULT_NOT_IMPLEMENTED, "the coded size cannot change from %ux%u to %ux%u",
                cfg.g_w, cfg.g_h, image->width, image->height);
  }
  const oxelEncoderChanges changes = settings.changes;
  // Only a change to lossless counts; a sequence that was lossless from the start was never put in
  // real-time mode unless it is layered. The usage is fixed at creation, so the switch is refused
  // here instead of coding frames that are not really lossless.
  const bool becomesLossless = (changes & plane.quantizerChanged) && plane.quantizer == 0;
  if (becomesLossless && state->realtime) {
    if (settings.extraLayerCount != 0) {
      return fail(codec->diag, OXEL_RESULT_NOT_IMPLEMENTED,
                  "quality 100 (lossless) cannot follow lossy layers: libaom codes layers in real-time mode");
    }
    return fail(codec->diag, OXEL_RESULT_NOT_IMPLEMENTED,
                "quality 100 (lossless) cannot follow frames coded at speed %d; use speed 6 or slower", settings.speed);
  }
  bool reapply = false;
  // cfg is the stored copy, so fields not mentioned here keep their values when the whole
  // structure is handed back to libaom.
  if (changes & plane.boundsChanged) {
    cfg.rc_min_quantizer = static_cast<unsigned int>(plane.minQuantizer);
    cfg.rc_max_quantizer = static_cast<unsigned int>(plane.maxQuantizer);
    reapply = true;
  }
  // In vbr and cbr the window must follow the target: moving from 30 to 40 with bounds 0 to 63
  // shifts it from 26-34 to 36-44. It runs after the plain bounds above and replaces them, so a
  // call that changes both ends up with the narrowed pair.
  if ((changes & plane.quantizerChanged) && !usesQ(cfg)) {
    setQuantizerBounds(&cfg, plane);
    reapply = true;
  }
  if (reapply && aom_codec_enc_config_set(&state->encoder, &cfg) != AOM_CODEC_OK) {
    return fail(codec->diag, OXEL_RESULT_UNKNOWN_ERROR, "aom_codec_enc_config_set() failed: %s: %s",
                aom_codec_error(&state->encoder), errorDetail(&state->encoder));
  }
  if (changes & OXEL_ENCODER_CHANGE_TILE_ROWS_LOG2)
    aom_codec_control(&state->encoder, AV1E_SET_TILE_ROWS, static_cast<unsigned int>(settings.tileRowsLog2));
  if (changes & OXEL_ENCODER_CHANGE_TILE_COLS_LOG2)
    aom_codec_control(&state->encoder, AV1E_SET_TILE_COLUMNS,
                      static_cast<unsigned int>(settings.tileColsLog2));
  if (changes & plane.quantizerChanged) {
    const unsigned int quantizer = static_cast<unsigned int>(plane.quantizer);
    if (usesQ(cfg)) aom_codec_control(&state->encoder, AOME_SET_CQ_LEVEL, quantizer);
    // Sent with 0 as well as 1, unlike at creation, since leaving quantizer 0 has to switch
    // lossless coding off again.
    aom_codec_control(&state->encoder, AV1E_SET_LOSSLESS, quantizer == 0 ? 1u : 0u);
  }
  // The whole option list is sent again, not just the changed entries, and last, so it overrides
  // the tile and quantizer controls above.
  if (changes & OXEL_ENCODER_CHANGE_CODEC_SPECIFIC)
    return applyCodecSpecificOptions(codec, state, plane.alpha);
  return OXEL_RESULT_OK;
}

// Holds what a libaom input image borrows or owns for one encode call.
class InputImage {
 public:
  // Fields that build does not set, such as the chroma planes of alpha, must read as null or zero.
  InputImage() { memset(&wrapped_, 0, sizeof(wrapped_)); }
  ~InputImage() {
    if (allocated_) aom_img_free(allocated_);
  }
  // A copy would free allocated_ twice.
  InputImage(const InputImage&) = delete;
  InputImage& operator=(const InputImage&) = delete;

  // Points image_ at either the wrapped or the allocated picture and fills in its description.
  // Needs the format, formatInfo and monochrome flag that initializeEncoder left in state.
  oxelResult build(const oxelAomCodecState* state, const oxelImage* image, bool alpha) {
    const bool u16 = image->depth > 8;
    const size_t sampleBytes = u16 ? 2 : 1;
    aom_image_t* img = &wrapped_;
    if (image->width == 1 || image->height == 1) {
      // libaom reads whole 16-byte-aligned rows; a 1-pixel picture is copied
      // into an image libaom laid out itself.
      allocated_ = aom_img_alloc(nullptr, state->aomFormat, image->width, image->height, 16);
      if (!allocated_) return OXEL_RESULT_OUT_OF_MEMORY;
      img = allocated_;
      // Only the luma plane is copied for alpha. Its chroma, like that of a 4:0:0 picture, is
      // dealt with at the end of build.
      if (alpha) {
        copyRows(image->alphaPlane, image->alphaRowBytes, img->planes[0], img->stride[0],
                 image->width * sampleBytes, image->height);
      } else {
        const int planeCount = state->formatInfo.monochrome ? 1 : 3;
        for (int c = 0; c < planeCount; ++c) {
          copyRows(image->yuvPlanes[c], image->yuvRowBytes[c], img->planes[c], img->stride[c],
                   oxelImagePlaneWidth(image, c) * sampleBytes, oxelImagePlaneHeight(image, c));
        }
      }
    } else {
      img->fmt = state->aomFormat;
      img->w = img->d_w = image->width;
      img->h = img->d_h = image->height;
      // This is the storage size of a sample, not the coded depth: a 10-bit picture says 16 here,
      // while the true depth is in cfg.g_bit_depth.
      img->bit_depth = u16 ? 16 : 8;
      img->bps = bitsPerPixel(state->aomFormat);
      if (alpha) {
        img->x_chroma_shift = 1;
        img->y_chroma_shift = 1;
        img->planes[0] = image->alphaPlane;
        img->stride[0] = static_cast<int>(image->alphaRowBytes);
      } else {
        const bool mono = state->formatInfo.monochrome != 0;
        // A 4:0:0 picture is presented in the I420 layout, so its shifts must be those of 4:2:0.
        img->x_chroma_shift = mono ? 1 : static_cast<unsigned int>(state->formatInfo.chromaShiftX);
        img->y_chroma_shift = mono ? 1 : static_cast<unsigned int>(state->formatInfo.chromaShiftY);
        const int planeCount = mono ? 1 : 3;
        for (int c = 0; c < planeCount; ++c) {
          img->planes[c] = image->yuvPlanes[c];
          img->stride[c] = static_cast<int>(image->yuvRowBytes[c]);
        }
      }
    }
    img->range = alpha ? AOM_CR_FULL_RANGE
                       : (image->yuvRange == OXEL_RANGE_FULL ? AOM_CR_FULL_RANGE : AOM_CR_STUDIO_RANGE);
    if (!alpha) img->csp = static_cast<aom_chroma_sample_position_t>(image->yuvChromaSamplePosition);
    if (alpha || image->yuvFormat == OXEL_PIXEL_FORMAT_YUV400) {
      // Follows what the encoder was created with: either libaom is told to ignore chroma, or it
      // will read planes 1 and 2 and they must hold something.
      if (state->monochromeEnabled) {
        img->monochrome = 1;
      } else {
        const oxelResult result = supplyNeutralChroma(img, image, u16);
        if (result != OXEL_RESULT_OK) return result;
      }
    }
    // Set only on success, so get() returns null until build has completed.
    image_ = img;
    return OXEL_RESULT_OK;
  }

  aom_image_t* get() const { return image_; }

 private:
  // Goes row by row because the two strides may differ, and copies only the visible bytes of each
  // row. Offsets are computed in size_t so that large planes do not wrap at 32 bits.
  static void copyRows(const uint8_t* src, uint32_t srcRowBytes, uint8_t* dst, int dstStride,
                       size_t rowBytes, uint32_t rows) {
    for (uint32_t y = 0; y < rows; ++y)
      memcpy(dst + size_t{y} * static_cast<size_t>(dstStride), src + size_t{y} * srcRowBytes, rowBytes);
  }

  // Averages all planes over one pixel: I420 has 8 bits of luma plus two quarter-size planes, 8 +
  // 2 + 2 = 12. The 16-bit layouts are twice their 8-bit counterparts.
  static int bitsPerPixel(aom_img_fmt_t format) {
    switch (format) {
      case AOM_IMG_FMT_I420:
        return 12;
      case AOM_IMG_FMT_I422:
        return 16;
      case AOM_IMG_FMT_I444:
        return 24;
      case AOM_IMG_FMT_I42016:
        return 24;
      case AOM_IMG_FMT_I42216:
        return 32;
      case AOM_IMG_FMT_I44416:
        return 48;
      default:
        return 16;
    }
  }

  // Only for libaom releases that cannot code 4:0:0 themselves.
  oxelResult supplyNeutralChroma(aom_image_t* img, const oxelImage* image, bool u16) {
    // Rounded up, so an odd width of 5 has 3 chroma samples and the last column is covered.
    const uint32_t chromaW = (image->width + 1) / 2;
    const uint32_t chromaH = (image->height + 1) / 2;
    const size_t sampleBytes = u16 ? 2 : 1;
    uint8_t* plane;
    size_t stride;
    // A picture libaom laid out already has a chroma plane to write into; a wrapped one has none,
    // so a tightly packed block is allocated and kept in neutral_.
    if (allocated_) {
      plane = allocated_->planes[1];
      stride = static_cast<size_t>(allocated_->stride[1]);
    } else {
      neutral_.reset(static_cast<uint8_t*>(oxelAlloc(size_t{chromaW} * chromaH * sampleBytes)));
      if (!neutral_.get()) return OXEL_RESULT_OUT_OF_MEMORY;
      plane = neutral_.get();
      stride = size_t{chromaW} * sampleBytes;
    }
    // The middle of the sample range means no colour: 512 at 10 bits, 2048 at 12, and 128 at 8,
    // written directly below.
    const uint16_t value = static_cast<uint16_t>(1u << (image->depth - 1));
    for (uint32_t y = 0; y < chromaH; ++y) {
      uint8_t* row = plane + y * stride;
      for (uint32_t x = 0; x < chromaW; ++x) {
        if (u16) {
          memcpy(row + x * 2, &value, 2);
        } else {
          row[x] = 128;
        }
      }
    }
    // Both chroma planes are the same grey, so one filled plane serves for both.
    img->planes[1] = img->planes[2] = plane;
    img->stride[1] = img->stride[2] = static_cast<int>(stride);
    return OXEL_RESULT_OK;
  }

  aom_image_t wrapped_;
  // Null unless a 1-pixel-wide or 1-pixel-high picture was copied; the destructor frees it through
  // libaom, which allocated it.
  aom_image_t* allocated_ = nullptr;
  aom_image_t* image_ = nullptr;
  // Owns the grey chroma block for as long as the planes of wrapped_ point into it.
  BlockOwner<uint8_t> neutral_;
};

// aomCodecEncodeFinish returns only success or failure, so running out of memory is passed on
// through the codec's flag and turned back into a result here.
oxelResult finishFailure(const oxelCodec* codec) {
  return codec->encodeOutOfMemory ? OXEL_RESULT_OUT_OF_MEMORY : OXEL_RESULT_UNKNOWN_ERROR;
}

void destroyEncoder(oxelAomCodecState* state) {
  aom_codec_destroy(&state->encoder);
  // With the flag cleared, a later aomCodecEncodeFinish returns success at once instead of
  // touching the destroyed context.
  state->encoderInitialized = 0;
}

}  // namespace

// Flushes by encoding a null image, which makes libaom release frames it held for lookahead. One
// flush may give only some of them, so it repeats until a round yields no frame. A codec that has
// no context succeeds with no output.
oxelBool aomCodecEncodeFinish(oxelCodec* codec, oxelCodecEncodeOutput* output) {
  oxelAomCodecState* state = static_cast<oxelAomCodecState*>(codec->internal);
  if (!state->encoderInitialized) return 1;
  for (;;) {
    if (aom_codec_encode(&state->encoder, nullptr, 0, 1, 0) != AOM_CODEC_OK) {
      oxelDiagnosticsPrintf(codec->diag, "aom_codec_encode() with img=NULL failed: %s: %s",
                            aom_codec_error(&state->encoder), errorDetail(&state->encoder));
      return 0;
    }
    bool gotFrame = false;
    const oxelResult result = drainPackets(state, output, &gotFrame);
    if (result != OXEL_RESULT_OK) {
      oxelDiagnosticsPrintf(codec->diag, "oxelCodecEncodeOutputAddSample() failed: %s",
                            oxelResultToString(result));
      // Recorded because the boolean result cannot tell this apart from a libaom error;
      // finishFailure reads it.
      if (result == OXEL_RESULT_OUT_OF_MEMORY) codec->encodeOutOfMemory = 1;
      return 0;
    }
    if (!gotFrame) return 1;
  }
}

oxelResult aomCodecEncodeImage(oxelCodec* codec, const oxelEncodeSettings* settings, const oxelImage* image,
                               oxelItemCategory category, oxelBool disableLaggedOutput,
                               uint32_t addImageFlags, oxelCodecEncodeOutput* output) {
  oxelAomCodecState* state = static_cast<oxelAomCodecState*>(codec->internal);
  const PlaneSettings plane = planeSettings(*settings, category);
  const uint32_t extraLayerCount = settings->extraLayerCount;
  // Arguments are checked before the libaom context is created or
  // reconfigured, so that a refused call leaves it as it was.
  if (state->currentLayer > extraLayerCount) {
    return fail(codec->diag, OXEL_RESULT_INVALID_ARGUMENT,
                "Too many layers sent. Expected %u layers, but got %u layers.", extraLayerCount + 1,
                state->currentLayer + 1);
  }
  const oxelScalingMode& scaling = settings->scalingMode;
  AOM_SCALING_MODE horizontal;
  AOM_SCALING_MODE vertical;
  if (!scaleModeOf(scaling.horizontal, &horizontal) || !scaleModeOf(scaling.vertical, &vertical)) {
    return fail(codec->diag, OXEL_RESULT_NOT_IMPLEMENTED, "scaling mode %d/%d x %d/%d is not supported",
                scaling.horizontal.n, scaling.horizontal.d, scaling.vertical.n, scaling.vertical.d);
  }
  const bool scaled = horizontal != AOME_NORMAL || vertical != AOME_NORMAL;
  // A still picture's reduced header has no room for a scaled frame size
  // (libaom asserts on it).
  if (scaled && (addImageFlags & OXEL_ADD_IMAGE_FLAG_SINGLE)) {
    return fail(codec->diag, OXEL_RESULT_NOT_IMPLEMENTED, "scaling is not supported for a single image");
  }

  oxelResult result;
  if (state->encoderInitialized) {
    result = reconfigureEncoder(codec, state, *settings, plane, image);
  } else {
    result =
        initializeEncoder(codec, state, *settings, plane, image, disableLaggedOutput != 0, addImageFlags);
  }
  if (result != OXEL_RESULT_OK) return result;

  // The layer is named for each frame before it is encoded; the counter moves on only after the
  // frame has succeeded.
  if (extraLayerCount != 0)
    aom_codec_control(&state->encoder, AOME_SET_SPATIAL_LAYER_ID, static_cast<int>(state->currentLayer));
  if (scaled) {
    aom_scaling_mode_t mode = {horizontal, vertical};
    aom_codec_control(&state->encoder, AOME_SET_SCALEMODE, &mode);
  }

  // Building fails only for memory.
  InputImage input;
  result = input.build(state, image, plane.alpha);
  if (result != OXEL_RESULT_OK) return fail(codec->diag, result, "Out of memory for the libaom input image");

  aom_enc_frame_flags_t flags = 0;
  if (addImageFlags & OXEL_ADD_IMAGE_FLAG_FORCE_KEYFRAME) flags |= AOM_EFLAG_FORCE_KF;
  if (state->currentLayer > 0) {
    // Upper layers predict only from the last-frame references and leave
    // the golden and alternate references alone.
    flags |= AOM_EFLAG_NO_REF_GF | AOM_EFLAG_NO_REF_ARF | AOM_EFLAG_NO_REF_BWD |
             AOM_EFLAG_NO_REF_ARF2 | AOM_EFLAG_NO_UPD_GF | AOM_EFLAG_NO_UPD_ARF;
  }
  if (aom_codec_encode(&state->encoder, input.get(), 0, 1, flags) != AOM_CODEC_OK) {
    return fail(codec->diag, OXEL_RESULT_UNKNOWN_ERROR, "aom_codec_encode() failed: %s: %s",
                aom_codec_error(&state->encoder), errorDetail(&state->encoder));
  }
  // No frame is a normal outcome here: with lookahead on, libaom may keep the picture and deliver
  // it in a later call or in aomCodecEncodeFinish.
  result = drainPackets(state, output, nullptr);
  if (result != OXEL_RESULT_OK) {
    return fail(codec->diag, result, "oxelCodecEncodeOutputAddSample() failed: %s",
                oxelResultToString(result));
  }

  if (addImageFlags & OXEL_ADD_IMAGE_FLAG_SINGLE) {
    const oxelBool finished = aomCodecEncodeFinish(codec, output);
    // Destroyed before the result is looked at, so the context is released on failure too.
    destroyEncoder(state);
    if (!finished) return finishFailure(codec);
  } else if (extraLayerCount != 0) {
    if (state->currentLayer == extraLayerCount) {
      const oxelBool finished = aomCodecEncodeFinish(codec, output);
      destroyEncoder(state);
      if (!finished) return finishFailure(codec);
    }
    // Also steps past the last layer, leaving the counter above extraLayerCount so that one more
    // picture is refused at the top instead of starting a new context.
    ++state->currentLayer;
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel
