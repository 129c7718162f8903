// The actions a model reply carries: JSON objects with a member "action"
// naming one of fourteen tags, each opening a line of the reply (after
// Unicode white space). Objects may span lines and stand between prose or
// fence lines. Nothing in a reply is an error: text that is not an action is
// passed over and an invalid object dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::agent {

// In declared order; the index is the run loop's tag table position.
enum class ActionKind : uint8_t {
  ListScope,
  ReadNote,
  SearchScope,
  SearchVault,
  CalendarRange,
  ProposeEdit,
  AppendToNote,
  MoveNote,
  SetSetting,
  ClearSetting,
  ProposeNote,
  Remember,
  RequestScope,
  Finish,
};
inline constexpr size_t kActionKinds = 14;
std::string_view action_tag(ActionKind kind);

// One typed action. Only the members of its kind are set; texts are owned
// copies, neither trimmed nor checked beyond their JSON type.
struct AgentAction {
  ActionKind kind = ActionKind::ListScope;
  std::string note_id;                  // ReadNote ProposeEdit AppendToNote MoveNote
  std::string query;                    // SearchScope SearchVault
  std::string from, to;                 // CalendarRange
  std::optional<std::string> zone;      // CalendarRange
  std::string anchor, replacement;      // ProposeEdit
  std::string text;                     // AppendToNote Remember
  std::optional<std::string> folder;    // MoveNote (always set) SetSetting ProposeNote RequestScope
  std::string intent_id;                // SetSetting ClearSetting
  std::optional<std::string> value;     // SetSetting
  std::string title, body;              // ProposeNote
  std::optional<std::string> entry_id;  // Remember
  std::optional<std::string> template_id;  // RequestScope ("template")
  bool all_templates = false;           // RequestScope
  std::string reason;                   // RequestScope
  std::string summary;                  // Finish

  bool operator==(const AgentAction&) const = default;
};

struct ReplyShape {
  uint64_t lines = 0;
  uint64_t brace_lines = 0;
  uint64_t objects = 0;
  uint64_t actions = 0;
  uint64_t unknown_verbs = 0;
  bool operator==(const ReplyShape&) const = default;
};

// Views into `reply`, each from a line-opening "{" to its matching "}".
std::vector<std::string_view> extract_json_actions(std::string_view reply);
// None for anything that is not a valid action.
std::optional<AgentAction> parse_action(std::string_view object_text);
std::vector<AgentAction> parse_actions(std::string_view reply);
ReplyShape measure_reply(std::string_view reply);

// Unicode White_Space at the front of `text`, in bytes.
size_t leading_white_space(std::string_view text);
// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace zuvo::agent
