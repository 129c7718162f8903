// The records read from a remote provider's answers, in its two dialects:
// Ollama ("message", "models") and OpenRouter ("choices", "data"). A body is
// exactly one JSON value with white space around it; unknown members are
// skipped, a listed member twice or of the wrong type (null included for a
// defaulted one) refuses the whole body; optional members take null as
// absent; "error" records only whether a non-null value was there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/model_list_entry.h"

namespace zuvo::inference {

struct ReplyMessage {
  std::optional<std::string> content;
  bool operator==(const ReplyMessage&) const = default;
};

struct OllamaReply {
  std::optional<ReplyMessage> message;
  bool error = false;
  std::optional<std::string> done_reason;
  std::optional<std::string> finish_reason;
  bool operator==(const OllamaReply&) const = default;
};

struct OllamaDetails {
  std::string family;
  std::optional<std::vector<std::string>> families;
  bool operator==(const OllamaDetails&) const = default;
};
struct OllamaModel {
  std::string name;
  std::string model;
  std::optional<OllamaDetails> details;
  bool operator==(const OllamaModel&) const = default;
};
struct OllamaModels {
  std::vector<OllamaModel> models;
  bool operator==(const OllamaModels&) const = default;
};

struct OpenRouterChoice {
  std::optional<ReplyMessage> message;
  std::optional<std::string> finish_reason;
  bool operator==(const OpenRouterChoice&) const = default;
};
struct OpenRouterReply {
  std::vector<OpenRouterChoice> choices;
  bool error = false;
  bool operator==(const OpenRouterReply&) const = default;
};
struct OpenRouterModels {
  std::vector<OpenRouterModel> data;
  bool operator==(const OpenRouterModels&) const = default;
};

Result<OllamaReply, JsonReadError> parse_ollama_reply(std::string_view body);
Result<OllamaModels, JsonReadError> parse_ollama_models(std::string_view body);
Result<OpenRouterReply, JsonReadError> parse_open_router_reply(std::string_view body);
Result<OpenRouterModels, JsonReadError> parse_open_router_models(std::string_view body);

}  // namespace zuvo::inference
