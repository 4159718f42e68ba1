// Every kind of file the encoder writes, walked box by box and held to the
// HEIF, MIAF and AVIF structure rules that apply to it.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oxel/oxel.h"
#include "support/box_walker.h"
#include "support/encoding.h"
#include "support/images.h"

namespace oxel {
namespace {

using test::EncoderOwner;
using test::FieldReader;
using test::ImagePtr;
using test::makeTestImage;
using test::OutputOwner;
using test::WalkedBox;

using Images = std::vector<std::unique_ptr<ImagePtr>>;

Images images(int count, const std::function<oxelImage*(int)>& make) {
  Images made;
  for (int i = 0; i < count; ++i) made.push_back(std::make_unique<ImagePtr>(make(i)));
  return made;
}

std::vector<const oxelImage*> pointers(const Images& made) {
  std::vector<const oxelImage*> p;
  for (const auto& image : made) p.push_back(image->get());
  return p;
}

// Adds each image with the flags of its index, then finishes.
std::vector<uint8_t> addAndFinish(const std::function<void(oxelEncoder*)>& settings, const Images& frames,
                                  const std::function<oxelAddImageFlags(int)>& flags = nullptr) {
  EncoderOwner encoder;
  encoder->speed = 9;
  if (settings) settings(encoder.encoder);
  for (size_t i = 0; i < frames.size(); ++i) {
    const oxelResult result = oxelEncoderAddImage(encoder.encoder, frames[i]->get(), 1,
                                                  flags ? flags(static_cast<int>(i)) : oxelAddImageFlags{OXEL_ADD_IMAGE_FLAG_NONE});
    EXPECT_EQ(result, OXEL_RESULT_OK) << encoder->diag.error;
    if (result != OXEL_RESULT_OK) return {};
  }
  OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

std::vector<uint8_t> writeStill(oxelImage* image, const std::function<void(oxelEncoder*)>& settings = nullptr) {
  ImagePtr owner(image);
  EncoderOwner encoder;
  encoder->speed = 9;
  if (settings) settings(encoder.encoder);
  OutputOwner output;
  EXPECT_EQ(oxelEncoderWrite(encoder.encoder, image, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

// Layers are added one call each; grids of layers one grid call each.
std::vector<uint8_t> writeGrid(const Images& cells, uint32_t cols, uint32_t rows, uint32_t layers = 1) {
  EncoderOwner encoder;
  encoder->speed = 9;
  encoder->extraLayerCount = layers - 1;
  const std::vector<const oxelImage*> p = pointers(cells);
  for (uint32_t i = 0; i < layers; ++i) {
    const oxelResult result = oxelEncoderAddImageGrid(encoder.encoder, cols, rows, p.data(), OXEL_ADD_IMAGE_FLAG_NONE);
    EXPECT_EQ(result, OXEL_RESULT_OK) << encoder->diag.error;
    if (result != OXEL_RESULT_OK) return {};
  }
  OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

oxelImage* still(uint32_t w, uint32_t h, uint32_t depth, oxelPixelFormat format, bool alpha, int seed = 1) {
  return makeTestImage(w, h, depth, format, alpha, static_cast<uint32_t>(seed));
}

oxelImage* transformedStill() {
  oxelImage* image = still(64, 48, 8, OXEL_PIXEL_FORMAT_YUV420, false);
  image->transformFlags |= OXEL_TRANSFORM_CLAP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR;
  image->clap = {32, 1, 24, 1, 0, 1, 0, 1};
  image->irot.angle = 1;
  image->imir.axis = 1;
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
  EXPECT_EQ(oxelImageSetMetadataXMP(image, reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()),
            OXEL_RESULT_OK);
  return image;
}

oxelImage* hdrStill() {
  oxelImage* image = still(32, 32, 10, OXEL_PIXEL_FORMAT_YUV420, false);
  image->colorPrimaries = 9;
  image->transferCharacteristics = 16;
  image->matrixCoefficients = 9;
  image->clli = {1000, 400};
  return image;
}

oxelImage* identityStill() {
  oxelImage* image = still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV444, false);
  image->matrixCoefficients = 0;
  return image;
}

struct Kind {
  const char* name;
  std::function<std::vector<uint8_t>()> write;
  uint32_t frames;     // samples of every track; 0: no tracks
  bool keyFramesOnly;  // of every track
  bool transforms = false;  // the primary item has 'clap', 'irot' and 'imir'
};

// --- Field readers -----------------------------------------------------------

std::vector<std::string> brandsOf(const std::vector<uint8_t>& file, const WalkedBox& ftyp, std::string* major) {
  FieldReader r(file, ftyp);
  *major = r.fourcc();
  r.u(4);
  std::vector<std::string> brands;
  while (r.remaining() >= 4) brands.push_back(r.fourcc());
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.remaining(), 0u) << "Box[ftyp] ends inside a brand";
  return brands;
}

struct Association {
  uint32_t index;
  bool essential;
};

std::map<uint32_t, std::vector<Association>> associationsOf(const std::vector<uint8_t>& file, const WalkedBox& ipma) {
  std::map<uint32_t, std::vector<Association>> byItem;
  FieldReader r(file, ipma);
  const uint64_t entries = r.u(4);
  uint32_t previous = 0;
  for (uint64_t e = 0; e < entries && !r.failed; ++e) {
    const uint32_t item = static_cast<uint32_t>(r.u(ipma.version < 1 ? 2 : 4));
    EXPECT_GT(item, previous) << "Box[ipma] entries must be in increasing item order, once each";
    previous = item;
    const uint64_t count = r.u(1);
    for (uint64_t a = 0; a < count; ++a) {
      const bool wide = ipma.flags & 1;
      const uint64_t v = r.u(wide ? 2 : 1);
      byItem[item].push_back({static_cast<uint32_t>(v & (wide ? 0x7FFF : 0x7F)), (v >> (wide ? 15 : 7)) != 0});
    }
  }
  EXPECT_FALSE(r.failed) << "Box[ipma] is cut off";
  EXPECT_EQ(r.remaining(), 0u) << "Box[ipma] has trailing bytes";
  return byItem;
}

// seq_profile and seq_level_idx_0 of an 'av1C'.
void profileAndLevel(const std::vector<uint8_t>& file, const WalkedBox& av1C, uint32_t* profile, uint32_t* level) {
  FieldReader r(file, av1C);
  EXPECT_EQ(r.u(1), 0x81u) << "Box[av1C] marker and version";
  const uint64_t b = r.u(1);
  EXPECT_FALSE(r.failed);
  *profile = static_cast<uint32_t>(b >> 5);
  *level = static_cast<uint32_t>(b & 31);
}

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// --- Track checks -----------------------------------------------------------

struct TrackFacts {
  bool allSync = true;
  std::vector<const WalkedBox*> configs;
};

TrackFacts checkTrack(const std::vector<uint8_t>& file, const WalkedBox& root, const WalkedBox& trak, const Kind& kind) {
  TrackFacts facts;
  const WalkedBox* stbl = trak.find("stbl");
  EXPECT_NE(trak.first("tkhd"), nullptr);
  EXPECT_NE(trak.find("hdlr"), nullptr);
  if (!stbl) {
    ADD_FAILURE() << "no Box[stbl]";
    return facts;
  }
  const WalkedBox* stsd = stbl->first("stsd");
  if (!stsd) {
    ADD_FAILURE() << "no Box[stsd]";
    return facts;
  }
  FieldReader entries(file, *stsd);
  EXPECT_EQ(entries.u(4), stsd->children.size()) << "Box[stsd] entry_count";
  for (const WalkedBox& entry : stsd->children) {
    SCOPED_TRACE("sample entry " + entry.type);
    EXPECT_EQ(entry.type, "av01");
    if (entry.children.empty()) {
      ADD_FAILURE() << "empty sample entry";
      continue;
    }
    EXPECT_EQ(entry.children[0].type, "av1C") << "the configuration comes first";
    EXPECT_EQ(entry.all("av1C").size(), 1u);
    EXPECT_EQ(entry.all("ccst").size(), 1u) << "HEIF wants coding constraints in every image sequence entry";
    if (entry.first("auxi")) {
      std::vector<std::string> order;
      for (const WalkedBox& child : entry.children) order.push_back(child.type);
      EXPECT_EQ(order, (std::vector<std::string>{"av1C", "ccst", "auxi"}));
    }
    facts.configs.push_back(&entry.children[0]);
  }

  const WalkedBox* stsz = stbl->first("stsz");
  const WalkedBox* stts = stbl->first("stts");
  const WalkedBox* stsc = stbl->first("stsc");
  const WalkedBox* stco = stbl->first("stco") ? stbl->first("stco") : stbl->first("co64");
  if (!stsz || !stts || !stsc || !stco) {
    ADD_FAILURE() << "a sample table box is missing";
    return facts;
  }
  FieldReader sizes(file, *stsz);
  const uint64_t sampleSize = sizes.u(4);
  const uint64_t sampleCount = sizes.u(4);
  EXPECT_EQ(sampleCount, kind.frames);
  std::vector<uint64_t> sampleSizes;
  for (uint64_t i = 0; i < sampleCount && !sizes.failed; ++i) sampleSizes.push_back(sampleSize ? sampleSize : sizes.u(4));
  EXPECT_FALSE(sizes.failed);
  EXPECT_EQ(sizes.remaining(), 0u);

  FieldReader times(file, *stts);
  const uint64_t runs = times.u(4);
  uint64_t timed = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    timed += times.u(4);
    times.u(4);
  }
  EXPECT_FALSE(times.failed);
  EXPECT_EQ(timed, sampleCount) << "Box[stts] sample counts";

  FieldReader offsets(file, *stco);
  const uint64_t chunks = offsets.u(4);
  std::vector<uint64_t> chunkOffsets;
  for (uint64_t i = 0; i < chunks; ++i) chunkOffsets.push_back(offsets.u(stco->type == "co64" ? 8 : 4));
  EXPECT_FALSE(offsets.failed);
  EXPECT_EQ(offsets.remaining(), 0u);

  FieldReader toChunk(file, *stsc);
  const uint64_t stscEntries = toChunk.u(4);
  std::vector<std::pair<uint64_t, uint64_t>> runsOfChunks;  // first_chunk, samples_per_chunk
  for (uint64_t i = 0; i < stscEntries; ++i) {
    const uint64_t firstChunk = toChunk.u(4);
    const uint64_t perChunk = toChunk.u(4);
    toChunk.u(4);
    runsOfChunks.emplace_back(firstChunk, perChunk);
  }
  EXPECT_FALSE(toChunk.failed);
  if (runsOfChunks.empty()) {
    ADD_FAILURE() << "Box[stsc] is empty";
    return facts;
  }
  EXPECT_EQ(runsOfChunks[0].first, 1u);
  // Every sample lies inside a media data box, chunk by chunk.
  uint64_t sample = 0;
  for (size_t r = 0; r < runsOfChunks.size(); ++r) {
    const uint64_t last = r + 1 < runsOfChunks.size() ? runsOfChunks[r + 1].first - 1 : chunks;
    for (uint64_t chunk = runsOfChunks[r].first; chunk <= last && chunk <= chunks; ++chunk) {
      uint64_t at = chunkOffsets[chunk - 1];
      for (uint64_t k = 0; k < runsOfChunks[r].second && sample < sampleSizes.size(); ++k, ++sample) {
        bool inside = false;
        for (const WalkedBox* mdat : root.all("mdat"))
          inside = inside || (at >= mdat->payload && at + sampleSizes[sample] <= mdat->payload + mdat->payloadSize);
        EXPECT_TRUE(inside) << "sample " << sample + 1 << " at " << at;
        at += sampleSizes[sample];
      }
    }
  }
  EXPECT_EQ(sample, sampleCount) << "Box[stsc] runs over Box[" << stco->type << "] chunks";

  if (const WalkedBox* stss = stbl->first("stss")) {
    FieldReader sync(file, *stss);
    const uint64_t count = sync.u(4);
    uint64_t previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t number = sync.u(4);
      EXPECT_GT(number, previous) << "Box[stss] numbers increase";
      EXPECT_LE(number, sampleCount);
      previous = number;
      if (i == 0) {
        EXPECT_EQ(number, 1u) << "the first sample is a sync sample";
      }
    }
    EXPECT_FALSE(sync.failed);
    EXPECT_EQ(sync.remaining(), 0u);
    facts.allSync = count == sampleCount;
  }
  EXPECT_EQ(facts.allSync, kind.keyFramesOnly);
  return facts;
}

// --- The test ---------------------------------------------------------------

TEST(EncodeStructure, EveryKindOfFileFollowsTheContainerRules) {
  const auto gainMapCells = [] { return images(2, [](int) { return test::makeTestImageWithGainMap(128, 128); }); };
  const Kind kinds[] = {
      {"still with crop, rotation, mirror and XMP", [] { return writeStill(transformedStill()); }, 0, true, true},
      {"4:0:0", [] { return writeStill(still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV400, false)); }, 0, true},
      {"12-bit 4:4:4", [] { return writeStill(still(32, 32, 12, OXEL_PIXEL_FORMAT_YUV444, false)); }, 0, true},
      {"10-bit PQ with light levels", [] { return writeStill(hdrStill()); }, 0, true},
      {"lossless identity 4:4:4", [] { return writeStill(identityStill(), [](oxelEncoder* e) { e->quality = 100; }); },
       0, true},
      {"alpha", [] { return writeStill(still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, true)); }, 0, true},
      {"grid",
       [] { return writeGrid(images(4, [](int i) { return still(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false, i); }), 2, 2); },
       0, true},
      {"grid with alpha",
       [] { return writeGrid(images(2, [](int i) { return still(64, 64, 8, OXEL_PIXEL_FORMAT_YUV444, true, i); }), 2, 1); },
       0, true},
      {"layered",
       [] {
         return addAndFinish([](oxelEncoder* e) { e->extraLayerCount = 2; },
                             images(3, [](int i) { return still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, false, i); }));
       },
       0, true},
      {"layered with alpha",
       [] {
         return addAndFinish([](oxelEncoder* e) { e->extraLayerCount = 1; },
                             images(2, [](int i) { return still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, true, i); }));
       },
       0, true},
      {"layered grid",
       [] { return writeGrid(images(2, [](int i) { return still(64, 64, 8, OXEL_PIXEL_FORMAT_YUV420, false, i); }), 2, 1, 2); },
       0, true},
      {"sequence with key frames every 3, played 3 times",
       [] {
         return addAndFinish(
             [](oxelEncoder* e) {
               e->keyframeInterval = 3;
               e->repetitionCount = 2;
               e->timescale = 30;
             },
             images(6, [](int i) { return still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, false, i + 1); }));
       },
       6, false},
      {"sequence of key frames only",
       [] {
         return addAndFinish(nullptr, images(3, [](int i) { return still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, false, i + 1); }),
                             [](int) { return OXEL_ADD_IMAGE_FLAG_FORCE_KEYFRAME; });
       },
       3, true},
      {"sequence with alpha",
       [] {
         return addAndFinish([](oxelEncoder* e) { e->keyframeInterval = 2; },
                             images(4, [](int i) { return still(32, 32, 8, OXEL_PIXEL_FORMAT_YUV420, true, i + 1); }));
       },
       4, false},
      {"gain map", [] { return writeStill(test::makeTestImageWithGainMap(64, 48)); }, 0, true},
      {"gain map on a grid", [gainMapCells] { return writeGrid(gainMapCells(), 2, 1); }, 0, true},
  };

  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<uint8_t> file = kind.write();
    ASSERT_FALSE(file.empty());
    std::string error;
    const WalkedBox root = test::walkBoxes(file, &error);
    EXPECT_EQ(error, "");
    ASSERT_FALSE(root.children.empty());
    ASSERT_EQ(root.children[0].type, "ftyp");
    std::string major;
    const std::vector<std::string> brands = brandsOf(file, root.children[0], &major);

    // The items.
    ASSERT_EQ(root.all("meta").size(), 1u);
    const WalkedBox& meta = *root.first("meta");
    for (const char* type : {"hdlr", "pitm", "iloc", "iinf", "iprp"})
      EXPECT_EQ(meta.all(type).size(), 1u) << "Box[" << type << "] in Box[meta]";
    std::map<uint32_t, std::string> itemTypes;
    if (const WalkedBox* iinf = meta.first("iinf")) {
      for (const WalkedBox* infe : iinf->all("infe")) {
        FieldReader r(file, *infe);
        ASSERT_GE(infe->version, 2);
        const uint32_t id = static_cast<uint32_t>(r.u(infe->version == 2 ? 2 : 4));
        r.u(2);
        itemTypes[id] = r.fourcc();
        EXPECT_FALSE(r.failed);
      }
    }
    uint32_t primary = 0;
    if (const WalkedBox* pitm = meta.first("pitm")) {
      FieldReader r(file, *pitm);
      primary = static_cast<uint32_t>(r.u(pitm->version == 0 ? 2 : 4));
      EXPECT_FALSE(r.failed);
    }
    EXPECT_EQ(itemTypes.count(primary), 1u) << "the primary item " << primary << " exists";
    const WalkedBox* ipco = meta.find("ipco");
    const WalkedBox* ipma = meta.find("ipma");
    ASSERT_NE(ipco, nullptr);
    ASSERT_NE(ipma, nullptr);
    const auto associations = associationsOf(file, *ipma);
    bool toneMapped = false;
    std::vector<const WalkedBox*> configs;
    for (const auto& [id, type] : itemTypes) {
      SCOPED_TRACE("item " + std::to_string(id) + " " + type);
      toneMapped = toneMapped || type == "tmap";
      const bool coded = type == "av01";
      const bool image = coded || type == "grid" || type == "tmap";
      std::map<std::string, int> seen;
      bool transformSeen = false;
      const auto found = associations.find(id);
      for (const Association& a : found == associations.end() ? std::vector<Association>() : found->second) {
        ASSERT_GE(a.index, 1u);
        ASSERT_LE(a.index, ipco->children.size());
        const WalkedBox& property = ipco->children[a.index - 1];
        ++seen[property.type];
        const bool transform = property.type == "clap" || property.type == "irot" || property.type == "imir";
        if (transform || property.type == "av1C") {
          EXPECT_TRUE(a.essential) << "Box[" << property.type << "] association must be essential";
        }
        EXPECT_TRUE(transform || !transformSeen) << "Box[" << property.type << "] after a transformative property";
        transformSeen = transformSeen || transform;
        if (property.type == "av1C") configs.push_back(&property);
      }
      if (image) {
        EXPECT_EQ(seen["ispe"], 1);
      }
      if (id == primary && kind.transforms) {
        for (const char* transform : {"clap", "irot", "imir"}) EXPECT_EQ(seen[transform], 1) << transform;
      }
      if (coded) {
        EXPECT_EQ(seen["pixi"], 1);
        EXPECT_EQ(seen["av1C"], 1);
      }
    }

    // The tracks.
    const std::vector<const WalkedBox*> moovs = root.all("moov");
    bool someTrackAllSync = false;
    if (kind.frames == 0) {
      EXPECT_TRUE(moovs.empty());
    } else {
      ASSERT_EQ(moovs.size(), 1u);
      const std::vector<const WalkedBox*> traks = moovs[0]->all("trak");
      EXPECT_FALSE(traks.empty());
      for (size_t t = 0; t < traks.size(); ++t) {
        SCOPED_TRACE("track " + std::to_string(t + 1));
        const TrackFacts facts = checkTrack(file, root, *traks[t], kind);
        someTrackAllSync = someTrackAllSync || facts.allSync;
        configs.insert(configs.end(), facts.configs.begin(), facts.configs.end());
      }
    }

    // The brands: what the content needs, and nothing it does not support.
    const bool sequence = kind.frames != 0;
    EXPECT_EQ(major, sequence ? "avis" : "avif");
    EXPECT_TRUE(has(brands, "avif") && has(brands, "mif1")) << "items need the image brands";
    EXPECT_TRUE(has(brands, "miaf"));
    EXPECT_EQ(has(brands, "avis"), sequence);
    EXPECT_EQ(has(brands, "msf1"), sequence);
    if (has(brands, "msf1")) {
      EXPECT_TRUE(has(brands, "iso8"));
    }
    if (has(brands, "avio")) {
      EXPECT_TRUE(someTrackAllSync) << "avio needs an intra-only track";
    }
    EXPECT_EQ(has(brands, "tmap"), toneMapped);
    for (const WalkedBox* av1C : configs) {
      uint32_t profile = 0;
      uint32_t level = 0;
      profileAndLevel(file, *av1C, &profile, &level);
      // AVIF Baseline: Main profile up to level 5.1; Advanced: High up to 6.0.
      if (has(brands, "MA1B")) {
        EXPECT_TRUE(profile == 0 && level <= 13) << profile << " " << level;
      }
      if (has(brands, "MA1A")) {
        EXPECT_TRUE(profile <= 1 && level <= 16) << profile << " " << level;
      }
    }
  }
}

}  // namespace
}  // namespace oxel
