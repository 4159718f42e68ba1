#ifndef OXEL_TESTS_SUPPORT_ENCODING_H
#define OXEL_TESTS_SUPPORT_ENCODING_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/images.h"

namespace oxel::test {

// An encoder that a failed assertion cannot leak.
struct EncoderOwner {
  oxelEncoder* encoder = oxelEncoderCreate();
  EncoderOwner() = default;
  EncoderOwner(const EncoderOwner&) = delete;
  EncoderOwner& operator=(const EncoderOwner&) = delete;
  ~EncoderOwner() {
    if (encoder) oxelEncoderDestroy(encoder);
  }
  oxelEncoder* operator->() const { return encoder; }
};

// Owned output bytes of an encoder.
struct OutputOwner {
  oxelRWData data = {nullptr, 0};
  OutputOwner() = default;
  OutputOwner(const OutputOwner&) = delete;
  OutputOwner& operator=(const OutputOwner&) = delete;
  ~OutputOwner() { oxelRWDataFree(&data); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data.data, data.data + data.size); }
};

// A synthetic picture with smooth gradients, edges and some noise (so that
// lossy coding has real work), full range BT.601, all planes allocated.
// seed varies the content.
oxelImage* makeTestImage(uint32_t width, uint32_t height, uint32_t depth, oxelPixelFormat format,
                         bool withAlpha, uint32_t seed = 1);

// An 8-bit 4:2:0 test image with a 4:0:0 gain map of half its size and
// valid tone-mapping metadata (HDR alternate: BT.2100 PQ, 10 bits, 3 planes).
oxelImage* makeTestImageWithGainMap(uint32_t width, uint32_t height);

// The cells of a grid cut from one picture, as an application tiles it:
// columns x rows views of cellWidth x cellHeight, the last column and row
// lastWidth wide and lastHeight tall. Views, valid while the picture lives;
// pointers is what oxelEncoderAddImageGrid takes.
struct GridCells {
  std::vector<std::unique_ptr<ImagePtr>> cells;
  std::vector<const oxelImage*> pointers;
};
GridCells cutGridCells(const oxelImage* picture, uint32_t columns, uint32_t rows, uint32_t cellWidth,
                       uint32_t cellHeight, uint32_t lastWidth, uint32_t lastHeight);

// Decodes the primary image of a file (a deep copy) or returns null with a
// failure recorded.
oxelImage* decodeFile(const std::vector<uint8_t>& file, uint32_t strictFlags = 0xFFFFFFFFu);

// PSNR in dB of one plane (channel) of two images of the same size and
// depth; infinity when identical.
double planePsnr(const oxelImage* a, const oxelImage* b, int channel);

// True when both images have identical samples in every plane they have.
bool samePlanes(const oxelImage* a, const oxelImage* b);

// What the independent reader must see in a file we wrote.
struct HeifExpectation {
  uint32_t width = 0;
  uint32_t height = 0;
  bool alpha = false;
  bool deep = false;          // more than 8 bits per sample
  double minRgbPsnr = 50.0;   // heif-convert's rendering against ours
  bool pixels = true;         // compare heif-convert's rendering
  bool profile = false;       // an ICC profile is reported
};

// Writes the file to a scratch path and checks it with heif-info (size,
// alpha) and heif-convert (depth of the PNG, and its pixels against our own
// decode converted to RGBA with default settings). Records failures; skips
// nothing: the test command installs the tools.
void expectHeifAgrees(const std::vector<uint8_t>& file, const HeifExpectation& expected);

// A top-level or nested box found by a path such as "meta/iprp/ipco":
// payload after the header (after version and flags for full boxes the
// caller skips those itself).
struct BoxView {
  bool found = false;
  size_t offset = 0;      // of the header in the file
  size_t payloadOffset = 0;
  size_t payloadSize = 0;
};
// Children of a box's payload (or of the file with parent.found false),
// in order; fullBoxHeader skips 4 bytes of version and flags first.
std::vector<std::pair<std::string, BoxView>> childBoxes(const std::vector<uint8_t>& file,
                                                        const BoxView& parent, bool fullBoxHeader);
BoxView findBox(const std::vector<uint8_t>& file, const std::string& path);
// The same below a box already found (of type startType).
BoxView findBoxIn(const std::vector<uint8_t>& file, const BoxView& start, const std::string& startType,
                  const std::string& path);

// Big-endian fields of a file.
inline uint32_t fileU32(const std::vector<uint8_t>& f, size_t o) {
  return (uint32_t{f[o]} << 24) | (uint32_t{f[o + 1]} << 16) | (uint32_t{f[o + 2]} << 8) | f[o + 3];
}
inline uint64_t fileU64(const std::vector<uint8_t>& f, size_t o) {
  return (uint64_t{fileU32(f, o)} << 32) | fileU32(f, o + 4);
}

}  // namespace oxel::test

#endif
