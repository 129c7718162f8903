// The engine that hands generation and chat to an Ollama-style server on
// this machine: one non-streaming POST ("/api/generate" or "/api/chat") a
// new plain TCP connection, read with the HTTP codec. The endpoint file is
// read again for every operation, so a changed URL or model counts at once
// and a removed one makes every operation not_ready.
//
// Limits: 2 s to connect (first address only), 200 ms receive time-out
// between probe checks, 90 s of silence, 8 MiB of body. A failed read is
// deferred when the probe answers true, else timeout.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/inference/engine.h"
#include "core/inference/idle_watch.h"

namespace zuvo::inference {

inline constexpr uint64_t kProviderBodyLimit = 8ull * 1024 * 1024;
inline constexpr std::chrono::seconds kLoopbackIdleLimit{90};

// The compact request documents, members in byte order of their names.
std::string loopback_generate_body(const std::string& model, const std::string& prompt);
std::string chat_messages_body(const std::string& model, const std::string& system,
                               const std::vector<HistoryTurn>& turns);

class LoopbackEngine final : public InferenceEngine {
 public:
  // `clock`: the clock silence is measured on (the host's; tests move it).
  LoopbackEngine(std::filesystem::path settings_path, CancelProbe default_probe, MonotonicMs clock = {},
                 std::chrono::nanoseconds idle_limit = kLoopbackIdleLimit)
      : settings_path_(std::move(settings_path)), default_probe_(std::move(default_probe)), clock_(std::move(clock)),
        idle_limit_(idle_limit) {}

  InferResult<GenerateReply> generate(const GenerateRequest& request) override;

 private:
  InferResult<std::string> generate_one_shot(const std::string& prompt, const CancelProbe& probe);
  InferResult<std::string> run_chat(const std::string& system, const std::vector<HistoryTurn>& turns,
                                    const TextSink& sink, const CancelProbe& probe);

  std::filesystem::path settings_path_;
  CancelProbe default_probe_;
  MonotonicMs clock_;
  std::chrono::nanoseconds idle_limit_;
};

}  // namespace zuvo::inference
