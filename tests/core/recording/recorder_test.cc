// The recorder's own pieces: frames to mono, levels and their steps, clip
// cuts, the WAV layout (read back by the transcription decoder), the clock
// text, and the capture loop over a scripted input device.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "core/audio_prep.h"
#include "core/plugins/recording/recorder.h"

namespace zuvo::recording {
namespace {

// Runs one raw block through append_block into a fresh buffer and drains it with take_all. `n`
// counts interleaved values, not frames: four stereo values come back as two samples.
Samples mono_of(SampleFormat f, const void* data, size_t n, uint16_t channels) {
  SharedSampleBuffer b;
  append_block(b, f, data, n, channels);
  return take_all(b);
}

TEST(Recorder, BlocksBecomeOneMonoSampleAFrame) {
  // A frame becomes the average of its channels, rounded toward zero: (1000 + 3000) / 2 = 2000,
  // and (-5 - 6) / 2 = -5.5 gives -5.
  const int16_t stereo[] = {1000, 3000, -5, -6};
  EXPECT_EQ(mono_of(SampleFormat::S16, stereo, 4, 2), (Samples{2000, -5}));
  // The last frame lacks its second channel. It is averaged over the values present, so 7 stays 7
  // instead of becoming 3.
  const int16_t odd[] = {10, 20, 7};
  EXPECT_EQ(mono_of(SampleFormat::S16, odd, 3, 2), (Samples{15, 7}));
  // A channel count of 0 is handled as mono, so it must not reach a division.
  EXPECT_EQ(mono_of(SampleFormat::S16, odd, 3, 0), (Samples{10, 20, 7}));
  // Unsigned input is centred on 32768, which therefore maps to silence.
  const uint16_t u[] = {0, 65535, 32768};
  EXPECT_EQ(mono_of(SampleFormat::U16, u, 3, 1), (Samples{-32768, 32767, 0}));
  // Floats are clamped to ±1, scaled by 32767 and truncated: 1.5 gives 32767, 0.5 gives 16383
  // (from 16383.5), and -0.99999 gives -32766 (from about -32766.7). NaN becomes 0, as converting
  // it to an integer would be undefined.
  const float f[] = {1.5f, -1.0f, 0.5f, std::nanf(""), -0.99999f};
  EXPECT_EQ(mono_of(SampleFormat::F32, f, 5, 1), (Samples{32767, -32767, 16383, 0, -32766}));
}

TEST(Recorder, LevelsAndSteps) {
  EXPECT_EQ(level_of({}), 0.0f);
  // The level is the largest magnitude over 32767, so a lone -32768 lands slightly above 1.0. The
  // next check shows that such a level still ends at step 64.
  EXPECT_FLOAT_EQ(level_of({3, -32768, 5}), 32768.0f / 32767.0f);
  EXPECT_EQ(level_step(level_of({3, -32768})), 64);
  // These two values straddle the first step: 0.0078 * 64 is 0.499 and rounds to 0, while 0.0079 *
  // 64 is 0.506 and rounds to 1.
  EXPECT_EQ(level_step(0.0078f), 0);
  EXPECT_EQ(level_step(0.0079f), 1);
  EXPECT_EQ(level_step(-1.0f), 0);
  EXPECT_EQ(peak_of({-64, 12}), 64);
}

TEST(Recorder, ClipsAreCutAtTheRateTheDecoderCanTake) {
  // Two limits meet here. 33554410 samples of two bytes plus the 44-byte header make exactly 2^26
  // bytes, which binds at 16 and 48 kHz. At lower rates the length after resampling to 16 kHz
  // binds: 2^24 samples double at 8 kHz and 2^23 quadruple at 4 kHz, both giving 2^25.
  EXPECT_EQ(clip_length(48000, MAX_CLIP_SAMPLES), 33554410u);
  EXPECT_EQ(clip_length(16000, MAX_CLIP_SAMPLES), 33554410u);
  EXPECT_EQ(clip_length(8000, MAX_CLIP_SAMPLES), 16777216u);
  EXPECT_EQ(clip_length(4000, MAX_CLIP_SAMPLES), 8388608u);
  // A smaller limit from the caller wins over both, which lets the capture tests below use clips
  // of three samples.
  EXPECT_EQ(clip_length(48000, 10), 10u);
  Samples pending{1, 2, 3, 4, 5, 6, 7};
  // Whole clips are taken off the front and the remainder stays in `pending`: seven samples at
  // length 3 give two clips and leave the 7.
  auto clips = split_clips(pending, 3);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0], (Samples{1, 2, 3}));
  EXPECT_EQ(clips[1], (Samples{4, 5, 6}));
  EXPECT_EQ(pending, (Samples{7}));
  // A length of 0 must neither loop forever nor consume samples; it yields no clips and leaves
  // `pending` alone.
  EXPECT_TRUE(split_clips(pending, 0).empty());
  EXPECT_EQ(pending, (Samples{7}));
}

TEST(Recorder, WavFilesReadBackThroughTheDecoder) {
  // With no samples the file is the bare 44-byte header. Its size field at offset 4 counts what
  // follows the first 8 bytes (44 - 8 = 36), and the data size sits at offset 40.
  const auto empty = encode_wav({}, 16000, 1);
  ASSERT_EQ(empty.size(), 44u);
  uint32_t riff, data;
  std::memcpy(&riff, empty.data() + 4, 4);
  std::memcpy(&data, empty.data() + 40, 4);
  EXPECT_EQ(riff, 36u);
  EXPECT_EQ(data, 0u);
  // The expected text needs an explicit length of 16 because the size field holds NUL bytes. The
  // '$' is its low byte, 36.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty.data()), 16), std::string("RIFF$\0\0\0WAVEfmt ", 16));
  const Samples s{0, 16384, -32768, 32767};
  const auto wav = encode_wav(s, 16000, 1);
  ASSERT_EQ(wav.size(), 52u);
  // At 16 kHz nothing is resampled, so the samples can be compared one to one. The decoder divides
  // by 32768, so -32768 becomes exactly -1.0 and 32767 stays just below 1.0.
  auto decoded = decode_wav_for_whisper(ByteView(wav.data(), wav.size()));
  ASSERT_TRUE(decoded) << static_cast<int>(decoded.error());
  EXPECT_EQ(*decoded, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));
}

TEST(Recorder, ElapsedTimeText) {
  // Minutes are padded only once there is an hour: 545 s is 9 * 60 + 5, shown as 9:05, while 32767
  // s is 9 h, 6 min and 7 s, shown as 9:06:07. Hours are not wrapped or padded.
  const std::pair<uint64_t, const char*> cases[] = {{0, "0:00"},        {59, "0:59"},       {60, "1:00"},
                                                    {545, "9:05"},      {3599, "59:59"},    {3600, "1:00:00"},
                                                    {36000, "10:00:00"}, {45296, "12:34:56"}, {32767, "9:06:07"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(format_elapsed(s), text) << s;
}

// A device that reports what the test says and delivers scripted blocks.
class ScriptedDevice final : public InputDevice {
 public:
  ScriptedDevice(DeviceConfig c, std::vector<Samples> blocks) : config_(c), blocks_(std::move(blocks)) {}
  Result<DeviceConfig, CaptureStartError> default_config() override { return config_; }
  // Delivers the whole script before it returns, so the samples are already in the buffer when the
  // capture loop first looks. The blocks are S16 whatever format the config reports.
  Result<std::unique_ptr<InputStream>, CaptureStartError> start(const DeviceConfig& c,
                                                                std::shared_ptr<SharedSampleBuffer> buffer) override {
    for (const auto& b : blocks_) append_block(*buffer, SampleFormat::S16, b.data(), b.size(), c.channels);
    return std::make_unique<InputStream>();
  }

 private:
  DeviceConfig config_;
  std::vector<Samples> blocks_;
};

InputFacility scripted(uint32_t rate, std::vector<Samples> blocks = {}, uint16_t channels = 1,
                       SampleFormat format = SampleFormat::S16) {
  // The lambda captures by value, so the facility can outlive this call and builds a new device
  // with its own copy of the blocks at each call.
  return [=] { return std::unique_ptr<InputDevice>(new ScriptedDevice({rate, channels, format}, blocks)); };
}

// Runs capture_loop on the calling thread while a second thread ends it after 40 ms. `discard`
// picks the ending: false finishes and returns the remaining samples, true drops them. Clips and
// levels arrive through the callbacks on the calling thread, so the vectors need no lock.
CaptureOutcome run_capture(InputFacility facility, uint64_t limit, std::vector<Samples>* clips,
                           std::vector<float>* levels, bool discard = false) {
  StopState stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // The loop is running on the other thread, so the message is set under the mutex. Nothing is
    // notified; the loop has to look for the message itself.
    std::lock_guard lock(stop.mutex);
    stop.message = discard;
  });
  auto out = capture_loop(
      stop, facility, [&](float l, std::optional<float> second) {
        EXPECT_FALSE(second);
        levels->push_back(l);
      },
      [&](Samples s, uint32_t) { clips->push_back(std::move(s)); }, limit);
  // `stop` lives on this stack frame, so the stopper must end before the return. That holds too
  // when the loop refuses the device at once.
  stopper.join();
  return out;
}

TEST(Recorder, DeviceRatesOutsideTheDecodableWindowAreRefused) {
  // The window is 4000 to 384000 Hz with both ends included: 3999 and 384001 fail here, while the
  // exact ends record below.
  for (uint32_t rate : {2000u, 3999u, 384001u}) {
    std::vector<Samples> clips;
    std::vector<float> levels;
    auto out = run_capture(scripted(rate, {{1, 2}}), MAX_CLIP_SAMPLES, &clips, &levels);
    ASSERT_TRUE(std::holds_alternative<CaptureStartError>(out)) << rate;
    EXPECT_EQ(std::get<CaptureStartError>(out), CaptureStartError::UnsupportedSampleRate);
    // The refusal comes before the first tick, so no level is reported.
    EXPECT_TRUE(levels.empty());
  }
  for (uint32_t rate : {4000u, 384000u}) {
    std::vector<Samples> clips;
    std::vector<float> levels;
    auto out = run_capture(scripted(rate, {{1, 2}}), MAX_CLIP_SAMPLES, &clips, &levels);
    ASSERT_TRUE(std::holds_alternative<CaptureFinished>(out)) << rate;
    EXPECT_EQ(std::get<CaptureFinished>(out).rate, rate);
    EXPECT_EQ(std::get<CaptureFinished>(out).samples, (Samples{1, 2}));
  }
  std::vector<Samples> clips;
  std::vector<float> levels;
  // The rate is fine here, so the unknown sample format alone causes the failure, with a different
  // reason than a bad rate.
  auto out = run_capture(scripted(16000, {}, 1, SampleFormat::Other), MAX_CLIP_SAMPLES, &clips, &levels);
  EXPECT_EQ(std::get<CaptureStartError>(out), CaptureStartError::CaptureFailed);
}

TEST(Recorder, FullClipsLeaveDuringTheRecordingAndTheRestAtTheEnd) {
  std::vector<Samples> clips;
  std::vector<float> levels;
  // Clips are cut from the joined stream, not per block: with a limit of 3, the second clip is 4,
  // 5 from the first block and 6 from the second.
  auto out = run_capture(scripted(16000, {{1, 2, 3, 4, 5}, {6, 7}}, 1), 3, &clips, &levels);
  ASSERT_TRUE(std::holds_alternative<CaptureFinished>(out));
  EXPECT_EQ(std::get<CaptureFinished>(out).samples, (Samples{7}));
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0], (Samples{1, 2, 3}));
  EXPECT_EQ(clips[1], (Samples{4, 5, 6}));
  ASSERT_FALSE(levels.empty());
  EXPECT_FLOAT_EQ(levels[0], 7.0f / 32767.0f);  // the first tick takes everything there
  // Later ticks find the buffer empty and report 0, so the level falls back after the sound ends.
  EXPECT_EQ(levels.back(), 0.0f);
  // A discard keeps the clips already handed out and returns nothing.
  clips.clear();
  auto discarded = run_capture(scripted(16000, {{1, 2, 3, 4}}, 1), 3, &clips, &levels, true);
  EXPECT_TRUE(std::holds_alternative<CaptureDiscarded>(discarded));
  EXPECT_EQ(clips.size(), 1u);
}

// At 8,000 samples a second a clip holds 2^24 samples: 2^25 once resampled
// to 16 kHz, the most the speech decoder takes.
TEST(Recorder, EightKilohertzClipsEndAtTheDecodersLength) {
  Samples block(16777216 + 5);
  // The repeating ramp makes a shifted cut visible: 16777216 % 1000 is 216, so the five samples
  // left over must be 216 to 220.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i % 1000);
  std::vector<Samples> clips;
  std::vector<float> levels;
  auto out = run_capture(scripted(8000, {block}), MAX_CLIP_SAMPLES, &clips, &levels);
  ASSERT_TRUE(std::holds_alternative<CaptureFinished>(out));
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].size(), 16777216u);
  EXPECT_TRUE(std::equal(clips[0].begin(), clips[0].end(), block.begin()));
  EXPECT_EQ(std::get<CaptureFinished>(out).samples, (Samples{216, 217, 218, 219, 220}));
  const auto wav = encode_wav(clips[0], 8000, 1);
  auto decoded = decode_wav_for_whisper(ByteView(wav.data(), wav.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 33554432u);
}

// The importer waits for clips as long as a copy of the callback lives.
TEST(Recorder, AClipSentThroughTheCallbackReachesTheImporter) {
  auto channel = std::make_shared<ClipChannel>();
  std::optional<Clip> got;
  std::thread importer([&] { got = channel->receive(); });
  {
    ClipCallback send = send_clip(channel);
    ClipCallback copy = send;
    // Gives the importer time to block in receive() first, so the send has to wake a waiting
    // reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy(Samples{1, 2, 3}, 8000);
  }
  importer.join();
  ASSERT_TRUE(got) << "the channel closed before the clip was sent";
  EXPECT_EQ(got->samples, (Samples{1, 2, 3}));
  EXPECT_EQ(got->rate, 8000u);
  EXPECT_FALSE(channel->receive()) << "closed with the last copy of the callback";
}

TEST(Recorder, TheCaptureThreadClosesTheClipChannelBeforeItsOutcome) {
  auto channel = std::make_shared<ClipChannel>();
  // Three samples are far below a full clip, so they must come back in the outcome and not through
  // the channel.
  CaptureThread t = spawn_capture_thread(scripted(8000, {{5, 6, 7}}), [](float, std::optional<float>) {}, send_clip(channel));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  t.stop.send(false);
  t.thread.join();
  EXPECT_FALSE(channel->receive());  // closed and empty: the importer would end
  auto o = t.outcome.take();
  ASSERT_TRUE(o && std::holds_alternative<CaptureFinished>(*o));
  EXPECT_EQ(std::get<CaptureFinished>(*o).samples, (Samples{5, 6, 7}));
  // A stop channel whose sender went counts as a discard.
  auto channel2 = std::make_shared<ClipChannel>();
  // Held in an optional so that reset() can destroy the stop sender. The thread and the outcome
  // receiver are moved out first because both are needed afterwards.
  std::optional<CaptureThread> t2 = spawn_capture_thread(scripted(8000, {{1}}), [](float, std::optional<float>) {}, send_clip(channel2));
  std::thread th = std::move(t2->thread);
  OutcomeReceiver rx = std::move(t2->outcome);
  t2.reset();
  th.join();
  auto o2 = rx.take();
  ASSERT_TRUE(o2);
  EXPECT_TRUE(std::holds_alternative<CaptureDiscarded>(*o2));
}

// A device whose stream opens only once the test lets it.
struct Gate {
  // Guards `open`, which the test and the held capture thread share.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};
class HeldDevice final : public InputDevice {
 public:
  explicit HeldDevice(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  Result<DeviceConfig, CaptureStartError> default_config() override {
    return DeviceConfig{16000, 1, SampleFormat::S16};
  }
  Result<std::unique_ptr<InputStream>, CaptureStartError> start(const DeviceConfig&,
                                                                std::shared_ptr<SharedSampleBuffer> buffer) override {
    // Blocks until the test opens the gate. The predicate covers both a spurious wakeup and a gate
    // opened before the wait began.
    std::unique_lock lock(gate_->mutex);
    gate_->cv.wait(lock, [&] { return gate_->open; });
    // A loud sample, so that a capture wrongly carried on after the late opening would have
    // something to report.
    const Samples loud{20000};
    append_block(*buffer, SampleFormat::S16, loud.data(), loud.size(), 1);
    return std::make_unique<InputStream>();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// A start hears whether the input opened before it says a recording runs:
// an input that opens records; one that cannot, or does not within the
// limit, is refused with the reason, and its thread calls no callback.
TEST(Recorder, AStartHearsWhetherTheInputOpened) {
  auto gate = std::make_shared<Gate>();
  const InputFacility held = [gate] { return std::unique_ptr<InputDevice>(new HeldDevice(gate)); };
  const struct {
    const char* name;
    InputFacility facility;
    std::optional<CaptureStartError> refused;
  } cases[] = {
      {"opens", scripted(16000, {{1, 2}}), std::nullopt},
      {"no device", [] { return std::unique_ptr<InputDevice>(); }, CaptureStartError::CaptureFailed},
      {"rate", scripted(3999, {{1, 2}}), CaptureStartError::UnsupportedSampleRate},
      {"format", scripted(16000, {{1, 2}}, 1, SampleFormat::Other), CaptureStartError::CaptureFailed},
      {"not in time", held, CaptureStartError::CaptureFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The gate is shared by the cases and each refused one opens it, so it is shut again before
      // a start.
      std::lock_guard lock(gate->mutex);
      gate->open = false;
    }
    auto channel = std::make_shared<ClipChannel>();
    // Shared ownership, because after a refusal the capture thread may still hold the callback
    // while the test goes on.
    auto levels = std::make_shared<std::atomic<int>>(0);
    CaptureThread t = spawn_capture_thread(
        c.facility, [levels](float, std::optional<float>) { ++*levels; }, send_clip(channel));
    // Only the held input is meant to run out of time.
    const bool is_held = std::string_view(c.name) == "not in time";
    // The held case has to run into its limit, so it gets 100 ms. The others get 10 s so that a
    // slow machine does not turn an opening input into a refusal.
    auto open = await_capture_open(t, std::chrono::milliseconds(is_held ? 100 : 10000));
    if (!c.refused) {
      ASSERT_TRUE(open);
      t.stop.send(false);
      t.thread.join();
      auto o = t.outcome.take();
      ASSERT_TRUE(o && std::holds_alternative<CaptureFinished>(*o));
      EXPECT_EQ(std::get<CaptureFinished>(*o).samples, (Samples{1, 2}));
      continue;
    }
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), *c.refused);
    // A refused start no longer leaves a thread to join, so the receive() below is what tells the
    // test that it has let go of its callback.
    EXPECT_FALSE(t.thread.joinable());
    {
      std::lock_guard lock(gate->mutex);
      // Without this the held thread would stay blocked, keep its clip callback alive, and leave
      // the receive() below waiting forever.
      gate->open = true;
    }
    gate->cv.notify_all();
    // The clip channel closes as the thread ends, opened late or not at all.
    EXPECT_FALSE(channel->receive());
    EXPECT_EQ(*levels, 0);
  }
}

}  // namespace
}  // namespace zuvo::recording
