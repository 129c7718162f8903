// The error kinds of the sync plug-in's commands, answered as {"kind": name}
// with no detail, and the conversions that several commands share.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/transport/transport.h"

namespace zuvo::sync {

enum class SyncCommandError : uint8_t {
  NotConfigured,
  NotEnrolled,
  MigrationRequired,
  GroupRosterInviteUnavailable,
  Unauthenticated,
  DeviceNotFound,
  Transport,
  TlsFailure,
  BadRequest,
  AccountMismatch,
  FingerprintMismatch,
  KdfTooLargeForHost,
  AccountFrozen,
  DeviceLimitReached,
  AwaitingApproval,
  AlreadyInstalled,
  RemovalUnavailable,
  NotOwner,
  PersonSessionRequired,
  PersonNotRegistered,
  PersonMismatch,
  AlreadyHeldIdentity,
  InviteCodeRequired,
  InviteCodeInvalid,
  VaultAlreadyHeld,
  SasMismatch,
  NoPendingAdmission,
  Internal,
  // An invite that would take the signed roster past its size limit: a
  // shared vault holds the owner and at most six live members.
  SharedVaultFull,
  // The disk this device writes to is full.
  StorageFull,
  // The vault's retired keys ("vault.retired-keys") cannot be read, so its
  // keys cannot change without forgetting them.
  RetiredKeysUnreadable,
};
inline constexpr size_t kSyncCommandErrorCount = 31;

std::string_view sync_command_error_name(SyncCommandError e);
// {"kind": name}
nlohmann::ordered_json sync_command_error_json(SyncCommandError e);

SyncCommandError map_enroll_error(const EnrollError& e);
// The server answered a login with a refusal that holds no device for a
// retry: the device it named is not the account's. Not so a cut login, one
// left awaiting approval, nor Unauthenticated, which is also how a login
// whose answer was lost after its commit is refused when asked again.
inline bool login_refused(SyncCommandError e) {
  using K = SyncCommandError;
  return e == K::AccountFrozen || e == K::DeviceLimitReached || e == K::InviteCodeRequired ||
         e == K::InviteCodeInvalid;
}
// Tls keeps its cause; every other failure to build a transport is Transport.
SyncCommandError map_transport_error(TransportError e);

}  // namespace zuvo::sync
