// The device-binding orphan check at the end of a shared vault's unlock: the
// row naming this device is loaded from the vault's binding store under the
// group key, and a live row that publishes signing keys the key store does
// not hold is reported; tombstones, key-less rows and absent rows are not.
#include <gtest/gtest.h>

#include "core/device_binding/binding_fixture.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/session/events.h"
#include "core/support/unlock_roles.h"
#include "core/unlock/unlock_fixtures.h"

namespace zuvo::binding_test {
namespace {

// 32 hex digits, a 16-byte id. The unlock test uses it as the recorded sync device id, as the
// row's key in the store and as the acting device; the three must agree for the row to count as
// this device's.
const std::string kDeviceHex = "0123456789abcdef0123456789abcdef";

// Reports the key as absent whatever the site, and notes each site that asked, so the test can
// also prove that the question was put.
class AbsentDeviceKey final : public SyncStateRole {
 public:
  DeviceKeyStatus device_key_status(const std::string& site) override {
    sites.push_back(site);
    return DeviceKeyStatus::Absent;
  }
  std::vector<std::string> sites;
};
// Ignores the vault and answers with the device id.
class ActsAsDevice final : public PersonAccountRole {
 public:
  asio::awaitable<std::optional<std::array<uint8_t, 16>>> device_actor_person_id(VaultIo&,
                                                                                const std::filesystem::path&) override {
    co_return *parse_hex_16(kDeviceHex);
  }
};

DeviceKeyClaim leave_row() { return left_untouched(); }

// The step is a process-wide setting, so the destructor resets it; otherwise leave_row would stay
// in force for later tests in the same binary.
struct OrphanCheck : ::testing::Test {
  OrphanCheck() { set_device_key_step_for_testing(leave_row); }
  ~OrphanCheck() override { set_device_key_step_for_testing(nullptr); }
};

TEST_F(OrphanCheck, TheRoleLoadsTheRowsOfTheStoreUnderTheGroupKey) {
  VaultFixture v;
  BindingClaimRole role;
  // A missing store is a success with an empty map, not an error; run() is dereferenced directly
  // on that ground.
  EXPECT_EQ(run(role.load_device_bindings(v.io, v.root, v.group_key))->size(), 0u) << "no store: no rows";
  auto signer = person(1);
  const auto keyed = device_id_of(1), bare = device_id_of(2), gone = device_id_of(3);
  // One row of each sort: v2 with signing keys, v1 without keys, and v1 whose last argument, true,
  // makes it a tombstone.
  v.store_map({{hex_lower(keyed),
                *sign_device_binding_v2(signer, keyed, signer.fingerprint(), 1, false, device_keys_of(1))},
               {hex_lower(bare), *sign_device_binding_v1(signer, bare, signer.fingerprint(), 1, false)},
               {hex_lower(gone), *sign_device_binding_v1(signer, gone, signer.fingerprint(), 2, true)}});
  auto rows = run(role.load_device_bindings(v.io, v.root, v.group_key));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const ::zuvo::DeviceBindingRow k = rows->at(hex_lower(keyed)), b = rows->at(hex_lower(bare)), t = rows->at(hex_lower(gone));
  EXPECT_TRUE(!k.tombstone && k.has_ed25519 && k.has_ml_dsa);
  EXPECT_TRUE(!b.tombstone && !b.has_ed25519 && !b.has_ml_dsa);
  EXPECT_TRUE(t.tombstone);
  // Another key: the store does not open, and no rows are made up.
  EXPECT_FALSE(run(role.load_device_bindings(v.io, v.root, unlock_test::key_of(9))));
}

TEST_F(OrphanCheck, TheUnlockReportsOnlyALiveRowWithKeysTheDeviceLacks) {
  const DeviceId device = *parse_hex_16(kDeviceHex);
  auto signer = person(1);
  // An empty row means that no store is written at all.
  struct Case {
    const char* name;
    std::optional<DeviceBindingEntry> row;
    bool reported;
  };
  const Case cases[] = {
      {"row with both keys",
       *sign_device_binding_v2(signer, device, signer.fingerprint(), 1, false, device_keys_of(4)), true},
      {"row without keys", *sign_device_binding_v1(signer, device, signer.fingerprint(), 1, false), false},
      {"tombstone", *sign_device_binding_v1(signer, device, signer.fingerprint(), 1, true), false},
      {"no row", std::nullopt, false},
  };
  // A fresh vault, key role and event capture for each case, so no row, site or event carries over
  // into the next.
  for (const auto& c : cases) {
    VaultFixture v;
    v.hold_person(1);
    v.record_sync_device_id(kDeviceHex);
    if (c.row) v.store_map({{kDeviceHex, *c.row}});
    // Only the sync and person roles are replaced; the remaining services are the ones
    // core_unlock_services() supplies.
    auto services = core_unlock_services();
    // Kept in a variable of the concrete type because sites is read after the unlock.
    auto key = std::make_shared<AbsentDeviceKey>();
    services->sync = key;
    services->person = std::make_shared<ActsAsDevice>();
    vault_unlock::EventCapture events;
    UnlockContext ctx{v.state, std::make_shared<NoopHooks>(), v.paths, v.io, services, {}};
    run(post_unlock(ctx));
    EXPECT_EQ(events.find("device_binding_orphan_suspected").size(), c.reported ? 1u : 0u) << c.name;
    // The key store is asked exactly once in all four cases, even without a row. A missing event
    // is therefore a decision about the row and not a check that never ran.
    EXPECT_EQ(key->sites, std::vector<std::string>{"orphan_check"}) << c.name;
  }
}

}  // namespace
}  // namespace zuvo::binding_test
