// The OCR backlog through zuvo_headless: attachments imported while no
// recognition engine is ready have no cached text; the next unlock's pass
// reports its progress, stores what it can read (a PDF whose record was
// lost) and leaves images and scans uncached, to be tried again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/core/extraction/fixtures.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::byte_array;
using headless_test::call;

// Progress payloads, from those that came with the last answer on, added
// to `seen` until it holds `target` `times` times.
void progress_until(headless_test::HeadlessProcess& app, std::vector<json>& seen, const char* target, int times) {
  const json want = json::parse(target);
  auto take = [&](const json& events) {
    for (const auto& e : events)
      if (e["event"] == "ocr-backlog-progress") seen.push_back(e["payload"]);
  };
  take(json(app.take_line_events()));
  // An event printed between two answers comes as a line with the next
  // answer, not in the events the driver hands back: take both each round.
  for (int round = 0; round < 10 && std::count(seen.begin(), seen.end(), want) < times; ++round) {
    take(app.events("ocr-backlog-progress", 10000));
    take(json(app.take_line_events()));
  }
}

TEST(OcrBacklogHost, TheNextUnlockStoresWhatItCanRead) {
  const fs::path root = headless_test::make_root("ocr-backlog");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}});
  const std::string png = "\x89PNG\r\n\x1a\n fake image body";
  std::vector<json> calls{unlock};
  for (int i = 0; i < 3; ++i)
    calls.push_back(call("attachments|attachment_import",
                         {{"source", {{"kind", "bytes"}, {"bytes", byte_array(png + std::to_string(i))},
                                      {"filename", "shot" + std::to_string(i) + ".png"}}}}));
  calls.push_back(call("attachments|attachment_import",
                       {{"source", {{"kind", "bytes"}, {"bytes", byte_array(extraction_test::pdf_of({}))},
                                    {"filename", "scan.pdf"}}}}));
  calls.push_back(call("attachments|attachment_import",
                       {{"source", {{"kind", "bytes"},
                                    {"bytes", byte_array(extraction_test::pdf_of({"Salvage manifest sealed"}))},
                                    {"filename", "manifest.pdf"}}}}));
  auto made = headless_test::run_calls(root, calls);
  ASSERT_EQ(made.size(), 6u);
  std::vector<std::string> ids;
  for (size_t i = 1; i < made.size(); ++i) {
    ASSERT_TRUE(made[i].contains("ok")) << made[i].dump();
    ids.push_back(made[i]["ok"]["id"]);
  }
  const std::string manifest = ids[4];
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(vault / "attachments-text" / ids[i])) << i;
  ASSERT_TRUE(fs::exists(vault / "attachments-text" / manifest));
  fs::remove(vault / "attachments-text" / manifest);  // as if imported before its text was read

  headless_test::HeadlessProcess app(root);
  { const json u = app.send(unlock); ASSERT_TRUE(u.contains("ok")) << u.dump(); }
  std::vector<json> progress;
  // The stored item's event and the pass's last one both leave nothing.
  progress_until(app, progress, R"({"remaining":0,"done":1})", 2);
  const json read = app.call("attachments|attachment_read_extracted_text", {{"id", manifest}});
  EXPECT_EQ(read["ok"]["source_format"], "pdf") << read.dump();
  EXPECT_TRUE(fs::exists(vault / "attachments-text" / manifest));
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(vault / "attachments-text" / ids[i])) << i;
  // The next pass finds only the four still waiting, and stores none.
  app.call("vault-unlock|lock");
  { const json u = app.send(unlock); ASSERT_TRUE(u.contains("ok")) << u.dump(); }
  progress_until(app, progress, R"({"remaining":0,"done":0})", 1);
  // One event a stored item and a last one with nothing left; each pass
  // logs the work it found.
  for (const char* e : {R"({"remaining":4,"done":1})", R"({"remaining":0,"done":1})", R"({"remaining":0,"done":0})"})
    EXPECT_NE(std::find(progress.begin(), progress.end(), json::parse(e)), progress.end()) << e << json(progress).dump();
  EXPECT_EQ(std::count(progress.begin(), progress.end(), json::parse(R"({"remaining":4,"done":1})")), 1);
  EXPECT_EQ(app.finish(), 0);
  const std::string log = headless_test::read_log(root);
  EXPECT_NE(log.find("event=\"ocr_backlog_start\" pending=\"5\""), std::string::npos);
  EXPECT_NE(log.find("event=\"ocr_backlog_start\" pending=\"4\""), std::string::npos);
  EXPECT_NE(log.find("event=\"ocr_backlog_done\" done=\"0\""), std::string::npos);
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
