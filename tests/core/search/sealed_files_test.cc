// Tests of the sealed search and indices files.
#include <gtest/gtest.h>

#include "core/plugins/vault_indices/indices_persist.h"
#include "core/search/persist/search_sealed.h"
#include "core/search/search_fixtures.h"

namespace zuvo {
namespace {

// Seals a search snapshot and a note indices payload under a key and a vault hash, then opens them
// with the right and with wrong ones. A file loads only if the key, the vault and every byte
// checked here match; otherwise the loader returns no value. Keys and vaults are one byte
// repeated, so a test can change one input and keep the rest.
std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return k;
}

AccountHash vault_of(std::uint8_t b) {
  AccountHash v;
  v.bytes.fill(b);
  return v;
}

TEST(SearchSealedFiles, AssociatedDataLengths) {
  // The associated data goes into the seal's authentication, so with a different layout files
  // already written would no longer open.
  EXPECT_EQ(search::search_index_aad(vault_of(1)).size(), 46u);
}

TEST(SearchSealedFiles, SnapshotOpensOnlyForItsVaultAndKey) {
  const auto key = key_of(1);
  search::SearchIndex index;
  const search::testing::FixedDetector none;
  search::index_document(index, {"n", "Caf\u00E9", "body words"}, none);
  search::Manifest manifest;
  manifest["n"].fill(9);
  const auto file = search::encode_search_snapshot(key, vault_of(1), manifest, index).value();
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "ZUS1");
  EXPECT_EQ(file[5], 1);

  const auto loaded = search::load_search_snapshot(key, vault_of(1), file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(search::testing::view_of(loaded->index), search::testing::view_of(index));
  EXPECT_EQ(loaded->manifest, manifest);

  // Each check changes one thing: the vault, the key, the last byte, and the length. All four give
  // the same empty result.
  EXPECT_FALSE(search::load_search_snapshot(key, vault_of(2), file).has_value());
  EXPECT_FALSE(search::load_search_snapshot(key_of(2), vault_of(1), file).has_value());
  // Works on a copy, because the intact file is needed again below.
  Bytes flipped = file;
  flipped.back() ^= 1;
  EXPECT_FALSE(search::load_search_snapshot(key, vault_of(1), flipped).has_value());
  EXPECT_FALSE(search::load_search_snapshot(key, vault_of(1), ByteView(file.data(), file.size() - 1)).has_value());

  // Every write draws a fresh nonce, so every file has its own fingerprint.
  const auto again = search::encode_search_snapshot(key, vault_of(1), manifest, index).value();
  EXPECT_NE(search::header_fingerprint(file), search::header_fingerprint(again));
}

TEST(SearchSealedFiles, IndicesFileOpensOnlyForItsVault) {
  const auto key = key_of(3);
  vault_indices::NoteIndices entry;
  entry.title = "T";
  const vault_indices::IndicesMap notes = {{"a", entry}};
  vault_indices::NonceMap nonces;
  nonces["a"].fill(4);
  const auto file = vault_indices::encode_vault_indices_payload(key, vault_of(5), nonces, notes).value();
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "ZUI1");
  EXPECT_EQ(file[5], 3);
  const auto payload = vault_indices::load_indices_payload(key, vault_of(5), file);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->notes, notes);
  EXPECT_EQ(payload->nonces, nonces);

  // Another vault's file counts as missing: hydration empties the table and
  // reports every note stale.
  EXPECT_FALSE(vault_indices::load_indices_payload(key, vault_of(6), file).has_value());
  vault_indices::VaultIndicesState state;
  // "x" is there so that emptying the table can be seen. It isn't among the current nonces, so it
  // isn't reported as stale.
  vault_indices::apply_note_indices(state, "x", entry);
  const auto stale = vault_indices::hydrate_indices(state, {}, nonces, vault_of(6));
  EXPECT_EQ(stale, std::vector<std::string>{"a"});
  EXPECT_TRUE(vault_indices::indices_snapshot(state).empty());
}

}  // namespace
}  // namespace zuvo
