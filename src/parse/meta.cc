/*
 * Turns the payload of an ISO BMFF 'meta' box into an oxelMeta: an item table plus the property
 * list, the 'idat' bytes and the entity groups. oxelParseMetaBox checks the leading 'hdlr', then
 * hands each known child box to its own parser through a span that ends where the child ends.
 * Those parsers share the item table, and oxelMetaFindItem creates an item at the first mention of
 * its ID, so 'iloc', 'iinf', 'iref' and 'iprp' may come in any order. Only inside 'iprp' does
 * order matter, since associations point into a property list that must be complete. Errors return
 * at once and leave the partly filled meta to its owner, who frees it with oxelMetaDestroy.
 */
#include "parse/meta.h"

#include <string.h>

#include "core/checked.h"
#include "core/diag.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

// Sizes the two stack arrays in parseItemPropertiesBox, so the check against it there is also
// their bounds check.
constexpr uint32_t kMaxIpmaTuples = 4;  // OXEL_MAX_IPMA_TUPLES: distinct (version, flags) pairs

// --- item table ------------------------------------------------------------

uint32_t hashItemID(uint32_t id) { return id * 2654435761u; }

// Slot of id in the index, or of the empty slot where it would go.
uint32_t indexSlot(const oxelMeta* meta, uint32_t id) {
  // The capacity must be a nonzero power of two, or the mask would miss slots. reserveIndexFor
  // starts at 16 and doubles, and the callers deal with a missing index before they get here.
  const uint32_t mask = meta->itemIndexCapacity - 1;
  uint32_t slot = hashItemID(id) & mask;
  // Linear probing ends because at least half of the slots stay empty. Items are not removed one
  // by one, so an empty slot proves that the ID is absent. With 16 slots, IDs 1 and 17 both hash
  // to slot 1; whichever comes second goes to slot 2.
  for (;;) {
    const uint32_t entry = meta->itemIndex[slot];
    if (entry == 0 || oxelMetaItemAt(meta, entry - 1)->id == id) return slot;
    slot = (slot + 1) & mask;
  }
}

// Keeps the index at most half full so that lookups stay short; a file with
// many items must not make every mention a scan of all of them.
bool reserveIndexFor(oxelMeta* meta, uint32_t itemCount) {
  // The doubling is done in 64 bits so that a large count cannot wrap. A table of 16 slots serves
  // 8 items; the ninth needs 18 and brings the capacity to 32.
  if (uint64_t{itemCount} * 2 <= meta->itemIndexCapacity) return true;
  uint64_t capacity = meta->itemIndexCapacity ? meta->itemIndexCapacity : 16;
  while (capacity < uint64_t{itemCount} * 2) capacity *= 2;
  // Keeps the capacity a power of two that fits the uint32_t field, which limits the table to 2^30
  // items.
  if (capacity > (uint64_t{1} << 31)) return false;
  // The new table is allocated before the old one is released, so a failure here leaves the
  // existing index usable.
  auto* table = static_cast<uint32_t*>(oxelAlloc(static_cast<size_t>(capacity) * sizeof(uint32_t)));
  if (!table) return false;
  // Zero is the mark of an empty slot, which is why entries are stored as position + 1.
  memset(table, 0, static_cast<size_t>(capacity) * sizeof(uint32_t));
  oxelFree(meta->itemIndex);
  meta->itemIndex = table;
  meta->itemIndexCapacity = static_cast<uint32_t>(capacity);
  // A slot depends on the mask, so old positions are useless after growth and each item is placed
  // again. indexSlot reads the table through meta, so the new table and capacity must be in place
  // before this loop.
  for (uint32_t i = 0; i < meta->items.count; ++i)
    meta->itemIndex[indexSlot(meta, oxelMetaItemAt(meta, i)->id)] = i + 1;
  return true;
}

// The parser's own, writable view of an item it created.
oxelDecoderItem* mutableItemAt(oxelMeta* meta, uint32_t i) { return *oxelArrayAt<oxelDecoderItem*>(&meta->items, i); }

// Releases only what the item owns. Its properties array holds pointers to records in the meta's
// own list, and those are left for oxelPropertyListDestroy.
void destroyItem(oxelDecoderItem* item) {
  oxelArrayDestroy(&item->properties);
  oxelArrayDestroy(&item->extents);
  oxelArrayDestroy(&item->references);
  oxelFree(item);
}

// --- box parsers -------------------------------------------------------------

bool readItemID(oxelROStream* s, bool wide, uint32_t* id) {
  // Widens a 16-bit value to 32 bits so that callers handle one type. The 'iloc' and 'iinf'
  // parsers also read their entry counts with it, as those change width with the box version too;
  // zero is therefore not refused here.
  if (wide) return oxelROStreamReadU32(s, id);
  uint16_t narrow;
  if (!oxelROStreamReadU16(s, &narrow)) return false;
  *id = narrow;
  return true;
}

// Reads an item ID that must not be 0 and finds or creates its item.
oxelResult readItem(oxelROStream* s, oxelMeta* meta, bool wide, const char* boxName,
                    oxelDiagnostics* diag, oxelDecoderItem** item, uint32_t* idOut = nullptr) {
  uint32_t id;
  if (!readItemID(s, wide, &id)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (id == 0) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[%.4s] has an invalid item ID [%u]", boxName, id);
  }
  // Written only once the ID is known to be nonzero, so a caller's preset value survives a failed
  // read.
  if (idOut) *idOut = id;
  return oxelMetaFindItem(meta, id, item, diag);
}

// Stores the ID without looking it up, because the boxes that mention the item may come later in
// the 'meta' box. Version 0 has a 16-bit ID, other versions a 32-bit one.
oxelResult parsePrimaryItemBox(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[pitm]");
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (!readItemID(&s, version != 0, &meta->primaryItemID)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  return OXEL_RESULT_OK;
}

// Field widths in bytes; 0 means that the field is left out and takes no space in the box.
bool isValidIlocSize(uint8_t size) { return size == 0 || size == 4 || size == 8; }

// Fills the extents, total size and storage place of each listed item. The box header gives the
// widths of the fields that follow, so they are checked before any entry is read.
oxelResult parseItemLocationBox(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[iloc]");
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (version > 2) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has an unsupported version [%u]", version);
  }
  // indexSize starts at 0 so that a version 0 box, which has no such field, passes the width check
  // and skips the extent index below.
  uint8_t offsetSize, lengthSize, baseOffsetSize, indexSize = 0, reserved;
  // Four 4-bit fields fill two bytes. In version 0 the last one is reserved: it is read to stay
  // byte-aligned, and its value is ignored.
  if (!oxelROStreamReadBits8(&s, &offsetSize, 4) || !oxelROStreamReadBits8(&s, &lengthSize, 4) ||
      !oxelROStreamReadBits8(&s, &baseOffsetSize, 4) ||
      !oxelROStreamReadBits8(&s, version == 0 ? &reserved : &indexSize, 4)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  if (!isValidIlocSize(offsetSize) || !isValidIlocSize(lengthSize) || !isValidIlocSize(baseOffsetSize) ||
      !isValidIlocSize(indexSize)) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has an invalid size");
  }
  uint32_t itemCount;
  // Only version 2 widens the count and the item IDs to 32 bits; version 1 still uses 16.
  if (!readItemID(&s, version == 2, &itemCount)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  for (uint32_t i = 0; i < itemCount; ++i) {
    oxelDecoderItem* item;
    uint32_t itemID = 0;  // set by readItem; zeroed for the optimiser's sake
    oxelResult result = readItem(&s, meta, version == 2, "iloc", diag, &item, &itemID);
    if (result != OXEL_RESULT_OK) return result;
    // The test is for earlier extents, not for an earlier entry: an entry with an extent count of
    // 0 leaves the flag clear, and a later entry for the same item may still supply extents.
    if (item->extentsSeen) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [%u] contains duplicate sets of extents", itemID);
    }
    // Version 0 entries lack this field, so their items keep storedInIdat false from the
    // zero-filled record.
    if (version == 1 || version == 2) {
      uint16_t reservedBits;
      uint8_t constructionMethod;
      if (!oxelROStreamReadBits16(&s, &reservedBits, 12) ||
          !oxelROStreamReadBits8(&s, &constructionMethod, 4)) {
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      }
      if (reservedBits != 0) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iloc] has a non null reserved field [%u]", reservedBits);
      }
      // Method 0 places extents by file offset and method 1 inside 'idat'. Method 2, which places
      // them inside another item, is refused.
      if (constructionMethod > 1) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Box[iloc] has an unsupported construction method [%u]", constructionMethod);
      }
      // Only a note for later readers of the item: 'idat' may not have been parsed yet, so the
      // extents cannot be checked against its size here.
      if (constructionMethod == 1) item->storedInIdat = true;
    }
    uint16_t dataReferenceIndex, extentCount;
    uint64_t baseOffset;
    // The data reference index is read to reach the fields behind it and then ignored.
    if (!oxelROStreamReadU16(&s, &dataReferenceIndex) ||
        !oxelROStreamReadUX8(&s, &baseOffset, baseOffsetSize) ||
        !oxelROStreamReadU16(&s, &extentCount)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
    // Set from the count before the loop, so an entry made up of empty extents, which are dropped
    // below, still counts as seen.
    if (extentCount > 0) item->extentsSeen = true;
    for (uint32_t e = 0; e < extentCount; ++e) {
      uint64_t extentIndex, extentOffset, extentLength;
      // The extent index is read only to move past it; its value is not used.
      if ((indexSize > 0 && !oxelROStreamReadUX8(&s, &extentIndex, indexSize)) ||
          !oxelROStreamReadUX8(&s, &extentOffset, offsetSize) ||
          !oxelROStreamReadUX8(&s, &extentLength, lengthSize)) {
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      }
      uint64_t offset;
      // Both parts can be 64 bits wide, so their sum can wrap. A base of 2^64 - 1 with an extent
      // offset of 1 would otherwise become offset 0.
      if (!checkedAdd(baseOffset, extentOffset, &offset)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID [%u] contains an extent offset which overflows: [base: %llu offset:%llu]", itemID,
                    static_cast<unsigned long long>(baseOffset), static_cast<unsigned long long>(extentOffset));
      }
      // Must come before the sum below: with both operands at most UINT32_MAX, the 64-bit addition
      // cannot wrap. It also makes the later casts to size_t lossless where size_t has 32 bits.
      if (extentLength > UINT32_MAX) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID [%u] contains an extent length which overflows: [%llu]", itemID,
                    static_cast<unsigned long long>(extentLength));
      }
      // Keeps the item's total within 32 bits, not just each extent. Two extents of 0x80000000
      // bytes each pass the check above, but the second is refused here.
      if (item->size + extentLength > UINT32_MAX) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID [%u] contains an extent length which overflows the item size: [%zu, %zu]", itemID,
                    static_cast<size_t>(extentLength), item->size);
      }
      // An empty extent holds no bytes. Without field widths an entry takes
      // no bytes of the box at all, so keeping empty extents would let a few
      // bytes of file buy gigabytes of records.
      if (extentLength == 0) continue;
      auto* extent = static_cast<oxelExtent*>(oxelArrayPush(&item->extents));
      if (!extent) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the extents of item ID [%u]", itemID);
      // What the offset counts from depends on the item's storedInIdat: the start of the file or
      // the start of the 'idat' payload.
      extent->offset = offset;
      extent->size = static_cast<size_t>(extentLength);
      item->size += static_cast<size_t>(extentLength);
    }
  }
  return OXEL_RESULT_OK;
}

// Reads the whole entry into locals before it touches the item table, so a truncated entry neither
// creates an item nor leaves one half described.
oxelResult parseItemInfoEntry(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[infe]");
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (version != 2 && version != 3) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                "%s: Expecting box version 2 or 3, got version %u", "Box[infe]", version);
  }
  uint32_t itemID;
  if (!readItemID(&s, version == 3, &itemID)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  // Checked here because oxelMetaFindItem reports ID 0 as an internal error, while in a file it is
  // a parse error.
  if (itemID == 0) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[%.4s] has an invalid item ID [%u]", "infe", itemID);
  }
  uint16_t protectionIndex;
  uint8_t itemType[4];
  // The protection index and the item name are read only to reach what follows; neither is kept.
  if (!oxelROStreamReadU16(&s, &protectionIndex) || !oxelROStreamRead(&s, itemType, 4) ||
      !oxelROStreamReadString(&s, nullptr, 0)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  char contentType[64];
  // Only 'mime' entries carry a content type. Zeroing the buffer gives the other types an empty
  // string and lets the full 64 bytes be copied below.
  memset(contentType, 0, sizeof(contentType));
  if (oxelBoxTypeIs(itemType, "mime") && !oxelROStreamReadString(&s, contentType, sizeof(contentType))) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  oxelDecoderItem* item;
  const oxelResult result = oxelMetaFindItem(meta, itemID, &item, diag);
  if (result != OXEL_RESULT_OK) return result;
  memcpy(item->type, itemType, 4);
  memcpy(item->contentType, contentType, sizeof(contentType));
  return OXEL_RESULT_OK;
}

// The count is not checked up front. Each entry needs a box header of its own, so a count that is
// too large ends in a failed header read, and nothing is allocated from the count itself.
oxelResult parseItemInfoBox(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[iinf]");
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (version > 1) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iinf] has an unsupported version %u", version);
  }
  uint32_t entryCount;
  if (!readItemID(&s, version == 1, &entryCount)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  for (uint32_t i = 0; i < entryCount; ++i) {
    oxelBoxHeader header;
    if (!oxelROStreamReadChildBoxHeader(&s, &header)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    if (!oxelBoxTypeIs(header.type, "infe")) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iinf] contains a box that isn't type 'infe'");
    }
    // The entry is parsed from a span of its own, so it cannot read into the next entry. The outer
    // stream has not moved meanwhile; the skip below passes the whole entry, however much of it
    // was read.
    const oxelROData child = {oxelROStreamCurrent(&s), header.size};
    const oxelResult result = parseItemInfoEntry(meta, &child, diag);
    if (result != OXEL_RESULT_OK) return result;
    if (!oxelROStreamSkip(&s, header.size)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

// The reference types whose targets an item keeps; 'dimg' is kept on its
// inputs instead, and other types mean nothing to the decoder.
bool isKeptReferenceType(const uint8_t type[4]) {
  // oxelItemRefersTo and oxelItemHasReference can find only these types. Asking them for 'dimg'
  // gives false even when the file has such a box; the inputOf field of the inputs answers that
  // question.
  return oxelBoxTypeIs(type, "thmb") || oxelBoxTypeIs(type, "cdsc") || oxelBoxTypeIs(type, "auxl") ||
         oxelBoxTypeIs(type, "prem");
}

// One reference box of 'iref': from_item_ID, reference_count and the
// targets, read within the box's own bounds.
oxelResult parseReference(oxelMeta* meta, const oxelBoxHeader& header, const oxelROData* span, bool wide,
                          oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[iref]");
  oxelDecoderItem* fromItem;
  uint32_t fromID = 0;
  // The source item is created even when the reference type turns out to be one that is not kept.
  oxelResult result = readItem(&s, meta, wide, "iref", diag, &fromItem, &fromID);
  if (result != OXEL_RESULT_OK) return result;
  const bool isDimg = oxelBoxTypeIs(header.type, "dimg");
  if (isDimg) {
    // An input records a single position in its derived item's list. Two lists for one derived
    // item would give two inputs the same position.
    if (fromItem->dimgSeen) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [%u] has more than one Box[dimg]", fromID);
    }
    fromItem->dimgSeen = true;
  }
  uint16_t referenceCount;
  if (!oxelROStreamReadU16(&s, &referenceCount)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  // Each target takes 2 or 4 bytes, so the box bounds the count before any
  // target is stored.
  const size_t idBytes = wide ? 4 : 2;
  // With 10 bytes left, at most 5 narrow or 2 wide targets fit. Bytes beyond the counted targets
  // are tolerated.
  if (referenceCount > oxelROStreamRemainingBytes(&s) / idBytes) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                "Box[%.4s] reference count %u does not fit the box", reinterpret_cast<const char*>(header.type),
                unsigned{referenceCount});
  }
  const bool kept = isKeptReferenceType(header.type);
  for (uint32_t r = 0; r < referenceCount; ++r) {
    uint32_t toID;
    // Targets of types that are neither kept nor 'dimg' are still read, so a zero target is passed
    // over alike for all types, and then dropped.
    if (!readItemID(&s, wide, &toID)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    // A reference to no item says nothing. Sequences with alpha from a
    // common encoder carry one in their still-image metadata; refusing it
    // would refuse the whole file.
    if (toID == 0) continue;
    // Only the ID is stored and the target is not looked up, so it may name an item that no other
    // box mentions. A reader that resolves it must expect null from oxelMetaItem.
    if (kept) {
      auto* reference = static_cast<oxelItemReference*>(oxelArrayPush(&fromItem->references));
      if (!reference) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the references of item ID [%u]", fromID);
      memcpy(reference->type, header.type, 4);
      reference->toID = toID;
    } else if (isDimg) {
      // fromItem stays valid when a new item grows the table: the table
      // holds pointers to stable item records.
      oxelDecoderItem* input;
      // Here the link is stored on the target, so the target must exist now; it is created if no
      // earlier box mentioned it.
      result = oxelMetaFindItem(meta, toID, &input, diag);
      if (result != OXEL_RESULT_OK) return result;
      // An input has room for one position only, so a derived item cannot use the same input
      // twice.
      if (input->inputOf == fromID) {
        return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Box[dimg] of item ID [%u] lists item ID [%u] twice", fromID,
                    toID);
      }
      // Zero can mean "not an input yet" because no item has ID 0. An input shared by two derived
      // items is reported as not implemented rather than as a parse error, since inputOf can name
      // only one of them.
      if (input->inputOf != 0) {
        return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED,
                    "Item ID [%u] is an input of both item ID [%u] and item ID [%u]", toID, input->inputOf, fromID);
      }
      input->inputOf = fromID;
      // The position counts skipped zero targets as well: the list 5, 0, 7 gives item 5 index 0
      // and item 7 index 2. Readers must not take the indices to be consecutive.
      input->inputIndex = r;
    }
  }
  return OXEL_RESULT_OK;
}

oxelResult parseItemReferenceBox(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[iref]");
  uint8_t version;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (version > 1) return OXEL_RESULT_OK;  // a later revision we cannot read: no references
  // The box has no count; references follow one another until its payload is used up, and an empty
  // payload means no references. Version 1 widens the IDs in all of them.
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    oxelBoxHeader header;
    if (!oxelROStreamReadChildBoxHeader(&s, &header)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    const oxelROData child = {oxelROStreamCurrent(&s), header.size};
    const oxelResult result = parseReference(meta, header, &child, version == 1, diag);
    if (result != OXEL_RESULT_OK) return result;
    if (!oxelROStreamSkip(&s, header.size)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

oxelResult parseItemDataBox(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag) {
  // An empty 'idat' is refused outright, even if no item is stored in it.
  if (span->size == 0) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "idat box has a length of 0");
  if (oxelRWDataSet(&meta->idat, span->data, span->size) != OXEL_RESULT_OK) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the %zu bytes of Box[idat]", span->size);
  }
  return OXEL_RESULT_OK;
}

// These properties change what is decoded (operating point, layer) or shown (crop, rotation,
// mirroring). A reader that ignored one would produce a wrong image, so the file must flag them as
// essential.
bool mustBeEssential(const uint8_t type[4]) {
  return oxelBoxTypeIs(type, "a1op") || oxelBoxTypeIs(type, "lsel") || oxelBoxTypeIs(type, "clap") ||
         oxelBoxTypeIs(type, "irot") || oxelBoxTypeIs(type, "imir");
}

// True when the item already points at that property: a repeated
// association adds nothing, and skipping it keeps a hostile file from
// multiplying what the image later copies.
bool alreadyAssociated(const oxelDecoderItem* item, const oxelProperty* property) {
  // Compares addresses, which is enough because both pointers lead into the meta's property list.
  // Two identical records at different positions there count as different properties. The scan
  // stays short: an item gets its associations from one entry, which holds at most 255.
  for (uint32_t i = 0; i < item->properties.count; ++i)
    if (oxelItemPropertyAt(item, i) == property) return true;
  return false;
}

// Links items to records of the property list, which must already be filled. The version and flags
// are delivered only on success, for the caller's count of distinct pairs.
oxelResult parseItemPropertyAssociation(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag,
                                        uint8_t* versionOut, uint32_t* flagsOut) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[ipma]");
  uint8_t version;
  uint32_t flags, entryCount;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, &flags) || !oxelROStreamReadU32(&s, &entryCount)) {
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  const bool wideIDs = version != 0;
  // Flag bit 0 selects 15-bit property indices instead of 7-bit ones, so an association takes two
  // bytes instead of one.
  const bool wideIndices = (flags & 1) != 0;
  uint32_t previousID = 0;
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint32_t itemID;
    if (!readItemID(&s, wideIDs, &itemID)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    if (itemID == 0) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[%.4s] has an invalid item ID [%u]", "ipma", itemID);
    }
    // Strictly increasing order also rules out duplicates within one box; associationsSeen below
    // catches an item that returns in a later box.
    if (i > 0 && itemID <= previousID) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[ipma] item IDs are not ordered by increasing ID");
    }
    previousID = itemID;
    oxelDecoderItem* item;
    oxelResult result = oxelMetaFindItem(meta, itemID, &item, diag);
    if (result != OXEL_RESULT_OK) return result;
    if (item->associationsSeen) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Duplicate Box[ipma] for item ID [%u]", itemID);
    }
    item->associationsSeen = true;
    uint8_t associationCount;
    if (!oxelROStreamRead(&s, &associationCount, 1)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    for (uint32_t a = 0; a < associationCount; ++a) {
      uint8_t essential;
      uint16_t index;
      // The essential flag is the top bit and the index fills the rest. The byte 0x83 means
      // essential, index 3, which is the record at position 2; in wide form the same association
      // is 0x8003.
      if (!oxelROStreamReadBits8(&s, &essential, 1) ||
          !oxelROStreamReadBits16(&s, &index, wideIndices ? 15 : 7)) {
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      }
      // Index 0 stands for "no property". It is skipped, but marking it essential contradicts
      // itself and is an error.
      if (index == 0) {
        if (essential) {
          return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                      "Box[ipma] for item ID [%u] contains an illegal essential property index 0", itemID);
        }
        continue;
      }
      // File indices start at 1. With 5 properties, index 5 becomes position 4 and is accepted,
      // while 6 becomes 5 and is refused. Index 0 has been handled above, so the subtraction
      // cannot wrap.
      if (uint32_t{index} - 1 >= meta->properties.count) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Box[ipma] for item ID [%u] contains an illegal property index [%u] (out of [%u] properties)",
                    itemID, uint32_t{index} - 1, meta->properties.count);
      }
      // The item will keep this address, so the property list must not grow once associations are
      // read. That holds because the one 'ipco' is parsed before any 'ipma', and a second 'iprp'
      // is refused.
      const oxelProperty* property = oxelArrayAt<oxelProperty>(&meta->properties, index - 1u);
      if (property->isOpaque) {
        // Parsing goes on, so one item with an unsupported essential property does not cost the
        // file its other items. The association is still stored, and it is up to readers to look
        // at the flag.
        if (essential) item->unsupportedEssential = true;
      } else if (!essential && mustBeEssential(property->type)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID [%u] has a %.4s property association which must be marked essential, but is not", itemID,
                    reinterpret_cast<const char*>(property->type));
      } else if (essential && oxelBoxTypeIs(property->type, "a1lx")) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID [%u] has a %.4s property association which must not be marked essential, but is", itemID,
                    reinterpret_cast<const char*>(property->type));
      }
      // Comes after the checks, so a repeated association with a wrong essential flag is still an
      // error and not silently skipped.
      if (alreadyAssociated(item, property)) continue;
      auto* slot = static_cast<const oxelProperty**>(oxelArrayPush(&item->properties));
      if (!slot) {
        return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the properties of item ID [%u]", itemID);
      }
      *slot = property;
    }
  }
  *versionOut = version;
  *flagsOut = flags;
  return OXEL_RESULT_OK;
}

// Reads one 'ipco' and then any number of 'ipma' boxes. The container must come first because the
// associations are checked against its count and point at its records.
oxelResult parseItemPropertiesBox(oxelMeta* meta, uint64_t payloadOffset, const oxelROData* span,
                                  oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[iprp]");
  oxelBoxHeader header;
  if (!oxelROStreamReadChildBoxHeader(&s, &header)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  if (!oxelBoxTypeIs(header.type, "ipco")) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Failed to find Box[ipco] as the first box in Box[iprp]");
  }
  // The sum is the absolute file offset of the 'ipco' payload, since the stream offset counts from
  // the start of the 'iprp' payload.
  oxelResult result = oxelParseItemPropertyContainerBox(&meta->properties,
                                                        payloadOffset + oxelROStreamOffset(&s),
                                                        oxelROStreamCurrent(&s), header.size, false, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (!oxelROStreamSkip(&s, header.size)) return OXEL_RESULT_BMFF_PARSE_FAILED;

  // Only the first tupleCount entries of both arrays are set; the rest are uninitialised and must
  // not be compared.
  uint8_t versions[kMaxIpmaTuples];
  uint32_t flags[kMaxIpmaTuples];
  uint32_t tupleCount = 0;
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    if (!oxelROStreamReadChildBoxHeader(&s, &header)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    if (!oxelBoxTypeIs(header.type, "ipma")) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[iprp] contains a box that isn't type 'ipma'");
    }
    const oxelROData child = {oxelROStreamCurrent(&s), header.size};
    uint8_t version = 0;
    uint32_t boxFlags = 0;
    result = parseItemPropertyAssociation(meta, &child, diag, &version, &boxFlags);
    if (result != OXEL_RESULT_OK) return result;
    // Several boxes with one (version, flags) pair break a rule of the
    // format, but files with alpha from a common encoder have them; they are
    // read, since an item associated twice is refused above anyway.
    bool knownTuple = false;
    for (uint32_t t = 0; t < tupleCount; ++t) knownTuple = knownTuple || (versions[t] == version && flags[t] == boxFlags);
    // Runs after the box has been parsed, as only then are its version and flags known. Boxes that
    // repeat a pair do not count towards the limit: any number of (0, 0) boxes uses one entry, and
    // only a fifth distinct pair fails.
    if (!knownTuple && tupleCount == kMaxIpmaTuples) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "Exceeded possible count of unique ipma version and flags tuples");
    }
    if (knownTuple) {
      if (!oxelROStreamSkip(&s, header.size)) return OXEL_RESULT_BMFF_PARSE_FAILED;
      continue;
    }
    versions[tupleCount] = version;
    flags[tupleCount] = boxFlags;
    ++tupleCount;
    if (!oxelROStreamSkip(&s, header.size)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  return OXEL_RESULT_OK;
}

oxelResult parseGroupsListBox(oxelMeta* meta, const oxelROData* span, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, "Box[grpl]");
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    oxelBoxHeader header;
    if (!oxelROStreamReadChildBoxHeader(&s, &header)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    // The pointer is used until the next group is pushed. The pushes in the loop below go to the
    // group's own ID list and do not move the group.
    auto* group = static_cast<oxelEntityGroup*>(oxelArrayPush(&meta->entityGroups));
    if (!group) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the entity groups");
    // Each child's box type is itself the grouping type, so any type is accepted.
    memcpy(group->groupingType, header.type, 4);
    // Done before the first read that can fail: the group is already in the list, and
    // oxelMetaDestroy will destroy its ID array even if the parse stops here.
    oxelArrayInit(&group->entityIDs, sizeof(uint32_t));
    uint32_t entityCount;
    if (!oxelROStreamReadVersionAndFlags(&s, nullptr, nullptr) || !oxelROStreamReadU32(&s, &group->groupID) ||
        !oxelROStreamReadU32(&s, &entityCount)) {
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
    // IDs are pushed as they are read, so storage never runs ahead of the
    // bytes the box really holds.
    for (uint32_t i = 0; i < entityCount; ++i) {
      uint32_t entityID;
      if (!oxelROStreamReadU32(&s, &entityID)) return OXEL_RESULT_BMFF_PARSE_FAILED;
      auto* slot = static_cast<uint32_t*>(oxelArrayPush(&group->entityIDs));
      if (!slot) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the entities of a group");
      *slot = entityID;
    }
  }
  return OXEL_RESULT_OK;
}

}  // namespace

oxelMeta* oxelMetaCreate() {
  auto* meta = static_cast<oxelMeta*>(oxelAlloc(sizeof(oxelMeta)));
  if (!meta) return nullptr;
  // Must precede the array creation, because a failure there passes the half-built meta to
  // oxelMetaDestroy, which reads the item and group counts. It also sets the index capacity to 0,
  // which lookups take as "no items yet"; the index itself comes with the first item.
  memset(meta, 0, sizeof(*meta));
  if (!oxelArrayCreate(&meta->items, sizeof(oxelDecoderItem*), 8) ||
      !oxelArrayCreate(&meta->properties, sizeof(oxelProperty), 16) ||
      !oxelArrayCreate(&meta->entityGroups, sizeof(oxelEntityGroup), 1)) {
    oxelMetaDestroy(meta);
    return nullptr;
  }
  return meta;
}

// Accepts null. What the elements own is released before the arrays that hold them: items before
// the item table, ID lists before the groups. Pointers obtained from this meta, including an
// item's properties, are invalid afterwards.
void oxelMetaDestroy(const oxelMeta* parsed) {
  if (!parsed) return;
  oxelMeta* meta = const_cast<oxelMeta*>(parsed);
  for (uint32_t i = 0; i < meta->items.count; ++i) destroyItem(mutableItemAt(meta, i));
  oxelArrayDestroy(&meta->items);
  oxelPropertyListDestroy(&meta->properties);
  oxelRWDataFree(&meta->idat);
  for (uint32_t i = 0; i < meta->entityGroups.count; ++i)
    oxelArrayDestroy(&oxelArrayAt<oxelEntityGroup>(&meta->entityGroups, i)->entityIDs);
  oxelArrayDestroy(&meta->entityGroups);
  oxelFree(meta->itemIndex);
  oxelFree(meta);
}

const oxelDecoderItem* oxelMetaItem(const oxelMeta* meta, uint32_t itemID) {
  // Before the first item there is no index, and indexSlot would compute its mask from a capacity
  // of 0 and read through a null table.
  if (itemID == 0 || meta->itemIndexCapacity == 0) return nullptr;
  const uint32_t entry = meta->itemIndex[indexSlot(meta, itemID)];
  return entry ? oxelMetaItemAt(meta, entry - 1) : nullptr;
}

int64_t oxelMetaItemIndexOf(const oxelMeta* meta, uint32_t itemID) {
  if (itemID == 0 || meta->itemIndexCapacity == 0) return -1;
  // An empty slot holds 0 and so gives -1 without a branch. The 64-bit result has room for -1 next
  // to any 32-bit position.
  return int64_t{meta->itemIndex[indexSlot(meta, itemID)]} - 1;
}

// Looks the ID up and, if it is new, appends a record and indexes it. The out pointer is set only
// on success. Records are allocated one by one, so pointers handed out earlier stay valid when the
// table grows.
oxelResult oxelMetaFindItem(oxelMeta* meta, uint32_t itemID, oxelDecoderItem** item, oxelDiagnostics* diag) {
  if (itemID == 0) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID 0 was looked up");
  const int64_t existing = oxelMetaItemIndexOf(meta, itemID);
  if (existing >= 0) {
    *item = mutableItemAt(meta, static_cast<uint32_t>(existing));
    return OXEL_RESULT_OK;
  }
  // Room for the new item is made before anything is appended. If a later step fails, the index is
  // merely larger than needed and still matches the table.
  if (!reserveIndexFor(meta, meta->items.count + 1)) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for item ID [%u]", itemID);
  }
  auto* created = static_cast<oxelDecoderItem*>(oxelAlloc(sizeof(oxelDecoderItem)));
  if (!created) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for item ID [%u]", itemID);
  memset(created, 0, sizeof(*created));
  created->id = itemID;
  created->meta = meta;
  // Storage comes with the first association or extent: most items of a
  // large file have few of either.
  oxelArrayInit(&created->properties, sizeof(const oxelProperty*));
  oxelArrayInit(&created->extents, sizeof(oxelExtent));
  oxelArrayInit(&created->references, sizeof(oxelItemReference));
  auto* slot = static_cast<oxelDecoderItem**>(oxelArrayPush(&meta->items));
  if (!slot) {
    // The three arrays have only been initialised and hold no storage yet, so freeing the record
    // is enough.
    oxelFree(created);
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for item ID [%u]", itemID);
  }
  *slot = created;
  // The count already includes the new item, so it equals position + 1, the form in which the
  // index stores entries: the first item has position 0 and is stored as 1. Nothing after the push
  // can fail, so table and index stay in step.
  meta->itemIndex[indexSlot(meta, itemID)] = meta->items.count;
  *item = created;
  return OXEL_RESULT_OK;
}

bool oxelItemRefersTo(const oxelDecoderItem* item, const char* type, uint32_t toID) {
  for (uint32_t i = 0; i < oxelItemReferenceCount(item); ++i) {
    const oxelItemReference* reference = oxelItemReferenceAt(item, i);
    if (reference->toID == toID && oxelBoxTypeIs(reference->type, type)) return true;
  }
  return false;
}

bool oxelItemHasReference(const oxelDecoderItem* item, const char* type) {
  for (uint32_t i = 0; i < oxelItemReferenceCount(item); ++i)
    if (oxelBoxTypeIs(oxelItemReferenceAt(item, i)->type, type)) return true;
  return false;
}

// When an item has several properties of one type, the one associated first in 'ipma' wins,
// wherever it stands in 'ipco'.
const oxelProperty* oxelItemPropertyFind(const oxelDecoderItem* item, const char* type) {
  for (uint32_t i = 0; i < item->properties.count; ++i) {
    const oxelProperty* property = oxelItemPropertyAt(item, i);
    if (oxelBoxTypeIs(property->type, type)) return property;
  }
  return nullptr;
}

bool oxelParseHandlerBox(const uint8_t* raw, size_t rawLen, uint8_t handlerType[4], oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[hdlr]");
  uint32_t predefined;
  // Only version 0 is accepted. Failures are reported as false, which oxelParseMetaBox turns into
  // a parse error.
  if (!oxelROStreamExpectVersion(&s, 0, nullptr) || !oxelROStreamReadU32(&s, &predefined)) return false;
  if (predefined != 0) {
    oxelDiagnosticsPrintf(diag, "Box[hdlr] contains a pre_defined value that is nonzero");
    return false;
  }
  uint8_t type[4];
  uint32_t reserved[3];
  // The reserved words and the name must be present but are not examined.
  if (!oxelROStreamRead(&s, type, 4) || !oxelROStreamReadU32(&s, &reserved[0]) ||
      !oxelROStreamReadU32(&s, &reserved[1]) || !oxelROStreamReadU32(&s, &reserved[2]) ||
      !oxelROStreamReadString(&s, nullptr, 0)) {
    return false;
  }
  // Copied last, so the caller's buffer is left untouched when any part of the box fails to parse.
  memcpy(handlerType, type, 4);
  return true;
}

// Fills a meta from oxelMetaCreate, which is not freed on failure. Apart from the leading 'hdlr',
// no child box is required here: a 'meta' box with only a handler succeeds with no items and
// primary item ID 0, so callers must check for what they need.
oxelResult oxelParseMetaBox(oxelMeta* meta, uint64_t payloadOffset, const uint8_t* raw, size_t rawLen,
                            oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[meta]");
  if (!oxelROStreamExpectVersion(&s, 0, nullptr)) return OXEL_RESULT_BMFF_PARSE_FAILED;

  // Boxes that may appear once each; 'hdlr' must come first.
  static const char* const kUnique[] = {"iloc", "pitm", "idat", "iprp", "iinf", "iref", "grpl"};
  // One flag for each name in kUnique. Its length, the loop bound and the case numbers below
  // depend on that list and must change together with it.
  bool seen[7] = {};
  bool first = true;
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    oxelBoxHeader header;
    if (!oxelROStreamReadChildBoxHeader(&s, &header)) return OXEL_RESULT_BMFF_PARSE_FAILED;
    const oxelROData child = {oxelROStreamCurrent(&s), header.size};
    // The file offset of the child's payload; only 'iprp' needs it, to pass on to the property
    // parser.
    const uint64_t childOffset = payloadOffset + oxelROStreamOffset(&s);
    oxelResult result = OXEL_RESULT_OK;
    if (first) {
      if (!oxelBoxTypeIs(header.type, "hdlr")) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[meta] does not have a Box[hdlr] as its first child box");
      }
      uint8_t handlerType[4];
      if (!oxelParseHandlerBox(child.data, child.size, handlerType, diag)) return OXEL_RESULT_BMFF_PARSE_FAILED;
      if (!oxelBoxTypeIs(handlerType, "pict")) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[hdlr] handler_type is not 'pict'");
      }
      first = false;
    } else if (oxelBoxTypeIs(header.type, "hdlr")) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[meta] contains a duplicate unique box of type 'hdlr'");
    } else {
      // Stays -1 for a box type that is not in the list. Such a box is skipped without an error
      // and may appear more than once.
      int unique = -1;
      for (int i = 0; i < 7; ++i)
        if (oxelBoxTypeIs(header.type, kUnique[i])) unique = i;
      if (unique >= 0) {
        if (seen[unique]) {
          return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                      "Box[%s] contains a duplicate unique box of type '%s'", "meta", kUnique[unique]);
        }
        seen[unique] = true;
        // The case numbers are positions in kUnique, so reordering that list would send boxes to
        // the wrong parser.
        switch (unique) {
          case 0: result = parseItemLocationBox(meta, &child, diag); break;
          case 1: result = parsePrimaryItemBox(meta, &child, diag); break;
          case 2: result = parseItemDataBox(meta, &child, diag); break;
          case 3: result = parseItemPropertiesBox(meta, childOffset, &child, diag); break;
          case 4: result = parseItemInfoBox(meta, &child, diag); break;
          case 5: result = parseItemReferenceBox(meta, &child, diag); break;
          case 6: result = parseGroupsListBox(meta, &child, diag); break;
        }
        if (result != OXEL_RESULT_OK) return result;
      }
    }
    // Moves past the whole child by its declared size, whether its parser read all of it, part of
    // it or nothing.
    if (!oxelROStreamSkip(&s, header.size)) return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  // Still true only if the loop never ran, since a first child other than a valid 'hdlr' has
  // already returned an error.
  if (first) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[meta] has no child boxes");
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel
