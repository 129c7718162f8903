// Hex, digest and identifier codecs. Every decoder answers none on bad input
// and never throws; callers attach their own error kinds. This is the one
// hex-digit helper; OpenSSL digest calls take sha256_md() / sha512_md()
// (fetched once), never EVP_sha256().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/secure.h"

struct evp_md_st;  // OpenSSL's EVP_MD

namespace zuvo {

// Exactly 64 / 32 lowercase hex digits.
std::optional<std::array<uint8_t, 32>> parse_lower_hex_32(std::string_view text);
std::optional<std::array<uint8_t, 16>> parse_lower_hex_16(std::string_view text);
// Exactly 64 / 32 hex digits of either case.
std::optional<std::array<uint8_t, 32>> parse_hex_32(std::string_view text);
std::optional<std::array<uint8_t, 16>> parse_hex_16(std::string_view text);
// The first 32 / 48 / 64 characters of a text whose length the caller has
// checked; a shorter text gives none.
std::optional<std::array<uint8_t, 16>> decode_hex_16(std::string_view text);
std::optional<std::array<uint8_t, 24>> decode_hex_24(std::string_view text);
std::optional<std::array<uint8_t, 32>> decode_hex_32(std::string_view text);
// Exactly 2n characters of either case.
std::optional<Bytes> decode_hex_exact(std::string_view text, size_t n);
// Any even length (0 included), either case.
std::optional<Bytes> decode_hex_vec(std::string_view text);

// The value of one hex digit of either case, or -1.
int hex_digit_value(char c);
// The value of one lowercase hex digit, or -1.
int lower_hex_digit_value(char c);

bool is_lower_hex(std::string_view text);
bool is_hex(std::string_view text);

std::string hex_lower(ByteView bytes);
std::string id_to_hex(std::span<const uint8_t, 16> id);

// SHA-256 and SHA-512 (FIPS 180-4).
std::array<uint8_t, 32> sha256_digest(ByteView bytes);
std::string sha256_hex(ByteView bytes);
std::array<uint8_t, 64> sha512_digest(ByteView bytes);

// OpenSSL's SHA-256 and SHA-512, fetched once for the process. Hand these to
// OpenSSL's digest and HMAC calls: started with EVP_sha256() or EVP_sha512(),
// a digest looks its implementation up again each time, which costs more
// than hashing a short input.
const evp_md_st* sha256_md();
const evp_md_st* sha512_md();

// Incremental SHA-256 for digests over several segments.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(ByteView bytes);
  Sha256& update(std::string_view text);
  std::array<uint8_t, 32> finish();

 private:
  void* ctx_;
};

// Version vectors: entries of a 16-byte actor id and a 64-bit counter.
struct VersionEntry {
  std::array<uint8_t, 16> actor_id{};
  uint64_t counter = 0;
  bool operator==(const VersionEntry&) const = default;
};
enum class VersionOrder : uint8_t { NotAhead = 0, Ahead = 1, Concurrent = 2, FirstEmpty = 3 };
VersionOrder compare_version_vectors(std::span<const VersionEntry> first,
                                     std::span<const VersionEntry> second);

// A device's pair of signing keys.
struct SigningKeys {
  std::array<uint8_t, 32> ed25519{};
  std::vector<uint8_t> ml_dsa;  // 1,952 bytes
};
inline constexpr size_t kMlDsa65VerifyingKeyBytes = 1952;
std::optional<SigningKeys> parse_signing_keys_hex(std::string_view ed25519_hex,
                                                  std::string_view ml_dsa_hex);

}  // namespace zuvo
