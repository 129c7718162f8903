// The default input through the audio module, opened by full path beside the
// running program on first use.

#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/program_module.h"
#include "core/plugins/recording/audio_module/audio_module_abi.h"
#include "core/plugins/recording/recorder.h"

namespace zuvo::recording {
namespace {

namespace abi = audio_module;

constexpr std::string_view kCaptureTarget = "zuvo_desktop_lib::plugins::attachments::voice::capture";

// Either all three pointers are set or all three are null, because entries() drops a partial set.
// That is why testing one of them is enough.
struct Entries {
  abi::ProbeFn probe = nullptr;
  abi::StartFn start = nullptr;
  abi::StopFn stop = nullptr;
};

// The module is opened once, on the first call, by the static's initializer, which C++ runs one
// time even when threads race to it. A failure is kept as well: the error is logged once and later
// calls get the same null pointers until the process restarts.
const Entries& entries() {
  static const Entries e = [] {
    Entries out;
    std::string why;
    if (auto m = open_program_module(abi::kAudioModuleFile)) {
      out.probe = reinterpret_cast<abi::ProbeFn>(module_entry(*m, abi::kProbeName));
      out.start = reinterpret_cast<abi::StartFn>(module_entry(*m, abi::kStartName));
      out.stop = reinterpret_cast<abi::StopFn>(module_entry(*m, abi::kStopName));
      if (out.probe && out.start && out.stop) return out;
      out = {};
      why = m->path.string() + " lacks its entries";
    } else {
      why = m.error();
    }
    log_event(LogLevel::Error, kCaptureTarget,
              {{"message", "audio module not loaded; recording cannot start"}, {"stage", "audio_module"},
               {"error", why}});
    return out;
  }();
  return e;
}

// What the module's callback gets as its context. It lives on the heap, so its address stays the
// same when the owning unique_ptr is moved into the stream.
struct Feed {
  std::shared_ptr<SharedSampleBuffer> buffer;
  SampleFormat format;
  uint16_t channels;
};

void on_block(void* context, const void* data, std::size_t bytes) {
  auto* feed = static_cast<Feed*>(context);
  // Turns bytes into a count of samples over all channels, not frames: 1920 bytes of F32 are 480
  // samples, which is 240 stereo frames.
  const size_t width = feed->format == SampleFormat::F32 ? 4 : 2;
  append_block(*feed->buffer, feed->format, data, bytes / width, feed->channels);
}

void on_error(void*) {
  log_event(LogLevel::Warn, kCaptureTarget,
            {{"message", "the input stream reported an error"}, {"stage", "voice_capture"}});
}

class ServerStream final : public InputStream {
 public:
  ServerStream(std::unique_ptr<Feed> feed) : feed_(std::move(feed)) {}
  bool start(const abi::SourceConfig& config) {
    handle_ = entries().start(&config, on_block, on_error, feed_.get());
    return handle_ != nullptr;
  }
  // The stop must come in the destructor's body: feed_ is destroyed only after it, and the module
  // was given a raw pointer to that feed. A stream whose start failed has a null handle and skips
  // the call.
  ~ServerStream() override {
    if (handle_) entries().stop(handle_);
  }

 private:
  std::unique_ptr<Feed> feed_;
  void* handle_ = nullptr;
};

class ServerDevice final : public InputDevice {
 public:
  Result<DeviceConfig, CaptureStartError> default_config() override {
    const Entries& e = entries();
    if (!e.probe) return std::unexpected(CaptureStartError::CaptureFailed);
    abi::SourceConfig c{};
    switch (e.probe(&c)) {
      case abi::kProbeOk: break;
      case abi::kProbeNoDevice: return std::unexpected(CaptureStartError::NoInputDevice);
      default: return std::unexpected(CaptureStartError::CaptureFailed);
    }
    DeviceConfig out;
    out.rate = c.rate;
    out.channels = static_cast<uint16_t>(c.channels);
    // A format the module reports but this code doesn't know is passed on as Other instead of
    // failing the probe.
    out.format = c.format == abi::kFormatS16 ? SampleFormat::S16
                 : c.format == abi::kFormatF32 ? SampleFormat::F32
                                                : SampleFormat::Other;
    return out;
  }
  Result<std::unique_ptr<InputStream>, CaptureStartError> start(const DeviceConfig& config,
                                                                std::shared_ptr<SharedSampleBuffer> buffer) override {
    auto feed = std::make_unique<Feed>(Feed{std::move(buffer), config.format, config.channels});
    auto stream = std::make_unique<ServerStream>(std::move(feed));
    abi::SourceConfig c{config.rate, config.channels,
                        config.format == SampleFormat::S16 ? abi::kFormatS16 : abi::kFormatF32};
    // On failure the stream is destroyed on return and frees the feed, and with it this reference
    // to the buffer.
    if (!stream->start(c)) return std::unexpected(CaptureStartError::CaptureFailed);
    return std::unique_ptr<InputStream>(std::move(stream));
  }
};

}  // namespace

// Building the facility or a device opens nothing; the module is loaded when a device is first
// asked for its config or started.
InputFacility sound_server_input() {
  return [] { return std::unique_ptr<InputDevice>(std::make_unique<ServerDevice>()); };
}

}  // namespace zuvo::recording
