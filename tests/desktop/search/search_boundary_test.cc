// Search and vault indices through the real command boundary: zuvo_headless
// unlocks a vault written by the protocol codecs; the unlock hydrates the
// search index, the exit persists it, and the next process finds the notes
// without indexing them again.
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

class SearchHostBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-search-e2e-XXXXXX";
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

  std::string log() const {
    std::ifstream f(root_ / "err.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  static json call(const std::string& cmd, json args = json::object()) {
    return json{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}};
  }

  fs::path root_;
};

json entry(const std::string& id, const std::string& title) {
  return {{"noteId", id},       {"title", title},         {"wikilinks", json::array()},
          {"tags", json::array({{{"folded", "port"}, {"display", "Port"}}})},
          {"properties", json::array()}, {"live", false}, {"grantable", true},
          {"template", false}};
}

TEST_F(SearchHostBoundary, UnlockHydratesExitPersistsNextProcessFinds) {
  const VaultId id = new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  const fs::path vault = root_ / "data" / "quvant.desktop" / "vaults" / id_text;
  fs::create_directories(vault);
  WrittenVault v = write_vault(Gen::ZUV5, "correct horse");
  {
    std::ofstream f(vault / "vault.meta", std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.meta.data()), static_cast<std::streamsize>(v.meta.size()));
  }
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}});
  auto first = run({
      call("notes|note_search", {{"query", "harbour"}}),
      call("vault-indices|vault_indices_notes"),
      unlock,
      call("notes|note_create", {{"plaintext", "# Harbour\n\nCranes unload the lighthouse timber."}}),
      call("notes|note_search", {{"query", "lighthouse"}}),
      call("notes|note_search", {{"query", 3}}),
      call("vault-indices|vault_indices_hydrate"),
  });
  ASSERT_EQ(first.size(), 7u) << log();
  EXPECT_EQ(first[0]["ok"], json::array()) << first[0].dump();
  EXPECT_EQ(first[1]["error"], json({{"kind", "SlotNotUnlocked"}})) << first[1].dump();
  ASSERT_FALSE(first[2].contains("error")) << first[2].dump();
  ASSERT_TRUE(first[3]["ok"].is_string()) << first[3].dump();
  const std::string note_id = first[3]["ok"].get<std::string>();
  ASSERT_EQ(first[4]["ok"].size(), 1u) << first[4].dump();
  EXPECT_EQ(first[4]["ok"][0]["note_id"], note_id);
  EXPECT_TRUE(first[5]["error"].is_string()) << first[5].dump();
  EXPECT_EQ(first[6]["ok"], json::array({note_id})) << first[6].dump();
  EXPECT_TRUE(fs::exists(vault / "vault.search")) << "the exit persists the index";

  auto second = run({
      call("vault-indices|vault_indices_apply", entry(note_id, "Harbour")),
      call("vault-indices|vault_indices_persist"),
  });
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[0].contains("error")) << "no vault unlocked in this process";
  EXPECT_EQ(second[1]["error"], json({{"kind", "SlotNotUnlocked"}}));

  auto third = run({
      unlock,
      call("notes|note_search", {{"query", "timber"}, {"pass", "exact"}}),
      call("vault-indices|vault_indices_apply", entry(note_id, "Harbour")),
      call("vault-indices|vault_indices_persist"),
      call("vault-indices|vault_indices_hydrate"),
      call("vault-indices|vault_indices_by_tag", {{"foldedTag", "port"}}),
  });
  ASSERT_EQ(third.size(), 6u) << log();
  ASSERT_EQ(third[1]["ok"].size(), 1u) << third[1].dump() << log();
  EXPECT_EQ(third[1]["ok"][0]["note_id"], note_id);
  EXPECT_TRUE(third[2]["ok"].is_null()) << third[2].dump();
  EXPECT_TRUE(third[3]["ok"].is_null()) << third[3].dump();
  EXPECT_EQ(third[4]["ok"], json::array()) << third[4].dump();
  EXPECT_EQ(third[5]["ok"], json::array({note_id}));
  EXPECT_TRUE(fs::exists(vault / "vault.search"));
  EXPECT_TRUE(fs::exists(vault / "vault.indices"));

  // Nothing the stores wrote holds the note text or its title in the clear.
  for (const char* name : {"vault.search", "vault.search.delta", "vault.indices"}) {
    std::ifstream f(vault / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("timber"), std::string::npos) << name;
    EXPECT_EQ(bytes.find("Harbour"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
