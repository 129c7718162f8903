// Invites to shared vaults: the person account's one-shot server jobs, the
// owner's server session, the two invite listings, the decline and the
// owner's invite creation.
//
// Every job builds its own transport for the endpoint, sends its requests
// through the one request builder (person_requests.h) and drops the
// transport. An invite id or an account text goes into a path only when it
// is 32 hex digits; anything else is refused before a request is built.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/person/person_requests.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/group_records.h"

namespace zuvo::sync {

// 32 hex digits of either case.
bool is_hex_id(std::string_view text);

// ---------------------------------------------------------------- listings

struct InviteSummary {
  std::string invite_id_hex;
  std::string vault_account_hash_hex;
  bool claimed = false;
  bool operator==(const InviteSummary&) const = default;
};
struct VaultInviteSummary {
  std::string invite_id_hex;
  std::string recipient_person_id_hex;
  bool claimed = false;
  bool declined = false;
  bool operator==(const VaultInviteSummary&) const = default;
};
// {"invites": [...]}: each member of a summary required with its type, a
// repeated member refuses, others are skipped, only white space after.
std::optional<std::vector<InviteSummary>> read_invites_reply(std::string_view body);
std::optional<std::vector<VaultInviteSummary>> read_vault_invites_reply(std::string_view body);
nlohmann::ordered_json invite_summaries_json(const std::vector<InviteSummary>& list);
nlohmann::ordered_json vault_invite_summaries_json(const std::vector<VaultInviteSummary>& list);

// ---------------------------------------------------------------- jobs

// For the blocking-task runner; owned inputs.
Result<void, SyncCommandError> send_invite(std::string endpoint_url, std::string token, std::string recipient_hex,
                                           Bytes payload);
Result<void, SyncCommandError> delete_invite(std::string endpoint_url, std::string token, std::string invite_id);
Result<ClaimedInvite, SyncCommandError> claim_invite(std::string endpoint_url, std::string token,
                                                     std::string invite_id);
struct ClaimWithMeta {
  ClaimedInvite claim;
  // None when the claim named no usable account (nothing was fetched).
  std::optional<Bytes> meta;
};
Result<ClaimWithMeta, SyncCommandError> claim_invite_with_meta(std::string endpoint_url, std::string token,
                                                               std::string invite_id);
Result<Bytes, SyncCommandError> fetch_account_vault_meta(std::string endpoint_url, std::string account);
// The sealed person profile of `profile_id_hex` in the vault of `account`;
// none when the server keeps no such profile.
Result<std::optional<Bytes>, SyncCommandError> fetch_person_profile(std::string endpoint_url, std::string token,
                                                                    std::string account, std::string profile_id_hex);
Result<void, SyncCommandError> push_person_profile(std::string endpoint_url, std::string token, std::string account,
                                                   std::string profile_id_hex, Bytes body);
Result<std::string, SyncCommandError> bind_owner_member(std::string endpoint_url, std::string token,
                                                        std::string account, std::string person_id_hex);
// A member device's login to the vault account of `account` when it holds
// no vault token: the person's own token asks the server for the person's
// member token, which the server grants only while the person is a member.
// Blocking; none on any failure.
std::optional<Bytes> mint_member_token(std::string endpoint_url, std::string person_token, std::string account,
                                       std::string person_id_hex);
Result<std::vector<InviteSummary>, SyncCommandError> fetch_person_invites(std::string endpoint_url,
                                                                         std::string token);
// A 403 is the empty list.
Result<std::vector<VaultInviteSummary>, SyncCommandError> fetch_vault_invites(std::string endpoint_url,
                                                                              std::string account,
                                                                              std::string token);

// ---------------------------------------------------------------- session

// "person-auth.json" of a registered person: Internal when it cannot be
// read, NotEnrolled when absent or without a token.
asio::awaitable<Result<PersonAuth, SyncCommandError>> load_registered_person(const VaultPathProvider& paths,
                                                                            VaultIo& io);

// The endpoint of "sync-config.json": Internal without a configuration
// folder, NotConfigured when absent, unreadable or without an endpoint.
asio::awaitable<Result<std::string, SyncCommandError>> load_sync_endpoint(const VaultPathProvider& paths,
                                                                          VaultIo& io);
// The owner member token of the active vault: the cached one of
// "sync-state.json" when it was made for `person_id_hex`, else a new bind
// recorded under the sync-state lock.
asio::awaitable<Result<std::string, SyncCommandError>> owner_server_session(const VaultPathProvider& paths,
                                                                            VaultIo& io,
                                                                            std::string person_id_hex,
                                                                            VaultRuntimeState& state);

// ---------------------------------------------------------------- commands

asio::awaitable<Result<std::vector<InviteSummary>, SyncCommandError>> list_person_invites(PersonContext& ctx);
asio::awaitable<Result<std::vector<VaultInviteSummary>, SyncCommandError>> list_vault_invites(PersonContext& ctx);
asio::awaitable<Result<void, SyncCommandError>> decline_person_invite(PersonContext& ctx, std::string invite_id);

// The reply of invite creation, keys in this order.
struct CreatedInvite {
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  std::string owner_ed25519_pk_hex;
  std::string owner_mldsa_vk_hex;
  std::string invite_wire;  // lowercase hex of the signed group-package envelope
};
std::string serialize_created_invite(const CreatedInvite& invite);

// One entry a fingerprint: the invited person's entry takes the place of a
// live one (its new wrap) or of a tombstone (a removed member invited back).
void place_invited_member(GroupRosterPayload& roster, GroupRosterMember member);

// Whether the server holds the active vault's record at a later group-key
// epoch than this device: a rotation another of the owner's devices made
// that this one has not taken. An invite waits for it (the creation below
// refuses while it is not taken). False whenever that cannot be told.
asio::awaitable<bool> invite_awaits_rotation(PersonContext& ctx);

struct CreateInviteArgs {
  std::string recipient_code;
  std::string vault_label;
  uint64_t created_at_secs = 0;
};
// An invite made here and not yet sent: its answer, and what its upload
// needs.
struct PreparedInvite {
  CreatedInvite created;
  std::string endpoint, token, recipient_hex;
  bool published = false;  // the new vault.meta is on the server
};
// The invite made: the session and the endpoint are settled before
// anything is written, so a refusal there or a failed upload leaves an
// invite that can be made again: re-inviting a live member rebuilds and
// re-sends its package, a removed member gets a live entry in place of its
// tombstone. While the server holds a group-key rotation this device has
// not taken, nothing is written and the answer is Transport. The new
// vault.meta goes up at once where this device holds a token of the vault's
// own; otherwise (a person-held vault) the caller's next cycle sends it.
asio::awaitable<Result<PreparedInvite, SyncCommandError>> make_person_invite(PersonContext& ctx,
                                                                            CreateInviteArgs args);
// Uploads the invite made.
asio::awaitable<Result<CreatedInvite, SyncCommandError>> send_person_invite(PreparedInvite made);

}  // namespace zuvo::sync
