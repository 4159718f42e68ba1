/*
 * Builds the moved file in memory up to the gap, then writes just two pieces to disk: that head at
 * offset 0 and the media block at mdatOffset. moveLocations parses the old 'iloc' through a
 * FieldReader and emits a wider one with put. writeWithMediaAfterHole splices it between the bytes
 * around it, patches the 'meta' size with putAt, and closes the head with a 'free' header. Layout
 * problems are found before the output file is created, and later failures remove it again.
 */
#include "support/sparse_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/encoding.h"

namespace oxel::test {
namespace {

// Reads big-endian fields of a box payload in order; ok turns false at the
// first field that does not fit.
struct FieldReader {
  const std::vector<uint8_t>& bytes;
  size_t at;
  size_t end;
  bool ok = true;
  uint64_t take(size_t n) {
    uint64_t v = 0;
    // Compares with what is left instead of computing at + n, which could wrap; this needs at <=
    // end. A failed read does not advance, and ok stays false even if a shorter read fits later,
    // so callers may check it once at the end.
    if (n > end - at) {
      ok = false;
      return 0;
    }
    for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes[at++];
    return v;
  }
};

void put(std::vector<uint8_t>* out, uint64_t v, size_t n) {
  // Big-endian, highest byte first: put(out, 5, 2) appends 0, 5. With n == 0 nothing is appended,
  // which suits 'iloc' fields of size zero.
  for (size_t i = n; i-- > 0;) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites four bytes in place, so at + 4 must not exceed the vector's size.
void putAt(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The 'iloc' box again with 8-byte base offsets and extent offsets, file
// offsets moved by shift; every file extent must lie in [dataBegin, dataEnd),
// the part of the file that moves.
bool moveLocations(const std::vector<uint8_t>& file, const BoxView& iloc, uint64_t shift, uint64_t dataBegin,
                   uint64_t dataEnd, std::vector<uint8_t>* out, std::string* why) {
  FieldReader r{file, iloc.payloadOffset, iloc.payloadOffset + iloc.payloadSize};
  const uint64_t version = r.take(1);
  const uint64_t flags = r.take(3);
  const uint64_t sizes = r.take(1);
  const uint64_t moreSizes = r.take(1);
  // Each size is a 4-bit half of a byte: sizes 0x44 means 4-byte offsets and 4-byte lengths.
  const size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseOffsetSize = moreSizes >> 4;
  const size_t indexSize = version == 0 ? 0 : (moreSizes & 15);
  const uint64_t itemCount = r.take(version < 2 ? 2 : 4);
  std::vector<uint8_t> payload;
  put(&payload, version, 1);
  put(&payload, flags, 3);
  // Only the offset widths change; lengths and indexes keep theirs. With lengthSize 4 this byte
  // becomes 0x84.
  put(&payload, (8 << 4) | lengthSize, 1);
  put(&payload, (8 << 4) | (moreSizes & 15), 1);
  put(&payload, itemCount, version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < itemCount && r.ok; ++i) {
    put(&payload, r.take(version < 2 ? 2 : 4), version < 2 ? 2 : 4);  // item_ID
    uint64_t method = 0;
    if (version != 0) {
      const uint64_t field = r.take(2);
      method = field & 15;
      put(&payload, field, 2);
    }
    put(&payload, r.take(2), 2);  // data_reference_index
    const uint64_t baseOffset = r.take(baseOffsetSize);
    put(&payload, baseOffset, 8);
    const uint64_t extentCount = r.take(2);
    put(&payload, extentCount, 2);
    for (uint64_t e = 0; e < extentCount && r.ok; ++e) {
      if (indexSize) put(&payload, r.take(indexSize), indexSize);
      uint64_t offset = r.take(offsetSize);
      const uint64_t length = r.take(lengthSize);
      // Only method 0 extents are file offsets; others are copied unmoved. The shift goes into the
      // extent offset alone, as base plus offset then moves by exactly shift.
      if (method == 0) {
        if (baseOffset + offset < dataBegin || baseOffset + offset + length > dataEnd) {
          *why = "an extent lies before the first 'mdat'";
          return false;
        }
        offset += shift;
      }
      put(&payload, offset, 8);
      put(&payload, length, lengthSize);
    }
  }
  if (!r.ok || (offsetSize != 4 && offsetSize != 8 && offsetSize != 0)) {
    *why = "unreadable 'iloc'";
    return false;
  }
  out->clear();
  put(out, 8 + payload.size(), 4);
  out->insert(out->end(), {'i', 'l', 'o', 'c'});
  out->insert(out->end(), payload.begin(), payload.end());
  return true;
}

}  // namespace

HoleFile writeWithMediaAfterHole(const std::vector<uint8_t>& avif, uint64_t mdatOffset, const std::string& path,
                                 std::string* why) {
  const auto top = childBoxes(avif, BoxView(), false);
  if (top.size() < 3 || top[0].first != "ftyp" || top[1].first != "meta" || top[2].first != "mdat") {
    *why = "not a file of 'ftyp', 'meta', then 'mdat'";
    return HoleFile::kOtherLayout;
  }
  const BoxView& meta = top[1].second;
  // The first 'mdat' and every box after it move as one block.
  const BoxView& mdat = top[2].second;
  const BoxView iloc = findBox(avif, "meta/iloc");
  if (!iloc.found) {
    *why = "no 'iloc'";
    return HoleFile::kOtherLayout;
  }
  std::vector<uint8_t> newIloc;
  // The shift is the distance between old and new 'mdat' positions, so the growth of 'meta' does
  // not enter it: with 'mdat' at 300 moved to 5000, an extent at 320 becomes 5020.
  if (!moveLocations(avif, iloc, mdatOffset - mdat.offset, mdat.offset, avif.size(), &newIloc, why)) {
    return HoleFile::kOtherLayout;
  }
  // ftyp, then meta with its new 'iloc' and size, then the 'free' header.
  std::vector<uint8_t> head(avif.begin(), avif.begin() + static_cast<std::ptrdiff_t>(iloc.offset));
  head.insert(head.end(), newIloc.begin(), newIloc.end());
  head.insert(head.end(), avif.begin() + static_cast<std::ptrdiff_t>(iloc.payloadOffset + iloc.payloadSize),
              avif.begin() + static_cast<std::ptrdiff_t>(mdat.offset));
  // Swaps the old 'iloc' box size for the new one: a payload of 200 holding a 30-byte 'iloc' that
  // grows to 42 gives 200 + 8 + 42 - 30 = 220.
  const size_t newMetaSize = meta.payloadSize + 8 + newIloc.size() - (iloc.payloadSize + 8);
  putAt(&head, meta.offset, static_cast<uint32_t>(newMetaSize));
  // The 'free' header alone takes 16 bytes: 4 of size, 4 of type and 8 of 64-bit size.
  if (mdatOffset < head.size() + 16) {
    *why = "no room for the 'free' box";
    return HoleFile::kOtherLayout;
  }
  const uint64_t freeOffset = head.size();
  put(&head, 1, 4);  // the 64-bit size follows the type
  head.insert(head.end(), {'f', 'r', 'e', 'e'});
  // The box size counts its own header, so the box ends exactly at mdatOffset.
  put(&head, mdatOffset - freeOffset, 8);

  // The message is built before remove, which may change errno.
  const auto fail = [&](const char* what) {
    *why = std::string(what) + " " + path + ": " + strerror(errno);
    remove(path.c_str());
    return HoleFile::kNoRoom;
  };
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return fail("cannot create");
  const uint64_t total = mdatOffset + (avif.size() - mdat.offset);
  // Setting the length first costs nothing where holes are supported and
  // fails at once where a file cannot be that large.
  const bool written = ftruncate(fileno(f), static_cast<off_t>(total)) == 0 &&
                       fwrite(head.data(), 1, head.size(), f) == head.size() &&
                       fseeko(f, static_cast<off_t>(mdatOffset), SEEK_SET) == 0 &&
                       fwrite(avif.data() + mdat.offset, 1, avif.size() - mdat.offset, f) == avif.size() - mdat.offset;
  // fclose runs first so that the stream is closed even after a failed write, and because buffered
  // bytes may fail only there.
  if (fclose(f) != 0 || !written) return fail("cannot write");
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return fail("cannot stat");
  // st_blocks counts units of 512 bytes, so the limit is 64 MiB of disk actually used, whatever
  // the file's length.
  if (static_cast<uint64_t>(status.st_blocks) * 512 > (uint64_t{64} << 20)) {
    errno = 0;
    remove(path.c_str());
    *why = "the directory does not keep holes: " + path + " took " + std::to_string(status.st_blocks * 512) +
           " bytes of disk";
    return HoleFile::kNoRoom;
  }
  return HoleFile::kWritten;
}

}  // namespace oxel::test
