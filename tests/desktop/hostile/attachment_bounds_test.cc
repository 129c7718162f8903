// Crafted attachments through zuvo_headless: files of about a megabyte that
// expand to gigabytes once read (a PDF page of text operators, forms that
// draw each other, intact or in a damaged file, a scanned page's inflating image, a JPEG whose header
// claims 60000 x 60000 pixels, a spreadsheet whose one long shared string
// fills every cell) are imported and read for the composer, with OCR ready.
// Each ends in its status within seconds, and the program's peak memory
// stays within 256 MiB of what it held before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
using headless_test::call;
using headless_test::reset_peak;
using headless_test::slurp;
using headless_test::source_path;
using headless_test::status_kib;

struct Crafted {
  const char* what;
  std::string file;  // below the fixture folder
  std::string name;  // as imported and read
  std::string status;
  bool structured = false;  // also read as rows
};

class AttachmentBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-hostile-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string make = "/usr/bin/python3 " + source_path("tests/desktop/hostile/make_hostile_files.py") + " ";
    const std::string ocr = "/usr/bin/python3 " + source_path("tests/core/extraction/make_ocr_models.py") + " ";
    for (const std::string& cmd :
         {make + "text-bomb " + (dir_ / "text.pdf").string() + " 100", make + "image-bomb " + (dir_ / "scan.pdf").string(),
          make + "jpeg-bomb " + (dir_ / "huge.jpg").string(), ocr + "models " + (dir_ / "models").string(),
          ocr + "image " + (dir_ / "probe.png").string() + " 'zuvo ocr'"})
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::copy_file(source_path("fuzz/corpus/pdf_text_fuzz/pdf_form_fanout.pdf"), dir_ / "fanout.pdf");
    fs::copy_file(source_path("fuzz/corpus/pdf_text_fuzz/pdf_form_fanout_damaged.pdf"), dir_ / "damaged.pdf");
    fs::copy_file(source_path("fuzz/corpus/office_readers_fuzz/xlsx_shared_amplify.xlsx"), dir_ / "amplify.xlsx");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static fs::path dir_;
};
fs::path AttachmentBounds::dir_;

TEST_F(AttachmentBounds, EachEndsInItsStatusWithinBoundedMemory) {
  // A page past a bound gives no text: a document of that one page is then
  // read as a scan with no image in it.
  const Crafted cases[] = {
      {"a page of text operators", "text.pdf", "text.pdf", "empty"},
      {"forms drawing each other", "fanout.pdf", "fanout.pdf", "empty"},
      {"documents run together, a form with fonts drawn 26000 times", "damaged.pdf", "damaged.pdf", "empty"},
      {"a scanned page's inflating image", "scan.pdf", "scan.pdf", "empty"},
      {"a JPEG claiming 60000 x 60000", "huge.jpg", "huge.jpg", "failed"},
      {"one shared string in every cell", "amplify.xlsx", "amplify.xlsx", "ok", true},
  };
  const std::string probe = slurp(dir_ / "probe.png");
  for (const Crafted& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = headless_test::make_root("hostile-files");
    const std::string id_text = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
    headless_test::HeadlessProcess app(root, headless_test::ocr_child_env_small_quarantine(dir_ / "models"));
    ASSERT_TRUE(app.running());
    ASSERT_TRUE(app.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).contains("ok"));
    // The engine loads on a worker after start; the baseline is taken once
    // it is there.
    const json ready = headless_test::read_once_ocr_ready(app, probe);
    ASSERT_EQ(ready["ok"]["status"], "ok") << ready.dump();

    const json ephemeral = call("attachments|attachment_extract_ephemeral",
                                {{"source", {{"kind", "bytes"}, {"bytes", byte_array(slurp(dir_ / c.file))},
                                             {"filename", c.name}}}});
    ASSERT_TRUE(reset_peak(app.pid()));
    const uint64_t before = status_kib(app.pid(), "VmRSS");
    ASSERT_GT(before, 0u);

    // Each answer within 10 s: the unbounded readers took minutes.
    auto timed = [&](const json& line) {
      const auto start = std::chrono::steady_clock::now();
      json answer = app.send(line);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << line["cmd"];
      return answer;
    };
    const json imported = timed(call(
        "attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", (dir_ / c.file).string()}}}}));
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    const json read = timed(ephemeral);
    EXPECT_EQ(read["ok"]["status"], c.status) << read.dump();
    if (c.structured) {
      const json rows = timed(call("attachments|attachment_read_structured",
                                   {{"id", imported["ok"]["id"]}, {"kind", "xlsx"}}));
      ASSERT_TRUE(rows.contains("ok")) << rows.dump().substr(0, 200);
      size_t bytes = 0;
      for (const auto& row : rows["ok"]["rows"])
        for (const auto& cell : row) bytes += cell.get<std::string>().size();
      EXPECT_GT(bytes, 0u);
      EXPECT_LE(bytes, size_t(16) << 20);
      EXPECT_TRUE(read["ok"]["truncated"].get<bool>());
    }
    const uint64_t peak = status_kib(app.pid(), "VmHWM");
    RecordProperty(std::string("growth_kib_") + c.file, std::to_string(peak - std::min(peak, before)));
    EXPECT_LT(peak - std::min(peak, before), uint64_t(256) << 10) << "peak " << peak << " KiB, before " << before << " KiB";
    EXPECT_EQ(app.finish(), 0);
    headless_test::remove_root(root);
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
