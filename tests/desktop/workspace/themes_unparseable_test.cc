// A "vault.themes" that opens with the vault's key but whose list does not
// parse: the theme list reads as empty, and an import or deletion, which
// would write the whole list back, is refused instead of overwriting what
// the file holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/themes/store.h"
#include "core/vault_registry.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/workspace/store_files.h"

namespace zuvo::unlock_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::HeadlessProcess;
using namespace store_test;

// Seals hand-written plaintext with the vault's real subkey and id, so that decryption succeeds
// and only parsing can fail. For each malformed text the running host must list no themes, refuse
// an import and a deletion, and leave the file byte for byte as it was. A well-formed list then
// goes through the same process to show that the refusal ends with the bad file, and the log is
// checked once the host has finished.
json palette() {
  // The palette is complete, so a refused import can't be put down to palette validation.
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

TEST(ThemesUnparseable, AListThatDoesNotParseIsNeverOverwritten) {
  const fs::path root = headless_test::make_root("themes-unparseable");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const WrittenVault written = write_vault(Gen::ZUV5, "pw");
  const fs::path vault = headless_test::add_vault(root, id, written);
  const auto meta_id = parse_vault_meta(written.meta)->vault_id.bytes;
  KeyTier tier{KeyTier::Kind::Owner, written.root_key.copy()};
  const Key32 subkey = themes::themes_subkey(tier, vault_meta_is_v2_family(written.meta));
  // Takes raw text because a list built from ThemeEntry values couldn't be malformed in these
  // ways. On failure it marks the test failed and returns no bytes.
  const auto seal = [&](const std::string& plain) {
    auto sealed = themes::seal_custom_themes_blob(
        true, subkey.span(), meta_id, ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    EXPECT_TRUE(sealed);
    return sealed ? std::string(sealed->begin(), sealed->end()) : std::string();
  };
  // A whole entry although its palette has one key: the stored list isn't held to the full set
  // that an import needs, as the final listing shows.
  const std::string entry = R"({"created_at":5,"palette":{"--paper":"#ffffff"},"updated_at":5,"version":1})";
  // The last case keeps 30 characters of the entry, which ends inside the key --paper, just after
  // its two dashes.
  const std::pair<const char*, std::string> cases[] = {
      {"an array", "[]"},
      {"a list followed by more", "{\"Dusk\":" + entry + "} x"},
      {"an entry without its palette", R"({"Dusk":{"created_at":5,"updated_at":5}})"},
      {"a key twice in one entry", R"({"Dusk":{"created_at":5,"created_at":6,"palette":{},"updated_at":5}})"},
      {"cut short", "{\"Dusk\":" + entry.substr(0, 30)},
  };
  {
    HeadlessProcess host(root, {"ZUVO_LOG=debug"});
    ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}}).contains("ok"));
    for (const auto& [what, plain] : cases) {
      const std::string bytes = seal(plain);
      write_bytes(vault / "vault.themes", bytes);
      // The malformed list gives no error here, so only the refusals below and the log reveal it.
      EXPECT_EQ(host.call("themes|themes_list"), (json{{"ok", json::array()}})) << what;
      EXPECT_EQ(host.call("themes|themes_import", {{"name", "New"}, {"paletteJson", palette().dump()}}),
                error_kind("StoreUnreadable"))
          << what;
      // A deletion of an unknown name normally answers ok, so this error comes from the file.
      EXPECT_EQ(host.call("themes|themes_delete", {{"name", "Dusk"}}), error_kind("StoreUnreadable")) << what;
      EXPECT_EQ(read_bytes(vault / "vault.themes"), bytes) << what;
    }
    // A list that parses is changed as before.
    write_bytes(vault / "vault.themes", seal("{\"Dusk\":" + entry + "}"));
    EXPECT_EQ(host.call("themes|themes_import", {{"name", "New"}, {"paletteJson", palette().dump()}}), kOk);
    json listed = host.call("themes|themes_list");
    ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["name"], "Dusk");
    EXPECT_EQ(listed["ok"][1]["name"], "New");
    EXPECT_EQ(host.finish(), 0);
  }
  const std::string log = headless_test::read_log(root);
  EXPECT_NE(log.find("themes_unparseable"), std::string::npos) << log;
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
