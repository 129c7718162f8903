// The memory host over the memory commands.
#include "core/plugins/agent/vault/memory.h"

#include "core/log.h"
#include "core/plugins/agent_memory/commands.h"

namespace zuvo::agent {
namespace {

using agent_memory::MemoryError;
using agent_memory::MemoryErrorKind;

// Reading tells only a locked vault apart. Each other memory error, such as AiDisabled or
// CatalogUnreadable, reaches the agent as ReadFailed.
std::unexpected<AgentError> read_error(const MemoryError& e) {
  return std::unexpected<AgentError>(e.kind == MemoryErrorKind::SlotNotUnlocked ? AgentError::SlotNotUnlocked
                                                                     : AgentError::ReadFailed);
}

// Four kinds share one answer: a text refused by the scan, one too long, a full entry table and an
// oversized payload all become MemoryScanRejected. A kind without a case, such as EntryNotFound or
// Io, ends as ReadFailed.
std::unexpected<AgentError> write_error(const MemoryError& e) {
  switch (e.kind) {
    case MemoryErrorKind::SlotNotUnlocked: return std::unexpected(AgentError(AgentError::SlotNotUnlocked));
    case MemoryErrorKind::ModelOverwriteRefused: return std::unexpected(AgentError(AgentError::MemoryAuthorshipRefused));
    case MemoryErrorKind::ExcludedSource: return std::unexpected(AgentError(AgentError::MemoryExcludedSource));
    case MemoryErrorKind::ScanRejected:
    case MemoryErrorKind::TextTooLong:
    case MemoryErrorKind::EntryLimitReached:
    case MemoryErrorKind::PayloadTooLarge: return std::unexpected(AgentError(AgentError::MemoryScanRejected));
    default: return std::unexpected(AgentError(AgentError::ReadFailed));
  }
}

}  // namespace

MemoryHostAdapter::MemoryHostAdapter(const VaultPathProvider& paths, VaultRuntimeState& vault,
                                     std::shared_ptr<Hooks> hooks, VaultIo& io)
    : paths_(paths), vault_(vault), hooks_(std::move(hooks)), io_(io) {}

asio::awaitable<Result<std::vector<InjectedMemoryEntry>, AgentError>> MemoryHostAdapter::memory_entries() {
  agent_memory::MemoryCommandContext ctx{vault_, paths_, io_, hooks_};
  auto listed = co_await agent_memory::memory_list(ctx);
  if (!listed) co_return read_error(listed.error());
  std::vector<InjectedMemoryEntry> out;
  const auto& rows = (*listed)["rows"];
  // The limit bounds the row index and not the collected entries: of 120 rows with 5 quarantined
  // among the first 100, at most 95 come out. memory_list sorts newest first, so the tail that is
  // cut off is the oldest.
  for (size_t i = 0; i < rows.size() && i < kInjectedMemoryLimit; ++i) {
    const auto& row = rows[i];
    // memory_list writes this key only when it is true, so an absent key has to read as false.
    if (row.value("quarantined", false)) continue;
    const std::string id = row["id"].get<std::string>();
    // Each read goes through the whole command again and no lock spans the loop. An entry deleted
    // since the listing therefore fails here and is skipped, without failing the others.
    auto text = co_await agent_memory::memory_read(ctx, id);
    if (!text) {
      constexpr std::string_view kMessage = "skipping an unreadable memory entry for injection; the catalog row is kept";
      const std::string kind(agent_memory::memory_error_name(text.error().kind));
      // Only an Io error carries a meaningful failure kind; its JSON conversion supplies the name
      // for the log.
      if (text.error().kind == MemoryErrorKind::Io) {
        const nlohmann::json io = text.error().io;
        const std::string io_kind = io.get<std::string>();
        log_event(LogLevel::Warn, "zuvo_core::agent",
                  {{"message", kMessage}, {"event", "memory_entry_unreadable"}, {"error_kind", kind},
                   {"io_error_kind", io_kind}});
      } else {
        log_event(LogLevel::Warn, "zuvo_core::agent",
                  {{"message", kMessage}, {"event", "memory_entry_unreadable"}, {"error_kind", kind}});
      }
      continue;
    }
    // The key must be tested first, since rows without an origin omit it and operator[] on a const
    // JSON object needs the key to exist.
    const bool seeded = row.contains("origin") && row["origin"] == "seed";
    out.push_back({id, std::move(*text), seeded});
  }
  co_return out;
}

asio::awaitable<Result<std::vector<agent_memory::PersonalityDirective>, AgentError>> MemoryHostAdapter::personality() {
  agent_memory::MemoryCommandContext ctx{vault_, paths_, io_, hooks_};
  auto list = co_await agent_memory::personality_read(ctx);
  if (!list) co_return read_error(list.error());
  co_return std::move(*list);
}

asio::awaitable<Result<RememberOutcome, AgentError>> MemoryHostAdapter::remember(RememberRequest request) {
  agent_memory::MemoryCommandContext ctx{vault_, paths_, io_, hooks_};
  agent_memory::MemoryWriteRequest req;
  req.memory_id = std::move(request.entry_id);
  req.source_conversation = std::move(request.source_conversation);
  req.text = std::move(request.text);
  req.source_paths = std::move(request.source_paths);
  // As the model, a new text that fails the scan is stored quarantined instead of refused, and a
  // rewrite is allowed only on entries the model wrote.
  req.writer = agent_memory::MemoryWriter::Model;
  auto written = co_await agent_memory::memory_write_as(ctx, std::move(req));
  if (!written) co_return write_error(written.error());
  // The write returns only the id, so the quarantine mark is looked up in a fresh listing. The
  // entry is already stored by then: an error from here on does not mean that nothing was written.
  auto listed = co_await agent_memory::memory_list(ctx);
  if (!listed) co_return read_error(listed.error());
  RememberOutcome out{*written, false};
  for (const auto& row : (*listed)["rows"])
    if (row["id"] == *written) out.quarantined = row.value("quarantined", false);
  co_return out;
}

}  // namespace zuvo::agent
