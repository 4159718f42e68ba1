#ifndef OXEL_APPS_OXEL_BOX_SCAN_H
#define OXEL_APPS_OXEL_BOX_SCAN_H

// What `oxel info` reports beyond the decoder's public record: the brands
// and the grid layout of the primary item. A best-effort read of a few
// boxes; anything unexpected just leaves a field unknown.

#include <stdint.h>

#include <string>
#include <vector>

namespace oxeltool {

struct ContainerSummary {
  std::string majorBrand;
  std::vector<std::string> compatibleBrands;
  bool primaryIsGrid = false;
  bool gridKnown = false;  // the grid descriptor was read
  uint32_t gridColumns = 0;
  uint32_t gridRows = 0;
  uint32_t gridOutputWidth = 0;
  uint32_t gridOutputHeight = 0;
};

// Fills what the file shows; false when not even a file type box was found.
bool scanContainer(const std::string& path, ContainerSummary* summary);

}  // namespace oxeltool

#endif
