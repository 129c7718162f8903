// The preference writers of this plug-in: note settings, device names, the
// agent's folder recorder, paired extensions, the MCP connection grant, and
// the AI-key presence query. Each validates its arguments, then runs the one
// read-modify-write (pipeline.h) with its own mutation.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/prefs/pipeline.h"

namespace zuvo::prefs {

using WriteResult = Result<void, PrefsWriteError>;

// ---- note settings

// `check_note_id`: a present template must be a note id (UUID text).
asio::awaitable<WriteResult> write_daily_template(PrefsWriteContext& ctx, std::optional<std::string> template_id,
                                                  bool check_note_id, Path root);
asio::awaitable<WriteResult> set_daily_template_shell(PrefsWriteContext& ctx, std::optional<std::string> template_id);
// `key` is "date_format" or "time_format"; the value is stored as given.
asio::awaitable<WriteResult> write_text_setting(PrefsWriteContext& ctx, std::string key,
                                                std::optional<std::string> value);
asio::awaitable<WriteResult> write_date_format(PrefsWriteContext& ctx, std::optional<std::string> value);
asio::awaitable<WriteResult> write_time_format(PrefsWriteContext& ctx, std::optional<std::string> value);
asio::awaitable<WriteResult> write_daily_folder(PrefsWriteContext& ctx, std::string folder);
asio::awaitable<WriteResult> write_daily_date_format(PrefsWriteContext& ctx, std::string format);
asio::awaitable<WriteResult> write_new_note_location(PrefsWriteContext& ctx, std::optional<std::string> location,
                                                     std::optional<std::string> folder);
// "<period>.<setting>" in periodic_notes; period [a-z]+ but not "daily",
// setting "template", "folder" or "format".
asio::awaitable<WriteResult> write_periodic_note_setting(PrefsWriteContext& ctx, std::string period,
                                                         std::string setting, std::optional<std::string> value,
                                                         bool check_note_id, Path root);
asio::awaitable<WriteResult> set_periodic_note_setting_shell(PrefsWriteContext& ctx, std::string period,
                                                             std::string setting, std::optional<std::string> value);

// ---- device names

// Answers whether "vault.prefs" was written. Invalid arguments answer false.
// Self mode names a device only once, never in a person-account vault, never
// creates the file and stamps no clock.
asio::awaitable<Result<bool, PrefsWriteError>> write_device_name(PrefsWriteContext& ctx, std::string device_id_hex,
                                                                 std::string name, bool self_name);

// ---- agent folder recorder

struct RecordFolderOutcome {
  bool written = false;   // "vault.prefs" was stored
  bool recorded = false;  // the folder is in deliberate_folders afterwards
};
asio::awaitable<RecordFolderOutcome> record_deliberate_folder(PrefsWriteContext& ctx, std::string folder);

// ---- paired extensions

using PairedExtensionSource = std::function<std::vector<PairedExtension>()>;
// Replaces paired_extensions wholesale with what `source` answers; the source
// is called once the write lock is held.
asio::awaitable<WriteResult> write_paired_extensions(PrefsWriteContext& ctx, Path root, PairedExtensionSource source);
// The clipper-pairing persist step: true on success, false for PersistFailed.
asio::awaitable<bool> persist_paired_extensions(PrefsWriteContext& ctx, PairedExtensionSource source);

// ---- AI provider key and MCP grants

// True when the active vault's document holds a provider key (also an empty
// one); every failure answers false. The key never leaves this call.
asio::awaitable<bool> ai_provider_has_key(PrefsWriteContext& ctx);

// Stores the "exclude"-model grant of one connection; answers whether it was
// kept (false when the document would exceed 61,440 bytes).
asio::awaitable<Result<bool, PrefsWriteError>> write_mcp_connection_grant(PrefsWriteContext& ctx, std::string name,
                                                                          std::vector<std::string> excluded_folders,
                                                                          std::vector<std::string> write_folders,
                                                                          std::vector<std::string> disabled_verbs);

enum class McpGrantMode : uint8_t { NoConnection = 0, FolderModel = 1, ExcludeHeld = 2, ExcludeNotHeld = 3 };
McpGrantMode mcp_grant_mode_for_folder(const McpConnectionGrant* record, std::string_view folder, bool not_held);

}  // namespace zuvo::prefs
