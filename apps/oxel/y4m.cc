/*
 * Reads and writes planar picture streams in the YUV4MPEG2 format, a text header followed by
 * frames of raw samples. For reading, open checks the first line and parseHeader turns its tokens
 * into size, rate, range and a row of kColorSpaces; readFrame then fills a new image from where
 * the call before left the file. For writing, open settles the header and whether alpha is kept,
 * and writeFrame must be given pictures that match it. The calls after open use file_ unchecked in
 * readFrame, atEnd and writeFrame, so open has to succeed first.
 */
#include "y4m.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "raster.h"

namespace oxeltool {

namespace {

// A header or frame line longer than this is not a Y4M stream.
constexpr size_t kMaxLineBytes = 4096;

struct ColorSpace {
  const char* name;  // as after 'C'; the XYSCSS tag spells it in upper case
  oxelPixelFormat format;
  uint32_t depth;
  oxelChromaSamplePosition position;
  bool alpha;
};

// Names are compared whole, so 420 cannot capture 420p10 and the order of the rows does not
// matter. Alpha occurs with 8-bit 4:4:4 alone, the same case for which Y4MWriter::open keeps it.
constexpr ColorSpace kColorSpaces[] = {
    {"420jpeg", OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"420mpeg2", OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_SAMPLE_POSITION_VERTICAL, false},
    {"420paldv", OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_SAMPLE_POSITION_COLOCATED, false},
    {"420", OXEL_PIXEL_FORMAT_YUV420, 8, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"422", OXEL_PIXEL_FORMAT_YUV422, 8, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"444", OXEL_PIXEL_FORMAT_YUV444, 8, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"444alpha", OXEL_PIXEL_FORMAT_YUV444, 8, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, true},
    {"mono", OXEL_PIXEL_FORMAT_YUV400, 8, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"420p10", OXEL_PIXEL_FORMAT_YUV420, 10, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"422p10", OXEL_PIXEL_FORMAT_YUV422, 10, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"444p10", OXEL_PIXEL_FORMAT_YUV444, 10, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"mono10", OXEL_PIXEL_FORMAT_YUV400, 10, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"420p12", OXEL_PIXEL_FORMAT_YUV420, 12, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"422p12", OXEL_PIXEL_FORMAT_YUV422, 12, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"444p12", OXEL_PIXEL_FORMAT_YUV444, 12, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
    {"mono12", OXEL_PIXEL_FORMAT_YUV400, 12, OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN, false},
};

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char above 127 can be.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The result points into the static table, so it needs no freeing; null means an unsupported name.
// Ignoring case lets 420JPEG from an XYSCSS tag find the 420jpeg row.
const ColorSpace* findColorSpace(const std::string& name) {
  const std::string lower = lowerCase(name);
  for (const ColorSpace& cs : kColorSpaces) {
    if (lower == cs.name) return &cs;
  }
  return nullptr;
}

// Reads up to and including '\n'; false at the end of the file (nothing
// read) or for a line without an end.
bool readLine(FILE* file, std::string* line, bool* sawAnything) {
  line->clear();
  *sawAnything = false;
  int c;
  while ((c = fgetc(file)) != EOF) {
    *sawAnything = true;
    if (c == '\n') return true;
    // The test comes before the append, so a line of 4096 bytes plus its newline still passes. The
    // bound keeps a binary file without newlines from being read into memory whole.
    if (line->size() >= kMaxLineBytes) return false;
    line->push_back(static_cast<char>(c));
  }
  return false;
}

// Accepts plain decimal digits, so signs, spaces and an empty text fail. *out is written on
// success alone.
bool parseUnsigned(const std::string& text, uint64_t max, uint32_t* out) {
  // Ten digits reach 9999999999 at most, which fits the 64-bit sum. The check against max then
  // makes the narrowing cast exact, as callers pass at most UINT32_MAX.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Samples are little-endian 16-bit words in the stream and machine-order
// words in images.
void swapWords(uint8_t* row, size_t count) {
  // count is in samples, not bytes: with count 2 the bytes 34 12 78 56 become 12 34 56 78.
  for (size_t i = 0; i < count; ++i) std::swap(row[2 * i], row[2 * i + 1]);
}

}  // namespace

Y4MReader::~Y4MReader() {
  if (file_) fclose(file_);
}

bool Y4MReader::open(const std::string& path, std::string* error) {
  path_ = path;
  file_ = openInputFile(path);
  if (!file_) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // The size serves estimatedFrameCount alone. Where seeking fails, as on a pipe, fileSize_ stays
  // 0 and so does the estimate.
  if (fseeko(file_, 0, SEEK_END) == 0) {
    const off_t size = ftello(file_);
    fileSize_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  rewind(file_);
  std::string header;
  bool sawAnything;
  // compare clamps its length to the header's, so a short or empty line simply differs. The ten
  // bytes matched include the space, and parseHeader cuts off exactly those ten.
  if (!readLine(file_, &header, &sawAnything) || header.compare(0, 10, "YUV4MPEG2 ") != 0) {
    *error = path + ": not a Y4M stream (no \"YUV4MPEG2\" header line)";
    return false;
  }
  // readLine drops the newline, so it is counted again here to give the offset of the first frame.
  headerSize_ = header.size() + 1;
  return parseHeader(header, error);
}

bool Y4MReader::parseHeader(const std::string& header, std::string* error) {
  std::istringstream tokens(header.substr(10));
  std::string token;
  std::string colorSpace;
  std::string xyscss;
  while (tokens >> token) {
    // Extraction with >> yields no empty token, so token[0] and substr(1) are valid; a lone letter
    // gives an empty value.
    const std::string value = token.substr(1);
    switch (token[0]) {
      case 'W':
        // 0 marks a bad size just like a missing one, and both are refused after the loop.
        if (!parseUnsigned(value, 65536, &width_)) width_ = 0;
        break;
      case 'H':
        if (!parseUnsigned(value, 65536, &height_)) height_ = 0;
        break;
      case 'F': {
        const size_t colon = value.find(':');
        uint32_t n, d;
        // Both halves must be positive, or the rate keeps its default: F25:1 gives 25 and 1, while
        // F0:0 leaves 30:1.
        if (colon != std::string::npos && parseUnsigned(value.substr(0, colon), UINT32_MAX, &n) &&
            parseUnsigned(value.substr(colon + 1), UINT32_MAX, &d) && n > 0 && d > 0) {
          rateNumerator_ = n;
          rateDenominator_ = d;
        }
        break;
      }
      case 'C':
        colorSpace = value;
        break;
      case 'X':
        if (value.compare(0, 6, "YSCSS=") == 0) xyscss = value.substr(6);
        if (value == "COLORRANGE=FULL") range_ = OXEL_RANGE_FULL;
        if (value == "COLORRANGE=LIMITED") range_ = OXEL_RANGE_LIMITED;
        break;
      default:
        break;  // interlacing, aspect ratio and comments change nothing here
    }
  }
  if (width_ == 0 || height_ == 0) {
    *error = path_ + ": the Y4M header lacks a valid width or height";
    return false;
  }
  // Widening first matters: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and pass the
  // limit.
  if (uint64_t{width_} * height_ > kMaxPixels) {
    *error = path_ + ": " + std::to_string(width_) + "x" + std::to_string(height_) + " is too large";
    return false;
  }
  // The C token wins over XYSCSS wherever each stands in the header, and a header with neither is
  // read as 420jpeg.
  if (colorSpace.empty()) colorSpace = xyscss.empty() ? "420jpeg" : xyscss;
  const ColorSpace* cs = findColorSpace(colorSpace);
  if (!cs) {
    *error = path_ + ": unsupported Y4M colour space C" + colorSpace +
             " (supported: 420jpeg, 420mpeg2, 420paldv, 422, 444, 444alpha, mono and the p10/p12/mono10/mono12 forms)";
    return false;
  }
  format_ = cs->format;
  depth_ = cs->depth;
  samplePosition_ = cs->position;
  hasAlpha_ = cs->alpha;
  return true;
}

// Sample bytes of one frame, without its FRAME line. Chroma sizes round up so that odd edges keep
// a sample: 5x3 in 8-bit 4:2:0 has 15 luma bytes and 2 * 3 * 2 = 12 chroma bytes, 27 in all, or 54
// at 10 bits. Alpha adds a plane of luma size.
size_t Y4MReader::frameBytes() const {
  const size_t sample = depth_ > 8 ? 2 : 1;
  const size_t luma = size_t{width_} * height_ * sample;
  oxelPixelFormatInfo info;
  oxelGetPixelFormatInfo(format_, &info);
  size_t chroma = 0;
  if (!info.monochrome) {
    chroma = 2 * sample * ((size_t{width_} + info.chromaShiftX) >> info.chromaShiftX) *
             ((size_t{height_} + info.chromaShiftY) >> info.chromaShiftY);
  }
  return luma + chroma + (hasAlpha_ ? luma : 0);
}

uint64_t Y4MReader::estimatedFrameCount() const {
  const uint64_t perFrame = frameBytes() + 6;  // "FRAME\n"
  // The division drops a partial last frame: 100 bytes after the header at 33 per frame count as
  // 3. FRAME lines with parameters are longer, so the estimate can then be too high.
  return fileSize_ > headerSize_ ? (fileSize_ - headerSize_) / perFrame : 0;
}

bool Y4MReader::atEnd() {
  const int c = fgetc(file_);
  if (c == EOF) return true;
  // The C library guarantees one byte of pushback, so the peeked byte is there again for
  // readFrame.
  ungetc(c, file_);
  return false;
}

ImagePtr Y4MReader::readFrame(std::string* error) {
  error->clear();
  std::string line;
  bool sawAnything;
  const bool complete = readLine(file_, &line, &sawAnything);
  // No byte at all means the stream ended between frames; a single stray byte already leads to the
  // error below.
  if (!sawAnything) return nullptr;
  const std::string frameName = path_ + ": frame " + std::to_string(framesRead_);
  // Comparing the first five characters lets a FRAME line carry parameters, which are ignored.
  if (!complete || line.compare(0, 5, "FRAME") != 0) {
    *error = frameName + " does not start with a FRAME line";
    return nullptr;
  }
  ImagePtr image(oxelImageCreate(width_, height_, depth_, format_));
  if (!image) {
    *error = "out of memory";
    return nullptr;
  }
  image->yuvRange = range_;
  image->yuvChromaSamplePosition = samplePosition_;
  const oxelResult result = oxelImageAllocatePlanes(image.get(), hasAlpha_ ? OXEL_PLANES_ALL : OXEL_PLANES_YUV);
  if (result != OXEL_RESULT_OK) {
    *error = frameName + ": " + oxelResultToString(result);
    return nullptr;
  }
  const bool wide = depth_ > 8;
  const uint16_t maxValue = static_cast<uint16_t>((1u << depth_) - 1);
  // The loop counts on the channel constants running Y, U, V, A, which is also the order of the
  // planes in the stream.
  const int lastChannel = hasAlpha_ ? OXEL_CHANNEL_A : OXEL_CHANNEL_V;
  for (int c = OXEL_CHANNEL_Y; c <= lastChannel; ++c) {
    uint8_t* plane = oxelImagePlane(image.get(), c);
    if (!plane) continue;
    const uint32_t planeWidth = oxelImagePlaneWidth(image.get(), c);
    const uint32_t planeHeight = oxelImagePlaneHeight(image.get(), c);
    const uint32_t stride = oxelImagePlaneRowBytes(image.get(), c);
    const size_t rowBytes = size_t{planeWidth} * (wide ? 2 : 1);
    for (uint32_t y = 0; y < planeHeight; ++y) {
      uint8_t* row = plane + size_t{y} * stride;
      // Rows are read one by one because the stride may exceed rowBytes, while the stream holds no
      // padding.
      if (fread(row, 1, rowBytes, file_) != rowBytes) {
        *error = frameName + " is truncated";
        return nullptr;
      }
      if (!wide) continue;
      // The swap must come before the clamp, which compares values in machine order.
      if (!hostIsLittleEndian()) swapWords(row, planeWidth);
      // Bits above the depth would be out of range for the codec.
      for (uint32_t x = 0; x < planeWidth; ++x) {
        // At 10 bits maxValue is 1023, so a word of 1200 is stored as 1023.
        uint16_t v;
        memcpy(&v, row + 2 * x, 2);
        if (v > maxValue) memcpy(row + 2 * x, &maxValue, 2);
      }
    }
  }
  ++framesRead_;
  return image;
}

// Closes without reporting, so a caller that needs to know whether buffered data reached the file
// must call close first.
Y4MWriter::~Y4MWriter() {
  if (file_) fclose(file_);
}

bool Y4MWriter::open(const std::string& path, const oxelImage& image, uint32_t rateNumerator,
                     uint32_t rateDenominator, bool* droppedAlpha, std::string* error) {
  path_ = path;
  std::string colorSpace;
  const bool alpha = image.alphaPlane != nullptr;
  // Decided once and kept for writeFrame, so that the colour space in the header and the planes
  // written agree.
  writeAlpha_ = alpha && image.depth == 8 && image.yuvFormat == OXEL_PIXEL_FORMAT_YUV444;
  *droppedAlpha = alpha && !writeAlpha_;
  switch (image.yuvFormat) {
    case OXEL_PIXEL_FORMAT_YUV420:
      // The high-depth names carry no chroma position, so a 10-bit picture is written as 420p10
      // whatever its position and reads back as unknown.
      if (image.depth > 8)
        colorSpace = "420p" + std::to_string(image.depth);
      else if (image.yuvChromaSamplePosition == OXEL_CHROMA_SAMPLE_POSITION_VERTICAL)
        colorSpace = "420mpeg2";
      else if (image.yuvChromaSamplePosition == OXEL_CHROMA_SAMPLE_POSITION_COLOCATED)
        colorSpace = "420paldv";
      else
        colorSpace = "420jpeg";
      break;
    case OXEL_PIXEL_FORMAT_YUV422:
      colorSpace = image.depth > 8 ? "422p" + std::to_string(image.depth) : "422";
      break;
    case OXEL_PIXEL_FORMAT_YUV444:
      colorSpace = image.depth > 8 ? "444p" + std::to_string(image.depth) : (writeAlpha_ ? "444alpha" : "444");
      break;
    case OXEL_PIXEL_FORMAT_YUV400:
      colorSpace = image.depth > 8 ? "mono" + std::to_string(image.depth) : "mono";
      break;
    default:
      *error = "the image has no pixel format";
      // Returning before the file is created means that a picture without a format leaves no
      // output behind.
      return false;
  }
  // A 1920x1080 8-bit 4:2:0 picture at 30:1 gives "YUV4MPEG2 W1920 H1080 F30:1 Ip A1:1 C420jpeg
  // XYSCSS=420JPEG XCOLORRANGE=LIMITED", given limited range, no pixel aspect ratio and an unknown
  // chroma position.
  std::string header = "YUV4MPEG2 W" + std::to_string(image.width) + " H" + std::to_string(image.height) + " F" +
                       std::to_string(rateNumerator) + ":" + std::to_string(rateDenominator) + " Ip A";
  if ((image.transformFlags & OXEL_TRANSFORM_PASP) && image.pasp.hSpacing && image.pasp.vSpacing)
    header += std::to_string(image.pasp.hSpacing) + ":" + std::to_string(image.pasp.vSpacing);
  else
    header += "1:1";
  header += " C" + colorSpace;
  if (image.yuvFormat != OXEL_PIXEL_FORMAT_YUV400) {
    std::string upper = colorSpace;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    header += " XYSCSS=" + upper;
  }
  header += image.yuvRange == OXEL_RANGE_FULL ? " XCOLORRANGE=FULL\n" : " XCOLORRANGE=LIMITED\n";
  file_ = openOutputFile(path);
  if (!file_) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  if (fwrite(header.data(), 1, header.size(), file_) != header.size()) {
    *error = "cannot write " + path + ": " + strerror(errno);
    // The message is built before fclose, which may change errno, and file_ is cleared so that the
    // destructor does not close it again.
    fclose(file_);
    file_ = nullptr;
    removeOutput(path);
    return false;
  }
  return true;
}

// The picture must have the size, depth, format and alpha of the one given to open, because
// nothing here compares it with the header already written.
bool Y4MWriter::writeFrame(const oxelImage& image, std::string* error) {
  if (fwrite("FRAME\n", 1, 6, file_) != 6) {
    *error = "cannot write " + path_ + ": " + strerror(errno);
    return false;
  }
  const bool wide = image.depth > 8;
  std::vector<uint8_t> swapped;
  const int lastChannel = writeAlpha_ ? OXEL_CHANNEL_A : OXEL_CHANNEL_V;
  for (int c = OXEL_CHANNEL_Y; c <= lastChannel; ++c) {
    const uint8_t* plane = oxelImagePlane(&image, c);
    if (!plane) continue;
    const uint32_t planeWidth = oxelImagePlaneWidth(&image, c);
    const uint32_t planeHeight = oxelImagePlaneHeight(&image, c);
    const uint32_t stride = oxelImagePlaneRowBytes(&image, c);
    const size_t rowBytes = size_t{planeWidth} * (wide ? 2 : 1);
    for (uint32_t y = 0; y < planeHeight; ++y) {
      const uint8_t* row = plane + size_t{y} * stride;
      if (wide && !hostIsLittleEndian()) {
        // The image is const, so its row is swapped in a copy; the vector is reused from row to
        // row.
        swapped.assign(row, row + rowBytes);
        swapWords(swapped.data(), planeWidth);
        row = swapped.data();
      }
      if (fwrite(row, 1, rowBytes, file_) != rowBytes) {
        *error = "cannot write " + path_ + ": " + strerror(errno);
        return false;
      }
    }
  }
  return true;
}

// file_ is cleared before closing, because fclose ends the stream even when it fails and the
// destructor must not touch it again. Buffered bytes may be written as late as this, so a full
// disk can first show up in this result. A second call returns false.
bool Y4MWriter::close(std::string* error) {
  FILE* file = file_;
  file_ = nullptr;
  if (!file || fclose(file) != 0) {
    *error = "cannot write " + path_ + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace oxeltool
