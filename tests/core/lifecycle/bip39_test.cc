// The recovery phrase codec against the published BIP-39 English vectors
// (256-bit entropy), the word list itself, and checksum refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "protocol/bip39.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

std::string joined(const RecoveryPhrase& p) { return std::string(p.joined().text()); }

struct Vector {
  const char* entropy_hex;
  const char* mnemonic;
};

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
    auto back = bip39_entropy_from_mnemonic(v.mnemonic);
    ASSERT_TRUE(back) << v.mnemonic;
    EXPECT_EQ(hex_lower(back->view()), v.entropy_hex);
  }
}

TEST(LifecycleBip39, WordListIsTheStandardOne) {
  std::string all;
  for (size_t i = 0; i < kBip39WordCount; ++i) all += std::string(bip39_word(i)) + "\n";
  EXPECT_EQ(sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(all.data()), all.size())),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(bip39_index("abandon"), 0);
  EXPECT_EQ(bip39_index("zoo"), 2047);
  EXPECT_FALSE(bip39_index("Abandon"));
  // The Debian package's copy, when it is installed, is the same list.
  std::ifstream f("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt");
  if (f) {
    std::string word;
    size_t i = 0;
    while (std::getline(f, word)) EXPECT_EQ(word, bip39_word(i++));
    EXPECT_EQ(i, kBip39WordCount);
  }
}

TEST(LifecycleBip39, ChecksumAndShapeRefusals) {
  // The last word of a valid phrase swapped for another word: the checksum fails.
  std::string all_abandon(23 * 8, ' ');
  all_abandon.clear();
  for (int i = 0; i < 23; ++i) all_abandon += "abandon ";
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "abandon").error(), Bip39Error::Checksum);
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "zoo").error(), Bip39Error::Checksum);
  EXPECT_TRUE(bip39_entropy_from_mnemonic(all_abandon + "art"));
  // Two words of a vector exchanged.
  std::string swapped = kVectors[4].mnemonic;
  swapped.replace(0, std::string("hamster diagram").size(), "diagram hamster");
  EXPECT_EQ(bip39_entropy_from_mnemonic(swapped).error(), Bip39Error::Checksum);
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "artx").error(), Bip39Error::UnknownWord);
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon).error(), Bip39Error::WordCount);
  EXPECT_EQ(bip39_entropy_from_mnemonic(all_abandon + "art abandon").error(), Bip39Error::WordCount);
  EXPECT_EQ(bip39_entropy_from_mnemonic("").error(), Bip39Error::WordCount);
}

}  // namespace
}  // namespace zuvo
