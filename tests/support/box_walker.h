#ifndef OXEL_TESTS_SUPPORT_BOX_WALKER_H
#define OXEL_TESTS_SUPPORT_BOX_WALKER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace oxel::test {

// A generic ISOBMFF box tree for structure checks of written files: headers
// with 32- or 64-bit sizes (and size 0 to the end), version and flags of
// the full boxes it knows, and the children of the containers it knows
// (including the entries of 'stsd', 'dref', 'iinf', 'iref' and 'tref', and
// the boxes inside a visual sample entry). Everything else is a leaf whose
// payload the caller reads with the field helpers below.
struct WalkedBox {
  std::string type;
  size_t offset = 0;       // of the header
  size_t size = 0;         // header included
  bool fullBox = false;
  uint8_t version = 0;
  uint32_t flags = 0;
  size_t payload = 0;      // first byte after the header, version and flags
  size_t payloadSize = 0;
  std::vector<WalkedBox> children;

  // Direct children of that type, in order.
  std::vector<const WalkedBox*> all(const std::string& childType) const;
  // The first direct child of that type, or null.
  const WalkedBox* first(const std::string& childType) const;
  // The first box of that type at any depth below this one, or null.
  const WalkedBox* find(const std::string& descendantType) const;
};

// Walks the whole file (the returned root has type "file"). A box that does
// not fit its parent, or a bad size, is reported in *error and the walk
// stops there; the result holds what was read before.
WalkedBox walkBoxes(const std::vector<uint8_t>& file, std::string* error);

// Big-endian reads of a payload that check their bounds: a read past `end`
// sets `failed` and returns 0, so a checking test sees a short box as such.
class FieldReader {
 public:
  FieldReader(const std::vector<uint8_t>& file, const WalkedBox& box)
      : file_(file), at_(box.payload), end_(box.payload + box.payloadSize) {}
  uint64_t u(size_t bytes);  // 1..8
  std::string fourcc();
  void skip(size_t bytes);
  size_t remaining() const { return failed ? 0 : end_ - at_; }
  bool failed = false;

 private:
  const std::vector<uint8_t>& file_;
  size_t at_;
  size_t end_;
};

}  // namespace oxel::test

#endif
