// The chats and memory planes, one plane shape over their record stores: a
// catalog reconciled as a singleton store, then the blobs its rows name,
// then the queued deletions, under the store's lock; the memory plane ends
// with the personality, chosen whole.
#include "core/plugins/sync/planes/ai_planes.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/co_try.h"
#include "core/double_buffer.h"
#include "core/log.h"
#include "core/plugins/agent_memory/store.h"
#include "core/plugins/chats/store.h"
#include "core/plugins/person_ai/record_store.h"
#include "core/plugins/person_ai/tombstone_queue.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/sync/planes/ai_merge.h"
#include "core/plugins/sync/planes/disk_failure.h"
#include "core/plugins/sync/planes/unlisted_rows.h"
#include "core/plugins/sync/state/sync_records.h"
#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/agent_personality_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"
#include "protocol/wipe.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";
using Run = Result<void, SyncError>;
using NonceTest = std::optional<ContentNonce> (*)(ByteView);
using NonceIndex = std::map<BlobId, ContentNonce>;

std::string hex(std::span<const uint8_t> b) { return hex_lower(ByteView(b.data(), b.size())); }
std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
ByteView text_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void warn(std::string_view stage, std::string_view message) {
  log_event(LogLevel::Warn, kTarget, {{"message", message}, {"stage", stage}});
}
void warn_io(std::string_view stage, std::string_view message, IoFailureKind kind) {
  log_event(LogLevel::Warn, kTarget,
            {{"message", message}, {"stage", stage}, {"io_failure_kind", io_failure_kind_name(kind)}});
}

const PulledMeta* remote_entry(const PlaneContext& ctx, const BlobId& id) {
  if (!ctx.pull) return nullptr;
  for (const auto& m : ctx.pull->listed)
    if (m.blob_id == id && !m.attachment_id) return &m;
  return nullptr;
}

const BlobSyncState* record_of(const SyncState& s, const BlobId& id) {
  auto it = s.blobs.find(hex(id));
  return it == s.blobs.end() ? nullptr : &it->second;
}
std::optional<std::string> synced_nonce(const SyncState& s, const BlobId& id) {
  return recorded_content_nonce_hex(s, hex(id));
}

PushBlob push_of(const BlobId& id, uint64_t base, const ContentNonce& nonce, Bytes bytes, bool tombstone) {
  PushBlob b;
  b.blob_id = id;
  b.base_version = base;
  b.content_nonce = nonce;
  b.ciphertext = std::move(bytes);
  b.tombstone = tombstone;
  return b;
}

// ---- the verified fetch of one singleton or store blob

enum class PullKind : uint8_t { NotApplicable, Skipped, Fetched };
struct Verified {
  PullKind kind = PullKind::NotApplicable;
  Bytes bytes;
};

// Served bytes count only when they carry the nonce the listing advertised;
// the warning is the one every singleton family logs.
Result<Verified, FetchError> pull_verified_singleton(PlaneContext& ctx, const PulledMeta* remote, bool decided,
                                                     NonceTest test, std::string_view family) {
  Verified v;
  if (!remote || !decided) return v;
  auto bytes = fetch_blob_with_retry(ctx.in.transport, ctx.in.token, remote->blob_id);
  if (!bytes) return std::unexpected(bytes.error());
  auto nonce = test(*bytes);
  if (!nonce || *nonce != remote->content_nonce) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "served bytes do not carry the advertised content_nonce; skipping with no local mutation"},
               {"stage", "singleton_pull_verify"}, {"family", family}});
    // A deletion is served empty: there is nothing to wait for.
    if (!bytes->empty()) ctx.hold_cursor = true;
    v.kind = PullKind::Skipped;
    return v;
  }
  v.kind = PullKind::Fetched;
  v.bytes = std::move(*bytes);
  return v;
}

// Files named by 32 lowercase hex digits in `dir`, by id, with their record nonce.
asio::awaitable<NonceIndex> scan_blob_folder(VaultIo& io, Path dir, NonceTest test) {
  NonceIndex out;
  auto list = co_await io.list_dir(dir);
  if (!list) co_return out;
  for (const auto& e : *list) {
    if (e.is_dir || e.name.size() != 32 || !is_lower_hex(e.name)) continue;
    auto head = co_await io.read_prefix(dir / e.name, 34);
    if (!head) continue;
    if (auto n = test(*head)) out[*decode_hex_16(e.name)] = *n;
  }
  co_return out;
}

std::optional<BlobId> id_of_key(const std::string& key) {
  if (key.size() != 32 || !is_lower_hex(key)) return std::nullopt;
  return decode_hex_16(key);
}

// ---- the two stores

// A fetched record's two sides: the local copy and the verified served one.
struct FetchedRecord {
  std::optional<Bytes> local;
  std::optional<ContentNonce> local_nonce;
  const PulledMeta* remote = nullptr;
  Bytes served;
};

// The local copy of one record and, when the server lists another one, the
// served bytes (verified against the listing). None: nothing to take this
// cycle.
asio::awaitable<Result<std::optional<FetchedRecord>, SyncError>> fetch_record(PlaneContext& ctx, const BlobId& id,
                                                                               const Path& file, NonceTest test,
                                                                               std::string_view stage) {
  using Out = std::optional<FetchedRecord>;
  FetchedRecord f;
  if (auto bytes = co_await ctx.in.storage.read(file)) f.local = std::move(*bytes);
  else if (bytes.error() != IoFailureKind::NotFound) co_return std::unexpected(SyncError::io());
  if (f.local) f.local_nonce = test(*f.local);
  f.remote = remote_entry(ctx, id);
  const bool decide = f.remote && (!f.local_nonce || f.remote->content_nonce != *f.local_nonce);
  auto pulled = pull_verified_singleton(ctx, f.remote, decide, test, stage);
  if (!pulled) co_return std::unexpected(SyncError::pull(pulled.error()));
  if (pulled->kind != PullKind::Fetched) co_return Out{};
  f.served = std::move(pulled->bytes);
  co_return Out(std::move(f));
}

// What a record plane knows of its store: the plane's name, the store
// (person_ai/record_store.h: files, keys, catalog envelope, deletion queue)
// and its lock, the catalog's sync id, JSON, merge and messages, the
// records' nonce and how one record is reconciled.
struct ChatsRecords {
  using Catalog = chats::ChatsCatalog;
  static constexpr std::string_view kName = "chats";
  static const person_ai::RecordStoreKind& kind() { return person_ai::kChatsRecords; }
  static AsyncMutex& lock() { return chats::chats_store_lock(); }
  static constexpr SubkeyLabel kCatalogSyncId = SubkeyLabel::ChatsCatalogSyncId;
  static constexpr std::string_view kStage = "chats-catalog";
  static constexpr std::string_view kReadFailed =
      "local conversations catalog read failed; skipping the chats plane this cycle";
  static constexpr std::string_view kUnreadable =
      "local conversations catalog is unreadable; skipping the chats plane this cycle";
  static constexpr std::string_view kRereadFailed =
      "local conversations catalog re-read failed after a successful sweep; skipping the chats plane this cycle";
  static constexpr std::string_view kLocalParse =
      "local conversations catalog does not parse; skipping the chats plane this cycle";
  static constexpr std::string_view kRemoteParse =
      "verified remote conversations catalog does not parse; skipping the chats plane this cycle";
  static constexpr std::string_view kRemoteDecrypt =
      "verified remote conversations catalog does not decrypt; skipping the chats plane this cycle";
  static constexpr std::string_view kRecordStage = "chats-conversation";
  // Turns merge: a local edit loses nothing to a server copy taken with it.
  static constexpr bool kMergesRecords = true;
  static constexpr std::string_view kRecordFailed = "a conversation failed to reconcile; skipping it for this cycle";
  static std::optional<ContentNonce> nonce(ByteView b) { return chats_catalog_nonce(b); }
  static std::optional<ContentNonce> record_nonce(ByteView b) { return conversation_blob_nonce(b); }
  static bool opens_any(KeyView k, Id16View v, ByteView b) { return open_chats_catalog_blob(k, v, b).has_value(); }
  static Result<Catalog, person_ai::CatalogUnreadable> parse(std::string_view t) {
    return chats::parse_chats_catalog(t);
  }
  static std::string serialize(const Catalog& c) { return chats::serialize_chats_catalog(c); }
  static Catalog merge(const Catalog& l, const Catalog& r) { return merge_chats_catalog(l, r); }

  // True when the conversation was reconciled (fetched and stored). A
  // document that does not open or whose turns do not all carry a text id
  // cannot be merged: it fails, and both sides stay as they are.
  static asio::awaitable<Result<bool, SyncError>> reconcile(PlaneContext& ctx, NonceIndex& index, const BlobId& id,
                                                            const std::string& name, const Key32& key, bool) {
    CycleBodyInput& in = ctx.in;
    const Path file = person_ai::record_file_path(kind(), in.vault_root, name);
    const Id16View vault(in.vault_id), conv(id);
    auto fetching = co_await fetch_record(ctx, id, file, record_nonce, kRecordStage);
    auto fetched = CO_TRY(std::move(fetching));
    if (!fetched) co_return false;
    auto remote_plain = chats::open_conversation_blob(in.new_generation, key.span(), vault, conv, fetched->served);
    if (!remote_plain) co_return std::unexpected(SyncError::io());
    auto remote_doc = read_conversation_doc(text_of(remote_plain->view()));
    if (!remote_doc) co_return std::unexpected(SyncError::io());
    std::optional<ConversationDoc> local_doc;
    if (fetched->local) {
      auto local_plain = chats::open_conversation_blob(in.new_generation, key.span(), vault, conv, *fetched->local);
      if (!local_plain) co_return std::unexpected(SyncError::io());
      local_doc = read_conversation_doc(text_of(local_plain->view()));
      if (!local_doc) co_return std::unexpected(SyncError::io());
    }
    Bytes blob;
    if (auto [merged, normal] = merge_conversation(local_doc, *remote_doc); merged == normal) {
      blob = std::move(fetched->served);
    } else {
      const SecretBytes json = serialize_conversation_doc(merged);
      auto sealed = chats::seal_conversation_blob(in.new_generation, key.span(), vault, conv, json.view());
      if (!sealed) co_return std::unexpected(SyncError::io());
      blob = std::move(*sealed);
    }
    if (auto made = co_await in.storage.create_vault_dir(in.vault_root, person_ai::record_dir_path(kind(), in.vault_root)); !made)
      co_return std::unexpected(disk_failure(made.error()));
    if (auto done = co_await in.storage.write(file, std::move(blob), WriteOptions::replace()); !done)
      co_return std::unexpected(disk_failure(done.error()));
    record_blob_synced(in.sync_state, name, *fetched->remote);
    if (ctx.outcome) ++ctx.outcome->applied_count;
    if (auto again = co_await in.storage.read(file))
      if (auto n = record_nonce(*again)) index[id] = *n;
    co_return true;
  }
};

struct MemoryRecords {
  using Catalog = agent_memory::MemoryCatalog;
  static constexpr std::string_view kName = "agent-memory";
  static const person_ai::RecordStoreKind& kind() { return person_ai::kMemoryRecords; }
  static AsyncMutex& lock() { return agent_memory::memory_write_lock(); }
  static constexpr SubkeyLabel kCatalogSyncId = SubkeyLabel::AgentMemoryCatalogSyncId;
  static constexpr std::string_view kStage = "memory-catalog";
  static constexpr std::string_view kReadFailed =
      "local agent-memory catalog read failed; skipping the memory plane this cycle";
  static constexpr std::string_view kUnreadable =
      "local agent-memory catalog is unreadable; skipping the memory plane this cycle";
  static constexpr std::string_view kRereadFailed =
      "local agent-memory catalog re-read failed after a successful sweep; skipping the memory plane this cycle";
  static constexpr std::string_view kLocalParse =
      "local agent-memory catalog does not parse; skipping the memory plane this cycle";
  static constexpr std::string_view kRemoteParse =
      "verified remote agent-memory catalog does not parse;                          skipping the memory plane "
      "this cycle";
  static constexpr std::string_view kRemoteDecrypt =
      "verified remote agent-memory catalog does not decrypt;                      skipping the memory plane "
      "this cycle";
  static constexpr std::string_view kRecordStage = "memory-entry";
  static constexpr bool kMergesRecords = false;
  static constexpr std::string_view kRecordFailed = "a memory entry failed to reconcile; skipping it for this cycle";
  static std::optional<ContentNonce> nonce(ByteView b) { return memory_catalog_nonce(b); }
  static std::optional<ContentNonce> record_nonce(ByteView b) { return memory_entry_blob_nonce(b); }
  static bool opens_any(KeyView k, Id16View v, ByteView b) {
    auto form = blob_form_from_magic(b, kAgentMemoryCatalogBlob);
    return form && decode_agent_memory_catalog_blob(*form == BlobForm::V2, k, v, b).has_value();
  }
  static Result<Catalog, person_ai::CatalogUnreadable> parse(std::string_view t) {
    return agent_memory::parse_memory_catalog(t);
  }
  static std::string serialize(const Catalog& c) { return agent_memory::serialize_memory_catalog(c); }
  static Catalog merge(const Catalog& l, const Catalog& r) { return merge_memory_catalog(l, r); }

  // Entries are never merged: the served blob is adopted, or the local one stays.
  static asio::awaitable<Result<bool, SyncError>> reconcile(PlaneContext& ctx, NonceIndex& index, const BlobId& id,
                                                            const std::string& name, const Key32& key, bool replaced) {
    CycleBodyInput& in = ctx.in;
    const Path file = person_ai::record_file_path(kind(), in.vault_root, name);
    auto fetching = co_await fetch_record(ctx, id, file, record_nonce, kRecordStage);
    auto fetched = CO_TRY(std::move(fetching));
    if (!fetched) co_return false;
    const auto synced = synced_nonce(in.sync_state, id);
    const auto& local_nonce = fetched->local_nonce;
    const bool local_changed = fetched->local && synced && (!local_nonce || hex(*local_nonce) != *synced);
    if (!agent_memory::open_agent_memory_blob(in.new_generation, key.span(), Id16View(in.vault_id), Id16View(id),
                                              fetched->served)) {
      warn(kRecordStage, "verified remote memory entry does not decrypt; skipping it for this cycle");
      co_return std::unexpected(SyncError::io());
    }
    if (!local_changed || replaced) {
      if (auto made = co_await in.storage.create_vault_dir(in.vault_root, person_ai::record_dir_path(kind(), in.vault_root)); !made)
        co_return std::unexpected(disk_failure(made.error()));
      if (auto done = co_await in.storage.write(file, std::move(fetched->served), WriteOptions::replace()); !done)
        co_return std::unexpected(disk_failure(done.error()));
    }
    record_blob_synced(in.sync_state, name, *fetched->remote);
    if (auto again = co_await in.storage.read(file))
      if (auto n = record_nonce(*again)) index[id] = *n;
    co_return true;
  }
};

template <typename S>
struct CatalogPhase {
  typename S::Catalog local;   // before the merge
  typename S::Catalog chosen;  // what the blob phase walks
  std::optional<Bytes> push;
  bool changed = false;
  bool skipped = false;
  // The catalog walked holds what the server listed: merged with it, or
  // the same record. A deletion it keeps is then judged against the
  // server's current version of the blob.
  bool current = false;
};

template <typename S>
asio::awaitable<Result<CatalogPhase<S>, SyncError>> catalog_phase(PlaneContext& ctx, const BlobId& catalog_id) {
  using Out = Result<CatalogPhase<S>, SyncError>;
  CatalogPhase<S> out;
  CycleBodyInput& in = ctx.in;
  const auto keys = person_ai::derive_record_store_keys(S::kind(), in.new_generation, in.owner_root_key->span(), in.vault_id);
  const Key32& key = keys.catalog_key;
  const Id16View vault(in.vault_id);
  const Path path = person_ai::record_catalog_path(S::kind(), in.vault_root);
  auto skip = [&out, &ctx] {
    ctx.hold_cursor = true;
    out = CatalogPhase<S>{};
    out.skipped = true;
    return Out(std::move(out));
  };

  auto copies = co_await in.storage.candidates(path);
  if (!copies) {
    warn_io(S::kStage, S::kReadFailed, copies.error());
    co_return skip();
  }
  std::optional<Bytes> local_bytes;
  if (!copies->empty()) {
    auto opened = std::find_if(copies->begin(), copies->end(),
                               [&](const Bytes& c) { return S::opens_any(key.span(), vault, c); });
    if (opened == copies->end()) {
      warn(S::kStage, S::kUnreadable);
      co_return skip();
    }
    // The first of several copies opened: the slot copies behind it are
    // surplus. What the tidying finds changes nothing here.
    if (opened == copies->begin() && copies->size() >= 2) (void)co_await prune_double_buffer(in.storage, path);
    auto again = co_await in.storage.read(path);
    if (!again) {
      warn_io(S::kStage, S::kRereadFailed, again.error());
      co_return skip();
    }
    auto plain = S::kind().open_catalog(in.new_generation, key.span(), vault, *again);
    std::optional<typename S::Catalog> parsed;
    if (plain)
      if (auto read = S::parse(text_of(plain->view()))) parsed = std::move(*read);
    if (!parsed) {
      warn(S::kStage, S::kLocalParse);
      co_return skip();
    }
    out.local = std::move(*parsed);
    local_bytes = std::move(*again);
  }
  std::optional<ContentNonce> local_nonce;
  if (local_bytes) local_nonce = S::nonce(*local_bytes);
  const PulledMeta* remote = remote_entry(ctx, catalog_id);
  const bool decide = remote && (!local_nonce || remote->content_nonce != *local_nonce);
  auto pulled = pull_verified_singleton(ctx, remote, decide, S::nonce, S::kStage);
  if (!pulled) co_return std::unexpected(SyncError::pull(pulled.error()));

  if (pulled->kind == PullKind::Fetched) {
    auto plain = S::kind().open_catalog(in.new_generation, key.span(), vault, pulled->bytes);
    if (!plain) {
      warn(S::kStage, S::kRemoteDecrypt);
      co_return skip();
    }
    auto remote_catalog = S::parse(text_of(plain->view()));
    if (!remote_catalog) {
      warn(S::kStage, S::kRemoteParse);
      co_return skip();
    }
    auto merged = S::merge(out.local, *remote_catalog);
    out.changed = merged != out.local;
    Bytes bytes;
    if (merged == *remote_catalog) {
      bytes = pulled->bytes;
    } else {
      std::string json = S::serialize(merged);
      auto sealed = S::kind().seal_catalog(in.new_generation, key.span(), vault, text_bytes(json));
      wipe_string(json);
      if (!sealed) co_return std::unexpected(SyncError::io());
      bytes = *sealed;
      out.push = std::move(*sealed);
    }
    if (auto done = co_await in.storage.write(path, std::move(bytes), WriteOptions::replace()); !done)
      co_return std::unexpected(disk_failure(done.error()));
    record_blob_synced(in.sync_state, hex(catalog_id), *remote);
    out.chosen = std::move(merged);
    out.current = true;
    co_return out;
  }
  out.chosen = out.local;
  out.current = pulled->kind == PullKind::NotApplicable;
  record_listed_own_record(in.sync_state, hex(catalog_id), remote, local_nonce);
  const std::optional<std::string> synced = synced_nonce(in.sync_state, catalog_id);
  // Served bytes that were not the listed copy were not merged. While the
  // record names that copy (as one the pull seeded does, in this run and in
  // every later one until a merge), the local catalog would go out at its
  // version and replace a server copy this device never merged; a record
  // of an older copy goes out against a version the server has left.
  const bool unmerged = pulled->kind == PullKind::Skipped && synced == hex(remote->content_nonce);
  if (local_bytes && !unmerged) {
    std::optional<std::string> local_hex;
    if (local_nonce) local_hex = hex(*local_nonce);
    if (local_hex != synced && (synced || !out.local.empty())) out.push = std::move(*local_bytes);
  }
  co_return out;
}

// The rule of both blob phases: reconcile a blob unless a local edit waits
// for the push or the file went away since its last sync.
bool should_reconcile(const NonceIndex& index, const BlobId& id, const std::optional<std::string>& synced) {
  if (!synced) return true;
  auto local = index.find(id);
  return local != index.end() && hex(local->second) == *synced;
}

// A local edit the server has moved past: the server lists a copy other
// than the one on record and other than this one, so another device pushed
// since this device last took the blob (maybe over this device's own push,
// whose answer never came). Pushed at the listed version, the local copy
// would replace that one unseen.
bool overtaken(const PlaneContext& ctx, const NonceIndex& index, const BlobId& id,
               const std::optional<std::string>& synced) {
  const PulledMeta* listed = remote_entry(ctx, id);
  auto local = index.find(id);
  return synced && listed && local != index.end() && hex(listed->content_nonce) != *synced &&
         listed->content_nonce != local->second;
}

// The server lists a copy of the blob other than the local one.
bool listed_apart(const PlaneContext& ctx, const NonceIndex& index, const BlobId& id) {
  const PulledMeta* listed = remote_entry(ctx, id);
  auto local = index.find(id);
  return listed && local != index.end() && listed->content_nonce != local->second;
}

// A deletion queued here keeps its last-synced record: the push side needs
// it to send the deletion, and drops it once the server has it.
void drop_deleted(PlaneContext& ctx, NonceIndex& index, const BlobId& id, const IoResult<void>& removed,
                  const std::set<BlobId>& queued) {
  if (removed) index.erase(id);
  if ((removed || removed.error() == IoFailureKind::NotFound) && !queued.count(id))
    ctx.in.sync_state.blobs.erase(hex(id));
}

// Entries for the changed blobs of a catalog's live rows.
template <typename Catalog>
asio::awaitable<void> push_blobs(PlaneContext& ctx, const Catalog& catalog, const Path& dir, NonceTest test,
                                 const std::set<BlobId>& held, std::vector<PushBlob>& out) {
  std::map<BlobId, uint64_t> pulled;
  if (ctx.pull)
    for (const auto& m : ctx.pull->listed)
      if (!m.attachment_id) pulled[m.blob_id] = m.version;
  for (const auto& [key, row] : catalog) {
    auto id = id_of_key(key);
    if (row.deleted_at || !id || held.count(*id)) continue;
    auto bytes = co_await ctx.in.storage.read(dir / key);
    if (!bytes) continue;
    auto nonce = test(*bytes);
    if (!nonce) continue;
    const BlobSyncState* r = record_of(ctx.in.sync_state, *id);
    if (r && r->content_nonce_hex == hex(*nonce)) continue;
    uint64_t base = 0;
    if (r) {
      base = r->version;
      if (auto p = pulled.find(*id); p != pulled.end()) base = std::max(base, p->second);
      // Kept here against a deletion the server has reclaimed since.
      else if (ctx.whole_listing) base = 0;
    }
    out.push_back(push_of(*id, base, *nonce, std::move(*bytes), false));
  }
}

void push_singleton(PlaneContext& ctx, const BlobId& id, const std::optional<Bytes>& bytes, NonceTest test,
                    std::vector<PushBlob>& out) {
  if (!bytes) return;
  auto nonce = test(*bytes);
  if (!nonce) return;
  const BlobSyncState* r = record_of(ctx.in.sync_state, id);
  out.push_back(push_of(id, r ? r->version : 0, *nonce, *bytes, false));
}

// A deletion the merged catalog kept goes out against the version the
// server lists now: the merge has already weighed the edit behind it.
uint64_t tombstone_base(const PlaneContext& ctx, const BlobId& id, const BlobSyncState& record, bool current) {
  uint64_t base = record.version;
  if (current)
    if (const PulledMeta* listed = remote_entry(ctx, id)) base = std::max(base, listed->version);
  return base;
}

// A live row whose file is gone here: a deletion made here, queued or
// already sent, that a newer edit outweighed in the catalog merge. Nothing
// here can push it, and with its last-synced record kept the row would be
// passed over for good, listed but unreadable; the record is dropped, so
// the blob is fetched again.
void forget_lost_deletion(PlaneContext& ctx, const NonceIndex& index, const BlobId& id) {
  if (!index.count(id)) ctx.in.sync_state.blobs.erase(hex(id));
}

template <typename Catalog>
bool live_in(const Catalog& catalog, const BlobId& id) {
  auto it = catalog.find(hex(id));
  return it != catalog.end() && !it->second.deleted_at;
}

// ---- one plane a record store

// The catalog reconciled as a singleton, then each record its rows name,
// then the deletions queued beside the store (person_ai/tombstone_queue.h),
// each step under the store's lock. What a plane keeps beside its store (the
// memory plane's personality) comes in through the `*_beside` steps.
template <typename S>
class RecordPlane : public CyclePlane {
 public:
  std::string_view name() const final { return S::kName; }
  int push_rank() const final { return 1; }

  asio::awaitable<void> scan(PlaneContext& ctx) final {
    // Each run of a cycle starts afresh: a repeated run must not push what
    // an earlier one decided.
    on_ = false;
    ran_ = false;
    phase_ = CatalogPhase<S>{};
    queued_at_apply_.clear();
    held_back_.clear();
    if (!ctx.in.owner_root_key) co_return;
    catalog_id_ = owner_singleton_sync_id(ctx.in.owner_root_key->span(), S::kCatalogSyncId);
    ctx.claimed_ids.insert(*catalog_id_);
    on_ = co_await claim_beside(ctx);
    if (!on_) co_return;
    const Path& root = ctx.in.vault_root;
    if (auto bytes = co_await ctx.in.storage.read(person_ai::record_catalog_path(S::kind(), root)))
      if (auto n = S::nonce(*bytes)) ctx.local_nonces[*catalog_id_] = *n;
    co_await scan_beside(ctx);
    index_ = co_await scan_blob_folder(ctx.in.storage, person_ai::record_dir_path(S::kind(), root), S::record_nonce);
    for (const auto& [id, nonce] : index_) {
      ctx.claimed_ids.insert(id);
      ctx.local_nonces[id] = nonce;
    }
  }

  asio::awaitable<Run> apply(PlaneContext& ctx) final {
    if (!on_) co_return Run{};
    // Set aside while the plane runs: `apply_beside` then sees whether this
    // plane's own items held the cursor.
    const bool held_before = std::exchange(ctx.hold_cursor, false);
    auto guard = co_await S::lock().lock();
    auto ran_phase = co_await catalog_phase<S>(ctx, *catalog_id_);
    auto phase = CO_TRY(std::move(ran_phase));
    phase_ = std::move(phase);
    if (!phase_.skipped) {
      ran_ = true;
      CO_TRY_VOID(co_await record_phase(ctx));
    }
    auto beside = co_await apply_beside(ctx);
    ctx.hold_cursor = ctx.hold_cursor || held_before;
    co_return beside;
  }

  asio::awaitable<Run> push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) final {
    if (ran_) push_singleton(ctx, *catalog_id_, phase_.push, S::nonce, out);
    push_beside(ctx, out);
    if (!ran_) co_return Run{};
    const Path& root = ctx.in.vault_root;
    co_await push_blobs(ctx, phase_.chosen, person_ai::record_dir_path(S::kind(), root), S::record_nonce, held_back_, out);
    // A deletion queued since the merge is judged by the next cycle: the
    // merged catalog would still show it live and drop it unsent.
    auto guard = co_await S::lock().lock();
    auto queue = co_await person_ai::load_tombstone_queue(S::kind(), ctx.in.storage, root);
    if (!queue) co_return std::unexpected(SyncError::io());
    std::vector<person_ai::RecordId> dropped;
    for (const auto& t : *queue) {
      if (!queued_at_apply_.count(t.id)) continue;
      const BlobSyncState* r = record_of(ctx.in.sync_state, t.id);
      if (r && left_out_of_whole_listing(ctx, t.id)) {
        // Deleted on the server already, and reclaimed since.
        ctx.in.sync_state.blobs.erase(hex(t.id));
        dropped.push_back(t.id);
        continue;
      }
      if (!live_in(phase_.chosen, t.id) && r) {
        out.push_back(push_of(t.id, tombstone_base(ctx, t.id, *r, phase_.current), t.marker, {}, true));
        pushed_tombstones_.push_back(t.id);
      } else {
        dropped.push_back(t.id);
      }
    }
    (void)co_await person_ai::remove_tombstones(S::kind(), ctx.in.storage, root, std::move(dropped));
    co_return Run{};
  }

  asio::awaitable<void> settle(PlaneContext& ctx) final {
    std::erase_if(pushed_tombstones_, [&](const person_ai::RecordId& id) { return ctx.held_back.count(id) > 0; });
    if (pushed_tombstones_.empty()) co_return;
    auto guard = co_await S::lock().lock();
    (void)co_await person_ai::remove_tombstones(S::kind(), ctx.in.storage, ctx.in.vault_root,
                                                std::move(pushed_tombstones_));
    pushed_tombstones_.clear();
  }

 protected:
  const BlobId& catalog_id() const { return *catalog_id_; }
  // Ids claimed in the scan whether or not the plane runs; false stands the
  // plane down for the cycle.
  virtual asio::awaitable<bool> claim_beside(PlaneContext&) { co_return true; }
  // After the catalog's local nonce.
  virtual asio::awaitable<void> scan_beside(PlaneContext&) { co_return; }
  // After the records, still under the store's lock. `ctx.hold_cursor` says
  // only whether this plane held it.
  virtual asio::awaitable<Run> apply_beside(PlaneContext&) { co_return Run{}; }
  // After the catalog's entry, before the records'.
  virtual void push_beside(PlaneContext&, std::vector<PushBlob>&) {}

 private:
  asio::awaitable<Run> record_phase(PlaneContext& ctx) {
    for (const auto& entry : phase_.chosen)
      if (auto id = id_of_key(entry.first)) ctx.claimed_ids.insert(*id);
    const auto keys = person_ai::derive_record_store_keys(S::kind(), ctx.in.new_generation,
                                                          ctx.in.owner_root_key->span(), ctx.in.vault_id);
    const Key32& key = keys.record_key;
    std::set<BlobId>& queued = queued_at_apply_;
    queued.clear();
    if (auto q = co_await person_ai::load_tombstone_queue(S::kind(), ctx.in.storage, ctx.in.vault_root))
      for (const auto& t : *q) queued.insert(t.id);
    for (const auto& [name, row] : phase_.chosen) {
      auto id = id_of_key(name);
      if (!id) continue;
      if (row.deleted_at) {
        const Path file = person_ai::record_file_path(S::kind(), ctx.in.vault_root, name);
        drop_deleted(ctx, index_, *id, co_await ctx.in.storage.remove_file(file), queued);
        continue;
      }
      forget_lost_deletion(ctx, index_, *id);
      // A record the pull seeded names the server's copy, not one this
      // device ever took: a local copy that differs from it is not known to
      // be an edit made here (the records may have gone with a rotation's
      // adoption), so the catalog merge decides which side holds the newer
      // one.
      auto before = phase_.local.find(name);
      const auto synced = synced_nonce(ctx.in.sync_state, *id);
      // A local edit the server moved past is weighed against the server's
      // copy: records that merge take both; a record kept whole follows the
      // catalog merge, so the copy of the row that won (more edits, else the
      // later one) ends on every device and the entry never holds a text
      // other than its row's.
      const bool row_lost = before != phase_.local.end() && before->second != row;
      const bool weighed = overtaken(ctx, index_, *id, synced) && (S::kMergesRecords || row_lost);
      if (!ctx.seeded.count(*id) && !weighed && !should_reconcile(index_, *id, synced)) continue;
      if (!index_.count(*id)) {
        const bool listed = remote_entry(ctx, *id) != nullptr;
        note_row_without_record(ctx, *id, listed);
        if (!listed) continue;
      }
      const bool replaced = before == phase_.local.end() || before->second.version != row.version || (weighed && row_lost);
      auto done = co_await S::reconcile(ctx, index_, *id, name, key, replaced);
      // A local edit that lost and was not replaced this cycle stays here
      // until the server's copy comes in.
      if (weighed && !S::kMergesRecords && !(done && *done)) held_back_.insert(*id);
      if (!done) {
        // The server's copy was not taken: the local one must not go out
        // over it unseen.
        if (listed_apart(ctx, index_, *id)) held_back_.insert(*id);
        ctx.hold_cursor = true;
        log_event(LogLevel::Warn, kTarget,
                  {{"message", S::kRecordFailed},
                   {"stage", S::kRecordStage},
                   {"error", sync_error_name(done.error())}});
      }
    }
    co_return Run{};
  }

  std::optional<BlobId> catalog_id_;
  bool on_ = false;
  NonceIndex index_;
  CatalogPhase<S> phase_;
  bool ran_ = false;
  std::vector<person_ai::RecordId> pushed_tombstones_;
  std::set<BlobId> queued_at_apply_;  // the deletion queue as the merge saw it
  std::set<BlobId> held_back_;        // local edits that lost to a server copy not yet taken
};

// ---- agent memory and personality

struct PersonalityResult {
  std::optional<Bytes> push;  // empty bytes: the personality's tombstone
  bool ran = false;
};

// The vaults (by folder) whose memory plane has taken part in a cycle that
// listed everything the server holds, since the program started and without
// standing down since.
KeptForTheRun& memory_whole_listings() {
  static auto* listings = new KeptForTheRun();  // lives for the whole process
  return *listings;
}

// The memory plane runs only when the vault's preferences switch the AI
// features on, and ends with the personality.
//
// While it stands down, the pulls still move the cursor past what the
// server takes for the memory store and the personality, so a plane that
// starts taking part asks for the whole listing: standing down drops the
// catalog's last-synced record, and a plane taking part without one lists
// everything once. Once the listing has offered it all (or held none of
// it), the pulls from the cursor carry every later change; a server that
// holds no memory at all is listed whole once a program start, not every
// cycle. What the plane could not take of the whole listing it asked for
// (the catalog, an entry or the personality) came only with that listing:
// the whole listing stays pending, or it would never be offered again.
class MemoryPlane final : public RecordPlane<MemoryRecords> {
 protected:
  asio::awaitable<bool> claim_beside(PlaneContext& ctx) override {
    personality_ = PersonalityResult{};
    // Claimed whether or not memory is on, so the id never passes for a note.
    personality_id_ = owner_singleton_sync_id(ctx.in.owner_root_key->span(), SubkeyLabel::AgentPersonalitySyncId);
    ctx.claimed_ids.insert(*personality_id_);
    const bool on = co_await ai_enabled(ctx);
    const Path& root = ctx.in.vault_root;
    asked_whole_ = false;
    if (!on) {
      // Looked up first: a change to the records copies a map the cycle shares.
      if (record_of(ctx.in.sync_state, catalog_id())) ctx.in.sync_state.blobs.erase(hex(catalog_id()));
      memory_whole_listings().set(root.string(), false);
    } else if (ctx.in.start_cursor != 0 && !record_of(ctx.in.sync_state, catalog_id()) &&
               !memory_whole_listings().contains(root.string())) {
      ctx.whole_listing = true;
      asked_whole_ = true;
    }
    co_return on;
  }

  asio::awaitable<void> scan_beside(PlaneContext& ctx) override {
    if (auto bytes = co_await ctx.in.storage.read(personality_file_path(ctx.in.vault_root)))
      if (auto n = personality_blob_nonce(*bytes)) ctx.local_nonces[*personality_id_] = *n;
  }

  asio::awaitable<Run> apply_beside(PlaneContext& ctx) override {
    CO_TRY_VOID(co_await personality_phase(ctx));
    if (asked_whole_ && ctx.hold_cursor) ctx.hold_whole_listing = true;
    if (ctx.whole_listing && taken_as_listed(ctx, catalog_id()) && taken_as_listed(ctx, *personality_id_))
      memory_whole_listings().set(ctx.in.vault_root.string(), true);
    co_return Run{};
  }

  void push_beside(PlaneContext& ctx, std::vector<PushBlob>& out) override {
    if (!personality_.ran || !personality_.push) return;
    if (!personality_.push->empty()) {
      push_singleton(ctx, *personality_id_, personality_.push, personality_blob_nonce, out);
    } else if (const BlobSyncState* r = record_of(ctx.in.sync_state, *personality_id_)) {
      if (auto nonce = decode_hex_24(r->content_nonce_hex); nonce && r->content_nonce_hex.size() == 48)
        out.push_back(push_of(*personality_id_, r->version, *nonce, {}, true));
    }
  }

 private:
  // Not listed, or on record at the listed nonce.
  static bool taken_as_listed(const PlaneContext& ctx, const BlobId& id) {
    const PulledMeta* listed = remote_entry(ctx, id);
    if (!listed) return true;
    const auto synced = synced_nonce(ctx.in.sync_state, id);
    return synced && *synced == hex(listed->content_nonce);
  }

  // The vault's preferences must open and switch the AI features on.
  static asio::awaitable<bool> ai_enabled(PlaneContext& ctx) {
    if (!ctx.in.key_material) co_return false;
    auto bytes = co_await ctx.in.storage.read(ctx.in.vault_root / std::string(kPrefsFile));
    if (!bytes) co_return false;
    const Key32 key = singleton_subkey(*ctx.in.key_material, ctx.in.new_generation, 1);
    AccountHash vault{};
    vault.bytes = ctx.in.vault_id;
    auto prefs = prefs::open_prefs_record(ctx.in.new_generation, key.span(), vault, *bytes);
    co_return prefs && prefs->ai_enabled;
  }

  // The whole document of the side that changed wins; when both changed,
  // the one whose newest directive is strictly newer, else the server's.
  asio::awaitable<Run> personality_phase(PlaneContext& ctx) {
    constexpr std::string_view kStage = "personality";
    CycleBodyInput& in = ctx.in;
    const Key32 key = derive_subkey(in.new_generation, in.owner_root_key->span(), SubkeyLabel::AgentPersonality);
    const Id16View vault(in.vault_id);
    const Path path = personality_file_path(in.vault_root);
    auto opens = [&](ByteView b) { return decode_personality_blob(in.new_generation, key.span(), vault, b); };
    const auto synced = synced_nonce(in.sync_state, *personality_id_);
    const PulledMeta* remote = remote_entry(ctx, *personality_id_);
    const bool decide = remote && hex(remote->content_nonce) != synced;
    // A skip leaves the cursor where it was when the pull lists a
    // personality other than the one on record, so the next cycle's pull
    // lists it again, as it does for a skipped catalog. With nothing new
    // listed, a local copy that cannot be read holds nothing back.
    auto skip = [&ctx, decide] {
      if (decide) ctx.hold_cursor = true;
      return Run{};
    };
    auto copies = co_await in.storage.candidates(path);
    if (!copies) {
      warn_io(kStage, "local personality read failed; skipping the personality plane this cycle", copies.error());
      co_return skip();
    }
    std::optional<Bytes> local;
    if (!copies->empty()) {
      auto opened = std::find_if(copies->begin(), copies->end(), [&](const Bytes& c) { return opens(c).has_value(); });
      if (opened == copies->end()) {
        warn(kStage, "local personality blob is unreadable; skipping the personality plane this cycle");
        co_return skip();
      }
      // As for the catalogs: the first of several copies opened, so the
      // slot copies behind it are surplus.
      if (opened == copies->begin() && copies->size() >= 2) (void)co_await prune_double_buffer(in.storage, path);
      auto again = co_await in.storage.read(path);
      if (!again) {
        warn_io(kStage, "local personality re-read failed after a successful sweep; skipping the personality plane this cycle",
                again.error());
        co_return skip();
      }
      local = std::move(*again);
    }
    std::optional<std::string> local_hex;
    if (local)
      if (auto n = personality_blob_nonce(*local)) local_hex = hex(*n);
    // A record the pull seeded names the server's copy, not one taken here:
    // a local copy that differs counts as changed on both sides.
    const bool seeded_apart = remote && ctx.seeded.count(*personality_id_) && local_hex != synced;
    auto pulled = pull_verified_singleton(ctx, remote, decide || seeded_apart, personality_blob_nonce, kStage);
    if (!pulled) co_return std::unexpected(SyncError::pull(pulled.error()));
    if (pulled->kind == PullKind::Fetched) {
      std::optional<uint64_t> local_stamp;
      if (local) {
        auto plain = opens(*local);
        if (!plain) {
          warn(kStage, "local personality blob does not decrypt; skipping the personality plane this cycle");
          co_return skip();
        }
        local_stamp = personality_directives_updated_at(plain->view());
      }
      auto remote_plain = opens(pulled->bytes);
      if (!remote_plain) {
        warn(kStage, "verified remote personality blob does not decrypt; skipping the personality plane this cycle");
        co_return skip();
      }
      const uint64_t remote_stamp = personality_directives_updated_at(remote_plain->view());
      const bool local_changed = local_hex != synced;
      const bool local_wins = local_changed && local_stamp && *local_stamp > remote_stamp;
      Bytes winner = local_wins ? *local : pulled->bytes;
      if (auto done = co_await in.storage.write(path, winner, WriteOptions::replace()); !done)
        co_return std::unexpected(disk_failure(done.error()));
      record_blob_synced(in.sync_state, hex(*personality_id_), *remote);
      personality_.ran = true;
      if (local_wins) personality_.push = std::move(winner);
      co_return Run{};
    }
    personality_.ran = true;
    if (local_hex != synced) personality_.push = local ? *local : Bytes{};
    co_return Run{};
  }

  std::optional<BlobId> personality_id_;
  PersonalityResult personality_;
  bool asked_whole_ = false;  // this run's pull lists everything because the plane asked
};

}  // namespace

std::vector<std::unique_ptr<CyclePlane>> make_ai_planes() {
  std::vector<std::unique_ptr<CyclePlane>> out;
  out.push_back(std::make_unique<RecordPlane<ChatsRecords>>());
  out.push_back(std::make_unique<MemoryPlane>());
  return out;
}

}  // namespace zuvo::sync
