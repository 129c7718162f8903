// The binding row: message layouts, signing and the two verifications, the
// JSON forms and the map operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "binding_fixture.h"
#include "protocol/context_labels.h"

namespace zuvo::binding_test {
namespace {

// Checks one binding row from its signed bytes up to the merging of whole maps. The message tests
// fix byte offsets; the signing tests then show that changing a covered value, or adding or
// removing device keys, breaks the signature. The JSON tests set a strict writer against a more
// lenient reader, and the last tests cover how two maps are merged and which rows count as live.
// Rows with made-up signatures serve wherever only shape or ordering matters, and real key pairs
// are used where verification is the point.
std::string hex_run(char c, size_t n) { return std::string(n, c); }

// A well-formed row whose signature is not a real one.
DeviceBindingEntry fake_row(uint64_t version, char fingerprint_digit = 'a', bool tombstone = false,
                            char signature_digit = '1') {
  return DeviceBindingEntry{hex_run(fingerprint_digit, 64), version, tombstone, std::nullopt, std::nullopt,
                            hex_run(signature_digit, 6746)};
}

// Two key pairs from different seeds, one for the bound person and one for the owner. Members are
// initialised in declaration order, so each key pair must stay above the public keys taken from
// it.
struct Signed {
  PersonKeypair keypair = person(1);
  PersonPublicKeys keys = keypair.public_keys();
  PersonKeypair owner = person(9);
  PersonPublicKeys owner_keys = owner.public_keys();
  DeviceId device = device_id_of(0x42);
};

// The layout is 23 label bytes ending in '|', 16 device id bytes, 32 fingerprint bytes, 8
// big-endian version bytes and one tombstone byte: 23 + 16 + 32 + 8 + 1 = 80. Any change here
// invalidates signatures already made over the old bytes.
TEST(DeviceBindingRecord, FirstFormMessageLayout) {
  DeviceId device = device_id_of(0x11);
  std::array<uint8_t, 32> fp{};
  fp.fill(0x22);
  auto m = device_binding_message_v1(device, fp, 0x0102030405060708ull, true);
  ASSERT_EQ(m.size(), 80u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), 23), labels::kSignDeviceBindingV1);
  EXPECT_EQ(m[22], '|');
  EXPECT_TRUE(std::all_of(m.begin() + 23, m.begin() + 39, [](uint8_t b) { return b == 0x11; }));
  EXPECT_TRUE(std::all_of(m.begin() + 39, m.begin() + 71, [](uint8_t b) { return b == 0x22; }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m[71 + i], i + 1) << i;
  EXPECT_EQ(m[79], 1);
  EXPECT_EQ(device_binding_message_v1(device, fp, 7, false)[79], 0);

  // The largest version must fill all eight bytes, so a version narrowed to fewer bits on its way
  // into the message is caught.
  auto max = device_binding_message_v1(device, fp, UINT64_MAX, false);
  EXPECT_TRUE(std::all_of(max.begin() + 71, max.begin() + 79, [](uint8_t b) { return b == 0xFF; }));
}

// The second form has its own label of the same 23-byte length, then the same 57 bytes as the
// first, then the 32-byte and 1952-byte device keys: 80 + 32 + 1952 = 2064. The different labels
// keep a signature for one form from fitting the other.
TEST(DeviceBindingRecord, SecondFormMessageLayout) {
  DeviceId device = device_id_of(0x11);
  std::array<uint8_t, 32> fp{};
  fp.fill(0x22);
  auto keys = device_keys_of(0x30);
  Bytes m = device_binding_message_v2(device, fp, 5, false, keys);
  ASSERT_EQ(m.size(), 2064u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), 23), labels::kSignDeviceBindingV2);
  EXPECT_NE(labels::kSignDeviceBindingV1, labels::kSignDeviceBindingV2);
  auto v1 = device_binding_message_v1(device, fp, 5, false);
  EXPECT_TRUE(std::equal(v1.begin() + 23, v1.end(), m.begin() + 23)) << "shared head after the label";
  // The fixture fills the two keys with 0x30 and 0x31, so swapped keys or a boundary off by one
  // would be noticed.
  EXPECT_TRUE(std::all_of(m.begin() + 80, m.begin() + 112, [](uint8_t b) { return b == 0x30; }));
  EXPECT_TRUE(std::all_of(m.begin() + 112, m.end(), [](uint8_t b) { return b == 0x31; }));
}

// The two answers are separate. A message needs both device keys or neither, and valid ones if
// present; being well formed also requires a lowercase fingerprint and a lowercase signature of
// full length. So a row can have a message and still be malformed.
TEST(DeviceBindingRecord, WellFormednessAndStoredMessage) {
  struct Case {
    const char* name;
    std::function<void(DeviceBindingEntry&)> change;
    bool well_formed;
    bool has_message;
  };
  std::vector<Case> cases = {
      {"first form", [](auto&) {}, true, true},
      {"second form", [](auto& r) { r.device_ed_pk = hex_run('b', 64); r.device_mldsa_vk = hex_run('c', 3904); }, true, true},
      {"ed key only", [](auto& r) { r.device_ed_pk = hex_run('b', 64); }, false, false},
      {"verifying key only", [](auto& r) { r.device_mldsa_vk = hex_run('c', 3904); }, false, false},
      {"uppercase fingerprint", [](auto& r) { r.person_fingerprint[5] = 'A'; }, false, true},
      {"uppercase signature", [](auto& r) { r.signature_hex[0] = 'F'; }, false, true},
      {"short signature", [](auto& r) { r.signature_hex.pop_back(); }, false, true},
      {"uppercase device key", [](auto& r) { r.device_ed_pk = hex_run('B', 64); r.device_mldsa_vk = hex_run('c', 3904); }, false, false},
      {"short verifying key", [](auto& r) { r.device_ed_pk = hex_run('b', 64); r.device_mldsa_vk = hex_run('c', 3902); }, false, false},
  };
  std::array<uint8_t, 32> fp{};
  for (const auto& c : cases) {
    DeviceBindingEntry row = fake_row(3);
    c.change(row);
    EXPECT_EQ(binding_row_keys_well_formed(row), c.well_formed) << c.name;
    // The fingerprint goes in as raw bytes beside the row, which is why an uppercase fingerprint
    // in the row does not stop the message. These zero bytes do not match the row, and only the
    // presence and size of the message are checked.
    auto message = device_binding_message(device_id_of(1), fp, row);
    EXPECT_EQ(message.has_value(), c.has_message) << c.name;
    if (message) {
      EXPECT_EQ(message->size(), row.device_ed_pk ? 2064u : 80u) << c.name;
    }
  }
}

// Starts from rows that verify and changes one thing at a time: device id, signer, version,
// presence of keys, letter case. Each change must be enough to make verification fail.
TEST(DeviceBindingRecord, SignedRowsVerifyOnlyAsSigned) {
  Signed s;
  auto v1 = sign_device_binding_v1(s.keypair, s.device, s.keypair.fingerprint(), 4, false);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->person_fingerprint, hex_lower(s.keypair.fingerprint()));
  EXPECT_EQ(v1->signature_hex.size(), 6746u);
  EXPECT_FALSE(v1->device_ed_pk || v1->device_mldsa_vk);
  EXPECT_TRUE(verify_device_binding_entry(s.keys, s.device, *v1));
  EXPECT_FALSE(verify_device_binding_entry(s.keys, device_id_of(0x43), *v1)) << "the device id is signed";
  EXPECT_FALSE(verify_device_binding_entry(s.owner_keys, s.device, *v1)) << "another person's keys";

  // The signature covers version 4, so raising the field to 5 without signing again is refused. A
  // row cannot be made to win a merge by editing its version.
  DeviceBindingEntry bumped = *v1;
  bumped.version = 5;
  EXPECT_FALSE(verify_device_binding_entry(s.keys, s.device, bumped));

  // The same row given keys becomes a second-form message: the signature no longer fits.
  DeviceBindingEntry with_keys = *v1;
  auto dk = device_keys_of(0x50);
  with_keys.device_ed_pk = device_ed_pk_hex(dk);
  with_keys.device_mldsa_vk = device_mldsa_vk_hex(dk);
  EXPECT_FALSE(verify_device_binding_entry(s.keys, s.device, with_keys));

  auto v2 = sign_device_binding_v2(s.keypair, s.device, s.keypair.fingerprint(), 4, false, dk);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->device_ed_pk, device_ed_pk_hex(dk));
  EXPECT_EQ(v2->device_mldsa_vk->size(), 3904u);
  EXPECT_TRUE(verify_device_binding_entry(s.keys, s.device, *v2));
  // Removing both keys leaves a well-formed first-form row, but its message is now 80 bytes under
  // the other label, so the second-form signature does not fit.
  DeviceBindingEntry stripped = *v2;
  stripped.device_ed_pk.reset();
  stripped.device_mldsa_vk.reset();
  EXPECT_FALSE(verify_device_binding_entry(s.keys, s.device, stripped));

  DeviceBindingEntry upper = *v1;
  for (auto& c : upper.person_fingerprint) c = char(std::toupper(c));
  EXPECT_FALSE(verify_device_binding_entry(s.keys, s.device, upper)) << "uppercase hex is never accepted";
}

// There are two ways to withdraw a binding: the person signs a tombstone, or the owner signs one
// that names the person. Each has its own verification, and neither accepts the other signer.
TEST(DeviceBindingRecord, TombstonesAndTheOwner) {
  Signed s;
  // The bound person's own tombstone passes the person check.
  auto own_tombstone = sign_device_binding_v1(s.keypair, s.device, s.keypair.fingerprint(), 2, true);
  ASSERT_TRUE(own_tombstone.has_value());
  EXPECT_TRUE(verify_device_binding_entry(s.keys, s.device, *own_tombstone));

  // The owner withdraws the person's binding: the row names the person, the owner signs.
  std::array<uint8_t, 32> person_fp{};
  std::copy(s.keypair.fingerprint().begin(), s.keypair.fingerprint().end(), person_fp.begin());
  // The fingerprint passed in is the person's while the key pair is the owner's, so the signer and
  // the person named in the row differ.
  auto withdrawal = sign_device_binding_v1(s.owner, s.device, person_fp, 3, true);
  ASSERT_TRUE(withdrawal.has_value());
  EXPECT_EQ(withdrawal->person_fingerprint, hex_lower(s.keypair.fingerprint()));
  EXPECT_TRUE(verify_owner_tombstone(s.owner_keys, s.device, *withdrawal));
  EXPECT_FALSE(verify_device_binding_entry(s.keys, s.device, *withdrawal)) << "the person did not sign it";

  // The owner really signed this live row, so the refusal below comes from the tombstone flag
  // alone. The owner check lets the owner end a binding but not create one.
  auto owner_live = sign_device_binding_v1(s.owner, s.device, person_fp, 3, false);
  ASSERT_TRUE(owner_live.has_value());
  EXPECT_FALSE(verify_owner_tombstone(s.owner_keys, s.device, *owner_live)) << "valid signature, not a tombstone";
  EXPECT_FALSE(verify_owner_tombstone(s.keys, s.device, *withdrawal)) << "not the owner's signature";
}

// The comparison is with the exact text because the sealed file accepts just one spelling. Absent
// device keys are left out rather than written as null, and present ones stand between the
// tombstone and the signature.
TEST(DeviceBindingRecord, CanonicalJsonOfRowsAndMaps) {
  DeviceBindingEntry row = fake_row(7);
  std::string out;
  write_device_binding_entry_canonical_json(row, out);
  EXPECT_EQ(out, "{\"person_fingerprint\":\"" + hex_run('a', 64) + "\",\"version\":7,\"tombstone\":false,"
                 "\"signature_hex\":\"" + hex_run('1', 6746) + "\"}");

  row.tombstone = true;
  row.device_ed_pk = hex_run('b', 64);
  row.device_mldsa_vk = hex_run('c', 3904);
  out.clear();
  write_device_binding_entry_canonical_json(row, out);
  EXPECT_EQ(out, "{\"person_fingerprint\":\"" + hex_run('a', 64) + "\",\"version\":7,\"tombstone\":true,"
                 "\"device_ed_pk\":\"" + hex_run('b', 64) + "\",\"device_mldsa_vk\":\"" + hex_run('c', 3904) +
                 "\",\"signature_hex\":\"" + hex_run('1', 6746) + "\"}");

  EXPECT_EQ(write_device_binding_map_canonical_json({}), "{}");
  // The map is given with 'f...' first, yet '0...' must be written first. Offset 1 is the place
  // right after the opening brace.
  DeviceBindingMap map{{hex_run('f', 32), fake_row(1)}, {hex_run('0', 32), fake_row(2)}};
  std::string text = write_device_binding_map_canonical_json(map);
  EXPECT_EQ(text.find("\"" + hex_run('0', 32) + "\""), 1u) << "keys in ascending byte order";
  auto back = read_device_binding_map(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, map);
}

// This reader is more lenient than the opening of a sealed file: it takes members in any order,
// unknown members and null keys. Exact spelling is enforced when the file is opened, so the
// leniency here must not be taken as the file's rule.
TEST(DeviceBindingRecord, ReadingRows) {
  const std::string fp = hex_run('a', 64), sig = hex_run('1', 6746);
  auto read = [](const std::string& text) {
    JsonReader r(text);
    return read_device_binding_entry(r);
  };
  // Any member order, unknown members skipped, null device keys absent.
  auto reordered = read("{\"signature_hex\":\"" + sig + "\",\"x\":{\"y\":[1.5]},\"tombstone\":false,\"device_ed_pk\":null,"
                        "\"version\":18446744073709551615,\"person_fingerprint\":\"" + fp + "\"}");
  ASSERT_TRUE(reordered.has_value());
  // The largest unsigned 64-bit value must survive exactly, which it would not if the number
  // passed through a double.
  EXPECT_EQ(reordered->version, UINT64_MAX);
  EXPECT_FALSE(reordered->device_ed_pk.has_value());
  std::string written;
  write_device_binding_entry_canonical_json(*reordered, written);
  EXPECT_EQ(written.find("device_ed_pk"), std::string::npos) << "a null key is written back without the member";

  // The array form has six fixed places: fingerprint, version, tombstone, the two device keys and
  // the signature. Absent keys must be written as null to hold their places, so arrays of five or
  // seven elements are refused below.
  auto positional = read("[\"" + fp + "\",3,true,null,null,\"" + sig + "\"]");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, fake_row(3, 'a', true));

  const std::vector<std::pair<const char*, std::string>> refused = {
      {"missing version", "{\"person_fingerprint\":\"" + fp + "\",\"tombstone\":false,\"signature_hex\":\"" + sig + "\"}"},
      {"repeated member", "{\"person_fingerprint\":\"" + fp + "\",\"version\":1,\"version\":1,\"tombstone\":false,"
                          "\"signature_hex\":\"" + sig + "\"}"},
      {"negative version", "{\"person_fingerprint\":\"" + fp + "\",\"version\":-1,\"tombstone\":false,"
                           "\"signature_hex\":\"" + sig + "\"}"},
      {"version past 64 bits", "{\"person_fingerprint\":\"" + fp + "\",\"version\":18446744073709551616,"
                               "\"tombstone\":false,\"signature_hex\":\"" + sig + "\"}"},
      {"fractional version", "{\"person_fingerprint\":\"" + fp + "\",\"version\":1.0,\"tombstone\":false,"
                             "\"signature_hex\":\"" + sig + "\"}"},
      {"tombstone as text", "{\"person_fingerprint\":\"" + fp + "\",\"version\":1,\"tombstone\":\"no\","
                            "\"signature_hex\":\"" + sig + "\"}"},
      {"short array", "[\"" + fp + "\",3,true,null,\"" + sig + "\"]"},
      {"long array", "[\"" + fp + "\",3,true,null,null,\"" + sig + "\",1]"},
  };
  // Most of these differ from a readable row in one point. 18446744073709551616 is one past the
  // largest version and must be refused rather than wrap to 0, and 1.0 is refused although its
  // value is whole.
  for (const auto& [name, text] : refused) EXPECT_FALSE(read(text).has_value()) << name;

  // A repeated map key keeps the later row; only whitespace may follow the map.
  auto map = read_device_binding_map("{\"k\":[\"" + fp + "\",1,false,null,null,\"" + sig + "\"],\"k\":[\"" + fp +
                                     "\",2,false,null,null,\"" + sig + "\"]} \n");
  ASSERT_TRUE(map.has_value());
  // The key "k" is accepted here, so the map reader does not check the shape of row keys. Opening
  // a sealed file does, and refuses a key of 31 digits.
  EXPECT_EQ(map->at("k").version, 2u);
  EXPECT_FALSE(read_device_binding_map("{} x").has_value());
}

// Merging must not depend on the order of its arguments, or two devices that merge the same maps
// from opposite sides would end up with different rows.
TEST(DeviceBindingRecord, UnionPicksOneWinnerWhicheverMapIsTheBase) {
  const std::string k = hex_run('0', 32);
  struct Case {
    const char* name;
    DeviceBindingEntry a, b;
    DeviceBindingEntry winner;
  };
  // The rules apply in turn: a higher version wins, even for another person; at equal versions a
  // tombstone beats a live row; then the greater signature text wins, as '2...' does over '1...'.
  std::vector<Case> cases = {
      {"higher version", fake_row(1), fake_row(UINT64_MAX, 'b'), fake_row(UINT64_MAX, 'b')},
      {"tombstone at equal version", fake_row(4), fake_row(4, 'a', true), fake_row(4, 'a', true)},
      {"greater signature", fake_row(4, 'a', false, '1'), fake_row(4, 'a', false, '2'), fake_row(4, 'a', false, '2')},
  };
  for (const auto& c : cases) {
    // Both orders are computed and compared with the same named winner, so a rule that just kept
    // the base map's row would fail one of them.
    DeviceBindingMap a{{k, c.a}}, b{{k, c.b}};
    auto ab = union_device_binding_maps(a, b), ba = union_device_binding_maps(b, a);
    ASSERT_TRUE(ab && ba) << c.name;
    EXPECT_EQ(ab->at(k), c.winner) << c.name;
    EXPECT_EQ(ba->at(k), c.winner) << c.name;
  }

  DeviceBindingMap disjoint = *union_device_binding_maps({{k, fake_row(1)}}, {{hex_run('1', 32), fake_row(1)}});
  EXPECT_EQ(disjoint.size(), 2u);

  // Two live rows at version 4 name different persons, so no winner is picked. The whole union
  // fails, although the 'e...' rows are identical, and the separate listing names only the key in
  // dispute.
  DeviceBindingMap one{{k, fake_row(4, 'a')}, {hex_run('e', 32), fake_row(1)}};
  DeviceBindingMap other{{k, fake_row(4, 'b')}, {hex_run('e', 32), fake_row(1)}};
  auto failed = union_device_binding_maps(one, other);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), GroupBlobError::ConflictingBinding);
  EXPECT_EQ(conflicting_binding_ids(one, other), std::vector<std::string>{k});
  // A map compared with itself has no conflict, since rows that agree on the person are not in
  // dispute.
  EXPECT_TRUE(conflicting_binding_ids(one, one).empty());
}

// Tombstones stay in the map so that they can win merges, so code that wants the current bindings
// has to go through this filter. A map of tombstones alone yields nothing, and adding one live row
// yields just that row.
TEST(DeviceBindingRecord, LiveRowsLeaveTombstonesOut) {
  DeviceBindingMap tombstones{{hex_run('0', 32), fake_row(1, 'a', true)}, {hex_run('1', 32), fake_row(2, 'b', true)}};
  EXPECT_TRUE(collect_binding_rows(tombstones).empty());
  tombstones.emplace(hex_run('2', 32), fake_row(3));
  auto live = collect_binding_rows(tombstones);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.begin()->first, hex_run('2', 32));
}

}  // namespace
}  // namespace zuvo::binding_test
