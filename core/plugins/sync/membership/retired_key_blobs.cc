// The fetch of the attachment blobs a newer group-key epoch would strand.
#include "core/plugins/sync/membership/retired_key_blobs.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/plugins/attachments/blob.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/planes/attachment_planes.h"
#include "core/plugins/sync/planes/attachment_transfer.h"
#include "core/plugins/sync/state/quarantine.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/task.h"
#include "protocol/attachment_blob_format.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::cycle";
constexpr std::string_view kStage = "rotation_blob_fetch";

void warn(std::string_view event, std::string_view message, const AttachmentId& id) {
  log_event(LogLevel::Warn, kTarget,
            {{"message", std::string(message)}, {"stage", std::string(kStage)}, {"event", std::string(event)},
             {"attachment_id", attachments::attachment_id_hex(id)}});
}

}  // namespace

Result<PullPage, FetchError> retired_key_listing(SyncTransport& t, std::string_view token, uint64_t cursor) {
  PullInputs in;
  in.token = token;
  // Only the listed entries are read here; the cycle checks the head.
  in.tolerate_unverified_head = true;
  auto page = pull_all_pages(t, in, cursor);
  // Also from 0: once the server has reclaimed deletions, a plain listing
  // from the start is refused at the first page below its floor.
  if (!page && page.error() == FetchError::CursorExpired) {
    // One retry only: another error, or a failure of this second listing, goes back to the caller.
    in.reconcile = true;
    page = pull_all_pages(t, in, 0);
  }
  return page;
}

// Checks the fixed fields first and runs the AEAD last, on the wrap alone; the attachment's
// content itself is not decrypted here.
bool attachment_key_wrap_opens(ByteView blob, const AttachmentId& id, const notes::NoteKeys& keys) {
  const auto form = read_attachment_blob_form(blob);
  // The size check has to come before the fixed offsets below are read.
  if (!form || blob.size() < attachments::kBlobHeaderSize) return false;
  // Read big-endian, the two bytes are 0x0040 = 64, the length of the wrap taken from offset 48
  // below.
  if (blob[46] != 0x00 || blob[47] != 0x40) return false;
  // The key id sits between offset 6 and the nonce at 22. A blob naming another items key is
  // refused without trying to open it.
  if (!std::equal(keys.items_key_id.begin(), keys.items_key_id.end(), blob.begin() + 6)) return false;
  // The two blob forms bind different associated data, so with the wrong one a genuine wrap would
  // not open.
  const Bytes aad = *form == BlobForm::V2 ? attachments::attachment_key_wrap_aad_v2(keys.items_key_id, id)
                                          : attachments::attachment_key_wrap_aad_v1(keys.items_key_id, id);
  auto content_key = aead_open(keys.items_key.span(), NonceView(blob.subspan<22, 24>()), blob.subspan(48, 64), aad);
  return content_key && content_key->size() == 32;
}

// Works through the listing one blob at a time and stops at the first failure that must hold the
// epoch back. Blobs stored before that stay on disk, and the next attempt passes over them because
// their nonce already matches the listing.
asio::awaitable<bool> fetch_blobs_under_retired_key(VaultIo& io, Path root, std::string endpoint,
                                                    std::optional<std::string> namespace_hex, std::string token,
                                                    uint64_t cursor, const notes::NoteKeys& keys,
                                                    ListedVersions* listed) {
  auto built = build_sync_transport(endpoint);
  if (!built) co_return false;
  std::optional<AccountScopedTransport> scoped;
  if (namespace_hex) scoped.emplace(**built, *namespace_hex);
  // Refers to one of the two locals above, so both have to live as long as the requests do.
  SyncTransport& t = scoped ? static_cast<SyncTransport&>(*scoped) : **built;

  auto page = retired_key_listing(t, token, cursor);
  if (!page) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the listing before a group-key epoch change failed; the epoch waits for the next cycle"},
               {"stage", std::string(kStage)}, {"error", fetch_error_name(page.error())}});
    co_return false;
  }
  // Takes every listed entry, not just attachments, because mark_retired_note_copies looks up
  // notes in it. It is filled before the downloads, so it is complete even when one of them fails.
  if (listed)
    for (const auto& m : page->listed) (*listed)[hex_lower(m.blob_id)] = m.version;
  const Path dir = attachment_blobs_dir(root);
  size_t stored = 0;
  for (const auto& m : page->listed) {
    // The attachment id picks the download and the file name below, so an entry whose blob id is
    // not the one derived from it is passed over.
    if (!m.attachment_id || attachment_blob_id(*m.attachment_id) != m.blob_id) continue;
    const AttachmentId& id = *m.attachment_id;
    const Path file = dir / attachments::attachment_id_hex(id);
    // A held file is kept only when its nonce equals the listed one. A file that is missing,
    // unreadable or of another version falls through to the download.
    if (auto head = co_await io.read_prefix(file, 136))
      if (attachment_blob_nonce(*head) == m.content_nonce) continue;
    auto got = download_attachment_blob(t, token, id);
    if (!got) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "an attachment blob sealed under the retired items key did not download; the epoch "
                             "waits for the next cycle"},
                 {"stage", std::string(kStage)}, {"error", fetch_error_name(got.error())},
                 {"attachment_id", attachments::attachment_id_hex(id)}});
      co_return false;
    }
    if (!*got) {
      // A prefix still uploading comes whole later; a blob the server no
      // longer holds (a deleted attachment) cannot be fetched at all.
      auto held = head_attachment_blob(t, token, id);
      // A failed query counts like a blob still held: only a clear answer that it is gone lets the
      // loop go on without it.
      if (!held || *held) {
        warn("rotation_blob_incomplete", "an attachment blob is not whole on the server yet; the epoch waits", id);
        co_return false;
      }
      warn("rotation_blob_absent", "a listed attachment blob is not on the server; nothing to carry over", id);
      continue;
    }
    Bytes& bytes = **got;
    // Checked before the write, so that bytes of another version than the listed one, or sealed
    // under another key, never replace a local file. Such a blob is skipped and does not hold the
    // epoch back.
    if (attachment_blob_nonce(bytes) != m.content_nonce || !attachment_key_wrap_opens(bytes, id, keys)) {
      warn("rotation_blob_unopened",
           "a served attachment blob does not open under the retired items key; it is left out", id);
      continue;
    }
    // Reached only with a blob to store, so a run that fetches nothing leaves the folder
    // uncreated.
    if (!co_await io.create_vault_dir(root, dir)) co_return false;
    if (!co_await io.write(file, std::move(bytes), WriteOptions::replace())) co_return false;
    ++stored;
  }
  if (stored)
    log_event(LogLevel::Info, kTarget,
              {{"message", "fetched attachment blobs under the retired items key before taking the new epoch"},
               {"stage", std::string(kStage)}, {"event", "rotation_blobs_fetched"},
               {"count", std::to_string(stored)}});
  co_return true;
}

asio::awaitable<std::optional<size_t>> mark_retired_note_copies(VaultIo& io, Path root, const ListedVersions& listed,
                                                                const BlobMap* records) {
  std::set<std::string> held;
  if (auto entries = co_await io.list_dir(root / std::string(kNotesDirName)))
    for (const auto& e : *entries)
      if (!e.is_dir)
        if (auto id = note_id_from_file_name(e.name)) held.insert(hex_lower(*id));
  if (held.empty()) co_return 0;
  // Held from the load to the write, so that another task changing the sync state under the same
  // lock does not lose its update to this one.
  auto lock = co_await sync_state_lock().lock();
  auto state = co_await load_sync_state(io, root);
  if (!state) co_return std::nullopt;
  // Collected first and applied after the loop, since the loop may be walking the same
  // state->blobs that the marks change.
  std::vector<std::pair<std::string, uint64_t>> marks;
  for (const auto& [id, r] : records ? *records : std::as_const(state->blobs)) {
    // A record without a nonce is already marked or has no known server copy, so a second run does
    // not count it again.
    if (r.content_nonce_hex.empty() || !held.count(id)) continue;
    // With a record at version 7, a note listed at 7 or not listed at all is marked; one listed at
    // 9 has a newer server copy and is left alone.
    if (auto l = listed.find(id); l != listed.end() && l->second != r.version) continue;
    marks.emplace_back(id, r.version);
  }
  if (marks.empty()) co_return 0;
  // When the caller passed `records`, the state's own entry may be gone; the index then creates it
  // anew with the version alone.
  for (const auto& [id, version] : marks) state->blobs[id] = BlobSyncState{{}, {}, version};
  if (!co_await write_sync_state(io, root, *state)) co_return std::nullopt;
  log_event(LogLevel::Info, kTarget,
            {{"message", "notes whose server copies are sealed under the retired items key go out again under the "
                         "new one"},
             {"stage", std::string(kStage)}, {"event", "retired_note_copies_marked"},
             {"count", std::to_string(marks.size())}});
  co_return marks.size();
}

asio::awaitable<bool> fetch_vault_blobs_under_retired_key(const VaultPathProvider& paths, VaultIo& io, Path root,
                                                          const notes::NoteKeys& keys) {
  auto config_path = co_await sync_config_path(paths, io);
  if (!config_path) co_return false;
  auto config = co_await load_sync_config(io, *config_path);
  if (!config || !config->endpoint_url) co_return false;
  auto state = co_await load_sync_state(io, root);
  if (!state) co_return false;
  std::optional<std::string> namespace_hex;
  // A namespace is 16 bytes, so 32 hex digits. Anything else in the state is ignored in favour of
  // the vault meta, where it takes bytes 6 to 21, hence the minimum of 22. When neither gives one,
  // the vault's own token is used below.
  if (state->namespace_hex && state->namespace_hex->size() == 32 && is_hex(*state->namespace_hex)) {
    namespace_hex = *state->namespace_hex;
  } else if (auto meta = co_await io.read(root / std::string(kVaultMetaFileName));
             meta && meta->size() >= 22 && is_meta_v7_or_v8(*meta)) {
    // A person-born record names the namespace it is published under.
    namespace_hex = hex_lower(ByteView(meta->data() + 6, 16));
  }
  std::string bearer;
  if (namespace_hex) {
    auto person = co_await load_registered_person(paths, io);
    if (!person) co_return false;
    bearer = person->token_hex;
  } else {
    auto token = co_await load_sync_token(io, root);
    if (!token || !*token || (*token)->empty()) co_return false;
    bearer = hex_lower(**token);
  }
  ListedVersions listed;
  // Captures io, keys and listed by reference, so this coroutine must stay suspended until the job
  // has ended; the strings and the cursor are copied.
  auto job = [&io, root, endpoint = *config->endpoint_url, namespace_hex, bearer, cursor = state->cursor, &keys,
              &listed]() {
    return fetch_blobs_under_retired_key(io, root, endpoint, namespace_hex, bearer, cursor, keys, &listed);
  };
  auto fetched = co_await run_future_blocking<bool>(std::move(job));
  // The outer test is for the job not running through, the inner one for the fetch answering
  // false. Marking has to wait for success: with an empty `listed`, every held note with a
  // recorded nonce would pass for unchanged on the server.
  if (!fetched || !*fetched) co_return false;
  // The count is dropped: zero marked notes is a success, and only an unreadable or unwritable
  // sync state answers false.
  co_return (co_await mark_retired_note_copies(io, root, listed)).has_value();
}

// Leans towards true: once a sync state file is there, whatever cannot be read or matched counts
// as pending, so that fetched blobs are not taken for strays too early.
asio::awaitable<bool> attachment_rows_pending(VaultIo& io, Path root, const KeyTier& tier) {
  if (tier.kind != KeyTier::Kind::Group) co_return false;
  // Without a sync state file there is no record to wait for, which differs from a file that
  // exists but does not load.
  auto present = co_await io.exists(root / "sync-state.json");
  if (!present || !*present) co_return false;
  auto state = co_await load_sync_state(io, root);
  if (!state) co_return true;
  auto record = state->blobs.find(hex_lower(shared_singleton_sync_id(tier, SubkeyLabel::AttachmentsCatalogSyncId)));
  if (record == state->blobs.end()) co_return true;
  // A cycle records the served catalog when its listing lands, before the
  // catalog is merged here; a kill between the two leaves a record of rows
  // this copy does not hold yet. Only the copy the record names has them.
  auto head = co_await io.read_prefix(attachments_catalog_path(root), 30);
  if (!head) co_return true;
  auto nonce = attachments_catalog_nonce(*head);
  // Equal nonces mean the local catalog is the very copy the record names, so its rows are here.
  co_return !nonce || hex_lower(*nonce) != record->second.content_nonce_hex;
}

}  // namespace zuvo::sync
