// Attachments whose structure makes a reader's work explode, imported into
// zuvo_headless with OCR ready: a PDF whose page tree is 30,000 levels deep
// (the PDF library's recursive walk of it ran out of stack and ended the
// program), a document archive of 65,535 names sharing one hash value
// (half a minute a time the ZIP library opened it) and a scan of 200 blank
// images of 28 Mpixel (each inflated twice, minutes in all). Each import
// answers with the text read before the bound (none, or that of the twelve
// images the document's image bound lets in), the log says in a sentence
// which bound the file passed, and the program goes on reading attachments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/hostile/reader_host.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::byte_array;
using headless_test::slurp;
using headless_test::source_path;

class HostileDocumentsHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-hostile-documents-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string make =
        "/usr/bin/python3 " + source_path("tests/core/extraction/make_hostile_documents.py") + " ";
    const std::string ocr = "/usr/bin/python3 " + source_path("tests/core/extraction/make_ocr_models.py") + " ";
    for (const std::string& cmd :
         {make + "page-tree " + (dir_ / "deep.pdf").string() + " 30000",
          make + "colliding-zip " + (dir_ / "names.docx").string(),
          make + "image-pages " + (dir_ / "blank.pdf").string() + " 4 50 5291", ocr + "models " + (dir_ / "models").string(),
          ocr + "image " + (dir_ / "probe.png").string() + " 'zuvo ocr'"})
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ofstream(dir_ / "tide.txt") << "High tide at the harbour mouth.\n";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static fs::path dir_;
};
fs::path HostileDocumentsHost::dir_;

TEST_F(HostileDocumentsHost, EachImportAnswersAndTheLogNamesTheBoundWhileTheProgramLivesOn) {
  struct Case {
    const char* what;
    const char* file;
    const char* sentence;
    size_t lines;  // of the text record; 0: none
  } cases[] = {
      {"a page tree 30,000 levels deep", "deep.pdf",
       "The pages of the PDF file are nested deeper than the reader allows.", 0},
      {"65,535 names sharing a hash", "names.docx", "The archive lists more entries than the reader allows.", 0},
      // The test recogniser reads a blank image as one letter.
      {"200 blank images of 28 Mpixel", "blank.pdf",
       "The PDF file would take more work to read than the reader allows.", 12},
  };
  const std::string probe = slurp(dir_ / "probe.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = headless_test::make_root("hostile-documents");
    const std::string id_text = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
    headless_test::HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS=" + (dir_ / "models").string()});
    ASSERT_TRUE(app.running());
    ASSERT_TRUE(app.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).contains("ok"));
    // The engine loads on a worker after start: the scan is read by OCR
    // only once it is there.
    const json ready = headless_test::read_once_ocr_ready(app, probe);
    ASSERT_EQ(ready["ok"]["status"], "ok") << ready.dump();

    const json imported =
        app.call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", (dir_ / c.file).string()}}}});
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    const json text = app.call("attachments|attachment_read_extracted_text", {{"id", imported["ok"]["id"]}});
    ASSERT_TRUE(text.contains("ok")) << text.dump();
    if (c.lines == 0) {
      EXPECT_TRUE(text["ok"].is_null()) << text.dump().substr(0, 200);
    } else {
      const std::string read = text["ok"].is_object() ? text["ok"].value("text", "") : "";
      EXPECT_EQ(static_cast<size_t>(std::count(read.begin(), read.end(), '\n')) + 1, c.lines) << read.substr(0, 200);
    }
    const std::string log = headless_test::read_log(root);
    EXPECT_NE(log.find(c.sentence), std::string::npos) << log.substr(0, 2000);

    // The program goes on: the next attachment is read.
    const json next =
        app.call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", (dir_ / "tide.txt").string()}}}});
    ASSERT_TRUE(next.contains("ok")) << next.dump();
    const json tide = app.call("attachments|attachment_read_extracted_text", {{"id", next["ok"]["id"]}});
    ASSERT_TRUE(tide.contains("ok")) << tide.dump();
    EXPECT_NE(tide["ok"].value("text", "").find("harbour mouth"), std::string::npos) << tide.dump();
    EXPECT_EQ(app.finish(), 0);
    headless_test::remove_root(root);
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
