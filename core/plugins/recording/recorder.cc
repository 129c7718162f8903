/*
 * Records the default audio input on a thread of its own and cuts it into mono 16-bit clips. The
 * input stream appends blocks to a mutex-guarded buffer; capture_loop empties it between 10 ms
 * sleeps, reports the level, gathers the samples and passes full clips to the clip callback. What
 * is left at a finish becomes the outcome. The starting side holds the other ends: the stop
 * message, the outcome slot and the word on whether the input opened. It spawns the thread, awaits
 * the opening, and takes the outcome only after sending a stop and joining.
 */
#include "core/plugins/recording/recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/log.h"
#include "protocol/secure.h"

namespace zuvo::recording {
namespace {

constexpr std::string_view kCaptureTarget = "zuvo_desktop_lib::plugins::attachments::voice::capture";

// Reads through memcpy because p need not be aligned. U16 is shifted to be centred on zero: 0
// becomes -32768 and 65535 becomes 32767. For F32, 0.5 gives 16383 and -1.0 gives -32767; NaN is
// silenced first, as clamp would let it through to an undefined cast.
int16_t to_s16(SampleFormat format, const uint8_t* p) {
  switch (format) {
    case SampleFormat::S16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case SampleFormat::U16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<int16_t>(static_cast<int32_t>(v) - 32768);
    }
    case SampleFormat::F32: {
      float f;
      std::memcpy(&f, p, 4);
      if (std::isnan(f)) return 0;
      f = std::clamp(f, -1.0f, 1.0f);
      return static_cast<int16_t>(f * 32767.0f);  // truncates toward zero
    }
    default: return 0;
  }
}

size_t sample_bytes(SampleFormat format) { return format == SampleFormat::F32 ? 4 : 2; }

}  // namespace

void wipe(Samples& s) noexcept {
  // Covers the capacity, not just the size, since samples may remain past the end after a clear.
  if (s.capacity() > 0) secure_wipe(s.data(), s.capacity() * sizeof(int16_t));
  Samples().swap(s);
}

void append_block(SharedSampleBuffer& buffer, SampleFormat format, const void* data, size_t sample_count,
                  uint16_t channels) {
  if (format == SampleFormat::Other) return;
  const size_t c = channels == 0 ? 1 : channels;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t width = sample_bytes(format);
  std::lock_guard lock(buffer.mutex);
  for (size_t i = 0; i < sample_count; i += c) {
    const size_t in_frame = std::min(c, sample_count - i);
    // Cannot overflow: even 65535 channels at -32768 sum to -2147450880, which still fits.
    int32_t sum = 0;
    for (size_t k = 0; k < in_frame; ++k) sum += to_s16(format, bytes + (i + k) * width);
    // The average truncates toward zero: stereo 100 and -51 give 24. Dividing by in_frame keeps a
    // short last frame from being made quieter.
    buffer.samples.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(in_frame)));
  }
}

Samples take_all(SharedSampleBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  Samples out(buffer.samples.begin(), buffer.samples.end());
  // Zeroed before the clear, which would leave the old samples in the storage that is kept.
  if (!buffer.samples.empty()) secure_wipe(buffer.samples.data(), buffer.samples.size() * sizeof(int16_t));
  buffer.samples.clear();
  return out;
}

namespace {
Result<DeviceConfig, CaptureStartError> checked_config(InputDevice& device) {
  auto config = device.default_config();
  if (!config) return std::unexpected(config.error());
  // Checked before any stream is started, so a refused rate never opens the input.
  if (config->rate < kDecodableRateMin || config->rate > kDecodableRateMax) {
    const std::string rate = std::to_string(config->rate);
    log_event(LogLevel::Warn, kCaptureTarget,
              {{"message", "input device reports a sample rate outside the decodable window; refusing to record"},
               {"sample_rate", rate}, {"min", "4000"}, {"max", "384000"}});
    return std::unexpected(CaptureStartError::UnsupportedSampleRate);
  }
  if (config->format == SampleFormat::Other) return std::unexpected(CaptureStartError::CaptureFailed);
  return config;
}
}  // namespace

Result<OpenedInput, CaptureStartError> open_default_input(InputDevice& device) {
  auto config = checked_config(device);
  if (!config) return std::unexpected(config.error());
  auto buffer = std::make_shared<SharedSampleBuffer>();
  auto stream = device.start(*config, buffer);
  // The device's own reason is dropped here; a failed start always reads as CaptureFailed.
  if (!stream) return std::unexpected(CaptureStartError::CaptureFailed);
  return OpenedInput{std::move(*stream), std::move(buffer), config->rate};
}

uint64_t clip_length(uint32_t rate, uint64_t limit) {
  // Widened to 64 bits before multiplying. A rate of 8000 gives 16777216 samples; 16000 gives
  // 33554432, so MAX_CLIP_SAMPLES (33554410) takes over from there.
  const uint64_t by_rate = static_cast<uint64_t>(rate) * kMaxTranscriptionSamples / kTranscriptionSampleRate;
  return std::min({MAX_CLIP_SAMPLES, limit, by_rate});
}

std::vector<Samples> split_clips(Samples& pending, uint64_t n) {
  std::vector<Samples> clips;
  // A length of 0 means no cutting; the loop below would otherwise never end.
  if (n == 0) return clips;
  size_t at = 0;
  while (pending.size() - at >= n) {
    clips.emplace_back(pending.begin() + static_cast<ptrdiff_t>(at), pending.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
  }
  if (at > 0) {
    // With 10 pending and n = 4, two clips leave and 2 samples stay. The rest is copied out first
    // so that the old storage, which still holds the clips' samples, can be wiped.
    Samples rest(pending.begin() + static_cast<ptrdiff_t>(at), pending.end());
    wipe(pending);
    pending = std::move(rest);
  }
  return clips;
}

uint16_t peak_of(const Samples& chunk) {
  uint16_t peak = 0;
  // Widened before abs, so -32768 gives 32768, which fits the unsigned result. level_of can
  // therefore slightly exceed 1, and level_step clamps it.
  for (int16_t s : chunk) peak = std::max<uint16_t>(peak, static_cast<uint16_t>(std::abs(static_cast<int32_t>(s))));
  return peak;
}

float level_of(const Samples& chunk) {
  if (chunk.empty()) return 0.0f;
  return static_cast<float>(peak_of(chunk)) / kLevelFullScale;
}

int16_t level_step(float level) {
  // NaN would pass through clamp and leave lround without a defined result. Steps run from 0 to
  // 64; a level of 0.5 gives 32.
  if (std::isnan(level)) level = 0.0f;
  return static_cast<int16_t>(std::lround(std::clamp(level, 0.0f, 1.0f) * 64.0f));
}

std::vector<uint8_t> encode_wav(const Samples& samples, uint32_t rate, uint16_t channels) {
  // samples holds all channels interleaved. The largest clip, 33554410 samples, makes 67108820
  // data bytes, and with the 44-byte header exactly 64 MiB.
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out(44 + static_cast<size_t>(data_bytes));
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::memcpy(out.data(), "RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 44 + data - 8.
  put32(4, 36 + data_bytes);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, channels);
  put32(24, rate);
  put32(28, rate * channels * 2);
  put16(32, static_cast<uint16_t>(channels * 2));
  put16(34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, data_bytes);
  for (size_t i = 0; i < samples.size(); ++i) put16(44 + 2 * i, static_cast<uint16_t>(samples[i]));
  return out;
}

std::string format_elapsed(uint64_t s) {
  auto two = [](uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // 65 gives "1:05", 3599 gives "59:59" and 3600 gives "1:00:00".
  if (s < 3600) return std::to_string((s % 3600) / 60) + ":" + two(s % 60);
  return std::to_string(s / 3600) + ":" + two((s % 3600) / 60) + ":" + two(s % 60);
}

// ---- channels

StopSender::~StopSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_gone = true;
}

void StopSender::send(bool discard) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // The first message stands: after a discard, a later finish changes nothing.
  if (!state_->message) state_->message = discard;
}

StopPoll poll_stop(StopState& state) {
  std::lock_guard lock(state.mutex);
  // The message is looked at before the sender's end, so a finish sent just before the sender went
  // away still counts.
  if (state.message) return *state.message ? StopPoll::Discard : StopPoll::Finish;
  return state.sender_gone ? StopPoll::Closed : StopPoll::Nothing;
}

OutcomeState::~OutcomeState() {
  if (value)
    if (auto* f = std::get_if<CaptureFinished>(&*value)) wipe(f->samples);
}

std::optional<CaptureOutcome> OutcomeReceiver::take() {
  if (!state_) return std::nullopt;
  // Taking empties the slot, so a second call gives none, as does a call before the thread has
  // stored its result.
  std::lock_guard lock(state_->mutex);
  std::optional<CaptureOutcome> out = std::move(state_->value);
  state_->value.reset();
  return out;
}

bool ClipChannel::send(Clip clip) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_closed_) {
      queue_.push_back(std::move(clip));
      cv_.notify_all();
      return true;
    }
  }
  wipe(clip.samples);
  return false;
}

void ClipChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  cv_.notify_all();
}

void ClipChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  for (auto& c : queue_) wipe(c.samples);
  queue_.clear();
}

std::optional<Clip> ClipChannel::receive() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
  // Reached empty only after the sender closed; clips queued before the close are still handed out
  // first.
  if (queue_.empty()) return std::nullopt;
  Clip c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

void OpenState::say(std::optional<CaptureStartError> failure) {
  {
    std::lock_guard lock(mutex);
    // Only the first word counts. The outer optional tells whether anything was said, the inner
    // one holds the failure.
    if (!said) said = failure;
  }
  cv.notify_all();
}

std::optional<std::optional<CaptureStartError>> OpenState::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  cv.wait_for(lock, limit, [&] { return said.has_value(); });
  return said;
}

ClipCallback send_clip(std::shared_ptr<ClipChannel> channel) {
  // The sending end closes with the last copy of the callback. Made in
  // place: a temporary copy would close the channel as it went.
  struct Closer {
    explicit Closer(std::shared_ptr<ClipChannel> c) : channel(std::move(c)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { channel->close_sender(); }
    std::shared_ptr<ClipChannel> channel;
  };
  // Shared because a std::function can be copied: each copy holds the same closer, and the channel
  // closes when the last one goes.
  auto closer = std::make_shared<Closer>(std::move(channel));
  return [closer](Samples samples, uint32_t rate) { closer->channel->send(Clip{std::move(samples), rate}); };
}

// ---- the capture thread

CaptureOutcome capture_loop(StopState& stop, const InputFacility& facility, const LevelCallback& on_level,
                            const ClipCallback& on_clip, uint64_t clip_limit, OpenState* said) {
  auto fail = [&](CaptureStartError e) {
    if (said) said->say(e);
    return e;
  };
  std::unique_ptr<InputDevice> device = facility ? facility() : nullptr;
  if (!device) return fail(CaptureStartError::CaptureFailed);
  auto opened = open_default_input(*device);
  if (!opened) return fail(opened.error());
  // Said before the first poll, so the starter can learn of the opening before any callback runs.
  if (said) said->say(std::nullopt);
  const uint64_t n = clip_length(opened->rate, clip_limit);
  Samples pending;
  auto gather = [&](Samples chunk) {
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    wipe(chunk);
    // Cut after each chunk, so pending stays shorter than one clip between rounds, unless n is 0.
    for (auto& clip : split_clips(pending, n)) on_clip(std::move(clip), opened->rate);
  };
  for (;;) {
    switch (poll_stop(stop)) {
      case StopPoll::Nothing: {
        Samples chunk = take_all(*opened->buffer);
        on_level(level_of(chunk), std::nullopt);
        gather(std::move(chunk));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      case StopPoll::Finish: {
        // The recording ends with this take. Whatever arrives while the stream is being stopped is
        // wiped below, not returned.
        gather(take_all(*opened->buffer));
        opened->stream.reset();
        Samples rest = take_all(*opened->buffer);
        wipe(rest);
        return CaptureFinished{std::move(pending), opened->rate};
      }
      case StopPoll::Discard:
      // A sender that went away without a message counts as a discard, so an abandoned recording
      // does not run on.
      case StopPoll::Closed: {
        // Stopped before the last take, so no block can land in the buffer after it was emptied.
        opened->stream.reset();
        Samples rest = take_all(*opened->buffer);
        wipe(rest);
        wipe(pending);
        return CaptureDiscarded{};
      }
    }
  }
}

void capture_thread_main(std::shared_ptr<StopState> stop, std::weak_ptr<OutcomeState> outcome,
                         std::shared_ptr<OpenState> opened, InputFacility facility, LevelCallback on_level,
                         ClipCallback on_clip) {
  CaptureOutcome result = capture_loop(*stop, facility, on_level, on_clip, MAX_CLIP_SAMPLES, opened.get());
  on_clip = nullptr;  // closes the clip channel: the importer ends after the queued clips
  // The slot is held weakly: if the receiver is gone, the samples are wiped below. If it goes
  // during the store, slot is the last owner and outlives the lock, so the mutex is released
  // before it is destroyed.
  if (auto slot = outcome.lock()) {
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(result);
  } else if (auto* f = std::get_if<CaptureFinished>(&result)) {
    wipe(f->samples);
  }
  on_level = nullptr;
}

CaptureThread spawn_capture_thread(InputFacility facility, LevelCallback on_level, ClipCallback on_clip) {
  auto stop = std::make_shared<StopState>();
  auto outcome = std::make_shared<OutcomeState>();
  auto opened = std::make_shared<OpenState>();
  // The thread gets only a weak reference to the outcome, leaving the receiver as its owner, but
  // shares the stop and open states, which therefore outlive a caller that detaches.
  std::thread t(capture_thread_main, stop, std::weak_ptr<OutcomeState>(outcome), opened, std::move(facility),
                std::move(on_level), std::move(on_clip));
  return CaptureThread{StopSender(stop), OutcomeReceiver(outcome), std::move(opened), std::move(t)};
}

Result<void, CaptureStartError> await_capture_open(CaptureThread& t, std::chrono::milliseconds limit) {
  const auto said = t.opened ? t.opened->wait(limit) : std::optional<std::optional<CaptureStartError>>();
  // Open: the thread stays joinable, and the caller must later stop and join it.
  if (said && !*said) return {};
  // Sent on a refusal and on a timeout alike. After a timeout the thread finds it at its next
  // poll, once the input has opened, and ends with a discard.
  t.stop.send(true);
  if (said) {
    if (t.thread.joinable()) t.thread.join();  // it ends as it says so
    return std::unexpected(**said);
  }
  log_event(LogLevel::Warn, kCaptureTarget,
            {{"message", "the input stream did not open in time; refusing to record"}, {"stage", "voice_capture"},
             {"limit_ms", std::to_string(limit.count())}});
  // Still waiting on the sound server: once it answers, the discard ends it.
  if (t.thread.joinable()) t.thread.detach();
  return std::unexpected(CaptureStartError::CaptureFailed);
}

}  // namespace zuvo::recording
