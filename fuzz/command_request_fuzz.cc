// fuzz-deps: zuvo_desktop_lib
// Outside command text through the one command decoder: no crash at any
// depth or size, a refusal always has an error record, and no text holding
// a NUL byte is ever accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/host/command_request.h"

using namespace zuvo::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = decode_command_request(text);
  if (!request && !command_decode_error_record(request.error()).is_string()) std::abort();
  // Nothing with a NUL byte is ever taken as a command text.
  if (decode_command_json(text) && text.find('\0') != std::string_view::npos) std::abort();
  return 0;
}
