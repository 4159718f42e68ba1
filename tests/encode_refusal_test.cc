// A refused add-image call must leave the encoder as it was: the next
// correct call works and the file holds only what the correct calls added.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/images.h"

namespace oxel {
namespace {

using test::EncoderOwner;
using test::ImagePtr;
using test::makeTestImage;
using test::OutputOwner;

using EncoderCall = std::function<oxelResult(oxelEncoder*)>;

// Edge of a plain frame in pixels. The expected messages spell it out as 32x32 and, for kSize +
// 16, 48x32, so changing it means changing those strings too.
constexpr uint32_t kSize = 32;
// Two cells side by side give the 128x64 that the grid messages and the expected sizes rely on.
constexpr uint32_t kCell = 64;  // the smallest grid cell

// Returns an owning raw pointer; callers wrap it in an ImagePtr at once. The seed varies the
// picture, while size, depth and format stay the same, so frames made here can follow each other
// in one sequence.
oxelImage* frame(uint32_t seed = 1, bool alpha = false) {
  return makeTestImage(kSize, kSize, 8, OXEL_PIXEL_FORMAT_YUV420, alpha, seed);
}

oxelResult addFrame(oxelEncoder* encoder, const oxelImage* image,
                    oxelAddImageFlags flags = OXEL_ADD_IMAGE_FLAG_NONE) {
  return oxelEncoderAddImage(encoder, image, 1, flags);
}

// Uses seeds 1 to count and stops at the first failure, returning that result. Frames accepted
// before the failure stay in the encoder.
oxelResult addFrames(oxelEncoder* encoder, int count, bool alpha = false) {
  for (int i = 0; i < count; ++i) {
    ImagePtr image(frame(i + 1, alpha));
    const oxelResult result = addFrame(encoder, image.get());
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Height is always kCell; width is a parameter so that a case can build a grid with a narrower
// last column.
oxelImage* cell(uint32_t seed, uint32_t width = kCell) {
  return makeTestImage(width, kCell, 8, OXEL_PIXEL_FORMAT_YUV420, false, seed);
}

// A 2 x 1 grid.
oxelResult addGrid(oxelEncoder* encoder, const std::function<void(oxelImage**)>& spoil = nullptr) {
  ImagePtr left(cell(1));
  ImagePtr right(cell(2));
  oxelImage* cells[2] = {left.get(), right.get()};
  // spoil edits only the array of borrowed pointers. left and right still own the images, so a
  // case can null a slot without leaking its cell.
  if (spoil) spoil(cells);
  return oxelEncoderAddImageGrid(encoder, 2, 1, cells, OXEL_ADD_IMAGE_FLAG_NONE);
}

// Serves both as a correct call and, once the caller has broken a setting, as a refused one. The
// temporary image and output are released on return, whatever the result.
oxelResult writeStill(oxelEncoder* encoder) {
  ImagePtr image(frame());
  OutputOwner output;  // the case finishes again; this file is not kept
  return oxelEncoderWrite(encoder, image.get(), &output.data);
}

// One row of the table: bring the encoder to a state, make one call that must fail, then show that
// work can go on. The expected file describes only what setup and good added, so anything left
// over from the refused call would show up in the image count or the size.
struct RefusalCase {
  const char* name;
  EncoderCall setup;       // settings and good calls before the refused one; may be null
  EncoderCall refused;     // restores any setting it spoils before returning
  oxelResult result;
  const char* message;
  EncoderCall good;        // the correct call after the refusal; null: finish only
  // Counts images, not calls: with extraLayerCount 1, two accepted calls are two layers of one
  // image, so the value is 1.
  int frames;              // the decoder's image count of the finished file
  uint32_t width;
  uint32_t height;
};

// Each case gets a fresh encoder and runs setup, refused, good and finish in that order, then
// decodes the result. Checking the refusal alone would not be enough: state changed before the
// error was found would only surface in a later call or in the file.
TEST(EncoderRefusal, ARefusedCallLeavesTheEncoderAsItWas) {
  const EncoderCall oneFrame = [](oxelEncoder* e) { return addFrames(e, 1); };
  const EncoderCall twoFrames = [](oxelEncoder* e) { return addFrames(e, 2); };
  // Seed 7 differs from the seeds addFrames uses here, so this frame is not a repeat of the one
  // from setup. Some cases also use it as the refused call, where the encoder's state makes it
  // wrong.
  const EncoderCall nextFrame = [](oxelEncoder* e) {
    ImagePtr image(frame(7));
    return addFrame(e, image.get());
  };
  const EncoderCall still = writeStill;
  const EncoderCall grid = [](oxelEncoder* e) { return addGrid(e); };
  const RefusalCase cases[] = {
      // First calls: nothing may stay fixed, neither single-image nor grid mode.
      {"first still of depth 9", nullptr,
       [](oxelEncoder* e) {
         ImagePtr image(frame());
         // Only the field changes; the planes were made for depth 8. The old value is put back
         // before image is released.
         image->depth = 9;
         OutputOwner output;
         const oxelResult result = oxelEncoderWrite(e, image.get(), &output.data);
         image->depth = 8;
         return result;
       },
       OXEL_RESULT_UNSUPPORTED_DEPTH, "image depth 9 is not supported: it must be 8, 10 or 12", twoFrames, 2,
       kSize, kSize},
      {"first still with layers", [](oxelEncoder* e) { e->extraLayerCount = 1; return OXEL_RESULT_OK; },
       [](oxelEncoder* e) {
         // extraLayerCount stays 1 after the refusal, so the two good frames become the two layers
         // of a single image.
         ImagePtr image(frame());
         return addFrame(e, image.get(), OXEL_ADD_IMAGE_FLAG_SINGLE);
       },
       OXEL_RESULT_INVALID_ARGUMENT, "a single image cannot have layers (extraLayerCount 1)", twoFrames, 1, kSize,
       kSize},
      {"first still scaled", nullptr,
       [](oxelEncoder* e) {
         // The scaling mode belongs to the encoder, not to the image, so it would also spoil the
         // good call unless reset here.
         e->scalingMode.horizontal = {1, 2};
         const oxelResult result = writeStill(e);
         e->scalingMode.horizontal = {1, 1};
         return result;
       },
       OXEL_RESULT_NOT_IMPLEMENTED, "scaling is not supported for a single image", still, 1, kSize, kSize},
      {"first still with a broken Exif payload", nullptr,
       [](oxelEncoder* e) {
         ImagePtr image(frame());
         const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         // The bad payload sits on the local image and goes away with it, so no encoder setting
         // needs restoring.
         oxelRWDataSet(&image->exif, junk, sizeof(junk));
         OutputOwner output;
         return oxelEncoderWrite(e, image.get(), &output.data);
       },
       OXEL_RESULT_INVALID_EXIF_PAYLOAD, "the Exif payload has no TIFF header", twoFrames, 2, kSize, kSize},
      {"first grid with a null cell", nullptr,
       [](oxelEncoder* e) { return addGrid(e, [](oxelImage** cells) { cells[1] = nullptr; }); },
       OXEL_RESULT_INVALID_ARGUMENT, "image cell 1 is null", grid, 1, 2 * kCell, kCell},
      {"first grid with invalid gain map metadata", nullptr,
       [](oxelEncoder* e) {
         ImagePtr left(test::makeTestImageWithGainMap(2 * kCell, 2 * kCell));
         ImagePtr right(test::makeTestImageWithGainMap(2 * kCell, 2 * kCell));
         // Both cells get the same zero gamma, so they still agree with each other and the value
         // itself is what gets refused. The good calls are plain 32x32 frames, which would fail if
         // the 2 x 1 layout had stuck.
         for (oxelImage* cell : {left.get(), right.get()}) cell->gainMap->gainMapGamma[0] = {0, 1};
         const oxelImage* cells[2] = {left.get(), right.get()};
         return oxelEncoderAddImageGrid(e, 2, 1, cells, OXEL_ADD_IMAGE_FLAG_NONE);
       },
       OXEL_RESULT_INVALID_ARGUMENT, "Per-channel gamma is 0 in gain map metadata", twoFrames, 2, kSize, kSize},
      {"first frame scaled beyond the codec's table", nullptr,
       [](oxelEncoder* e) {
         e->scalingMode.vertical = {2, 3};
         const oxelResult result = addFrames(e, 1);
         e->scalingMode.vertical = {1, 1};
         return result;
       },
       OXEL_RESULT_NOT_IMPLEMENTED, "scaling mode 1/1 x 2/3 is not supported", twoFrames, 2, kSize, kSize},
      // Later frames and layers.
      {"frame of another range", oneFrame,
       [](oxelEncoder* e) {
         ImagePtr image(frame(2));
         image->yuvRange = OXEL_RANGE_LIMITED;
         return addFrame(e, image.get());
       },
       OXEL_RESULT_INCOMPATIBLE_IMAGE,
       "the image must match the first one in depth, yuvFormat, yuvRange, yuvChromaSamplePosition, "
       "colorPrimaries, transferCharacteristics, matrixCoefficients, alphaPremultiplied and alpha presence",
       nextFrame, 2, kSize, kSize},
      {"frame without the first one's alpha", [](oxelEncoder* e) { return addFrames(e, 1, true); },
       [](oxelEncoder* e) { return addFrames(e, 1); }, OXEL_RESULT_INCOMPATIBLE_IMAGE,
       "the image must match the first one in depth, yuvFormat, yuvRange, yuvChromaSamplePosition, "
       "colorPrimaries, transferCharacteristics, matrixCoefficients, alphaPremultiplied and alpha presence",
       [](oxelEncoder* e) { return addFrames(e, 1, true); }, 2, kSize, kSize},
      {"frame with a changed speed", oneFrame,
       [](oxelEncoder* e) {
         e->speed = 8;
         const oxelResult result = addFrames(e, 1);
         // Must equal the speed the main loop sets, or nextFrame would be refused for the same
         // reason.
         e->speed = 9;
         return result;
       },
       OXEL_RESULT_CANNOT_CHANGE_SETTING, "speed cannot change after the first image", nextFrame, 2, kSize,
       kSize},
      {"larger frame with a new quality", oneFrame,
       [](oxelEncoder* e) {
         // Left at 20 on purpose: unlike speed, a new quality is acceptable between frames, so
         // nextFrame must succeed with it even though the call that first carried it was refused
         // for its size.
         e->quality = 20;
         ImagePtr image(makeTestImage(kSize + 16, kSize, 8, OXEL_PIXEL_FORMAT_YUV420, false));
         return addFrame(e, image.get());
       },
       OXEL_RESULT_NOT_IMPLEMENTED, "the image size cannot change from 32x32 to 48x32", nextFrame, 2, kSize,
       kSize},
      {"frame with an invalid scaling mode", oneFrame,
       [](oxelEncoder* e) {
         e->scalingMode.horizontal = {0, 1};
         const oxelResult result = addFrames(e, 1);
         e->scalingMode.horizontal = {1, 1};
         return result;
       },
       OXEL_RESULT_NOT_IMPLEMENTED, "scaling mode 0/1 x 1/1 is not supported", nextFrame, 2, kSize, kSize},
      {"frame with a gain map", oneFrame,
       [](oxelEncoder* e) {
         // Same size as the first frame, so the size check cannot be what refuses it.
         ImagePtr image(test::makeTestImageWithGainMap(kSize, kSize));
         return addFrame(e, image.get());
       },
       OXEL_RESULT_NOT_IMPLEMENTED, "gain maps are not supported for image sequences or layered images", nextFrame,
       2, kSize, kSize},
      {"frame flagged single", oneFrame,
       [](oxelEncoder* e) {
         ImagePtr image(frame(2));
         return addFrame(e, image.get(), OXEL_ADD_IMAGE_FLAG_SINGLE);
       },
       OXEL_RESULT_INVALID_ARGUMENT, "a single image cannot follow other images", nextFrame, 2, kSize, kSize},
      {"grid after a frame", oneFrame, grid, OXEL_RESULT_INVALID_ARGUMENT,
       "a single image cannot follow other images", nextFrame, 2, kSize, kSize},
      {"layer of another grid layout",
       [](oxelEncoder* e) {
         // Allows two layers. Setup adds the first as a grid and the good call adds the second,
         // which gives one 128x64 image.
         e->extraLayerCount = 1;
         return addGrid(e);
       },
       [](oxelEncoder* e) { return addFrames(e, 1); }, OXEL_RESULT_INVALID_IMAGE_GRID,
       "the image must have the first one's grid of 2x1 cells, found 1x1", grid, 1, 2 * kCell, kCell},
      {"layer of a narrower grid",
       [](oxelEncoder* e) {
         e->extraLayerCount = 1;
         return addGrid(e);
       },
       [](oxelEncoder* e) {
         ImagePtr left(cell(1));
         // The last cell is 56 wide, so the grid is 64 + 56 = 120 wide with the layout still 2 x
         // 1. That gets it past the layout check and on to the size check.
         ImagePtr right(cell(2, kCell - 8));
         const oxelImage* cells[2] = {left.get(), right.get()};
         return oxelEncoderAddImageGrid(e, 2, 1, cells, OXEL_ADD_IMAGE_FLAG_NONE);
       },
       OXEL_RESULT_NOT_IMPLEMENTED, "the image size cannot change from 128x64 to 120x64", grid, 1, 2 * kCell,
       kCell},
      {"layer after the last",
       [](oxelEncoder* e) {
         // One extra layer means two in total, and setup uses both. No correct add is left, so
         // good is null and the case goes straight to finish.
         e->extraLayerCount = 1;
         return addFrames(e, 2);
       },
       nextFrame, OXEL_RESULT_INVALID_ARGUMENT, "Too many layers sent. Expected 2 layers, but got 3 layers.",
       nullptr, 1, kSize, kSize},
      {"frame after a single image",
       [](oxelEncoder* e) {
         ImagePtr image(frame());
         return addFrame(e, image.get(), OXEL_ADD_IMAGE_FLAG_SINGLE);
       },
       nextFrame, OXEL_RESULT_ENCODE_COLOR_FAILED, "no image can be added after a single image", nullptr, 1, kSize,
       kSize},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOwner encoder;
    encoder->speed = 9;
    if (c.setup) {
      // ASSERT returns from the whole test, so a broken setup also skips the remaining cases;
      // SCOPED_TRACE names the one that failed.
      ASSERT_EQ(c.setup(encoder.encoder), OXEL_RESULT_OK) << encoder->diag.error;
    }
    EXPECT_EQ(c.refused(encoder.encoder), c.result);
    // Read before the good call, while diag still describes the refusal.
    EXPECT_STREQ(encoder->diag.error, c.message);
    if (c.good) {
      ASSERT_EQ(c.good(encoder.encoder), OXEL_RESULT_OK) << encoder->diag.error;
    }
    OutputOwner output;
    // Runs for every case, including the one whose good call was already a complete write.
    ASSERT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;

    // Declared after output and so destroyed before it, which keeps the buffer alive for as long
    // as the decoder reads from it.
    test::DecoderOwner decoder;
    ASSERT_EQ(oxelDecoderSetIOMemory(decoder.decoder, output.data.data, output.data.size), OXEL_RESULT_OK);
    ASSERT_EQ(oxelDecoderParse(decoder.decoder), OXEL_RESULT_OK) << decoder.decoder->diag.error;
    EXPECT_EQ(decoder.decoder->imageCount, c.frames);
    for (int i = 0; i < c.frames; ++i)
      ASSERT_EQ(oxelDecoderNextImage(decoder.decoder), OXEL_RESULT_OK) << i << " " << decoder.decoder->diag.error;
    // After the loop, image holds the last decoded frame, so this checks its size.
    EXPECT_EQ(decoder.decoder->image->width, c.width);
    EXPECT_EQ(decoder.decoder->image->height, c.height);
  }
}

}  // namespace
}  // namespace oxel
