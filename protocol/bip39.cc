#include "protocol/bip39.h"

#include <algorithm>

#include "protocol/hex.h"

namespace zuvo {
namespace {

constexpr std::array<std::string_view, kBip39WordCount> kWords = {
#include "protocol/bip39_english.inc"
};

constexpr bool sorted_list() {
  for (size_t i = 1; i < kWords.size(); ++i)
    if (!(kWords[i - 1] < kWords[i])) return false;
  return true;
}
static_assert(sorted_list(), "the English list is sorted, so it can be searched");

}  // namespace

std::string_view bip39_word(size_t index) { return kWords.at(index); }

std::optional<uint16_t> bip39_index(std::string_view word) {
  auto it = std::lower_bound(kWords.begin(), kWords.end(), word);
  if (it == kWords.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - kWords.begin());
}

SecretBytes RecoveryPhrase::joined() const {
  size_t n = 0;
  for (const auto& w : words_) n += w.size() + 1;
  SecretBytes out(n == 0 ? 0 : n - 1);
  size_t at = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    if (i) out.data()[at++] = ' ';
    std::copy(words_[i].begin(), words_[i].end(), out.data() + at);
    at += words_[i].size();
  }
  return out;
}

void RecoveryPhrase::wipe() noexcept {
  for (auto& w : words_)
    if (!w.empty()) secure_wipe(w.data(), w.size());
  words_.clear();
}

RecoveryPhrase bip39_mnemonic_from_entropy(std::span<const uint8_t, 32> entropy) {
  // 256 entropy bits then 8 checksum bits: 264 bits, 24 groups of 11.
  SecretArray<33> bits;
  std::copy(entropy.begin(), entropy.end(), bits.data());
  bits.data()[32] = sha256_digest(ByteView(entropy.data(), entropy.size()))[0];
  std::vector<std::string> words;
  words.reserve(kRecoveryPhraseWords);
  for (size_t w = 0; w < kRecoveryPhraseWords; ++w) {
    uint32_t index = 0;
    for (size_t b = 0; b < 11; ++b) {
      size_t bit = w * 11 + b;
      index = (index << 1) | ((bits.data()[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    words.emplace_back(kWords[index]);
  }
  return RecoveryPhrase(std::move(words));
}

Result<SecretArray<32>, Bip39Error> bip39_entropy_from_mnemonic(std::string_view phrase) {
  std::vector<uint16_t> indices;
  size_t start = 0;
  while (start <= phrase.size()) {
    size_t end = phrase.find(' ', start);
    if (end == std::string_view::npos) end = phrase.size();
    std::string_view word = phrase.substr(start, end - start);
    if (indices.size() == kRecoveryPhraseWords) return std::unexpected(Bip39Error::WordCount);
    auto index = bip39_index(word);
    if (!index) {
      secure_wipe(indices.data(), indices.size() * sizeof(uint16_t));
      return std::unexpected(word.empty() ? Bip39Error::WordCount : Bip39Error::UnknownWord);
    }
    indices.push_back(*index);
    start = end + 1;
  }
  if (indices.size() != kRecoveryPhraseWords) {
    secure_wipe(indices.data(), indices.size() * sizeof(uint16_t));
    return std::unexpected(Bip39Error::WordCount);
  }
  SecretArray<33> bits;
  for (size_t w = 0; w < kRecoveryPhraseWords; ++w)
    for (size_t b = 0; b < 11; ++b) {
      size_t bit = w * 11 + b;
      if ((indices[w] >> (10 - b)) & 1u) bits.data()[bit / 8] |= uint8_t(0x80u >> (bit % 8));
    }
  secure_wipe(indices.data(), indices.size() * sizeof(uint16_t));
  SecretArray<32> entropy(std::span<const uint8_t, 32>(bits.data(), 32));
  if (sha256_digest(entropy.view())[0] != bits.data()[32]) return std::unexpected(Bip39Error::Checksum);
  return entropy;
}

}  // namespace zuvo
