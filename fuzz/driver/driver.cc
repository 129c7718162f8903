// Stand-in for libFuzzer when building with GCC: replays every file of the
// corpus folders given, then feeds -runs=N inputs (random bytes and bit-level
// mutations of the corpus) from a fixed seed, so runs are repeatable.
// libFuzzer's limits hold here too, so a blow-up fails like a crash:
// -timeout=S (seconds of processor time one input may take; a loaded machine
// stretches the clock, not the work), -rss_limit_mb=N (resident memory)
// and -malloc_limit_mb=N (one allocation through operator new).
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::atomic<size_t> malloc_limit{0};  // bytes; 0: none
long timeout_s = 0;
long rss_limit_mb = 0;
std::atomic<const char*> current_input{"(none)"};  // the input running now, for the reports

void put(const char* t) { (void)!::write(2, t, std::strlen(t)); }

[[noreturn]] void fail(const char* what) {
  // Only async-signal-safe calls: this also runs in the alarm's handler.
  put("fuzz driver: input ");
  put(current_input.load());
  put(" ");
  put(what);
  put("\n");
  std::abort();
}

void on_alarm(int) { fail("ran past the time limit (-timeout)"); }
void on_hang(int) { fail("stood still past ten times the time limit (-timeout)"); }

// The limit counts the processor time of every thread; an input that waits
// without working meets the wall-clock backstop instead.
void arm_limits(long seconds) {
  itimerval t{};
  t.it_value.tv_sec = seconds;
  ::setitimer(ITIMER_PROF, &t, nullptr);
  ::alarm(static_cast<unsigned>(seconds * 10));
}

// The high-water mark of resident memory, so a spike freed again still counts.
long rss_mb() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Also sampled while an input runs, as libFuzzer does, so one that keeps
// growing ends before the machine runs out.
void watch_rss() {
  for (;;) {
    if (rss_mb() > rss_limit_mb) fail("went past the memory limit (-rss_limit_mb)");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void run_one(const char* name, const uint8_t* data, size_t size) {
  current_input = name;
  if (timeout_s > 0) arm_limits(timeout_s);
  LLVMFuzzerTestOneInput(data, size);
  if (timeout_s > 0) arm_limits(0);
  if (rss_limit_mb > 0 && rss_mb() > rss_limit_mb) fail("went past the memory limit (-rss_limit_mb)");
}

}  // namespace

// One allocation above -malloc_limit_mb ends the run, as libFuzzer's limit
// does. The matching deletes free what malloc gave.
void* operator new(std::size_t n) {
  const size_t limit = malloc_limit.load(std::memory_order_relaxed);
  if (limit && n > limit) fail("asked for one allocation past the limit (-malloc_limit_mb)");
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::vector<uint8_t>> corpus;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
      continue;
    }
    if (std::strncmp(argv[i], "-timeout=", 9) == 0) {
      timeout_s = std::strtol(argv[i] + 9, nullptr, 10);
      continue;
    }
    if (std::strncmp(argv[i], "-rss_limit_mb=", 14) == 0) {
      rss_limit_mb = std::strtol(argv[i] + 14, nullptr, 10);
      continue;
    }
    if (std::strncmp(argv[i], "-malloc_limit_mb=", 17) == 0) {
      malloc_limit = static_cast<size_t>(std::strtol(argv[i] + 17, nullptr, 10)) << 20;
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        names.push_back(e.path().string());
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      names.push_back(p.string());
    }
  }
  if (timeout_s > 0) {
    ::signal(SIGPROF, on_alarm);
    ::signal(SIGALRM, on_hang);
  }
  if (rss_limit_mb > 0) std::thread(watch_rss).detach();
  for (size_t k = 0; k < corpus.size(); ++k) run_one(names[k].c_str(), corpus[k].data(), corpus[k].size());

  std::mt19937_64 rng(0x5a75766fULL);
  std::vector<uint8_t> buf;
  for (long r = 0; r < runs; ++r) {
    if (!corpus.empty() && (r % 4) != 0) {
      buf = corpus[rng() % corpus.size()];
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            if (!buf.empty()) buf[rng() % buf.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1:
            if (!buf.empty()) buf.resize(rng() % buf.size());
            break;
          case 2:
            buf.insert(buf.begin() + static_cast<long>(buf.empty() ? 0 : rng() % buf.size()),
                       static_cast<uint8_t>(rng()));
            break;
          default:
            if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
            break;
        }
      }
    } else {
      buf.resize(rng() % 512);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
    }
    run_one("(generated)", buf.data(), buf.size());
  }
  std::printf("fuzz driver: %zu corpus inputs, %ld generated inputs, no crash\n", corpus.size(), runs);
  return 0;
}
