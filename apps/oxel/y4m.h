#ifndef OXEL_APPS_OXEL_Y4M_H
#define OXEL_APPS_OXEL_Y4M_H

// YUV4MPEG2 streams: planar frames of 8 to 12 bits in 4:2:0, 4:2:2, 4:4:4
// (optionally with alpha) or monochrome, one "FRAME" line before each.

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "cli.h"
#include "oxel/oxel.h"

namespace oxeltool {

class Y4MReader {
 public:
  Y4MReader() = default;
  ~Y4MReader();
  Y4MReader(const Y4MReader&) = delete;
  Y4MReader& operator=(const Y4MReader&) = delete;

  // Opens the file and reads its stream header.
  bool open(const std::string& path, std::string* error);

  // The next frame as an image with owned planes; null with *error empty at
  // the end of the stream, null with a reason for a broken frame.
  ImagePtr readFrame(std::string* error);

  // No further frame follows.
  bool atEnd();

  // Frames in the file, judged from its size (exact for plain "FRAME" lines).
  uint64_t estimatedFrameCount() const;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t depth() const { return depth_; }
  oxelPixelFormat format() const { return format_; }
  oxelRange range() const { return range_; }
  bool hasAlpha() const { return hasAlpha_; }
  // Frame rate as written in the header (30:1 when it names none).
  uint32_t rateNumerator() const { return rateNumerator_; }
  uint32_t rateDenominator() const { return rateDenominator_; }

 private:
  bool parseHeader(const std::string& header, std::string* error);
  size_t frameBytes() const;

  FILE* file_ = nullptr;
  std::string path_;
  uint64_t fileSize_ = 0;
  uint64_t headerSize_ = 0;
  uint64_t framesRead_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t depth_ = 8;
  oxelPixelFormat format_ = OXEL_PIXEL_FORMAT_YUV420;
  oxelChromaSamplePosition samplePosition_ = OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN;
  oxelRange range_ = OXEL_RANGE_LIMITED;
  bool hasAlpha_ = false;
  uint32_t rateNumerator_ = 30;
  uint32_t rateDenominator_ = 1;
};

class Y4MWriter {
 public:
  Y4MWriter() = default;
  ~Y4MWriter();
  Y4MWriter(const Y4MWriter&) = delete;
  Y4MWriter& operator=(const Y4MWriter&) = delete;

  // Creates the file and writes the stream header for frames like image
  // (size, depth, format, range; alpha only for 8-bit 4:4:4, which has a
  // layout for it). *droppedAlpha tells whether an alpha plane will be left
  // out.
  bool open(const std::string& path, const oxelImage& image, uint32_t rateNumerator, uint32_t rateDenominator,
            bool* droppedAlpha, std::string* error);
  bool writeFrame(const oxelImage& image, std::string* error);
  // Flushes and closes; false when something could not be written.
  bool close(std::string* error);

 private:
  FILE* file_ = nullptr;
  std::string path_;
  bool writeAlpha_ = false;
};

}  // namespace oxeltool

#endif
