// This device's signing key: the seed form and its expansion, generation,
// the provider cell, the read at rest and the claim with its log records,
// and the removal of the PIN-sealed copy.
#include "core/plugins/device_binding/device_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "lifecycle_fixture.h"
#include "protocol/pq/pq_test_util.h"

namespace zuvo::device_binding {
namespace {

using lifecycle_test::LogCapture;
using pqtest::tohex;
using pqtest::unhex;

// Turns hex into a fixed 32-byte array. The copy is bounded by the decoded input, so hex must not
// decode to more than 32 bytes; a shorter value leaves zeros at the end.
std::array<uint8_t, 32> bytes32(std::string_view hex) {
  auto v = unhex(hex);
  std::array<uint8_t, 32> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Builds a repeatable key from two fill bytes, so tests can vary one half alone: key_from(1, 2)
// and key_from(3, 2) differ in the Ed25519 half and share the ML-DSA half.
DeviceSigningKey key_from(uint8_t ed_fill, uint8_t dsa_fill) {
  std::array<uint8_t, 32> ed{}, dsa{};
  ed.fill(ed_fill);
  dsa.fill(dsa_fill);
  return expand_key_material(ed, dsa);
}

// Public halves are compared as hex so that a mismatch prints both values. The seeds go through
// EXPECT_TRUE, which reports a mismatch without printing their bytes.
void expect_same_key(const DeviceSigningKey& a, const DeviceSigningKey& b) {
  EXPECT_EQ(tohex(a.ed25519_public_key), tohex(b.ed25519_public_key));
  EXPECT_EQ(tohex(a.ml_dsa_verifying_key), tohex(b.ml_dsa_verifying_key));
  EXPECT_TRUE(a.ed25519_seed == b.ed25519_seed);
  EXPECT_TRUE(a.ml_dsa_seed == b.ml_dsa_seed);
}

// Checks the two halves in turn against known answers, holding the other seed fixed, so a failure
// points at one algorithm.
TEST(LifecycleDeviceKeySeed, PublicKeysMatchPublishedVectors) {
  // RFC 8032 section 7.1, tests 1 and 2 (secret key -> public key).
  struct Case {
    const char* seed;
    const char* public_key;
  };
  for (const Case& c : {Case{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                             "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
                        Case{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                             "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"}}) {
    std::array<uint8_t, 32> dsa{};
    DeviceSigningKey key = expand_key_material(bytes32(c.seed), dsa);
    EXPECT_EQ(tohex(key.ed25519_public_key), c.public_key);
    EXPECT_EQ(tohex(key.ed25519_seed.view()), c.seed);
  }
  // ML-DSA-65 key generation from the seed xi (independent FIPS 204 vectors).
  auto doc = nlohmann::json::parse(pqtest::read_file(std::string(ZUVO_FIXTURES_DIR) + "/pq/ml-kem-768_ml-dsa-65.json"));
  // Guards the two indexed reads below: with fewer vectors in the fixture the test stops here.
  ASSERT_GE(doc["ml_dsa_65"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = doc["ml_dsa_65"][i];
    std::array<uint8_t, 32> ed{};
    DeviceSigningKey key = expand_key_material(ed, bytes32(c["seed"].get<std::string>()));
    EXPECT_EQ(tohex(key.ml_dsa_verifying_key), c["pk"].get<std::string>()) << i;
    EXPECT_EQ(tohex(key.ml_dsa_seed.view()), c["seed"].get<std::string>()) << i;
  }
}

// Generated keys differ from run to run, so this checks the encoding by its own layout and by the
// round trip, not against fixed bytes.
TEST(LifecycleDeviceKeySeed, EncodeGivesBackWhatExpansionReads) {
  for (int i = 0; i < 3; ++i) {
    auto key = generate_device_key();
    ASSERT_TRUE(key);
    DeviceKeySeed seed = encode_device_key_seed(*key);
    // Ed25519 seed | Ed25519 public key | ML-DSA-65 seed.
    EXPECT_EQ(tohex(ByteView(seed.data(), 32)), tohex(key->ed25519_seed.view()));
    EXPECT_EQ(tohex(ByteView(seed.data() + 32, 32)), tohex(key->ed25519_public_key));
    EXPECT_EQ(tohex(ByteView(seed.data() + 64, 32)), tohex(key->ml_dsa_seed.view()));
    auto back = expand_device_key(seed.view());
    ASSERT_TRUE(back);
    expect_same_key(*back, *key);
    // The typed overload is checked the other way round, from seed to key and back to the same 96
    // bytes, so neither direction loses or reorders anything.
    auto again = expand_device_key_seed(seed);
    ASSERT_TRUE(again);
    EXPECT_TRUE(encode_device_key_seed(*again) == seed);
  }
}

TEST(LifecycleDeviceKeySeed, WrongLengthsAreCorrupt) {
  // A valid seed with one byte added, 97 in all. Its content is good, so a refusal can come from
  // the length alone.
  DeviceKeySeed good = encode_device_key_seed(key_from(7, 9));
  Bytes longer(good.view().begin(), good.view().end());
  longer.push_back(0);
  for (ByteView bytes : {ByteView(), good.view().first(95), ByteView(longer), ByteView(Bytes(192, 1))}) {
    auto r = expand_device_key(bytes);
    ASSERT_FALSE(r) << bytes.size();
    EXPECT_EQ(r.error(), DeviceKeyError::Corrupt);
  }
  // The same buffer cut back to 96 bytes expands.
  EXPECT_TRUE(expand_device_key(ByteView(longer).first(96)));
}

TEST(LifecycleDeviceKeySeed, MiddleBytesMustBeThePublicKey) {
  // The two seeds come from different Ed25519 fills and the same ML-DSA fill, so swapping their
  // middle parts gives a public key that is well formed but belongs to another seed.
  DeviceKeySeed good = encode_device_key_seed(key_from(1, 2));
  DeviceKeySeed other = encode_device_key_seed(key_from(3, 2));
  // Flips one bit in a fresh copy, leaving the good seed intact for the next position.
  auto flipped = [&](size_t at) {
    DeviceKeySeed s = good.copy();
    s.data()[at] ^= 0x01;
    return s;
  };
  // Holds the private seed of fill 1 beside the public key of fill 3. Expansion has to derive the
  // public key again and compare, as each part is valid by itself.
  DeviceKeySeed foreign_public = good.copy();
  std::copy(other.data() + 32, other.data() + 64, foreign_public.data() + 32);
  DeviceKeySeed zero_public = good.copy();
  std::fill(zero_public.data() + 32, zero_public.data() + 64, 0);
  for (const DeviceKeySeed* s : {&foreign_public, &zero_public}) EXPECT_EQ(expand_device_key_seed(*s).error(), DeviceKeyError::Corrupt);
  // These are the first and last bytes of the Ed25519 seed and of its public key. A change in 0 to
  // 31 alters the derived key and one in 32 to 63 alters the stored key, so either way the two no
  // longer agree.
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    auto r = expand_device_key(flipped(at).view());
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error(), DeviceKeyError::Corrupt);
  }
  // The ML-DSA seed carries no check: another seed is another valid key.
  auto changed = expand_device_key(flipped(64).view());
  // Offset 64 is the first byte of the ML-DSA seed, just past the checked part. Damage there goes
  // unnoticed by expansion and shows only as a different verifying key.
  ASSERT_TRUE(changed);
  EXPECT_NE(tohex(changed->ml_dsa_verifying_key), tohex(expand_device_key(good.view())->ml_dsa_verifying_key));
}

// How many draws still succeed before failing_source starts to refuse. It is a global because the
// source is a plain function pointer and cannot carry state.
std::atomic<int> g_draws_before_failure{0};
bool failing_source(std::span<uint8_t> out) {
  // fetch_sub gives the value before the decrement. Starting from 1, the first draw sees 1 and
  // succeeds and the second sees 0 and fails. The count then keeps falling below zero, so later
  // draws fail too and a test has to set it again before use.
  if (g_draws_before_failure.fetch_sub(1) > 0) {
    std::fill(out.begin(), out.end(), 0x42);
    return true;
  }
  return false;
}

// Key generation draws twice. Allowing 0 draws fails the first and allowing 1 fails the second;
// both must end in Csprng and not in a half-random key.
TEST(LifecycleDeviceKeySeed, RandomFailureOnEitherDrawIsCsprng) {
  for (int allowed : {0, 1}) {
    g_draws_before_failure = allowed;
    set_random_source_for_testing(&failing_source);
    auto key = generate_device_key();
    // The normal source goes back before the assertions. ASSERT_FALSE leaves the test on failure,
    // which would otherwise hand the failing source to later tests.
    set_random_source_for_testing(nullptr);
    ASSERT_FALSE(key) << allowed;
    EXPECT_EQ(key.error(), DeviceKeyError::Csprng);
  }
}

// A provider in memory whose answers a test can script. It keeps the seed
// form, as a real store does.
struct ScriptedStore {
  // What the store holds now; no value means that no key was ever kept or that it was wiped.
  std::optional<DeviceKeySeed> seed;
  // Answers each read while set, ahead of the other scripted answers.
  std::optional<DeviceKeyError> read_error;
  // Takes effect once store has been called, so the first look succeeds and the read-back fails.
  std::optional<DeviceKeyError> read_error_after_store;
  // The call is still counted, but the seed stays as it was.
  std::optional<DeviceKeyError> store_error;
  bool forget_stores = false;                      // store succeeds, nothing is kept
  std::optional<DeviceKeySeed> substitute_on_read_back;  // read after a store answers this
  // Calls are counted on entry, so refused ones are included.
  int reads = 0, stores = 0, wipes = 0;
  // Set by the provider's destructor, which shows a test whether the registry kept the provider or
  // let it go.
  bool dropped = false;
};

// The provider itself is handed over to the registry, so its state lives in a shared ScriptedStore
// that a test can still script and inspect, even after the provider is destroyed.
class ScriptedProvider final : public DeviceKeyProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<ScriptedStore> s) : s_(std::move(s)) {}
  ~ScriptedProvider() override { s_->dropped = true; }
  // The order of the checks is the script's priority: a general error, then the two answers that
  // apply after a store, then the seed itself. An empty store is a success with no key, while a
  // seed that does not expand passes its error on.
  Result<std::optional<DeviceSigningKey>, DeviceKeyError> read() override {
    ++s_->reads;
    if (s_->read_error) return std::unexpected(*s_->read_error);
    if (s_->stores > 0 && s_->read_error_after_store) return std::unexpected(*s_->read_error_after_store);
    // The result is unwrapped unchecked, so a test must put a seed here that expands.
    if (s_->stores > 0 && s_->substitute_on_read_back) return std::optional(*expand_device_key_seed(*s_->substitute_on_read_back));
    if (!s_->seed) return std::optional<DeviceSigningKey>{};
    auto key = expand_device_key_seed(*s_->seed);
    if (!key) return std::unexpected(key.error());
    return std::optional(std::move(*key));
  }
  Result<void, DeviceKeyError> store(const DeviceSigningKey& key) override {
    ++s_->stores;
    if (s_->store_error) return std::unexpected(*s_->store_error);
    // With forget_stores set the call still reports success, which only a read-back can expose.
    if (!s_->forget_stores) s_->seed = encode_device_key_seed(key);
    return {};
  }
  // Tells whether there was a key to remove. The claim tests expect this never to be called.
  bool wipe() override {
    ++s_->wipes;
    bool had = s_->seed.has_value();
    s_->seed.reset();
    return had;
  }

 private:
  std::shared_ptr<ScriptedStore> s_;
};

class LifecycleDeviceKeyClaim : public ::testing::Test {
 protected:
  // The provider cell outlives a single test and keeps the first provider it gets, so it is
  // cleared on both sides of each test. One left over would cause the next installation to be
  // dropped.
  void SetUp() override { reset_device_key_provider_for_testing(); }
  void TearDown() override { reset_device_key_provider_for_testing(); }
  // Registers a provider over an empty store and returns the store, so a test can script it before
  // the first claim or look into it afterwards.
  std::shared_ptr<ScriptedStore> install() {
    auto s = std::make_shared<ScriptedStore>();
    register_device_key_provider(std::make_unique<ScriptedProvider>(s));
    return s;
  }
  std::vector<LogEvent> events(std::string_view event) const { return logs_.with("event", event); }
  // Captures for the whole test, so records pile up over repeated claims. Loops therefore compare
  // counts or look at the last record.
  LogCapture logs_;
};

TEST_F(LifecycleDeviceKeyClaim, NoProviderPublishesNoHalvesAndReadsAbsentQuietly) {
  // With no provider this fails with the same error as the claim below, yet the two calls together
  // leave a single record, which carries the claim's stage.
  EXPECT_EQ(get_or_create_device_key().error(), DeviceKeyError::Unsupported);
  DeviceKeyClaim out = claim_device_key();
  EXPECT_EQ(out.kind, DeviceKeyClaim::Kind::NoHalves);
  EXPECT_FALSE(out.halves);
  auto failed = events("device_key_write_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::Warn);
  EXPECT_EQ(failed[0].field("reason"), "Unsupported");
  EXPECT_EQ(failed[0].field("stage"), "device_binding_claim");

  // A missing provider counts as no key, not as an unreadable store, so this read leaves its Info
  // record and no warning.
  DeviceKeyAtRest at_rest = read_device_key_at_rest("signer_check");
  EXPECT_EQ(at_rest.kind, DeviceKeyAtRest::Kind::Absent);
  EXPECT_TRUE(events("device_key_unreadable").empty());
  auto read = events("device_key_at_rest");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].level, LogLevel::Info);
  EXPECT_EQ(read[0].field("site"), "signer_check");
  EXPECT_EQ(read[0].field("result"), "absent");
  EXPECT_EQ(read[0].field("stage"), "sync_authority");
}

TEST_F(LifecycleDeviceKeyClaim, ClaimCreatesOnceAndPublishesTheStoredHalves) {
  auto s = install();
  // On an empty store the claim generates a key, stores it once, reads it back and publishes the
  // halves of what it read.
  DeviceKeyClaim first = claim_device_key();
  ASSERT_EQ(first.kind, DeviceKeyClaim::Kind::Claimed);
  // Both are dereferenced below, so the test stops here if either is missing.
  ASSERT_TRUE(first.halves && s->seed);
  EXPECT_EQ(s->stores, 1);
  auto stored = expand_device_key_seed(*s->seed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(tohex(first.halves->ed25519_public_key), tohex(stored->ed25519_public_key));
  EXPECT_EQ(tohex(first.halves->ml_dsa_verifying_key), tohex(stored->ml_dsa_verifying_key));
  // The read-back leaves the same record as any read at rest, told apart by its site.
  auto back = events("device_key_at_rest");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].field("site"), "device_binding_claim");
  EXPECT_EQ(back[0].field("result"), "present");

  // The stored key is used from then on, never replaced.
  DeviceKeyClaim second = claim_device_key();
  ASSERT_EQ(second.kind, DeviceKeyClaim::Kind::Claimed);
  EXPECT_EQ(s->stores, 1);
  EXPECT_EQ(tohex(second.halves->ml_dsa_verifying_key), tohex(first.halves->ml_dsa_verifying_key));
  EXPECT_EQ(s->wipes, 0);
}

TEST_F(LifecycleDeviceKeyClaim, FailuresLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    // A plain function pointer, so the scripts below cannot capture and act only on the store
    // passed to them.
    void (*script)(ScriptedStore&);
    DeviceKeyClaim::Kind outcome;
    const char* event;
    const char* reason;  // nullptr: the record has none
    LogLevel level;
    // Expected store calls: 0 when the claim stops at the first read, 1 when it got as far as
    // storing, whether or not that succeeded.
    int stores;
  };
  // The rows follow the claim's steps. A failure up to and including the store ends as NoHalves
  // with device_key_write_failed. Once a store has reported success, a bad read-back ends as
  // LeftUntouched, and the event tells a missing key, a refused read and a foreign key apart.
  const Case cases[] = {
      {"read Backend", [](ScriptedStore& s) { s.read_error = DeviceKeyError::Backend; }, DeviceKeyClaim::Kind::NoHalves,
       "device_key_write_failed", "Backend", LogLevel::Warn, 0},
      {"stored seed Corrupt", [](ScriptedStore& s) { s.seed = DeviceKeySeed(); }, DeviceKeyClaim::Kind::NoHalves,
       "device_key_write_failed", "Corrupt", LogLevel::Warn, 0},
      {"store Backend", [](ScriptedStore& s) { s.store_error = DeviceKeyError::Backend; }, DeviceKeyClaim::Kind::NoHalves,
       "device_key_write_failed", "Backend", LogLevel::Warn, 1},
      {"store Unsupported", [](ScriptedStore& s) { s.store_error = DeviceKeyError::Unsupported; },
       DeviceKeyClaim::Kind::NoHalves, "device_key_write_failed", "Unsupported", LogLevel::Warn, 1},
      {"read-back finds nothing", [](ScriptedStore& s) { s.forget_stores = true; }, DeviceKeyClaim::Kind::LeftUntouched,
       "device_key_read_back_missing", nullptr, LogLevel::Error, 1},
      {"read-back refused", [](ScriptedStore& s) { s.read_error_after_store = DeviceKeyError::Backend; },
       DeviceKeyClaim::Kind::LeftUntouched, "claim_deferred", "key_store_unreadable", LogLevel::Warn, 1},
      {"read-back is another key",
       [](ScriptedStore& s) { s.substitute_on_read_back = encode_device_key_seed(key_from(5, 6)); },
       DeviceKeyClaim::Kind::LeftUntouched, "device_key_read_back_mismatch", nullptr, LogLevel::Error, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own provider, and without the reset the second installation would be
    // dropped in favour of the first.
    reset_device_key_provider_for_testing();
    auto s = install();
    c.script(*s);
    // Taken after the script and before the claim. It has a value just where the script planted a
    // seed, the Corrupt case, which must come through unchanged: a damaged key is neither replaced
    // nor wiped.
    std::optional<DeviceKeySeed> before;
    if (s->seed) before = s->seed->copy();
    // The log spans the cases and four of them share device_key_write_failed. The fourth starts
    // with 3 such records and must end with 4.
    size_t seen = events(c.event).size();
    DeviceKeyClaim out = claim_device_key();
    EXPECT_EQ(out.kind, c.outcome);
    EXPECT_FALSE(out.halves);
    EXPECT_EQ(s->stores, c.stores);
    EXPECT_EQ(s->wipes, 0);
    if (before) {
      EXPECT_TRUE(s->seed && *s->seed == *before);
    }
    auto got = events(c.event);
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back().level, c.level);
    EXPECT_EQ(got.back().field("stage"), "device_binding_claim");
    if (c.reason) {
      EXPECT_EQ(got.back().field("reason"), c.reason);
    }
  }
}

TEST_F(LifecycleDeviceKeyClaim, RandomFailureStoresNothing) {
  auto s = install();
  // Zero allowed draws make generation fail at once, after the store was found empty, so nothing
  // may reach store.
  g_draws_before_failure = 0;
  set_random_source_for_testing(&failing_source);
  DeviceKeyClaim out = claim_device_key();
  set_random_source_for_testing(nullptr);
  EXPECT_EQ(out.kind, DeviceKeyClaim::Kind::NoHalves);
  EXPECT_EQ(s->stores, 0);
  ASSERT_EQ(events("device_key_write_failed").size(), 1u);
  EXPECT_EQ(events("device_key_write_failed")[0].field("reason"), "Csprng");
}

TEST_F(LifecycleDeviceKeyClaim, UnreadableStoreWarnsOnEveryReadAtRest) {
  auto s = install();
  for (DeviceKeyError e : {DeviceKeyError::Backend, DeviceKeyError::Corrupt, DeviceKeyError::Csprng}) {
    // The scripted error is answered before the seed is looked at, so the empty store does not
    // turn these reads into Absent.
    s->read_error = e;
    DeviceKeyAtRest at_rest = read_device_key_at_rest("cycle");
    EXPECT_EQ(at_rest.kind, DeviceKeyAtRest::Kind::Unreadable);
    EXPECT_FALSE(at_rest.key);
    auto warned = events("device_key_unreadable");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.back().level, LogLevel::Warn);
    EXPECT_EQ(warned.back().field("reason"), device_key_error_name(e));
    EXPECT_EQ(warned.back().field("site"), "cycle");
    // An unreadable store leaves two records per read: the warning with its reason and the
    // ordinary at-rest record with the result.
    EXPECT_EQ(events("device_key_at_rest").back().field("result"), "unreadable");
  }
  // One warning for each of the three reads; repeated trouble is not folded into a single record.
  EXPECT_EQ(events("device_key_unreadable").size(), 3u);
}

// Four kinds of read result fall into three classes: a key is Present, an empty store and
// Unsupported are both Absent, and any other error tried here is Unreadable.
TEST_F(LifecycleDeviceKeyClaim, FallbackSortsEveryReadResult) {
  DeviceSigningKey key = key_from(8, 8);
  // A copy is handed in so that the original is still there to compare with.
  DeviceKeyAtRest present = device_key_or_fallback(std::optional(key.copy()), "s");
  ASSERT_EQ(present.kind, DeviceKeyAtRest::Kind::Present);
  expect_same_key(*present.key, key);
  EXPECT_EQ(device_key_or_fallback(std::optional<DeviceSigningKey>{}, "s").kind, DeviceKeyAtRest::Kind::Absent);
  EXPECT_EQ(device_key_or_fallback(std::unexpected(DeviceKeyError::Unsupported), "s").kind,
            DeviceKeyAtRest::Kind::Absent);
  EXPECT_TRUE(logs_.events().empty());  // classification alone logs only an unreadable store
  EXPECT_EQ(device_key_or_fallback(std::unexpected(DeviceKeyError::Corrupt), "s").kind,
            DeviceKeyAtRest::Kind::Unreadable);
  EXPECT_EQ(events("device_key_unreadable").size(), 1u);
}

TEST_F(LifecycleDeviceKeyClaim, SecondProviderIsDroppedWithAWarningEachTime) {
  auto first = install();
  auto second = std::make_shared<ScriptedStore>();
  // This store already has a key. If its provider were used, the claim would succeed without a
  // store call on the first one, which the checks at the end would catch.
  second->seed = encode_device_key_seed(key_from(4, 4));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    register_device_key_provider(std::make_unique<ScriptedProvider>(second));
    // The refused provider is destroyed before the registration call returns, not kept for later.
    EXPECT_TRUE(second->dropped);
    // Cleared so that the next round proves its own drop and not the earlier one.
    second->dropped = false;
    auto warned = events("host_provider_already_installed");
    ASSERT_EQ(warned.size(), size_t(attempt));
    EXPECT_EQ(warned.back().level, LogLevel::Warn);
    EXPECT_EQ(warned.back().field("stage"), "device_identity");
  }
  EXPECT_EQ(claim_device_key().kind, DeviceKeyClaim::Kind::Claimed);
  EXPECT_EQ(first->stores, 1);
  EXPECT_EQ(second->reads + second->stores + second->wipes, 0);
}

// Eight threads race to install. One provider stays and the other seven are each destroyed with a
// warning, so installing must be a single atomic decision.
TEST_F(LifecycleDeviceKeyClaim, ConcurrentInstallationsKeepExactlyOne) {
  std::vector<std::shared_ptr<ScriptedStore>> stores;
  for (int i = 0; i < 8; ++i) stores.push_back(std::make_shared<ScriptedStore>());
  std::vector<std::thread> threads;
  for (auto& s : stores)
    threads.emplace_back([s] { register_device_key_provider(std::make_unique<ScriptedProvider>(s)); });
  // The dropped flags are plain bools written by these threads, so they may be read only after the
  // joins.
  for (auto& t : threads) t.join();
  int kept = 0;
  for (auto& s : stores) kept += s->dropped ? 0 : 1;
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(events("host_provider_already_installed").size(), 7u);
  EXPECT_EQ(claim_device_key().kind, DeviceKeyClaim::Kind::Claimed);
}

// Pins the fixed target and message of the trace record, and that the operation and result arrive
// unchanged in their fields.
TEST_F(LifecycleDeviceKeyClaim, KeychainTraceRecord) {
  trace_device_key_keychain("store", "refused");
  auto got = logs_.with("stage", "device_key_keychain");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, LogLevel::Info);
  EXPECT_EQ(got[0].target, "zuvo_core::plugins::sync::device_identity");
  EXPECT_EQ(got[0].field("message"), "device-key keychain operation");
  EXPECT_EQ(got[0].field("op"), "store");
  EXPECT_EQ(got[0].field("result"), "refused");
}

// Storage whose exists and remove answers are scripted; nothing else is used.
class ExistsRemoveIo final : public VaultIo {
 public:
  // By default there is no file and removal succeeds; a test sets both answers before the wipe
  // runs.
  IoResult<bool> exists_answer = false;
  IoResult<void> remove_answer;
  int removes = 0;
  asio::awaitable<IoResult<bool>> exists(Path) override { co_return exists_answer; }
  asio::awaitable<IoResult<void>> remove_file(Path) override {
    // Counted before the answer is given, so a failing removal shows up as an attempt.
    ++removes;
    co_return remove_answer;
  }
  // This and the remaining operations fail with Other, so a wipe that came to depend on one of
  // them would show up as a failed result.
  asio::awaitable<IoResult<Bytes>> read(Path) override { co_return std::unexpected(IoFailureKind::Other); }
  asio::awaitable<IoResult<Bytes>> read_prefix(Path, size_t) override { co_return std::unexpected(IoFailureKind::Other); }
  asio::awaitable<IoResult<void>> write(Path, Bytes, WriteOptions) override {
    co_return std::unexpected(IoFailureKind::Other);
  }
  asio::awaitable<IoResult<void>> remove_dir_all(Path) override { co_return std::unexpected(IoFailureKind::Other); }
  asio::awaitable<IoResult<void>> create_dir_all(Path) override { co_return std::unexpected(IoFailureKind::Other); }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path) override {
    co_return std::unexpected(IoFailureKind::Other);
  }
  asio::awaitable<IoResult<bool>> is_dir(Path) override { co_return std::unexpected(IoFailureKind::Other); }
  asio::awaitable<IoResult<void>> rename(Path, Path) override { co_return std::unexpected(IoFailureKind::Other); }
};

TEST(LifecycleDeviceKeyPinWipe, RemovesThePinSealedFile) {
  char tmpl[] = "/tmp/zuvo-pin-key-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::path file = dir / "device-key.sealed";
  EXPECT_TRUE(lifecycle_test::run(wipe_pin_sealed_device_key(local_vault_io(), file)));  // missing: success
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the wipe looks for it.
  std::ofstream(file) << "sealed";
  EXPECT_TRUE(lifecycle_test::run(wipe_pin_sealed_device_key(local_vault_io(), file)));
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

// Shows which storage answers make the wipe fail and whether it tried to remove at all.
TEST(LifecycleDeviceKeyPinWipe, FailuresOfTheStorageAreFailure) {
  struct Case {
    IoResult<bool> exists;
    IoResult<void> remove;
    bool ok;
    int removes;
  };
  // A failed exists check stops before any removal. An absent file is success without a removal,
  // so the error scripted in that row is never reached. Once the file was seen, any removal error
  // is a failure, even NotFound.
  const Case cases[] = {
      {std::unexpected(IoFailureKind::PermissionDenied), {}, false, 0},
      {false, std::unexpected(IoFailureKind::Other), true, 0},
      {true, std::unexpected(IoFailureKind::PermissionDenied), false, 1},
      {true, std::unexpected(IoFailureKind::NotFound), false, 1},
      {true, {}, true, 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The running index names the failing row, since the cases carry no names.
    SCOPED_TRACE(i++);
    ExistsRemoveIo io;
    io.exists_answer = c.exists;
    io.remove_answer = c.remove;
    // The path need not exist: this storage ignores its argument and gives the scripted answers.
    EXPECT_EQ(lifecycle_test::run(wipe_pin_sealed_device_key(io, "/nowhere/device-key.sealed")), c.ok);
    EXPECT_EQ(io.removes, c.removes);
  }
}

}  // namespace
}  // namespace zuvo::device_binding
