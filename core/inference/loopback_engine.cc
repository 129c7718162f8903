/*
 * Turns a generate request into one JSON POST and the reply's JSON back into plain text. A
 * one-shot and a chat take the same path: read the endpoint, build the body, post it, decode the
 * reply; the first step that fails ends the operation with its error code. The sink is called only
 * after the whole reply has been decoded, so it sees the text in one piece.
 */
#include "core/inference/loopback_engine.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/http/codec.h"
#include "core/inference/endpoint.h"
#include "core/inference/prompt_text.h"
#include "core/inference/state.h"
#include "core/net/socket.h"
#include "protocol/json_reader.h"

namespace zuvo::inference {

namespace {

using Code = InferenceErrorCode;
constexpr std::chrono::milliseconds kConnectLimit{2000};
constexpr std::chrono::milliseconds kReceivePoll{200};
constexpr JsonReadOptions kReplyJson{.max_depth = 127};

// The replace handler puts U+FFFD in place of invalid UTF-8; the library's default would throw
// from dump.
std::string compact(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Endpoint {
  std::string host;
  uint16_t port = 0;
  std::string model;
};

// An unreadable file, an absent configuration and a model name that is blank after trimming all
// give NotReady, so a returned Endpoint has a non-empty model.
InferResult<Endpoint> endpoint_of(const std::filesystem::path& path) {
  auto read = read_ai_endpoint_config(path);
  if (!read || !*read) return std::unexpected(Code::NotReady);
  std::string model(trim_blank((*read)->model));
  if (model.empty()) return std::unexpected(Code::NotReady);
  return Endpoint{(*read)->host, (*read)->port, model};
}

InferResult<std::vector<uint8_t>> post_json(const Endpoint& ep, std::string_view path, const std::string& body,
                                            const CancelProbe& probe, const MonotonicMs& clock,
                                            std::chrono::nanoseconds idle_limit) {
  const std::string address = ep.host.find(':') != std::string::npos
                                  ? "[" + ep.host + "]:" + std::to_string(ep.port)
                                  : ep.host + ":" + std::to_string(ep.port);
  const http::HeaderList headers = {{"content-type", "application/json"}};
  const auto request =
      http::encode_request(http::HttpMethod::Post, path, address, headers,
                           std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), std::nullopt);
  auto fd = net::connect_tcp_first(ep.host, ep.port, kConnectLimit);
  if (!fd) {
    if (fd.error() == std::errc::connection_refused) return std::unexpected(Code::Refused);
    if (fd.error() == std::errc::timed_out) return std::unexpected(Code::Timeout);
    return std::unexpected(Code::Unreachable);
  }
  net::SocketStream sender(*fd);
  if (!net::set_read_timeout(*fd, kReceivePoll)) return std::unexpected(Code::Unreachable);
  if (!http::write_all(sender, request.data(), request.size())) return std::unexpected(Code::Unreachable);
  // The duplicate refers to the same socket, so the receive time-out set above holds for it too.
  const int reader_fd = ::dup(*fd);
  if (reader_fd < 0) return std::unexpected(Code::Unreachable);
  // The stream and its stop probe share this one watch, so both work from the same measure of
  // silence.
  auto watch = std::make_shared<IdleWatch>(clock, idle_limit);
  WatchedStream stream(std::make_unique<http::DeadlineStream>(reader_fd, probe_or_idle(probe, watch), idle_limit),
                       watch);
  http::BufReader reader(stream);
  auto response = http::read_response(reader, false, kProviderBodyLimit);
  // The cause of the failed read is not looked at; the probe is asked once more to tell a
  // cancelled job from the rest. An empty probe counts as not cancelled.
  if (!response) return std::unexpected(probe && (*probe)() ? Code::Deferred : Code::Timeout);
  if (response->status != 200) return std::unexpected(Code::InferenceFailed);
  return std::move(response->body);
}

// {"response": text} or {"message": {"content": text}}; absent members are
// empty, null or another type refuses the reply.
Result<std::string, JsonReadError> read_text_member(JsonReader& r, std::string_view name, bool nested) {
  std::string text;
  bool seen = false;
  TRY_VOID(r.begin_object());
  for (;;) {
    auto key = TRY(r.next_member());
    if (!key) break;
    // Members with other names are skipped whatever their type, so extra fields in a reply do no
    // harm.
    if (*key != name) {
      TRY_VOID(r.skip_value());
      continue;
    }
    if (seen) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate field"));
    seen = true;
    // The recursion goes one level deep: the outer call finds "message", the inner one reads
    // "content" as a string. {"message": {}} therefore gives an empty text, not an error.
    if (nested) text = TRY(read_text_member(r, "content", false));
    else text = TRY(r.read_string());
  }
  return text;
}

InferResult<std::string> decode_reply(const std::vector<uint8_t>& body, bool chat) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  JsonReader r(text, kReplyJson);
  auto value = chat ? read_text_member(r, "message", true) : read_text_member(r, "response", false);
  // Anything left after the closing brace refuses the reply, as does an empty body, which has no
  // object to open.
  if (!value || !r.at_end()) return std::unexpected(Code::InferenceFailed);
  return std::move(*value);
}

}  // namespace

std::string loopback_generate_body(const std::string& model, const std::string& prompt) {
  nlohmann::json doc = nlohmann::json::object();
  doc["model"] = model;
  doc["prompt"] = sanitize_prompt_text(prompt);
  doc["stream"] = false;
  return compact(doc);
}

std::string chat_messages_body(const std::string& model, const std::string& system,
                               const std::vector<HistoryTurn>& turns) {
  // The system message comes first even when it is empty, then the turns in their given order.
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"content", system}, {"role", "system"}});
  for (const auto& t : turns)
    messages.push_back(
        {{"content", sanitize_prompt_text(t.text)}, {"role", t.role == TurnRole::User ? "user" : "assistant"}});
  nlohmann::json doc = nlohmann::json::object();
  doc["messages"] = std::move(messages);
  doc["model"] = model;
  doc["stream"] = false;
  return compact(doc);
}

InferResult<std::string> LoopbackEngine::generate_one_shot(const std::string& prompt, const CancelProbe& probe) {
  auto ep = TRY(endpoint_of(settings_path_));
  auto body = TRY(post_json(ep, "/api/generate", loopback_generate_body(ep.model, prompt), probe, clock_, idle_limit_));
  return decode_reply(body, false);
}

InferResult<std::string> LoopbackEngine::run_chat(const std::string& system, const std::vector<HistoryTurn>& turns,
                                                  const TextSink& sink, const CancelProbe& probe) {
  auto ep = TRY(endpoint_of(settings_path_));
  auto body = TRY(post_json(ep, "/api/chat", chat_messages_body(ep.model, system, turns), probe, clock_, idle_limit_));
  auto text = TRY(decode_reply(body, true));
  // The sink's answer is dropped because no text is left to stop.
  if (!text.empty() && sink) (void)sink(text);
  return text;
}

// The token limit is the server's to keep. A one-shot's sink gets the
// whole text once, even an empty one; a chat's only a non-empty text.
InferResult<GenerateReply> LoopbackEngine::generate(const GenerateRequest& request) {
  // The request's own probe replaces the default one; the two are not combined.
  const CancelProbe& probe = request.cancel ? request.cancel : default_probe_;
  // An absent prompt is what selects chat; a prompt that is present but empty still runs as a
  // one-shot.
  if (!request.prompt) return GenerateReply{TRY(run_chat(request.system, request.turns, request.sink, probe)), false};
  auto text = TRY(generate_one_shot(*request.prompt, probe));
  if (request.sink) (void)request.sink(text);
  return GenerateReply{std::move(text), false};
}

}  // namespace zuvo::inference
