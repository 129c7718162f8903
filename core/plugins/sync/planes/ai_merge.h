// Deterministic merges of the agent's synced stores: the chats catalog, one
// conversation's turns and the agent-memory catalog. Pure: two devices that
// merge the same pair get the same result. Entries are never combined field
// by field; a full tie keeps the local side.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/agent_memory/store.h"
#include "core/plugins/chats/store.h"
#include "protocol/wipe.h"
#include "protocol/secure.h"

namespace zuvo::sync {

chats::ChatsCatalog merge_chats_catalog(const chats::ChatsCatalog& local, const chats::ChatsCatalog& remote);
agent_memory::MemoryCatalog merge_memory_catalog(const agent_memory::MemoryCatalog& local,
                                                 const agent_memory::MemoryCatalog& remote);

// A conversation document: {"turns":[{"id":...,...},...],"title_derived_from":...}.
// Its texts are the conversation in the clear: wiped when it goes.
struct ConversationDoc {
  nlohmann::json doc;
  std::vector<std::string> turn_ids;
  std::optional<std::string> title;

  ConversationDoc() = default;
  ConversationDoc(const ConversationDoc&) = default;
  ConversationDoc(ConversationDoc&&) noexcept = default;
  ConversationDoc& operator=(const ConversationDoc&) = delete;
  ConversationDoc& operator=(ConversationDoc&& o) noexcept;
  ~ConversationDoc();

 private:
  void wipe() noexcept;
};

// The merge's two documents, wiped when they go; bound by name
// (`auto [merged, normal] = merge_conversation(...)`).
struct MergedConversation {
  nlohmann::json merged;
  nlohmann::json remote_normal;

  MergedConversation(nlohmann::json m, nlohmann::json n) noexcept : merged(std::move(m)), remote_normal(std::move(n)) {}
  MergedConversation(const MergedConversation&) = delete;
  MergedConversation& operator=(const MergedConversation&) = delete;
  ~MergedConversation() {
    wipe_json(merged);
    wipe_json(remote_normal);
  }
};

// None unless the text is a JSON object with a "turns" array whose every
// element carries a string "id".
std::optional<ConversationDoc> read_conversation_doc(std::string_view plaintext);
std::optional<std::vector<std::string>> collect_id_fields(const nlohmann::json& array);
// Common prefix, then the two tails merged like sorted lists.
std::vector<std::string> merge_conversation_turns(const std::vector<std::string>& local,
                                                  const std::vector<std::string>& remote);
// "applied" wins over "rejected"; otherwise the local turn.
nlohmann::json merge_turn_outcome(const nlohmann::json& local, const nlohmann::json& remote);
nlohmann::json build_conversation_doc(nlohmann::json turns, const std::optional<std::string>& title);
// (merged document, the remote document normalised the same way). Equal
// means the served blob can be adopted as it is.
MergedConversation merge_conversation(const std::optional<ConversationDoc>& local, const ConversationDoc& remote);
// Compact, object members in ascending byte order.
SecretBytes serialize_conversation_doc(const nlohmann::json& doc);

}  // namespace zuvo::sync
