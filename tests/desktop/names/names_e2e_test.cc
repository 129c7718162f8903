// Three persons share one vault: owner O and members M and R, each with
// their own zuvo_headless process, folders and keyring, against
// zuvo_test_server. M and R choose names; after the devices sync, every
// device shows them, proven, in the member-name list, the roster, the bound
// devices and the resolution of a device id. A name row for M at the
// highest version, signed by R's key instead of M's, is refused wherever it
// is put (R's own store, the server's): M's true name keeps showing and M's
// later change of name still reaches everyone.
#include "desktop/sharing/shared_vault.h"
#include "protocol/base64.h"

#include <cctype>
#include <limits>

#include "core/account/person_identity.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/state/sync_files.h"
#include "protocol/member_names_blob.h"

namespace zuvo::sharing_test {
namespace {

class MemberNames : public SharedVault {
 protected:
  // O's vault with M and R as members, every device synced.
  void share() {
    o_ = person("o");
    m_ = person("m");
    r_ = person("r");
    std::string ns;
    vault_ = owner_vault(o_, ns);
    ns_ = ns;
    o_.device->create("# Plans\nthe owner's private line");
    o_.device->sync();
    ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
    ASSERT_TRUE(invite(*o_.device, r_.code).contains("ok"));
    o_.device->sync();
    for (Person* p : {&m_, &r_}) {
      json joined = accept(*p, p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      member_vault_[p] = joined["ok"]["vault_id"];
      EXPECT_EQ(p->device->sync()["state"], "idle");
    }
  }
  std::vector<Person*> all() { return {&o_, &m_, &r_}; }
  void sync_all(int rounds = 2) {
    for (int i = 0; i < rounds; ++i)
      for (Person* p : all()) EXPECT_EQ(p->device->sync()["state"], "idle");
  }
  // This device's own id, as its bound row says.
  std::string own_device(Person& p) {
    const json listed = p.device->ok("device-binding|device_bindings_list");
    for (const auto& row : listed["rows"])
      if (row["is_this_device"] == true) return row["device_id_hex"];
    return {};
  }
  // What each place shows for one person on device d.
  struct Shown {
    json listed;        // member_names_list entry or null
    json roster;        // sync_list_roster row
    json bound;         // device_bindings_list member_name of the person's device
    json resolved;      // resolve_identity of the person's device
  };
  Shown shown(Person& d, Person& of, const std::string& device) {
    Shown s;
    json names = d.device->ok("member-names|member_names_list");
    s.listed = names.contains(of.person_id) ? names[of.person_id] : json();
    const json roster = d.device->ok("sync|sync_list_roster");
    for (const auto& row : roster["members"])
      if (row["fingerprint_hex"] == fingerprint_[&of]) s.roster = row;
    const json bound = d.device->ok("device-binding|device_bindings_list");
    for (const auto& row : bound["rows"])
      if (row["device_id_hex"] == device) s.bound = row["member_name"];
    s.resolved = d.device->ok("sync|resolve_identity", {{"actorHex", device}});
    return s;
  }
  void expect_name_everywhere(const std::string& name, uint64_t version) {
    for (Person* d : all()) {
      SCOPED_TRACE("on " + d->person_id.substr(0, 6));
      Shown s = shown(*d, m_, device_[&m_]);
      ASSERT_TRUE(s.listed.is_object());
      EXPECT_EQ(s.listed["name"], name);
      EXPECT_EQ(s.listed["version"], version);
      EXPECT_EQ(s.roster["display_name"], name);
      EXPECT_EQ(s.roster["name_state"], "verified");
      EXPECT_EQ(s.bound, name);
      EXPECT_EQ(s.resolved, json({{"kind", "Person"}, {"name", name}}));
    }
  }

  // The member-name store as R's device holds it, and the means to seal a
  // changed copy of it under the vault's keys.
  struct Store {
    Key32 group_key;
    MemberNamesContext context;
    MemberNameMap map;
  };
  Store r_store() {
    const fs::path root = r_.device->vault(member_vault_[&r_]);
    HeldKeys keys = keys_in_member_record(root, member_vault_[&r_], kMemberPassword);
    EXPECT_EQ(keys.group_key.size(), 32u);
    Key32 key;
    std::copy(keys.group_key.begin(), keys.group_key.end(), key.data());
    auto meta = parse_vault_meta_ext(bytes_of(file_text(root / "vault.meta")));
    EXPECT_TRUE(meta);
    MemberNamesContext context = member_names_context(key.span(), meta->base.vault_id, meta->group_key_epoch);
    auto map = open_member_names_blob(context.key.span(), context.vault_id, context.epoch,
                                      bytes_of(file_text(root / "vault.member-names")));
    EXPECT_TRUE(map);
    return Store{key.copy(), std::move(context), map ? *map : MemberNameMap{}};
  }
  // M's row at the highest version, naming M "Mal Lory", signed by R.
  MemberNameMap forged(MemberNameMap map) {
    auto row = sign_member_name_entry(cheap_keypair(r_.phrase), *parse_hex_16(m_.person_id),
                                      std::numeric_limits<uint64_t>::max(), false, "Mal Lory");
    EXPECT_TRUE(row);
    map[m_.person_id] = *row;
    return map;
  }

  std::string vault_, ns_;
  std::map<Person*, std::string> member_vault_, device_, fingerprint_;
};

TEST_F(MemberNames, ChosenNamesShowVerifiedOnEveryDeviceAndForgedRowsShadowNothing) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  for (Person* p : all()) {
    device_[p] = own_device(*p);
    ASSERT_EQ(device_[p].size(), 32u);
    const json roster = p->device->ok("sync|sync_list_roster");
    for (const auto& row : roster["members"])
      if (row["is_self"] == true) fingerprint_[p] = row["fingerprint_hex"];
    ASSERT_EQ(fingerprint_[p].size(), 64u);
  }

  // Refused names change nothing; a name is stored normalised.
  EXPECT_EQ(kind(m_.device->call("member-names|member_names_set_mine", {{"name", " \t "}})), "NameEmpty");
  json too_long = m_.device->call("member-names|member_names_set_mine", {{"name", std::string(65, 'm')}});
  EXPECT_EQ(too_long["error"], json({{"kind", "NameTooLong"}, {"detail", {{"max", 64}}}}));
  json set = m_.device->ok("member-names|member_names_set_mine", {{"name", "  Mira Kell  "}});
  ASSERT_TRUE(set.contains(m_.person_id)) << set.dump();
  EXPECT_EQ(set[m_.person_id]["name"], "Mira Kell");
  EXPECT_EQ(set[m_.person_id]["version"], 1);
  EXPECT_EQ(set[m_.person_id]["tombstone"], false);
  EXPECT_EQ(std::string(set[m_.person_id]["signature_hex"]).size(), 6746u);
  r_.device->ok("member-names|member_names_set_mine", {{"name", "Rui S\u00e1"}});
  // R withdraws a name: a tombstone that the list leaves out.
  r_.device->ok("member-names|member_names_set_mine", {{"name", "Rosa"}});
  EXPECT_FALSE(r_.device->ok("member-names|member_names_clear_mine").contains(r_.person_id));
  r_.device->ok("member-names|member_names_set_mine", {{"name", "Rui S\u00e1"}});
  sync_all();

  expect_name_everywhere("Mira Kell", 1);
  for (Person* d : all()) {
    SCOPED_TRACE("on " + d->person_id.substr(0, 6));
    Shown r = shown(*d, r_, device_[&r_]);
    EXPECT_EQ(r.listed["name"], "Rui S\u00e1");
    EXPECT_EQ(r.listed["version"], 4);
    EXPECT_EQ(r.resolved, json({{"kind", "Person"}, {"name", "Rui S\u00e1"}}));
    // O chose no name: its device resolves to its code, its row has none.
    Shown o = shown(*d, o_, device_[&o_]);
    EXPECT_TRUE(o.listed.is_null());
    EXPECT_EQ(o.roster["name_state"], "absent");
    EXPECT_EQ(o.roster["role"], "owner");
    EXPECT_TRUE(o.bound.is_null());
    EXPECT_EQ(o.resolved, json({{"kind", "Device"}, {"name", nullptr}, {"code", device_[&o_].substr(0, 6)}}));
    json roster = d->device->ok("sync|sync_list_roster");
    EXPECT_EQ(roster["authority"], d == &o_ ? "owner" : "member");
    EXPECT_EQ(roster["group_key_epoch"], 1);
    ASSERT_EQ(roster["members"].size(), 3u) << roster.dump();
    EXPECT_EQ(roster["members"][0]["role"], "owner");
    // The upper-case form of an id names the same device; an id nobody
    // holds is a device without a name.
    std::string upper = device_[&m_];
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(d->device->ok("sync|resolve_identity", {{"actorHex", upper}}), json({{"kind", "Person"}, {"name", "Mira Kell"}}));
    EXPECT_EQ(d->device->ok("sync|resolve_identity", {{"actorHex", std::string(32, '0')}}), json({{"kind", "Unknown"}}));
    EXPECT_EQ(d->device->ok("sync|resolve_identity", {{"actorHex", ""}}), json({{"kind", "Unknown"}}));
    EXPECT_EQ(kind(d->device->call("sync|resolve_identity", {{"actorHex", upper.substr(1)}})), "InvalidActor");
  }

  {
    SCOPED_TRACE("a forged row in R's own store");
    Store s = r_store();
    auto sealed = seal_member_names_blob(s.context.key.span(), s.context.vault_id, s.context.epoch, forged(s.map));
    ASSERT_TRUE(sealed);
    const fs::path file = r_.device->vault(member_vault_[&r_]) / "vault.member-names";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
    // R shows no name for M rather than the forged one ...
    Shown on_r = shown(r_, m_, device_[&m_]);
    EXPECT_TRUE(on_r.listed.is_null()) << on_r.listed.dump();
    EXPECT_EQ(on_r.roster["name_state"], "unverified");
    EXPECT_EQ(on_r.roster["display_name"], "");
    EXPECT_TRUE(on_r.bound.is_null());
    EXPECT_EQ(on_r.resolved["kind"], "Device");
    // ... and its next cycle takes M's true row back, sending the forged
    // one nowhere.
    sync_all();
    expect_name_everywhere("Mira Kell", 1);
  }
  {
    SCOPED_TRACE("a forged row in the server's store");
    Store s = r_store();
    auto blob = seal_member_names_blob(s.context.key.span(), s.context.vault_id, s.context.epoch, forged(s.map));
    ASSERT_TRUE(blob);
    KeyTier tier{KeyTier::Kind::Group, s.group_key.copy()};
    auto id = sync::member_names_sync_id(tier);
    auto nonce = sync::member_names_blob_nonce(*blob);
    ASSERT_TRUE(id && nonce);
    json replaced = server_->control(sync::HttpMethod::Post, "/tamper",
                                     {{"account_hash_hex", ns_},
                                      {"blob", {{"blob_id_hex", hex_lower(*id)}, {"nonce_hex", hex_lower(*nonce)},
                                                {"ciphertext_b64", base64_encode(*blob)}}}});
    ASSERT_TRUE(replaced.is_object());
    sync_all();
    expect_name_everywhere("Mira Kell", 1);
    EXPECT_EQ(r_store().map.at(m_.person_id).name, "Mira Kell");
  }

  // M's genuine change after both forgeries reaches everyone.
  json renamed = m_.device->ok("member-names|member_names_set_mine", {{"name", "Mira K."}});
  EXPECT_EQ(renamed[m_.person_id]["version"], 2);
  sync_all();
  expect_name_everywhere("Mira K.", 2);

  // The server holds no name in the clear (names with a space or a letter
  // outside base64, so that no stored base64 text matches one by chance).
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    const std::string held = file_text(entry.path());
    for (const char* text : {"Mira Kell", "Mira K.", "Rui S\u00e1", "Mal Lory"})
      EXPECT_EQ(held.find(text), std::string::npos) << entry.path() << " holds " << text;
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
