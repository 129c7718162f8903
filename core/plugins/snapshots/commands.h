// The "snapshots" plug-in: list, preview, prune and restore a note's
// versions (snapshot files, or the changes of a CRDT note).
//
//   notes::NotesContext ctx{...};   // the notes of the same session
//   SnapshotsReply r = co_await invoke_snapshots(ctx, "snapshot_list", args);
//
// Each command reads the active vault once, with its read guard held: the
// vault id, folder and keys of every later step come from that one read,
// and the restore's note update is refused for any other vault.
//
// The store and its capture are core/snapshot_store.h, retention
// core/snapshot_policy.h; the shell's snapshots_setup (snapshots_runtime.cc)
// fills the capture and purge hook slots. A listed change names its device
// through core/plugins/device_binding/identity.h and its proven member names
// through core/plugins/sync/person/identity_resolver.h.
#pragma once

#include <vector>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/plugins/live/registry.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/snapshots/errors.h"

namespace zuvo::snapshots {

inline constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::snapshots::commands";

using SnapshotsReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

// Compared by length first, then byte for byte.
bool snapshots_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> snapshots_command_names();
// Runs one command with its JSON arguments ("noteId", "snapshotUuid"). The
// live sessions (none: no note is live) take the restore of an open note.
asio::awaitable<SnapshotsReply> invoke_snapshots(notes::NotesContext& ctx, std::string_view command,
                                                 const nlohmann::json& args,
                                                 std::shared_ptr<live::LiveRegistry> live = nullptr);

// The command bodies. `snapshot_uuid` is a snapshot id (a version 7 UUID)
// or the 64-hex-digit hash of a history change.
asio::awaitable<Result<nlohmann::ordered_json, SnapshotError>> snapshot_list(notes::NotesContext& ctx,
                                                                             std::string note_id);
asio::awaitable<Result<std::string, SnapshotError>> snapshot_preview(notes::NotesContext& ctx, std::string note_id,
                                                                     std::string snapshot_uuid);
asio::awaitable<Result<uint32_t, SnapshotError>> snapshot_prune(notes::NotesContext& ctx, std::string note_id);
// A note open live takes the restored text into its document (then
// flushed); any failure there answers LiveSessionOpen.
asio::awaitable<Result<void, SnapshotError>> snapshot_restore(notes::NotesContext& ctx, std::string note_id,
                                                              std::string snapshot_uuid,
                                                              std::shared_ptr<live::LiveRegistry> live = nullptr);

// The restore's mapping of the note update's errors.
SnapshotError restore_update_error(const notes::NoteError<notes::NoteUpdateError>& error);

}  // namespace zuvo::snapshots
