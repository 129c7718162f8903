// bench-deps: zuvo_core SQLite::SQLite3
// Full-text search on a generated corpus (10,000 notes of about 3 KB):
// index build, query latency (p50/p95) beside SQLite FTS5 with bm25 on the
// same corpus and queries, the note search command as the interface calls
// it against FTS5 in one interleaved run (its p95 ratio), snapshot size,
// hydration with and without a snapshot, and one note re-indexed in the full
// index against the same in an index of that note alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/search/persist/search_snapshot.h"
#include "core/search/search_index.h"
#include "core/session/state.h"
#include "core/task.h"

namespace {

using namespace zuvo::search;

constexpr int kNotes = 10'000;
// A lower bound for a note's body: words are added until it is reached, so the last word and its
// separator may go past it.
constexpr std::size_t kNoteBytes = 3'000;
constexpr int kQueries = 400;

struct Corpus {
  std::vector<std::string> words;
  std::vector<DocumentToIndex> notes;
  std::vector<std::string> queries;
};

// Without the word list the stream yields no lines, and 20,000 random words of 3 to 10 letters
// from a fixed seed take its place. The corpus therefore depends on whether the machine has the
// list, and timings from two machines compare only if both do or both do not.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::ifstream voc("/usr/share/snowball/data/english/voc.txt");
  std::string w;
  while (std::getline(voc, w))
    if (w.size() >= 3) words.push_back(w);
  if (words.size() < 1000) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20'000; ++i) {
      std::string s;
      const int len = 3 + static_cast<int>(rng() % 8);
      for (int k = 0; k < len; ++k) s += static_cast<char>('a' + rng() % 26);
      words.push_back(s);
    }
  }
  // A few accented words so the folded aliases have work to do.
  for (const char* a : {"caf\u00E9", "na\u00EFve", "r\u00E9sum\u00E9", "\u00FCber", "stra\u00DFe"})
    words.push_back(a);
  return words;
}

// Built once, on the first call, and kept until the process ends. Both the engine and SQLite read
// this one object, and the fixed seed gives the same notes and queries in each run with the same
// word list and standard library.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.words = vocabulary();
    std::mt19937_64 rng(42);
    // Zipf-like: word rank r drawn with weight 1 / (r + 10).
    std::vector<double> weights(c.words.size());
    // Rank 0 gets weight 1/10 and rank 90 gets 1/100, so the first word is drawn ten times as
    // often as the ninety-first.
    for (std::size_t r = 0; r < weights.size(); ++r) weights[r] = 1.0 / (static_cast<double>(r) + 10.0);
    // Ties ranks to words at random. Otherwise frequency would follow the order of the list, and
    // the accented words, which vocabulary() appends last, would be the rarest.
    std::shuffle(c.words.begin(), c.words.end(), rng);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    for (int i = 0; i < kNotes; ++i) {
      DocumentToIndex d;
      // Adding i to a twelve-digit number keeps the last group at twelve digits, so each key has
      // the length and shape of a UUID: note 42 ends in 100000000042.
      d.key = "0190a000-0000-7000-8000-" + std::to_string(100000000000 + i);
      for (int t = 0; t < 4; ++t) d.title += (t ? " " : "") + c.words[pick(rng)];
      while (d.body.size() < kNoteBytes) {
        d.body += c.words[pick(rng)];
        d.body += (rng() % 12 == 0) ? ".\n" : " ";
      }
      c.notes.push_back(std::move(d));
    }
    // One to three words; the last one cut to a prefix of 3 or more letters.
    for (int q = 0; q < kQueries; ++q) {
      const int n = 1 + static_cast<int>(rng() % 3);
      std::string query;
      for (int k = 0; k < n; ++k) {
        std::string w = c.words[pick(rng)];
        // For a word of 10 bytes the length is 3 + (0 to 6), that is 3 to 9, so a cut word loses
        // at least one byte. Words of 3 or 4 bytes stay whole.
        if (k == n - 1 && w.size() > 4) w = w.substr(0, 3 + rng() % (w.size() - 3));
        query += (k ? " " : "") + w;
      }
      c.queries.push_back(query);
    }
    return c;
  }();
  return c;
}

SearchIndex build_index() {
  SearchIndex index;
  index_documents(index, corpus().notes);
  return index;
}

// One shared index, built on the first call. Benchmarks fetch it before their loop so that
// building it is not timed, and one that changes the index must take a copy.
const SearchIndex& built_index() {
  static const SearchIndex index = build_index();
  return index;
}

// Takes the samples by value because it sorts them; they must not be empty. With 400 queries in 3
// iterations there are 1,200 samples, so p50 is the sorted element at index 600, p95 at 1140 and
// p99 at 1188. "hits" is the sum over all iterations, not a figure for one query.
void report_latencies(benchmark::State& state, std::vector<double> micros, std::size_t hits) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
  state.counters["p99_us"] = at(0.99);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_IndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto index = build_index();
    state.counters["terms"] = static_cast<double>(index.terms.size());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QueryZuvo(benchmark::State& state) {
  const auto& index = built_index();
  std::vector<double> micros;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& q : corpus().queries) {
      const auto t0 = std::chrono::steady_clock::now();
      // The limit of 50 matches the LIMIT 50 of the SQL queries below, so both sides return
      // results of the same greatest size.
      auto r = exact_pass(index, q, 50);
      const auto t1 = std::chrono::steady_clock::now();
      hits += r.size();
      // Each query is timed by its own pair of clock readings, since the library's time covers a
      // whole pass over the queries and could not give percentiles.
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  report_latencies(state, std::move(micros), hits);
}
BENCHMARK(BM_QueryZuvo)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Fts {
  sqlite3* db = nullptr;
  Fts() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE VIRTUAL TABLE notes USING fts5(key UNINDEXED, title, body, "
                 "tokenize='unicode61 remove_diacritics 2');",
                 nullptr, nullptr, nullptr);
    // One transaction around all the inserts spares SQLite a commit for each note.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO notes(key, title, body) VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (const auto& d : corpus().notes) {
      // SQLITE_STATIC tells SQLite not to copy the text, so it has to outlive the statement's use
      // of it. The corpus is static and is not changed after it is built, which meets that.
      sqlite3_bind_text(ins, 1, d.key.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, d.title.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, d.body.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // sqlite3_close refuses while a prepared statement is still open, so the benchmarks finalize
  // theirs at the end of their run.
  ~Fts() { sqlite3_close(db); }
};

// "w1 w2 pre" -> "\"w1\" \"w2\" \"pre\"*": every word required, the last a prefix.
std::string fts_query(const std::string& q) {
  // For "red ca" the first turn takes characters 0 to 2 and moves start to 4; the second finds no
  // space and takes the rest, giving "red" "ca"* in quotes. Quoting matters for words with an
  // apostrophe, which FTS5 would reject as bare words.
  std::string out;
  std::size_t start = 0;
  while (start < q.size()) {
    auto end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    if (!out.empty()) out += ' ';
    out += '"' + q.substr(start, end - start) + '"';
    start = end + 1;
  }
  return out + "*";
}

void BM_QueryFts5Bm25(benchmark::State& state) {
  static Fts fts;
  sqlite3_stmt* stmt = nullptr;
  // The bm25 weights follow the column order: 0 for the key, 3 for the title, 1 for the body. FTS5
  // gives better matches lower scores, so the ascending order puts the best first.
  sqlite3_prepare_v2(fts.db,
                     "SELECT key, bm25(notes, 0.0, 3.0, 1.0) AS s FROM notes WHERE notes MATCH ? "
                     "ORDER BY s LIMIT 50",
                     -1, &stmt, nullptr);
  std::vector<double> micros;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& q : corpus().queries) {
      const std::string match = fts_query(q);
      const auto t0 = std::chrono::steady_clock::now();
      sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) ++hits;
      // The reset is part of the timed work: without it the statement could not take the next
      // query's binding.
      sqlite3_reset(stmt);
      const auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  sqlite3_finalize(stmt);
  report_latencies(state, std::move(micros), hits);
}
BENCHMARK(BM_QueryFts5Bm25)->Unit(benchmark::kMillisecond)->Iterations(3);

// Uses the same index rule as report_latencies and likewise needs at least one sample. It sorts a
// copy, so it can be called repeatedly on the same vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// The command's whole path (argument reading, the unlocked check, the index
// lock, both passes, the reply) against FTS5 on each query in turn.
void BM_NoteSearchCommandVsFts5(benchmark::State& state) {
  static Fts fts;
  zuvo::VaultRuntimeState runtime;
  {
    // The slot is installed without keys; it is there so that the command's unlocked check finds a
    // vault open.
    zuvo::UnlockedSlot slot;
    std::array<std::uint8_t, 16> id{0x01, 0x8f, 0x10, 0x20, 0x30, 0x40, 0x70, 0x11, 0x80, 1, 2, 3, 4, 5, 6, 7};
    zuvo::block_on(runtime.install_unlocked_slot(zuvo::VaultId::from(id), std::move(slot)));
  }
  SearchState search;
  install_search_index(search, built_index(), std::nullopt);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(fts.db,
                     "SELECT key, bm25(notes, 0.0, 3.0, 1.0) AS s FROM notes WHERE notes MATCH ? "
                     "ORDER BY s LIMIT 50",
                     -1, &stmt, nullptr);
  std::vector<double> ours, theirs;
  std::size_t hits = 0, fts_hits = 0;
  for (auto _ : state) {
    for (const auto& q : corpus().queries) {
      const nlohmann::json args = {{"query", q}};
      auto t0 = std::chrono::steady_clock::now();
      auto reply = invoke_note_search(runtime, search, args);
      // The clock stops while the reply is still alive, so freeing it is not counted. The
      // arguments are likewise built before the clock starts.
      auto t1 = std::chrono::steady_clock::now();
      if (!reply) state.SkipWithError("note_search failed");
      hits += reply ? reply->size() : 0;
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

      const std::string match = fts_query(q);
      t0 = std::chrono::steady_clock::now();
      sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) ++fts_hits;
      sqlite3_reset(stmt);
      t1 = std::chrono::steady_clock::now();
      theirs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  sqlite3_finalize(stmt);
  const double p95 = percentile(ours, 0.95), fts_p95 = percentile(theirs, 0.95);
  state.counters["p50_us"] = percentile(ours, 0.50);
  state.counters["p95_us"] = p95;
  state.counters["fts5_p50_us"] = percentile(theirs, 0.50);
  state.counters["fts5_p95_us"] = fts_p95;
  // Below 1 the command is faster than FTS5 at the 95th percentile. The library's own time for
  // this benchmark covers both engines together, so the counters are what to read.
  state.counters["p95_ratio"] = p95 / fts_p95;
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["fts5_hits"] = static_cast<double>(fts_hits);
}
BENCHMARK(BM_NoteSearchCommandVsFts5)->Unit(benchmark::kMillisecond)->Iterations(3);

// Gives the snapshot one manifest entry for each note, so its size includes the manifest. The
// nonces are all alike, as nothing here compares them.
Manifest manifest_for_corpus() {
  Manifest m;
  zuvo::wire::Nonce n{};
  for (const auto& d : corpus().notes) m.emplace(d.key, n);
  return m;
}

void BM_SnapshotEncode(benchmark::State& state) {
  const auto& index = built_index();
  const auto manifest = manifest_for_corpus();
  std::size_t size = 0;
  for (auto _ : state) {
    // Measures the plaintext encoding alone; sealing it and writing it to disk are not part of the
    // figure.
    const auto bytes = encode_search_snapshot_plaintext(manifest, index);
    size = bytes.size();
  }
  state.counters["snapshot_bytes"] = static_cast<double>(size);
  // 10,000 * 3,000 = 30,000,000 bytes, slightly under the real corpus, because titles and the
  // overshoot of the bodies are left out.
  state.counters["corpus_bytes"] = static_cast<double>(kNotes * kNoteBytes);
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HydrateFromSnapshot(benchmark::State& state) {
  const auto bytes = encode_search_snapshot_plaintext(manifest_for_corpus(), built_index());
  for (auto _ : state) {
    auto loaded = decode_search_snapshot_plaintext(bytes.view());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_HydrateFromSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// Without a snapshot every note is indexed again.
void BM_HydrateWithoutSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto index = build_index();
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_HydrateWithoutSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1);

// A note's new text replacing its document in the full index, against the
// same replacement in an index that holds only that note: the cost of an
// edit should not grow with the vault. The documents are analysed before the
// clock starts; only the replacement is timed.
void BM_NoteReindexInFullIndex(benchmark::State& state) {
  // A copy, because the loop replaces a document in it and the shared index must stay as built for
  // other benchmarks.
  SearchIndex full = built_index();
  SearchIndex alone;
  const auto& notes = corpus().notes;
  index_document(alone, notes.front());
  std::vector<double> in_full, in_alone;
  std::size_t n = 0;
  for (auto _ : state) {
    // Steps through notes 1 to 9,999 and then starts again, leaving out note 0, whose document is
    // the one being replaced. The 100 iterations use the texts of notes 1 to 100.
    const auto& source = notes[1 + n++ % (notes.size() - 1)];
    // Keeping the first note's key makes each insertion a replacement, so neither index gains a
    // document.
    DocumentToIndex doc{notes.front().key, notes.front().title, source.body};
    // Prepared twice because each insertion consumes its own copy. This falls within the library's
    // time for the iteration, but outside the readings behind the counters.
    PreparedDocument a = prepare_document(doc), b = prepare_document(doc);
    const auto t0 = std::chrono::steady_clock::now();
    insert_prepared(full, std::move(a));
    const auto t1 = std::chrono::steady_clock::now();
    insert_prepared(alone, std::move(b));
    const auto t2 = std::chrono::steady_clock::now();
    in_full.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    in_alone.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  std::sort(in_full.begin(), in_full.end());
  std::sort(in_alone.begin(), in_alone.end());
  // Medians, so that a few slow iterations do not sway the ratio: with 100 samples, the sorted
  // element at index 50.
  const double f = in_full[in_full.size() / 2], a = in_alone[in_alone.size() / 2];
  state.counters["full_us"] = f;
  state.counters["alone_us"] = a;
  state.counters["ratio"] = a > 0 ? f / a : 0;
}
BENCHMARK(BM_NoteReindexInFullIndex)->Iterations(100);

}  // namespace
