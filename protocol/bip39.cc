// BIP-39 mnemonics over the English word list.
#include "protocol/bip39.h"

#include <algorithm>

#include "protocol/hex.h"

namespace zuvo {
namespace {

// Translates between entropy and word phrases by packing the entropy and its checksum into one bit
// string, cut into 11-bit word indices. One encoder and one decoder serve both public pairs: the
// recovery pair fixes 32 bytes and 24 words, the general pair admits the other standard sizes.
// Callers check the entropy size before encoding, while decoding takes the accepted word count as
// a function. Buffers that hold secret bits are wiped or are of self-wiping types.
constexpr std::array<std::string_view, kBip39WordCount> kWords = {
#include "protocol/bip39_english.inc"
};

// The strict comparison rules out duplicates as well as disorder, so each word has one index and
// the binary search in bip39_index can find it.
constexpr bool sorted_list() {
  for (size_t i = 1; i < kWords.size(); ++i)
    if (!(kWords[i - 1] < kWords[i])) return false;
  return true;
}
static_assert(sorted_list(), "the English list is sorted, so it can be searched");

}  // namespace

// An index of 2048 or more throws std::out_of_range.
std::string_view bip39_word(size_t index) { return kWords.at(index); }

std::optional<uint16_t> bip39_index(std::string_view word) {
  // lower_bound gives the first word not less than the text, which may be a different word or the
  // end, hence both checks.
  auto it = std::lower_bound(kWords.begin(), kWords.end(), word);
  if (it == kWords.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - kWords.begin());
}

SecretBytes RecoveryPhrase::joined() const {
  size_t n = 0;
  for (const auto& w : words_) n += w.size() + 1;
  // The sum counts a space after each word, one more than needed; an empty phrase must not
  // subtract from zero.
  SecretBytes out(n == 0 ? 0 : n - 1);
  size_t at = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    if (i) out.data()[at++] = ' ';
    std::copy(words_[i].begin(), words_[i].end(), out.data() + at);
    at += words_[i].size();
  }
  return out;
}

// The characters are overwritten before clear(), which would release them with their contents
// intact. Calling it twice is harmless.
void RecoveryPhrase::wipe() noexcept {
  for (auto& w : words_)
    if (!w.empty()) secure_wipe(w.data(), w.size());
  words_.clear();
}

namespace {

bool valid_entropy_size(size_t bytes) { return bytes >= 16 && bytes <= 32 && bytes % 4 == 0; }
bool valid_word_count(size_t words) { return words >= 12 && words <= 24 && words % 3 == 0; }

// Entropy then its checksum bits, 11 bits a word.
RecoveryPhrase encode(ByteView entropy) {
  // 32 bytes give (256 + 8) / 11 = 24 words, 16 bytes give (128 + 4) / 11 = 12.
  const size_t words_count = (entropy.size() * 8 + entropy.size() / 4) / 11;
  // Room for the largest entropy, 32 bytes, and one checksum byte. A longer input would overrun
  // it, so callers must keep the size within bounds.
  SecretArray<33> bits;
  std::copy(entropy.begin(), entropy.end(), bits.data());
  bits.data()[entropy.size()] = sha256_digest(entropy)[0];
  std::vector<std::string> words;
  words.reserve(words_count);
  for (size_t w = 0; w < words_count; ++w) {
    uint32_t index = 0;
    for (size_t b = 0; b < 11; ++b) {
      // Bits are taken from the highest down: word 1 starts at bit 11, which is byte 1, shift 4.
      size_t bit = w * 11 + b;
      index = (index << 1) | ((bits.data()[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    words.emplace_back(kWords[index]);
  }
  return RecoveryPhrase(std::move(words));
}

// Words separated by single spaces, at most 24; `count_ok` accepts the count.
Result<SecretBytes, Bip39Error> decode(std::string_view phrase, bool (*count_ok)(size_t)) {
  std::vector<uint16_t> indices;
  auto fail = [&](Bip39Error e) -> Result<SecretBytes, Bip39Error> {
    secure_wipe(indices.data(), indices.size() * sizeof(uint16_t));
    return std::unexpected(e);
  };
  // Reserving the maximum keeps the vector from reallocating and leaving an unwiped copy of the
  // indices behind; the count check in the loop holds it to that size.
  indices.reserve(kRecoveryPhraseWords);
  size_t start = 0;
  // With "<=", a trailing space or an empty phrase still yields one last empty word, which is
  // refused as WordCount.
  while (start <= phrase.size()) {
    size_t end = phrase.find(' ', start);
    if (end == std::string_view::npos) end = phrase.size();
    std::string_view word = phrase.substr(start, end - start);
    // Tested before the lookup, so a 25th word gives WordCount even when it is not in the list.
    if (indices.size() == kRecoveryPhraseWords) return fail(Bip39Error::WordCount);
    auto index = bip39_index(word);
    if (!index) return fail(word.empty() ? Bip39Error::WordCount : Bip39Error::UnknownWord);
    indices.push_back(*index);
    start = end + 1;
  }
  if (!count_ok(indices.size())) return fail(Bip39Error::WordCount);
  const size_t total_bits = indices.size() * 11;
  // One bit in 33 is checksum: 24 words are 264 bits, giving 32 bytes and 8 checksum bits; 12
  // words are 132 bits, giving 16 bytes and 4.
  const size_t entropy_bytes = total_bits * 32 / 33 / 8;
  const size_t checksum_bits = entropy_bytes / 4;
  SecretArray<33> bits;
  for (size_t w = 0; w < indices.size(); ++w)
    for (size_t b = 0; b < 11; ++b) {
      size_t bit = w * 11 + b;
      if ((indices[w] >> (10 - b)) & 1u) bits.data()[bit / 8] |= uint8_t(0x80u >> (bit % 8));
    }
  secure_wipe(indices.data(), indices.size() * sizeof(uint16_t));
  SecretBytes entropy(ByteView(bits.data(), entropy_bytes));
  // Keeps the top checksum_bits of a byte: 4 gives 0xF0, 8 gives 0xFF.
  const uint8_t mask = uint8_t(0xFF00u >> checksum_bits);
  if ((sha256_digest(entropy.view())[0] & mask) != (bits.data()[entropy_bytes] & mask))
    return std::unexpected(Bip39Error::Checksum);
  return entropy;
}

bool recovery_word_count(size_t words) { return words == kRecoveryPhraseWords; }

}  // namespace

RecoveryPhrase bip39_mnemonic_from_entropy(std::span<const uint8_t, 32> entropy) {
  return encode(ByteView(entropy.data(), entropy.size()));
}

Result<SecretArray<32>, Bip39Error> bip39_entropy_from_mnemonic(std::string_view phrase) {
  auto entropy = decode(phrase, &recovery_word_count);
  if (!entropy) return std::unexpected(entropy.error());
  // recovery_word_count admitted exactly 24 words, so the entropy is 32 bytes long and the
  // fixed-size span is valid.
  return SecretArray<32>(std::span<const uint8_t, 32>(entropy->data(), 32));
}

Result<RecoveryPhrase, Bip39Error> bip39_mnemonic_of(ByteView entropy) {
  // This check also protects the 33-byte buffer in encode, which does not test the length itself.
  if (!valid_entropy_size(entropy.size())) return std::unexpected(Bip39Error::WordCount);
  return encode(entropy);
}

Result<SecretBytes, Bip39Error> bip39_entropy_of(std::string_view phrase) { return decode(phrase, &valid_word_count); }

}  // namespace zuvo
