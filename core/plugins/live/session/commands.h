// The "live" plug-in's commands: opening a note for co-editing, reading
// its text, taking the remote splices its editor has not seen, sharing the
// caret, patching its text (rebased onto the live text when the caller
// names its base), and the flush and close that write the session's whole
// document to the note's sealed file. Errors: errors.h.
//
// Writes to one note's file are serialised by the note write lock; a flush
// holds it from its snapshot to the adoption of the snapshot's heads, so an
// older snapshot never replaces a newer file. A close marks the session
// closing in the same hold of the sessions lock that takes the final
// snapshot: merges and patches into it are refused from then on.
#pragma once

#include <vector>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/plugins/live/registry.h"
#include "core/plugins/live/session/errors.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "protocol/result.h"

namespace zuvo::live {

using LiveReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

struct LiveContext {
  notes::NotesContext& notes;
  std::shared_ptr<LiveRegistry> registry;
  // The awareness channel's label of this person's caret (none: no channel).
  std::function<void(std::optional<std::string>)> set_presence_label;
};

bool live_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> live_command_names();
asio::awaitable<LiveReply> invoke_live(LiveContext& ctx, std::string_view command, const nlohmann::json& args);

template <typename T>
using LiveResult = Result<T, LiveSessionCommandError>;

// The active vault, looked up once: its notes folder and sealing keys.
struct LiveVaultContext {
  Path notes_folder;
  Path vault_folder;
  notes::NoteKeys keys;
  VaultId vault_id;
  std::string vault_id_text;
};
asio::awaitable<LiveResult<LiveVaultContext>> live_vault_context(notes::NotesContext& ctx);

asio::awaitable<LiveResult<void>> live_session_open(LiveContext& ctx, std::string note_id);
// Writes the note's session when it changed since the last write, then
// refreshes its search entry. A session of another vault than `vault` is
// refused (VaultNotUnlocked). With `closing` the session is marked closing
// with its snapshot, and unmarked when the write fails.
asio::awaitable<LiveResult<void>> live_flush(notes::NotesContext& ctx, LiveRegistry& registry,
                                             std::string note_id_text, const LiveVaultContext& vault,
                                             bool closing = false);
asio::awaitable<LiveResult<void>> flush_live_session(LiveContext& ctx, std::string note_id_text);
asio::awaitable<LiveResult<void>> live_session_close(LiveContext& ctx, std::string note_id);

// Sets the text of the note's open session (none: NotOpen), guarded by the
// digest of the text the caller saw, rebased when `base` differs from the
// live text; the document's text afterwards.
LiveResult<std::string> patch_live_frontmatter(LiveRegistry& registry, std::string_view note_id_text,
                                               std::string_view markdown,
                                               const std::optional<std::string>& expected_hash_hex,
                                               const std::optional<std::string>& base, int64_t time);
// The patch, then the flush of the active vault.
asio::awaitable<LiveResult<std::string>> live_session_patch_frontmatter_task(
    LiveContext& ctx, std::string note_id, std::string markdown, std::optional<std::string> expected_hash_hex,
    std::optional<std::string> base);

}  // namespace zuvo::live
