// A vault's "sync-state.json": the record every part of sync keeps its
// bookkeeping in (cursor, observed version vectors, per-blob state, pins,
// timestamps), its strict reading rules and pretty-printed written form,
// the only load / write / update operations of the file, the cycle's
// three-way merge, and the member token kept by the installed
// TokenProtector (the Secret Service on the desktop).
//
// Writers take sync_state_lock() (after the sync cycle lock when both are
// held), load, change, write, release. Readers take no lock. A file that
// exists but does not decode is never written over.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

inline constexpr std::string_view kSyncStateFile = "sync-state.json";

struct VvEntryDto {
  std::string device_id_hex;
  uint64_t counter = 0;
  bool operator==(const VvEntryDto&) const = default;
};

struct VvObservation {
  std::string head_id_hex;
  std::vector<VvEntryDto> version_vector;
  bool operator==(const VvObservation&) const = default;
};

struct BlobSyncState {
  std::string content_nonce_hex;
  std::vector<std::string> doc_heads_hex;
  uint64_t version = 0;
  bool operator==(const BlobSyncState&) const = default;
};

// The per-blob records, ascending byte order of the ids. A copy shares the
// records until either side changes them, so the cycle's working copy, its
// baseline and the last decoded or written file are one map while nothing
// moves (at 10,000 notes each copy of a map of its own costs milliseconds).
// Any non-const access makes the map the holder's alone and keeps it so:
// references it hands out stay valid, and later copies of it are deep.
class BlobMap {
 public:
  using Map = std::map<std::string, BlobSyncState>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  BlobMap() : map_(std::make_shared<Map>()) {}
  BlobMap(Map m) : map_(std::make_shared<Map>(std::move(m))) {}
  BlobMap(std::initializer_list<value_type> init) : map_(std::make_shared<Map>(init)) {}
  BlobMap(const BlobMap& o) : map_(o.share()) {}
  BlobMap(BlobMap&& o) : map_(std::move(o.map_)), before_(std::move(o.before_)), own_(o.own_) {
    o.map_ = std::make_shared<Map>();
    o.own_ = false;
  }
  BlobMap& operator=(const BlobMap& o) {
    if (this != &o) {
      map_ = o.share();
      before_.reset();
      own_ = false;
    }
    return *this;
  }
  BlobMap& operator=(BlobMap&& o) {
    if (this != &o) {
      map_ = std::exchange(o.map_, std::make_shared<Map>());
      before_ = std::move(o.before_);
      own_ = std::exchange(o.own_, false);
    }
    return *this;
  }

  const_iterator begin() const { return map_->cbegin(); }
  const_iterator end() const { return map_->cend(); }
  const_iterator cbegin() const { return map_->cbegin(); }
  const_iterator cend() const { return map_->cend(); }
  iterator begin() { return mut().begin(); }
  iterator end() { return mut().end(); }
  const_iterator find(const key_type& k) const { return map_->find(k); }
  iterator find(const key_type& k) { return mut().find(k); }
  const_iterator lower_bound(const key_type& k) const { return map_->lower_bound(k); }
  iterator lower_bound(const key_type& k) { return mut().lower_bound(k); }
  size_type count(const key_type& k) const { return map_->count(k); }
  bool contains(const key_type& k) const { return map_->contains(k); }
  const mapped_type& at(const key_type& k) const { return map_->at(k); }
  mapped_type& at(const key_type& k) { return mut().at(k); }
  size_type size() const { return map_->size(); }
  bool empty() const { return map_->empty(); }

  mapped_type& operator[](const key_type& k) { return mut()[k]; }
  mapped_type& operator[](key_type&& k) { return mut()[std::move(k)]; }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(const key_type& k, V&& v) {
    return mut().insert_or_assign(k, std::forward<V>(v));
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(key_type&& k, V&& v) {
    return mut().insert_or_assign(std::move(k), std::forward<V>(v));
  }
  // The hint is not used: it may point into the map shared before.
  template <typename V>
  iterator insert_or_assign(const_iterator, key_type&& k, V&& v) {
    return mut().insert_or_assign(std::move(k), std::forward<V>(v)).first;
  }
  template <typename... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    return mut().emplace(std::forward<A>(a)...);
  }
  template <typename... A>
  std::pair<iterator, bool> try_emplace(const key_type& k, A&&... a) {
    return mut().try_emplace(k, std::forward<A>(a)...);
  }
  std::pair<iterator, bool> insert(const value_type& v) { return mut().insert(v); }
  std::pair<iterator, bool> insert(value_type&& v) { return mut().insert(std::move(v)); }
  size_type erase(const key_type& k) { return mut().erase(k); }
  iterator erase(iterator it) { return mut().erase(it); }
  void clear() { mut().clear(); }

  // The same map, shared: equal without a look at the records.
  bool shares_with(const BlobMap& o) const { return map_ == o.map_; }
  // The map while no holder may change it in place (none when this holder
  // has changed it): a holder of the handle sees the records as they are
  // now for as long as it holds it, since changing a shared map copies it.
  std::shared_ptr<const void> frozen() const { return own_ ? nullptr : std::shared_ptr<const void>(map_); }
  bool operator==(const BlobMap& o) const { return map_ == o.map_ || *map_ == *o.map_; }

 private:
  std::shared_ptr<Map> share() const { return own_ ? std::make_shared<Map>(*map_) : map_; }
  Map& mut() {
    if (map_.use_count() > 1) {
      // What was read from the shared map before stays alive as long as
      // this holder does, as it would have in a map of its own.
      before_ = map_;
      map_ = std::make_shared<Map>(*map_);
    } else {
      // Alone: whatever another thread read before it let go is done.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    own_ = true;
    return *map_;
  }

  std::shared_ptr<Map> map_;
  std::shared_ptr<const Map> before_;
  bool own_ = false;
};

struct OrphanTombstone {
  std::string blob_id_hex;
  std::string content_nonce_hex;
  uint64_t base_version = 0;
  bool operator==(const OrphanTombstone&) const = default;
};

// The pinned owner-device attestation, kept whole as the JSON object text
// it was read as (compact); this record neither checks nor changes it.
struct OwnerDeviceAttestation {
  std::string json;
  bool operator==(const OwnerDeviceAttestation&) const = default;
};

struct SyncState {
  uint64_t cursor = 0;
  std::vector<VvObservation> vv_log;
  BlobMap blobs;
  std::optional<uint64_t> last_success_at_ms;
  std::optional<uint64_t> last_upload_at_ms;
  std::optional<std::string> device_id_hex;
  std::optional<std::string> account_hash_hex;
  std::optional<std::string> owner_identity_code;
  std::optional<std::string> own_identity_code;
  std::optional<std::string> namespace_hex;
  std::optional<OwnerDeviceAttestation> owner_device;
  std::optional<uint64_t> published_at_ms;
  std::optional<uint64_t> last_bindings_check_ms;
  bool corpus_complete = false;
  std::optional<std::string> meta_baseline_hex;
  bool rekey_rebase_pending = false;
  // While the re-base is pending: whether this device's re-based head has
  // landed, and how many cycles have pulled tolerating an unverifiable
  // head. Written only when set.
  bool rekey_rebase_head_landed = false;
  uint64_t rekey_rebase_cycles = 0;
  std::vector<OrphanTombstone> pending_orphan_tombstones;
  // The members (roster fingerprints) whose removal stopped their writes on
  // the server but whose rotation has not committed: they are still listed
  // until the owner removes them again. Written only when not empty.
  std::vector<std::string> unfinished_removals;
  // In memory the bearer token text; in the file its protected form.
  std::optional<std::string> owner_member_token_hex;
  std::optional<std::string> owner_member_person_id_hex;

  // The protected form as found in the file when the key store could not be
  // reached to open it: written back unchanged while the token itself is
  // absent, so an unreachable keyring never drops the token.
  std::optional<std::string> owner_member_token_sealed;

  bool operator==(const SyncState&) const = default;
};

// The written form: pretty-printed (two spaces), no final line feed.
std::string encode_sync_state(const SyncState& state);
// Strict reading: one object, unknown members skipped, a repeated member or
// a wrong type refuses; none means undecodable. The token stays as stored.
std::optional<SyncState> decode_sync_state(std::string_view text);

// Carries the changes the cycle made between `base` and `result` onto
// `current` (the file as read now); fields the cycle does not own are
// untouched. Pure; cannot fail.
void merge_sync_state_delta(SyncState& current, const SyncState& base, const SyncState& result);

// ---------------------------------------------------------------- the file

struct SyncStateError {
  enum class Kind : uint8_t { Io, Json };
  Kind kind = Kind::Json;
  IoFailureKind io = IoFailureKind::Other;  // with Io

  static SyncStateError io_error(IoFailureKind k) { return {Kind::Io, k}; }
  static SyncStateError json() { return {Kind::Json, IoFailureKind::Other}; }
  bool operator==(const SyncStateError&) const = default;
};
// "Io(NotFound)", "Json".
std::string sync_state_error_name(const SyncStateError& e);

// The process-wide lock of every writer of any "sync-state.json".
AsyncMutex& sync_state_lock();

// An absent file is the default record.
asio::awaitable<Result<SyncState, SyncStateError>> load_sync_state(VaultIo& io, Path root);
asio::awaitable<Result<void, SyncStateError>> write_sync_state(VaultIo& io, Path root, const SyncState& state);
// Counts this process's writes of the file, of any vault: a copy read when
// the count was N is still the file's while the count is N.
uint64_t sync_state_write_count();

// Under the lock: reload, merge the changes from `base` to `next`, write
// (nothing at all when `next` equals `base`);
// on success `base` becomes a copy of `next`, on failure it is unchanged.
asio::awaitable<Result<void, SyncStateError>> apply_sync_state_update(VaultIo& io, Path root, SyncState& base,
                                                                      const SyncState& next);

inline constexpr uint64_t kTimestampRefreshMs = 3'600'000;
// Whether a timestamp is less than an hour old (or in the future), which a
// finished cycle leaves as it is.
bool sync_timestamp_fresh(std::optional<uint64_t> value, uint64_t now_ms);

// Locked read-modify-write of the file for commands: `change` sees the
// loaded record and answers whether to write it.
asio::awaitable<Result<SyncState, SyncStateError>> update_sync_state(VaultIo& io, Path root,
                                                                     std::function<bool(SyncState&)> change);

// ------------------------------------------- protection of the member token

// The owner member token is kept sealed by the platform's token protector
// (core/platform.h).
// The marker in front of the protected token's hex digits (not a hex digit).
inline constexpr std::string_view kProtectedTokenMarker = "dp:";

}  // namespace zuvo::sync
