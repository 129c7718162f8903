// fuzz-deps: zuvo_protocol
// Decodes arbitrary bytes as a vault head body and as a MAC-form record.
// A body that decodes must encode back to the same bytes. The bytes are also
// given their MAC under the fixed key, so the decoder behind the MAC check
// sees them: the MAC form verifies exactly when the body decodes as kind 1,
// to the same head.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/subkey.h"
#include "protocol/vault_head.h"

namespace {
constexpr std::array<uint8_t, 32> kKey = {0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
                                          0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42,
                                          0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a,
                                          0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvo::ByteView in(data, size);
  for (uint8_t kind : {1, 2, 3}) {
    auto head = zuvo::parse_vault_head(in, kind);
    if (!head) continue;
    auto back = zuvo::encode_vault_head_body(*head);
    if (!back || back->size() != size || std::memcmp(back->data(), data, size) != 0) std::abort();
  }
  {
    zuvo::Key32 mac_key = zuvo::derive_subkey_v1(kKey, zuvo::SubkeyLabel::VaultHeadMac);
    const auto mac = zuvo::hkdf_sha256_extract(mac_key.view(), in);
    zuvo::Bytes record(data, data + size);
    record.insert(record.end(), mac.begin(), mac.end());
    auto verified = zuvo::verify_vault_head_mac(kKey, record);
    auto plain = zuvo::parse_vault_head(in, zuvo::kVaultHeadMacKind);
    if (verified.has_value() != plain.has_value() || (verified && *verified != *plain)) std::abort();
  }
  if (auto verified = zuvo::verify_vault_head_mac(kKey, in)) {
    auto rebuilt = zuvo::vault_head_digest(*verified, kKey);
    if (!rebuilt || rebuilt->record.size() != size ||
        std::memcmp(rebuilt->record.data(), data, size) != 0)
      std::abort();
  }
  return 0;
}
