// The preference writers: note settings, device names, grants and more.
#include "core/plugins/prefs/writers.h"

#include <set>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/set_mutation.h"
#include "core/plugins/prefs/setters.h"
#include "core/session/state.h"

namespace zuvo::prefs {
namespace {

// Gives other code typed coroutines for changing preferences. Most build a plan with a function
// declared in setters.h and run it through run_setter_plan under the key's field name, so they
// share checks, mutation and event with the setter commands. The folder recorder and the paired
// extensions hand their own PrefsWrite to prefs_read_modify_write instead. The JSON answer is
// dropped by to_void or read as a boolean, while an error is passed on or, in the simpler calls,
// reduced to a plain failure value. A write targets either the root it is given or the active
// vault.
WriteResult to_void(const PlanResult& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// ---- note settings: the rows' plans

asio::awaitable<WriteResult> write_daily_template(PrefsWriteContext& ctx, std::optional<std::string> template_id,
                                                  bool check_note_id, Path root) {
  // The explicit root keeps the write on the caller's vault, whichever vault is active when it
  // runs.
  co_return to_void(co_await run_setter_plan(ctx, "daily_template",
                                             daily_template_plan(std::move(template_id), check_note_id),
                                             std::move(root)));
}

asio::awaitable<WriteResult> set_daily_template_shell(PrefsWriteContext& ctx, std::optional<std::string> template_id) {
  // Without a root the plan runs on the active vault, and the note id check is always on.
  co_return to_void(co_await run_setter_plan(ctx, "daily_template", daily_template_plan(std::move(template_id), true)));
}

asio::awaitable<WriteResult> write_text_setting(PrefsWriteContext& ctx, std::string key,
                                                std::optional<std::string> value) {
  // Any key other than "date_format" selects the time format, while the event carries the key as
  // given. A third text setting therefore needs its own case here, or it would overwrite
  // time_format.
  auto member = key == "date_format" ? &Prefs::date_format : &Prefs::time_format;
  // run_setter_plan takes the field as a string_view; key is this coroutine's own copy and stays
  // alive until the awaited run ends.
  co_return to_void(co_await run_setter_plan(ctx, key, text_setting_plan(member, std::move(value))));
}

asio::awaitable<WriteResult> write_date_format(PrefsWriteContext& ctx, std::optional<std::string> value) {
  co_return co_await write_text_setting(ctx, "date_format", std::move(value));
}

asio::awaitable<WriteResult> write_time_format(PrefsWriteContext& ctx, std::optional<std::string> value) {
  co_return co_await write_text_setting(ctx, "time_format", std::move(value));
}

asio::awaitable<WriteResult> write_daily_folder(PrefsWriteContext& ctx, std::string folder) {
  co_return to_void(co_await run_setter_plan(ctx, "daily_folder", daily_folder_plan(std::move(folder))));
}

asio::awaitable<WriteResult> write_daily_date_format(PrefsWriteContext& ctx, std::string format) {
  co_return to_void(co_await run_setter_plan(ctx, "daily_date_format", daily_date_format_plan(std::move(format))));
}

asio::awaitable<WriteResult> write_new_note_location(PrefsWriteContext& ctx, std::optional<std::string> location,
                                                     std::optional<std::string> folder) {
  // Location and folder travel in one plan, so they change in one write under one event field.
  co_return to_void(co_await run_setter_plan(ctx, "new_note_location",
                                             new_note_location_plan(std::move(location), std::move(folder))));
}

asio::awaitable<WriteResult> write_periodic_note_setting(PrefsWriteContext& ctx, std::string period,
                                                         std::string setting, std::optional<std::string> value,
                                                         bool check_note_id, Path root) {
  co_return to_void(co_await run_setter_plan(
      ctx, "periodic_notes",
      periodic_note_plan(std::move(period), std::move(setting), std::move(value), check_note_id), std::move(root)));
}

asio::awaitable<WriteResult> set_periodic_note_setting_shell(PrefsWriteContext& ctx, std::string period,
                                                             std::string setting, std::optional<std::string> value) {
  co_return to_void(co_await run_setter_plan(
      ctx, "periodic_notes", periodic_note_plan(std::move(period), std::move(setting), std::move(value), true)));
}

// ---- device names

asio::awaitable<Result<bool, PrefsWriteError>> write_device_name(PrefsWriteContext& ctx, std::string device_id_hex,
                                                                 std::string name, bool self_name) {
  auto ran = co_await run_setter_plan(ctx, "device_names",
                                    device_name_plan(std::move(device_id_hex), std::move(name), self_name));
  // CO_TRY ends the coroutine with the error if the run failed; below it r is the plan's answer.
  auto r = CO_TRY(std::move(ran));
  // The type test comes first because get<bool> throws on other JSON types, and a plan without an
  // answer gives null. Such an answer counts as false.
  co_return r.is_boolean() && r.get<bool>();
}

// ---- agent folder recorder

asio::awaitable<RecordFolderOutcome> record_deliberate_folder(PrefsWriteContext& ctx, std::string folder) {
  auto root = resolve_target_root(ctx);
  if (!root) co_return RecordFolderOutcome{};
  // Shared with the mutation, which sets it during the write; the coroutine reads it only after
  // the write has been awaited.
  auto recorded = std::make_shared<bool>(false);
  PrefsWrite w{"deliberate_folders",
               [folder, recorded](Prefs& p, PrefsLoadStatus) {
                 // A folder removed before stays removed.
                 *recorded = add_deliberate_folder_unless_removed(p, folder);
                 return MutationDecision{};
               },
               nullptr};
  auto r = co_await prefs_read_modify_write(ctx, std::move(*root), std::move(w));
  // A failed write and an unresolved root both give the default outcome, so the caller learns that
  // nothing was recorded but not why.
  if (!r) co_return RecordFolderOutcome{};
  // The first value says the write went through, the second whether the folder was added; {true,
  // false} is a successful run in which the add was declined.
  co_return RecordFolderOutcome{true, *recorded};
}

// ---- paired extensions

asio::awaitable<WriteResult> write_paired_extensions(PrefsWriteContext& ctx, Path root, PairedExtensionSource source) {
  // Filled by the mutation and read by the log fields, which are asked for once the write is done.
  auto count = std::make_shared<size_t>(0);
  PrefsWrite w{"paired_extensions",
               [source = std::move(source), count](Prefs& p, PrefsLoadStatus) {
                 // The source is called inside the mutation, so it supplies the list as it stands
                 // when the document is being changed, not when the write was requested. The
                 // result replaces the stored list whole; an entry missing from it is dropped.
                 p.paired_extensions = source();
                 *count = p.paired_extensions.size();
                 return MutationDecision{};
               },
               [count] { return LogFields{{"count", std::to_string(*count)}}; }};
  co_return to_void(co_await prefs_read_modify_write(ctx, std::move(root), std::move(w)));
}

asio::awaitable<bool> persist_paired_extensions(PrefsWriteContext& ctx, PairedExtensionSource source) {
  auto base = ctx.provider.base_dir();
  // False covers a missing base directory as well as a failed write.
  if (!base) co_return false;
  const Path root = vault_root_in(*base, ctx.state.slots.active_id());
  auto r = co_await write_paired_extensions(ctx, root, std::move(source));
  co_return r.has_value();
}

// ---- AI provider key and MCP grants

asio::awaitable<bool> ai_provider_has_key(PrefsWriteContext& ctx) {
  auto root = resolve_vault_root_io(ctx.provider, ctx.state.slots.active_id());
  if (!root) co_return false;
  auto doc = co_await read_prefs(std::move(*root), ctx.state, ctx.io);
  // False can also mean that the vault or its preferences could not be read, so it does not prove
  // that no key is stored.
  if (!doc) co_return false;
  co_return doc->ai_provider_key.has_value();  // the document's key wipes itself
}

asio::awaitable<Result<bool, PrefsWriteError>> write_mcp_connection_grant(PrefsWriteContext& ctx, std::string name,
                                                                          std::vector<std::string> excluded_folders,
                                                                          std::vector<std::string> write_folders,
                                                                          std::vector<std::string> disabled_verbs) {
  auto ran = co_await run_setter_plan(ctx, "mcp_connections",
                                    mcp_grant_plan(std::move(name), std::move(excluded_folders),
                                                   std::move(write_folders), std::move(disabled_verbs)));
  auto r = CO_TRY(std::move(ran));
  // As in write_device_name, an answer that is not a boolean counts as false.
  co_return r.is_boolean() && r.get<bool>();
}

McpGrantMode mcp_grant_mode_for_folder(const McpConnectionGrant* record, std::string_view, bool not_held) {
  // The null test has to come first, since the later steps read the record. not_held matters only
  // for the Exclude model: any other model gives FolderModel whatever its value, while Exclude
  // with not_held true gives ExcludeNotHeld.
  if (!record) return McpGrantMode::NoConnection;
  if (record->model != McpScopeModel::Exclude) return McpGrantMode::FolderModel;
  return not_held ? McpGrantMode::ExcludeNotHeld : McpGrantMode::ExcludeHeld;
}

}  // namespace zuvo::prefs
