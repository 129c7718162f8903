// The active vault's storage health through zuvo_headless, with its folder
// and "vault.meta" changed under the unlocked vault between the calls.
#include <gtest/gtest.h>

#include <fstream>

#include "core/vault_registry.h"
#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::unlock_test::Gen;

// One process serves every step, because the unlocked state has to outlive the changes made on
// disk. The steps build on each other, so their order matters.
TEST(ImportStorageHealth, HealthyUnopenableEvictedAndUnknown) {
  const fs::path root = zuvo::headless_test::make_root("health");
  const std::string id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  auto written = zuvo::unlock_test::write_vault(Gen::ZUV5, "pw", zuvo::unlock_test::smallest_kdf(), 4);
  const fs::path dir = zuvo::headless_test::add_vault(root, id, written);
  const std::string meta(written.meta.begin(), written.meta.end());
  {
    zuvo::headless_test::HeadlessProcess p(root);
    // Asked afresh after each change, so the expected answers follow the disk and not what was
    // true at the unlock.
    auto health = [&] { return p.call("vault-unlock|vault_storage_health"); };
    EXPECT_EQ(health(), (json{{"ok", {{"state", "not_unlocked"}}}}));
    ASSERT_EQ(p.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(health(), (json{{"ok", {{"state", "healthy"}}}}));
    // Opening the stream truncates the file, so no byte of the valid meta remains.
    std::ofstream(dir / "vault.meta", std::ios::binary) << "garbage";
    EXPECT_EQ(health(), (json{{"ok", {{"state", "unopenable"}}}}));
    // A missing meta in an existing folder counts as unopenable, like a garbled one. Removing it
    // also frees the name for the directory made next.
    fs::remove(dir / "vault.meta");
    EXPECT_EQ(health(), (json{{"ok", {{"state", "unopenable"}}}}));
    fs::create_directory(dir / "vault.meta");  // read fails, and not as missing
    EXPECT_EQ(health(), (json{{"ok", {{"state", "unknown"}, {"io_error_kind", "Other"}}}}));
    // With the whole folder gone the state is "evicted", distinct from the missing meta above.
    fs::remove_all(dir);
    EXPECT_EQ(health(), (json{{"ok", {{"state", "evicted"}}}}));
    EXPECT_EQ(p.finish(), 0);
  }
  zuvo::headless_test::remove_root(root);
}

}  // namespace
