// vault.meta reconciliation.
#include "core/plugins/sync/planes/meta_reconcile.h"

#include <algorithm>

#include "core/log.h"
#include "protocol/group_records.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sync {

// The argument order matters: membership and person binding come from first whatever take_second
// says. The records must agree on vault id, recovery slot, KDF and items key wrap, or the merge is
// refused.
Result<VaultMeta, MetaReconcileRefusal> reconcile_vault_meta_records(const VaultMeta& first, const VaultMeta& second,
                                                                     bool take_second) {
  if (first.vault_id != second.vault_id) return std::unexpected(MetaReconcileRefusal::VaultIdDiffers);
  if (first.recovery_salt != second.recovery_salt || first.recovery_wrap_nonce != second.recovery_wrap_nonce ||
      first.recovery_wrap != second.recovery_wrap)
    return std::unexpected(MetaReconcileRefusal::SecondSlotDiffers);
  if (first.kdf != second.kdf) return std::unexpected(MetaReconcileRefusal::KdfOrThirdSlotDiffers);
  // Shares its refusal with the KDF check above, so a caller cannot tell which of the two
  // differed.
  if (first.items_key_id != second.items_key_id || first.items_key_wrap_nonce != second.items_key_wrap_nonce ||
      first.items_key_wrap != second.items_key_wrap)
    return std::unexpected(MetaReconcileRefusal::KdfOrThirdSlotDiffers);
  // take_second decides the fields that are neither compared above nor copied from first below,
  // such as password_wrap.
  VaultMeta out = take_second ? second : first;
  out.membership = first.membership;
  out.person_binding = first.person_binding;
  out.recovery_salt = first.recovery_salt;
  out.recovery_wrap_nonce = first.recovery_wrap_nonce;
  out.recovery_wrap = first.recovery_wrap;
  return out;
}

// The wrap that sorts higher wins: {1, 9} against {2, 0} picks the second. Swapping the arguments
// still picks the same wrap, so two devices that see the pair in opposite order agree. Equal wraps
// answer false.
bool second_password_side_wins(const VaultMeta& first, const VaultMeta& second) {
  return std::lexicographical_compare(first.password_wrap.begin(), first.password_wrap.end(),
                                      second.password_wrap.begin(), second.password_wrap.end());
}

// Local goes in as first, so the local membership and person binding survive even when the
// server's password side is taken.
Result<VaultMeta, MetaReconcileRefusal> merge_vault_meta(const VaultMeta& local, const VaultMeta& server,
                                                         bool take_server_password_side) {
  return reconcile_vault_meta_records(local, server, take_server_password_side);
}

VaultMeta clone_vault_meta(const VaultMeta& meta) { return meta; }

namespace {

void skip(std::string_view reason, std::string_view message) {
  log_event(LogLevel::Warn, kOrchestratorTarget,
            {{"message", message}, {"stage", "meta_phase"}, {"event", "roster_merge_skipped"}, {"reason", reason}});
}

// None when the envelope does not open or its plaintext does not read.
std::optional<RosterExtension> read_side(const Key32& root_key, const std::optional<RosterEnvelope>& side,
                                         std::span<const uint8_t, 16> vault_id) {
  // A missing envelope reads as an empty roster, which keeps it apart from an unreadable one.
  if (!side) return RosterExtension{};
  auto plain = open_membership_roster_blob(root_key.span(), side->ciphertext, side->nonce, vault_id);
  if (!plain) return std::nullopt;
  auto roster = parse_roster_extension(plain->view());
  plain->clear();
  return roster;
}

// A membership without a roster, or no membership at all, gives none.
std::optional<RosterEnvelope> envelope_of(const VaultMeta& meta) {
  if (const auto* m = std::get_if<MembershipWithRoster>(&meta.membership))
    return RosterEnvelope{m->roster_nonce, m->roster_ciphertext};
  return std::nullopt;
}

}  // namespace

// The target is written just once, after the union has been sealed; each earlier return leaves it
// as the caller passed it.
RosterMergeOutcome merge_roster_extension(const Key32* root_key, std::optional<RosterEnvelope>& target,
                                          const std::optional<RosterEnvelope>& local,
                                          const std::optional<RosterEnvelope>& incoming,
                                          std::span<const uint8_t, 16> vault_id) {
  RosterMergeOutcome out;
  if (!root_key) {
    skip("no_root_key", "roster extension merge skipped: no root key, transplanted membership stands as-is");
    return out;
  }
  auto mine = read_side(*root_key, local, vault_id);
  auto theirs = read_side(*root_key, incoming, vault_id);
  // An unreadable side stops the merge. Taken as empty instead, its rows would be missing from the
  // resealed union.
  if (!mine || !theirs) {
    log_event(LogLevel::Warn, kOrchestratorTarget,
              {{"message", "roster extension merge skipped: a roster envelope failed to unseal or parse"},
               {"stage", "meta_phase"},
               {"event", "roster_merge_skipped"},
               {"reason", "unreadable_envelope"},
               {"local_had_roster", local ? "true" : "false"},
               {"remote_had_roster", incoming ? "true" : "false"}});
    return out;
  }
  // Both sides read as empty rosters when neither has an envelope; without this return an empty
  // roster would be sealed where there was none.
  if (!local && !incoming) return out;
  const RosterExtension merged = merge_roster_entries(*mine, *theirs);
  Bytes text = roster_canonical_json(merged);
  Nonce24 nonce{};
  // Each seal needs a fresh nonce, since repeating one under the same root key would undermine the
  // encryption. Without randomness nothing is sealed.
  if (!secure_random(nonce)) {
    skip("csprng", "roster extension merge skipped: nonce randomness unavailable, union not sealed");
    return out;
  }
  auto sealed = seal_membership_roster_blob(root_key->span(), text, vault_id, nonce);
  // Wiped before the result is checked, so the plain roster text is cleared on the failure path
  // too.
  secure_wipe(text.data(), text.size());
  if (!sealed) {
    const std::string count = std::to_string(merged.size());
    log_event(LogLevel::Warn, kOrchestratorTarget,
              {{"message", "roster extension merge skipped: reseal of the merged union failed"},
               {"stage", "meta_phase"},
               {"event", "roster_merge_skipped"},
               {"reason", "seal"},
               {"union_members", count}});
    return out;
  }
  target = RosterEnvelope{nonce, std::move(*sealed)};
  out.resealed = true;
  // Compares parsed rows, not envelopes: the fresh nonce makes the new ciphertext differ even when
  // the rows are equal.
  out.same_as_incoming = merged == *theirs;
  return out;
}

// Falls back to the server's exact bytes whenever a record does not parse, the layout or
// membership does not fit, or the merge yields nothing new.
Bytes adopted_meta_with_roster_union(const Key32* root_key, ByteView local, const Bytes& server) {
  auto l = parse_vault_meta(local);
  auto s = parse_vault_meta(server);
  // Only the "ZUV5" layout carries the membership roster; its writer is the
  // one that gives the record back.
  if (!l || !s || !vault_meta_is(server, VaultMetaGeneration::Zuv5) ||
      std::holds_alternative<std::monostate>(s->membership))
    return server;
  const auto mine = envelope_of(*l);
  const auto theirs = envelope_of(*s);
  std::optional<RosterEnvelope> target = theirs;
  // With rows A and B here and just A on the server, the union differs from the server's and the
  // record is encoded again. With A here and A and B there, the union equals the server's rows and
  // its bytes are returned.
  auto merged = merge_roster_extension(root_key, target, mine, theirs, s->vault_id.span());
  // The union adds nothing to the server's rows: adopt its bytes as they
  // are, so two devices never re-seal the same roster back and forth.
  if (!merged.resealed || merged.same_as_incoming || !target) return server;
  // The server's own wrap is kept in either form, so a server record without a roster can gain one
  // while its wrap stays the same.
  MembershipWrap wrap = std::holds_alternative<MembershipWrap>(s->membership)
                            ? std::get<MembershipWrap>(s->membership)
                            : std::get<MembershipWithRoster>(s->membership).wrap;
  s->membership = MembershipWithRoster{wrap, target->nonce, std::move(target->ciphertext)};
  return encode_vault_meta_v2(*s);
}

}  // namespace zuvo::sync
