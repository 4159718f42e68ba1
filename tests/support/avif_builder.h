#ifndef OXEL_TESTS_SUPPORT_AVIF_BUILDER_H
#define OXEL_TESTS_SUPPORT_AVIF_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "support/box_builder.h"

namespace oxel::test {

// Builds small but complete AVIF files item by item, for decoder tests:
// 'ftyp', a 'meta' box with 'hdlr', 'pitm', 'iinf', 'iref', 'iprp' and
// 'iloc' (offsets patched to where the data really lands), an optional
// 'idat', and an 'mdat' with every item's data.
//
//   AvifBuilder file;
//   file.item(1, "av01", payload).property(1, ispeBox(64, 64)).property(1, av1CBox(...), true);
//   std::vector<uint8_t> bytes = file.build();
class AvifBuilder {
 public:
  AvifBuilder();

  // 'ftyp' brands; the default is major "avif" with "avif", "mif1", "miaf".
  AvifBuilder& brands(const std::string& major, const std::vector<std::string>& compatible);
  AvifBuilder& primary(uint32_t itemID);  // default 1; 0 writes no 'pitm'

  // An item; data goes to 'mdat' (or 'idat') in extents of the given sizes
  // (one extent for the whole data by default).
  AvifBuilder& item(uint32_t id, const std::string& type, const std::vector<uint8_t>& data,
                    std::vector<size_t> extentSizes = {}, bool inIdat = false);
  AvifBuilder& mimeItem(uint32_t id, const std::string& contentType, const std::vector<uint8_t>& data);
  // An item mentioned in 'iinf' but without data (no 'iloc' entry).
  AvifBuilder& emptyItem(uint32_t id, const std::string& type);

  // Adds a property box to 'ipco' (shared when the same bytes are added
  // again) and associates it with the item.
  AvifBuilder& property(uint32_t itemID, const std::vector<uint8_t>& box, bool essential = false);
  // The usual properties of a coded image: ispe, av1C (essential), pixi.
  AvifBuilder& imageProperties(uint32_t itemID, uint32_t width, uint32_t height, uint32_t depth = 8,
                               bool monochrome = false, bool subX = true, bool subY = true);

  AvifBuilder& reference(const std::string& type, uint32_t from, const std::vector<uint32_t>& to);
  AvifBuilder& group(const std::string& type, uint32_t groupID, const std::vector<uint32_t>& entities);

  // Top-level boxes written before 'ftyp' / after 'mdat'.
  AvifBuilder& prefixBox(const std::vector<uint8_t>& box);
  AvifBuilder& suffixBox(const std::vector<uint8_t>& box);

  std::vector<uint8_t> build() const;
  // The 'meta' box alone, as build() writes it.
  std::vector<uint8_t> metaBox() const;

 private:
  struct Item {
    uint32_t id;
    std::string type;
    std::string contentType;
    std::vector<uint8_t> data;
    std::vector<size_t> extentSizes;
    bool inIdat;
    bool hasData;
  };
  struct Association {
    uint32_t itemID;
    uint32_t index;  // 1-based into properties_
    bool essential;
  };
  struct Reference {
    std::string type;
    uint32_t from;
    std::vector<uint32_t> to;
  };
  struct Group {
    std::string type;
    uint32_t id;
    std::vector<uint32_t> entities;
  };

  std::vector<uint8_t> buildMeta(uint64_t mdatPayloadOffset) const;

  std::string major_;
  std::vector<std::string> compatible_;
  uint32_t primary_ = 1;
  std::vector<Item> items_;
  std::vector<std::vector<uint8_t>> properties_;
  std::vector<Association> associations_;
  std::vector<Reference> references_;
  std::vector<Group> groups_;
  std::vector<std::vector<uint8_t>> prefix_;
  std::vector<std::vector<uint8_t>> suffix_;
};

// Property boxes.
std::vector<uint8_t> ispeBox(uint32_t width, uint32_t height);
std::vector<uint8_t> av1CBox(uint32_t depth, bool monochrome, bool subX, bool subY, uint8_t profile = 0,
                             uint8_t chromaSamplePosition = 0);
std::vector<uint8_t> pixiBox(uint32_t depth, uint8_t planes);
std::vector<uint8_t> nclxBox(uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange);
std::vector<uint8_t> iccBox(const std::vector<uint8_t>& profile);
std::vector<uint8_t> auxCBox(const std::string& urn);
std::vector<uint8_t> alphaAuxCBox();
std::vector<uint8_t> irotBox(uint8_t angle);
std::vector<uint8_t> imirBox(uint8_t axis);
std::vector<uint8_t> clapBox(uint32_t widthN, uint32_t widthD, uint32_t heightN, uint32_t heightD, int32_t horizOffN,
                             uint32_t horizOffD, int32_t vertOffN, uint32_t vertOffD);
std::vector<uint8_t> paspBox(uint32_t h, uint32_t v);
std::vector<uint8_t> clliBox(uint16_t maxCLL, uint16_t maxPALL);

// A 'grid' item payload.
std::vector<uint8_t> gridPayload(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height);

// An Exif item payload: the 4-byte TIFF header offset, "Exif\0\0", a
// big-endian TIFF header and an empty IFD0.
std::vector<uint8_t> exifPayload();

// An AV1 sequence header OBU of a reduced still picture header, with or
// without a colour description, followed by filler bytes that stand for a
// frame OBU. Enough for the colour lookup; not decodable.
std::vector<uint8_t> sequenceHeaderSample(uint32_t width, uint32_t height, bool withColor, uint8_t primaries,
                                          uint8_t transfer, uint8_t matrix, bool fullRange, size_t fillerBytes = 16);

// An image sequence file ("avis") with one 'pict' track of the given size:
// chunkCount chunks of samplesPerChunk samples, every sample sampleSize bytes
// (stored once in 'stsz'), all chunks pointing at the start of sampleData in
// 'mdat', which holds one chunk's samples. Enough to exercise the track path; not decodable.
std::vector<uint8_t> sequenceFile(uint32_t width, uint32_t height, uint32_t chunkCount, uint32_t samplesPerChunk,
                                  uint32_t sampleSize, const std::vector<uint8_t>& sampleData);

}  // namespace oxel::test

#endif
