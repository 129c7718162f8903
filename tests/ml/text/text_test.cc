/*
 * Tests the tokenizer against a reference library and against rules written out by hand. The
 * fixture generates one tokenizer.json per suite, and the tests that need a Tokenizer load their
 * own from it, so switching the splitting of special tokens in one does not reach another. The
 * oracle test sends a table of strings through an external program and compares ids and decoded
 * texts. The definitions that have to be refused are built in memory and need no folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ml/text/tokenizer.h"

namespace zuvo::ml::text {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error, so a missing log only leaves
// the failure message blank.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TextFixture : public ::testing::Test {
 protected:
  // Runs once for each suite name. The two aliases of this fixture count as two suites, so a full
  // run builds the folder twice under the same path, and clearing it first keeps one suite's
  // leftovers from the next.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-text-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string src = ZUVO_SOURCE_DIR;
    ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/tests/ml/text/make_tokenizer.py " + (dir_ / "tokenizer.json").string()).c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // Checks with EXPECT because ASSERT returns without a value, which does not compile in a
  // function that returns a Tokenizer.
  static Tokenizer load() {
    auto t = Tokenizer::from_file(dir_ / "tokenizer.json");
    EXPECT_TRUE(t) << t.error().message;
    return std::move(*t);
  }
  static fs::path dir_;
};
fs::path TextFixture::dir_;

using TokenizerOracle = TextFixture;
using TokenizerRules = TextFixture;

// The string table through @huggingface/tokenizers: ids with the markers as
// special tokens and split as text, and both decodings.
TEST_F(TokenizerOracle, StringTableGivesTheOraclesIds) {
  const std::string src = ZUVO_SOURCE_DIR;
  const std::string strings = src + "/tests/ml/text/strings.json";
  const fs::path out = dir_ / "oracle.json";
  const std::string cmd = "sh " + src + "/tests/oracles/run " + src + "/tests/oracles/tokenizers @huggingface/tokenizers encode.mjs " +
                          (dir_ / "tokenizer.json").string() + " " + strings + " " + out.string() + " > " +
                          (dir_ / "oracle.log").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // system() returns a wait status, not the exit code: an exit with 77 arrives as 77 x 256 = 19712
  // on Linux, hence the macros. Code 77 skips the test with the log as the reason; any other
  // nonzero status fails it.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << slurp(dir_ / "oracle.log");
  ASSERT_EQ(rc, 0) << slurp(dir_ / "oracle.log");
  const auto table = nlohmann::json::parse(slurp(strings));
  const auto expected = nlohmann::json::parse(slurp(out));
  ASSERT_EQ(table.size(), expected.size());
  Tokenizer tok = load();
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string s = table[i].get<std::string>();
    SCOPED_TRACE(s);
    // Set on every pass, since the pass before left splitting on.
    tok.set_split_special(false);
    auto off = tok.encode(s, true);
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_EQ(*off, expected[i]["off"].get<std::vector<uint32_t>>());
    tok.set_split_special(true);
    auto on = tok.encode(s, true);
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(*on, expected[i]["on"].get<std::vector<uint32_t>>());
    // Both decodings start from the ids with whole markers; only there can the flag that skips
    // special tokens make a difference.
    EXPECT_EQ(tok.decode(*off, false).value(), expected[i]["decoded"].get<std::string>());
    EXPECT_EQ(tok.decode(*off, true).value(), expected[i]["decoded_skip"].get<std::string>());
  }
}

// A missing file and a folder in the file's place are errors, not throws.
TEST_F(TokenizerRules, AFileThatCannotBeReadIsAnError) {
  auto missing = Tokenizer::from_file(dir_ / "absent.json");
  ASSERT_FALSE(missing);
  // The two failures keep different kinds: nothing at the path is Unopened, a folder at the path
  // is Unreadable.
  EXPECT_EQ(missing.error().kind, ErrorKind::Unopened);
  fs::create_directories(dir_ / "folder.json");
  auto folder = Tokenizer::from_file(dir_ / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::Unreadable);
}

TEST_F(TokenizerRules, MarkersAreSpecialUnlessSplit) {
  Tokenizer tok = load();
  EXPECT_EQ(tok.vocab_size(), 300u);
  const uint32_t start = tok.token_to_id("<|im_start|>").value();
  const uint32_t end = tok.token_to_id("<|im_end|>").value();
  EXPECT_EQ(tok.token_to_id("<|endoftext|>"), 297u);
  auto ids = tok.encode("<|im_start|>user\nhi<|im_end|>", false).value();
  EXPECT_EQ(ids.front(), start);
  EXPECT_EQ(ids.back(), end);
  EXPECT_EQ(tok.decode(ids, true).value(), "user\nhi");
  tok.set_split_special(true);
  auto plain = tok.encode("<|im_start|>user\nhi<|im_end|>", false).value();
  // Split markers become ordinary ids below 297, the id of <|endoftext|>. Skipping special tokens
  // in the next decode therefore removes nothing, and the markers come back as text.
  for (uint32_t id : plain) EXPECT_LT(id, 297u);
  EXPECT_EQ(tok.decode(plain, true).value(), "<|im_start|>user\nhi<|im_end|>");
  // NFC: a decomposed letter encodes as the composed one.
  EXPECT_EQ(tok.encode("e\xCC\x81", false).value(), tok.encode("\xC3\xA9", false).value());
}

TEST_F(TokenizerRules, DecodingAPartCharacterGivesAReplacement) {
  Tokenizer tok = load();
  auto ids = tok.encode("\xE6\x9D\xB1", false).value();  // one CJK character, three byte tokens
  // With two or more ids the first can hold only part of the three bytes. If the character were a
  // single token, decoding ids[0] would give it whole and the replacement check would not apply.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(tok.decode({ids[0]}, true).value(), "\xEF\xBF\xBD");
  EXPECT_EQ(tok.decode(ids, true).value(), "\xE6\x9D\xB1");
  // A vocabulary of 300 ends at id 299, so 300 is the first unknown id. Byte FF never occurs in
  // UTF-8, and encode refuses it where decode would put a replacement character.
  EXPECT_FALSE(tok.decode({300}, true));
  EXPECT_FALSE(tok.encode("bad \xFF byte", false));
}

// The published pattern on long runs and many words stays within the
// backtracking budget each encode has: none of these fails.
TEST_F(TokenizerRules, LongRunsAndLongTextsEncodeWithinTheSearchBudget) {
  const Tokenizer t = load();
  std::string words;
  for (int i = 0; i < 20000; ++i) words += "word's  12\n\n   \t";
  std::string cjk;
  for (int i = 0; i < 5000; ++i) cjk += "\xE6\x9D\xB1\xE4\xBA\xAC ";
  // Long runs of one character stand beside many short matches: words repeats 16 bytes 20,000
  // times for 320,000 bytes, and cjk repeats 7 bytes 5,000 times for 35,000.
  const std::string texts[] = {std::string(200000, ' ') + "x", std::string(20000, 'a'), std::string(100000, '\n') + "y",
                               std::string(50000, ' ') + std::string(50000, '\n'), words, cjk};
  for (const std::string& text : texts) {
    auto ids = t.encode(text, false);
    ASSERT_TRUE(ids) << ids.error().message << " on " << text.size() << " bytes";
    auto back = t.decode(*ids, false);
    ASSERT_TRUE(back);
    // The round trip shows that no part of a long text was dropped on the way to its ids.
    EXPECT_EQ(*back, text);
  }
}

TEST(TokenizerLoad, BadDefinitionsFail) {
  const std::string model = R"("model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]})";
  // Most cases join one bad part to the valid model, so that part alone can cause the refusal. The
  // ids past 32 bits are chosen to look valid if cut short: 4294967297 would become 1, the id of
  // "b", and 4294967296 would become 0, the id of "a". Template id 9 fits in 32 bits but lies
  // outside the vocabulary of 0 to 2.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{"},
      {"no model", "{}"},
      {"model type", R"({"model":{"type":"Unigram","vocab":[]}})"},
      {"merge of unknown", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a c"]}})"},
      {"normaliser", R"({"normalizer":{"type":"Lowercase"},)" + model + "}"},
      {"pre-tokenizer", R"({"pre_tokenizer":{"type":"Whitespace"},)" + model + "}"},
      {"pattern", R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(["},"behavior":"Isolated"},)" + model + "}"},
      {"behaviour", R"({"pre_tokenizer":{"type":"Split","pattern":{"String":" "},"behavior":"Sideways"},)" + model + "}"},
      {"decoder", R"({"decoder":{"type":"Metaspace"},)" + model + "}"},
      {"vocab id type", R"({"model":{"type":"BPE","vocab":{"a":"x"},"merges":[]}})"},
      {"vocab id past every integer", R"({"model":{"type":"BPE","vocab":{"a":12222222222222222222222222222222},"merges":[]}})"},
      {"vocab id negative", R"({"model":{"type":"BPE","vocab":{"a":-1},"merges":[]}})"},
      {"vocab id fraction", R"({"model":{"type":"BPE","vocab":{"a":0.5},"merges":[]}})"},
      {"added id past 32 bits", R"({"added_tokens":[{"id":4294967297,"content":"<x>"}],)" + model + "}"},
      {"added id float", R"({"added_tokens":[{"id":1e30,"content":"<x>"}],)" + model + "}"},
      {"deep nesting", std::string(100, '[') + std::string(100, ']')},
      {"template id", R"({"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"x"}}],)"
                      R"("special_tokens":{"x":{"ids":[9]}}},)" + model + "}"},
      {"template id past 32 bits", R"({"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"x"}}],)"
                                   R"("special_tokens":{"x":{"ids":[4294967296]}}},)" + model + "}"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(Tokenizer::from_json(text)) << what;
  // The shared model loads by itself, which shows that the cases above do not fail because of it.
  auto ok = Tokenizer::from_json("{" + model + "}");
  ASSERT_TRUE(ok) << ok.error().message;
  // The only merge turns a b a b into ab ab, and "ab" has id 2.
  EXPECT_EQ(ok->encode("abab", false).value(), (std::vector<uint32_t>{2, 2}));
  EXPECT_FALSE(ok->encode("abc", false));  // "c" is in no vocabulary and there is no unknown token
}

}  // namespace
}  // namespace zuvo::ml::text
