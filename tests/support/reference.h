#ifndef OXEL_TESTS_SUPPORT_REFERENCE_H
#define OXEL_TESTS_SUPPORT_REFERENCE_H

// Pictures to compare our output with: PNG files, renderings by an
// independent decoder (heif-convert), and the geometric transforms a file's
// properties ask for.

#include <stdint.h>

#include <string>
#include <vector>

#include "oxel/oxel.h"

namespace oxel::test {

// An interleaved RGBA picture of 8- to 16-bit channels (kept as uint16_t
// either way). Sources without alpha get an opaque alpha channel.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 8;     // bits per channel
  bool hasAlpha = false;  // the source carried alpha
  std::vector<uint16_t> rgba;

  uint16_t at(uint32_t x, uint32_t y, int channel) const { return rgba[(size_t{y} * width + x) * 4 + channel]; }
  uint16_t& at(uint32_t x, uint32_t y, int channel) { return rgba[(size_t{y} * width + x) * 4 + channel]; }
};

// Channel selection for psnr(), a bit set.
enum : uint32_t { kChannelR = 1, kChannelG = 2, kChannelB = 4, kChannelA = 8, kChannelsRGB = 7 };

// Any PNG (gray, gray-alpha, RGB, RGBA, palette; 1 to 16 bits) as RGBA:
// 16-bit files stay 16-bit, everything else becomes 8-bit. False with a
// reason in *error when the file is missing or broken.
bool readPng(const std::string& path, Picture* picture, std::string* error);

// Copies an RGBA buffer of depth 8 to 16 (as oxelRGBImageSetDefaults
// describes it) into a picture; hasAlpha as given.
bool pictureFromRGBImage(const oxelRGBImage& rgb, bool hasAlpha, Picture* picture, std::string* error);

// Peak signal-to-noise ratio in dB over the selected channels; infinity for
// identical pictures, -1 when sizes or depths differ.
double psnr(const Picture& a, const Picture& b, uint32_t channels);

// The rectangle rect of picture, which must lie inside it.
Picture cropPicture(const Picture& picture, const oxelCropRect& rect);
// Rotated anticlockwise by angle × 90 degrees, as 'irot' says.
Picture rotatePicture(const Picture& picture, uint32_t angle);
// Mirrored as 'imir' says: axis 0 exchanges top and bottom, axis 1 left
// and right.
Picture mirrorPicture(const Picture& picture, uint32_t axis);

// How a crop edge that falls between two pixels is placed.
enum class HalfPixel { kUp, kDown };

// Crops, rotates and mirrors a decoded picture as the image's transformFlags,
// clap, irot and imir say, in that order. Crop edges that fall between
// pixels go to the nearest pixel, halves as rounding says; a clean aperture
// of fractional size or outside the picture fails with a reason.
bool applyTransforms(const Picture& decoded, const oxelImage& description, Picture* displayed, std::string* error,
                     HalfPixel rounding = HalfPixel::kUp);

// That crop as a rectangle of an imageWidth x imageHeight picture.
bool cleanApertureRect(const oxelCleanApertureBox& clap, uint32_t imageWidth, uint32_t imageHeight, HalfPixel rounding,
                       oxelCropRect* rect, std::string* error);

// Runs argv[0] (an absolute path) with the given arguments, no shell,
// stdin from /dev/null; stdout and stderr together into *output. False when
// it cannot start, is killed after timeoutSeconds, or exits non-zero
// (*exitCode tells which).
bool runProgram(const std::vector<std::string>& argv, std::string* output, int* exitCode, int timeoutSeconds = 120);

// The independent tools, found at configure time; empty paths when absent.
const char* heifConvertPath();
const char* heifInfoPath();
bool heifToolsAvailable();

// A scratch file name in the test's temporary directory, unique to this
// process and call; the file is removed when the holder goes.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// heif-convert's rendering of an AVIF file as a picture (through a
// temporary PNG).
bool heifConvert(const std::string& avifPath, Picture* picture, std::string* error);

// heif-info's report on a file; dumpBoxes adds its box dump (-d).
bool heifInfo(const std::string& path, bool dumpBoxes, std::string* report);

}  // namespace oxel::test

#endif
