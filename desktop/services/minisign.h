// Minisign public keys and signatures (Ed25519), and their verification.
//
// Public key line, Base64: "Ed" (2) | key id (8, little-endian) | Ed25519 key (32).
// Signature file, four lines:
//   untrusted comment: <text>
//   Base64 of "Ed" or "ED" (2) | key id (8) | signature (64)
//   trusted comment: <text>
//   Base64 of the global signature (64) over signature (64) | trusted comment text
// "Ed" signs the file itself; "ED" signs its BLAKE2b-512 digest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::desktop {

enum class MinisignError {
  InvalidBase64,     // a key or signature line is not Base64
  InvalidFormat,     // wrong length, algorithm or line layout
  NotUtf8,           // the signature text is not UTF-8
  KeyMismatch,       // signed by another key
  BadSignature,      // the signature or the trusted comment does not verify
  Io,                // the signed file could not be read
};
std::string_view minisign_error_name(MinisignError error);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a ".pub" file (comment line and key line), or the key line alone.
Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text);
// The text of a ".minisig" file.
Result<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view text);
// Standard Base64 with padding; line ends are skipped.
Result<std::string, MinisignError> minisign_base64_decode(std::string_view text);

Result<void, MinisignError> minisign_verify(const MinisignPublicKey& key,
                                            const MinisignSignature& signature, ByteView message);
// Reads the file in chunks for a prehashed signature and maps it otherwise.
Result<void, MinisignError> minisign_verify_file(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::filesystem::path& file);

// One "name:value" token of a trusted comment (tokens split at tabs and spaces).
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace zuvo::desktop
