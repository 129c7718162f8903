// The tools that carry out a model's actions inside a run's granted scope:
// the looking tools (list, read, search, calendar, finish) and the ones that
// propose or ask (edits, notes, settings, memory, scope requests). Every
// answer is appended to the transcript; refusals the model can act on are
// answers, only failures of the run table or of the inputs fail the step.
// Nothing here writes a note or a setting: proposals are recorded.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/agent/loop/run_inputs.h"
#include "core/plugins/agent/prompt/actions.h"
#include "core/plugins/agent/run/runs.h"

namespace zuvo::agent {

struct ToolContext {
  AgentRuns& runs;
  std::string run_id;
  RunInputs& host;
  std::vector<std::string_view> offered;  // the eligible offered intents
  std::vector<PromptMessage>& transcript;
  Proposal& proposal;
  std::set<std::string>& call_keys;
  NoteIdSet& already_read;
  uint64_t notes_read = 0;
  uint64_t memory_updated = 0;
  bool productive = false;
};

struct ToolStep {
  enum class Kind : uint8_t { Continue, Ended, Failed };
  Kind kind = Kind::Continue;
  RunEnd end;
  AgentError error;
  static ToolStep go_on() { return {}; }
  static ToolStep ended(RunEnd e) {
    ToolStep s;
    s.kind = Kind::Ended;
    s.end = std::move(e);
    return s;
  }
  static ToolStep failed(AgentError e) {
    ToolStep s;
    s.kind = Kind::Failed;
    s.error = std::move(e);
    return s;
  }
};

asio::awaitable<ToolStep> agent_tool_dispatch(const AgentAction& action, ToolContext& ctx);

// "{} | {} | {}" rows of the scope, in note-id order, hidden notes left out.
asio::awaitable<Result<std::vector<std::string>, AgentError>> list_scope_notes(ToolContext& ctx);
// Readable files; empty on any failure or without an attachment source.
asio::awaitable<std::vector<AttachmentFileRecord>> list_scope_files(RunInputs& host);
asio::awaitable<Result<std::string, AgentError>> read_scoped_note(ToolContext& ctx, const std::string& note_id);
asio::awaitable<Result<std::vector<std::string>, AgentError>> load_excluded_folders(RunInputs& host);

bool folder_is_excluded(const AttachmentFileRecord& file, const std::vector<std::string>& excluded);
bool note_is_hidden(const vault_indices::IndicesMap& index, const std::string& note_id,
                    const std::vector<std::string>& excluded);

// Fills each "{}" in turn.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values);

// NFC, then the full lower-case mapping; no trimming.
std::string title_match_key(std::string_view text);
// The note id of the one live, not excluded template the value names (by
// id, or by title when it is not UUID text), or none.
std::optional<std::string> resolve_template_value(std::string_view value, const vault_indices::IndicesMap& index,
                                                  const std::vector<std::string>& excluded_folders);

}  // namespace zuvo::agent
