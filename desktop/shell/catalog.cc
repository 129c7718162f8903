// The command catalogue, put together from the plug-ins' command tables:
// each name is written once, in the table beside its handler, and read here.
#include "desktop/context/catalog.h"

#include "core/command_table.h"
#include "core/plugins/agent/commands/commands.h"
#include "core/plugins/agent_memory/commands.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/chats/commands.h"
#include "core/plugins/device_binding/commands.h"
#include "core/plugins/import/commands.h"
#include "core/plugins/live/session/commands.h"
#include "core/plugins/mcp/commands.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/prefs/commands.h"
#include "core/plugins/quick_unlock/commands.h"
#include "core/plugins/snapshots/commands.h"
#include "core/plugins/vault_change_password/commands.h"
#include "core/plugins/vault_creation/commands.h"
#include "core/plugins/vault_delete/commands.h"
#include "core/plugins/vault_indices/commands.h"
#include "core/plugins/vault_recover/commands.h"
#include "core/plugins/vault_repair/commands.h"
#include "core/plugins/vault_unlock/routing.h"
#include "core/vault_label/label.h"
#include "desktop/clipper/commands.h"
#include "desktop/plugins/backup/commands.h"
#include "desktop/plugins/note_image/commands.h"
#include "desktop/plugins/notes/desktop_commands.h"
#include "desktop/plugins/pdf_export/export.h"
#include "desktop/plugins/plain_file/commands.h"
#include "desktop/plugins/prefs/commands.h"
#include "desktop/plugins/text_file/commands.h"
#include "desktop/services/reminders.h"
#include "desktop/services/secret_export.h"
#include "desktop/services/spell_commands.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/shell.h"

namespace zuvo::desktop {

// Builds one table of plug-in entries, each holding a name, a flag and a sorted list of command
// names, and looks entries up by name. The lists come from calls into the plug-ins' own tables, so
// a command added there reaches the catalogue without an edit here, while a new plug-in, or a
// further table for an existing one, needs its row changed. The table is built on the first call,
// and both functions work on that single instance: find_plugin walks it and hands out pointers
// into it.
const std::vector<PluginCatalogEntry>& plugin_catalog() {
  // A short local name for the function that gives the command names of a plug-in the shell
  // answers itself. It is called with the plug-in's name, so the text in shell("opener") has to
  // agree with the name in the same row.
  auto shell = shell_plugin_command_names;
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together; later calls skip the whole initialiser. Command names are therefore fixed
  // from then on. A row with {} in third place is a plug-in listed without commands, such as "fs".
  // Where several tables serve one plug-in, they go into one sorted_names call: "notes" joins four
  // lists, "attachments" three, "prefs" and "importer" two each. Leaving one out would drop its
  // commands from the catalogue.
  static const std::vector<PluginCatalogEntry> catalog = {
      {"single-instance", true, {}},
      {"navigation-policy", false, {}},
      {"deep-link", true, sorted_names({shell("deep-link")})},
      {"opener", true, sorted_names({shell("opener")})},
      {"clipboard-manager", true, sorted_names({shell("clipboard-manager")})},
      {"dialog", true, sorted_names({shell("dialog")})},
      {"fs", true, {}},
      {"updater", true, sorted_names({shell("updater")})},
      {"update", false, sorted_names({shell("update")})},
      {"backup", false, sorted_names({backup_command_names()})},
      {"export", false, sorted_names({export_command_names()})},
      {"text-file", false, sorted_names({text_file_command_names()})},
      {"secret-export", false, sorted_names({secret_export_command_names()})},
      {"vault-creation", false, sorted_names({vault_creation::vault_creation_commands().names()})},
      {"vault-unlock", false, sorted_names({vault_unlock_command_names()})},
      {"vault-recover", false, sorted_names({vault_recover::vault_recover_commands().names()})},
      {"vault-change-password", false, sorted_names({vault_change_password::vault_change_password_commands().names()})},
      {"vault-delete", false, sorted_names({vault_delete::vault_delete_commands().names()})},
      {"vault-repair", false, sorted_names({vault_repair::vault_repair_command_names()})},
      {"prefs", false, sorted_names({prefs::prefs_command_names(), prefs_manifest::view_manifest_command_names()})},
      {"themes", false, sorted_names({themes_command_names()})},
      {"member-names", false, sorted_names({member_names_command_names()})},
      {"device-binding", false, sorted_names({device_binding::device_binding_command_names()})},
      {"mcp", false, sorted_names({mcp::mcp_commands().names()})},
      {"notes", false,
       sorted_names({notes::notes_commands().names(), notes_export_command_names(), note_search_command_names(),
                     note_image::note_image_command_names()})},
      {"snapshots", false, sorted_names({snapshots::snapshots_command_names()})},
      {"sync", false, sorted_names({sync_command_names()})},
      {"vault-indices", false, sorted_names({vault_indices::vault_indices_commands().names()})},
      {"quick-unlock", false, sorted_names({quick_unlock::quick_unlock_commands().names()})},
      {"attachments", false,
       sorted_names({attachments::attachments_command_names(), attachment_refs_command_names(),
                     recording_command_names()})},
      {"importer", false, sorted_names({importer::importer_command_names(), importer_desktop_command_names()})},
      {"graph-layout", false, sorted_names({graph_layout_command_names()})},
      {"reminders", false, sorted_names({reminders_command_names()})},
      {"live", false, sorted_names({live::live_command_names()})},
      {"chats", false, sorted_names({chats::chats_commands().names()})},
      {"memory", false, sorted_names({agent_memory::memory_commands().names()})},
      {"vault-label", false, sorted_names({vault_label::vault_label_command_names()})},
      {"account", false, sorted_names({shell("account")})},
      {"screen-capture", false, sorted_names({shell("screen-capture")})},
      {"plain-file", false, sorted_names({plain_file_command_names()})},
      {"diagnostics", false, sorted_names({shell("diagnostics")})},
      {"workspace", false, sorted_names({workspace_command_names()})},
      {"pdf-export", false, sorted_names({pdf_export_command_names()})},
      {"detached-window", false, sorted_names({shell("detached-window")})},
      {"clipper-pairing", false, sorted_names({clipper_pairing_command_names()})},
      {"cli-bridge", false, sorted_names({shell("cli-bridge")})},
      {"spell", false, sorted_names({spell_command_names()})},
      {"local-inference", false, sorted_names({local_inference_command_names()})},
      {"agent", false, sorted_names({agent::agent_command_names()})},
  };
  // The reference stays good until the program's statics are destroyed, so callers may keep it
  // without copying the table.
  return catalog;
}

// Finds an entry by its exact name, case included: "clipboard-manager" is found, "clipboard" is
// not. The pointer refers to the shared table, so the caller must not delete it; it stays valid
// because the vector is const and never grows or moves its entries.
const PluginCatalogEntry* find_plugin(std::string_view name) {
  // The loop variable has to be a reference, since its address is returned; a copy would leave the
  // caller with a dangling pointer. The scan runs in table order, so if two rows had the same
  // name, the first would win.
  for (const auto& p : plugin_catalog())
    if (p.name == name) return &p;
  // Null means the name has no row at all. A plug-in without commands still gives an entry, with
  // an empty list.
  return nullptr;
}

}  // namespace zuvo::desktop
