// The vault's small sync marker files beside "vault.meta": the content
// epoch ("vault.content-epoch", the group-key epoch the local files are
// sealed under), the "vault.meta-dirty" marker (the server copy of
// vault.meta must be replaced) and the write of "vault.head-state".
// No lock here: callers hold the sync cycle lock.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/plugins/sync/state/sync_state.h"
#include "core/vault_io.h"

namespace zuvo::sync {

inline constexpr std::string_view kContentEpochFile = "vault.content-epoch";
inline constexpr std::string_view kMetaDirtyFile = "vault.meta-dirty";
inline constexpr std::string_view kHeadStateFile = "vault.head-state";

// {"version":1,"epoch":N}; reading also takes [1, N], members in any
// order, unknown members skipped.
std::string encode_content_epoch(uint64_t epoch);
std::optional<uint64_t> decode_content_epoch(std::string_view text);

// None when there is no file.
asio::awaitable<Result<std::optional<uint64_t>, SyncStateError>> read_content_epoch(VaultIo& io, Path root);
asio::awaitable<Result<void, SyncStateError>> write_content_epoch(VaultIo& io, Path root, uint64_t epoch);

asio::awaitable<Result<void, SyncStateError>> mark_meta_dirty(VaultIo& io, Path root);
// An absent marker is done.
asio::awaitable<Result<void, SyncStateError>> clear_meta_dirty(VaultIo& io, Path root);
asio::awaitable<Result<bool, SyncStateError>> meta_dirty(VaultIo& io, Path root);
// A newer vault.meta this device cannot adopt with its own keys, left as
// "vault.meta.incoming" for the next unlock to open and prove.
asio::awaitable<Result<void, SyncStateError>> adopt_migrated_prefs(VaultIo& io, Path root, ByteView meta);

// "ZUH1", 1, kind, body.
Bytes encode_vault_head_state(ByteView body, uint8_t kind);
asio::awaitable<Result<void, SyncStateError>> write_head_state(VaultIo& io, Path root, ByteView body, uint8_t kind);

}  // namespace zuvo::sync
