// The real window under Xvfb: the page is served with its policy, a command
// from the page answers, an inline script is blocked, and the program exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/desktop/headless_driver.h"
#include "tests/desktop/ui/process_group.h"


namespace fs = std::filesystem;

// The program under test runs as a child process and reports through one JSON file, so everything
// after run_group reads what that finished run left behind.
TEST(ShellSmoke, WindowServesThePageAndAnswersCommands) {
  fs::path exe = fs::path(ZUVO_BIN_DIR) / "zuvo_desktop";
  if (!fs::exists(exe)) GTEST_SKIP() << "zuvo_desktop was not built (no GTK/WebKitGTK)";
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "xvfb-run or dbus-run-session missing";
  char tmpl[] = "/tmp/zuvo-smoke-XXXXXX";
  // mkdtemp writes the chosen name over the X's, which is why tmpl is a writable array and not a
  // string literal.
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::path probe = root / "probe.json";
  // HOME and the XDG folders all lie under root, so the run neither reads nor changes the user's
  // own profile, and the cd puts out.log and err.log there too.
  std::string cmd = "cd " + root.string() + " && env HOME=" + root.string() +
                    " XDG_DATA_HOME=" + (root / "data").string() + " XDG_STATE_HOME=" +
                    (root / "state").string() + " XDG_RUNTIME_DIR=" + (root / "run").string() +
                    " " + zuvo::headless_test::kTestWindowEnv + " ZUVO_SMOKE_PROBE=" + probe.string() + " xvfb-run -a -f " + (root / "Xauthority").string() +
                    " dbus-run-session -- " + exe.string() + " > out.log 2> err.log";
  int rc = zuvo::window_test::run_group(cmd, std::chrono::seconds(60)).status;
  EXPECT_EQ(rc, 0) << "the program exits cleanly";
  std::ifstream in(probe);
  // Stops here when the program wrote no probe, since parsing an unopened stream would throw and
  // hide the reason.
  ASSERT_TRUE(in) << "no probe output";
  auto r = nlohmann::json::parse(in);
  EXPECT_EQ(r["title"], "Zuvo");
  std::string csp = r["csp"];
  EXPECT_TRUE(csp.starts_with("default-src 'self'; img-src 'self' asset: attachment:")) << csp;
  // Only the prefix of the hash is compared, so an edited inline script does not break this check.
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos);
  EXPECT_EQ(r["invoke"], false) << r.dump();
  EXPECT_EQ(r["refused"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(r["inline_ran"], false);
  EXPECT_EQ(r["window_title"], "Zuvo") << r.dump();
  EXPECT_EQ(r["tray"], true);
  EXPECT_EQ(r["violation"], true);
  fs::remove_all(root);
}
