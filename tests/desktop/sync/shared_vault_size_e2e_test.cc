// A shared vault holds its owner and six members: the signed member list
// has a payload limit. Each person has their own zuvo_headless process,
// folders and keyring, against zuvo_test_server; the six invited join and
// read the owner's note, and an invite of an eighth person is refused with
// its own error kind, leaving the vault as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using SyncEndsVaultSize = SharedVault;

TEST_F(SyncEndsVaultSize, SevenPeopleShareAVaultAndAnEighthInviteIsRefusedAsFull) {
  o_ = person("o");
  std::string ns;
  const std::string vault = owner_vault(o_, ns);
  Device& o = *o_.device;
  const std::string note = o.create("# Crew\n\nseven aboard\n");
  o.sync();

  std::vector<Person> members;
  for (int i = 0; i < 6; ++i) {
    members.push_back(person("p" + std::to_string(i)));
    json made = invite(o, members.back().code);
    ASSERT_TRUE(made.contains("ok")) << i << " " << made.dump();
  }
  o.sync();
  for (size_t i = 0; i < members.size(); ++i) {
    Person& p = members[i];
    const std::string invite_id = p.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
    json joined = accept(p, invite_id, o_.code);
    ASSERT_TRUE(joined.contains("ok")) << i << " " << joined.dump();
    EXPECT_EQ(p.device->sync()["state"], "idle") << i;
    EXPECT_EQ(p.device->read(note), "# Crew\n\nseven aboard\n") << i;
  }

  Person eighth = person("p6");
  const std::string meta_before = file_text(o.vault(vault) / "vault.meta");
  json refused = invite(o, eighth.code);
  EXPECT_EQ(kind(refused), "SharedVaultFull") << refused.dump();
  EXPECT_EQ(file_text(o.vault(vault) / "vault.meta"), meta_before);
  EXPECT_TRUE(eighth.device->ok("sync|sync_person_list_invites").empty());
  EXPECT_EQ(o.sync()["state"], "idle");
}

}  // namespace
}  // namespace zuvo::sharing_test
