// Readers that stalled the program, through zuvo_headless with OCR ready: a
// JPEG of 40,000 empty scans and an all-zero PNG of 8192 x 8192 imported and
// read, and OCR detectors asking too much of the model interpreter (64
// products of two 4096 x 4096 matrices; a convolution with no output
// channel). Each answers its bounded result and the program goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

json read_ephemeral(const std::string& bytes, const std::string& name) {
  return call("attachments|attachment_extract_ephemeral",
              {{"source", {{"kind", "bytes"}, {"bytes", byte_array(bytes)}, {"filename", name}}}});
}

class ReaderBoundsHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-reader-bounds-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string py = "/usr/bin/python3 ";
    const std::string ocr = py + source_path("tests/core/extraction/make_ocr_models.py") + " ";
    const std::string hostile = py + source_path("tests/desktop/hostile/make_hostile_detectors.py") + " ";
    for (const std::string& cmd :
         {ocr + "models " + (dir_ / "models").string(), ocr + "image " + (dir_ / "probe.png").string() + " 'zuvo ocr'",
          hostile + "heavy " + (dir_ / "heavy").string() + " 64", hostile + "no-channels " + (dir_ / "none").string()})
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The fuzz corpus's inputs lead with the target's type selector.
    for (const auto& [from, to] : {std::pair{"jpeg_scans_40000.bin", "scans.jpg"}, {"png_8192_zero.bin", "zero.png"}}) {
      const std::string bytes = slurp(source_path("fuzz/corpus/image_import_fuzz/") + from);
      ASSERT_GT(bytes.size(), 1u);
      std::ofstream(dir_ / to, std::ios::binary).write(bytes.data() + 1, std::streamsize(bytes.size() - 1));
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    root_ = headless_test::make_root("reader-bounds");
    id_text_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, id_text_, write_vault(Gen::ZUV8, "correct horse"));
  }
  void TearDown() override { headless_test::remove_root(root_); }

  std::unique_ptr<headless_test::HeadlessProcess> start(const fs::path& models) {
    auto app = std::make_unique<headless_test::HeadlessProcess>(root_,
                                                                headless_test::ocr_child_env_small_quarantine(models));
    EXPECT_TRUE(app->running());
    json unlocked = app->call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}});
    EXPECT_TRUE(unlocked.contains("ok")) << unlocked.dump();
    return app;
  }

  // The probe's read once the engine has settled (images answer
  // "unsupported" while it loads).
  json settled_probe(headless_test::HeadlessProcess& app) {
    const std::string probe = slurp(dir_ / "probe.png");
    json read;
    for (int i = 0; i < 400; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      read = app.send(read_ephemeral(probe, "probe.png"));
      if (read["ok"]["status"] != "unsupported") break;
    }
    return read;
  }

  static fs::path dir_;
  fs::path root_;
  std::string id_text_;
};
fs::path ReaderBoundsHost::dir_;

TEST_F(ReaderBoundsHost, StallingImagesImportAndReadBoundedAndTheProgramGoesOn) {
  auto app = start(dir_ / "models");
  ASSERT_EQ(settled_probe(*app)["ok"]["status"], "ok");

  // The JPEG is kept as it came (recompression refuses its scans) and OCR
  // reads nothing from it.
  const std::string scans = slurp(dir_ / "scans.jpg");
  const json jpeg = app->call("attachments|attachment_import",
                              {{"source", {{"kind", "path"}, {"path", (dir_ / "scans.jpg").string()}}}});
  ASSERT_TRUE(jpeg.contains("ok")) << jpeg.dump();
  EXPECT_EQ(jpeg["ok"]["content_type"], "image/jpeg");
  EXPECT_EQ(jpeg["ok"]["size"], scans.size());
  EXPECT_TRUE(jpeg["ok"]["original_size"].is_null()) << jpeg.dump();
  EXPECT_EQ(app->send(read_ephemeral(scans, "scans.jpg"))["ok"]["status"], "failed");

  // The PNG becomes a 2400 x 2400 WebP, its 256 MiB of pixels not held twice
  // on the way.
  reset_peak(app->pid());
  const uint64_t before = status_kib(app->pid(), "VmRSS");
  const json png = app->call("attachments|attachment_import",
                             {{"source", {{"kind", "path"}, {"path", (dir_ / "zero.png").string()}}}});
  const uint64_t peak = status_kib(app->pid(), "VmHWM");
  ASSERT_TRUE(png.contains("ok")) << png.dump();
  EXPECT_EQ(png["ok"]["content_type"], "image/webp");
  EXPECT_EQ(png["ok"]["original_size"], fs::file_size(dir_ / "zero.png"));
  EXPECT_LT(peak - std::min(peak, before), uint64_t(352) << 10) << "peak " << peak << " KiB, before " << before;

  // And the program still reads.
  EXPECT_EQ(settled_probe(*app)["ok"]["status"], "ok");
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(ReaderBoundsHost, ADetectorOfTooMuchWorkReadsNothingAndTheProgramGoesOn) {
  auto app = start(dir_ / "heavy");
  // The detector's run ends at the interpreter's bound for a whole run, so
  // the image reads as empty instead of as its text minutes later.
  EXPECT_EQ(settled_probe(*app)["ok"]["status"], "empty");
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(ReaderBoundsHost, ADetectorWithoutOutputChannelsIsNotLoaded) {
  auto app = start(dir_ / "none");
  // The load fails naming the convolution; images then wait for an engine.
  std::string log;
  // Two minutes at the most: a loaded machine starts the engine late.
  for (int i = 0; i < 2400 && log.find("OCR engine not loaded") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = slurp(root_ / "err.log");
  }
  EXPECT_NE(log.find("weights without channels"), std::string::npos) << log;
  EXPECT_EQ(app->send(read_ephemeral(slurp(dir_ / "probe.png"), "probe.png"))["ok"]["status"], "unsupported");
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace zuvo::unlock_test
