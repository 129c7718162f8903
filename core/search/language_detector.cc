// Detects a document's language to choose its stemmer.
#include "core/search/language_detector.h"

#include <constants.h>
#include <fingerprint.h>
#include <textcat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/secure.h"

namespace zuvo::search {
namespace {

// The n-gram classifier of the system's language models (exttextcat): a
// text's fingerprint is its most frequent n-grams in rank order; its
// distance from a model adds, for each of those n-grams, how far its rank
// lies from the model's (MAXOUTOFPLACE when the model lacks it). The models
// within 3 % of the best distance are the candidates; more than five of
// them, or none, say nothing; otherwise the best is the answer, the model
// listed first on equal distances. The fingerprint is the library's; the
// distances are summed here from one table over all models, which costs a
// lookup per n-gram instead of a walk through every model, with the same
// sums.
struct Occurrence {
  std::uint16_t model;
  std::uint16_t rank;
};

struct LanguageModels {
  std::vector<std::string> names;  // in the configuration's order
  std::unordered_map<std::string, std::vector<Occurrence>> ngrams;
};

// A fingerprint's n-grams in rank order, as the library prints them (one a
// line).
std::vector<std::string> ranked_ngrams(void* fingerprint) {
  std::vector<std::string> out;
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  if (!stream) return out;
  fp_Print(fingerprint, stream);
  std::fclose(stream);
  const std::string_view text(buffer, size);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::free(buffer);
  return out;
}

// The configuration lists a model file and a name a line; "#" starts a
// comment. Any model that does not load leaves the detector without models,
// as the library's own loader does.
LanguageModels load_models(const std::string& conf, const std::string& prefix) {
  LanguageModels m;
  std::ifstream in(conf);
  if (!in) return m;
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string file, name;
    if (!(fields >> file >> name)) continue;
    void* fp = fp_Init(name.c_str());
    if (!fp) return LanguageModels{};
    if (fp_Read(fp, (prefix + file).c_str(), MAXNGRAMS) == 0 || m.names.size() >= UINT16_MAX) {
      fp_Done(fp);
      return LanguageModels{};
    }
    const auto model = static_cast<std::uint16_t>(m.names.size());
    const auto grams = ranked_ngrams(fp);
    for (size_t rank = 0; rank < grams.size(); ++rank)
      m.ngrams[grams[rank]].push_back({model, static_cast<std::uint16_t>(rank)});
    m.names.push_back(fp_Name(fp) ? fp_Name(fp) : "");
    fp_Done(fp);
  }
  return m;
}

// Loaded once, never destroyed (a detection may still run on a pool thread
// at exit), and only read afterwards.
const LanguageModels& language_models() {
  static const LanguageModels* models =
      new LanguageModels(load_models(ZUVO_TEXTCAT_DIR "fpdb.conf", ZUVO_TEXTCAT_DIR));
  return *models;
}

// A text's own fingerprint.
class TextFingerprint {
 public:
  TextFingerprint() : fp_(fp_Init(nullptr)) {}
  ~TextFingerprint() {
    if (fp_) fp_Done(fp_);
  }
  TextFingerprint(const TextFingerprint&) = delete;
  TextFingerprint& operator=(const TextFingerprint&) = delete;
  // False when the text is too short to say anything. The library's UTF-8
  // reader can step past the length it is given (a byte like 0xff counts as
  // the start of a long character) and then reads on to the next zero byte,
  // so it is handed a copy of the text followed by zero bytes: it stops
  // there, inside the copy.
  bool create(std::string_view text) {
    if (!fp_) return false;
    std::string padded;
    padded.reserve(text.size() + kTextPadding);
    padded.append(text).append(kTextPadding, '\0');
    fp_SetProperty(fp_, TCPROP_UTF8AWARE, TC_TRUE);
    fp_SetProperty(fp_, TCPROP_MINIMUM_DOCUMENT_SIZE, MINDOCSIZE);
    const bool made = fp_Create(fp_, padded.data(), static_cast<uint4>(text.size()), MAXNGRAMS) != 0;
    secure_wipe(padded.data(), padded.size());
    return made;
  }
  // Longer than the longest character the reader can step over.
  static constexpr size_t kTextPadding = 16;
  void* get() const noexcept { return fp_; }

 private:
  void* fp_;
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
    const LanguageModels& m = language_models();
    if (m.names.empty()) return std::nullopt;
    TextFingerprint unknown;
    if (!unknown.create(text)) return std::nullopt;
    const auto grams = ranked_ngrams(unknown.get());

    // Every n-gram starts as missing; each one a model has gives back the
    // difference.
    std::vector<long long> distance(m.names.size(), static_cast<long long>(MAXOUTOFPLACE) * grams.size());
    for (size_t rank = 0; rank < grams.size(); ++rank) {
      const auto found = m.ngrams.find(grams[rank]);
      if (found == m.ngrams.end()) continue;
      for (const Occurrence o : found->second) {
        const long long gap = std::llabs(static_cast<long long>(rank) - o.rank);
        distance[o.model] -= MAXOUTOFPLACE - std::min<long long>(gap, MAXOUTOFPLACE);
      }
    }
    const long long best = *std::min_element(distance.begin(), distance.end());
    if (best >= MAXSCORE) return std::nullopt;
    const long long threshold = static_cast<int>(static_cast<double>(best) * THRESHOLDVALUE);
    std::vector<std::pair<long long, size_t>> candidates;
    for (size_t i = 0; i < distance.size(); ++i) {
      if (distance[i] >= threshold) continue;
      if (candidates.size() == MAXCANDIDATES) return std::nullopt;
      candidates.emplace_back(distance[i], i);
    }
    if (candidates.empty()) return std::nullopt;
    const auto first = std::min_element(candidates.begin(), candidates.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    // "en--utf8": the code is what comes before the first "-".
    const std::string& name = m.names[first->second];
    const std::string code = name.substr(0, name.find('-'));
    if (code.empty()) return std::nullopt;
    return code;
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
