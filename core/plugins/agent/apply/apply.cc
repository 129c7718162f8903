/*
 * Writes what the user approved from an agent run into the vault and can undo the last such apply.
 * Edits go first, as one batch behind restore points, then new notes, then settings; each item is
 * checked against the vault as it is now, and a refused item is reported in the outcome without
 * stopping the others. Failures in preparation, in capturing restore points or in the batch end
 * the whole command. What was written is kept in AgentRuns as an AppliedRun, which undo takes,
 * works through and stores again with only the parts that failed.
 */
#include "core/plugins/agent/apply/apply.h"

#include <map>
#include <set>
#include <utility>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/agent/apply/placement.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/prefs/folder_keys.h"
#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::agent {
namespace {

constexpr std::string_view kAgentTarget = "zuvo_core::agent";


// Note texts of one apply, zeroed when it ends whichever way.
struct NoteTexts {
  std::map<std::string, std::string> current;
  std::map<std::string, std::string> as_read;
  ~NoteTexts() {
    for (auto& [id, text] : current) wipe_string(text);
    for (auto& [id, text] : as_read) wipe_string(text);
  }
};

// Logs only the code made from the error's kind; the detail, which can hold a note id, stays out
// of the log.
void warn_refused(std::string_view event, const AgentError& e) {
  const std::string code = agent_error_code(e);
  log_event(LogLevel::Warn, kAgentTarget, {{"event", event}, {"error_kind", code}});
}

// The approved settings (the last phase of an apply); never fails.
asio::awaitable<void> apply_settings(AgentRuns& runs, AgentSessions& sessions, ApplyVault& host, const ApplyArgs& args,
                                     ApplyOutcome& out) {
  auto [kept, unproposed] = sessions.session_filter_settings(args.run_id, args.approved_settings);
  auto refuse_all = [&](SettingRefusal reason) {
    for (const auto& k : kept) out.refused_settings.push_back({k.setting.intent_id, k.index, reason});
  };
  if (!kept.empty()) {
    if (args.approval == ApprovalKind::Individual && kept.size() > 1) {
      // The run is checked again because the writes before this phase suspend: a run stopped
      // meanwhile loses its settings but keeps its written edits.
      refuse_all(SettingRefusal::NeedsOwnAct);
    } else if (auto live = runs.runs_check_live(args.run_id); !live) {
      if (live.error().kind == AgentError::NoSuchRun || live.error().kind == AgentError::Cancelled) {
        refuse_all(SettingRefusal::RunStopped);
      } else {
        warn_refused("agent_setting_refused", live.error());
        refuse_all(SettingRefusal::WriteFailed);
      }
    } else {
      for (auto& k : kept) {
        auto refuse = [&](SettingRefusal reason) {
          out.refused_settings.push_back({k.setting.intent_id, k.index, reason});
        };
        // A setting is not taken in a bulk approval; each one is refused here before the host is
        // asked about it.
        if (args.approval == ApprovalKind::Bulk) {
          refuse(SettingRefusal::NeedsOwnAct);
          continue;
        }
        auto intent = host.classify_setting(k.setting.intent_id);
        if (!intent) {
          refuse(SettingRefusal::NotWritable);
          continue;
        }
        const auto& value = k.setting.value;
        // No value means "clear this setting", so there is nothing to validate; the next check
        // then asks whether the setting may be cleared at all.
        if (value && validate_setting_value(intent->rule, *value, k.setting.folder) != SettingValueVerdict::Valid) {
          refuse(SettingRefusal::InvalidValue);
          continue;
        }
        if (!value && !intent->clearable) {
          refuse(SettingRefusal::NotClearable);
          continue;
        }
        // The folder the setting will point at, if it names one. A folder setting carries it in
        // the value; a location setting carries it beside the value, and only when the value is
        // the choice that takes a folder. With `specific` equal to "specific", the value
        // "specific" and folder "Work" prepare "Work", while another choice prepares nothing.
        std::optional<std::string> prepare;
        if (value && intent->rule.kind == SettingValueKind::FolderValue) prepare = *value;
        if (value && intent->rule.kind == SettingValueKind::LocationValue && intent->rule.specific &&
            *value == *intent->rule.specific && k.setting.folder)
          prepare = *k.setting.folder;
        if (prepare) {
          // Done before the write, so a setting never ends up pointing at a folder that was
          // refused. Two answers are told apart: an error means the preparation failed, a false
          // value is reported as FolderRemoved.
          auto prepared = co_await host.prepare_setting_folder(*prepare);
          if (!prepared) {
            refuse(SettingRefusal::WriteFailed);
            continue;
          }
          if (!*prepared) {
            refuse(SettingRefusal::FolderRemoved);
            continue;
          }
        }
        auto written = co_await host.apply_setting(*intent, value, k.setting.folder, false);
        if (!written) {
          refuse(SettingRefusal::WriteFailed);
          continue;
        }
        // Keeps the value and folder the host handed back from the write; undo writes them back as
        // the previous ones.
        out.settings_changed.emplace_back(intent->id, std::move(written->value), std::move(written->folder));
      }
    }
  }
  // Indices into args.approved_settings, reported whichever branch was taken above.
  for (uint64_t i : unproposed)
    out.refused_settings.push_back({args.approved_settings[i].intent_id, i, SettingRefusal::NotProposed});
}

}  // namespace

// Copies the catalogue entry into owned strings and the rule the validator reads. Periodic-note
// targets are addressed by cadence and field, the others by their key.
ApplySettingIntent apply_setting_intent(const SettingIntent& intent) {
  using K = prefs::HostSetting::Kind;
  ApplySettingIntent out;
  out.id = std::string(intent.id);
  switch (intent.kind) {
    case IntentValueKind::Folder: out.rule.kind = SettingValueKind::FolderValue; break;
    case IntentValueKind::Format: out.rule.kind = SettingValueKind::DatePatternValue; break;
    case IntentValueKind::Choice: out.rule.kind = SettingValueKind::ChoiceValue; break;
    case IntentValueKind::ChoiceWithFolder: out.rule.kind = SettingValueKind::LocationValue; break;
    case IntentValueKind::Template: out.rule.kind = SettingValueKind::TemplateValue; break;
  }
  out.rule.choices = intent.choices;
  out.rule.specific = intent.folder_choice;
  if (intent.target.kind == IntentTarget::Kind::PeriodicNotes) {
    out.target = {K::PeriodicNote, std::string(intent.target.cadence), std::string(intent.target.field)};
  } else {
    const std::string_view key = intent.target.key;
    // Any key not listed here falls through to NewNoteLocation, so a new key in the catalogue
    // needs its own line or it would write that setting.
    out.target.kind = key == "daily_folder"        ? K::DailyFolder
                      : key == "daily_template"    ? K::DailyTemplate
                      : key == "daily_date_format" ? K::DailyDateFormat
                      : key == "date_format"       ? K::DateFormat
                      : key == "time_format"       ? K::TimeFormat
                                                   : K::NewNoteLocation;
  }
  out.clearable = intent.clearable();
  return out;
}

// Empty when the classification yields no intent; find_for_apply() looks the id up directly,
// without classifying it.
std::optional<ApplySettingIntent> classify_for_apply(std::string_view id) {
  const IntentClass c = classify_setting_intent(id);
  if (!c.intent) return std::nullopt;
  return apply_setting_intent(*c.intent);
}

std::optional<ApplySettingIntent> find_for_apply(std::string_view id) {
  const SettingIntent* intent = find_setting_intent(id);
  if (!intent) return std::nullopt;
  return apply_setting_intent(*intent);
}

// Both '\n' and '\r' count as line breaks; empty text passes.
bool is_single_line(std::string_view text) { return text.find_first_of("\n\r") == std::string_view::npos; }

// Compares the folders the two frontmatters yield, not the texts, so an edit that leaves the
// folder as it was does not count as a move.
bool folder_changed(std::string_view old_text, std::string_view new_text) {
  return prefs::note_folder_from_frontmatter(old_text) != prefs::note_folder_from_frontmatter(new_text);
}

// True only for a marker going from off to on. Setting `archived` on a plain note counts; clearing
// it, or editing a note already archived, does not.
bool sets_status_marker(std::string_view old_text, std::string_view new_text) {
  const auto a = notes::note_status_flags(old_text), b = notes::note_status_flags(new_text);
  return (b.trashed && !a.trashed) || (b.deleted && !a.deleted) || (b.archived && !a.archived) ||
         (b.templ && !a.templ) || (b.conflict && !a.conflict);
}

// The empty string, the vault's top level, is in the set from the start, so a move there is known
// even in an empty vault. Both sources are normalized, as lookups compare whole strings.
std::set<std::string> collect_known_folders(const std::vector<std::optional<std::string>>& indexed,
                                            const std::vector<std::string>& deliberate) {
  std::set<std::string> out{""};
  for (const auto& f : indexed)
    if (f) out.insert(prefs::normalize_folder_prefix(*f));
  for (const auto& f : deliberate) out.insert(prefs::normalize_folder_prefix(f));
  return out;
}

// Takes `args` by value so that the coroutine's frame owns it across every suspension. A refused
// item still gives a successful result; an error is returned only when the command as a whole
// stops.
asio::awaitable<Result<ApplyOutcome, AgentError>> agent_apply_run(AgentRuns& runs, AgentSessions& sessions,
                                                                  ApplyVault& host, ApplyArgs args) {
  // Preparation: anything failing here ends the command.
  CO_TRY_VOID(co_await host.check_vault());
  auto stored = co_await host.read_excluded_folders();
  auto excluded_texts = CO_TRY(std::move(stored));
  const std::vector<std::string> excluded = prefs::normalize_folder_list(excluded_texts);

  auto new_notes = sessions.session_new_notes_at(args.run_id, args.approved_new_notes);
  // `kept` holds the approved edits the session knows, `unproposed` the positions in args.approved
  // of the others.
  auto [kept, unproposed] = sessions.session_filter_edits(args.run_id, args.approved);

  std::optional<Prefs> vault_prefs = co_await host.read_vault_prefs();
  // Without the preferences the default folder for new notes is unknown, so an apply with new
  // notes stops before writing anything. Edits alone go on, with only the indexed folders as known
  // ones.
  if (!vault_prefs && !args.approved_new_notes.empty()) {
    log_event(LogLevel::Warn, kAgentTarget, {{"event", "agent_apply_refused"}, {"error_kind", "prefs_unreadable"}});
    co_return std::unexpected(AgentError::WriteFailed);
  }
  const std::set<std::string> known =
      collect_known_folders(host.indexed_folders(), vault_prefs ? vault_prefs->deliberate_folders
                                                                : std::vector<std::string>{});
  // Stays empty unless the preference is "specific" and names a folder; a note without a folder of
  // its own is then created with none.
  std::optional<std::string> default_folder;
  if (vault_prefs && vault_prefs->new_note_location == "specific" && vault_prefs->new_note_location_folder)
    default_folder = vault_prefs->new_note_location_folder;

  // Every item sent counts, settings and unproposed ones too: a setting that
  // came along with an edit was never approved on its own.
  if (args.approval == ApprovalKind::Individual &&
      args.approved.size() + args.approved_new_notes.size() + args.approved_settings.size() >= 2)
    co_return std::unexpected(AgentError::IndividualApprovalNotSingle);
  CO_TRY_VOID(runs.runs_check_live(args.run_id));
  std::vector<std::string> kept_ids;
  kept_ids.reserve(kept.size());
  for (const auto& e : kept) kept_ids.push_back(e.note_id);
  // One flag per kept edit, in the same order, so in_scope[i] belongs to kept[i].
  auto in_scope = CO_TRY(runs.runs_scope_flags(args.run_id, kept_ids));

  ApplyOutcome out;
  auto refuse = [&](const ProposedEdit& e, uint64_t pos, EditRefusal r) { out.refused.push_back({e.note_id, pos, r}); };

  // Every refusal names the edit's position in what was approved, the index
  // the interface marks its edits by.
  std::vector<uint64_t> approved_at;
  approved_at.reserve(kept.size());
  // Walks both lists at once and relies on `unproposed` being ascending. With four approved edits
  // and unproposed {1}, approved_at becomes {0, 2, 3}, so kept[1] is reported at position 2.
  for (uint64_t i = 0, u = 0; i < args.approved.size(); ++i) {
    if (u < unproposed.size() && unproposed[u] == i) ++u;
    else approved_at.push_back(i);
  }

  // Edits: scope, one read per note, excluded-now, then placement in order.
  std::vector<std::pair<uint64_t, const ProposedEdit*>> work;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!in_scope[i]) refuse(kept[i], approved_at[i], EditRefusal::OutOfScope);
    else work.emplace_back(approved_at[i], &kept[i]);
  }
  // Lives in the coroutine's frame, so its destructor wipes the texts on the early returns below
  // as well.
  NoteTexts texts;
  std::set<std::string> unreadable, excluded_now, touched;
  for (const auto& [pos, e] : work) {
    // Several edits of one note share a single read; a failed read is remembered too and not tried
    // again.
    if (texts.current.contains(e->note_id) || unreadable.contains(e->note_id)) continue;
    auto text = co_await host.read_note(e->note_id);
    if (text) texts.current.emplace(e->note_id, std::move(*text));
    else unreadable.insert(e->note_id);
  }
  for (auto it = texts.current.begin(); it != texts.current.end();) {
    // Judged by the folder in the text just read and the exclusions read in this apply, so a note
    // that became excluded after the edit was proposed is caught. Its text is wiped before it
    // leaves the map, since the destructor no longer sees it.
    if (prefs::path_in_any_folder(prefs::note_folder_from_frontmatter(it->second), excluded)) {
      excluded_now.insert(it->first);
      wipe_string(it->second);
      it = texts.current.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [pos, e] : work) {
    if (unreadable.contains(e->note_id)) refuse(*e, pos, EditRefusal::ReadFailed);
    else if (excluded_now.contains(e->note_id)) refuse(*e, pos, EditRefusal::ExcludedNow);
  }
  // Each edit is placed in the text the earlier ones left. A refused edit leaves that text as it
  // was, and later edits of the same note are still tried.
  for (const auto& [pos, e] : work) {
    auto cur = texts.current.find(e->note_id);
    if (cur == texts.current.end()) continue;
    auto placed = apply_proposed_edit(cur->second, *e);
    if (!placed) {
      refuse(*e, pos, placed.error());
      continue;
    }
    std::string next = std::move(*placed);
    std::optional<EditRefusal> refusal;
    // Only a Move may change the folder, and it must end in a folder that is known and not
    // excluded. Any other kind that would change it is refused, so a text edit cannot carry a note
    // past those two checks.
    if (e->kind != EditKind::Move) {
      if (folder_changed(cur->second, next)) refusal = EditRefusal::NoteMoved;
    } else {
      const std::string target = prefs::note_folder_from_frontmatter(next);
      if (!known.contains(target)) refusal = EditRefusal::UnknownFolder;
      else if (prefs::path_in_any_folder(target, excluded)) refusal = EditRefusal::MoveIntoExcludedFolder;
    }
    // In a bulk approval an edit may not newly mark a note as trashed, deleted, archived, a
    // template or in conflict.
    if (!refusal && args.approval == ApprovalKind::Bulk && sets_status_marker(cur->second, next))
      refusal = EditRefusal::RemovalNeedsOwnAct;
    if (refusal) {
      wipe_string(next);
      refuse(*e, pos, *refusal);
      continue;
    }
    // Stored only at the first placed edit. If a note goes from A to B to C, as_read keeps A and
    // current holds C, and the batch sends C with A as its base.
    if (!texts.as_read.contains(e->note_id)) texts.as_read.emplace(e->note_id, cur->second);
    wipe_string(cur->second);
    cur->second = std::move(next);
    touched.insert(e->note_id);
    ++out.applied;
  }

  if (!touched.empty()) {
    std::vector<AgentWriteItem> batch;
    std::vector<std::string> ids(touched.begin(), touched.end());
    for (const auto& id : ids) {
      auto base = texts.as_read.find(id);
      batch.push_back({id, texts.current.at(id),
                       base == texts.as_read.end() ? std::nullopt : std::optional<std::string>(base->second)});
    }
    // Taken before the write; if this fails, no note has been changed. The batch holds copies
    // outside NoteTexts, so they are wiped by hand before returning.
    auto points = co_await host.capture_restore_points(args.run_id, ids);
    if (!points) {
      for (auto& item : batch) {
        wipe_string(item.markdown);
        if (item.base) wipe_string(*item.base);
      }
      co_return std::unexpected(points.error());
    }
    // A failure here ends the command before new notes and settings are tried.
    auto written = co_await host.write_note_batch(std::move(batch));
    if (!written) {
      // The notes the batch did write can still be undone.
      const std::set<std::string> done(written.error().written.begin(), written.error().written.end());
      AppliedRun partial;
      partial.run_id = args.run_id;
      // Restore points of notes the batch did not write are left out, so undo does not touch those
      // notes.
      for (const auto& p : *points)
        if (done.contains(p.first)) partial.restore_points.push_back(p);
      if (!partial.restore_points.empty()) runs.last_applied_set(std::move(partial));
      co_return std::unexpected(written.error().error);
    }
    out.notes_written = std::move(*written);
    out.restore_points = std::move(*points);
  }

  // New notes, after the batch.
  std::set<uint64_t> unproposed_notes(args.approved_new_notes.begin(), args.approved_new_notes.end());
  for (const auto& [index, note] : new_notes) unproposed_notes.erase(index);
  std::vector<uint64_t> created;
  for (auto& [index, note] : new_notes) {
    // A folder given as an empty string still counts as given, so such a note goes to the top
    // level and not to the default folder.
    std::optional<std::string> folder = note.folder ? note.folder : default_folder;
    auto refuse_note = [&](EditRefusal r) { out.refused_new_notes.push_back({index, r}); };
    // A title or folder that would break the frontmatter, or a folder the
    // vault does not know, is never written; a new note reports either as
    // a failed creation, the reasons of moves being for moves.
    if (!is_single_line(note.title) || (folder && !is_single_line(*folder)) ||
        (folder && !folder->empty() && !known.contains(prefs::normalize_folder_prefix(*folder)))) {
      refuse_note(EditRefusal::CreateFailed);
      continue;
    }
    // Without a folder the top level is what gets checked.
    if (prefs::path_in_any_folder(folder.value_or(""), excluded)) {
      refuse_note(EditRefusal::ExcludedFolder);
      continue;
    }
    auto id = co_await host.create_note(note.title, note.body, folder);
    // Wiped whether or not the creation worked, as the body is not needed again.
    wipe_string(note.body);
    if (!id) {
      refuse_note(EditRefusal::CreateFailed);
      continue;
    }
    out.notes_created.push_back(std::move(*id));
    // Only notes that were really created are listed; refused ones are not handed to
    // session_take_new_notes().
    created.push_back(index);
  }
  // Positions past the end of the run's list of new notes.
  for (uint64_t i : unproposed_notes) out.refused_new_notes.push_back({i, EditRefusal::NotProposed});
  for (uint64_t i : unproposed) out.refused.push_back({args.approved[i].note_id, i, EditRefusal::NotProposed});

  // Runs last, because its outcome cannot end the command and the edits and notes are already in
  // place.
  co_await apply_settings(runs, sessions, host, args, out);

  sessions.session_take_new_notes(args.run_id, created);
  // An apply in which everything was refused stores nothing, so the record of an earlier apply is
  // not overwritten by an empty one.
  if (!out.restore_points.empty() || !out.notes_created.empty() || !out.settings_changed.empty()) {
    AppliedRun record;
    record.run_id = args.run_id;
    record.restore_points = out.restore_points;
    // Only the number is kept: undo does not remove created notes, it reports how many remain.
    record.notes_created = out.notes_created.size();
    record.settings = out.settings_changed;
    runs.last_applied_set(std::move(record));
  }
  co_return out;
}

// Wraps the run with its side effects: a failure is logged, a success tells the host that notes
// changed, even if each item was refused. The callback may be empty, hence the test.
asio::awaitable<Result<ApplyOutcome, AgentError>> agent_apply(AgentRuns& runs, AgentSessions& sessions,
                                                              ApplyVault& host, ApplyArgs args) {
  auto r = co_await agent_apply_run(runs, sessions, host, std::move(args));
  if (!r) {
    warn_refused("agent_apply_refused", r.error());
  } else if (host.notes_changed) {
    host.notes_changed();
  }
  co_return r;
}

// Restores notes first, then settings, and goes on past single failures. The vault check comes
// before the record is taken, so a failing check leaves the record for another try.
asio::awaitable<Result<UndoOutcome, AgentError>> agent_undo_run(AgentRuns& runs, ApplyVault& host,
                                                                std::string run_id) {
  CO_TRY_VOID(co_await host.check_vault());
  auto taken = CO_TRY(runs.last_applied_take(run_id));
  AppliedRun record = std::move(taken);

  UndoOutcome out;
  out.notes_created_not_reverted = record.notes_created;
  // Collects what could not be undone. With three restore points and one failure, two count as
  // reverted and the third is stored again, so a second undo tries only that one.
  AppliedRun left;
  left.run_id = run_id;
  for (const auto& [note_id, snapshot_id] : record.restore_points) {
    auto r = co_await host.restore_note(note_id, snapshot_id);
    if (r) {
      ++out.reverted;
      continue;
    }
    log_event(LogLevel::Debug, kAgentTarget,
              {{"message", "snapshot command failed"}, {"stage", "snapshot_restore"}, {"error_kind", r.error()}});
    left.restore_points.emplace_back(note_id, snapshot_id);
  }
  for (const auto& change : record.settings) {
    // A setting whose intent is no longer found counts as failed and stays in the record.
    auto intent = host.find_setting(change.intent_id);
    bool ok = false;
    if (intent) {
      std::optional<std::string> folder;
      // Mirrors the choice made when applying, but from the previous value. If the setting had no
      // value before, there is no folder to prepare and the write clears it.
      if (intent->rule.kind == SettingValueKind::FolderValue) folder = change.previous;
      if (intent->rule.kind == SettingValueKind::LocationValue && intent->rule.specific && change.previous &&
          *change.previous == *intent->rule.specific)
        folder = change.previous_folder;
      bool registered = true;
      if (folder) {
        auto prepared = co_await host.prepare_setting_folder(*folder);
        // Both a failed preparation and a false answer skip the write, so the setting is not
        // pointed back at a folder that could not be prepared.
        registered = prepared && *prepared;
      }
      if (registered) {
        std::optional<std::string> location_folder;
        // Only a location setting passes its folder separately; for a folder setting the previous
        // value is the folder itself.
        if (intent->rule.kind == SettingValueKind::LocationValue) location_folder = folder;
        auto written = co_await host.apply_setting(*intent, change.previous, std::move(location_folder), true);
        ok = written.has_value();
      }
    }
    if (ok) ++out.settings_reverted;
    else left.settings.push_back(change);
  }
  // Lists note ids first, then setting ids, in one list.
  for (const auto& p : left.restore_points) out.failed.push_back(p.first);
  for (const auto& s : left.settings) out.failed.push_back(s.intent_id);
  // Put back only if something is left; after a complete undo nothing is stored again.
  if (!left.restore_points.empty() || !left.settings.empty()) runs.last_applied_set(std::move(left));
  if (host.notes_changed) host.notes_changed();
  co_return out;
}

}  // namespace zuvo::agent
