// The window's page outlives the process that runs it: killed, it comes
// back and works, the vault as the core kept it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/pagerestart/page_processes.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;
using json = nlohmann::json;
using namespace std::chrono_literals;
using wt::logs;
using wt::page_process;
using wt::seen;
using wt::shot_taken;

// Kills the page's process twice while the window runs and checks that the page is loaded again
// with its vault still unlocked. The window runs on a second thread, and its scripted steps signal
// through screenshots when the page is ready to be killed. The test thread waits for each picture,
// finds the process and kills it. Once the window has ended, its probe is compared with the text
// typed, and the note is read again through the headless host.
TEST(PageRestartSmoke, AKilledPageComesBackAndTheWindowWorksWithTheVaultAsTheCoreKeptIt) {
  std::string why;
  if (!wt::window_available(&why) || !wt::keys_available(&why)) GTEST_SKIP() << why;
  auto page = wt::page_vault_with_note("page-restart", "# Harbour\n\nFirst line.");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path shots = wt::shots_dir("page-restart");
  const fs::path probe = page.root / "probe.json";
  auto run = std::async(std::launch::async,
                        [&] { return wt::run_window(page.root, "page_restart.js", page.params, shots, 420, "", true); });

  // Killed on the locked screen, then again with the note open and saved.
  std::optional<pid_t> first, second;
  // The picture is checked first, so the process id is taken only once the page has reached that
  // step. page_process() gives nothing unless exactly one process matches, and the wait then goes
  // on.
  ASSERT_TRUE(seen(run, [&] { return shot_taken(shots, "locked-kill") && (first = page_process(probe)); }))
      << "the locked screen never came\n" << logs(page.root);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // Requiring a different id makes sure that the second kill hits the restarted page and not a
  // leftover of the first.
  ASSERT_TRUE(seen(run, [&] {
    return shot_taken(shots, "saved-kill") && (second = page_process(probe)) && *second != *first;
  })) << "the page did not come back and work after the first kill\n" << logs(page.root);
  EXPECT_TRUE(shot_taken(shots, "locked-back"));
  ASSERT_EQ(::kill(*second, SIGKILL), 0);

  // Blocks until the window has ended; the probe and the exit code come with the result.
  const auto ended = run.get();
  ASSERT_TRUE(ended.steps_error.empty()) << ended.steps_error << "\n" << logs(page.root);
  ASSERT_TRUE(ended.probe.contains("steps")) << ended.probe.dump() << "\n" << logs(page.root);
  EXPECT_EQ(ended.exit_code, 0) << logs(page.root);
  const json& s = ended.probe["steps"];
  // The restarts are counted twice, in what the steps recorded and in the probe's own field, and
  // both must match the two kills.
  EXPECT_EQ(s["restarts"], 2);
  EXPECT_EQ(ended.probe["page_restarts"], 2);
  EXPECT_EQ(s["unlocked"], true) << "the vault stayed unlocked in the core";
  EXPECT_EQ(s["status"], std::string("The page stopped and was restarted."));
  // The text as reopened holds the line typed after the first restart but not yet the second,
  // which shows it had been saved before the second kill.
  EXPECT_EQ(s["opened"], std::string("# Harbour\n\nFirst line.\nTyped after the first restart."));
  const std::string text = "# Harbour\n\nFirst line.\nTyped after the first restart.\nTyped after the second restart.";
  EXPECT_EQ(s["text"], text);
  EXPECT_NE(logs(page.root).find("the page's process ended; loading it again"), std::string::npos) << logs(page.root);

  // What the window saved is what the vault holds.
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", page.vault_id}, {"password", "page password"}});
  // The window has ended by now, so this reads what reached the disk. read[0] answers the unlock
  // and read[1] the note.
  auto read = ht::run_calls(page.root, {unlock, ht::call("notes|note_read", {{"noteId", page.note_id}})});
  ASSERT_EQ(read.size(), 2u);
  // An error answer has no "ok" and becomes null here, so the comparison fails and prints both
  // answers.
  EXPECT_EQ(read[1].value("ok", json()), text) << json(read).dump();
  ht::remove_root(page.root);
}

}  // namespace
