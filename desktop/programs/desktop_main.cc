// zuvo_desktop: the relay switch first, then the windowed application.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/gtk/gtk_host.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/shell/assemble.h"

namespace {

// WebKit's own allocator hands the blocks it frees back unzeroed, past the
// program's zeroing free (protocol/zeroing_allocator.cc), so the text of a
// request or an answer it carried for the page would stay in its pages after
// a lock. Its documented switch, Malloc=1, puts it on the C library's
// allocator; it is read before main, so the program starts itself once more
// with it set. The page's processes start without it and keep their own.
// One the person set stays as it is.
constexpr const char* kWebKitMalloc = "Malloc";
constexpr const char* kSwitchSetHere = "ZUVO_WEBKIT_MALLOC_SET";

void webkit_allocates_through_free(char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (std::getenv(kSwitchSetHere)) {
    // Alone on the main thread: nothing else reads the environment yet.
    ::unsetenv(kSwitchSetHere);
    ::unsetenv(kWebKitMalloc);
    return;
  }
  if (std::getenv(kWebKitMalloc)) return;
  // By the program's own path, which names the process ("exe" would).
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  ::setenv(kWebKitMalloc, "1", 1);
  ::setenv(kSwitchSetHere, "1", 1);
  ::execv(self, argv);
  // Not started again: the program goes on with WebKit's allocator.
  ::unsetenv(kSwitchSetHere);
  ::unsetenv(kWebKitMalloc);
#else
  (void)argv;  // the sanitizers' allocator serves WebKit already
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!zuvo::desktop::has_native_messaging_switch(args)) webkit_allocates_through_free(argv);
  zuvo::desktop::keep_crypto_through_exit();
  zuvo::desktop::free_small_blocks_at_once();
  if (zuvo::desktop::maybe_run_native_host(args)) return 0;
  return zuvo::desktop::run_gtk_host(std::move(args));
}
