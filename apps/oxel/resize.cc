/*
 * Turns the three size options into one request, works out the size it means for a given picture,
 * and has the library scale to it. The options are parsed before a picture is needed; resizeTarget
 * then applies the request to actual dimensions, and scaleImage takes the resulting pair.
 */
#include "resize.h"

#include <cmath>

namespace oxeltool {

namespace {

// oxelImageScale's bounds on the result.
constexpr uint32_t kMaxSide = 32768;
constexpr uint64_t kMaxArea = 268435456;

uint32_t scaledSide(uint32_t side, uint32_t numerator, uint32_t denominator) {
  // Computed in double and clamped before the cast, since converting an out-of-range double to
  // uint32_t is undefined. A very thin picture keeps at least 1 pixel: 3 * 100 / 10000 rounds to 0
  // and becomes 1.
  const double v = std::round(static_cast<double>(side) * numerator / denominator);
  return v < 1.0 ? 1u : v > 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

}  // namespace

const char kResizeHelp[] =
    "      --resize WxH        scale to W x H as shown (after rotation); Wx0 or 0xH keeps\n"
    "                          the aspect ratio\n"
    "      --max-size N        scale down so that the longer side is at most N\n"
    "      --thumbnail N       a small picture fast: the longer side at most N\n";

// True means the option belongs here, not that it was valid: a bad value also returns true, with
// error set and request left unchanged.
bool applyResizeOption(const ParsedOption& option, ResizeRequest* request, std::string* error) {
  const std::string& n = option.name;
  if (n != "--resize" && n != "--max-size" && n != "--thumbnail") return false;
  if (request->active()) {
    *error = "--resize, --max-size and --thumbnail exclude each other; give one";
    return true;
  }
  if (n == "--resize") {
    const std::string& text = option.value;
    const size_t x = text.find_first_of("xX");
    int64_t w = 0, h = 0;
    if (x == std::string::npos || !parseInt(n, text.substr(0, x), 0, kMaxSide, &w, error) ||
        !parseInt(n, text.substr(x + 1), 0, kMaxSide, &h, error)) {
      // With an x present, parseInt has been given error itself, so its message is kept.
      if (x == std::string::npos) *error = "--resize expects WIDTHxHEIGHT, got \"" + text + "\"";
      return true;
    }
    if (w == 0 && h == 0) {
      *error = "--resize needs a width or a height above 0, got \"" + text + "\"";
      return true;
    }
    request->kind = ResizeRequest::kExact;
    request->width = static_cast<uint32_t>(w);
    request->height = static_cast<uint32_t>(h);
    return true;
  }
  int64_t v = 0;
  if (!parseInt(n, option.value, 1, kMaxSide, &v, error)) return true;
  request->kind = n == "--max-size" ? ResizeRequest::kMaxSize : ResizeRequest::kThumbnail;
  request->longest = static_cast<uint32_t>(v);
  return true;
}

bool resizeTarget(const ResizeRequest& request, uint32_t width, uint32_t height, uint32_t* outWidth,
                  uint32_t* outHeight, std::string* error) {
  uint32_t w = width, h = height;
  if (request.kind == ResizeRequest::kExact) {
    // A side of 0 follows from the other one: 800x0 on a 4000x3000 picture gives a height of 3000
    // * 800 / 4000 = 600. With both given, the aspect ratio is not kept.
    w = request.width ? request.width : scaledSide(width, request.height, height);
    h = request.height ? request.height : scaledSide(height, request.width, width);
  } else if (request.kind != ResizeRequest::kNone) {
    // Never enlarged: a picture already small enough stays as it is.
    const uint32_t longest = width > height ? width : height;
    if (longest > request.longest) {
      // The longer side takes the limit exactly and the other is scaled: 4000x3000 with a limit of
      // 1000 gives 1000x750. A square takes the limit on both sides.
      w = width >= height ? request.longest : scaledSide(width, request.longest, longest);
      h = height >= width ? request.longest : scaledSide(height, request.longest, longest);
    }
  }
  // Both limits are needed: 32768x32768 passes the side check but has four times the allowed area.
  if (w > kMaxSide || h > kMaxSide || uint64_t{w} * h > kMaxArea) {
    *error = "scaling " + std::to_string(width) + "x" + std::to_string(height) + " gives " + std::to_string(w) + "x" +
             std::to_string(h) + ", beyond the library's limits (" + std::to_string(kMaxSide) + " a side, " +
             std::to_string(kMaxArea) + " pixels)";
    return false;
  }
  *outWidth = w;
  *outHeight = h;
  return true;
}

// An odd angle means 90 or 270 degrees, where the shown width is the stored height.
bool turnedByQuarter(const oxelImage& image) {
  return (image.transformFlags & OXEL_TRANSFORM_IROT) && (image.irot.angle & 1);
}

bool scaleImage(oxelImage* image, uint32_t width, uint32_t height, std::string* error) {
  if (image->width == width && image->height == height) return true;
  oxelDiagnostics diag;
  oxelDiagnosticsClearError(&diag);
  // Taken before the call, so that the message names the starting size whatever the call does to
  // image.
  const uint32_t fromWidth = image->width, fromHeight = image->height;
  const oxelResult result = oxelImageScale(image, width, height, &diag);
  if (result != OXEL_RESULT_OK) {
    *error = "cannot scale " + std::to_string(fromWidth) + "x" + std::to_string(fromHeight) + " to " +
             std::to_string(width) + "x" + std::to_string(height) + ": " + describeResult(result, diag.error);
    return false;
  }
  return true;
}

}  // namespace oxeltool
