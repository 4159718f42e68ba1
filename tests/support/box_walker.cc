/*
 * Turns a file held in memory into a tree of boxes that store offsets into the bytes instead of
 * copies of them. walkBoxes makes a root that spans the file, and walkChildren fills it
 * recursively, checking each header against the space left in its parent before reading on. The
 * first bad box ends the walk at every level, and what was read until then stays in the tree. A
 * FieldReader then steps through one box's payload; it keeps a reference to the file bytes, so
 * they must be the ones that were walked and must outlive it.
 */
#include "support/box_walker.h"

#include <string.h>

namespace oxel::test {
namespace {

bool isFullBox(const std::string& t) {
  static const char* const kFull[] = {
      "meta", "hdlr", "pitm", "iloc", "iinf", "infe", "iref", "ipma", "ispe", "pixi", "auxC", "mvhd",
      "tkhd", "mdhd", "elst", "vmhd", "dref", "url ", "stsd", "stts", "stsc", "stsz", "stco", "co64",
      "stss", "ccst", "auxi", "altr", "ster"};
  for (const char* f : kFull)
    if (t == f) return true;
  return false;
}

// Bytes between the version and flags (if any) and the first child.
bool childrenAfter(const std::string& t, uint8_t version, size_t* skip) {
  // 'meta' and 'iref' are full boxes too, yet need no skip here: walkChildren has already moved
  // the payload past their version and flags.
  static const char* const kPlain[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts", "iprp",
                                       "ipco", "meta", "grpl", "tref", "iref"};
  for (const char* c : kPlain) {
    if (t == c) {
      *skip = 0;
      return true;
    }
  }
  if (t == "stsd" || t == "dref") {
    *skip = 4;  // entry_count
    return true;
  }
  // The entry count of 'iinf' has 16 bits in version 0 and 32 bits in later versions.
  if (t == "iinf") {
    *skip = version == 0 ? 2 : 4;
    return true;
  }
  if (t == "av01") {
    *skip = 78;  // the fields of a visual sample entry
    return true;
  }
  return false;
}

uint64_t readBE(const std::vector<uint8_t>& f, size_t at, size_t bytes) {
  uint64_t v = 0;
  // Bytes 01 02 give 0x01, then 0x0102. Nothing is checked here: callers first make sure that the
  // bytes lie within the file.
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | f[at + i];
  return v;
}

bool walkChildren(const std::vector<uint8_t>& file, size_t begin, size_t end, WalkedBox* parent,
                  std::string* error) {
  size_t at = begin;
  while (at < end) {
    if (end - at < 8) {
      *error = "a box header of " + std::to_string(end - at) + " bytes at " + std::to_string(at);
      return false;
    }
    WalkedBox box;
    box.offset = at;
    uint64_t size = readBE(file, at, 4);
    box.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
    size_t header = 8;
    if (size == 1) {
      if (end - at < 16) {
        *error = "Box[" + box.type + "] 64-bit size cut off";
        return false;
      }
      size = readBE(file, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      // Size 0 means up to the end of the enclosing range, so such a box is the last of its
      // siblings.
      size = end - at;
    }
    if (box.type == "uuid") header += 16;
    // Comparing with end - at avoids the overflow that at + size could have with a 64-bit size.
    // The lower bound keeps payloadSize from wrapping and makes every turn of the loop advance.
    if (size < header || size > end - at) {
      *error = "Box[" + box.type + "] at " + std::to_string(at) + " has size " + std::to_string(size) +
               " in " + std::to_string(end - at) + " bytes";
      return false;
    }
    box.size = static_cast<size_t>(size);
    box.payload = at + header;
    box.payloadSize = box.size - header;
    // Children of 'iref' and 'tref' are plain reference boxes named by
    // their reference type, whatever that type is elsewhere.
    const bool reference = parent->type == "iref" || parent->type == "tref";
    if (isFullBox(box.type) && !reference) {
      if (box.payloadSize < 4) {
        *error = "Box[" + box.type + "] has no room for version and flags";
        return false;
      }
      box.fullBox = true;
      box.version = file[box.payload];
      box.flags = static_cast<uint32_t>(readBE(file, box.payload + 1, 3));
      box.payload += 4;
      box.payloadSize -= 4;
    }
    size_t skip = 0;
    if (!reference && childrenAfter(box.type, box.version, &skip)) {
      if (skip > box.payloadSize) {
        *error = "Box[" + box.type + "] is shorter than its fields";
        return false;
      }
      if (!walkChildren(file, box.payload + skip, box.payload + box.payloadSize, &box, error)) {
        // The partly read box is still added, at each level on the way out, so the tree shows how
        // far the walk came.
        parent->children.push_back(box);
        return false;
      }
    }
    parent->children.push_back(box);
    at += box.size;
  }
  return true;
}

}  // namespace

// The pointers returned here and by first and find point into the tree, so they last only while it
// lives and its child vectors are unchanged.
std::vector<const WalkedBox*> WalkedBox::all(const std::string& childType) const {
  std::vector<const WalkedBox*> found;
  for (const WalkedBox& child : children)
    if (child.type == childType) found.push_back(&child);
  return found;
}

const WalkedBox* WalkedBox::first(const std::string& childType) const {
  for (const WalkedBox& child : children)
    if (child.type == childType) return &child;
  return nullptr;
}

const WalkedBox* WalkedBox::find(const std::string& descendantType) const {
  for (const WalkedBox& child : children) {
    if (child.type == descendantType) return &child;
    // The search goes depth first: a match nested in an earlier child wins over a later direct
    // child.
    if (const WalkedBox* below = child.find(descendantType)) return below;
  }
  return nullptr;
}

WalkedBox walkBoxes(const std::vector<uint8_t>& file, std::string* error) {
  WalkedBox root;
  root.type = "file";
  root.size = file.size();
  root.payloadSize = file.size();
  error->clear();
  walkChildren(file, 0, file.size(), &root, error);
  return root;
}

uint64_t FieldReader::u(size_t bytes) {
  // Once failed is set, later reads fail too and the position stays put, so a test can read
  // several fields and check failed once at the end.
  if (failed || bytes > end_ - at_) {
    failed = true;
    return 0;
  }
  const uint64_t v = readBE(file_, at_, bytes);
  at_ += bytes;
  return v;
}

std::string FieldReader::fourcc() {
  if (failed || end_ - at_ < 4) {
    failed = true;
    return "";
  }
  std::string s(reinterpret_cast<const char*>(&file_[at_]), 4);
  at_ += 4;
  return s;
}

void FieldReader::skip(size_t bytes) {
  if (failed || bytes > end_ - at_) {
    failed = true;
    return;
  }
  at_ += bytes;
}

}  // namespace oxel::test
