// Voice notes and meetings through zuvo_headless against a real sound
// server: the samples fed into its source come back in the stored WAV file,
// refused and accepted rates, 8 kHz clips cut at 2^24 samples, a meeting with its tray icon, a lock mid-meeting, a kill during a stop, and
// no sample in the clear outside the sealed files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/recording/recording_support.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::HeadlessProcess;
using recording_test::EventWatch;
using recording_test::read_file;
using recording_test::SoundServer;

class RecordingHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("rec-e2e");
    work_ = headless_test::make_root("rec-feed");
    id_text_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_text_, write_vault(Gen::ZUV8, "correct horse"));
  }
  void TearDown() override {
    headless_test::remove_root(root_);
    headless_test::remove_root(work_);
  }

  void unlock(HeadlessProcess& app) {
    json r = app.call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }

  // The capture is open once the first level reading has come.
  void start_voice(HeadlessProcess& app, EventWatch& events) {
    json r = app.call("attachments|voice_record_start");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ASSERT_TRUE(events.wait("voice-record:level")) << read_file(root_ / "err.log");
  }

  // The source delivers what sox wrote a little after sox ends.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

  std::string exported(HeadlessProcess& app, const std::string& id) {
    const fs::path out = work_ / ("out-" + id.substr(0, 8) + ".wav");
    json r = app.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return read_file(out);
  }

  // No window of `needle` in any file below the program's folders.
  void expect_nowhere(const std::string& needle) {
    ASSERT_GE(needle.size(), 64u);
    const std::string probe = needle.substr(needle.size() / 2 - 32, 64);
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file() || e.path().filename() == "src.fifo") continue;
      EXPECT_EQ(read_file(e.path()).find(probe), std::string::npos) << e.path();
    }
  }

  fs::path root_, work_, vault_;
  std::string id_text_;
};

TEST_F(RecordingHost, AVoiceNoteHoldsExactlyTheSamplesFedWithLevelEvents) {
  SoundServer server(root_, 16000, 1);
  ASSERT_TRUE(server.ready()) << read_file(root_ / "pulse.log");
  const fs::path raw = recording_test::speech_raw(work_, "the heron waits by the sluice gate", 16000);
  const std::string samples = read_file(raw);
  ASSERT_GT(samples.size(), 10000u);
  HeadlessProcess app(root_);
  EventWatch events(app);
  unlock(app);
  start_voice(app, events);
  // A second start, and a meeting, wait for this one.
  EXPECT_EQ(app.call("attachments|voice_record_start")["error"]["kind"], "alreadyRecording");
  EXPECT_EQ(app.call("attachments|meeting_session_start")["error"]["kind"], "alreadyRecording");
  server.feed(raw);
  ASSERT_TRUE(events.wait("voice-record:level", [](const json& p) { return p.get<double>() > 0.05; }));
  settle();
  json stop = app.call("attachments|voice_record_stop", json::object());
  ASSERT_TRUE(stop.contains("ok")) << stop.dump() << read_file(root_ / "err.log");
  EXPECT_EQ(stop["ok"]["filename"], "Voice note.wav");
  EXPECT_EQ(stop["ok"]["content_type"], "audio/wav");
  EXPECT_EQ(exported(app, stop["ok"]["id"]), recording_test::wav_of(samples, 16000));
  EXPECT_EQ(app.call("attachments|voice_record_stop")["error"]["kind"], "notRecording");
  EXPECT_EQ(app.call("attachments|voice_record_cancel")["ok"], nullptr);
  // Every level event carries the raw level, a number from 0 to 1.
  size_t levels = 0;
  for (const auto& e : events.all())
    if (e["event"] == "voice-record:level") {
      ++levels;
      EXPECT_TRUE(e["payload"].is_number());
      EXPECT_LE(e["payload"].get<double>(), 32768.0 / 32767.0);
    }
  EXPECT_GT(levels, 2u);
  EXPECT_EQ(events.count("voice-record:clip"), 0u);
  expect_nowhere(samples);
}

TEST_F(RecordingHost, SilenceAndNothingAreNotStoredAndAStartNeedsAnUnlockedVault) {
  SoundServer server(root_, 16000, 1);
  ASSERT_TRUE(server.ready());
  const fs::path quiet = work_ / "quiet.raw";
  {
    std::string s(2 * 4000, '\0');
    s[2 * 100] = 63;  // a peak of 63 is still silence
    std::ofstream(quiet, std::ios::binary) << s;
  }
  HeadlessProcess app(root_);
  EventWatch events(app);
  EXPECT_EQ(app.call("attachments|voice_record_start")["error"]["kind"], "locked");
  EXPECT_EQ(app.call("attachments|meeting_session_start")["error"]["kind"], "locked");
  unlock(app);
  start_voice(app, events);
  EXPECT_EQ(app.call("attachments|voice_record_stop")["error"]["kind"], "emptyRecording");
  start_voice(app, events);
  server.feed(quiet);
  settle();
  EXPECT_EQ(app.call("attachments|voice_record_stop")["error"]["kind"], "silentRecording");
  json list = app.call("attachments|catalog_list");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  EXPECT_EQ(list["ok"].dump().find("audio/wav"), std::string::npos) << list.dump();
  // The program ends cleanly with a recording still running.
  start_voice(app, events);
  server.feed(quiet);
  EXPECT_EQ(app.finish(), 0);
}

// The daemon's source at a rate the decoder cannot take is refused at the
// start; the edges of the window record.
TEST_F(RecordingHost, SourceRatesOutsideTheDecodableWindowAreRefused) {
  for (uint32_t rate : {3999u, 4000u, 384000u}) {
    SCOPED_TRACE(rate);
    const fs::path home = root_ / ("rate-" + std::to_string(rate));
    fs::create_directories(home);
    fs::copy(root_ / "data", home / "data", fs::copy_options::recursive);
    SoundServer server(home, rate, 1);
    ASSERT_TRUE(server.ready()) << read_file(home / "pulse.log");
    const fs::path raw = recording_test::speech_raw(work_, "tern", rate);
    HeadlessProcess app(home, {"ZUVO_LOG=warn"});
    EventWatch events(app);
    json r = app.call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    json start = app.call("attachments|voice_record_start");
    if (rate == 3999) {
      // Refused at the start: nothing is said to record.
      EXPECT_EQ(start["error"]["kind"], "unsupportedSampleRate") << start.dump();
      EXPECT_EQ(app.call("attachments|voice_record_stop")["error"]["kind"], "notRecording");
      EXPECT_EQ(events.count("voice-record:level"), 0u);
      app.finish();
      EXPECT_NE(read_file(home / "err.log").find("3999"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(start.contains("ok")) << start.dump();
    ASSERT_TRUE(events.wait("voice-record:level"));
    server.feed(raw);
    settle();
    json stop = app.call("attachments|voice_record_stop", {{"filename", "Tern.wav"}});
    ASSERT_TRUE(stop.contains("ok")) << stop.dump();
    EXPECT_EQ(stop["ok"]["filename"], "Tern.wav");
    const std::string wav = exported(app, stop["ok"]["id"]);
    EXPECT_EQ(wav, recording_test::wav_of(read_file(raw), rate));
  }
}

TEST_F(RecordingHost, AMeetingRecordsTheMicrophoneAndShowsItsClockInTheTray) {
  SoundServer server(root_, 16000, 2);
  ASSERT_TRUE(server.ready());
  const fs::path mono = recording_test::speech_raw(work_, "minutes of the harbour board", 16000);
  // Stereo frames (a, a + 2): the meeting keeps their mean, a + 1.
  const std::string m = read_file(mono);
  std::string stereo, expected;
  for (size_t i = 0; i + 1 < m.size(); i += 2) {
    int16_t a = static_cast<int16_t>(static_cast<uint8_t>(m[i]) | (static_cast<uint8_t>(m[i + 1]) << 8));
    a = static_cast<int16_t>(std::clamp<int>(a, -32000, 32000));
    const int16_t b = static_cast<int16_t>(a + 2), mean = static_cast<int16_t>(a + 1);
    for (int16_t v : {a, b}) stereo += {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    expected += {static_cast<char>(mean & 0xFF), static_cast<char>((mean >> 8) & 0xFF)};
  }
  const fs::path raw = work_ / "stereo.raw";
  std::ofstream(raw, std::ios::binary) << stereo;
  HeadlessProcess app(root_);
  EventWatch events(app);
  unlock(app);
  EXPECT_EQ(app.call("attachments|meeting_session_cancel")["ok"], nullptr);
  ASSERT_TRUE(app.call("attachments|meeting_session_start").contains("ok"));
  auto source = events.wait("meeting:source");
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["payload"], false);
  ASSERT_TRUE(events.wait("meeting:level")) << "the sound server's log:\n"
                                            << read_file(root_ / "pulse.log") << "\nthe program's:\n"
                                            << read_file(root_ / "err.log");
  EXPECT_EQ(app.call("attachments|voice_record_start")["error"]["kind"], "alreadyRecording");
  EXPECT_EQ(app.call("attachments|meeting_session_start")["error"]["kind"], "alreadyRecording");
  server.feed(raw);
  settle();
  json trays = app.send({{"driver", "tray"}});
  ASSERT_EQ(trays["trays"].size(), 1u) << trays.dump();
  EXPECT_EQ(trays["trays"][0]["id"], "meeting-session");
  EXPECT_TRUE(trays["trays"][0]["visible"]);
  const std::string tooltip = trays["trays"][0]["tooltip"];
  EXPECT_TRUE(tooltip.starts_with("Meeting session \u00b7 0:0")) << tooltip;
  // Only a released left button asks to stop.
  for (const char* e : {R"({"kind":"click","button":"right","state":"up"})", R"({"kind":"click","button":"left","state":"down"})",
                        R"({"kind":"double","button":"left","state":"up"})"})
    app.send({{"driver", "tray"}, {"id", "meeting-session"}, {"event", json::parse(e)}});
  EXPECT_EQ(events.count("meeting:tray-stop"), 0u);
  app.send({{"driver", "tray"}, {"id", "meeting-session"}, {"event", {{"kind", "click"}, {"button", "left"}, {"state", "up"}}}});
  ASSERT_TRUE(events.wait("meeting:tray-stop"));
  EXPECT_EQ(events.count("meeting:tray-stop"), 1u);
  json stop = app.call("attachments|meeting_session_stop");
  ASSERT_TRUE(stop.contains("ok")) << stop.dump();
  ASSERT_EQ(stop["ok"]["clips"].size(), 1u);
  EXPECT_EQ(stop["ok"]["clips"][0]["filename"], "Meeting.wav");
  EXPECT_EQ(exported(app, stop["ok"]["clips"][0]["id"]), recording_test::wav_of(expected, 16000));
  EXPECT_TRUE(events.wait("meeting:clip"));
  EXPECT_EQ(events.count("meeting:tap-silence"), 0u);
  EXPECT_FALSE(app.send({{"driver", "tray"}})["trays"][0]["visible"]);
  EXPECT_EQ(app.call("attachments|meeting_session_stop")["error"]["kind"], "notRecording");
  // A second meeting shows the same icon again.
  ASSERT_TRUE(app.call("attachments|meeting_session_start").contains("ok"));
  trays = app.send({{"driver", "tray"}});
  EXPECT_EQ(trays["trays"].size(), 1u);
  EXPECT_TRUE(trays["trays"][0]["visible"]);
  EXPECT_EQ(app.call("attachments|meeting_session_cancel")["ok"], nullptr);
  expect_nowhere(expected);
}

// A source the server lists, at a rate and in a format the recorder takes,
// on which no stream opens: both starts answer the reason at once, and
// nothing claims to record; once streams open again, both record.
TEST_F(RecordingHost, AnInputThatCannotOpenIsRefusedAtTheStart) {
  SoundServer server(root_, 16000, 1);
  ASSERT_TRUE(server.ready()) << read_file(root_ / "pulse.log");
  ASSERT_TRUE(server.take_every_stream()) << read_file(root_ / "pulse.log");
  HeadlessProcess app(root_);
  EventWatch events(app);
  unlock(app);
  const struct {
    const char *start, *stop, *cancel, *level;
  } kinds[] = {{"attachments|voice_record_start", "attachments|voice_record_stop", "attachments|voice_record_cancel",
                "voice-record:level"},
               {"attachments|meeting_session_start", "attachments|meeting_session_stop",
                "attachments|meeting_session_cancel", "meeting:level"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.start);
    json start = app.call(k.start);
    EXPECT_EQ(start["error"]["kind"], "captureFailed") << start.dump();
    EXPECT_EQ(app.call(k.stop)["error"]["kind"], "notRecording");
    EXPECT_EQ(events.count(k.level), 0u);
  }
  EXPECT_EQ(events.count("meeting:source"), 0u);
  const json trays = app.send({{"driver", "tray"}});
  for (const auto& t : trays["trays"]) EXPECT_FALSE(t["visible"]) << t.dump();
  ASSERT_TRUE(server.free_streams());
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.start);
    json start = app.call(k.start);
    ASSERT_TRUE(start.contains("ok")) << start.dump() << read_file(root_ / "err.log");
    EXPECT_TRUE(events.wait(k.level));
    EXPECT_EQ(app.call(k.cancel)["ok"], nullptr);
  }
}

// A lock discards the meeting: nothing of it reaches the vault, locked or
// unlocked again.
TEST_F(RecordingHost, ALockMidMeetingLeavesNoClipInTheVault) {
  SoundServer server(root_, 16000, 1);
  ASSERT_TRUE(server.ready());
  const fs::path raw = recording_test::speech_raw(work_, "confidential pilotage rates", 16000);
  HeadlessProcess app(root_);
  EventWatch events(app);
  unlock(app);
  ASSERT_TRUE(app.call("attachments|meeting_session_start").contains("ok"));
  ASSERT_TRUE(events.wait("meeting:level"));
  server.feed(raw);
  ASSERT_TRUE(events.wait("meeting:level", [](const json& p) { return p.get<double>() > 0.05; }));
  json lock = app.call("vault-unlock|lock");
  ASSERT_FALSE(lock.contains("error")) << lock.dump();
  EXPECT_FALSE(app.send({{"driver", "tray"}})["trays"][0]["visible"]);
  unlock(app);
  EXPECT_EQ(app.call("attachments|meeting_session_stop")["error"]["kind"], "notRecording");
  json list = app.call("attachments|catalog_list");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  EXPECT_EQ(list["ok"].dump().find("Meeting.wav"), std::string::npos) << list.dump();
  EXPECT_EQ(events.count("meeting:clip"), 0u);
  expect_nowhere(read_file(raw));
}

// A kill while the stop stores the recording leaves the stored file whole
// or absent, never a part of it.
TEST_F(RecordingHost, AKillDuringAStopLeavesNoPartialAttachment) {
  SoundServer server(root_, 48000, 1);
  ASSERT_TRUE(server.ready());
  const size_t n = 48000 * 60;
  std::string s(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) s[2 * i + 1] = static_cast<char>((i * 31) % 97);
  const fs::path raw = work_ / "minute.raw";
  std::ofstream(raw, std::ios::binary) << s;
  {
    HeadlessProcess app(root_);
    EventWatch events(app);
    unlock(app);
    start_voice(app, events);
    server.feed(raw);
    settle();
    app.post("attachments|voice_record_stop", json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(app.kill_program());
  }
  HeadlessProcess app(root_);
  unlock(app);
  json list = app.call("attachments|catalog_list");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  for (const auto& e : fs::recursive_directory_iterator(vault_))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  const std::string text = list["ok"].dump();
  if (text.find("Voice note.wav") != std::string::npos) {
    std::string id;
    std::function<void(const json&)> find = [&](const json& j) {
      if (j.is_object() && j.contains("filename") && j["filename"] == "Voice note.wav" && j.contains("id")) id = j["id"];
      if (j.is_structured())
        for (const auto& v : j) find(v);
    };
    find(list["ok"]);
    ASSERT_FALSE(id.empty()) << text;
    // Whole: a file of the samples the recorder had taken when it stopped,
    // its header counting them. On a loaded machine the stop can come before
    // the feed's end and the sound server may fill a gap with silence, so
    // the samples themselves are not compared here (the voice-note test
    // checks them sample for sample).
    const std::string got = exported(app, id);
    ASSERT_GE(got.size(), 44u);
    const size_t taken = got.size() - 44;
    EXPECT_EQ(taken % 2, 0u);
    EXPECT_EQ(got.substr(0, 44), recording_test::wav_of(std::string(taken, '\0'), 48000).substr(0, 44));
  }
}

// At 8 kHz a clip holds at most 2^24 samples (what the transcription's
// 16 kHz window of 2^25 samples takes): a longer voice note stores a
// continuation clip of exactly that many while it runs, and the stop the
// rest. The samples go into the source at fifty times the real pace, a
// second's worth at a time, so the test takes under a minute.
TEST_F(RecordingHost, At8kHzAContinuationClipEndsAt16777216Samples) {
  SoundServer server(root_, 8000, 1);
  ASSERT_TRUE(server.ready()) << read_file(root_ / "pulse.log");
  constexpr size_t kClip = 16777216, kRest = 4000;
  std::string samples((kClip + kRest) * 2, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < kClip + kRest; ++i) {
    x = x * 1103515245u + 12345u;
    const auto v = static_cast<int16_t>(static_cast<int32_t>((x >> 16) % 20001) - 10000);
    samples[2 * i] = static_cast<char>(v & 0xFF);
    samples[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  HeadlessProcess app(root_, {"ZUVO_LOG=warn"});
  EventWatch events(app);
  unlock(app);
  start_voice(app, events);
  {
    const int fd = ::open((root_ / "src.fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    constexpr size_t kBlock = 16000;  // a second of samples
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at < samples.size(); at += kBlock) {
      const size_t n = std::min(kBlock, samples.size() - at);
      for (size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, samples.data() + at + done, n - done);
        ASSERT_GT(w, 0);
        done += static_cast<size_t>(w);
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }
  const auto clip = events.wait("voice-record:clip", {}, 60000);
  ASSERT_TRUE(clip) << "no continuation clip while recording; " << read_file(root_ / "err.log");
  settle();
  json stop = app.call("attachments|voice_record_stop", json::object());
  ASSERT_TRUE(stop.contains("ok")) << stop.dump() << read_file(root_ / "err.log");
  EXPECT_EQ((*clip)["payload"]["filename"], "Voice note.wav");
  const std::string first = exported(app, (*clip)["payload"]["id"]);
  EXPECT_EQ(first.size(), 44 + 2 * kClip);
  EXPECT_TRUE(first == recording_test::wav_of(samples.substr(0, 2 * kClip), 8000)) << "the first clip is not the first 2^24 samples";
  EXPECT_EQ(exported(app, stop["ok"]["id"]), recording_test::wav_of(samples.substr(2 * kClip), 8000));
  EXPECT_EQ(events.count("voice-record:clip"), 1u);
}

}  // namespace
}  // namespace zuvo::unlock_test
