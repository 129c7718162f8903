// The OCR engine: its load, the steps between model runs through scripted
// models, and generated tiny models run by the runtime module reading
// grey-bar images back as their text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/plugins/attachments/ocr.h"

namespace zuvo::attachments {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes that run at the same time apart, and remove_all
// clears what an earlier process with the same id left behind. Within one process the tag must
// differ per test, since a second call with the same tag empties the first folder.
fs::path fresh_dir(const std::string& tag) {
  const fs::path d = fs::temp_directory_path() / ("zuvo-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Binary mode keeps image and PDF bytes unchanged. A file that cannot be opened gives an empty
// string, so a failed script shows up in the caller's later checks.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Built on the string's own pointer, so the string must stay alive while the result is used. A
// temporary, as in view(png_header(95, 4000)), lives until the end of the full expression, which
// covers the call it is passed to.
ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Returns void because ASSERT_EQ needs that. A failure here leaves only this helper; the calling
// test is marked failed but runs on.
void make_models(const fs::path& dir) {
  const std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) +
                          "/tests/core/extraction/make_ocr_models.py models " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The text goes to the shell inside single quotes, so it must hold none itself, and the paths are
// unquoted, so they must hold no spaces. EXPECT is used since ASSERT cannot return from a function
// with a result.
std::string make_image(const fs::path& dir, const std::string& name, const std::string& text, bool turned) {
  const fs::path out = dir / name;
  const std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) +
                          "/tests/core/extraction/make_ocr_models.py image " + out.string() + " '" + text + "'" +
                          (turned ? " turned" : "");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(out);
}

// A model answering from a function of its input, counting its runs.
class Scripted final : public OcrModel {
 public:
  using Fn = std::function<std::optional<OcrTensor>(const OcrTensor&)>;
  explicit Scripted(Fn fn) : fn_(std::move(fn)) {}
  std::optional<OcrTensor> run(const OcrTensor& input) const override {
    // Recorded before the answer is computed, so a run that answers nullopt counts too.
    inputs.push_back(input.dims);
    return fn_(input);
  }
  // Mutable because run is const. The size gives the number of runs and each entry the dims of one
  // input.
  mutable std::vector<std::vector<int64_t>> inputs;

 private:
  Fn fn_;
};

// The cast widens before multiplying, so the byte count is not computed in 32 bits.
RgbImage grey(uint32_t w, uint32_t h, uint8_t v) { return {w, h, std::vector<uint8_t>(size_t(w) * h * 3, v)}; }

TEST(OcrPipeline, DetectionAndRecognitionSizes) {
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(ocr_detection_size(20, 20), (P{32, 32}));
  // The longer side comes down to 960 and the other follows, then drops to a multiple of 32: 3000
  // * 960 / 4000 = 720, which becomes 704. In the next case 540 becomes 512. A side that would
  // fall below 32 is raised to it.
  EXPECT_EQ(ocr_detection_size(4000, 3000), (P{960, 704}));
  EXPECT_EQ(ocr_detection_size(1920, 1080), (P{960, 512}));
  EXPECT_EQ(ocr_detection_size(64, 1), (P{64, 32}));
  // The width follows from scaling the crop to 48 rows, then is held within 8 and 2400: 10 * 48 /
  // 200 = 2.4 is raised to 8, and 5000 * 48 / 40 = 6000 is cut to 2400.
  EXPECT_EQ(ocr_recognition_width(10, 200), 8u);
  EXPECT_EQ(ocr_recognition_width(5000, 40), 2400u);
  EXPECT_EQ(ocr_recognition_width(100, 48), 100u);
}

TEST(OcrPipeline, RegionsNeedTwelvePixelsAboveThresholds) {
  const uint32_t w = 20, h = 10;
  std::vector<float> map(w * h, 0.0f);
  for (int i = 0; i < 11; ++i) map[1 * w + 1 + i] = 0.9f;   // 11 pixels: dropped
  for (int i = 0; i < 12; ++i) map[5 * w + 2 + i] = 0.9f;   // 12 pixels: kept
  // This pixel touches the end of the kept run at x = 13. If it joined, the box below would reach
  // x = 16 instead of 15.
  map[5 * w + 14] = 0.3f;                                    // exactly 0.3 does not join
  map[8 * w + 3] = 0.31f;                                    // a lone pixel makes no region
  auto boxes = find_text_boxes(map, w, h);
  // The kept run covers x 2 to 13 on row 5. One pixel of padding gives a start of 1, 4, and the
  // ends are exclusive: 13 + 1 + 1 = 15 and 5 + 1 + 1 = 7.
  ASSERT_EQ(boxes.size(), 1u);
  // pad = max(1, ceil(0.35 * min(0, 11))) = 1
  EXPECT_EQ(boxes[0], (TextBox{1, 4, 15, 7}));

  std::vector<float> faint(w * h, 0.0f);
  // Fourteen pixels above 0.3 pass both the joining and the size rule, so the mean alone decides
  // here.
  for (int i = 0; i < 14; ++i) faint[2 * w + i] = 0.55f;  // mean not above 0.6
  EXPECT_TRUE(find_text_boxes(faint, w, h).empty());
}

TEST(OcrPipeline, ReadingOrderBandsOfTwelveRows) {
  // The third centre is 12.5 cut to 12. Bands are centre / 12, so the first two boxes fall in band
  // 0 and are ordered by x, while the third comes last although it lies furthest left.
  std::vector<TextBox> boxes = {{50, 9, 60, 13}, {10, 4, 20, 6}, {5, 11, 9, 14}};  // centres 11, 5, 12
  sort_reading_order(boxes);
  EXPECT_EQ(boxes[0].x0, 10u);
  EXPECT_EQ(boxes[1].x0, 50u) << "centres 5 and 11 share band 0";
  EXPECT_EQ(boxes[2].x0, 5u) << "centre 12 is band 1";
}

TEST(OcrPipeline, OrientationAnswers) {
  auto answer = [](std::vector<int64_t> dims, std::vector<float> v) { return std::optional<OcrTensor>({dims, v}); };
  // The second value is the score for a turned crop and must exceed 0.9; exactly 0.9 leaves the
  // crop as it is. The answer must also be two-dimensional with two classes, and a model that gave
  // no answer turns nothing.
  EXPECT_TRUE(ocr_turns_crop(answer({1, 2}, {0.05f, 0.95f})));
  EXPECT_FALSE(ocr_turns_crop(answer({1, 2}, {0.1f, 0.9f})));
  EXPECT_FALSE(ocr_turns_crop(answer({1, 2}, {0.5f, 0.5f})));
  EXPECT_FALSE(ocr_turns_crop(answer({1, 1}, {0.95f})));
  EXPECT_FALSE(ocr_turns_crop(answer({1, 1, 2}, {0.05f, 0.95f})));
  EXPECT_FALSE(ocr_turns_crop(std::nullopt));
}

TEST(OcrPipeline, GreedyDecoding) {
  // Index 0 is the blank. The rows below have five classes against four entries here, so class 4
  // lies outside the dictionary.
  const std::vector<std::string> dict = {"", "a", "b", " "};
  // One-hot probability rows (they sum to 1: confidence is the largest value).
  auto rows = [](std::vector<int> classes, float p = 1.0f) {
    // One batch, one time step per listed class, five scores per step. With p = 0.5 the other four
    // get 0.125 each, so the listed class still wins and the row still sums to 1.
    OcrTensor t{{1, static_cast<int64_t>(classes.size()), 5}, {}};
    for (int k : classes)
      for (int c = 0; c < 5; ++c) t.data.push_back(c == k ? p : (1.0f - p) / 4.0f);
    return t;
  };
  EXPECT_EQ(decode_ocr_line(rows({1, 1, 2}), dict)->text, "ab") << "a repeat adds nothing";
  EXPECT_EQ(decode_ocr_line(rows({1, 0, 1}), dict)->text, "aa") << "a blank between repeats";
  EXPECT_EQ(decode_ocr_line(rows({1, 4, 1}), dict)->text, "aa") << "an out-of-range class adds nothing, yet becomes prev";
  EXPECT_EQ(decode_ocr_line(rows({4, 2, 4}), dict)->text, "b");
  EXPECT_FALSE(decode_ocr_line(rows({3, 0, 3}), dict)) << "spaces only";
  // Outer spaces are not trimmed once the line holds something other than spaces.
  EXPECT_EQ(decode_ocr_line(rows({3, 1, 3}), dict)->text, " a ");
  auto half = decode_ocr_line(rows({1}, 0.5f), dict);
  ASSERT_TRUE(half) << "a mean confidence of exactly 0.5 is kept";
  EXPECT_EQ(half->confidence, 0.5f);
  EXPECT_FALSE(decode_ocr_line(rows({1}, 0.45f), dict));
  EXPECT_FALSE(decode_ocr_line(rows({0, 0}), dict)) << "nothing appended";
  // Raw scores: the softmax of the winner.
  OcrTensor raw{{1, 1, 4}, {0.0f, 3.0f, 1.0f, 0.0f}};
  auto r = decode_ocr_line(raw, dict);
  ASSERT_TRUE(r);
  // The row sums to 4, so it is not taken as probabilities. The two zero scores contribute e^0 = 1
  // each, which is the 2.0 in the divisor, and the result is about 0.81.
  const float e = std::exp(3.0f);
  EXPECT_NEAR(r->confidence, e / (e + std::exp(1.0f) + 2.0f), 1e-6);
  EXPECT_FALSE(decode_ocr_line(OcrTensor{{2, 4}, {0, 1, 0, 0, 0, 1, 0, 0}}, dict)) << "not 3-dimensional";
}

TEST(OcrPipeline, TriangleResize) {
  RgbImage img{4, 1, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}};
  EXPECT_EQ(triangle_resize(img, 4, 1).pixels, img.pixels) << "the same size is a copy";
  // Halving: weights 0.75, 0.75, 0.25 over pixels 0..2, normalised.
  RgbImage half = triangle_resize(img, 2, 1);
  // Only pixel 2 is bright: 0.25 * 255 / 1.75 = 36.4, rounded to 36. The second output pixel
  // mirrors the weights over pixels 1 to 3: 1.5 * 255 / 1.75 = 218.6, rounded to 219. Index 3 is
  // its red value.
  EXPECT_EQ(half.pixels[0], 36);
  EXPECT_EQ(half.pixels[3], 219);
  RgbImage flat = triangle_resize(grey(37, 23, 77), 192, 48);
  // Weights that did not sum to one after normalising would shift a flat colour, most likely at
  // the borders. ASSERT stops at the first wrong byte instead of reporting thousands.
  for (uint8_t v : flat.pixels) ASSERT_EQ(v, 77);
  // Vertical pass first, rounded once: a column image keeps its rows' order.
  RgbImage col{1, 3, {0, 0, 0, 128, 128, 128, 255, 255, 255}};
  RgbImage up = triangle_resize(col, 2, 6);
  EXPECT_EQ(up.pixels[0], 0);
  EXPECT_EQ(up.pixels.back(), 255);
}

TEST(OcrPipeline, ScriptedRunsOnABox) {
  // A 200 x 100 image; the detector marks a 40 x 10 block, the classifier
  // says turned, the recogniser answers "b" once.
  auto engine = std::make_shared<OcrEngine>();
  engine->ocr_dictionary = {"", "a", "b", " "};
  auto det = std::make_shared<Scripted>([](const OcrTensor& in) {
    // The map must have the height and width of the detector's input, so the dims are taken from
    // it.
    OcrTensor t{{1, 1, in.dims[2], in.dims[3]}, std::vector<float>(in.dims[2] * in.dims[3], 0.0f)};
    for (int64_t y = 40; y < 50; ++y)
      for (int64_t x = 50; x < 90; ++x) t.data[y * in.dims[3] + x] = 0.9f;
    return t;
  });
  auto cls = std::make_shared<Scripted>([](const OcrTensor&) { return OcrTensor{{1, 2}, {0.05f, 0.95f}}; });
  // Class 2 wins the single step with a probability of 1, giving "b". The answer ignores the
  // input, so what is checked about the crop is its shape.
  auto rec = std::make_shared<Scripted>([](const OcrTensor&) { return OcrTensor{{1, 1, 4}, {0, 0, 1, 0}}; });
  engine->detector = det;
  engine->classifier = cls;
  engine->recogniser = rec;
  auto lines = run_ocr_pipeline(*engine, grey(200, 100, 200));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "b");
  // Dims are batch, channels, height, width. Neither side exceeds 960, so each only drops to a
  // multiple of 32: 200 to 192 and 100 to 96.
  EXPECT_EQ(det->inputs[0], (std::vector<int64_t>{1, 3, 96, 192}));
  EXPECT_EQ(cls->inputs[0], (std::vector<int64_t>{1, 3, 48, 192}));
  // Box: pad = ceil(0.35 * 9) = 4 -> x 46..94, y 36..54 on the map, scaled by 200/192 and 100/96.
  ASSERT_EQ(rec->inputs.size(), 1u);
  // Scaled back, x 47.9 to 97.9 is cut to 47 to 97 and y 37.5 to 56.25 to 37 to 56, which makes
  // the crop 50 x 19. Then 50 * 48 / 19 = 126.3 gives 126.
  EXPECT_EQ(rec->inputs[0][2], 48);
  EXPECT_EQ(rec->inputs[0][3], 126) << "crop 50 x 19 -> round(50 * 48 / 19)";

  // A detector answering another shape gives no lines; so does an empty image.
  engine->detector = std::make_shared<Scripted>([](const OcrTensor&) { return OcrTensor{{1, 1, 8, 8}, std::vector<float>(64, 1.0f)}; });
  // Every value in that map is 1.0 and the other two models would still answer, so only the shape
  // mismatch keeps the result empty.
  EXPECT_TRUE(run_ocr_pipeline(*engine, grey(200, 100, 200)).empty());
  EXPECT_TRUE(run_ocr_pipeline(*engine, RgbImage{}).empty());
}

TEST(OcrEngineLoad, DictionaryAndFailures) {
  // Blank lines at the end are dropped, while the one between b and c keeps its place, because
  // each line's position is its class number. The parser puts the blank in front and a space at
  // the end.
  auto crlf = parse_ocr_dictionary("a\r\nb\r\n\r\nc\r\n\r\n\r\n");
  auto lf = parse_ocr_dictionary("a\nb\n\nc\n");
  ASSERT_TRUE(crlf && lf);
  EXPECT_EQ(*crlf, *lf);
  EXPECT_EQ(*lf, (std::vector<std::string>{"", "a", "b", "", "c", " "}));
  // In turn: nothing but blank lines, a byte that never occurs in UTF-8, and a lead byte with no
  // continuation byte after it.
  for (const char* unusable : {"\n\n", "a\n\xff\n", "a\n\xc3\n"})
    EXPECT_EQ(parse_ocr_dictionary(unusable).error().code, OcrLoadError::DictionaryUnavailable) << unusable;

  const fs::path dir = fresh_dir("ocr-load");
  // The folder holds neither models nor dictionary, and the missing model is what gets reported.
  EXPECT_EQ(load_ocr_engine(dir).error().code, OcrLoadError::MissingModel);
  make_models(dir);
  {
    std::ofstream f(dir / "ppocrv5-mobile-rec.onnx", std::ios::binary | std::ios::trunc);
    f << "not a model";
  }
  EXPECT_EQ(load_ocr_engine(dir).error().code, OcrLoadError::ModelLoadFailed);
  // Restores the overwritten recogniser, so the removed dictionary is the only thing wrong in the
  // next load.
  make_models(dir);
  fs::remove(dir / "ppocrv5_dict.txt");
  EXPECT_EQ(load_ocr_engine(dir).error().code, OcrLoadError::DictionaryUnavailable);
  // A dictionary that is a folder fails its read: an error, not a throw.
  fs::create_directory(dir / "ppocrv5_dict.txt");
  EXPECT_EQ(load_ocr_engine(dir).error().code, OcrLoadError::DictionaryUnavailable);
  // The folder has to go before the script can write a file under that name.
  fs::remove(dir / "ppocrv5_dict.txt");
  make_models(dir);
  // A complete folder loads, which ties each failure above to the one thing changed before it.
  EXPECT_TRUE(load_ocr_engine(dir));
  fs::remove_all(dir);
}

TEST(OcrEngineLoad, AMissingOperatorIsNamed) {
  const fs::path dir = fresh_dir("ocr-op");
  const std::string script =
      "import onnx\nfrom onnx import helper, TensorProto\n"
      "g = helper.make_graph([helper.make_node('GridSample', ['x', 'x'], ['y'])], 'g',"
      " [helper.make_tensor_value_info('x', TensorProto.FLOAT, None)],"
      " [helper.make_tensor_value_info('y', TensorProto.FLOAT, None)])\n"
      "onnx.save(helper.make_model(g), '" + (dir / "m.onnx").string() + "')\n";
  {
    // The inner scope closes the stream, so the script is fully written before Python reads it.
    std::ofstream f(dir / "make.py");
    f << script;
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir / "make.py").string()).c_str()), 0);
  auto m = load_ocr_model(dir / "m.onnx");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, OcrLoadError::ModelLoadFailed);
  // The detail text must carry the operator's name, so that a load failure tells which one the
  // runtime lacks.
  EXPECT_NE(m.error().detail.find("GridSample"), std::string::npos) << m.error().detail;
  fs::remove_all(dir);
}

TEST(OcrEngineLoad, GeneratedModelsReadGreyBarsBack) {
  const fs::path dir = fresh_dir("ocr-bars");
  make_models(dir);
  auto engine = load_ocr_engine(dir);
  ASSERT_TRUE(engine) << engine.error().detail;
  const std::string upright = make_image(dir, "a.png", "zuvo ocr", false);
  const std::string turned = make_image(dir, "b.png", "scan dev", true);
  auto a = decode_image_limited(view(upright));
  auto b = decode_image_limited(view(turned));
  ASSERT_TRUE(a && b);
  // The first star unwraps the load result, the second the pointer to the engine.
  auto la = run_ocr_pipeline(**engine, *a);
  auto lb = run_ocr_pipeline(**engine, *b);
  ASSERT_EQ(la.size(), 1u);
  EXPECT_EQ(la[0].text, "zuvo ocr");
  EXPECT_GT(la[0].confidence, 0.9f);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(lb[0].text, "scan dev") << "the marker turns the crop before it is read";
  fs::remove_all(dir);
}

std::string png_header(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  // The explicit length is needed because the literal contains zero bytes. The chunk length 13 is
  // two 4-byte sizes plus the five bytes appended below.
  s += std::string("\x00\x00\x00\x0dIHDR", 8);
  for (uint32_t v : {w, h})
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xff);
  s += std::string("\x08\x02\x00\x00\x00", 5);
  // Fills the place of the checksum. No image data follows, so the string carries sizes but no
  // pixels to decode.
  s += std::string(4, '\0');
  return s;
}

TEST(OcrExtract, ReadinessSizesAndOutcomes) {
  // The cell is shared by the whole process, so an engine left by another test would spoil the
  // checks made before it is set.
  reset_ocr_engine_cell_for_testing();
  const fs::path dir = fresh_dir("ocr-extract");
  make_models(dir);
  const std::string upright = make_image(dir, "a.png", "zuvo ocr", false);
  EXPECT_EQ(ocr_extract_text(view(upright)).status, ExtractionStatus::Unsupported) << "before the cell is set";
  EXPECT_EQ(extract_attachment_text_with_ocr("image/png", "a.png", view(upright)).status, ExtractionStatus::Unsupported);

  ASSERT_TRUE(initialise_ocr_engine_cell([&] { return *load_ocr_engine(dir); }));
  ExtractedText t = extract_attachment_text_with_ocr("image/png", "a.png", view(upright));
  EXPECT_EQ(t.status, ExtractionStatus::Ok);
  EXPECT_EQ(t.text, "zuvo ocr");
  EXPECT_EQ(t.source_format, ExtractionSource::Image);
  // Checked while the engine is ready, so the refusal comes from the entry point and not from a
  // missing engine.
  EXPECT_EQ(extract_attachment_text("image/png", "a.png", view(upright)).status, ExtractionStatus::Unsupported)
      << "the entry without OCR never reads images";

  // A side of 95 or of 10 pixels gives Unsupported however long the other side is. At 30000 x 200
  // the outcome changes to Failed.
  EXPECT_EQ(ocr_extract_text(view(png_header(95, 4000))).status, ExtractionStatus::Unsupported);
  EXPECT_EQ(ocr_extract_text(view(png_header(30000, 10))).status, ExtractionStatus::Unsupported);
  EXPECT_EQ(ocr_extract_text(view(png_header(30000, 200))).status, ExtractionStatus::Failed);
  EXPECT_EQ(ocr_extract_text(view(std::string("GIF89a..."))).status, ExtractionStatus::Failed);
  const std::string blank = make_image(dir, "blank.png", "", false);
  // An image that decodes but shows no text is Empty, which callers can tell apart from Failed.
  EXPECT_EQ(ocr_extract_text(view(blank)).status, ExtractionStatus::Empty) << "no lines";

  EXPECT_EQ(join_text_pieces({{"a", 1.0f}, {"b", 1.0f}}), "a\nb");
  EXPECT_EQ(join_text_pieces({}), "");
  reset_ocr_engine_cell_for_testing();
  fs::remove_all(dir);
}

TEST(OcrExtract, TheCellLoadsOnceAndKeepsAFailure) {
  reset_ocr_engine_cell_for_testing();
  int loads = 0;
  // A null engine counts as a failed load. The second loader would return a usable one, so the
  // count of 1 shows it was never called.
  EXPECT_FALSE(initialise_ocr_engine_cell([&] {
    ++loads;
    return std::shared_ptr<const OcrEngine>();
  }));
  EXPECT_FALSE(initialise_ocr_engine_cell([&] {
    ++loads;
    return std::make_shared<const OcrEngine>();
  })) << "a failed load is not retried";
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(ocr_state_if_ready());
  reset_ocr_engine_cell_for_testing();
}

}  // namespace
}  // namespace zuvo::attachments

namespace zuvo::attachments {
namespace {

std::string make_scan(const fs::path& dir, const std::string& name, const std::vector<std::string>& pages) {
  std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/core/extraction/make_ocr_models.py pdf " +
                    (dir / name).string();
  // Each page is its own quoted argument. Letters before a colon choose how the image is stored,
  // and a page without them is RGB behind Flate.
  for (const auto& p : pages) cmd += " '" + p + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(dir / name);
}

TEST(OcrExtract, ScannedPdfPagesAreRead) {
  reset_ocr_engine_cell_for_testing();
  const fs::path dir = fresh_dir("ocr-scan");
  make_models(dir);
  // RGB and grey Flate images are read; an image without filters and one
  // behind two filters are skipped.
  const std::string scan = make_scan(dir, "scan.pdf", {"zuvo ocr", "n:zuvo ocr", "g:scan dev", "a:zuvo ocr"});
  EXPECT_EQ(extract_attachment_text_with_ocr("application/pdf", "scan.pdf", view(scan)).status,
            ExtractionStatus::Unsupported)
      << "before the engine is ready";
  ASSERT_TRUE(initialise_ocr_engine_cell([&] { return *load_ocr_engine(dir); }));
  ExtractedText t = extract_attachment_text_with_ocr("application/pdf", "scan.pdf", view(scan));
  EXPECT_EQ(t.status, ExtractionStatus::Ok);
  EXPECT_EQ(t.source_format, ExtractionSource::Pdf);
  // Pages one and three supply the text. The two skipped pages leave no empty line between them.
  EXPECT_EQ(t.text, "zuvo ocr\nscan dev");
  ExtractedText plain = extract_attachment_text("application/pdf", "scan.pdf", view(scan));
  // The format is still reported as Pdf, although no text could be taken without OCR.
  EXPECT_EQ(plain.status, ExtractionStatus::Unsupported);
  EXPECT_EQ(plain.source_format, ExtractionSource::Pdf);

  const std::string skipped = make_scan(dir, "skipped.pdf", {"n:zuvo ocr", "a:scan dev"});
  EXPECT_EQ(extract_attachment_text_with_ocr("application/pdf", "s.pdf", view(skipped)).status, ExtractionStatus::Empty)
      << "images that all fail give empty, not failed";
  // Pages past the fiftieth are never looked at.
  std::vector<std::string> sixty(50, "n:");
  // These readable pages are numbers 51 to 60, so any text in the result would mean the limit was
  // passed.
  for (int i = 0; i < 10; ++i) sixty.push_back("zuvo ocr");
  const std::string late = make_scan(dir, "late.pdf", sixty);
  EXPECT_EQ(extract_attachment_text_with_ocr("application/pdf", "l.pdf", view(late)).status, ExtractionStatus::Empty);
  // Index 49 is page fifty, the last one looked at. The result holds its text alone, although ten
  // readable pages follow.
  sixty[49] = "scan dev";
  const std::string fiftieth = make_scan(dir, "fiftieth.pdf", sixty);
  EXPECT_EQ(extract_attachment_text_with_ocr("application/pdf", "f.pdf", view(fiftieth)).text, "scan dev");
  reset_ocr_engine_cell_for_testing();
  fs::remove_all(dir);
}

TEST(OcrExtract, ScannedPdfImageFormsAreReadOrSkipped) {
  reset_ocr_engine_cell_for_testing();
  const fs::path dir = fresh_dir("ocr-scan-forms");
  make_models(dir);
  ASSERT_TRUE(initialise_ocr_engine_cell([&] { return *load_ocr_engine(dir); }));
  struct Case {
    const char* page;
    ExtractionStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"zuvo ocr", ExtractionStatus::Ok, "zuvo ocr"},       // RGB behind Flate
      {"g:scan dev", ExtractionStatus::Ok, "scan dev"},     // grey behind Flate
      {"j:zuvo ocr", ExtractionStatus::Ok, "zuvo ocr"},     // a JPEG
      {"f:zuvo ocr", ExtractionStatus::Empty, ""},          // Flate before DCT: the raw bytes are no JPEG
      {"8:zuvo ocr", ExtractionStatus::Empty, ""},          // ASCII85 then Flate
      {"a:zuvo ocr", ExtractionStatus::Empty, ""},          // ASCIIHex then Flate
      {"n:zuvo ocr", ExtractionStatus::Empty, ""},          // no filter
      {"k:zuvo ocr", ExtractionStatus::Empty, ""},          // CMYK
      {"i:zuvo ocr", ExtractionStatus::Empty, ""},          // indexed
      {"w:zuvo ocr", ExtractionStatus::Empty, ""},          // 16 bits a component
  };
  for (const Case& c : cases) {
    // One page per document, so status and text belong to that image form alone. The same file is
    // overwritten each time, which works because its bytes were already read into memory.
    const std::string scan = make_scan(dir, "form.pdf", {c.page});
    ExtractedText t = extract_attachment_text_with_ocr("application/pdf", "form.pdf", view(scan));
    EXPECT_EQ(t.status, c.status) << c.page;
    EXPECT_EQ(t.text, c.text) << c.page;
  }
  reset_ocr_engine_cell_for_testing();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::attachments
