// The "workspace" and "graph-layout" plug-ins on the host, on the vault
// session of "vault-unlock". The set-up step fills the save at exit (the
// staged descriptor, the write lock, the sealer) and the lock-time hook
// that empties the staging slot.
#include "core/plugins/graph_layout/commands.h"
#include "core/plugins/workspace/commands.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/hooks/desktop_hooks.h"
#include "desktop/shell/run_events.h"

namespace zuvo::desktop {
namespace {

// Serves the read and write commands of two sealed texts and connects the workspace one to the
// save at exit and to the lock. A write moves its text from the call into SecretBytes, runs the
// core task through run_to_end, and sealed_text_reply makes the outcome JSON. workspace_stage only
// hands its descriptor to the core; the functions that workspace_setup puts into the exit slots
// later take that descriptor back, hold the workspace lock and seal the bytes. The set-up step
// must therefore have run before an exit save can use those slots.
CommandResult sealed_text_reply(const SealedTextKind& kind, Result<std::optional<std::string>, SealedTextError> r) {
  if (!r) return std::unexpected(sealed_text_error_json(kind, r.error()));
  // Having no text is a success and answers null, not an error. A text that is present but empty
  // does not stop here: it goes on to the next line, where the first star opens the Result and the
  // second the optional.
  if (!*r) return Json(nullptr);
  return Json(std::move(**r));
}

// Chosen by the result type for writes, which have no value to return, so success is null.
CommandResult sealed_text_reply(const SealedTextKind& kind, Result<void, SealedTextError> r) {
  if (!r) return std::unexpected(sealed_text_error_json(kind, r.error()));
  return Json(nullptr);
}

// The text argument taken out of the call, as bytes that are wiped.
Result<SecretBytes, Json> text_argument(CommandCall& call, std::string_view key) {
  auto text = arg_string(call, key);
  if (!text) return std::unexpected(std::move(text.error()));
  // The bytes are copied before the string is wiped; the other order would hand on wiped text. The
  // wipe is needed because freeing a string leaves its characters in memory.
  SecretBytes out = SecretBytes::adopt(Bytes(text->begin(), text->end()));
  secure_wipe(text->data(), text->size());
  return out;
}

// Both plug-ins' commands run on the unlock handles.
using Handler = CommandResult (*)(CommandCall&, UnlockHandles&);

// The lambdas capture nothing, so each converts to the plain function pointer that Handler is. One
// that captured a variable would not fit the table.
constexpr CommandEntry<Handler> kWorkspaceCommands[] = {
    {"workspace_read",
     [](CommandCall&, UnlockHandles& h) {
       return sealed_text_reply(kWorkspaceTextKind,
                                run_to_end(workspace::workspace_read(*h.state, *h.paths, local_vault_io())));
     }},
    {"workspace_write",
     [](CommandCall& call, UnlockHandles& h) {
       auto descriptor = text_argument(call, "descriptor");
       if (!descriptor) return CommandResult(std::unexpected(std::move(descriptor.error())));
       // The descriptor is moved into the task, so this handler does not keep a second copy of the
       // text.
       return sealed_text_reply(kWorkspaceTextKind, run_to_end(workspace::workspace_write(
                                                        *h.state, *h.paths, local_vault_io(), std::move(*descriptor))));
     }},
    {"workspace_stage",
     [](CommandCall& call, UnlockHandles& h) {
       auto descriptor = text_argument(call, "descriptor");
       if (!descriptor) return CommandResult(std::unexpected(std::move(descriptor.error())));
       // Staging gives back no result here, so the reply is null whenever the argument could be
       // read.
       workspace::workspace_stage(*h.state, std::move(*descriptor));
       return CommandResult(Json(nullptr));
     }},
};

// Same pattern as the table above, but the write takes its text from "payload", and the kind
// passed to the reply selects this plug-in's error JSON.
constexpr CommandEntry<Handler> kGraphLayoutCommands[] = {
    {"graph_layout_read",
     [](CommandCall&, UnlockHandles& h) {
       return sealed_text_reply(kGraphLayoutTextKind,
                                run_to_end(graph_layout::graph_layout_read(*h.state, *h.paths, local_vault_io())));
     }},
    {"graph_layout_write",
     [](CommandCall& call, UnlockHandles& h) {
       auto payload = text_argument(call, "payload");
       if (!payload) return CommandResult(std::unexpected(std::move(payload.error())));
       return sealed_text_reply(kGraphLayoutTextKind, run_to_end(graph_layout::graph_layout_write(
                                                          *h.state, *h.paths, local_vault_io(), std::move(*payload))));
     }},
};

}  // namespace

std::vector<std::string_view> workspace_command_names() { return command_names(kWorkspaceCommands); }
std::vector<std::string_view> graph_layout_command_names() { return command_names(kGraphLayoutCommands); }

Dispatcher workspace_dispatcher() {
  // No context builder is passed, since these handlers take the UnlockHandles themselves.
  return [](CommandCall& call) { return run_on_state<UnlockHandles>(kWorkspaceCommands, call, "state"); };
}

SetupStep workspace_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto slots = exit_persist_slots(app);
    {
      // One hold of the mutex covers all the exit slots set here, so code that takes the same
      // mutex never finds them half filled. The inner block ends the hold before the lock hook is
      // set.
      std::lock_guard lock(slots->mutex);
      // Nothing staged gives nullopt. Otherwise the descriptor is moved out together with its
      // vault, so the save can tell which vault the text belongs to.
      slots->take_staged_workspace = []() -> std::optional<StagedDescriptor> {
        auto staged = workspace::take_staged_workspace();
        if (!staged) return std::nullopt;
        return StagedDescriptor{std::move(staged->descriptor), staged->vault};
      };
      // The guard is returned behind a shared_ptr<void>, so the exit code can hold it without
      // knowing its type. The pointer still destroys a real SemaphoreGuard when its last copy
      // goes, so the caller must keep it until its write is done.
      slots->lock_workspace = []() -> asio::awaitable<std::shared_ptr<void>> {
        SemaphoreGuard held = co_await workspace::workspace_state().lock();
        co_return std::make_shared<SemaphoreGuard>(std::move(held));
      };
      slots->workspace_subkey_label = kWorkspaceTextKind.subkey_label;
      slots->seal_workspace_blob = [](const Key32& subkey, const std::array<std::uint8_t, 16>& vault_id,
                                      ByteView descriptor) -> std::optional<Bytes> {
        auto sealed = workspace::seal_workspace_blob(subkey.span(), vault_id, descriptor);
        // The sealing error is dropped here; the caller learns only that there is no blob to
        // write.
        if (!sealed) return std::nullopt;
        return std::move(*sealed);
      };
    }
    // DesktopHooks::discard_staged_workspace calls this slot. Left empty, that hook would do
    // nothing and a staged descriptor would outlive the lock.
    set_hook_slot(app, &LockHookSlots::discard_staged_workspace, HookAction(&workspace::clear_staged_workspace));
    return {};
  };
}

Dispatcher graph_layout_dispatcher() {
  return [](CommandCall& call) { return run_on_state<UnlockHandles>(kGraphLayoutCommands, call, "state"); };
}

}  // namespace zuvo::desktop
