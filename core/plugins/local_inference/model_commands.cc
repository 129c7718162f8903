/*
 * Records, removes and downloads model files by role, and reports as JSON which AI abilities can
 * be used. The commands that change files build a store from the context's folders, copy it into a
 * job and await that job on a blocking thread, because releasing the engines' models may wait for
 * a running generation. Removal and download release the models before touching files, recording a
 * path releases them afterwards, and a finished download releases them once more. The capability
 * report combines the paths on record with what the current engines say of themselves.
 */
#include "core/plugins/local_inference/model_commands.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "core/co_try.h"
#include "core/task.h"
#include "protocol/canonical_json.h"

namespace zuvo::local_inference {

namespace fs = std::filesystem;
using inference::ModelRole;
using inference::ModelStore;
using inference::ModelStoreError;

namespace {

// The shared answer for unresolved folders and for a job that delivered no result.
ModelStoreError io_other() { return ModelStoreError::io_error(IoFailureKind::Other); }

// `cause` matters only while `available` is false. It is a view, so it may only point at text that
// outlives the report.
struct RoleCapability {
  bool available = false;
  std::string_view cause;
};

// The cause goes in unescaped, so it must be a plain code name. Unavailable with cause X gives
// {"available":false,"cause":"X"}; when available, the cause is null.
std::string capability_json(const RoleCapability& c) {
  std::string out = "{\"available\":";
  out += c.available ? "true" : "false";
  out += ",\"cause\":";
  out += c.available ? std::string("null") : "\"" + std::string(c.cause) + "\"";
  return out + "}";
}

// The result brings its own quotes, so callers add none around it.
std::string json_string(std::string_view s) {
  std::string out;
  write_json_string(out, s, JsonControlEscapes::None);
  return out;
}

}  // namespace

// Needs both folders; one alone gives no store. Returned by value so that a job can own its copy.
std::optional<ModelStore> model_store_of(const LocalInferenceContext& ctx) {
  if (!ctx.local_data || !ctx.app_data) return std::nullopt;
  return ModelStore{*ctx.local_data, *ctx.app_data, ctx.digest};
}

// A recorded path wins over the shipped model, and only transcription has a shipped one. A record
// that cannot be read is an error and does not fall back to the shipped file; no record and no
// shipped file is an empty answer.
StoreAnswer<std::optional<std::string>> get_model_path(const LocalInferenceContext& ctx, std::string_view role_id) {
  auto role = TRY(inference::parse_model_role(role_id));
  auto store = model_store_of(ctx);
  if (!store) return std::unexpected(io_other());
  std::optional<fs::path> shipped;
  if (role == ModelRole::Transcription) shipped = inference::shipped_transcription_model(ctx.resources);
  auto recorded = store->read_recorded_model_path(role);
  if (!recorded) return std::unexpected(ModelStoreError::io_error(recorded.error()));
  if (*recorded) return std::optional<std::string>(inference::path_text_lossy(**recorded));
  if (shipped) return std::optional<std::string>(inference::path_text_lossy(*shipped));
  return std::optional<std::string>{};
}

asio::awaitable<StoreAnswer<std::string>> set_model_path(const LocalInferenceContext& ctx, std::string role_id,
                                                         std::string path) {
  auto role = CO_TRY(inference::parse_model_role(role_id));
  auto store = model_store_of(ctx);
  if (!store) co_return std::unexpected(io_other());
  // The store's own refusals first; then whether the file can serve the
  // role at all, so that nothing unusable is recorded and reported ready.
  // The engines let go of their models here too: a running generation
  // holds them to its end, and the core loop must not wait for it.
  auto job = [store = *store, r = role, p = fs::path(std::move(path)), state = ctx.state]() -> StoreAnswer<fs::path> {
    auto normal = store.vet_candidate(p);
    if (!normal) return std::unexpected(normal.error());
    // Checks the vetted path, and a refusal here leaves the earlier record as it was.
    if (auto usable = inference::check_model_for_role(r, *normal); !usable) return std::unexpected(usable.error());
    auto recorded = store.record_model_path(r, p);
    // Released only once the new path is on record, so a refused file leaves the loaded models
    // alone.
    if (recorded && state) state->unload_all_engine_models();
    return recorded;
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(io_other());
  // Two layers again: the job came back, but the store or the role check may have refused the
  // file.
  if (!*joined) co_return std::unexpected(joined->error());
  co_return inference::path_text_lossy(**joined);
}

asio::awaitable<StoreAnswer<void>> remove_model(const LocalInferenceContext& ctx, std::string role_id) {
  auto role = CO_TRY(inference::parse_model_role(role_id));
  auto store = model_store_of(ctx);
  if (!store) co_return std::unexpected(io_other());
  // Nothing may hold a file about to go; the release waits for a running
  // generation, so it is off the core loop.
  auto job = [store = *store, r = role, state = ctx.state] {
    if (state) state->unload_all_engine_models();
    return store.remove_model_files(r);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(io_other());
  co_return std::move(*joined);
}

// Works from the flags it is given and the state, without reading the store. Generation is judged
// by the engine for `true`, transcription and tagging by the one for `false`, so one can be
// available while the others are not.
std::string build_ai_capability_report(const inference::InferenceState& state, bool generation_model,
                                       bool transcription_model) {
  RoleCapability generation, transcription, auto_tag;
  {
    auto engine = state.active_engine(true);
    bool ready = engine && *engine && (*engine)->reports_model_ready();
    // One of three is enough: a model on record, an engine that says it is ready, or a backend
    // outside this process, which counts without a look at its models.
    if (generation_model || ready || state.active_backend_class() != inference::BackendClass::InProcessLocal) {
      generation.available = true;
    } else {
      generation.cause = inference::error_code_name(inference::InferenceErrorCode::NoModel);
      // NoModel is the starting cause; a code from the remote engine's readiness replaces it.
      if (auto code = state.remote_engine_readiness()) generation.cause = inference::error_code_name(*code);
    }
  }
  {
    auto engine = state.active_engine(false);
    if (!engine) {
      // Without an engine both abilities share its error, even when `transcription_model` is true.
      transcription.cause = auto_tag.cause = inference::error_code_name(engine.error());
    } else {
      transcription.available = transcription_model || (*engine && (*engine)->reports_model_ready());
      if (!transcription.available) transcription.cause = inference::error_code_name(inference::InferenceErrorCode::NoModel);
      // Tagging has no recorded path to fall back on; only the engine's own tag model counts.
      auto_tag.available = *engine && (*engine)->has_tag_model();
      if (!auto_tag.available) auto_tag.cause = inference::error_code_name(inference::InferenceErrorCode::NoModel);
    }
  }
  std::string out = "{\"compiled\":true,\"backend_id\":" + json_string(state.active_backend_id()) +
                    ",\"backend_class\":\"" + std::string(inference::backend_class_name(state.active_backend_class())) +
                    "\",\"generation\":" + capability_json(generation) +
                    ",\"transcription\":" + capability_json(transcription) + ",\"auto_tag\":" + capability_json(auto_tag);
  return out + "}";
}

namespace {

// Progress events for one download: the first, every one reaching the total,
// and otherwise at most one per 120 ms.
class ProgressThrottle {
 public:
  ProgressThrottle(std::function<void(std::string)> emit, std::string id, std::string artifact, uint64_t total)
      : emit_(std::move(emit)), id_(std::move(id)), artifact_(std::move(artifact)), total_(total) {}
  // A dropped event does not move `last_`, so the wait runs from the last one sent. With a total
  // of 1000: 100 at 0 ms is sent, 200 at 50 ms dropped, 300 at 130 ms sent, and 1000 at 140 ms
  // sent because it reaches the total.
  void operator()(uint64_t downloaded) {
    const auto now = std::chrono::steady_clock::now();
    {
      // Guards `last_` only; the lock is gone before `emit_` runs, so a slow receiver does not
      // hold up another caller here.
      std::lock_guard lock(mutex_);
      if (last_ && downloaded < total_ && now - *last_ < std::chrono::milliseconds(120)) return;
      last_ = now;
    }
    if (emit_)
      emit_("{\"downloadId\":" + json_string(id_) + ",\"artifact\":" + json_string(artifact_) +
            ",\"downloaded\":" + std::to_string(downloaded) + ",\"total\":" + std::to_string(total_) + "}");
  }

 private:
  std::function<void(std::string)> emit_;
  std::string id_, artifact_;
  uint64_t total_;
  std::mutex mutex_;
  // Empty until the first event, which is why that one is never held back.
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace

asio::awaitable<Result<std::string, inference::ModelDownloadCommandError>> download_model(
    const LocalInferenceContext& ctx, std::string artifact, std::string download_id,
    std::function<void(std::string)> emit) {
  using CmdError = inference::ModelDownloadCommandError;
  // The job and the last progress event use this pointer after suspensions, so the row must
  // outlive the download.
  const auto* row = inference::find_downloadable_model(artifact);
  if (!row) co_return std::unexpected(CmdError{CmdError::Kind::UnknownArtifact, {}, {}});
  // Checked before the id reaches the registry or the download job; a refused id answers
  // InvalidRole.
  if (!inference::is_plain_file_name(download_id))
    co_return std::unexpected(CmdError::of_store(ModelStoreError::of(ModelStoreError::Kind::InvalidRole)));
  auto store = model_store_of(ctx);
  if (!store || !ctx.cancels) co_return std::unexpected(CmdError::of_store(io_other()));
  auto registration = ctx.cancels->register_download(download_id);
  // Reads the flag afresh at each call, so a cancel that arrives during the transfer is noticed.
  inference::CancelCheck cancelled = [flag = registration->flag()] { return flag->load(); };
  // Shared because the job reports through it and this coroutine sends the closing event after the
  // job has ended.
  auto progress = std::make_shared<ProgressThrottle>(std::move(emit), download_id, row->id, row->expected_bytes);
  // The engines' releases wait for a running generation: off the core loop.
  auto job = [store = *store, row, download_id, cancelled, progress, state = ctx.state] {
    if (state) state->unload_all_engine_models();
    return inference::run_model_download(store, *row, download_id, cancelled, [progress](uint64_t n) { (*progress)(n); });
  };
  auto joined = co_await run_blocking(std::move(job));
  // Given up as soon as the job is over, on success and failure alike, before the second release
  // is awaited.
  registration.reset();
  if (!joined) co_return std::unexpected(CmdError::of_store(io_other()));
  // A failed or cancelled download leaves here, so the closing event at the full size is sent only
  // on success.
  if (!*joined) co_return std::unexpected(joined->error());
  (*progress)(row->expected_bytes);
  if (ctx.state) {
    // An engine may have loaded a model again while the download ran. The outcome of this release
    // is ignored: the file is already in place.
    auto release = [state = ctx.state] {
      state->unload_all_engine_models();
      return true;
    };
    co_await run_blocking(std::move(release));
  }
  co_return inference::path_text_lossy(**joined);
}

// Without a cancel registry there is nothing to cancel, and the answer is false.
bool cancel_model_download(const LocalInferenceContext& ctx, const std::string& download_id) {
  return ctx.cancels && ctx.cancels->cancel_download(download_id);
}

// The settings are refreshed first, so the report describes the backend they select now.
asio::awaitable<std::string> ai_capability_report(const LocalInferenceContext& ctx) {
  co_await ctx.state->refresh_settings();
  ModelStore store{ctx.local_data.value_or(fs::path(".")), ctx.app_data.value_or(fs::path(".")), ctx.digest};
  auto shipped = inference::shipped_transcription_model(ctx.resources);
  bool transcription = false;
  // A recorded path means true, no record leaves it to the shipped model, and a failed read stays
  // false even when a shipped model exists.
  if (auto t = store.read_recorded_model_path(ModelRole::Transcription)) transcription = *t ? true : shipped.has_value();
  auto g = store.read_recorded_model_path(ModelRole::Generation);
  // A failed read counts as no model here, so the report is still built.
  bool generation = g && g->has_value();
  co_return build_ai_capability_report(*ctx.state, generation, transcription);
}

}  // namespace zuvo::local_inference
