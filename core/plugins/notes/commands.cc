// The "notes" plug-in's command table, its argument reading and the names
// of its errors. The verbs are in commands_<group>.cc.
#include "core/plugins/notes/commands.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"

namespace zuvo::notes {

// Translates JSON commands into calls of the note verbs and their results back into JSON.
// notes_commands() hands out a constant table that pairs each command name with a handler; a
// handler reads its arguments through CO_TRY, awaits one verb and shapes the reply. An argument
// that cannot be read ends the command before the verb starts, so nothing has been changed by
// then. A verb's error goes through error_record, which picks the matching name() overload by the
// type of the enumeration.
#define NAME_CASE(E, v) \
  case E::v:            \
    return #v;

// The text is the enumerator's own spelling, made by #v, so renaming an enumerator also changes
// the "kind" that callers receive.
const char* name(NoteCreateError e) {
  using E = NoteCreateError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, NoteAlreadyExists) NAME_CASE(E, PlaintextTooLarge)
    NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  // An enumerator added without its NAME_CASE would end up here and be answered as "Io"; the other
  // overloads behave the same way.
  return "Io";
}
const char* name(NoteReadError e) {
  using E = NoteReadError;
  switch (e) { NAME_CASE(E, NoteNotFound) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, VaultNotUnlocked)
    NAME_CASE(E, CannotDecrypt) NAME_CASE(E, InvalidPlaintextEncoding) NAME_CASE(E, NotesDirNotADirectory)
    NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteListError e) {
  using E = NoteListError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, Io)
    NAME_CASE(E, JoinFailure) }
  return "Io";
}
// Describes one note within a titles batch; NoteTitleBatchError is for a failure of the whole
// batch.
const char* name(NoteTitleError e) {
  using E = NoteTitleError;
  switch (e) { NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NoteNotFound) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteTitleBatchError e) {
  using E = NoteTitleBatchError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, BatchTooLarge)
    NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteBatchError e) {
  using E = NoteBatchError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, PlaintextTooLarge) NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NotesDirNotADirectory)
    NAME_CASE(E, Io) NAME_CASE(E, CommittedPendingPublish) NAME_CASE(E, JoinFailure) NAME_CASE(E, LiveSessionOpen) }
  return "Io";
}
const char* name(NoteDeleteError e) {
  using E = NoteDeleteError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, NotesDirNotADirectory) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
const char* name(NoteUpdateError e) {
  using E = NoteUpdateError;
  switch (e) { NAME_CASE(E, VaultNotUnlocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, PlaintextTooLarge) NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NotesDirNotADirectory)
    NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) NAME_CASE(E, BaseMismatch) NAME_CASE(E, LiveSessionOpen)
    NAME_CASE(E, InvalidBaseHash) }
  return "Io";
}
// A locked vault is spelled VaultLocked here but VaultNotUnlocked in the other enumerations that
// have such a case, so a caller that matches on "kind" must know both.
const char* name(NoteSetFieldError e) {
  using E = NoteSetFieldError;
  switch (e) { NAME_CASE(E, VaultLocked) NAME_CASE(E, InvalidNoteId) NAME_CASE(E, NoteNotFound)
    NAME_CASE(E, CannotDecrypt) NAME_CASE(E, NotApproved) NAME_CASE(E, FieldNotDeclared) NAME_CASE(E, FieldReserved)
    NAME_CASE(E, FieldChanged) NAME_CASE(E, InvalidField) NAME_CASE(E, ValueTooLarge) NAME_CASE(E, LiveSessionOpen)
    NAME_CASE(E, PrefsUnreadable) NAME_CASE(E, Io) NAME_CASE(E, JoinFailure) }
  return "Io";
}
#undef NAME_CASE
// ---------------------------------------------------------------- the table

namespace {

using J = nlohmann::ordered_json;

// A verb without a value answers JSON null on success. The choice needs `if constexpr`, because a
// void result has no value to move into J and the other branch would not compile for it.
template <typename V, typename E>
NotesReply reply(Result<V, NoteError<E>> r) {
  if (!r) return std::unexpected(error_record(r.error()));
  if constexpr (std::is_void_v<V>) return J(nullptr);
  else return J(std::move(*r));
}

asio::awaitable<NotesReply> create_command(NotesContext& ctx, const nlohmann::json& args) {
  auto p = CO_TRY(required_arg(text_arg, args, "plaintext"));
  co_return reply(co_await note_create(ctx, std::move(p)));
}

asio::awaitable<NotesReply> read_command(NotesContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
  co_return reply(co_await note_read(ctx, std::move(id)));
}

asio::awaitable<NotesReply> update_command(NotesContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
  auto p = CO_TRY(required_arg(text_arg, args, "plaintext"));
  // An empty optional makes note_update write without comparing the base; a malformed hash is
  // passed on and refused there.
  auto base = CO_TRY(required_arg(nullable_text_arg, args, "expectedBaseHashHex"));
  co_return reply(co_await note_update(ctx, std::move(id), std::move(p), std::move(base)));
}

// Takes no arguments, so whatever the caller sends along is ignored.
asio::awaitable<NotesReply> list_command(NotesContext& ctx, const nlohmann::json&) {
  auto r = co_await note_list(ctx);
  if (!r) co_return std::unexpected(error_record(r.error()));
  co_return J(*r);
}

asio::awaitable<NotesReply> delete_command(NotesContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
  co_return reply(co_await note_delete(ctx, std::move(id)));
}

asio::awaitable<NotesReply> titles_batch_command(NotesContext& ctx, const nlohmann::json& args) {
  auto ids = CO_TRY(required_arg(text_list_arg, args, "ids"));
  auto r = co_await note_titles_batch(ctx, std::move(ids));
  if (!r) {
    J e = error_record(r.error());
    // The cap is sent along so that the caller can split its list: with a cap of 100, 250 ids need
    // at least three calls.
    if (r.error().kind == NoteTitleBatchError::BatchTooLarge) e["detail"] = {{"cap", kTitlesBatchCap}};
    co_return std::unexpected(e);
  }
  J arr = J::array();
  // One failing note does not fail the batch. Two ids of which the second cannot be decrypted give
  // [{"Ok": {...}}, {"Err": {"kind": "CannotDecrypt"}}].
  for (auto& item : *r) {
    if (!item) {
      arr.push_back(J{{"Err", error_record(item.error())}});
      continue;
    }
    J s;
    s["note_uuid"] = item->note_uuid;
    // A missing part is sent as null rather than left out, so an "Ok" record has all three keys.
    s["frontmatter_bytes"] = item->frontmatter_bytes ? J(*item->frontmatter_bytes) : J(nullptr);
    s["first_h1_line"] = item->first_h1_line ? J(*item->first_h1_line) : J(nullptr);
    arr.push_back(J{{"Ok", s}});
  }
  co_return arr;
}

asio::awaitable<NotesReply> write_batch_transactional_command(NotesContext& ctx, const nlohmann::json& args) {
  // The whole list is read before the verb runs, so one malformed element keeps the entire batch
  // from being written.
  auto notes = CO_TRY(record_list_argument(args, "notes", read_note_batch_update));
  co_return reply(co_await note_write_batch(ctx, std::move(notes)));
}

asio::awaitable<NotesReply> set_field_command(NotesContext& ctx, const nlohmann::json& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "noteId"));
  auto view = CO_TRY(required_arg(text_arg, args, "viewId"));
  auto field = CO_TRY(required_arg(text_arg, args, "field"));
  auto expected = CO_TRY(required_arg(nullable_text_arg, args, "expectedValue"));
  auto value = CO_TRY(required_arg(text_arg, args, "newValue"));
  // The values go by position and nearly all are plain strings, so the compiler would not notice
  // two of them swapped.
  co_return reply(co_await note_set_field(ctx, std::move(id), std::move(view), std::move(field),
                                          std::move(expected), std::move(value)));
}

// The plug-in's commands, each with its handler.
constexpr NotesCommands::Entry kCommands[] = {
    {"note_create", create_command},
    {"note_read", read_command},
    {"note_update", update_command},
    {"note_list", list_command},
    {"note_delete", delete_command},
    {"note_titles_batch", titles_batch_command},
    {"note_write_batch_transactional", write_batch_transactional_command},
    {"note_set_field", set_field_command},
};

NotesReply unknown_command(std::string_view command, const nlohmann::json&) {
  // The doubled braces make nlohmann build objects: a list whose elements are all pairs starting
  // with a string becomes an object, not an array.
  return std::unexpected(J{{"kind", "UnknownCommand"}, {"detail", {{"command", command}}}});
}

}  // namespace

Result<NoteBatchUpdate, RecordReadError> read_note_batch_update(const nlohmann::json& value) {
  // TRY, not CO_TRY: this is an ordinary function, and a co_return would turn it into a coroutine.
  auto pair = TRY(read_text_pair(value, "noteId", "plaintext"));
  return NoteBatchUpdate{std::move(pair.first), std::move(pair.second)};
}

const NotesCommands& notes_commands() {
  // Built at compile time, so it does not depend on the order of static initialisation, and the
  // returned reference stays valid for the whole run. A new command needs a handler and a row in
  // kCommands.
  static constexpr NotesCommands kSet{kCommands, unknown_command};
  return kSet;
}

}  // namespace zuvo::notes
