// bench-deps: zuvo_core OpenSSL::Crypto
// Attachments against zuvo_test_server, the cycle body with the attachments
// plane as the program runs it:
//  - N attachments (1,000 by default; ZUVO_BENCH_ATTACHMENTS) pushed for the
//    first time (the baseline), then a cycle in which nothing changed: its
//    time and the bytes it sent as ratios to the first push;
//  - M MB of attachments (300 by default; ZUVO_BENCH_ATTACHMENT_MB) uploaded
//    by one device and downloaded by another, each with one connection cut
//    mid-transfer, against curl moving the same bytes over loopback (PUT in
//    the same 4 MiB chunks, GET of each whole blob): throughput ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/sync/planes/attachment_planes.h"
#include "core/plugins/sync/planes/attachment_transfer.h"
#include "core/plugins/sync/planes/orchestrator.h"
#include "core/task.h"
#include "tests/core/synctransport/sync_server_peer.h"
#include "tests/core/unlock/vault_writer.h"

namespace {

using namespace zuvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the attachments plane through whole sync cycles and compares an idle cycle with a first
// push, and interrupted transfers with curl. Bench holds the server, the account and one written
// vault; each Device is a folder opened with that vault's keys and carrying its own sync state.
// seed() fills a device with sealed attachments and their catalog, and cycle() then syncs it, so
// seeding must come first. What one device uploads, a second Device of the same vault can
// download. Sizes come from the environment, with a fallback when a variable is unset or empty.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}
// Reads the clock on each call, so the result must be stored before any further work that should
// stay out of the measurement.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
void write_file(const fs::path& p, ByteView b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One vault folder of one device with the keys of a written vault.meta.
struct Device {
  Device(const fs::path& root, const unlock_test::WrittenVault& v) : dir(root) {
    fs::create_directories(dir / "notes");
    write_file(dir / "vault.meta", v.meta);
    keys.items_key = v.items_key.copy();
    keys.items_key_id = v.items_key_id.bytes;
    tier = KeyTier{KeyTier::Kind::Owner, v.root_key.copy()};
  }
  fs::path dir;
  notes::NoteKeys keys;
  KeyTier tier;
  sync::SyncState state;
};

// root is declared before server because the server is given it on construction. A Device must
// live under root to be removed with it. ok turns true only after the login and the vault are both
// in place.
struct Bench {
  Bench() : root(sync_test::make_temp_dir("bench-syncplanes")), server(root) {
    if (!server.ready()) return;
    transport = std::move(*sync::build_sync_transport(server.http_url()));
    auto account = sync_test::register_and_login(*transport);
    if (!account) return;
    token = account->token_hex;
    device_id = *parse_hex_16(account->device_id_hex);
    vault_id = *parse_hex_16(account->account_hash_hex);
    // The vault is written with the id taken from the account, so this has to follow the login;
    // cycle() and seed() use the same vault_id.
    vault = unlock_test::write_vault(unlock_test::Gen::ZUV5, "bench", unlock_test::smallest_kdf(), 3, vault_id);
    ok = true;
  }
  ~Bench() { fs::remove_all(root); }

  // Seals `count` attachments of `size` bytes into the device and its catalog.
  void seed(Device& d, size_t count, size_t size) {
    fs::create_directories(d.dir / "attachments");
    attachments::AttachmentCatalog catalog;
    // Seeding from count and size makes the content repeatable: 1,000 attachments of 16,384 bytes
    // use 1000 * 31 + 16384 = 47384 on each run.
    std::mt19937_64 rng(count * 31 + size);
    Bytes content(size);
    for (size_t i = 0; i < count; ++i) {
      // Random bytes make each attachment's content differ. Repeated content would be given the
      // same id, and so overwrite one file and one catalog row.
      for (auto& b : content) b = static_cast<uint8_t>(rng());
      // Two keys are at work: the id is computed with the tier key from the plain content, while
      // the blob is sealed with the items key.
      auto id = attachments::attachment_content_id(d.tier.key.span(), content);
      auto blob = attachments::encode_attachment_blob(true, d.keys.items_key.span(), d.keys.items_key_id, id,
                                                      attachments::text_bytes("image/gif"), content);
      write_file(d.dir / "attachments" / attachments::attachment_id_hex(id), *blob);
      attachments::CatalogEntry e;
      e.content_type = "image/gif";
      e.created_at = 1700000000 + i;
      e.filename = "picture-" + std::to_string(i) + ".gif";
      // This is the size of the plain content, not of the sealed blob on disk.
      e.size = size;
      e.version = 1;
      catalog[attachments::attachment_id_hex(id)] = e;
    }
    // The catalog is sealed once, after the loop, when it lists all the files written. Its key is
    // derived from the tier, the same tier that cycle() hands over as key_material.
    Key32 key = singleton_subkey(d.tier, true, subkey_label::kAttachmentCatalog);
    write_file(d.dir / "vault.attachments",
               *attachments::seal_attachments_catalog(true, key.span(), vault_id, catalog));
  }

  // One cycle body with the attachments plane; false when it failed.
  bool cycle(Device& d) {
    sync::AttachmentsPlane plane;
    // The vector holds a plain pointer to the local plane. That is sound because block_on returns
    // only when the cycle has finished, while plane is still alive.
    std::vector<sync::CyclePlane*> planes{&plane};
    // Copied before the cycle so that base keeps the starting values apart from d.state.
    sync::SyncState base = d.state;
    sync::CycleBodyInput in{local_vault_io(),
                            *transport,
                            token,
                            d.dir / "notes",
                            d.dir,
                            d.keys,
                            vault_id,
                            device_id,
                            false,
                            [&](ByteView r) { return verify_vault_head_mac(d.tier.key.span(), r); },
                            sync::HeadMacMaterial{d.tier.key.span()},
                            kVaultHeadMacKind,
                            d.state,
                            base,
                            {},
                            std::nullopt,
                            d.state.cursor,
                            planes};
    // Points into the Device, so d must stay alive and unmoved until the cycle ends.
    in.key_material = &d.tier;
    return block_on(sync::orchestrate_cycle(in)).has_value();
  }
  // A running total since the server started, so callers subtract two readings to get the bytes of
  // one cycle.
  uint64_t sent() {
    uint64_t total = 0;
    for (const auto& r : server.requests()) total += r.value("req_bytes", 0ull);
    return total;
  }

  fs::path root;
  sync_test::SyncServerPeer server;
  std::unique_ptr<sync::SyncTransport> transport;
  std::string token;
  std::array<uint8_t, 16> device_id{}, vault_id{};
  unlock_test::WrittenVault vault;
  bool ok = false;
};

// With the default count this pushes 1,000 * 16,384 = 16,384,000 bytes of content, before sealing.
void BM_AttachmentsFirstPushThenNoChangeCycle(benchmark::State& st) {
  const size_t count = env_size("ZUVO_BENCH_ATTACHMENTS", 1000);
  for (auto _ : st) {
    st.PauseTiming();
    Bench b;
    if (!b.ok) return st.SkipWithError("no test server");
    Device a(b.root / "a", b.vault);
    b.seed(a, count, 16384);
    st.ResumeTiming();
    // The log already holds the registration and login, so the count starts from this reading. The
    // later readings are taken after ms_since, which keeps the reading of the log out of both
    // measured times.
    const uint64_t s0 = b.sent();
    auto t0 = Clock::now();
    if (!b.cycle(a)) return st.SkipWithError("first push failed");
    const double first_ms = ms_since(t0);
    const uint64_t s1 = b.sent();
    auto t1 = Clock::now();
    if (!b.cycle(a)) return st.SkipWithError("no-change cycle failed");
    const double idle_ms = ms_since(t1);
    const uint64_t s2 = b.sent();
    st.counters["attachments"] = static_cast<double>(count);
    st.counters["first_push_ms"] = first_ms;
    st.counters["no_change_ms"] = idle_ms;
    st.counters["first_push_bytes"] = static_cast<double>(s1 - s0);
    st.counters["no_change_bytes"] = static_cast<double>(s2 - s1);
    st.counters["time_ratio"] = first_ms > 0 ? idle_ms / first_ms : 0;
    st.counters["bytes_ratio"] = s1 > s0 ? static_cast<double>(s2 - s1) / static_cast<double>(s1 - s0) : 0;
  }
}
BENCHMARK(BM_AttachmentsFirstPushThenNoChangeCycle)->Unit(benchmark::kMillisecond)->Iterations(1);

// True only when the shell could be started and the command exited with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_AttachmentBytesWithOneDropAgainstCurl(benchmark::State& st) {
  const size_t megabytes = env_size("ZUVO_BENCH_ATTACHMENT_MB", 300);
  constexpr size_t kEach = 50 * 1000 * 1000;
  for (auto _ : st) {
    st.PauseTiming();
    Bench b;
    if (!b.ok) return st.SkipWithError("no test server");
    // Checked before seeding, so a machine without curl doesn't first generate hundreds of
    // megabytes.
    if (!run("command -v curl >/dev/null 2>&1")) return st.SkipWithError("curl is needed (scripts/packages.d)");
    Device a(b.root / "a", b.vault), d(b.root / "b", b.vault);
    const size_t total = megabytes * 1000 * 1000;
    // 300 MB gives 6 attachments of 50 MB. 20 MB gives 0, raised to 1, and the size then falls to
    // 20 MB. 120 MB gives 2, so the remainder is dropped; the rates use the bytes really on disk,
    // not the requested figure.
    const size_t count = std::max<size_t>(1, total / kEach);
    b.seed(a, count, std::min(total, kEach));
    uint64_t bytes = 0;
    // Counts the sealed files, since those are the bytes that both the cycles and curl move.
    for (const auto& e : fs::directory_iterator(a.dir / "attachments")) bytes += fs::file_size(e.path());
    st.ResumeTiming();

    // Upload with one request cut half-way: the failed cycle, then the one
    // that resumes.
    b.server.control(sync::HttpMethod::Post, "/faults",
                     {{"method", "PUT"}, {"path", "/attachments/*"}, {"skip", 2}, {"drop", "request_mid_body"}});
    // Started after the fault is set up, so that request isn't timed.
    auto t0 = Clock::now();
    bool done = b.cycle(a);
    // The cut may fail a cycle, so up to three more follow, four in all. up_ms covers the failed
    // ones too, which puts the cost of recovery into the upload rate.
    for (int i = 0; i < 3 && !done; ++i) done = b.cycle(a);
    const double up_ms = ms_since(t0);
    if (!done) return st.SkipWithError("upload cycle failed");
    // Download on the other device with one response cut half-way.
    b.server.control(sync::HttpMethod::Post, "/faults",
                     {{"method", "GET"}, {"path", "/attachments/*"}, {"skip", 3}, {"drop", "mid_body"},
                      {"drop_after", 1000000}});
    auto t1 = Clock::now();
    // Device d starts with no attachments and an empty state, so it has to fetch them all. There
    // is no retry here: the cut must be overcome within this single cycle or the benchmark stops.
    if (!b.cycle(d)) return st.SkipWithError("download cycle failed");
    const double down_ms = ms_since(t1);

    // curl: the same bytes in the same chunks to fresh ids, then each whole
    // blob back, over one connection each way.
    st.PauseTiming();
    const fs::path chunks = b.root / "curl";
    fs::create_directories(chunks);
    std::string put_args, get_args;
    const std::string auth = " -H 'Authorization: Bearer " + b.token + "'";
    size_t n = 0, blob_index = 0;
    for (const auto& e : fs::directory_iterator(a.dir / "attachments")) {
      std::ifstream in(e.path(), std::ios::binary);
      Bytes blob((std::istreambuf_iterator<char>(in)), {});
      std::string fresh = "f" + std::to_string(blob_index++);
      // Pads the name to 64 characters: blob 3 becomes f3 followed by 62 zeros.
      fresh.resize(64, '0');
      for (size_t off = 0; off < blob.size(); off += sync::kAttachmentChunk) {
        // The last chunk is shorter. At 4 MiB a chunk, a blob of 50,000,000 bytes makes 11 full
        // chunks and one of 3,862,656.
        const size_t len = std::min<size_t>(sync::kAttachmentChunk, blob.size() - off);
        // n runs on across blobs, so chunk files of different blobs don't overwrite one another.
        const fs::path c = chunks / std::to_string(n++);
        write_file(c, ByteView(blob.data() + off, len));
        // curl pairs each -T file with the next URL in order. The URL is quoted because the shell
        // would otherwise take the & as the end of the command.
        put_args += " -T " + c.string() + " '" + b.server.http_url() + "/attachments/" + fresh + "?offset=" +
                    std::to_string(off) + "&total=" + std::to_string(blob.size()) + "'";
      }
      get_args += " -o /dev/null '" + b.server.http_url() + "/attachments/" + fresh + "'";
    }
    st.ResumeTiming();
    auto t2 = Clock::now();
    // The empty Expect header stops curl from asking for a 100 Continue and waiting for it before
    // a body. With -f an HTTP error status counts as a failure.
    const bool put_ok = run("curl -sSf -H 'Expect:' -H 'Content-Type: application/octet-stream'" + auth + put_args + " >/dev/null");
    const double curl_up_ms = ms_since(t2);
    auto t3 = Clock::now();
    // Runs after the uploads because it reads back the ids they created.
    const bool get_ok = run("curl -sSf" + auth + get_args);
    const double curl_down_ms = ms_since(t3);
    if (!put_ok || !get_ok) return st.SkipWithError("curl failed");

    const double mb = static_cast<double>(bytes) / 1e6;
    st.counters["megabytes"] = mb;
    st.counters["upload_mb_s"] = mb / (up_ms / 1000);
    st.counters["download_mb_s"] = mb / (down_ms / 1000);
    st.counters["curl_put_mb_s"] = mb / (curl_up_ms / 1000);
    st.counters["curl_get_mb_s"] = mb / (curl_down_ms / 1000);
    // The byte count is the same on both sides, so the ratio of times equals the ratio of
    // throughputs. If curl takes 500 ms and the cycles 1,000 ms, the result is 0.5; above 1 the
    // cycles were faster.
    st.counters["upload_ratio"] = curl_up_ms / up_ms;
    st.counters["download_ratio"] = curl_down_ms / down_ms;
  }
}
BENCHMARK(BM_AttachmentBytesWithOneDropAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
