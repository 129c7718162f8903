// Self-wiping secret buffers, the random source and constant-time compare.
#include "protocol/secure.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include <sodium.h>

namespace zuvo {

// Wipes memory through libsodium, compares bytes without stopping at the first difference, and
// fills buffers with random bytes. secure_random loads a process-wide override on each call and
// asks the kernel when none is set.
void secure_wipe(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool ct_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Keep the compiler from short-circuiting the loop above.
  volatile uint8_t sink = diff;
  return sink == 0;
}

namespace {
std::atomic<RandomSourceFn> g_random_override{nullptr};

bool os_random(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `done`.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

std::expected<void, RandomError> secure_random(std::span<uint8_t> out) noexcept {
  RandomSourceFn fn = g_random_override.load();
  bool ok = fn ? fn(out) : os_random(out);
  if (!ok) {
    // A failed source may have filled part of the buffer; the caller gets zeros instead.
    secure_wipe(out.data(), out.size());
    return std::unexpected(RandomError::Unavailable);
  }
  return {};
}

void set_random_source_for_testing(RandomSourceFn fn) noexcept { g_random_override.store(fn); }

}  // namespace zuvo
