// The owner O removes member K from a shared vault of 3,000 notes, both
// devices' own sync loops running as in real use. The re-key of so many
// notes takes long enough for other tasks of O's to come in between its
// steps; the removal still answers, delivers the rotation and leaves every
// note readable.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

constexpr size_t kNotes = 3000;

class RemovalInALargeVault : public SharedVault {
 protected:
  // O's vault of kNotes notes, shared with K, who has taken it.
  void share_large_vault() {
    o_ = person("o");
    m_ = person("k");
    vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& o = *o_.device;
    for (size_t i = 0; i < kNotes; ++i) {
      const std::string text = "# Note " + std::to_string(i) + "\n\nthe line of note " + std::to_string(i) + "\n";
      notes_[o.create(text)] = text;
    }
    ASSERT_EQ(notes_.size(), kNotes);
    ASSERT_EQ(o.sync()["state"], "idle");
    json invited = invite(o, m_.code);
    ASSERT_TRUE(invited.contains("ok")) << invited.dump();
    k_fp_ = invited["ok"]["member_fingerprint_hex"];
    ASSERT_EQ(o.sync()["state"], "idle");
    const std::string invite_id = m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
    json joined = accept(m_, invite_id, o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(m_.device->sync()["state"], "idle");
  }
  // Posts the removal (as a window's command, on a thread of its own), then
  // keeps one more command waiting for its answer until the removal answers:
  // each answer read sends the next from `next`. Answers the removal's line
  // and every other answer, in order; a removal that stops answering ends
  // the program and the test.
  std::pair<json, std::vector<json>> remove_while(const std::function<json(size_t)>& next) {
    Device& o = *o_.device;
    o.post_line(json{{"cmd", "plugin:sync|sync_remove_member"},
                     {"args", {{"memberFingerprintHex", k_fp_}}},
                     {"window", "main"},
                     {"async", "removal"}});
    json line = next(0);
    o.post(line["cmd"].get<std::string>(), line["args"]);
    json removed;
    std::vector<json> answers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (removed.is_null()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !o.answer_waiting(static_cast<int>(left.count()))) {
        o.kill9();
        ADD_FAILURE() << "the removal and " << line["cmd"].get<std::string>() << " wait for each other (" << answers.size()
                      << " answered)";
        return {};
      }
      line = next(answers.size() + 1);
      json answer = o.call(line["cmd"].get<std::string>(), line["args"]);
      if (answer.contains("async")) removed = answer;
      else answers.push_back(std::move(answer));
    }
    // The last two commands' answers are still to come; a restart drops them.
    return {removed, answers};
  }
  // Posts the removal and waits until its re-key has staged a note's new
  // bytes beside the old ones.
  void remove_until_staged() {
    Device& o = *o_.device;
    o.post_line(json{{"cmd", "plugin:sync|sync_remove_member"},
                     {"args", {{"memberFingerprintHex", k_fp_}}},
                     {"window", "main"},
                     {"async", "removal"}});
    const fs::path folder = o.vault(vault_) / "notes";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto staged = [&] {
      std::error_code ec;
      for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".rekeytmp") return true;
      return false;
    };
    while (!staged()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the removal staged no note";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The removal's answer and that of the one command posted after it, in
  // that order; a program that stops answering is ended and both are null.
  std::pair<json, json> removal_and_other_answer() {
    Device& o = *o_.device;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    json removed, other;
    while (removed.is_null() || other.is_null()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !o.answer_waiting(static_cast<int>(left.count()))) {
        o.kill9();
        ADD_FAILURE() << "the removal or the command beside it did not answer";
        return {};
      }
      json line = o.driver(json{{"driver", "events"}});
      if (line.contains("async")) removed = line;
      else if (!line.contains("events")) other = line;
    }
    return {removed, other};
  }
  // A fresh process of O's, unlocked.
  Device& restart_owner() {
    o_.device.reset();
    o_.device = std::make_unique<Device>(dir_ / "o", kCheap);
    Device& again = *o_.device;
    again.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
    if (again.ok("sync|sync_person_status")["identity_unlocked"] != true)
      again.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    return again;
  }
  std::string vault_, ns_, k_fp_;
  std::map<std::string, std::string> notes_;
};

// While the removal runs (as a window's command does, on a thread of its
// own) the vault's indices are saved again and again, as a window may ask
// at any moment; the periodic save of the search index takes the same locks.
// Each save waits for the re-key's stores to be written and the removal goes
// on: it answers, the rotation reaches the server, every note reads back.
TEST_F(RemovalInALargeVault, TheRemovalAnswersWhileTheVaultsIndicesAreSaved) {
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  Device& o = *o_.device;
  const uint64_t epoch = epoch_of(o.vault(vault_));
  ASSERT_GT(epoch, 0u);

  o.post_line(json{{"cmd", "plugin:sync|sync_remove_member"},
                   {"args", {{"memberFingerprintHex", k_fp_}}},
                   {"window", "main"},
                   {"async", "removal"}});
  // One save always waits for its answer; each answer read sends the next.
  o.post("vault-indices|vault_indices_persist");
  json removed;
  size_t saves = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (removed.is_null()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !o.answer_waiting(static_cast<int>(left.count()))) {
      o.kill9();
      FAIL() << "the removal and a save of the vault's indices wait for each other (" << saves << " saves answered)";
    }
    json line = o.call("vault-indices|vault_indices_persist");
    if (line.contains("async")) removed = line;
    else ++saves;
  }
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  EXPECT_GT(saves, 0u);

  // A fresh process of O's reads the vault as the removal left it.
  o_.device.reset();
  o_.device = std::make_unique<Device>(dir_ / "o", kCheap);
  Device& again = *o_.device;
  again.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
  if (again.ok("sync|sync_person_status")["identity_unlocked"] != true)
    again.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  EXPECT_EQ(epoch_of(again.vault(vault_)), epoch + 1);
  EXPECT_FALSE(fs::exists(again.vault(vault_) / "vault.rotation-outbox")) << "the rotation was not delivered";
  EXPECT_EQ(again.ids().size(), notes_.size());
  size_t i = 0;
  for (const auto& [id, text] : notes_) {
    if (i++ % 97 != 0) continue;
    EXPECT_EQ(again.read(id), text) << id;
  }
  EXPECT_EQ(again.sync()["state"], "idle");
  json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_FALSE(state["accounts"][ns_]["members"].contains(m_.person_id)) << "K is still a member on the server";
}

// While the removal runs, the person keeps renaming an attachment in the
// attachments view. Each rename waits for the re-key's stores to be written
// and the removal goes on: it answers, and the catalog opens afterwards with
// the last name it was given.
TEST_F(RemovalInALargeVault, TheRemovalAnswersWhileAnAttachmentIsRenamed) {
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  Device& o = *o_.device;
  const fs::path file = dir_ / "chart.txt";
  { std::ofstream(file) << "a chart of the harbour\n"; }
  json imported = o.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
  const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
  ASSERT_EQ(id.size(), 64u) << imported.dump();
  ASSERT_EQ(o.sync()["state"], "idle");
  const uint64_t epoch = epoch_of(o.vault(vault_));

  auto name = [](size_t i) { return "chart " + std::to_string(i) + ".txt"; };
  auto [removed, answers] = remove_while([&](size_t i) {
    return json{{"cmd", "attachments|attachment_rename"}, {"args", {{"id", id}, {"filename", name(i)}}}};
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  ASSERT_FALSE(answers.empty());
  for (const json& a : answers) EXPECT_EQ(a, json({{"ok", nullptr}})) << a.dump();

  Device& again = restart_owner();
  EXPECT_EQ(epoch_of(again.vault(vault_)), epoch + 1);
  json listed = again.ok("attachments|catalog_list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  // The two renames still waiting when the removal answered may have gone in.
  const std::string last = listed[0].value("filename", "");
  const size_t n = answers.size();
  EXPECT_TRUE(last == name(n - 1) || last == name(n) || last == name(n + 1)) << last << " after " << n;
  const fs::path out = dir_ / "chart-out.txt";
  EXPECT_EQ(again.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(headless_test::slurp(out), "a chart of the harbour\n");
  EXPECT_EQ(again.sync()["state"], "idle");
}

// Attachments imported one after another while the removal runs: an import
// that took the keys before the re-key reached the attachments and wrote
// its blob after, is re-keyed with the rest. After a restart, which forgets
// the retired key, each opens whole.
TEST_F(RemovalInALargeVault, AttachmentsImportedDuringTheRemovalOpenAfterIt) {
#if defined(__SANITIZE_ADDRESS__)
  // Imports go on until the removal answers, and each one rewrites the
  // growing catalog: several times slower under the sanitizers, the stream
  // outgrows the test's time. The plain build runs it.
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  const uint64_t epoch = epoch_of(o_.device->vault(vault_));
  std::vector<std::string> texts;
  auto [removed, answers] = remove_while([&](size_t i) {
    texts.push_back("a chart of the harbour, sheet " + std::to_string(i) + "\n");
    const fs::path file = dir_ / ("sheet-" + std::to_string(i) + ".txt");
    std::ofstream(file) << texts.back();
    return json{{"cmd", "attachments|attachment_import"},
                {"args", {{"source", {{"kind", "path"}, {"path", file.string()}}}}}};
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  ASSERT_FALSE(answers.empty());

  Device& again = restart_owner();
  EXPECT_EQ(epoch_of(again.vault(vault_)), epoch + 1);
  // Those still waiting when the removal answered may have gone in too.
  std::map<std::string, std::string> by_name;
  for (size_t i = 0; i < texts.size(); ++i) by_name["sheet-" + std::to_string(i) + ".txt"] = texts[i];
  json listed = again.ok("attachments|catalog_list");
  ASSERT_GE(listed.size(), answers.size()) << listed.dump();
  size_t n = 0;
  for (const json& row : listed) {
    const std::string name = row.value("filename", ""), id = row.value("id", "");
    ASSERT_TRUE(by_name.count(name)) << row.dump();
    const fs::path out = dir_ / ("out-" + std::to_string(n++) + ".txt");
    json exported =
        again.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    EXPECT_EQ(exported, json({{"ok", nullptr}})) << name;
    EXPECT_EQ(exported.contains("ok") ? headless_test::slurp(out) : std::string(), by_name[name]) << name;
  }
  EXPECT_EQ(again.sync()["state"], "idle");
}

// The person types in a note open live while the removal re-keys the
// notes: the change waits for the re-key and is sealed under the new key, so
// the note opens afterwards with it.
TEST_F(RemovalInALargeVault, ANoteEditedLiveDuringTheRemovalOpensAfterIt) {
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  Device& o = *o_.device;
  const std::string note = notes_.begin()->first;
  ASSERT_EQ(o.call("live|live_session_open", {{"noteId", note}}), json({{"ok", nullptr}}));
  ASSERT_NO_FATAL_FAILURE(remove_until_staged());
  const std::string typed = "# Harbour\n\ntyped while the notes were re-keyed\n";
  o.post("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", typed}});
  const auto [removed, patched] = removal_and_other_answer();
  ASSERT_FALSE(removed.is_null());
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  EXPECT_TRUE(patched.contains("ok")) << patched.dump();

  Device& again = restart_owner();
  EXPECT_EQ(again.read(note), typed);
  json opened = again.call("live|live_session_open", {{"noteId", note}});
  EXPECT_EQ(opened, json({{"ok", nullptr}})) << opened.dump();
  size_t i = 0;
  for (const auto& [id, t] : notes_) {
    if (id == note || i++ % 97 != 0) continue;
    EXPECT_EQ(again.read(id), t) << id;
  }
}

// A note deleted once the re-key has staged the notes' new bytes: the
// deletion waits for the re-key, which neither stops at the vanished file
// (the removal refused with BadRequest) nor puts the note back.
TEST_F(RemovalInALargeVault, ANoteDeletedDuringTheRemovalStaysDeleted) {
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  Device& o = *o_.device;
  const std::string note = std::next(notes_.begin(), 5)->first;
  ASSERT_NO_FATAL_FAILURE(remove_until_staged());
  o.post("notes|note_delete", {{"noteId", note}});
  const auto [removed, deleted] = removal_and_other_answer();
  ASSERT_FALSE(removed.is_null());
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  EXPECT_TRUE(deleted.contains("ok")) << deleted.dump();

  Device& again = restart_owner();
  const std::string text = again.read(note);
  EXPECT_TRUE(text.empty() || text.find("\ndeleted: ") != std::string::npos) << "the deleted note is back: " << text;
  json listed = again.ok("notes|note_list");
  for (const auto& v : listed) EXPECT_NE(v.is_string() ? v.get<std::string>() : v.value("id", ""), note);
}

// While the removal runs, the person merges the personal dictionary of
// another vault of theirs, opened beside the shared one, again and again. A
// merge that waited for the re-key's stores seals the dictionary under the
// new keys, so its words are known after a restart.
TEST_F(RemovalInALargeVault, ADictionaryMergedDuringTheRemovalOpensAfterIt) {
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  Device& o = *o_.device;
  // O's older vault of a password alone, with a word of its own, made on a
  // device without a person and brought into O's vaults folder.
  const std::string other_password = "other password 4";
  std::string other;
  {
    Device maker(dir_ / "p", kCheap);
    json ticket = maker.ok("vault-creation|begin", {{"password", other_password}});
    other = maker.ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
    ASSERT_FALSE(other.empty());
    maker.ok("vault-unlock|unlock", {{"vaultId", other}, {"password", other_password}});
    ASSERT_EQ(maker.call("spell|add_to_personal_dictionary", {{"word", "Quillwort"}}), json({{"ok", nullptr}}));
    maker.ok("vault-unlock|lock");
    fs::copy(maker.vault(other), o.vault(other), fs::copy_options::recursive);
  }
  ASSERT_EQ(o.call("importer|import_source_open", {{"sourceVaultId", other}, {"password", other_password}}),
            json({{"ok", nullptr}}));

  auto [removed, answers] = remove_while([&](size_t) {
    return json{{"cmd", "importer|import_source_merge_dictionary"}, {"args", {{"sourceVaultId", other}}}};
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  for (const json& a : answers) EXPECT_TRUE(a.contains("ok")) << a.dump();

  Device& again = restart_owner();
  json checked = again.call("spell|spell_check", {{"words", {"Quillwort"}}, {"langs", json::array()}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_EQ(checked["ok"][0]["misspelled"], false) << checked.dump();
}

// While the removal runs, the person adds words to the personal dictionary
// again and again. A word added while the re-key holds the stores waits for
// it and is sealed under the new keys: every addition answers, and every
// word is known after a restart.
TEST_F(RemovalInALargeVault, DictionaryWordsAddedDuringTheRemovalAreKnownAfterIt) {
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  // Words of letters alone, one for each command: "Quillwort" and the
  // command's number spelt in letters.
  auto word = [](size_t i) {
    std::string w = "Quillwort";
    do {
      w += static_cast<char>('a' + i % 26);
      i /= 26;
    } while (i);
    return w;
  };
  auto [removed, answers] = remove_while([&](size_t i) {
    return json{{"cmd", "spell|add_to_personal_dictionary"}, {"args", {{"word", word(i)}}}};
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  ASSERT_FALSE(answers.empty());
  json words = json::array();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], json({{"ok", nullptr}})) << word(i);
    words.push_back(word(i));
  }

  Device& again = restart_owner();
  // A word never added is the check's control.
  words.push_back("Quillwortzzz");
  json checked = again.call("spell|spell_check", {{"words", words}, {"langs", json::array()}});
  ASSERT_TRUE(checked.contains("ok") && checked["ok"].size() == words.size()) << checked.dump();
  for (size_t i = 0; i + 1 < words.size(); ++i)
    EXPECT_EQ(checked["ok"][i]["misspelled"], false) << checked["ok"][i].dump();
  EXPECT_EQ(checked["ok"].back()["misspelled"], true) << checked.dump();
}

}  // namespace
}  // namespace zuvo::sharing_test
