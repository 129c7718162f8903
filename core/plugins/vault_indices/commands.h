// The "vault-indices" plug-in: its command table, and the persist and
// hydrate commands that carry the table to and from "vault.indices".
//
//   VaultIndicesContext ctx{state, indices, io, provider};
//   IndicesReply r = co_await invoke_vault_indices(ctx, "vault_indices_notes", args);
//   // r: the JSON answer, or the error record {"kind": ...[, "detail": ...]};
//   // an argument error is the framework's text naming the key.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// True for the eighteen command names (compared byte for byte).
bool vault_indices_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> vault_indices_command_names();
asio::awaitable<IndicesReply> invoke_vault_indices(VaultIndicesContext& ctx, std::string_view command,
                                                   const nlohmann::json& args);

// Writes the whole table with the staleness marker into the active vault.
// A table hydrated for another vault is never written (PersistIo).
asio::awaitable<Result<void, VaultIndicesError>> vault_indices_persist(VaultIndicesContext& ctx);
// Replaces the table from the active vault's file; answers the stale ids.
asio::awaitable<Result<std::vector<std::string>, VaultIndicesError>> vault_indices_hydrate(VaultIndicesContext& ctx);

// At an unlock: empties the table unless it was hydrated for the vault now
// active, so entries of one vault never reach another vault's file.
asio::awaitable<void> drop_indices_of_other_vault(VaultIndicesContext& ctx);

nlohmann::ordered_json error_json(const VaultIndicesError& error);

}  // namespace zuvo::vault_indices
