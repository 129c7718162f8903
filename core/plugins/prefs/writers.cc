// The preference writers: note settings, device names, grants and more.
#include "core/plugins/prefs/writers.h"

#include <set>

#include "core/log.h"
#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/set_mutation.h"
#include "core/plugins/vault_unlock/state.h"

namespace zuvo::prefs {
namespace {

WriteResult to_void(const Result<PrefsWriteOutcome, PrefsWriteError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

WriteResult invalid_value() { return std::unexpected(write_error(PrefsWriteErrorKind::InvalidValue)); }

const char* flag(bool b) { return b ? "true" : "false"; }

// The active vault's root, then the write.
asio::awaitable<WriteResult> self_resolving(PrefsWriteContext& ctx, PrefsWrite write) {
  auto root = resolve_target_root(ctx);
  if (!root) co_return std::unexpected(root.error());
  co_return to_void(co_await prefs_read_modify_write(ctx, std::move(*root), std::move(write)));
}

void wipe_text(std::string& s) {
  if (s.capacity() != 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace

// ---- note settings

asio::awaitable<WriteResult> write_daily_template(PrefsWriteContext& ctx, std::optional<std::string> template_id,
                                                  bool check_note_id, Path root) {
  if (check_note_id && template_id && !is_uuid_text(*template_id)) co_return invalid_value();
  if (template_id) template_id = std::string(trim_white_space(*template_id));
  const bool cleared = !template_id;
  PrefsWrite w{"daily_template",
               [template_id](Prefs& p, PrefsLoadStatus) {
                 p.daily_template = template_id;
                 return MutationDecision{};
               },
               [cleared] { return LogFields{{"cleared", flag(cleared)}}; }};
  co_return to_void(co_await prefs_read_modify_write(ctx, std::move(root), std::move(w)));
}

asio::awaitable<WriteResult> set_daily_template_shell(PrefsWriteContext& ctx, std::optional<std::string> template_id) {
  auto root = resolve_target_root(ctx);
  if (!root) co_return std::unexpected(root.error());
  co_return co_await write_daily_template(ctx, std::move(template_id), true, std::move(*root));
}

asio::awaitable<WriteResult> write_text_setting(PrefsWriteContext& ctx, std::string key,
                                                std::optional<std::string> value) {
  const bool date = key == "date_format";
  PrefsWrite w{key, [date, value](Prefs& p, PrefsLoadStatus) {
                 (date ? p.date_format : p.time_format) = value;
                 return MutationDecision{};
               },
               nullptr};
  co_return co_await self_resolving(ctx, std::move(w));
}

asio::awaitable<WriteResult> write_date_format(PrefsWriteContext& ctx, std::optional<std::string> value) {
  co_return co_await write_text_setting(ctx, "date_format", std::move(value));
}

asio::awaitable<WriteResult> write_time_format(PrefsWriteContext& ctx, std::optional<std::string> value) {
  co_return co_await write_text_setting(ctx, "time_format", std::move(value));
}

asio::awaitable<WriteResult> write_daily_folder(PrefsWriteContext& ctx, std::string folder) {
  PrefsWrite w{"daily_folder",
               [folder](Prefs& p, PrefsLoadStatus) {
                 p.daily_folder = folder;
                 apply_folder_set_mutation(p, folder);
                 return MutationDecision{};
               },
               nullptr};
  co_return co_await self_resolving(ctx, std::move(w));
}

asio::awaitable<WriteResult> write_daily_date_format(PrefsWriteContext& ctx, std::string format) {
  PrefsWrite w{"daily_date_format",
               [format](Prefs& p, PrefsLoadStatus) {
                 p.daily_date_format = format;
                 return MutationDecision{};
               },
               nullptr};
  co_return co_await self_resolving(ctx, std::move(w));
}

asio::awaitable<WriteResult> write_new_note_location(PrefsWriteContext& ctx, std::optional<std::string> location,
                                                     std::optional<std::string> folder) {
  PrefsWrite w{"new_note_location",
               [location, folder](Prefs& p, PrefsLoadStatus) {
                 p.new_note_location = location;
                 p.new_note_location_folder = folder;
                 if (folder) apply_folder_set_mutation(p, *folder);
                 return MutationDecision{};
               },
               nullptr};
  co_return co_await self_resolving(ctx, std::move(w));
}

asio::awaitable<WriteResult> write_periodic_note_setting(PrefsWriteContext& ctx, std::string period,
                                                         std::string setting, std::optional<std::string> value,
                                                         bool check_note_id, Path root) {
  if (setting != "template" && setting != "folder" && setting != "format") co_return invalid_value();
  if (period.empty()) co_return invalid_value();
  for (char c : period)
    if (c < 'a' || c > 'z') co_return invalid_value();
  if (period == "daily") co_return invalid_value();
  if (check_note_id && setting == "template" && value && !is_uuid_text(*value)) co_return invalid_value();
  if (setting == "template" && value) value = std::string(trim_white_space(*value));
  const std::string entry = period + "." + setting;
  const bool cleared = !value;
  const bool folder = setting == "folder";
  PrefsWrite w{"periodic_notes",
               [entry, value, folder](Prefs& p, PrefsLoadStatus) {
                 if (value) {
                   p.periodic_notes[entry] = *value;
                   if (folder) apply_folder_set_mutation(p, *value);
                 } else {
                   p.periodic_notes.erase(entry);
                 }
                 return MutationDecision{};
               },
               [entry, cleared] { return LogFields{{"entry", entry}, {"cleared", flag(cleared)}}; }};
  co_return to_void(co_await prefs_read_modify_write(ctx, std::move(root), std::move(w)));
}

asio::awaitable<WriteResult> set_periodic_note_setting_shell(PrefsWriteContext& ctx, std::string period,
                                                             std::string setting, std::optional<std::string> value) {
  auto root = resolve_target_root(ctx);
  if (!root) co_return std::unexpected(root.error());
  co_return co_await write_periodic_note_setting(ctx, std::move(period), std::move(setting), std::move(value), true,
                                                 std::move(*root));
}

// ---- device names

asio::awaitable<Result<bool, PrefsWriteError>> write_device_name(PrefsWriteContext& ctx, std::string device_id_hex,
                                                                 std::string name, bool self_name) {
  auto root = resolve_target_root(ctx);
  if (!root) co_return std::unexpected(root.error());
  auto fields = validate_device_name_request(std::move(device_id_hex), std::move(name));
  if (!fields) co_return false;
  const std::string device_id = std::move(fields->first);
  const std::string trimmed = std::move(fields->second);

  // Self mode would also refuse a vault whose roster speaks for a person
  // account; the vault session does not record that yet, so every unlocked
  // vault counts as a roster of devices.
  PrefsWrite w{"device_names",
               [self_name, device_id, trimmed](Prefs& p, PrefsLoadStatus status) {
                 if (self_name && (status == PrefsLoadStatus::Missing || has_device_name(p, device_id)))
                   return MutationDecision{false, false};
                 p.device_names[device_id] = trimmed;
                 return MutationDecision{true, !self_name};
               },
               nullptr};
  auto r = co_await prefs_read_modify_write(ctx, std::move(*root), std::move(w));
  if (!r) co_return std::unexpected(r.error());
  co_return *r == PrefsWriteOutcome::Written;
}

// ---- agent folder recorder

asio::awaitable<RecordFolderOutcome> record_deliberate_folder(PrefsWriteContext& ctx, std::string folder) {
  auto root = resolve_target_root(ctx);
  if (!root) co_return RecordFolderOutcome{};
  auto recorded = std::make_shared<bool>(false);
  PrefsWrite w{"deliberate_folders",
               [folder, recorded](Prefs& p, PrefsLoadStatus) {
                 if (was_removed_from_set(p, "deliberate_folders", folder)) {
                   *recorded = false;
                 } else {
                   *recorded = add_deliberate_folder(p, folder) == 0;
                 }
                 return MutationDecision{};
               },
               nullptr};
  auto r = co_await prefs_read_modify_write(ctx, std::move(*root), std::move(w));
  if (!r) co_return RecordFolderOutcome{};
  co_return RecordFolderOutcome{true, *recorded};
}

// ---- paired extensions

asio::awaitable<WriteResult> write_paired_extensions(PrefsWriteContext& ctx, Path root, PairedExtensionSource source) {
  auto count = std::make_shared<size_t>(0);
  PrefsWrite w{"paired_extensions",
               [source = std::move(source), count](Prefs& p, PrefsLoadStatus) {
                 p.paired_extensions = source();
                 *count = p.paired_extensions.size();
                 return MutationDecision{};
               },
               [count] { return LogFields{{"count", std::to_string(*count)}}; }};
  co_return to_void(co_await prefs_read_modify_write(ctx, std::move(root), std::move(w)));
}

asio::awaitable<bool> persist_paired_extensions(PrefsWriteContext& ctx, PairedExtensionSource source) {
  auto base = ctx.provider.base_dir();
  if (!base) co_return false;
  const Path root = vault_root_in(*base, ctx.state.active_vault_id());
  auto r = co_await write_paired_extensions(ctx, root, std::move(source));
  co_return r.has_value();
}

// ---- AI provider key and MCP grants

asio::awaitable<bool> ai_provider_has_key(PrefsWriteContext& ctx) {
  auto root = resolve_vault_root_io(ctx.provider, ctx.state.active_vault_id());
  if (!root) co_return false;
  auto doc = co_await read_prefs(std::move(*root), ctx.state, ctx.io);
  if (!doc) co_return false;
  std::optional<std::string> key = std::move(doc->ai_provider_key);
  doc->ai_provider_key.reset();
  const bool present = key.has_value();
  if (key) wipe_text(*key);
  co_return present;
}

asio::awaitable<Result<bool, PrefsWriteError>> write_mcp_connection_grant(PrefsWriteContext& ctx, std::string name,
                                                                          std::vector<std::string> excluded_folders,
                                                                          std::vector<std::string> write_folders,
                                                                          std::vector<std::string> disabled_verbs) {
  auto folded = fold_name(name);
  if (!folded) co_return std::unexpected(write_error(PrefsWriteErrorKind::InvalidValue));
  auto root = resolve_target_root(ctx);
  if (!root) co_return std::unexpected(root.error());
  auto current = co_await read_prefs(*root, ctx.state, ctx.io);
  if (!current) {
    const auto& e = current.error();
    co_return std::unexpected(write_error(e.kind == PrefsReadErrorKind::SlotNotUnlocked ? PrefsWriteErrorKind::SlotNotUnlocked
                                          : e.kind == PrefsReadErrorKind::Io            ? PrefsWriteErrorKind::Io
                                                                                        : PrefsWriteErrorKind::InvalidVaultMeta,
                                          e.io));
  }
  std::set<std::string> excluded;
  for (const auto& f : excluded_folders) excluded.insert(folder_key_for(f));
  for (const auto& f : current->ai_excluded_folders) excluded.insert(folder_key_for(f));
  for (const auto& f : current->cli_excluded_folders) excluded.insert(folder_key_for(f));
  for (const auto& f : write_folders)
    if (excluded.contains(folder_key_for(f))) co_return std::unexpected(write_error(PrefsWriteErrorKind::InvalidValue));

  auto accepted = std::make_shared<bool>(false);
  const std::string connection = *folded;
  const std::string sizes[3] = {std::to_string(excluded_folders.size()), std::to_string(write_folders.size()),
                                std::to_string(disabled_verbs.size())};
  PrefsWrite w{"mcp_connections",
               [connection, excluded_folders, write_folders, disabled_verbs, accepted, &ctx](Prefs& p, PrefsLoadStatus) {
                 McpConnectionGrant grant;
                 grant.model = McpScopeModel::Exclude;
                 grant.excluded_folders = excluded_folders;
                 grant.write_folders = write_folders;
                 grant.disabled_verbs = disabled_verbs;
                 grant.approved_at = ctx.provider.now_unix_ms();
                 std::optional<McpConnectionGrant> previous;
                 if (auto it = p.mcp_connections.find(connection); it != p.mcp_connections.end()) {
                   previous = it->second;
                   grant.last_used_at = it->second.last_used_at;
                 }
                 p.mcp_connections[connection] = grant;
                 *accepted = prefs_has_headroom(p);
                 if (!*accepted) {
                   if (previous) p.mcp_connections[connection] = *previous;
                   else p.mcp_connections.erase(connection);
                 }
                 return MutationDecision{};
               },
               [accepted, sizes] {
                 return LogFields{{"accepted", flag(*accepted)},
                                  {"excluded_folders", sizes[0]},
                                  {"write_folders", sizes[1]},
                                  {"disabled_verbs", sizes[2]}};
               }};
  auto r = co_await prefs_read_modify_write(ctx, std::move(*root), std::move(w));
  if (!r) co_return std::unexpected(r.error());
  co_return *accepted;
}

McpGrantMode mcp_grant_mode_for_folder(const McpConnectionGrant* record, std::string_view, bool not_held) {
  if (!record) return McpGrantMode::NoConnection;
  if (record->model != McpScopeModel::Exclude) return McpGrantMode::FolderModel;
  return not_held ? McpGrantMode::ExcludeNotHeld : McpGrantMode::ExcludeHeld;
}

}  // namespace zuvo::prefs
