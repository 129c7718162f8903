// The vault registry {base}/vaults/registry.json, the minting of new vault
// ids, the listing of the vault folders on disk (list_vault_dirs), and the
// start-up sweep of vault folders left without any file.
//
// The folders are the truth: a registry that disagrees with them is
// rewritten, one that cannot be read is replaced. The file is compact JSON
// with sorted keys, written in place:
//   {"vaults":[{"id":"<uuid>","last_unlock":<ms>|null}],"version":1}
// All functions are synchronous and use the file system directly.
#pragma once

#include <array>
#include <string_view>

#include <optional>
#include <vector>
#include <filesystem>

#include "core/paths.h"
#include "protocol/protocol_error.h"

namespace zuvo {

struct RegistryEntry {
  std::optional<uint64_t> last_unlock;  // ms since the Unix epoch
  VaultId id;
  bool operator==(const RegistryEntry&) const = default;
};

inline constexpr std::string_view kRegistryFileName = "registry.json";

Path vault_registry_path(const Path& base);

// A fresh UUIDv7 (process-wide counter keeps ids increasing within one
// millisecond), re-drawn until {base}/vaults/{id} does not exist; Csprng
// when the random source fails.
Result<VaultId, ProtocolError> mint_vault_dir(const Path& base);
// The same with another source of identifiers (tests force collisions).
Result<VaultId, ProtocolError> mint_vault_dir(const Path& base, Result<VaultId, ProtocolError> (*draw)());

// A new UUIDv7 from the process-wide generator (no folder check); Csprng
// when the random source fails (never an id with predictable bits).
Result<VaultId, ProtocolError> new_uuid_v7();

// The registry's entries parsed from `bytes`, or nothing when the text is
// not a valid registry (one bad entry rejects the whole file).
std::optional<std::vector<RegistryEntry>> parse_vault_registry(ByteView bytes);
std::string encode_vault_registry(const std::vector<RegistryEntry>& entries);

// One entry per vault on disk, in the given order, with the registry's
// last_unlock; rewrites the file when it does not match (errors ignored).
std::vector<RegistryEntry> load_vault_registry(const Path& base, const std::vector<VaultId>& vaults_on_disk);

Result<void, IoError> save_vault_registry(const Path& base, const std::vector<RegistryEntry>& entries);

// The top-level files and folders that make a folder a vault's. A temporary
// of write_file_atomic ("<name>.tmp.<16 hex>", is_atomic_tmp_name) is a
// leftover of an interrupted write, never vault content: the listing, the
// creation and migration checks and the sweep below all read it so.
inline constexpr std::array<std::string_view, 4> kVaultArtifactFiles = {"vault.meta", "vault.meta.incoming",
                                                                         "vault.prefs", "vault.attachments"};
inline constexpr std::array<std::string_view, 3> kVaultArtifactFolders = {"notes", "attachments", "snapshots"};

// Removes vault folders under {base}/vaults whose tree holds no file.
// Atomic-write temporaries (leftovers of interrupted writes) do not count
// as files and are removed with the tree.
void sweep_vault_leftovers(const Path& base);

// Whether the tree holds a file other than an atomic-write temporary; a
// tree that cannot be fully examined counts as holding one.
bool tree_has_file(const Path& dir);
// Removes a tree that holds no file: temporaries and empty folders only.
void remove_empty_tree(const Path& dir);

// The folders under {base}/vaults named by a vault id, in id order;
// `has_meta` when the folder holds vault artifacts and a "vault.meta".
struct VaultDirEntry {
  std::filesystem::path path;
  VaultId id;
  bool has_meta = false;
};
std::vector<VaultDirEntry> list_vault_dirs(const std::filesystem::path& base);

}  // namespace zuvo
