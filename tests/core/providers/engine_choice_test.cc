// Which slot serves: the remote provider only for an enabled, consented,
// keyed provider with a model in the active vault's own copy.
#include <gtest/gtest.h>

#include "core/inference/state.h"
#include "core/support/engines.h"
#include "core/support/test_support.h"
#include "core/task.h"

namespace zuvo::inference {
namespace {

// Every slot here holds an engine that is not ready, so these tests ask which slot is chosen and
// never what a model answers. Fixture hands InferenceState two closures that read its own next and
// active members. A test changes those members, runs refresh_settings to its end and then queries
// the state. A new value in next counts only after a refresh, while a change to active shows in
// the very next query.
VaultId vault(uint8_t b) {
  VaultId id{};
  id.bytes.fill(b);
  return id;
}

// A baseline that passes every check, so a case can break one field and blame the result on it.
// The consent is the provider's name followed by "@device"; the name alone is not enough.
Prefs ready_prefs() {
  Prefs p;
  p.ai_enabled = true;
  p.ai_provider = "openrouter";
  p.ai_provider_consent = "openrouter@device";
  p.ai_provider_key = "sk-test";
  p.ai_provider_model = "some/model";
  return p;
}

struct Fixture {
  std::optional<VaultId> active = vault(1);
  // An empty outer optional and an engaged one holding an empty inner both reach the state as
  // nullopt, which stands for a refresh without settings.
  std::optional<std::optional<AiSettingsSnapshot>> next;
  InferenceState state;
  Fixture(bool with_loopback = false)
      : state(slots(with_loopback), with_loopback ? "ollama" : "onboard") {
    // Both closures hold this and read the members when called, so a Fixture must stay where it
    // was built. The state is declared last and is therefore destroyed before the members its
    // closures read.
    state.set_sources(
        [this]() -> asio::awaitable<std::optional<AiSettingsSnapshot>> { co_return next.value_or(std::nullopt); },
        [this] { return active; });
  }
  // The order matters to the tests that index slots(): onboard is 0, and remote is 2 with the
  // loopback slot but 1 without it. The default slot is picked by the id given to the constructor,
  // not by position.
  static std::vector<EngineSlot> slots(bool with_loopback) {
    std::vector<EngineSlot> s;
    s.push_back({"onboard", std::make_shared<test_support::NotReadyEngine>(), BackendClass::InProcessLocal, 1});
    if (with_loopback) s.push_back({"ollama", std::make_shared<test_support::NotReadyEngine>(), BackendClass::LoopbackLocal, 0});
    s.push_back({"remote", std::make_shared<test_support::NotReadyEngine>(), BackendClass::Remote, 0});
    return s;
  }
  // Runs the refresh to completion before returning, so a query on the next line already sees the
  // new copy. The id is the vault the settings belong to, which may differ from active.
  void refresh_with(Prefs p, std::optional<VaultId> id) {
    next = std::optional<AiSettingsSnapshot>(AiSettingsSnapshot(std::move(p), id));
    test_support::run(state.refresh_settings());
  }
};

TEST(InferenceEngineChoice, RemoteServesOnlyWhenEveryCheckPasses) {
  struct Case {
    const char* what;
    std::function<void(Prefs&)> change;
    const char* serving;
    std::optional<InferenceErrorCode> readiness;
  };
  // The provider name must match exactly, blanks and case included, while the key is trimmed
  // first: "  sk-1  " still serves remotely. Control characters left after trimming refuse the
  // key, and DEL is not trimmed even as the last character.
  const std::vector<Case> cases = {
      {"all set", [](Prefs&) {}, "remote", std::nullopt},
      {"ai off", [](Prefs& p) { p.ai_enabled = false; }, "onboard", InferenceErrorCode::FeatureOff},
      {"provider in other case", [](Prefs& p) { p.ai_provider = "OpenRouter"; }, "onboard", InferenceErrorCode::NotReady},
      {"provider with a blank", [](Prefs& p) { p.ai_provider = " openrouter"; }, "onboard", InferenceErrorCode::NotReady},
      {"consent without suffix", [](Prefs& p) { p.ai_provider_consent = "openrouter"; }, "onboard",
       InferenceErrorCode::ConsentMissing},
      {"consent of another provider", [](Prefs& p) { p.ai_provider_consent = "ollama-cloud@device"; }, "onboard",
       InferenceErrorCode::ConsentMissing},
      {"no key", [](Prefs& p) { p.ai_provider_key.reset(); }, "onboard", InferenceErrorCode::NoCredential},
      {"blank key", [](Prefs& p) { p.ai_provider_key = "   "; }, "onboard", InferenceErrorCode::NoCredential},
      {"tab inside the key", [](Prefs& p) { p.ai_provider_key = "sk\t1"; }, "onboard", InferenceErrorCode::NoCredential},
      {"DEL inside the key", [](Prefs& p) { p.ai_provider_key = "sk\x7f"; }, "onboard", InferenceErrorCode::NoCredential},
      {"key with blanks around", [](Prefs& p) { p.ai_provider_key = "  sk-1  "; }, "remote", std::nullopt},
      {"model blank", [](Prefs& p) { p.ai_provider_model = "  "; }, "onboard", InferenceErrorCode::NoModel},
      {"model absent", [](Prefs& p) { p.ai_provider_model.reset(); }, "onboard", InferenceErrorCode::NoModel},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no settings copy carries over from the case before.
    Fixture f;
    Prefs p = ready_prefs();
    c.change(p);
    f.refresh_with(p, vault(1));
    EXPECT_EQ(f.state.active_backend_id(), c.serving) << c.what;
    EXPECT_EQ(f.state.remote_engine_readiness(), c.readiness) << c.what;
  }
}

TEST(InferenceEngineChoice, TrimmedKeyIsTheOneResolved) {
  AiSettingsSnapshot snap(ready_prefs(), vault(1));
  // The blank and tab in front and the blank and newline behind are dropped, leaving the six bytes
  // "sk-abc". A tab is refused only when it stands inside the key.
  snap.prefs.ai_provider_key = " \tsk-abc \n";
  auto r = resolve_remote_provider(snap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, RemoteProvider::OpenRouter);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->key.data()), r->key.size()), "sk-abc");
}

TEST(InferenceEngineChoice, AnotherVaultsCopyNeverSelectsRemote) {
  Fixture f(true);
  EXPECT_EQ(f.state.active_backend_id(), "ollama") << "before any refresh the default serves";
  // Readiness is nullopt both when remote can serve and when there is no copy for the active
  // vault, so it has to be read together with the active id.
  EXPECT_EQ(f.state.remote_engine_readiness(), std::nullopt);
  f.refresh_with(ready_prefs(), vault(1));
  EXPECT_EQ(f.state.active_backend_id(), "remote");
  // No refresh follows, which shows that the copy's vault is compared with the active one at each
  // query and not just when the copy is stored.
  f.active = vault(2);  // B is active now, the copy is still A's
  EXPECT_EQ(f.state.active_backend_id(), "ollama");
  EXPECT_EQ(f.state.remote_engine_readiness(), std::nullopt);
  f.active.reset();
  EXPECT_EQ(f.state.active_backend_id(), "ollama");
}

TEST(InferenceEngineChoice, RemoteBarredRequestsFallToTheFirstLocalSlot) {
  Fixture f(true);
  f.refresh_with(ready_prefs(), vault(1));
  // Passing false bars the remote slot. The fallback goes by slot order, so onboard at index 0
  // wins although "ollama" is the default.
  auto local = f.state.active_engine(false);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, f.state.slots()[0].engine) << "the in-process slot, not the default";
  EXPECT_EQ(f.state.active_backend_class(), BackendClass::Remote);
  EXPECT_EQ(f.state.effective_backend_class(false), BackendClass::InProcessLocal);
  EXPECT_EQ(*f.state.active_engine(true), f.state.slots()[2].engine);

  InferenceState only_remote({{"remote", std::make_shared<test_support::NotReadyEngine>(), BackendClass::Remote, 0}}, "remote");
  // With no local slot to fall back on, the caller gets an error and not the barred engine.
  EXPECT_EQ(only_remote.active_engine(false).error(), InferenceErrorCode::RemoteBarred);
}

TEST(InferenceEngineChoice, RefreshThatYieldsNothingAndTheLockClearTheCopy) {
  Fixture f;
  f.refresh_with(ready_prefs(), vault(1));
  ASSERT_EQ(f.state.active_backend_id(), "remote");
  // The outer optional is engaged and the inner one empty: the source ran and had nothing. The
  // earlier copy must go and not live on as a stale one.
  f.next = std::optional<AiSettingsSnapshot>{};
  test_support::run(f.state.refresh_settings());
  EXPECT_FALSE(read_settings(*f.state.settings()));
  EXPECT_EQ(f.state.active_backend_id(), "onboard");
  // Loads a copy again, so that clear_settings has something to remove.
  f.refresh_with(ready_prefs(), vault(1));
  f.state.clear_settings();
  EXPECT_EQ(f.state.active_backend_id(), "onboard");
}

TEST(InferenceEngineChoice, ConsentCoversExactlyOneProvider) {
  EXPECT_TRUE(consent_covers_provider("opencode-go@device", "opencode-go"));
  // The two names share the prefix "opencode-", so a match on the beginning alone would let one
  // consent cover both. The "xopenrouter" line rules out a match anywhere in the text.
  EXPECT_FALSE(consent_covers_provider("opencode-go@device", "opencode-zen"));
  EXPECT_FALSE(consent_covers_provider("@device", "openrouter"));
  EXPECT_FALSE(consent_covers_provider("xopenrouter@device", "openrouter"));
  EXPECT_FALSE(consent_covers_provider(std::nullopt, "openrouter"));
}

}  // namespace
}  // namespace zuvo::inference
