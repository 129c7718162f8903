// The "notes" plug-in: its command table and the command bodies.
//
//   NotesContext ctx{state, hooks, io, provider};
//   NotesReply r = co_await notes_commands().invoke(ctx, "note_read", args);
//   // r: the JSON answer, or the error record {"kind": ..., ["detail": ...]}
//
// Commands on the active vault take one read guard of the vault state and
// use its vault id, notes folder and keys for every later step.
//
// commands.cc holds the table and the error names; the verbs go one file a
// group (commands_{create,read,update,set_field,delete}.cc), each opening
// with the one prologue of commands_support.h (open_note_vault). The search
// index is kept in step by search_sync_core/.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.h"
#include "core/command_set.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/notes/event_check.h"
#include "core/plugins/notes/record.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/prefs.h"

namespace zuvo::notes {

using NotesReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;
using PersonIdBytes = std::array<uint8_t, 16>;

struct NotesContext {
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;
  VaultIo& io;
  const VaultPathProvider& provider;
  // Live co-editing sessions; none registered: no note is live.
  std::function<bool(std::string_view note_id)> is_note_live;
  // The device's person id (the actor of NC05 changes), by vault root.
  std::function<std::optional<PersonIdBytes>(const Path& vault_root)> device_actor_person_id;
  // The vault's preferences document, none when it cannot be read.
  std::function<std::optional<Prefs>(const Path& vault_root)> read_prefs;
  // The write check of event notes; none set: every note may be written.
  EventNoteCheck check_event_note = nullptr;
  // Set: a new note goes into this vault only, and an update writes into
  // it only; another active vault (or none) answers VaultNotUnlocked.
  std::optional<VaultId> only_vault = std::nullopt;
};

// Its commands: the check, the names in the table's order (for the
// catalogue) and the dispatch, with JSON arguments (camelCase keys). A missing
// or mistyped argument answers {"kind":"InvalidArgs","detail":{"key":...}}; a
// name the table does not take {"kind":"UnknownCommand","detail":{"command":...}}.
using NotesCommands = CommandSet<NotesReply, NotesContext, const nlohmann::json&>;
const NotesCommands& notes_commands();

// ---- the error enumerations (variant order fixed)

enum class NoteCreateError { VaultNotUnlocked, NoteAlreadyExists, PlaintextTooLarge, NotesDirNotADirectory, Io, JoinFailure };
enum class NoteReadError { NoteNotFound, InvalidNoteId, VaultNotUnlocked, CannotDecrypt, InvalidPlaintextEncoding, NotesDirNotADirectory, Io, JoinFailure };
enum class NoteListError { VaultNotUnlocked, NotesDirNotADirectory, Io, JoinFailure };
enum class NoteTitleError { CannotDecrypt, NoteNotFound, Io, JoinFailure };
enum class NoteTitleBatchError { VaultNotUnlocked, NotesDirNotADirectory, BatchTooLarge, Io, JoinFailure };
enum class NoteBatchError { VaultNotUnlocked, InvalidNoteId, NoteNotFound, PlaintextTooLarge, CannotDecrypt, NotesDirNotADirectory, Io, CommittedPendingPublish, JoinFailure, LiveSessionOpen };
enum class NoteDeleteError { VaultNotUnlocked, InvalidNoteId, NoteNotFound, NotesDirNotADirectory, Io, JoinFailure };
enum class NoteUpdateError { VaultNotUnlocked, InvalidNoteId, NoteNotFound, PlaintextTooLarge, CannotDecrypt, NotesDirNotADirectory, Io, JoinFailure, BaseMismatch, LiveSessionOpen, InvalidBaseHash };
enum class NoteSetFieldError { VaultLocked, InvalidNoteId, NoteNotFound, CannotDecrypt, NotApproved, FieldNotDeclared, FieldReserved, FieldChanged, InvalidField, ValueTooLarge, LiveSessionOpen, PrefsUnreadable, Io, JoinFailure };

const char* name(NoteCreateError e);
const char* name(NoteReadError e);
const char* name(NoteListError e);
const char* name(NoteTitleError e);
const char* name(NoteTitleBatchError e);
const char* name(NoteBatchError e);
const char* name(NoteDeleteError e);
const char* name(NoteUpdateError e);
const char* name(NoteSetFieldError e);

// An error value with its optional I/O kind, as the commands answer it.
template <typename E>
struct NoteError {
  E kind;
  std::optional<IoFailureKind> io;  // Io and CommittedPendingPublish
};
template <typename E>
nlohmann::ordered_json error_record(const NoteError<E>& e) {
  nlohmann::ordered_json j;
  j["kind"] = name(e.kind);
  if (e.io) j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(*e.io))}};
  return j;
}

// ---- command bodies (also called by other features)

asio::awaitable<Result<std::string, NoteError<NoteCreateError>>> note_create(NotesContext& ctx, std::string plaintext);
// `note_create` in its two halves, for a caller with a step of its own
// between them: the new note's sealed file written (its id answered), then
// the note indexed and its change counted. `plaintext` is left as given.
asio::awaitable<Result<std::string, NoteError<NoteCreateError>>> write_new_note(NotesContext& ctx, std::string& plaintext);
asio::awaitable<void> announce_new_note(NotesContext& ctx, const std::string& note_id, const std::string& plaintext);
// A new note the user approved from an agent run: the Markdown is composed
// from these, checked, created like `note_create`, indexed and synced.
struct NewNoteRequest {
  std::string title;
  std::string body;
  std::optional<std::string> folder;
};
struct CalendarRefusal {
  EventWriteRefusal refusal;
};
// The folder was refused or the creation failed (the log tells which).
struct PlainRefusal {};
using HostCreateRefusal = std::variant<PlainRefusal, CalendarRefusal>;
asio::awaitable<Result<std::string, HostCreateRefusal>> host_create_note(NotesContext& ctx, NewNoteRequest request);

asio::awaitable<Result<std::string, NoteError<NoteReadError>>> note_read(NotesContext& ctx, std::string note_id);
asio::awaitable<Result<std::vector<std::string>, NoteError<NoteListError>>> note_list(NotesContext& ctx);
asio::awaitable<Result<void, NoteError<NoteDeleteError>>> note_delete(NotesContext& ctx, std::string note_id);
// `expected_base_hex`: none = no guard; a malformed value is refused.
asio::awaitable<Result<void, NoteError<NoteUpdateError>>> note_update(NotesContext& ctx, std::string note_id,
                                                                      std::string plaintext,
                                                                      std::optional<std::string> expected_base_hex);
struct NoteBatchUpdate {
  std::string note_id;
  std::string plaintext;
};
// One element of the batch write's `notes` list: {"noteId", "plaintext"} or
// [noteId, plaintext].
Result<NoteBatchUpdate, RecordReadError> read_note_batch_update(const nlohmann::json& value);
asio::awaitable<Result<void, NoteError<NoteBatchError>>> note_write_batch(NotesContext& ctx,
                                                                          std::vector<NoteBatchUpdate> notes);

struct NoteTitleSource {
  std::string note_uuid;
  std::optional<std::string> frontmatter_bytes;
  std::optional<std::string> first_h1_line;
};
using NoteTitleItem = Result<NoteTitleSource, NoteError<NoteTitleError>>;
inline constexpr size_t kTitlesBatchCap = 100;
asio::awaitable<Result<std::vector<NoteTitleItem>, NoteError<NoteTitleBatchError>>> note_titles_batch(
    NotesContext& ctx, std::vector<std::string> ids);
std::optional<NoteTitleSource> note_title_source(const NoteId& id, ByteView record, const NoteKeys& keys);

bool view_is_approved(const CounterMap& approvals, const SavedView& view);
asio::awaitable<Result<std::string, NoteError<NoteSetFieldError>>> note_set_field(
    NotesContext& ctx, std::string note_id, std::string view_id, std::string field,
    std::optional<std::string> expected_value, std::string new_value);

// ---- whole-vault walks
std::vector<NoteId> list_note_ids(const std::vector<DirEntryInfo>& entries);
// Each note file's content nonce from its header, by note id; a file whose
// header does not read is left out.
asio::awaitable<std::map<std::string, NoteNonceState>> collect_note_nonce_states(VaultIo& io, Path notes_dir);
// The same for a caller that would otherwise take a note it could not see for
// a note that is gone: a folder that does not list, or a note file that is
// there but does not read, fails the whole call.
asio::awaitable<IoResult<std::map<std::string, NoteNonceState>>> collect_note_nonce_states_or_fail(VaultIo& io,
                                                                                                   Path notes_dir);
// The same, ascending by id, for a caller that works with the ids themselves.
asio::awaitable<std::vector<std::pair<NoteId, NoteNonceState>>> collect_note_nonces_by_id(VaultIo& io, Path notes_dir);
// One note's content nonce from its record header; nothing when the file is
// missing or its header does not read.
asio::awaitable<std::optional<NoteNonceState>> read_note_nonce_state(VaultIo& io, const Path& notes_dir,
                                                                     const NoteId& id);

}  // namespace zuvo::notes
