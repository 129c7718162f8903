// The messages a run exchanges with the model and their builders: the
// system prompt, the tool answer, the chat history cut to a character
// budget, the memory and voice section, the settings a run may propose, the
// attached documents, and the full message list of one request.
//
// A `Text` block is the system's own wording; a `Data` block is content
// passed on without vouching for it (notes, listings, history, memory, the
// model's replies). Characters are Unicode scalar values throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/agent/vault/memory.h"

namespace zuvo::agent {

enum class PromptRole : uint8_t { System, User, Assistant };

struct PromptBlock {
  enum class Kind : uint8_t { Text, Data };
  Kind kind = Kind::Text;
  std::string text;
  bool operator==(const PromptBlock&) const = default;
};

struct PromptMessage {
  PromptRole role = PromptRole::User;
  std::vector<PromptBlock> blocks;
  bool operator==(const PromptMessage&) const = default;
};

struct HistoryTurn {
  enum class Role : uint8_t { User, Assistant };
  std::string text;
  Role role = Role::User;
};

struct Document {
  std::string name;
  std::string text;
};

inline constexpr std::string_view kShortenedMarker = "\n[... this earlier message was shortened ...]";
inline constexpr uint32_t kDefaultHistoryBudget = 3000;
inline constexpr uint32_t kMaxHistoryBudget = 12000;
inline constexpr size_t kDocumentTextCap = 20000;
inline constexpr size_t kMaxAttachedDocuments = 4;

// The base text, 8,523 bytes.
std::string_view base_system_prompt();
// The base text, with the language sentence for an accepted language tag.
std::string build_agent_system_prompt(const std::optional<std::string>& language);

PromptMessage tool_result_message(std::string text, std::optional<std::string> body);
std::vector<PromptMessage> trim_history_to_budget(const std::vector<HistoryTurn>& turns, uint64_t budget);
// `chat_history_budget` capped at 12,000, or 3,000 when unset.
uint32_t agent_history_budget(const std::optional<uint32_t>& chat_history_budget);

std::string memory_preamble(const std::vector<InjectedMemoryEntry>& entries, const std::vector<std::string>& directives);

std::vector<std::string_view> eligible_setting_intents(const std::vector<std::string>& offered);
std::string settings_section(const std::vector<std::string_view>& accepted);

// A text of more than 20,000 characters: its first 20,000 and "\n[truncated]".
std::string cap_document_text(std::string_view text);
PromptMessage attachment_context_block(const Document& document);
std::vector<PromptMessage> attachment_context_blocks(const std::vector<Document>& documents);

std::vector<PromptMessage> build_request_messages(std::string_view task, const std::vector<PromptMessage>& transcript,
                                                  const std::optional<std::string>& language,
                                                  const std::vector<PromptMessage>& history,
                                                  std::string_view preamble,
                                                  const std::vector<std::string_view>& accepted_intents,
                                                  const std::vector<PromptMessage>& attachments);

// Unicode scalar values in `text` (a stray byte counts as one).
size_t char_count(std::string_view text);
// The byte length of the first `chars` characters of `text`.
size_t char_prefix_bytes(std::string_view text, size_t chars);

}  // namespace zuvo::agent
