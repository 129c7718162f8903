// The OCR models the build installs beside the programs, on a printed page:
// with no folder named by the environment (the other suites name a missing
// one: without_models_by_default.cc) the program loads them from its own
// resource folder; the page, the page turned by half a turn and a scan
// of it, imported into a vault, give the lines onnxruntime reads with the
// same models and become searchable by their words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::byte_array;
using headless_test::call;
using headless_test::slurp;

const fs::path kModels = fs::path(ZUVO_BIN_DIR) / "models" / "ocr";

json import_bytes(const std::string& bytes, const std::string& name) {
  return call("attachments|attachment_import",
              {{"source", {{"kind", "bytes"}, {"bytes", byte_array(bytes)}, {"filename", name}}}});
}

// onnxruntime's lines for one image, through the same pipeline.
std::vector<std::string> oracle_lines(const fs::path& rgb, const fs::path& out) {
  const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/oracles/onnx/ocr_page.mjs " +
                          kModels.string() + " " + rgb.string() + " > " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "the onnx oracle did not run (scripts/test-oracles-setup installs it)";
  const auto j = json::parse(slurp(out), nullptr, false);
  EXPECT_TRUE(j.is_array()) << slurp(out);
  return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += (s.empty() ? "" : "\n") + l;
  return s;
}

// The words as search sees them: runs of letters.
std::vector<std::string> words_of(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const auto& l : lines) {
    std::string w;
    for (char c : l + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        w += c;
      } else if (!w.empty()) {
        if (w.size() > 2) words.push_back(w);
        w.clear();
      }
    }
  }
  return words;
}

TEST(ShippedOcrModels, APrintedPageIsReadAsOnnxruntimeReadsItAndFoundBySearch) {
  for (const char* f : {"ppocrv5-mobile-det.onnx", "ppocrv5-mobile-rec.onnx", "ppocrv5-cls.onnx", "ppocrv5_dict.txt",
                        "LICENSE"})
    ASSERT_TRUE(fs::is_regular_file(kModels / f)) << kModels / f << " is not installed by the build";
  const fs::path fx = fs::temp_directory_path() / ("zuvo-shipped-ocr-" + std::to_string(::getpid()));
  fs::remove_all(fx);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) +
                         "/tests/desktop/shippedocr/make_page.py " + fx.string()).c_str()),
            0);
  const std::vector<std::string> page = oracle_lines(fx / "page.rgb", fx / "page.json");
  const std::vector<std::string> turned = oracle_lines(fx / "turned.rgb", fx / "turned.json");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(turned.empty());
  EXPECT_EQ(page.front(), "Garden Notes") << joined(page);

  const fs::path root = headless_test::make_root("shipped-ocr");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
  // An empty value: the program's own folder, as in a build without test switches.
  headless_test::HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS="});
  // The models load on a worker after start; the composer's read answers
  // "unsupported" until they are there.
  const std::string png = slurp(fx / "page.png");
  json probe;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    probe = app.call("attachments|attachment_extract_ephemeral",
                     {{"source", {{"kind", "bytes"}, {"bytes", byte_array(png)}, {"filename", "probe.png"}}}});
    if (probe["ok"]["status"] != "unsupported") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(probe["ok"]["status"], "ok") << probe.dump() << headless_test::read_log(root);
  EXPECT_EQ(probe["ok"]["text"], joined(page));

  ASSERT_TRUE(app.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).contains("ok"));
  struct Case {
    const char* file;
    const std::vector<std::string>* lines;
    const char* source;
  };
  const Case cases[] = {{"page.png", &page, "image"}, {"turned.png", &turned, "image"}, {"scan.pdf", &page, "pdf"}};
  std::string embeds;
  for (const Case& c : cases) {
    const json made = app.send(import_bytes(slurp(fx / c.file), c.file));
    ASSERT_TRUE(made.contains("ok")) << c.file << made.dump();
    const std::string id = made["ok"]["id"];
    const json read = app.call("attachments|attachment_read_extracted_text", {{"id", id}});
    EXPECT_EQ(read["ok"]["text"], joined(*c.lines)) << c.file;
    EXPECT_EQ(read["ok"]["source_format"], c.source) << c.file;
    embeds += "![[att:" + id + "]]\n";
  }
  const json note = app.call("notes|note_create", {{"plaintext", "# Scans\n" + embeds}});
  ASSERT_TRUE(note.contains("ok")) << note.dump();
  std::vector<std::string> words = words_of(page);
  for (const auto& w : words_of(turned)) words.push_back(w);
  ASSERT_FALSE(words.empty());
  for (const std::string& word : words) {
    const json hits = app.call("notes|note_search", {{"query", word}});
    ASSERT_FALSE(hits["ok"].empty()) << word << hits.dump();
    bool in_attachment = false;
    for (const auto& hit : hits["ok"]) {
      EXPECT_EQ(hit["note_id"], note["ok"]) << word;
      in_attachment = in_attachment || hit["attachment_id"].is_string();
    }
    EXPECT_TRUE(in_attachment) << word << " is found in the images' text" << hits.dump();
  }
  EXPECT_EQ(app.finish(), 0);
  headless_test::remove_root(root);
  fs::remove_all(fx);
}

// Every start loads the shipped models on a worker; a short run ends while
// that load is under way, and the exit must not pull the interpreter's
// tables or thread pool from under it. Many runs at once make the overlap
// sure to happen.
TEST(ShippedOcrModels, ShortRunsEndCleanlyWhileTheModelsLoad) {
  constexpr int kRuns = 24;
  std::vector<fs::path> roots;
  std::string script;
  for (int i = 0; i < kRuns; ++i) {
    roots.push_back(headless_test::make_root("shipped-ocr-exit"));
    const fs::path& r = roots.back();
    std::ofstream(r / "in.jsonl") << call("local-inference|ai_capability_report").dump() << "\n";
    script += "(ZUVO_TEST_OCR_MODELS= HOME=" + r.string() + " XDG_DATA_HOME=" + (r / "data").string() + " XDG_STATE_HOME=" +
              (r / "state").string() + " XDG_RUNTIME_DIR=" + (r / "run").string() + " " + ZUVO_BIN_DIR +
              "/zuvo_headless < " + (r / "in.jsonl").string() + " > " + (r / "out.jsonl").string() + " 2> " +
              (r / "err.log").string() + "; echo $? > " + (r / "rc").string() + ") & ";
  }
  ASSERT_EQ(std::system(("sh -c '" + script + "wait'").c_str()), 0);
  for (const fs::path& r : roots) {
    std::string rc = slurp(r / "rc");
    while (!rc.empty() && std::isspace(static_cast<unsigned char>(rc.back()))) rc.pop_back();
    EXPECT_EQ(rc, "0") << "a run ended abnormally: " << headless_test::read_log(r);
    EXPECT_NE(slurp(r / "out.jsonl").find("\"ok\""), std::string::npos);
    headless_test::remove_root(r);
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
