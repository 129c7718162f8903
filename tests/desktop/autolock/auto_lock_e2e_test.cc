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

// The lines of one run; `elapse` moves the clock and then asks for the
// events that the timers delivered meanwhile.
struct Script {
  std::vector<json> lines;
  size_t add(json line) {
    lines.push_back(std::move(line));
    return lines.size() - 1;
  }
  size_t elapse(uint64_t ms) {
    add(advance(ms));
    return add(driver("events"));
  }
};

std::vector<std::string> event_names(const json& events_answer) {
  std::vector<std::string> out;
  for (const auto& e : events_answer["events"]) out.push_back(e["event"].get<std::string>());
  return out;
}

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

  // The answers of the script's lines (event lines of commands dropped).
  std::vector<json> run(const Script& script) {
    std::vector<std::string> text;
    for (const auto& l : script.lines) text.push_back(l.dump());
    records_ = headless_test::run_lines(root_, text, "ZUVO_TEST_CLOCK=manual ZUVO_LOG=info");
    auto answers = headless_test::answers_of(records_);
    // The sync loop ticks on the same clock; its status events are not the
    // lock's and are left out.
    for (auto& a : answers)
      if (a.contains("events") && a["events"].is_array()) {
        json kept = json::array();
        for (auto& e : a["events"])
          if (!e.value("event", "").starts_with("sync://")) kept.push_back(e);
        a["events"] = kept;
      }
    EXPECT_EQ(answers.size(), script.lines.size()) << headless_test::read_log(root_);
    answers.resize(script.lines.size());
    return answers;
  }
  std::string log() const { return headless_test::read_log(root_); }

  static json slot_kind() { return call("vault-unlock|vault_slot_kind"); }

  // Every event a line or a timer delivered in the last run, by name.
  size_t delivered(const std::string& name) const {
    size_t n = 0;
    for (const auto& r : records_) {
      if (r.contains("event") && r["event"] == name) ++n;
      if (r.contains("events"))
        for (const auto& e : r["events"]) n += e["event"] == name;
    }
    return n;
  }

  fs::path root_;
  std::vector<json> records_;
  const std::string password_ = "correct horse";
};

TEST_F(AutoLockHost, IdleVaultLocksAfterItsWarningAndCommandsFindItLocked) {
  const std::string id = add_vault(30);
  // The clock starts at 1 s; the task ticks at 1, 6, 11, ... s and the vault
  // was unlocked at 1 s, so the tick at 31 s sees 30 s of idleness.
  Script sc;
  const size_t unlocked = sc.add(unlock(id)), before = sc.add(slot_kind());
  const size_t quiet = sc.elapse(25000), warned = sc.elapse(10000);
  const size_t after = sc.add(slot_kind()), listed = sc.add(call("notes|note_list")),
               windows = sc.add(driver("windows"));
  auto a = run(sc);
  EXPECT_FALSE(a[unlocked].contains("error")) << a[unlocked].dump();
  EXPECT_EQ(a[before]["ok"], "Unlocked");
  EXPECT_TRUE(event_names(a[quiet]).empty()) << a[quiet].dump();
  ASSERT_FALSE(event_names(a[warned]).empty());
  EXPECT_EQ(event_names(a[warned]).front(), "vault-lock-imminent");
  EXPECT_EQ(a[warned]["events"][0]["payload"], nullptr);
  EXPECT_EQ(a[warned]["events"][0]["window"], "main");
  EXPECT_EQ(a[after]["ok"], "Empty");
  ASSERT_TRUE(a[listed].contains("error")) << a[listed].dump();
  EXPECT_EQ(a[listed]["error"]["kind"], "VaultNotUnlocked") << a[listed].dump();
  // The main window was hidden and its page started anew.
  const json& list = a[windows]["windows"];
  auto main = std::find_if(list.begin(), list.end(), [](const json& w) { return w["label"] == "main"; });
  ASSERT_NE(main, list.end());
  EXPECT_EQ((*main)["visible"], false);
  EXPECT_EQ((*main)["fresh_pages"], json::array({"idle"}));
  EXPECT_NE(log().find("idle_timeout"), std::string::npos);
}

TEST_F(AutoLockHost, ActivityPostponesTheLockAndCancelsItDuringTheGrace) {
  const std::string id = add_vault(30);
  Script sc;
  sc.add(unlock(id));
  sc.elapse(25000);
  sc.add(call("vault-unlock|report_user_activity"));
  const size_t postponed = sc.elapse(25000);  // 25 s after the report: not idle long enough
  const size_t warned = sc.elapse(5000);      // the tick at 56 s warns; the grace runs to 57.5 s
  sc.add(call("vault-unlock|report_user_activity"));
  const size_t graced = sc.elapse(2000);
  const size_t kept = sc.add(slot_kind());
  const size_t later = sc.elapse(32000);  // idle again from 56 s: the tick at 86 s locks
  const size_t locked = sc.add(slot_kind());
  auto a = run(sc);
  EXPECT_TRUE(event_names(a[postponed]).empty());
  EXPECT_EQ(event_names(a[warned]), std::vector<std::string>{"vault-lock-imminent"});
  EXPECT_TRUE(event_names(a[graced]).empty()) << "the interface hears nothing more of a cancelled lock";
  EXPECT_EQ(a[kept]["ok"], "Unlocked");
  ASSERT_FALSE(event_names(a[later]).empty());
  EXPECT_EQ(event_names(a[later]).front(), "vault-lock-imminent");
  EXPECT_EQ(a[locked]["ok"], "Empty");
}

TEST_F(AutoLockHost, ImportHoldKeepsTheVaultOpenWhileItLasts) {
  const std::string id = add_vault(30);
  auto hold = [](bool on) { return call("importer|import_set_hold", {{"active", on}}); };
  Script sc;
  sc.add(unlock(id));
  const size_t held = sc.add(hold(true));
  const size_t first = sc.elapse(55000);
  sc.add(hold(true));
  const size_t second = sc.elapse(55000);
  const size_t kept = sc.add(slot_kind());
  sc.add(hold(false));
  const size_t released = sc.elapse(7000);
  const size_t locked = sc.add(slot_kind()), listed = sc.add(call("notes|note_list"));
  auto a = run(sc);
  EXPECT_FALSE(a[held].contains("error")) << a[held].dump();
  EXPECT_TRUE(event_names(a[first]).empty());
  EXPECT_TRUE(event_names(a[second]).empty());
  EXPECT_EQ(a[kept]["ok"], "Unlocked");
  ASSERT_FALSE(event_names(a[released]).empty());
  EXPECT_EQ(event_names(a[released]).front(), "vault-lock-imminent");
  EXPECT_EQ(a[locked]["ok"], "Empty");
  EXPECT_EQ(a[listed]["error"]["kind"], "VaultNotUnlocked");
}

TEST_F(AutoLockHost, HeldImportExpiresSixtySecondsAfterTheLastHold) {
  const std::string id = add_vault(30);
  Script sc;
  sc.add(unlock(id));
  sc.add(call("importer|import_set_hold", {{"active", true}}));
  sc.elapse(58000);
  const size_t kept = sc.add(slot_kind());
  sc.elapse(8000);
  const size_t locked = sc.add(slot_kind());
  auto a = run(sc);
  EXPECT_EQ(a[kept]["ok"], "Unlocked");
  EXPECT_EQ(a[locked]["ok"], "Empty");
}

TEST_F(AutoLockHost, DisplayIdleTimeWinsOverActivityReports) {
  const std::string id = add_vault(30);
  // The display saw input at 1 s and none since; the page's reports do not
  // count while the display can tell.
  Script sc;
  sc.add(driver("input"));
  sc.add(unlock(id));
  sc.elapse(20000);
  sc.add(call("vault-unlock|report_user_activity"));
  sc.elapse(15000);
  const size_t locked = sc.add(slot_kind());
  auto a = run(sc);
  EXPECT_EQ(a[locked]["ok"], "Empty");
}

TEST_F(AutoLockHost, WithoutAPreferenceTheVaultLocksAfterFiveMinutes) {
  const std::string id = add_vault(std::nullopt);
  Script sc;
  sc.add(unlock(id));
  sc.elapse(295000);
  const size_t kept = sc.add(slot_kind());
  sc.elapse(10000);
  const size_t locked = sc.add(slot_kind());
  auto a = run(sc);
  EXPECT_EQ(a[kept]["ok"], "Unlocked");
  EXPECT_EQ(a[locked]["ok"], "Empty");
}

TEST_F(AutoLockHost, LockCommandSendsNoWarning) {
  const std::string id = add_vault(30);
  Script sc;
  sc.add(unlock(id));
  sc.add(call("vault-unlock|lock"));
  const size_t locked = sc.add(slot_kind());
  sc.elapse(60000);
  auto a = run(sc);
  EXPECT_EQ(a[locked]["ok"], "Empty");
  EXPECT_EQ(delivered("vault-lock-imminent"), 0u);
}

}  // namespace
}  // namespace zuvo::unlock_test
