// The "workspace" plug-in: the interface's workspace descriptor of each
// vault, sealed in "vault.workspace", and the staging slot that the save at
// exit writes.
//
// A staged descriptor remembers the vault that was active when it was
// staged; the exit path writes it into that vault only, and only while it
// is still unlocked. Locking the session empties the slot.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/sealed_text_store.h"

namespace zuvo::workspace {

struct StagedWorkspace {
  SecretBytes descriptor;
  std::optional<VaultId> vault;  // active when staged; none: nothing to write into
};

// Replaces the staged descriptor (the old one is wiped).
void stage_workspace(SecretBytes descriptor, std::optional<VaultId> vault);
// The staged descriptor; the slot is empty afterwards.
std::optional<StagedWorkspace> take_staged_workspace();
// Wipes and drops the staged descriptor (a lock-time hook).
void clear_staged_workspace();

// The process-wide write lock of "vault.workspace".
AsyncMutex& workspace_state();

Result<SecretBytes, BlobOpenError> open_workspace_blob(KeyView subkey, Id16View vault_id, ByteView blob);
Result<Bytes, BlobOpenError> seal_workspace_blob(KeyView subkey, Id16View vault_id, ByteView descriptor);

asio::awaitable<Result<std::optional<std::string>, SealedTextError>> workspace_read(VaultRuntimeState& state,
                                                                                   const VaultPathProvider& paths,
                                                                                   VaultIo& io);
asio::awaitable<Result<void, SealedTextError>> workspace_write(VaultRuntimeState& state,
                                                               const VaultPathProvider& paths, VaultIo& io,
                                                               SecretBytes descriptor);
// Stages for the vault active now; never fails.
void workspace_stage(VaultRuntimeState& state, SecretBytes descriptor);

}  // namespace zuvo::workspace
