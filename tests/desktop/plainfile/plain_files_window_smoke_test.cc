// Plain files in the real window: the locked screen lists a file named on
// the command line, opens one by its path, saves an edit with its CRLF line
// ends kept, and refuses to open more once the switch is off.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PlainFilesWindowSmoke, OpensEditsSavesAndHonoursTheSwitch) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-plain");
  const fs::path files = root / "files";
  fs::create_directories(files);
  std::ofstream(files / "start.md", std::ios::binary) << "from the command line\n";
  std::ofstream(files / "notes.md", std::ios::binary) << "one\r\ntwo\r\n";
  std::ofstream(files / "other.md", std::ios::binary) << "other\n";
  const std::string params = "const FILE = " + json((files / "notes.md").string()).dump() +
                             ", OTHER = " + json((files / "other.md").string()).dump() + ";";
  auto run = wt::run_window(root, "plain_files.js", params, wt::shots_dir("plain-files"), 240,
                            (files / "start.md").string());
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << wt::read_text(root / "window.err.log");
  const json& s = run.probe["steps"];
  EXPECT_EQ(s["started"], json::array({"start.md"}));
  EXPECT_EQ(s["text"], "one\ntwo\n");
  EXPECT_EQ(s["saved"], "Saved notes.md");
  EXPECT_NE(s["refused"].get<std::string>().find("switched off"), std::string::npos);
  EXPECT_EQ(s["names"], json::array({"start.md", "notes.md"}));
  EXPECT_EQ(slurp(files / "notes.md"), "one\r\nagain\r\n");
  EXPECT_EQ(slurp(root / "data" / "quvant.desktop" / "plain-file.json"), R"({"enabled":false})");
  ht::remove_root(root);
}

}  // namespace
