// bench-deps: zuvo_core
// The move of a vault into shared form with a 200 MiB search index (and the
// other singleton stores small), against the floor of the same file work: a
// plain read, write and fsync of the same store files. The vault is made
// once in a child process, so the peak resident size that each benchmark
// reports ("peak_rss_mib", getrusage ru_maxrss after it ran) is this
// process's own: the floor runs first, then the migration.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/vault_migrate/migration.h"
#include "core/sealed_text_store.h"
#include "core/search/persist/search_sealed.h"
#include "core/session/state.h"
#include "protocol/person_key.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using namespace vault_migrate;

constexpr size_t kSearchIndexBytes = size_t(200) << 20;

Key32 key_of(uint8_t b) {
  Key32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = uint8_t(b + i);
  return k;
}

class BenchPaths final : public VaultPathProvider {
 public:
  explicit BenchPaths(Path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}

 private:
  Path base_;
};

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

void write_file(const fs::path& p, ByteView b) {
  if (!write_file_atomic(p, b, true)) std::abort();
}

// The single-owner vault: "vault.meta", the search index, prefs, workspace
// and graph layout, all sealed under the owner tier.
struct BenchVault {
  fs::path base, pristine, folder;
  VaultId id;
  Key32 owner = key_of(0x10), items = key_of(0x40);
  ItemsKeyId items_id;
  AccountHash account;

  BenchVault() {
    char tmpl[] = "/tmp/zuvo-migration-bench-XXXXXX";
    base = mkdtemp(tmpl);
    id = *parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
    folder = base / "vaults" / fmt_vault_id(id);
    pristine = base / "pristine";
    for (size_t i = 0; i < 16; ++i) items_id.bytes[i] = uint8_t(0x20 + i), account.bytes[i] = uint8_t(0xA0 + i);
    fs::create_directories(folder);
    fs::create_directories(pristine);
    // Made in a child, so the parent never holds the index.
    pid_t child = fork();
    if (child == 0) {
      make();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
  ~BenchVault() { fs::remove_all(base); }

  void make() {
    VaultMeta m;
    m.vault_id = account;
    m.kdf = KdfParams{kKdfMinMemoryKib, 1, 1, 0x13};
    m.items_key_id = items_id;
    m.items_key_wrap.fill(0x11);
    write_file(pristine / "vault.meta", encode_vault_meta_v2(m));
    SecretBytes index;
    index.resize(kSearchIndexBytes);
    for (size_t i = 0; i < kSearchIndexBytes; ++i) index.data()[i] = uint8_t(i * 131 + (i >> 12));
    write_file(pristine / "vault.search",
               *search::seal_search_index_blob(derive_subkey_v2(owner.span(), SubkeyLabel::SearchIndex).span(),
                                               account, index.view()));
    write_file(pristine / "vault.prefs", *prefs::seal_prefs_blob(true, derive_subkey_v2(owner.span(), SubkeyLabel::Prefs).span(),
                                                                  account, prefs::default_prefs()));
    const std::string ws = R"({"tabs":["a","b"]})", graph = R"({"nodes":{}})";
    write_file(pristine / "vault.workspace",
               *seal_sealed_text_blob(kWorkspaceTextKind, derive_subkey_v2(owner.span(), SubkeyLabel::SessionState).span(),
                                      account.span(), ByteView(reinterpret_cast<const uint8_t*>(ws.data()), ws.size())));
    write_file(pristine / "vault.graph",
               *seal_sealed_text_blob(kGraphLayoutTextKind, derive_subkey_v2(owner.span(), SubkeyLabel::GraphLayout).span(),
                                      account.span(),
                                      ByteView(reinterpret_cast<const uint8_t*>(graph.data()), graph.size())));
  }

  void restore() {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(pristine))
      fs::copy_file(e.path(), folder / e.path().filename(), fs::copy_options::overwrite_existing);
  }
};

BenchVault& vault() {
  static BenchVault v;
  return v;
}

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// The floor: every store file read whole, written beside itself and fsynced,
// then moved over the original, as the migration does once per file.
void BM_PlainReadWriteFsync(benchmark::State& st) {
  BenchVault& v = vault();
  for (auto _ : st) {
    st.PauseTiming();
    v.restore();
    st.ResumeTiming();
    for (const char* name : {"vault.prefs", "vault.search", "vault.workspace", "vault.graph"}) {
      auto bytes = fs_sync::read_file(v.folder / name);
      if (!bytes) std::abort();
      const fs::path tmp = v.folder / (std::string(name) + ".copy");
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || !write_all(fd, *bytes) || ::fsync(fd) != 0) std::abort();
      ::close(fd);
      if (::rename(tmp.c_str(), (v.folder / name).c_str()) != 0) std::abort();
    }
    if (!fsync_dir(v.folder)) std::abort();
  }
  st.counters["peak_rss_mib"] = peak_rss_mib();
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSearchIndexBytes));
}

void BM_MigrationIntoSharedForm(benchmark::State& st) {
  BenchVault& v = vault();
  BenchPaths paths(v.base);
  const PersonKeypair person = [] {
    std::array<uint8_t, 64> kem{};
    std::array<uint8_t, 32> ed{}, dsa{};
    kem.fill(1);
    ed.fill(2);
    dsa.fill(3);
    return person_keypair_from_seed(kem, ed, dsa);
  }();
  for (auto _ : st) {
    st.PauseTiming();
    v.restore();
    VaultRuntimeState state;
    UnlockedSlot slot;
    slot.items_key = v.items.copy();
    slot.owner_key = v.owner.copy();
    slot.meta_vault_id = v.items_id;
    run(state.slots.update([&](SlotMap& m) { m[v.id] = std::move(slot); }));
    auto active = state.slots.active_vault_in(paths, GuardHold::Keep);
    if (!active) std::abort();
    MigrationOwner owner{person, PersonId{}, "Owner"};
    st.ResumeTiming();
    auto out = run(run_b2b_migration(*active, local_vault_io(), owner));
    if (!out || out->stores_migrated != 4) std::abort();
  }
  st.counters["peak_rss_mib"] = peak_rss_mib();
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSearchIndexBytes));
}

BENCHMARK(BM_PlainReadWriteFsync)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MigrationIntoSharedForm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zuvo
