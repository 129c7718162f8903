// What every notes verb shares: the lookup of the active note vault (its
// read guard, id, keys and notes folder), the error value helpers, the log
// events the verbs have in common and the index refresh after a write.
// Only the verb files of this folder include it.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"

namespace zuvo::notes::verb {

inline constexpr std::string_view T = "zuvo_core::plugins::notes::commands";

template <typename E>
std::unexpected<NoteError<E>> fail(E e, std::optional<IoFailureKind> io = std::nullopt) {
  return std::unexpected(NoteError<E>{e, io});
}

// The active vault as a verb sees it, looked up once. The read guard is held
// until the verb releases it, so the id, keys and folder stay those of one
// slot for every later step.
struct NoteVault {
  SlotReadGuard guard;
  std::optional<VaultId> id;      // set when Unlocked
  std::optional<NoteKeys> keys;   // set when Unlocked
  Path notes_dir;
  std::shared_ptr<NoteDocCache> docs;  // the slot's loaded note documents, when Unlocked

  // The vault folder holding the notes folder, none for a bare path.
  std::optional<Path> root() const;
  // Logs the slot check of `command` (with the number of items it asks
  // for, when given); true when the vault is Unlocked.
  bool unlocked(std::string_view command, std::optional<size_t> count = std::nullopt) const;
};

// Logs why the notes folder could not be resolved and answers its I/O kind;
// none when an entry that is not a folder sits there and the verb has an
// error of its own for that (`has_not_dir`).
std::optional<IoFailureKind> notes_dir_failure(const IoError& err, std::string_view command, bool has_not_dir);

asio::awaitable<Result<NoteVault, IoError>> find_note_vault(NotesContext& ctx);

// The prologue of every verb on the active vault.
//   NoteVault v = CO_TRY(std::move(found));  // found = co_await open_note_vault<E>(...)
template <typename E>
asio::awaitable<Result<NoteVault, NoteError<E>>> open_note_vault(NotesContext& ctx, std::string_view command,
                                                                 std::optional<E> not_dir, E io) {
  auto found = co_await find_note_vault(ctx);
  if (found) co_return std::move(*found);
  const auto kind = notes_dir_failure(found.error(), command, not_dir.has_value());
  if (!kind) co_return fail(*not_dir);
  co_return fail(io, kind);
}

// Reads a note's record; a missing file answers E::NoteNotFound.
template <typename E>
asio::awaitable<Result<Bytes, NoteError<E>>> read_note_record(NotesContext& ctx, const Path& path,
                                                              std::string_view command,
                                                              std::string_view stage = "read_blob") {
  auto bytes = co_await ctx.io.read(path);
  if (bytes) co_return std::move(*bytes);
  const bool nf = bytes.error() == IoFailureKind::NotFound;
  log_event(LogLevel::Error, T,
            {{"message", std::string(command) + " blob read failed"}, {"stage", stage},
             {"error_kind", nf ? "NoteNotFound" : "Io"}});
  if (nf) co_return fail(E::NoteNotFound);
  co_return fail(E::Io, bytes.error());
}

void parse_failed_event(std::string_view command, NoteIdParseError e);
// Strict note id parse with the verbs' log events.
std::optional<NoteId> parse_note_id(std::string_view command, std::string_view text);

uint64_t since(const VaultPathProvider& p, uint64_t start);
// A random actor drawn on first use for the vault at `root` and kept until
// the process ends; none when the random source fails.
std::optional<PersonIdBytes> session_actor_id(const Path& root);
// The actor of this device's note changes in the vault at `root`: the
// context's override, else the device's id there (kept for the unlock, so
// saves do not read "sync-state.json"), else one random actor kept for the
// process, so that one device writes under one author.
asio::awaitable<std::optional<PersonIdBytes>> note_actor(NotesContext& ctx, const std::optional<Path>& root);
bool is_live(NotesContext& ctx, std::string_view id);
// The search index after a note's text changed.
asio::awaitable<void> reindex(NotesContext& ctx, const std::string& id, const std::string& text);
ByteView bytes_of(std::string_view s);
// True when there is no base, or when `text` is the base.
bool base_matches(std::string_view text, const std::optional<std::array<uint8_t, 32>>& base);

}  // namespace zuvo::notes::verb
