/*
 * Checks the layer between the agent and the inference engines in three parts: how engine error
 * codes become agent errors, how prompt messages are flattened into a system text and turns, and
 * when a call is refused. Only the last part runs a coroutine; the other two call plain functions.
 */
#include "core/plugins/agent/loop/vault_inputs.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/support/engines.h"

namespace zuvo::agent {
namespace {

using inference::InferenceErrorCode;

// Runs one coroutine to its end on an io_context of its own. io.run() has to come before f.get(),
// because this thread does the work and would otherwise wait on itself forever.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

TEST(AgentInferenceAdapter, EngineCodesMapOntoAgentErrors) {
  using C = InferenceErrorCode;
  // Gate refusals keep a reason string, so the four of them stay distinct, while the other codes
  // collapse into three errors. The cast value 200 stands for a code without an entry of its own
  // and must land on ProviderFailed.
  const std::pair<C, AgentError> table[] = {
      {C::NotReady, AgentError::gate_refused("not_ready")},
      {C::FeatureOff, AgentError::gate_refused("feature_off")},
      {C::ConsentMissing, AgentError::gate_refused("consent_missing")},
      {C::NoCredential, AgentError::gate_refused("no_credential")},
      {C::NoModel, AgentError::EditFormatUnsupported},
      {C::RemoteBarred, AgentError::EditFormatUnsupported},
      {C::LocalModelMissing, AgentError::EditFormatUnsupported},
      {C::RequestRejected, AgentError::ProviderRejected},
      {C::VaultLocked, AgentError::ProviderFailed},
      {C::Timeout, AgentError::ProviderFailed},
      {C::Deferred, AgentError::ProviderFailed},
      {C::EmptyCompletion, AgentError::ProviderFailed},
      {static_cast<C>(200), AgentError::ProviderFailed},
  };
  for (const auto& [code, error] : table) EXPECT_EQ(agent_error_of(code), error) << static_cast<int>(code);
}

TEST(AgentInferenceAdapter, ConversationFlattensAndCountsWhatLeavesTheDevice) {
  const std::vector<PromptMessage> messages = {
      {PromptRole::System, {{PromptBlock::Kind::Text, "A"}, {PromptBlock::Kind::Data, "m"}}},
      {PromptRole::System, {{PromptBlock::Kind::Text, "B"}}},
      {PromptRole::User, {{PromptBlock::Kind::Text, std::string(100, 'x')}, {PromptBlock::Kind::Data, "h\xC3\xA9llo"}}},
      {PromptRole::Assistant, {{PromptBlock::Kind::Data, "reply"}}},
  };
  auto flat = flatten_agent_messages(messages, [](std::string_view t) { return "[" + std::string(t) + "]"; });
  // System messages are joined with nothing between them, and the callback wraps only their Data
  // blocks: A, then [m], then B.
  EXPECT_EQ(flat.system, "A[m]B");
  ASSERT_EQ(flat.turns.size(), 2u);
  EXPECT_EQ(flat.turns[0].role, inference::TurnRole::User);
  // In a turn the Data text is appended as it is, without the callback's brackets.
  EXPECT_EQ(flat.turns[0].text, std::string(100, 'x') + "h\xC3\xA9llo");
  EXPECT_EQ(flat.turns[1].role, inference::TurnRole::Assistant);
  const std::vector<PromptMessage> one = {messages[2]};
  // Only the Data block counts, and by characters, not bytes: the word takes six bytes in UTF-8
  // but has five characters, and the 100 letters of the Text block add nothing.
  EXPECT_EQ(chars_leaving_device(one), 5u);
}

TEST(AgentInferenceAdapter, CancelledRunsAndOnlyRemoteEnginesAreRefusedBeforeAnyCall) {
  std::vector<inference::EngineSlot> slots;
  // The single slot is of the Remote class, so no other engine can step in and hide a refusal.
  slots.push_back({"remote", std::make_shared<test_support::NotReadyEngine>(), inference::BackendClass::Remote, 0});
  auto state = std::make_shared<inference::InferenceState>(std::move(slots), "remote");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  AgentInferenceAdapter cancelled(state, cancel);
  EXPECT_EQ(run(cancelled.complete({}, false)).error(), AgentError::Cancelled);
  // Both adapters share this flag. Left set, it would make the second call answer Cancelled too,
  // and the engine check would go untested.
  cancel->store(false);
  AgentInferenceAdapter adapter(state, cancel);
  // This is the error that RemoteBarred maps to. Had the engine's own not-ready state decided the
  // outcome, the mapping above would have made it a gate refusal.
  EXPECT_EQ(run(adapter.complete({}, true)).error(), AgentError::EditFormatUnsupported);
}

}  // namespace
}  // namespace zuvo::agent
