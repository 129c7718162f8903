// The person profile merge and its per-cycle sync with the server.
#include "core/plugins/sync/person/person_ai_sync.h"

#include "core/log.h"
#include "core/plugins/person_ai/record_store.h"
#include "core/plugins/person_ai/store.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/person/profile_codecs.h"
#include "core/plugins/sync/planes/ai_merge.h"
#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"
#include "protocol/person_profile_blob.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sync {
namespace {

using person_ai::PersonAiState;

// The view borrows the bytes of b, so whatever holds them must outlive it.
std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An empty personality counts as 0, so in the merge it loses to a remote one with a later time
// and, as the local side, wins a tie.
uint64_t newest(const PersonalityView& v) {
  uint64_t n = 0;
  for (const auto& d : v) n = std::max(n, d.updated_at);
  return n;
}

// An empty string counts as no pin, so a pin field that is set but blank can still be filled in.
bool has_pin(const std::optional<std::string>& pin) { return pin && !pin->empty(); }

// JSON the merge builds (a catalog, the personality) moved into wiped
// storage, the text it was built in cleared: it is the person's own words.
SecretBytes merged_plaintext(std::string text) {
  // The text arrives by value: callers hand over a temporary, so the buffer wiped here is the one
  // the JSON was built in. A named string passed in would leave the caller's copy unwiped. The
  // wipe covers the capacity, not just the size, to reach spare bytes behind the text.
  SecretBytes out{std::string_view(text)};
  secure_wipe(text.data(), text.capacity());
  return out;
}

// One catalog kind's steps: its file key, subkey, reader, merge and sealer.
template <typename Catalog>
struct CatalogMerge {
  Catalog merged;
  std::optional<std::string> hex;  // none: no entry
  // Judged by catalog content rather than by sealed bytes, and independent of whether hex is set.
  bool remote_lacks = false;
};

// Opens both sides' catalogs, merges them and picks the sealed hex to store. An existing hex is
// reused where the content allows, because the sync compares states as strings: sealing the same
// content again could look like a change and cause a needless write.
template <typename Catalog, typename Open, typename Merge, typename Seal>
Result<CatalogMerge<Catalog>, ProfileMergeFailed> merge_catalog(const PersonAiState& local,
                                                                const PersonAiState& remote, std::string_view key,
                                                                Open open, Merge merge, Seal seal) {
  // open has three outcomes: a failure, no entry, or a catalog. No entry merges as an empty
  // catalog, while a failure ends the merge, so an unreadable catalog is not mistaken for an empty
  // one and replaced.
  auto l = open(local.files);
  auto r = open(remote.files);
  if (!l || !r) return std::unexpected(ProfileMergeFailed{});
  CatalogMerge<Catalog> out;
  out.merged = merge(l->value_or(Catalog{}), r->value_or(Catalog{}));
  // With no remote catalog, the remote lacks something exactly when the merged one has rows.
  const bool same_as_remote = *r ? out.merged == **r : out.merged.empty();
  out.remote_lacks = !same_as_remote;
  // An empty result leaves hex unset, so the caller writes no entry for this catalog.
  if (out.merged.empty()) return out;
  // The local hex is tried first. When both sides hold the same content under different sealed
  // bytes, this device keeps its own string and its state stays equal to what is on disk.
  if (*l && out.merged == **l) {
    out.hex = local.files.at(std::string(key));
  } else if (*r && same_as_remote) {
    out.hex = remote.files.at(std::string(key));
  } else {
    auto sealed = seal(out.merged);
    if (!sealed) return std::unexpected(ProfileMergeFailed{});
    out.hex = hex_lower(*sealed);
  }
  return out;
}

// The pointer leads into the map, so it holds only while that element stays there; null means the
// key is absent.
const std::string* find(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

struct ConversationPick {
  std::string hex;
  // True when the chosen conversation has content the remote copy does not, which makes an upload
  // necessary.
  bool remote_lacks = false;
};

// Joins two sealed copies of one conversation. Both are decoded, opened and read; an id, hex text
// or blob that fails stops the whole profile merge. remote_newer matters only when a side cannot
// be merged turn by turn.
Result<ConversationPick, ProfileMergeFailed> merge_conversation_files(const std::string& id, const std::string& l_hex,
                                                                      const std::string& r_hex, bool x5,
                                                                      KeyView chats_key, Id16View vault_id,
                                                                      bool remote_newer) {
  auto conversation = parse_conversation_id(id);
  if (!conversation) return std::unexpected(ProfileMergeFailed{});
  auto l_bytes = person_ai::person_ai_hex_decode(l_hex);
  auto r_bytes = person_ai::person_ai_hex_decode(r_hex);
  if (!l_bytes || !r_bytes) return std::unexpected(ProfileMergeFailed{});
  auto l_plain = chats::open_conversation_blob(x5, chats_key, vault_id, *conversation, *l_bytes);
  auto r_plain = chats::open_conversation_blob(x5, chats_key, vault_id, *conversation, *r_bytes);
  if (!l_plain || !r_plain) return std::unexpected(ProfileMergeFailed{});
  auto l_doc = read_conversation_doc(text_of(l_plain->view()));
  auto r_doc = read_conversation_doc(text_of(r_plain->view()));
  // Turns without ids do not merge turn by turn: the side whose catalog row
  // is newer keeps its whole conversation, as memory entries do.
  if (!l_doc || !r_doc) {
    // Identical hex needs no upload whichever version is higher. With local version 3 and remote 5
    // the remote copy is taken; with 4 on both sides and different hex the local copy is kept and
    // marked as lacking on the remote.
    if (remote_newer || l_hex == r_hex) return ConversationPick{r_hex, false};
    return ConversationPick{l_hex, true};
  }
  auto [merged, remote_normal] = merge_conversation(l_doc, *r_doc);
  // The local document is rebuilt from its turns and title so that it can be compared with the
  // merged one by content rather than by how it was first written.
  const WipedJson<> local_normal(build_conversation_doc(l_doc->doc["turns"], l_doc->title));
  ConversationPick out;
  out.remote_lacks = merged != remote_normal;
  // As with catalogs, an existing hex is kept when its content equals the merge, local before
  // remote, and sealing happens only when the merge matches neither side.
  if (merged == local_normal.value) {
    out.hex = l_hex;
  } else if (!out.remote_lacks) {
    out.hex = r_hex;
  } else {
    const SecretBytes plain = serialize_conversation_doc(merged);
    auto sealed = chats::seal_conversation_blob(x5, chats_key, vault_id, *conversation, plain.view());
    if (!sealed) return std::unexpected(ProfileMergeFailed{});
    out.hex = hex_lower(*sealed);
  }
  return out;
}

// The merged content against the remote state's, the deletion queues (kept
// on their own device) aside; catalogs and conversations were compared by
// content already.
bool entries_remote_lacks(const std::map<std::string, std::string>& merged,
                          const std::map<std::string, std::string>& remote) {
  // The check runs one way: it looks for merged entries that the remote misses or holds
  // differently, not for remote entries the merge dropped. Skipping the catalogs and chats matters
  // because their hex may differ while their content is the same, which would cause needless
  // uploads.
  for (const auto& [key, value] : merged) {
    if (key.starts_with("pending-") || key == "vault.chats" || key == "vault.agent-memory" ||
        key.starts_with("chats/"))
      continue;
    const std::string* r = find(remote, key);
    if (!r || *r != value) return true;
  }
  return false;
}

}  // namespace

// Both ids are written as lower case hex, so the path needs no escaping.
std::string person_profile_path(Id16View vault_id, Id16View profile_id) {
  return "/b2b/vaults/" + hex_lower(vault_id) + "/profiles/" + hex_lower(profile_id);
}

// Fills a missing pin from the vault's sync state and leaves an existing one alone, even when the
// two differ. The result tells the caller that the state in memory now holds something the file
// does not.
bool adopt_owner_identity_code(PersonAiState& state, const SyncState& sync_state) {
  if (has_pin(state.owner_identity_code)) return false;
  if (!has_pin(sync_state.owner_identity_code)) return false;
  state.owner_identity_code = sync_state.owner_identity_code;
  return true;
}

// Builds the merged state from nothing, so whatever is not copied in below is dropped. It does no
// file or network work. The caller learns two separate things: comparing the state with local
// shows whether to write the file, and remote_lacks shows whether to upload. A failure in one part
// fails the whole merge, so no partial profile comes out.
Result<ProfileMerge, ProfileMergeFailed> merge_person_profile_detail(const PersonAiState& local,
                                                                     const PersonAiState& remote, bool x5,
                                                                     KeyView profile_key, Id16View vault_id) {
  ProfileMerge out;
  PersonAiState& m = out.state;
  m.v = 1;

  // The personality.
  const PersonalityRead lp = decode_personality_hex(local.personality_hex);
  const PersonalityRead rp = decode_personality_hex(remote.personality_hex);
  // An invalid personality must not pass as a missing one, or the other side's would silently
  // replace it.
  if (std::holds_alternative<PersonalityInvalid>(lp) || std::holds_alternative<PersonalityInvalid>(rp))
    return std::unexpected(ProfileMergeFailed{});
  const auto* lv = std::get_if<PersonalityView>(&lp);
  const auto* rv = std::get_if<PersonalityView>(&rp);
  const PersonalityView* taken = nullptr;
  // One side is taken whole, without mixing entries. With local times 100 and 250 against a remote
  // 240, local wins; on a tie local wins too.
  if (lv && rv) taken = newest(*rv) > newest(*lv) ? rv : lv;
  else taken = lv ? lv : rv;
  if (taken) m.personality_hex = hex_lower(merged_plaintext(encode_personality_view(*taken)).view());
  if (taken && (!rv || *rv != *taken)) out.remote_lacks = true;

  // The owner pin.
  if (has_pin(local.owner_identity_code)) {
    m.owner_identity_code = local.owner_identity_code;
    // A differing pin does not set remote_lacks, so the disagreement alone causes no upload.
    if (has_pin(remote.owner_identity_code) && *remote.owner_identity_code != *local.owner_identity_code) {
      log_event(LogLevel::Warn, kPersonAiSyncTarget,
                {{"message",
                  "the person profile carries a different pinned owner identity than this device holds; keeping the "
                  "local pin and refusing to re-point the trust anchor"}});
    } else if (!has_pin(remote.owner_identity_code)) {
      out.remote_lacks = true;
    }
  } else if (has_pin(remote.owner_identity_code)) {
    // A device without a pin takes over the one in the remote profile; from then on it is the
    // local pin that the branch above protects.
    m.owner_identity_code = remote.owner_identity_code;
  }

  // The deletion queues stay on their device.
  for (const auto& [key, value] : local.files)
    if (key.starts_with("pending-")) m.files.emplace(key, value);

  // Memory: the catalog, then the entries of its live rows.
  const auto memory_keys = person_ai::derive_record_store_keys(person_ai::kMemoryRecords, x5, profile_key, vault_id);
  const Key32& memory_key = memory_keys.catalog_key;
  auto memory = merge_catalog<agent_memory::MemoryCatalog>(
      local, remote, "vault.agent-memory",
      [&](const ProfileFiles& f) { return open_profile_memory_catalog(f, memory_key.span(), x5, vault_id); },
      merge_memory_catalog,
      [&](const agent_memory::MemoryCatalog& c) {
        const SecretBytes text = merged_plaintext(agent_memory::serialize_memory_catalog(c));
        return seal_agent_memory_catalog_blob(x5, memory_key.span(), vault_id, text.view());
      });
  if (!memory) return std::unexpected(memory.error());
  if (memory->hex) m.files["vault.agent-memory"] = *memory->hex;
  out.remote_lacks |= memory->remote_lacks;
  // merge_catalog gives back only the merged rows, but the choice below needs each side's own
  // version, so both catalogs are opened again. Dereferencing them relies on merge_catalog having
  // already opened the same inputs successfully.
  auto remote_memory = open_profile_memory_catalog(remote.files, memory_key.span(), x5, vault_id);
  auto local_memory = open_profile_memory_catalog(local.files, memory_key.span(), x5, vault_id);
  for (const auto& [id, row] : memory->merged) {
    // Skipping a deleted row is what removes its content: the entry is not copied even if one side
    // still has it, while the row itself stays in the catalog to carry the deletion on.
    if (row.deleted_at) continue;
    const std::string key = "memories/" + id;
    const std::string* l = find(local.files, key);
    const std::string* r = find(remote.files, key);
    // A live row may have no entry on either side; the row stays in the catalog and no entry is
    // made up for it.
    if (!l && !r) continue;
    if (!l || !r) {
      // If the remote is the side without it, entries_remote_lacks notices that at the end, since
      // it does compare memory entries.
      m.files[key] = l ? *l : *r;
      continue;
    }
    const agent_memory::MemoryEntryRow* remote_row = nullptr;
    if (*remote_memory && (*remote_memory)->contains(id)) remote_row = &(*remote_memory)->at(id);
    // A side without a row counts as version 0.
    uint64_t local_version = 0;
    if (*local_memory && (*local_memory)->contains(id)) local_version = (*local_memory)->at(id).version;
    // The entry follows the higher row version: local 3 against remote 5 takes the remote entry,
    // while 4 against 4, or no remote row, keeps the local one.
    m.files[key] = remote_row && remote_row->version > local_version ? *r : *l;
  }

  // Chats: the catalog, then the conversations of its live entries.
  const auto chat_keys = person_ai::derive_record_store_keys(person_ai::kChatsRecords, x5, profile_key, vault_id);
  const Key32& catalog_key = chat_keys.catalog_key;
  const Key32& chats_key = chat_keys.record_key;
  auto chat_merge = merge_catalog<chats::ChatsCatalog>(
      local, remote, "vault.chats",
      [&](const ProfileFiles& f) { return open_profile_chats_catalog(f, catalog_key.span(), x5, vault_id); },
      merge_chats_catalog,
      [&](const chats::ChatsCatalog& c) {
        const SecretBytes text = merged_plaintext(chats::serialize_chats_catalog(c));
        return seal_chats_catalog(x5, catalog_key.span(), vault_id, text.view());
      });
  if (!chat_merge) return std::unexpected(chat_merge.error());
  if (chat_merge->hex) m.files["vault.chats"] = *chat_merge->hex;
  out.remote_lacks |= chat_merge->remote_lacks;
  auto remote_chats = open_profile_chats_catalog(remote.files, catalog_key.span(), x5, vault_id);
  auto local_chats = open_profile_chats_catalog(local.files, catalog_key.span(), x5, vault_id);
  for (const auto& [id, entry] : chat_merge->merged) {
    if (entry.deleted_at) continue;
    const std::string key = "chats/" + id;
    const std::string* l = find(local.files, key);
    const std::string* r = find(remote.files, key);
    if (!l && !r) continue;
    if (!l || !r) {
      m.files[key] = l ? *l : *r;
      // This must be recorded here because entries_remote_lacks skips keys under "chats/"; without
      // it a conversation the server has never had could go without an upload.
      out.remote_lacks |= !r;
      continue;
    }
    uint64_t local_version = 0, remote_version = 0;
    if (*local_chats && (*local_chats)->contains(id)) local_version = (*local_chats)->at(id).version;
    if (*remote_chats && (*remote_chats)->contains(id)) remote_version = (*remote_chats)->at(id).version;
    // Unlike memory entries, conversations present on both sides are merged by content, and the
    // versions serve only as the fallback for turns without ids.
    auto picked = merge_conversation_files(id, *l, *r, x5, chats_key.span(), vault_id, remote_version > local_version);
    if (!picked) return std::unexpected(picked.error());
    m.files[key] = std::move(picked->hex);
    out.remote_lacks |= picked->remote_lacks;
  }
  // Runs last because it needs the finished set of files, and adds to what the earlier steps found
  // without clearing it.
  out.remote_lacks |= entries_remote_lacks(m.files, remote.files);
  return out;
}

// For callers that need just the merged state; whether the remote lacks anything is dropped.
Result<PersonAiState, ProfileMergeFailed> merge_person_profile(const PersonAiState& local,
                                                               const PersonAiState& remote, bool x5,
                                                               KeyView profile_key, Id16View vault_id) {
  auto merged = merge_person_profile_detail(local, remote, x5, profile_key, vault_id);
  if (!merged) return std::unexpected(merged.error());
  return std::move(merged->state);
}

std::string_view profile_sync_error_name(ProfileSyncError e) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the enumerators. A
  // value past the end gives "unknown".
  static constexpr std::string_view names[] = {"no_profile_keys", "vault_meta",     "local_profile", "not_enrolled",
                                               "not_configured",  "fetch",          "remote_profile", "merge",
                                               "write",           "upload"};
  const auto i = static_cast<size_t>(e);
  return i < std::size(names) ? names[i] : "unknown";
}

namespace {

using E = ProfileSyncError;

// The default type suits the sync itself, which can write fail(E::Fetch); helpers with another
// result type name theirs.
template <typename T = ProfileSyncStep>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

struct LocalProfile {
  // The sealed bytes exactly as read, kept so that the sync can later tell whether the file was
  // replaced in the meantime.
  std::optional<Bytes> file;  // none: there is no "vault.person-ai" yet
  PersonAiState state;
};

// A missing file is the default state; one that cannot be read, opened or
// decoded stops the run, so nothing is ever written over it.
Result<LocalProfile, E> open_local(IoResult<Bytes> read, const ProfileKeys& keys, Id16View vault_id) {
  LocalProfile out;
  if (!read) {
    // Only NotFound may lead to the default state. Treating another read error that way would let
    // an existing profile be overwritten by an empty one.
    if (read.error() != IoFailureKind::NotFound) return fail<LocalProfile>(E::LocalProfile);
    return out;
  }
  auto plain = open_person_profile_blob(keys.key.span(), keys.id, vault_id, *read);
  if (!plain) return fail<LocalProfile>(E::LocalProfile);
  auto decoded = person_ai::decode_person_ai_state(text_of(plain->view()));
  if (!decoded) return fail<LocalProfile>(E::LocalProfile);
  out.file = std::move(*read);
  out.state = std::move(*decoded);
  return out;
}

// The encoded JSON is plain text, so it is moved into wiped storage before sealing. A failure is
// reported as Write, which the upload path replaces with its own error.
Result<Bytes, E> seal_state(const PersonAiState& state, const ProfileKeys& keys, Id16View vault_id) {
  std::string text = person_ai::encode_person_ai_state(state);
  SecretBytes plain{std::string_view(text)};
  secure_wipe(text.data(), text.capacity());
  auto sealed = seal_person_profile_blob(keys.key.span(), keys.id, vault_id, plain.view());
  if (!sealed) return fail<Bytes>(E::Write);
  return std::move(*sealed);
}

}  // namespace

// Reads and opens the local profile, fetches the server's copy, merges the two, writes the file if
// the merge changed it and uploads if the server lacks something. The file is written before the
// upload, so after a failed upload the merge is already on disk and a later run can find the
// difference again. An Upload error therefore does not mean that nothing was written.
asio::awaitable<Result<ProfileSyncStep, ProfileSyncError>> sync_person_ai_profile(VaultRuntimeState& state,
                                                                                 const VaultPathProvider& paths,
                                                                                 VaultIo& io) {
  using S = ProfileSyncStep;
  if (!person_ai::slot_person_ai_flag(state)) co_return S::NotAMemberVault;
  // Held until the coroutine ends, network requests included, so that other holders of this lock
  // cannot change the profile between the read and the write.
  auto held = co_await person_ai::person_ai_state_lock().lock();
  auto keys = state.person.profile_keys();
  if (!keys) co_return fail(E::NoProfileKeys);

  auto base = paths.base_dir();
  const std::optional<VaultId> active = state.slots.active_id();
  if (!base || !active) co_return fail(E::VaultMeta);
  const Path root = vault_root_in(*base, active);
  auto meta_bytes = co_await io.read(root / "vault.meta");
  if (!meta_bytes) co_return fail(E::VaultMeta);
  auto generation = read_vault_meta_generation(*meta_bytes);
  if (!generation) co_return fail(E::VaultMeta);
  // The generation selects the blob format and key derivation used throughout the merge, so it
  // must be known before any catalog is opened.
  const bool x5 = is_v2_family(*generation);
  auto meta = parse_vault_meta(*meta_bytes);
  if (!meta) co_return fail(E::VaultMeta);
  const std::array<uint8_t, 16> vault_id = meta->vault_id.bytes;

  auto first_read = co_await person_ai::read_person_ai_file(io, root);
  auto local = open_local(std::move(first_read), *keys, vault_id);
  if (!local) co_return fail(local.error());

  // Tracked separately because the pin is put into local->state itself. The later comparison of
  // merged and local state would find them equal and miss that the file still has no pin.
  bool adopted = false;
  if (auto sync_state = co_await load_sync_state(io, root))
    adopted = adopt_owner_identity_code(local->state, *sync_state);

  auto person = co_await load_registered_person(paths, io);
  if (!person) co_return fail(E::NotEnrolled);
  auto endpoint = co_await load_sync_endpoint(paths, io);
  if (!endpoint) co_return fail(E::NotConfigured);
  const std::string account = hex_lower(vault_id), profile = hex_lower(keys->id);
  // The job runs on the blocking runner, so it owns copies of what it needs rather than referring
  // to this coroutine's locals.
  auto fetch = [url = *endpoint, token = person->token_hex, account, profile] {
    return fetch_person_profile(url, token, account, profile);
  };
  auto fetched = co_await run_blocking(std::move(fetch));
  // The outer result is the blocking job's, the inner one the request's. Beneath both, an empty
  // optional means that the server has no copy, which is not an error.
  if (!fetched || !*fetched) co_return fail(E::Fetch);

  std::optional<PersonAiState> remote;
  // A copy that opens but does not decode (one a newer version wrote, say)
  // counts as no copy for the merge, but it may hold what no device here
  // holds any more: it is never uploaded over.
  bool keep_server_copy = false;
  if (**fetched) {
    auto plain = open_person_profile_blob(keys->key.span(), keys->id, vault_id, ***fetched);
    // A copy that does not open ends the run, unlike one that opens but does not decode, which is
    // only treated as absent.
    if (!plain) co_return fail(E::RemoteProfile);
    remote = person_ai::decode_person_ai_state(text_of(plain->view()));
    keep_server_copy = !remote;
  }

  auto merge = [&](const PersonAiState& from) -> Result<ProfileMerge, E> {
    // With no usable remote the local state is the merge, and it needs an upload unless it is
    // still the default state. A new device with nothing stored therefore uploads nothing.
    if (!remote) return ProfileMerge{from, from != PersonAiState{}};
    auto merged = merge_person_profile_detail(from, *remote, x5, keys->key.span(), vault_id);
    if (!merged) return fail<ProfileMerge>(E::Merge);
    return std::move(*merged);
  };
  auto merged = merge(local->state);
  if (!merged) co_return fail(merged.error());
  bool local_changed = adopted || merged->state != local->state;
  if (!local_changed && !merged->remote_lacks) co_return S::Unchanged;

  if (local_changed) {
    // Every writer holds the lock this run holds; a file replaced all the
    // same (a writer that did not take it) is read and merged again rather
    // than overwritten.
    auto again = co_await person_ai::read_person_ai_file(io, root);
    // Unchanged means the same bytes as before, or still no file if there was none. Any other read
    // error counts as a change and then fails in open_local.
    const bool same = again ? (local->file && *local->file == *again)
                            : (!local->file && again.error() == IoFailureKind::NotFound);
    if (!same) {
      auto reread = open_local(std::move(again), *keys, vault_id);
      if (!reread) co_return fail(reread.error());
      if (auto sync_state = co_await load_sync_state(io, root))
        adopted = adopt_owner_identity_code(reread->state, *sync_state);
      // The fresh local state is merged with the copy already fetched; the server is not asked
      // again.
      merged = merge(reread->state);
      if (!merged) co_return fail(merged.error());
      // Worked out anew, since the replaced file may already hold everything in the merge, in
      // which case no write is needed.
      local_changed = adopted || merged->state != reread->state;
    }
  }
  if (local_changed) {
    auto sealed = seal_state(merged->state, *keys, vault_id);
    if (!sealed) co_return fail(sealed.error());
    auto wrote = co_await io.write(root / std::string(person_ai::kPersonAiFile), std::move(*sealed),
                                   WriteOptions::replace());
    if (!wrote) co_return fail(E::Write);
  }
  if (!merged->remote_lacks) co_return S::Written;
  if (keep_server_copy) {
    log_event(LogLevel::Warn, "zuvo_core::plugins::sync::person_ai_sync",
              {{"message", "the server's person profile copy does not decode here; it is kept, not uploaded over"},
               {"stage", "person_ai_sync"}});
    // The merge stays on this device, and the answer reports only what happened to the local file.
    co_return local_changed ? S::Written : S::Unchanged;
  }

  // Sealed on its own because the file step may have been skipped: when only the server is behind,
  // no sealed state exists yet.
  auto body = seal_state(merged->state, *keys, vault_id);
  if (!body) co_return fail(E::Upload);
  auto push = [url = *endpoint, token = person->token_hex, account, profile, sealed = std::move(*body)]() mutable {
    return push_person_profile(url, token, account, profile, std::move(sealed));
  };
  auto pushed = co_await run_blocking(std::move(push));
  // Both the job and the server's answer must succeed before the run reports Uploaded, which also
  // covers runs that wrote the file first.
  if (!pushed || !*pushed) co_return fail(E::Upload);
  co_return S::Uploaded;
}

}  // namespace zuvo::sync
