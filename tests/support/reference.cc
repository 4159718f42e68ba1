/*
 * Brings PNG files, RGBA buffers and the output of an external converter into one Picture form,
 * then crops, rotates, mirrors and compares such pictures. heifConvert has runProgram write a
 * temporary PNG, which readPng loads. applyTransforms turns decoded pixels into displayed ones,
 * and psnr scores two pictures of equal size and depth. Failures come back as false with a reason
 * in a string, not as test assertions, so callers decide what they mean.
 */
#include "support/reference.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "support/corpus.h"

extern char** environ;

namespace oxel::test {

namespace {

// libpng reports errors by longjmp, so everything the jump could skip is
// plain data owned outside this function; no destructor runs between
// setjmp and png_read_end.
struct PngRead {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytep* rows = nullptr;
  png_bytep pixels = nullptr;
  // Stays empty when libpng could not be set up; readPng then supplies its own text.
  char message[256] = "";
};

// libpng requires that an error handler not return. The text is copied before the jump because
// libpng may have built it in a stack buffer; the jump lands in decodePng.
void pngError(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  snprintf(read->message, sizeof(read->message), "%s", message);
  png_longjmp(png, 1);
}

// Replaces the default handler, which prints to stderr; a warning does not fail the read.
void pngWarning(png_structp, png_const_charp) {}

// Decodes into read->pixels (RGBA, 1 or 2 bytes per channel, big-endian for
// 16 bits). Returns false with read->message set.
bool decodePng(PngRead* read, uint32_t* width, uint32_t* height, uint32_t* depth, bool* hasAlpha) {
  // Errors in the libpng calls below come back here as a second, nonzero return. setjmp has to sit
  // in this function because its frame must still be live at the jump.
  if (setjmp(png_jmpbuf(read->png))) return false;
  png_init_io(read->png, read->file);
  png_read_info(read->png, read->info);
  const png_uint_32 w = png_get_image_width(read->png, read->info);
  const png_uint_32 h = png_get_image_height(read->png, read->info);
  const int bitDepth = png_get_bit_depth(read->png, read->info);
  const int colorType = png_get_color_type(read->png, read->info);
  // Palette and colour-key images keep their transparency in this chunk, so the colour type alone
  // would miss it.
  const bool tRNS = png_get_valid(read->png, read->info, PNG_INFO_tRNS) != 0;
  *hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || tRNS;
  *depth = bitDepth == 16 ? 16 : 8;
  png_set_expand(read->png);  // palette to RGB, small grays to 8 bits, tRNS to alpha
  if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(read->png);
  // The filler is the opaque value at the output depth, and gives sources without alpha their
  // fourth channel.
  if (!*hasAlpha) png_set_add_alpha(read->png, bitDepth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(read->png);
  // Makes libpng recompute its row layout; without it the row size below would describe the file's
  // format, not the transformed one.
  png_read_update_info(read->png, read->info);
  const size_t rowBytes = png_get_rowbytes(read->png, read->info);
  // readPng steps through the pixels as four packed channels: a 16-bit picture 10 pixels wide must
  // have 80-byte rows.
  if (rowBytes != size_t{w} * 4 * (*depth / 8)) {
    snprintf(read->message, sizeof(read->message), "unexpected PNG row size %zu", rowBytes);
    return false;
  }
  // Stored in the record at once, so readPng frees both blocks whichever way this function ends.
  read->pixels = static_cast<png_bytep>(malloc(rowBytes * h));
  read->rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * h));
  if (!read->pixels || !read->rows) {
    snprintf(read->message, sizeof(read->message), "out of memory");
    return false;
  }
  for (png_uint_32 y = 0; y < h; ++y) read->rows[y] = read->pixels + y * rowBytes;
  png_read_image(read->png, read->rows);
  // Reads the chunks after the pixels, so a file cut off there fails as well.
  png_read_end(read->png, nullptr);
  *width = w;
  *height = h;
  return true;
}

// Drops any row padding, since a Picture is tightly packed. picture->rgba must already have its
// full size; values are copied unscaled.
template <typename Channel>
void copyRGBARows(const oxelRGBImage& rgb, Picture* picture) {
  for (uint32_t y = 0; y < rgb.height; ++y) {
    const uint8_t* row = rgb.pixels + size_t{y} * rgb.rowBytes;
    for (uint32_t i = 0; i < rgb.width * 4; ++i) {
      Channel c;
      memcpy(&c, row + i * sizeof(Channel), sizeof(Channel));
      picture->rgba[size_t{y} * rgb.width * 4 + i] = c;
    }
  }
}

// Keeps depth and the alpha flag, so a transformed picture can still be compared by psnr.
Picture emptyLike(const Picture& picture, uint32_t width, uint32_t height) {
  Picture out;
  out.width = width;
  out.height = height;
  out.depth = picture.depth;
  out.hasAlpha = picture.hasAlpha;
  out.rgba.resize(size_t{width} * height * 4);
  return out;
}

void copyPixel(const Picture& from, uint32_t fx, uint32_t fy, Picture* to, uint32_t tx, uint32_t ty) {
  for (int c = 0; c < 4; ++c) to->at(tx, ty, c) = from.at(fx, fy, c);
}

// Integer division in C++ truncates toward zero, which is wrong for edges left of the image: -3 /
// 2 gives -1, this gives -2. den must be positive.
int64_t floorDiv(int64_t num, int64_t den) {
  const int64_t q = num / den;
  return (num % den != 0 && num < 0) ? q - 1 : q;
}

// num / den (den > 0) to the nearest integer, halves as rounding says.
int64_t roundToPixel(int64_t num, int64_t den, HalfPixel rounding) {
  // For 5 / 2, kUp computes floorDiv(12, 4) = 3 and kDown computes -floorDiv(-8, 4) = 2. Up means
  // toward plus infinity, so -5 / 2 becomes -2 with kUp and -3 with kDown.
  return rounding == HalfPixel::kUp ? floorDiv(2 * num + den, 2 * den) : -floorDiv(-2 * num + den, 2 * den);
}

// The left (top) edge of a centred aperture of size apertureN / apertureD:
// imageSize / 2 + offN / offD - aperture / 2, rounded to a whole pixel.
bool apertureEdge(uint32_t imageSize, uint32_t apertureN, uint32_t apertureD, uint32_t offN, uint32_t offD,
                  HalfPixel rounding, uint32_t* edge, uint32_t* size, const char* what, std::string* error) {
  // The box fields are read as signed: 0xFFFFFFFF is an offset of -1. Denominators that turn
  // negative this way are refused below.
  const int32_t offset = static_cast<int32_t>(offN);
  const int32_t offsetD = static_cast<int32_t>(offD);
  const int32_t sizeD = static_cast<int32_t>(apertureD);
  if (offsetD < 1 || sizeD < 1 || static_cast<int32_t>(apertureN) < 0) {
    *error = std::string("clap ") + what + " has a bad fraction";
    return false;
  }
  if (apertureN % apertureD != 0) {
    *error = std::string("clap ") + what + " is not a whole number of pixels";
    return false;
  }
  *size = apertureN / apertureD;
  // Over the common denominator 2 * offD.
  const int64_t num = int64_t{imageSize} * offsetD + 2 * int64_t{offset} - int64_t{*size} * offsetD;
  // A 33-pixel aperture centred in 100 pixels gives 67 / 2 = 33.5: edge 34 with kUp, 33 with
  // kDown.
  const int64_t e = roundToPixel(num, 2 * int64_t{offsetD}, rounding);
  // The sum is made in 64 bits, so a large size cannot wrap past the check.
  if (e < 0 || e + *size > imageSize || *size == 0) {
    *error = std::string("clap ") + what + " falls outside the image";
    return false;
  }
  *edge = static_cast<uint32_t>(e);
  return true;
}

// Atomic, so TempFile holders made on different threads draw different numbers.
std::atomic<unsigned> tempCounter{0};

}  // namespace

bool readPng(const std::string& path, Picture* picture, std::string* error) {
  PngRead read;
  read.file = fopen(path.c_str(), "rb");
  if (!read.file) {
    *error = "cannot open " + path;
    return false;
  }
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, pngError, pngWarning);
  if (read.png) read.info = png_create_info_struct(read.png);
  uint32_t width = 0, height = 0, depth = 8;
  bool hasAlpha = false;
  // info is null when either libpng structure could not be created, and decodePng needs both.
  const bool ok = read.info && decodePng(&read, &width, &height, &depth, &hasAlpha);
  if (ok) {
    picture->width = width;
    picture->height = height;
    picture->depth = depth;
    picture->hasAlpha = hasAlpha;
    picture->rgba.resize(size_t{width} * height * 4);
    const uint8_t* p = read.pixels;
    for (uint16_t& v : picture->rgba) {
      // PNG stores 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234.
      v = depth == 16 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : p[0];
      p += depth / 8;
    }
  } else {
    *error = path + ": " + (read.message[0] ? read.message : "cannot set up libpng");
  }
  // Success and failure both pass through this cleanup; structures that were never created are
  // passed as null, and free accepts null.
  png_destroy_read_struct(read.png ? &read.png : nullptr, read.info ? &read.info : nullptr, nullptr);
  free(read.rows);
  free(read.pixels);
  fclose(read.file);
  return ok;
}

bool pictureFromRGBImage(const oxelRGBImage& rgb, bool hasAlpha, Picture* picture, std::string* error) {
  // Checked before the picture is touched, so a refusal leaves it as it was.
  if (rgb.format != OXEL_RGB_FORMAT_RGBA || rgb.depth < 8 || rgb.depth > 16 || rgb.isFloat || !rgb.pixels) {
    *error = "only RGBA buffers of 8 to 16 bits are taken";
    return false;
  }
  picture->width = rgb.width;
  picture->height = rgb.height;
  picture->depth = rgb.depth;
  picture->hasAlpha = hasAlpha;
  picture->rgba.assign(size_t{rgb.width} * rgb.height * 4, 0);
  // Depths 9 to 16 all take two bytes per channel.
  if (rgb.depth == 8)
    copyRGBARows<uint8_t>(rgb, picture);
  else
    copyRGBARows<uint16_t>(rgb, picture);
  return true;
}

double psnr(const Picture& a, const Picture& b, uint32_t channels) {
  // Depths must match because the peak value comes from them.
  if (a.width != b.width || a.height != b.height || a.depth != b.depth || a.rgba.size() != b.rgba.size()) return -1;
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    // Samples are interleaved, so i % 4 is the channel; kChannelsRGB skips every fourth value.
    if (!(channels & (1u << (i % 4)))) continue;
    const double d = int{a.rgba[i]} - int{b.rgba[i]};
    sum += d * d;
    ++count;
  }
  // Nothing was compared: no channel bit was selected, or the picture is empty.
  if (count == 0) return -1;
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double peak = double((1u << a.depth) - 1);
  // If every selected 8-bit sample is off by one, the mean square error is 1 and the result is 10
  // * log10(255 * 255), about 48.13 dB.
  return 10.0 * std::log10(peak * peak / (sum / double(count)));
}

Picture cropPicture(const Picture& picture, const oxelCropRect& rect) {
  Picture out = emptyLike(picture, rect.width, rect.height);
  for (uint32_t y = 0; y < rect.height; ++y) {
    for (uint32_t x = 0; x < rect.width; ++x) copyPixel(picture, rect.x + x, rect.y + y, &out, x, y);
  }
  return out;
}

Picture rotatePicture(const Picture& picture, uint32_t angle) {
  // Only the low two bits count, so 5 turns like 1.
  angle &= 3;
  if (angle == 0) return picture;
  const uint32_t w = picture.width, h = picture.height;
  Picture out = angle == 2 ? emptyLike(picture, w, h) : emptyLike(picture, h, w);
  // In a picture 3 wide and 2 high, angle 1 moves (2, 0) to (0, 0) and (0, 0) to (0, 2); angle 3
  // moves (0, 0) to (1, 0).
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Anticlockwise: the top row becomes the left column, read upwards.
      if (angle == 1)
        copyPixel(picture, x, y, &out, y, w - 1 - x);
      else if (angle == 2)
        copyPixel(picture, x, y, &out, w - 1 - x, h - 1 - y);
      else
        copyPixel(picture, x, y, &out, h - 1 - y, x);
    }
  }
  return out;
}

Picture mirrorPicture(const Picture& picture, uint32_t axis) {
  const uint32_t w = picture.width, h = picture.height;
  Picture out = emptyLike(picture, w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Any axis other than 0 exchanges left and right.
      if (axis == 0)
        copyPixel(picture, x, y, &out, x, h - 1 - y);
      else
        copyPixel(picture, x, y, &out, w - 1 - x, y);
    }
  }
  return out;
}

bool cleanApertureRect(const oxelCleanApertureBox& clap, uint32_t imageWidth, uint32_t imageHeight, HalfPixel rounding,
                       oxelCropRect* rect, std::string* error) {
  // Width is solved first, so a bad height leaves rect half filled; use it only when this returns
  // true.
  return apertureEdge(imageWidth, clap.widthN, clap.widthD, clap.horizOffN, clap.horizOffD, rounding, &rect->x,
                      &rect->width, "width", error) &&
         apertureEdge(imageHeight, clap.heightN, clap.heightD, clap.vertOffN, clap.vertOffD, rounding, &rect->y,
                      &rect->height, "height", error);
}

bool applyTransforms(const Picture& decoded, const oxelImage& description, Picture* displayed, std::string* error,
                     HalfPixel rounding) {
  // Works on a copy and writes *displayed only on success, so both may be the same picture.
  Picture out = decoded;
  if (description.transformFlags & OXEL_TRANSFORM_CLAP) {
    oxelCropRect rect;
    if (!cleanApertureRect(description.clap, decoded.width, decoded.height, rounding, &rect, error)) return false;
    out = cropPicture(out, rect);
  }
  // Rotation must precede mirroring: after a quarter turn the mirror axis refers to the swapped
  // sides, and the other order gives a different picture.
  if (description.transformFlags & OXEL_TRANSFORM_IROT) out = rotatePicture(out, description.irot.angle);
  if (description.transformFlags & OXEL_TRANSFORM_IMIR) out = mirrorPicture(out, description.imir.axis);
  *displayed = std::move(out);
  return true;
}

bool runProgram(const std::vector<std::string>& argv, std::string* output, int* exitCode, int timeoutSeconds) {
  // Set before anything can fail: an exit code of -1 means that the program never exited normally.
  output->clear();
  *exitCode = -1;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    *output = "not an absolute program path";
    return false;
  }
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not carry the flag and stay open as its stdout and stderr.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *output = std::string("pipe: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which outlive the spawn; the cast only satisfies
  // its signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read would never report end of file.
  close(fds[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) {
    close(fds[0]);
    *output = argv[0] + ": " + strerror(spawned);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  char buffer[4096];
  // Output is drained before waiting for exit; a child that filled the pipe would otherwise block
  // in write and never finish.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    // Waits only for the time left, so the limit covers the whole run and not each read.
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Killed before the waitpid, which would otherwise block on a child that is still running;
  // waiting afterwards reaps it in either case.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *output += "\nwaitpid failed";
      return false;
    }
  }
  // The output read so far is kept and the reason appended.
  if (timedOut) {
    *output += "\nkilled after " + std::to_string(timeoutSeconds) + " s";
    return false;
  }
  if (!WIFEXITED(status)) {
    *output += "\nended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return false;
  }
  *exitCode = WEXITSTATUS(status);
  return *exitCode == 0;
}

const char* heifConvertPath() { return OXEL_HEIF_CONVERT; }
const char* heifInfoPath() { return OXEL_HEIF_INFO; }

// The paths are fixed at build time, so access checks at run time that both tools can be executed.
bool heifToolsAvailable() {
  return heifConvertPath()[0] && heifInfoPath()[0] && access(heifConvertPath(), X_OK) == 0 &&
         access(heifInfoPath(), X_OK) == 0;
}

// Only builds a name; no file is created. The process id separates test programs running side by
// side: in process 4242 the third holder with suffix ".png" passes "4242.2.png" to tempPath.
TempFile::TempFile(const std::string& suffix)
    : path_(tempPath(std::to_string(getpid()) + "." + std::to_string(tempCounter++) + suffix)) {}

// The result is ignored, since the file may never have been written.
TempFile::~TempFile() { unlink(path_.c_str()); }

bool heifConvert(const std::string& avifPath, Picture* picture, std::string* error) {
  // Must live until readPng is done, because its destructor removes the file.
  TempFile png(".png");
  std::string output;
  int exitCode;
  if (!runProgram({heifConvertPath(), "--quiet", avifPath, png.path()}, &output, &exitCode)) {
    *error = "heif-convert " + avifPath + " failed (exit " + std::to_string(exitCode) + "): " + output;
    return false;
  }
  // It may report success and still leave no picture behind.
  if (!readPng(png.path(), picture, error)) {
    *error += "; heif-convert said: " + output;
    return false;
  }
  return true;
}

// On failure the report also carries the reason that runProgram gives.
bool heifInfo(const std::string& path, bool dumpBoxes, std::string* report) {
  std::vector<std::string> argv = {heifInfoPath()};
  if (dumpBoxes) argv.push_back("-d");
  argv.push_back(path);
  int exitCode;
  return runProgram(argv, report, &exitCode);
}

}  // namespace oxel::test
