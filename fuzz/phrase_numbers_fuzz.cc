// fuzz-deps: zuvo_core
// Typed recovery phrases and account numbers: the phrase normaliser, the
// BIP-39 decoder (what decodes encodes back to words that decode to the same
// entropy) and the account-number reader (what parses, parses again from its
// display form to the same number).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/lifecycle.h"
#include "protocol/account_number.h"
#include "protocol/bip39.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto n = zuvo::parse_account_number(text)) {
    auto again = zuvo::parse_account_number(n->display);
    if (!again || again->canonical != n->canonical || again->hash != n->hash) std::abort();
  }
  const zuvo::SecretBytes phrase = zuvo::lifecycle::normalize_phrase(zuvo::ByteView(data, size));
  const std::string_view normal(reinterpret_cast<const char*>(phrase.view().data()), phrase.size());
  for (std::string_view p : {text, normal}) {
    auto entropy = zuvo::bip39_entropy_from_mnemonic(p);
    if (!entropy) continue;
    zuvo::RecoveryPhrase words = zuvo::bip39_mnemonic_from_entropy(entropy->span());
    const zuvo::SecretBytes joined = words.joined();
    auto back = zuvo::bip39_entropy_from_mnemonic(
        std::string_view(reinterpret_cast<const char*>(joined.view().data()), joined.size()));
    if (!back || !(*back == *entropy)) std::abort();
  }
  return 0;
}
