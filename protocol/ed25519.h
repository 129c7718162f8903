// Ed25519 point decoding and signature verification written out from
// RFC 8032, for the places where the exact acceptance rules matter:
// strict point decoding (y < p, no negative zero), a canonical s, and the
// cofactorless equation [s]B - [k]A == R compared as encoded bytes, with no
// refusal of small-order A or R. All inputs are public; the code is
// variable-time. ed25519_verify asks libsodium first (its yes is final) and
// runs these rules (detail::ed25519_verify_rules) only on a refusal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/secure.h"

namespace zuvo {

enum class Ed25519Verdict { Valid, InvalidPublicKey, BadSignature };

// True when the 32 bytes are the canonical encoding of a curve point.
bool ed25519_point_decodes(std::span<const uint8_t, 32> encoded) noexcept;

Ed25519Verdict ed25519_verify(std::span<const uint8_t, 32> public_key, ByteView message,
                              std::span<const uint8_t, 64> signature) noexcept;

namespace detail {
// The rules above on their own, without the libsodium fast path (for the
// differential tests and the benchmark).
Ed25519Verdict ed25519_verify_rules(std::span<const uint8_t, 32> public_key, ByteView message,
                                    std::span<const uint8_t, 64> signature) noexcept;
}  // namespace detail

// Montgomery u = (1 + y) / (1 - y) of a decodable point whose eightfold
// multiple is not the neutral element; nothing otherwise.
std::optional<std::array<uint8_t, 32>> ed25519_point_to_montgomery_u(std::span<const uint8_t, 32> encoded) noexcept;

}  // namespace zuvo
