/*
 * Turns one sealed store record into the same content sealed under another key, choosing the work
 * from a fixed table. A file name selects a row, and the row gives the opener and sealer pair to
 * use and the two labels for subkey derivation. Both subkeys are derived first; a switch then
 * passes a matching open step and seal step to one helper, which folds their failures into a
 * single error. No state is kept between calls and no file is touched: bytes come in and bytes go
 * out.
 */
#include "core/plugins/vault_migrate/reseal.h"

#include "core/plugins/attachments/catalog.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/themes/store.h"
#include "core/plugins/vault_indices/indices_persist.h"
#include "core/sealed_text_store.h"
#include "core/search/persist/search_sealed.h"
#include "protocol/context_labels.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/subkey.h"

namespace zuvo::vault_migrate {

namespace {

// Selects the opener and sealer in reseal_store. A new value needs both a row in kRows and a case
// in that switch.
enum class Store { Prefs, Search, Attachments, Workspace, Dictionary, Indices, Themes, Graph };

struct StoreRow {
  std::string_view name;
  Store store;
  SubkeyLabel owner_label;  // owner family (table A)
  size_t group_index;       // group family (table B)
};

// The order of kMigratedStores.
constexpr StoreRow kRows[] = {
    {"vault.prefs", Store::Prefs, SubkeyLabel::Prefs, group_subkey::kPrefs},
    {"vault.search", Store::Search, SubkeyLabel::SearchIndex, group_subkey::kSearchIndex},
    {"vault.attachments", Store::Attachments, SubkeyLabel::AttachmentsCatalog, group_subkey::kAttachmentsCatalog},
    {"vault.workspace", Store::Workspace, SubkeyLabel::SessionState, group_subkey::kSessionState},
    {"vault.dictionary", Store::Dictionary, SubkeyLabel::PersonalDictionary, group_subkey::kPersonalDictionary},
    {"vault.indices", Store::Indices, SubkeyLabel::VaultIndices, group_subkey::kVaultIndices},
    {"vault.themes", Store::Themes, SubkeyLabel::CustomThemes, labels::kGroupIndexCustomThemes},
    {"vault.graph", Store::Graph, SubkeyLabel::GraphLayout, labels::kGroupIndexGraphLayout},
};
// Together with the order check below, this proves that each name in kMigratedStores has a row, so
// the lookup fails just for names outside that list.
static_assert(std::size(kRows) == kMigratedStores.size());
// These labels exist under two spellings. If the numbers drifted apart, code using one spelling
// would derive a different subkey from code using the other, and records sealed by one would not
// open for the other.
static_assert(size_t(SubkeyLabel::CustomThemes) == labels::kOwnerIndexCustomThemes);
static_assert(size_t(SubkeyLabel::GraphLayout) == labels::kOwnerIndexGraphLayout);
static_assert(group_subkey::kCustomThemes == labels::kGroupIndexCustomThemes);
static_assert(group_subkey::kGraphLayout == labels::kGroupIndexGraphLayout);

// Compares names position by position, at compile time through the assertion below. Swapping the
// prefs and search rows, for example, returns false at i = 0 and stops the build.
constexpr bool rows_follow_store_order() {
  for (size_t i = 0; i < kMigratedStores.size(); ++i)
    if (kRows[i].name != kMigratedStores[i]) return false;
  return true;
}
static_assert(rows_follow_store_order());

constexpr size_t kDictionaryKindOffset = 5;

// Opens with `open` (any failure is Crypto), then seals with `seal`.
template <typename Open, typename Seal>
Result<Bytes, MigrationStepError> carry(Open open, Seal seal) {
  // The opener's own error is dropped here, which lets openers with different error types share
  // this helper.
  auto plain = open();
  if (!plain) return std::unexpected(MigrationStepError::Crypto);
  auto sealed = seal(*plain);
  if (!sealed) return std::unexpected(MigrationStepError::Crypto);
  return std::move(*sealed);
}

Result<Bytes, MigrationStepError> reseal_store(const StoreRow& row, ByteView in, KeyView from, KeyView to,
                                               const AccountHash& vault) {
  // A view into `vault`, not a copy: some codecs take the hash object and others these bytes, and
  // both must name the same vault when opening and sealing.
  Id16View id = vault.span();
  switch (row.store) {
    case Store::Prefs:
      return carry([&] { return prefs::open_prefs_blob(from, vault, in); },
                   [&](const auto& p) { return prefs::seal_prefs_blob(true, to, vault, p); });
    case Store::Search:
      return carry([&] { return search::open_search_index_blob(from, vault, in); },
                   [&](const SecretBytes& p) { return search::seal_search_index_blob(to, vault, p.view()); });
    case Store::Attachments:
      return carry([&] { return attachments::decode_attachments_catalog(from, id, in); },
                   [&](const auto& c) {
                     return attachments::seal_attachments_catalog(true, to, id, c);
                   });
    case Store::Workspace:
    case Store::Graph: {
      // Both stores use the same text codec and differ just in the kind, so one choice has to
      // serve the open and the seal alike.
      const SealedTextKind& kind = row.store == Store::Workspace ? kWorkspaceTextKind : kGraphLayoutTextKind;
      return carry([&] { return open_sealed_text_blob(kind, from, id, in); },
                   [&](const SecretBytes& p) { return seal_sealed_text_blob(kind, to, id, p.view()); });
    }
    case Store::Dictionary: {
      // Read from the sealed record before it is opened. The size test comes first so that a
      // record of five bytes or fewer is not read past its end; it gets 2 here.
      uint8_t kind = in.size() > kDictionaryKindOffset && in[kDictionaryKindOffset] == 1 ? 1 : 2;
      return carry(
          [&]() -> Result<SecretBytes, BlobOpenError> {
            // The record's magic decides which form the opener is told to expect, so both older
            // and newer records can be carried over.
            auto form = blob_form_from_magic(in, kDictionaryBlob);
            if (!form) return std::unexpected(form.error());
            return open_personal_dictionary_blob(*form == BlobForm::V2, from, id, in);
          },
          [&](const SecretBytes& p) { return reseal_dictionary_blob(true, to, id, p.view(), kind); });
    }
    case Store::Indices:
      return carry([&] { return vault_indices::open_vault_indices_blob(from, vault, in); },
                   [&](const SecretBytes& p) { return vault_indices::seal_vault_indices_blob(to, vault, p.view()); });
    case Store::Themes:
      return carry([&] { return themes::open_custom_themes_blob(from, id, in); },
                   [&](const SecretBytes& p) { return themes::seal_custom_themes_blob(true, to, id, p.view()); });
  }
  // Each enumerator returns above, so this is reached just for a value outside the enum.
  return std::unexpected(MigrationStepError::InvalidRecord);
}

}  // namespace

Result<Bytes, MigrationStepError> reseal_singletons_b2b(std::string_view file_name, ByteView sealed,
                                                        bool source_group_tier, KeyView old_key, KeyView new_key,
                                                        const AccountHash& vault_id) {
  const StoreRow* row = nullptr;
  for (const StoreRow& r : kRows)
    if (r.name == file_name) row = &r;
  if (row == nullptr) return std::unexpected(MigrationStepError::InvalidRecord);
  // With the flag clear, "vault.themes" is derived by its owner label CustomThemes; with it set,
  // by kGroupIndexCustomThemes. The wrong flag gives a different subkey, and the open then ends as
  // Crypto.
  Key32 from = source_group_tier ? derive_subkey_v2_for(old_key, row->group_index)
                                 : derive_subkey_v2(old_key, row->owner_label);
  Key32 to = derive_subkey_v2_for(new_key, row->group_index);
  return reseal_store(*row, sealed, from.span(), to.span(), vault_id);
}

}  // namespace zuvo::vault_migrate
