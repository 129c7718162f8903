// fuzz-deps: zuvo_desktop_lib
// Outside text the shell reads: settings flags, navigation addresses, log
// directives, version texts and the command channel's identifiers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/context/context.h"
#include "desktop/runtime/files.h"
#include "desktop/shell/shell.h"

using namespace zuvo::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_enabled_flag(text);
  (void)navigation_decision(text);
  (void)classify_navigation_scheme(text);
  (void)parse_log_directives(text);
  (void)parse_semver(text);
  (void)zuvo::is_valid_utf8(text);
  static const auto manifests = ManifestTable::build();
  static const auto table = CommandAccessTable::build(manifests);
  (void)table->check(std::string(text), "main", "main", {});
  (void)manifests.expand(text);
  return 0;
}
