// The PDF export in the real window under Xvfb: WebKitGTK prints the hidden
// window's page, the footer lands where a reader finds it, the file passes
// qpdf's check, and a vault lock while the page is pending ends the export.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "desktop/headless_driver.h"
#include "desktop/pdfexport/pdf_fixtures.h"
#include "desktop/plugins/pdf_export/footer.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(PdfWindowSmoke, PrintsStampsAndStopsOnLock) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("ui-pdf", "# Plan\nbody");
  const fs::path out = v.root / "out";
  fs::create_directories(out);
  const std::string params = v.params + " const OUT = " + json(out.string()).dump() + ", DATA = " +
                             json((v.root / "data" / "quvant.desktop").string()).dump() + ";";
  auto run = wt::run_window(v.root, "pdf_export.js", params, wt::shots_dir("pdf-export"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << wt::read_text(v.root / "window.err.log");
  const json& s = run.probe["steps"];
  ASSERT_EQ(s["render"], "ok") << s.dump() << wt::read_text(v.root / "window.err.log");
  EXPECT_EQ(s["again"], json({{"kind", "TargetAlreadyExists"}}));
  EXPECT_EQ(s["inside"], json({{"kind", "InvalidDestination"}}));
  EXPECT_TRUE(s["view"].get<bool>());
  ASSERT_FALSE(s["lockAttempts"].empty()) << s.dump();
  EXPECT_EQ(s["lockAttempts"].back(), json({{"kind", "PayloadMissing"}})) << s.dump();
  EXPECT_FALSE(s["windowAfterLock"].get<bool>());
  EXPECT_FALSE(fs::exists(v.root / "data" / "quvant.desktop" / "inside.pdf"));

  const fs::path pdf = out / "plan.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_FALSE(fs::exists(out / "plan.pdf.capture-tmp"));
  EXPECT_EQ(std::system(("qpdf --check " + pdf.string() + " >/dev/null 2>&1").c_str()), 0);
  // The page size the web view printed, and three pages.
  const std::string info = run_text("pdfinfo " + pdf.string());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)"))) << info;
  const double width = std::stod(m[1]), height = std::stod(m[2]);
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) << info;
  EXPECT_EQ(m[1], "3") << info;
  // Title at 56.7 from the left, "2 / 3" ending 56.7 from the right, on the
  // 28 pt baseline: the word boxes reach from the baseline up by the ascent.
  const std::string html = run_text("pdftotext -f 2 -l 2 -bbox-layout " + pdf.string() + " -");
  std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::map<std::string, std::array<double, 4>> boxes;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it)
    boxes[(*it)[5]] = {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])};
  ASSERT_TRUE(boxes.contains("Plan") && boxes.contains("3")) << html;
  EXPECT_NEAR(boxes["Plan"][0], 56.7, 0.3);
  EXPECT_NEAR(width - boxes["3"][2], 56.7, 0.3);
  EXPECT_NEAR(boxes["Plan"][3], boxes["3"][3], 0.01);
  EXPECT_NEAR(height - boxes["Plan"][3], 28, 2.5);
  // Helvetica, standard 14, not embedded.
  const std::string fonts = run_text("pdffonts " + pdf.string());
  std::smatch f;
  ASSERT_TRUE(std::regex_search(fonts, f, std::regex(R"(\nHelvetica\s+Type 1\s+WinAnsi\s+(yes|no)\s+(yes|no))"))) << fonts;
  EXPECT_EQ(f[1], "no") << fonts;
  // The note's script and event handler never ran in the export window.
  const std::string text = run_text("pdftotext " + pdf.string() + " -");
  EXPECT_NE(text.find("Third page."), std::string::npos) << text;
  EXPECT_EQ(text.find("SCRIPTRAN"), std::string::npos) << text;
  EXPECT_EQ(text.find("HANDLERRAN"), std::string::npos) << text;
  // The capture WebKitGTK wrote is a stamper fixture too: stamping the
  // published file again adds a second footer font and passes the check.
  auto restamped = zuvo::desktop::pdf_export::stamp_footer(zuvo::pdf_test::read_file(pdf), "Again");
  ASSERT_TRUE(restamped.has_value());
  zuvo::pdf_test::write_file(out / "restamped.pdf", *restamped);
  EXPECT_EQ(std::system(("qpdf --check " + (out / "restamped.pdf").string() + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_NE(run_text("pdffonts " + (out / "restamped.pdf").string()).find("Helvetica"), std::string::npos);
  ht::remove_root(v.root);
}

}  // namespace
