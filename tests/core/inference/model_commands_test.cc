// The model path commands against counting engines: the engines drop their
// models after a successful record and before any removal, never for a
// refused role; the capability report's causes in the states a slot table
// and the settings copy give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/plugins/local_inference/model_commands.h"
#include "core/support/engines.h"
#include "core/support/model_files.h"
#include "core/support/test_support.h"

namespace zuvo::local_inference {
namespace {

namespace fs = std::filesystem;
using inference::BackendClass;
using inference::EngineSlot;
using inference::InferenceState;

// Generation answers not_ready; counts the drops.
class CountingEngine final : public inference::InferenceEngine {
 public:
  // The two flags are the only readiness this double reports, so a test picks what a slot claims
  // without a model on disk.
  CountingEngine(bool ready, bool tags) : ready_(ready), tags_(tags) {}
  inference::InferResult<inference::GenerateReply> generate(const inference::GenerateRequest& r) override {
    return base_.generate(r);
  }
  bool reports_model_ready() const override { return ready_; }
  bool has_tag_model() const override { return tags_; }
  // Counts calls and drops nothing, so a test can tell one release from two.
  void release_models() override { ++releases; }
  std::atomic<int> releases{0};

 private:
  test_support::NotReadyEngine base_;
  bool ready_, tags_;
};

// Creates the parent folders first, so a test can place a file deep in a tree that does not exist
// yet. An existing file is overwritten, which lets one test change a marker several times.
void write(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << s;
}

class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zuvo-model-cmds-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The fixture and the slot table share this engine, which is how a test reads releases after a
    // command ran through ctx_.state.
    engine_ = std::make_shared<CountingEngine>(false, false);
    ctx_.state = std::make_shared<InferenceState>(
        std::vector<EngineSlot>{{"onboard", engine_, BackendClass::InProcessLocal, 1}}, "onboard");
    ctx_.local_data = root_ / "state";
    ctx_.app_data = root_ / "data";
    ctx_.resources = root_ / "res";
    // Answers a default Digest for any path without opening it, so file contents never decide a
    // result through hashing here.
    ctx_.digest = [](const fs::path&) -> Result<inference::Digest, IoFailureKind> { return inference::Digest{}; };
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::shared_ptr<CountingEngine> engine_;
  LocalInferenceContext ctx_;
};

TEST_F(ModelCommands, EnginesDropTheirModelsOnlyWhenTheStoreChanges) {
  test_support::write_model_file(root_ / "m.gguf", "qwen2", {"tokenizer.json"});
  // The file is a good one, so the capital G alone causes the refusal: role names are matched
  // exactly, with no case folding. The trailing blank in the next call is refused in the same way.
  EXPECT_EQ(test_support::run(set_model_path(ctx_, "Generation", (root_ / "m.gguf").string())).error().kind,
            inference::ModelStoreError::Kind::InvalidRole);
  EXPECT_EQ(test_support::run(remove_model(ctx_, "generation ")).error().kind, inference::ModelStoreError::Kind::InvalidRole);
  // No file was ever created at this path, yet the answer is InsideVaultTree and not a missing
  // file: the guard judges the path before the file is looked at.
  EXPECT_EQ(test_support::run(set_model_path(ctx_, "tag", (root_ / "data" / "vaults" / "m.gguf").string())).error().kind,
            inference::ModelStoreError::Kind::InsideVaultTree);
  // A file that cannot serve the role is refused before anything is written.
  test_support::write_file(root_ / "text.gguf", "weights");
  EXPECT_EQ(test_support::run(set_model_path(ctx_, "generation", (root_ / "text.gguf").string())).error(),
            inference::ModelStoreError::unusable(inference::UnusableReason::NotGguf));
  // Checked after all four refusals, so neither a bad role, a vault path nor an unusable file left
  // even an empty models folder.
  EXPECT_FALSE(fs::exists(root_ / "state" / "models"));
  EXPECT_EQ(engine_->releases, 0);
  ASSERT_TRUE(test_support::run(set_model_path(ctx_, "generation", (root_ / "m.gguf").string())));
  EXPECT_EQ(engine_->releases, 1);
  ASSERT_TRUE(test_support::run(remove_model(ctx_, "tag")));
  EXPECT_EQ(engine_->releases, 2) << "dropped even with nothing recorded";
  // An unreadable marker fails the removal after the drop.
  write(root_ / "state" / "models" / "tag.path", "\xff");
  EXPECT_EQ(test_support::run(remove_model(ctx_, "tag")).error(), inference::ModelStoreError::io_error(IoFailureKind::Other));
  // The count rises although the removal failed, which proves the order: engines let go of their
  // models first, then files are touched. With the order reversed this would still be 2.
  EXPECT_EQ(engine_->releases, 3);
  // Without a local data folder there is nowhere to look for a marker. That is reported as an Io
  // error, not as "no model recorded".
  ctx_.local_data.reset();
  EXPECT_EQ(get_model_path(ctx_, "tag").error(), inference::ModelStoreError::io_error(IoFailureKind::Other));
}

TEST_F(ModelCommands, ShippedTranscriptionModelServesWithoutARecord) {
  // The arrow reaches through the Result to the optional inside it: the lookup succeeds and finds
  // nothing.
  EXPECT_FALSE(get_model_path(ctx_, "transcription")->has_value());
  const fs::path shipped = root_ / "res" / "models" / "whisper" / "model.gguf";
  // One letter is enough content, because the lookup and the report do not parse the shipped file.
  write(shipped, "w");
  write(root_ / "res" / "models" / "tag" / "model.gguf", "t");
  EXPECT_EQ(**get_model_path(ctx_, "transcription"), shipped.string());
  EXPECT_FALSE(get_model_path(ctx_, "tag")->has_value()) << "the shipped tag model is the engines' business";
  auto report = test_support::run(ai_capability_report(ctx_));
  EXPECT_NE(report.find(R"("transcription":{"available":true,"cause":null})"), std::string::npos) << report;
  // A marker holding only blanks counts as no record, so the shipped model still answers.
  write(root_ / "state" / "models" / "transcription.path", "  \n");
  EXPECT_EQ(**get_model_path(ctx_, "transcription"), shipped.string());
  // A marker that cannot be read is different from a blank one: there is no fallback to the
  // shipped file, which is still on disk, and the report says no_model.
  write(root_ / "state" / "models" / "transcription.path", "\xff");
  report = test_support::run(ai_capability_report(ctx_));
  EXPECT_NE(report.find(R"("transcription":{"available":false,"cause":"no_model"})"), std::string::npos) << report;
}

TEST(AiCapabilityReport, CausesPerSlotTable) {
  auto ready = std::make_shared<CountingEngine>(true, true);
  auto bare = std::make_shared<CountingEngine>(false, false);
  {
    // Both flags passed to the report are false, so the three available answers come from the
    // engine's own claims.
    InferenceState s({{"onboard", ready, BackendClass::InProcessLocal, 1}}, "onboard");
    EXPECT_EQ(build_ai_capability_report(s, false, false),
              R"({"compiled":true,"backend_id":"onboard","backend_class":"in_process_local",)"
              R"("generation":{"available":true,"cause":null},"transcription":{"available":true,"cause":null},)"
              R"("auto_tag":{"available":true,"cause":null}})");
  }
  {
    // The engine behind this slot is not ready, yet generation is available: a remote slot is not
    // judged by local readiness. Transcription and tagging stay barred for it, even with the last
    // flag true.
    InferenceState s({{"remote", bare, BackendClass::Remote, 0}}, "remote");
    EXPECT_EQ(build_ai_capability_report(s, false, true),
              R"({"compiled":true,"backend_id":"remote","backend_class":"remote",)"
              R"("generation":{"available":true,"cause":null},"transcription":{"available":false,"cause":"remote_barred"},)"
              R"("auto_tag":{"available":false,"cause":"remote_barred"}})");
  }
  {
    // A named provider without consent: its code replaces no_model.
    auto cell = std::make_shared<inference::SettingsCell>();
    const VaultId vault{};
    Prefs p;
    p.ai_enabled = true;
    p.ai_provider = "openrouter";
    cell->value = inference::AiSettingsSnapshot(p, vault);
    // Onboard is the selected slot and has no model, while the remote slot stands beside it. That
    // combination lets the missing consent surface as the cause.
    InferenceState s({{"onboard", bare, BackendClass::InProcessLocal, 1}, {"remote", bare, BackendClass::Remote, 0}},
                     "onboard", cell);
    // Names the same vault the snapshot was built for, so the settings in the cell belong to the
    // current vault.
    s.set_sources({}, [vault] { return std::optional<VaultId>(vault); });
    auto r = build_ai_capability_report(s, false, false);
    EXPECT_NE(r.find(R"("generation":{"available":false,"cause":"consent_missing"})"), std::string::npos) << r;
    // Only the first flag changes, from false to true, and generation becomes available. Consent
    // is still absent, so it matters only while the onboard slot cannot serve.
    r = build_ai_capability_report(s, true, false);
    EXPECT_NE(r.find(R"("generation":{"available":true,"cause":null})"), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace zuvo::local_inference
