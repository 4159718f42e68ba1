#ifndef OXEL_TESTS_SUPPORT_BOX_BUILDER_H
#define OXEL_TESTS_SUPPORT_BOX_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace oxel::test {

// Builds one ISOBMFF box as plain bytes, fields big-endian, for test inputs:
//
//   BoxBuilder("ftyp").fourcc("avif").u32(0).fourcc("mif1").bytes()
//   BoxBuilder("meta", 0, 0).child(FullBox("pitm", 0, 0).u16(1)).bytes()
//
// The header is computed from the payload unless overridden, which is how
// malformed boxes are made: declaredSize() writes any size, largeSize() the
// 64-bit form, extendsToEnd() size 0. Misuse (a fourcc that is not four
// characters, a byte field in the middle of a bit field, a value that does
// not fit its field) fails the running test.
class BoxBuilder {
 public:
  // A plain box.
  explicit BoxBuilder(const std::string& type);
  // A full box: the payload starts with version and 24-bit flags.
  BoxBuilder(const std::string& type, uint8_t version, uint32_t flags);

  BoxBuilder& u8(uint8_t v);
  BoxBuilder& u16(uint16_t v);
  BoxBuilder& u32(uint32_t v);
  BoxBuilder& u64(uint64_t v);
  BoxBuilder& i32(int32_t v);
  // An unsigned big-endian field of byteCount bytes (0 writes nothing), as in
  // 'iloc' where the field widths are themselves fields.
  BoxBuilder& uN(uint64_t v, size_t byteCount);
  BoxBuilder& raw(const std::vector<uint8_t>& data);
  BoxBuilder& zeros(size_t count);
  // Text followed by its NUL.
  BoxBuilder& string(const std::string& text);
  // Exactly four characters, no NUL.
  BoxBuilder& fourcc(const std::string& code);
  // The low bitCount bits of v, most significant first, packed across bytes.
  // Bit fields must add up to whole bytes before the next byte field.
  BoxBuilder& bits(uint64_t v, size_t bitCount);
  // The complete bytes of another box, appended to this payload.
  BoxBuilder& child(const BoxBuilder& box);

  // Header overrides.
  BoxBuilder& declaredSize(uint64_t size);  // the size field, whatever the payload
  BoxBuilder& largeSize();                  // size field 1, then a 64-bit size
  BoxBuilder& extendsToEnd();               // size field 0
  BoxBuilder& usertype(const std::array<uint8_t, 16>& extendedType);  // after the type; implied for "uuid"

  // Payload bytes so far (after the header), e.g. to compute offsets.
  const std::vector<uint8_t>& payload() const;
  size_t headerSize() const;
  // Header and payload.
  std::vector<uint8_t> bytes() const;

 private:
  void checkByteAligned(const char* what) const;

  std::string type_;
  std::vector<uint8_t> payload_;
  size_t bitsInLastByte_ = 0;  // 0: the payload ends on a byte boundary
  std::optional<uint64_t> declaredSize_;
  bool largeSize_ = false;
  bool extendsToEnd_ = false;
  std::optional<std::array<uint8_t, 16>> usertype_;
};

// A full box, named as it is read: FullBox("pitm", 0, 0).u16(1).
BoxBuilder FullBox(const std::string& type, uint8_t version, uint32_t flags);

// A complete 'ftyp' box: ftypBox("avif", 0, {"mif1", "avif"}).
std::vector<uint8_t> ftypBox(const std::string& majorBrand, uint32_t minorVersion,
                             const std::vector<std::string>& compatibleBrands);

// Byte sequences back to back, e.g. the top-level boxes of a file.
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts);

}  // namespace oxel::test

#endif
