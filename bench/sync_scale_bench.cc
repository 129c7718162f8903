// bench-deps: zuvo_core GTest::gtest
// A vault of 10,000 notes of about 3 KB synced through the real programs:
// zuvo_test_server and two zuvo_headless devices, each a process of its own.
// Device A pushes every note (first push), then runs a cycle with nothing to
// do (no change); device B joins and receives every note (new device). The
// baselines are curl uploading and fetching the same byte counts to and from
// a local nginx, in the same run. Printed:
//   receive_vs_curl   B's receive of all notes over curl's fetch of its bytes
//   push_vs_curl      A's first push over curl's upload of its bytes
//   idle_vs_push      the no-change cycle over the first push
//   idle_received     bytes the no-change cycle received
//   idle_vs_scan_floor  that cycle, the first after the push, over the
//                     scan floor below
//   steady_vs_push    a further no-change cycle over the first push, and
//   steady_received   the bytes it received
//   files_floor_s     the file system's floor for the receive: files of the
//                     sizes B's notes came to, written into one folder as
//                     temporaries on one thread, made durable by one syncfs
//                     for them all, renamed, the folder fsynced; the file
//                     system is flushed first, untimed, so that its syncfs
//                     does not also write what other processes left pending
//                     (the receive starts after such a flush too)
//   receive_vs_floor  B's receive over that floor
//   scan_floor_s      the floor of a cycle that looks for local changes by
//                     scanning: one listing of A's notes folder and one
//                     statx a note file, on one thread (the best of three)
//   steady_vs_scan_floor  the further no-change cycle over that floor
// The vault is written once a run; the two clocks run on manual, so no
// loop cycle starts between the timed ones. The server keeps its records in
// memory, as nginx's sink keeps nothing: with a data folder it rewrites its
// whole state file at every request, which at 10,000 notes is most of a push
// and none of the device's work.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/note_corpus.h"
#include "tests/core/enrol/server_peer.h"
#include "core/session/ids.h"
#include "tests/core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/synccycle/two_devices.h"
#include "protocol/account_number.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using synccycle_test::Device;

constexpr int kNotes = 10'000;
const std::string kPassword = "scale password 1";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// nginx on a loopback port: GET /blob serves a file of the asked size, and
// PUT /sink takes any body and answers at once.
class StaticServer {
 public:
  explicit StaticServer(const fs::path& dir) : dir_(dir), port_(sync_test::free_port()) {
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    const std::string d = dir_.string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\nevents {}\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d << "/www;\n"
         << "    location = /sink { client_max_body_size 0; client_body_buffer_size 1m; return 200; }\n"
         << "  }\n}\n";
    conf.close();
    child_.emplace(std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-g",
                                            "daemon off; master_process off;"},
                   dir_ / "nginx.out");
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = sync_test::run_shell("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port_) + "/");
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool ready() const { return ready_; }
  // Seconds curl takes to fetch `bytes` from the server.
  double fetch(uint64_t bytes) {
    write_file(dir_ / "www" / "blob", bytes);
    const auto t0 = Clock::now();
    if (!sync_test::run_shell("curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(port_) + "/blob")) return -1;
    return seconds_since(t0);
  }
  // Seconds curl takes to upload `bytes` to the server.
  double upload(uint64_t bytes) {
    write_file(dir_ / "upload", bytes);
    const auto t0 = Clock::now();
    if (!sync_test::run_shell("curl -sf -o /dev/null -T " + (dir_ / "upload").string() + " http://127.0.0.1:" +
                              std::to_string(port_) + "/sink"))
      return -1;
    return seconds_since(t0);
  }

 private:
  static void write_file(const fs::path& p, uint64_t bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    const std::string chunk(1 << 16, 'z');
    for (uint64_t left = bytes; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, chunk.size());
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  fs::path dir_;
  uint16_t port_;
  std::optional<sync_test::ChildProcess> child_;
  bool ready_ = false;
};

// Seconds to land files of `sizes` in `folder`, all written as temporaries
// on one thread, made durable by one syncfs, renamed and the folder fsynced:
// the least a receive of as many notes, each whole or absent after a crash,
// asks of the file system. Negative when a step failed.
double files_floor(const fs::path& folder, const std::vector<uint64_t>& sizes) {
  fs::create_directories(folder);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::string bytes(*std::max_element(sizes.begin(), sizes.end()), 'f');
  auto tmp = [&](size_t i) { return folder / (".tmp-" + std::to_string(i)); };
  bool ok = true;
  ::sync();
  const auto t0 = Clock::now();
  for (size_t i = 0; ok && i < sizes.size(); ++i) {
    const int fd = ::open(tmp(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ok = fd >= 0 && ::write(fd, bytes.data(), sizes[i]) == ssize_t(sizes[i]);
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
  }
  ok = ok && ::syncfs(dir) == 0;
  for (size_t i = 0; ok && i < sizes.size(); ++i)
    ok = ::rename(tmp(i).c_str(), (folder / std::to_string(i)).c_str()) == 0;
  ok = ok && ::fsync(dir) == 0;
  const double s = seconds_since(t0);
  ::close(dir);
  return ok ? s : -1;
}

double scan_floor(const fs::path& folder) {
  double best = -1;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return -1;
    size_t seen = 0;
    struct statx sx {};
    for (struct dirent* e = ::readdir(dir); e; e = ::readdir(dir))
      if (e->d_name[0] != '.' && ::statx(::dirfd(dir), e->d_name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) == 0)
        ++seen;
    ::closedir(dir);
    const double s = seconds_since(t0);
    if (seen == 0) return -1;
    if (best < 0 || s < best) best = s;
  }
  return best;
}

struct Traffic {
  uint64_t sent = 0, received = 0;  // as the device sees it
};

struct Scale {
  fs::path dir = sync_test::make_temp_dir("sync-scale-bench");
  std::unique_ptr<enrol_test::TestServer> server;
  std::unique_ptr<Device> a, b;
  std::string number, id_a, id_b, error;

  Scale() {
    if (!sync_test::make_certificates(dir, "DNS:localhost,IP:127.0.0.1")) {
      error = "openssl failed";
      return;
    }
    server = std::make_unique<enrol_test::TestServer>(
        dir, std::vector<std::string>{"--keepalive-ms", "1000"});
    if (!server->up()) {
      error = "no test server";
      return;
    }
    const AccountNumber account = format_account_number(0x2345, 0x0123456789abcdefULL);
    number = account.display;
    auto written = unlock_test::write_vault(unlock_test::Gen::ZUV5, kPassword, unlock_test::smallest_kdf(), 3,
                                            account.hash.bytes);
    id_a = vault_id_to_string(*new_uuid_v7());
    bench::write_nc05_notes(headless_test::add_vault(dir / "a", id_a, written) / "notes", written.items_key.span(),
                            written.items_key_id.bytes, kNotes);
    a = std::make_unique<Device>(dir / "a", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
    if (!a->call("vault-unlock|unlock", {{"vaultId", id_a}, {"password", kPassword}}).contains("ok") ||
        !a->call("sync|sync_set_endpoint", {{"endpointUrl", server->plain_url()}}).contains("ok")) {
      error = "device A did not open";
      return;
    }
    json enrolled = a->call("sync|sync_enroll", {{"accountNumber", number}, {"credential", kPassword},
                                                 {"credentialKind", "password"}});
    if (!enrolled.contains("ok")) error = "enrolment failed: " + enrolled.dump();
  }
  ~Scale() {
    a.reset();
    b.reset();
    server.reset();
    headless_test::remove_root(dir);
  }
  std::string account_hex() {
    auto state = json::parse(sync_test::read_text(a->vault(id_a) / "sync-state.json"));
    return state["account_hash_hex"];
  }
  bool join_b() {
    server->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
    b = std::make_unique<Device>(dir / "b", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
    json joined = b->call("sync|sync_join_account",
                          {{"serverUrl", server->plain_url()}, {"accountNumber", number}, {"password", kPassword}});
    if (!joined.contains("ok")) return false;
    id_b = joined["ok"]["vault_id"];
    return true;
  }
  // The bytes of the requests logged since the last call.
  Traffic traffic() {
    server->settle_log();
    json log = server->control(sync::HttpMethod::Get, "/log?since=0");
    server->control(sync::HttpMethod::Post, "/log/clear");
    Traffic t;
    if (log.is_object())
      for (const auto& r : log["requests"]) {
        t.sent += r.value("req_bytes", uint64_t(0));
        t.received += r.value("resp_bytes", uint64_t(0));
      }
    return t;
  }
  // Seconds of one sync_now; negative when it failed.
  double cycle(Device& d) {
    const auto t0 = Clock::now();
    json r = d.call("sync|sync_now");
    const double s = seconds_since(t0);
    return r.contains("ok") && r["ok"].value("state", "") == "idle" ? s : -1;
  }
};

void BM_SyncScale(benchmark::State& st) {
  for (auto _ : st) {
    Scale s;
    if (!s.error.empty()) return st.SkipWithError(s.error.c_str());
    StaticServer local(s.dir / "nginx");
    if (!local.ready()) return st.SkipWithError("nginx did not start");
    s.traffic();

    const double push = s.cycle(*s.a);
    const Traffic pushed = s.traffic();
    const double idle = s.cycle(*s.a);
    const Traffic idled = s.traffic();
    const double steady = s.cycle(*s.a);
    const Traffic steadied = s.traffic();
    if (push < 0 || idle < 0 || steady < 0) return st.SkipWithError("a cycle of device A failed");
    const double scan = scan_floor(s.a->vault(s.id_a) / "notes");
    if (scan <= 0) return st.SkipWithError("the scan floor failed");

    if (!s.join_b()) return st.SkipWithError("device B did not join");
    s.traffic();
    ::sync();
    const double receive = s.cycle(*s.b);
    const Traffic received = s.traffic();
    if (receive < 0) return st.SkipWithError("device B's cycle failed");
    const size_t notes_on_b = s.b->ids().size();
    if (notes_on_b < size_t(kNotes)) return st.SkipWithError("device B did not receive every note");

    std::vector<uint64_t> sizes;
    for (const auto& e : fs::directory_iterator(s.b->vault(s.id_b) / "notes"))
      if (e.is_regular_file()) sizes.push_back(e.file_size());
    const double floor = files_floor(s.dir / "floor", sizes);
    if (floor <= 0) return st.SkipWithError("the file floor failed");

    const double curl_up = local.upload(pushed.sent);
    const double curl_down = local.fetch(received.received);
    if (curl_up <= 0 || curl_down <= 0) return st.SkipWithError("curl failed");

    st.SetIterationTime(receive);
    st.counters["receive_s"] = receive;
    st.counters["receive_bytes"] = double(received.received);
    st.counters["curl_fetch_s"] = curl_down;
    st.counters["receive_vs_curl"] = receive / curl_down;
    st.counters["files_floor_s"] = floor;
    st.counters["receive_vs_floor"] = receive / floor;
    st.counters["push_s"] = push;
    st.counters["push_bytes"] = double(pushed.sent);
    st.counters["curl_upload_s"] = curl_up;
    st.counters["push_vs_curl"] = push / curl_up;
    st.counters["idle_s"] = idle;
    st.counters["idle_vs_push"] = idle / push;
    st.counters["idle_received"] = double(idled.received);
    st.counters["idle_sent"] = double(idled.sent);
    st.counters["idle_vs_scan_floor"] = idle / scan;
    st.counters["steady_s"] = steady;
    st.counters["steady_vs_push"] = steady / push;
    st.counters["steady_received"] = double(steadied.received);
    st.counters["scan_floor_s"] = scan;
    st.counters["steady_vs_scan_floor"] = steady / scan;
  }
}
BENCHMARK(BM_SyncScale)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
