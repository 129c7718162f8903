// What a publishing cycle owes after a local re-key: the verifier once the
// re-based head has landed, and the tombstones of the stranded blobs; and
// the bound on how long a pull keeps an unverifiable head.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/planes/rekey_rebase.h"
#include "core/plugins/sync/state/engine.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

using json = nlohmann::json;

// Answers each request with the next scripted reply and keeps what it got.
class ScriptedServer final : public SyncTransport {
 public:
  // One recorded request. `body` is a discarded JSON value when the bytes did not parse, since
  // parsing here does not throw.
  struct Seen {
    HttpMethod method;
    std::string path;
    json body;
  };
  std::deque<std::pair<uint16_t, std::string>> replies;
  std::vector<Seen> seen;

  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                 const HeaderList&, ByteView body, Bearer) override {
    // Recorded before the reply is looked up, so a request nobody scripted still shows up in
    // `seen`.
    seen.push_back({method, std::string(path), json::parse(std::string(body.begin(), body.end()), nullptr, false)});
    // Once the script runs out the peer looks unreachable, so an unexpected extra request fails
    // instead of getting an invented answer.
    if (replies.empty()) return std::unexpected(TransportError::Network);
    auto [status, text] = replies.front();
    replies.pop_front();
    return AnswerWithHeaders{status, {}, Bytes(text.begin(), text.end())};
  }
  // The event stream and the channel-bound request are not scripted; both fail, so code that took
  // those paths would not succeed by accident.
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }
};

const std::array<uint8_t, 16> kVault = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A fixed key with the bytes 0x40 to 0x5f, so the expected verifier can be derived again in the
// test.
Key32 owner_key() {
  Key32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = uint8_t(0x40 + i);
  return k;
}

// The state right after a re-key: the rebase is armed, no head has landed and no cycle is counted.
SyncState pending_state() {
  SyncState s;
  s.rekey_rebase_pending = true;
  return s;
}

TEST(RekeyRebase, TheToleranceEndsOnceTheRebasedHeadLandedOrAfterItsCycles) {
  struct Case {
    const char* name;
    bool pending, landed;
    uint64_t cycles;
    bool tolerated;
  };
  // A head is tolerated while the rebase is pending, its head has not landed and the count is
  // below the limit. The last row shows that landing ends the tolerance even though the verifier
  // is still owed.
  const Case cases[] = {
      {"no re-key", false, false, 0, false},
      {"armed", true, false, 0, true},
      {"last allowed cycle", true, false, kRekeyRebaseMaxCycles - 1, true},
      {"cycles used up", true, false, kRekeyRebaseMaxCycles, false},
      {"head landed, verifier still owed", true, true, 1, false},
  };
  for (const auto& c : cases) {
    SyncState s;
    s.rekey_rebase_pending = c.pending;
    s.rekey_rebase_head_landed = c.landed;
    s.rekey_rebase_cycles = c.cycles;
    EXPECT_EQ(rekey_rebase_tolerates_head(s), c.tolerated) << c.name;
    // A pull counts only while heads are tolerated, so the counter stops at the limit and does not
    // move when no rebase is armed.
    note_rekey_rebase_pull(s);
    EXPECT_EQ(s.rekey_rebase_cycles, c.cycles + (c.tolerated ? 1 : 0)) << c.name;
  }
  // Pull after pull without a landed head: the bound is reached and held.
  SyncState s = pending_state();
  int tolerated = 0;
  // Tolerance is asked before the pull is noted, as the count decides about the pull at hand.
  // Twenty rounds exceed the limit, so the sum equals the limit exactly if the bound holds.
  for (int i = 0; i < 20; ++i) {
    tolerated += rekey_rebase_tolerates_head(s);
    note_rekey_rebase_pull(s);
  }
  EXPECT_EQ(tolerated, int(kRekeyRebaseMaxCycles));
  EXPECT_TRUE(s.rekey_rebase_pending) << "the verifier is still owed";
}

TEST(RekeyRebase, TheVerifierIsTheAccountsUnderTheServerAuthSubkeyAndClearsTheRebase) {
  ScriptedServer server;
  server.replies.push_back({200, "{}"});
  SyncState s = pending_state();
  // A count above zero, so the check at the end proves that success resets it.
  s.rekey_rebase_cycles = 3;
  const Key32 key = owner_key();
  // `true` says the rebase was already armed when the cycle began. With the owner key present and
  // a 200 answer, one request settles the debt and clears the three rebase fields.
  replace_rekey_verifier(server, "aa", kVault, &key, true, s);
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(server.seen[0].method, HttpMethod::Post);
  EXPECT_EQ(server.seen[0].path, "/auth/verifier");
  const json& body = server.seen[0].body;
  EXPECT_EQ(body["username"], hex_lower(kVault));
  EXPECT_EQ(body["iterations"], kScramIterations);
  // The record is the SCRAM verifier of the server-authentication subkey
  // under the salt it names.
  const Key32 credential = derive_subkey_v1(key.span(), SubkeyLabel::ServerAuth);
  // The salt cannot be known beforehand, so it is taken from the request and the verifier is
  // computed again from it. Equal keys prove that the subkey, salt and iteration count belong
  // together.
  const ScramVerifierHex expected = build_scram_verifier(body["salt_hex"].get<std::string>(), kScramIterations,
                                                         credential.view());
  EXPECT_EQ(body["stored_key_hex"], expected.stored_key_hex);
  EXPECT_EQ(body["server_key_hex"], expected.server_key_hex);
  // 32 hex digits are a 16-byte salt.
  EXPECT_EQ(body["salt_hex"].get<std::string>().size(), 32u);
  EXPECT_FALSE(s.rekey_rebase_pending);
  EXPECT_FALSE(s.rekey_rebase_head_landed);
  EXPECT_EQ(s.rekey_rebase_cycles, 0u);
}

TEST(RekeyRebase, WithoutTheOwnerKeyOrOnAFailureTheVerifierStaysOwedButTheHeadCountsAsLanded) {
  const Key32 key = owner_key();
  {
    ScriptedServer server;
    SyncState s = pending_state();
    // A null owner key is a normal case: the head is marked as landed, the verifier stays owed,
    // and nothing is sent.
    replace_rekey_verifier(server, "aa", kVault, nullptr, true, s);
    EXPECT_TRUE(server.seen.empty()) << "no owner root key: no request";
    EXPECT_TRUE(s.rekey_rebase_pending);
    EXPECT_TRUE(s.rekey_rebase_head_landed);
    EXPECT_FALSE(rekey_rebase_tolerates_head(s)) << "the re-based head is there; heads verify again";
  }
  // A refusal and a server error end alike: after one request the rebase stays pending, but the
  // head counts as landed, so tolerance does not come back.
  for (uint16_t status : {uint16_t(401), uint16_t(500)}) {
    ScriptedServer server;
    server.replies.push_back({status, "{}"});
    SyncState s = pending_state();
    replace_rekey_verifier(server, "aa", kVault, &key, true, s);
    EXPECT_EQ(server.seen.size(), 1u);
    EXPECT_TRUE(s.rekey_rebase_pending) << status << ": retried by the next publishing cycle";
    EXPECT_TRUE(s.rekey_rebase_head_landed);
  }
  {
    // Armed during this cycle (not at its start): nothing yet.
    ScriptedServer server;
    // The head published in this cycle may predate the re-key, so with the flag false neither the
    // request nor the landed mark may happen.
    SyncState s = pending_state();
    replace_rekey_verifier(server, "aa", kVault, &key, false, s);
    EXPECT_TRUE(server.seen.empty());
    EXPECT_FALSE(s.rekey_rebase_head_landed);
  }
}

// Well-formed ids are 16 bytes and nonces 24, written as 32 and 48 lowercase hex digits.
std::string id_hex(uint8_t b) { return hex_lower(std::vector<uint8_t>(16, b)); }
std::string nonce_hex(uint8_t b) { return hex_lower(std::vector<uint8_t>(24, b)); }

TEST(RekeyRebase, StrandedBlobsGoOutAsOneTombstonePushAndMalformedOnesAreDropped) {
  ScriptedServer server;
  server.replies.push_back(
      {200, json{{"results", {{{"blob_id_hex", id_hex(1)}, {"version", 8}}, {{"blob_id_hex", id_hex(3)}, {"version", 9}}}}}
                .dump()});
  SyncState s;
  // Uppercase hex counts as malformed. The byte 0xab is needed because a nonce made of digits
  // alone would look the same in either case.
  std::string upper = nonce_hex(0xab);
  for (auto& ch : upper) ch = char(std::toupper(ch));
  // The last number is the version the tombstone replaces; it goes out as `base_version`, so 5 and
  // 7 must arrive while the 6 is dropped with its element.
  s.pending_orphan_tombstones = {{id_hex(1), nonce_hex(1), 5}, {id_hex(2), upper, 6}, {id_hex(3), nonce_hex(3), 7}};
  // Returns how many tombstones the server confirmed: two results, so 2, not the three that were
  // queued.
  EXPECT_EQ(push_orphan_tombstones(server, "aa", s), 2u);
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(server.seen[0].path, "/sync/push");
  const json& blobs = server.seen[0].body["blobs"];
  ASSERT_EQ(blobs.size(), 2u) << server.seen[0].body.dump();
  // The push carries tombstones alone: `new_head` has to be absent or null, so the published head
  // stays untouched.
  EXPECT_FALSE(server.seen[0].body.contains("new_head") && !server.seen[0].body["new_head"].is_null());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(blobs[i]["tombstone"], true);
    EXPECT_EQ(blobs[i]["blob_id_hex"], id_hex(i == 0 ? 1 : 3));
    EXPECT_EQ(blobs[i]["base_version"], i == 0 ? 5 : 7);
  }
  EXPECT_TRUE(s.pending_orphan_tombstones.empty()) << "the malformed element goes with the clear";
}

TEST(RekeyRebase, ARefusedOrphanPushIsAbandonedAndATransientOneIsKept) {
  struct Case {
    uint16_t status;
    bool kept;
  };
  // Replaces the wait between retries so the 429 case does not sleep. The setting is global, hence
  // the reset after the loop.
  set_retry_sleeper([](std::chrono::milliseconds) {});
  // 413, 409 and 507 drop the queue, and so does a 200 that confirms nothing. After 429, 401 or
  // 403 the tombstones stay for a later push.
  for (const Case c : {Case{413, false}, Case{409, false}, Case{507, false}, Case{200, false}, Case{429, true},
                       Case{401, true}, Case{403, true}}) {
    ScriptedServer server;
    // Eight equal replies, so a retry meets the same status again and not the network error of an
    // empty script.
    for (int i = 0; i < 8; ++i) server.replies.push_back({c.status, c.status == 200 ? "{\"results\":[]}" : "{}"});
    SyncState s;
    s.pending_orphan_tombstones = {{id_hex(1), nonce_hex(1), 5}};
    EXPECT_EQ(push_orphan_tombstones(server, "aa", s), 0u) << c.status;
    EXPECT_EQ(s.pending_orphan_tombstones.size(), c.kept ? 1u : 0u) << c.status;
  }
  set_retry_sleeper(nullptr);
  // Nothing usable: cleared without a request.
  ScriptedServer server;
  SyncState s;
  // The id is not 32 hex digits, so no valid element remains and the queue is emptied without
  // contacting the server.
  s.pending_orphan_tombstones = {{"short", nonce_hex(1), 1}};
  EXPECT_EQ(push_orphan_tombstones(server, "aa", s), 0u);
  EXPECT_TRUE(server.seen.empty());
  EXPECT_TRUE(s.pending_orphan_tombstones.empty());
}

TEST(RekeyRebase, TheRebaseProgressIsWrittenOnlyWhileSetAndMergedAsTheCyclesOwn) {
  SyncState s;
  // A default state writes neither progress field, so a file without a rebase stays free of them.
  const std::string plain = encode_sync_state(s);
  EXPECT_EQ(plain.find("rekey_rebase_head_landed"), std::string::npos);
  EXPECT_EQ(plain.find("rekey_rebase_cycles"), std::string::npos);
  s.rekey_rebase_pending = true;
  s.rekey_rebase_head_landed = true;
  s.rekey_rebase_cycles = 5;
  // With both fields set, the round trip must give back an equal state.
  auto back = decode_sync_state(encode_sync_state(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // A count stored as text makes the whole decode fail; it is not read as 5 or as 0.
  EXPECT_FALSE(decode_sync_state(R"({"rekey_rebase_cycles":"5"})"));

  // The file moved meanwhile (a command wrote another field); the cycle's
  // progress is carried over, the command's change kept.
  SyncState base = pending_state(), result = base, current = base;
  // The cycle began from `base` and ended in `result`, while `current` is what the file holds now.
  result.rekey_rebase_head_landed = true;
  result.rekey_rebase_cycles = 2;
  current.published_at_ms = 77;
  // What changed between `base` and `result` is applied to `current`: the landed mark and the
  // count of 2 come in, and 77 survives because the cycle left that field alone.
  merge_sync_state_delta(current, base, result);
  EXPECT_TRUE(current.rekey_rebase_head_landed);
  EXPECT_EQ(current.rekey_rebase_cycles, 2u);
  EXPECT_EQ(current.published_at_ms, 77u);
}

}  // namespace
}  // namespace zuvo::sync
