// Publication of a vault's "vault.meta" and its record in the sync state.
#include "core/plugins/sync/state/publish.h"

#include "core/co_try.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/sync/transport/wire.h"
#include "core/task.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;

// Brings a vault's local vault.meta to the server and writes the result into the sync state. A
// first publication picks a bearer by the kind of vault, runs the HTTP exchange as a blocking job,
// and records the outcome only after status 200. A republication after a re-key works under the
// cycle lock and sets the dirty marker before it uploads, so an interrupted upload is not
// forgotten. The baseline hash in the sync state ties these paths together: it names the record
// that this device and the server last agreed on.
int generation_class(ByteView meta) {
  auto g = read_vault_meta_generation(meta);
  // The result serves only as a rank for comparing two records. Bytes whose generation cannot be
  // read rank 0, the same as generations not listed below.
  if (!g) return 0;
  switch (*g) {
    case VaultMetaGeneration::Zuv8: return 3;
    case VaultMetaGeneration::Zuv7: return 2;
    case VaultMetaGeneration::Zuv6: return 1;
    default: return 0;
  }
}

uint64_t epoch_of(ByteView meta) {
  auto ext = parse_vault_meta_ext(meta);
  // A record without a readable extension counts as epoch 0, so it never looks newer than another
  // of its class.
  return ext ? ext->group_key_epoch : 0;
}

// The bearer of a person-born vault: "person-auth.json"'s token_hex. A
// record that cannot be read or does not decode is Transport.
asio::awaitable<Result<std::string, E>> person_bearer(const VaultPathProvider& provider, VaultIo& io) {
  auto path = device_binding::person_auth_path(provider);
  if (!path) co_return std::unexpected(E::Transport);
  auto loaded = co_await device_binding::load_person_auth(io, *path);
  if (!loaded) co_return std::unexpected(E::Transport);
  // The load worked but found no record, which is a different answer from a record whose token is
  // still empty.
  if (!*loaded) co_return std::unexpected(E::PersonSessionRequired);
  if ((*loaded)->token_hex.empty()) co_return std::unexpected(E::PersonNotRegistered);
  co_return std::move((*loaded)->token_hex);
}

// A missing path, an unreadable config and a config without a URL all give none. publish_vault
// reports that as NotConfigured, while publish_if_due takes it as nothing due.
asio::awaitable<std::optional<std::string>> endpoint(const VaultPathProvider& provider, VaultIo& io) {
  auto path = co_await sync_config_path(provider, io);
  if (!path) co_return std::nullopt;
  auto config = co_await load_sync_config(io, *path);
  if (!config || !config->endpoint_url) co_return std::nullopt;
  co_return *config->endpoint_url;
}

}  // namespace

// Makes its requests synchronously, so publish_vault runs it through run_blocking and not directly
// in the coroutine.
Result<MetaExchange, SyncCommandError> upload_vault_meta(SyncTransport& t, std::string_view namespace_hex,
                                                         std::string_view bearer, ByteView local) {
  const std::string path = "/vault.meta?account=" + std::string(namespace_hex);
  auto got = t.request(HttpMethod::Get, path, {}, bearer);
  if (!got) return std::unexpected(E::Transport);
  if (got->status == 401) return std::unexpected(E::Unauthenticated);
  // A 403 to the GET is handled like a 404: the PUT is tried, and the server's answer to it
  // decides.
  if (got->status == 403 || got->status == 404) {
    auto put = t.request(HttpMethod::Put, path, local, bearer);
    if (!put) return std::unexpected(E::Transport);
    // The PUT status is passed on unjudged, even a refusal. A missing hash therefore means an
    // upload only once the caller has seen status 200.
    return MetaExchange{put->status, std::nullopt};
  }
  if (got->status != 200) return std::unexpected(E::Transport);
  const Bytes& server = got->body;
  const int server_class = generation_class(server), local_class = generation_class(local);
  // The generation decides first, and the epoch only within one class. A server record of class 3
  // against a local 2 is refused, as is epoch 5 against 4 in the same class. With 5 against 5 the
  // exchange succeeds.
  if (server_class > local_class ||
      (server_class == local_class && parse_vault_meta_ext(server) && epoch_of(server) > epoch_of(local)))
    return std::unexpected(E::NotOwner);
  // Nothing is uploaded here, even when the local record is the newer one. The hash is that of the
  // server's bytes, which may differ from the local file.
  return MetaExchange{200, sha256_hex(server)};
}

asio::awaitable<Result<PublishOutcome, SyncCommandError>> publish_vault(const VaultPathProvider& provider, VaultIo& io,
                                                                        Path root) {
  // Read once: the vault id, the hash and the uploaded body all come from these same bytes, so a
  // file replaced meanwhile cannot mix two records.
  auto local = co_await io.read(root / std::string(kVaultMetaFileName));
  if (!local) co_return std::unexpected(E::Transport);
  auto parsed = parse_vault_meta(*local);
  if (!parsed) co_return std::unexpected(E::BadRequest);
  const std::string ns = hex_lower(parsed->vault_id.bytes);
  const bool person_born = is_meta_v7_or_v8(*local);
  auto url = co_await endpoint(provider, io);
  if (!url) co_return std::unexpected(E::NotConfigured);
  std::string bearer;
  if (person_born) {
    auto fetched = co_await person_bearer(provider, io);
    auto b = CO_TRY(std::move(fetched));
    bearer = std::move(b);
  } else {
    auto token = co_await load_sync_token(io, root);
    if (!token || !*token) co_return std::unexpected(E::NotEnrolled);
    bearer = hex_lower(**token);
  }
  const std::string local_hash = sha256_hex(*local);
  // The job owns copies of everything it needs and refers to nothing in the coroutine frame.
  auto job = [u = *url, ns, bearer, bytes = *local]() -> Result<MetaExchange, E> {
    auto t = build_sync_transport(u);
    if (!t) return std::unexpected(t.error() == TransportError::Tls ? E::TlsFailure : E::Transport);
    return upload_vault_meta(**t, ns, bearer, bytes);
  };
  auto joined = co_await run_blocking(std::move(job));
  // Two layers can fail: the outer result is whether the job ran, the inner one is what the
  // exchange returned.
  if (!joined) co_return std::unexpected(E::Transport);
  if (!*joined) co_return std::unexpected(joined->error());
  const MetaExchange& x = **joined;
  // Only 200 goes on to the sync state; every other status returns before anything is recorded. A
  // 403 or 404 seen here answers the PUT, because those from the GET were already handled in
  // upload_vault_meta.
  switch (x.status) {
    case 200: break;
    case 401: co_return std::unexpected(E::Unauthenticated);
    case 403: co_return std::unexpected(E::NotOwner);
    case 404: co_return std::unexpected(E::NotConfigured);
    default: co_return std::unexpected(E::Transport);
  }
  const uint64_t now = minute_floor_ms(provider.now_unix_ms());
  bool changed = false;
  // Named before the co_await: GCC 12 destroys a function object converted
  // inside a co_await expression twice.
  std::function<bool(SyncState&)> record = [&](SyncState& s) {
    // Only a person-born vault hands its namespace to the record; for others none is passed,
    // though the outcome still carries it.
    std::optional<std::string> ns_text = person_born ? std::optional<std::string>(ns) : std::nullopt;
    changed = record_publish(s, ns_text, x.server_hash, local_hash, now);
    return true;
  };
  auto updated = co_await update_sync_state(io, root, std::move(record));
  if (!updated) co_return std::unexpected(E::Transport);
  // Sent after the state is stored, so a listener that reads it on this event finds the new
  // record.
  provider.emit_event("sync://enrollment-changed", nullptr);
  co_return PublishOutcome{ns, changed, !x.server_hash};
}

asio::awaitable<Result<std::optional<PublishOutcome>, SyncCommandError>> publish_if_due(
    const VaultPathProvider& provider, VaultIo& io, Path root) {
  using Due = std::optional<PublishOutcome>;
  auto meta = co_await io.read(root / std::string(kVaultMetaFileName));
  const bool person_born = meta && is_meta_v7_or_v8(*meta);
  // An unreadable vault.meta also ends here, as nothing due and not as an error.
  if (!person_born) co_return Due{};
  bool published = false;
  if (auto state = co_await load_sync_state(io, root)) {
    // A recorded namespace or a stored sync token counts as published. If the state cannot be
    // loaded, the vault counts as unpublished and the attempt goes on.
    published = state->namespace_hex.has_value();
    if (!published) {
      auto token = co_await load_sync_token(io, root);
      published = token && *token;
    }
  }
  if (published || !person_born) co_return Due{};
  if (!co_await endpoint(provider, io)) co_return Due{};
  auto bearer = co_await person_bearer(provider, io);
  if (!bearer) {
    // A missing session or registration only means it is too early to publish. An unreadable auth
    // record is reported.
    if (bearer.error() == E::Transport) co_return std::unexpected(E::Transport);
    co_return Due{};
  }
  auto outcome = co_await publish_vault(provider, io, root);
  if (!outcome) {
    // NotOwner stands for a newer record on the server or a 403 to the PUT, and neither is passed
    // on as a failure.
    if (outcome.error() == E::NotOwner) co_return Due{};
    co_return std::unexpected(outcome.error());
  }
  co_return Due{std::move(*outcome)};
}

namespace {

// The server now holds the record of `uploaded_hex`: it becomes the
// baseline, and the marker asking for its upload goes, also when the
// baseline could not be written.
asio::awaitable<Result<void, SyncStateError>> keep_uploaded(VaultIo& io, Path root, const std::string& uploaded_hex) {
  auto updated = co_await update_sync_state(io, root, [&uploaded_hex](SyncState& s) {
    // An equal baseline returns false, so the callback reports no change to the state.
    if (s.meta_baseline_hex == uploaded_hex) return false;
    s.meta_baseline_hex = uploaded_hex;
    return true;
  });
  (void)co_await clear_meta_dirty(io, root);
  if (!updated) co_return std::unexpected(updated.error());
  co_return Result<void, SyncStateError>{};
}

}  // namespace

asio::awaitable<Result<void, SyncStateError>> keep_replaced_vault_meta(VaultIo& io, Path root,
                                                                       const std::string& replaced_hex) {
  auto updated = co_await update_sync_state(io, std::move(root), [&replaced_hex](SyncState& s) {
    const bool syncs = s.account_hash_hex || s.namespace_hex;
    // The first replaced record wins. With re-keys A to B to C before any sync, the first call
    // stores A, and the second, called with B, leaves A in place.
    if (!syncs || s.meta_baseline_hex) return false;
    s.meta_baseline_hex = replaced_hex;
    return true;
  });
  if (!updated) co_return std::unexpected(updated.error());
  co_return Result<void, SyncStateError>{};
}

asio::awaitable<Result<void, SyncStateError>> keep_enrolment_upload(VaultIo& io, Path root,
                                                                    const std::string& published_hex) {
  // Held until the coroutine ends, so the hash comparison and the baseline update happen under one
  // hold of the lock.
  auto lock = co_await take_cycle_lock(std::nullopt);
  auto meta = co_await io.read(root / std::string(kVaultMetaFileName));
  // A re-key since the upload has its own record to send: nothing is kept.
  if (!meta || sha256_hex(*meta) != published_hex) co_return Result<void, SyncStateError>{};
  co_return co_await keep_uploaded(io, std::move(root), published_hex);
}

asio::awaitable<RepublishOutcome> republish_vault_meta(const VaultPathProvider& provider, VaultIo& io, Path root,
                                                       std::chrono::milliseconds wait) {
  auto lock = co_await take_cycle_lock(wait);
  if (!lock) {
    // A cycle that outlasts the wait hands the upload to the next one.
    (void)co_await mark_meta_dirty(io, root);
    co_return RepublishOutcome::LockBusy;
  }
  auto config_path = co_await sync_config_path(provider, io);
  // This and the next NotEnrolled exits come before the marker is set, so they leave no request
  // for an upload behind.
  if (!config_path) co_return RepublishOutcome::NotEnrolled;
  auto config = co_await load_sync_config(io, *config_path);
  if (!config || !config->endpoint_url) co_return RepublishOutcome::NotEnrolled;
  auto token = co_await load_sync_token(io, root);
  if (!token || !*token) co_return RepublishOutcome::NotEnrolled;
  std::string bearer = hex_lower(**token);
  if (auto state = co_await load_sync_state(io, root))
    if (state->owner_member_token_hex && !state->owner_member_token_hex->empty()) bearer = *state->owner_member_token_hex;
  auto meta = co_await io.read(root / std::string(kVaultMetaFileName));
  if (!meta) co_return RepublishOutcome::Refused;
  // Marked before the upload, so a crash during it still leaves the upload
  // to the next cycle.
  (void)co_await mark_meta_dirty(io, root);
  // Taken before the job below moves the bytes out of `meta`.
  const std::string uploaded = sha256_hex(*meta);
  auto job = [url = *config->endpoint_url, bearer = std::move(bearer), bytes = std::move(*meta)]() {
    auto t = build_sync_transport(url);
    return t && put_vault_meta(**t, bytes, bearer).has_value();
  };
  auto put = co_await run_blocking(std::move(job));
  // A transport that could not be built and a rejected upload look alike here. The marker set
  // above stays, since only keep_uploaded removes it.
  if (!put || !*put) co_return RepublishOutcome::Refused;
  // The server now holds these bytes: they are the baseline. Left at an
  // older record, a second change whose upload fails would read at the next
  // cycle as a change on both sides, and the tie-break could put this
  // record back over the newer one. A failed write leaves that to chance
  // again, not worse than before.
  (void)co_await keep_uploaded(io, root, uploaded);
  co_return RepublishOutcome::Uploaded;
}

}  // namespace zuvo::sync
