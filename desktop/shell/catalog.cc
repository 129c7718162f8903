// The command catalogue of every plug-in.
#include "desktop/context/catalog.h"

namespace zuvo::desktop {

const std::vector<PluginCatalogEntry>& plugin_catalog() {
  static const std::vector<PluginCatalogEntry> catalog = {
      {"single-instance", true, {}},
      {"navigation-policy", false, {}},
      {"deep-link", true, {"get_current"}},
      {"opener", true, {"open_path", "open_url", "reveal_item_in_dir"}},
      {"clipboard-manager", true, {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}},
      {"dialog", true, {"message", "open", "save"}},
      {"fs", true, {}},
      {"updater", true, {"check", "download", "download_and_install", "install"}},
      {"update", false, {"update_check", "update_get_auto_check", "update_install", "update_set_auto_check"}},
      {"backup", false, {"backup_cancel", "backup_default_filename", "backup_schedule_read", "backup_schedule_record_result", "backup_schedule_write", "vault_export_backup", "vault_restore_backup"}},
      {"export", false, {"vault_export_cancel", "vault_export_markdown"}},
      {"text-file", false, {"export_text_file", "import_text_file"}},
      {"secret-export", false, {"clipboard_clear_if_matches", "save_secret_text"}},
      {"vault-creation", false, {"begin", "cancel", "commit"}},
      {"vault-unlock", false, {"lock", "report_user_activity", "unlock", "unlock_with_person_phrase", "vault_active_id", "vault_is_person_wrapped", "vault_is_unlocked", "vault_list", "vault_slot_kind", "vault_status", "vault_storage_health"}},
      {"vault-recover", false, {"complete_recovery", "recover_with_phrase", "resolve_vault_by_account_number"}},
      {"vault-change-password", false, {"change_password"}},
      {"vault-delete", false, {"vault_delete"}},
      {"vault-repair", false, {"vault_repair", "vault_residue_scan"}},
      {"prefs", false, {"accept_mcp_read_request", "accept_mcp_write_request", "ai_provider_has_key", "delete_saved_view", "device_platform", "dismiss_mcp_write_request", "export_view_manifest", "prefs_read", "read_view_manifest", "revoke_mcp_connection", "rewrite_mcp_folder_paths", "set_active_workspace", "set_ai_enabled", "set_ai_excluded_folders", "set_ai_provider", "set_ai_provider_consent", "set_ai_provider_key", "set_ai_provider_model", "set_archive_disabled", "set_archived_folders", "set_attachment_compression_enabled", "set_attachment_folders", "set_attachment_ocr_enabled", "set_auto_lock_timeout", "set_auto_tag_enabled", "set_bar_items_order", "set_calendar_setting", "set_chat_history_budget", "set_cli_enabled", "set_cli_excluded_folders", "set_cli_rate_limit_disabled", "set_color_groups", "set_custom_theme", "set_daily_date_format", "set_daily_folder", "set_daily_template", "set_date_format", "set_deliberate_folders", "set_developer_mode", "set_device_name", "set_editor_content_width", "set_editor_default_view_mode", "set_editor_focus_dim_inactive", "set_editor_focus_typewriter", "set_editor_font_family", "set_editor_layout", "set_editor_line_numbers", "set_editor_line_spacing", "set_editor_slash_hidden", "set_editor_slash_order", "set_editor_text_size", "set_editor_toolbar_hidden", "set_editor_toolbar_order", "set_editor_vim_mode", "set_favorites", "set_folder_icons", "set_folder_notes_enabled", "set_hidden_bar_items", "set_home_cards", "set_home_open_on_start", "set_item_colors", "set_item_order", "set_keymap_binding", "set_mcp_connection_grant", "set_meeting_ai_prompt", "set_new_note_location", "set_periodic_note_setting", "set_reminder_horizon_days", "set_reminder_show_text", "set_reminders_enabled", "set_ribbon_items", "set_ribbon_visible", "set_right_panel_active_tab", "set_right_panel_hidden_tabs", "set_right_panel_tab_order", "set_screen_capture_protection", "set_show_note_timestamps", "set_show_task_marker", "set_spell_enabled", "set_spell_languages", "set_startup_open", "set_theme", "set_time_format", "set_timezone", "set_transcription_enabled", "set_view_approval", "set_view_order", "upsert_saved_view", "vault_set_icon", "vault_set_label"}},
      {"themes", false, {"themes_delete", "themes_export", "themes_import", "themes_list", "themes_read"}},
      {"member-names", false, {"member_names_clear_mine", "member_names_list", "member_names_set_mine"}},
      {"device-binding", false, {"device_bindings_list"}},
      {"mcp", false, {"mcp_external_access", "mcp_grant_preview"}},
      {"notes", false, {"note_create", "note_delete", "note_export_as_markdown", "note_export_attachments", "note_export_html", "note_export_html_attachments", "note_image_export", "note_list", "note_read", "note_search", "note_set_field", "note_snapshot_flush", "note_titles_batch", "note_update", "note_write_batch_transactional"}},
      {"snapshots", false, {"snapshot_list", "snapshot_preview", "snapshot_prune", "snapshot_restore"}},
      {"sync", false, {"resolve_identity", "sync_accept_beta_terms", "sync_account_status", "sync_approve_device", "sync_awareness_stats", "sync_beta_terms_accepted", "sync_decode_join_qr", "sync_delete_quarantine", "sync_device_join_qr", "sync_enroll", "sync_get_endpoint", "sync_get_tor_routing", "sync_get_tor_state", "sync_head_fingerprint", "sync_join_account", "sync_list_devices", "sync_list_quarantine", "sync_list_roster", "sync_list_vault_invites", "sync_mark_tombstone", "sync_materialisation_progress", "sync_member_join_qr", "sync_member_join_vault", "sync_member_unlock_status", "sync_member_vault_status", "sync_now", "sync_pending_conflicts", "sync_person_accept_invite", "sync_person_account_number", "sync_person_claim_device", "sync_person_clear_member_unlock", "sync_person_create_invite", "sync_person_decline_invite", "sync_person_join_device", "sync_person_join_qr", "sync_person_list_invites", "sync_person_list_vaults", "sync_person_lock", "sync_person_register", "sync_person_set_member_biometric", "sync_person_set_member_password", "sync_person_set_member_pin", "sync_person_setup", "sync_person_status", "sync_person_unlock", "sync_person_unlock_member_vault_with_biometric", "sync_person_unlock_member_vault_with_password", "sync_person_unlock_member_vault_with_pin", "sync_published_state", "sync_read_quarantine", "sync_remove_device", "sync_remove_member", "sync_reset_local", "sync_resolve_conflict", "sync_restore_quarantine", "sync_set_endpoint", "sync_set_tor_routing", "sync_start_b2b_migration", "sync_status", "sync_take_conflict", "sync_unsynced_edits", "sync_vault_doctor", "sync_verify_hold_begin", "sync_verify_hold_end"}},
      {"vault-indices", false, {"vault_indices_all_edges", "vault_indices_apply", "vault_indices_backlink_candidates", "vault_indices_block_anchors", "vault_indices_by_tag", "vault_indices_calendar_range", "vault_indices_calendar_series", "vault_indices_forward", "vault_indices_headings", "vault_indices_hydrate", "vault_indices_notes", "vault_indices_orphans", "vault_indices_persist", "vault_indices_property_keys", "vault_indices_property_values", "vault_indices_remove", "vault_indices_tag_tree", "vault_indices_tasks"}},
      {"quick-unlock", false, {"quick_unlock_disable", "quick_unlock_setup_biometric", "quick_unlock_setup_pin", "quick_unlock_status", "quick_unlock_with_biometric", "quick_unlock_with_pin"}},
      {"attachments", false, {"attachment_clean_unused", "attachment_delete", "attachment_export", "attachment_extract_ephemeral", "attachment_import", "attachment_read_extracted_text", "attachment_read_structured", "attachment_read_text", "attachment_refs_apply", "attachment_refs_referencing", "attachment_refs_remove", "attachment_rename", "attachment_set_folders", "attachment_unused_list", "catalog_list", "meeting_session_cancel", "meeting_session_start", "meeting_session_stop", "voice_record_cancel", "voice_record_start", "voice_record_stop"}},
      {"importer", false, {"import_read_dir", "import_read_file", "import_set_hold", "import_source_close", "import_source_close_backup", "import_source_list_notes", "import_source_merge_dictionary", "import_source_open", "import_source_open_backup", "import_source_read_note", "import_source_reseal_attachment"}},
      {"graph-layout", false, {"graph_layout_read", "graph_layout_write"}},
      {"reminders", false, {"reminders_cancel", "reminders_list_pending", "reminders_permission_status", "reminders_request_permission", "reminders_schedule"}},
      {"live", false, {"live_session_close", "live_session_open", "live_session_patch_frontmatter", "live_session_read", "live_session_set_presence", "live_session_take_remote_splices"}},
      {"chats", false, {"chats_append_turn", "chats_create", "chats_delete", "chats_list", "chats_read", "chats_rename"}},
      {"memory", false, {"memory_delete", "memory_list", "memory_read", "memory_seed_apply", "memory_write", "personality_read", "personality_write"}},
      {"vault-label", false, {"hide_vault_names", "set_hide_vault_names", "vault_label_keychain_status"}},
      {"account", false, {"account_list"}},
      {"screen-capture", false, {"screen_capture_override_get", "screen_capture_override_set", "screen_capture_show_protected"}},
      {"plain-file", false, {"gate_get", "gate_set", "plain_file_close", "plain_file_open_confirmed", "plain_file_open_dialog", "plain_file_read", "plain_file_resolve_path", "plain_file_save_copy", "plain_file_take_unclaimed", "plain_file_write"}},
      {"diagnostics", false, {"build_digest", "crash_record_clear", "crash_record_state", "diagnostic_log_enabled_get", "diagnostic_log_enabled_set", "report_manifest", "reveal_logs_folder", "save_report", "vault_usage"}},
      {"workspace", false, {"workspace_read", "workspace_stage", "workspace_write"}},
      {"pdf-export", false, {"pdf_export_payload", "pdf_export_ready", "pdf_export_render"}},
      {"detached-window", false, {"detached_window_open", "detached_window_snapshot"}},
      {"clipper-pairing", false, {"clip_dispatch_complete", "clipper_install_set_enabled", "clipper_install_status", "pairing_accept", "pairing_dispatch_complete", "pairing_list_paired", "pairing_pending", "pairing_reject", "pairing_revoke"}},
      {"cli-bridge", false, {"cli_access_state"}},
      {"spell", false, {"add_to_personal_dictionary", "ignore_word_in_vault", "spell_check", "spell_set_active_languages"}},
      {"local-inference", false, {"ai_capability_report", "cancel_model_download", "chat_stop", "download_model", "get_ai_endpoint", "get_model_path", "infer", "infer_ambient", "infer_batch", "list_provider_models", "read_transcript", "remove_model", "seed_memory_cancel", "seed_memory_generate", "seed_memory_payload", "seed_memory_status", "set_ai_endpoint", "set_model_path", "suggest_tags", "transcribe"}},
      {"agent", false, {"agent_apply", "agent_approve_scope", "agent_cancel", "agent_capability", "agent_last_run", "agent_preview_grant", "agent_start", "agent_undo"}},
  };
  return catalog;
}

const PluginCatalogEntry* find_plugin(std::string_view name) {
  for (const auto& p : plugin_catalog())
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace zuvo::desktop
