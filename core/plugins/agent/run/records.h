// The agent's records at the command boundary: the scope grant, approved
// edits and settings that the interface sends, and the run header, progress,
// outcome, preview, apply and undo records that the core answers with. The
// same records are the in-memory values of the run table, the loop and the
// tools; none of them is stored.
//
// Output: compact JSON, keys in the fixed order below, an absent optional
// written as null and no key ever left out. Input: keys in any order,
// unknown keys ignored; a record may also come as an array of its members
// in table order. A reader's failure is the text the command fails with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/result.h"

namespace zuvo::agent {

// Appends `text` as a JSON string (UTF-8 kept, ill-formed bytes as U+FFFD).
void write_json_text(std::string& out, std::string_view text);
void write_optional_text(std::string& out, const std::optional<std::string>& text);
void write_text_list(std::string& out, const std::vector<std::string>& texts);

// --- sent by the interface ----------------------------------------------------

enum class ScopeGrantKind : uint8_t { Notes, Folder, Vault, Templates, AllTemplates };

struct ScopeGrant {
  ScopeGrantKind kind = ScopeGrantKind::Vault;
  std::vector<std::string> ids;  // Notes, Templates
  std::string folder;            // Folder

  // Reads the content once the kind is known.
  static Result<ScopeGrant, std::string> deserialize(ScopeGrantKind kind, const nlohmann::json* value);
  bool operator==(const ScopeGrant&) const = default;
};
Result<ScopeGrant, std::string> read_scope_grant(const nlohmann::json& value);
std::string_view scope_grant_kind_name(ScopeGrantKind kind);

enum class EditKind : uint8_t { Replace, Append, Move };
std::string_view edit_kind_name(EditKind kind);

struct ProposedEdit {
  std::string note_id;
  EditKind kind = EditKind::Replace;
  std::string anchor;
  std::string replacement;
  bool operator==(const ProposedEdit&) const = default;
};
Result<ProposedEdit, std::string> read_proposed_edit(const nlohmann::json& value);
void agent_edit_json(std::string& out, const ProposedEdit& edit);

struct ProposedSetting {
  std::string intent_id;
  std::optional<std::string> value;
  std::optional<std::string> folder;
  bool operator==(const ProposedSetting&) const = default;
};
Result<ProposedSetting, std::string> read_proposed_setting(const nlohmann::json& value);
void serialize_proposed_setting(std::string& out, const ProposedSetting& setting);

enum class ApprovalKind : uint8_t { Individual, Bulk };

// The arguments of the apply command, read whole before it runs.
struct ApplyArgs {
  std::string run_id;
  std::vector<ProposedEdit> approved;
  std::vector<uint64_t> approved_new_notes;
  std::vector<ProposedSetting> approved_settings;
  ApprovalKind approval = ApprovalKind::Individual;
};
Result<ApplyArgs, std::string> read_apply_args(const nlohmann::json& args);

// --- built by a run -----------------------------------------------------------

struct NewNoteProposal {
  std::string title;
  std::string body;
  std::optional<std::string> folder;
  bool operator==(const NewNoteProposal&) const = default;
};

struct Proposal {
  std::vector<ProposedEdit> edits;
  std::vector<NewNoteProposal> new_notes;
  std::vector<ProposedSetting> settings;
  std::string summary;

  void serialize(std::string& out) const;
  bool operator==(const Proposal&) const = default;
};

struct RunHeader {
  std::string run_id;
  uint64_t scope_total = 0;
  uint32_t user_grants = 0;
  uint32_t model_grants = 0;
  bool cancelled = false;

  void serialize(std::string& out) const;
  bool operator==(const RunHeader&) const = default;
};

struct RunStats {
  uint64_t iterations = 0;
  uint64_t notes_read = 0;
  std::optional<uint64_t> chars_off_device;
  bool operator==(const RunStats&) const = default;
};
void serialize_run_stats(std::string& out, const RunStats& stats);

struct ScopeRequestFolder {
  std::string folder;
  bool operator==(const ScopeRequestFolder&) const = default;
};
struct ScopeRequestTemplate {
  std::string id;
  std::optional<std::string> title;
  bool operator==(const ScopeRequestTemplate&) const = default;
};
struct ScopeRequestAllTemplates {
  bool operator==(const ScopeRequestAllTemplates&) const = default;
};
using ScopeRequest = std::variant<ScopeRequestFolder, ScopeRequestTemplate, ScopeRequestAllTemplates>;
void serialize_scope_request(std::string& out, const ScopeRequest& request);

struct RunEnd {
  enum class Kind : uint8_t { Finished, AwaitingScope, Cancelled, ExhaustedIterations, Stalled };
  Kind kind = Kind::Finished;
  ScopeRequest request = ScopeRequestAllTemplates{};  // AwaitingScope
  std::string reason;                                 // AwaitingScope
  uint64_t barren_iterations = 0;                     // Stalled

  static RunEnd finished() { return {}; }
  static RunEnd of(Kind kind) {
    RunEnd e;
    e.kind = kind;
    return e;
  }
  static RunEnd cancelled() { return of(Kind::Cancelled); }
  static RunEnd exhausted() { return of(Kind::ExhaustedIterations); }
  static RunEnd stalled(uint64_t barren) {
    RunEnd e = of(Kind::Stalled);
    e.barren_iterations = barren;
    return e;
  }
  static RunEnd awaiting(ScopeRequest request, std::string reason) {
    RunEnd e = of(Kind::AwaitingScope);
    e.request = std::move(request);
    e.reason = std::move(reason);
    return e;
  }
  void serialize(std::string& out) const;
  bool operator==(const RunEnd&) const = default;
};
std::string_view run_end_kind_name(RunEnd::Kind kind);

struct RunOutcome {
  RunHeader view;
  Proposal proposal;
  RunEnd end;
  uint64_t iterations = 0;
  uint64_t notes_read = 0;
  std::optional<uint64_t> chars_off_device;
  uint64_t excluded_count = 0;
  uint64_t memory_updated = 0;

  void serialize(std::string& out) const;
};

struct GrantPreview {
  uint64_t note_count = 0;
  uint64_t excluded_count = 0;
  uint64_t unknown_count = 0;
  uint64_t new_total = 0;
  bool operator==(const GrantPreview&) const = default;
};
void serialize_grant_preview(std::string& out, const GrantPreview& preview);

// --- apply and undo -----------------------------------------------------------

enum class EditRefusal : uint8_t {
  AnchorNotFound,
  AnchorAmbiguous,
  AnchorEmpty,
  OutOfScope,
  ReadFailed,
  UnsafeFrontmatter,
  ExcludedNow,
  ExcludedFolder,
  CreateFailed,
  NotProposed,
  RemovalNeedsOwnAct,
  NoteMoved,
  AppendEmpty,
  MoveToSameFolder,
  MoveIntoExcludedFolder,
  UnknownFolder,
  AppendWouldWriteFrontmatter,
};
std::string_view edit_refusal_name(EditRefusal reason);

enum class SettingRefusal : uint8_t {
  NeedsOwnAct,
  NotWritable,
  InvalidValue,
  FolderRemoved,
  NotClearable,
  WriteFailed,
  NotProposed,
  RunStopped,
};
std::string_view setting_refusal_name(SettingRefusal reason);

struct EditRefusalEntry {
  std::string note_id;
  uint64_t index = 0;
  EditRefusal reason = EditRefusal::AnchorNotFound;
  bool operator==(const EditRefusalEntry&) const = default;
};
struct NewNoteRefusal {
  uint64_t index = 0;
  EditRefusal reason = EditRefusal::CreateFailed;
  bool operator==(const NewNoteRefusal&) const = default;
};

// A setting's earlier value; wiped when released, as it is the user's text.
struct SettingChange {
  std::string intent_id;
  std::optional<std::string> previous;
  std::optional<std::string> previous_folder;

  SettingChange() = default;
  SettingChange(std::string intent, std::optional<std::string> prev, std::optional<std::string> prev_folder)
      : intent_id(std::move(intent)), previous(std::move(prev)), previous_folder(std::move(prev_folder)) {}
  SettingChange(const SettingChange&) = default;
  SettingChange& operator=(const SettingChange&);
  SettingChange(SettingChange&&) noexcept = default;
  SettingChange& operator=(SettingChange&&) noexcept;
  ~SettingChange();
  bool operator==(const SettingChange&) const = default;
};
void serialize_setting_change(std::string& out, const SettingChange& change);

struct SettingRefusalEntry {
  std::string intent_id;
  uint64_t index = 0;
  SettingRefusal reason = SettingRefusal::NotProposed;
  bool operator==(const SettingRefusalEntry&) const = default;
};

// (note id, snapshot id of the text before the apply)
using RestorePoint = std::pair<std::string, std::string>;

struct ApplyOutcome {
  uint64_t applied = 0;
  std::vector<EditRefusalEntry> refused;
  std::vector<std::string> notes_written;
  std::vector<SettingChange> settings_changed;
  std::vector<SettingRefusalEntry> refused_settings;
  std::vector<std::string> notes_created;
  std::vector<NewNoteRefusal> refused_new_notes;
  std::vector<RestorePoint> restore_points;
};
void serialize_apply_outcome(std::string& out, const ApplyOutcome& outcome);

struct AppliedRun {
  std::string run_id;
  std::vector<RestorePoint> restore_points;
  uint64_t notes_created = 0;
  std::vector<SettingChange> settings;

  void serialize(std::string& out) const;
  bool operator==(const AppliedRun&) const = default;
};

struct UndoOutcome {
  uint64_t reverted = 0;
  std::vector<std::string> failed;
  uint64_t notes_created_not_reverted = 0;
  uint64_t settings_reverted = 0;

  void serialize(std::string& out) const;
};

// A writer's text in a new buffer, as a command's answer or a message.
template <typename Writer>
std::string to_json_text(Writer&& write) {
  std::string out;
  out.reserve(128);
  write(out);
  return out;
}

}  // namespace zuvo::agent
