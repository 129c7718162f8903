// The "export" plug-in: vault_export_markdown writes the unlocked vault as a
// tree of Markdown files into a new folder (see walk.h), reporting
// "export://progress" {done, total, phase}; vault_export_cancel stops it at
// the next note or attachment. The desktop shell binds it in
// export_runtime.cc; file writes and names are format/export_file.h and
// format/export_naming.h.
//
// Not here: single-note exports and note_snapshot_flush are the desktop's
// own (desktop/plugins/notes/desktop_commands.h), calendar text files are
// desktop/plugins/text_file/.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/export/walk.h"
#include "core/session/state.h"

namespace zuvo::exporting {

inline constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::export::commands";
inline constexpr std::string_view kProgressEvent = "export://progress";

// Managed state: the cancel flag every run's sink shares.
struct ExportRuntime {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct ExportContext {
  VaultRuntimeState& state;
  const VaultPathProvider& paths;  // the data folder
  ExportRuntime& runtime;
  // The interface's events, with the payload's members in the order given.
  std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> emit;
};

// A `vault_id` that does not parse falls back to the Unlocked vault; one that
// names another vault is refused as VaultNotUnlocked (the keys would not be
// that vault's).
asio::awaitable<Result<ExportSummary, VaultExportError>> vault_export_markdown(ExportContext& ctx,
                                                                              std::optional<std::string> vault_id,
                                                                              std::string destination,
                                                                              std::optional<std::string> scope);
// Sets the flag and logs; never waits.
void vault_export_cancel(ExportRuntime& runtime);

nlohmann::ordered_json export_summary_json(const ExportSummary& summary);
// {"kind"} or, for Io, {"kind": "Io", "detail": {"io_error_kind"}}.
nlohmann::ordered_json vault_export_error_json(const VaultExportError& error);

}  // namespace zuvo::exporting
