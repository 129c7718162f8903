// The attachments view in the real window shows a document as blocks and a
// spreadsheet as a grid, both made by the libraries people make them with,
// and the progress of the unlock's pass over attachments without text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/extraction/fixtures.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// The import command takes bytes as an array of numbers; unsigned char keeps those above 127
// positive.
json pdf_bytes() {
  json a = json::array();
  for (unsigned char c : zuvo::extraction_test::pdf_of({"Tide gauge readings"})) a.push_back(c);
  return a;
}

TEST(AttachmentContentsSmoke, DocumentAsBlocksSheetAsGrid) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto page = wt::page_vault_with_note("ui-att-contents", "# Survey\nfield notes");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path script = page.root / "make.py";
  // The stream is a temporary that closes at the end of the statement, so the script is complete
  // on disk before Python reads it. Its first argument is the document's path and its second the
  // spreadsheet's.
  std::ofstream(script) << "import sys, docx, openpyxl\n"
                           "d = docx.Document()\n"
                           "d.add_heading('Tern census', level=1)\n"
                           "d.add_paragraph('Counted at dawn.')\n"
                           "d.add_heading('Method', level=3)\n"
                           "d.save(sys.argv[1])\n"
                           "w = openpyxl.Workbook()\n"
                           "w.active['A1'] = 'site'\n"
                           "w.active['B1'] = 'terns'\n"
                           "w.active['A2'] = 'spit'\n"
                           "w.active['B2'] = 17\n"
                           "w.save(sys.argv[2])\n";
  const fs::path doc = page.root / "census.docx", sheet = page.root / "counts.xlsx";
  // Fails here if Python or either of the two libraries is not installed, before any window is
  // opened.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + doc.string() + " " + sheet.string()).c_str()), 0);
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", page.vault_id}, {"password", "page password"}});
  // Answers are read by position: 0 is the unlock, 1 the document, 2 the spreadsheet and 3 the
  // PDF.
  auto made = ht::run_calls(page.root, {unlock,
                                        ht::call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", doc.string()}}}}),
                                        ht::call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", sheet.string()}}}}),
                                        ht::call("attachments|attachment_import",
                                                 {{"source", {{"kind", "bytes"}, {"bytes", pdf_bytes()}, {"filename", "log.pdf"}}}})});
  ASSERT_EQ(made.size(), 4u);
  ASSERT_TRUE(made[3].contains("ok")) << made[3].dump();
  // Its text as if never read: the unlock's backlog pass reads it.
  fs::remove(page.vault_dir / "attachments-text" / made[3]["ok"]["id"].get<std::string>());
  ASSERT_TRUE(made[1].contains("ok") && made[2].contains("ok")) << json(made).dump();
  // dump() gives each id as a quoted JSON string, which is also a valid literal in the script that
  // receives these constants.
  const std::string params = page.params + " const DOCX = " + made[1]["ok"]["id"].dump() +
                             ", XLSX = " + made[2]["ok"]["id"].dump() + ";";
  auto run = wt::run_window(page.root, "attachment_contents.js", params, wt::shots_dir("attachment-contents"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << wt::read_text(page.root / "window.err.log");
  const json& s = run.probe["steps"];
  // The heading levels 1 and 3 must survive as h1 and h3, not be renumbered to follow one another.
  EXPECT_EQ(s["blocks"], json::parse(R"([["h1","Tern census"],["p","Counted at dawn."],["h3","Method"]])")) << s.dump();
  // openpyxl writes text cells as inline strings.
  EXPECT_EQ(s["grid"], json::parse(R"([["site","terns"],["spit","17"]])")) << s.dump();
  // The plain text is the same three blocks, one per line, with a line end after the last.
  EXPECT_EQ(s["text"], "Tern census\nCounted at dawn.\nMethod\n") << s.dump();
  // The count is 1 because just the PDF lost its stored text above; the text of the other two was
  // left alone.
  EXPECT_EQ(s["backlog"], "Read the text of 1 attachment") << s.dump();
  // The removed text file must be back, which shows that the pass stored its result as well as
  // reporting it.
  EXPECT_TRUE(fs::exists(page.vault_dir / "attachments-text" / made[3]["ok"]["id"].get<std::string>()));
}

}  // namespace
