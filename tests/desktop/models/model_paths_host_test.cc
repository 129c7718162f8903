// The model path commands and the capability report through zuvo_headless:
// paths per role kept in the local data folder, vault-tree paths refused, a
// side-loaded file kept by remove_model, an installed one deleted with its
// folder, and the report in each engine state a start can build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/inference/endpoint.h"
#include "core/support/model_files.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::headless_test {
namespace {

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes exact,
// which the broken marker in the report test relies on.
void write(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// The static helpers only build calls, and nothing runs until answers(). Each answers() starts a
// fresh host on the same root, so what a later one sees of an earlier one has come from disk.
class ModelPathsHost : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_root("model-paths"); }
  void TearDown() override { remove_root(root_); }
  std::vector<json> answers(const std::vector<json>& calls) const {
    auto a = run_calls(root_, calls);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. Indexing past a short answer list is therefore not prevented
    // here.
    EXPECT_EQ(a.size(), calls.size()) << read_log(root_);
    return a;
  }
  fs::path models() const { return root_ / "state" / "quvant.desktop" / "models"; }
  static json get(const std::string& role) { return call("local-inference|get_model_path", {{"role", role}}); }
  static json set(const std::string& role, const fs::path& p) {
    return call("local-inference|set_model_path", {{"role", role}, {"path", p.string()}});
  }
  static json remove(const std::string& role) { return call("local-inference|remove_model", {{"role", role}}); }
  static json report() { return call("local-inference|ai_capability_report"); }

  fs::path root_;
};

TEST_F(ModelPathsHost, PathsPerRoleAndWhatRemovalDeletes) {
  const fs::path mine = root_ / "own" / "qwen.gguf";
  const fs::path whisper = root_ / "own" / "whisper.gguf";
  test_support::write_model_file(mine, "qwen2", {"tokenizer.json"});
  test_support::write_model_file(whisper, "whisper", {"config.json", "tokenizer.json"});
  const fs::path vault_file = root_ / "data" / "quvant.desktop" / "vaults" / "v" / "m.gguf";
  write(vault_file, "inside");
  // Built by hand in the shape of a downloaded install, "tag-" and 12 characters inside the models
  // folder. That place is what makes remove_model delete it, where the files under "own" are kept.
  const fs::path install = models() / "tag-00112233aabb";
  test_support::write_model_file(install / "model.gguf", "qwen2", {"tokenizer.json"});

  // The folder "x" is never created, so opening the first path as written would fail on POSIX.
  // That it is accepted and answered as own/qwen.gguf shows the dots are resolved before the file
  // is looked up.
  auto a = answers({get("generation"), set("generation", root_ / "own" / "." / "x" / ".." / "qwen.gguf"),
                    get("generation"), set("transcription", whisper), set("tag", install / "model.gguf"),
                    set("tag", vault_file), set("tag", root_ / "data" / "quvant.desktop" / "x" / ".." / "vaults" / "v" / "m.gguf"),
                    set("tag", root_ / "own"), set("tag", root_ / "missing.gguf"), get("Tag"), set(" tag", mine),
                    remove("TAG"), get("tag")});
  EXPECT_EQ(a[0], (json{{"ok", nullptr}}));
  EXPECT_EQ(a[1]["ok"], mine.string());
  EXPECT_EQ(a[2]["ok"], mine.string());
  EXPECT_EQ(a[3]["ok"], whisper.string());
  EXPECT_EQ(a[4]["ok"], (install / "model.gguf").string());
  // The file holds just "inside" and is no GGUF, yet the answer names its place: location is
  // checked before content. The next answer is the same path with "x/.." in it, which must not
  // slip past that check.
  EXPECT_EQ(a[5]["error"], "InsideVaultTree");
  EXPECT_EQ(a[6]["error"], "InsideVaultTree");
  EXPECT_EQ(a[7]["error"], (json{{"Io", {{"kind", "Other"}}}}));
  EXPECT_EQ(a[8]["error"], (json{{"Io", {{"kind", "NotFound"}}}}));
  // Answers 9 to 11 are for "Tag", " tag" and "TAG". Role names are matched exactly, with no
  // trimming or folding of case, for get, set and remove alike.
  EXPECT_EQ(a[9]["error"], "InvalidRole");
  EXPECT_EQ(a[10]["error"], "InvalidRole");
  EXPECT_EQ(a[11]["error"], "InvalidRole");
  EXPECT_EQ(a[12]["ok"], (install / "model.gguf").string()) << "a refused path leaves the earlier record";
  // Recording a transcription model also leaves this hash file, and removing the role has to take
  // it away again, as checked at the end.
  EXPECT_TRUE(fs::exists(models() / "transcription.hash"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "quvant.desktop" / "models")) << "models live in the local data folder";

  // Deleted between the two runs, so the second host finds a record whose file is gone.
  fs::remove(mine);
  auto b = answers({get("generation"), remove("generation"), get("generation"), remove("transcription"),
                    get("transcription"), remove("tag"), get("tag"), remove("tag")});
  EXPECT_EQ(b[0]["ok"], mine.string()) << "a recorded path is answered even when its file is gone";
  EXPECT_EQ(b[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(b[2], (json{{"ok", nullptr}}));
  EXPECT_EQ(b[3], (json{{"ok", nullptr}}));
  EXPECT_EQ(b[4], (json{{"ok", nullptr}}));
  EXPECT_EQ(b[5], (json{{"ok", nullptr}}));
  EXPECT_EQ(b[6], (json{{"ok", nullptr}}));
  EXPECT_EQ(b[7], (json{{"ok", nullptr}})) << "a role without a record removes nothing";
  EXPECT_TRUE(fs::exists(whisper)) << "a side-loaded file stays";
  EXPECT_FALSE(fs::exists(install)) << "an installed model goes with its folder";
  EXPECT_FALSE(fs::exists(models() / "transcription.hash"));
  EXPECT_TRUE(fs::exists(vault_file));
}

TEST_F(ModelPathsHost, CapabilityReportInEachEngineState) {
  const fs::path mine = root_ / "own" / "qwen.gguf";
  test_support::write_model_file(mine, "qwen2", {"tokenizer.json"});
  const fs::path whisper = root_ / "own" / "whisper" / "model.gguf";
  test_support::write_model_file(whisper, "whisper", {"config.json", "tokenizer.json"});
  // The in-process stand-in, with and without a generation marker.
  auto a = answers({report(), set("generation", mine), report(), set("transcription", whisper), report()});
  // Compared as text, which fixes the order of the keys and catches any added member, as well as
  // the values.
  EXPECT_EQ(a[0]["ok"].dump(),
            R"({"compiled":true,"backend_id":"onboard","backend_class":"in_process_local",)"
            R"("generation":{"available":false,"cause":"no_model"},"transcription":{"available":false,"cause":"no_model"},)"
            R"("auto_tag":{"available":false,"cause":"no_model"}})");
  EXPECT_EQ(a[2]["ok"]["generation"], (json{{"available", true}, {"cause", nullptr}}));
  EXPECT_EQ(a[2]["ok"]["transcription"]["cause"], "no_model");
  EXPECT_EQ(a[4]["ok"]["transcription"], (json{{"available", true}, {"cause", nullptr}}));

  // An unreadable transcription marker counts as no model.
  write(models() / "transcription.path", "\xff\xfe");
  // The report is answered before the removal. Taking the generation model away here means the
  // next host can only report generation as available because of the server.
  auto b = answers({report(), remove("generation")});
  EXPECT_EQ(b[0]["ok"]["transcription"]["cause"], "no_model");

  // A loopback server named at start serves generation without a file.
  ASSERT_TRUE(inference::write_ai_endpoint_config(root_ / "data" / "quvant.desktop" / "ai-endpoint.json",
                                                  "http://127.0.0.1:9", "m"));
  // With the broken marker gone, "no_model" for transcription now comes from having no record at
  // all.
  fs::remove(models() / "transcription.path");
  auto c = answers({report()});
  EXPECT_EQ(c[0]["ok"]["backend_id"], "ollama");
  EXPECT_EQ(c[0]["ok"]["backend_class"], "loopback_local");
  EXPECT_EQ(c[0]["ok"]["generation"], (json{{"available", true}, {"cause", nullptr}}));
  EXPECT_EQ(c[0]["ok"]["transcription"]["cause"], "no_model");
  // The server stands in for generation only; transcription and tagging still need a file of their
  // own.
  EXPECT_EQ(c[0]["ok"]["auto_tag"]["cause"], "no_model");
}

}  // namespace
}  // namespace zuvo::headless_test
