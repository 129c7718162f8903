// What a run reads and asks through: the model, the note reader, the
// excluded folders, the search service, the optional attachment source,
// calendar reader and memory, a snapshot of the note index and the progress
// sink. The run driver assembles it from vault_inputs.h and the memory of
// vault/memory.h; tests hand in doubles. Every operation looks up the vault anew, nothing is cached.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/agent/agent_core.h"
#include "core/plugins/agent/prompt/prompt.h"
#include "core/plugins/agent/run/records.h"
#include "core/plugins/agent/vault/memory.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "protocol/result.h"

namespace zuvo::agent {

struct ModelReply {
  std::optional<uint64_t> chars_off_device;
  std::string text;
  bool truncated = false;
};

class AgentModel {
 public:
  virtual ~AgentModel() = default;
  // `on_device_only` is passed cleared by the run loop.
  virtual asio::awaitable<Result<ModelReply, AgentError>> complete(std::vector<PromptMessage> request,
                                                                   bool on_device_only) = 0;
};

class AgentNoteReader {
 public:
  virtual ~AgentNoteReader() = default;
  virtual asio::awaitable<Result<std::string, AgentError>> read_note_text(const std::string& note_id) = 0;
};

class ExcludedFoldersReader {
 public:
  virtual ~ExcludedFoldersReader() = default;
  // The stored list, not normalised.
  virtual asio::awaitable<Result<std::vector<std::string>, AgentError>> excluded_folders() = 0;
};

class SearchService {
 public:
  virtual ~SearchService() = default;
  virtual asio::awaitable<Result<std::vector<std::string>, AgentError>> search(const std::string& query,
                                                                              uint64_t max_hits) = 0;
};
// Answers every query with no hits.
std::shared_ptr<SearchService> empty_search();

struct AttachmentFileRecord {
  std::string id;
  std::optional<std::string> folder;
  std::optional<std::string> filename;
};

class AgentAttachmentSource {
 public:
  virtual ~AgentAttachmentSource() = default;
  virtual asio::awaitable<Result<std::vector<AttachmentFileRecord>, AgentError>> list_attachments() = 0;
  virtual asio::awaitable<Result<std::optional<std::string>, AgentError>> attachment_text(const std::string& id) = 0;
  virtual asio::awaitable<Result<std::vector<AttachmentFileRecord>, AgentError>> search_attachments(
      const std::string& query, uint64_t max) = 0;
};

struct CalendarRefusal {
  enum class Kind : uint8_t { WindowUnreadable, WindowTooWide, NoCalendar, UnknownZone };
  Kind kind = Kind::NoCalendar;
  uint64_t max_days = 0;  // WindowTooWide
};
struct CalendarEntry {
  std::string note_id;
  std::string row;  // the calendar index's row text
};

class AgentCalendarReader {
 public:
  virtual ~AgentCalendarReader() = default;
  virtual asio::awaitable<Result<std::vector<CalendarEntry>, CalendarRefusal>> read_calendar(
      const std::string& from, const std::string& to, const std::optional<std::string>& zone) = 0;
};

struct RunInputs {
  std::shared_ptr<AgentModel> model;
  std::shared_ptr<AgentNoteReader> notes;
  std::shared_ptr<ExcludedFoldersReader> excluded;
  std::shared_ptr<SearchService> search;
  std::shared_ptr<AgentAttachmentSource> attachments;  // optional
  std::shared_ptr<AgentCalendarReader> calendar;       // optional
  std::shared_ptr<MemoryHost> memory;                  // optional
  vault_indices::IndicesMap index;                     // the note index snapshot
  std::vector<PromptMessage> history;
  std::vector<PromptMessage> attachment_messages;
  std::vector<std::string> offered_settings;
  std::optional<std::string> language;
  std::function<void(const RunStats&)> progress;
};

}  // namespace zuvo::agent
