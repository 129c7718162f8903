// The auto-lock task also closes what is left open too long: a recovery by
// phrase after 10 minutes (through zuvo_headless, on a manual clock) and an
// import source after 30 minutes (the assembled application, set up as the
// program sets it up, with an import source put in its session).
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/vault_registry.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/shell.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::desktop {
namespace {

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

json advance(uint64_t ms) { return json{{"driver", "advance"}, {"ms", ms}}; }

TEST(SessionTtlHost, RecoverySessionEndsAfterTenMinutes) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
  const fs::path root = headless_test::make_root("recovery-ttl");
  {
    headless_test::HeadlessProcess host(root, {"ZUVO_TEST_CLOCK=manual", "ZUVO_LOG=info"}, {}, true);
    json ticket = host.call("vault-creation|begin", {{"password", "first password 1"}});
    ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << headless_test::read_log(root);
    std::string phrase;
    for (const auto& w : ticket["ok"]["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
    json committed = host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
    ASSERT_TRUE(committed.contains("ok")) << committed.dump();
    const std::string id = committed["ok"];
    ASSERT_EQ(host.call("vault-unlock|lock"), (json{{"ok", nullptr}}));
    ASSERT_EQ(host.call("vault-recover|recover_with_phrase", {{"vaultId", id}, {"phrase", phrase}}),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(host.call("vault-unlock|vault_slot_kind", {{"vaultId", id}})["ok"], "Recovering");
    // The recovery began at 1 s; the tick at 601 s finds it 600 s old.
    ASSERT_TRUE(host.send(advance(595000)).contains("ok"));
    EXPECT_EQ(host.call("vault-unlock|vault_slot_kind", {{"vaultId", id}})["ok"], "Recovering");
    ASSERT_TRUE(host.send(advance(10000)).contains("ok"));
    EXPECT_EQ(host.call("vault-unlock|vault_slot_kind", {{"vaultId", id}})["ok"], "Empty");
    json late = host.call("vault-recover|complete_recovery", {{"vaultId", id}, {"newPassword", "second password 2"}});
    EXPECT_TRUE(late.contains("error")) << late.dump();
    EXPECT_EQ(host.finish(), 0);
  }
  EXPECT_NE(headless_test::read_log(root).find("recovering_ttl"), std::string::npos);
  ::zuvo::headless_test::remove_root(root);
}

TEST(SessionTtlHost, ImportSourceEndsAfterThirtyMinutes) {
  const fs::path root = headless_test::make_root("import-ttl");
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  AppFolders folders;
  folders.app_data = root / "data";
  folders.local_data = root / "state";
  auto clock = std::make_shared<ManualClock>();
  auto app = assemble_app(std::make_unique<HeadlessWindowLayer>(), folders, {"zuvo_desktop"}, clock);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(setup_app(**app, stderr));
  auto handles = (*app)->state<UnlockHandles>();
  ASSERT_TRUE(handles);
  const VaultId source = *new_uuid_v7();
  // Opened at 1 s (the clock's start): 1,800 s old at the tick at 1,801 s.
  run_to_end(handles->state->slots.insert(source, ImportSourceSlot{"", 0, Key32(), Key32(), {}, clock->monotonic_ms()}));
  ASSERT_TRUE(clock->advance(1795000));
  EXPECT_EQ(handles->state->slots.kind(source), SlotKind::ImportSource);
  ASSERT_TRUE(clock->advance(10000));
  EXPECT_EQ(handles->state->slots.kind(source), SlotKind::Empty);
  app->reset();
  ::zuvo::headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::desktop
