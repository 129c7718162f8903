// The settings stage of a sync cycle: the small sealed singleton files
// ("vault.prefs", "vault.themes", "vault.dictionary"; the member names and
// device bindings of shared vaults plug in through their optional ids) kept
// in agreement with the server, one plane after another. Each plane holds
// its store's lock for its whole read-merge-write, pulls the server's record
// only when it carries a nonce this device has not seen, merges, writes the
// result back and says what the push side must upload.
//
// A record that exists but does not open or parse is never taken as empty:
// its plane stands down for the cycle and writes, records and pushes nothing.
//
// `SettingsPlane` runs the stage inside the cycle body (after the catalog
// planes, before the notes), appends its uploads to the notes' push and
// refreshes the gate baselines once the server has taken them. The host
// passes it in as a CyclePlane. Beside it: plane_gates.h (the baselines),
// theme_merge.h, core/plugins/prefs/merge.h (the preferences merge),
// core/plugins/dictionary/payload.h (the dictionary merge), and
// registry_planes.h for the stage's last two planes.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/sync/planes/orchestrator.h"
#include "core/plugins/sync/state/sync_files.h"

namespace zuvo::sync {

struct VerifiedRoster;

struct SettingsStageInput {
  VaultIo& storage;
  SyncTransport& transport;
  std::string token;
  Path vault_root;
  const std::vector<PulledMeta>& remote_listing;
  const KeyTier& key_tier;
  std::array<uint8_t, 16> vault_id{};  // the account hash of "vault.meta"
  bool new_generation = true;
  SyncState& sync_state;
  SyncId prefs_store_id{};
  SyncId themes_store_id{};
  SyncId dictionary_store_id{};
  std::optional<SyncId> member_names_store_id{};
  std::optional<SyncId> device_bindings_store_id{};
  // The vault's verified roster; the registry planes merge against it and
  // stand down without it.
  const VerifiedRoster* roster = nullptr;
};

struct SettingsOutcome {
  std::string prefs_gate;  // digest of the shared subset of "vault.prefs" as it now stands
  bool prefs_push = false;
  bool prefs_changed = false;
  std::string dictionary_gate;  // content hash of the dictionary
  std::optional<Bytes> dictionary_push;
  bool dictionary_changed = false;
  std::vector<std::string> device_binding_conflicts;
  std::optional<Bytes> device_bindings_push;
  bool device_bindings_changed = false;
  std::optional<Bytes> themes_push;
  bool themes_changed = false;
  std::optional<Bytes> member_names_push;
  bool member_names_changed = false;
  // A plane left a listed record untaken (refused, skipped or failed).
  bool retry_listing = false;
};

asio::awaitable<Result<SettingsOutcome, SyncError>> sync_settings_planes(SettingsStageInput& in);

// The verified fetch of one singleton record.
enum class SingletonPullKind : uint8_t { NotApplicable, Failed, Skipped, Fetched };
struct SingletonPull {
  SingletonPullKind kind = SingletonPullKind::NotApplicable;
  FetchError error = FetchError::TransportNetwork; // Failed
  Bytes bytes;                               // Fetched
  PulledMeta entry;                          // Fetched
};
using RecordNonceTest = std::optional<ContentNonce> (*)(ByteView);
// Bytes whose record nonce is not the listed one are dropped with a WARN
// ("singleton_pull_verify") and give Skipped.
SingletonPull pull_verified_singleton(SyncTransport& t, std::string_view token, const PulledMeta* entry, bool pull,
                                      RecordNonceTest nonce_of, std::string_view family);

// The first listing entry of a store id that carries no attachment id.
const PulledMeta* store_remote_entry(const std::vector<PulledMeta>& listing, const SyncId& id);

class SettingsPlane final : public CyclePlane {
 public:
  std::string_view name() const override { return "settings"; }
  asio::awaitable<void> scan(PlaneContext& ctx) override;
  asio::awaitable<Result<void, SyncError>> apply(PlaneContext& ctx) override;
  asio::awaitable<Result<void, SyncError>> push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) override;
  asio::awaitable<void> settle(PlaneContext& ctx) override;
  // The gate baselines of the stores the server took.
  asio::awaitable<void> settle_taken(PlaneContext& ctx) override;

  // The last completed stage's outcome (for the host: what changed here).
  const std::optional<SettingsOutcome>& outcome() const { return outcome_; }

 private:
  std::optional<SettingsOutcome> outcome_;
  std::optional<SyncId> prefs_id_, themes_id_, dictionary_id_, member_names_id_, device_bindings_id_;
  bool new_generation_ = true;
  std::array<uint8_t, 16> vault_id_{};
  // Nonces of what went out, to see what the server took.
  std::optional<ContentNonce> pushed_prefs_, pushed_dictionary_;
};

}  // namespace zuvo::sync
