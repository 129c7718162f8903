// The one error of the live commands, {kind, detail} at the boundary, and
// the numeric document codes the session operations give (0 CannotDecrypt,
// 1 Malformed, 2 PlaintextTooLarge, 3 Csprng, 4 Io with Other, 5 success).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "format/vault_io.h"

namespace zuvo::live {

enum class LiveErrorKind : uint8_t {
  VaultNotUnlocked,
  InvalidNoteId,
  NoteNotFound,
  CannotDecrypt,
  Malformed,
  PlaintextTooLarge,
  NotOnCharBoundary,
  OutOfBounds,
  NotOpen,
  DrawingNotApplicable,
  BaseMismatch,
  Csprng,
  Io,
};

struct LiveSessionCommandError {
  LiveErrorKind kind;
  IoFailureKind io = IoFailureKind::Other;  // with Io
  bool operator==(const LiveSessionCommandError&) const = default;
};

inline constexpr uint8_t kDocCannotDecrypt = 0, kDocMalformed = 1, kDocTooLarge = 2, kDocCsprng = 3, kDocIo = 4,
                         kDocOk = 5;

LiveSessionCommandError live_error(LiveErrorKind kind, IoFailureKind io = IoFailureKind::Other);
LiveSessionCommandError from_doc_code(uint8_t code);
// "NotOpen"; the log code is the snake-case form, "not_open".
const char* kind_name(LiveErrorKind kind);
const char* log_code(LiveErrorKind kind);
nlohmann::ordered_json to_json(const LiveSessionCommandError& e);

}  // namespace zuvo::live
