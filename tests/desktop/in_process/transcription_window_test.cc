// The transcript panel in the real window: a recording transcribed from the
// attachments list, its segments shown as they come and the transcript
// stored, then a long recording stopped after its first segment, keeping
// the text decoded so far, and a file that is no recording refused; no log
// holds either text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

std::string joined(const json& parts) {
  std::string s;
  for (const auto& p : parts) s += p.get<std::string>();
  return s;
}

TEST(TranscriptionWindow, ARecordingIsTranscribedLiveAndALongOneStopped) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto page = wt::page_vault_with_note("ui-transcribe", "# Harbour\nminutes");
  const fs::path model = page.root / "own" / "whisper" / "model.gguf";
  const std::string script = std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/in_process/whisper_reference.py";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " wide '" + model.parent_path().string() + "'").c_str()), 0);
  const fs::path work = page.root / "own" / "audio";
  fs::create_directories(work);
  const fs::path memo = work / "memo.wav", raw = work / "speech.wav", meeting = work / "meeting.wav";
  const std::string speak = "espeak-ng -w " + raw.string() + " 'the pilot boat leaves at dawn' && sox " + raw.string() +
                            " -r 16000 -c 1 -b 16 -e signed " + memo.string() +
                            // The speech over and over, ten minutes of it: twenty windows.
                            " && sox " + memo.string() + " " + meeting.string() + " repeat - trim 0 600";
  ASSERT_EQ(std::system(speak.c_str()), 0) << speak;
  const fs::path broken = work / "broken.wav";
  std::ofstream(broken) << "not a recording";
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", page.vault_id}, {"password", "page password"}});
  auto import = [](const fs::path& p) {
    return ht::call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", p.string()}}}});
  };
  auto made = ht::run_calls(page.root, {unlock, ht::call("local-inference|set_model_path",
                                                         {{"role", "transcription"}, {"path", model.string()}}),
                                        import(memo), import(meeting), import(broken)});
  ASSERT_EQ(made.size(), 5u);
  ASSERT_TRUE(made[2].contains("ok") && made[3].contains("ok") && made[4].contains("ok")) << json(made).dump();
  const std::string short_id = made[2]["ok"]["id"], long_id = made[3]["ok"]["id"], broken_id = made[4]["ok"]["id"];

  auto run = wt::run_window(page.root, "transcription.js",
                            page.params + " const SHORT = " + json(short_id).dump() + ", LONG = " + json(long_id).dump() +
                                ", BROKEN = " + json(broken_id).dump() + ";",
                            wt::shots_dir("transcription"));
  EXPECT_EQ(run.exit_code, 0) << run.steps_error;
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["title"], "Transcript of memo.wav");
  ASSERT_FALSE(s["segments"].empty());
  EXPECT_EQ(s["stored"], joined(s["segments"])) << "one window's text a segment, the stored text all of them";
  ASSERT_FALSE(s["stoppedSegments"].empty());
  EXPECT_LT(s["stoppedSegments"].size(), 20u) << "stopped before the last window";
  EXPECT_TRUE(s["stopped"].get<std::string>().starts_with(joined(s["stoppedSegments"]))) << s.dump();
  EXPECT_EQ(s["broken"], "This recording could not be transcribed.");
  // Neither the program's output nor any file but the test's own record
  // holds a transcript in the clear.
  for (const std::string& text : {s["stored"].get<std::string>(), s["stopped"].get<std::string>()}) {
    if (text.size() < 6) continue;
    for (const auto& e : fs::recursive_directory_iterator(page.root)) {
      if (!e.is_regular_file() || e.path().filename() == "probe.json") continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(bytes.find(text), std::string::npos) << text << " in " << e.path();
    }
  }
  wt::remove_root(page.root);
}

}  // namespace
