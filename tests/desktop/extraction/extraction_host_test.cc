// Attachment text through zuvo_headless: office files made by python-docx
// and openpyxl, a text file and PDF files are imported, read as text, as
// structure and as their cached extracted text, read without being stored,
// and found by note search through the notes that embed them; nothing of
// their words lies in the vault in the clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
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

// A file that cannot be opened reads as an empty string, so err.log can be streamed into an
// assertion message whether or not it exists. Binary mode keeps the bytes as they lie on disk.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Each test gets its own root with one vault in it. An unlock lasts for one run() and no longer,
// so what one run leaves for the next is what lies on disk under root_.
class ExtractionHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("extract-e2e");
    // The same text names the vault when it is added and is sent as vaultId by the unlock in
    // run().
    id_text_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_text_, write_vault(Gen::ZUV8, "correct horse"));
  }
  void TearDown() override { headless_test::remove_root(root_); }

  // Puts an unlock before the calls, checks its answer and drops it, so that answers[i] belongs to
  // calls[i]: five calls go out as six lines, and five of the six answers come back. With `unlock`
  // false the lines go out as given, against a locked vault.
  std::vector<json> run(const std::vector<json>& calls, bool unlock = true) {
    std::vector<json> lines;
    if (unlock) lines.push_back(call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}}));
    lines.insert(lines.end(), calls.begin(), calls.end());
    std::vector<json> answers = headless_test::run_calls(root_, lines);
    // With no answers at all there is nothing to check or erase; the caller's size assertion then
    // reports the loss.
    if (unlock && !answers.empty()) {
      EXPECT_FALSE(answers[0].contains("error")) << answers[0].dump();
      answers.erase(answers.begin());
    }
    return answers;
  }

  // The office fixtures, made by the libraries people make them with.
  void make_office_files() {
    const fs::path script = root_ / "make.py";
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before Python starts. The text sets up edge cases for the reads: a heading with spaces
    // around it, a paragraph of spaces alone, and a sheet whose column B is left empty.
    std::ofstream(script) << "import sys, docx, openpyxl\n"
                             "d = docx.Document()\n"
                             "d.add_heading('Fathom survey', level=1)\n"
                             "d.add_paragraph('The cormorant colony grew.')\n"
                             "d.add_heading('  Findings  ', level=2)\n"
                             "d.add_paragraph('   ')\n"
                             "d.add_paragraph('Quillwort beds recovered.')\n"
                             "d.save(sys.argv[1])\n"
                             "w = openpyxl.Workbook()\n"
                             "s = w.active\n"
                             "s['A1'] = 'species'\n"
                             "s['C1'] = 'count'\n"
                             "s['A2'] = 'guillemot'\n"
                             "s['C2'] = 42\n"
                             "w.save(sys.argv[2])\n";
    // The argument order must match the script: argv[1] is the document, argv[2] the workbook.
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + (root_ / "survey.docx").string() + " " +
                            (root_ / "tally.xlsx").string();
    // A Python without docx or openpyxl exits with an error and is caught here, before an import
    // could fail less clearly.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::remove(script);
  }

  fs::path root_, vault_;
  std::string id_text_;
};

TEST_F(ExtractionHost, ImportedFilesReadBackAndSearch) {
  make_office_files();
  // The PDF made from an empty list has no text to extract and plays the scan; the other one
  // carries words that can be read at import.
  const std::string pdf = extraction_test::pdf_of({"Beacon maintenance schedule", "Lens polishing weekly"});
  const std::string scan = extraction_test::pdf_of({});
  std::ofstream(root_ / "beacon.pdf", std::ios::binary) << pdf;
  auto path_source = [&](const char* name) {
    return json{{"source", {{"kind", "path"}, {"path", (root_ / name).string()}}}};
  };
  // Three files come by path and two as bytes, so both kinds of source are imported. The ids below
  // are taken by position in this list.
  auto a = run({
      call("attachments|attachment_import", path_source("survey.docx")),
      call("attachments|attachment_import", path_source("tally.xlsx")),
      call("attachments|attachment_import", path_source("beacon.pdf")),
      call("attachments|attachment_import",
           {{"source", {{"kind", "bytes"}, {"bytes", byte_array("Driftwood inventory\n")}, {"filename", "wood.txt"}}}}),
      call("attachments|attachment_import",
           {{"source", {{"kind", "bytes"}, {"bytes", byte_array(scan)}, {"filename", "scan.pdf"}}}}),
  });
  // The size is asserted first because the lines after it index the answers; err.log is printed as
  // the likeliest place to find out why some are missing.
  ASSERT_EQ(a.size(), 5u) << read_file(root_ / "err.log");
  for (const auto& r : a) ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string docx = a[0]["ok"]["id"], xlsx = a[1]["ok"]["id"], pdf_id = a[2]["ok"]["id"],
                    txt = a[3]["ok"]["id"], scan_id = a[4]["ok"]["id"];
  // The scan waits for OCR: no record is stored for it.
  EXPECT_FALSE(fs::exists(vault_ / "attachments-text" / scan_id));
  // The document's text is stored during the import itself, with no later pass needed.
  EXPECT_TRUE(fs::exists(vault_ / "attachments-text" / docx));

  // The note holds embeds and a heading, and none of the words searched for later, so a hit has to
  // come from the text of an attachment.
  const std::string embeds = "# Survey\n![[att:" + docx + "]]\n![[att:" + xlsx + "]]\n![[att:" + pdf_id +
                             "]]\n![[att:" + txt + "]]\n![[att:" + scan_id + "]]\n";
  // The checks below go by position: 0 to 10 are reads, 11 creates the note, 12 to 14 search, 15
  // to 17 use bad or unknown ids. The note must come before the searches, and a call put in the
  // middle shifts the indexes after it.
  auto b = run({
      call("attachments|attachment_read_structured", {{"id", docx}, {"kind", "docx"}}),
      call("attachments|attachment_read_structured", {{"id", xlsx}, {"kind", "xlsx"}}),
      call("attachments|attachment_read_structured", {{"id", xlsx}, {"kind", "docx"}}),
      call("attachments|attachment_read_structured", {{"id", xlsx}, {"kind", "XLSX"}}),
      call("attachments|attachment_read_structured", {{"id", std::string(64, 'A')}, {"kind", "pdf"}}),
      call("attachments|attachment_read_structured", {{"id", std::string(64, 'b')}, {"kind", "docx"}}),
      call("attachments|attachment_read_extracted_text", {{"id", docx}}),
      call("attachments|attachment_read_extracted_text", {{"id", pdf_id}}),
      call("attachments|attachment_read_extracted_text", {{"id", xlsx}}),
      call("attachments|attachment_read_extracted_text", {{"id", scan_id}}),
      call("attachments|attachment_read_text", {{"id", txt}}),
      call("notes|note_create", {{"plaintext", embeds}}),
      call("notes|note_search", {{"query", "cormorant"}}),
      call("notes|note_search", {{"query", "polishing"}}),
      call("notes|note_search", {{"query", "driftwood"}}),
      call("attachments|attachment_read_text", {{"id", std::string(63, 'a')}}),
      call("attachments|attachment_read_text", {{"id", std::string(64, 'c')}}),
      call("attachments|attachment_read_extracted_text", {{"id", std::string(64, 'C')}}),
  });
  ASSERT_EQ(b.size(), 18u) << read_file(root_ / "err.log");
  // Four blocks come from five paragraphs: the one made of spaces is dropped, while the heading
  // keeps the spaces around its text. Ordinary paragraphs have a null level, not zero.
  const json blocks = {{"kind", "blocks"},
                       {"blocks",
                        {{{"heading_level", 1}, {"text", "Fathom survey"}},
                         {{"heading_level", nullptr}, {"text", "The cormorant colony grew."}},
                         {{"heading_level", 2}, {"text", "  Findings  "}},
                         {{"heading_level", nullptr}, {"text", "Quillwort beds recovered."}}}}};
  EXPECT_EQ(b[0]["ok"], blocks) << b[0].dump();
  // openpyxl writes text cells as inline strings.
  EXPECT_EQ(b[1]["ok"], json({{"kind", "grid"}, {"rows", {{"species", "", "count"}, {"guillemot", "", "42"}}}}))
      << b[1].dump();
  // A workbook asked for as a document gives an empty list of blocks, not an error.
  EXPECT_EQ(b[2]["ok"], json({{"kind", "blocks"}, {"blocks", json::array()}}));
  // The kind is matched by case: "XLSX" is unknown although "xlsx" has just worked on the same id.
  EXPECT_EQ(b[3]["error"], json({{"kind", "NotFound"}}));
  // Upper-case digits make the id malformed even at the right length of 64, which is Denied; the
  // next id is well formed but belongs to no attachment, which is NotFound.
  EXPECT_EQ(b[4]["error"], json({{"kind", "Denied"}}));
  EXPECT_EQ(b[5]["error"], json({{"kind", "NotFound"}}));
  EXPECT_EQ(b[6]["ok"]["source_format"], "docx");
  EXPECT_NE(b[6]["ok"]["text"].get<std::string>().find("Quillwort beds"), std::string::npos);
  EXPECT_EQ(b[7]["ok"]["source_format"], "pdf");
  EXPECT_NE(b[7]["ok"]["text"].get<std::string>().find("Beacon maintenance"), std::string::npos);
  // The cached text joins the filled cells of a row with a tab and ends each row with a newline.
  // The empty B1 is left out here, where the grid above keeps it as "".
  EXPECT_EQ(b[8]["ok"], json({{"text", "species\tcount\nguillemot\t42\n"}, {"source_format", "other"},
                              {"truncated", false}}))
      << b[8].dump();
  // No text yet is a successful answer holding null, which a caller must tell apart from an error.
  EXPECT_TRUE(b[9]["ok"].is_null()) << b[9].dump();
  EXPECT_EQ(b[10]["ok"]["text"], "Driftwood inventory\n");
  const std::string note_id = b[11]["ok"];
  // Each of the three words occurs in a different attachment (document, PDF, text file), and all
  // three lead to the one note that embeds them. The query "driftwood" also shows that case does
  // not matter.
  for (size_t i = 12; i < 15; ++i) {
    ASSERT_EQ(b[i]["ok"].size(), 1u) << i << b[i].dump();
    EXPECT_EQ(b[i]["ok"][0]["note_id"], note_id);
  }

  EXPECT_EQ(b[15]["error"], json({{"kind", "Denied"}}));
  EXPECT_EQ(b[16]["error"], json({{"kind", "NotFound"}}));
  // Unlike the other two reads, this one answers a malformed id with null and not with Denied.
  EXPECT_TRUE(b[17]["ok"].is_null()) << b[17].dump();

  // The composer's read stores nothing and needs no vault.
  const auto before = std::distance(fs::directory_iterator(vault_ / "attachments"), fs::directory_iterator());
  // Run without an unlock: the first four calls must get by without a vault, the last three must
  // not. The filename has spaces around it and the source an extra key, neither of which may upset
  // the read.
  auto c = run({call("attachments|attachment_extract_ephemeral",
                     {{"source", {{"kind", "bytes"}, {"bytes", byte_array(read_file(root_ / "survey.docx"))},
                                  {"filename", " survey.docx "}, {"other", 1}}}}),
                call("attachments|attachment_extract_ephemeral",
                     {{"source", {{"kind", "bytes"}, {"bytes", byte_array(scan)}, {"filename", nullptr}}}}),
                call("attachments|attachment_extract_ephemeral", {{"source", {{"kind", "path"}, {"path", "/etc/hosts"}}}}),
                call("attachments|attachment_extract_ephemeral", {{"source", {{"kind", "bytes"}, {"bytes", "text"}}}}),
                call("attachments|attachment_read_text", {{"id", txt}}),
                call("attachments|attachment_read_structured", {{"id", docx}, {"kind", "docx"}}),
                call("attachments|attachment_read_extracted_text", {{"id", docx}})},
               false);
  ASSERT_EQ(c.size(), 7u);
  for (size_t i = 4; i < 7; ++i) EXPECT_EQ(c[i]["error"], json({{"kind", "Locked"}})) << i << c[i].dump();
  EXPECT_EQ(c[0]["ok"]["name"], "survey.docx");
  EXPECT_EQ(c[0]["ok"]["status"], "ok");
  EXPECT_NE(c[0]["ok"]["text"].get<std::string>().find("cormorant colony"), std::string::npos);
  // A scan without OCR is a normal answer with the status "unsupported" and no text, and a null
  // filename becomes "Untitled".
  EXPECT_EQ(c[1]["ok"], json({{"name", "Untitled"}, {"text", ""}, {"status", "unsupported"}, {"char_count", 0},
                              {"truncated", false}}));
  // A path as source and a string in place of the byte array both end in an error; which error is
  // left open.
  EXPECT_TRUE(c[2].contains("error"));
  EXPECT_TRUE(c[3].contains("error"));
  EXPECT_EQ(std::distance(fs::directory_iterator(vault_ / "attachments"), fs::directory_iterator()), before);

  // No fixture word lies anywhere under the vault in the clear.
  for (const auto& e : fs::recursive_directory_iterator(vault_)) {
    if (!e.is_regular_file()) continue;
    // The walk starts at the vault because the plain originals lie beside it in root_. The words
    // are compared byte for byte, so they are spelled exactly as in the fixtures, and between them
    // they cover the four files that have text.
    const std::string bytes = read_file(e.path());
    for (const char* word : {"cormorant", "guillemot", "Beacon", "Driftwood", "Quillwort"})
      EXPECT_EQ(bytes.find(word), std::string::npos) << word << " in " << e.path();
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
