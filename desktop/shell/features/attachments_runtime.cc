// The "attachments" plug-in on the host: its dispatcher on the vault session
// of "vault-unlock", the reference registry commands, the unlock-time hook
// slot (the stray-blob sweep) and the "attachment" URI scheme.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/command_table.h"
#include "core/log.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/ref_registry.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/sync/membership/retired_key_blobs.h"
#include "desktop/context/context.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/features/recording_runtime.h"
#include "desktop/shell/hooks/desktop_hooks.h"
#include "desktop/shell/shell.h"

namespace zuvo::desktop {
namespace {

constexpr std::string_view kSchemeTarget = "zuvo_desktop_lib::plugins::attachments::scheme";
constexpr std::string_view kSweepTarget = "zuvo_desktop_lib::attachment_sweep";

// The sweep run after every unlock (hook slot 3), on the session's handles.
// It waits while a rotation's fetched blobs may still wait for their rows.
asio::awaitable<void> sweep_for(App& app, VaultRuntimeState& state) {
  auto handles = app.state<UnlockHandles>();
  if (!handles) co_return;
  // With no active vault this check is passed over and the sweep below is called all the same.
  if (auto active = state.slots.active_vault()) {
    auto root = resolve_vault_root_io(*handles->paths, active->id);
    // An unresolvable root and rows still pending are treated alike and logged with the same
    // reason. Sweeping at this point could take blobs whose rows have not arrived for strays.
    // Nothing here schedules another try; the next one comes when the hook is called again.
    if (!root || co_await sync::attachment_rows_pending(local_vault_io(), *root, active->tier)) {
      log_event(LogLevel::Info, kSweepTarget,
                {{"event", "stray_scan_skipped"}, {"reason", "catalog_not_synced_since_rotation"}});
      co_return;
    }
  }
  // A local of the coroutine frame, so it stays alive for the whole awaited sweep.
  attachments::AttachmentsContext ctx{state, handles->hooks, local_vault_io(), *handles->paths, {}, {}, {}, {}};
  co_await attachments::sweep_stray_blobs(ctx);
}

// The commands over the in-memory reference registry, answered here beside
// their names. Each reads its arguments first, then asks for the registry,
// which is there only while the focused vault is unlocked.
using RegistryGate = std::function<attachments::AttachmentRefRegistry*()>;
using RefsHandler = CommandResult (*)(const Json& args, const RegistryGate& registry);

// Names the offending argument, for example {"kind": "InvalidArgs", "detail": {"key": "noteId"}}.
CommandResult bad_arg(const char* key) {
  return CommandResult(std::unexpected(Json{{"kind", "InvalidArgs"}, {"detail", {{"key", key}}}}));
}

CommandResult not_unlocked() { return CommandResult(std::unexpected(Json{{"kind", "SlotNotUnlocked"}})); }

CommandResult apply_refs(const Json& a, const RegistryGate& gate) {
  // The contains test has to come first: indexing a const Json with an absent key is undefined. On
  // arguments that are not an object contains gives false, so those are refused here too.
  if (!a.contains("noteId") || !a["noteId"].is_string()) return bad_arg("noteId");
  if (!a.contains("attachmentIds") || !a["attachmentIds"].is_array()) return bad_arg("attachmentIds");
  std::vector<std::string> ids;
  // All ids are checked before the registry is touched, so a bad third id does not leave the first
  // two applied.
  for (const auto& v : a["attachmentIds"]) {
    if (!v.is_string()) return bad_arg("attachmentIds");
    ids.push_back(v.get<std::string>());
  }
  auto* registry = gate();
  if (!registry) return not_unlocked();
  attachments::apply_note_attachment_refs(*registry, a["noteId"].get<std::string>(), ids);
  return CommandResult(Json(nullptr));
}

CommandResult remove_refs(const Json& a, const RegistryGate& gate) {
  if (!a.contains("noteId") || !a["noteId"].is_string()) return bad_arg("noteId");
  auto* registry = gate();
  if (!registry) return not_unlocked();
  // Removal is an apply with an empty id list.
  attachments::apply_note_attachment_refs(*registry, a["noteId"].get<std::string>(), {});
  return CommandResult(Json(nullptr));
}

CommandResult notes_referencing(const Json& a, const RegistryGate& gate) {
  if (!a.contains("attachmentId") || !a["attachmentId"].is_string()) return bad_arg("attachmentId");
  const std::string id = a["attachmentId"].get<std::string>();
  auto* registry = gate();
  if (!registry) return not_unlocked();
  // With n1 holding {a, b} and n2 holding {b}, asking for b gives ["n1", "n2"]. An id that no note
  // uses gives an empty array, not an error. The read lock is held until the return.
  Json out = Json::array();
  // After the unlock's rebuild: an answer from a registry half filled
  // would call an attachment in use unused.
  auto lock = attachments::read_attachment_refs(*registry);
  for (const auto& [note, set] : registry->refs)  // the map is ordered by note id
    if (set.count(id)) out.push_back(note);
  return CommandResult(out);
}

// The one table behind both the exported command names and the dispatcher's lookup, so a new entry
// here is enough for both.
constexpr CommandEntry<RefsHandler> kRefsCommands[] = {
    {"attachment_refs_apply", apply_refs},
    {"attachment_refs_remove", remove_refs},
    {"attachment_refs_referencing", notes_referencing},
};

// A registry command: the registry there and the focused vault unlocked.
CommandResult refs_command(CommandCall& call, UnlockHandles& handles, RefsHandler handler) {
  // This shared pointer keeps the registry alive while the handler works with the raw pointer from
  // the gate.
  auto registry = call.app.state<attachments::AttachmentRefRegistry>();
  // Evaluated when the handler calls it, not before. Bad arguments on a locked vault are therefore
  // answered with InvalidArgs and not SlotNotUnlocked.
  const RegistryGate gate = [&]() -> attachments::AttachmentRefRegistry* {
    if (!registry || handles.state->slots.focused_kind() != SlotKind::Unlocked) return nullptr;
    return registry.get();
  };
  return handler(call.args, gate);
}

// The record arguments of the commands whose decoders refuse a key named
// twice; the parsed arguments keep only the last of them.
constexpr std::pair<std::string_view, std::string_view> kRecordArgs[] = {
    {"attachment_import", "source"},
    {"attachment_extract_ephemeral", "source"},
};

// Refuses only the listed pairs of command and argument: a key repeated inside "source" stops
// attachment_import, while one in another argument or command gets through to its own decoder.
std::optional<CommandResult> repeated_record_key(const CommandCall& call) {
  for (const auto& [command, arg] : kRecordArgs) {
    if (call.command != command) continue;
    if (std::find(call.repeated_key_args.begin(), call.repeated_key_args.end(), arg) != call.repeated_key_args.end())
      return CommandResult(std::unexpected(
          Json{{"kind", "InvalidArgs"},
               {"detail", {{"key", arg}, {"message", "duplicate field: a key is given twice"}}}}));
  }
  return std::nullopt;
}

struct ParsedSchemeUrl {
  std::string host;
  std::string path;
};
ParsedSchemeUrl parse_scheme_url(std::string_view uri) {
  ParsedSchemeUrl u;
  const size_t colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    u.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const size_t q = rest.find_first_of("?#");
  u.path = std::string(rest.substr(0, q));
  return u;
}


// "main" and "pdf-export" must match exactly, while whatever follows "note-" is accepted.
bool label_allowed(std::string_view label) {
  return label == "main" || label == "pdf-export" || label.starts_with("note-");
}

}  // namespace

std::vector<std::string_view> attachment_refs_command_names() { return command_names(kRefsCommands); }

std::string scheme_attachment_id(std::string_view uri) {
  ParsedSchemeUrl u = parse_scheme_url(uri);
  // The last non-empty segment of the path names the attachment, unless it
  // is "localhost"; then, or with no segment, the host does.
  std::string_view p = u.path;
  // Walks the segments from the end. For "/abc/" the last segment is empty, so the path is cut to
  // "/abc" and the next pass returns "abc". A path of just "/" is cut to nothing and the host
  // decides.
  while (!p.empty()) {
    const size_t slash = p.rfind('/');
    const std::string_view seg = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (!seg.empty()) {
      if (seg != "localhost") return std::string(seg);
      break;
    }
    // Cuts the slash along with the segment, so each pass shortens the path and the loop ends.
    p.remove_suffix(p.size() - (slash == std::string_view::npos ? 0 : slash));
  }
  std::string host = u.host;
  constexpr std::string_view kSuffix = ".localhost";
  // Turns "abc.localhost" into "abc". The comparison with "localhost" comes after the cut, so a
  // bare "localhost" host yields an empty id, which the scheme handler answers with 400.
  if (host.ends_with(kSuffix)) host.resize(host.size() - kSuffix.size());
  if (host == "localhost") return {};
  return host;
}

// Offers the command to the recording commands first, then to the registry table and the
// attachment commands. An empty result leaves it to other dispatchers.
Dispatcher attachments_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (auto recorded = recording_command(call)) return recorded;
    const RefsHandler* refs = find_command(kRefsCommands, call.command);
    if (!refs && !attachments::attachments_handles(call.command)) return std::nullopt;
    // Comes before the session lookup, so a repeated key is refused whether or not the session
    // handles exist.
    if (auto refused = repeated_record_key(call)) return refused;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(Json{{"kind", "Locked"}}));
    if (refs) return refs_command(call, *handles, *refs);
    attachments::AttachmentsContext ctx = attachments_context(*handles);
    // Blocks until the command is done, which lets the context live on this stack frame.
    auto reply = run_to_end(attachments::invoke_attachments(ctx, call.command, call.args));
    if (reply) return CommandResult(Json(*reply));
    return CommandResult(std::unexpected(Json(reply.error())));
  };
}

SetupStep attachments_setup() {
  return [](App& app) -> Result<void, std::string> {
    // The callable holds the App by reference, so the App must outlive every call of the slot. The
    // slot is set before the plug-in's own setup and stays set if that setup returns an error.
    set_hook_slot(app, &SweepHookSlots::stray_blob_sweep,
                  HookTask([&app](VaultRuntimeState& state) { return sweep_for(app, state); }));
    return attachments_plugin_setup(app);
  };
}

// Checks the webview label, then the origin, then the id, and only then looks at the vault, so a
// refused caller learns nothing about the vault's state. A request without an origin passes the
// origin check. A locked vault gives 403, while missing handles or an unresolvable root give 500.
attachments::SchemeResponse attachment_scheme_handler(App& app, const AttachmentSchemeRequest& request) {
  using attachments::canned_scheme_response;
  if (!label_allowed(request.webview)) {
    zuvo::log_event(zuvo::LogLevel::Warn, kSchemeTarget,
              {{"message", "attachment:// request from a webview outside the allowlist rejected"},
               {"stage", "scheme_label_check"}, {"status", "403"}});
    return canned_scheme_response(403);
  }
  // Only the program's own pages may read attachments.
  if (request.origin && *request.origin != kAssetOrigin) {
    zuvo::log_event(zuvo::LogLevel::Warn, kSchemeTarget,
              {{"message", "attachment:// request from a foreign origin rejected"}, {"stage", "scheme_origin_check"},
               {"status", "403"}});
    return canned_scheme_response(403);
  }
  const std::string id = scheme_attachment_id(request.uri);
  if (id.empty() || id == "localhost") {
    zuvo::log_event(zuvo::LogLevel::Debug, kSchemeTarget, {{"stage", "scheme_id_parse"}, {"status", "400"}});
    return canned_scheme_response(400);
  }
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state) return canned_scheme_response(500);
  // One lookup supplies both the vault id for the root and the keys, so files of one vault are not
  // read with the keys of another after a switch.
  auto keys = handles->state->slots.active_vault();
  if (!keys) {
    zuvo::log_event(zuvo::LogLevel::Debug, kSchemeTarget, {{"stage", "scheme_slot_check"}, {"status", "403"}});
    return canned_scheme_response(403);
  }
  auto root = resolve_vault_root_io(*handles->paths, keys->id);
  if (!root) return canned_scheme_response(500);
  // Takes its own copies of the keys for serving the request.
  attachments::UnlockedKeySet set{keys->tier.copy(), keys->items_key.copy(), keys->meta_vault_id.bytes};
  // Passes the program's own origin and not the request's, which may be absent.
  attachments::ServeOptions options{std::string(kAssetOrigin), request.range};
  return attachments::serve_attachment_request(*root, set, id, options);
}

}  // namespace zuvo::desktop
