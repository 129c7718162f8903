// The importer's command table.
#include "core/plugins/import/commands.h"

#include <algorithm>
#include <array>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/plugins/import/backup_source.h"
#include "core/plugins/import/browse.h"
#include "core/plugins/import/readers.h"

namespace zuvo::importer {
namespace {

using json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> kCommands = {
    "import_read_dir",         "import_read_file",          "import_source_close",
    "import_source_close_backup", "import_source_list_notes", "import_source_open",
    "import_source_open_backup",  "import_source_read_note",  "import_source_reseal_attachment"};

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

}  // namespace

bool importer_handles(std::string_view command) { return table_has(kCommands, command); }

std::vector<std::string_view> importer_command_names() { return command_names(kCommands); }

asio::awaitable<ImporterReply> invoke_importer(ImportContext& ctx, std::string_view command, nlohmann::json& args) {
  auto text = [&](const char* key) { return required_arg(text_arg, args, key); };
  if (command == "import_read_dir" || command == "import_read_file") {
    auto root = CO_TRY(text("root"));
    auto path = CO_TRY(text("path"));
    if (command == "import_read_dir") co_return reply(co_await import_read_dir(root, path));
    co_return reply(co_await import_read_file(root, path));
  }
  if (command == "import_source_open" || command == "import_source_open_backup") {
    const bool backup = command == "import_source_open_backup";
    auto target = CO_TRY(text(backup ? "backupPath" : "sourceVaultId"));
    std::optional<SecretBytes> password, phrase;
    if (!optional_secret(args, "password", &password)) co_return std::unexpected(invalid_arg("password"));
    if (!optional_secret(args, "recoveryPhrase", &phrase)) co_return std::unexpected(invalid_arg("recoveryPhrase"));
    if (backup) co_return reply(co_await import_source_open_backup(ctx, target, std::move(password), std::move(phrase)));
    co_return reply(co_await import_source_open(ctx, target, std::move(password), std::move(phrase)));
  }
  auto source = CO_TRY(text("sourceVaultId"));
  if (command == "import_source_close") {
    if (auto id = parse_vault_id(std::string_view(source))) co_await close_import_source(ctx.state, *id);
    co_return json(nullptr);
  }
  if (command == "import_source_close_backup") co_return reply(co_await import_source_close_backup(ctx, source));
  if (command == "import_source_list_notes") co_return reply(co_await import_source_list_notes(ctx, source));
  if (command == "import_source_read_note") {
    auto note = CO_TRY(text("noteId"));
    co_return reply(co_await import_source_read_note(ctx, source, note));
  }
  auto attachment = CO_TRY(text("attachmentId"));
  auto r = co_await import_source_reseal_attachment(ctx, source, attachment);
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return json{{"target_id", r->target_id}, {"deduplicated", r->deduplicated}};
}

}  // namespace zuvo::importer
