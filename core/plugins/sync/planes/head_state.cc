// The stored vault head.
#include "core/plugins/sync/planes/head_state.h"

#include "core/plugins/sync/state/markers.h"
#include "protocol/hex.h"
#include "protocol/sync_file_format.h"

namespace zuvo::sync {

// Fills one member or the other, never both. The authority pointer borrows from the context, so
// the returned key must not outlive it, while the MAC key is a copy of its own.
HeadStateKey choose_head_state_key(const SignedHeadContext* context, const KeyTier& tier) {
  HeadStateKey key;
  if (context)
    key.authority = &context->authority.verify;
  else
    key.mac_key = tier.key.copy();
  return key;
}

Result<VerifiedHead, VaultHeadError> verify_stored_head(const HeadVerifier& verifier, ByteView head) {
  return verify_head_with(verifier, head);
}

Result<VerifiedHead, VaultHeadError> check_head_state_copy(const HeadStateKey& key, ByteView copy) {
  // Bytes 0 to 3 are the magic, 4 the version, 5 the kind, and the head starts at 6. A copy of
  // exactly 6 bytes passes this check and hands the verifier an empty head.
  if (copy.size() < 6) return std::unexpected(VaultHeadError::TooShort);
  if (!is_head_state_record(copy)) return std::unexpected(VaultHeadError::BadMagic);
  if (copy[4] != 1) return std::unexpected(VaultHeadError::BadVersion);
  const uint8_t kind = copy[5];
  ByteView head = copy.subspan(6);
  if (key.authority) {
    // Clearing the low bit accepts kinds 2 and 3 in one test: 3 & 0xFE is 2, while the MAC kind 1
    // becomes 0 and is refused.
    if ((kind & 0xFE) != kVaultHeadPersonKind) return std::unexpected(VaultHeadError::KindMismatch);
    return verify_stored_head(HeadVerifier(key.authority), head);
  }
  // A default-built key has neither member set, so it can check nothing.
  if (!key.mac_key) return std::unexpected(VaultHeadError::AuthorUnknown);
  if (kind != kVaultHeadMacKind) return std::unexpected(VaultHeadError::KindMismatch);
  return verify_stored_head(HeadVerifier(HeadMacKey{key.mac_key->span()}), head);
}

asio::awaitable<Result<std::optional<VerifiedHead>, VaultHeadError>> read_vault_head_state(VaultIo& io, Path root,
                                                                                          const HeadStateKey& key) {
  auto copies = co_await io.candidates(root / kHeadStateFile);
  // A failed read is answered like a missing file: success with no head.
  if (!copies || copies->empty()) co_return std::optional<VerifiedHead>{};
  std::optional<VaultHeadError> first;
  for (const auto& copy : *copies) {
    auto checked = check_head_state_copy(key, copy);
    if (checked) co_return std::optional<VerifiedHead>(std::move(*checked));
    if (!first) first = checked.error();
  }
  // The list is not empty here and each failed copy leaves an error behind, so first is set.
  co_return std::unexpected(*first);
}

asio::awaitable<std::optional<AcceptedHead>> read_accepted_signed_head(VaultIo& io, Path root) {
  auto copies = co_await io.candidates(root / kHeadStateFile);
  if (!copies) co_return std::nullopt;
  for (const auto& copy : *copies) {
    // The size test comes first because the later tests and the kind byte read below index into
    // the copy without checks of their own. A copy that fails is skipped, not reported.
    if (copy.size() <= 6 + kSignedHeadKindOffset || !is_head_state_record(copy) || copy[4] != 1) continue;
    if ((copy[5] & 0xFE) != kVaultHeadPersonKind) continue;
    const ByteView record = ByteView(copy).subspan(6);
    auto head = parse_vault_head(record.subspan(kSignedHeadBodyOffset), record[kSignedHeadKindOffset]);
    if (!head) continue;
    AcceptedHead out;
    // Hashes the record without the 6-byte file header, the same bytes assemble hashes when
    // signing, so the two ids can be compared.
    out.head_id = sha256_digest(record);
    out.head = std::move(*head);
    co_return out;
  }
  co_return std::nullopt;
}

}  // namespace zuvo::sync
