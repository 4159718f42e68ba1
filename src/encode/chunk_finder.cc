#include "encode/chunk_finder.h"

#include <string.h>

#include "oxel/oxel.h"
#include "stream/rw_stream.h"

namespace oxel {
namespace {

// Windows of 4 bytes are indexed at every 4th position of the media data;
// a payload's last kStride windows meet one of those positions wherever it
// lies, so it is looked up by those windows (its tails).
constexpr size_t kWindow = 4;
constexpr size_t kStride = 4;
constexpr size_t kMinSize = kWindow + kStride - 1;
constexpr size_t kNotSeen = SIZE_MAX;
constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;
// Filter bits per tail: few windows that match no tail get past it.
constexpr uint32_t kFilterBitsPerTail = 32;
constexpr uint32_t kMinFilterLog2 = 12;

uint32_t loadWindow(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

uint32_t ceilLog2(uint64_t n) {
  uint32_t log2 = 0;
  while ((uint64_t{1} << log2) < n) ++log2;
  return log2;
}

}  // namespace

size_t oxelScanForChunk(const oxelRWStream* s, size_t from, const uint8_t* bytes, size_t size) {
  const size_t end = oxelRWStreamOffset(s);
  if (size == 0 || from > end || end - from < size) return 0;
  const uint8_t* data = s->raw->data;
  for (size_t p = from; p <= end - size; ++p) {
    if (data[p] == bytes[0] && memcmp(data + p, bytes, size) == 0) return p;
  }
  return 0;
}

ChunkFinder::~ChunkFinder() {
  oxelFree(tails_);
  oxelFree(filter_);
}

oxelResult ChunkFinder::init(uint32_t payloadCount) {
  payloadCount_ = payloadCount;
  if (payloadCount == 0) return OXEL_RESULT_OK;
  // At most half full, so that a probe ends soon.
  const uint64_t tails = uint64_t{payloadCount} * kStride;
  const uint32_t tailLog2 = ceilLog2(tails * 2);
  uint32_t filterLog2 = ceilLog2(tails * kFilterBitsPerTail);
  if (filterLog2 < kMinFilterLog2) filterLog2 = kMinFilterLog2;
  tailCapacity_ = uint32_t{1} << tailLog2;
  tailShift_ = 64 - tailLog2;
  filterShift_ = 64 - filterLog2;
  const size_t filterBytes = (size_t{1} << filterLog2) / 8;
  tails_ = static_cast<Tail*>(oxelAlloc(sizeof(Tail) * tailCapacity_));
  filter_ = static_cast<uint64_t*>(oxelAlloc(filterBytes));
  if (!tails_ || !filter_) return OXEL_RESULT_OUT_OF_MEMORY;
  memset(tails_, 0, sizeof(Tail) * tailCapacity_);
  memset(filter_, 0, filterBytes);
  return OXEL_RESULT_OK;
}

ChunkFinder::Tail* ChunkFinder::slot(uint32_t bytes) const {
  const uint32_t mask = tailCapacity_ - 1;
  for (uint32_t i = static_cast<uint32_t>((bytes * kHashMultiplier) >> tailShift_);; i = (i + 1) & mask) {
    Tail* t = &tails_[i];
    if (!t->used || t->bytes == bytes) return t;
  }
}

void ChunkFinder::expect(const uint8_t* bytes, size_t size) {
  if (size < kMinSize || expected_ >= payloadCount_) return;
  ++expected_;
  for (size_t j = size - kMinSize; j <= size - kWindow; ++j) {
    const uint32_t tail = loadWindow(bytes + j);
    Tail* t = slot(tail);
    if (t->used) continue;
    t->used = true;
    t->bytes = tail;
    t->first = kNotSeen;
    const uint64_t bit = (tail * kHashMultiplier) >> filterShift_;
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

void ChunkFinder::start(const oxelRWStream* s) {
  mdatStart_ = oxelRWStreamOffset(s);
  next_ = mdatStart_;
}

void ChunkFinder::indexWritten(const oxelRWStream* s) {
  const size_t end = oxelRWStreamOffset(s);
  if (expected_ == 0 || end < kWindow || next_ > end - kWindow) return;
  // Every byte of the media data passes here: locals keep the loop in
  // registers.
  const uint8_t* data = s->raw->data;
  const uint64_t* filter = filter_;
  const uint32_t shift = filterShift_;
  const size_t last = end - kWindow;
  size_t at = next_;
  for (; at <= last; at += kStride) {
    const uint32_t window = loadWindow(data + at);
    const uint64_t bit = (window * kHashMultiplier) >> shift;
    if (!(filter[bit >> 6] & (uint64_t{1} << (bit & 63)))) continue;
    Tail* t = slot(window);
    if (t->used && t->first == kNotSeen) t->first = at;
  }
  next_ = at;
}

size_t ChunkFinder::find(const oxelRWStream* s, const uint8_t* bytes, size_t size) {
  if (size < kMinSize || expected_ == 0) return oxelScanForChunk(s, mdatStart_, bytes, size);
  indexWritten(s);
  const size_t end = oxelRWStreamOffset(s);
  // Each tail j sees the occurrences whose window j falls on an indexed
  // position: none before its first sighting minus j. The earliest such
  // bound over all tails is the answer when that candidate is checked,
  // else where the scan starts.
  size_t bound = kNotSeen;
  bool exact = false;
  for (size_t j = size - kMinSize; j <= size - kWindow; ++j) {
    const Tail* t = slot(loadWindow(bytes + j));
    if (!t->used) return oxelScanForChunk(s, mdatStart_, bytes, size);  // never announced
    if (t->first == kNotSeen) continue;
    size_t candidate = mdatStart_;
    bool checked = false;
    if (t->first - mdatStart_ >= j) {
      candidate = t->first - j;
      checked = end - candidate >= size && memcmp(s->raw->data + candidate, bytes, size) == 0;
      if (!checked) ++candidate;
    }
    if (candidate < bound || (candidate == bound && checked)) {
      bound = candidate;
      exact = checked;
    }
  }
  if (bound == kNotSeen) return 0;
  return exact ? bound : oxelScanForChunk(s, bound, bytes, size);
}

}  // namespace oxel
