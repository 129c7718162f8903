// The command table of the "attachments" plug-in.
#include "core/plugins/attachments/commands.h"

#include <array>

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/plugins/attachments/commands_internal.h"

namespace zuvo::attachments {
namespace {

using detail_cmd::CmdError;
using detail_cmd::Json;

// The 21 names; the three reference-registry commands and the recording
// commands are answered by the host, which owns their state.
constexpr std::array<std::string_view, 21> kCommands = {
    "catalog_list",          "attachment_import",          "attachment_delete",
    "attachment_rename",     "attachment_set_folders",     "attachment_export",
    "attachment_unused_list", "attachment_clean_unused",   "attachment_refs_apply",
    "attachment_refs_remove", "attachment_refs_referencing", "attachment_read_text",
    "attachment_read_structured", "attachment_read_extracted_text", "attachment_extract_ephemeral",
    "voice_record_start",    "voice_record_stop",          "voice_record_cancel",
    "meeting_session_start", "meeting_session_stop",       "meeting_session_cancel",
};

AttachmentsReply reply(Result<Json, CmdError> r) {
  if (r) return std::move(*r);
  return std::unexpected(detail_cmd::record(r.error()));
}

}  // namespace

bool attachments_handles(std::string_view command) { return table_has(kCommands, command); }

std::vector<std::string_view> attachments_command_names() { return command_names(kCommands); }

asio::awaitable<AttachmentsReply> invoke_attachments(AttachmentsContext& ctx, std::string_view command,
                                                     const nlohmann::json& a) {
  using namespace detail_cmd;
  const nlohmann::json args = a.is_object() ? a : nlohmann::json::object();
  if (command == "catalog_list") co_return reply(co_await cmd_catalog_list(ctx));
  if (command == "attachment_import") co_return reply(co_await cmd_import(ctx, args));
  if (command == "attachment_delete") {
    auto id = CO_TRY(required_arg(text_arg, args, "id"));
    co_return reply(co_await cmd_delete(ctx, std::move(id)));
  }
  if (command == "attachment_rename") {
    auto id = CO_TRY(required_arg(text_arg, args, "id"));
    auto name = CO_TRY(required_arg(text_arg, args, "filename"));
    co_return reply(co_await cmd_rename(ctx, std::move(id), std::move(name)));
  }
  if (command == "attachment_set_folders") {
    auto pairs = CO_TRY(required_arg(
        [](const nlohmann::json& a, std::string_view k) { return text_pair_list_arg(a, k, "id", "folder"); }, args,
        "assignments"));
    std::vector<FolderAssignment> list;
    for (auto& [id, folder] : pairs) list.push_back({std::move(id), std::move(folder)});
    co_return reply(co_await cmd_set_folders(ctx, std::move(list)));
  }
  if (command == "attachment_export") {
    auto id = CO_TRY(required_arg(text_arg, args, "id"));
    auto dest = CO_TRY(required_arg(text_arg, args, "destination"));
    auto overwrite = CO_TRY(required_arg(bool_arg, args, "overwrite"));
    co_return reply(co_await cmd_export(ctx, std::move(id), std::move(dest), overwrite));
  }
  if (command == "attachment_unused_list") co_return reply(co_await cmd_unused_list(ctx));
  if (command == "attachment_clean_unused") {
    auto ids = CO_TRY(required_arg(text_list_arg, args, "ids"));
    co_return reply(co_await cmd_clean_unused(ctx, std::move(ids)));
  }
  if (command == "attachment_read_text") {
    auto id = CO_TRY(required_arg(text_arg, args, "id"));
    co_return reply(co_await cmd_read_text(ctx, std::move(id)));
  }
  if (command == "attachment_read_extracted_text") {
    auto id = CO_TRY(required_arg(text_arg, args, "id"));
    co_return reply(co_await cmd_read_extracted_text(ctx, std::move(id)));
  }
  if (command == "attachment_read_structured") {
    auto id = CO_TRY(required_arg(text_arg, args, "id"));
    auto kind = CO_TRY(required_arg(text_arg, args, "kind"));
    co_return reply(co_await cmd_read_structured(ctx, std::move(id), std::move(kind)));
  }
  if (command == "attachment_extract_ephemeral") co_return co_await cmd_extract_ephemeral(args);
  // The reference-registry and recording commands: the host answers them
  // from the state it owns; without that host they are not available.
  co_return std::unexpected(Json{{"kind", "NotAvailable"}});
}

}  // namespace zuvo::attachments
