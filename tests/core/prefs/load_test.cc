// Readers of "vault.prefs": errors come only from the unlock state and
// "vault.meta"; a missing or unreadable document reads as the defaults.
#include <gtest/gtest.h>

#include "core/plugins/prefs/load.h"
#include "prefs_fixture.h"

namespace zuvo::prefs::test {
namespace {

// Covers the two asynchronous readers, read_prefs_for_vault and read_active_prefs, and the
// synchronous read_prefs_if_readable. A test puts a PrefsVault into some state, by storing a
// document, damaging bytes or installing I/O hooks, and then checks the returned document, its
// load status and the logged reason. A missing file, a degraded one and a real error are kept
// apart throughout, because callers see defaults in the first two cases and no document in the
// third. This helper returns the reason of the first prefs_decrypt_failed event, or an empty
// string when none was logged.
std::string reason_of(const LogCapture& logs) {
  auto e = logs.with_event("prefs_decrypt_failed");
  return e.empty() ? "" : std::string(e.front().field("reason"));
}

TEST(PrefsLoad, MissingFileReadsAsDefaultsWithoutAnEvent) {
  PrefsVault v;
  LogCapture logs;
  auto r = run(read_prefs_for_vault(v.root(), v.state, v.io));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->load_status, PrefsLoadStatus::Missing);
  EXPECT_TRUE(prefs_eq(r->document, default_prefs()));
  // A missing file is a normal state, so no event of any kind may be logged, not just no
  // decryption failure.
  EXPECT_TRUE(LogCapture::events().empty());
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(v.prefs_file()));
}

TEST(PrefsLoad, StoredDocumentOpensInBothGenerations) {
  // The flag picks the file generation the vault is created with. Both have to give the same
  // document back.
  for (bool zuv5 : {true, false}) {
    PrefsVault v(zuv5);
    Prefs p;
    p.label = "Harbour";
    p.field_clocks["label"] = 9;
    v.store(p);
    // The fourth byte of the file is the generation digit as text, so this confirms that the two
    // passes really used different formats.
    EXPECT_EQ(v.file_bytes()[3], zuv5 ? '5' : '1');
    auto r = run(read_prefs_for_vault(v.root(), v.state, v.io));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->load_status, PrefsLoadStatus::Loaded);
    EXPECT_TRUE(prefs_eq(r->document, p));
    // This reader is given no root and finds the active vault through the clock object and the
    // state, so it must arrive at the same document.
    auto active = run(read_active_prefs(v.clock, v.state, v.io));
    ASSERT_TRUE(active);
    EXPECT_EQ(active->label, "Harbour");
  }
}

TEST(PrefsLoad, UndecodableFileDegradesToDefaultsAndIsKept) {
  struct Case {
    const char* name;
    // The bytes are produced by a function of the vault because some cases need its hash or a file
    // it has sealed itself.
    std::function<Bytes(PrefsVault&)> bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", [](PrefsVault&) { return Bytes{}; }, "header_too_short"},
      {"other key",
       [](PrefsVault& v) {
         // Only the key is wrong. Format and vault hash match, so the blob gets as far as
         // authentication and fails there.
         Key32 other = key_from(99);
         return *seal_prefs_blob(true, other.span(), v.hash(), default_prefs());
       },
       "aead_fail"},
      {"truncated",
       [](PrefsVault& v) {
         v.store(default_prefs());
         Bytes b = v.file_bytes();
         // Cutting five bytes off the end leaves the header whole, so the reason is a short
         // ciphertext and not a short header.
         b.resize(b.size() - 5);
         return b;
       },
       "ciphertext_truncated"},
      {"garbage", [](PrefsVault&) { return Bytes(64, 0x42); }, "magic_mismatch"},
  };
  for (const auto& c : cases) {
    PrefsVault v;
    const Bytes stored = c.bytes(v);
    v.put_bytes(stored);
    // Capturing starts after the file is in place, so that only events from the read are seen.
    LogCapture logs;
    auto r = run(read_prefs_for_vault(v.root(), v.state, v.io));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->load_status, PrefsLoadStatus::Degraded) << c.name;
    EXPECT_TRUE(prefs_eq(r->document, default_prefs())) << c.name;
    EXPECT_EQ(reason_of(logs), c.reason) << c.name;
    // The undecodable bytes must stay on disk exactly as they were; falling back to defaults is a
    // matter of the returned value only.
    EXPECT_EQ(v.file_bytes(), stored) << c.name;
  }
}

TEST(PrefsLoad, ReadFailureOfPrefsIsDegradedButOfMetaIsAnError) {
  PrefsVault v;
  v.store(default_prefs());
  LogCapture logs;
  v.io.copies = [](const Path& p) -> std::optional<std::vector<Bytes>> {
    if (p.filename() == "vault.prefs") return std::nullopt;
    return std::nullopt;
  };
  // Fails just the preferences file. The read of vault.meta still succeeds, which is what allows a
  // degraded result in place of an error.
  v.io.fail_read = [](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() == "vault.prefs") return IoFailureKind::PermissionDenied;
    return std::nullopt;
  };
  auto r = run(read_prefs_for_vault(v.root(), v.state, v.io));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->load_status, PrefsLoadStatus::Degraded);
  auto io_events = logs.with_event("prefs_io_failed");
  ASSERT_EQ(io_events.size(), 1u);
  EXPECT_EQ(io_events[0].field("io_kind"), "PermissionDenied");
  EXPECT_EQ(io_events[0].field("stage"), "read");
  EXPECT_EQ(io_events[0].target, kPrefsLogTarget);

  // Now the failure moves to vault.meta. Without that file the reader has no defaults to offer and
  // returns an error carrying the I/O kind.
  v.io.fail_read = [](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() == "vault.meta") return IoFailureKind::PermissionDenied;
    return std::nullopt;
  };
  auto meta = run(read_prefs_for_vault(v.root(), v.state, v.io));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), (PrefsReadError{PrefsReadErrorKind::Io, IoFailureKind::PermissionDenied}));
}

TEST(PrefsLoad, VaultMetaProblemsAreErrors) {
  struct Case {
    const char* name;
    std::function<void(PrefsVault&)> damage;
    std::string record;
  };
  // A file that is absent is reported as an I/O error with its kind. One that exists but is too
  // short, has an unknown magic or stops early after a known one is reported as InvalidVaultMeta
  // without detail.
  const std::vector<Case> cases = {
      {"missing", [](PrefsVault& v) { fs::remove(v.root() / "vault.meta"); },
       R"({"detail":{"io_error_kind":"NotFound"},"kind":"Io"})"},
      {"three bytes", [](PrefsVault& v) { std::ofstream(v.root() / "vault.meta") << "ZUV"; },
       R"({"kind":"InvalidVaultMeta"})"},
      {"unknown magic", [](PrefsVault& v) { std::ofstream(v.root() / "vault.meta") << std::string(400, 'Q'); },
       R"({"kind":"InvalidVaultMeta"})"},
      {"short ZUV6", [](PrefsVault& v) { std::ofstream(v.root() / "vault.meta") << "ZUV6" << std::string(100, '\0'); },
       R"({"kind":"InvalidVaultMeta"})"},
  };
  for (const auto& c : cases) {
    PrefsVault v;
    c.damage(v);
    auto r = run(read_active_prefs(v.clock, v.state, v.io));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(serialize_prefs_read_error(r.error()).dump(), c.record) << c.name;
  }
}

TEST(PrefsLoad, NoUnlockedVaultReadsNothing) {
  PrefsVault v;
  v.lock();
  // The counter is noted after locking and compared after both calls, which shows that the unlock
  // state is checked before any file is read.
  const int before = v.io.reads.load();
  auto r = run(read_prefs_for_vault(v.root(), v.state, v.io));
  ASSERT_FALSE(r);
  EXPECT_EQ(serialize_prefs_read_error(r.error()).dump(), R"({"kind":"SlotNotUnlocked"})");
  auto active = run(read_active_prefs(v.clock, v.state, v.io));
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().kind, PrefsReadErrorKind::SlotNotUnlocked);
  EXPECT_EQ(v.io.reads.load(), before);
  // The vault is still locked here, yet the error is Io and not SlotNotUnlocked. Finding the base
  // location therefore comes before the unlock check.
  v.clock.no_base = true;
  auto unresolved = run(read_active_prefs(v.clock, v.state, v.io));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, PrefsReadErrorKind::Io);
}

TEST(PrefsLoad, FirstOpeningCopyWinsAndFirstFailureIsReported) {
  PrefsVault v;
  Prefs p;
  p.icon = "star";
  Key32 k = v.subkey();
  const Bytes good = *seal_prefs_blob(true, k.span(), v.hash(), p);
  Bytes bad_magic(64, 0x51);
  Bytes short_one(10, 0x51);
  // The good blob stands second, so the reader has to go on after the first copy fails and must
  // not let the bad one after it spoil the result.
  v.io.copies = [&](const Path&) -> std::optional<std::vector<Bytes>> {
    return std::vector<Bytes>{short_one, good, bad_magic};
  };
  auto r = run(read_prefs_for_vault(v.root(), v.state, v.io));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->load_status, PrefsLoadStatus::Loaded);
  EXPECT_EQ(r->document.icon, "star");

  // With no copy that opens, the reason comes from the first in the list. The ten-byte copy gives
  // header_too_short; the 64-byte one behind it would give another reason.
  v.io.copies = [&](const Path&) -> std::optional<std::vector<Bytes>> {
    return std::vector<Bytes>{short_one, bad_magic};
  };
  LogCapture logs;
  auto all_bad = run(read_prefs_for_vault(v.root(), v.state, v.io));
  ASSERT_TRUE(all_bad);
  EXPECT_EQ(all_bad->load_status, PrefsLoadStatus::Degraded);
  EXPECT_EQ(reason_of(logs), "header_too_short");
}

TEST(PrefsLoad, RootOfAnotherVaultDoesNotOpenUnderTheActiveKey) {
  PrefsVault v;
  const size_t other = v.add_vault(true, 7);
  // The second vault's file is sound and sealed for that vault, but the state still has the first
  // vault active. The result is degraded, not an error.
  v.store(default_prefs(), other);
  auto r = run(read_prefs_for_vault(v.root(other), v.state, v.io));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->load_status, PrefsLoadStatus::Degraded);
}

// The synchronous reader has no status to return, so a missing file gives the defaults, while an
// undecodable file or a locked vault gives an empty result.
TEST(PrefsLoad, SynchronousReadTellsUnreadableFromMissing) {
  PrefsVault v;
  auto missing = read_prefs_if_readable(v.root(), v.state);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(prefs_eq(*missing, default_prefs()));
  Prefs p;
  p.view_approvals["view-1"] = 2;
  v.store(p);
  auto stored = read_prefs_if_readable(v.root(), v.state);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->view_approvals.at("view-1"), 2u);
  v.put_bytes(Bytes(70, 0x09));
  EXPECT_FALSE(read_prefs_if_readable(v.root(), v.state));
  // Failing to decode must not rewrite or remove the file.
  EXPECT_EQ(v.file_bytes(), Bytes(70, 0x09));
  v.lock();
  EXPECT_FALSE(read_prefs_if_readable(v.root(), v.state));
}

}  // namespace
}  // namespace zuvo::prefs::test
