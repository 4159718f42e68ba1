#ifndef OXEL_IMAGE_IMAGE_PROPERTIES_H
#define OXEL_IMAGE_IMAGE_PROPERTIES_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// True for the box types the library reads or writes itself.
bool oxelIsKnownPropertyType(const uint8_t boxtype[4]);

// True for a UUID of variant 10 and version 1..8.
bool oxelIsValidUserUUID(const uint8_t uuid[16]);

// Number of entries in the known box type table.
constexpr uint32_t kKnownBoxTypeCount = 45;
extern const char oxelKnownBoxTypes[kKnownBoxTypeCount][4];

}  // namespace oxel

#endif
