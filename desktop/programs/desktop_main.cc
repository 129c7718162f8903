// zuvo_desktop: the relay switch first, then the windowed application.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/gtk/gtk_host.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/shell/assemble.h"

// WebKit's own allocator hands the blocks it frees back unzeroed, past the
// program's zeroing free (protocol/zeroing_allocator.cc), so the text of a
// request or an answer it carried for the page would stay in its pages after
// a lock. Its documented switch, Malloc, puts it on the C library's
// allocator. WebKit asks getenv for it once, in a constructor of its library:
// after the C library has taken the environment from the stack, before main.
// A preinit function runs before that, so a variable it set would be lost;
// the program's own getenv answers the switch as set instead. The environment
// never holds it, so the page's processes start without it and keep their own
// allocator. One the person set is answered as it is.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" char* getenv(const char* name) noexcept {
  if (*name == '\0') return nullptr;
  const std::size_t length = std::strlen(name);
  if (environ != nullptr)
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  static char set[] = "1";
  if (std::strcmp(name, "Malloc") == 0) return set;
  return nullptr;
}
#endif  // the sanitizers' allocator serves WebKit already

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  zuvo::desktop::keep_crypto_through_exit();
  zuvo::desktop::free_small_blocks_at_once();
  if (zuvo::desktop::maybe_run_native_host(args)) return 0;
  return zuvo::desktop::run_gtk_host(std::move(args));
}
