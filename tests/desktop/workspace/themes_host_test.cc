// Custom themes through zuvo_headless: import, list, read, export and
// delete on a created vault; versions, tombstones and revival as stored in
// the sealed "vault.themes" of a vault whose keys the test knows; a stored
// palette that the current rules partly refuse; another vault's file; a
// kill during writes; and no palette text on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/themes/store.h"
#include "core/vault_registry.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/workspace/store_files.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using headless_test::HeadlessProcess;
using namespace store_test;


// Black on white, with one distinctive value to look for on disk.
json palette(const std::string& line1 = "#c0ffee") {
  // The plain json type sorts members by key, and parsing its dump into ordered_json keeps that
  // order. ordered_json holds an object as a sequence of pairs, so comparing two palettes for
  // equality also compares the order of their members.
  nlohmann::json p = nlohmann::json::object();
  for (const char* n : {"--paper", "--paper-2", "--paper-3", "--accent-on"}) p[n] = "#ffffff";
  for (const char* n : {"--ink-0", "--ink-1"}) p[n] = "#000000";
  p["--ink-2"] = "#444444";
  p["--ink-3"] = "#666666";
  p["--line-1"] = line1;
  for (const char* n : {"--line-2", "--line-3"}) p[n] = "#dddddd";
  for (const char* n : {"--accent", "--accent-hover", "--accent-press", "--danger", "--warning", "--success"})
    p[n] = "#003399";
  for (const char* n : {"--accent-soft", "--danger-soft", "--warning-soft", "--success-soft"}) p[n] = "#eeeeee";
  return json::parse(p.dump());  // members in byte order, as the host answers them
}

TEST(ThemesCreated, ImportListReadExportDelete) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
  const fs::path root = headless_test::make_root("themes");
  {
    HeadlessProcess host(root, {"ZUVO_LOG=debug"}, {}, true);
    // begin answers a session token, commit trades it for the vault id, and the new vault stays
    // locked until the unlock below.
    json ticket = host.call("vault-creation|begin", {{"password", "themes password 1"}});
    ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << headless_test::read_log(root);
    json committed = host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
    ASSERT_TRUE(committed.contains("ok")) << committed.dump();
    // Validation comes before the unlock check.
    EXPECT_EQ(host.call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", "{}"}}),
              (json{{"error", {{"kind", "Invalid"}, {"detail", {{"error", {{"kind", "MissingKey"}, {"key", "--paper"}}}}}}}}));
    // A complete palette gets past validation and meets the locked slot. The empty one above is
    // refused for --paper although --accent sorts first, so the reported key doesn't follow byte
    // order.
    EXPECT_EQ(host.call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette().dump()}}),
              error_kind("SlotNotUnlocked"));
    EXPECT_EQ(host.call("themes|themes_list"), error_kind("SlotNotUnlocked"));
    ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", committed["ok"]}, {"password", "themes password 1"}})
                    .contains("ok"));
    EXPECT_EQ(host.call("themes|themes_list"), (json{{"ok", json::array()}}));
    EXPECT_EQ(host.call("themes|themes_read", {{"name", "Dusk"}}), error_kind("NotFound"));
    // The names dusk and Dusk are two themes, since case counts. The refused value below has seven
    // hex digits after the #, one more than #rrggbb takes.
    EXPECT_EQ(host.call("themes|themes_import", {{"name", "dusk"}, {"paletteJson", palette().dump()}}), kOk);
    EXPECT_EQ(host.call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette("#0ddba11").dump()}}),
              (json{{"error", {{"kind", "Invalid"}, {"detail", {{"error", {{"kind", "InvalidValue"}, {"key", "--line-1"}}}}}}}}));
    EXPECT_EQ(host.call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette().dump()}}), kOk);
    json listed = host.call("themes|themes_list");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 2u);
    EXPECT_EQ(listed["ok"][0]["name"], "Dusk") << "byte order: capitals first";
    EXPECT_EQ(listed["ok"][1]["name"], "dusk");
    EXPECT_EQ(listed["ok"][0]["palette"], palette());
    EXPECT_EQ(host.call("themes|themes_read", {{"name", "Dusk"}}), (json{{"ok", palette()}}));
    EXPECT_EQ(host.call("themes|themes_export", {{"name", "dusk"}}), (json{{"ok", palette()}}));
    // The trailing space counts as part of the name; it isn't trimmed away.
    EXPECT_EQ(host.call("themes|themes_read", {{"name", "Dusk "}}), error_kind("NotFound"));
    EXPECT_EQ(host.call("themes|themes_delete", {{"name", "Dusk"}}), kOk);
    // Deleting a name that was never stored succeeds, so a caller needn't check for it first.
    EXPECT_EQ(host.call("themes|themes_delete", {{"name", "never there"}}), kOk);
    EXPECT_EQ(host.call("themes|themes_export", {{"name", "Dusk"}}), error_kind("NotFound"));
    listed = host.call("themes|themes_list");
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["name"], "dusk");
    EXPECT_TRUE(host.call("themes|themes_read", json::object())["error"].is_string());
    EXPECT_EQ(host.finish(), 0);
  }
  // The needle omits the #, and both themes held the value, so this covers the deleted palette and
  // the surviving one.
  EXPECT_FALSE(found_on_disk(root / "data", "c0ffee"));
  EXPECT_FALSE(found_on_disk(root / "state", "c0ffee"));
  headless_test::remove_root(root);
}

// A vault written by the test: its keys open the stored list.
class ThemesWritten : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("themes-w");
    // write_vault isn't given this id, which is the one the unlock call names. Blobs are bound to
    // the id inside vault.meta, which meta_id() reads.
    id_ = vault_id_to_string(*new_uuid_v7());
    written_ = write_vault(Gen::ZUV5, "pw");
    vault_ = headless_test::add_vault(root_, id_, written_);
  }
  void TearDown() override { headless_test::remove_root(root_); }

  json unlock_line() const { return call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}); }
  std::array<uint8_t, 16> meta_id() const { return parse_vault_meta(written_.meta)->vault_id.bytes; }
  Key32 subkey() const {
    // The tier gets its own copy of the root key, so written_ keeps its key and subkey() can be
    // called repeatedly.
    KeyTier tier{KeyTier::Kind::Owner, written_.root_key.copy()};
    return themes::themes_subkey(tier, vault_meta_is_v2_family(written_.meta));
  }
  // Reads the file from disk on each call and decrypts it with the vault's own subkey and id, so
  // it shows what the host really saved, tombstones included. If the blob doesn't open, the test
  // is marked failed and an empty list comes back, so there is no null to dereference.
  themes::CustomThemes stored() const {
    const std::string blob = read_bytes(vault_ / "vault.themes");
    auto plain = themes::open_custom_themes_blob(
        subkey().span(), meta_id(), ByteView(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
    EXPECT_TRUE(plain) << "vault.themes does not open";
    return plain ? themes::parse_custom_themes(plain->view()) : themes::CustomThemes{};
  }
  // Seals a list directly, without the host's import checks, so a test can plant entries that an
  // import would refuse. A failed ASSERT here leaves this method only. The temporary stream is
  // closed at the end of its statement, so the file is complete when the caller goes on.
  void store(const themes::CustomThemes& list) const {
    auto sealed = themes::encode_custom_themes(true, subkey().span(), meta_id(), list);
    ASSERT_TRUE(sealed);
    std::ofstream(vault_ / "vault.themes", std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  }

  fs::path root_, vault_;
  std::string id_;
  WrittenVault written_;
};

// Follows one name through import, replacement, deletion and revival. The driver advances the
// clock in milliseconds while the entries hold seconds: 3000, 2000 and 4000 put the changes at
// first + 3, first + 5 and first + 9.
TEST_F(ThemesWritten, VersionsTombstonesAndRevival) {
  HeadlessProcess host(root_, {"ZUVO_TEST_CLOCK=manual"});
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  const auto advance = [&](uint64_t ms) { host.send(json{{"driver", "advance"}, {"ms", ms}}); };
  EXPECT_EQ(host.call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette().dump()}}), kOk);
  const std::string magic = read_bytes(vault_ / "vault.themes").substr(0, 4);
  EXPECT_EQ(magic, "ZUT5");
  auto list = stored();
  ASSERT_TRUE(list.contains("Dusk"));
  const uint64_t first = list["Dusk"].created_at;
  EXPECT_EQ(list["Dusk"].updated_at, first);
  EXPECT_EQ(list["Dusk"].version, 1u);
  advance(3000);
  EXPECT_EQ(host.call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette("#bada55").dump()}}), kOk);
  list = stored();
  EXPECT_EQ(list["Dusk"].created_at, first);
  EXPECT_EQ(list["Dusk"].updated_at, first + 3);
  EXPECT_EQ(list["Dusk"].version, 2u);
  EXPECT_EQ(list["Dusk"].palette.at("--line-1"), "#bada55");
  advance(2000);
  EXPECT_EQ(host.call("themes|themes_delete", {{"name", "Dusk"}}), kOk);
  list = stored();
  EXPECT_EQ(list["Dusk"].deleted_at, std::optional<uint64_t>(first + 5));
  EXPECT_TRUE(list["Dusk"].palette.empty());
  // Deletion sets deleted_at and raises the version, but updated_at keeps the time of the last
  // import.
  EXPECT_EQ(list["Dusk"].updated_at, first + 3);
  EXPECT_EQ(list["Dusk"].version, 3u);
  EXPECT_EQ(host.call("themes|themes_list"), (json{{"ok", json::array()}}));
  EXPECT_EQ(host.call("themes|themes_delete", {{"name", "Dusk"}}), kOk);
  EXPECT_EQ(stored()["Dusk"].version, 3u) << "a tombstone deleted again is unchanged";
  advance(4000);
  EXPECT_EQ(host.call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette().dump()}}), kOk);
  list = stored();
  EXPECT_FALSE(list["Dusk"].deleted_at);
  EXPECT_EQ(list["Dusk"].created_at, first + 9) << "revived with a new creation time";
  // The version goes on from the tombstone's 3 instead of starting again at 1.
  EXPECT_EQ(list["Dusk"].version, 4u);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(ThemesWritten, StoredPalettesAreSanitisedAndForeignFilesRefused) {
  themes::CustomThemes list;
  theme::Palette p;
  // Kept in a named variable because items() refers to the object; over a temporary the loop would
  // read a destroyed one.
  const json base = palette();
  for (const auto& [k, v] : base.items()) p[k] = v.get<std::string>();
  // #999999 on white has a contrast ratio of about 2.85; black on white has 21.
  p["--ink-1"] = "#999999";  // below 4.5 on white
  p["--_hidden"] = "#ffffff";
  p["--box-frame"] = "dashed";
  // The second member is the deletion time: absent for Faded, 20 for Gone, which makes Gone a
  // tombstone.
  list["Faded"] = themes::ThemeEntry{10, std::nullopt, p, 10, 1};
  list["Gone"] = themes::ThemeEntry{10, 20, {}, 10, 2};
  store(list);
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  json listed = host.call("themes|themes_list");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_FALSE(listed["ok"][0]["palette"].contains("--_hidden"));
  EXPECT_FALSE(listed["ok"][0]["palette"].contains("--box-frame"));
  // Export drops the hidden key but lets the low contrast through, whereas the read below refuses
  // the whole palette for it.
  json exported = host.call("themes|themes_export", {{"name", "Faded"}});
  EXPECT_EQ(exported["ok"]["--ink-1"], "#999999");
  EXPECT_FALSE(exported["ok"].contains("--_hidden"));
  json read = host.call("themes|themes_read", {{"name", "Faded"}});
  EXPECT_EQ(read["error"]["kind"], "Invalid");
  EXPECT_EQ(read["error"]["detail"]["error"]["kind"], "LowContrast");
  EXPECT_EQ(read["error"]["detail"]["error"]["key"], "--ink-1");
  EXPECT_EQ(host.call("themes|themes_read", {{"name", "Gone"}}), error_kind("NotFound"));

  // Sealed for another vault id: unreadable, and never overwritten as empty.
  themes::CustomThemes foreign;
  foreign["X"] = themes::ThemeEntry{1, std::nullopt, {}, 1, 1};
  std::array<uint8_t, 16> other_id = meta_id();
  // One flipped bit makes another vault's id while the subkey stays right, so the refusal rests on
  // the id alone.
  other_id[0] ^= 1;
  auto sealed = themes::encode_custom_themes(true, subkey().span(), other_id, foreign);
  ASSERT_TRUE(sealed);
  const std::string bytes(sealed->begin(), sealed->end());
  std::ofstream(vault_ / "vault.themes", std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(host.call("themes|themes_list"), error_kind("StoreUnreadable"));
  EXPECT_EQ(host.call("themes|themes_import", {{"name", "New"}, {"paletteJson", palette().dump()}}),
            error_kind("StoreUnreadable"));
  EXPECT_EQ(read_bytes(vault_ / "vault.themes"), bytes);
  // A damaged record of this vault: never read as an empty list.
  auto good_sealed = themes::encode_custom_themes(true, subkey().span(), meta_id(), foreign);
  ASSERT_TRUE(good_sealed);
  const std::string good(good_sealed->begin(), good_sealed->end());
  // Byte offsets in the blob: 0 to 3 magic, 5 kind, 30 within the length, the last byte within the
  // tag. The final row keeps 20 bytes.
  const std::pair<const char*, std::string> damaged[] = {
      {"magic", "ZUQ5" + good.substr(4)},
      {"kind byte", good.substr(0, 5) + "\x07" + good.substr(6)},
      {"length", good.substr(0, 30) + "\x7f" + good.substr(31)},
      {"tag", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1)},
      {"short", good.substr(0, 20)},
  };
  for (const auto& [what, bytes_damaged] : damaged) {
    std::ofstream(vault_ / "vault.themes", std::ios::binary | std::ios::trunc) << bytes_damaged;
    EXPECT_EQ(host.call("themes|themes_list"), error_kind("StoreUnreadable")) << what;
    // X exists in the undamaged list, and a delete answers ok for unknown names, so the error can
    // only come from the file.
    EXPECT_EQ(host.call("themes|themes_delete", {{"name", "X"}}), error_kind("StoreUnreadable")) << what;
    EXPECT_EQ(read_bytes(vault_ / "vault.themes"), bytes_damaged) << what;
  }
  // Opened but not a list: read as empty.
  auto not_a_list = themes::parse_custom_themes(ByteView(reinterpret_cast<const uint8_t*>("[1]"), 3));
  // The parser reports no failure: [1] gives the same empty value as a list without entries.
  EXPECT_TRUE(not_a_list.empty());
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(ThemesWritten, KillDuringWritesLeavesTheOldOrTheNewList) {
  {
    HeadlessProcess host(root_);
    ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
    ASSERT_EQ(host.call("themes|themes_import", {{"name", "Base"}, {"paletteJson", palette().dump()}}), kOk);
  }
  for (int round = 0; round < 4; ++round) {
    {
      HeadlessProcess host(root_);
      ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
      // Each import gets its own name, such as T2-7, so no import replaces an earlier one. The
      // answers aren't examined, since the kill may come first.
      for (int i = 0; i < 20; ++i)
        host.post(call("themes|themes_import",
                            {{"name", "T" + std::to_string(round) + "-" + std::to_string(i)}, {"paletteJson", palette().dump()}}));
      // The wait is 0, 10, 20 and 30 ms over the four rounds, so the kill meets the writes at
      // different points.
      usleep(static_cast<useconds_t>(round * 10000));
      host.kill_program();
      host.finish();
    }
    auto list = stored();
    // How many of the 20 imports landed depends on timing, so only Base is certain. stored()
    // itself fails the test if the file is torn and doesn't open.
    EXPECT_TRUE(list.contains("Base")) << round;
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
