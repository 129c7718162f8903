// fuzz-deps: zuvo_core
// The search language detector on any text: its answer is the answer of the
// library's own classifier, whose distances it sums in its own way.
#include <textcat.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/search/language_detector.h"

namespace {

std::optional<std::string> library_answer(std::string_view text) {
  static void* handle = special_textcat_Init(ZUVO_TEXTCAT_DIR "fpdb.conf", ZUVO_TEXTCAT_DIR);
  if (!handle) std::abort();
  if (text.empty()) return std::nullopt;
  const char* result = textcat_Classify(handle, text.data(), text.size());
  if (!result) return std::nullopt;
  const std::string_view answer(result);
  if (answer.size() < 3 || answer.front() != '[') return std::nullopt;
  const auto end = answer.find_first_of("-]", 1);
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  return std::string(answer.substr(1, end - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Below the detector's own sample, so that both see the same bytes.
  if (size > 8192) size = 8192;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (zuvo::search::system_language_detector().detect(text) != library_answer(text)) std::abort();
  return 0;
}
