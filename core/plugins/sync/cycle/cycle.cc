// Entry, preparation, state task, vault.meta adoption and finish of a cycle.
#include "core/plugins/sync/cycle/cycle.h"
#include "core/co_try.h"
#include "core/platform.h"
#include "core/plugins/sync/membership/rotation_outbox.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <set>
#include <type_traits>

#include "core/log.h"
#include "core/plugins/device_binding/claim.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/sync/enrolment/enrol.h"
#include "core/plugins/sync/enrolment/verify_hold.h"
#include "core/plugins/sync/membership/member_rotation.h"
#include "core/plugins/sync/membership/retired_key_blobs.h"
#include "core/plugins/sync/membership/retired_keys.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/person/person_ai_sync.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/planes/disk_failure.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/planes/head_state.h"
#include "core/plugins/sync/planes/live_apply.h"
#include "core/plugins/sync/planes/meta_reconcile.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/publish.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/session/ids.h"
#include "core/task.h"
#include "core/test_kill_switch.h"
#include "core/vault_label/blob.h"
#include "core/vault_head_check.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::cycle";

struct Prepared {
  std::string endpoint;
  VaultId vault{};
  Path root;
  Path notes_dir;
  std::array<uint8_t, 16> account{};
  std::array<uint8_t, 16> actor{};
  std::optional<std::string> namespace_hex;
  std::string bearer;
  notes::NoteKeys keys;
  std::vector<Key32> retired_items_keys;
  KeyTier tier;
  CycleMode mode = CycleMode::Normal;
  std::optional<std::string> pull_only_reason;
  std::optional<Key32> owner_key;
  bool new_generation = true;
  // Signed-head vaults: who may sign and who is trusted to have signed.
  std::optional<SignedHeadContext> head_context;
  // The sync state as read here, handed to the cycle while no write of the
  // file came after the read (the count of writes is still `read_at`).
  std::optional<SyncState> state;
  uint64_t state_read_at = 0;
  // The notes the cycle's runs wrote from the server's side, in the order
  // written; a run that fails or is run again loses its own outcome, not these.
  std::vector<std::string> written_note_ids;
};

// Each id once, where it first appears.
std::vector<std::string> first_of_each(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

CycleOutcome early(CycleOutcome::Form f) {
  CycleOutcome o;
  o.form = f;
  return o;
}

CycleOutcome refused() {
  CycleOutcome o;
  o.form = CycleOutcome::Form::Failed;
  o.kind = CycleErrorKind::SyncFailed;
  return o;
}

// A cycle stopped before its worker by a disk with no room left: the person
// is told to free space, not that sync is not ready.
CycleOutcome disk_full() {
  CycleOutcome o;
  o.form = CycleOutcome::Form::Failed;
  o.kind = CycleErrorKind::StorageFull;
  o.error = SyncError{SyncErrorKind::StorageFull, 0};
  return o;
}

bool signed_heads(ByteView meta) { return vault_meta_is_extended(meta); }

// Bytes 6..21 of a person-born vault.meta ("ZUV8" or "ZUV7", at least 22
// bytes): the namespace it is published under.
std::optional<std::array<uint8_t, 16>> person_born_namespace(ByteView meta) {
  if (meta.size() < 22 || !is_meta_v7_or_v8(meta)) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::copy(meta.begin() + 6, meta.begin() + 22, out.begin());
  return out;
}

constexpr uint64_t kBindingsCheckIntervalMs = 600'000;
constexpr std::string_view kPublishTarget = "zuvo_core::plugins::sync::publish";

// The check itself: a namespace to carry when the vault was published again
// under a new one, none otherwise.
asio::awaitable<Result<std::optional<std::string>, SyncCommandError>> check_listing(const VaultPathProvider& provider,
                                                                                    VaultIo& io, Path root,
                                                                                    std::string namespace_hex,
                                                                                    uint64_t now) {
  using E = SyncCommandError;
  using R = std::optional<std::string>;
  // Recorded before it is made, so a failing check is not retried at once.
  std::function<bool(SyncState&)> stamp = [now](SyncState& s) {
    s.last_bindings_check_ms = now;
    return true;
  };
  if (!co_await update_sync_state(io, root, std::move(stamp))) co_return std::unexpected(E::Transport);

  auto auth_path = person_auth_file(provider);
  if (!auth_path) co_return std::unexpected(E::Internal);
  auto auth = co_await load_person_auth(io, *auth_path);
  if (!auth) co_return std::unexpected(E::Internal);
  if (!*auth || (*auth)->token_hex.empty()) co_return std::unexpected(E::PersonSessionRequired);
  const std::string token = (*auth)->token_hex;

  auto config_path = co_await sync_config_path(provider, io);
  if (!config_path) co_return std::unexpected(E::Internal);
  auto config = co_await load_sync_config(io, *config_path);
  if (!config || !config->endpoint_url) co_return std::unexpected(E::NotConfigured);

  auto job = [url = *config->endpoint_url, token]() { return fetch_person_vault_rows(url, token); };
  auto listed = co_await run_blocking(std::move(job));
  if (!listed) co_return std::unexpected(E::Internal);
  if (!*listed) co_return std::unexpected(listed->error());
  std::vector<std::string> held;
  for (const auto& row : **listed) held.push_back(row.first);
  if (!vault_missing_from_listing(namespace_hex, held)) co_return R{};

  auto awaited = co_await publish_vault(provider, io, root);
  auto published = CO_TRY(std::move(awaited));
  // Re-published under the namespace it already had, the upload itself is
  // the repair; only a server that still holds a copy cannot be repaired.
  if (published.namespace_changed || published.uploaded) {
    log_event(LogLevel::Info, kPublishTarget,
              {{"message", "the server no longer listed this vault: published it again"},
               {"namespace", published.namespace_hex}});
    co_return R{published.namespace_hex};
  }
  log_event(LogLevel::Warn, kPublishTarget,
            {{"message",
              "the server still does not list this vault and holds a frame for it, so publishing          cannot "
              "restore the binding; resetting the account (or being invited again) is the          only remedy"},
             {"namespace", published.namespace_hex}});
  co_return R{};
}

// A published vault the server no longer lists is published again. Every
// failure is logged and the cycle goes on with the state it has.
asio::awaitable<SyncState> repair_if_unbound(const VaultPathProvider& provider, VaultIo& io, Path root,
                                             SyncState current) {
  auto fresh = co_await load_sync_state(io, root);
  if (!fresh || !fresh->namespace_hex) co_return current;
  const uint64_t now = minute_floor_ms(provider.now_unix_ms());
  if (fresh->last_bindings_check_ms) {
    const uint64_t last = *fresh->last_bindings_check_ms;
    const uint64_t since = now > last ? now - last : 0;
    if (since < kBindingsCheckIntervalMs) co_return current;
  }
  auto carried = co_await check_listing(provider, io, root, *fresh->namespace_hex, now);
  if (!carried) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "a published vault could not be re-published after a server-side loss"},
               {"stage", "repair_if_unbound"},
               {"error", std::string(sync_command_error_name(carried.error()))}});
    co_return current;
  }
  if (!*carried) co_return current;
  if (auto again = co_await load_sync_state(io, root)) co_return std::move(*again);
  current.namespace_hex = **carried;
  co_return current;
}

// One blocking use of a transport to the cycle's endpoint, scoped to the
// vault's account when it has a namespace; an empty answer when none can
// be built.
template <typename F>
std::invoke_result_t<F, SyncTransport&> with_cycle_transport(const Prepared& p, F use) {
  auto built = build_sync_transport(p.endpoint);
  if (!built) return {};
  std::optional<AccountScopedTransport> scoped;
  if (p.namespace_hex) scoped.emplace(**built, *p.namespace_hex);
  return use(scoped ? static_cast<SyncTransport&>(*scoped) : **built);
}

// The server's copy of the vault's device-binding store, opened under the
// slot's group tier; none when it cannot be fetched or opened.
asio::awaitable<std::optional<DeviceBindingMap>> served_device_bindings(VaultIo& io, const Prepared& p) {
  auto id = device_bindings_sync_id(p.tier);
  auto context = co_await device_binding::read_binding_group_tier(io, p.root, p.tier.key);
  if (!id || !context) co_return std::nullopt;
  auto job = [&p, id = *id]() {
    return with_cycle_transport(p, [&](SyncTransport& t) -> std::optional<Bytes> {
      auto blob = fetch_blob_with_retry(t, p.bearer, id);
      if (!blob) return std::nullopt;
      return std::move(*blob);
    });
  };
  auto fetched = co_await run_blocking(std::move(job));
  if (!fetched || !*fetched) co_return std::nullopt;
  auto rows = open_device_binding_blob(context->key.span(), context->vault_id, context->epoch, **fetched);
  if (!rows) co_return std::nullopt;
  co_return std::move(*rows);
}

asio::awaitable<std::variant<CycleOutcome, Prepared>> prepare_cycle(CycleHost& host, CycleMode mode) {
  VaultIo& io = host.io;
  auto config_path = co_await sync_config_path(host.provider, io);
  if (!config_path) co_return refused();
  auto config = co_await load_sync_config(io, *config_path);
  if (!config) co_return refused();
  if (!config->endpoint_url) co_return early(CycleOutcome::Form::NotConfigured);

  auto active = host.state.slots.active_vault();
  if (!active) co_return early(CycleOutcome::Form::NotReady);
  auto root = vault_root_for(host.provider, active->id);
  if (!root) co_return early(CycleOutcome::Form::NotReady);

  const uint64_t read_at = sync_state_write_count();
  auto state = co_await load_sync_state(io, *root);
  if (!state) {
    log_event(LogLevel::Error, kTarget,
              {{"message", "sync-state.json unreadable; cycle refused (this is NOT the pre-enrolment path)"},
               {"stage", "read_sync_state"}});
    co_return refused();
  }
  if (co_await member_removed(io, *root)) {
    CycleOutcome out;
    out.form = CycleOutcome::Form::Failed;
    out.kind = CycleErrorKind::DeviceRevoked;
    co_return out;
  }
  // An unpublished person-born vault is published by a pushing cycle; a
  // published one the server may have lost is checked against the person's
  // listing at most every ten minutes.
  if (mode != CycleMode::PullOnly && state->namespace_hex) {
    state = co_await repair_if_unbound(host.provider, io, *root, std::move(*state));
  } else if (mode != CycleMode::PullOnly) {
    auto published = co_await publish_if_due(host.provider, io, *root);
    if (!published) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "an unpublished person-born vault could not be published"}, {"stage", "publish_if_due"},
                 {"error", std::string(sync_command_error_name(published.error()))}});
    } else if (*published) {
      if (auto again = co_await load_sync_state(io, *root)) {
        state = std::move(again);
      } else {
        log_event(LogLevel::Warn, kTarget,
                  {{"message", "published, but sync-state.json could not be re-read; carrying the outcome's namespace"},
                   {"stage", "publish_if_due"}});
        state->namespace_hex = (*published)->namespace_hex;
      }
    }
  }
  Prepared p;
  p.endpoint = *config->endpoint_url;
  p.root = *root;
  p.vault = active->id;
  p.notes_dir = *root / std::string(kNotesDirName);
  p.mode = mode;
  p.tier = active->tier.copy();
  if (active->owner_key) p.owner_key = active->owner_key->copy();
  p.keys = notes::NoteKeys{active->items_key.copy(), active->meta_vault_id.bytes};
  p.retired_items_keys = std::move(active->retired_items_keys);
  // The keys held only in memory end with the program; those the vault's
  // rotations recorded are read here, so a copy pushed under one opens after
  // a restart too.
  std::vector<Key32> recorded =
      co_await load_retired_items_keys(io, *root, active->items_key, active->meta_vault_id.span());
  for (Key32& k : recorded)
    if (std::none_of(p.retired_items_keys.begin(), p.retired_items_keys.end(), [&](const Key32& h) { return h == k; }))
      p.retired_items_keys.push_back(std::move(k));

  // Namespace: the published one, else the id a person-born vault.meta
  // carries (so an unpublished person-born vault is still the person's).
  std::optional<std::array<uint8_t, 16>> ns;
  if (state->namespace_hex && state->namespace_hex->size() == 32 && is_hex(*state->namespace_hex))
    ns = parse_hex_16(*state->namespace_hex);
  if (!ns)
    if (auto again = vault_root_for(host.provider, active->id))
      if (auto meta = co_await io.read(*again / std::string(kVaultMetaFileName)))
        ns = person_born_namespace(*meta);

  // Identity: the person in its namespace, or the enrolled account and
  // this device.
  std::optional<PersonAuth> auth;
  if (ns) {
    if (auto path = person_auth_file(host.provider))
      if (auto loaded = co_await load_person_auth(io, *path); loaded && *loaded) auth = std::move(**loaded);
    std::optional<std::array<uint8_t, 16>> person;
    if (auth && auth->person_id_hex.size() == 32) person = parse_hex_16(auth->person_id_hex);
    if (!person) co_return early(CycleOutcome::Form::NotReady);
    p.account = *ns;
    p.actor = *person;
    p.namespace_hex = hex_lower(*ns);
  } else {
    if (!state->account_hash_hex || !state->device_id_hex) co_return early(CycleOutcome::Form::NotReady);
    auto account = parse_hex_16(*state->account_hash_hex);
    auto device = parse_hex_16(*state->device_id_hex);
    if (!account || !device) co_return refused();
    p.account = *account;
    p.actor = *device;
  }

  // Provenance: vault.meta must be this account's.
  auto copies = co_await io.candidates(*root / std::string(kVaultMetaFileName));
  std::optional<Bytes> meta_bytes;
  if (copies)
    for (auto& c : *copies)
      if (auto parsed = parse_vault_meta(c)) {
        if (parsed->vault_id.bytes != p.account) {
          log_event(LogLevel::Error, kTarget,
                    {{"message", "the enrolled account is not this vault's; cycle refused"},
                     {"stage", "account_hash_provenance"}});
          co_return refused();
        }
        p.new_generation = vault_meta_is_v2_family(c);
        meta_bytes = std::move(c);
        break;
      }
  if (!meta_bytes) {
    log_event(LogLevel::Error, kTarget,
              {{"message", "no parsable vault.meta beside the enrolled state; cycle refused"}, {"stage", "read_vault_meta"}});
    co_return refused();
  }

  // Bearer token: the person's in its namespace; otherwise the vault's.
  // A device that has none logs in again: the owner's with the account's
  // own credential, a member's as the person it is a member as. A token is
  // used only once it is stored.
  std::optional<Bytes> bearer;
  if (ns) {
    if (auth && !auth->token_hex.empty()) bearer = decode_hex_text(auth->token_hex);
  } else {
    auto token = co_await load_sync_token(io, *root);
    if (token) bearer = *token;
    std::optional<Bytes> minted;
    if (!bearer && active->owner_key) {
      auto job = [url = p.endpoint, key = active->owner_key->copy(), account = p.account, device = p.actor]() mutable {
        return cycle_relogin_task(url, std::move(key), AccountHash16(account), device);
      };
      if (auto joined = co_await run_blocking(std::move(job)); joined && *joined) minted = std::move(**joined);
    } else if (!bearer && active->group_key) {
      std::optional<PersonAuth> person;
      if (auto path = person_auth_file(host.provider))
        if (auto loaded = co_await load_person_auth(io, *path); loaded && *loaded) person = std::move(**loaded);
      if (person && !person->token_hex.empty()) {
        auto job = [url = p.endpoint, token = person->token_hex, account = hex_lower(p.account),
                    id = std::string(prefs::trim_white_space(person->person_id_hex))]() mutable {
          return mint_member_token(url, std::move(token), std::move(account), std::move(id));
        };
        if (auto joined = co_await run_blocking(std::move(job)); joined && *joined) minted = std::move(**joined);
      }
    }
    if (minted) {
      auto saved = co_await save_sync_token(io, *root, *minted);
      if (saved) bearer = std::move(minted);
      else if (saved.error() == IoFailureKind::NoSpace) co_return disk_full();
    }
  }
  if (!bearer) co_return early(CycleOutcome::Form::NotReady);
  p.bearer = hex_lower(*bearer);

  // Head authority: personal vaults MAC their heads under the vault key;
  // a signed-head vault signs with this device's bound key or the person
  // key, and checks pulled heads against its verified roster.
  // The generation is read again: the record may have moved on since the
  // provenance check, and a signed-head vault must not author a MAC head.
  bool head_signing = false;
  if (auto current = co_await io.read(*root / std::string(kVaultMetaFileName))) {
    head_signing = signed_heads(*current);
  } else if (current.error() != IoFailureKind::NotFound) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "cannot classify the vault generation, so the cycle will not author a head"},
               {"stage", "sync_cycle"}, {"event", "vault_meta_unreadable"},
               {"reason", std::string(io_failure_kind_name(current.error()))}});
    co_return refused();
  }
  if (head_signing) {
    auto context = co_await resolve_head_authority(host.provider, io, *root, host.state, p.tier);
    // A roster that does not verify against the stored device bindings may
    // be signed by an owner's device this device has not learnt of yet (it
    // joined the vault after it was shared): the server's copy of the
    // store names it, owner-signed.
    if (context && !context->roster && p.tier.kind == KeyTier::Kind::Group)
      if (auto served = co_await served_device_bindings(io, p))
        context = co_await resolve_head_authority(host.provider, io, *root, host.state, p.tier, &*served);
    const AuthorityDecision decision = decide_head_authority(true, context ? &*context : nullptr);
    log_head_authority_decision(decision, host.state.person.status().has_value());
    if (decision.verdict == AuthorityVerdict::Refuse) co_return refused();
    if (decision.verdict == AuthorityVerdict::ReadOnly) {
      p.mode = CycleMode::PullOnly;
      p.pull_only_reason = std::string(pull_only_reason(decision.cause));
    }
    p.head_context = std::move(context);
  } else {
    // A vault that does not sign heads always authors; the verdict log still
    // hears of it, so a change back from a signed-head vault's verdict shows.
    log_authority_verdict_change(AuthorityVerdict::Author, AuthorityCause::None);
  }
  p.state = std::move(*state);
  p.state_read_at = read_at;
  co_return p;
}

// A head signed by someone this device's roster does not name may be a
// newer member's. The server's vault.meta is taken only as the cycle's end
// would take it: its roster must verify as the owner's under the trust this
// device holds, at the same group-key epoch (no rollback, and a new epoch
// still waits for its rotation step). The head context is then built again
// from the adopted roster. True when the body may run again.
asio::awaitable<bool> adopt_roster_for_head(CycleHost& host, Prepared& p, SyncTransport& t, SyncState& working) {
  if (!p.head_context || !p.head_context->roster || p.tier.kind != KeyTier::Kind::Group) co_return false;
  auto adopted = co_await adopt_vault_meta(host.io, p.root, t, p.bearer, working, false, nullptr, &p.tier.key,
                                           &*p.head_context->roster);
  if (adopted != MetaAdoption::Adopted) co_return false;
  auto context = co_await resolve_head_authority(host.provider, host.io, p.root, host.state, p.tier);
  if (!context || !context->roster) co_return false;
  const AuthorityDecision decision = decide_head_authority(true, &*context);
  if (decision.verdict == AuthorityVerdict::Refuse) co_return false;
  if (decision.verdict == AuthorityVerdict::ReadOnly && p.mode != CycleMode::PullOnly) {
    p.mode = CycleMode::PullOnly;
    p.pull_only_reason = std::string(pull_only_reason(decision.cause));
  }
  log_event(LogLevel::Info, kTarget,
            {{"message", "the served head's signer is not in this device's roster; adopted the server's roster, which "
                         "verifies as the owner's, and pulling again"},
             {"stage", "sync_pull"}, {"event", "roster_adopted_for_head"},
             {"members", std::to_string(context->roster->member_keys.size())}});
  // In place: the cycle's head check and signer refer to this record.
  *p.head_context = std::move(*context);
  co_return true;
}

// A vault with a namespace reaches its account through "account=" on every
// request of the cycle.
asio::awaitable<Result<CycleReport, SyncError>> cycle_state_task(CycleHost& host, Prepared& p) {
  auto built = build_sync_transport(p.endpoint);
  if (!built) co_return std::unexpected(SyncError::pull(fetch_transport(built.error())));
  std::optional<AccountScopedTransport> scoped;
  if (p.namespace_hex) scoped.emplace(**built, *p.namespace_hex);
  IdleBoundTransport transport(scoped ? static_cast<SyncTransport&>(*scoped) : **built, kCycleIdleLimit);

  std::optional<SyncState> kept;
  if (p.state && sync_state_write_count() == p.state_read_at) kept = std::move(p.state);
  p.state.reset();
  if (!kept) {
    auto loaded = co_await load_sync_state(host.io, p.root);
    if (!loaded) co_return std::unexpected(SyncError::io());
    kept = std::move(*loaded);
  }
  SyncState working = std::move(*kept);
  SyncState base = working;
  const uint64_t cursor_at_start = working.cursor;
  const bool corpus_was_complete = working.corpus_complete;
  std::optional<std::vector<std::pair<notes::NoteId, notes::NoteNonceState>>> scanned_notes;
  if (working.corpus_complete) {
    working.corpus_complete = false;
    // The reset is on disk before the cycle changes any file or asks the
    // server anything; the notes' headers, which the cycle only reads,
    // are read while it is written.
    using namespace asio::experimental::awaitable_operators;
    auto reset = apply_sync_state_update(host.io, p.root, base, working);
    auto scan = notes::collect_note_nonces_by_id(host.io, p.notes_dir);
    auto [written, states] = co_await (std::move(reset) && std::move(scan));
    if (!written) co_return std::unexpected(disk_failure(written.error()));
    scanned_notes = std::move(states);
  }

  // A personal vault checks and writes its heads with the MAC under the
  // vault's key; a signed-head vault against and with its head context.
  const KeyTier& tier = p.tier;
  const SignedHeadContext* context = p.head_context ? &*p.head_context : nullptr;
  const HeadAuthority no_authority{};
  const HeadAuthority& verify = context ? context->authority.verify : no_authority;
  std::vector<DeviceSigner> extra_signers;
  // The server may still serve the very head this device accepted last,
  // signed by a device that has left the roster since (a removed member's):
  // it stays accepted, so the cycle can pull and publish a head of its own.
  std::optional<AcceptedHead> accepted;
  if (context) accepted = co_await read_accepted_signed_head(host.io, p.root);
  HeadCheck check = [&tier, &verify, &extra_signers, &accepted](ByteView record) {
    auto verified = verify_vault_head_by_tier(tier, record, verify, extra_signers);
    if (!verified && accepted && sha256_digest(record) == accepted->head_id) {
      log_event(LogLevel::Info, kTarget,
                {{"message", "the served head is the one this device accepted last; its signer has left the roster "
                             "since"},
                 {"stage", "sync_pull"}, {"event", "head_accepted_before"}});
      return Result<VaultHead, VaultHeadError>(accepted->head);
    }
    return verified;
  };
  HeadSigner signer = HeadMacMaterial{tier.key.span()};
  uint8_t head_state_kind = kVaultHeadMacKind;
  if (context) {
    signer = &context->authority;
    head_state_kind = context->authority.device_signing_key ? kVaultHeadDeviceKind : kVaultHeadPersonKind;
  }
  std::optional<StoredHead> stored;
  auto head_state = co_await read_vault_head_state(host.io, p.root, choose_head_state_key(context, tier));
  if (head_state && *head_state) stored = StoredHead{(*head_state)->head};
  else if (accepted) stored = StoredHead{accepted->head};

  std::set<notes::NoteId> live_ids;
  if (host.live)
    for (const auto& id : host.live->awareness_state_snapshot()) live_ids.insert(id);
  Result<BodyOutcome, SyncError> body = std::unexpected(SyncError::io());
  bool roster_refreshed = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    CycleBodyInput in{host.io,
                      transport,
                      p.bearer,
                      p.notes_dir,
                      p.root,
                      p.keys,
                      p.account,
                      p.actor,
                      p.mode == CycleMode::PullOnly,
                      check,
                      signer,
                      head_state_kind,
                      working,
                      base,
                      live_ids,
                      stored,
                      attempt == 1 ? working.cursor : 0,
                      host.planes,
                      &p.tier,
                      p.owner_key ? &*p.owner_key : nullptr,
                      p.new_generation};
    if (context && context->roster) in.roster = &*context->roster;
    if (host.live)
      in.live_now = [live = host.live](const notes::NoteId& id) { return live->is_note_live(notes::note_id_text(id)); };
    if (context) in.head_authority = &context->authority.verify;
    in.extra_head_signers = &extra_signers;
    in.written_note_ids = &p.written_note_ids;
    in.final_run = attempt == 3;
    in.corpus_was_complete = corpus_was_complete;
    in.scanned_notes = &scanned_notes;
    in.retired_items_keys = p.retired_items_keys;
    body = co_await orchestrate_cycle(in);
    if (body) break;
    const SyncError& e = body.error();
    if (e == SyncError::pull(FetchError::HeadSignerUnknown) && !roster_refreshed) {
      // Once a cycle: the run again does not count as one of the three.
      roster_refreshed = true;
      if (!co_await adopt_roster_for_head(host, p, transport, working)) break;
      head_state_kind = context->authority.device_signing_key ? kVaultHeadDeviceKind : kVaultHeadPersonKind;
      extra_signers.clear();
      --attempt;
      continue;
    }
    const bool stale = e.kind == SyncErrorKind::Push &&
                       (e.push_error() == PushError::BlobStale || e.push_error() == PushError::HeadStale);
    if (!stale) break;
    // The run went with the pulled changes of notes open live, which merge
    // only once a body ends; the next run lists them again, but its saves
    // before its end write the cursor it starts with. Left past them, a kill
    // in that run (its push landed, the answer lost) lists them nowhere
    // again, and the device keeps its own text while its records say it is
    // in step.
    working.cursor = std::min(working.cursor, cursor_at_start);
    log_event(LogLevel::Info, kTarget,
              {{"message", "the server moved on during the push; running the cycle again from the start"},
               {"stage", "sync_cycle"}, {"event", "push_stale_retry"}, {"attempt", std::to_string(attempt)},
               {"error", sync_error_name(e)}});
  }
  if (!body) {
    if (transport.expired())
      log_event(LogLevel::Warn, kTarget,
                {{"message", "nothing moved between this device and the server for too long; cycle ended"},
                 {"stage", "sync_cycle"}, {"event", "cycle_idle_bound"}});
    co_return std::unexpected(body.error());
  }

  CycleReport report;
  report.body = std::move(*body);
  // A run before this one may have written notes this one found in place.
  const size_t this_run = first_of_each(report.body.applied_note_ids).size();
  report.body.applied_note_ids = first_of_each(p.written_note_ids);
  report.body.applied_count += report.body.applied_note_ids.size() - std::min(this_run, report.body.applied_note_ids.size());
  report.pull_only_reason = p.pull_only_reason;
  if (host.live && !report.body.live_merges.empty()) {
    notes::NotesContext notes{host.state, host.hooks, host.io, host.provider, {}, {}, {}};
    const live::LiveVaultContext vault{p.notes_dir, p.root, p.keys.copy(), p.vault, fmt_vault_id(p.vault)};
    bool all_taken = true;
    report.live_merged =
        co_await apply_live_merges(*host.live, notes, vault, std::move(report.body.live_merges), working, all_taken);
    // A pulled change no session took is listed again by the next cycle.
    // After an expired cursor, from the start (see orchestrate_cycle).
    if (!all_taken) {
      working.cursor = std::min(working.cursor, report.body.reconcile ? uint64_t{0} : cursor_at_start);
      working.corpus_complete = false;
    }
  }
  const Key32* group_key = p.tier.kind == KeyTier::Kind::Group ? &p.tier.key : nullptr;
  auto adoption = co_await adopt_vault_meta(host.io, p.root, transport, p.bearer, working, p.mode == CycleMode::Normal,
                                            p.owner_key ? &*p.owner_key : nullptr, group_key,
                                            p.head_context && p.head_context->roster ? &*p.head_context->roster
                                                                                     : nullptr);
  report.credential_ambiguous = adoption == MetaAdoption::CredentialAmbiguous;
  report.newer_epoch_served = adoption == MetaAdoption::NewerEpoch;
  // The cycle has succeeded: its stamps go into the one write below, not
  // into writes of their own at its end.
  const uint64_t now = host.provider.now_unix_ms();
  if (!sync_timestamp_fresh(working.last_success_at_ms, now)) working.last_success_at_ms = now;
  const BodyOutcome& b = report.body;
  const bool uploaded = b.confirmed_blobs > 0 || b.tombstones_pushed > 0 || b.head_landed;
  if (uploaded && !sync_timestamp_fresh(working.last_upload_at_ms, now)) working.last_upload_at_ms = now;
  auto saved = co_await apply_sync_state_update(host.io, p.root, base, working);
  if (!saved) co_return std::unexpected(disk_failure(saved.error()));
  co_return report;
}

// A note the cycle wrote, read back and opened for its search documents.
struct OpenedNote {
  std::string id;
  std::string text;
  OpenedNote(std::string i, std::string t) : id(std::move(i)), text(std::move(t)) {}
  OpenedNote(OpenedNote&&) = default;
  OpenedNote& operator=(OpenedNote&&) = default;
  ~OpenedNote() { secure_wipe(text.data(), text.size()); }
};

asio::awaitable<std::vector<OpenedNote>> open_notes(VaultIo& io, Path notes_dir, const notes::NoteKeys& keys,
                                                    std::vector<std::string> ids) {
  std::vector<OpenedNote> out;
  for (auto& text : ids) {
    auto id = notes::strict_parse_note_id(text);
    if (!id) continue;
    auto bytes = co_await io.read(notes::note_path(notes_dir, *id));
    if (!bytes) continue;
    auto plain = notes::decode_note_text(*bytes, *id, keys.items_key.span(), keys.items_key_id);
    if (!plain) continue;
    out.emplace_back(std::move(text), std::string(reinterpret_cast<const char*>(plain->view().data()), plain->view().size()));
  }
  co_return out;
}

// The search documents of opened notes, in order, each note's search sync
// ended before the next note's documents: all on one pool thread, so the
// blocking steps of a search sync run there without a hand-off each.
asio::awaitable<bool> index_opened_notes(CycleHost& host, std::vector<OpenedNote> notes) {
  for (const auto& [text, note] : notes) {
    if (notes::note_deleted_at(note)) {
      host.hooks->remove_search_doc(text);
    } else if (notes::is_drawing_note(note)) {
      // A drawing is searched by the text it holds, as a local write does.
      host.hooks->refresh_search_doc(text, notes::extract_title(note).value_or(""),
                                     notes::extract_drawing_text(note).value_or(""));
    } else {
      const std::string title = notes::extract_title(note).value_or("");
      host.hooks->refresh_search_doc(text, title, note);
      co_await host.hooks->start_search_sync(host.state, text, title, note);
    }
  }
  co_return true;
}

// One slice of `ids` read and opened on several pool threads, in the order
// of the slice.
asio::awaitable<std::vector<OpenedNote>> open_slice(CycleHost& host, const Path& notes_dir,
                                                    const notes::NoteKeys& keys, std::vector<std::string> slice) {
  std::vector<std::move_only_function<std::vector<OpenedNote>()>> jobs;
  for (auto& share : split_into_shares(std::move(slice), 64))
    jobs.push_back(inline_job<std::vector<OpenedNote>>([&host, &notes_dir, &keys, share = std::move(share)]() mutable {
      return open_notes(host.io, notes_dir, keys, std::move(share));
    }));
  auto shares = co_await run_blocking_all(std::move(jobs));
  std::vector<OpenedNote> out;
  for (auto& joined : shares)
    if (joined) std::move(joined->begin(), joined->end(), std::back_inserter(out));
  co_return out;
}

asio::awaitable<Joined<bool>> index_slice(CycleHost& host, std::vector<OpenedNote> notes) {
  std::move_only_function<asio::awaitable<bool>()> body = [&host, notes = std::move(notes)]() mutable {
    return index_opened_notes(host, std::move(notes));
  };
  auto r = co_await run_blocking_inline<bool>(std::move(body));
  co_return r;
}

// The notes are read and opened a slice at a time, so that a large pull
// never holds every text at once; the next slice is opened while the
// search documents of the one before are made, in the order of `ids`.
asio::awaitable<void> refresh_merged_notes(CycleHost& host, const Path& notes_dir, const notes::NoteKeys& keys,
                                           const std::vector<std::string>& ids) {
  if (!host.hooks || ids.empty()) co_return;
  // A small first slice: nothing else runs while it is opened.
  constexpr size_t kFirstSlice = 256, kSlice = 1024;
  auto slice_from = [&ids](size_t start, size_t len) {
    return std::vector<std::string>(ids.begin() + static_cast<long>(start),
                                    ids.begin() + static_cast<long>(std::min(ids.size(), start + len)));
  };
  size_t next = std::min(ids.size(), kFirstSlice);
  std::vector<OpenedNote> opened = co_await open_slice(host, notes_dir, keys, slice_from(0, kFirstSlice));
  while (next < ids.size()) {
    auto index = index_slice(host, std::move(opened));
    auto open = open_slice(host, notes_dir, keys, slice_from(next, kSlice));
    using namespace asio::experimental::awaitable_operators;
    auto [indexed, following] = co_await (std::move(index) && std::move(open));
    (void)indexed;
    opened = std::move(following);
    next = std::min(ids.size(), next + kSlice);
  }
  (void)co_await index_slice(host, std::move(opened));
}

// Settings the cycle rewrote: the label and icon caches, the spell
// dictionary and the interface catch up.
asio::awaitable<void> settings_changed(CycleHost& host, const Prepared& p, const BodyOutcome& b) {
  if (b.prefs_changed) {
    if (auto id = host.state.slots.active_id(); id && *id == p.vault) {
      auto read = co_await prefs::read_prefs(p.root, host.state, host.io);
      if (read) {
        host.state.labels.cache_label(*id, read->label);
        host.state.labels.cache_icon(*id, read->icon);
        co_await vault_label::write_back_vault_label(host.provider, host.io, platform_keychain(),
                                                     p.root, *id, read->label);
      }
    }
    host.provider.emit_event("zuvo://prefs-changed", nullptr);
  }
  if (b.dictionary_changed && host.hooks) co_await host.hooks->start_dictionary_hydration(host.state);
  if (b.themes_changed) host.provider.emit_event("zuvo://themes-changed", nullptr);
}

// Two rows binding one device to two people at one version freeze the
// binding store; when this device is one of them, its own row written again
// at a higher version lets the next merge separate the pair.
asio::awaitable<void> repair_binding_conflict(CycleHost& host, const Prepared& p,
                                              const std::vector<std::string>& conflicts) {
  const std::string count = std::to_string(conflicts.size());
  auto active = host.state.slots.active_id();
  if (!active || *active != p.vault) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the active vault changed while this cycle ran; the binding conflict is left to the next "
                           "cycle rather than signed against a store this session no longer holds"},
               {"stage", "device_bindings"}, {"event", "conflict_vault_switched"}, {"conflicts", count}});
    co_return;
  }
  auto device = co_await device_binding::read_binding_device_id(host.provider, host.io, p.root);
  if (!device) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "no device id to re-write, so the binding conflict was not repaired on this device"},
               {"stage", "device_bindings"}, {"event", "conflict_unrepairable"},
               {"error", device_binding::device_binding_error_debug(device.error())}});
    co_return;
  }
  const std::string own = hex_lower(ByteView(device->data(), device->size()));
  if (std::find(conflicts.begin(), conflicts.end(), own) == conflicts.end()) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "a device-binding pair this device is not party to was refused; re-writing this device's "
                           "row cannot separate it, so nothing was written"},
               {"stage", "device_bindings"}, {"event", "conflict_not_ours"}, {"conflicts", count}});
    co_return;
  }
  auto claim = co_await device_binding::run_device_binding_claim(host.provider, host.io, p.root, host.state, true);
  if (!claim) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the binding conflict could not be repaired on this device; the store stays frozen for now"},
               {"stage", "device_bindings"}, {"event", "conflict_unrepaired"},
               {"error", device_binding::device_binding_error_debug(claim.error())}});
    co_return;
  }
  log_event(LogLevel::Info, kTarget,
            {{"message", "this device re-wrote its own binding row at a higher version; the next cycle's merge "
                         "resolves the pair"},
             {"stage", "device_bindings"}, {"event", "conflict_reclaimed"},
             {"outcome", device_binding::claim_outcome_text(claim->kind)}});
}

asio::awaitable<CycleOutcome> finish_outcome(CycleHost& host, const Prepared& p,
                                             Joined<Result<CycleReport, SyncError>> joined) {
  CycleOutcome out;
  if (!joined) {
    out.form = CycleOutcome::Form::Failed;
    co_return out;
  }
  if (!*joined) {
    const SyncError& e = joined->error();
    out.form = CycleOutcome::Form::Failed;
    out.error = e;
    out.kind = cycle_error_kind(e);
    if (e.kind == SyncErrorKind::Pull) {
      auto f = e.fetch_error();
      if (f == FetchError::HeadInvalid || f == FetchError::HeadSignerUnknown || f == FetchError::HeadIdMismatch ||
          f == FetchError::RollbackRejected)
        host.provider.emit_event("sync://integrity-alert", nullptr);
    }
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the sync cycle failed"}, {"stage", "sync_cycle"}, {"event", "cycle_failed"},
               {"error", sync_error_name(e)}});
    // The notes it wrote before it failed stay written: the search index
    // and the interface learn of them now, as after a cycle that completed.
    if (!p.written_note_ids.empty()) {
      out.report.body.applied_note_ids = first_of_each(p.written_note_ids);
      out.report.body.applied_count = out.report.body.applied_note_ids.size();
      co_await refresh_merged_notes(host, p.notes_dir, p.keys, out.report.body.applied_note_ids);
      for (const auto& id : out.report.body.applied_note_ids) host.provider.emit_event("sync://remote-merged", id);
    }
    if (e.kind == SyncErrorKind::RekeyedElsewhere) {
      // The staged vault.meta opens only at the next unlock: until then
      // every cycle would fail the same way.
      host.provider.emit_event("sync://vault-rekeyed", nullptr);
      co_await vault_lock(host.state, host.hooks ? host.hooks : std::make_shared<NoopHooks>(),
                          LockCause::RekeyedElsewhere);
    }
    co_return out;
  }
  out.form = CycleOutcome::Form::Completed;
  out.report = std::move(**joined);
  const BodyOutcome& b = out.report.body;
  if (!b.binding_conflicts.empty()) co_await repair_binding_conflict(host, p, b.binding_conflicts);
  std::vector<std::string> changed = b.applied_note_ids;
  co_await refresh_merged_notes(host, p.notes_dir, p.keys, changed);
  for (const auto& id : b.applied_note_ids) host.provider.emit_event("sync://remote-merged", id);
  for (const auto& id : out.report.live_merged) host.provider.emit_event("sync://live-remote-merged", id);
  if (b.reconcile) {
    host.provider.emit_event("sync://reconcile-started", nullptr);
    host.provider.emit_event("sync://reconcile-finished", nullptr);
  }
  if (out.report.credential_ambiguous) host.provider.emit_event("sync://credential-ambiguous", nullptr);
  co_await settings_changed(host, p, b);
  co_return out;
}

asio::awaitable<RotationCatchUp> catch_up_rotation(CycleHost& host, const Prepared& p);

// The profile sync and the owner's rotation follow-up run after every kind
// of result: neither depends on the vault's own cycle having worked. A
// later epoch the cycle met is taken at its end as before a cycle
// (catch_up_rotation).
asio::awaitable<CycleOutcome> finish_cycle(CycleHost& host, const Prepared& p,
                                           Joined<Result<CycleReport, SyncError>> joined) {
  CycleOutcome out = co_await finish_outcome(host, p, std::move(joined));
  // A member vault's chats and memory follow the person through its profile.
  auto profile = co_await sync_person_ai_profile(host.state, host.provider, host.io);
  if (!profile)
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the person-private AI profile did not sync this cycle"}, {"stage", "person_ai_sync"},
               {"error", std::string(profile_sync_error_name(profile.error()))}});
  // What a member removal of this owner still owes the server.
  auto drained = co_await drain_rotation_outbox(host.provider, host.io, host.state);
  if (!drained)
    log_event(LogLevel::Warn, kTarget,
              {{"message", "an owner rotation-package delivery is still pending"},
               {"stage", "rotation_outbox_drain"},
               {"error", sync_command_error_name(drained.error())}});
  else if (*drained && host.hooks)
    host.hooks->bump_change_counter();
  // A later epoch the server served meanwhile is taken now, as the next
  // cycle would take it before it runs.
  if (out.form == CycleOutcome::Form::Completed && out.report.newer_epoch_served) {
    if (co_await catch_up_rotation(host, p) == RotationCatchUp::Adopted && host.hooks) host.hooks->bump_change_counter();
  } else if (p.owner_key) {
    (void)co_await follow_owner_rotation(host.provider, host.io, host.state);
  }
  co_return out;
}

}  // namespace

std::string_view cycle_error_kind_name(CycleErrorKind k) {
  if (k == CycleErrorKind::RetiredKeysUnreadable) return "retired_keys_unreadable";
  static constexpr std::string_view names[] = {"rate_limited",      "auth_failed", "device_revoked", "sync_failed",
                                               "tls_failure",       "quota_exceeded", "payload_too_large", "frozen",
                                               "storage_full",      "device_key_missing", "identity_locked",
                                               "sync_failed"};
  return names[static_cast<size_t>(k) < 12 ? static_cast<size_t>(k) : 11];
}

CycleErrorKind cycle_error_kind(const SyncError& e) {
  using K = CycleErrorKind;
  if (e.kind == SyncErrorKind::StorageFull) return K::StorageFull;
  if (e.kind == SyncErrorKind::Pull) {
    switch (e.fetch_error()) {
      case FetchError::Unauthenticated: return K::AuthFailed;
      case FetchError::DeviceRevoked: return K::DeviceRevoked;
      case FetchError::RateLimited: return K::RateLimited;
      case FetchError::TransportTls: return K::TlsFailure;
      case FetchError::TransportNotConfigured:
      case FetchError::TransportNetwork:
      case FetchError::TransportBadRequest: return K::SyncFailedTransport;
      default: return K::SyncFailed;
    }
  }
  if (e.kind == SyncErrorKind::Push) {
    switch (e.push_error()) {
      case PushError::Unauthenticated: return K::AuthFailed;
      case PushError::DeviceRevoked: return K::DeviceRevoked;
      case PushError::RateLimited: return K::RateLimited;
      case PushError::QuotaExceeded: return K::QuotaExceeded;
      case PushError::PayloadTooLarge: return K::PayloadTooLarge;
      case PushError::Frozen: return K::Frozen;
      case PushError::TransportTls: return K::TlsFailure;
      case PushError::TransportNotConfigured:
      case PushError::TransportNetwork:
      case PushError::TransportBadRequest: return K::SyncFailedTransport;
      default: return K::SyncFailed;
    }
  }
  return K::SyncFailed;
}

asio::awaitable<CycleOutcome> run_sync_cycle(CycleHost& host, bool push_intent) {
  auto lock = co_await take_cycle_lock(std::nullopt);
  // Read once the lock is held: a hold begun while this cycle waited counts.
  CycleMode mode = CycleMode::PullOnly;
  if (push_intent)
    mode = verify_hold_active(verify_hold_state(), host.provider.now_unix_ms()) ? CycleMode::VerifyHoldActive
                                                                                : CycleMode::Normal;
  auto prepared = co_await prepare_cycle(host, mode);
  if (auto* o = std::get_if<CycleOutcome>(&prepared)) co_return std::move(*o);
  switch (co_await catch_up_rotation(host, std::get<Prepared>(prepared))) {
    case RotationCatchUp::Current:
      break;
    case RotationCatchUp::Adopted:
      // The slot holds the new keys: the cycle is prepared under them.
      prepared = co_await prepare_cycle(host, mode);
      if (auto* o = std::get_if<CycleOutcome>(&prepared)) co_return std::move(*o);
      break;
    case RotationCatchUp::Held: {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "the vault moved to a group-key epoch this device has not taken yet; the cycle stops "
                             "before anything goes out under the retired key"},
                 {"stage", "sync_cycle"}, {"event", "rotation_not_taken"}});
      // Taking it would forget the keys that file holds: the person is
      // told which file to see to.
      CycleOutcome held = refused();
      if (!co_await retired_items_keys_readable(host.io, std::get<Prepared>(prepared).root))
        held.kind = CycleErrorKind::RetiredKeysUnreadable;
      co_return held;
    }
  }
  Prepared& p = std::get<Prepared>(prepared);
  auto job = [&host, &p]() -> asio::awaitable<Result<CycleReport, SyncError>> { return cycle_state_task(host, p); };
  auto joined = co_await run_future_blocking<Result<CycleReport, SyncError>>(std::move(job));
  co_return co_await finish_cycle(host, p, std::move(joined));
}

namespace {

// The server's copies, deleted and opening under this vault's keys now, of
// the notes on record in `records` that this device holds no file of (it
// deleted them); none when a read failed.
asio::awaitable<std::optional<ServedDeletions>> served_deletions_of(CycleHost& host, const Prepared& p,
                                                                    const BlobMap& records) {
  std::vector<notes::NoteId> candidates;
  for (const auto& [hex, record] : records) {
    auto id = parse_hex_16(hex);
    if (!id || lower_hex(*id) != hex) continue;
    // Note ids are of version 7; the records of stores and attachment blobs
    // mostly are not, and are not fetched whole for nothing.
    if (((*id)[6] >> 4) != 7) continue;
    auto present = co_await host.io.exists(notes::note_path(p.notes_dir, *id));
    if (!present) co_return std::nullopt;
    if (!*present) candidates.push_back(*id);
  }
  if (candidates.empty()) co_return ServedDeletions{};
  // Records of other kinds (stores, the agent's records) do not open as a
  // note under their id and are left out.
  auto job = [&p, candidates = std::move(candidates)]() -> std::optional<ServedDeletions> {
    return with_cycle_transport(p, [&](SyncTransport& t) -> std::optional<ServedDeletions> {
      ServedDeletions out;
      for (const auto& id : candidates) {
        auto bytes = fetch_blob_with_retry(t, p.bearer, id);
        if (!bytes) {
          if (bytes.error() == FetchError::BlobNotFound || bytes.error() == FetchError::BlobReclaimed) continue;
          return std::nullopt;
        }
        auto text = notes::decode_note_text(*bytes, id, p.keys.items_key.span(), p.keys.items_key_id);
        if (!text) continue;
        const bool deleted =
            notes::note_deleted_at(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))
                .has_value();
        if (deleted) out.emplace(id, std::move(*bytes));
      }
      return out;
    });
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// This device's own deletions whose server copies are sealed under the key
// a rotation it is about to take retires: a device that takes only the
// later key could not open them, and would keep those notes live. Read
// while this device still holds that key, each becomes the deleted note
// here, so that the re-key seals it again with the rest, and is queued to
// go out again as the deletion. A copy the listing shows at another version
// than on record is the pull's to take. False when a read or write failed.
asio::awaitable<bool> keep_own_deletions(CycleHost& host, const Prepared& p, const BlobMap& records,
                                         const ListedVersions& listed) {
  auto served = co_await served_deletions_of(host, p, records);
  if (!served) co_return false;
  size_t kept = 0;
  for (auto& [id, bytes] : *served) {
    const std::string hex = lower_hex(id);
    auto r = records.find(hex);
    if (r == records.end()) continue;
    if (auto l = listed.find(hex); l != listed.end() && l->second != r->second.version) continue;
    {
      auto guard = co_await notes::note_write_lock();
      const Path file = notes::note_path(p.notes_dir, id);
      auto present = co_await host.io.exists(file);
      if (!present) co_return false;
      if (*present) continue;
      if (!co_await host.io.create_vault_dir(p.root, p.notes_dir)) co_return false;
      if (!co_await host.io.write(file, std::move(bytes), WriteOptions::replace())) co_return false;
    }
    if (!co_await add_note_tombstone(host.io, p.root, hex)) co_return false;
    ++kept;
  }
  if (kept)
    log_event(LogLevel::Info, kTarget,
              {{"message", "deletions made here whose server copies are under the retiring key go out again under "
                           "the new one"},
               {"stage", "meta_phase"}, {"event", "own_deletions_kept"}, {"count", std::to_string(kept)}});
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<ServedDeletions>> served_deletions_on_record(CycleHost& host) {
  auto lock = co_await take_cycle_lock(std::nullopt);
  auto prepared = co_await prepare_cycle(host, CycleMode::PullOnly);
  if (std::holds_alternative<CycleOutcome>(prepared)) co_return ServedDeletions{};
  const Prepared& p = std::get<Prepared>(prepared);
  auto state = co_await load_sync_state(host.io, p.root);
  if (!state) co_return std::nullopt;
  co_return co_await served_deletions_of(host, p, state->blobs);
}

asio::awaitable<CycleStamps> cycle_precheck(const VaultPathProvider& provider, VaultIo& io, VaultRuntimeState& state) {
  auto root = resolve_vault_root_io(provider, state.slots.active_id());
  if (!root) co_return CycleStamps{};
  auto s = co_await load_sync_state(io, *root);
  if (!s) co_return CycleStamps{};
  co_return CycleStamps{s->last_success_at_ms, s->last_upload_at_ms};
}

namespace {

// 0 for the owner-held records ("ZUV1", "ZUV5"), 1 to 3 for "ZUV6" to "ZUV8".
int group_generation(ByteView meta) {
  auto g = read_vault_meta_generation(meta);
  if (g == VaultMetaGeneration::Zuv6) return 1;
  if (g == VaultMetaGeneration::Zuv7) return 2;
  if (g == VaultMetaGeneration::Zuv8) return 3;
  return 0;
}

bool put_meta(SyncTransport& t, const std::string& token, ByteView bytes) {
  return put_vault_meta(t, bytes, token).has_value();
}

// Writes the server's record, or its union with the local membership
// roster when the local one holds rows the server's lacks; that union is
// then this device's to publish.
asio::awaitable<bool> write_adopted_meta(VaultIo& io, const Path& root, const Key32* root_key, ByteView local,
                                         const Bytes& server) {
  Bytes adopted = adopted_meta_with_roster_union(root_key, local, server);
  co_await test_hold_point("meta_adoption");
  if (!co_await io.write(root / std::string(kVaultMetaFileName), adopted, WriteOptions::replace())) co_return false;
  if (adopted == server)
    (void)co_await clear_meta_dirty(io, root);
  else
    (void)co_await mark_meta_dirty(io, root);
  co_return true;
}

// The server holds a later generation than this device. Only a device
// with the group key can check it: the group key opens the served wrap
// (the owner's key when this device holds it, as that is what the wrap is
// sealed under) and the roster opens under it. A "ZUV6" record is taken at
// once; a person-wrapped one waits for the next unlock to prove the person.
asio::awaitable<MetaAdoption> adopt_newer_generation(VaultIo& io, const Path& root, SyncState& working,
                                                     const Key32* group_key, const Key32* root_key,
                                                     const Bytes& server, const std::string& R) {
  if (!group_key) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "holding an unverified vault generation transition on a member device"},
               {"stage", "meta_phase"},
               {"event", "meta_generation_held_for_member"}});
    co_return MetaAdoption::NotAdopted;
  }
  auto sx = parse_vault_meta_ext(server);
  if (!sx) co_return MetaAdoption::NotAdopted;
  std::optional<Key32> opened;
  if (root_key) {
    auto key = open_group_key_wrap(root_key->span(), *sx);
    if (!key) co_return MetaAdoption::NotAdopted;
    opened = std::move(*key);
  } else {
    opened = group_key->copy();
  }
  if (!open_group_roster(opened->span(), sx->base.vault_id.span(), sx->group_key_epoch, sx->roster_extension))
    co_return MetaAdoption::NotAdopted;
  if (group_generation(server) == 1) {
    if (!co_await io.write(root / std::string(kVaultMetaFileName), server, WriteOptions::replace()))
      co_return MetaAdoption::NotAdopted;
    working.blobs.clear();
    working.meta_baseline_hex = R;
    (void)co_await clear_meta_dirty(io, root);
    log_event(LogLevel::Info, kTarget,
              {{"message", "adopted a peer's vault generation transition"},
               {"stage", "meta_phase"},
               {"event", "meta_generation_adopted"}});
    co_return MetaAdoption::Adopted;
  }
  (void)co_await adopt_migrated_prefs(io, root, server);
  log_event(LogLevel::Info, kTarget,
            {{"message", "staged a newer person-wrapped vault generation for the next unlock to prove"},
             {"stage", "meta_phase"},
             {"event", "meta_generation_staged"}});
  co_return MetaAdoption::NotAdopted;
}

// The server's vault.meta as the cycle reads it, with its bearer and
// account; none when there is no record to read. Blocking.
std::optional<Bytes> served_vault_meta(const Prepared& p) {
  return with_cycle_transport(p, [&](SyncTransport& t) -> std::optional<Bytes> {
    auto answer = t.request(HttpMethod::Get, "/vault.meta", {}, p.bearer);
    if (!answer || answer->status != 200) return std::nullopt;
    return std::move(answer->body);
  });
}

// Whether the roster names a live member besides the owner: only then can
// the owner have removed someone, and so rotated the group key, since.
bool shared_with_members(const SignedHeadContext* context) {
  if (!context || !context->roster) return false;
  for (const auto& m : context->roster->payload.members)
    if (m.role == GroupRosterRole::Member && m.state == RosterMemberState::Live) return true;
  return false;
}

// A group-key rotation this device has not taken is taken before the cycle
// runs, so that nothing the cycle pushes is sealed under the retired key:
// what the device wrote under it is sealed again under the new key first,
// and goes out as a local change. The owner's other device takes the
// server's record of the later epoch (its wrap opens under the owner key)
// and follows it; a member's device adopts it with its own package.
asio::awaitable<RotationCatchUp> catch_up_rotation(CycleHost& host, const Prepared& p) {
  if (p.tier.kind != KeyTier::Kind::Group) co_return RotationCatchUp::Current;
  // What another device uploaded under the retired items key comes down
  // first, while this device still holds that key, and is re-keyed with
  // the rest of its files.
  // The owner's records as they were before its adoption cleared them.
  std::optional<BlobMap> records;
  RetiredBlobFetch fetch = [&host, &p, &records]() -> asio::awaitable<bool> {
    auto loaded = co_await load_sync_state(host.io, p.root);
    if (!loaded) co_return false;
    ListedVersions listed;
    auto job = [&host, &p, cursor = loaded->cursor, &listed]() {
      return fetch_blobs_under_retired_key(host.io, p.root, p.endpoint, p.namespace_hex, p.bearer, cursor, p.keys,
                                           &listed);
    };
    auto fetched = co_await run_future_blocking<bool>(std::move(job));
    if (!fetched || !*fetched) co_return false;
    if (!co_await keep_own_deletions(host, p, records ? *records : loaded->blobs, listed)) co_return false;
    co_return (co_await mark_retired_note_copies(host.io, p.root, listed, records ? &*records : nullptr)).has_value();
  };
  if (!p.owner_key) co_return co_await run_member_rotation_step(host.provider, host.io, host.state, fetch);
  std::optional<Bytes> served;
  if (shared_with_members(p.head_context ? &*p.head_context : nullptr)) {
    auto job = [&p]() { return served_vault_meta(p); };
    if (auto joined = co_await run_blocking(std::move(job))) served = std::move(*joined);
  }
  auto local = co_await host.io.read(p.root / std::string(kVaultMetaFileName));
  if (served && local && read_vault_meta_generation(*local) == read_vault_meta_generation(*served)) {
    auto lx = parse_vault_meta_ext(*local);
    auto sx = parse_vault_meta_ext(*served);
    if (lx && sx && sx->group_key_epoch > lx->group_key_epoch) {
      auto next = open_group_key_wrap(p.owner_key->span(), *sx);
      if (!next || !open_group_roster(next->span(), sx->base.vault_id.span(), sx->group_key_epoch,
                                      sx->roster_extension)) {
        log_event(LogLevel::Warn, kTarget,
                  {{"message", "refusing a newer group-key epoch whose owner wrap or roster does not open"},
                   {"stage", "meta_phase"},
                   {"event", "zuv6_epoch_unverified"}});
        co_return RotationCatchUp::Held;
      }
      // The sync state takes the new record's baseline before anything is
      // fetched or re-keyed: a stop before the re-key's journal leaves the
      // old vault.meta, and this adoption runs again from the start. With
      // no record of the catalog, the fetched blobs wait for their rows.
      auto loaded = co_await load_sync_state(host.io, p.root);
      if (!loaded) co_return RotationCatchUp::Held;
      // A deletion made here and not yet sent keeps its record (its
      // version and the changes the note held): without one it would be
      // forgotten, and the note come back from the server's re-keyed copy.
      auto queued = co_await read_note_tombstones(host.io, p.root);
      if (!queued) co_return RotationCatchUp::Held;
      SyncState base = *loaded;
      records = loaded->blobs;
      SyncState working = std::move(*loaded);
      std::map<std::string, BlobSyncState> deletions;
      for (const std::string& hex : *queued)
        if (auto it = working.blobs.find(hex); it != working.blobs.end()) deletions.insert(*it);
      working.blobs = std::move(deletions);
      working.meta_baseline_hex = sha256_hex(*served);
      if (!co_await apply_sync_state_update(host.io, p.root, base, working)) co_return RotationCatchUp::Held;
      if (!co_await fetch()) co_return RotationCatchUp::Held;
      auto taken = co_await take_owner_rotation(host.provider, host.io, host.state, *served);
      if (taken == RotationCatchUp::Adopted)
        log_event(LogLevel::Info, kTarget,
                  {{"message", "adopted a newer group-key epoch and queued the M1 header refresh"},
                   {"stage", "meta_phase"},
                   {"event", "zuv6_epoch_adopted"}});
      co_return taken;
    }
  }
  co_return co_await follow_owner_rotation(host.provider, host.io, host.state);
}

// Bytes 33..48, 65..88 and 89..152 of the base record: the password side.
bool password_sides_differ(ByteView a, ByteView b) {
  if (a.size() < 153 || b.size() < 153) return true;
  auto same = [&](size_t from, size_t to) { return std::equal(a.begin() + from, a.begin() + to + 1, b.begin() + from); };
  return !same(33, 48) || !same(65, 88) || !same(89, 152);
}

}  // namespace

asio::awaitable<MetaAdoption> adopt_vault_meta(VaultIo& io, Path root, SyncTransport& t, std::string token,
                                               SyncState& working, bool publishing_allowed, const Key32* root_key,
                                               const Key32* group_key, const VerifiedRoster* roster) {
  const Path meta_path = root / std::string(kVaultMetaFileName);
  auto local = co_await io.read(meta_path);
  if (!local) co_return MetaAdoption::Unchanged;
  if (!parse_vault_meta(*local)) co_return MetaAdoption::NotAdopted;
  const std::string L = sha256_hex(*local);
  auto marked = co_await meta_dirty(io, root);
  const bool marker = marked && *marked;
  const bool gate = publishing_allowed || marker;
  // The server copy is read with the vault's bearer; every upload of this
  // adoption goes with the owner's member token when this device holds one,
  // as the republish after a re-key does.
  const std::string upload_token =
      working.owner_member_token_hex && !working.owner_member_token_hex->empty() ? *working.owner_member_token_hex
                                                                                 : token;
  auto answer = t.request(HttpMethod::Get, "/vault.meta", {}, token);
  if (!answer) co_return MetaAdoption::NotAdopted;
  if (answer->status == 404) {
    if (marker && put_meta(t, upload_token, *local)) {
      working.meta_baseline_hex = L;
      (void)co_await clear_meta_dirty(io, root);
      co_return MetaAdoption::Published;
    }
    co_return MetaAdoption::Unchanged;
  }
  if (answer->status != 200) co_return MetaAdoption::NotAdopted;
  const Bytes& server = answer->body;
  if (!parse_vault_meta(server)) co_return MetaAdoption::NotAdopted;
  const std::string R = sha256_hex(server);
  if (R == L) {
    working.meta_baseline_hex = L;
    (void)co_await clear_meta_dirty(io, root);
    co_return MetaAdoption::Unchanged;
  }
  const auto& B = working.meta_baseline_hex;
  const bool local_moved = marker || (B && *B != L);
  const bool remote_moved = !B || *B != R;
  if (signed_heads(*local) || signed_heads(server)) {
    // A shared vault's record moves between its members at one epoch: the
    // owner's new roster is published, a member takes the one published.
    // This device made the vault shared (or moved it to a later
    // generation): its record goes up once it holds the group key.
    if (group_generation(*local) > group_generation(server)) {
      if (group_key && gate && put_meta(t, upload_token, *local)) {
        working.meta_baseline_hex = L;
        (void)co_await clear_meta_dirty(io, root);
        log_event(LogLevel::Info, kTarget,
                  {{"message", "published a local vault generation transition to the server"},
                   {"stage", "meta_phase"},
                   {"event", "meta_generation_pushed"}});
        co_return MetaAdoption::Published;
      }
      co_return MetaAdoption::NotAdopted;
    }
    if (group_generation(server) > group_generation(*local))
      co_return co_await adopt_newer_generation(io, root, working, group_key, root_key, server, R);
    if (read_vault_meta_generation(*local) != read_vault_meta_generation(server)) co_return MetaAdoption::NotAdopted;
    auto lx = parse_vault_meta_ext(*local);
    auto sx = parse_vault_meta_ext(server);
    if (!lx || !sx) co_return MetaAdoption::NotAdopted;
    if (sx->group_key_epoch < lx->group_key_epoch) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "refusing a lower group-key epoch as a rollback"},
                 {"stage", "meta_phase"},
                 {"event", "zuv6_epoch_rollback_refused"}});
      co_return MetaAdoption::NotAdopted;
    }
    if (sx->group_key_epoch > lx->group_key_epoch) {
      // The retired key stays until every local file is re-keyed: the
      // rotation's adoption (the owner key's wrap, or a member's package)
      // writes this record last.
      log_event(LogLevel::Info, kTarget,
                {{"message", root_key ? "a newer group-key epoch is taken by the rotation adoption after this cycle"
                                      : "holding a newer group-key epoch until the member's package verifies it"},
                 {"stage", "meta_phase"},
                 {"event", root_key ? "zuv6_epoch_deferred" : "zuv6_epoch_held_for_member"}});
      co_return MetaAdoption::NewerEpoch;
    }
    if (remote_moved && !local_moved) {
      // The served roster is taken only when it is the owner's, as this
      // device's verified roster names the owner.
      std::optional<PersonPublicKeys> owner = roster ? verified_roster_owner(*roster) : std::nullopt;
      if (!group_key || !owner) co_return MetaAdoption::NotAdopted;
      auto served = co_await read_verified_roster(io, root, *sx, *group_key, *owner, working);
      if (!served || served->payload.owner_fingerprint_hex != roster->payload.owner_fingerprint_hex) {
        log_event(LogLevel::Warn, kTarget,
                  {{"message", "refusing a served vault.meta whose roster is not the owner's"},
                   {"stage", "meta_phase"},
                   {"event", "served_roster_unverified"}});
        co_return MetaAdoption::NotAdopted;
      }
      if (!co_await io.write(meta_path, server, WriteOptions::replace())) co_return MetaAdoption::NotAdopted;
      working.meta_baseline_hex = R;
      (void)co_await clear_meta_dirty(io, root);
      co_return MetaAdoption::Adopted;
    }
    if (local_moved && !remote_moved) {
      if (group_key && gate && put_meta(t, upload_token, *local)) {
        working.meta_baseline_hex = L;
        (void)co_await clear_meta_dirty(io, root);
        co_return MetaAdoption::Published;
      }
      co_return MetaAdoption::Unchanged;
    }
    co_return MetaAdoption::NotAdopted;
  }
  if (remote_moved && !local_moved) {
    if (!B && password_sides_differ(*local, server)) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "refusing to adopt: password-side wraps differ and no baseline says which moved"},
                 {"stage", "meta_phase"}, {"event", "credential_ambiguous"}});
      co_return MetaAdoption::CredentialAmbiguous;
    }
    // Only the password side may differ between the two.
    auto l = parse_vault_meta(*local);
    auto s = parse_vault_meta(server);
    if (!l || !s || !merge_vault_meta(*l, *s, true)) co_return MetaAdoption::NotAdopted;
    if (!co_await write_adopted_meta(io, root, root_key, *local, server)) co_return MetaAdoption::NotAdopted;
    working.meta_baseline_hex = R;
    co_return MetaAdoption::Adopted;
  }
  if (local_moved && !remote_moved) {
    if (gate && put_meta(t, upload_token, *local)) {
      working.meta_baseline_hex = L;
      (void)co_await clear_meta_dirty(io, root);
      co_return MetaAdoption::Published;
    }
    co_return MetaAdoption::Unchanged;
  }
  // Both moved: the greater password-wrapped key wins on every device.
  auto l = parse_vault_meta(*local);
  auto s = parse_vault_meta(server);
  if (!l || !s || !merge_vault_meta(*l, *s, true)) co_return MetaAdoption::NotAdopted;
  Bytes winner = second_password_side_wins(*l, *s) ? server : *local;
  if (winner == server) {
    if (!co_await write_adopted_meta(io, root, root_key, *local, server)) co_return MetaAdoption::NotAdopted;
    working.meta_baseline_hex = R;
  } else {
    // The local record wins; the server's roster rows it lacks join it.
    Bytes kept = adopted_meta_with_roster_union(root_key, server, *local);
    if (kept != *local && !co_await io.write(meta_path, kept, WriteOptions::replace()))
      co_return MetaAdoption::NotAdopted;
    working.meta_baseline_hex = sha256_hex(kept);
    if (gate) {
      (void)put_meta(t, upload_token, kept);
      (void)co_await clear_meta_dirty(io, root);
    }
  }
  co_return MetaAdoption::Merged;
}

}  // namespace zuvo::sync
