// The move of a vault owned by one person into shared form.
//
// A group key with epoch 1 is minted; the items key is wrapped under it, the
// group key is wrapped for the owner, a roster signed by the owner's person
// key is sealed under it, and "vault.meta" becomes "ZUV6". Every singleton
// store is re-sealed from owner-tier to group-tier subkeys: staged as
// "<name>.b2btmp", then committed by writing ".b2b-migration-journal", then
// moved into place by finish_b2b_journal. A stop before the journal leaves
// the single-owner vault untouched (the next unlock sweeps the staging
// names); a stop after it is completed by the next unlock.
//
// The vault's folder and keys come from one read of its slot (an
// `ActiveVault` whose guard is held), and the check that it is not shared
// yet is made while that guard is held; the key copies it was given are
// wiped. The other files: journal.h, reseal.h, adopt.h (what the unlock
// settles); the wrap subkeys are in protocol/vault_meta_v0_2.h, the sealed
// roster in protocol/group_records.h.
//
// The sync command core/plugins/sync/membership/shared_migration.h calls
// run_b2b_migration. The test program tests/migrate_driver/
// (zuvo_migrate_driver) unlocks a vault as the program does and runs it; its
// test hooks kill it after the N-th folder-changing storage operation or
// after a delay, for crash tests.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "core/plugins/vault_migrate/journal.h"
#include "core/session/person.h"
#include "core/session/slots.h"
#include "core/vault_io.h"
#include "protocol/person_key.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::vault_migrate {

inline constexpr uint64_t kMigratedGroupKeyEpoch = 1;

struct MigrationOutcome {
  Key32 group_key;              // the caller installs it in the slot
  Digest32 meta_digest{};       // SHA-256 of the "ZUV6" vault.meta written
  uint8_t stores_migrated = 0;  // 0..8
};

// Who migrates: the unlocked person's key pair (signs the roster and the
// group packages, fills the owner's row), id and display name.
struct MigrationOwner {
  const PersonKeypair& keypair;
  PersonId person_id{};
  std::string display_name;
};

// `vault` must hold its slot's read guard and its folder, and carry the
// owner key (it is the single-owner vault's slot). The guard stays held;
// every key copy in `vault` is wiped when the migration returns, on every
// path. Errors:
//   AlreadyShared  "vault.meta" is already "ZUV6"; nothing changed
//   InvalidRecord  vault.meta short, of another generation than "ZUV5", not
//                  parsing, or naming other keys than the slot's; a bad
//                  membership roster or member key; a record over its limit;
//                  a digest mismatch while completing
//   Crypto         a wrap, seal, open, signature or package failed (also a
//                  store that does not open under the owner tier)
//   Randomness     the random source failed
//   Io             a vault file could not be read or written
// Steps up to the re-seal run without the quiesce lock; from the re-seal of
// the first store to the removal of the journal it is held exclusively.
//
// `meta_written`, when given, runs once the new vault.meta is written and
// before the journal is removed: what the caller records about the move
// there survives a stop, because a journal left behind is finished again,
// by an unlock that does the same.
using MetaWritten = std::function<asio::awaitable<void>()>;
asio::awaitable<Result<MigrationOutcome, MigrationStepError>> run_b2b_migration(ActiveVault& vault, VaultIo& io,
                                                                               const MigrationOwner& owner,
                                                                               const MetaWritten& meta_written = {});

}  // namespace zuvo::vault_migrate
