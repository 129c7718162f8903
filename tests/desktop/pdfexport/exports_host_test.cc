// The image and PDF exports through zuvo_headless: the image checks in their
// order, the protected roots, and a PDF page that never becomes ready.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "desktop/headless_driver.h"

namespace zuvo::headless_test {
namespace {

// A file that cannot be opened reads as an empty string, so a missing export shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test works in its own root, which is removed afterwards. Targets that should succeed go
// under out_; the data and state folders are the places where an export has to be refused.
class ExportsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_root("exports-host");
    out_ = root_ / "out";
    fs::create_directories(out_);
    // Both protected folders exist before the run. A missing parent folder gives the same
    // InvalidDestination answer, so without them a refusal there would prove nothing about the
    // protection.
    fs::create_directories(root_ / "data" / "quvant.desktop");
    fs::create_directories(root_ / "state" / "quvant.desktop" / "logs");
  }
  void TearDown() override { remove_root(root_); }
  fs::path root_, out_;
};

const json kPng = json::array({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3});

TEST_F(ExportsHost, NoteImageExport) {
  // Gives the case without overwrite something to collide with, and the later call with overwrite
  // something to replace.
  std::ofstream(out_ / "kept.png") << "old";
  struct Case {
    const char* what;
    json bytes;
    fs::path target;
    bool overwrite;
    // Null stands for success; anything else is the object expected under "error".
    json answer;
  };
  const json invalid_image = {{"kind", "InvalidImage"}}, invalid_dest = {{"kind", "InvalidDestination"}};
  // Where two checks could refuse the same call, the answer shows which comes first: the single
  // byte 1 is no image, yet with a missing folder the answer is InvalidDestination. The
  // protected-folder cases pass overwrite as true, so that flag must not open those folders.
  const std::vector<Case> cases = {
      {"three JPEG bytes", json::array({0xFF, 0xD8, 0xFF}), out_ / "a.jpg", false, nullptr},
      {"a PNG", kPng, out_ / "b.png", false, nullptr},
      {"seven bytes of the PNG signature", json::array({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), out_ / "c.png",
       false, invalid_image},
      {"nothing", json::array(), out_ / "d.png", false, invalid_image},
      {"GIF", json::array({'G', 'I', 'F', '8', '9', 'a', 0, 0}), out_ / "e.gif", false, invalid_image},
      {"WebP", json::array({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}), out_ / "f.webp", false, invalid_image},
      {"bare name", kPng, "g.png", false, invalid_dest},
      {"missing folder before a bad image", json::array({1}), out_ / "nope" / "h.png", false, invalid_dest},
      {"existing, no overwrite", kPng, out_ / "kept.png", false, {{"kind", "TargetAlreadyExists"}}},
      {"application folder", kPng, root_ / "data" / "quvant.desktop" / "i.png", true, invalid_dest},
      {"log folder", kPng, root_ / "state" / "quvant.desktop" / "logs" / "j.png", true, invalid_dest},
  };
  std::vector<json> calls;
  // One call per case in the same order, so answers[i] belongs to cases[i]. The two calls added
  // after the loop are read at cases.size() and cases.size() + 1.
  for (const auto& c : cases)
    calls.push_back(call("notes|note_image_export",
                         {{"imageBytes", c.bytes}, {"targetPath", c.target.string()}, {"overwrite", c.overwrite}}));
  calls.push_back(call("notes|note_image_export", {{"imageBytes", kPng}, {"targetPath", (out_ / "kept.png").string()},
                                                   {"overwrite", true}}));
  // 256 is one more than a byte can hold. The error expected for it is a plain string, not an
  // object with a kind as in the table.
  calls.push_back(call("notes|note_image_export", {{"imageBytes", {256}}, {"targetPath", (out_ / "k.png").string()},
                                                   {"overwrite", true}}));
  auto answers = run_calls(root_, calls);
  // The loop and the two checks after it index into answers, so a short reply has to stop the test
  // here.
  ASSERT_EQ(answers.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].answer.is_null()) EXPECT_EQ(answers[i], json({{"ok", nullptr}})) << cases[i].what;
    else EXPECT_EQ(answers[i], json({{"error", cases[i].answer}})) << cases[i].what;
  }
  EXPECT_EQ(slurp(out_ / "a.jpg"), "\xFF\xD8\xFF");
  // A refused export must not leave a file at its target either.
  EXPECT_FALSE(fs::exists(out_ / "c.png"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "quvant.desktop" / "i.png"));
  EXPECT_EQ(answers[cases.size()], json({{"ok", nullptr}})) << "overwrite replaces";
  // The earlier content was "old", so these four bytes show that the file was really replaced.
  EXPECT_EQ(slurp(out_ / "kept.png").substr(0, 4), "\x89PNG");
  EXPECT_TRUE(answers[cases.size() + 1]["error"].is_string()) << "a value outside a byte is the shell's refusal";
  EXPECT_NE(read_log(root_).find("note_image_export_failed"), std::string::npos);
}

// Without a web view the page never asks for its payload: the export ends
// after the readiness deadline, with nothing left behind.
TEST_F(ExportsHost, PdfExportWithoutAPageTimesOut) {
  // A file already sits at the capture name beside the target; the export is still expected to run
  // into its deadline and not to fail over this file.
  std::ofstream(out_ / "n.pdf.capture-tmp") << "stale";
  auto answers = run_calls(
      root_, {call("pdf-export|pdf_export_render",
                   {{"html", "<p>x</p>"}, {"title", "N"}, {"targetPath", (root_ / "data" / "quvant.desktop" / "n.pdf").string()},
                    {"overwrite", true}}),
              call("pdf-export|pdf_export_render",
                   {{"html", "<p>x</p>"}, {"title", "N"}, {"targetPath", (out_ / "n.pdf").string()}, {"overwrite", false}}),
              call("pdf-export|pdf_export_payload"), {{"driver", "windows"}}});
  // Answers are read by position: the protected target, the target in out_, the payload request,
  // then the driver's window list.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], json({{"error", {{"kind", "InvalidDestination"}}}}));
  EXPECT_EQ(answers[1], json({{"error", {{"kind", "RenderTimeout"}}}}));
  EXPECT_FALSE(answers[2].contains("ok")) << "the main window is not the export page";
  // The hidden window must be gone from the list once the export has timed out.
  for (const auto& w : answers[3]["windows"]) EXPECT_NE(w["label"], "pdf-export");
  EXPECT_FALSE(fs::exists(out_ / "n.pdf"));
  const std::string log = read_log(root_);
  EXPECT_NE(log.find("pdf_export hidden window missed the readiness deadline"), std::string::npos) << log;
  EXPECT_NE(log.find("pdf_export destination rejected"), std::string::npos) << log;
  // The export's duration is a number, not a quoted text.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(pdf_export failed [^\n]*duration_ms=[0-9]+(\s|$))"))) << log;
}

}  // namespace
}  // namespace zuvo::headless_test
