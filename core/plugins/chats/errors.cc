/*
 * Gives a chats error its three spellings, the bare kind name, the JSON record and the log text;
 * the last two build on the first and add the I/O failure kind only for Io.
 */
#include "core/plugins/chats/errors.h"

namespace zuvo::chats {

std::string_view chats_error_name(ChatsErrorKind kind) {
  switch (kind) {
    case ChatsErrorKind::SlotNotUnlocked: return "SlotNotUnlocked";
    case ChatsErrorKind::InvalidVaultMeta: return "InvalidVaultMeta";
    case ChatsErrorKind::Io: return "Io";
    case ChatsErrorKind::CatalogUnreadable: return "CatalogUnreadable";
    case ChatsErrorKind::ConversationUnreadable: return "ConversationUnreadable";
    case ChatsErrorKind::ConversationNotFound: return "ConversationNotFound";
    case ChatsErrorKind::InvalidTurnPayload: return "InvalidTurnPayload";
    case ChatsErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case ChatsErrorKind::RandomnessUnavailable: return "RandomnessUnavailable";
  }
  // Reached only by a value outside the enumerators. With no default above, a compiler can still
  // warn about a new kind left out.
  return "Io";
}

nlohmann::ordered_json chats_error_json(const ChatsError& error) {
  nlohmann::ordered_json out = {{"kind", chats_error_name(error.kind)}};
  if (error.kind == ChatsErrorKind::Io) {
    // The conversion must yield a JSON string, since get<std::string> throws on any other type.
    nlohmann::json kind = error.io;
    out["detail"] = {{"io_error_kind", kind.get<std::string>()}};
  }
  return out;
}

std::string chats_error_debug(const ChatsError& error) {
  std::string out(chats_error_name(error.kind));
  if (error.kind == ChatsErrorKind::Io) out += " { io_error_kind: " + std::string(io_failure_kind_name(error.io)) + " }";
  return out;
}

}  // namespace zuvo::chats
