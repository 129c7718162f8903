// The one builder of the person account's requests to the sync server: each
// one HTTP request over the sync transport with a fixed status table. Bodies
// are compact JSON with their keys in ascending order; every text that
// completes a path is one percent-encoded path segment
// (percent_encode_segment, core/http/codec.h). Nothing here retries or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/transport/transport.h"

namespace zuvo::sync {

// The reply of an invite claim; all three members required.
struct ClaimedInvite {
  std::string payload_b64;
  std::string vault_account_hash_hex;
  std::string token_hex;
};

struct RetireBody {
  std::string namespace_id_hex;
  std::vector<std::string> reclaim_sync_ids_hex;
  uint64_t replacement_epoch = 0;
  uint64_t retired_epoch = 0;
};

// The compact bodies, keys in ascending order.
std::string create_invite_body(std::string_view payload_b64, std::string_view recipient_person_id_hex);
// The role is "owner" for the owner's binding, "member" for a member's login.
std::string bind_member_body(std::string_view person_id_hex, std::string_view role = "owner");
std::string retire_body(const RetireBody& body);

Result<void, SyncCommandError> create_invite_request(SyncTransport& t, std::string_view token,
                                                     std::string_view payload_b64,
                                                     std::string_view recipient_person_id_hex);
// The member token the binding answers.
Result<std::string, SyncCommandError> bind_member_request(SyncTransport& t, std::string_view token,
                                                          std::string_view vault, std::string_view person_id_hex,
                                                          std::string_view role = "owner");
Result<ClaimedInvite, SyncCommandError> claim_invite_request(SyncTransport& t, std::string_view token,
                                                             std::string_view invite);
Result<void, SyncCommandError> decline_invite_request(SyncTransport& t, std::string_view token,
                                                      std::string_view invite);
// Sent without a token; every status but 200 is DeviceNotFound.
Result<Bytes, SyncCommandError> fetch_vault_meta_request(SyncTransport& t, std::string_view account);
Result<void, SyncCommandError> retire_request(SyncTransport& t, std::string_view token, std::string_view vault,
                                              const RetireBody& body);
// GET "/b2b/vaults/<account>/profiles/<profile id>": the sealed person
// profile, none on 404; 401 and 403 Unauthenticated, anything else Transport.
Result<std::optional<Bytes>, SyncCommandError> fetch_person_profile_request(SyncTransport& t, std::string_view token,
                                                                           std::string_view account,
                                                                           std::string_view profile_id_hex);
// PUT of the same path with the sealed profile as the body, no version and
// no precondition: 200 succeeds; 401 and 403 Unauthenticated, anything else
// Transport.
Result<void, SyncCommandError> push_person_profile_request(SyncTransport& t, std::string_view token,
                                                           std::string_view account, std::string_view profile_id_hex,
                                                           ByteView body);
// GET "/b2b/vaults": the (account hash, role) rows in the server's order.
// 503 NotConfigured, 401 Unauthenticated, anything else Transport.
Result<std::vector<std::pair<std::string, std::string>>, SyncCommandError> person_vaults_request(
    SyncTransport& t, std::string_view token);

// Readers of the replies (none when unreadable).
std::optional<ClaimedInvite> read_claimed_invite(ByteView body);
std::optional<std::string> read_bind_member_token(ByteView body);
std::optional<std::vector<std::pair<std::string, std::string>>> read_person_vault_rows(ByteView body);

}  // namespace zuvo::sync
