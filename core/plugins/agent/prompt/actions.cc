/*
 * Turns a model's free-form reply into typed actions in two passes. A brace scan cuts out
 * candidate objects that open a line, then each candidate is read as strict JSON and checked
 * against the field list of its kind. The scan does not validate and the reader does not search,
 * so a balanced candidate that fails to parse costs only itself. measure_reply runs the same
 * passes but keeps only counts. Candidates are views, so the reply must outlive them; parsed
 * actions own their texts.
 */
#include "core/plugins/agent/prompt/actions.h"

#include <cstring>

#include "protocol/json_reader.h"

namespace zuvo::agent {

namespace {

// Strict reading: RFC 8259, finite numbers, paired surrogate escapes only,
// the action object itself the first of at most 127 levels.
constexpr JsonReadOptions kActionJson{.max_depth = 127,
                                      .whitespace = true,
                                      .signed_real_numbers = true,
                                      .leading_zeros = false,
                                      .raw_control_chars = false,
                                      .surrogate_pairs = true,
                                      .finite_numbers = true,
                                      .nul_ends_text = false};

// Indexed by the value of ActionKind, so the order must match the enum. A shorter list would still
// compile and leave empty tags at the end.
constexpr std::string_view kTags[kActionKinds] = {
    "list_scope",   "read_note",     "search_scope", "search_vault",  "calendar_range",
    "propose_edit", "append_to_note", "move_note",   "set_setting",   "clear_setting",
    "propose_note", "remember",      "request_scope", "finish",
};

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `pos` and its length; a stray byte reads as itself.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  // The bounds test comes first, so a sequence cut off by the end of the text is not read past it.
  // With only E2 80 left, cont(2) is false and E2 falls through to the last return.
  auto cont = [&](size_t i) { return pos + i < s.size() && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80; };
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  if ((b & 0xE0) == 0xC0 && cont(1)) return {((b & 0x1Fu) << 6) | at(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) return {((b & 0x0Fu) << 12) | (at(1) << 6) | at(2), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  // This value lies outside Unicode, so is_white_space rejects it, and the length of 1 keeps
  // callers moving forward.
  return {0xFFFFFFFF, 1};
}

// Text must be present and a JSON string, OptionalText may be absent or null, and Bool may be
// absent but not null.
enum class FieldType : uint8_t { Text, OptionalText, Bool };
// A text field sets exactly one of the two member pointers. A Bool field sets neither, since
// parse_action writes all_templates directly.
struct Field {
  std::string_view key;
  FieldType type;
  std::string AgentAction::* text = nullptr;
  std::optional<std::string> AgentAction::* optional = nullptr;
};

// The members parse_action looks up for a kind. Members of the object that are not listed here are
// ignored, not refused.
std::vector<Field> fields_of(ActionKind kind) {
  using A = AgentAction;
  auto t = [](std::string_view k, std::string A::* m) { return Field{k, FieldType::Text, m, nullptr}; };
  auto o = [](std::string_view k, std::optional<std::string> A::* m) {
    return Field{k, FieldType::OptionalText, nullptr, m};
  };
  switch (kind) {
    case ActionKind::ListScope: return {};
    case ActionKind::ReadNote: return {t("note_id", &A::note_id)};
    case ActionKind::SearchScope:
    case ActionKind::SearchVault: return {t("query", &A::query)};
    case ActionKind::CalendarRange: return {t("from", &A::from), t("to", &A::to), o("zone", &A::zone)};
    case ActionKind::ProposeEdit:
      return {t("note_id", &A::note_id), t("anchor", &A::anchor), t("replacement", &A::replacement)};
    case ActionKind::AppendToNote: return {t("note_id", &A::note_id), t("text", &A::text)};
    case ActionKind::MoveNote:
      // A move must name a folder, yet the value lands in the optional member it shares with other
      // kinds, hence type Text with the `optional` pointer.
      return {t("note_id", &A::note_id), Field{"folder", FieldType::Text, nullptr, &A::folder}};
    case ActionKind::SetSetting:
      return {t("intent_id", &A::intent_id), o("value", &A::value), o("folder", &A::folder)};
    case ActionKind::ClearSetting: return {t("intent_id", &A::intent_id)};
    case ActionKind::ProposeNote: return {t("title", &A::title), t("body", &A::body), o("folder", &A::folder)};
    case ActionKind::Remember: return {o("entry_id", &A::entry_id), t("text", &A::text)};
    case ActionKind::RequestScope:
      return {o("folder", &A::folder), o("template", &A::template_id), Field{"all_templates", FieldType::Bool},
              t("reason", &A::reason)};
    case ActionKind::Finish: return {t("summary", &A::summary)};
  }
  return {};
}

struct Member {
  std::string key;
  std::string_view raw;  // the value's text
};

// The object's members with their value texts, when the text is exactly one
// strict JSON object.
std::optional<std::vector<Member>> read_members(std::string_view text) {
  JsonReader r(text, kActionJson);
  if (!r.begin_object()) return std::nullopt;
  std::vector<Member> out;
  for (;;) {
    auto name = r.next_member();
    // An empty outer value means malformed input; an empty inner one means the object has closed.
    if (!name) return std::nullopt;
    if (!*name) break;
    (void)r.peek();
    // The offset is taken after the peek so that `raw` starts at the value itself. parse_action
    // compares it whole with null, true and false, which leading white space would defeat.
    size_t start = r.offset();
    if (!r.skip_value()) return std::nullopt;
    out.push_back({std::move(**name), text.substr(start, r.offset() - start)});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

std::optional<std::string> read_text(std::string_view raw) {
  JsonReader r(raw, kActionJson);
  if (r.peek() != '"') return std::nullopt;
  auto s = r.read_string();
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Uses the same strict options as read_members, so measure_reply can tell a well-formed object
// that is no action from broken JSON.
bool generic_json(std::string_view text) {
  JsonReader r(text, kActionJson);
  return r.skip_value() && r.at_end();
}

}  // namespace

std::string_view action_tag(ActionKind kind) { return kTags[static_cast<size_t>(kind)]; }

size_t leading_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    auto [c, len] = decode(text, pos);
    if (!is_white_space(c)) break;
    pos += len;
  }
  return pos;
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  // Walk forward, remembering where the last non-space ended.
  size_t end = 0, pos = 0;
  // For the bytes 61 20 C2 A0, `end` becomes 1 after the letter and stays there, leaving one byte.
  // Text that is all white space leaves `end` at 0.
  while (pos < text.size()) {
    auto [c, len] = decode(text, pos);
    pos += len;
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> extract_json_actions(std::string_view reply) {
  std::vector<std::string_view> out;
  size_t rest = 0;
  while (rest < reply.size()) {
    // Find the next line of `rest` that opens with "{".
    size_t line = rest;
    size_t open = std::string_view::npos;
    while (line < reply.size()) {
      size_t nl = reply.find('\n', line);
      size_t end = nl == std::string_view::npos ? reply.size() : nl + 1;
      // The slice includes the newline, itself white space, so a blank line gives first == end and
      // the test below skips it.
      size_t first = line + leading_white_space(reply.substr(line, end - line));
      if (first < end && reply[first] == '{') {
        open = first;
        break;
      }
      line = end;
    }
    if (open == std::string_view::npos) return out;
    size_t depth = 0;
    bool in_string = false, escaped = false;
    size_t close = std::string_view::npos;
    // Braces inside strings do not count, so {"text":"a } b"} closes at its last brace. The first
    // character is the opening brace, which raises `depth` to 1 before any decrement can happen.
    for (size_t i = open; i < reply.size(); ++i) {
      char c = reply[i];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '"') in_string = false;
        else if (c == '\\') escaped = true;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (--depth == 0) {
          close = i;
          break;
        }
      }
    }
    // An object that never closes, as in a reply cut off midway, ends the search. Objects found
    // earlier are kept, and lines after its opening brace are not tried.
    if (close == std::string_view::npos) return out;
    out.push_back(reply.substr(open, close - open + 1));
    // The rest of the line is treated as a line start: {"a":1} {"b":2} gives two objects, while a
    // comma between them hides the second.
    rest = close + 1;
  }
  return out;
}

// Members may come in any order, so the whole object is read first, then the kind is found, then
// its fields are filled.
std::optional<AgentAction> parse_action(std::string_view object_text) {
  auto members = read_members(object_text);
  if (!members) return std::nullopt;
  std::optional<ActionKind> kind;
  for (const auto& m : *members) {
    if (m.key != "action") continue;
    // A repeated "action" rejects the object instead of letting one of the two win.
    if (kind) return std::nullopt;
    auto tag = read_text(m.raw);
    if (!tag) return std::nullopt;
    for (size_t i = 0; i < kActionKinds; ++i)
      if (*tag == kTags[i]) kind = static_cast<ActionKind>(i);
    if (!kind) return std::nullopt;
  }
  if (!kind) return std::nullopt;
  AgentAction action;
  action.kind = *kind;
  for (const auto& f : fields_of(*kind)) {
    const Member* given = nullptr;
    for (const auto& m : *members) {
      if (m.key != f.key) continue;
      // Repeats are refused for the fields of this kind only; a repeated unlisted member goes
      // unnoticed.
      if (given) return std::nullopt;
      given = &m;
    }
    if (!given) {
      if (f.type == FieldType::Text) return std::nullopt;
      continue;
    }
    std::string_view raw = given->raw;
    switch (f.type) {
      case FieldType::Text: {
        auto s = read_text(raw);
        if (!s) return std::nullopt;
        if (f.text) action.*f.text = std::move(*s);
        else action.*f.optional = std::move(*s);
        break;
      }
      case FieldType::OptionalText: {
        if (raw == "null") break;
        auto s = read_text(raw);
        if (!s) return std::nullopt;
        action.*f.optional = std::move(*s);
        break;
      }
      case FieldType::Bool:
        if (raw == "true") action.all_templates = true;
        else if (raw != "false") return std::nullopt;
        break;
    }
  }
  return action;
}

std::vector<AgentAction> parse_actions(std::string_view reply) {
  std::vector<AgentAction> out;
  for (auto object : extract_json_actions(reply))
    if (auto a = parse_action(object)) out.push_back(std::move(*a));
  return out;
}

ReplyShape measure_reply(std::string_view reply) {
  ReplyShape shape;
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t nl = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    ++shape.lines;
    size_t first = leading_white_space(line);
    // Counts every such line, also those inside an object that spans lines, so this number can
    // differ from `objects` in either direction.
    if (first < line.size() && line[first] == '{') ++shape.brace_lines;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  for (auto object : extract_json_actions(reply)) {
    ++shape.objects;
    // A known tag with a missing field, such as {"action":"finish"}, also lands in unknown_verbs.
    // Objects that are not strict JSON raise only `objects`.
    if (parse_action(object)) ++shape.actions;
    else if (generic_json(object)) ++shape.unknown_verbs;
  }
  return shape;
}

}  // namespace zuvo::agent
