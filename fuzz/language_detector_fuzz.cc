// fuzz-deps: zuvo_core
// The search language detector on any text: its answer is the answer of the
// library's own classifier, whose distances it sums in its own way. The
// library is handed the text followed by the detector's zero padding and
// then a page that cannot be read, so a read past the padding (the library
// steps over the length it is given on some invalid UTF-8) crashes here.
#include <sys/mman.h>
#include <textcat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/search/language_detector.h"

namespace {

constexpr size_t kMaxText = 8192;  // below the detector's own sample
constexpr size_t kPadding = 16;    // the detector's

// Text, padding, then a page without access.
char* guarded_buffer(size_t size) {
  static char* region = nullptr;
  static size_t page = 0, span = 0;
  if (!region) {
    page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    span = (kMaxText + kPadding + page - 1) / page * page;
    void* p = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    region = static_cast<char*>(p);
    if (::mprotect(region + span, page, PROT_NONE) != 0) std::abort();
  }
  return region + span - size - kPadding;
}

std::optional<std::string> library_answer(std::string_view text) {
  static void* handle = special_textcat_Init(ZUVO_TEXTCAT_DIR "fpdb.conf", ZUVO_TEXTCAT_DIR);
  if (!handle) std::abort();
  if (text.empty()) return std::nullopt;
  char* buf = guarded_buffer(text.size());
  std::memcpy(buf, text.data(), text.size());
  std::memset(buf + text.size(), 0, kPadding);
  const char* result = textcat_Classify(handle, buf, text.size());
  if (!result) return std::nullopt;
  const std::string_view answer(result);
  if (answer.size() < 3 || answer.front() != '[') return std::nullopt;
  const auto end = answer.find_first_of("-]", 1);
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  return std::string(answer.substr(1, end - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxText) size = kMaxText;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (zuvo::search::system_language_detector().detect(text) != library_answer(text)) std::abort();
  return 0;
}
