// bench-deps: zuvo_desktop_lib sqlite3
// note_create of 1, 4 and 16 MiB through the headless application (a created
// and unlocked vault, the real search indexer), against sealing the same bytes
// and writing them with fsync and rename, and against SQLite inserting the
// same text into an FTS5 table (its own durable commit) plus that sealed
// write. Creation should stay a flat multiple of the baselines as the size
// grows; compare the bytes_per_second columns.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/shell.h"

using namespace zuvo::desktop;
namespace fs = std::filesystem;

namespace {

// Letters, spaces and line breaks drawn at random: text with many distinct
// n-grams, the worst case for anything that looks at every substring.
std::string random_text(size_t bytes) {
  static constexpr char kAlphabet[] = "abcdefghij klmnop\n";
  std::string t;
  t.reserve(bytes);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  while (t.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    t.push_back(kAlphabet[x % (sizeof(kAlphabet) - 1)]);
  }
  return t;
}

class UnlockedApp {
 public:
  UnlockedApp() {
    char tmpl[] = "/tmp/zuvo-note-size-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    auto app = assemble_app(std::make_unique<HeadlessWindowLayer>(), AppFolders::from_environment(),
                            {"zuvo_headless"});
    if (!app) return;
    app_ = std::move(*app);
    quiet_ = std::fopen("/dev/null", "w");
    if (!setup_app(*app_, quiet_ ? quiet_ : stderr)) return;
    auto ticket = call("vault-creation|begin", {{"password", "bench password 1"}});
    if (!ticket) return;
    auto id = call("vault-creation|commit", {{"sessionToken", (*ticket)["session_token"]}});
    if (!id) return;
    ready_ = call("vault-unlock|unlock", {{"vaultId", *id}, {"password", "bench password 1"}}).has_value();
  }
  ~UnlockedApp() {
    if (app_) {
      on_run_event(*app_, RunEvent::ExitRequested);
      on_run_event(*app_, RunEvent::Exit);
    }
    app_.reset();
    if (quiet_) std::fclose(quiet_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ready() const { return ready_; }
  std::optional<Json> call(const std::string& cmd, Json args) {
    InvokeRequest req;
    req.identifier = "plugin:" + cmd;
    req.args = std::move(args);
    auto r = app_->invoke(req);
    if (!r) return std::nullopt;
    return *r;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::unique_ptr<App> app_;
  std::FILE* quiet_ = nullptr;  // the application's console, kept open while it runs
  bool ready_ = false;
};

// One application for the whole run: set up once a process, as the program is.
UnlockedApp& shared_app() {
  static UnlockedApp app;
  return app;
}

void BM_NoteCreateOfSize(benchmark::State& state) {
  UnlockedApp& app = shared_app();
  if (!app.ready()) {
    state.SkipWithError("could not create and unlock a vault");
    return;
  }
  const std::string text = random_text(size_t(state.range(0)) << 20);
  for (auto _ : state) {
    if (!app.call("notes|note_create", {{"plaintext", text}})) {
      state.SkipWithError("note_create failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The same bytes sealed as a note record, written to a temporary, flushed
// and renamed.
bool seal_and_write(const std::string& text, const fs::path& dir) {
  static const std::array<uint8_t, 32> key{7};
  static const zuvo::notes::ItemsKeyIdBytes kid{1};
  static const zuvo::notes::NoteId id = zuvo::notes::new_note_id();
  const auto tmp = (dir / "plain.tmp").string();
  const auto dst = (dir / "plain.zuv").string();
  auto sealed = zuvo::notes::seal_note_blob(
      key, kid, id, zuvo::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!sealed) return false;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, sealed->data(), sealed->size()) == static_cast<ssize_t>(sealed->size()) &&
                  ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok && std::rename(tmp.c_str(), dst.c_str()) == 0;
}

// The floor: the sealed write alone.
void BM_SealAndWriteOfSize(benchmark::State& state) {
  char tmpl[] = "/tmp/zuvo-note-size-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const std::string text = random_text(size_t(state.range(0)) << 20);
  for (auto _ : state) {
    if (!seal_and_write(text, dir)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A plain full-text store: SQLite inserts the text into an FTS5 table (one
// durable commit) and the sealed record is written as above.
void BM_Fts5InsertAndSealedWriteOfSize(benchmark::State& state) {
  char tmpl[] = "/tmp/zuvo-note-size-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const std::string text = random_text(size_t(state.range(0)) << 20);
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_open((dir / "fts.db").c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE VIRTUAL TABLE notes USING fts5(title, body)", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO notes(title, body) VALUES ('a note', ?1)", -1, &insert, nullptr) != SQLITE_OK) {
    state.SkipWithError("SQLite has no FTS5 table here");
  } else {
    for (auto _ : state) {
      sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      const bool inserted = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
      if (!inserted || !seal_and_write(text, dir)) {
        state.SkipWithError("insert or write failed");
        break;
      }
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_NoteCreateOfSize)->ArgName("MiB")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealAndWriteOfSize)->ArgName("MiB")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fts5InsertAndSealedWriteOfSize)->ArgName("MiB")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
