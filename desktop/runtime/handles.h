// What the host's commands share of the vault session: the handles that
// "vault-unlock" sets up, the host's folders, events and clock as the core
// asks for them, the search state, and the notes and attachments contexts
// made from those handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "core/plugins/vault_unlock/services.h"
#include "core/session/state.h"
#include "desktop/host/app.h"
#include "desktop/host/clock.h"

namespace zuvo::desktop {

// The host clock registered at assembly (the system clock when none is).
std::shared_ptr<HostClock> host_clock(const App& app);

// Folders and interface events of the host, as the core asks for them.
class DesktopPathProvider final : public VaultPathProvider {
 public:
  explicit DesktopPathProvider(App& app);
  std::optional<Path> base_dir() const override;
  std::optional<Path> account_dir() const override;
  void emit_event(std::string_view name, const nlohmann::json& payload) const override;
  // The host clock, so slot times and activity stamps share the auto-lock's time.
  uint64_t monotonic_ms() const override;
  // The host clock's wall time (HostClock::unix_ms).
  uint64_t now_unix_ms() const override;
  uint64_t now_unix_secs() const override;

 private:
  App& app_;
};

// The vault session set up by "vault-unlock"; other core plug-ins work on it
// (`call.app.state<UnlockHandles>()`).
struct UnlockHandles {
  std::shared_ptr<VaultRuntimeState> state;
  std::shared_ptr<Hooks> hooks;
  std::unique_ptr<DesktopPathProvider> paths;
  std::shared_ptr<UnlockServices> services = default_unlock_services();
  // Whether a note is open for co-editing (the live sessions); none: never.
  std::function<bool(std::string_view note_id)> is_note_live;
};
// The wall clock of the host (DesktopPathProvider::now_unix_ms).
uint64_t host_unix_ms(const App& app);
// The notes context of the session's handles, as the "notes" commands use it.
notes::NotesContext notes_context(UnlockHandles& handles);
// The attachments context on the session's handles (also the importer's re-seal).
attachments::AttachmentsContext attachments_context(UnlockHandles& handles);

// The index table of "vault-indices" and the search state of "notes", with
// the attachment-text source the search hydration uses (none: no texts).
struct SearchRuntime {
  std::shared_ptr<search::SearchState> search;
  std::shared_ptr<vault_indices::VaultIndicesState> indices;
  search::AttachmentSourceFactory attachments;
};

}  // namespace zuvo::desktop
