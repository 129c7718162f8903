// What the setters change beyond the document, through zuvo_headless: the
// auto-lock timeout in force, the vault label written back for the vault
// that was written, and a provider change that takes its key, consent and
// model along. (The tag model's release when auto-tagging goes off is shown
// with a loaded model in the tag suggestion tests.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/core/setters/setter_support.h"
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

std::vector<std::string> event_names(const json& events_answer) {
  std::vector<std::string> out;
  for (const auto& e : events_answer.value("events", json::array()))
    if (!e.value("event", "").starts_with("sync://")) out.push_back(e["event"].get<std::string>());
  return out;
}

class SetterEffects : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("setter-effects"); }
  void TearDown() override { headless_test::remove_root(root_); }

  std::string add_vault(uint8_t seed = 1) {
    const std::string id = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, id, write_vault(Gen::ZUV5, password_, smallest_kdf(), seed));
    return id;
  }
  json unlock(const std::string& id) { return call("vault-unlock|unlock", {{"vaultId", id}, {"password", password_}}); }
  fs::path vault_dir(const std::string& id) const { return root_ / "data" / "quvant.desktop" / "vaults" / id; }

  fs::path root_;
  const std::string password_ = "correct horse";
};

// A stored timeout of 0 puts 30 s in force and one of 5,000 puts 3,600 s:
// the warning comes once the idle time passes the clamped value.
TEST_F(SetterEffects, AutoLockTimeoutTakesEffectClamped) {
  struct Case {
    uint32_t seconds;
    uint64_t quiet_ms, past_ms;
  };
  for (const Case c : {Case{0, 20'000, 15'000}, Case{5'000, 3'590'000, 20'000}}) {
    const std::string id = add_vault();
    std::vector<std::string> lines = {unlock(id).dump(),
                                      call("prefs|set_auto_lock_timeout", {{"seconds", c.seconds}}).dump(),
                                      call("prefs|prefs_read").dump(),
                                      driver("advance", {{"ms", c.quiet_ms}}).dump(), driver("events").dump(),
                                      driver("advance", {{"ms", c.past_ms}}).dump(), driver("events").dump()};
    auto a = headless_test::answers_of(headless_test::run_lines(root_, lines, "ZUVO_TEST_CLOCK=manual"));
    ASSERT_EQ(a.size(), lines.size()) << headless_test::read_log(root_);
    EXPECT_EQ(a[1], (json{{"ok", nullptr}})) << a[1].dump();
    // The document keeps the number as requested.
    EXPECT_EQ(a[2]["ok"]["auto_lock_seconds"], c.seconds);
    EXPECT_TRUE(event_names(a[4]).empty()) << c.seconds << ": " << a[4].dump();
    const auto later = event_names(a[6]);
    ASSERT_FALSE(later.empty()) << c.seconds << ": " << a[6].dump();
    EXPECT_EQ(later.front(), "vault-lock-imminent");
    headless_test::remove_root(root_);
    root_ = headless_test::make_root("setter-effects");
  }
}

// The label goes to the sealed label file of the vault that was written,
// also when another vault becomes the active one right after.
TEST_F(SetterEffects, LabelIsWrittenBackForTheWrittenVault) {
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed";
  const std::string a = add_vault(1), b = add_vault(2);
  {
    headless_test::HeadlessProcess p(root_, {}, {}, true);
    ASSERT_TRUE(p.running());
    EXPECT_FALSE(p.send(unlock(a)).contains("error"));
    p.post(call("prefs|vault_set_label", {{"label", "Field notes"}}));
    p.post(unlock(b));
    EXPECT_EQ(p.send(call("prefs|prefs_read")).value("ok", json())["label"], nullptr) << "b is active now";
  }
  EXPECT_TRUE(fs::exists(vault_dir(a) / "vault.label")) << headless_test::read_log(root_);
  EXPECT_FALSE(fs::exists(vault_dir(b) / "vault.label"));
  // A new process reads the label from the sealed file alone.
  headless_test::HeadlessProcess later(root_, {}, {}, true);
  const json list = later.send(call("vault-unlock|vault_list"));
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  for (const auto& v : list["ok"]) {
    if (v["id"] == a) {
      EXPECT_EQ(v["label"], "Field notes") << list.dump();
    } else if (v["id"] == b) {
      EXPECT_EQ(v["label"], nullptr) << list.dump();
    }
  }
}

// A new provider takes the old one's key, consent and model along; the key
// reaches no answer and no log line.
TEST_F(SetterEffects, ProviderChangeClearsItsCompanions) {
  const std::string id = add_vault();
  const std::string secret = "sk-effects-secret-42";
  std::vector<std::string> lines = {unlock(id).dump(),
                                    call("prefs|set_ai_provider", {{"provider", "openrouter"}}).dump(),
                                    call("prefs|set_ai_provider_key", {{"key", secret}}).dump(),
                                    call("prefs|set_ai_provider_consent", {{"grantedFor", "openrouter"}}).dump(),
                                    call("prefs|set_ai_provider_model", {{"model", "m1"}}).dump(),
                                    call("prefs|set_ai_provider", {{"provider", "openrouter"}}).dump(),
                                    call("prefs|ai_provider_has_key").dump(),
                                    call("prefs|prefs_read").dump(),
                                    call("prefs|set_ai_provider", {{"provider", "opencode-go"}}).dump(),
                                    call("prefs|ai_provider_has_key").dump(),
                                    call("prefs|prefs_read").dump()};
  auto a = headless_test::answers_of(headless_test::run_lines(root_, lines, "ZUVO_LOG=trace"));
  ASSERT_EQ(a.size(), lines.size()) << headless_test::read_log(root_);
  for (size_t i = 1; i < 6; ++i) EXPECT_FALSE(a[i].contains("error")) << a[i].dump();
  // The same provider keeps them.
  EXPECT_EQ(a[6]["ok"], true);
  EXPECT_EQ(a[7]["ok"]["ai_provider_consent"], "openrouter@device");
  EXPECT_EQ(a[7]["ok"]["ai_provider_model"], "m1");
  // Another one clears them.
  EXPECT_EQ(a[9]["ok"], false);
  EXPECT_EQ(a[10]["ok"]["ai_provider"], "opencode-go");
  EXPECT_EQ(a[10]["ok"]["ai_provider_consent"], nullptr);
  EXPECT_EQ(a[10]["ok"]["ai_provider_model"], nullptr);
  for (const auto& r : a) EXPECT_EQ(r.dump().find(secret), std::string::npos);
  EXPECT_EQ(headless_test::read_log(root_).find(secret), std::string::npos);
  std::ifstream f(vault_dir(id) / "vault.prefs", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(secret), std::string::npos);
}

}  // namespace
}  // namespace zuvo::unlock_test
