// Layers of a layered item checked against the OBUs of its coded data.
//
// The 'a1lx' property gives the byte size of each layer, but one early
// muxer wrote running totals there, and such files are in circulation.
// Cut by those sizes, a layer ends inside an OBU and the codec refuses it.
// So each layer is checked before the codec sees it, and when one does not
// hold exactly one whole frame the layers are taken from the coded data.
#include <stdint.h>

#include "core/diag.h"
#include "decode/decoder_data.h"
#include "parse/obu.h"
#include "parse/property.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

// The first bit of a frame header is show_existing_frame (layered streams do
// not use the reduced still picture header, which has none): such a header
// shows an earlier frame and has no tile groups of its own.
bool showsExistingFrame(const uint8_t* payload, size_t payloadSize) {
  return payloadSize > 0 && (payload[0] & 0x80) != 0;
}

// Walks the OBUs of a span and sorts them into frames. Shared by the check
// of one layer and the cut of a whole item.
class FrameWalk {
 public:
  FrameWalk(const uint8_t* data, size_t size) : span_{data, size} {
    oxelROStreamStart(&stream_, &span_, nullptr, nullptr);
  }
  // The stream points at this walk's own span.
  FrameWalk(const FrameWalk&) = delete;
  FrameWalk& operator=(const FrameWalk&) = delete;

  // Reads the next OBU; false at the end of the span (check failed()).
  bool next(oxelObuHeader* header, size_t* offset) {
    if (!oxelROStreamHasBytesLeft(&stream_, 1)) return false;
    *offset = oxelROStreamOffset(&stream_);
    if (!oxelObuReadHeader(&stream_, header)) {
      failed_ = true;
      return false;
    }
    const uint8_t* payload = oxelROStreamCurrent(&stream_);
    oxelROStreamSkip(&stream_, header->payloadSize);
    return account(*header, payload);
  }
  bool failed() const { return failed_; }
  bool frameComplete() const { return frames_ > 0 && !awaitingTiles_; }
  uint32_t frames() const { return frames_; }
  // The frame just read opens a new layer.
  void startLayerAtThisFrame() { frames_ = 1; }

 private:
  // False (and failed) when tiles come without their frame header.
  bool account(const oxelObuHeader& header, const uint8_t* payload) {
    switch (header.type) {
      case kObuFrameHeader:
        ++frames_;
        awaitingTiles_ = !showsExistingFrame(payload, header.payloadSize);
        return true;
      case kObuFrame:
        ++frames_;
        awaitingTiles_ = false;
        return true;
      case kObuTileGroup:
        awaitingTiles_ = false;
        [[fallthrough]];
      case kObuRedundantFrameHeader:
        if (frames_ == 0) failed_ = true;
        return !failed_;
      case kObuTileList:  // large scale tile coding, never a still image
        failed_ = true;
        return false;
      default:
        return true;
    }
  }

  oxelROData span_;
  oxelROStream stream_;
  uint32_t frames_ = 0;
  bool awaitingTiles_ = false;
  bool failed_ = false;
};

// A sound layer is whole OBUs holding exactly one complete frame, so that
// the codec delivers exactly one picture for it.
bool layerIsSound(const uint8_t* data, size_t size) {
  FrameWalk walk(data, size);
  oxelObuHeader header;
  size_t offset;
  while (walk.next(&header, &offset)) {
  }
  return !walk.failed() && walk.frames() == 1 && walk.frameComplete();
}

// Cuts coded data into layers of one frame each: a layer ends where the OBUs
// that lead into the next frame begin (temporal delimiter, sequence header,
// metadata). Fills starts with each layer's offset and returns the layer
// count, kMaxLayers + 1 when there are more, or 0 when the data is not
// whole OBUs or holds no complete frame.
uint32_t cutLayers(const uint8_t* data, size_t size, size_t starts[kMaxLayers]) {
  FrameWalk walk(data, size);
  uint32_t count = 1;
  starts[0] = 0;
  size_t leadIn = SIZE_MAX;  // first OBU after the current layer's frame
  oxelObuHeader header;
  size_t offset;
  for (;;) {
    const bool complete = walk.frameComplete();
    if (!walk.next(&header, &offset)) break;
    const bool startsFrame = header.type == kObuFrameHeader || header.type == kObuFrame;
    if (startsFrame && walk.frames() > 1) {
      if (!complete) return 0;
      if (count == kMaxLayers) return kMaxLayers + 1;
      starts[count++] = leadIn != SIZE_MAX ? leadIn : offset;
      walk.startLayerAtThisFrame();
      leadIn = SIZE_MAX;
    } else if (!startsFrame && complete && leadIn == SIZE_MAX && header.type != kObuTileGroup &&
               header.type != kObuRedundantFrameHeader) {
      leadIn = offset;
    }
  }
  if (walk.failed() || !walk.frameComplete()) return 0;
  return count;
}

// Points every sample at its layer of the coded data; a sample's bytes are
// read again from its new place.
void placeSamples(oxelCodecDecodeInput* input, const size_t* starts, size_t itemSize) {
  for (uint32_t i = 0; i < input->samples.count; ++i) {
    oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&input->samples, i);
    const size_t end = i + 1 < input->samples.count ? starts[i + 1] : itemSize;
    if (sample->ownsData) oxelRWDataFree(&sample->data);
    sample->data = {nullptr, 0};
    sample->ownsData = 0;
    sample->partialData = 0;
    sample->offset = starts[i];
    sample->size = end - starts[i];
  }
}

}  // namespace

oxelResult oxelDecodeInputCheckLayer(oxelDecoder* decoder, oxelCodecDecodeInput* input, uint32_t index) {
  if (!input->checkLayers || input->layersFromCodedData || index < input->checkedLayerCount) return OXEL_RESULT_OK;
  if (index >= input->samples.count) {
    return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Layer %u of %u was checked", index, input->samples.count);
  }
  oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&input->samples, index);
  if (!input->layerSizesUnusable && layerIsSound(sample->data.data, sample->data.size)) {
    input->checkedLayerCount = index + 1;
    return OXEL_RESULT_OK;
  }
  // Once one layer is known to be cut wrongly the sizes say nothing about
  // the others: the whole item is needed to find its layers. Until it has
  // arrived this sample must not look ready to decode.
  if (sample->ownsData) oxelRWDataFree(&sample->data);
  sample->data = {nullptr, 0};
  sample->ownsData = 0;
  const oxelDecoderItem* item = oxelMetaItem(decoder->data->meta, sample->itemID);
  if (!item) {
    return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A layer names item ID %u, which does not exist",
                sample->itemID);
  }
  oxelROData bytes;
  oxelResult result = oxelDecoderItemRead(decoder->data, item, decoder->io, &bytes, 0, 0, &decoder->diag);
  if (result != OXEL_RESULT_OK) return result;
  size_t starts[kMaxLayers];
  const uint32_t found = cutLayers(bytes.data, bytes.size, starts);
  if (found == 0) {
    return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                "Item ID [%u] coded data does not split into whole frames", item->id);
  }
  // Layers already shown must stay what they were.
  if (found != input->samples.count || starts[index] != sample->offset) {
    return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                "Item ID [%u] a1lx property describes %u layers, but its coded data does not split into them", item->id,
                input->samples.count);
  }
  placeSamples(input, starts, bytes.size);
  input->layersFromCodedData = true;
  input->checkedLayerCount = found;
  return oxelDecodeSamplePrepare(decoder, sample, 0);
}

}  // namespace oxel
