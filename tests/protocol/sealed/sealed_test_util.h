// Small helpers shared by the sealed-record tests.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/hex.h"
#include "protocol/secure.h"

namespace zuvo::sealed_test {

inline Bytes unhex(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != ':') clean.push_back(c);
  auto b = decode_hex_vec(clean);
  if (!b) throw std::runtime_error("bad hex in test");
  return *b;
}

template <size_t N>
std::array<uint8_t, N> arr(std::string_view text) {
  Bytes b = unhex(text);
  if (b.size() != N) throw std::runtime_error("bad hex length in test");
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = b[i];
  return a;
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t v) {
  std::array<uint8_t, N> a{};
  a.fill(v);
  return a;
}

template <size_t N>
std::array<uint8_t, N> counting(uint8_t start) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `n` bytes from a small linear congruential generator: the same bytes for
// the same seed, no run of equal bytes.
inline Bytes pattern(size_t n, uint32_t seed = 0x9e3779b9) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525 + 1013904223;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

inline std::string hex(ByteView b) { return hex_lower(b); }

// Random source that always fails, and a guard that installs it.
inline bool failing_source(std::span<uint8_t>) { return false; }
struct FailingRandom {
  FailingRandom() { set_random_source_for_testing(&failing_source); }
  ~FailingRandom() { set_random_source_for_testing(nullptr); }
};

}  // namespace zuvo::sealed_test
