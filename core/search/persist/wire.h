// The compact binary encoding shared by the sealed plaintexts of
// "vault.indices", "vault.search" and the search delta records:
//   unsigned integer  LEB128 varint (7 bits a byte, low group first);
//                     at most 5 bytes for 32-bit fields (fifth < 16) and
//                     10 for 64-bit ones (tenth 0 or 1)
//   signed 64-bit     zigzag, then varint
//   bool              one byte, 0 or 1;  u8: one raw byte
//   text              varint byte length, UTF-8 bytes
//   optional          0, or 1 followed by the value
//   list / map        varint count, elements (a map element: key, value)
//   nonce             24 raw bytes
//   record            its fields in order, no names
//   variant           varint variant number, then its fields
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/secure.h"

namespace zuvo::wire {

enum class DecodeError : std::uint8_t {
  UnexpectedEnd,
  OverlongVarint,
  InvalidMarker,
  InvalidUtf8,
  UnknownVariant,
  BadVersion,
};

inline constexpr std::size_t kNonceLength = 24;
using Nonce = std::array<std::uint8_t, kNonceLength>;

// Appends the encoding to a buffer that is wiped whenever it grows or dies,
// since it holds plaintext index data.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void u8(std::uint8_t v) { put(&v, 1); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void varint(std::uint64_t v);
  void zigzag(std::int64_t v) {
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void text(std::string_view s) {
    varint(s.size());
    put(s.data(), s.size());
  }
  void optional_text(const std::optional<std::string>& s) {
    boolean(s.has_value());
    if (s) text(*s);
  }
  void nonce(const Nonce& n) { put(n.data(), n.size()); }
  void raw(ByteView bytes) { put(bytes.data(), bytes.size()); }

  std::size_t size() const noexcept { return used_; }
  // The encoded bytes; the writer is empty afterwards.
  SecretBytes finish() {
    buffer_.resize(used_);
    used_ = 0;
    return std::move(buffer_);
  }

 private:
  void put(const void* data, std::size_t n);
  SecretBytes buffer_;
  std::size_t used_ = 0;
};

// Reads from a shared position; every read fails cleanly at the end.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::expected<std::uint8_t, DecodeError> u8();
  std::expected<bool, DecodeError> boolean();
  std::expected<std::uint64_t, DecodeError> varint64();
  std::expected<std::uint32_t, DecodeError> varint32();
  std::expected<std::int64_t, DecodeError> zigzag();
  std::expected<std::string, DecodeError> text();
  std::expected<std::optional<std::string>, DecodeError> optional_text();
  std::expected<bool, DecodeError> present();  // the marker of an optional
  std::expected<Nonce, DecodeError> nonce();

  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }

  // Elements to reserve for a declared count: none when fewer bytes remain
  // than the count claims, and never more than `cap` (1 MiB worth).
  std::size_t reservation(std::uint64_t count, std::size_t cap) const noexcept {
    if (count > remaining()) return 0;
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace zuvo::wire
