#ifndef OXEL_PARSE_META_H
#define OXEL_PARSE_META_H

#include <stddef.h>
#include <stdint.h>

#include "core/array.h"
#include "oxel/oxel.h"
#include "parse/property.h"

namespace oxel {

struct oxelMeta;

// One item of a meta box, created the first time its ID is mentioned. Only
// the parser writes it; once oxelParseMetaBox has returned it is read-only,
// and whatever its readers derive from it they keep in records of their own.
struct oxelDecoderItem {
  uint32_t id;  // never 0
  const oxelMeta* meta;
  uint8_t type[4];  // 'infe' item_type; zero without 'infe'
  size_t size;      // sum of the extent lengths
  bool storedInIdat;
  char contentType[64];  // 'infe' content_type of a 'mime' item
  // const oxelProperty*, in association order. The records live in the
  // meta's container list, so an association costs a pointer, not a copy.
  oxelArray properties;
  oxelArray extents;  // oxelExtent, in 'iloc' order
  // oxelItemReference: every 'thmb', 'cdsc', 'auxl' and 'prem' target of
  // this item, in 'iref' order. One reference box may name several items
  // (an Exif item describing the image and its thumbnail), so each target
  // is kept, not only the last.
  oxelArray references;
  uint32_t inputOf;     // the derived item this item is a 'dimg' input of
  uint32_t inputIndex;  // position in that derived item's input list
  bool dimgSeen;
  bool unsupportedEssential;
  bool associationsSeen;
  bool extentsSeen;  // an 'iloc' entry with at least one extent was read
};

// One target of an 'iref' reference box of a kept type.
struct oxelItemReference {
  uint8_t type[4];
  uint32_t toID;  // never 0
};

// One entity group of 'grpl'.
struct oxelEntityGroup {
  uint8_t groupingType[4];
  uint32_t groupID;
  oxelArray entityIDs;  // uint32_t
};

struct oxelMeta {
  oxelArray items;       // oxelDecoderItem*, in order of first mention
  oxelArray properties;  // oxelProperty: the children of 'ipco'
  oxelRWData idat;
  uint32_t primaryItemID;
  oxelArray entityGroups;  // oxelEntityGroup
  // Item lookup by ID: open addressing over item indices + 1 (0 = empty).
  uint32_t* itemIndex;
  uint32_t itemIndexCapacity;
};

// Creates an empty meta; null when memory runs out.
oxelMeta* oxelMetaCreate();
// Frees the meta with every item, property and group. Its owner holds a
// parsed meta read-only and still frees it.
void oxelMetaDestroy(const oxelMeta* meta);

// The item with that ID, created (zero-filled, id and meta set) on first
// mention: the parser's way to an item it fills. ID 0:
// OXEL_RESULT_INTERNAL_ERROR; the failure's message goes to diag.
oxelResult oxelMetaFindItem(oxelMeta* meta, uint32_t itemID, oxelDecoderItem** item, oxelDiagnostics* diag);

// Position of the item with that ID in items, or -1.
int64_t oxelMetaItemIndexOf(const oxelMeta* meta, uint32_t itemID);

// The item with that ID, or null; never creates one.
const oxelDecoderItem* oxelMetaItem(const oxelMeta* meta, uint32_t itemID);

inline uint32_t oxelMetaItemCount(const oxelMeta* meta) { return meta->items.count; }
inline const oxelDecoderItem* oxelMetaItemAt(const oxelMeta* meta, uint32_t i) {
  return *oxelArrayAt<const oxelDecoderItem*>(&meta->items, i);
}

// First property of that type associated with the item, or null.
const oxelProperty* oxelItemPropertyFind(const oxelDecoderItem* item, const char* type);
inline uint32_t oxelItemPropertyCount(const oxelDecoderItem* item) { return item->properties.count; }
inline const oxelProperty* oxelItemPropertyAt(const oxelDecoderItem* item, uint32_t i) {
  return *oxelArrayAt<const oxelProperty*>(&item->properties, i);
}

// True when the item has a reference of that type to toID.
bool oxelItemRefersTo(const oxelDecoderItem* item, const char* type, uint32_t toID);
// True when the item has any reference of that type.
bool oxelItemHasReference(const oxelDecoderItem* item, const char* type);
inline uint32_t oxelItemReferenceCount(const oxelDecoderItem* item) { return item->references.count; }
inline const oxelItemReference* oxelItemReferenceAt(const oxelDecoderItem* item, uint32_t i) {
  return oxelArrayAt<oxelItemReference>(&item->references, i);
}

// Parses a 'meta' payload; payloadOffset is its absolute file offset.
oxelResult oxelParseMetaBox(oxelMeta* meta, uint64_t payloadOffset, const uint8_t* raw,
                            size_t rawLen, oxelDiagnostics* diag);

// Parses an 'hdlr' payload and delivers its handler_type.
bool oxelParseHandlerBox(const uint8_t* raw, size_t rawLen, uint8_t handlerType[4],
                         oxelDiagnostics* diag);

}  // namespace oxel

#endif
