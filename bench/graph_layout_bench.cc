// bench-deps: zuvo_core
// A 16 MiB graph layout written as "vault.graph" does (sealed, then written
// through a temporary file, flushed and renamed), against a plain write and
// flush of the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/plugins/graph_layout/commands.h"
#include "format/vault_io.h"

namespace {

namespace fs = std::filesystem;

// The folder is made on the first call and kept in a static, so both benchmarks write to the same
// file system and their times can be compared.
fs::path bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/zuvo-graph-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

// Overwrites the file in place, with no temporary and no rename, so it stands for the least work
// that puts the bytes on disk.
void write_flush(const fs::path& path, zuvo::ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked for; the next round goes on from done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

// 16u << 20 is 16,777,216 bytes. The text is built once and handed out by reference, so both
// benchmarks write the same buffer without copying it here.
const std::string& layout() {
  static const std::string text(16u << 20, 'g');
  return text;
}

void BM_GraphLayoutSealedWrite(benchmark::State& state) {
  zuvo::Key32 subkey;
  const std::array<uint8_t, 16> id{};
  const auto target = bench_dir() / "vault.graph";
  for (auto _ : state) {
    // Sealing is inside the loop, so the measured time covers the encryption as well as the write.
    auto sealed = zuvo::graph_layout::seal_graph_layout_blob(
        subkey.span(), id, zuvo::ByteView(reinterpret_cast<const uint8_t*>(layout().data()), layout().size()));
    if (!sealed) state.SkipWithError("seal failed");
    auto written = zuvo::write_file_atomic(target, *sealed, true);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * layout().size()));
}
BENCHMARK(BM_GraphLayoutSealedWrite)->Unit(benchmark::kMillisecond);

void BM_PlainWriteAndFlush(benchmark::State& state) {
  const auto target = bench_dir() / "plain.bin";
  for (auto _ : state)
    write_flush(target, zuvo::ByteView(reinterpret_cast<const uint8_t*>(layout().data()), layout().size()));
  // Counts the layout's own size, not that of the sealed blob, so the rates of both benchmarks
  // rest on the same number of bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * layout().size()));
}
BENCHMARK(BM_PlainWriteAndFlush)->Unit(benchmark::kMillisecond);

}  // namespace
