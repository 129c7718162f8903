// fuzz-deps: zuvo_protocol
// Decodes arbitrary bytes as "vault.meta". Whatever decodes must encode back
// to the same bytes in its own layout, and the unlock upgrades never fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"

namespace {
constexpr std::array<uint8_t, 32> kRoot = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                           7, 8, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4};
constexpr std::array<uint8_t, 16> kValue = {};

bool same(const zuvo::Bytes& a, zuvo::ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvo::ByteView in(data, size);
  auto meta = zuvo::parse_vault_meta(in);
  if (meta && size >= 4) {
    if (std::memcmp(data, "ZUV5", 4) == 0 && !same(zuvo::encode_vault_meta_v2(*meta), in))
      std::abort();
    if (std::memcmp(data, "ZUV1", 4) == 0 && !same(zuvo::encode_vault_meta_v1(*meta), in))
      std::abort();
  }
  if (auto ext = zuvo::parse_vault_meta_ext(in)) {
    uint8_t gen = zuvo::vault_meta_generation(in);
    if (gen != zuvo::kMetaGeneration7) {
      auto back = zuvo::encode_vault_meta_ext(gen, *ext, std::nullopt);
      if (!back || !same(*back, in)) std::abort();
    }
  }
  if (auto g7 = zuvo::decode_meta_gen7(in)) {
    auto back = zuvo::encode_vault_meta_gen7(g7->ext, g7->person_wrap);
    if (!back || !same(*back, in)) std::abort();
  }
  auto up = zuvo::upgrade_vault_meta_membership(kRoot, kValue, kValue, in);
  if (!meta && !same(up, in)) std::abort();  // undecodable bytes stay as they are
  (void)zuvo::upgrade_vault_meta_person_binding(kRoot, kValue, kValue, in);
  return 0;
}
