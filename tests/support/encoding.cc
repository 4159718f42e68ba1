/*
 * Supplies encoder tests with synthetic input and with several ways to check the files that come
 * out. makeTestImage fills planes from formulas and seeded noise, so equal arguments give equal
 * pictures; the gain map and grid helpers build on such images. Output can be decoded again and
 * compared plane by plane with planePsnr and samePlanes, or handed to the libheif tools by
 * expectHeifAgrees, which compares their rendering with our own. For checks of the structure,
 * findBox follows a path of box types through the bytes, using childBoxes at each level.
 */
#include "support/encoding.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/reference.h"

namespace oxel::test {
namespace {

uint32_t readU32(const std::vector<uint8_t>& f, size_t o) {
  return (uint32_t{f[o]} << 24) | (uint32_t{f[o + 1]} << 16) | (uint32_t{f[o + 2]} << 8) | f[o + 3];
}

// Bytes between a container box's header and its first child.
size_t childrenSkip(const std::string& type) {
  // These counts include the 4 bytes of version and flags, since a BoxView payload starts right
  // after the 8-byte header.
  if (type == "meta" || type == "iref") return 4;
  if (type == "iinf") return 6;  // version, flags, 16-bit entry count
  if (type == "stsd" || type == "dref") return 8;  // version, flags, 32-bit entry count
  if (type == "av01") return 78;  // the visual sample entry's fields
  return 0;
}

// A deterministic pseudo-random sequence for the noise.
uint32_t nextRandom(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

}  // namespace

oxelImage* makeTestImage(uint32_t width, uint32_t height, uint32_t depth, oxelPixelFormat format,
                         bool withAlpha, uint32_t seed) {
  oxelImage* image = oxelImageCreate(width, height, depth, format);
  if (!image) return nullptr;
  image->yuvRange = OXEL_RANGE_FULL;
  image->colorPrimaries = 1;
  image->transferCharacteristics = 13;
  image->matrixCoefficients = 6;
  if (oxelImageAllocatePlanes(image, withAlpha ? OXEL_PLANES_ALL : OXEL_PLANES_YUV) != OXEL_RESULT_OK) {
    oxelImageDestroy(image);
    return nullptr;
  }
  const uint32_t maxValue = (1u << depth) - 1;
  // One random state runs through all planes in turn, so the noise in a plane also depends on the
  // sizes of the planes before it.
  uint32_t random = seed * 2654435761u + 1;
  for (int c = 0; c < 4; ++c) {
    // Planes the image lacks, such as chroma in 4:0:0 or an alpha plane not asked for, are passed
    // over.
    if (!oxelImagePlane(image, c)) continue;
    const uint32_t w = oxelImagePlaneWidth(image, c);
    const uint32_t h = oxelImagePlaneHeight(image, c);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        double v;
        if (c == OXEL_CHANNEL_A) {
          // Opaque on the left, a ramp to transparent on the right.
          v = x < w / 2 ? 1.0 : 1.0 - double(x - w / 2) / (w - w / 2);
        } else if (c == OXEL_CHANNEL_Y) {
          // Waves plus a checkerboard of 16-sample squares, 0.1 up or down, which gives hard
          // edges. Each step of seed shifts the horizontal wave by 7 samples.
          v = 0.5 + 0.35 * sin((x + seed * 7) * 0.07) * cos(y * 0.05) + ((x / 16 + y / 16) % 2 ? 0.1 : -0.1);
        } else {
          v = 0.5 + 0.2 * sin((c * 31 + x + y + seed) * 0.04);
        }
        // The noise stays within about 0.015 either way, which is under 4 codes at 8 bits.
        v += (double(nextRandom(&random) % 1000) / 1000.0 - 0.5) * 0.03;
        v = v < 0 ? 0 : (v > 1 ? 1 : v);
        // Adding 0.5 rounds to the nearest code: 0.5 at 8 bits becomes 127.5 + 0.5, so 128. The
        // clamp before it keeps the result within 0 to maxValue.
        setSample(image, c, x, y, static_cast<uint32_t>(v * maxValue + 0.5));
      }
    }
  }
  return image;
}

GridCells cutGridCells(const oxelImage* picture, uint32_t columns, uint32_t rows, uint32_t cellWidth,
                       uint32_t cellHeight, uint32_t lastWidth, uint32_t lastHeight) {
  GridCells grid;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      // Offsets always use the regular cell size, and only the extent changes at the edges: with 2
      // columns of width 64 and lastWidth 40, the second cell covers x 64 to 103.
      const oxelCropRect rect = {c * cellWidth, r * cellHeight, c + 1 == columns ? lastWidth : cellWidth,
                                 r + 1 == rows ? lastHeight : cellHeight};
      grid.cells.push_back(std::make_unique<ImagePtr>(oxelImageCreateEmpty()));
      EXPECT_EQ(oxelImageSetViewRect(grid.cells.back()->get(), picture, &rect), OXEL_RESULT_OK);
      grid.pointers.push_back(grid.cells.back()->get());
    }
  }
  return grid;
}

oxelImage* decodeFile(const std::vector<uint8_t>& file, uint32_t strictFlags) {
  DecoderOwner owner;
  // The default argument, all bits set, leaves the decoder's own strictFlags in place.
  if (strictFlags != 0xFFFFFFFFu) owner.decoder->strictFlags = strictFlags;
  oxelImage* image = oxelImageCreateEmpty();
  const oxelResult result = oxelDecoderReadMemory(owner.decoder, image, file.data(), file.size());
  if (result != OXEL_RESULT_OK) {
    ADD_FAILURE() << "decoding our own file failed: " << oxelResultToString(result) << " "
                  << owner.decoder->diag.error;
    // The diagnostic text belongs to the decoder, which lives until the function returns; the
    // image has no owner yet and must be destroyed by hand.
    oxelImageDestroy(image);
    return nullptr;
  }
  return image;
}

double planePsnr(const oxelImage* a, const oxelImage* b, int channel) {
  const uint32_t w = oxelImagePlaneWidth(a, channel);
  const uint32_t h = oxelImagePlaneHeight(a, channel);
  // Samples within the depth's range cannot give a PSNR below 0, so -1 marks a mismatch, fails any
  // positive threshold and makes samePlanes return false.
  if (w != oxelImagePlaneWidth(b, channel) || h != oxelImagePlaneHeight(b, channel) || a->depth != b->depth)
    return -1;
  double sum = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double d = double(sampleAt(a, channel, x, y)) - double(sampleAt(b, channel, x, y));
      sum += d * d;
    }
  }
  // Identical planes would divide by zero below; samePlanes relies on this exact value.
  if (sum == 0) return INFINITY;
  const double maxValue = double((1u << a->depth) - 1);
  // The mean squared error is sum / (w * h). If every 8-bit sample is off by 1, the result is 10 *
  // log10(255 * 255), about 48.1 dB.
  return 10.0 * log10(maxValue * maxValue * w * h / sum);
}

bool samePlanes(const oxelImage* a, const oxelImage* b) {
  if (a->width != b->width || a->height != b->height || a->depth != b->depth || a->yuvFormat != b->yuvFormat ||
      (a->alphaPlane == nullptr) != (b->alphaPlane == nullptr))
    return false;
  for (int c = 0; c < 4; ++c) {
    if (!oxelImagePlane(a, c)) continue;
    if (planePsnr(a, b, c) != INFINITY) return false;
  }
  return true;
}

void expectHeifAgrees(const std::vector<uint8_t>& file, const HeifExpectation& expected) {
  // A failed ASSERT only returns from this function, so the calling test goes on unless it checks
  // for fatal failures.
  ASSERT_TRUE(heifToolsAvailable()) << "heif-info and heif-convert are needed (libheif-examples)";
  TempFile avif(".avif");
  ASSERT_TRUE(writeFile(avif.path(), file));
  std::string report;
  ASSERT_TRUE(heifInfo(avif.path(), false, &report)) << report;
  const std::string size = "image: " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
  EXPECT_NE(report.find(size), std::string::npos) << report;
  EXPECT_NE(report.find(expected.alpha ? "alpha channel: yes" : "alpha channel: no"), std::string::npos)
      << report;
  EXPECT_NE(report.find(expected.profile ? "color profile: prof" : "color profile: nclx"), std::string::npos)
      << report;
  if (!expected.pixels) return;

  Picture theirs;
  std::string error;
  ASSERT_TRUE(heifConvert(avif.path(), &theirs, &error)) << error;
  EXPECT_EQ(theirs.depth, expected.deep ? 16u : 8u);
  EXPECT_EQ(theirs.hasAlpha, expected.alpha);

  oxelImage* ours = decodeFile(file);
  ASSERT_NE(ours, nullptr);
  // From here the image is owned, so the assertions below can return early without leaking it.
  ImagePtr owner(ours);
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, ours);
  // Converting at the depth of their PNG lets both pictures be compared on the same scale.
  rgb.depth = theirs.depth;
  ASSERT_EQ(oxelRGBImageAllocatePixels(&rgb), OXEL_RESULT_OK);
  ASSERT_EQ(oxelImageYUVToRGB(ours, &rgb), OXEL_RESULT_OK);
  Picture mine;
  const bool converted = pictureFromRGBImage(rgb, ours->alphaPlane != nullptr, &mine, &error);
  // The pixels are freed before the result is asserted, so a failed conversion does not leave them
  // behind.
  oxelRGBImageFreePixels(&rgb);
  ASSERT_TRUE(converted) << error;
  Picture displayed;
  // The comparison is between pictures as displayed, so the transforms recorded in our image are
  // applied to its pixels first.
  ASSERT_TRUE(applyTransforms(mine, *ours, &displayed, &error)) << error;
  const double rgbPsnr = psnr(displayed, theirs, kChannelsRGB);
  // The counter gives each call its own property key, heifRgbPsnr1, heifRgbPsnr2 and so on; a
  // repeated key would overwrite the earlier value.
  static int checks = 0;
  ::testing::Test::RecordProperty("heifRgbPsnr" + std::to_string(++checks), std::to_string(rgbPsnr));

  EXPECT_GE(rgbPsnr, expected.minRgbPsnr) << "heif-convert renders the file differently";
  if (expected.alpha) {
    EXPECT_GE(psnr(displayed, theirs, kChannelA), 50.0);
  }
}

oxelImage* makeTestImageWithGainMap(uint32_t width, uint32_t height) {
  oxelImage* image = makeTestImage(width, height, 8, OXEL_PIXEL_FORMAT_YUV420, false);
  image->gainMap = oxelGainMapCreate();
  oxelGainMap* gainMap = image->gainMap;
  gainMap->image = makeTestImage(width / 2, height / 2, 8, OXEL_PIXEL_FORMAT_YUV400, false, 5);
  gainMap->image->colorPrimaries = 2;
  gainMap->image->transferCharacteristics = 2;
  gainMap->image->matrixCoefficients = 2;
  for (int c = 0; c < 3; ++c) {
    // Minimum and maximum differ per channel, {0, 4}, {-1, 4}, {-2, 4} and {3, 2}, {4, 2}, {5, 2},
    // so channels that get swapped or merged show up in a comparison.
    gainMap->gainMapMin[c] = {-c, 4};
    gainMap->gainMapMax[c] = {3 + c, 2};
    gainMap->gainMapGamma[c] = {1, 1};
    gainMap->baseOffset[c] = {1, 64};
    gainMap->alternateOffset[c] = {1, 64};
  }
  gainMap->baseHdrHeadroom = {0, 1};
  gainMap->alternateHdrHeadroom = {6, 2};
  gainMap->altColorPrimaries = 9;
  gainMap->altTransferCharacteristics = 16;
  gainMap->altMatrixCoefficients = 9;
  gainMap->altYUVRange = OXEL_RANGE_FULL;
  gainMap->altDepth = 10;
  gainMap->altPlaneCount = 3;
  gainMap->altCLLI = {800, 200};
  return image;
}

std::vector<std::pair<std::string, BoxView>> childBoxes(const std::vector<uint8_t>& file,
                                                        const BoxView& parent, bool fullBoxHeader) {
  std::vector<std::pair<std::string, BoxView>> children;
  size_t offset = parent.found ? parent.payloadOffset : 0;
  const size_t end = parent.found ? parent.payloadOffset + parent.payloadSize : file.size();
  if (fullBoxHeader) offset += 4;
  while (offset + 8 <= end) {
    const uint32_t size = readU32(file, offset);
    // A box that overruns its parent ends the list without an error, and the children before it
    // are still returned. Sizes 0 and 1, the open-ended and 64-bit forms, end it as well, and the
    // loop always moves on by at least 8 bytes.
    if (size < 8 || offset + size > end) break;
    BoxView box;
    box.found = true;
    box.offset = offset;
    box.payloadOffset = offset + 8;
    box.payloadSize = size - 8;
    children.emplace_back(std::string(reinterpret_cast<const char*>(&file[offset + 4]), 4), box);
    offset += size;
  }
  return children;
}

BoxView findBox(const std::vector<uint8_t>& file, const std::string& path) {
  // A BoxView that is not found stands for the whole file, so the search starts at the top level
  // and the start type plays no part.
  return findBoxIn(file, BoxView(), "", path);
}

BoxView findBoxIn(const std::vector<uint8_t>& file, const BoxView& start, const std::string& startType,
                  const std::string& path) {
  BoxView current = start;
  std::string parentType = startType;
  size_t begin = 0;
  // For "meta/iprp" the first turn finds 'meta' in the file and the second finds 'iprp' inside it.
  // An empty name, from an empty path or a trailing slash, matches no box, as types have 4
  // characters.
  while (begin <= path.size()) {
    const size_t slash = path.find('/', begin);
    const std::string name = path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    // The skip is applied to a copy, so the box finally returned keeps its payload right after the
    // header. It depends on the parent's type, which is why findBoxIn needs startType.
    BoxView parent = current;
    if (parent.found) {
      const size_t skip = childrenSkip(parentType);
      parent.payloadOffset += skip;
      parent.payloadSize -= skip;
    }
    BoxView next;
    // Passing false keeps version and flags from being skipped twice, as childrenSkip has counted
    // them. Only the first box of a name is followed: if the rest of the path is missing there,
    // later siblings of that type are not tried.
    for (const auto& [type, box] : childBoxes(file, parent, false)) {
      if (type == name) {
        next = box;
        break;
      }
    }
    if (!next.found) return next;
    current = next;
    parentType = name;
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  return current;
}

}  // namespace oxel::test
