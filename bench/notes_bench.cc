// bench-deps: zuvo_core
// Create, update and read of a 3 KB note through the notes command bodies,
// for "ZU01" and "NC05" vaults, against a plain write + fsync + rename of the
// same number of bytes; and the list of a vault of 10,000 notes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/plugins/notes/ids.h"
#include "tests/core/notes/notes_fixture.h"

namespace {

using zuvo::notes::test::NotesVault;

// The salt changes only the title, so two salts give different texts of the same length. Each
// added line ends in the size reached before it: with salt 0 the header takes 31 bytes, so the
// first line says "number 31".
std::string three_kb_note(int salt) {
  std::string t = "---\ntitle: Bench " + std::to_string(salt) + "\n---\n# Bench\n";
  while (t.size() < 3000) t += "Line of note text with a few words in it, number " + std::to_string(t.size()) + ".\n";
  // The loop stops at or past 3000 bytes, and the cut brings each note to exactly 3000. The text
  // is plain ASCII, so no character is split.
  t.resize(3000);
  return t;
}

void BM_NoteCreate(benchmark::State& state) {
  // The argument picks the record form: 0 gives a "ZU01" vault, 1 an "NC05" one.
  NotesVault v(state.range(0) != 0, "notes-bench");
  const std::string text = three_kb_note(0);
  // Each pass adds another note, so the vault grows as the run goes on.
  for (auto _ : state) benchmark::DoNotOptimize(v.call("note_create", {{"plaintext", text}}));
}

void BM_NoteUpdate(benchmark::State& state) {
  NotesVault v(state.range(0) != 0, "notes-bench");
  const std::string id = v.call("note_create", {{"plaintext", three_kb_note(0)}})->get<std::string>();
  int i = 0;
  // The counter rises before use, so the first update writes salt 1 over the created salt 0 and no
  // update repeats the text before it. Building the text is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(v.call("note_update", {{"noteId", id}, {"plaintext", three_kb_note(++i)}}));
}

void BM_NoteRead(benchmark::State& state) {
  NotesVault v(state.range(0) != 0, "notes-bench");
  const std::string id = v.call("note_create", {{"plaintext", three_kb_note(0)}})->get<std::string>();
  for (auto _ : state) benchmark::DoNotOptimize(v.call("note_read", {{"noteId", id}}));
}

// The floor: the same bytes written to a temporary, flushed and renamed.
void BM_PlainWriteFsyncRename(benchmark::State& state) {
  NotesVault v(false, "notes-bench");
  // No note is created here, so the folder is made before the first open.
  std::filesystem::create_directories(v.notes());
  const std::string text = three_kb_note(0);
  const auto tmp = (v.notes() / "plain.tmp").string();
  const auto dst = (v.notes() / "plain.zuv").string();
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, and the flush comes before the rename so that the new
    // name never precedes its data.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    if (std::rename(tmp.c_str(), dst.c_str()) != 0) {
      state.SkipWithError("rename failed");
      break;
    }
  }
}

void BM_NoteList10k(benchmark::State& state) {
  NotesVault v(false, "notes-bench");
  std::filesystem::create_directories(v.notes());
  // The files are empty and only their names are note ids, which keeps sealing 10,000 records out
  // of the setup.
  for (int i = 0; i < 10'000; ++i) {
    const auto name = zuvo::notes::note_id_text(zuvo::notes::new_note_id()) + ".zuv";
    std::FILE* f = std::fopen((v.notes() / name).c_str(), "wb");
    if (f) std::fclose(f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(v.call("note_list"));
}

// Wall time is used because waiting on the disk hardly shows in CPU time.
BENCHMARK(BM_NoteCreate)->ArgName("nc05")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_NoteUpdate)->ArgName("nc05")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_NoteRead)->ArgName("nc05")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainWriteFsyncRename)->UseRealTime();
BENCHMARK(BM_NoteList10k)->UseRealTime();

}  // namespace
