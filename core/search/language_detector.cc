// Detects a document's language to choose its stemmer.
#include "core/search/language_detector.h"

#include <textcat.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace zuvo::search {
namespace {

// The classifiers, each used by one thread at a time: the library's
// handles are not thread-safe, and one shared handle behind a mutex would
// serialise parallel indexing. A handle costs the loading of every language
// model, so handles are kept for the process and lent out, never made per
// thread (pool threads come and go).
class TextcatHandles {
 public:
  void* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    return special_textcat_Init(ZUVO_TEXTCAT_DIR "fpdb.conf", ZUVO_TEXTCAT_DIR);
  }
  void give(void* h) {
    std::lock_guard lock(mutex_);
    free_.push_back(h);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

// Never destroyed: a detection may still run on a pool thread at exit.
TextcatHandles& textcat_handles() {
  static TextcatHandles* handles = new TextcatHandles;
  return *handles;
}

// A handle lent for one classification.
class TextcatHandle {
 public:
  TextcatHandle() : handle_(textcat_handles().take()) {}
  ~TextcatHandle() {
    if (handle_) textcat_handles().give(handle_);
  }
  TextcatHandle(const TextcatHandle&) = delete;
  TextcatHandle& operator=(const TextcatHandle&) = delete;
  void* get() const noexcept { return handle_; }

 private:
  void* handle_;
};

// The classifier's cost grows with the square of its input on text with many
// distinct n-grams, and a prefix this long already names the language.
constexpr size_t kSampleBytes = 16 * 1024;

// At most kSampleBytes of `text`, cut before a UTF-8 continuation byte.
std::string_view sample_of(std::string_view text) {
  if (text.size() <= kSampleBytes) return text;
  size_t end = kSampleBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

class TextcatDetector final : public LanguageDetector {
 public:
  std::optional<std::string> detect(std::string_view full) const override {
    const std::string_view text = sample_of(full);
    if (text.empty()) return std::nullopt;
    TextcatHandle handle;
    if (!handle.get()) return std::nullopt;
    const char* result = textcat_Classify(handle.get(), text.data(), text.size());
    if (!result) return std::nullopt;
    // "[en--utf8][de--utf8]": the first candidate is the most likely one.
    const std::string_view answer(result);
    if (answer.size() < 3 || answer.front() != '[') return std::nullopt;
    const auto end = answer.find_first_of("-]", 1);
    if (end == std::string_view::npos || end == 1) return std::nullopt;
    return std::string(answer.substr(1, end - 1));
  }
};

}  // namespace

const LanguageDetector& system_language_detector() {
  static const TextcatDetector detector;
  return detector;
}

std::optional<StemLanguage> stem_language_for(const LanguageDetector& detector, std::string_view body) {
  const auto language = detector.detect(body);
  if (!language) return std::nullopt;
  return stem_language_from_code(*language);
}

}  // namespace zuvo::search
