// One invocation of an agent run: the opening (for a new run), then model
// iterations whose actions the tools carry out, until an action ends the
// run, the user cancels, three replies in a row achieve nothing, or 24
// model calls are spent. Cancellation is checked before every model call
// and every action. The transcript and the already-read set are the
// caller's and outlive the invocation; everything else starts afresh.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/agent/loop/run_inputs.h"
#include "core/plugins/agent/run/runs.h"

namespace zuvo::agent {

inline constexpr uint64_t kMaxIterations = 24;
inline constexpr uint64_t kMaxBarrenStreak = 2;

struct LoopOutcome {
  std::optional<uint64_t> chars_off_device;
  Proposal proposal;
  RunEnd end;
  uint64_t iterations = 0;
  uint64_t notes_read = 0;
  uint64_t memory_updated = 0;
};

asio::awaitable<Result<LoopOutcome, AgentError>> agent_loop(AgentRuns& runs, const std::string& run_id,
                                                            const std::string& task,
                                                            std::vector<PromptMessage>& transcript, RunInputs& host,
                                                            NoteIdSet& already_read);

}  // namespace zuvo::agent
