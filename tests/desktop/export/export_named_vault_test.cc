// The vault export names its vault: only the Unlocked vault is exported,
// and a vault id naming another vault on this device is refused before its
// folder is read with the Unlocked vault's keys.
#include "tests/desktop/export/export_support.h"

#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"

namespace zuvo::export_test {
namespace {

class ExportNamedVault : public UnlockedHost {
 protected:
  std::string tag() const override { return "export-named"; }
};

TEST_F(ExportNamedVault, AnotherVaultsIdIsRefusedAndTheUnlockedVaultsIdExports) {
  note("---\ntitle: Open\n---\nmine\n");
  // A second vault beside it, locked, with a note of its own.
  const std::string other = vault_id_to_string(*new_uuid_v7());
  auto written = unlock_test::write_vault(unlock_test::Gen::ZUV1, "other pw");
  const fs::path other_dir = headless_test::add_vault(root_, other, written);
  const notes::NoteId nid = notes::new_note_id_at(1'700'000'000'000ull);
  const std::string text = "---\ntitle: Theirs\n---\nnot mine\n";
  auto sealed = notes::encode_new_note(written.items_key.span(), written.items_key_id.bytes, nid,
                                       ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  put(other_dir / "notes" / (notes::note_id_text(nid) + ".zuv"), std::string(sealed->begin(), sealed->end()));

  // As the other vault's folder holds a "vault.meta" of its own, a walk with
  // the wrong keys would have answered CannotDecrypt or InvalidVaultMeta.
  EXPECT_EQ(call("export|vault_export_markdown", {{"vaultId", other}, {"destination", (out_ / "Theirs").string()}}),
            error_kind("VaultNotUnlocked"));
  EXPECT_TRUE(entries(out_).empty()) << "no destination and no staging folder";
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("vault_export rejected: the named vault is not the unlocked one"), std::string::npos) << log;

  json mine = call("export|vault_export_markdown", {{"vaultId", id_}, {"destination", (out_ / "Mine").string()}});
  ASSERT_TRUE(mine.contains("ok")) << mine.dump();
  EXPECT_EQ(mine["ok"]["notes"], 1);
  EXPECT_EQ(entries(out_ / "Mine"), std::vector<std::string>{"Open.md"});
  EXPECT_EQ(entries(out_), std::vector<std::string>{"Mine"});
}

}  // namespace
}  // namespace zuvo::export_test
