/*
 * Holds the settings copy, decides per call which engine slot serves, and tracks tag suggestions
 * so that an idle tag model can be released. The engine, class and id getters all go through
 * active_engine_index, which falls back to the default slot unless the stored settings pass each
 * check for the remote one. The sources must be set and the settings refreshed before the remote
 * slot can be chosen. Settings are guarded by the cell's shared mutex, the tag counters by a mutex
 * of their own, and the default position is atomic.
 */
#include "core/inference/state.h"

#include <array>
#include <cstdlib>

namespace zuvo::inference {

namespace {

void wipe_key(Prefs& prefs) { prefs.ai_provider_key.reset(); }  // the key wipes itself

// Indexed by the numeric value of RemoteProvider, in both directions, so the order here must match
// the enum.
constexpr std::array<std::string_view, 4> kProviderIds = {"ollama-cloud", "openrouter", "opencode-zen", "opencode-go"};

bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view backend_class_name(BackendClass c) {
  switch (c) {
    case BackendClass::InProcessLocal: return "in_process_local";
    case BackendClass::LoopbackLocal: return "loopback_local";
    case BackendClass::Remote: return "remote";
  }
  // Reached only by a value outside the enum, which is reported as remote.
  return "remote";
}

AiSettingsSnapshot& AiSettingsSnapshot::operator=(const AiSettingsSnapshot& o) {
  // Without this test, assigning a snapshot to itself would wipe the key before copying it.
  if (this != &o) {
    wipe_key(prefs);
    prefs = o.prefs;
    vault_id = o.vault_id;
  }
  return *this;
}
AiSettingsSnapshot& AiSettingsSnapshot::operator=(AiSettingsSnapshot&& o) {
  if (this != &o) {
    wipe_key(prefs);
    prefs = std::move(o.prefs);
    vault_id = o.vault_id;
  }
  return *this;
}
AiSettingsSnapshot::~AiSettingsSnapshot() { wipe_key(prefs); }

// Hands out a copy made under the shared lock, so the caller can use it after a refresh or a clear
// has replaced the stored one.
std::optional<AiSettingsSnapshot> read_settings(const SettingsCell& cell) {
  std::shared_lock lock(cell.mutex);
  return cell.value;
}

std::string_view provider_id(RemoteProvider p) { return kProviderIds.at(static_cast<size_t>(p)); }
std::optional<RemoteProvider> provider_from_id(std::string_view id) {
  for (size_t i = 0; i < kProviderIds.size(); ++i)
    if (kProviderIds[i] == id) return static_cast<RemoteProvider>(i);
  return std::nullopt;
}

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && blank_char(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank_char(text.back())) text.remove_suffix(1);
  return text;
}

// The consent must be exactly the id plus the suffix: for "openrouter" that is 10 + 7 = 17
// characters, "openrouter@device". Consent given for one provider therefore never covers another.
bool consent_covers_provider(const std::optional<std::string>& consent, std::string_view id) {
  constexpr std::string_view kSuffix = "@device";
  if (!consent || consent->size() < kSuffix.size()) return false;
  std::string_view c = *consent;
  return c.ends_with(kSuffix) && c.size() == id.size() + kSuffix.size() && c.substr(0, id.size()) == id;
}

// The order of the checks decides which error is reported: with AI off the answer is FeatureOff,
// even if consent and key are missing too.
Result<ResolvedProvider, InferenceErrorCode> resolve_remote_provider(const AiSettingsSnapshot& snapshot) {
  const Prefs& p = snapshot.prefs;
  if (!p.ai_enabled) return std::unexpected(InferenceErrorCode::FeatureOff);
  if (!p.ai_provider) return std::unexpected(InferenceErrorCode::NotReady);
  auto provider = provider_from_id(*p.ai_provider);
  if (!provider) return std::unexpected(InferenceErrorCode::NotReady);
  if (!consent_covers_provider(p.ai_provider_consent, *p.ai_provider))
    return std::unexpected(InferenceErrorCode::ConsentMissing);
  if (!p.ai_provider_key) return std::unexpected(InferenceErrorCode::NoCredential);
  std::string_view key = trim_blank(*p.ai_provider_key);
  if (key.empty()) return std::unexpected(InferenceErrorCode::NoCredential);
  // Runs after trimming, so "abc\n" passes as "abc" while "ab\nc" is refused; a line break inside
  // the key would split the Authorization line. The unsigned type keeps bytes from 0x80 up from
  // comparing as negative and being refused.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return std::unexpected(InferenceErrorCode::NoCredential);
  return ResolvedProvider{*provider, SecretBytes(key)};
}

InferenceState::InferenceState(std::vector<EngineSlot> slots, std::string_view default_id,
                               std::shared_ptr<SettingsCell> settings)
    : slots_(std::move(slots)), settings_(std::move(settings)) {
  bool found = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    // With duplicate ids the first slot wins.
    if (!found && slots_[i].backend_id == default_id) {
      default_position_ = i;
      found = true;
    }
    if (!remote_position_ && slots_[i].backend_class == BackendClass::Remote) remote_position_ = i;
  }
  if (!found) std::abort();  // the caller names a slot it built
}

void InferenceState::set_default(std::string_view id) {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].backend_id == id && slots_[i].backend_class != BackendClass::Remote) {
      default_position_.store(i);
      return;
    }
}

void InferenceState::set_sources(SettingsSource settings, VaultIdSource vault_id) {
  settings_source_ = std::move(settings);
  vault_id_source_ = std::move(vault_id);
}

asio::awaitable<void> InferenceState::refresh_settings() {
  if (!settings_source_) co_return;
  std::optional<AiSettingsSnapshot> fresh = co_await settings_source_();
  // Locked only after the await, so the mutex is never held across a suspension. An empty result
  // replaces the old settings too.
  std::unique_lock lock(settings_->mutex);
  settings_->value = std::move(fresh);
}

void InferenceState::clear_settings() {
  std::unique_lock lock(settings_->mutex);
  settings_->value.reset();
}

size_t InferenceState::active_engine_index() const {
  if (!remote_position_) return default_position_.load();
  std::shared_lock lock(settings_->mutex);
  if (!settings_->value) return default_position_.load();
  if (!vault_id_source_) return default_position_.load();
  auto active = vault_id_source_();
  const AiSettingsSnapshot& snap = *settings_->value;
  // Settings read from one vault must not send another vault's requests out, so a missing id on
  // either side also means the default.
  if (!active || !snap.vault_id || !(*snap.vault_id == *active)) return default_position_.load();
  auto resolved = resolve_remote_provider(snap);
  if (!resolved) return default_position_.load();
  // Only the verdict is needed here; the key copy is dropped at once.
  resolved->key.clear();
  if (!snap.prefs.ai_provider_model || trim_blank(*snap.prefs.ai_provider_model).empty()) return default_position_.load();
  return *remote_position_;
}

std::optional<size_t> InferenceState::chosen_position(bool allow_remote) const {
  size_t pos = active_engine_index();
  if (allow_remote || slots_[pos].backend_class != BackendClass::Remote) return pos;
  // With remote barred, takes the first local slot in registration order; nullopt means that every
  // slot is Remote.
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].backend_class != BackendClass::Remote) return i;
  return std::nullopt;
}

Result<std::shared_ptr<InferenceEngine>, InferenceErrorCode> InferenceState::active_engine(bool allow_remote) const {
  auto pos = chosen_position(allow_remote);
  if (!pos) return std::unexpected(InferenceErrorCode::RemoteBarred);
  return slots_[*pos].engine;
}

BackendClass InferenceState::active_backend_class() const { return slots_[active_engine_index()].backend_class; }
const std::string& InferenceState::active_backend_id() const { return slots_[active_engine_index()].backend_id; }

Result<BackendClass, InferenceErrorCode> InferenceState::effective_backend_class(bool allow_remote) const {
  auto pos = chosen_position(allow_remote);
  if (!pos) return std::unexpected(InferenceErrorCode::RemoteBarred);
  return slots_[*pos].backend_class;
}

// nullopt means either ready or that no remote provider is in question (no remote slot, no
// provider named, another vault). An error is given only when this vault names a provider that
// can't serve yet.
std::optional<InferenceErrorCode> InferenceState::remote_engine_readiness() const {
  if (!remote_position_) return std::nullopt;
  std::shared_lock lock(settings_->mutex);
  if (!settings_->value) return std::nullopt;
  const AiSettingsSnapshot& snap = *settings_->value;
  if (!snap.prefs.ai_provider || trim_blank(*snap.prefs.ai_provider).empty()) return std::nullopt;
  if (!vault_id_source_) return std::nullopt;
  auto active = vault_id_source_();
  if (!active || !snap.vault_id || !(*snap.vault_id == *active)) return std::nullopt;
  auto resolved = resolve_remote_provider(snap);
  if (!resolved) return resolved.error();
  resolved->key.clear();
  if (!snap.prefs.ai_provider_model || trim_blank(*snap.prefs.ai_provider_model).empty())
    return InferenceErrorCode::NoModel;
  return std::nullopt;
}

void InferenceState::release_tag_models() const {
  for (const auto& slot : slots_) slot.engine->release_tag_model();
}

TagUseGuard begin_tag_use(InferenceState& state, uint64_t now_ms) {
  TagUsage& u = state.tag_usage();
  std::lock_guard lock(u.mutex);
  // Stops at the maximum, since wrapping to 0 would look like no suggestion running.
  if (u.in_flight != UINT64_MAX) ++u.in_flight;
  u.last_use_ms = now_ms;
  return TagUseGuard(&u);
}

void end_tag_use(TagUseGuard& guard, uint64_t now_ms) {
  // Emptying the guard first makes its destructor, or a second call, do nothing, so the count
  // drops once per suggestion.
  TagUsage* u = std::exchange(guard.usage_, nullptr);
  if (!u) return;
  std::lock_guard lock(u->mutex);
  if (u->in_flight > 0) --u->in_flight;
  u->last_use_ms = now_ms;
}

TagUseGuard::~TagUseGuard() {
  if (!usage_) return;
  std::lock_guard lock(usage_->mutex);
  if (usage_->in_flight > 0) --usage_->in_flight;
}

bool InferenceState::release_idle_tag_model(uint64_t now_ms, uint64_t threshold_ms) {
  {
    std::lock_guard lock(tag_usage_.mutex);
    if (tag_usage_.in_flight != 0 || !tag_usage_.last_use_ms) return false;
    // A clock reading before the last use counts as 0 idle instead of wrapping to a huge value.
    // With last use 4000, now 5000 and threshold 1000, idle is 1000 and the release goes ahead.
    const uint64_t idle = now_ms > *tag_usage_.last_use_ms ? now_ms - *tag_usage_.last_use_ms : 0;
    if (idle < threshold_ms) return false;
  }
  // Called outside the lock, so starting or ending a suggestion doesn't wait for the engines.
  release_tag_models();
  return true;
}

void InferenceState::unload_all_engine_models() const {
  for (const auto& slot : slots_) slot.engine->release_models();
}

}  // namespace zuvo::inference
