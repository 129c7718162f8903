// The default window icon: the application icon resource decodes to the
// mark at the standard icon size, its pixels encode back to a PNG, a resource that does not decode leaves the
// icon out with the warning logged, the assembled program hands the icon to
// its window layer, and the real window carries it on the display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "desktop/context/window_icon.h"
#include "desktop/shell/assemble.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/ui/process_group.h"

namespace zuvo::desktop {
namespace {

namespace fs = std::filesystem;

// Guards g_logged, as the sink is called on whichever thread logs.
std::mutex g_logged_mutex;
std::vector<LogEvent> g_logged;
void keep_event(const LogEvent& e) {
  std::lock_guard lock(g_logged_mutex);
  g_logged.push_back(e);
}

// Pixels lie row by row, four bytes each in the order red, green, blue, alpha. In an icon 32 wide,
// pixel (3, 16) starts at (16 * 32 + 3) * 4 = 2060. The caller keeps x and y inside the icon, as
// nothing is checked here.
std::array<uint8_t, 4> pixel(const WindowIcon& icon, uint32_t x, uint32_t y) {
  const size_t at = (size_t{y} * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

TEST(WindowIcon, TheResourceIsTheMarkAtTheStandardSize) {
  auto icon = decode_window_icon(app_icon_resource());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, kStandardIconSize);
  EXPECT_EQ(icon->height, kStandardIconSize);
  // Asserted and not just expected, because pixel() below indexes the bytes by width without a
  // bounds check.
  ASSERT_EQ(icon->rgba.size(), size_t{kStandardIconSize} * kStandardIconSize * 4);
  // The mark's blue square with rounded corners.
  EXPECT_EQ(pixel(*icon, 3, 16), (std::array<uint8_t, 4>{0x2d, 0x3a, 0x8c, 0xff}));
  EXPECT_EQ(pixel(*icon, 0, 0)[3], 0) << "a rounded corner is transparent";
}

TEST(WindowIcon, EncodedPixelsDecodeBackAndPixelsThatMakeNoIconAreRefused) {
  auto icon = decode_window_icon(app_icon_resource());
  ASSERT_TRUE(icon) << icon.error();
  auto png = encode_window_icon(*icon);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_window_icon(*png);
  ASSERT_TRUE(back) << back.error();
  // PNG is lossless, so the round trip must give back the same size and every byte, alpha
  // included.
  EXPECT_TRUE(*back == *icon);
  WindowIcon short_rows = *icon;
  // One byte less and the buffer no longer holds width * height * 4 bytes, although the stated
  // size is unchanged.
  short_rows.rgba.pop_back();
  WindowIcon empty;
  for (const auto* bad : {&short_rows, &empty}) EXPECT_FALSE(encode_window_icon(*bad));
}

TEST(WindowIcon, AResourceThatDoesNotDecodeIsLeftOutWithAWarning) {
  const auto real = app_icon_resource();
  // Keeps the signature and the first chunks but loses the rest, so decoding starts well and must
  // fail later.
  const std::vector<uint8_t> truncated(real.begin(), real.begin() + static_cast<long>(real.size() / 2));
  const std::string text = "not an image at all";
  std::vector<uint8_t> bad_header(real.begin(), real.end());
  // Byte 1 is the 'P' of the PNG signature, so this copy is wrong from its start while the rest is
  // intact.
  bad_header[1] = 'Q';
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty", {}},
      {"text", std::vector<uint8_t>(text.begin(), text.end())},
      {"cut in half", truncated},
      {"a damaged signature", bad_header},
  };
  for (const auto& [what, bytes] : cases) {
    {
      // The inner block releases the lock before the icon is loaded. The load logs through
      // keep_event, which takes the same mutex, and holding it here would block for good.
      std::lock_guard lock(g_logged_mutex);
      g_logged.clear();
    }
    set_log_sink(&keep_event);
    const auto icon = load_default_window_icon(bytes);
    // The sink is taken off before the events are read, so nothing logged later adds to the count.
    set_log_sink(nullptr);
    EXPECT_FALSE(icon) << what;
    std::lock_guard lock(g_logged_mutex);
    // Exactly one event: a failure is neither silent nor reported twice. The assertion also makes
    // the index 0 below valid.
    ASSERT_EQ(g_logged.size(), 1u) << what;
    EXPECT_EQ(g_logged[0].level, LogLevel::Warn) << what;
    const std::string message(g_logged[0].field("message"));
    const std::string prefix = "failed to load the default window icon from the application icon resource: ";
    // The message must be longer than the prefix, so that the reason for the failure follows it.
    EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size()) << what << ": " << message;
  }
}

TEST(WindowIcon, TheAssembledProgramGivesItsWindowsTheIcon) {
  const fs::path root = headless_test::make_root("window-icon");
  fs::create_directories(root / "run");
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  auto layer = std::make_unique<HeadlessWindowLayer>();
  // The layer moves into the application, so this plain pointer is how the test still reaches it.
  // It is valid only until app->reset().
  auto* windows = layer.get();
  AppFolders folders;
  folders.app_data = root / "data" / "quvant.desktop";
  folders.local_data = root / "state" / "quvant.desktop";
  folders.resources = ZUVO_BIN_DIR;
  auto app = assemble_app(std::move(layer), folders, {"zuvo_desktop"});
  ASSERT_TRUE(app) << app.error();
  // Asserted because the next line dereferences the icon.
  ASSERT_TRUE(windows->default_icon);
  EXPECT_EQ(*windows->default_icon, *decode_window_icon(app_icon_resource()));
  EXPECT_TRUE(windows->has_window("main"));
  // The application is destroyed before its folders are removed, so it cannot use them afterwards.
  app->reset();
  headless_test::remove_root(root);
}

// Checks the icon from outside the toolkit-free layer: the real program runs in a scratch profile
// and writes what its window carries into the probe.
TEST(WindowIconSmoke, TheWindowCarriesTheIconOnTheDisplay) {
  const fs::path exe = fs::path(ZUVO_BIN_DIR) / "zuvo_desktop";
  if (!fs::exists(exe)) GTEST_SKIP() << "zuvo_desktop was not built (no GTK/WebKitGTK)";
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "xvfb-run or dbus-run-session missing";
  const fs::path root = headless_test::make_root("window-icon-x");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path probe = root / "probe.json";
  const std::string cmd = "cd " + root.string() + " && env HOME=" + root.string() +
                          " XDG_DATA_HOME=" + (root / "data").string() + " XDG_STATE_HOME=" +
                          (root / "state").string() + " XDG_RUNTIME_DIR=" + (root / "run").string() +
                          " " + headless_test::kTestWindowEnv + " ZUVO_SMOKE_PROBE=" + probe.string() + " xvfb-run -a -f " + (root / "Xauthority").string() +
                          " dbus-run-session -- " + exe.string() + " > out.log 2> err.log";
  EXPECT_EQ(window_test::run_group(cmd, std::chrono::seconds(120)).status, 0) << "the program exits cleanly";
  std::ifstream in(probe);
  ASSERT_TRUE(in) << "no probe output";
  // With exceptions off, broken JSON gives a discarded value, which is no object, so the next
  // assertion fails instead of a throw ending the test.
  const auto r = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(r.is_object());
  // An array with exactly one entry, so an extra icon size would fail as well. The pixel is the
  // same blue, 45, 58, 140 and opaque, that the decoded resource has at (3, 16).
  const nlohmann::json want = nlohmann::json::array(
      {{{"width", kStandardIconSize}, {"height", kStandardIconSize}, {"pixel", {0x2d, 0x3a, 0x8c, 0xff}}}});
  EXPECT_EQ(r["window_icon"], want) << r.dump();
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::desktop
