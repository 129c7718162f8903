// The frame every setter row runs, once for all rows: each row, with a valid
// argument from the case table, meets the same refusals, leaves the stored
// file as it was on each of them, and stamps clocks and calls the change hook
// exactly as its keys' classes say.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <fstream>
#include <thread>

#include "../prefs/prefs_fixture.h"
#include "../storage/storage_test_util.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/setters.h"
#include "core/plugins/prefs/view.h"
#include "setter_support.h"

namespace zuvo::prefs::test {
namespace {

using setters_test::json;

// Takes one writing case per setter row from the shared case table and runs it through run_setter
// on a PrefsVault that is locked, damaged or fresh, then compares the error text, the stored
// bytes, the log events and the hook's bump count. samples() builds that list and run_row() turns
// a reply into one string, so a loop over the rows needs a single comparison. Later tests pick
// commands by name to cover a contended lock, the size cap, a full disk and parallel runs. The
// last test runs no setter and compares shared_subset_bytes directly.
struct Sample {
  const SetterRow* row = nullptr;
  nlohmann::json args;
};

// One valid case a row: the first that writes and logs.
std::vector<Sample> samples() {
  std::vector<Sample> out;
  const json cases = setters_test::load_cases();
  for (const auto& row : cases["rows"]) {
    const SetterRow* r = find_setter(row["command"].get<std::string>());
    const json* pick = nullptr;
    // The first case without an error is kept as a fallback, and the first one that also logs
    // replaces it. With cases [error, log false, plain] the pick moves from the second to the
    // third; if the valid ones all have log false, the first of them stays.
    for (const auto& c : row["cases"]) {
      if (c.contains("args_error") || c.contains("error")) continue;
      if (!pick) pick = &c;
      if (!(c.contains("log") && c["log"] == false)) {
        pick = &c;
        break;
      }
    }
    // The pick points into `cases`, so the arguments are copied out before that goes away. The
    // trip through text turns ordered_json into the plain json type that Sample holds. A row with
    // no setter or no valid case is dropped here without a message, which the size comparison in
    // EveryRowHasAValidCase brings to light.
    if (r && pick) out.push_back({r, nlohmann::json::parse(setters_test::expand((*pick)["args"]).dump())});
  }
  return out;
}

std::string run_row(PrefsVault& v, const Sample& s) {
  auto r = run(run_setter(v.ctx, *s.row, s.args));
  return r ? std::string("ok") : r.error().dump();
}

bool is_device_local(std::string_view key) {
  // A key without a classification row counts as not device-local.
  const auto* row = prefs_classification::find_row(key);
  return row && row->klass.kind == prefs_classification::KeyClassKind::DeviceLocal;
}

TEST(SetterFrame, EveryRowHasAValidCase) {
  EXPECT_EQ(samples().size(), setter_rows().size());
  for (const auto& row : setter_rows()) EXPECT_TRUE(!row.command.empty() && !row.field.empty());
}

TEST(SetterFrame, EveryRowIsRefusedWithoutAnUnlockedVault) {
  PrefsVault v;
  v.lock();
  for (const auto& s : samples()) {
    // The grant reads the current exclusions first; that read fails too.
    const std::string want = s.row->command == "set_mcp_connection_grant" ? R"({"kind":"InvalidValue"})"
                                                                           : R"({"kind":"SlotNotUnlocked"})";
    EXPECT_EQ(run_row(v, s), want) << s.row->command;
  }
  // One vault serves the whole loop, so a missing file at the end shows that none of the rows
  // created it.
  EXPECT_FALSE(fs::exists(v.prefs_file()));
}

TEST(SetterFrame, EveryRowLeavesAnUnreadableDocumentByteForByte) {
  PrefsVault v;
  Key32 other = key_from(99);
  // The blob is well formed and carries this vault's hash, but is sealed under a different key, so
  // the refusal comes from opening it.
  v.put_bytes(*seal_prefs_blob(true, other.span(), v.hash(), default_prefs()));
  const Bytes before = v.file_bytes();
  // Capturing starts after the blob is in place, so the counts below cover the setter runs alone.
  LogCapture logs;
  size_t n = 0;
  for (const auto& s : samples()) {
    EXPECT_EQ(run_row(v, s), R"({"kind":"PrefsUnreadable"})") << s.row->command;
    ++n;
  }
  EXPECT_EQ(v.file_bytes(), before);
  EXPECT_EQ(logs.with_event("prefs_written").size(), 0u);
  EXPECT_EQ(logs.with_event("prefs_write_refused").size(), n);
  EXPECT_EQ(v.hooks->bumps.load(), 0);
}

TEST(SetterFrame, EveryRowRefusesABrokenVaultMeta) {
  PrefsVault v;
  // The temporary stream closes at the end of this statement, so the three bytes are on disk
  // before the first row reads them.
  std::ofstream(v.root() / "vault.meta", std::ios::binary | std::ios::trunc) << "ZUV";
  for (const auto& s : samples()) {
    const std::string want = s.row->command == "set_mcp_connection_grant" ? R"({"kind":"InvalidValue"})"
                                                                           : R"({"kind":"InvalidVaultMeta"})";
    EXPECT_EQ(run_row(v, s), want) << s.row->command;
  }
  // With the file gone rather than cut short, the expected answer changes from InvalidVaultMeta to
  // an Io error with NotFound.
  fs::remove(v.root() / "vault.meta");
  for (const auto& s : samples()) {
    if (s.row->command == "set_mcp_connection_grant") continue;
    EXPECT_EQ(run_row(v, s), R"({"detail":{"io_error_kind":"NotFound"},"kind":"Io"})") << s.row->command;
  }
  EXPECT_FALSE(fs::exists(v.prefs_file()));
}

// A device-local change stamps no clock and calls no hook; a shared one
// stamps `now` and calls the hook once, after the write.
TEST(SetterFrame, EveryRowStampsAndSignalsByItsKeysClasses) {
  for (const auto& s : samples()) {
    // Each row gets its own vault, because the bump count and the stored clocks would otherwise
    // carry over from the row before.
    PrefsVault v;
    v.clock.now_ms = 1'800'000'000'123;
    const Prefs before = default_prefs();
    ASSERT_EQ(run_row(v, s), "ok") << s.row->command;
    auto after = v.stored();
    // This command may succeed without a prefs document being stored, and then there is nothing to
    // compare.
    if (s.row->command == "set_device_name" && !after) continue;
    ASSERT_TRUE(after) << s.row->command;
    // Whether a hook call is due is worked out from the documents themselves, not from the case
    // table: the shared bytes either differ from the defaults or they don't.
    const bool shared_changed = shared_subset_bytes(*after) != shared_subset_bytes(before);
    EXPECT_EQ(v.hooks->bumps.load(), shared_changed ? 1 : 0) << s.row->command;
    for (const auto& [name, clock] : after->field_clocks) EXPECT_EQ(clock, 1'800'000'000'123u) << name;
    if (is_device_local(s.row->field)) {
      EXPECT_FALSE(shared_changed) << s.row->command;
      EXPECT_TRUE(after->field_clocks.empty()) << s.row->command;
    }
  }
}

TEST(SetterFrame, ActiveVaultChangingWhileWaitingForTheLockIsRefused) {
  PrefsVault v;
  v.add_vault(true, 0);  // a smaller id than the first vault's
  const Sample s{find_setter("set_favorites"), {{"order", {"n1"}}}};
  ASSERT_TRUE(s.row);
  Prefs a;
  a.favorites = {"kept"};
  v.store(a, 0);
  const Bytes before = v.file_bytes(0);

  asio::io_context io;
  // The test holds the write lock itself, so the setter has to suspend at a known point.
  auto held = prefs_write_lock().try_lock();
  ASSERT_TRUE(held);
  auto fut = asio::co_spawn(io, run_setter(v.ctx, *s.row, s.args), asio::use_future);
  io.poll();  // resolves the first vault's root, then waits for the lock
  // The active vault changes while the setter waits, after it has resolved its target and before
  // it may write.
  v.lock(0);
  v.unlock(1);
  held.release();
  LogCapture logs;
  // Runs the resumed setter to its end, so the future is ready when get() is called.
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"({"kind":"VaultTargetMismatch"})");
  EXPECT_EQ(v.file_bytes(0), before);
  EXPECT_FALSE(fs::exists(v.prefs_file(1)));
  ASSERT_EQ(logs.with_event("prefs_write_refused").size(), 1u);
  EXPECT_EQ(logs.with_event("prefs_write_refused")[0].field("reason"), "vault_target_mismatch");
}

TEST(SetterFrame, OverTheCapNothingIsWrittenAndSheddingIsCounted) {
  PrefsVault v;
  const SetterRow* text = find_setter("set_custom_theme");
  ASSERT_TRUE(text);
  v.store(default_prefs());
  const Bytes before = v.file_bytes();
  // The theme alone is longer than the 65,536-byte cap, so dropping clocks could not make the
  // document fit.
  auto too_big = run(run_setter(v.ctx, *text, {{"customTheme", std::string(70'000, 'c')}}));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().dump(), R"({"kind":"PrefsEncodeFailed"})");
  EXPECT_EQ(v.file_bytes(), before);

  // Removal clocks of sets go first, then entry clocks of map entries that
  // are gone; the clocks of present entries stay.
  Prefs bloated;
  // The set clocks run from 1000 to 1799 and the map clocks from 10 to 809. Shedding by age would
  // take the map clocks first, so the result below can only come from ordering by kind.
  for (int i = 0; i < 800; ++i) {
    bloated.field_clocks["spell_languages/lang-" + std::to_string(i)] = 1000 + i;
    bloated.field_clocks["item_colors/gone-" + std::to_string(i)] = 10 + i;
  }
  bloated.item_colors["kept"] = "red";
  // This is the oldest clock of all, yet it has to survive because its entry is present.
  bloated.field_clocks["item_colors/kept"] = 5;
  // The theme fills the document to just under the cap, with 200 bytes left for its own encoding.
  // It must be sized after the clocks are in, and the length so far must stay below 65,336 or the
  // unsigned subtraction wraps.
  bloated.custom_theme = std::string(65'536 - encoded_prefs_len(bloated) - 200, 't');
  v.store(bloated);
  LogCapture logs;
  // With at most 200 bytes spare, 30,000 more can fit only if clocks of nearly that size are
  // dropped.
  ASSERT_TRUE(run(run_setter(v.ctx, *text, {{"customTheme", std::string(bloated.custom_theme->size() + 30'000, 'u')}})));
  auto shed = logs.with_event("retained_clocks_shed");
  ASSERT_EQ(shed.size(), 1u);
  const uint64_t count = std::stoull(std::string(shed[0].field("count")));
  auto after = v.stored();
  ASSERT_TRUE(after);
  EXPECT_LE(encoded_prefs_len(*after), 65'536u);
  EXPECT_TRUE(after->field_clocks.contains("item_colors/kept"));
  size_t sets = 0, maps = 0;
  for (const auto& [name, clock] : after->field_clocks) {
    sets += name.starts_with("spell_languages/");
    maps += name.starts_with("item_colors/gone-");
  }
  // The logged count must equal the clocks that are gone: if 500 of the 1600 remain, it has to say
  // 1100.
  EXPECT_EQ(1600 - sets - maps, count);
  EXPECT_EQ(sets, 0u) << "set removal clocks go before map entry clocks";
  // Surviving map clocks show that shedding stops once the document fits.
  EXPECT_GT(maps, 0u);
  // Shedding changes field_clocks, so even a device-local write is synced.
  EXPECT_EQ(v.hooks->bumps.load(), 1);
}

TEST(SetterFrame, FullDiskAnswersNoSpaceAndKeepsTheFile) {
  const fs::path mnt = fs::temp_directory_path() / ("setters-tmpfs-" + std::to_string(::getpid()));
  fs::create_directories(mnt);
  // The callback reports through distinct return codes instead of gtest macros, so a final rc of
  // 3, for example, means the stored file changed.
  int rc = zuvo::test::with_small_tmpfs(mnt, "96k", [&] {
    // The standard library takes its temporary directory from TMPDIR, so this has to come before
    // the vault is built.
    setenv("TMPDIR", mnt.c_str(), 1);
    PrefsVault v;
    Prefs p;
    // The 96k mount holds 98,304 bytes. One document of over 50,000 fits, but a second copy
    // written beside it does not.
    p.custom_theme = std::string(50'000, 'k');
    v.store(p);
    const Bytes before = v.file_bytes();
    const SetterRow* row = find_setter("set_editor_vim_mode");
    auto r = run(run_setter(v.ctx, *row, {{"enabled", true}}));
    if (r) return 1;
    if (r.error().dump() != R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})") return 2;
    if (v.file_bytes() != before) return 3;
    if (fs::exists(v.root() / "vault.prefs.tmp")) return 4;
    return 0;
  });
  fs::remove_all(mnt);
  if (rc == zuvo::test::kChildSkip) GTEST_SKIP() << "cannot mount a small tmpfs here";
  EXPECT_EQ(rc, 0);
}

// Two hundred setters at once on one vault, of five kinds that each add an
// entry: every entry is there afterwards.
TEST(SetterFrame, TwoHundredSettersAtOnceLoseNoChange) {
  PrefsVault v;
  asio::thread_pool pool(4);
  std::vector<std::future<SetterReply>> replies;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    auto one = [](const std::string& v) { return nlohmann::json::array({v}); };
    // The 200 runs split evenly into 40 of each kind.
    switch (i % 5) {
      case 0:
        command = "set_keymap_binding";
        args["commandId"] = "cmd-" + n;
        args["chords"] = one("Mod-" + n);
        break;
      case 1:
        command = "set_calendar_setting";
        args["setting"] = "colours.cal-" + n;
        args["value"] = "c" + n;
        break;
      case 2:
        command = "set_spell_languages";
        args["mutation"]["add"] = one("lang-" + n);
        break;
      case 3:
        command = "set_deliberate_folders";
        args["mutation"]["add"] = one("Folder " + n);
        break;
      default:
        command = "set_periodic_note_setting";
        // The letter and the number of x's together keep the names distinct: 4 gives "pe" and one
        // x, while 134 gives "pe" and six.
        args["period"] = "p" + std::string(1, char('a' + i % 26)) + std::string(size_t(i / 26) + 1, 'x');
        args["setting"] = "format";
        args["value"] = n;
        break;
    }
    const SetterRow* row = find_setter(command);
    replies.push_back(asio::co_spawn(pool, run_setter(v.ctx, *row, args), asio::use_future));
  }
  for (auto& f : replies) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().dump();
  }
  // The pool's threads are finished before the document is read and before the vault is destroyed.
  pool.join();
  auto p = v.stored();
  ASSERT_TRUE(p);
  // A setter that wrote over a document read before another's write would leave one of these
  // counts below 40.
  EXPECT_EQ(p->keymap.size(), 40u);
  EXPECT_EQ(p->calendar_settings.size(), 40u);
  EXPECT_EQ(p->spell_languages.size(), 40u);
  EXPECT_EQ(p->deliberate_folders.size(), 40u);
  EXPECT_EQ(p->periodic_notes.size(), 40u);
}

// The provider key is shared, but the bytes that tell a synced change stand
// for it by its digest: a changed key is still a change.
TEST(SetterFrame, ProviderKeyIsNeverInTheSharedSubsetBytes) {
  Prefs a = default_prefs(), b = default_prefs();
  a.ai_provider_key = std::string("sk-subset-secret");
  // The two keys differ in their last letter alone, so a digest over just a part of the key would
  // be noticed.
  b.ai_provider_key = std::string("sk-subset-secreT");
  const Bytes ba = shared_subset_bytes(a);
  const std::string text(ba.begin(), ba.end());
  EXPECT_EQ(text.find("sk-subset"), std::string::npos);
  EXPECT_NE(ba, shared_subset_bytes(b));
  EXPECT_EQ(ba, shared_subset_bytes(clone_prefs(a)));
  EXPECT_NE(ba, shared_subset_bytes(default_prefs()));
}

}  // namespace
}  // namespace zuvo::prefs::test
