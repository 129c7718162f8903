// Memory seeding through zuvo_headless on a scripted loopback model server:
// a full run with its phases, the repair request and the candidates stored
// by memory_seed_apply; the status before and after; a second run under a
// running id answers JobBusy; a cancel during a model request ends the run
// once the reply is in, and the id is free again. Neither a prompt nor a
// reply reaches the logs. A vault folder gone in the middle of a run fails it.
// An excluded root sends the model no note.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/providers/async_headless.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using json = nlohmann::ordered_json;
using pj = nlohmann::json;
using providers_test::AsyncHeadless;
using providers_test::ScriptedPeer;

json async(json line, int id) {
  line["async"] = id;
  return line;
}

// A loopback reply carrying `text`.
pj reply(const std::string& text, int trickle_ms = 0) {
  pj r = {{"body", pj{{"response", text}}.dump()}};
  if (trickle_ms) r["trickle_ms"] = trickle_ms;
  return r;
}

std::string prompt_of(const ScriptedPeer& peer, size_t n) {
  return pj::parse(ScriptedPeer::body_of(peer.request(n))).value("prompt", "");
}

json generate(const std::string& id) {
  return call("local-inference|seed_memory_generate", {{"jobId", id}, {"remoteConsent", false}, {"onProgress", 7}});
}

class SeedMemoryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("seed-memory");
    vault_ = vault_id_to_string(*new_uuid_v7());
    vault_dir_ = headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, "pw", smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  void loopback(const ScriptedPeer& peer) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    headless_test::run_lines(root_, {call("local-inference|set_ai_endpoint", {{"url", url}, {"model", "m"}}).dump()});
  }
  // Unlocks, turns AI on and adds a note in Projects/Alpha and a memory entry.
  void prepare(AsyncHeadless& host) {
    ASSERT_TRUE(host.send(call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", "pw"}})).contains("ok"));
    ASSERT_TRUE(host.send(call("prefs|set_ai_enabled", {{"enabled", true}})).contains("ok"));
    auto id = host.send(call("notes|note_create", {{"plaintext", "---\nfolder: Projects/Alpha\n---\n# Kickoff\nAlpha ships in May\n"}}));
    ASSERT_TRUE(id.contains("ok")) << id.dump();
    json entry = {{"noteId", id["ok"]},  {"title", "Kickoff"},  {"folder", "Projects/Alpha"},
                  {"wikilinks", json::array()}, {"tags", json::array()}, {"properties", json::array()},
                  {"live", true},        {"grantable", true},   {"template", false}};
    ASSERT_TRUE(host.send(call("vault-indices|vault_indices_apply", entry)).contains("ok"));
    ASSERT_TRUE(host.send(call("memory|memory_write", {{"text", "Works early mornings"}})).contains("ok"));
  }

  fs::path root_;
  std::string vault_;
  fs::path vault_dir_;
};

TEST_F(SeedMemoryHost, AFullRunProposesEntriesThatApplyAccepts) {
  ScriptedPeer peer(pj::array({reply("Here:\n{\"entries\":[{\"text\":\"Draft one\"}],\"read\":[{\"folder\":\"Projects/Alpha/\",\"reason\":\"r\"}]}"),
                               reply("not json at all"),
                               reply("{\"entries\":[{\"text\":\" Alpha ships in May \"},{\"text\":\"Mornings\"}]}")}));
  loopback(peer);
  {
    AsyncHeadless host(root_, {"ZUVO_LOG=debug"});
    prepare(host);
    const json status = call("local-inference|seed_memory_status");
    EXPECT_EQ(host.send(status)["ok"], (json{{"notes", 1}, {"folders", 1}, {"tags", 0}, {"seedEntries", 0},
                                              {"seededAt", nullptr}, {"provider", "ollama"}, {"remote", false}}));
    auto out = host.send(generate("j1"));
    ASSERT_TRUE(out.contains("ok")) << out.dump() << headless_test::read_log(root_);
    EXPECT_EQ(out["ok"], (json{{"candidates", {"Alpha ships in May", "Mornings"}},
                               {"notesRead", 1},
                               {"foldersRead", {"Projects/Alpha"}}}));
    EXPECT_NE(prompt_of(peer, 0).find("EXISTING MEMORY\n- Works early mornings\n"), std::string::npos);
    EXPECT_NE(prompt_of(peer, 0).find("- Projects/Alpha/ (1 notes)\n  - Kickoff\n"), std::string::npos);
    EXPECT_NE(prompt_of(peer, 1).find("DRAFT ENTRIES\n- Draft one\n\nNOTE EXCERPTS\n### Projects/Alpha/Kickoff\n"),
              std::string::npos);
    EXPECT_NE(prompt_of(peer, 1).find("Alpha ships in May"), std::string::npos);
    EXPECT_TRUE(prompt_of(peer, 2).ends_with("PREVIOUS REPLY\nnot json at all\n")) << prompt_of(peer, 2);

    auto applied = host.send(call("memory|memory_seed_apply",
                                  {{"candidates", out["ok"]["candidates"]}, {"replaceExisting", false}}));
    ASSERT_TRUE(applied.contains("ok")) << applied.dump();
    auto after = host.send(status)["ok"];
    EXPECT_EQ(after["seedEntries"], 2);
    EXPECT_TRUE(after["seededAt"].is_number_unsigned());
    // The events of a line follow its answer.
    std::vector<json> progress;
    for (const auto& e : host.events())
      if (e.value("event", "") == "local-inference://channel" && e["payload"]["channel"] == 7)
        progress.push_back(e["payload"]["message"]);
    EXPECT_EQ(progress, (std::vector<json>{{{"phase", "projecting"}, {"done", 0}, {"total", 1}},
                                           {{"phase", "asking"}, {"done", 0}, {"total", 1}},
                                           {{"phase", "reading"}, {"done", 0}, {"total", 1}},
                                           {{"phase", "reading"}, {"done", 1}, {"total", 1}},
                                           {{"phase", "finalizing"}, {"done", 0}, {"total", 1}}}));
  }
  const std::string log = headless_test::read_log(root_);
  for (const char* secret : {"Works early mornings", "Alpha ships", "Draft one", "not json at all", "EXISTING MEMORY"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(SeedMemoryHost, BusyIdsAndCancelDuringEachRequest) {
  const std::string reads = "{\"entries\":[],\"read\":[{\"folder\":\"Projects/Alpha\"}]}";
  ScriptedPeer peer(pj::array({reply(reads, 25), reply(reads), reply("{\"entries\":[]}", 25),
                               reply("{\"entries\":[{\"text\":\"again\"}]}")}));
  loopback(peer);
  AsyncHeadless host(root_, {});
  prepare(host);
  // Cancel during phase one: the reply completes, then Cancelled.
  host.post(async(generate("j1"), 1));
  peer.request(0);
  EXPECT_EQ(host.send(generate("j1"))["error"], (json{{"kind", "JobBusy"}}));
  EXPECT_EQ(host.send(call("local-inference|seed_memory_cancel", {{"jobId", "j1"}}))["ok"], nullptr);
  EXPECT_EQ(host.async_answer(1)["error"], (json{{"kind", "Cancelled"}}));
  EXPECT_EQ(peer.request_count(), 1u);
  // Cancel during phase two under the same id.
  host.post(async(generate("j1"), 2));
  peer.request(2);
  EXPECT_EQ(host.send(call("local-inference|seed_memory_cancel", {{"jobId", "j1"}}))["ok"], nullptr);
  EXPECT_EQ(host.async_answer(2)["error"], (json{{"kind", "Cancelled"}}));
  // The id runs again to its end.
  EXPECT_EQ(host.send(generate("j1"))["ok"],
            (json{{"candidates", {"again"}}, {"notesRead", 0}, {"foldersRead", json::array()}}));
}

// The vault's folders stop being there while phase one waits for its reply
// (preferences and memory read already): the notes folder is looked for
// before any note is read, and the run fails instead of reading nothing.
TEST_F(SeedMemoryHost, VaultFoldersGoneBeforeTheReadsAreUnreadable) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& vault);
  } cases[] = {
      {"the vault folder removed", [](const fs::path& vault) { fs::remove_all(vault); }},
      {"a file where the notes folder was",
       [](const fs::path& vault) {
         fs::remove_all(vault / "notes");
         std::ofstream(vault / "notes") << "not a folder";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vault_ = vault_id_to_string(*new_uuid_v7());
    vault_dir_ = headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, "pw", smallest_kdf(), 2));
    const fs::path release = root_ / (vault_ + ".answer");
    pj first = reply("{\"entries\":[{\"text\":\"Draft\"}],\"read\":[{\"folder\":\"Projects/Alpha\"}]}");
    first["hold_until"] = release.string();
    ScriptedPeer peer(pj::array({first}));
    loopback(peer);
    AsyncHeadless host(root_, {});
    prepare(host);
    host.post(async(generate("j"), 1));
    ASSERT_FALSE(peer.request(0).empty()) << "phase one was never asked";
    c.spoil(vault_dir_);
    std::ofstream(release) << "go";
    EXPECT_EQ(host.async_answer(1)["error"], (json{{"kind", "VaultUnreadable"}}));
    EXPECT_EQ(peer.request_count(), 1u);
  }
}

TEST_F(SeedMemoryHost, RefusalsBeforeAnyRequest) {
  ScriptedPeer peer(pj::array({reply("{}")}));
  loopback(peer);
  AsyncHeadless host(root_, {});
  EXPECT_EQ(host.send(generate("j"))["error"], (json{{"kind", "SlotNotUnlocked"}}));
  EXPECT_EQ(host.send(call("local-inference|seed_memory_status"))["error"], (json{{"kind", "SlotNotUnlocked"}}));
  ASSERT_TRUE(host.send(call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", "pw"}})).contains("ok"));
  EXPECT_EQ(host.send(generate("j"))["error"], (json{{"kind", "AiDisabled"}}));
  EXPECT_EQ(host.send(call("local-inference|seed_memory_status"))["error"], (json{{"kind", "AiDisabled"}}));
  EXPECT_TRUE(host.send(call("local-inference|seed_memory_generate", {{"jobId", "j"}})).contains("error"));
  EXPECT_EQ(peer.request_count(), 0u);
}

// An excluded root covers every folder: the run sends the model no note's
// title or text, and the status counts no note, as the preview shows.
TEST_F(SeedMemoryHost, AnExcludedRootSendsNoNoteToTheModel) {
  ScriptedPeer peer(pj::array({reply("{\"entries\":[{\"text\":\"Draft\"}],\"read\":[{\"folder\":\"Projects/Alpha\"}]}"),
                               reply("{\"entries\":[]}")}));
  loopback(peer);
  AsyncHeadless host(root_, {});
  prepare(host);
  ASSERT_TRUE(host.send(call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", json::array({"/"})}}}}))
                  .contains("ok"));
  EXPECT_EQ(host.send(call("local-inference|seed_memory_payload"))["ok"]["excludedNotes"], 1);
  EXPECT_EQ(host.send(call("local-inference|seed_memory_status"))["ok"]["notes"], 0);
  EXPECT_EQ(host.send(generate("j"))["error"], (json{{"kind", "NoBodiesReadable"}}));
  ASSERT_GE(peer.request_count(), 1u);
  for (size_t i = 0; i < peer.request_count(); ++i)
    for (const char* secret : {"Kickoff", "Alpha ships in May", "Projects/Alpha"})
      EXPECT_EQ(prompt_of(peer, i).find(secret), std::string::npos) << "request " << i << ": " << secret;
}

}  // namespace
}  // namespace zuvo::unlock_test
