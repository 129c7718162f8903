// One step of an agent run: the session checked out (busy), the chat
// history dropped when the privacy context it was gathered under changed,
// the run loop over the vault's inputs, the step's proposals folded into the
// run's, the session checked back in on every way out, and the outcome.
// A step that ends cancelled removes the run and its session.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "core/plugins/agent/loop/vault_inputs.h"
#include "core/plugins/agent/run/sessions.h"

namespace zuvo::agent {

struct DriveInputs {
  AgentRuns& runs;
  AgentSessions& sessions;
  AgentVault vault;
  vault_indices::VaultIndicesState& indices;
  std::shared_ptr<AgentModel> model;
  std::shared_ptr<MemoryHost> memory;  // optional
  std::shared_ptr<SearchService> search;
  std::function<void(const RunStats&)> progress;
  uint64_t excluded_count = 0;
};

asio::awaitable<Result<RunOutcome, AgentError>> drive_agent_run(DriveInputs in, std::string run_id);

// Appends the step's proposals; a non-empty step summary replaces the run's.
void merge_step_proposals(Proposal& run, Proposal step);

}  // namespace zuvo::agent
