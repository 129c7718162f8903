// The command table of the "attachments" plug-in.
#include "core/plugins/attachments/commands.h"

#include <array>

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

bool attachments_handles(std::string_view command) {
  for (std::string_view c : kCommands)
    if (c.size() == command.size() && c == command) return true;
  return false;
}

asio::awaitable<AttachmentsReply> invoke_attachments(AttachmentsContext& ctx, std::string_view command,
                                                     const nlohmann::json& a) {
  using namespace detail_cmd;
  const nlohmann::json args = a.is_object() ? a : nlohmann::json::object();
  auto bad = [](const ArgError& e) -> AttachmentsReply { return std::unexpected(invalid_args(e)); };
  if (command == "catalog_list") co_return reply(co_await cmd_catalog_list(ctx));
  if (command == "attachment_import") co_return reply(co_await cmd_import(ctx, args));
  if (command == "attachment_delete") {
    auto id = arg_string(args, "id");
    if (!id) co_return bad(id.error());
    co_return reply(co_await cmd_delete(ctx, std::move(*id)));
  }
  if (command == "attachment_rename") {
    auto id = arg_string(args, "id");
    if (!id) co_return bad(id.error());
    auto name = arg_string(args, "filename");
    if (!name) co_return bad(name.error());
    co_return reply(co_await cmd_rename(ctx, std::move(*id), std::move(*name)));
  }
  if (command == "attachment_set_folders") {
    auto it = args.find("assignments");
    if (it == args.end() || !it->is_array()) co_return bad(ArgError{"assignments"});
    std::vector<FolderAssignment> list;
    for (const auto& v : *it) {
      if (v.is_object()) {
        auto id = arg_string(v, "id");
        auto folder = arg_string(v, "folder");
        if (!id || !folder) co_return bad(ArgError{"assignments"});
        list.push_back({std::move(*id), std::move(*folder)});
      } else if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string()) {
        list.push_back({v[0].get<std::string>(), v[1].get<std::string>()});
      } else {
        co_return bad(ArgError{"assignments"});
      }
    }
    co_return reply(co_await cmd_set_folders(ctx, std::move(list)));
  }
  if (command == "attachment_export") {
    auto id = arg_string(args, "id");
    if (!id) co_return bad(id.error());
    auto dest = arg_string(args, "destination");
    if (!dest) co_return bad(dest.error());
    auto overwrite = arg_bool(args, "overwrite");
    if (!overwrite) co_return bad(overwrite.error());
    co_return reply(co_await cmd_export(ctx, std::move(*id), std::move(*dest), *overwrite));
  }
  if (command == "attachment_unused_list") co_return reply(co_await cmd_unused_list(ctx));
  if (command == "attachment_clean_unused") {
    auto it = args.find("ids");
    if (it == args.end() || !it->is_array()) co_return bad(ArgError{"ids"});
    std::vector<std::string> ids;
    for (const auto& v : *it) {
      if (!v.is_string()) co_return bad(ArgError{"ids"});
      ids.push_back(v.get<std::string>());
    }
    co_return reply(co_await cmd_clean_unused(ctx, std::move(ids)));
  }
  if (command == "attachment_read_text") {
    auto id = arg_string(args, "id");
    if (!id) co_return bad(id.error());
    co_return reply(co_await cmd_read_text(ctx, std::move(*id)));
  }
  if (command == "attachment_read_extracted_text") {
    auto id = arg_string(args, "id");
    if (!id) co_return bad(id.error());
    co_return reply(co_await cmd_read_extracted_text(ctx, std::move(*id)));
  }
  // Structured reads, ephemeral extraction and recordings need the capture
  // and extraction features, which this build does not carry.
  co_return std::unexpected(Json{{"kind", "NotAvailable"}});
}

}  // namespace zuvo::attachments
