// Sync command error kinds.
#include "core/plugins/sync/enrolment/command_error.h"

#include <array>

#include <nlohmann/json.hpp>

namespace zuvo::sync {
namespace {
// Indexed by the numeric value of SyncCommandError, so the order here must match the enum exactly:
// TlsFailure is 7 and kNames[7] is "TlsFailure". A new kind needs its name at the same position
// and a higher count; a name left out would still compile and leave an empty text at the end.
constexpr std::array<std::string_view, kSyncCommandErrorCount> kNames = {
    "NotConfigured",     "NotEnrolled",       "MigrationRequired",     "GroupRosterInviteUnavailable",
    "Unauthenticated",   "DeviceNotFound",    "Transport",             "TlsFailure",
    "BadRequest",        "AccountMismatch",   "FingerprintMismatch",   "KdfTooLargeForHost",
    "AccountFrozen",     "DeviceLimitReached", "AwaitingApproval",     "AlreadyInstalled",
    "RemovalUnavailable", "NotOwner",         "PersonSessionRequired", "PersonNotRegistered",
    "PersonMismatch",    "AlreadyHeldIdentity", "InviteCodeRequired",  "InviteCodeInvalid",
    "VaultAlreadyHeld",  "SasMismatch",       "NoPendingAdmission",    "Internal",
    "SharedVaultFull",   "StorageFull",       "RetiredKeysUnreadable",
};
}  // namespace

std::string_view sync_command_error_name(SyncCommandError e) {
  auto i = static_cast<size_t>(e);
  // The bound check keeps a value cast from a bad number, such as 31, from reading past the table.
  return i < kNames.size() ? kNames[i] : "Internal";
}

nlohmann::ordered_json sync_command_error_json(SyncCommandError e) {
  return nlohmann::ordered_json{{"kind", std::string(sync_command_error_name(e))}};
}

SyncCommandError map_transport_error(TransportError e) {
  return e == TransportError::Tls ? SyncCommandError::TlsFailure : SyncCommandError::Transport;
}

// Unauthenticated keeps a kind of its own because enrolment_login retries under a fresh device id
// on exactly that kind. BadResponse becomes Transport, so callers cannot tell a malformed answer
// from a broken connection.
SyncCommandError map_enroll_error(const EnrollError& e) {
  using K = EnrollError::Kind;
  switch (e.kind) {
    // The one case that reads e.transport, so that a TLS failure stays apart from the other
    // transport errors.
    case K::Transport: return map_transport_error(e.transport);
    case K::Unauthenticated: return SyncCommandError::Unauthenticated;
    case K::Frozen: return SyncCommandError::AccountFrozen;
    case K::DeviceLimit: return SyncCommandError::DeviceLimitReached;
    case K::PendingApproval: return SyncCommandError::AwaitingApproval;
    case K::AlreadyInstalled: return SyncCommandError::AlreadyInstalled;
    case K::InviteCodeRequired: return SyncCommandError::InviteCodeRequired;
    case K::InviteCodeInvalid: return SyncCommandError::InviteCodeInvalid;
    case K::ServerSignatureMismatch: return SyncCommandError::FingerprintMismatch;
    case K::BadResponse: return SyncCommandError::Transport;
  }
  return SyncCommandError::Transport;
}

}  // namespace zuvo::sync
