// Whether a folder holds anything of a vault: the one test that the legacy
// layout migration, its check of the staged copy and the vault creation use.
#pragma once

#include <filesystem>
#include <system_error>

#include "protocol/result.h"

namespace zuvo {

// Looked for directly inside `folder` only: "vault.meta", "vault.meta.tmp",
// "vault.meta.incoming", "vault.prefs", "vault.prefs.tmp",
// "vault.attachments", "vault.attachments.tmp" or an atomic-write temporary
// of "vault.meta", "vault.prefs" or "vault.attachments" as a regular file;
// a "notes" or "snapshots" entry with the extension "zuv"; a regular file in
// "attachments". A folder that cannot be read (or is missing) gives false;
// an error comes only from listing those three folders.
Result<bool, std::error_code> vault_artifacts_present(const std::filesystem::path& folder);

}  // namespace zuvo
