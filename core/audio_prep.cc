// The WAV chunk walk, the mix to mono and the 16 kHz resampler.
#include "core/audio_prep.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "protocol/secure.h"

namespace zuvo {
namespace {

// Turns the bytes of a 16-bit PCM WAV file into 16 kHz mono floats. decode_wav_for_whisper walks
// the chunks, noting where the format and the data lie, and checks the layout only after the walk.
// It then averages the channels and passes any other rate on to resample_to_16k.
// clip_length_for_rate works the same sample limit backwards, from a source rate to a clip length.
uint16_t le16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(ByteView b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
bool id_is(ByteView b, size_t at, const char* id) {
  return b[at] == id[0] && b[at + 1] == id[1] && b[at + 2] == id[2] && b[at + 3] == id[3];
}

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
};

}  // namespace

uint64_t clip_length_for_rate(uint32_t rate, uint64_t caller_limit) {
  // Multiplying first loses no precision and stays below 2^57. At 8000 Hz this gives 16,777,216
  // samples; at 48000 Hz it gives 100,663,296, so MAX_CLIP_SAMPLES is the tighter bound.
  const uint64_t decodable = static_cast<uint64_t>(rate) * MAX_TRANSCRIPTION_SAMPLES / TRANSCRIPTION_SAMPLE_RATE;
  return std::min({caller_limit, decodable, MAX_CLIP_SAMPLES});
}

Result<std::vector<float>, WavDecodeError> resample_to_16k(const std::vector<float>& x, uint32_t rate) {
  using E = WavDecodeError;
  const size_t n = x.size();
  const double ratio = static_cast<double>(TRANSCRIPTION_SAMPLE_RATE) / static_cast<double>(rate);
  const double length = std::round(static_cast<double>(n) * ratio);  // halves away from zero
  if (length > static_cast<double>(MAX_TRANSCRIPTION_SAMPLES)) return std::unexpected(E::TooLong);
  const size_t L = static_cast<size_t>(length);
  // Also catches an empty input, which keeps n - 1 below from wrapping.
  if (L == 0) return std::unexpected(E::NoSamples);
  const double step = static_cast<double>(rate) / static_cast<double>(TRANSCRIPTION_SAMPLE_RATE);
  std::vector<float> out(L);
  for (size_t i = 0; i < L; ++i) {
    // At 8000 Hz the step is 0.5, so output 1 lies halfway between x[0] and x[1]. With two inputs,
    // output 3 lies at 1.5 and both indexes clamp to 1, repeating x[1].
    const double pos = static_cast<double>(i) * step;
    const size_t j = static_cast<size_t>(pos);
    const float a = x[std::min(j, n - 1)];
    const float b = x[std::min(j + 1, n - 1)];
    const float frac = static_cast<float>(pos - static_cast<double>(j));
    out[i] = (b - a) * frac + a;
  }
  return out;
}

Result<std::vector<float>, WavDecodeError> decode_wav_for_whisper(ByteView b) {
  using E = WavDecodeError;
  if (b.size() < 12 || !id_is(b, 0, "RIFF") || !id_is(b, 8, "WAVE")) return std::unexpected(E::NotRiffWave);
  if (b.size() < 20) return std::unexpected(E::MissingFormatChunk);
  std::optional<Format> fmt;
  std::optional<std::pair<size_t, size_t>> data;  // body start, size
  size_t at = 12;
  // The step at the end of the loop keeps `at` within b.size(), so this subtraction cannot wrap.
  while (b.size() - at >= 8) {
    const size_t body = at + 8;
    const uint64_t size = le32(b, at + 4);
    const uint64_t end = body + size;
    const bool fits = end <= b.size();
    if (id_is(b, at, "data")) {
      // A data chunk that claims more than the file holds is cut to what is there: 1000 claimed
      // bytes with 200 left give 200. The walk ends here, so the format must already be known.
      if (!fits) {
        if (!fmt) return std::unexpected(E::MissingFormatChunk);
        data = {body, b.size() - body};
        break;
      }
      data = {body, static_cast<size_t>(size)};
    } else if (id_is(b, at, "fmt ")) {
      if (!fits || size < 16) return std::unexpected(E::MissingFormatChunk);
      fmt = Format{le16(b, body), le16(b, body + 2), le32(b, body + 4), le16(b, body + 14)};
    } else if (!fits) {
      break;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 6. The data range is already
    // stored, so a missing final pad byte does not lose it.
    const uint64_t next = end + (size & 1);
    if (next > b.size()) break;
    at = static_cast<size_t>(next);
  }
  if (!fmt) return std::unexpected(E::MissingFormatChunk);
  if (!data) return std::unexpected(E::MissingDataChunk);
  if (fmt->tag != 1) return std::unexpected(E::UnsupportedFormat);
  if (fmt->bits != 16) return std::unexpected(E::UnsupportedBitDepth);
  if (fmt->channels == 0 || fmt->rate < DECODABLE_RATE_MIN || fmt->rate > DECODABLE_RATE_MAX)
    return std::unexpected(E::UnsupportedLayout);
  const size_t samples = data->second / 2;
  if (samples % fmt->channels != 0) return std::unexpected(E::UnsupportedLayout);
  const size_t frames = samples / fmt->channels;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(frames) * TRANSCRIPTION_SAMPLE_RATE;
  // Rounds up, so it is never below the resampler's rounded length: 100 frames at 44100 Hz predict
  // 37 against 36. Testing here refuses an overlong clip before `mono` is allocated.
  const unsigned __int128 predicted = (scaled + fmt->rate - 1) / fmt->rate;
  if (predicted > MAX_TRANSCRIPTION_SAMPLES) return std::unexpected(E::TooLong);
  if (samples == 0) return std::unexpected(E::NoSamples);
  std::vector<float> mono(frames);
  const size_t start = data->first;
  constexpr float kScale = 1.0f / 32768.0f;
  auto sample = [&](size_t k) { return static_cast<int16_t>(le16(b, start + 2 * k)); };
  if (fmt->channels == 1) {
    for (size_t i = 0; i < frames; ++i) mono[i] = static_cast<float>(sample(i)) * kScale;
  } else {
    const float channels = static_cast<float>(fmt->channels);
    for (size_t i = 0; i < frames; ++i) {
      float sum = -0.0f;
      for (size_t c = 0; c < fmt->channels; ++c) sum += static_cast<float>(sample(i * fmt->channels + c));
      mono[i] = sum / channels * kScale;
    }
  }
  if (fmt->rate == TRANSCRIPTION_SAMPLE_RATE) return mono;
  // Kept in a local so that the wipe runs before returning, on failure too.
  auto resampled = resample_to_16k(mono, fmt->rate);
  // The samples at the source rate are the recording too.
  secure_wipe(mono.data(), mono.capacity() * sizeof(float));
  return resampled;
}

}  // namespace zuvo
