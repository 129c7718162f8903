// Publishing a vault: its "vault.meta" goes to the server under the vault's
// namespace, and "sync-state.json" records it. Person-born vaults ("ZUV7",
// "ZUV8") become known to the server only this way. republish_vault_meta
// uploads it again after a local re-key, which reaches it through the
// RekeyRole (core/session/roles.h).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/vault_io.h"

namespace zuvo::sync {

struct PublishOutcome {
  std::string namespace_hex;
  bool namespace_changed = false;
  bool uploaded = false;  // the server held no copy, and the local one went up
};

// The "/vault.meta?account=" exchange: GET, then a PUT of the local bytes
// when the server holds none. The status to judge, and the server's hash
// when it already held a copy and nothing was uploaded.
struct MetaExchange {
  uint16_t status = 0;
  std::optional<std::string> server_hash;
};
Result<MetaExchange, SyncCommandError> upload_vault_meta(SyncTransport& t, std::string_view namespace_hex,
                                                         std::string_view bearer, ByteView local);

asio::awaitable<Result<PublishOutcome, SyncCommandError>> publish_vault(const VaultPathProvider& provider, VaultIo& io,
                                                                        Path root);
// None: nothing due (already published, not person-born, not set up, or
// the server holds a newer vault.meta).
asio::awaitable<Result<std::optional<PublishOutcome>, SyncCommandError>> publish_if_due(
    const VaultPathProvider& provider, VaultIo& io, Path root);

// A local re-key replaced the record of `replaced_hex`: on a vault that
// syncs and has agreed no record with the server yet, that record becomes
// the baseline. Without one the next cycle reads the server as moved too,
// and its tie-break may put the server's older record back over the
// change. A baseline already recorded stays: it is what the two agreed.
asio::awaitable<Result<void, SyncStateError>> keep_replaced_vault_meta(VaultIo& io, Path root,
                                                                       const std::string& replaced_hex);

// An enrolment put up this vault's vault.meta (`published_hex`, the
// SHA-256 of those bytes) where the server held none: while the local file
// still holds those bytes, under the cycle lock, they become the baseline
// and the marker the enrolment left for a cut upload goes. Left, a change
// of the record on another device before this one's first cycle would read
// as a change on both sides, and the tie-break could put this record back.
asio::awaitable<Result<void, SyncStateError>> keep_enrolment_upload(VaultIo& io, Path root,
                                                                    const std::string& published_hex);

// After a local re-key: uploads vault.meta under the cycle lock, waiting at
// most `wait` for it; the marker stays when the upload does not happen.
enum class RepublishOutcome : uint8_t { Uploaded, NotEnrolled, LockBusy, Refused };
asio::awaitable<RepublishOutcome> republish_vault_meta(const VaultPathProvider& provider, VaultIo& io, Path root,
                                                       std::chrono::milliseconds wait);

}  // namespace zuvo::sync
