// The vault doctor through zuvo_headless: what it answers for a vault that
// does not sign its heads, for a shared vault while it is locked and while
// no person identity is held, and for a missing vault folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

json doctor() { return call("sync|sync_vault_doctor"); }

TEST(VaultDoctorHost, AnswersForEachKindOfVault) {
  const fs::path root = headless_test::make_root("rosters-doctor");
  const std::string shared = vault_id_to_string(*new_uuid_v7()), personal = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, shared, write_vault(Gen::ZUV8, "shared pw"));
  headless_test::add_vault(root, personal, write_vault(Gen::ZUV5, "personal pw"));
  auto out = headless_test::run_calls(
      root, {call("vault-unlock|unlock", {{"vaultId", personal}, {"password", "personal pw"}}), doctor(),
             call("vault-unlock|unlock", {{"vaultId", shared}, {"password", "shared pw"}}), doctor(),
             call("vault-unlock|lock"), doctor()});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1]["ok"], json::parse(R"({"generation":"ZUV5","authority":{"state":"not_applicable"},"binding":"absent",
      "key_at_rest":"unknown","session":{"person_held":null,"device_id_adopted":null}})"));
  // Shared, unlocked by password alone: no person key, so no head context.
  EXPECT_EQ(out[3]["ok"], json::parse(R"({"generation":"ZUV8","authority":{"state":"missing","cause":"no_head_context"},
      "binding":"unknown","key_at_rest":"unknown","session":{"person_held":false,"device_id_adopted":null}})"));
  EXPECT_EQ(out[3]["ok"].begin().key(), "generation");  // keys in their fixed order
  // Locked: the default root is no vault folder, so "absent".
  EXPECT_EQ(out[5]["ok"]["generation"], "absent") << out[5].dump();
  EXPECT_EQ(out[5]["ok"]["authority"], json::parse(R"({"state":"not_applicable"})"));
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
