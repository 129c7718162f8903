// The endpoints clients use: enrolment and SCRAM, devices, the sync data
// plane, attachments, vault.meta and the shared-vault (b2b) tables.
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include "server.h"

namespace zts {

namespace {

// Answers client requests from state held in memory: accounts, tokens, open handshakes and
// invites. dispatch takes the mutex and keeps it while a handler runs, so the handlers and their
// helpers do not lock. A handler typically turns the bearer into a token with token_of, settles
// which account is meant with account_for, checks the input, changes the state, calls save() and,
// for changes other devices should see, poke(). An optional rule lets a test distort a reply, for
// example by reordering a listing or flipping a byte, while the stored state stays as it is.
const std::string kZeroHead(64, '0');

// json::parse throws on malformed text, and this turns that into nullopt so that handlers can
// answer 400. A valid body may still be an array or a number, which is why callers test
// is_object() as well.
std::optional<json> parse_body(const Request& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The whole string has to be digits: "12a" stops early and is refused, as are "" and "-1". Twenty
// characters are enough for the largest value, 18446744073709551615, and from_chars reports an
// overflow within that length.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing member and one of another type both come back as "", so callers treat the two alike
// and reject them with the same empty or is_hex check.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative numbers and fractions such as 1.0 are not unsigned in the parsed JSON, so a later
// get<uint64_t>() neither wraps nor rounds.
bool has_u64(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned();
}

// Starts at 1 to skip the leading slash. "/b2b/vaults" gives {"b2b", "vaults"}, and "/b2b/" gives
// {"b2b", ""}: the loop runs while a <= size, so a trailing slash leaves an empty last segment,
// which handle_b2b rejects.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t a = 1;
  while (a <= path.size()) {
    size_t b = path.find('/', a);
    if (b == std::string_view::npos) b = path.size();
    out.emplace_back(path.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

Response bad_request() { return error_reply(400, "bad_request"); }

// The order matters: has_u64 proves that iterations exists and is unsigned before the last test
// reads it. Checking here is also what lets the SCRAM code dereference hex_decode of the stored
// fields without testing it.
bool valid_verifier(const json& j) {
  return j.is_object() && hex_decode(str(j, "salt_hex")) && is_hex(str(j, "stored_key_hex"), 64) &&
         is_hex(str(j, "server_key_hex"), 64) && has_u64(j, "iterations") &&
         j["iterations"].get<uint64_t>() <= 0xffffffffu;
}

// Requires valid_verifier(j) to have passed, since get<uint64_t>() throws on a value that is not a
// number. The hex is stored in lower case.
Verifier verifier_of(const json& j) {
  return {lower(str(j, "salt_hex")), lower(str(j, "stored_key_hex")), lower(str(j, "server_key_hex")),
          j["iterations"].get<uint64_t>()};
}

// Applies the listing faults of a rule to a pull reply.
void apply_listing_faults(const Rule* rule, json& metas) {
  if (!rule || !rule->spec.contains("listing")) return;
  const json& l = rule->spec["listing"];
  // The faults are applied in this fixed order, which shows when they are combined: [A, B, C] with
  // duplicate_first and drop_last 1 becomes [A, A, B, C] and then [A, A, B].
  if (l.value("reverse", false)) std::reverse(metas.begin(), metas.end());
  if (l.value("duplicate_first", false) && !metas.empty()) metas.insert(metas.begin() + 1, metas[0]);
  if (l.contains("omit_ids")) {
    std::set<std::string> omit;
    for (const auto& id : l["omit_ids"]) omit.insert(lower(id.get<std::string>()));
    json kept = json::array();
    for (auto& m : metas)
      if (!omit.count(m["uuid_hex"].get<std::string>())) kept.push_back(m);
    metas = kept;
  }
  size_t drop = l.value("drop_last", size_t(0));
  while (drop-- > 0 && !metas.empty()) metas.erase(metas.end() - 1);
  if (l.value("other_nonce", false) && !metas.empty()) {
    std::string n = metas[0]["content_nonce_hex"];
    // Swapping between '0' and '1' guarantees a different nonce that is still valid hex of the
    // same length, so it passes a format check and only its value is wrong.
    n[0] = n[0] == '0' ? '1' : '0';
    metas[0]["content_nonce_hex"] = n;
  }
}

// Applies the served-bytes faults of a rule to one blob's ciphertext.
std::string served_bytes(const Rule* rule, const Blob& b) {
  if (!rule || !rule->spec.contains("serve")) return b.ciphertext_b64;
  const json& s = rule->spec["serve"];
  std::string text = b.ciphertext_b64;
  // A blob pushed just once has no previous ciphertext; the current one is then served.
  if (s.value("older_version", false) && !b.prev_ciphertext_b64.empty()) text = b.prev_ciphertext_b64;
  auto bytes = b64_decode(text);
  if (!bytes || bytes->empty()) return text;
  if (s.contains("other_nonce_at")) {
    size_t at = s["other_nonce_at"].get<size_t>();
    for (size_t i = at; i < at + 24 && i < bytes->size(); ++i) (*bytes)[i] = char((*bytes)[i] ^ 0x5a);
  }
  if (s.contains("flip_byte")) {
    // A negative position means the middle byte, and one past the end is clamped to the last. With
    // 10 bytes, -1 flips byte 5 and 50 flips byte 9. The empty case has already returned, so
    // size() - 1 does not wrap.
    int64_t at = s["flip_byte"].get<int64_t>();
    size_t i = at < 0 ? bytes->size() / 2 : std::min<size_t>(size_t(at), bytes->size() - 1);
    (*bytes)[i] = char((*bytes)[i] ^ 0x01);
  }
  return b64_encode(*bytes);
}

}  // namespace

// ---- tokens and scoping ----

std::optional<Token> Server::token_of(const Request& r, Response& refusal) {
  // Tokens are looked up in lower case, so the case of the hex in the header does not matter.
  std::string bearer = lower(r.bearer());
  auto it = tokens_.find(bearer);
  if (bearer.empty() || it == tokens_.end()) {
    refusal = error_reply(401, "unauthenticated");
    return std::nullopt;
  }
  const Token& t = it->second;
  // Revoking a device leaves its tokens in tokens_, so the retired flag is checked here on each
  // use. Tokens minted for vault members carry no device and skip this check.
  if (!t.device.empty()) {
    auto a = accounts_.find(t.account);
    if (a != accounts_.end()) {
      auto d = a->second.devices.find(t.device);
      if (d != a->second.devices.end() && d->second.retired) {
        refusal = error_reply(401, "device_revoked");
        refusal.set("x-error-code", "device_revoked");
        return std::nullopt;
      }
    }
  }
  return t;
}

// Access comes in three ways: the token belongs to the account itself, or its account is recorded
// as owner or as a member. An account that does not exist is no access, and account_for deals with
// that case separately.
bool Server::may_access(const Token& t, const std::string& account) {
  if (t.account == account) return true;
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return false;
  return it->second.owner_person == t.account || it->second.members.count(t.account) > 0;
}

// Without an "account" parameter the token's own account is used. A malformed id gives 400 and a
// known account without access gives 403, both through refusal. Naming an unknown account creates
// it, so a call can change state even when the request is a read.
std::optional<std::string> Server::account_for(const Request& r, const Token& t, Response& refusal) {
  auto p = r.params.find("account");
  if (p == r.params.end()) return t.account;
  std::string acct = lower(p->second);
  if (!is_hex(acct, 32)) {
    refusal = bad_request();
    return std::nullopt;
  }
  if (may_access(t, acct)) return acct;
  auto it = accounts_.find(acct);
  if (it == accounts_.end()) {
    // A namespace nobody holds yet belongs to the first principal that uses it.
    Account& a = accounts_[acct];
    a.owner_person = t.account;
    accounts_[t.account].person = true;
    return acct;
  }
  refusal = error_reply(403, "forbidden");
  return std::nullopt;
}

// Locks mu_ itself, so it belongs outside dispatch, which holds the same mutex for its whole run.
// With an unknown bearer the log entry is left as it was.
void Server::note_token_of(const Request& r, LogEntry& e) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(lower(r.bearer()));
  if (it == tokens_.end()) return;
  e.token_role = it->second.role;
  e.token_device = it->second.device;
}

// The token is 32 random bytes as 64 hex digits and becomes valid as soon as it is in tokens_. The
// mutex must be held, and the callers here follow with save().
std::string Server::mint_token(Token t) {
  std::string hex = hex_encode(random_bytes(32));
  tokens_[hex] = std::move(t);
  return hex;
}

// Summed afresh on each call, so there is no running total to keep in step. Attachments count the
// bytes received so far, and a blob's previous ciphertext is not counted.
uint64_t Server::stored_bytes(const Account& a) const {
  uint64_t n = 0;
  for (const auto& [id, b] : a.blobs) n += b.size;
  for (const auto& [id, at] : a.attachments) n += at.bytes.size();
  return n;
}

// With a horizon of 10 s, a tombstone deleted at 1,000 ms goes once the clock reaches 11,000 ms.
// The floor and the id have to be recorded before erase destroys the entry: the floor lets pull
// refuse cursors that missed the deletion, and the id lets a blob read answer 410 instead of 404.
void Server::reclaim_expired(Account& a) {
  int64_t horizon = opt_.tombstone_horizon_s * 1000;
  int64_t now = server_time_ms() + clock_offset_ms_;
  for (auto it = a.blobs.begin(); it != a.blobs.end();) {
    if (it->second.tombstone && it->second.deleted_at_ms + horizon <= now) {
      a.reclaim_floor = std::max(a.reclaim_floor, it->second.seq);
      a.reclaimed.insert(it->first);
      it = a.blobs.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- dispatch ----

Response Server::dispatch(Request& r, Conn& c, const Rule* rule) {
  const std::string& p = r.path;
  // Held until the reply is built, so each request sees and changes the state as one step. The
  // handlers keep references into accounts_ and rely on that.
  std::lock_guard lock(mu_);
  if (p.starts_with("/auth/")) return handle_auth(r, c, rule);
  if (p == "/account/status") {
    if (r.method != "GET") return error_reply(405, "method_not_allowed");
    Response refusal;
    auto t = token_of(r, refusal);
    if (!t) return refusal;
    Account& a = accounts_[t->account];
    uint64_t devices = std::count_if(a.devices.begin(), a.devices.end(),
                                     [](const auto& d) { return !d.second.retired; });
    // Counts the other accounts this one owns or belongs to. The single condition counts an
    // account once even when both are true.
    uint64_t vaults = 0;
    for (const auto& [id, acct] : accounts_)
      if (id != t->account && (acct.owner_person == t->account || acct.members.count(t->account))) ++vaults;
    return json_reply(200, {{"stored_bytes", stored_bytes(a)}, {"device_count", devices},
                            {"frozen", a.frozen}, {"quota_bytes", a.quota_bytes},
                            {"max_devices", a.max_devices}, {"person", a.person},
                            {"vault_count", vaults}});
  }
  if (p.starts_with("/sync/")) return handle_sync(r, rule);
  if (p.starts_with("/attachments/")) return handle_attachment(r, rule);
  if (p == "/vault.meta") return handle_vault_meta(r);
  if (p.starts_with("/b2b/")) return handle_b2b(r);
  return error_reply(404, "not_found");
}

// ---- enrolment, SCRAM and devices ----

Response Server::handle_auth(Request& r, Conn& c, const Rule* rule) {
  // The device routes are split off before the POST check because listing devices is a GET.
  // Installing a credential stays here, as it is a POST with a verifier like the routes below.
  if (r.path.starts_with("/auth/devices") && r.path != "/auth/devices/credential") return handle_devices(r);
  if (r.method != "POST") return error_reply(405, "method_not_allowed");
  auto body = parse_body(r);
  if (!body || !body->is_object()) return bad_request();
  const json& j = *body;

  if (r.path == "/auth/register") {
    std::string acct = lower(str(j, "account_hash_hex"));
    std::string user = str(j, "username");
    if (!is_hex(acct, 32) || user.empty() || !valid_verifier(j)) return bad_request();
    auto it = accounts_.find(acct);
    // An account that exists without a verifier, for instance one claimed through account_for,
    // still counts as fresh, so its first registration is asked for the invite code when one is
    // configured.
    bool fresh = it == accounts_.end() || it->second.verifiers.empty();
    if (!fresh && it->second.verifiers.count(user)) return error_reply(409, "already_registered");
    if (fresh && !opt_.invite_code.empty()) {
      std::string code = str(j, "invite_code");
      if (code.empty()) return error_reply(403, "invite_code_required");
      if (code != opt_.invite_code) return error_reply(403, "invite_code_invalid");
    }
    accounts_[acct].verifiers[user] = verifier_of(j);
    save();
    return json_reply(200, json::object());
  }

  if (r.path == "/auth/scram/init") {
    std::string acct = lower(str(j, "account_hash_hex"));
    std::string user = str(j, "username"), nonce = str(j, "client_nonce");
    auto it = accounts_.find(acct);
    if (nonce.empty() || it == accounts_.end() || !it->second.verifiers.count(user))
      return error_reply(401, "unauthenticated");
    int64_t now = now_ms();
    // Handshakes live for 300,000 ms, five minutes, and are swept when a new one starts. Above
    // 10,000 the whole table is dropped, so logins in progress get 401 at the final step and have
    // to start again.
    std::erase_if(handshakes_, [&](const auto& h) { return h.second.created_ms + 300000 < now; });
    if (handshakes_.size() > 10000) handshakes_.clear();
    // The combined nonce is the client's own nonce followed by 36 random hex digits, so the client
    // can recognise its part. The verifier is copied, so a re-key between the two steps does not
    // disturb this login. Channel binding is expected on TLS unless a rule omits it.
    Handshake h{acct, user, nonce, nonce + hex_encode(random_bytes(18)), it->second.verifiers[user],
                c.tls() && !(rule && rule->spec.value("cbind", std::string()) == "omit"), now};
    std::string id = hex_encode(random_bytes(16));
    json reply{{"handshake_id", id}, {"combined_nonce", h.combined_nonce},
               {"salt_hex", h.verifier.salt_hex}, {"iterations", h.verifier.iterations}};
    if (h.cbind) reply["cbind"] = "tls-exporter";
    handshakes_[id] = std::move(h);
    return json_reply(200, reply);
  }

  if (r.path == "/auth/scram/final") {
    auto hit = handshakes_.find(str(j, "handshake_id"));
    if (hit == handshakes_.end()) return error_reply(401, "unauthenticated");
    // Copied and erased before anything is checked, so a handshake serves one attempt. After a
    // failure the client has to go back to init for a new nonce.
    Handshake h = hit->second;
    handshakes_.erase(hit);
    std::string device = lower(str(j, "device_id_hex"));
    if (!is_hex(device, 32)) return bad_request();
    // client_final = "c=" cb ",r=" nonce ",p=" proof, nothing else.
    std::string cf = str(j, "client_final");
    // For "c=AAA,r=N,p=P" r1 is 5 and p1 is 9, which gives cb "AAA", the nonce "N" and the proof
    // "P". Refusing p1 < r1 keeps the length p1 - r1 - 3 from wrapping around.
    size_t r1 = cf.find(",r="), p1 = cf.find(",p=");
    if (!cf.starts_with("c=") || r1 == std::string::npos || p1 == std::string::npos || p1 < r1)
      return error_reply(401, "unauthenticated");
    std::string cb = cf.substr(2, r1 - 2), nonce = cf.substr(r1 + 3, p1 - r1 - 3);
    auto proof = b64_decode(cf.substr(p1 + 3));
    std::string binding;
    if (h.cbind) {
      auto e = c.exporter();
      if (!e) return error_reply(401, "channel_binding_mismatch");
      binding = *e;
    }
    // Without channel binding the binding is empty, but the client still has to send the encoded
    // "p=tls-exporter,," prefix. With it, the exporter value of this connection must match, so a
    // login relayed over another TLS connection fails here.
    if (cb != b64_encode("p=tls-exporter,," + binding)) return error_reply(401, "channel_binding_mismatch");
    if (nonce != h.combined_nonce || !proof || proof->size() != 32) return error_reply(401, "unauthenticated");
    // Rebuilds the text the client signed: its first message, the server's reply, and the final
    // message up to the proof. It must match byte for byte, so changing the format or order of a
    // field in init breaks each login.
    std::string auth_message = "n=" + h.username + ",r=" + h.client_nonce + ",r=" + h.combined_nonce +
                               ",s=" + b64_encode(*hex_decode(h.verifier.salt_hex)) +
                               ",i=" + std::to_string(h.verifier.iterations) + "," +
                               cf.substr(0, p1);
    std::string stored = *hex_decode(h.verifier.stored_key_hex);
    std::string client_sig = hmac_sha256(stored, auth_message);
    std::string client_key(32, '\0');
    // The proof is the client key XORed with the signature, so the same XOR gives the key back,
    // and its SHA-256 has to equal the stored key. The proof was checked to be 32 bytes above,
    // which keeps the index in range. CRYPTO_memcmp takes the same time wherever the bytes differ.
    for (size_t i = 0; i < 32; ++i) client_key[i] = char((*proof)[i] ^ client_sig[i]);
    if (CRYPTO_memcmp(sha256(client_key).data(), stored.data(), 32) != 0)
      return error_reply(401, "unauthenticated");
    // Returned so that the client can check that the server holds the server key for this login.
    std::string server_sig = hmac_sha256(*hex_decode(h.verifier.server_key_hex), auth_message);

    Account& a = accounts_[h.account];
    // Checked after the proof, so that a caller who has not shown the credential does not learn
    // that the account is frozen.
    if (a.frozen) return error_reply(403, "frozen");
    auto d = a.devices.find(device);
    if (d == a.devices.end()) {
      // Retired devices do not count towards the limit: with max_devices 2, one live and one
      // retired device leave room for one more. With no live device the newcomer is approved at
      // once; otherwise it waits unless auto_approve is set.
      size_t live = std::count_if(a.devices.begin(), a.devices.end(),
                                  [](const auto& x) { return !x.second.retired; });
      if (live >= a.max_devices) return error_reply(403, "device_limit");
      d = a.devices.emplace(device, Device{live == 0 || a.auto_approve, false}).first;
    } else if (d->second.retired) {
      return error_reply(401, "device_revoked");
    }
    json reply{{"approved", d->second.approved}, {"server_signature_b64", b64_encode(server_sig)}};
    // A device awaiting approval gets the server signature but no token, so it has to log in again
    // once another device has approved it.
    if (d->second.approved) reply["token_hex"] = mint_token({h.account, device, "", "device"});
    save();
    return json_reply(200, reply);
  }

  // The routes above work without a token; those from here on need one.
  Response refusal;
  auto t = token_of(r, refusal);
  if (!t) return refusal;

  if (r.path == "/auth/verifier") {
    std::string user = str(j, "username");
    if (user.empty() || !valid_verifier(j)) return bad_request();
    // A re-key replaces the login credential of the account in scope (the
    // bearer's own, or the one named by "account="): its verifier under the
    // account's own user name. Other user names are refused, so a client
    // cannot overwrite a device's or another principal's credential.
    auto acct = account_for(r, *t, refusal);
    if (!acct) return refusal;
    if (lower(user) != *acct) return bad_request();
    accounts_[*acct].verifiers[*acct] = verifier_of(j);
    save();
    return json_reply(200, json::object());
  }

  if (r.path == "/auth/devices/credential") {
    std::string device = lower(str(j, "device_id_hex"));
    std::string user = str(j, "username");
    // The user name has to be "dev:" and the device id in lower case, which ties the credential to
    // that one device.
    if (!is_hex(device, 32) || user != "dev:" + device || !valid_verifier(j)) return bad_request();
    Account& a = accounts_[t->account];
    if (a.verifiers.count(user)) return error_reply(409, "already_installed");
    a.verifiers[user] = verifier_of(j);
    a.person = true;
    // Installed by a signed-in device, so the new device is approved.
    auto& dev = a.devices[device];
    // A retired device stays retired: installing a credential does not bring it back.
    if (!dev.retired) dev.approved = true;
    save();
    return json_reply(200, json::object());
  }
  return error_reply(404, "not_found");
}

// Works on the token's own account and takes no "account" parameter, so a vault member cannot
// manage the vault's devices through it.
Response Server::handle_devices(Request& r) {
  Response refusal;
  auto t = token_of(r, refusal);
  if (!t) return refusal;
  Account& a = accounts_[t->account];
  if (r.path == "/auth/devices") {
    if (r.method != "GET") return error_reply(405, "method_not_allowed");
    json list = json::array();
    for (const auto& [id, d] : a.devices)
      list.push_back({{"device_id_hex", id}, {"approved", d.approved}, {"retired", d.retired},
                      {"is_current", id == t->device}});
    return json_reply(200, {{"devices", list}});
  }
  bool approve = r.path == "/auth/devices/approve";
  if (!approve && r.path != "/auth/devices/revoke") return error_reply(404, "not_found");
  if (r.method != "POST") return error_reply(405, "method_not_allowed");
  auto body = parse_body(r);
  if (!body || !body->is_object()) return bad_request();
  auto it = a.devices.find(lower(str(*body, "device_id_hex")));
  if (it == a.devices.end()) return error_reply(404, "device_not_found");
  if (approve) {
    if (it->second.retired) return error_reply(409, "device_retired");
    it->second.approved = true;
  } else {
    // The entry is marked and not erased because token_of and the final SCRAM step look for the
    // flag. If it were gone, old tokens would pass again and the device could enrol as a new one.
    it->second.retired = true;
    it->second.approved = false;
  }
  save();
  return json_reply(200, json::object());
}

// ---- sync data plane ----

Response Server::handle_sync(Request& r, const Rule* rule) {
  Response refusal;
  auto t = token_of(r, refusal);
  if (!t) return refusal;
  // Handled before account_for, so opening a stream or sending frames neither claims an account
  // nor reclaims tombstones.
  if (r.path == "/sync/poke" || r.path == "/sync/awareness") {
    if (r.path == "/sync/awareness" && r.method == "POST") {
      auto body = parse_body(r);
      // On this non-const body, [] inserts null for a missing member, so an absent "frames" fails
      // is_array() and gets the same 400 as a wrong type.
      if (!body || !body->is_object() || !(*body)["frames"].is_array()) return bad_request();
      const json& frames = (*body)["frames"];
      if (frames.size() > kMaxAwarenessFrames) return error_reply(413, "too_many_frames");
      // Frames are collected first and delivered after the loop, so a bad one at the end of the
      // list means none are sent.
      std::vector<std::pair<std::string, std::string>> batch;
      for (const auto& f : frames) {
        if (!f.is_object()) return bad_request();
        std::string room = lower(str(f, "room_id_hex")), frame = str(f, "frame_b64");
        auto raw = b64_decode(frame);
        if (!is_hex(room, 32) || !raw) return bad_request();
        if (raw->size() > kMaxFrameBytes) return error_reply(413, "frame_too_large");
        batch.emplace_back(room, frame);
      }
      if (rule && rule->spec.value("reverse", false)) std::reverse(batch.begin(), batch.end());
      // A duplicating rule delivers each frame twice in a row, while the reply still counts the
      // frames as they were sent in.
      int copies = rule && rule->spec.value("duplicate", false) ? 2 : 1;
      for (const auto& [room, frame] : batch)
        for (int k = 0; k < copies; ++k) deliver_frame(room, frame);
      return json_reply(200, {{"accepted", batch.size()}});
    }
    if (r.method != "GET") return error_reply(405, "method_not_allowed");
    // The reply carries no body here; it names the stream, the token and the rooms to follow.
    Response s;
    s.stream = r.path == "/sync/poke" ? Response::Stream::Poke : Response::Stream::Awareness;
    s.token = lower(r.bearer());
    if (s.stream == Response::Stream::Awareness && r.params.count("rooms")) {
      const std::string& rooms = r.params["rooms"];
      // Running while a <= size makes an empty list or a trailing comma yield an empty room id,
      // which is_hex refuses, so both get 400.
      for (size_t a = 0; a <= rooms.size();) {
        size_t b = rooms.find(',', a);
        if (b == std::string::npos) b = rooms.size();
        std::string room = lower(rooms.substr(a, b - a));
        if (!is_hex(room, 32)) return bad_request();
        s.rooms.push_back(room);
        a = b + 1;
      }
      if (s.rooms.size() > 64) return error_reply(413, "too_many_rooms");
    }
    return s;
  }

  auto acct = account_for(r, *t, refusal);
  if (!acct) return refusal;
  Account& a = accounts_[*acct];
  // Runs before each of the routes below, so pull, reads and push see the same floor and the same
  // set of blobs within a request.
  reclaim_expired(a);

  if (r.path == "/sync/pull") {
    if (r.method != "GET") return error_reply(405, "method_not_allowed");
    uint64_t cursor = 0;
    if (r.params.count("cursor")) {
      auto c = parse_u64(r.params["cursor"]);
      if (!c) return bad_request();
      cursor = *c;
    }
    // A cursor below the reclaim floor has missed deletions that are gone.
    // A reconciling pull does not need them: its pages go on with a listing
    // from 0 that the device takes as the whole of what is held.
    const bool reconcile = r.params.count("reconcile") && r.params["reconcile"] == "1";
    // With a counter of 9 and a floor of 5, cursor 10 is refused because it was never handed out,
    // and 3 because deletions are missing; 0 and 5 are accepted. Reconcile lifts the second
    // refusal but not the first.
    if (cursor > a.seq || (cursor > 0 && cursor < a.reclaim_floor && !reconcile))
      return error_reply(410, "cursor_expired");
    // Holds pointers to the map's own keys, so no blob may be erased before the loop below has
    // finished. Sorting goes by change number, which is the order a cursor needs.
    std::vector<std::pair<uint64_t, const std::string*>> changed;
    for (const auto& [id, b] : a.blobs)
      if (b.seq > cursor) changed.emplace_back(b.seq, &id);
    std::sort(changed.begin(), changed.end());
    // With a page size of 2 and changes 4, 6 and 9, a pull from 0 lists 4 and 6 and returns cursor
    // 6; the next pull lists 9 and returns the counter.
    const bool last_page = changed.size() <= opt_.page_size;
    if (!last_page) changed.resize(opt_.page_size);
    json metas = json::array();
    uint64_t next = cursor;
    for (const auto& [seq, id] : changed) {
      const Blob& b = a.blobs[*id];
      json m{{"uuid_hex", *id}, {"version", b.version}, {"content_nonce_hex", b.nonce_hex}, {"size", b.size}};
      if (!b.attachment_id_hex.empty()) m["attachment_id_hex"] = b.attachment_id_hex;
      metas.push_back(m);
      next = seq;
    }
    // The page that lists the newest change held ends at the counter: what
    // lies above its last entry was reclaimed, and a cursor left below the
    // reclaim floor would be refused by the very next pull.
    if (last_page) next = a.seq;
    // The cursor is already settled, so an entry left out by a fault is one the client's next pull
    // will not offer again.
    apply_listing_faults(rule, metas);
    json head = nullptr;
    if (a.head_record_b64) {
      std::string record = *a.head_record_b64;
      // The id is taken from the untouched record. flip_record then serves bytes that no longer
      // hash to that id, while wrong_id leaves the record alone and alters the id.
      std::string id = hex_encode(sha256(*b64_decode(record)));
      std::string hf = rule ? rule->spec.value("head", std::string()) : std::string();
      if (hf == "wrong_id") id[0] = id[0] == '0' ? '1' : '0';
      if (hf == "flip_record") {
        auto bytes = *b64_decode(record);
        if (!bytes.empty()) bytes[bytes.size() / 2] ^= 1;
        record = b64_encode(bytes);
      }
      head = {{"record_b64", record}, {"head_id_hex", id}};
    }
    return json_reply(200, {{"metas", metas}, {"next_cursor", next}, {"head", head}});
  }

  if (r.path == "/sync/blob") {
    if (r.method != "GET") return error_reply(405, "method_not_allowed");
    std::string id = lower(r.params["id"]);
    if (!is_hex(id, 32)) return bad_request();
    auto it = a.blobs.find(id);
    // A blob that was held and reclaimed answers 410, and an id not known at all answers 404, so a
    // client can tell a finished deletion from a wrong id.
    if (it == a.blobs.end()) return a.reclaimed.count(id) ? error_reply(410, "blob_reclaimed") : error_reply(404, "not_found");
    return json_reply(200, {{"ciphertext_b64", served_bytes(rule, it->second)}});
  }

  if (r.path == "/sync/blobs") {
    if (r.method != "POST") return error_reply(405, "method_not_allowed");
    auto body = parse_body(r);
    if (!body || !body->is_object() || !(*body)["blob_ids_hex"].is_array()) return bad_request();
    const json& ids = (*body)["blob_ids_hex"];
    if (ids.size() > kMaxBatchIds) return error_reply(413, "too_many_ids");
    json blobs = json::array(), omitted = json::array();
    // A malformed id fails the whole request, but one that is not held goes to "omitted" with its
    // reason, so each requested id is answered in one list or the other.
    for (const auto& v : ids) {
      if (!v.is_string() || !is_hex(v.get<std::string>(), 32)) return bad_request();
      std::string id = lower(v.get<std::string>());
      auto it = a.blobs.find(id);
      if (it != a.blobs.end())
        blobs.push_back({{"blob_id_hex", id}, {"ciphertext_b64", served_bytes(rule, it->second)}});
      else
        omitted.push_back({{"blob_id_hex", id}, {"error_code", a.reclaimed.count(id) ? "blob_reclaimed" : "not_found"}});
    }
    if (rule && rule->spec.contains("listing") && rule->spec["listing"].value("reverse", false))
      std::reverse(blobs.begin(), blobs.end());
    return json_reply(200, {{"blobs", blobs}, {"omitted", omitted}});
  }

  if (r.path == "/sync/push") {
    if (r.method != "POST") return error_reply(405, "method_not_allowed");
    auto body = parse_body(r);
    if (!body || !body->is_object()) return bad_request();
    const json& j = *body;
    // "blobs" may be absent, in which case the push can still replace the head record alone.
    if (j.contains("blobs") && !j["blobs"].is_array()) return bad_request();
    if (a.frozen) return error_reply(403, "frozen");
    struct Incoming { std::string id, nonce, cipher, attachment; uint64_t base; bool tomb; uint64_t size; };
    std::vector<Incoming> in;
    std::set<std::string> seen;
    for (const auto& b : j.value("blobs", json::array())) {
      if (!b.is_object() || !has_u64(b, "base_version")) return bad_request();
      Incoming x{lower(str(b, "blob_id_hex")), lower(str(b, "content_nonce_hex")), str(b, "ciphertext_b64"),
                 lower(str(b, "attachment_id_hex")), b["base_version"].get<uint64_t>(),
                 b.value("tombstone", false), 0};
      auto raw = b64_decode(x.cipher);
      // An id may appear once per batch. The base versions are compared with the state before the
      // batch, so a second change to the same blob would be checked against a version the first
      // one had replaced.
      if (!is_hex(x.id, 32) || !is_hex(x.nonce, 48) || !raw || !b["ciphertext_b64"].is_string() ||
          (!x.attachment.empty() && !is_hex(x.attachment, 64)) || !seen.insert(x.id).second)
        return bad_request();
      x.size = raw->size();
      // A blob that names an attachment already held is given the attachment's total as its size
      // in place of its ciphertext length.
      if (!x.attachment.empty()) {
        auto at = a.attachments.find(x.attachment);
        if (at != a.attachments.end()) x.size = at->second.total;
      }
      in.push_back(std::move(x));
    }
    // The whole batch commits or nothing does.
    uint64_t grown = 0, freed = 0;
    for (const auto& x : in) {
      // A blob that is not held has version 0, so a new one is pushed with base_version 0 and a
      // change to version 7 with 7. If another device pushed in between, the version has moved on
      // and the whole batch gets 409.
      auto it = a.blobs.find(x.id);
      uint64_t current = it == a.blobs.end() ? 0 : it->second.version;
      if (x.base != current) return error_reply(409, "blob_stale");
      grown += x.size;
      if (it != a.blobs.end()) freed += it->second.size;
    }
    // A head is identified by the SHA-256 of its decoded record, and 64 zeros stand for no head
    // yet. The pushed record has to name this value as its predecessor, so two devices cannot both
    // build on the same head.
    std::string current_head = a.head_record_b64 ? hex_encode(sha256(*b64_decode(*a.head_record_b64))) : kZeroHead;
    std::optional<std::string> record;
    if (j.contains("new_head") && !j["new_head"].is_null()) {
      const json& h = j["new_head"];
      if (!h.is_object() || !is_hex(str(h, "prev_head_hash_hex"), 64) || !b64_decode(str(h, "record_b64")))
        return bad_request();
      if (lower(str(h, "prev_head_hash_hex")) != current_head) return error_reply(409, "head_stale");
      record = str(h, "record_b64");
    }
    // Replaced blobs are credited before the new ones are added: 100 bytes stored, 30 replaced by
    // 50, is 120 against the quota. The subtraction cannot wrap, as each freed blob is part of the
    // stored sum and ids are unique in the batch.
    if (stored_bytes(a) - freed + grown > a.quota_bytes) return error_reply(507, "quota_exceeded");
    json results = json::array();
    int64_t now = server_time_ms() + clock_offset_ms_;
    std::vector<std::pair<std::string, uint64_t>> superseded;
    for (auto& x : in) {
      // From here on nothing is refused. The old ciphertext and version have to move to the prev
      // fields before the new values overwrite them.
      Blob& b = a.blobs[x.id];
      // An id pushed again after being reclaimed is live once more and must stop answering as
      // reclaimed.
      a.reclaimed.erase(x.id);
      // Two versions are kept per blob. With version 5 current and 2 before it, a push as 9 keeps
      // 5 as the previous one and queues the file of 2 for removal; 0 means there is no previous
      // version.
      if (b.prev_version) superseded.emplace_back(x.id, b.prev_version);
      b.prev_ciphertext_b64 = b.ciphertext_b64;
      b.prev_version = b.version;
      // The version is the account-wide change counter and not a count per blob, so it can jump
      // from 5 to 9. Pull cursors compare against the same number.
      b.seq = b.version = ++a.seq;
      b.nonce_hex = x.nonce;
      b.ciphertext_b64 = std::move(x.cipher);
      b.attachment_id_hex = x.attachment;
      b.tombstone = x.tomb;
      b.deleted_at_ms = x.tomb ? now : 0;
      b.size = x.size;
      // Blob files are saved before save() records the new versions, so the state does not refer
      // to a blob that has yet to be written.
      save_blob_file(*acct, x.id, b);
      results.push_back({{"blob_id_hex", x.id}, {"version", b.version}});
    }
    std::string head_id;
    if (record) {
      a.head_record_b64 = *record;
      head_id = hex_encode(sha256(*b64_decode(*record)));
    }
    // An empty push changes nothing, so it neither writes state nor wakes the other devices.
    if (!in.empty() || record) {
      save();
      // Only once state.json no longer names them.
      for (const auto& [id, version] : superseded) remove_blob_file(*acct, id, version);
      poke(*acct);
    }
    return json_reply(200, {{"results", results}, {"head_id_hex", head_id}});
  }
  return error_reply(404, "not_found");
}

// ---- attachments ----

Response Server::handle_attachment(Request& r, const Rule* rule) {
  Response refusal;
  auto t = token_of(r, refusal);
  if (!t) return refusal;
  std::string id = lower(r.path.substr(std::string_view("/attachments/").size()));
  if (!is_hex(id, 64)) return error_reply(404, "not_found");
  auto acct = account_for(r, *t, refusal);
  if (!acct) return refusal;
  Account& a = accounts_[*acct];
  auto it = a.attachments.find(id);

  // Tells a client how far an upload got, so that it can go on from there. x-complete is set only
  // once the full length has arrived.
  if (r.method == "HEAD") {
    Response resp;
    resp.head_only = true;
    if (it == a.attachments.end()) {
      resp.status = 404;
      return resp;
    }
    resp.set("x-uploaded-length", std::to_string(it->second.bytes.size()));
    if (it->second.complete) resp.set("x-complete", "1");
    return resp;
  }

  if (r.method == "PUT") {
    // A missing parameter reads as an empty string, which parse_u64 refuses, so both offset and
    // total are required on each chunk.
    auto offset = parse_u64(r.params["offset"]), total = parse_u64(r.params["total"]);
    if (!offset || !total) return bad_request();
    if (a.frozen) return error_reply(403, "frozen");
    if (r.body.size() > kMaxChunkBytes || *total > (1ull << 32)) return error_reply(413, "too_large");
    // The fresh entry stands in for a new attachment while the checks run, so a refused first
    // chunk leaves nothing behind in the account.
    Attachment fresh{*total, false, {}};
    Attachment& at = it == a.attachments.end() ? fresh : it->second;
    auto mismatch = [&](const char* code) {
      Response m = error_reply(409, code);
      m.set("x-uploaded-length", std::to_string(at.bytes.size()));
      return m;
    };
    if (at.total != *total) return mismatch("total_mismatch");
    // Chunks append in order, so the offset has to equal the length held. If 4,096 bytes are held,
    // a repeat at offset 0 gets 409 with x-uploaded-length 4096, and the client can resume from
    // there.
    if (*offset != at.bytes.size()) return mismatch("offset_mismatch");
    // The sum cannot overflow: the offset equals the length held by now, and both total and chunk
    // size were limited above.
    if (*offset + r.body.size() > *total) return bad_request();
    if (stored_bytes(a) + r.body.size() > a.quota_bytes) return error_reply(507, "quota_exceeded");
    Attachment& stored = a.attachments[id];
    if (it == a.attachments.end()) stored = fresh;
    // Taken before the append, as it tells save_attachment where the new bytes begin.
    size_t from = stored.bytes.size();
    stored.bytes += r.body;
    stored.complete = stored.bytes.size() == stored.total;
    save_attachment(*acct, id, stored, from);
    Response ok = json_reply(200, json::object());
    ok.set("x-uploaded-length", std::to_string(stored.bytes.size()));
    return ok;
  }

  if (r.method == "GET") {
    // An upload still in progress answers 404, the same as one that is not there, so no reader
    // gets a partial attachment.
    if (it == a.attachments.end() || !it->second.complete) return error_reply(404, "not_found");
    const std::string& bytes = it->second.bytes;
    auto range = r.header("range");
    Response resp;
    resp.set("Content-Type", "application/octet-stream");
    if (!range) {
      resp.body = bytes;
      return resp;
    }
    std::string spec = *range;
    size_t dash = spec.find('-');
    if (!spec.starts_with("bytes=") || dash == std::string::npos) return error_reply(416, "bad_range");
    // "bytes=2-5" gives 2 and 5, and "bytes=2-" runs to the last byte. The suffix form "bytes=-5"
    // has no first number and gets 416.
    auto first = parse_u64(spec.substr(6, dash - 6));
    std::string last_text = spec.substr(dash + 1);
    auto last = last_text.empty() ? std::optional<uint64_t>(bytes.empty() ? 0 : bytes.size() - 1) : parse_u64(last_text);
    // first >= size also covers an empty attachment, for which each range is refused.
    if (!first || !last || *first > *last || *first >= bytes.size()) return error_reply(416, "bad_range");
    // The end is clamped: for 10 bytes, "bytes=4-99" returns the 6 bytes 4 to 9 with "bytes
    // 4-9/10".
    uint64_t end = std::min<uint64_t>(*last, bytes.size() - 1);
    // A rule may add bytes to the body while Content-Range still states the true range, to test
    // that clients check the length.
    uint64_t extra = rule ? rule->spec.value("overlong_206", uint64_t(0)) : 0;
    resp.status = 206;
    resp.body = bytes.substr(*first, end - *first + 1);
    resp.body.append(extra, 'X');
    resp.set("Content-Range", "bytes " + std::to_string(*first) + "-" + std::to_string(end) + "/" +
                                  std::to_string(bytes.size()));
    return resp;
  }
  return error_reply(405, "method_not_allowed");
}

// ---- vault.meta ----

Response Server::handle_vault_meta(Request& r) {
  // Without a bearer the account is looked up with find(), not account_for, so this read does not
  // create or claim an account.
  if (r.method == "GET" && r.bearer().empty()) {
    std::string acct = lower(r.params["account"]);
    if (!is_hex(acct, 32)) return bad_request();
    auto it = accounts_.find(acct);
    if (it == accounts_.end() || !it->second.vault_meta) return error_reply(404, "not_found");
    Response resp;
    resp.body = *it->second.vault_meta;
    resp.set("Content-Type", "application/octet-stream");
    return resp;
  }
  Response refusal;
  auto t = token_of(r, refusal);
  if (!t) return refusal;
  auto acct = account_for(r, *t, refusal);
  if (!acct) return refusal;
  Account& a = accounts_[*acct];
  if (r.method == "GET") {
    if (!a.vault_meta) return error_reply(404, "not_found");
    Response resp;
    resp.body = *a.vault_meta;
    resp.set("Content-Type", "application/octet-stream");
    return resp;
  }
  if (r.method == "PUT") {
    // Tokens minted for vault members have the vault as their account and a role such as "member",
    // and this is where they are turned away from writing.
    if (t->role != "device" && t->role != "owner" && t->account == *acct) return error_reply(403, "not_owner");
    if (r.body.size() > 16 * 1024 * 1024) return error_reply(413, "too_large");
    a.vault_meta = r.body;
    save();
    poke(*acct);
    return json_reply(200, json::object());
  }
  return error_reply(405, "method_not_allowed");
}

// ---- shared vaults ----

Response Server::handle_b2b(Request& r) {
  Response refusal;
  auto t = token_of(r, refusal);
  if (!t) return refusal;
  auto seg = split_path(r.path);  // "b2b", ...
  for (size_t i = 1; i < seg.size(); ++i)
    if (seg[i].empty()) return error_reply(404, "not_found");
  // The token has to belong to the vault's own account and have role "device", as a login gives,
  // or "owner". Being recorded as owner_person under another account is not enough here.
  auto owner_of = [&](const std::string& acct) {
    if (t->account != acct) return false;
    return t->role == "device" || t->role == "owner";
  };

  if (seg.size() == 2 && seg[1] == "vaults") {
    if (r.method != "GET") return error_reply(405, "method_not_allowed");
    json list = json::array();
    for (const auto& [id, a] : accounts_) {
      // The owner test comes first, so a vault whose owner is also in its member list appears
      // once, as "owner".
      if (a.owner_person == t->account) list.push_back({{"account_hash_hex", id}, {"role", "owner"}});
      else if (auto m = a.members.find(t->account); m != a.members.end())
        list.push_back({{"account_hash_hex", id}, {"role", m->second}});
    }
    return json_reply(200, {{"vaults", list}});
  }

  if (seg.size() >= 3 && seg[1] == "vaults") {
    std::string acct = lower(seg[2]);
    if (!hex_decode(acct)) return error_reply(404, "not_found");
    // Parsed for every vault route, but a failure counts only where a route tests body. The
    // profile upload below takes raw bytes from r.body.
    auto body = parse_body(r);

    if (seg.size() == 4 && seg[3] == "members" && r.method == "POST") {
      if (!body || !body->is_object()) return bad_request();
      std::string person = lower(str(*body, "person_id_hex")), role = str(*body, "role");
      if (!is_hex(person, 32) || role.empty()) return bad_request();
      auto it = accounts_.find(acct);
      // Unclaimed means no login, no owner and no members. On such a vault a person may add
      // themselves and become its owner; adding someone else needs access.
      bool unclaimed = it == accounts_.end() ||
                       (it->second.verifiers.empty() && it->second.owner_person.empty() && it->second.members.empty());
      if (!may_access(*t, acct) && !(unclaimed && t->account == person)) return error_reply(403, "forbidden");
      Account& a = accounts_[acct];
      if (unclaimed && a.owner_person.empty() && t->account == person) a.owner_person = person;
      a.members[person] = role;
      // The token acts for the vault's account and remembers the person, which is what lets the
      // removal below find it again.
      std::string token = mint_token({acct, "", person, role});
      save();
      return json_reply(200, {{"token_hex", token}});
    }
    if (seg.size() == 5 && seg[3] == "members" && r.method == "DELETE") {
      if (!owner_of(acct)) return error_reply(403, "not_owner");
      std::string person = lower(seg[4]);
      Account& a = accounts_[acct];
      if (!a.members.erase(person)) return error_reply(404, "not_found");
      // token_of looks only at tokens_ for these tokens, so without this a removed member could go
      // on using the vault. The person's tokens for other accounts are kept.
      std::erase_if(tokens_, [&](const auto& kv) { return kv.second.account == acct && kv.second.person == person; });
      save();
      return json_reply(200, json::object());
    }
    if (seg.size() == 4 && seg[3] == "retire" && r.method == "POST") {
      if (!owner_of(acct)) return error_reply(403, "not_owner");
      if (!body || !body->is_object() || !(*body)["reclaim_sync_ids_hex"].is_array()) return bad_request();
      Account& a = accounts_[acct];
      for (const auto& v : (*body)["reclaim_sync_ids_hex"]) {
        if (!v.is_string()) return bad_request();
        std::string id = lower(v.get<std::string>());
        auto it = a.blobs.find(id);
        if (it != a.blobs.end()) {
          // Has the same effect as an expired tombstone in reclaim_expired: the floor rises to the
          // blob's change number before the entry is erased, so devices with older cursors have to
          // reconcile. Ids that are not held are passed over.
          a.reclaim_floor = std::max(a.reclaim_floor, it->second.seq);
          a.blobs.erase(it);
          a.reclaimed.insert(id);
        }
      }
      a.retirements.push_back(*body);
      save();
      poke(acct);
      return json_reply(200, json::object());
    }
    if (seg.size() == 5 && seg[3] == "group-packages") {
      std::string person = lower(seg[4]);
      Account& a = accounts_[acct];
      if (r.method == "PUT") {
        if (!owner_of(acct)) return error_reply(403, "not_owner");
        if (!body || !body->is_object() || !has_u64(*body, "epoch") || !b64_decode(str(*body, "package_b64")))
          return bad_request();
        // One package is held per person, so a new epoch replaces the one before it.
        a.group_packages[person] = {{"epoch", (*body)["epoch"]}, {"package_b64", str(*body, "package_b64")}};
        save();
        poke(acct);
        return json_reply(200, json::object());
      }
      if (r.method == "GET") {
        // A person may fetch their own package with their own token; for anyone else's the vault
        // owner is required.
        if (t->account != person && !owner_of(acct)) return error_reply(403, "forbidden");
        auto it = a.group_packages.find(person);
        if (it == a.group_packages.end()) return error_reply(404, "not_found");
        return json_reply(200, it->second);
      }
      return error_reply(405, "method_not_allowed");
    }
    if (seg.size() == 4 && seg[3] == "invites" && r.method == "GET") {
      if (!owner_of(acct)) return error_reply(403, "not_owner");
      json list = json::array();
      for (const auto& inv : invites_)
        if (inv.vault_hex == acct)
          list.push_back({{"invite_id_hex", inv.id_hex}, {"recipient_person_id_hex", inv.recipient_hex},
                          {"claimed", inv.claimed}, {"declined", inv.declined}});
      return json_reply(200, {{"invites", list}});
    }
    if (seg.size() == 5 && seg[3] == "profiles") {
      std::string profile = lower(seg[4]);
      if (!hex_decode(profile)) return error_reply(404, "not_found");
      // Remembered before accounts_[acct] creates the entry. An unknown vault then goes to the
      // account asking for it, as in account_for.
      bool known = accounts_.count(acct) > 0;
      if (known && !may_access(*t, acct)) return error_reply(403, "forbidden");
      Account& a = accounts_[acct];
      if (!known) a.owner_person = t->account;
      if (r.method == "GET") {
        auto it = a.profiles.find(profile);
        if (it == a.profiles.end()) return error_reply(404, "not_found");
        Response resp;
        resp.body = it->second;
        resp.set("Content-Type", "application/octet-stream");
        return resp;
      }
      if (r.method == "PUT") {
        if (r.body.size() > 16 * 1024 * 1024) return error_reply(413, "too_large");
        a.profiles[profile] = r.body;
        save();
        return json_reply(200, json::object());
      }
      return error_reply(405, "method_not_allowed");
    }
    return error_reply(404, "not_found");
  }

  if (seg.size() >= 2 && seg[1] == "invites") {
    if (seg.size() == 2 && r.method == "POST") {
      if (t->role != "device" && t->role != "owner") return error_reply(403, "not_owner");
      auto body = parse_body(r);
      if (!body || !body->is_object()) return bad_request();
      std::string recipient = lower(str(*body, "recipient_person_id_hex"));
      if (!is_hex(recipient, 32) || !b64_decode(str(*body, "payload_b64"))) return bad_request();
      // The inviting vault is the token's own account, not a value from the body. A new invite is
      // neither claimed nor declined.
      Invite inv{hex_encode(random_bytes(16)), t->account, recipient, str(*body, "payload_b64")};
      invites_.push_back(inv);
      save();
      return json_reply(200, {{"invite_id_hex", inv.id_hex}});
    }
    if (seg.size() == 2 && r.method == "GET") {
      json list = json::array();
      for (const auto& inv : invites_)
        if (inv.recipient_hex == t->account && !inv.declined)
          list.push_back({{"invite_id_hex", inv.id_hex}, {"vault_account_hash_hex", inv.vault_hex},
                          {"claimed", inv.claimed}});
      return json_reply(200, {{"invites", list}});
    }
    std::string id = seg.size() >= 3 ? lower(seg[2]) : "";
    auto inv = std::find_if(invites_.begin(), invites_.end(), [&](const Invite& i) { return i.id_hex == id; });
    // Two requests are served here: POST on the invite's "claim" path and DELETE on the invite
    // itself. Anything else is 404 before the invite is looked at.
    bool claim = seg.size() == 4 && seg[3] == "claim" && r.method == "POST";
    bool decline = seg.size() == 3 && r.method == "DELETE";
    if (!claim && !decline) return error_reply(404, "not_found");
    if (inv == invites_.end()) return error_reply(404, "not_found");
    bool recipient = inv->recipient_hex == t->account;
    // The recipient may claim or decline; the vault's owner may only decline, which withdraws the
    // invite.
    if (!recipient && !(decline && owner_of(inv->vault_hex))) return error_reply(403, "forbidden");
    // A claim whose answer was lost is answered again to its recipient while
    // the recipient is still a member; anything else on a used invite is 409.
    auto& members = accounts_[inv->vault_hex].members;
    bool reclaim = claim && recipient && inv->claimed && members.count(t->account);
    // Claimed and declined are both final. A member who was removed is no longer in members, so an
    // old invite does not let them back in.
    if ((inv->claimed && !reclaim) || inv->declined) return error_reply(409, "invite_used");
    if (decline) {
      inv->declined = true;
      save();
      return json_reply(200, json::object());
    }
    inv->claimed = true;
    // A repeated claim leaves the membership alone, as the role may have been changed since the
    // first one.
    if (!reclaim) members[t->account] = "member";
    // Each successful claim mints a new token, and one from an earlier claim stays valid beside
    // it.
    std::string token = mint_token({inv->vault_hex, "", t->account, "member"});
    save();
    return json_reply(200, {{"payload_b64", inv->payload_b64}, {"vault_account_hash_hex", inv->vault_hex},
                            {"token_hex", token}});
  }
  return error_reply(404, "not_found");
}

}  // namespace zts
