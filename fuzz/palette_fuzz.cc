// fuzz-deps: zuvo_theme_validator
// The palette validator on arbitrary text: an accepted palette holds only
// valid names and values and passes its own contrast check; the sanitiser
// keeps a subset and is idempotent; the error record is always written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "theme-validator/contrast.h"
#include "theme-validator/palette.h"
#include "theme-validator/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::theme;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto palette = validate_theme_palette(text);
  if (!palette) {
    if (theme_error_json(palette.error()).empty()) std::abort();
    if (auto parsed = parse_palette(text)) {
      const Palette clean = sanitize_palette(*parsed);
      if (sanitize_palette(clean) != clean || clean.size() > parsed->size()) std::abort();
    }
    return 0;
  }
  for (const auto& [name, value] : *palette)
    if (!is_valid_variable_name(name) || !check_css_value(value) || is_reserved_name(name)) std::abort();
  if (!check_palette_contrast(*palette)) std::abort();
  return 0;
}
