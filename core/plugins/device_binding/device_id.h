// This device's durable 16-byte id for one vault: the `device_id_hex` that
// the vault's enrolment recorded in its "sync-state.json", else the one in
// "person-auth.json" of the account folder. Only kept_device_actor_id keeps
// an answer; no failure leaves these functions (unreadable or malformed
// input is "none").
//
// Each decoder applies the whole file's reading rules (so a file that does
// not decode gives none) and keeps nothing but the ids: "sync-state.json"
// is read here, "person-auth.json" by its one reader in protocol/.
//
// load_person_auth is the one loader of the whole "person-auth.json" that
// every reader of the record shares, the sync plug-in's included.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/paths.h"
#include "core/vault_io.h"
#include "protocol/device_binding_blob.h"
#include "protocol/person_auth_record.h"
#include "protocol/result.h"

namespace zuvo::device_binding {

inline constexpr std::string_view kSyncStateFileName = "sync-state.json";
inline constexpr std::string_view kPersonAuthFileName = "person-auth.json";

struct RecordUndecodable {};

// The `device_id_hex` member of a "sync-state.json" (none when absent or
// null), or RecordUndecodable when the text is not a valid sync state.
Result<std::optional<std::string>, RecordUndecodable> sync_state_device_id_hex(ByteView bytes);
// The two ids of a "person-auth.json" read by decode_person_auth
// (protocol/person_auth_record.h), or RecordUndecodable when the text is not
// a record.
struct PersonAuthIds {
  std::string person_id_hex;
  std::string device_id_hex;
};
Result<PersonAuthIds, RecordUndecodable> person_auth_ids(ByteView bytes);
// The required `device_id_hex` of a "person-auth.json", or RecordUndecodable.
Result<std::string, RecordUndecodable> person_auth_device_id_hex(ByteView bytes);

// The account folder joined with "person-auth.json"; none without one.
std::optional<Path> person_auth_path(const VaultPathProvider& paths);
// The first stored copy at `path` that decodes; none when the file does not
// exist; an unreadable file is its I/O failure, one no copy of which
// decodes Other.
asio::awaitable<Result<std::optional<PersonAuth>, IoFailureKind>> load_person_auth(VaultIo& io, Path path);

asio::awaitable<std::optional<DeviceId>> read_auth_device_id(const VaultPathProvider& paths, VaultIo& io);
asio::awaitable<std::optional<DeviceId>> device_actor_id(const VaultPathProvider& paths, VaultIo& io, Path root);

// device_actor_id read once a vault and kept for later saves, until
// forget_device_actors. Every writer of "sync-state.json" or
// "person-auth.json" forgets (an enrolment, a leave, a new identity), and so
// does the lock. An answer the files could not settle (a failed read, a
// record that does not decode) is not kept.
asio::awaitable<std::optional<DeviceId>> kept_device_actor_id(const VaultPathProvider& paths, VaultIo& io,
                                                              Path root);
void forget_device_actors();

}  // namespace zuvo::device_binding
