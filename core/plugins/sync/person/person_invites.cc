// Invites: server jobs, the owner session, listings, decline and creation.
#include "core/plugins/sync/person/person_invites.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/planes/roster_trust.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/publish.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/task.h"
#include "protocol/base64.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/json_members.h"
#include "protocol/json_reader.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;

template <typename T>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string hex_of(std::span<const uint8_t> bytes) { return hex_lower(ByteView(bytes.data(), bytes.size())); }

// `{"invites": [...]}` read member by member with the reader's own number,
// string and escape rules (which hold for members skipped too), each
// element by `element`; an absent list is empty. At most 127 levels.
template <typename T>
std::optional<std::vector<T>> read_invite_list(std::string_view body,
                                               Result<void, JsonReadError> (*element)(JsonReader&, T&)) {
  JsonReader r(body, 127);
  std::vector<T> out;
  Member members[] = {{"invites", false, [&](JsonReader& list) -> Result<void, JsonReadError> {
                         TRY_VOID(list.begin_array());
                         while (TRY(list.has_next_element())) {
                           T item;
                           TRY_VOID(element(list, item));
                           out.push_back(std::move(item));
                         }
                         return {};
                       }}};
  if (!read_members(r, members) || !r.at_end()) return std::nullopt;
  return out;
}

Result<void, JsonReadError> read_invite_summary(JsonReader& r, InviteSummary& s) {
  Member members[] = {{"invite_id_hex", true, text_into(s.invite_id_hex)},
                      {"vault_account_hash_hex", true, text_into(s.vault_account_hash_hex)},
                      {"claimed", true, bool_into(s.claimed)}};
  return read_members(r, members);
}

Result<void, JsonReadError> read_vault_invite_summary(JsonReader& r, VaultInviteSummary& s) {
  Member members[] = {{"invite_id_hex", true, text_into(s.invite_id_hex)},
                      {"recipient_person_id_hex", true, text_into(s.recipient_person_id_hex)},
                      {"claimed", true, bool_into(s.claimed)},
                      {"declined", false, bool_into(s.declined)}};
  return read_members(r, members);
}

// Every job starts here: no transport, nothing sent.
Result<std::unique_ptr<SyncTransport>, E> transport_for(std::string_view url) {
  auto t = build_sync_transport(url);
  if (!t) return std::unexpected(E::Transport);
  return std::move(*t);
}

}  // namespace

bool is_hex_id(std::string_view text) { return parse_hex_16(text).has_value(); }

// ---------------------------------------------------------------- listings

std::optional<std::vector<InviteSummary>> read_invites_reply(std::string_view body) {
  return read_invite_list<InviteSummary>(body, read_invite_summary);
}

std::optional<std::vector<VaultInviteSummary>> read_vault_invites_reply(std::string_view body) {
  return read_invite_list<VaultInviteSummary>(body, read_vault_invite_summary);
}

nlohmann::ordered_json invite_summaries_json(const std::vector<InviteSummary>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : list)
    out.push_back({{"invite_id_hex", s.invite_id_hex},
                   {"vault_account_hash_hex", s.vault_account_hash_hex},
                   {"claimed", s.claimed}});
  return out;
}

nlohmann::ordered_json vault_invite_summaries_json(const std::vector<VaultInviteSummary>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : list)
    out.push_back({{"invite_id_hex", s.invite_id_hex},
                   {"recipient_person_id_hex", s.recipient_person_id_hex},
                   {"claimed", s.claimed},
                   {"declined", s.declined}});
  return out;
}

// ---------------------------------------------------------------- jobs

Result<void, E> send_invite(std::string endpoint_url, std::string token, std::string recipient_hex, Bytes payload) {
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  return create_invite_request(**t, token, base64_encode(payload), recipient_hex);
}

Result<void, E> delete_invite(std::string endpoint_url, std::string token, std::string invite_id) {
  if (!is_hex_id(invite_id)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  return decline_invite_request(**t, token, invite_id);
}

Result<ClaimedInvite, E> claim_invite(std::string endpoint_url, std::string token, std::string invite_id) {
  if (!is_hex_id(invite_id)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  return claim_invite_request(**t, token, invite_id);
}

Result<ClaimWithMeta, E> claim_invite_with_meta(std::string endpoint_url, std::string token, std::string invite_id) {
  if (!is_hex_id(invite_id)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  auto claimed = claim_invite_request(**t, token, invite_id);
  if (!claimed) return std::unexpected(claimed.error());
  ClaimWithMeta out{std::move(*claimed), std::nullopt};
  // The server's account text reaches a path only as a checked id.
  if (!is_hex_id(out.claim.vault_account_hash_hex)) return out;
  auto meta = fetch_vault_meta_request(**t, out.claim.vault_account_hash_hex);
  if (!meta) return std::unexpected(meta.error());
  out.meta = std::move(*meta);
  return out;
}

Result<Bytes, E> fetch_account_vault_meta(std::string endpoint_url, std::string account) {
  if (!is_hex_id(account)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  return fetch_vault_meta_request(**t, account);
}

Result<std::optional<Bytes>, E> fetch_person_profile(std::string endpoint_url, std::string token, std::string account,
                                                    std::string profile_id_hex) {
  if (!is_hex_id(account) || !is_hex_id(profile_id_hex)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  return fetch_person_profile_request(**t, token, account, profile_id_hex);
}

Result<void, E> push_person_profile(std::string endpoint_url, std::string token, std::string account,
                                    std::string profile_id_hex, Bytes body) {
  if (!is_hex_id(account) || !is_hex_id(profile_id_hex)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  return push_person_profile_request(**t, token, account, profile_id_hex, body);
}

Result<std::string, E> bind_owner_member(std::string endpoint_url, std::string token, std::string account,
                                         std::string person_id_hex) {
  if (!is_hex_id(account)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  return bind_member_request(**t, token, account, person_id_hex);
}

std::optional<Bytes> mint_member_token(std::string endpoint_url, std::string person_token, std::string account,
                                       std::string person_id_hex) {
  if (!is_hex_id(account) || !is_hex_id(person_id_hex) || person_token.empty()) return std::nullopt;
  auto t = transport_for(endpoint_url);
  if (!t) return std::nullopt;
  auto bound = bind_member_request(**t, person_token, account, person_id_hex, "member");
  if (!bound) return std::nullopt;
  auto token = decode_hex_vec(*bound);
  if (!token || token->empty()) return std::nullopt;
  return std::move(*token);
}

Result<std::vector<InviteSummary>, E> fetch_person_invites(std::string endpoint_url, std::string token) {
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  auto answer = (*t)->request(HttpMethod::Get, "/b2b/invites", {}, token);
  if (!answer) return std::unexpected(E::Transport);
  if (answer->status == 401) return std::unexpected(E::Unauthenticated);
  if (answer->status != 200) return std::unexpected(E::Transport);
  auto list = read_invites_reply(text_of(answer->body));
  if (!list) return std::unexpected(E::Transport);
  return std::move(*list);
}

Result<std::vector<VaultInviteSummary>, E> fetch_vault_invites(std::string endpoint_url, std::string account,
                                                               std::string token) {
  if (!is_hex_id(account)) return std::unexpected(E::BadRequest);
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  auto answer =
      (*t)->request(HttpMethod::Get, "/b2b/vaults/" + http::percent_encode_segment(account) + "/invites", {}, token);
  if (!answer) return std::unexpected(E::Transport);
  if (answer->status == 403) return std::vector<VaultInviteSummary>{};
  if (answer->status == 401) return std::unexpected(E::Unauthenticated);
  if (answer->status != 200) return std::unexpected(E::Transport);
  auto list = read_vault_invites_reply(text_of(answer->body));
  if (!list) return std::unexpected(E::Transport);
  return std::move(*list);
}

// ---------------------------------------------------------------- session

asio::awaitable<Result<std::string, E>> load_sync_endpoint(const VaultPathProvider& paths, VaultIo& io) {
  auto path = co_await sync_config_path(paths, io);
  if (!path) co_return fail<std::string>(E::Internal);
  auto config = co_await load_sync_config(io, *path);
  if (!config || !config->endpoint_url) co_return fail<std::string>(E::NotConfigured);
  co_return *config->endpoint_url;
}

asio::awaitable<Result<PersonAuth, E>> load_registered_person(const VaultPathProvider& paths, VaultIo& io) {
  auto path = person_auth_file(paths);
  if (!path) co_return fail<PersonAuth>(E::Internal);
  auto loaded = co_await load_person_auth(io, *path);
  if (!loaded) co_return fail<PersonAuth>(E::Internal);
  if (!*loaded || (*loaded)->token_hex.empty()) co_return fail<PersonAuth>(E::NotEnrolled);
  co_return std::move(**loaded);
}

asio::awaitable<Result<std::string, E>> owner_server_session(const VaultPathProvider& paths, VaultIo& io,
                                                             std::string person_id_hex, VaultRuntimeState& state) {
  using R = std::string;
  auto base = paths.base_dir();
  if (!base) co_return fail<R>(E::Internal);
  const std::optional<VaultId> active = state.slots.active_id();
  const Path root = vault_root_in(*base, active);
  auto loaded = co_await load_sync_state(io, root);
  if (!loaded) co_return fail<R>(E::Internal);
  const SyncState& s = *loaded;
  if (s.owner_member_token_hex && !s.owner_member_token_hex->empty() && s.owner_member_person_id_hex &&
      *s.owner_member_person_id_hex == person_id_hex)
    co_return *s.owner_member_token_hex;
  const bool enrolled = s.account_hash_hex && !s.account_hash_hex->empty();
  std::string account;
  if (enrolled) account = *s.account_hash_hex;
  else if (s.namespace_hex && !s.namespace_hex->empty()) account = *s.namespace_hex;
  else co_return fail<R>(E::NotEnrolled);

  std::string bearer;
  if (!enrolled) {
    auto person = co_await load_registered_person(paths, io);
    if (!person) co_return fail<R>(person.error());
    bearer = person->token_hex;
  } else {
    auto device_root = resolve_vault_root_io(paths, state.slots.active_id());
    if (!device_root) co_return fail<R>(E::Internal);
    auto token = co_await load_sync_token(io, *device_root);
    if (!token) co_return fail<R>(E::Internal);
    if (!*token) co_return fail<R>(E::NotEnrolled);
    bearer = hex_lower(**token);
    auto endpoint = co_await load_sync_endpoint(paths, io);
    if (!endpoint) co_return fail<R>(endpoint.error());
    if (!build_sync_transport(*endpoint)) co_return fail<R>(E::Transport);
  }
  auto endpoint = co_await load_sync_endpoint(paths, io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  auto job = [url = *endpoint, bearer, account, person_id_hex] {
    return bind_owner_member(url, bearer, account, person_id_hex);
  };
  auto bound = co_await run_blocking(std::move(job));
  if (!bound) co_return fail<R>(E::Internal);
  if (!*bound) co_return fail<R>(bound->error());
  const std::string token = **bound;
  std::function<bool(SyncState&)> record = [&](SyncState& next) {
    next.owner_member_token_hex = token;
    next.owner_member_person_id_hex = person_id_hex;
    return true;
  };
  auto written = co_await update_sync_state(io, root, std::move(record));
  if (!written) co_return fail<R>(E::Internal);
  co_return token;
}

// ---------------------------------------------------------------- listings and decline

asio::awaitable<Result<std::vector<InviteSummary>, E>> list_person_invites(PersonContext& ctx) {
  using R = std::vector<InviteSummary>;
  auto person = co_await load_registered_person(ctx.paths, ctx.io);
  if (!person) co_return fail<R>(person.error());
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  auto job = [url = *endpoint, token = person->token_hex] { return fetch_person_invites(url, token); };
  auto listed = co_await run_blocking(std::move(job));
  if (!listed) co_return fail<R>(E::Internal);
  co_return std::move(*listed);
}

asio::awaitable<Result<std::vector<VaultInviteSummary>, E>> list_vault_invites(PersonContext& ctx) {
  using R = std::vector<VaultInviteSummary>;
  const std::optional<PersonId> person = ctx.state.person.status();
  if (!person) co_return R{};
  auto base = ctx.paths.base_dir();
  if (!base) co_return fail<R>(E::Internal);
  const Path root = vault_root_in(*base, ctx.state.slots.active_id());
  auto meta = co_await ctx.io.read(root / "vault.meta");
  if (!meta) co_return fail<R>(E::Transport);
  if (vault_meta_is(*meta, VaultMetaGeneration::Zuv5)) co_return R{};
  auto state = co_await load_sync_state(ctx.io, root);
  if (!state) co_return fail<R>(E::Internal);
  const bool no_account_hash = !state->account_hash_hex || state->account_hash_hex->empty();
  std::string account;
  if (!no_account_hash) account = *state->account_hash_hex;
  else if (state->namespace_hex && !state->namespace_hex->empty()) account = *state->namespace_hex;
  else co_return R{};
  auto token = co_await owner_server_session(ctx.paths, ctx.io, hex_of(*person), ctx.state);
  if (!token) {
    if (token.error() == E::NotEnrolled && no_account_hash) co_return R{};
    co_return fail<R>(token.error());
  }
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  auto job = [url = *endpoint, account, t = *token] { return fetch_vault_invites(url, account, t); };
  auto listed = co_await run_blocking(std::move(job));
  if (!listed) co_return fail<R>(E::Internal);
  co_return std::move(*listed);
}

asio::awaitable<Result<void, E>> decline_person_invite(PersonContext& ctx, std::string invite_id) {
  auto person = co_await load_registered_person(ctx.paths, ctx.io);
  if (!person) co_return fail<void>(person.error());
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<void>(endpoint.error());
  auto job = [url = *endpoint, token = person->token_hex, invite_id] { return delete_invite(url, token, invite_id); };
  auto declined = co_await run_blocking(std::move(job));
  if (!declined) co_return fail<void>(E::Internal);
  co_return std::move(*declined);
}

// ---------------------------------------------------------------- creation

void place_invited_member(GroupRosterPayload& roster, GroupRosterMember member) {
  // A live member invited again keeps the key change the roster records.
  for (const auto& m : roster.members)
    if (m.fingerprint_hex == member.fingerprint_hex && m.role != GroupRosterRole::Owner &&
        m.state == RosterMemberState::Live) {
      member.previous_fingerprint_hex = m.previous_fingerprint_hex;
      member.transition_hex = m.transition_hex;
      member.continuity = m.continuity;
    }
  std::erase_if(roster.members, [&](const GroupRosterMember& m) {
    return m.fingerprint_hex == member.fingerprint_hex && m.role != GroupRosterRole::Owner;
  });
  roster.members.push_back(std::move(member));
}

std::string serialize_created_invite(const CreatedInvite& c) {
  nlohmann::ordered_json j = {{"owner_fingerprint_hex", c.owner_fingerprint_hex},
                              {"member_fingerprint_hex", c.member_fingerprint_hex},
                              {"owner_ed25519_pk_hex", c.owner_ed25519_pk_hex},
                              {"owner_mldsa_vk_hex", c.owner_mldsa_vk_hex},
                              {"invite_wire", c.invite_wire}};
  return j.dump();
}

namespace {

constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::sync::commands";

// The active vault's keys, copied out of its slot.
struct OwnerSlot {
  VaultId id{};
  Key32 items_key;
  Key32 owner_key;
  std::optional<Key32> group_key;
  Digest32 meta_digest{};
};

struct InviteInputs {
  PersonContext& ctx;
  OwnerSlot slot;
  PersonKeypair owner;
  std::string recipient_id_hex;
  PersonPublicKeys recipient;
  Path root;
  Bytes meta;
  const std::string& endpoint;
  const std::string& token;  // the owner's member token
};

// The group-key epoch of a vault.meta of a group generation; none for any
// other layout.
std::optional<uint64_t> group_key_epoch_of(const Bytes& meta) {
  if (vault_meta_is(meta, VaultMetaGeneration::Zuv5)) return std::nullopt;
  const uint8_t generation = vault_meta_generation(meta);
  if (generation > kMetaGeneration8) return std::nullopt;
  if (generation == kMetaGeneration7) {
    auto gen7 = decode_meta_gen7(meta);
    if (!gen7) return std::nullopt;
    return gen7->ext.group_key_epoch;
  }
  auto ext = parse_vault_meta_ext(meta);
  if (!ext) return std::nullopt;
  return ext->group_key_epoch;
}

// The server's vault.meta as the owner's member token reads it; none when
// the server holds no copy. Blocking.
Result<std::optional<Bytes>, E> fetch_served_meta(std::string endpoint_url, std::string token) {
  auto t = transport_for(endpoint_url);
  if (!t) return std::unexpected(t.error());
  auto answer = (*t)->request(HttpMethod::Get, "/vault.meta", {}, token);
  if (!answer) return std::unexpected(E::Transport);
  if (answer->status == 404) return std::optional<Bytes>();
  if (answer->status == 401 || answer->status == 403) return std::unexpected(E::Unauthenticated);
  if (answer->status != 200) return std::unexpected(E::Transport);
  return std::optional<Bytes>(std::move(answer->body));
}

// The group-key epoch of the server's record of the vault; none when the
// server holds none, or one without a group roster.
asio::awaitable<Result<std::optional<uint64_t>, E>> served_group_key_epoch(const std::string& endpoint,
                                                                          const std::string& token) {
  using R = std::optional<uint64_t>;
  auto job = [url = endpoint, t = token] { return fetch_served_meta(url, t); };
  auto fetched = co_await run_blocking(std::move(job));
  if (!fetched) co_return fail<R>(E::Internal);
  if (!*fetched) co_return fail<R>(fetched->error());
  if (!**fetched) co_return R{};
  co_return group_key_epoch_of(***fetched);
}

// Whether the server holds the vault's record at a later group-key epoch
// than `mine`: a rotation made on another of the owner's devices that this
// one has not taken. A package sealed at `mine` opens nothing for the
// person invited, and the row written for them goes once this device takes
// the rotation.
asio::awaitable<Result<bool, E>> served_epoch_ahead(uint64_t mine, const std::string& endpoint,
                                                    const std::string& token) {
  auto served = co_await served_group_key_epoch(endpoint, token);
  if (!served) co_return fail<bool>(served.error());
  if (!*served || **served <= mine) co_return false;
  log_event(LogLevel::Warn, kCommandsTarget,
            {{"message",
              "the invite was not made: the server holds a group-key rotation this device has not taken yet; the next "
              "sync takes it, and the invite can be made again"},
             {"stage", "invite"},
             {"event", "invite_behind_rotation"},
             {"key_epoch", std::to_string(mine)},
             {"served_epoch", std::to_string(**served)}});
  co_return true;
}

// The group-roster path: the recipient becomes (or stays) a live member
// under the current epoch, the roster is signed and sealed again and
// vault.meta rewritten; the signed package is the invite.
asio::awaitable<Result<CreatedInvite, E>> group_roster_invite(InviteInputs& in) {
  using R = CreatedInvite;
  if (!in.slot.group_key) co_return fail<R>(E::GroupRosterInviteUnavailable);
  const uint8_t generation = vault_meta_generation(in.meta);
  std::optional<PersonWrap> person_wrap;
  Result<VaultMetaExt, ProtocolError> parsed = std::unexpected(ProtocolError::InvalidVaultMeta);
  if (generation == kMetaGeneration7) {
    auto gen7 = decode_meta_gen7(in.meta);
    if (!gen7) co_return fail<R>(E::BadRequest);
    person_wrap = std::move(gen7->person_wrap);
    parsed = std::move(gen7->ext);
  } else {
    parsed = parse_vault_meta_ext(in.meta);
  }
  if (!parsed) co_return fail<R>(E::BadRequest);
  VaultMetaExt ext = std::move(*parsed);
  const auto& account = ext.base.vault_id;
  const uint64_t epoch = ext.group_key_epoch;
  const Key32& group_key = *in.slot.group_key;
  // Nothing is written while the server holds a later epoch.
  auto behind = co_await served_epoch_ahead(epoch, in.endpoint, in.token);
  if (!behind) co_return fail<R>(behind.error());
  if (*behind) co_return fail<R>(E::Transport);

  auto sealed = open_group_roster(group_key.span(), account.span(), epoch, ext.roster_extension);
  if (!sealed) co_return fail<R>(E::BadRequest);
  const PersonPublicKeys owner_keys = in.owner.public_keys();
  auto pinned_state = co_await load_sync_state(in.ctx.io, in.root);
  std::optional<zuvo::OwnerDeviceAttestation> pinned_before;
  if (pinned_state && pinned_state->owner_device)
    if (auto read = read_optional_owner_attestation(pinned_state->owner_device->json)) pinned_before = std::move(*read);
  // The roster may be signed by any of the owner's devices (this one among
  // them): the owner-signed rows of the device-binding store speak for them.
  const DeviceBindingContext binding_context = device_binding_context(group_key.span(), account, epoch);
  std::vector<DeviceVerifyingKey> device_keys = co_await load_roster_trust(
      owner_keys, pinned_before, BindingStoreRef(in.ctx.io, in.root, binding_context));
  RosterOwnerTrust trust{owner_keys, std::move(device_keys)};
  auto verified = verify_group_roster(trust, *sealed, account.span());
  if (!verified) co_return fail<R>(E::BadRequest);
  GroupRosterPayload roster = std::move(*verified);

  auto attestation = co_await pin_owner_device_attestation(in.ctx.paths, in.ctx.io, in.root, owner_keys,
                                                           group_key.span(), account, epoch);
  auto package = sign_group_package(in.owner, in.recipient, group_key.span(), account.span(), epoch, attestation);
  if (!package) co_return fail<R>(E::BadRequest);
  auto opened = open_group_package(owner_keys, *package);
  if (!opened) co_return fail<R>(E::BadRequest);

  const std::string recipient_fp = hex_of(in.recipient.fingerprint);
  GroupRosterMember member;
  member.fingerprint_hex = recipient_fp;
  member.person_id_hex = in.recipient_id_hex;
  member.role = GroupRosterRole::Member;
  member.state = RosterMemberState::Live;
  member.wrapped_group_key_hex = opened->wrapped_group_key_hex;
  member.member_kem_ek_hex = hex_of(in.recipient.ml_kem_encapsulation_key);
  member.member_ed_pk_hex = hex_of(in.recipient.ed25519_public_key);
  member.member_mldsa_vk_hex = hex_of(in.recipient.ml_dsa_verifying_key);
  member.continuity = RosterContinuity::Current;
  place_invited_member(roster, std::move(member));
  if (auto person = in.ctx.state.person.status()) fill_owner_person_id(roster, roster.owner_fingerprint_hex, *person);
  // The roster travels as one signed record; past its payload limit it can
  // be neither signed nor sealed, and the person is told the vault is full.
  if (auto canonical = roster_canonical_bytes(roster); canonical && canonical->size() > kSignedEnvelopeMaxPayload)
    co_return fail<R>(E::SharedVaultFull);

  // With this device's attestation pinned, the roster is signed by the
  // device the attestation names; otherwise by the owner's person key.
  std::optional<device_binding::DeviceSigningKey> device_key;
  if (attestation) device_key = device_signing_key("invite_roster_sign");
  Result<SignedRecord, GroupRecordError> signed_roster = std::unexpected(GroupRecordError::InvalidRecord);
  if (device_key) {
    const DeviceSigningSeeds seeds{device_key->ed25519_seed.span(), device_key->ml_dsa_seed.span()};
    signed_roster = sign_group_roster_v2(seeds, roster);
  } else {
    signed_roster = sign_group_roster_v1(in.owner, roster);
  }
  device_key.reset();
  if (!signed_roster) co_return fail<R>(E::BadRequest);
  Nonce24 nonce{};
  if (!secure_random(nonce)) co_return fail<R>(E::Transport);
  auto blob = seal_group_roster_blob(group_key.span(), account.span(), epoch, nonce, *signed_roster);
  if (!blob) co_return fail<R>(E::BadRequest);
  ext.roster_extension = std::move(*blob);
  auto encoded = encode_vault_meta_ext(generation, ext, person_wrap);
  if (!encoded) co_return fail<R>(E::BadRequest);
  const Digest32 old_digest = sha256_digest(in.meta);
  const Digest32 new_digest = sha256_digest(*encoded);
  if (!co_await in.ctx.io.write(in.root / "vault.meta", *encoded, WriteOptions::replace()))
    co_return fail<R>(E::Transport);
  // Under the cycle lock the invite holds: on a vault that has agreed no
  // record with the server yet, the next cycle reads the row as this
  // device's change, not as both sides moved.
  (void)co_await keep_replaced_vault_meta(in.ctx.io, in.root, hex_lower(ByteView(old_digest)));
  if (in.ctx.state.slots.active_id())
    co_await in.ctx.state.slots.swap_meta_snapshot(in.slot.id, old_digest, new_digest);
  (void)co_await mark_meta_dirty(in.ctx.io, in.root);

  auto envelope = encode_signed_envelope(*package);
  if (!envelope) co_return fail<R>(E::BadRequest);
  R out;
  out.owner_fingerprint_hex = hex_of(in.owner.fingerprint());
  out.member_fingerprint_hex = recipient_fp;
  out.owner_ed25519_pk_hex = hex_of(in.owner.ed25519_public_key());
  out.owner_mldsa_vk_hex = hex_of(in.owner.ml_dsa_verifying_key());
  out.invite_wire = hex_lower(*envelope);
  co_return out;
}

// Layouts without a group roster have no field that could carry the new
// membership: the path ends before anything is written.
Result<CreatedInvite, E> person_wrap_invite(const Bytes& meta) {
  if (!parse_vault_meta(meta)) return fail<CreatedInvite>(E::BadRequest);
  log_event(LogLevel::Debug, kCommandsTarget,
            {{"message", "roster row write failed"}, {"stage", "invite"}, {"error", "BadRequest"}});
  return fail<CreatedInvite>(E::BadRequest);
}

asio::awaitable<Result<CreatedInvite, E>> create_person_invite(PersonContext& ctx, std::string recipient_id_hex,
                                                               const PersonPublicKeys& recipient,
                                                               const std::string& endpoint, const std::string& token) {
  using R = CreatedInvite;
  OwnerSlot slot;
  {
    auto active = ctx.state.slots.active_vault();
    if (!active) co_return fail<R>(E::NotEnrolled);
    if (!active->owner_key) co_return fail<R>(E::NotOwner);
    slot.id = active->id;
    slot.items_key = active->items_key.copy();
    slot.owner_key = active->owner_key->copy();
    if (active->group_key) slot.group_key = active->group_key->copy();
    slot.meta_digest = active->meta_digest;
  }
  auto owner = ctx.state.person.snapshot();
  if (!owner) co_return fail<R>(E::NotEnrolled);
  if (std::equal(recipient.fingerprint.begin(), recipient.fingerprint.end(), owner->fingerprint().begin()))
    co_return fail<R>(E::BadRequest);
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) co_return fail<R>(E::Transport);
  auto base = ctx.paths.base_dir();
  if (!base) co_return fail<R>(E::Transport);
  const Path root = vault_root_in(*base, ctx.state.slots.active_id());
  auto meta = co_await ctx.io.read(root / "vault.meta");
  if (!meta) co_return fail<R>(E::Transport);
  if (vault_meta_is(*meta, VaultMetaGeneration::Zuv5))
    co_return fail<R>(E::MigrationRequired);
  if (vault_meta_generation(*meta) > kMetaGeneration8) co_return person_wrap_invite(*meta);
  InviteInputs in{ctx, std::move(slot), std::move(*owner), std::move(recipient_id_hex), recipient, root,
                  std::move(*meta), endpoint, token};
  co_return co_await group_roster_invite(in);
}

}  // namespace

asio::awaitable<bool> invite_awaits_rotation(PersonContext& ctx) {
  const std::optional<PersonId> person = ctx.state.person.status();
  if (!person) co_return false;
  {
    auto active = ctx.state.slots.active_vault();
    if (!active || !active->owner_key) co_return false;
  }
  auto base = ctx.paths.base_dir();
  if (!base) co_return false;
  auto token = co_await owner_server_session(ctx.paths, ctx.io, hex_of(*person), ctx.state);
  if (!token) co_return false;
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return false;
  auto local = co_await ctx.io.read(vault_root_in(*base, ctx.state.slots.active_id()) / "vault.meta");
  if (!local) co_return false;
  const std::optional<uint64_t> mine = group_key_epoch_of(*local);
  if (!mine) co_return false;
  auto served = co_await served_group_key_epoch(*endpoint, *token);
  co_return served && *served && **served > *mine;
}

asio::awaitable<Result<PreparedInvite, E>> make_person_invite(PersonContext& ctx, CreateInviteArgs args) {
  using R = PreparedInvite;
  auto code = parse_person_code(args.recipient_code);
  if (!code) co_return fail<R>(E::BadRequest);
  const std::optional<PersonId> owner = ctx.state.person.status();
  if (!owner) co_return fail<R>(E::NotEnrolled);
  PreparedInvite out;
  out.recipient_hex = hex_of(code->person_id);
  // The session and the endpoint first: a refusal here changes nothing, so
  // the invite can always be made again.
  auto token = co_await owner_server_session(ctx.paths, ctx.io, hex_of(*owner), ctx.state);
  if (!token) co_return fail<R>(token.error());
  out.token = std::move(*token);
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  out.endpoint = std::move(*endpoint);
  Result<CreatedInvite, E> created = std::unexpected(E::Internal);
  {
    // The roster row is written into the vault.meta a cycle may be
    // replacing: one taking a rotation writes the new record before it
    // holds the new keys, and one adopting another device's roster writes
    // over the file. So the invite waits for a cycle under way.
    SemaphoreGuard cycle = sync_cycle_lock().try_lock();
    if (!cycle) {
      log_event(LogLevel::Info, kCommandsTarget,
                {{"message", "an invite waits for the sync cycle under way"}, {"event", "invite_waits_for_cycle"}});
      cycle = co_await sync_cycle_lock().lock();
    }
    created = co_await create_person_invite(ctx, out.recipient_hex, code->keys, out.endpoint, out.token);
  }
  if (!created) co_return fail<R>(created.error());
  out.created = std::move(*created);
  if (auto base = ctx.paths.base_dir()) {
    const Path root = vault_root_in(*base, ctx.state.slots.active_id());
    out.published = co_await republish_vault_meta(ctx.paths, ctx.io, root, std::chrono::milliseconds(2000)) ==
                    RepublishOutcome::Uploaded;
  }
  co_return out;
}

asio::awaitable<Result<CreatedInvite, E>> send_person_invite(PreparedInvite made) {
  using R = CreatedInvite;
  auto payload = decode_hex_vec(made.created.invite_wire);
  if (!payload) co_return fail<R>(E::BadRequest);
  auto job = [url = made.endpoint, t = made.token, recipient = made.recipient_hex, p = std::move(*payload)]() mutable {
    return send_invite(url, t, recipient, std::move(p));
  };
  auto sent = co_await run_blocking(std::move(job));
  if (!sent) co_return fail<R>(E::Internal);
  if (!*sent) co_return fail<R>(sent->error());
  co_return std::move(made.created);
}

}  // namespace zuvo::sync
