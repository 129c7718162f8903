// The recorder under voice notes and meetings: the default audio input as
// mono signed 16-bit samples at the device's own rate, its level, clips that
// each fit one attachment (and, at 16 kHz, the speech decoder's length
// limit), and the WAV form they are stored in.
//
//   CaptureThread t = spawn_capture_thread(facility, on_level, on_clip);
//   if (auto open = await_capture_open(t, kCaptureOpenLimit); !open) ...  // refused: nothing records
//   t.stop.send(false);        // finish: full clips went to on_clip, the rest comes back
//   t.thread.join();
//   std::optional<CaptureOutcome> o = t.outcome.take();
//
// The capture thread says once whether its input opened, then polls the
// stop channel every 10 ms and never waits on anything but its sleep; clips
// leave it through an unbounded channel.
// Samples it drops (a discard, a clip nobody takes, an outcome nobody reads)
// are overwritten with zeros first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/result.h"

namespace zuvo::recording {

using Samples = std::vector<int16_t>;

inline constexpr uint32_t kTranscriptionSampleRate = 16000;
inline constexpr uint32_t kDecodableRateMin = 4000;
inline constexpr uint32_t kDecodableRateMax = 384000;
inline constexpr uint64_t kMaxTranscriptionSamples = 33554432;  // 2^25
// (64 MiB - 44-byte header) / 2: the largest clip whose WAV file the
// attachment import still takes.
inline constexpr uint64_t MAX_CLIP_SAMPLES = 33554410;
inline constexpr float kLevelFullScale = 32767.0f;
// The quietest peak that counts as sound (64 on the 16-bit scale).
inline constexpr uint16_t kSilencePeak = 64;

enum class CaptureStartError : uint8_t { NoInputDevice, CaptureFailed, UnsupportedSampleRate };

struct CaptureFinished {
  Samples samples;
  uint32_t rate = 0;
};
struct CaptureDiscarded {};
using CaptureOutcome = std::variant<CaptureFinished, CaptureDiscarded, CaptureStartError>;

// Overwrites and frees.
void wipe(Samples& s) noexcept;

// ---- the input facility

enum class SampleFormat : uint8_t { S16, U16, F32, Other };

struct DeviceConfig {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::Other;
};

struct SharedSampleBuffer {
  std::mutex mutex;
  Samples samples;
};

// Appends one block of interleaved samples as one mono sample a frame
// (channels 0 counts as 1; a short last frame averages what it has).
void append_block(SharedSampleBuffer& buffer, SampleFormat format, const void* data, size_t sample_count,
                  uint16_t channels);
// Takes everything out, keeping the storage.
Samples take_all(SharedSampleBuffer& buffer);

// A running input stream; dropping it stops the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

// The machine's audio input: its default device's configuration, and a
// stream on it whose data land in the buffer through append_block.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<DeviceConfig, CaptureStartError> default_config() = 0;
  virtual Result<std::unique_ptr<InputStream>, CaptureStartError> start(
      const DeviceConfig& config, std::shared_ptr<SharedSampleBuffer> buffer) = 0;
};
using InputFacility = std::function<std::unique_ptr<InputDevice>()>;

// The sound server's default source, through the audio module opened on
// first use ("zuvo_audio_in.so" beside the program); without the module
// every open answers CaptureFailed.
InputFacility sound_server_input();

struct OpenedInput {
  std::unique_ptr<InputStream> stream;
  std::shared_ptr<SharedSampleBuffer> buffer;
  uint32_t rate = 0;
};
Result<OpenedInput, CaptureStartError> open_default_input(InputDevice& device);

// ---- pure pieces

// min(MAX_CLIP_SAMPLES, limit, floor(rate * 2^25 / 16000)).
uint64_t clip_length(uint32_t rate, uint64_t limit);
// Cuts clips of exactly n samples off the front; the rest stays pending.
std::vector<Samples> split_clips(Samples& pending, uint64_t n);
// The largest magnitude as an unsigned 16-bit value.
uint16_t peak_of(const Samples& chunk);
// The peak over full scale; 0 for an empty chunk.
float level_of(const Samples& chunk);
// round(clamp(level, 0, 1) * 64), halves away from zero.
int16_t level_step(float level);
std::vector<uint8_t> encode_wav(const Samples& samples, uint32_t rate, uint16_t channels);
// "m:ss" below an hour, "h:mm:ss" from there.
std::string format_elapsed(uint64_t seconds);

// ---- channels

// One message at most (false: finish, true: discard); the receiver sees the
// sender's end as a close.
struct StopState {
  std::mutex mutex;
  std::optional<bool> message;
  bool sender_gone = false;
};
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> s) : state_(std::move(s)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = default;
  ~StopSender();
  void send(bool discard);

 private:
  std::shared_ptr<StopState> state_;
};
enum class StopPoll : uint8_t { Nothing, Finish, Discard, Closed };
StopPoll poll_stop(StopState& state);

// The outcome: one value, or none when the thread ended without one.
struct OutcomeState {
  std::mutex mutex;
  std::optional<CaptureOutcome> value;
  ~OutcomeState();  // an outcome nobody took is wiped
};
class OutcomeReceiver {
 public:
  explicit OutcomeReceiver(std::shared_ptr<OutcomeState> s) : state_(std::move(s)) {}
  OutcomeReceiver(OutcomeReceiver&&) = default;
  OutcomeReceiver& operator=(OutcomeReceiver&&) = default;
  // Call after the thread has ended.
  std::optional<CaptureOutcome> take();

 private:
  std::shared_ptr<OutcomeState> state_;
};

// Whether the input opened, said once by the capture thread as soon as it
// knows: none when it is open, else the reason it is not.
struct OpenState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::optional<CaptureStartError>> said;
  void say(std::optional<CaptureStartError> failure);
  // What was said within `limit`; none when nothing was.
  std::optional<std::optional<CaptureStartError>> wait(std::chrono::milliseconds limit);
};

struct Clip {
  Samples samples;
  uint32_t rate = 0;
};
// Unbounded; the receiver waits, the senders never do.
class ClipChannel {
 public:
  // False when the receiver is gone (the clip is wiped then).
  bool send(Clip clip);
  void close_sender();
  void close_receiver();
  // None once closed and drained.
  std::optional<Clip> receive();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Clip> queue_;
  bool sender_closed_ = false, receiver_closed_ = false;
};

using LevelCallback = std::function<void(float level, std::optional<float> second)>;
using ClipCallback = std::function<void(Samples, uint32_t rate)>;
// The clip callback of both recordings: into the channel; the channel's
// sending end closes when the callback is released.
ClipCallback send_clip(std::shared_ptr<ClipChannel> channel);

// ---- the capture thread

// `said`, when given, hears whether the input opened before any level or
// clip leaves the loop.
CaptureOutcome capture_loop(StopState& stop, const InputFacility& facility, const LevelCallback& on_level,
                            const ClipCallback& on_clip, uint64_t clip_limit, OpenState* said = nullptr);
void capture_thread_main(std::shared_ptr<StopState> stop, std::weak_ptr<OutcomeState> outcome,
                         std::shared_ptr<OpenState> opened, InputFacility facility, LevelCallback on_level,
                         ClipCallback on_clip);

struct CaptureThread {
  StopSender stop;
  OutcomeReceiver outcome;
  std::shared_ptr<OpenState> opened;
  std::thread thread;
};
CaptureThread spawn_capture_thread(InputFacility facility, LevelCallback on_level, ClipCallback on_clip);

// How long a start waits for the sound server to open its stream: far
// beyond what a loaded machine takes, short of a start that seems to hang.
inline constexpr std::chrono::milliseconds kCaptureOpenLimit{10000};
// Waits, at most `limit`, until the capture thread's input is open. When it
// could not open, or said nothing in time, the thread is told to discard
// (it calls neither callback again) and is joined or, still opening, left to
// end; the reason comes back (CaptureFailed for the time).
Result<void, CaptureStartError> await_capture_open(CaptureThread& t, std::chrono::milliseconds limit);

}  // namespace zuvo::recording
