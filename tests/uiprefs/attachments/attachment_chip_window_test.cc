// An attachment embedded in a note shows as a chip with its plain name, and
// a click on the chip opens the attachment.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace wt = zuvo::window_test;

TEST(AttachmentChipWindow, AnEmbeddedFileShowsAsANamedChipThatOpensTheAttachment) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-chip", "# Cargo\nmanifest below\n");
  const auto file = v.root / "manifest.bin";
  std::ofstream(file, std::ios::binary) << std::string("\x01\x02 cargo manifest \x03", 19);
  auto r = wt::run_window(v.root, "attachment_chip.js", v.params + " const FILE = " + json(file.string()).dump() + ";",
                          wt::shots_dir("window-chip"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  EXPECT_EQ(s["chipText"], "manifest.bin");
  EXPECT_EQ(s["opened"], "manifest.bin") << "a click on the chip opens the attachment";
  wt::remove_root(v.root);
}

}  // namespace
