// The in-process engine: Qwen2 GGUF language models run on the processor,
// inside the program.
//
// The generation model is the file recorded for the generation role, with
// the "tokenizer.json" beside it; it is loaded on first use and kept until
// a release. Every model operation takes the engine lock, then the lock of
// the one model cell it uses, and holds both to its end, so the engine
// serves one operation at a time.
//
// Prompts are ChatML, encoded piece by piece: the template's markers are
// special tokens, the user's text is encoded with special tokens split, so
// a note holding "<|im_end|>" or "<tool_call>" stays plain text. Sampling
// is the whole softmax at temperature 0.7 from a sampler seeded afresh with
// 299792458, so equal requests give equal texts. The attention cache holds
// the prompt and the budget within the model's context length; past it the
// request fails with inference_failed. A request's token limit is capped at
// 512 (0 counts as 1). A one-shot without a sink is decoded once at the end;
// with one, and a chat always, the text is decoded after every token and
// each new piece goes to the sink, which may stop the rest.
//
// Transcription runs the Whisper model recorded for the transcription role
// (else the shipped one), with the "config.json" and "tokenizer.json"
// beside it, over 30-second windows of 16 kHz samples; each window's text
// goes to the sink as soon as it is decoded, and the sink may stop the rest.
// The tag model is the file recorded for the tag role (or the shipped one),
// loaded on the first suggestion and dropped by release_tag_model; it reads
// the first 8000 characters of the text under the tag instruction and
// writes at most 28 tokens, stopping early when the probe says so.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inference/engine.h"
#include "core/inference/model_store.h"

namespace zuvo::ml {
class ThreadPool;
}

namespace zuvo::inference {

inline constexpr double kSamplingTemperature = 0.7;
inline constexpr uint64_t kSamplingSeed = 299792458;
inline constexpr size_t kGenerationBudget = 512;
inline constexpr size_t kTagBudget = 28;
inline constexpr size_t kTagInputChars = 8000;
inline constexpr std::string_view kTagInstruction =
    "You suggest short topical tags for a note. Reply with a lowercase, comma-separated list of tags and nothing "
    "else. Write the tags in the same language as the note.";

// The first `n` characters (code points) of UTF-8 `text`, never splitting one.
std::string_view first_chars(std::string_view text, size_t n);

struct LoadedTextModel;
struct LoadedSpeechModel;

// Stage names under which one loader logs its failures.
struct LoadStages {
  std::string_view open, read, build, tokenizer;
};

class InProcessEngine final : public InferenceEngine {
 public:
  // No store (no data folders): generation answers not_ready. No cancel
  // probe is asked: a one-shot request runs to its stop token or budget.
  InProcessEngine(std::optional<ModelStore> store, const std::optional<std::filesystem::path>& resources);
  ~InProcessEngine() override;

  InferResult<GenerateReply> generate(const GenerateRequest& request) override;
  InferResult<std::string> transcribe(std::span<const float> samples, const SegmentSink& sink) override;
  void release_models() override;
  InferResult<std::string> infer_tags(const std::string& note_text, const std::function<bool()>& cancelled) override;
  bool has_tag_model() const override;
  void release_tag_model() override;

 private:
  InferResult<LoadedSpeechModel> load_transcription_model();
  InferResult<LoadedTextModel*> ensure_generation_model();
  InferResult<LoadedTextModel> load_generation_model();
  InferResult<LoadedTextModel> load_tag_model();
  InferResult<LoadedTextModel> load_text_model(const std::filesystem::path& path, const LoadStages& stages);

  std::optional<ModelStore> store_;
  std::optional<std::filesystem::path> default_transcription_model_;
  std::optional<std::filesystem::path> default_tag_model_;
  std::mutex engine_lock_;
  std::mutex generation_lock_;
  std::mutex transcription_lock_;
  std::mutex tag_lock_;
  std::unique_ptr<LoadedTextModel> generation_;
  std::unique_ptr<LoadedSpeechModel> transcription_;
  std::unique_ptr<ml::ThreadPool> pool_;
  std::unique_ptr<LoadedTextModel> tag_;
};

}  // namespace zuvo::inference
