// A main window that cannot be shown stops the start: the set-up hook
// answers the error before it starts a background task (the assembled
// application on a manual clock, where the auto-lock task would close an
// import source left open and the search flush would save a changed index),
// and the real window program ends with a failure, says why, and leaves the
// instance free for the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/vault_registry.h"
#include "desktop/door/door.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/shell.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/ui/process_group.h"

namespace fs = std::filesystem;

namespace zuvo::desktop {
namespace {

TEST(ShellUnshownMainWindow, TheSetUpFailsBeforeAnyBackgroundTaskStarts) {
  struct Case {
    const char* what;
    bool refuse_main;
  } cases[] = {{"a main window that shows", false}, {"a main window that refuses to show", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = headless_test::make_root("unshown-main");
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    AppFolders folders;
    folders.app_data = root / "data";
    folders.local_data = root / "state";
    auto clock = std::make_shared<ManualClock>();
    auto layer = std::make_unique<HeadlessWindowLayer>();
    if (c.refuse_main) layer->refuse_show.insert("main");
    auto app = assemble_app(std::move(layer), folders, {"zuvo_desktop"}, clock);
    ASSERT_TRUE(app) << app.error();
    auto setup = setup_app(**app, stderr);
    EXPECT_EQ(setup.has_value(), !c.refuse_main);
    if (!setup) {
      EXPECT_EQ(setup.error(), "the main window could not be shown");
    }
    // The states of the later steps exist only after a start that went on.
    EXPECT_EQ((*app)->state<CliAccessState>() != nullptr, !c.refuse_main);
    EXPECT_EQ((*app)->state<SyncChangeCounter>() != nullptr, !c.refuse_main);
    EXPECT_EQ((*app)->state<PokeCounter>() != nullptr, !c.refuse_main);
    // An import source opened at 1 s is 1,800 s old at the auto-lock tick at
    // 1,801 s: only a running auto-lock task closes it.
    auto handles = (*app)->state<UnlockHandles>();
    ASSERT_TRUE(handles);
    const VaultId source = *new_uuid_v7();
    run_to_end(handles->state->slots.insert(source, ImportSourceSlot{"", 0, Key32(), Key32(), {}, clock->monotonic_ms()}));
    ASSERT_TRUE(clock->advance(1805000));
    EXPECT_EQ(handles->state->slots.kind(source), c.refuse_main ? SlotKind::ImportSource : SlotKind::Empty);
    // A note made in an unlocked vault leaves the search index changed; only
    // a running flush saves it, at its tick 30 s on.
    const std::string vault = vault_id_to_string(*new_uuid_v7());
    const fs::path vault_dir = *folders.app_data / "vaults" / vault;
    const auto written = unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw");
    fs::create_directories(vault_dir);
    std::ofstream(vault_dir / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));
    auto invoke = [&](const std::string& cmd, Json args) {
      InvokeRequest req;
      req.identifier = "plugin:" + cmd;
      req.args = std::move(args);
      return (*app)->invoke(req);
    };
    ASSERT_TRUE(invoke("vault-unlock|unlock", {{"vaultId", vault}, {"password", "pw"}}));
    ASSERT_TRUE(invoke("notes|note_create", {{"plaintext", "# Harbour\n\ncranes"}}));
    EXPECT_FALSE(fs::exists(vault_dir / "vault.search"));
    ASSERT_TRUE(clock->advance(30000));
    EXPECT_EQ(fs::exists(vault_dir / "vault.search"), !c.refuse_main);
    app->reset();
    headless_test::remove_root(root);
  }
}

bool window_tools_present(std::string* why) {
  if (!fs::exists(fs::path(ZUVO_BIN_DIR) / "zuvo_desktop")) {
    *why = "zuvo_desktop was not built (no GTK/WebKitGTK)";
    return false;
  }
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0) {
    *why = "xvfb-run or dbus-run-session missing";
    return false;
  }
  return true;
}

// One start of the window program over `root` under Xvfb; answers its wait
// status. `env` is put before it.
int start_window_program(const fs::path& root, const std::string& env, const std::string& tag) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::string cmd = "cd " + root.string() + " && env HOME=" + root.string() + " XDG_DATA_HOME=" +
                          (root / "data").string() + " XDG_STATE_HOME=" + (root / "state").string() +
                          " XDG_RUNTIME_DIR=" + (root / "run").string() + " " + headless_test::kTestWindowEnv + " " +
                          env + " xvfb-run -a -f " + (root / "Xauthority").string() + " dbus-run-session -- " +
                          (fs::path(ZUVO_BIN_DIR) / "zuvo_desktop").string() + " > " + tag + ".out.log 2> " + tag +
                          ".err.log";
  return window_test::run_group(cmd, std::chrono::seconds(120)).status;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ShellUnshownMainWindow, TheWindowProgramEndsWithAFailureAndFreesTheInstance) {
  std::string why;
  if (!window_tools_present(&why)) GTEST_SKIP() << why;
  const fs::path root = headless_test::make_root("unshown-main-window");
  const int status = start_window_program(root, "ZUVO_LOG=info ZUVO_TEST_WINDOW_SHOW_FAIL=main", "refused");
  const std::string out = text_of(root / "refused.out.log"), err = text_of(root / "refused.err.log");
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0) << "status " << status << "\n" << out << err;
  EXPECT_NE(err.find("Failed to setup app: the main window could not be shown"), std::string::npos) << err;
  EXPECT_NE(out.find("startup_capture_protection_failed"), std::string::npos) << out;
  // The process is gone, and its lock with it.
  const fs::path instance = root / "run" / "quvant.desktop";
  const int lock = ::open((instance / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0) << "the first start took no instance lock";
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is still held";
  ::close(lock);

  // The next start is the running instance: its page loads and answers the
  // probe (a start that found another instance would hand over and end).
  const fs::path probe = root / "probe.json";
  EXPECT_EQ(start_window_program(root, "ZUVO_SMOKE_PROBE=" + probe.string(), "again"), 0)
      << text_of(root / "again.err.log");
  std::ifstream in(probe);
  ASSERT_TRUE(in) << "the second start loaded no page: " << text_of(root / "again.err.log");
  auto found = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(found["title"], "Zuvo") << found.dump();
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::desktop
