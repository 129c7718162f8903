// The "local-inference" commands built so far: infer, infer_batch,
// infer_ambient, chat_stop, get_ai_endpoint, set_ai_endpoint and
// list_provider_models; the model path commands and the capability report
// are in model_commands.h, the seed-memory outline in seed_outline.h, its
// job, status and generate in seed_job.h, transcribe and read_transcript in
// transcription.h, suggest_tags in tag_commands.h; the others still answer
// NotAvailable.
//
// A generation command registers a job (infer_batch as stoppable, so
// chat_stop can end it), takes the engine that serves now and asks it for
// a one-shot generation on a blocking-pool thread with a probe over its
// job's flag. A failure answers the code's interface name ("VaultLocked", ...).
// The vault-lock step flags every job, drops the settings copy and frees the
// engines' models off the caller's thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/inference/endpoint.h"
#include "core/inference/engine.h"
#include "core/inference/idle_watch.h"
#include "core/inference/job_registry.h"
#include "core/inference/model_download.h"
#include "core/inference/model_store.h"
#include "core/inference/state.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::local_inference {

inline constexpr std::string_view kCommandsLogTarget = "zuvo_desktop_lib::plugins::local_inference::commands";

struct LocalInferenceContext {
  std::shared_ptr<inference::InferenceState> state;
  std::shared_ptr<inference::InferenceCancelRegistry> registry;
  std::shared_ptr<inference::InferencePriority> priority;
  std::shared_ptr<VaultRuntimeState> vault;  // none: no vault session
  // The active vault's settings, read afresh (list_provider_models).
  inference::SettingsSource settings;
  // The model store's folders (none: unresolved) and its file hasher.
  std::optional<std::filesystem::path> local_data, app_data, resources;
  inference::FileDigest digest;
  std::shared_ptr<inference::DownloadCancelRegistry> cancels;
};

template <typename T>
using Answer = Result<T, inference::InferenceErrorCode>;

asio::awaitable<Answer<std::string>> infer(const LocalInferenceContext& ctx, std::string prompt,
                                           std::optional<size_t> max_new_tokens);
// `progress` receives the count answered so far after each answered prompt.
asio::awaitable<Answer<std::vector<std::string>>> infer_batch(const LocalInferenceContext& ctx,
                                                              std::vector<std::string> prompts,
                                                              std::optional<size_t> max_new_tokens,
                                                              std::function<void(uint32_t)> progress);
asio::awaitable<Answer<std::string>> infer_ambient(const LocalInferenceContext& ctx, std::string prompt,
                                                   std::optional<size_t> max_new_tokens);
void chat_stop(const LocalInferenceContext& ctx);

// The models of the provider the active vault's settings name, in the
// provider's order, empty ids left out.
struct ProviderModel {
  std::string id;
  bool text_capable = true;
  bool operator==(const ProviderModel&) const = default;
};
asio::awaitable<Answer<std::vector<ProviderModel>>> list_provider_models(const LocalInferenceContext& ctx);

// The vault-lock step.
void on_vault_lock(const LocalInferenceContext& ctx);

// [url, model], or none when nothing is configured.
Result<std::optional<std::pair<std::string, std::string>>, inference::AiEndpointError> get_ai_endpoint(
    const std::optional<std::filesystem::path>& app_data);
// The stored url, or none when the setting was cleared.
Result<std::optional<std::string>, inference::AiEndpointError> set_ai_endpoint(
    const std::optional<std::filesystem::path>& app_data, std::string_view url, std::string_view model);

// Whether the model server file names a server with a model.
bool endpoint_names_model(const std::filesystem::path& endpoint_file);

// The slots a start builds: "onboard" (the in-process engine over `store`'s
// recorded models), "ollama" over the endpoint file, "remote" when given;
// the default is "ollama" when the file names a model.
struct BuiltSlots {
  std::vector<inference::EngineSlot> slots;
  std::string default_id;
};
BuiltSlots build_local_engines(const std::optional<std::filesystem::path>& endpoint_file,
                               const inference::CancelProbe& cancel, const inference::MonotonicMs& clock = {},
                               std::optional<inference::ModelStore> store = std::nullopt,
                               const std::optional<std::filesystem::path>& resources = std::nullopt);

}  // namespace zuvo::local_inference
