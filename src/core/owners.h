#ifndef OXEL_CORE_OWNERS_H
#define OXEL_CORE_OWNERS_H

#include "oxel/oxel.h"

namespace oxel {

// Frees an oxelAlloc block on every path unless release() hands it on.
template <typename T>
class BlockOwner {
 public:
  explicit BlockOwner(T* block = nullptr) : block_(block) {}
  ~BlockOwner() { oxelFree(block_); }
  BlockOwner(const BlockOwner&) = delete;
  BlockOwner& operator=(const BlockOwner&) = delete;
  T* get() const { return block_; }
  // Takes ownership of block, freeing the one held before.
  void reset(T* block) {
    oxelFree(block_);
    block_ = block;
  }
  T* release() {
    T* block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  T* block_;
};

// Frees an image on every path unless release() hands it on.
class ImageOwner {
 public:
  explicit ImageOwner(oxelImage* image = nullptr) : image_(image) {}
  ~ImageOwner() {
    if (image_) oxelImageDestroy(image_);
  }
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;
  oxelImage* get() const { return image_; }
  oxelImage* release() {
    oxelImage* image = image_;
    image_ = nullptr;
    return image;
  }

 private:
  oxelImage* image_;
};

// Frees owned bytes on every path unless release() hands them on.
class RWDataOwner {
 public:
  RWDataOwner() : data_{nullptr, 0} {}
  ~RWDataOwner() { oxelRWDataFree(&data_); }
  RWDataOwner(const RWDataOwner&) = delete;
  RWDataOwner& operator=(const RWDataOwner&) = delete;
  oxelRWData* get() { return &data_; }
  oxelRWData release() {
    oxelRWData data = data_;
    data_ = {nullptr, 0};
    return data;
  }

 private:
  oxelRWData data_;
};

// Frees an RGB buffer's pixels on every path.
class RGBPixelsOwner {
 public:
  explicit RGBPixelsOwner(oxelRGBImage* rgb) : rgb_(rgb) {}
  ~RGBPixelsOwner() { oxelRGBImageFreePixels(rgb_); }
  RGBPixelsOwner(const RGBPixelsOwner&) = delete;
  RGBPixelsOwner& operator=(const RGBPixelsOwner&) = delete;

 private:
  oxelRGBImage* rgb_;
};

}  // namespace oxel

#endif
