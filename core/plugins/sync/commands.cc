// Exact matching of the sync plug-in's command names.
#include "core/plugins/sync/commands.h"

#include "core/command_table.h"

namespace zuvo::sync {

// Every command of the plug-in, by name, with the group that answers it.
const std::array<CommandEntry<SyncCommand>, 64> kSyncCommands = {{
    {"resolve_identity", SyncCommand::Later},
    {"sync_accept_beta_terms", SyncCommand::Enrolment},
    {"sync_account_status", SyncCommand::Enrolment},
    {"sync_approve_device", SyncCommand::Enrolment},
    {"sync_awareness_stats", SyncCommand::AwarenessStats},
    {"sync_beta_terms_accepted", SyncCommand::Enrolment},
    {"sync_decode_join_qr", SyncCommand::Enrolment},
    {"sync_delete_quarantine", SyncCommand::Cycle},
    {"sync_device_join_qr", SyncCommand::Enrolment},
    {"sync_enroll", SyncCommand::Enrolment},
    {"sync_get_endpoint", SyncCommand::GetEndpoint},
    {"sync_get_tor_routing", SyncCommand::Enrolment},
    {"sync_get_tor_state", SyncCommand::GetTorState},
    {"sync_head_fingerprint", SyncCommand::Cycle},
    {"sync_join_account", SyncCommand::Enrolment},
    {"sync_list_devices", SyncCommand::Enrolment},
    {"sync_list_quarantine", SyncCommand::Cycle},
    {"sync_list_roster", SyncCommand::Later},
    {"sync_list_vault_invites", SyncCommand::Person},
    {"sync_mark_tombstone", SyncCommand::Cycle},
    {"sync_materialisation_progress", SyncCommand::Cycle},
    {"sync_member_join_qr", SyncCommand::Enrolment},
    {"sync_member_join_vault", SyncCommand::Person},
    {"sync_member_unlock_status", SyncCommand::Person},
    {"sync_member_vault_status", SyncCommand::Person},
    {"sync_now", SyncCommand::Cycle},
    {"sync_pending_conflicts", SyncCommand::Cycle},
    {"sync_person_accept_invite", SyncCommand::Person},
    {"sync_person_account_number", SyncCommand::Person},
    {"sync_person_claim_device", SyncCommand::Person},
    {"sync_person_clear_member_unlock", SyncCommand::Person},
    {"sync_person_create_invite", SyncCommand::Person},
    {"sync_person_decline_invite", SyncCommand::Person},
    {"sync_person_join_device", SyncCommand::Person},
    {"sync_person_join_qr", SyncCommand::Enrolment},
    {"sync_person_list_invites", SyncCommand::Person},
    {"sync_person_list_vaults", SyncCommand::Person},
    {"sync_person_lock", SyncCommand::Person},
    {"sync_person_register", SyncCommand::Person},
    {"sync_person_set_member_biometric", SyncCommand::Person},
    {"sync_person_set_member_password", SyncCommand::Person},
    {"sync_person_set_member_pin", SyncCommand::Person},
    {"sync_person_setup", SyncCommand::Person},
    {"sync_person_status", SyncCommand::Person},
    {"sync_person_unlock", SyncCommand::Person},
    {"sync_person_unlock_member_vault_with_biometric", SyncCommand::Person},
    {"sync_person_unlock_member_vault_with_password", SyncCommand::Person},
    {"sync_person_unlock_member_vault_with_pin", SyncCommand::Person},
    {"sync_published_state", SyncCommand::Cycle},
    {"sync_read_quarantine", SyncCommand::Cycle},
    {"sync_remove_device", SyncCommand::Enrolment},
    {"sync_remove_member", SyncCommand::Person},
    {"sync_reset_local", SyncCommand::Cycle},
    {"sync_resolve_conflict", SyncCommand::Cycle},
    {"sync_restore_quarantine", SyncCommand::Cycle},
    {"sync_set_endpoint", SyncCommand::SetEndpoint},
    {"sync_set_tor_routing", SyncCommand::SetTorRouting},
    {"sync_start_b2b_migration", SyncCommand::Person},
    {"sync_status", SyncCommand::Cycle},
    {"sync_take_conflict", SyncCommand::Cycle},
    {"sync_unsynced_edits", SyncCommand::Cycle},
    {"sync_vault_doctor", SyncCommand::Cycle},
    {"sync_verify_hold_begin", SyncCommand::Enrolment},
    {"sync_verify_hold_end", SyncCommand::Enrolment},
}};

// The answer is the group, not the single command: "sync_now" and "sync_status" both give Cycle,
// so the code that serves a group still needs the name to tell them apart. Similar names may also
// part ways: "sync_get_tor_state" gives GetTorState, "sync_get_tor_routing" gives Enrolment. A new
// command needs its row in kSyncCommands and a higher array size in both the header and the table;
// with a size larger than the number of rows the code still compiles and leaves blank entries at
// the end.
std::optional<SyncCommand> route_sync_command(std::string_view name) {
  const SyncCommand* route = find_command(kSyncCommands, name);
  // An unknown name differs from a known one without a body here: "resolve_identity" has a row and
  // comes back as Later, while a name with no row gives nullopt.
  if (!route) return std::nullopt;
  // Returned by value, so the caller holds no pointer into the table. AwarenessStats is the
  // enumerator with value 0, so a zero group is a real answer and only the empty optional means no
  // match.
  return *route;
}

// Built from the same table that route_sync_command searches, so the catalogue and the routing
// cannot drift apart: a row added or removed changes both. The commands of group Later are listed
// too, so a listed name is one that routes, not one that is sure to have a body. The vector is the
// caller's own.
std::vector<std::string_view> sync_command_names() { return command_names(kSyncCommands); }

}  // namespace zuvo::sync
