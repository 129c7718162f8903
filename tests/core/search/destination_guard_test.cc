// Tests of the export destination guard.
#include "core/destination_guard.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using V = DestinationVerdict;

class SearchDestinationGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("zuvo-guard-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "vault" / "deep" / "er");
    fs::create_directories(base_ / "vault2");
    fs::create_directories(base_ / "out");
    fs::create_directory_symlink(base_ / "vault" / "deep", base_ / "out" / "link");
    std::ofstream(base_ / "file.txt") << "x";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(SearchDestinationGuard, Verdicts) {
  const std::vector<std::optional<fs::path>> roots = {base_ / "vault"};
  struct Case {
    const char* what;
    fs::path destination;
    V want;
  };
  const std::vector<Case> cases = {
      {"directly in the root", base_ / "vault" / "a.md", V::InsideRoot},
      {"deep in the root", base_ / "vault" / "deep" / "er" / "a.md", V::InsideRoot},
      {"through dot-dot", base_ / "out" / ".." / "vault" / "a.md", V::InsideRoot},
      {"through a link", base_ / "out" / "link" / "a.md", V::InsideRoot},
      {"sibling named like the root", base_ / "vault2" / "a.md", V::OutsideRoots},
      {"the root's own path as a file", base_ / "vault", V::OutsideRoots},
      {"missing folder", base_ / "missing" / "a.md", V::NoParentDirectory},
      {"parent is a file", base_ / "file.txt" / "a.md", V::NoParentDirectory},
      {"bare file name", "a.md", V::NoParentDirectory},
      {"the file-system root", "/", V::NoParentDirectory},
  };
  for (const auto& c : cases) EXPECT_EQ(destination_in_vault_tree(c.destination, roots), c.want) << c.what;
}

TEST_F(SearchDestinationGuard, RootsInOrder) {
  const auto dest = base_ / "vault" / "a.md";
  EXPECT_EQ(destination_in_vault_tree(dest, {base_ / "nope"}), V::OutsideRoots);
  EXPECT_EQ(destination_in_vault_tree(base_ / "out" / "a.md", {std::nullopt, base_ / "vault"}), V::Undecidable);
  EXPECT_EQ(destination_in_vault_tree(dest, {base_ / "vault", std::nullopt}), V::InsideRoot);
  EXPECT_EQ(destination_in_vault_tree(base_ / "out" / "a.md", {base_ / "vault", std::nullopt}), V::Undecidable);
  EXPECT_FALSE(check_export_destination(dest, base_ / "vault"));
  EXPECT_FALSE(check_export_destination(base_ / "missing" / "a.md", base_ / "vault"));
  EXPECT_TRUE(check_export_destination(base_ / "out" / "a.md", base_ / "vault"));
  EXPECT_TRUE(check_export_destination(dest, base_ / "nope"));
  // A root below a file cannot exist: skipped like a missing one.
  EXPECT_TRUE(check_export_destination(base_ / "out" / "a.md", base_ / "file.txt" / "x"));
}

}  // namespace
}  // namespace zuvo
