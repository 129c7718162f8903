// A member's own row in its device's member-name store that does not verify
// (signed by another member's key, at a higher version than the member ever
// wrote) still counts when the member sets a new name: the new row is one
// above it, so it wins over the member's true older row on every device.
#include "desktop/sharing/shared_vault.h"

#include "core/account/person_identity.h"
#include "protocol/member_names_blob.h"

namespace zuvo::sharing_test {
namespace {

class MemberNameVersion : public SharedVault {
 protected:
  // O's vault with M as a member, both synced.
  void share() {
    o_ = person("o");
    m_ = still_person("m");
    std::string ns;
    owner_vault(o_, ns);
    o_.device->create("# Plans\nthe owner's line");
    o_.device->sync();
    ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
    o_.device->sync();
    json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    m_vault_ = joined["ok"]["vault_id"];
    EXPECT_EQ(m_.device->sync()["state"], "idle");
  }
  // As person(), with the device's clock standing still: its own loop runs
  // no cycle, so nothing but the test's syncs merges its member-name store.
  Person still_person(const std::string& name) { return person(name, {"ZUVO_TEST_CLOCK=manual"}); }
  void sync_both() {
    for (int i = 0; i < 2; ++i)
      for (Person* p : {&m_, &o_}) EXPECT_EQ(p->device->sync()["state"], "idle");
  }
  // M's row as device d lists it (verified rows only), or null.
  json listed_m(Person& d) {
    json names = d.device->ok("member-names|member_names_list");
    return names.contains(m_.person_id) ? names[m_.person_id] : json();
  }
  // M's store with M's row replaced by one at `version` that O signed.
  void forge_in_m_store(uint64_t version) {
    const fs::path root = m_.device->vault(m_vault_);
    RecordKeys keys = record_keys(root, m_vault_);
    ASSERT_TRUE(keys.ok);
    auto meta = parse_vault_meta_ext(bytes_of(file_text(root / "vault.meta")));
    ASSERT_TRUE(meta);
    MemberNamesContext context = member_names_context(keys.group_key.span(), meta->base.vault_id, meta->group_key_epoch);
    auto map = open_member_names_blob(context.key.span(), context.vault_id, context.epoch,
                                      bytes_of(file_text(root / "vault.member-names")));
    ASSERT_TRUE(map);
    auto row = sign_member_name_entry(cheap_keypair(o_.phrase), *parse_hex_16(m_.person_id), version, false, "Mal");
    ASSERT_TRUE(row);
    (*map)[m_.person_id] = *row;
    auto sealed = seal_member_names_blob(context.key.span(), context.vault_id, context.epoch, *map);
    ASSERT_TRUE(sealed);
    const fs::path tmp = root / "vault.member-names.test";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
    fs::rename(tmp, root / "vault.member-names");
  }
  std::string m_vault_;
};

TEST_F(MemberNameVersion, ANewNameGoesAboveAStoredRowThatDoesNotVerify) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  m_.device->ok("member-names|member_names_set_mine", {{"name", "Mira"}});
  m_.device->ok("member-names|member_names_set_mine", {{"name", "Mira K."}});
  sync_both();
  ASSERT_EQ(listed_m(o_)["version"], 2) << listed_m(o_).dump();

  forge_in_m_store(5);
  ASSERT_FALSE(HasFatalFailure());
  // The forged row is not shown, and the new name is written one above it.
  EXPECT_TRUE(listed_m(m_).is_null()) << listed_m(m_).dump();
  json set = m_.device->ok("member-names|member_names_set_mine", {{"name", "Mira Kell"}});
  ASSERT_TRUE(set.contains(m_.person_id)) << set.dump();
  EXPECT_EQ(set[m_.person_id]["version"], 6);
  EXPECT_EQ(set[m_.person_id]["name"], "Mira Kell");

  // Over M's true row at version 2, which O holds, the new name wins on
  // both devices.
  sync_both();
  for (Person* d : {&o_, &m_}) {
    SCOPED_TRACE(d == &o_ ? "on O" : "on M");
    const json row = listed_m(*d);
    EXPECT_EQ(row["name"], "Mira Kell") << row.dump();
    EXPECT_EQ(row["version"], 6);
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
