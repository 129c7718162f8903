// The command table of the "attachments" plug-in.
#include "core/plugins/attachments/commands.h"

#include "core/co_try.h"
#include "core/command_args.h"
#include "core/command_table.h"
#include "core/plugins/attachments/commands_internal.h"

namespace zuvo::attachments {
namespace {

using detail_cmd::CmdError;
using detail_cmd::FolderAssignment;
using detail_cmd::Json;

// Turns a command body's result into the plug-in's answer: the JSON passes through and an error
// becomes its record by way of detail_cmd::record. The handlers below read their arguments first,
// and CO_TRY returns an argument error directly, without passing through here.
AttachmentsReply reply(Result<Json, CmdError> r) {
  if (r) return std::move(*r);
  return std::unexpected(detail_cmd::record(r.error()));
}

using Args = nlohmann::json;

asio::awaitable<AttachmentsReply> catalog_list_command(AttachmentsContext& ctx, const Args&) {
  co_return reply(co_await detail_cmd::cmd_catalog_list(ctx));
}

// The whole argument object is handed on, so unlike most handlers this one checks no key itself.
asio::awaitable<AttachmentsReply> import_command(AttachmentsContext& ctx, const Args& args) {
  co_return reply(co_await detail_cmd::cmd_import(ctx, args));
}

asio::awaitable<AttachmentsReply> delete_command(AttachmentsContext& ctx, const Args& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "id"));
  co_return reply(co_await detail_cmd::cmd_delete(ctx, std::move(id)));
}

// Arguments are read in order and the first bad one ends the call: if both are missing, the
// refusal names "id".
asio::awaitable<AttachmentsReply> rename_command(AttachmentsContext& ctx, const Args& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "id"));
  auto name = CO_TRY(required_arg(text_arg, args, "filename"));
  co_return reply(co_await detail_cmd::cmd_rename(ctx, std::move(id), std::move(name)));
}

// The complete list is read before the body runs, so one bad assignment refuses the call before
// any folder is changed.
asio::awaitable<AttachmentsReply> set_folders_command(AttachmentsContext& ctx, const Args& args) {
  auto list = CO_TRY(record_list_argument(args, "assignments", detail_cmd::read_attachment_folder_assignment));
  co_return reply(co_await detail_cmd::cmd_set_folders(ctx, std::move(list)));
}

// "overwrite" has no default. A call that omits it is refused rather than taken as false, so the
// caller has to decide about an existing destination.
asio::awaitable<AttachmentsReply> export_command(AttachmentsContext& ctx, const Args& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "id"));
  auto dest = CO_TRY(required_arg(text_arg, args, "destination"));
  auto overwrite = CO_TRY(required_arg(bool_arg, args, "overwrite"));
  co_return reply(co_await detail_cmd::cmd_export(ctx, std::move(id), std::move(dest), overwrite));
}

asio::awaitable<AttachmentsReply> unused_list_command(AttachmentsContext& ctx, const Args&) {
  co_return reply(co_await detail_cmd::cmd_unused_list(ctx));
}

// The ids are checked here only for being a list of texts; whether each is a valid attachment id
// is decided in cmd_clean_unused, which answers InvalidId.
asio::awaitable<AttachmentsReply> clean_unused_command(AttachmentsContext& ctx, const Args& args) {
  auto ids = CO_TRY(required_arg(text_list_arg, args, "ids"));
  co_return reply(co_await detail_cmd::cmd_clean_unused(ctx, std::move(ids)));
}

asio::awaitable<AttachmentsReply> read_text_command(AttachmentsContext& ctx, const Args& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "id"));
  co_return reply(co_await detail_cmd::cmd_read_text(ctx, std::move(id)));
}

asio::awaitable<AttachmentsReply> read_extracted_text_command(AttachmentsContext& ctx, const Args& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "id"));
  co_return reply(co_await detail_cmd::cmd_read_extracted_text(ctx, std::move(id)));
}

// "kind" is passed on as plain text, with no check of its value at this level.
asio::awaitable<AttachmentsReply> read_structured_command(AttachmentsContext& ctx, const Args& args) {
  auto id = CO_TRY(required_arg(text_arg, args, "id"));
  auto kind = CO_TRY(required_arg(text_arg, args, "kind"));
  co_return reply(co_await detail_cmd::cmd_read_structured(ctx, std::move(id), std::move(kind)));
}

// The context is not passed on, so the body gets nothing of the vault's state from here. It
// already returns a finished AttachmentsReply, which is why reply() is not applied.
asio::awaitable<AttachmentsReply> extract_ephemeral_command(AttachmentsContext&, const Args& args) {
  co_return co_await detail_cmd::cmd_extract_ephemeral(args);
}

using Handler = asio::awaitable<AttachmentsReply> (*)(AttachmentsContext&, const Args&);

// The plug-in's 12 commands, each with its handler. The reference-registry
// and recording commands are the host's own, answered from the state it
// owns; without that host they are not available, as any other name.
constexpr CommandEntry<Handler> kCommands[] = {
    {"catalog_list", catalog_list_command},
    {"attachment_import", import_command},
    {"attachment_delete", delete_command},
    {"attachment_rename", rename_command},
    {"attachment_set_folders", set_folders_command},
    {"attachment_export", export_command},
    {"attachment_unused_list", unused_list_command},
    {"attachment_clean_unused", clean_unused_command},
    {"attachment_read_text", read_text_command},
    {"attachment_read_structured", read_structured_command},
    {"attachment_read_extracted_text", read_extracted_text_command},
    {"attachment_extract_ephemeral", extract_ephemeral_command},
};

}  // namespace

// Looks in the same table as invoke_attachments, so a name accepted here always has a handler
// there. A new command needs only its row in kCommands.
bool attachments_handles(std::string_view command) { return table_has(kCommands, command); }

std::vector<std::string_view> attachments_command_names() { return command_names(kCommands); }

// The context, the command name and the arguments are taken by reference or view, so the caller
// must keep them alive until the returned awaitable has finished.
asio::awaitable<AttachmentsReply> invoke_attachments(AttachmentsContext& ctx, std::string_view command,
                                                     const nlohmann::json& a) {
  // Anything but an object, null included, is replaced by an empty object. So "catalog_list" works
  // with null arguments, while "attachment_delete" answers that "id" is missing. The copy lives in
  // this coroutine's frame, which keeps the reference given to the handler valid while it is
  // awaited.
  const nlohmann::json args = a.is_object() ? a : nlohmann::json::object();
  if (const Handler* handler = find_command(kCommands, command)) co_return co_await (*handler)(ctx, args);
  // An unknown name is an ordinary error answer, not an exception.
  co_return std::unexpected(Json{{"kind", "NotAvailable"}});
}

}  // namespace zuvo::attachments
