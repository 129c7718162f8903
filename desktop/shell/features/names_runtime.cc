// The member-names and device-binding plug-ins and the sync plug-in's
// identity and roster commands, each a core task on the vault session of
// "vault-unlock".
#include "desktop/shell/features/names_runtime.h"

#include "core/command_table.h"
#include "core/plugins/device_binding/commands.h"
#include "core/plugins/member_names/commands.h"
#include "core/plugins/sync/person/identity_resolver.h"
#include "core/plugins/sync/person/roster_listing.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

// Turns command calls into core tasks run to their end on the vault session's handles, and turns
// each typed failure into the JSON error of its own plug-in. Member names and the sync commands
// are looked up in constexpr tables, which also yield the name lists, so what is listed and what
// is answered stay the same set. Device binding has no table and asks its plug-in whether the name
// is one of its own.
CommandResult fail(Json e) { return CommandResult(std::unexpected(std::move(e))); }

CommandResult names_reply(member_names::NamesResult<nlohmann::ordered_json> reply) {
  if (!reply) return fail(Json(member_names::member_names_error_json(reply.error())));
  return CommandResult(Json(std::move(*reply)));
}

using MemberNamesHandler = CommandResult (*)(CommandCall&, member_names::MemberNamesCall&);

// The lambdas capture nothing, so each converts to the plain function pointer of
// MemberNamesHandler and the table can be constexpr; whatever a handler needs must come through
// the call or the context.
constexpr CommandEntry<MemberNamesHandler> kMemberNamesCommands[] = {
    {"member_names_list",
     [](CommandCall&, member_names::MemberNamesCall& ctx) {
       return names_reply(run_to_end(member_names::member_names_list(ctx)));
     }},
    {"member_names_set_mine",
     [](CommandCall& call, member_names::MemberNamesCall& ctx) {
       auto name = arg_string(call, "name");
       // A missing or mistyped name is answered here, before the task that changes anything is
       // started.
       if (!name) return fail(name.error());
       return names_reply(run_to_end(member_names::member_names_set_mine(ctx, std::move(*name))));
     }},
    {"member_names_clear_mine",
     [](CommandCall&, member_names::MemberNamesCall& ctx) {
       return names_reply(run_to_end(member_names::member_names_clear_mine(ctx)));
     }},
};

}  // namespace

std::vector<std::string_view> member_names_command_names() { return command_names(kMemberNamesCommands); }

Dispatcher member_names_dispatcher() {
  return [](CommandCall& call) {
    // The last lambda builds the context the table's handlers take from the session's handles, and
    // hands in the sync plug-in's trust resolver, as the device-binding listing below does too.
    return run_on_state<UnlockHandles>(kMemberNamesCommands, call, "state", [](UnlockHandles& handles) {
      return member_names::MemberNamesCall{*handles.paths, local_vault_io(), *handles.state,
                                           sync::resolve_binding_trust};
    });
  };
}

Dispatcher device_binding_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    // The name is tested before the state is looked up: in the other order a command of some other
    // plug-in would get a missing-state error instead of none.
    if (!device_binding::device_binding_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return fail(missing_state(call, "state"));
    // Any name that passed the test above gets this one listing; a second device-binding command
    // would need its own branch here.
    auto listed = run_to_end(device_binding::device_bindings_list(*handles->paths, local_vault_io(), *handles->state,
                                                                    sync::resolve_binding_trust));
    if (!listed) return fail(Json(device_binding::device_binding_error_record(listed.error())));
    return CommandResult(Json(device_binding::device_bindings_list_json(*listed)));
  };
}

namespace {

using NamesHandler = CommandResult (*)(CommandCall&, UnlockHandles&);

CommandResult resolve_identity(CommandCall& call, UnlockHandles& handles) {
  auto actor = arg_string(call, "actorHex");
  if (!actor) return fail(actor.error());
  auto resolved =
      run_to_end(sync::resolve_identity(*handles.paths, local_vault_io(), *handles.state, std::move(*actor)));
  // Identity resolution has its own error form, unlike the roster listing, which uses the general
  // sync one.
  if (!resolved) return fail(Json(sync::resolve_identity_error_json(resolved.error())));
  return CommandResult(Json(std::move(*resolved)));
}

CommandResult list_roster(CommandCall&, UnlockHandles& handles) {
  auto view = run_to_end(sync::list_roster(*handles.paths, local_vault_io(), *handles.state));
  if (!view) return fail(Json(sync::sync_command_error_json(view.error())));
  return CommandResult(Json(sync::roster_view_json(*view)));
}

// The sync plug-in's identity and roster commands answered here.
constexpr CommandEntry<NamesHandler> kNamesSyncCommands[] = {
    {"resolve_identity", resolve_identity},
    {"sync_list_roster", list_roster},
};

}  // namespace

std::optional<CommandResult> names_sync_command(CommandCall& call) {
  // No context builder is passed here, since these handlers take UnlockHandles itself.
  return run_on_state<UnlockHandles>(kNamesSyncCommands, call, "state");
}

std::vector<std::string_view> names_sync_command_names() { return command_names(kNamesSyncCommands); }

}  // namespace zuvo::desktop
