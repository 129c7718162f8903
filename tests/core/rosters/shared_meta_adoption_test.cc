// A shared vault's "vault.meta" between its members at one group-key epoch:
// the owner's new roster is published, a member takes the served one only
// when its roster is the owner's, and other epochs are not taken.
#include <gtest/gtest.h>

#include <deque>

#include "core/plugins/sync/cycle/cycle.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/rosters/roster_fixture.h"

namespace zuvo::roster_test {
namespace {

using sync::MetaAdoption;
using test_support::run;

// Serves one "vault.meta" and accepts every upload, keeping what was sent.
class MetaServer final : public sync::SyncTransport {
 public:
  explicit MetaServer(Bytes served) : served_(std::move(served)) {}
  // Path, headers and token are ignored. An upload is recorded but does not replace served_, so a
  // read after it still gets the original bytes.
  Result<sync::AnswerWithHeaders, sync::TransportError> request_with_headers(sync::HttpMethod method, std::string_view,
                                                                             const sync::HeaderList&, ByteView body,
                                                                             sync::Bearer) override {
    if (method == sync::HttpMethod::Put) {
      // The body is only a view, so it is copied to be there for comparison after the call.
      uploaded.emplace_back(body.begin(), body.end());
      return sync::AnswerWithHeaders{200, {}, {}};
    }
    return sync::AnswerWithHeaders{200, {}, served_};
  }
  // Event streams and channel-bound requests fail here, which leaves the plain requests above as
  // the only way to reach the served record.
  Result<sync::EventStream, sync::FetchError> open_event_stream(std::string_view, sync::Bearer,
                                                                std::chrono::milliseconds) override {
    return std::unexpected(sync::FetchError::TransportNetwork);
  }
  Result<sync::Answer, sync::TransportError> request_with_channel_binding(sync::HttpMethod, std::string_view,
                                                                          sync::Bearer, std::string_view, size_t,
                                                                          const sync::BodyMaker&) override {
    return std::unexpected(sync::TransportError::Network);
  }
  std::vector<Bytes> uploaded;

 private:
  Bytes served_;
};

// The local record with its roster signed by `signer` (display name
// `name`), at `epoch_shift` epochs from the local one.
Bytes served_copy(RosterVault& v, const PersonKeypair& signer, const std::string& name, int epoch_shift = 0) {
  // Building on the local file confines the differences to the roster and, when shifted, the
  // epoch.
  auto ext = parse_vault_meta_ext(read_file(v.root / "vault.meta"));
  EXPECT_TRUE(ext);
  // The content names person(1) as owner whoever signs. With signer 3 only the signature is wrong,
  // so a refusal cannot come from the member list.
  GroupRosterPayload roster = v.owner_roster(person(1));
  // Set before signing so that the signature covers it. The new name also makes the served bytes
  // differ from the local ones, without which adopting and ignoring the record would leave the
  // same file.
  roster.members[0].display_name = name;
  auto record = sign_group_roster_v1(signer, roster);
  EXPECT_TRUE(record);
  ext->roster_extension = v.seal(*record);
  // Moves only the record's epoch field. The roster inside stays signed and sealed at the
  // fixture's epoch, so a shift of -1 gives a record one epoch lower around an otherwise current
  // roster.
  ext->group_key_epoch = uint64_t(int64_t(ext->group_key_epoch) + epoch_shift);
  auto bytes = encode_vault_meta_gen8(*ext);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

TEST(SharedMetaAdoption, OneEpochMovesOnlyTheOwnersRoster) {
  struct Case {
    const char* name;
    bool local_moved;   // the marker is set and the baseline is the server's
    // When false, adopt_vault_meta gets a null group key pointer.
    bool holds_group_key;
    uint8_t signer;  // the person seed of the roster's signature
    int epoch_shift;
    MetaAdoption result;
    // Whether the local file ends up as the served bytes, and whether exactly one upload is sent.
    // No case expects both.
    bool takes_served, uploads;
  };
  // Both shifted epochs leave the file alone but answer differently: one lower is NotAdopted, one
  // higher is NewerEpoch. The last two cases differ in the group key only: with it the local
  // change is published, without it nothing is sent.
  const std::vector<Case> cases = {
      {"the owner's roster served to a member", false, true, 1, 0, MetaAdoption::Adopted, true, false},
      {"a roster signed by someone else", false, true, 3, 0, MetaAdoption::NotAdopted, false, false},
      {"a lower epoch", false, true, 1, -1, MetaAdoption::NotAdopted, false, false},
      {"a higher epoch", false, true, 1, 1, MetaAdoption::NewerEpoch, false, false},
      {"an invite of this device's", true, true, 1, 0, MetaAdoption::Published, false, true},
      {"a change here without the group key", true, false, 1, 0, MetaAdoption::Unchanged, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case, so no file or dirty marker carries over from the previous one.
    RosterVault v;
    v.sign_roster_by(person(1));
    v.hold_person(1);
    auto ext = parse_vault_meta_ext(read_file(v.root / "vault.meta"));
    ASSERT_TRUE(ext);
    sync::SyncState state;
    // Reads the roster from the still unchanged local record; the result is passed to the adoption
    // below together with the same state.
    auto roster = run(sync::read_verified_roster(v.io, v.root, *ext, v.group_key, person(1).public_keys(), state));
    ASSERT_TRUE(roster);
    // Taken before the adoption, because the file may be overwritten by it.
    const Bytes local = read_file(v.root / "vault.meta");
    const Bytes served = served_copy(v, person(c.signer), "renamed", c.epoch_shift);
    if (c.local_moved) {
      // A baseline equal to the hash of the served bytes says that the server has not moved since
      // the last sync. Together with the marker this makes the change purely local, which is why
      // it can be published rather than overwritten.
      state.meta_baseline_hex = sha256_hex(served);
      ASSERT_TRUE(run(sync::mark_meta_dirty(v.io, v.root)));
    }
    MetaServer server(served);
    auto result = run(sync::adopt_vault_meta(v.io, v.root, server, "token", state, true, nullptr,
                                             c.holds_group_key ? &v.group_key : nullptr, &*roster));
    EXPECT_EQ(result, c.result);
    // A byte comparison of the whole file, so even a partial merge of the two records would fail.
    EXPECT_EQ(read_file(v.root / "vault.meta"), c.takes_served ? served : local);
    EXPECT_EQ(server.uploaded.size(), c.uploads ? 1u : 0u);
    if (c.uploads) {
      // The upload must be the local file byte for byte, not a newly encoded record.
      EXPECT_EQ(server.uploaded[0], local);
    }
    // Once the two sides agree, no marker may remain, or the next cycle would see a local change
    // again. The other outcomes are not checked for it.
    if (c.result == MetaAdoption::Adopted || c.result == MetaAdoption::Published) {
      EXPECT_FALSE(*run(sync::meta_dirty(v.io, v.root)));
    }
  }
}

}  // namespace
}  // namespace zuvo::roster_test
