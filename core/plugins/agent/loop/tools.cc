/*
 * Carries out the actions of a model's reply. agent_tool_dispatch picks a handler, which appends
 * its answer to the transcript and returns a ToolStep: go on, ended or failed. The looking tools
 * hold what they find against the run's scope, the excluded folders or both. The proposing tools
 * record into ctx.proposal, except remember, which hands its entry to the memory host at once. A
 * refusal is an answer the model can react to, while a failure ends the step. agent_loop reads
 * productive afterwards to notice a run that gets nowhere.
 */
#include "core/plugins/agent/loop/tools.h"

#include <algorithm>
#include <map>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/agent/apply/setting_values.h"
#include "core/plugins/agent/prompt/setting_intents.h"
#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/search/tokenizer.h"
#include "protocol/canonical_json.h"

namespace zuvo::agent {

namespace {

#include "core/plugins/agent/loop/answer_texts.inc"

constexpr std::string_view kTarget = "zuvo_core::agent";
// Cap on the rows of a search answer, for notes and files separately. The services are asked for
// four times as many, 40, because scope and exclusion drop hits afterwards.
constexpr uint64_t kSearchLimit = 10;

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

void trace(Fields fields) { log_event(LogLevel::Debug, kTarget, fields); }

std::string num(uint64_t n) { return std::to_string(n); }

// Text blocks carry the tools' own wording, data blocks a value that came from the model or the
// vault, such as a note id.
PromptBlock text_block(std::string_view t) { return {PromptBlock::Kind::Text, std::string(t)}; }
PromptBlock data_block(std::string_view t) { return {PromptBlock::Kind::Data, std::string(t)}; }

void answer(ToolContext& ctx, std::string heading, std::optional<std::string> body = std::nullopt) {
  ctx.transcript.push_back(tool_result_message(std::move(heading), std::move(body)));
}
void answer_blocks(ToolContext& ctx, std::vector<PromptBlock> blocks) {
  ctx.transcript.push_back({PromptRole::User, std::move(blocks)});
}

// Inserts the key; true when it was new (and then the call is productive).
bool mark_call(ToolContext& ctx, std::string key) {
  // A key is the verb with its arguments, as in "search_scope:budget", and lasts for one
  // agent_loop call. A repeat does not clear productive, so a new call earlier in the same reply
  // still counts.
  bool fresh = ctx.call_keys.insert(std::move(key)).second;
  if (fresh) ctx.productive = true;
  return fresh;
}
// Follows the result and does not replace it: a repeated listing or search is carried out again
// and then marked as a repeat.
void repeated_notice(ToolContext& ctx) { answer(ctx, std::string(texts::kRepeatedCall)); }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// The opening in run_loop.cc cuts the id back out at the first " | ", so the id must stay in front
// and the separator unchanged: "n1 | (root) | Plan" gives "n1".
std::string note_row(const std::string& id, const vault_indices::NoteIndices* entry) {
  const std::string folder = entry && entry->folder ? *entry->folder : "(root)";
  const std::string title = entry && entry->title ? *entry->title : "(untitled)";
  return id + " | " + folder + " | " + title;
}
std::string file_row(const AttachmentFileRecord& f) {
  return f.id + " | " + f.folder.value_or("(root)") + " | " + f.filename.value_or("(unnamed)");
}

const vault_indices::NoteIndices* entry_of(const vault_indices::IndicesMap& index, const std::string& id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &it->second;
}

// A new IntentValueKind needs a case here, or the rule keeps its default kind and the value is
// checked against the wrong one.
SettingValueRule rule_of(const SettingIntent& intent) {
  SettingValueRule rule;
  switch (intent.kind) {
    case IntentValueKind::Folder: rule.kind = SettingValueKind::FolderValue; break;
    case IntentValueKind::Format: rule.kind = SettingValueKind::DatePatternValue; break;
    case IntentValueKind::Choice: rule.kind = SettingValueKind::ChoiceValue; break;
    case IntentValueKind::ChoiceWithFolder: rule.kind = SettingValueKind::LocationValue; break;
    case IntentValueKind::Template: rule.kind = SettingValueKind::TemplateValue; break;
  }
  rule.choices = intent.choices;
  rule.specific = intent.folder_choice;
  return rule;
}

// --- the looking tools ----------------------------------------------------------

asio::awaitable<ToolStep> list_scope(ToolContext& ctx) {
  bool fresh = mark_call(ctx, "list_scope");
  auto rows = co_await list_scope_notes(ctx);
  if (!rows) co_return ToolStep::failed(rows.error());
  trace({{"event", "tool"}, {"verb", "list_scope"}, {"entries", num(rows->size())}});
  // list_scope_files reports a failure as no files, so trouble with attachments does not cost the
  // model its note listing.
  auto files = co_await list_scope_files(ctx.host);
  std::vector<std::string> file_rows;
  for (const auto& f : files) file_rows.push_back(file_row(f));
  if (!rows->empty()) {
    std::string files_part = file_rows.empty() ? "" : fill_text(texts::kListNotesFiles, {num(file_rows.size())});
    std::string body = joined(*rows, "\n");
    if (!file_rows.empty()) body += std::string(texts::kListFilesHeader) + joined(file_rows, "\n");
    answer(ctx, fill_text(texts::kListNotes, {num(rows->size()), files_part}), std::move(body));
  } else if (!file_rows.empty()) {
    answer(ctx, fill_text(texts::kListOnlyFiles, {num(file_rows.size())}), joined(file_rows, "\n"));
  } else {
    answer(ctx, std::string(texts::kListEmpty));
  }
  if (!fresh) repeated_notice(ctx);
  co_return ToolStep::go_on();
}

// The file path of read_note; none when it ends early and the id is read as
// a note instead.
asio::awaitable<Result<bool, AgentError>> read_file(ToolContext& ctx, const std::string& id) {
  // The scope holds notes, so an id found in it is left to the note path before attachments are
  // asked.
  auto in_scope = CO_TRY(ctx.runs.runs_scope_contains(ctx.run_id, id));
  if (in_scope) co_return false;
  auto excluded = co_await load_excluded_folders(ctx.host);
  // From here a failed lookup gives false and not an error. read_note then tries the id as a note,
  // which for an id outside the scope leads to the out-of-scope answer.
  if (!excluded) co_return false;
  auto listed = co_await ctx.host.attachments->list_attachments();
  if (!listed) co_return false;
  auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& f) { return f.id == id; });
  if (it == listed->end()) co_return false;
  // Tested before the text is fetched, so the text of an excluded file is not even requested.
  if (folder_is_excluded(*it, *excluded)) {
    answer(ctx, std::string(texts::kFileExcluded));
    co_return true;
  }
  auto text = co_await ctx.host.attachments->attachment_text(id);
  if (!text) co_return false;
  // Having no text is answered differently from having an empty one, which goes on to a heading
  // with a count of 0 and no body.
  if (!*text) {
    answer(ctx, std::string(texts::kFileNoText));
    co_return true;
  }
  // Files enter the set too, so a second read of the id gets the already-read answer. notes_read
  // is left alone, as it counts notes.
  ctx.already_read.insert(id);
  uint64_t chars = char_count(**text);
  trace({{"event", "tool"}, {"verb", "read_attachment"}, {"body_chars", num(chars)}});
  std::optional<std::string> body;
  if (chars) body = std::move(**text);
  answer(ctx, fill_text(texts::kFileText, {num(chars)}), std::move(body));
  co_return true;
}

asio::awaitable<ToolStep> read_note(ToolContext& ctx, const std::string& id) {
  bool fresh = mark_call(ctx, "read_note:" + id);
  // The set outlives the step, unlike the call keys, so this also catches a note that was read in
  // an earlier step.
  if (ctx.already_read.contains(id)) {
    answer(ctx, std::string(texts::kAlreadyRead));
    co_return ToolStep::go_on();
  }
  if (ctx.host.attachments) {
    auto handled = co_await read_file(ctx, id);
    if (!handled) co_return ToolStep::failed(handled.error());
    if (*handled) co_return ToolStep::go_on();
  }
  auto text = co_await read_scoped_note(ctx, id);
  if (text) {
    if (ctx.already_read.insert(id).second) ++ctx.notes_read;
    uint64_t chars = char_count(*text);
    trace({{"event", "tool"}, {"verb", "read_note"}, {"body_chars", num(chars)}});
    // The length is taken before the text is moved into the answer. An empty note gets wording of
    // its own and no empty body.
    if (chars) answer(ctx, fill_text(texts::kNoteBody, {num(chars)}), std::move(*text));
    else answer(ctx, std::string(texts::kNoteEmpty));
  } else if (text.error().kind == AgentError::OutOfScope) {
    // Out of scope, and excluded in the meantime, are conditions the model can work around, so
    // both become answers. Other errors fall to the last branch and fail the step.
    answer_blocks(ctx, {text_block(texts::kNotePrefix), data_block(id), text_block(texts::kNoteOutOfScope)});
  } else if (text.error().kind == AgentError::ExcludedNow) {
    answer_blocks(ctx, {text_block(texts::kNotePrefix), data_block(id), text_block(texts::kNoteExcludedNow)});
  } else {
    co_return ToolStep::failed(text.error());
  }
  if (!fresh) repeated_notice(ctx);
  co_return ToolStep::go_on();
}

// What both searches start from. in_scope runs parallel to hits, so in_scope[i] speaks for
// hits[i], and excluded holds normalised folder keys.
struct SearchBase {
  std::vector<std::string> hits;
  std::vector<bool> in_scope;
  std::vector<std::string> excluded;
};

asio::awaitable<Result<SearchBase, AgentError>> search_base(ToolContext& ctx, const std::string& query) {
  // Looks the run up first, so that no search is spent on a run that cannot be found.
  CO_TRY_VOID(ctx.runs.runs_get_handle(ctx.run_id));
  auto searched = co_await ctx.host.search->search(query, 4 * kSearchLimit);
  auto hits = CO_TRY(std::move(searched));
  auto flags = CO_TRY(ctx.runs.runs_scope_flags(ctx.run_id, hits));
  auto loaded = co_await load_excluded_folders(ctx.host);
  auto excluded = CO_TRY(std::move(loaded));
  co_return SearchBase{std::move(hits), std::move(flags), std::move(excluded)};
}

asio::awaitable<ToolStep> search_scope(ToolContext& ctx, const std::string& query) {
  bool fresh = mark_call(ctx, "search_scope:" + query);
  auto base = co_await search_base(ctx, query);
  if (!base) co_return ToolStep::failed(base.error());
  std::vector<std::string> kept;
  // Keeps the service's order and stops at ten. If the first 25 of 40 hits lie outside the scope
  // and no other is hidden, hits 26 to 35 are kept.
  for (size_t i = 0; i < base->hits.size() && kept.size() < kSearchLimit; ++i)
    if (base->in_scope[i] && !note_is_hidden(ctx.host.index, base->hits[i], base->excluded))
      kept.push_back(base->hits[i]);
  trace({{"event", "tool"}, {"verb", "search_scope"}, {"hits", num(kept.size())}});
  std::vector<std::string> files;
  if (ctx.host.attachments) {
    auto excluded = co_await load_excluded_folders(ctx.host);
    // Problems on the file side are passed over: without the excluded list, or after a failed file
    // search, the notes found are still answered.
    if (excluded) {
      auto found = co_await ctx.host.attachments->search_attachments(query, 4 * kSearchLimit);
      if (found)
        for (const auto& f : *found)
          if (files.size() < kSearchLimit && !folder_is_excluded(f, *excluded)) files.push_back(file_row(f));
    }
  }
  if (kept.empty() && files.empty()) {
    answer(ctx, std::string(texts::kSearchScopeNothing));
  } else {
    std::string heading;
    if (!kept.empty()) heading = fill_text(texts::kSearchScopeNotes, {num(kept.size()), joined(kept, "\n")});
    if (!files.empty()) heading += fill_text(texts::kSearchScopeFiles, {num(files.size()), joined(files, "\n")});
    answer(ctx, std::move(heading));
  }
  if (!fresh) repeated_notice(ctx);
  co_return ToolStep::go_on();
}

asio::awaitable<ToolStep> search_vault(ToolContext& ctx, const std::string& query) {
  bool fresh = mark_call(ctx, "search_vault:" + query);
  auto base = co_await search_base(ctx, query);
  if (!base) co_return ToolStep::failed(base.error());
  std::vector<std::string> inside;
  // No folder sorts first: the key is (has folder, folder).
  std::map<std::pair<bool, std::string>, uint64_t> groups;
  // Goes through the full hit list even after ten notes are found, because the folder counts need
  // the rest.
  for (size_t i = 0; i < base->hits.size(); ++i) {
    const std::string& id = base->hits[i];
    // Dropped before the grouping, so an excluded folder does not turn up among the counts either.
    if (note_is_hidden(ctx.host.index, id, base->excluded)) continue;
    const auto* entry = entry_of(ctx.host.index, id);
    if (!entry || !entry->live) continue;
    if (base->in_scope[i]) {
      if (inside.size() < kSearchLimit) inside.push_back(id);
    } else {
      // For hits outside the scope the model learns folders and counts but no ids. Three in "work"
      // and one without a folder come out as "no folder (1), work (3)".
      ++groups[{entry->folder.has_value(), entry->folder.value_or("")}];
    }
  }
  // The elsewhere figure counts folders and not notes: two for the four hits of that example.
  trace({{"event", "tool"}, {"verb", "search_vault"}, {"hits", num(inside.size())}, {"elsewhere", num(groups.size())}});
  std::string heading = fill_text(texts::kSearchVault, {num(inside.size()), joined(inside, "\n")});
  std::optional<std::string> body;
  if (!groups.empty()) {
    heading += texts::kSearchVaultElsewhere;
    std::vector<std::string> parts;
    for (const auto& [key, count] : groups)
      parts.push_back((key.first ? key.second : std::string("no folder")) + " (" + num(count) + ")");
    body = joined(parts, ", ");
  }
  answer(ctx, std::move(heading), std::move(body));
  if (!fresh) repeated_notice(ctx);
  co_return ToolStep::go_on();
}

asio::awaitable<ToolStep> calendar_range(ToolContext& ctx, const AgentAction& a) {
  bool fresh = mark_call(ctx, "calendar_range:" + a.from + ":" + a.to + ":" + a.zone.value_or(""));
  std::string heading;
  std::optional<std::string> body;
  uint64_t rows = 0;
  // A run without a calendar reader gets the same answer as one whose reader refuses with
  // NoCalendar; neither fails the step.
  if (!ctx.host.calendar) {
    heading = texts::kCalendarUnavailable;
  } else {
    auto entries = co_await ctx.host.calendar->read_calendar(a.from, a.to, a.zone);
    if (!entries) {
      // These refusals concern the request itself, so the model gets its own arguments or the
      // limit in days back and can ask again.
      switch (entries.error().kind) {
        case CalendarRefusal::Kind::WindowUnreadable: heading = fill_text(texts::kCalendarUnreadable, {a.from, a.to}); break;
        case CalendarRefusal::Kind::WindowTooWide:
          heading = fill_text(texts::kCalendarTooWide, {num(entries.error().max_days)});
          break;
        case CalendarRefusal::Kind::NoCalendar: heading = texts::kCalendarUnavailable; break;
        case CalendarRefusal::Kind::UnknownZone:
          heading = fill_text(texts::kCalendarUnknownZone, {a.zone.value_or("(none)")});
          break;
      }
    } else {
      auto scope = ctx.runs.runs_scope(ctx.run_id);
      if (!scope) co_return ToolStep::failed(scope.error());
      auto excluded = co_await load_excluded_folders(ctx.host);
      if (!excluded) co_return ToolStep::failed(excluded.error());
      std::vector<std::string> kept;
      uint64_t left_out = 0;
      // The reader is given the window and the zone but not the scope, so the rows are sifted
      // here. Of five entries with two outside the scope and one hidden, two are kept and one is
      // reported as left out; the two outside go unmentioned.
      for (const auto& e : *entries) {
        if (!scope->contains(e.note_id)) continue;
        if (note_is_hidden(ctx.host.index, e.note_id, *excluded)) ++left_out;
        else kept.push_back(e.row);
      }
      heading = fill_text(texts::kCalendarFound,
                          {num(kept.size()), a.from, a.to, a.zone ? " in " + *a.zone : std::string()});
      if (left_out) heading += fill_text(texts::kCalendarLeftOut, {num(left_out)});
      rows = kept.size();
      if (!kept.empty()) body = joined(kept, "\n");
    }
  }
  trace({{"event", "tool"}, {"verb", "calendar_range"}, {"rows", num(rows)}});
  answer(ctx, std::move(heading), std::move(body));
  if (!fresh) repeated_notice(ctx);
  co_return ToolStep::go_on();
}

// --- the proposing tools --------------------------------------------------------

ToolStep propose_edit(ToolContext& ctx, const AgentAction& a) {
  // The edit is recorded as the model gave it; whether the anchor occurs in the note is not looked
  // at here.
  auto in_scope = ctx.runs.runs_scope_contains(ctx.run_id, a.note_id);
  if (!in_scope) return ToolStep::failed(in_scope.error());
  if (*in_scope) {
    ctx.productive = true;
    ctx.proposal.edits.push_back({a.note_id, EditKind::Replace, a.anchor, a.replacement});
    answer(ctx, std::string(texts::kEditRecorded));
    return ToolStep::go_on();
  }
  // The first refusal for a note counts as progress and a repeated one does not, so a model that
  // insists on the same note runs into the barren limit.
  mark_call(ctx, "propose_edit_refused:" + a.note_id);
  auto scope = ctx.runs.runs_scope(ctx.run_id);
  if (!scope) return ToolStep::failed(scope.error());
  std::vector<PromptBlock> blocks = {text_block(texts::kNotePrefix), data_block(a.note_id),
                                     text_block(texts::kEditNotInScope)};
  // With a single note in scope its id is named, so the model can correct itself at once.
  // Otherwise it is told how many notes there are.
  if (scope->size() == 1) {
    blocks.push_back(text_block(texts::kEditOneNote));
    blocks.push_back(data_block(*scope->begin()));
    blocks.push_back(text_block(texts::kEditOneNoteEnd));
  } else {
    blocks.push_back(text_block(fill_text(texts::kEditManyNotes, {num(scope->size())})));
  }
  blocks.push_back(text_block(texts::kEditWiderScope));
  answer_blocks(ctx, std::move(blocks));
  return ToolStep::go_on();
}

// Checks the scope and, if the note is in it, also records the edit. second is the text to append
// or, for a move, the target folder, where "" stands for a folder that was not given.
ToolStep check_note_in_scope(ToolContext& ctx, std::string_view verb, EditKind kind, const std::string& note_id,
                             const std::string& second) {
  auto in_scope = ctx.runs.runs_scope_contains(ctx.run_id, note_id);
  if (!in_scope) return ToolStep::failed(in_scope.error());
  if (*in_scope) {
    ctx.proposal.edits.push_back({note_id, kind, "", second});
    std::string capital(verb);
    // Needs a verb that starts with a lower-case ASCII letter: "append" becomes "Append". The
    // dispatcher passes literals that do.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    answer(ctx, fill_text(texts::kChangeRecorded, {capital}));
    ctx.productive = true;
    return ToolStep::go_on();
  }
  mark_call(ctx, std::string(verb) + "_refused:" + note_id);
  answer_blocks(ctx, {text_block(texts::kNotePrefix), data_block(note_id),
                      text_block(fill_text(texts::kChangeNotInScope, {verb}))});
  return ToolStep::go_on();
}

// The classification refusal, or the intent when it may be written here.
const SettingIntent* classified(ToolContext& ctx, const std::string& id, bool trace_refusal) {
  auto c = classify_setting_intent(id);
  // With an intent nothing is answered yet. On null the model has already been told why, so
  // callers just go on.
  if (c.intent) return c.intent;
  std::string_view text, code;
  // Read without a test, so classify_setting_intent has to set a refusal when it gives no intent.
  switch (*c.refusal) {
    case IntentRefusal::UnknownIntent: text = texts::kSettingUnknown; code = "unknown_intent"; break;
    case IntentRefusal::EgressControl: text = texts::kSettingEgress; code = "egress_control"; break;
    case IntentRefusal::DeviceLocal: text = texts::kSettingDeviceLocal; code = "device_local"; break;
  }
  // The refused id is the model's own text, so the log gets its length and not its wording.
  if (trace_refusal)
    trace({{"event", "setting_refused"}, {"verb", "set_setting"}, {"arm", "not_writable"}, {"refusal", code},
           {"intent_id_chars", num(char_count(id))}});
  answer(ctx, std::string(text));
  return nullptr;
}

// Compares with the list agent_loop derived once from the offered settings. An intent can be
// writable in general and still be missing from it.
bool offered(const ToolContext& ctx, std::string_view id) {
  return std::find(ctx.offered.begin(), ctx.offered.end(), id) != ctx.offered.end();
}

// The tests run from known and writable through offered, value given and value valid to template
// found. The first that fails answers the model, and nothing is recorded.
asio::awaitable<ToolStep> set_setting(ToolContext& ctx, const AgentAction& a) {
  // Set before the tests, so a refused setting counts as progress too; a row of refusals is
  // bounded by the iteration limit and not by the barren streak.
  ctx.productive = true;
  const SettingIntent* intent = classified(ctx, a.intent_id, true);
  if (!intent) co_return ToolStep::go_on();
  const std::string id(intent->id);
  if (!offered(ctx, intent->id)) {
    trace({{"event", "setting_refused"}, {"verb", "set_setting"}, {"arm", "not_offered"}, {"intent_id", id},
           {"offered", num(ctx.host.offered_settings.size())}});
    answer(ctx, std::string(texts::kSettingNotOffered));
    co_return ToolStep::go_on();
  }
  if (!a.value) {
    trace({{"event", "setting_refused"}, {"verb", "set_setting"}, {"arm", "no_value"}, {"intent_id", id}});
    answer(ctx, std::string(texts::kSettingNoValue));
    co_return ToolStep::go_on();
  }
  auto verdict = validate_setting_value(rule_of(*intent), *a.value, a.folder);
  if (verdict != SettingValueVerdict::Valid) {
    std::string_view text;
    switch (verdict) {
      case SettingValueVerdict::Empty: text = texts::kSettingEmpty; break;
      case SettingValueVerdict::TooLong: text = texts::kSettingTooLong; break;
      case SettingValueVerdict::ControlChar: text = texts::kSettingControl; break;
      case SettingValueVerdict::NotAllowed: text = texts::kSettingNotAllowed; break;
      case SettingValueVerdict::UnexpectedFolder: text = texts::kSettingUnexpectedFolder; break;
      case SettingValueVerdict::FolderRequired: text = texts::kSettingFolderRequired; break;
      case SettingValueVerdict::Valid: break;
    }
    trace({{"event", "setting_refused"}, {"verb", "set_setting"}, {"arm", "invalid_value"},
           {"error", setting_value_verdict_code(verdict)}, {"intent_id", id},
           {"folder", a.folder ? "true" : "false"}});
    answer(ctx, std::string(text));
    co_return ToolStep::go_on();
  }
  std::string value(trim_white_space(*a.value));
  if (intent->kind == IntentValueKind::Template) {
    // The stored list will do, since resolve_template_value normalises it. If it cannot be fetched
    // the step fails, because the template's folder could not be checked.
    auto excluded = co_await ctx.host.excluded->excluded_folders();
    if (!excluded) co_return ToolStep::failed(excluded.error());
    auto resolved = resolve_template_value(value, ctx.host.index, *excluded);
    if (!resolved) {
      // Describes the miss for the log: how many templates the snapshot had, whether the value
      // looked like a note id and how long it was, but not the value itself.
      uint64_t templates = 0;
      for (const auto& [_, e] : ctx.host.index) templates += e.template_ ? 1 : 0;
      trace({{"event", "setting_refused"}, {"verb", "set_setting"}, {"arm", "template_ref_unresolved"},
             {"error", "unresolved"}, {"intent_id", id}, {"snapshot_records", num(ctx.host.index.size())},
             {"snapshot_templates", num(templates)},
             {"value_is_note_id", value.size() == 36 && prefs::is_uuid_text(value) ? "true" : "false"},
             {"value_chars", num(char_count(value))}});
      answer(ctx, fill_text(texts::kSettingTemplate, {id}));
      co_return ToolStep::go_on();
    }
    // The proposal carries the template's note id from here on, even when the model gave a title.
    value = std::move(*resolved);
  }
  std::optional<std::string> folder;
  if (a.folder) folder = std::string(trim_white_space(*a.folder));
  ctx.proposal.settings.push_back({id, std::move(value), std::move(folder)});
  answer(ctx, std::string(texts::kSettingRecorded));
  co_return ToolStep::go_on();
}

ToolStep clear_setting(ToolContext& ctx, const AgentAction& a) {
  ctx.productive = true;
  const SettingIntent* intent = classified(ctx, a.intent_id, false);
  if (!intent) return ToolStep::go_on();
  // A clear has to pass the offered test as a change does, and the intent must also allow
  // clearing.
  if (!offered(ctx, intent->id)) answer(ctx, std::string(texts::kClearNotOffered));
  else if (!intent->clearable()) answer(ctx, std::string(texts::kClearNotClearable));
  else {
    // A setting without a value is how a clear is recorded; set_setting records one with a value.
    ctx.proposal.settings.push_back({std::string(intent->id), std::nullopt, std::nullopt});
    answer(ctx, std::string(texts::kClearRecorded));
  }
  return ToolStep::go_on();
}

asio::awaitable<ToolStep> remember(ToolContext& ctx, const AgentAction& a) {
  ctx.productive = true;
  // The counter starts at 0 with each agent_loop call, so one entry can be saved per step, however
  // many replies it takes. A refused save leaves it at 0, and the model may try again.
  if (ctx.memory_updated != 0) {
    answer(ctx, std::string(texts::kRememberOnce));
    co_return ToolStep::go_on();
  }
  if (!ctx.host.memory) {
    answer(ctx, std::string(texts::kRememberUnavailable));
    co_return ToolStep::go_on();
  }
  // The folders of what has been read go along with the request, each named once. already_read
  // spans the run's steps, so reads made before a scope approval are included.
  std::vector<std::string> folders;
  for (const auto& id : ctx.already_read) {
    const auto* e = entry_of(ctx.host.index, id);
    std::string folder = e && e->folder ? *e->folder : "";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  std::string source = ctx.run_id;
  // Takes the dashes out of the run id: "12-ab-3" becomes "12ab3".
  source.erase(std::remove(source.begin(), source.end(), '-'), source.end());
  // A named request: a braced temporary as a coroutine's argument is freed twice by GCC 12.
  RememberRequest request{a.text, std::move(source), std::move(folders), a.entry_id};
  auto saved = co_await ctx.host.memory->remember(std::move(request));
  if (saved) {
    // A quarantined entry uses up the step's one save as well; only the wording of the answer
    // differs.
    ++ctx.memory_updated;
    answer(ctx, fill_text(saved->quarantined ? texts::kRememberHeld : texts::kRememberSaved, {saved->id}));
    co_return ToolStep::go_on();
  }
  switch (saved.error().kind) {
    case AgentError::MemoryScanRejected: answer(ctx, std::string(texts::kRememberScan)); break;
    case AgentError::MemoryAuthorshipRefused: answer(ctx, std::string(texts::kRememberAuthorship)); break;
    case AgentError::MemoryExcludedSource: answer(ctx, std::string(texts::kRememberExcluded)); break;
    default: co_return ToolStep::failed(saved.error());
  }
  co_return ToolStep::go_on();
}

ToolStep request_scope(ToolContext& ctx, const AgentAction& a) {
  // A folder together with a template id makes 2 and no target makes 0; both get the same answer.
  // productive is not set here, so a reply with nothing else in it counts as barren.
  const int given = (a.folder ? 1 : 0) + (a.template_id ? 1 : 0) + (a.all_templates ? 1 : 0);
  if (given != 1) {
    answer(ctx, std::string(texts::kScopeExactlyOne));
    return ToolStep::go_on();
  }
  // Ending the run skips the reply's remaining actions, while proposals recorded so far stay in
  // the outcome.
  if (a.all_templates) return ToolStep::ended(RunEnd::awaiting(ScopeRequestAllTemplates{}, a.reason));
  if (a.folder) return ToolStep::ended(RunEnd::awaiting(ScopeRequestFolder{*a.folder}, a.reason));
  // The run stops to ask for a template only if the snapshot has it as a live template. The tests
  // go from unknown to not live to no template, and the answer names the first that applies.
  const auto* entry = entry_of(ctx.host.index, *a.template_id);
  std::string_view refusal;
  if (!entry) refusal = texts::kScopeNoSuchNote;
  else if (!entry->live) refusal = texts::kScopeNotLive;
  else if (!entry->template_) refusal = texts::kScopeNotTemplate;
  if (!refusal.empty()) {
    answer(ctx, std::string(refusal));
    answer(ctx, std::string(texts::kScopeExactlyOne));
    return ToolStep::go_on();
  }
  return ToolStep::ended(RunEnd::awaiting(ScopeRequestTemplate{*a.template_id, entry->title}, a.reason));
}

class EmptySearch final : public SearchService {
 public:
  asio::awaitable<Result<std::vector<std::string>, AgentError>> search(const std::string&, uint64_t) override {
    co_return std::vector<std::string>{};
  }
};

}  // namespace

std::shared_ptr<SearchService> empty_search() { return std::make_shared<EmptySearch>(); }

// Replaces each "{}" in turn. The search moves along the pattern and not the output, so a "{}"
// inside an inserted value stays as it is. With too few values the remaining "{}" are kept: "{} of
// {}" with "3" gives "3 of {}". Surplus values are ignored.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  size_t pos = 0;
  for (;;) {
    size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos || value == values.end()) break;
    out.append(pattern.substr(pos, at - pos));
    out.append(*value++);
    pos = at + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

// NFC comes first, so an accented letter written as one code point or as two gives the same key.
// The form must agree with the titleKey stored in the index, which is compared with it directly.
std::string title_match_key(std::string_view text) { return search::lowered_form(normalize_nfc(text)); }

// Accepts a note id or a title and returns the id of a live template outside the excluded folders,
// or nothing.
std::optional<std::string> resolve_template_value(std::string_view value, const vault_indices::IndicesMap& index,
                                                  const std::vector<std::string>& excluded_folders) {
  std::string_view trimmed = trim_white_space(value);
  const auto excluded = prefs::normalize_folder_list(excluded_folders);
  auto is_excluded = [&](const vault_indices::NoteIndices& e) {
    return prefs::path_in_any_folder(e.folder.value_or(""), excluded);
  };
  // Text in the form of an id is settled here; if no usable template has that id, it is not tried
  // as a title.
  if (trimmed.size() == 36 && prefs::is_uuid_text(trimmed)) {
    auto it = index.find(trimmed);
    if (it != index.end() && !is_excluded(it->second) && it->second.live && it->second.template_)
      return std::string(trimmed);
    return std::nullopt;
  }
  const std::string key = title_match_key(trimmed);
  const std::string* match = nullptr;
  const vault_indices::NoteIndices* matched = nullptr;
  size_t matches = 0;
  for (const auto& [id, e] : index) {
    // Notes in excluded folders are passed over before counting, so they can neither be chosen nor
    // make a title ambiguous.
    if (!e.live || is_excluded(e)) continue;
    std::optional<std::string> k = e.titleKey;
    // The key is worked out from the title if the index stores none. A note with neither cannot
    // match.
    if (!k && e.title) k = title_match_key(*e.title);
    if (!k || *k != key) continue;
    ++matches;
    match = &id;
    matched = &e;
  }
  // Plain notes were counted too, so a template and an ordinary note that share a title give 2
  // matches and no result, and the code does not guess. A count of 1 also means that both pointers
  // are set.
  if (matches == 1 && matched->template_) return *match;
  return std::nullopt;
}

bool folder_is_excluded(const AttachmentFileRecord& file, const std::vector<std::string>& excluded) {
  return prefs::path_in_any_folder(file.folder.value_or(""), excluded);
}

bool note_is_hidden(const vault_indices::IndicesMap& index, const std::string& note_id,
                    const std::vector<std::string>& excluded) {
  const auto* e = entry_of(index, note_id);
  // A note missing from the snapshot, for instance one created after it was taken, has no known
  // folder and is treated as hidden.
  if (!e) return true;
  return prefs::path_in_any_folder(e->folder.value_or(""), excluded);
}

// Fetches the list on each call, so a folder excluded during the run takes effect with the next
// tool call. Normalising is needed because the reader hands out the list as stored.
asio::awaitable<Result<std::vector<std::string>, AgentError>> load_excluded_folders(RunInputs& host) {
  auto fetched = co_await host.excluded->excluded_folders();
  auto stored = CO_TRY(std::move(fetched));
  co_return prefs::normalize_folder_list(stored);
}

asio::awaitable<Result<std::vector<std::string>, AgentError>> list_scope_notes(ToolContext& ctx) {
  // Hidden notes are left out without a word, so there can be fewer rows than notes in the scope.
  auto scope = CO_TRY(ctx.runs.runs_scope(ctx.run_id));
  auto loaded = co_await load_excluded_folders(ctx.host);
  auto excluded = CO_TRY(std::move(loaded));
  std::vector<std::string> rows;
  for (const auto& id : scope)
    if (!note_is_hidden(ctx.host.index, id, excluded)) rows.push_back(note_row(id, entry_of(ctx.host.index, id)));
  co_return rows;
}

asio::awaitable<std::vector<AttachmentFileRecord>> list_scope_files(RunInputs& host) {
  std::vector<AttachmentFileRecord> out;
  if (!host.attachments) co_return out;
  auto excluded = co_await load_excluded_folders(host);
  // Without the excluded list no file is named, since it could not be told which ones to hold
  // back.
  if (!excluded) co_return out;
  auto listed = co_await host.attachments->list_attachments();
  if (!listed) co_return out;
  for (auto& f : *listed)
    if (!folder_is_excluded(f, *excluded)) out.push_back(std::move(f));
  co_return out;
}

asio::awaitable<Result<std::string, AgentError>> read_scoped_note(ToolContext& ctx, const std::string& note_id) {
  auto in_scope = CO_TRY(ctx.runs.runs_scope_contains(ctx.run_id, note_id));
  // Comes before the read, so the text of a note outside the scope is not fetched.
  if (!in_scope) co_return std::unexpected(AgentError::out_of_scope(note_id));
  auto fetched = co_await ctx.host.notes->read_note_text(note_id);
  auto text = CO_TRY(std::move(fetched));
  // The exclusion test follows the read because it takes the folder from the note's own
  // frontmatter and not from the snapshot. That catches a note moved into an excluded folder after
  // the snapshot was taken.
  auto loaded = co_await load_excluded_folders(ctx.host);
  auto excluded = CO_TRY(std::move(loaded));
  if (prefs::path_in_any_folder(prefs::note_folder_from_frontmatter(text), excluded))
    co_return std::unexpected(AgentError(AgentError::ExcludedNow));
  co_return std::move(text);
}

asio::awaitable<ToolStep> agent_tool_dispatch(const AgentAction& a, ToolContext& ctx) {
  switch (a.kind) {
    case ActionKind::ListScope: co_return co_await list_scope(ctx);
    case ActionKind::ReadNote: co_return co_await read_note(ctx, a.note_id);
    case ActionKind::SearchScope: co_return co_await search_scope(ctx, a.query);
    case ActionKind::SearchVault: co_return co_await search_vault(ctx, a.query);
    case ActionKind::CalendarRange: co_return co_await calendar_range(ctx, a);
    case ActionKind::ProposeEdit: co_return propose_edit(ctx, a);
    case ActionKind::AppendToNote: co_return check_note_in_scope(ctx, "append", EditKind::Append, a.note_id, a.text);
    case ActionKind::MoveNote:
      co_return check_note_in_scope(ctx, "move", EditKind::Move, a.note_id, a.folder.value_or(""));
    case ActionKind::SetSetting: co_return co_await set_setting(ctx, a);
    case ActionKind::ClearSetting: co_return clear_setting(ctx, a);
    case ActionKind::ProposeNote:
      // A new note touches no existing one, so there is no scope test, and a proposal counts as
      // progress even if it repeats an earlier one.
      ctx.productive = true;
      ctx.proposal.new_notes.push_back({a.title, a.body, a.folder});
      answer(ctx, std::string(texts::kNewNoteRecorded));
      co_return ToolStep::go_on();
    case ActionKind::Remember: co_return co_await remember(ctx, a);
    case ActionKind::RequestScope: co_return request_scope(ctx, a);
    case ActionKind::Finish:
      // An empty summary is allowed: merge_step_proposals then keeps the one from an earlier step.
      ctx.proposal.summary = a.summary;
      co_return ToolStep::ended(RunEnd::finished());
  }
  // Reached for a kind that has no case above; such an action is passed over without an answer.
  co_return ToolStep::go_on();
}

}  // namespace zuvo::agent
