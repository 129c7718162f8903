// The auto-lock through zuvo_headless on a manual clock: the task that the
// setup hook starts locks an idle vault after its warning, user activity and
// an import hold postpone the lock, the display's idle time wins over the
// activity reports, and a command after the lock finds the vault locked.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "protocol/vault_meta.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

json driver(const std::string& action, json extra = json::object()) {
  json line = {{"driver", action}};
  for (auto& [k, v] : extra.items()) line[k] = v;
  return line;
}
json advance(uint64_t ms) { return driver("advance", {{"ms", ms}}); }

// One answer with the events that its line delivered, in order.
struct Step {
  json answer;
  std::vector<json> events;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event"].get<std::string>());
    return out;
  }
};

class AutoLockHost : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("autolock"); }
  void TearDown() override { fs::remove_all(root_); }

  // A vault whose preferences ask for `seconds` of idleness before the lock.
  std::string add_vault(std::optional<uint32_t> seconds, uint8_t seed = 1) {
    const std::string id = vault_id_to_string(*new_uuid_v7());
    auto written = write_vault(Gen::ZUV5, password_, smallest_kdf(), seed);
    const fs::path dir = headless_test::add_vault(root_, id, written);
    Prefs doc = prefs::default_prefs();
    doc.auto_lock_seconds = seconds;
    KeyTier tier{KeyTier::Kind::Owner, written.root_key.copy()};
    Key32 subkey = singleton_subkey(tier, true, subkey_label::kPreferences);
    auto parsed = parse_vault_meta(written.meta);
    EXPECT_TRUE(parsed.has_value());
    auto sealed = prefs::seal_prefs_blob(true, subkey.span(), parsed->vault_id, doc);
    EXPECT_TRUE(sealed.has_value());
    std::ofstream f(dir / "vault.prefs", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
    return id;
  }
  json unlock(const std::string& id) { return call("vault-unlock|unlock", {{"vaultId", id}, {"password", password_}}); }

  std::vector<Step> run(const std::vector<json>& lines) {
    std::vector<std::string> text;
    for (const auto& l : lines) text.push_back(l.dump());
    auto records = headless_test::run_lines(root_, text, "ZUVO_TEST_CLOCK=manual ZUVO_LOG=info");
    std::vector<Step> steps;
    for (auto& r : records) {
      if (r.contains("event")) {
        if (!steps.empty()) steps.back().events.push_back(std::move(r));
      } else {
        steps.push_back({std::move(r), {}});
      }
    }
    EXPECT_EQ(steps.size(), lines.size()) << headless_test::read_log(root_);
    return steps;
  }
  std::string log() const { return headless_test::read_log(root_); }

  static json slot_kind() { return call("vault-unlock|vault_slot_kind"); }

  fs::path root_;
  const std::string password_ = "correct horse";
};

TEST_F(AutoLockHost, IdleVaultLocksAfterItsWarningAndCommandsFindItLocked) {
  const std::string id = add_vault(30);
  // The clock starts at 1 s; the task ticks at 1, 6, 11, ... s and the vault
  // was unlocked at 1 s, so the tick at 31 s sees 30 s of idleness.
  auto s = run({unlock(id), slot_kind(), advance(25000), advance(10000), slot_kind(),
                call("notes|note_list"), driver("windows")});
  ASSERT_EQ(s.size(), 7u);
  EXPECT_FALSE(s[0].answer.contains("error")) << s[0].answer.dump();
  EXPECT_EQ(s[1].answer["ok"], "Unlocked");
  EXPECT_TRUE(s[2].events.empty()) << s[2].answer.dump();
  ASSERT_FALSE(s[3].events.empty());
  EXPECT_EQ(s[3].names().front(), "vault-lock-imminent");
  EXPECT_EQ(s[3].events.front()["payload"], nullptr);
  EXPECT_EQ(s[3].events.front()["window"], "main");
  EXPECT_EQ(s[4].answer["ok"], "Empty");
  ASSERT_TRUE(s[5].answer.contains("error")) << s[5].answer.dump();
  EXPECT_EQ(s[5].answer["error"]["kind"], "VaultNotUnlocked") << s[5].answer.dump();
  // The main window was hidden and its page reloaded.
  const json& windows = s[6].answer["windows"];
  auto main = std::find_if(windows.begin(), windows.end(), [](const json& w) { return w["label"] == "main"; });
  ASSERT_NE(main, windows.end());
  EXPECT_EQ((*main)["visible"], false);
  EXPECT_EQ((*main)["reloads"], 1);
  EXPECT_NE(log().find("idle_timeout"), std::string::npos);
}

TEST_F(AutoLockHost, ActivityPostponesTheLockAndCancelsItDuringTheGrace) {
  const std::string id = add_vault(30);
  auto s = run({unlock(id), advance(25000), call("vault-unlock|report_user_activity"),
                // 25 s after the report: still not idle long enough.
                advance(25000),
                // The tick at 56 s warns; the grace runs to 57.5 s.
                advance(5000), call("vault-unlock|report_user_activity"), advance(2000), slot_kind(),
                // Idle again from 56 s: the tick at 86 s warns and locks.
                advance(32000), slot_kind()});
  ASSERT_EQ(s.size(), 10u);
  EXPECT_TRUE(s[3].events.empty());
  EXPECT_EQ(s[4].names(), std::vector<std::string>{"vault-lock-imminent"});
  EXPECT_TRUE(s[6].events.empty()) << "the interface hears nothing more of a cancelled lock";
  EXPECT_EQ(s[7].answer["ok"], "Unlocked");
  ASSERT_FALSE(s[8].events.empty());
  EXPECT_EQ(s[8].names().front(), "vault-lock-imminent");
  EXPECT_EQ(s[9].answer["ok"], "Empty");
}

TEST_F(AutoLockHost, ImportHoldKeepsTheVaultOpenWhileItLasts) {
  const std::string id = add_vault(30);
  auto hold = [](bool on) { return call("importer|import_set_hold", {{"active", on}}); };
  auto s = run({unlock(id), hold(true), advance(55000), hold(true), advance(55000), slot_kind(), hold(false),
                advance(7000), slot_kind(), call("notes|note_list")});
  ASSERT_EQ(s.size(), 10u);
  EXPECT_FALSE(s[1].answer.contains("error")) << s[1].answer.dump();
  EXPECT_TRUE(s[2].events.empty());
  EXPECT_TRUE(s[4].events.empty());
  EXPECT_EQ(s[5].answer["ok"], "Unlocked");
  ASSERT_FALSE(s[7].events.empty());
  EXPECT_EQ(s[7].names().front(), "vault-lock-imminent");
  EXPECT_EQ(s[8].answer["ok"], "Empty");
  EXPECT_EQ(s[9].answer["error"]["kind"], "VaultNotUnlocked");
}

TEST_F(AutoLockHost, HeldImportExpiresSixtySecondsAfterTheLastHold) {
  const std::string id = add_vault(30);
  auto s = run({unlock(id), call("importer|import_set_hold", {{"active", true}}), advance(58000), slot_kind(),
                advance(8000), slot_kind()});
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[3].answer["ok"], "Unlocked");
  EXPECT_EQ(s[5].answer["ok"], "Empty");
}

TEST_F(AutoLockHost, DisplayIdleTimeWinsOverActivityReports) {
  const std::string id = add_vault(30);
  // The display saw input at 1 s and none since; the page's reports do not
  // count while the display can tell.
  auto s = run({driver("input"), unlock(id), advance(20000), call("vault-unlock|report_user_activity"),
                advance(15000), slot_kind()});
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[5].answer["ok"], "Empty");
}

TEST_F(AutoLockHost, WithoutAPreferenceTheVaultLocksAfterFiveMinutes) {
  const std::string id = add_vault(std::nullopt);
  auto s = run({unlock(id), advance(295000), slot_kind(), advance(10000), slot_kind()});
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[2].answer["ok"], "Unlocked");
  EXPECT_EQ(s[4].answer["ok"], "Empty");
}

TEST_F(AutoLockHost, LockCommandSendsNoWarning) {
  const std::string id = add_vault(30);
  auto s = run({unlock(id), call("vault-unlock|lock"), slot_kind(), advance(60000)});
  ASSERT_EQ(s.size(), 4u);
  for (const auto& e : s[1].events) EXPECT_NE(e["event"], "vault-lock-imminent");
  EXPECT_EQ(s[2].answer["ok"], "Empty");
  EXPECT_TRUE(s[3].events.empty());
}

}  // namespace
}  // namespace zuvo::unlock_test
