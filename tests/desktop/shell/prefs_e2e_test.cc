// Preferences through the real command boundary: zuvo_headless unlocks a
// vault written by the protocol codecs, writes preferences and reads them
// back in a later process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

class ShellPrefsBoundary : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("prefs-e2e"); }
  void TearDown() override { ::zuvo::headless_test::remove_root(root_); }

  // One call to run is one process life: several calls passed together share an unlocked vault,
  // while a second run has to unlock again and sees only what was saved.
  std::vector<json> run(const std::vector<json>& calls) { return headless_test::run_calls(root_, calls); }

  fs::path root_;
};

TEST_F(ShellPrefsBoundary, UnlockedVaultPreferencesPersistSealed) {
  const VaultId id = *new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  const fs::path vault = headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "correct horse"));
  // The first read is made before the unlock to get the locked error, and the second before any
  // write to get the defaults. The two setters with bad values come after the good ones, so the
  // later process also shows that they did not spoil what was saved.
  auto answers = run({
      call("prefs|prefs_read", json::object()),
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}),
      call("prefs|prefs_read", json::object()),
      call("prefs|set_daily_folder", {{"folder", "Journal/Harbour"}}),
      call("prefs|set_device_name", {{"deviceIdHex", std::string(32, 'a')}, {"name", " Laptop "}, {"selfName", false}}),
      call("prefs|set_daily_template", {{"templateId", "not-a-note"}}),
      call("prefs|set_date_format", json::object({{"value", 7}})),
      call("prefs|device_platform", json::object()),
  });
  ASSERT_EQ(answers.size(), 8u) << fs::path(root_ / "err.log");
  ASSERT_TRUE(answers[0].contains("error"));
  // The whole error object is compared, so an additional field beside "kind" would fail here too.
  EXPECT_EQ(answers[0]["error"], json::parse(R"({"kind":"SlotNotUnlocked"})")) << answers[0].dump();
  EXPECT_FALSE(answers[1].contains("error")) << answers[1].dump();
  ASSERT_FALSE(answers[2].contains("error")) << answers[2].dump();
  // The ordered JSON type keeps keys in the order they were sent, so begin() is the first field of
  // the answer. With the plain nlohmann::json type the keys would be sorted and this would check
  // something else.
  EXPECT_EQ(answers[2]["ok"].begin().key(), "screen_capture_protection");
  EXPECT_EQ(answers[2]["ok"]["daily_folder"], nullptr);
  EXPECT_FALSE(answers[3].contains("error")) << answers[3].dump();
  ASSERT_FALSE(answers[4].contains("error")) << answers[4].dump();
  EXPECT_EQ(answers[4]["ok"], true);
  // A template id that is not a note id is refused with a kind of its own. For the date format
  // below, just the presence of an error is checked.
  ASSERT_TRUE(answers[5].contains("error")) << answers[5].dump();
  EXPECT_EQ(answers[5]["error"]["kind"], "InvalidValue");
  EXPECT_TRUE(answers[6].contains("error")) << answers[6].dump();
  EXPECT_EQ(answers[7]["ok"], "linux");
  // The file has to exist here because its raw bytes are read at the end of the test.
  ASSERT_TRUE(fs::exists(vault / "vault.prefs"));

  // A new process reads what the first one wrote.
  auto later = run({
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}),
      call("prefs|prefs_read", json::object()),
      call("prefs|ai_provider_has_key", json::object()),
  });
  ASSERT_EQ(later.size(), 3u);
  ASSERT_FALSE(later[1].contains("error")) << later[1].dump();
  // The view is const, so indexing cannot add a missing key as it would on a mutable object. The
  // keys named below must therefore really be in the answer.
  const json& view = later[1]["ok"];
  EXPECT_EQ(view["daily_folder"], "Journal/Harbour");
  // No call wrote this list: setting the daily folder also entered it among the deliberate
  // folders.
  EXPECT_EQ(view["deliberate_folders"], json::array({"Journal/Harbour"}));
  // The name was sent as " Laptop " and comes back without the outer spaces.
  EXPECT_EQ(view["device_names"][std::string(32, 'a')], "Laptop");
  EXPECT_TRUE(view["field_clocks"].contains("daily_folder"));
  // This pins the number of top-level fields, so adding or removing a preference means changing
  // it.
  EXPECT_EQ(view.size(), 84u);
  EXPECT_EQ(later[2]["ok"], false);

  std::ifstream f(vault / "vault.prefs", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The four-byte marker at the start is readable in the file, while the folder name set above
  // must not be.
  EXPECT_EQ(bytes.substr(0, 4), "ZUP5");
  EXPECT_EQ(bytes.find("Harbour"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::unlock_test
