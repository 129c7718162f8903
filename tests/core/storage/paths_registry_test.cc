// Tests of the vault paths and the vault registry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/log.h"
#include "core/paths.h"
#include "core/vault_registry.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using test::get_file;
using test::names_in;
using test::put_file;
using test::run;
using test::TempDir;

// Both are valid version 7 ids. The second sorts before the first, so a list given as A then B
// also shows that the order is kept and not sorted.
constexpr std::string_view kIdA = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kIdB = "01890a5d-ac96-7000-8000-000000000001";

// The parse result is used unchecked, so the argument must be a valid folder name.
VaultId id_of(std::string_view s) { return *parse_vault_folder_name(s); }

// The three settings are independent and start unset, so a test can show which of them a lookup
// depends on.
class FakeProvider : public VaultPathProvider {
 public:
  std::optional<Path> base, account;
  std::optional<VaultId> current;
  std::optional<Path> base_dir() const override { return base; }
  std::optional<Path> account_dir() const override { return account; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  std::optional<VaultId> current_vault_id() const override { return current; }
};

// A folder name is an id only as 36 lower-case characters with hyphens in the usual places and 7
// as the version digit. A root whose last part fails this maps to the legacy id instead of giving
// an error.
TEST(StoragePaths, VaultFolderNameTest) {
  EXPECT_EQ(vault_id_to_string(vault_id_for_root(Path("/b/vaults") / kIdA)), kIdA);
  const std::string upper = "01890A5D-AC96-774B-BCCE-B302099A8057";
  const std::vector<std::string> refused = {
      upper,
      "01890a5d-ac96-474b-bcce-b302099a8057",   // version 4
      "01890a5d-ac96-774b-bcce-b302099a805",    // 35
      "01890a5d-ac96-774b-bcce-b302099a80577",  // 37
      "01890a5d-ac96-774b-bcce-b302099a805g",   // letter after f
      "01890a5dac96-774b-bcce-b302099a8057-",   // hyphen moved
      "vault",
      "",
  };
  for (const auto& name : refused) {
    EXPECT_FALSE(parse_vault_folder_name(name)) << name;
    EXPECT_EQ(vault_id_for_root(Path("/b/vaults") / name), legacy_vault_id()) << name;
  }
  // The file system root has no last part to parse, so it also falls back to the legacy id.
  EXPECT_EQ(vault_id_for_root("/"), legacy_vault_id());
  // Variant bits are not examined.
  EXPECT_TRUE(parse_vault_folder_name("01890a5d-ac96-774b-0cce-b302099a8057"));
  EXPECT_EQ(vault_id_to_string(legacy_vault_id()), LEGACY_VAULT_ID_STR);
}

// The default root is the one vault folder when exactly one exists; with none, or with two, it is
// the legacy folder. Here the count goes from none to one to two.
TEST(StoragePaths, RootsForIdsAndDefault) {
  TempDir dir;
  const Path base = dir.path();
  EXPECT_EQ(vault_root_for_id(base, legacy_vault_id()), base / "vault");
  EXPECT_EQ(vault_root_for_id(base, id_of(kIdA)), base / "vaults" / kIdA);
  EXPECT_EQ(default_vault_root(base), base / "vault");  // no vaults folder
  std::filesystem::create_directories(base / "vaults");
  EXPECT_EQ(default_vault_root(base), base / "vault");  // empty
  std::filesystem::create_directories(base / "vaults" / kIdA);
  std::filesystem::create_directories(base / "vaults" / "not-a-vault");
  put_file(base / "vaults" / "registry.json", "{}");
  // A regular file with a valid name does not count, so the folder for A is still the only
  // candidate.
  put_file(base / "vaults" / kIdB, "a file named like a vault");
  EXPECT_EQ(default_vault_root(base), base / "vaults" / kIdA);
  // The file has to go first, because the link made next takes the same name.
  std::filesystem::remove(base / "vaults" / kIdB);
  std::filesystem::create_directory_symlink(base / "vaults" / kIdA, base / "vaults" / kIdB);  // a link counts
  EXPECT_EQ(default_vault_root(base), base / "vault");
}

TEST(StoragePaths, ProviderBasedResolution) {
  TempDir dir;
  FakeProvider p;
  // Without a base folder the lookups cannot build a path. The plain one answers with an empty
  // optional, the other two with an error.
  EXPECT_FALSE(resolve_vault_root(p, std::nullopt));
  EXPECT_EQ(resolve_vault_root_io(p, std::nullopt).error().message, "vault root resolution failed");
  EXPECT_EQ(vault_meta_path_for(p, std::nullopt).error(), IoFailureKind::Other);
  p.base = dir.path();
  p.current = id_of(kIdA);
  // With no id asked for, this lookup takes the current vault. It only builds the path: the folder
  // does not exist yet.
  EXPECT_EQ(*resolve_vault_root(p, std::nullopt), dir / "vaults" / kIdA);         // current vault
  EXPECT_EQ(*vault_root_or_default(p, std::nullopt), dir / "vault");             // no current fallback
  EXPECT_EQ(*vault_meta_path_for(p, id_of(kIdB)), dir / "vaults" / kIdB / "vault.meta");
  // This variant also creates the folder, which the checks after it rely on.
  auto made = vault_root_io_for(p, id_of(kIdB));
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  // The folder for B is now the only one on disk, so it is chosen even though the provider still
  // names A as current.
  auto existing = run(existing_vault_root(p, local_vault_io(), std::nullopt));
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, dir / "vaults" / kIdB);  // the one vault folder, no probe
}

// A missing vault root is an error and is not created on the way, so a vanished vault does not
// come back as an empty one. Notes already in the folder survive the call.
TEST(StoragePaths, PrepareNotesDir) {
  TempDir dir;
  auto missing = run(prepare_notes_dir(local_vault_io(), dir / "root"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "vault root does not exist");
  EXPECT_FALSE(std::filesystem::exists(dir / "root"));
  std::filesystem::create_directories(dir / "root" / "notes");
  put_file(dir / "root" / "notes" / "n", "x");
  auto ok = run(prepare_notes_dir(local_vault_io(), dir / "root"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir / "root" / "notes");
  EXPECT_EQ(get_file(dir / "root" / "notes" / "n"), "x");
}

TEST(StoragePaths, XdgFolders) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  // The variables apply to the whole process, so they are unset again before the test ends. The
  // application folder name is appended to whatever they hold.
  EXPECT_EQ(*app_data_dir(), dir / "quvant.desktop");
  EXPECT_EQ(*local_app_data_dir(), dir / "state" / "quvant.desktop");
  SystemPathProvider sys;
  EXPECT_EQ(*sys.base_dir(), *sys.account_dir());
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  InertPathProvider inert;
  EXPECT_FALSE(inert.base_dir());
  EXPECT_EQ(inert.now_unix_ms(), 0u);
  // The bound is in milliseconds. A clock that counted seconds would give a value near 1.7 billion
  // and fail, so the unit is checked too.
  EXPECT_GT(sys.now_unix_ms(), 1'600'000'000'000u);
}

// ---- Registry ----

std::vector<LogEvent> g_events;
// The sink is a free function, so events go to a global list that SetUp must empty before each
// test.
void capture(const LogEvent& e) { g_events.push_back(e); }

class StorageRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    set_log_sink(capture);
  }
  // Detaches the sink so that later tests outside this fixture do not add to the list.
  void TearDown() override { set_log_sink(nullptr); }
  TempDir dir;
  Path reg() { return dir / "vaults" / "registry.json"; }
};

// With no file to read, each folder passed in gets an entry without an unlock time, in the order
// given. The rebuilt registry is saved at once as compact JSON with its keys in alphabetical
// order.
TEST_F(StorageRegistry, MissingRegistryIsRebuiltFromFolders) {
  auto entries = load_vault_registry(dir.path(), {id_of(kIdA), id_of(kIdB)});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].last_unlock);
  EXPECT_EQ(get_file(reg()), std::string(R"({"vaults":[{"id":")") + std::string(kIdA) +
                                 R"(","last_unlock":null},{"id":")" + std::string(kIdB) +
                                 R"(","last_unlock":null}],"version":1})");
}

TEST_F(StorageRegistry, MatchingRegistryIsNotRewritten) {
  ASSERT_TRUE(save_vault_registry(dir.path(), {{1700000000000u, id_of(kIdA)}}));
  // Sets the file time to a fixed old value. Any rewrite would move it, so finding it unchanged
  // later proves that the load did not save.
  std::filesystem::last_write_time(reg(), std::filesystem::file_time_type{});
  auto entries = load_vault_registry(dir.path(), {id_of(kIdA)});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].last_unlock, 1700000000000u);
  EXPECT_EQ(std::filesystem::last_write_time(reg()), std::filesystem::file_time_type{});
}

// One fault discards the whole file, including entries that are fine: the unlock time of 5 is lost
// because the next entry has a number as its id. The version must be the integer 1, so 1.0 is
// refused. The load then replaces the file with a fresh one.
TEST_F(StorageRegistry, InvalidRegistriesAreIgnoredWhole) {
  const std::string a(kIdA);
  const std::vector<std::string> bad = {
      R"({"version":2,"vaults":[]})",
      R"({"version":1.0,"vaults":[]})",
      R"({"vaults":[]})",
      R"({"version":1,"vaults":{}})",
      R"([1])",
      "not json",
      R"({"version":1,"vaults":[{"id":"01890A5D-AC96-774B-BCCE-B302099A8057","last_unlock":5}]})",
      R"({"version":1,"vaults":[{"id":")" + a + R"(","last_unlock":5},{"id":7}]})",
      R"({"version":1,"vaults":[{"id":")" + a.substr(0, 20),  // truncated by an interrupted save
  };
  for (const auto& text : bad) {
    put_file(reg(), text);
    auto entries = load_vault_registry(dir.path(), {id_of(kIdA)});
    ASSERT_EQ(entries.size(), 1u) << text;
    EXPECT_FALSE(entries[0].last_unlock) << text;
    EXPECT_EQ(get_file(reg()), R"({"vaults":[{"id":")" + a + R"(","last_unlock":null}],"version":1})") << text;
  }
}

// An unlock time that is negative or has a fraction is read as missing, and unknown fields are
// ignored; neither discards the file, unlike a bad id. The result follows the folder list, so A
// comes first although the file has B first, and a folder the file does not know gets an empty
// time.
TEST_F(StorageRegistry, OddLastUnlockValuesAndReordering) {
  const std::string a(kIdA), b(kIdB);
  put_file(reg(), R"({"version":1,"extra":true,"vaults":[{"id":")" + b + R"(","last_unlock":-5},{"id":")" + a +
                      R"(","last_unlock":12,"x":1}]})");
  auto entries = load_vault_registry(dir.path(), {id_of(kIdA), id_of(kIdB), id_of(std::string(LEGACY_VAULT_ID_STR))});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].last_unlock, 12u);
  EXPECT_FALSE(entries[1].last_unlock);
  EXPECT_FALSE(entries[2].last_unlock);
  auto doc = nlohmann::json::parse(get_file(reg()));
  EXPECT_EQ(doc["vaults"][0]["id"], a);  // disk order
  EXPECT_TRUE(doc["vaults"][1]["last_unlock"].is_null());
  put_file(reg(), R"({"version":1,"vaults":[{"id":")" + a + R"(","last_unlock":1.5}]})");
  EXPECT_FALSE(load_vault_registry(dir.path(), {id_of(kIdA)})[0].last_unlock);
  // Entries whose folder is gone are dropped.
  EXPECT_TRUE(load_vault_registry(dir.path(), {}).empty());
  // The dropped entry is gone from the file as well, leaving a valid registry with an empty list.
  EXPECT_EQ(get_file(reg()), R"({"vaults":[],"version":1})");
}

TEST_F(StorageRegistry, MintedIdsAreV7IncreasingAndSkipExistingNames) {
  std::set<VaultId> seen;
  VaultId last{};
  // Thousands of ids in a tight loop will often share a millisecond, so the strict order cannot
  // rest on the timestamp alone.
  for (int i = 0; i < 5000; ++i) {
    VaultId id = *new_uuid_v7();
    // The top four bits of byte 6 hold the version, 7, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(id.bytes[6] >> 4, 7);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
    EXPECT_GT(id, last);
    EXPECT_TRUE(parse_vault_folder_name(vault_id_to_string(id)));
    last = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
  VaultId minted = *mint_vault_dir(dir.path());
  // Minting only picks a free name; the caller still has to create the folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "vaults" / vault_id_to_string(minted)));
  EXPECT_TRUE(g_events.empty());
}

int g_draws = 0;
Result<VaultId, ProtocolError> scripted_draw() {
  static const std::string_view ids[] = {kIdA, kIdB, "01890a5d-ac96-7000-8000-000000000009"};
  // The index stops at 2, so further draws repeat the last id, while g_draws goes on counting the
  // calls.
  return id_of(ids[std::min(g_draws++, 2)]);
}

// A file blocks a name just as a folder does. The first draw meets the folder, the second meets
// the file and the third is free, which makes three draws and two warnings.
TEST_F(StorageRegistry, MintRedrawsOnCollisionWithFolderOrFile) {
  std::filesystem::create_directories(dir / "vaults" / kIdA);
  put_file(dir / "vaults" / kIdB, "plain file with a vault name");
  g_draws = 0;
  VaultId id = *mint_vault_dir(dir.path(), scripted_draw);
  EXPECT_EQ(vault_id_to_string(id), "01890a5d-ac96-7000-8000-000000000009");
  EXPECT_EQ(g_draws, 3);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].field("stage"), "vault_id_collision");
  EXPECT_EQ(g_events[0].level, LogLevel::Warn);
  EXPECT_FALSE(std::filesystem::exists(dir / "vaults" / vault_id_to_string(id)));  // not created here
}

// Returning false tells the generator that no random bytes were delivered.
bool failing_source(std::span<uint8_t>) { return false; }

TEST_F(StorageRegistry, FailingRandomSourceAnswersCsprngInsteadOfAnId) {
  const VaultId before = *new_uuid_v7();
  set_random_source_for_testing(failing_source);
  auto id = new_uuid_v7();
  auto minted = mint_vault_dir(dir.path());
  // The normal source is restored before the first assertion, because a fatal one leaves the test
  // at once and would let the failing source reach later tests.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), ProtocolError::Csprng);
  // Minting hands the error on instead of drawing again.
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error(), ProtocolError::Csprng);
  // The generator carries on in order once the source works again.
  auto after = new_uuid_v7();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, before);
}

TEST_F(StorageRegistry, SweepRemovesOnlyFileFreeVaultFolders) {
  const Path v = dir / "vaults";
  const std::string a(kIdA), b(kIdB);
  const std::string c = "01890a5d-ac96-7000-8000-000000000002";
  const std::string d = "01890a5d-ac96-7000-8000-000000000003";
  std::filesystem::create_directories(v / a / "notes" / "deep");       // only empty folders
  put_file(v / b / "notes" / "zero", "");                              // a zero-byte file stays
  std::filesystem::create_directories(v / "not-a-vault" / "x");        // never touched
  std::filesystem::create_directories(dir / "vault");                  // legacy never touched
  put_file(v / c / "vault.meta.tmp.0123456789abcdef", "interrupted");  // only a write leftover
  put_file(v / d / "vault.meta.tmp.0123456789abcdef", "interrupted");
  put_file(v / d / "vault.meta", "committed");
  put_file(v / "registry.json", "{}");
  sweep_vault_leftovers(dir.path());
  EXPECT_EQ(names_in(v), (std::vector<std::string>{b, d, "not-a-vault", "registry.json"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "vault"));
  EXPECT_EQ(get_file(v / d / "vault.meta"), "committed");
  // One event for each folder removed: A, which held only empty folders, and c, which held only a
  // leftover.
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].field("stage"), "vault_registry_sweep_empty_dir");
  EXPECT_EQ(g_events[0].target, "zuvo_core::vault_registry");
  sweep_vault_leftovers(dir / "nowhere");  // unlistable: nothing happens
}

}  // namespace
}  // namespace zuvo
