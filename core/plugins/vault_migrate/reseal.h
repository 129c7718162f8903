// Re-sealing one singleton store record from one key tier to another: the
// step the move into shared form (owner key to group key) and a group-key
// rotation (previous to next group key) run for each store file.
//
// Each store is opened with its own opener under the old tier's subkey and
// sealed with its own sealer under the new tier's subkey, both derived with
// the store's label; the record forms written are "ZUP5", "ZUS1", "ZUC5",
// "ZUW1", "ZUD5", "ZUI1", "ZUT5" and "ZUG1". Nothing is logged: the caller
// decides what a failure means.
#pragma once

#include <string_view>

#include "core/plugins/vault_migrate/journal.h"
#include "protocol/aead.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo::vault_migrate {

// `file_name` is one of kMigratedStores, else InvalidRecord (nothing is
// opened). `source_group_tier` clear: the old subkey is derived in the owner
// family; set: in the group family. The new subkey is always group family.
// Crypto when the record does not open under the old subkey or cannot be
// sealed. A dictionary record keeps kind byte 1, any other becomes 2.
Result<Bytes, MigrationStepError> reseal_singletons_b2b(std::string_view file_name, ByteView sealed,
                                                        bool source_group_tier, KeyView old_key, KeyView new_key,
                                                        const AccountHash& vault_id);

}  // namespace zuvo::vault_migrate
