// bench-deps: zuvo_core
// Import and read of a 50 MB attachment (seal + blob write + catalog write;
// blob read + open) against a plain copy of the same bytes (read, write,
// fsync); the import of a 50 MB file as the interface asks for it (by path)
// interleaved with that copy, with the ratio of their times and the peak
// memory of each above its start; and the whole-vault reference scan over
// 10,000 notes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/plugins/attachments/ref_scan.h"
#include "core/plugins/attachments/scheme_core.h"
#include "core/plugins/notes/ids.h"
#include "tests/core/attachments/attachments_fixture.h"

namespace {

using namespace zuvo;
using namespace zuvo::attachments;
using zuvo::attachments::test::AttachmentVault;

// Decimal megabytes: 50,000,000 bytes, which is less than 50 MiB.
constexpr size_t kBig = 50ull * 1000 * 1000;

// A fixed seed gives the same bytes on every run. The size is a multiple of four, so the four-byte
// steps fill the buffer to its end.
Bytes big_content(uint32_t seed) {
  Bytes b(kBig);
  std::mt19937 rng(seed);
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    const uint32_t v = rng();
    std::memcpy(b.data() + i, &v, 4);
  }
  return b;
}

// Takes the content by value and moves it into the request, so a caller that moves its buffer in
// pays for no second 50 MB copy.
AttachmentImportRequest request_for(AttachmentVault& v, Bytes content) {
  AttachmentImportRequest r;
  r.source.kind = ImportSource::Kind::Bytes;
  r.source.bytes = std::move(content);
  r.source.filename = "big.bin";
  r.preserve_bytes = true;
  r.vault_root = v.root;
  return r;
}

void BM_Import50MB(benchmark::State& state) {
  AttachmentVault v;
  Bytes content = big_content(1);
  uint32_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(content.data(), &++n, sizeof n);  // a new id every round
    // The import consumes its bytes, so each round needs its own copy of content. It is made while
    // the clock is paused.
    Bytes copy = content;
    state.ResumeTiming();
    auto r = test::run(attachment_import(v.ctx, request_for(v, std::move(copy))));
    if (!r) {
      state.SkipWithError("import failed");
      break;
    }
    state.PauseTiming();
    // Removing the blob keeps the disk from filling by 50 MB a round. Only the blob file is
    // deleted here.
    std::filesystem::remove(v.blob(r->id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBig));
}

void BM_Read50MB(benchmark::State& state) {
  AttachmentVault v;
  auto r = test::run(attachment_import(v.ctx, request_for(v, big_content(2))));
  if (!r) {
    state.SkipWithError("import failed");
    return;
  }
  // The key set gets its own copies of the root and items keys, since v.written keeps the
  // originals.
  UnlockedKeySet keys{KeyTier{KeyTier::Kind::Owner, v.written.root_key.copy()}, v.written.items_key.copy(),
                      v.written.items_key_id.bytes};
  for (auto _ : state) {
    auto plain = read_attachment_blob(v.root, keys, r->id);
    if (!plain || plain->size() != kBig) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBig));
}

// The floor: the same bytes read from one file and written to another, flushed.
void BM_PlainCopy50MB(benchmark::State& state) {
  AttachmentVault v;
  const auto src = v.base / "plain.src", dst = v.base / "plain.dst";
  {
    // The block frees the 50 MB buffer before the loop. The stream is a temporary, so the file is
    // flushed and closed at the end of the statement.
    const Bytes b = big_content(3);
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  for (auto _ : state) {
    auto bytes = fs_sync::read_file(src);
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The checks run left to right, so nothing is written unless the read and the open both
    // succeeded. The descriptor is closed on the failure path as well, because break skips the
    // close at the end of the loop body.
    if (!bytes || fd < 0 || !write_all(fd, *bytes) || ::fsync(fd) != 0) {
      state.SkipWithError("copy failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBig));
}

// Resident and peak resident memory (kB) of this process; writing 5 to
// clear_refs starts the peak again from the current size.
long status_kb(const char* field) {
  // Finds the line that starts with the field name and parses the number after it. stol skips the
  // leading blanks and stops at the unit, so "VmRSS:  51234 kB" gives 51234. A missing field gives
  // -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}
// The stream is a temporary whose destructor flushes it, so the value has reached the kernel when
// the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Measured {
  double ms = 0;
  double peak_bytes = 0;  // above the resident size at the start
};

// Runs f once and reports its wall time and memory growth. The peak must be reset before f, or an
// earlier, larger peak would hide the one f makes. The /proc reads lie outside the two clock
// readings. A start of 80,000 kB and a peak of 130,000 kB give 50,000 * 1024 = 51,200,000 bytes.
template <typename F>
Measured measure(F&& f) {
  reset_peak();
  const long start_kb = status_kb("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          static_cast<double>(status_kb("VmHWM:") - start_kb) * 1024.0};
}

// Sorts its own copy, so the caller's list keeps its order. With five rounds it returns the third
// smallest value, and with an even count the upper of the middle two. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each round writes a new source file, measures the plain copy of it, then measures the import of
// that same file. Taking turns spreads slow changes in disk or machine load over both sides. The
// content buffer stays allocated throughout, so it is part of the starting size and not of either
// peak.
void BM_ImportFileVsPlainCopy50MB(benchmark::State& state) {
  AttachmentVault v;
  const auto src = v.base / "import.src", dst = v.base / "plain.dst";
  Bytes content = big_content(4);
  uint32_t n = 0;
  std::vector<double> import_ms, copy_ms, import_peak, copy_peak;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(content.data(), &++n, sizeof n);  // a new id every round
    std::ofstream(src, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    state.ResumeTiming();
    const Measured copy = measure([&] {
      auto bytes = fs_sync::read_file(src);
      const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // A lambda can't break out of the benchmark loop, so a failure is only flagged here and the
      // descriptor is still closed on the next line.
      if (!bytes || fd < 0 || !write_all(fd, *bytes) || ::fsync(fd) != 0) state.SkipWithError("copy failed");
      if (fd >= 0) ::close(fd);
    });
    // Stays empty when the import fails, which tells the cleanup below that there is no blob to
    // remove.
    std::string id;
    const Measured imported = measure([&] {
      AttachmentImportRequest r;
      r.source.kind = ImportSource::Kind::Path;
      r.source.path = src.string();
      r.preserve_bytes = true;
      r.vault_root = v.root;
      auto done = test::run(attachment_import(v.ctx, std::move(r)));
      if (!done) state.SkipWithError("import failed");
      else id = done->id;
    });
    state.PauseTiming();
    if (!id.empty()) std::filesystem::remove(v.blob(id));
    copy_ms.push_back(copy.ms);
    import_ms.push_back(imported.ms);
    copy_peak.push_back(copy.peak_bytes);
    import_peak.push_back(imported.peak_bytes);
    state.ResumeTiming();
  }
  state.counters["import_ms"] = median(import_ms);
  state.counters["copy_ms"] = median(copy_ms);
  state.counters["time_ratio"] = median(import_ms) / median(copy_ms);
  // A value of 1.0 means that memory rose by the size of one whole file, so a lower value shows
  // that the file was not all held at once.
  state.counters["import_peak_per_file_size"] = median(import_peak) / double(kBig);
  state.counters["copy_peak_per_file_size"] = median(copy_peak) / double(kBig);
}

void BM_ReferenceScan10kNotes(benchmark::State& state) {
  AttachmentVault v;
  const auto dir = v.root / "notes";
  std::filesystem::create_directories(dir);
  std::array<uint8_t, 16> kid = v.written.items_key_id.bytes;
  for (int i = 0; i < 10000; ++i) {
    const notes::NoteId id = notes::new_note_id();
    std::string text = "# Note " + std::to_string(i) + "\n\nSome words about the day, and an embed: ![[att:";
    char hex[65];
    // Writes the number as 64 hex digits, with the last of the 65 bytes for the terminator. The
    // remainder makes notes 3, 503, 1003 and so on share one id, so 10,000 notes hold 500 distinct
    // ids, each used 20 times.
    std::snprintf(hex, sizeof hex, "%064x", i % 500);
    text += std::string(hex) + "|picture]]\nMore text follows here.\n";
    auto rec = notes::encode_new_note(v.written.items_key.span(), kid, id, text_bytes(text));
    if (!rec) {
      state.SkipWithError("note encode failed");
      return;
    }
    std::ofstream(dir / (notes::note_id_text(id) + ".zuv"), std::ios::binary)
        .write(reinterpret_cast<const char*>(rec->data()), std::streamsize(rec->size()));
  }
  notes::NoteKeys keys{v.written.items_key.copy(), kid};
  for (auto _ : state) {
    auto set = test::run(scan_attachment_references(v.io, dir, keys));
    // The set drops repeats, so a complete scan gives exactly 500 entries. A note that is skipped
    // goes unnoticed as long as another note with the same id is read.
    if (!set || set->size() != 500) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  // Counts notes, not references, so the reported rate is notes scanned per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

}  // namespace

// Real time is used because much of the work may be waiting for the disk, which CPU time would
// leave out. The fixed iteration count stops the library from choosing its own number of 50 MB
// rounds.
BENCHMARK(BM_Import50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Read50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlainCopy50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ImportFileVsPlainCopy50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ReferenceScan10kNotes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
