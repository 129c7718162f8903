// The sync plug-in's enrolment, device and pairing commands on the host:
// enrol this vault, join an account from a new device, list, approve and
// remove devices, the account status, the pairing QR codes, the verify
// hold, the Tor routing setting and the beta-terms consent.
#include "desktop/shell/features/enrol_runtime.h"

#include <algorithm>
#include <type_traits>
#include <nlohmann/json.hpp>

#include "core/net/endpoint_url.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/enrolment/command_records.h"
#include "core/plugins/sync/enrolment/devices.h"
#include "core/plugins/sync/enrolment/enrol.h"
#include "core/plugins/sync/enrolment/join_qr.h"
#include "core/plugins/sync/enrolment/legal_consent.h"
#include "core/plugins/sync/enrolment/person_requests.h"
#include "core/plugins/sync/enrolment/verify_hold.h"
#include "core/plugins/sync/planes/meta_reconcile.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/publish.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/state/sync_state_identity.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/sync/transport/tls_transport.h"
#include "core/plugins/vault_recover/commands.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"
#include "core/session/ids.h"
#include "core/task.h"
#include "core/tor_routing.h"
#include "core/vault_registry.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/core_runtime.h"
#include "protocol/account_number.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::desktop {
namespace {

using sync::SyncCommandError;
using E = SyncCommandError;
constexpr std::string_view kEnrolTarget = "zuvo_core::plugins::sync::enroll";

CommandResult fail_json(Json e) { return CommandResult(std::unexpected(std::move(e))); }
CommandResult fail_kind(E e) { return fail_json(Json(sync::sync_command_error_json(e))); }
CommandResult ok(Json j) { return CommandResult(std::move(j)); }

std::string trimmed(std::string_view text) { return std::string(prefs::trim_white_space(text)); }

// The "credentialKind" argument; absent or null is none.
Result<std::optional<sync::CredentialKind>, Json> credential_kind_arg(const CommandCall& call) {
  if (!call.args.is_object() || !call.args.contains("credentialKind") || call.args["credentialKind"].is_null())
    return std::optional<sync::CredentialKind>();
  auto kind = sync::read_enroll_credential(call.args["credentialKind"]);
  if (!kind) return std::unexpected(invalid_args(call, "credentialKind", sync::kEnrollCredentialValues));
  return kind;
}

// The configured endpoint and invite code; NotConfigured when none.
struct Endpoint {
  std::string url;
  std::optional<std::string> invite_code;
};
Result<Endpoint, E> configured_endpoint(const VaultPathProvider& paths) {
  auto path = run_to_end(sync::sync_config_path(paths, local_vault_io()));
  if (!path) return std::unexpected(E::Internal);
  auto config = run_to_end(sync::load_sync_config(local_vault_io(), *path));
  if (!config || !config->endpoint_url) return std::unexpected(E::NotConfigured);
  return Endpoint{*config->endpoint_url, config->invite_code};
}

// A blocking job on the runner; a job that ends without a result is Internal.
template <typename F>
auto blocking(F job) -> Result<std::invoke_result_t<F&>, E> {
  auto joined = run_to_end(run_blocking(std::move(job)));
  if (!joined) return std::unexpected(E::Internal);
  return std::move(*joined);
}

std::optional<Path> active_root(UnlockHandles& h) {
  return vault_root_or_default(*h.paths, h.state->slots.active_id());
}

// The device id this vault's sync state records for the account, if any.
std::optional<std::array<uint8_t, 16>> recorded_device(const Path& root, std::string_view account_hex) {
  auto state = run_to_end(sync::load_sync_state(local_vault_io(), root));
  if (!state || !state->account_hash_hex || !state->device_id_hex) return std::nullopt;
  std::string account = *state->account_hash_hex;
  std::transform(account.begin(), account.end(), account.begin(), [](unsigned char c) { return std::tolower(c); });
  if (account != account_hex) return std::nullopt;
  auto id = parse_hex_16(*state->device_id_hex);
  if (!id) return std::nullopt;
  return *id;
}

// Writes the identity a login is about to use, before that login: a cut
// login leaves it for the retry (and for the cycle's own login). When this
// vault's vault.meta is the one to publish, it is marked for the cycle too.
sync::EnrolmentDevice enrolment_device(const Path& root, std::string account_hex, std::string_view operation,
                                       std::optional<Bytes> baseline) {
  sync::EnrolmentDevice device;
  device.recorded = recorded_device(root, account_hex);
  device.before_login = [root, account_hex = std::move(account_hex), operation, baseline = std::move(baseline)](
                            std::string_view device_hex, bool publishes) {
    auto recorded = run_to_end(
        sync::record_sync_identity(local_vault_io(), root, {account_hex, std::string(device_hex), baseline}));
    if (!recorded) {
      sync::log_sync_state_update_error(kEnrolTarget, operation, recorded.error());
      return false;
    }
    if (publishes) (void)run_to_end(sync::mark_meta_dirty(local_vault_io(), root));
    return true;
  };
  return device;
}

void forget_refused_device(const Path& root, sync::PriorSyncIdentity prior) {
  auto restored = run_to_end(sync::restore_sync_identity(local_vault_io(), root, std::move(prior)));
  if (!restored)
    log_event(LogLevel::Warn, kEnrolTarget,
              {{"message", "the refused enrolment's device identity could not be taken back"},
               {"stage", "update_sync_state.restore"},
               {"error", sync::sync_state_update_error_name(restored.error())}});
}

// A token is kept only beside the device id it was issued to: a login
// that brought none under another id leaves no older token behind.
bool store_enrolment_token(const Path& root, const sync::EnrolmentOutcome& result,
                           const std::optional<std::array<uint8_t, 16>>& recorded) {
  if (result.token) return run_to_end(sync::save_sync_token(local_vault_io(), root, *result.token)).has_value();
  if (!recorded || hex_lower(*recorded) != result.device_id_hex)
    return run_to_end(sync::clear_sync_token(local_vault_io(), root)).has_value();
  return true;
}

// ---- sync_enroll

CommandResult enroll(CommandCall& call, UnlockHandles& h) {
  auto number = arg_string(call, "accountNumber");
  if (!number) return fail_json(number.error());
  auto credential = arg_string(call, "credential");
  if (!credential) return fail_json(credential.error());
  auto kind_arg = credential_kind_arg(call);
  if (!kind_arg) return fail_json(kind_arg.error());
  if (!*kind_arg) return fail_json(invalid_args(call, "credentialKind", sync::kEnrollCredentialValues));
  auto kind = *kind_arg;
  SecretBytes secret{std::string_view(*credential)};
  secure_wipe(credential->data(), credential->size());

  auto root = active_root(h);
  if (!root) return fail_kind(E::Internal);
  auto endpoint = configured_endpoint(*h.paths);
  if (!endpoint) return fail_kind(endpoint.error());
  auto account = parse_account_number(trimmed(*number));
  if (!account) return fail_kind(E::BadRequest);
  std::optional<Bytes> local_meta;
  if (auto read = run_to_end(local_vault_io().read(*root / "vault.meta"))) local_meta = std::move(*read);

  auto hash = account->hash;
  sync::EnrolmentDevice device = enrolment_device(*root, hex_lower(hash.span()), "enrolment", std::nullopt);
  const auto recorded_id = device.recorded;
  auto prior = run_to_end(sync::read_prior_sync_identity(local_vault_io(), *root));
  auto outcome = blocking([url = endpoint->url, hash, secret = std::move(secret), k = *kind,
                           local = std::move(local_meta), invite = endpoint->invite_code,
                           ceiling = h.paths->kdf_memory_ceiling_kib(), device = std::move(device)]() mutable {
    return sync::sync_enroll_task(url, hash.span(), std::move(secret), k, std::move(local), std::move(invite),
                                  ceiling, std::move(device));
  });
  if (!outcome) return fail_kind(outcome.error());
  if (!*outcome) {
    // The identity went down before the login so that a cut login is
    // retried under it; a login the server refused leaves nothing to retry,
    // and a recorded id would leave the vault pending for good.
    if (prior && sync::login_refused(outcome->error())) forget_refused_device(*root, std::move(*prior));
    return fail_kind(outcome->error());
  }
  sync::EnrolmentOutcome& result = **outcome;

  auto recorded = run_to_end(sync::record_sync_identity(
      local_vault_io(), *root, {hex_lower(hash.span()), result.device_id_hex, std::nullopt}));
  if (!recorded) {
    sync::log_sync_state_update_error(kEnrolTarget, "enrolment", recorded.error());
    return fail_kind(E::Internal);
  }
  if (!store_enrolment_token(*root, result, recorded_id)) return fail_kind(E::Internal);
  if (result.published_meta_hex) {
    auto kept = run_to_end(sync::keep_enrolment_upload(local_vault_io(), *root, *result.published_meta_hex));
    if (!kept)
      log_event(LogLevel::Warn, kEnrolTarget,
                {{"message", "the vault.meta the enrolment put up could not be kept as the sync baseline"},
                 {"stage", "keep_enrolment_upload"},
                 {"error", sync::sync_state_error_name(kept.error())}});
  }
  // The loop's debounce, not its period, brings the first cycle.
  if (result.approved) note_local_sync_change(call.app);
  // The device is enrolled, but the account has no vault.meta yet: that
  // is a failure to report. The vault stays marked, so the cycle puts it
  // up, and enrolling again does too, under the same device.
  if (result.meta_upload_error) return fail_kind(*result.meta_upload_error);
  Json reply = Json::object();
  reply["approved"] = result.approved;
  reply["device_id_hex"] = result.device_id_hex;
  return ok(std::move(reply));
}

// ---- sync_join_account

// A full disk is said as such, so the person knows to free space.
E disk_error(IoFailureKind k) { return k == IoFailureKind::NoSpace ? E::StorageFull : E::Internal; }

// The account's vault.meta from the server into the fresh container: the
// server copy is written when none is there; an unreadable local copy is
// replaced; one of the same account is kept (already bootstrapped).
Result<bool, E> write_joined_vault_meta(const Path& meta_path, const Bytes& server, std::span<const uint8_t, 16> hash) {
  auto& io = local_vault_io();
  auto written = run_to_end(io.write(meta_path, server, WriteOptions::create_new()));
  if (written) return false;
  auto exists = run_to_end(io.exists(meta_path));
  if (!exists || !*exists) {
    log_event(LogLevel::Error, kEnrolTarget,
              {{"message", "join_account: vault.meta write failed"},
               {"stage", "meta_write"},
               {"io_failure_kind", std::string(io_failure_kind_name(written.error()))}});
    return std::unexpected(disk_error(written.error()));
  }
  auto local = run_to_end(io.read(meta_path));
  if (!local) return std::unexpected(E::Internal);
  auto parsed = parse_vault_meta(*local);
  if (!parsed) {
    log_event(LogLevel::Warn, kEnrolTarget,
              {{"message", "join_account: the local vault.meta does not parse; replacing it with the server's"},
               {"stage", "meta_write"},
               {"event", "replacing_unparseable_meta"}});
    auto replaced = run_to_end(io.write(meta_path, server, WriteOptions::replace()));
    if (!replaced) return std::unexpected(disk_error(replaced.error()));
    return false;
  }
  if (std::equal(hash.begin(), hash.end(), parsed->vault_id.span().begin())) {
    log_event(LogLevel::Info, kEnrolTarget,
              {{"message", "join_account: container exists for this account; re-authenticating"},
               {"stage", "meta_write"},
               {"event", "already_bootstrapped"}});
    return true;
  }
  log_event(LogLevel::Warn, kEnrolTarget,
            {{"message", "join_account refused: this container already holds a different account"},
             {"stage", "meta_write"},
             {"event", "account_mismatch"}});
  return std::unexpected(E::AccountMismatch);
}

// Whether two records of one generation differ in the password side alone.
bool only_password_side_differs(const Bytes& a, const Bytes& b) {
  auto generation = read_vault_meta_generation(a);
  if (!generation || generation != read_vault_meta_generation(b)) return false;
  auto l = parse_vault_meta(a);
  auto s = parse_vault_meta(b);
  return l && s && sync::merge_vault_meta(*l, *s, true);
}

struct TakenMeta {
  Bytes replaced;
  bool same_keys = false;  // only the password side moved
};

// The record a join wrote into its container is the baseline from then on,
// before anything can fail: a later attempt tells a change made in the
// container since (a password changed, a recovery completed) from the
// server's record moving on, also when this one stops before its login.
Result<void, E> keep_joined_baseline(const Path& root, const Bytes& server) {
  const std::string digest = sha256_hex(server);
  auto kept = run_to_end(sync::update_sync_state(local_vault_io(), root, [&digest](sync::SyncState& s) {
    if (s.meta_baseline_hex == digest) return false;
    s.meta_baseline_hex = digest;
    return true;
  }));
  if (kept) return {};
  const sync::SyncStateUpdateError error =
      kept.error().kind == sync::SyncStateError::Kind::Io ? sync::SyncStateUpdateError(kept.error().io)
                                                          : sync::SyncStateUpdateError(sync::SyncStateUndecodable{});
  sync::log_sync_state_update_error(kEnrolTarget, "join", error);
  return std::unexpected(kept.error().kind == sync::SyncStateError::Kind::Io ? disk_error(kept.error().io)
                                                                             : E::Internal);
}

// A container an earlier join left keeps the vault.meta it took then. When
// the server's has moved on since and this device made no change of its
// own (none waits to go up, and the local copy is still the recorded
// baseline), the server's replaces it whatever moved, as a fresh container
// would take it: the credential typed now is checked against the current
// record. Without a baseline nothing tells the two apart, and the local
// record is kept for the sync cycle, which refuses to guess either.
// Answers the bytes replaced, none when kept.
Result<std::optional<TakenMeta>, E> take_moved_server_meta(const Path& root, const Bytes& server) {
  auto& io = local_vault_io();
  const Path meta_path = root / "vault.meta";
  auto local = run_to_end(io.read(meta_path));
  if (!local) return std::unexpected(E::Internal);
  if (*local == server) return std::nullopt;
  auto marked = run_to_end(sync::meta_dirty(io, root));
  if (!marked || *marked) return std::nullopt;
  auto state = run_to_end(sync::load_sync_state(io, root));
  if (!state || state->meta_baseline_hex != sha256_hex(*local)) return std::nullopt;
  const bool same_keys = only_password_side_differs(*local, server);
  auto written = run_to_end(io.write(meta_path, server, WriteOptions::replace()));
  if (!written) return std::unexpected(disk_error(written.error()));
  log_event(LogLevel::Info, kEnrolTarget,
            {{"message", "join_account: the server's vault.meta moved on since the earlier attempt; taking it"},
             {"stage", "meta_write"},
             {"event", "server_meta_taken"}});
  return TakenMeta{std::move(*local), same_keys};
}

// A container a join of this account left unfinished: its vault.meta is
// the account's, it holds no sync token, and it is no person's namespace
// vault. A join run again completes in it rather than minting another.
std::optional<VaultId> unfinished_join(const Path& base, std::span<const uint8_t, 16> hash,
                                       const std::string& account_hex) {
  auto& io = local_vault_io();
  auto listed = run_to_end(io.list_dir(base / "vaults"));
  if (!listed) return std::nullopt;
  std::vector<VaultId> found;
  for (const auto& e : *listed) {
    if (!e.is_dir) continue;
    auto id = parse_vault_id(std::optional<std::string_view>(e.name));
    if (!id || vault_id_to_string(*id) != e.name) continue;
    const Path root = vault_root_for_id(base, *id);
    auto meta = run_to_end(io.read(root / "vault.meta"));
    if (!meta) continue;
    auto parsed = parse_vault_meta(*meta);
    if (!parsed || !std::equal(hash.begin(), hash.end(), parsed->vault_id.span().begin())) continue;
    auto token = run_to_end(sync::load_sync_token(io, root));
    if (!token || *token) continue;
    auto state = run_to_end(sync::load_sync_state(io, root));
    if (!state || state->namespace_hex) continue;
    // An identity recorded for another account is another vault's.
    if (state->device_id_hex && !recorded_device(root, account_hex)) continue;
    found.push_back(*id);
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

CommandResult join_account(CommandCall& call, UnlockHandles& h) {
  auto server_url = arg_string(call, "serverUrl");
  if (!server_url) return fail_json(server_url.error());
  auto number = arg_string(call, "accountNumber");
  if (!number) return fail_json(number.error());
  auto password = arg_string(call, "password");
  if (!password) return fail_json(password.error());
  auto confirmed = arg_optional_string(call, "confirmedFingerprint");  // accepted, not used
  if (!confirmed) return fail_json(confirmed.error());
  auto kind_arg = credential_kind_arg(call);
  if (!kind_arg) return fail_json(kind_arg.error());
  auto kind = std::optional<sync::CredentialKind>(kind_arg->value_or(sync::CredentialKind::Password));
  SecretBytes secret{std::string_view(*password)};
  secure_wipe(password->data(), password->size());

  auto base = h.paths->base_dir();
  if (!base) return fail_kind(E::Internal);

  // The typed endpoint is checked and reached before anything is written,
  // and stored only once the join has succeeded, so a mistyped address
  // never re-points the other vaults of this machine.
  std::string url = *server_url;
  if (!net::validate_endpoint_url(url)) return fail_kind(E::Transport);
  auto parsed_url = net::parse_endpoint_url(url);
  if (!parsed_url) return fail_kind(E::Transport);
  if (parsed_url->scheme == "https") {
    auto probe = blocking([host = parsed_url->host, port = parsed_url->port] {
      sync::TlsTransport t(host, port);
      return sync::probe_tls_endpoint(t);
    });
    if (!probe) return fail_kind(E::Transport);
    if (!*probe) return fail_kind(probe->error() == sync::TransportError::Tls ? E::TlsFailure : E::Transport);
  }

  auto account = parse_account_number(trimmed(*number));
  if (!account) return fail_kind(E::BadRequest);
  auto hash = account->hash;
  std::string account_hex = hex_lower(hash.span());

  auto fetched = blocking([url, account_hex]() -> Result<Bytes, E> {
    auto t = sync::build_sync_transport(url);
    if (!t) return std::unexpected(E::Transport);
    auto a = (*t)->request(sync::HttpMethod::Get, "/vault.meta?account=" + account_hex, {}, std::nullopt);
    if (!a) return std::unexpected(E::Transport);
    // A server that fails is not an account it does not know.
    if (a->status >= 500) return std::unexpected(E::Transport);
    if (a->status != 200) return std::unexpected(E::DeviceNotFound);
    return std::move(a->body);
  });
  if (!fetched) return fail_kind(fetched.error());
  if (!*fetched) return fail_kind(fetched->error());
  Bytes server_meta = std::move(**fetched);
  auto meta = parse_vault_meta(server_meta);
  if (!meta) return fail_kind(E::Internal);
  if (!kdf_params_in_range(meta->kdf)) return fail_kind(E::BadRequest);
  if (!std::equal(hash.span().begin(), hash.span().end(), meta->vault_id.span().begin()))
    return fail_kind(E::BadRequest);

  // The container: the one an earlier join of this account left
  // unfinished, else a fresh vault id and its folder.
  std::optional<VaultId> container = unfinished_join(*base, hash.span(), account_hex);
  if (!container) {
    auto minted = mint_vault_dir(*base);
    if (!minted) return fail_kind(E::Internal);
    container = *minted;
  }
  VaultId id = *container;
  auto root = run_to_end(existing_vault_root(*h.paths, local_vault_io(), id));
  if (!root) return fail_kind(E::Internal);
  Path meta_path = *root / "vault.meta";
  auto present = run_to_end(local_vault_io().exists(meta_path));
  bool fresh = !present || !*present;
  auto bootstrapped = write_joined_vault_meta(meta_path, server_meta, hash.span());
  if (!bootstrapped) {
    // A container minted for this join and left without its vault.meta
    // would be listed as a broken vault: nothing of it is kept.
    if (fresh) remove_empty_tree(*root);
    return fail_kind(bootstrapped.error());
  }
  if (*bootstrapped) {
    auto replaced = take_moved_server_meta(*root, server_meta);
    if (!replaced) return fail_kind(replaced.error());
    if (*replaced) {
      // The server's record is the baseline now. A slot an earlier attempt
      // opened takes its snapshot when the keys stayed; otherwise it holds
      // keys the record no longer gives, and goes, so that the credential
      // opens the vault afresh.
      *bootstrapped = false;
      if ((*replaced)->same_keys)
        run_to_end(h.state->slots.swap_meta_snapshot(id, sha256_digest((*replaced)->replaced),
                                                     sha256_digest(server_meta)));
      else if (h.state->slots.kind(id) != SlotKind::Empty && h.state->slots.focused_id() == id)
        run_to_end(vault_lock(*h.state, h.hooks, LockCause::Asked));
      else if (h.state->slots.kind(id) != SlotKind::Empty)
        run_to_end(h.state->force_relock_slot(id));
    }
  }
  if (!*bootstrapped) {
    if (auto kept = keep_joined_baseline(*root, server_meta); !kept) {
      if (fresh) (void)run_to_end(local_vault_io().remove_dir_all(*root));
      return fail_kind(kept.error());
    }
  }

  // Open the vault with the credential. A container an earlier attempt
  // of this process opened stays open: the credential is checked against
  // its vault.meta instead.
  lifecycle::LifecycleContext ctx{*h.state, h.hooks, *h.paths, local_vault_io(), h.services};
  std::optional<Key32> root_key;
  bool opened = false;
  if (h.state->slots.kind(id) != SlotKind::Empty) {
    auto local = run_to_end(local_vault_io().read(meta_path));
    if (!local) return fail_kind(E::Internal);
    auto checked = blocking([bytes = std::move(*local), secret = secret.copy(), k = *kind]() -> std::optional<Key32> {
      auto parsed = parse_vault_meta(bytes);
      if (!parsed) return std::nullopt;
      const bool v01 = vault_meta_is(bytes, VaultMetaGeneration::Zuv1);
      auto key = sync::derive_credential_key(v01 ? sync::LabelVersion::V0_1 : sync::LabelVersion::V0_2, *parsed, k,
                                             secret.text());
      if (!key) return std::nullopt;
      return std::move(*key);
    });
    if (!checked) return fail_kind(E::Internal);
    opened = checked->has_value();
    if (opened) root_key = std::move(**checked);
  } else if (*kind == sync::CredentialKind::Password) {
    UnlockContext uctx = ctx.unlock_context();
    opened = run_to_end(run_unlock(uctx, UnlockSecret{UnlockSecret::Kind::Password, secret.copy()}, fmt_vault_id(id)))
                 .has_value();
    if (opened) if (auto active = h.state->slots.active_vault()) root_key = std::move(active->owner_key);
  } else {
    opened = run_to_end(vault_recover::recover_with_phrase(ctx, fmt_vault_id(id), secret.copy())).has_value();
    if (opened) root_key = h.state->slots.recovering_key();
  }
  secret.clear();
  if (!opened) {
    if (fresh) {
      if (auto removed = run_to_end(local_vault_io().remove_dir_all(*root)); !removed)
        log_event(LogLevel::Warn, kEnrolTarget,
                  {{"message", "a refused credential left the container it minted behind"},
                   {"stage", "join_cleanup"},
                   {"event", "orphan_container_left"},
                   {"error", std::string(io_failure_kind_name(removed.error()))}});
    }
    return fail_kind(E::BadRequest);
  }
  if (!root_key) return fail_kind(E::Internal);

  sync::EnrolmentDevice device = enrolment_device(
      *root, account_hex, "join", *bootstrapped ? std::nullopt : std::optional<Bytes>(server_meta));
  const auto recorded_id = device.recorded;
  auto prior = run_to_end(sync::read_prior_sync_identity(local_vault_io(), *root));
  auto outcome = blocking([url, key = std::move(*root_key), hash, k = *kind, device = std::move(device)]() mutable {
    return sync::join_enrol_task(url, std::move(key), hash.span(), k, std::move(device));
  });
  if (!outcome) return fail_kind(outcome.error());
  if (!*outcome) {
    // As for an enrolment: a cut login keeps its id for the retry, one the
    // server refused leaves none for the vault to stay pending under.
    if (prior && sync::login_refused(outcome->error())) forget_refused_device(*root, std::move(*prior));
    return fail_kind(outcome->error());
  }
  sync::EnrolmentOutcome& result = **outcome;

  auto recorded = run_to_end(sync::record_sync_identity(
      local_vault_io(), *root,
      {account_hex, result.device_id_hex, *bootstrapped ? std::nullopt : std::optional<Bytes>(server_meta)}));
  if (!recorded) {
    sync::log_sync_state_update_error(kEnrolTarget, "join", recorded.error());
    const auto* io = std::get_if<IoFailureKind>(&recorded.error());
    return fail_kind(io ? disk_error(*io) : E::Internal);
  }
  if (!store_enrolment_token(*root, result, recorded_id)) return fail_kind(E::Internal);
  // The endpoint is stored now that the join went through.
  auto stored = run_to_end(sync::store_sync_endpoint(*h.paths, local_vault_io(), url, std::nullopt));
  if (!stored) return fail_kind(E::NotConfigured);

  return ok(sync::join_account_result_json({fmt_vault_id(id), !result.approved, std::nullopt, result.device_id_hex,
                                            *kind == sync::CredentialKind::Recovery}));
}

// ---- devices

struct DeviceRequestContext {
  std::string bearer;
  std::optional<std::string> device_id_hex;
  std::string url;
};

bool active_owner_present(UnlockHandles& h) {
  auto active = h.state->slots.active_vault();
  return active && active->owner_key;
}

// A vault opened through its group key only: unlocked, no owner key.
bool active_vault_is_member(UnlockHandles& h) {
  return h.state->slots.focused_kind() == SlotKind::Unlocked && h.state->slots.active_id() &&
         !active_owner_present(h);
}

Result<DeviceRequestContext, E> run_devices_request(UnlockHandles& h) {
  DeviceRequestContext ctx;
  auto& io = local_vault_io();
  auto id = h.state->slots.active_id();
  bool person = active_vault_is_member(h);
  if (!person) {
    if (auto root = resolve_vault_root(*h.paths, id))
      if (auto meta = run_to_end(io.read(*root / "vault.meta"))) person = is_meta_v7_or_v8(*meta);
  }
  if (person) {
    auto auth = run_to_end(sync::person_request_auth(*h.paths, io));
    if (!auth) return std::unexpected(auth.error());
    ctx.bearer = std::move(auth->bearer);
    ctx.device_id_hex = std::move(auth->device_id_hex);
  } else {
    auto root = resolve_vault_root(*h.paths, id);
    if (!root) return std::unexpected(E::Internal);
    auto token = run_to_end(sync::load_sync_token(io, *root));
    if (!token) return std::unexpected(E::Internal);
    if (!*token) return std::unexpected(E::NotEnrolled);
    ctx.bearer = hex_lower(**token);
    if (auto device = run_to_end(device_binding::device_actor_id(*h.paths, io, *root)))
      ctx.device_id_hex = hex_lower(*device);
  }
  auto endpoint = configured_endpoint(*h.paths);
  if (!endpoint) return std::unexpected(endpoint.error() == E::Internal ? E::Internal : E::NotConfigured);
  if (!sync::build_sync_transport(endpoint->url)) return std::unexpected(E::Transport);
  ctx.url = endpoint->url;
  return ctx;
}

E map_device_error(const sync::DeviceRequestError& e) {
  using K = sync::DeviceRequestError::Kind;
  if (e.kind == K::Unauthenticated) return E::Unauthenticated;
  if (e.kind == K::NotFound) return E::DeviceNotFound;
  return E::Transport;
}

CommandResult list_devices(UnlockHandles& h) {
  auto ctx = run_devices_request(h);
  if (!ctx) return fail_kind(ctx.error());
  auto listed = blocking([c = *ctx]() -> Result<std::vector<sync::DeviceEntry>, sync::DeviceRequestError> {
    auto t = sync::build_sync_transport(c.url);
    if (!t) return std::unexpected(sync::DeviceRequestError{sync::DeviceRequestError::Kind::Transport, t.error()});
    return sync::list_devices(**t, c.bearer);
  });
  if (!listed) return fail_kind(E::Internal);
  if (!*listed) return fail_kind(map_device_error(listed->error()));
  // This device is the entry that names its own id exactly; whatever the
  // server marked is replaced.
  Json reply = Json::array();
  for (auto& d : **listed) {
    d.is_current = ctx->device_id_hex && d.device_id_hex == *ctx->device_id_hex;
    reply.push_back(Json(sync::device_entry_json(d)));
  }
  return ok(std::move(reply));
}

CommandResult device_change(CommandCall& call, UnlockHandles& h, bool approve) {
  auto text = arg_string(call, "deviceIdHex");
  if (!text) return fail_json(text.error());
  if (h.state->slots.focused_kind() != SlotKind::Unlocked) return fail_kind(E::Internal);
  auto device = parse_hex_16(*text);
  if (!device) return fail_kind(E::BadRequest);
  auto ctx = run_devices_request(h);
  if (!ctx) return fail_kind(ctx.error());
  auto done = blocking([c = *ctx, id = *device, approve]() -> Result<void, sync::DeviceRequestError> {
    auto t = sync::build_sync_transport(c.url);
    if (!t) return std::unexpected(sync::DeviceRequestError{sync::DeviceRequestError::Kind::Transport, t.error()});
    return approve ? sync::approve_device(**t, c.bearer, id) : sync::revoke_device(**t, c.bearer, id);
  });
  if (!done) return fail_kind(E::Internal);
  if (!*done) return fail_kind(map_device_error(done->error()));
  if (approve) sync::begin_verify_hold(sync::verify_hold_state(), h.paths->now_unix_ms());
  return ok(nullptr);
}

CommandResult account_status(UnlockHandles& h) {
  auto ctx = run_devices_request(h);
  if (!ctx) return ok(nullptr);
  auto status = blocking([c = *ctx]() -> std::optional<sync::AccountStatusView> {
    auto t = sync::build_sync_transport(c.url);
    if (!t) return std::nullopt;
    return sync::fetch_account_status(**t, c.bearer);
  });
  if (!status || !*status) return ok(nullptr);
  return ok(Json(sync::account_status_json(**status)));
}

// ---- pairing

Json qr_error(std::string_view kind) { return Json{{"kind", std::string(kind)}}; }

Result<std::string, Json> pairing_endpoint(const VaultPathProvider& paths) {
  auto path = run_to_end(sync::sync_config_path(paths, local_vault_io()));
  if (!path) return std::unexpected(qr_error("EndpointRead"));
  auto config = run_to_end(sync::load_sync_config(local_vault_io(), *path));
  if (!config) return std::unexpected(qr_error("EndpointRead"));
  if (!config->endpoint_url) return std::unexpected(qr_error("NotConfigured"));
  return *config->endpoint_url;
}

CommandResult reply_qr(Result<sync::JoinQr, sync::JoinQrBuildError> qr, std::string_view refusal) {
  if (!qr) return fail_json(qr_error(refusal));
  auto view = sync::render_join_qr(*qr);
  if (!view) return fail_json(qr_error("Render"));
  return ok(Json(sync::serialize_join_qr_view(*view)));
}

CommandResult device_join_qr(CommandCall& call, UnlockHandles& h) {
  auto number = arg_string(call, "accountNumber");
  if (!number) return fail_json(number.error());
  auto endpoint = pairing_endpoint(*h.paths);
  if (!endpoint) return fail_json(endpoint.error());
  std::string text = trimmed(*number);
  uint64_t now = sync::wall_clock_secs();
  if (!sync::canonical_account_text(text)) return fail_json(qr_error("InvalidAccountNumber"));
  return reply_qr(sync::new_join_qr(*endpoint, sync::JoinQrKind::Account, text, std::nullopt, now),
                  "InvalidAccountNumber");
}

CommandResult person_join_qr(UnlockHandles& h) {
  auto endpoint = pairing_endpoint(*h.paths);
  if (!endpoint) return fail_json(endpoint.error());
  auto recorded = run_to_end(sync::recorded_person_id_hex(*h.paths, local_vault_io()));
  if (!recorded) return fail_json(qr_error("NoIdentity"));
  std::string person = trimmed(*recorded);
  if (!sync::is_lower_hex_32(person)) return fail_json(qr_error("NoIdentity"));
  return reply_qr(sync::new_join_qr(*endpoint, sync::JoinQrKind::Person, person, std::nullopt, sync::wall_clock_secs()),
                  "NoIdentity");
}

CommandResult member_join_qr(UnlockHandles& h) {
  if (!active_vault_is_member(h)) return fail_json(qr_error("NotAMemberVault"));
  auto root = vault_root_or_default(*h.paths, h.state->slots.active_id());
  if (!root) return fail_json(qr_error("VaultAccountUnknown"));
  auto state = run_to_end(sync::load_sync_state(local_vault_io(), *root));
  if (!state || !state->account_hash_hex || state->account_hash_hex->empty())
    return fail_json(qr_error("VaultAccountUnknown"));
  std::string hash = *state->account_hash_hex;
  if (is_hex(hash) && hash.size() == 32)
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return std::tolower(c); });
  auto endpoint = pairing_endpoint(*h.paths);
  if (!endpoint) return fail_json(endpoint.error());
  hash = trimmed(hash);
  if (!sync::is_lower_hex_32(hash)) return fail_json(qr_error("VaultAccountUnknown"));
  return reply_qr(sync::new_join_qr(*endpoint, sync::JoinQrKind::Member, hash, std::nullopt, sync::wall_clock_secs()),
                  "VaultAccountUnknown");
}

}  // namespace

// Decodes a scanned payload at `now_secs`.
CommandResult decode_join_qr(std::string_view scanned, uint64_t now_secs) {
  std::string text = std::string(prefs::trim_white_space(scanned));
  auto qr = sync::parse_join_qr(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!qr) return fail_json(Json(sync::serialize_join_qr_error(qr.error())));
  Json reply = Json::object();
  switch (qr->kind) {
    case sync::JoinQrKind::Account:
      reply["kind"] = "account";
      reply["endpoint_url"] = qr->endpoint_url;
      reply["account_number"] = qr->value;
      break;
    case sync::JoinQrKind::Person:
      reply["kind"] = "person";
      reply["endpoint_url"] = qr->endpoint_url;
      reply["person_id_hex"] = qr->value;
      break;
    case sync::JoinQrKind::Member:
      reply["kind"] = "member_vault";
      reply["endpoint_url"] = qr->endpoint_url;
      reply["account_hash_hex"] = qr->value;
      break;
  }
  reply["fresh"] = sync::join_qr_is_fresh(qr->issued_at, now_secs);
  return ok(std::move(reply));
}

namespace {

CommandResult verify_hold_begin(CommandCall& call) {
  // The cycle reads the hold against the host's clock: it begins on it too.
  sync::begin_verify_hold(sync::verify_hold_state(), DesktopPathProvider(call.app).now_unix_ms());
  return ok(nullptr);
}

CommandResult verify_hold_end(CommandCall&) {
  sync::clear_verify_hold(sync::verify_hold_state());
  return ok(nullptr);
}

CommandResult decode_join_qr_command(CommandCall& call) {
  auto scanned = arg_string(call, "scanned");
  if (!scanned) return fail_json(scanned.error());
  return decode_join_qr(*scanned, sync::wall_clock_secs());
}

CommandResult get_tor_routing(CommandCall& call) {
  DesktopPathProvider paths(call.app);
  auto dir = paths.account_dir();
  if (!dir) return fail_json(Json{{"kind", "Io"}, {"detail", {{"io_error_kind", "Other"}}}});
  if (auto made = run_to_end(local_vault_io().create_dir_all(*dir)); !made)
    return fail_json(
        Json{{"kind", "Io"}, {"detail", {{"io_error_kind", std::string(io_failure_kind_name(made.error()))}}}});
  auto copies = run_to_end(local_vault_io().candidates(*dir / kTorRoutingFileName));
  if (!copies) return ok(Json{{"enabled", copies.error() != IoFailureKind::NotFound}});
  if (copies->empty()) return ok(Json{{"enabled", false}});
  for (const auto& copy : *copies)
    if (auto decoded = decode_tor_routing(copy)) return ok(Json{{"enabled", decoded->enabled}});
  return ok(Json{{"enabled", true}});
}

// A beta-terms command: `step` on the terms "version" named; a refusal
// answers its consent record, an acceptance null, a question its answer.
template <auto step>
CommandResult on_terms_version(CommandCall& call) {
  DesktopPathProvider paths(call.app);
  auto version = arg_string(call, "version");
  if (!version) return fail_json(version.error());
  auto done = run_to_end(step(paths, local_vault_io(), *version));
  if (!done) return fail_json(Json(sync::legal_consent_error_json(done.error())));
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    return ok(nullptr);
  } else {
    return ok(*done);
  }
}

// The vault handles the remaining commands run on; their absence is the
// answer.
template <typename Body>
CommandResult on_handles(CommandCall& call, Body body) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return fail_json(missing_state(call, "state"));
  return body(*handles);
}

CommandResult device_join_qr_command(CommandCall& call) {
  return on_handles(call, [&](UnlockHandles& h) { return device_join_qr(call, h); });
}
CommandResult person_join_qr_command(CommandCall& call) { return on_handles(call, person_join_qr); }
CommandResult enroll_command(CommandCall& call) {
  return on_handles(call, [&](UnlockHandles& h) { return enroll(call, h); });
}
CommandResult join_account_command(CommandCall& call) {
  return on_handles(call, [&](UnlockHandles& h) { return join_account(call, h); });
}
CommandResult list_devices_command(CommandCall& call) { return on_handles(call, list_devices); }
CommandResult approve_device(CommandCall& call) {
  return on_handles(call, [&](UnlockHandles& h) { return device_change(call, h, true); });
}
CommandResult remove_device(CommandCall& call) {
  return on_handles(call, [&](UnlockHandles& h) { return device_change(call, h, false); });
}
CommandResult account_status_command(CommandCall& call) { return on_handles(call, account_status); }
CommandResult member_join_qr_command(CommandCall& call) { return on_handles(call, member_join_qr); }

constexpr CommandEntry<CallHandler> kEnrolCommands[] = {
    {"sync_verify_hold_begin", verify_hold_begin},
    {"sync_verify_hold_end", verify_hold_end},
    {"sync_decode_join_qr", decode_join_qr_command},
    {"sync_get_tor_routing", get_tor_routing},
    {"sync_accept_beta_terms", on_terms_version<sync::accept_beta_terms>},
    {"sync_beta_terms_accepted", on_terms_version<sync::beta_terms_accepted>},
    {"sync_device_join_qr", device_join_qr_command},
    {"sync_person_join_qr", person_join_qr_command},
    {"sync_enroll", enroll_command},
    {"sync_join_account", join_account_command},
    {"sync_list_devices", list_devices_command},
    {"sync_approve_device", approve_device},
    {"sync_remove_device", remove_device},
    {"sync_account_status", account_status_command},
    {"sync_member_join_qr", member_join_qr_command},
};

}  // namespace

std::optional<CommandResult> enrol_command(CommandCall& call) { return run_from_table(kEnrolCommands, call); }

std::vector<std::string_view> enrol_command_names() { return command_names(kEnrolCommands); }

}  // namespace zuvo::desktop
