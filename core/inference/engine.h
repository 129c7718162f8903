// The one interface all AI work goes through and its error code.
//
// Generation is one request-shaped call every engine answers; for the rest
// an engine overrides what it does and takes the defaults (tags not_ready,
// queries false, releases do nothing, transcription no_model). A failure is exactly one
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

// One generation. With `prompt` set it is a one-shot under the engine's own
// template (a remote provider gets it as the one user turn of an empty
// system); unset, a chat of `system` and `turns`. Unset fields take the
// engine's own: its budget, the cancel probe it was built with, no sink.
// Only the in-process engine counts `max_new_tokens`; a server or provider
// keeps its own bound.
struct GenerateRequest {
  std::optional<std::string> prompt = std::nullopt;
  std::string system = {};
  std::vector<HistoryTurn> turns = {};
  std::optional<size_t> max_new_tokens = std::nullopt;
  CancelProbe cancel = {};
  TextSink sink = {};
};

// `truncated`: the provider said it cut the reply at a token bound (only
// the remote engine reports it).
struct GenerateReply {
  std::string text;
  bool truncated = false;
};

template <typename T>
using InferResult = Result<T, InferenceErrorCode>;

class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;
  virtual InferResult<GenerateReply> generate(const GenerateRequest& request) = 0;
  virtual InferResult<std::string> infer_tags(const std::string& note_text, const std::function<bool()>& cancelled);
  virtual bool has_tag_model() const { return false; }
  virtual bool reports_model_ready() const { return false; }
  virtual void release_models() {}
  virtual void release_tag_model() {}
  // 16 kHz mono samples to text; each decoded segment goes to `sink` (may
  // be empty) as soon as it is ready, and the sink may stop the rest.
  virtual InferResult<std::string> transcribe(std::span<const float> samples, const SegmentSink& sink);
};

// A probe that never answers true.
CancelProbe never_cancelled();

}  // namespace zuvo::inference
