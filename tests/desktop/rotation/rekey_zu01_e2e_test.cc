// The owner removes a member from a shared vault that holds a note in the
// older "ZU01" record form beside its "NC05" notes (a note written while
// the vault's "vault.meta" could not be read takes that form, and the sync
// pull keeps such a note as a device sent it). The removal re-keys it with
// the others; it reads back under the new keys and its text is untouched.
#include "desktop/sharing/shared_vault.h"

#include "core/plugins/notes/record.h"
#include "core/plugins/vault_unlock/commands.h"

namespace zuvo::sharing_test {
namespace {

const std::string kOlderId = "0190a5f2-7c3e-7a41-8b2d-5e6f70819a2b";
const std::string kOlderText = "# Harbour\n\nwritten in the older record form\n";

struct OwnerKeys {
  Key32 items_key;
  notes::ItemsKeyIdBytes items_key_id{};
  uint64_t epoch = 0;
};
// What the password opens of O's vault as it stands on disk.
std::optional<OwnerKeys> owner_keys(const fs::path& vault) {
  const Bytes meta = bytes_of(file_text(vault / "vault.meta"));
  auto keys = unlock_kdf_task_ext(meta, SecretBytes(std::string_view(kPassword)));
  auto ext = parse_vault_meta_ext(meta);
  if (!keys || !ext) return std::nullopt;
  OwnerKeys out{std::move(keys->items_key), {}, ext->group_key_epoch};
  std::copy(ext->base.items_key_id.bytes.begin(), ext->base.items_key_id.bytes.end(), out.items_key_id.begin());
  return out;
}

notes::NoteId note_id_of(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  notes::NoteId id{};
  auto bytes = decode_hex_vec(hex);
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

class RekeyZu01Host : public SharedVault {};

TEST_F(RekeyZu01Host, AMemberRemovalRekeysANoteOfTheOlderForm) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  const std::string vault = owner_vault(o_, ns);
  Device& o = *o_.device;
  const std::string newer = o.create("# Plans\nthe owner's line");
  const json invited = invite(o, m_.code);
  ASSERT_TRUE(invited.contains("ok")) << invited.dump();
  const std::string m_fp = invited["ok"]["member_fingerprint_hex"];
  o.sync();
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");

  // The older note, sealed under the vault's items key as the notes plug-in
  // seals one.
  const fs::path dir = o.vault(vault);
  auto before = owner_keys(dir);
  ASSERT_TRUE(before);
  const notes::NoteId id = note_id_of(kOlderId);
  auto record = notes::encode_new_note(before->items_key.span(), before->items_key_id, id, bytes_of(kOlderText));
  ASSERT_TRUE(record);
  const fs::path file = dir / "notes" / (kOlderId + ".zuv");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(record->data()),
                                              std::streamsize(record->size()));
  ASSERT_EQ(o.read(kOlderId), kOlderText);
  EXPECT_EQ(o.sync()["state"], "idle");

  json removed = o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}});
  ASSERT_EQ(removed, json({{"ok", nullptr}})) << removed.dump();

  auto after = owner_keys(dir);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->epoch, before->epoch + 1);
  EXPECT_NE(after->items_key, before->items_key);
  // Still a "ZU01" record: only its key wrap changed, and it opens under
  // the new items key alone.
  const Bytes now = bytes_of(file_text(file));
  ASSERT_EQ(now.size(), record->size());
  EXPECT_EQ(read_note_record_form(now), NoteRecordForm::Zu01);
  for (size_t i = 0; i < now.size(); ++i) {
    if (!((i >= 22 && i < 46) || (i >= 48 && i < 112))) {
      ASSERT_EQ(now[i], (*record)[i]) << i;
    }
  }
  EXPECT_FALSE(notes::decode_note(now, id, before->items_key.span(), before->items_key_id));
  auto opened = notes::decode_note(now, id, after->items_key.span(), after->items_key_id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->plaintext.view().begin(), opened->plaintext.view().end()), kOlderText);

  // O reads and edits both notes and syncs under the new keys.
  EXPECT_EQ(o.read(kOlderId), kOlderText);
  EXPECT_EQ(o.read(newer), "# Plans\nthe owner's line");
  o.update(kOlderId, kOlderText + "edited after the removal\n");
  EXPECT_EQ(o.read(kOlderId), kOlderText + "edited after the removal\n");
  EXPECT_EQ(o.sync()["state"], "idle");
}

}  // namespace
}  // namespace zuvo::sharing_test
