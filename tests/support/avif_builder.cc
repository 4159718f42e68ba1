/*
 * Collects the parts of an AVIF file as plain records and turns them into bytes on request. The
 * chained setters append to or replace members; buildMeta() serializes them in a fixed box order,
 * and build() wraps that between the file type box and the media data. Item order in items_ is
 * shared state that matters: the offsets computed in buildMeta() are right because build()
 * concatenates item data in the same order. The free functions make property boxes and item
 * payloads to pass to the setters, while sequenceHeaderSample() and sequenceFile() work without
 * the builder.
 */
#include "support/avif_builder.h"

#include <algorithm>

namespace oxel::test {

AvifBuilder::AvifBuilder() : major_("avif"), compatible_({"avif", "mif1", "miaf"}) {}

AvifBuilder& AvifBuilder::brands(const std::string& major, const std::vector<std::string>& compatible) {
  major_ = major;
  compatible_ = compatible;
  return *this;
}

AvifBuilder& AvifBuilder::primary(uint32_t itemID) {
  primary_ = itemID;
  return *this;
}

// The extent sizes are not compared with the data. They should add up to data.size(), because
// buildMeta() advances its offsets by the extents while the data is written whole; a different sum
// shifts the offsets of later items in the same box. Ids are not checked for duplicates either.
AvifBuilder& AvifBuilder::item(uint32_t id, const std::string& type, const std::vector<uint8_t>& data,
                               std::vector<size_t> extentSizes, bool inIdat) {
  if (extentSizes.empty()) extentSizes.push_back(data.size());
  items_.push_back({id, type, "", data, extentSizes, inIdat, true});
  return *this;
}

AvifBuilder& AvifBuilder::mimeItem(uint32_t id, const std::string& contentType, const std::vector<uint8_t>& data) {
  items_.push_back({id, "mime", contentType, data, {data.size()}, false, true});
  return *this;
}

AvifBuilder& AvifBuilder::emptyItem(uint32_t id, const std::string& type) {
  items_.push_back({id, type, "", {}, {}, false, false});
  return *this;
}

// Compares whole boxes byte for byte, so adding the same ispe box to items 1 and 2 stores it once
// and gives both associations index 1. The essential flag belongs to the association, so two items
// can share a box and differ in it.
AvifBuilder& AvifBuilder::property(uint32_t itemID, const std::vector<uint8_t>& box, bool essential) {
  auto found = std::find(properties_.begin(), properties_.end(), box);
  uint32_t index;
  if (found == properties_.end()) {
    properties_.push_back(box);
    index = static_cast<uint32_t>(properties_.size());
  } else {
    // Indices are 1-based because 0 in 'ipma' means no property; the first stored box therefore
    // yields 0 + 1.
    index = static_cast<uint32_t>(found - properties_.begin()) + 1;
  }
  associations_.push_back({itemID, index, essential});
  return *this;
}

AvifBuilder& AvifBuilder::imageProperties(uint32_t itemID, uint32_t width, uint32_t height, uint32_t depth,
                                          bool monochrome, bool subX, bool subY) {
  property(itemID, ispeBox(width, height));
  // AV1 codes 12-bit images in profile 2, hence the switch on depth; other depths are written with
  // profile 0.
  property(itemID, av1CBox(depth, monochrome, subX, subY, depth == 12 ? 2 : 0), true);
  property(itemID, pixiBox(depth, monochrome ? 1 : 3));
  return *this;
}

AvifBuilder& AvifBuilder::reference(const std::string& type, uint32_t from, const std::vector<uint32_t>& to) {
  references_.push_back({type, from, to});
  return *this;
}

AvifBuilder& AvifBuilder::group(const std::string& type, uint32_t groupID, const std::vector<uint32_t>& entities) {
  groups_.push_back({type, groupID, entities});
  return *this;
}

AvifBuilder& AvifBuilder::prefixBox(const std::vector<uint8_t>& box) {
  prefix_.push_back(box);
  return *this;
}

AvifBuilder& AvifBuilder::suffixBox(const std::vector<uint8_t>& box) {
  suffix_.push_back(box);
  return *this;
}

// Expects the absolute file offset of the first byte after the 'mdat' header. Item ids and
// reference targets are written as 16-bit fields, so they must not exceed 65535; larger ones are
// cut by the casts. The size of the result does not depend on the argument, which build() relies
// on.
std::vector<uint8_t> AvifBuilder::buildMeta(uint64_t mdatPayloadOffset) const {
  BoxBuilder meta = FullBox("meta", 0, 0);
  meta.child(FullBox("hdlr", 0, 0).u32(0).fourcc("pict").u32(0).u32(0).u32(0).string(""));
  if (primary_) meta.child(FullBox("pitm", 0, 0).u16(static_cast<uint16_t>(primary_)));

  BoxBuilder iinf = FullBox("iinf", 0, 0);
  iinf.u16(static_cast<uint16_t>(items_.size()));
  for (const Item& item : items_) {
    // Version 2 of 'infe' has a 16-bit item id, a protection index (0 for unprotected), the item
    // type and a name. Items of type "mime" carry a content type after the name, so a reader would
    // misparse the entry without it.
    BoxBuilder infe = FullBox("infe", 2, 0);
    infe.u16(static_cast<uint16_t>(item.id)).u16(0).fourcc(item.type).string("");
    if (item.type == "mime") infe.string(item.contentType);
    iinf.child(infe);
  }
  meta.child(iinf);

  if (!references_.empty()) {
    BoxBuilder iref = FullBox("iref", 0, 0);
    for (const Reference& ref : references_) {
      BoxBuilder box(ref.type);
      box.u16(static_cast<uint16_t>(ref.from)).u16(static_cast<uint16_t>(ref.to.size()));
      for (uint32_t to : ref.to) box.u16(static_cast<uint16_t>(to));
      iref.child(box);
    }
    meta.child(iref);
  }

  BoxBuilder ipco("ipco");
  for (const auto& box : properties_) ipco.raw(box);
  // The short association form keeps 7 bits for the index below the essential bit, which reaches
  // index 127. From 128 properties on, flag 1 selects the 15-bit form for the entire box. An
  // essential index 3 is 0x83 in the short form and 0x8003 in the wide one.
  const bool wideIndices = properties_.size() > 127;
  BoxBuilder ipma = FullBox("ipma", 0, wideIndices ? 1 : 0);
  std::vector<uint32_t> ids;
  for (const Association& a : associations_)
    if (std::find(ids.begin(), ids.end(), a.itemID) == ids.end()) ids.push_back(a.itemID);
  // 'ipma' lists an item once, in increasing id order, whatever order the associations were added
  // in.
  std::sort(ids.begin(), ids.end());
  ipma.u32(static_cast<uint32_t>(ids.size()));
  for (uint32_t id : ids) {
    // The scan keeps the order of the property() calls, which matters for transformative
    // properties such as rotation and mirroring. The count is one byte, so an item can have at
    // most 255 associations.
    std::vector<const Association*> list;
    for (const Association& a : associations_)
      if (a.itemID == id) list.push_back(&a);
    ipma.u16(static_cast<uint16_t>(id)).u8(static_cast<uint8_t>(list.size()));
    for (const Association* a : list) {
      if (wideIndices) {
        ipma.u16(static_cast<uint16_t>((a->essential ? 0x8000 : 0) | a->index));
      } else {
        ipma.u8(static_cast<uint8_t>((a->essential ? 0x80 : 0) | a->index));
      }
    }
  }
  meta.child(BoxBuilder("iprp").child(ipco).child(ipma));

  if (!groups_.empty()) {
    BoxBuilder grpl("grpl");
    for (const Group& g : groups_) {
      BoxBuilder box = FullBox(g.type, 0, 0);
      box.u32(g.id).u32(static_cast<uint32_t>(g.entities.size()));
      for (uint32_t e : g.entities) box.u32(e);
      grpl.child(box);
    }
    meta.child(grpl);
  }

  // Version 1 is needed for the construction method field, which tells 'idat' data from file data.
  BoxBuilder iloc = FullBox("iloc", 1, 0);
  iloc.u8(0x44).u8(0x00);  // offset_size 4, length_size 4, base_offset_size 0, index_size 0
  uint16_t located = 0;
  // This count must use the same condition as the loop that writes the entries, or the box would
  // announce a wrong number of them.
  for (const Item& item : items_) located += item.hasData ? 1 : 0;
  iloc.u16(located);
  uint64_t mdatOffset = mdatPayloadOffset;
  uint64_t idatOffset = 0;
  std::vector<uint8_t> idat;
  for (const Item& item : items_) {
    if (!item.hasData) continue;
    // Construction method 1 makes the offsets relative to the 'idat' payload, 0 makes them file
    // offsets. The last field is the data reference index, where 0 means this same file.
    iloc.u16(static_cast<uint16_t>(item.id)).u16(item.inIdat ? 1 : 0).u16(0);
    iloc.u16(static_cast<uint16_t>(item.extentSizes.size()));
    // The two destinations advance separately. With mdatPayloadOffset 300, an item with extents 4
    // and 6 gets 300 and 304, and the next 'mdat' item starts at 310, even if an 'idat' item lies
    // between them.
    uint64_t& cursor = item.inIdat ? idatOffset : mdatOffset;
    for (size_t size : item.extentSizes) {
      iloc.u32(static_cast<uint32_t>(cursor)).u32(static_cast<uint32_t>(size));
      cursor += size;
    }
    if (item.inIdat) idat.insert(idat.end(), item.data.begin(), item.data.end());
  }
  meta.child(iloc);
  if (!idat.empty()) meta.child(BoxBuilder("idat").raw(idat));
  return meta.bytes();
}

// Offsets of 'mdat' items count from 0 here, since no file surrounds the box; apart from those
// values it matches the box in build().
std::vector<uint8_t> AvifBuilder::metaBox() const { return buildMeta(0); }

std::vector<uint8_t> AvifBuilder::build() const {
  std::vector<uint8_t> file;
  for (const auto& box : prefix_) file.insert(file.end(), box.begin(), box.end());
  const std::vector<uint8_t> ftyp = ftypBox(major_, 0, compatible_);
  file.insert(file.end(), ftyp.begin(), ftyp.end());
  // Offsets are fixed-width fields, so the meta box has the same size
  // whatever they hold: measure it once, then write it with the real ones.
  const uint64_t metaStart = file.size();
  const uint64_t metaSize = buildMeta(0).size();
  // The 8 is the 'mdat' header, a 32-bit size and the type. With the default brands and no prefix,
  // 'ftyp' takes 28 bytes, so a 300-byte meta box puts the payload at 336. Prefix boxes are
  // already counted in metaStart.
  const uint64_t mdatPayload = metaStart + metaSize + 8;
  const std::vector<uint8_t> meta = buildMeta(mdatPayload);
  file.insert(file.end(), meta.begin(), meta.end());
  BoxBuilder mdat("mdat");
  // Must visit the items in the order buildMeta() used for its offsets, with the same selection.
  for (const Item& item : items_)
    if (item.hasData && !item.inIdat) mdat.raw(item.data);
  const std::vector<uint8_t> mdatBytes = mdat.bytes();
  file.insert(file.end(), mdatBytes.begin(), mdatBytes.end());
  for (const auto& box : suffix_) file.insert(file.end(), box.begin(), box.end());
  return file;
}

std::vector<uint8_t> ispeBox(uint32_t width, uint32_t height) {
  return FullBox("ispe", 0, 0).u32(width).u32(height).bytes();
}

// The bit fields fill three bytes, then a zero byte follows. Depth 8 with both subsampling flags,
// colour and profile 0 gives 81 00 0C 00. The third byte holds the depth as two flags: 10 bits
// sets the first (4C), 12 bits sets both (6C).
std::vector<uint8_t> av1CBox(uint32_t depth, bool monochrome, bool subX, bool subY, uint8_t profile,
                             uint8_t chromaSamplePosition) {
  BoxBuilder box("av1C");
  box.bits(1, 1).bits(1, 7).bits(profile, 3).bits(0, 5).bits(0, 1);
  box.bits(depth > 8 ? 1 : 0, 1).bits(depth == 12 ? 1 : 0, 1).bits(monochrome ? 1 : 0, 1);
  box.bits(subX ? 1 : 0, 1).bits(subY ? 1 : 0, 1).bits(chromaSamplePosition, 2).u8(0);
  return box.bytes();
}

std::vector<uint8_t> pixiBox(uint32_t depth, uint8_t planes) {
  BoxBuilder box = FullBox("pixi", 0, 0);
  box.u8(planes);
  for (uint8_t i = 0; i < planes; ++i) box.u8(static_cast<uint8_t>(depth));
  return box.bytes();
}

// Full range is the top bit of the last byte; the other seven are reserved and stay zero.
std::vector<uint8_t> nclxBox(uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange) {
  return BoxBuilder("colr").fourcc("nclx").u16(primaries).u16(transfer).u16(matrix).u8(fullRange ? 0x80 : 0).bytes();
}

std::vector<uint8_t> iccBox(const std::vector<uint8_t>& profile) {
  return BoxBuilder("colr").fourcc("prof").raw(profile).bytes();
}

std::vector<uint8_t> auxCBox(const std::string& urn) { return FullBox("auxC", 0, 0).string(urn).bytes(); }

std::vector<uint8_t> alphaAuxCBox() { return auxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"); }

std::vector<uint8_t> irotBox(uint8_t angle) { return BoxBuilder("irot").u8(angle).bytes(); }

std::vector<uint8_t> imirBox(uint8_t axis) { return BoxBuilder("imir").u8(axis).bytes(); }

// The offsets are signed, and the casts keep their two's complement bits: -1 is written as FF FF
// FF FF.
std::vector<uint8_t> clapBox(uint32_t widthN, uint32_t widthD, uint32_t heightN, uint32_t heightD, int32_t horizOffN,
                             uint32_t horizOffD, int32_t vertOffN, uint32_t vertOffD) {
  return BoxBuilder("clap")
      .u32(widthN)
      .u32(widthD)
      .u32(heightN)
      .u32(heightD)
      .u32(static_cast<uint32_t>(horizOffN))
      .u32(horizOffD)
      .u32(static_cast<uint32_t>(vertOffN))
      .u32(vertOffD)
      .bytes();
}

std::vector<uint8_t> paspBox(uint32_t h, uint32_t v) { return BoxBuilder("pasp").u32(h).u32(v).bytes(); }

std::vector<uint8_t> clliBox(uint16_t maxCLL, uint16_t maxPALL) {
  return BoxBuilder("clli").u16(maxCLL).u16(maxPALL).bytes();
}

// Rows and columns are stored minus one in a byte, so both must be 1 to 256. If either dimension
// exceeds 65535, both take 32 bits and the flag byte is 1. A grid of 2 rows and 3 columns at
// 1000x700 gives 00 00 01 02 03 E8 02 BC.
std::vector<uint8_t> gridPayload(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height) {
  const bool wide = width > 0xFFFF || height > 0xFFFF;
  std::vector<uint8_t> p = {0, static_cast<uint8_t>(wide ? 1 : 0), static_cast<uint8_t>(rows - 1),
                            static_cast<uint8_t>(columns - 1)};
  auto put = [&](uint32_t v) {
    if (wide) {
      p.push_back(static_cast<uint8_t>(v >> 24));
      p.push_back(static_cast<uint8_t>(v >> 16));
    }
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
  };
  put(width);
  put(height);
  return p;
}

// The leading 6 skips "Exif" and its two zero bytes to reach "MM". The 8 counts from "MM" and
// lands on the last two bytes, an entry count of zero.
std::vector<uint8_t> exifPayload() {
  return {0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
}

namespace {

// Packs bits from the most significant end. used_ counts the bits taken in the last byte, and 0
// means the next bit opens a new one, so put(5, 3) on an empty writer leaves A0.
class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // Adds a byte even when the bits already end on a boundary, because the one bit is mandatory.
  // Call it once, after the last field.
  std::vector<uint8_t> finish() {
    // trailing_bits: a one, then zeros to the byte boundary.
    put(1, 1);
    while (used_ != 0) put(0, 1);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// Counts the bits needed for v, at least 1: 0 gives 1, 63 gives 6. v must be below 2^31, since a
// shift by 32 would be undefined.
int bitsFor(uint32_t v) {
  int n = 1;
  while ((v >> n) != 0) ++n;
  return n;
}

}  // namespace

// Writes the header fields in bitstream order, so none can be moved or dropped without shifting
// the rest. Width and height must be 1 to 65536, as their bit counts minus one go into 4-bit
// fields.
std::vector<uint8_t> sequenceHeaderSample(uint32_t width, uint32_t height, bool withColor, uint8_t primaries,
                                          uint8_t transfer, uint8_t matrix, bool fullRange, size_t fillerBytes) {
  BitWriter w;
  w.put(0, 3);  // seq_profile
  w.put(1, 1);  // still_picture
  w.put(1, 1);  // reduced_still_picture_header
  w.put(0, 5);  // seq_level_idx[0]
  // For a width of 64, the value stored is 63 in 6 bits, and the count field holds 5. Both counts
  // precede both values.
  const int widthBits = bitsFor(width - 1);
  const int heightBits = bitsFor(height - 1);
  w.put(static_cast<uint32_t>(widthBits - 1), 4);
  w.put(static_cast<uint32_t>(heightBits - 1), 4);
  w.put(width - 1, widthBits);
  w.put(height - 1, heightBits);
  w.put(0, 1);  // use_128x128_superblock
  w.put(0, 2);  // enable_filter_intra, enable_intra_edge_filter
  w.put(0, 3);  // enable_superres, enable_cdef, enable_restoration
  w.put(0, 1);  // high_bitdepth
  w.put(0, 1);  // mono_chrome
  w.put(withColor ? 1 : 0, 1);
  if (withColor) {
    w.put(primaries, 8);
    w.put(transfer, 8);
    w.put(matrix, 8);
  }
  // For this combination AV1 implies full range and 4:4:4, and the range and sample position bits
  // are absent from the stream. fullRange has no effect then.
  const bool srgb = withColor && primaries == 1 && transfer == 13 && matrix == 0;
  if (!srgb) {
    w.put(fullRange ? 1 : 0, 1);
    w.put(0, 2);  // chroma_sample_position
  }
  w.put(0, 1);  // separate_uv_delta_q
  w.put(0, 1);  // film_grain_params_present
  const std::vector<uint8_t> payload = w.finish();
  // Reserved first: GCC 12 at -O3 misreads the growth of a two-byte vector
  // as an out-of-bounds copy.
  std::vector<uint8_t> sample;
  sample.reserve(4 + payload.size() + fillerBytes);
  sample.push_back(0x0A);  // OBU_SEQUENCE_HEADER with size
  // OBU sizes are LEB128, where one byte holds up to 127. The header payload stays within 12 bytes
  // for allowed dimensions, so one byte is enough.
  sample.push_back(static_cast<uint8_t>(payload.size()));
  sample.insert(sample.end(), payload.begin(), payload.end());
  // A padding OBU stands for the coded frame.
  sample.push_back(0x7A);  // OBU_PADDING with size
  // The same one-byte limit applies here: fillerBytes must not exceed 127.
  sample.push_back(static_cast<uint8_t>(fillerBytes));
  sample.insert(sample.end(), fillerBytes, 0xAB);
  return sample;
}

// Builds 'moov' twice, first to measure it and then with the real chunk offset. The product of
// chunkCount and samplesPerChunk is computed in 32 bits and wraps if it is larger.
std::vector<uint8_t> sequenceFile(uint32_t width, uint32_t height, uint32_t chunkCount, uint32_t samplesPerChunk,
                                  uint32_t sampleSize, const std::vector<uint8_t>& sampleData) {
  const std::vector<uint8_t> ftyp = ftypBox("avis", 0, {"avis", "msf1", "miaf"});
  const auto build = [&](uint32_t chunkOffset) {
    BoxBuilder tkhd = FullBox("tkhd", 0, 1);
    // Dimensions are 16.16 fixed point, so 64 becomes 0x00400000 and values must stay below 65536.
    // The 52 zero bytes span the fields between duration and width, including the matrix.
    tkhd.u32(0).u32(0).u32(1).u32(0).u32(chunkCount * samplesPerChunk).zeros(52).u32(width << 16).u32(height << 16);
    BoxBuilder hdlr = FullBox("hdlr", 0, 0);
    hdlr.u32(0).fourcc("pict").u32(0).u32(0).u32(0).string("");
    BoxBuilder mdhd = FullBox("mdhd", 0, 0);
    // A timescale of 30 with the 'stts' delta of 1 makes a sample last 1/30 second, so the
    // duration equals the sample count.
    mdhd.u32(0).u32(0).u32(30).u32(chunkCount * samplesPerChunk).u16(0).u16(0);
    BoxBuilder entry("av01");
    // 78 bytes is the fixed part of a visual sample entry; its child boxes begin right after.
    entry.zeros(78).raw(av1CBox(8, false, true, true));
    BoxBuilder stco = FullBox("stco", 0, 0);
    stco.u32(chunkCount);
    for (uint32_t c = 0; c < chunkCount; ++c) stco.u32(chunkOffset);
    BoxBuilder stbl("stbl");
    // One 'stsc' entry starting at chunk 1 covers the remaining chunks too. sampleSize must not be
    // 0, because a zero in 'stsz' announces a table of individual sizes, which is not written.
    stbl.child(FullBox("stsd", 0, 0).u32(1).child(entry))
        .child(FullBox("stts", 0, 0).u32(1).u32(chunkCount * samplesPerChunk).u32(1))
        .child(FullBox("stsc", 0, 0).u32(1).u32(1).u32(samplesPerChunk).u32(1))
        .child(FullBox("stsz", 0, 0).u32(sampleSize).u32(chunkCount * samplesPerChunk))
        .child(stco);
    BoxBuilder mdia("mdia");
    mdia.child(mdhd).child(hdlr).child(BoxBuilder("minf").child(stbl));
    return BoxBuilder("moov").child(BoxBuilder("trak").child(tkhd).child(mdia)).bytes();
  };
  const size_t moovSize = build(0).size();
  const uint32_t dataOffset = static_cast<uint32_t>(ftyp.size() + moovSize + 8);
  return concat({ftyp, build(dataOffset), BoxBuilder("mdat").raw(sampleData).bytes()});
}

}  // namespace oxel::test
