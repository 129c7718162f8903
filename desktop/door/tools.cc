// The thirteen tools behind the door, each within the connection's grant:
// reads only where its exclusions leave it, writes only in its effective
// write folders, switched-off verbs refused, note reads counted against the
// read budget. Refused reads and writes are left as pending requests for
// the user. The tools call the notes, search, calendar and attachment
// bodies of the core; none repeats their logic.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/plugins/attachments/commands.h"
#include "core/plugins/mcp/scope.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/search_sync_core/note_search.h"
#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/pipeline.h"
#include "core/plugins/vault_indices/calendar_range.h"
#include "desktop/clipper/messages.h"
#include "desktop/context/context.h"
#include "desktop/door/door.h"
#include "desktop/door/tools.h"
#include "desktop/host/command_request.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/logging.h"
#include "protocol/ascii.h"
#include "protocol/hex.h"

namespace zuvo::desktop {

namespace {

using J = nlohmann::ordered_json;
using mcp::ConnectionScope;
using mcp::covered;
using mcp::KeySet;
using prefs::normalize_folder_prefix;

constexpr std::string_view kTarget = "zuvo_desktop_lib::mcp_door";
// Both the default and the ceiling of note_search's limit: limit_arg hands it back when the
// argument is missing. kRowCap does the same for files and calendar rows.
constexpr size_t kSearchCap = 50;
constexpr size_t kRowCap = 500;
constexpr uint64_t kLastUseStep = 60;  // seconds between two stored uses
constexpr size_t kSummaryBytes = 200;
// Bytes kept before and after a matched term. Their sum, 180, bounds an excerpt that has no match
// in the body.
constexpr size_t kExcerptBefore = 60, kExcerptAfter = 120;

constexpr std::string_view kUnreachable =
    "Zuvo did not answer on its local connection even though it is marked open: open Zuvo and switch external "
    "access off and on again, then call this tool again.";

// Every refusal carries its reason in "_meta": a client that has listed
// the tools checks any "structuredContent" against the tool's output
// schema, error or not, and would throw instead of showing the refusal.
J tool_refusal_value(std::string_view reason, std::string_view text) {
  return J{{"_meta", J{{"reason", reason}}},
           {"content", J::array({J{{"text", text}, {"type", "text"}}})},
           {"isError", true}};
}

J ok_value(J structured) {
  // Dumped before the return below moves structured away. The same data goes out twice, so a
  // client that reads just the text or just structuredContent gets the full answer.
  std::string text = structured.dump();
  return J{{"content", J::array({J{{"text", std::move(text)}, {"type", "text"}}})},
           {"structuredContent", std::move(structured)}};
}

// A refusal that is the tool's answer, not a failure of the door.
struct Refusal {
  std::string reason, text;
};
using ToolAnswer = Result<J, Refusal>;
Refusal refuse(std::string reason, std::string text) { return Refusal{std::move(reason), std::move(text)}; }

// ---- arguments (the descriptors' input schemas)

Result<std::string, Refusal> required_text(const J& args, const char* key) {
  // An empty string passes here, so a tool that cannot take one checks for itself, as note_edit
  // does for its source.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return std::unexpected(refuse("invalid_arguments", std::string("The argument ") + key +
                                                           " is required and must be a string. Nothing was changed."));
  return it->get<std::string>();
}

Result<std::optional<std::string>, Refusal> optional_text(const J& args, const char* key) {
  auto it = args.find(key);
  // A missing member and an explicit null both mean "not given". Any other non-string is refused,
  // so a mistyped folder filter is not dropped and the search silently widened.
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected(
        refuse("invalid_arguments", std::string("The argument ") + key + " must be a string. Nothing was changed."));
  return std::optional<std::string>(it->get<std::string>());
}

// A limit of at least 1; larger values are clamped to `cap`.
Result<size_t, Refusal> limit_arg(const J& args, size_t cap) {
  auto it = args.find("limit");
  if (it == args.end() || it->is_null()) return cap;
  if (!it->is_number_integer())
    return std::unexpected(refuse("invalid_arguments", "The argument limit must be an integer of at least 1."));
  // Numbers without a sign parse as unsigned and are clamped in 64 bits, so one beyond the signed
  // range cannot turn negative. With a cap of 500, 7 stays 7, 5000 becomes 500 and 0 is refused.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v < 1) return std::unexpected(refuse("invalid_arguments", "The argument limit must be an integer of at least 1."));
    return size_t(std::min<uint64_t>(v, cap));
  }
  const int64_t v = it->get<int64_t>();
  if (v < 1) return std::unexpected(refuse("invalid_arguments", "The argument limit must be an integer of at least 1."));
  return std::min<size_t>(size_t(v), cap);
}

Result<std::string, Refusal> note_id_arg(const J& args) {
  auto text = TRY(required_text(args, "note_id"));
  std::string lower = text;
  // Lowercased before the strict parse, so an id in capitals is accepted, and everything after it,
  // including the noteId in the answer, uses the lower-case form.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (!notes::strict_parse_note_id(lower))
    return std::unexpected(refuse("invalid_note_id", "The note_id is not a note id (a UUIDv7, as note_search reports "
                                                     "it in noteId). Nothing was changed."));
  return lower;
}

// ---- one call

struct Call {
  App& app;
  UnlockHandles& handles;
  SearchRuntime& search;
  std::string vault;
  std::string tool;
  // Borrowed from the decoded request in handle_door_request, which has to stay alive as long as
  // the Call.
  const J& args;
  std::string connection;
  // The preferences and notes as they were when the request arrived; cs, grant and write_keys are
  // derived from it.
  mcp::McpAccessScope scope;
  ConnectionScope cs;
  // Points into scope.prefs.mcp_connections of this same Call, so it is set after scope has
  // reached its place, and a copy of the Call would still point into the original. Null when the
  // connection has no grant; vault_state is then the one tool that runs.
  const McpConnectionGrant* grant = nullptr;
  KeySet write_keys;
  std::optional<McpAccessRequest> request;  // to be left for the user

  notes::NotesContext notes() { return notes_context(handles); }
  uint64_t now_secs() const { return handles.paths->now_unix_secs(); }
  bool readable(const std::optional<std::string>& folder) const {
    // A scope that is not current reads nothing, whatever its exclusions say. Notes without a
    // folder take the same test, under the key made for no folder.
    return cs.current && !covered(mcp::note_folder_key(folder), cs.excluded);
  }
  bool writable(const std::string& folder) const {
    const std::string k = normalize_folder_prefix(folder);
    // An exclusion beats a write grant: a folder that is both granted and excluded cannot be
    // written.
    return cs.current && mcp::granted(k, write_keys) && !covered(k, cs.excluded);
  }
  // A refused read: the request names the grant's own exclusion that covers
  // the folder (the one the user could lift); none when only the vault's
  // AI or CLI exclusions cover it.
  void ask_read(const std::optional<std::string>& folder) {
    const std::string k = mcp::note_folder_key(folder);
    const std::string* best = nullptr;
    size_t best_len = 0;
    // Each exclusion is tried on its own to learn which ones cover the folder. The longest key
    // wins, and the later of two equally long: covering keys of 4 and 12 bytes give the 12-byte
    // one. The request keeps the grant's own spelling. grant must be set, which holds for every
    // tool behind run_tool.
    for (const auto& f : grant->excluded_folders) {
      const std::string e = normalize_folder_prefix(f);
      if (covered(k, KeySet{e}) && (!best || e.size() >= best_len)) {
        best = &f;
        best_len = e.size();
      }
    }
    if (best) request = McpAccessRequest{connection, *best, "", tool, now_secs(), McpRequestKind::Read};
  }
  void ask_write(const std::string& folder, std::string summary) {
    // No request is left for an excluded folder: writable would still refuse it after a write
    // grant, so granting it would change nothing.
    if (covered(normalize_folder_prefix(folder), cs.excluded)) return;
    if (summary.size() > kSummaryBytes) {
      // Steps back over UTF-8 continuation bytes so that no character is split: with a 3-byte
      // character starting at byte 199, the cut moves from 200 to 199 and the character is dropped
      // whole.
      size_t cut = kSummaryBytes;
      while (cut > 0 && (uint8_t(summary[cut]) & 0xC0) == 0x80) --cut;
      summary.resize(cut);
    }
    request = McpAccessRequest{connection, folder, std::move(summary), tool, now_secs(), McpRequestKind::Write};
  }
};

Refusal out_of_scope() {
  return refuse("folder_out_of_scope",
                "That folder is outside what the user lets this connection read. The user can see this request in "
                "Zuvo's external-access settings. Nothing was changed.");
}

Refusal not_writable() {
  return refuse("folder_not_writable",
                "This connection may not write in that folder. The request was left for the user in Zuvo's "
                "external-access settings; call vault_state to see how many folders it may write in. Nothing was "
                "changed.");
}

// The core's error kinds arrive here as names. A kind not listed becomes note_unavailable, so a
// new one in the core still gives a usable refusal.
Refusal note_failure(std::string_view kind) {
  if (kind == "NoteNotFound") return refuse("note_not_found", "No note has that id. Nothing was changed.");
  if (kind == "InvalidNoteId") return refuse("invalid_note_id", "The note_id is not a note id. Nothing was changed.");
  if (kind == "LiveSessionOpen")
    return refuse("note_busy", "The note is open for live editing; try again later. Nothing was changed.");
  return refuse("note_unavailable", "Zuvo could not read or write the note. Nothing was changed.");
}

std::optional<std::string> note_folder_of(std::string_view text) {
  // The folder is taken from the note's own frontmatter, and an empty value counts as no folder.
  auto folder = notes::read_frontmatter_scalar(text, "folder");
  if (folder && folder->empty()) return std::nullopt;
  return folder;
}

struct ReadNote {
  std::string text;
  std::optional<std::string> folder;
};
// Does not check the connection's scope: each caller must test readable on the folder before any
// of the text leaves the door.
Result<ReadNote, Refusal> read_note(Call& c, const std::string& id) {
  auto ctx = c.notes();
  auto text = run_to_end(notes::note_read(ctx, id));
  if (!text) return std::unexpected(note_failure(notes::name(text.error().kind)));
  auto folder = note_folder_of(*text);
  return ReadNote{std::move(*text), std::move(folder)};
}

// ---- reads

ToolAnswer vault_state(Call& c) {
  const mcp::FolderNoteCounts counts = mcp::live_notes_by_folder(c.scope);
  const KeySet folders = mcp::vault_folder_keys(c.scope, counts, false);
  const KeySet all = mcp::vault_folder_keys(c.scope, counts, true);
  size_t folder_count = 0, note_count = 0, excluded = 0, stale = 0;
  J disabled = J::array();
  // This is the one tool that also runs without a grant or with an outdated one. A scope that is
  // not current leaves every count at 0 and the verb list empty.
  if (c.cs.current) {
    folder_count = size_t(std::count_if(folders.begin(), folders.end(),
                                        [&](const std::string& k) { return !covered(k, c.cs.excluded); }));
    note_count = mcp::visible_note_count(counts, c.cs.excluded);
    // An exclusion whose folder the vault still has counts as excluded, one that matches nothing
    // there as stale.
    for (const auto& e : c.cs.excluded) (mcp::present(e, all) ? excluded : stale) += 1;
    for (const auto& v : c.cs.disabled) disabled.push_back(v);
  }
  return J{{"unlocked", true},
           {"externalAccess", true},
           {"folderCount", folder_count},
           {"noteCount", note_count},
           {"excludedFolderCount", excluded},
           {"staleExclusionCount", stale},
           {"readOnly", c.write_keys.empty()},
           {"writeFolderCount", c.write_keys.size()},
           {"disabledVerbs", std::move(disabled)},
           {"appVersion", kVersionText}};
}

ToolAnswer vault_list(Call& c) {
  // Keyed by the normalised folder, so different spellings of one folder share a count and the
  // list comes out in key order. Notes the connection cannot read leave no trace in it.
  std::map<std::string, size_t> counts;
  for (const auto& [id, note] : c.scope.notes)
    if (note.live && c.readable(note.folder)) ++counts[mcp::note_folder_key(note.folder)];
  J items = J::array();
  for (const auto& [key, n] : counts)
    items.push_back(J{{"folder", key.empty() ? J(nullptr) : J(key)}, {"count", n}});
  return J{{"items", std::move(items)}};
}

ToolAnswer view_list(Call& c) {
  J items = J::array();
  for (const auto& v : c.scope.prefs.saved_views.views)
    items.push_back(J{{"id", v.id},
                      {"name", v.name},
                      {"kind", view_type_text(v.view_type)},
                      {"approved", notes::view_is_approved(c.scope.prefs.view_approvals, v)},
                      {"writableFields", v.write_fields}});
  return J{{"items", std::move(items)}};
}

ToolAnswer note_read(Call& c) {
  const std::string id = TRY(note_id_arg(c.args));
  // The folder is known from the note's text, so the note is read before the scope check, and the
  // text is dropped when the check fails.
  auto note = TRY(read_note(c, id));
  if (!c.readable(note.folder)) {
    c.ask_read(note.folder);
    return std::unexpected(out_of_scope());
  }
  // Charged after the scope check, so a refused read costs nothing. The 300 notes and 15 minutes
  // in the sentence are written out by hand and have to follow mcp::kReadBudgetNotes and
  // mcp::kReadBudgetWindowSecs.
  if (take_read_budget(c.vault, c.connection, 1) == 0)
    return std::unexpected(refuse("read_budget_exhausted",
                                  "This connection has read 300 notes in the last 15 minutes, its budget; wait "
                                  "before reading more. Nothing was changed."));
  return J{{"noteId", id}, {"body", std::move(note.text)}};
}

std::string one_line(std::string_view text) {
  std::string out;
  // Replaces byte for byte, so the length does not change. The bytes of a multi-byte UTF-8
  // character are all 0x80 or above and cannot be taken for a line break or a tab.
  for (char ch : text) out.push_back(ch == '\n' || ch == '\r' || ch == '\t' ? ' ' : ch);
  return out;
}

// Moves i left to the start of the character it falls in. An i equal to the size is already a
// boundary and comes back as it is, without a read past the end.
size_t back_to_char(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// A bounded one-line window around the first matched term: in the body, else
// the frontmatter line holding it, else the body's start.
std::string excerpt_of(std::string_view text, const std::vector<std::string>& terms) {
  const auto split = notes::split_frontmatter(text);
  const std::string_view body = text.substr(std::min(split.body_offset, text.size()));
  // Lowering just the ASCII letters keeps every byte in its place, so an offset found here is also
  // valid in body.
  const std::string lower_body = ascii_lower(body);
  for (const auto& t : terms) {
    if (t.empty()) continue;
    const size_t at = lower_body.find(ascii_lower(t));
    if (at == std::string::npos) continue;
    // The first term in the list that occurs decides, not the one nearest the start. For a 5-byte
    // term at byte 100 of a 1000-byte body the window runs from byte 40 to 225; for a term at byte
    // 30 it starts at 0.
    const size_t from = back_to_char(body, at > kExcerptBefore ? at - kExcerptBefore : 0);
    const size_t to = back_to_char(body, std::min(body.size(), at + t.size() + kExcerptAfter));
    return one_line(body.substr(from, (to == at ? body.size() : to) - from));
  }
  if (split.frontmatter) {
    const std::string lower_fm = ascii_lower(*split.frontmatter);
    for (const auto& t : terms) {
      if (t.empty()) continue;
      const size_t at = lower_fm.find(ascii_lower(t));
      if (at == std::string::npos) continue;
      // Widens the match to its whole line; a missing newline on either side means the
      // frontmatter's own start or end. At most the first 180 bytes of that line are returned.
      const size_t start = lower_fm.rfind('\n', at);
      const size_t end = lower_fm.find('\n', at);
      const size_t from = start == std::string::npos ? 0 : start + 1;
      std::string_view line = split.frontmatter->substr(from, (end == std::string::npos ? lower_fm.size() : end) - from);
      return one_line(line.substr(0, back_to_char(line, std::min(line.size(), kExcerptBefore + kExcerptAfter))));
    }
  }
  return one_line(body.substr(0, back_to_char(body, std::min(body.size(), kExcerptBefore + kExcerptAfter))));
}

ToolAnswer note_search(Call& c) {
  const std::string query = TRY(required_text(c.args, "query"));
  const auto folder = TRY(optional_text(c.args, "folder"));
  const size_t limit = TRY(limit_arg(c.args, kSearchCap));
  // Refused before the search runs, so a folder out of reach gets the same answer whether or not
  // it holds a match.
  if (folder && !c.readable(*folder)) {
    c.ask_read(*folder);
    return std::unexpected(out_of_scope());
  }
  const auto hits = search::note_search(*c.search.search, true, query, search::SearchPass::ExactThenFolded);
  J items = J::array();
  size_t total = 0;
  bool truncated = false;
  std::set<std::string> seen;
  for (const auto& h : hits) {
    // Several hits can name one note. The first supplies the terms for the excerpt and the rest
    // are skipped, so total counts notes and not hits.
    if (!seen.insert(h.note_id).second) continue;
    auto note = read_note(c, h.note_id);
    // The note is read again so that the scope test uses the folder it has now. A note that cannot
    // be read or lies out of scope drops out silently and is not part of totalCount.
    if (!note || !c.readable(note->folder)) continue;
    // Compares keys for equality, so notes in subfolders of the asked folder are not included.
    if (folder && normalize_folder_prefix(*folder) != mcp::note_folder_key(note->folder)) continue;
    ++total;
    // The loop goes on past the limit to finish the count: with limit 2 and 5 readable matches the
    // answer holds 2 items, truncated true and totalCount 5.
    if (items.size() >= limit) {
      truncated = true;
      continue;
    }
    // Asked after the limit test, so notes that would not be returned cost no budget.
    if (take_read_budget(c.vault, c.connection, 1) == 0) {
      truncated = true;
      continue;
    }
    const auto title = notes::extract_title(note->text);
    items.push_back(J{{"noteId", h.note_id},
                      {"title", title ? J(*title) : J(nullptr)},
                      {"folder", note->folder ? J(*note->folder) : J(nullptr)},
                      {"folderKey", note->folder ? J(mcp::note_folder_key(note->folder)) : J(nullptr)},
                      {"excerpt", excerpt_of(note->text, h.terms)}});
  }
  return J{{"items", std::move(items)}, {"truncated", truncated}, {"totalCount", total}};
}

// The catalog's live rows, as the attachments plug-in lists them.
Result<J, Refusal> attachment_rows(Call& c) {
  auto ctx = attachments_context(c.handles);
  auto rows = run_to_end(attachments::invoke_attachments(ctx, "catalog_list", nlohmann::json::object()));
  if (!rows || !rows->is_array())
    return std::unexpected(refuse("attachments_unavailable", "Zuvo could not read the list of files."));
  return std::move(*rows);
}

std::optional<std::string> row_folder(const J& row) {
  auto it = row.find("folder");
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

ToolAnswer attachment_list(Call& c) {
  const auto folder = TRY(optional_text(c.args, "folder"));
  const auto contains = TRY(optional_text(c.args, "name_contains"));
  const size_t limit = TRY(limit_arg(c.args, kRowCap));
  if (folder && !c.readable(*folder)) {
    c.ask_read(*folder);
    return std::unexpected(out_of_scope());
  }
  const J rows = TRY(attachment_rows(c));
  const std::string needle = contains ? ascii_lower(*contains) : std::string();
  J items = J::array();
  size_t total = 0;
  for (const auto& row : rows) {
    const auto f = row_folder(row);
    if (!c.readable(f)) continue;
    if (folder && normalize_folder_prefix(*folder) != mcp::note_folder_key(f)) continue;
    const std::string name = row.value("filename", "");
    if (!needle.empty() && ascii_lower(name).find(needle) == std::string::npos) continue;
    ++total;
    if (items.size() < limit)
      items.push_back(J{{"id", row.value("id", "")}, {"filename", name}, {"folder", f ? J(*f) : J(nullptr)}});
  }
  const bool truncated = total > items.size();
  return J{{"items", std::move(items)}, {"truncated", truncated}, {"totalCount", total}};
}

ToolAnswer attachment_read(Call& c) {
  const std::string id = TRY(required_text(c.args, "attachment_id"));
  // The catalog row comes first because it holds the folder; the extracted text is fetched after
  // the scope check has passed.
  const J rows = TRY(attachment_rows(c));
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const J& r) { return r.value("id", "") == id; });
  if (row == rows.end()) return std::unexpected(refuse("attachment_not_found", "No file has that id."));
  if (!c.readable(row_folder(*row))) {
    c.ask_read(row_folder(*row));
    return std::unexpected(out_of_scope());
  }
  auto ctx = attachments_context(c.handles);
  auto text = run_to_end(attachments::invoke_attachments(ctx, "attachment_read_extracted_text", {{"id", id}}));
  if (!text) return std::unexpected(refuse("attachments_unavailable", "Zuvo could not read the file's text."));
  // A file without extracted text answers with a null text, not with a refusal.
  if (text->is_object() && text->contains("text") && (*text)["text"].is_string())
    return J{{"text", (*text)["text"]}};
  return J{{"text", nullptr}};
}

// A real day written YYYY-MM-DD.
std::optional<vault_indices::CalendarDate> day_arg(std::string_view text) {
  // The fixed shape is tested here because the parser also takes timed values. "2026-1-05" fails
  // on its length, while "2026-02-30" has the right shape and is left to the parser.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  auto d = vault_indices::parse_calendar_date(text);
  if (!d || d->timed) return std::nullopt;
  return d;
}

ToolAnswer calendar_read(Call& c) {
  const std::string from_text = TRY(required_text(c.args, "from"));
  const std::string to_text = TRY(required_text(c.args, "to"));
  const size_t limit = TRY(limit_arg(c.args, kRowCap));
  const auto zone_name = TRY(optional_text(c.args, "zone"));
  const auto from = day_arg(from_text);
  if (!from) return std::unexpected(refuse("invalid_date", "The argument from is not a real day written YYYY-MM-DD."));
  auto to = day_arg(to_text);
  if (!to) return std::unexpected(refuse("invalid_date", "The argument to is not a real day written YYYY-MM-DD."));
  if (to->day < from->day) return std::unexpected(refuse("invalid_window", "The day to lies before the day from."));
  // Compares day numbers, so from and to on the same day span 0, and 2026-01-01 to 2027-01-02 is
  // just the 366 allowed.
  if (to->day - from->day > int64_t(vault_indices::kCalendarMaxWindowDays))
    return std::unexpected(refuse("window_too_wide", "The window may span at most 366 days after from."));
  auto zone = vault_indices::resolve_calendar_zone(zone_name, vault_indices::CalendarZone{});
  if (!zone)
    return std::unexpected(refuse("calendar_zone_unreadable",
                                  "Zuvo cannot resolve that zone name; pass an IANA name such as Europe/Berlin, or "
                                  "omit zone to read in UTC."));
  // The last day counts in full: to becomes its last minute, 1439, so events during that day fall
  // within the window.
  to = vault_indices::CalendarDate{true, vault_indices::kMinutesPerDay - 1, to->day};
  // Filtered before the range is computed, so notes out of scope add no rows and nothing to
  // totalCount.
  vault_indices::IndicesMap readable;
  for (const auto& [id, note] : c.scope.notes)
    if (c.readable(note.folder)) readable.emplace(id, note);
  const auto result = vault_indices::compute_calendar_range(readable, *from, *to, true, vault_indices::kUnboundedRowCeiling,
                                                            *zone, *zone);
  J items = J::array();
  // The budget is charged per note and not per row: three occurrences of one note and one of
  // another cost 2.
  std::set<std::string> counted;
  bool truncated = false;
  for (const auto& row : result.rows) {
    if (items.size() >= limit) {
      // Unlike note_search this can stop at the limit, because the total comes from result.rows.
      truncated = true;
      break;
    }
    if (!counted.contains(row.noteId)) {
      if (take_read_budget(c.vault, c.connection, 1) == 0) {
        truncated = true;
        // Goes on instead of stopping, because rows of notes already charged may still be
        // returned.
        continue;
      }
      counted.insert(row.noteId);
    }
    items.push_back(J{{"noteId", row.noteId},
                      {"title", row.title ? J(*row.title) : J(nullptr)},
                      {"start", row.start},
                      {"end", row.end ? J(*row.end) : J(nullptr)},
                      {"allDay", row.allDay},
                      {"repeats", row.repeat.has_value() || row.occurrenceOf.has_value()}});
  }
  return J{{"items", std::move(items)}, {"truncated", truncated}, {"totalCount", result.rows.size()}};
}

// ---- writes

J written(const std::string& id, std::string_view what) {
  return J{{"noteId", id}, {"outcome", what}};
}

ToolAnswer note_create(Call& c) {
  const std::string folder = TRY(required_text(c.args, "folder"));
  const std::string title = TRY(required_text(c.args, "title"));
  std::string body = TRY(required_text(c.args, "body"));
  if (!valid_clip_folder(folder))
    return std::unexpected(refuse("invalid_folder", "The folder must be a folder path such as Inbox/Ideas."));
  // Tested before anything is created. On a refusal the title becomes the summary of the request
  // left for the user.
  if (!c.writable(folder)) {
    c.ask_write(folder, title);
    return std::unexpected(not_writable());
  }
  auto ctx = c.notes();
  auto made = run_to_end(notes::host_create_note(
      ctx, notes::NewNoteRequest{title, std::move(body), folder.empty() ? std::nullopt : std::optional(folder)}));
  if (!made) return std::unexpected(refuse("note_failed", "Zuvo could not create the note. Nothing was changed."));
  return written(*made, "created");
}

Result<ReadNote, Refusal> note_to_write(Call& c, const std::string& id, std::string_view summary) {
  // Each tool that changes an existing note passes here. Both tests use the folder in the note's
  // current text, and reading comes first: a note the connection cannot read is refused without
  // leaving a write request.
  auto note = TRY(read_note(c, id));
  if (!c.readable(note.folder)) return std::unexpected(out_of_scope());
  if (!c.writable(note.folder.value_or(""))) {
    c.ask_write(note.folder.value_or(""), std::string(summary));
    return std::unexpected(not_writable());
  }
  return note;
}

// A save that lands between the read and the write (the editor's) must not
// be overwritten: each write carries the hash of the text it was made from,
// and a note that changed meanwhile is read and changed again. A note that
// keeps changing is refused rather than written blind. Between attempts
// the door waits a little longer each time, so a burst of saves can pass.
constexpr int kWriteAttempts = 16;
// The pauses run 1, 2, 4 and so on up to 64 ms and then stay at 64; all 15 of them together come
// to 639 ms.
constexpr std::chrono::milliseconds kLongestPause{64};

Refusal note_kept_changing() {
  return refuse("note_busy", "The note kept changing while Zuvo wrote to it; try again later. Nothing was changed.");
}

// `change` makes the new text from the text read, or refuses.
template <typename Change>
ToolAnswer write_against_base(Call& c, const std::string& id, std::string_view summary, std::string_view what,
                              Change change) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // Repeated in every round, since another save may have moved the note to a folder this
    // connection cannot write in.
    auto note = TRY(note_to_write(c, id, summary));
    // Hashed before change runs, because a change may move the text out of the note.
    const std::string base =
        sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(note.text.data()), note.text.size()));
    // Called once per attempt, so a change must leave what it captured intact for the next round.
    std::string text = TRY(change(note));
    auto ctx = c.notes();
    auto stored = run_to_end(notes::note_update(ctx, id, std::move(text), base));
    if (stored) return written(id, what);
    // Only a base mismatch leads to another round; every other error ends the call at once.
    if (stored.error().kind != notes::NoteUpdateError::BaseMismatch)
      return std::unexpected(note_failure(notes::name(stored.error().kind)));
    if (attempt + 1 < kWriteAttempts)
      std::this_thread::sleep_for(std::min(kLongestPause, std::chrono::milliseconds(int64_t{1} << attempt)));
  }
  return std::unexpected(note_kept_changing());
}

ToolAnswer note_append(Call& c) {
  const std::string id = TRY(note_id_arg(c.args));
  const std::string markdown = TRY(required_text(c.args, "markdown"));
  return write_against_base(c, id, "append", "appended", [&](ReadNote& note) -> Result<std::string, Refusal> {
    std::string text = std::move(note.text);
    // Starts the addition on a line of its own: "def" appended to "abc" lands on a second line,
    // while an empty note or one that already ends in a line break gets no extra one.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += markdown;
    return text;
  });
}

ToolAnswer note_edit(Call& c) {
  const std::string id = TRY(note_id_arg(c.args));
  const std::string source = TRY(required_text(c.args, "source"));
  const std::string replacement = TRY(required_text(c.args, "replacement"));
  if (source.empty()) return std::unexpected(refuse("invalid_arguments", "The source text must not be empty."));
  return write_against_base(c, id, "edit", "edited", [&](ReadNote& note) -> Result<std::string, Refusal> {
    // The search starts at the body, so this tool cannot change frontmatter. The offsets still
    // count from the start of the whole text, which is what replace needs.
    const size_t body_at = std::min(notes::split_frontmatter(note.text).body_offset, note.text.size());
    // Overlapping occurrences count: "aa" occurs twice in "aaa".
    size_t first = note.text.find(source, body_at), count = 0;
    for (size_t at = first; at != std::string::npos; at = note.text.find(source, at + 1)) ++count;
    if (count == 0)
      return std::unexpected(refuse("source_not_found", "The source text does not occur in the note's body. The "
                                                        "note was left unchanged."));
    if (count > 1)
      return std::unexpected(refuse("source_not_unique", "The source text occurs " + std::to_string(count) +
                                                             " times in the note's body; quote a longer passage "
                                                             "that occurs once. The note was left unchanged."));
    std::string text = std::move(note.text);
    text.replace(first, source.size(), replacement);
    return text;
  });
}

ToolAnswer note_set_field(Call& c) {
  const std::string id = TRY(note_id_arg(c.args));
  const std::string view = TRY(required_text(c.args, "view_id"));
  const std::string field = TRY(required_text(c.args, "field"));
  const std::string value = TRY(required_text(c.args, "value"));
  const auto expected = TRY(optional_text(c.args, "expected_value"));
  if (field == "folder")
    return std::unexpected(refuse("field_refused", "The folder field is a move: call note_move, which checks both "
                                                   "folders. Nothing was changed."));
  // Run for its checks and the pending request; the note it returns is not used.
  TRY(note_to_write(c, id, "set " + field));
  auto ctx = c.notes();
  // There is no hash or retry here: the expected value goes along with the write, and a field that
  // differs comes back as FieldChanged for the client to read again.
  auto set = run_to_end(notes::note_set_field(ctx, id, view, field, expected, value));
  if (set) return written(id, "field_set");
  using E = notes::NoteSetFieldError;
  switch (set.error().kind) {
    case E::NotApproved:
      return std::unexpected(refuse("view_not_approved", "That view is not approved on this device; call view_list "
                                                         "and pass an approved view's id. Nothing was changed."));
    case E::FieldNotDeclared:
      return std::unexpected(refuse("field_not_declared", "That view does not declare the field writable. Nothing "
                                                          "was changed."));
    case E::FieldReserved:
      return std::unexpected(refuse("field_refused", "That field moves a note out of the note list and is refused. "
                                                     "Nothing was changed."));
    case E::FieldChanged:
      return std::unexpected(refuse("value_mismatch", "The field does not hold expected_value (or is there when it "
                                                      "was omitted); read the note again. Nothing was changed."));
    case E::InvalidField:
      return std::unexpected(refuse("invalid_field", "The field is not a plain frontmatter key. Nothing was changed."));
    case E::ValueTooLarge:
      return std::unexpected(refuse("value_too_large", "The value is too large. Nothing was changed."));
    default: return std::unexpected(note_failure(notes::name(set.error().kind)));
  }
}

ToolAnswer note_move(Call& c) {
  const std::string id = TRY(note_id_arg(c.args));
  const std::string folder = TRY(required_text(c.args, "folder"));
  // The folder must also be writable as a frontmatter scalar, since the move consists of storing
  // it there. An empty folder is refused, so this tool cannot take a note out of all folders.
  if (folder.empty() || !valid_clip_folder(folder) || !notes::frontmatter_scalar(folder))
    return std::unexpected(refuse("invalid_folder", "The folder must be a folder path such as Inbox/Ideas."));
  return write_against_base(c, id, "move to " + folder, "moved", [&](ReadNote& note) -> Result<std::string, Refusal> {
    // note_to_write has already cleared the folder the note is in; this clears the target. Both
    // must be writable, and the request left for the user names the one that failed.
    if (!c.writable(folder)) {
      c.ask_write(folder, "move " + id);
      return std::unexpected(not_writable());
    }
    auto patched = notes::patch_frontmatter_field(note.text, "folder", folder);
    if (!patched.text)
      return std::unexpected(refuse("note_failed", "Zuvo could not move the note. Nothing was changed."));
    return std::move(*patched.text);
  });
}

ToolAnswer run_tool(Call& c) {
  const std::string& t = c.tool;
  if (t == "note_search") return note_search(c);
  if (t == "note_read") return note_read(c);
  if (t == "vault_list") return vault_list(c);
  if (t == "note_create") return note_create(c);
  if (t == "note_append") return note_append(c);
  if (t == "note_set_field") return note_set_field(c);
  if (t == "note_move") return note_move(c);
  if (t == "note_edit") return note_edit(c);
  if (t == "attachment_list") return attachment_list(c);
  if (t == "attachment_read") return attachment_read(c);
  if (t == "calendar_read") return calendar_read(c);
  // Reached for view_list, as handle_door_request has checked the name against the known verbs and
  // answered vault_state itself. A new verb needs its own line above, or it would answer with the
  // list of views.
  return view_list(c);
}

// Leaves the pending request (once for each connection, folder, verb and
// kind, and only while the document keeps its headroom) and the last use
// (at most once a minute) in the vault's preferences.
void record_use(Call& c) {
  const uint64_t now = c.now_secs();
  // A clock that went back counts as due, which also keeps the unsigned subtraction from wrapping.
  // With the last use at second 1000, a call at 1030 is not due and one at 1060 is.
  const bool touch = !c.grant->last_used_at || now < *c.grant->last_used_at ||
                     now - *c.grant->last_used_at >= kLastUseStep;
  if (!touch && !c.request) return;
  prefs::PrefsWriteContext ctx{*c.handles.state, c.handles.hooks, local_vault_io(), *c.handles.paths};
  auto root = prefs::resolve_target_root(ctx);
  if (!root) return;
  auto written = run_to_end(prefs::prefs_read_modify_write(
      ctx, *root,
      {"mcp_connections", [&](Prefs& p, prefs::PrefsLoadStatus) {
         bool changed = false;
         auto g = p.mcp_connections.find(c.connection);
         // The mutation works on the preferences it is handed, not on the call's earlier snapshot.
         // A grant removed meanwhile is therefore not brought back, and the age of the last use is
         // tested again.
         if (g == p.mcp_connections.end()) return prefs::MutationDecision{false};
         if (!g->second.last_used_at || now < *g->second.last_used_at ||
             now - *g->second.last_used_at >= kLastUseStep) {
           g->second.last_used_at = now;
           changed = true;
         }
         if (c.request) {
           // Folders are compared by key, so another spelling of the same folder does not become a
           // second request.
           const std::string key = prefs::folder_key_for(c.request->folder);
           const bool known = std::any_of(p.mcp_write_requests.begin(), p.mcp_write_requests.end(), [&](const auto& r) {
             return r.connection == c.request->connection && r.verb == c.request->verb && r.kind == c.request->kind &&
                    prefs::folder_key_for(r.folder) == key;
           });
           if (!known) {
             // Added first so that the headroom is measured with it included, then taken out again
             // when it does not fit. changed may still be true from the last use.
             p.mcp_write_requests.push_back(*c.request);
             if (prefs::prefs_has_headroom(p)) changed = true;
             else p.mcp_write_requests.pop_back();
           }
         }
         return prefs::MutationDecision{changed};
       }, {}, true}));
  if (!written)
    log_event(LogLevel::Warn, kTarget, "", {{"stage", "record_use"}, {"outcome", prefs::name(written.error().kind)}});
}

}  // namespace

std::string door_refusal(std::string_view reason, std::string_view text) {
  return tool_refusal_value(reason, text).dump();
}

// A sliding window for each vault and connection, kept in memory, so a restart begins with an
// empty one. Times are appended in order, which lets expired ones be dropped from the front. The
// answer may be smaller than asked: with 298 of 300 reads used, a wish for 5 returns 2.
uint32_t take_read_budget(std::string_view vault, std::string_view connection, uint32_t wanted,
                          std::chrono::steady_clock::time_point now) {
  static std::mutex mutex;
  static std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> reads;
  std::lock_guard lock(mutex);
  auto& times = reads[std::string(vault) + '\n' + std::string(connection)];
  while (!times.empty() && now - times.front() >= std::chrono::seconds(mcp::kReadBudgetWindowSecs)) times.pop_front();
  const uint32_t left = times.size() >= mcp::kReadBudgetNotes ? 0 : mcp::kReadBudgetNotes - uint32_t(times.size());
  const uint32_t granted = std::min(left, wanted);
  for (uint32_t i = 0; i < granted; ++i) times.push_back(now);
  return granted;
}

std::string handle_door_request(App& app, std::string_view payload) {
  auto decoded = decode_command_json(payload);
  // Dereferences decoded, so the condition below has to test that it holds an object before it
  // calls this.
  const auto member_is = [&](const char* key, auto test) {
    auto it = decoded->find(key);
    return it != decoded->end() && test(*it);
  };
  if (!decoded || !decoded->is_object() ||
      !member_is("cmd", [](const J& v) { return v.is_string() && v.get<std::string>() == "mcp_call"; }) ||
      !member_is("tool", [](const J& v) { return v.is_string(); }) ||
      !member_is("connection", [](const J& v) { return v.is_string(); }) ||
      !member_is("arguments", [](const J& v) { return v.is_object(); }))
    return door_refusal("invalid_request", "The door request was not understood.");
  const J& request = *decoded;
  const std::string tool = request["tool"];
  if (!mcp::is_known_verb(tool))
    return door_refusal("unknown_tool",
                        "No tool by that name: call tools/list to see the tools this server offers, and call one of "
                        "those. Nothing was changed.");
  auto handles = app.state<UnlockHandles>();
  auto search = app.state<SearchRuntime>();
  if (!handles || !search) return door_refusal("door_unreachable", kUnreachable);
  auto vault = handles->state->slots.active_id();
  // Loaded anew for each request, so a changed grant or a door switched off counts from the next
  // call on.
  auto scope = run_to_end(mcp::mcp_access_scope(*handles->state, *handles->paths, local_vault_io(), *search->indices));
  // A locked vault or a door switched off is no door at all.
  if (!vault || !scope || !scope->prefs.cli_enabled) return door_refusal("door_unreachable", kUnreachable);
  // Stamped before the grant is looked at, so calls refused further down count as an access too.
  if (auto cli = app.state<CliAccessState>()) {
    std::lock_guard lock(cli->mutex);
    cli->last_access = std::chrono::steady_clock::now();
  }
  // Grants and requests are filed under the folded name: a name sent in
  // another Unicode normalisation form is the same connection.
  std::string connection = prefs::fold_name(request["connection"].get<std::string>()).value_or(std::string());
  Call c{app, *handles, *search, vault_id_to_string(*vault), tool, request["arguments"], std::move(connection),
         std::move(*scope), {}, nullptr, {}, std::nullopt};
  // Filled in after the Call exists, because these values are made from c.scope and grant points
  // into it.
  c.cs = mcp::connection_scope(c.connection, c.scope.prefs.mcp_connections, mcp::vault_exclusions(c.scope.prefs));
  if (auto g = c.scope.prefs.mcp_connections.find(c.connection); g != c.scope.prefs.mcp_connections.end()) {
    c.grant = &g->second;
    c.write_keys = mcp::effective_write_folders(g->second, c.cs);
  }
  ToolAnswer answer = std::unexpected(Refusal{});
  // The order matters: vault_state answers even without a grant, then come a missing grant, an
  // outdated one and a switched-off tool. The tools behind run_tool rely on these tests, since
  // they use the grant without checking it.
  if (tool == "vault_state") answer = vault_state(c);
  else if (!c.grant)
    answer = std::unexpected(refuse("no_grant", "The user has not given this connection access to the vault. Ask "
                                                "the user to approve it in Zuvo's external-access settings."));
  else if (c.cs.legacy)
    answer = std::unexpected(refuse("grant_outdated", "This connection's access predates the current settings; ask "
                                                      "the user to approve it again in Zuvo's external-access "
                                                      "settings."));
  else if (c.cs.disabled.contains(tool))
    answer = std::unexpected(refuse("verb_disabled", "The user switched this tool off for this connection. Nothing "
                                                     "was changed."));
  else answer = run_tool(c);
  // record_use dereferences the grant, hence the test. Refused calls come here too, because they
  // are the ones that leave requests for the user.
  if (c.grant) record_use(c);
  log_event(LogLevel::Debug, kTarget, "", {{"stage", tool}, {"outcome", answer ? "answered" : answer.error().reason}});
  if (!answer) return tool_refusal_value(answer.error().reason, answer.error().text).dump();
  return ok_value(std::move(*answer)).dump();
}

}  // namespace zuvo::desktop
