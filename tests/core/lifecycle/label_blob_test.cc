// The sealed vault label record, the per-vault label key and the write-back.
#include "lifecycle_fixture.h"

#include <cstring>
#include <map>

#include "core/vault_label/blob.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_label;
using BE = VaultLabelBlobError;

// Seals short vault names under a per-vault key and checks the exact bytes, the order of refusals,
// the key's life in the keychain and the write-back to disk. The blob tests pass a fixed key and
// nonce, so layout offsets can be compared directly. The write-back tests go through a fixture
// that joins a temporary vault folder with an in-memory keychain, then open the file again with
// the key stored there. A refused write-back is expected to leave the old record byte for byte as
// it was.
VaultId test_id(uint8_t fill) {
  std::array<uint8_t, 16> b{};
  b.fill(fill);
  return VaultId::from(b);
}
ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string as_text(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i + 1);
  return k;
}();
const std::array<uint8_t, 24> kNonce = [] {
  std::array<uint8_t, 24> n{};
  n.fill(0xa5);
  return n;
}();

TEST(LifecycleLabelBlob, SealsTheRecordLayoutAndOpensItBack) {
  const VaultId id = test_id(7);
  Bytes aad = vault_label_blob_aad(id);
  // 45 bytes: the 13 checked first, 16 in the middle, and the 16 id bytes last, so a record sealed
  // for one vault cannot authenticate for another.
  ASSERT_EQ(aad.size(), 45u);
  // The length 13 is passed explicitly because the expected text holds a zero byte, where a plain
  // C string would end.
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 13), std::string("zuvo:aad:1\x01\x00\x10", 13));
  EXPECT_TRUE(std::equal(aad.end() - 16, aad.end(), id.bytes.begin()));

  auto rec = seal_vault_label_blob(kKey, id, text("Work notes"), kNonce);
  ASSERT_TRUE(rec);
  // A 49-byte header, the 10 bytes of "Work notes" and 32 bytes that sealing adds: 91 in all.
  ASSERT_EQ(rec->size(), 49u + 10 + 32);
  EXPECT_EQ(std::string(rec->begin(), rec->begin() + 5), std::string("ZUL1\x01"));
  EXPECT_TRUE(std::equal(id.bytes.begin(), id.bytes.end(), rec->begin() + 5));
  EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), rec->begin() + 21));
  // The last four header bytes hold the ciphertext length, high byte first: 10 + 32 = 42. The
  // fields before it are magic and version at 0, vault id at 5 and nonce at 21.
  EXPECT_EQ(Bytes(rec->begin() + 45, rec->begin() + 49), (Bytes{0, 0, 0, 42}));
  auto opened = open_vault_label_blob(*rec, id, kKey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), "Work notes");

  // Fresh nonces: two sealings differ and both open.
  auto a = seal_vault_label_blob_fresh(kKey, id, text("x")), b = seal_vault_label_blob_fresh(kKey, id, text("x"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(open_vault_label_blob(*b, id, kKey));

  // 4096 bytes is the longest label accepted and gives 4096 + 32 = 4128 bytes of ciphertext. One
  // more byte is refused at sealing with the same error that an oversized length field gets at
  // opening.
  std::string longest(4096, 'L');
  auto full = seal_vault_label_blob(kKey, id, text(longest), kNonce);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 49u + 4128);
  EXPECT_EQ(as_text(*open_vault_label_blob(*full, id, kKey)), longest);
  EXPECT_EQ(seal_vault_label_blob(kKey, id, text(longest + "L"), kNonce).error(), BE::CiphertextLenOverflow);
}

TEST(LifecycleLabelBlob, RefusesDamagedRecordsInCheckOrder) {
  const VaultId id = test_id(7);
  const Bytes good = *seal_vault_label_blob(kKey, id, text("label"), kNonce);
  // Edits a copy, so each case starts from the intact record and carries only its own damage.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  std::array<uint8_t, 32> other_key = kKey;
  // One flipped bit is enough: a key that is nearly right must fail like any other wrong key.
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    Bytes record;
    VaultId expected;
    KeyView key;
    BE error;
  };
  // The cases follow the order of the checks. The sound record is 49 + 5 + 32 = 86 bytes. The
  // length case writes 0x1021 = 4129, one above the 4128 bound; that record is also far shorter
  // than it claims, so getting CiphertextLenOverflow shows that the bound is tested before
  // truncation. Another vault's id is refused from the header, before decryption could fail. A
  // changed nonce, changed ciphertext and a wrong key all end in the same AeadFail.
  const Case cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 48), id, kKey, BE::HeaderTooShort},
      {"magic", with([](Bytes& b) { b[3] = '5'; }), id, kKey, BE::MagicMismatch},
      {"version", with([](Bytes& b) { b[4] = 2; }), id, kKey, BE::ProtocolVersionMismatch},
      {"other vault", good, test_id(8), kKey, BE::VaultIdMismatch},
      {"length over bound", with([](Bytes& b) { b[47] = 0x10; b[48] = 0x21; }), id, kKey, BE::CiphertextLenOverflow},
      {"truncated", Bytes(good.begin(), good.end() - 1), id, kKey, BE::CiphertextTruncated},
      {"trailing byte", with([](Bytes& b) { b.push_back(0); }), id, kKey, BE::TrailingBytes},
      {"ciphertext bit", with([](Bytes& b) { b[50] ^= 0x01; }), id, kKey, BE::AeadFail},
      {"nonce bit", with([](Bytes& b) { b[21] ^= 0x01; }), id, kKey, BE::AeadFail},
      {"wrong key", good, id, other_key, BE::AeadFail},
  };
  for (const auto& c : cases) {
    auto r = open_vault_label_blob(c.record, c.expected, c.key);
    // ASSERT comes first because error() may only be read from a result that holds no value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_STREQ(vault_label_blob_error_name(BE::VaultIdMismatch), "vault_id_mismatch");
  EXPECT_STREQ(vault_label_blob_error_name(BE::TrailingBytes), "trailing_bytes");
}

TEST(LifecycleLabelBlob, LabelKeyIsCreatedOnceAndWrongLengthEntriesReplaced) {
  MemoryKeychain kc;
  const VaultId id = test_id(3);
  const std::string account = fmt_vault_id(id);
  auto first = get_or_create_label_key(kc, id);
  ASSERT_TRUE(first);
  ASSERT_EQ(kc.entries.at(account).size(), 32u);
  // The key handed out must equal the stored entry, or a record sealed now could not be opened
  // with the key read later.
  EXPECT_TRUE(std::equal(first->span().begin(), first->span().end(), kc.entries.at(account).begin()));
  auto again = get_or_create_label_key(kc, id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->span().begin(), again->span().end(), first->span().begin()));

  // An entry of 31 bytes cannot serve as a key, so the call stores a new one of 32 bytes in its
  // place instead of failing.
  kc.entries[account] = Bytes(31, 9);
  auto replaced = get_or_create_label_key(kc, id);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(kc.entries.at(account).size(), 32u);

  ASSERT_TRUE(forget_label_key(kc, id));
  EXPECT_FALSE(kc.entries.count(account));
  kc.available = false;
  EXPECT_EQ(get_or_create_label_key(kc, id).error().error, LabelError::KeychainUnavailable);
  // The probe follows the keychain's state in both directions and must leave no entry of its own
  // behind.
  EXPECT_FALSE(probe_label_keychain(kc));
  kc.available = true;
  EXPECT_TRUE(probe_label_keychain(kc));
  EXPECT_FALSE(kc.entries.count("availability-probe"));
}

class LifecycleLabelWriteback : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    root_ = base_ / "vault";
    fs::create_directories(root_);
  }
  void write_back(std::optional<std::string> label) {
    run(write_back_vault_label(*paths_, io_, kc_, root_, id_, std::move(label)));
  }
  // Opens the file with the key now in the keychain. Looking up the key also creates one when none
  // is stored, so reading after forget_label_key puts a fresh key in the keychain, and the old
  // record then fails with AeadFail.
  Result<SecretBytes, VaultLabelBlobError> read_label() {
    auto key = get_or_create_label_key(kc_, id_);
    // The result type carries blob errors only, so a keychain failure is reported here as AeadFail
    // too.
    if (!key) return std::unexpected(BE::AeadFail);
    return open_vault_label_blob(read_bytes(file()), id_, std::as_const(*key).span());
  }
  fs::path file() const { return root_ / "vault.label"; }

  MemoryKeychain kc_;
  VaultId id_ = test_id(5);
  fs::path root_;
};

TEST_F(LifecycleLabelWriteback, WritesReplacesAndRemovesTheRecord) {
  LogCapture logs;
  write_back("Personal");
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(as_text(*read_label()), "Personal");
  EXPECT_EQ(logs.with("event", "vault_label_written").size(), 1u);

  write_back("Renamed");
  EXPECT_EQ(as_text(*read_label()), "Renamed");

  // 4097 bytes is one over the limit.
  write_back(std::string(4097, 'x'));  // too long: the old record stays
  EXPECT_EQ(as_text(*read_label()), "Renamed");
  EXPECT_EQ(logs.with("kind", "label_too_long").size(), 1u);

  // An empty label acts like no label: the file is removed, not replaced by a record of an empty
  // name.
  write_back(std::string(""));
  EXPECT_FALSE(fs::exists(file()));
  write_back(std::nullopt);  // already absent: still fine
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(logs.with("kind", "io").empty());
}

TEST_F(LifecycleLabelWriteback, HiddenNamesOrUnreadableFlagLeaveTheFileAlone) {
  write_back("Before");
  const Bytes before = read_bytes(file());
  // A flag file that cannot be parsed counts as hidden. While names are hidden, neither a new
  // label nor a removal may touch the record, so both are tried for each flag.
  for (const char* flag : {"{\"hidden\": true}", "not json"}) {
    write_bytes(base_ / "vault-names.json", Bytes(flag, flag + std::strlen(flag)));
    write_back("After");
    // Comparing raw bytes covers the nonce and header as well as the label text.
    EXPECT_EQ(read_bytes(file()), before) << flag;
    write_back(std::nullopt);
    EXPECT_EQ(read_bytes(file()), before) << flag;
  }
  const std::string shown = "{\"hidden\": false}";
  write_bytes(base_ / "vault-names.json", Bytes(shown.begin(), shown.end()));
  write_back("After");
  EXPECT_EQ(as_text(*read_label()), "After");
}

TEST_F(LifecycleLabelWriteback, KeychainFailuresAndLostKeysKeepTheRecord) {
  LogCapture logs;
  write_back("Kept");
  const Bytes before = read_bytes(file());
  kc_.available = false;
  write_back("Changed");
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(logs.with("kind", "keychain_unavailable").size(), 1u);
  kc_.available = true;

  // A forgotten key: the record stops opening but stays; the next
  // write-back makes a new key and a record that opens again.
  ASSERT_TRUE(forget_label_key(kc_, id_));
  // This read already stores a new key, and the write-back below then seals with it.
  EXPECT_EQ(read_label().error(), BE::AeadFail);
  EXPECT_EQ(read_bytes(file()), before);
  write_back("Kept");
  EXPECT_EQ(as_text(*read_label()), "Kept");

  paths_->has_base = false;  // no account folder
  write_back("Elsewhere");
  // With no base folder the hidden flag cannot be located, so the write-back is dropped and
  // logged, and the former label still opens.
  EXPECT_EQ(as_text(*read_label()), "Kept");
  EXPECT_EQ(logs.with("kind", "flag_path_unresolved").size(), 1u);
}

}  // namespace
}  // namespace zuvo::lifecycle_test
