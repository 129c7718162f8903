#include "core/search/language_detector.h"

#include <textcat.h>

#include <mutex>

namespace zuvo::search {
namespace {

class TextcatDetector final : public LanguageDetector {
 public:
  TextcatDetector() {
    handle_ = special_textcat_Init(ZUVO_TEXTCAT_DIR "fpdb.conf", ZUVO_TEXTCAT_DIR);
  }
  ~TextcatDetector() override {
    if (handle_) textcat_Done(handle_);
  }
  TextcatDetector(const TextcatDetector&) = delete;
  TextcatDetector& operator=(const TextcatDetector&) = delete;

  std::optional<std::string> detect(std::string_view text) const override {
    if (!handle_ || text.empty()) return std::nullopt;
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      const char* result = textcat_Classify(handle_, text.data(), text.size());
      if (!result) return std::nullopt;
      answer = result;
    }
    // "[en--utf8][de--utf8]": the first candidate is the most likely one.
    if (answer.size() < 3 || answer.front() != '[') return std::nullopt;
    const auto end = answer.find_first_of("-]", 1);
    if (end == std::string::npos || end == 1) return std::nullopt;
    return answer.substr(1, end - 1);
  }

 private:
  void* handle_ = nullptr;
  mutable std::mutex mutex_;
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
