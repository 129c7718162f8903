// Reads the generation of a "vault.meta" from its magic.
#include "protocol/vault_meta_generation.h"

#include <array>

namespace zuvo {
namespace {

// Turns a record's first four bytes into a generation by their position in this table, and back;
// the order must follow the enumerators of VaultMetaGeneration, because both directions cast
// between index and enumerator.
constexpr std::array<std::string_view, 5> kMagics = {"ZUV1", "ZUV5", "ZUV6", "ZUV7", "ZUV8"};

}  // namespace

std::optional<VaultMetaGeneration> read_vault_meta_generation(ByteView meta) {
  if (meta.size() < 4) return std::nullopt;
  const std::string_view magic(reinterpret_cast<const char*>(meta.data()), 4);
  for (size_t i = 0; i < kMagics.size(); ++i)
    if (magic == kMagics[i]) return static_cast<VaultMetaGeneration>(i);
  return std::nullopt;
}

std::string_view vault_meta_magic(VaultMetaGeneration generation) {
  return kMagics[static_cast<size_t>(generation)];
}

bool vault_meta_is_v2_family(ByteView meta) {
  auto g = read_vault_meta_generation(meta);
  return g && is_v2_family(*g);
}

bool vault_meta_is_extended(ByteView meta) {
  auto g = read_vault_meta_generation(meta);
  return g && is_extended(*g);
}

bool vault_meta_is(ByteView meta, VaultMetaGeneration generation) {
  // An unreadable record gives an empty optional, which equals no generation, so the answer is
  // false.
  return read_vault_meta_generation(meta) == generation;
}

}  // namespace zuvo
