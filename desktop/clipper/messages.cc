// The messages of the clipper socket: decoding requests and encoding replies.
#include "desktop/clipper/messages.h"

#include <array>
#include <cstdio>

#include "core/plugins/notes/commands.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/vault_indices/note_calendar_entry.h"
#include "core/vault_io.h"
#include "desktop/clipper/dispatch.h"
#include "desktop/clipper/pairing_registry.h"
#include "desktop/host/command_request.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/logging.h"
#include "protocol/hex.h"
#include "protocol/secure.h"

namespace zuvo::desktop {

namespace {

// Decodes each clipper request, carries it out and encodes one reply. handle_clipper_message
// checks the JSON and picks handle_pair or handle_clip by its type. Both validate the members,
// register a dispatch under a random id, emit an event to the interface and block until it answers
// or the time runs out. Pairing then checks the returned token against the shared
// ClipperPairingRegistry, while clipping goes by the pairing list stored with the vault, read both
// before and after the wait.
constexpr std::string_view kTarget = "zuvo_desktop_lib::clipper_listener";
constexpr size_t kMaxExtensionIdBytes = 256;
constexpr size_t kMaxFolderBytes = 1024;

// A request payload through the one gate of outside JSON (size, nesting,
// a single value); refusals are reply codes.
Result<Json, std::string> decode_clipper_request(std::string_view payload) {
  if (payload.empty()) return std::unexpected("empty_frame");
  // The command decoder's caps: no NUL, bounded nesting, one value.
  auto j = decode_command_json(payload);
  // Valid JSON that is an array or a bare value gets the same code, since the handlers look
  // members up by key.
  if (!j || !j->is_object()) return std::unexpected("not_json");
  return std::move(*j);
}

// A member of the wrong type counts as absent, so a numeric "title" is answered with
// "missing_member".
std::optional<std::string> text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// n counts bytes, so the text is twice as long: 16 gives 32 digits. The size test comes first so
// that the span never reaches past the array.
std::optional<std::string> random_hex(size_t n) {
  std::array<uint8_t, 32> bytes{};
  if (n > bytes.size() || !secure_random(std::span<uint8_t>(bytes.data(), n))) return std::nullopt;
  return hex_lower(ByteView(bytes.data(), n));
}

// A challenge below 1,000,000, without modulo bias.
std::optional<uint32_t> random_code() {
  for (;;) {
    std::array<uint8_t, 4> b{};
    if (!secure_random(b)) return std::nullopt;
    const uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // 4,294,000,000 is the largest multiple of 1,000,000 that fits in 32 bits. Without the redraw,
    // the 967,296 values from there up would make the codes 0 to 967,295 slightly more likely.
    // 4,293,999,999 gives 999,999, while 4,294,000,000 is drawn again.
    if (v < 4'294'000'000u) return v % 1'000'000u;
  }
}

std::string reply(Json j) { return json_text(j); }

// The stored pairing list of `vault`, read under its own keys; none when it
// is not the unlocked active vault or its document cannot be read.
std::optional<std::vector<PairedExtension>> stored_pairings(App& app, UnlockHandles& h, const VaultId& vault) {
  auto base = app.folders().app_data;
  // When no vault is active, active_id() is empty and differs from every id, so a locked state
  // also ends here.
  if (!base || h.state->slots.active_id() != vault) return std::nullopt;
  // The prefs are read again on each call, which lets handle_clip notice a pairing revoked during
  // its wait.
  auto prefs = prefs::read_prefs_if_readable(vault_root_for_id(*base, vault), *h.state);
  if (!prefs) return std::nullopt;
  return std::move(prefs->paired_extensions);
}

std::string handle_pair(App& app, const Json& request) {
  auto extension = text_member(request, "extensionId");
  if (!extension) return clipper_error_reply("missing_member");
  if (extension->empty() || extension->size() > kMaxExtensionIdBytes) return clipper_error_reply("missing_member");
  auto registry = app.state<ClipperPairingRegistry>();
  auto dispatches = app.state<PairingDispatchRegistry>();
  if (!registry || !dispatches) return clipper_error_reply("unavailable");
  auto request_id = random_hex(16);
  auto code = random_code();
  if (!request_id || !code) return clipper_error_reply("unavailable");
  // The dispatch is registered before the pairing is offered and the event emitted, so even an
  // immediate answer finds it.
  auto channel = dispatches->register_pending(*request_id);
  if (!channel) return clipper_error_reply("unavailable");
  if (!registry->offer_pending(PendingPairing{*extension, *request_id, *code})) {
    // Another pairing holds the single slot. The dispatch registered above has no waiter now and
    // must be taken out again.
    dispatches->take_pending(*request_id);
    return clipper_error_reply("busy");
  }
  char challenge[16];
  // The padding keeps leading zeros: 42 is shown as "000042". random_code stays below 1,000,000,
  // so six digits and the terminator fit.
  std::snprintf(challenge, sizeof challenge, "%06u", *code);
  app.emit("clipper://pairing-pending",
           Json{{"extension_id", *extension}, {"challenge", challenge}, {"request_id", *request_id}});
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "pair"}, {"outcome", "pending"}});
  auto outcome = await_dispatch(*dispatches, *request_id, channel, kDispatchTimeout);
  // Whatever came of it, this request's pending pairing is over.
  registry->withdraw_pending(*request_id);
  if (!outcome) return clipper_error_reply("timeout");
  if (std::holds_alternative<PairingRejected>(*outcome)) return clipper_error_reply("rejected");
  if (std::holds_alternative<PairingOther>(*outcome)) return clipper_error_reply("declined");
  // The token the interface hands back must be the one the acceptance stored.
  auto& accepted = std::get<PairingAccepted>(*outcome);
  // This also fails when the pairing was revoked after its acceptance. The check must come before
  // the move below, which takes the token out of the outcome.
  const bool held = registry->holds_live_token(*extension, accepted.token);
  std::string token = std::move(accepted.token);
  if (!held) {
    secure_wipe(token.data(), token.size());
    return clipper_error_reply("token_mismatch");
  }
  std::string out = reply(Json{{"type", "paired"}, {"token", token}});
  // The reply is built first, because the wipe overwrites the characters it is copied from.
  secure_wipe(token.data(), token.size());
  return out;
}

std::string handle_clip(App& app, const Json& request) {
  auto extension = text_member(request, "extensionId");
  auto token = text_member(request, "token");
  auto url = text_member(request, "url");
  auto title = text_member(request, "title");
  auto markdown = text_member(request, "markdown");
  if (!extension || !token || !url || !title || !markdown) return clipper_error_reply("missing_member");
  std::optional<std::string> folder;
  // An absent or null folder means none was chosen; another non-text value is refused rather than
  // ignored.
  if (auto it = request.find("folder"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return clipper_error_reply("invalid_folder");
    folder = it->get<std::string>();
    if (!valid_clip_folder(*folder)) return clipper_error_reply("invalid_folder");
    // An empty folder becomes no folder, so the event and the note request see a single form of
    // "none".
    if (folder->empty()) folder.reset();
  }
  auto handles = app.state<UnlockHandles>();
  auto dispatches = app.state<ClipDispatchRegistry>();
  if (!handles || !dispatches) return clipper_error_reply("unavailable");
  // The vault the note goes into is fixed here; its own stored list decides.
  auto vault = handles->state->slots.active_id();
  if (!vault) return clipper_error_reply("locked");
  auto paired = stored_pairings(app, *handles, *vault);
  // No list means the vault cannot be read; a readable list without a matching token gives
  // "not_paired" below.
  if (!paired) return clipper_error_reply("locked");
  if (!live_token_in(*paired, *extension, *token)) return clipper_error_reply("not_paired");

  auto request_id = random_hex(16);
  if (!request_id) return clipper_error_reply("unavailable");
  auto channel = dispatches->register_pending(*request_id);
  if (!channel) return clipper_error_reply("unavailable");
  // The event carries neither the token nor the markdown; the interface gets just what describes
  // the clip.
  app.emit("clipper://clip-pending", Json{{"request_id", *request_id},
                                          {"extension_id", *extension},
                                          {"url", *url},
                                          {"title", *title},
                                          {"folder", folder ? Json(*folder) : Json(nullptr)}});
  auto outcome = await_dispatch(*dispatches, *request_id, channel, kDispatchTimeout);
  if (!outcome) return clipper_error_reply("timeout");
  if (std::holds_alternative<ClipLocked>(*outcome)) return clipper_error_reply("locked");
  // Whatever outcome is left after these tests counts as approval, so a new kind of refusal needs
  // its own test here.
  if (std::holds_alternative<ClipOther>(*outcome)) return clipper_error_reply("declined");

  // The user's approval may come after a lock or a revocation: check again.
  paired = stored_pairings(app, *handles, *vault);
  // A switch to another vault during the wait ends here too, because the vault asked for is the
  // one fixed before it.
  if (!paired) return clipper_error_reply("locked");
  if (!live_token_in(*paired, *extension, *token)) return clipper_error_reply("not_paired");
  notes::NotesContext ctx{*handles->state, handles->hooks, local_vault_io(), *handles->paths, {}, {},
                          [state = handles->state](const Path& root) { return prefs::read_prefs_if_readable(root, *state); }};
  ctx.only_vault = *vault;
  ctx.check_event_note = vault_indices::note_calendar_entry;
  // The url went into the event but is not part of this request, so it reaches the note only if
  // the markdown contains it.
  auto created = run_to_end(notes::host_create_note(ctx, notes::NewNoteRequest{*title, std::move(*markdown), folder}));
  if (!created) return clipper_error_reply("note_failed");
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "clip"}, {"outcome", "note_created"}});
  return reply(Json{{"type", "clipped"}, {"note_id", *created}});
}

}  // namespace

bool valid_clip_folder(std::string_view folder) {
  if (folder.size() > kMaxFolderBytes) return false;
  if (folder.empty()) return true;
  if (folder.front() == '/' || folder.front() == '~') return false;
  size_t start = 0;
  // The <= gives a trailing slash one more round: for "Inbox/" start reaches 6, the size, and the
  // empty part is refused. For "Inbox/Web" start ends at 10, past the size of 9, and the loop
  // stops.
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view part = folder.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // As unsigned char, UTF-8 bytes from 0x80 up are not taken for negative values below 0x20, so
    // accented names pass.
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    start = end + 1;
  }
  return true;
}

std::string clipper_error_reply(std::string_view code) { return reply(Json{{"type", "error"}, {"error", code}}); }

std::string handle_clipper_message(App& app, std::string_view payload) {
  auto request = decode_clipper_request(payload);
  // The decoder's error text is already a reply code and goes out unchanged.
  if (!request) return clipper_error_reply(request.error());
  auto type = text_member(*request, "type");
  if (!type) return clipper_error_reply("missing_member");
  if (*type == "pair") return handle_pair(app, *request);
  if (*type == "clip") return handle_clip(app, *request);
  return clipper_error_reply("unknown_type");
}

}  // namespace zuvo::desktop
