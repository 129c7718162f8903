// The search index against real vault folders: hydration from the notes on
// disk and from the snapshot plus delta chain, the persist step, the note
// hooks, the per-vault rule, the note search command, and a persist killed
// with SIGKILL in mid-write.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "search_fixtures.h"
#include "store_fixture.h"

// Drives the search index over temporary vault folders: notes go in through the notes commands, a
// Searcher hydrates and persists, and a later Searcher on the same folder shows what reached the
// disk. Each Searcher has its own SearchState but shares the runtime state, io and paths of its
// StoreVaults, so several of them act as successive sessions over the same files. Storing a note
// does not touch the index; a test calls saved() or forget_note afterwards, and that gives persist
// something to write. The crash pair runs this same binary twice, and an environment variable
// tells the child which folder to open.
extern char** environ;

namespace zuvo::store_test {
namespace {

using search::SearchHydrateOutcome;
using search::SearchState;
using search::SearchSyncContext;
using J = nlohmann::json;

// Carries the parent's base folder to the child process. ChildPersistsInALoop skips itself when it
// is unset, so an ordinary run of the whole binary does not enter the endless-looking loop.
constexpr const char* kCrashBaseEnv = "ZUVO_SEARCH_CRASH_BASE";

// Answers from the text alone: an embed mark gives exactly one attachment with a fixed id of 64
// "a" characters, whatever id the embed names, and a text without the mark gives none.
class CountingAttachments final : public search::AttachmentTextSource {
 public:
  std::vector<search::AttachmentText> backfill(std::string_view, std::string_view title, std::string_view text) override {
    if (text.find("![[att:") == std::string_view::npos) return {};
    return {{std::string(64, 'a'), std::string(title), "harbour crane manifest"}};
  }
  // Gives the same answer as backfill, so a test does not depend on which of the two the index
  // asks.
  std::vector<search::AttachmentText> resolve(std::string_view id, std::string_view title, std::string_view text) override {
    return backfill(id, title, text);
  }
};

// One search session. The context refers to this object's own search state, so a copy of ctx still
// works on the same index; the flush test relies on that.
struct Searcher {
  explicit Searcher(StoreVaults& v) : ctx{v.state, search, v.io, v.paths, {}} {}
  SearchHydrateOutcome hydrate() { return run(search::load_search_singleton(ctx)); }
  std::expected<search::PersistMode, search::SearchPersistError> persist() {
    return run(search::persist_active_search_index(ctx));
  }
  // Runs the real search command and sorts the ids, so that tests can compare without regard to
  // ranking. Duplicates are kept: a note returned twice fails a comparison with a single id. An
  // error reply gives an empty list, just as no match does.
  std::vector<std::string> hits(const std::string& query, const char* pass = "exact") {
    auto r = search::invoke_note_search(ctx.state, search, {{"query", query}, {"pass", pass}});
    std::vector<std::string> ids;
    if (r)
      for (const auto& h : *r) ids.push_back(h["note_id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // What the note hooks do after a note's text was stored.
  void saved(const std::string& id, const std::string& text) {
    // A text without a title is indexed under an empty one. The title is worked out the same way
    // for both calls.
    search::refresh_note_document(search, id, notes::extract_title(text).value_or(""), text);
    run(search::refresh_note_attachment_texts(ctx, id, notes::extract_title(text).value_or(""), text));
  }
  // Changes in the index that are not yet on disk. Counting them does not consume them, so a test
  // may ask repeatedly.
  std::size_t pending() { return search::snapshot_pending_changes(search).entries.size(); }

  // Declared before ctx because ctx is initialised from it; members are built in this order and
  // destroyed in reverse.
  SearchState search;
  SearchSyncContext ctx;
};

TEST(SearchSyncCommands, HydrationIndexesNotesAndPersistedIndexNeedsNoReread) {
  StoreVaults v;
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  const std::string n1 = v.create_note("# Harbour\n\nThe cranes unload timber at dawn.");
  const std::string n2 = v.create_note("# Orchard\n\nApples and pears ripen late.");
  {
    Searcher s(v);
    EXPECT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
    EXPECT_EQ(s.hits("timber"), std::vector<std::string>{n1});
    // With no snapshot on disk, both notes were read and indexed, so both wait to be written.
    EXPECT_EQ(s.pending(), 2u);
    auto p = s.persist();
    ASSERT_TRUE(p) << search::search_persist_reason(p.error());
    // The first persist has no snapshot to append to, so it writes a full one. It also leaves a
    // delta file beside it, as checked below.
    EXPECT_EQ(*p, search::PersistMode::Snapshot);
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_TRUE(fs::exists(a.root / "vault.search"));
    EXPECT_TRUE(fs::exists(a.root / "vault.search.delta"));
    // Nothing changed since the last persist, so this succeeds without writing.
    EXPECT_EQ(*s.persist(), search::PersistMode::Nothing);
  }
  // A new session: the snapshot covers both notes, nothing is re-indexed.
  Searcher again(v);
  EXPECT_EQ(again.hydrate(), SearchHydrateOutcome::Hydrated);
  // Zero pending entries is the proof that the notes were not read again: a re-index would have
  // left 2, as in the first session.
  EXPECT_EQ(again.pending(), 0u);
  EXPECT_EQ(again.hits("pears"), std::vector<std::string>{n2});
  // A note saved outside this session's index is picked up by its nonce.
  ASSERT_TRUE(v.update_note(n2, "# Orchard\n\nPlums now."));
  Searcher third(v);
  EXPECT_EQ(third.hydrate(), SearchHydrateOutcome::Hydrated);
  // Of the two notes just n2 differs from the snapshot, so one entry is pending; n1 is taken over
  // as it was.
  EXPECT_EQ(third.pending(), 1u);
  EXPECT_EQ(third.hits("plums"), std::vector<std::string>{n2});
  EXPECT_TRUE(third.hits("pears").empty());
}

// Puts an edit, a deletion and an addition on top of a snapshot, one delta each, and loads that
// chain. Then both index files are removed so that another session must rebuild from the notes,
// and the two indices have to be equal.
TEST(SearchSyncCommands, SnapshotPlusDeltaChainEqualsFullReindex) {
  StoreVaults v;
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(v.create_note("# Note " + std::to_string(i) + "\n\nword" + std::to_string(i) + " shared text"));
  Searcher s(v);
  ASSERT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
  ASSERT_EQ(*s.persist(), search::PersistMode::Snapshot);

  // The text has an embed although ctx has no attachment source, so the chain and the rebuild must
  // also agree on such a note.
  const std::string edited = "# Note 1\n\nrewritten with ![[att:" + std::string(64, 'a') + "]] inside";
  ASSERT_TRUE(v.update_note(ids[1], edited));
  s.saved(ids[1], edited);
  ASSERT_EQ(*s.persist(), search::PersistMode::Delta);
  ASSERT_TRUE(v.notes_call("note_delete", {{"noteId", ids[2]}}));
  // The deletion is made twice, in the store and in the index. Without the first, the rebuild
  // would still find the note; without the second, nothing would be pending for the delta.
  search::forget_note(s.search, ids[2]);
  ASSERT_EQ(*s.persist(), search::PersistMode::Delta);
  const std::string added_text = "# Added\n\nlate arrival";
  const std::string added = v.create_note(added_text);
  s.saved(added, added_text);
  ASSERT_EQ(*s.persist(), search::PersistMode::Delta);
  const auto status = search::search_sync_status(s.search);
  ASSERT_TRUE(status);
  // After three appends the recorded length must equal the size of the whole delta file, not that
  // of the last append.
  EXPECT_EQ(status->length, fs::file_size(a.root / "vault.search.delta"));

  Searcher from_chain(v);
  ASSERT_EQ(from_chain.hydrate(), SearchHydrateOutcome::Hydrated);
  EXPECT_EQ(from_chain.pending(), 0u) << "the chain covers every note";
  // Loading the chain must restore the same status as the session that wrote it, length included.
  EXPECT_EQ(search::search_sync_status(from_chain.search), status);

  // With both files gone the notes folder is the sole source. It holds six notes again: 6 created,
  // 1 deleted, 1 added.
  fs::remove(a.root / "vault.search");
  fs::remove(a.root / "vault.search.delta");
  Searcher full(v);
  ASSERT_EQ(full.hydrate(), SearchHydrateOutcome::Hydrated);
  EXPECT_EQ(search::testing::view_of(search::snapshot_search_index(from_chain.search)),
            search::testing::view_of(search::snapshot_search_index(full.search)));
  EXPECT_EQ(from_chain.hits("rewritten"), std::vector<std::string>{ids[1]});
  EXPECT_TRUE(from_chain.hits("word2").empty());
  EXPECT_EQ(from_chain.hits("arrival"), std::vector<std::string>{added});
}

TEST(SearchSyncCommands, AttachmentTextsComeFromTheInjectedSource) {
  StoreVaults v;
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  const std::string id = v.create_note("# Scan\n\n![[att:" + std::string(64, 'a') + "]]");
  Searcher s(v);
  // Set before hydrate, since hydration already collects the attachment texts.
  s.ctx.attachments = [](const search::AttachmentSourceVault&) { return std::make_unique<CountingAttachments>(); };
  ASSERT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
  // Calls the command directly because hits() returns just the note ids and the attachment id is
  // checked here.
  auto r = search::invoke_note_search(v.state, s.search, {{"query", "manifest"}});
  ASSERT_TRUE(r);
  // "manifest" occurs in the source's text and not in the note, so this one hit must come from the
  // attachment document.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["note_id"], id);
  EXPECT_EQ((*r)[0]["attachment_id"], std::string(64, 'a'));
  // Without a source, a refresh clears the note's attachment documents.
  s.ctx.attachments = nullptr;
  s.saved(id, "# Scan\n\nno more embeds");
  EXPECT_TRUE(s.hits("manifest").empty());
}

TEST(SearchSyncCommands, PersistWithVaultBActiveNeverWritesVaultA) {
  StoreVaults v;
  const TestVault a = v.make_vault(1);
  // The second vault gets the "ZUV1" form of the meta, so hydration and persist are also run on
  // that layout.
  const TestVault b = v.make_vault(2, false);
  v.unlock(a);
  const std::string secret = v.create_note("# Ledger\n\nzeppelin accounts");
  Searcher s(v);
  ASSERT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
  ASSERT_TRUE(s.persist());
  // Both files are kept byte for byte before A gets its pending change, so any later write to A
  // that alters them shows up.
  const Bytes a_snapshot = read_bytes(a.root / "vault.search");
  const Bytes a_delta = read_bytes(a.root / "vault.search.delta");
  s.saved(secret, "# Ledger\n\nzeppelin accounts, page two");

  // B displaces A without a lock: A's pending change is not written to B.
  v.unlock(b);
  auto refused = s.persist();
  ASSERT_FALSE(refused);
  // The index still belongs to A while B is active. Persist must refuse, because otherwise A's
  // text would land in B's folder.
  EXPECT_EQ(refused.error(), search::SearchPersistError::VaultMismatch);
  EXPECT_FALSE(fs::exists(b.root / "vault.search"));
  EXPECT_EQ(read_bytes(a.root / "vault.search"), a_snapshot);
  EXPECT_EQ(read_bytes(a.root / "vault.search.delta"), a_delta);

  // B's hydration drops A's index before anything of B is searched.
  ASSERT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
  EXPECT_TRUE(s.hits("zeppelin").empty());
  const std::string mine = v.create_note("# Mine\n\nzeppelin of B");
  s.saved(mine, "# Mine\n\nzeppelin of B");
  ASSERT_TRUE(s.persist());
  EXPECT_EQ(read_bytes(a.root / "vault.search"), a_snapshot);
  EXPECT_EQ(read_bytes(a.root / "vault.search.delta"), a_delta);
  Searcher fresh(v);
  ASSERT_EQ(fresh.hydrate(), SearchHydrateOutcome::Hydrated);
  // Both vaults contain "zeppelin", so an entry of A that leaked into B's files would appear here
  // as a second id.
  EXPECT_EQ(fresh.hits("zeppelin"), std::vector<std::string>{mine});
}

TEST(SearchSyncCommands, OutcomesWithoutVaultOrMeta) {
  StoreVaults v;
  Searcher s(v);
  EXPECT_EQ(s.hydrate(), SearchHydrateOutcome::SlotNotUnlocked);
  // An empty set of changes is answered before the slot is looked at, so no vault is needed.
  EXPECT_EQ(*s.persist(), search::PersistMode::Nothing) << "nothing pending needs no vault";
  // One pending change is enough to make persist need an unlocked vault, and it stays pending
  // through all the failures below.
  search::upsert_note_document(s.search, "n", "t", "b");
  EXPECT_EQ(s.persist().error(), search::SearchPersistError::SlotNotUnlocked);

  const TestVault a = v.make_vault(1);
  v.unlock(a);
  fs::remove(a.root / "vault.meta");
  // A missing meta file is a read failure, and it is reported the same way by hydration and
  // persist.
  EXPECT_EQ(s.hydrate(), SearchHydrateOutcome::Io);
  EXPECT_EQ(s.persist().error(), search::SearchPersistError::Io);
  // The file can now be read but holds three bytes, so the reason moves from Io to
  // InvalidVaultMeta.
  write_bytes(a.root / "vault.meta", ByteView(reinterpret_cast<const uint8_t*>("ZUV"), 3));
  EXPECT_EQ(s.hydrate(), SearchHydrateOutcome::InvalidVaultMeta);
  EXPECT_EQ(s.persist().error(), search::SearchPersistError::InvalidVaultMeta);
  EXPECT_FALSE(fs::exists(a.root / "vault.search"));
  EXPECT_EQ(s.pending(), 1u) << "a failed persist keeps its changes";

  // An application folder that cannot be found is its own reason, for the
  // hydration and the persist alike.
  InertPathProvider nowhere;
  // Uses the same search state as s with a different path provider, so the last check on
  // s.pending() also covers this refused persist.
  SearchSyncContext lost{v.state, s.search, v.io, nowhere, {}};
  EXPECT_EQ(run(search::load_search_singleton(lost)), SearchHydrateOutcome::VaultDirUnresolved);
  const auto skipped = run(search::persist_active_search_index(lost));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(search::search_persist_reason(skipped.error()), "vault_dir_resolution_failed");
  EXPECT_EQ(s.pending(), 1u);
}

// Milliseconds of the steady clock. The flush gets its time from here and steady_wait compares
// with it, so both must use one clock.
uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
asio::awaitable<void> steady_wait(uint64_t due) {
  const uint64_t now = steady_ms();
  // A due time already past gives a zero wait. The comparison is needed because the values are
  // unsigned: due 100 at now 130 would otherwise wrap to a huge delay.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(due > now ? due - now : 0));
  co_await timer.async_wait(asio::use_awaitable);
}
// The steady wait, counted: the flush waits once before each tick, so a
// count of n means n - 1 ticks have run to their end.
asio::awaitable<void> counted_wait(std::atomic<int>* waits, uint64_t due) {
  // Counted before the suspension, so the number goes up as soon as a wait begins, not when it
  // ends.
  waits->fetch_add(1);
  co_await steady_wait(due);
}

TEST(SearchSyncCommands, FlushPersistsOnlyWhileUnlockedAndChanged) {
  using namespace std::chrono_literals;
  StoreVaults v;
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  const std::string id = v.create_note("# Kept\n\nquayside");
  v.lock(a);
  Searcher s(v);
  // Gives the index something to write, so that a missing snapshot is due to the locked vault and
  // not to an empty list of changes.
  search::upsert_note_document(s.search, "loose", "t", "b");
  // A copy of the context that still refers to s.search, so what the flush persists can be
  // observed through s.
  auto ctx = std::make_shared<SearchSyncContext>(s.ctx);
  asio::io_context io;
  std::atomic<int> waits{0};
  search::SearchFlushClock clock{steady_ms, [&waits](uint64_t due) { return counted_wait(&waits, due); }};
  asio::co_spawn(io, search::periodic_search_flush([ctx] { return ctx; }, 20ms, std::move(clock)), asio::detached);
  std::thread runner([&] { io.run(); });

  // Three ticks run with no vault unlocked.
  const auto ticked = std::chrono::steady_clock::now() + 10s;
  while (waits.load() < 4 && std::chrono::steady_clock::now() < ticked) std::this_thread::sleep_for(10ms);
  // Four waits mean three finished ticks. The loop above gives up after 10 seconds, so a flush
  // that stalls fails here instead of hanging.
  EXPECT_GE(waits.load(), 4);
  EXPECT_FALSE(fs::exists(a.root / "vault.search")) << "no vault unlocked: no persist";
  EXPECT_FALSE(search::search_index_is_persisted(s.search));

  v.unlock(a);
  // Leaves the note pending while the flush keeps ticking; no persist is called by hand, so the
  // snapshot must come from the flush.
  EXPECT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!search::search_index_is_persisted(s.search) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(search::search_index_is_persisted(s.search));
  EXPECT_TRUE(fs::exists(a.root / "vault.search"));
  // Stop comes before join: run() does not return while the flush has a wait outstanding. After
  // the join nothing writes any more, and the next session reads settled files.
  io.stop();
  runner.join();
  Searcher next(v);
  ASSERT_EQ(next.hydrate(), SearchHydrateOutcome::Hydrated);
  EXPECT_EQ(next.pending(), 0u);
  EXPECT_EQ(next.hits("quayside"), std::vector<std::string>{id});
}

TEST(SearchSyncCommands, NoteSearchArguments) {
  StoreVaults v;
  // A bare state is enough, as the command takes the runtime state and the index and no folder.
  SearchState search;
  search::upsert_note_document(search, "n1", "Harbour", "cranes");
  EXPECT_EQ(*search::invoke_note_search(v.state, search, {{"query", "cranes"}}), J::array())
      << "no vault unlocked: nothing is searched";
  // In turn: no query, a query that is not a string, and a pass that is not a string. Each must be
  // an error, unlike the locked case above, which is an empty result.
  for (const J& args : {J::object(), J({{"query", 3}}), J({{"query", "x"}, {"pass", 1}})}) {
    auto r = search::invoke_note_search(v.state, search, args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_TRUE(r.error().is_string());
  }
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  // A null pass is accepted, whereas the number above was refused.
  auto r = search::invoke_note_search(v.state, search, {{"query", "cranes"}, {"pass", nullptr}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["note_id"], "n1");
  // A hit in the note itself carries a null attachment id; attachment hits carry the real one.
  EXPECT_TRUE((*r)[0]["attachment_id"].is_null());
  EXPECT_TRUE((*r)[0]["matched_in"]["body"].get<bool>());
}

// Note i carries "steady<i>" and a generation marker "gen<n>x". The search
// expands its last word as a prefix, so the closing "x" keeps one marker from
// matching another ("gen1" would also find "gen14"). Note i only ever holds
// generations n with n % note count == i, so no two notes share a marker,
// whichever round left them behind.
std::string crash_text(std::size_t i, int gen) {
  std::string filler;
  // Adds 3520 bytes: 50 distinct words of 440 bytes together, repeated 8 times. They are the same
  // in all notes, so they cannot tell one note from another.
  for (int w = 0; w < 400; ++w) filler += "filler" + std::to_string(w % 50) + " ";
  return "# Note\n\nsteady" + std::to_string(i) + " gen" + std::to_string(gen) + "x " + filler;
}

// Child side of the crash test: saves notes and persists until it is killed.
TEST(SearchSyncCrash, ChildPersistsInALoop) {
  const char* base = std::getenv(kCrashBaseEnv);
  if (!base) GTEST_SKIP() << "runs only as the child of SearchSyncCrash.KillDuringPersist";
  // Opens the parent's folder without owning it, so a child that ends early on a failed assertion
  // does not delete the notes.
  StoreVaults v{fs::path(base)};
  // Derives the same ids and keys from the seed that the parent used, without writing a meta file.
  const TestVault a = v.describe(1);
  v.unlock(a);
  Searcher s(v);
  ASSERT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(a.root / "notes"))
    if (e.path().extension() == ".zuv") ids.push_back(e.path().stem().string());
  // The parent sorts its ids as well, so position i means the same note in both processes, and the
  // text written for i goes to the right one.
  std::sort(ids.begin(), ids.end());
  for (int gen = 1; gen < 1000000; ++gen) {
    // The notes take turns: with four of them, generation 5 goes to note 1 and generation 8 to
    // note 0.
    const std::size_t i = static_cast<std::size_t>(gen) % ids.size();
    const std::string text = crash_text(i, gen);
    ASSERT_TRUE(v.update_note(ids[i], text));
    s.saved(ids[i], text);
    ASSERT_TRUE(s.persist());
    // Written after a finished persist, so its existence tells the parent that the loop is
    // running. The temporary stream closes at the end of the statement, which flushes it.
    std::ofstream(fs::path(base) / "progress") << gen;
  }
}

// kill -9 at random moments of a stream of note saves and persists (delta
// appends and snapshot rewrites): the vault hydrates afterwards and every
// note is found by the text its file holds.
TEST(SearchSyncCrash, KillDuringPersist) {
  // The explicit string_view selects the constructor that takes a name; a bare literal converts to
  // a path just as well and would be ambiguous.
  StoreVaults v(std::string_view("search-crash"));
  const TestVault a = v.make_vault(1);
  v.unlock(a);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(v.create_note("# Note"));
  // The texts depend on the sorted position, which is known once all ids exist. That is why the
  // notes are created with a stub and filled in the next line, with generations 0 to 3.
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(v.update_note(ids[i], crash_text(i, static_cast<int>(i))));
  {
    Searcher s(v);
    ASSERT_EQ(s.hydrate(), SearchHydrateOutcome::Hydrated);
    ASSERT_TRUE(s.persist());
  }
  // A fixed seed gives the same series of delays in each run; the exact point where a kill lands
  // still varies with scheduling.
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    // Removes the mark of the previous child, or the wait below would end before the new one has
    // persisted anything.
    fs::remove(v.base / "progress");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SearchSyncCrash.ChildPersistsInALoop";
    // A named string, because envp stores a raw pointer into it that must stay valid until
    // posix_spawn returns. The same goes for filter and self.
    std::string base_kv = std::string(kCrashBaseEnv) + "=" + v.base.string();
    std::vector<char*> envp;
    // The child gets the parent's whole environment plus the one variable. Both arrays must end
    // with a null pointer.
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(base_kv.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 is success.
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(v.base / "progress") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Up to 0.6 seconds more, so the kill falls at different points of saving, appending and
    // rewriting.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 600000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing writes to the folder while the next session
    // hydrates.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that skipped, failed an assertion or finished its loop exits without a signal, and
    // the round would then have tested no crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;

    Searcher after(v);
    ASSERT_EQ(after.hydrate(), SearchHydrateOutcome::Hydrated) << "round " << round;
    std::vector<std::string> texts, markers;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The expected text is read back from the note files, since the kill may fall between
      // storing a note and persisting the index.
      auto text = v.notes_call("note_read", {{"noteId", ids[i]}});
      ASSERT_TRUE(text) << "round " << round;
      texts.push_back(text->get<std::string>());
      const std::string& t = texts.back();
      const auto at = t.find(" gen");
      ASSERT_NE(at, std::string::npos);
      // Takes the word after the space at "at". In " gen7x filler" with at = 0 the next space is
      // at 6, so the length is 6 - 0 - 1 = 5 and the marker is "gen7x".
      markers.push_back(t.substr(at + 1, t.find(' ', at + 1) - at - 1));
    }
    std::string on_disk;
    for (const auto& m : markers) on_disk += m + " ";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& t = texts[i];
      // Seven characters are "steady" and one digit, which is enough for positions 0 to 3.
      EXPECT_EQ(after.hits(t.substr(t.find("steady"), 7)), std::vector<std::string>{ids[i]}) << "round " << round;
      // Finds the newest stored generation even if its persist was cut short, because hydration
      // must pick up a note that differs from the index.
      EXPECT_EQ(after.hits(markers[i]), std::vector<std::string>{ids[i]})
          << markers[i] << " round " << round << "; markers on disk: " << on_disk;
    }
    // Persisting must work on whatever the killed child left behind, and the next child starts
    // from the result.
    ASSERT_TRUE(after.persist()) << "round " << round;
  }
}

}  // namespace
}  // namespace zuvo::store_test
