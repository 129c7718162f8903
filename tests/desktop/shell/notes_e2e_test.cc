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

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

class ShellNotesBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-notes-e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<json> run(const std::vector<json>& calls) {
    fs::path in = root_ / "in.jsonl", out = root_ / "out.jsonl";
    {
      std::ofstream f(in);
      for (const auto& c : calls) f << c.dump() << "\n";
    }
    std::string cmd = "HOME=" + root_.string() + " XDG_DATA_HOME=" + (root_ / "data").string() +
                      " XDG_STATE_HOME=" + (root_ / "state").string() + " XDG_RUNTIME_DIR=" +
                      (root_ / "run").string() + " " + ZUVO_BIN_DIR + "/zuvo_headless < " + in.string() +
                      " > " + out.string() + " 2> " + (root_ / "err.log").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<json> answers;
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
      json j = json::parse(line);
      if (j.contains("event")) continue;
      answers.push_back(std::move(j));
    }
    return answers;
  }

  static json call(const std::string& cmd, json args) {
    return json{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}};
  }

  fs::path root_;
};

TEST_F(ShellNotesBoundary, UnlockedVaultNotesRoundTripAndStaySealed) {
  const VaultId id = new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  const fs::path vault = root_ / "data" / "quvant.desktop" / "vaults" / id_text;
  fs::create_directories(vault);
  WrittenVault v = write_vault(Gen::ZUV5, "correct horse");
  {
    std::ofstream f(vault / "vault.meta", std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.meta.data()), static_cast<std::streamsize>(v.meta.size()));
  }
  const std::string secret = "a private note about the harbour";
  auto answers = run({
      call("notes|note_list", json::object()),
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "wrong"}}),
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}),
      call("notes|note_create", {{"plaintext", "# Harbour\n\n" + secret}}),
      call("notes|note_list", json::object()),
  });
  ASSERT_EQ(answers.size(), 5u) << fs::path(root_ / "err.log");
  EXPECT_TRUE(answers[0].contains("error"));  // nothing unlocked yet
  EXPECT_TRUE(answers[1].contains("error"));  // wrong password
  EXPECT_FALSE(answers[2].contains("error")) << answers[2].dump();
  ASSERT_FALSE(answers[3].contains("error")) << answers[3].dump();
  ASSERT_TRUE(answers[3]["ok"].is_string()) << answers[3].dump();
  const std::string note_id = answers[3]["ok"].get<std::string>();
  ASSERT_FALSE(answers[4].contains("error")) << answers[4].dump();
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
  EXPECT_NE(later[1]["ok"].dump().find(secret), std::string::npos) << later[1].dump();
  EXPECT_FALSE(later[2].contains("error")) << later[2].dump();
  EXPECT_TRUE(later[3].contains("error"));

  // Nothing under the vault folder holds the note text in the clear.
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("harbour"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
