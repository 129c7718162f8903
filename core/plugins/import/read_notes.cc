// Listing and reading the notes of an open import source.
#include <algorithm>

#include "core/plugins/attachments/decode_jobs.h"
#include "core/plugins/import/readers.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/log.h"
#include "core/plugins/import/source.h"
#include "core/task.h"
#include "protocol/utf8.h"

namespace zuvo::importer {
namespace {

using K = ReadErrorKind;

std::unexpected<ReadError> fail(K k, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(ReadError{k, io});
}

const char* read_error_name(K k) {
  switch (k) {
    case K::SessionClosed: return "SessionClosed";
    case K::InvalidNoteId: return "InvalidNoteId";
    case K::NoteNotFound: return "NoteNotFound";
    case K::CannotDecrypt: return "CannotDecrypt";
    case K::Io: return "Io";
    case K::JoinFailure: return "JoinFailure";
  }
  return "Io";
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

nlohmann::ordered_json to_json(const ReadError& e) {
  nlohmann::ordered_json j{{"kind", read_error_name(e.kind)}};
  if (e.kind == K::Io) j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(e.io))}};
  return j;
}

bool is_note_id_shape(std::string_view name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? name[i] != '-' : !is_lower_hex(name[i])) return false;
  }
  return true;
}

asio::awaitable<Result<std::vector<std::string>, ReadError>> import_source_list_notes(ImportContext& ctx,
                                                                                      std::string source_id) {
  auto id = parse_vault_id(std::string_view(source_id));
  if (!id || ctx.state.slots.kind(*id) != SlotKind::ImportSource) co_return fail(K::SessionClosed);
  auto dir = ctx.state.slots.import_source_dir(*id);
  if (!dir) co_return fail(K::SessionClosed);
  auto listed = co_await ctx.io.list_dir(Path(dir->first) / "notes");
  if (!listed) {
    if (listed.error() == IoFailureKind::NotFound) co_return std::vector<std::string>{};
    log_event(LogLevel::Error, kSourceTarget,
              {{"message", "source notes directory listing failed"}, {"stage", "read_dir"}, {"error_kind", "Io"},
               {"io_failure_kind", io_failure_kind_name(listed.error())}});
    co_return fail(K::Io, listed.error());
  }
  std::vector<std::string> ids;
  for (const auto& entry : *listed) {
    if (entry.is_dir) continue;
    const std::string& name = entry.name;
    if (name.size() <= 3 || !name.ends_with(".zuv")) continue;
    std::string stem = name.substr(0, name.size() - 4);
    if (is_note_id_shape(stem)) ids.push_back(std::move(stem));
  }
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

asio::awaitable<Result<std::string, ReadError>> import_source_read_note(ImportContext& ctx, std::string source_id,
                                                                        std::string note_id) {
  auto id = parse_vault_id(std::string_view(source_id));
  if (!id) co_return fail(K::SessionClosed);
  auto parsed = notes::strict_parse_note_id(note_id);
  if (!parsed) {
    log_event(LogLevel::Debug, kSourceTarget,
              {{"message", "import source read: note_id strict-parse failed"},
               {"stage", notes::note_id_parse_error_name(parsed.error())}});
    co_return fail(K::InvalidNoteId);
  }
  // The read guard is held until the decode has ended, so a close, an
  // expiry or a lock waits for a read in flight; it is taken only once.
  auto guard = ctx.state.slots.read(*id);
  const auto* slot = std::get_if<ImportSourceSlot>(&ctx.state.slots.lookup(guard));
  if (!slot) {
    guard.release();
    log_event(LogLevel::Debug, kSourceTarget,
              {{"message", "import source read rejected: no import slot for that vault"}, {"stage", "slot_check"},
               {"outcome", "session_closed"}});
    co_return fail(K::SessionClosed);
  }
  const Path file = Path(slot->source_dir) / "notes" / (notes::note_id_text(*parsed) + ".zuv");
  Key32 items = slot->items_key.copy();
  const MetaVaultId meta_id = slot->meta_vault_id;
  auto bytes = co_await ctx.io.read(file);
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return fail(K::NoteNotFound);
    log_event(LogLevel::Error, kSourceTarget,
              {{"message", "import source blob read failed"}, {"stage", "read_blob"}, {"error_kind", "Io"}});
    co_return fail(K::Io, bytes.error());
  }
  auto job = [record = std::move(*bytes), nid = *parsed, key = std::move(items), meta_id]() mutable {
    return attachments::decode_source_note_job(std::move(record), nid, std::move(key), meta_id.bytes);
  };
  auto joined = co_await run_blocking(std::move(job));
  guard.release();
  if (!joined) co_return fail(K::JoinFailure);
  if (!*joined) co_return fail(K::CannotDecrypt);
  SecretBytes decoded = std::move(**joined);
  std::string text(decoded.text());
  decoded.clear();
  if (!is_valid_utf8(text)) {
    secure_wipe(text.data(), text.size());
    co_return fail(K::CannotDecrypt);
  }
  co_return text;
}

}  // namespace zuvo::importer
