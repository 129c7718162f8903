// The "chats" plug-in: create, append to, rename, list, read and delete the
// conversations of the active vault, and the scan for the attachment ids
// the conversations name.
//
//   ChatsContext ctx{state, paths, io, hooks};
//   auto id = co_await chats_create(ctx, R"({"turns":[{"text":"Hi"}]})", {}, {}, {});
//
// Every command looks the active vault up once (its folder and base key
// together). A member copy keeps its chats in the person profile: the
// commands that change them take the person AI state lock, then the chats
// store lock, and change the profile through its file store. The readers
// take neither lock.
#pragma once

#include <vector>
#include <string_view>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_set.h"
#include "core/plugins/chats/errors.h"
#include "core/plugins/chats/store.h"
#include "core/plugins/person_ai/ai_vault.h"
#include "core/session/state.h"

namespace zuvo::chats {

using ChatsContext = person_ai::AiStoreContext;

// Its commands (exact names: chats_create, chats_list, chats_read,
// chats_rename, chats_delete, chats_append_turn): the check, the names in the
// table's order (for the catalogue) and the dispatch. It answers the answer,
// or the error record; a missing or mistyped argument answers
// {"kind":"InvalidArgs","detail":{"key":...}}.
using ChatsCommands =
    CommandSet<Result<nlohmann::ordered_json, nlohmann::ordered_json>, ChatsContext, const nlohmann::json&>;
const ChatsCommands& chats_commands();

// The new id (or the requested one when it is a key already, live or not).
asio::awaitable<Result<std::string, ChatsError>> chats_create(ChatsContext& ctx, std::string payload,
                                                              std::optional<std::string> requested_id,
                                                              std::optional<std::string> note_id,
                                                              std::optional<std::string> folder);
asio::awaitable<Result<void, ChatsError>> chats_append_turn(ChatsContext& ctx, std::string id_hex,
                                                            std::string payload);
asio::awaitable<Result<void, ChatsError>> chats_rename(ChatsContext& ctx, std::string id_hex, std::string title);
// The live rows, newest first (equal times in id order), each with "id".
asio::awaitable<Result<nlohmann::ordered_json, ChatsError>> chats_list(ChatsContext& ctx);
// The stored payload, invalid UTF-8 replaced by U+FFFD.
asio::awaitable<Result<std::string, ChatsError>> chats_read(ChatsContext& ctx, std::string id_hex);
// Tombstones the row, queues the deletion, removes the blob; a second
// delete is a success that writes nothing.
asio::awaitable<Result<void, ChatsError>> chats_delete(ChatsContext& ctx, std::string id_hex);

// Every run of exactly 64 lowercase hex digits in the live conversations,
// all or nothing. `root` is the vault folder the caller resolved; `io` the
// disk (a member copy's conversations come from its person profile).
asio::awaitable<Result<std::set<std::string>, ChatsError>> scan_chats_for_attachment_refs(
    VaultIo& io, Path root, const VaultRuntimeState& state);
// The same over one file store.
asio::awaitable<Result<std::set<std::string>, ChatsError>> collect_chat_attachment_refs(
    VaultIo& io, Path root, const std::optional<Key32>& base_key);
// The 64-digit runs of one text.
void collect_hex64_runs(std::string_view text, std::set<std::string>& out);

}  // namespace zuvo::chats
