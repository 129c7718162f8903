// The models page in the real window against a scripted TLS peer standing
// in for the model download host: the capability report, a side-loaded file
// recorded and removed, a vault-tree path refused, the tag model downloaded
// with its progress and a later download cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/support/model_files.h"
#include "core/providers/test_ca.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// The test prepares files, peer and environment, then hands over to models.js, which drives the
// page and stores what it saw under "steps". The checks come after the window has closed, so they
// compare recorded texts and the state left on disk.
TEST(ModelsViewWindow, PathsReportAndDownloads) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-models");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  const fs::path vault_dir =
      ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  const fs::path own = root / "own" / "qwen.gguf";
  zuvo::test_support::write_model_file(own, "qwen2", {"tokenizer.json"});
  const fs::path text = root / "own" / "notes.txt";
  zuvo::test_support::write_file(text, "not a model");
  // Placed inside the vault's own folder to be refused for where it lies. The stream closes with
  // this statement, so the file is complete before the page tries it.
  std::ofstream(vault_dir / "m.gguf") << "inside";
  const auto certs = zuvo::providers_test::make_test_certificates(root);
  const uint64_t tokenizer = 2048, model = 353370112 - tokenizer;
  // The first two entries serve the tag model's install, model and then tokenizer. The third sends
  // the model slowly, which leaves the page time to cancel it. A script that downloads more or in
  // another order needs this list changed too.
  zuvo::providers_test::ScriptedPeer peer(
      json::array({{{"body_size", model}}, {{"body_size", tokenizer}}, {{"body_size", model}, {"trickle_ms", 1}}}),
      "127.0.0.1", {certs.cert.string(), certs.key.string()});
  setenv("ZUVO_TEST_TRUST_ANCHOR", certs.ca.c_str(), 1);
  const std::string peers = "models.zuvo.test=127.0.0.1:" + std::to_string(peer.port());
  // setenv copies the value, so the string does not have to outlive the call.
  setenv("ZUVO_TEST_PROVIDER_PEERS", peers.c_str(), 1);
  // dump() turns each value into a quoted and escaped literal, so a path with a quote or backslash
  // in it still gives valid JavaScript.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password', OWN_MODEL = " +
                             json(own.string()).dump() + ", VAULT_FILE = " + json((vault_dir / "m.gguf").string()).dump() +
                             ", TEXT_FILE = " + json(text.string()).dump() + ";";
  auto run = wt::run_window(root, "models.js", params, wt::shots_dir("models"));
  // Cleared directly after the run and before the ASSERT below, which can leave the test early.
  // Otherwise later tests in this process would inherit the peer's settings.
  unsetenv("ZUVO_TEST_TRUST_ANCHOR");
  unsetenv("ZUVO_TEST_PROVIDER_PEERS");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["capability"], json::array({"Text generation: no model", "Transcription: no model", "Tag suggestions: no model"}));
  EXPECT_EQ(s["before"], "No model.");
  EXPECT_EQ(s["recorded"], own.string());
  EXPECT_EQ(s["capabilityAfter"], "Text generation: ready");
  EXPECT_EQ(s["refused"], "A file inside the vaults folder cannot be a model.");
  // The text names a Whisper model because the file was offered for the transcription role.
  EXPECT_EQ(s["notModel"], "That file is not a GGUF model file; this role needs a Whisper model in GGUF form.");
  EXPECT_EQ(s["needs"], "A Whisper model as one GGUF file with the Transformers tensor names, with the model's config.json and "
                        "tokenizer.json in the same folder. scripts/whisper-to-gguf makes it from a Transformers checkpoint "
                        "folder (model.safetensors, config.json, tokenizer.json).");
  EXPECT_EQ(s["removed"], "No model.");
  EXPECT_TRUE(fs::exists(own)) << "a side-loaded file stays";
  EXPECT_EQ(s["installed"], true);
  // Only the start of the path is compared, since the rest of the install folder's name is not
  // known to this test.
  EXPECT_TRUE(s["tagPath"].get<std::string>().starts_with((root / "state" / "quvant.desktop" / "models" / "tag-").string()))
      << s.dump();
  EXPECT_EQ(s["cancelled"], true);
  wt::remove_root(root);
}

}  // namespace
