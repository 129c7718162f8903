// fuzz-deps: zuvo_desktop_lib
// Outside command text through the one command decoder: no crash at any
// depth or size, a refusal always has an error record, and no text holding
// a NUL byte is ever accepted. The arguments of a decoded request then go
// through the shared argument readers under each of their keys: a reader
// answers exactly for a value of its type, and a taken secret is gone from
// the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_args.h"
#include "desktop/host/command_request.h"

using namespace zuvo::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = decode_command_request(text);
  if (!request && !command_decode_error_record(request.error()).is_string()) std::abort();
  // Nothing with a NUL byte is ever taken as a command text.
  if (decode_command_json(text) && text.find('\0') != std::string_view::npos) std::abort();
  if (!request || !request->args.is_object()) return 0;
  nlohmann::json args = nlohmann::json::parse(request->args.dump());
  const nlohmann::json original = args;
  size_t keys = 0;
  for (const auto& [key, value] : original.items()) {
    if (++keys > 8) break;
    if (zuvo::text_arg(args, key).has_value() != value.is_string()) std::abort();
    if (zuvo::bool_arg(args, key).has_value() != value.is_boolean()) std::abort();
    if (zuvo::nullable_text_arg(args, key).has_value() != (value.is_string() || value.is_null())) std::abort();
    if (auto list = zuvo::text_list_arg(args, key); list && (!value.is_array() || list->size() != value.size())) std::abort();
    std::optional<std::string> optional;
    if (zuvo::optional_text(args, key.c_str(), &optional) != (value.is_string() || value.is_null())) std::abort();
    if (zuvo::take_secret(args, key.c_str()) && args[key] != "") std::abort();
  }
  return 0;
}
