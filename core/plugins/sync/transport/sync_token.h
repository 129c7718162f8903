// The vault's sync token: "sync-token" in the vault root, the token's bytes
// as lowercase hex and one line feed. A credential: the file is owner-only
// (0600), and a wider mode found on reading is narrowed first.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "core/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

inline constexpr std::string_view kSyncTokenFileName = "sync-token";

// The hex digits of either case before exactly one final line feed; any
// other byte (a carriage return, a space, a second line feed) gives none.
std::optional<Bytes> parse_sync_token(ByteView copy);

// No token when the file is missing or no stored copy parses.
asio::awaitable<IoResult<std::optional<Bytes>>> load_sync_token(VaultIo& io, Path root);
asio::awaitable<IoResult<void>> save_sync_token(VaultIo& io, Path root, ByteView token);
// A missing file is success.
asio::awaitable<IoResult<void>> clear_sync_token(VaultIo& io, Path root);

// Narrows a credential file of this user to 0600 when it is wider; a file
// that is missing or not a regular file is left alone.
void narrow_to_owner_only(const Path& path);

}  // namespace zuvo::sync
