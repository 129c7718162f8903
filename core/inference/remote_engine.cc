/*
 * Sends one chat request to a remote provider over TLS and turns the answer, or the way it failed,
 * into an inference result. remote_generate reads the settings, resolves provider and key, builds
 * the JSON body and hands both to provider_exchange, which connects directly or through the Tor
 * proxy, writes the request and returns the body of a 200. That body is parsed twice, for its text
 * and for a length cut, and then wiped. Failures travel as ProviderFailure, whose names go to the
 * log, and become an InferenceErrorCode for the caller.
 */
#include "core/inference/remote_engine.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/inference/loopback_engine.h"
#include "core/inference/prompt_text.h"
#include "core/log.h"
#include "core/net/socket.h"
#include "core/net/tls.h"
#include "core/net/tor_gate.h"
#include "protocol/secure.h"

namespace zuvo::inference {
namespace {

using Code = InferenceErrorCode;
using Clock = std::chrono::steady_clock;
// Bounds the direct connection; the call through the proxy is given no limit from here.
constexpr std::chrono::milliseconds kConnectLimit{10000};
// Set as the socket's read and write timeout, so a blocked call comes back several times a second
// and the stream above can look at its cancel check and idle limit.
constexpr std::chrono::milliseconds kSocketPoll{200};
constexpr uint16_t kHttpsPort = 443;

struct ProviderRow {
  std::string_view host, chat, models;
};
// Indexed by the numeric value of RemoteProvider, so the rows must keep the enum's order. Two rows
// share a host and differ in their paths alone, so a host does not identify a provider.
constexpr std::array<ProviderRow, 4> kProviders = {{
    {"ollama.com", "/api/chat", "/api/tags"},
    {"openrouter.ai", "/api/v1/chat/completions", "/api/v1/models"},
    {"opencode.ai", "/inference/openai/v1/chat/completions", "/inference/v1/models"},
    {"opencode.ai", "/zen/go/v1/chat/completions", "/zen/go/v1/models"},
}};

std::string ms_since(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// Gives the address and port to dial for a host: the host itself on 443, unless a test build's
// override names another peer. The TLS name and the request's host stay those of the provider
// either way.
std::pair<std::string, uint16_t> connect_target(std::string_view host) {
#ifdef ZUVO_TEST_HOOKS
  if (const char* peers = std::getenv("ZUVO_TEST_PROVIDER_PEERS")) {
    std::string_view rest = peers;
    while (!rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(','));
      // The last item has no comma after it, so its size plus one exceeds what is left; min keeps
      // remove_prefix within the view.
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      // The first '=' and the last ':' split the item, which lets an IPv6 address keep its colons:
      // "ollama.com=::1:8443" gives address "::1" and port 8443.
      auto eq = item.find('='), colon = item.rfind(':');
      if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) continue;
      if (item.substr(0, eq) != host) continue;
      std::string address(item.substr(eq + 1, colon - eq - 1));
      // Overrides may lead to these loopback addresses alone; an entry with another address is
      // skipped and the search goes on.
      if (address != "127.0.0.1" && address != "127.0.0.2" && address != "::1") continue;
      return {address, static_cast<uint16_t>(std::atoi(std::string(item.substr(colon + 1)).c_str()))};
    }
  }
#endif
  return {std::string(host), kHttpsPort};
}

namespace {

// Opens the TCP connection by the route the Tor gate gives for the provider's host. The gate is
// asked about the real host, not about an overridden address.
Result<int, ProviderFailure> provider_connect(std::string_view host) {
  auto [address, port] = connect_target(host);
  auto gate = net::route_for_host(host);
  net::TorRoute route = net::gate_route(*gate);
  if (route.enabled && route.state == net::TorSidecarState::Ready) {
    // Without an override the host name itself goes to the proxy, so no name lookup is made here
    // that would show the provider outside Tor.
    auto s = net::socks5_connect(route.port, address == host ? host : std::string_view(address), port);
    if (!s) return std::unexpected(s.error().kind == net::Socks5ErrorKind::ConnectRefused ? ProviderFailure::Refused
                                                                                          : ProviderFailure::Unreachable);
    return *s;
  }
  // Routing is on but the proxy is not ready: the call must end here, because falling through
  // would connect directly and bypass Tor.
  if (route.enabled) {
    log_event(LogLevel::Warn, kAiLogTarget,
              {{"message", "Tor routing is on and the proxy is not ready; refusing to reach the provider"},
               {"event", "provider_tor_fail_closed"},
               {"reason", net::tor_sidecar_state_name(route.state)}});
    return std::unexpected(ProviderFailure::Unreachable);
  }
  auto fd = net::connect_tcp_first(address, port, kConnectLimit);
  if (!fd) {
    if (fd.error() == std::errc::connection_refused) return std::unexpected(ProviderFailure::Refused);
    if (fd.error() == std::errc::timed_out) return std::unexpected(ProviderFailure::Timeout);
    return std::unexpected(ProviderFailure::Unreachable);
  }
  return *fd;
}

// Compares byte by byte. The casts matter because std::tolower is undefined for a negative char.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A missing probe and a probe holding an empty function both count as not cancelled.
bool cancelled(const CancelProbe& p) { return p && *p && (*p)(); }

}  // namespace

// The names follow the enum's order; a value past the ninth makes at() throw.
std::string_view provider_failure_name(ProviderFailure f) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "unreachable", "refused", "timeout", "tls_not_trusted", "exchange", "unauthorized", "quota_exhausted",
      "request_rejected", "cancelled"};
  return kNames.at(static_cast<size_t>(f));
}

// An untrusted TLS session reaches the caller as Unreachable, so the log's failure name is what
// tells the two apart. A cancelled request becomes Deferred rather than an inference failure. The
// return after the switch serves a value outside the enum.
InferenceErrorCode provider_failure_code(ProviderFailure f) {
  switch (f) {
    case ProviderFailure::Unreachable: return Code::Unreachable;
    case ProviderFailure::Refused: return Code::Refused;
    case ProviderFailure::Timeout: return Code::Timeout;
    case ProviderFailure::TlsNotTrusted: return Code::Unreachable;
    case ProviderFailure::Exchange: return Code::InferenceFailed;
    case ProviderFailure::Unauthorized: return Code::Unauthorized;
    case ProviderFailure::QuotaExhausted: return Code::QuotaExhausted;
    case ProviderFailure::RequestRejected: return Code::RequestRejected;
    case ProviderFailure::Cancelled: return Code::Deferred;
  }
  return Code::InferenceFailed;
}

std::string_view provider_host(RemoteProvider p) { return kProviders.at(static_cast<size_t>(p)).host; }
std::string_view provider_chat_path(RemoteProvider p) { return kProviders.at(static_cast<size_t>(p)).chat; }
std::string_view provider_models_path(RemoteProvider p) { return kProviders.at(static_cast<size_t>(p)).models; }

// One id for the life of the process, made on first use; the function-local static makes that
// first call safe among threads. Normally it is "zuvo" and 32 hex digits for 16 random bytes, a
// byte 0xaf giving "af". If the random read fails it is "zuvo-" and the process id.
const std::string& ai_session_id() {
  static const std::string id = [] {
    std::array<uint8_t, 16> bytes{};
    if (!secure_random(bytes)) {
      log_event(LogLevel::Warn, kAiLogTarget,
                {{"message",
                  "OS entropy refused a 16-byte read; the AI session header falls back to one id per process"}});
      return "zuvo-" + std::to_string(::getpid());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "zuvo";
    for (uint8_t b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  }();
  return id;
}

std::string build_provider_request_body(RemoteProvider p, const std::string& model, const std::string& system,
                                        const std::vector<HistoryTurn>& turns, bool limited) {
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"content", system}, {"role", "system"}});
  for (const auto& t : turns)
    messages.push_back(
        {{"content", sanitize_prompt_text(t.text)}, {"role", t.role == TurnRole::User ? "user" : "assistant"}});
  nlohmann::json doc = nlohmann::json::object();  // std::map: members in byte order
  // The same limit of 4096 goes under a different member per dialect: "max_tokens" at the top
  // level here, "num_predict" inside "options" for Ollama. An unlimited request carries neither.
  if (limited && p != RemoteProvider::OllamaCloud) doc["max_tokens"] = 4096;
  doc["messages"] = std::move(messages);
  doc["model"] = model;
  if (limited && p == RemoteProvider::OllamaCloud) doc["options"] = {{"num_predict", 4096}};
  if (p == RemoteProvider::OpenRouter) doc["provider"] = {{"sort", "throughput"}};
  // The reply parsers accept exactly one JSON value, so the answer must not come as a stream of
  // pieces.
  doc["stream"] = false;
  // With the replace handler invalid UTF-8 in a prompt becomes U+FFFD; the library's default would
  // throw. The output is compact and leaves non-ASCII text unescaped.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text wins over the error flag: a reply with both non-empty text and an error succeeds. With no
// text or an empty one, an error means PolicyRefused; without an error, missing text is
// InferenceFailed and "" is EmptyCompletion. Of several choices the first alone is read.
InferResult<std::string> parse_provider_reply(RemoteProvider p, std::string_view body) {
  std::optional<std::string> text;
  bool error = false;
  if (p == RemoteProvider::OllamaCloud) {
    auto r = parse_ollama_reply(body);
    if (!r) return std::unexpected(Code::InferenceFailed);
    if (r->message) text = r->message->content;
    error = r->error;
  } else {
    auto r = parse_open_router_reply(body);
    if (!r) return std::unexpected(Code::InferenceFailed);
    if (!r->choices.empty() && r->choices[0].message) text = r->choices[0].message->content;
    error = r->error;
  }
  if (!text) return std::unexpected(error ? Code::PolicyRefused : Code::InferenceFailed);
  if (text->empty()) return std::unexpected(error ? Code::PolicyRefused : Code::EmptyCompletion);
  return std::move(*text);
}

// Parses the body again on its own, so it must run while the bytes are intact. A body that does
// not parse counts as not cut, since parse_provider_reply reports that failure.
bool reply_truncated(RemoteProvider p, std::string_view body) {
  if (p == RemoteProvider::OllamaCloud) {
    auto r = parse_ollama_reply(body);
    if (!r) return false;
    return (r->done_reason && equals_ignoring_case(*r->done_reason, "length")) ||
           (r->finish_reason && equals_ignoring_case(*r->finish_reason, "length"));
  }
  auto r = parse_open_router_reply(body);
  if (!r || r->choices.empty() || !r->choices[0].finish_reason) return false;
  return equals_ignoring_case(*r->choices[0].finish_reason, "length");
}

// Runs one request and one response on a fresh connection and returns the body of a 200. Setup
// failures, from the name check to the TLS session, go through connect_failed and are logged;
// idle_limit bounds the silence on the stream, not the whole exchange.
Result<std::vector<uint8_t>, ProviderFailure> provider_exchange(RemoteProvider p, http::HttpMethod method,
                                                                std::string_view body, std::string_view key,
                                                                const CancelProbe& cancel, const MonotonicMs& clock,
                                                                std::chrono::nanoseconds idle_limit) {
  const std::string_view host = provider_host(p);
  http::HeaderList headers = {{"content-type", "application/json"}};
  if (p == RemoteProvider::OpencodeGo) {
    headers.emplace_back("x-opencode-session", ai_session_id());
    headers.emplace_back("user-agent", "zuvo");
  }
  const std::string_view path = method == http::HttpMethod::Post ? provider_chat_path(p) : provider_models_path(p);
  std::vector<uint8_t> request =
      http::encode_request(method, path, host, headers,
                           std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), key);
  // The encoded request is built from the prompt and the key, so its bytes are wiped on each
  // return below. Declared after the vector, the guard is destroyed first, while the bytes still
  // exist.
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe{request};
  const auto start = Clock::now();
  auto connect_failed = [&](ProviderFailure f) {
    log_event(LogLevel::Warn, kAiLogTarget,
              {{"event", "provider_connect_failed"}, {"error_kind", provider_failure_name(f)}, {"elapsed_ms", ms_since(start)}});
    return std::unexpected(f);
  };
  if (!net::valid_tls_server_name(host)) return connect_failed(ProviderFailure::Unreachable);
  auto fd = provider_connect(host);
  if (!fd) return connect_failed(fd.error());
  (void)net::set_read_timeout(*fd, kSocketPoll);
  (void)net::set_write_timeout(*fd, kSocketPoll);
  // One watch is shared by the stream wrapper and the cancel probe, so an expired watch looks like
  // a cancel to the stream beneath.
  auto watch = std::make_shared<IdleWatch>(clock, idle_limit);
  auto session = net::tls_client_over(
      host, std::make_unique<WatchedStream>(
                std::make_unique<http::DeadlineStream>(*fd, probe_or_idle(cancel, watch), idle_limit), watch));
  if (!session) return connect_failed(ProviderFailure::TlsNotTrusted);
  log_event(LogLevel::Info, kAiLogTarget,
            {{"event", "provider_request"}, {"request_bytes", std::to_string(request.size())}, {"elapsed_ms", ms_since(start)}});
  // A failed handshake can surface in this first write, so the errors below are not just those of
  // sending the request.
  auto written = http::write_all(**session, request.data(), request.size());
  if (written) written = (*session)->flush();
  if (!written) {
    // The watch ends a silent handshake through the stream's cancel check.
    if (http::is_cancelled_error(written.error()))
      return std::unexpected(!cancelled(cancel) && watch->expired() ? ProviderFailure::Timeout
                                                                    : ProviderFailure::Cancelled);
    if (written.error() == http::idle_deadline_error()) return std::unexpected(ProviderFailure::Timeout);
    return std::unexpected(cancelled(cancel) ? ProviderFailure::Cancelled : ProviderFailure::Exchange);
  }
  http::BufReader reader(**session);
  auto response = http::read_response(reader, method == http::HttpMethod::Head, kProviderBodyLimit);
  if (!response) {
    const ProviderFailure f = cancelled(cancel) ? ProviderFailure::Cancelled : ProviderFailure::Exchange;
    log_event(LogLevel::Warn, kAiLogTarget,
              {{"event", "provider_read_failed"}, {"error_kind", provider_failure_name(f)}, {"elapsed_ms", ms_since(start)}});
    return std::unexpected(f);
  }
  log_event(LogLevel::Info, kAiLogTarget,
            {{"event", "provider_exchange"}, {"status", std::to_string(response->status)},
             {"body_bytes", std::to_string(response->body.size())}, {"elapsed_ms", ms_since(start)}});
  // Statuses without a case, other 2xx codes and redirects included, fail as Exchange, and their
  // bodies are dropped. Both 402 and 429 count as an exhausted quota.
  switch (response->status) {
    case 200: return std::move(response->body);
    case 400: return std::unexpected(ProviderFailure::RequestRejected);
    case 401:
    case 403: return std::unexpected(ProviderFailure::Unauthorized);
    case 402:
    case 429: return std::unexpected(ProviderFailure::QuotaExhausted);
    default: return std::unexpected(ProviderFailure::Exchange);
  }
}

// Prefers "model" and falls back to "name". A model counts as able to chat unless its family, or
// one entry of families, is exactly "bert" or "nomic-bert"; missing details leave it so.
ProviderModelEntry ollama_model_entry(const OllamaModel& m) {
  ProviderModelEntry e{m.model.empty() ? m.name : m.model, true};
  if (m.details) {
    auto bert = [](std::string_view f) { return f == "nomic-bert" || f == "bert"; };
    if (bert(m.details->family)) e.chat_capable = false;
    if (m.details->families)
      for (const auto& f : *m.details->families)
        if (bert(f)) e.chat_capable = false;
  }
  return e;
}

// Both modality lists decide when present; one alone is ignored in favour of the "modality"
// string. In "text+image->text" both sides hold "text", so it passes, while "text->image" fails on
// the right. With no string or no arrow the model is taken as text.
bool openrouter_model_is_text(const OpenRouterArchitecture& a) {
  auto has_text = [](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), "text") != v.end(); };
  if (a.input_modalities && a.output_modalities) return has_text(*a.input_modalities) && has_text(*a.output_modalities);
  if (!a.modality) return true;
  const std::string& m = *a.modality;
  auto arrow = m.find("->");
  if (arrow == std::string::npos) return true;
  auto side_has_text = [](std::string_view side) {
    while (true) {
      auto plus = side.find('+');
      // When no '+' is left, plus is npos and substr takes the whole remainder, so the last part
      // is tested before the loop gives up.
      if (trim_blank(side.substr(0, plus)) == "text") return true;
      if (plus == std::string_view::npos) return false;
      side.remove_prefix(plus + 1);
    }
  };
  return side_has_text(std::string_view(m).substr(0, arrow)) && side_has_text(std::string_view(m).substr(arrow + 2));
}

InferResult<GenerateReply> RemoteEngine::remote_generate(const std::string& system,
                                                         const std::vector<HistoryTurn>& turns, const TextSink& sink,
                                                         const CancelProbe& cancel, bool limited) {
  auto first = settings_();
  if (!first) return std::unexpected(Code::VaultLocked);
  // A blank model name stops the call before the key is resolved or a connection is opened.
  if (!first->prefs.ai_provider_model || trim_blank(*first->prefs.ai_provider_model).empty())
    return std::unexpected(Code::NotReady);
  const std::string model(trim_blank(*first->prefs.ai_provider_model));
  auto second = settings_();
  if (!second) return std::unexpected(Code::VaultLocked);
  auto resolved = resolve_remote_provider(*second);
  if (!resolved) return std::unexpected(resolved.error());
  SecretBytes key = std::move(resolved->key);
  const std::string body = build_provider_request_body(resolved->provider, model, system, turns, limited);
  auto reply = provider_exchange(resolved->provider, http::HttpMethod::Post, body,
                                 std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), cancel, clock_, idle_limit_);
  // Cleared before the result is looked at, so the failure return does not leave the key in memory
  // any longer than success does.
  key.clear();
  if (!reply) return std::unexpected(provider_failure_code(reply.error()));
  std::string_view text_of(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto text = parse_provider_reply(resolved->provider, text_of);
  const bool truncated = reply_truncated(resolved->provider, text_of);
  // text_of views these bytes, so both parses must come before the wipe; the parsed text is a
  // string of its own and outlives it.
  secure_wipe(reply->data(), reply->size());
  if (!text) return std::unexpected(text.error());
  if (!text->empty() && sink) (void)sink(*text);
  return GenerateReply{std::move(*text), truncated};
}

// A one-shot goes as the one user turn of an empty system, unbounded, and
// its sink gets the whole text once, even an empty one; a chat is bounded
// (build_provider_request_body's "limited") and reports the cut. The token
// limit of a request is the provider's to keep.
InferResult<GenerateReply> RemoteEngine::generate(const GenerateRequest& request) {
  // The request's probe replaces the engine's own; the two are not combined.
  const CancelProbe& cancel = request.cancel ? request.cancel : cancel_;
  if (!request.prompt) return remote_generate(request.system, request.turns, request.sink, cancel, true);
  // The sink argument is left empty here because the text is delivered below; passing request.sink
  // as well would deliver it twice. An error returns through TRY before the sink is called.
  auto reply = TRY(remote_generate("", {{TurnRole::User, *request.prompt}}, {}, cancel, false));
  if (request.sink) (void)request.sink(reply.text);
  return reply;
}

}  // namespace zuvo::inference
