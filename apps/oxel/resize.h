#ifndef OXEL_APPS_OXEL_RESIZE_H
#define OXEL_APPS_OXEL_RESIZE_H

// --resize, --max-size and --thumbnail: the size a picture is scaled to,
// and the scaling itself through the library.

#include <stdint.h>

#include <string>

#include "cli.h"
#include "oxel/oxel.h"

namespace oxeltool {

struct ResizeRequest {
  enum Kind { kNone, kExact, kMaxSize, kThumbnail };
  Kind kind = kNone;
  uint32_t width = 0;  // kExact; 0 keeps the aspect ratio
  uint32_t height = 0;
  uint32_t longest = 0;  // kMaxSize, kThumbnail

  bool active() const { return kind != kNone; }
  bool thumbnail() const { return kind == kThumbnail; }
};

// True when option is one of the three, recorded in *request or, for a bad
// value or a second of them, with *error set.
bool applyResizeOption(const ParsedOption& option, ResizeRequest* request, std::string* error);

// Their help lines.
extern const char kResizeHelp[];

// The size a width x height picture (as shown) becomes; false with a reason
// when the result would pass the library's limits.
bool resizeTarget(const ResizeRequest& request, uint32_t width, uint32_t height, uint32_t* outWidth,
                  uint32_t* outHeight, std::string* error);

// True when the image is shown turned by a quarter (irot 1 or 3), so that
// its displayed width is its coded height.
bool turnedByQuarter(const oxelImage& image);

// Scales image to width x height (as coded) with the library.
bool scaleImage(oxelImage* image, uint32_t width, uint32_t height, std::string* error);

}  // namespace oxeltool

#endif
