// The person account's server requests and their status tables.
#include "core/plugins/sync/person/person_requests.h"

#include <nlohmann/json.hpp>

#include "protocol/json_members.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;

// Both helpers only reinterpret a pointer and a length, so the view they return borrows the
// caller's buffer, which has to outlive it.
std::string_view text_of(ByteView body) { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// nlohmann's object keeps its keys sorted, which is the order the server
// and every peer expect.
std::string compact(const nlohmann::json& j) { return j.dump(); }

// The status columns that differ between requests: 404 and 409.
struct StatusTable {
  // Transport as the default means that a 404 or 409 to which a request gives no meaning of its
  // own is reported like any other unexpected status.
  E not_found = E::Transport;
  E conflict = E::Transport;
};
constexpr StatusTable kPlain{};
// For a request that names an invite in its path, a 404 becomes DeviceNotFound and a 409 becomes
// BadRequest, so the caller can tell both from a connection failure.
constexpr StatusTable kInviteUse{E::DeviceNotFound, E::BadRequest};

// Makes one transport call and folds its outcome into a single error type. A call without an
// answer and a status outside the table both end as Transport. Only 200 counts as success, so a
// 201 or 204 is an error too. The caller gets the whole answer and reads the body itself.
Result<Answer, E> send(SyncTransport& t, HttpMethod method, const std::string& path, std::string_view body,
                       std::string_view token, StatusTable table) {
  auto answer = t.request(method, path, bytes_of(body), token);
  if (!answer) return std::unexpected(E::Transport);
  switch (answer->status) {
    case 200: return std::move(*answer);
    case 401:
    case 403: return std::unexpected(E::Unauthenticated);
    case 404: return std::unexpected(table.not_found);
    case 409: return std::unexpected(table.conflict);
    default: return std::unexpected(E::Transport);
  }
}

// The vault is encoded here, but the tail is appended as it stands, because its slashes must
// remain separators. A caller that puts a variable part in the tail encodes that part first, as
// the two profile requests do.
std::string vault_path(std::string_view vault, std::string_view tail) {
  return "/b2b/vaults/" + http::percent_encode_segment(vault) + std::string(tail);
}

}  // namespace

// The nested braces become a JSON object because each inner list is a pair that starts with a
// text. For "QQ" and "ab" the result is {"payload_b64":"QQ","recipient_person_id_hex":"ab"}. The
// texts must be valid UTF-8, since dump throws on anything else.
std::string create_invite_body(std::string_view payload_b64, std::string_view recipient_person_id_hex) {
  return compact({{"payload_b64", payload_b64}, {"recipient_person_id_hex", recipient_person_id_hex}});
}

std::string bind_member_body(std::string_view person_id_hex, std::string_view role) {
  return compact({{"person_id_hex", person_id_hex}, {"role", role}});
}

// The namespace kind is fixed here and not taken from the struct. An empty reclaim list is still
// written, as [], and both epochs are written as JSON numbers, not as texts.
std::string retire_body(const RetireBody& b) {
  return compact({{"namespace_id_hex", b.namespace_id_hex},
                  {"namespace_kind", "group-key"},
                  {"reclaim_sync_ids_hex", b.reclaim_sync_ids_hex},
                  {"replacement_epoch", b.replacement_epoch},
                  {"retired_epoch", b.retired_epoch}});
}

// The members write straight into c while the text is being read, so a failed read can leave it
// partly filled. It is then dropped as a whole and the caller sees none.
std::optional<ClaimedInvite> read_claimed_invite(ByteView body) {
  ClaimedInvite c;
  Member members[] = {{"payload_b64", true, text_into(c.payload_b64)},
                      {"vault_account_hash_hex", true, text_into(c.vault_account_hash_hex)},
                      {"token_hex", true, text_into(c.token_hex)}};
  if (!read_object_text(text_of(body), members)) return std::nullopt;
  return c;
}

// Accepts two reply shapes and tries the object first. When that read fails, a reply such as
// ["ab"] still yields "ab", while [], [1] and ["ab","cd"] yield none.
std::optional<std::string> read_bind_member_token(ByteView body) {
  std::string token;
  Member members[] = {{"token_hex", false, text_into(token)}};
  if (read_object_text(text_of(body), members)) return token;
  // The one-element array form.
  auto j = nlohmann::json::parse(text_of(body), nullptr, false);
  // With exceptions turned off, malformed text parses to a discarded value, which is not an array,
  // so it falls through to none here without a separate test.
  if (j.is_array() && j.size() == 1 && j[0].is_string()) return j[0].get<std::string>();
  return std::nullopt;
}

// The list is all or nothing: one row that can't be read fails the whole reply, so a caller never
// takes a shortened list for the full one. Rows keep the order of the reply, the account hash
// first and the role second.
std::optional<std::vector<std::pair<std::string, std::string>>> read_person_vault_rows(ByteView body) {
  // Read as the invite lists are: a skipped member is held to the reader's
  // own number, string and escape rules, at any depth the reader allows.
  std::vector<std::pair<std::string, std::string>> rows;
  // The lambda fills rows by reference while read_record_text runs, so rows has to be declared
  // before this table and stay in scope until that call returns.
  Member reply[] = {{"vaults", true, [&](JsonReader& list) -> Result<void, JsonReadError> {
                       TRY_VOID(list.begin_array());
                       while (TRY(list.has_next_element())) {
                         std::pair<std::string, std::string> row;
                         // The field table points into this iteration's row, so it is built anew
                         // for each element, and the row is moved into the list only after the
                         // record has been read.
                         Member fields[] = {{"account_hash_hex", true, text_into(row.first)},
                                            {"role", true, text_into(row.second)}};
                         TRY_VOID(read_record(list, fields));
                         rows.push_back(std::move(row));
                       }
                       return {};
                     }}};
  if (!read_record_text(text_of(body), reply)) return std::nullopt;
  return rows;
}

Result<void, E> create_invite_request(SyncTransport& t, std::string_view token, std::string_view payload_b64,
                                      std::string_view recipient_person_id_hex) {
  // The body is a temporary that lives until this full expression ends, which covers the whole of
  // send, where it is only viewed.
  auto answer = send(t, HttpMethod::Post, "/b2b/invites", create_invite_body(payload_b64, recipient_person_id_hex),
                     token, kPlain);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<std::string, E> bind_member_request(SyncTransport& t, std::string_view token, std::string_view vault,
                                           std::string_view person_id_hex, std::string_view role) {
  // With the plain table a 404 or a 409 for the vault reaches the caller as Transport.
  auto answer =
      send(t, HttpMethod::Post, vault_path(vault, "/members"), bind_member_body(person_id_hex, role), token, kPlain);
  if (!answer) return std::unexpected(answer.error());
  auto member_token = read_bind_member_token(answer->body);
  // An empty token is handled like an unreadable reply, so a successful result holds at least one
  // character.
  if (!member_token || member_token->empty()) return std::unexpected(E::Transport);
  return std::move(*member_token);
}

Result<ClaimedInvite, E> claim_invite_request(SyncTransport& t, std::string_view token, std::string_view invite) {
  // The claim has no body; the invite is identified by the path alone.
  auto answer =
      send(t, HttpMethod::Post, "/b2b/invites/" + http::percent_encode_segment(invite) + "/claim", "", token, kInviteUse);
  if (!answer) return std::unexpected(answer.error());
  auto claimed = read_claimed_invite(answer->body);
  if (!claimed) return std::unexpected(E::Transport);
  return std::move(*claimed);
}

Result<void, E> decline_invite_request(SyncTransport& t, std::string_view token, std::string_view invite) {
  // Uses the same table as the claim, so an invite the server answers with 404 is DeviceNotFound
  // here as well and not a success.
  auto answer = send(t, HttpMethod::Delete, "/b2b/invites/" + http::percent_encode_segment(invite), "", token, kInviteUse);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Does not go through send, because it carries no token and sorts the statuses differently: 401
// and 403 have no meaning of their own here.
Result<Bytes, E> fetch_vault_meta_request(SyncTransport& t, std::string_view account) {
  auto answer = t.request(HttpMethod::Get, "/vault.meta?account=" + http::percent_encode_segment(account), {}, std::nullopt);
  if (!answer) return std::unexpected(E::Transport);
  // A server that fails is not an account it does not know.
  if (answer->status >= 500) return std::unexpected(E::Transport);
  // The order of the two tests matters. A 503 has already left as Transport above, while a 404,
  // and equally a 401 or a 302, ends here as DeviceNotFound.
  if (answer->status != 200) return std::unexpected(E::DeviceNotFound);
  return std::move(answer->body);
}

// Handles the statuses itself because a 404 is a valid outcome here, which the table in send can
// only express as an error. The caller has three cases to tell apart: an error, a success without
// a profile, and a success with bytes.
Result<std::optional<Bytes>, E> fetch_person_profile_request(SyncTransport& t, std::string_view token,
                                                            std::string_view account, std::string_view profile_id_hex) {
  const std::string path = vault_path(account, "/profiles/" + http::percent_encode_segment(profile_id_hex));
  auto answer = t.request(HttpMethod::Get, path, {}, token);
  if (!answer) return std::unexpected(E::Transport);
  switch (answer->status) {
    case 200: return std::optional<Bytes>(std::move(answer->body));
    // This is a success that holds an empty optional. A 200 with an empty body is different: it
    // gives a present value of zero bytes.
    case 404: return std::optional<Bytes>();
    case 401:
    case 403: return std::unexpected(E::Unauthenticated);
    default: return std::unexpected(E::Transport);
  }
}

// The body is passed on unchanged. Unlike in the fetch, a 404 is a failure here, because nothing
// was stored.
Result<void, E> push_person_profile_request(SyncTransport& t, std::string_view token, std::string_view account,
                                            std::string_view profile_id_hex, ByteView body) {
  const std::string path = vault_path(account, "/profiles/" + http::percent_encode_segment(profile_id_hex));
  auto answer = t.request(HttpMethod::Put, path, body, token);
  if (!answer) return std::unexpected(E::Transport);
  switch (answer->status) {
    case 200: return {};
    case 401:
    case 403: return std::unexpected(E::Unauthenticated);
    default: return std::unexpected(E::Transport);
  }
}

Result<void, E> retire_request(SyncTransport& t, std::string_view token, std::string_view vault,
                               const RetireBody& body) {
  auto answer = send(t, HttpMethod::Post, vault_path(vault, "/retire"), retire_body(body), token, kPlain);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Has its own status tests because 503 carries a meaning here that send would turn into Transport.
// A 403 also differs from send: it ends as Transport, not as Unauthenticated.
Result<std::vector<std::pair<std::string, std::string>>, E> person_vaults_request(SyncTransport& t,
                                                                                  std::string_view token) {
  auto answer = t.request(HttpMethod::Get, "/b2b/vaults", {}, token);
  if (!answer) return std::unexpected(E::Transport);
  if (answer->status == 503) return std::unexpected(E::NotConfigured);
  if (answer->status == 401) return std::unexpected(E::Unauthenticated);
  if (answer->status != 200) return std::unexpected(E::Transport);
  auto rows = read_person_vault_rows(answer->body);
  // A 200 whose list can't be read is an error and not an empty list, so "no vaults" is reported
  // only when the server said so.
  if (!rows) return std::unexpected(E::Transport);
  return std::move(*rows);
}

}  // namespace zuvo::sync
