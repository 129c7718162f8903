// Every byte of a "vault.meta" of each generation, one bit flipped at a time:
// the flip is refused at unlock, or it is harmless (the vault still unlocks,
// and recovery by phrase and its completion still work), or it lies in the
// recovery salt, nonce or wrap, which only the recovery phrase can open: no
// other field binds them, so no check at unlock can see such damage.
// Harmless flips land in the membership wrap, the person binding, the roster
// extension and the person wrap, which neither unlock nor recovery reads.
#include "core/lifecycle/lifecycle_fixture.h"

#include <sstream>

#include "core/plugins/vault_recover/commands.h"
#include "protocol/context_labels.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_recover;

enum class Shape { Base, Membership, MembershipAndBinding, Gen6, Gen7, Gen8 };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Base: return "ZUV5";
    case Shape::Membership: return "ZUV5_membership";
    case Shape::MembershipAndBinding: return "ZUV5_membership_binding";
    case Shape::Gen6: return "ZUV6";
    case Shape::Gen7: return "ZUV7";
    case Shape::Gen8: return "ZUV8";
  }
  return "?";
}

struct Range {
  size_t from, to;  // [from, to)
};

// Fields that nothing but the recovery phrase can open: a damaged byte there
// passes unlock and is found only when recovery is tried.
const std::vector<Range> kRecoveryOnly = {{49, 65}, {153, 241}};

bool in(const std::vector<Range>& ranges, size_t i) {
  for (const Range& r : ranges)
    if (i >= r.from && i < r.to) return true;
  return false;
}

std::array<uint8_t, 16> sixteen(uint8_t b) {
  std::array<uint8_t, 16> a;
  a.fill(b);
  return a;
}

class VaultMetaFlipSweep : public LifecycleFixture, public ::testing::WithParamInterface<Shape> {
 protected:
  static constexpr const char* kPassword = "correct horse battery";

  // Creates a vault through the creation commands and turns its record into
  // the shape under test with the keys that recovery hands back.
  Bytes make(Shape shape) {
    auto c = creation_ctx();
    if (shape != Shape::Base)
      c.services.write_account_record = [](const VaultId&) { return std::optional(sixteen(0x5a)); };
    auto ticket = run(vault_creation::begin(c, SecretBytes(std::string_view(kPassword))));
    EXPECT_TRUE(ticket);
    auto id_text = run(vault_creation::commit(c, ticket->session_token, std::nullopt));
    EXPECT_TRUE(id_text);
    v_.id = *parse_vault_id(std::string_view(*id_text));
    v_.id_text = *id_text;
    v_.phrase = ticket->phrase->words();
    v_.root = base_ / "vaults" / *id_text;
    Bytes meta = read_bytes(v_.root / "vault.meta");
    if (shape == Shape::Base || shape == Shape::Membership) return meta;

    auto keys = recovery_kdf_task(meta, SecretBytes(std::string_view(join(v_.phrase))));
    EXPECT_TRUE(keys);
    VaultMeta m = *parse_vault_meta(meta);
    if (shape == Shape::MembershipAndBinding) {
      Nonce24 n;
      n.fill(0x21);
      m.person_binding = *seal_person_binding(keys->root_key.span(), sixteen(0x6b), m.vault_id.span(), n);
      return encode_vault_meta_v2(m);
    }
    m.membership = std::monostate{};
    m.person_binding.reset();
    std::array<uint8_t, 32> group_bytes;
    group_bytes.fill(0x31);
    Key32 group{std::span<const uint8_t, 32>(group_bytes)};
    Key32 items_wrap = derive_subkey_v2(group.span(), SubkeyLabel::ItemsKeyWrap);
    std::copy_n(aead_seal(items_wrap.span(), m.items_key_wrap_nonce, keys->items_key.view(),
                          items_key_wrap_aad(BlobForm::V2, m.items_key_id))
                    ->begin(),
                64, m.items_key_wrap.begin());
    if (shape != Shape::Gen6) {
      m.recovery_salt.fill(0);
      m.recovery_wrap_nonce.fill(0);
      m.recovery_wrap.fill(0);
    }
    VaultMetaExt ext;
    ext.base = m;
    ext.group_key_epoch = 3;
    ext.group_key_wrap_nonce.fill(0x09);
    Key32 gk_wrap = derive_subkey_v2_named(keys->root_key.span(), labels::kSubkeyGroupKeyWrap);
    std::copy_n(aead_seal(gk_wrap.span(), ext.group_key_wrap_nonce, group.view(),
                          group_key_wrap_aad(ext.group_key_epoch, m.vault_id.span()))
                    ->begin(),
                64, ext.group_key_wrap.begin());
    ext.roster_extension = Bytes(64, 0x66);
    if (shape == Shape::Gen6) return *encode_vault_meta_gen6(ext);
    if (shape == Shape::Gen8) return *encode_vault_meta_gen8(ext);
    PersonWrap pw;
    pw.person_wrapped_key = Bytes(64, 0x77);
    return *encode_vault_meta_gen7(ext, pw);
  }

  bool recoverable(Shape s) const { return s != Shape::Gen7 && s != Shape::Gen8; }

  struct Outcome {
    bool refused = false;
    std::string failure;  // what broke, when the flip passed unlock
  };
  Outcome try_flip(Shape shape, const Bytes& flipped, size_t round) {
    write_bytes(v_.root / "vault.meta", flipped);
    if (!unlock(v_, kPassword)) return {true, ""};
    lock();
    if (!recoverable(shape)) return {};
    auto c = ctx();
    if (!run(recover_with_phrase(c, v_.id_text, SecretBytes(std::string_view(join(v_.phrase))))))
      return {false, "recovery refused"};
    const std::string fresh = "fresh password " + std::to_string(round);
    if (!run(complete_recovery(c, v_.id_text, SecretBytes(std::string_view(fresh)))))
      return {false, "recovery completion refused"};
    lock();
    if (!unlock(v_, fresh)) return {false, "no unlock after recovery"};
    lock();
    return {};
  }

  CreatedVault v_;
};

TEST_P(VaultMetaFlipSweep, EveryFlipIsRefusedOrHarmless) {
  LogCapture quiet;  // thousands of refused unlocks log an error each
  const Shape shape = GetParam();
  const Bytes original = make(shape);
  ASSERT_FALSE(original.empty());
  ASSERT_TRUE(unlock(v_, kPassword));
  lock();
  std::ostringstream broken;
  size_t refused = 0, harmless = 0, undetectable = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    Bytes flipped = original;
    flipped[i] ^= uint8_t(1u << (i % 8));
    const Outcome o = try_flip(shape, flipped, i);
    if (o.refused) {
      ++refused;
    } else if (o.failure.empty()) {
      ++harmless;
    } else if (in(kRecoveryOnly, i)) {
      ++undetectable;
    } else {
      broken << " " << i << " (" << o.failure << ")";
    }
  }
  EXPECT_EQ(broken.str(), "") << shape_name(shape) << ": flips that unlock but break the vault";
  RecordProperty("refused", int(refused));
  RecordProperty("harmless", int(harmless));
  RecordProperty("recovery_only", int(undetectable));
  std::printf("%s (%zu bytes): %zu refused at unlock, %zu harmless, %zu only found by recovery\n",
              shape_name(shape), original.size(), refused, harmless, undetectable);
}

// An extended record whose group-key wrap or items-key wrap does not open
// under the recovered root key is refused as damaged, and says which unwrap
// failed.
class ExtendedRecoveryUnwrap : public VaultMetaFlipSweep {};

TEST_F(ExtendedRecoveryUnwrap, AWrapThatDoesNotOpenIsAnInvalidRecordWithItsEvent) {
  const Bytes original = make(Shape::Gen6);
  ASSERT_FALSE(original.empty());
  ASSERT_TRUE(recovery_kdf_task(original, SecretBytes(std::string_view(join(v_.phrase)))));
  for (bool group_wrap : {true, false}) {
    VaultMetaExt ext = *parse_vault_meta_ext(original);
    if (group_wrap) ext.group_key_wrap[5] ^= 0x01;
    else ext.base.items_key_wrap[5] ^= 0x01;
    const Bytes damaged = *encode_vault_meta_gen6(ext);
    LogCapture logs;
    auto keys = recovery_kdf_task(damaged, SecretBytes(std::string_view(join(v_.phrase))));
    ASSERT_FALSE(keys) << group_wrap;
    EXPECT_EQ(keys.error().kind, VaultRecoveryErrorKind::InvalidVaultMeta) << group_wrap;
    size_t events = 0;
    for (const auto& e : logs.with("stage", "items_key_unwrap_recovery")) events += e.field("message") == "AEAD-open failed";
    EXPECT_EQ(events, 1u) << group_wrap;
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, VaultMetaFlipSweep,
                         ::testing::Values(Shape::Base, Shape::Membership, Shape::MembershipAndBinding,
                                           Shape::Gen6, Shape::Gen7, Shape::Gen8),
                         [](const auto& info) { return std::string(shape_name(info.param)); });

}  // namespace
}  // namespace zuvo::lifecycle_test
