#ifndef OXEL_PARSE_PROPERTY_H
#define OXEL_PARSE_PROPERTY_H

#include <stddef.h>
#include <stdint.h>

#include "core/array.h"
#include "oxel/oxel.h"

namespace oxel {

struct oxelSpatialExtents {
  uint32_t width;
  uint32_t height;
};

// 'auxC' (items) or 'auxi' (sample entries).
struct oxelAuxiliaryType {
  char auxType[64];  // NUL-terminated, at most 63 characters
};

// The auxiliary type of an alpha plane, the one this library writes.
constexpr char kAlphaAuxType[] = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";

// The fields of an 'av1C' box (also derived from a sequence header).
struct oxelCodecConfiguration {
  uint8_t seqProfile;
  uint8_t seqLevelIdx0;
  uint8_t seqTier0;
  uint8_t highBitdepth;
  uint8_t twelveBit;
  uint8_t monochrome;
  uint8_t chromaSubsamplingX;
  uint8_t chromaSubsamplingY;
  uint8_t chromaSamplePosition;
};

// 'colr': either where an ICC profile lies in the file (its bytes are read
// only when the image is described) or the nclx codes.
struct oxelColorInformation {
  bool hasICC;
  uint64_t iccOffset;  // absolute file offset of the profile
  size_t iccSize;
  bool hasNCLX;
  uint16_t colorPrimaries;
  uint16_t transferCharacteristics;
  uint16_t matrixCoefficients;
  oxelRange range;
};

struct oxelPixelInformation {
  uint8_t planeDepths[4];
  uint8_t planeCount;
};

struct oxelOperatingPointSelector {
  uint8_t opIndex;
};

struct oxelLayerSelector {
  uint16_t layerID;  // 0..3, or 0xFFFF for no particular layer
};

// 'a1lx' gives the sizes of all layers but the last, which takes the rest,
// and describes at most four.
constexpr uint32_t kMaxLayers = 4;
struct oxelLayeredImageIndexing {
  uint32_t layerSize[kMaxLayers - 1];
};

// A property box this library does not interpret, kept as it was stored.
struct oxelOpaqueProperty {
  uint8_t usertype[16];  // zero unless the box is 'uuid'
  // The box body. Owned by the property container's list; the copies of the
  // property held by items borrow it, so an association costs no copy.
  oxelRWData boxPayload;
};

// One child of 'ipco' (or of an 'av01' sample entry). Which member of u is
// valid follows from type (and isOpaque).
struct oxelProperty {
  uint8_t type[4];
  bool isOpaque;
  union {
    oxelSpatialExtents ispe;
    oxelAuxiliaryType auxC;
    oxelCodecConfiguration av1C;
    oxelColorInformation colr;
    oxelPixelInformation pixi;
    oxelPixelAspectRatioBox pasp;
    oxelCleanApertureBox clap;
    oxelImageRotation irot;
    oxelImageMirror imir;
    oxelContentLightLevelInformationBox clli;
    oxelOperatingPointSelector a1op;
    oxelLayerSelector lsel;
    oxelLayeredImageIndexing a1lx;
    oxelOpaqueProperty opaque;
  } u;
};

// Parses the children of a property container into list (an oxelArray of
// oxelProperty), appending in file order. payloadOffset is the absolute file
// offset of raw, so that ICC profiles can be located. sampleEntryMode reads
// 'auxi' instead of 'auxC' (children of an 'av01' sample entry).
oxelResult oxelParseItemPropertyContainerBox(oxelArray* list, uint64_t payloadOffset,
                                             const uint8_t* raw, size_t rawLen,
                                             bool sampleEntryMode, oxelDiagnostics* diag);

// Frees the opaque payloads a container list owns, then the list.
void oxelPropertyListDestroy(oxelArray* list);

// First property of the given type in list (an oxelArray of oxelProperty),
// or null.
const oxelProperty* oxelPropertyFind(const oxelArray* list, const char* type);

// True for the two auxiliary type names of an alpha plane.
bool oxelIsAlphaURN(const char* urn);

}  // namespace oxel

#endif
