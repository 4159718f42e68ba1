/*
 * Decodes an OBU header of one or two bytes and its optional leb128 size, and fills the output
 * only once the checks have passed.
 */
#include "parse/obu.h"

namespace oxel {

bool oxelObuReadHeader(oxelROStream* stream, oxelObuHeader* header) {
  const size_t start = oxelROStreamOffset(stream);
  uint8_t first;
  if (!oxelROStreamRead(stream, &first, 1)) return false;
  const bool forbidden = (first & 0x80) != 0;
  const bool hasExtension = (first & 0x04) != 0;
  const bool hasSizeField = (first & 0x02) != 0;
  uint8_t extension = 0;
  if (forbidden || (hasExtension && !oxelROStreamRead(stream, &extension, 1))) {
    oxelROStreamSetOffset(stream, start);
    return false;
  }
  // Taken after the extension byte has been read, so that it counts payload bytes only.
  uint64_t size = oxelROStreamRemainingBytes(stream);
  if (hasSizeField) {
    size = 0;
    bool ended = false;
    // Each byte adds seven bits, lowest first, until one has its top bit clear: 0xE5 0x0E gives
    // 101 + (14 << 7) = 1893.
    for (uint32_t i = 0; i < 8 && !ended; ++i) {
      uint8_t byte;
      if (!oxelROStreamRead(stream, &byte, 1)) break;
      size |= uint64_t{byte & 0x7Fu} << (7 * i);
      ended = (byte & 0x80) == 0;
    }
    if (!ended || size > UINT32_MAX || size > oxelROStreamRemainingBytes(stream)) {
      oxelROStreamSetOffset(stream, start);
      return false;
    }
  }
  header->type = static_cast<uint8_t>((first >> 3) & 0x0F);
  header->spatialID = static_cast<uint8_t>((extension >> 3) & 0x03);
  header->payloadSize = static_cast<size_t>(size);
  header->temporalID = static_cast<uint8_t>(extension >> 5);
  return true;
}

}  // namespace oxel
