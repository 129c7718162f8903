// This device's binding row in a vault that was just created for a person
// identity. Never fails towards vault creation: the outcome is only logged,
// and the next unlock of the vault claims again.
#pragma once

#include <asio/awaitable.hpp>

#include <array>

#include "core/paths.h"
#include "core/vault_io.h"
#include "protocol/person_key.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::device_binding {

// What `commit` hands over for a person-held vault; wiped when dropped.
struct CreatedPersonVault {
  std::array<uint8_t, 16> person_id{};
  PersonKeypair keypair;
  AccountHash account_hash;  // the vault's own (random) account hash
  Key32 group_key;
  uint64_t group_key_epoch = 1;
};

// Runs after the creation permit is given back, under the device-binding
// store lock and a shared quiesce permit; logs with site "creation".
asio::awaitable<void> claim_binding_after_creation(const VaultPathProvider& provider, VaultIo& io,
                                                   VaultRuntimeState& runtime, Path vault_root,
                                                   VaultId vault_id, CreatedPersonVault material);

}  // namespace zuvo::device_binding
