// After the owner O removes member M from a vault that M and R share (each
// person with their own zuvo_headless process, folders and keyring, against
// zuvo_test_server), R's device adopts the rotation at its next cycle and
// at its next member unlock, and reads what O writes afterwards. M's device
// stops syncing the vault and says so; every record the server stores from
// the rotation on fails to open under every key M's device held, and M's
// keys open none of the new epoch's stores. The server holds no plaintext.
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/membership/member_vault.h"
#include "core/plugins/vault_migrate/reseal.h"
#include "desktop/sharing/shared_vault.h"
#include "protocol/base64.h"
#include "protocol/device_binding_blob.h"
#include "protocol/member_names_blob.h"

namespace zuvo::sharing_test {
namespace {

class MemberAdoption : public SharedVault {
 protected:
  void share() {
    SharedWithTwo shared;
    share_with_m_and_r([&](Device& o) { before_ = o.create("# Harbour\n\nwritten before the removal"); }, shared);
    ASSERT_FALSE(HasFatalFailure());
    vault_ = shared.vault;
    ns_ = shared.ns;
    m_fp_ = shared.to_m["ok"]["member_fingerprint_hex"];
    m_vault_ = shared.m_vault;
    r_vault_ = shared.r_vault;
    EXPECT_EQ(r_.device->sync()["state"], "idle");
    EXPECT_EQ(r_.device->read(before_), "# Harbour\n\nwritten before the removal");
  }
  // Every record file of the server's blob store, by file name
  // ("<account>-<blob id>-<version>"), decoded from the stored base64.
  std::map<std::string, Bytes> server_records() const {
    std::map<std::string, Bytes> out;
    const fs::path dir = dir_ / "server-data" / "blobs";
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::string text = file_text(entry.path());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      auto bytes = base64_decode_strict(text);
      EXPECT_TRUE(bytes) << entry.path() << " is not base64";
      if (bytes) out[entry.path().filename().string()] = std::move(*bytes);
    }
    return out;
  }
  std::string vault_, ns_, m_fp_, m_vault_, r_vault_, before_;
};

TEST_F(MemberAdoption, TheRemainingMemberReadsOnAndTheRemovedOneReadsNothingNew) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  Device& m = *m_.device;
  Device& r = *r_.device;
  const fs::path m_root = m.vault(m_vault_), r_root = r.vault(r_vault_);
  const uint64_t old_epoch = epoch_of(r_root);
  ASSERT_GT(old_epoch, 0u);
  RecordKeys m_keys = record_keys(m_root, m_vault_);
  ASSERT_TRUE(m_keys.ok);
  const auto old_meta = parse_vault_meta_ext(bytes_of(file_text(m_root / "vault.meta")));
  ASSERT_TRUE(old_meta);
  std::set<std::string> before_removal;
  for (const auto& [file, bytes] : server_records()) before_removal.insert(file);
  ASSERT_FALSE(before_removal.empty());

  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  const std::string after = o.create("# Tide\n\nwritten after the removal");
  EXPECT_EQ(o.sync()["state"], "idle");
  const uint64_t new_epoch = epoch_of(o.vault(vault_));
  ASSERT_EQ(new_epoch, old_epoch + 1);

  // R: the cycle's end takes the new epoch; the next cycle reads under it.
  r.sync();
  EXPECT_EQ(epoch_of(r_root), new_epoch);
  EXPECT_EQ(json::parse(file_text(r_root / "vault.content-epoch"))["epoch"], new_epoch);
  EXPECT_FALSE(fs::exists(r_root / ".rekey-journal"));
  EXPECT_EQ(r.sync()["state"], "idle");
  EXPECT_EQ(r.read(after), "# Tide\n\nwritten after the removal");
  EXPECT_EQ(r.read(before_), "# Harbour\n\nwritten before the removal");
  // The record moved with the files: the credential R joined with opens
  // the new epoch's keys.
  EXPECT_EQ(record_keys(r_root, r_vault_).epoch, new_epoch);
  r.ok("vault-unlock|lock");
  ASSERT_EQ(r.call("sync|sync_person_unlock_member_vault_with_password",
                   {{"vaultIdHex", r_vault_}, {"password", kMemberPassword}}),
            json({{"ok", nullptr}}));
  RecordKeys r_keys = record_keys(r_root, r_vault_);
  ASSERT_TRUE(r_keys.ok);
  EXPECT_EQ(r_keys.epoch, new_epoch);
  EXPECT_EQ(r.read(after), "# Tide\n\nwritten after the removal");
  const std::string reply = r.create("# Reply\n\nR answers after the removal");
  EXPECT_EQ(r.sync()["state"], "idle");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(o.read(reply), "# Reply\n\nR answers after the removal");

  // M: the first cycle finds itself removed, every later one ends at once.
  json first = m.sync();
  EXPECT_EQ(first["state"], "error") << first.dump();
  EXPECT_TRUE(fs::exists(m_root / "vault.member-removed"));
  json later = m.sync();
  EXPECT_EQ(later["state"], "error") << later.dump();
  EXPECT_EQ(later["detail"], "device_revoked") << later.dump();
  EXPECT_EQ(epoch_of(m_root), old_epoch);
  EXPECT_EQ(m.read(before_), "# Harbour\n\nwritten before the removal");  // M's copy is kept
  EXPECT_FALSE(m.ids().contains(after));

  // Blob by blob: nothing stored from the rotation on opens under M's keys,
  // while R's new keys open the notes among them.
  const auto new_meta = parse_vault_meta_ext(bytes_of(file_text(r_root / "vault.meta")));
  ASSERT_TRUE(new_meta);
  std::set<std::string> note_ids = o.ids();
  for (const auto& id : r.ids()) note_ids.insert(id);
  const Key32* m_held[] = {&m_keys.group_key, &m_keys.items_key};
  const notes::ItemsKeyIdBytes key_ids[] = {old_meta->base.items_key_id.bytes, new_meta->base.items_key_id.bytes};
  const AccountHash vault_hash = old_meta->base.vault_id;
  size_t newer = 0, opened_by_r = 0;
  // The records the server held before the removal open under M's keys
  // with these openers, so their failing on the later ones counts. A note
  // file among them may since hold a remaining device's copy sealed again
  // under the new key: then it opens under R's.
  size_t opened_by_m_before = 0;
  for (const auto& [file, blob] : server_records()) {
    if (before_removal.contains(file)) {
      bool m_opens = false;
      for (const auto& text : note_ids)
        if (auto note = notes::strict_parse_note_id(text))
          m_opens = m_opens || bool(notes::decode_note_text(blob, *note, m_keys.items_key.span(),
                                                            old_meta->base.items_key_id.bytes));
      for (std::string_view store : vault_migrate::kMigratedStores)
        m_opens = m_opens || bool(vault_migrate::reseal_singletons_b2b(store, blob, true, m_keys.group_key.span(),
                                                                       m_keys.group_key.span(), vault_hash));
      auto bindings = device_binding_context(m_keys.group_key.span(), vault_hash, old_epoch);
      m_opens = m_opens || bool(open_device_binding_blob(bindings.key.span(), bindings.vault_id, old_epoch, blob));
      auto names = member_names_context(m_keys.group_key.span(), vault_hash, old_epoch);
      m_opens = m_opens || bool(open_member_names_blob(names.key.span(), names.vault_id, old_epoch, blob));
      if (!m_opens) {
        bool r_opens = false;
        for (const auto& text : note_ids)
          if (auto note = notes::strict_parse_note_id(text))
            r_opens = r_opens || bool(notes::decode_note_text(blob, *note, r_keys.items_key.span(),
                                                              new_meta->base.items_key_id.bytes));
        EXPECT_TRUE(r_opens) << file << " opens under neither M's keys nor R's new ones";
      }
      opened_by_m_before += m_opens;
      continue;
    }
    ++newer;
    bool r_opens = false;
    for (const auto& text : note_ids) {
      auto note = notes::strict_parse_note_id(text);
      ASSERT_TRUE(note);
      for (const Key32* k : m_held)
        for (const auto& iid : key_ids)
          EXPECT_FALSE(notes::decode_note_text(blob, *note, k->span(), iid)) << file << " opens as " << text;
      r_opens = r_opens || notes::decode_note_text(blob, *note, r_keys.items_key.span(),
                                                   new_meta->base.items_key_id.bytes);
    }
    for (std::string_view store : vault_migrate::kMigratedStores)
      for (const Key32* k : m_held)
        EXPECT_FALSE(vault_migrate::reseal_singletons_b2b(store, blob, true, k->span(), k->span(), vault_hash))
            << file << " opens as " << store;
    for (uint64_t e : {old_epoch, new_epoch}) {
      auto bindings = device_binding_context(m_keys.group_key.span(), vault_hash, e);
      EXPECT_FALSE(open_device_binding_blob(bindings.key.span(), bindings.vault_id, e, blob)) << file;
      auto names = member_names_context(m_keys.group_key.span(), vault_hash, e);
      EXPECT_FALSE(open_member_names_blob(names.key.span(), names.vault_id, e, blob)) << file;
    }
    opened_by_r += r_opens;
  }
  EXPECT_GT(opened_by_m_before, 0u);
  EXPECT_GT(newer, 0u);
  EXPECT_GE(opened_by_r, 2u);  // at least the note written after and R's reply

  // The new epoch's stores: the items key, the bindings and the names open
  // with R's new group key and not with M's.
  EXPECT_FALSE(sync::unwrap_items_key(*new_meta, m_keys.group_key));
  EXPECT_TRUE(sync::unwrap_items_key(*new_meta, r_keys.group_key));
  const Bytes bindings_file = bytes_of(file_text(o.vault(vault_) / "vault.device-bindings"));
  auto m_ctx = device_binding_context(m_keys.group_key.span(), new_meta->base.vault_id, new_epoch);
  auto r_ctx = device_binding_context(r_keys.group_key.span(), new_meta->base.vault_id, new_epoch);
  EXPECT_FALSE(open_device_binding_blob(m_ctx.key.span(), m_ctx.vault_id, new_epoch, bindings_file));
  EXPECT_TRUE(open_device_binding_blob(r_ctx.key.span(), r_ctx.vault_id, new_epoch, bindings_file));

  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    const std::string held = file_text(entry.path());
    for (const char* text : {"written before", "written after", "R answers"})
      EXPECT_EQ(held.find(text), std::string::npos) << entry.path() << " holds " << text;
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
