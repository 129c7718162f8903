/*
 * Runs prompts on whichever engine serves now and keeps the endpoint setting for the local model
 * server. The generation calls share one path: register a job, choose the engine, run it on a
 * blocking thread with the job's probe, then fold a lost job and an engine error into one answer.
 * Where a call refreshes the settings, it does so before the engine is chosen. A vault lock flags
 * the jobs first and only then queues the release of the models. The endpoint file written here
 * also decides the default slot when the engines are built.
 */
#include "core/plugins/local_inference/commands.h"

#include <system_error>

#include "core/co_try.h"
#include "core/inference/in_process_engine.h"
#include "core/inference/loopback_engine.h"
#include "core/inference/remote_engine.h"
#include "core/log.h"
#include "core/session/state.h"
#include "core/task.h"

namespace zuvo::local_inference {

namespace {

using inference::InferenceErrorCode;

using inference::ForegroundCount;

// The models' release after a lock: nobody waits for it, nobody hears of a
// failure.
class ReleaseModelsJob final : public PoolJob {
 public:
  explicit ReleaseModelsJob(std::shared_ptr<inference::InferenceState> state) : state_(std::move(state)) {}
  // An exception leaving a noexcept function would end the process, so a failed release is
  // swallowed here.
  void run() noexcept override {
    try {
      state_->unload_all_engine_models();
    } catch (...) {
    }
  }
  void cancel() noexcept override {}

 private:
  // Shared ownership keeps the state alive until the pool is done with the job, even when the
  // context that queued it is gone.
  std::shared_ptr<inference::InferenceState> state_;
};

// No vault session counts as locked, the same as a session without an active id.
bool vault_unlocked(const LocalInferenceContext& ctx) { return ctx.vault && ctx.vault->slots.active_id().has_value(); }

// Flattens two layers of failure. The outer one means the job delivered no result and becomes
// `fallback`; the inner one is the engine's own error and passes through unchanged. Both are
// logged by stage and error name, without prompt or answer text.
template <typename T>
Answer<T> finish_inference_job(Joined<Answer<T>> outcome, InferenceErrorCode fallback, std::string_view stage) {
  if (!outcome) {
    log_event(LogLevel::Warn, kCommandsLogTarget,
              {{"stage", stage}, {"event", "join_failed"}, {"error_kind", inference::error_code_name(fallback)}});
    return std::unexpected(fallback);
  }
  if (!*outcome)
    log_event(LogLevel::Warn, kCommandsLogTarget,
              {{"stage", stage}, {"error_kind", inference::error_code_name(outcome->error())}});
  return std::move(*outcome);
}

asio::awaitable<Joined<Answer<std::string>>> run_engine(std::shared_ptr<inference::InferenceEngine> engine,
                                                         std::string prompt, std::optional<size_t> budget,
                                                         inference::CancelProbe probe) {
  // The job runs on another thread, so it owns the engine, prompt and probe; the prompt must stay
  // put until generate returns.
  auto job = [engine = std::move(engine), prompt = std::move(prompt), budget, probe = std::move(probe)]()
                 -> inference::InferResult<std::string> {
    return TRY(engine->generate({.prompt = prompt, .max_new_tokens = budget, .cancel = probe})).text;
  };
  co_return co_await run_blocking(std::move(job));
}

asio::awaitable<Answer<std::string>> run_cancellable_inference(std::shared_ptr<inference::InferenceEngine> engine,
                                                               std::string prompt, std::optional<size_t> budget,
                                                               inference::CancelProbe probe) {
  auto outcome = co_await run_engine(std::move(engine), std::move(prompt), budget, std::move(probe));
  co_return finish_inference_job(std::move(outcome), InferenceErrorCode::InferenceFailed, "infer");
}

}  // namespace

asio::awaitable<Answer<std::string>> infer(const LocalInferenceContext& ctx, std::string prompt,
                                           std::optional<size_t> max_new_tokens) {
  // Lives in the coroutine frame, so it spans the refresh and the whole generation and is
  // destroyed on every early return too.
  ForegroundCount count(ctx.priority.get());
  if (!vault_unlocked(ctx)) co_return std::unexpected(InferenceErrorCode::VaultLocked);
  co_await ctx.state->refresh_settings();
  // The guard has to outlive the awaited generation: a lock that comes in the meantime must still
  // find this job to flag it.
  auto guard = ctx.registry->register_job(false);
  auto engine = CO_TRY(ctx.state->active_engine(true));
  co_return co_await run_cancellable_inference(engine, std::move(prompt), max_new_tokens, guard.probe());
}

// Takes no foreground count and refreshes no settings: it works with what the state already holds,
// and asks for the engine with false where infer passes true.
asio::awaitable<Answer<std::string>> infer_ambient(const LocalInferenceContext& ctx, std::string prompt,
                                                   std::optional<size_t> max_new_tokens) {
  auto guard = ctx.registry->register_job(false);
  auto engine = CO_TRY(ctx.state->active_engine(false));
  co_return co_await run_cancellable_inference(engine, std::move(prompt), max_new_tokens, guard.probe());
}

// Prompts run one after another, and a stop is not an error: the answers finished so far are
// returned. With five prompts and a stop that breaks off the third, the result holds two answers
// and `progress` last received 2. An engine failure without a stop drops the earlier answers and
// returns only the error.
asio::awaitable<Answer<std::vector<std::string>>> infer_batch(const LocalInferenceContext& ctx,
                                                              std::vector<std::string> prompts,
                                                              std::optional<size_t> max_new_tokens,
                                                              std::function<void(uint32_t)> progress) {
  ForegroundCount count(ctx.priority.get());
  if (!vault_unlocked(ctx)) co_return std::unexpected(InferenceErrorCode::VaultLocked);
  co_await ctx.state->refresh_settings();
  auto guard = ctx.registry->register_job(true);
  // Chosen once, so the whole batch stays on one engine even if the settings change halfway.
  auto engine = CO_TRY(ctx.state->active_engine(true));
  auto probe = guard.probe();
  std::vector<std::string> answers;
  answers.reserve(prompts.size());
  for (size_t i = 0; i < prompts.size(); ++i) {
    if ((*probe)()) break;
    // The prompt is moved out because it is not needed again; engine and probe are copied, since
    // the next round uses them.
    auto outcome = co_await run_engine(engine, std::move(prompts[i]), max_new_tokens, probe);
    auto text = finish_inference_job(std::move(outcome), InferenceErrorCode::InferenceFailed, "infer_batch");
    if (!text) {
      // A stopped generation can come back as a failure, so the flag is asked again before the
      // error is passed on.
      if ((*probe)()) break;
      co_return std::unexpected(text.error());
    }
    answers.push_back(std::move(*text));
    if (progress) progress(static_cast<uint32_t>(i + 1));
  }
  co_return answers;
}

void chat_stop(const LocalInferenceContext& ctx) { ctx.registry->cancel_newest_stoppable(); }

asio::awaitable<Answer<std::vector<ProviderModel>>> list_provider_models(const LocalInferenceContext& ctx) {
  // A missing settings source, and below a source that yields no snapshot, answer VaultLocked as
  // well.
  if (!vault_unlocked(ctx) || !ctx.settings) co_return std::unexpected(InferenceErrorCode::VaultLocked);
  auto snapshot = co_await ctx.settings();
  if (!snapshot) co_return std::unexpected(InferenceErrorCode::VaultLocked);
  auto resolved = CO_TRY(inference::resolve_remote_provider(*snapshot));
  const inference::RemoteProvider provider = resolved.provider;
  // The job takes the key over from `resolved`; mutable lets it clear the key as soon as the
  // exchange has returned.
  auto fetch = [provider, key = std::move(resolved.key)]() mutable {
    auto body = inference::provider_exchange(
        provider, http::HttpMethod::Get, {},
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), inference::never_cancelled());
    key.clear();
    return body;
  };
  auto fetched = co_await run_blocking(std::move(fetch));
  // A lost job answers the general InferenceFailed; a failure of the exchange itself is mapped to
  // its own code on the next line.
  if (!fetched) co_return std::unexpected(InferenceErrorCode::InferenceFailed);
  if (!*fetched) co_return std::unexpected(inference::provider_failure_code(fetched->error()));
  // Only a view into `fetched`, which must stay alive until the ids have been parsed and copied
  // out.
  std::string_view body(reinterpret_cast<const char*>((*fetched)->data()), (*fetched)->size());
  std::vector<ProviderModel> out;
  if (provider == inference::RemoteProvider::OllamaCloud) {
    auto list = inference::parse_ollama_models(body);
    if (!list) co_return std::unexpected(InferenceErrorCode::InferenceFailed);
    for (const auto& m : list->models) {
      auto entry = inference::ollama_model_entry(m);
      if (!entry.id.empty()) out.push_back({entry.id, entry.chat_capable});
    }
  } else {
    auto list = inference::parse_open_router_models(body);
    if (!list) co_return std::unexpected(InferenceErrorCode::InferenceFailed);
    // A model listed without an architecture counts as text capable; only a stated architecture
    // can rule it out.
    for (const auto& m : list->data)
      if (!m.id.empty())
        out.push_back({m.id, !m.architecture || inference::openrouter_model_is_text(*m.architecture)});
  }
  co_return out;
}

// Flagging comes before the release because the release waits for a running generation, and a
// flagged one can end early.
void on_vault_lock(const LocalInferenceContext& ctx) {
  if (ctx.registry) ctx.registry->cancel_all();
  if (!ctx.state) return;
  ctx.state->clear_settings();
  blocking_pool().submit(std::make_unique<ReleaseModelsJob>(ctx.state));
}

// An unresolved app folder is an error, while a folder without a configuration is a normal, empty
// answer.
Result<std::optional<std::pair<std::string, std::string>>, inference::AiEndpointError> get_ai_endpoint(
    const std::optional<std::filesystem::path>& app_data) {
  using inference::AiEndpointError;
  if (!app_data) return std::unexpected(AiEndpointError{inference::AiEndpointErrorKind::Io, IoFailureKind::Other, {}});
  auto read = TRY(inference::read_ai_endpoint_config(*app_data / inference::kEndpointFileName));
  if (!read) return std::optional<std::pair<std::string, std::string>>{};
  return std::optional(std::pair(read->url, read->model));
}

// A url that is blank after trimming means clear: "  " removes the file, ignores `model` and
// answers none.
Result<std::optional<std::string>, inference::AiEndpointError> set_ai_endpoint(
    const std::optional<std::filesystem::path>& app_data, std::string_view url, std::string_view model) {
  using inference::AiEndpointError;
  const AiEndpointError other{inference::AiEndpointErrorKind::Io, IoFailureKind::Other, {}};
  if (!app_data) return std::unexpected(other);
  const auto path = *app_data / inference::kEndpointFileName;
  std::string trimmed(inference::trim_blank(url));
  if (trimmed.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Clearing twice succeeds, since a file that is already gone is not a failure.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(AiEndpointError{inference::AiEndpointErrorKind::Io,
                                             classify_io_error(io_error_from_errno(ec.value(), "remove")), {}});
    return std::optional<std::string>{};
  }
  auto written = TRY(inference::write_ai_endpoint_config(path, trimmed, model));
  return std::optional<std::string>(written.url);
}

// An unreadable file, an absent configuration and a blank model all answer false, so a caller
// cannot tell them apart.
bool endpoint_names_model(const std::filesystem::path& endpoint_file) {
  auto read = inference::read_ai_endpoint_config(endpoint_file);
  return read && *read && !inference::trim_blank((*read)->model).empty();
}

// The default id must name a slot in the list: "onboard" is always added, and "ollama" takes over
// only inside the branch that adds it. A file with a url but a blank model gives both slots with
// "onboard" as the default.
BuiltSlots build_local_engines(const std::optional<std::filesystem::path>& endpoint_file,
                               const inference::CancelProbe& cancel, const inference::MonotonicMs& clock,
                               std::optional<inference::ModelStore> store,
                               const std::optional<std::filesystem::path>& resources) {
  BuiltSlots built;
  built.slots.push_back({"onboard", std::make_shared<inference::InProcessEngine>(std::move(store), resources),
                         inference::BackendClass::InProcessLocal, 1});
  built.default_id = "onboard";
  // The model server's slot is there whenever its file can be: the server
  // is read at each request, and a server saved later serves at once
  // (set_ai_endpoint makes it the default).
  if (endpoint_file) {
    built.slots.push_back({"ollama", std::make_shared<inference::LoopbackEngine>(*endpoint_file, cancel, clock),
                           inference::BackendClass::LoopbackLocal, 0});
    if (endpoint_names_model(*endpoint_file)) built.default_id = "ollama";
  }
  return built;
}

}  // namespace zuvo::local_inference
