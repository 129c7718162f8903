// The last accepted vault head, kept in "vault.head-state" ("ZUH1", 1,
// kind, record), and the key material that checks it: the cycle's head
// authority for signed heads (kinds 2 and 3), else the MAC under the
// vault's key (kind 1) — the group key, or for a personal vault the owner
// key, whose head MAC subkey the check derives.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "core/plugins/sync/planes/head_authority.h"
#include "core/session/slots.h"
#include "core/vault_io.h"
#include "protocol/signed_head.h"
#include "protocol/vault_head.h"

namespace zuvo::sync {

struct HeadStateKey {
  const HeadAuthority* authority = nullptr;  // signed heads
  std::optional<Key32> mac_key;              // MAC heads
};

// The context when the cycle has one, else the tier's key (group key, or
// the owner key of a personal vault).
HeadStateKey choose_head_state_key(const SignedHeadContext* context, const KeyTier& tier);

// The head bytes after the 6-byte header, checked by the verifier.
Result<VerifiedHead, VaultHeadError> verify_stored_head(const HeadVerifier& verifier, ByteView head);
// One whole copy of the file: header checks, then the head.
Result<VerifiedHead, VaultHeadError> check_head_state_copy(const HeadStateKey& key, ByteView copy);

// The first copy that passes wins; no copy at all is no head; when none
// passes the first copy's failure is answered (callers treat it as no head).
asio::awaitable<Result<std::optional<VerifiedHead>, VaultHeadError>> read_vault_head_state(VaultIo& io, Path root,
                                                                                          const HeadStateKey& key);

// The signed head this device stored last, read as it was accepted then,
// without checking its signer again: a signer that has since left the
// roster (a removed member's device) signed it while it could. None for a
// MAC head, a missing file or a record that does not parse.
struct AcceptedHead {
  std::array<uint8_t, 32> head_id{};
  VaultHead head;
};
asio::awaitable<std::optional<AcceptedHead>> read_accepted_signed_head(VaultIo& io, Path root);

}  // namespace zuvo::sync
