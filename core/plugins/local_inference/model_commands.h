// The model path commands (get_model_path, set_model_path, remove_model),
// the model downloads and the capability report, over the model store and
// the downloads of core/inference.
//
// set_model_path records on a blocking-pool thread and, once recorded, makes
// every engine drop its models; a file that cannot serve the role (not a
// GGUF, another architecture, a companion file missing) is refused as
// UnusableModel before anything is written. remove_model makes the engines
// drop first, then removes on the pool. Failures are the store's errors.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/inference/model_store.h"
#include "core/plugins/local_inference/commands.h"

namespace zuvo::local_inference {

template <typename T>
using StoreAnswer = Result<T, inference::ModelStoreError>;

// The store over the context's folders; none when the local data folder or
// the roaming one is unresolved.
std::optional<inference::ModelStore> model_store_of(const LocalInferenceContext& ctx);

StoreAnswer<std::optional<std::string>> get_model_path(const LocalInferenceContext& ctx, std::string_view role);
asio::awaitable<StoreAnswer<std::string>> set_model_path(const LocalInferenceContext& ctx, std::string role,
                                                         std::string path);
asio::awaitable<StoreAnswer<void>> remove_model(const LocalInferenceContext& ctx, std::string role);

// Fetches and installs a downloadable model; `emit` receives each progress
// payload as JSON text ({downloadId, artifact, downloaded, total}), at most
// one every 120 ms below the total, and always the total at the end.
asio::awaitable<Result<std::string, inference::ModelDownloadCommandError>> download_model(
    const LocalInferenceContext& ctx, std::string artifact, std::string download_id,
    std::function<void(std::string)> emit);
bool cancel_model_download(const LocalInferenceContext& ctx, const std::string& download_id);

// The report as compact JSON text, keys in their fixed order.
asio::awaitable<std::string> ai_capability_report(const LocalInferenceContext& ctx);
std::string build_ai_capability_report(const inference::InferenceState& state, bool generation_model,
                                       bool transcription_model);

}  // namespace zuvo::local_inference
