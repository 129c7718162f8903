// A vault written by an earlier build (kept under tests/fixtures) still opens:
// unlock with its password, then its notes, preferences, search index and
// attachment read back as they were written. Catches a change that moves
// where keys come from or how stored files are read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::headless_test {
namespace {

// Copies a stored vault folder into a fresh scratch root, hands the driver nine calls as one batch
// and checks the answers by position. Order matters: the reads come after the unlock with the
// right password and depend on it. The ids, password and expected texts match the stored bytes, so
// they change only together with the fixture folder.
constexpr const char* kVaultId = "01a28eb0-fc0c-71e6-aa33-634e1a2c07ed";
constexpr const char* kPassword = "fixture password 1";
constexpr const char* kUpdatedNote = "01a28eb1-122f-714c-b4c3-3114193b9bcd";
constexpr const char* kPlainNote = "01a28eb1-124f-70c9-90c3-d30ed5e2264b";
constexpr const char* kPicture = "d2d9c2d1451389c74c0fab3dd10b9f4be4a877bb52d29b9d25938d7a6f37e8ff";

class EarlierVault : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_root("fixture-vault");
    fs::create_directories(root_ / "data");
    // Works on a copy, so nothing a run writes reaches the stored fixture. The "data" folder must
    // exist first, because the copy creates only the last folder of its target path.
    fs::copy(fs::path(ZUVO_FIXTURES_DIR) / "vault-2026-12" / "quvant.desktop", root_ / "data" / "quvant.desktop",
             fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(EarlierVault, OpensAndReadsBackWhatItHeld) {
  auto a = run_calls(root_, {
                                call("vault-unlock|vault_list", json::object()),
                                call("vault-unlock|unlock", {{"vaultId", kVaultId}, {"password", "not it"}}),
                                call("vault-unlock|unlock", {{"vaultId", kVaultId}, {"password", kPassword}}),
                                call("notes|note_list", json::object()),
                                call("notes|note_read", {{"noteId", kUpdatedNote}}),
                                call("notes|note_read", {{"noteId", kPlainNote}}),
                                call("prefs|prefs_read", json::object()),
                                call("notes|note_search", {{"query", "lantern"}}),
                                call("attachments|catalog_list", json::object()),
                            });
  // Checked before any indexing: with fewer than nine answers, a[8] would read past the end of the
  // vector.
  ASSERT_EQ(a.size(), 9u) << read_log(root_);
  ASSERT_TRUE(a[0].contains("ok")) << a[0].dump();
  EXPECT_NE(a[0]["ok"].dump().find(kVaultId), std::string::npos) << a[0].dump();
  EXPECT_EQ(a[1]["error"]["kind"], "InvalidCredentialOrVault") << a[1].dump();
  // Fatal, since every check below needs an open vault. The refused password just before also
  // shows that one failed try does not block the next.
  ASSERT_EQ(a[2], (json{{"ok", nullptr}})) << a[2].dump() << read_log(root_);
  EXPECT_EQ(a[3], (json{{"ok", {kUpdatedNote, kPlainNote}}})) << a[3].dump();

  // A failed read comes back as its whole answer, so the comparison prints the error instead of
  // get() throwing.
  auto text_of = [](const json& r) {
    return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
  };
  EXPECT_EQ(text_of(a[4]), "# Harbour log\n\nThe tide turned at six.\nThe lamp was lit at nine.");
  EXPECT_EQ(text_of(a[5]), "# Lists\n\n- rope\n- lantern\n- \u00fcn\u00efc\u00f6d\u00e9 \u2713");
  EXPECT_EQ(a[6]["ok"]["daily_folder"], "Journal") << a[6].dump();
  // Of the two note bodies above, just the plain one holds "lantern". Looking for its id anywhere
  // in the answer leaves the shape of a search hit open.
  EXPECT_NE(a[7].dump().find(kPlainNote), std::string::npos) << a[7].dump();
  ASSERT_TRUE(a[8].contains("ok")) << a[8].dump();
  ASSERT_EQ(a[8]["ok"].size(), 1u) << a[8].dump();
  EXPECT_EQ(a[8]["ok"][0]["id"], kPicture);
  EXPECT_EQ(a[8]["ok"][0]["filename"], "pic.gif");
  EXPECT_EQ(a[8]["ok"][0]["size"], 22);
}

}  // namespace
}  // namespace zuvo::headless_test
