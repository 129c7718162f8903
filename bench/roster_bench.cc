// bench-deps: zuvo_protocol
// Signing and verifying a full group roster (the owner and six members,
// every member row with its keys and wrapped group key) against the
// ML-DSA-65 work in it alone, on the same label ‖ payload. The ratio of the
// times is what the rest costs: the Ed25519 half, the canonical JSON, the
// roster rules and the re-read of the payload.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>

#include "protocol/context_labels.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/ml_dsa.h"
#include "protocol/person_key.h"

namespace zuvo {
namespace {

PersonKeypair keypair_of(uint8_t b) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(b);
  ed.fill(uint8_t(b + 1));
  dsa.fill(uint8_t(b + 2));
  return person_keypair_from_seed(kem, ed, dsa);
}

GroupRosterMember row_of(const PersonKeypair& kp, GroupRosterRole role) {
  GroupRosterMember m;
  m.fingerprint_hex = hex_lower(kp.fingerprint());
  m.person_id_hex = std::string(32, 'c');
  m.display_name = "Member of the shared vault";
  m.role = role;
  if (role == GroupRosterRole::Member) m.wrapped_group_key_hex = std::string(kGroupWrapHexDigits, 'a');
  m.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  m.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  m.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  return m;
}

struct Fixture {
  PersonKeypair owner = keypair_of(1);
  std::array<uint8_t, 16> account{};
  GroupRosterPayload roster;
  SignedRecord record;
  Bytes message;
  Fixture() {
    account.fill(0x42);
    roster.account_number_hash_hex = hex_lower(ByteView(account));
    roster.group_key_epoch = 3;
    roster.owner_fingerprint_hex = hex_lower(owner.fingerprint());
    roster.members.push_back(row_of(owner, GroupRosterRole::Owner));
    for (uint8_t i = 0; i < 6; ++i) roster.members.push_back(row_of(keypair_of(uint8_t(10 + 10 * i)), GroupRosterRole::Member));
    std::sort(roster.members.begin(), roster.members.end(),
              [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
    record = *sign_group_roster_v1(owner, roster);
    const auto& label = labels::kSignGroupRosterV1;
    message = concat_bytes(ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()), record.payload);
  }
};
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_FullRosterSignAndVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  const RosterOwnerTrust trust{f.owner.public_keys(), {}};
  for (auto _ : state) {
    auto signed_ = sign_group_roster_v1(f.owner, f.roster);
    auto verified = verify_group_roster(trust, *signed_, f.account);
    if (!verified) state.SkipWithError("the roster did not verify");
    benchmark::DoNotOptimize(verified);
  }
  state.counters["payload_bytes"] = static_cast<double>(f.record.payload.size());
}
BENCHMARK(BM_FullRosterSignAndVerify)->Unit(benchmark::kMicrosecond);

// Baseline: the ML-DSA-65 signature and verification of the same message.
void BM_MlDsa65SignAndVerifyAlone(benchmark::State& state) {
  const Fixture& f = fixture();
  const MlDsaKeyPair dsa = ml_dsa_65_keygen(f.owner.ml_dsa_seed());
  for (auto _ : state) {
    auto sig = ml_dsa_65_sign_hedged(dsa.secret_key.span(), f.message);
    const bool ok = ml_dsa_65_verify(f.owner.ml_dsa_verifying_key(), f.message, *sig);
    if (!ok) state.SkipWithError("the signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsa65SignAndVerifyAlone)->Unit(benchmark::kMicrosecond);

void BM_FullRosterVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  const RosterOwnerTrust trust{f.owner.public_keys(), {}};
  for (auto _ : state) {
    auto verified = verify_group_roster(trust, f.record, f.account);
    if (!verified) state.SkipWithError("the roster did not verify");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_FullRosterVerify)->Unit(benchmark::kMicrosecond);

// Baseline: the ML-DSA-65 verification of the same signature.
void BM_MlDsa65VerifyAlone(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const bool ok = ml_dsa_65_verify(f.owner.ml_dsa_verifying_key(), f.message, f.record.signature.ml_dsa);
    if (!ok) state.SkipWithError("the signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsa65VerifyAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuvo
