// bench-deps: zuvo_ipc
// A 64 MiB request and a 1 MiB reply (the largest a browser is given)
// through the native-messaging relay, against the same frames over one
// plain socket pair. Peak RSS is the process's: run one benchmark a process
// (--benchmark_filter) to read it for each.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "desktop/ipc/frame.h"
#include "desktop/ipc/relay.h"

using namespace zuvo::ipc;

namespace {

constexpr size_t kRequest = MAX_FRAME_BYTES;
constexpr size_t kReply = MAX_BROWSER_FRAME_BYTES;

struct Pair {
  Fd a, b;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = Fd(fds[0]);
      b = Fd(fds[1]);
    }
  }
};

// Answers every request frame on `fd` with a reply of kReply bytes.
std::thread answerer(int fd) {
  return std::thread([fd] {
    const std::string reply(kReply, 'r');
    for (;;) {
      auto req = read_frame(fd, MAX_FRAME_BYTES);
      if (!req || !*req) return;
      if (!write_frame(fd, reply)) return;
    }
  });
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One exchange from the browser's side: the request written by a second
// thread while the reply is read, as a browser does.
void exchange(int to_host, int from_host, const std::string& request, benchmark::State& state) {
  std::thread writer([&] { (void)write_frame(to_host, request); });
  auto reply = read_frame(from_host, MAX_FRAME_BYTES);
  writer.join();
  if (!reply || !*reply || (*reply)->size() != kReply) state.SkipWithError("no reply");
}

}  // namespace

static void BM_RelayRoundTrip(benchmark::State& state) {
  Pair browser_in, browser_out, app;
  std::thread relay([&] { (void)run_relay(browser_in.b.get(), browser_out.a.get(), app.a.get()); });
  std::thread server = answerer(app.b.get());
  const std::string request(kRequest, 'q');
  for (auto _ : state) exchange(browser_in.a.get(), browser_out.b.get(), request, state);
  shutdown(browser_in.a.get(), SHUT_WR);
  relay.join();
  shutdown(app.a.get(), SHUT_RDWR);
  server.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kRequest + kReply)));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_RelayRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_PlainSocketPairRoundTrip(benchmark::State& state) {
  Pair direct;
  std::thread server = answerer(direct.b.get());
  const std::string request(kRequest, 'q');
  for (auto _ : state) exchange(direct.a.get(), direct.a.get(), request, state);
  shutdown(direct.a.get(), SHUT_WR);
  server.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kRequest + kReply)));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PlainSocketPairRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
