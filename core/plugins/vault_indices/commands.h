// The "vault-indices" plug-in: its command table, and the persist and
// hydrate commands that carry the table to and from "vault.indices".
//
//   VaultIndicesContext ctx{state, indices, io, provider};
//   IndicesReply r = co_await vault_indices_commands().invoke(ctx, "vault_indices_notes", args);
//   // r: the JSON answer, or the error record {"kind": ...[, "detail": ...]};
//   // an argument error is the framework's text naming the key.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_set.h"
#include "core/paths.h"
#include "core/plugins/vault_indices/indices_json.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::vault_indices {

using IndicesReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

struct VaultIndicesContext {
  VaultRuntimeState& state;
  VaultIndicesState& indices;
  VaultIo& io;
  const VaultPathProvider& provider;
};

inline constexpr std::string_view kVaultIndicesFileName = "vault.indices";

// Its eighteen commands (names compared byte for byte): the check, the names
// in the table's order (for the catalogue) and the dispatch.
using IndicesCommands = CommandSet<IndicesReply, VaultIndicesContext, const nlohmann::json&>;
const IndicesCommands& vault_indices_commands();

// Writes the whole table with the staleness marker into the active vault.
// A table hydrated for another vault is never written, nor one whose notes
// could not all be read (PersistIo).
asio::awaitable<Result<void, VaultIndicesError>> vault_indices_persist(VaultIndicesContext& ctx);
// Replaces the table from the active vault's file; answers the stale ids.
asio::awaitable<Result<std::vector<std::string>, VaultIndicesError>> vault_indices_hydrate(VaultIndicesContext& ctx);

// At an unlock: empties the table unless it was hydrated for the vault now
// active, so entries of one vault never reach another vault's file.
asio::awaitable<void> drop_indices_of_other_vault(VaultIndicesContext& ctx);

nlohmann::ordered_json error_json(const VaultIndicesError& error);

}  // namespace zuvo::vault_indices
