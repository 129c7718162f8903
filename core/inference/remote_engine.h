// The remote provider engine: one HTTPS chat request a call to the provider
// the active vault's settings name, in the Ollama dialect ("ollama-cloud")
// or the OpenAI-compatible one (the three others). Settings, provider and
// key are read afresh for every request; nothing is kept between requests.
//
// Transport: a fresh connection a request (the first resolved address, 10 s
// to connect, or through the Tor proxy when routing is on; refused with no
// I/O at all while the proxy is not ready), the handshake within the first
// write, 200 ms socket time-outs under a 120 s idle deadline, at most 8 MiB
// of body. The key travels only in the Authorization line; no log event
// carries the key, a prompt or a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/codec.h"
#include "core/inference/engine.h"
#include "core/inference/idle_watch.h"
#include "core/inference/provider_replies.h"
#include "core/inference/state.h"

namespace zuvo::inference {

inline constexpr std::string_view kAiLogTarget = "zuvo::ai";
inline constexpr std::chrono::seconds kProviderIdleLimit{120};

// Where a connection to `host` goes: the host itself on 443, or in test
// builds the loopback address and port ZUVO_TEST_PROVIDER_PEERS names for it
// ("host=address:port,...").
std::pair<std::string, uint16_t> connect_target(std::string_view host);

enum class ProviderFailure : uint8_t {
  Unreachable = 0,
  Refused = 1,
  Timeout = 2,
  TlsNotTrusted = 3,
  Exchange = 4,
  Unauthorized = 5,
  QuotaExhausted = 6,
  RequestRejected = 7,
  Cancelled = 8,
};
std::string_view provider_failure_name(ProviderFailure f);
InferenceErrorCode provider_failure_code(ProviderFailure f);

std::string_view provider_host(RemoteProvider p);
std::string_view provider_chat_path(RemoteProvider p);
std::string_view provider_models_path(RemoteProvider p);
// "zuvo" and 32 hex digits, once a process.
const std::string& ai_session_id();

// The chat request body: members sorted, "max_tokens" (OpenAI-compatible)
// or "options" (Ollama) only when `limited`, "provider" for "openrouter".
std::string build_provider_request_body(RemoteProvider p, const std::string& model, const std::string& system,
                                        const std::vector<HistoryTurn>& turns, bool limited);
InferResult<std::string> parse_provider_reply(RemoteProvider p, std::string_view body);
bool reply_truncated(RemoteProvider p, std::string_view body);

// One request: POST the body to the chat path, or GET the model list.
Result<std::vector<uint8_t>, ProviderFailure> provider_exchange(RemoteProvider p, http::HttpMethod method,
                                                                std::string_view body, std::string_view key,
                                                                const CancelProbe& cancel, const MonotonicMs& clock = {},
                                                                std::chrono::nanoseconds idle_limit = kProviderIdleLimit);

struct ProviderModelEntry {
  std::string id;
  bool chat_capable = true;
};
ProviderModelEntry ollama_model_entry(const OllamaModel& m);
bool openrouter_model_is_text(const OpenRouterArchitecture& a);

using SettingsReader = std::function<std::optional<AiSettingsSnapshot>()>;

class RemoteEngine final : public InferenceEngine {
 public:
  // `clock`: the clock silence is measured on (the host's; tests move it).
  RemoteEngine(SettingsReader settings, CancelProbe cancel, MonotonicMs clock = {},
               std::chrono::nanoseconds idle_limit = kProviderIdleLimit)
      : settings_(std::move(settings)), cancel_(std::move(cancel)), clock_(std::move(clock)), idle_limit_(idle_limit) {}

  InferResult<GenerateReply> generate(const GenerateRequest& request) override;

 private:
  InferResult<GenerateReply> remote_generate(const std::string& system, const std::vector<HistoryTurn>& turns,
                                             const TextSink& sink, const CancelProbe& cancel, bool limited);

  SettingsReader settings_;
  CancelProbe cancel_;
  MonotonicMs clock_;
  std::chrono::nanoseconds idle_limit_;
};

}  // namespace zuvo::inference
