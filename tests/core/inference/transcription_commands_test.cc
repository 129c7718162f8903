// The transcribe command's checks before any audio is read: preferences
// of one vault never open another vault's attachment, a switched-off
// vault is refused, and only the in-process slot transcribes; the job is
// registered and the foreground count raised only while the command runs.
#include <gtest/gtest.h>

#include <atomic>

#include "core/plugins/local_inference/transcription.h"
#include "core/support/test_support.h"

namespace zuvo::local_inference {
namespace {

using inference::InferenceErrorCode;
using inference::InferResult;

// Answers generation with not_ready and counts transcriptions.
class CountingEngine final : public inference::InferenceEngine {
 public:
  std::atomic<int> transcriptions{0};
  InferResult<inference::GenerateReply> generate(const inference::GenerateRequest&) override {
    return std::unexpected(InferenceErrorCode::NotReady);
  }
  InferResult<std::string> transcribe(std::span<const float>, const inference::SegmentSink&) override {
    ++transcriptions;
    return std::string("never");
  }
};

VaultId vault(uint8_t b) {
  VaultId id{};
  id.bytes.fill(b);
  return id;
}

struct Fixture {
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  LocalInferenceContext ctx;
  explicit Fixture(inference::BackendClass cls) {
    ctx.registry = std::make_shared<inference::InferenceCancelRegistry>();
    ctx.priority = std::make_shared<inference::InferencePriority>();
    std::vector<inference::EngineSlot> slots{{"only", engine, cls, 0}};
    ctx.state = std::make_shared<inference::InferenceState>(std::move(slots), "only");
  }
  // Preferences of `prefs_of` (switched on or off); `active` the vault
  // found when the keys are taken.
  TranscriptionSources sources(std::optional<VaultId> prefs_of, bool on, std::optional<VaultId> active) const {
    TranscriptionSources s;
    s.enabled = [prefs_of, on]() -> asio::awaitable<std::optional<std::pair<VaultId, bool>>> {
      if (!prefs_of) co_return std::nullopt;
      co_return std::pair<VaultId, bool>(*prefs_of, on);
    };
    s.active = [active]() -> Result<ActiveVault, ActiveVaultError> {
      if (!active) return std::unexpected(ActiveVaultError::NotUnlocked);
      ActiveVault v;
      v.id = *active;
      v.folder = "/nonexistent-vault";
      return v;
    };
    return s;
  }
  Answer<std::string> run(const TranscriptionSources& s) const {
    return test_support::run(transcribe(ctx, s, std::string(64, 'a'), {}));
  }
};

TEST(TranscribeCommand, RefusalsComeBeforeAnyAudioIsRead) {
  struct Case {
    const char* what;
    inference::BackendClass cls;
    std::optional<VaultId> prefs_of;
    bool on;
    std::optional<VaultId> active;
    InferenceErrorCode want;
  };
  const auto local = inference::BackendClass::InProcessLocal;
  const Case cases[] = {
      {"no unlocked vault", local, std::nullopt, true, std::nullopt, InferenceErrorCode::VaultLocked},
      {"switched off", local, vault(1), false, vault(1), InferenceErrorCode::FeatureOff},
      {"locked after the preferences", local, vault(1), true, std::nullopt, InferenceErrorCode::VaultLocked},
      {"another vault's preferences", local, vault(1), true, vault(2), InferenceErrorCode::VaultLocked},
      {"only the loopback server", inference::BackendClass::LoopbackLocal, vault(1), true, vault(1),
       InferenceErrorCode::RemoteBarred},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.cls);
    EXPECT_EQ(f.run(f.sources(c.prefs_of, c.on, c.active)), std::unexpected(c.want));
    EXPECT_EQ(f.engine->transcriptions, 0);
    EXPECT_EQ(f.ctx.registry->size(), 0u);
    EXPECT_EQ(f.ctx.priority->foreground_jobs, 0u);
  }
  // Past the checks: the attachment is missing, nothing is transcribed.
  Fixture f(inference::BackendClass::InProcessLocal);
  EXPECT_EQ(f.run(f.sources(vault(1), true, vault(1))), std::unexpected(InferenceErrorCode::TranscriptionFailed));
  EXPECT_EQ(f.engine->transcriptions, 0);
}

}  // namespace
}  // namespace zuvo::local_inference
