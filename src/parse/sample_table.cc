#include <string.h>

#include "core/checked.h"
#include "core/diag.h"
#include "parse/track.h"

namespace oxel {
namespace {

// Finds, for chunk numbers visited in increasing order, the last 'stsc'
// entry (in table order) whose firstChunk is at most the chunk number.
//
// Only an entry whose firstChunk is below that of every later entry can be
// that answer; in table order these candidates have increasing firstChunks,
// so the answer for increasing chunk numbers only moves forward and a whole
// walk costs O(chunks + entries). A table from one 'stsc' box is already
// strictly increasing; only entries appended from several boxes need the
// candidate list.
class ChunkEntryCursor {
 public:
  explicit ChunkEntryCursor(const oxelArray* entries)
      : entries_(static_cast<const oxelSampleToChunk*>(entries->data)), entryCount_(entries->count) {}
  ~ChunkEntryCursor() { oxelFree(candidates_); }
  ChunkEntryCursor(const ChunkEntryCursor&) = delete;
  ChunkEntryCursor& operator=(const ChunkEntryCursor&) = delete;

  // False when memory runs out.
  bool init() {
    candidateCount_ = entryCount_;
    bool increasing = true;
    for (uint32_t i = 1; i < entryCount_ && increasing; ++i) {
      increasing = entries_[i - 1].firstChunk < entries_[i].firstChunk;
    }
    if (increasing) return true;
    candidates_ = static_cast<uint32_t*>(oxelAlloc(sizeof(uint32_t) * size_t{entryCount_}));
    if (!candidates_) return false;
    // Collected from the end, so they land in table order at the tail.
    uint32_t first = entryCount_;
    for (uint32_t i = entryCount_; i > 0; --i) {
      const uint32_t index = i - 1;
      if (first == entryCount_ || entries_[index].firstChunk < entries_[candidates_[first]].firstChunk) {
        candidates_[--first] = index;
      }
    }
    candidateCount_ = entryCount_ - first;
    memmove(candidates_, candidates_ + first, sizeof(uint32_t) * size_t{candidateCount_});
    return true;
  }

  // chunk is 1-based and must not decrease between calls. Null: no entry.
  const oxelSampleToChunk* entryFor(uint64_t chunk) {
    if (candidateCount_ == 0) return nullptr;
    while (position_ + 1 < candidateCount_ && entryAt(position_ + 1)->firstChunk <= chunk) ++position_;
    const oxelSampleToChunk* entry = entryAt(position_);
    return entry->firstChunk <= chunk ? entry : nullptr;
  }

 private:
  const oxelSampleToChunk* entryAt(uint32_t candidate) const {
    return &entries_[candidates_ ? candidates_[candidate] : candidate];
  }

  const oxelSampleToChunk* entries_;
  uint32_t entryCount_;
  uint32_t* candidates_ = nullptr;  // entry indices; null: every entry is a candidate
  uint32_t candidateCount_ = 0;
  uint32_t position_ = 0;
};

// The samples entry of a chunk, or the message of a chunk without samples.
bool samplesPerChunk(ChunkEntryCursor* cursor, uint64_t chunk, uint32_t* samples, oxelDiagnostics* diag) {
  const oxelSampleToChunk* entry = cursor->entryFor(chunk);
  if (!entry || entry->samplesPerChunk == 0) {
    oxelDiagnosticsPrintf(diag, "Sample table contains a chunk with 0 samples");
    return false;
  }
  *samples = entry->samplesPerChunk;
  return true;
}

// The failure of a cursor whose candidate list could not be allocated.
oxelResult outOfMemoryForCursor(const oxelSampleTable* table, oxelDiagnostics* diag) {
  return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the lookup of %u Box[stsc] entries",
              table->sampleToChunks.count);
}

// Takes back the samples appended by a call that fails.
class AppendedSamples {
 public:
  explicit AppendedSamples(oxelArray* samples) : samples_(samples), firstCount_(samples->count) {}
  ~AppendedSamples() {
    if (!committed_) {
      while (samples_->count > firstCount_) oxelArrayPop(samples_);
    }
  }
  uint32_t first() const { return firstCount_; }
  uint32_t count() const { return samples_->count - firstCount_; }
  void commit() { committed_ = true; }

 private:
  oxelArray* samples_;
  uint32_t firstCount_;
  bool committed_ = false;
};

}  // namespace

oxelResult oxelSampleTableCreateSamples(oxelArray* samples, const oxelSampleTable* table,
                                        uint32_t imageCountLimit, uint64_t sizeHint, oxelDiagnostics* diag) {
  const uint64_t* chunkOffsets = static_cast<const uint64_t*>(table->chunks.data);
  const uint32_t chunkCount = table->chunks.count;

  // The limit is checked on the declared counts, before any sample exists,
  // so a table declaring millions of samples costs neither time nor memory.
  if (imageCountLimit != 0) {
    ChunkEntryCursor cursor(&table->sampleToChunks);
    if (!cursor.init()) return outOfMemoryForCursor(table, diag);
    uint32_t remaining = imageCountLimit;
    for (uint32_t c = 0; c < chunkCount; ++c) {
      uint32_t chunkSamples;
      if (!samplesPerChunk(&cursor, uint64_t{c} + 1, &chunkSamples, diag))
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      if (remaining < chunkSamples) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Exceeded oxelDecoder's imageCountLimit");
      }
      remaining -= chunkSamples;
    }
  }

  ChunkEntryCursor cursor(&table->sampleToChunks);
  if (!cursor.init()) return outOfMemoryForCursor(table, diag);
  AppendedSamples appended(samples);
  const uint32_t* sampleSizes = static_cast<const uint32_t*>(table->sampleSizes.data);
  uint32_t nextSize = 0;
  for (uint32_t c = 0; c < chunkCount; ++c) {
    uint32_t chunkSamples;
    if (!samplesPerChunk(&cursor, uint64_t{c} + 1, &chunkSamples, diag)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    uint64_t offset = chunkOffsets[c];
    for (uint32_t i = 0; i < chunkSamples; ++i) {
      uint32_t size = table->allSamplesSize;
      if (size == 0) {
        if (nextSize >= table->sampleSizes.count) {
          return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Truncated sample table");
        }
        size = sampleSizes[nextSize++];
      }
      uint64_t end;
      if (!checkedAdd(offset, uint64_t{size}, &end)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Sample table contains an offset/size pair which overflows: [%llu / %u]",
                    static_cast<unsigned long long>(offset), size);
      }
      if (sizeHint != 0 && end > sizeHint) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Exceeded oxelIO's sizeHint, possibly truncated data");
      }
      oxelDecodeSample* sample = static_cast<oxelDecodeSample*>(oxelArrayPush(samples));
      if (!sample) {
        return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for sample %u of the sample table",
                    appended.count() + 1);
      }
      sample->itemID = 0;
      sample->offset = offset;
      sample->size = size;
      sample->spatialID = OXEL_SPATIAL_ID_UNSET;
      sample->sync = 0;
      offset = end;
    }
  }

  const uint32_t added = appended.count();
  const uint32_t* syncSamples = static_cast<const uint32_t*>(table->syncSamples.data);
  for (uint32_t i = 0; i < table->syncSamples.count; ++i) {
    const uint32_t sampleNumber = syncSamples[i];
    if (sampleNumber >= 1 && sampleNumber <= added) {
      oxelArrayAt<oxelDecodeSample>(samples, appended.first() + sampleNumber - 1)->sync = 1;
    }
  }
  // Decoding can always start at the first sample.
  if (added) oxelArrayAt<oxelDecodeSample>(samples, appended.first())->sync = 1;
  appended.commit();
  return OXEL_RESULT_OK;
}

}  // namespace oxel
