// fuzz-deps: zuvo_core
// Provider answers in both dialects: every reader answers a record or an
// error and never reads past its input; a chat reply gives a text or a code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/inference/provider_replies.h"
#include "core/inference/remote_engine.h"

using namespace zuvo::inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)parse_ollama_reply(body);
  (void)parse_ollama_models(body);
  (void)parse_open_router_models(body);
  if (auto r = parse_open_router_reply(body); r) (void)r->choices.size();
  for (auto p : {RemoteProvider::OllamaCloud, RemoteProvider::OpenRouter}) {
    (void)parse_provider_reply(p, body);
    (void)reply_truncated(p, body);
  }
  return 0;
}
