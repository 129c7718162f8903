// The "memory" plug-in: the agent memory entries and the personality of the
// active vault: list, read, write, delete; personality read and write.
//
//   MemoryCommandContext ctx{state, paths, io, hooks};
//   auto id = co_await memory_write(ctx, std::nullopt, "Prefers short answers");
//
// Every command first checks that a vault can serve AI data, resolves its
// folder and base key in one lookup, and refuses with AiDisabled when the
// vault's preferences have AI switched off. A member copy keeps its entries
// in the person profile: the changing commands take the person AI state
// lock, then the memory write lock. The readers take neither.
#pragma once

#include <string_view>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_set.h"
#include "core/plugins/agent_memory/errors.h"
#include "core/plugins/agent_memory/personality.h"
#include "core/plugins/agent_memory/store.h"
#include "core/plugins/person_ai/ai_vault.h"
#include "core/session/state.h"

namespace zuvo::agent_memory {

inline constexpr size_t kMemoryEntryLimit = 100;
inline constexpr size_t kMemoryTextLimit = 2000;
inline constexpr size_t kDirectiveLimit = 32;

using MemoryCommandContext = person_ai::AiStoreContext;

// Its commands (exact names: memory_list, memory_read, memory_write,
// memory_delete, memory_seed_apply, personality_read, personality_write): the
// check, the names in the table's order (for the catalogue) and the dispatch.
// It answers the answer, or the error record; a missing or mistyped argument
// answers {"kind":"InvalidArgs","detail":{"key":...}}.
using MemoryCommands =
    CommandSet<Result<nlohmann::ordered_json, nlohmann::ordered_json>, MemoryCommandContext, const nlohmann::json&>;
const MemoryCommands& memory_commands();

enum class MemoryWriter : uint8_t { User, Model };

struct MemoryWriteRequest {
  std::optional<std::string> memory_id;  // none: a new entry
  std::optional<std::string> source_conversation;  // the model's
  std::string text;
  std::vector<std::string> source_paths;        // folders of the notes a run read
  std::vector<std::string> excluded_folders;    // the vault's AI-excluded folders
  uint64_t now = 0;
  MemoryWriter writer = MemoryWriter::User;
};

// {"rows":[...live rows, newest first...],"cap":100}
asio::awaitable<Result<nlohmann::ordered_json, MemoryError>> memory_list(MemoryCommandContext& ctx);
// The entry's text; the catalog is not consulted.
asio::awaitable<Result<std::string, MemoryError>> memory_read(MemoryCommandContext& ctx, std::string id_hex);
// A user's write: a new entry (no id) or the entry under the id.
asio::awaitable<Result<std::string, MemoryError>> memory_write(MemoryCommandContext& ctx,
                                                               std::optional<std::string> id_hex, std::string text);
// The same flow with any writer (the agent's remember action).
asio::awaitable<Result<std::string, MemoryError>> memory_write_as(MemoryCommandContext& ctx, MemoryWriteRequest request);
asio::awaitable<Result<void, MemoryError>> memory_delete(MemoryCommandContext& ctx, std::string id_hex);
// New entries with the origin "seed", one a candidate, checked whole before
// anything is written; with `replace_existing` the live seeded rows become
// tombstones once the catalog is written. {"ids","replaced","live_count"}.
asio::awaitable<Result<nlohmann::ordered_json, MemoryError>> memory_seed_apply(MemoryCommandContext& ctx,
                                                                              std::vector<std::string> candidates,
                                                                              bool replace_existing);
asio::awaitable<Result<std::vector<PersonalityDirective>, MemoryError>> personality_read(MemoryCommandContext& ctx);
asio::awaitable<Result<void, MemoryError>> personality_write(MemoryCommandContext& ctx,
                                                             std::vector<PersonalityDirective> directives);

// Unicode scalar values of a UTF-8 text.
size_t scalar_count(std::string_view text);
// More than 32: PayloadTooLarge; then, directive by directive, TextTooLong or ScanRejected.
Result<void, MemoryError> check_personality_directives(const std::vector<PersonalityDirective>& directives);

// ---- for the agent's memory host: the bodies over a chosen store

struct MemoryStore {
  VaultIo& io;  // the disk, or a member copy's person profile
  Path root;
  const std::optional<Key32>& base_key;
};
asio::awaitable<Result<MemoryCatalog, MemoryError>> memory_load_catalog(MemoryStore store);
// The "text" of an entry's record: EntryUnreadable for a bad id, a blob that
// does not open or a record without a string "text"; Io for a failed read.
asio::awaitable<Result<std::string, MemoryError>> memory_read_body(MemoryStore store, std::string_view id_hex);
asio::awaitable<Result<std::string, MemoryError>> memory_write_body(MemoryStore store, MemoryWriteRequest request,
                                                                    Hooks* hooks);

}  // namespace zuvo::agent_memory
