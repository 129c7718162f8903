// A person's vaults on a device: a served person vault whose KDF no unlock
// accepts leaves no folder, and only a "ZUV6" record brings the person back
// from its carrier.
#include "desktop/synccycle/sync_steps.h"

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"

namespace zuvo::syncsteps_test {
namespace {

class DiscoverySteps : public PersonSteps {};

TEST_F(DiscoverySteps, AServedPersonVaultWithAnOutOfRangeKdfLeavesNoFolder) {
  o_ = person("o");
  std::string ns;
  owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  // O's record on the server, asking for less memory than any unlock takes.
  json held = server_->control(sync::HttpMethod::Get, "/account/" + ns);
  auto meta = base64_decode_strict(held.value("vault_meta_b64", ""));
  ASSERT_TRUE(meta && meta->size() > 27);
  Bytes weak = *meta;
  weak[23] = 0, weak[24] = 0, weak[25] = 0x04, weak[26] = 0;  // 1,024 KiB
  server_->control(sync::HttpMethod::Post, "/tamper", {{"account_hash_hex", ns}, {"vault_meta_b64", base64_encode(weak)}});

  x_.device = std::make_unique<Device>(dir_ / "x", sharing_test::kCheap);
  Device& x = *x_.device;
  x.ok("sync|sync_person_join_device", {{"personIdHex", o_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", o_.phrase}});
  const std::string device = json::parse(file_text(dir_ / "x" / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
  o_.device->ok("sync|sync_approve_device", {{"deviceIdHex", device}});
  ASSERT_EQ(x.ok("sync|sync_person_claim_device")["approved"], true);
  json listed = x.ok("sync|sync_person_list_vaults");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_TRUE(listed[0]["vault_id"].is_null()) << listed.dump();
  EXPECT_EQ(vault_count("x"), 0u);
}

// A carrier written while the vault's record was "ZUV6" is not read once
// the record is of a person-wrapped generation.
TEST(CarrierSteps, OnlyAZuv6RecordBringsThePersonBackFromItsCarrier) {
  if (!synccycle_test::have("dbus-run-session") || !synccycle_test::have("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
  const fs::path dir = sync_test::make_temp_dir("syncsteps-carrier");
  const auto written = unlock_test::write_vault(unlock_test::Gen::ZUV6, kPassword);
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path root = headless_test::add_vault(dir / "a", id, written);
  {
    Device a(dir / "a", kCheap);
    a.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    ASSERT_EQ(a.ok("sync|sync_person_setup").value("person_id_hex", "").size(), 32u);
  }
  auto wrapped = as_zuv8(written.meta);
  ASSERT_TRUE(wrapped);
  struct Case {
    const char* name;
    Bytes meta;
    bool restored;
  };
  const std::vector<Case> cases = {{"a person-wrapped record", *wrapped, false}, {"the same record as ZUV6", written.meta, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synccycle_test::write_text(root / "vault.meta", std::string(c.meta.begin(), c.meta.end()));
    Device a(dir / "a", kCheap);
    a.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    EXPECT_EQ(a.ok("sync|sync_person_status")["identity_unlocked"], c.restored);
  }
  if (!::testing::Test::HasFailure()) headless_test::remove_root(dir);
}

}  // namespace
}  // namespace zuvo::syncsteps_test
