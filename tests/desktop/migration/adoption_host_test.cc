// The unlock of zuvo_headless settling a vault's move into shared form: a
// journal that a stopped migration left is completed and the vault opens as
// the shared vault with every store readable; a staged newer vault.meta is
// adopted (the earlier tier's stores and the PIN credential purged) or
// discarded; a PIN unlock waits for a full unlock while one is staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/vault_migrate/journal.h"
#include "core/plugins/vault_migrate/reseal.h"
#include "core/paths.h"
#include "core/vault_registry.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/workspace/store_files.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::HeadlessProcess;
using namespace store_test;

constexpr const char* kPassword = "harbour password 7";

Bytes file_bytes(const fs::path& p) {
  std::string s = read_bytes(p);
  return Bytes(s.begin(), s.end());
}
void put_file(const fs::path& p, const Bytes& b) { write_bytes(p, std::string(b.begin(), b.end())); }

json palette() {
  nlohmann::json p = nlohmann::json::object();
  for (const char* n : {"--paper", "--paper-2", "--paper-3", "--accent-on"}) p[n] = "#ffffff";
  for (const char* n : {"--ink-0", "--ink-1"}) p[n] = "#000000";
  p["--ink-2"] = "#444444";
  p["--ink-3"] = "#666666";
  for (const char* n : {"--line-1", "--line-2", "--line-3"}) p[n] = "#dddddd";
  for (const char* n : {"--accent", "--accent-hover", "--accent-press", "--danger", "--warning", "--success"})
    p[n] = "#003399";
  for (const char* n : {"--accent-soft", "--danger-soft", "--warning-soft", "--success-soft"}) p[n] = "#eeeeee";
  return json::parse(p.dump());
}

json index_entry(const std::string& id) {
  return {{"noteId", id},
          {"title", "Harbour"},
          {"wikilinks", json::array()},
          {"tags", json::array({{{"folded", "port"}, {"display", "Port"}}})},
          {"properties", json::array()},
          {"live", false},
          {"grantable", true},
          {"template", false}};
}

// The "ZUV6" record the move into shared form writes for `owner`: the items
// key wrapped under `group`, the group key wrapped for the owner at epoch 1,
// and the owner's roster signed with a person key and sealed under `group`.
Bytes shared_meta_for(const WrittenVault& owner, const Key32& group) {
  VaultMeta base = *parse_vault_meta(owner.meta);
  base.membership = {};
  base.person_binding.reset();
  base.items_key_wrap_nonce = nonce_of(0x41);
  Key32 items_wrap = derive_subkey_v2(group.span(), SubkeyLabel::ItemsKeyWrap);
  base.items_key_wrap = sealed32(*aead_seal(items_wrap.span(), base.items_key_wrap_nonce, owner.items_key.view(),
                                            items_key_wrap_aad(BlobForm::V2, base.items_key_id)));
  VaultMetaExt ext;
  ext.base = base;
  ext.group_key_epoch = 1;
  ext.group_key_wrap_nonce = nonce_of(0x42);
  Key32 group_wrap = derive_wrap_subkey(owner.root_key.span(), WrapSubkeyLabel::GroupKeyWrap);
  ext.group_key_wrap = sealed32(*aead_seal(group_wrap.span(), ext.group_key_wrap_nonce, group.view(),
                                           group_key_wrap_aad(1, base.vault_id.span())));

  const PersonKeypair person = test_keypair(7);
  GroupRosterMember row;
  row.fingerprint_hex = hex_lower(person.fingerprint());
  row.person_id_hex = std::string(32, '7');
  row.display_name = "Harbour master";
  row.role = GroupRosterRole::Owner;
  row.member_kem_ek_hex = hex_lower(person.ml_kem_encapsulation_key());
  row.member_ed_pk_hex = hex_lower(person.ed25519_public_key());
  row.member_mldsa_vk_hex = hex_lower(person.ml_dsa_verifying_key());
  GroupRosterPayload roster;
  roster.account_number_hash_hex = hex_lower(base.vault_id.span());
  roster.group_key_epoch = 1;
  roster.owner_fingerprint_hex = row.fingerprint_hex;
  roster.members.push_back(std::move(row));
  auto signed_roster = sign_group_roster_v1(person, roster);
  EXPECT_TRUE(signed_roster.has_value());
  Nonce24 roster_nonce = nonce_of(0x43);
  auto sealed = seal_group_roster_blob(group.span(), base.vault_id.span(), 1, roster_nonce, *signed_roster);
  EXPECT_TRUE(sealed.has_value());
  ext.roster_extension = std::move(*sealed);
  return *encode_vault_meta_gen6(ext);
}

// One vault written with known keys, filled and read back through the
// commands of zuvo_headless.
class MigrationAtUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("adopt");
    id_ = vault_id_to_string(*new_uuid_v7());
    owner_ = write_vault(Gen::ZUV5, kPassword);
    vault_ = headless_test::add_vault(root_, id_, owner_);
  }
  void TearDown() override { headless_test::remove_root(root_); }

  std::unique_ptr<HeadlessProcess> start(bool keyring = false) {
    return std::make_unique<HeadlessProcess>(root_, std::vector<std::string>{"ZUVO_LOG=debug"},
                                             std::vector<std::string>{}, keyring);
  }
  json unlock(HeadlessProcess& host, const std::string& password = kPassword) {
    return host.call("vault-unlock|unlock", {{"vaultId", id_}, {"password", password}});
  }

  // A note, a preference, a theme, the workspace, the graph layout, an
  // attachment, an index entry and a dictionary word; the exit persists the
  // search index.
  void fill() {
    auto host = start();
    ASSERT_TRUE(unlock(*host).contains("ok")) << headless_test::read_log(root_);
    json note = host->call("notes|note_create", {{"plaintext", "# Harbour\n\nCranes unload the lighthouse timber."}});
    ASSERT_TRUE(note["ok"].is_string()) << note.dump();
    note_id_ = note["ok"];
    EXPECT_EQ(host->call("prefs|set_daily_folder", {{"folder", "Journal"}}).count("error"), 0u);
    EXPECT_EQ(host->call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette().dump()}}), kOk);
    EXPECT_EQ(host->call("workspace|workspace_write", {{"descriptor", "{\"tabs\":[\"harbour\"]}"}}), kOk);
    EXPECT_EQ(host->call("graph-layout|graph_layout_write", {{"payload", "{\"node\":\"quay\"}"}}), kOk);
    json bytes = json::array();
    for (unsigned char c : std::string("the harbour ledger")) bytes.push_back(c);
    json attachment = host->call("attachments|attachment_import",
                                 {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "ledger.txt"}}},
                                  {"createdAt", 1000}});
    ASSERT_TRUE(attachment["ok"].is_object()) << attachment.dump();
    attachment_id_ = attachment["ok"]["id"];
    EXPECT_EQ(host->call("vault-indices|vault_indices_apply", index_entry(note_id_)), kOk);
    EXPECT_EQ(host->call("vault-indices|vault_indices_persist"), kOk);
    EXPECT_EQ(host->call("spell|add_to_personal_dictionary", {{"word", "Zuvoish"}}), kOk);
    EXPECT_EQ(host->finish(), 0);
  }

  // What every store answers, in one unlocked process; `tag` names the
  // attachment's export file.
  json readings(HeadlessProcess& host, const std::string& tag) {
    json out = json::array();
    out.push_back(host.call("notes|note_read", {{"noteId", note_id_}}));
    out.push_back(host.call("prefs|prefs_read"));
    out.push_back(host.call("notes|note_search", {{"query", "lighthouse"}}));
    out.push_back(host.call("themes|themes_list"));
    out.push_back(host.call("workspace|workspace_read"));
    out.push_back(host.call("graph-layout|graph_layout_read"));
    out.push_back(host.call("vault-indices|vault_indices_hydrate"));
    out.push_back(host.call("vault-indices|vault_indices_by_tag", {{"foldedTag", "port"}}));
    out.push_back(host.call("spell|spell_check", {{"words", {"Zuvoish"}}, {"langs", {"en-US"}}}));
    out.push_back(host.call("attachments|catalog_list"));
    const fs::path exported = root_ / ("ledger-" + tag + ".txt");
    out.push_back(host.call("attachments|attachment_export",
                            {{"id", attachment_id_}, {"destination", exported.string()}, {"overwrite", false}}));
    out.push_back(read_bytes(exported));
    return out;
  }

  fs::path root_, vault_;
  std::string id_, note_id_, attachment_id_;
  WrittenVault owner_;
};

TEST_F(MigrationAtUnlock, AJournalLeftByAStoppedMigrationIsFinishedAndTheVaultOpensShared) {
  fill();
  json before;
  {
    auto host = start();
    ASSERT_TRUE(unlock(*host).contains("ok"));
    before = readings(*host, "before");
    EXPECT_EQ(host->finish(), 0);
  }
  for (const auto& answer : before) EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(before[8]["ok"][0]["misspelled"], false) << before[8].dump();
  EXPECT_EQ(before[7]["ok"], json::array({note_id_}));
  EXPECT_EQ(before.back(), "the harbour ledger");

  // The migration, stopped after its commit point while moving the stores:
  // the first three are in place, the rest still staged.
  const Key32 group = key_of(0x6b);
  const Bytes shared = shared_meta_for(owner_, group);
  const AccountHash account = parse_vault_meta(owner_.meta)->vault_id;
  std::vector<vault_migrate::StagedStore> staged;
  for (std::string_view name : kMigratedStores) {
    const fs::path path = vault_ / std::string(name);
    ASSERT_TRUE(fs::exists(path)) << name << " was not written by the commands";
    auto resealed = vault_migrate::reseal_singletons_b2b(name, file_bytes(path), false, owner_.root_key.span(),
                                                         group.span(), account);
    ASSERT_TRUE(resealed.has_value()) << name;
    staged.push_back({path, std::move(*resealed)});
  }
  for (size_t i = 0; i < staged.size(); ++i)
    put_file(i < 3 ? staged[i].path : vault_migrate::b2btmp_path(staged[i].path), staged[i].bytes);
  auto journal = vault_migrate::encode_b2b_journal({shared, vault_migrate::journal_entries_from_staged(staged)});
  ASSERT_TRUE(journal.has_value());
  put_file(vault_ / ".b2b-migration-journal", *journal);

  json after;
  {
    auto host = start();
    json unlocked = unlock(*host);
    ASSERT_TRUE(unlocked.contains("ok")) << unlocked.dump() << headless_test::read_log(root_);
    after = readings(*host, "after");
    // Settled: a second unlock finds nothing left to do.
    EXPECT_EQ(host->call("vault-unlock|lock"), kOk);
    EXPECT_EQ(unlock(*host), kOk);
    EXPECT_EQ(host->finish(), 0);
  }
  // The search answer could come from re-indexing the notes: the log shows
  // the index was read from its re-sealed file instead.
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("search_index_hydrated"), std::string::npos);
  EXPECT_EQ(log.find("search_index_hydrate_skipped"), std::string::npos);
  EXPECT_EQ(file_bytes(vault_ / "vault.meta"), shared);
  EXPECT_FALSE(fs::exists(vault_ / ".b2b-migration-journal"));
  for (const auto& s : staged) {
    EXPECT_FALSE(fs::exists(vault_migrate::b2btmp_path(s.path))) << s.path;
  }
  // The stores now open only under the group key: every reading equal
  // means the unlocked vault is the shared one.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
}

TEST_F(MigrationAtUnlock, AStagedNewerRecordOverAnOwnerVaultPurgesTheOwnerTierStores) {
  fill();
  // What only the owner tier opened, and what stays: the notes and the
  // attachment blobs are sealed under the items key, which did not change.
  for (const char* name : {"vault.chats", "vault.agent-memory", "vault.personality", "vault.embeddings",
                           "vault.head-state"})
    write_bytes(vault_ / name, "owner tier");
  for (const char* folder : {"attachments-text", "chats", "memories"}) {
    fs::create_directories(vault_ / folder);
    write_bytes(vault_ / folder / "entry", "owner tier");
  }
  const Bytes shared = shared_meta_for(owner_, key_of(0x6b));
  put_file(vault_ / "vault.meta.incoming", shared);

  auto host = start();
  ASSERT_TRUE(unlock(*host).contains("ok")) << headless_test::read_log(root_);
  EXPECT_EQ(file_bytes(vault_ / "vault.meta"), shared);
  EXPECT_FALSE(fs::exists(vault_ / "vault.meta.incoming"));
  for (const char* name : {"vault.prefs", "vault.attachments", "vault.themes", "vault.chats", "vault.agent-memory",
                           "vault.personality", "vault.search", "vault.workspace", "vault.indices", "vault.graph",
                           "vault.embeddings", "vault.head-state", "vault.dictionary", "attachments-text", "chats",
                           "memories"})
    EXPECT_FALSE(fs::exists(vault_ / name)) << name;
  // The vault runs on the adopted generation: the note still reads, and a
  // store written now is sealed for the group tier and reads back.
  json note = host->call("notes|note_read", {{"noteId", note_id_}});
  ASSERT_TRUE(note.contains("ok")) << note.dump();
  EXPECT_NE(note.dump().find("lighthouse timber"), std::string::npos);
  EXPECT_EQ(host->call("workspace|workspace_read"), kOk) << "nothing stored any more";
  EXPECT_EQ(host->call("workspace|workspace_write", {{"descriptor", "{\"tabs\":[]}"}}), kOk);
  EXPECT_EQ(host->call("workspace|workspace_read"), (json{{"ok", "{\"tabs\":[]}"}}));
  EXPECT_EQ(host->finish(), 0);

  // Adopted once: a later unlock keeps what the group tier wrote.
  auto again = start();
  ASSERT_TRUE(unlock(*again).contains("ok"));
  EXPECT_EQ(again->call("workspace|workspace_read"), (json{{"ok", "{\"tabs\":[]}"}}));
  EXPECT_EQ(again->finish(), 0);
}

TEST_F(MigrationAtUnlock, AStagedRecordThatDoesNotOpenIsDiscarded) {
  fill();
  const std::vector<std::string> stores = {"vault.prefs", "vault.themes", "vault.workspace", "vault.graph"};
  std::vector<std::string> sealed;
  for (const auto& s : stores) sealed.push_back(read_bytes(vault_ / s));
  // Random bytes (no record at all), then a shared record wrapped under
  // another password.
  const std::vector<Bytes> staged = {Bytes(500, 0x5a), shared_meta_for(write_vault(Gen::ZUV5, "another password"),
                                                                       key_of(0x6b))};
  for (const Bytes& record : staged) {
    put_file(vault_ / "vault.meta.incoming", record);
    auto host = start();
    ASSERT_TRUE(unlock(*host).contains("ok")) << headless_test::read_log(root_);
    EXPECT_FALSE(fs::exists(vault_ / "vault.meta.incoming"));
    EXPECT_EQ(file_bytes(vault_ / "vault.meta"), owner_.meta);
    for (size_t i = 0; i < stores.size(); ++i) EXPECT_TRUE(read_bytes(vault_ / stores[i]) == sealed[i]) << stores[i];
    EXPECT_EQ(host->call("themes|themes_list")["ok"].size(), 1u);
    EXPECT_EQ(host->finish(), 0);
  }
  // Logged under the vault-unlock commands module.
  const std::string log = headless_test::read_log(root_);
  const size_t at = log.find("event=\"not_opened\"");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t line = log.rfind('\n', at) + 1;
  EXPECT_NE(log.substr(line, at - line).find("zuvo_core::plugins::vault_unlock::commands:"), std::string::npos)
      << log.substr(line, at - line);
}

TEST_F(MigrationAtUnlock, PinUnlockWaitsForAFullUnlockWhileANewerRecordIsStaged) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "a PIN needs the keyring: dbus-run-session and gnome-keyring are not installed";
  auto host = start(true);
  ASSERT_TRUE(unlock(*host).contains("ok")) << headless_test::read_log(root_);
  ASSERT_EQ(host->call("quick-unlock|quick_unlock_setup_pin", {{"pin", "246810"}}), kOk);
  ASSERT_EQ(host->call("vault-unlock|lock"), kOk);

  // A record staged by sync: only the password may adopt it.
  put_file(vault_ / "vault.meta.incoming", shared_meta_for(write_vault(Gen::ZUV5, "another password"), key_of(0x6b)));
  EXPECT_EQ(host->call("quick-unlock|quick_unlock_with_pin", {{"pin", "246810"}, {"vaultId", id_}}),
            error_kind("RequiresFullPassword"));
  EXPECT_TRUE(fs::exists(vault_ / "vault.meta.incoming"));
  EXPECT_TRUE(fs::exists(vault_ / "vault.quickunlock"));

  // The full unlock settles it (here: discards it); the PIN works again.
  ASSERT_TRUE(unlock(*host).contains("ok"));
  EXPECT_FALSE(fs::exists(vault_ / "vault.meta.incoming"));
  ASSERT_EQ(host->call("vault-unlock|lock"), kOk);
  EXPECT_EQ(host->call("quick-unlock|quick_unlock_with_pin", {{"pin", "246810"}, {"vaultId", id_}}), kOk);
  ASSERT_EQ(host->call("vault-unlock|lock"), kOk);

  // A shared record the password opens is adopted: the tier changes, so the
  // PIN credential (sealed for the owner tier) goes with the other stores.
  const Bytes shared = shared_meta_for(owner_, key_of(0x6b));
  put_file(vault_ / "vault.meta.incoming", shared);
  ASSERT_TRUE(unlock(*host).contains("ok"));
  EXPECT_EQ(file_bytes(vault_ / "vault.meta"), shared);
  EXPECT_FALSE(fs::exists(vault_ / "vault.quickunlock"));
  ASSERT_EQ(host->call("vault-unlock|lock"), kOk);
  EXPECT_EQ(host->call("quick-unlock|quick_unlock_with_pin", {{"pin", "246810"}, {"vaultId", id_}}),
            error_kind("NotConfigured"));
  EXPECT_EQ(host->finish(), 0);
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("quick_unlock_suspended"), std::string::npos);
  EXPECT_NE(log.find("invalidate_credential"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::unlock_test
