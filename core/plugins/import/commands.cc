// The importer's command table.
#include "core/plugins/import/commands.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/plugins/import/backup_source.h"
#include "core/plugins/import/browse.h"
#include "core/plugins/import/readers.h"

namespace zuvo::importer {
namespace {

using json = nlohmann::ordered_json;

template <typename T, typename E>
ImporterReply reply(Result<T, E> r) {
  if (!r) return std::unexpected(to_json(r.error()));
  if constexpr (std::is_void_v<T>) return json(nullptr);
  else return json(std::move(*r));
}

// A secret that may be absent or null; a value of another type refuses.
bool optional_secret(nlohmann::json& args, const char* key, std::optional<SecretBytes>* out) {
  const auto* v = find_arg(args, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = take_secret(args, key);
  return true;
}

auto text(const nlohmann::json& args, const char* key) {
  return required_arg(text_arg, args, key);
}

// import_read_dir and import_read_file: one body, the listing or the file.
template <bool dir>
asio::awaitable<ImporterReply> read_command(ImportContext&, nlohmann::json& args) {
  auto root = CO_TRY(text(args, "root"));
  auto path = CO_TRY(text(args, "path"));
  if constexpr (dir) co_return reply(co_await import_read_dir(root, path));
  else co_return reply(co_await import_read_file(root, path));
}

// import_source_open and import_source_open_backup: one body, a vault or a backup.
template <bool backup>
asio::awaitable<ImporterReply> open_command(ImportContext& ctx, nlohmann::json& args) {
  auto target = CO_TRY(text(args, backup ? "backupPath" : "sourceVaultId"));
  std::optional<SecretBytes> password, phrase;
  if (!optional_secret(args, "password", &password)) co_return std::unexpected(invalid_arg("password"));
  if (!optional_secret(args, "recoveryPhrase", &phrase)) co_return std::unexpected(invalid_arg("recoveryPhrase"));
  if constexpr (backup)
    co_return reply(co_await import_source_open_backup(ctx, target, std::move(password), std::move(phrase)));
  else co_return reply(co_await import_source_open(ctx, target, std::move(password), std::move(phrase)));
}

asio::awaitable<ImporterReply> close_command(ImportContext& ctx, nlohmann::json& args) {
  auto source = CO_TRY(text(args, "sourceVaultId"));
  if (auto id = parse_vault_id(std::string_view(source))) co_await close_import_source(ctx.state, *id);
  co_return json(nullptr);
}

asio::awaitable<ImporterReply> close_backup_command(ImportContext& ctx, nlohmann::json& args) {
  auto source = CO_TRY(text(args, "sourceVaultId"));
  co_return reply(co_await import_source_close_backup(ctx, source));
}

asio::awaitable<ImporterReply> list_notes_command(ImportContext& ctx, nlohmann::json& args) {
  auto source = CO_TRY(text(args, "sourceVaultId"));
  co_return reply(co_await import_source_list_notes(ctx, source));
}

asio::awaitable<ImporterReply> read_note_command(ImportContext& ctx, nlohmann::json& args) {
  auto source = CO_TRY(text(args, "sourceVaultId"));
  auto note = CO_TRY(text(args, "noteId"));
  co_return reply(co_await import_source_read_note(ctx, source, note));
}

asio::awaitable<ImporterReply> reseal_attachment_command(ImportContext& ctx, nlohmann::json& args) {
  auto source = CO_TRY(text(args, "sourceVaultId"));
  auto attachment = CO_TRY(text(args, "attachmentId"));
  auto r = co_await import_source_reseal_attachment(ctx, source, attachment);
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return json{{"target_id", r->target_id}, {"deduplicated", r->deduplicated}};
}

using Handler = asio::awaitable<ImporterReply> (*)(ImportContext&, nlohmann::json&);

// The plug-in's commands, each with its handler.
constexpr CommandEntry<Handler> kCommands[] = {
    {"import_read_dir", read_command<true>},
    {"import_read_file", read_command<false>},
    {"import_source_close", close_command},
    {"import_source_close_backup", close_backup_command},
    {"import_source_list_notes", list_notes_command},
    {"import_source_open", open_command<false>},
    {"import_source_open_backup", open_command<true>},
    {"import_source_read_note", read_note_command},
    {"import_source_reseal_attachment", reseal_attachment_command},
};

}  // namespace

bool importer_handles(std::string_view command) { return table_has(kCommands, command); }

std::vector<std::string_view> importer_command_names() { return command_names(kCommands); }

asio::awaitable<ImporterReply> invoke_importer(ImportContext& ctx, std::string_view command, nlohmann::json& args) {
  if (const Handler* handler = find_command(kCommands, command)) co_return co_await (*handler)(ctx, args);
  // Another name falls through to the last body, as it always has.
  co_return co_await reseal_attachment_command(ctx, args);
}

}  // namespace zuvo::importer
