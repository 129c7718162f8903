// The recovery phrase codec against the published BIP-39 English vectors
// (256-bit entropy), the word list itself, checksum refusals, and the codec
// at every size against cases from an independent implementation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/bip39.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

// The copy is made inside the same expression, while the temporary returned by `joined()` is still
// alive.
std::string joined(const RecoveryPhrase& p) { return std::string(p.joined().text()); }

struct Vector {
  const char* entropy_hex;
  const char* mnemonic;
};

// 32 bytes are 256 bits; with 8 checksum bits that makes 264, or 24 words of 11 bits. In the
// all-ff row each of the first 23 groups is 2047, "zoo", while the last mixes 3 entropy bits with
// the checksum and gives "vote". Another test takes the row at index 4, so new rows belong at the
// end.
constexpr Vector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
     "winner thank year wave sausage worth title"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
     "letter advice cage absurd amount doctor acoustic bless"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
     "maple dilemma loan word shrug inflict delay length"},
    {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
     "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash "
     "devote level hobby quick inner drive ghost inside"},
    {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
     "all hour make first leader extend hole alien behind guard gospel lava path output census museum junior mass "
     "reopen famous sing advance salt reform"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group "
     "space point ten exist slush involve unfold"},
};

TEST(LifecycleBip39, PublishedVectorsBothWays) {
  for (const auto& v : kVectors) {
    auto entropy = parse_lower_hex_32(v.entropy_hex);
    ASSERT_TRUE(entropy);
    auto phrase = bip39_mnemonic_from_entropy(*entropy);
    EXPECT_EQ(phrase.words().size(), 24u);
    EXPECT_EQ(joined(phrase), v.mnemonic);
    // Decodes the published phrase and not the one just produced, so a mistake shared by encoder
    // and decoder can't cancel itself out.
    auto back = bip39_entropy_from_mnemonic(v.mnemonic);
    ASSERT_TRUE(back) << v.mnemonic;
    EXPECT_EQ(hex_lower(back->view()), v.entropy_hex);
  }
}

TEST(LifecycleBip39, WordListIsTheStandardOne) {
  std::string all;
  // The hash covers every word followed by a newline, the last one included. It pins both the
  // spelling and the order, and the order matters because a word's position is its 11-bit value.
  for (size_t i = 0; i < kBip39WordCount; ++i) all += std::string(bip39_word(i)) + "\n";
  EXPECT_EQ(sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(all.data()), all.size())),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(bip39_index("abandon"), 0);
  EXPECT_EQ(bip39_index("zoo"), 2047);
  // Lookup is case-sensitive: a capital letter gives no index, not the index of the lower-case
  // word.
  EXPECT_FALSE(bip39_index("Abandon"));
  // The Debian package's copy, when it is installed, is the same list.
  std::ifstream f("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt");
  // A machine without this file skips the comparison, and the hash above still holds the list in
  // place.
  if (f) {
    std::string word;
    size_t i = 0;
    while (std::getline(f, word)) EXPECT_EQ(word, bip39_word(i++));
    // Catches a copy that ends early, which the loop alone would accept.
    EXPECT_EQ(i, kBip39WordCount);
  }
}

TEST(LifecycleBip39, ChecksumAndShapeRefusals) {
  // The last word of a valid phrase swapped for another word: the checksum fails.
  std::string all_abandon(23 * 8, ' ');
  all_abandon.clear();
  // Each word brings its trailing space, so a test completes the phrase by appending the last word
  // directly.
  for (int i = 0; i < 23; ++i) all_abandon += "abandon ";
  // The last word holds 3 entropy bits and 8 checksum bits, so for any 23 leading words just 8 of
  // the 2048 possible last words are valid. "art" is one of them here; "abandon" and "zoo" are
  // not.
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "abandon").error(), Bip39Error::Checksum);
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "zoo").error(), Bip39Error::Checksum);
  EXPECT_TRUE(bip39_entropy_from_mnemonic(all_abandon + "art"));
  // Two words of a vector exchanged.
  std::string swapped = kVectors[4].mnemonic;
  // Both pairs have the same length, so the rest of the phrase is untouched. All words are known
  // and their number is right, which leaves the checksum as the only check that can object.
  swapped.replace(0, std::string("hamster diagram").size(), "diagram hamster");
  EXPECT_EQ(bip39_entropy_from_mnemonic(swapped).error(), Bip39Error::Checksum);
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "artx").error(), Bip39Error::UnknownWord);
  // 23 words and a trailing space: the space must not count as a word. The next line has 25 words,
  // and an empty phrase is also a matter of word count.
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon).error(), Bip39Error::WordCount);
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "art abandon").error(), Bip39Error::WordCount);
  EXPECT_EQ(bip39_entropy_from_mnemonic("").error(), Bip39Error::WordCount);
}

TEST(LifecycleBip39, EverySizeRoundTripsAndOtherSizesAreRefused) {
  for (size_t size : {16u, 20u, 24u, 28u, 32u}) {
    Bytes entropy(size, 0);
    auto phrase = bip39_mnemonic_of(entropy);
    ASSERT_TRUE(phrase) << size;
    // There is one checksum bit for every 32 bits of entropy. 16 bytes give 128 + 4 = 132 bits, or
    // 12 words; 32 bytes give 264 bits, or 24.
    EXPECT_EQ(phrase->words().size(), size * 3 / 4) << size;
    auto back = bip39_entropy_of(std::string(phrase->joined().text()));
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(Bytes(back->data(), back->data() + back->size()), entropy);
  }
  // The published 128-bit vector.
  EXPECT_EQ(std::string(bip39_mnemonic_of(Bytes(16, 0x7f))->joined().text()),
            "legal winner thank year wave sausage worth useful legal winner thank yellow");
  // 15 and 17 are not multiples of four; 0, 12 and 33 lie outside the range of 16 to 32. A bad
  // entropy size is reported with the same error as a bad number of words.
  for (size_t size : {0u, 12u, 15u, 17u, 33u})
    EXPECT_EQ(bip39_mnemonic_of(Bytes(size, 1)).error(), Bip39Error::WordCount) << size;
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "abandon ";
  EXPECT_EQ(bip39_entropy_of(eleven + "about").value().size(), 16u);
  EXPECT_EQ(bip39_entropy_of(eleven + "abandon").error(), Bip39Error::Checksum);
  // Without the trailing space this is a clean phrase of eleven words, refused for its count
  // alone.
  EXPECT_EQ(bip39_entropy_of(eleven.substr(0, eleven.size() - 1)).error(), Bip39Error::WordCount);
  // The recovery phrase itself stays 24 words only.
  EXPECT_EQ(bip39_entropy_from_mnemonic(eleven + "about").error(), Bip39Error::WordCount);
}

// Cases written by tests/oracles/bip39/differential.mjs from @scure/bip39:
// the project's fixture, and the file named by ZUVO_BIP39_CASES when set.
TEST(LifecycleBip39, OracleCases) {
  std::vector<std::string> files{std::string(ZUVO_FIXTURES_DIR) + "/bip39/scure-cases.json"};
  // A variable that is set but empty counts as unset, so no file with an empty name is opened.
  if (const char* extra = std::getenv("ZUVO_BIP39_CASES"); extra && *extra) files.emplace_back(extra);
  for (const auto& file : files) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    // With exceptions switched off, broken JSON comes back as a discarded value that is not an
    // object, and the next check reports it with the file's name.
    auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc["cases"].is_array() && !doc["cases"].empty()) << file;
    size_t valid_mutations = 0;
    std::set<size_t> sizes;
    for (const auto& c : doc["cases"]) {
      const std::string entropy_hex = c["entropy"], phrase = c["phrase"];
      auto entropy = decode_hex_vec(entropy_hex);
      ASSERT_TRUE(entropy) << entropy_hex;
      sizes.insert(entropy->size());
      auto ours = bip39_mnemonic_of(*entropy);
      ASSERT_TRUE(ours) << entropy_hex;
      EXPECT_EQ(std::string(ours->joined().text()), phrase);
      auto back = bip39_entropy_of(phrase);
      ASSERT_TRUE(back) << phrase;
      EXPECT_EQ(hex_lower(back->view()), entropy_hex);
      // The functions fixed at 24 words accept 32 bytes only; there they have to agree with the
      // general ones.
      if (entropy->size() == 32) {
        EXPECT_EQ(std::string(bip39_mnemonic_from_entropy(*parse_lower_hex_32(entropy_hex)).joined().text()), phrase);
        EXPECT_EQ(hex_lower(bip39_entropy_from_mnemonic(phrase).value().view()), entropy_hex);
      }
      // A changed phrase can still be valid, since a 12-word phrase has only 4 checksum bits and
      // about one random change in 16 passes. The expected result is therefore read from the file,
      // not assumed to be a refusal.
      for (const auto& m : c["mutations"]) {
        const std::string mutated = m["phrase"];
        auto decoded = bip39_entropy_of(mutated);
        EXPECT_EQ(decoded.has_value(), m["valid"].get<bool>()) << mutated;
        // Both sides must accept the phrase before the entropies are compared; a disagreement has
        // already been reported above.
        if (decoded && m["valid"].get<bool>()) {
          ++valid_mutations;
          EXPECT_EQ(hex_lower(decoded->view()), m["entropy"].get<std::string>()) << mutated;
        }
      }
    }
    EXPECT_EQ(sizes.size(), 5u) << file;  // every size is covered
    // Goes into the test report and is not checked. The key is the same for each file, so the last
    // file's count is the one kept.
    RecordProperty("valid_mutations", int(valid_mutations));
  }
}

}  // namespace
}  // namespace zuvo
