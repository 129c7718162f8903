// The recording view in the real window, against a real sound server whose
// source is fed with speech while the window runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/recording/recording_support.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;
namespace rt = zuvo::recording_test;

TEST(RecordingWindow, AVoiceNoteAndAMeetingAreRecordedAndStored) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto page = wt::page_vault_with_note("ui-recording", "# Harbour\nminutes");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path work = ht::make_root("ui-recording-feed");
  const fs::path raw = rt::speech_raw(work, "the pilot boat leaves at dawn", 16000);
  rt::SoundServer server(page.root, 16000, 1);
  ASSERT_TRUE(server.ready());
  // Speech keeps coming, as from a microphone; what no recording takes is dropped.
  // The source reads its pipe only while something records, so a feed between
  // recordings (or after the window has gone) waits and is cut off.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int k = 0; !done; ++k) {
      const int status = server.feed_within(raw, 10, 1.0 - 0.05 * (k % 5));
      EXPECT_TRUE(status == 0 || status == 137 || status == 124) << "sox ended with " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  auto run = wt::run_window(page.root, "recording.js", page.params, wt::shots_dir("recording"));
  done = true;
  feeder.join();
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["voice"], "Voice note.wav");
  EXPECT_EQ(s["meeting"], "Meeting.wav");
  EXPECT_EQ(s["listed"], (json{"Meeting.wav", "Voice note.wav"}));
  wt::remove_root(page.root);
  wt::remove_root(work);
}

}  // namespace
