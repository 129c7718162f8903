// Notes through the real command boundary: a vault written by the protocol
// codecs is unlocked and its notes created, read, listed and deleted by
// zuvo_headless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// The fixture gives a test its own root folder and deletes it afterwards. What one run leaves for
// the next goes through files under that root, because an unlock does not outlive the process that
// made it.
class ShellNotesBoundary : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("notes-e2e"); }
  void TearDown() override { fs::remove_all(root_); }

  // Answers come back in call order, one for each call, with the result under "ok" or the failure
  // under "error". The test finds them by position, so adding a call in the middle shifts the
  // indexes below it.
  std::vector<json> run(const std::vector<json>& calls) { return headless_test::run_calls(root_, calls); }

  fs::path root_;
};

TEST_F(ShellNotesBoundary, UnlockedVaultNotesRoundTripAndStaySealed) {
  const VaultId id = *new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  const fs::path vault = headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "correct horse"));
  const std::string secret = "a private note about the harbour";
  // The order carries the test: the list comes first while the vault is still locked, and the
  // wrong password comes before the right one, so a refused attempt must leave the vault open to a
  // later good one.
  auto answers = run({
      call("notes|note_list", json::object()),
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "wrong"}}),
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}),
      call("notes|note_create", {{"plaintext", "# Harbour\n\n" + secret}}),
      call("notes|note_list", json::object()),
  });
  // This must stop the test on a mismatch, since the lines below index up to answers[4]. The path
  // printed names the log to look at.
  ASSERT_EQ(answers.size(), 5u) << fs::path(root_ / "err.log");
  EXPECT_TRUE(answers[0].contains("error"));  // nothing unlocked yet
  EXPECT_TRUE(answers[1].contains("error"));  // wrong password
  EXPECT_FALSE(answers[2].contains("error")) << answers[2].dump();
  ASSERT_FALSE(answers[3].contains("error")) << answers[3].dump();
  ASSERT_TRUE(answers[3]["ok"].is_string()) << answers[3].dump();
  // The id is carried over to the second process, where it is the only link to the note made here.
  const std::string note_id = answers[3]["ok"].get<std::string>();
  ASSERT_FALSE(answers[4].contains("error")) << answers[4].dump();
  // Searching the dumped text for the id keeps the check independent of the shape of a list entry.
  EXPECT_NE(answers[4]["ok"].dump().find(note_id), std::string::npos) << answers[4].dump();

  // A new process: unlock again, read the note back, then delete it.
  auto later = run({
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}),
      call("notes|note_read", {{"noteId", note_id}}),
      call("notes|note_delete", {{"noteId", note_id}}),
      call("notes|note_read", {{"noteId", note_id}}),
  });
  ASSERT_EQ(later.size(), 4u);
  ASSERT_FALSE(later[1].contains("error")) << later[1].dump();
  // Only the secret line is searched for, not the whole plaintext: dump() writes line breaks as
  // escapes, so the text with its heading and blank line would not match byte for byte.
  EXPECT_NE(later[1]["ok"].dump().find(secret), std::string::npos) << later[1].dump();
  EXPECT_FALSE(later[2].contains("error")) << later[2].dump();
  // The same read that succeeded before the delete must now fail, which shows that the delete took
  // effect.
  EXPECT_TRUE(later[3].contains("error"));

  // Nothing under the vault folder holds the note text in the clear.
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The search is case-sensitive, so it is the lower-case word in the secret line that would
    // match, not the "Harbour" of the heading. It runs after the delete, so it also covers
    // whatever the deletion left on disk.
    EXPECT_EQ(bytes.find("harbour"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
