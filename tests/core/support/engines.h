// What the inference tests share: a reply's text as the tests compare it,
// a one-shot request with the engine's own defaults, and an engine whose
// generation answers not_ready (every other operation its default), for
// slots whose engine a test never reaches.
#pragma once

#include <string>
#include <utility>

#include "core/inference/engine.h"

namespace zuvo::test_support {

inline inference::InferResult<std::string> text_of(const inference::InferResult<inference::GenerateReply>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return reply->text;
}

inline inference::InferResult<std::string> ask(inference::InferenceEngine& engine, std::string prompt) {
  return text_of(engine.generate({.prompt = std::move(prompt)}));
}

class NotReadyEngine : public inference::InferenceEngine {
 public:
  inference::InferResult<inference::GenerateReply> generate(const inference::GenerateRequest&) override {
    return std::unexpected(inference::InferenceErrorCode::NotReady);
  }
};

}  // namespace zuvo::test_support
