// The agent's apply and undo. Apply trusts nothing the interface sends:
// every approved item must equal a proposal the run's session holds, every
// edited note must lie in the run's scope and outside the AI-excluded folders
// as they are now; each note is read once, snapshotted once and written once
// in one batch, then new notes are created and settings written one at a
// time. What was written is recorded in the run table's applied slot, which
// undo takes back: notes from their snapshots, settings to their earlier
// values, failures put back for another try. Created notes stay.
//
// `ApplyVault` does the vault work; the agent command builds it from its
// states (apply_vault.h: the note writes of vault/note_writes.h, the setting
// writer of vault/setting_writer.h, the snapshot restore of the live notes).
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/agent/agent_core.h"
#include "core/plugins/agent/apply/setting_values.h"
#include "core/plugins/agent/prompt/setting_intents.h"
#include "core/plugins/agent/run/records.h"
#include "core/plugins/agent/run/runs.h"
#include "core/plugins/agent/run/sessions.h"
#include "core/plugins/agent/vault/note_writes.h"
#include "core/plugins/agent/vault/setting_writer.h"
#include "core/plugins/prefs/grants.h"
#include "protocol/prefs.h"
#include "protocol/result.h"

namespace zuvo::agent {

// What apply and undo need of a setting intent.
struct ApplySettingIntent {
  std::string id;
  SettingValueRule rule;
  prefs::HostSetting target;
  bool clearable = true;  // false for the daily folder and daily date format
};

// The intent table's record in the apply's terms.
ApplySettingIntent apply_setting_intent(const SettingIntent& intent);
// classify_setting_intent and find_setting_intent for `ApplyVault`.
std::optional<ApplySettingIntent> classify_for_apply(std::string_view id);
std::optional<ApplySettingIntent> find_for_apply(std::string_view id);

// A note batch that stopped partway: its error and the notes it did write.
struct BatchFailure {
  AgentError error;
  std::vector<std::string> written;
};

template <typename T>
using VaultTask = asio::awaitable<Result<T, AgentError>>;

// What apply and undo do in the vault, one operation a member.
struct ApplyVault {
  // The focused vault unlocked, its preferences readable, AI use on.
  std::function<VaultTask<void>()> check_vault;
  // ai_excluded_folders as stored now.
  std::function<VaultTask<std::vector<std::string>>()> read_excluded_folders;
  // The active vault's preferences; none when the root or the document is
  // unusable (also a document read as defaults in place of a broken one).
  std::function<asio::awaitable<std::optional<Prefs>>()> read_vault_prefs;
  // The folder of every indexed note (none: the root).
  std::function<std::vector<std::optional<std::string>>()> indexed_folders;
  std::function<VaultTask<std::string>(std::string note_id)> read_note;
  std::function<VaultTask<std::vector<RestorePoint>>(std::string run_id, std::vector<std::string> note_ids)>
      capture_restore_points;
  std::function<asio::awaitable<Result<std::vector<std::string>, BatchFailure>>(std::vector<AgentWriteItem>)>
      write_note_batch;
  std::function<VaultTask<std::string>(std::string title, std::string body, std::optional<std::string> folder)>
      create_note;
  // classify: an intent the agent may write; find: any intent of the table.
  std::function<std::optional<ApplySettingIntent>(std::string_view id)> classify_setting;
  std::function<std::optional<ApplySettingIntent>(std::string_view id)> find_setting;
  // Adds the folder to deliberate_folders; false when the user removed it.
  std::function<VaultTask<bool>(std::string folder)> prepare_setting_folder;
  std::function<VaultTask<PreviousSetting>(const ApplySettingIntent& intent, std::optional<std::string> value,
                                          std::optional<std::string> folder, bool restoring)>
      apply_setting;
  // Restores one note from one of its snapshots; the failure kind's name.
  std::function<asio::awaitable<Result<void, std::string>>(std::string note_id, std::string snapshot_id)>
      restore_note;
  // "zuvo://agent-notes-changed"; a failure to emit is ignored.
  std::function<void()> notes_changed;
};

// The agent_apply command: the body, then the notes-changed event on success
// or the "agent_apply_refused" warning on failure.
asio::awaitable<Result<ApplyOutcome, AgentError>> agent_apply(AgentRuns& runs, AgentSessions& sessions,
                                                              ApplyVault& host, ApplyArgs args);
// The body of agent_apply: the outcome, or the error that ends the command.
asio::awaitable<Result<ApplyOutcome, AgentError>> agent_apply_run(AgentRuns& runs, AgentSessions& sessions,
                                                                  ApplyVault& host, ApplyArgs args);
// The body of agent_undo (it sends the notes-changed event itself).
asio::awaitable<Result<UndoOutcome, AgentError>> agent_undo_run(AgentRuns& runs, ApplyVault& host,
                                                                std::string run_id);

// Small rules of the apply step.
bool is_single_line(std::string_view text);
bool folder_changed(std::string_view old_text, std::string_view new_text);
bool sets_status_marker(std::string_view old_text, std::string_view new_text);
// "" (the root), then the key of every indexed folder and deliberate folder.
std::set<std::string> collect_known_folders(const std::vector<std::optional<std::string>>& indexed,
                                            const std::vector<std::string>& deliberate);

}  // namespace zuvo::agent
