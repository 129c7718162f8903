// The sync status of a vault that syncs on its person's token: a
// person-born vault published in the person's namespace holds no vault
// sync token of its own. One zuvo_headless device against zuvo_test_server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using PersonVaultStatus = SharedVault;

TEST_F(PersonVaultStatus, TheStatusOfAVaultSyncingOnThePersonTokenShowsWhatItsCyclesDid) {
  o_ = person("o");
  std::string ns;
  const std::string vault = owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  Device& o = *o_.device;
  ASSERT_FALSE(fs::exists(o.vault(vault) / "sync-token")) << "the vault has a sync token of its own";

  struct Case {
    const char* what;
    json fault;  // null: none
    const char* sync_state;
    const char* status_state;
  };
  const Case cases[] = {
      {"a cycle that went through", nullptr, "idle", "idle"},
      {"a cycle the server refused", {{"method", "GET"}, {"path", "/sync/pull"}, {"status", 500}, {"count", -1}},
       "error", "error"},
      {"the next cycle that went through", nullptr, "idle", "idle"},
  };
  for (const auto& c : cases) {
    server_->clear_faults();
    if (!c.fault.is_null()) server_->fault(c.fault);
    json synced = o.sync();
    EXPECT_EQ(synced.value("state", ""), c.sync_state) << c.what << ": " << synced.dump();
    json status = o.settled_status();
    EXPECT_EQ(status.value("state", ""), c.status_state) << c.what << ": " << status.dump();
    if (std::string(c.status_state) == "error") {
      EXPECT_EQ(status.value("detail", ""), synced.value("detail", "?")) << c.what << ": " << status.dump();
    }
  }
  server_->clear_faults();

  // The person signed out of this device: the vault is known, not enrolled.
  o_.device.reset();
  const fs::path auth = dir_ / "o" / "data" / "quvant.desktop" / "person-auth.json";
  ASSERT_TRUE(fs::exists(auth));
  fs::remove(auth);
  o_.device = std::make_unique<Device>(dir_ / "o", kCheap);
  o_.device->ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
  EXPECT_EQ(o_.device->ok("sync|sync_status").value("state", ""), "pending");
}

}  // namespace
}  // namespace zuvo::sharing_test
