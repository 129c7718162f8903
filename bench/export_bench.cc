// bench-deps: zuvo_core
// The vault's Markdown export of 10,000 sealed notes in 20 folders (open,
// name, write through a flushed temporary, stamp the time, publish by one
// rename), against `cp -r` of the same plaintext tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/plugins/export/walk.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "tests/core/unlock/vault_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo;

constexpr int kNotes = 10'000;

// Writes a sealed vault, then exports it once to get the plaintext tree that the cp baseline
// copies. Both benchmarks therefore produce the same set of notes. The vault, that tree and the
// scratch folder "out" share one root, so they go together in the destructor.
struct Fixture {
  fs::path root;
  unlock_test::WrittenVault written;
  fs::path plain;  // the exported plaintext tree, for the baseline

  Fixture() {
    char tmpl[] = "/tmp/zuvo-export-bench-XXXXXX";
    root = mkdtemp(tmpl);
    // The meta bytes and the keys come from the same call and belong together: the notes below are
    // sealed under the items key, and export_to opens them with it.
    written = unlock_test::write_vault(unlock_test::Gen::ZUV1, "pw");
    fs::create_directories(root / "vault" / "notes");
    std::ofstream(root / "vault" / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));
    for (int i = 0; i < kNotes; ++i) {
      // Each note gets its own millisecond, so the times behind the ids rise with i.
      const notes::NoteId id = notes::new_note_id_at(1'700'000'000'000ull + static_cast<uint64_t>(i));
      // i % 20 puts 500 notes in each folder; note 41 lands in "Folder 1".
      const std::string text = "---\ntitle: Note " + std::to_string(i) + "\nfolder: Folder " + std::to_string(i % 20) +
                               "\nupdated: 2024-01-02T03:04:05Z\n---\n" + std::string(1024, 'x') + "\n";
      auto sealed = notes::encode_new_note(written.items_key.span(), written.items_key_id.bytes, id,
                                           ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      // The file name carries the same id that was passed to the sealing.
      std::ofstream(root / "vault" / "notes" / (notes::note_id_text(id) + ".zuv"), std::ios::binary)
          .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    }
    fs::create_directories(root / "out");
    plain = root / "plain";
    // Has to come last, since it reads the meta file and all the notes written above.
    export_to(plain);
  }
  ~Fixture() { fs::remove_all(root); }

  // Runs both export steps in order: the result of vault_export is moved into export_attachment,
  // which finishes the job. The request gets copies of the keys, so the fixture keeps its own for
  // the next call. A failure, or a count other than 10,000 notes, aborts the program, so a partial
  // export is never timed as a full one.
  void export_to(const fs::path& dest) const {
    exporting::ExportRequest rq;
    rq.vault_root = root / "vault";
    rq.protected_roots = {root / "vault"};
    rq.destination = dest;
    rq.items_key = written.items_key.copy();
    rq.items_key_id = written.items_key_id;
    rq.tier = KeyTier{KeyTier::Kind::Owner, written.root_key.copy()};
    auto first = exporting::vault_export(rq, {});
    if (!first) std::abort();
    auto done = exporting::export_attachment(std::move(*first), rq.vault_root, written.items_key, written.items_key_id, {});
    if (!done || done->notes != kNotes) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VaultMarkdownExport(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.export_to(f.root / "out" / "tree");
    state.PauseTiming();
    // Removed off the clock, so each pass exports to a path that does not exist yet.
    fs::remove_all(f.root / "out" / "tree");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}
BENCHMARK(BM_VaultMarkdownExport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyPlainTree(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string cmd = "cp -r '" + f.plain.string() + "' '" + (f.root / "out" / "copy").string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) std::abort();
    state.PauseTiming();
    // If "copy" were left in place, the next cp -r would put the tree inside it as copy/plain.
    fs::remove_all(f.root / "out" / "copy");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}
BENCHMARK(BM_CopyPlainTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
