// Plain-file browsing through zuvo_headless on a fixture tree: links that
// are followable, outside, loops and broken; a FIFO and a device answer Io
// at once; a large file reads whole; nothing outside the root is reached.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::call;

// Builds a fresh folder tree of links and odd files for each test and has zuvo_headless list and
// read it. The helpers dir() and file() only build request records; nothing runs until a test
// hands a batch of them to run_calls, whose answers are read by position, out[i] for the i-th
// request. Each request carries its own root, so one batch can ask with the tree, a relative name
// or /dev as root. The outside folder lies beside the tree under the same test root, so reaching
// it means leaving the requested root.
class ImportBrowseHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuvo::headless_test::make_root("import-browse");
    tree_ = root_ / "tree";
    outside_ = root_ / "outside";
    fs::create_directories(tree_ / "list" / "inner");
    fs::create_directories(tree_ / "sibling");
    fs::create_directories(outside_);
    std::ofstream(tree_ / "sibling" / "note.md") << "# Sibling\n";
    std::ofstream(outside_ / "secret.md") << "outside text";
    // One relative and one absolute link lead to the same folder, so the test can tell whether a
    // link is identified by its resolved target or by its spelling.
    fs::create_directory_symlink("../sibling", tree_ / "list" / "to_sibling");
    fs::create_directory_symlink(tree_ / "sibling", tree_ / "list" / "to_sibling_again");
    fs::create_directory_symlink(outside_, tree_ / "list" / "to_outside");
    fs::create_directory_symlink(".", tree_ / "list" / "to_self");
    // The target lies below the folder that holds the link; the listing is expected to call this a
    // loop, just as for the link to the folder itself.
    fs::create_directory_symlink("inner", tree_ / "list" / "to_inner");
    fs::create_symlink("gone.md", tree_ / "list" / "to_gone");
    ASSERT_EQ(::mkfifo((tree_ / "pipe").c_str(), 0600), 0);
    std::ofstream(tree_ / "bom.md", std::ios::binary) << "\xEF\xBB\xBFtitle";
    std::ofstream(tree_ / "latin1.md", std::ios::binary) << "caf\xE9";
    std::ofstream(tree_ / "empty.md");
  }
  void TearDown() override { zuvo::headless_test::remove_root(root_); }
  json dir(const fs::path& path, const fs::path& root) {
    return call("importer|import_read_dir", {{"root", root.string()}, {"path", path.string()}});
  }
  json file(const fs::path& path, const fs::path& root) {
    return call("importer|import_read_file", {{"root", root.string()}, {"path", path.string()}});
  }
  fs::path root_, tree_, outside_;
};

TEST_F(ImportBrowseHost, LinksAreClassifiedAndConfinedToTheRoot) {
  // Joining paths with / does not normalise them, so the ".." parts reach the program as written.
  auto out = zuvo::headless_test::run_calls(
      root_, {dir(tree_ / "list", tree_), file(tree_ / "list" / "to_sibling" / "note.md", tree_),
              file(tree_ / "list" / "to_outside" / "secret.md", tree_), dir(tree_ / "list" / ".." / "sibling", tree_),
              dir(tree_ / ".." / "outside", tree_), dir(tree_ / "nowhere", tree_),
              call("importer|import_read_dir", {{"root", "tree"}, {"path", (tree_ / "list").string()}}),
              dir(tree_, tree_), dir(tree_ / "list" / "inner", tree_)});
  ASSERT_EQ(out.size(), 9u);
  ASSERT_TRUE(out[0]["ok"].is_array()) << out[0].dump();
  std::map<std::string, json> by_name;
  for (const auto& e : out[0]["ok"]) by_name[e["name"]] = e;
  // Seven entries: the inner folder and six links. The check comes first because by_name[...]
  // below would add a null entry for a missing name.
  ASSERT_EQ(by_name.size(), 7u);
  EXPECT_EQ(by_name["inner"], (json{{"name", "inner"}, {"is_dir", true}, {"link", nullptr}}));
  const json& sib = by_name["to_sibling"];
  EXPECT_EQ(sib["is_dir"], true);
  EXPECT_EQ(sib["link"]["status"], "followable");
  EXPECT_EQ(sib["link"]["target_key"].get<std::string>().size(), 32u);
  EXPECT_EQ(by_name["to_sibling_again"]["link"], sib["link"]);  // one target, one key
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"to_outside", "outside"}, {"to_self", "loop"}, {"to_inner", "loop"}, {"to_gone", "broken"}};
  for (const auto& [name, status] : cases) {
    // The whole record is compared, so a link that cannot be followed must carry its status and no
    // target_key.
    EXPECT_EQ(by_name[name]["link"], (json{{"status", status}})) << name;
    EXPECT_EQ(by_name[name]["is_dir"], false) << name;
  }
  EXPECT_EQ(out[1], (json{{"ok", "# Sibling\n"}}));
  const json rejected{{"error", {{"kind", "PathRejected"}}}};
  EXPECT_EQ(out[2], rejected);  // through a link that leaves the root
  EXPECT_TRUE(out[3]["ok"].is_array());  // ".." that comes back inside
  EXPECT_EQ(out[4], rejected);
  EXPECT_EQ(out[5], rejected);  // missing: rejected, not NotFound
  EXPECT_EQ(out[6], rejected);  // relative root
  EXPECT_TRUE(out[7]["ok"].is_array());
  EXPECT_EQ(out[8], (json{{"ok", json::array()}}));
  EXPECT_NE(zuvo::headless_test::read_log(root_).find("import_read_failed"), std::string::npos);
}

TEST_F(ImportBrowseHost, OnlyRegularFilesAreReadAndReadWhole) {
  // 100 << 20 is 104,857,600 bytes, all ASCII, so the content is valid UTF-8.
  const std::string big(100u << 20, 'z');
  std::ofstream(tree_ / "big.md", std::ios::binary) << big;
  // /dev/zero is asked for with /dev as its root, so it lies inside the root and the refusal has
  // to come from its being a device.
  auto out = zuvo::headless_test::run_calls(
      root_, {file(tree_ / "pipe", tree_), file("/dev/zero", "/dev"), file(tree_ / "list", tree_),
              file(tree_ / "bom.md", tree_), file(tree_ / "latin1.md", tree_), file(tree_ / "empty.md", tree_),
              file(tree_ / "big.md", tree_)});
  ASSERT_EQ(out.size(), 7u);
  const json io_other{{"error", {{"kind", "Io"}, {"io_error_kind", "Other"}}}};
  EXPECT_EQ(out[0], io_other);  // a FIFO without a writer does not hang
  EXPECT_EQ(out[1], io_other);
  EXPECT_EQ(out[2], io_other);  // a folder
  EXPECT_EQ(out[3], (json{{"ok", "\xEF\xBB\xBFtitle"}}));
  EXPECT_EQ(out[4], (json{{"error", {{"kind", "NotUtf8"}}}}));
  EXPECT_EQ(out[5], (json{{"ok", ""}}));
  ASSERT_TRUE(out[6]["ok"].is_string());
  // Only the sizes are compared, through a reference, which avoids a copy of the text and keeps it
  // out of a failure message.
  EXPECT_EQ(out[6]["ok"].get_ref<const std::string&>().size(), big.size());
}

}  // namespace
