// The one interface all AI work goes through, its error code and
// the stand-in for the in-process slot.
//
// Fourteen operations in a fixed order; an engine overrides what it does and
// takes the defaults for the rest (tags not_ready, queries false, releases do
// nothing, transcription no_model). A failure is exactly one
// InferenceErrorCode; the detail goes to the log, never to the caller. An
// engine is shared between worker threads and must be safe to call at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace zuvo::inference {

enum class InferenceErrorCode : uint8_t {
  NotReady = 0,
  FeatureOff = 1,
  VaultLocked = 2,
  NoModel = 3,
  ModelLoadFailed = 4,
  InferenceFailed = 5,
  TranscriptionFailed = 6,
  AudioTooLong = 7,
  Timeout = 8,
  Unreachable = 9,
  Refused = 10,
  RemoteBarred = 11,
  ConsentMissing = 12,
  NoCredential = 13,
  Unauthorized = 14,
  QuotaExhausted = 15,
  PolicyRefused = 16,
  EmptyCompletion = 17,
  LocalModelMissing = 18,
  Deferred = 19,
  RequestRejected = 20,
};
// "not_ready" ... "request_rejected": the name logs carry as error_kind.
std::string_view error_code_name(InferenceErrorCode code);
// "NotReady" ... "RequestRejected": the name the interface receives.
std::string_view error_code_interface_name(InferenceErrorCode code);

enum class TurnRole : uint8_t { User = 0, Assistant = 1 };
struct HistoryTurn {
  TurnRole role = TurnRole::User;
  std::string text;
};

// True asks the engine to stop; a stop is success with the text so far.
using TextSink = std::function<bool(std::string_view)>;
using SegmentSink = std::function<bool(std::string_view)>;
// Answers true once the job that asked for the work was cancelled.
using CancelProbe = std::shared_ptr<std::function<bool()>>;

struct ChatOutcome {
  std::string text;
  bool truncated = false;
};

template <typename T>
using InferResult = Result<T, InferenceErrorCode>;

class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;
  virtual InferResult<std::string> infer(const std::string& prompt) = 0;
  virtual InferResult<std::string> infer_limited(const std::string& prompt, size_t max_new_tokens) = 0;
  virtual InferResult<std::string> infer_cancellable(const std::string& prompt,
                                                     std::optional<size_t> max_new_tokens,
                                                     const CancelProbe& probe) = 0;
  virtual InferResult<std::string> chat(const std::string& system, const std::vector<HistoryTurn>& turns,
                                        const TextSink& sink, const CancelProbe& probe) = 0;
  virtual InferResult<ChatOutcome> chat_with_truncation(const std::string& system,
                                                        const std::vector<HistoryTurn>& turns,
                                                        const TextSink& sink, const CancelProbe& probe) = 0;
  virtual InferResult<std::string> infer_stream(const std::string& prompt, const TextSink& sink) = 0;
  virtual InferResult<std::string> chat_stream(const std::string& system, const std::vector<HistoryTurn>& turns,
                                               const TextSink& sink) = 0;
  virtual InferResult<std::string> infer_tags(const std::string& note_text, const std::function<bool()>& cancelled);
  virtual bool has_tag_model() const { return false; }
  virtual bool reports_model_ready() const { return false; }
  virtual void release_models() {}
  virtual void release_tag_model() {}
  virtual InferResult<std::string> transcribe(std::span<const float> samples);
  virtual InferResult<std::string> transcribe_segments(std::span<const float> samples, const SegmentSink& sink);
};

// The in-process slot until local models come: generation answers
// not_ready, every other operation its default.
class OnboardStandIn final : public InferenceEngine {
 public:
  InferResult<std::string> infer(const std::string&) override;
  InferResult<std::string> infer_limited(const std::string&, size_t) override;
  InferResult<std::string> infer_cancellable(const std::string&, std::optional<size_t>, const CancelProbe&) override;
  InferResult<std::string> chat(const std::string&, const std::vector<HistoryTurn>&, const TextSink&,
                                const CancelProbe&) override;
  InferResult<ChatOutcome> chat_with_truncation(const std::string&, const std::vector<HistoryTurn>&, const TextSink&,
                                                const CancelProbe&) override;
  InferResult<std::string> infer_stream(const std::string&, const TextSink&) override;
  InferResult<std::string> chat_stream(const std::string&, const std::vector<HistoryTurn>&, const TextSink&) override;
};

// A probe that never answers true.
CancelProbe never_cancelled();

}  // namespace zuvo::inference
