/*
 * Assembles a box by appending fields to a payload and puts the header in front when bytes() is
 * called. Header overrides are merely recorded until then, so they can be set at any point in the
 * chain. Byte-wise writers first check that earlier bit fields ended on a byte boundary. Misuse is
 * reported as a non-fatal test failure and building continues, so callers still get bytes back.
 */
#include "support/box_builder.h"

#include <gtest/gtest.h>

namespace oxel::test {
namespace {

// Emits the low byteCount bytes, highest first: 0x0102 in 2 bytes gives 01 02. byteCount must not
// exceed 8, or the shift would pass the width of v.
void appendBigEndian(std::vector<uint8_t>* out, uint64_t v, size_t byteCount) {
  for (size_t i = byteCount; i > 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
}

// The test for 64 comes first because shifting a 64-bit value by 64 is undefined. With 8 bits, 255
// fits and 256 does not.
bool fitsIn(uint64_t v, size_t bitCount) { return bitCount >= 64 || (v >> bitCount) == 0; }

}  // namespace

BoxBuilder::BoxBuilder(const std::string& type) : type_(type) {
  if (type_.size() != 4) ADD_FAILURE() << "box type \"" << type_ << "\" is not four characters";
}

// Delegating runs the type check and initializes the members before the two writes. Flags above
// 0xFFFFFF fail the range check in uN().
BoxBuilder::BoxBuilder(const std::string& type, uint8_t version, uint32_t flags) : BoxBuilder(type) {
  u8(version);
  uN(flags, 3);
}

void BoxBuilder::checkByteAligned(const char* what) const {
  if (bitsInLastByte_ != 0)
    ADD_FAILURE() << "Box[" << type_ << "]: " << what << " after bit fields that do not fill a byte";
}

BoxBuilder& BoxBuilder::u8(uint8_t v) { return uN(v, 1); }
BoxBuilder& BoxBuilder::u16(uint16_t v) { return uN(v, 2); }
BoxBuilder& BoxBuilder::u32(uint32_t v) { return uN(v, 4); }
BoxBuilder& BoxBuilder::u64(uint64_t v) { return uN(v, 8); }
// Going through uint32_t prevents sign extension to 64 bits, which would make -1 fail the range
// check in uN().
BoxBuilder& BoxBuilder::i32(int32_t v) { return uN(static_cast<uint32_t>(v), 4); }

BoxBuilder& BoxBuilder::uN(uint64_t v, size_t byteCount) {
  checkByteAligned("integer field");
  if (byteCount > 8 || !fitsIn(v, 8 * byteCount))
    ADD_FAILURE() << "value " << v << " does not fit in " << byteCount << " bytes";
  // After a reported misfit the low bytes are still written, with the width capped at 8.
  appendBigEndian(&payload_, v, byteCount < 8 ? byteCount : 8);
  return *this;
}

BoxBuilder& BoxBuilder::raw(const std::vector<uint8_t>& data) {
  checkByteAligned("raw bytes");
  payload_.insert(payload_.end(), data.begin(), data.end());
  return *this;
}

BoxBuilder& BoxBuilder::zeros(size_t count) {
  checkByteAligned("zero bytes");
  payload_.insert(payload_.end(), count, 0);
  return *this;
}

BoxBuilder& BoxBuilder::string(const std::string& text) {
  checkByteAligned("string");
  payload_.insert(payload_.end(), text.begin(), text.end());
  payload_.push_back(0);
  return *this;
}

BoxBuilder& BoxBuilder::fourcc(const std::string& code) {
  checkByteAligned("fourcc");
  if (code.size() != 4) ADD_FAILURE() << "fourcc \"" << code << "\" is not four characters";
  // A short code is padded with spaces and a long one cut, so the field keeps its four bytes and
  // later offsets stay put.
  for (size_t i = 0; i < 4; ++i) payload_.push_back(i < code.size() ? static_cast<uint8_t>(code[i]) : ' ');
  return *this;
}

// Needs no alignment check, as it may start inside a byte. bits(1, 1).bits(1, 7) sets 0x80 first,
// then the lowest bit, leaving 81.
BoxBuilder& BoxBuilder::bits(uint64_t v, size_t bitCount) {
  if (bitCount > 64 || !fitsIn(v, bitCount))
    ADD_FAILURE() << "value " << v << " does not fit in " << bitCount << " bits";
  for (size_t i = bitCount; i > 0; --i) {
    if (bitsInLastByte_ == 0) payload_.push_back(0);
    const uint8_t bit = static_cast<uint8_t>((v >> (i - 1)) & 1);
    payload_.back() |= static_cast<uint8_t>(bit << (7 - bitsInLastByte_));
    bitsInLastByte_ = (bitsInLastByte_ + 1) % 8;
  }
  return *this;
}

// Copies the child's bytes at this moment; fields added to the child later do not reach the
// parent.
BoxBuilder& BoxBuilder::child(const BoxBuilder& box) { return raw(box.bytes()); }

BoxBuilder& BoxBuilder::declaredSize(uint64_t size) {
  declaredSize_ = size;
  return *this;
}

BoxBuilder& BoxBuilder::largeSize() {
  largeSize_ = true;
  return *this;
}

BoxBuilder& BoxBuilder::extendsToEnd() {
  extendsToEnd_ = true;
  return *this;
}

BoxBuilder& BoxBuilder::usertype(const std::array<uint8_t, 16>& extendedType) {
  usertype_ = extendedType;
  return *this;
}

// Refers to the live buffer, so later writes to the builder show through and can invalidate
// iterators into it.
const std::vector<uint8_t>& BoxBuilder::payload() const { return payload_; }

size_t BoxBuilder::headerSize() const {
  return 8 + (largeSize_ ? 8 : 0) + (usertype_ || type_ == "uuid" ? 16 : 0);
}

// declaredSize() wins over extendsToEnd(), which wins over the computed size. A full 'pitm' box
// with a 16-bit id has 4 + 2 payload bytes and a size of 14.
std::vector<uint8_t> BoxBuilder::bytes() const {
  checkByteAligned("end of box");
  uint64_t size = headerSize() + payload_.size();
  if (extendsToEnd_) size = 0;
  if (declaredSize_) size = *declaredSize_;

  std::vector<uint8_t> out;
  // The value 1 in the 32-bit field announces the 64-bit size after the type; that field receives
  // the chosen size, overrides included.
  if (largeSize_) {
    appendBigEndian(&out, 1, 4);
  } else {
    if (!fitsIn(size, 32)) ADD_FAILURE() << "size " << size << " needs largeSize()";
    appendBigEndian(&out, size, 4);
  }
  for (size_t i = 0; i < 4; ++i) out.push_back(i < type_.size() ? static_cast<uint8_t>(type_[i]) : ' ');
  if (largeSize_) appendBigEndian(&out, size, 8);
  // These 16 bytes must be written under the same conditions headerSize() counts them, or the
  // computed size would be wrong.
  if (usertype_) {
    out.insert(out.end(), usertype_->begin(), usertype_->end());
  } else if (type_ == "uuid") {
    out.insert(out.end(), 16, 0);
  }
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

BoxBuilder FullBox(const std::string& type, uint8_t version, uint32_t flags) {
  return BoxBuilder(type, version, flags);
}

std::vector<uint8_t> ftypBox(const std::string& majorBrand, uint32_t minorVersion,
                             const std::vector<std::string>& compatibleBrands) {
  BoxBuilder box("ftyp");
  box.fourcc(majorBrand).u32(minorVersion);
  for (const std::string& brand : compatibleBrands) box.fourcc(brand);
  return box.bytes();
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace oxel::test
