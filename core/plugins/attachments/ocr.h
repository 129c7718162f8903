// Reading the text in images: the engine (detector, recogniser, orientation
// classifier and the recogniser's class table), the pipeline from one RGB
// image to recognised lines in reading order, the process-wide engine cell,
// and OCR of an image attachment into an extraction record.
//
//   auto engine = load_ocr_engine(resources / "models" / "ocr");
//   std::vector<OcrLine> lines = run_ocr_pipeline(**engine, image);
//
// The models are "<name>.onnx" files run by the OCR runtime module, opened
// on the first load; the pipeline never fails: a failure leaves text out.
// Tests build an engine of their own models (`OcrModel`) to script a run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vault_io.h"
#include "core/plugins/attachments/extract.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::attachments {

inline constexpr uint32_t OCR_MIN_SIDE = 96;

// Batch, channel, height, width for inputs; whatever a model gives for outputs.
struct OcrTensor {
  std::vector<int64_t> dims;
  std::vector<float> data;
};

class OcrModel {
 public:
  virtual ~OcrModel() = default;
  // Its single output for a single input; none when the run fails.
  virtual std::optional<OcrTensor> run(const OcrTensor& input) const = 0;
};

enum class OcrLoadError : uint8_t { MissingModel, ModelLoadFailed, DictionaryUnavailable };
struct OcrLoadFailure {
  OcrLoadError code;
  std::string detail;  // the file, and what the runtime said (a missing operator by name)
};
const char* ocr_load_error_name(OcrLoadError e);

struct OcrEngine {
  std::shared_ptr<const OcrModel> detector;
  std::shared_ptr<const OcrModel> recogniser;
  std::shared_ptr<const OcrModel> classifier;
  // Class 0 the blank, then the dictionary's lines, then " ".
  std::vector<std::string> ocr_dictionary;
};

inline constexpr std::string_view kOcrDetector = "ppocrv5-mobile-det";
inline constexpr std::string_view kOcrRecogniser = "ppocrv5-mobile-rec";
inline constexpr std::string_view kOcrClassifier = "ppocrv5-cls";
inline constexpr std::string_view kOcrDictionary = "ppocrv5_dict.txt";
inline constexpr std::string_view kOcrModelExtension = ".onnx";

Result<std::shared_ptr<const OcrModel>, OcrLoadFailure> load_ocr_model(const Path& file);
Result<std::vector<std::string>, OcrLoadFailure> parse_ocr_dictionary(std::string_view text);
Result<std::shared_ptr<const OcrEngine>, OcrLoadFailure> load_ocr_engine(const Path& folder);

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // 3 bytes a pixel, rows top to bottom
};

// The separable triangle filter, vertical pass first, in f32, one rounding.
RgbImage triangle_resize(const RgbImage& image, uint32_t width, uint32_t height);
RgbImage crop_image(const RgbImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
RgbImage rotate_half_turn(const RgbImage& image);

struct TextBox {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x0, y0 inclusive; x1, y1 exclusive
  bool operator==(const TextBox&) const = default;
};
struct OcrLine {
  std::string text;
  float confidence = 0.0f;
};

std::pair<uint32_t, uint32_t> ocr_detection_size(uint32_t width, uint32_t height);
uint32_t ocr_recognition_width(uint32_t crop_width, uint32_t crop_height);
// The regions of a probability map, in the order their seeds are met.
std::vector<TextBox> find_text_boxes(std::span<const float> map, uint32_t width, uint32_t height);
void sort_reading_order(std::vector<TextBox>& boxes);
// Whether a classifier's answer turns the crop (p1 > 0.9 and p1 > p0).
bool ocr_turns_crop(const std::optional<OcrTensor>& answer);
// Greedy decoding of a recogniser output; none when the line is not kept.
std::optional<OcrLine> decode_ocr_line(const OcrTensor& output, const std::vector<std::string>& dictionary);

std::vector<OcrLine> run_ocr_pipeline(const OcrEngine& engine, const RgbImage& image);

// The engine cell: unset, then once an engine or none. Initialising runs
// `load` at the first call only; readers never wait and see an unfinished
// cell as not ready.
bool initialise_ocr_engine_cell(const std::function<std::shared_ptr<const OcrEngine>()>& load);
std::shared_ptr<const OcrEngine> ocr_state_if_ready();
void reset_ocr_engine_cell_for_testing();

struct ImageDims {
  uint32_t width = 0, height = 0;
};
// The format from the bytes' signature (PNG, JPEG, WebP); the header only.
std::optional<ImageDims> read_image_dims(ByteView bytes);
// Decoded under the limits (20000 x 20000, 256 MiB), as 8-bit RGB.
std::optional<RgbImage> decode_image_limited(ByteView bytes);

std::string join_text_pieces(const std::vector<OcrLine>& pieces);
ExtractedText ocr_extract_text(ByteView bytes);

}  // namespace zuvo::attachments
