// Which token a cycle's vault.meta requests carry, read off the test
// server's log: the server copy is always read with the vault's bearer; an
// upload goes with the bearer until the owner holds a member token of its
// own, and with that token from then on.
#include <string>
#include <vector>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class MetaUploadToken : public SharedVault {
 protected:
  // The last request the server has logged.
  int64_t last_seq() const {
    server_->settle_log();
    json log = server_->control(sync::HttpMethod::Get, "/log?since=999999999999");
    return log.is_object() ? log.value("last_seq", int64_t(0)) : 0;
  }
  // The token roles of the vault.meta requests of one method logged after `since`.
  std::vector<std::string> meta_roles(const std::string& method, int64_t since = 0) const {
    server_->settle_log();
    std::vector<std::string> out;
    json log = server_->control(sync::HttpMethod::Get, "/log?since=" + std::to_string(since));
    if (log.is_object())
      for (const auto& r : log["requests"])
        if (r.value("method", "") == method && r.value("path", "") == "/vault.meta")
          out.push_back(r.value("token_role", ""));
    return out;
  }
};

TEST_F(MetaUploadToken, AnOwnerUploadsWithItsMemberTokenOnceItHoldsOneAndReadsWithTheBearer) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  const std::string vault = owner_vault(o_, ns);
  Device& o = *o_.device;

  // Before any sharing: the first publish goes with the vault's bearer.
  const std::vector<std::string> first = meta_roles("PUT");
  ASSERT_FALSE(first.empty());
  for (const auto& role : first) EXPECT_EQ(role, "device");

  // Inviting binds the owner's member token; the cycle that publishes the
  // roster naming M uploads with it (a cycle of O's own loop as well).
  const int64_t before = last_seq();
  json made = invite(o, m_.code);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const json state = json::parse(file_text(o.vault(vault) / "sync-state.json"));
  ASSERT_TRUE(state.contains("owner_member_token_hex")) << state.dump();
  const int64_t invited = last_seq();
  EXPECT_EQ(o.sync()["state"], "idle");
  const std::vector<std::string> puts = meta_roles("PUT", before);
  ASSERT_FALSE(puts.empty()) << "the cycle after the invite uploads the roster that names M";
  for (const auto& role : puts) EXPECT_EQ(role, "owner");
  // The cycle reads the server's copy with the bearer all the same.
  const std::vector<std::string> gets = meta_roles("GET", invited);
  ASSERT_FALSE(gets.empty());
  for (const auto& role : gets) EXPECT_EQ(role, "device");

  // M joins on what was uploaded: the server holds the roster that names it.
  const std::string invite_id = m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
  json joined = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
}

}  // namespace
}  // namespace zuvo::sharing_test
