// The in-memory table of note index entries and the queries over it. Every
// operation holds the table's lock for its whole run and hands back
// independent copies; a table whose lock is marked failed reads as empty
// and ignores writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/plugins/vault_indices/note_indices.h"
#include "core/search/poison_lock.h"
#include "protocol/vault_ids.h"

namespace zuvo::vault_indices {

// The account hash of the vault whose entries the table holds.
using IndicesVaultTag = AccountHash;

using IndicesMap = std::map<std::string, NoteIndices, std::less<>>;

// The content nonce of the note file an entry was made from.
using EntryNonce = std::array<std::uint8_t, 24>;
using EntryNonces = std::map<std::string, EntryNonce, std::less<>>;

struct IndicesTable {
  std::unordered_map<std::string, NoteIndices> entries;
  // Per entry, the nonce its note file carried when the entry was applied
  // or hydrated; absent when that is not known. A save that is not yet
  // applied leaves the entry behind its file, and this is how a persist
  // tells.
  std::unordered_map<std::string, EntryNonce> nonces;
  std::optional<IndicesVaultTag> vault;
};

class VaultIndicesState {
 public:
  VaultIndicesState() = default;
  ~VaultIndicesState();
  VaultIndicesState(const VaultIndicesState&) = delete;
  VaultIndicesState& operator=(const VaultIndicesState&) = delete;

  PoisonLock<IndicesTable> table;
};

inline constexpr std::size_t kTaskLimit = 100'000;
inline constexpr std::size_t kHeadingLimit = 1'000'000;
inline constexpr std::size_t kBlockAnchorLimit = 100'000;
inline constexpr std::size_t kEdgeLimit = 2'000'000;

struct NoteIndexSummary {
  std::string noteId;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  bool live = false;
  std::optional<std::string> trashed;
  std::optional<std::string> deleted;
  std::optional<std::string> archived;
  bool template_ = false;
  bool folderIndex = false;
  bool conflict = false;
  std::optional<std::string> conflictOf;
  bool hasSource = false;
  std::optional<std::string> kind;
  std::optional<std::string> done;
  std::optional<std::int64_t> updated;
  std::vector<TagEntry> tags;
};

struct IndexedTask {
  std::string noteId;
  std::optional<std::string> noteTitle;
  std::optional<std::string> noteFolder;
  TaskRecord task;
};

struct IndexedHeading {
  std::string noteId;
  std::string text;
  std::uint8_t level = 0;
};

struct IndexedBlockAnchor {
  std::string noteId;
  std::optional<std::string> noteTitle;
  std::optional<std::string> noteFolder;
  std::string blockId;
  std::string preview;
};

struct BacklinkCandidate {
  std::string source;
  WikilinkEdge edge;
};

struct TagTreeNode {
  std::string key;
  std::string display;
  std::uint32_t depth = 0;
  std::uint32_t directCount = 0;
  std::uint32_t subtreeCount = 0;
  bool operator==(const TagTreeNode&) const = default;
};

using EdgePair = std::pair<std::string, std::vector<WikilinkEdge>>;
using PropertyPair = std::pair<std::string, PropertyEntry>;

// `nonce`: the note file's nonce as the entry was made, when known.
void apply_note_indices(VaultIndicesState& state, std::string_view note_id, NoteIndices entry,
                        std::optional<EntryNonce> nonce = std::nullopt);
void remove_note_indices(VaultIndicesState& state, std::string_view note_id);
std::vector<NoteIndexSummary> list_note_summaries(VaultIndicesState& state);
std::vector<IndexedTask> list_tasks(VaultIndicesState& state, std::size_t limit);
std::vector<IndexedHeading> list_headings(VaultIndicesState& state, std::size_t limit);
std::vector<IndexedBlockAnchor> list_block_anchors(VaultIndicesState& state, std::size_t limit);
std::vector<EdgePair> list_all_edges(VaultIndicesState& state, std::size_t limit);
std::vector<WikilinkEdge> forward_edges(VaultIndicesState& state, std::string_view note_id);
std::vector<BacklinkCandidate> backlink_candidates(VaultIndicesState& state, std::string_view title_key);
std::vector<std::string> notes_by_tag(VaultIndicesState& state, std::string_view folded_tag);
std::vector<TagTreeNode> build_tag_tree(VaultIndicesState& state, const std::optional<std::string>& folder);
std::vector<std::string> list_property_keys(VaultIndicesState& state);
std::vector<PropertyPair> list_property_values(VaultIndicesState& state, std::string_view key);
std::vector<std::string> orphan_notes(VaultIndicesState& state);
// With `nonces`, also the entries' known nonces, read under the same lock.
IndicesMap indices_snapshot(VaultIndicesState& state, EntryNonces* nonces = nullptr);

// Hydration: the table becomes exactly `entries`, owned by `vault`, with
// `nonces` the entries known to match their files.
void replace_note_indices(VaultIndicesState& state, IndicesMap entries,
                          std::optional<IndicesVaultTag> vault, EntryNonces nonces = {});
// Lock clean-up: wipes and empties the table and forgets its vault.
void clear_vault_indices(VaultIndicesState& state);
std::optional<IndicesVaultTag> indices_vault(VaultIndicesState& state);

}  // namespace zuvo::vault_indices
