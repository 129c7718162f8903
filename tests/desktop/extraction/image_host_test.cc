// Images through zuvo_headless without OCR models: PNG, JPEG and WebP files
// made by Pillow are imported and read back by the four reading commands;
// their text waits for the OCR backlog, so nothing is cached for them, and
// the composer's read of an image answers "unsupported".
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
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class ImageHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("image-e2e");
    id_text_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_text_, write_vault(Gen::ZUV8, "correct horse"));
  }
  void TearDown() override { headless_test::remove_root(root_); }

  std::vector<json> run(const std::vector<json>& calls) {
    std::vector<json> lines{call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}})};
    lines.insert(lines.end(), calls.begin(), calls.end());
    std::vector<json> answers = headless_test::run_calls(root_, lines);
    EXPECT_FALSE(answers.empty());
    if (!answers.empty()) {
      EXPECT_FALSE(answers[0].contains("error")) << answers[0].dump();
      answers.erase(answers.begin());
    }
    return answers;
  }

  fs::path root_, vault_;
  std::string id_text_;
};

TEST_F(ImageHost, ImagesImportAndReadWithoutModels) {
  const fs::path script = root_ / "make.py";
  std::ofstream(script) << "import sys\n"
                           "from PIL import Image, ImageDraw\n"
                           "im = Image.new('RGB', (96, 48), 'white')\n"
                           "d = ImageDraw.Draw(im)\n"
                           "for x in range(0, 96, 8): d.rectangle([x, 8, x + 3, 40], fill=(x, 0, 0))\n"
                           "im.save(sys.argv[1] + '/bars.png')\n"
                           "im.save(sys.argv[1] + '/bars.jpg', quality=90)\n"
                           "im.save(sys.argv[1] + '/bars.webp', lossless=True)\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + root_.string()).c_str()), 0);
  const std::vector<std::pair<const char*, const char*>> files = {
      {"bars.png", "image/png"}, {"bars.jpg", "image/jpeg"}, {"bars.webp", "image/webp"}};
  std::vector<json> imports;
  for (const auto& [name, type] : files)
    imports.push_back(call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", (root_ / name).string()}}}}));
  auto a = run(imports);
  ASSERT_EQ(a.size(), 3u) << read_file(root_ / "err.log");
  std::vector<std::string> ids;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(a[i].contains("ok")) << a[i].dump();
    EXPECT_TRUE(a[i]["ok"]["content_type"].get<std::string>().starts_with("image/")) << a[i].dump();
    ids.push_back(a[i]["ok"]["id"]);
    // Nothing is cached for an image before OCR can read it.
    EXPECT_FALSE(fs::exists(vault_ / "attachments-text" / ids.back())) << files[i].first;
  }

  // The PNG is stored recompressed as lossless WebP, the same file as the
  // WebP made from the same pixels; the JPEG stays as it is.
  EXPECT_EQ(a[0]["ok"]["content_type"], "image/webp");
  EXPECT_EQ(a[0]["ok"]["filename"], "bars.webp");
  EXPECT_TRUE(a[0]["ok"]["container_changed"]);
  EXPECT_EQ(a[0]["ok"]["original_size"], fs::file_size(root_ / "bars.png"));
  EXPECT_EQ(a[1]["ok"]["content_type"], "image/jpeg");
  EXPECT_EQ(a[1]["ok"]["size"], fs::file_size(root_ / "bars.jpg"));
  EXPECT_FALSE(a[1]["ok"]["container_changed"]);
  EXPECT_EQ(a[2]["ok"]["id"], a[0]["ok"]["id"]);
  EXPECT_TRUE(a[2]["ok"]["deduplicated"]);
  std::vector<json> reads;
  for (size_t i = 0; i < 3; ++i) {
    reads.push_back(call("attachments|attachment_read_text", {{"id", ids[i]}}));
    reads.push_back(call("attachments|attachment_read_structured", {{"id", ids[i]}, {"kind", "xlsx"}}));
    reads.push_back(call("attachments|attachment_read_structured", {{"id", ids[i]}, {"kind", "pdf"}}));
    reads.push_back(call("attachments|attachment_read_extracted_text", {{"id", ids[i]}}));
    json bytes = json::array();
    for (unsigned char c : read_file(root_ / files[i].first)) bytes.push_back(c);
    reads.push_back(call("attachments|attachment_extract_ephemeral",
                         {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", files[i].first}}}}));
  }
  auto b = run(reads);
  ASSERT_EQ(b.size(), 15u) << read_file(root_ / "err.log");
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i].first);
    const json* r = &b[5 * i];
    // Not text: the bytes read as text with replacement characters.
    ASSERT_TRUE(r[0].contains("ok")) << r[0].dump();
    EXPECT_NE(r[0]["ok"]["text"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
    // Not a workbook: the sheet reads as empty, as a sheet read as a document does.
    EXPECT_EQ(r[1], json({{"ok", {{"kind", "grid"}, {"rows", json::array()}}}})) << r[1].dump();
    EXPECT_EQ(r[2]["error"], json({{"kind", "NotFound"}}));
    EXPECT_TRUE(r[3]["ok"].is_null()) << r[3].dump();
    EXPECT_EQ(r[4]["ok"], json({{"name", files[i].first}, {"text", ""}, {"status", "unsupported"}, {"char_count", 0},
                                {"truncated", false}}))
        << r[4].dump();
  }
  // The images lie sealed: none of their bytes in the clear.
  const std::string png = read_file(root_ / "bars.png");
  const std::string probe = png.substr(png.size() / 2, 24);
  for (const auto& e : fs::recursive_directory_iterator(vault_)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()).find(probe), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
