// Exact matching of the sync plug-in's command names.
#include "core/plugins/sync/commands.h"

#include <algorithm>

namespace zuvo::sync {

const std::array<std::string_view, 64> kSyncCommandNames = {
    "resolve_identity", "sync_accept_beta_terms", "sync_account_status", "sync_approve_device",
    "sync_awareness_stats", "sync_beta_terms_accepted", "sync_decode_join_qr", "sync_delete_quarantine",
    "sync_device_join_qr", "sync_enroll", "sync_get_endpoint", "sync_get_tor_routing", "sync_get_tor_state",
    "sync_head_fingerprint", "sync_join_account", "sync_list_devices", "sync_list_quarantine", "sync_list_roster",
    "sync_list_vault_invites", "sync_mark_tombstone", "sync_materialisation_progress", "sync_member_join_qr",
    "sync_member_join_vault", "sync_member_unlock_status", "sync_member_vault_status", "sync_now",
    "sync_pending_conflicts", "sync_person_accept_invite", "sync_person_account_number", "sync_person_claim_device",
    "sync_person_clear_member_unlock", "sync_person_create_invite", "sync_person_decline_invite",
    "sync_person_join_device", "sync_person_join_qr", "sync_person_list_invites", "sync_person_list_vaults",
    "sync_person_lock", "sync_person_register", "sync_person_set_member_biometric",
    "sync_person_set_member_password", "sync_person_set_member_pin", "sync_person_setup", "sync_person_status",
    "sync_person_unlock", "sync_person_unlock_member_vault_with_biometric",
    "sync_person_unlock_member_vault_with_password", "sync_person_unlock_member_vault_with_pin",
    "sync_published_state", "sync_read_quarantine", "sync_remove_device", "sync_remove_member", "sync_reset_local",
    "sync_resolve_conflict", "sync_restore_quarantine", "sync_set_endpoint", "sync_set_tor_routing",
    "sync_start_b2b_migration", "sync_status", "sync_take_conflict", "sync_unsynced_edits", "sync_vault_doctor",
    "sync_verify_hold_begin", "sync_verify_hold_end",
};

std::optional<SyncCommand> route_sync_command(std::string_view name) {
  if (name.size() < 8 || name.size() > 46) return std::nullopt;
  if (!std::binary_search(kSyncCommandNames.begin(), kSyncCommandNames.end(), name)) return std::nullopt;
  if (name == "sync_awareness_stats") return SyncCommand::AwarenessStats;
  if (name == "sync_set_endpoint") return SyncCommand::SetEndpoint;
  if (name == "sync_get_endpoint") return SyncCommand::GetEndpoint;
  if (name == "sync_set_tor_routing") return SyncCommand::SetTorRouting;
  if (name == "sync_get_tor_state") return SyncCommand::GetTorState;
  static constexpr std::string_view kEnrolment[] = {
      "sync_enroll",          "sync_join_account",     "sync_list_devices",      "sync_approve_device",
      "sync_remove_device",   "sync_account_status",   "sync_get_tor_routing",   "sync_verify_hold_begin",
      "sync_verify_hold_end", "sync_device_join_qr",   "sync_person_join_qr",    "sync_member_join_qr",
      "sync_decode_join_qr",  "sync_accept_beta_terms", "sync_beta_terms_accepted",
  };
  if (std::find(std::begin(kEnrolment), std::end(kEnrolment), name) != std::end(kEnrolment))
    return SyncCommand::Enrolment;
  static constexpr std::string_view kCycle[] = {
      "sync_now",           "sync_status",           "sync_head_fingerprint", "sync_mark_tombstone",
      "sync_pending_conflicts", "sync_take_conflict", "sync_resolve_conflict", "sync_list_quarantine",
      "sync_read_quarantine", "sync_restore_quarantine", "sync_delete_quarantine", "sync_published_state",
      "sync_unsynced_edits", "sync_materialisation_progress", "sync_reset_local", "sync_vault_doctor",
  };
  if (std::find(std::begin(kCycle), std::end(kCycle), name) != std::end(kCycle)) return SyncCommand::Cycle;
  static constexpr std::string_view kPerson[] = {
      "sync_person_setup",        "sync_person_register",     "sync_person_status",
      "sync_person_account_number", "sync_person_join_device", "sync_person_claim_device",
      "sync_person_lock",         "sync_person_unlock",       "sync_person_list_vaults",
      "sync_person_list_invites", "sync_list_vault_invites",  "sync_person_decline_invite",
      "sync_person_create_invite", "sync_person_accept_invite", "sync_member_join_vault",
      "sync_person_set_member_pin", "sync_person_set_member_password", "sync_person_set_member_biometric",
      "sync_person_clear_member_unlock", "sync_person_unlock_member_vault_with_pin",
      "sync_person_unlock_member_vault_with_password", "sync_person_unlock_member_vault_with_biometric",
      "sync_member_unlock_status", "sync_member_vault_status", "sync_start_b2b_migration",
  };
  if (std::find(std::begin(kPerson), std::end(kPerson), name) != std::end(kPerson)) return SyncCommand::Person;
  // The owner's removal of a member, a person-account command.
  if (name == "sync_remove_member") return SyncCommand::Person;
  return SyncCommand::Later;
}

}  // namespace zuvo::sync
