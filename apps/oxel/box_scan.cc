/*
 * Walks the top-level boxes of a file, which are nested length-prefixed records, and pulls out the
 * brands and the grid layout of the primary image. scanContainer loads the ftyp and meta boxes
 * into memory and skips over the others. readMeta gathers the item tables into a MetaContents
 * first, since its child boxes may come in any order, and readGrid then joins them through the
 * primary item's id. Parsing goes through Reader, whose failure flag sticks, so code can read
 * several fields and test ok() once before using them.
 */
#include "box_scan.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "cli.h"

namespace oxeltool {

namespace {

// Bounds on what is read into memory: a meta box of a still image is a few
// kilobytes, a grid descriptor 8 or 12 bytes.
constexpr uint64_t kMaxMetaBytes = 16u << 20;
constexpr uint64_t kMaxGridBytes = 64;
constexpr int kMaxTopLevelBoxes = 4096;

// A bounded big-endian reader over borrowed bytes; every read checks what
// is left and fails sticky.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  size_t left() const { return size_ - pos_; }
  const uint8_t* here() const { return data_ + pos_; }

  // Zero bytes is a valid request and yields 0, which is how absent iloc fields are read. More
  // than 8 fails, as those field sizes come from the file and can be up to 15.
  uint64_t uint(size_t bytes) {
    if (!ok_ || bytes > 8 || bytes > left()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | data_[pos_++];
    return v;
  }
  std::string fourcc() {
    if (!ok_ || left() < 4) {
      ok_ = false;
      return "";
    }
    std::string s(reinterpret_cast<const char*>(here()), 4);
    pos_ += 4;
    return s;
  }
  void skip(size_t bytes) {
    if (bytes > left()) {
      ok_ = false;
      return;
    }
    pos_ += bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Box {
  std::string type;
  Reader payload;
};

// The next child box of r; false at the end or for a box that does not fit.
bool nextBox(Reader* r, Box* box) {
  if (r->left() < 8) return false;
  uint64_t size = r->uint(4);
  box->type = r->fourcc();
  size_t header = 8;
  // A 32-bit size of 1 means a 64-bit size follows the type, and 0 means the box runs to the end
  // of its parent. Sizes include the header, so a box of size 20 has 12 payload bytes.
  if (size == 1) {
    size = r->uint(8);
    header = 16;
  } else if (size == 0) {
    size = r->left() + header;
  }
  // Testing size < header first keeps the subtraction from wrapping round to a huge length.
  if (!r->ok() || size < header || size - header > r->left()) return false;
  box->payload = Reader(r->here(), static_cast<size_t>(size - header));
  r->skip(static_cast<size_t>(size - header));
  return true;
}

struct ItemLocation {
  uint32_t constructionMethod = 0;
  uint64_t baseOffset = 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset, length
};

struct MetaContents {
  uint32_t primaryId = 0;
  std::map<uint32_t, std::string> itemTypes;
  std::map<uint32_t, ItemLocation> locations;
  // Borrows from the payload buffer of the meta box, so a MetaContents must not be used after that
  // buffer is gone.
  Reader idat{nullptr, 0};
};

void readItemInfo(Reader r, MetaContents* meta) {
  const uint32_t version = static_cast<uint32_t>(r.uint(1));
  r.skip(3);
  r.uint(version == 0 ? 2 : 4);  // entry count; the boxes themselves tell
  Box infe{"", Reader(nullptr, 0)};
  while (r.ok() && nextBox(&r, &infe)) {
    if (infe.type != "infe") continue;
    Reader& e = infe.payload;
    const uint32_t infeVersion = static_cast<uint32_t>(e.uint(1));
    e.skip(3);
    // Only versions 2 and up carry a four-character item type; the id takes 2 bytes in version 2
    // and 4 later.
    if (infeVersion < 2) continue;
    const uint32_t id = static_cast<uint32_t>(e.uint(infeVersion == 2 ? 2 : 4));
    e.uint(2);  // protection index
    const std::string type = e.fourcc();
    if (e.ok()) meta->itemTypes[id] = type;
  }
}

void readItemLocations(Reader r, MetaContents* meta) {
  const uint32_t version = static_cast<uint32_t>(r.uint(1));
  r.skip(3);
  // Four 4-bit widths in bytes: 0x4480 gives offsets of 4, lengths of 4, base offsets of 8 and no
  // index, which exists only from version 1 on.
  const uint32_t sizes = static_cast<uint32_t>(r.uint(2));
  const size_t offsetSize = sizes >> 12;
  const size_t lengthSize = (sizes >> 8) & 15;
  const size_t baseOffsetSize = (sizes >> 4) & 15;
  const size_t indexSize = version >= 1 ? sizes & 15 : 0;
  const uint64_t count = r.uint(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    const uint32_t id = static_cast<uint32_t>(r.uint(version < 2 ? 2 : 4));
    ItemLocation location;
    if (version >= 1) location.constructionMethod = static_cast<uint32_t>(r.uint(2) & 15);
    r.uint(2);  // data reference index
    location.baseOffset = r.uint(baseOffsetSize);
    const uint64_t extentCount = r.uint(2);
    for (uint64_t e = 0; e < extentCount && r.ok(); ++e) {
      r.uint(indexSize);
      const uint64_t offset = r.uint(offsetSize);
      const uint64_t length = r.uint(lengthSize);
      // Extents past 16 are still read, to reach the next item, but not kept.
      if (location.extents.size() < 16) location.extents.push_back({offset, length});
    }
    if (r.ok()) meta->locations[id] = location;
  }
}

void readMeta(Reader r, MetaContents* meta) {
  r.skip(4);  // version and flags
  Box child{"", Reader(nullptr, 0)};
  while (r.ok() && nextBox(&r, &child)) {
    Reader& p = child.payload;
    if (child.type == "pitm") {
      const uint32_t version = static_cast<uint32_t>(p.uint(1));
      p.skip(3);
      const uint32_t id = static_cast<uint32_t>(p.uint(version == 0 ? 2 : 4));
      if (p.ok()) meta->primaryId = id;
    } else if (child.type == "iinf") {
      readItemInfo(p, meta);
    } else if (child.type == "iloc") {
      readItemLocations(p, meta);
    } else if (child.type == "idat") {
      meta->idat = p;
    }
  }
}

bool seekTo(FILE* file, uint64_t offset) {
  return offset <= static_cast<uint64_t>(INT64_MAX) && fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool readAt(FILE* file, uint64_t offset, size_t size, uint8_t* out) {
  return seekTo(file, offset) && fread(out, 1, size, file) == size;
}

// The first bytes of the primary grid item, from the file or the idat box.
bool readGridPayload(FILE* file, const MetaContents& meta, const ItemLocation& location, std::vector<uint8_t>* out) {
  for (const auto& extent : location.extents) {
    if (out->size() >= kMaxGridBytes) break;
    const uint64_t offset = location.baseOffset + extent.first;
    // Unsigned addition wraps, so a sum below one of its parts shows overflow.
    if (offset < extent.first) return false;
    uint64_t length = extent.second;
    // A length of 0 means the extent runs to the end of its source; either way no more than the
    // rest of the 64 bytes is taken.
    if (length == 0 || length > kMaxGridBytes - out->size()) length = kMaxGridBytes - out->size();
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (location.constructionMethod == 1) {
      // idat offsets count from the start of that box's payload. Testing the offset first keeps
      // the subtraction below from wrapping.
      if (offset > meta.idat.left()) return false;
      length = std::min<uint64_t>(length, meta.idat.left() - offset);
      memcpy(bytes.data(), meta.idat.here() + offset, static_cast<size_t>(length));
      bytes.resize(static_cast<size_t>(length));
    } else if (location.constructionMethod == 0) {
      // A short read near the end of the file keeps what arrived.
      if (!seekTo(file, offset)) return false;
      bytes.resize(fread(bytes.data(), 1, bytes.size(), file));
    } else {
      return false;
    }
    out->insert(out->end(), bytes.begin(), bytes.end());
  }
  return !out->empty();
}

void readGrid(FILE* file, const MetaContents& meta, ContainerSummary* summary) {
  const auto type = meta.itemTypes.find(meta.primaryId);
  if (type == meta.itemTypes.end() || type->second != "grid") return;
  // Set before the descriptor is read, so a grid is still reported as one when its layout cannot
  // be read and gridKnown stays false.
  summary->primaryIsGrid = true;
  const auto location = meta.locations.find(meta.primaryId);
  std::vector<uint8_t> payload;
  if (location == meta.locations.end() || !readGridPayload(file, meta, location->second, &payload)) return;
  Reader r(payload.data(), payload.size());
  r.uint(1);  // version
  const uint64_t flags = r.uint(1);
  // Counts are stored minus one. The bytes 00 00 01 02 0F A0 0B B8 give 2 rows, 3 columns and an
  // output of 4000 x 3000; flag bit 0 widens the last two fields to 4 bytes each.
  const uint32_t rows = static_cast<uint32_t>(r.uint(1)) + 1;
  const uint32_t columns = static_cast<uint32_t>(r.uint(1)) + 1;
  const size_t fieldSize = (flags & 1) ? 4 : 2;
  const uint32_t width = static_cast<uint32_t>(r.uint(fieldSize));
  const uint32_t height = static_cast<uint32_t>(r.uint(fieldSize));
  if (!r.ok()) return;
  summary->gridKnown = true;
  summary->gridRows = rows;
  summary->gridColumns = columns;
  summary->gridOutputWidth = width;
  summary->gridOutputHeight = height;
}

}  // namespace

bool scanContainer(const std::string& path, ContainerSummary* summary) {
  FILE* file = openInputFile(path);
  if (!file) return false;
  bool sawFileType = false;
  bool sawMeta = false;
  uint64_t offset = 0;
  for (int i = 0; i < kMaxTopLevelBoxes && !(sawFileType && sawMeta); ++i) {
    uint8_t header[16];
    // Seeking past the end succeeds, so it is the short read here that ends the walk at the end of
    // the file. The loop leaves by break so that the file is closed.
    if (!readAt(file, offset, 8, header)) break;
    Reader h(header, 8);
    uint64_t size = h.uint(4);
    const std::string type = h.fourcc();
    uint64_t headerSize = 8;
    if (size == 1) {
      if (!readAt(file, offset + 8, 8, header + 8)) break;
      Reader large(header + 8, 8);
      size = large.uint(8);
      headerSize = 16;
    }
    const bool toEnd = size == 0;
    if (!toEnd && size < headerSize) break;
    // A box of size 0 has no stated length, so up to the 16 MiB limit is read and a shorter result
    // is accepted; a box with a stated size must arrive in full.
    const uint64_t payloadSize = toEnd ? kMaxMetaBytes : size - headerSize;
    if (type == "ftyp" || type == "meta") {
      if (!toEnd && payloadSize > kMaxMetaBytes) break;
      std::vector<uint8_t> payload(static_cast<size_t>(payloadSize));
      if (!seekTo(file, offset + headerSize)) break;
      payload.resize(fread(payload.data(), 1, payload.size(), file));
      if (!toEnd && payload.size() != payloadSize) break;
      Reader p(payload.data(), payload.size());
      if (type == "ftyp") {
        summary->majorBrand = p.fourcc();
        p.uint(4);  // minor version
        while (p.ok() && p.left() >= 4) summary->compatibleBrands.push_back(p.fourcc());
        sawFileType = p.ok();
      } else {
        MetaContents meta;
        readMeta(p, &meta);
        readGrid(file, meta, summary);
        sawMeta = true;
      }
    }
    if (toEnd || offset + size < offset) break;
    offset += size;
  }
  fclose(file);
  return sawFileType;
}

}  // namespace oxeltool
