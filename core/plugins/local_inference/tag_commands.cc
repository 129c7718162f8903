#include "core/plugins/local_inference/tag_commands.h"

#include <atomic>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/task.h"
#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::local_inference {

using inference::InferenceErrorCode;

bool folder_in_excluded(std::string_view folder, const std::vector<std::string>& excluded) {
  return prefs::path_in_any_folder_text(folder, excluded);
}

bool tag_idle_release(inference::InferenceState& state, uint64_t now_ms) {
  const bool released = state.release_idle_tag_model(now_ms, kTagIdleReleaseMs);
  log_event(LogLevel::Info, kCommandsLogTarget,
            {{"message", "tag model idle release"},
             {"stage", "tag_model_idle_release"},
             {"released", released ? "true" : "false"},
             {"idle_seconds", std::to_string(kTagIdleReleaseMs / 1000)}});
  return released;
}

asio::awaitable<Answer<std::string>> suggest_tags(const LocalInferenceContext& ctx, const TagSources& sources,
                                                  std::string note_id, std::string prompt) {
  // The text to tag, wiped before its memory is given back.
  auto text = std::make_shared<WipedText>(std::move(prompt));
  auto prefs = co_await sources.prefs();
  if (!prefs || !prefs->ai_enabled || !prefs->auto_tag_enabled) co_return std::unexpected(InferenceErrorCode::NotReady);
  auto folder = co_await sources.note_folder(std::move(note_id));
  if (!folder) co_return std::unexpected(InferenceErrorCode::NotReady);
  auto engine = ctx.state->active_engine(false);
  if (!engine) co_return std::unexpected(engine.error());

  auto guard = inference::begin_tag_use(*ctx.state, sources.clock_ms());
  auto answer = co_await [&]() -> asio::awaitable<Answer<std::string>> {
    if (folder_in_excluded(*folder, prefs->excluded_folders)) co_return std::string();
    const auto* priority = ctx.priority.get();
    if (priority && priority->foreground_jobs.load() != 0) co_return std::unexpected(InferenceErrorCode::Deferred);
    auto deferred = std::make_shared<std::atomic<bool>>(false);
    auto job = [engine = *engine, text, priority = ctx.priority, deferred]() mutable {
      auto probe = [&priority, &deferred] {
        if (!priority || priority->foreground_jobs.load() == 0) return false;
        deferred->exchange(true);
        return true;
      };
      auto reply = engine->infer_tags(text->text, probe);
      text.reset();
      return reply;
    };
    auto outcome = co_await run_blocking(std::move(job));
    if (!outcome) {
      log_event(LogLevel::Warn, kCommandsLogTarget,
                {{"stage", "suggest_tags"}, {"event", "join_failed"}, {"error_kind", "inference_failed"}});
      co_return std::unexpected(InferenceErrorCode::InferenceFailed);
    }
    if (!*outcome) {
      log_event(LogLevel::Warn, kCommandsLogTarget,
                {{"stage", "suggest_tags"}, {"error_kind", inference::error_code_name(outcome->error())}});
      co_return std::unexpected(outcome->error());
    }
    if (deferred->load()) co_return std::unexpected(InferenceErrorCode::Deferred);
    co_return std::move(**outcome);
  }();
  inference::end_tag_use(guard, sources.clock_ms());
  if (sources.start_idle_release) sources.start_idle_release();
  co_return answer;
}

}  // namespace zuvo::local_inference
