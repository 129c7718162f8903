// The spell commands through zuvo_headless: a vault written by the protocol
// codecs is unlocked, words are added and ignored, and the sealed
// "vault.dictionary" carries them into the next process, per vault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/providers/async_headless.h"
#include "core/plugins/dictionary/payload.h"
#include "protocol/personal_dictionary_blob.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// Drives the spell commands through the headless program and checks both the answers and the
// dictionary record on disk. Vaults are written under a shared root before the program starts, and
// since that root outlives a run, a second run shows what was really stored. Calls within a run
// are answered in order, so a word list depends on which vault was unlocked last. The deletion
// test instead keeps one process open and posts overlapping commands, with a gate file to fix
// their order.
class ServicesSpellBoundary : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("spell-e2e"); }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<json> run(const std::vector<json>& calls) { return headless_test::run_calls(root_, calls); }

  // The language is fixed to en-US, so differences between two checks come from the personal
  // dictionary.
  static json check(std::vector<std::string> words) {
    return call("spell|spell_check", {{"words", words}, {"langs", {"en-US"}}});
  }

  struct Vault {
    std::string id;
    fs::path dir;
    WrittenVault written;
  };
  // Builds the vault in memory and then places it under root_, which yields its folder. The
  // written form is kept because a test later needs its root key and metadata to open the record
  // itself. Different seeds keep two vaults apart.
  Vault make_vault(uint8_t seed) {
    Vault v{vault_id_to_string(*new_uuid_v7()), {}, write_vault(Gen::ZUV5, "pw", smallest_kdf(), seed)};
    v.dir = headless_test::add_vault(root_, v.id, v.written);
    return v;
  }
  static json unlock(const Vault& v) { return call("vault-unlock|unlock", {{"vaultId", v.id}, {"password", "pw"}}); }
  static Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  fs::path root_;
};

// The same answer serves for no unlocked vault and for a record that cannot be opened.
const json kUnreadable = json{{"kind", "DictionaryUnreadable"}};

TEST_F(ServicesSpellBoundary, WordsAreKeptPerVaultSealedAcrossRestarts) {
  Vault a = make_vault(1), b = make_vault(5);
  auto out = run({
      call("spell|add_to_personal_dictionary", {{"word", "Zuvoish"}}),
      unlock(a),
      check({"Zuvoish", "color", "teh"}),
      call("spell|add_to_personal_dictionary", {{"word", "Zuvoish"}}),
      call("spell|ignore_word_in_vault", {{"word", "Qwrtzx"}}),
      check({"ZUVOISH", "qwrtzx", "teh", "zuvoish"}),
      unlock(b),
      check({"Zuvoish", "Qwrtzx"}),
      call("vault-unlock|lock", json::object()),
      call("spell|ignore_word_in_vault", {{"word", "Other"}}),
  });
  ASSERT_EQ(out.size(), 10u) << fs::path(root_ / "err.log");
  EXPECT_EQ(out[0]["error"], kUnreadable);  // nothing unlocked, nothing hydrated
  ASSERT_FALSE(out[1].contains("error")) << out[1].dump();
  ASSERT_TRUE(out[2]["ok"].is_array()) << out[2].dump();
  // The word is unknown before it is added, so its acceptance in out[5] must come from the
  // dictionary.
  EXPECT_TRUE(out[2]["ok"][0]["misspelled"].get<bool>());
  EXPECT_FALSE(out[2]["ok"][1]["misspelled"].get<bool>());
  EXPECT_TRUE(out[2]["ok"][2]["misspelled"].get<bool>());
  EXPECT_EQ(out[2]["ok"][2]["suggestions"][0], "the") << out[2].dump();
  EXPECT_EQ(out[2]["ok"][1].dump(), R"({"word":"color","misspelled":false,"suggestions":[]})");
  EXPECT_EQ(out[3]["ok"], json(nullptr)) << out[3].dump();
  EXPECT_EQ(out[4]["ok"], json(nullptr)) << out[4].dump();
  ASSERT_EQ(out[5]["ok"].size(), 4u);
  // Matching ignores case: "Zuvoish" was added, and both "ZUVOISH" and "zuvoish" pass, as does
  // "qwrtzx" for the ignored "Qwrtzx". The misspelling "teh" stays one.
  EXPECT_FALSE(out[5]["ok"][0]["misspelled"].get<bool>());
  EXPECT_FALSE(out[5]["ok"][1]["misspelled"].get<bool>());
  EXPECT_TRUE(out[5]["ok"][2]["misspelled"].get<bool>());
  EXPECT_FALSE(out[5]["ok"][3]["misspelled"].get<bool>());
  ASSERT_FALSE(out[6].contains("error")) << out[6].dump();
  // The other vault has its own (empty) dictionary.
  EXPECT_TRUE(out[7]["ok"][0]["misspelled"].get<bool>()) << out[7].dump();
  EXPECT_TRUE(out[7]["ok"][1]["misspelled"].get<bool>());
  EXPECT_EQ(out[9]["error"], kUnreadable);  // locked: the dictionary is gone
  // Vault b was unlocked and used for a check, but its one attempted change came after the lock.
  // Unlocking and checking alone create no record.
  EXPECT_FALSE(fs::exists(b.dir / "vault.dictionary"));

  // A's record: "ZUD5", no word in the clear, opened with the owner key's
  // personal-dictionary subkey and the account hash of its vault.meta.
  const Bytes rec = read(a.dir / "vault.dictionary");
  // Six bytes are the least needed here: four for the marker, and index 5 for the value handed to
  // the decoder below.
  ASSERT_GE(rec.size(), 6u);
  EXPECT_EQ(std::string(rec.begin(), rec.begin() + 4), "ZUD5");
  // Searches the raw bytes, so a word stored unencrypted anywhere in the record would be found.
  EXPECT_EQ(std::string(rec.begin(), rec.end()).find("Zuvoish"), std::string::npos);
  auto meta = parse_vault_meta(a.written.meta);
  ASSERT_TRUE(meta);
  Key32 key = derive_subkey_v2(a.written.root_key.span(), SubkeyLabel::PersonalDictionary);
  auto plain = open_personal_dictionary_blob(true, key.span(), meta->vault_id.span(), rec);
  ASSERT_TRUE(plain);
  auto doc = dictionary::decode_dictionary_payload(rec[5], plain->view());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->personal_words, (std::vector<std::string>{"Zuvoish"}));
  EXPECT_EQ(doc->ignore_words, (std::vector<std::string>{"Qwrtzx"}));
  // One clock entry for each word: one personal and one ignored make 2.
  EXPECT_EQ(doc->entry_clocks.size(), 2u);

  // A new process hydrates A's dictionary at unlock.
  auto later = run({unlock(a), check({"zuvoish", "QWRTZX"}), call("spell|add_to_personal_dictionary", {{"word", "Second"}})});
  ASSERT_EQ(later.size(), 3u);
  // The words pass in other letter case in the new process too, although this run has added
  // neither of them.
  EXPECT_FALSE(later[1]["ok"][0]["misspelled"].get<bool>()) << later[1].dump();
  EXPECT_FALSE(later[1]["ok"][1]["misspelled"].get<bool>());
  EXPECT_EQ(later[2]["ok"], json(nullptr));
  auto again = open_personal_dictionary_blob(true, key.span(), meta->vault_id.span(), read(a.dir / "vault.dictionary"));
  ASSERT_TRUE(again);
  auto doc2 = dictionary::decode_dictionary_payload(2, again->view());
  ASSERT_TRUE(doc2);
  // "Second" was added last but is listed first, so the order is not that of insertion. The
  // earlier word is still there because the write built on the loaded dictionary.
  EXPECT_EQ(doc2->personal_words, (std::vector<std::string>{"Second", "Zuvoish"}));
}

TEST_F(ServicesSpellBoundary, AVaultDeletionWaitsForAWordBeingWritten) {
  Vault a = make_vault(1);
  const fs::path gate = root_ / "gate";
  // The setting makes the process pause inside the dictionary write. It signals the pause by
  // creating "gate.held" and goes on once the file "gate" exists.
  providers_test::AsyncHeadless host(root_, {"ZUVO_TEST_REMOVAL_STOP=hold:dictionary_write:" + gate.string()});
  ASSERT_TRUE(host.send(unlock(a)).contains("ok"));
  json add = call("spell|add_to_personal_dictionary", {{"word", "Zuvoish"}});
  // The tag lets the command be posted without waiting; its answer is collected later under the
  // same name.
  add["async"] = "add";
  host.post(add);
  // A deadline turns a write that never reaches the gate into a test failure instead of an endless
  // wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(gate.string() + ".held") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(gate.string() + ".held")) << headless_test::read_log(root_);
  // The deletion comes to the vault while the word's write holds it; the
  // write then finishes before the folder goes.
  json del = call("vault-delete|vault_delete", {{"vaultId", a.id}});
  del["async"] = "delete";
  host.post(del);
  // Opened after the deletion is posted. Were it opened earlier, the write could finish before the
  // deletion arrived, and the two would never overlap.
  std::ofstream(gate) << "open\n";
  // The add has to succeed even though a deletion is pending, so the write is neither cut short
  // nor refused.
  EXPECT_EQ(host.async_answer("add"), (json{{"async", "add"}, {"ok", nullptr}}));
  EXPECT_EQ(host.async_answer("delete"), (json{{"async", "delete"}, {"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(a.dir));
}

TEST_F(ServicesSpellBoundary, AnUndecodableRecordIsNeverOverwritten) {
  Vault a = make_vault(1), c = make_vault(7);
  // Starts with the proper "ZUD5" marker, so recognising the marker is not enough to reject it;
  // the failure comes when the contents are opened.
  const Bytes junk = {'Z', 'U', 'D', '5', 1, 2, 9, 9, 9, 9, 9, 9, 9, 9};
  {
    std::ofstream f(a.dir / "vault.dictionary", std::ios::binary);
    f.write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
  }
  auto out = run({
      unlock(c),
      call("spell|add_to_personal_dictionary", {{"word", "Qarryoverix"}}),
      unlock(a),  // replaces c as the unlocked vault
      call("spell|add_to_personal_dictionary", {{"word", "Zuvoish"}}),
      call("spell|ignore_word_in_vault", {{"word", "Zuvoish"}}),
      check({"Zuvoish", "Qarryoverix"}),
      call("spell|spell_check", {{"words", "Zuvoish"}, {"langs", {"en-US"}}}),
  });
  ASSERT_EQ(out.size(), 7u);
  ASSERT_FALSE(out[0].contains("error")) << out[0].dump();
  // Shows that adding works in a healthy vault, so the refusals below are due to a's record and
  // not to the command.
  EXPECT_EQ(out[1]["ok"], json(nullptr)) << out[1].dump();
  ASSERT_FALSE(out[2].contains("error")) << out[2].dump();
  // Adding and ignoring are both refused, as either would have to replace a record whose words
  // could not be read.
  EXPECT_EQ(out[3]["error"], kUnreadable);
  EXPECT_EQ(out[4]["error"], kUnreadable);
  // Checking still answers without a personal dictionary; the word is simply unknown because its
  // add was refused.
  EXPECT_TRUE(out[5]["ok"][0]["misspelled"].get<bool>());
  // The previous vault's words do not carry over into this one.
  EXPECT_TRUE(out[5]["ok"][1]["misspelled"].get<bool>()) << out[5].dump();
  // A single string is not taken as a list of one word; it fails while the arguments are decoded.
  EXPECT_TRUE(out[6]["error"].get<std::string>().starts_with("invalid args `words`")) << out[6].dump();
  // Compared byte for byte, so even rewriting the record in another form would fail.
  EXPECT_EQ(read(a.dir / "vault.dictionary"), junk);
  const std::string text = headless_test::read_log(root_);
  EXPECT_NE(text.find("dictionary_undecryptable"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::unlock_test

namespace zuvo::unlock_test {
namespace {

// Counts overlapping matches, since the search resumes one character after each hit: "aa" occurs
// twice in "aaa". The texts searched for below cannot overlap themselves.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST_F(ServicesSpellBoundary, LanguagesLoadOnceUntilDroppedAndLoggedEachTime) {
  auto out = run({
      call("spell|spell_check", {{"words", {"color", "colr"}}, {"langs", {"xx-XX", "en-US"}}}),
      call("spell|spell_check", {{"words", {"color"}}, {"langs", {"xx-XX", "en-US"}}}),
      call("spell|spell_set_active_languages", {{"langs", {"en-GB"}}}),
      call("spell|spell_check", {{"words", {"color"}}, {"langs", {"en-US"}}}),
      call("spell|spell_check", {{"words", json::array()}, {"langs", {"en-US"}}}),
      call("spell|spell_check", {{"words", {"color"}}, {"langs", json::array()}}),
  });
  ASSERT_EQ(out.size(), 6u);
  // The unavailable "xx-XX" does not fail the command; en-US still supplies the answers.
  EXPECT_FALSE(out[0]["ok"][0]["misspelled"].get<bool>()) << out[0].dump();
  EXPECT_TRUE(out[0]["ok"][1]["misspelled"].get<bool>());
  EXPECT_FALSE(out[0]["ok"][1]["suggestions"].empty());
  // Making en-GB the active language drops what was loaded, so the en-US check after it has to
  // load again.
  EXPECT_EQ(out[2]["ok"], json(nullptr));
  EXPECT_FALSE(out[3]["ok"][0]["misspelled"].get<bool>());
  EXPECT_EQ(out[4]["ok"], json::array());
  // With no language to accept it, even a correct word counts as misspelled, and there is nothing
  // to draw suggestions from.
  EXPECT_EQ(out[5]["ok"][0].dump(), R"({"word":"color","misspelled":true,"suggestions":[]})");
  const std::string log = headless_test::read_log(root_);
  // Two calls ask for "xx-XX" but one skip is logged, so the failed load is remembered and not
  // tried again on the second call.
  EXPECT_EQ(count_of(log, "spell_dict_skip"), 1u) << log;
  EXPECT_NE(log.find("aff_read_failed"), std::string::npos);
  // The first call loads en-US, the second reuses it, the third drops it and the fourth loads it
  // again, which makes 2. The last two calls add no load.
  EXPECT_EQ(count_of(log, "spell_dict_loaded"), 2u);  // loaded, dropped, loaded again
}

}  // namespace
}  // namespace zuvo::unlock_test
