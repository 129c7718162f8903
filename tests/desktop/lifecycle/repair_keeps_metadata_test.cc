// Vault repair of a default vault folder without "vault.meta" keeps what may
// be the vault's only metadata (a "vault.meta" temporary of an interrupted
// write, a staged "vault.meta.incoming", a migration journal) and removes
// the rest; the residue scan counts only what the repair removes, so once
// only those are left there is nothing to repair and nothing to offer.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::call;

TEST(RepairKeepsMetadata, TheVaultMetaLeftoversStayAndEverythingElseGoes) {
  const fs::path root = zuvo::headless_test::make_root("repair-keeps");
  const fs::path dir = root / "data" / "quvant.desktop" / "vaults" / "01900000-0000-7000-8000-00000000abcd";
  fs::create_directories(dir / "notes");
  std::ofstream(dir / "notes" / "01900000-0000-7000-8000-000000000001.zuv") << "sealed";
  const std::vector<std::string> kept = {"vault.meta.tmp.0123456789abcdef", "vault.meta.incoming",
                                         ".b2b-migration-journal"};
  const std::vector<std::string> removed = {"vault.meta.tmp", "vault.meta.tmp.draft",
                                            "vault.prefs.tmp.0123456789abcdef"};
  for (const auto& name : kept) std::ofstream(dir / name) << "metadata of " << name;
  for (const auto& name : removed) std::ofstream(dir / name) << "x";

  std::vector<std::string> lines;
  for (const auto& c : {call("vault-repair|vault_residue_scan"), call("vault-repair|vault_repair"),
                        call("vault-repair|vault_residue_scan"), call("vault-repair|vault_repair")})
    lines.push_back(c.dump());
  auto out = zuvo::headless_test::answers_of(zuvo::headless_test::run_lines(root, lines));
  ASSERT_EQ(out.size(), 4u);
  // The scan counts what the repair removes: once only the kept metadata
  // is left, nothing offers a repair that could not go further.
  EXPECT_EQ(out[0], (json{{"ok", 5}}));  // "notes", its note and the three others
  EXPECT_EQ(out[1], (json{{"ok", 5}}));
  EXPECT_EQ(out[2], (json{{"ok", 0}}));
  EXPECT_EQ(out[3], (json{{"error", {{"kind", "NothingToRepair"}}}}));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  for (const auto& name : kept) {
    std::ifstream in(dir / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "metadata of " + name);
  }
  zuvo::headless_test::remove_root(root);
}

}  // namespace
