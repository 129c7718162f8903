// The agent's note writes: an approved batch of note texts, where a
// note open for co-editing takes its text through the live patch (rebased
// onto what members wrote meanwhile) and flush, and every other note is
// written in one transaction of the notes; and the text of an approved
// append, below the existing body with the frontmatter untouched.
//
// A refusal names the notes already written: after the transaction the
// plain notes stay written (also when it reports CommittedPendingPublish),
// and live notes before the one that failed stay patched.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/live/registry.h"
#include "core/plugins/notes/commands.h"
#include "protocol/result.h"

namespace zuvo::agent {

struct AgentWriteItem {
  std::string note_id;
  std::string markdown;
  std::optional<std::string> base;
};

enum class NoteWriteRefusalKind : uint8_t { Calendar, Write };
struct NoteWriteRefusal {
  NoteWriteRefusalKind kind;
  std::optional<notes::EventWriteRefusal> calendar;  // with Calendar
  std::vector<std::string> written;                  // note ids as given
};

// No registry: the write refusal, nothing written. The items' texts are
// zeroed before the batch returns.
asio::awaitable<Result<void, NoteWriteRefusal>> agent_write_batch(notes::NotesContext& ctx,
                                                                  std::shared_ptr<live::LiveRegistry> registry,
                                                                  std::vector<AgentWriteItem> items);

enum class AppendRefusal : uint8_t { AppendEmpty, AppendWouldWriteFrontmatter };
Result<std::string, AppendRefusal> append_note_body(std::string_view old_text, std::string_view appended);

}  // namespace zuvo::agent
