/*
 * Holds a raw image handle for the length of a scope and reads or writes single samples of a
 * plane. The two accessors step by the plane's own row stride and take the sample width, one or
 * two bytes, from the image; neither checks the coordinates or the plane pointer.
 */
#ifndef OXEL_TESTS_SUPPORT_IMAGES_H
#define OXEL_TESTS_SUPPORT_IMAGES_H

#include <stdint.h>
#include <string.h>

#include "oxel/oxel.h"

namespace oxel::test {

// Owns a test image so that a failed assertion does not leak it.
struct ImagePtr {
  explicit ImagePtr(oxelImage* i) : image(i) {}
  ~ImagePtr() {
    if (image) oxelImageDestroy(image);
  }
  // A copy would destroy the same image twice.
  ImagePtr(const ImagePtr&) = delete;
  ImagePtr& operator=(const ImagePtr&) = delete;
  oxelImage* operator->() const { return image; }
  oxelImage* get() const { return image; }
  oxelImage* image;
};

inline uint32_t sampleAt(const oxelImage* image, int channel, uint32_t x, uint32_t y) {
  const uint8_t* row =
      oxelImagePlane(image, channel) + size_t{y} * oxelImagePlaneRowBytes(image, channel);
  if (oxelImageUsesU16(image)) {
    uint16_t v;
    memcpy(&v, row + size_t{x} * 2, 2);
    return v;
  }
  return row[x];
}

inline void setSample(oxelImage* image, int channel, uint32_t x, uint32_t y, uint32_t value) {
  uint8_t* row =
      oxelImagePlane(image, channel) + size_t{y} * oxelImagePlaneRowBytes(image, channel);
  if (oxelImageUsesU16(image)) {
    // High bits that do not fit are dropped: 256 stored in a one-byte plane becomes 0.
    const uint16_t v = static_cast<uint16_t>(value);
    memcpy(row + size_t{x} * 2, &v, 2);
  } else {
    row[x] = static_cast<uint8_t>(value);
  }
}

}  // namespace oxel::test

#endif
