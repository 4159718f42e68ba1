// The pictures of the peer benchmark, made by the library itself: a corpus
// photo decoded, scaled up to 4K and encoded as an ordinary encoder would
// (8-bit or 10-bit 4:2:0, quality 70, speed 6, automatic tiling).
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>

#include "bench_peer.h"
#include "bench_util.h"
#include "oxel/oxel.h"

namespace oxel::bench::peer {

namespace {

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;
constexpr uint32_t kGridCols = 5;
constexpr uint32_t kGridRows = 4;

struct ImageDeleter {
  void operator()(oxelImage* image) const { oxelImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<oxelImage, ImageDeleter>;

struct EncoderDeleter {
  void operator()(oxelEncoder* encoder) const { oxelEncoderDestroy(encoder); }
};
using EncoderPtr = std::unique_ptr<oxelEncoder, EncoderDeleter>;

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Written beside its place and renamed, so an interrupted run leaves no
// half file to be reused by the next.
bool writeFile(const std::string& path, const oxelRWData& data, std::string* error) {
  const std::string temporary = path + ".part";
  FILE* f = fopen(temporary.c_str(), "wb");
  if (!f) {
    *error = "cannot write " + temporary;
    return false;
  }
  const bool written = fwrite(data.data, 1, data.size, f) == data.size;
  if (fclose(f) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    remove(temporary.c_str());
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// The corpus photo at 4K, tagged BT.709 primaries, sRGB transfer and BT.601
// matrix so that both libraries convert it with the same matrix.
ImagePtr scaledPhoto(const std::string& corpusName, std::string* error) {
  oxelDecoder* decoder = oxelDecoderCreate();
  ImagePtr image(oxelImageCreateEmpty());
  const oxelResult result = oxelDecoderReadFile(decoder, image.get(), corpusPath(corpusName).c_str());
  if (result != OXEL_RESULT_OK) {
    *error = corpusName + ": " + decoder->diag.error;
    oxelDecoderDestroy(decoder);
    return nullptr;
  }
  oxelDecoderDestroy(decoder);
  oxelDiagnostics diag;
  if (oxelImageScale(image.get(), kWidth, kHeight, &diag) != OXEL_RESULT_OK) {
    *error = corpusName + ": scaling: " + diag.error;
    return nullptr;
  }
  image->colorPrimaries = 1;
  image->transferCharacteristics = 13;
  image->matrixCoefficients = 6;
  return image;
}

// A soft-edged ellipse over a left-to-right ramp: edges, flat areas and
// smooth gradients, as real cut-outs have.
void addAlpha(oxelImage* image) {
  const double cx = image->width / 2.0, cy = image->height / 2.0;
  const double rx = image->width * 0.42, ry = image->height * 0.42;
  for (uint32_t y = 0; y < image->height; ++y) {
    uint8_t* row = image->alphaPlane + size_t{y} * image->alphaRowBytes;
    for (uint32_t x = 0; x < image->width; ++x) {
      const double dx = (x - cx) / rx, dy = (y - cy) / ry;
      const double t = dx * dx + dy * dy;
      const double edge = t < 0.8 ? 1.0 : t > 1.0 ? 0.0 : (1.0 - t) / 0.2;
      const double ramp = 96.0 + 159.0 * x / (image->width - 1);
      row[x] = static_cast<uint8_t>(lround(ramp * edge * edge * (3.0 - 2.0 * edge)));
    }
  }
}

EncoderPtr makeEncoder() {
  EncoderPtr encoder(oxelEncoderCreate());
  encoder->speed = 6;
  encoder->quality = 70;
  encoder->qualityAlpha = 70;
  encoder->autoTiling = 1;
  encoder->maxThreads = 8;
  return encoder;
}

// Writes what the encoder produced to path, or says why there is nothing;
// frees the output either way.
bool finishFile(const oxelEncoder* encoder, oxelResult result, oxelRWData* output, const std::string& path,
                std::string* error) {
  bool ok = result == OXEL_RESULT_OK;
  if (!ok)
    *error = path + ": " + encoder->diag.error;
  else
    ok = writeFile(path, *output, error);
  oxelRWDataFree(output);
  return ok;
}

bool encodeStill(const oxelImage* image, const std::string& path, std::string* error) {
  EncoderPtr encoder = makeEncoder();
  oxelRWData output = {nullptr, 0};
  return finishFile(encoder.get(), oxelEncoderWrite(encoder.get(), image, &output), &output, path, error);
}

// The picture cut into kGridCols x kGridRows cells of 768x540 (views, no
// copies), coded cell by cell as one grid.
bool encodeGrid(const oxelImage* image, const std::string& path, std::string* error) {
  const uint32_t cellWidth = image->width / kGridCols, cellHeight = image->height / kGridRows;
  std::vector<ImagePtr> cells;
  std::vector<const oxelImage*> cellPointers;
  for (uint32_t row = 0; row < kGridRows; ++row) {
    for (uint32_t col = 0; col < kGridCols; ++col) {
      cells.emplace_back(oxelImageCreateEmpty());
      const oxelCropRect rect = {col * cellWidth, row * cellHeight, cellWidth, cellHeight};
      if (oxelImageSetViewRect(cells.back().get(), image, &rect) != OXEL_RESULT_OK) {
        *error = path + ": cannot cut the grid cells";
        return false;
      }
      cellPointers.push_back(cells.back().get());
    }
  }
  EncoderPtr encoder = makeEncoder();
  oxelRWData output = {nullptr, 0};
  oxelResult result = oxelEncoderAddImageGrid(encoder.get(), kGridCols, kGridRows, cellPointers.data(),
                                              OXEL_ADD_IMAGE_FLAG_SINGLE);
  if (result == OXEL_RESULT_OK) result = oxelEncoderFinish(encoder.get(), &output);
  return finishFile(encoder.get(), result, &output, path, error);
}

}  // namespace

bool makePeerFiles(const std::string& dir, std::vector<PeerFile>* files, std::string* error) {
  mkdir(dir.c_str(), 0755);
  // The version in the names keeps files of older settings from being reused.
  const PeerFile still = {"still", dir + "/still-4k-8bit-v1.avif"};
  const PeerFile alpha = {"alpha", dir + "/still-4k-8bit-alpha-v1.avif"};
  const PeerFile grid = {"grid", dir + "/grid-5x4-768x540-v1.avif"};
  const PeerFile tenBit = {"10bit", dir + "/still-4k-10bit-v1.avif"};

  if (!fileExists(still.path) || !fileExists(alpha.path) || !fileExists(grid.path)) {
    fprintf(stderr, "Encoding the 8-bit benchmark pictures into %s\n", dir.c_str());
    ImagePtr photo = scaledPhoto("hato.profile0.8bpc.yuv420.avif", error);
    if (!photo) return false;
    if (!fileExists(still.path) && !encodeStill(photo.get(), still.path, error)) return false;
    if (!fileExists(grid.path) && !encodeGrid(photo.get(), grid.path, error)) return false;
    if (!fileExists(alpha.path)) {
      if (oxelImageAllocatePlanes(photo.get(), OXEL_PLANES_A) != OXEL_RESULT_OK) {
        *error = "cannot allocate the alpha plane";
        return false;
      }
      addAlpha(photo.get());
      if (!encodeStill(photo.get(), alpha.path, error)) return false;
    }
  }
  if (!fileExists(tenBit.path)) {
    fprintf(stderr, "Encoding the 10-bit benchmark picture into %s\n", dir.c_str());
    ImagePtr photo = scaledPhoto("hato.profile0.10bpc.yuv420.avif", error);
    if (!photo) return false;
    if (photo->depth != 10) {
      *error = "the 10-bit corpus photo did not decode to 10 bits";
      return false;
    }
    if (!encodeStill(photo.get(), tenBit.path, error)) return false;
  }
  *files = {still, alpha, grid, tenBit};
  return true;
}

}  // namespace oxel::bench::peer
