// zuvo_desktop: the relay switch first, then the windowed application.
#include <string>
#include <vector>

#include "desktop/gtk/gtk_host.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/shell/assemble.h"

int main(int argc, char** argv) {
  zuvo::desktop::keep_crypto_through_exit();
  zuvo::desktop::free_small_blocks_at_once();
  std::vector<std::string> args(argv, argv + argc);
  if (zuvo::desktop::maybe_run_native_host(args)) return 0;
  return zuvo::desktop::run_gtk_host(std::move(args));
}
