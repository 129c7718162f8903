/*
 * Turns audio samples into text with an encoder and a decoder. whisper_decode_audio pads the
 * samples to whole windows, takes one log-mel spectrogram of them and, window by window, calls
 * encode and then decode_cached for one token at a time. encode leaves the features and each
 * decoder layer's cross keys and values in the model; run_decoder reads them, so a decode needs an
 * encode before it. cached_ names the tokens whose self-attention rows are kept, and holds only
 * for the current features. Weights are expanded to floats at load, so both halves run on plain
 * matrix products.
 */
#include "ml/models/whisper.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "ml/kernels.h"
#include "ml/models/attention.h"
#include "ml/quant/quant.h"
#include "ml/sgemm.h"

namespace zuvo::ml::whisper {
namespace {

// Audio-derived buffers are overwritten before their memory is given back.
void wipe(std::vector<float>& v) {
  // A plain memset before a free may be optimised away; explicit_bzero is not. The whole capacity
  // is covered, not just the size, because a vector that shrank can still hold old values past its
  // end.
  if (v.capacity() != 0) explicit_bzero(v.data(), v.capacity() * sizeof(float));
}

// The order matters: a code's position here is the index that whisper_special_tokens stores beside
// its token id.
constexpr const char* kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi", "fi", "vi",
    "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk",
    "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo",
    "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A step's error, named for the caller's log by the step.
Error at_stage(Error e, std::string stage) {
  e.stage = std::move(stage);
  return e;
}

// Expands a tensor of any supported stored type to floats. dims must match exactly, in GGUF order
// with the row length first.
Result<std::vector<float>> load(const gguf::File& f, const std::string& name,
                                                    std::vector<uint64_t> dims) {
  const gguf::TensorInfo* info = f.tensor(name);
  if (!info) return fail(ErrorKind::Malformed, "missing tensor " + name);
  if (info->dims != dims) return fail(ErrorKind::Malformed, "tensor " + name + " has the wrong shape");
  // Convolution kernels are three-dimensional: read as rows of dims[0].
  const auto type = quant::supported_quant_type(info->type);
  if (!type) return fail(ErrorKind::Unsupported, "tensor " + name + " has a stored type not kept");
  // Rows are unpacked block by block, so a row must fill its blocks. A convolution row of 3 values
  // passes with one-value blocks but not with blocks of 32.
  if (dims[0] % quant::quant_type_size(*type).block_values != 0)
    return fail(ErrorKind::Malformed, "tensor " + name + " rows do not fill whole blocks");
  auto t = gguf::read_rows(f, *info, *type);
  if (!t) return std::unexpected(std::move(t).error());
  // Checked before the loop below, which finds each row by its byte offset.
  if (t->data.size() != static_cast<size_t>(t->rows) * t->row_bytes)
    return fail(ErrorKind::Malformed, "tensor " + name + " has the wrong size");
  std::vector<float> out(info->elements);
  for (int64_t r = 0; r < t->rows; ++r) t->dequantize(r, out.data() + r * t->cols);
  return out;
}

// y[n][out] = x[n][in] W^T + b
void linear(const WhisperModel::Linear& L, const float* x, int64_t n, float* y) {
  // Weights are stored [out][in], hence the transpose. The zero factor overwrites y, which lets
  // callers reuse their buffers; y must not overlap x.
  sgemm(false, true, n, L.out, L.in, 1.0f, x, L.in, L.w.data(), L.in, 0.0f, y, L.out);
  if (!L.b.empty())
    for (int64_t i = 0; i < n; ++i) add_into(y + i * L.out, L.b.data(), L.out);
}

// Multi-head attention of q [n][d] over k, v [m][d] into out [n][d]; when
// causal, query i stands at position i + first and sees keys up to it.
void attend(const float* q, const float* k, const float* v, int64_t n, int64_t m, int64_t d, int64_t heads,
            bool causal, float* out, int64_t first = 0) {
  // Equal head counts give every query head its own key and value head. d must divide by heads,
  // which from_gguf has checked for both counts.
  const AttentionShape shape{.queries = n, .keys = m, .heads = heads, .kv_heads = heads, .head_dim = d / heads,
                             .q_stride = d, .kv_stride = d, .causal = causal, .first = first};
  attention(shape, AttentionProducts::Matrix, q, k, v, out, nullptr);
}

// 1-D convolution, kernel 3, padding 1: x [cin][t] -> y [t_out][cout].
std::vector<float> conv3(const std::vector<float>& w, const std::vector<float>& b, const float* x, int64_t stride_x,
                         int64_t cin, int64_t t, int64_t cout, int64_t stride, int64_t& t_out) {
  // Padding adds one step at each end: 8 input steps give 8 outputs at stride 1 and 4 at stride 2.
  t_out = (t + 2 - 3) / stride + 1;
  // Unfolds the input so that the convolution becomes one matrix product. Row c * 3 + k holds what
  // tap k of channel c reads at each output step, the same order as the values in a row of w.
  std::vector<float> col(static_cast<size_t>(cin * 3 * t_out));
  for (int64_t c = 0; c < cin; ++c)
    for (int64_t k = 0; k < 3; ++k)
      for (int64_t o = 0; o < t_out; ++o) {
        // Tap 1 sits on the output's own step. At o = 0, tap 0 would read step -1, which counts as
        // zero, as does a step past the end.
        const int64_t src = o * stride + k - 1;
        col[static_cast<size_t>((c * 3 + k) * t_out + o)] = src >= 0 && src < t ? x[c * stride_x + src] : 0.0f;
      }
  std::vector<float> y(static_cast<size_t>(t_out * cout));
  // y^T [t_out][cout] = col^T [t_out][cin*3] * W^T
  sgemm(true, true, t_out, cout, cin * 3, 1.0f, col.data(), t_out, w.data(), cin * 3, 0.0f, y.data(), cout);
  for (int64_t o = 0; o < t_out; ++o) add_into(y.data() + o * cout, b.data(), cout);
  gelu(y.data(), t_out * cout);
  return y;
}

}  // namespace

Result<WhisperConfig> parse_whisper_config(std::string_view text) {
  // With the last argument false, bad text yields a discarded value instead of an exception, so it
  // can be reported as a Result.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(ErrorKind::Malformed, "config.json is not a JSON object");
  WhisperConfig c;
  struct Key {
    const char* name;
    uint32_t* out;
  } keys[] = {{"num_mel_bins", &c.num_mel_bins}, {"max_source_positions", &c.max_source_positions},
              {"d_model", &c.d_model}, {"encoder_attention_heads", &c.encoder_attention_heads},
              {"encoder_layers", &c.encoder_layers}, {"vocab_size", &c.vocab_size},
              {"max_target_positions", &c.max_target_positions},
              {"decoder_attention_heads", &c.decoder_attention_heads}, {"decoder_layers", &c.decoder_layers}};
  for (const Key& k : keys) {
    const auto it = j.find(k.name);
    // The type is tested before the value is fetched. The cap of 2^24 keeps a product of two sizes
    // within 2^48. Zero passes here; from_gguf turns away zero widths and head counts.
    if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > (1u << 24))
      return fail(ErrorKind::Malformed, std::string("config.json lacks an unsigned ") + k.name);
    *k.out = it->get<uint32_t>();
  }
  // A missing or null list suppresses nothing extra.
  if (const auto it = j.find("suppress_tokens"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(ErrorKind::Malformed, "suppress_tokens is not a list");
    for (const auto& v : *it) {
      // Ids need only fit 32 bits here; those at or past the vocabulary are ignored when the bias
      // is built.
      if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xffffffffu)
        return fail(ErrorKind::Malformed, "suppress_tokens holds a value that is not a token id");
      c.suppress_tokens.push_back(v.get<uint32_t>());
    }
  }
  return c;
}

// Only the start and end tokens are required. The other ids stay empty when the tokenizer lacks
// them, and the decode loop leaves them out of its prompt.
Result<WhisperSpecialTokens> whisper_special_tokens(const text::Tokenizer& tok) {
  WhisperSpecialTokens s;
  const auto sot = tok.token_to_id("<|startoftranscript|>");
  if (!sot) return fail(ErrorKind::Malformed, "tokenizer missing <|startoftranscript|>", "transcribe.tokens");
  const auto eot = tok.token_to_id("<|endoftext|>");
  if (!eot) return fail(ErrorKind::Malformed, "tokenizer missing <|endoftext|>", "transcribe.tokens");
  s.sot = *sot;
  s.eot = *eot;
  // Languages the tokenizer does not know are skipped, so the stored indices may have gaps.
  for (uint32_t i = 0; i < std::size(kLanguages); ++i)
    if (auto id = tok.token_to_id(std::string("<|") + kLanguages[i] + "|>")) s.languages.emplace_back(i, *id);
  s.transcribe = tok.token_to_id("<|transcribe|>");
  s.no_timestamps = tok.token_to_id("<|notimestamps|>");
  s.timestamp_begin = tok.token_to_id("<|0.00|>");
  return s;
}

// Builds n_mels triangular filters, one row of kBins weights each. Filter i rises from hz[i] to a
// peak at hz[i + 1] and falls to zero at hz[i + 2], which is why n + 2 points are needed.
std::vector<float> whisper_mel_filters(uint32_t n_mels) {
  const size_t n = n_mels;
  std::vector<double> hz(n + 2), fdiff(n + 1);
  for (size_t i = 0; i < n + 2; ++i) {
    // Points are evenly spaced on the mel scale from 0 to a top value that the next expression
    // maps to 8000 Hz.
    const double mel = static_cast<double>(i) * 45.245640471924965 / static_cast<double>(n + 1);
    // Linear up to 1000 Hz and exponential above. The two parts meet there: 15 * 66.67 is 1000,
    // and the exponential starts from 1000.
    hz[i] = mel >= 14.999999999999998 ? 1000.0 * std::exp((mel - 14.999999999999998) * 0.06875177742094912)
                                      : mel * 66.66666666666667;
  }
  for (size_t i = 0; i + 1 < n + 2; ++i) fdiff[i] = hz[i + 1] - hz[i];
  std::vector<float> w(n * kBins);
  for (size_t i = 0; i < n; ++i)
    for (int64_t k = 0; k < kBins; ++k) {
      // Neighbouring bins lie 40 Hz apart.
      const double f = static_cast<double>(k) * 8000.0 / 200.0;
      // The smaller of the rising and falling slopes draws the triangle, and the max cuts it to
      // zero outside. At the peak both slopes are 1.
      const double tri = std::max(0.0, std::min((f - hz[i]) / fdiff[i], (hz[i + 2] - f) / fdiff[i + 1]));
      // The factor of 2 over the base width gives each triangle unit area, so wide high-frequency
      // filters do not outweigh narrow low ones.
      w[i * kBins + static_cast<size_t>(k)] = static_cast<float>(2.0 / (hz[i + 2] - hz[i]) * tri);
    }
  return w;
}

std::vector<float> log_mel_spectrogram(std::span<const float> samples, const std::vector<float>& filters,
                                       uint32_t n_mels, ThreadPool* pool) {
  const int64_t n = static_cast<int64_t>(samples.size());
  // Samples left over after the last whole hop get no frame of their own.
  const int64_t frames = n / kHop;
  std::vector<float> out(static_cast<size_t>(frames) * n_mels);
  // Returning here also keeps max_element below from being dereferenced on an empty range.
  if (frames == 0) return out;
  std::vector<float> window(kFft);
  // A periodic Hann window: dividing by kFft rather than kFft - 1 leaves out the closing zero,
  // which would be the first value of the next period.
  for (int64_t i = 0; i < kFft; ++i)
    window[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / kFft)));
  // Reflect padding of half a frame on each side, as a centred STFT does.
  auto at = [&](int64_t i) {
    // Index -1 reads sample 1 and index n reads sample n - 2, so the edge sample is not repeated.
    // Input too short for one reflection reads as zero where the index still falls outside.
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    return i >= 0 && i < n ? samples[static_cast<size_t>(i)] : 0.0f;
  };
  auto body = [&](int64_t begin, int64_t end) {
    // Each range allocates its own plan, because kiss_fftr uses scratch memory inside it and two
    // threads must not share one.
    kiss_fftr_cfg cfg = kiss_fftr_alloc(kFft, 0, nullptr, nullptr);
    std::vector<float> frame(kFft), power(kBins);
    std::vector<kiss_fft_cpx> spec(kBins);
    for (int64_t f = begin; f < end; ++f) {
      // Frame f is centred on sample f * kHop, so the first frames reach before the start and rely
      // on the reflection.
      const int64_t start = f * kHop - kFft / 2;
      for (int64_t i = 0; i < kFft; ++i) frame[static_cast<size_t>(i)] = at(start + i) * window[static_cast<size_t>(i)];
      kiss_fftr(cfg, frame.data(), spec.data());
      for (int64_t k = 0; k < kBins; ++k) {
        const double re = spec[static_cast<size_t>(k)].r, im = spec[static_cast<size_t>(k)].i;
        power[static_cast<size_t>(k)] = static_cast<float>(re * re + im * im);
      }
      for (uint32_t m = 0; m < n_mels; ++m) {
        double acc = 0;
        for (int64_t k = 0; k < kBins; ++k)
          acc += static_cast<double>(filters[m * kBins + static_cast<size_t>(k)]) * power[static_cast<size_t>(k)];
        // Stored [mel][frame], the channel-first order conv3 expects. Threads fill separate frames
        // and so never the same element. The floor of 1e-10 keeps silence finite, at -10.
        out[m * static_cast<size_t>(frames) + static_cast<size_t>(f)] =
            static_cast<float>(std::log10(std::max(acc, 1e-10)));
      }
    }
    kiss_fftr_free(cfg);
  };
  parallel_for(pool, frames, body);
  // The peak is taken over all frames, so it must wait for the parallel part. Values more than 8
  // below it are raised to that floor: with a peak of 1, a -10 becomes -7 and ends as -0.75, while
  // the peak ends as 1.25.
  const float top = *std::max_element(out.begin(), out.end());
  for (float& v : out) v = (std::max(v, top - 8.0f)) / 4.0f + 1.0f;
  return out;
}

Result<WhisperModel> WhisperModel::from_gguf(const gguf::File& f, const WhisperConfig& c) {
  // A file that names no architecture is accepted; one that names another is refused.
  const auto arch = f.string("general.architecture");
  if (arch && *arch != "whisper") return fail(ErrorKind::Unsupported, "architecture is " + *arch + ", not whisper");
  // The second convolution halves the window's frames, and encode adds one position row to each
  // resulting step. max_source_positions must therefore be exactly half of kWindowFrames, or that
  // addition would run past the table or leave part of it unused.
  if (c.num_mel_bins == 0 || c.d_model == 0 || c.encoder_attention_heads == 0 || c.decoder_attention_heads == 0 ||
      c.d_model % c.encoder_attention_heads != 0 || c.d_model % c.decoder_attention_heads != 0 ||
      c.max_source_positions * 2 != kWindowFrames || c.max_target_positions == 0 || c.vocab_size == 0 ||
      c.num_mel_bins > kMaxMelBins)
    return fail(ErrorKind::Malformed, "config.json's sizes do not make a Whisper model");
  // Each layer has its own tensors: a configuration naming more layers than
  // the file has tensors fails before anything is built for them.
  if (uint64_t{c.encoder_layers} + c.decoder_layers > f.tensors.size())
    return fail(ErrorKind::Malformed, "config.json names more layers than the model file holds");
  WhisperModel m;
  m.cfg_ = c;
  const uint64_t d = c.d_model;
  std::optional<Error> err;
  // err holds the first failure. Once it is set, later calls return empty vectors without reading,
  // so the helpers below need no checks of their own; the one test before the return discards the
  // half-built model.
  auto get = [&](const std::string& name, std::vector<uint64_t> dims) {
    std::vector<float> v;
    if (err) return v;
    auto r = load(f, name, std::move(dims));
    if (!r) err = std::move(r).error();
    else v = std::move(*r);
    return v;
  };
  // The feed-forward width is read from this tensor's shape, and all encoder and decoder layers
  // are then held to it.
  const gguf::TensorInfo* fc1 = f.tensor("model.encoder.layers.0.fc1.weight");
  if (!fc1 || fc1->dims.size() != 2) return fail(ErrorKind::Malformed, "missing tensor model.encoder.layers.0.fc1.weight");
  const uint64_t ff = fc1->dims[1];
  auto linear_of = [&](const std::string& p, bool bias, uint64_t in, uint64_t out) {
    Linear L;
    L.in = static_cast<int64_t>(in);
    L.out = static_cast<int64_t>(out);
    L.w = get(p + ".weight", {in, out});
    if (bias) L.b = get(p + ".bias", {out});
    return L;
  };
  auto norm_of = [&](const std::string& p) { return Norm{get(p + ".weight", {d}), get(p + ".bias", {d})}; };
  auto attn_of = [&](const std::string& p) {
    // Key projections have no bias, so their b stays empty and linear skips the addition.
    return Attention{linear_of(p + "q_proj", true, d, d), linear_of(p + "k_proj", false, d, d),
                     linear_of(p + "v_proj", true, d, d), linear_of(p + "out_proj", true, d, d)};
  };
  // Decoder blocks pass cross = true to load the attention over audio features as well; encoder
  // blocks leave cross and cross_norm empty.
  auto block_of = [&](const std::string& p, bool cross) {
    Block b;
    b.attn_norm = norm_of(p + "self_attn_layer_norm");
    b.self = attn_of(p + "self_attn.");
    if (cross) {
      b.cross_norm = norm_of(p + "encoder_attn_layer_norm");
      b.cross = attn_of(p + "encoder_attn.");
    }
    b.ffn_norm = norm_of(p + "final_layer_norm");
    b.fc1 = linear_of(p + "fc1", true, d, ff);
    b.fc2 = linear_of(p + "fc2", true, ff, d);
    return b;
  };
  m.conv1_w_ = get("model.encoder.conv1.weight", {3, c.num_mel_bins, d});
  m.conv1_b_ = get("model.encoder.conv1.bias", {d});
  m.conv2_w_ = get("model.encoder.conv2.weight", {3, d, d});
  m.conv2_b_ = get("model.encoder.conv2.bias", {d});
  m.enc_pos_ = get("model.encoder.embed_positions.weight", {d, c.max_source_positions});
  // The first missing or wrong tensor ends the build.
  for (uint32_t i = 0; i < c.encoder_layers && !err; ++i)
    m.enc_.push_back(block_of("model.encoder.layers." + std::to_string(i) + ".", false));
  m.enc_norm_ = norm_of("model.encoder.layer_norm");
  // Serves twice in run_decoder: a row looked up by token id at the input, and the whole table as
  // the output projection.
  m.tok_embd_ = get("model.decoder.embed_tokens.weight", {d, c.vocab_size});
  m.dec_pos_ = get("model.decoder.embed_positions.weight", {d, c.max_target_positions});
  for (uint32_t i = 0; i < c.decoder_layers && !err; ++i)
    m.dec_.push_back(block_of("model.decoder.layers." + std::to_string(i) + ".", true));
  m.dec_norm_ = norm_of("model.decoder.layer_norm");
  if (err) return std::unexpected(std::move(*err));
  return m;
}

// mel points at the window's first frame inside a larger spectrogram, and stride is the distance
// between its channels, so a window is read without being copied out.
void WhisperModel::encode(const float* mel, int64_t stride) {
  const int64_t d = cfg_.d_model, heads = cfg_.encoder_attention_heads;
  int64_t t1 = 0, t2 = 0;
  std::vector<float> h1 = conv3(conv1_w_, conv1_b_, mel, stride, cfg_.num_mel_bins, kWindowFrames, d, 1, t1);
  // conv3 wants [channel][time]; h1 is [time][channel].
  std::vector<float> h1t(h1.size());
  for (int64_t t = 0; t < t1; ++t)
    for (int64_t ch = 0; ch < d; ++ch) h1t[static_cast<size_t>(ch * t1 + t)] = h1[static_cast<size_t>(t * d + ch)];
  // With stride 2, t2 comes to kWindowFrames / 2, the number of rows in enc_pos_.
  std::vector<float> x = conv3(conv2_w_, conv2_b_, h1t.data(), t1, d, t1, d, 2, t2);
  add_into(x.data(), enc_pos_.data(), t2 * d);
  const size_t nd = static_cast<size_t>(t2 * d);
  std::vector<float> h(nd), q(nd), k(nd), v(nd), a(nd), o(nd);
  for (const Block& b : enc_) {
    // Each sublayer normalises a copy and adds its result to x, so x keeps the unnormalised sum
    // until the final norm.
    h = x;
    layer_norm_rows(h.data(), t2, d, b.attn_norm.w.data(), b.attn_norm.b.data(), 1e-5f);
    linear(b.self.q, h.data(), t2, q.data());
    linear(b.self.k, h.data(), t2, k.data());
    linear(b.self.v, h.data(), t2, v.data());
    attend(q.data(), k.data(), v.data(), t2, t2, d, heads, false, a.data());
    linear(b.self.o, a.data(), t2, o.data());
    add_into(x.data(), o.data(), static_cast<int64_t>(nd));
    h = x;
    layer_norm_rows(h.data(), t2, d, b.ffn_norm.w.data(), b.ffn_norm.b.data(), 1e-5f);
    std::vector<float> u(static_cast<size_t>(t2 * b.fc1.out));
    linear(b.fc1, h.data(), t2, u.data());
    gelu(u.data(), static_cast<int64_t>(u.size()));
    linear(b.fc2, u.data(), t2, o.data());
    add_into(x.data(), o.data(), static_cast<int64_t>(nd));
  }
  layer_norm_rows(x.data(), t2, d, enc_norm_.w.data(), enc_norm_.b.data(), 1e-5f);
  features_ = std::move(x);
  cached_.clear();  // kept keys and values belong to the features before
  // Cross keys and values depend on the audio alone, so they are computed once here and reused for
  // every token decoded from this window.
  cross_k_.assign(dec_.size(), std::vector<float>(nd));
  cross_v_.assign(dec_.size(), std::vector<float>(nd));
  for (size_t l = 0; l < dec_.size(); ++l) {
    linear(dec_[l].cross.k, features_.data(), t2, cross_k_[l].data());
    linear(dec_[l].cross.v, features_.data(), t2, cross_v_[l].data());
  }
}

// Starts from empty local caches and runs every position, leaving the rows kept by decode_cached
// untouched.
Result<std::vector<float>> WhisperModel::decode(std::span<const uint32_t> tokens) const {
  std::vector<std::vector<float>> k, v;
  return run_decoder(tokens, 0, k, v);
}

// Reuses the rows of the longest prefix shared with the previous call. After tokens A B C, a call
// with A B C D keeps 3 rows and runs one. Repeating A B C keeps 2 and runs the last again. With
// cache_on_ false, everything is run.
Result<std::vector<float>> WhisperModel::decode_cached(std::span<const uint32_t> tokens) {
  size_t kept = 0;
  if (cache_on_)
    while (kept < cached_.size() && kept < tokens.size() && cached_[kept] == tokens[kept]) ++kept;
  // The last position is always run: its logits are the answer.
  if (!tokens.empty() && kept == tokens.size()) --kept;
  // Emptied before the run, which overwrites rows from kept on: if it fails midway, no ids remain
  // that claim rows they no longer match. They are recorded again only on success.
  cached_.clear();
  auto logits = run_decoder(tokens, static_cast<int64_t>(kept), self_k_, self_v_);
  if (logits && cache_on_) cached_.assign(tokens.begin(), tokens.end());
  return logits;
}

// Rows below start in keys and values must come from the same leading tokens and the same
// features. start must be less than the token count, so that at least one row is run.
Result<std::vector<float>> WhisperModel::run_decoder(std::span<const uint32_t> tokens,
                                                                         int64_t start,
                                                                         std::vector<std::vector<float>>& keys,
                                                                         std::vector<std::vector<float>>& values) const {
  const int64_t d = cfg_.d_model, heads = cfg_.decoder_attention_heads, n = static_cast<int64_t>(tokens.size());
  const int64_t src = static_cast<int64_t>(features_.size()) / d;
  // Empty features mean that encode has not filled them yet.
  if (src == 0) return fail(ErrorKind::Failed, "no audio features");
  if (n == 0 || n > cfg_.max_target_positions) return fail(ErrorKind::Failed, "token sequence outside the decoder's context");
  // Only the rows from `start` on are computed; earlier keys and values are read.
  const int64_t m = n - start;
  const size_t md = static_cast<size_t>(m * d);
  std::vector<float> x(md), h(md), q(md), a(md), o(md);
  for (int64_t i = start; i < n; ++i) {
    if (tokens[static_cast<size_t>(i)] >= cfg_.vocab_size) return fail(ErrorKind::Failed, "token id outside the vocabulary");
    const float* e = tok_embd_.data() + tokens[static_cast<size_t>(i)] * static_cast<size_t>(d);
    float* row = x.data() + (i - start) * d;
    // The position row follows the absolute index i, not the row within this call, so a token gets
    // the same input whether or not earlier ones were cached.
    for (int64_t j = 0; j < d; ++j) row[j] = e[j] + dec_pos_[static_cast<size_t>(i * d + j)];
  }
  keys.resize(dec_.size());
  values.resize(dec_.size());
  for (size_t l = 0; l < dec_.size(); ++l) {
    const Block& b = dec_[l];
    std::vector<float>& k = keys[l];
    std::vector<float>& v = values[l];
    // Growing or shrinking a vector keeps its leading elements, so the rows before start survive;
    // the projections below fill the rest.
    k.resize(static_cast<size_t>(n * d));
    v.resize(static_cast<size_t>(n * d));
    h = x;
    layer_norm_rows(h.data(), m, d, b.attn_norm.w.data(), b.attn_norm.b.data(), 1e-5f);
    linear(b.self.q, h.data(), m, q.data());
    linear(b.self.k, h.data(), m, k.data() + start * d);
    linear(b.self.v, h.data(), m, v.data() + start * d);
    // m new queries look at all n keys. With start 3 and n 4, the single query stands at position
    // 3 and sees keys 0 to 3.
    attend(q.data(), k.data(), v.data(), m, n, d, heads, true, a.data(), start);
    linear(b.self.o, a.data(), m, o.data());
    add_into(x.data(), o.data(), static_cast<int64_t>(md));
    h = x;
    layer_norm_rows(h.data(), m, d, b.cross_norm.w.data(), b.cross_norm.b.data(), 1e-5f);
    linear(b.cross.q, h.data(), m, q.data());
    // Not causal: every token may look at the whole window of src feature rows.
    attend(q.data(), cross_k_[l].data(), cross_v_[l].data(), m, src, d, heads, false, a.data());
    linear(b.cross.o, a.data(), m, o.data());
    add_into(x.data(), o.data(), static_cast<int64_t>(md));
    h = x;
    layer_norm_rows(h.data(), m, d, b.ffn_norm.w.data(), b.ffn_norm.b.data(), 1e-5f);
    std::vector<float> u(static_cast<size_t>(m * b.fc1.out));
    linear(b.fc1, h.data(), m, u.data());
    gelu(u.data(), static_cast<int64_t>(u.size()));
    linear(b.fc2, u.data(), m, o.data());
    add_into(x.data(), o.data(), static_cast<int64_t>(md));
  }
  // The answer depends on the last position alone, so one row is normalised and projected.
  float* last = x.data() + (m - 1) * d;
  layer_norm_rows(last, 1, d, dec_norm_.w.data(), dec_norm_.b.data(), 1e-5f);
  std::vector<float> logits(cfg_.vocab_size);
  // Each logit is the dot product of the final row with that token's embedding row.
  sgemm(false, true, 1, cfg_.vocab_size, d, 1.0f, last, d, tok_embd_.data(), d, 0.0f, logits.data(), cfg_.vocab_size);
  return logits;
}

// Picks the highest-scoring token at each step. Every window starts from a fresh prompt, so the
// language is the only thing carried from one to the next. Errors end the call without returning
// the text so far.
Result<std::string> whisper_decode_audio(
    WhisperModel& model, const text::Tokenizer& tok, const WhisperSpecialTokens& sp, const WhisperConfig& cfg,
    const std::vector<float>& filters, ThreadPool* pool, std::span<const float> samples,
    const std::function<bool(const std::string&)>& sink, std::vector<std::vector<uint32_t>>* window_ids) {
  std::string transcript;
  if (samples.empty()) return transcript;
  const uint32_t vocab = cfg.vocab_size;
  // Added to the logits at each step: 0 leaves a token alone, minus infinity keeps it from being
  // chosen over any finite score.
  std::vector<float> bias(vocab, 0.0f);
  auto suppress = [&](uint32_t id) {
    if (id < vocab) bias[id] = kNegInf;
  };
  for (uint32_t id : cfg.suppress_tokens) suppress(id);
  suppress(sp.sot);
  if (sp.transcribe) suppress(*sp.transcribe);
  if (sp.no_timestamps) suppress(*sp.no_timestamps);
  for (const auto& lang : sp.languages) suppress(lang.second);
  // Every id from the first timestamp to the end of the vocabulary is treated as a timestamp.
  if (sp.timestamp_begin)
    for (uint32_t id = *sp.timestamp_begin; id < vocab; ++id) suppress(id);

  // Rounds up, so one sample beyond a full window makes a second window whose remainder is zeros.
  const int64_t count = (static_cast<int64_t>(samples.size()) + kWindowSamples - 1) / kWindowSamples;
  std::vector<float> padded(static_cast<size_t>(count * kWindowSamples), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  std::vector<float> mel = log_mel_spectrogram(padded, filters, cfg.num_mel_bins, pool);
  wipe(padded);
  // The spectrogram is the recording in another form: wiped on every way out.
  const struct WipeOnExit {
    // Holds a reference and is declared after mel, so its destructor runs first, while the buffer
    // still exists.
    std::vector<float>& v;
    ~WipeOnExit() { wipe(v); }
  } mel_wipe{mel};
  // The distance between mel channels in the spectrogram. It must equal the frame count that
  // log_mel_spectrogram derived from padded, or encode would read the wrong rows.
  const int64_t frames = count * kWindowFrames;

  std::optional<uint32_t> language;
  // Generating at most half the target positions leaves room for the prompt. With 448 positions
  // and a prompt of 4, there are 224 steps and the longest sequence run is 227 tokens.
  const uint32_t steps = cfg.max_target_positions / 2;
  for (int64_t w = 0; w < count; ++w) {
    model.encode(mel.data() + w * kWindowFrames, frames);
    // The language is chosen once, from the first window, by comparing only the language tokens'
    // scores after the start token; later windows reuse it. With the cache on, the start token's
    // row is also reused by the prompt that follows.
    if (w == 0 && !sp.languages.empty()) {
      const uint32_t first[] = {sp.sot};
      auto logits = model.decode_cached(first);
      if (!logits) return std::unexpected(at_stage(std::move(logits).error(), "transcribe.detect.decode"));
      for (const auto& [index, id] : sp.languages) {
        if (id >= logits->size()) continue;
        // Later entries win ties and undefined comparisons.
        if (!language || !((*logits)[id] < (*logits)[*language])) language = id;
      }
      if (!language) language = sp.sot;
    }
    std::vector<uint32_t> seq{sp.sot};
    if (language) seq.push_back(*language);
    if (sp.transcribe) seq.push_back(*sp.transcribe);
    if (sp.no_timestamps) seq.push_back(*sp.no_timestamps);
    const size_t prompt = seq.size();
    for (uint32_t step = 0; step < steps; ++step) {
      auto logits = model.decode_cached(seq);
      if (!logits) return std::unexpected(at_stage(std::move(logits).error(), "transcribe.decode.forward"));
      for (uint32_t i = 0; i < vocab; ++i) (*logits)[i] += bias[i];
      // The end token is barred at the first step, so a window cannot stop before it has produced
      // a token.
      if (step == 0 && sp.eot < vocab) (*logits)[sp.eot] = kNegInf;
      // max_element returns the first of equal maxima, so ties go to the lower id.
      const uint32_t best = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
      // The end token is not appended, so it does not reach the ids or the text.
      if (best == sp.eot) break;
      seq.push_back(best);
    }
    std::vector<uint32_t> generated(seq.begin() + static_cast<std::ptrdiff_t>(prompt), seq.end());
    auto text = tok.decode(generated, true);
    if (!text) return std::unexpected(at_stage(std::move(text).error(), "transcribe.detokenize"));
    // Recorded before the empty-text test, so windows that yield no text still get an entry and
    // the list stays in step with the windows.
    if (window_ids) window_ids->push_back(generated);
    if (text->empty()) continue;
    transcript += *text;
    // A sink that returns true stops after this window, whose text is already in the transcript.
    if (sink && sink(*text)) break;
  }
  return transcript;
}

}  // namespace zuvo::ml::whisper
