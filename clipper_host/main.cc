// zuvo_clipper_host: started by a browser for the web-clipper extension.
// Relays its frames to the running desktop program and exits 0 in every
// case; arguments are ignored and standard error is never written.
#include "desktop/ipc/relay.h"

int main() {
  zuvo::ipc::run_native_host();
  return 0;
}
