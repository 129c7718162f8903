// Changes of the six set-valued keys of the preferences document: removals,
// prefix removals, prefix renames and additions within the size budget.
// Runs on the changed document inside a read-modify-write, before the clocks
// are stamped; it stamps no clock and sheds none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/prefs.h"

namespace zuvo::prefs {

struct PrefixRename {
  std::string from;
  std::string to;
  bool operator==(const PrefixRename&) const = default;
};

// The `mutation` argument of the set setters (camelCase keys, each optional).
struct SetMutation {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::vector<std::string> add_unless_removed;
  std::vector<std::string> remove_prefix;
  std::vector<PrefixRename> rename_prefix;
  bool operator==(const SetMutation&) const = default;
};

// From {"add", "remove", "addUnlessRemoved", "removePrefix", "renamePrefix"};
// none when a present member has the wrong shape.
std::optional<SetMutation> set_mutation_from_json(const nlohmann::json& value);

// The stored list of a set-valued key; another key stops the task.
const std::vector<std::string>& set_members(const Prefs& prefs, std::string_view key);
std::vector<std::string>& set_members_mut(Prefs& prefs, std::string_view key);

// The canonical member of a set: the folder key for folded sets, the text
// itself for "spell_languages".
std::string canonical_member(std::string_view key, std::string_view entry);
// "<key>/<canonical member>".
std::string removal_clock_name(std::string_view key, std::string_view canonical);
// The canonical entry is not in the set and its member clock is held.
bool was_removed_from_set(const Prefs& prefs, std::string_view key, std::string_view entry);

// Applies the mutation to the set of `key`; answers how many additions were
// left out for the 61,440-byte budget. A key that is not set-valued stops the
// task ("apply_set_mutation called for <key>, which classifies as ...").
uint64_t apply_set_mutation(Prefs& prefs, std::string_view key, const SetMutation& mutation);

// `add` = [folder] on "deliberate_folders".
uint64_t add_deliberate_folder(Prefs& prefs, std::string_view folder);
// The same as a set mutation whose result is not used.
void apply_folder_set_mutation(Prefs& prefs, std::string_view folder);
// False (nothing changed) when the folder was removed before; else adds it and
// answers whether nothing was left out.
bool add_deliberate_folder_unless_removed(Prefs& prefs, std::string_view folder);

}  // namespace zuvo::prefs
