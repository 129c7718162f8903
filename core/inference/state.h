// The process-wide registry of inference engines and the choice of the one
// that serves a request.
//
// Slots in registration order: "onboard" (in-process), optionally "ollama"
// (loopback model server, then the default), "remote". The remote slot
// serves only while the settings copy belongs to the vault active right now
// and names an enabled, consented ("<id>@device"), keyed provider with a
// model; the choice is made afresh on every call. The copy is refreshed by
// the commands before they ask, and dropped by the vault-lock hook.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/inference/engine.h"
#include "protocol/prefs.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo::inference {

enum class BackendClass : uint8_t { InProcessLocal = 0, LoopbackLocal = 1, Remote = 2 };
std::string_view backend_class_name(BackendClass c);

struct EngineSlot {
  std::string backend_id;
  std::shared_ptr<InferenceEngine> engine;
  BackendClass backend_class = BackendClass::InProcessLocal;
  uint8_t flag = 0;  // 1 for the in-process engine
};

// A vault's AI settings; the provider key in the copy is wiped when the copy
// is dropped or replaced.
struct AiSettingsSnapshot {
  Prefs prefs;
  std::optional<VaultId> vault_id;
  AiSettingsSnapshot() = default;
  AiSettingsSnapshot(Prefs p, std::optional<VaultId> id) : prefs(std::move(p)), vault_id(id) {}
  AiSettingsSnapshot(const AiSettingsSnapshot&) = default;
  AiSettingsSnapshot& operator=(const AiSettingsSnapshot& o);
  AiSettingsSnapshot(AiSettingsSnapshot&&) = default;
  AiSettingsSnapshot& operator=(AiSettingsSnapshot&& o);
  ~AiSettingsSnapshot();
};

// The copy shared by the state and the remote engine.
struct SettingsCell {
  mutable std::shared_mutex mutex;
  std::optional<AiSettingsSnapshot> value;
};
std::optional<AiSettingsSnapshot> read_settings(const SettingsCell& cell);

enum class RemoteProvider : uint8_t { OllamaCloud = 0, OpenRouter = 1, OpencodeZen = 2, OpencodeGo = 3 };
std::string_view provider_id(RemoteProvider p);
std::optional<RemoteProvider> provider_from_id(std::string_view id);

struct ResolvedProvider {
  RemoteProvider provider;
  SecretBytes key;  // trimmed
};
bool consent_covers_provider(const std::optional<std::string>& consent, std::string_view id);
Result<ResolvedProvider, InferenceErrorCode> resolve_remote_provider(const AiSettingsSnapshot& snapshot);
// ASCII white space off both ends.
std::string_view trim_blank(std::string_view text);

using SettingsSource = std::function<asio::awaitable<std::optional<AiSettingsSnapshot>>()>;
using VaultIdSource = std::function<std::optional<VaultId>()>;

// Tag suggestions in flight and the process clock (ms) at the last start or
// end of one; the tag model's idle release reads both.
struct TagUsage {
  std::mutex mutex;
  uint64_t in_flight = 0;  // saturates
  std::optional<uint64_t> last_use_ms;
};

// Held from a suggestion's start to its end. Dropped without end_tag_use
// (the command abandoned half-way) it lowers the count but leaves the time.
class TagUseGuard {
 public:
  explicit TagUseGuard(TagUsage* usage) : usage_(usage) {}
  TagUseGuard(TagUseGuard&& o) noexcept : usage_(std::exchange(o.usage_, nullptr)) {}
  TagUseGuard(const TagUseGuard&) = delete;
  TagUseGuard& operator=(const TagUseGuard&) = delete;
  TagUseGuard& operator=(TagUseGuard&&) = delete;
  ~TagUseGuard();

 private:
  friend void end_tag_use(TagUseGuard& guard, uint64_t now_ms);
  TagUsage* usage_;
};

class InferenceState {
 public:
  // `default_id` must name one of `slots`.
  InferenceState(std::vector<EngineSlot> slots, std::string_view default_id,
                 std::shared_ptr<SettingsCell> settings = std::make_shared<SettingsCell>());

  const std::vector<EngineSlot>& slots() const { return slots_; }
  const std::shared_ptr<SettingsCell>& settings() const { return settings_; }
  size_t default_position() const { return default_position_.load(); }
  // The local slot that serves by default from now on (a model server set
  // or cleared while the program runs); an id no slot has changes nothing.
  void set_default(std::string_view id);
  void set_sources(SettingsSource settings, VaultIdSource vault_id);

  asio::awaitable<void> refresh_settings();
  void clear_settings();

  size_t active_engine_index() const;
  Result<std::shared_ptr<InferenceEngine>, InferenceErrorCode> active_engine(bool allow_remote) const;
  Result<std::shared_ptr<InferenceEngine>, InferenceErrorCode> local_engine() const { return active_engine(false); }
  BackendClass active_backend_class() const;
  const std::string& active_backend_id() const;
  Result<BackendClass, InferenceErrorCode> effective_backend_class(bool allow_remote) const;
  std::optional<InferenceErrorCode> remote_engine_readiness() const;
  // release_models on every slot's engine, in slot order.
  void unload_all_engine_models() const;
  // release_tag_model on every slot's engine, in slot order.
  void release_tag_models() const;

  TagUsage& tag_usage() { return tag_usage_; }
  // Every engine's tag model goes when no suggestion runs and the last one
  // started or ended at least `threshold_ms` before `now_ms`.
  bool release_idle_tag_model(uint64_t now_ms, uint64_t threshold_ms);

 private:
  std::optional<size_t> chosen_position(bool allow_remote) const;

  std::vector<EngineSlot> slots_;
  std::optional<size_t> remote_position_;
  std::atomic<size_t> default_position_{0};
  std::shared_ptr<SettingsCell> settings_;
  SettingsSource settings_source_;
  VaultIdSource vault_id_source_;
  TagUsage tag_usage_;
};

TagUseGuard begin_tag_use(InferenceState& state, uint64_t now_ms);
void end_tag_use(TagUseGuard& guard, uint64_t now_ms);

}  // namespace zuvo::inference
