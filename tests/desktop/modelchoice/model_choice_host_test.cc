// set_model_path through zuvo_headless refuses a file that cannot serve its
// role (not a GGUF, another architecture, a companion file missing) with
// the reason, before anything is recorded: the earlier choice and the
// capability report stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/model_files.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::headless_test {
namespace {

using test_support::write_file;
using test_support::write_model_file;

// Each case costs two calls, a set and then a read of the same role, so the answers show both the
// verdict and what stayed on record. The model files are written before the host starts, and the
// whole table goes through a single run under one root, so a choice accepted early is still in
// force for later cases.
TEST(ModelChoiceHost, AFileThatCannotServeItsRoleIsRefusedWithItsReason) {
  const fs::path root = make_root("model-choice");
  const fs::path own = root / "own";
  const fs::path qwen = own / "qwen" / "model.gguf";
  const fs::path whisper = own / "whisper" / "model.gguf";
  write_model_file(qwen, "qwen2", {"tokenizer.json"});
  write_model_file(whisper, "whisper", {"config.json", "tokenizer.json"});
  write_file(own / "text" / "model.gguf", "weights, or so the name says");
  // These four bytes are the GGUF magic with nothing behind it. The table expects NotGguf, so a
  // matching start alone does not make a file a model.
  write_file(own / "short" / "model.gguf", "GGUF");
  write_model_file(own / "llama" / "model.gguf", "llama", {"tokenizer.json"});
  write_model_file(own / "bare" / "model.gguf", "qwen2");
  write_model_file(own / "whisper-no-config" / "model.gguf", "whisper", {"tokenizer.json"});
  write_model_file(own / "whisper-no-tokenizer" / "model.gguf", "whisper", {"config.json"});
  write_model_file(own / "nameless" / "model.gguf", "", {"config.json", "tokenizer.json"});
  // Differs from "nameless" only by the tensor name passed here. With no architecture named, that
  // decides the transcription role: this file is accepted, while "nameless" is refused with an
  // empty "found".
  write_model_file(own / "nameless-whisper" / "model.gguf", "", {"config.json", "tokenizer.json"},
                   "model.encoder.conv1.weight");
  // Both companions are present, so the architecture is the one thing left to refuse when this is
  // offered for transcription.
  write_model_file(own / "qwen-for-speech" / "model.gguf", "qwen2", {"config.json", "tokenizer.json"});

  struct Case {
    const char* role;
    const char* folder;
    json answer;  // {"error": ...} or {"ok": path}
  };
  auto unusable = [](json why) { return json{{"error", {{"UnusableModel", why}}}}; };
  auto ok = [&](const char* folder) { return json{{"ok", (own / folder / "model.gguf").string()}}; };
  // Order counts, because the cases share one host. Within each role the refusals stand before the
  // first accepted file, so the read after each refusal expects null. Moving an accepted case up
  // changes what later reads of that role expect.
  const Case cases[] = {
      {"generation", "text", unusable({{"reason", "NotGguf"}})},
      {"generation", "short", unusable({{"reason", "NotGguf"}})},
      {"generation", "llama", unusable({{"reason", "OtherArchitecture"}, {"found", "llama"}})},
      {"generation", "bare", unusable({{"reason", "CompanionMissing"}, {"file", "tokenizer.json"}})},
      {"generation", "whisper", unusable({{"reason", "OtherArchitecture"}, {"found", "whisper"}})},
      {"generation", "qwen", ok("qwen")},
      {"tag", "nameless", unusable({{"reason", "OtherArchitecture"}, {"found", ""}})},
      {"tag", "qwen", ok("qwen")},
      {"transcription", "qwen-for-speech", unusable({{"reason", "OtherArchitecture"}, {"found", "qwen2"}})},
      {"transcription", "whisper-no-config", unusable({{"reason", "CompanionMissing"}, {"file", "config.json"}})},
      {"transcription", "whisper-no-tokenizer", unusable({{"reason", "CompanionMissing"}, {"file", "tokenizer.json"}})},
      {"transcription", "nameless", unusable({{"reason", "OtherArchitecture"}, {"found", ""}})},
      {"transcription", "text", unusable({{"reason", "NotGguf"}})},
      {"transcription", "nameless-whisper", ok("nameless-whisper")},
      {"transcription", "whisper", ok("whisper")},
  };
  std::vector<json> calls;
  for (const Case& c : cases) {
    // Case i lands at answers 2i (set) and 2i + 1 (get). The 15 cases fill indexes 0 to 29, and
    // the capability report is the last, at 30.
    calls.push_back(call("local-inference|set_model_path",
                         {{"role", c.role}, {"path", (own / c.folder / "model.gguf").string()}}));
    calls.push_back(call("local-inference|get_model_path", {{"role", c.role}}));
  }
  calls.push_back(call("local-inference|ai_capability_report"));
  const auto a = run_calls(root, calls);
  ASSERT_EQ(a.size(), calls.size()) << read_log(root);
  // A model of what the host should have on record per role. It starts empty and changes only
  // where a case expects "ok".
  json recorded = {{"generation", nullptr}, {"tag", nullptr}, {"transcription", nullptr}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // ordered_json compares members in sequence, so both sides are parsed again into plain json,
    // where the order of keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(a[2 * i].dump()), nlohmann::json::parse(c.answer.dump())) << c.role << " " << c.folder;
    if (c.answer.contains("ok")) recorded[c.role] = c.answer["ok"];
    EXPECT_EQ(a[2 * i + 1]["ok"], recorded[c.role]) << "a refusal keeps the earlier choice: " << c.role << " " << c.folder;
  }
  EXPECT_EQ(a.back()["ok"]["generation"]["available"], true);
  EXPECT_EQ(a.back()["ok"]["transcription"]["available"], true);

  // Before anything was chosen, a refused file leaves no record at all.
  const fs::path fresh = make_root("model-choice-fresh");
  // The refused file still lies under the first root, so that root has to outlive this run. Only
  // the record of choices starts empty here.
  const auto b = run_calls(fresh, {call("local-inference|set_model_path",
                                        {{"role", "transcription"}, {"path", (own / "text" / "model.gguf").string()}}),
                                   call("local-inference|ai_capability_report")});
  ASSERT_EQ(b.size(), 2u);
  // Compared as text, unlike the table above, so the order of the keys counts too.
  EXPECT_EQ(b[0].dump(), unusable({{"reason", "NotGguf"}}).dump());
  EXPECT_EQ(b[1]["ok"]["transcription"]["available"], false) << "nothing unusable is reported ready";
  EXPECT_FALSE(fs::exists(fresh / "state" / "quvant.desktop" / "models" / "transcription.path"));
  remove_root(fresh);
  remove_root(root);
}

}  // namespace
}  // namespace zuvo::headless_test
