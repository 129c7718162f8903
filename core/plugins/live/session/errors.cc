// Names and wire form of the live commands' error.
#include "core/plugins/live/session/errors.h"

namespace zuvo::live {

// Builds the live commands' errors, from a kind directly or from a document code, and renders them
// for the log and the wire. Both name lookups and the JSON form draw on one table indexed by the
// kind's number.
LiveSessionCommandError live_error(LiveErrorKind kind, IoFailureKind io) { return {kind, io}; }

LiveSessionCommandError from_doc_code(uint8_t code) {
  switch (code) {
    case kDocCannotDecrypt: return live_error(LiveErrorKind::CannotDecrypt);
    case kDocTooLarge: return live_error(LiveErrorKind::PlaintextTooLarge);
    case kDocCsprng: return live_error(LiveErrorKind::Csprng);
    case kDocIo: return live_error(LiveErrorKind::Io, IoFailureKind::Other);
    // Takes kDocMalformed and every unlisted number, kDocOk included, so a caller must test for
    // success before converting a code.
    default: return live_error(LiveErrorKind::Malformed);
  }
}

namespace {
struct Names {
  const char* kind;
  const char* log;
};
// Rows stand in the order of LiveErrorKind, because the kind's value is the index: NotOpen is 8
// and reads the ninth row. A kind added or moved there needs the same change here.
constexpr Names kNames[] = {
    {"VaultNotUnlocked", "vault_not_unlocked"},
    {"InvalidNoteId", "invalid_note_id"},
    {"NoteNotFound", "note_not_found"},
    {"CannotDecrypt", "cannot_decrypt"},
    {"Malformed", "malformed"},
    {"PlaintextTooLarge", "plaintext_too_large"},
    {"NotOnCharBoundary", "not_on_char_boundary"},
    {"OutOfBounds", "out_of_bounds"},
    {"NotOpen", "not_open"},
    {"DrawingNotApplicable", "drawing_not_applicable"},
    {"BaseMismatch", "base_mismatch"},
    {"Csprng", "csprng"},
    {"Io", "io"},
};
}  // namespace

const char* kind_name(LiveErrorKind kind) { return kNames[static_cast<size_t>(kind)].kind; }
const char* log_code(LiveErrorKind kind) { return kNames[static_cast<size_t>(kind)].log; }

nlohmann::ordered_json to_json(const LiveSessionCommandError& e) {
  nlohmann::ordered_json j;
  j["kind"] = kind_name(e.kind);
  if (e.kind == LiveErrorKind::Io) j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(e.io))}};
  return j;
}

}  // namespace zuvo::live
