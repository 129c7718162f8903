// bench-deps: zuvo_desktop_lib
// Backup export and restore of a vault with 10,000 notes and 1 GB of
// attachments, against the plain baseline of copying the folder with
// `cp -r` and hashing every file with `sha256sum`. The data lives in /tmp
// and is removed when the program ends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/plugins/backup/export.h"
#include "format/backup_container.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo::desktop::backup;

// Builds one throwaway vault under a fresh /tmp folder: two meta files, then the notes, then the
// attachments, all filled with repeated letters. The three benchmarks share it through fixture(),
// so each works on the same bytes.
struct Fixture {
  fs::path root, vault;
  Fixture() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/zuvo-backup-bench-XXXXXX";
    root = mkdtemp(tmpl);
    vault = root / "vault";
    fs::create_directories(vault / "notes");
    fs::create_directories(vault / "attachments");
    std::ofstream(vault / "vault.meta", std::ios::binary) << std::string(417, 'm');
    std::ofstream(vault / "vault.prefs", std::ios::binary) << std::string(2000, 'p');
    std::string note(3000, 'n');
    for (int i = 0; i < 10000; ++i) {
      char name[64];
      // Twelve zero-padded hex digits keep the names distinct and equally long: i = 255 ends in
      // 0000000000ff.
      std::snprintf(name, sizeof name, "01890a5d-ac96-774b-bcce-%012x.zuv", i);
      // The byte is i modulo 256, so note 256 has the same content as note 0.
      note[0] = static_cast<char>(i);
      std::ofstream(vault / "notes" / name, std::ios::binary) << note;
    }
    // 64 << 20 is 67,108,864 bytes; sixteen files of it make 1 GiB while memory holds a single
    // blob.
    std::string blob(64 << 20, 'b');
    for (int i = 0; i < 16; ++i) {
      char name[80];
      std::snprintf(name, sizeof name, "%064x", i);
      blob[0] = static_cast<char>(i);
      std::ofstream(vault / "attachments" / name, std::ios::binary) << blob;
    }
  }
  ~Fixture() {
    // With ec a failed removal is reported there; an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, which each benchmark makes ahead of its loop, so the setup stays off
// the clock.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BackupExport(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.root / "b.zuvo-backup";
  for (auto _ : state) {
    auto staged = backup_export_worker(f.vault, dest, {});
    if (!staged) state.SkipWithError("export failed");
    // The staged result is moved into the second step, which completes the export. The backup
    // stays at dest for BM_BackupRestore to use.
    auto counts = finish_backup_export(std::move(*staged), dest, {});
    if (!counts) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(counts);
  }
}

void BM_BackupRestore(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.root / "b.zuvo-backup";
  // True when this benchmark is run without the export one, for example through a filter; the
  // backup is then made untimed.
  if (!fs::exists(dest)) {
    auto staged = backup_export_worker(f.vault, dest, {});
    (void)finish_backup_export(std::move(*staged), dest, {});
  }
  for (auto _ : state) {
    const fs::path out = f.root / "restored";
    auto file = zuvo::backup::BackupFile::open(dest);
    auto entries = zuvo::backup::verify_backup_container(*file, {});
    if (!entries) state.SkipWithError("verify failed");
    auto r = zuvo::backup::extract_backup_entries(dest, *entries, out, {}, {});
    if (!r) state.SkipWithError("extract failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

void BM_BaselineCopyAndSha256sum(benchmark::State& state) {
  auto& f = fixture();
  const std::string out = (f.root / "copied").string();
  const std::string cmd = "cp -r '" + f.vault.string() + "' '" + out + "' && find '" + out +
                          "' -type f -print0 | xargs -0 sha256sum > /dev/null && sync";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
    // The copy must go before the next pass: cp -r into an existing folder would nest the tree as
    // copied/vault.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BackupExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BackupRestore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineCopyAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
