// Roster trust: which device keys speak for the owner, from a pinned
// attestation and the owner-signed rows of the binding store; and the
// attestation this device pins.
#include <gtest/gtest.h>

#include <functional>

#include "core/plugins/sync/planes/roster_trust.h"
#include "core/rosters/roster_fixture.h"

namespace zuvo::roster_test {
namespace {

using sync::DeviceVerifyingKey;
using test_support::LogCapture;
using test_support::run;

// Lays the two keys out back to back: the 32 bytes of the Ed25519 key first, then the ML-DSA key
// from offset 32. The order has to match what entry_signing_keys and load_roster_trust return,
// because the tests compare whole arrays.
DeviceVerifyingKey verifying_key(const DeviceSigningPublicKeys& keys) {
  DeviceVerifyingKey out{};
  std::copy(keys.ed25519_public_key.begin(), keys.ed25519_public_key.end(), out.begin());
  std::copy(keys.ml_dsa_verifying_key.begin(), keys.ml_dsa_verifying_key.end(), out.begin() + 32);
  return out;
}

// The unchanged attestation is proven valid first, so each refusal below can be put down to the
// one change its case makes.
TEST(RosterTrust, AttestationChecks) {
  RosterVault v;
  const auto owner = person(1);
  const DeviceId id = binding_test::device_id_of(0xab);
  const auto keys = binding_test::device_keys_of(0x21);
  const OwnerDeviceAttestation good{hex_lower(ByteView(id)), v.row(owner, id, keys)};
  ASSERT_TRUE(sync::member_device_binding_valid(good, owner.public_keys()));
  ASSERT_EQ(sync::entry_signing_keys(good), verifying_key(keys));
  struct Case {
    const char* name;
    std::function<void(OwnerDeviceAttestation&)> change;
  };
  // The tombstone and the keyless row are properly signed by the owner, and the row by person(2)
  // is properly signed by its own signer. They are refused for what they say or for who signed,
  // not for a broken signature. The upper-case id denotes the same bytes, which shows that the
  // spelling itself is checked.
  const std::vector<Case> refused = {
      {"upper-case device id",
       [](auto& a) {
         // toupper is undefined for negative values other than EOF, hence the cast to unsigned
         // char.
         for (auto& ch : a.device_id_hex) ch = char(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"short device id", [](auto& a) { a.device_id_hex.pop_back(); }},
      {"another device's id", [](auto& a) { a.device_id_hex = std::string(32, '9'); }},
      {"tombstoned", [&](auto& a) { a.entry = v.row(owner, id, keys, 2, true); }},
      {"no device key", [&](auto& a) { a.entry = v.row(owner, id, std::nullopt); }},
      {"signed by someone else", [&](auto& a) { a.entry = v.row(person(2), id, keys); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    OwnerDeviceAttestation a = good;
    c.change(a);
    EXPECT_FALSE(sync::member_device_binding_valid(a, owner.public_keys()));
  }
  // With just one of the two device keys present there is no usable verifying key, so the result
  // is empty rather than an array with half its bytes zero.
  OwnerDeviceAttestation half = good;
  half.entry.device_mldsa_vk.reset();
  EXPECT_FALSE(sync::entry_signing_keys(half));
}

TEST(RosterTrust, TrustSetFromThePinAndTheOwnersRows) {
  RosterVault v;
  const auto owner = person(1);
  // The pinned device sorts after the second one. Pin-first order and plain id order therefore
  // give different lists, and the test can tell them apart.
  const DeviceId pinned_id = binding_test::device_id_of(0xc0), second_id = binding_test::device_id_of(0x10),
                 stranger_id = binding_test::device_id_of(0x05);
  const auto pinned_keys = binding_test::device_keys_of(0x30), second_keys = binding_test::device_keys_of(0x10),
             stranger_keys = binding_test::device_keys_of(0x05);
  // The stranger's row verifies for the stranger, never for the owner.
  v.store_map({{hex_lower(ByteView(pinned_id)), v.row(owner, pinned_id, pinned_keys)},
               {hex_lower(ByteView(second_id)), v.row(owner, second_id, second_keys)},
               {hex_lower(ByteView(stranger_id)), v.row(person(2), stranger_id, stranger_keys)},
               {std::string(32, 'e'), v.row(owner, *parse_hex_id16(std::string(32, 'e')), std::nullopt)}});
  // The pin repeats a row that is also in the store, which is what exercises the removal of
  // duplicates.
  const OwnerDeviceAttestation pin{hex_lower(ByteView(pinned_id)), v.row(owner, pinned_id, pinned_keys)};
  auto context = v.context();
  // Four rows are stored, but only two keys come back. The stranger's row fails against the
  // owner's keys, and the row under the 'e' id is signed by the owner but names no device key.
  auto trusted = run(sync::load_roster_trust(owner.public_keys(), pin, sync::BindingStoreRef{v.io, v.root, context}));
  // The pin first, then the rows in id order; the pinned device once.
  EXPECT_EQ(trusted, (std::vector<DeviceVerifyingKey>{verifying_key(pinned_keys), verifying_key(second_keys)}));

  // Without a store: at most the pin.
  EXPECT_EQ(run(sync::load_roster_trust(owner.public_keys(), pin, std::nullopt)),
            (std::vector<DeviceVerifyingKey>{verifying_key(pinned_keys)}));
  // Having neither source is not an error; the trusted list is simply empty.
  EXPECT_TRUE(run(sync::load_roster_trust(owner.public_keys(), std::nullopt, std::nullopt)).empty());

  // A pin that does not verify is skipped with a warning; the rows stay.
  LogCapture logs;
  OwnerDeviceAttestation upper = pin;
  for (auto& ch : upper.device_id_hex) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto without_pin =
      run(sync::load_roster_trust(owner.public_keys(), upper, sync::BindingStoreRef{v.io, v.root, context}));
  // The pinned device's key is still trusted here, but now through its stored row. It loses its
  // leading place and follows the second device in id order.
  EXPECT_EQ(without_pin, (std::vector<DeviceVerifyingKey>{verifying_key(second_keys), verifying_key(pinned_keys)}));
  bool warned = false;
  // Looks through everything captured so far, since other messages may surround the warning.
  for (const auto& e : logs.all()) warned |= e.field("outcome") == "roster_trust_pin";
  EXPECT_TRUE(warned);

  // An unreadable store leaves the pin alone, with its own warning.
  write_file(v.bindings_path(), "ZUU5 damaged");
  // The valid pin is used again, so a damaged store costs only the rows. The log capture is the
  // same one as above, and the distinct outcome name keeps the earlier pin warning from satisfying
  // this check.
  auto pin_only = run(sync::load_roster_trust(owner.public_keys(), pin, sync::BindingStoreRef{v.io, v.root, context}));
  EXPECT_EQ(pin_only, (std::vector<DeviceVerifyingKey>{verifying_key(pinned_keys)}));
  bool store_warned = false;
  for (const auto& e : logs.all()) store_warned |= e.field("outcome") == "roster_trust_store";
  EXPECT_TRUE(store_warned);
}

// None of these rows names a device key, so the filter goes by signer, tombstone flag and id text
// alone.
TEST(RosterTrust, FilterKeepsThePersonsRowsAndOwnerTombstones) {
  RosterVault v;
  const auto member = person(2), owner = person(1);
  const DeviceId a = binding_test::device_id_of(0x01), b = binding_test::device_id_of(0x02),
                 c = binding_test::device_id_of(0x03);
  DeviceBindingMap rows = {{hex_lower(ByteView(a)), v.row(member, a, std::nullopt)},
                           {hex_lower(ByteView(b)), v.row(owner, b, std::nullopt, 3, true)},
                           {hex_lower(ByteView(c)), v.row(person(3), c, std::nullopt)},
                           {"not-an-id", v.row(member, a, std::nullopt)}};
  auto with_owner = sync::filter_trusted_bindings(rows, member.public_keys(), owner.public_keys());
  EXPECT_EQ(with_owner.accepted.size(), 2u);
  // The last row carries the same valid content as the first; it is its map key, which is no
  // device id, that gets it rejected.
  EXPECT_EQ(with_owner.rejected, (std::vector<std::string>{hex_lower(ByteView(c)), "not-an-id"}));
  // Without the owner's keys the tombstone for b can no longer be verified, so the accepted rows
  // drop from two to one.
  auto alone = sync::filter_trusted_bindings(rows, member.public_keys(), std::nullopt);
  EXPECT_EQ(alone.accepted.size(), 1u);
}

TEST(RosterTrust, ThisDevicePinsOnlyARowNamingItsOwnKey) {
  RosterVault v;
  const auto owner = person(1);
  // Kept for the whole test: the provider gets a copy, and the public half is needed later for the
  // matching row.
  const auto own = device_key(0x31);
  const std::string actor_hex(32, 'a');
  const DeviceId actor = *parse_hex_id16(actor_hex);
  v.record_sync_device_id(actor_hex);
  // Runs the same call against whatever the store and the key provider hold at that moment, so
  // each result below follows from the step just before it.
  auto pin = [&] {
    return run(sync::pin_owner_device_attestation(v.paths, v.io, v.root, owner.public_keys(), v.group_key.span(),
                                                  v.meta_id, v.epoch));
  };
  install_key(FixedKeyProvider::Mode::Present, own.copy());
  EXPECT_FALSE(pin());  // no row yet
  // This row is validly signed by the owner for this very device id. The owner's signature is thus
  // not enough; the key named must be the one this device holds.
  v.store_map({{actor_hex, v.row(owner, actor, binding_test::device_keys_of(0x77))}});
  EXPECT_FALSE(pin());  // the row names another key
  v.store_map({{actor_hex, v.row(owner, actor, public_half(own))}});
  auto got = pin();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device_id_hex, actor_hex);
  EXPECT_TRUE(sync::member_device_binding_valid(*got, owner.public_keys()));
  // The matching row is still stored, so the missing device key alone empties the result.
  install_key(FixedKeyProvider::Mode::Absent);
  EXPECT_FALSE(pin());
  // The provider is registered outside the fixture and would otherwise remain for later tests in
  // the same process.
  device_binding::reset_device_key_provider_for_testing();
}

}  // namespace
}  // namespace zuvo::roster_test
