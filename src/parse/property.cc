/*
 * Turns the children of a property container into a list of typed records. The entry point walks
 * the boxes, appends one oxelProperty per child and hands parseChild a span over that child's
 * payload; parseChild picks a parser by box type and gives it a stream of its own. A type without
 * a parser here is stored opaque with a payload the list owns, so a container list has to be
 * released through oxelPropertyListDestroy. Lookups scan the list in order and return pointers
 * into it.
 */
#include "parse/property.h"

#include <string.h>

#include "core/checked.h"
#include "core/diag.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

bool readU8(oxelROStream* s, uint8_t* v) { return oxelROStreamRead(s, v, 1); }

// The box starts with a version field, which has to be consumed before the two sizes; only version
// 0 is accepted.
oxelResult parseSpatialExtents(oxelROStream* s, oxelSpatialExtents* ispe) {
  if (!oxelROStreamExpectVersion(s, 0, nullptr) || !oxelROStreamReadU32(s, &ispe->width) ||
      !oxelROStreamReadU32(s, &ispe->height)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

// The size of auxType is passed along as the limit for the text, terminator included.
oxelResult parseAuxiliaryType(oxelROStream* s, oxelAuxiliaryType* auxC) {
  // aux_subtype after the text carries nothing the decoder uses.
  if (!oxelROStreamExpectVersion(s, 0, nullptr) ||
      !oxelROStreamReadString(s, auxC->auxType, sizeof(auxC->auxType))) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

// Reads marker (1 bit) and version (7), profile (3) and level (5), then a byte of flags, and skips
// the fourth byte. For example 0x81 0x04 0x0C gives marker 1, version 1, profile 0, level index 4
// and, from the two set flag bits, 4:2:0 subsampling at 8 bits. The widths add up to whole bytes,
// so the skip starts on a byte boundary.
oxelResult parseCodecConfiguration(oxelROStream* s, oxelCodecConfiguration* av1C) {
  uint8_t marker, version;
  if (!oxelROStreamReadBits8(s, &marker, 1)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (marker != 1) {
    return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "%.4s contains illegal marker: [%u]", "av1C", unsigned{marker});
  }
  if (!oxelROStreamReadBits8(s, &version, 7)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (version != 1) {
    return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "%.4s contains illegal version: [%u]", "av1C",
                unsigned{version});
  }
  // The fourth byte (reserved, initial_presentation_delay) is not used, and
  // the configuration OBUs after it are read from the samples instead.
  if (!oxelROStreamReadBits8(s, &av1C->seqProfile, 3) || !oxelROStreamReadBits8(s, &av1C->seqLevelIdx0, 5) ||
      !oxelROStreamReadBits8(s, &av1C->seqTier0, 1) || !oxelROStreamReadBits8(s, &av1C->highBitdepth, 1) ||
      !oxelROStreamReadBits8(s, &av1C->twelveBit, 1) || !oxelROStreamReadBits8(s, &av1C->monochrome, 1) ||
      !oxelROStreamReadBits8(s, &av1C->chromaSubsamplingX, 1) ||
      !oxelROStreamReadBits8(s, &av1C->chromaSubsamplingY, 1) ||
      !oxelROStreamReadBits8(s, &av1C->chromaSamplePosition, 2) || !oxelROStreamSkip(s, 1)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

// profileOffset is the absolute file offset of this box's payload: only the
// location of an ICC profile is kept, its bytes are read when needed.
oxelResult parseColorInformation(oxelROStream* s, uint64_t profileOffset, oxelColorInformation* colr) {
  // Both flags are cleared first because a colour type other than the three below is no error: the
  // function then succeeds with neither set, and callers have to test the flags before using the
  // other fields.
  colr->hasICC = false;
  colr->hasNCLX = false;
  uint8_t colourType[4];
  if (!oxelROStreamRead(s, colourType, 4)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (oxelBoxTypeIs(colourType, "rICC") || oxelBoxTypeIs(colourType, "prof")) {
    // The profile follows the 4-byte colour type. A payload of 560 bytes at file offset 1000 gives
    // iccOffset 1004 and iccSize 556.
    if (!checkedAdd<uint64_t>(profileOffset, 4, &colr->iccOffset)) {
      return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] ICC profile offset overflows");
    }
    colr->iccSize = oxelROStreamRemainingBytes(s);
    colr->hasICC = true;
  } else if (oxelBoxTypeIs(colourType, "nclx")) {
    uint8_t fullRange, reserved;
    if (!oxelROStreamReadU16(s, &colr->colorPrimaries) || !oxelROStreamReadU16(s, &colr->transferCharacteristics) ||
        !oxelROStreamReadU16(s, &colr->matrixCoefficients) || !oxelROStreamReadBits8(s, &fullRange, 1) ||
        !oxelROStreamReadBits8(s, &reserved, 7)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
    colr->range = fullRange ? OXEL_RANGE_FULL : OXEL_RANGE_LIMITED;
    if (reserved != 0) {
      return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] contains nonzero reserved bits [%u]",
                  unsigned{reserved});
    }
    // Set last, so a truncated box or nonzero reserved bits leave the nclx codes marked as absent.
    colr->hasNCLX = true;
  }
  return OXEL_RESULT_OK;
}

oxelResult parsePixelInformation(oxelROStream* s, oxelPixelInformation* pixi) {
  uint8_t planeCount;
  if (!oxelROStreamExpectVersion(s, 0, nullptr) || !readU8(s, &planeCount)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  // planeDepths has four elements, so this bound also keeps the loop below inside the array. Other
  // counts are reported as not implemented rather than as a parse failure.
  if (planeCount < 1 || planeCount > 4) {
    return fail(s->diag, OXEL_RESULT_NOT_IMPLEMENTED, "Box[pixi] contains unsupported plane count [%u]",
                unsigned{planeCount});
  }
  pixi->planeCount = planeCount;
  for (uint8_t i = 0; i < planeCount; ++i) {
    if (!readU8(s, &pixi->planeDepths[i])) return OXEL_RESULT_BMFF_PARSE_FAILED;
    // One depth has to hold for the whole image, so each plane is compared with the first. Depths
    // 8, 8, 8 pass; 10, 10, 8 stop at the third plane with "[8 != 10]".
    if (pixi->planeDepths[i] != pixi->planeDepths[0]) {
      return fail(s->diag, OXEL_RESULT_NOT_IMPLEMENTED,
                  "Box[pixi] contains unsupported mismatched plane depths [%u != %u]", unsigned{pixi->planeDepths[i]},
                  unsigned{pixi->planeDepths[0]});
    }
  }
  return OXEL_RESULT_OK;
}

// Unlike 'ispe' or 'pixi', this box has no version field, so the spacings start at its first byte.
// The same goes for 'clap', 'irot' and 'imir' below.
oxelResult parsePixelAspectRatio(oxelROStream* s, oxelPixelAspectRatioBox* pasp) {
  if (!oxelROStreamReadU32(s, &pasp->hSpacing) || !oxelROStreamReadU32(s, &pasp->vSpacing)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

oxelResult parseCleanAperture(oxelROStream* s, oxelCleanApertureBox* clap) {
  // Stored as read; whether the window fits the image is decided when the
  // image is described.
  uint32_t* const fields[] = {&clap->widthN,    &clap->widthD,    &clap->heightN, &clap->heightD,
                              &clap->horizOffN, &clap->horizOffD, &clap->vertOffN, &clap->vertOffD};
  // The array order is the order of the values in the box, so it must not be rearranged. A short
  // box stops at the first value that cannot be read.
  for (uint32_t* field : fields) {
    if (!oxelROStreamReadU32(s, field)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

oxelResult parseRotation(oxelROStream* s, oxelImageRotation* irot) {
  uint8_t reserved;
  // The low two bits hold the angle as a count of 90 degree steps, so it stays within 0 to 3. A
  // byte of 0x03 means 270 degrees; 0x04 sets a reserved bit and is rejected.
  if (!oxelROStreamReadBits8(s, &reserved, 6) || !oxelROStreamReadBits8(s, &irot->angle, 2)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  if (reserved != 0) {
    return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[irot] contains nonzero reserved bits [%u]",
                unsigned{reserved});
  }
  return OXEL_RESULT_OK;
}

oxelResult parseMirror(oxelROStream* s, oxelImageMirror* imir) {
  uint8_t reserved;
  // Only the lowest bit selects the axis: 0x01 gives axis 1, while 0x02 reads as reserved value 1
  // and fails.
  if (!oxelROStreamReadBits8(s, &reserved, 7) || !oxelROStreamReadBits8(s, &imir->axis, 1)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  if (reserved != 0) {
    return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[imir] contains nonzero reserved bits [%u]",
                unsigned{reserved});
  }
  return OXEL_RESULT_OK;
}

oxelResult parseContentLightLevel(oxelROStream* s, oxelContentLightLevelInformationBox* clli) {
  if (!oxelROStreamReadBits16(s, &clli->maxCLL, 16) || !oxelROStreamReadBits16(s, &clli->maxPALL, 16)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

oxelResult parseOperatingPointSelector(oxelROStream* s, oxelOperatingPointSelector* a1op) {
  if (!readU8(s, &a1op->opIndex)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  // AV1 has at most 32 operating points (operating_points_cnt_minus_1 is 5 bits).
  if (a1op->opIndex >= 32) {
    return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[a1op] contains an unsupported operating point [%u]",
                unsigned{a1op->opIndex});
  }
  return OXEL_RESULT_OK;
}

oxelResult parseLayerSelector(oxelROStream* s, oxelLayerSelector* lsel) {
  if (!oxelROStreamReadU16(s, &lsel->layerID)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  // AV1 has four spatial layers; 0xFFFF asks for no particular one.
  if (lsel->layerID > 3 && lsel->layerID != 0xFFFF) {
    return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[lsel] contains an unsupported layer [%u]",
                unsigned{lsel->layerID});
  }
  return OXEL_RESULT_OK;
}

oxelResult parseLayeredImageIndexing(oxelROStream* s, oxelLayeredImageIndexing* a1lx) {
  uint8_t first;
  if (!readU8(s, &first)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  // Bit 0 chooses the width of the sizes and the other seven bits are reserved, so 0 and 1 are the
  // valid values.
  if (first > 1) {
    return fail(s->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[a1lx] has bits set in the reserved section [%u]",
                unsigned{first});
  }
  const bool largeSize = first & 1;
  // Three sizes follow in either form: 6 bytes when they are 16 bits wide, 12 bytes when they are
  // 32 bits wide. The narrow ones are widened, so readers of layerSize need not know which form
  // was stored.
  for (uint32_t& layerSize : a1lx->layerSize) {
    if (largeSize) {
      if (!oxelROStreamReadU32(s, &layerSize)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    } else {
      uint16_t small;
      if (!oxelROStreamReadU16(s, &small)) return OXEL_RESULT_BMFF_PARSE_FAILED;
      layerSize = small;
    }
  }
  return OXEL_RESULT_OK;
}

// Parses one child's payload into property, whose type is already set.
// childOffset is the absolute file offset of that payload.
oxelResult parseChild(oxelProperty* property, const oxelBoxHeader* header, const oxelROData* payload,
                      uint64_t childOffset, bool sampleEntryMode, oxelDiagnostics* diag) {
  oxelROStream s;
  const uint8_t* type = header->type;
  if (oxelBoxTypeIs(type, "ispe")) {
    oxelROStreamStart(&s, payload, diag, "Box[ispe]");
    return parseSpatialExtents(&s, &property->u.ispe);
  }
  // Just one of the two names is recognised per mode. The other one falls through to the opaque
  // case at the end, and property->type keeps the name found in the file.
  if (oxelBoxTypeIs(type, sampleEntryMode ? "auxi" : "auxC")) {
    oxelROStreamStart(&s, payload, diag, "Box[auxC]");
    return parseAuxiliaryType(&s, &property->u.auxC);
  }
  if (oxelBoxTypeIs(type, "av1C")) {
    char label[kBoxLabelSize];
    oxelFormatBoxLabel(label, "av1C");
    oxelROStreamStart(&s, payload, diag, label);
    return parseCodecConfiguration(&s, &property->u.av1C);
  }
  if (oxelBoxTypeIs(type, "colr")) {
    oxelROStreamStart(&s, payload, diag, "Box[colr]");
    // The only parser that needs the file offset, because it records where the profile lies
    // instead of reading it.
    return parseColorInformation(&s, childOffset, &property->u.colr);
  }
  if (oxelBoxTypeIs(type, "pixi")) {
    oxelROStreamStart(&s, payload, diag, "Box[pixi]");
    return parsePixelInformation(&s, &property->u.pixi);
  }
  if (oxelBoxTypeIs(type, "pasp")) {
    oxelROStreamStart(&s, payload, diag, "Box[pasp]");
    return parsePixelAspectRatio(&s, &property->u.pasp);
  }
  if (oxelBoxTypeIs(type, "clap")) {
    oxelROStreamStart(&s, payload, diag, "Box[clap]");
    return parseCleanAperture(&s, &property->u.clap);
  }
  if (oxelBoxTypeIs(type, "irot")) {
    oxelROStreamStart(&s, payload, diag, "Box[irot]");
    return parseRotation(&s, &property->u.irot);
  }
  if (oxelBoxTypeIs(type, "imir")) {
    oxelROStreamStart(&s, payload, diag, "Box[imir]");
    return parseMirror(&s, &property->u.imir);
  }
  if (oxelBoxTypeIs(type, "clli")) {
    oxelROStreamStart(&s, payload, diag, "Box[clli]");
    return parseContentLightLevel(&s, &property->u.clli);
  }
  if (oxelBoxTypeIs(type, "a1op")) {
    oxelROStreamStart(&s, payload, diag, "Box[a1op]");
    return parseOperatingPointSelector(&s, &property->u.a1op);
  }
  if (oxelBoxTypeIs(type, "lsel")) {
    oxelROStreamStart(&s, payload, diag, "Box[lsel]");
    return parseLayerSelector(&s, &property->u.lsel);
  }
  if (oxelBoxTypeIs(type, "a1lx")) {
    oxelROStreamStart(&s, payload, diag, "Box[a1lx]");
    return parseLayeredImageIndexing(&s, &property->u.a1lx);
  }
  // Kept whole so that callers still see boxes this library does not read.
  property->isOpaque = true;
  memcpy(property->u.opaque.usertype, header->usertype, sizeof(header->usertype));
  // From here the list entry owns the payload; isOpaque, set above, is what makes
  // oxelPropertyListDestroy release it.
  const oxelResult result = oxelRWDataSet(&property->u.opaque.boxPayload, payload->data, payload->size);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Out of memory for %zu bytes of Box[%.4s]", payload->size, type);
  }
  return OXEL_RESULT_OK;
}

}  // namespace

oxelResult oxelParseItemPropertyContainerBox(oxelArray* list, uint64_t payloadOffset, const uint8_t* raw,
                                             size_t rawLen, bool sampleEntryMode, oxelDiagnostics* diag) {
  // A zero-filled list (as in a freshly zeroed record) is taken as empty.
  if (list->elementSize == 0 && list->count == 0) oxelArrayInit(list, sizeof(oxelProperty));
  // The caller's list, never the input, is wrong here.
  if (list->elementSize != sizeof(oxelProperty)) {
    return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "The property list holds elements of %u bytes, not properties",
                list->elementSize);
  }

  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[ipco]");
  // Each pass consumes one child, header and payload. An empty container runs no pass and succeeds
  // with the list unchanged.
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    oxelBoxHeader header;
    if (!oxelROStreamReadChildBoxHeader(&s, &header)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    uint64_t childOffset;
    // The stream now stands behind the child's header. With payloadOffset 200 and an 8-byte
    // header, the first child's payload lies at file offset 208.
    if (!checkedAdd<uint64_t>(payloadOffset, oxelROStreamOffset(&s), &childOffset)) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[ipco] payload offset overflows");
    }
    oxelProperty* property = static_cast<oxelProperty*>(oxelArrayPush(list));
    if (!property) {
      return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for property %u of Box[ipco]", list->count + 1);
    }
    memcpy(property->type, header.type, 4);
    // Cleared before parsing: if a parser for a known type fails, the entry stays in the list, and
    // oxelPropertyListDestroy must not take its union for an owned payload.
    property->isOpaque = false;

    // The child is parsed through a separate stream over this span, so s itself stays at the start
    // of the payload.
    const oxelROData payload = {oxelROStreamCurrent(&s), header.size};
    const oxelResult result = parseChild(property, &header, &payload, childOffset, sampleEntryMode, diag);
    // Entries appended so far remain in the list after a failure, the failing one included, so the
    // caller still has to destroy it.
    if (result != OXEL_RESULT_OK) return result;
    // Moves over the whole payload however much of it the parser read, so trailing bytes such as
    // an aux_subtype do not upset the next child.
    if (!oxelROStreamSkip(&s, header.size)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

// Meant for the container's own list. Items hold copies whose opaque payloads are borrowed, so
// running this on such copies as well would free the same memory twice, and the copies must not be
// used afterwards.
void oxelPropertyListDestroy(oxelArray* list) {
  for (uint32_t i = 0; i < list->count; ++i) {
    oxelProperty* property = oxelArrayAt<oxelProperty>(list, i);
    // isOpaque has to be tested first, since for other entries the union holds parsed fields and
    // no payload. The payloads go before the array because the entries that point to them live in
    // it.
    if (property->isOpaque) oxelRWDataFree(&property->u.opaque.boxPayload);
  }
  oxelArrayDestroy(list);
}

// With duplicates the earliest in file order wins. A match by type may still be opaque, for
// instance 'auxC' in a list read in sample entry mode, so isOpaque decides whether the typed
// member may be read. The pointer refers to the list's own storage and must not outlive it.
const oxelProperty* oxelPropertyFind(const oxelArray* list, const char* type) {
  for (uint32_t i = 0; i < list->count; ++i) {
    const oxelProperty* property = oxelArrayAt<oxelProperty>(list, i);
    if (oxelBoxTypeIs(property->type, type)) return property;
  }
  return nullptr;
}

bool oxelIsAlphaURN(const char* urn) {
  // The whole string has to match, case included; a longer name that merely starts with one of
  // these is not alpha.
  return strcmp(urn, kAlphaAuxType) == 0 || strcmp(urn, "urn:mpeg:hevc:2015:auxid:1") == 0;
}

}  // namespace oxel
