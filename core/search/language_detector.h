// Language detection for choosing a document's stemmer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/search/tokenizer.h"

namespace zuvo::search {

// Answers the most likely language of a text as a lowercase ISO 639 code,
// or nothing. No confidence threshold is applied.
class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  virtual std::optional<std::string> detect(std::string_view text) const = 0;
};

// The process-wide detector over the system's n-gram language models
// (exttextcat). Thread-safe; models are loaded on first use.
const LanguageDetector& system_language_detector();

// English, German or Turkish for those answers, nothing otherwise.
std::optional<StemLanguage> stem_language_for(const LanguageDetector& detector, std::string_view body);

}  // namespace zuvo::search
