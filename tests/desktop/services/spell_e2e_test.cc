// The spell commands through zuvo_headless: a vault written by the protocol
// codecs is unlocked, words are added and ignored, and the sealed
// "vault.dictionary" carries them into the next process, per vault.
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
#include "desktop/services/personal_dictionary.h"
#include "protocol/personal_dictionary_blob.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

class ServicesSpellBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-spell-e2e-XXXXXX";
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
  static json check(std::vector<std::string> words) {
    return call("spell|spell_check", {{"words", words}, {"langs", {"en-US"}}});
  }

  struct Vault {
    std::string id;
    fs::path dir;
    WrittenVault written;
  };
  Vault make_vault(uint8_t seed) {
    Vault v{vault_id_to_string(new_uuid_v7()), {}, write_vault(Gen::ZUV5, "pw", smallest_kdf(), seed)};
    v.dir = root_ / "data" / "quvant.desktop" / "vaults" / v.id;
    fs::create_directories(v.dir);
    std::ofstream f(v.dir / "vault.meta", std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.written.meta.data()), std::streamsize(v.written.meta.size()));
    return v;
  }
  static json unlock(const Vault& v) { return call("vault-unlock|unlock", {{"vaultId", v.id}, {"password", "pw"}}); }
  static Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  fs::path root_;
};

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
  EXPECT_TRUE(out[2]["ok"][0]["misspelled"].get<bool>());
  EXPECT_FALSE(out[2]["ok"][1]["misspelled"].get<bool>());
  EXPECT_TRUE(out[2]["ok"][2]["misspelled"].get<bool>());
  EXPECT_EQ(out[2]["ok"][2]["suggestions"][0], "the") << out[2].dump();
  EXPECT_EQ(out[2]["ok"][1].dump(), R"({"word":"color","misspelled":false,"suggestions":[]})");
  EXPECT_EQ(out[3]["ok"], json(nullptr)) << out[3].dump();
  EXPECT_EQ(out[4]["ok"], json(nullptr)) << out[4].dump();
  ASSERT_EQ(out[5]["ok"].size(), 4u);
  EXPECT_FALSE(out[5]["ok"][0]["misspelled"].get<bool>());
  EXPECT_FALSE(out[5]["ok"][1]["misspelled"].get<bool>());
  EXPECT_TRUE(out[5]["ok"][2]["misspelled"].get<bool>());
  EXPECT_FALSE(out[5]["ok"][3]["misspelled"].get<bool>());
  ASSERT_FALSE(out[6].contains("error")) << out[6].dump();
  // The other vault has its own (empty) dictionary.
  EXPECT_TRUE(out[7]["ok"][0]["misspelled"].get<bool>()) << out[7].dump();
  EXPECT_TRUE(out[7]["ok"][1]["misspelled"].get<bool>());
  EXPECT_EQ(out[9]["error"], kUnreadable);  // locked: the dictionary is gone
  EXPECT_FALSE(fs::exists(b.dir / "vault.dictionary"));

  // A's record: "ZUD5", no word in the clear, opened with the owner key's
  // personal-dictionary subkey and the account hash of its vault.meta.
  const Bytes rec = read(a.dir / "vault.dictionary");
  ASSERT_GE(rec.size(), 6u);
  EXPECT_EQ(std::string(rec.begin(), rec.begin() + 4), "ZUD5");
  EXPECT_EQ(std::string(rec.begin(), rec.end()).find("Zuvoish"), std::string::npos);
  auto meta = parse_vault_meta(a.written.meta);
  ASSERT_TRUE(meta);
  Key32 key = derive_subkey_v2(a.written.root_key.span(), SubkeyLabel::PersonalDictionary);
  auto plain = open_personal_dictionary_blob(true, key.span(), meta->vault_id.span(), rec);
  ASSERT_TRUE(plain);
  auto doc = desktop::decode_dictionary_payload(rec[5], plain->view());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->personal_words, (std::vector<std::string>{"Zuvoish"}));
  EXPECT_EQ(doc->ignore_words, (std::vector<std::string>{"Qwrtzx"}));
  EXPECT_EQ(doc->entry_clocks.size(), 2u);

  // A new process hydrates A's dictionary at unlock.
  auto later = run({unlock(a), check({"zuvoish", "QWRTZX"}), call("spell|add_to_personal_dictionary", {{"word", "Second"}})});
  ASSERT_EQ(later.size(), 3u);
  EXPECT_FALSE(later[1]["ok"][0]["misspelled"].get<bool>()) << later[1].dump();
  EXPECT_FALSE(later[1]["ok"][1]["misspelled"].get<bool>());
  EXPECT_EQ(later[2]["ok"], json(nullptr));
  auto again = open_personal_dictionary_blob(true, key.span(), meta->vault_id.span(), read(a.dir / "vault.dictionary"));
  ASSERT_TRUE(again);
  auto doc2 = desktop::decode_dictionary_payload(2, again->view());
  ASSERT_TRUE(doc2);
  EXPECT_EQ(doc2->personal_words, (std::vector<std::string>{"Second", "Zuvoish"}));
}

TEST_F(ServicesSpellBoundary, AnUndecodableRecordIsNeverOverwritten) {
  Vault a = make_vault(1), c = make_vault(7);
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
  EXPECT_EQ(out[1]["ok"], json(nullptr)) << out[1].dump();
  ASSERT_FALSE(out[2].contains("error")) << out[2].dump();
  EXPECT_EQ(out[3]["error"], kUnreadable);
  EXPECT_EQ(out[4]["error"], kUnreadable);
  EXPECT_TRUE(out[5]["ok"][0]["misspelled"].get<bool>());
  // The previous vault's words do not carry over into this one.
  EXPECT_TRUE(out[5]["ok"][1]["misspelled"].get<bool>()) << out[5].dump();
  EXPECT_TRUE(out[6]["error"].get<std::string>().starts_with("invalid args `words`")) << out[6].dump();
  EXPECT_EQ(read(a.dir / "vault.dictionary"), junk);
  std::ifstream log(root_ / "err.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("dictionary_undecryptable"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::unlock_test
