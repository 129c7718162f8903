// A vault lock asked for while a preference write is still under way waits
// for that write, through zuvo_headless: the write is held (a test switch)
// after it took the vault's key, the lock is asked for and comes to the
// vault's slot, the vault stays unlocked until the write ends, and nothing
// is written once the vault is locked; and a vault locked between a
// write and the setter's cache step keeps no cached entry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/providers/async_headless.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

json async_call(const std::string& cmd, json args, const std::string& id) {
  json line = call(cmd, std::move(args));
  line["async"] = id;
  return line;
}

// Polls until `done` answers true; false when a minute went by first.
template <typename Done>
bool wait_until(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(PrefsWriteGuardHost, ALockAskedForDuringAPreferenceWriteWaitsForIt) {
  const fs::path root = headless_test::make_root("prefs-guard");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV5, "pw"));
  const fs::path gate = root / "gate";
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}});
  {
    providers_test::AsyncHeadless host(root, {"ZUVO_LOG=debug", "ZUVO_TEST_PREFS_WRITE_HOLD=ai_enabled:" + gate.string()});
    ASSERT_TRUE(host.send(unlock).contains("ok"));
    host.post(async_call("prefs|set_ai_enabled", {{"enabled", true}}, "write"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(gate.string() + ".held"); })) << headless_test::read_log(root);

    host.post(async_call("vault-unlock|lock", json::object(), "lock"));
    const std::string removes = "vault_lock removes the vault's slot once no task reads it";
    const std::string locked = "vault_lock dropped slot";
    ASSERT_TRUE(wait_until([&] { return headless_test::read_log(root).find(removes) != std::string::npos; }))
        << headless_test::read_log(root);
    // The lock has come to the slot; while the write is held the vault
    // stays unlocked.
    const json unlocked = host.send(call("vault-unlock|vault_is_unlocked"));
    const std::string while_held = headless_test::read_log(root);
    std::ofstream(gate) << "open\n";
    EXPECT_EQ(unlocked, (json{{"ok", true}})) << "the lock did not wait for the write";
    EXPECT_EQ(while_held.find(locked), std::string::npos) << "the vault was locked while the write was held";

    EXPECT_EQ(host.async_answer("write"), (json{{"async", "write"}, {"ok", nullptr}}));
    EXPECT_EQ(host.async_answer("lock"), (json{{"async", "lock"}, {"ok", nullptr}}));
    const std::string log = headless_test::read_log(root);
    const size_t written = log.find("prefs_written"), dropped = log.find(locked);
    ASSERT_NE(written, std::string::npos) << log;
    ASSERT_NE(dropped, std::string::npos) << log;
    EXPECT_LT(written, dropped) << "nothing is written after the lock";
    EXPECT_EQ(log.find("prefs_written", dropped), std::string::npos) << "nothing is written after the lock";

    // The write is whole: the next unlock reads it.
    ASSERT_TRUE(host.send(unlock).contains("ok"));
    const json read = host.send(call("prefs|prefs_read"));
    EXPECT_EQ(read["ok"]["ai_enabled"], true) << read.dump();
  }
  headless_test::remove_root(root);
}

// A vault locked after its icon or label was written, before the setter
// puts it in the runtime cache, keeps no cached entry: the vault list of
// the locked vault shows no icon, and no label but what its sealed label
// file holds.
TEST(PrefsWriteGuardHost, AVaultLockedBeforeTheCacheStepKeepsNoCachedIconOrLabel) {
  struct Case {
    const char* command;
    const char* field;
    const char* arg;
  };
  for (const Case c : {Case{"vault_set_icon", "icon", "icon"}, Case{"vault_set_label", "label", "label"}}) {
    SCOPED_TRACE(c.command);
    const fs::path root = headless_test::make_root("prefs-cache-guard");
    const std::string id = vault_id_to_string(*new_uuid_v7());
    const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV5, "pw"));
    const fs::path gate = root / "gate";
    const json unlock = call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}});
    {
      providers_test::AsyncHeadless host(root, {"ZUVO_TEST_PREFS_EFFECT_HOLD=" + std::string(c.field) + ":" +
                                                gate.string()});
      ASSERT_TRUE(host.send(unlock).contains("ok"));
      host.post(async_call(std::string("prefs|") + c.command, {{c.arg, "Field notes"}}, "write"));
      ASSERT_TRUE(wait_until([&] { return fs::exists(gate.string() + ".held"); })) << headless_test::read_log(root);
      ASSERT_EQ(host.send(call("vault-unlock|lock")), (json{{"ok", nullptr}}));
      std::ofstream(gate) << "open\n";
      EXPECT_EQ(host.async_answer("write"), (json{{"async", "write"}, {"ok", nullptr}}));

      const json list = host.send(call("vault-unlock|vault_list"));
      ASSERT_TRUE(list.contains("ok")) << list.dump();
      ASSERT_EQ(list["ok"].size(), 1u) << list.dump();
      const json& entry = list["ok"][0];
      EXPECT_EQ(entry["icon"], nullptr) << list.dump();
      EXPECT_EQ(entry["label"], nullptr) << list.dump();
      // Nor is the sealed label written for a vault locked meanwhile.
      EXPECT_FALSE(fs::exists(vault / "vault.label"));

      // The write itself stands: the next unlock reads it.
      ASSERT_TRUE(host.send(unlock).contains("ok"));
      const json read = host.send(call("prefs|prefs_read"));
      EXPECT_EQ(read["ok"][c.field], "Field notes") << read.dump();
    }
    headless_test::remove_root(root);
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
