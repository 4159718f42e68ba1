/*
 * Serialises the movie box that describes an encoded image sequence. The entry point computes the
 * timing once, then writes a movie header and a track for each item that has samples, and the
 * track writer descends through the edit list, media header and sample table. All writers append
 * to one stream and hand the first failure straight back. Boxes of varying length are opened with
 * a marker and finished innermost first, while boxes of known length state it up front with a null
 * marker. Positions of media data are recorded on the item as fix-ups, with a placeholder written
 * in their place.
 */
#include <string.h>

#include "core/array.h"
#include "encode/encoder_data.h"
#include "encode/write.h"
#include "oxel/oxel.h"
#include "parse/property.h"
#include "stream/rw_stream.h"

namespace oxel {
namespace {

// Identity transform. The third column is 2.30 fixed point, so its 1.0 is 0x40000000, while the
// other entries are 16.16, where 1.0 is 0x10000.
constexpr uint32_t kUnityMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
// Three 5-bit letters, each stored as its ASCII code minus 0x60: u = 21, n = 14, d = 4, so 21 *
// 1024 + 14 * 32 + 4 = 0x55C4.
constexpr uint16_t kLanguageUndetermined = 0x55C4;  // "und", packed

// The timing of the whole movie, shared by every track.
struct MovieTiming {
  // Both durations count units of encoder->timescale. This one covers a single play and goes into
  // the media header and the edit; the other goes into the movie and track headers.
  uint64_t total;          // sum of the frame durations
  uint64_t movieDuration;  // total x plays, or all ones for endless repetition
};

uint64_t frameDuration(const oxelEncoderData* data, uint32_t i) {
  return oxelArrayAt<oxelEncoderFrame>(&data->frames, i)->durationInTimescales;
}

// Sets both fields only on success and rejects sums or products that exceed 64 bits. An endless
// sequence returns before the zero-length check, so only finite repetition demands a non-zero
// total.
oxelResult computeTiming(const oxelEncoder* encoder, MovieTiming* timing) {
  const oxelEncoderData* data = encoder->data;
  if (encoder->repetitionCount < OXEL_REPETITION_COUNT_INFINITE) return OXEL_RESULT_INVALID_ARGUMENT;
  uint64_t total = 0;
  for (uint32_t i = 0; i < data->frames.count; ++i) {
    const uint64_t d = frameDuration(data, i);
    // Compares against the remaining room before adding, because the unsigned sum would otherwise
    // wrap unnoticed.
    if (total > UINT64_MAX - d) return OXEL_RESULT_INVALID_ARGUMENT;
    total += d;
  }
  timing->total = total;
  if (encoder->repetitionCount == OXEL_REPETITION_COUNT_INFINITE) {
    // All ones is the file format's value for an unknown duration, which goes with the repeating
    // edit list for endless playback.
    timing->movieDuration = UINT64_MAX;
    return OXEL_RESULT_OK;
  }
  if (total == 0) return OXEL_RESULT_INTERNAL_ERROR;
  // The count holds repeats after the first play: a count of 2 with a total of 90 gives 3 plays
  // and a movie duration of 270. Widening before the addition keeps the largest count from
  // overflowing.
  const uint64_t plays = static_cast<uint64_t>(encoder->repetitionCount) + 1;
  if (total > UINT64_MAX / plays) return OXEL_RESULT_INVALID_ARGUMENT;
  timing->movieDuration = total * plays;
  return OXEL_RESULT_OK;
}

oxelResult writeMatrix(oxelRWStream* s) {
  for (uint32_t v : kUnityMatrix) OXEL_CHECK(oxelRWStreamWriteU32(s, v));
  return OXEL_RESULT_OK;
}

oxelResult writeMvhd(oxelRWStream* s, const oxelEncoder* encoder, uint64_t now, const MovieTiming& timing,
                     uint32_t nextTrackID) {
  oxelBoxMarker marker;
  // Version 1 gives the two times and the duration 64 bits each; version 0 would need 32-bit
  // fields here.
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "mvhd", 0, 1, 0, &marker));
  OXEL_CHECK(oxelRWStreamWriteU64(s, now));
  OXEL_CHECK(oxelRWStreamWriteU64(s, now));
  OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(encoder->timescale)));
  OXEL_CHECK(oxelRWStreamWriteU64(s, timing.movieDuration));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0x10000));  // rate 1.0
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0x0100));   // volume 1.0
  // Reserved: 16 bits, then two 32-bit words.
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 2 + 8));
  OXEL_CHECK(writeMatrix(s));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 6 * 4));
  OXEL_CHECK(oxelRWStreamWriteU32(s, nextTrackID));
  return oxelRWStreamFinishBox(s, marker);
}

oxelResult writeTkhd(oxelRWStream* s, const oxelEncoderData* data, uint32_t trackID, uint64_t now,
                     const MovieTiming& timing) {
  oxelBoxMarker marker;
  // Flag 1 marks the track as enabled. Version 1 again selects 64-bit times and duration.
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "tkhd", 0, 1, 1, &marker));
  OXEL_CHECK(oxelRWStreamWriteU64(s, now));
  OXEL_CHECK(oxelRWStreamWriteU64(s, now));
  OXEL_CHECK(oxelRWStreamWriteU32(s, trackID));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
  // Counted in the movie timescale. The movie and media headers are given the same timescale, so
  // no conversion is needed.
  OXEL_CHECK(oxelRWStreamWriteU64(s, timing.movieDuration));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 8));
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));  // layer
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));  // alternate_group
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));  // volume
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));
  OXEL_CHECK(writeMatrix(s));
  // 16.16 fixed point; sizes beyond 65535 were refused at the second frame.
  OXEL_CHECK(oxelRWStreamWriteU32(s, data->imageMetadata->width << 16));
  OXEL_CHECK(oxelRWStreamWriteU32(s, data->imageMetadata->height << 16));
  return oxelRWStreamFinishBox(s, marker);
}

// Writes a single edit that spans one play of the media. Repetition arises from the difference
// between this length and the track duration: with a total of 90 and a repetition count of 2, the
// edit lasts 90 and the track 270, so the edit plays three times.
oxelResult writeEdts(oxelRWStream* s, const oxelEncoder* encoder, const MovieTiming& timing) {
  oxelBoxMarker edts;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "edts", 0, &edts));
  oxelBoxMarker elst;
  // Flag 1 tells readers to repeat the edit list until the track duration is filled. It stays
  // clear for a count of 0, where the edit and the track have equal length.
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "elst", 0, 1, encoder->repetitionCount != 0 ? 1 : 0, &elst));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));
  OXEL_CHECK(oxelRWStreamWriteU64(s, timing.total));
  OXEL_CHECK(oxelRWStreamWriteU64(s, 0));  // media_time
  OXEL_CHECK(oxelRWStreamWriteU16(s, 1));  // media_rate_integer
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));
  OXEL_CHECK(oxelRWStreamFinishBox(s, elst));
  return oxelRWStreamFinishBox(s, edts);
}

// Classifies by exclusion: any item whose four type bytes differ from the image item type counts.
// The types are compared as raw bytes, with no terminator involved.
bool isMetadataItem(const oxelEncoderData* data, const oxelEncoderItem* item) {
  return memcmp(item->type, data->imageItemType, 4) != 0;
}

// Exif and XMP of a sequence are also described inside the colour track.
oxelResult writeTrackMeta(oxelRWStream* s, oxelEncoderData* data) {
  // Counted beforehand because both tables below store their entry count ahead of the entries, and
  // because no meta box is written when there is nothing to describe.
  uint32_t count = 0;
  for (uint32_t i = 0; i < data->items.count; ++i)
    if (isMetadataItem(data, encoderItemAt(data, i))) ++count;
  if (count == 0) return OXEL_RESULT_OK;
  oxelBoxMarker meta;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "meta", 0, 0, 0, &meta));
  oxelBoxMarker hdlr;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "hdlr", 0, 0, 0, &hdlr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
  OXEL_CHECK(oxelRWStreamWriteChars(s, "pict", 4));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 12));
  OXEL_CHECK(oxelRWStreamWriteU8(s, 0));
  OXEL_CHECK(oxelRWStreamFinishBox(s, hdlr));

  oxelBoxMarker iloc;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "iloc", 0, 0, 0, &iloc));
  // Two 4-bit sizes: extent offsets and extent lengths take 4 bytes each. The next byte sets the
  // base offset size to 0, so entries carry no base offset. The 32-bit fields in the loop must
  // match these sizes.
  OXEL_CHECK(oxelRWStreamWriteU8(s, 0x44));
  OXEL_CHECK(oxelRWStreamWriteU8(s, 0x00));
  OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(count)));
  for (uint32_t i = 0; i < data->items.count; ++i) {
    oxelEncoderItem* item = encoderItemAt(data, i);
    if (!isMetadataItem(data, item)) continue;
    // A hidden image of another type would also pass the type test, but it is not metadata, so it
    // ends the write with an error.
    if (item->hiddenImage) return OXEL_RESULT_INTERNAL_ERROR;
    OXEL_CHECK(oxelRWStreamWriteU16(s, item->id));
    // Data reference 0 means the payload lies in this same file; the 1 after it is the number of
    // extents.
    OXEL_CHECK(oxelRWStreamWriteU16(s, 0));
    OXEL_CHECK(oxelRWStreamWriteU16(s, 1));
    // The position has to be taken immediately before the placeholder is written, since it must
    // point at the offset field itself.
    OXEL_CHECK(oxelEncoderAddFixup(item, oxelRWStreamOffset(s)));
    OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
    if (item->metadataPayload.size > UINT32_MAX) return OXEL_RESULT_INVALID_ARGUMENT;
    OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(item->metadataPayload.size)));
  }
  OXEL_CHECK(oxelRWStreamFinishBox(s, iloc));

  oxelBoxMarker iinf;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "iinf", 0, 0, 0, &iinf));
  OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(count)));
  // Uses the same filter as the count and the location table, so the number of entries agrees with
  // the count just written.
  for (uint32_t i = 0; i < data->items.count; ++i) {
    const oxelEncoderItem* item = encoderItemAt(data, i);
    if (!isMetadataItem(data, item)) continue;
    oxelBoxMarker infe;
    // Version 2 is the form with a 16-bit item ID and a four-character item type.
    OXEL_CHECK(oxelRWStreamWriteFullBox(s, "infe", 0, 2, 0, &infe));
    OXEL_CHECK(oxelRWStreamWriteU16(s, item->id));
    OXEL_CHECK(oxelRWStreamWriteU16(s, 0));
    OXEL_CHECK(oxelRWStreamWriteChars(s, item->type, 4));
    OXEL_CHECK(oxelRWStreamWriteChars(s, item->infeName, item->infeNameSize));
    if (item->infeContentType)
      OXEL_CHECK(oxelRWStreamWriteChars(s, item->infeContentType, item->infeContentTypeSize));
    OXEL_CHECK(oxelRWStreamFinishBox(s, infe));
  }
  OXEL_CHECK(oxelRWStreamFinishBox(s, iinf));
  return oxelRWStreamFinishBox(s, meta);
}

// 'ccst': inter prediction from up to 15 references, intra prediction used.
oxelResult writeCodingConstraints(oxelRWStream* s) {
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "ccst", 4, 0, 0, nullptr));
  OXEL_CHECK(oxelRWStreamWriteBits(s, 0, 1));   // all_ref_pics_intra
  OXEL_CHECK(oxelRWStreamWriteBits(s, 1, 1));   // intra_pred_used
  OXEL_CHECK(oxelRWStreamWriteBits(s, 15, 4));  // max_ref_per_pic
  // Reserved bits that complete the word: 1 + 1 + 4 + 26 = 32 bits, matching the 4 bytes declared
  // for the box. Together the fields form 0x7C000000.
  return oxelRWStreamWriteBits(s, 0, 26);
}

// Writes the fixed visual sample entry fields, then the codec configuration and the boxes that
// depend on the track's role. The size comes from the shared image metadata, so colour and alpha
// entries state the same dimensions, while the codec configuration is the item's own.
oxelResult writeSampleEntry(oxelRWStream* s, const oxelEncoderData* data, const oxelEncoderItem* item) {
  const bool alpha = item->itemCategory == OXEL_ITEM_CATEGORY_ALPHA;
  const oxelImage* image = data->imageMetadata;
  // Copied to append a terminator to the four type characters.
  const char type[5] = {data->imageItemType[0], data->imageItemType[1], data->imageItemType[2],
                        data->imageItemType[3], '\0'};
  oxelBoxMarker entry;
  OXEL_CHECK(oxelRWStreamWriteBox(s, type, 0, &entry));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 6));
  OXEL_CHECK(oxelRWStreamWriteU16(s, 1));  // data_reference_index
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 12));
  OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(image->width)));
  OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(image->height)));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0x480000));  // 72 dpi
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0x480000));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
  OXEL_CHECK(oxelRWStreamWriteU16(s, 1));  // frame_count
  // A fixed 32-byte field whose first byte is the length of the text: octal 012 is 10, the length
  // of "AOM Coding". The rest is zero-filled. An octal escape stops after three digits, whereas a
  // hexadecimal one would swallow the following "A".
  static const char kCompressorName[32] = "\012AOM Coding";
  OXEL_CHECK(oxelRWStreamWriteChars(s, kCompressorName, sizeof(kCompressorName)));
  // Depth 24, followed by a predefined field of -1.
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0x0018));
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0xFFFF));
  OXEL_CHECK(oxelWriteCodecConfigurationBox(s, data->configPropName, item->av1C));
  // HEIF requires the coding constraints in every image sequence sample
  // entry, the alpha track's included.
  if (alpha) {
    OXEL_CHECK(writeCodingConstraints(s));
    // The length is declared up front, so it must equal the number of bytes written on the next
    // line.
    OXEL_CHECK(oxelRWStreamWriteFullBox(s, "auxi", sizeof(kAlphaAuxType), 0, 0, nullptr));
    OXEL_CHECK(oxelRWStreamWriteChars(s, kAlphaAuxType, sizeof(kAlphaAuxType)));
  } else {
    if (image->icc.size) OXEL_CHECK(oxelWriteProfBox(s, image));
    // Written even when an ICC profile is present, so such an entry carries two colour boxes.
    OXEL_CHECK(oxelWriteNclxBox(s, image));
    if (image->transformFlags & OXEL_TRANSFORM_PASP) OXEL_CHECK(oxelWritePaspBox(s, image));
    if (image->clli.maxCLL || image->clli.maxPALL) OXEL_CHECK(oxelWriteClliBox(s, image));
    if (image->transformFlags & OXEL_TRANSFORM_CLAP) OXEL_CHECK(oxelWriteClapBox(s, image));
    if (image->transformFlags & OXEL_TRANSFORM_IROT) OXEL_CHECK(oxelWriteIrotBox(s, image));
    if (image->transformFlags & OXEL_TRANSFORM_IMIR) OXEL_CHECK(oxelWriteImirBox(s, image));
    OXEL_CHECK(writeCodingConstraints(s));
  }
  return oxelRWStreamFinishBox(s, entry);
}

// Runs of equal frame durations.
oxelResult writeStts(oxelRWStream* s, const oxelEncoderData* data) {
  // Durations 2, 2, 5 become the pairs (2, 2) and (1, 5), with an entry count of 2. The table
  // covers one sample per frame, so it has to agree with the sample count used for the sizes.
  oxelBoxMarker marker;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "stts", 0, 0, 0, &marker));
  // The number of runs is known only after the loop, so its position is kept and a zero holds the
  // place.
  const size_t countOffset = oxelRWStreamOffset(s);
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
  uint32_t entries = 0;
  uint32_t run = 0;
  for (uint32_t i = 0; i < data->frames.count; ++i) {
    ++run;
    // The end test comes first so that the look-ahead never reads past the last frame; it also
    // closes the final run.
    if (i + 1 == data->frames.count || frameDuration(data, i + 1) != frameDuration(data, i)) {
      OXEL_CHECK(oxelRWStreamWriteU32(s, run));
      OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(frameDuration(data, i))));
      ++entries;
      run = 0;
    }
  }
  const size_t end = oxelRWStreamOffset(s);
  oxelRWStreamSetOffset(s, countOffset);
  OXEL_CHECK(oxelRWStreamWriteU32(s, entries));
  // Returns to the end of the entries; otherwise whatever is written next would overwrite them.
  oxelRWStreamSetOffset(s, end);
  return oxelRWStreamFinishBox(s, marker);
}

oxelResult writeSampleTable(oxelRWStream* s, const oxelEncoderData* data, oxelEncoderItem* item) {
  oxelBoxMarker stbl;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "stbl", 0, &stbl));
  oxelBoxMarker stsd;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "stsd", 0, 0, 0, &stsd));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));
  OXEL_CHECK(writeSampleEntry(s, data, item));
  OXEL_CHECK(oxelRWStreamFinishBox(s, stsd));

  OXEL_CHECK(writeStts(s, data));

  const uint32_t samples = sampleCount(item);
  // Four 32-bit fields: one entry saying that every chunk from the first onwards holds all the
  // samples. This requires the item's samples to lie back to back in the file, in coding order.
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "stsc", 16, 0, 0, nullptr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));  // first_chunk
  OXEL_CHECK(oxelRWStreamWriteU32(s, samples));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));  // sample_description_index

  oxelBoxMarker stsz;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "stsz", 0, 0, 0, &stsz));
  // A common sample size of 0 signals that individual sizes follow.
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
  OXEL_CHECK(oxelRWStreamWriteU32(s, samples));
  for (uint32_t i = 0; i < samples; ++i) {
    const size_t size = sampleAt(item, i)->data.size;
    if (size > UINT32_MAX) return OXEL_RESULT_INVALID_ARGUMENT;
    OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(size)));
  }
  OXEL_CHECK(oxelRWStreamFinishBox(s, stsz));

  // All samples form one chunk; the media data step fills in its offset.
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "stco", 8, 0, 0, nullptr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));
  OXEL_CHECK(oxelEncoderAddFixup(item, oxelRWStreamOffset(s)));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));

  uint32_t syncSamples = 0;
  for (uint32_t i = 0; i < samples; ++i)
    if (sampleAt(item, i)->sync) ++syncSamples;
  // A missing 'stss' box means every sample is a sync sample, so it is left out in that case. With
  // no sync samples at all, an empty table is written, which says exactly that.
  if (syncSamples != samples) {
    // Sample numbers start at 1: sync samples at indices 0 and 30 are listed as 1 and 31, in a
    // payload of 4 + 4 * 2 = 12 bytes.
    OXEL_CHECK(oxelRWStreamWriteFullBox(s, "stss", size_t{4} + size_t{4} * syncSamples, 0, 0, nullptr));
    OXEL_CHECK(oxelRWStreamWriteU32(s, syncSamples));
    for (uint32_t i = 0; i < samples; ++i)
      if (sampleAt(item, i)->sync) OXEL_CHECK(oxelRWStreamWriteU32(s, i + 1));
  }
  return oxelRWStreamFinishBox(s, stbl);
}

oxelResult writeTrack(oxelRWStream* s, const oxelEncoder* encoder, uint32_t itemIndex, uint64_t now,
                      const MovieTiming& timing) {
  oxelEncoderData* data = encoder->data;
  oxelEncoderItem* item = encoderItemAt(data, itemIndex);
  const bool alpha = item->itemCategory == OXEL_ITEM_CATEGORY_ALPHA;
  // Track IDs must not be 0, hence the offset of one. They follow the item index, so items without
  // samples leave gaps.
  const uint32_t trackID = itemIndex + 1;
  oxelBoxMarker trak;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "trak", 0, &trak));
  OXEL_CHECK(writeTkhd(s, data, trackID, now, timing));
  // A target of 0 means no reference. The stored value is written unchanged as a track ID, so it
  // must equal the referenced item's index plus one.
  if (item->irefToID) {
    // The 12 bytes are the inner box: an 8-byte header and one 4-byte track ID.
    OXEL_CHECK(oxelRWStreamWriteBox(s, "tref", 12, nullptr));
    const char type[5] = {item->irefType[0], item->irefType[1], item->irefType[2], item->irefType[3], '\0'};
    OXEL_CHECK(oxelRWStreamWriteBox(s, type, 4, nullptr));
    OXEL_CHECK(oxelRWStreamWriteU32(s, item->irefToID));
  }
  OXEL_CHECK(writeEdts(s, encoder, timing));
  if (!alpha) OXEL_CHECK(writeTrackMeta(s, data));

  oxelBoxMarker mdia;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "mdia", 0, &mdia));
  oxelBoxMarker mdhd;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "mdhd", 0, 1, 0, &mdhd));
  OXEL_CHECK(oxelRWStreamWriteU64(s, now));
  OXEL_CHECK(oxelRWStreamWriteU64(s, now));
  OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(encoder->timescale)));
  // One play only; repeats show up in the track and movie durations.
  OXEL_CHECK(oxelRWStreamWriteU64(s, timing.total));
  OXEL_CHECK(oxelRWStreamWriteU16(s, kLanguageUndetermined));
  OXEL_CHECK(oxelRWStreamWriteU16(s, 0));
  OXEL_CHECK(oxelRWStreamFinishBox(s, mdhd));

  oxelBoxMarker hdlr;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "hdlr", 0, 0, 0, &hdlr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
  OXEL_CHECK(oxelRWStreamWriteChars(s, alpha ? "auxv" : "pict", 4));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 12));
  OXEL_CHECK(oxelRWStreamWriteU8(s, 0));
  OXEL_CHECK(oxelRWStreamFinishBox(s, hdlr));

  oxelBoxMarker minf;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "minf", 0, &minf));
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "vmhd", 8, 0, 1, nullptr));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 8));
  // Sizes nest from the inside out: the 'url ' full box takes 12 bytes, the entry count adds 4 for
  // a 'dref' payload of 16, and its own 12-byte header makes 28.
  OXEL_CHECK(oxelRWStreamWriteBox(s, "dinf", 28, nullptr));
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "dref", 16, 0, 0, nullptr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 1));
  // Flag 1 states that the media data is in this same file, so no location string follows.
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "url ", 0, 0, 1, nullptr));
  OXEL_CHECK(writeSampleTable(s, data, item));
  OXEL_CHECK(oxelRWStreamFinishBox(s, minf));
  OXEL_CHECK(oxelRWStreamFinishBox(s, mdia));
  return oxelRWStreamFinishBox(s, trak);
}

}  // namespace

oxelResult oxelEncoderWriteMovie(oxelEncoder* encoder, oxelRWStream* s, uint64_t now) {
  oxelEncoderData* data = encoder->data;
  MovieTiming timing;
  // Runs before anything is written, so unusable timing leaves the stream untouched.
  OXEL_CHECK(computeTiming(encoder, &timing));
  uint32_t nextTrackID = 1;
  // The last item with samples decides: if indices 0 and 1 have samples and 2 has none, the tracks
  // are 1 and 2 and the next ID is 3. This mirrors the index-plus-one numbering in writeTrack.
  for (uint32_t i = 0; i < data->items.count; ++i)
    if (sampleCount(encoderItemAt(data, i))) nextTrackID = i + 2;

  oxelBoxMarker moov;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "moov", 0, &moov));
  OXEL_CHECK(writeMvhd(s, encoder, now, timing, nextTrackID));
  for (uint32_t i = 0; i < data->items.count; ++i) {
    if (!sampleCount(encoderItemAt(data, i))) continue;
    OXEL_CHECK(writeTrack(s, encoder, i, now, timing));
  }
  return oxelRWStreamFinishBox(s, moov);
}

}  // namespace oxel
