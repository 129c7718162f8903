// The in-memory table of note index entries and its queries.
#include "core/plugins/vault_indices/indices_store.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace zuvo::vault_indices {
namespace {

// Each entry's texts are overwritten before clear() frees them, since clear() alone would leave
// their bytes in released memory. Callers hold the table's lock.
void wipe_all(std::unordered_map<std::string, NoteIndices>& entries) noexcept {
  for (auto& [id, entry] : entries) wipe_note_indices(entry);
  entries.clear();
}

// The result is a view into the caller's text and lasts no longer than it does: "/a/b//" gives
// "a/b", and "///" gives an empty view.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The segments of a tag path; an empty one names nothing and is left out.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // For "a//b/" this yields "a" and "b". After the final slash `start` equals the size, which
  // substr accepts and answers with an empty view, so the last pass needs no special case.
  while (true) {
    const auto slash = s.find('/', start);
    const auto part = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// Unlike the other operations it does not ask whether the lock is poisoned: the texts are
// overwritten in either case before the members are destroyed.
VaultIndicesState::~VaultIndicesState() {
  auto t = table.lock();
  wipe_all(t->entries);
}

void apply_note_indices(VaultIndicesState& state, std::string_view note_id, NoteIndices entry,
                        std::optional<EntryNonce> nonce) {
  auto t = state.table.lock();
  if (t.poisoned()) {
    // The entry was passed by value, so even an ignored write has to wipe the copy it was given.
    wipe_note_indices(entry);
    return;
  }
  // Without a nonce the old one is erased; keeping it would pair the new entry with the nonce of
  // an earlier state of the file.
  if (nonce)
    t->nonces.insert_or_assign(std::string(note_id), *nonce);
  else
    t->nonces.erase(std::string(note_id));
  auto it = t->entries.find(std::string(note_id));
  if (it != t->entries.end()) {
    // Must come before the move: assignment can free the old buffers, and after that their bytes
    // can no longer be reached.
    wipe_note_indices(it->second);
    it->second = std::move(entry);
  } else {
    t->entries.emplace(std::string(note_id), std::move(entry));
  }
  wipe_note_indices(entry);  // short texts leave their bytes in the moved-from shell
}

void remove_note_indices(VaultIndicesState& state, std::string_view note_id) {
  auto t = state.table.lock();
  if (t.poisoned()) return;
  // Erased before the lookup can return early, so that no nonce stays behind for an id that has no
  // entry.
  t->nonces.erase(std::string(note_id));
  auto it = t->entries.find(std::string(note_id));
  if (it == t->entries.end()) return;
  wipe_note_indices(it->second);
  t->entries.erase(it);
}

std::vector<NoteIndexSummary> list_note_summaries(VaultIndicesState& state) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  std::vector<NoteIndexSummary> out;
  out.reserve(t->entries.size());
  for (const auto& [id, e] : t->entries) {
    // The values are matched to the fields of NoteIndexSummary by position. Several neighbours are
    // bools or optional strings, so a swapped pair would still compile.
    out.push_back({id, e.title, e.folder, e.live, e.trashed, e.deleted, e.archived, e.template_,
                   e.folderIndex, e.conflict, e.conflictOf, e.hasSource, e.kind, e.done, e.updated,
                   e.tags});
  }
  // The hash table has no stable order; ids are unique, so sorting by them makes the result
  // deterministic.
  std::sort(out.begin(), out.end(),
            [](const NoteIndexSummary& a, const NoteIndexSummary& b) { return a.noteId < b.noteId; });
  return out;
}

std::vector<IndexedTask> list_tasks(VaultIndicesState& state, std::size_t limit) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  std::vector<IndexedTask> out;
  for (const auto& [id, e] : t->entries) {
    for (const auto& task : e.tasks) {
      // Checked before each push, so a limit of 0 gives an empty list. Entries come in hash order,
      // so which tasks survive a cut-off is not predictable.
      if (out.size() >= limit) return out;
      out.push_back({id, e.title, e.folder, task});
    }
  }
  return out;
}

std::vector<IndexedHeading> list_headings(VaultIndicesState& state, std::size_t limit) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  std::vector<IndexedHeading> out;
  for (const auto& [id, e] : t->entries) {
    for (const auto& h : e.headings) {
      // The limit counts headings over all notes together, not per note.
      if (out.size() >= limit) return out;
      out.push_back({id, h.text, h.level});
    }
  }
  return out;
}

std::vector<IndexedBlockAnchor> list_block_anchors(VaultIndicesState& state, std::size_t limit) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  std::vector<IndexedBlockAnchor> out;
  for (const auto& [id, e] : t->entries) {
    for (const auto& b : e.blockAnchors) {
      if (out.size() >= limit) return out;
      out.push_back({id, e.title, e.folder, b.blockId, b.preview});
    }
  }
  return out;
}

std::vector<EdgePair> list_all_edges(VaultIndicesState& state, std::size_t limit) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  std::vector<EdgePair> out;
  out.reserve(t->entries.size());
  std::size_t taken = 0;
  for (const auto& [id, e] : t->entries) {
    // `taken` grows by at most the allowance, so this unsigned subtraction cannot wrap. With a
    // limit of 5 and notes of 3 and 4 links, the first gives 3, the second its first 2, and the
    // loop then stops. A note without links still adds a pair with an empty list and uses up
    // nothing.
    const std::size_t allowance = limit - taken;
    if (allowance == 0) break;
    const std::size_t n = std::min(allowance, e.wikilinks.size());
    out.emplace_back(id, std::vector<WikilinkEdge>(e.wikilinks.begin(),
                                                   e.wikilinks.begin() + static_cast<std::ptrdiff_t>(n)));
    taken += n;
  }
  return out;
}

// An unknown id and a note without links both give an empty list.
std::vector<WikilinkEdge> forward_edges(VaultIndicesState& state, std::string_view note_id) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  const auto it = t->entries.find(std::string(note_id));
  if (it == t->entries.end()) return {};
  return it->second.wikilinks;
}

// Scans every link of every note for an exact match of the key. A note that links to the title
// twice is returned twice, once per edge.
std::vector<BacklinkCandidate> backlink_candidates(VaultIndicesState& state, std::string_view title_key) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  std::vector<BacklinkCandidate> out;
  for (const auto& [id, e] : t->entries)
    for (const auto& edge : e.wikilinks)
      if (edge.titleKey == title_key) out.push_back({id, edge});
  return out;
}

std::vector<std::string> notes_by_tag(VaultIndicesState& state, std::string_view folded_tag) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  // The slash keeps the match on whole segments: "work" finds "work" and "work/home" but not
  // "workshop".
  const std::string prefix = std::string(folded_tag) + "/";
  std::vector<std::string> out;
  for (const auto& [id, e] : t->entries) {
    const bool tagged = std::any_of(e.tags.begin(), e.tags.end(), [&](const TagEntry& tag) {
      return tag.folded == folded_tag || tag.folded.starts_with(prefix);
    });
    if (tagged) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<TagTreeNode> build_tag_tree(VaultIndicesState& state, const std::optional<std::string>& folder) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  struct Node {
    // These views point into the table's ids and tags, so they hold only while the lock is held,
    // here until the return. As sets they count a note once per node, however many of its tags
    // pass through it.
    std::set<std::string_view> direct, subtree, displays;
  };
  std::map<std::string, Node> nodes;
  std::optional<std::string_view> scope;
  if (folder) scope = trim_slashes(*folder);
  for (const auto& [id, e] : t->entries) {
    if (scope) {
      const auto f = trim_slashes(e.folder ? std::string_view(*e.folder) : std::string_view());
      // An empty scope keeps just the notes outside any folder, while an absent one keeps all
      // notes. For scope "Work", "Work/a" passes because a slash follows the prefix, and
      // "Workshop" fails on its "s".
      const bool kept = scope->empty() ? f.empty()
                                       : (f == *scope || (f.size() > scope->size() && f.starts_with(*scope) &&
                                                          f[scope->size()] == '/'));
      if (!kept) continue;
    }
    for (const auto& tag : e.tags) {
      const auto folded = split(tag.folded);
      const auto display = split(tag.display);
      std::string key;
      // A tag "a/b/c" visits the nodes "a", "a/b" and "a/b/c". The note joins the subtree of all
      // three but is direct only on the last.
      for (std::size_t i = 0; i < folded.size(); ++i) {
        if (i) key += '/';
        key += folded[i];
        auto& node = nodes[key];
        node.subtree.insert(id);
        if (i + 1 == folded.size()) node.direct.insert(id);
        if (i < display.size()) node.displays.insert(display[i]);
      }
    }
  }
  std::vector<TagTreeNode> out;
  out.reserve(nodes.size());
  // The map is ordered by key, so a parent comes before its descendants.
  for (const auto& [key, node] : nodes) {
    std::string display;
    if (!node.displays.empty()) {
      // Notes may spell a segment differently; the smallest spelling in byte order wins, so "Work"
      // is chosen over "work" whatever the table's order.
      display = std::string(*node.displays.begin());
    } else {
      // With no display segment at this position, the last segment of the folded key is shown
      // instead.
      const auto slash = key.rfind('/');
      display = slash == std::string::npos ? key : key.substr(slash + 1);
    }
    const auto depth = static_cast<std::uint32_t>(std::count(key.begin(), key.end(), '/') + 1);
    out.push_back({key, std::move(display), depth, static_cast<std::uint32_t>(node.direct.size()),
                   static_cast<std::uint32_t>(node.subtree.size())});
  }
  return out;
}

std::vector<std::string> list_property_keys(VaultIndicesState& state) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  // The set both removes keys shared between notes and returns them sorted.
  std::set<std::string> keys;
  for (const auto& [id, e] : t->entries)
    for (const auto& p : e.properties) keys.insert(p.key);
  return {keys.begin(), keys.end()};
}

std::vector<PropertyPair> list_property_values(VaultIndicesState& state, std::string_view key) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  std::vector<PropertyPair> out;
  for (const auto& [id, e] : t->entries)
    for (const auto& p : e.properties)
      if (p.key == key) out.emplace_back(id, p);
  return out;
}

std::vector<std::string> orphan_notes(VaultIndicesState& state) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  // Views into the entries, valid because the lock is held to the end. All links must be gathered
  // before the first note can be judged.
  std::unordered_set<std::string_view> linked;
  for (const auto& [id, e] : t->entries)
    for (const auto& edge : e.wikilinks) linked.insert(edge.titleKey);
  std::vector<std::string> out;
  for (const auto& [id, e] : t->entries) {
    if (!e.wikilinks.empty()) continue;
    // A note that links anywhere was skipped above. One without a title key cannot be matched by a
    // link, so it counts as an orphan.
    if (!e.titleKey || !linked.contains(*e.titleKey)) out.push_back(id);
  }
  return out;
}

IndicesMap indices_snapshot(VaultIndicesState& state, EntryNonces* nonces) {
  auto t = state.table.lock();
  if (t.poisoned()) return {};
  // Copied under the same lock as the entries, so both maps describe one state of the table.
  if (nonces) *nonces = EntryNonces(t->nonces.begin(), t->nonces.end());
  return IndicesMap(t->entries.begin(), t->entries.end());
}

void replace_note_indices(VaultIndicesState& state, IndicesMap entries, std::optional<IndicesVaultTag> vault,
                          EntryNonces nonces) {
  auto t = state.table.lock();
  if (t.poisoned()) {
    for (auto& [id, e] : entries) wipe_note_indices(e);
    return;
  }
  wipe_all(t->entries);
  // Assigning a fresh map also drops the old bucket storage, which clear() may keep.
  t->entries = std::unordered_map<std::string, NoteIndices>();
  t->entries.reserve(entries.size());
  for (auto& [id, e] : entries) {
    t->entries.emplace(id, std::move(e));
    // A moved-from string can still hold short text in its own buffer, so the shell is wiped too.
    wipe_note_indices(e);
  }
  t->nonces.clear();
  // Nonces whose id has no entry are dropped, so each nonce in the table belongs to an entry.
  for (auto& [id, n] : nonces)
    if (t->entries.contains(id)) t->nonces.emplace(id, n);
  t->vault = vault;
}

void clear_vault_indices(VaultIndicesState& state) {
  auto t = state.table.lock();
  if (t.poisoned()) return;
  wipe_all(t->entries);
  t->nonces.clear();
  t->vault.reset();
}

std::optional<IndicesVaultTag> indices_vault(VaultIndicesState& state) {
  auto t = state.table.lock();
  // A poisoned table and one without a vault give the same answer.
  if (t.poisoned()) return std::nullopt;
  return t->vault;
}

}  // namespace zuvo::vault_indices
