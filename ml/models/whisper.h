// Whisper speech models over a GGUF file with Transformers state-dict tensor
// names: the log-mel front end (400-point FFT, hop 160, frames centred with
// reflect padding), the encoder (two convolutions, pre-norm blocks), the
// decoder (causal self-attention, cross-attention, tied output) and greedy
// decoding of 30-second windows.
//
//   auto model = ml::whisper::WhisperModel::from_gguf(file, config);
//   auto text = ml::whisper::whisper_decode_audio(*model, tok, special, config, filters, pool, samples, sink);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/result.h"
#include "ml/text/tokenizer.h"
#include "ml/thread_pool.h"

namespace zuvo::ml::whisper {

inline constexpr int64_t kWindowSamples = 480000;
inline constexpr int64_t kWindowFrames = 3000;
inline constexpr int64_t kHop = 160;
inline constexpr int64_t kFft = 400;
inline constexpr int64_t kBins = 201;
// Published models have 80 or 128 bands; the filterbank is built from this
// number, so it is bounded.
inline constexpr uint32_t kMaxMelBins = 1024;

struct WhisperConfig {
  uint32_t num_mel_bins = 0, max_source_positions = 0, d_model = 0, encoder_attention_heads = 0, encoder_layers = 0,
           vocab_size = 0, max_target_positions = 0, decoder_attention_heads = 0, decoder_layers = 0;
  std::vector<uint32_t> suppress_tokens;
};
// config.json's text; the message of what is wrong.
Result<WhisperConfig> parse_whisper_config(std::string_view json);

struct WhisperSpecialTokens {
  std::vector<std::pair<uint32_t, uint32_t>> languages;  // (language index, token id)
  std::optional<uint32_t> transcribe, no_timestamps, timestamp_begin;
  uint32_t sot = 0, eot = 0;
};
Result<WhisperSpecialTokens> whisper_special_tokens(const text::Tokenizer& tok);

// num_mel_bins x 201, row-major by band.
std::vector<float> whisper_mel_filters(uint32_t num_mel_bins);
// samples.size() / 160 frames, [band][frame].
std::vector<float> log_mel_spectrogram(std::span<const float> samples, const std::vector<float>& filters,
                                       uint32_t num_mel_bins, ThreadPool* pool);

class WhisperModel {
 public:
  static Result<WhisperModel> from_gguf(const gguf::File& file, const WhisperConfig& cfg);

  // One window's frames ([band][frame], 3000 per band, row stride `stride`):
  // the audio features, and the cross-attention keys and values made once.
  void encode(const float* mel, int64_t stride);
  // The last position's logits over the whole sequence.
  Result<std::vector<float>> decode(std::span<const uint32_t> tokens) const;
  // The same logits, running the decoder only over the positions past the
  // longest prefix shared with the sequence of the call before: each layer's
  // self-attention keys and values of earlier positions are kept. `encode`
  // empties the keep; with the keep switched off every call runs the whole
  // sequence (the baseline the benchmark compares against).
  Result<std::vector<float>> decode_cached(std::span<const uint32_t> tokens);
  void set_self_attention_cache(bool on) {
    cache_on_ = on;
    cached_.clear();
  }

  struct Linear {
    std::vector<float> w, b;  // [out][in], b may be empty
    int64_t in = 0, out = 0;
  };
  struct Norm {
    std::vector<float> w, b;
  };
  struct Attention {
    Linear q, k, v, o;
  };
  struct Block {
    Norm attn_norm, cross_norm, ffn_norm;
    Attention self, cross;
    Linear fc1, fc2;
  };

 private:
  WhisperConfig cfg_;
  std::vector<float> conv1_w_, conv1_b_, conv2_w_, conv2_b_, enc_pos_, tok_embd_, dec_pos_;
  std::vector<Block> enc_, dec_;
  Norm enc_norm_, dec_norm_;
  // Positions [start, tokens.size()) given keys and values of the earlier
  // ones in `k`, `v` (per layer, [position][d]), which it extends.
  Result<std::vector<float>> run_decoder(std::span<const uint32_t> tokens, int64_t start,
                                                             std::vector<std::vector<float>>& k,
                                                             std::vector<std::vector<float>>& v) const;

  std::vector<float> features_;                        // [source][d]
  std::vector<std::vector<float>> cross_k_, cross_v_;  // per decoder layer, [source][d]
  bool cache_on_ = true;
  std::vector<uint32_t> cached_;                       // the ids whose keys and values are kept
  std::vector<std::vector<float>> self_k_, self_v_;    // per decoder layer, [position][d]
};

// Greedy transcription, window by window; `sink` takes each window's
// non-empty text and answers true to stop. An error's `stage` names the step
// ("transcribe.decode.forward", "transcribe.detokenize"), as
// whisper_special_tokens's does ("transcribe.tokens"). `window_ids`, when given,
// receives each window's generated ids.
Result<std::string> whisper_decode_audio(
    WhisperModel& model, const text::Tokenizer& tok, const WhisperSpecialTokens& special, const WhisperConfig& cfg,
    const std::vector<float>& filters, ThreadPool* pool, std::span<const float> samples,
    const std::function<bool(const std::string&)>& sink, std::vector<std::vector<uint32_t>>* window_ids = nullptr);

}  // namespace zuvo::ml::whisper
