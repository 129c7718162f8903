// What outside (MCP) connections may see of the open vault: the access scope
// (a copy of the preferences and one snapshot of the note table), the folder
// sets derived from it, and each grant's effective values. Everything but
// `mcp_access_scope` is pure and works on the copies.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/prefs.h"

namespace zuvo::mcp {

using KeySet = std::set<std::string>;

struct McpAccessScope {
  Prefs prefs;
  vault_indices::IndicesMap notes;
};

enum class McpViewError : uint8_t { VaultLocked, Io };
// "vaultLocked", "io".
const char* name(McpViewError e);

// The focused slot must be Unlocked; then the active vault's preferences and
// one copy of the note table. No lock is held afterwards.
asio::awaitable<Result<McpAccessScope, McpViewError>> mcp_access_scope(VaultRuntimeState& state,
                                                                      const VaultPathProvider& provider, VaultIo& io,
                                                                      vault_indices::VaultIndicesState& indices);

inline constexpr uint32_t kReadBudgetNotes = 300;
inline constexpr uint64_t kReadBudgetWindowSecs = 900;

// k is in E, or some key of E is its byte prefix: the root key in E covers
// every folder.
using prefs::covered;
using prefs::granted;
// e names a folder of F, or something below it; the root key is present
// whenever F holds any folder.
bool present(const std::string& exclusion, const KeySet& folders);
// The key of a note's folder (the root key for none).
std::string note_folder_key(const std::optional<std::string>& folder);


struct ConnectionScope {
  std::string name;
  KeySet excluded;
  std::set<std::string> disabled;
  bool current = false;  // an exclude grant
  bool legacy = false;   // a folders grant
};
// The AI exclusions, then the CLI exclusions, as stored.
std::vector<std::string> vault_exclusions(const Prefs& prefs);
ConnectionScope connection_scope(std::string_view name, const McpGrants& grants,
                                 const std::vector<std::string>& extra_excluded);

// Write folders of an exclude grant, less those its exclusions cover.
KeySet effective_write_folders(const McpConnectionGrant& grant, const ConnectionScope& scope);
// Live notes by the key of their folder: the note table walked once, so each
// grant's count runs over the folders, not the notes.
using FolderNoteCounts = std::map<std::string, size_t>;
FolderNoteCounts live_notes_by_folder(const McpAccessScope& scope);
size_t visible_note_count(const FolderNoteCounts& counts, const KeySet& excluded);

// The vault's folder keys with their ancestors: live notes' folders and the
// deliberate folders, less the archived ones unless `with_archived`.
KeySet vault_folder_keys(const McpAccessScope& scope, const FolderNoteCounts& counts, bool with_archived);

// Whether a stored request can still be acted on by the user.
bool request_actionable(const McpAccessRequest& request, const McpGrants& grants,
                        const std::vector<std::string>& extra_excluded);

// The thirteen tools in catalogue order; the five write verbs.
const std::vector<std::string_view>& tool_table();
bool is_known_verb(std::string_view name);
bool is_write_verb(std::string_view name);

}  // namespace zuvo::mcp
