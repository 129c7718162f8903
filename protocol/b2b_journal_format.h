// ".b2b-migration-journal": the commit record of a vault's move into shared
// form. Written once after every new store file is staged, it names the new
// "vault.meta" and the digest of every staged store:
//
//   0   magic "B2BJ" (4)
//   4   version 1 (1)
//   5   m = length of the new vault.meta, u32 big-endian
//   9   k = number of entries, u16 big-endian
//   11  the new vault.meta (m bytes, an "ZUV6" record)
//   11+m  k entries: name length (1), file name (UTF-8), SHA-256 of the
//         staged bytes (32)
//
// Nothing follows the last entry. The codec is core/plugins/vault_migrate/journal.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zuvo {

inline constexpr std::string_view kB2bJournalFileName = ".b2b-migration-journal";
inline constexpr std::string_view kB2bJournalMagic = "B2BJ";
inline constexpr uint8_t kB2bJournalVersion = 1;
inline constexpr size_t kB2bJournalHeaderBytes = 11;
inline constexpr size_t kB2bJournalDigestBytes = 32;
inline constexpr size_t kB2bJournalMaxNameBytes = 255;
inline constexpr size_t kB2bJournalMaxEntries = 65535;

// The store files a migration may replace, in the order of staging, of the
// journal entries and of the commit. No other name is accepted in a journal.
inline constexpr std::array<std::string_view, 8> kMigratedStores = {
    "vault.prefs",      "vault.search",  "vault.attachments", "vault.workspace",
    "vault.dictionary", "vault.indices", "vault.themes",      "vault.graph",
};
inline constexpr std::string_view kB2bStagingSuffix = ".b2btmp";

}  // namespace zuvo
