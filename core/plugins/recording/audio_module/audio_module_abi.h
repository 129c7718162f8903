// The entries of the audio input module ("zuvo_audio_in.so", beside the
// program), opened on first use so the window's start never loads the sound
// server's library. Plain C types only: the module links nothing of ours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuvo::recording::audio_module {

inline constexpr const char* kAudioModuleFile = "zuvo_audio_in.so";

// Sample formats the module delivers.
inline constexpr int kFormatS16 = 0;
inline constexpr int kFormatF32 = 2;
inline constexpr int kFormatOther = 3;

struct SourceConfig {
  uint32_t rate;
  uint32_t channels;
  int format;
};

// Probe answers.
inline constexpr int kProbeOk = 0;
inline constexpr int kProbeNoDevice = 1;
inline constexpr int kProbeFailed = 2;

// Interleaved little-endian samples in the configured format.
using BlockFn = void (*)(void* context, const void* data, std::size_t bytes);
using ErrorFn = void (*)(void* context);

// The default source's own rate, channels and format.
using ProbeFn = int (*)(SourceConfig* out);
// A record stream on the default source at exactly `config`; null when it
// cannot be built or started. Callbacks run on the module's own thread.
using StartFn = void* (*)(const SourceConfig* config, BlockFn block, ErrorFn error, void* context);
// Stops the stream; no callback runs once this returns.
using StopFn = void (*)(void* stream);

inline constexpr const char* kProbeName = "zuvo_audio_in_probe";
inline constexpr const char* kStartName = "zuvo_audio_in_start";
inline constexpr const char* kStopName = "zuvo_audio_in_stop";

}  // namespace zuvo::recording::audio_module
