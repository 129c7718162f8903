/*
 * Turns a stored recording into text in two layers: coroutines that check whether the work may
 * run, and plain functions handed to run_blocking that read, decode and store. A transcription
 * passes through the preferences, a registered job, the active vault's keys and the in-process
 * engine before the blocking work starts, and refreshes search after it. That work owns copies of
 * what it needs, so nothing in it refers back to the active vault. Reading a stored transcript
 * takes the same route without preferences or engine.
 */
#include "core/plugins/local_inference/transcription.h"

#include <utility>
#include <vector>

#include "core/audio_prep.h"
#include "core/inference/model_store.h"
#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/text_cache.h"
#include "core/plugins/local_inference/model_commands.h"
#include "core/task.h"
#include "core/vault_meta_identity.h"

namespace zuvo::local_inference {

namespace {

using inference::InferenceErrorCode;

using inference::ForegroundCount;

// Zeroes the samples before they are freed.
struct WipedSamples {
  std::vector<float> v;
  // The destructor body runs before v is destroyed, so the buffer still exists when it is wiped,
  // on early returns as well.
  ~WipedSamples() { secure_wipe(v.data(), v.size() * sizeof(float)); }
};

// The in-process slot serves transcription whichever local slot is active.
std::shared_ptr<inference::InferenceEngine> transcription_engine(const inference::InferenceState& state) {
  // The caller gets a share of ownership, so a job holding it keeps the engine alive even if the
  // slot is replaced meanwhile.
  for (const auto& slot : state.slots())
    if (slot.backend_class == inference::BackendClass::InProcessLocal) return slot.engine;
  return nullptr;
}

// Storing is best effort: a bad id, an unreadable vault.meta or a failed write ends here without a
// word, and the caller still answers the text.
void store_transcript(const Path& root, const KeyTier& tier, std::string_view attachment_id, const std::string& text,
                      const ModelDigestSource& digest) {
  auto id = attachments::parse_attachment_id_hex(attachment_id);
  if (!id) return;
  auto identity = read_vault_meta_identity(root / "vault.meta");
  if (!identity) return;
  // Asked only once id and identity are good; without a source the entry is stored with no model
  // named.
  const std::optional<std::array<uint8_t, 32>> model = digest ? digest() : std::nullopt;
  Key32 key = singleton_subkey(tier, identity->v2_family, subkey_label::kAttachmentText);
  (void)attachments::cache_extracted_text(root, key.span(), identity->account.span(), *id, text, model);
}

Result<ActiveVault, ActiveVaultError> active_vault(const TranscriptionSources& sources) {
  // Calling an empty std::function throws, so an unset source reads as a vault that is not
  // unlocked.
  if (!sources.active) return std::unexpected(ActiveVaultError::NotUnlocked);
  return sources.active();
}

}  // namespace

Answer<std::string> transcription_job(const Path& vault_root, const attachments::UnlockedKeySet& keys,
                                      std::string_view attachment_id, inference::InferenceEngine& engine,
                                      const SegmentOut& on_segment, const inference::CancelProbe& cancelled,
                                      const ModelDigestSource& digest) {
  // Declared outside the block so that the samples outlive it, while the sealed file's plaintext
  // and the decoder's result are gone before the engine runs.
  WipedSamples samples;
  {
    auto wav = attachments::read_attachment_blob(vault_root, keys, attachment_id);
    if (!wav) return std::unexpected(InferenceErrorCode::TranscriptionFailed);
    auto decoded = decode_wav_for_whisper(wav->view());
    if (!decoded)
      return std::unexpected(decoded.error() == WavDecodeError::TooLong ? InferenceErrorCode::AudioTooLong
                                                                        : InferenceErrorCode::TranscriptionFailed);
    samples.v = std::move(*decoded);
  }
  // Returning true asks the engine to stop. The cancel check comes first, so once a cancel is seen
  // no further text reaches on_segment.
  auto sink = [&](std::string_view text) {
    if (cancelled && (*cancelled)()) return true;
    if (on_segment) on_segment(text);
    return false;
  };
  auto text = engine.transcribe(samples.v, sink);
  if (!text) return std::unexpected(text.error());
  store_transcript(vault_root, keys.tier, attachment_id, *text, digest);
  return std::move(*text);
}

std::optional<std::string> read_transcript_job(const Path& vault_root, const KeyTier& tier,
                                               std::string_view attachment_id) {
  return attachments::load_transcript_text(vault_root, tier, attachment_id);
}

asio::awaitable<Answer<std::string>> transcribe(const LocalInferenceContext& ctx, const TranscriptionSources& sources,
                                                std::string attachment_id, SegmentOut on_segment) {
  // Lives in the coroutine frame until the reply, so tag suggestions give way during the checks
  // and the search refresh too.
  ForegroundCount count(ctx.priority.get());
  std::optional<std::pair<VaultId, bool>> enabled;
  if (sources.enabled) enabled = co_await sources.enabled();
  if (!enabled) co_return std::unexpected(InferenceErrorCode::VaultLocked);
  if (!enabled->second) co_return std::unexpected(InferenceErrorCode::FeatureOff);
  auto guard = ctx.registry->register_job(true);
  std::optional<attachments::UnlockedKeySet> keys;
  Path root;
  {
    // The block drops the active vault's value before the blocking work; only the copied keys and
    // the folder go on.
    auto active = active_vault(sources);
    if (!active)
      co_return std::unexpected(active.error() == ActiveVaultError::NotUnlocked ? InferenceErrorCode::VaultLocked
                                                                                : InferenceErrorCode::TranscriptionFailed);
    // Another vault unlocked since the preferences were read.
    if (active->id != enabled->first) co_return std::unexpected(InferenceErrorCode::VaultLocked);
    keys.emplace(attachments::UnlockedKeySet{active->tier.copy(), active->items_key.copy(), active->meta_vault_id.bytes});
    root = active->folder;
  }
  // With no in-process slot the call fails here; the audio is not offered to another slot.
  auto engine = ctx.state ? transcription_engine(*ctx.state) : nullptr;
  if (!engine) co_return std::unexpected(InferenceErrorCode::RemoteBarred);
  ModelDigestSource digest = [store = model_store_of(ctx), shipped = inference::shipped_transcription_model(ctx.resources)]()
      -> std::optional<std::array<uint8_t, 32>> {
    if (!store) return std::nullopt;
    auto d = store->transcription_model_digest(shipped);
    if (!d) return std::nullopt;
    return *d;
  };
  // The id is copied, not moved, because the search refresh below still needs it.
  auto job = [root, keys = std::move(*keys), id = attachment_id, engine = std::move(engine),
              on_segment = std::move(on_segment), probe = guard.probe(), digest = std::move(digest)]() {
    return transcription_job(root, keys, id, *engine, on_segment, probe, digest);
  };
  // Two layers of failure: the outer one means the blocking call itself gave no result, the inner
  // one is the job's own answer.
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(InferenceErrorCode::TranscriptionFailed);
  if (!*joined) co_return std::unexpected(joined->error());
  if (sources.refresh_search) co_await sources.refresh_search(attachment_id);
  co_return std::move(**joined);
}

asio::awaitable<Answer<std::optional<std::string>>> read_transcript(const TranscriptionSources& sources,
                                                                    std::string attachment_id) {
  auto active = active_vault(sources);
  if (!active)
    co_return std::unexpected(active.error() == ActiveVaultError::NotUnlocked ? InferenceErrorCode::NotReady
                                                                              : InferenceErrorCode::TranscriptionFailed);
  auto job = [root = active->folder, tier = active->tier.copy(), id = std::move(attachment_id)]() {
    return read_transcript_job(root, tier, id);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(InferenceErrorCode::TranscriptionFailed);
  // An attachment without a stored transcript is a successful answer holding none, not an error.
  co_return std::move(*joined);
}

}  // namespace zuvo::local_inference
