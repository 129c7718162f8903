// BIP-39 mnemonics over the English word list: 16, 20, 24, 28 or 32 bytes
// of entropy give 12, 15, 18, 21 or 24 words (11 bits a word; the last word
// carries the first entropy-bits/32 bits of SHA-256 over the entropy as the
// checksum). The recovery phrase is the 24-word form of 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr size_t kBip39WordCount = 2048;
inline constexpr size_t kRecoveryPhraseWords = 24;

// Word i of the English list (i < 2048).
std::string_view bip39_word(size_t index);
// The index of a word of the list, none for any other text.
std::optional<uint16_t> bip39_index(std::string_view word);

// Words that wipe themselves when dropped (24 in a recovery phrase).
class RecoveryPhrase {
 public:
  RecoveryPhrase() = default;
  explicit RecoveryPhrase(std::vector<std::string> words) : words_(std::move(words)) {}
  ~RecoveryPhrase() { wipe(); }
  RecoveryPhrase(RecoveryPhrase&& o) noexcept : words_(std::move(o.words_)) { o.words_.clear(); }
  RecoveryPhrase& operator=(RecoveryPhrase&& o) noexcept {
    if (this != &o) {
      wipe();
      words_ = std::move(o.words_);
      o.words_.clear();
    }
    return *this;
  }
  RecoveryPhrase(const RecoveryPhrase&) = delete;
  RecoveryPhrase& operator=(const RecoveryPhrase&) = delete;

  const std::vector<std::string>& words() const { return words_; }
  // The words joined by single spaces.
  SecretBytes joined() const;
  void wipe() noexcept;

 private:
  std::vector<std::string> words_;
};

RecoveryPhrase bip39_mnemonic_from_entropy(std::span<const uint8_t, 32> entropy);

enum class Bip39Error : uint8_t { WordCount, UnknownWord, Checksum };
// The 32 bytes of entropy of 24 words separated by single spaces.
Result<SecretArray<32>, Bip39Error> bip39_entropy_from_mnemonic(std::string_view phrase);

// The same codec at every size: entropy of another length answers WordCount;
// a phrase of another word count (12, 15, 18, 21 or 24) too.
Result<RecoveryPhrase, Bip39Error> bip39_mnemonic_of(ByteView entropy);
Result<SecretBytes, Bip39Error> bip39_entropy_of(std::string_view phrase);

}  // namespace zuvo
