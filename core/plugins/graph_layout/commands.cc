// The graph layout commands over the shared sealed-text store.
#include "core/plugins/graph_layout/commands.h"

namespace zuvo::graph_layout {

// The mutex is built on the first call, and each later call returns that same object, so writers
// of different vaults also wait for one another.
AsyncMutex& graph_layout_write_lock() {
  static auto* lock = new AsyncMutex();  // lives for the whole process
  return *lock;
}

// Opening names the same text kind as seal_graph_layout_blob; the two must stay in step, or stored
// layouts no longer match what is asked for here.
Result<SecretBytes, BlobOpenError> open_graph_layout_blob(KeyView subkey, Id16View vault_id, ByteView blob) {
  return open_sealed_text_blob(kGraphLayoutTextKind, subkey, vault_id, blob);
}

Result<Bytes, BlobOpenError> seal_graph_layout_blob(KeyView subkey, Id16View vault_id, ByteView layout) {
  return seal_sealed_text_blob(kGraphLayoutTextKind, subkey, vault_id, layout);
}

// Reading passes no lock, unlike graph_layout_write.
asio::awaitable<Result<std::optional<std::string>, SealedTextError>> graph_layout_read(
    VaultRuntimeState& state, const VaultPathProvider& paths, VaultIo& io) {
  return read_sealed_text(kGraphLayoutTextKind, state, paths, io);
}

asio::awaitable<Result<void, SealedTextError>> graph_layout_write(VaultRuntimeState& state,
                                                                  const VaultPathProvider& paths, VaultIo& io,
                                                                  SecretBytes payload) {
  // The payload is moved on, so the caller's buffer is given up with the call.
  return write_sealed_text(kGraphLayoutTextKind, graph_layout_write_lock(), state, paths, io, std::move(payload));
}

}  // namespace zuvo::graph_layout
