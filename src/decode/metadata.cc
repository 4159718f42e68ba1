// The description of the chosen image: Exif and XMP, colour (ICC, nclx or
// the sequence header), transforms, codec configuration and the properties
// passed on as they were stored.
#include <string.h>

#include "core/diag.h"
#include "decode/select.h"
#include "io/read.h"
#include "parse/exif.h"
#include "parse/sequence_header.h"

namespace oxel {
namespace detail {
namespace {

// Monochrome is tested first, so the subsampling flags then have no say. Both flags set give 4:2:0
// and the horizontal one alone gives 4:2:2. The vertical flag counts only together with the
// horizontal one.
oxelPixelFormat formatOf(const oxelCodecConfiguration& av1C) {
  if (av1C.monochrome) return OXEL_PIXEL_FORMAT_YUV400;
  if (av1C.chromaSubsamplingX && av1C.chromaSubsamplingY) return OXEL_PIXEL_FORMAT_YUV420;
  if (av1C.chromaSubsamplingX) return OXEL_PIXEL_FORMAT_YUV422;
  return OXEL_PIXEL_FORMAT_YUV444;
}

// Every property the library does not interpret goes to the image as it was
// stored, in list order.
oxelResult pushOpaqueProperties(const PropertyList& properties, oxelImage* image, oxelDiagnostics* diag) {
  // The first failure ends the loop, and properties already pushed are not taken back here.
  for (uint32_t i = 0; i < properties.count(); ++i) {
    const oxelProperty* property = properties.at(i);
    if (!property->isOpaque) continue;
    const oxelResult result = oxelImagePushProperty(image, property->type, property->u.opaque.usertype,
                                                    property->u.opaque.boxPayload.data,
                                                    property->u.opaque.boxPayload.size);
    if (result != OXEL_RESULT_OK) {
      // The precision in %.4s stops the print after four characters, so the box type needs no
      // terminator.
      return fail(diag, result, "Box[%.4s] cannot be passed on as an opaque property",
                  reinterpret_cast<const char*>(property->type));
    }
  }
  return OXEL_RESULT_OK;
}

// Reads an ICC profile located by a 'colr' property. The profile lies inside
// a box already read whole, so a short read means the source changed or its
// reader broke its contract; a cut profile is never handed on.
oxelResult readProfile(oxelIO* io, const oxelColorInformation& colr, oxelRWData* out, oxelDiagnostics* diag) {
  oxelROData bytes;
  const oxelResult result = oxelIORead(io, colr.iccOffset, colr.iccSize, &bytes, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (bytes.size < colr.iccSize) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "ICC profile of %zu bytes: only %zu bytes could be read",
                colr.iccSize, bytes.size);
  }
  if (oxelRWDataSet(out, bytes.data, bytes.size) != OXEL_RESULT_OK) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for an ICC profile of %zu bytes", bytes.size);
  }
  return OXEL_RESULT_OK;
}

// The colour codes of an 'nclx' property or a sequence header: both records
// name them alike.
template <typename Codes>
void takeColorCodes(oxelImage* image, const Codes& codes) {
  // All four codes are overwritten together. Setting cicpSet is left to the caller, because the
  // gain map image takes its codes here too and must not mark the main image's codes as known.
  image->colorPrimaries = codes.colorPrimaries;
  image->transferCharacteristics = codes.transferCharacteristics;
  image->matrixCoefficients = codes.matrixCoefficients;
  image->yuvRange = codes.range;
}

// Colour description from 'colr' properties: one ICC profile and one set of
// nclx codes at most.
struct ColorDescription {
  // Both pointers lead into the property list that was searched and own nothing, so that list must
  // outlive them. Null means that the list had no such 'colr'.
  const oxelColorInformation* icc = nullptr;
  const oxelColorInformation* nclx = nullptr;
};

// The caller must pass an empty description, since a pointer already set is taken for a duplicate.
// A list of ICC, nclx, nclx fails at its third entry, while one of each in either order is
// accepted.
oxelResult findColorDescription(const PropertyList& properties, ColorDescription* out, oxelDiagnostics* diag) {
  for (uint32_t i = 0; i < properties.count(); ++i) {
    const oxelProperty* property = properties.at(i);
    // An opaque property keeps its payload in u.opaque, so u.colr must not be read from it.
    if (!oxelBoxTypeIs(property->type, "colr") || property->isOpaque) continue;
    if (property->u.colr.hasICC) {
      if (out->icc) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] has more than one ICC profile");
      out->icc = &property->u.colr;
    } else if (property->u.colr.hasNCLX) {
      if (out->nclx) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] has more than one set of nclx codes");
      out->nclx = &property->u.colr;
    }
  }
  return OXEL_RESULT_OK;
}

// Finds the colour description in the coded data when no 'colr' gave one.
oxelResult colorFromSequenceHeader(oxelDecoder* decoder) {
  oxelDecoderData* data = decoder->data;
  // Having no tile or no sample to search is no error: cicpSet stays false and the image keeps the
  // codes it had.
  if (data->tiles.count == 0) return OXEL_RESULT_OK;
  oxelTile* tile = oxelDecoderDataTile(data, 0);
  if (tile->input->samples.count == 0) return OXEL_RESULT_OK;
  oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, 0);
  // Sequence headers sit at the start of the first sample; read growing
  // prefixes so that a stream delivers only what the search needs.
  for (size_t prefix = 64;; prefix += 64) {
    const size_t n = prefix < sample->size ? prefix : sample->size;
    // A reader that must wait for more data surfaces here as an error result, which describeImage
    // hands straight to its own caller.
    const oxelResult result = oxelDecodeSamplePrepare(decoder, sample, n);
    if (result != OXEL_RESULT_OK) return result;
    // The sample may hold more or fewer bytes than were asked for. The parser is shown at most n
    // of them and never more than are there.
    const oxelROData bytes = {sample->data.data, sample->data.size < n ? sample->data.size : n};
    oxelSequenceHeader header;
    // A failed parse may only mean that the prefix cut the header short, so it leads to a longer
    // prefix and is not reported.
    if (oxelSequenceHeaderParse(&header, &bytes, tile->codecType)) {
      takeColorCodes(decoder->image, header);
      data->cicpSet = true;
      return OXEL_RESULT_OK;
    }
    // Giving up still succeeds with cicpSet false, which lets prepareGridCanvas take the codes
    // from the first decoded tile when it reshapes the canvas.
    if (n >= 4096 || n >= sample->size) return OXEL_RESULT_OK;
  }
}

}  // namespace

void describeFromCodecConfiguration(oxelImage* image, const oxelCodecConfiguration& av1C) {
  image->depth = depthOf(av1C);
  image->yuvFormat = formatOf(av1C);
  image->yuvChromaSamplePosition = static_cast<oxelChromaSamplePosition>(av1C.chromaSamplePosition);
}

// A filter of 0 accepts metadata from the whole file. Any other value keeps just the items whose
// 'cdsc' reference names that item.
oxelResult readMetadata(oxelDecoder* decoder, const oxelMeta* meta, uint32_t filter) {
  const DecoderSettings& settings = decoder->data->settings;
  if ((settings.ignoreExif && settings.ignoreXMP) || oxelMetaItemCount(meta) == 0) return OXEL_RESULT_OK;
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->size == 0 || item->unsupportedEssential) continue;
    if (filter != 0 && !oxelItemRefersTo(item, "cdsc", filter)) continue;
    const bool isExif = oxelBoxTypeIs(item->type, "Exif") && !settings.ignoreExif;
    // Many kinds of data can be stored as 'mime', so the content type must match exactly before an
    // item counts as XMP.
    const bool isXMP = oxelBoxTypeIs(item->type, "mime") && !settings.ignoreXMP &&
                       strcmp(item->contentType, "application/rdf+xml") == 0;
    // This test comes before the read, so unwanted items cost no I/O.
    if (!isExif && !isXMP) continue;
    oxelROData payload;
    oxelResult result = oxelDecoderItemRead(decoder->data, item, decoder->io, &payload, 0, 0, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    if (isExif) {
      result = oxelParseExifItemPayload(decoder->image, payload.data, payload.size, &decoder->diag);
    } else if (oxelImageSetMetadataXMP(decoder->image, payload.data, payload.size) != OXEL_RESULT_OK) {
      // The XMP setter is given no diag, so its failure is described here, whereas the Exif parser
      // receives diag itself.
      result = fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for %zu bytes of XMP", payload.size);
    }
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Properties that are absent leave their fields of the gain map as they were. ICC and nclx are
// handled independently, so both can be filled.
oxelResult describeAlternateRendition(oxelDecoder* decoder, const PropertyList& toneMapProperties,
                                      oxelGainMap* gainMap) {
  oxelDiagnostics* diag = &decoder->diag;
  ColorDescription alternate;
  oxelResult result = findColorDescription(toneMapProperties, &alternate, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (alternate.icc) {
    result = readProfile(decoder->io, *alternate.icc, &gainMap->altICC, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (alternate.nclx) {
    gainMap->altColorPrimaries = alternate.nclx->colorPrimaries;
    gainMap->altTransferCharacteristics = alternate.nclx->transferCharacteristics;
    gainMap->altMatrixCoefficients = alternate.nclx->matrixCoefficients;
    gainMap->altYUVRange = alternate.nclx->range;
  }
  if (const oxelProperty* clli = toneMapProperties.find("clli")) gainMap->altCLLI = clli->u.clli;
  if (const oxelProperty* pixi = toneMapProperties.find("pixi")) {
    gainMap->altPlaneCount = pixi->u.pixi.planeCount;
    // There is one altDepth for all planes, and it is taken from the first.
    gainMap->altDepth = pixi->u.pixi.planeDepths[0];
  }
  return OXEL_RESULT_OK;
}

// Of the colour description only the nclx codes reach the gain map image. A second ICC profile is
// still an error, as findColorDescription checks both kinds.
oxelResult describeGainMapImage(const PropertyList& gainMapProperties, oxelImage* gainMapImage,
                                oxelDiagnostics* diag) {
  ColorDescription color;
  const oxelResult result = findColorDescription(gainMapProperties, &color, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (color.nclx) takeColorCodes(gainMapImage, *color.nclx);
  return OXEL_RESULT_OK;
}

// Results go straight into decoder->image, so a failure part way leaves it partly described.
oxelResult describeImage(oxelDecoder* decoder, const Selection& selection) {
  oxelDecoderData* data = decoder->data;
  oxelDiagnostics* diag = &decoder->diag;
  oxelImage* image = decoder->image;
  const PropertyList& properties = selection.colorProperties;

  ColorDescription color;
  oxelResult result = findColorDescription(properties, &color, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (color.icc) {
    result = readProfile(decoder->io, *color.icc, &image->icc, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (color.nclx) {
    takeColorCodes(image, *color.nclx);
    // Only nclx codes set this flag. With an ICC profile alone the sequence header is still
    // searched below, because a profile does not supply the codes.
    data->cicpSet = true;
  }

  if (const oxelProperty* clli = properties.find("clli")) image->clli = clli->u.clli;
  if (const oxelProperty* pasp = properties.find("pasp")) {
    // The flag is what tells that the value beside it was given, so the two must be set together.
    // The same holds for the three transforms below.
    image->transformFlags |= OXEL_TRANSFORM_PASP;
    image->pasp = pasp->u.pasp;
  }
  if (const oxelProperty* clap = properties.find("clap")) {
    image->transformFlags |= OXEL_TRANSFORM_CLAP;
    image->clap = clap->u.clap;
  }
  if (const oxelProperty* irot = properties.find("irot")) {
    image->transformFlags |= OXEL_TRANSFORM_IROT;
    image->irot = irot->u.irot;
  }
  if (const oxelProperty* imir = properties.find("imir")) {
    image->transformFlags |= OXEL_TRANSFORM_IMIR;
    image->imir = imir->u.imir;
  }
  const ChosenImage& gainMap = selection.categories[OXEL_ITEM_CATEGORY_GAIN_MAP];
  if (gainMap.present()) {
    // The gain map's transforms are checked against those of the colour image before any coded
    // data is read.
    result = validateGainMapTransforms(properties, gainMap.properties, diag);
    if (result != OXEL_RESULT_OK) return result;
  }

  if (!data->cicpSet) {
    result = colorFromSequenceHeader(decoder);
    if (result != OXEL_RESULT_OK) return result;
  }

  const oxelProperty* av1C = selection.colorAv1C;
  if (!av1C) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "The colour image is missing mandatory av1C property");
  describeFromCodecConfiguration(image, av1C->u.av1C);

  result = pushOpaqueProperties(properties, image, diag);
  if (result != OXEL_RESULT_OK) return result;
  // A chosen gain map requires that image->gainMap and its image were created before this call, as
  // neither pointer is tested here.
  if (gainMap.present()) return pushOpaqueProperties(gainMap.properties, image->gainMap->image, diag);
  return OXEL_RESULT_OK;
}

}  // namespace detail
}  // namespace oxel
