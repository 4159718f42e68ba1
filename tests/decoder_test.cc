// The decoder's parse on small hand-built files: the top-level walk, the
// meta box tables, limits, and the choice and description of the image.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/alloc_failure.h"
#include "decode/decoder_data.h"
#include "oxel/oxel.h"
#include "support/alloc_failure.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"
#include "support/corpus.h"
#include "support/decoder_owner.h"
#include "support/encoding.h"
#include "support/readers.h"

namespace oxel {
namespace {

using test::AvifBuilder;
using test::BoxBuilder;
using test::FullBox;

using test::DecoderOwner;

// Parses bytes from memory (kept alive by the caller) with optional
// settings; returns the result and leaves the decoder for inspection.
oxelResult parse(DecoderOwner* owner, const std::vector<uint8_t>& bytes,
                 const std::function<void(oxelDecoder*)>& configure = nullptr) {
  // Settings are applied before the parse, which reads them. An empty std::function tests false,
  // so callers that pass no settings get the decoder's defaults.
  if (configure) configure(owner->decoder);
  // EXPECT and not ASSERT: a fatal gtest assertion returns without a value and so compiles only in
  // functions returning void. A failure here is recorded and the parse still runs.
  EXPECT_EQ(oxelDecoderSetIOMemory(owner->decoder, bytes.data(), bytes.size()), OXEL_RESULT_OK);
  return oxelDecoderParse(owner->decoder);
}

// A still image: item 1, "av01", 64x64 8-bit 4:2:0, with a sequence header
// that carries BT.709 codes.
AvifBuilder stillImage(uint32_t width = 64, uint32_t height = 64) {
  // The same width and height go into the coded sequence header and into the item's image
  // properties, so the two agree. Tests that need them to differ build their own item instead of
  // starting from this one.
  AvifBuilder file;
  file.item(1, "av01", test::sequenceHeaderSample(width, height, true, 1, 1, 1, false))
      .imageProperties(1, width, height);
  return file;
}

// Walks the checks in the order the parse makes them, on one decoder that has no reader yet. The
// largest accepted imageSizeLimit is 268435456, which is 16384 x 16384; 0 and one pixel more are
// refused. Both refusals come although the reader is missing too, so the settings are checked
// first; only with a valid limit does the missing reader show as OXEL_RESULT_IO_NOT_SET.
TEST(DecoderParse, SettingsAndInputChecksComeFirst) {
  DecoderOwner owner;
  owner.decoder->imageSizeLimit = 0;
  EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_NOT_IMPLEMENTED);
  owner.decoder->imageSizeLimit = 268435457;
  EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_NOT_IMPLEMENTED);
  owner.decoder->imageSizeLimit = 268435456;
  EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_IO_NOT_SET);
  EXPECT_EQ(oxelDecoderReset(owner.decoder), OXEL_RESULT_OK) << "nothing parsed yet";
  EXPECT_EQ(oxelDecoderSetSource(owner.decoder, OXEL_DECODER_SOURCE_TRACKS), OXEL_RESULT_OK);
  // A zeroed oxelIO has a null read callback, which is the state under test. Only destroy is
  // filled in below, so that the reader can still be released.
  oxelIO empty = {};
  // Allocated with oxelAlloc because the destroy callback releases it with oxelFree; the two must
  // stay a pair. After oxelDecoderSetIO the test does not free the reader itself.
  oxelIO* io = static_cast<oxelIO*>(oxelAlloc(sizeof(oxelIO)));
  *io = empty;
  io->destroy = [](oxelIO* self) { oxelFree(self); };
  oxelDecoderSetIO(owner.decoder, io);
  EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_IO_NOT_SET) << "a reader without read";
}

// Pins the values a caller gets without touching the settings, on which other tests here lean: the
// item size cases count on 268435456 pixels and 32768 per side, and the cases expecting a [Strict]
// message count on OXEL_STRICT_ENABLED. The image and the parse state do not exist before the
// first parse.
TEST(DecoderParse, Defaults) {
  DecoderOwner owner;
  const oxelDecoder* d = owner.decoder;
  EXPECT_EQ(d->maxThreads, 1);
  EXPECT_EQ(d->imageSizeLimit, 268435456u);
  EXPECT_EQ(d->imageDimensionLimit, 32768u);
  EXPECT_EQ(d->imageCountLimit, 2592000u);
  EXPECT_EQ(d->strictFlags, static_cast<uint32_t>(OXEL_STRICT_ENABLED));
  EXPECT_EQ(d->imageContentToDecode, static_cast<uint32_t>(OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA));
  EXPECT_EQ(d->image, nullptr);
  EXPECT_EQ(d->data, nullptr);
}

// Each case is a whole file put together from ready-made boxes, so that the order, repetition and
// length of the top-level boxes can be varied freely. The message is compared as well as the
// result, because several cases share OXEL_RESULT_BMFF_PARSE_FAILED and differ only in the rule
// that was broken.
TEST(DecoderParse, TopLevelWalk) {
  const std::vector<uint8_t> still = stillImage().build();
  const std::vector<uint8_t> ftyp = test::ftypBox("avif", 0, {"mif1", "avif"});
  // The meta box alone, without the ftyp and the media data that build() puts around it. The cases
  // place it before, after or twice behind an ftyp of their own choice.
  const std::vector<uint8_t> meta = stillImage().metaBox();
  // Cutting the last byte leaves the size in the box header as it was: the header still promises
  // 204 bytes of payload, but 203 follow. That is the pair of numbers the expected message names.
  std::vector<uint8_t> shortMeta = test::concat({ftyp, meta});
  shortMeta.pop_back();
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"empty input", {}, OXEL_RESULT_INVALID_FTYP, "The file has no Box[ftyp]"},
      {"unknown box before ftyp", test::concat({BoxBuilder("abcd").u32(7).bytes(), still}), OXEL_RESULT_OK, ""},
      {"free before ftyp", test::concat({BoxBuilder("free").bytes(), still}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[free] comes before Box[ftyp]"},
      {"meta before ftyp", test::concat({meta, ftyp}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[meta] comes before Box[ftyp]"},
      {"only ftyp", ftyp, OXEL_RESULT_TRUNCATED_DATA, "The file ends before the Box[meta] its brands require"},
      {"meta one byte short", shortMeta, OXEL_RESULT_TRUNCATED_DATA,
       "Box[meta] payload of 204 bytes, but only 203 bytes could be read"},
      {"second ftyp", test::concat({ftyp, ftyp, meta}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[ftyp] appears more than once"},
      {"second meta", test::concat({test::ftypBox("avif", 0, {"tmap"}), meta, meta}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[meta] appears more than once"},
      {"no compatible brand", test::concat({test::ftypBox("mif1", 0, {"mif1", "AVIF"}), meta}),
       OXEL_RESULT_INVALID_FTYP, "Box[ftyp] has no brand this decoder reads (major brand 'mif1')"},
      {"brands not a multiple of 4", test::concat({BoxBuilder("ftyp").fourcc("avif").u32(0).u16(0).bytes(), meta}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[ftyp] contains a compatible brands section that isn't divisible by 4 [2]"},
      {"no ftyp at all", BoxBuilder("abcd").bytes(), OXEL_RESULT_INVALID_FTYP, "The file has no Box[ftyp]"},
      {"avis without moov", test::concat({test::ftypBox("avis", 0, {"avis"}), meta}), OXEL_RESULT_TRUNCATED_DATA,
       "The file ends before the Box[moov] its brands require"},
      {"tmap brand without tmap item", test::concat({test::ftypBox("avif", 0, {"avif", "tmap"}), meta}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "The 'tmap' brand is present but there is no tone-mapped derived item"},
      {"skipped box of size 0", test::concat({ftyp, BoxBuilder("abcd").extendsToEnd().bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[abcd] extends to the end of the file before the required boxes"},
      {"box header cut short", test::concat({ftyp, {0, 0, 0}}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "File-level box header: Failed to read 4 bytes, truncated data?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderOwner owner;
    EXPECT_EQ(parse(&owner, c.bytes), c.expected) << owner.decoder->diag.error;
    // A successful case expects the empty string, so a parse that succeeds must leave no text
    // behind in the diagnostics.
    EXPECT_STREQ(owner.decoder->diag.error, c.message);
  }
}

// A reader that answers at any offset with the same box header: a box that
// claims almost 2^64 bytes must not make the walk's offsets wrap around.
TEST(DecoderParse, OffsetsNearTheEndOfTheAddressRange) {
  // The callbacks receive a pointer to the io member and cast it back to Endless. That works
  // because io is the first member and so has the address of the whole object; a member placed
  // before it would break both casts.
  struct Endless {
    oxelIO io;
    std::vector<uint8_t> header;
  };
  auto* reader = new Endless{{}, {}};
  // ftyp (20 bytes) first, then at every later offset a box whose size puts
  // the next header 4 bytes before 2^64, where its own 16 bytes would wrap.
  reader->header = BoxBuilder("abcd").largeSize().bytes();
  // UINT64_MAX - 23 is 2^64 - 24. The box starts behind the 20-byte ftyp, so the next one would
  // start at 20 + 2^64 - 24 = 2^64 - 4. Adding the 16 bytes of a large-size header to that passes
  // 2^64 and would come out as 12.
  const uint64_t huge = UINT64_MAX - 23;
  // Writes the 64-bit size, most significant byte first, over bytes 8 to 15: it follows the 4-byte
  // size and the 4-byte type. The shift runs from 56 for byte 8 down to 0 for byte 15.
  for (int i = 0; i < 8; ++i) reader->header[8 + i] = static_cast<uint8_t>(huge >> (56 - 8 * i));
  // The lambda has to convert to a plain function pointer and so can capture nothing; it reaches
  // the header through the io pointer. The ftyp is a static local because out->data points into it
  // and is still used after the callback has returned.
  reader->io.read = [](oxelIO* io, uint32_t, uint64_t offset, size_t size, oxelROData* out) {
    static const std::vector<uint8_t> ftyp = test::ftypBox("avif", 0, {"avif"});
    auto* self = reinterpret_cast<Endless*>(io);
    // Reads that start inside the ftyp get its remaining bytes, at most 12 for a read at offset 8.
    // From offset 20 on the answer is the abcd header wherever the read starts, and the shorter of
    // the requested size and 16 bytes.
    if (offset < ftyp.size()) {
      out->data = ftyp.data() + offset;
      out->size = std::min<size_t>(size, ftyp.size() - static_cast<size_t>(offset));
    } else {
      out->data = self->header.data();
      out->size = std::min(size, self->header.size());
    }
    return OXEL_RESULT_OK;
  };
  // The object came from new as an Endless, so it has to be deleted as one: deleting through the
  // oxelIO type would not run the destructor of the header vector.
  reader->io.destroy = [](oxelIO* io) { delete reinterpret_cast<Endless*>(io); };
  DecoderOwner owner;
  oxelDecoderSetIO(owner.decoder, &reader->io);
  EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_BMFF_PARSE_FAILED);
}

TEST(DecoderParse, MetaExtendingToTheEnd) {
  // A size-0 'meta' box runs to the end of the file. With an nclx colour
  // description nothing else is needed to describe the image.
  AvifBuilder file = stillImage();
  file.property(1, test::nclxBox(1, 1, 1, false));
  // The first four bytes of a box are its size, and 0 there means that the box runs to the end of
  // the file. The builder writes the true size, so it is overwritten by hand; the meta box has to
  // be the last one in the file for this to describe it correctly.
  std::vector<uint8_t> meta = file.metaBox();
  meta[0] = meta[1] = meta[2] = meta[3] = 0;
  const auto bytes = test::concat({test::ftypBox("avif", 0, {"avif"}), meta});
  // The end of a size-0 box depends on where the file ends, so the same bytes are parsed once from
  // a reader that reports its size and once from one that does not. Both have to give the same
  // description.
  for (bool knowsSize : {true, false}) {
    DecoderOwner owner;
    oxelDecoderSetIO(owner.decoder, &test::createDripReader(bytes, bytes.size(), true, knowsSize, nullptr)->io);
    EXPECT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    EXPECT_EQ(owner.decoder->image->width, 64u);
  }
}

// The read log stands in for a look inside the walk: it lists the offset of each read the parse
// made, which shows how far the parse went into the file.
TEST(DecoderParse, StopsBeforeMediaData) {
  const std::vector<uint8_t> bytes = stillImage().build();
  test::ReadLog log;
  DecoderOwner owner;
  oxelDecoderSetIO(owner.decoder, &test::createDripReader(bytes, bytes.size(), true, true, &log)->io);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  // The 'mdat' box header is never read: after 'meta' the walk has what the
  // brands require. The one read inside 'mdat' is the sequence header prefix.
  const size_t mdatHeader = bytes.size() - test::sequenceHeaderSample(64, 64, true, 1, 1, 1, false).size() - 8;
  for (const auto& read : log.reads) {
    EXPECT_NE(read.offset, mdatHeader) << "read the mdat header";
  }
}

// One decoder is parsed again and again while the data grows. A parse that ends in
// OXEL_RESULT_WAITING_ON_IO must leave the decoder in a state from which the next call can start
// over, and the call after the last byte of meta has arrived must succeed.
TEST(DecoderParse, WaitsForTheMetaBoxThenSucceeds) {
  AvifBuilder file = stillImage();
  // Codes other than the 1, 1, 1 of the sequence header, so the values checked at the end can only
  // have come from this property.
  file.property(1, test::nclxBox(1, 13, 6, true));
  const std::vector<uint8_t> bytes = file.build();
  // The sum of the ftyp and meta boxes, which open the file. The brands listed here have to be
  // those build() writes: each compatible brand takes four bytes, so a list of another length
  // would move the end.
  const size_t metaEnd = test::ftypBox("avif", 0, {"avif", "mif1", "miaf"}).size() + file.metaBox().size();
  test::DripReader* reader = test::createDripReader(bytes, 0, false, false, nullptr);
  DecoderOwner owner;
  oxelDecoderSetIO(owner.decoder, &reader->io);
  // Steps of 7 do not line up with the 4-byte fields of the boxes, so the data stops at many
  // different places inside headers and fields. The loop ends below metaEnd, so at least one byte
  // of meta is missing each time.
  for (size_t available = 0; available < metaEnd; available += 7) {
    reader->available = available;
    ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_WAITING_ON_IO) << available;
  }
  // With an nclx colour description nothing of the coded data is needed.
  reader->available = metaEnd;
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  EXPECT_EQ(owner.decoder->image->colorPrimaries, 1);
  EXPECT_EQ(owner.decoder->image->transferCharacteristics, 13);
  EXPECT_EQ(owner.decoder->image->matrixCoefficients, 6);
  EXPECT_EQ(owner.decoder->image->yuvRange, OXEL_RANGE_FULL);
}

// One variation of the plain still image with the outcome of its parse. The edit gets a builder
// that already holds stillImage(); it may add to it, or assign a new AvifBuilder when something
// has to be absent, since the edits have no way of removing a property.
struct MetaCase {
  const char* name;
  std::function<void(AvifBuilder&)> edit;
  oxelResult expected;
  const char* message;  // exact diag text, or null for "no message"
  std::function<void(oxelDecoder*)> configure = nullptr;
};

void runMetaCases(const std::vector<MetaCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AvifBuilder file = stillImage();
    c.edit(file);
    // Declared before the decoder, and so destroyed after it. The decoder reads from this memory
    // without the test keeping another copy, so the order of the two declarations matters.
    const std::vector<uint8_t> bytes = file.build();
    DecoderOwner owner;
    EXPECT_EQ(parse(&owner, bytes, c.configure), c.expected) << owner.decoder->diag.error;
    EXPECT_STREQ(owner.decoder->diag.error, c.message ? c.message : "");
  }
}

TEST(DecoderParse, ItemSizeChecks) {
  // The cases separate the two limits. 20000 x 20000 is 400,000,000 pixels, over the limit of
  // 268,435,456, although each side is below 32768. 40000 x 100 is only 4,000,000 pixels but too
  // wide. 65536 x 65536 is 2^32, which would be 0 in 32-bit arithmetic and must not slip through.
  // The 3-byte payloads are placeholders, as the size check ends the parse before their content
  // counts.
  runMetaCases({
      {"too many pixels", [](AvifBuilder& f) { f = AvifBuilder(); f.item(1, "av01", {1, 2, 3}).imageProperties(1, 20000, 20000); },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] dimensions are too large [20000x20000]"},
      {"65536 square", [](AvifBuilder& f) { f = AvifBuilder(); f.item(1, "av01", {1, 2, 3}).imageProperties(1, 65536, 65536); },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] dimensions are too large [65536x65536]"},
      {"too wide", [](AvifBuilder& f) { f = AvifBuilder(); f.item(1, "av01", {1, 2, 3}).imageProperties(1, 40000, 100); },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] dimensions are too large [40000x100]"},
      {"zero height", [](AvifBuilder& f) { f = AvifBuilder(); f.item(1, "av01", {1, 2, 3}).imageProperties(1, 16, 0); },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] has an invalid size [16x0]"},
      {"no ispe",
       [](AvifBuilder& f) {
         // Starts from an empty builder, because the item of stillImage() already carries an ispe
         // and the case needs one without it.
         f = AvifBuilder();
         f.item(1, "av01", {1, 2, 3}).property(1, test::av1CBox(8, false, true, true), true);
       },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] is missing a mandatory ispe property"},
      {"alpha without ispe, strict",
       [](AvifBuilder& f) {
         // The auxC property and the auxl reference make item 2 the alpha plane of item 1. With
         // the default strict flags its missing ispe is an error of its own, with a different
         // message from that of an ordinary item; AlphaItem covers the lenient side.
         f.item(2, "av01", {1, 2, 3}).property(2, test::alphaAuxCBox()).reference("auxl", 2, {1});
       },
       OXEL_RESULT_BMFF_PARSE_FAILED, "[Strict] Alpha auxiliary image item ID [2] is missing a mandatory ispe property"},
      {"item that is not an image needs no ispe", [](AvifBuilder& f) { f.item(5, "abcd", {1}); }, OXEL_RESULT_OK,
       nullptr},
  });
  // Without the dimension limit only the pixel count counts.
  AvifBuilder wide;
  // The coded header says 64 x 64 while ispe says 40000 x 100. The width checked below is the one
  // from ispe, so the parse describes the image from its property and does not compare it with the
  // header.
  wide.item(1, "av01", test::sequenceHeaderSample(64, 64, true, 1, 1, 1, false)).imageProperties(1, 40000, 100);
  const auto bytes = wide.build();
  DecoderOwner owner;
  // A limit of 0 switches the dimension check off. The 4,000,000 pixels are still below
  // imageSizeLimit, so the image passes.
  EXPECT_EQ(parse(&owner, bytes, [](oxelDecoder* d) { d->imageDimensionLimit = 0; }), OXEL_RESULT_OK)
      << owner.decoder->diag.error;
  EXPECT_EQ(owner.decoder->image->width, 40000u);
}

TEST(DecoderParse, MetaBoxErrors) {
  // Takes the children as finished bytes and puts them behind the meta version and flags in the
  // order given. That lets a case leave out, repeat or reorder boxes that AvifBuilder would place
  // correctly.
  const auto bytesOf = [](const std::vector<std::vector<uint8_t>>& children) {
    BoxBuilder meta = FullBox("meta", 0, 0);
    for (const auto& child : children) meta.raw(child);
    return test::concat({test::ftypBox("avif", 0, {"avif"}), meta.bytes()});
  };
  // A complete handler box: pre_defined 0, the handler type, three reserved words and an empty
  // name. Only the type varies here; the case with a nonzero pre_defined value spells the box out.
  const auto hdlr = [](const char* type) {
    return FullBox("hdlr", 0, 0).u32(0).fourcc(type).u32(0).u32(0).u32(0).string("").bytes();
  };
  // An iloc without items. The two halves of 0x44 give the widths of the extent offset and extent
  // length, 4 bytes each, and the next byte gives no width to the base offset. It is valid, so
  // that only its place or its repetition can fail a case.
  const auto iloc = FullBox("iloc", 0, 0).u8(0x44).u8(0).u16(0).bytes();
  // The overflow cases each go just past a boundary. The offset case adds 1 to a base of 2^64 - 1.
  // The length case declares 2^32, one more than 32 bits hold. The item size case has two lengths
  // that fit by themselves, 0xFFFFFFF0 and 0x20, but their sum is 2^32 + 16.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"no children", bytesOf({}), OXEL_RESULT_BMFF_PARSE_FAILED, "Box[meta] has no child boxes"},
      {"hdlr not first", bytesOf({iloc, hdlr("pict")}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[meta] does not have a Box[hdlr] as its first child box"},
      {"not a picture handler", bytesOf({hdlr("vide")}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[hdlr] handler_type is not 'pict'"},
      {"second hdlr", bytesOf({hdlr("pict"), hdlr("pict")}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[meta] contains a duplicate unique box of type 'hdlr'"},
      {"second iloc", bytesOf({hdlr("pict"), iloc, iloc}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[meta] contains a duplicate unique box of type 'iloc'"},
      {"hdlr pre_defined", bytesOf({FullBox("hdlr", 0, 0).u32(1).fourcc("pict").u32(0).u32(0).u32(0).string("").bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[hdlr] contains a pre_defined value that is nonzero"},
      {"meta version 1", test::concat({test::ftypBox("avif", 0, {"avif"}), FullBox("meta", 1, 0).raw(hdlr("pict")).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[meta]: Expecting box version 0, got version 1"},
      {"iloc version 3", bytesOf({hdlr("pict"), FullBox("iloc", 3, 0).u16(0).u16(0).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has an unsupported version [3]"},
      {"iloc offset size 2", bytesOf({hdlr("pict"), FullBox("iloc", 0, 0).u8(0x24).u8(0).u16(0).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has an invalid size"},
      {"iloc item 0", bytesOf({hdlr("pict"), FullBox("iloc", 0, 0).u8(0x44).u8(0).u16(1).u16(0).u16(0).u16(0).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has an invalid item ID [0]"},
      {"iloc construction method 2",
       bytesOf({hdlr("pict"), FullBox("iloc", 1, 0).u8(0x44).u8(0).u16(1).u16(1).u16(2).u16(0).u16(0).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has an unsupported construction method [2]"},
      {"iloc reserved bits",
       bytesOf({hdlr("pict"), FullBox("iloc", 1, 0).u8(0x44).u8(0).u16(1).u16(1).u16(0x10).u16(0).u16(0).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has a non null reserved field [1]"},
      {"iloc duplicate extents",
       bytesOf({hdlr("pict"), FullBox("iloc", 0, 0).u8(0x44).u8(0).u16(2).u16(1).u16(0).u16(1).u32(0).u32(4)
                                  .u16(1).u16(0).u16(1).u32(0).u32(4).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] contains duplicate sets of extents"},
      {"iloc offset overflow",
       bytesOf({hdlr("pict"), FullBox("iloc", 0, 0).u8(0x88).u8(0x80).u16(1).u16(1).u16(0).u64(UINT64_MAX).u16(1)
                                  .u64(1).u64(1).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED,
       "Item ID [1] contains an extent offset which overflows: [base: 18446744073709551615 offset:1]"},
      {"iloc length overflow",
       bytesOf({hdlr("pict"), FullBox("iloc", 0, 0).u8(0x48).u8(0).u16(1).u16(1).u16(0).u16(1).u32(0)
                                  .u64(uint64_t{1} << 32).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] contains an extent length which overflows: [4294967296]"},
      {"iloc item size overflow",
       bytesOf({hdlr("pict"), FullBox("iloc", 0, 0).u8(0x44).u8(0).u16(1).u16(1).u16(0).u16(2).u32(0)
                                  .u32(0xFFFFFFF0).u32(0).u32(0x20).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED,
       "Item ID [1] contains an extent length which overflows the item size: [32, 4294967280]"},
      {"infe version 1",
       bytesOf({hdlr("pict"), FullBox("iinf", 0, 0).u16(1).child(FullBox("infe", 1, 0).u16(1).u16(0).fourcc("av01").string(""))
                                  .bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[infe]: Expecting box version 2 or 3, got version 1"},
      {"iinf with another box",
       bytesOf({hdlr("pict"), FullBox("iinf", 0, 0).u16(1).child(FullBox("abcd", 2, 0).u16(1)).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iinf] contains a box that isn't type 'infe'"},
      {"iinf version 2", bytesOf({hdlr("pict"), FullBox("iinf", 2, 0).u16(0).bytes()}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[iinf] has an unsupported version 2"},
      {"empty idat", bytesOf({hdlr("pict"), BoxBuilder("idat").bytes()}), OXEL_RESULT_BMFF_PARSE_FAILED,
       "idat box has a length of 0"},
      {"iprp without ipco first", bytesOf({hdlr("pict"), BoxBuilder("iprp").child(FullBox("ipma", 0, 0).u32(0)).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Failed to find Box[ipco] as the first box in Box[iprp]"},
      {"iprp with another box",
       bytesOf({hdlr("pict"), BoxBuilder("iprp").child(BoxBuilder("ipco")).child(BoxBuilder("free")).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iprp] contains a box that isn't type 'ipma'"},
      {"iref item 0", bytesOf({hdlr("pict"), FullBox("iref", 0, 0).child(BoxBuilder("auxl").u16(0).u16(0)).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iref] has an invalid item ID [0]"},
      {"iref count past its box",
       bytesOf({hdlr("pict"), FullBox("iref", 0, 0).child(BoxBuilder("cdsc").u16(7).u16(3).u16(1).u16(2)).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[cdsc] reference count 3 does not fit the box"},
      // The next reference box starts where this one's size says, not where
      // its targets end.
      {"iref box with trailing bytes",
       bytesOf({hdlr("pict"), FullBox("iref", 0, 0).child(BoxBuilder("cdsc").u16(7).u16(1).u16(1).u16(0xFFFF))
                                  .child(BoxBuilder("auxl").u16(0).u16(0)).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iref] has an invalid item ID [0]"},
      {"iref to item 0 is ignored",
       bytesOf({hdlr("pict"), FullBox("iref", 0, 0).child(BoxBuilder("auxl").u16(2).u16(1).u16(0)).bytes()}),
       OXEL_RESULT_MISSING_IMAGE_ITEM, "Primary item not specified"},
      {"iref version 2 ignored", bytesOf({hdlr("pict"), FullBox("iref", 2, 0).u32(0xFFFFFFFF).bytes()}),
       OXEL_RESULT_MISSING_IMAGE_ITEM, "Primary item not specified"},
      {"two dimg boxes from one item",
       bytesOf({hdlr("pict"), FullBox("iref", 0, 0).child(BoxBuilder("dimg").u16(1).u16(1).u16(2))
                                  .child(BoxBuilder("dimg").u16(1).u16(1).u16(3)).bytes()}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [1] has more than one Box[dimg]"},
      {"dimg input listed twice",
       bytesOf({hdlr("pict"), FullBox("iref", 0, 0).child(BoxBuilder("dimg").u16(1).u16(3).u16(3).u16(4).u16(3)).bytes()}),
       OXEL_RESULT_INVALID_IMAGE_GRID, "Box[dimg] of item ID [1] lists item ID [3] twice"},
      {"input of two derived items",
       bytesOf({hdlr("pict"), FullBox("iref", 0, 0).child(BoxBuilder("dimg").u16(1).u16(1).u16(3))
                                  .child(BoxBuilder("dimg").u16(2).u16(1).u16(3)).bytes()}),
       OXEL_RESULT_NOT_IMPLEMENTED, "Item ID [3] is an input of both item ID [1] and item ID [2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderOwner owner;
    // None of these files names a primary item. Input that the meta parser accepts or ignores
    // therefore ends in OXEL_RESULT_MISSING_IMAGE_ITEM, which shows that the box under test was
    // passed and the parse went on to choosing the image.
    EXPECT_EQ(parse(&owner, c.bytes), c.expected) << owner.decoder->diag.error;
    EXPECT_STREQ(owner.decoder->diag.error, c.message ? c.message : "");
  }
}

// 'ipma' boxes are written by hand here: the builder writes only valid ones.
std::vector<uint8_t> fileWithAssociations(const std::vector<std::vector<uint8_t>>& ipmaBoxes,
                                          const std::vector<std::vector<uint8_t>>& properties) {
  // The ipco box has to be the first child of iprp, followed by the ipma boxes in the order given.
  // The file holds no primary item, so associations without a fault end in "Primary item not
  // specified" and not in success.
  BoxBuilder ipco("ipco");
  for (const auto& p : properties) ipco.raw(p);
  BoxBuilder iprp("iprp");
  iprp.child(ipco);
  for (const auto& box : ipmaBoxes) iprp.raw(box);
  BoxBuilder meta = FullBox("meta", 0, 0);
  meta.child(FullBox("hdlr", 0, 0).u32(0).fourcc("pict").u32(0).u32(0).u32(0).string("")).child(iprp);
  return test::concat({test::ftypBox("avif", 0, {"avif"}), meta.bytes()});
}

TEST(DecoderParse, PropertyAssociationErrors) {
  // Associations count properties from 1: 1 is ispe, 2 irot, 3 av1C, 4 a1lx and 5 the uuid box.
  // Index 6 is thus the first one past the list, reported from 0 as [5]. Reordering this list
  // would change what the cases below test.
  const std::vector<std::vector<uint8_t>> props = {test::ispeBox(8, 8), test::irotBox(1), test::av1CBox(8, false, true, true),
                                                   BoxBuilder("a1lx").u8(0).u16(1).u16(2).u16(3).bytes(), BoxBuilder("uuid").usertype({}).bytes()};
  // Writes one ipma box in the layout its version and flags ask for. The entries use one notation
  // for all layouts: the top bit of a byte (0x80) marks the property as essential, and the low
  // seven bits are its index.
  const auto ipma = [](uint8_t version, uint32_t flags, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& entries) {
    BoxBuilder box = FullBox("ipma", version, flags);
    box.u32(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
      // Version 0 stores item IDs in 16 bits, later versions in 32. The case with version 2 uses
      // the wide form too, although it is refused for its version and flags pair.
      if (version == 0) box.u16(e.first); else box.u32(e.first);
      box.u8(static_cast<uint8_t>(e.second.size()));
      // 15-bit indices with flags bit 0: the essential bit moves to the top.
      for (uint8_t a : e.second) {
        // In the wide form the essential bit is bit 15, so 0x80 moves up by 8 and the index stays:
        // 0x84 becomes 0x8004. In the narrow form the byte is already laid out as the box wants
        // it.
        if (flags & 1) box.u16(static_cast<uint16_t>(((a & 0x80) << 8) | (a & 0x7F))); else box.u8(a);
      }
    }
    return box.bytes();
  };
  // Versions 0 and 1 with flags 0 and 1 make four distinct pairs, and a file with one box of each
  // passes. The fifth box brings a new pair, version 2 with flags 0, and goes over the count. Two
  // boxes with the same pair are accepted as long as they describe different items; the same item
  // in two boxes is an error even when the pairs differ.
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> boxes;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"unordered items", {ipma(0, 0, {{2, {1}}, {1, {1}}})}, OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[ipma] item IDs are not ordered by increasing ID"},
      {"item 0", {ipma(0, 0, {{0, {1}}})}, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[ipma] has an invalid item ID [0]"},
      {"same item twice", {ipma(0, 0, {{1, {1}}}), ipma(1, 0, {{1, {1}}})}, OXEL_RESULT_BMFF_PARSE_FAILED,
       "Duplicate Box[ipma] for item ID [1]"},
      {"essential index 0", {ipma(0, 0, {{1, {0x80}}})}, OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[ipma] for item ID [1] contains an illegal essential property index 0"},
      {"index past the list", {ipma(0, 0, {{1, {6}}})}, OXEL_RESULT_BMFF_PARSE_FAILED,
       "Box[ipma] for item ID [1] contains an illegal property index [5] (out of [5] properties)"},
      {"irot not essential", {ipma(0, 0, {{1, {2}}})}, OXEL_RESULT_BMFF_PARSE_FAILED,
       "Item ID [1] has a irot property association which must be marked essential, but is not"},
      {"a1lx essential", {ipma(0, 0, {{1, {0x84}}})}, OXEL_RESULT_BMFF_PARSE_FAILED,
       "Item ID [1] has a a1lx property association which must not be marked essential, but is"},
      // Real files with alpha split their associations this way.
      {"same version and flags twice", {ipma(0, 0, {{1, {1}}}), ipma(0, 0, {{2, {1}}})}, OXEL_RESULT_MISSING_IMAGE_ITEM,
       "Primary item not specified"},
      {"four distinct pairs pass",
       {ipma(0, 0, {{1, {1}}}), ipma(0, 1, {{2, {0, 1}}}), ipma(1, 0, {{3, {1}}}), ipma(1, 1, {{4, {0, 1}}})},
       OXEL_RESULT_MISSING_IMAGE_ITEM, "Primary item not specified"},
      {"a fifth fails",
       {ipma(0, 0, {{1, {1}}}), ipma(0, 1, {{2, {0, 1}}}), ipma(1, 0, {{3, {1}}}), ipma(1, 1, {{4, {0, 1}}}),
        ipma(2, 0, {{5, {1}}})},
       OXEL_RESULT_BMFF_PARSE_FAILED, "Exceeded possible count of unique ipma version and flags tuples"},
      {"index 0 without essential is ignored", {ipma(0, 0, {{1, {0}}})}, OXEL_RESULT_MISSING_IMAGE_ITEM,
       "Primary item not specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fileWithAssociations(c.boxes, props);
    DecoderOwner owner;
    EXPECT_EQ(parse(&owner, bytes), c.expected) << owner.decoder->diag.error;
    EXPECT_STREQ(owner.decoder->diag.error, c.message);
  }
}

// Puts one property of each described kind on a single item and checks where it ends up in the
// image. The size is not square and the values differ from the defaults, so swapped or unset
// fields would show.
TEST(DecoderParse, DescribesTheImage) {
  AvifBuilder file = stillImage(100, 60);
  const std::vector<uint8_t> profile(100, 0x42);
  file.property(1, test::iccBox(profile))
      .property(1, test::nclxBox(9, 16, 9, false))
      .property(1, test::clliBox(1000, 400))
      .property(1, test::paspBox(4, 3))
      .property(1, test::irotBox(3), true)
      .property(1, test::imirBox(1), true)
      .property(1, BoxBuilder("abcd").u32(0xDEADBEEF).bytes())
      .item(7, "Exif", test::exifPayload())
      .reference("cdsc", 7, {1})
      .mimeItem(8, "application/rdf+xml", {'<', 'x', '/', '>'})
      .reference("cdsc", 8, {1});
  const auto bytes = file.build();
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << owner.decoder->diag.error;
  const oxelDecoder* d = owner.decoder;
  const oxelImage* image = d->image;
  EXPECT_EQ(image->width, 100u);
  EXPECT_EQ(image->height, 60u);
  EXPECT_EQ(image->depth, 8u);
  EXPECT_EQ(image->yuvFormat, OXEL_PIXEL_FORMAT_YUV420);
  ASSERT_EQ(image->icc.size, profile.size());
  EXPECT_EQ(memcmp(image->icc.data, profile.data(), profile.size()), 0);
  // The sequence header carries 1, 1, 1, the nclx property 9, 16, 9. The property decides when a
  // file has both.
  EXPECT_EQ(image->colorPrimaries, 9);
  EXPECT_EQ(image->transferCharacteristics, 16);
  EXPECT_EQ(image->matrixCoefficients, 9);
  EXPECT_EQ(image->yuvRange, OXEL_RANGE_LIMITED);
  EXPECT_EQ(image->clli.maxCLL, 1000);
  EXPECT_EQ(image->clli.maxPALL, 400);
  EXPECT_EQ(image->transformFlags, static_cast<uint32_t>(OXEL_TRANSFORM_PASP | OXEL_TRANSFORM_IROT | OXEL_TRANSFORM_IMIR));
  EXPECT_EQ(image->pasp.hSpacing, 4u);
  EXPECT_EQ(image->irot.angle, 3);
  EXPECT_EQ(image->imir.axis, 1);
  const auto exif = test::exifPayload();
  // The Exif item begins with a 4-byte offset to the TIFF header. It belongs to the file format
  // and not to the metadata, so the image holds the payload without these four bytes.
  ASSERT_EQ(image->exif.size, exif.size() - 4);
  EXPECT_EQ(memcmp(image->exif.data, exif.data() + 4, exif.size() - 4), 0);
  ASSERT_EQ(image->xmp.size, 4u);
  EXPECT_EQ(memcmp(image->xmp.data, "<x/>", 4), 0);
  // Only a property the decoder does not know is handed on as raw bytes. The others on this item
  // have fields of their own in the image and are not listed here a second time.
  ASSERT_EQ(image->numProperties, 1u);
  EXPECT_EQ(memcmp(image->properties[0].boxtype, "abcd", 4), 0);
  ASSERT_EQ(image->properties[0].boxPayload.size, 4u);
  EXPECT_EQ(image->properties[0].boxPayload.data[0], 0xDE);
  EXPECT_EQ(d->imageCount, 1);
  // The index is -1 after the parse because no frame has been decoded yet; the image so far holds
  // only its description.
  EXPECT_EQ(d->imageIndex, -1);
  // A still is presented as a sequence of one frame that lasts one unit of a timescale of 1, which
  // gives a duration of 1 second.
  EXPECT_EQ(d->timescale, 1u);
  EXPECT_DOUBLE_EQ(d->duration, 1.0);
  EXPECT_EQ(d->imageTiming.timescale, 1u);
  EXPECT_DOUBLE_EQ(d->imageTiming.duration, 1.0);
  EXPECT_EQ(d->alphaPresent, 0);
  EXPECT_EQ(d->ioStats.colorOBUSize, test::sequenceHeaderSample(100, 60, true, 1, 1, 1, false).size());
  EXPECT_EQ(d->progressiveState, OXEL_PROGRESSIVE_STATE_UNAVAILABLE);

  // The ignore settings keep the payloads out.
  DecoderOwner ignoring;
  // A second decoder is used because both settings have to be in place before its parse. The file
  // is the same, so the empty payloads come from the settings alone.
  ASSERT_EQ(parse(&ignoring, bytes, [](oxelDecoder* dec) { dec->ignoreExif = dec->ignoreXMP = 1; }), OXEL_RESULT_OK);
  EXPECT_EQ(ignoring.decoder->image->exif.size, 0u);
  EXPECT_EQ(ignoring.decoder->image->xmp.size, 0u);
}

TEST(DecoderParse, ColourFromTheSequenceHeaderReadsOnlyItsStart) {
  AvifBuilder file;
  // Without an nclx property the colour codes have to be read from the coded data. The last
  // argument makes the sample longer than the prefix the parse should need, so that a read of the
  // whole sample would be noticed.
  file.item(1, "av01", test::sequenceHeaderSample(64, 64, true, 9, 16, 9, true, 100)).imageProperties(1, 64, 64);
  const auto bytes = file.build();
  test::ReadLog log;
  DecoderOwner owner;
  oxelDecoderSetIO(owner.decoder, &test::createDripReader(bytes, bytes.size(), false, true, &log)->io);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  EXPECT_EQ(owner.decoder->image->colorPrimaries, 9);
  EXPECT_EQ(owner.decoder->image->transferCharacteristics, 16);
  EXPECT_EQ(owner.decoder->image->matrixCoefficients, 9);
  EXPECT_EQ(owner.decoder->image->yuvRange, OXEL_RANGE_FULL);
  // The header ends within the first 64 bytes of the 120-byte sample.
  EXPECT_EQ(log.reads.back().size, 64u);
}

TEST(DecoderParse, SelectionErrors) {
  // Several edits make the primary item unusable in different ways and expect the same "Primary
  // item not found": it does not exist, it is a tone-map item, or it has an unknown property
  // marked essential. The clap case crops 80 pixels out of 64 around the centre, so the left edge
  // would be at (64 - 80) / 2 = -8.
  runMetaCases({
      {"no primary item", [](AvifBuilder& f) { f.primary(0); }, OXEL_RESULT_MISSING_IMAGE_ITEM,
       "Primary item not specified"},
      {"primary item missing", [](AvifBuilder& f) { f.primary(9); }, OXEL_RESULT_MISSING_IMAGE_ITEM,
       "Primary item not found"},
      {"primary is a tone-map item",
       [](AvifBuilder& f) { f.item(2, "tmap", {0}).primary(2).property(2, test::ispeBox(64, 64)); },
       OXEL_RESULT_MISSING_IMAGE_ITEM, "Primary item not found"},
      {"essential unknown property",
       [](AvifBuilder& f) { f.property(1, BoxBuilder("abcd").bytes(), true); }, OXEL_RESULT_MISSING_IMAGE_ITEM,
       "Primary item not found"},
      {"no av1C",
       [](AvifBuilder& f) {
         f = AvifBuilder();
         f.item(1, "av01", {1, 2}).property(1, test::ispeBox(8, 8)).property(1, test::pixiBox(8, 3));
       },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID 1 of type 'av01' is missing mandatory av1C property"},
      {"no pixi, strict",
       [](AvifBuilder& f) {
         f = AvifBuilder();
         f.item(1, "av01", {1, 2}).property(1, test::ispeBox(8, 8)).property(1, test::av1CBox(8, false, true, true), true);
       },
       OXEL_RESULT_BMFF_PARSE_FAILED, "[Strict] Item ID 1 of type 'av01' is missing mandatory pixi property"},
      {"pixi depth differs",
       [](AvifBuilder& f) {
         f = AvifBuilder();
         f.item(1, "av01", {1, 2}).property(1, test::ispeBox(8, 8)).property(1, test::av1CBox(10, false, true, true), true)
             .property(1, test::pixiBox(8, 3));
       },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID 1 depth specified by pixi property [8] does not match av1C property depth [10]"},
      {"clap wider than the image", [](AvifBuilder& f) { f.property(1, test::clapBox(80, 1, 64, 1, 0, 1, 0, 1), true); },
       OXEL_RESULT_BMFF_PARSE_FAILED, "[Strict] at least one crop offset is not positive"},
      {"two ICC profiles",
       [](AvifBuilder& f) { f.property(1, test::iccBox({1, 2})).property(1, test::iccBox({3, 4})); },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] has more than one ICC profile"},
      {"two nclx", [](AvifBuilder& f) { f.property(1, test::nclxBox(1, 1, 1, 1)).property(1, test::nclxBox(2, 2, 2, 0)); },
       OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] has more than one set of nclx codes"},
      {"Exif with a wrong offset",
       [](AvifBuilder& f) {
         auto exif = test::exifPayload();
         // The TIFF offset is stored most significant byte first, so byte 3 is its lowest byte.
         // Clearing it makes the payload declare offset 0 while the header is still at 6, and the
         // decoder compares the two.
         exif[3] = 0;
         f.item(7, "Exif", exif).reference("cdsc", 7, {1});
       },
       OXEL_RESULT_INVALID_EXIF_PAYLOAD, "Exif payload declares its TIFF header at offset 0, it is at 6"},
      {"Exif of another item is not read",
       [](AvifBuilder& f) {
         auto exif = test::exifPayload();
         exif[3] = 0;
         // The payload has the same wrong offset as in the case before, but it describes item 5
         // and not the primary item. The parse succeeds because Exif data belonging to other items
         // is not examined.
         f.item(7, "Exif", exif).reference("cdsc", 7, {5});
       },
       OXEL_RESULT_OK, nullptr},
  });
  // Lenient settings let a file without pixi or with a bad clap through.
  runMetaCases({
      {"no pixi, lenient",
       [](AvifBuilder& f) {
         f = AvifBuilder();
         // This case has to succeed, and there is no nclx property, so the item needs a real
         // sequence header. The cases that fail on their properties make do with two arbitrary
         // bytes.
         f.item(1, "av01", test::sequenceHeaderSample(8, 8, false, 0, 0, 0, false))
             .property(1, test::ispeBox(8, 8))
             .property(1, test::av1CBox(8, false, true, true), true);
       },
       OXEL_RESULT_OK, nullptr, [](oxelDecoder* d) { d->strictFlags = OXEL_STRICT_DISABLED; }},
      {"clap outside the image, lenient",
       [](AvifBuilder& f) { f.property(1, test::clapBox(80, 1, 64, 1, 0, 1, 0, 1), true); }, OXEL_RESULT_OK, nullptr,
       [](oxelDecoder* d) { d->strictFlags = OXEL_STRICT_PIXI_REQUIRED; }},
  });
}

// Two Exif items describe the primary item. The second has one extra byte at its end, so that both
// its length and its last byte tell it apart from the first.
TEST(DecoderParse, LaterExifWins) {
  AvifBuilder file = stillImage();
  auto second = test::exifPayload();
  second.push_back(0x77);
  file.item(7, "Exif", test::exifPayload()).reference("cdsc", 7, {1}).item(8, "Exif", second).reference("cdsc", 8, {1});
  const auto bytes = file.build();
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << owner.decoder->diag.error;
  ASSERT_EQ(owner.decoder->image->exif.size, second.size() - 4);
  // The stored copy lacks the four offset bytes. Its size is second.size() - 4 and its last index
  // one less, second.size() - 5, which is where the added 0x77 has to be.
  EXPECT_EQ(owner.decoder->image->exif.data[second.size() - 5], 0x77);
}

TEST(DecoderParse, AlphaItem) {
  AvifBuilder file = stillImage();
  // Item 2 gets its properties one by one and no ispe, since the test is about where its size
  // comes from. The auxl reference points from the alpha plane to the colour image, the prem
  // reference the other way.
  file.item(2, "av01", test::sequenceHeaderSample(64, 64, false, 0, 0, 0, false))
      .property(2, test::alphaAuxCBox())
      .property(2, test::av1CBox(8, true, true, true), true)
      .property(2, test::pixiBox(8, 1))
      .reference("auxl", 2, {1})
      .reference("prem", 1, {2});
  const auto bytes = file.build();
  DecoderOwner owner;
  // Without 'ispe' the alpha plane takes the colour image's size, unless the
  // strict rule asks for it.
  ASSERT_EQ(parse(&owner, bytes, [](oxelDecoder* d) { d->strictFlags = OXEL_STRICT_PIXI_REQUIRED; }), OXEL_RESULT_OK)
      << owner.decoder->diag.error;
  EXPECT_EQ(owner.decoder->alphaPresent, 1);
  EXPECT_EQ(owner.decoder->image->alphaPremultiplied, 1);
  // Tiles are stored by category, colour first: index 0 is the colour image and index 1 the alpha
  // plane.
  ASSERT_EQ(owner.decoder->data->tiles.count, 2u);
  const oxelTile* alphaTile = oxelDecoderDataTile(owner.decoder->data, 1);
  EXPECT_EQ(alphaTile->width, 64u);
  EXPECT_EQ(alphaTile->input->itemCategory, OXEL_ITEM_CATEGORY_ALPHA);
  EXPECT_GT(owner.decoder->ioStats.alphaOBUSize, 0u);
}

// With no content requested the decoder still describes the image from its properties. It makes no
// tiles and counts no coded bytes, so the size and depth are known while there is nothing to
// decode.
TEST(DecoderParse, ContentNoneCreatesNoTiles) {
  const auto bytes = stillImage().build();
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes, [](oxelDecoder* d) { d->imageContentToDecode = OXEL_IMAGE_CONTENT_NONE; }),
            OXEL_RESULT_OK);
  EXPECT_EQ(owner.decoder->data->tiles.count, 0u);
  EXPECT_EQ(owner.decoder->ioStats.colorOBUSize, 0u);
  EXPECT_EQ(owner.decoder->image->width, 64u);
  EXPECT_EQ(owner.decoder->image->depth, 8u);
}

// A 2x2 grid of 64x64 tiles; tiles are items 2..5, optionally each with an
// alpha auxiliary 6..9.
AvifBuilder gridImage(bool tileAlpha, int tilesWithAlpha = 4) {
  AvifBuilder file;
  // Four tiles of 64 x 64 cover 128 x 128, and the canvas is 120 x 100. The last column is cut by
  // 8 pixels and the last row by 28, so the image size cannot be mistaken for the sum of the
  // tiles.
  file.item(1, "grid", test::gridPayload(2, 2, 120, 100))
      .property(1, test::ispeBox(120, 100))
      .property(1, test::pixiBox(8, 3));
  std::vector<uint32_t> tiles;
  for (uint32_t t = 2; t <= 5; ++t) {
    file.item(t, "av01", test::sequenceHeaderSample(64, 64, true, 1, 1, 1, false)).imageProperties(t, 64, 64);
    tiles.push_back(t);
  }
  file.reference("dimg", 1, tiles);
  if (tileAlpha) {
    for (int i = 0; i < tilesWithAlpha; ++i) {
      // Alpha item 6 + i belongs to tile 2 + i. With tilesWithAlpha set to 3 there are alpha items
      // 6 to 8, and tile 5, the bottom right cell, is left without one.
      const uint32_t id = 6 + i;
      file.item(id, "av01", test::sequenceHeaderSample(64, 64, false, 0, 0, 0, false))
          .property(id, test::ispeBox(64, 64))
          .property(id, test::alphaAuxCBox())
          .property(id, test::av1CBox(8, true, true, true), true)
          .property(id, test::pixiBox(8, 1))
          .reference("auxl", id, {static_cast<uint32_t>(2 + i)});
    }
  }
  return file;
}

TEST(DecoderParse, Grid) {
  const auto bytes = gridImage(false).build();
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << owner.decoder->diag.error;
  const oxelDecoderData* data = owner.decoder->data;
  EXPECT_EQ(owner.decoder->image->width, 120u);
  EXPECT_EQ(owner.decoder->image->height, 100u);
  EXPECT_EQ(data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].grid.rows, 2u);
  EXPECT_EQ(data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].tileCount, 4u);
  ASSERT_EQ(data->tiles.count, 4u);
  for (uint32_t t = 0; t < 4; ++t) {
    const oxelTile* tile = oxelDecoderDataTile(data, t);
    EXPECT_EQ(tile->width, 64u);
    ASSERT_EQ(tile->input->samples.count, 1u);
    // The order of the dimg reference sets the cells row by row. Tile t must therefore read its
    // sample from item 2 + t.
    EXPECT_EQ(oxelArrayAt<oxelDecodeSample>(&tile->input->samples, 0)->itemID, 2 + t) << "cells in order";
  }
  EXPECT_EQ(owner.decoder->alphaPresent, 0);
  // The grid took its tiles' configuration, so it is described like them.
  EXPECT_EQ(owner.decoder->image->yuvFormat, OXEL_PIXEL_FORMAT_YUV420);
}

TEST(DecoderParse, GridErrors) {
  // Gives each case a builder of its own. The edits here replace it completely, because the tiles,
  // layout and references of a broken grid cannot be reached by adding to a correct one.
  const auto withEdit = [](const std::function<void(AvifBuilder&)>& edit) {
    AvifBuilder file = gridImage(false);
    edit(file);
    return file;
  };
  const struct {
    const char* name;
    AvifBuilder file;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"three tiles for 2x2", [] {
         AvifBuilder file;
         // The layout asks for 2 x 2 cells, while the reference below lists three tiles. The count
         // is checked against the layout before the payloads matter, so two arbitrary bytes are
         // enough for each tile.
         file.item(1, "grid", test::gridPayload(2, 2, 120, 100)).property(1, test::ispeBox(120, 100));
         for (uint32_t t = 2; t <= 4; ++t) file.item(t, "av01", {1, 2}).imageProperties(t, 64, 64);
         file.reference("dimg", 1, {2, 3, 4});
         return file;
       }(), OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID 1 has 3 tiles, its layout needs 2 x 2"},
      {"canvas too large", withEdit([](AvifBuilder& f) {
         f = AvifBuilder();
         // The canvas size inside the grid payload is over the dimension limit of 32768, while
         // ispe gives a harmless 120 x 100. The payload must be checked by itself and not only
         // through the item's size property.
         f.item(1, "grid", test::gridPayload(1, 1, 40000, 64)).property(1, test::ispeBox(120, 100));
         f.item(2, "av01", {1, 2}).imageProperties(2, 64, 64).reference("dimg", 1, {2});
       }), OXEL_RESULT_INVALID_IMAGE_GRID, "Grid box dimensions are too large: [40000 x 64]"},
      {"tiles of different configuration", withEdit([](AvifBuilder& f) {
         f = AvifBuilder();
         f.item(1, "grid", test::gridPayload(1, 2, 120, 64)).property(1, test::ispeBox(120, 64));
         f.item(2, "av01", {1, 2}).imageProperties(2, 64, 64);
         // The last argument gives this tile a depth of 10 bits, so its av1C differs from that of
         // the first tile. Tiles of one grid have to share a configuration, as the image is
         // described from it.
         f.item(3, "av01", {1, 2}).imageProperties(3, 64, 64, 10);
         f.reference("dimg", 1, {2, 3});
       }), OXEL_RESULT_BMFF_PARSE_FAILED,
       "The fields of the av1C property of tile item ID 3 of type 'av01' differs from other tiles"},
      {"tile of another type", withEdit([](AvifBuilder& f) {
         f = AvifBuilder();
         f.item(1, "grid", test::gridPayload(1, 2, 120, 64)).property(1, test::ispeBox(120, 64));
         f.item(2, "av01", {1, 2}).imageProperties(2, 64, 64);
         // The type holds two bytes that cannot be printed, 01 and 7f. The message shows them as
         // dots and adds the four bytes in hexadecimal, 6162017f, so the type can still be
         // identified.
         f.item(3, "ab\x01\x7f", {1, 2});
         f.reference("dimg", 1, {2, 3});
       }), OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID 3 has an unknown item type 'ab..' (6162017f)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.file.build();
    DecoderOwner owner;
    EXPECT_EQ(parse(&owner, bytes), c.expected) << owner.decoder->diag.error;
    EXPECT_STREQ(owner.decoder->diag.error, c.message ? c.message : "");
  }
}

// The file has no alpha grid. The decoder puts one together from the alpha planes of the tiles,
// takes the layout of the colour grid for it and stores its tiles behind the four colour tiles,
// from index 4.
TEST(DecoderParse, GridWithPerTileAlpha) {
  const auto bytes = gridImage(true).build();
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << owner.decoder->diag.error;
  const oxelDecoderData* data = owner.decoder->data;
  EXPECT_EQ(owner.decoder->alphaPresent, 1);
  EXPECT_EQ(data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].tileCount, 4u);
  EXPECT_EQ(data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].grid.columns, 2u);
  EXPECT_EQ(data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].firstTileIndex, 4u);
  // A second reset sees its own derived alpha grid, not a conflict.
  ASSERT_EQ(oxelDecoderReset(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
  EXPECT_EQ(owner.decoder->alphaPresent, 1);
  EXPECT_EQ(owner.decoder->data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].tileCount, 4u);

  // One tile without alpha: the image has none.
  const auto partial = gridImage(true, 3).build();
  DecoderOwner other;
  ASSERT_EQ(parse(&other, partial), OXEL_RESULT_OK) << other.decoder->diag.error;
  EXPECT_EQ(other.decoder->alphaPresent, 0);
}

// The alpha grid made from per-tile alpha planes and the av1C a grid takes
// from its tiles belong to the reset's own choice: the parsed items stay as
// they were read, however often the decoder resets.
TEST(DecoderParse, ResetsLeaveTheParsedItemsAsTheyWere) {
  const auto bytes = gridImage(true).build();
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << owner.decoder->diag.error;
  // Taken once and used after each reset, so the test also relies on a reset keeping the parsed
  // meta and its items in place. Only a new parse or a new reader replaces them.
  const oxelMeta* meta = owner.decoder->data->meta;
  const oxelDecoderItem* grid = oxelMetaItem(meta, 1);
  ASSERT_NE(grid, nullptr);
  for (int reset = 0; reset < 3; ++reset) {
    SCOPED_TRACE("reset " + std::to_string(reset));
    if (reset > 0) {
      ASSERT_EQ(oxelDecoderReset(owner.decoder), OXEL_RESULT_OK) << owner.decoder->diag.error;
    }
    EXPECT_EQ(owner.decoder->alphaPresent, 1);
    EXPECT_EQ(owner.decoder->image->yuvFormat, OXEL_PIXEL_FORMAT_YUV420) << "the tiles' av1C";
    // One grid, four tiles and four alpha planes make 9. A derived alpha grid entered among the
    // parsed items would make it 10, and one more with each further reset.
    EXPECT_EQ(oxelMetaItemCount(meta), 9u) << "the grid, its tiles and their alpha planes";
    // If the av1C taken from the tiles were stored on the grid item, there would be 3 properties
    // here after the first reset.
    EXPECT_EQ(oxelItemPropertyCount(grid), 2u) << "ispe and pixi";
    // A nonzero inputOf would record the alpha item as the input of a derived item. The next reset
    // would then meet the conflict that DerivedAlphaGridFaults expects for an alpha plane already
    // in use.
    for (uint32_t id = 6; id <= 9; ++id) EXPECT_EQ(oxelMetaItem(meta, id)->inputOf, 0u) << "alpha item " << id;
  }
}

// Faults of the alpha grid made from per-tile alpha planes are named; a
// second reset comes to the same end as the parse.
TEST(DecoderParse, DerivedAlphaGridFaults) {
  // One alpha plane to add to the grid: its item ID, the tiles it belongs to, its item type, and
  // whether it gets an av1C. More than one tile in the list makes a single plane serve several
  // cells.
  struct Alpha {
    uint32_t id;
    std::vector<uint32_t> tiles;  // of the 2x2 grid, items 2..5
    const char* type;
    bool av1C;
  };
  const auto withAlpha = [](const std::vector<Alpha>& alphas) {
    AvifBuilder file = gridImage(false);
    for (const Alpha& a : alphas) {
      file.item(a.id, a.type, test::sequenceHeaderSample(64, 64, false, 0, 0, 0, false))
          .property(a.id, test::ispeBox(64, 64))
          .property(a.id, test::alphaAuxCBox())
          .property(a.id, test::pixiBox(8, 1))
          .reference("auxl", a.id, a.tiles);
      if (a.av1C) file.property(a.id, test::av1CBox(8, true, true, true), true);
    }
    return file;
  };
  // In the case of one plane for two tiles, item 6 serves tiles 2 and 3, which leaves three planes
  // for four cells. The file uses the IDs 1 to 6, 8 and 9, so the derived grid takes the free ID
  // 7, and that is the number in the message.
  const struct {
    const char* name;
    AvifBuilder file;
    oxelResult expected;
    const char* message;
  } cases[] = {
      {"a tile with two alpha planes",
       withAlpha({{6, {2}, "av01", true}, {7, {3}, "av01", true}, {8, {4}, "av01", true}, {9, {5}, "av01", true},
                  {10, {2}, "av01", true}}),
       OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID 2 has more than one alpha auxiliary"},
      {"an alpha plane that is an input already",
       withAlpha({{6, {2}, "av01", true}, {7, {3}, "av01", true}, {8, {4}, "av01", true}, {9, {5}, "av01", true}})
           .item(11, "abcd", {1})
           .reference("dimg", 11, {6}),
       OXEL_RESULT_INVALID_IMAGE_GRID, "Alpha item ID 6 of tile item ID 2 is already the input of item ID 11"},
      {"no alpha plane is AV1",
       withAlpha({{6, {2}, "abcd", true}, {7, {3}, "abcd", true}, {8, {4}, "abcd", true}, {9, {5}, "abcd", true}}),
       OXEL_RESULT_INVALID_IMAGE_GRID, "The alpha tiles of grid item ID 1 are not AV1"},
      {"one alpha plane is not AV1",
       withAlpha({{6, {2}, "av01", true}, {7, {3}, "av01", true}, {8, {4}, "abcd", true}, {9, {5}, "av01", true}}),
       OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID 8 has an unknown item type 'abcd' (61626364)"},
      // The derived grid is named by the smallest item ID the file leaves free.
      {"one alpha plane for two tiles",
       withAlpha({{6, {2, 3}, "av01", true}, {8, {4}, "av01", true}, {9, {5}, "av01", true}}),
       OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID 7 has 3 tiles for 4 cells"},
      // Cells 2 and 3 lack av1C; item 6 (cell 3) comes first in the file.
      {"alpha tiles without av1C, named in file order",
       withAlpha({{6, {5}, "av01", false}, {7, {2}, "av01", true}, {8, {3}, "av01", true}, {9, {4}, "av01", false}}),
       OXEL_RESULT_BMFF_PARSE_FAILED, "Tile item ID 6 of type 'av01' is missing mandatory av1C property"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.file.build();
    DecoderOwner owner;
    EXPECT_EQ(parse(&owner, bytes), c.expected) << owner.decoder->diag.error;
    EXPECT_STREQ(owner.decoder->diag.error, c.message);
    // The reset works on what the parse has read, and must reach the same fault with the same
    // text. A derived grid left half recorded by the failed parse would show here as a different
    // error.
    EXPECT_EQ(oxelDecoderReset(owner.decoder), c.expected);
    EXPECT_STREQ(owner.decoder->diag.error, c.message);
  }
}

TEST(DecoderParse, ItemDataFromIdatAndSplitExtents) {
  for (bool inIdat : {false, true}) {
    SCOPED_TRACE(inIdat ? "idat" : "mdat");
    const auto sample = test::sequenceHeaderSample(64, 64, true, 5, 6, 7, true, 40);
    AvifBuilder file;
    // The sample is stored as two extents, the first 10 bytes and the rest, once in the meta box's
    // own idat and once in mdat. The decoder has to join them in order to read the header, and
    // colorOBUSize has to count both parts.
    file.item(1, "av01", sample, {10, sample.size() - 10}, inIdat).imageProperties(1, 64, 64);
    const auto bytes = file.build();
    DecoderOwner owner;
    ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << owner.decoder->diag.error;
    EXPECT_EQ(owner.decoder->image->colorPrimaries, 5);
    EXPECT_EQ(owner.decoder->ioStats.colorOBUSize, sample.size());
  }
}

TEST(DecoderInput, ReplacingTheReaderDropsTheParseState) {
  const auto bytes = stillImage().build();
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK);
  ASSERT_NE(owner.decoder->data, nullptr);
  const auto other = stillImage(32, 32).build();
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, other.data(), other.size()), OXEL_RESULT_OK);
  // The old parse state pointed into the old reader's bytes.
  EXPECT_EQ(owner.decoder->data, nullptr);
  EXPECT_EQ(owner.decoder->image, nullptr);
  // With the parse state gone a reset has nothing to work on and succeeds, the same as on a
  // decoder that has never parsed.
  EXPECT_EQ(oxelDecoderReset(owner.decoder), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  EXPECT_EQ(owner.decoder->image->width, 32u);
  // A file that cannot be opened keeps the reader there is.
  EXPECT_EQ(oxelDecoderSetIOFile(owner.decoder, "/nonexistent/file.avif"), OXEL_RESULT_IO_ERROR);
  EXPECT_NE(owner.decoder->io, nullptr);
}

TEST(DecoderInput, DecodingAfterANewReaderWaitsForTheNextParse) {
  // A decoded sequence leaves codecs and sample tables that point into the
  // old reader's bytes; once the reader is replaced (and those bytes freed),
  // every decode call must fail cleanly until the next parse.
  std::vector<uint8_t> first = test::readFile(test::corpusPath("link-u/star-8bpc-with-alpha.avifs"));
  ASSERT_FALSE(first.empty());
  DecoderOwner owner;
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, first.data(), first.size()), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_OK);
  const auto other = stillImage(32, 32).build();
  ASSERT_EQ(oxelDecoderSetIOMemory(owner.decoder, other.data(), other.size()), OXEL_RESULT_OK);
  // The old bytes are overwritten before the memory is given up. If a decode call still went
  // through a pointer into them, it would read 0xEE and not the intact old file, and so could not
  // appear to work.
  std::fill(first.begin(), first.end(), uint8_t{0xEE});
  first.clear();
  first.shrink_to_fit();
  // The decoder has a reader again but no parse of it. Each query has its own answer for that
  // state: the decode calls report no content, the row count and keyframe test give 0, and the
  // timing query fails.
  EXPECT_EQ(oxelDecoderNextImage(owner.decoder), OXEL_RESULT_NO_CONTENT);
  EXPECT_EQ(oxelDecoderNthImage(owner.decoder, 2), OXEL_RESULT_NO_CONTENT);
  EXPECT_EQ(oxelDecoderDecodedRowCount(owner.decoder), 0u);
  EXPECT_EQ(oxelDecoderIsKeyframe(owner.decoder, 0), 0);
  oxelImageTiming timing;
  EXPECT_NE(oxelDecoderNthImageTiming(owner.decoder, 1, &timing), OXEL_RESULT_OK);
  ASSERT_EQ(oxelDecoderParse(owner.decoder), OXEL_RESULT_OK);
  EXPECT_EQ(owner.decoder->image->width, 32u);
}

// Hostile files must not buy memory far beyond their own size.
class DecoderMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peak figures come from counting inside the allocator, which not all builds have.
    // Skipping in SetUp keeps the tests of this fixture from comparing meaningless numbers.
    if (!testing::allocFailureInjectionAvailable()) GTEST_SKIP() << "needs the allocation accounting of the test build";
  }
  // Returns how far the parse pushed memory above what was already in use; the result of the parse
  // goes to result_, since the return value is taken. The decoder and its reader are created
  // before the baseline, so they do not count.
  int64_t peakWhileParsing(const std::vector<uint8_t>& bytes, bool knowsSize = true) {
    DecoderOwner owner;
    oxelDecoderSetIO(owner.decoder, &test::createDripReader(bytes, bytes.size(), false, knowsSize, nullptr)->io);
    // The peak has to be reset right before the parse. Otherwise it could still hold a maximum
    // from building the file, which can be far larger than what the parse needs.
    testing::resetPeakBytes();
    const int64_t before = testing::liveBytes();
    result_ = oxelDecoderParse(owner.decoder);
    return testing::peakBytes() - before;
  }
  oxelResult result_ = OXEL_RESULT_OK;
};

TEST_F(DecoderMemory, RepeatedAssociationsOfALargeProperty) {
  // One 64 KiB opaque property associated 200 times with the primary item.
  AvifBuilder file = stillImage();
  const std::vector<uint8_t> big = BoxBuilder("abcd").zeros(65536).bytes();
  // A copy of the payload for each association would take 200 x 65,536 = 13,107,200 bytes. The
  // limit of four times the file size leaves room for the parse itself but not for copies
  // multiplied by the associations.
  for (int i = 0; i < 200; ++i) file.property(1, big);
  const auto bytes = file.build();
  const int64_t peak = peakWhileParsing(bytes);
  EXPECT_EQ(result_, OXEL_RESULT_OK);
  EXPECT_LT(peak, static_cast<int64_t>(4 * bytes.size())) << bytes.size() << "-byte file";
}

TEST_F(DecoderMemory, DeclaredItemSizeWithoutTheBytes) {
  // An Exif item that claims 4 GB in a file of a few hundred bytes, read from
  // a source that does not know its size.
  AvifBuilder file = stillImage();
  // The extent list declares 0xFFFFFF00 = 4,294,967,040 bytes whatever the payload holds. As the
  // reader does not tell its size, the claim cannot be refused by comparison with the file; it has
  // to fail on reading, without a buffer of the declared size first.
  file.item(7, "Exif", test::exifPayload(), {0xFFFFFF00}).reference("cdsc", 7, {1});
  const auto bytes = file.build();
  const int64_t peak = peakWhileParsing(bytes, false);
  EXPECT_EQ(result_, OXEL_RESULT_TRUNCATED_DATA);
  EXPECT_LT(peak, 1 << 20);
}

TEST_F(DecoderMemory, ManyItems) {
  // 65,535 items mentioned by 'iinf' alone.
  BoxBuilder iinf = FullBox("iinf", 0, 0);
  iinf.u16(65535);
  // Each entry is a minimal item record with an ID, an unknown type and an empty name. 65,535 is
  // the largest count the 16-bit field of a version 0 iinf can hold.
  for (uint32_t id = 1; id <= 65535; ++id) iinf.child(FullBox("infe", 2, 0).u16(static_cast<uint16_t>(id)).u16(0).fourcc("abcd").string(""));
  BoxBuilder meta = FullBox("meta", 0, 0);
  meta.child(FullBox("hdlr", 0, 0).u32(0).fourcc("pict").u32(0).u32(0).u32(0).string("")).child(iinf);
  const auto bytes = test::concat({test::ftypBox("avif", 0, {"avif"}), meta.bytes()});
  const int64_t peak = peakWhileParsing(bytes);
  // The item table is read in full before the missing primary item ends the parse, so the measured
  // peak includes all item records.
  EXPECT_EQ(result_, OXEL_RESULT_MISSING_IMAGE_ITEM);
  // The item records come to about 11 times the file's bytes; a property
  // array of 16 entries for every item up front would add 8 MB more.
  EXPECT_LT(peak, static_cast<int64_t>(14 * bytes.size())) << bytes.size() << "-byte file";
}

TEST_F(DecoderMemory, EmptyExtentsCostNothing) {
  // Without field widths an extent takes no bytes of the box; 65,535 of them
  // per item must not become records.
  BoxBuilder iloc = FullBox("iloc", 0, 0);
  iloc.u8(0x00).u8(0x00).u16(200);
  // Each item takes 6 bytes: its ID, a data reference index and an extent count. 200 items are
  // 1,200 bytes of the box but claim 200 x 65,535 = 13,107,000 extents, so a record for each would
  // need many megabytes against the 1 MiB allowed below.
  for (uint16_t id = 1; id <= 200; ++id) iloc.u16(id).u16(0).u16(65535);
  BoxBuilder meta = FullBox("meta", 0, 0);
  meta.child(FullBox("hdlr", 0, 0).u32(0).fourcc("pict").u32(0).u32(0).u32(0).string("")).child(iloc);
  const auto bytes = test::concat({test::ftypBox("avif", 0, {"avif"}), meta.bytes()});
  const int64_t peak = peakWhileParsing(bytes);
  EXPECT_EQ(result_, OXEL_RESULT_MISSING_IMAGE_ITEM);
  EXPECT_LT(peak, 1 << 20);
}

TEST(DecoderParse, Sequence) {
  const std::vector<uint8_t> sample = test::sequenceHeaderSample(48, 32, true, 1, 13, 6, true, 10);
  // Each chunk holds the sample twice; all chunks share those bytes.
  const auto bytes = test::sequenceFile(48, 32, 3, 2, static_cast<uint32_t>(sample.size()), test::concat({sample, sample}));
  DecoderOwner owner;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << owner.decoder->diag.error;
  const oxelDecoder* d = owner.decoder;
  EXPECT_EQ(d->imageSequenceTrackPresent, 1);
  EXPECT_EQ(d->data->source, OXEL_DECODER_SOURCE_TRACKS);
  EXPECT_EQ(d->imageCount, 6);
  EXPECT_EQ(d->timescale, 30u);
  EXPECT_EQ(d->durationInTimescales, 6u);
  EXPECT_DOUBLE_EQ(d->duration, 0.2);
  EXPECT_EQ(d->repetitionCount, OXEL_REPETITION_COUNT_UNKNOWN);
  EXPECT_EQ(d->image->width, 48u);
  EXPECT_EQ(d->image->colorPrimaries, 1) << "from the sequence header";
  EXPECT_EQ(d->image->transferCharacteristics, 13);
  // Counted once for each of the six samples, although the chunks share the same bytes in the
  // file: the statistic is about what the frames refer to, not about the size of the file.
  EXPECT_EQ(d->ioStats.colorOBUSize, 6 * sample.size());
  // The primary item source has no primary item in this file.
  DecoderOwner items;
  EXPECT_EQ(parse(&items, bytes, [](oxelDecoder* dec) { dec->requestedSource = OXEL_DECODER_SOURCE_PRIMARY_ITEM; }),
            OXEL_RESULT_MISSING_IMAGE_ITEM);
}

TEST_F(DecoderMemory, TenMillionSamplesAreRefusedBeforeAllocation) {
  // One chunk that claims 10 million samples of one byte each.
  const auto bytes = test::sequenceFile(64, 64, 1, 10000000, 1, {0x12, 0x00});
  const int64_t peak = peakWhileParsing(bytes);
  EXPECT_EQ(result_, OXEL_RESULT_BMFF_PARSE_FAILED);
  EXPECT_LT(peak, 1 << 20);
  // peakWhileParsing destroys its decoder before it returns, so the message is read from a second
  // parse of the same bytes.
  DecoderOwner owner;
  EXPECT_EQ(parse(&owner, bytes), OXEL_RESULT_BMFF_PARSE_FAILED);
  EXPECT_STREQ(owner.decoder->diag.error, "Exceeded oxelDecoder's imageCountLimit");
}

// The limits, strict flags, content and metadata settings are read by every
// reset, so a reset after a change applies it.
TEST(DecoderSettings, AResetAppliesChangedSettings) {
  // The file has no pixi property, so it parses only with lenient flags. That lets the first case
  // parse it and then fail on the reset alone.
  AvifBuilder withoutPixi;
  withoutPixi.item(1, "av01", test::sequenceHeaderSample(64, 64, true, 1, 1, 1, false))
      .property(1, test::ispeBox(64, 64))
      .property(1, test::av1CBox(8, false, true, true), true);
  AvifBuilder withExif = stillImage();
  withExif.item(7, "Exif", test::exifPayload()).reference("cdsc", 7, {1});
  const std::vector<uint8_t> sample = test::sequenceHeaderSample(48, 32, true, 1, 13, 6, true, 10);
  const auto sequence = test::sequenceFile(48, 32, 3, 2, static_cast<uint32_t>(sample.size()), test::concat({sample, sample}));
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::function<void(oxelDecoder*)> change;
    oxelResult expected;
    const char* message;
    std::function<void(const oxelDecoder*)> check;
  } cases[] = {
      {"strict flags", withoutPixi.build(), [](oxelDecoder* d) { d->strictFlags = OXEL_STRICT_PIXI_REQUIRED; },
       OXEL_RESULT_BMFF_PARSE_FAILED, "[Strict] Item ID 1 of type 'av01' is missing mandatory pixi property", nullptr},
      {"content", stillImage().build(), [](oxelDecoder* d) { d->imageContentToDecode = OXEL_IMAGE_CONTENT_NONE; },
       OXEL_RESULT_OK, "", [](const oxelDecoder* d) { EXPECT_EQ(d->data->tiles.count, 0u); }},
      {"ignore Exif", withExif.build(), [](oxelDecoder* d) { d->ignoreExif = 1; }, OXEL_RESULT_OK, "",
       [](const oxelDecoder* d) { EXPECT_EQ(d->image->exif.size, 0u); }},
      {"dimension limit", gridImage(false).build(), [](oxelDecoder* d) { d->imageDimensionLimit = 100; },
       OXEL_RESULT_INVALID_IMAGE_GRID, "Grid box dimensions are too large: [120 x 100]", nullptr},
      {"image count limit", sequence, [](oxelDecoder* d) { d->imageCountLimit = 5; }, OXEL_RESULT_BMFF_PARSE_FAILED,
       "Exceeded oxelDecoder's imageCountLimit", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderOwner owner;
    // All cases parse with the strict flags off, so that each of them starts from a success. The
    // change comes after that, and whatever differs at the reset is due to it.
    ASSERT_EQ(parse(&owner, c.bytes, [](oxelDecoder* d) { d->strictFlags = OXEL_STRICT_DISABLED; }), OXEL_RESULT_OK)
        << owner.decoder->diag.error;
    c.change(owner.decoder);
    // No new parse takes place between the change and this call. The limits trip on what the file
    // already showed: a canvas of 120 x 100 against a limit of 100, and a track of six samples
    // against a limit of 5.
    EXPECT_EQ(oxelDecoderReset(owner.decoder), c.expected);
    EXPECT_STREQ(owner.decoder->diag.error, c.message);
    if (c.check) c.check(owner.decoder);
  }
}

// A sequence of three frames in 2 x 2 tiles, by our encoder.
std::vector<uint8_t> tiledSequence() {
  test::EncoderOwner encoder;
  encoder->speed = 9;
  // Both values are powers of two: 2^1 columns and 2^1 rows make four tiles a frame, which is the
  // bound on the threads in the test below.
  encoder->tileColsLog2 = 1;
  encoder->tileRowsLog2 = 1;
  for (uint32_t i = 0; i < 3; ++i) {
    test::ImagePtr image(test::makeTestImage(640, 480, 8, OXEL_PIXEL_FORMAT_YUV420, false, i + 1));
    EXPECT_EQ(oxelEncoderAddImage(encoder.encoder, image.get(), 1, OXEL_ADD_IMAGE_FLAG_NONE), OXEL_RESULT_OK)
        << encoder->diag.error;
  }
  test::OutputOwner output;
  EXPECT_EQ(oxelEncoderFinish(encoder.encoder, &output.data), OXEL_RESULT_OK) << encoder->diag.error;
  return output.bytes();
}

// maxThreads and imageSizeLimit reach the codec at every decode call; the
// threads are bounded by the tiles of the first frame.
TEST(DecoderSettings, EachDecodeCallHandsTheCodecItsSettings) {
  const std::vector<uint8_t> bytes = tiledSequence();
  DecoderOwner owner;
  oxelDecoder* decoder = owner.decoder;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << decoder->diag.error;
  ASSERT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
  // The pointer is kept to show that the later settings reach this same codec and not a newly
  // created one. The codec exists only once a frame has been decoded, so it is fetched after the
  // first oxelDecoderNextImage.
  const oxelCodec* codec = oxelDecoderDataTile(decoder->data, 0)->codec;
  EXPECT_EQ(codec->maxThreads, 1);
  decoder->maxThreads = 3;
  // 1 << 20 is 1,048,576 pixels. The frames have 640 x 480 = 307,200, so the changed limit can be
  // seen in the codec without stopping the decode.
  decoder->imageSizeLimit = 1 << 20;
  ASSERT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
  ASSERT_EQ(oxelDecoderDataTile(decoder->data, 0)->codec, codec) << "the codec stays";
  EXPECT_EQ(codec->maxThreads, 3);
  EXPECT_EQ(codec->imageSizeLimit, 1u << 20);
  decoder->maxThreads = 8;
  ASSERT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
  // The decoder allows 8 threads, but the frames have four tiles, so the codec gets 4. With 3
  // allowed, as before, the setting was the smaller number and was passed on unchanged.
  EXPECT_EQ(codec->maxThreads, 4) << "one per tile";
}

// A frame of one tile gets one thread from its codec, however many the
// decoder may use.
TEST(DecoderSettings, ThreadsStopAtTheTilesOfTheFirstFrame) {
  const std::vector<uint8_t> bytes = test::readFile(test::corpusPath("link-u/star-8bpc-with-alpha.avifs"));
  ASSERT_FALSE(bytes.empty());
  DecoderOwner owner;
  oxelDecoder* decoder = owner.decoder;
  decoder->maxThreads = 8;
  ASSERT_EQ(parse(&owner, bytes), OXEL_RESULT_OK) << decoder->diag.error;
  ASSERT_EQ(oxelDecoderNextImage(decoder), OXEL_RESULT_OK) << decoder->diag.error;
  // Tile 0 is the colour track and tile 1 its alpha, each with a codec of its own. The bound comes
  // from each stream's own count of coded tiles, so both are checked.
  for (uint32_t t = 0; t < 2; ++t) {
    const oxelTile* tile = oxelDecoderDataTile(decoder->data, t);
    EXPECT_EQ(tile->input->codedTileCount, 1u) << t;
    EXPECT_EQ(tile->codec->maxThreads, 1) << t;
  }
}

TEST(DecoderParse, AllocationFailures) {
  // The files are built here, outside the callback, so the allocations that are made to fail are
  // those of the decoder and its reader and not those of the builder. The still exercises the
  // profile, opaque property and Exif paths, the grid the derived alpha grid.
  const auto still = [] {
    AvifBuilder file = stillImage();
    file.property(1, test::iccBox(std::vector<uint8_t>(50, 1)))
        .property(1, BoxBuilder("abcd").u32(1).bytes())
        .item(7, "Exif", test::exifPayload())
        .reference("cdsc", 7, {1});
    return file.build();
  }();
  const auto grid = gridImage(true).build();
  for (const auto* bytes : {&still, &grid}) {
    // The reader is run with its persistent setting both on and off, so that failures are tried
    // with either kind of reader.
    for (bool persistent : {true, false}) {
      test::expectCleanAllocationFailures([&] {
        oxelDecoder* decoder = oxelDecoderCreate();
        if (!decoder) return OXEL_RESULT_OUT_OF_MEMORY;
        // A new reader for each run, since the decoder takes it over and it is gone after
        // oxelDecoderDestroy. Reusing one across runs would hand the next decoder a released
        // reader.
        oxelDecoderSetIO(decoder, &test::createDripReader(*bytes, bytes->size(), persistent, true, nullptr)->io);
        oxelResult result = oxelDecoderParse(decoder);
        // A reset builds the tiles and the derived alpha grid again on top of an existing state,
        // so its allocations are made to fail as well as those of the first parse.
        if (result == OXEL_RESULT_OK) result = oxelDecoderReset(decoder);
        // Reached after success and after failure alike. Whatever a parse or reset had built when
        // an allocation failed has to be released here.
        oxelDecoderDestroy(decoder);
        return result;
      });
    }
  }
}

}  // namespace
}  // namespace oxel
