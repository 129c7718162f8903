// What a cycle logs when the server serves what it must not take: an agent
// record without the nonce its listing gave, and no device-binding store
// to verify an unknown head signer with.
#include "desktop/synccycle/sync_steps.h"

#include "core/plugins/sync/state/sync_files.h"
#include "protocol/hex.h"

namespace zuvo::syncsteps_test {
namespace {

class WarningSteps : public AccountSteps {};
class WarningPersonSteps : public PersonSteps {};

TEST_F(WarningSteps, AServedAgentRecordWithoutTheListedNonceIsSkippedWithTheSharedWarning) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get()})
    ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  auto personality = [](const char* text, int at) {
    return json{{"driver", "ai_seed"}, {"personality", json::array({{{"text", text}, {"updated_at", at}}})}};
  };
  ASSERT_EQ(a_->driver(personality("one", 1)), (json{{"ok", nullptr}}));
  a_->sync();
  b_->sync();
  // B is down while A pushes, so no cycle of its own takes the honest copy.
  b_.reset();
  ASSERT_EQ(a_->driver(personality("two", 2)), (json{{"ok", nullptr}}));
  a_->sync();
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"serve", {{"other_nonce_at", 6}}}, {"count", -1}});
  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  b_->sync();
  EXPECT_TRUE(logged(dir_ / "b", "served bytes do not carry the advertised content_nonce; skipping with no local mutation"));
}

// A head signed by a device the owner has not met, while the server will
// not hand out the device-binding store: the refusal stands, and says so.
TEST_F(WarningPersonSteps, AnUnknownSignerWhoseBindingStoreCannotBeFetchedStaysRefused) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  const std::string o_vault = owner_vault(o_, ns);
  o_.device->create("# Plans\n");
  o_.device->sync();
  ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
  o_.device->sync();
  json accepted = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  const std::string m_vault = accepted["ok"].value("vault_id", "");
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o_.device->sync()["state"], "idle");
  // O again on a still clock: only the test's cycles run there.
  o_.device.reset();
  std::vector<std::string> env = sharing_test::kCheap;
  env.push_back("ZUVO_TEST_CLOCK=manual");
  o_.device = std::make_unique<Device>(dir_ / "o", env);
  Device& o = *o_.device;
  o.ok("vault-unlock|unlock", {{"vaultId", o_vault}, {"password", kPassword}});
  if (o.ok("sync|sync_person_status")["identity_unlocked"] != true) o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});

  // M's second device joins the vault and writes the server's head.
  x_.device = std::make_unique<Device>(dir_ / "m2", sharing_test::kCheap);
  Device& m2 = *x_.device;
  m2.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  m2.ok("sync|sync_person_join_device", {{"personIdHex", m_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", m_.phrase}});
  const std::string m2_device = json::parse(file_text(dir_ / "m2" / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
  m_.device->ok("sync|sync_approve_device", {{"deviceIdHex", m2_device}});
  ASSERT_EQ(m2.ok("sync|sync_person_claim_device")["approved"], true);
  ASSERT_TRUE(invite(o, m_.code).contains("ok"));
  EXPECT_EQ(o.sync()["state"], "idle");
  std::string invite_id;
  for (const auto& i : m2.ok("sync|sync_person_list_invites"))
    if (i["claimed"] == false) invite_id = i["invite_id_hex"];
  json joined = m2.call("sync|sync_member_join_vault", {{"inviteIdHex", invite_id}, {"vaultAccountHashHex", ns},
                                                        {"phrase", m_.phrase}, {"password", sharing_test::kMemberPassword}});
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  m2.create("# From M2\n");
  EXPECT_EQ(m2.sync()["state"], "idle");

  sharing_test::RecordKeys keys = sharing_test::record_keys(m_.device->vault(m_vault), m_vault);
  ASSERT_TRUE(keys.ok);
  auto store = sync::device_bindings_sync_id(KeyTier{KeyTier::Kind::Group, keys.group_key.copy()});
  ASSERT_TRUE(store);
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"query_contains", hex_lower(*store)}, {"status", 500},
                  {"count", -1}});
  json refused = o.call("sync|sync_now");
  EXPECT_FALSE(refused.contains("ok") && refused["ok"].value("state", "") == "idle") << refused.dump();
  EXPECT_TRUE(logged(dir_ / "o", "the device-binding store could not be fetched to verify a peer's head; the refusal stands"));
}

}  // namespace
}  // namespace zuvo::syncsteps_test
