#include "image/image_properties.h"

#include <string.h>

namespace oxel {

// Box types the library reads or writes itself; a caller may not add an
// opaque property of one of them.
const char oxelKnownBoxTypes[kKnownBoxTypeCount][4] = {
    {'f', 't', 'y', 'p'}, {'u', 'u', 'i', 'd'}, {'m', 'e', 't', 'a'}, {'h', 'd', 'l', 'r'},
    {'p', 'i', 't', 'm'}, {'d', 'i', 'n', 'f'}, {'d', 'r', 'e', 'f'}, {'i', 'd', 'a', 't'},
    {'i', 'l', 'o', 'c'}, {'i', 'i', 'n', 'f'}, {'i', 'n', 'f', 'e'}, {'i', 'p', 'r', 'p'},
    {'i', 'p', 'c', 'o'}, {'a', 'v', '1', 'C'}, {'a', 'v', '2', 'C'}, {'i', 's', 'p', 'e'},
    {'p', 'i', 'x', 'i'}, {'p', 'a', 's', 'p'}, {'c', 'o', 'l', 'r'}, {'a', 'u', 'x', 'C'},
    {'c', 'l', 'a', 'p'}, {'i', 'r', 'o', 't'}, {'i', 'm', 'i', 'r'}, {'c', 'l', 'l', 'i'},
    {'c', 'c', 'l', 'v'}, {'m', 'd', 'c', 'v'}, {'a', 'm', 'v', 'e'}, {'r', 'e', 'v', 'e'},
    {'n', 'd', 'w', 't'}, {'a', '1', 'o', 'p'}, {'l', 's', 'e', 'l'}, {'a', '1', 'l', 'x'},
    {'c', 'm', 'i', 'n'}, {'c', 'm', 'e', 'x'}, {'i', 'p', 'm', 'a'}, {'i', 'r', 'e', 'f'},
    {'a', 'u', 'x', 'l'}, {'t', 'h', 'm', 'b'}, {'d', 'i', 'm', 'g'}, {'p', 'r', 'e', 'm'},
    {'c', 'd', 's', 'c'}, {'g', 'r', 'p', 'l'}, {'a', 'l', 't', 'r'}, {'s', 't', 'e', 'r'},
    {'m', 'd', 'a', 't'},
};

bool oxelIsKnownPropertyType(const uint8_t boxtype[4]) {
  for (const auto& known : oxelKnownBoxTypes) {
    if (memcmp(known, boxtype, 4) == 0) return true;
  }
  return false;
}

bool oxelIsValidUserUUID(const uint8_t uuid[16]) {
  // RFC 4122 variant (binary 10 in the top bits of byte 8) and a defined
  // version 1..8 (high nibble of byte 6). ISO's 4CC-derived UUIDs have
  // version 0 and are refused.
  const bool variant10 = (uuid[8] & 0xC0) == 0x80;
  const uint8_t version = uuid[6] >> 4;
  return variant10 && version >= 1 && version <= 8;
}

}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelResult oxelImagePushProperty(oxelImage* image, const uint8_t boxtype[4],
                                          const uint8_t usertype[16], const uint8_t* boxPayload,
                                          size_t boxPayloadSize) {
  // The grown array's byte size must fit 32 bits (size_t on the target).
  if (image->numProperties >= 4294967295u / sizeof(oxelImageItemProperty))
    return OXEL_RESULT_INVALID_ARGUMENT;
  const uint32_t count = image->numProperties + 1;
  auto* properties =
      static_cast<oxelImageItemProperty*>(oxelAlloc(size_t{count} * sizeof(oxelImageItemProperty)));
  if (!properties) return OXEL_RESULT_OUT_OF_MEMORY;
  if (image->numProperties)
    memcpy(properties, image->properties,
           size_t{image->numProperties} * sizeof(oxelImageItemProperty));
  oxelFree(image->properties);
  image->properties = properties;
  image->numProperties = count;

  oxelImageItemProperty* entry = &properties[count - 1];
  memset(entry, 0, sizeof(*entry));
  memcpy(entry->boxtype, boxtype, sizeof(entry->boxtype));
  memcpy(entry->usertype, usertype, sizeof(entry->usertype));
  // On failure the entry stays with an empty payload; the image still owns it.
  return oxelRWDataSet(&entry->boxPayload, boxPayload, boxPayloadSize);
}

OXEL_API oxelResult oxelImageAddOpaqueProperty(oxelImage* image, const uint8_t boxtype[4],
                                               const uint8_t* data, size_t dataSize) {
  if (oxelIsKnownPropertyType(boxtype)) return OXEL_RESULT_INVALID_ARGUMENT;
  const uint8_t noUsertype[16] = {};
  return oxelImagePushProperty(image, boxtype, noUsertype, data, dataSize);
}

OXEL_API oxelResult oxelImageAddUUIDProperty(oxelImage* image, const uint8_t uuid[16],
                                             const uint8_t* data, size_t dataSize) {
  if (!oxelIsValidUserUUID(uuid)) return OXEL_RESULT_INVALID_ARGUMENT;
  const uint8_t uuidType[4] = {'u', 'u', 'i', 'd'};
  return oxelImagePushProperty(image, uuidType, uuid, data, dataSize);
}

}  // extern "C"
