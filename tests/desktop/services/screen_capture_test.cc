// Screen-capture protection on the recording window layer: the state, the
// override file, and what every window is asked for at each moment.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/services/detached_windows.h"
#include "desktop/services/screen_capture.h"
#include "desktop/shell/shell.h"
#include "window_services_support.h"

namespace fs = std::filesystem;
using namespace zuvo::desktop;
using namespace zuvo::desktop::testing;

namespace {

// Follows screen-capture protection from start-up through runtime changes, using a test window
// layer that records what each window was last asked for. The state combines the requested value
// with two overrides, the command-line switch and the file, and a window is protected when
// protection is requested and neither override is on. Most tests resolve the state, hand it to the
// app with manage(), and then apply it or invoke a command; the one that skips manage() checks the
// fallbacks. The override file is read at start-up and written by the set command.
std::string read_all(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Gives three answers: true or false for the last request, and nullopt when the window is missing
// or was never asked. Comparing with false therefore also proves that a request was made.
std::optional<bool> protection_of(const TestApp& t, const std::string& label) {
  auto* w = t.windows->find(label);
  return w ? w->content_protected : std::nullopt;
}

// Goes through the app's command dispatch, so argument decoding and the state lookup are part of
// what is tested.
CommandResult invoke(TestApp& t, const std::string& cmd, Json args = Json::object()) {
  InvokeRequest r;
  r.identifier = "plugin:screen-capture|" + cmd;
  r.args = std::move(args);
  return t.app->invoke(r);
}

}  // namespace

TEST(ServicesCapture, OverrideFileDecoding) {
  struct Case {
    std::string text;
    std::optional<bool> disabled;
  } cases[] = {
      {R"({"disabled": true})", true},
      {R"({"disabled": true, "note": "set by hand"})", true},
      {R"({"disabled": false})", false},
      {R"({"disabled": tr)", std::nullopt},
      {"", std::nullopt},
      {R"({"disabled": "yes"})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"({"disabled": true, "disabled": false})", std::nullopt},
  };
  // A result needs a boolean "disabled" in an object. Extra keys are tolerated, but a repeated key
  // gives nullopt, although ordinary JSON parsing would quietly keep one of the two values.
  for (const auto& c : cases) EXPECT_EQ(read_screen_capture_override(c.text), c.disabled) << c.text;
  EXPECT_EQ(serialize_screen_capture_override(true), "{\n  \"disabled\": true\n}");
}

TEST(ServicesCapture, StartupResolvesTheSwitchAndTheFile) {
  // The switch counts here when it directly follows the program name and ends the list. A further
  // argument, other letter case, or the program name's own position leaves via_flag false and the
  // window protected.
  struct Case {
    std::vector<std::string> args;
    std::string file;  // empty: none
    bool file_disabled, via_flag, main_protected;
  } cases[] = {
      {{"zuvo_desktop"}, "", false, false, true},
      {{"zuvo_desktop", "--disable-screen-capture-protection"}, "", false, true, false},
      {{"zuvo_desktop", "--disable-screen-capture-protection", "Zuvo:open/x"}, "", false, false, true},
      {{"zuvo_desktop", "--Disable-Screen-Capture-Protection"}, "", false, false, true},
      {{"--disable-screen-capture-protection"}, "", false, false, true},
      {{"zuvo_desktop"}, R"({"disabled": true, "extra": 1})", true, false, false},
      {{"zuvo_desktop"}, R"({"disabled": tru)", false, false, true},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    // The file has to be in place before the state is resolved below, as that is when it is read.
    if (!c.file.empty()) {
      fs::create_directories(tmp.path / "data");
      std::ofstream(tmp.path / "data" / "screen-capture.json") << c.file;
    }
    TestApp t(tmp.path, c.args);
    ASSERT_TRUE(t.app);
    // Capturing starts before the resolve step, which logs one of the lines expected below.
    LogCapture log;
    auto state = resolve_capture_override_at_startup(*t.app);
    EXPECT_EQ(state->file_disabled.load(), c.file_disabled) << c.file;
    EXPECT_EQ(state->via_flag.load(), c.via_flag) << c.args.back();
    // The requested value starts as true even when an override is on; the override masks it
    // without changing it. With the switch given, requested is true, via_flag is true and the main
    // window ends up unprotected.
    EXPECT_TRUE(state->requested.load());
    // The apply step receives just the app, so the state has to be handed over first.
    t.app->manage(state);
    ASSERT_TRUE(apply_startup_capture_protection(*t.app));
    EXPECT_EQ(protection_of(t, "main"), c.main_protected) << c.args.back() << " " << c.file;
    EXPECT_TRUE(t.windows->find("main")->visible) << "shown only after the protection request";
    EXPECT_TRUE(log.has("screen_capture_override_resolved"));
    EXPECT_TRUE(log.has("site=\"startup_init\""));
    EXPECT_TRUE(log.has("platform=\"linux\""));
  }
}

TEST(ServicesCapture, OverrideSetWritesTheFileAndReappliesToEveryWindow) {
  TempFolder tmp;
  TestApp t(tmp.path);
  ASSERT_TRUE(t.app);
  t.app->manage(resolve_capture_override_at_startup(*t.app));
  ASSERT_TRUE(apply_startup_capture_protection(*t.app));
  auto registry = t.app->state<DetachedWindowRegistry>();
  ASSERT_TRUE(registry);
  ASSERT_TRUE(detached_window_open(*t.app, *registry, "n1", std::nullopt));
  // Note id "n1" becomes window label "note-n1". The window is protected from its creation,
  // without a separate apply call.
  EXPECT_EQ(protection_of(t, "note-n1"), true);

  auto got = invoke(t, "screen_capture_override_get");
  ASSERT_TRUE(got);
  // "effective" means that an override is in force, not that windows are protected: it is true
  // when "disabled" or "via_flag" is. "supported" is false on this platform, yet the requests
  // still reach the window layer.
  EXPECT_EQ(got->dump(), R"({"disabled":false,"via_flag":false,"effective":false,"supported":false})");

  // Started after the start-up requests, so the count of 2 below covers this command alone: one
  // line for main and one for note-n1.
  LogCapture log;
  auto set = invoke(t, "screen_capture_override_set", {{"disabled", true}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->dump(), R"({"disabled":true,"via_flag":false,"effective":true,"supported":false})");
  EXPECT_EQ(read_all(tmp.path / "data" / "screen-capture.json"), "{\n  \"disabled\": true\n}");
  EXPECT_EQ(protection_of(t, "main"), false);
  EXPECT_EQ(protection_of(t, "note-n1"), false);
  EXPECT_TRUE(log.has("screen_capture_override_written"));
  EXPECT_EQ(log.count("site=\"runtime_apply\""), 2);

  // An unlock asking for protection changes nothing while the file disables it.
  apply_screen_capture_protection_all(*t.app, true, "runtime_apply");
  EXPECT_EQ(protection_of(t, "main"), false);
  EXPECT_EQ(protection_of(t, "note-n1"), false);

  // Lifting the override brings protection back without a new request, because the requested value
  // stayed true while the file masked it.
  ASSERT_TRUE(invoke(t, "screen_capture_override_set", {{"disabled", false}}));
  EXPECT_EQ(protection_of(t, "main"), true);
  EXPECT_EQ(protection_of(t, "note-n1"), true);
  EXPECT_EQ(read_all(tmp.path / "data" / "screen-capture.json"), "{\n  \"disabled\": false\n}");

  // The vault preference switched off, then a lock puts protection back.
  apply_screen_capture_protection_all(*t.app, false, "runtime_apply");
  // With no override on, the requested value alone decides, so false reaches both windows.
  EXPECT_EQ(protection_of(t, "main"), false);
  EXPECT_EQ(protection_of(t, "note-n1"), false);
  // A fresh capture, so that the two lines counted are those of the lock.
  LogCapture lock_log;
  apply_screen_capture_protection_all(*t.app, true, "lock_reset");
  EXPECT_EQ(protection_of(t, "main"), true);
  EXPECT_EQ(protection_of(t, "note-n1"), true);
  EXPECT_EQ(lock_log.count("site=\"lock_reset\""), 2);
}

TEST(ServicesCapture, TheSwitchKeepsWindowsCapturableWhateverTheFileSays) {
  TempFolder tmp;
  TestApp t(tmp.path, {"zuvo_desktop", "--disable-screen-capture-protection"});
  ASSERT_TRUE(t.app);
  t.app->manage(resolve_capture_override_at_startup(*t.app));
  auto set = invoke(t, "screen_capture_override_set", {{"disabled", false}});
  ASSERT_TRUE(set);
  // The set command succeeds and stores false, but the switch still holds: disabled is false,
  // via_flag is true, so effective is true.
  EXPECT_EQ(set->dump(), R"({"disabled":false,"via_flag":true,"effective":true,"supported":false})");
  // Start-up protection was never applied in this test, so a plain false, not nullopt, shows that
  // the set command itself reached the window.
  EXPECT_EQ(protection_of(t, "main"), false);
}

TEST(ServicesCapture, AFolderThatCannotBeCreatedFailsBeforeTheStateChanges) {
  TempFolder tmp;
  // A regular file named "data" makes creating the folder fail for any user; permission bits would
  // not stop a test run as root.
  std::ofstream(tmp.path / "data") << "a file where the folder should be";
  TestApp t(tmp.path);
  ASSERT_TRUE(t.app);
  t.app->manage(resolve_capture_override_at_startup(*t.app));
  auto set = invoke(t, "screen_capture_override_set", {{"disabled", true}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error()["kind"], "Io");
  EXPECT_TRUE(set.error()["detail"].contains("io_error_kind"));
  auto got = invoke(t, "screen_capture_override_get");
  EXPECT_EQ((*got)["disabled"], false) << "the old state stands";
  // No start-up request was made here, so nullopt proves that the failed command stopped before
  // applying anything to the window.
  EXPECT_FALSE(protection_of(t, "main").has_value()) << "no window was touched";
}

TEST(ServicesCapture, AMissingMainWindowLeavesDetachedWindowsAsTheyWere) {
  TempFolder tmp;
  TestApp t(tmp.path);
  ASSERT_TRUE(t.app);
  t.app->manage(resolve_capture_override_at_startup(*t.app));
  auto registry = t.app->state<DetachedWindowRegistry>();
  ASSERT_TRUE(detached_window_open(*t.app, *registry, "n2", std::nullopt));
  // The main window goes after the note was opened, so the note has an earlier protected state
  // that could be changed by mistake.
  t.windows->vanish("main");
  LogCapture log;
  apply_screen_capture_protection_all(*t.app, false, "runtime_apply");
  EXPECT_EQ(log.count("reason=\"window_not_found\""), 1);
  // The request was false, yet the note keeps true: when main is not found, the change is not
  // carried on to the detached windows.
  EXPECT_EQ(protection_of(t, "note-n2"), true);
  EXPECT_FALSE(apply_startup_capture_protection(*t.app)) << "start-up needs the main window";
}

// Without managed state the two protecting helpers fall back to true. A direct request has no
// state to be resolved against, so the caller's own value, false here, is used as it stands.
TEST(ServicesCapture, WithoutTheStateProtectionStaysOn) {
  TempFolder tmp;
  TestApp t(tmp.path);
  ASSERT_TRUE(t.app);
  LogCapture log;
  EXPECT_TRUE(protect_detached_window(*t.app, "detached_window_create"));
  EXPECT_TRUE(reassert_capture_protection(*t.app, "webview_reveal"));
  EXPECT_FALSE(apply_requested_protection(*t.app, false, "runtime_apply")) << "the request, unresolved";
  EXPECT_TRUE(log.has("screen-capture state not managed; protecting the detached window"));
  EXPECT_TRUE(log.has("screen-capture state not managed; re-asserting protection"));
  EXPECT_TRUE(log.has("screen-capture state not managed; applying the requested value unresolved"));
  auto got = invoke(t, "screen_capture_override_get");
  // The command has no such fallback: it fails with a plain string, not an error object.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().get<std::string>().find("state not managed"), std::string::npos);
}

TEST(ServicesCapture, ShowProtectedBringsAMinimisedMainWindowBack) {
  TempFolder tmp;
  TestApp t(tmp.path);
  ASSERT_TRUE(t.app);
  t.app->manage(resolve_capture_override_at_startup(*t.app));
  // The pointer is kept across the command so that the same window can be inspected afterwards;
  // its last use comes before vanish("main").
  auto* main = t.windows->find("main");
  main->minimized = true;
  main->visible = false;
  ASSERT_TRUE(invoke(t, "screen_capture_show_protected"));
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->content_protected, true);
  t.windows->vanish("main");
  auto again = invoke(t, "screen_capture_show_protected");
  ASSERT_TRUE(again);
  // A missing window counts as success with a JSON null, not as an error.
  EXPECT_EQ(*again, nullptr) << "without a main window nothing happens";
}
