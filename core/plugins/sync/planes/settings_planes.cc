// The settings stage: preferences, themes and personal dictionary planes.
#include "core/plugins/sync/planes/settings_planes.h"

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/dictionary/payload.h"
#include "core/plugins/dictionary/store.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/merge.h"
#include "core/plugins/prefs/view.h"
#include "core/plugins/sync/planes/disk_failure.h"
#include "core/plugins/sync/planes/plane_gates.h"
#include "core/plugins/sync/planes/registry_planes.h"
#include "core/plugins/sync/planes/theme_merge.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/plugins/themes/store.h"
#include "core/singleton_quiesce.h"
#include "protocol/hex.h"
#include "protocol/personal_dictionary_blob.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";

std::string lower_hex(std::span<const uint8_t> b) { return hex_lower(ByteView(b.data(), b.size())); }

// The lookup works on lower-case hex of both the store id and the nonce, so a result may only be
// compared with `lower_hex` of another nonce. None means the sync state has no recorded nonce for
// this store.
std::optional<std::string> last_synced(const SyncState& s, const SyncId& id) {
  return recorded_content_nonce_hex(s, lower_hex(id));
}

// Gated and plain pull rules; a local record without nonce always differs.
bool pull_plain(const PulledMeta* remote, const std::optional<ContentNonce>& local_nonce) {
  return remote && (!local_nonce || *local_nonce != remote->content_nonce);
}
// Skips a listed record that was already synchronised here, even when the local file has since
// been edited. With AA recorded and BB on disk, a listing of AA gives false and leaves the edit to
// the push decision; a listing of CC gives true, so the two copies are merged first.
bool pull_gated(const PulledMeta* remote, const std::optional<ContentNonce>& local_nonce,
                const std::optional<std::string>& synced) {
  return pull_plain(remote, local_nonce) && !(synced && *synced == lower_hex(remote->content_nonce));
}

void warn(std::string_view stage, std::string_view event, std::string_view message) {
  log_event(LogLevel::Warn, kTarget, {{"message", message}, {"stage", stage}, {"event", event}});
}
void warn_error(std::string_view stage, std::string_view message, const SyncError& e) {
  const std::string error = sync_error_name(e);
  log_event(LogLevel::Warn, kTarget, {{"message", message}, {"stage", stage}, {"event", "phase_skipped"},
                                      {"error", error}});
}

SyncError fetch_failure(const SingletonPull& p) { return SyncError::pull(p.error); }

// ---- preferences

struct PrefsPart {
  std::string gate;  // shared_subset_digest
  bool push = false;
  bool changed = false;
};

// StandDown has already logged its own warning in `prefs_stand_down`; Failed carries an error that
// the stage logs. Both make the stage ask for the listing again, and neither hands over a gate or
// a push.
enum class PrefsStep : uint8_t { Done, StandDown, Failed };

// `error` has meaning only when `step` is Failed; its initial value is a filler. `skipped` can
// accompany Done, because a plane whose fetched bytes were dropped still decides whether its own
// copy must go out.
struct PrefsRun {
  PrefsPart part;
  PrefsStep step = PrefsStep::Done;
  SyncError error = SyncError::io();
  bool skipped = false;  // served bytes without the listed nonce
};

PrefsRun prefs_failed(SyncError e) {
  PrefsRun r;
  r.step = PrefsStep::Failed;
  r.error = e;
  return r;
}
PrefsRun prefs_stand_down(std::string_view event, std::string_view message) {
  warn("prefs", event, message);
  PrefsRun r;
  r.step = PrefsStep::StandDown;
  return r;
}
PrefsRun prefs_done(std::string gate, bool push, bool changed) {
  PrefsRun r;
  r.part.gate = std::move(gate);
  r.part.push = push;
  r.part.changed = changed;
  return r;
}

asio::awaitable<IoResult<void>> write_store(VaultIo& io, const Path& path, Bytes bytes) {
  co_return co_await io.write(path, std::move(bytes), WriteOptions::replace());
}

// The gate is empty after every start. The server's copy of a store, when it
// is still the one last synced here, tells what the server is known to hold
// (a pull lists it no more once the cursor has passed it); none when it is
// another copy or cannot be fetched or opened.
std::optional<Bytes> served_bytes_if_synced(SettingsStageInput& in, const SyncId& id, RecordNonceTest nonce_of,
                                            const std::string& synced_hex) {
  auto bytes = fetch_blob_with_retry(in.transport, in.token, id);
  if (!bytes) return std::nullopt;
  auto nonce = nonce_of(*bytes);
  if (!nonce || lower_hex(*nonce) != synced_hex) return std::nullopt;
  return std::move(*bytes);
}

// Rebuilds the baseline from the server's own copy after a start. The digest is stored as well as
// returned, so later cycles of the same run find it and need no further fetch.
std::optional<std::string> served_prefs_gate(SettingsStageInput& in, KeyView key, const AccountHash& vault_id,
                                             const std::string& synced_hex) {
  auto served = served_bytes_if_synced(in, in.prefs_store_id, &prefs_blob_nonce, synced_hex);
  if (!served) return std::nullopt;
  auto opened = prefs::open_prefs_blob(key, vault_id, *served);
  if (!opened) return std::nullopt;
  std::string gate = prefs::shared_subset_digest(*opened);
  set_prefs_gate_baseline(in.vault_root, in.prefs_store_id, gate);
  return gate;
}

// There are three ways through: seed a missing file from the server, merge a fetched record, or,
// with nothing fetched, decide on an upload from nonces and digests. Disk writes come before the
// sync state and baseline updates, so a failed write leaves the server's record still marked as
// unseen.
asio::awaitable<PrefsRun> prefs_plane(SettingsStageInput& in) {
  // The permit lives in the coroutine frame and is held across every suspension until the plane
  // returns. Releasing it earlier would let another holder write between the read and the write
  // below, and that edit would be overwritten.
  auto permit = co_await prefs::prefs_write_lock().lock();
  const Key32 key = singleton_subkey(in.key_tier, in.new_generation, subkey_label::kPreferences);
  const AccountHash vault_id = AccountHash::from(in.vault_id);
  const Path path = in.vault_root / std::string(kPrefsFile);
  const PulledMeta* remote = store_remote_entry(in.remote_listing, in.prefs_store_id);

  std::optional<Bytes> local;
  auto read = co_await in.storage.read(path);
  // An absent file leaves `local` empty and is a normal start. Any other read error ends the
  // plane, since the file may exist and the defaults must not stand in for it.
  if (read) local = std::move(*read);
  else if (read.error() != IoFailureKind::NotFound) co_return prefs_failed(SyncError::io());
  const std::optional<ContentNonce> local_nonce = local ? prefs_blob_nonce(*local) : std::nullopt;

  // The defaults stand in for a missing file, so the merge and the digests below always have a
  // local document to work on.
  Prefs local_doc = prefs::default_prefs();
  if (local) {
    auto opened = prefs::open_prefs_blob(key.span(), vault_id, *local);
    if (!opened)
      co_return prefs_stand_down("local_refused",
                                 "vault.prefs exists but could not be read; refusing to treat it as the defaults");
    local_doc = std::move(*opened);
  }

  // The pull flag is simply true here instead of going through `pull_gated`. The sync state can
  // still name the listed nonce although the file is gone, and the gate would then refuse to fetch
  // the record that is needed to restore it.
  if (!local) {
    // Seed: a device without preferences starts from the server's, with
    // AI switched off and no provider consent.
    SingletonPull seed = pull_verified_singleton(in.transport, in.token, remote, true, &prefs_blob_nonce, "prefs-seed");
    // Only Failed and Fetched are handled in this block. With no listed record, or with bytes that
    // were dropped, control falls through to the ordinary path with the default document.
    if (seed.kind == SingletonPullKind::Failed) co_return prefs_failed(fetch_failure(seed));
    if (seed.kind == SingletonPullKind::Fetched) {
      auto opened = prefs::open_prefs_blob(key.span(), vault_id, seed.bytes);
      if (!opened)
        co_return prefs_stand_down("remote_refused",
                                   "the served vault.prefs could not be read; refusing to overwrite anything with it");
      Prefs seeded = std::move(*opened);
      seeded.ai_enabled = false;
      seeded.ai_provider_consent.reset();
      auto sealed = prefs::seal_prefs_blob(in.new_generation, key.span(), vault_id, seeded);
      if (!sealed) co_return prefs_failed(SyncError::io());
      // The state below is recorded only after this write succeeds. Recorded first, a failed write
      // would leave a device that believes it holds the server's record but has no file.
      if (auto done = co_await write_store(in.storage, path, std::move(*sealed)); !done)
        co_return prefs_failed(disk_failure(done.error()));
      record_blob_synced(in.sync_state, lower_hex(in.prefs_store_id), seed.entry);
      std::string gate = prefs::shared_subset_digest(seeded);
      // The file was sealed here after the AI fields were changed, so its nonce need not be the
      // recorded one. With the baseline equal to the digest of the seeded document, a later cycle
      // can see that its shared part is unchanged and needs no upload.
      set_prefs_gate_baseline(in.vault_root, in.prefs_store_id, gate);
      co_return prefs_done(std::move(gate), false, true);
    }
  }

  // Read before the listing is recorded further down, because the pull gate must compare against
  // what was synchronised before this cycle.
  const std::optional<std::string> synced = last_synced(in.sync_state, in.prefs_store_id);
  SingletonPull pulled = pull_verified_singleton(in.transport, in.token, remote,
                                                 pull_gated(remote, local_nonce, synced), &prefs_blob_nonce, "prefs");
  if (pulled.kind == SingletonPullKind::Failed) co_return prefs_failed(fetch_failure(pulled));
  if (pulled.kind == SingletonPullKind::Fetched) {
    auto opened = prefs::open_prefs_blob(key.span(), vault_id, pulled.bytes);
    if (!opened)
      co_return prefs_stand_down("remote_refused",
                                 "the served vault.prefs could not be read; refusing to overwrite anything with it");
    const Prefs& remote_doc = *opened;
    Prefs merged = prefs::merge_prefs(local_doc, remote_doc);
    // This has to happen before the comparisons: `changed`, the shared digest and the sealed bytes
    // must all describe the same document.
    prefs::shed_removal_clocks(merged);
    const bool changed = !prefs::prefs_eq(merged, local_doc);
    std::string merged_shared = prefs::shared_subset_digest(merged);
    const std::string remote_shared = prefs::shared_subset_digest(remote_doc);
    const std::string key_hex = lower_hex(in.prefs_store_id);
    // When the merge adds nothing to the server's document, its bytes are stored as served. The
    // local nonce then equals the recorded one, and the next cycle sees at once that there is
    // nothing to send.
    if (prefs::prefs_eq(merged, remote_doc)) {
      if (auto done = co_await write_store(in.storage, path, std::move(pulled.bytes)); !done)
        co_return prefs_failed(disk_failure(done.error()));
      record_blob_synced(in.sync_state, key_hex, pulled.entry);
      set_prefs_gate_baseline(in.vault_root, in.prefs_store_id, merged_shared);
      co_return prefs_done(std::move(merged_shared), false, changed);
    }
    // Two questions are kept apart: does the server lack something shared, and did this device's
    // document change? A difference in the shared subset means seal, write and push. A change here
    // with equal shared digests means seal and write without a push. If neither holds, the file
    // stays as it is and only the pulled entry is recorded.
    const bool shared_differs = merged_shared != remote_shared;
    if (shared_differs || changed) {
      auto sealed = prefs::seal_prefs_blob(in.new_generation, key.span(), vault_id, merged);
      if (!sealed) co_return prefs_failed(SyncError::io());
      if (auto done = co_await write_store(in.storage, path, std::move(*sealed)); !done)
        co_return prefs_failed(disk_failure(done.error()));
    }
    record_blob_synced(in.sync_state, key_hex, pulled.entry);
    // With equal shared digests the server already holds this content, so the baseline can move
    // now. Otherwise it must wait for `settle_taken`: moved early, a lost upload would look as if
    // it had been delivered.
    if (!shared_differs) set_prefs_gate_baseline(in.vault_root, in.prefs_store_id, merged_shared);
    co_return prefs_done(std::move(merged_shared), shared_differs, changed);
  }

  // Nothing pulled: decide from the nonces and the gate.
  const bool skipped = pulled.kind == SingletonPullKind::Skipped;
  std::string local_shared = prefs::shared_subset_digest(local_doc);
  // Not pulling a listed record means that its nonce is either the local one or the recorded one,
  // so the entry may be recorded as synchronised. This must precede the lookup of `entry`, which
  // has to see the result.
  if (pulled.kind == SingletonPullKind::NotApplicable && remote) {
    record_blob_synced(in.sync_state, lower_hex(in.prefs_store_id), *remote);
    // Equal nonces mean that the local file is the server's record, so its digest can fill an
    // empty baseline without a fetch. An existing baseline is left alone.
    if (local_nonce && *local_nonce == remote->content_nonce && !prefs_gate_baseline(in.vault_root, in.prefs_store_id))
      set_prefs_gate_baseline(in.vault_root, in.prefs_store_id, local_shared);
  }
  // The push decision goes from cheap to costly: no recorded nonce pushes; a recorded nonce equal
  // to the local one does not; otherwise the shared digests decide. For example, with AA recorded,
  // BB on disk and baseline D1, a local digest of D1 means that only device-local fields changed
  // and nothing goes out, while D2 pushes.
  const std::optional<std::string> entry = last_synced(in.sync_state, in.prefs_store_id);
  bool push = false;
  // This also holds when there is no file at all. `push_entries` then finds nothing to read and
  // adds no upload.
  if (!entry) push = true;
  else if (local_nonce && *entry == lower_hex(*local_nonce)) push = false;
  else {
    auto baseline = prefs_gate_baseline(in.vault_root, in.prefs_store_id);
    // If the listing names a nonce other than the recorded one, fetching is pointless, as
    // `served_bytes_if_synced` would look for the recorded nonce.
    if (!baseline && (!remote || *entry == lower_hex(remote->content_nonce)))
      baseline = served_prefs_gate(in, key.span(), vault_id, *entry);
    // An unknown baseline counts as a difference: a redundant upload is preferred to an edit that
    // never leaves the device.
    push = !baseline || *baseline != local_shared;
  }
  PrefsRun done = prefs_done(std::move(local_shared), push, false);
  done.skipped = skipped;
  co_return done;
}

// ---- themes

struct ThemesRun {
  // The sealed record itself, unlike the preferences flag, so `push_entries` sends exactly these
  // bytes without reading the file again.
  std::optional<Bytes> push;
  bool changed = false;
  bool refused = false;  // stood down, or served bytes left untaken
  std::optional<SyncError> error;  // ends the stage
};

ThemesRun themes_error(SyncError e) {
  ThemesRun r;
  r.error = e;
  return r;
}
ThemesRun themes_stand_down(std::string_view event, std::string_view message) {
  warn("themes", event, message);
  ThemesRun r;
  r.refused = true;
  return r;
}

// Opens and reads a record; none when either step fails.
std::optional<themes::CustomThemes> open_themes(KeyView key, const std::array<uint8_t, 16>& vault_id, ByteView record) {
  auto plain = themes::open_custom_themes_blob(key, Id16View(vault_id), record);
  if (!plain) return std::nullopt;
  return themes::read_custom_themes(plain->view());
}

// This plane keeps no digest baseline and uses the plain pull rule. With AA recorded and listed
// but BB on disk, it fetches AA again and merges, where the gated planes would skip the fetch.
// Errors set `error` and end the whole stage; unreadable records only set `refused`.
asio::awaitable<ThemesRun> themes_plane(SettingsStageInput& in) {
  auto permit = co_await themes::themes_state_cell().lock();
  const Key32 key = themes::themes_subkey(in.key_tier, in.new_generation);
  const Path path = in.vault_root / std::string(kThemesFile);
  const PulledMeta* remote = store_remote_entry(in.remote_listing, in.themes_store_id);

  auto copies = co_await in.storage.candidates(path);
  if (!copies) co_return themes_error(SyncError::io());
  std::optional<Bytes> local;
  themes::CustomThemes local_themes;
  // Storage may offer several copies of the file, and the first one that opens and parses is used,
  // in the order storage gives them. A damaged copy is passed over as long as another can be read.
  for (auto& copy : *copies)
    if (auto opened = open_themes(key.span(), in.vault_id, copy)) {
      local = std::move(copy);
      local_themes = std::move(*opened);
      break;
    }
  // Moving a copy out in the loop does not shrink the list, so a non-empty list without `local`
  // means that copies exist and none could be read. An empty list is a device without themes,
  // which continues with an empty catalog.
  if (!copies->empty() && !local)
    co_return themes_stand_down("local_refused", "vault.themes exists but could not be read; refusing to treat it as empty");
  const std::optional<ContentNonce> local_nonce = local ? themes_blob_nonce(*local) : std::nullopt;

  SingletonPull pulled =
      pull_verified_singleton(in.transport, in.token, remote, pull_plain(remote, local_nonce), &themes_blob_nonce, "themes");
  if (pulled.kind == SingletonPullKind::Failed) co_return themes_error(fetch_failure(pulled));
  if (pulled.kind == SingletonPullKind::Fetched) {
    auto remote_themes = open_themes(key.span(), in.vault_id, pulled.bytes);
    if (!remote_themes)
      co_return themes_stand_down("remote_refused", "the served vault.themes could not be read; refusing to overwrite anything with it");
    themes::CustomThemes merged = merge_themes(local_themes, *remote_themes);
    ThemesRun r;
    r.changed = merged != local_themes;
    Bytes record;
    // If the merge equals the server's catalog, the served bytes are stored and nothing is pushed.
    // Otherwise the catalog is sealed anew, and the same record goes both to disk and to the
    // server, so that their nonces agree afterwards.
    if (merged == *remote_themes) {
      record = std::move(pulled.bytes);
    } else {
      auto sealed = themes::encode_custom_themes(in.new_generation, key.span(), Id16View(in.vault_id), merged);
      if (!sealed) co_return themes_error(SyncError::io());
      record = std::move(*sealed);
      // The copy is made here because `record` is moved into the write below.
      r.push = record;
    }
    if (auto done = co_await write_store(in.storage, path, std::move(record)); !done)
      co_return themes_error(disk_failure(done.error()));
    record_blob_synced(in.sync_state, lower_hex(in.themes_store_id), pulled.entry);
    co_return r;
  }

  ThemesRun r;
  r.refused = pulled.kind == SingletonPullKind::Skipped;
  // Without a local copy there is nothing to upload, but `refused` must still reach the stage.
  if (!local) co_return r;
  // Runs before `last_synced`, so that the lookup already reflects anything recorded for the
  // listed record.
  record_listed_own_record(in.sync_state, lower_hex(in.themes_store_id), remote, local_nonce);
  const std::optional<std::string> synced = last_synced(in.sync_state, in.themes_store_id);
  if (!synced) {
    // Never synchronised: a catalog with any entry, live or deleted, goes out.
    if (local_nonce && !local_themes.empty()) r.push = *local;
  } else if (!local_nonce || *synced != lower_hex(*local_nonce)) {
    // The nonce alone decides here: with AA recorded and BB on disk the file goes out, even if a
    // reseal left its content the same.
    r.push = *local;
  }
  co_return r;
}

// ---- personal dictionary

struct DictionaryPart {
  std::string gate;
  std::optional<Bytes> push;
  bool changed = false;
};

// Decrypts, decodes and normalises in one step; none stands for a failure of either of the first
// two. The decoder receives byte 5 of the sealed record as the format, or no format if the record
// has fewer than 6 bytes. The normal form is what the callers merge, compare and hash, so both
// sides must come through here.
std::optional<dictionary::DictionaryPayload> open_dictionary(const SettingsStageInput& in, KeyView key, ByteView record) {
  auto plain = open_personal_dictionary_blob(in.new_generation, key, Id16View(in.vault_id), record);
  if (!plain) return std::nullopt;
  std::optional<uint8_t> format;
  if (record.size() >= 6) format = record[5];
  auto payload = dictionary::decode_dictionary_payload(format, plain->view());
  if (!payload) return std::nullopt;
  return dictionary::dictionary_normal_form(*payload);
}

// `failed` makes the stage log `error` and ignore `part`. `refused` still passes `part` on,
// because a run whose fetched bytes were dropped may have a local record to push. Either one asks
// for the listing again.
struct DictionaryRun {
  DictionaryPart part;
  bool failed = false;
  bool refused = false;  // skipped, or a served record left untaken
  SyncError error = SyncError::io();
};

DictionaryRun dictionary_failed(SyncError e) {
  DictionaryRun r;
  r.failed = true;
  r.error = e;
  return r;
}
// `part` stays at its defaults, so the stage receives an empty gate and no push. With no push
// there is no remembered nonce either, and `settle_taken` leaves the stored baseline untouched.
DictionaryRun dictionary_skip(std::string_view message) {
  warn("dictionary", "phase_skipped", message);
  DictionaryRun r;
  r.refused = true;
  return r;
}

// As served_prefs_gate, for the dictionary's digest.
std::optional<std::string> served_dictionary_gate(SettingsStageInput& in, KeyView key, const std::string& synced_hex) {
  auto served = served_bytes_if_synced(in, in.dictionary_store_id, &dictionary_blob_nonce, synced_hex);
  if (!served) return std::nullopt;
  auto opened = open_dictionary(in, key, *served);
  if (!opened) return std::nullopt;
  std::string gate = dictionary::dictionary_content_hash(*opened);
  set_dictionary_gate_baseline(in.vault_root, in.dictionary_store_id, gate);
  return gate;
}

// Follows the preferences plane in its gated pull and digest baseline, with two differences: a
// missing file is never seeded separately, as merging into an empty payload does the same, and the
// upload is handed over as bytes instead of a flag.
asio::awaitable<DictionaryRun> dictionary_plane(SettingsStageInput& in) {
  // The shared quiesce is taken before the dictionary's write lock, and both are held until the
  // plane returns. Locals are destroyed in reverse order, so the write permit goes first.
  auto quiesce = co_await quiesce_shared();
  auto permit = co_await dictionary::dictionary_write_lock().lock();
  const Key32 key = singleton_subkey(in.key_tier, in.new_generation, subkey_label::kPersonalDictionary);
  const Path path = in.vault_root / std::string(kDictionaryFile);
  const PulledMeta* remote = store_remote_entry(in.remote_listing, in.dictionary_store_id);

  std::optional<Bytes> local;
  auto read = co_await in.storage.read(path);
  // Any read error other than a missing file stands the plane down. Taken as empty, it could lead
  // to a merge that overwrites words still present on disk.
  if (read) local = std::move(*read);
  else if (read.error() != IoFailureKind::NotFound)
    co_return dictionary_skip("vault.dictionary could not be read; refusing to treat the failure as empty");
  std::optional<ContentNonce> local_nonce;
  dictionary::DictionaryPayload local_payload;
  if (local) {
    local_nonce = dictionary_blob_nonce(*local);
    auto opened = open_dictionary(in, key.span(), *local);
    if (!opened) co_return dictionary_skip("vault.dictionary exists but could not be read; refusing to treat it as empty");
    local_payload = std::move(*opened);
  }

  const std::optional<std::string> synced = last_synced(in.sync_state, in.dictionary_store_id);
  SingletonPull pulled = pull_verified_singleton(in.transport, in.token, remote, pull_gated(remote, local_nonce, synced),
                                                 &dictionary_blob_nonce, "dictionary");
  if (pulled.kind == SingletonPullKind::Failed) co_return dictionary_failed(fetch_failure(pulled));
  const std::string key_hex = lower_hex(in.dictionary_store_id);
  if (pulled.kind == SingletonPullKind::Fetched) {
    auto remote_payload = open_dictionary(in, key.span(), pulled.bytes);
    if (!remote_payload) co_return dictionary_skip("a remote vault.dictionary could not be read; refusing to overwrite it");
    dictionary::DictionaryPayload merged = dictionary::merge_dictionary_payloads(local_payload, *remote_payload);
    DictionaryRun r;
    r.part.changed = !(merged == local_payload);
    r.part.gate = dictionary::dictionary_content_hash(merged);
    // The served bytes are stored as they are, and the baseline moves at once because the server
    // already holds this content. The file is rewritten even if the merged payload equals the
    // local one, which brings the local nonce into line with the recorded entry.
    if (merged == *remote_payload) {
      if (auto done = co_await write_store(in.storage, path, std::move(pulled.bytes)); !done)
        co_return dictionary_failed(disk_failure(done.error()));
      record_blob_synced(in.sync_state, key_hex, pulled.entry);
      set_dictionary_gate_baseline(in.vault_root, in.dictionary_store_id, r.part.gate);
      co_return r;
    }
    // Reached when the merge holds something the server's record does not. No baseline is set on
    // this path; `settle_taken` does that once the upload is confirmed.
    auto plain = dictionary::encode_dictionary_payload(merged);
    if (!plain) co_return dictionary_failed(SyncError::io());
    auto sealed = seal_dictionary_blob(in.new_generation, key.span(), Id16View(in.vault_id), plain->view());
    if (!sealed) co_return dictionary_failed(SyncError::io());
    // Copied before the move into the write, so that disk and upload carry the same sealed bytes
    // and nonce.
    Bytes record = *sealed;
    if (auto done = co_await write_store(in.storage, path, std::move(*sealed)); !done)
      co_return dictionary_failed(disk_failure(done.error()));
    record_blob_synced(in.sync_state, key_hex, pulled.entry);
    r.part.push = std::move(record);
    co_return r;
  }

  // A skipped pull is left out on purpose of this condition: recording its entry would mark
  // content as synchronised that was never taken. The update comes before the lookup of `entry`,
  // which reads it back.
  if (pulled.kind == SingletonPullKind::NotApplicable && remote) record_blob_synced(in.sync_state, key_hex, *remote);
  DictionaryRun r;
  r.refused = pulled.kind == SingletonPullKind::Skipped;
  // Computed even without a file, when it is the hash of the empty payload.
  r.part.gate = dictionary::dictionary_content_hash(local_payload);
  const std::optional<std::string> entry = last_synced(in.sync_state, in.dictionary_store_id);
  // Only an existing file can be pushed. The order of tests is that of the preferences: no
  // recorded nonce sends it, an equal nonce keeps it back, and otherwise the content hash is
  // compared with the baseline, so a file resealed with the same words stays here.
  if (local) {
    if (!entry) r.part.push = *local;
    else if (!local_nonce || *entry != lower_hex(*local_nonce)) {
      auto baseline = dictionary_gate_baseline(in.vault_root, in.dictionary_store_id);
      if (!baseline && (!remote || *entry == lower_hex(remote->content_nonce)))
        baseline = served_dictionary_gate(in, key.span(), *entry);
      if (!baseline || *baseline != r.part.gate) r.part.push = *local;
    }
  }
  co_return r;
}

}  // namespace

// The pointer refers into `listing` and is valid only while that vector is left unchanged. Null
// means that the server listed no such record, which the pull helpers accept as "nothing to
// fetch".
const PulledMeta* store_remote_entry(const std::vector<PulledMeta>& listing, const SyncId& id) {
  for (const auto& m : listing)
    if (m.blob_id == id && !m.attachment_id) return &m;
  return nullptr;
}

// Only fetches and checks; writing and recording are left to the caller, so any result other than
// Fetched leaves the device as it was. Without a request or an entry the kind stays NotApplicable.
SingletonPull pull_verified_singleton(SyncTransport& t, std::string_view token, const PulledMeta* entry, bool pull,
                                      RecordNonceTest nonce_of, std::string_view family) {
  SingletonPull out;
  if (!pull || !entry) return out;
  auto bytes = fetch_blob_with_retry(t, token, entry->blob_id);
  if (!bytes) {
    out.kind = SingletonPullKind::Failed;
    out.error = bytes.error();
    return out;
  }
  auto nonce = nonce_of(*bytes);
  // Listing and fetch are separate requests, so the record may have been replaced in between.
  // Accepting other bytes would let the caller record the listed nonce for content that does not
  // carry it.
  if (!nonce || *nonce != entry->content_nonce) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "served bytes do not carry the advertised content_nonce; skipping with no local mutation"},
               {"stage", "singleton_pull_verify"}, {"family", family}});
    out.kind = SingletonPullKind::Skipped;
    return out;
  }
  out.kind = SingletonPullKind::Fetched;
  out.bytes = std::move(*bytes);
  // The entry is copied, so the result does not depend on the listing it came from.
  out.entry = *entry;
  return out;
}

// The planes run strictly one after another. A preferences or dictionary failure is logged and the
// stage goes on; an error from themes or a registry plane ends it and discards `out`, including
// pushes already collected. Files and sync state written by earlier planes stay as they are, and
// later cycles work from them.
asio::awaitable<Result<SettingsOutcome, SyncError>> sync_settings_planes(SettingsStageInput& in) {
  SettingsOutcome out;
  PrefsRun prefs_run = co_await prefs_plane(in);
  if (prefs_run.step == PrefsStep::Failed)
    warn_error("prefs", "the prefs phase failed; syncing notes anyway and retrying prefs next cycle", prefs_run.error);
  if (prefs_run.step == PrefsStep::Done) {
    out.prefs_gate = std::move(prefs_run.part.gate);
    out.prefs_push = prefs_run.part.push;
    out.prefs_changed = prefs_run.part.changed;
  }
  // A stand-down and dropped bytes count as well as a failure: in each case a listed record may
  // remain untaken.
  out.retry_listing = prefs_run.step != PrefsStep::Done || prefs_run.skipped;

  ThemesRun themes_run = co_await themes_plane(in);
  if (themes_run.error) co_return std::unexpected(*themes_run.error);
  out.themes_push = std::move(themes_run.push);
  out.themes_changed = themes_run.changed;
  out.retry_listing = out.retry_listing || themes_run.refused;

  DictionaryRun dict_run = co_await dictionary_plane(in);
  if (dict_run.failed) {
    warn_error("dictionary", "the dictionary phase failed; syncing notes anyway and retrying next cycle",
               dict_run.error);
  } else {
    out.dictionary_gate = std::move(dict_run.part.gate);
    out.dictionary_push = std::move(dict_run.part.push);
    out.dictionary_changed = dict_run.part.changed;
  }
  out.retry_listing = out.retry_listing || dict_run.failed || dict_run.refused;

  // The signed registries of a shared vault; without their ids nothing runs.
  RegistryRun names_run = co_await member_names_plane(in);
  if (names_run.error) co_return std::unexpected(*names_run.error);
  out.member_names_push = std::move(names_run.push);
  out.member_names_changed = names_run.changed;
  RegistryRun bindings_run = co_await device_bindings_plane(in);
  if (bindings_run.error) co_return std::unexpected(*bindings_run.error);
  out.device_bindings_push = std::move(bindings_run.push);
  out.device_bindings_changed = bindings_run.changed;
  out.device_binding_conflicts = std::move(bindings_run.conflicts);
  out.retry_listing = out.retry_listing || names_run.refused || bindings_run.refused;
  co_return out;
}

// ---- the stage inside the cycle

asio::awaitable<void> SettingsPlane::scan(PlaneContext& ctx) {
  outcome_.reset();
  pushed_prefs_.reset();
  pushed_dictionary_.reset();
  prefs_id_.reset();
  themes_id_.reset();
  dictionary_id_.reset();
  member_names_id_.reset();
  device_bindings_id_.reset();
  // Without key material every id stays empty, and `apply` takes that as the sign to do nothing.
  if (!ctx.in.key_material) co_return;
  new_generation_ = ctx.in.new_generation;
  vault_id_ = ctx.in.vault_id;
  const KeyTier& tier = *ctx.in.key_material;
  prefs_id_ = shared_singleton_sync_id(tier, SubkeyLabel::PrefsSyncId);
  themes_id_ = shared_singleton_sync_id(tier, SubkeyLabel::ThemesSyncId);
  dictionary_id_ = shared_singleton_sync_id(tier, SubkeyLabel::PersonalDictionarySyncId);
  // The note plane leaves the singleton records alone.
  ctx.claimed_ids.insert(*prefs_id_);
  ctx.claimed_ids.insert(*themes_id_);
  ctx.claimed_ids.insert(*dictionary_id_);
  // Unlike the three ids above, these two may be absent; they are claimed and passed on only when
  // they exist.
  member_names_id_ = member_names_sync_id(tier);
  device_bindings_id_ = device_bindings_sync_id(tier);
  if (member_names_id_) ctx.claimed_ids.insert(*member_names_id_);
  if (device_bindings_id_) ctx.claimed_ids.insert(*device_bindings_id_);
}

asio::awaitable<Result<void, SyncError>> SettingsPlane::apply(PlaneContext& ctx) {
  // `prefs_id_` speaks for the themes and dictionary ids too, since `scan` sets the three
  // together. It also shows that key material was present, which the dereference below depends on.
  if (!prefs_id_ || !ctx.pull) co_return Result<void, SyncError>{};
  // Initialised by position, so this list must follow the field order of `SettingsStageInput`.
  // Several fields are references into the context, which has to outlive the awaited stage.
  SettingsStageInput in{ctx.in.storage, ctx.in.transport, ctx.in.token, ctx.in.vault_root, ctx.pull->listed,
                        *ctx.in.key_material, vault_id_, new_generation_, ctx.in.sync_state};
  in.prefs_store_id = *prefs_id_;
  in.themes_store_id = *themes_id_;
  in.dictionary_store_id = *dictionary_id_;
  in.member_names_store_id = member_names_id_;
  in.device_bindings_store_id = device_bindings_id_;
  in.roster = ctx.in.roster;
  auto ran = co_await sync_settings_planes(in);
  // On an error this returns at once and `outcome_` stays empty, so neither `push_entries` nor
  // `settle_taken` acts in this cycle.
  auto out = CO_TRY(std::move(ran));
  outcome_ = std::move(out);
  // Holding the cursor keeps the untaken record in the next listing. Once the cursor had passed
  // it, the server would not list it again and it would be missed.
  if (outcome_->retry_listing) ctx.hold_cursor = true;
  if (ctx.outcome) {
    ctx.outcome->prefs_changed = outcome_->prefs_changed;
    ctx.outcome->dictionary_changed = outcome_->dictionary_changed;
    ctx.outcome->themes_changed = outcome_->themes_changed;
    ctx.outcome->binding_conflicts = outcome_->device_binding_conflicts;
  }
  co_return Result<void, SyncError>{};
}

namespace {
// The base version is the one recorded at the last sync, or 0 for a store with no entry. With
// version 7 recorded the upload names 7 as its base, which is why the planes record a pulled entry
// before their merge is pushed.
PushBlob store_push(const SyncState& s, const SyncId& id, const ContentNonce& nonce, Bytes bytes) {
  PushBlob b;
  b.blob_id = id;
  auto it = s.blobs.find(lower_hex(id));
  b.base_version = it == s.blobs.end() ? 0 : it->second.version;
  b.content_nonce = nonce;
  b.ciphertext = std::move(bytes);
  return b;
}
}  // namespace

// Each upload's nonce is read from the very bytes being sent, and a record without a readable
// nonce is left out. Only the preferences are read from disk here; the other stores use the bytes
// kept in the outcome.
asio::awaitable<Result<void, SyncError>> SettingsPlane::push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) {
  if (!outcome_) co_return Result<void, SyncError>{};
  const SyncState& state = ctx.in.sync_state;
  if (outcome_->prefs_push) {
    auto bytes = co_await ctx.in.storage.read(ctx.in.vault_root / std::string(kPrefsFile));
    if (bytes) {
      if (auto nonce = prefs_blob_nonce(*bytes)) {
        // Remembered so that `settle_taken` can tell whether this record, and not another, became
        // the confirmed one.
        pushed_prefs_ = *nonce;
        out.push_back(store_push(state, *prefs_id_, *nonce, std::move(*bytes)));
      }
    }
    // Missing or unreadable now: no entry, the next cycle offers it again.
  }
  // The bytes are copied, since `outcome()` still exposes the result to the host. No nonce is kept
  // for themes or the registries because they have no gate baseline to settle.
  if (outcome_->themes_push)
    if (auto nonce = themes_blob_nonce(*outcome_->themes_push))
      out.push_back(store_push(state, *themes_id_, *nonce, *outcome_->themes_push));
  if (outcome_->dictionary_push)
    if (auto nonce = dictionary_blob_nonce(*outcome_->dictionary_push)) {
      pushed_dictionary_ = *nonce;
      out.push_back(store_push(state, *dictionary_id_, *nonce, *outcome_->dictionary_push));
    }
  if (outcome_->member_names_push && member_names_id_)
    if (auto nonce = member_names_blob_nonce(*outcome_->member_names_push))
      out.push_back(store_push(state, *member_names_id_, *nonce, *outcome_->member_names_push));
  if (outcome_->device_bindings_push && device_bindings_id_)
    if (auto nonce = device_bindings_blob_nonce(*outcome_->device_bindings_push))
      out.push_back(store_push(state, *device_bindings_id_, *nonce, *outcome_->device_bindings_push));
  co_return Result<void, SyncError>{};
}

asio::awaitable<void> SettingsPlane::settle(PlaneContext& ctx) { co_await settle_taken(ctx); }

// Moves the baselines of the two gated stores to the digests computed in `apply`. A repeated call
// stores the same values again, so reaching it through `settle` as well does no harm.
asio::awaitable<void> SettingsPlane::settle_taken(PlaneContext& ctx) {
  if (!outcome_) co_return;
  // The server took a record when its confirmed version names our nonce.
  auto taken = [&](const std::optional<SyncId>& id, const std::optional<ContentNonce>& nonce) {
    if (!id || !nonce) return false;
    auto synced = recorded_content_nonce_hex(ctx.in.sync_state, lower_hex(*id));
    return synced && *synced == lower_hex(*nonce);
  };
  if (taken(prefs_id_, pushed_prefs_)) set_prefs_gate_baseline(ctx.in.vault_root, *prefs_id_, outcome_->prefs_gate);
  if (taken(dictionary_id_, pushed_dictionary_))
    set_dictionary_gate_baseline(ctx.in.vault_root, *dictionary_id_, outcome_->dictionary_gate);
  co_return;
}

}  // namespace zuvo::sync
