// The person identity and its devices: setup, registration, status, account
// number, device join and claim, unlock, lock and the person's vault list.
// Every body is a core task; its Argon2id work runs on the blocking-task
// runner, so the core loop keeps serving other commands meanwhile.
#include "desktop/shell/person_runtime.h"

#include "core/plugins/sync/person_account.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

using sync::SyncCommandError;

CommandResult fail_json(Json e) { return CommandResult(std::unexpected(std::move(e))); }
// Turns a sync error into its JSON record and sends it out through the same path as argument
// errors.
CommandResult fail_kind(SyncCommandError e) { return fail_json(Json(sync::sync_command_error_json(e))); }

// The phrase argument; the copy taken out is wiped.
Result<SecretBytes, Json> take_phrase(CommandCall& call) {
  auto text = arg_string(call, "phrase");
  if (!text) return std::unexpected(text.error());
  // The bytes are copied into the SecretBytes before the wipe; in the other order the phrase would
  // be read from cleared memory.
  SecretBytes phrase{std::string_view(*text)};
  secure_wipe(text->data(), text->size());
  return phrase;
}

// Turns a task's result into the command's answer. The converter runs on success alone, so it may
// rely on having a value.
template <typename T, typename ToJson>
CommandResult answer(Result<T, SyncCommandError> r, ToJson to_json) {
  if (!r) return fail_kind(r.error());
  return CommandResult(Json(to_json(*r)));
}

}  // namespace

CommandResult person_command(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return fail_json(missing_state(call, "state"));
  // Built from the objects of the unlock session; handles stays in scope until the branch below
  // has run its task to the end.
  sync::PersonContext ctx{*handles->paths, local_vault_io(), *handles->state};
  const std::string& name = call.command;

  if (name == "sync_person_setup") {
    std::optional<SecretBytes> phrase;
    // The phrase is optional here: a missing key or an explicit null passes an empty optional to
    // the setup. A phrase that is present but malformed is an error and does not count as absent.
    if (call.args.is_object() && call.args.contains("phrase") && !call.args["phrase"].is_null()) {
      auto taken = take_phrase(call);
      if (!taken) return fail_json(taken.error());
      phrase = std::move(*taken);
    }
    return answer(run_to_end(sync::setup_person(ctx, std::move(phrase))), sync::person_identity_result_json);
  }
  if (name == "sync_person_register") {
    auto phrase = take_phrase(call);
    if (!phrase) return fail_json(phrase.error());
    return answer(run_to_end(sync::register_person(ctx, std::move(*phrase), true)), sync::person_identity_result_json);
  }
  if (name == "sync_person_status") return answer(run_to_end(sync::person_status(ctx)), sync::person_status_json);
  if (name == "sync_person_account_number") {
    auto number = run_to_end(sync::person_account_number_of(ctx));
    // An empty result is answered with null, not with an error record.
    return CommandResult(number ? Json(*number) : Json(nullptr));
  }
  if (name == "sync_person_join_device") {
    // The first bad argument decides the error, in the order person, endpoint, invite, phrase. The
    // phrase comes last, so the secret is not copied out for a call that fails on another
    // argument.
    auto person = arg_string(call, "personIdHex");
    if (!person) return fail_json(person.error());
    auto endpoint = arg_string(call, "endpointUrl");
    if (!endpoint) return fail_json(endpoint.error());
    // Two levels: the test below catches a malformed value, while a missing invite code passes and
    // reaches the join as an empty optional.
    auto invite = arg_optional_string(call, "inviteCode");
    if (!invite) return fail_json(invite.error());
    auto phrase = take_phrase(call);
    if (!phrase) return fail_json(phrase.error());
    sync::JoinDeviceArgs args{*person, *endpoint, std::move(*phrase), *invite};
    return answer(run_to_end(sync::join_device(ctx, std::move(args))), sync::person_device_result_json);
  }
  if (name == "sync_person_claim_device")
    return answer(run_to_end(sync::claim_device(ctx)), sync::person_device_result_json);
  if (name == "sync_person_lock") {
    // Stays false when the key is missing or null; a value that arg_bool refuses ends the command
    // before anything is locked.
    bool forget = false;
    if (call.args.is_object() && call.args.contains("forget") && !call.args["forget"].is_null()) {
      auto flag = arg_bool(call, "forget");
      if (!flag) return fail_json(flag.error());
      forget = *flag;
    }
    auto locked = run_to_end(sync::lock_person(ctx, forget));
    if (!locked) return fail_kind(locked.error());
    return CommandResult(Json(nullptr));
  }
  if (name == "sync_person_unlock") {
    auto phrase = take_phrase(call);
    if (!phrase) return fail_json(phrase.error());
    return answer(run_to_end(sync::unlock_person(ctx, std::move(*phrase))), sync::person_unlock_result_json);
  }
  if (name == "sync_person_list_vaults")
    return answer(run_to_end(sync::list_person_vaults(ctx)), sync::person_vault_entries_json);
  // Reached by a name that no branch above knows.
  return fail_json(not_available(call));
}

}  // namespace zuvo::desktop
