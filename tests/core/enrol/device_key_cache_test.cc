// The in-process device key: empty until a claim has shown the store to
// hold the key, then that key, which later work uses without a store read.
#include <gtest/gtest.h>

#include "core/hooks.h"
#include "core/plugins/device_binding/device_key.h"
#include "protocol/hex.h"

namespace zuvo::device_binding {
namespace {

struct MemoryStore {
  std::optional<DeviceKeySeed> seed;
  int reads = 0;
};

class MemoryProvider final : public DeviceKeyProvider {
 public:
  explicit MemoryProvider(std::shared_ptr<MemoryStore> s) : s_(std::move(s)) {}
  Result<std::optional<DeviceSigningKey>, DeviceKeyError> read() override {
    ++s_->reads;
    if (!s_->seed) return std::optional<DeviceSigningKey>{};
    return std::optional(*expand_device_key_seed(*s_->seed));
  }
  Result<void, DeviceKeyError> store(const DeviceSigningKey& key) override {
    s_->seed = encode_device_key_seed(key);
    return {};
  }
  bool wipe() override {
    bool had = s_->seed.has_value();
    s_->seed.reset();
    return had;
  }

 private:
  std::shared_ptr<MemoryStore> s_;
};

TEST(EnrolDeviceKeyCache, FilledByAClaim) {
  reset_device_key_provider_for_testing();
  EXPECT_FALSE(cached_device_key());
  auto store = std::make_shared<MemoryStore>();
  register_device_key_provider(std::make_unique<MemoryProvider>(store));
  // Creating the key alone does not fill the cache.
  ASSERT_TRUE(get_or_create_device_key());
  EXPECT_FALSE(cached_device_key());
  DeviceKeyClaim claim = claim_device_key();
  ASSERT_EQ(claim.kind, DeviceKeyClaim::Kind::Claimed);
  auto cached = cached_device_key();
  ASSERT_TRUE(cached);
  EXPECT_EQ(hex_lower(cached->ed25519_public_key), hex_lower(claim.halves->ed25519_public_key));
  EXPECT_EQ(hex_lower(cached->ml_dsa_verifying_key), hex_lower(claim.halves->ml_dsa_verifying_key));
  int reads = store->reads;
  auto again = get_or_create_device_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(store->reads, reads);  // answered from the cache
  EXPECT_EQ(hex_lower(again->ed25519_seed.view()), hex_lower(cached->ed25519_seed.view()));
  EXPECT_EQ(hex_lower(again->ml_dsa_seed.view()), hex_lower(cached->ml_dsa_seed.view()));
  forget_cached_device_key();
  EXPECT_FALSE(cached_device_key());
  reset_device_key_provider_for_testing();
}

// The lock's clean-up forgets the key the claim cached: the next use reads
// the store again.
TEST(EnrolDeviceKeyCache, TheLocksCleanUpDropsIt) {
  reset_device_key_provider_for_testing();
  auto store = std::make_shared<MemoryStore>();
  register_device_key_provider(std::make_unique<MemoryProvider>(store));
  ASSERT_EQ(claim_device_key().kind, DeviceKeyClaim::Kind::Claimed);
  ASSERT_TRUE(cached_device_key());
  NoopHooks().release_vault_desktop_state();
  EXPECT_FALSE(cached_device_key());
  const int reads = store->reads;
  ASSERT_TRUE(get_or_create_device_key());
  EXPECT_EQ(store->reads, reads + 1);
  reset_device_key_provider_for_testing();
}

}  // namespace
}  // namespace zuvo::device_binding
