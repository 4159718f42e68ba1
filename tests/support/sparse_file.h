#ifndef OXEL_TESTS_SUPPORT_SPARSE_FILE_H
#define OXEL_TESTS_SUPPORT_SPARSE_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace oxel::test {

enum class HoleFile {
  kWritten,
  kOtherLayout,  // not 'ftyp', 'meta', then 'mdat' boxes, or an 'iloc' it cannot move
  kNoRoom,       // the directory cannot hold a sparse file that large
};

// Writes an AVIF file of 'ftyp', 'meta', then one or more 'mdat' boxes to
// path with the first 'mdat' (and all after it) moved to mdatOffset: a
// 'free' box with a 64-bit size fills the gap, and 'iloc' is written again
// with 8-byte offsets that point at the moved data. The gap is a hole, so
// the file costs no more disk than the original. Unless written, *why says
// why and nothing is left at path.
HoleFile writeWithMediaAfterHole(const std::vector<uint8_t>& avif, uint64_t mdatOffset, const std::string& path,
                                 std::string* why);

}  // namespace oxel::test

#endif
