// Without a microphone a recording is refused at its start: the window
// says "No microphone was found" and never shows a recording running, and
// the host shows no tray icon for a meeting that did not start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(NoMicrophoneWindow, StartingAMeetingOrAVoiceNoteIsRefusedAtOnceWithTheReason) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-no-mic", "# Minutes\n");
  // The test's own runtime folder holds no sound server.
  auto r = wt::run_window(v.root, "no_microphone.js", v.params, wt::shots_dir("window-no-microphone"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  for (const char* kind : {"meeting", "voice"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(s[kind]["said"], "No microphone was found");
    EXPECT_EQ(s[kind]["stopShown"], false);
  }
  EXPECT_EQ(s["stopAfter"], "notRecording") << "no meeting was left running";
  wt::remove_root(v.root);
}

TEST(NoMicrophoneWindow, TheHostRefusesBothStartsAndShowsNoTrayIcon) {
  auto root = ht::make_root("window-no-mic-host");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  {
    ht::HeadlessProcess app(root);
    ASSERT_TRUE(app.call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}).contains("ok"));
    for (const char* start : {"attachments|meeting_session_start", "attachments|voice_record_start"}) {
      SCOPED_TRACE(start);
      auto answer = app.call(start);
      EXPECT_EQ(answer["error"]["kind"], "noInputDevice") << answer.dump();
    }
    auto trays = app.send({{"driver", "tray"}})["trays"];
    for (const auto& t : trays) EXPECT_FALSE(t["visible"].get<bool>()) << trays.dump();
    EXPECT_EQ(app.call("attachments|meeting_session_stop")["error"]["kind"], "notRecording");
    EXPECT_EQ(app.call("attachments|voice_record_stop")["error"]["kind"], "notRecording");
    app.finish();
  }
  wt::remove_root(root);
}

}  // namespace
