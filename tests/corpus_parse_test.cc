// Every sample file parses with the description it really has. The expected
// values were read off the files' own boxes ('ispe', 'av1C', 'colr', 'pasp',
// 'irot', 'imir', 'clap', 'tkhd', 'mdhd', 'elst'), not from this library.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/alloc_failure.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/readers.h"

namespace oxel {
namespace {

// One row of the table below: what a parse must report for one file, before any frame is decoded.
// The rows are brace-initialised by position, so a field added or moved here shifts the values of
// every row after it. The tests look rows up by file name, and expectDescription compares the
// other fields with the decoder and its image.
struct Expected {
  // The name is relative to the link-u/ folder of the corpus. Its ending matters too: ".avifs"
  // marks the files that must report an image sequence track.
  const char* file;
  // The size is the stored one, before any transform is applied. kimono.rotate90.avif stays
  // 1024x722 while the upright kimono.avif is 722x1024, and kimono.crop.avif keeps 722x1024
  // although its aperture is just 385 wide.
  uint32_t width, height, depth;
  oxelPixelFormat format;
  bool alpha;
  // Only the length of the colour profile is compared, not its bytes. It is 474 for the four
  // red-at-12-oclock files and 0 for the rest, where no profile may be reported.
  size_t iccSize;
  // The bit set is compared as a whole, so a transform that is reported without being in the file
  // fails just like a missing one. The still files all carry OXEL_TRANSFORM_PASP; the three star
  // files with alpha carry no transform at all.
  uint32_t transformFlags;
  // Both values are as stored, not degrees or words: the file named rotate270 has angle 1 and the
  // one named rotate90 has angle 3; mirror-horizontal has axis 1 and mirror-vertical axis 0. An
  // axis of 0 therefore does not mean that there is no mirror; only the OXEL_TRANSFORM_IMIR flag
  // tells the two apart.
  uint8_t irotAngle, imirAxis;
  // This is 1 for a still and 5 for each of the star sequences. Two tests below use the value 1 to
  // pick out the stills.
  int32_t imageCount;
  // The duration in seconds is the second value divided by the first, so a row may never have a
  // timescale of 0. Stills use 1 and 1, which gives one second; a star file with alpha has 5000 /
  // 25000 = 0.2 and one without has 5120 / 10240 = 0.5.
  uint64_t timescale, durationInTimescales;
  // The type is signed because the three star files with alpha expect -2. All other rows expect 0.
  int32_t repetitionCount;
};

// The 4:2:2 files of the set (all of profile 2 with "yuv422" in the name)
// declare 4:4:4 in their 'av1C' box, so that is what parsing reports; their
// coded frames are 4:2:2, which decoding then reports.
const Expected kCorpus[] = {
    {"fox.profile0.10bpc.yuv420.avif", 1204, 800, 10, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.10bpc.yuv420.monochrome.avif", 1204, 800, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.10bpc.yuv420.monochrome.odd-height.avif", 1204, 799, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.10bpc.yuv420.monochrome.odd-width.avif", 1203, 800, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.10bpc.yuv420.monochrome.odd-width.odd-height.avif", 1203, 799, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.10bpc.yuv420.odd-height.avif", 1204, 799, 10, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.10bpc.yuv420.odd-width.avif", 1203, 800, 10, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.10bpc.yuv420.odd-width.odd-height.avif", 1203, 799, 10, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.avif", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.monochrome.avif", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.monochrome.odd-height.avif", 1204, 799, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.monochrome.odd-width.avif", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.monochrome.odd-width.odd-height.avif", 1203, 799, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.odd-height.avif", 1204, 799, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.odd-width.avif", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile0.8bpc.yuv420.odd-width.odd-height.avif", 1203, 799, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.10bpc.yuv444.avif", 1204, 800, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.10bpc.yuv444.odd-height.avif", 1204, 799, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.10bpc.yuv444.odd-width.avif", 1203, 800, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.10bpc.yuv444.odd-width.odd-height.avif", 1203, 799, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.8bpc.yuv444.avif", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.8bpc.yuv444.odd-height.avif", 1204, 799, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.8bpc.yuv444.odd-width.avif", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile1.8bpc.yuv444.odd-width.odd-height.avif", 1203, 799, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.avif", 1204, 800, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.monochrome.avif", 1204, 800, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.monochrome.odd-height.avif", 1204, 799, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.monochrome.odd-width.avif", 1203, 800, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.monochrome.odd-width.odd-height.avif", 1203, 799, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.odd-height.avif", 1204, 799, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.odd-width.avif", 1203, 800, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.10bpc.yuv422.odd-width.odd-height.avif", 1203, 799, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.monochrome.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.monochrome.odd-height.avif", 1204, 799, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.monochrome.odd-width.avif", 1203, 800, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.monochrome.odd-width.odd-height.avif", 1203, 799, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.odd-height.avif", 1204, 799, 12, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.odd-width.avif", 1203, 800, 12, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv420.odd-width.odd-height.avif", 1203, 799, 12, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.monochrome.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.monochrome.odd-height.avif", 1204, 799, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.monochrome.odd-width.avif", 1203, 800, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.monochrome.odd-width.odd-height.avif", 1203, 799, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.odd-height.avif", 1204, 799, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.odd-width.avif", 1203, 800, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv422.odd-width.odd-height.avif", 1203, 799, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.monochrome.avif", 1204, 800, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.monochrome.odd-height.avif", 1204, 799, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.monochrome.odd-width.avif", 1203, 800, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.monochrome.odd-width.odd-height.avif", 1203, 799, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.odd-height.avif", 1204, 799, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.odd-width.avif", 1203, 800, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.12bpc.yuv444.odd-width.odd-height.avif", 1203, 799, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.avif", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.monochrome.avif", 1204, 800, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.monochrome.odd-height.avif", 1204, 799, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.monochrome.odd-width.avif", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.monochrome.odd-width.odd-height.avif", 1203, 799, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.odd-height.avif", 1204, 799, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.odd-width.avif", 1203, 800, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"fox.profile2.8bpc.yuv422.odd-width.odd-height.avif", 1203, 799, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile0.10bpc.yuv420.avif", 3078, 2048, 10, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile0.10bpc.yuv420.monochrome.avif", 3078, 2048, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile0.8bpc.yuv420.avif", 3082, 2048, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile0.8bpc.yuv420.monochrome.avif", 3082, 2048, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile2.10bpc.yuv422.avif", 3078, 2048, 10, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile2.10bpc.yuv422.monochrome.avif", 3078, 2048, 10, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile2.12bpc.yuv422.avif", 3078, 2048, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile2.12bpc.yuv422.monochrome.avif", 3078, 2048, 12, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile2.8bpc.yuv422.avif", 3082, 2048, 8, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"hato.profile2.8bpc.yuv422.monochrome.avif", 3082, 2048, 8, OXEL_PIXEL_FORMAT_YUV400, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"kimono.avif", 722, 1024, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"kimono.crop.avif", 722, 1024, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_CLAP, 0, 0, 1, 1, 1, 0},
    {"kimono.mirror-horizontal.avif", 722, 1024, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IMIR, 0, 1, 1, 1, 1, 0},
    {"kimono.mirror-vertical.avif", 722, 1024, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IMIR, 0, 0, 1, 1, 1, 0},
    {"kimono.mirror-vertical.rotate270.avif", 1024, 722, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR, 1, 0, 1, 1, 1, 0},
    {"kimono.mirror-vertical.rotate270.crop.avif", 1024, 722, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR | OXEL_TRANSFORM_CLAP, 1, 0, 1, 1, 1, 0},
    {"kimono.rotate270.avif", 1024, 722, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT, 1, 0, 1, 1, 1, 0},
    {"kimono.rotate90.avif", 1024, 722, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT, 3, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.10bpc.yuv420.alpha-full.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.10bpc.yuv420.alpha-full.monochrome.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.10bpc.yuv420.alpha-limited.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.10bpc.yuv420.alpha-limited.monochrome.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.8bpc.yuv420.alpha-full.monochrome.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.8bpc.yuv420.alpha-limited.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile0.8bpc.yuv420.alpha-limited.monochrome.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile1.10bpc.yuv444.alpha-full.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile1.10bpc.yuv444.alpha-limited.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile1.8bpc.yuv444.alpha-full.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile1.8bpc.yuv444.alpha-limited.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.10bpc.yuv422.alpha-full.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.10bpc.yuv422.alpha-full.monochrome.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.10bpc.yuv422.alpha-limited.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.10bpc.yuv422.alpha-limited.monochrome.avif", 2048, 2048, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv420.alpha-full.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv420.alpha-full.monochrome.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv420.alpha-limited.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv420.alpha-limited.monochrome.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv422.alpha-full.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv422.alpha-full.monochrome.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv422.alpha-limited.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv422.alpha-limited.monochrome.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv444.alpha-full.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv444.alpha-full.monochrome.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv444.alpha-limited.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.12bpc.yuv444.alpha-limited.monochrome.avif", 2048, 2048, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.8bpc.yuv422.alpha-full.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.8bpc.yuv422.alpha-full.monochrome.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.8bpc.yuv422.alpha-limited.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-large.profile2.8bpc.yuv422.alpha-limited.monochrome.avif", 2048, 2048, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.10bpc.yuv420.alpha-full.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.10bpc.yuv420.alpha-full.monochrome.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.10bpc.yuv420.alpha-limited.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.10bpc.yuv420.alpha-limited.monochrome.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.8bpc.yuv420.alpha-full.monochrome.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.monochrome.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile1.10bpc.yuv444.alpha-full.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile1.10bpc.yuv444.alpha-limited.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile1.8bpc.yuv444.alpha-full.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile1.8bpc.yuv444.alpha-limited.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.10bpc.yuv422.alpha-full.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.10bpc.yuv422.alpha-full.monochrome.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.10bpc.yuv422.alpha-limited.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.10bpc.yuv422.alpha-limited.monochrome.avif", 128, 128, 10, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv420.alpha-full.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv420.alpha-full.monochrome.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv420.alpha-limited.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV420, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv420.alpha-limited.monochrome.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv422.alpha-full.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv422.alpha-full.monochrome.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv422.alpha-limited.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv422.alpha-limited.monochrome.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv444.alpha-full.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv444.alpha-full.monochrome.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv444.alpha-limited.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.12bpc.yuv444.alpha-limited.monochrome.avif", 128, 128, 12, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.8bpc.yuv422.alpha-full.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.8bpc.yuv422.alpha-full.monochrome.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.8bpc.yuv422.alpha-limited.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV444, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"plum-blossom-small.profile2.8bpc.yuv422.alpha-limited.monochrome.avif", 128, 128, 8, OXEL_PIXEL_FORMAT_YUV400, true, 0, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"red-at-12-oclock-with-color-profile-10bpc.avif", 800, 800, 10, OXEL_PIXEL_FORMAT_YUV420, false, 474, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"red-at-12-oclock-with-color-profile-12bpc.avif", 800, 800, 12, OXEL_PIXEL_FORMAT_YUV420, false, 474, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"red-at-12-oclock-with-color-profile-8bpc.avif", 800, 800, 8, OXEL_PIXEL_FORMAT_YUV420, false, 474, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"red-at-12-oclock-with-color-profile-lossy.avif", 800, 800, 8, OXEL_PIXEL_FORMAT_YUV420, false, 474, OXEL_TRANSFORM_PASP, 0, 0, 1, 1, 1, 0},
    {"star-10bpc-with-alpha.avifs", 159, 159, 10, OXEL_PIXEL_FORMAT_YUV422, true, 0, 0, 0, 0, 5, 25000, 5000, -2},
    {"star-10bpc.avifs", 159, 159, 10, OXEL_PIXEL_FORMAT_YUV422, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 5, 10240, 5120, 0},
    {"star-12bpc-with-alpha.avifs", 159, 159, 12, OXEL_PIXEL_FORMAT_YUV444, true, 0, 0, 0, 0, 5, 25000, 5000, -2},
    {"star-12bpc.avifs", 159, 159, 12, OXEL_PIXEL_FORMAT_YUV444, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 5, 10240, 5120, 0},
    {"star-8bpc-with-alpha.avifs", 159, 159, 8, OXEL_PIXEL_FORMAT_YUV420, true, 0, 0, 0, 0, 5, 25000, 5000, -2},
    {"star-8bpc.avifs", 159, 159, 8, OXEL_PIXEL_FORMAT_YUV420, false, 0, OXEL_TRANSFORM_PASP, 0, 0, 5, 10240, 5120, 0},
};

// The two crop files carry a clean aperture that is not a whole-pixel crop
// (a 385-wide aperture centred on a whole pixel): a strict decoder refuses
// them, a lenient one reports the aperture as stored.
bool hasHalfPixelAperture(const Expected& e) { return (e.transformFlags & OXEL_TRANSFORM_CLAP) != 0; }

using test::DecoderOwner;

// Compares a decoder that has just parsed successfully with its table row. It must run before any
// frame is decoded, since it also demands that no frame has been selected and no pixels exist.
// Each way of feeding the bytes goes through this one check, which is what makes the readers
// comparable with each other.
void expectDescription(const oxelDecoder* decoder, const Expected& e) {
  const oxelImage* image = decoder->image;
  // The fatal check keeps the lines below from reading through a null image. It leaves only this
  // function, so the calling test records the failure and goes on, in the table tests with the
  // next file.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, e.width);
  EXPECT_EQ(image->height, e.height);
  EXPECT_EQ(image->depth, e.depth);
  EXPECT_EQ(image->yuvFormat, e.format);
  // The decoder's flag is compared as an integer, so it has to be exactly 1 or 0 and not just any
  // non-zero value.
  EXPECT_EQ(decoder->alphaPresent, e.alpha ? 1 : 0);
  EXPECT_EQ(image->icc.size, e.iccSize);
  EXPECT_EQ(image->transformFlags, e.transformFlags);
  // Angle and axis are compared even when the file has no such transform. They must then be 0, so
  // stale values from elsewhere would be noticed although the flags say to ignore them.
  EXPECT_EQ(image->irot.angle, e.irotAngle);
  EXPECT_EQ(image->imir.axis, e.imirAxis);
  EXPECT_EQ(decoder->imageCount, e.imageCount);
  EXPECT_EQ(decoder->timescale, e.timescale);
  EXPECT_EQ(decoder->durationInTimescales, e.durationInTimescales);
  // The duration in seconds must agree with the two integers it comes from. The cast makes this a
  // floating-point division; in integers 5000 / 25000 would be 0 instead of 0.2.
  EXPECT_DOUBLE_EQ(decoder->duration, static_cast<double>(e.durationInTimescales) / e.timescale);
  EXPECT_EQ(decoder->repetitionCount, e.repetitionCount);
  // Parsing alone must not step to the first image: the index is still -1, and the next check asks
  // for the matching absence of a pixel plane.
  EXPECT_EQ(decoder->imageIndex, -1);
  EXPECT_EQ(image->yuvPlanes[0], nullptr) << "parsing decodes no pixels";
}

// Runs the whole table from memory with the default strictness. Files with a clean aperture take a
// detour: the first parse must refuse them, then the same decoder is relaxed and parses again.
// This also shows that a decoder can be reused after a failed parse without setting its input
// again.
TEST(CorpusParse, EveryFileHasItsDescription) {
  const auto files = test::corpusFiles(".avif");
  const auto sequences = test::corpusFiles(".avifs");
  // Stills and sequences are looked up separately and added up, so the sum is right only if the
  // ".avif" search leaves the ".avifs" files out. Only the counts are compared: a new sample file
  // fails here until it gets a row, and a row that names a wrong file shows up in the loop
  // instead.
  ASSERT_EQ(files.size() + sequences.size(), std::size(kCorpus)) << "a corpus file without a table row";
  for (const Expected& e : kCorpus) {
    SCOPED_TRACE(e.file);
    // The buffer is declared before the decoder's owner, so it is destroyed after it. Keep this
    // order: the decoder must not be left with a view of memory that is already gone.
    const auto bytes = test::readFile(test::corpusPath(std::string("link-u/") + e.file));
    DecoderOwner owner;
    oxelDecoder* decoder = owner.decoder;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
    oxelResult result = oxelDecoderParse(decoder);
    // With the default flags the parse must fail for the two crop files, and for the stated
    // reason. Checking part of the message tells the half-pixel refusal from other parse failures,
    // which share the same result code.
    if (hasHalfPixelAperture(e)) {
      EXPECT_EQ(result, OXEL_RESULT_BMFF_PARSE_FAILED);
      EXPECT_NE(strstr(decoder->diag.error, "is not an integer"), nullptr) << decoder->diag.error;
      // Only the aperture check is switched off, so the other strict checks still apply to the
      // second parse. The flag has to be cleared before that parse, as this is where the aperture
      // is judged.
      decoder->strictFlags &= ~OXEL_STRICT_CLAP_VALID;
      result = oxelDecoderParse(decoder);
    }
    // For most files this is the result of the first parse, for the crop files that of the relaxed
    // second one. From here on both kinds are held to the same description.
    ASSERT_EQ(result, OXEL_RESULT_OK) << decoder->diag.error;
    expectDescription(decoder, e);
    // The expected value comes from the file's ending rather than from imageCount, so a still must
    // not report a sequence track even though it too has an image count.
    EXPECT_EQ(decoder->imageSequenceTrackPresent, strstr(e.file, ".avifs") ? 1 : 0);
  }
}

// Looks at the aperture fields themselves, which the table does not hold: a lenient decoder must
// pass them on unchanged, although they describe a crop that starts between two pixels. A second
// decoder, left at its default strictness, then has to refuse the same bytes with a message that
// can be worked out from these fields.
TEST(CorpusParse, CleanApertureAsStored) {
  const auto bytes = test::readFile(test::corpusPath("link-u/kimono.crop.avif"));
  DecoderOwner owner;
  // This turns off all strict checks, where the other tests clear the aperture bit alone. It is
  // set before the parse, which is when the checks run.
  owner.decoder->strictFlags = OXEL_STRICT_DISABLED;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  const oxelCleanApertureBox& clap = owner.decoder->image->clap;
  // Each value is a fraction, stored as numerator and denominator. An odd width of 385 reaches
  // 192.5 pixels to either side of its centre, which is where the half pixel comes from.
  EXPECT_EQ(clap.widthN, 385u);
  EXPECT_EQ(clap.widthD, 1u);
  EXPECT_EQ(clap.heightN, 330u);
  // The offset moves the centre of the aperture away from the centre of the picture: 722 / 2 + 103
  // = 464 is the horizontal centre of the crop, a whole pixel.
  EXPECT_EQ(clap.horizOffN, 103u);
  // The numerator is kept in an unsigned field but can be negative. The stored bits are
  // 4294966988, which is 2^32 - 308, and the cast turns them back into -308: the crop lies above
  // the middle of the picture.
  EXPECT_EQ(static_cast<int32_t>(clap.vertOffN), -308);
  EXPECT_EQ(clap.vertOffD, 1u);

  // A separate decoder with untouched flags shows that the aperture check is on by default.
  DecoderOwner strict;
  ASSERT_EQ(oxelDecoderSetIOMemory(strict.decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  EXPECT_EQ(oxelDecoderParse(strict.decoder), OXEL_RESULT_BMFF_PARSE_FAILED);
  // The left edge is the centre less half the width: 464 - 385 / 2 = 543 / 2, or 271.5. The exact
  // text is compared, so the message has to keep the unrounded fraction and the "[Strict]" mark,
  // which says that a lenient decoder would accept the file.
  EXPECT_STREQ(strict.decoder->diag.error, "[Strict] calculated crop X offset 543/2 is not an integer");
}

// A file reader, a non-persistent reader that hands out copies, and memory
// all give one description.
TEST(CorpusParse, ReadersAgree) {
  // The four files differ in what a parse has to collect: a plain still, a still with alpha, a
  // still with a colour profile and a sequence with alpha. All need a row in the table, since the
  // expected values come from there.
  for (const char* name : {"fox.profile0.8bpc.yuv420.avif", "plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif",
                           "red-at-12-oclock-with-color-profile-8bpc.avif", "star-8bpc-with-alpha.avifs"}) {
    SCOPED_TRACE(name);
    // The row is searched by exact name. A name that is in no row leaves the pointer null, and the
    // check after the loop stops the test before it is used.
    const Expected* e = nullptr;
    for (const Expected& row : kCorpus)
      if (strcmp(row.file, name) == 0) e = &row;
    ASSERT_NE(e, nullptr);
    const std::string path = test::corpusPath(std::string("link-u/") + name);
    const auto bytes = test::readFile(path);
    {
      // Each reader gets a decoder of its own, so nothing that an earlier parse found can make a
      // later one pass.
      DecoderOwner owner;
      ASSERT_EQ(oxelDecoderSetIOFile(owner.decoder, path.c_str()), OXEL_RESULT_OK);
      ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
      expectDescription(owner.decoder, *e);
    }
    // The memory reader is covered by the table test. Here the test's own reader is used in both
    // modes, so a decoder that keeps a pointer into a non-persistent reader's buffer for too long
    // would go wrong in the first round and not in the second.
    for (bool persistent : {false, true}) {
      DecoderOwner owner;
      // All bytes are available from the start, so the parse never has to wait, and the reader
      // does not tell its total size. The test keeps no pointer to the reader and frees nothing
      // itself once it is handed to the decoder.
      oxelDecoderSetIO(owner.decoder, &test::createDripReader(bytes, bytes.size(), persistent, false, nullptr)->io);
      ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
      expectDescription(owner.decoder, *e);
    }
  }
}

// Bytes arrive a few hundred at a time: the parse waits until it has what it
// needs, then gives the same description as from memory, without having read
// the coded data beyond the start of the first sample.
TEST(CorpusParse, IncrementalArrival) {
  // The names are chosen to vary: 4:4:4, a rotation, a colour profile, alpha and a sequence. The
  // sequence is left out of the check on how much had to arrive.
  for (const char* name : {"fox.profile1.10bpc.yuv444.avif", "kimono.rotate90.avif",
                           "red-at-12-oclock-with-color-profile-12bpc.avif",
                           "plum-blossom-large.profile0.8bpc.yuv420.alpha-limited.avif", "star-12bpc.avifs"}) {
    SCOPED_TRACE(name);
    const Expected* e = nullptr;
    for (const Expected& row : kCorpus)
      if (strcmp(row.file, name) == 0) e = &row;
    ASSERT_NE(e, nullptr);
    const auto bytes = test::readFile(test::corpusPath(std::string("link-u/") + name));
    // A decoder that knows the total size can tell data that is late from data that will never
    // come; one that does not must still ask for more and reach the same result.
    for (bool knowsSize : {false, true}) {
      SCOPED_TRACE(knowsSize ? "size known" : "size unknown");
      // The log is declared before the decoder's owner, so it outlives the decoder and the reader,
      // which was given its address.
      test::ReadLog log;
      // Nothing is available at first, so the first parse has to wait. The pointer is kept because
      // the loop raises the reader's available count while the decoder is using it.
      test::DripReader* reader = test::createDripReader(bytes, 0, false, knowsSize, &log);
      DecoderOwner owner;
      oxelDecoderSetIO(owner.decoder, &reader->io);
      oxelResult result;
      int waits = 0;
      // A wait is not a failure: the same call is made again on the same decoder once more bytes
      // are there. Any other result ends the loop and is judged after it.
      while ((result = oxelDecoderParse(owner.decoder)) == OXEL_RESULT_WAITING_ON_IO) {
        // This check also ends the loop. Once everything has arrived the count can't grow any
        // further, so a decoder that kept waiting would spin here for ever.
        ASSERT_LT(reader->available, bytes.size()) << "waiting although everything has arrived";
        // The last step is cut to the file's size: a file of 1000 bytes would go through 300, 600,
        // 900 and 1000. Small steps make the parse stop at many different places, also in the
        // middle of boxes.
        reader->available = std::min(bytes.size(), reader->available + 300);
        ++waits;
      }
      ASSERT_EQ(result, OXEL_RESULT_OK) << owner.decoder->diag.error;
      // Without a single wait the test would not have tried late data at all, for instance if the
      // reader ignored its available count.
      EXPECT_GT(waits, 0);
      expectDescription(owner.decoder, *e);
      // Still images need the boxes in front of the coded data and, at most,
      // the first 4 KiB of the first sample to find its sequence header.
      if (e->imageCount == 1) {
        // The count includes up to 299 bytes of overshoot, as bytes arrive in steps of 300, so the
        // bound is kept loose. A parse that pulled in the whole picture would go past it.
        EXPECT_LT(reader->available, bytes.size() / 2) << "parse needed most of the file";
      }
    }
  }
}

// Measures what a parse costs in reading, over all the stills of the table. The reader has
// everything available and logs what it hands out, so the parse runs in one go and the totals are
// those of a single parse.
TEST(CorpusParse, StillsReadNoMediaBeyondTheSequenceHeader) {
  for (const Expected& e : kCorpus) {
    // The six star sequences are skipped.
    if (e.imageCount != 1) continue;
    SCOPED_TRACE(e.file);
    const auto bytes = test::readFile(test::corpusPath(std::string("link-u/") + e.file));
    test::ReadLog log;
    DecoderOwner owner;
    // The flag is cleared up front, unlike in the table test: a refused first parse would add its
    // own reads to the log and spoil the totals.
    if (hasHalfPixelAperture(e)) owner.decoder->strictFlags &= ~OXEL_STRICT_CLAP_VALID;
    // Here the reader is persistent and knows its size, so the parse has no reason to wait or to
    // read again because an earlier buffer went away.
    oxelDecoderSetIO(owner.decoder, &test::createDripReader(bytes, bytes.size(), true, true, &log)->io);
    ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    // Box headers, 'ftyp', 'meta', and prefixes of the first sample (up to
    // 4 KiB) for its colour description: a few kilobytes at most, whatever
    // the size of the picture.
    EXPECT_LE(log.bytesDelivered, 16384u) << bytes.size() << "-byte file";
    // The number of reads is limited as well. Many tiny reads would pass the byte limit but be
    // slow on a reader with a high cost per call.
    EXPECT_LE(log.reads.size(), 80u);
  }
}

// Cuts one small file with alpha at many lengths and parses each piece as if it were a whole file.
// A piece may parse or fail, but only with an error that fits damaged or missing data.
TEST(CorpusParse, PrefixesFailCleanly) {
  const auto bytes = test::readFile(test::corpusPath("link-u/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
  // Every length below 1024 is tried, since a cut there is likely to fall inside a box; after that
  // the steps are 97 bytes, so 1024, 1121, 1218 and so on, to keep the run short. Length 0 is
  // included, and the full length is not, as the table test covers it.
  for (size_t n = 0; n < bytes.size(); n += (n < 1024 ? 1 : 97)) {
    // Each piece is copied into a vector of its own length instead of passing a shorter size for
    // the full buffer. A read past the end then leaves the vector's data, where a memory checker
    // can see it, rather than finding the real next bytes of the file.
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    DecoderOwner owner;
    // Setting the input must succeed for every length, even 0, where the vector's data pointer may
    // be null. Bad content is reported by the parse and not here.
    ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, prefix.data(), prefix.size()), OXEL_RESULT_OK);
    const oxelResult result = oxelDecoderParse(owner.decoder);
    // A cut that falls in the coded data can leave all the boxes intact, so success is allowed and
    // no length is fixed at which it has to begin.
    if (result == OXEL_RESULT_OK) continue;  // enough of the file to describe it
    // OXEL_RESULT_WAITING_ON_IO is deliberately not in this list: memory holds all there will ever
    // be, so a caller told to wait would wait for ever.
    EXPECT_TRUE(result == OXEL_RESULT_TRUNCATED_DATA || result == OXEL_RESULT_INVALID_FTYP ||
                result == OXEL_RESULT_BMFF_PARSE_FAILED)
        << n << " bytes: " << oxelResultToString(result) << " " << owner.decoder->diag.error;
  }
}

// Runs create, set input, parse and destroy for every corpus file under failing allocations. The
// files take different paths through the parser, so allocations made just for alpha, a colour
// profile or a sequence get their turn to fail as well.
TEST(CorpusParse, AllocationFailuresLeakNothing) {
  // Without injection no allocation would fail and the test would pass without having tried
  // anything, so it is reported as skipped.
  if (!testing::allocFailureInjectionAvailable()) GTEST_SKIP() << "built without allocation-failure injection";
  auto files = test::corpusFiles(".avif");
  const auto sequences = test::corpusFiles(".avifs");
  // Stills and sequences are joined into one list, as the loop needs just their paths and no table
  // row.
  files.insert(files.end(), sequences.begin(), sequences.end());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    // The file is read once outside the callback, which captures it by reference and can be run
    // again without touching the disk.
    const auto bytes = test::readFile(files[i]);
    // The callback begins with no decoder and ends with none, so that whatever is still allocated
    // afterwards was leaked by the library. It does not use DecoderOwner: it has to see a null
    // decoder itself and report it as an ordinary out-of-memory result.
    test::expectCleanAllocationFailures([&] {
      oxelDecoder* decoder = oxelDecoderCreate();
      if (!decoder) return OXEL_RESULT_OUT_OF_MEMORY;
      // Without this the two crop files would be refused for their aperture, and that error would
      // hide the out-of-memory result.
      decoder->strictFlags &= ~OXEL_STRICT_CLAP_VALID;
      oxelResult result = oxelDecoderSetIOMemory(decoder, bytes.data(), bytes.size());
      // The parse is skipped if setting the input failed, but the destroy below is reached either
      // way: a half-built or half-parsed decoder must release everything it got so far.
      if (result == OXEL_RESULT_OK) result = oxelDecoderParse(decoder);
      oxelDecoderDestroy(decoder);
      return result;
    });
    // One leak tends to show up in file after file, so the test stops at the first file with a
    // failure; the trace above names it.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace oxel
