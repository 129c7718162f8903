// The compact binary encoding shared by the indices and search plaintexts.
#include "core/search/persist/wire.h"

#include <cstring>

#include "protocol/result.h"
#include "protocol/utf8.h"

namespace zuvo::wire {

// Emits the low 7 bits first and sets the top bit on each byte that has a successor: 300 becomes
// 0xAC 0x02. A 64-bit value needs at most ten groups of 7 bits, which is the size of buf.
void Writer::varint(std::uint64_t v) {
  std::uint8_t buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(v);
  put(buf, n);
}

void Writer::put(const void* data, std::size_t n) {
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  // buffer_.size() is the capacity here and used_ is the content, so finish() has to trim the
  // tail. Doubling keeps appends cheap: 600 bytes put into an empty writer grow it 256, 512, 1024.
  if (used_ + n > buffer_.size()) {
    std::size_t grown = buffer_.size() < 256 ? 256 : buffer_.size() * 2;
    while (grown < used_ + n) grown *= 2;
    buffer_.resize(grown);  // wipes the old buffer
  }
  std::memcpy(buffer_.data() + used_, data, n);
  used_ += n;
}

}  // namespace zuvo::wire

namespace zuvo::wire {

std::expected<std::uint8_t, DecodeError> Reader::u8() {
  if (pos_ >= data_.size()) return std::unexpected(DecodeError::UnexpectedEnd);
  return data_[pos_++];
}

std::expected<bool, DecodeError> Reader::boolean() {
  const auto b = TRY(u8());
  if (b > 1) return std::unexpected(DecodeError::InvalidMarker);
  return b == 1;
}

std::expected<bool, DecodeError> Reader::present() { return boolean(); }

std::expected<std::uint64_t, DecodeError> Reader::varint64() {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    const auto b = TRY(u8());
    // Nine groups fill bits 0 to 62, so the tenth byte may add only bit 63; a larger value would
    // be shifted out unnoticed.
    if (i == 9 && b > 1) return std::unexpected(DecodeError::OverlongVarint);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::unexpected(DecodeError::OverlongVarint);
}

std::expected<std::uint32_t, DecodeError> Reader::varint32() {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 5; ++i) {
    const auto b = TRY(u8());
    // The fifth byte is shifted by 28 and has room for 4 bits. The bound also refuses a set
    // continuation bit, so no sixth byte is read.
    if (i == 4 && b >= 16) return std::unexpected(DecodeError::OverlongVarint);
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::unexpected(DecodeError::OverlongVarint);
}

std::expected<std::int64_t, DecodeError> Reader::zigzag() {
  const auto u = TRY(varint64());
  // The second operand is 0 for an even u and all ones for an odd one: 4 gives 2, and 3 gives 1
  // with every bit flipped, which is -2.
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

std::expected<std::string, DecodeError> Reader::text() {
  const auto len = TRY(varint64());
  // Compared as 64 bits before the cast and without adding to pos_, so a huge declared length can
  // neither wrap nor cause an allocation.
  if (len > remaining()) return std::unexpected(DecodeError::UnexpectedEnd);
  std::string s(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  if (!is_valid_utf8(s)) return std::unexpected(DecodeError::InvalidUtf8);
  return s;
}

std::expected<std::optional<std::string>, DecodeError> Reader::optional_text() {
  if (!TRY(present())) return std::optional<std::string>{};
  return std::optional<std::string>{TRY(text())};
}

std::expected<Nonce, DecodeError> Reader::nonce() {
  if (remaining() < kNonceLength) return std::unexpected(DecodeError::UnexpectedEnd);
  Nonce n;
  std::memcpy(n.data(), data_.data() + pos_, kNonceLength);
  pos_ += kNonceLength;
  return n;
}

}  // namespace zuvo::wire
