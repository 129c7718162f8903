// Changes of the set-valued preference keys within the size budget.
#include "core/plugins/prefs/set_mutation.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/layout_records.h"

namespace zuvo::prefs {
namespace {

using namespace prefs_classification;

// A clock that the next stamping may add, counted with 13 digits.
constexpr size_t kNewClockDigits = 13;

// `P` is either `Prefs` or `const Prefs`, so one table serves both accessors. A propagating set
// key added to the classification needs a line here as well: `apply_set_mutation` visits all such
// keys, whichever one it changes, and would throw on it.
template <typename P>
auto* members_of(P& prefs, std::string_view key) {
  if (key == "deliberate_folders") return &prefs.deliberate_folders;
  if (key == "archived_folders") return &prefs.archived_folders;
  if (key == "deliberate_attachment_folders") return &prefs.deliberate_attachment_folders;
  if (key == "ai_excluded_folders") return &prefs.ai_excluded_folders;
  if (key == "cli_excluded_folders") return &prefs.cli_excluded_folders;
  if (key == "spell_languages") return &prefs.spell_languages;
  throw std::logic_error(std::string(key) + " is not a set-union prefs field");
}

size_t slash_count(std::string_view s) { return size_t(std::count(s.begin(), s.end(), '/')); }

}  // namespace

// Any failure to read the value becomes `nullopt`; the reason is not passed on.
std::optional<SetMutation> set_mutation_from_json(const nlohmann::json& value) {
  auto read = read_set_mutation(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

const std::vector<std::string>& set_members(const Prefs& prefs, std::string_view key) {
  return *members_of(prefs, key);
}
std::vector<std::string>& set_members_mut(Prefs& prefs, std::string_view key) { return *members_of(prefs, key); }

// Every set key but the spelling languages holds folder paths.
bool holds_folders(std::string_view key) { return key != "spell_languages"; }

// The form used to compare entries and to name clocks. Additions are stored as they were given, so
// this is applied on both sides of a comparison. Language entries are compared as they stand.
std::string canonical_member(std::string_view key, std::string_view entry) {
  if (!holds_folders(key)) return std::string(entry);
  return normalize_folder_prefix(entry);
}

// For "spell_languages" and "en" this gives "spell_languages/en". The merge looks up member clocks
// under the same "key/identity" form, so the two must change together.
std::string removal_clock_name(std::string_view key, std::string_view canonical) {
  std::string name(key);
  name.push_back('/');
  name.append(canonical);
  return name;
}

// A clock alone does not show a removal, since a present member can have one too. Only a clock
// without a member counts, so membership is checked first.
bool was_removed_from_set(const Prefs& prefs, std::string_view key, std::string_view entry) {
  const std::string canonical = canonical_member(key, entry);
  for (const auto& m : set_members(prefs, key))
    if (canonical_member(key, m) == canonical) return false;
  return prefs.field_clocks.contains(removal_clock_name(key, canonical));
}

// Applies removals, then prefix removals, renames and additions, so the space freed by the earlier
// steps is available to the additions. Returns how many additions did not fit; the other steps are
// not limited by the budget.
uint64_t apply_set_mutation(Prefs& prefs, std::string_view key, const SetMutation& mutation) {
  const ClassRow* row = find_row(key);
  if (!row || !is_set_union(row->klass)) {
    throw std::logic_error("apply_set_mutation called for " + std::string(key) + ", which classifies as " +
                           std::string(row ? key_class_name(row->klass) : "no class") +
                           " rather than a set-union field");
  }
  const bool propagate = row->klass.strategy.removals_propagate;
  auto canon = [&](std::string_view e) { return canonical_member(key, e); };
  std::vector<std::string>& members = set_members_mut(prefs, key);

  if (!mutation.remove.empty()) {
    // Both sides are compared in canonical form, so an entry is removed even if the request spells
    // it differently.
    std::set<std::string> gone;
    for (const auto& r : mutation.remove) gone.insert(canon(r));
    std::erase_if(members, [&](const std::string& m) { return gone.contains(canon(m)); });
  }

  std::vector<std::string> prefixes;
  // An empty prefix is skipped, because every string starts with it and the whole set would be
  // cleared.
  for (const auto& p : mutation.remove_prefix)
    if (auto c = canon(p); !c.empty()) prefixes.push_back(std::move(c));
  if (!prefixes.empty()) {
    std::erase_if(members, [&](const std::string& m) {
      const std::string c = canon(m);
      return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return c.starts_with(p); });
    });
  }

  std::vector<std::pair<std::string, std::string>> renames;
  // An empty source is skipped for the same reason: it would match, and so move, every member.
  for (const auto& r : mutation.rename_prefix)
    if (auto c = canon(r.from); !c.empty()) renames.emplace_back(std::move(c), r.to);
  if (!renames.empty()) {
    for (auto& m : members) {
      const std::string c = canon(m);
      // The first matching rename wins and a member moves at most once, so the order of the
      // requests matters when their prefixes overlap.
      for (const auto& [from, to] : renames) {
        if (!c.starts_with(from)) continue;
        std::string next = to;
        // Keeps the target and the remaining path apart: with the canonical source "a/" and target
        // "b", the canonical member "a/x/" becomes "b/x/". An empty target gets no slash, which
        // moves the entry to the top level as "x/".
        if (!next.empty() && next.back() != '/') next.push_back('/');
        next.append(c.substr(from.size()));
        m = std::move(next);
        break;
      }
    }
    // A moved entry may land on the key of any other entry, not only its
    // neighbour's: the first entry of a key stays, wherever the others are.
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& m : members)
      if (seen.insert(canon(m)).second) kept.push_back(std::move(m));
    members = std::move(kept);
  }

  // Measured after the removals and renames. The loop then reserves room for the clocks that
  // members of all propagating sets still lack, since the next stamping may add them to the same
  // document.
  size_t running = encoded_prefs_len(prefs);
  for (const auto& r : CLASSIFICATION) {
    if (!is_set_union(r.klass) || !r.klass.strategy.removals_propagate) continue;
    for (const auto& m : set_members(prefs, r.key)) {
      const std::string name = removal_clock_name(r.key, canonical_member(r.key, m));
      if (!prefs.field_clocks.contains(name)) running += clock_entry_encoded_len(name, kNewClockDigits);
    }
  }

  std::vector<std::string> candidates = mutation.add;
  // Entries of `add` are taken even if they were removed before; these are left out when a removal
  // clock remains for them.
  for (const auto& e : mutation.add_unless_removed)
    if (!was_removed_from_set(prefs, key, e)) candidates.push_back(e);
  // Folders go shallowest first, so a batch that meets the size budget keeps
  // the parents; other entries are plain texts, taken in byte order.
  const bool folders = holds_folders(key);
  // "b" comes before "a/c" because it has fewer slashes; equal depths go in byte order. The order
  // decides which entries are refused when space runs out, so it must not depend on the request's
  // order.
  std::stable_sort(candidates.begin(), candidates.end(), [folders](const std::string& a, const std::string& b) {
    const size_t sa = folders ? slash_count(a) : 0, sb = folders ? slash_count(b) : 0;
    return sa != sb ? sa < sb : a < b;
  });

  std::set<std::string> present;
  for (const auto& m : members) present.insert(canon(m));
  uint64_t refused = 0;
  for (const auto& c : candidates) {
    std::string cf = canon(c);
    // An entry already present, or repeated within the batch, costs nothing and is not counted as
    // refused.
    if (present.contains(cf)) continue;
    size_t cost = set_entry_encoded_len(c);
    // A member of a propagating set also brings a clock, so its size is charged together with the
    // entry.
    if (propagate) cost += clock_entry_encoded_len(removal_clock_name(key, cf), kNewClockDigits);
    // The limit itself is still allowed. A refusal does not end the loop: with 100 bytes left, an
    // entry costing 120 is refused and a later one costing 60 still goes in.
    if (running + cost <= kPrefsHeadroomLimit) {
      members.push_back(c);
      present.insert(std::move(cf));
      running += cost;
    } else {
      ++refused;
    }
  }
  return refused;
}

// Returns 0 if the folder was added or already present, and 1 if it did not fit.
uint64_t add_deliberate_folder(Prefs& prefs, std::string_view folder) {
  SetMutation m;
  m.add.emplace_back(folder);
  return apply_set_mutation(prefs, "deliberate_folders", m);
}

// Ignores a refusal for lack of space, so callers that need to know use `add_deliberate_folder`.
void apply_folder_set_mutation(Prefs& prefs, std::string_view folder) { (void)add_deliberate_folder(prefs, folder); }

// True means the folder is in the set afterwards, including when it was there before. False means
// either an earlier removal or no room, without telling which.
bool add_deliberate_folder_unless_removed(Prefs& prefs, std::string_view folder) {
  if (was_removed_from_set(prefs, "deliberate_folders", folder)) return false;
  return add_deliberate_folder(prefs, folder) == 0;
}

}  // namespace zuvo::prefs
