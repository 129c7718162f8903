// A stand-in target for checking the replay driver's limits: an input
// "work" computes until stopped, "wait" sleeps two seconds without working,
// anything else returns at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto is = [&](const char* word) { return size == std::strlen(word) && std::memcmp(data, word, size) == 0; };
  if (is("work")) {
    volatile uint64_t x = 0;
    for (;;) x = x * 6364136223846793005ULL + 1;
  }
  if (is("wait")) std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}
