// The desktop shell on the host: plug-in assembly in the fixed order, the
// setup hook, the shell's managed states and its own small commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/net/tor_gate.h"
#include "core/plugins/sync/transport/poke_listener.h"
#include "core/vault_artifacts.h"
#include "desktop/host/app.h"
#include "desktop/runtime/logging.h"
#include "desktop/services/screen_capture.h"

namespace zuvo::attachments {
struct OcrEngine;
}  // namespace zuvo::attachments

namespace zuvo::desktop {

struct FocusCounter {
  std::atomic<std::uint64_t> value{0};
};
struct SyncChangeCounter {
  std::atomic<std::uint64_t> value{0};
};
// Raised by the poke listener; the sync loop watches it.
using PokeCounter = sync::PokeCounter;

// Files named on a command line, for the plain-file registry: every argument
// after the program path that does not begin with "-" and names an existing
// regular file, relative ones taken from `cwd` when given.
std::vector<std::filesystem::path> plain_file_candidates(const std::vector<std::string>& args,
                                                         const std::filesystem::path& cwd = {});

enum class SidecarPhase { Starting, Ready, Failed, Stopped };
// The process-wide Tor gate of the sync transports, the platform's
// (desktop_platform, desktop/shell/assemble.h).
using TorRoutingGate = net::TorGate;
std::shared_ptr<TorRoutingGate> new_tor_routing_gate();
// The gate in force, or none.
std::shared_ptr<TorRoutingGate> installed_tor_routing_gate();

// Navigation policy.
bool navigation_decision(std::string_view url);
std::string classify_navigation_scheme(std::string_view url);
bool navigation_guard(const std::string& webview, const std::string& url);

// Event payloads.
struct ProgressPayload {
  std::uint32_t done = 0, total = 0;
  std::string_view phase;
};
using EventPayload = std::variant<std::monostate, std::uint32_t, std::string,
                                  std::vector<std::string>, ProgressPayload>;
Json event_payload_json(const EventPayload& payload);
// The sync://changed rule; nullopt means no event.
std::optional<EventPayload> sync_changed_payload(std::uint64_t change_count,
                                                 const std::vector<std::string>& changed,
                                                 std::uint64_t further_count);

// Diagnostics.
std::shared_ptr<DiagnosticLogSink> init_diagnostics(App& app, std::FILE* console = stdout);
Json diagnostic_log_error_io(IoFailureKind kind);
Json diagnostic_log_error_invalid_destination();

// Legacy single-vault folder at start.
enum class LegacyMigrationOutcome { NoLegacyFolder, RemovedEmptyLegacy, SkippedUnrecognizedLegacy, Migrated, Failed };
struct LegacyMigrationResult {
  LegacyMigrationOutcome outcome;
  std::optional<std::error_code> error;
  std::filesystem::path migrated_to;
  std::string error_message;  // with Failed
};
LegacyMigrationResult migrate_legacy_vault_dir(const std::filesystem::path& base);
Result<bool, std::error_code> tree_is_effectively_empty(const std::filesystem::path& folder);
// Staging and trash names share one process-wide sequence.
std::string migration_sequence_name(std::string_view prefix);
std::filesystem::path migration_staging_dir(const std::filesystem::path& vaults);
Result<void, std::error_code> copy_vault_tree(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);
struct LayoutMigrationError {
  std::error_code code;
  std::string message;
};
// Copy to staging, verify, rename into vaults/<new id>, retire the legacy folder.
Result<std::filesystem::path, LayoutMigrationError> migrate_legacy_vault_layout(
    const std::filesystem::path& app_data, const std::filesystem::path& vaults,
    const std::filesystem::path& legacy, const std::filesystem::path& staging);

// The OCR engine cell is core's (attachments/ocr.h): it goes once from
// unset to an engine or to none, and is not ready while it loads.
using OcrEngineLoader = std::shared_ptr<const attachments::OcrEngine> (*)(const std::filesystem::path& model_dir);
// The engine's load from the models folder unless a test sets another;
// nullptr means no engine.
void set_ocr_engine_loader(OcrEngineLoader loader);
// Loads once; answers whether the cell holds an engine.
bool ocr_setup_step(const std::filesystem::path& model_dir);
std::shared_ptr<const attachments::OcrEngine> ocr_engine();
void reset_ocr_cell_for_testing();
// The attachments plug-in's set-up step; always succeeds. The engine loads
// on a background worker, so the window's start does not wait for it.
Result<void, std::string> attachments_plugin_setup(App& app);

struct DeepLinkState {
  std::mutex mutex;
  std::vector<std::string> current;
};
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// The running instance's answer to a second start.
void single_instance_show(App& app, const std::vector<std::string>& args, const std::string& cwd);

// Registers the 49 plug-ins in their order.
Result<void, std::string> register_plugins(App& app);
// The commands of a plug-in whose one body the shell or services/ holds
// (diagnostics, opener, dialog, screen-capture, update, ...); none for another.
std::vector<std::string_view> shell_plugin_command_names(std::string_view plugin);
// The setup hook of an App from assemble_app; an error stops the program.
Result<void, std::string> setup_app(App& app, std::FILE* console = stdout);
void on_focus_gained(App& app);

}  // namespace zuvo::desktop
