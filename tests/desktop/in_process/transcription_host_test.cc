// Transcription through zuvo_headless: a generated Whisper model recorded by
// set_model_path transcribes espeak-ng speech imported as attachments, at
// four rates, mono and stereo. Each window's text arrives on the onSegment
// channel and equals the text of numpy's greedy ids for the same 16 kHz
// samples (the ids are single printable bytes, so equal texts are equal
// ids); the model loads once, and again after its path is set. 480,000
// samples are one window and 480,001 two; past 2^25 samples the answer is
// AudioTooLong. The in-process engine serves while the loopback server is
// the active local slot. The transcript is stored
// sealed: read_transcript and note_search find it, no file and no log holds
// it in the clear. A stop or a lock during a long recording answers (and
// the stop stores) the windows decoded so far.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio_prep.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "ml/text/tokenizer.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/providers/async_headless.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

std::string script() { return std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/in_process/whisper_reference.py"; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 16-bit PCM WAV file of interleaved samples.
std::string wav_bytes(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels) {
  std::string o;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [&](uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto data = static_cast<uint32_t>(samples.size() * 2);
  o += "RIFF";
  put32(36 + data);
  o += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(channels);
  put32(rate);
  put32(rate * 2 * channels);
  put16(2 * channels);
  put16(16);
  o += "data";
  put32(data);
  o.append(reinterpret_cast<const char*>(samples.data()), data);
  return o;
}

class TranscriptionHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("transcribe");
    work_ = fs::temp_directory_path() / ("zuvo-transcribe-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    vault_ = vault_id_to_string(*new_uuid_v7());
    vault_dir_ = headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV8, password_, smallest_kdf(), 1));
    model_ = root_ / "own" / "whisper" / "model.gguf";
    ASSERT_EQ(sh("/usr/bin/python3 " + script() + " model '" + model_.parent_path().string() + "'"), 0);
    auto tok = ml::text::Tokenizer::from_file(model_.parent_path() / "tokenizer.json");
    ASSERT_TRUE(tok.has_value());
    tok_.emplace(std::move(*tok));
  }
  void TearDown() override {
    headless_test::remove_root(root_);
    fs::remove_all(work_);
  }
  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}); }
  json set_model(const fs::path& p) const {
    return call("local-inference|set_model_path", {{"role", "transcription"}, {"path", p.string()}});
  }
  static json import(const fs::path& wav) {
    return call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", wav.string()}}}});
  }
  static json transcribe(const std::string& id, int channel = 7) {
    return call("local-inference|transcribe", {{"attachmentId", id}, {"onSegment", channel}});
  }

  // espeak-ng's words at `rate` with `channels`, as a WAV file.
  fs::path speech(const std::string& words, uint32_t rate, int channels) const {
    const fs::path raw = work_ / "speech.wav";
    const fs::path out = work_ / ("speech-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
    const std::string cmd = "espeak-ng -w " + raw.string() + " '" + words + "' && sox " + raw.string() + " -r " +
                            std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 -e signed " +
                            out.string();
    EXPECT_EQ(sh(cmd), 0) << cmd;
    return out;
  }

  // espeak-ng's words as 16 kHz mono samples.
  std::vector<int16_t> speech_pcm(const std::string& words) const {
    const fs::path raw = work_ / "speech.raw";
    EXPECT_EQ(sh("espeak-ng -w " + (work_ / "pcm.wav").string() + " '" + words + "' && sox " +
                 (work_ / "pcm.wav").string() + " -t raw -r 16000 -c 1 -b 16 -e signed " + raw.string()),
              0);
    const std::string b = slurp(raw);
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
  }

  // The window texts of numpy's ids over the 16 kHz samples of `wav` as our
  // decoder makes them; empty windows left out, as the engine leaves them.
  std::vector<std::string> numpy_segments(const fs::path& wav, size_t* windows = nullptr) const {
    const std::string bytes = slurp(wav);
    auto samples = decode_wav_for_whisper(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(samples.has_value());
    if (!samples) return {};
    const fs::path in = work_ / "samples.f32", out = work_ / "reference.json";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples->data()), static_cast<std::streamsize>(samples->size() * 4));
    EXPECT_EQ(sh("/usr/bin/python3 " + script() + " ids '" + in.string() + "' '" + out.string() + "'"), 0);
    const json ref = json::parse(slurp(out));
    if (windows) *windows = ref["windows"].size();
    std::vector<std::string> texts;
    for (const auto& w : ref["windows"]) {
      auto text = tok_->decode(w.get<std::vector<uint32_t>>(), true);
      EXPECT_TRUE(text.has_value());
      if (text && !text->empty()) texts.push_back(*text);
    }
    return texts;
  }

  // Every event since the last look: the lines after answers, then those
  // between lines.
  static json drain(headless_test::HeadlessProcess& app) {
    json between = app.events();
    json all = json::array();
    for (auto& e : app.take_line_events()) all.push_back(e);
    for (auto& e : between) all.push_back(e);
    return all;
  }

  static std::vector<std::string> segments(const json& events, int channel) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["event"] == "local-inference://channel" && e["payload"]["channel"] == channel)
        out.push_back(e["payload"]["message"].get<std::string>());
    return out;
  }

  static std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
  }

  // No file below the root, the logs included, holds `text` in the clear.
  void expect_nowhere_in_the_clear(const std::string& text) const {
    ASSERT_GE(text.size(), 6u) << "too short to look for";
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(slurp(e.path()).find(text), std::string::npos) << text << " in " << e.path();
    }
  }

  fs::path root_, work_, vault_dir_, model_;
  std::string vault_;
  std::optional<ml::text::Tokenizer> tok_;
  const std::string password_ = "correct horse";
};

TEST_F(TranscriptionHost, SpeechAtEveryRateAndLayoutGivesNumpysWindowsAndIsFoundAgain) {
  struct Case {
    uint32_t rate;
    int channels;
  };
  const std::vector<Case> cases{{16000, 1}, {22050, 1}, {44100, 1}, {48000, 1},
                                {16000, 2}, {22050, 2}, {44100, 2}, {48000, 2}};
  headless_test::HeadlessProcess app(root_);
  EXPECT_EQ(app.call("local-inference|transcribe", {{"attachmentId", std::string(64, 'a')}})["error"], "VaultLocked");
  ASSERT_EQ(app.send(set_model(model_))["ok"], model_.string());
  ASSERT_TRUE(app.send(unlock()).contains("ok"));
  std::vector<std::string> answers;
  std::string first_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const fs::path wav = speech("the quick brown fox jumps over the lazy dog", c.rate, c.channels);
    const auto expected = numpy_segments(wav);
    ASSERT_FALSE(expected.empty());
    const json imported = app.send(import(wav));
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    const std::string id = imported["ok"]["id"];
    if (first_id.empty()) first_id = id;
    drain(app);
    const json answer = app.send(transcribe(id));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump() << headless_test::read_log(root_);
    EXPECT_EQ(segments(drain(app), 7), expected);
    EXPECT_EQ(answer["ok"], joined(expected));
    answers.push_back(answer["ok"]);
  }

  // Loaded once for all of them; a model path set again releases it.
  auto loads = [&] {
    const std::string log = headless_test::read_log(root_);
    size_t n = 0;
    for (size_t at = log.find("loading transcription model"); at != std::string::npos;
         at = log.find("loading transcription model", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(loads(), 1u);
  ASSERT_TRUE(app.send(set_model(model_)).contains("ok"));

  // Stored, read back, and searched through a note that embeds the recording.
  EXPECT_EQ(app.call("local-inference|read_transcript", {{"attachmentId", first_id}})["ok"], answers[0]);
  EXPECT_EQ(app.call("local-inference|read_transcript", {{"attachmentId", std::string(64, 'b')}})["ok"], nullptr);
  const json note = app.call("notes|note_create", {{"plaintext", "# Memo\n![[att:" + first_id + "]]\n"}});
  ASSERT_TRUE(note.contains("ok")) << note.dump();
  const json again = app.send(transcribe(first_id));
  EXPECT_EQ(again["ok"], answers[0]);
  EXPECT_EQ(loads(), 2u);
  const json hits = app.call("notes|note_search", {{"query", answers[0]}});
  ASSERT_EQ(hits["ok"].size(), 1u) << answers[0] << hits.dump();
  EXPECT_EQ(hits["ok"][0]["note_id"], note["ok"]);
  // Switched off: refused before the attachment is read; the stored one stays readable.
  ASSERT_TRUE(app.call("prefs|set_transcription_enabled", {{"enabled", false}}).contains("ok"));
  EXPECT_EQ(app.send(transcribe(first_id))["error"], "FeatureOff");
  EXPECT_EQ(app.send(transcribe(std::string(64, 'd')))["error"], "FeatureOff");
  EXPECT_EQ(app.call("local-inference|read_transcript", {{"attachmentId", first_id}})["ok"], answers[0]);
  EXPECT_EQ(app.finish(), 0);

  EXPECT_NE(headless_test::read_log(root_).find("transcription model loaded"), std::string::npos);
  for (const auto& a : answers) expect_nowhere_in_the_clear(a);
}

TEST_F(TranscriptionHost, WindowsAtTheEdgeAndPastTheLengthLimit) {
  // Speech repeated to exactly one window, then one sample more.
  const std::vector<int16_t> base = speech_pcm("seven silver swans swim south");
  ASSERT_FALSE(base.empty());
  auto repeated = [&](size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = base[i % base.size()];
    return s;
  };
  const fs::path one = work_ / "one.wav", two = work_ / "two.wav", huge = work_ / "huge.wav";
  std::ofstream(one, std::ios::binary) << wav_bytes(repeated(480000), 16000, 1);
  std::ofstream(two, std::ios::binary) << wav_bytes(repeated(480001), 16000, 1);
  // 2^23 + 1 samples at 4 kHz are past 2^25 at 16 kHz.
  std::ofstream(huge, std::ios::binary) << wav_bytes(repeated((size_t{1} << 23) + 1), 4000, 1);
  size_t windows_one = 0, windows_two = 0;
  const auto expect_one = numpy_segments(one, &windows_one);
  const auto expect_two = numpy_segments(two, &windows_two);
  EXPECT_EQ(windows_one, 1u);
  EXPECT_EQ(windows_two, 2u);
  ASSERT_EQ(expect_one.size(), 1u);
  ASSERT_EQ(expect_two.size(), 2u) << "the second window, almost all silence, still says something";

  headless_test::HeadlessProcess app(root_);
  ASSERT_TRUE(app.send(set_model(model_)).contains("ok"));
  ASSERT_TRUE(app.send(unlock()).contains("ok"));
  std::vector<std::string> ids;
  for (const auto& f : {one, two, huge}) {
    const json imported = app.send(import(f));
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    ids.push_back(imported["ok"]["id"]);
  }
  drain(app);
  const json a = app.send(transcribe(ids[0], 1));
  const json b = app.send(transcribe(ids[1], 2));
  const json c = app.send(transcribe(ids[2], 3));
  const json events = drain(app);
  EXPECT_EQ(segments(events, 1), expect_one);
  EXPECT_EQ(segments(events, 2), expect_two);
  EXPECT_EQ(a["ok"], joined(expect_one));
  EXPECT_EQ(b["ok"], joined(expect_two));
  EXPECT_EQ(c["error"], "AudioTooLong") << c.dump();
  EXPECT_TRUE(segments(events, 3).empty());
  EXPECT_EQ(app.call("local-inference|read_transcript", {{"attachmentId", ids[2]}})["ok"], nullptr);
  // Not a recording at all.
  const fs::path text = work_ / "notes.txt";
  std::ofstream(text) << "not a recording";
  const json imported = app.send(import(text));
  ASSERT_TRUE(imported.contains("ok"));
  EXPECT_EQ(app.send(transcribe(imported["ok"]["id"]))["error"], "TranscriptionFailed");
  EXPECT_EQ(app.send(transcribe(std::string(64, 'c')))["error"], "TranscriptionFailed");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(TranscriptionHost, WithoutAModelTheAnswerIsNoModel) {
  const fs::path wav = speech("no model here", 16000, 1);
  auto a = headless_test::run_calls(root_, {unlock(), import(wav)});
  ASSERT_EQ(a.size(), 2u);
  const std::string id = a[1]["ok"]["id"];
  auto b = headless_test::run_calls(root_, {unlock(), transcribe(id), set_model(model_)});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1]["error"], "NoModel");
  ASSERT_TRUE(b[2].contains("ok")) << b[2].dump();
  const std::string first = headless_test::read_log(root_);
  EXPECT_NE(first.find("no transcription model"), std::string::npos) << first;
  // The chosen model's config.json gone since: choosing it again is
  // refused, and the load fails at the config.
  fs::remove(model_.parent_path() / "config.json");
  auto c = headless_test::run_calls(root_, {unlock(), set_model(model_), transcribe(id)});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1]["error"]["UnusableModel"]["file"], "config.json") << c[1].dump();
  EXPECT_EQ(c[2]["error"], "ModelLoadFailed");
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("load_transcription.read_config"), std::string::npos) << log;
}

TEST_F(TranscriptionHost, TheInProcessEngineTranscribesWhileTheLoopbackServerIsTheLocalSlot) {
  const fs::path wav = speech("the loopback slot is active", 16000, 1);
  const auto expected = numpy_segments(wav);
  ASSERT_FALSE(expected.empty());
  // Nothing listens there: a request that reached the server would fail.
  headless_test::run_lines(
      root_, {call("local-inference|set_ai_endpoint", {{"url", "http://127.0.0.1:9"}, {"model", "m"}}).dump()});
  auto a = headless_test::run_calls(root_, {set_model(model_), unlock(), import(wav)});
  ASSERT_EQ(a.size(), 3u);
  ASSERT_TRUE(a[2].contains("ok")) << a[2].dump();
  auto b = headless_test::run_calls(root_, {unlock(), transcribe(a[2]["ok"]["id"]),
                                            call("local-inference|infer", {{"prompt", "hello"}})});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1]["ok"], joined(expected)) << b[1].dump();
  EXPECT_EQ(b[2]["error"], "Refused") << "the loopback slot is the one generation uses";
}

json async(json line, int id) {
  line["async"] = id;
  return line;
}

TEST_F(TranscriptionHost, AStopOrALockMidRecordingAnswersTheWindowsSoFar) {
  // A wide model over twenty windows: long enough that the stop comes first.
  const fs::path wide = root_ / "own" / "wide" / "model.gguf";
  ASSERT_EQ(sh("/usr/bin/python3 " + script() + " wide '" + wide.parent_path().string() + "'"), 0);
  const std::vector<int16_t> base = speech_pcm("a long meeting about the harbour budget");
  ASSERT_FALSE(base.empty());
  std::vector<int16_t> meeting(20 * 480000);
  for (size_t i = 0; i < meeting.size(); ++i) meeting[i] = base[i % base.size()];
  const fs::path long_wav = work_ / "meeting.wav";
  std::ofstream(long_wav, std::ios::binary) << wav_bytes(meeting, 16000, 1);
  auto made = headless_test::run_calls(root_, {set_model(wide), unlock(), import(long_wav)});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[2].contains("ok")) << made[2].dump();
  const std::string id = made[2]["ok"]["id"];

  providers_test::AsyncHeadless host(root_, {});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  host.post(async(transcribe(id, 5), 1));
  auto first = host.send(json{{"driver", "events"}, {"wait_for", "local-inference://channel"}});
  std::vector<std::string> sent = segments(first["events"], 5);
  ASSERT_FALSE(sent.empty()) << first.dump();
  EXPECT_EQ(host.send(call("local-inference|chat_stop"))["ok"], nullptr);
  const json answer = host.async_answer(1);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto rest = host.send(json{{"driver", "events"}});
  for (const auto& e : host.events())
    for (auto& s : segments(json::array({e}), 5)) sent.push_back(s);
  for (auto& s : segments(rest["events"], 5)) sent.push_back(s);
  ASSERT_LT(sent.size(), 20u) << "the stop came after the last window";
  // The window whose sink saw the stop is in the answer, not on the channel.
  const std::string text = answer["ok"];
  EXPECT_TRUE(text.starts_with(joined(sent))) << text;
  EXPECT_LE(text.size(), joined(sent).size() + 8) << "at most the stopped window's text more";
  EXPECT_EQ(host.send(call("local-inference|read_transcript", {{"attachmentId", id}}))["ok"], text);

  // A lock stops it the same way; the text so far is answered.
  host.post(async(transcribe(id, 6), 2));
  auto again = host.send(json{{"driver", "events"}, {"wait_for", "local-inference://channel"}});
  ASSERT_FALSE(segments(again["events"], 6).empty()) << again.dump();
  EXPECT_TRUE(host.send(call("vault-unlock|lock")).contains("ok"));
  const json locked = host.async_answer(2);
  ASSERT_TRUE(locked.contains("ok")) << locked.dump();
  EXPECT_LT(locked["ok"].get<std::string>().size(), 20u * 8) << "stopped before the last window";
  EXPECT_EQ(host.send(call("local-inference|read_transcript", {{"attachmentId", id}}))["error"], "NotReady");
}

}  // namespace
}  // namespace zuvo::unlock_test
