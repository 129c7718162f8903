// Saved views and filter trees in the interface's JSON: the lenient readers
// of command arguments (with the array form and the numeric kinds a tree
// accepts, and one message on the first fault) and the two writers, compact
// text in declaration order and the value tree whose objects sort their
// members. Texts are taken and written as they stand (no NFC step).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "protocol/result.h"
#include "protocol/saved_view.h"

namespace zuvo {

// Deepest nesting of a tree the lenient reader takes (the root is level 0):
// hostile arguments cannot run the readers and writers out of stack.
inline constexpr uint32_t kMaxLenientFilterDepth = 128;

// How the JSON library words a value it found ("integer `5`", "map") and a
// value of the wrong type; the record readers of command arguments share it.
std::string json_found_text(const nlohmann::json& value);
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);

// The reader's one message, worded as the JSON library words its faults
// ("missing field `kind`", "unknown variant `x`, expected one of ...").
using InterfaceReadResult = Result<FilterNode, std::string>;
InterfaceReadResult deserialize_filter_node(const nlohmann::json& value);
Result<SavedView, std::string> deserialize_saved_view_interface(const nlohmann::json& value);

// Compact text: "kind" first, then the variant's members in table order.
void serialize_filter_node(std::string& out, const FilterNode& node);
std::string filter_node_interface_json(const FilterNode& node);
// The same members as a value tree (its objects keep members sorted).
nlohmann::json filter_node_value(const FilterNode& node);

// Members in declaration order; absent optionals and empty lists left out.
std::string saved_view_interface_json(const SavedView& view);
nlohmann::json saved_view_value(const SavedView& view);

}  // namespace zuvo
