/*
 * Holds the two spellings of each error code and the answers an engine gives for work it does not
 * override. Both name tables are indexed by the numeric value of InferenceErrorCode, so a new code
 * needs an entry at the same position in each of them.
 */
#include "core/inference/engine.h"

#include <array>

namespace zuvo::inference {

namespace {
constexpr std::array<std::string_view, 21> kNames = {
    "not_ready",         "feature_off",    "vault_locked",         "no_model",       "model_load_failed",
    "inference_failed",  "transcription_failed", "audio_too_long", "timeout",        "unreachable",
    "refused",           "remote_barred",  "consent_missing",      "no_credential",  "unauthorized",
    "quota_exhausted",   "policy_refused", "empty_completion",     "local_model_missing", "deferred",
    "request_rejected"};
constexpr std::array<std::string_view, 21> kInterfaceNames = {
    "NotReady",        "FeatureOff",     "VaultLocked",         "NoModel",        "ModelLoadFailed",
    "InferenceFailed", "TranscriptionFailed", "AudioTooLong",   "Timeout",        "Unreachable",
    "Refused",         "RemoteBarred",   "ConsentMissing",      "NoCredential",   "Unauthorized",
    "QuotaExhausted",  "PolicyRefused",  "EmptyCompletion",     "LocalModelMissing", "Deferred",
    "RequestRejected"};
}  // namespace

// The checked at() throws std::out_of_range for a value past the tables, such as 21, instead of
// reading beyond them.
std::string_view error_code_name(InferenceErrorCode code) { return kNames.at(static_cast<size_t>(code)); }
std::string_view error_code_interface_name(InferenceErrorCode code) {
  return kInterfaceNames.at(static_cast<size_t>(code));
}

InferResult<std::string> InferenceEngine::infer_tags(const std::string&, const std::function<bool()>&) {
  return std::unexpected(InferenceErrorCode::NotReady);
}
InferResult<std::string> InferenceEngine::transcribe(std::span<const float>, const SegmentSink&) {
  return std::unexpected(InferenceErrorCode::NoModel);
}

// One probe is built on the first call and shared by later callers. It is never null, so it can be
// called without a check.
CancelProbe never_cancelled() {
  static const CancelProbe probe = std::make_shared<std::function<bool()>>([] { return false; });
  return probe;
}

}  // namespace zuvo::inference
