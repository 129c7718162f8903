// The generation of a "vault.meta" as its magic announces it.
#include <gtest/gtest.h>

#include <string>

#include "protocol/vault_meta_generation.h"

namespace zuvo {
namespace {

// Checks that the first four bytes of a record decide its generation and its two family flags,
// whatever follows them. Each case runs through the three readers, and a known generation is also
// mapped back to its magic. The view returned here does not own its bytes, so the string must
// outlive it.
ByteView bytes(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(VaultMetaGeneration, EveryMagicAndItsFamily) {
  using G = VaultMetaGeneration;
  struct Case {
    std::string meta;
    std::optional<G> generation;
    bool v2_family;
    bool extended;
  };
  // "ZUV" and the empty string are shorter than a magic and yield no generation rather than an
  // error.
  const Case cases[] = {
      {"ZUV1" + std::string(341, '\0'), G::Zuv1, false, false},
      {"ZUV5", G::Zuv5, true, false},
      {"ZUV6rest", G::Zuv6, true, true},
      {"ZUV7", G::Zuv7, true, true},
      {"ZUV8", G::Zuv8, true, true},
      {"ZUV2", std::nullopt, false, false},
      {"ZUV9", std::nullopt, false, false},
      {"zuv5", std::nullopt, false, false},
      {"ZUV", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta.substr(0, 4));
    EXPECT_EQ(read_vault_meta_generation(bytes(c.meta)), c.generation);
    EXPECT_EQ(vault_meta_is_v2_family(bytes(c.meta)), c.v2_family);
    EXPECT_EQ(vault_meta_is_extended(bytes(c.meta)), c.extended);
    if (c.generation) {
      EXPECT_EQ(vault_meta_magic(*c.generation), c.meta.substr(0, 4));
      EXPECT_TRUE(vault_meta_is(bytes(c.meta), *c.generation));
    }
  }
}

}  // namespace
}  // namespace zuvo
