// Test programs end through GoogleTest's main. Left to its own exit handler,
// the crypto library drops its per-thread keys while worker threads of static
// pools are still on their way out, and each such thread's error queue is
// then lost to the leak checker's count. The programs themselves start the
// library without that handler (keep_crypto_through_exit), and so does every
// test program, before any test runs.
#include <openssl/crypto.h>

namespace {
[[maybe_unused]] const bool kCryptoKeptThroughExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace
