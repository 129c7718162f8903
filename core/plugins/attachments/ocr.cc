// The OCR engine's load, the pipeline between the model runs, the engine
// cell and OCR of an image attachment.
#include "core/plugins/attachments/ocr.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "core/log.h"
#include "core/program_module.h"
#include "core/plugins/attachments/ocr_module/ocr_module_abi.h"
#include "core/plugins/vault_indices/calendar_dates.h"
#include "protocol/utf8.h"

namespace zuvo::attachments {
namespace {

namespace abi = ocr_module;

constexpr std::string_view kLogTarget = "zuvo_core::plugins::attachments::ocr";

// ---- the runtime module ------------------------------------------------

struct Entries {
  // Either all three pointers are set and why is empty, or all are null and why says what went
  // wrong. Testing load alone is therefore enough.
  abi::LoadFn load = nullptr;
  abi::RunFn run = nullptr;
  abi::FreeFn free = nullptr;
  std::string why;  // when the module did not open
};

// The static local opens the module once per process, and concurrent first callers wait for it. A
// failure is kept as well: later calls get the same reason without a new attempt or another log
// line.
const Entries& entries() {
  static const Entries e = [] {
    Entries out;
    if (auto m = open_program_module(abi::kOcrModuleFile)) {
      out.load = reinterpret_cast<abi::LoadFn>(module_entry(*m, abi::kLoadName));
      out.run = reinterpret_cast<abi::RunFn>(module_entry(*m, abi::kRunName));
      out.free = reinterpret_cast<abi::FreeFn>(module_entry(*m, abi::kFreeName));
      if (out.load && out.run && out.free) return out;
      // Clears any entries that were found, so that a partly usable module counts as not loaded.
      out = {};
      out.why = m->path.string() + " lacks its entries";
    } else {
      out.why = m.error();
    }
    log_event(LogLevel::Error, kLogTarget,
              {{"message", "OCR runtime module not loaded"}, {"stage", "ocr_module"}, {"error", out.why}});
    return out;
  }();
  return e;
}

class ModuleModel final : public OcrModel {
 public:
  // Takes ownership of a non-null handle from the module's load entry and frees it once; a copy
  // would free it twice. Such a handle exists only if the module opened, so run and free are set
  // whenever a model exists.
  explicit ModuleModel(void* handle) : handle_(handle) {}
  ~ModuleModel() override { entries().free(handle_); }
  ModuleModel(const ModuleModel&) = delete;
  ModuleModel& operator=(const ModuleModel&) = delete;

  // The module hands its result to a callback, which copies shape and values into out through the
  // context pointer. The tensor returned therefore owns its data and does not point into the
  // module.
  std::optional<OcrTensor> run(const OcrTensor& input) const override {
    OcrTensor out;
    auto deliver = [](void* ctx, const int64_t* dims, size_t rank, const float* data, size_t count) {
      auto* t = static_cast<OcrTensor*>(ctx);
      t->dims.assign(dims, dims + rank);
      t->data.assign(data, data + count);
    };
    if (entries().run(handle_, input.dims.data(), input.dims.size(), input.data.data(), deliver, &out) != abi::kRunOk)
      return std::nullopt;
    return out;
  }

 private:
  void* handle_;
};

// ---- numbers -------------------------------------------------------------

// Float to u32 with saturation: negative (and NaN) to 0, beyond the range to its maximum.
uint32_t sat_u32(float v) {
  if (!(v > 0.0f)) return 0;
  // The limit is 2^32, which a float holds exactly. Converting a value at or above it to uint32_t
  // is undefined in C++, so it has to be caught before the cast.
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Scales a side and rounds it down to a multiple of 32, with 32 as the minimum. At s = 1, 500
// gives 15 * 32 = 480, and 20 gives 0, which becomes 32.
uint32_t detection_side(float s, uint32_t side) {
  const uint32_t t = sat_u32(std::trunc(s * static_cast<float>(side)));
  const uint32_t r = t / 32 * 32;
  return r < 33 ? 32 : r;
}

// A triangle filter: weight 1 at distance 0, falling evenly to 0 at distance 1 and beyond.
float kernel(float d) {
  d = std::fabs(d);
  return d < 1.0f ? 1.0f - d : 0.0f;
}

struct Taps {
  // For output coordinate o, the sources are left[o] up to left[o] + count[o] - 1, and their
  // weights start at weights[offset[o]].
  std::vector<uint32_t> left;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // `count` a coordinate, one after another
  std::vector<size_t> offset;
};

// Works out which source coordinates feed each output coordinate, and how strongly. From 4 to 2,
// output 0 has its centre at 1 and draws on sources 0, 1 and 2 with raw weights 0.75, 0.75 and
// 0.25, scaled to 3/7, 3/7 and 1/7. Both sizes must be above zero.
Taps make_taps(uint32_t in, uint32_t out) {
  Taps t;
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  // When shrinking, the filter widens with the ratio so that every source pixel counts. When
  // enlarging, it stays one pixel wide to each side, enough to blend neighbours.
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  for (uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    // The two clamps keep the range inside the image and at least one source long, so each output
    // coordinate has something to read.
    left = std::clamp<int64_t>(left, 0, static_cast<int64_t>(in) - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    right = std::clamp<int64_t>(right, left + 1, in);
    // Moves the centre from edge coordinates to pixel indices, where pixel i has its middle at i +
    // 0.5.
    const float c = centre - 0.5f;
    t.offset.push_back(t.weights.size());
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float w = kernel((static_cast<float>(i) - c) / sratio);
      t.weights.push_back(w);
      sum += w;
    }
    // Makes the weights add up to 1. Near the border part of the filter is cut off, and without
    // this step the edges would come out darker.
    if (sum != 0.0f)
      for (size_t k = t.offset.back(); k < t.weights.size(); ++k) t.weights[k] /= sum;
    t.left.push_back(static_cast<uint32_t>(left));
    t.count.push_back(static_cast<uint32_t>(right - left));
  }
  return t;
}

uint8_t to_byte(float v) {
  v = std::clamp(v, 0.0f, 255.0f);
  return static_cast<uint8_t>(std::round(v));
}

// 1 x 3 x h x w of (v / 255 - mean_c) / std_c.
OcrTensor image_tensor(const RgbImage& img, const float mean[3], const float stdev[3]) {
  OcrTensor t;
  // Height comes before width here, the reverse of how the image sizes are passed around.
  t.dims = {1, 3, img.height, img.width};
  const size_t plane = size_t(img.width) * img.height;
  t.data.resize(plane * 3);
  // Turns interleaved RGB into three separate planes. In a 2 x 2 image a plane has 4 values, so
  // the green of pixel 1 moves from pixels[4] to data[5].
  for (size_t i = 0; i < plane; ++i)
    for (int c = 0; c < 3; ++c)
      t.data[c * plane + i] = (static_cast<float>(img.pixels[i * 3 + c]) / 255.0f - mean[c]) / stdev[c];
  return t;
}

// Maps 0 to -1 and 255 to 1, for the classifier and the recogniser; the detector gets its own mean
// and deviation.
OcrTensor centred_tensor(const RgbImage& img) {
  static constexpr float kHalf[3] = {0.5f, 0.5f, 0.5f};
  return image_tensor(img, kHalf, kHalf);  // (v / 255 - 0.5) * 2
}

bool is_blank_text(std::string_view text) { return vault_indices::trim_white_space(text).empty(); }

// ---- the cell -----------------------------------------------------------

enum CellState : int { kUnset = 0, kLoading = 1, kSettled = 2 };

struct Cell {
  // Moves from kUnset through kLoading to kSettled. Settled with a null engine means that the load
  // failed, and it is not tried again. Without the mutex, engine may be read only after an acquire
  // load has seen kSettled.
  std::atomic<int> state{kUnset};
  std::mutex load_mutex;  // held by the one load
  std::shared_ptr<const OcrEngine> engine;  // written once, before kSettled is published
};

Cell& cell() {
  static auto* c = new Cell();  // lives for the whole process: an OCR job may run on through the exit
  return *c;
}

}  // namespace

const char* ocr_load_error_name(OcrLoadError e) {
  switch (e) {
    case OcrLoadError::MissingModel: return "MissingModel";
    case OcrLoadError::ModelLoadFailed: return "ModelLoadFailed";
    case OcrLoadError::DictionaryUnavailable: return "DictionaryUnavailable";
  }
  return "ModelLoadFailed";
}

Result<std::shared_ptr<const OcrModel>, OcrLoadFailure> load_ocr_model(const Path& file) {
  std::error_code ec;
  // Tested before the module is touched, so an absent file is reported as MissingModel even where
  // the module cannot be opened. The error_code overload does not throw; a path that cannot be
  // examined counts as missing.
  if (!std::filesystem::is_regular_file(file, ec))
    return std::unexpected(OcrLoadFailure{OcrLoadError::MissingModel, file.string()});
  const Entries& e = entries();
  if (!e.load) return std::unexpected(OcrLoadFailure{OcrLoadError::ModelLoadFailed, e.why});
  std::string why;
  // Copies the module's message into why, so the text does not depend on the module's buffer after
  // the call.
  auto take = [](void* ctx, const char* text, size_t size) { static_cast<std::string*>(ctx)->assign(text, size); };
  void* handle = e.load(file.c_str(), take, &why);
  if (!handle) return std::unexpected(OcrLoadFailure{OcrLoadError::ModelLoadFailed, file.string() + ": " + why});
  return std::make_shared<const ModuleModel>(handle);
}

// The position in the result is the class number that decode_ocr_line looks up. "a\nb\n" gives "",
// "a", "b", " ": class 0 is the empty blank, lines count from 1, and the space comes last.
Result<std::vector<std::string>, OcrLoadFailure> parse_ocr_dictionary(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(OcrLoadFailure{OcrLoadError::DictionaryUnavailable, "not UTF-8"});
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Accepts files with CRLF line ends; a carriage return left in place would end up in the
    // recognised text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty line in the middle is kept, because dropping it would shift the class number of
    // every line after it. Only empty lines at the end are removed.
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::unexpected(OcrLoadFailure{OcrLoadError::DictionaryUnavailable, "no class"});
  std::vector<std::string> dict;
  dict.reserve(lines.size() + 2);
  dict.emplace_back();
  for (auto& l : lines) dict.push_back(std::move(l));
  dict.emplace_back(" ");
  return dict;
}

// All or nothing: the first part that fails ends the load with its reason, so an engine that came
// from here has all three models and a dictionary. It reads files synchronously.
Result<std::shared_ptr<const OcrEngine>, OcrLoadFailure> load_ocr_engine(const Path& folder) {
  auto engine = std::make_shared<OcrEngine>();
  auto model = [&](std::string_view name) { return load_ocr_model(folder / (std::string(name) + std::string(kOcrModelExtension))); };
  engine->detector = TRY(model(kOcrDetector));
  engine->recogniser = TRY(model(kOcrRecogniser));
  engine->classifier = TRY(model(kOcrClassifier));
  auto file = fs_sync::read_file(folder / std::string(kOcrDictionary));
  if (!file) return std::unexpected(OcrLoadFailure{OcrLoadError::DictionaryUnavailable, "cannot be read"});
  engine->ocr_dictionary =
      TRY(parse_ocr_dictionary(std::string_view(reinterpret_cast<const char*>(file->data()), file->size())));
  return std::shared_ptr<const OcrEngine>(std::move(engine));
}

// Resizes in two passes, rows first and then columns, which costs far fewer products than
// weighting a whole block of pixels for each output pixel.
RgbImage triangle_resize(const RgbImage& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) return image;
  RgbImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  // An empty side gives a zero-filled image and keeps make_taps from dividing by zero.
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  // Vertical pass: every source column to the new height, kept in f32.
  const Taps v = make_taps(image.height, height);
  // Has the source width but already the new height. It starts at zero, since the loop below adds
  // the weighted rows into it.
  std::vector<float> mid(size_t(image.width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    const float* w = v.weights.data() + v.offset[y];
    float* row = mid.data() + size_t(y) * image.width * 3;
    for (uint32_t k = 0; k < v.count[y]; ++k) {
      const uint8_t* src = image.pixels.data() + size_t(v.left[y] + k) * image.width * 3;
      const float wk = w[k];
      for (size_t i = 0; i < size_t(image.width) * 3; ++i) row[i] += wk * static_cast<float>(src[i]);
    }
  }
  // Horizontal pass, then the one rounding.
  const Taps h = make_taps(image.width, width);
  for (uint32_t y = 0; y < height; ++y) {
    const float* row = mid.data() + size_t(y) * image.width * 3;
    uint8_t* dst = out.pixels.data() + size_t(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      const float* w = h.weights.data() + h.offset[x];
      float acc[3] = {0.0f, 0.0f, 0.0f};
      for (uint32_t k = 0; k < h.count[x]; ++k) {
        const float* p = row + size_t(h.left[x] + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = to_byte(acc[c]);
    }
  }
  return out;
}

// Does no bounds check: x + width and y + height must lie within the image. run_ocr_pipeline
// clamps its boxes to ensure this.
RgbImage crop_image(const RgbImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RgbImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  for (uint32_t r = 0; r < height; ++r)
    std::copy_n(image.pixels.data() + (size_t(y + r) * image.width + x) * 3, size_t(width) * 3,
                out.pixels.data() + size_t(r) * width * 3);
  return out;
}

// Reversing the order of the pixels turns the image by 180 degrees; in a 3 x 2 image pixel 0 goes
// to place 5. The three bytes of a pixel keep their order.
RgbImage rotate_half_turn(const RgbImage& image) {
  RgbImage out{image.width, image.height, std::vector<uint8_t>(image.pixels.size())};
  const size_t n = size_t(image.width) * image.height;
  for (size_t i = 0; i < n; ++i) std::copy_n(image.pixels.data() + i * 3, 3, out.pixels.data() + (n - 1 - i) * 3);
  return out;
}

// Limits the longer side to 960 and never enlarges beyond the source, save for the minimum of 32.
// For 1920 x 1080 the factor is 0.5, and 960 x 540 becomes 960 x 512. At least one side must be
// above zero.
std::pair<uint32_t, uint32_t> ocr_detection_size(uint32_t width, uint32_t height) {
  const float s = std::min(960.0f / static_cast<float>(std::max(width, height)), 1.0f);
  return {detection_side(s, width), detection_side(s, height)};
}

// The width that keeps the crop's proportions at a height of 48, held between 8 and 2400: a 200 x
// 24 crop gives 400, and a 6000 x 48 one gives 2400. The height must not be zero.
uint32_t ocr_recognition_width(uint32_t crop_width, uint32_t crop_height) {
  const float w = std::round(static_cast<float>(crop_width) * 48.0f / static_cast<float>(crop_height));
  return std::clamp<uint32_t>(sat_u32(w), 8, 2400);
}

// Groups neighbouring pixels above 0.3, diagonals included, by a flood fill and returns a padded
// box for each group that is large and strong enough. An explicit stack is used, so a large region
// cannot exhaust the call stack.
std::vector<TextBox> find_text_boxes(std::span<const float> map, uint32_t width, uint32_t height) {
  std::vector<TextBox> boxes;
  const size_t n = size_t(width) * height;
  if (map.size() < n) return boxes;
  std::vector<uint8_t> visited(n, 0);
  std::vector<size_t> stack;
  for (size_t seed = 0; seed < n; ++seed) {
    // Written as a negated comparison so that NaN counts as background.
    if (visited[seed] || !(map[seed] > 0.3f)) continue;
    // Marked when pushed, not when popped, so that no pixel enters the stack twice or is counted
    // twice.
    visited[seed] = 1;
    stack.push_back(seed);
    size_t count = 0;
    float sum = 0.0f;
    uint32_t minr = UINT32_MAX, maxr = 0, minc = UINT32_MAX, maxc = 0;
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      ++count;
      sum += map[p];
      const uint32_t r = static_cast<uint32_t>(p / width), c = static_cast<uint32_t>(p % width);
      minr = std::min(minr, r), maxr = std::max(maxr, r), minc = std::min(minc, c), maxc = std::max(maxc, c);
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          // Signed arithmetic, because the neighbour of row or column 0 can be -1.
          const int64_t rr = int64_t(r) + dr, cc = int64_t(c) + dc;
          if (rr < 0 || cc < 0 || rr >= int64_t(height) || cc >= int64_t(width)) continue;
          const size_t q = size_t(rr) * width + size_t(cc);
          if (!visited[q] && map[q] > 0.3f) {
            visited[q] = 1;
            stack.push_back(q);
          }
        }
    }
    // Drops specks of fewer than 12 pixels and regions whose mean is 0.6 or less.
    if (count < 12 || !(sum / static_cast<float>(count) > 0.6f)) continue;
    const uint32_t span = std::min(maxr - minr, maxc - minc);
    // The margin grows with the shorter extent. A region over rows 10 to 29 has a span of 19, and
    // 0.35 * 19 = 6.65 gives a pad of 7; a thin line still gets 1.
    const uint32_t pad = std::max<uint32_t>(1, sat_u32(std::ceil(0.35f * static_cast<float>(span))));
    TextBox b;
    // Compared before subtracting, since an unsigned result below zero would wrap to a huge value.
    b.x0 = minc > pad ? minc - pad : 0;
    b.y0 = minr > pad ? minr - pad : 0;
    // The far edges are exclusive and stop at the map's size: with maxc 100, pad 7 and width 104,
    // the last column is 103 and x1 is 104.
    b.x1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(maxc) + pad, width - 1) + 1);
    b.y1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(maxr) + pad, height - 1) + 1);
    boxes.push_back(b);
  }
  return boxes;
}

void sort_reading_order(std::vector<TextBox>& boxes) {
  // Boxes whose vertical centres share a band of 12 rows are read as one line, from left to right.
  // Rows 10 to 30 have centre 20 and band 1, rows 15 to 33 have centre 24 and band 2. Fixed bands
  // keep the order consistent for sorting, which a test of how close two boxes are would not.
  auto band = [](const TextBox& b) { return (b.y0 + (b.y1 - b.y0) / 2) / 12; };
  std::stable_sort(boxes.begin(), boxes.end(), [&](const TextBox& a, const TextBox& b) {
    if (band(a) != band(b)) return band(a) < band(b);
    return a.x0 < b.x0;
  });
}

// A crop is turned only when the second score is above 0.9 and beats the first. A missing or
// misshapen answer leaves the crop as it is.
bool ocr_turns_crop(const std::optional<OcrTensor>& answer) {
  if (!answer || answer->dims.size() != 2 || answer->dims[1] < 2 || answer->dims[0] < 1 || answer->data.size() < 2)
    return false;
  const float p0 = answer->data[0], p1 = answer->data[1];
  return p1 > 0.9f && p1 > p0;
}

// Reads the best class at each time step, drops repeats and blanks, and joins the rest. With "a"
// as class 1 and "b" as class 2, the steps 1, 1, 0, 1, 2 give "aab".
std::optional<OcrLine> decode_ocr_line(const OcrTensor& output, const std::vector<std::string>& dictionary) {
  if (output.dims.size() != 3 || output.dims[0] < 1) return std::nullopt;
  const int64_t T = output.dims[1], C = output.dims[2];
  // Ensures that every row read below lies inside the data; C must be positive because class 0 of
  // each row is read first.
  if (T < 0 || C <= 0 || output.data.size() < size_t(T * C)) return std::nullopt;
  OcrLine line;
  float total = 0.0f;
  size_t count = 0;
  std::optional<int64_t> prev;
  for (int64_t t = 0; t < T; ++t) {
    const float* row = output.data.data() + t * C;
    int64_t k = 0;
    float sum = 0.0f;
    for (int64_t c = 0; c < C; ++c) {
      if (row[c] > row[k]) k = c;
      sum += row[c];
    }
    float conf = row[k];
    // A row that adds up to about 1 is taken as probabilities. Any other is treated as raw scores,
    // and the softmax of the best one is computed relative to the maximum, so no exponent is above
    // zero and nothing overflows. Scores 2 and 0 give 1 / (1 + e^-2), about 0.88.
    if (!(sum >= 0.99f && sum <= 1.01f)) {
      float denom = 0.0f;
      for (int64_t c = 0; c < C; ++c) denom += std::exp(row[c] - row[k]);
      conf = 1.0f / denom;  // exp(x_k - max) is 1
    }
    // Class 0 is the blank, and a class past the end of the dictionary adds no text.
    if (k > 0 && size_t(k) < dictionary.size() && prev != k) {
      line.text += dictionary[k];
      total += conf;
      ++count;
    }
    // Updated for blanks too: a blank between two equal classes is what lets a doubled letter
    // through.
    prev = k;
  }
  line.confidence = count ? total / static_cast<float>(count) : 0.0f;
  // The mean covers only the characters kept. The negated test also refuses NaN.
  if (!(line.confidence >= 0.5f) || is_blank_text(line.text)) return std::nullopt;
  return line;
}

std::vector<OcrLine> run_ocr_pipeline(const OcrEngine& engine, const RgbImage& image) {
  std::vector<OcrLine> lines;
  const uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || !engine.detector) return lines;
  const auto [dw, dh] = ocr_detection_size(w, h);
  static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
  std::optional<OcrTensor> det = engine.detector->run(image_tensor(triangle_resize(image, dw, dh), kMean, kStd));
  // The scale factors and the flood fill rely on a map of exactly the size that was asked for, so
  // any other shape ends with no lines.
  if (!det || det->dims.size() != 4 || det->dims[2] != dh || det->dims[3] != dw ||
      det->data.size() < size_t(dw) * dh)
    return lines;
  std::vector<TextBox> boxes = find_text_boxes(std::span<const float>(det->data).first(size_t(dw) * dh), dw, dh);
  det.reset();
  sort_reading_order(boxes);
  // One factor per axis, because each side was rounded to 32 on its own: 1920 x 1080 at 960 x 512
  // gives 2 across and about 2.11 down.
  const float sx = static_cast<float>(w) / static_cast<float>(dw);
  const float sy = static_cast<float>(h) / static_cast<float>(dh);
  for (const TextBox& b : boxes) {
    // Start corners stop at the last pixel and end corners at the size itself, so the crop stays
    // inside the image whatever the float scaling did.
    const uint32_t X0 = std::min(sat_u32(std::trunc(static_cast<float>(b.x0) * sx)), w - 1);
    const uint32_t Y0 = std::min(sat_u32(std::trunc(static_cast<float>(b.y0) * sy)), h - 1);
    const uint32_t X1 = std::min(sat_u32(std::trunc(static_cast<float>(b.x1) * sx)), w);
    const uint32_t Y1 = std::min(sat_u32(std::trunc(static_cast<float>(b.y1) * sy)), h);
    const uint32_t bw = X1 > X0 ? X1 - X0 : 0, bh = Y1 > Y0 ? Y1 - Y0 : 0;
    if (bw < 4 || bh < 4) continue;
    RgbImage crop = crop_image(image, X0, Y0, std::min(w - X0, bw), std::min(h - Y0, bh));
    // The turn is decided on a 192 x 48 copy but applied to the full crop, so that the recogniser
    // works from the original pixels.
    if (engine.classifier && ocr_turns_crop(engine.classifier->run(centred_tensor(triangle_resize(crop, 192, 48)))))
      crop = rotate_half_turn(crop);
    if (crop.width == 0 || crop.height == 0 || !engine.recogniser) continue;
    const uint32_t W = ocr_recognition_width(crop.width, crop.height);
    auto rec = engine.recogniser->run(centred_tensor(triangle_resize(crop, W, 48)));
    // A failed run loses just this line; the other boxes are still read.
    if (!rec) continue;
    if (auto line = decode_ocr_line(*rec, engine.ocr_dictionary)) lines.push_back(std::move(*line));
  }
  return lines;
}

// The first caller loads while others wait on the mutex and then get the same outcome. load must
// not call this function itself, as the mutex is not recursive. An empty load, a null result or a
// standard exception settles the cell without an engine.
bool initialise_ocr_engine_cell(const std::function<std::shared_ptr<const OcrEngine>()>& load) {
  Cell& c = cell();
  std::lock_guard lock(c.load_mutex);
  if (c.state.load(std::memory_order_acquire) == kUnset) {
    c.state.store(kLoading, std::memory_order_release);
    std::shared_ptr<const OcrEngine> engine;
    try {
      engine = load ? load() : nullptr;
    } catch (const std::exception&) {
      engine = nullptr;  // an abrupt failure counts as no engine
    }
    // The engine must be stored before kSettled is released. ocr_state_if_ready takes no lock, and
    // this order guarantees that it sees the finished pointer.
    c.engine = std::move(engine);
    c.state.store(kSettled, std::memory_order_release);
  }
  return c.engine != nullptr;
}

// Does not wait: during a load it returns null just as after a failed one. The shared pointer
// keeps the engine alive while the caller uses it.
std::shared_ptr<const OcrEngine> ocr_state_if_ready() {
  Cell& c = cell();
  if (c.state.load(std::memory_order_acquire) != kSettled) return nullptr;
  return c.engine;
}

void reset_ocr_engine_cell_for_testing() {
  Cell& c = cell();
  // Waits for a running load to finish. Callers that already hold the engine keep it, and the next
  // initialise call loads anew.
  std::lock_guard lock(c.load_mutex);
  c.state.store(kUnset, std::memory_order_release);
  c.engine.reset();
}

// Line feeds go between the pieces only: two pieces give "a\nb", and none give an empty string.
std::string join_text_pieces(const std::vector<OcrLine>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i].text;
  }
  return out;
}

ExtractedText ocr_extract_text(ByteView bytes) {
  auto bare = [](ExtractionStatus status) {
    ExtractedText t;
    t.status = status;
    t.source_format = ExtractionSource::Image;
    return t;
  };
  std::shared_ptr<const OcrEngine> engine = ocr_state_if_ready();
  // Unsupported rather than Failed, because the engine may be ready later and the image itself is
  // not at fault.
  if (!engine) return bare(ExtractionStatus::Unsupported);
  // The dimensions are checked before the full decode, so an image that is too small never costs
  // one.
  auto dims = read_image_dims(bytes);
  if (!dims) return bare(ExtractionStatus::Failed);
  if (std::min(dims->width, dims->height) < OCR_MIN_SIDE) return bare(ExtractionStatus::Unsupported);
  std::vector<OcrLine> lines;
  // Decoding and the large buffers of the pipeline can throw; a standard exception becomes a
  // Failed result instead of leaving this function.
  try {
    auto image = decode_image_limited(bytes);
    if (!image) return bare(ExtractionStatus::Failed);
    lines = run_ocr_pipeline(*engine, *image);
    secure_wipe(image->pixels.data(), image->pixels.size());
  } catch (const std::exception&) {
    return bare(ExtractionStatus::Failed);
  }
  std::string text = join_text_pieces(lines);
  // The joined text now holds a copy, so the separate lines are overwritten before their memory is
  // released.
  for (auto& l : lines) secure_wipe(l.text.data(), l.text.size());
  return normalize_extracted_text(std::move(text), ExtractionSource::Image);
}

}  // namespace zuvo::attachments
