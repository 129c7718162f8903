// The items keys this vault's rotations retired, kept sealed under the
// current key in "vault.retired-keys" (protocol/retired_keys_format.h).
//
// A device that pushed before it took a rotation leaves the server holding
// its copy under the retired key. The cycle opens such a copy with these
// keys and merges it; without them (a program started again after its
// rotation's commit forgets what it held only in memory) the copy would be
// set aside and overwritten. Every re-key stages the file in its own commit,
// so it always opens under the key vault.meta names.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/paths.h"
#include "core/plugins/sync/membership/member_removal.h"
#include "core/vault_io.h"
#include "protocol/secure.h"

namespace zuvo::sync {

// The keys the file holds, opened under `items_key`; none when there is no
// file or it does not open (logged once per call: a copy under one of them
// is then set aside as before).
asio::awaitable<std::vector<Key32>> load_retired_items_keys(VaultIo& io, const Path& root, const Key32& items_key,
                                                            std::span<const uint8_t, 16> items_key_id);

// False when the file is there but cannot be read (an I/O failure, or
// something other than a file in its place): a re-key would be refused.
asio::awaitable<bool> retired_items_keys_readable(VaultIo& io, const Path& root);

// The file as a re-key from `old_key` to `new_key` stages it: what it held
// (opened under `old_key`, or under `new_key` when an interrupted re-key
// already moved it), with `old_key` added, sealed under `new_key`. None when
// the file already holds all that under `new_key`. An error when the file
// cannot be read or sealed: the re-key is refused, since its commit would
// otherwise forget keys.
asio::awaitable<Result<std::optional<StagedFile>, IoFailureKind>> staged_retired_items_keys(
    VaultIo& io, const Path& root, std::span<const uint8_t, 16> items_key_id, const Key32& old_key,
    const Key32& new_key);

}  // namespace zuvo::sync
