// The workspace commands and the staging slot.
#include "core/plugins/workspace/commands.h"

#include <mutex>

namespace zuvo::workspace {
namespace {

// Holds at most one descriptor for the whole process, whichever vault it came from; staging for a
// second vault replaces the first.
struct StagingSlot {
  std::mutex mutex;  // held only for the swap
  std::optional<StagedWorkspace> staged;
};

StagingSlot& staging_slot() {
  static auto* slot = new StagingSlot();  // lives for the whole process
  return *slot;
}

}  // namespace

void stage_workspace(SecretBytes descriptor, std::optional<VaultId> vault) {
  // Declared before the locked block so that it outlives the lock: the replaced descriptor is
  // destroyed after the mutex is released.
  std::optional<StagedWorkspace> old;
  {
    std::lock_guard lock(staging_slot().mutex);
    old = std::exchange(staging_slot().staged, StagedWorkspace{std::move(descriptor), vault});
  }
  // `old` is wiped as it goes.
}

std::optional<StagedWorkspace> take_staged_workspace() {
  std::lock_guard lock(staging_slot().mutex);
  // The exchange leaves an empty optional behind. A plain move would leave it engaged with a
  // moved-from value, and a second take would return that.
  return std::exchange(staging_slot().staged, std::nullopt);
}

void clear_staged_workspace() { (void)take_staged_workspace(); }

// One lock for all vaults, not one per vault, so writes to two vaults wait for each other.
// workspace_read runs without it.
AsyncMutex& workspace_state() {
  static auto* lock = new AsyncMutex();  // lives for the whole process
  return *lock;
}

Result<SecretBytes, BlobOpenError> open_workspace_blob(KeyView subkey, Id16View vault_id, ByteView blob) {
  return open_sealed_text_blob(kWorkspaceTextKind, subkey, vault_id, blob);
}

Result<Bytes, BlobOpenError> seal_workspace_blob(KeyView subkey, Id16View vault_id, ByteView descriptor) {
  return seal_sealed_text_blob(kWorkspaceTextKind, subkey, vault_id, descriptor);
}

asio::awaitable<Result<std::optional<std::string>, SealedTextError>> workspace_read(VaultRuntimeState& state,
                                                                                   const VaultPathProvider& paths,
                                                                                   VaultIo& io) {
  return read_sealed_text(kWorkspaceTextKind, state, paths, io);
}

asio::awaitable<Result<void, SealedTextError>> workspace_write(VaultRuntimeState& state,
                                                               const VaultPathProvider& paths, VaultIo& io,
                                                               SecretBytes descriptor) {
  return write_sealed_text(kWorkspaceTextKind, workspace_state(), state, paths, io, std::move(descriptor));
}

void workspace_stage(VaultRuntimeState& state, SecretBytes descriptor) {
  // The id is read here, at staging, so a later change of the active vault does not redirect the
  // descriptor.
  stage_workspace(std::move(descriptor), state.slots.active_id());
}

}  // namespace zuvo::workspace
