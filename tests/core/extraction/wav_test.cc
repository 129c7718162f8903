// The WAV decoder for transcription: chunk orders, truncation, formats, the
// 2^25 edge, the mix to mono; the resampler against numpy's interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "core/audio_prep.h"

namespace zuvo {
namespace {

using E = WavDecodeError;

// Writes the low byte first, as WAV stores its numbers, and drops whatever lies above bit 15.
// 16000 is 0x3E80 and goes out as 80 3E.
void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
// `id` must hold four characters, so "fmt " needs its trailing space. `declared` changes only the
// size field, never the body: chunk("data", six bytes, 1000) claims 1000 bytes and carries six,
// which is how the truncated cases are made. Without it an odd body gets a zero pad byte that the
// size leaves out, so "abc" is written as size 3 and four bytes, and the next chunk starts on an
// even offset.
std::string chunk(const char* id, const std::string& body, std::optional<uint32_t> declared = std::nullopt) {
  std::string c(id, 4);
  put32(c, declared.value_or(static_cast<uint32_t>(body.size())));
  c += body;
  if (!declared && body.size() % 2) c += '\0';
  return c;
}
// The byte rate and block size are worked out for two-byte samples whatever `bits` says, so the
// 24-bit case differs from a plain file in its bit depth alone. The fields fill exactly 16 bytes;
// a `size` of 14 cuts off the last one, the bit depth.
std::string fmt(uint32_t rate, uint16_t channels = 1, uint16_t tag = 1, uint16_t bits = 16, size_t size = 16) {
  std::string b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * 2);
  put16(b, channels * 2);
  put16(b, bits);
  b.resize(size, '\0');
  return chunk("fmt ", b);
}
std::string pcm(std::initializer_list<int16_t> s) {
  std::string b;
  // The cast keeps the two's complement bits: -32768 becomes 0x8000 and is stored as 00 80.
  for (int16_t v : s) put16(b, static_cast<uint16_t>(v));
  return b;
}
// The RIFF size stays zero in each file built here, so the cases that decode also show that the
// decoder does not hold a file to that field.
std::string riff(const std::string& chunks) { return "RIFF" + std::string(4, '\0') + "WAVE" + chunks; }
// Borrows the bytes of `s`, which must outlive the view. A temporary passed straight into a decode
// call lives until that full expression ends, which is long enough.
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(WavDecode, ChunkWalkAndChecks) {
  struct Case {
    const char* what;
    std::string file;
    std::optional<E> error;
    // The count after mixing to mono and resampling to 16 kHz, not the count in the file: 4
    // samples at 4000 Hz become 4 * 16000 / 4000 = 16, and 48 at 384000 Hz become 2. One sample at
    // 384000 Hz is 1/24 of an output sample and rounds to none, hence NoSamples. It is not read
    // when `error` is set.
    size_t samples;
  } cases[] = {
      {"short", "RIFF", E::NotRiffWave, 0},
      {"not wave", std::string("RIFF\0\0\0\0AVI LIST", 16), E::NotRiffWave, 0},
      {"header only", riff("abcd"), E::MissingFormatChunk, 0},
      {"plain", riff(fmt(16000) + chunk("data", pcm({1, 2, 3}))), std::nullopt, 3},
      {"list first, odd pad", riff(chunk("LIST", "abc") + fmt(16000) + chunk("data", pcm({1, 2}))), std::nullopt, 2},
      {"data before fmt", riff(chunk("data", pcm({1, 2, 3, 4})) + fmt(16000)), std::nullopt, 4},
      {"later data wins", riff(fmt(16000) + chunk("data", pcm({1})) + chunk("data", pcm({1, 2}))), std::nullopt, 2},
      {"truncated data", riff(fmt(16000) + chunk("data", pcm({1, 2, 3}), 1000)), std::nullopt, 3},
      {"truncated data first", riff(chunk("data", pcm({1, 2}), 1000)), E::MissingFormatChunk, 0},
      {"truncated fmt", riff(chunk("fmt ", "abcdefghijklmnop", 40)), E::MissingFormatChunk, 0},
      {"fmt of 14", riff(fmt(16000, 1, 1, 16, 14) + chunk("data", pcm({1}))), E::MissingFormatChunk, 0},
      {"no data", riff(fmt(16000)), E::MissingDataChunk, 0},
      {"float", riff(fmt(16000, 1, 3, 32) + chunk("data", pcm({1, 2}))), E::UnsupportedFormat, 0},
      {"extensible", riff(fmt(16000, 1, 0xFFFE) + chunk("data", pcm({1}))), E::UnsupportedFormat, 0},
      {"24-bit", riff(fmt(16000, 1, 1, 24) + chunk("data", pcm({1}))), E::UnsupportedBitDepth, 0},
      {"3999 Hz", riff(fmt(3999) + chunk("data", pcm({1}))), E::UnsupportedLayout, 0},
      {"384001 Hz", riff(fmt(384001) + chunk("data", pcm({1}))), E::UnsupportedLayout, 0},
      {"no channels", riff(fmt(16000, 0) + chunk("data", pcm({1}))), E::UnsupportedLayout, 0},
      {"stereo, odd samples", riff(fmt(16000, 2) + chunk("data", pcm({1, 2, 3}))), E::UnsupportedLayout, 0},
      {"7 data bytes", riff(fmt(16000) + chunk("data", std::string(7, '\x01'))), std::nullopt, 3},
      {"empty data", riff(fmt(16000) + chunk("data", "")), E::NoSamples, 0},
      {"one sample at 384000", riff(fmt(384000) + chunk("data", pcm({5}))), E::NoSamples, 0},
      {"4000 Hz", riff(fmt(4000) + chunk("data", pcm({1, 2, 3, 4}))), std::nullopt, 16},
      {"384000 Hz", riff(fmt(384000) + chunk("data", std::string(2 * 48, '\0'))), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto r = decode_wav_for_whisper(view(c.file));
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      // The streamed part is evaluated only when the assertion fails, so error() is not touched on
      // a result that holds samples.
      ASSERT_TRUE(r) << c.what << " " << static_cast<int>(r.error());
      EXPECT_EQ(r->size(), c.samples) << c.what;
    }
  }
}

TEST(WavDecode, MonoMixAndScale) {
  // Three left and right pairs, each averaged and divided by 32768. The second pair adds up to
  // 65534, beyond 16 bits, so the sum has to be taken in a wider type. The expected values fit a
  // float exactly, which is why they are compared without a tolerance.
  auto stereo = decode_wav_for_whisper(view(riff(fmt(16000, 2) + chunk("data", pcm({1000, -1000, 32767, 32767, -32768, -32768})))));
  ASSERT_TRUE(stereo);
  EXPECT_EQ((*stereo)[0], 0.0f);
  EXPECT_EQ((*stereo)[1], 32767.0f / 32768.0f);
  EXPECT_EQ((*stereo)[2], -1.0f);
}

// A header declaring `bytes` of data followed by that many zero bytes.
std::string long_file(uint32_t rate, uint32_t bytes) {
  std::string f = riff(fmt(rate));
  // The data header is written by hand so that the zeros, about 64 MiB at 16000 Hz, are grown in
  // place instead of being built as a body and copied by chunk().
  f += "data";
  put32(f, bytes);
  f.resize(f.size() + bytes, '\0');
  return f;
}

TEST(WavDecode, TheLengthLimit) {
  EXPECT_TRUE(decode_wav_for_whisper(view(long_file(16000, 2 * 33'554'432))));
  EXPECT_EQ(decode_wav_for_whisper(view(long_file(16000, 2 * 33'554'433))).error(), E::TooLong);
  // The limit counts samples after resampling. At 8000 Hz each input sample gives two, so
  // 16,777,216 of them land exactly on 2^25 and one more goes past it.
  auto eight = decode_wav_for_whisper(view(long_file(8000, 2 * 16'777'216)));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 33'554'432u);
  EXPECT_EQ(decode_wav_for_whisper(view(long_file(8000, 2 * 16'777'217))).error(), E::TooLong);
}

TEST(WavDecode, ClipLengthsByRate) {
  // Below 16000 Hz the limit shrinks with the rate: 4000 is a quarter of 16000 and 8,388,608 a
  // quarter of 2^25. Above it the limit does not grow, so 48000 Hz gets the maximum itself.
  EXPECT_EQ(clip_length_for_rate(4000, MAX_CLIP_SAMPLES), 8'388'608u);
  EXPECT_EQ(clip_length_for_rate(8000, MAX_CLIP_SAMPLES), 16'777'216u);
  EXPECT_EQ(clip_length_for_rate(48000, MAX_CLIP_SAMPLES), MAX_CLIP_SAMPLES);
  EXPECT_EQ(clip_length_for_rate(16000, 1000), 1000u);
}

// numpy's linear interpolation at the same positions, printed in full.
std::vector<double> numpy_resample(const std::vector<float>& x, uint32_t rate) {
  std::ostringstream script;
  script << "import numpy as np\nx = np.array([float.fromhex(s) for s in '";
  // Hexadecimal floats carry each value over without rounding, so a difference in the results
  // comes from the interpolation and not from the printing.
  for (float v : x) script << std::hexfloat << static_cast<double>(v) << " ";
  // Output i is read at input position i * rate / 16000. At 8000 Hz, 4410 samples give 8820
  // outputs, the last at 4409.5; np.interp holds the last sample for positions beyond the final
  // index.
  script << "'.split()], dtype=np.float32)\nrate = " << std::dec << rate
         << "\nL = int(np.floor(len(x) * (16000 / rate) + 0.5))\n"
            "pos = np.arange(L, dtype=np.float64) * (rate / 16000)\n"
            "y = np.interp(pos, np.arange(len(x), dtype=np.float64), x.astype(np.float64))\n"
            "print('\\n'.join(repr(float(v)) for v in y))\n";
  const std::string path = testing::TempDir() + "resample_ref.py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.str().c_str(), f);
    std::fclose(f);
  }
  // Stays empty when Python or numpy cannot run, and the caller's size check then fails instead of
  // comparing nothing.
  std::vector<double> out;
  if (FILE* p = ::popen(("/usr/bin/python3 " + path).c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, p)) out.push_back(std::strtod(line, nullptr));
    ::pclose(p);
  }
  std::remove(path.c_str());
  return out;
}

TEST(WavResample, AgreesWithNumpy) {
  std::vector<float> x(4410);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.6 * std::sin(0.031 * static_cast<double>(i)) + 0.3 * std::cos(0.17 * static_cast<double>(i)));
  // Rates on both sides of 16000, so that outputs are both thinned out and filled in between
  // samples.
  for (uint32_t rate : {44100u, 8000u, 48000u, 22050u, 4000u}) {
    auto ours = resample_to_16k(x, rate);
    ASSERT_TRUE(ours) << rate;
    const std::vector<double> ref = numpy_resample(x, rate);
    ASSERT_EQ(ours->size(), ref.size()) << rate;
    // Position 0 falls on the first sample, so nothing is interpolated and the values must be
    // equal.
    EXPECT_EQ((*ours)[0], x[0]);
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR((*ours)[i], ref[i], 2e-6) << rate << " at " << i;
  }
  EXPECT_EQ(resample_to_16k(x, 44100)->size(), static_cast<size_t>(std::lround(4410 * (16000.0 / 44100))));
}

}  // namespace
}  // namespace zuvo
