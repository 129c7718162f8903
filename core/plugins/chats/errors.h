// The chats commands' errors. The reading commands (list, read, the
// attachment scan) answer only SlotNotUnlocked, InvalidVaultMeta, Io,
// CatalogUnreadable, ConversationUnreadable and ConversationNotFound; the
// writing ones every kind but ConversationUnreadable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/vault_io.h"

namespace zuvo::chats {

enum class ChatsErrorKind : uint8_t {
  SlotNotUnlocked,
  InvalidVaultMeta,
  Io,
  CatalogUnreadable,
  ConversationUnreadable,
  ConversationNotFound,
  InvalidTurnPayload,
  PayloadTooLarge,
  RandomnessUnavailable,
};

struct ChatsError {
  ChatsErrorKind kind = ChatsErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // for Io
  bool operator==(const ChatsError&) const = default;
};

std::string_view chats_error_name(ChatsErrorKind kind);
// {"kind": name}, and for Io {"kind":"Io","detail":{"io_error_kind": ...}}.
nlohmann::ordered_json chats_error_json(const ChatsError& error);
// The form logs carry: the kind's name, and for Io its field as well,
// "Io { io_error_kind: NotFound }".
std::string chats_error_debug(const ChatsError& error);

}  // namespace zuvo::chats
