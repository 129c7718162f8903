/*
 * Checks the ONNX interpreter against onnxruntime on generated random graphs, and pins its edge
 * cases with small models built in memory. The built models all start from one operator between an
 * input x and an output y, get extra initializers, attributes or nodes, and are serialized so that
 * they pass through the real loader. Where an error appears is part of what is tested: an unknown
 * operator or a malformed graph must fail the load, while a conflict with the input's shape, a
 * zero stride or impossible pads must fail the run.
 */
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "ml/onnx/model.h"

namespace zuvo::ml::onnx {
namespace {

namespace fs = std::filesystem;

// One tensor read from disk: its shape and its values in a flat list, in the order Tensor::from
// takes them. Two tests below declare their own local Case, which hides this one.
struct Case {
  Shape dims;
  std::vector<float> data;
};

// The file is one text line of dimensions followed by raw 32-bit floats. A line "2 3" followed by
// 24 bytes gives the shape {2, 3} and six values.
Case read_case(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head;
  // Taking the whole line, newline included, leaves the stream at the first byte of the floats.
  std::getline(in, head);
  Case c;
  std::istringstream hs(head);
  for (int64_t d; hs >> d;) c.dims.push_back(d);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division rounds down and the copy uses the rounded size, so a body of 10 bytes gives two
  // floats and the last two bytes are dropped.
  c.data.resize(body.size() / sizeof(float));
  std::memcpy(c.data.data(), body.data(), c.data.size() * sizeof(float));
  return c;
}

// The process id keeps runs at the same time apart; a directory left under the same name is
// emptied first.
fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Every operator kind on random weights and inputs, against onnxruntime.
TEST(OnnxInterpreter, RandomGraphsOfEachOperatorAgreeWithOnnxruntime) {
  const fs::path dir = fresh_dir("zuvo-onnx-graphs");
  const std::string src = ZUVO_SOURCE_DIR;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/tests/ml/onnx/make_graphs.py " + dir.string() + " >/dev/null").c_str()), 0);
  // All output of the oracle goes to a log in the same directory, which then serves as the message
  // of a skip or a failure.
  const std::string cmd = "sh " + src + "/tests/oracles/run " + src + "/tests/oracles/onnx onnxruntime-node run_graphs.mjs " +
                          dir.string() + " > " + (dir / "oracle.log").string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream log_file(dir / "oracle.log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  // std::system returns a wait status, not an exit code, so it has to be unpacked first. Exit code
  // 77 skips the test; any other code but 0 fails it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << log;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;

  ThreadPool pool(3);
  size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".onnx") continue;
    const std::string name = entry.path().stem().string();
    fs::path base = entry.path();
    auto model = load_model_file(base, &pool);
    ASSERT_TRUE(model) << name << ": " << model.error().message;
    // replace_extension changes `base` itself, so the model must be loaded before this line. The
    // path goes from .onnx to .in and then to .ort.
    const Case in = read_case(base.replace_extension(".in"));
    const Case want = read_case(base.replace_extension(".ort"));
    auto got = model->run(Tensor::from(in.dims, in.data));
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    ASSERT_EQ(got->shape(), want.dims) << name;
    // The tolerance is relative above 1 and absolute below: an expected 200 allows 0.02, an
    // expected 0.5 allows 0.0001. The shapes are compared first, so both sides have the same
    // number of values here.
    for (size_t i = 0; i < want.data.size(); ++i)
      ASSERT_NEAR(got->data()[i], want.data[i], 1e-4 * std::max(1.0f, std::fabs(want.data[i]))) << name << " at " << i;
    ++compared;
  }
  // A directory without models would otherwise pass without a single comparison.
  EXPECT_GT(compared, 0u);
  fs::remove_all(dir);
}

::onnx::ModelProto one_node_model(const std::string& op) {
  ::onnx::ModelProto m;
  // Only names are given to x and y, no types or shapes, so the loader cannot check a node against
  // the input's shape; that has to wait for the run. Callers change the returned message before
  // they serialize it.
  m.set_ir_version(8);
  m.add_opset_import()->set_version(17);
  auto* g = m.mutable_graph();
  g->add_input()->set_name("x");
  g->add_output()->set_name("y");
  auto* n = g->add_node();
  n->set_op_type(op);
  n->set_name("n0");
  n->add_input("x");
  n->add_output("y");
  return m;
}

// An unknown operator is Unsupported, not Malformed, and is found at load time, before any input
// exists.
TEST(OnnxInterpreter, AMissingOperatorFailsTheLoadNamingIt) {
  const std::string bytes = one_node_model("GridSample").SerializeAsString();
  auto model = load_model_bytes(bytes, nullptr);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind, ErrorKind::Unsupported);
  EXPECT_NE(model.error().message.find("GridSample"), std::string::npos) << model.error().message;

  // The same bare graph with a known operator loads and runs, so the failure above comes from the
  // operator and not from how the helper builds the model.
  auto ok = load_model_bytes(one_node_model("Relu").SerializeAsString(), nullptr);
  ASSERT_TRUE(ok) << ok.error().message;
  auto y = ok->run(Tensor::from({3}, {-1.0f, 0.0f, 2.0f}));
  ASSERT_TRUE(y);
  EXPECT_EQ(std::vector<float>(y->values().begin(), y->values().end()), (std::vector<float>{0.0f, 0.0f, 2.0f}));
}

// The error kinds tell bytes that do not parse from a path that cannot be opened.
TEST(OnnxInterpreter, BrokenFilesAndRunsAreErrorsNotCrashes) {
  EXPECT_EQ(load_model_bytes("not a model at all", nullptr).error().kind, ErrorKind::Malformed);
  EXPECT_EQ(load_model_file("/nonexistent/det.onnx", nullptr).error().kind, ErrorKind::Unopened);
  // Weights whose channels do not match the input fail the run.
  ::onnx::ModelProto m = one_node_model("Conv");
  auto* w = m.mutable_graph()->add_initializer();
  w->set_name("w");
  w->set_data_type(::onnx::TensorProto::FLOAT);
  // Two output channels, five input channels and a 1x1 kernel: 2 * 5 * 1 * 1 = 10 floats, so the
  // initializer itself is valid. Only the run's input, with 3 channels, conflicts with it.
  for (int64_t d : {2, 5, 1, 1}) w->add_dims(d);
  for (int i = 0; i < 10; ++i) w->add_float_data(1.0f);
  m.mutable_graph()->mutable_node(0)->add_input("w");
  auto model = load_model_bytes(m.SerializeAsString(), nullptr);
  ASSERT_TRUE(model) << model.error().message;
  auto run = model->run(Tensor::zeros({1, 3, 4, 4}));
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message.find("Conv"), std::string::npos);

  // A zero stride is refused, not divided by.
  auto* strides = m.mutable_graph()->mutable_node(0)->add_attribute();
  strides->set_name("strides");
  strides->set_type(::onnx::AttributeProto::INTS);
  strides->add_ints(0);
  strides->add_ints(0);
  auto zero = load_model_bytes(m.SerializeAsString(), nullptr);
  ASSERT_TRUE(zero);
  // This input has the 5 channels that the weights expect, so the zero stride is the only reason
  // left to fail.
  EXPECT_FALSE(zero->run(Tensor::zeros({1, 5, 4, 4})));
}

// Models the fuzzer found: each fails the load instead of reading out of
// bounds or trusting a shape its data does not have.
TEST(OnnxInterpreter, MalformedGraphsAndInitializersFailTheLoad) {
  ::onnx::ModelProto twice = one_node_model("Relu");
  // The graph now declares x twice, and a value name may be defined only once.
  twice.mutable_graph()->add_input()->set_name("x");
  auto dup = load_model_bytes(twice.SerializeAsString(), nullptr);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::Malformed);

  ::onnx::ModelProto silent = one_node_model("Relu");
  // The added node has its two inputs but no output name.
  auto* n = silent.mutable_graph()->add_node();
  n->set_op_type("Gemm");
  n->add_input("x");
  n->add_input("x");
  auto no_output = load_model_bytes(silent.SerializeAsString(), nullptr);
  ASSERT_FALSE(no_output) << "a node without outputs";
  EXPECT_EQ(no_output.error().kind, ErrorKind::Malformed);

  // A node naming an output its operator does not make: the reader fails.
  ::onnx::ModelProto extra = one_node_model("Relu");
  // Relu makes one output, so the second name never gets a value. The load still accepts it,
  // because Neg's input is named as an output of an earlier node; only the run finds nothing
  // there.
  extra.mutable_graph()->mutable_node(0)->add_output("unmade");
  auto* reader = extra.mutable_graph()->add_node();
  reader->set_op_type("Neg");
  reader->add_input("unmade");
  reader->add_output("z");
  // The graph's result must come from the reader, so that the run depends on the value that was
  // not made.
  extra.mutable_graph()->mutable_output(0)->set_name("z");
  auto reads_unmade = load_model_bytes(extra.SerializeAsString(), nullptr);
  ASSERT_TRUE(reads_unmade);
  EXPECT_FALSE(reads_unmade->run(Tensor::zeros({1, 3, 2, 2})));

  // Dimensions that an initializer claims, and how many floats it really stores.
  struct Bad {
    std::vector<int64_t> dims;
    int floats;
  };
  // In the first row -1 * -1 = 1 matches the one float stored. In the second, 2^62 * 4 = 2^64
  // becomes 0 in 64 bits and matches an empty list. The third claims 2^62 elements, which at 4
  // bytes each make 2^64 bytes. The last has a zero count, but the stride of its first axis would
  // be 2^40 * 2^30 = 2^70. Comparing the product with the data size alone would therefore let some
  // of them through.
  const Bad bad[] = {
      {{-1, -1}, 1},                    // negative dims whose product matches the data
      {{int64_t(1) << 62, 4}, 0},       // a product that wraps to zero
      {{int64_t(1) << 32, 1 << 30}, 0}, // one that overflows
      {{0, int64_t(1) << 40, 1 << 30}, 0}, // empty, but its strides overflow
  };
  for (const Bad& b : bad) {
    ::onnx::ModelProto m = one_node_model("Add");
    auto* t = m.mutable_graph()->add_initializer();
    t->set_name("b");
    t->set_data_type(::onnx::TensorProto::FLOAT);
    for (int64_t d : b.dims) t->add_dims(d);
    for (int i = 0; i < b.floats; ++i) t->add_float_data(1.0f);
    m.mutable_graph()->mutable_node(0)->add_input("b");
    auto model = load_model_bytes(m.SerializeAsString(), nullptr);
    ASSERT_FALSE(model) << b.dims[0];
    EXPECT_EQ(model.error().kind, ErrorKind::Malformed);
  }
}

// Shape arithmetic on integers from the file wraps instead of overflowing or
// trapping, as onnxruntime's does.
TEST(OnnxInterpreter, IntegerArithmeticWraps) {
  // The operands are int64, but results are read back as floats, so `want` is the expected integer
  // rounded to float.
  struct Case {
    const char* op;
    int64_t a, b;
    float want;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The smallest int64 divided by -1 would be 2^63, one more than fits, and wraps back to the
  // smallest; the division instruction traps on this on some processors. 2^32 * 2^32 = 2^64 wraps
  // to 0, and Add and Sub step over one end to the other. Pow differs: 10^40 is expected to stop
  // at the largest value, not to wrap.
  const Case cases[] = {
      {"Div", kMin, -1, static_cast<float>(kMin)},
      {"Mul", int64_t(1) << 32, int64_t(1) << 32, 0.0f},
      {"Add", std::numeric_limits<int64_t>::max(), 1, static_cast<float>(kMin)},
      {"Sub", kMin, 1, static_cast<float>(std::numeric_limits<int64_t>::max())},
      {"Pow", 10, 40, static_cast<float>(std::numeric_limits<int64_t>::max())},
  };
  for (const Case& c : cases) {
    ::onnx::ModelProto m = one_node_model(c.op);
    auto* n = m.mutable_graph()->mutable_node(0);
    // The node drops x and takes both operands from int64 initializers, which keeps the arithmetic
    // on integers from the file.
    n->clear_input();
    n->add_input("a");
    n->add_input("b");
    for (auto [name, v] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
      auto* t = m.mutable_graph()->add_initializer();
      t->set_name(name);
      t->set_data_type(::onnx::TensorProto::INT64);
      t->add_dims(1);
      t->add_int64_data(v);
    }
    auto model = load_model_bytes(m.SerializeAsString(), nullptr);
    ASSERT_TRUE(model) << c.op;
    // The graph still declares x, so the run gets a tensor for it although the node does not read
    // it.
    auto y = model->run(Tensor::zeros({1}));
    ASSERT_TRUE(y) << c.op;
    EXPECT_EQ(y->data()[0], c.want) << c.op;
  }
}

// A float that no int64 holds (NaN, infinities, huge values) becomes 0 or
// the nearest end instead of an undefined conversion.
TEST(OnnxInterpreter, FloatsCastToIntegersArePinned) {
  ::onnx::ModelProto m = one_node_model("Cast");
  auto* to = m.mutable_graph()->mutable_node(0)->add_attribute();
  to->set_name("to");
  to->set_type(::onnx::AttributeProto::INT);
  to->set_i(::onnx::TensorProto::INT64);
  auto model = load_model_bytes(m.SerializeAsString(), nullptr);
  ASSERT_TRUE(model);
  const float inf = std::numeric_limits<float>::infinity();
  // Of the five inputs only -2.5 fits an int64; it is cut toward zero to -2, not rounded down to
  // -3. 1e30 is far above 2^63, about 9.2e18.
  auto y = model->run(Tensor::from({5}, {std::nanf(""), inf, -inf, 1e30f, -2.5f}));
  ASSERT_TRUE(y);
  // The largest int64, 2^63 - 1, rounds to 2^63 as a float. Its negative is exactly the smallest
  // int64, so -kMax serves as the lower end.
  const float kMax = static_cast<float>(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(y->values()[0], 0.0f);
  EXPECT_EQ(y->values()[1], kMax);
  EXPECT_EQ(y->values()[2], -kMax);
  EXPECT_EQ(y->values()[3], kMax);
  EXPECT_EQ(y->values()[4], -2.0f);
}

// Reflection over n elements repeats every 2 * (n - 1) steps, which is 0 for a single element. A
// remainder by that period, or a loop that bounces between the edges, would trap or never end.
TEST(OnnxInterpreter, ReflectPaddingOfASingleElementEnds) {
  ::onnx::ModelProto m = one_node_model("Pad");
  auto* pads = m.mutable_graph()->add_initializer();
  pads->set_name("p");
  pads->set_data_type(::onnx::TensorProto::INT64);
  pads->add_dims(4);
  // Pads list the starts of all axes first and then the ends: nothing on axis 0, two before and
  // two after on axis 1. The shape {2, 1} becomes {2, 5}, with each row repeating its one value.
  for (int64_t v : {0, 2, 0, 2}) pads->add_int64_data(v);
  auto* node = m.mutable_graph()->mutable_node(0);
  node->add_input("p");
  auto* mode = node->add_attribute();
  mode->set_name("mode");
  mode->set_type(::onnx::AttributeProto::STRING);
  mode->set_s("reflect");
  auto model = load_model_bytes(m.SerializeAsString(), nullptr);
  ASSERT_TRUE(model) << model.error().message;
  auto y = model->run(Tensor::from({2, 1}, {3.0f, 4.0f}));
  ASSERT_TRUE(y) << y.error().message;
  EXPECT_EQ(std::vector<float>(y->values().begin(), y->values().end()),
            (std::vector<float>{3, 3, 3, 3, 3, 4, 4, 4, 4, 4}));
}

// Negative pads crop; reflection reaches far past the edge in one step; pads
// that would leave an axis shorter than empty, or a huge output, fail the run.
TEST(OnnxInterpreter, PadCropsReflectsAndRefusesImpossibleShapes) {
  // Pads are {start 0, start 1, end 0, end 1} on a 1x6 input. Cropping 2 and 1 leaves 2, 3, 4.
  // Cropping 5 leaves only the 5, which the edge mode then repeats twice. Seven reflected places
  // before six elements, with a period of 10, begin at index -7 + 10 = 3. Cropping 4 and 3 would
  // leave -1 elements. The last row would give about 2^21 * 2^21 = 2^42 elements.
  struct Case {
    std::string mode;
    std::vector<int64_t> pads;
    Shape shape;                 // empty: the run fails
    std::vector<float> values;
  } cases[] = {
      {"constant", {0, -2, 0, -1}, {1, 3}, {2, 3, 4}},
      {"edge", {0, -5, 0, 2}, {1, 3}, {5, 5, 5}},
      {"reflect", {0, 7, 0, 0}, {1, 13}, {3, 4, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5}},
      {"constant", {0, -4, 0, -3}, {}, {}},
      {"constant", {0, int64_t{1} << 40, 0, 0}, {}, {}},
      {"reflect", {1 << 20, 1 << 20, 1 << 20, 1 << 20}, {}, {}},
  };
  for (const Case& c : cases) {
    ::onnx::ModelProto m = one_node_model("Pad");
    auto* pads = m.mutable_graph()->add_initializer();
    pads->set_name("p");
    pads->set_data_type(::onnx::TensorProto::INT64);
    pads->add_dims(4);
    for (int64_t v : c.pads) pads->add_int64_data(v);
    auto* node = m.mutable_graph()->mutable_node(0);
    node->add_input("p");
    auto* mode = node->add_attribute();
    mode->set_name("mode");
    mode->set_type(::onnx::AttributeProto::STRING);
    mode->set_s(c.mode);
    // The load succeeds even for the impossible pads; they are refused only when the run knows the
    // input's shape.
    auto model = load_model_bytes(m.SerializeAsString(), nullptr);
    ASSERT_TRUE(model) << model.error().message;
    // Each value equals its own index, so the expected values show which source element each
    // output place was taken from.
    auto y = model->run(Tensor::from({1, 6}, {0, 1, 2, 3, 4, 5}));
    if (c.shape.empty()) {
      EXPECT_FALSE(y) << c.mode << " " << c.pads[1];
      // A failed run has no tensor, so its shape and values must not be read.
      continue;
    }
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(y->shape(), c.shape) << c.mode;
    EXPECT_EQ(std::vector<float>(y->values().begin(), y->values().end()), c.values) << c.mode;
  }
}

}  // namespace
}  // namespace zuvo::ml::onnx
