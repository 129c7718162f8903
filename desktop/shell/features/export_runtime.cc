// The "export" plug-in on the host: the vault's Markdown export and its
// cancellation, on the vault session of "vault-unlock".
#include "core/plugins/export/commands.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

namespace {

// Takes the same ExportRuntime that export_markdown hands to the export, which is how the cancel
// reaches a run in progress. The reply is null on success and says nothing about whether an export
// was running.
CommandResult export_cancel(CommandCall& call) {
  auto runtime = call.app.state<exporting::ExportRuntime>();
  if (!runtime) return CommandResult(std::unexpected(missing_state(call, "ExportRuntime")));
  exporting::vault_export_cancel(*runtime);
  return CommandResult(Json(nullptr));
}

// Arguments are read before the state, so a malformed call is answered with the error of its first
// bad argument even when no vault session is registered.
CommandResult export_markdown(CommandCall& call) {
  auto vault_id = arg_optional_string(call, "vaultId");
  // This tests for an argument error, not for absence: a call without vaultId goes on with an
  // empty optional, and scope is treated the same way.
  if (!vault_id) return CommandResult(std::unexpected(vault_id.error()));
  auto destination = arg_string(call, "destination");
  if (!destination) return CommandResult(std::unexpected(destination.error()));
  auto scope = arg_optional_string(call, "scope");
  if (!scope) return CommandResult(std::unexpected(scope.error()));
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
  auto runtime = call.app.state<exporting::ExportRuntime>();
  if (!runtime) return CommandResult(std::unexpected(missing_state(call, "ExportRuntime")));
  App& app = call.app;
  exporting::ExportContext ctx{*handles->state, *handles->paths, *runtime,
                               [&app](std::string_view name, const Json& payload) { app.emit(std::string(name), payload); }};
  // The context is built from dereferenced handles and a callback that refers to app, so it must
  // not outlive this call. Running the export to its end here keeps the two shared pointers alive
  // for as long as the context is in use.
  auto r = run_to_end(exporting::vault_export_markdown(ctx, std::move(*vault_id), std::move(*destination),
                                                       std::move(*scope)));
  if (!r) return CommandResult(std::unexpected(Json(exporting::vault_export_error_json(r.error()))));
  return CommandResult(Json(exporting::export_summary_json(*r)));
}

// Both the name list and the dispatcher are built from this table, so a new row is announced and
// routed together.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"vault_export_cancel", export_cancel},
    {"vault_export_markdown", export_markdown},
};

}  // namespace

std::vector<std::string_view> export_command_names() { return command_names(kCommands); }

Dispatcher export_dispatcher() { return table_dispatcher(kCommands); }

SetupStep export_setup() {
  return [](App& app) -> Result<void, std::string> {
    // Both commands look this object up and answer with a missing-state error until it is
    // registered, so the step has to run before the first call.
    app.manage(std::make_shared<exporting::ExportRuntime>());
    return {};
  };
}

}  // namespace zuvo::desktop
