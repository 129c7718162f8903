// The layout records as command arguments: the editor layout, home cards,
// colour groups, the theme choice and set mutations, each read from a JSON
// object (members in any order, others ignored, null never a value) or from
// an array of its member values in table order. A refusal carries the JSON
// library's wording of the fault.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/set_mutation.h"
#include "protocol/prefs.h"
#include "protocol/result.h"

namespace zuvo::prefs {

template <typename T>
using RecordRead = Result<T, std::string>;

RecordRead<EditorLayout> read_editor_layout(const nlohmann::json& value);
// Options held sorted by key; span 1 and no options when absent.
RecordRead<HomeCard> read_home_card(const nlohmann::json& value);
RecordRead<std::vector<HomeCard>> read_home_cards(const nlohmann::json& value);
RecordRead<ColorGroup> read_color_group(const nlohmann::json& value);
RecordRead<std::vector<ColorGroup>> read_color_groups(const nlohmann::json& value);
// A tag, or an object {tag: null}; JSON null is no choice.
RecordRead<std::optional<ThemeChoice>> read_theme_choice(const nlohmann::json& value);
RecordRead<PrefixRename> read_prefix_rename(const nlohmann::json& value);
RecordRead<SetMutation> read_set_mutation(const nlohmann::json& value);

}  // namespace zuvo::prefs
