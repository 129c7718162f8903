// bench-deps: zuvo_desktop_lib
// Opening a backup of 100,000 notes as an import source (verify every entry,
// extract into staging, each file flushed) against `cp -r` of its extracted
// tree followed by `sync`; and re-sealing a 64 MiB attachment from a source
// vault into the unlocked one against a plain copy of the same bytes. The
// data lives in /tmp and is removed when the program ends.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/plugins/import/backup_source.h"
#include "core/plugins/import/readers.h"
#include "desktop/plugins/backup/export.h"
#include "core/vault_registry.h"
#include "format/export_file.h"
#include "tests/core/attachments/attachments_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo;

constexpr int kNotes = 100000;
constexpr size_t kBlob = 64ull << 20;

// Makes a vault of 100,000 small notes, exports it to a backup and extracts that backup once. The
// backup feeds the staging benchmark and the extracted tree feeds the cp baseline, so both deal
// with the same files. It is built once, through backup_fixture(), before either loop starts.
struct BackupFixture {
  fs::path root, vault, backup, extracted;
  BackupFixture() {
    char tmpl[] = "/tmp/zuvo-import-bench-XXXXXX";
    root = mkdtemp(tmpl);
    vault = root / "vault";
    fs::create_directories(vault / "notes");
    std::ofstream(vault / "vault.meta", std::ios::binary) << std::string(417, 'm');
    std::string note(1000, 'n');
    for (int i = 0; i < kNotes; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "01890a5d-ac96-774b-bcce-%012x.zuv", i);
      // Only the first byte differs between notes, and it repeats every 256 of them.
      note[0] = static_cast<char>(i);
      std::ofstream(vault / "notes" / name, std::ios::binary) << note;
    }
    backup = root / "b.zuvo-backup";
    auto staged = desktop::backup::backup_export_worker(vault, backup, {});
    if (staged) (void)desktop::backup::finish_backup_export(std::move(*staged), backup, {});
    // Extracted by the same function that is timed below, so the baseline copies exactly the kind
    // of tree that staging produces.
    extracted = root / "import-staging" / "extracted";
    (void)importer::stage_backup_source(extracted, backup, nullptr);
  }
  ~BackupFixture() { remove_dir_tree_quiet(root); }
};

BackupFixture& backup_fixture() {
  static BackupFixture f;
  return f;
}

void BM_OpenBackupAsSource100kNotes(benchmark::State& state) {
  auto& f = backup_fixture();
  // A sibling of "extracted", so clearing it after each pass leaves the baseline's tree alone.
  const fs::path staging = f.root / "import-staging" / "01900000-0000-7000-8000-000000000001";
  for (auto _ : state) {
    auto r = importer::stage_backup_source(staging, f.backup, nullptr);
    if (!r) state.SkipWithError("staging failed");
    state.PauseTiming();
    remove_dir_tree_quiet(staging);
    state.ResumeTiming();
  }
  // Makes the report give notes per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kNotes);
}

// The floor: the extracted tree copied as it stands, then flushed.
void BM_CopyExtractedTreeAndSync(benchmark::State& state) {
  auto& f = backup_fixture();
  const fs::path copy = f.root / "copy";
  // sync is part of the timed command, so the copy is charged for reaching the disk, as the
  // flushed staging is.
  const std::string cmd = "cp -r '" + f.extracted.string() + "' '" + copy.string() + "' && sync";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    remove_dir_tree_quiet(copy);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kNotes);
}

// The seed is fixed, so the reseal and the plain copy handle the same bytes. The loop fills four
// bytes at a time, and i + 4 <= size keeps memcpy inside the buffer. 64 MiB divides evenly by 4,
// so no tail is left; a size of 10 would leave its last 2 bytes zero.
Bytes blob_content() {
  Bytes b(kBlob);
  std::mt19937 rng(7);
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    const uint32_t v = rng();
    std::memcpy(b.data() + i, &v, 4);
  }
  return b;
}

// Stores the attachment in one vault, registers that vault as an import source in the other's
// state, then times moving the attachment across. Both vaults are declared first, so they outlive
// the context and the lambda, which refer to target by reference.
void BM_Reseal64MiB(benchmark::State& state) {
  attachments::test::AttachmentVault source, target;
  attachments::AttachmentImportRequest put;
  put.source.kind = attachments::ImportSource::Kind::Bytes;
  put.source.bytes = blob_content();
  put.preserve_bytes = true;
  put.vault_root = source.root;
  auto stored = attachments::test::run(attachments::attachment_import(source.ctx, std::move(put)));
  if (!stored) {
    state.SkipWithError("source import failed");
    return;
  }
  const VaultId source_id = *new_uuid_v7();
  // The slot holds the source's folder and copies of its keys under a new id; the reseal call
  // below finds the source by the text form of that id.
  block_on(target.state.slots.insert(
      source_id, ImportSourceSlot{source.root.string(), 1, source.written.root_key.copy(),
                                  source.written.items_key.copy(), source.written.items_key_id, 0}));
  importer::ImportContext ctx{target.state, target.hooks, target.paths, target.io, {}, {}};
  // Whatever request the reseal makes ends up in the target vault, with preserve_bytes switched on
  // just as it was for the first import.
  ctx.import_attachment = [&](attachments::AttachmentImportRequest r) {
    r.preserve_bytes = true;
    return attachments::attachment_import(target.ctx, std::move(r));
  };
  for (auto _ : state) {
    auto r = attachments::test::run(importer::import_source_reseal_attachment(ctx, fmt_vault_id(source_id), stored->id));
    // A deduplicated result means the content was already in the target, so the pass would not
    // have measured a full reseal. It counts as a failure.
    if (!r || r->deduplicated) {
      state.SkipWithError("reseal failed");
      break;
    }
    state.PauseTiming();
    // The blob and vault.attachments are both removed off the clock, so that the next pass has to
    // store the attachment again and does not end as a duplicate.
    fs::remove(target.blob(r->target_id));
    fs::remove(target.root / "vault.attachments");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlob));
}

// The floor: the same bytes read from one file and written to another, flushed.
void BM_PlainCopy64MiB(benchmark::State& state) {
  attachments::test::AttachmentVault v;
  const fs::path src = v.base / "plain.src", dst = v.base / "plain.dst";
  {
    // The inner scope frees this 64 MiB buffer before the timing starts, and the temporary stream
    // is closed by the end of its statement, so the file is complete when first read.
    const Bytes b = blob_content();
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  for (auto _ : state) {
    auto bytes = fs_sync::read_file(src);
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The order matters: the descriptor is checked before it is written to, and the flush runs
    // only after a full write. On failure the branch closes the descriptor itself if it was
    // opened, because break skips the close below.
    if (!bytes || fd < 0 || !write_all(fd, *bytes) || ::fsync(fd) != 0) {
      state.SkipWithError("copy failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlob));
}

}  // namespace

// Each pass handles 100,000 files, so the two tree benchmarks are held to two passes; the 64 MiB
// ones leave the count to the library.
BENCHMARK(BM_OpenBackupAsSource100kNotes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CopyExtractedTreeAndSync)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Reseal64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy64MiB)->Unit(benchmark::kMillisecond);
