// The device-binding store and this device's claim, end to end over a real
// vault folder: what each trigger writes and logs, and what it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "binding_fixture.h"
#include "core/plugins/device_binding/creation_claim.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/singleton_quiesce.h"
#include "core/support/unlock_roles.h"

namespace zuvo::binding_test {
namespace {

const std::string kDeviceHex = "0123456789abcdef0123456789abcdef";

// The device-key answer the claims see while a test runs.
std::atomic<int> g_key_answer{0};  // 0 NoHalves, 1 LeftUntouched, 2 Claimed(keys 0x60)
DeviceKeyClaim scripted_key_step() {
  switch (g_key_answer.load()) {
    case 1: return left_untouched();
    case 2: return claimed(0x60);
    default: return no_halves();
  }
}

struct DeviceBindingClaim : ::testing::Test {
  LogCapture log;
  DeviceBindingClaim() {
    g_key_answer = 0;
    set_device_key_step_for_testing(scripted_key_step);
  }
  ~DeviceBindingClaim() override { set_device_key_step_for_testing(nullptr); }

  static void claim(VaultFixture& v) { run(claim_device_binding(v.paths, v.io, v.root, v.state)); }

  // The one claim event since the last call, with its level and site checked.
  LogEvent only_claim_event(LogLevel level, std::string_view site = "unlock") {
    std::vector<LogEvent> claims;
    for (const auto& e : log.all())
      if (e.target == kClaimLogTarget) claims.push_back(e);
    LogCapture::events().clear();
    EXPECT_EQ(claims.size(), 1u);
    if (claims.empty()) return LogEvent{LogLevel::Trace, "", {}};
    EXPECT_EQ(claims[0].level, level);
    EXPECT_EQ(claims[0].field("site"), site);
    return claims[0];
  }
  void expect_outcome(std::string_view outcome, std::string_view site = "unlock") {
    auto e = only_claim_event(LogLevel::Info, site);
    EXPECT_EQ(e.field("stage"), "device_binding_claim");
    EXPECT_EQ(e.field("event"), "claim_completed");
    EXPECT_EQ(e.field("outcome"), outcome);
  }
  void expect_stood_down(std::string_view reason, std::string_view site = "unlock") {
    auto e = only_claim_event(LogLevel::Info, site);
    EXPECT_EQ(e.field("stage"), "device_binding_claim");
    EXPECT_EQ(e.field("event"), "claim_stood_down");
    EXPECT_EQ(e.field("reason"), reason);
  }
  void expect_failed(std::string_view error) {
    auto e = only_claim_event(LogLevel::Warn);
    EXPECT_EQ(e.field("event"), "device_binding_claim_failed");
    EXPECT_EQ(e.field("error"), error);
  }
};

// A shared vault, a held person (seed 1) and a recorded device id.
struct ReadyVault : VaultFixture {
  ReadyVault() {
    hold_person(1);
    record_sync_device_id(kDeviceHex);
  }
  DeviceId device() const { return *parse_hex_16(kDeviceHex); }
};

TEST_F(DeviceBindingClaim, OwnerHeldVaultTouchesNoFile) {
  VaultFixture v(/*shared=*/false);
  v.hold_person(1);
  v.record_sync_device_id(kDeviceHex);
  claim(v);
  expect_stood_down("not_a_shared_vault");
  EXPECT_TRUE(v.io.ops.empty()) << v.io.ops.front();
}

TEST_F(DeviceBindingClaim, StandsDownWithoutPersonOrDeviceId) {
  {
    VaultFixture v;
    v.record_sync_device_id(kDeviceHex);
    claim(v);
    expect_stood_down("no_person_session");
    EXPECT_FALSE(fs::exists(v.bindings_path()));
  }
  {
    VaultFixture v;
    v.hold_person(1);
    claim(v);
    expect_stood_down("no_device_id");
    EXPECT_FALSE(fs::exists(v.bindings_path()));
    EXPECT_FALSE(v.io.touched("vault.device-bindings"));
  }
  {
    // A root that is not the unlocked vault's folder is never addressed with its key.
    ReadyVault v;
    fs::path elsewhere = v.tmp.path / "data" / "vaults" / "other";
    fs::create_directories(elsewhere);
    fs::copy_file(v.root / "vault.meta", elsewhere / "vault.meta");
    run(claim_device_binding(v.paths, v.io, elsewhere, v.state));
    expect_stood_down("no_person_session");
    EXPECT_FALSE(fs::exists(elsewhere / "vault.device-bindings"));
  }
}

TEST_F(DeviceBindingClaim, FirstClaimWritesThenStaysCurrent) {
  ReadyVault v;
  claim(v);
  expect_outcome("written");
  auto map = v.stored_map();
  ASSERT_EQ(map.size(), 1u);
  const auto& [key, row] = *map.begin();
  EXPECT_EQ(key, kDeviceHex);
  EXPECT_EQ(row.version, 1u);
  EXPECT_FALSE(row.tombstone);
  EXPECT_FALSE(row.device_ed_pk.has_value()) << "no halves: first form";
  EXPECT_TRUE(verify_device_binding_entry(person(1).public_keys(), v.device(), row));
  EXPECT_EQ(read_file(v.bindings_path())[5], 1);

  Bytes before = read_file(v.bindings_path());
  v.io.ops.clear();
  claim(v);
  expect_outcome("already_current");
  EXPECT_EQ(read_file(v.bindings_path()), before);
  EXPECT_EQ(v.io.count("write vault.device-bindings"), 0u);
}

TEST_F(DeviceBindingClaim, ReplacesRowsThatDoNotNameThisPerson) {
  struct Case {
    const char* name;
    uint8_t signer;
    bool tombstone;
  };
  for (const Case& c : {Case{"another person's row", 2, false}, Case{"the owner's tombstone", 9, true}}) {
    ReadyVault v;
    auto held = person(1);
    std::array<uint8_t, 32> named{};
    auto signer = person(c.signer);
    auto source = c.tombstone ? held.fingerprint() : signer.fingerprint();
    std::copy(source.begin(), source.end(), named.begin());
    auto stored = sign_device_binding_v1(signer, v.device(), named, 5, c.tombstone);
    ASSERT_TRUE(stored.has_value());
    v.store_map({{kDeviceHex, *stored}});

    claim(v);
    expect_outcome("written");
    auto row = v.stored_map().at(kDeviceHex);
    EXPECT_EQ(row.version, 6u) << c.name;
    EXPECT_FALSE(row.tombstone) << c.name;
    EXPECT_EQ(row.person_fingerprint, binding_fingerprint_hex(held)) << c.name;
    EXPECT_TRUE(verify_device_binding_entry(held.public_keys(), v.device(), row)) << c.name;
  }
}

TEST_F(DeviceBindingClaim, UnprovenDeviceKeyDefers) {
  ReadyVault v;
  g_key_answer = 1;
  claim(v);
  expect_outcome("deferred");
  EXPECT_FALSE(fs::exists(v.bindings_path()));

  g_key_answer = 0;
  claim(v);
  expect_outcome("written");
  Bytes before = read_file(v.bindings_path());
  g_key_answer = 1;
  claim(v);
  expect_outcome("deferred");
  EXPECT_EQ(read_file(v.bindings_path()), before);
}

TEST_F(DeviceBindingClaim, FirstFormRowGainsKeysLater) {
  ReadyVault v;
  claim(v);
  expect_outcome("written");
  ASSERT_FALSE(v.stored_map().at(kDeviceHex).device_ed_pk);

  g_key_answer = 2;
  claim(v);
  expect_outcome("written");
  auto row = v.stored_map().at(kDeviceHex);
  EXPECT_EQ(row.version, 2u);
  EXPECT_EQ(row.device_ed_pk, device_ed_pk_hex(device_keys_of(0x60)));
  EXPECT_EQ(row.device_mldsa_vk, device_mldsa_vk_hex(device_keys_of(0x60)));
  EXPECT_TRUE(verify_device_binding_entry(person(1).public_keys(), v.device(), row));
  EXPECT_EQ(read_file(v.bindings_path())[5], 2);

  claim(v);
  expect_outcome("already_current");
  g_key_answer = 0;
  claim(v);
  expect_outcome("already_current");  // a second-form row of the same person is current without keys

  // Another key for this device replaces the row.
  auto other = claimed(0x70);
  auto result = run(write_device_binding_claim(std::move(other), v.io, v.root, v.context(), person(1), v.device(), false));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, ClaimOutcome::Kind::Written);
  EXPECT_EQ(result->live_rows.at(kDeviceHex).version, 3u);
}

TEST_F(DeviceBindingClaim, UnreadableStoreIsNeverOverwritten) {
  ReadyVault v;
  // Sealed for another epoch: the file exists but does not open.
  auto ctx = v.context();
  auto sealed = seal_device_binding_blob(ctx.key.span(), ctx.vault_id, ctx.epoch + 1, {});
  ASSERT_TRUE(sealed.has_value());
  write_file(v.bindings_path(), std::string(sealed->begin(), sealed->end()));
  Bytes before = read_file(v.bindings_path());

  claim(v);
  auto warnings = log.with_event("device_bindings_undecryptable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, LogLevel::Warn);
  EXPECT_EQ(warnings[0].target, kStoreLogTarget);
  EXPECT_EQ(warnings[0].field("message"),
            "vault.device-bindings exists but no copy could be decrypted; refusing to treat it as empty");
  expect_failed("StoreUnreadable");
  EXPECT_EQ(read_file(v.bindings_path()), before);
}

TEST_F(DeviceBindingClaim, ReadFailureIsAnIoWarning) {
  ReadyVault v;
  fs::create_directories(v.bindings_path());  // reading it fails, not as a missing file
  claim(v);
  expect_failed("Io { io: Other }");
  EXPECT_TRUE(fs::is_directory(v.bindings_path()));
}

TEST_F(DeviceBindingClaim, CreationClaimLogsItsOwnSite) {
  ReadyVault v;
  CreatedPersonVault material;
  material.keypair = person(3);
  material.group_key = v.group_key.copy();
  run(claim_binding_after_creation(v.paths, v.io, v.state, v.root, v.id, std::move(material)));
  expect_outcome("written", "creation");
  EXPECT_EQ(v.stored_map().at(kDeviceHex).person_fingerprint, binding_fingerprint_hex(person(3)));

  VaultFixture no_id;
  CreatedPersonVault material2;
  material2.keypair = person(3);
  material2.group_key = no_id.group_key.copy();
  run(claim_binding_after_creation(no_id.paths, no_id.io, no_id.state, no_id.root, no_id.id, std::move(material2)));
  expect_stood_down("no_device_id", "creation");

  // An owner-held record carries no binding store.
  VaultFixture owner(/*shared=*/false);
  owner.record_sync_device_id(kDeviceHex);
  CreatedPersonVault material3;
  material3.keypair = person(3);
  material3.group_key = unlock_test::key_of(1);
  run(claim_binding_after_creation(owner.paths, owner.io, owner.state, owner.root, owner.id, std::move(material3)));
  expect_stood_down("not_a_shared_vault", "creation");
}

TEST_F(DeviceBindingClaim, WaitsForTheStoreLockAndExclusiveQuiesce) {
  ReadyVault v;
  for (bool hold_store_lock : {true, false}) {
    LogCapture::events().clear();
    fs::remove(v.bindings_path());
    SemaphoreGuard held = hold_store_lock ? device_binding_store_singleton().try_lock()
                                          : quiesce_lock()->try_acquire(kQuiescePermits);
    ASSERT_TRUE(held);
    asio::io_context io;
    auto done = asio::co_spawn(io, claim_device_binding(v.paths, v.io, v.root, v.state), asio::use_future);
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.all().empty());
    EXPECT_FALSE(fs::exists(v.bindings_path()));
    held.release();
    io.restart();
    io.run();
    done.get();
    expect_outcome("written");
  }
}

TEST_F(DeviceBindingClaim, PostUnlockPipelineClaims) {
  ReadyVault v;
  UnlockContext ctx{v.state, std::make_shared<NoopHooks>(), v.paths, v.io, core_unlock_services(), {}};
  run(post_unlock(ctx));
  expect_outcome("written");
  EXPECT_TRUE(verify_device_binding_entry(person(1).public_keys(), v.device(), v.stored_map().at(kDeviceHex)));
}

TEST(DeviceBindingStore, UpdateRules) {
  ReadyVault v;
  auto signer = person(1);
  auto update = [&](std::optional<DeviceSigningPublicKeys> keys, bool force) {
    return run(update_device_bindings(v.io, v.root, v.context(), signer, v.device(), keys, force));
  };
  auto first = update(device_keys_of(0x10), false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, UpdateOutcome::Kind::Written);
  EXPECT_EQ(first->map.at(kDeviceHex).version, 1u);

  EXPECT_EQ(update(device_keys_of(0x10), false)->kind, UpdateOutcome::Kind::AlreadyCurrent);
  EXPECT_EQ(update(std::nullopt, false)->kind, UpdateOutcome::Kind::AlreadyCurrent);
  auto forced = update(device_keys_of(0x10), true);
  EXPECT_EQ(forced->kind, UpdateOutcome::Kind::Written);
  EXPECT_EQ(forced->map.at(kDeviceHex).version, 2u);

  // The version saturates.
  auto other = person(2);
  auto top = sign_device_binding_v1(other, v.device(), other.fingerprint(), UINT64_MAX, false);
  v.store_map({{kDeviceHex, *top}});
  auto rewritten = update(std::nullopt, false);
  EXPECT_EQ(rewritten->kind, UpdateOutcome::Kind::Written);
  EXPECT_EQ(rewritten->map.at(kDeviceHex).version, UINT64_MAX);
  EXPECT_EQ(rewritten->map.at(kDeviceHex).person_fingerprint, binding_fingerprint_hex(signer));
}

TEST(DeviceBindingStore, LoadTriesCandidatesInOrder) {
  ReadyVault v;
  auto ctx = v.context();
  auto other = person(2);
  DeviceBindingMap a{{kDeviceHex, *sign_device_binding_v1(other, v.device(), other.fingerprint(), 1, false)}};
  DeviceBindingMap b{{kDeviceHex, *sign_device_binding_v1(other, v.device(), other.fingerprint(), 2, false)}};
  Bytes sealed_a = *seal_device_binding_blob(ctx.key.span(), ctx.vault_id, ctx.epoch, a);
  Bytes sealed_b = *seal_device_binding_blob(ctx.key.span(), ctx.vault_id, ctx.epoch, b);
  Bytes damaged = sealed_a;
  damaged[40] ^= 1;

  struct Case {
    const char* name;
    std::vector<Bytes> copies;
    uint64_t version;
    bool tidied;
  };
  for (const Case& c : {Case{"only the second opens", {damaged, sealed_b}, 2, false},
                        Case{"both open", {sealed_a, sealed_b}, 1, true}}) {
    v.io.ops.clear();
    v.io.candidates_for = [&](const Path& p) -> std::optional<std::vector<Bytes>> {
      if (p.filename() == "vault.device-bindings") return c.copies;
      return std::nullopt;
    };
    auto map = run(load_device_bindings(v.io, v.root, ctx));
    ASSERT_TRUE(map.has_value()) << c.name;
    EXPECT_EQ(map->at(kDeviceHex).version, c.version) << c.name;
    EXPECT_EQ(v.io.count("read_prefix vault.device-bindings.a"), c.tidied ? 1u : 0u) << c.name;
  }
}

TEST(DeviceBindingStore, SignatureCheckOfAWholeMap) {
  auto alice = person(1), bob = person(2), owner = person(9);
  DeviceId d1 = device_id_of(1), d2 = device_id_of(2), d3 = device_id_of(3), d4 = device_id_of(4);
  auto hex = [](const DeviceId& d) { return hex_lower(d); };
  std::array<uint8_t, 32> bob_fp{};
  std::copy(bob.fingerprint().begin(), bob.fingerprint().end(), bob_fp.begin());
  DeviceBindingMap map;
  map[hex(d1)] = *sign_device_binding_v1(alice, d1, alice.fingerprint(), 1, false);  // alice's own row
  map[hex(d2)] = *sign_device_binding_v1(owner, d2, bob_fp, 1, true);                 // owner tombstone, bob unlisted
  map[hex(d3)] = *sign_device_binding_v1(owner, d3, bob_fp, 1, false);                // owner-signed live row for bob
  std::string upper = hex(d4);
  upper[0] = 'A';
  map[upper] = *sign_device_binding_v1(alice, d4, alice.fingerprint(), 1, false);     // key not lowercase
  DeviceBindingEntry upper_fp = *sign_device_binding_v1(alice, d4, alice.fingerprint(), 1, false);
  for (auto& ch : upper_fp.person_fingerprint) ch = char(std::toupper(ch));
  map[hex(d4)] = upper_fp;                                                            // fingerprint not lowercase

  auto checked = verify_device_bindings(map, {alice.public_keys()}, owner.public_keys());
  EXPECT_EQ(checked.accepted.size(), 2u);
  EXPECT_TRUE(checked.accepted.contains(hex(d1)));
  EXPECT_TRUE(checked.accepted.contains(hex(d2)));
  std::vector<std::string> rejected = {upper, hex(d3), hex(d4)};
  std::sort(rejected.begin(), rejected.end());
  EXPECT_EQ(checked.rejected, rejected);

  auto no_owner = verify_device_bindings(map, {alice.public_keys()}, std::nullopt);
  EXPECT_FALSE(no_owner.accepted.contains(hex(d2)));
}

TEST(DeviceBindingStore, ErrorForms) {
  EXPECT_EQ(device_binding_error_record(DeviceBindingError::io_failure(IoFailureKind::NotFound)).dump(),
            R"({"kind":"Io","detail":{"io_error_kind":"NotFound"}})");
  EXPECT_EQ(device_binding_error_record(DeviceBindingError::of(DeviceBindingError::Kind::NoDeviceId)).dump(),
            R"({"kind":"NoDeviceId"})");
  EXPECT_EQ(device_binding_error_debug(DeviceBindingError::io_failure(IoFailureKind::NoSpace)), "Io { io: NoSpace }");
  EXPECT_EQ(device_binding_error_debug(DeviceBindingError::of(DeviceBindingError::Kind::Codec)), "Codec");
}

}  // namespace
}  // namespace zuvo::binding_test

namespace zuvo::binding_test {
namespace {

// Keeps the key in memory; `read_back` decides what a read returns.
class MemoryKeyProvider final : public device_binding::DeviceKeyProvider {
 public:
  enum class Mode { Faithful, Different, StoreFails };
  explicit MemoryKeyProvider(Mode mode) : mode_(mode) {}
  Result<std::optional<device_binding::DeviceSigningKey>, device_binding::DeviceKeyError> read() override {
    if (!stored_) return std::optional<device_binding::DeviceSigningKey>();
    if (mode_ == Mode::Different) {
      std::array<uint8_t, 32> a{}, b{};
      a.fill(0x0D);
      b.fill(0x0E);
      return std::optional<device_binding::DeviceSigningKey>(device_binding::expand_key_material(a, b));
    }
    return std::optional<device_binding::DeviceSigningKey>(stored_->copy());
  }
  Result<void, device_binding::DeviceKeyError> store(const device_binding::DeviceSigningKey& key) override {
    if (mode_ == Mode::StoreFails) return std::unexpected(device_binding::DeviceKeyError::Backend);
    stored_ = key.copy();
    return {};
  }
  bool wipe() override {
    stored_.reset();
    return true;
  }
  std::optional<device_binding::DeviceSigningKey> stored_;

 private:
  Mode mode_;
};

TEST(DeviceBindingClaimWithKeyStore, ThreeAnswersOfTheRealKeyStep) {
  set_device_key_step_for_testing(nullptr);
  struct Case {
    MemoryKeyProvider::Mode mode;
    const char* outcome;
    bool second_form;
  };
  for (const Case& c : {Case{MemoryKeyProvider::Mode::Faithful, "written", true},
                        Case{MemoryKeyProvider::Mode::Different, "deferred", false},
                        Case{MemoryKeyProvider::Mode::StoreFails, "written", false}}) {
    device_binding::reset_device_key_provider_for_testing();
    auto provider = std::make_unique<MemoryKeyProvider>(c.mode);
    MemoryKeyProvider* held = provider.get();
    device_binding::register_device_key_provider(std::move(provider));
    ReadyVault v;
    LogCapture log;
    run(claim_device_binding(v.paths, v.io, v.root, v.state));
    auto done = log.with_event("claim_completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("outcome"), c.outcome);
    if (std::string_view(c.outcome) == "deferred") {
      EXPECT_FALSE(fs::exists(v.bindings_path()));
      continue;
    }
    auto row = v.stored_map().at(kDeviceHex);
    EXPECT_EQ(row.device_ed_pk.has_value(), c.second_form);
    if (c.second_form) {
      ASSERT_TRUE(held->stored_.has_value());
      EXPECT_EQ(*row.device_ed_pk, hex_lower(held->stored_->ed25519_public_key));
      EXPECT_EQ(*row.device_mldsa_vk, hex_lower(held->stored_->ml_dsa_verifying_key));
    }
    EXPECT_TRUE(verify_device_binding_entry(person(1).public_keys(), v.device(), row));
  }
  device_binding::reset_device_key_provider_for_testing();
}

}  // namespace
}  // namespace zuvo::binding_test
