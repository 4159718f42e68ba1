/*
 * Turns the payload of a 'moov' box into a list of tracks, each with its header, timing,
 * references, repetition count, meta and sample tables. Each container parser walks its children
 * with nextChild and hands the ones it knows to a parser with a stream of its own, passing file
 * offsets down where deeper boxes need them. Results collect in the oxelTrack at the end of the
 * list, and the repetition count and size check run only after its walk, since they combine fields
 * of different children. A failure stops the parse and leaves what was built in the list, for
 * oxelTrackListDestroy to free.
 */
#include "parse/track.h"

#include <string.h>

#include "core/diag.h"
#include "image/image.h"
#include "parse/property.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

// Starting capacities, not limits: entries are pushed for as long as a box supplies them.
constexpr uint32_t kTrackCapacity = 2;
constexpr uint32_t kTableCapacity = 16;
constexpr uint32_t kDescriptionCapacity = 2;

// A child box already passed over by the walk of its parent.
struct Child {
  // header.size counts the bytes after the header, so data and header.size together span exactly
  // the child's payload.
  oxelBoxHeader header;
  // Points into the buffer being parsed and owns nothing, so it is good only as long as that
  // buffer.
  const uint8_t* data;
  uint64_t fileOffset;  // absolute file offset of data
};

// Reads the next child header of the box walked by s (whose payload starts at
// file offset payloadOffset) and moves s past the child. The header read has
// already checked that the child fits, so the skip cannot fail.
bool nextChild(oxelROStream* s, uint64_t payloadOffset, Child* child) {
  // The header must be read first, because only then does the stream stand on the payload that
  // data and fileOffset describe. With payloadOffset 100 and a first child whose header takes 8
  // bytes, fileOffset is 108.
  if (!oxelROStreamReadChildBoxHeader(s, &child->header)) return false;
  child->data = oxelROStreamCurrent(s);
  child->fileOffset = payloadOffset + oxelROStreamOffset(s);
  return oxelROStreamSkip(s, child->header.size);
}

bool isType(const Child& child, const char* type) { return oxelBoxTypeIs(child.header.type, type); }

// The failure of a table of s whose storage cannot grow to count entries.
oxelResult outOfMemoryForEntries(const oxelROStream* s, uint32_t count) {
  return fail(s->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for %u entries of %s", count, s->contextName);
}

// The message of reading a table field of fieldBytes past the end of s.
void reportTruncatedTable(const oxelROStream* s, size_t fieldBytes) {
  oxelDiagnosticsPrintf(s->diag, "%s: Failed to read %zu bytes, truncated data?", s->contextName, fieldBytes);
}

// A table of count entries of entryBytes each, read in fields of fieldBytes:
// when the box cannot hold them all, fail the way reading the table would,
// but before anything is allocated for the count.
bool tableFits(const oxelROStream* s, uint32_t count, size_t entryBytes, size_t fieldBytes) {
  // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 10 bytes left
  // and entries of 4 bytes, a count of 2 fits and a count of 3 does not. A count of 0 always fits.
  if (count <= oxelROStreamRemainingBytes(s) / entryBytes) return true;
  reportTruncatedTable(s, fieldBytes);
  return false;
}

// Also cleans up after a sampleTableCreate that failed halfway, so it has to cope with arrays that
// are still zeroed. The property lists go first because they are reached through
// sampleDescriptions, which is released further down.
void sampleTableDestroy(oxelSampleTable* table) {
  if (!table) return;
  for (uint32_t i = 0; i < table->sampleDescriptions.count; ++i) {
    oxelPropertyListDestroy(&oxelArrayAt<oxelSampleDescription>(&table->sampleDescriptions, i)->properties);
  }
  oxelArrayDestroy(&table->chunks);
  oxelArrayDestroy(&table->sampleDescriptions);
  oxelArrayDestroy(&table->sampleToChunks);
  oxelArrayDestroy(&table->sampleSizes);
  oxelArrayDestroy(&table->timeToSamples);
  oxelArrayDestroy(&table->syncSamples);
  oxelFree(table);
}

oxelSampleTable* sampleTableCreate() {
  oxelSampleTable* table = static_cast<oxelSampleTable*>(oxelAlloc(sizeof(oxelSampleTable)));
  if (!table) return nullptr;
  // Zeroing first lets sampleTableDestroy run after any of the creations below fails: the arrays
  // not yet created are then zeroed, and the description count is 0.
  memset(table, 0, sizeof(*table));
  if (!oxelArrayCreate(&table->chunks, sizeof(uint64_t), kTableCapacity) ||
      !oxelArrayCreate(&table->sampleDescriptions, sizeof(oxelSampleDescription), kDescriptionCapacity) ||
      !oxelArrayCreate(&table->sampleToChunks, sizeof(oxelSampleToChunk), kTableCapacity) ||
      !oxelArrayCreate(&table->sampleSizes, sizeof(uint32_t), kTableCapacity) ||
      !oxelArrayCreate(&table->timeToSamples, sizeof(oxelTimeToSample), kTableCapacity) ||
      !oxelArrayCreate(&table->syncSamples, sizeof(uint32_t), kTableCapacity)) {
    sampleTableDestroy(table);
    return nullptr;
  }
  return table;
}

// Appends count big-endian uint32 entries ('stsz' sizes, 'stss' sample
// numbers); the caller has checked that the box holds them.
oxelResult readU32Entries(oxelROStream* s, uint32_t count, oxelArray* array) {
  // Entries pushed before a failure stay in the array; they belong to the sample table and are
  // freed with it.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v;
    if (!oxelROStreamReadU32(s, &v)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    uint32_t* slot = static_cast<uint32_t*>(oxelArrayPush(array));
    if (!slot) return outOfMemoryForEntries(s, count);
    *slot = v;
  }
  return OXEL_RESULT_OK;
}

// 'stco' (32-bit offsets, widened) and 'co64'.
oxelResult parseChunkOffsetBox(oxelSampleTable* table, bool largeOffsets, const uint8_t* raw, size_t rawLen,
                               oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, largeOffsets ? "Box[co64]" : "Box[stco]");
  // An entry here is a single field, so the same width serves tableFits both as entry size and as
  // the field size named in the message.
  const size_t offsetBytes = largeOffsets ? 8 : 4;
  uint32_t entryCount;
  if (!oxelROStreamExpectVersion(&s, 0, nullptr) || !oxelROStreamReadU32(&s, &entryCount) ||
      !tableFits(&s, entryCount, offsetBytes, offsetBytes)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint64_t offset;
    if (largeOffsets) {
      if (!oxelROStreamReadU64(&s, &offset)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    } else {
      // Read through a 32-bit temporary so that both box types end up in one array of 64-bit
      // offsets, and users of chunks need not know which box was coded.
      uint32_t offset32;
      if (!oxelROStreamReadU32(&s, &offset32)) return OXEL_RESULT_BMFF_PARSE_FAILED;
      offset = offset32;
    }
    uint64_t* slot = static_cast<uint64_t*>(oxelArrayPush(&table->chunks));
    if (!slot) return outOfMemoryForEntries(&s, entryCount);
    *slot = offset;
  }
  return OXEL_RESULT_OK;
}

// Each entry opens a run of chunks that share a layout, and the run lasts until the firstChunk of
// the next entry. Entries with firstChunk 1 and 5 therefore put chunks 1 to 4 in the first run.
// This is why the list has to start at 1 and rise strictly: otherwise some chunks would have no
// run, or a run would be empty.
oxelResult parseSampleToChunkBox(oxelSampleTable* table, const uint8_t* raw, size_t rawLen,
                                 oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[stsc]");
  uint32_t entryCount;
  if (!oxelROStreamExpectVersion(&s, 0, nullptr) || !oxelROStreamReadU32(&s, &entryCount)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  // The entries that are present are still checked when the count does not
  // fit, so that an ordering fault before the end is the one reported.
  const size_t presentEntries = oxelROStreamRemainingBytes(&s) / 12;
  const bool fits = entryCount <= presentEntries;
  // The cast loses nothing, since this branch is taken only when presentEntries is below the
  // 32-bit entryCount. With a count of 5 and 30 bytes left, 30 / 12 gives 2 entries to check, and
  // the parse fails after them.
  const uint32_t checkedEntries = fits ? entryCount : static_cast<uint32_t>(presentEntries);
  uint32_t previousFirstChunk = 0;
  for (uint32_t i = 0; i < checkedEntries; ++i) {
    oxelSampleToChunk entry;
    if (!oxelROStreamReadU32(&s, &entry.firstChunk) || !oxelROStreamReadU32(&s, &entry.samplesPerChunk) ||
        !oxelROStreamReadU32(&s, &entry.sampleDescriptionIndex)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
    // Chunk numbers count from 1. A box with no entries never enters the loop and is accepted.
    if (i == 0 && entry.firstChunk != 1) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[stsc] does not begin with chunk 1 [%u]", entry.firstChunk);
    }
    if (i > 0 && entry.firstChunk <= previousFirstChunk) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[stsc] chunks are not strictly increasing");
    }
    previousFirstChunk = entry.firstChunk;
    // When the count does not fit, the box is going to be refused anyway, so the entries are
    // checked without spending memory on them.
    if (fits) {
      oxelSampleToChunk* slot = static_cast<oxelSampleToChunk*>(oxelArrayPush(&table->sampleToChunks));
      if (!slot) return outOfMemoryForEntries(&s, entryCount);
      *slot = entry;
    }
  }
  if (!fits) {
    // The entries are read in fields of 4 bytes, so 4 is the size that a failing read would have
    // reported.
    reportTruncatedTable(&s, 4);
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

oxelResult parseSampleSizeBox(oxelSampleTable* table, const uint8_t* raw, size_t rawLen,
                              oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[stsz]");
  uint32_t sampleSize;
  uint32_t sampleCount;
  if (!oxelROStreamExpectVersion(&s, 0, nullptr) || !oxelROStreamReadU32(&s, &sampleSize) ||
      !oxelROStreamReadU32(&s, &sampleCount)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  // A nonzero size holds for every sample and no list of sizes follows, so sampleCount goes unused
  // and sampleSizes gets nothing from this box. A size of 0 means that one size per sample
  // follows.
  if (sampleSize) {
    table->allSamplesSize = sampleSize;
    return OXEL_RESULT_OK;
  }
  if (!tableFits(&s, sampleCount, 4, 4)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  return readU32Entries(&s, sampleCount, &table->sampleSizes);
}

// The sample numbers are kept as coded, in file order. The entry count is tested against the bytes
// left before readU32Entries starts to allocate.
oxelResult parseSyncSampleBox(oxelSampleTable* table, const uint8_t* raw, size_t rawLen,
                              oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[stss]");
  uint32_t entryCount;
  if (!oxelROStreamExpectVersion(&s, 0, nullptr) || !oxelROStreamReadU32(&s, &entryCount) ||
      !tableFits(&s, entryCount, 4, 4)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return readU32Entries(&s, entryCount, &table->syncSamples);
}

// The table is run-length coded: an entry with sampleCount 3 and sampleDelta 100 stands for three
// samples in a row that each last 100 ticks. The runs are stored as they are, not expanded, so
// memory follows the size of the box and not the number of samples.
oxelResult parseTimeToSampleBox(oxelSampleTable* table, const uint8_t* raw, size_t rawLen,
                                oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[stts]");
  uint32_t entryCount;
  // An entry is 8 bytes but is read as two fields of 4, hence the two different sizes given to
  // tableFits.
  if (!oxelROStreamExpectVersion(&s, 0, nullptr) || !oxelROStreamReadU32(&s, &entryCount) ||
      !tableFits(&s, entryCount, 8, 4)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  for (uint32_t i = 0; i < entryCount; ++i) {
    oxelTimeToSample entry;
    if (!oxelROStreamReadU32(&s, &entry.sampleCount) || !oxelROStreamReadU32(&s, &entry.sampleDelta)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
    oxelTimeToSample* slot = static_cast<oxelTimeToSample*>(oxelArrayPush(&table->timeToSamples));
    if (!slot) return outOfMemoryForEntries(&s, entryCount);
    *slot = entry;
  }
  return OXEL_RESULT_OK;
}

// 'stsd'. Every entry needs a header of at least 8 bytes and a description
// is appended only after its header was read, so the entry count buys no
// more memory than the box holds.
oxelResult parseSampleDescriptionBox(oxelSampleTable* table, uint64_t payloadOffset, const uint8_t* raw,
                                     size_t rawLen, oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[stsd]");
  uint8_t version;
  uint32_t entryCount;
  // The version is read here instead of through oxelROStreamExpectVersion because two versions are
  // accepted. Both are then read the same way.
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (version > 1) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[stsd]: Expecting box version 0 or 1, got version %u",
                static_cast<unsigned>(version));
  }
  if (!oxelROStreamReadU32(&s, &entryCount)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  for (uint32_t i = 0; i < entryCount; ++i) {
    Child entry;
    // This also bounds the loop: a count above the number of entries present fails here as soon as
    // no further header can be read.
    if (!nextChild(&s, payloadOffset, &entry)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    oxelSampleDescription* description =
        static_cast<oxelSampleDescription*>(oxelArrayPush(&table->sampleDescriptions));
    if (!description) {
      return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for sample description %u of Box[stsd]", i + 1);
    }
    memcpy(description->format, entry.header.type, 4);
    // Most descriptions never get a property; storage comes with the first.
    oxelArrayInit(&description->properties, sizeof(oxelProperty));
    // Entries of other formats are not opened, but they keep their place in the array. The index
    // in a 'stsc' entry counts all descriptions, so dropping some would shift the ones after them.
    if (!isType(entry, "av01")) continue;
    // Without this check the subtraction in the call below could wrap around to a huge length. A
    // size equal to the constant passes and leaves an empty property container.
    if (entry.header.size < OXEL_VISUAL_SAMPLE_ENTRY_SIZE) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Not enough bytes to parse VisualSampleEntry");
    }
    // The child boxes come after the fixed fields of the visual sample entry. File offset, pointer
    // and length all move by the same constant, so that they keep describing the same bytes.
    const oxelResult result = oxelParseItemPropertyContainerBox(
        &description->properties, entry.fileOffset + OXEL_VISUAL_SAMPLE_ENTRY_SIZE,
        entry.data + OXEL_VISUAL_SAMPLE_ENTRY_SIZE, entry.header.size - OXEL_VISUAL_SAMPLE_ENTRY_SIZE,
        /*sampleEntryMode=*/true, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

oxelResult parseSampleTableBox(oxelTrack* track, uint64_t payloadOffset, const uint8_t* raw, size_t rawLen,
                               oxelDiagnostics* diag) {
  if (track->sampleTable) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Duplicate Box[stbl] for a single track detected");
  }
  // The track owns the table from here on, even while it is only partly filled. The error returns
  // below therefore free nothing; oxelTrackListDestroy does that later.
  track->sampleTable = sampleTableCreate();
  if (!track->sampleTable) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the tables of Box[stbl]");
  oxelSampleTable* table = track->sampleTable;

  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[stbl]");
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    Child child;
    if (!nextChild(&s, payloadOffset, &child)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    const size_t size = child.header.size;
    oxelResult result = OXEL_RESULT_OK;
    // The children may come in any order, as each one fills its own part of the table and none
    // looks at another. A type not listed here leaves result at OK and is passed over, nextChild
    // having already moved the stream beyond it.
    if (isType(child, "stco") || isType(child, "co64")) {
      result = parseChunkOffsetBox(table, isType(child, "co64"), child.data, size, diag);
    } else if (isType(child, "stsc")) {
      result = parseSampleToChunkBox(table, child.data, size, diag);
    } else if (isType(child, "stsz")) {
      result = parseSampleSizeBox(table, child.data, size, diag);
    } else if (isType(child, "stss")) {
      result = parseSyncSampleBox(table, child.data, size, diag);
    } else if (isType(child, "stts")) {
      result = parseTimeToSampleBox(table, child.data, size, diag);
    } else if (isType(child, "stsd")) {
      result = parseSampleDescriptionBox(table, child.fileOffset, child.data, size, diag);
    }
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Only 'stbl' is opened here. A second one fails in parseSampleTableBox, which finds the track's
// sampleTable already set.
oxelResult parseMediaInformationBox(oxelTrack* track, uint64_t payloadOffset, const uint8_t* raw,
                                    size_t rawLen, oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[minf]");
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    Child child;
    if (!nextChild(&s, payloadOffset, &child)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    if (isType(child, "stbl")) {
      const oxelResult result =
          parseSampleTableBox(track, child.fileOffset, child.data, child.header.size, diag);
      if (result != OXEL_RESULT_OK) return result;
    }
  }
  return OXEL_RESULT_OK;
}

// Version 1 widens the two times and the duration to 64 bits, while the timescale has 32 bits in
// both versions. The times are read only to reach the fields behind them.
oxelResult parseMediaHeaderBox(oxelTrack* track, const uint8_t* raw, size_t rawLen, oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[mdhd]");
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  uint32_t timescale;
  uint64_t duration;
  if (version == 1) {
    uint64_t creationTime;
    uint64_t modificationTime;
    if (!oxelROStreamReadU64(&s, &creationTime) || !oxelROStreamReadU64(&s, &modificationTime) ||
        !oxelROStreamReadU32(&s, &timescale) || !oxelROStreamReadU64(&s, &duration)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
  } else if (version == 0) {
    uint32_t creationTime;
    uint32_t modificationTime;
    uint32_t duration32;
    if (!oxelROStreamReadU32(&s, &creationTime) || !oxelROStreamReadU32(&s, &modificationTime) ||
        !oxelROStreamReadU32(&s, &timescale) || !oxelROStreamReadU32(&s, &duration32)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
    duration = duration32;
  } else {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[mdhd] has an unsupported version [%u]",
                static_cast<unsigned>(version));
  }
  // Stored only after every field was read, so a truncated box leaves the track's values alone.
  track->mediaTimescale = timescale;
  track->mediaDuration = duration;
  return OXEL_RESULT_OK;
}

oxelResult parseMediaBox(oxelTrack* track, uint64_t payloadOffset, const uint8_t* raw, size_t rawLen,
                         oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[mdia]");
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    Child child;
    if (!nextChild(&s, payloadOffset, &child)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    oxelResult result = OXEL_RESULT_OK;
    if (isType(child, "hdlr")) {
      // The handler parser answers with a bool, which is turned into a result here. The type it
      // writes into the track later decides in checkTrackSize whether the track needs a valid
      // size, which is one reason that check waits for the end of the walk.
      if (!oxelParseHandlerBox(child.data, child.header.size, track->handlerType, diag)) {
        result = OXEL_RESULT_BMFF_PARSE_FAILED;
      }
    } else if (isType(child, "mdhd")) {
      result = parseMediaHeaderBox(track, child.data, child.header.size, diag);
    } else if (isType(child, "minf")) {
      result = parseMediaInformationBox(track, child.fileOffset, child.data, child.header.size, diag);
    }
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Supplies the ID, duration and size that computeRepetitionCount and checkTrackSize work with
// after the walk. An indefinite duration is always held as UINT64_MAX, whichever version coded it,
// so later code has one value to test for.
oxelResult parseTrackHeaderBox(oxelTrack* track, const uint8_t* raw, size_t rawLen, oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[tkhd]");
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  uint32_t trackID;
  uint32_t reserved;
  uint64_t duration;
  if (version == 1) {
    uint64_t creationTime;
    uint64_t modificationTime;
    if (!oxelROStreamReadU64(&s, &creationTime) || !oxelROStreamReadU64(&s, &modificationTime) ||
        !oxelROStreamReadU32(&s, &trackID) || !oxelROStreamReadU32(&s, &reserved) ||
        !oxelROStreamReadU64(&s, &duration)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
  } else if (version == 0) {
    uint32_t creationTime;
    uint32_t modificationTime;
    uint32_t duration32;
    if (!oxelROStreamReadU32(&s, &creationTime) || !oxelROStreamReadU32(&s, &modificationTime) ||
        !oxelROStreamReadU32(&s, &trackID) || !oxelROStreamReadU32(&s, &reserved) ||
        !oxelROStreamReadU32(&s, &duration32)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
    // All ones is the 32-bit form of an indefinite duration.
    duration = duration32 == UINT32_MAX ? UINT64_MAX : duration32;
  } else {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[tkhd] has an unsupported version [%u]",
                static_cast<unsigned>(version));
  }
  // reserved, layer, alternate_group, volume, reserved, matrix
  uint32_t width;
  uint32_t height;
  // The fields passed over add up to 8 + 2 + 2 + 2 + 2 + 36 = 52 bytes, the same in both versions,
  // because only the fields before them change width.
  if (!oxelROStreamSkip(&s, 52) || !oxelROStreamReadU32(&s, &width) || !oxelROStreamReadU32(&s, &height)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  track->id = trackID;
  track->trackDuration = duration;
  // 16.16 fixed point; only whole pixels matter.
  track->width = width >> 16;
  // A coded height of 0x04380000 gives 1080. Anything below one whole pixel becomes 0, which
  // checkTrackSize refuses for a visual track.
  track->height = height >> 16;
  return OXEL_RESULT_OK;
}

oxelResult parseTrackReferenceBox(oxelTrack* track, uint64_t payloadOffset, const uint8_t* raw, size_t rawLen,
                                  oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[tref]");
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    Child child;
    if (!nextChild(&s, payloadOffset, &child)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    // The reference type selects the field that receives the track ID, so both types share the
    // read below. Other types give null and are skipped.
    uint32_t* target = isType(child, "prem")   ? &track->premultipliedBy
                       : isType(child, "auxl") ? &track->auxiliaryOf
                                               : nullptr;
    if (!target) continue;
    // Only the first referenced track counts; the child's own stream keeps a
    // short child from reading into its sibling.
    const oxelROData childSpan = {child.data, child.header.size};
    oxelROStream references;
    oxelROStreamStart(&references, &childSpan, diag, "Box[tref]");
    // A child with fewer than 4 bytes, an empty one included, fails the parse instead of leaving
    // the reference unset.
    if (!oxelROStreamReadU32(&references, target)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

// Bit 0 of the flags marks a repeating list. Without it the function returns before the version
// and the entries are looked at, so those matter only for repeating lists.
oxelResult parseEditListBox(oxelTrack* track, const uint8_t* raw, size_t rawLen, oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[elst]");
  uint8_t version;
  uint32_t flags;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, &flags)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  // Only a repeating edit list says anything this library uses.
  if ((flags & 1) == 0) {
    track->isRepeating = false;
    return OXEL_RESULT_OK;
  }
  uint32_t entryCount;
  if (!oxelROStreamReadU32(&s, &entryCount)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  // The repetition count is worked out from a single segment length, so a repeating list must have
  // exactly one entry.
  if (entryCount != 1) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[elst] contains an entry_count != 1 [%u]", entryCount);
  }
  uint64_t segmentDuration;
  // Only the first field of the entry is needed; what follows it in the box is left unread.
  if (version == 1) {
    if (!oxelROStreamReadU64(&s, &segmentDuration)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  } else if (version == 0) {
    uint32_t segmentDuration32;
    if (!oxelROStreamReadU32(&s, &segmentDuration32)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    segmentDuration = segmentDuration32;
  } else {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[elst] has an unsupported version [%u]",
                static_cast<unsigned>(version));
  }
  // The duration becomes the divisor in computeRepetitionCount, so 0 is refused here, before the
  // track is marked as repeating.
  if (segmentDuration == 0) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[elst] Invalid value for segment_duration (0).");
  }
  track->isRepeating = true;
  track->segmentDuration = segmentDuration;
  return OXEL_RESULT_OK;
}

oxelResult parseEditBox(oxelTrack* track, uint64_t payloadOffset, const uint8_t* raw, size_t rawLen,
                        oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[edts]");
  // Enforces exactly one 'elst': a second one fails inside the loop, and having none fails after
  // it.
  bool elstSeen = false;
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    Child child;
    if (!nextChild(&s, payloadOffset, &child)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    if (!isType(child, "elst")) continue;
    if (elstSeen) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "More than one [elst] Box was found.");
    }
    elstSeen = true;
    const oxelResult result = parseEditListBox(track, child.data, child.header.size, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (!elstSeen) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[edts] contains no [elst] Box.");
  }
  return OXEL_RESULT_OK;
}

// Needs the track duration from 'tkhd' and the segment duration from 'edts'. These boxes may come
// in either order, so it can run only when all children of the track are parsed.
oxelResult computeRepetitionCount(oxelTrack* track, bool edtsSeen, oxelDiagnostics* diag) {
  if (!edtsSeen) {
    // No edit box says nothing about repetition, which is kept apart from the 0 set below, where
    // an edit list is present and does not repeat.
    track->repetitionCount = OXEL_REPETITION_COUNT_UNKNOWN;
    return OXEL_RESULT_OK;
  }
  if (!track->isRepeating) {
    track->repetitionCount = 0;
    return OXEL_RESULT_OK;
  }
  // Must come before the division, which would treat the marker for an indefinite duration as an
  // ordinary length.
  if (track->trackDuration == UINT64_MAX) {
    track->repetitionCount = OXEL_REPETITION_COUNT_INFINITE;
    return OXEL_RESULT_OK;
  }
  // A duration of 0 would give 0 plays, and plays - 1 would then wrap around and come out as
  // infinite.
  if (track->trackDuration == 0) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Invalid track duration 0.");
  }
  // Only an edit list with a nonzero segment marks a track as repeating, so
  // no input gets here.
  if (track->segmentDuration == 0) {
    return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Track ID %u repeats without a segment duration", track->id);
  }
  // The track plays ceil(trackDuration / segmentDuration) segments; written
  // without adding, so no duration can overflow.
  const uint64_t plays = track->trackDuration / track->segmentDuration +
                         (track->trackDuration % track->segmentDuration != 0 ? 1 : 0);
  // The first play is not a repetition. A track of 250 with segments of 100 gives 2 + 1 = 3 plays
  // and so 2 repetitions; a track of 200 gives 2 plays and 1 repetition. The track duration is at
  // least 1 here, so plays is too.
  const uint64_t repetitions = plays - 1;
  // The count is stored as int32_t, so a larger one is reported as infinite instead of being cut
  // down by the cast.
  track->repetitionCount =
      repetitions > INT32_MAX ? OXEL_REPETITION_COUNT_INFINITE : static_cast<int32_t>(repetitions);
  return OXEL_RESULT_OK;
}

// The size rules hold for picture, video and auxiliary video handlers only. Other tracks, such as
// audio, have no picture and may carry a size of 0.
oxelResult checkTrackSize(const oxelTrack* track, uint32_t imageSizeLimit, uint32_t imageDimensionLimit,
                          oxelDiagnostics* diag) {
  const bool visual = oxelBoxTypeIs(track->handlerType, "pict") ||
                      oxelBoxTypeIs(track->handlerType, "vide") || oxelBoxTypeIs(track->handlerType, "auxv");
  if (!visual) return OXEL_RESULT_OK;
  if (track->width == 0 || track->height == 0) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Track ID [%u] has an invalid size [%ux%u]", track->id,
                track->width, track->height);
  }
  if (oxelDimensionsTooLarge(track->width, track->height, imageSizeLimit, imageDimensionLimit)) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Track ID [%u] dimensions are too large [%ux%u]", track->id,
                track->width, track->height);
  }
  return OXEL_RESULT_OK;
}

// Returns the first description with the format, or null when there is none or the track had no
// 'stbl' and so no table. The pointer leads into the array and must not be kept after the table is
// destroyed.
const oxelSampleDescription* findDescription(const oxelSampleTable* table, const char* format) {
  if (!table) return nullptr;
  for (uint32_t i = 0; i < table->sampleDescriptions.count; ++i) {
    const oxelSampleDescription* description =
        oxelArrayAt<oxelSampleDescription>(&table->sampleDescriptions, i);
    if (oxelBoxTypeIs(description->format, format)) return description;
  }
  return nullptr;
}

}  // namespace

// The track is pushed before it is parsed and filled in place. Apart from a failed meta
// allocation, an error leaves it in the list half filled, with whatever it owns still reachable
// for oxelTrackListDestroy. The new element has to start out zeroed, since parseSampleTableBox
// reads sampleTable before anything here has set it.
oxelResult oxelParseTrackBox(oxelArray* tracks, uint64_t payloadOffset, const uint8_t* raw, size_t rawLen,
                             uint32_t imageSizeLimit, uint32_t imageDimensionLimit, oxelDiagnostics* diag) {
  oxelTrack* track = static_cast<oxelTrack*>(oxelArrayPush(tracks));
  if (!track) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for track %u", tracks->count + 1);
  track->meta = oxelMetaCreate();
  if (!track->meta) {
    // Every track in the list owns a meta.
    oxelArrayPop(tracks);
    // The pop has already lowered the count, so count + 1 again gives the number of the track that
    // failed, counted from 1.
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the meta of track %u", tracks->count + 1);
  }
  // Nothing appends to tracks while this track is parsed, so track stays valid.

  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[trak]");
  bool tkhdSeen = false;
  // Does more than catch duplicates: computeRepetitionCount needs it to tell a missing edit box
  // from one that does not repeat.
  bool edtsSeen = false;
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    Child child;
    if (!nextChild(&s, payloadOffset, &child)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    const size_t size = child.header.size;
    oxelResult result = OXEL_RESULT_OK;
    if (isType(child, "tkhd")) {
      if (tkhdSeen) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[trak] contains a duplicate unique box of type 'tkhd'");
      }
      tkhdSeen = true;
      result = parseTrackHeaderBox(track, child.data, size, diag);
    } else if (isType(child, "mdia")) {
      result = parseMediaBox(track, child.fileOffset, child.data, size, diag);
    } else if (isType(child, "meta")) {
      result = oxelParseMetaBox(track->meta, child.fileOffset, child.data, size, diag);
    } else if (isType(child, "tref")) {
      result = parseTrackReferenceBox(track, child.fileOffset, child.data, size, diag);
    } else if (isType(child, "edts")) {
      if (edtsSeen) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[trak] contains a duplicate unique box of type 'edts'");
      }
      edtsSeen = true;
      result = parseEditBox(track, child.fileOffset, child.data, size, diag);
    }
    if (result != OXEL_RESULT_OK) return result;
  }

  // Without 'tkhd' the ID, duration and size used by the two steps below would never have been
  // set.
  if (!tkhdSeen) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[trak] does not contain a mandatory [tkhd] box");
  }
  const oxelResult result = computeRepetitionCount(track, edtsSeen, diag);
  if (result != OXEL_RESULT_OK) return result;
  return checkTrackSize(track, imageSizeLimit, imageDimensionLimit, diag);
}

oxelResult oxelParseMoovBox(oxelArray* tracks, uint64_t payloadOffset, const uint8_t* raw, size_t rawLen,
                            uint32_t imageSizeLimit, uint32_t imageDimensionLimit, oxelDiagnostics* diag) {
  // An element size of 0 marks a list that was not created yet, so the caller can pass a zeroed
  // array. A list that already holds tracks is kept, and new ones are appended to it.
  if (tracks->elementSize == 0) {
    if (!oxelArrayCreate(tracks, sizeof(oxelTrack), kTrackCapacity)) {
      return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the track list");
    }
  } else if (tracks->elementSize != sizeof(oxelTrack)) {
    // The caller's list, never the input, is wrong here.
    return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "The track list holds elements of %u bytes, not tracks",
                tracks->elementSize);
  }
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[moov]");
  bool trakSeen = false;
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    Child child;
    if (!nextChild(&s, payloadOffset, &child)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    if (!isType(child, "trak")) continue;
    trakSeen = true;
    // The first track that fails ends the walk. The tracks before it stay in the list, so the
    // caller has to destroy the list after a failure as well.
    const oxelResult result = oxelParseTrackBox(tracks, child.fileOffset, child.data, child.header.size,
                                                imageSizeLimit, imageDimensionLimit, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (!trakSeen) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "moov box does not contain any tracks");
  }
  return OXEL_RESULT_OK;
}

// Works on lists left by a failed parse too. A track without 'stbl' has a null sampleTable, which
// sampleTableDestroy accepts. What the tracks own has to go before the array, because the pointers
// to it are stored in the elements.
void oxelTrackListDestroy(oxelArray* tracks) {
  for (uint32_t i = 0; i < tracks->count; ++i) {
    oxelTrack* track = oxelArrayAt<oxelTrack>(tracks, i);
    sampleTableDestroy(track->sampleTable);
    if (track->meta) oxelMetaDestroy(track->meta);
  }
  oxelArrayDestroy(tracks);
}

// A null table has no formats and gives false, so callers need not check whether the track had a
// 'stbl'.
bool oxelSampleTableHasFormat(const oxelSampleTable* table, const char* format) {
  return findDescription(table, format) != nullptr;
}

// Null means that no description has the format. A description that has it but carries no
// properties gives an empty list instead, as do all formats other than 'av01', whose entries are
// not opened. The list still belongs to the table.
const oxelArray* oxelSampleTableGetProperties(const oxelSampleTable* table, const char* format) {
  const oxelSampleDescription* description = findDescription(table, format);
  return description ? &description->properties : nullptr;
}

}  // namespace oxel
