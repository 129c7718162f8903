// This device's data protection of small secrets, on the Secret Service
// (libsecret): each context label has one random 32-byte master key kept in
// the user's keyring; a sealed file is nonce (24) ‖ aead_seal(master, nonce,
// secret, aad = label). A file opens only for this user, under its label.
//
// A keyring that cannot be reached, or is locked, answers Unavailable —
// never "does not open" — so no caller ever drops a file because of it.
// There is no plaintext fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/vault_io.h"
#include "protocol/aead.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::desktop {

enum class ProtectError : uint8_t { Unavailable, Failed };
enum class UnprotectError : uint8_t { Unavailable, DoesNotOpen };

Result<Bytes, ProtectError> dp_protect(ByteView secret, std::string_view context_label);
Result<SecretBytes, UnprotectError> dp_unprotect(ByteView sealed, std::string_view context_label);

// The file form under a label's master key, without the keyring: what
// dp_protect writes with a fresh nonce and dp_unprotect opens.
Result<Bytes, ProtectError> dp_seal_with(const Key32& master, const Nonce24& nonce, ByteView secret,
                                         std::string_view context_label);
Result<SecretBytes, UnprotectError> dp_open_with(const Key32& master, ByteView sealed, std::string_view context_label);

// Writes through "<name>.<pid>.<counter>.dpapi.tmp" beside the target
// (created exclusively), fsync, rename over the target, fsync the folder;
// the parent folder is created first (0700). `failed_at_move`, when given,
// tells a failed move over the target from a failed write of the bytes.
Result<void, IoError> write_sealed_file(const std::filesystem::path& target, ByteView bytes,
                                        bool* failed_at_move = nullptr);

// 1..64 bytes of ASCII letters, digits and '-'.
bool account_name_accepted(std::string_view name);

}  // namespace zuvo::desktop
