// The migration journal ".b2b-migration-journal" (layout in
// protocol/b2b_journal_format.h) and its completion.
//
// The move of a vault into shared form stages every new store file as
// "<name>.b2btmp", then writes the journal: that write is the commit point.
// Whoever finds a journal later completes the moves from it with
// finish_b2b_journal, any number of times, with the same result. A staged or
// final file whose SHA-256 differs from its entry is never moved or trusted.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault_io.h"
#include "protocol/b2b_journal_format.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::vault_migrate {

inline constexpr std::string_view kJournalFileName = kB2bJournalFileName;
inline constexpr std::string_view kStagingSuffix = kB2bStagingSuffix;

// The eight store files, in their fixed order (protocol/b2b_journal_format.h).
using ::zuvo::kMigratedStores;
bool is_migrated_store(std::string_view name);

// Failure of the migration into shared form and of the journal completion.
// The codes are fixed (1 is unused); the completion's success is code 6.
enum class MigrationStepError : uint8_t {
  AlreadyShared = 0,  // "vault.meta" is already "ZUV6"; nothing changed
  InvalidRecord = 2,  // a record that does not parse or encode, an unknown store, a digest mismatch
  Crypto = 3,
  Randomness = 4,
  Io = 5,  // a vault file could not be read, written or removed
};
inline constexpr uint8_t kJournalCompletedCode = 6;
std::string_view migration_step_error_name(MigrationStepError error);

using Digest32 = std::array<uint8_t, 32>;

// A store's final path and its new sealed bytes.
struct StagedStore {
  Path path;
  Bytes bytes;
};

struct B2bJournalEntry {
  std::string name;  // the store's file name, e.g. "vault.prefs"
  Digest32 digest{};  // SHA-256 of the staged bytes
  bool operator==(const B2bJournalEntry&) const = default;
};

struct B2bJournal {
  Bytes new_meta;  // the "ZUV6" vault.meta, exactly as it will be written
  std::vector<B2bJournalEntry> entries;
  bool operator==(const B2bJournal&) const = default;
};

// The staging path: same folder, ".b2btmp" appended to the file name.
Path b2btmp_path(const Path& path);

// One entry per staged store, in order. A file name that is absent or not
// UTF-8 becomes the empty name (which no journal then accepts).
std::vector<B2bJournalEntry> journal_entries_from_staged(const std::vector<StagedStore>& staged);

// InvalidRecord when the vault.meta is 2^32 bytes or more, there are more
// than 65,535 entries or a name is longer than 255 bytes.
Result<Bytes, MigrationStepError> encode_b2b_journal(const B2bJournal& journal);

// Strict: every field inside the data, the vault.meta an "ZUV6" record,
// every name one of kMigratedStores, nothing after the last entry.
// Every refusal is InvalidRecord.
Result<B2bJournal, MigrationStepError> decode_b2b_journal(ByteView bytes);

// Moves every staged store of the journal into place in `vault_dir`, in
// order: a present staging file is checked against its digest, written over
// the final file (atomic, durable) and removed; then the final file is
// checked against the digest. Success means every entry is in place (code
// 6). InvalidRecord for a name outside the eight or a digest mismatch (the
// mismatching staged file is not moved), Io for a failed storage operation.
// A stop leaves earlier entries complete; the next run resumes.
asio::awaitable<Result<void, MigrationStepError>> finish_b2b_journal(VaultIo& io, Path vault_dir,
                                                                    const B2bJournal& journal);

}  // namespace zuvo::vault_migrate
