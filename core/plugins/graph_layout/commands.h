// The "graph-layout" plug-in: the note graph's layout of each vault, an
// opaque text sealed in "vault.graph".
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/sealed_text_store.h"

namespace zuvo::graph_layout {

// Serialises every writer of "vault.graph" in the process.
AsyncMutex& graph_layout_write_lock();

Result<SecretBytes, BlobOpenError> open_graph_layout_blob(KeyView subkey, Id16View vault_id, ByteView blob);
Result<Bytes, BlobOpenError> seal_graph_layout_blob(KeyView subkey, Id16View vault_id, ByteView layout);

asio::awaitable<Result<std::optional<std::string>, SealedTextError>> graph_layout_read(
    VaultRuntimeState& state, const VaultPathProvider& paths, VaultIo& io);
asio::awaitable<Result<void, SealedTextError>> graph_layout_write(VaultRuntimeState& state,
                                                                  const VaultPathProvider& paths, VaultIo& io,
                                                                  SecretBytes payload);

}  // namespace zuvo::graph_layout
