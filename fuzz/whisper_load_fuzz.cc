// fuzz-deps: zuvo_ml_models
// A speech model from outside: config.json's text, a NUL, then the GGUF
// file. The configuration parses or fails, the model builds from the file or
// fails with a message, and one that builds gets its filterbank.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "ml/models/whisper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::ml;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (!nul) return 0;
  auto cfg = whisper::parse_whisper_config(
      std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(nul - data)));
  if (!cfg) {
    if (cfg.error().message.empty()) std::abort();
    return 0;
  }
  auto file = gguf::read_bytes(std::span(nul + 1, size - static_cast<size_t>(nul + 1 - data)));
  if (!file) return 0;
  auto model = whisper::WhisperModel::from_gguf(*file, *cfg);
  if (!model) {
    if (model.error().message.empty()) std::abort();
    return 0;
  }
  const std::vector<float> filters = whisper::whisper_mel_filters(cfg->num_mel_bins);
  if (filters.size() != static_cast<size_t>(cfg->num_mel_bins) * whisper::kBins) std::abort();
  return 0;
}
