// {"driver":"ai_seed", "chats":{catalog}, "conversations":{"<hex>":{doc}},
//  "memory":{catalog}, "entries":{"<hex>":"<text>"}, "personality":[...],
//  "chat_tombstones":["<hex>"], "memory_tombstones":["<hex>"],
//  "remove":["<path under the vault>"]}   writes what it is given
// {"driver":"ai_read"}            the same stores, opened
//   (in a member vault both go through the person profile, as the chats and
//   memory features do: the profile key, "vault.person-ai" as the storage)
// {"driver":"ai_profile_seal","text":...}   the text sealed as this person's
//   profile of the active member vault: {"sealed_hex","path"} of its server copy
// {"driver":"random_source","fails":true}   the random source fails (false: restored)
// {"driver":"memory_host","op":"entries"|"personality"} / {"driver":"memory_host",
//  "op":"remember","text":...,"entryId":...,"sourcePaths":[...]}   the agent's memory host
// {"driver":"live_open","noteId":...} / {"driver":"live_take","noteId":...}
// {"driver":"live_edit","noteId":...,"text":...}   a local edit, written and left to send
// {"driver":"agent_write_batch","items":[{"noteId","markdown","base"?}]}
//   the agent host's approved writes (the agent feature calls it later)
#include "tests/headless/ai_test_routes.h"

#include <chrono>

#include "core/plugins/agent/vault/memory.h"
#include "core/plugins/agent/vault/note_writes.h"
#include "core/plugins/agent_memory/personality.h"
#include "core/plugins/agent_memory/store.h"
#include "core/plugins/chats/store.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/live/session/commands.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/person_ai/store.h"
#include "core/plugins/person_ai/tombstone_queue.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/sync/planes/ai_merge.h"
#include "core/plugins/sync/state/sync_files.h"
#include "desktop/shell/core_runtime.h"
#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/agent_personality_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"
#include "protocol/person_profile_blob.h"
#include "protocol/subkey.h"

namespace zuvo::desktop {

#ifdef ZUVO_TEST_HOOKS
namespace {

// What seed and read_back work on: the vault's root and id together with copies of its keys, so it
// does not lean on the unlock slot after it is built. It is filled by position in active_vault and
// member_vault, so a new or moved field must be matched in both.
struct Vault {
  KeyTier tier;
  Path root;
  // The vault's generation as the probe of vault.meta reports it. Key derivation and most of the
  // seal and open calls take it, so it has to come from the same vault as the keys.
  bool x5 = true;
  std::array<uint8_t, 16> vault_id{};
  // The key that key() derives the store subkeys from: the vault's own owner key, or in a member
  // vault the key that person_ai_target gives.
  Key32 owner;
  notes::NoteKeys keys;
  // Set for a member vault: the person profile the stores live in.
  std::unique_ptr<person_ai::PersonAiStore> profile;
  // The one place that chooses between disk and profile. Seeding and reading the AI stores through
  // io() lets the same code serve both kinds of vault; a direct local_vault_io() call there would
  // miss a member's stores.
  VaultIo& io() const { return profile ? static_cast<VaultIo&>(*profile) : local_vault_io(); }
};

// Gives none when no vault is active, when the vault has no owner key, or when its root or
// vault.meta cannot be read. The caller sees one answer for all of these.
std::optional<Vault> active_vault(App& app) {
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return std::nullopt;
  auto av = handles->state->slots.active_vault();
  if (!av || !av->owner_key) return std::nullopt;
  auto root = vault_root_for(*handles->paths, av->id);
  if (!root) return std::nullopt;
  auto probe = run_to_end(prefs::probe_vault_generation(local_vault_io(), *root / "vault.meta"));
  if (!probe) return std::nullopt;
  // The closing nullptr leaves `profile` unset, which is what makes io() pick the local files.
  Vault v{av->tier.copy(), *root, probe->zuv_family, probe->vault_id.bytes, av->owner_key->copy(),
          notes::NoteKeys{av->items_key.copy(), av->meta_vault_id.bytes}, nullptr};
  return v;
}

// A member vault's stores, loaded from the person profile.
std::optional<Vault> member_vault(App& app) {
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return std::nullopt;
  auto av = handles->state->slots.active_vault();
  // Only a vault held through its group passes; one that is not group-only is left to
  // active_vault.
  if (!av || !av->group_only()) return std::nullopt;
  auto root = vault_root_for(*handles->paths, av->id);
  auto target = person_ai::person_ai_target(*handles->state);
  if (!root || !target) return std::nullopt;
  auto probe = run_to_end(prefs::probe_vault_generation(local_vault_io(), *root / "vault.meta"));
  // This loads the profile's state as it is now. A caller that means to change it must already
  // hold person_ai_state_lock(), or a change made between the load and the write could be lost.
  auto store = run_to_end(person_ai::load_person_ai_state(local_vault_io(), *root, *handles->state));
  if (!probe || !store) return std::nullopt;
  // The person profile's key takes the place of the owner key here, so key() derives the member's
  // subkeys with no special case.
  return Vault{av->tier.copy(), *root, probe->zuv_family, probe->vault_id.bytes, std::move(*target),
               notes::NoteKeys{av->items_key.copy(), av->meta_vault_id.bytes}, std::move(store)};
}

// A view that borrows the string's memory. Passing a temporary such as `doc.dump()` works only
// because the temporary lives until the end of the full expression that seals it; keeping the view
// in a variable would leave it dangling.
ByteView bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// The label keeps the stores' keys apart: the chats catalog uses ChatsCatalog and the
// conversations use Chats. Seed and read_back must name the same label for a store, or what was
// written will not open.
Key32 key(const Vault& v, SubkeyLabel l) { return derive_subkey(v.x5, v.owner.span(), l); }

// The result of creating the folder is dropped on purpose: if the folder is missing after that,
// the write fails and its result is the answer. An existing file is replaced.
bool write(VaultIo& io, const Path& p, Bytes b) {
  (void)run_to_end(io.create_dir_all(p.parent_path()));
  return run_to_end(io.write(p, std::move(b), WriteOptions::replace())).has_value();
}

// The stores' write locks, as every real writer takes them, so a cycle
// of the device's own loop never runs halfway through a seed.
asio::awaitable<std::pair<SemaphoreGuard, SemaphoreGuard>> store_locks() {
  // Chats first, then memory. Code that holds both locks at once must take them in this order, or
  // two holders could wait for each other.
  auto chats_guard = co_await chats::chats_store_lock().lock();
  auto memory_guard = co_await agent_memory::memory_write_lock().lock();
  // The guards move out with the pair, so both locks stay held until the caller lets the pair go.
  co_return std::pair{std::move(chats_guard), std::move(memory_guard)};
}

// Writes just the stores named in the line, in the fixed order below, and stops at the first
// failure; what was written before that stays. The order shows in the result: a path under
// "remove" that "conversations" also wrote ends up deleted, while one that "entries" writes exists
// afterwards, because the removal runs between the two.
Json seed(const Vault& v, const Json& in) {
  const Id16View vault(v.vault_id);
  // Held by name to the end of the function. As an unnamed temporary the guards would be released
  // before the first write.
  const auto held = run_to_end(store_locks());
  if (in.contains("ai_enabled")) {
    // The preferences take their key from the tier and not from `owner`, and go through the local
    // files even in a member vault, unlike the stores below.
    const Key32 key = singleton_subkey(v.tier, v.x5, 1);
    AccountHash id{};
    id.bytes = v.vault_id;
    const Path path = v.root / std::string(sync::kPrefsFile);
    // The document is loaded, changed in one field and sealed again, so the other preferences it
    // holds are carried over.
    auto loaded = run_to_end(prefs::load_prefs_or_defaults(local_vault_io(), path, key.span(), id));
    loaded.document.ai_enabled = in["ai_enabled"].get<bool>();
    auto sealed = prefs::seal_prefs_blob(v.x5, key.span(), id, loaded.document);
    if (!sealed || !write(local_vault_io(), path, *sealed)) return Json{{"error", "prefs"}};
  }
  if (in.contains("chats")) {
    auto sealed = seal_chats_catalog(v.x5, key(v, SubkeyLabel::ChatsCatalog).span(), vault, bytes_of(in["chats"].dump()));
    if (!sealed || !write(v.io(), sync::chats_file_path(v.root), *sealed)) return Json{{"error", "chats"}};
  }
  if (in.contains("conversations"))
    for (const auto& [hex, doc] : in["conversations"].items()) {
      // The id must be 16 bytes in lower-case hex, so 32 digits. Its bytes go into the seal and
      // its text names the file, which lets read_back recover the id from the file name alone.
      auto id = parse_lower_hex_16(hex);
      if (!id) return Json{{"error", "conversation id"}};
      auto sealed = chats::seal_conversation_blob(v.x5, key(v, SubkeyLabel::Chats).span(), vault, *id, bytes_of(doc.dump()));
      if (!sealed || !write(v.io(), chats::chat_blob_path(v.root, hex), *sealed)) return Json{{"error", "conversation"}};
    }
  if (in.contains("chat_tombstones")) {
    // The lines are gathered first and written as one file, so this list replaces a queue that was
    // there before. A bad id or a failing random source returns before that write and leaves the
    // old queue as it was.
    std::string lines;
    for (const auto& hex : in["chat_tombstones"]) {
      auto id = parse_lower_hex_16(hex.get<std::string>());
      // A fresh marker of 24 random bytes for each entry, so seeding the same id twice gives two
      // different lines.
      std::array<uint8_t, 24> marker{};
      if (!id || !secure_random(marker)) return Json{{"error", "tombstone"}};
      lines += person_ai::format_tombstone_entry(*id, marker) + "\n";
    }
    if (!write(v.io(), person_ai::tombstone_queue_path(person_ai::kChatsRecords, v.root), Bytes(lines.begin(), lines.end()))) return Json{{"error", "queue"}};
  }
  if (in.contains("memory_tombstones"))
    for (const auto& hex : in["memory_tombstones"]) {
      auto id = parse_lower_hex_16(hex.get<std::string>());
      // Unlike the chat tombstones, these go one by one through the feature's own queue function.
      // When one id is bad, those before it have already been handed over.
      if (!id || !run_to_end(person_ai::queue_tombstone(person_ai::kMemoryRecords, v.io(), v.root, *id)))
        return Json{{"error", "memory tombstone"}};
    }
  // The results are ignored, so naming a file that does not exist is no error. The paths are
  // relative to the vault root and go through io(), so in a member vault they reach the profile.
  if (in.contains("remove"))
    for (const auto& rel : in["remove"]) (void)run_to_end(v.io().remove_file(v.root / rel.get<std::string>()));
  if (in.contains("memory")) {
    auto sealed = seal_agent_memory_catalog_blob(v.x5, key(v, SubkeyLabel::AgentMemoryCatalog).span(), vault,
                                                 bytes_of(in["memory"].dump()));
    if (!sealed || !write(v.io(), sync::agent_memory_file_path(v.root), *sealed)) return Json{{"error", "memory"}};
  }
  if (in.contains("entries"))
    for (const auto& [hex, text] : in["entries"].items()) {
      auto id = parse_lower_hex_16(hex);
      if (!id) return Json{{"error", "entry id"}};
      // The given text is wrapped in the record form of a memory entry, with no source
      // conversation. Reading back therefore gives an object with both fields and not the bare
      // text.
      Json record = {{"source_conversation", nullptr}, {"text", text}};
      auto sealed = agent_memory::seal_agent_memory_blob(v.x5, key(v, SubkeyLabel::AgentMemory).span(), vault, *id,
                                                         bytes_of(record.dump()));
      if (!sealed || !write(v.io(), agent_memory::memory_entry_path(v.root, hex), *sealed)) return Json{{"error", "entry"}};
    }
  if (in.contains("personality")) {
    std::vector<agent_memory::PersonalityDirective> list;
    // Both fields are required here: a directive without "text" or "updated_at" has no default to
    // fall back on.
    for (const auto& d : in["personality"]) list.push_back({d["text"].get<std::string>(), d["updated_at"].get<uint64_t>()});
    auto sealed = seal_personality_blob(v.x5, key(v, SubkeyLabel::AgentPersonality).span(), vault,
                                        bytes_of(agent_memory::encode_personality(list)));
    if (!sealed || !write(v.io(), sync::personality_file_path(v.root), *sealed)) return Json{{"error", "personality"}};
  }
  return Json{{"ok", nullptr}};
}

// Each store opened; a file that does not open reads as "unreadable".
Json read_back(const Vault& v) {
  // A missing catalog or personality file leaves its field out of the answer, while one that is
  // there but does not open gives "unreadable". "conversations" and "entries" are present in any
  // case, as {} when the folder cannot be listed.
  const Id16View vault(v.vault_id);
  Json out = Json::object();
  auto read = [&](const Path& p) { return run_to_end(v.io().read(p)); };
  // Exceptions are off, so opened text that is not JSON gives a discarded value and does not end
  // the read of the other stores.
  auto parse = [](ByteView b) { return Json::parse(text_of(b), nullptr, false); };
  if (auto b = read(sync::chats_file_path(v.root))) {
    auto plain = open_chats_catalog_blob(key(v, SubkeyLabel::ChatsCatalog).span(), vault, *b);
    out["chats"] = plain ? parse(plain->view()) : Json("unreadable");
  }
  Json convs = Json::object();
  if (auto list = run_to_end(v.io().list_dir(sync::conversations_dir(v.root))))
    for (const auto& e : *list) {
      // The file name is the id the blob was sealed under. A name that is not 32 lower-case hex
      // digits, `x.tmp` for one, is skipped and not reported as unreadable, and so is a file that
      // cannot be read.
      auto id = parse_lower_hex_16(e.name);
      auto b = read(chats::chat_blob_path(v.root, e.name));
      if (!id || !b) continue;
      auto plain = chats::open_conversation_blob(v.x5, key(v, SubkeyLabel::Chats).span(), vault, *id, *b);
      convs[e.name] = plain ? parse(plain->view()) : Json("unreadable");
    }
  out["conversations"] = convs;
  if (auto b = read(sync::agent_memory_file_path(v.root))) {
    auto plain = decode_agent_memory_catalog_blob(v.x5, key(v, SubkeyLabel::AgentMemoryCatalog).span(), vault, *b);
    out["memory"] = plain ? parse(plain->view()) : Json("unreadable");
  }
  Json entries = Json::object();
  if (auto list = run_to_end(v.io().list_dir(sync::memory_entries_dir(v.root))))
    for (const auto& e : *list) {
      // The same rule as for conversations: names that are not ids are passed over, and the id
      // from the name is needed to open the blob.
      auto id = parse_lower_hex_16(e.name);
      auto b = read(agent_memory::memory_entry_path(v.root, e.name));
      if (!id || !b) continue;
      auto plain = agent_memory::open_agent_memory_blob(v.x5, key(v, SubkeyLabel::AgentMemory).span(), vault, *id, *b);
      entries[e.name] = plain ? parse(plain->view()) : Json("unreadable");
    }
  out["entries"] = entries;
  if (auto b = read(sync::personality_file_path(v.root))) {
    auto plain = decode_personality_blob(v.x5, key(v, SubkeyLabel::AgentPersonality).span(), vault, *b);
    out["personality"] = plain ? parse(plain->view()) : Json("unreadable");
  }
  return Json{{"ok", out}};
}

// The live open command itself, on the vault session's handles.
Json live_open(App& app, const std::string& note) {
  auto registry = app.state<live::LiveRegistry>();
  auto handles = app.state<UnlockHandles>();
  if (!registry || !handles) return Json{{"error", "no registry"}};
  notes::NotesContext notes = notes_context(*handles);
  live::LiveContext ctx{notes, registry, nullptr};
  // The command runs to its end here, so the contexts can be plain locals of this function.
  auto opened = run_to_end(live::live_session_open(ctx, note));
  if (!opened) return Json{{"error", live::kind_name(opened.error().kind)}};
  return Json{{"ok", nullptr}};
}

// A local edit of an open session: its text replaced, the session written
// to its note, and the change left for the awareness channel to send.
Json live_edit(App& app, const std::string& note, const std::string& text) {
  auto registry = app.state<live::LiveRegistry>();
  auto handles = app.state<UnlockHandles>();
  if (!registry || !handles) return Json{{"error", "no registry"}};
  // The callback gets null when no session is open for the note, and turns that into an error
  // answer instead of touching the document. The session pointer is for use inside the callback
  // only.
  Json edited = registry->with_session(note, [&](live::LiveSession* s) {
    if (!s) return Json{{"error", "no session"}};
    // Wall-clock time in milliseconds since the epoch; one second is 1000 here.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    if (!live::replace_crdt_text(s->doc, text, now)) return Json{{"error", "edit"}};
    // Reached only once the text was replaced, so a failed edit is not recorded as a local change.
    live::record_last_local_change(*s);
    return Json{{"ok", nullptr}};
  });
  // The test is for the key and not its value, because a successful edit answers {"ok": null}. An
  // edit that failed returns here and nothing is flushed.
  if (!edited.contains("ok")) return edited;
  notes::NotesContext notes = notes_context(*handles);
  live::LiveContext ctx{notes, registry, nullptr};
  // Done after with_session has returned, since the flush gets the registry and looks up the
  // note's session itself. If it fails, the edit is already in the open document and only the
  // writing is reported as failed.
  auto flushed = run_to_end(live::flush_live_session(ctx, note));
  if (!flushed) return Json{{"error", live::kind_name(flushed.error().kind)}};
  return edited;
}

Json live_take(App& app, const std::string& note) {
  auto registry = app.state<live::LiveRegistry>();
  if (!registry) return Json{{"error", "no registry"}};
  Json splices = Json::array();
  // The splices are taken before the text is read, in that order within the answer too. Without a
  // text for the note, "text" is null and the line still answers "ok".
  for (const auto& s : registry->take_remote_splices(note))
    splices.push_back(Json{{"from", s.from}, {"to", s.to}, {"insert", s.insert}});
  auto text = registry->session_text(note);
  return Json{{"ok", {{"splices", splices}, {"text", text ? Json(*text) : Json(nullptr)}}}};
}

Json agent_write(App& app, const Json& in) {
  auto handles = app.state<UnlockHandles>();
  if (!handles) return Json{{"error", "no session"}};
  std::vector<agent::AgentWriteItem> items;
  for (const auto& i : in.value("items", Json::array())) {
    agent::AgentWriteItem item{i.value("noteId", ""), i.value("markdown", ""), std::nullopt};
    // Left empty when the line gives no base, so a test can send writes with and without one.
    if (i.contains("base")) item.base = i["base"].get<std::string>();
    items.push_back(std::move(item));
  }
  notes::NotesContext notes = notes_context(*handles);
  auto done = run_to_end(agent::agent_write_batch(notes, app.state<live::LiveRegistry>(), std::move(items)));
  if (done) return Json{{"ok", nullptr}};
  // Only the calendar refusal is told apart; the other kinds all read "Write". "written" is passed
  // on from the error, so a test can see how far a batch got before it was refused.
  const bool calendar = done.error().kind == agent::NoteWriteRefusalKind::Calendar;
  return Json{{"error", {{"kind", calendar ? "Calendar" : "Write"}, {"written", done.error().written}}}};
}

// The agent's memory host, as a run calls it.
Json memory_host_route(App& app, const Json& in) {
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return Json{{"error", "no vault session"}};
  // Built anew for this line from the session's handles, so nothing is carried over in the adapter
  // between two memory host lines.
  agent::MemoryHostAdapter host(*handles->paths, *handles->state, handles->hooks, local_vault_io());
  const std::string op = in.value("op", "");
  // Reduces an error to its code, so tests compare a short string and not a message.
  auto refused = [](agent::AgentError e) { return Json{{"error", std::string(agent::agent_error_code(e))}}; };
  if (op == "entries") {
    auto entries = run_to_end(host.memory_entries());
    if (!entries) return refused(entries.error());
    Json out = Json::array();
    for (const auto& e : *entries) out.push_back(Json{{"id", e.id}, {"text", e.text}, {"seeded", e.seeded}});
    return Json{{"ok", out}};
  }
  if (op == "personality") {
    auto list = run_to_end(host.personality());
    if (!list) return refused(list.error());
    Json out = Json::array();
    for (const auto& d : *list) out.push_back(Json{{"text", d.text}, {"updated_at", d.updated_at}});
    return Json{{"ok", out}};
  }
  // Any op other than "entries" and "personality" ends up here, including a missing one.
  agent::RememberRequest req{in.value("text", ""), in.value("sourceConversation", std::string(32, '0')), {},
                             std::nullopt};
  // Only a string sets the entry id; null or a missing field leaves it empty, as in a request that
  // names no entry.
  if (in.contains("entryId") && in["entryId"].is_string()) req.entry_id = in["entryId"].get<std::string>();
  if (in.contains("sourcePaths"))
    for (const auto& p : in["sourcePaths"]) req.source_paths.push_back(p.get<std::string>());
  auto outcome = run_to_end(host.remember(std::move(req)));
  if (!outcome) return refused(outcome.error());
  return Json{{"ok", {{"id", outcome->id}, {"quarantined", outcome->quarantined}}}};
}

Json profile_seal(App& app, const std::string& text) {
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state) return Json{{"error", "no vault state"}};
  // member_vault loads the whole profile, so this line fails not only outside a member vault but
  // also when the profile's state does not load, even if the profile keys are there.
  auto m = member_vault(app);
  auto keys = handles->state->person.profile_keys();
  if (!m || !keys) return Json{{"error", "no member vault with a person profile"}};
  // The text is sealed as it comes, with no check of its form, so a test can also make a profile
  // whose content does not parse.
  auto sealed = seal_person_profile_blob(keys->key.span(), keys->id, m->vault_id,
                                         ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!sealed) return Json{{"error", "sealing failed"}};
  // Nothing is stored or sent here; the test gets the sealed bytes and the place they belong. The
  // 16-byte vault id becomes 32 hex digits in the path, between "/b2b/vaults/" and "/profiles/".
  return Json{{"ok",
               {{"sealed_hex", hex_lower(*sealed)},
                {"path", "/b2b/vaults/" + hex_lower(m->vault_id) + "/profiles/" + hex_lower(keys->id)}}}};
}

}  // namespace

// The checks go from the least needed to the most: the random source needs no vault, the memory
// host and profile seal look up what they need themselves, and an unknown action gives none before
// any vault is looked for. A new action must be added to the list below as well, or it is answered
// with none.
std::optional<Json> ai_test_route(App& app, const Json& in) {
  const std::string action = in.value("driver", "");
  if (action == "random_source") {
    // The replaced source stays in place for the lines that follow, until one arrives with "fails"
    // false or absent. A test that sets it has to restore it.
    if (in.value("fails", false)) set_random_source_for_testing([](std::span<uint8_t>) { return false; });
    else set_random_source_for_testing(nullptr);
    return Json{{"ok", nullptr}};
  }
  if (action == "memory_host") return memory_host_route(app, in);
  if (action == "ai_profile_seal") return profile_seal(app, in.value("text", ""));
  if (action != "ai_seed" && action != "ai_read" && action != "live_open" && action != "live_take" &&
      action != "live_edit" && action != "agent_write_batch")
    return std::nullopt;
  // Handled before the vault lookup, so it does not ask for an owner key, which the live lines
  // further down do.
  if (action == "agent_write_batch") return agent_write(app, in);
  if (action == "ai_seed" || action == "ai_read") {
    auto handles = app.state<UnlockHandles>();
    // Once the slot is flagged for a person profile there is no way back to the owner's path: a
    // profile that does not load is an error, not a reason to seed the local files.
    if (handles && handles->state && person_ai::slot_person_ai_flag(*handles->state)) {
      // Every change of a profile is made under its lock, from the load on.
      std::optional<SemaphoreGuard> held;
      // Taken before member_vault loads the profile and kept until seed has returned. The stores'
      // own locks are taken inside seed, so the order is profile, chats, memory. Reading changes
      // nothing and goes without this lock.
      if (action == "ai_seed") held.emplace(run_to_end(person_ai::person_ai_state_lock().lock()));
      auto m = member_vault(app);
      if (!m) return Json{{"error", "the person profile of this member vault does not load"}};
      return action == "ai_seed" ? seed(*m, in) : read_back(*m);
    }
  }
  // The live lines do not use `v` itself; for them it stands as the condition that a vault with an
  // owner key is unlocked.
  auto v = active_vault(app);
  if (!v) return Json{{"error", "no unlocked vault with an owner key"}};
  if (action == "ai_seed") return seed(*v, in);
  if (action == "ai_read") return read_back(*v);
  if (action == "live_open") return live_open(app, in.value("noteId", ""));
  if (action == "live_edit") return live_edit(app, in.value("noteId", ""), in.value("text", ""));
  // The one action left after the checks above, so it needs no test of its own; an action added to
  // the list but not handled before this point would land here.
  return live_take(app, in.value("noteId", ""));
}
#else
std::optional<Json> ai_test_route(App&, const Json&) { return std::nullopt; }
#endif

}  // namespace zuvo::desktop
