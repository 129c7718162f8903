// A run's inputs (run_inputs.h) over the active vault, and the grant
// resolution's: the note reader, the excluded-folder reader, the attachment
// source, the calendar reader and the grant context, and the model adapter
// over the inference state. Each call looks the active vault up anew; a run
// is pinned to the vault it started in, so when another vault is active the
// call fails as for a locked vault instead of reading that one.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/inference/state.h"
#include "core/paths.h"
#include "core/plugins/agent/loop/run_inputs.h"
#include "core/plugins/agent/run/runs.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::agent {

// What the agent's adapters share: the session, the paths, the store and the
// vault the run works on.
struct AgentVault {
  VaultRuntimeState& state;
  const VaultPathProvider& paths;
  VaultIo& io;
  std::function<notes::NotesContext()> notes;  // the notes commands' context
  // The attachments commands' context; none: the run has no attachment source.
  std::function<attachments::AttachmentsContext()> attachments;
  std::optional<VaultId> pinned;               // none: whichever vault is active

  bool still_active() const { return !pinned || state.slots.active_id() == pinned; }
};

class RunNoteReader final : public AgentNoteReader {
 public:
  explicit RunNoteReader(AgentVault vault) : vault_(std::move(vault)) {}
  // The note_read command's path; every failure is ReadFailed.
  asio::awaitable<Result<std::string, AgentError>> read_note_text(const std::string& note_id) override;

 private:
  AgentVault vault_;
};

class RunExcludedFolders final : public ExcludedFoldersReader {
 public:
  explicit RunExcludedFolders(AgentVault vault) : vault_(std::move(vault)) {}
  // The stored ai_excluded_folders; ReadFailed when the preferences cannot be read.
  asio::awaitable<Result<std::vector<std::string>, AgentError>> excluded_folders() override;

 private:
  AgentVault vault_;
};

// The vault's attachments as the attachments commands list them (live ones
// outside the chats) and their cached extracted text; a search finds nothing.
class RunAttachments final : public AgentAttachmentSource {
 public:
  explicit RunAttachments(AgentVault vault) : vault_(std::move(vault)) {}
  asio::awaitable<Result<std::vector<AttachmentFileRecord>, AgentError>> list_attachments() override;
  asio::awaitable<Result<std::optional<std::string>, AgentError>> attachment_text(const std::string& id) override;
  asio::awaitable<Result<std::vector<AttachmentFileRecord>, AgentError>> search_attachments(const std::string&,
                                                                                           uint64_t) override;

 private:
  AgentVault vault_;
};

// The text of one row of the calendar-range answer (a row object of
// `write_calendar_result`) as the agent's calendar tool shows it.
std::string calendar_row_text(const nlohmann::json& row);

// The calendar-range query of the note index on the active vault, bounded
// to 366 days; its errors folded into the four refusals.
class RunCalendar final : public AgentCalendarReader {
 public:
  RunCalendar(AgentVault vault, vault_indices::VaultIndicesState& indices) : vault_(std::move(vault)), indices_(indices) {}
  asio::awaitable<Result<std::vector<CalendarEntry>, CalendarRefusal>> read_calendar(
      const std::string& from, const std::string& to, const std::optional<std::string>& zone) override;

 private:
  AgentVault vault_;
  vault_indices::VaultIndicesState& indices_;
};

// The grant resolution's view of the vault.
struct GrantContext {
  AgentVault vault;
  vault_indices::VaultIndicesState& indices;
  vault_indices::IndicesMap note_index() const;
  asio::awaitable<Result<std::vector<std::string>, AgentError>> excluded_folders() const;
};

// The model adapter: the engine that serves now, its chat request built from
// the conversation, run on the blocking pool, every failure an AgentError.
class AgentInferenceAdapter final : public AgentModel {
 public:
  AgentInferenceAdapter(std::shared_ptr<inference::InferenceState> state, CancelFlag cancel)
      : state_(std::move(state)), cancel_(std::move(cancel)) {}
  asio::awaitable<Result<ModelReply, AgentError>> complete(std::vector<PromptMessage> request,
                                                           bool on_device_only) override;

 private:
  std::shared_ptr<inference::InferenceState> state_;
  CancelFlag cancel_;
};

struct FlatChat {
  std::string system;
  std::vector<inference::HistoryTurn> turns;
};
// System messages into one system text (Data parts through `filter`); every
// other message one turn, its parts joined.
FlatChat flatten_agent_messages(const std::vector<PromptMessage>& messages,
                                const std::function<std::string(std::string_view)>& filter);
AgentError agent_error_of(inference::InferenceErrorCode code);
// The characters that leave the device: every part except instruction text.
uint64_t chars_leaving_device(const std::vector<PromptMessage>& messages);

}  // namespace zuvo::agent
