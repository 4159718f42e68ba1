/*
 * Answers questions about frames by index: when a frame is shown, whether decoding can start at
 * it, which file bytes it needs, and how to move the decoder to it. Times come from the source's
 * sample table through a cursor kept in the decoder's data, while the other answers come from the
 * sample lists of the tile inputs. The nearest keyframe links them: it is the starting point both
 * for a seek and for the byte range. A decoder without parsed data gets an error or zero.
 */
#include <string.h>

#include "core/checked.h"
#include "decode/decoder_data.h"

namespace oxel {
namespace {

// Presentation time and duration of sample n, in timescale units. Samples
// beyond the table keep the last entry's delta; without entries every
// sample lasts one unit. The cursor carries the sums of the entries already
// passed, so asking for frame after frame costs constant time each.
void sampleTiming(oxelTimingCursor* cursor, const oxelSampleTable* table, uint64_t n, uint64_t* pts,
                  uint64_t* duration) {
  const oxelArray& entries = table->timeToSamples;
  if (entries.count == 0) {
    *pts = n;
    *duration = 1;
    return;
  }
  // The cursor only moves forward, so another table or a sample before the current entry sends it
  // back to the first entry.
  if (cursor->table != table || n < cursor->firstSample) *cursor = {table, 0, 0, 0};
  for (;;) {
    const oxelTimeToSample* entry = oxelArrayAt<oxelTimeToSample>(&entries, cursor->entry);
    // The last entry is never passed, which is how samples beyond the table keep its delta. With
    // entries of 3 samples at delta 10 and 2 at delta 20, sample 4 passes the first entry (pts 30,
    // firstSample 3) and gets pts 30 + 1 * 20 = 50, duration 20.
    if (cursor->entry + 1 >= entries.count || n < cursor->firstSample + entry->sampleCount) break;
    cursor->pts += uint64_t{entry->sampleCount} * entry->sampleDelta;
    cursor->firstSample += entry->sampleCount;
    ++cursor->entry;
  }
  const oxelTimeToSample* entry = oxelArrayAt<oxelTimeToSample>(&entries, cursor->entry);
  *pts = cursor->pts + (n - cursor->firstSample) * entry->sampleDelta;
  *duration = entry->sampleDelta;
}

// A frame exists for all tiles only below this count, that of the shortest input. Without tiles
// the result is 0, not the UINT32_MAX the search starts from.
uint32_t minimumSampleCount(const oxelDecoderData* data) {
  uint32_t count = UINT32_MAX;
  for (uint32_t i = 0; i < data->tiles.count; ++i) {
    const uint32_t samples = oxelDecoderDataTile(data, i)->input->samples.count;
    if (samples < count) count = samples;
  }
  return data->tiles.count ? count : 0;
}

// The span of file bytes that hold item bytes [offset, offset + size).
oxelResult itemSampleRange(const oxelDecoderItem* item, const oxelDecodeSample* sample, oxelExtent* range) {
  *range = {0, 0};
  if (item->extents.count == 0) return OXEL_RESULT_TRUNCATED_DATA;
  if (item->storedInIdat) {
    // The bytes are inside the meta box, which parsing has already read.
    return item->meta->idat.size ? OXEL_RESULT_OK : OXEL_RESULT_NO_CONTENT;
  }
  if (sample->size == 0) return OXEL_RESULT_TRUNCATED_DATA;
  // skip counts the item bytes still to pass before the sample starts, left the sample bytes still
  // to find. For extents of 10 bytes at 100 and 20 bytes at 200, a sample at offset 4 with size 12
  // takes 104 to 110 and 200 to 206, so the range is 102 bytes from 104, gap included.
  uint64_t skip = sample->offset;
  uint64_t left = sample->size;
  uint64_t start = UINT64_MAX, end = 0;
  for (uint32_t i = 0; i < item->extents.count && left > 0; ++i) {
    const oxelExtent* extent = oxelArrayAt<oxelExtent>(&item->extents, i);
    if (skip >= extent->size) {
      skip -= extent->size;
      continue;
    }
    uint64_t from;
    if (!checkedAdd(extent->offset, skip, &from)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    const uint64_t available = extent->size - skip;
    const uint64_t taken = available < left ? available : left;
    uint64_t to;
    if (!checkedAdd(from, taken, &to)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    // Extents need not follow each other in file order, so both ends of the span are tracked
    // separately.
    if (from < start) start = from;
    if (to > end) end = to;
    left -= taken;
    skip = 0;
  }
  if (left > 0) return OXEL_RESULT_TRUNCATED_DATA;
  if (end - start > SIZE_MAX) return OXEL_RESULT_BMFF_PARSE_FAILED;
  *range = {start, static_cast<size_t>(end - start)};
  return OXEL_RESULT_OK;
}

}  // namespace
}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelResult oxelDecoderNthImageTiming(const oxelDecoder* decoder, int32_t frameIndex,
                                              oxelImageTiming* outTiming) {
  // Not const, because sampleTiming moves the cursor in it: this call writes to the decoder's
  // state although the decoder itself is const.
  oxelDecoderData* data = decoder->data;
  if (!data) return OXEL_RESULT_NO_CONTENT;
  if (frameIndex < 0 || frameIndex >= decoder->imageCount) return OXEL_RESULT_NO_IMAGES_REMAINING;
  if (!data->sourceSampleTable) {
    *outTiming = decoder->imageTiming;
    return OXEL_RESULT_OK;
  }
  uint64_t pts, duration;
  sampleTiming(&data->timingCursor, data->sourceSampleTable, static_cast<uint64_t>(frameIndex), &pts, &duration);
  outTiming->timescale = decoder->timescale;
  outTiming->ptsInTimescales = pts;
  outTiming->durationInTimescales = duration;
  // A timescale of 0 cannot be divided by; the seconds are then 0 while the tick values stay as
  // found. At timescale 30, pts 45 gives 1.5 seconds.
  if (decoder->timescale) {
    outTiming->pts = static_cast<double>(pts) / static_cast<double>(decoder->timescale);
    outTiming->duration = static_cast<double>(duration) / static_cast<double>(decoder->timescale);
  } else {
    outTiming->pts = 0.0;
    outTiming->duration = 0.0;
  }
  return OXEL_RESULT_OK;
}

OXEL_API oxelBool oxelDecoderIsKeyframe(const oxelDecoder* decoder, uint32_t frameIndex) {
  const oxelDecoderData* data = decoder->data;
  if (!data || data->tiles.count == 0) return 0;
  // One tile without a sync sample at this index, or without any sample there, is enough to make
  // the frame no keyframe.
  for (uint32_t i = 0; i < data->tiles.count; ++i) {
    const oxelArray& samples = oxelDecoderDataTile(data, i)->input->samples;
    if (frameIndex >= samples.count || !oxelArrayAt<oxelDecodeSample>(&samples, frameIndex)->sync) return 0;
  }
  return 1;
}

OXEL_API uint32_t oxelDecoderNearestKeyframe(const oxelDecoder* decoder, uint32_t frameIndex) {
  const oxelDecoderData* data = decoder->data;
  if (!data) return 0;
  // Frames past the shortest input cannot be keyframes: start the scan at
  // the last frame that exists, so a huge index costs nothing extra.
  const uint32_t samples = minimumSampleCount(data);
  uint32_t k = frameIndex;
  if (samples == 0) return 0;
  if (k > samples - 1) k = samples - 1;
  // Frame 0 is the answer when no later keyframe is found, without being tested itself. Stopping
  // at 1 also keeps the unsigned k from wrapping.
  for (; k >= 1; --k)
    if (oxelDecoderIsKeyframe(decoder, k)) return k;
  return 0;
}

OXEL_API oxelResult oxelDecoderNthImage(oxelDecoder* decoder, int32_t frameIndex) {
  oxelDiagnosticsClearError(&decoder->diag);
  oxelDecoderData* data = decoder->data;
  if (!data) return OXEL_RESULT_NO_CONTENT;
  if (frameIndex < 0 || frameIndex >= decoder->imageCount) return OXEL_RESULT_NO_IMAGES_REMAINING;
  if (frameIndex == decoder->imageIndex + 1) return oxelDecoderNextImage(decoder);
  if (frameIndex == decoder->imageIndex && oxelDecoderDataFrameComplete(data)) return OXEL_RESULT_OK;
  const int32_t keyframe = static_cast<int32_t>(oxelDecoderNearestKeyframe(decoder, static_cast<uint32_t>(frameIndex)));
  // Going back, or finding a keyframe beyond the next frame, restarts decoding at the keyframe;
  // otherwise stepping on from here is enough. From image 3 to frame 9, keyframe 6 sets the index
  // to 5 and decodes 6 to 9, while keyframe 4 needs no jump. A current frame that is still
  // incomplete also restarts.
  if (frameIndex <= decoder->imageIndex || keyframe > decoder->imageIndex + 1) {
    decoder->imageIndex = keyframe - 1;
    oxelDecoderDataFlush(data);
  }
  while (decoder->imageIndex < frameIndex) {
    const oxelResult result = oxelDecoderNextImage(decoder);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelDecoderNthImageMaxExtent(const oxelDecoder* decoder, uint32_t frameIndex,
                                                 oxelExtent* outExtent) {
  const oxelDecoderData* data = decoder->data;
  if (!data) return OXEL_RESULT_NO_CONTENT;
  *outExtent = {0, 0};
  const uint32_t first = oxelDecoderNearestKeyframe(decoder, frameIndex);
  // Frames that do not exist end the walk at the first of them, so the loop
  // never runs past the inputs whatever index is asked for.
  for (uint64_t i = first; i <= frameIndex; ++i) {
    for (uint32_t t = 0; t < data->tiles.count; ++t) {
      const oxelArray& samples = oxelDecoderDataTile(data, t)->input->samples;
      if (i >= samples.count) return OXEL_RESULT_NO_IMAGES_REMAINING;
      const oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&samples, static_cast<uint32_t>(i));
      oxelExtent range;
      // Without an item ID the sample's offset is already a file position; with one it counts
      // within the item and must be mapped through the extents.
      if (sample->itemID == 0) {
        range = {sample->offset, sample->size};
      } else {
        const oxelDecoderItem* item = oxelMetaItem(data->meta, sample->itemID);
        if (!item) return OXEL_RESULT_INTERNAL_ERROR;
        const oxelResult result = itemSampleRange(item, sample, &range);
        if (result != OXEL_RESULT_OK) return result;
      }
      uint64_t rangeEnd;
      // Checking the end here also means that currentEnd below cannot overflow.
      if (!checkedAdd(range.offset, uint64_t{range.size}, &rangeEnd)) return OXEL_RESULT_BMFF_PARSE_FAILED;
      // Size 0 means nothing has been collected yet. Later ranges widen the span over any gap: 50
      // bytes at 100 and 20 at 300 become 220 bytes at 100.
      if (outExtent->size == 0) {
        *outExtent = range;
      } else if (range.size != 0) {
        const uint64_t start = range.offset < outExtent->offset ? range.offset : outExtent->offset;
        const uint64_t currentEnd = outExtent->offset + outExtent->size;
        const uint64_t end = rangeEnd > currentEnd ? rangeEnd : currentEnd;
        if (end - start > SIZE_MAX) return OXEL_RESULT_BMFF_PARSE_FAILED;
        *outExtent = {start, static_cast<size_t>(end - start)};
      }
    }
  }
  return OXEL_RESULT_OK;
}

}  // extern "C"
