// The person identity and its devices: setup, registration, status, account
// number, device join and claim, unlock, lock and the person's vault list.
// Every body is a core task; its Argon2id work runs on the blocking-task
// runner, so the core loop keeps serving other commands meanwhile.
#include "desktop/shell/features/person_runtime.h"

#include "core/command_table.h"
#include "core/log.h"
#include "core/plugins/sync/membership/member_removal.h"
#include "core/plugins/sync/membership/member_unlock.h"
#include "core/plugins/sync/membership/member_vault.h"
#include "core/plugins/sync/membership/shared_migration.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/planes/attachment_planes.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/session/ids.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/features/sync_cycle_runtime.h"

namespace zuvo::desktop {
namespace {

using sync::SyncCommandError;

CommandResult fail_json(Json e) { return CommandResult(std::unexpected(std::move(e))); }
CommandResult fail_kind(SyncCommandError e) { return fail_json(Json(sync::sync_command_error_json(e))); }

// The phrase argument; the copy taken out is wiped.
Result<SecretBytes, Json> take_phrase(CommandCall& call) {
  auto text = arg_string(call, "phrase");
  if (!text) return std::unexpected(text.error());
  SecretBytes phrase{std::string_view(*text)};
  secure_wipe(text->data(), text->size());
  return phrase;
}

// A secret text argument; the copy taken out is wiped.
Result<SecretBytes, Json> take_secret_arg(CommandCall& call, std::string_view key) {
  auto text = arg_string(call, key);
  if (!text) return std::unexpected(text.error());
  SecretBytes secret{std::string_view(*text)};
  secure_wipe(text->data(), text->size());
  return secret;
}

// After an admission: the new vault's post-unlock pipeline, which only runs
// for the vault that is now the active one. Its failure leaves the answer.
void finish_member_vault_unlock(UnlockHandles& handles, const sync::JoinedVault& joined, std::string_view stage,
                                std::string_view message) {
  auto id = parse_vault_id(std::optional<std::string_view>(joined.vault_id));
  bool done = false;
  if (id && handles.state->slots.active_id() == *id) {
    UnlockContext ctx{*handles.state, handles.hooks, *handles.paths, local_vault_io(), handles.services, {}};
    run_to_end(post_unlock(ctx));
    done = true;
  }
  if (!done)
    log_event(LogLevel::Warn, sync::kPersonAccountTarget, {{"message", message}, {"stage", stage}});
}

// After a member-credential unlock: the post-unlock pipeline for the vault,
// which must now be the active one.
CommandResult finish_credential_unlock(UnlockHandles& handles, Result<VaultId, SyncCommandError> unlocked) {
  if (!unlocked) return fail_kind(unlocked.error());
  if (handles.state->slots.active_id() != *unlocked) return fail_kind(SyncCommandError::Transport);
  UnlockContext ctx{*handles.state, handles.hooks, *handles.paths, local_vault_io(), handles.services, {}};
  run_to_end(post_unlock(ctx));
  return CommandResult(Json(nullptr));
}

CommandResult answer_void(Result<void, SyncCommandError> r) {
  if (!r) return fail_kind(r.error());
  return CommandResult(Json(nullptr));
}

template <typename T, typename ToJson>
CommandResult answer(Result<T, SyncCommandError> r, ToJson to_json) {
  if (!r) return fail_kind(r.error());
  return CommandResult(Json(to_json(*r)));
}

// A person command's session: the call, the vault handles and the person
// context over them.
struct PersonCall {
  CommandCall& call;
  UnlockHandles& handles;
  sync::PersonContext& ctx;
};

using PersonHandler = CommandResult (*)(PersonCall&);

CommandResult person_setup(PersonCall& p) {
  CommandCall& call = p.call;
  std::optional<SecretBytes> phrase;
  if (call.args.is_object() && call.args.contains("phrase") && !call.args["phrase"].is_null()) {
    auto taken = take_phrase(call);
    if (!taken) return fail_json(taken.error());
    phrase = std::move(*taken);
  }
  return answer(run_to_end(sync::setup_person(p.ctx, std::move(phrase))), sync::person_identity_result_json);
}

CommandResult person_register(PersonCall& p) {
  auto phrase = take_phrase(p.call);
  if (!phrase) return fail_json(phrase.error());
  return answer(run_to_end(sync::register_person(p.ctx, std::move(*phrase), true)), sync::person_identity_result_json);
}

CommandResult person_status(PersonCall& p) {
  return answer(run_to_end(sync::person_status(p.ctx)), sync::person_status_json);
}

CommandResult person_account_number(PersonCall& p) {
  auto number = run_to_end(sync::person_account_number_of(p.ctx));
  return CommandResult(number ? Json(*number) : Json(nullptr));
}

CommandResult person_join_device(PersonCall& p) {
  CommandCall& call = p.call;
  auto person = arg_string(call, "personIdHex");
  if (!person) return fail_json(person.error());
  auto endpoint = arg_string(call, "endpointUrl");
  if (!endpoint) return fail_json(endpoint.error());
  auto invite = arg_optional_string(call, "inviteCode");
  if (!invite) return fail_json(invite.error());
  auto phrase = take_phrase(call);
  if (!phrase) return fail_json(phrase.error());
  sync::JoinDeviceArgs args{*person, *endpoint, std::move(*phrase), *invite};
  return answer(run_to_end(sync::join_device(p.ctx, std::move(args))), sync::person_device_result_json);
}

CommandResult person_claim_device(PersonCall& p) {
  return answer(run_to_end(sync::claim_device(p.ctx)), sync::person_device_result_json);
}

CommandResult person_lock(PersonCall& p) {
  CommandCall& call = p.call;
  bool forget = false;
  if (call.args.is_object() && call.args.contains("forget") && !call.args["forget"].is_null()) {
    auto flag = arg_bool(call, "forget");
    if (!flag) return fail_json(flag.error());
    forget = *flag;
  }
  auto locked = run_to_end(sync::lock_person(p.ctx, forget));
  if (!locked) return fail_kind(locked.error());
  return CommandResult(Json(nullptr));
}

CommandResult person_unlock(PersonCall& p) {
  auto phrase = take_phrase(p.call);
  if (!phrase) return fail_json(phrase.error());
  return answer(run_to_end(sync::unlock_person(p.ctx, std::move(*phrase))), sync::person_unlock_result_json);
}

CommandResult person_list_vaults(PersonCall& p) {
  return answer(run_to_end(sync::list_person_vaults(p.ctx)), sync::person_vault_entries_json);
}

CommandResult person_list_invites(PersonCall& p) {
  return answer(run_to_end(sync::list_person_invites(p.ctx)), sync::invite_summaries_json);
}

CommandResult list_vault_invites(PersonCall& p) {
  return answer(run_to_end(sync::list_vault_invites(p.ctx)), sync::vault_invite_summaries_json);
}

CommandResult person_decline_invite(PersonCall& p) {
  auto invite = arg_string(p.call, "inviteIdHex");
  if (!invite) return fail_json(invite.error());
  auto declined = run_to_end(sync::decline_person_invite(p.ctx, *invite));
  if (!declined) return fail_kind(declined.error());
  return CommandResult(Json(nullptr));
}

CommandResult person_create_invite(PersonCall& p) {
  CommandCall& call = p.call;
  auto code = arg_string(call, "recipientCode");
  if (!code) return fail_json(code.error());
  auto label = arg_string(call, "vaultLabel");
  if (!label) return fail_json(label.error());
  if (!call.args.is_object() || !call.args.contains("createdAtSecs") ||
      !call.args["createdAtSecs"].is_number_unsigned())
    return fail_json(invalid_args(call, "createdAtSecs", "an unsigned integer is required"));
  sync::CreateInviteArgs args{*code, *label, call.args["createdAtSecs"].get<uint64_t>()};
  // An invite sealed under a group key the server's record has retired
  // opens nothing for the person invited: a rotation made on another of
  // the owner's devices is taken first.
  if (run_to_end(sync::invite_awaits_rotation(p.ctx))) (void)sync_cycle_now(call);
  auto made = run_to_end(sync::make_person_invite(p.ctx, std::move(args)));
  if (!made) return fail_kind(made.error());
  // The roster that names the person goes up before the invite does: the
  // person checks the server's roster against the owner devices the invite
  // names, and another owner device may have signed the one it replaces.
  if (!made->published) (void)sync_cycle_now(call);
  auto created = run_to_end(sync::send_person_invite(std::move(*made)));
  if (!created) return fail_kind(created.error());
  return CommandResult(Json(Json::parse(sync::serialize_created_invite(*created))));
}

// Accepting an invite and a member's join admit to a vault the same way;
// `accept` tells which.
CommandResult admit_to_vault(PersonCall& p, bool accept) {
  CommandCall& call = p.call;
  auto invite = arg_string(call, "inviteIdHex");
  if (!invite) return fail_json(invite.error());
  auto other = arg_string(call, accept ? "ownerCode" : "vaultAccountHashHex");
  if (!other) return fail_json(other.error());
  auto phrase = take_phrase(call);
  if (!phrase) return fail_json(phrase.error());
  auto password = take_secret_arg(call, "password");
  if (!password) return fail_json(password.error());
  Result<sync::JoinedVault, SyncCommandError> joined = std::unexpected(SyncCommandError::Internal);
  if (accept) {
    sync::AcceptInviteArgs args{*invite, *other, std::move(*phrase), std::move(*password)};
    joined = run_to_end(sync::accept_invite(p.ctx, std::move(args)));
  } else {
    sync::MemberJoinArgs args{*invite, *other, std::move(*phrase), std::move(*password)};
    joined = run_to_end(sync::member_join_vault(p.ctx, std::move(args)));
  }
  if (!joined) return fail_kind(joined.error());
  if (!parse_vault_id(std::optional<std::string_view>(joined->vault_id)))
    return fail_kind(SyncCommandError::BadRequest);
  if (accept)
    finish_member_vault_unlock(p.handles, *joined, "accept_post_unlock",
                               "the post-accept label pipeline did not complete; the vault name resolves on the "
                               "next unlock or sync");
  else
    finish_member_vault_unlock(p.handles, *joined, "join_post_unlock",
                               "the post-join label pipeline did not complete; the vault name resolves on the next "
                               "unlock or sync");
  return CommandResult(Json(sync::serialize_joined_vault(*joined)));
}

CommandResult person_accept_invite(PersonCall& p) { return admit_to_vault(p, true); }
CommandResult member_join_vault(PersonCall& p) { return admit_to_vault(p, false); }

CommandResult remove_member(PersonCall& p) {
  auto fingerprint = arg_string(p.call, "memberFingerprintHex");
  if (!fingerprint) return fail_json(fingerprint.error());
  // The removal re-keys only what this device holds: whatever the server
  // holds that it has not taken yet would stay sealed under the retired key,
  // where no device can open it again. So the server stops taking the
  // member's writes, this device takes the server's changes, and only then
  // the keys change; a cycle that fails leaves the keys as they are.
  if (auto stopped = run_to_end(sync::stop_member_writes(p.ctx, *fingerprint)); !stopped)
    return fail_kind(stopped.error());
  // A blob not yet on the server goes up only under the new key.
  std::optional<sync::NewBlobUploadHold> hold(std::in_place);
  if (auto outcome = sync_cycle_now(p.call); outcome && outcome->form == sync::CycleOutcome::Form::Failed) {
    log_event(LogLevel::Warn, sync::kPersonAccountTarget,
              {{"message",
                "the group keys were not changed: the server's latest changes could not be taken first; removing the "
                "member again finishes it"},
               {"stage", "member_removal"},
               {"error", std::string(sync::cycle_error_kind_name(outcome->kind))}});
    return fail_kind(SyncCommandError::Transport);
  }
  auto deletions = sync_served_deletions(p.call);
  if (!deletions) {
    log_event(LogLevel::Warn, sync::kPersonAccountTarget,
              {{"message", "the group keys were not changed: the server's copies of this device's deletions could not be "
                           "read first"},
               {"stage", "member_removal"}});
    return fail_kind(SyncCommandError::Transport);
  }
  auto removed = run_to_end(sync::remove_member_command(p.ctx, p.handles.hooks, *fingerprint, std::move(*deletions)));
  hold.reset();
  // What was sealed again goes out under the new key at once: a note
  // deleted here before that could no longer mark the server's copy, which
  // only the retired key opens.
  if (removed) (void)sync_cycle_now(p.call);
  return answer_void(std::move(removed));
}

CommandResult person_set_member_pin(PersonCall& p) {
  auto pin = take_secret_arg(p.call, "pin");
  if (!pin) return fail_json(pin.error());
  return answer_void(run_to_end(sync::set_member_pin(p.ctx, std::move(*pin))));
}

CommandResult person_set_member_password(PersonCall& p) {
  auto password = take_secret_arg(p.call, "password");
  if (!password) return fail_json(password.error());
  return answer_void(run_to_end(sync::set_member_password(p.ctx, std::move(*password))));
}

// No biometric confirmation on Linux through which a member key could be
// kept or released.
CommandResult person_set_member_biometric(PersonCall&) { return fail_kind(SyncCommandError::BadRequest); }

CommandResult person_clear_member_unlock(PersonCall& p) {
  return answer_void(run_to_end(sync::clear_member_unlock(p.ctx)));
}

Result<std::string, Json> vault_arg(PersonCall& p) { return arg_string(p.call, "vaultIdHex"); }

CommandResult unlock_member_vault_with_biometric(PersonCall& p) {
  auto id = vault_arg(p);
  if (!id) return fail_json(id.error());
  return fail_kind(SyncCommandError::BadRequest);
}

// A member vault unlocked with its pin or its password; `pin` tells which.
CommandResult unlock_member_vault_with_secret(PersonCall& p, bool pin) {
  auto id = vault_arg(p);
  if (!id) return fail_json(id.error());
  auto secret = take_secret_arg(p.call, pin ? "pin" : "password");
  if (!secret) return fail_json(secret.error());
  auto unlocked = pin ? run_to_end(sync::unlock_member_vault_with_pin(p.ctx, *id, std::move(*secret)))
                      : run_to_end(sync::unlock_member_vault_with_password(p.ctx, *id, std::move(*secret)));
  return finish_credential_unlock(p.handles, std::move(unlocked));
}

CommandResult unlock_member_vault_with_pin(PersonCall& p) { return unlock_member_vault_with_secret(p, true); }
CommandResult unlock_member_vault_with_password(PersonCall& p) { return unlock_member_vault_with_secret(p, false); }

CommandResult start_b2b_migration(PersonCall& p) {
  auto display = arg_string(p.call, "ownerDisplayName");
  if (!display) return fail_json(display.error());
  return answer(run_to_end(sync::start_b2b_migration(p.ctx, p.handles.hooks.get(), *display)),
                sync::b2b_migration_result_json);
}

// A member vault's unlock method; `as_flag` answers only whether it has one.
CommandResult member_unlock_method(PersonCall& p, bool as_flag) {
  auto id = vault_arg(p);
  if (!id) return fail_json(id.error());
  auto method = run_to_end(sync::member_unlock_status_of(p.ctx, *id));
  if (!method) return fail_kind(method.error());
  if (as_flag) return CommandResult(Json(method->has_value()));
  return CommandResult(*method ? Json(**method) : Json(nullptr));
}

CommandResult member_unlock_status(PersonCall& p) { return member_unlock_method(p, false); }
CommandResult member_vault_status(PersonCall& p) { return member_unlock_method(p, true); }

constexpr CommandEntry<PersonHandler> kPersonCommands[] = {
    {"sync_person_setup", person_setup},
    {"sync_person_register", person_register},
    {"sync_person_status", person_status},
    {"sync_person_account_number", person_account_number},
    {"sync_person_join_device", person_join_device},
    {"sync_person_claim_device", person_claim_device},
    {"sync_person_lock", person_lock},
    {"sync_person_unlock", person_unlock},
    {"sync_person_list_vaults", person_list_vaults},
    {"sync_person_list_invites", person_list_invites},
    {"sync_list_vault_invites", list_vault_invites},
    {"sync_person_decline_invite", person_decline_invite},
    {"sync_person_create_invite", person_create_invite},
    {"sync_person_accept_invite", person_accept_invite},
    {"sync_member_join_vault", member_join_vault},
    {"sync_remove_member", remove_member},
    {"sync_person_set_member_pin", person_set_member_pin},
    {"sync_person_set_member_password", person_set_member_password},
    {"sync_person_set_member_biometric", person_set_member_biometric},
    {"sync_person_clear_member_unlock", person_clear_member_unlock},
    {"sync_person_unlock_member_vault_with_biometric", unlock_member_vault_with_biometric},
    {"sync_person_unlock_member_vault_with_pin", unlock_member_vault_with_pin},
    {"sync_person_unlock_member_vault_with_password", unlock_member_vault_with_password},
    {"sync_start_b2b_migration", start_b2b_migration},
    {"sync_member_unlock_status", member_unlock_status},
    {"sync_member_vault_status", member_vault_status},
};

}  // namespace

std::optional<CommandResult> person_command(CommandCall& call) {
  const auto* handler = find_command(kPersonCommands, call.command);
  if (!handler) return std::nullopt;
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return fail_json(missing_state(call, "state"));
  sync::PersonContext ctx{*handles->paths, local_vault_io(), *handles->state};
  PersonCall p{call, *handles, ctx};
  return (*handler)(p);
}

std::vector<std::string_view> person_command_names() { return command_names(kPersonCommands); }

}  // namespace zuvo::desktop
