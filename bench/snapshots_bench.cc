// bench-deps: zuvo_core
// Listing one note's snapshots in a folder of 50,000 snapshot files (500
// notes with 100 each, as a vault's flat folder holds them), against a
// plain directory read of the same folder: the listing reads the folder
// once and looks further only at the requested note's names.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/snapshot_store.h"

namespace {

namespace fs = std::filesystem;
constexpr int kNotes = 500, kPerNote = 100;

std::string uuid_at(uint64_t ms, uint32_t tail) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-7000-8000-%012x", (unsigned long long)(ms >> 16),
                (unsigned long long)(ms & 0xffff), tail);
  return buf;
}

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "zuvo-snapshots-bench-XXXXXX").string();
    fs::path d(::mkdtemp(tmpl.data()));
    for (int n = 0; n < kNotes; ++n)
      for (int s = 0; s < kPerNote; ++s) {
        const std::string name =
            zuvo::snapshot_file_name(uuid_at(1'700'000'000'000 + n, n), uuid_at(1'700'000'000'000 + s * 1000, s));
        const int fd = ::open((d / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
          (void)!::write(fd, "snapshot", 8);
          ::close(fd);
        }
      }
    std::atexit([] { fs::remove_all(folder()); });
    return d;
  }();
  return dir;
}

void BM_SnapshotListing(benchmark::State& state) {
  folder();  // made before the timing starts
  const std::string note = uuid_at(1'700'000'000'000 + kNotes / 2, kNotes / 2);
  for (auto _ : state) {
    auto listed = zuvo::read_snapshot_dir(folder(), note);
    if (!listed || listed->size() != kPerNote) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * kNotes * kPerNote);
}
BENCHMARK(BM_SnapshotListing)->Unit(benchmark::kMillisecond);

// The baseline: readdir over the same folder, names only.
void BM_PlainDirectoryRead(benchmark::State& state) {
  folder();
  for (auto _ : state) {
    DIR* d = ::opendir(folder().c_str());
    size_t n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    if (n != size_t{kNotes} * kPerNote) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kNotes * kPerNote);
}
BENCHMARK(BM_PlainDirectoryRead)->Unit(benchmark::kMillisecond);

}  // namespace
