/*
 * Runs text generation, note tagging and speech transcription on models held in this process. Each
 * kind of work has its own model slot, filled on first use and kept until a release call empties
 * it. Work that uses or frees a model takes engine_lock_ first and then the slot's lock, so one
 * piece of model work runs at a time. Text requests become chat-template token ids, pass through
 * the model and are decoded after each token or once at the end. Failures are logged by stage and
 * leave as a bare InferenceErrorCode.
 */
#include "core/inference/in_process_engine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/inference/prompt_text.h"
#include "core/log.h"
#include "format/vault_io.h"
#include "ml/gguf/gguf.h"
#include "ml/models/qwen2.h"
#include "ml/text/sampler.h"
#include "ml/text/tokenizer.h"
#include "ml/thread_pool.h"
#include "ml/models/whisper.h"
#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::inference {

namespace fs = std::filesystem;

struct LoadedTextModel {
  ml::qwen2::Qwen2Model weights;
  ml::text::Tokenizer tokenizer;
  // The token that ends a reply. Unset when the tokenizer knows neither stop marker; a generation
  // then runs until its budget or its sink ends it.
  std::optional<uint32_t> eos_token;
};

struct LoadedSpeechModel {
  ml::whisper::WhisperModel model;
  ml::text::Tokenizer tokenizer;
  ml::whisper::WhisperConfig config;
  ml::whisper::WhisperSpecialTokens special;
  // Computed once from the config's num_mel_bins at load time and reused by each transcription.
  std::vector<float> filters;
};

namespace {

constexpr std::string_view kTarget = "zuvo::ai";
// The markers here are encoded with split-special off, unlike those in user text, so the template
// and the user's words have to be encoded as separate pieces.
constexpr std::string_view kOneShotPrefix =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
// Ends with an opened assistant turn, so that what the model continues with is the reply.
constexpr std::string_view kOneShotSuffix = "<|im_end|>\n<|im_start|>assistant\n";
constexpr std::string_view kSystemHeader = "<|im_start|>system\n";
constexpr std::string_view kEndOfTurn = "<|im_end|>\n";
constexpr std::string_view kUserHeader = "<|im_start|>user\n";
constexpr std::string_view kAssistantHeader = "<|im_start|>assistant\n";
// The names are used in the order open, read, build, tokenizer, and tell in the log which step of
// which model failed.
constexpr LoadStages kTagStages{"load_tag.open_gguf", "load_tag.read_gguf", "load_tag.from_gguf", "load_tag.tokenizer"};
constexpr LoadStages kGenerationStages{"load_gen.open_gguf", "load_gen.read_gguf", "load_gen.from_gguf",
                                       "load_gen.tokenizer"};

using Clock = std::chrono::steady_clock;

std::string elapsed_ms(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "é" is the
// bytes C3 A9 and counts as 1.
std::string char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return std::to_string(n);
}

void report_io_stage_failure(std::string_view stage, int err) {
  const auto kind = classify_io_error(io_error_from_errno(err, "open"));
  log_event(LogLevel::Error, kTarget,
            {{"message", "AI engine IO stage failed"}, {"stage", stage}, {"io_failure_kind", io_failure_kind_name(kind)}});
}

// The detail goes out only at Debug level, while the Error event names just the stage. The code is
// handed back unchanged so that a caller can log and return the failure in one expression.
InferenceErrorCode report_stage_failure(std::string_view stage, std::string_view detail, InferenceErrorCode code) {
  log_event(LogLevel::Error, kTarget, {{"message", "AI engine stage failed"}, {"stage", stage}});
  log_event(LogLevel::Debug, kTarget, {{"message", "AI engine stage failure detail"}, {"stage", stage}, {"detail", detail}});
  return code;
}

// Buffers that held a note's or a prompt's text, or its token ids, are
// wiped before their memory is given back.
void wipe(std::vector<uint32_t>& v) {
  // Wipes the whole capacity, not just size(), because elements dropped by an earlier shrink can
  // still lie in the spare room.
  if (v.capacity() != 0) secure_wipe(v.data(), v.capacity() * sizeof(uint32_t));
}

// The whole file as text, or the errno of what failed.
Result<std::string, int> read_text_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(errno);
  std::string out;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Must be worked out before fclose, which may change errno. fread need not set errno, so EIO
  // stands in when the stream reports an error and errno is 0.
  const int failed = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  if (failed) return std::unexpected(failed);
  return out;
}

// One piece of a prompt, appended to `ids`. Split-special on keeps marker
// text in user pieces from becoming marker tokens.
InferResult<void> encode_prompt_segment(ml::text::Tokenizer& tok, std::string_view text, bool split_special,
                                        std::string_view stage, std::vector<uint32_t>& ids) {
  tok.set_split_special(split_special);
  auto piece = tok.encode(text, /*add_special=*/false);
  // Switched back before the result is checked, so a failed encode does not leave the shared
  // tokenizer in split mode.
  tok.set_split_special(false);
  if (!piece) return std::unexpected(report_stage_failure(stage, piece.error().message, InferenceErrorCode::InferenceFailed));
  ids.insert(ids.end(), piece->begin(), piece->end());
  wipe(*piece);
  return {};
}

// A piece the user wrote: its markers removed, the cleaned copy wiped.
InferResult<void> encode_user_segment(ml::text::Tokenizer& tok, std::string_view text, std::string_view stage,
                                      std::vector<uint32_t>& ids) {
  std::string clean = sanitize_prompt_text(text);
  auto encoded = encode_prompt_segment(tok, clean, true, stage, ids);
  // Runs before the result is returned, so the cleaned copy is wiped on failure as well.
  wipe_string(clean);
  return encoded;
}

// The one-shot prompt: the template around the user's text, which is
// encoded apart with special tokens split as in a chat.
InferResult<std::vector<uint32_t>> encode_one_shot_prompt(ml::text::Tokenizer& tok, const std::string& prompt,
                                                          std::string_view stage) {
  std::vector<uint32_t> ids;
  TRY_VOID(encode_prompt_segment(tok, kOneShotPrefix, false, stage, ids));
  TRY_VOID(encode_user_segment(tok, prompt, stage, ids));
  TRY_VOID(encode_prompt_segment(tok, kOneShotSuffix, false, stage, ids));
  return ids;
}

// Builds the system block, one block per turn in the given order, and an open assistant header at
// the end. An empty system text still gets its header and end marker. For one user turn the pieces
// are system header, system, end, user header, text, end, assistant header.
InferResult<std::vector<uint32_t>> encode_chat_prompt(ml::text::Tokenizer& tok, const std::string& system,
                                                      const std::vector<HistoryTurn>& turns) {
  constexpr std::string_view stage = "chat.encode";
  std::vector<uint32_t> ids;
  TRY_VOID(encode_prompt_segment(tok, kSystemHeader, false, stage, ids));
  TRY_VOID(encode_user_segment(tok, system, stage, ids));
  TRY_VOID(encode_prompt_segment(tok, kEndOfTurn, false, stage, ids));
  for (const auto& turn : turns) {
    TRY_VOID(encode_prompt_segment(tok, turn.role == TurnRole::User ? kUserHeader : kAssistantHeader, false, stage, ids));
    TRY_VOID(encode_user_segment(tok, turn.text, stage, ids));
    TRY_VOID(encode_prompt_segment(tok, kEndOfTurn, false, stage, ids));
  }
  TRY_VOID(encode_prompt_segment(tok, kAssistantHeader, false, stage, ids));
  return ids;
}

// Runs the model once over `input` at `pos` and draws the next token.
InferResult<uint32_t> next_token(LoadedTextModel& m, ml::text::Sampler& sampler, std::span<const uint32_t> input,
                                 int64_t pos, std::string_view forward_stage) {
  // pos must be the number of tokens already fed in this generation, so that the input is placed
  // right after them.
  auto logits = m.weights.forward(input, pos);
  if (!logits)
    return std::unexpected(report_stage_failure(forward_stage, logits.error().message, InferenceErrorCode::InferenceFailed));
  return sampler.sample(*logits);
}

// Decodes after every token and hands the sink what was added to the text;
// a step that changes earlier text hands nothing.
InferResult<std::string> generate_streaming(LoadedTextModel& m, const std::vector<uint32_t>& prompt, size_t budget,
                                            const TextSink& sink) {
  // With no tokens there is nothing to run forward; the result is an empty success.
  if (prompt.empty()) return std::string();
  // A new sampler with the same seed is made for each generation, so no random state carries over
  // from one reply to the next.
  ml::text::Sampler sampler(kSamplingSeed, kSamplingTemperature);
  std::vector<uint32_t> input = prompt;
  std::vector<uint32_t> generated;
  std::string emitted;
  int64_t pos = 0;
  for (size_t step = 0; step < budget; ++step) {
    auto token = TRY(next_token(m, sampler, input, pos, "infer_stream.forward"));
    // Breaks before the push, so the stop token never enters the decoded text.
    if (m.eos_token && token == *m.eos_token) break;
    generated.push_back(token);
    // The whole reply is decoded again at each step because one character may be spread over
    // several tokens, which decoding the new token alone could not join.
    auto text = m.tokenizer.decode(generated, /*skip_special=*/true);
    if (!text) return std::unexpected(InferenceErrorCode::InferenceFailed);
    std::string piece;
    // If "ab" was decoded before and the text is now "abc", the piece is "c". If the old text is
    // no longer a prefix, the piece stays empty.
    if (text->size() >= emitted.size() && std::string_view(*text).starts_with(emitted))
      piece = text->substr(emitted.size());
    // Replaced even when no piece was handed out, so the next step compares against the newest
    // decode.
    emitted = std::move(*text);
    // A stop asked for by the sink is a success. The token just decoded stays in the returned
    // text.
    if (!piece.empty() && sink && sink(piece)) break;
    // Advance by what was just fed, before input is replaced by the new token. A 10-token prompt
    // is fed at position 0, the first new token at 10 and the second at 11.
    pos += static_cast<int64_t>(input.size());
    input.assign(1, token);
  }
  return emitted;
}

// The closing event of one generation under `op`: `done` with its time,
// budget (a one-shot decoded at the end only) and length, or `failed` with
// the code's name.
void log_generation(const InferResult<std::string>& out, Clock::time_point start, std::string_view op,
                    std::string_view done, std::string_view failed, std::optional<size_t> budget = std::nullopt) {
  if (!out) {
    log_event(LogLevel::Error, kTarget, {{"message", failed}, {"op", op}, {"error_kind", error_code_name(out.error())}});
    return;
  }
  // Only the length of the reply is logged, never its text.
  const std::string ms = elapsed_ms(start), chars = char_count(*out);
  if (budget)
    log_event(LogLevel::Info, kTarget,
              {{"message", done},
               {"op", op},
               {"elapsed_ms", ms},
               {"max_new_tokens", std::to_string(*budget)},
               {"out_chars", chars}});
  else
    log_event(LogLevel::Info, kTarget, {{"message", done}, {"op", op}, {"elapsed_ms", ms}, {"out_chars", chars}});
}

// The whole reply decoded once at the end.
InferResult<std::string> one_shot(LoadedTextModel* m, const std::string& prompt, size_t budget) {
  const auto start = Clock::now();
  // TRY returns from the function around it. Keeping the work in a lambda means a failed encode or
  // forward step still reaches log_generation below.
  auto run = [&]() -> InferResult<std::string> {
    auto ids = TRY(encode_one_shot_prompt(m->tokenizer, prompt, "infer.encode"));
    ml::text::Sampler sampler(kSamplingSeed, kSamplingTemperature);
    std::vector<uint32_t> input = ids, generated;
    int64_t pos = 0;
    for (size_t step = 0; step < budget; ++step) {
      auto token = TRY(next_token(*m, sampler, input, pos, "infer.forward"));
      // Here the stop token is stored before the break; decoding with skip_special is relied on to
      // leave it out of the text.
      generated.push_back(token);
      if (m->eos_token && token == *m->eos_token) break;
      pos += static_cast<int64_t>(input.size());
      input.assign(1, token);
    }
    auto text = m->tokenizer.decode(generated, /*skip_special=*/true);
    if (!text) return std::unexpected(InferenceErrorCode::InferenceFailed);
    return std::move(*text);
  };
  auto out = run();
  log_generation(out, start, "infer", "inference complete", "inference failed", budget);
  return out;
}

InferResult<std::string> one_shot_streaming(LoadedTextModel* m, const std::string& prompt, size_t budget,
                                            const TextSink& sink) {
  const auto start = Clock::now();
  auto out = [&]() -> InferResult<std::string> {
    auto ids = TRY(encode_one_shot_prompt(m->tokenizer, prompt, "infer_stream.encode"));
    return generate_streaming(*m, ids, budget, sink);
  }();
  log_generation(out, start, "infer_stream", "streamed inference complete", "streamed inference failed");
  return out;
}

InferResult<std::string> chat_streaming(LoadedTextModel* m, const std::string& system,
                                        const std::vector<HistoryTurn>& turns, size_t budget, const TextSink& sink) {
  // Encoding happens outside the timed part. If it fails, the stage failure has been logged but no
  // closing chat_stream event follows.
  auto ids = TRY(encode_chat_prompt(m->tokenizer, system, turns));
  const auto start = Clock::now();
  auto out = generate_streaming(*m, ids, budget, sink);
  log_generation(out, start, "chat_stream", "streamed chat complete", "streamed chat failed");
  return out;
}

}  // namespace

// Cuts after n UTF-8 characters and never inside one. For "héllo" and n = 2 the bytes h and C3 are
// counted, A9 is skipped, and the first l at byte 3 ends the scan, giving the 3 bytes of "hé". A
// text with n characters or fewer comes back whole. The result points into the caller's text and
// must not outlive it.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

InProcessEngine::InProcessEngine(std::optional<ModelStore> store, const std::optional<fs::path>& resources)
    : store_(std::move(store)) {
  // Without a resources folder both defaults stay unset, and tagging and transcription depend on
  // what the store records.
  if (resources) {
    default_transcription_model_ = existing_model_path(*resources, "models", "whisper", "model.gguf");
    default_tag_model_ = existing_model_path(*resources, "models", "tag", "model.gguf");
  }
  log_event(LogLevel::Info, kTarget, {{"message", "AI compute device selected"}, {"device", "cpu"}});
}

// Defined here because the loaded model types are complete only in this file, and destroying an
// owning pointer needs the complete type.
InProcessEngine::~InProcessEngine() = default;

InferResult<LoadedTextModel> InProcessEngine::load_text_model(const fs::path& path, const LoadStages& stages) {
  // The tokenizer must lie beside the model file. A bare name such as "m.gguf" has no parent, so
  // "./tokenizer.json" is used.
  const fs::path tokenizer_path = (path.has_parent_path() ? path.parent_path() : fs::path(".")) / "tokenizer.json";
  auto file = ml::gguf::open_file(path);
  if (!file) {
    // A file that cannot be opened gives NotReady, with the errno classified for the log. A file
    // that opens but cannot be read as GGUF gives InferenceFailed.
    if (file.error().kind == ml::ErrorKind::Unopened) {
      report_io_stage_failure(stages.open, file.error().sys_errno);
      return std::unexpected(InferenceErrorCode::NotReady);
    }
    return std::unexpected(report_stage_failure(stages.read, file.error().message, InferenceErrorCode::InferenceFailed));
  }
  // Created on first need and reused by later models. engine_lock_, held by generate, infer_tags
  // and transcribe, keeps two threads from creating it at once.
  if (!pool_) pool_ = std::make_unique<ml::ThreadPool>();
  auto weights = ml::qwen2::Qwen2Model::from_gguf(*file, pool_.get());
  // Closed before weights is checked, so a failed build gives the file back too.
  file->close();
  if (!weights) return std::unexpected(report_stage_failure(stages.build, weights.error().message, InferenceErrorCode::InferenceFailed));
  auto tokenizer = ml::text::Tokenizer::from_file(tokenizer_path);
  if (!tokenizer)
    return std::unexpected(report_stage_failure(stages.tokenizer, tokenizer.error().message, InferenceErrorCode::InferenceFailed));
  // The templates end each turn with <|im_end|>, so it is the preferred stop token; <|endoftext|>
  // is used only when the vocabulary lacks it.
  std::optional<uint32_t> eos = tokenizer->token_to_id("<|im_end|>");
  if (!eos) eos = tokenizer->token_to_id("<|endoftext|>");
  return LoadedTextModel{std::move(*weights), std::move(*tokenizer), eos};
}

InferResult<LoadedTextModel> InProcessEngine::load_generation_model() {
  const auto start = Clock::now();
  // Unlike tagging and transcription, generation has no bundled default to fall back on: without a
  // store there is no model.
  if (!store_) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "no generation (text) model selected — pick a .gguf in Settings → AI"}, {"stage", "load_gen"}});
    return std::unexpected(InferenceErrorCode::NotReady);
  }
  auto path = store_->recorded_model_path_checked(ModelRole::Generation);
  if (!path) {
    // Kept apart from other store errors so that the caller can tell a model that was chosen and
    // has vanished from one that was never chosen.
    if (path.error().kind == ModelStoreError::Kind::RecordedModelMissing) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "the recorded generation model is no longer on this device — pick one again in Settings → AI"},
                 {"stage", "load_gen.marker_stale"}});
      return std::unexpected(InferenceErrorCode::LocalModelMissing);
    }
    log_event(LogLevel::Error, kTarget,
              {{"message", "could not resolve the generation model path"},
               {"stage", "load_gen.resolve"},
               {"error_kind", model_store_error_log_text(path.error())}});
    return std::unexpected(InferenceErrorCode::NotReady);
  }
  // The outer Result says whether the lookup worked; the inner optional is empty when nothing was
  // recorded.
  if (!*path) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "no generation (text) model selected — pick a .gguf in Settings → AI"}, {"stage", "load_gen"}});
    return std::unexpected(InferenceErrorCode::NotReady);
  }
  log_event(LogLevel::Info, kTarget, {{"message", "loading generation model (first use)…"}, {"stage", "load_gen"}});
  auto model = TRY(load_text_model(**path, kGenerationStages));
  log_event(LogLevel::Info, kTarget,
            {{"message", "generation model loaded"}, {"stage", "load_gen"}, {"elapsed_ms", elapsed_ms(start)}});
  return model;
}

InferResult<LoadedTextModel*> InProcessEngine::ensure_generation_model() {
  // On failure TRY returns before the assignment, so the slot stays empty and the next call tries
  // the load again. The pointer handed out is valid only until the slot is reset, so callers must
  // hold generation_lock_ while they use it.
  if (!generation_) generation_ = std::make_unique<LoadedTextModel>(TRY(load_generation_model()));
  return generation_.get();
}

InferResult<GenerateReply> InProcessEngine::generate(const GenerateRequest& request) {
  // An unset budget takes kGenerationBudget, a larger one is cut down to it, and 0 becomes 1, so
  // at least one forward step runs.
  const size_t budget = !request.max_new_tokens   ? kGenerationBudget
                        : *request.max_new_tokens == 0 ? 1
                                                       : std::min(*request.max_new_tokens, kGenerationBudget);
  // The engine lock comes before the slot lock here and in the other methods. Taking them in the
  // opposite order anywhere could deadlock two threads.
  std::lock_guard engine(engine_lock_);
  std::lock_guard cell(generation_lock_);
  LoadedTextModel* m = TRY(ensure_generation_model());
  // The request's probe is not asked: a generation runs to its stop token
  // or budget, and only a streaming sink can end it early.
  InferResult<std::string> text;
  // A request without a prompt is a chat even when it has no turns. A sink on a one-shot selects
  // decoding after each token; without one the text is decoded once at the end.
  if (!request.prompt) text = chat_streaming(m, request.system, request.turns, budget, request.sink);
  else if (request.sink) text = one_shot_streaming(m, *request.prompt, budget, request.sink);
  else text = one_shot(m, *request.prompt, budget);
  if (!text) return std::unexpected(text.error());
  return GenerateReply{std::move(*text), false};
}

InferResult<LoadedSpeechModel> InProcessEngine::load_transcription_model() {
  const auto start = Clock::now();
  std::optional<fs::path> path;
  if (store_) {
    auto recorded = store_->read_recorded_model_path(ModelRole::Transcription);
    // A failed lookup ends the load instead of falling back, so the bundled model does not
    // silently replace one the user may have picked. The default is used only when nothing is
    // recorded or there is no store.
    if (!recorded) {
      log_event(LogLevel::Error, kTarget,
                {{"message", "could not resolve the transcription model path"},
                 {"stage", "load_transcription.resolve"},
                 {"error_kind", "io"}});
      return std::unexpected(InferenceErrorCode::ModelLoadFailed);
    }
    path = std::move(*recorded);
  }
  if (!path) path = default_transcription_model_;
  if (!path) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "no transcription model — no override picked and no bundled default present"},
               {"stage", "load_transcription"}});
    return std::unexpected(InferenceErrorCode::NoModel);
  }
  log_event(LogLevel::Info, kTarget, {{"message", "loading transcription model (first use)…"}, {"stage", "load_transcription"}});
  const fs::path folder = path->has_parent_path() ? path->parent_path() : fs::path(".");
  // Read before the model is opened, because building the model needs the parsed config. It must
  // lie in the model's folder, as tokenizer.json must.
  auto config_text = read_text_file(folder / "config.json");
  if (!config_text) {
    report_io_stage_failure("load_transcription.read_config", config_text.error());
    return std::unexpected(InferenceErrorCode::ModelLoadFailed);
  }
  // From here on failures give TranscriptionFailed. The lookup and config read above give
  // ModelLoadFailed, and having no model at all gives NoModel.
  constexpr auto failed = InferenceErrorCode::TranscriptionFailed;
  auto config = ml::whisper::parse_whisper_config(*config_text);
  if (!config) return std::unexpected(report_stage_failure("load_transcription.parse_config", config.error().message, failed));
  auto file = ml::gguf::open_file(*path);
  if (!file) return std::unexpected(report_stage_failure("load_transcription.from_gguf", file.error().message, failed));
  auto model = ml::whisper::WhisperModel::from_gguf(*file, *config);
  file->close();
  if (!model) return std::unexpected(report_stage_failure("load_transcription.build_model", model.error().message, failed));
  auto tokenizer = ml::text::Tokenizer::from_file(folder / "tokenizer.json");
  if (!tokenizer)
    return std::unexpected(report_stage_failure("load_transcription.tokenizer", tokenizer.error().message, failed));
  auto special = ml::whisper::whisper_special_tokens(*tokenizer);
  if (!special) return std::unexpected(report_stage_failure(special.error().stage, special.error().message, failed));
  auto filters = ml::whisper::whisper_mel_filters(config->num_mel_bins);
  log_event(LogLevel::Info, kTarget,
            {{"message", "transcription model loaded"}, {"stage", "load_transcription"}, {"elapsed_ms", elapsed_ms(start)}});
  return LoadedSpeechModel{std::move(*model), std::move(*tokenizer), std::move(*config), std::move(*special),
                           std::move(filters)};
}

InferResult<std::string> InProcessEngine::transcribe(std::span<const float> samples, const SegmentSink& sink) {
  std::lock_guard engine(engine_lock_);
  std::lock_guard cell(transcription_lock_);
  // A failed load returns here with the slot still empty, so a later call starts the load afresh.
  if (!transcription_) transcription_ = std::make_unique<LoadedSpeechModel>(TRY(load_transcription_model()));
  // The speech model is built without the pool, so it may not exist yet if no text model was
  // loaded before.
  if (!pool_) pool_ = std::make_unique<ml::ThreadPool>();
  LoadedSpeechModel& m = *transcription_;
  const auto start = Clock::now();
  // The wrapper lets sink be empty: it then answers false for each segment and decoding goes on to
  // the end.
  auto out = ml::whisper::whisper_decode_audio(m.model, m.tokenizer, m.special, m.config, m.filters, pool_.get(),
                                               samples, [&sink](const std::string& text) { return sink && sink(text); });
  if (!out) {
    report_stage_failure(out.error().stage, out.error().message, InferenceErrorCode::TranscriptionFailed);
    log_event(LogLevel::Error, kTarget,
              {{"message", "transcription failed"},
               {"op", "transcribe"},
               {"error_kind", error_code_name(InferenceErrorCode::TranscriptionFailed)}});
    return std::unexpected(InferenceErrorCode::TranscriptionFailed);
  }
  log_event(LogLevel::Info, kTarget,
            {{"message", "transcription complete"},
             {"op", "transcribe"},
             {"elapsed_ms", elapsed_ms(start)},
             {"out_chars", char_count(*out)}});
  return std::move(*out);
}

// Waits on engine_lock_ until running model work has finished, so no model is freed while in use.
// The slots are only emptied; the next request loads its model again.
void InProcessEngine::release_models() {
  std::lock_guard engine(engine_lock_);
  {
    std::lock_guard cell(generation_lock_);
    generation_.reset();
  }
  {
    std::lock_guard cell(transcription_lock_);
    transcription_.reset();
  }
  {
    std::lock_guard cell(tag_lock_);
    tag_.reset();
  }
}

void InProcessEngine::release_tag_model() {
  std::lock_guard engine(engine_lock_);
  std::lock_guard cell(tag_lock_);
  tag_.reset();
}

bool InProcessEngine::has_tag_model() const {
  if (!store_) return default_tag_model_.has_value();
  auto path = store_->read_recorded_model_path(ModelRole::Tag);
  // A failed lookup answers false even when a bundled model exists, matching load_tag_model, which
  // also gives up in that case.
  if (!path) return false;
  return path->has_value() || default_tag_model_.has_value();
}

InferResult<LoadedTextModel> InProcessEngine::load_tag_model() {
  const auto start = Clock::now();
  std::optional<fs::path> path;
  if (store_) {
    auto recorded = store_->read_recorded_model_path(ModelRole::Tag);
    if (!recorded) {
      log_event(LogLevel::Error, kTarget,
                {{"message", "could not resolve the auto-tag model path"},
                 {"stage", "load_tag.resolve"},
                 {"error_kind", "io"}});
      return std::unexpected(InferenceErrorCode::NotReady);
    }
    path = std::move(*recorded);
  }
  // Reached with no path when there is no store or the store records no tag model; only then does
  // the bundled one count.
  if (!path) path = default_tag_model_;
  if (!path) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "no auto-tag model: none bundled and none downloaded or side-loaded"}, {"stage", "load_tag"}});
    return std::unexpected(InferenceErrorCode::NotReady);
  }
  log_event(LogLevel::Info, kTarget, {{"message", "loading auto-tag model (first use)…"}, {"stage", "load_tag"}});
  auto model = TRY(load_text_model(*path, kTagStages));
  log_event(LogLevel::Info, kTarget,
            {{"message", "auto-tag model loaded"}, {"stage", "load_tag"}, {"elapsed_ms", elapsed_ms(start)}});
  return model;
}

InferResult<std::string> InProcessEngine::infer_tags(const std::string& note_text,
                                                     const std::function<bool()>& cancelled) {
  // An empty cancelled function means the job cannot be cancelled.
  auto stop = [&] { return cancelled && cancelled(); };
  if (stop()) return std::string();
  std::lock_guard engine(engine_lock_);
  // Asked again because waiting for engine_lock_ can last as long as another generation. A job
  // cancelled meanwhile ends as an empty success before any model is loaded.
  if (stop()) return std::string();
  std::lock_guard cell(tag_lock_);
  if (!tag_) tag_ = std::make_unique<LoadedTextModel>(TRY(load_tag_model()));
  LoadedTextModel& m = *tag_;
  // Declared outside the lambda so that the wipe below covers each way out of it.
  std::vector<uint32_t> ids;
  auto out = [&]() -> InferResult<std::string> {
    // Only the first kTagInputChars characters of the note are used, which bounds the length of
    // the prompt.
    std::vector<HistoryTurn> turns{HistoryTurn{TurnRole::User, std::string(first_chars(note_text, kTagInputChars))}};
    auto encoded = encode_chat_prompt(m.tokenizer, std::string(kTagInstruction), turns);
    // Must come before TRY, which would return on a failed encode and leave this copy of the note
    // unwiped.
    wipe_string(turns.front().text);
    ids = TRY(std::move(encoded));
    const auto start = Clock::now();
    // The text pieces are ignored; the sink serves only to ask for cancellation. It is called when
    // a step adds text, and a stop returns the tags so far as a success.
    auto reply = TRY(generate_streaming(m, ids, kTagBudget, [&](std::string_view) { return stop(); }));
    log_event(LogLevel::Info, kTarget,
              {{"message", "tag suggestion complete"},
               {"op", "infer_tags"},
               {"elapsed_ms", elapsed_ms(start)},
               {"prompt_tokens", std::to_string(ids.size())},
               {"max_new_tokens", std::to_string(kTagBudget)},
               {"out_chars", char_count(reply)}});
    return reply;
  }();
  wipe(ids);
  if (!out)
    log_event(LogLevel::Error, kTarget,
              {{"message", "tag suggestion failed"}, {"op", "infer_tags"}, {"error_kind", error_code_name(out.error())}});
  return out;
}

}  // namespace zuvo::inference
