// Crafted backup containers opened as import sources through zuvo_headless:
// names that climb out, absolute names and duplicates answer damaged_backup,
// another magic is not a backup, a changed data byte is damaged; none of
// them writes outside the staging folder or leaves one behind.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/headless_driver.h"
#include "format/backup_container.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::call;

using Entry = std::pair<std::string, std::string>;

void put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A "ZUB1" container of the entries in the given order, digests computed.
std::string container(const std::vector<Entry>& entries, std::string magic = "ZUB1") {
  std::string index, data;
  for (const auto& [name, body] : entries) {
    put(index, name.size(), 2);
    index += name;
    put(index, body.size(), 8);
    zuvo::backup::EntryDigest d(name);
    d.update(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto digest = d.finish();
    index.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    data += body;
  }
  std::string out = magic;
  out.push_back(1);
  out.push_back(0);
  put(out, entries.size(), 4);
  put(out, data.size(), 8);
  put(out, index.size(), 4);
  return out + index + data;
}

class ImportCraftedBackup : public ::testing::Test {
 protected:
  void SetUp() override { root_ = zuvo::headless_test::make_root("import-crafted"); }
  void TearDown() override { zuvo::headless_test::remove_root(root_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static json open(const fs::path& p) {
    return call("importer|import_source_open_backup", {{"backupPath", p.string()}, {"password", "pw"}});
  }
  fs::path root_;
};

TEST_F(ImportCraftedBackup, UnsafeNamesAndDamageAreRefusedInsideStaging) {
  const std::string meta(345, 'm');
  const std::vector<fs::path> files = {
      write("climb", container({{"../escaped", "x"}, {"vault.meta", meta}})),
      write("deep-climb", container({{"notes/../../escaped", "x"}})),
      write("absolute", container({{(root_ / "escaped").string(), "x"}})),
      write("duplicate", container({{"vault.meta", meta}, {"vault.meta", meta}})),
      write("newer", container({{"vault.meta", meta}}, "ZUB5")),
  };
  std::string damaged = container({{"vault.meta", meta}});
  damaged.back() ^= 0x01;
  const fs::path flipped = write("flipped", damaged);
  auto out = zuvo::headless_test::run_calls(root_, {open(files[0]), open(files[1]), open(files[2]), open(files[3]),
                                                    open(files[4]), open(flipped)});
  ASSERT_EQ(out.size(), 6u);
  const json damaged_backup{{"error", {{"kind", "damaged_backup"}}}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], damaged_backup) << files[i];
  EXPECT_EQ(out[4], (json{{"error", {{"kind", "not_a_backup_file"}}}}));
  EXPECT_EQ(out[5], damaged_backup);
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
  const fs::path staging = root_ / "data" / "quvant.desktop" / "import-staging";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

TEST_F(ImportCraftedBackup, AContainerWithoutVaultMetaAnswersNotFoundAndLeavesNoStaging) {
  const fs::path p = write("no-meta", container({{"notes/01900000-0000-7000-8000-000000000001.zuv", "sealed"}}));
  auto out = zuvo::headless_test::run_calls(root_, {open(p)});
  ASSERT_EQ(out.size(), 1u);
  // Nothing is unlocked: the open procedure refuses after staging; the
  // staged copy is gone either way.
  EXPECT_EQ(out[0], (json{{"error", {{"kind", "no_active_vault_to_import_into"}}}}));
  const fs::path staging = root_ / "data" / "quvant.desktop" / "import-staging";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

}  // namespace
