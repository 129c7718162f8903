// A detached note window opened for real under Xvfb: the page of the main
// window asks for it, the new page sees its globals before its own scripts,
// and the snapshot reports the geometry the window was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/desktop/headless_driver.h"
#include "tests/desktop/ui/process_group.h"

namespace fs = std::filesystem;

namespace {

// Runs in the main window's page as the body of an async function, since it awaits and returns at
// its top level. It waits up to 400 × 25 ms, ten seconds, for the IPC object, then drives open,
// snapshot, a second open and a refused open in that order. The listener is registered before the
// first open so that its event is not missed. The snapshot loop gives up after about five seconds
// and keeps the last answer, so a wrong geometry shows up in the assertions of the test instead of
// hanging the page.
constexpr const char* kProbe = R"JS(
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
for (let i = 0; i < 400 && !window.__ZUVO_IPC__; i++) await sleep(25);
const ipc = window.__ZUVO_IPC__;
const r = { opened: [] };
ipc.listen('detached://opened', (e) => r.opened.push(e.payload));
r.open = await ipc.invoke('plugin:detached-window|detached_window_open',
    { noteId: 'smoke-1', geometry: { x: 40.9, y: 30, width: 640.7, height: 480 } });
// The window system places the window shortly after it is shown.
for (let i = 0; i < 200; i++) {
  r.snapshot = await ipc.invoke('plugin:detached-window|detached_window_snapshot', {});
  const g = r.snapshot[0]?.geometry;
  if (g && g.x === 40 && g.width === 640) break;
  await sleep(25);
}
r.again = await ipc.invoke('plugin:detached-window|detached_window_open', { noteId: 'smoke-1' });
try { await ipc.invoke('plugin:detached-window|detached_window_open', { noteId: 'a/b' }); }
catch (e) { r.refused = e; }
return JSON.stringify(r);
)JS";

}  // namespace

TEST(ServicesDetachedSmoke, ANoteWindowOpensWithItsGlobalsAndGeometry) {
  fs::path exe = fs::path(ZUVO_BIN_DIR) / "zuvo_desktop";
  if (!fs::exists(exe)) GTEST_SKIP() << "zuvo_desktop was not built (no GTK/WebKitGTK)";
  // With && the command fails when either tool is absent, and its own output is discarded.
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "xvfb-run or dbus-run-session missing";
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zuvo-detached-smoke-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "run");
  // The XDG base directory rules require the runtime directory to be accessible to its owner
  // alone.
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::path probe = root / "probe.json";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the program starts.
  std::ofstream(root / "probe.js") << kProbe;
  // Home, data, state and runtime directories all lie under the temporary root, which keeps the
  // run apart from the user's own profile. The cd makes the relative out.log and err.log land
  // there too, and -a lets xvfb-run pick a free display number.
  std::string cmd = "cd " + root.string() + " && env HOME=" + root.string() +
                    " XDG_DATA_HOME=" + (root / "data").string() + " XDG_STATE_HOME=" +
                    (root / "state").string() + " XDG_RUNTIME_DIR=" + (root / "run").string() +
                    " GDK_BACKEND=x11 " + std::string(zuvo::headless_test::kTestWindowEnv) + " ZUVO_SMOKE_PROBE=" + probe.string() +
                    " ZUVO_SMOKE_PROBE_SCRIPT=" + (root / "probe.js").string() +
                    " xvfb-run -a -f " + (root / "Xauthority").string() +
                    " -s '-screen 0 1280x1024x24' dbus-run-session -- " + exe.string() + " > out.log 2> err.log";
  // A non-fatal check, so the probe output is still examined after a bad exit status.
  EXPECT_EQ(zuvo::window_test::run_group(cmd, std::chrono::seconds(60)).status, 0) << "the program exits cleanly";
  std::ifstream in(probe);
  ASSERT_TRUE(in) << "no probe output";
  auto r = nlohmann::json::parse(in);
  EXPECT_EQ(r["open"], nullptr) << r.dump();
  EXPECT_EQ(r["again"], nullptr);
  EXPECT_EQ(r["refused"], "invalid-note-id");
  // One event for the creation and one for the reveal by the second open; the refused "a/b" adds
  // none.
  EXPECT_EQ(r["opened"], nlohmann::json::parse(R"(["smoke-1","smoke-1"])"));
  ASSERT_EQ(r["snapshot"].size(), 1u) << r.dump();
  const auto& entry = r["snapshot"][0];
  EXPECT_EQ(entry["noteId"], "smoke-1");
  // The probe asked for x 40.9 and width 640.7; the fractions are dropped, not rounded.
  EXPECT_EQ(entry["geometry"]["x"], 40.0);
  EXPECT_EQ(entry["geometry"]["y"], 30.0);
  EXPECT_EQ(entry["geometry"]["width"], 640.0);
  EXPECT_EQ(entry["geometry"]["height"], 480.0);

  // The detached page reports into its own file, named after the probe file plus the window label,
  // so its globals are checked apart from what the main page saw.
  std::ifstream side(probe.string() + ".note-smoke-1");
  ASSERT_TRUE(side) << "the detached page reported nothing";
  auto globals = nlohmann::json::parse(side);
  EXPECT_EQ(globals["detached"], true);
  EXPECT_EQ(globals["noteId"], "smoke-1");
  EXPECT_EQ(globals["title"], "Zuvo");
  // A failed ASSERT returns before this line, which leaves the folder with its logs in place.
  fs::remove_all(root);
}
