// bench-deps: zuvo_core
// note_update of a 3 KB note as the command runs it, for an "NC05" note that
// already has 1, 100 or 1,000 edits and for a "ZU01" note, against the plain
// durable write of the same bytes (write, fsync, rename, fsync of the
// folder). The two alternate within each iteration; "ratio" is the median
// update over the median plain write, and only the update is timed. The
// update refreshes the note's document in a search index as the program's
// does: the document is analysed and installed by a background worker after
// the update answered, and before the next plain write starts that install
// is waited for and the index read (outside the timing), so that no
// background work overlaps either.
// The update runs as in the program: on a loop like the core's, whose
// doorbell brings the blocking pool's answers back, with the local storage
// (not the tests' fault-injecting double).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "bench/note_corpus.h"
#include "core/loop_doorbell.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/search_sync_core/search_state.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "tests/core/notes/notes_fixture.h"

namespace {

using zuvo::notes::test::NotesVault;
using Clock = std::chrono::steady_clock;

// The program's search hooks, without the attachment texts (a vault with no
// attachments has none to refresh).
class IndexingHooks final : public zuvo::NoopHooks {
 public:
  void refresh_search_doc(std::string_view id, std::string_view title, std::string_view body) override {
    zuvo::search::refresh_note_document(search_, id, title, body);
  }
  void remove_search_doc(std::string_view id) override { zuvo::search::forget_note(search_, id); }
  // Waits until the background worker has installed the deferred documents
  // (the program's loop does not install them itself either), then reads
  // the index.
  bool settled() {
    {
      std::unique_lock held(search_.deferred_mu);
      search_.installs_ended.wait(held, [&] { return search_.installs_in_flight == 0; });
    }
    return zuvo::search::snapshot_pending_changes(search_).entries.size() == 1;
  }

 private:
  zuvo::search::SearchState search_;
};

// The core's loop as the program runs it: one io_context run by one thread,
// with a doorbell. Each call runs its command to the end on this thread.
class CoreLoop {
 public:
  zuvo::notes::NotesReply call(zuvo::notes::NotesContext& ctx, std::string_view command, const nlohmann::json& args) {
    std::optional<zuvo::notes::NotesReply> out;
    asio::co_spawn(io_, zuvo::notes::notes_commands().invoke(ctx, command, args),
                   [&](std::exception_ptr e, zuvo::notes::NotesReply r) {
                     if (!e) out.emplace(std::move(r));
                     io_.stop();
                   });
    io_.restart();
    io_.run();
    if (!out) return std::unexpected(nlohmann::ordered_json("the command threw"));
    return std::move(*out);
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  zuvo::LoopDoorbell bell_{io_};
};

std::string three_kb_note(int salt) {
  std::string t = "---\ntitle: Bench " + std::to_string(salt) + "\n---\n# Bench\n";
  while (t.size() < 3000) t += "Line of note text with a few words in it, number " + std::to_string(t.size()) + ".\n";
  t.resize(3000);
  return t;
}

bool durable_write(const std::string& dir, const zuvo::Bytes& bytes) {
  const std::string tmp = dir + "/plain.tmp", dst = dir + "/plain.zuv";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), dst.c_str()) != 0) return false;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool synced = ::fsync(dfd) == 0;
  ::close(dfd);
  return synced;
}

void update_against_plain_write(benchmark::State& state, bool nc05, int prior_edits) {
  NotesVault v(nc05, "note-update-bench");
  auto hooks = std::make_shared<IndexingHooks>();
  v.ctx.hooks = hooks;
  auto created = v.call("note_create", {{"plaintext", three_kb_note(0)}});
  if (!created) {
    state.SkipWithError("note_create failed");
    return;
  }
  const std::string id = created->get<std::string>();
  int salt = 0;
  for (int i = 0; i < prior_edits; ++i)
    if (!v.call("note_update", {{"noteId", id}, {"plaintext", three_kb_note(++salt)}})) {
      state.SkipWithError("note_update failed");
      return;
    }
  const std::string dir = v.notes().string();
  std::vector<double> updates, plains;
  CoreLoop loop;
  zuvo::notes::NotesContext ctx{v.ctx.state,          v.ctx.hooks,     zuvo::local_vault_io(), v.ctx.provider,
                                v.ctx.is_note_live,   v.ctx.device_actor_person_id, v.ctx.read_prefs,
                                v.ctx.check_event_note, v.ctx.only_vault};
  for (auto _ : state) {
    const zuvo::Bytes record = v.file(id);
    const auto p0 = Clock::now();
    const bool plain_ok = durable_write(dir, record);
    const auto p1 = Clock::now();
    const std::string text = three_kb_note(++salt);
    const auto u0 = Clock::now();
    auto r = loop.call(ctx, "note_update", {{"noteId", id}, {"plaintext", text}});
    const auto u1 = Clock::now();
    if (!plain_ok || !r || !hooks->settled()) {
      state.SkipWithError("write failed");
      break;
    }
    const double u = std::chrono::duration<double>(u1 - u0).count();
    state.SetIterationTime(u);
    updates.push_back(u);
    plains.push_back(std::chrono::duration<double>(p1 - p0).count());
  }
  const double base = zuvo::bench::median(plains);
  state.counters["plain_ms"] = base * 1e3;
  state.counters["update_ms"] = zuvo::bench::median(updates) * 1e3;
  state.counters["ratio"] = base > 0 ? zuvo::bench::median(updates) / base : 0;
  state.counters["record_kb"] = static_cast<double>(v.file(id).size()) / 1024.0;
}

void BM_Nc05Update(benchmark::State& state) { update_against_plain_write(state, true, static_cast<int>(state.range(0))); }
void BM_Zu01Update(benchmark::State& state) { update_against_plain_write(state, false, 1); }

BENCHMARK(BM_Nc05Update)->ArgName("prior_edits")->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zu01Update)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
