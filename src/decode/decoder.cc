/*
 * Takes a decoder from a chosen reader to a parsed file and, through the one-call readers, to a
 * picture copied for the caller. Parsing checks the settings, replaces the old parse state, walks
 * the top-level boxes, gives the items their states and ends with a reset. The walk is driven by
 * the brands in 'ftyp', which decide which further boxes must be met. The parse state and the
 * current image hang off the decoder and may borrow bytes from its reader, so they are dropped
 * before the reader is destroyed or replaced. A reader has to be set before parsing.
 */
#include <inttypes.h>
#include <string.h>

#include "core/checked.h"
#include "core/diag.h"
#include "decode/decoder_data.h"
#include "decode/select.h"
#include "image/image.h"
#include "io/read.h"
#include "parse/ftyp.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

constexpr uint32_t kDefaultImageSizeLimit = 16384 * 16384;
constexpr uint32_t kDefaultImageDimensionLimit = 32768;
constexpr uint32_t kDefaultImageCountLimit = 12 * 3600 * 60;
// Enough for the longest box header: size, type, 64-bit size, uuid.
constexpr size_t kBoxHeaderWindow = 32;

// Also clears the last error, so a failure worth reporting must be recorded after this call. A
// decoder that has not parsed yet needs no test here, since oxelDecoderDataDestroy returns at once
// on null.
void dropParseState(oxelDecoder* decoder) {
  oxelDecoderDataDestroy(decoder->data);
  decoder->data = nullptr;
  oxelDiagnosticsClearError(&decoder->diag);
}

void dropImage(oxelDecoder* decoder) {
  if (decoder->image) oxelImageDestroy(decoder->image);
  decoder->image = nullptr;
}

// What one walk has met so far and what the brands ask for. The required flags stay false until
// 'ftyp' has been handled, so without the test of ftypSeen a fresh state would already count as
// complete.
struct WalkState {
  bool ftypSeen = false;
  bool metaSeen = false;
  bool moovSeen = false;
  bool tmapItemSeen = false;
  bool metaExtendsToEnd = false;
  bool metaRequired = false;
  bool moovRequired = false;
  bool tmapRequired = false;

  // With only the 'avif' brand this turns true at the 'meta' box; with 'avis' as well, the walk
  // goes on until 'moov' has been parsed too. Brands that set no requirement end the walk right
  // after 'ftyp'.
  bool requirementsMet() const {
    return ftypSeen && (metaSeen || !metaRequired) && (moovSeen || !moovRequired) &&
           (tmapItemSeen || !tmapRequired);
  }
};

oxelResult handleFileTypeBox(oxelDecoder* decoder, WalkState* state, const oxelROData* payload) {
  oxelDecoderData* data = decoder->data;
  oxelDiagnostics* diag = &decoder->diag;
  if (state->ftypSeen) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[ftyp] appears more than once");
  oxelFileType ftyp;
  if (!oxelParseFileTypeBox(&ftyp, payload->data, payload->size, diag)) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[ftyp] cannot be parsed");
  }
  if (!oxelFileTypeIsCompatible(&ftyp)) {
    return fail(diag, OXEL_RESULT_INVALID_FTYP, "Box[ftyp] has no brand this decoder reads (major brand '%.4s')",
                reinterpret_cast<const char*>(ftyp.majorBrand));
  }
  memcpy(data->majorBrand, ftyp.majorBrand, 4);
  for (size_t i = 0; i < ftyp.compatibleBrandCount; ++i) {
    auto* brand = static_cast<uint8_t*>(oxelArrayPush(&data->compatibleBrands));
    if (!brand) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the compatible brands");
    memcpy(brand, ftyp.compatibleBrands + i * 4, 4);
  }
  // A 'tmap' file needs its 'meta' box as well as the item, because the item is looked for among
  // that box's items.
  state->metaRequired = oxelFileTypeHasBrand(&ftyp, "avif") || oxelFileTypeHasBrand(&ftyp, "tmap");
  state->moovRequired = oxelFileTypeHasBrand(&ftyp, "avis");
  state->tmapRequired = oxelFileTypeHasBrand(&ftyp, "tmap");
  state->ftypSeen = true;
  return OXEL_RESULT_OK;
}

bool metaHasItemOfType(const oxelMeta* meta, const char* type) {
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i)
    if (oxelBoxTypeIs(oxelMetaItemAt(meta, i)->type, type)) return true;
  return false;
}

// Walks the top-level boxes, reading only the payloads of 'ftyp', 'meta' and
// 'moov', and stops as soon as the brands' required boxes have been seen, so
// media data is never read here.
oxelResult walkTopLevelBoxes(oxelDecoder* decoder) {
  oxelDecoderData* data = decoder->data;
  oxelIO* io = decoder->io;
  oxelDiagnostics* diag = &decoder->diag;
  // A hint of 0 means the size is unknown: the checks against it are then skipped and the end
  // shows only as an empty read.
  const uint64_t sizeHint = io->sizeHint;
  WalkState state;
  uint64_t parseOffset = 0;
  for (;;) {
    if (sizeHint && parseOffset > sizeHint) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "A top-level box ends at offset %" PRIu64 ", past the end of the file (%" PRIu64 " bytes)",
                  parseOffset, sizeHint);
    }
    oxelROData headerBytes;
    oxelResult result = oxelIORead(io, parseOffset, kBoxHeaderWindow, &headerBytes, diag);
    if (result != OXEL_RESULT_OK) return result;
    if (headerBytes.size == 0) break;

    oxelROStream s;
    oxelROStreamStart(&s, &headerBytes, diag, "File-level box header");
    oxelBoxHeader header;
    if (!oxelROStreamReadAnyBoxHeader(&s, &header, true)) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Top-level box header at offset %" PRIu64 " is cut short",
                  parseOffset);
    }
    // The stream has consumed just the header, so its offset is the header's length: a box at 24
    // with an 8-byte header has its payload at 32.
    uint64_t payloadOffset;
    if (!checkedAdd(parseOffset, uint64_t{oxelROStreamOffset(&s)}, &payloadOffset) ||
        (sizeHint && payloadOffset > sizeHint)) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "Top-level box header at offset %" PRIu64 " runs past the end of the file", parseOffset);
    }

    const bool isFtyp = oxelBoxTypeIs(header.type, "ftyp");
    const bool isMeta = oxelBoxTypeIs(header.type, "meta");
    const bool isMoov = oxelBoxTypeIs(header.type, "moov");
    const bool needsFtyp = isMeta || isMoov || oxelBoxTypeIs(header.type, "free") ||
                           oxelBoxTypeIs(header.type, "skip") || oxelBoxTypeIs(header.type, "mdat");
    if (needsFtyp && !state.ftypSeen) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[%.4s] comes before Box[ftyp]", header.type);
    }
    if (isFtyp || isMeta || isMoov) {
      // A box that extends to the end is not read by header.size but takes the bytes left under
      // the hint: a payload at 32 in a 1000-byte file asks for 968. Without a hint the request is
      // SIZE_MAX, and whatever length comes back is taken as the payload.
      size_t wanted = header.size;
      if (header.extendsToEnd) {
        wanted = SIZE_MAX;
        if (sizeHint && sizeHint - payloadOffset < SIZE_MAX) wanted = static_cast<size_t>(sizeHint - payloadOffset);
      }
      oxelROData payload;
      result = oxelIORead(io, payloadOffset, wanted, &payload, diag);
      if (result != OXEL_RESULT_OK) return result;
      if (!header.extendsToEnd && payload.size < header.size) {
        return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "Box[%.4s] payload of %zu bytes, but only %zu bytes could be read",
                    header.type, header.size, payload.size);
      }
      if (!checkedAdd(payloadOffset, uint64_t{payload.size}, &parseOffset)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[%.4s] ends past the largest file offset", header.type);
      }
      if (isFtyp) {
        result = handleFileTypeBox(decoder, &state, &payload);
      } else if (isMeta) {
        if (state.metaSeen) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[meta] appears more than once");
        state.metaExtendsToEnd = header.extendsToEnd;
        oxelMeta* meta = oxelMetaCreate();
        if (!meta) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the items of Box[meta]");
        result = oxelParseMetaBox(meta, payloadOffset, payload.data, payload.size, diag);
        // Swapped in even when parsing failed: a reset may still choose
        // from what was read.
        oxelMetaDestroy(data->meta);
        data->meta = meta;
        state.tmapItemSeen = metaHasItemOfType(data->meta, "tmap");
        state.metaSeen = true;
      } else {
        // The parser writes straight into data->tracks, so a second 'moov' is refused before it
        // reaches them.
        if (state.moovSeen) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[moov] appears more than once");
        const DecoderSettings& settings = data->settings;
        result = oxelParseMoovBox(&data->tracks, payloadOffset, payload.data, payload.size, settings.imageSizeLimit,
                                  settings.imageDimensionLimit, diag);
        if (result == OXEL_RESULT_OK) {
          state.moovSeen = true;
          decoder->imageSequenceTrackPresent = 1;
        }
      }
      if (result != OXEL_RESULT_OK) return result;
    } else {
      // Reached only before the required boxes were all seen.
      if (header.extendsToEnd) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Box[%.4s] extends to the end of the file before the required boxes", header.type);
      }
      // Stepping over a box needs only arithmetic: a payload of 100 bytes at 32 puts the next
      // header at 132, and no payload read is issued.
      if (!checkedAdd(payloadOffset, uint64_t{header.size}, &parseOffset)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[%.4s] ends past the largest file offset", header.type);
      }
    }
    if (state.requirementsMet()) return OXEL_RESULT_OK;
  }
  // Only an empty header read leads here, so the file has ended and the checks below name what it
  // lacks.
  if (!state.ftypSeen) return fail(diag, OXEL_RESULT_INVALID_FTYP, "The file has no Box[ftyp]");
  if (state.metaRequired && !state.metaSeen) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "The file ends before the Box[meta] its brands require");
  }
  if (state.moovRequired && !state.moovSeen) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "The file ends before the Box[moov] its brands require");
  }
  if (state.tmapRequired && !state.tmapItemSeen) {
    // A 'meta' box running to the end may have been cut short, so the missing item is reported as
    // truncation; a box of stated size was read in full, which makes it a parse error.
    return fail(diag, state.metaExtendsToEnd ? OXEL_RESULT_TRUNCATED_DATA : OXEL_RESULT_BMFF_PARSE_FAILED,
                "The 'tmap' brand is present but there is no tone-mapped derived item");
  }
  return OXEL_RESULT_OK;
}

}  // namespace
}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelDecoder* oxelDecoderCreate(void) {
  auto* decoder = static_cast<oxelDecoder*>(oxelAlloc(sizeof(oxelDecoder)));
  if (!decoder) return nullptr;
  // The zeroed record gives null data, image and io pointers, which the drop functions and
  // oxelDecoderParse rely on. Fields not set below start as 0.
  memset(decoder, 0, sizeof(*decoder));
  decoder->maxThreads = 1;
  decoder->imageSizeLimit = kDefaultImageSizeLimit;
  decoder->imageDimensionLimit = kDefaultImageDimensionLimit;
  decoder->imageCountLimit = kDefaultImageCountLimit;
  decoder->strictFlags = OXEL_STRICT_ENABLED;
  decoder->imageContentToDecode = OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA;
  return decoder;
}

OXEL_API void oxelDecoderDestroy(oxelDecoder* decoder) {
  dropParseState(decoder);
  dropImage(decoder);
  oxelIODestroy(decoder->io);
  oxelFree(decoder);
}

OXEL_API void oxelDecoderSetIO(oxelDecoder* decoder, oxelIO* io) {
  // The parse state and the image may point into the old reader's spans, so
  // they go with it: decoding needs a new parse.
  dropParseState(decoder);
  dropImage(decoder);
  oxelIODestroy(decoder->io);
  decoder->io = io;
}

OXEL_API oxelResult oxelDecoderSetIOMemory(oxelDecoder* decoder, const uint8_t* data, size_t size) {
  // The reader is made before anything is dropped, so when memory runs out the decoder keeps its
  // old reader and parse state.
  oxelIO* io = oxelIOCreateMemoryReader(data, size);
  if (!io) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the memory reader");
  oxelDecoderSetIO(decoder, io);
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelDecoderSetIOFile(oxelDecoder* decoder, const char* filename) {
  oxelIO* io = oxelIOCreateFileReader(filename);
  if (!io) {
    return fail(&decoder->diag, OXEL_RESULT_IO_ERROR, "Cannot open or size the file %s",
                filename ? filename : "(null)");
  }
  oxelDecoderSetIO(decoder, io);
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelDecoderSetSource(oxelDecoder* decoder, oxelDecoderSource source) {
  decoder->requestedSource = source;
  return oxelDecoderReset(decoder);
}

// Until the two checks pass, nothing is dropped, so a refused setting or a missing reader leaves
// an earlier parse in place. Past them the old state is gone, and a later failure leaves the new,
// partly filled one until the next parse, reader change or destruction.
OXEL_API oxelResult oxelDecoderParse(oxelDecoder* decoder) {
  oxelDiagnosticsClearError(&decoder->diag);
  if (decoder->imageSizeLimit == 0 || decoder->imageSizeLimit > kDefaultImageSizeLimit) {
    return fail(&decoder->diag, OXEL_RESULT_NOT_IMPLEMENTED, "imageSizeLimit %u is outside 1..%u",
                decoder->imageSizeLimit, kDefaultImageSizeLimit);
  }
  if (!decoder->io || !decoder->io->read) {
    return fail(&decoder->diag, OXEL_RESULT_IO_NOT_SET, "No reader is set: call oxelDecoderSetIO first");
  }

  dropParseState(decoder);
  dropImage(decoder);
  decoder->data = oxelDecoderDataCreate(&decoder->diag);
  if (!decoder->data) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the parse state");
  // The 'moov' parser takes its limits from this copy, so it has to be filled before the walk.
  resolveDecoderSettings(&decoder->data->settings, decoder, SettingsPoint::kParse);

  oxelResult result = walkTopLevelBoxes(decoder);
  if (result != OXEL_RESULT_OK) return result;
  // Reading an item whose state was not prepared is an internal error in oxelDecoderItemRead, so
  // the states are made before any later step that may read items.
  result = prepareItemStates(decoder->data, &decoder->diag);
  if (result != OXEL_RESULT_OK) return result;
  result = detail::checkItemSizes(decoder->data, &decoder->diag);
  if (result != OXEL_RESULT_OK) return result;
  return oxelDecoderReset(decoder);
}

}  // extern "C"

extern "C" {

// Every call parses the file again and then takes one picture, so repeating it does not step
// through a sequence. The picture is copied into the caller's image; the decoder keeps its own.
OXEL_API oxelResult oxelDecoderRead(oxelDecoder* decoder, oxelImage* image) {
  oxelResult result = oxelDecoderParse(decoder);
  if (result != OXEL_RESULT_OK) return result;
  result = oxelDecoderNextImage(decoder);
  if (result != OXEL_RESULT_OK) return result;
  return oxelImageCopy(image, decoder->image, OXEL_PLANES_ALL);
}

OXEL_API oxelResult oxelDecoderReadMemory(oxelDecoder* decoder, oxelImage* image, const uint8_t* data, size_t size) {
  oxelDiagnosticsClearError(&decoder->diag);
  const oxelResult result = oxelDecoderSetIOMemory(decoder, data, size);
  if (result != OXEL_RESULT_OK) return result;
  return oxelDecoderRead(decoder, image);
}

OXEL_API oxelResult oxelDecoderReadFile(oxelDecoder* decoder, oxelImage* image, const char* filename) {
  oxelDiagnosticsClearError(&decoder->diag);
  const oxelResult result = oxelDecoderSetIOFile(decoder, filename);
  if (result != OXEL_RESULT_OK) return result;
  return oxelDecoderRead(decoder, image);
}

}  // extern "C"
