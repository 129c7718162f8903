// Audio in the speech decoder's one form: mono 32-bit floats at 16 kHz, at
// most 2^25 samples. `decode_wav_for_whisper` brings a 16-bit PCM WAV file
// there (the chunk walk, the checks, the mix to mono and the linear
// resampler); the recorder's constants keep every clip it writes decodable.
//
//   auto samples = decode_wav_for_whisper(wav_bytes);
//   // samples: the 16 kHz mono floats, or the one WavDecodeError
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr uint32_t TRANSCRIPTION_SAMPLE_RATE = 16'000;
inline constexpr uint32_t DECODABLE_RATE_MIN = 4'000;
inline constexpr uint32_t DECODABLE_RATE_MAX = 384'000;
inline constexpr uint64_t MAX_TRANSCRIPTION_SAMPLES = 33'554'432;
// (64 MiB - the 44-byte header) / 2: a clip's WAV file is at most 64 MiB.
inline constexpr uint64_t MAX_CLIP_SAMPLES = 33'554'410;
inline constexpr float LEVEL_FULL_SCALE = 32767.0f;

enum class WavDecodeError : uint8_t {
  NotRiffWave,
  MissingFormatChunk,
  MissingDataChunk,
  UnsupportedFormat,
  UnsupportedBitDepth,
  UnsupportedLayout,
  NoSamples,
  TooLong,
};

Result<std::vector<float>, WavDecodeError> decode_wav_for_whisper(ByteView bytes);

// Linear interpolation from `rate` to 16 kHz, the last sample repeated past
// the end; NoSamples for an empty result, TooLong past 2^25 samples.
Result<std::vector<float>, WavDecodeError> resample_to_16k(const std::vector<float>& mono, uint32_t rate);

// The longest clip at `rate` whose 16 kHz form stays decodable, capped by
// `caller_limit` and by the 64 MiB file.
uint64_t clip_length_for_rate(uint32_t rate, uint64_t caller_limit);

}  // namespace zuvo
