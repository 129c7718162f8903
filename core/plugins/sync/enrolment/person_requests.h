// What the device requests of a person's vault and the person join code
// take from the person's "person-auth.json", read through its one loader
// (device_binding/device_id.h), so a copy that does not decode gives way to
// one that does, as it does for every other reader of the record.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/vault_io.h"
#include "protocol/result.h"

namespace zuvo::sync {

struct PersonRequestAuth {
  std::string bearer;
  std::string device_id_hex;
};
// The record's token and device id. NotEnrolled when there is no record or
// it holds no token; Internal when there is no account folder or the record
// cannot be read or decoded.
asio::awaitable<Result<PersonRequestAuth, SyncCommandError>> person_request_auth(const VaultPathProvider& paths,
                                                                                VaultIo& io);

// The person id the record names, as written; none without an account
// folder, a record that loads, or an id in it.
asio::awaitable<std::optional<std::string>> recorded_person_id_hex(const VaultPathProvider& paths, VaultIo& io);

}  // namespace zuvo::sync
