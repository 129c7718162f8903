/*
 * Keeps a JSON record of what a group-key rotation still owes the sync server, and sends it again
 * until nothing is owed. The vault has one such file, so a new rotation folds the debts of the
 * record it replaces into its own, and two helpers cut a record down to what remains after an
 * abandoned or a delivered rotation. The senders block, so the drain hands them copies of the
 * record and vault.meta through run_blocking. It reads the record under a shared quiesce permit,
 * lets the permit go while the network is in use, then takes it again and compares replacement
 * epochs before it touches the file.
 */
#include "core/plugins/sync/membership/rotation_outbox.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/person/person_requests.h"
#include "protocol/json_members.h"
#include "core/plugins/sync/transport/wire.h"
#include "core/singleton_quiesce.h"
#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {

namespace {

using E = SyncCommandError;
using ojson = nlohmann::ordered_json;

// Both helpers return views without copying, so the bytes or text passed in must outlive the
// result.
std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
ByteView bytes_of(std::string_view t) { return {reinterpret_cast<const uint8_t*>(t.data()), t.size()}; }

template <typename T>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

// The returned reader holds a reference to `out`, which must still exist when the read runs.
// Elements are appended, so the list should start empty.
MemberRead strings_into(std::vector<std::string>& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) out.push_back(TRY(r.read_string()));
    return {};
  };
}

// Runs only when the key is present, so an absent key leaves `out` without a value.
MemberRead optional_text_into(std::optional<std::string>& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    out = TRY(r.read_string());
    return {};
  };
}

MemberRead pending_into(std::vector<PendingRotationPackage>& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) {
      PendingRotationPackage p;
      // The members write straight into the local `p`, which is why it is moved into the list only
      // once the whole object has been read.
      Member members[] = {{"person_id_hex", true, text_into(p.person_id_hex)},
                          {"package_b64", true, text_into(p.package_b64)}};
      TRY_VOID(read_members(r, members));
      out.push_back(std::move(p));
    }
    return {};
  };
}

MemberRead retirements_into(std::vector<RetirementObligation>& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) {
      RetirementObligation o;
      Member members[] = {{"retired_epoch", true, u64_into(o.retired_epoch)},
                          {"replacement_epoch", true, u64_into(o.replacement_epoch)},
                          {"reclaim_sync_ids_hex", true, strings_into(o.reclaim_sync_ids_hex)}};
      TRY_VOID(read_members(r, members));
      out.push_back(std::move(o));
    }
    return {};
  };
}

// The record's own retirement, when it is one the server can take.
std::optional<RetirementObligation> own_retirement(const RotationOutbox& o) {
  // An epoch of 0 means the record has no retirement of its own, as the outbox_left_by helpers
  // write it. Retiring 4 in favour of 5 with at least one sync id passes; 4 to 6, or an empty id
  // list, gives none.
  if (o.retired_epoch == 0 || o.replacement_epoch != o.retired_epoch + 1 || o.reclaim_sync_ids_hex.empty())
    return std::nullopt;
  return RetirementObligation{o.retired_epoch, o.replacement_epoch, o.reclaim_sync_ids_hex};
}

Result<void, E> retire(SyncTransport& t, std::string_view token, std::string_view account,
                       const RetirementObligation& o) {
  // RetireBody takes the replacement epoch before the retired one, the reverse of
  // RetirementObligation. Both are integers, so a swap would still compile.
  RetireBody body{std::string(account), o.reclaim_sync_ids_hex, o.replacement_epoch, o.retired_epoch};
  return retire_request(t, token, account, body);
}

// Keeps the first error and ignores later ones; a later success does not clear it. This lets a
// loop try every request and still report a failure.
void remember(std::optional<E>& first, const Result<void, E>& r) {
  if (!r && !first) first = r.error();
}

}  // namespace

// ---------------------------------------------------------------- the record

std::string serialize_rotation_outbox(const RotationOutbox& o) {
  // An ordered_json keeps the order of insertion, so the assignments below fix the order of the
  // keys in the file.
  ojson j = ojson::object();
  j["version"] = o.version;
  j["account_hash_hex"] = o.account_hash_hex;
  j["retired_epoch"] = o.retired_epoch;
  j["replacement_epoch"] = o.replacement_epoch;
  if (!o.reclaim_sync_ids_hex.empty()) j["reclaim_sync_ids_hex"] = o.reclaim_sync_ids_hex;
  if (o.removed_person_id_hex) j["removed_person_id_hex"] = *o.removed_person_id_hex;
  // Written even when empty, since the parser requires this key. The optional lists are left out
  // when empty and parse back to their empty defaults, so a record survives the round trip
  // unchanged.
  ojson pending = ojson::array();
  for (const auto& p : o.pending) pending.push_back(ojson{{"person_id_hex", p.person_id_hex}, {"package_b64", p.package_b64}});
  j["pending"] = std::move(pending);
  if (!o.inherited_removals.empty()) j["inherited_removals"] = o.inherited_removals;
  if (!o.inherited_retirements.empty()) {
    ojson list = ojson::array();
    for (const auto& r : o.inherited_retirements)
      list.push_back(ojson{{"retired_epoch", r.retired_epoch},
                           {"replacement_epoch", r.replacement_epoch},
                           {"reclaim_sync_ids_hex", r.reclaim_sync_ids_hex}});
    j["inherited_retirements"] = std::move(list);
  }
  if (!o.inherited_pending.empty()) {
    ojson kept = ojson::array();
    for (const auto& p : o.inherited_pending)
      kept.push_back(ojson{{"person_id_hex", p.person_id_hex}, {"package_b64", p.package_b64}});
    j["inherited_pending"] = std::move(kept);
  }
  // Throws if a string is not valid UTF-8, as dump() does by default.
  return j.dump();
}

std::optional<RotationOutbox> parse_rotation_outbox(std::string_view text) {
  RotationOutbox o;
  std::optional<std::string> removed;
  Member members[] = {
      {"version", true, u64_into(o.version)},
      {"account_hash_hex", true, text_into(o.account_hash_hex)},
      {"retired_epoch", true, u64_into(o.retired_epoch)},
      {"replacement_epoch", true, u64_into(o.replacement_epoch)},
      {"reclaim_sync_ids_hex", false, strings_into(o.reclaim_sync_ids_hex)},
      {"removed_person_id_hex", false, optional_text_into(removed)},
      {"pending", true, pending_into(o.pending)},
      {"inherited_removals", false, strings_into(o.inherited_removals)},
      {"inherited_retirements", false, retirements_into(o.inherited_retirements)},
      {"inherited_pending", false, pending_into(o.inherited_pending)},
  };
  // Fields are filled while the text is read, so a failure can leave `o` half filled; it is
  // dropped whole. The version is only stored here, and read_rotation_outbox decides on it.
  if (!read_object_text(text, members)) return std::nullopt;
  o.removed_person_id_hex = std::move(removed);
  return o;
}

void inherit_rotation_outbox(RotationOutbox& next, const RotationOutbox& existing) {
  // The inherited lists of `next` are replaced, not extended. Its `retired_epoch` must already be
  // set, as the choice of packages below depends on it.
  next.inherited_removals = existing.inherited_removals;
  if (existing.removed_person_id_hex) next.inherited_removals.push_back(*existing.removed_person_id_hex);
  next.inherited_retirements = existing.inherited_retirements;
  // A record with epoch 0 has no retirement to add; what it owes is already in the inherited list
  // copied above.
  if (existing.retired_epoch != 0 && !existing.reclaim_sync_ids_hex.empty())
    next.inherited_retirements.push_back(
        RetirementObligation{existing.retired_epoch, existing.replacement_epoch, existing.reclaim_sync_ids_hex});
  // Only packages of the epoch the vault stands at now matter: those of a
  // committed record, or those an earlier attempt at this same rotation
  // (which never committed) had kept aside.
  next.inherited_pending.clear();
  // With `next` going from 5 to 6, an existing record 4 to 5 hands over its `pending`, which are
  // packages of epoch 5. An existing 5 to 6 is an earlier attempt at the same step, so its own
  // packages of epoch 6 are dropped and the epoch 5 ones it had kept aside move on. For other
  // epochs nothing is kept.
  if (existing.replacement_epoch == next.retired_epoch) next.inherited_pending = existing.pending;
  else if (existing.retired_epoch == next.retired_epoch) next.inherited_pending = existing.inherited_pending;
}

std::optional<RotationOutbox> outbox_left_by_uncommitted(const RotationOutbox& uncommitted, uint64_t local_epoch) {
  RotationOutbox left;
  left.account_hash_hex = uncommitted.account_hash_hex;
  // The record of the epoch the vault stays at: no retirement of its own
  // (the inherited ones carry them), so it sends vault.meta, the packages
  // and what the earlier rotations still owe.
  left.retired_epoch = 0;
  // Naming the local epoch makes this an ordinary committed record: on the next drain it is no
  // longer ahead of vault.meta, so it is not discarded again.
  left.replacement_epoch = local_epoch;
  // The inherited packages are of the uncommitted record's `retired_epoch`. If the vault stands at
  // another epoch they do not fit its group key and are left behind.
  if (uncommitted.retired_epoch == local_epoch) left.pending = uncommitted.inherited_pending;
  left.inherited_removals = uncommitted.inherited_removals;
  left.inherited_retirements = uncommitted.inherited_retirements;
  if (left.pending.empty() && left.inherited_removals.empty() && left.inherited_retirements.empty())
    return std::nullopt;
  return left;
}

std::optional<RotationOutbox> outbox_left_by_delivery(const RotationOutbox& delivered) {
  // `inherited_pending` is not considered: those packages belong to the epoch that the delivered
  // rotation retired.
  if (delivered.inherited_removals.empty() && delivered.inherited_retirements.empty()) return std::nullopt;
  RotationOutbox left;
  left.account_hash_hex = delivered.account_hash_hex;
  // Its own retirement, removal and packages went out: no retired epoch of
  // its own, so neither the drain nor a later rotation sends them again.
  left.retired_epoch = 0;
  // The epoch stays because the drain uses it to compare the record with vault.meta and to
  // recognise the record after sending.
  left.replacement_epoch = delivered.replacement_epoch;
  left.inherited_removals = delivered.inherited_removals;
  left.inherited_retirements = delivered.inherited_retirements;
  return left;
}

asio::awaitable<Result<std::optional<RotationOutbox>, E>> read_rotation_outbox(VaultIo& io, const Path& root) {
  using R = std::optional<RotationOutbox>;
  auto bytes = co_await io.read(root / std::string(kRotationOutboxFileName));
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return R{};
    co_return fail<R>(E::Internal);
  }
  auto parsed = parse_rotation_outbox(text_of(*bytes));
  if (!parsed) co_return fail<R>(E::Internal);
  // Checked after the full parse, so a record of another version counts as absent only if it also
  // has this shape; otherwise the result is Internal. The file stays in place either way.
  if (parsed->version != 1) co_return R{};
  co_return R{std::move(*parsed)};
}

asio::awaitable<Result<void, E>> write_rotation_outbox(VaultIo& io, const Path& root, const RotationOutbox& outbox) {
  const std::string text = serialize_rotation_outbox(outbox);
  ByteView view = bytes_of(text);
  if (!co_await io.write(root / std::string(kRotationOutboxFileName), Bytes(view.begin(), view.end()),
                         WriteOptions::replace()))
    co_return fail<void>(E::Internal);
  co_return Result<void, E>{};
}

asio::awaitable<Result<void, E>> remove_rotation_outbox(VaultIo& io, const Path& root) {
  auto removed = co_await io.remove_file(root / std::string(kRotationOutboxFileName));
  if (!removed && removed.error() != IoFailureKind::NotFound) co_return fail<void>(E::Internal);
  co_return Result<void, E>{};
}

// ---------------------------------------------------------------- requests

std::string group_package_body(uint64_t epoch, ByteView package) {
  // Two keys, written in ascending order.
  return nlohmann::json{{"epoch", epoch}, {"package_b64", base64_encode(package)}}.dump();
}

Result<void, E> group_package_request(SyncTransport& t, std::string_view token, std::string_view account,
                                      std::string_view person_id_hex, uint64_t epoch, ByteView package) {
  // Needs a name of its own, because the request takes only a view of it.
  const std::string body = group_package_body(epoch, package);
  const std::string path = "/b2b/vaults/" + http::percent_encode_segment(account) + "/group-packages/" +
                           http::percent_encode_segment(person_id_hex);
  auto answer = t.request(HttpMethod::Put, path, bytes_of(body), token);
  if (!answer) return std::unexpected(E::Transport);
  // Unlike the member removal, a 404 is a failure here, so the package stays owed.
  if (answer->status == 200) return {};
  if (answer->status == 401 || answer->status == 403) return std::unexpected(E::Unauthenticated);
  return std::unexpected(E::Transport);
}

Result<void, E> member_request(SyncTransport& t, std::string_view token, std::string_view account,
                               std::string_view person_id_hex) {
  const std::string path =
      "/b2b/vaults/" + http::percent_encode_segment(account) + "/members/" + http::percent_encode_segment(person_id_hex);
  auto answer = t.request(HttpMethod::Delete, path, {}, token);
  if (!answer) return std::unexpected(E::Transport);
  // A member who is already gone counts as removed. That makes a repeat harmless when an earlier
  // request worked but its answer was lost.
  if (answer->status == 200 || answer->status == 404) return {};
  if (answer->status == 401 || answer->status == 403) return std::unexpected(E::Unauthenticated);
  return std::unexpected(E::Transport);
}

Result<void, E> deliver_rotation_now(RotationDelivery d) {
  auto built = build_sync_transport(d.endpoint_url);
  if (!built) return std::unexpected(E::Transport);
  SyncTransport& t = **built;
  if (!put_vault_meta(t, d.vault_meta, d.bearer_token)) return std::unexpected(E::Transport);
  std::optional<E> first;
  // One member's failure does not hold back the packages of the others.
  for (const auto& [person, package] : d.packages)
    remember(first, group_package_request(t, d.bearer_token, d.account_hash_hex, person, d.replacement_epoch, package));
  if (d.retired_epoch != 0 && d.replacement_epoch == d.retired_epoch + 1) {
    RetirementObligation own{d.retired_epoch, d.replacement_epoch, d.reclaim_sync_ids_hex};
    // A failure here or in the removal below is returned at once, in place of a package error
    // remembered earlier.
    if (auto r = retire(t, d.bearer_token, d.account_hash_hex, own); !r) return r;
  }
  if (d.removed_person_id_hex)
    if (auto r = member_request(t, d.bearer_token, d.account_hash_hex, *d.removed_person_id_hex); !r) return r;
  if (first) return std::unexpected(*first);
  return {};
}

Result<void, E> send_rotation_requests(SyncTransport& t, std::string_view token, RotationOutbox& outbox,
                                       ByteView vault_meta, bool upload_meta) {
  if (upload_meta && !put_vault_meta(t, vault_meta, token)) return std::unexpected(E::Transport);
  std::optional<E> first;
  std::vector<bool> delivered(outbox.pending.size(), false);
  for (size_t i = 0; i < outbox.pending.size(); ++i) {
    const auto& entry = outbox.pending[i];
    auto package = base64_decode_strict(entry.package_b64);
    // `pending` is rewritten only after this loop, so returning here leaves even the packages
    // already sent in the record, and they will be sent again.
    if (!package) return std::unexpected(E::Internal);
    auto sent = group_package_request(t, token, outbox.account_hash_hex, entry.person_id_hex,
                                      outbox.replacement_epoch, *package);
    delivered[i] = bool(sent);
    remember(first, sent);
  }
  std::vector<PendingRotationPackage> left;
  for (size_t i = 0; i < outbox.pending.size(); ++i)
    if (!delivered[i]) left.push_back(std::move(outbox.pending[i]));
  outbox.pending = std::move(left);

  // Inherited retirements go first, then the record's own: 4 to 5 before 5 to 6. Unlike packages,
  // retirements and removals are not struck off one by one, so after any failure all of them are
  // sent again.
  std::vector<RetirementObligation> retirements = outbox.inherited_retirements;
  if (auto own = own_retirement(outbox)) retirements.push_back(std::move(*own));
  for (const auto& r : retirements) remember(first, retire(t, token, outbox.account_hash_hex, r));

  std::vector<std::string> removals = outbox.inherited_removals;
  if (outbox.removed_person_id_hex) removals.push_back(*outbox.removed_person_id_hex);
  for (const auto& person : removals) remember(first, member_request(t, token, outbox.account_hash_hex, person));

  // The error reported is the earliest in sending order: packages, then retirements, then
  // removals.
  if (first) return std::unexpected(*first);
  return {};
}

// Takes everything by value so that it can run away from the caller's coroutine. The record comes
// back in every case, and is unchanged when no transport could be built.
DrainJobOutcome drain_delivery_job(std::string endpoint_url, RotationOutbox outbox, std::string bearer_token,
                                   Bytes vault_meta, bool upload_meta) {
  auto built = build_sync_transport(endpoint_url);
  if (!built) return DrainJobOutcome{std::unexpected(E::Transport), std::move(outbox)};
  // Must finish before the record is moved into the result, since the call trims `outbox.pending`
  // in place.
  auto outcome = send_rotation_requests(**built, bearer_token, outbox, vault_meta, upload_meta);
  return DrainJobOutcome{std::move(outcome), std::move(outbox)};
}

// ---------------------------------------------------------------- the drain

asio::awaitable<Result<bool, E>> drain_rotation_outbox(const VaultPathProvider& paths, VaultIo& io,
                                                       VaultRuntimeState& state) {
  using R = bool;
  auto base = paths.base_dir();
  if (!base) co_return fail<R>(E::Internal);
  const Path root = vault_root_in(*base, state.slots.active_id());

  // What is owed is read under a shared quiesce permit. A removal holds
  // every permit from its outbox write until its vault.meta is written, so
  // a record seen here belongs to a rotation that has committed or never
  // will; without the permit a drain running beside a removal would take
  // its fresh record for an abandoned one and discard it.
  std::optional<RotationOutbox> owed;
  Bytes meta;
  bool upload_meta = false;
  {
    QuiesceGuard permit = co_await quiesce_shared();
    auto read = co_await read_rotation_outbox(io, root);
    if (!read) co_return fail<R>(read.error());
    if (!*read) co_return false;
    // A re-key journal still waiting for the unlock's replay: the rotation
    // is neither committed nor abandoned yet. The journal is checked
    // before vault.meta is read, as the replay writes vault.meta first and
    // removes the journal last.
    auto journal = co_await io.exists(root / ".rekey-journal");
    // A failed check is not taken as "no journal", because the record might then be judged before
    // its rotation is settled.
    if (!journal) co_return fail<R>(E::Internal);
    if (*journal) co_return false;
    auto bytes = co_await io.read(root / "vault.meta");
    if (!bytes) co_return fail<R>(E::Internal);
    auto ext = parse_vault_meta_ext(*bytes);
    // A vault at epoch 5 with a record 5 to 6 never committed it. When the epoch cannot be parsed
    // from vault.meta, the record is not discarded and is still sent, but without vault.meta.
    if (ext && ext->group_key_epoch < (*read)->replacement_epoch) {
      const std::string local = std::to_string(ext->group_key_epoch);
      const std::string replacement = std::to_string((*read)->replacement_epoch);
      log_event(LogLevel::Warn, kRotationOutboxTarget,
                {{"message", "discarding a rotation record whose rotation never committed"},
                 {"stage", "rotation_outbox_drain"},
                 {"event", "uncommitted_rotation_discarded"},
                 {"local_epoch", local},
                 {"replacement_epoch", replacement}});
      // What the earlier, committed rotations still owe stays owed: a
      // member whose package of this epoch never got through could
      // otherwise never take it.
      std::optional<RotationOutbox> left = outbox_left_by_uncommitted(**read, ext->group_key_epoch);
      if (!left) {
        auto removed = co_await remove_rotation_outbox(io, root);
        if (!removed) co_return fail<R>(removed.error());
        co_return false;
      }
      // The reduced record is stored before anything is sent, so a stop during delivery does not
      // bring the abandoned one back. The drain then carries on with it.
      auto kept = co_await write_rotation_outbox(io, root, *left);
      if (!kept) co_return fail<R>(kept.error());
      *read = std::move(*left);
    }
    // Uploaded only when the epochs are equal. A vault already at 7 with a record for 6 still
    // sends the older debts, but not its newer vault.meta under that record.
    upload_meta = ext && ext->group_key_epoch == (*read)->replacement_epoch;
    owed = std::move(**read);
    meta = std::move(*bytes);
  }
  const RotationOutbox outbox = std::move(*owed);

  const std::optional<PersonId> person = state.person.status();
  if (!person) co_return fail<R>(E::NotEnrolled);
  auto token = co_await owner_server_session(paths, io, hex_lower(*person), state);
  if (!token) co_return fail<R>(token.error());
  auto endpoint = co_await load_sync_endpoint(paths, io);
  if (!endpoint) co_return fail<R>(endpoint.error());

  // The job gets its own copies and may move from them, hence mutable. `outbox` stays here for the
  // comparison afterwards and as the fallback.
  auto job = [url = *endpoint, copy = outbox, t = *token, bytes = meta, upload_meta]() mutable {
    return drain_delivery_job(std::move(url), std::move(copy), std::move(t), std::move(bytes), upload_meta);
  };
  auto joined = co_await run_blocking(std::move(job));
  // If the job gave no result, the original record stands in with an Internal error, so nothing
  // counts as delivered.
  DrainJobOutcome done = joined ? std::move(*joined) : DrainJobOutcome{std::unexpected(E::Internal), outbox};

  QuiesceGuard permit = co_await quiesce_shared();
  auto again = co_await read_rotation_outbox(io, root);
  if (!again) co_return fail<R>(again.error());
  // No permit was held while sending, so a removal may have written a new record. If 5 to 6 was
  // sent and the file now says 6 to 7, rewriting or removing it would lose the new rotation's
  // debts. The file is left alone and only the outcome of the sending is returned.
  if (!*again || (*again)->replacement_epoch != outbox.replacement_epoch) {
    if (done.outcome) co_return true;
    co_return fail<R>(done.outcome.error());
  }
  if (done.outcome) {
    auto removed = co_await remove_rotation_outbox(io, root);
    if (!removed) co_return fail<R>(removed.error());
    co_return true;
  }
  // Stores the record without the packages that got through. The delivery error is still returned
  // after a good write, because something remains owed.
  auto written = co_await write_rotation_outbox(io, root, done.outbox);
  if (!written) co_return fail<R>(written.error());
  co_return fail<R>(done.outcome.error());
}

}  // namespace zuvo::sync
