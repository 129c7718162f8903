// The core library on the host: its log bridge and the core plug-ins' bindings.
#include "desktop/shell/core_runtime.h"

#include "core/log.h"
#include "core/session/events.h"
#include "desktop/clipper/commands.h"
#include "desktop/plugins/backup/commands.h"
#include "desktop/plugins/pdf_export/export.h"
#include "desktop/plugins/plain_file/commands.h"
#include "desktop/plugins/text_file/commands.h"
#include "desktop/runtime/logging.h"
#include "desktop/services/reminders.h"
#include "desktop/services/secret_export.h"
#include "desktop/services/spell_commands.h"

namespace zuvo::desktop {
namespace {

// Carries the core's log events, the vault session's events and job panics into the host's log,
// and holds the table that binds core plug-ins to their dispatchers. install_core_log_bridge
// registers the three callbacks; from then on the core calls them, and each turns what it receives
// into a log_event call. The callbacks keep no state of their own. The binding table is separate
// from the bridge and is built on first use.
void core_sink(const zuvo::LogEvent& event) {
  std::string message;
  std::vector<LogField> fields;
  for (const auto& [name, value] : event.fields) {
    // The log takes its text apart from the fields, so "message" is lifted out and the rest keep
    // their order. Without such a field the text stays empty; with two, the last one wins.
    if (name == "message") message = value;
    else fields.emplace_back(name, value);
  }
  log_event(event.level, event.target, message, std::move(fields));
}

// A job that threw: the crash record notes it, then the usual report.
void core_panic(std::string_view message) {
  // Logged before the crash record is written, so that the event is already there when the record
  // is made. The panic text travels as a field, and the event's own text is empty.
  log_event(LogLevel::Error, "zuvo_desktop_lib", "", {{"event", "blocking_job_panicked"}, {"message", message}});
  write_crash_record_now();
}

}  // namespace

// The vault session's own events (lock, unlock, auto-lock) into the same log,
// under the vault-unlock commands module as the other command modules log.
static void unlock_sink(const vault_unlock::Event& event) {
  // Starting at Info gives a level value outside the four cases below a defined result.
  LogLevel level = LogLevel::Info;
  switch (event.level) {
    case vault_unlock::EventLevel::Debug: level = LogLevel::Debug; break;
    case vault_unlock::EventLevel::Info: level = LogLevel::Info; break;
    case vault_unlock::EventLevel::Warn: level = LogLevel::Warn; break;
    case vault_unlock::EventLevel::Error: level = LogLevel::Error; break;
  }
  std::vector<LogField> fields;
  for (const auto& f : event.fields)
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Fields reach the log as text. The bool branch must come before the numeric one,
          // because std::to_string would promote true to int and give "1" instead of "true"; a
          // number such as 300 becomes "300". A new alternative in the variant that std::to_string
          // does not accept fails to compile here.
          if constexpr (std::is_same_v<V, std::string>) fields.emplace_back(f.name, v);
          else if constexpr (std::is_same_v<V, bool>) fields.emplace_back(f.name, v ? "true" : "false");
          else fields.emplace_back(f.name, std::to_string(v));
        },
        f.value);
  log_event(level, "zuvo_core::plugins::vault_unlock::commands", event.message, std::move(fields));
}

void install_core_log_bridge() {
  // Core events that no layer writes are not built at all.
  zuvo::set_log_sink(core_sink, [](LogLevel level, std::string_view target) { return log_enabled(level, target); });
  // Vault session events have their own sink, and the level filter given to set_log_sink above is
  // not passed along with it.
  vault_unlock::set_event_sink(unlock_sink);
  zuvo::set_panic_hook(core_panic);
}

const std::vector<CorePluginBinding>& core_plugin_bindings() {
  // Rows hold function pointers, so building the table runs no dispatcher factory and no set-up
  // step. A nullptr in third place means there is no set-up step and has to be checked before the
  // call. "notes" is bound to the dispatcher that also answers "note_search", not to plain
  // notes_dispatcher.
  static const std::vector<CorePluginBinding> bindings = {
      {"vault-unlock", vault_unlock_dispatcher, vault_unlock_setup},
      {"notes", notes_search_dispatcher, search_setup},
      {"snapshots", snapshots_dispatcher, snapshots_setup},
      {"live", live_dispatcher, live_setup},
      {"vault-indices", vault_indices_dispatcher, nullptr},
      {"attachments", attachments_dispatcher, attachments_setup},
      {"local-inference", local_inference_dispatcher, local_inference_setup},
      {"spell", spell_dispatcher, spell_setup},
      {"reminders", reminders_dispatcher, nullptr},
      {"secret-export", secret_export_dispatcher, nullptr},
      {"prefs", prefs_dispatcher, prefs_setup},
      {"vault-creation", vault_creation_dispatcher, vault_creation_setup},
      {"vault-recover", vault_recover_dispatcher, nullptr},
      {"vault-change-password", vault_change_password_dispatcher, nullptr},
      {"quick-unlock", quick_unlock_dispatcher, quick_unlock_setup},
      {"vault-delete", vault_delete_dispatcher, nullptr},
      {"vault-repair", vault_repair_dispatcher, nullptr},
      {"vault-label", vault_label_dispatcher, vault_label_setup},
      {"clipper-pairing", clipper_pairing_dispatcher, clipper_pairing_setup},
      {"sync", sync_dispatcher, sync_setup},
      {"member-names", member_names_dispatcher, nullptr},
      {"device-binding", device_binding_dispatcher, nullptr},
      {"backup", backup_dispatcher, backup_setup},
      {"workspace", workspace_dispatcher, workspace_setup},
      {"graph-layout", graph_layout_dispatcher, nullptr},
      {"themes", themes_dispatcher, nullptr},
      {"chats", chats_dispatcher, nullptr},
      {"memory", memory_dispatcher, nullptr},
      {"agent", agent_dispatcher, nullptr},
      {"mcp", mcp_dispatcher, nullptr},
      {"plain-file", plain_file_dispatcher, plain_file_setup},
      {"pdf-export", pdf_export_dispatcher, pdf_export_setup},
      {"importer", importer_dispatcher, importer_setup},
      {"export", export_dispatcher, export_setup},
      {"text-file", text_file_dispatcher, nullptr},
  };
  return bindings;
}

}  // namespace zuvo::desktop
